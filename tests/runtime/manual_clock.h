#pragma once
// A wheel clock that only moves when a test says so. Advance() wakes the task waiting on the
// clock and returns once that task has seen the new time and is waiting again, so a test
// steps a wheel tick by tick without sleeping. Meant for one waiting task (a wheel's loop).
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "foundation/time_text.h"
#include "runtime/time_wheel.h"

namespace runtime::testing {

class ManualClock final : public WheelClock {
 public:
  explicit ManualClock(foundation::Time start) : now_(start) {}

  foundation::Time Now() const override {
    std::lock_guard lock(m_);
    return now_;
  }

  // Returns at every move of the clock (the caller checks its deadline again, as it must for
  // the system clock, which can be set back), or when ready() holds.
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 const foundation::Time& deadline,
                 const std::function<bool()>& ready) override {
    std::uint64_t seen = 0;
    {
      std::lock_guard g(m_);
      if (!now_.Before(deadline)) return ready();
      seen = gen_;
    }
    for (;;) {
      if (ready()) return true;
      {
        std::lock_guard g(m_);
        if (gen_ != seen) return ready();
        waiters_.push_back({lock.mutex(), &cv});
        blocked_gen_ = gen_;
        idle_cv_.notify_all();
      }
      // Advance needs lock's mutex to notify, so no wake-up is lost between here and the wait.
      cv.wait(lock);
      std::lock_guard g(m_);
      std::erase_if(waiters_, [&](const Waiter& w) { return w.cv == &cv; });
    }
  }

  // Waits until the waiting task blocks having seen the current time.
  void AwaitBlocked() {
    std::unique_lock lock(m_);
    idle_cv_.wait(lock, [this] { return blocked_gen_ == gen_; });
  }

  void Advance(foundation::Duration d) {
    std::vector<Waiter> to_wake;
    {
      std::lock_guard lock(m_);
      now_ = now_.Add(d);
      ++gen_;
      to_wake = waiters_;
    }
    for (const Waiter& w : to_wake) {
      std::lock_guard g(*w.mu);
      w.cv->notify_all();
    }
    AwaitBlocked();
  }

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable* cv;
  };

  mutable std::mutex m_;
  std::condition_variable idle_cv_;
  foundation::Time now_;
  std::uint64_t gen_ = 0;
  std::uint64_t blocked_gen_ = ~std::uint64_t{0};  // none blocked yet
  std::vector<Waiter> waiters_;
};

}  // namespace runtime::testing
