/*
 * Checks how a timer's schedule on a wheel is set, replaced and ended, and that a Cron runs jobs
 * on a pool of its own. The TimerTest cases move a manual clock tick by tick; the wheel's loop
 * calls OnTimer inline, which appends the clock's time to calls_, and CallsSince turns that into
 * offsets for exact comparison. ConfigInterval replaces the schedule when the interval is new and
 * valid, and otherwise leaves it as it was. The job in the cron test runs on the wall clock and
 * hands its results back under a mutex.
 */
#include "runtime/timer_cron.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "manual_clock.h"
#include "runtime/workers.h"

namespace runtime {
namespace {

using foundation::Duration;
using foundation::Time;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ManualClock;

constexpr Duration kRoll = milliseconds(100);

// Timers on a wheel driven by a hand-moved clock, runs inline on the loop.
class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wheel_.ConfigExecTaskFunc([](const TWTaskPtr& t) { t->DoTask(); });
    wheel_.StartLoop();
    clock_.AwaitBlocked();
    clock_.Advance(seconds(1));
  }
  void Run(Duration span) {
    // The division is whole: 25 s gives 250 steps, and a remainder below 100 ms is dropped.
    // Stepping by one tick keeps the logged times exact.
    for (int i = 0; i < span / kRoll; ++i) clock_.Advance(kRoll);
  }
  std::shared_ptr<Timer> Counting() {
    auto t = NewTimer(&wheel_);
    t->OnTimer = [this](std::any&) { calls_.push_back(clock_.Now()); };
    return t;
  }
  // Offsets of the calls from `from`.
  std::vector<Duration> CallsSince(const Time& from) const {
    std::vector<Duration> out;
    for (const Time& t : calls_) out.push_back(t.Sub(from));
    return out;
  }

