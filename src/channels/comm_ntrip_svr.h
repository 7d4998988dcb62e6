#pragma once
// Upload channels that push a stream to an NTRIP caster as its source:
// - "ntripsvr://<password>@<host:port>/<mount>[/<receive time-out s>]" speaks NTRIP 1.0
//   ("SOURCE"), bytes written as they are;
// - "ntrip2svr://[<user>[:<password>]@]<host:port>/<mount>" speaks NTRIP 2.0 ("POST"), each
//   Send one chunk of the chunked transfer coding.
// Each keeps one reconnecting connection and sends its request on every new connection. The
// caster's reply decides, by the rule and wait every uploader shares (SourceReplyWait): an
// accept line ("ICY 200 OK" or an HTTP 200 status line) lets data through; anything else closes
// the connection and doubles the wait before the next dial (up to kMaxBackOff), and data handed
// to Send meanwhile is dropped. What the caster sends reaches the listeners. Owned by
// shared_ptr; events run on the connection's strand.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>

#include "channels/comm.h"
#include "net/tcp_client.h"

namespace ntrip {
class SourceReplyWait;
}  // namespace ntrip

namespace channels {

class CommNtripUpload : public I_Comm, public std::enable_shared_from_this<CommNtripUpload> {
 public:
  static constexpr std::chrono::seconds kReconnectInterval{5};
  static constexpr std::chrono::seconds kMaxBackOff{60};

  ~CommNtripUpload() override;

  void AddListener(const ListenerOwner& listener) override { listeners_.Add(listener); }
  void RemoveListener(I_CommListener* listener) override { listeners_.Remove(listener); }
  // The data bytes written; 0 while not connected or not yet accepted by the caster.
  int Send(std::span<const std::uint8_t> bytes, int n) override;
  void Start() override;
  // Safe from a listener callback: on the connection's own strand the close does not wait
  // for the task that delivers the event.
  void Stop() override;

  bool Connected() const { return client_->Connected(); }
  // Whether the caster accepted the request on the current connection.
  bool Accepted() const { return accepted_.load(); }
  // The wait between a lost connection and the next dial: the base interval, doubled per
  // refusal in a row.
  std::chrono::milliseconds CurrentBackOff() const {
    return std::chrono::milliseconds(backoff_ms_.load());
  }
  // The base reconnect interval (5 s; at least 1 s); shortened by tests.
  void ConfigReconnectInterval(std::chrono::milliseconds d);
  std::string GetDisInfo() const { return client_->LastDisMsg(); }
  std::uint32_t ObjectID() const { return client_->GetObjectID(); }
  // Blocks dropped unsent: the send queue was full, or the connection was lost first.
  std::int64_t GetDropCount() const { return client_->DroppedBlocks(); }
  std::size_t QueuedBytes() const { return client_->QueuedBytes(); }

 protected:
  CommNtripUpload();
  // Wires the connection's events; called once by the maker after construction.
  void Bind();
  virtual std::string BuildRequest() const = 0;
  // The bytes on the wire for one Send of data.
  virtual std::vector<std::uint8_t> Frame(std::span<const std::uint8_t> data) const = 0;
  // The protocol's own steps; the base does the reply check and the listeners.
  virtual void OnConnectedExtra() {}
  // False: the block goes to no listener.
  virtual bool OnBlockExtra(const net::TcpBlock&) { return true; }
  virtual void OnDisconnectedExtra() {}
  virtual std::string Text() const = 0;

  std::shared_ptr<net::ASyncTcpClient> client_;

 private:
  void OnConnected();
  void OnBlock(const net::TcpBlock& block);
  void OnVerdict(int verdict, const std::string& line, std::string reply);
  void OnDisconnected();

  CommListeners listeners_;
  std::shared_ptr<ntrip::SourceReplyWait> reply_wait_;  // set by Bind
  std::mutex mu_;                                       // the request
  std::string postHeader_;
  std::atomic<bool> accepted_{false};
  std::atomic<std::int64_t> base_ms_{5000};
  std::atomic<std::int64_t> backoff_ms_{5000};
};

// NTRIP 1.0 source upload.
class CommNtripSvr : public CommNtripUpload {
 public:
  using ClientEvent = std::function<void(net::ASyncTcpClient&)>;
  using ClientRecvEvent = std::function<void(net::ASyncTcpClient&, const net::TcpBlock&)>;

