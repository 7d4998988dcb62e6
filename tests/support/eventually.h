#pragma once
// Waiting in a test for what another thread brings about: a condition polled until it holds or
// a generous deadline passes, never a fixed sleep taken for the event itself. Every test waits
// through this one poll, so a deadline is never shorter than the one a slow (sanitized, 2-core)
// run needs.
#include <chrono>
#include <thread>

namespace test_support {

// Polls `f` until it gives true (true) or the deadline passes (false).
template <class F>
bool Eventually(F&& f, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace test_support
