// Telling a stream's start from one or two stray frames before it: which held messages are the
// stream's, and when that is known.
#include "rtcm/stream_start.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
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
      // Time goes on in a stream: a frame ahead of its first epoch is no epoch of it.
      {"a stray ten minutes ahead",
       0,
       {t + 600000, t, t + 1000, t + 2000},
       4,
       {false, true, true, true}},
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
      // Three epochs a step apart are the stream; a frame ahead of the first epochs within the
      // span a stream's gaps may have is no epoch of it.
      {"a stray 30 s ahead among the first epochs",
       0,
       {t, t + 1000, t + 31000, t + 2000, t + 3000, t + 4000},
       6,
       {true, true, false, true, true, true}},
      // A receiver stamping its epochs a millisecond early or late: its steps are a step.
      {"epochs stamped 0.999 s and 1.001 s apart",
       0,
       {t, t + 1001, t + 2000, t + 3001, t + 4000},
       3,
       {true, true, true, true, true}},
      {"a gap among the first epochs",
       0,
       {t, t + 1000, t + 3000, t + 4000, t + 5000},
       5,
       {true, true, true, true, true}},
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

// The stream's time judged from its first frame to its last: one or two frames that disagree
// with it (behind by more than its own cadence allows, ahead by more than a step), anywhere,
// are strays, decided as soon as the stream goes on where it was; three epochs agreeing
// elsewhere are the stream going on there, held until the third.
TEST(StreamClock, StraysAnywhereCostOnlyThemselves) {
  constexpr std::int64_t kS = 1000;
  const std::int64_t t = 2 * kDay;
  struct Case {
    const char* name;
    std::int64_t period;
    std::vector<std::int64_t> times;
    std::vector<bool> members;
    // The most messages held at once, where the hold is the point of the row.
    std::size_t most_held = SIZE_MAX;
  };
  const auto steady = [t](int n) {
    std::vector<std::int64_t> out;
    for (int k = 0; k < n; ++k) out.push_back(t + k * kS);
    return out;
  };
  const auto with = [](std::vector<std::int64_t> a, std::initializer_list<std::int64_t> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<bool> four(4, true);
  const auto then = [](std::vector<bool> a, const std::vector<bool>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The stream's latest frame sent again and again behind a held one: the hold stays bounded.
  std::vector<std::int64_t> repeated = with(steady(4), {t + 5 * kS});
  repeated.insert(repeated.end(), 1100, t + 3 * kS);
  const Case cases[] = {
      {"a frame sent for ever behind a held one", 0, repeated,
       std::vector<bool>(repeated.size(), true), 1024},
      {"a stray 300 s ahead", 0, with(steady(4), {t + 303 * kS, t + 4 * kS}),
       then(four, {false, true})},
      {"two strays two days ahead", 0,
       with(steady(4), {t + 2 * kDay, t + 2 * kDay + kS, t + 4 * kS}),
       then(four, {false, false, true})},
      {"a stray 300 s behind", 0, with(steady(4), {t - 300 * kS, t + 4 * kS}),
       then(four, {false, true})},
      {"a stray ahead of the first epoch", 0, with({t + 600 * kS}, {t, t + kS, t + 2 * kS, t + 3 * kS}),
       {false, true, true, true, true}},
      {"a jump of 300 s the stream goes on from", 0,
       with(steady(4), {t + 303 * kS, t + 304 * kS, t + 305 * kS, t + 306 * kS}),
       then(four, {true, true, true, true})},
      {"a caster replaying its last seconds", 0, with(steady(4), {t + kS, t + 2 * kS, t + 4 * kS}),
       then(four, {true, true, true})},
      {"epochs ten minutes apart", 0, {t, t + 600 * kS, t + 1200 * kS, t + 1800 * kS, t + 2400 * kS},
       {true, true, true, true, true}},
      {"times of week across the week's end", kWeek,
       {kWeek - 3 * kS, kWeek - 2 * kS, kWeek - kS, 0, kS}, {true, true, true, true, true}},
      // No epoch comes after it to tell: a frame alone at the end is a stray.
      {"a frame far ahead at the end", 0, with(steady(4), {t + 7200 * kS}), then(four, {false})},
      // Ahead by more than a step, however near: held until the next epochs tell.
      {"a stray 30 s ahead", 0, with(steady(4), {t + 33 * kS, t + 4 * kS}),
       then(four, {false, true})},
      {"two strays 30 s and 31 s ahead", 0, with(steady(4), {t + 33 * kS, t + 34 * kS, t + 4 * kS}),
       then(four, {false, false, true})},
      {"a missing epoch", 0, with(steady(4), {t + 5 * kS, t + 6 * kS, t + 7 * kS}),
       then(four, {true, true, true})},
      // Nothing comes after it to be judged late by it: near the stream, it may be data.
      {"a frame two steps ahead at the end", 0, with(steady(4), {t + 5 * kS}), then(four, {true})},
      // Three frames of one epoch are more than strays come as: an epoch, and the one after
      // them an epoch sent again.
      // Two systems, one sending each epoch before the other has sent the one before: the
      // leading system's frames are two steps ahead of the lagging one's, with a missing epoch
      // or from the start, and are the stream's all the same.
      {"one system an epoch ahead of another", 0,
       {t, t + kS, t, t + 2 * kS, t + kS, t + 3 * kS, t + 2 * kS, t + 4 * kS, t + 3 * kS,
        t + 5 * kS, t + 4 * kS, t + 6 * kS, t + 5 * kS},
       std::vector<bool>(13, true)},
      {"one system an epoch ahead, one of its epochs missing", 0,
       with(steady(4), {t + 5 * kS, t + 4 * kS, t + 6 * kS, t + 5 * kS, t + 7 * kS, t + 6 * kS,
                        t + 8 * kS, t + 7 * kS}),
       then(four, std::vector<bool>(8, true))},
      // The input ends on a frame of the epoch before it: nothing later told it a stray.
      {"a frame two steps ahead, then one of the epoch before, at the end", 0,
       with(steady(4), {t + 5 * kS, t + 4 * kS}), then(four, {true, true})},
      // Held, a frame is released only once two more epochs have come: a step a millisecond
      // longer than the shortest is no gap.
      {"epochs stamped 0.999 s and 1.001 s apart", 0,
       {t, t + 999, t + 2000, t + 2999, t + 4000, t + 4999, t + 6000}, std::vector<bool>(7, true),
       3},
      {"a whole epoch ahead, then an earlier one", 0,
       with(steady(4), {t + 5 * kS, t + 5 * kS, t + 5 * kS, t + 3 * kS, t + 6 * kS}),
       then(four, {true, true, true, true, true})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamClock clock(kHour, c.period);
    // Each message by its place in the input: those taken as the stream's are marked.
    std::deque<std::size_t> held;
    std::vector<bool> got(c.times.size(), false);
    std::size_t released = 0;
    const auto release = [&] {
      const std::size_t before = held.size();
      (void)clock.Release(held, [&](std::size_t i) { got[i] = true; });
      released += before - held.size();
    };
    std::size_t most_held = 0;
    for (std::size_t i = 0; i < c.times.size(); ++i) {
      clock.Add(c.times[i]);
      held.push_back(i);
      release();
      most_held = std::max(most_held, held.size());
    }
    EXPECT_LE(most_held, c.most_held);
    clock.Settle();
    release();
    EXPECT_EQ(got, c.members);
    EXPECT_EQ(released, c.times.size());
    EXPECT_EQ(clock.Strays(), std::count(c.members.begin(), c.members.end(), false));
    EXPECT_EQ(clock.Held(), 0u);
  }
}

}  // namespace
}  // namespace rtcm
