#pragma once
// A shared_ptr read and replaced from many threads, for values read far more often than
// replaced (a map's published snapshot, the process logger).
#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace foundation {

// The slot is guarded by a spin flag held only for a pointer copy or swap (never while a value
// is destroyed or a caller's code runs), so readers never block on a mutex. The flag is taken
// with acquire and let go with release ordering, so the thread checker sees a load and a store
// on two threads ordered (std::atomic<std::shared_ptr> in this library does not show it so).
template <class T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> p) : p_(std::move(p)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    Spin g(busy_);
    return p_;
  }
  void store(std::shared_ptr<T> p) {
    {
      Spin g(busy_);
      p_.swap(p);
    }
    // the old pointer is released here, outside the flag
  }
  // Like store, but hands the old pointer back so the caller decides where it is released.
  [[nodiscard]] std::shared_ptr<T> exchange(std::shared_ptr<T> p) {
    Spin g(busy_);
    p_.swap(p);
    return p;
  }
  // Replaces the pointer when it still is `expected` (by identity); otherwise `expected`
  // becomes the current pointer.
  bool compare_exchange(std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    std::shared_ptr<T> current;
    {
      Spin g(busy_);
      if (p_.get() == expected.get()) {
        p_.swap(desired);
        return true;  // the old pointer goes with `desired`, outside the flag
      }
      current = p_;
    }
    expected.swap(current);  // the caller's old pointer goes with `current`, outside the flag
    return false;
  }

 private:
  struct Spin {
    explicit Spin(std::atomic<bool>& f) : flag(f) {
      while (flag.exchange(true, std::memory_order_acquire)) {
        while (flag.load(std::memory_order_relaxed)) std::this_thread::yield();
      }
    }
    ~Spin() { flag.store(false, std::memory_order_release); }
    std::atomic<bool>& flag;
  };

  mutable std::atomic<bool> busy_{false};
  std::shared_ptr<T> p_;
};

}  // namespace foundation
