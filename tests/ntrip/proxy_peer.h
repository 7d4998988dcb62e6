#pragma once
// Test helpers for the proxies: a loopback server that runs a handler per accepted
// connection, and a capture of the process log.
#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/gofmt.h"
#include "ntrip_peer.h"
#include "runtime/logger.h"
#include "support/eventually.h"

namespace ntrip::testing {

// Listens on 127.0.0.1:0; every accepted connection runs the handler on a thread of its own.
// The destructor closes the listener and every connection, then joins.
class ScriptedServer {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  explicit ScriptedServer(std::function<void(Socket&)> handler)
      : handler_(std::move(handler)),
        acc_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acc_.local_endpoint().port();
    thread_ = std::jthread([this] {
      while (true) {
        auto s = std::make_shared<Socket>(io_);
        boost::system::error_code ec;
        acc_.accept(*s, ec);
        if (ec || stopping_.load()) return;
        std::lock_guard lk(mu_);
        ++accepted_;
        socks_.push_back(s);
        conns_.emplace_back([this, s] { handler_(*s); });
      }
    });
  }
  ~ScriptedServer() {
    stopping_.store(true);
    { Sock wake(port_, std::chrono::seconds(2)); }  // ends the blocking accept
    thread_.join();
    boost::system::error_code ec;
    acc_.close(ec);
    // Shut down only: each handler ends on it and is joined before its socket closes.
    std::lock_guard lk(mu_);
    for (auto& s : socks_) s->shutdown(Socket::shutdown_both, ec);
    conns_.clear();
    socks_.clear();
  }
  std::uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() {
    std::lock_guard lk(mu_);
    return accepted_;
  }

 private:
  std::function<void(Socket&)> handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acc_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  int accepted_ = 0;
  std::vector<std::shared_ptr<Socket>> socks_;
  std::list<std::jthread> conns_;
  std::jthread thread_;
};

// True when something accepts a connection on 127.0.0.1:port now.
inline bool Accepts(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}


// The process logger for the capture's lifetime; keeps the text of every line.
class LogLines {
 public:
  LogLines() : previous_(runtime::Log()) { runtime::SetLogger(sink_); }
  ~LogLines() { runtime::SetLogger(previous_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lk(sink_->mu);
    return sink_->lines;
  }
  bool Has(std::string_view line) const {
    const auto l = Lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  bool AnyContains(std::string_view piece) const {
    for (const auto& l : Lines()) {
      if (l.find(piece) != std::string::npos) return true;
    }
    return false;
  }

 private:
  struct Sink final : runtime::ILogger {
    void Close() override {}
    void Emit(runtime::LogLevel, std::string_view, runtime::LogForm form, std::string_view format,
              std::span<const foundation::FmtArg> args, const std::source_location&) override {
      std::string line = form == runtime::LogForm::kFormat ? foundation::SprintfArgs(format, args)
                                                           : std::string(format);
      std::lock_guard lk(mu);
      lines.push_back(std::move(line));
    }
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::shared_ptr<runtime::ILogger> previous_;
};

}  // namespace ntrip::testing
