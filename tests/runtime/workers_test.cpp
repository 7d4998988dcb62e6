#include "runtime/workers.h"

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/sanitizer.h"
#include "test_gate.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace runtime {
namespace {

using namespace std::chrono_literals;

using testing_support::Gate;

TEST(MultiGroupTaskTest, KeepsPerKeyOrderWithoutOverlapUnderLoad) {
  constexpr int kKeys = 16;
  constexpr int kPerKey = 2000;
  MultiGroupTask pool;
  pool.ConfigMinWork(8).Start();
  struct KeyState {
    std::atomic<int> in_flight{0};
    std::atomic<int> overlaps{0};
    std::vector<int> seen;  // written only by the key's running task
  };
  std::vector<KeyState> keys(kKeys);
  std::latch done(kKeys * kPerKey);
  for (int i = 0; i < kPerKey; ++i) {
    for (int k = 0; k < kKeys; ++k) {
      auto posted = pool.PostTaskFunc(GroupKey("key-" + std::to_string(k)), [&, k, i] {
        KeyState& s = keys[k];
        if (s.in_flight.fetch_add(1) != 0) s.overlaps.fetch_add(1);
        s.seen.push_back(i);
        std::this_thread::yield();
        s.in_flight.fetch_sub(1);
        done.count_down();
      });
      ASSERT_TRUE(posted) << posted.error().text;
    }
  }
  done.wait();
  for (int k = 0; k < kKeys; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(keys[k].overlaps.load(), 0);
    ASSERT_EQ(keys[k].seen.size(), static_cast<std::size_t>(kPerKey));
    for (int i = 0; i < kPerKey; ++i) ASSERT_EQ(keys[k].seen[i], i);
  }
  EXPECT_EQ(pool.PushCnt(), kKeys * kPerKey);
  EXPECT_EQ(pool.PopCnt(), kKeys * kPerKey);
}

TEST(MultiGroupTaskTest, RunsDifferentKeysInParallel) {
  MultiGroupTask pool;
  pool.Start();
  // Each task waits for the other to have started: only parallel runs can both finish.
  std::latch both_started(2);
  std::atomic<int> met{0};
  std::latch done(2);
  for (const char* key : {"a", "b"}) {
    ASSERT_TRUE(pool.PostTaskFunc(key, [&] {
      both_started.count_down();
      if (test_support::Eventually([&] { return both_started.try_wait(); }, 5s)) met.fetch_add(1);
      done.count_down();
    }));
  }
  done.wait();
  EXPECT_EQ(met.load(), 2);
}

TEST(MultiGroupTaskTest, KeyWithHigherWorkLimitRunsSideBySide) {
  MultiGroupTask pool;
  pool.ConfigChannelMaxWorkNum("wide", 2).Start();
  std::latch both_started(2);
  std::atomic<int> met{0};
  std::latch done(2);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.PostTaskFunc("wide", [&] {
      both_started.count_down();
      if (test_support::Eventually([&] { return both_started.try_wait(); }, 5s)) met.fetch_add(1);
      done.count_down();
    }));
  }
  done.wait();
  EXPECT_EQ(met.load(), 2);
}

