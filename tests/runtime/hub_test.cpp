#include "runtime/hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/gofmt.h"
#include "test_gate.h"
#include "support/eventually.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

using testing_support::Gate;

// A callback that notes "<name>:<data>" and answers accept.
SubscribeCbFunc Recorder(std::vector<std::string>& log, std::mutex& mu, std::string name,
                         bool accept = true, bool set_stop = false) {
  return [&log, &mu, name, accept, set_stop](const std::any&, const std::string&, const std::any&,
                                             const std::any& data, const std::any&, bool& stop) {
    std::lock_guard lock(mu);
    log.push_back(name + ":" + std::any_cast<std::string>(data));
    if (set_stop) stop = true;
    return accept;
  };
}

// Counts the calls of every subscriber made with Counting(); held by those callbacks, so it
// outlives the hub's calls even when the hub is late to go.
struct CallCount {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  bool Reaches(int want, std::chrono::nanoseconds span) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, span, [&] { return n >= want; });
  }
  int Now() {
    std::lock_guard lock(mu);
    return n;
  }
};

SubscribeCbFunc Counting(std::shared_ptr<CallCount> count) {
  return [count](const std::any&, const std::string&, const std::any&, const std::any&,
                 const std::any&, bool&) {
    std::lock_guard lock(count->mu);
    ++count->n;
    count->cv.notify_all();
    return true;
  };
}

TEST(SubscribeCenterTest, SynchronousDispatchCountsAndOrder) {
  struct Case {
    const char* name;
    bool catch_all;
    std::vector<std::pair<std::string, bool>> subs;  // id, sets the stop flag
    const char* topic;
    int want;
    std::vector<std::string> want_log;
  };
  const Case kCases[] = {
      {"topic without record", false, {}, "none", 0, {}},
      {"catch-all first", true, {{"s1", false}, {"s2", false}}, "t", 3,
       {"all:v", "s1:v", "s2:v"}},
      {"stop flag ends the topic's pass only", true, {{"s1", true}, {"s2", false}}, "t", 2,
       {"all:v", "s1:v"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto hub = NewSubscribeCenter();
    std::vector<std::string> log;
    std::mutex mu;
    // The catch-all subscriber sets the stop flag too: it must not end the topic's pass.
    if (c.catch_all) hub->SubscribeAllChannel(std::string("all"), Recorder(log, mu, "all", true, true));
    for (const auto& [id, stops] : c.subs) {
      hub->SubscribeChannel("t", id, Recorder(log, mu, id, true, stops));
    }
    EXPECT_EQ(hub->DispatchData(c.topic, std::any(), std::string("v"), std::any()), c.want);
    EXPECT_EQ(log, c.want_log);
    EXPECT_EQ(hub->Monitor_Push.CurrN.load(), 1);
    EXPECT_EQ(hub->ChannelCount(), c.subs.empty() ? 0 : 1);
  }
}

TEST(SubscribeCenterTest, GuardedModeRefusesReentryFromTheSameThread) {
  auto hub = NewSubscribeCenter();
  std::vector<std::string> log;
  std::mutex mu;
  int inner_from_topic = 99, inner_from_all = 99;
  hub->SubscribeAllChannel(std::string("all"), [&](const std::any&, const std::string& topic,
                                                   const std::any&, const std::any&,
                                                   const std::any&, bool&) {
    log.push_back("all:" + topic);
    if (topic == "from-all") inner_from_all = hub->DispatchData("t", {}, std::string("x"), {});
    return true;
  });
  hub->SubscribeChannel("t", std::string("s"), [&](const std::any&, const std::string&,
                                                   const std::any&, const std::any& data,
                                                   const std::any&, bool&) {
    log.push_back("s:" + std::any_cast<std::string>(data));
    if (std::any_cast<std::string>(data) == "outer") {
      inner_from_topic = hub->DispatchData("t", {}, std::string("inner"), {});
    }
    return true;
  });
  // Topic subscriber re-enters its topic: catch-all part delivered (1), topic part -1.
  EXPECT_EQ(hub->DispatchData("t", {}, std::string("outer"), {}), 2);
  EXPECT_EQ(inner_from_topic, 0);
  // Catch-all subscriber dispatches: its catch-all part is -1, the topic part delivers.
  EXPECT_EQ(hub->DispatchData("from-all", {}, std::string("y"), {}), 1);
  EXPECT_EQ(inner_from_all, 0);
  EXPECT_EQ(log, (std::vector<std::string>{"all:t", "s:outer", "all:t", "all:from-all", "s:x"}));
  // A guard is never left taken.
  EXPECT_EQ(hub->DispatchData("t", {}, std::string("z"), {}), 2);
}

TEST(SubscribeCenterTest, GuardedModeSerialisesDispatchesFromDifferentThreads) {
  auto hub = NewSubscribeCenter();
  Gate inside, release, second_at_catch_all;
  std::atomic<int> calls{0};
  hub->SubscribeAllChannel(std::string("all"), [&](const std::any&, const std::string&,
                                                   const std::any&, const std::any& data,
                                                   const std::any&, bool&) {
    if (std::any_cast<int>(data) == 2) second_at_catch_all.Open();
    return true;
  });
  hub->SubscribeChannel("t", std::string("s"), [&](const std::any&, const std::string&,
                                                   const std::any&, const std::any& data,
                                                   const std::any&, bool&) {
    calls.fetch_add(1);
    if (std::any_cast<int>(data) == 1) {
      inside.Open();
      release.Wait();
    }
    return true;
  });
  auto first = std::async(std::launch::async, [&] { return hub->DispatchData("t", {}, 1, {}); });
  ASSERT_TRUE(inside.Wait());
  auto second = std::async(std::launch::async, [&] { return hub->DispatchData("t", {}, 2, {}); });
  ASSERT_TRUE(second_at_catch_all.Wait());
  // Give the second dispatch time to reach the busy topic; refused, it would end now.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout);
  release.Open();
  EXPECT_EQ(first.get(), 2);
  EXPECT_EQ(second.get(), 2);
  EXPECT_EQ(calls.load(), 2);
}

TEST(SubscribeCenterTest, AsynchronousDeliveryKeepsEachSubscribersOrder) {
  auto hub = NewSubscribeCenterASync();
  constexpr int kValues = 3000;
  constexpr int kSubs = 4;
  std::vector<std::vector<int>> seen(kSubs);
  std::vector<std::atomic<int>> in_flight(kSubs);
  std::atomic<int> overlaps{0};
  std::latch done(kValues * kSubs);
  for (int s = 0; s < kSubs; ++s) {
    hub->SubscribeChannel("t", s, [&, s](const std::any&, const std::string&, const std::any&,
                                         const std::any& data, const std::any&, bool& stop) {
      if (in_flight[s].fetch_add(1) != 0) overlaps.fetch_add(1);
      seen[s].push_back(std::any_cast<int>(data));
      stop = true;  // ignored: queued delivery reaches every subscriber
      in_flight[s].fetch_sub(1);
      done.count_down();
      return true;
    });
  }
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(hub->DispatchData("t", {}, i, {}), kSubs);
  done.wait();
  EXPECT_EQ(overlaps.load(), 0);
  for (int s = 0; s < kSubs; ++s) {
    SCOPED_TRACE(s);
    ASSERT_EQ(seen[s].size(), static_cast<std::size_t>(kValues));
    for (int i = 0; i < kValues; ++i) ASSERT_EQ(seen[s][i], i);
  }
  EXPECT_THAT(hub->ChannelStatusString("t"), HasSubstr("push:\t0(s) 12000\r\n"));
}

// On an asynchronous hub a subscriber that asked to be called in the dispatching call is: on the
// dispatcher's thread, in its order, with nothing posted to the pool for it (no worker is woken),
// and its stop flag does not keep the queued subscribers from their deliveries.
TEST(SubscribeCenterTest, AnInCallSubscriberIsCalledByTheDispatcherAndPostsNothing) {
  auto hub = NewSubscribeCenterASync();
  constexpr int kValues = 500;
  const auto dispatcher = std::this_thread::get_id();
  std::vector<int> seen;
  int elsewhere = 0;
  hub->SubscribeChannelInCall("t", std::string("in-call"),
                              [&](const std::any&, const std::string&, const std::any&,
                                  const std::any& data, const std::any&, bool& stop) {
                                if (std::this_thread::get_id() != dispatcher) ++elsewhere;
                                seen.push_back(std::any_cast<int>(data));
                                stop = true;
                                return true;
                              });
  auto queued = std::make_shared<CallCount>();
  hub->SubscribeChannel("t", std::string("queued"), Counting(queued));
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(hub->DispatchData("t", {}, i, {}), 2);
  ASSERT_TRUE(queued->Reaches(kValues, std::chrono::seconds(30)));
  EXPECT_EQ(elsewhere, 0);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kValues));
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(seen[i], i);
  EXPECT_EQ(hub->Task().PushCnt(), kValues) << "only the queued subscriber's deliveries are posted";
}

