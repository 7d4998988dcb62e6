#pragma once
// Rate limit for log lines and dumps caused by stream input: a hostile or broken stream must not
// be able to fill the disk with warnings. A gate lets `burst` lines through per window and
// counts the rest; the first line let through after a suppression may say how many were
// dropped. Thread-safe (atomics only); the clock is injectable for tests.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace rtcm {

class LogGate {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  LogGate(int burst, std::chrono::seconds window, Clock clock = {});
  LogGate(const LogGate&) = delete;
  LogGate& operator=(const LogGate&) = delete;

  // Whether the caller may write one more line now. `suppressed` (when given) receives the
  // number of lines refused since the previous line that was let through.
  bool Allow(std::uint64_t* suppressed = nullptr);
  // Starts a fresh window with nothing counted.
  void Reset();

 private:
  std::int64_t NowTicks() const;

  const int burst_;
  const std::int64_t window_ticks_;
  Clock clock_;
  std::atomic<std::int64_t> window_start_;
  std::atomic<int> used_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

// The gate shared by the message decoders of this folder, which are free functions with no
// owner to hold one: at most 20 lines per 10 s for the whole process.
LogGate& DecodeLogGate();
// The gate of the line a legacy 1004 message writes per satellite, kept apart so that such a
// stream cannot use up the decoders' lines: at most 20 per 10 s for the whole process.
LogGate& Legacy1004LogGate();

// One line through `gate`: true when the caller may write it. The first line let through after
// some were held back is preceded by a warning under `type` with their count.
bool AllowLogLine(LogGate& gate, std::string_view type);

}  // namespace rtcm
