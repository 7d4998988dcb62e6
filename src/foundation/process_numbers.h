#pragma once
// Waits with a time-out, list search, the calling task's number and the process-wide serial
// numbers. Every function is safe from any thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

#include "foundation/error.h"
#include "foundation/time_text.h"

namespace foundation {

// A count of outstanding work that others can wait on. Add before starting work, Done when it
// ends; the count going below zero faults "sync: negative WaitGroup counter". Not copyable.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int delta);
  void Done() { Add(-1); }
  void Wait();
  // True when the count is zero before the time-out passes.
  bool WaitFor(Duration timeout);

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  std::int64_t count_ = 0;
};

// True when the group's count reaches zero within the time-out, false when the time-out comes
// first (the group goes on; nothing is left waiting on it).
bool WaitFor(WaitGroup& group, Duration timeout);

// Runs fn on a new thread and waits for it with WaitFor; true when fn returned in time. A time-out
// does not stop fn: it runs on to its end. A fault (exception) escaping fn is reported on
// standard error and counts as not returned, so the caller gets false at the time-out.
bool ExecTimeOut(std::function<void()> fn, Duration timeout);

// Position of the first element equal to value, or -1.
template <class T, class U>
int SliceIndex(std::span<const T> list, const U& value) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == value) return static_cast<int>(i);
  }
  return -1;
}

// The number of the calling thread (its kernel thread id): the same for every call from one
// thread, different between threads alive at the same time. For status lines only.
std::uint64_t CurrentTaskID();

// Process-wide serials: atomically counted, the first call of each gives 1; the 32-bit counters
// wrap from 4294967295 to 0. The three counters are independent.
std::uint32_t NewObjectDNA();
std::uint64_t NewObjectDNA64();
std::uint32_t NewOperaSN();
// The next value of a counter the caller owns (the first gives 1).
std::uint32_t SNNewUint32(std::atomic<std::uint32_t>& counter);

}  // namespace foundation