// 1,100 subscribers that take 300 ms a call beside one that answers at once: the one that
// answers gets every value within a second, the hub holds no more than its bound for all of
// them, and letting the hub go drops what the stalled ones have not taken, counted, instead of
// running it first.
TEST(SubscribeCenterTest, StalledSubscribersNeitherStarveAHealthyOneNorHoldTheHubAtItsEnd) {
  constexpr int kStalled = 1100;
  constexpr int kDispatches = 100;
  static constexpr auto kStall = 300ms;
  // Held by every callback: they outlive the hub's calls even when the hub is late to go.
  auto healthy = std::make_shared<CallCount>();
  auto stalled_calls = std::make_shared<std::atomic<std::int64_t>>(0);
  auto hub = NewSubscribeCenterASync();
  // Few workers: the healthy subscriber's turn must not hang on how many the pool may start.
  hub->ConfigASyncTaskMaxWorkNum(64);
  hub->SubscribeChannel("t", std::string("healthy"), Counting(healthy));
  auto healthy_reaches = [&](int n) { return healthy->Reaches(n, 1s); };
  // An established subscriber: it has answered before the stalled ones came.
  ASSERT_EQ(hub->DispatchSimple("t", std::vector<std::uint8_t>(1024, 0)), 1);
  ASSERT_TRUE(healthy_reaches(1));
  for (int i = 0; i < kStalled; ++i) {
    hub->SubscribeChannel("t", "stalled-" + std::to_string(i),
                          [stalled_calls](const std::any&, const std::string&, const std::any&,
                                          const std::any&, const std::any&, bool&) {
                            stalled_calls->fetch_add(1);
                            std::this_thread::sleep_for(kStall);
                            return true;
                          });
  }
  int late = 0;
  int most_held = 0;
  for (int d = 1; d <= kDispatches; ++d) {
    hub->DispatchSimple("t", std::vector<std::uint8_t>(1024, static_cast<std::uint8_t>(d)));
    most_held = std::max(most_held, hub->Task().TaskCnt());
    // Once late, the rest are only sent: the bound on what is held is still tested.
    if (late == 0 && !healthy_reaches(d + 1)) late = d;
  }
  EXPECT_EQ(late, 0) << "first dispatch the healthy subscriber did not get within 1 s";
  EXPECT_LE(most_held, SubscribeCenter::kMaxQueuedDeliveries);

  const std::int64_t posted = hub->Task().PushCnt();
  auto gone = std::make_shared<std::promise<void>>();
  auto gone_future = gone->get_future();
  testing::internal::CaptureStderr();
  std::thread destroyer([hub = std::move(hub), gone]() mutable {
    hub.reset();
    gone->set_value();
  });
  // Going, the hub waits only for the calls under way (one stall each) and its workers' ends;
  // running what it still held for the stalled subscribers would take minutes (tens of
  // thousands of 300 ms calls over 64 workers). The bound leaves a loaded machine, where the
  // workers' ends wait for a core under the thread checker, room far below that.
  constexpr auto kGoneWithin = 10s;
  const bool in_time = gone_future.wait_for(kGoneWithin) == std::future_status::ready;
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(in_time) << "the hub took more than 10 s to go";
  if (!in_time) {
    destroyer.detach();  // still running what was queued; the test cannot wait for it
    return;
  }
  destroyer.join();
  const std::int64_t ran = stalled_calls->load() + healthy->Now();
  // Dropped, not run: what was dropped would have kept all 64 workers busy for longer than the
  // bound, so a hub that ran it first could not have gone within it.
  EXPECT_GT(posted - ran, 64 * (kGoneWithin / kStall));
  EXPECT_THAT(err, HasSubstr(foundation::Sprintf("丢弃排队的投递:%d\n", posted - ran)));
}

