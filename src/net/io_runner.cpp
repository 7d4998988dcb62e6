#include "net/io_runner.h"

#include <algorithm>

namespace net {

IoRunner::State::State() : guard(boost::asio::make_work_guard(io)) {}

IoRunner::IoRunner(int threads) : state_(std::make_shared<State>()) {
  threads_.reserve(static_cast<std::size_t>(std::max(1, threads)));
  for (int i = 0; i < std::max(1, threads); ++i) {
    threads_.emplace_back([state = state_] { state->io.run(); });
  }
}

IoRunner::~IoRunner() { Stop(); }

void IoRunner::Stop() {
  state_->guard.reset();
  state_->io.stop();
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // its run returns once the handler under way does
    } else {
      t.join();
    }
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
