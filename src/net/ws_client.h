#pragma once
// A kept outgoing WebSocket connection (ws:// or wss:// with an origin).
//
// WsConnEx is one open connection: blocking reads and writes for any thread except the shared
// I/O threads, one frame written at a time (a second writer is refused, never queued).
// WsClient owns the connection loop: Start runs it on the calling thread until Stop; sends and
// pings go through DefaultWorkers() in the client's own group, so they leave in posting order.
// Clients are shared: make them with NewWsClient; callbacks are set before Start.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/error.h"
#include "runtime/monitor.h"

namespace net {

// Frame opcodes as message types.
inline constexpr int kWsTextMessage = 1;
inline constexpr int kWsBinaryMessage = 2;
inline constexpr int kWsPingMessage = 9;

// Ends a dial under way from another thread; the dial then fails at once instead of waiting
// for its time-out, and a dial armed after the cancel fails before it begins. Any thread.
class WsDialCancel {
 public:
  void Cancel();
  // For the dial: keeps its abort for a Cancel to run; false, keeping nothing, when cancelled
  // already.
  bool Arm(std::function<void()> abort);
  void Disarm();

 private:
  std::mutex mu_;
  bool cancelled_ = false;
  std::function<void()> abort_;
};

struct WsDialOptions {
  // Connect plus TLS and WebSocket handshakes; a peer that never answers fails the dial.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
  // A PEM file of extra trust anchors for wss; empty: the system's store. Certificates and
  // host names are always verified.
  std::string ca_file;
  // Lets another thread end the dial; none: only the time-out ends it.
  std::shared_ptr<WsDialCancel> cancel;
};

class WsConnEx {
 public:
  struct Impl;
  explicit WsConnEx(std::shared_ptr<Impl> impl);
  ~WsConnEx();
  WsConnEx(const WsConnEx&) = delete;
  WsConnEx& operator=(const WsConnEx&) = delete;

  // Reads until a whole data message arrives (control frames are answered and skipped);
  // every frame refreshes the last-receive time.
  [[nodiscard]] foundation::Result<std::pair<int, std::string>> ReceiveMessage();
  // "发送失败,多线程重入!" at once while another write runs on this connection.
  [[nodiscard]] foundation::Status SendWsMessage(int type, std::string_view bytes);
  [[nodiscard]] foundation::Status SendPingMessage();
  // More than d since the last frame began to arrive (or since the connect).
  bool CheckTimeOut(std::chrono::nanoseconds d) const;
  // Closes the socket; reads and writes in flight end with an error. Any thread.
  void Close();
  std::string RemoteAddr() const;

 private:
  std::atomic<std::uint32_t> sendingflag_{0};
  std::shared_ptr<Impl> impl_;
};

// Dials url with origin (no subprotocol).
[[nodiscard]] foundation::Result<std::shared_ptr<WsConnEx>> NewWsConnEx(
    const std::string& url, const std::string& origin, const WsDialOptions& options = {});

// The origin a URL implies: "ws://h/p" -> "http://h", "wss://h/p" -> "https://h", anything
// else "http://" and the text up to the first "/".
std::string WsOriginFromUrl(std::string_view url);

struct WsClientOptions {
  std::chrono::milliseconds ping_period{std::chrono::seconds(20)};
  std::chrono::milliseconds silence_limit{std::chrono::seconds(30)};
  // After a failed dial, and after a connection that ended before any message arrived or
  // sooner than short_link after it was made: a peer that takes each connection and drops it
  // at once is dialled no more often than after a refusal.
  std::chrono::milliseconds redial_wait{std::chrono::seconds(10)};
  std::chrono::milliseconds short_link{std::chrono::seconds(10)};
  WsDialOptions dial;
};

class WsClient : public std::enable_shared_from_this<WsClient> {
 public:
  using Fn = std::function<void(WsClient&)>;
  using MsgFn = std::function<void(WsClient&, int type, const std::string& bytes)>;
  using SendErrFn =
      std::function<void(WsClient&, int type, const std::string& bytes, const foundation::Error&)>;
  using ErrFn = std::function<void(WsClient&, const foundation::Error&)>;

