#pragma once
// ProxyTcp: listens on a front-end address and, for every accepted connection, dials the back
// end and relays both ways until either side ends, with hooks on the bytes of each direction
// and a rewrite hook for what the back end sends. Both connections of a session share one
// strand; the two copies run there asynchronously. Owned by shared_ptr; hooks are set before
// Open. Sessions outlive Close and end with their connections.
#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/process_numbers.h"
#include "net/tcp_socket.h"

namespace net {

// One relayed session. The first disconnect reason is kept.
class ProxyTcpRec {
 public:
  std::shared_ptr<TcpStream> Frontend_conn;
  std::shared_ptr<TcpStream> Backend_conn;
  std::atomic<std::int64_t> frontend_recvsize{0};  // bytes written to the front end
  std::atomic<std::int64_t> backend_recvsize{0};   // bytes written to the back end
  std::any Tag;                                    // the owner's; set from a hook

  const std::string& SessionId() const { return sessionid_; }
  std::string DisReason() const;
  // Records the reason unless one was recorded before; closes both connections.
  void RequestDisconnect(std::string_view reason);

 private:
  friend class ProxyTcp;
  std::atomic<int> disFlag_{0};
  mutable std::mutex mu_;
  std::string DisReason_;
  std::string sessionid_;
};

class ProxyTcp : public std::enable_shared_from_this<ProxyTcp> {
 public:
  static std::shared_ptr<ProxyTcp> NewProxyTcp();
  static std::shared_ptr<ProxyTcp> NewProxyTcp(boost::asio::io_context& io);

  std::atomic<std::int32_t> OnlineCnt{0};
  // Listen, accept and back-end dial failures (the proxy's strand or a session's).
  std::function<void(const foundation::Error&)> OnErrFunc;
  std::function<void()> OnListenSucc;
  // Non-zero: the owner has taken the connection (moved the socket out) and no session is made.
  std::function<int(boost::asio::ip::tcp::socket&)> OnHandleFrontendConnFunc;
  std::function<void(ProxyTcpRec&, const TcpBlock&)> OnFrontendRecv;
  std::function<void(ProxyTcpRec&, const TcpBlock&)> OnBackendRecv;
  // What reaches the front end in place of each back-end block; empty: nothing for it.
  std::function<TcpBlock(ProxyTcpRec&, const TcpBlock&)> OnBackendRecvBufConvert;
  // Once per session, after both copies ended and it left the table.
  std::function<void(ProxyTcpRec&)> OnDisconnected;

  bool SetFrontendAddr(std::string addr);
  bool SetBackendAddr(std::string addr);
  std::string GetFrontendAddr() const;
  std::string GetBackendAddr() const;
  // The bound front-end address while listening ("ip:port").
  std::string ListenAddr() const;
  bool GetActive() const { return !terminated_.load(); }
  std::size_t SessionCount() const;

  // Runs the listen loop (listening again 10 s after a failed listen) and returns after Close.
  void Open();
  // Open without waiting: the listen loop runs on the proxy's strand until Close. A Close made
  // after Start returns always ends that loop, so an owner that orders the two under its own
  // lock decides which comes first.
  void Start();
  // Stops accepting; the front-end address is free once it returns. Any thread.
  void Close();
  // Drops the listener; the loop listens again on the current front-end address.
  void BreakConnect();
  // Ends every session, those whose back-end dial is still under way included, until the
  // next Start.
  void EndSessions(std::string_view reason);

 private:
  explicit ProxyTcp(boost::asio::io_context& io);
  void Loop();
  void AcceptNext();
  void StartSession(boost::asio::ip::tcp::socket sock, TcpStrand strand);
  void DropListener();

  boost::asio::io_context& io_;
  TcpStrand strand_;
  std::atomic<bool> terminated_{true};
  foundation::WaitGroup closeW_;
  mutable std::mutex mu_;
  std::string frontend_addr_, backend_addr_, listen_addr_;
  std::map<std::string, std::shared_ptr<ProxyTcpRec>> sessions_;
  std::string endReason_;
  bool ending_ = false;  // EndSessions until the next Start
  // Set and reset on the strand; shut and used under listenMu_, as Close shuts it from any
  // thread.
  std::mutex listenMu_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> frontend_;
  // Strand only.
  std::unique_ptr<boost::asio::steady_timer> timer_;
  bool running_ = false;
};

}  // namespace net