// Subscribers that answered in time for a while and then all stall at once: until each has run
// one stalled call nothing tells them from the healthy one, yet a call that runs past the slow
// mark takes its subscriber out of the quick line at once, and the pool finds workers for the
// rest. The healthy one gets every dispatch within the bound it has beside subscribers stalled
// from the start, none refused, while the stalled ones' queues hold the excess.
TEST(SubscribeCenterTest, SubscribersThatAnsweredAndThenStallTogetherStarveNoHealthyOne) {
  static constexpr auto kStall = 1s;
  static constexpr auto kEvery = 100ms;  // ten dispatches a second
  constexpr int kDispatches = 15;
  for (const int n : {20, 200, 2000}) {
    SCOPED_TRACE(n);
    struct Shared {
      std::atomic<bool> stall{false};
      std::atomic<int> healthy_refused{0};
    };
    auto shared = std::make_shared<Shared>();
    auto healthy = std::make_shared<CallCount>();
    auto others = std::make_shared<CallCount>();
    // When the healthy one got each delivery.
    auto got_at = std::make_shared<std::vector<std::chrono::steady_clock::time_point>>();
    auto hub = NewSubscribeCenterASync();
    hub->OnPushFail = [shared](const std::any&, const std::string&, const std::any& id,
                               const std::any&, const std::any&) {
      if (const auto* s = std::any_cast<std::string>(&id); s != nullptr && *s == "healthy") {
        shared->healthy_refused.fetch_add(1);
      }
    };
    hub->SubscribeChannel("t", std::string("healthy"),
                          [healthy, got_at, count = Counting(healthy)](
                              const std::any& a, const std::string& b, const std::any& c,
                              const std::any& d, const std::any& e, bool& f) {
                            {
                              std::lock_guard lock(healthy->mu);
                              got_at->push_back(std::chrono::steady_clock::now());
                            }
                            return count(a, b, c, d, e, f);
                          });
    for (int i = 1; i < n; ++i) {
      hub->SubscribeChannel("t", "s-" + std::to_string(i),
                            [shared, count = Counting(others)](
                                const std::any& a, const std::string& b, const std::any& c,
                                const std::any& d, const std::any& e, bool& f) {
                              if (shared->stall.load()) std::this_thread::sleep_for(kStall);
                              return count(a, b, c, d, e, f);
                            });
    }
    // Every subscriber answers in time, a few dispatches long.
    constexpr int kAnswered = 3;
    for (int d = 1; d <= kAnswered; ++d) {
      hub->DispatchSimple("t", d);
      ASSERT_TRUE(healthy->Reaches(d, 10s));
      ASSERT_TRUE(others->Reaches(d * (n - 1), 30s));
    }
    shared->stall = true;
    auto worst = std::chrono::steady_clock::duration::zero();
    int late = 0;
    for (int d = 1; d <= kDispatches; ++d) {
      const auto t0 = std::chrono::steady_clock::now();
      hub->DispatchSimple("t", kAnswered + d);
      // Once late, the rest are only sent: what the pool refuses is still counted.
      if (late == 0) {
        const bool got = healthy->Reaches(kAnswered + d, 1s);
        std::lock_guard lock(healthy->mu);
        const auto delay = got ? got_at->at(static_cast<std::size_t>(kAnswered + d - 1)) - t0 : 1s;
        worst = std::max(worst, delay);
        if (delay >= 1s) late = d;
      }
      std::this_thread::sleep_until(t0 + kEvery);
    }
    std::printf("%d subscribers: the healthy one's worst delay %lld ms\n", n,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(worst).count()));
    EXPECT_EQ(late, 0) << "first dispatch the healthy subscriber did not get within 1 s";
    EXPECT_EQ(shared->healthy_refused.load(), 0);
    hub.reset();
  }
}