  explicit WsClient(WsClientOptions options = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Runs the connection loop on the calling thread until Stop; a second Start while the loop
  // runs only logs "%s已经启动,不要重复开启".
  void Start();
  // Ends the loop; made while no loop runs, it ends the next Start at once instead.
  void Stop();
  // Polls until the loop has ended; false when d passed first.
  bool WaitFor(std::chrono::milliseconds d) const;
  // Closes the current connection; the first reason per connection is kept in dismsg.
  void RequestDisconnect(std::string_view reason);
  // Posts one frame to the pool for the connection current now; "尚未建立连接..." without a
  // connection, the pool's error when its queue refuses the frame. A failed write ends that
  // connection only, never a later one.
  [[nodiscard]] foundation::Status SendMsg(int type, std::string bytes);
  // Starts the ping and silence timers once (again after a Stop has ended them).
  void CheckStartPingTask();
  // Stores the URL and the origin (derived when empty); a change drops the connection.
  bool ConfigWsReqUrl(const std::string& url, const std::string& origin);
  std::string GetWsReqUrl() const;
  bool IsConnected() const { return connected_.load() == 1; }
  std::string RemoteAddr() const;
  bool Terminated() const { return terminated_.load() == 1; }
  int ConnNum() const { return conn_n_.load(); }
  std::string DisMsg() const;
  std::uint64_t ObjDNA() const { return objDNA_; }
  std::string origin_url() const;

  // Set before Start, not changed while the loop runs.
  std::string LogType;
  std::shared_ptr<runtime::MonitorSpeedSizeRec> Monitor_SendSize;
  std::shared_ptr<runtime::MonitorSpeedSizeRec> Monitor_RecvSize;
  MsgFn OnSent;
  SendErrFn OnSendErr;
  MsgFn OnRecv;
  Fn OnDis;
  Fn OnConnect;
  ErrFn OnConnectErr;

  // The connection in use, from the moment it is made (before OnConnect) until it ends.
  std::shared_ptr<WsConnEx> CurrentConn() const;

 private:
  std::shared_ptr<WsConnEx> EnsureConn();
  void EndConn();
  // As RequestDisconnect, but only while conn is still the current connection.
  void DisconnectConn(const std::shared_ptr<WsConnEx>& conn, std::string_view reason);
  void RunTimer(bool ping, std::uint64_t generation);
  // Tells of a failed dial, or of a connection that ended too soon, as the owner wants it told.
  void ReportConnectErr(const std::string& url, const foundation::Error& err);
  // Until the redial wait has passed, new parameters came or Stop.
  void WaitToRedial();

  const WsClientOptions options_;
  std::atomic<int> startflag_{0};
  std::atomic<int> pingktaskflag_{0};
  std::atomic<std::uint64_t> ping_generation_{0};
  std::atomic<int> closeflag_{0};
  const std::uint64_t objDNA_;
  std::atomic<int> connected_{0};
  std::atomic<int> terminated_{0};
  std::atomic<int> conn_n_{0};

  mutable std::mutex mu_;  // the texts and the connection reference
  std::string ws_req_url_;
  std::string origin_url_;
  std::string connected_remote_addr_;
  std::string dismsg_;
  std::shared_ptr<WsConnEx> conn_;
  std::shared_ptr<WsDialCancel> dialing_;  // of the dial under way, which Stop ends
  bool stop_before_start_ = false;         // a Stop while no loop ran, for the next Start
  std::condition_variable wake_;           // cuts the redial wait short: Stop, new parameters
  std::atomic<bool> redial_at_once_{false};  // the connection was dropped for new parameters
};

std::shared_ptr<WsClient> NewWsClient(WsClientOptions options = {});

}  // namespace net
