#pragma once
// Helpers of the channel tests: a channel double whose events the test raises and whose sends
// it records, and a listener that records every event.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../net/tcp_test_support.h"
#include "channels/comm.h"

namespace channels::testing {

inline std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string Text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A channel the test drives: Connect/Disconnect/Receive raise the events, Send records.
class FakeComm : public I_Comm {
 public:
  void AddListener(const ListenerOwner& l) override { listeners.Add(l); }
  void RemoveListener(I_CommListener* l) override { listeners.Remove(l); }
  int Send(std::span<const std::uint8_t> bytes, int n) override {
    std::lock_guard lk(mu);
    sends.push_back(Text(bytes.first(static_cast<std::size_t>(n))));
    return send_result < 0 ? send_result : n;
  }
  void Start() override { ++starts; }
  void Stop() override { ++stops; }

  void Connect() { listeners.Connect(*this); }
  void Disconnect() { listeners.Disconnect(*this); }
  void Receive(std::string_view s) { listeners.Receive(*this, Bytes(s), static_cast<int>(s.size())); }

  std::vector<std::string> Sends() {
    std::lock_guard lk(mu);
    return sends;
  }

  CommListeners listeners;
  std::mutex mu;
  std::vector<std::string> sends;
  int send_result = 0;  // below 0: every Send fails with it
  int starts = 0;
  int stops = 0;
};

// Records what a channel delivers, each block as text.
class Recorder : public I_CommListener {
 public:
  void OnConnect(I_Comm&) override { w.Change([&] { ++connects; }); }
  void OnDisconnect(I_Comm&) override { w.Change([&] { ++disconnects; }); }
  void OnReceive(I_Comm&, std::span<const std::uint8_t> b, int n) override {
    w.Change([&] { blocks.push_back(Text(b.first(static_cast<std::size_t>(n)))); });
  }
  std::vector<std::string> Blocks() {
    std::lock_guard lk(w.mu());
    return blocks;
  }
  net::testing::Waiter w;
  int connects = 0;
  int disconnects = 0;
  std::vector<std::string> blocks;
};

}  // namespace channels::testing
