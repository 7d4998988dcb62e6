#pragma once
// Outgoing TCP connections on the shared io_context, each client on its own strand:
// - ASyncTcpClient keeps one connection alive (a new dial 5 s after a loss, every second after
//   a failed dial) and sends at once or through its send queue;
// - ASyncTcpClientEx does the same and reports failures by kind (1 read, 2 write, 3 connect);
// Both queue sends alike: at most 1024 blocks and 4 MiB per connection, one asynchronous write
// in flight on the client's strand; a block refused or lost with its connection is counted
// and logged (one line per client every 10 s at most).
// - TcpClt is the plain reconnecting client with writes on the caller's thread;
// - DoIoCopy / DoIoCopyEx copy one stream into another block by block with hooks.
// Every dial gives up after a time-out (10 s unless configured) and Stop never waits for a
// dial or a send queue. Clients are owned by shared_ptr (handlers keep them alive); set the
// callbacks before Start. Callbacks run on the client's strand unless noted.
#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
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
#include "net/tcp_socket.h"
#include "runtime/log_gate.h"
#include "runtime/monitor.h"

namespace net {

// Dials in place of the plain TCP dial: (network "tcp", address) to a connected socket. Runs
// on a worker thread and may block (the client does not wait for it when stopped).
using DialFunc = std::function<foundation::Result<boost::asio::ip::tcp::socket>(
    std::string_view network, std::string_view address)>;

// The state shared by the two reconnecting clients: strand, timer, current stream, times and
// the send queue.
class ReconnectBase {
 public:
  // Bounds of one connection's send queue: a peer that stops reading holds at most this much.
  static constexpr int kSendQueueSize = 1024;
  static constexpr std::size_t kSendQueueBytes = 4 * 1024 * 1024;
  // Least time between two lines logging dropped blocks.
  static constexpr std::chrono::seconds kDropLogEvery{10};

  virtual ~ReconnectBase() = default;

  std::uint32_t GetObjectID() const { return object_id_; }
  std::int64_t SendBytes() const { return sendBytes_.load(); }
  bool IsActive() const { return startflag_.load() == 1; }
  void SetAddress(std::string addr);
  std::string RemoteAddress() const;
  // The address as log lines show it (ShownDialAddress): what is dialled may be the front of a
  // connect string split inside its password.
  std::string ShownAddress() const;
  // Least time between a lost connection and the next dial; never under one second.
  void ConfigReconnectInterval(foundation::Duration d);
  void ConfigDialTimeout(foundation::Duration d);
  foundation::Time GetStartTime() const;
  foundation::Time GetStopTime() const;
  std::string LastDisMsg() const;
  std::optional<foundation::Error> LastConnectErr() const;
  // Blocks (and their bytes) dropped unsent: refused by a full queue, or still queued when
  // their connection was lost. Bytes waiting in the queue, the write under way included.
  std::int64_t DroppedBlocks() const { return dropped_.load(); }
  std::int64_t DroppedBytes() const { return dropped_bytes_.load(); }
  std::size_t QueuedBytes() const { return queued_bytes_.load(); }
  // For timers whose handlers must run in order with the client's own callbacks.
  const TcpStrand& Strand() const { return strand_; }

  std::uint16_t RecvBlockSize = kDefaultRecvBlockSize;
  bool UseQueueSend = true;
  DialFunc DailCb;

