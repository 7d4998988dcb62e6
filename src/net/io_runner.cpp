#include "net/io_runner.h"

#include <algorithm>

#include "runtime/release_worker.h"

namespace net {

IoRunner::State::State() : guard(boost::asio::make_work_guard(io)) {}

IoRunner::IoRunner(int threads) : state_(std::make_shared<State>()) {
  threads_.reserve(static_cast<std::size_t>(std::max(1, threads)));
  for (int i = 0; i < std::max(1, threads); ++i) {
    threads_.emplace_back([state = state_] {
      // Its handlers may drop the last reference to the owner of this runner.
      const runtime::OwnedThreadMark owned;
      state->io.run();
    });
  }
}

IoRunner::~IoRunner() { Stop(); }

void IoRunner::Stop() {
  state_->guard.reset();
  state_->io.stop();
  const auto self = std::this_thread::get_id();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != self) t.join();
  }
  // Stopped from one of its own threads (an owner not made by MakeOwner, let go in a handler):
  // that thread is joined on the release worker once its handler returns.
  if (std::ranges::any_of(threads_, [&](const std::jthread& t) { return t.get_id() == self; })) {
    runtime::PostRelease([threads = std::move(threads_)]() mutable { threads.clear(); });
  }
  threads_.clear();
}

boost::asio::io_context& SharedIo() {
  // Never destroyed: sockets of process-wide singletons may outlive static destruction order.
  static IoRunner* runner = [] {
    const unsigned hw = std::max(2u, std::thread::hardware_concurrency());
    return new IoRunner(static_cast<int>(std::min(4u, hw)));
  }();
  return runner->io();
}

}  // namespace net
