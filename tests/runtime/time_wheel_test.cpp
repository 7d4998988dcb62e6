/*
 * Checks at which tick a time wheel runs periodic, aligned and one-shot tasks, and how tasks leave
 * it. In the fixture, advancing the manual clock makes the loop tick, the tick runs due tasks
 * inline, and their callbacks log the clock's time for the test to compare. Exact results depend
 * on moving the clock one roll time at a time and on the loop being blocked on the clock before
 * the first move. The DefaultTimeWheelTest cases use the process-wide wheel in real time instead,
 * so those that await a run use condition variables with generous bounds.
 */
#include "runtime/time_wheel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/gofmt.h"
#include "manual_clock.h"

namespace runtime {
namespace {

using foundation::Duration;
using foundation::Time;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ManualClock;

constexpr Duration kRoll = milliseconds(100);

// Runs, as (id, clock time) in the order the wheel handed them over.
class RunLog {
 public:
  void Add(std::string id, Time at) {
    std::lock_guard lock(mu_);
    runs_.push_back({std::move(id), at});
  }
  std::vector<std::pair<std::string, Time>> Runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }
  // Works on the copy that Runs returns and takes no lock itself, since Runs already locks mu_,
  // which is not recursive.
  std::vector<Time> TimesOf(const std::string& id) const {
    std::vector<Time> out;
    for (const auto& [who, at] : Runs()) {
      if (who == id) out.push_back(at);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Time>> runs_;
};

// A wheel on a hand-moved clock whose runs happen inline on the loop, so that every run of a
// tick is over when Advance returns. The clock starts on a whole second (a multiple of 10 s).
class TimeWheelTest : public ::testing::Test {
 protected:
  // The executor is set before the loop starts, so no task can go to another one. AwaitBlocked
  // comes before Advance so that the loop is already waiting on the clock when it moves.
  void SetUp() override {
    wheel_.ConfigExecTaskFunc([](const TWTaskPtr& t) { t->DoTask(); });
    wheel_.StartLoop();
    clock_.AwaitBlocked();
    clock_.Advance(seconds(1));  // the loop starts serving at the next whole second
  }

  // Steps tick by tick because callbacks log clock_.Now(): one jump of several ticks could stamp
  // their runs with the final time.
  void Roll(int ticks) {
    for (int i = 0; i < ticks; ++i) clock_.Advance(kRoll);
  }

  TWTaskRec::BoolFunc Periodic(std::string id, bool keep = true) {
    return [this, id, keep] {
      log_.Add(id, clock_.Now());
      return keep;
    };
  }
  TWTaskRec::VoidFunc Once(std::string id) {
    return [this, id] { log_.Add(id, clock_.Now()); };
  }

  static constexpr std::int64_t kStartUnix = 1'700'000'000;
  ManualClock clock_{Time::FromUnix(kStartUnix, 0, foundation::Zone::UTC())};
  TimeWheel wheel_{kRoll, clock_};
  RunLog log_;
};

TEST_F(TimeWheelTest, RefusesIntervalsBelowTheRollTime) {
  struct Case {
    const char* name;
    std::function<std::uint32_t(TimeWheel&)> add;
    bool accepted;
    std::string want_stderr;
  };
  const auto yes = [] { return true; };
  // The lower bound is inclusive: 99 ms is refused and 100 ms accepted. Fixed intervals have the
  // higher floor of one second, so 999 ms fails although it is far above the roll time.
  const Case kCases[] = {
      {"interval 99 ms", [&](TimeWheel& w) { return w.AddTaskInterval("a", yes, milliseconds(99), Time()); },
       false, "interval must be > roll time[100ms]"},
      {"interval 100 ms", [&](TimeWheel& w) { return w.AddTaskInterval("a", yes, milliseconds(100), Time()); },
       true, ""},
      {"after-interval 99 ms",
       [&](TimeWheel& w) { return w.AddTaskAfterInterval("b", seconds(1), milliseconds(99), yes); },
       false, "interval must be > roll time[100ms]"},
      {"fixed 999 ms", [&](TimeWheel& w) { return w.AddTaskFixedInterval("c", milliseconds(999), yes); },
       false, "interval must be > roll time[100ms] and a second"},
      {"fixed 1 s", [&](TimeWheel& w) { return w.AddTaskFixedInterval("c", seconds(1), yes); }, true,
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = wheel_.TaskCount();
    ::testing::internal::CaptureStderr();
    const std::uint32_t handle = c.add(wheel_);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.want_stderr);
    EXPECT_EQ(handle != 0, c.accepted);
    EXPECT_EQ(wheel_.TaskCount(), before + (c.accepted ? 1 : 0));
  }
}

TEST_F(TimeWheelTest, FirstRunFollowsTheStart) {
  struct Case {
    const char* name;
    std::optional<Duration> start_from_now;  // none: the zero time
    std::optional<Duration> delay;           // set: AddTaskAfterInterval
    Duration interval;
    Duration want_first;  // from now
  };
  // With a start 25 s ago and a 10 s interval the grid points lie at -25, -15, -5 and +5 s, so the
  // first run comes 5 s from now. A start equal to now is itself no run: the first comes one
  // interval later. With a 2 s delay the wait is 0.1 + 2 = 2.1 s.
  const Case kCases[] = {
      {"zero time: one interval from now", std::nullopt, std::nullopt, seconds(10), seconds(10)},
      {"start ahead: at the start", seconds(10), std::nullopt, seconds(3), seconds(10)},
      {"start in the past: next grid point", -seconds(25), std::nullopt, seconds(10), seconds(5)},
      {"start now: one interval on", Duration::zero(), std::nullopt, seconds(2), seconds(2)},
      {"delay: one roll time plus the delay", std::nullopt, seconds(2), seconds(5),
       kRoll + seconds(2)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.name;
    const Time now = clock_.Now();
    if (c.delay) {
      ASSERT_NE(wheel_.AddTaskAfterInterval(id, *c.delay, c.interval, Periodic(id)), 0u);
    } else {
      const Time start = c.start_from_now ? now.Add(*c.start_from_now) : Time();
      ASSERT_NE(wheel_.AddTaskInterval(id, Periodic(id), c.interval, start), 0u);
    }
    // Rolls exactly to the second run, for example (5 s + 10 s) / 100 ms = 150 ticks, so a run too
    // many or too few changes the size checked below.
    Roll(static_cast<int>((c.want_first + c.interval) / kRoll));
    wheel_.RemoveByIDAndWait(id);
    const std::vector<Time> runs = log_.TimesOf(id);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].Sub(now), c.want_first);
    EXPECT_EQ(runs[1].Sub(runs[0]), c.interval);
  }
}

TEST_F(TimeWheelTest, AlignedTaskRunsOncePerIntervalNearItsMultiples) {
  clock_.Advance(milliseconds(350));  // ticks now fall at .45, .55, ... of each second
  ASSERT_NE(wheel_.AddTaskFixedInterval("aligned", seconds(5), Periodic("aligned")), 0u);
  Roll(200);  // 20 s
  const std::vector<Time> runs = log_.TimesOf("aligned");
  // The clock went from 1.35 s to 21.35 s past kStartUnix, passing the multiples at 5, 10, 15 and
  // 20 s.
  ASSERT_EQ(runs.size(), 4u);
  std::int64_t last_multiple = 0;
  for (const Time& at : runs) {
    const std::int64_t ns = at.Sub(Time::FromUnix(0, 0, foundation::Zone::UTC())).count();
    const std::int64_t five = seconds(5) / std::chrono::nanoseconds(1);
    // Adding half of five before the integer division rounds to the nearest multiple. A run at
    // 1,700,000,004.95 s gives 340,000,001, that is 1,700,000,005 s, and off is -50 ms.
    const std::int64_t multiple = (ns + five / 2) / five;  // nearest multiple of 5 s
    const Duration off(ns - multiple * five);
    SCOPED_TRACE(foundation::DateTimeString3(at));
    EXPECT_GE(off, -2 * kRoll);
    EXPECT_LE(off, kRoll);
    EXPECT_GT(multiple, last_multiple);  // never twice within one interval
    last_multiple = multiple;
  }
}

TEST_F(TimeWheelTest, PeriodicTaskReturningFalseIsNotCalledAgainAndLeaves) {
  int calls = 0;
  // The first call returns true and the second false, at 300 and 600 ms, which is what the six
  // ticks below cover.
  ASSERT_NE(wheel_.AddTaskInterval("stop", [&] { return ++calls < 2; }, milliseconds(300), Time()),
            0u);
  Roll(6);
  EXPECT_EQ(calls, 2);
  Roll(30);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(wheel_.TaskCount(), 0u);
}

TEST_F(TimeWheelTest, OneShotDueNowRunsOnTheNextTickWithANotice) {
  struct Case {
    const char* name;
    Duration due_from_now;
    bool notice;
  };
  // In these cases the run falls on the next tick, 100 ms from now. The notice is for a due time
  // not later than now; one 50 ms ahead is moved to the tick without a word.
  const Case kCases[] = {
      {"due now", Duration::zero(), true},
      {"due in the past", -seconds(3), true},
      {"due within one roll time", milliseconds(50), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Time now = clock_.Now();
    const Time due = now.Add(c.due_from_now);
    ::testing::internal::CaptureStderr();
    wheel_.AddTaskNextTime(c.name, due, Once(c.name));
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.notice) {
      EXPECT_EQ(err, foundation::Sprintf(
                         "[时间轮]插入任务时间(%s)比当前时(%s)间更早, 自动往后到下一个时间点触发(%s)\r\n",
                         foundation::DateTimeString3(due), foundation::DateTimeString3(now),
                         foundation::DateTimeString3(now.Add(kRoll))));
    } else {
      EXPECT_EQ(err, "");
    }
    Roll(1);
    ASSERT_EQ(log_.TimesOf(c.name).size(), 1u);
    EXPECT_EQ(log_.TimesOf(c.name)[0], now.Add(kRoll));
    Roll(20);
    EXPECT_EQ(log_.TimesOf(c.name).size(), 1u);
  }
}

TEST_F(TimeWheelTest, LongDelaysCountWholeTurns) {
  // The delays sit around 1024 ticks and its double, where a miscounted turn would make a task run
  // too early or too late. For 1025, nothing may have run after 1024 ticks, and the run comes at
  // 102.5 s.
  for (int ticks : {1023, 1024, 1025, 2048, 2049}) {
    SCOPED_TRACE(ticks);
    const std::string id = std::to_string(ticks);
    const Time due = clock_.Now().Add(kRoll * ticks);
    wheel_.AddTaskNextTime(id, due, Once(id));
    Roll(ticks - 1);
    EXPECT_TRUE(log_.TimesOf(id).empty());
    Roll(1);
    ASSERT_EQ(log_.TimesOf(id).size(), 1u);
    EXPECT_EQ(log_.TimesOf(id)[0], due);
  }
}

TEST_F(TimeWheelTest, TasksOfOneTickRunInPlacingOrder) {
  const Time due = clock_.Now().Add(milliseconds(500));
  for (const char* id : {"first", "second", "third"}) wheel_.AddTaskNextTime(id, due, Once(id));
  Roll(5);
  const auto runs = log_.Runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].first, "first");
  EXPECT_EQ(runs[1].first, "second");
  EXPECT_EQ(runs[2].first, "third");
}

