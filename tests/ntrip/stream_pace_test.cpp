#include "ntrip/stream_pace.h"

#include <gtest/gtest.h>

#include <vector>

namespace ntrip {
namespace {

using std::chrono::milliseconds;

// What a stream brings, second by second from second 1000 of the clock, each second's bytes in
// one piece at its middle; and the pace asked for just before the next second begins.
struct Case {
  const char* name;
  std::vector<std::uint64_t> per_second;
  std::uint64_t least, most;  // the pace must lie within
};

TEST(StreamPace, IsTheSteadyRateWithABurstLeftOut) {
  const Case cases[] = {
      {"steady", std::vector<std::uint64_t>(12, 4096), 4096, 4096},
      // A backlog flushed once, then the stream's own pace: the burst does not make it look
      // faster than a reader has to keep.
      {"a burst, then steady",
       {262144, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096},
       4096,
       4096},
      // A relay catching up over a link a few times the stream's pace brings its backlog over
      // several seconds, not in one: still not a pace a reader has to keep.
      {"a backlog over three seconds, then steady",
       {131072, 131072, 131072, 4096, 4096, 4096, 4096, 4096},
       2048,
       4096},
      {"a backlog over two seconds in a steady stream",
       {4096, 4096, 4096, 4096, 4096, 4096, 262144, 262144},
       2048,
       4096},
      {"a burst in a young stream", {262144, 4096, 4096}, 1024, 2048},
      {"blocks two seconds apart", {0, 2048, 0, 2048, 0, 2048, 0, 2048, 0, 2048}, 730, 1024},
      // Quiet for longer than it looks back: nothing is known of a pace.
      {"quiet since", {4096, 4096, 4096, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
      {"nothing yet", {}, 0, 0},
  };
  const StreamPace::Clock::time_point start{std::chrono::seconds(1000)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPace pace;
    for (std::size_t s = 0; s < c.per_second.size(); ++s) {
      if (c.per_second[s] > 0)
        pace.Add(c.per_second[s], start + std::chrono::seconds(s) + milliseconds(500));
    }
    const auto asked = start + std::chrono::seconds(c.per_second.size()) - milliseconds(1);
    const std::uint64_t got = pace.PerSecond(asked);
    EXPECT_GE(got, c.least);
    EXPECT_LE(got, c.most);
  }
}

}  // namespace
}  // namespace ntrip