TEST(MultiGroupTaskTest, RefusesTheTaskBeyondTheQueueLimit) {
  struct Case {
    const char* name;
    bool default_pool;
    int limit;
  };
  const Case kCases[] = {{"new pool", false, 4096}, {"DefaultWorkers", true, 8192}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Gate started, release, finished;  // outlive the pool, whose tasks use them
    MultiGroupTask own;
    own.Start();
    MultiGroupTask& pool = c.default_pool ? DefaultWorkers() : own;
    const GroupKey key(std::string("full-") + c.name);
    // Hold the key's worker so that its queue only fills.
    ASSERT_TRUE(pool.PostTaskFunc(key, [&] {
      started.Open();
      release.Wait();
      finished.Open();
    }));
    ASSERT_TRUE(started.Wait());
    for (int i = 0; i < c.limit; ++i) ASSERT_TRUE(pool.PostTaskFunc(key, [] {})) << i;
    int fails_before = pool.PushFailCnt();
    auto refused = pool.PostTaskFunc(key, [] {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text,
              std::string("队列[full-") + c.name + "]超过堆积数量[" + std::to_string(c.limit) +
                  "]！");
    EXPECT_EQ(pool.PushFailCnt(), fails_before + 1);
    EXPECT_NE(pool.GroupStatus(key).find("last_push_fail_callstack:"), std::string::npos);
    release.Open();
    EXPECT_TRUE(finished.Wait());
  }
}

// The records a queue keeps for its status text (the last one posted while posting stacks are
// kept, the last one refused) hold none of their task's captures: an owner whose stop waits for
// what its tasks hold is never kept waiting until the queue happens to go idle.
TEST(MultiGroupTaskTest, RecordsKeptForTheStatusHoldNothingTheirTaskCaptured) {
  struct Case {
    const char* name;
    bool refused;
    const char* shown;  // the status line of the kept record
  };
  const Case kCases[] = {{"run", false, "last_push_callstack:"},
                         {"refused by a full queue", true, "last_push_fail_callstack:"}};
  struct DebugOn {
    int saved = DebugMode();
    DebugOn() { SetDebugMode(1); }
    ~DebugOn() { SetDebugMode(saved); }
  } debug_on;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Gate started, release, let_go;  // outlive the pool, whose tasks use them
    struct Capture {
      explicit Capture(Gate& g) : let_go(g) {}
      ~Capture() { let_go.Open(); }
      Gate& let_go;
    };
    MultiGroupTask pool;
    pool.ConfigChannelMaxQueueSize(1).Start();
    const GroupKey key("kept");
    if (c.refused) {
      ASSERT_TRUE(pool.PostTaskFunc(key, [&] {
        started.Open();
        release.Wait();
      }));
      ASSERT_TRUE(started.Wait());
      ASSERT_TRUE(pool.PostTaskFunc(key, [] {}));
    }
    auto capture = std::make_shared<Capture>(let_go);
    EXPECT_EQ(static_cast<bool>(pool.PostTaskFunc(key, [capture = std::move(capture)] {})),
              !c.refused);
    EXPECT_TRUE(let_go.Wait()) << "the queue still holds the task";
    EXPECT_NE(pool.GroupStatus(key).find(c.shown), std::string::npos);
    release.Open();
  }
}

TEST(MultiGroupTaskTest, StopRunsQueuedTasksWithTheStopErrorAndRefusesNewOnes) {
  Gate started, release;  // outlive the pool, whose tasks use them
  MultiGroupTask pool;
  pool.Start();
  ASSERT_TRUE(pool.PostTaskFunc("k", [&] {
    started.Open();
    release.Wait();
  }));
  ASSERT_TRUE(started.Wait());
  std::vector<std::string> errors;
  std::mutex mu;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.PostTaskArgs(
        "k",
        [&](MultiGroupTaskRec& rec) {
          std::lock_guard lock(mu);
          errors.push_back(rec.GetError() ? rec.GetError()->text : "");
        },
        {}));
  }
  auto stopped = std::async(std::launch::async, [&] { pool.Stop(); });
  while (!pool.IsTerminated()) std::this_thread::yield();
  const int push = pool.PushCnt(), fail = pool.PushFailCnt(), tasks = pool.TaskCnt();
  auto refused = pool.PostTaskFunc("k", [] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "[停止工作]不能压入任务");
  EXPECT_EQ(pool.PushCnt(), push);
  EXPECT_EQ(pool.PushFailCnt(), fail);
  EXPECT_EQ(pool.TaskCnt(), tasks);
  release.Open();
  stopped.get();
  EXPECT_EQ(pool.WorkerNum(), 0);
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& e : errors) EXPECT_EQ(e, "[工作停止]请勿执行耗时操作");
}