TEST_F(TimeWheelTest, RemovalByIdAndByHandle) {
  const std::uint32_t h = wheel_.AddTaskInterval("by-handle", Periodic("by-handle"), seconds(1), Time());
  wheel_.AddTaskInterval("by-id", Periodic("by-id"), seconds(1), Time());
  // A repeated id adds a second task and does not replace the first; removal by id then takes
  // both, so 4 tasks drop to 2, and to 1 after the removal by handle.
  wheel_.AddTaskInterval("by-id", Periodic("by-id"), seconds(2), Time());
  wheel_.AddTaskInterval("kept", Periodic("kept"), seconds(1), Time());
  wheel_.RemoveByIDAndWait("nobody");  // returns all the same, having removed nothing
  EXPECT_EQ(wheel_.TaskCount(), 4u);
  wheel_.RemoveByIDAndWait("by-id");
  wheel_.RemoveByHandleAndWait(h);
  EXPECT_EQ(wheel_.TaskCount(), 1u);
  Roll(30);
  EXPECT_TRUE(log_.TimesOf("by-id").empty());
  EXPECT_TRUE(log_.TimesOf("by-handle").empty());
  EXPECT_EQ(log_.TimesOf("kept").size(), 3u);
}

TEST_F(TimeWheelTest, ClockSetBackKeepsTicking) {
  wheel_.AddTaskNextTime("after", clock_.Now().Add(milliseconds(300)), Once("after"));
  // The task was placed 300 ms ahead, and it still runs after three ticks although the clock now
  // reads an hour earlier: its wait follows the ticks, not the clock's reading.
  clock_.Advance(-std::chrono::hours(1));
  Roll(2);
  EXPECT_TRUE(log_.TimesOf("after").empty());
  Roll(1);
  EXPECT_EQ(log_.TimesOf("after").size(), 1u);
}

