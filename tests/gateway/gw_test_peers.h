#pragma once
// Test helpers for the gateway: a local HTTP stand-in for the authentication and report
// services (one fixed reply, the bodies it was sent are kept), and a rover socket that collects
// whatever the gateway writes on its own thread.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../ntrip/ntrip_peer.h"

namespace gateway::testing {

using ntrip::testing::Sock;
using ntrip::testing::WaitFor;

class HttpStandIn {
 public:
  explicit HttpStandIn(std::string body)
      : reply_(Json(body)),
        acc_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        port_(acc_.local_endpoint().port()) {
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        boost::asio::ip::tcp::socket s(io_);
        boost::system::error_code ec;
        acc_.accept(s, ec);
        if (ec || st.stop_requested()) return;
        std::string req;
        char buf[2048];
        std::size_t need = std::string::npos;
        while (!ec && (need == std::string::npos || req.size() < need)) {
          req.append(buf, s.read_some(boost::asio::buffer(buf), ec));
          const auto head = req.find("\r\n\r\n");
          if (head != std::string::npos && need == std::string::npos) {
            std::string lower = req.substr(0, head);
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            const auto cl = lower.find("content-length:");
            need = head + 4 + (cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15)));
          }
        }
        if (st.stop_requested()) return;
        {
          std::lock_guard lk(mu_);
          bodies_.push_back(need == std::string::npos ? "" : req.substr(req.find("\r\n\r\n") + 4));
        }
        boost::asio::write(s, boost::asio::buffer(reply_), ec);
      }
    });
  }
  ~HttpStandIn() {
    thread_.request_stop();
    { Sock wake(port_, std::chrono::milliseconds(200)); }  // wakes the accept, then closes
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/svc"; }
  std::vector<std::string> Bodies() {
    std::lock_guard lk(mu_);
    return bodies_;
  }
  static std::string Json(std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
  }

 private:
  std::string reply_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acc_;
  std::uint16_t port_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
  std::jthread thread_;
};

// A loopback peer whose received bytes are collected on its own thread.
class Collector {
 public:
  explicit Collector(std::uint16_t port) : sock_(io_) {
    const auto ep = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    WaitFor([&] {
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
  ~Collector() {
    boost::system::error_code ec;
    sock_.shutdown(boost::asio::socket_base::shutdown_both, ec);
    reader_.join();
    sock_.close(ec);
  }
  void Write(std::string_view b) {
    boost::system::error_code ec;
    boost::asio::write(sock_, boost::asio::buffer(b), ec);
  }
  std::string Got() {
    std::lock_guard lk(mu_);
    return got_;
  }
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

}  // namespace gateway::testing
