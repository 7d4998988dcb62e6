#pragma once
// TcpServer: a TCP listener for many clients on one io_context. Every accepted connection
// (TcpServerClientConnection) lives on its own strand with an asynchronous receive loop, keeps
// the first reason it was closed for, and sends either at once on the caller's thread or
// through its own queue (at most 1024 blocks, one write in flight). The server keeps the
// online table by process-unique handle, closes idle connections (kick-out) and the oldest
// ones above a maximum online count, and broadcasts one shared block to all.
// Made by NewTcpServerEx and owned by shared_ptr; settings and callbacks are set before Start
// (the numeric settings may also change later). Connections keep their server alive.
#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.h"
#include "foundation/process_numbers.h"
#include "foundation/time_text.h"
#include "net/net_info.h"
#include "net/tcp_socket.h"
#include "runtime/log_gate.h"
#include "runtime/monitor.h"

namespace net {

class TcpServer;

class TcpServerClientConnection : public std::enable_shared_from_this<TcpServerClientConnection> {
 public:
  // (count written, error or null) after a queued block's write.
  using SendDoneFunc = std::function<void(std::size_t n, const foundation::Error* err)>;
  // As SendDoneFunc, with the time the write began.
  using SendDoneFunc2 = std::function<void(std::size_t n, const foundation::Time& start,
                                           const foundation::Error* err)>;

  // Most blocks, and most bytes, waiting in one connection's send queue (the write under way
  // included): a peer that reads slowly or not at all holds no more than this.
  static constexpr int kMaxQueuedBlocks = 1024;
  static constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;

  TcpServerClientConnection(std::shared_ptr<TcpStream> stream, std::shared_ptr<TcpServer> owner);
  ~TcpServerClientConnection();

  // The receive loop (asynchronous, on the connection's strand); called once by the server.
  void Start();

  // Queue mode (the server's UseQueueSend): PostSendBuffer; else DirectlySendBuffer's error.
  foundation::Status Send(const TcpBlock& block);
  // Writes the whole block on the calling thread.
  std::pair<std::size_t, std::optional<foundation::Error>> DirectlySendBuffer(
      std::span<const std::uint8_t> bytes);
  // Queues the block; a refusal ("任务已经请求停止！", "队列超过堆积数量[1024]！",
  // "队列超过堆积字节数[4194304]！") is returned and kept in LastWarning.
  foundation::Status PostSendBuffer(const TcpBlock& block);
  foundation::Status PostSendBufferFunc(const TcpBlock& block, SendDoneFunc cb);
  foundation::Status PostSendBufferFunc2(const TcpBlock& block, SendDoneFunc2 cb);

  // Records the reason unless one was recorded before, then closes the socket.
  void RequestDisconnect(std::string_view reason);
  // Silent for more than seconds whole seconds (or never active): a disconnect request.
  void checkKickOut(int seconds);

  std::uint32_t GetHandle() const { return handle_; }
  const std::string& GetRemoteAddr() const { return remoteAddr_; }
  foundation::Time GetConnectedTime() const;
  foundation::Time GetDisTime() const;
  foundation::Time GetLastActivityT() const;
  foundation::Duration GetTimeOut() const;
  std::string GetDisReason() const;
  std::string LastWarning() const;
  std::int64_t RecvBytes() const { return recvbytes_.load(); }
  std::int64_t SendBytes() const { return sendbytes_.load(); }
  // Bytes in the send queue, the write under way included.
  std::size_t QueuedBytes() const { return queued_bytes_.load(); }
  // "状态:在线, 连接时长:..." or "状态:离线(<reason>), 连接时长:...", then
  // ",sendbytes:<size>, recvbytes:<size>".
  std::string Status() const;

  runtime::MonitorSpeedSizeRec& SendMonitor() { return *send_monitor_; }
  runtime::MonitorSpeedSizeRec& RecvMonitor() { return *recv_monitor_; }

