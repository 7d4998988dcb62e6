// Telling a stream's start from one or two stray frames before it: which held messages are the
// stream's, and when that is known.
#include "rtcm/stream_start.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace rtcm {
namespace {

constexpr std::int64_t kHour = 3600000;
constexpr std::int64_t kDay = 24 * kHour;
constexpr std::int64_t kWeek = 7 * kDay;

TEST(StreamStart, StraysAreOneOrTwoFramesAgreeingWithNeitherSide) {
  const std::optional<std::int64_t> none;
  struct Case {
    const char* name;
    std::int64_t period;
    std::vector<std::optional<std::int64_t>> times;  // none: a message without its date
    std::size_t known_at;  // messages added when the stream is known; 0: never
    std::vector<bool> members;
  };
  const std::int64_t t = 2 * kDay + 1000;
  const std::int64_t s = t + 2 * kDay;  // a stray's time
  const Case cases[] = {
      {"one stray", 0, {s, t, none, t + 1000, t + 2000}, 5, {false, true, true, true, true}},
      {"two strays a second apart",
       0,
       {s, s + 1000, t, none, t + 1000, none, t + 2000},
       7,
       {false, false, true, true, true, true, true}},
      {"a stray between epochs of the stream",
       0,
       {t, none, s, t + 1000, t + 2000},
       5,
       {true, true, false, true, true}},
      // Three frames of one epoch, then the stream two hours on: real data, never a stray.
      {"one whole epoch before a gap",
       0,
       {t, t, t, t + 2 * kHour, t + 2 * kHour + 1000, t + 2 * kHour + 2000},
       6,
       {true, true, true, true, true, true}},
      {"a slow stream agrees epoch to epoch",
       0,
       {t, t + 1800000, t + 3600000},
       3,
       {true, true, true}},
      {"times of week across the week's end",
       kWeek,
       {kWeek - 1000, 0, 1000},
       3,
       {true, true, true}},
      // Judged before any run is long enough: the longest run is the stream.
      {"too short to be known", 0, {s, t, t + 1000}, 0, {false, true, true}},
      {"without any date", 0, {none, none}, 0, {true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamStart start(kHour, c.period);
    std::size_t known_at = 0;
    for (std::size_t i = 0; i < c.times.size(); ++i) {
      if (start.Add(c.times[i]) && known_at == 0) known_at = i + 1;
    }
    EXPECT_EQ(known_at, c.known_at);
    EXPECT_EQ(start.Held(), c.times.size());
    EXPECT_EQ(start.Members(), c.members);
    start.Clear();
    EXPECT_EQ(start.Held(), 0u);
    EXPECT_FALSE(start.Known());
  }
}

}  // namespace
}  // namespace rtcm