TEST_F(TimeWheelTest, StoppedWheelPlacesNoMore) {
  wheel_.AddTaskInterval("p", Periodic("p"), milliseconds(200), Time());
  Roll(2);
  ASSERT_EQ(log_.TimesOf("p").size(), 1u);
  wheel_.Stop();
  wheel_.WaitFor();
  EXPECT_FALSE(wheel_.Active());
  const std::size_t placed = wheel_.TaskCount();
  // A task offered to the stopped wheel is not placed: its call waits for a loop.
  auto late = std::async(std::launch::async, [this] {
    return wheel_.AddTaskNextTime("late", clock_.Now().Add(seconds(5)), Once("late"));
  });
  EXPECT_EQ(late.wait_for(milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(wheel_.TaskCount(), placed);
  // Only a loop started again takes it.
  std::jthread loop([this] { wheel_.Start(); });
  clock_.AwaitBlocked();
  // The pending call returns once the loop serves, and that needs ticks. At most 30 ticks, 3 s,
  // pass here, less than the 5 s delay, so the task is not yet due when its log is checked.
  for (int i = 0; i < 30 && late.wait_for(milliseconds(0)) != std::future_status::ready; ++i) {
    clock_.Advance(kRoll);
  }
  ASSERT_EQ(late.wait_for(seconds(5)), std::future_status::ready);
  EXPECT_NE(late.get(), 0u);
  EXPECT_EQ(wheel_.TaskCount(), placed + 1);
  EXPECT_TRUE(log_.TimesOf("late").empty());
  // Ends the loop that Start runs on the jthread, whose destructor joins and would otherwise keep
  // waiting.
  wheel_.Stop();
}

}  // namespace
}  // namespace runtime