  // For the owner: a value of its own, and a callback after the connection left the online
  // table (before the server's OnDisEvent). Set from OnConnEvent at the latest.
  std::any TagPtr;
  std::function<void(TcpServerClientConnection&)> OnDisEvent;

 private:
  friend class TcpServer;
  struct Queued {
    TcpBlock block;
    SendDoneFunc cb;
    SendDoneFunc2 cb2;
  };

  bool RecordReason(std::string_view reason);
  void ReadNext();
  void DoClose();
  foundation::Status Enqueue(Queued q);
  void WriteNext();
  void SetConnectTime(const foundation::Time& t);

  const std::uint32_t handle_;
  std::shared_ptr<TcpStream> stream_;
  std::shared_ptr<TcpServer> owner_;
  const std::string remoteAddr_;
  std::atomic<int> closeFlag_{0};
  std::atomic<std::int64_t> recvbytes_{0};
  std::atomic<std::int64_t> sendbytes_{0};
  std::shared_ptr<runtime::MonitorSpeedSizeRec> send_monitor_;
  std::shared_ptr<runtime::MonitorSpeedSizeRec> recv_monitor_;

  mutable std::mutex mu_;  // the times, texts below
  foundation::Time connecttime_, distime_, lastsendtime_, lastrecvtime_;
  std::string disReason_;
  std::string lastWarning_;

  // The send queue; strand only, except the count and the stop flag.
  std::deque<Queued> queue_;
  bool writing_ = false;
  std::atomic<int> queued_{0};
  std::atomic<std::size_t> queued_bytes_{0};
  std::atomic<bool> queue_stopped_{false};
  bool closed_ = false;  // strand only: DoClose ran
};

using TcpConnPtr = std::shared_ptr<TcpServerClientConnection>;

class TcpServer : public std::enable_shared_from_this<TcpServer> {
 public:
  // A server not started: receive blocks of 1024 bytes, no maximum, no kick-out, direct
  // sending, no monitors, no callbacks.
  static std::shared_ptr<TcpServer> NewTcpServerEx(std::string id);
  static std::shared_ptr<TcpServer> NewTcpServerEx(std::string id, boost::asio::io_context& io);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Settings read by the connections; set before Start.
  std::string LogTypeStr;
  std::uint16_t BlockRecvSize = kDefaultRecvBlockSize;
  bool UseQueueSend = false;
  // Above 0: connections count their bytes in the monitors. A status page may switch it while
  // connections run.
  std::atomic<int> MonitorFlag{0};
  // When set: every connection counts its connect and disconnect, reads and writes in it.
  std::shared_ptr<QebNetInfo> NetInfo;
  std::function<void(TcpServerClientConnection&, const TcpBlock&)> OnRecvBufEvent;
  std::function<void(TcpServerClientConnection&)> OnDisEvent;
  std::function<void(TcpServerClientConnection&)> OnConnEvent;
  std::function<void(TcpServer&, const foundation::Error&)> OnErr;

  const std::string& Id() const { return id_; }
  // False when unchanged; else stored, and a started server restarts on it.
  bool SetAddress(std::string addr);
  // False when unchanged; takes effect at the next accepted connection.
  bool SetMaxOnline(std::uint32_t n);
  bool GetActive() const { return startFlag_.load() == 1; }
  std::uint32_t GetOnlineCnt() const { return onlineCount_.load(); }
  std::uint32_t GetMaxOnline() const { return maxOnline_.load(); }
  std::string GetAddr() const;
  // The bound address ("ip:port") while listening, for servers started on port 0.
  std::string ListenAddr() const;
  // "<finished>/<begun> r:<under way>"
  std::string GetSendStatus() const;