// A stop that comes while a task is being posted: a post either is refused or its task runs.
// A task accepted just as the last worker took the stop for its end stayed in its queue with
// nobody to run it (a log line lost, an idle wait that never came). The moment is a race, so
// the stop is tried at many points of a stream of posts, within a bound of rounds and time.
TEST(MultiGroupTaskTest, EveryTaskAcceptedAsTheStopComesRuns) {
  const auto until = std::chrono::steady_clock::now() + 8s;
  for (int round = 0; round < 800 && std::chrono::steady_clock::now() < until; ++round) {
    auto ran = std::make_shared<std::atomic<int>>(0);
    std::atomic<int> accepted{0};
    MultiGroupTask pool;
    pool.Start();
    std::thread poster([&] {
      for (int i = 0; pool.PostTaskFunc("k" + std::to_string(i % 4), [ran] { ran->fetch_add(1); });
           ++i) {
        accepted.fetch_add(1);
      }
    });
    while (accepted.load() < 1 + round % 300) std::this_thread::yield();
    pool.Stop();
    poster.join();
    ASSERT_EQ(ran->load(), accepted.load()) << "round " << round;
  }
}

TEST(MultiGroupTaskTest, IdleQueueIsReleasedAndMadeAfreshOnTheNextPost) {
  MultiGroupTask pool;
  pool.Start();
  EXPECT_EQ(pool.GroupStatus("idle"), "NULL");
  EXPECT_EQ(pool.GroupSimpleStatus("idle"), "NULL");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.WaitForFuncDone("idle", 5s, [] {}));
  }
  pool.Stop();  // the workers have ended, so the queue's work count is back to 0
  EXPECT_EQ(pool.GroupSimpleStatus("idle").rfind("work: 0/1(max), task(r/f/n):0/0/3, ", 0), 0u);
  EXPECT_EQ(pool.ChannelSize(), 1);
  pool.FreeIdleChannels(0);
  EXPECT_EQ(pool.ChannelSize(), 0);
  EXPECT_EQ(pool.GroupStatus("idle"), "NULL");
  pool.Start();
  ASSERT_TRUE(pool.WaitForFuncDone("idle", 5s, [] {}));
  // The worker may still be finishing with the queue; its counters are fresh all the same.
  EXPECT_NE(pool.GroupSimpleStatus("idle").find("(max), task(r/f/n):0/0/1, "), std::string::npos);
}

TEST(MultiGroupTaskTest, WaitForFuncDoneTellsWhetherTheFunctionEndedInTime) {
  MultiGroupTask stopped;  // never started, then terminated: posts are refused
  stopped.Terminate();
  Gate release;  // outlives the pool, whose late task waits on it
  MultiGroupTask pool;
  pool.Start();
  struct Case {
    const char* name;
    MultiGroupTask* pool;
    std::function<void()> fn;
    bool want;
  };
  const Case kCases[] = {
      {"quick", &pool, [] {}, true},
      {"refused", &stopped, [] {}, false},
      {"late", &pool, [&] { release.Wait(); }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.pool->WaitForFuncDone(c.name, 200ms, c.fn), c.want);
  }
  release.Open();
}

TEST(MultiGroupTaskTest, TaskPostedToAnIdlePoolStartsWithoutWaitingForThePoll) {
  MultiGroupTask pool;
  pool.ConfigMinWork(1).Start();
  constexpr int kRounds = 20;
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    // Each round lets the worker go back to waiting before the next post.
    ASSERT_TRUE(pool.WaitForFuncDone("wake", 5s, [] {}));
    std::this_thread::sleep_for(1ms);
  }
  // Woken at once the rounds take a few milliseconds; waiting for the 100 ms poll they
  // would average about a second.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 500ms);
}

TEST(MultiGroupTaskTest, StatusStringShowsAtMostTenGroupsBusiestFirst) {
  MultiGroupTask pool;  // no workers at all, so every task stays queued
  pool.ConfigGrowIfTaskPiled(0);
  for (int k = 0; k < 12; ++k) {
    for (int i = 0; i <= k; ++i) {
      ASSERT_TRUE(pool.PostTaskFunc("g" + std::to_string(100 + k), [] {}));
    }
  }
  std::string status = pool.StatusString();
  EXPECT_EQ(status.rfind("状态:开启\r\n组数量:12\r\n信号组数量:0, 信号数量:0\r\n"
                         "当前工作纤程:0 (5->1024)\r\n当前任务:78\r\n"
                         "任务计数:push:78, pop:0, pushfail:0\r\n"
                         "尚未执行完成任务组(最多罗列10组):\r\nid: g111(string)\n",
                         0),
            0u)
      << status;
  std::size_t blocks = 0;
  for (std::size_t p = status.find("id: g"); p != std::string::npos;
       p = status.find("id: g", p + 1)) {
    ++blocks;
  }
  EXPECT_EQ(blocks, 10u);
  EXPECT_EQ(status.find("id: g101("), std::string::npos);
  EXPECT_LT(status.find("id: g110("), status.find("id: g109("));
  EXPECT_EQ(pool.GroupJSON("g100"),
            R"({"id":"g100","current-work-n":0,"max-allow-work-n":1,"remain":1,"push-err-n":0})");
}

