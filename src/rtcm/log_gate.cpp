/*
 * Counts lines against a time window with atomics alone and reports refused lines with the next
 * one let through. No timer runs: an expired window is restarted by the next call to Allow.
 */
#include "rtcm/log_gate.h"

#include <string>

#include "runtime/logger.h"

namespace rtcm {

LogGate::LogGate(int burst, std::chrono::seconds window, Clock clock)
    : burst_(burst),
      window_ticks_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(window).count()),
      clock_(std::move(clock)),
      window_start_(NowTicks()) {}

std::int64_t LogGate::NowTicks() const {
  return (clock_ ? clock_() : std::chrono::steady_clock::now()).time_since_epoch().count();
}

bool LogGate::Allow(std::uint64_t* suppressed) {
  const std::int64_t now = NowTicks();
  std::int64_t start = window_start_.load(std::memory_order_relaxed);
  // When several threads find the window expired, the exchange lets one of them restart it and the
  // others carry on.
  if (now - start >= window_ticks_ &&
      window_start_.compare_exchange_strong(start, now, std::memory_order_relaxed)) {
    used_.store(0, std::memory_order_relaxed);
  }
  // fetch_add returns the count before this line: with a burst of 20, 0 to 19 pass and 20 is
  // refused.
  if (used_.fetch_add(1, std::memory_order_relaxed) >= burst_) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Read and cleared in one step, so a refusal counted meanwhile is kept for the next report.
  const std::uint64_t dropped = dropped_.exchange(0, std::memory_order_relaxed);
  if (suppressed != nullptr) *suppressed = dropped;
  return true;
}

void LogGate::Reset() {
  window_start_.store(NowTicks(), std::memory_order_relaxed);
  used_.store(0, std::memory_order_relaxed);
  dropped_.store(0, std::memory_order_relaxed);
}

LogGate& DecodeLogGate() {
  static LogGate gate(20, std::chrono::seconds(10));
  return gate;
}

LogGate& Legacy1004LogGate() {
  static LogGate gate(20, std::chrono::seconds(10));
  return gate;
}

bool AllowLogLine(LogGate& gate, std::string_view type) {
  std::uint64_t dropped = 0;
  if (!gate.Allow(&dropped)) return false;
  if (dropped > 0) runtime::Log()->WarnTypef(std::string(type), "%d log lines suppressed", dropped);
  return true;
}

}  // namespace rtcm