  ManualClock clock_{Time::FromUnix(1'700'000'000, 0, foundation::Zone::UTC())};
  TimeWheel wheel_{kRoll, clock_};
  std::vector<Time> calls_;  // written on the loop, read after Advance returns
};

TEST_F(TimerTest, ConfigIntervalSchedulesOnlyOnChange) {
  auto timer = Counting();
  const Time start = clock_.Now();
  EXPECT_TRUE(timer->ConfigInterval(seconds(10), 0));
  // Asking for the same interval again changes nothing, so the runs stay at 10 and 20 s from the
  // start.
  EXPECT_FALSE(timer->ConfigInterval(seconds(10), 0));
  EXPECT_EQ(timer->GetInterval(), seconds(10));
  Run(seconds(25));
  EXPECT_EQ(CallsSince(start), (std::vector<Duration>{seconds(10), seconds(20)}));
  EXPECT_EQ(wheel_.TaskCount(), 1u);
  EXPECT_EQ(timer->TaskID(), "timer_" + std::to_string(timer->ObjectDNA()));
}

TEST_F(TimerTest, NewIntervalLeavesNoRunOfTheOldOne) {
  auto timer = Counting();
  ASSERT_TRUE(timer->ConfigInterval(seconds(10), 0));
  Run(seconds(3));
  const Time changed = clock_.Now();
  ASSERT_TRUE(timer->ConfigInterval(seconds(2), 0));
  Run(seconds(25));
  std::vector<Duration> want;
  // A run of the old schedule would come 7 s after the change; among the even offsets from 2 to 24
  // s it would break the exact comparison.
  for (int i = 1; i <= 12; ++i) want.push_back(seconds(2 * i));
  EXPECT_EQ(CallsSince(changed), want);
  EXPECT_EQ(wheel_.TaskCount(), 1u);  // the 10 s schedule left at its run
}

TEST_F(TimerTest, AlignedTimerRunsAtMultiplesOfItsInterval) {
  auto timer = Counting();
  ASSERT_TRUE(timer->ConfigInterval(seconds(5), 1));
  Run(seconds(16));
  ASSERT_EQ(calls_.size(), 3u);
  for (const Time& t : calls_) {
    SCOPED_TRACE(foundation::DateTimeString3(t));
    // The shift by 200 ms makes a run shortly before a multiple count towards that multiple: 4.9 s
    // is looked up as 5.1 s, and measured from 5 s it gives -0.1 s.
    const Duration into = t.Sub(foundation::FixintervalOffsetTime(t.Add(2 * kRoll), seconds(5), 0));
    EXPECT_LE(into, 2 * kRoll);
  }
}

TEST_F(TimerTest, CloseAndReleaseEndTheSchedule) {
  auto closed = Counting();
  auto dropped = Counting();
  ASSERT_TRUE(closed->ConfigInterval(seconds(1), 0));
  ASSERT_TRUE(dropped->ConfigInterval(seconds(1), 0));
  Run(seconds(1));
  ASSERT_EQ(calls_.size(), 2u);
  closed->Close();
  // Drops the test's reference without calling Close, so ending the schedule is left to the
  // timer's destruction.
  dropped.reset();
  Run(seconds(5));
  EXPECT_EQ(calls_.size(), 2u);
  EXPECT_EQ(wheel_.TaskCount(), 0u);
}

TEST_F(TimerTest, RefusedIntervalKeepsTheOldSchedule) {
  struct Case {
    const char* name;
    Duration interval;
    int type;
    std::string want_stderr;
  };
  const Case kCases[] = {
      {"below the roll time", milliseconds(50), 0, "interval must be > roll time[100ms]"},
      {"aligned below a second", milliseconds(500), 1,
       "interval must be > roll time[100ms] and a second"},
      {"zero aligned", Duration::zero(), 1, "interval must be > roll time[100ms] and a second"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    auto fresh = Counting();
    auto running = Counting();
    ASSERT_TRUE(running->ConfigInterval(seconds(1), 0));
    const Time from = clock_.Now();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(running->ConfigInterval(c.interval, c.type));
    EXPECT_FALSE(fresh->ConfigInterval(c.interval, c.type));
    // The text is expected twice because both timers are refused.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.want_stderr + c.want_stderr);
    EXPECT_EQ(running->GetInterval(), seconds(1));
    Run(seconds(3));
    // fresh and running share calls_, so the exact list also shows that fresh got no schedule.
    EXPECT_EQ(CallsSince(from), (std::vector<Duration>{seconds(1), seconds(2), seconds(3)}));
    running->Close();
    Run(seconds(1));
  }
}

TEST(TimerDefaultTest, StatusOfATimerWithoutRunsIsNull) {
  auto timer = NewTimer();
  EXPECT_EQ(timer->TaskStatusInfo(), "NULL");
}

TEST(CronTest, RunsDueTasksOnItsOwnPool) {
  Cron cron;
  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  std::string own_queue, default_queue;
  // Due before the loop's first whole second, the job may come with the placing notice.
  ::testing::internal::CaptureStderr();
  // The job's id is also the key of its queue in the pool, so asking both pools for that key from
  // inside the job shows which one runs it.
  cron.Wheel().AddTaskNextTime("cron-own-pool-job", foundation::Now().Add(milliseconds(300)), [&] {
    // While the job runs, the pool running it has a queue for its id with one task at work.
    std::string own = cron.Workers().GroupJSON("cron-own-pool-job");
    std::string dflt = DefaultWorkers().GroupJSON("cron-own-pool-job");
    std::lock_guard lock(mu);
    own_queue = std::move(own);
    default_queue = std::move(dflt);
    ran = true;
    cv.notify_all();
  });
  ::testing::internal::GetCapturedStderr();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, seconds(5), [&] { return ran; }));
  EXPECT_NE(own_queue.find("\"current-work-n\":1"), std::string::npos) << own_queue;
  EXPECT_EQ(default_queue, "NULL");
  EXPECT_EQ(cron.Wheel().RollTime(), milliseconds(200));
}

TEST(CronTest, DefaultCronIsMadeOnceAndRuns) {
  ASSERT_TRUE(CheckDefaultCron());
  EXPECT_EQ(&DefaultCron(), &DefaultCron());
  // rfind limited to position 0 tests for a prefix.
  EXPECT_EQ(DefaultCron().StatusString().rfind("状态:开启\r\n", 0), 0u);
}

}  // namespace
}  // namespace runtime
