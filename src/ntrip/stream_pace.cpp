#include "ntrip/stream_pace.h"

#include <algorithm>

namespace ntrip {

std::int64_t StreamPace::SecondOf(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

void StreamPace::Add(std::uint64_t bytes, Clock::time_point now) {
  const std::int64_t s = SecondOf(now);
  const auto at = static_cast<std::size_t>(s % kSeconds);
  if (second_[at] != s) {
    second_[at] = s;
    bytes_[at] = 0;
  }
  bytes_[at] += bytes;
}

std::uint64_t StreamPace::PerSecond(Clock::time_point now) const {
  const std::int64_t s = SecondOf(now);
  std::uint64_t sum = 0, busiest = 0;
  for (int i = 0; i < kSeconds; ++i) {
    if (second_[i] <= s - kSeconds || second_[i] > s) continue;
    sum += bytes_[i];
    busiest = std::max(busiest, bytes_[i]);
  }
  return (sum - busiest) / (kSeconds - 1);
}

}  // namespace ntrip