 protected:
  explicit ReconnectBase(boost::asio::io_context& io);
  std::shared_ptr<TcpStream> Stream() const;
  void SetStream(std::shared_ptr<TcpStream> s);
  void SetTime(foundation::Time& field, const foundation::Time& t);
  foundation::Time GetTime(const foundation::Time& field) const;
  void SetText(std::string& field, std::string text);
  // Dials RemoteAddress (DailCb on a worker when set). done runs on the strand unless the
  // loop of gen was cancelled meanwhile; it must hold the client alive.
  using DialDone =
      std::function<void(std::uint64_t gen, const foundation::Error*, std::shared_ptr<TcpStream>)>;
  void Dial(std::uint64_t gen, DialDone done);
  void After1s(std::function<void()> fn);
  // Strand: drops every pending handler of the current loop.
  void CancelLoop();
  // The start and stop steps both clients share. BeginStart: false (with the warning) when
  // already started, else marks the start and holds closeWg_ for the loop. RunLoop: runs the
  // loop's first step on the strand. BeginStop: sets IsTerminated_; false (with a debug line)
  // when not started, else marks the stop. EndLoop: on the strand runs close, drops the loop's
  // pending handlers and ends it; then, when asked to, waits for the loop unless called on the
  // strand.
  // keep holds the client alive for the strand's handler.
  bool BeginStart();
  void RunLoop(std::shared_ptr<void> keep, std::function<void(std::uint64_t gen)> step);
  bool BeginStop();
  void EndLoop(std::shared_ptr<void> keep, std::function<void()> close, bool wait = true);
  // Strand: ends the loop once (releases closeWg_).
  void End();
  // Strand: whether a finished dial belongs to the running loop (then it is no longer
  // pending); the stream of a stale one is closed.
  bool DialIsCurrent(std::uint64_t gen, const std::shared_ptr<TcpStream>& s);
  // Strand: a failed dial kept in LastConnectErr_ and told to on_fail.
  void RecordConnectErr(const foundation::Error& err, const std::function<void()>& on_fail);
  static bool SecsPassed(const foundation::Time& ref, int secs);

  // The send queue. QueueBlock: any thread; the block's size, or 0 when refused (full, or not
  // connected) and counted. The block only goes out on the connection of conn_gen_ it was
  // queued for: whatever a peer expects first on a new connection must come first.
  int QueueBlock(const TcpBlock& block);
  // Strand: drops (and counts) the blocks still waiting.
  void DropQueued();
  // Counts a drop, and logs it unless a line went out less than kDropLogEvery ago.
  void NoteDrop(std::int64_t blocks, std::int64_t bytes, std::string_view why);
  // Whether the current connection takes sends; strand or any thread.
  virtual bool SendOpen() const = 0;
  // Strand: a queued write failed on stream s.
  virtual void SendFailed(const std::shared_ptr<TcpStream>& s, const foundation::Error& err) = 0;
  virtual std::shared_ptr<ReconnectBase> KeepAlive() = 0;

  boost::asio::io_context& io_;
  TcpStrand strand_;
  const std::uint32_t object_id_;
  std::atomic<std::int64_t> sendBytes_{0};
  std::atomic<int> startflag_{0};
  std::atomic<bool> IsTerminated_{false};
  foundation::WaitGroup closeWg_;
  std::atomic<std::int64_t> reconnect_ns_{5'000'000'000};
  std::atomic<std::int64_t> dial_timeout_ns_{
      std::chrono::nanoseconds(kDefaultDialTimeout).count()};

  mutable std::mutex mu_;  // the fields below
  std::shared_ptr<TcpStream> stream_;
  std::string RemoteAddress_;
  std::string LastDisMsg_;
  std::optional<foundation::Error> LastConnectErr_;
  foundation::Time start_t_, stop_t_, lastSendTime_, LastRecvTime_, disTime_, connectTime_;

  // Strand only.
  std::uint64_t gen_ = 0;  // handlers of older loops drop themselves
  bool loop_running_ = false;
  std::unique_ptr<boost::asio::steady_timer> timer_;
  std::shared_ptr<DialOp> dial_;

  std::atomic<std::uint64_t> conn_gen_{0};  // grows on every connect
  std::atomic<int> queued_{0};
  std::atomic<std::size_t> queued_bytes_{0};
  std::atomic<std::int64_t> dropped_{0};
  std::atomic<std::int64_t> dropped_bytes_{0};
  runtime::LogGate drop_line_{kDropLogEvery};
  std::deque<TcpBlock> queue_;                   // strand only
  bool writing_ = false;                         // strand only

 private:
  void WriteNext();
};

class ASyncTcpClient : public ReconnectBase, public std::enable_shared_from_this<ASyncTcpClient> {
 public:
  static std::shared_ptr<ASyncTcpClient> NewASyncTcpClient();
  static std::shared_ptr<ASyncTcpClient> NewASyncTcpClient(boost::asio::io_context& io);

  std::function<void(ASyncTcpClient&)> OnConnected;
  std::function<void(ASyncTcpClient&)> OnDisconnected;
  std::function<void(ASyncTcpClient&)> OnConnectFail;
  std::function<void(ASyncTcpClient&, const TcpBlock&)> OnRecvBuffer;
  std::function<bool(ASyncTcpClient&)> BeforeConnectCb;

