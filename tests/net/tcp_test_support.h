#pragma once
// Helpers of the TCP tests: blocking loopback peers with a receive time-out, and a waiter for
// events raised on io threads.
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "net/tcp_socket.h"

namespace net::testing {

// Waits (bounded) until a predicate over state guarded by its mutex holds.
class Waiter {
 public:
  template <class Fn>
  void Change(Fn&& fn) {
    // Notified under the lock, so a waiter that sees the change may destroy the waiter.
    std::lock_guard lock(mu_);
    fn();
    cv_.notify_all();
  }
  template <class Pred>
  bool WaitUntil(Pred&& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, std::forward<Pred>(pred));
  }
  std::mutex& mu() { return mu_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// A plain blocking peer whose reads give up after 5 s.
class Peer {
 public:
  explicit Peer(std::string_view addr) : socket_(io_) {
    auto hp = SplitHostPort(addr);
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), hp->second);
    socket_.connect(ep);
    timeval tv{5, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void Write(std::string_view s) { boost::asio::write(socket_, boost::asio::buffer(s)); }
  // Reads exactly n bytes; fewer when the peer closed or the time-out passed.
  std::string Read(std::size_t n) {
    std::string out(n, '\0');
    boost::system::error_code ec;
    const std::size_t got = boost::asio::read(socket_, boost::asio::buffer(out), ec);
    out.resize(got);
    return out;
  }
  // True when the other side closed (EOF or reset) before the time-out.
  bool SeesClose() {
    char c;
    boost::system::error_code ec;
    for (;;) {
      socket_.read_some(boost::asio::buffer(&c, 1), ec);
      if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) return true;
      if (ec) return false;
    }
  }
  void Close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }
  std::string LocalAddr() const { return EndpointText(socket_.local_endpoint()); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace net::testing
