#include "runtime/release_worker.h"

#include <condition_variable>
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

 private:
  void Run() {
    for (;;) {
      std::move_only_function<void()> drop;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !drops_.empty(); });
        drop = std::move(drops_.front());
        drops_.pop_front();
      }
      drop();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> drops_;
  std::jthread thread_;
};

ReleaseWorker& Worker() {
  // Never destroyed: a drop may be posted while the process exits.
  static ReleaseWorker* worker = new ReleaseWorker;
  return *worker;
}

}  // namespace

OwnedThreadMark::OwnedThreadMark() { ++ownedDepth; }
OwnedThreadMark::~OwnedThreadMark() { --ownedDepth; }

bool OnOwnedThread() { return ownedDepth > 0; }

void PostRelease(std::move_only_function<void()> drop) { Worker().Post(std::move(drop)); }

}  // namespace runtime
