/*
 * Counts outstanding work under a mutex, runs a function on a detached thread with a bounded wait,
 * and hands out serial numbers from atomic counters. Add changes the count and wakes the waiters
 * at zero. ExecTimeOut builds on this by sharing one group between the caller and its thread.
 */
#include "foundation/process_numbers.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <thread>

#include "foundation/error.h"

namespace foundation {
namespace {

std::atomic<std::uint32_t>& ObjectCounter() {
  static std::atomic<std::uint32_t> counter{0};
  return counter;
}

std::atomic<std::uint64_t>& ObjectCounter64() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

std::atomic<std::uint32_t>& OperaCounter() {
  static std::atomic<std::uint32_t> counter{0};
  return counter;
}

}  // namespace

void WaitGroup::Add(int delta) {
  std::lock_guard lock(mu_);
  count_ += delta;
  if (count_ < 0) throw Fault("sync: negative WaitGroup counter");
  if (count_ == 0) zero_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [this] { return count_ == 0; });
}

bool WaitGroup::WaitFor(Duration timeout) {
  std::unique_lock lock(mu_);
  return zero_.wait_for(lock, timeout, [this] { return count_ == 0; });
}

bool WaitFor(WaitGroup& group, Duration timeout) { return group.WaitFor(timeout); }

bool ExecTimeOut(std::function<void()> fn, Duration timeout) {
  // The group outlives a time-out: the thread holds its own reference.
  auto group = std::make_shared<WaitGroup>();
  // Counted before the thread starts; otherwise the wait could find zero and report success before
  // fn has run.
  group->Add(1);
  std::thread([group, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "ExecTimeOut: %s\n", e.what());
      // Leaving before Done keeps the count at 1, so the waiter cannot take a fault for a finished
      // run.
      return;
    } catch (...) {
      std::fprintf(stderr, "ExecTimeOut: unknown fault\n");
      return;
    }
    group->Done();
  }).detach();
  return WaitFor(*group, timeout);
}

std::uint64_t CurrentTaskID() { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

// fetch_add returns the old value, so adding 1 gives this caller's own number without a second
// read that another thread could change.
std::uint32_t NewObjectDNA() { return ObjectCounter().fetch_add(1) + 1; }
std::uint64_t NewObjectDNA64() { return ObjectCounter64().fetch_add(1) + 1; }
std::uint32_t NewOperaSN() { return OperaCounter().fetch_add(1) + 1; }
std::uint32_t SNNewUint32(std::atomic<std::uint32_t>& counter) { return counter.fetch_add(1) + 1; }

}  // namespace foundation
