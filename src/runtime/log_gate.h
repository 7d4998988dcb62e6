#pragma once
// One log line per period from any number of threads: a count that moves often (drops, refusals)
// is told now and then, not at every move.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace runtime {

class LogGate {
 public:
  explicit constexpr LogGate(std::chrono::nanoseconds every) : every_(every) {}
  LogGate(const LogGate&) = delete;
  LogGate& operator=(const LogGate&) = delete;

  // True for the one caller that finds the period since the last line over (or no line yet)
  // and moves the stamp; it writes the line.
  bool Due() {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    std::int64_t last = last_ns_.load();
    if (last != 0 && now - last < every_.count()) return false;
    return last_ns_.compare_exchange_strong(last, now);
  }

 private:
  const std::chrono::nanoseconds every_;
  std::atomic<std::int64_t> last_ns_{0};
};

}  // namespace runtime