  bool Connected() const { return connected_.load(); }
  void Start();
  void Stop();
  // Closes a live connection; the client dials again after the interval.
  void BreakConnect();
  // Queue mode: queues (the length) or refuses when the queue is full (0, counted in
  // DroppedBlocks); direct mode: writes on the calling thread (the count written). 0 while not
  // connected. Blocks still queued when the connection is lost are dropped (and counted), so a
  // new connection begins with what is queued after its connect.
  int PostSendBuffer(const TcpBlock& block);
  void SendBufferDirect(std::span<const std::uint8_t> bytes);
  bool CheckRecvTimeOut(int secs) const;
  bool CheckSendTimeOut(int secs) const;
  bool CheckBreakConnectIfTimeOut(int secs);
  bool CheckBreakConnectIfRecvTimeOut(int secs);

 private:
  explicit ASyncTcpClient(boost::asio::io_context& io) : ReconnectBase(io) {}
  void Step(std::uint64_t gen);
  void OnDialed(std::uint64_t gen, const foundation::Error* err, std::shared_ptr<TcpStream> s);
  void ReadNext(std::uint64_t gen);
  void DisconnectStep();
  void CloseConn();
  bool SendOpen() const override { return connected_.load(); }
  void SendFailed(const std::shared_ptr<TcpStream>& s, const foundation::Error& err) override;
  std::shared_ptr<ReconnectBase> KeepAlive() override { return shared_from_this(); }

  std::atomic<bool> connected_{false};
  std::atomic<int> workingflag_{0};
};

class ASyncTcpClientEx : public ReconnectBase,
                         public std::enable_shared_from_this<ASyncTcpClientEx> {
 public:
  // Kinds of OnErrEvent.
  static constexpr int kErrRead = 1, kErrWrite = 2, kErrConnect = 3;

  static std::shared_ptr<ASyncTcpClientEx> NewASyncTcpClientEx();
  static std::shared_ptr<ASyncTcpClientEx> NewASyncTcpClientEx(boost::asio::io_context& io);

  std::function<void(ASyncTcpClientEx&)> OnConnected;
  std::function<void(ASyncTcpClientEx&)> OnDisconnected;
  std::function<void(ASyncTcpClientEx&)> OnConnectFail;
  std::function<void(ASyncTcpClientEx&, const TcpBlock&)> OnRecvBuffer;
  // (client, error, kind); kind 2 runs on the posting thread or the client's strand.
  std::function<void(ASyncTcpClientEx&, const foundation::Error&, int kind)> OnErrEvent;
  std::function<bool(ASyncTcpClientEx&)> BeforeConnectCb;

  bool Connected() const { return connectflag_.load() == 1; }
  foundation::Time GetConnectedTime() const;
  std::string GetRemoteAddress() const;
  std::string GetWorkTimeInfo() const;
  void Start();
  // Closes the connection and ends the loop; returns once no callback runs any more.
  void Stop();
  // The same, returning at once: a callback under way (a delivery held up by a slow receiver)
  // finishes on its own and none starts after it. For owners whose callbacks hold them weakly,
  // so that their release never waits on a delivery they are part of.
  void StopWithoutWaiting();
  // Records "[time]reason" (first request per connection) and closes the connection.
  void RequestDisconnect(std::string_view reason);
  // Not started: 0. Queue mode: queues (the length) or refuses (0, counted in DroppedBlocks)
  // when full or not connected; direct mode: writes now and gives the count.
  int PostSendBuffer(const TcpBlock& block);
  void SendBufferDirect(std::span<const std::uint8_t> bytes);
  bool CheckRecvTimeOut(int secs) const;
  bool CheckSendTimeOut(int secs) const;
  std::string CheckRecvTimeOutReason(int secs) const;
  bool CheckBreakConnectIfTimeOut(int secs);
  bool CheckBreakConnectIfRecvTimeOut(int secs);

 private:
  explicit ASyncTcpClientEx(boost::asio::io_context& io) : ReconnectBase(io) {}
  void StopLoop(bool wait);
  void Step(std::uint64_t gen);
  void OnDialed(std::uint64_t gen, const foundation::Error* err, std::shared_ptr<TcpStream> s);
  void ReadNext(std::uint64_t gen);
  // Strand: the next step a second from now, or the loop's end once stopped.
  void RetryIn1s(std::uint64_t gen);
  foundation::Time RecvRef() const;
  foundation::Time SendRef() const;
  void ReportErr(const foundation::Error& e, int kind);
  bool SendOpen() const override { return connectflag_.load() == 1; }
  void SendFailed(const std::shared_ptr<TcpStream>& s, const foundation::Error& err) override;
  std::shared_ptr<ReconnectBase> KeepAlive() override { return shared_from_this(); }

  std::atomic<int> connectflag_{0};
};

class TcpClt : public std::enable_shared_from_this<TcpClt> {
 public:
  static std::shared_ptr<TcpClt> NewTcpClt(std::string addr);
  static std::shared_ptr<TcpClt> NewTcpClt(std::string addr, boost::asio::io_context& io);