namespace runtime {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The process-wide wheel, on the wall clock and the default worker pool.
TEST(DefaultTimeWheelTest, RefusesBelowItsRollTime) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(AddTaskInterval("dtw-99", [] { return false; }, milliseconds(99), foundation::Time()), 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "interval must be > roll time[100ms]");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(AddTaskFxiedInterval("dtw-999", milliseconds(999), [] { return false; }), 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "interval must be > roll time[100ms] and a second");
  // Returning false makes the task leave after its first run, so it does not stay on the shared
  // wheel.
  EXPECT_NE(AddTaskInterval("dtw-100", [] { return false; }, milliseconds(100), foundation::Time()),
            0u);
}

TEST(DefaultTimeWheelTest, RunsOfOneIdNeverOverlap) {
  std::mutex mu;
  std::condition_variable cv;
  int inflight = 0;
  int max_inflight = 0;
  int runs = 0;
  // Each run takes two and a half intervals; the wheel keeps handing runs over meanwhile.
  ASSERT_NE(AddTaskInterval("dtw-slow",
                            [&] {
                              {
                                // The lock is dropped before the sleep; held throughout, it would
                                // itself keep runs apart and max_inflight could never exceed 1.
                                std::lock_guard lock(mu);
                                max_inflight = std::max(max_inflight, ++inflight);
                              }
                              std::this_thread::sleep_for(milliseconds(250));
                              std::lock_guard lock(mu);
                              --inflight;
                              ++runs;
                              cv.notify_all();
                              return runs < 4;
                            },
                            milliseconds(100), foundation::Time()),
            0u);
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, seconds(10), [&] { return runs >= 4; }));
  EXPECT_EQ(max_inflight, 1);
  // Runs already queued behind the one that returned false find the task ended.
  cv.wait_for(lock, milliseconds(600), [&] { return runs > 4; });
  EXPECT_EQ(runs, 4);
}

TEST(DefaultTimeWheelTest, AfterExecuteRunsOnce) {
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  AfterExecute("dtw-once", milliseconds(150), [&] {
    std::lock_guard lock(mu);
    ++runs;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, seconds(5), [&] { return runs == 1; }));
  // This wait is expected to time out: 400 ms, more than two further delays of 150 ms, pass
  // without a second run.
  EXPECT_FALSE(cv.wait_for(lock, milliseconds(400), [&] { return runs > 1; }));
}

}  // namespace
}  // namespace runtime