// Subscribers that answered in time and then all block at once, with no dispatch after the one
// they block on: the healthy one still gets that dispatch while they are blocked, wherever it
// subscribed among them. The pool may start a worker for each of them here; with more stalled
// subscribers than workers, those served first are the ones that subscribed first.
TEST(SubscribeCenterTest, AHealthySubscriberIsServedWhileTheOthersStallWhereverItSubscribed) {
  constexpr int kSubscribers = 40;
  const struct {
    const char* name;
    int at;
  } rows[] = {{"first", 0}, {"middle", kSubscribers / 2}, {"last", kSubscribers - 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    struct Shared {
      std::atomic<bool> block{false};
      Gate release;
    };
    auto shared = std::make_shared<Shared>();  // held by the callbacks: outlives their calls
    auto healthy = std::make_shared<CallCount>();
    auto others = std::make_shared<CallCount>();
    auto hub = NewSubscribeCenterASync();
    hub->ConfigASyncTaskMaxWorkNum(64);
    for (int i = 0; i < kSubscribers; ++i) {
      if (i == row.at) {
        hub->SubscribeChannel("t", std::string("healthy"), Counting(healthy));
        continue;
      }
      hub->SubscribeChannel("t", "s-" + std::to_string(i),
                            [shared, count = Counting(others)](
                                const std::any& a, const std::string& b, const std::any& c,
                                const std::any& d, const std::any& e, bool& f) {
                              if (shared->block.load()) shared->release.Wait();
                              return count(a, b, c, d, e, f);
                            });
    }
    ASSERT_EQ(hub->DispatchSimple("t", 1), kSubscribers);
    ASSERT_TRUE(healthy->Reaches(1, 30s));
    ASSERT_TRUE(others->Reaches(kSubscribers - 1, 30s));
    // Back to the workers the hub keeps, so that the blocked subscribers outnumber them.
    ASSERT_TRUE(test_support::Eventually([&] {
      return hub->Task().WorkerNum() <= hub->Task().MinWork();
    })) << hub->Task().WorkerNum()
        << " workers";
    shared->block = true;
    ASSERT_EQ(hub->DispatchSimple("t", 2), kSubscribers);
    const bool served = healthy->Reaches(2, 20s);
    shared->release.Open();
    EXPECT_TRUE(served) << "the healthy subscriber waited for the blocked ones";
    hub.reset();
  }
}

// Subscribers that answered once and then stalled hold every worker they may take: one that
// joins after them has never answered, and its first delivery must not wait behind theirs.
TEST(SubscribeCenterTest, ANewSubscriberIsServedBesideSubscribersKnownToStall) {
  constexpr int kStalled = 1000;
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int first_calls = 0;
    int healthy = 0;
    bool released = false;
  };
  auto shared = std::make_shared<Shared>();
  auto hub = NewSubscribeCenterASync();
  hub->ConfigASyncTaskMaxWorkNum(64);
  for (int i = 0; i < kStalled; ++i) {
    auto calls = std::make_shared<int>(0);  // one worker at a time per subscriber
    hub->SubscribeChannel("t", "stalled-" + std::to_string(i),
                          [shared, calls](const std::any&, const std::string&, const std::any&,
                                          const std::any&, const std::any&, bool&) {
                            std::unique_lock lock(shared->mu);
                            if ((*calls)++ == 0) {
                              // Late enough to be judged slow, then it blocks for good.
                              lock.unlock();
                              std::this_thread::sleep_for(60ms);
                              lock.lock();
                              ++shared->first_calls;
                              shared->cv.notify_all();
                              return true;
                            }
                            shared->cv.wait_for(lock, 20s, [&] { return shared->released; });
                            return true;
                          });
  }
  auto wait_for = [&](auto pred, std::chrono::nanoseconds span) {
    std::unique_lock lock(shared->mu);
    return shared->cv.wait_for(lock, span, pred);
  };
  ASSERT_EQ(hub->DispatchSimple("t", 1), kStalled);
  ASSERT_TRUE(wait_for([&] { return shared->first_calls == kStalled; }, 60s));
  ASSERT_EQ(hub->DispatchSimple("t", 2), kStalled);  // every worker they may take now blocks

  hub->SubscribeChannel("t", std::string("newcomer"),
                        [shared](const std::any&, const std::string&, const std::any&,
                                 const std::any&, const std::any&, bool&) {
                          std::lock_guard lock(shared->mu);
                          ++shared->healthy;
                          shared->cv.notify_all();
                          return true;
                        });
  hub->DispatchSimple("t", 3);
  const bool first_in_time = wait_for([&] { return shared->healthy >= 1; }, 1s);
  hub->DispatchSimple("t", 4);
  const bool second_in_time = wait_for([&] { return shared->healthy >= 2; }, 1s);
  {
    std::lock_guard lock(shared->mu);
    shared->released = true;
    shared->cv.notify_all();
  }
  EXPECT_TRUE(first_in_time) << "a new subscriber waited behind the stalled ones";
  EXPECT_TRUE(second_in_time);
  hub.reset();
}

