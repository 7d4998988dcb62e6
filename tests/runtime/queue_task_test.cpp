/*
 * Checks a bounded queue of argument lists and the worker threads that empty it. Push adds a list
 * or refuses it; after Start, workers hand the lists to the task callback, or, if an interval
 * callback is set, leave the popping to that. The queue adds workers when lists pile up and lets
 * surplus ones go when idle. Callbacks run on the workers, so the tests share results through
 * atomics or a mutex and poll with Eventually.
 */
#include "runtime/queue_task.h"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/monitor.h"
#include "support/eventually.h"

namespace runtime {
namespace {

using test_support::Eventually;

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(QueueTaskTest, LimitAndStopRefusePushes) {
  QueueTask q([](TaskArgs&) {});
  // Start is not called, so nothing takes lists out and the queue fills to exactly 1024.
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(q.Push({i}).has_value()) << i;
  auto full = q.Push({1024});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().text, "队列超过堆积数量[1024]！");
  EXPECT_EQ(q.PushFailCnt(), 1);
  EXPECT_EQ(q.Count(), 1024);

  q.Stop();
  auto stopped = q.Push({0});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().text, "任务已经请求停止！");
  EXPECT_EQ(q.Count(), 1024);  // kept for a later Start
  // The push refused after Stop is not counted: push_fail_cnt stays at 1 from the full queue.
  EXPECT_EQ(q.String(), R"({"max_size":1024,"remain":1024,"worknum":0,"push_fail_cnt":1})");
}

TEST(QueueTaskTest, OneWorkerHandlesListsInPushOrder) {
  std::mutex mu;
  std::vector<int> seen;
  int most_workers = 0;
  QueueTask q;
  q.ConfigTaskCallBackFunc([&](TaskArgs& args) {
    std::lock_guard lock(mu);
    seen.push_back(std::any_cast<int>(args.at(0)));
    // Safe to update here because mu is held; the callback asks the queue for its worker count
    // while it runs on one.
    most_workers = std::max(most_workers, q.WorkerNum());
  });
  q.ConfigIdleSleepTime(milliseconds(1));
  q.Start();
  EXPECT_EQ(q.WorkerNum(), 1);
  std::vector<int> want;
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(q.Push({i}).has_value());
    want.push_back(i);
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return seen.size() == want.size();
  }));
  q.Stop();
  // Read without the lock, since Stop has ended the worker that wrote to it.
  EXPECT_EQ(seen, want);
  EXPECT_EQ(most_workers, 1);
  EXPECT_EQ(q.WorkerNum(), 0);
}

TEST(QueueTaskTest, GrowsToTheMostAndSurplusWorkersLeaveWhenIdle) {
  std::atomic<int> most{0};
  std::atomic<int> handled{0};
  QueueTask q;
  q.ConfigWorkNum(1, 4).ConfigTaskCallBackFunc([&](TaskArgs&) {
    int now = q.WorkerNum();
    int seen = most.load();
    // Keeps the highest count seen. A failed exchange reloads seen, so the loop ends once this
    // value is stored or another thread has stored one at least as high.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Slow handling makes the ten lists pile up, which is what brings in more workers.
    std::this_thread::sleep_for(milliseconds(30));
    ++handled;
  });
  q.Start();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(q.Push({i}).has_value());
  ASSERT_TRUE(Eventually([&] { return handled.load() == 10; }));
  EXPECT_GT(most.load(), 1);
  EXPECT_LE(most.load(), 4);
  // Surplus workers leave after a little more than a second of idle sleep; one stays.
  EXPECT_TRUE(Eventually([&] { return q.WorkerNum() == 1; }, seconds(4)));
  // Waits on to show that the last worker does not leave as well.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(q.WorkerNum(), 1);
}

TEST(QueueTaskTest, PopTaskArgMaxFuncStopsAfterFalse) {
  struct Case {
    const char* name;
    bool keep_going;
    int want_taken;
    int want_left;
  };
  const Case kCases[] = {
      {"takes all it may", true, 3, 0},
      {"stops at the first false", false, 1, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QueueTask q;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.Push({i}).has_value());
    std::vector<int> got;
    // Asks for 5 with 3 waiting, so it returns what is there. The list for which the callback says
    // false still counts as taken: 1 taken, 2 left.
    EXPECT_EQ(q.PopTaskArgMaxFunc(5, [&](TaskArgs& a) {
      got.push_back(std::any_cast<int>(a.at(0)));
      return c.keep_going;
    }),
              c.want_taken);
    EXPECT_EQ(static_cast<int>(got.size()), c.want_taken);
    EXPECT_EQ(got.front(), 0);
    EXPECT_EQ(q.Count(), c.want_left);
  }
}