  // Idle kick-out after more than seconds; also sets the check interval to half of it when
  // none is set. False when unchanged.
  bool ConfigKickTimeOut(int seconds);
  // The kick-out task's period; under a second: no task. False when unchanged.
  bool ConfigCheckTimeoutInterval(int seconds);
  std::chrono::seconds CheckTimeoutInterval() const;
  int CheckTimeoutTaskCnt() const { return checkTimeoutTaskCnt_.load(); }

  // Online connections by handle, ascending, until fn returns false; the position where it
  // did, or the count.
  int RangeOnlineList(const std::function<bool(TcpServerClientConnection&)>& fn);
  TcpConnPtr FindConnByHandle(std::uint32_t handle) const;
  bool RequestDisByHandle(std::uint32_t handle, std::string_view reason);
  void DisconnectAll();

  // Listens and starts accepting. A listen failure goes to OnErr and is returned, and the
  // server stays inactive. Nothing when already started.
  foundation::Status Start();
  // Start, then waits until the accept loop has ended (by Stop).
  foundation::Status StartSync();
  // Stops accepting, asks every connection to close and waits for the accept loop.
  // Connections leave the online table as their receive loops end.
  void Stop();

  // Send on every online connection; the number of refusals.
  int Send2All(const TcpBlock& block);
  // Blocks (and their bytes) handed to a connection's send queue and never written: refused by
  // a full or stopped queue, or still waiting when the connection ended (a failed write ends
  // it); for the failed write itself, the bytes that did not go out.
  std::int64_t DroppedBlocks() const { return dropped_.load(); }
  std::int64_t DroppedBytes() const { return dropped_bytes_.load(); }
  // Least time between two lines logging dropped blocks.
  static constexpr std::chrono::seconds kDropLogEvery{10};

  // The clock of connect, activity and kick-out times (foundation::Now by default).
  void ConfigClock(std::function<foundation::Time()> now);
  foundation::Time Now() const;

 private:
  friend class TcpServerClientConnection;
  TcpServer(std::string id, boost::asio::io_context& io);

  void AcceptNext();
  void OnAccepted(const boost::system::error_code& ec, boost::asio::ip::tcp::socket sock,
                  TcpStrand strand);
  void CheckMaxOnline();
  void addOnline(const TcpConnPtr& c);
  void removeOnline(TcpServerClientConnection& c);
  void StartKickTask();
  std::vector<TcpConnPtr> Snapshot() const;
  void EndAcceptLoop();
  // Counts a drop, and logs it unless a line went out less than kDropLogEvery ago.
  void NoteDrop(std::int64_t blocks, std::int64_t bytes, std::string_view why);

  boost::asio::io_context& io_;
  const std::string id_;
  const std::uint32_t dna_;
  std::atomic<int> sendCnt0_{0};
  std::atomic<int> sendCnt1_{0};
  std::atomic<std::int64_t> dropped_{0};
  std::atomic<std::int64_t> dropped_bytes_{0};
  runtime::LogGate drop_line_{kDropLogEvery};
  mutable std::mutex mu_;  // addr_, listen_addr_, clock_, acceptor_ handle, online_
  std::string addr_;
  std::string listen_addr_;
  std::function<foundation::Time()> clock_;
  TcpStrand accept_strand_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;  // accept strand only
  std::unique_ptr<boost::asio::steady_timer> retry_timer_;    // accept strand only
  foundation::WaitGroup closeW_;
  std::atomic<bool> accept_running_{false};
  std::atomic<bool> isTerminated_{false};
  std::atomic<int> startFlag_{0};
  std::atomic<int> timeout_sec_kick_{0};
  std::atomic<int> checkTimeoutTaskCnt_{0};
  std::atomic<int> checkTimeoutIntervalDNA_{0};
  std::atomic<int> checkTimeoutInterval_{0};  // seconds
  std::atomic<std::uint32_t> maxOnline_{0};
  std::map<std::uint32_t, TcpConnPtr> online_;
  std::atomic<std::uint32_t> onlineCount_{0};
};

}  // namespace net
