#pragma once
// A loopback WebSocket server for the client tests: records the text frames it receives,
// sends frames to every open session, drops sessions on demand and, in silent mode, accepts
// a session and then never reads (so pings stay unanswered), in closing mode closes each session
// as soon as its handshake is done. All I/O runs on its own thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tls_fixture.h"

namespace net::testing {

class WsTestServer {
 public:
  explicit WsTestServer(const TlsFixture* tls = nullptr);
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  std::string Url(const std::string& host = "127.0.0.1") const;
  void SetSilent(bool silent) { silent_.store(silent); }
  void SetClosing(bool closing) { closing_.store(closing); }
  // Text frames received, in order.
  std::vector<std::string> Frames() const;
  // Waits until at least n frames arrived; false after the time-out.
  bool WaitFrames(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits until at least n sessions completed their handshake.
  bool WaitSessions(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  int Sessions() const;
  std::string LastOrigin() const;
  void SendText(const std::string& text);
  void DropAll();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::atomic<bool> silent_{false};
  std::atomic<bool> closing_{false};
  std::uint16_t port_ = 0;
};

}  // namespace net::testing
