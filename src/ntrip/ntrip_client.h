#pragma once
// NtripClient: the NTRIP 1.0 rover client. On every (re)connect it sends its request for a
// mount point, checks the caster's first reply ("ICY 200 OK" goes on; anything else is a
// refusal: reported, never delivered, and followed by the transport's reconnect back-off),
// hands every later block to its owner and sends the owner's data (the rover's position) back.
// It also fetches a caster's source table once on request. Built on ASyncTcpClientEx, whose
// strand runs the events. Made by NewNtripClient and owned by shared_ptr; settings may change
// from any thread and take effect at the next connection (RequestDisconnect or Reload).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/time_text.h"
#include "net/tcp_client.h"

namespace ntrip {

class NtripClient : public std::enable_shared_from_this<NtripClient> {
 public:
  using EventNtripClientBuffer = std::function<void(NtripClient&, const net::TcpBlock&)>;
  using EventNtripClient = std::function<void(NtripClient&)>;
  // (client, reason) when the caster answered the request with anything but "ICY 200 OK".
  using EventNtripClientRefused = std::function<void(NtripClient&, const std::string&)>;

  // The first reply accepted as an accept line.
  static constexpr std::string_view kIcyLine = "ICY 200 OK";
  static constexpr std::chrono::seconds kReconnectInterval{5};
  // Most bytes a source table may take; longer ones are cut.
  static constexpr std::size_t kMaxSourceTableBytes = 1 << 20;

  static std::shared_ptr<NtripClient> NewNtripClient();
  static std::shared_ptr<NtripClient> NewNtripClient(boost::asio::io_context& io);
  ~NtripClient();
  NtripClient(const NtripClient&) = delete;
  NtripClient& operator=(const NtripClient&) = delete;

  // Log type of the debug lines; empty: none.
  void SetLogTypeStr(std::string t);

  void Open();
  // Stops the transport and drops the request text. Returns at once, also while an event
  // runs on the strand (a block held up by a slow receiver, or the owner closing the client
  // from its own event): an owner released meanwhile must not wait for work it interrupts.
  // The event under way finishes on its own and none starts after it.
  void Close();
  // As Close, returning only once no event runs any more: for an owner whose callbacks are
  // not safe to run after it returns.
  void CloseAndWait();
  void Reload();
  void RequestDisconnect(std::string_view reason);
  // Disconnects when nothing was received for more than secs seconds.
  void CheckKickOut(int secs);
  // The block's size, or 0 when the connection's send queue refused it (counted there).
  int PostBuffer(const net::TcpBlock& block);

  struct SourceTable {
    std::string text;
    bool complete = false;  // "ENDSOURCETABLE" arrived
    std::string cut;        // why reading stopped early: "" (end or close), "time-out", "size"
  };
  // One fetch on a connection of its own: reads until "ENDSOURCETABLE", the caster's close or
  // the time-out, at most kMaxSourceTableBytes. Connect and read errors are returned.
  foundation::Result<SourceTable> GetSourceTable(foundation::Duration timeout);

  // "[user[:password]@]host:port"; always true.
  bool SetConnectString(std::string_view text);
  bool SetNtripClientUser(std::string user, std::string pass);
  bool SetRemoteAddress(std::string addr);
  bool SetRequestMountPoint(std::string mp);
  bool SetTrimNtripShake(bool on);
  void SetUserAgent(std::string ua);
  void SetOnRecvBuffer(EventNtripClientBuffer fn);
  void SetOnConnected(EventNtripClient fn);
  void SetOnDisconnected(EventNtripClient fn);
  void SetOnRefused(EventNtripClientRefused fn);

  // "[id]user:***@host:port/mount point", the secrets filled into its configured values masked.
  std::string String() const;
  std::string StatusString() const;
  int GetState() const;
  int GetRecvCnt() const;
  std::string GetPostHeader() const;
  // The request as pages show it: without its credentials, a password split into the mount
  // point masked too, and the secrets filled into its configured values.
  std::string ShownPostHeader() const;
  std::string LastFirstRecv() const;
  foundation::Time LastFirstRecvT() const;
  bool IsActive() const { return tcp_->IsActive(); }
  foundation::Time GetConnectedTime() const { return tcp_->GetConnectedTime(); }
  foundation::Time GetStartTime() const { return tcp_->GetStartTime(); }
  foundation::Time GetStopTime() const { return tcp_->GetStopTime(); }
  std::string LastDisreason() const { return tcp_->LastDisMsg(); }
  std::string GetWorkTimeInfo() const { return tcp_->GetWorkTimeInfo(); }
  std::string GetRemoteAddress() const { return tcp_->GetRemoteAddress(); }
  net::ASyncTcpClientEx& TcpClient() { return *tcp_; }

 private:
  explicit NtripClient(boost::asio::io_context& io);
  void Bind();
  void OnConnected();
  void OnRecv(const net::TcpBlock& block);
  void OnDisconnected();
  std::string BuildRequest(std::string_view mount) const;

  const std::shared_ptr<net::ASyncTcpClientEx> tcp_;

  mutable std::mutex mu_;  // every field below
  std::string LogTypeStr_;
  std::string RemoteAddress_, MountPoint_, User_, Pass_, authstr_, userAgent_;
  std::string postHeader_;
  bool trimNtripShake_ = false;
  int state_ = 0;
  int recvCnt_ = 0;
  std::string pending_;  // start of the first reply while it is shorter than the accept line
  std::string LastFirstRecv_;
  foundation::Time LastFirstRecvT_;
  EventNtripClientBuffer eventRecvBuffer_;
  EventNtripClient eventOnConnected_, eventOnDisconnected_;
  EventNtripClientRefused eventOnRefused_;
};

}  // namespace ntrip
