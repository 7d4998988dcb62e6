#pragma once
// Helpers of the channel tests: a channel double whose events the test raises and whose sends
// it records, and a listener that records every event.
#include <chrono>
#include <cstdint>
#include <functional>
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

// The process logger for the capture's lifetime; counts the lines of each text.
class LogLines {
 public:
  LogLines() : previous_(runtime::Log()) { runtime::SetLogger(sink_); }
  ~LogLines() { runtime::SetLogger(previous_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  int Count(std::string_view line) {
    std::lock_guard lk(sink_->w.mu());
    return CountLocked(line);
  }
  // Waits until the line has been logged at least n times.
  bool WaitCount(std::string_view line, int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return sink_->w.WaitUntil([&] { return CountLocked(line) >= n; }, limit);
  }
  // Every line so far, for failure messages.
  std::string Dump() {
    std::lock_guard lk(sink_->w.mu());
    std::string out;
    for (const auto& l : sink_->lines) out += l + "\n";
    return out;
  }
  bool Any(const std::function<bool(const std::string&)>& pred) {
    std::lock_guard lk(sink_->w.mu());
    for (const auto& l : sink_->lines) {
      if (pred(l)) return true;
    }
    return false;
  }

 private:
  int CountLocked(std::string_view line) const {
    int n = 0;
    for (const auto& l : sink_->lines) n += l == line ? 1 : 0;
    return n;
  }
  struct Sink final : runtime::ILogger {
    void Close() override {}
    void Emit(runtime::LogLevel, std::string_view, runtime::LogForm form, std::string_view format,
              std::span<const foundation::FmtArg> args, const std::source_location&) override {
      std::string line = form == runtime::LogForm::kFormat ? foundation::SprintfArgs(format, args)
                                                           : std::string(format);
      w.Change([&] { lines.push_back(std::move(line)); });
    }
    net::testing::Waiter w;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::shared_ptr<runtime::ILogger> previous_;
};

}  // namespace channels::testing
