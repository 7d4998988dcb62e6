/*
 * Exercises BlockCounter as a counting semaphore: how many takers it admits, what a surplus return
 * does, and the report it writes about its holders. Each test builds its own counter, so no state
 * passes between them. The blocking case needs a second thread, because the sixth taker can go on
 * only after the first thread returns a place.
 */
#include "foundation/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/gofmt.h"

namespace foundation {
namespace {

TEST(BlockCounterTest, SixthTakerWaitsForAReturn) {
  BlockCounter sem(5);
  for (int i = 0; i < 5; ++i) sem.BeginUse();
  EXPECT_EQ(sem.UseCnt(), 5);
  EXPECT_FALSE(sem.TryBeginUse());

  std::atomic<bool> got{false};
  std::thread sixth([&] {
    sem.BeginUse();
    got = true;
  });
  // Gives the sixth thread time to reach BeginUse; if it starts late, the check below still
  // passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  sem.EndUse();
  sixth.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(sem.UseCnt(), 5);
}

TEST(BlockCounterTest, ExtraReturnDoesNotGrowTheSemaphore) {
  BlockCounter sem(2);
  // Nothing is held here, so the count stays at 0 and just two takes may succeed afterwards.
  sem.EndUse();
  EXPECT_EQ(sem.UseCnt(), 0);
  EXPECT_TRUE(sem.TryBeginUse());
  EXPECT_TRUE(sem.TryBeginUse());
  EXPECT_FALSE(sem.TryBeginUse());
}

TEST(BlockCounterTest, ReportListsHoldersEarliestFirst) {
  BlockCounter sem(5);
  EXPECT_EQ(sem.String(), "max:5, block cnt:0\r\n");

  auto first = sem.BeginUse2();
  // Separates the two begin times, on which the earliest-first order depends.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto second = sem.BeginUse2();
  sem.BeginUse();  // counted, not listed
  first->SetDebugInfo("select 1");
  EXPECT_NE(first->id(), second->id());
  EXPECT_FALSE(first->callstack().empty());

  const std::string report = sem.String();
  EXPECT_EQ(report.rfind("max:5, block cnt:3\r\n", 0), 0u) << report;
  const auto at_first = report.find(Sprintf("id:%d, start block time:%s, debuginfo:select 1, callstack:\r\n",
                                            first->id(), DateTimeString2(first->beginT())));
  const auto at_second = report.find(Sprintf("id:%d, start block time:%s, debuginfo:, callstack:\r\n",
                                             second->id(), DateTimeString2(second->beginT())));
  ASSERT_NE(at_first, std::string::npos) << report;
  ASSERT_NE(at_second, std::string::npos) << report;
  EXPECT_LT(at_first, at_second);

  first->EndUse();
  second->EndUse();
  sem.EndUse();
  EXPECT_EQ(sem.UseCnt(), 0);
  EXPECT_EQ(sem.String(), "max:5, block cnt:0\r\n");
}

}  // namespace
}  // namespace foundation
