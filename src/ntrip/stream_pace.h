#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>

namespace ntrip {

// The pace a stream keeps: its bytes over the last few whole seconds, no second counting for
// more than the middle one of those with bytes, so that a burst (a backlog flushed at once, a
// relay catching up over seconds) does not count as the pace a reader has to keep. Seconds
// without bytes count as quiet, so a young stream's pace is low.
class StreamPace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kSeconds = 8;

  void Add(std::uint64_t bytes, Clock::time_point now);
  // Bytes a second; 0 when nothing came in the last kSeconds.
  std::uint64_t PerSecond(Clock::time_point now) const;

 private:
  static std::int64_t SecondOf(Clock::time_point t);
  std::array<std::uint64_t, kSeconds> bytes_{};
  std::array<std::int64_t, kSeconds> second_ = [] {
    std::array<std::int64_t, kSeconds> a{};
    a.fill(std::numeric_limits<std::int64_t>::min());
    return a;
  }();
};

}  // namespace ntrip
