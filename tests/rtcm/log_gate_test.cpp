/*
 * Drives a gate of two lines per ten seconds with a hand-moved clock: the three refusals are
 * handed out as 3 when the call at exactly 10 s opens a new window.
 */
#include "rtcm/log_gate.h"

#include <gtest/gtest.h>

namespace rtcm {
namespace {

TEST(LogGate, BurstPerWindowAndSuppressedCount) {
  auto now = std::chrono::steady_clock::time_point{};
  LogGate gate(2, std::chrono::seconds(10), [&] { return now; });
  std::uint64_t dropped = 99;
  EXPECT_TRUE(gate.Allow(&dropped));
  EXPECT_EQ(dropped, 0u);
  EXPECT_TRUE(gate.Allow());
  EXPECT_FALSE(gate.Allow());
  EXPECT_FALSE(gate.Allow());
  now += std::chrono::seconds(9);
  EXPECT_FALSE(gate.Allow());
  now += std::chrono::seconds(1);
  EXPECT_TRUE(gate.Allow(&dropped));
  EXPECT_EQ(dropped, 3u);
  gate.Reset();
  EXPECT_TRUE(gate.Allow(&dropped));
  EXPECT_EQ(dropped, 0u);
}

}  // namespace
}  // namespace rtcm
