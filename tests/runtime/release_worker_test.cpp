// The release worker at the process's exit: owners already queued are destroyed before the
// process ends, and a drop that never ends holds the exit up for a bounded time only.
#include "runtime/release_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <thread>

namespace runtime {
namespace {

// Writes its text on standard error when destroyed.
struct Marker {
  explicit Marker(const char* t) : text(t) {}
  ~Marker() {
    std::fputs(text, stderr);
    std::fflush(stderr);
  }
  const char* text;
};

// Lets the owner go on a thread marked as owned: it is queued on the release worker.
template <class Held>
void DropOnOwnedThread(Held owner) {
  const OwnedThreadMark mark;
  owner.reset();
}

TEST(ReleaseWorkerAtExit, OwnersQueuedBehindASlowDropAreDestroyedBeforeTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        PostRelease([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
        DropOnOwnedThread(MakeOwner<Marker>("marker destroyed\n"));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "marker destroyed");
}

TEST(ReleaseWorkerAtExit, ADropThatNeverEndsHoldsTheExitUpForItsLimitOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        PostRelease([] { std::this_thread::sleep_for(std::chrono::hours(1)); });
        // Still queued at the limit: never run beside the statics' destruction.
        DropOnOwnedThread(MakeOwner<Marker>("late marker destroyed\n"));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("late marker")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kExitDrainLimit + std::chrono::seconds(20));
}

// The threads of this process.
long Threads() {
  namespace fs = std::filesystem;
  return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
}

// A process that never let an owner go on an owned thread has nothing to drain: its drains, the
// exit's among them, start no worker.
TEST(ReleaseWorkerAtExit, DrainsWithNothingEverPostedStartNoThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const long before = Threads();
        DrainReleases(kExitDrainLimit);
        std::fprintf(stderr, "threads started: %ld\n", Threads() - before);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::HasSubstr("threads started: 0\n"));
}

}  // namespace
}  // namespace runtime
