// The order of epochs judged per output file: an earlier file after a later one is written, an
// epoch earlier than what its file holds is not, and a name pattern that gives every day a file
// of its own does not make the judge keep every name.
#include "rinex/epoch_order.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using foundation::Time;
using foundation::Zone;

Time Day(int d, int s = 0) {
  return Time::FromCivil(2024, 1, 1, 0, 0, s, 0, Zone::UTC()).Add(std::chrono::hours(24 * d));
}

std::string NameOf(int d) { return "o_" + std::to_string(d) + ".obs"; }

TEST(EpochOrderTest, FilesOfADailyPatternOverYearsAreNotAllKept) {
  rinex::EpochOrderCheck order;
  constexpr int kDays = 3 * 365;
  for (int d = 0; d < kDays; ++d) {
    ASSERT_TRUE(order.Admit("M", NameOf(d), Day(d, 10), {}));
    ASSERT_TRUE(order.Admit("M", NameOf(d), Day(d, 20), {}));
  }
  EXPECT_LE(order.FilesKept(), rinex::EpochOrderCheck::kFilesKept);
  // The files written last still judge their order: late in the last day's file is refused, an
  // earlier day's file not written since takes what is later than it holds.
  EXPECT_FALSE(order.Admit("M", NameOf(kDays - 1), Day(kDays - 1, 15), {}));
  EXPECT_FALSE(order.Admit("M", NameOf(kDays - 2), Day(kDays - 2, 15), {}));
  EXPECT_TRUE(order.Admit("M", NameOf(kDays - 2), Day(kDays - 2, 30), {}));
  EXPECT_EQ(order.LateEpochs(), 2);
}

}  // namespace
