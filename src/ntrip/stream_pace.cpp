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
  std::array<std::uint64_t, kSeconds> busy{};
  std::size_t n = 0;
  for (int i = 0; i < kSeconds; ++i) {
    if (second_[i] <= s - kSeconds || second_[i] > s || bytes_[i] == 0) continue;
    busy[n++] = bytes_[i];
  }
  if (n == 0) return 0;
  // No second counts for more than the middle one of those that brought bytes: a backlog that
  // takes a few seconds to come (a relay catching up through its link) is not the stream's
  // pace however many seconds it spans, as long as the stream's own seconds are the more.
  const auto mid = busy.begin() + static_cast<std::ptrdiff_t>((n - 1) / 2);
  std::nth_element(busy.begin(), mid, busy.begin() + static_cast<std::ptrdiff_t>(n));
  const std::uint64_t middle = *mid;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += std::min(busy[i], middle);
  return sum / kSeconds;
}

}  // namespace ntrip