// A group id is often a peer's name (a subscriber's id): the status texts show it masked and on
// its own line, and their cut halves no character.
TEST(MultiGroupTaskTest, StatusTextsShowAPeersGroupIdMaskedAndLineSafe) {
  struct Case {
    const char* name;
    std::string id;
    std::string status_line;  // the status text's line for the group
    std::string json_id;
  };
  std::string wide = "a";
  for (int i = 0; i < 20; ++i) wide += "北";
  std::string wide_48 = "a", wide_32 = "a";
  for (int i = 0; i < 15; ++i) wide_48 += "北";
  for (int i = 0; i < 10; ++i) wide_32 += "北";
  const Case kCases[] = {
      {"line ends, controls and a credential", "\x1b]0;t\x07ntripsvr://u:S3cr3tPw@c/M\r\nX",
       "id: \\x1b]0;t\\x07ntripsvr://***@c/M\\r\\nX(string)\n",
       "\\\\x1b]0;t\\\\x07ntripsvr://***@c/M\\\\r"},
      {"a connect string without its scheme, a blank in its password", "u:pa S3cr3tPw@c:1/M",
       "id: ***@c:1/M(string)\n", "***@c:1/M"},
      {"a cut inside a character", wide, "id: " + wide_48 + "(string)\n", wide_32},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MultiGroupTask pool;  // no workers at all, so the task stays queued
    pool.ConfigGrowIfTaskPiled(0);
    ASSERT_TRUE(pool.PostTaskFunc(c.id, [] {}));
    for (const std::string& text : {pool.StatusString(), pool.GroupStatus(c.id)}) {
      EXPECT_NE(text.find(c.status_line), std::string::npos) << text;
      EXPECT_EQ(text.find("S3cr3tPw"), std::string::npos) << text;
      EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    }
    EXPECT_EQ(pool.GroupJSON(c.id).rfind("{\"id\":\"" + c.json_id + "\",", 0), 0u)
        << pool.GroupJSON(c.id);
  }
}

TEST(MultiGroupTaskTest, GroupKeysOfDifferentKindsAreDifferentGroups) {
  struct Case {
    const char* name;
    GroupKey a, b;
    bool same;
  };
  int object = 0;
  const Case kCases[] = {
      {"equal texts", GroupKey("5"), GroupKey(std::string("5")), true},
      {"text and number", GroupKey("5"), GroupKey(5), false},
      {"signed and unsigned", GroupKey(5), GroupKey(5u), false},
      {"int widths fold", GroupKey(5), GroupKey(std::int64_t{5}), true},
      {"same object", GroupKey(&object), GroupKey(static_cast<const void*>(&object)), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.same);
    if (c.same) {
      EXPECT_EQ(c.a.Hash(), c.b.Hash());
    }
  }
}

// Threads of this process, as the kernel lists them.
int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

TEST(MultiGroupTaskTest, StartsAWorkerOnlyForATaskThatFindsNoneFree) {
  MultiGroupTask pool;  // keeps 5 workers once it has them
  pool.Start();
  EXPECT_EQ(pool.WorkerNum(), 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.WaitForFuncDone("one by one", 5s, [] {}));
  // One worker serves tasks posted one by one. The caller may hear that a task is done before
  // its worker is back looking for work; a task posted in that instant starts a second one.
  EXPECT_GE(pool.WorkerNum(), 1);
  EXPECT_LE(pool.WorkerNum(), 2);
  // Five tasks that each wait for all five to have started: the pool grows to its fewest.
  constexpr int kParallel = 5;
  std::latch all_started(kParallel);
  std::atomic<int> met{0};
  std::latch done(kParallel);
  for (int k = 0; k < kParallel; ++k) {
    ASSERT_TRUE(pool.PostTaskFunc("parallel-" + std::to_string(k), [&] {
      all_started.count_down();
      if (test_support::Eventually([&] { return all_started.try_wait(); }, 5s)) met.fetch_add(1);
      done.count_down();
    }));
  }
  done.wait();
  EXPECT_EQ(met.load(), kParallel);
  EXPECT_EQ(pool.WorkerNum(), kParallel);
}

