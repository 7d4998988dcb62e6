#include "runtime/release_worker.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace runtime {
namespace {

thread_local int ownedDepth = 0;

class ReleaseWorker {
 public:
  ReleaseWorker() : thread_([this] { Run(); }) {}

  void Post(std::move_only_function<void()> drop) {
    {
      std::lock_guard lk(mu_);
      drops_.push_back(std::move(drop));
    }
    cv_.notify_one();
  }

  // Runs what is queued for at most the limit; past it, takes no more drops.
  void Drain(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    // A drop that ends the process waits for nothing but itself.
    if (closed_ || std::this_thread::get_id() == thread_.get_id()) return;
    if (!idle_.wait_for(lk, limit, [&] { return drops_.empty() && !running_; })) closed_ = true;
  }

 private:
  void Run() {
    for (;;) {
      std::move_only_function<void()> drop;
      {
        std::unique_lock lk(mu_);
        running_ = false;
        if (drops_.empty()) idle_.notify_all();
        cv_.wait(lk, [&] { return !drops_.empty() && !closed_; });
        drop = std::move(drops_.front());
        drops_.pop_front();
        running_ = true;
      }
      drop();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::deque<std::move_only_function<void()>> drops_;
  bool running_ = false;
  bool closed_ = false;  // past an exit's limit: what is left stays undone
  std::jthread thread_;
};

// Whether the worker is made or being made. A drain before that has nothing to wait for, and
// making the worker there would only start a thread that never runs a drop. Constant-
// initialised, so it stands before any static's constructor may post or drain.
constinit std::atomic<bool> workerStarted{false};

ReleaseWorker& Worker() {
  // Never destroyed: a drop may be posted while the process exits. What is queued when the
  // process exits runs first, while the statics made before the worker (the logger's among
  // them) still stand.
  static ReleaseWorker* worker = [] {
    // Set before it is made: a drain that sees it waits for the making, as before.
    workerStarted.store(true, std::memory_order_release);
    auto* made = new ReleaseWorker;
    std::atexit(+[] { DrainReleases(kExitDrainLimit); });
    return made;
  }();
  return *worker;
}

}  // namespace

OwnedThreadMark::OwnedThreadMark() { ++ownedDepth; }
OwnedThreadMark::~OwnedThreadMark() { --ownedDepth; }

bool OnOwnedThread() { return ownedDepth > 0; }

void PostRelease(std::move_only_function<void()> drop) { Worker().Post(std::move(drop)); }

void DrainReleases(std::chrono::milliseconds limit) {
  if (!workerStarted.load(std::memory_order_acquire)) return;
  Worker().Drain(limit);
}

}  // namespace runtime
