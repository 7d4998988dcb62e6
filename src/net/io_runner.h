#pragma once
// The io_context that owns sockets and timers, run by a few threads. Servers and clients take
// an io_context&; the process-wide one (SharedIo) serves everything that is not given its own.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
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
  // One io_context per thread instead, each told it has one thread: a thread that waits for
  // the kernel's events runs their handlers itself, where threads sharing one context hand each
  // event to another (a wake-up and a lock taken in turn per event). What one connection or
  // timer does stays on its thread; spread them with io(i) or Next().
  struct OnePerThread {};
  IoRunner(int threads, OnePerThread);
  ~IoRunner();
  IoRunner(const IoRunner&) = delete;
  IoRunner& operator=(const IoRunner&) = delete;

  // The first context (the only one unless OnePerThread).
  boost::asio::io_context& io() { return states_.front()->io; }
  // Context i, counted round the contexts.
  boost::asio::io_context& io(std::size_t i) { return states_[i % states_.size()]->io; }
  std::size_t Contexts() const { return states_.size(); }
  // The contexts in turn, from any thread.
  boost::asio::io_context& Next() { return io(next_.fetch_add(1, std::memory_order_relaxed)); }
  // Stops the contexts and joins their threads, but for the calling one; idempotent.
  void Stop();

 private:
  // An io_context whose handlers can be let go ahead of its destruction.
  struct Context : boost::asio::io_context {
    using io_context::io_context;
    using io_context::shutdown;
  };
  struct State {
    explicit State(int concurrency_hint);
    Context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  };
  void Run(const std::shared_ptr<State>& state);
  // Whether context i is run by the calling thread.
  bool RunsHere(std::size_t i) const;
  std::vector<std::shared_ptr<State>> states_;
  std::vector<std::jthread> threads_;
  std::vector<std::thread::id> ids_;  // thread i's, kept after Stop has let the threads go
  std::atomic<std::size_t> next_{0};
};

// The process-wide context, made on first use with 2 to 4 threads and kept for the process.
boost::asio::io_context& SharedIo();

}  // namespace net
