#pragma once
// The io_context that owns sockets and timers, run by a few threads. Servers and clients take
// an io_context&; the process-wide one (SharedIo) serves everything that is not given its own.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>
#include <vector>

namespace net {

// Runs one io_context on `threads` threads until destroyed. Not copyable; Stop() joins.
class IoRunner {
 public:
  explicit IoRunner(int threads);
  ~IoRunner();
  IoRunner(const IoRunner&) = delete;
  IoRunner& operator=(const IoRunner&) = delete;

  boost::asio::io_context& io() { return io_; }
  // Stops the context and joins its threads; idempotent.
  void Stop();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::jthread> threads_;
};

// The process-wide context, made on first use with 2 to 4 threads and kept for the process.
boost::asio::io_context& SharedIo();

}  // namespace net
