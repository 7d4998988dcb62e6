// The order of epochs judged per output file: an earlier file after a later one is written, an
// epoch earlier than what its file holds is not, and a name pattern that gives every day a file
// of its own does not make the judge keep every name.
#include "rinex/epoch_order.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

using foundation::Time;
using foundation::Zone;

Time Day(int d, int s = 0) {
  return Time::FromCivil(2024, 1, 1, 0, 0, s, 0, Zone::UTC()).Add(std::chrono::hours(24 * d));
}

std::string NameOf(int d) { return "o_" + std::to_string(d) + ".obs"; }

// An epoch's one message, told apart by its station.
rinex::EpochOrderCheck::Msgs Msgs(int station) {
  auto m = std::make_shared<rtcm::RtcmMsm>();
  m->Header.StaId = static_cast<std::uint16_t>(station);
  return {m};
}

// An epoch at the time its file holds last, come again after epochs of other files (a
// recording replayed across a file's end): sent again as it was it is dropped, with other
// values written, as when it follows its file's last epoch straight away.
TEST(EpochOrderTest, RepeatOfAFilesLastEpochIsJudgedAgainstThatFile) {
  const struct {
    const char* name;
    int other_files;  // files written between the epoch and its repeat
    int station;      // the repeat's; the epoch's is 1
    bool written;
  } rows[] = {
      {"as it was, straight away", 0, 1, false},
      {"as it was, after another file", 1, 1, false},
      {"as it was, after three other files", 3, 1, false},
      {"other values, after another file", 1, 2, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    rinex::EpochOrderCheck order;
    ASSERT_TRUE(order.Admit("M", NameOf(0), Day(0, 10), Msgs(1)));
    for (int f = 1; f <= row.other_files; ++f) {
      ASSERT_TRUE(order.Admit("M", NameOf(f), Day(f, 10), Msgs(1)));
    }
    EXPECT_EQ(order.Admit("M", NameOf(0), Day(0, 10), Msgs(row.station)), row.written);
    EXPECT_EQ(order.RepeatedEpochs(), 1);
    EXPECT_EQ(order.DroppedRepeats(), row.written ? 0 : 1);
    EXPECT_EQ(order.BackwardEpochs(), 0);
  }
}

// A conversion that keeps every file's latest time keeps the messages of only the files written
// last: a daily pattern over years would otherwise hold an epoch's messages for each day. A file
// whose messages are gone keeps its time; a repeat at it is written, as nothing tells it apart.
TEST(EpochOrderTest, MessagesOfOnlyTheFilesWrittenLastAreKept) {
  rinex::EpochOrderCheck order(rinex::EpochOrderCheck::kAllFiles);
  rinex::EpochOrderCheck::Msgs first = Msgs(1);
  const std::weak_ptr<rtcm::RtcmMsm> kept = first.front();
  ASSERT_TRUE(order.Admit("M", NameOf(0), Day(0, 10), std::move(first)));
  constexpr int kKept = static_cast<int>(rinex::EpochOrderCheck::kFilesKept);
  for (int f = 1; f < kKept; ++f) ASSERT_TRUE(order.Admit("M", NameOf(f), Day(f, 10), Msgs(1)));
  EXPECT_FALSE(kept.expired());
  ASSERT_TRUE(order.Admit("M", NameOf(kKept), Day(kKept, 10), Msgs(1)));
  EXPECT_TRUE(kept.expired());
  EXPECT_FALSE(order.Admit("M", NameOf(0), Day(0, 5), Msgs(1)));
  EXPECT_EQ(order.LateEpochs(), 1);
  EXPECT_TRUE(order.Admit("M", NameOf(0), Day(0, 10), Msgs(1)));
  EXPECT_EQ(order.DroppedRepeats(), 0);
}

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