// A thousand subscribers that each answer at once: a dispatch to all of them is the hub's
// everyday work, and its few kept workers serve it. Starting a worker for every delivery that
// found none free at that instant (and letting it end as soon as it had nothing to do) made each
// dispatch start hundreds of threads: a reading rover beside a thousand others waited seconds.
TEST(SubscribeCenterTest, SubscribersThatAnswerAtOnceAreServedByTheKeptWorkers) {
  constexpr int kSubscribers = 1000;
  constexpr int kDispatches = 50;
  auto calls = std::make_shared<CallCount>();
  auto hub = NewSubscribeCenterASync();
  for (int i = 0; i < kSubscribers; ++i) {
    hub->SubscribeChannel("t", "s-" + std::to_string(i), Counting(calls));
  }
  const auto calls_reach = [&](int n) { return calls->Reaches(n, 10s); };
  // Each newcomer has answered once: until then it may block, and may get a worker of its own.
  hub->DispatchSimple("t", std::vector<std::uint8_t>(1024, 0));
  ASSERT_TRUE(calls_reach(kSubscribers));
  // Back to the workers the pool keeps.
  ASSERT_TRUE(test_support::Eventually([&] {
    return hub->Task().WorkerNum() <= hub->Task().MinWork();
  })) << hub->Task().WorkerNum()
      << " workers";
  const std::int64_t started_before = hub->Task().StartedWorkerCnt();
  for (int d = 1; d <= kDispatches; ++d) {
    hub->DispatchSimple("t", std::vector<std::uint8_t>(1024, static_cast<std::uint8_t>(d)));
    ASSERT_TRUE(calls_reach(kSubscribers * (d + 1))) << "dispatch " << d;
  }
  // A call caught by the scheduler past the slow mark may earn its key a worker now and then;
  // one a dispatch would be a pool that starts threads for the everyday work.
  EXPECT_LT(hub->Task().StartedWorkerCnt() - started_before, kDispatches);
}

TEST(SubscribeCenterTest, FullSubscriberQueueRefusesAndReports) {
  struct Case {
    const char* name;
    bool with_hook;
  };
  for (const Case& c : {Case{"hook", true}, Case{"standard error", false}}) {
    SCOPED_TRACE(c.name);
    Gate started, release;  // declared first: the hub's queued calls use them until it ends
    std::atomic<int> hook_calls{0};
    auto hub = NewSubscribeCenterASync();
    if (c.with_hook) {
      hub->OnPushFail = [&](const std::any&, const std::string& topic, const std::any& id,
                            const std::any&, const std::any&) {
        EXPECT_EQ(topic, "t");
        EXPECT_EQ(std::any_cast<std::string>(id), "slow");
        hook_calls.fetch_add(1);
      };
    }
    hub->SubscribeChannel("t", std::string("slow"),
                          [&](const std::any&, const std::string&, const std::any&,
                              const std::any&, const std::any&, bool&) {
                            started.Open();
                            release.Wait();
                            return true;
                          });
    ASSERT_EQ(hub->DispatchSimple("t", std::vector<std::uint8_t>{0x01}), 1);
    ASSERT_TRUE(started.Wait());  // the first call is taken; 4096 more fill the queue
    for (int i = 0; i < 4096; ++i) {
      ASSERT_EQ(hub->DispatchSimple("t", std::vector<std::uint8_t>{0x01}), 1);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(hub->DispatchSimple("t", std::vector<std::uint8_t>{0xAB, 0x0C}), 0);
    std::string err = testing::internal::GetCapturedStderr();
    release.Open();
    EXPECT_EQ(hub->ListChannelEx(nullptr, nullptr).front()->FailCount(), 1);
    if (c.with_hook) {
      EXPECT_EQ(hook_calls.load(), 1);
      EXPECT_EQ(err, "");
    } else {
      EXPECT_THAT(err, HasSubstr("]压入订阅者[slow](channelid:t, data:AB0C), "
                                 "处理任务队列时异常:队列[slow]超过堆积数量[4096]！\n"));
    }
  }
}

TEST(SubscribeCenterTest, AnItemComingBackToItsOwnSubscribersIsRefused) {
  struct Case {
    const char* name;
    bool async;
    // Subscriber i reads topic in[i] and dispatches what it gets on out[i].
    std::vector<std::pair<std::string, std::string>> subs;
    int want_refused;  // dispatches refused as loops
    int want_calls;    // each subscriber once per item: the item never comes round again
  };
  const Case kCases[] = {
      {"synchronous, onto its own topic", false, {{"a", "a"}}, 1, 1},
      {"queued, onto its own topic", true, {{"b", "b"}}, 1, 1},
      {"queued, two onto the topic they read", true, {{"c", "c"}, {"c", "c"}}, 2, 2},
      {"queued, onto each other's topic", true, {{"d1", "d2"}, {"d2", "d1"}}, 1, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto hub = c.async ? NewSubscribeCenterASync() : NewSubscribeCenter();
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0, refused = 0;
    for (std::size_t i = 0; i < c.subs.size(); ++i) {
      hub->SubscribeChannel(
          c.subs[i].first, static_cast<int>(i),
          [&, out = c.subs[i].second](const std::any&, const std::string&, const std::any&,
                                      const std::any& data, const std::any&, bool&) {
            const int r = hub->DispatchData(out, {}, data, {});
            std::lock_guard lk(mu);
            ++calls;
            refused += r < 0 ? 1 : 0;
            cv.notify_all();
            return true;
          });
    }
    EXPECT_GE(hub->DispatchData(c.subs[0].first, {}, std::string("item"), {}), 1);
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return refused >= c.want_refused; }))
          << "calls " << calls << ", refused " << refused;
    }
    // Whatever was still queued has run: nothing is left to go round.
    for (std::size_t i = 0; c.async && i < c.subs.size(); ++i) {
      ASSERT_TRUE(hub->Task().WaitForFuncDone(static_cast<int>(i), 20s, [] {}));
    }
    std::lock_guard lk(mu);
    EXPECT_EQ(calls, c.want_calls);
    EXPECT_EQ(refused, c.want_refused);
  }
}

