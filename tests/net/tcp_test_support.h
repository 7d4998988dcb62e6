#pragma once
// Helpers of the TCP tests: blocking loopback peers and reads that keep a receive time-out, a
// waiter for events raised on io threads, listeners that never answer, and a capture of log
// lines.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/gofmt.h"
#include "net/tcp_socket.h"
#include "runtime/logger.h"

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

// Reads on a blocking socket that give up after its receive time-out (SO_RCVTIMEO). Asio's own
// blocking reads do not: on the time-out they wait for the socket again, without end, so a peer
// that never answers would hang the test instead of failing it.

// One read of up to n bytes: the count, 0 at the end of the stream, -1 on an error or the
// time-out (errno says which).
inline ssize_t RecvSome(boost::asio::ip::tcp::socket& s, char* p, std::size_t n) {
  for (;;) {
    const ssize_t got = ::recv(s.native_handle(), p, n, 0);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Exactly n bytes; fewer when the peer closed or the time-out passed.
inline std::string ReadN(boost::asio::ip::tcp::socket& s, std::size_t n) {
  std::string out(n, '\0');
  std::size_t have = 0;
  while (have < n) {
    const ssize_t got = RecvSome(s, out.data() + have, n - have);
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
  out.resize(have);
  return out;
}

// The bytes up to and with the first `end`; what came when the peer closed or the time-out
// passed before it.
inline std::string ReadUntil(boost::asio::ip::tcp::socket& s, std::string_view end) {
  std::string out;
  char c;
  while (!out.ends_with(end) && RecvSome(s, &c, 1) == 1) out.push_back(c);
  return out;
}

// True when the other side closes (EOF or reset) before a time-out; bytes that come first are
// skipped.
inline bool SeesClose(boost::asio::ip::tcp::socket& s) {
  for (;;) {
    char c;
    const ssize_t got = RecvSome(s, &c, 1);
    if (got == 0) return true;
    if (got < 0) return errno == ECONNRESET;
  }
}

// A plain blocking peer whose reads give up after 5 s. Its calls never run an I/O context, so
// all peers share one: a test may hold hundreds without an event loop's descriptors for each.
// It dials host at addr's port, from the source address `from` when one is given (another
// loopback address, say, so that the server counts it as another peer).
class Peer {
 public:
  explicit Peer(std::string_view addr, std::string_view host = "127.0.0.1",
                std::string_view from = {})
      : socket_(SharedContext()) {
    auto hp = SplitHostPort(addr);
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address(std::string(host)),
                                      hp->second);
    if (!from.empty()) {
      socket_.open(ep.protocol());
      socket_.bind({boost::asio::ip::make_address(std::string(from)), 0});
    }
    socket_.connect(ep);
    timeval tv{5, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void Write(std::string_view s) { boost::asio::write(socket_, boost::asio::buffer(s)); }
  // Write for a peer the server may close meanwhile: false once the connection is gone.
  bool TryWrite(std::string_view s) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(s), ec);
    return !ec;
  }
  // Reads exactly n bytes; fewer when the peer closed or the time-out passed.
  std::string Read(std::size_t n) { return ReadN(socket_, n); }
  // The bytes up to and with the first `end` (see ReadUntil above).
  std::string ReadUntil(std::string_view end) { return testing::ReadUntil(socket_, end); }
  // True when the other side closed (EOF or reset) before the time-out.
  bool SeesClose() { return testing::SeesClose(socket_); }
  void Close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }
  // Ends the sending side only: the other side reads its end, and may still answer.
  void ShutdownSend() {
    boost::system::error_code ec;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  }
  std::string LocalAddr() const { return EndpointText(socket_.local_endpoint()); }
  int NativeHandle() { return socket_.native_handle(); }

 private:
  static boost::asio::io_context& SharedContext() {
    static boost::asio::io_context io;
    return io;
  }
  boost::asio::ip::tcp::socket socket_;
};

// An address of this host off the loopback interface, IPv4 or (family AF_INET6) IPv6 that is
// not link-local, empty when it has none: a peer that dials it reaches a server listening on
// all addresses as a stranger would, not as the host. The IPv4 and the IPv6 one are two peers.
inline std::string StrangerHost(int family = AF_INET) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string found;
  for (const ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != family) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) found = text;
    } else {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) continue;
      if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) != nullptr) found = text;
    }
  }
  ::freeifaddrs(list);
  return found;
}

// A loopback listener the test drives by hand: Accept waits up to ms for a dial and gives the
// connection as a blocking socket whose reads give up after 5 s, or none when no dial came, so
// a missing peer fails a test instead of hanging it.
class HandListener {
 public:
  HandListener()
      : acc_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {}
  std::string Addr() const { return EndpointText(acc_.local_endpoint()); }
  // Connections accepted from now on fill with little unread data.
  void SmallReceiveBuffer() {
    acc_.set_option(boost::asio::socket_base::receive_buffer_size(4096));
  }
  std::optional<boost::asio::ip::tcp::socket> Accept(int ms = 10'000) {
    pollfd p{acc_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return std::nullopt;
    boost::asio::ip::tcp::socket s(io_);
    acc_.accept(s);
    timeval tv{5, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acc_;
};

// A loopback listener whose accept queue is full and which never accepts: the kernel drops
// every further handshake, so a dial to Addr() is never answered and only the dialer's own
// time-out ends it.
class FullBacklogListener {
 public:
  FullBacklogListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 0) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    // Fill the queue until a handshake stays unanswered.
    for (int i = 0; i < 64 && !full_; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) return;
      fillers_.push_back(fd);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
      pollfd p{fd, POLLOUT, 0};
      full_ = ::poll(&p, 1, 500) == 0;
    }
  }
  ~FullBacklogListener() {
    for (int fd : fillers_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
  }
  FullBacklogListener(const FullBacklogListener&) = delete;
  FullBacklogListener& operator=(const FullBacklogListener&) = delete;

  bool Full() const { return full_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

// A loopback port with nothing listening: dials to it are refused at once.
inline std::string RefusingAddr() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acc(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return EndpointText(acc.local_endpoint());  // closed when acc goes
}

// A loopback listener that accepts, writes its greeting (if any) and then neither reads nor
// writes: whatever a dialer waits for after the connect never comes, and what it writes piles
// up in the socket buffers.
class SilentListener {
 public:
  explicit SilentListener(std::string greeting = "")
      : acc_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    // A small receive buffer, so that a writer fills it with little data.
    acc_.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    thread_ = std::jthread([this, greeting = std::move(greeting)] {
      for (;;) {
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket s(io_);
        acc_.accept(s, ec);
        if (ec) return;
        if (!greeting.empty()) boost::asio::write(s, boost::asio::buffer(greeting), ec);
        w_.Change([&] { held_.push_back(std::move(s)); });
      }
    });
  }
  ~SilentListener() {
    boost::system::error_code ec;
    ::shutdown(acc_.native_handle(), SHUT_RDWR);  // ends the blocking accept
    thread_.join();
    acc_.close(ec);
  }
  std::string Addr() const { return EndpointText(acc_.local_endpoint()); }
  bool WaitAccepted(std::size_t n) {
    return w_.WaitUntil([&] { return held_.size() >= n; });
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acc_;
  Waiter w_;
  std::vector<boost::asio::ip::tcp::socket> held_;
  std::jthread thread_;
};

}  // namespace net::testing
