#pragma once
// A one-shot gate for tests: opens once; waiters give up after a bound, so a broken pool or
// hub fails the test instead of hanging it. The bound is long: a call held at a gate must stay
// held for as long as the test takes to reach its Open, which a sanitized build on a loaded
// machine stretches to many seconds, and a hold that gave up early would let the pool move on
// under the test's feet.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace runtime::testing_support {

class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace runtime::testing_support
