#pragma once
// Test helpers for the gateway: a local HTTP stand-in for the authentication and report
// services (one fixed reply, the bodies it was sent are kept), a rover socket that collects
// whatever the gateway writes on its own thread, and a keeper of the records a hub topic gets.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../ntrip/ntrip_peer.h"
#include "foundation/super_value.h"
#include "runtime/hub.h"
#include "support/eventually.h"

namespace gateway::testing {

using ntrip::testing::Sock;
using test_support::Eventually;

// The stand-in answering every request with one JSON body.
class HttpStandIn : public ntrip::testing::HttpStandIn {
 public:
  explicit HttpStandIn(std::string_view body) : ntrip::testing::HttpStandIn(Json(body)) {}
};

// A loopback peer whose received bytes are collected on its own thread.
class Collector {
 public:
  explicit Collector(std::uint16_t port) : sock_(io_) {
    const auto ep = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    test_support::Eventually([&] {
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

// Keeps every record published on one hub topic, as JSON text in arrival order. The callback
// shares the kept records, so a delivery that comes after the test ended touches nothing gone.
class Records {
 public:
  runtime::SubscribeCbFunc Callback() {
    return [st = st_](const std::any&, const std::string&, const std::any&, const std::any& data,
                      const std::any&, bool&) {
      if (const auto* v = std::any_cast<foundation::SuperValue>(&data)) {
        std::lock_guard lk(st->mu);
        st->got.push_back(v->AsJSONBytes(true));
      }
      return true;
    };
  }
  // The records that have the member.
  std::vector<foundation::SuperValue> With(std::string_view key) const {
    std::vector<foundation::SuperValue> out;
    for (const auto& t : Texts()) {
      auto v = foundation::NewSVFromBuf(t);
      if (v && v->Exists(key)) out.push_back(*v);
    }
    return out;
  }
  std::vector<std::string> Texts() const {
    std::lock_guard lk(st_->mu);
    return st_->got;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> got;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace gateway::testing