TEST(SubscribeCenterTest, RefusedPushesWriteAtMostOneLineASecond) {
  Gate started, release;
  auto hub = NewSubscribeCenterASync();
  hub->ConfigASyncTaskDefaultMaxQueue(1);
  hub->SubscribeChannel("t", std::string("slow"),
                        [&](const std::any&, const std::string&, const std::any&, const std::any&,
                            const std::any&, bool&) {
                          started.Open();
                          release.Wait();
                          return true;
                        });
  ASSERT_EQ(hub->DispatchSimple("t", std::string("first")), 1);
  ASSERT_TRUE(started.Wait());
  ASSERT_EQ(hub->DispatchSimple("t", std::string("queued")), 1);
  constexpr int kRefused = 20000;
  testing::internal::CaptureStderr();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRefused; ++i) ASSERT_EQ(hub->DispatchSimple("t", std::string("x")), 0);
  const auto took = std::chrono::steady_clock::now() - t0;
  const std::string err = testing::internal::GetCapturedStderr();
  release.Open();
  EXPECT_EQ(hub->ListChannelEx(nullptr, nullptr).front()->FailCount(), kRefused);
  const auto lines = static_cast<long>(std::count(err.begin(), err.end(), '\n'));
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 1 + std::chrono::duration_cast<std::chrono::seconds>(took).count());
}

// A topic may be a name a peer chose (an admitted upload's mount point): the refusal line shows
// it as one line, its credentials masked.
TEST(SubscribeCenterTest, TheRefusalLineShowsAPeersTopicAsOneMaskedLine) {
  const std::string topic = "MP\r\n\x1b[2Jntripsvr://u:S3cr3tPw@caster:2101/MP";
  Gate started, release;
  auto hub = NewSubscribeCenterASync();
  hub->ConfigASyncTaskDefaultMaxQueue(1);
  hub->SubscribeChannel(topic, std::string("slow"),
                        [&](const std::any&, const std::string&, const std::any&, const std::any&,
                            const std::any&, bool&) {
                          started.Open();
                          release.Wait();
                          return true;
                        });
  ASSERT_EQ(hub->DispatchSimple(topic, std::string("first")), 1);
  ASSERT_TRUE(started.Wait());
  ASSERT_EQ(hub->DispatchSimple(topic, std::string("queued")), 1);
  testing::internal::CaptureStderr();
  ASSERT_EQ(hub->DispatchSimple(topic, std::string("refused")), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  release.Open();
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  EXPECT_EQ(err.find('\r'), std::string::npos) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  EXPECT_EQ(err.find("S3cr3tPw"), std::string::npos) << err;
}

// A long subscriber id is cut for the line only after it is masked: a cut inside its password
// would leave the masker nothing to know it by.
TEST(SubscribeCenterTest, TheRefusalLineCutsALongSubscriberIdOnlyOnceMasked) {
  const std::string sub = std::string(50, 'a') + "_ntripsvr://user:S3cr3tPw0123456789@caster:2101/MP";
  auto hub = NewSubscribeCenterASync();
  hub->SubscribeChannel("MP1", sub,
                        [](const std::any&, const std::string&, const std::any&, const std::any&,
                           const std::any&, bool&) { return true; });
  hub->Task().Stop();  // every post is refused, with a text that does not repeat the id
  testing::internal::CaptureStderr();
  ASSERT_EQ(hub->DispatchSimple("MP1", std::string("refused")), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.find("S3cr3tPw"), std::string::npos) << err;
}

// A topic or subscriber id is a whole value: one written as a connect string without its
// scheme, with a blank in its password, shows none of the password in the status texts nor in
// the refusal line, not even the part before the blank.
TEST(SubscribeCenterTest, StatusTextsMaskAnIdAsAWholeValue) {
  const std::string id = "u:pa S3cr3tPw@caster:2101/MP";
  const auto shown_whole = [](const std::string& text) {
    EXPECT_EQ(text.find("S3cr3tPw"), std::string::npos) << text;
    EXPECT_EQ(text.find("u:pa"), std::string::npos) << text;
  };
  auto hub = NewSubscribeCenter();
  hub->SubscribeChannel(id, id,
                        [](const std::any&, const std::string&, const std::any&, const std::any&,
                           const std::any&, bool&) { return true; });
  ASSERT_EQ(hub->DispatchSimple(id, std::string("x")), 1);
  const std::string status = hub->ChannelStatusString(id);
  EXPECT_THAT(status, HasSubstr("***@caster:2101/MP"));
  for (const std::string& text : {status, hub->ChannelDetails(10)}) shown_whole(text);

  auto refusing = NewSubscribeCenterASync();
  refusing->SubscribeChannel(id, id,
                             [](const std::any&, const std::string&, const std::any&,
                                const std::any&, const std::any&, bool&) { return true; });
  refusing->Task().Stop();
  testing::internal::CaptureStderr();
  ASSERT_EQ(refusing->DispatchSimple(id, std::string("refused")), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err.empty());
  shown_whole(err);
}

// The warning of a topic held in one dispatch and the status texts show a peer's topic and
// subscriber id as the log shows them: one line each, masked, the terminal never driven.
TEST(SubscribeCenterTest, TheBlockedWarningAndStatusTextsShowAPeersTopicLineSafe) {
  const std::string topic = "MP\r\n\x1b[2Jntripsvr://u:S3cr3tPw@caster:2101/MP";
  const std::string sub = "\x1b]0;title\x07\xe2\x80\xa8sub";
  auto hub = NewSubscribeCenter();
  hub->ConfigBlockedWarnAfter(std::chrono::nanoseconds(0));
  Gate inside, release;
  hub->SubscribeChannel(topic, sub,
                        [&](const std::any&, const std::string&, const std::any&, const std::any&,
                            const std::any&, bool&) {
                          inside.Open();
                          release.Wait();
                          return true;
                        });
  // A delivery of another topic that dispatches to the held one is refused with the warning.
  int inner = 99;
  hub->SubscribeChannel("other", std::string("o"),
                        [&](const std::any&, const std::string&, const std::any&, const std::any&,
                            const std::any&, bool&) {
                          inner = hub->DispatchSimple(topic, std::string("inner"));
                          return true;
                        });
  auto held = std::async(std::launch::async,
                         [&] { return hub->DispatchSimple(topic, std::string("held")); });
  ASSERT_TRUE(inside.Wait());
  const std::string during = hub->StatusString();
  testing::internal::CaptureStderr();
  EXPECT_EQ(hub->DispatchSimple("other", std::string("x")), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  release.Open();
  EXPECT_EQ(held.get(), 1);
  ASSERT_EQ(inner, -1);
  const std::string status = hub->ChannelStatusString(topic);
  const struct {
    const char* name;
    const std::string& text;
    long lines;  // the text's own line ends
  } kShown[] = {
      {"blocked warning", err, 1}, {"channel status", status, 9}, {"hub status", during, 5}};
  for (const auto& c : kShown) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::count(c.text.begin(), c.text.end(), '\n'), c.lines) << c.text;
    EXPECT_EQ(c.text.find('\x1b'), std::string::npos) << c.text;
    EXPECT_EQ(c.text.find('\x07'), std::string::npos) << c.text;
    EXPECT_EQ(c.text.find("\xe2\x80\xa8"), std::string::npos) << c.text;
    EXPECT_EQ(c.text.find("S3cr3tPw"), std::string::npos) << c.text;
  }
  EXPECT_THAT(err, HasSubstr("MP\\r\\n\\x1b[2Jntripsvr://"));
  EXPECT_THAT(status, testing::StartsWith("id:\tMP\\r\\n\\x1b[2Jntripsvr://"));
}

