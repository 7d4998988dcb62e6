#pragma once
// A loopback client for tests: it dials a peer (retried until the peer listens, for peers that
// start late), writes on request, and collects whatever arrives on its own thread, so a test
// can wait on what a peer sent (through Eventually) while the peer keeps sending.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "support/eventually.h"

namespace test_support {

class Collector {
 public:
  explicit Collector(std::uint16_t port) : sock_(io_) {
    const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
    Eventually([&] {
      boost::system::error_code ec;
      sock_.close(ec);
      sock_.connect(ep, ec);
      return !ec;
    });
    reader_ = std::jthread([this] {
      char buf[4096];
      boost::system::error_code ec;
      while (!ec) {
        const std::size_t n = sock_.read_some(boost::asio::buffer(buf), ec);
        std::lock_guard lk(mu_);
        got_.append(buf, n);
        if (ec) closed_ = true;
      }
    });
  }
  // Shut down only: the reader ends on it and is joined before the socket closes.
  ~Collector() {
    boost::system::error_code ec;
    sock_.shutdown(boost::asio::socket_base::shutdown_both, ec);
    reader_.join();
    sock_.close(ec);
  }
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Never throws: a test that writes filler until a peer passes it on may write while the peer
  // goes; what the test then reads says whether the bytes arrived. False when not all went.
  bool Write(std::string_view b) {
    boost::system::error_code ec;
    boost::asio::write(sock_, boost::asio::buffer(b.data(), b.size()), ec);
    return !ec;
  }
  std::string Got() {
    std::lock_guard lk(mu_);
    return got_;
  }
  // Whether the peer has closed (or the connection failed).
  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;
  std::mutex mu_;
  std::string got_;
  bool closed_ = false;
  std::jthread reader_;
};

}  // namespace test_support
