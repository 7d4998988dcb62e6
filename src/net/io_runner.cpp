#include "net/io_runner.h"

#include <algorithm>

#include "runtime/release_worker.h"

namespace net {

IoRunner::State::State(int concurrency_hint)
    : io(concurrency_hint), guard(boost::asio::make_work_guard(io)) {}

IoRunner::IoRunner(int threads) {
  const int n = std::max(1, threads);
  states_.push_back(std::make_shared<State>(BOOST_ASIO_CONCURRENCY_HINT_DEFAULT));
  threads_.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) Run(states_.front());
}

IoRunner::IoRunner(int threads, OnePerThread) {
  const int n = std::max(1, threads);
  threads_.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    states_.push_back(std::make_shared<State>(1));
    Run(states_.back());
  }
}

void IoRunner::Run(const std::shared_ptr<State>& state) {
  threads_.emplace_back([state] {
    // Its handlers may drop the last reference to the owner of this runner.
    const runtime::OwnedThreadMark owned;
    state->io.run();
  });
  ids_.push_back(threads_.back().get_id());
}

IoRunner::~IoRunner() {
  Stop();
  // Handlers left on one context may hold what lives on another (a connection's handler holds
  // its caster, whose strand is on the first context): every context lets its handlers go
  // while all of them are still there, as no order of destroying them would serve. The context
  // of a calling thread of this runner is left to it; that thread is still in its handler.
  for (std::size_t i = 0; i < states_.size(); ++i) {
    if (!RunsHere(i)) states_[i]->io.shutdown();
  }
}

bool IoRunner::RunsHere(std::size_t i) const {
  const auto self = std::this_thread::get_id();
  for (std::size_t t = 0; t < ids_.size(); ++t) {
    if (ids_[t] == self && (states_.size() == 1 ? 0 : t) == i) return true;
  }
  return false;
}

void IoRunner::Stop() {
  for (const auto& state : states_) {
    state->guard.reset();
    state->io.stop();
  }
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
