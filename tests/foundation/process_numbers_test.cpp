#include "foundation/process_numbers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace foundation {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WaitFor, GroupStates) {
  WaitGroup done;
  EXPECT_TRUE(WaitFor(done, 10s));  // already zero: at once

  WaitGroup finishes;
  finishes.Add(1);
  std::thread worker([&] { finishes.Done(); });
  EXPECT_TRUE(WaitFor(finishes, 10s));  // returns when the count drops, not at the time-out
  worker.join();

  WaitGroup stuck;
  stuck.Add(1);
  const auto start = Clock::now();
  EXPECT_FALSE(WaitFor(stuck, 50ms));
  EXPECT_GE(Clock::now() - start, 50ms);
  stuck.Done();  // finishing later leaves nothing behind
  EXPECT_TRUE(WaitFor(stuck, 0ms));

  WaitGroup negative;
  try {
    negative.Done();
    ADD_FAILURE() << "no fault";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "sync: negative WaitGroup counter");
  }
}

TEST(ExecTimeOut, ReturnsInTimeOrNot) {
  EXPECT_TRUE(ExecTimeOut([] {}, 10s));

  // A function still running at the time-out gives false and runs on to its end.
  std::promise<void> release;
  std::promise<void> finished;
  auto release_f = release.get_future().share();
  const auto start = Clock::now();
  EXPECT_FALSE(ExecTimeOut(
      [release_f, &finished] {
        release_f.wait();
        finished.set_value();
      },
      50ms));
  EXPECT_GE(Clock::now() - start, 50ms);
  release.set_value();
  EXPECT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);

  // A fault in the function is no return.
  EXPECT_FALSE(ExecTimeOut([] { throw std::runtime_error("boom"); }, 50ms));
}

TEST(SliceIndex, FirstEqualElement) {
  struct Case {
    const char* name;
    std::vector<std::string> list;
    std::string value;
    int want;
  };
  const Case cases[] = {
      {"twice: the first", {"a", "b", "a"}, "a", 0},
      {"later", {"a", "b", "c"}, "c", 2},
      {"absent", {"a", "b"}, "x", -1},
      {"empty list", {}, "a", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SliceIndex(std::span<const std::string>(c.list), c.value), c.want);
  }
  const std::vector<std::vector<int>> nested = {{1, 2}, {3}};
  EXPECT_EQ(SliceIndex(std::span<const std::vector<int>>(nested), std::vector<int>{3}), 1);
}

TEST(CurrentTaskID, StablePerThreadDistinctAcrossThreads) {
  EXPECT_EQ(CurrentTaskID(), CurrentTaskID());
  std::barrier both_alive(2);
  std::uint64_t ids[2] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      ids[i] = CurrentTaskID();
      both_alive.arrive_and_wait();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_NE(ids[0], ids[1]);
}

TEST(Serials, FirstValuesInAFreshProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-runs the binary: untouched counters
  EXPECT_EXIT(
      {
        const bool ok = NewObjectDNA() == 1 && NewObjectDNA() == 2 && NewObjectDNA64() == 1 &&
                        NewOperaSN() == 1;
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Serials, UniqueAcrossThreadsAndIndependent) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::vector<std::vector<std::uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&got, i] {
      for (int k = 0; k < kEach; ++k) got[static_cast<std::size_t>(i)].push_back(NewObjectDNA());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint32_t> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));

  const std::uint32_t before = NewObjectDNA();
  NewObjectDNA64();
  NewOperaSN();
  EXPECT_EQ(NewObjectDNA(), before + 1);

  std::atomic<std::uint32_t> own{0};
  EXPECT_EQ(SNNewUint32(own), 1u);
  own = 4294967295u;
  EXPECT_EQ(SNNewUint32(own), 0u);  // wraps
}

}  // namespace
}  // namespace foundation
