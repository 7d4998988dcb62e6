#pragma once
// The io_context that owns sockets and timers, run by a few threads. Servers and clients take
// an io_context&; the process-wide one (SharedIo) serves everything that is not given its own.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace net {

// Runs one io_context on `threads` threads until destroyed. Not copyable; Stop() joins.
// Its threads are marked as owned (runtime::OwnedThreadMark): an owner made by MakeOwner whose
// last reference goes in one of its handlers is destroyed on the release worker, where this
// joins every thread. Should Stop still run on one of them, that thread cannot join itself: it
// is joined on the release worker once its handler returns, and each thread keeps the context
// alive until its run returns.
class IoRunner {
 public:
  explicit IoRunner(int threads);
  ~IoRunner();
  IoRunner(const IoRunner&) = delete;
  IoRunner& operator=(const IoRunner&) = delete;

  boost::asio::io_context& io() { return state_->io; }
  // Stops the context and joins its threads, but for the calling one; idempotent.
  void Stop();

 private:
  struct State {
    State();
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  };
  std::shared_ptr<State> state_;
  std::vector<std::jthread> threads_;
};

// The process-wide context, made on first use with 2 to 4 threads and kept for the process.
boost::asio::io_context& SharedIo();

}  // namespace net