TEST(SubscribeCenterTest, SubscriptionsReplaceAndRemove) {
  auto hub = NewSubscribeCenter();
  std::vector<std::pair<std::string, int>> events;
  hub->OnSubChannel = [&](const std::string& t, int n) { events.emplace_back("+" + t, n); };
  hub->OnUnSubChannel = [&](const std::string& t, int n) { events.emplace_back("-" + t, n); };
  std::vector<std::string> log;
  std::mutex mu;
  hub->SubscribeChannel("t", std::string("a"), Recorder(log, mu, "first"));
  hub->SubscribeChannel("t", std::string("a"), Recorder(log, mu, "second"));
  hub->SubscribeAllChannel(7, Recorder(log, mu, "all"));
  EXPECT_EQ(hub->ChannelSubscribeCount("t"), 1);
  EXPECT_EQ(hub->ChannelSubscribeCount("other"), 0);
  EXPECT_EQ(hub->ChannelCount(), 1);
  EXPECT_EQ(hub->DispatchSimple("t", std::string("v")), 2);
  EXPECT_EQ(log, (std::vector<std::string>{"all:v", "second:v"}));
  EXPECT_TRUE(hub->UnsubscribeChannel("t", std::string("a")));
  EXPECT_FALSE(hub->UnsubscribeChannel("t", std::string("a")));
  EXPECT_FALSE(hub->UnsubscribeChannel("nope", std::string("a")));
  EXPECT_FALSE(hub->UnSubscribeAllChannel(8));
  EXPECT_TRUE(hub->UnSubscribeAllChannel(7));
  EXPECT_EQ(hub->ChannelCount(), 0);  // a topic goes with its last subscriber
  EXPECT_EQ(events, (std::vector<std::pair<std::string, int>>{
                        {"+t", 1}, {"+t", 1}, {"+*", 1}, {"-t", 0}, {"-*", 0}}));
}