  static constexpr std::string_view kUserAgent = "Quellorbinax/1.0.1";

  static runtime::Owner<CommNtripSvr> NewCommNtripSvr(std::string password, std::string address,
                                                       std::string mountpoint);
  ~CommNtripSvr() override;

  int Send(std::span<const std::uint8_t> bytes, int n) override;
  // Seconds without a received block after which the connection is closed; 0 or less: none.
  void SetRecvTimeOut(int secs);
  int RecvTimeOut() const { return recvTimeOutSec_.load(); }
  // The period of the receive time-out check (1 s); shortened by tests.
  void ConfigCheckInterval(std::chrono::milliseconds d) { check_ms_.store(d.count()); }
  // Set before Start; called before the listeners.
  void SetOnRecv(ClientRecvEvent fn);
  void SetOnDisEvent(ClientEvent fn);
  void SetOnConnectedEvent(ClientEvent fn);
  // -1: resets the counters (""); 0: "conn num:%d, send size:%s, first:%s"; 10: the first
  // block of the current connection; otherwise "".
  std::string QryStatus(int code);
  // "[id]***:address/mount": the password never shows.
  std::string String() const { return Text(); }

 protected:
  std::string BuildRequest() const override;
  std::vector<std::uint8_t> Frame(std::span<const std::uint8_t> data) const override;
  void OnConnectedExtra() override;
  bool OnBlockExtra(const net::TcpBlock& block) override;
  void OnDisconnectedExtra() override;
  std::string Text() const override;

 private:
  template <class T, class... Args>
  friend runtime::Owner<T> runtime::MakeOwner(Args&&... args);
  CommNtripSvr(std::string password, std::string address, std::string mountpoint);
  void StartCheck();
  void ArmCheck();
  void OnCheck();

  const std::string authstr_, address_, mountpoint_;
  std::atomic<int> recvTimeOutSec_{0};
  std::atomic<bool> taskflag_{false};
  std::atomic<std::int64_t> check_ms_{1000};
  std::atomic<int> status_connect_cnt_{0};
  std::atomic<std::int64_t> status_send_size_{0};
  mutable std::mutex ev_mu_;  // the fields below
  std::string firstRecv_;
  ClientRecvEvent onRecvEvent_;
  ClientEvent onDisEvent_, onConnectedEvent_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
};

// NTRIP 2.0 source upload with chunked transfer.
class CommNtripSvrV2 : public CommNtripUpload {
 public:
  static constexpr std::string_view kUserAgent = "NTRIP Quellorbinax/2.0";

  static runtime::Owner<CommNtripSvrV2> NewCommNtripSvrV2(std::string user, std::string pass,
                                                           std::string address,
                                                           std::string mountpoint);
  // Base64 of "user:password", sent on every request, also for empty credentials.
  const std::string& AuthStr() const { return authstr_; }

 protected:
  std::string BuildRequest() const override;
  std::vector<std::uint8_t> Frame(std::span<const std::uint8_t> data) const override;
  std::string Text() const override;

 private:
  template <class T, class... Args>
  friend runtime::Owner<T> runtime::MakeOwner(Args&&... args);
  CommNtripSvrV2(std::string user, std::string pass, std::string address, std::string mountpoint);

  const std::string user_, address_, mountpoint_, authstr_;
};

// The channels of "ntripsvr://" and "ntrip2svr://" commands; null when the command is
// refused (another scheme; for 1.0 what ntrip::ParseNtripSvrConnectString refuses, a password
// holding "@" included, or no mount point; no "/" after the address for 2.0).
runtime::Owner<CommNtripSvr> NewCommNtripSvrFromCmd(std::string_view command);
runtime::Owner<CommNtripSvrV2> NewCommNtripSvrV2FromCmd(std::string_view command);

}  // namespace channels