  std::function<void(TcpClt&, const foundation::Error&)> ConnectedFail;
  std::function<void(TcpClt&, const TcpBlock&)> AfterRecvBuf;
  std::function<void(TcpClt&)> AfterConnected;
  std::function<void(TcpClt&)> AfterDisconnected;
  // The buffer of each read (its size is the most read at once); a fresh 1024 bytes when unset.
  std::function<std::vector<std::uint8_t>()> OnMakeRecvBufFunc;
  std::shared_ptr<runtime::MonitorSpeedSizeRec> RecvMonitor;
  std::shared_ptr<runtime::MonitorSpeedSizeRec> SendMonitor;

  std::string GetRemoteAddr() const;
  bool SetAddress(std::string addr);
  void ConfigDialTimeout(foundation::Duration d);
  void Start();
  // Closes the connection ("STOP") and waits until the loop has ended.
  void Stop();
  bool Active() const { return startFlag_.load() == 1; }
  bool Connected() const { return connectedflag_.load() == 1; }
  // For timers whose handlers must run in order with the client's own callbacks.
  const TcpStrand& Strand() const { return strand_; }
  void RequestDisconnect(std::string_view reason);
  std::string DisReason() const;
  bool CheckRecvTimeOut(foundation::Duration d) const;
  // (count, error); -1 and "connection is not connected" without a connection.
  std::pair<int, std::optional<foundation::Error>> Write(std::span<const std::uint8_t> bytes);

 private:
  TcpClt(std::string addr, boost::asio::io_context& io);
  void Step(std::uint64_t gen);
  void ReadNext(std::uint64_t gen);
  void Lost();
  void End();
  void After(foundation::Duration d, std::uint64_t gen);

  TcpStrand strand_;
  std::atomic<int> startFlag_{0};
  std::atomic<bool> terminated_{false};
  std::atomic<int> connectedflag_{0};
  std::atomic<std::int64_t> dial_timeout_ns_{
      std::chrono::nanoseconds(kDefaultDialTimeout).count()};
  foundation::WaitGroup closeW_;
  mutable std::mutex mu_;
  std::shared_ptr<TcpStream> conn_;
  std::string addr_;
  std::string DisReason_;
  foundation::Time connecttime_, lastrecv_t_;
  // Strand only.
  std::uint64_t gen_ = 0;
  bool loop_running_ = false;
  bool lost_pause_ = false;
  std::unique_ptr<boost::asio::steady_timer> timer_;
  std::shared_ptr<DialOp> dial_;
};

// Hooks of one stream copy. on_err gets side 0 for the source's read, 1 for the destination's
// write. make_buf gives the buffer of each read (required). on_done is called once, last.
struct IoCopyHooks {
  std::atomic<std::int64_t>* counter = nullptr;
  std::function<void(const foundation::Error&, int side)> on_err;
  std::function<void()> on_done;
  std::function<std::vector<std::uint8_t>()> make_buf;
  std::function<void(const TcpBlock&)> on_data;
  // DoIoCopyEx only: what is written in place of each block; an empty result writes nothing.
  std::function<TcpBlock(const TcpBlock&)> convert;
};

// Copies src into dst until a read or write fails. Both streams must share one strand; the
// copy runs there asynchronously and this call returns at once.
void DoIoCopy(std::shared_ptr<TcpStream> dst, std::shared_ptr<TcpStream> src, IoCopyHooks hooks);
// As DoIoCopy, with the convert hook, and a missing source reported as "conn(from) is nil".
void DoIoCopyEx(std::shared_ptr<TcpStream> dst, std::shared_ptr<TcpStream> src,
                IoCopyHooks hooks);

}  // namespace net