TEST(SubscribeCenterTest, TopicsGoWithTheirLastSubscriberAndNoSubscriptionIsLost) {
  auto hub = NewSubscribeCenter();
  // Rovers asking for ever new names and leaving leave no topic behind.
  for (int i = 0; i < 2000; ++i) {
    const std::string topic = "MP" + std::to_string(i);
    hub->SubscribeChannel(topic, i, [](auto&&...) { return true; });
    ASSERT_TRUE(hub->UnsubscribeChannel(topic, i));
  }
  EXPECT_EQ(hub->ChannelCount(), 0);
  EXPECT_TRUE(hub->GetChannelIDList().empty());

  // One topic joined and left by many threads at once while one subscriber stays: the topic
  // keeps that subscriber throughout, and goes with it.
  std::atomic<int> seen{0};
  hub->SubscribeChannel("t", std::string("stay"), [&](auto&&...) { return ++seen, true; });
  std::vector<std::jthread> churn;
  for (int t = 0; t < 4; ++t) {
    churn.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const int id = t * 1000 + i;
        hub->SubscribeChannel("t", id, [](auto&&...) { return true; });
        hub->UnsubscribeChannel("t", id);
        // A topic of its own, joined and left, races the map with the shared one.
        hub->SubscribeChannel("own" + std::to_string(t), id, [](auto&&...) { return true; });
        hub->UnsubscribeChannel("own" + std::to_string(t), id);
      }
    });
  }
  churn.clear();
  EXPECT_EQ(hub->ChannelSubscribeCount("t"), 1);
  EXPECT_EQ(hub->DispatchSimple("t", std::string("v")), 1);
  EXPECT_EQ(seen.load(), 1);
  EXPECT_EQ(hub->ChannelCount(), 1);
  EXPECT_TRUE(hub->UnsubscribeChannel("t", std::string("stay")));
  EXPECT_EQ(hub->ChannelCount(), 0);
}

TEST(SubscribeCenterTest, StatusTexts) {
  auto hub = NewSubscribeCenter();
  std::vector<std::string> log;
  std::mutex mu;
  hub->SubscribeChannel("quiet", std::string("a"), Recorder(log, mu, "a"));
  EXPECT_EQ(hub->ChannelStatusString("quiet"),
            "id:\tquiet\r\nsub-n:\t1\r\npush:\t0(s) 0\r\npop:\t0(s) 0\r\nfail:\t0\r\n"
            "lastdisp_t:\t\r\nlastdisp_str:\t\r\n");
  EXPECT_EQ(hub->ChannelStatusString("missing"), "");
  hub->SubscribeChannel("a-very-long-topic", std::string("subscriber-0123"),
                        Recorder(log, mu, "b"));
  hub->SubscribeChannel("third", std::string("c"), Recorder(log, mu, "c"));
  ASSERT_EQ(hub->DispatchSimple("a-very-long-topic", std::string("v")), 1);
  const std::string trace = hub->ListChannelEx(
      [](const std::string& id, const subscribeChannel&) { return id == "a-very-long-topic"; },
      nullptr)[0]->LastDispatchText();
  EXPECT_THAT(trace, testing::MatchesRegex(
                         R"(\[[-0-9: ]{19}\] task_no:[0-9]+, channelid:a-very-lon\.\.\.)"
                         "\r\n"
                         R"(  ->\[[-0-9: ]{19}\]key:subscriber\.\.\.)"
                         "\r\n"));
  std::string details = hub->ChannelDetails(2);
  std::size_t blocks = 0;
  for (auto p = details.find("id:\t"); p != std::string::npos; p = details.find("id:\t", p + 1)) {
    ++blocks;
  }
  EXPECT_EQ(blocks, 2u);
  EXPECT_THAT(details, testing::EndsWith("\r\n\r\n"));
  EXPECT_EQ(hub->ChannelDetails(0).find("id:\t", 1), std::string::npos);
  EXPECT_EQ(hub->StatusString(), "channel num:3\r\n阻塞的分发通道:\r\n");
  EXPECT_EQ(hub->GetChannelIDListEx(std::chrono::hours(1)),
            std::vector<std::string>{"a-very-long-topic"});
  EXPECT_THAT(hub->String(), testing::StartsWith("SubscribeCenter-0x"));
}

TEST(SubscribeCenterTest, TrySubscribeFindsTheWay) {
  struct Owner : Object, IGetSubscriber {
    std::shared_ptr<SubscribeCenter> hub = NewSubscribeCenter();
    std::shared_ptr<SubscribeCenter> GetSubscriber() override { return hub; }
  };
  struct Plain : Object {};
  Owner owner;
  auto hub = NewSubscribeCenter();
  Plain plain;
  auto cb = [](const std::any&, const std::string&, const std::any&, const std::any&,
               const std::any&, bool&) { return true; };
  EXPECT_TRUE(TrySubscribeChannel(hub.get(), "t", std::string("x"), cb));
  EXPECT_TRUE(TrySubscribeChannel(&owner, "t", std::string("x"), cb));
  EXPECT_FALSE(TrySubscribeChannel(&plain, "t", std::string("x"), cb));
  EXPECT_EQ(hub->ChannelSubscribeCount("t"), 1);
  EXPECT_EQ(owner.hub->ChannelSubscribeCount("t"), 1);
  EXPECT_TRUE(TryUnSubscribe(&owner, "t", std::string("nobody")));
  EXPECT_TRUE(TryUnSubscribe(&owner, "t", std::string("x")));
  EXPECT_EQ(owner.hub->ChannelSubscribeCount("t"), 0);
  EXPECT_FALSE(TryUnSubscribe(&plain, "t", std::string("x")));
  EXPECT_EQ(&DefaultSubscribeCenter(), &DefaultSubscribeCenter());
}

}  // namespace
}  // namespace runtime