// Keys that answered in time and then all block at once, one record each and no post after it:
// the calls that ran past the slow mark are judged without waiting for another post, and the
// keys waiting behind them get workers of their own, the last as much as the first.
TEST(MultiGroupTaskTest, KeysWaitingBehindCallsThatStalledGetWorkersWithoutAnotherPost) {
  constexpr int kKeys = 24;
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    int answered = 0;
    std::vector<int> in_call;  // keys whose blocking call has begun, in the order they began
  };
  Seen seen;
  Gate release;  // outlive the pool, whose tasks use them
  MultiGroupTask pool;
  pool.ConfigMinWork(2).ConfigMaxWork(64).ConfigDrainQuantum(4, 5ms, 200ms);
  pool.Start();
  auto key = [](int k) { return "key-" + std::to_string(k); };
  for (int k = 0; k < kKeys; ++k) {
    ASSERT_TRUE(pool.PostTaskFunc(key(k), [&seen] {
      std::lock_guard lock(seen.mu);
      ++seen.answered;
      seen.cv.notify_all();
    }));
  }
  {
    std::unique_lock lock(seen.mu);
    ASSERT_TRUE(seen.cv.wait_for(lock, 30s, [&] { return seen.answered == kKeys; }));
  }
  // Back to the workers the pool keeps, so that the keys below outnumber the workers.
  ASSERT_TRUE(test_support::Eventually([&] { return pool.WorkerNum() <= pool.MinWork(); }))
      << pool.WorkerNum() << " workers";

  for (int k = 0; k < kKeys; ++k) {
    ASSERT_TRUE(pool.PostTaskFunc(key(k), [&seen, &release, k] {
      {
        std::lock_guard lock(seen.mu);
        seen.in_call.push_back(k);
        seen.cv.notify_all();
      }
      release.Wait();
    }));
  }
  bool all_in_call = false;
  std::vector<int> in_call;
  {
    std::unique_lock lock(seen.mu);
    all_in_call = seen.cv.wait_for(
        lock, 20s, [&] { return static_cast<int>(seen.in_call.size()) == kKeys; });
    in_call = seen.in_call;
  }
  release.Open();
  EXPECT_TRUE(all_in_call) << in_call.size() << " of " << kKeys
                           << " keys got a worker while the first calls stalled";
  pool.Stop();
}

TEST(MultiGroupTaskTest, TasksPostedBeforeStartRunOnceStarted) {
  Gate ran_a, ran_b;  // outlive the pool, whose tasks use them
  MultiGroupTask pool;
  ASSERT_TRUE(pool.PostTaskFunc("a", [&] { ran_a.Open(); }));
  ASSERT_TRUE(pool.PostTaskFunc("b", [&] { ran_b.Open(); }));
  EXPECT_EQ(pool.WorkerNum(), 0);
  pool.Start();
  EXPECT_TRUE(ran_a.Wait());
  EXPECT_TRUE(ran_b.Wait());
}

// Run in a fresh process, where nothing has made the process-wide pool yet.
TEST(DefaultWorkersTest, StartsNoThreadBeforeItsFirstTask) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int before = ThreadCount();
        MultiGroupTask& pool = DefaultWorkers();
        const int made = ThreadCount();
        const bool ran = pool.WaitForFuncDone("first", 5s, [] {});
        const int after = ThreadCount();
        std::fprintf(stderr, "threads before=%d made=%d after=%d ran=%d\n", before, made, after,
                     ran ? 1 : 0);
        std::fflush(stderr);
        // ThreadSanitizer starts a thread of its own on the first wait.
        constexpr int kOwnThreads = test_support::kUnderThreadSanitizer ? 1 : 0;
        std::_Exit(made == before && ran && after - kOwnThreads == before + 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace runtime