TEST(QueueTaskTest, IntervalCallbackPopsForItself) {
  MonitorSpeedNTimeRec pops;
  MonitorSpeedNTimeRec pushes;
  std::atomic<int> popped{0};
  QueueTask q;
  q.ConfigMonitor(&pops, &pushes);
  // With the interval callback set, the workers never take lists themselves.
  q.ConfigTaskCallBackFunc([](TaskArgs&) { FAIL() << "lists go to the interval callback"; });
  q.ConfigIntervalCallBack(milliseconds(5), [&] {
    // At most two lists per pass, so five need at least three passes.
    popped += q.PopTaskArgMaxFunc(2, [](TaskArgs&) { return true; });
  });
  q.Start();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.Push({i}).has_value());
  ASSERT_TRUE(Eventually([&] { return popped.load() == 5; }));
  q.Stop();
  // The monitor counts lists, not passes.
  EXPECT_EQ(pops.CurrN.load(), 5);
  EXPECT_EQ(pushes.CurrN.load(), 5);
  // The monitor fields appear because ConfigMonitor was called; the speeds are 0 because nothing
  // calls Calcu.
  EXPECT_EQ(q.String(),
            R"({"max_size":1024,"remain":0,"worknum":0,"pop":"0(s) 5","push":"0(s) 5"})");
}

TEST(QueueTaskTest, SettingsAndWarnings) {
  QueueTask q;
  // Zero does not mean no sleep: it selects 100 ms.
  EXPECT_EQ(q.ConfigIdleSleepTime(std::chrono::nanoseconds::zero()).IdleSleepTime(), milliseconds(100));
  EXPECT_EQ(q.ConfigIdleSleepTime(milliseconds(7)).IdleSleepTime(), milliseconds(7));
  ::testing::internal::CaptureStderr();
  q.Start();
  // A missing callback brings a warning, yet the worker is started all the same.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[QueueTask.Start()]回调事件没有赋值！");
  EXPECT_EQ(q.WorkerNum(), 1);
  q.Stop();
  EXPECT_EQ(q.WorkerNum(), 0);
}

TEST(QueueTaskTest, ANewIdleSleepWakesAWorkerInALongOne) {
  QueueTask q;
  std::atomic<int> passes{0};
  std::atomic<int> naps{0};
  q.ConfigIntervalCallBack(std::chrono::hours(1), [&] { ++passes; });
  q.ConfigIdleCallBackFunc([&](WorkerRec& r) {
    if (r.State() == 1) ++naps;
  });
  q.Start();
  // Waits until the worker has finished its first pass and gone idle, so that the next step meets
  // it in the long sleep.
  ASSERT_TRUE(Eventually([&] { return naps.load() == 1; }));
  EXPECT_EQ(passes.load(), 1);
  q.SetIdleSleep(std::chrono::hours(2));
  // The woken worker makes one more pass and goes idle again; without the wake-up the next pass
  // would be an hour away.
  EXPECT_TRUE(Eventually([&] { return passes.load() == 2 && naps.load() == 2; }));
  EXPECT_EQ(q.IdleSleepTime(), std::chrono::hours(2));
  // passes and naps are destroyed before q, so the worker that writes to them must end here.
  q.Stop();
}

TEST(QueueTaskTest, FaultEndsOnlyThatWorkerAndStopStillReturns) {
  std::atomic<int> handled{0};
  QueueTask q([&](TaskArgs& a) {
    if (std::any_cast<int>(a.at(0)) == 0) throw std::runtime_error("bad list");
    ++handled;
  });
  q.Start();
  testing::internal::CaptureStdout();  // the guard announces the fault there
  ASSERT_TRUE(q.Push({0}).has_value());
  // Counted out only once its fault is dumped: a program that stops the queue and ends at once
  // must not cut the dump short, or leave it running while the process tears down.
  ASSERT_TRUE(Eventually([&] { return q.WorkerNum() == 0; }, seconds(60)));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("bad list"), std::string::npos);
  // More than one waiting list adds a worker again.
  ASSERT_TRUE(q.Push({1}).has_value());
  ASSERT_TRUE(q.Push({2}).has_value());
  // The first of these lists was pushed with no worker left and is handled too. The list that
  // threw never reached the counter.
  ASSERT_TRUE(Eventually([&] { return handled.load() == 2; }));
  q.Stop();
}

}  // namespace
}  // namespace runtime
