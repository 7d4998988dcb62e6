#pragma once
// GnssCaster: the TCP listener under every NTRIP caster. Each accepted socket becomes a
// GnssCasterConn on its own strand with an asynchronous read loop: the first bytes go through
// an NtripRequest until the peer is identified as a server ("SOURCE") or a client ("GET"),
// then every block read is handed to the owner, an IGnssCasterProcessor, which decides on
// acceptance, sends the replies and moves the data. The listener keeps the online list, the
// counters, the send paths, the first disconnect reason and the idle rules.
// Made by GnssCaster::Make and owned by shared_ptr; connections keep their listener alive until
// they have closed. Processor calls for one connection run on its strand, never overlapping.
#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/error.h"
#include "foundation/time_text.h"
#include "net/net_info.h"
#include "net/tcp_socket.h"
#include "ntrip/ntrip_request.h"
#include "runtime/log_gate.h"

namespace ntrip {

class GnssCaster;
class GnssCasterConn;
using GnssCasterConnPtr = std::shared_ptr<GnssCasterConn>;

// The owner of a listener (a caster plug-in).
class IGnssCasterProcessor {
 public:
  virtual ~IGnssCasterProcessor() = default;
  // Size of the fresh buffer of each read of an identified client / server; 0 reads 1024.
  virtual std::size_t MakeNtripCltRecvBuff() = 0;
  virtual std::size_t MakeNtripSvrRecvBuff() = 0;
  // Bytes from a client (a block read, or one sentence sent behind the request); -1
  // disconnects it.
  virtual int OnNtripCltData(GnssCasterConn& conn, const net::TcpBlock& block,
                             std::int64_t recv_total, std::int64_t sent_total) = 0;
  // A decoded request; -1 refuses, any other value accepts. The processor sends the reply.
  virtual int OnNtripCltShake(GnssCasterConn& conn, NtripRequest& req) = 0;
  virtual int OnNtripSvrShake(GnssCasterConn& conn, NtripRequest& req) = 0;
  // 1 takes a new socket on; any other value closes it at once.
  virtual int OnNtripConnAccept(const boost::asio::ip::tcp::socket& sock) = 0;
  // The connection's read loop has ended.
  virtual void OnNtripConnDisconnected(GnssCasterConn& conn) = 0;
  virtual void OnNtripSvrData(GnssCasterConn& conn, const net::TcpBlock& block) = 0;
};

class GnssCasterConn : public std::enable_shared_from_this<GnssCasterConn> {
 public:
  using SendDoneFunc = std::function<void(std::size_t n, const foundation::Error* err)>;
  using SendDoneFunc2 = std::function<void(std::size_t n, const foundation::Time& start,
                                           const foundation::Error* err)>;
  // Most blocks waiting in the send queue; further pushes are dropped.
  static constexpr std::size_t kMaxQueuedBlocks = 1024;
  // Most blocks waiting for PostShared's writer; one write gathers at most kGatherBlocks.
  static constexpr std::size_t kMaxSharedBlocks = 4096;
  // Most bytes waiting for PostShared's writer (the write under way included), unless the
  // caster is told otherwise.
  static constexpr std::size_t kMaxSharedBytes = 1024 * 1024;
  static constexpr std::size_t kGatherBlocks = 64;
  // What a waiting block weighs at least, counted against the caster's total: a queue of many
  // small blocks holds their handles, so a block counts as the bounds above count it (4096
  // blocks fill a rover as 1 MiB does).
  static constexpr std::size_t kSharedBytesPerBlock = kMaxSharedBytes / kMaxSharedBlocks;
  // Reads of a connection not yet identified.
  static constexpr std::size_t kIdentifyReadSize = 64;
  // Send-buffer size asked for a socket whose peer has read (the kernel books twice this):
  // without it the kernel grows the buffer of a peer that never reads to megabytes.
  static constexpr int kSendBufferBytes = 64 * 1024;
  // Asked for every accepted socket until its peer has read (it acknowledged more than
  // kReadProofBytes, or it was written to directly). The kernel's buffers of many peers that
  // never read count against the host's TCP memory, and past its limit every send of the host
  // waits, those to readers first: ten thousand at the whole buffer passed it. A stream slow
  // enough never to prove a reader never needs more.
  static constexpr int kFirstSendBufferBytes = 16 * 1024;
  // A peer's kernel acknowledges whatever its receive buffer takes, read or not, so a socket
  // that filled and then took bytes again tells nothing. A peer that acknowledged more than
  // this has read: a receive buffer grows only as its owner reads, and the kernel's default
  // holds 128 KiB. A peer that never reads but asked for a bigger buffer than this holds that
  // much of its own memory to win one whole send buffer here.
  static constexpr std::uint64_t kReadProofBytes = 1024 * 1024;

  GnssCasterConn(std::shared_ptr<GnssCaster> caster, std::shared_ptr<net::TcpStream> stream);
  ~GnssCasterConn();
  GnssCasterConn(const GnssCasterConn&) = delete;
  GnssCasterConn& operator=(const GnssCasterConn&) = delete;

  // UseSendQueue: queued (the length, no error); else DirectlySendBuffer.
  std::pair<std::size_t, std::optional<foundation::Error>> SendBuffer(net::TcpBlock block);
  // Writes on the calling thread; a write error requests a disconnect.
  std::pair<std::size_t, std::optional<foundation::Error>> DirectlySendBuffer(
      std::span<const std::uint8_t> bytes);
  void PostSendBuffer(net::TcpBlock block);
  void PostSendBufferCb(net::TcpBlock block, SendDoneFunc2 cb);
  void PostSendBuffer2(net::TcpBlock block, SendDoneFunc cb);
  // Sends a shared block in call order without blocking any thread: written at once from the
  // calling thread when nothing waits, else queued for the connection's own writer on its
  // strand, which gathers the waiting blocks into one write. Any thread. Refused
  // ("连接已经关闭", "队列超过堆积数量[4096]！", "队列超过堆积字节数[1048576]！") when the
  // connection is closing or what waits leaves no room for the block (kMaxSharedBlocks
  // blocks, or kMaxSharedBytes bytes with it; a peer with nothing waiting always has room): a
  // peer that far behind is disconnected and counted (SlowDropCnt), the block dropped. A
  // failed write disconnects as DirectlySendBuffer does.
  // The block is only shared (its count raised) when it has to wait: rovers that keep up never
  // touch the count that every I/O thread's fan-out would otherwise contend on.
  foundation::Status PostShared(const net::TcpBlock& block);
  // The same for blocks that came together: one lock and one gathered write for all of them.
  // Only the room for the first is asked for: blocks that find it are taken whole, in order,
  // however many, and written as the peer takes them; else all are refused together.
  foundation::Status PostShared(std::span<const net::TcpBlock> blocks);
  // The same for an offerer that keeps what the peer has no room for: then nothing is taken
  // and nobody dropped (kNoRoom), and on_room runs once half the bound has gone out (on the
  // connection's strand, under no lock of it), so the offerer can offer the blocks again.
  // kRefused: the connection is closing.
  enum class Offered { kTaken, kNoRoom, kRefused };
  // on_room is copied only when kept: offers that find room cost no copy of it.
  Offered OfferShared(std::span<const net::TcpBlock> blocks,
                      const std::function<void()>& on_room);
  // For such an offerer: the peer is too slow, with blocks and bytes still kept for it;
  // they are counted as dropped and the peer disconnected and counted (SlowDropCnt).
  void DropTooSlow(std::int64_t blocks, std::int64_t bytes);
  // How long until the peer counts as taking nothing, zero once it does: its kernel has
  // acknowledged none of what waits for it for as long as a reader that keeps up with the
  // stream may show nothing (see GnssCaster::kNotReadingAfter). How a peer that reads slowly,
  // or stops for a while, is told from one that takes nothing, however long a write to it
  // lasts. nullopt when nothing waits, the connection is closing or the kernel does not say.
  // Any thread.
  std::optional<std::chrono::steady_clock::duration> TakingNothingIn(
      std::chrono::steady_clock::time_point now);
  // The pace, in bytes a second, of the stream the peer is handed, as its offerer last saw it
  // (bursts left out); 0, the default, when unknown. Any thread.
  void NoteStreamPace(std::uint64_t bytes_per_second) {
    streamPace_.store(bytes_per_second, std::memory_order_relaxed);
  }
  // Blocks queued by PostShared and not yet written (the write under way included).
  std::size_t SharedQueued() const;
  // Their bytes.
  std::size_t SharedQueuedBytes() const;
  // Bytes the kernel holds for the peer that it has not yet taken (sent or not); -1 once the
  // connection is closing. Any thread.
  std::int64_t KernelUnsent() const;

  // The one admission step of every caster. `admit` runs on the connection's strand, where its
  // read loop and its disconnect handling run too, and only while the connection is live; the
  // connection then counts as admitted, so its disconnect handling undoes what `admit` did. A
  // peer that left while its check was under way is thus never admitted, and one that leaves
  // after is undone by its own disconnect. `admit` runs under the processor, like every
  // processor call, and not at all once it is detached: it may use its owner without owning
  // it, so the owner is never let go on its own network thread. Any thread (runs at once on
  // the strand).
  void Admit(std::function<void()> admit);
  // The refusing end of the same step: `refuse` runs as `admit` would, without admitting.
  void Refuse(std::function<void()> refuse);
  // Any thread.
  bool IsAdmitted() const { return admitted_.load(); }

  // Keeps the reason of the first request and closes the socket in any case.
  void RequestDisconnect(std::string_view reason);
  // The same; true for the call whose reason was kept.
  bool DisconnectFirst(std::string_view reason);
  bool IsActive() const { return reqDisFlag_.load() == 0; }
  bool CheckRecvTimeOut(foundation::Duration d) const;
  bool CheckSendTimeOut(foundation::Duration d) const;
  foundation::Duration GetSendDelay() const;
  std::int64_t GetConnectSecs() const;

  std::string GetUserAgent() const;
  std::string GetNtripUser();
  std::string GetSessionInfo() const;
  std::string StatusString() const;
  std::string String() const;
  std::string GetRequestHeaderText() const;
  std::string GetMountPoint() const;

  const std::string& SessionId() const { return sessionid_; }
  std::uint32_t GetHandle() const { return handle_; }
  const std::string& FromAddr() const { return fromAddr_; }
  std::string GetDisInfo() const;
  void SetDisInfo(std::string text);
  std::int64_t RecvBytes() const { return recvbytes_.load(); }
  std::int64_t SendBytes() const { return sendbytes_.load(); }
  foundation::Time GetConnectTime() const;
  foundation::Time GetLastSentT() const;
  foundation::Duration GetLastSentConsume() const;
  // 0 not identified, 1 server, 2 client.
  std::uint8_t Type() const { return type_.load(); }
  GnssCaster& Caster() { return *caster_; }

  // Free for the owner; set and read from the processor calls of this connection.
  std::atomic<int> CheckRecvTimeOutFlag{0};
  std::atomic<std::int64_t> Tag{0};
  std::any TagPtr;

 private:
  friend class GnssCaster;
  struct Queued {
    net::TcpBlock block;
    SendDoneFunc cb;
    SendDoneFunc2 cb2;
  };

  void Start();
  // Strand only: drops the connection when its request is still incomplete at the deadline.
  void ArmRequestDeadline();
  void ReadNext();
  void OnRead(const boost::system::error_code& ec, const net::TcpBlock& block);
  // Strand only: hands one block read on; false when the connection is to end.
  bool TakeBlock(const net::TcpBlock& block);
  // Strand only: what a source sent is acknowledged now rather than after the kernel's own
  // delay.
  void AcknowledgeNow();
  // Strand only: the next read of a source, ReadEvery after this one.
  void ReadPaced();
  // Strand only: reads what waits, or waits for bytes when nothing does.
  void ReadWaiting();
  // Gives the socket its whole send buffer, once. The caller holds out_mu_ (which keeps the
  // descriptor open) and shows it: nothing called under the lock can take it again.
  void GrowSendBuffer(const std::unique_lock<std::mutex>& held);
  // Strand only: what a non-blocking read of readSize_ bytes gives; null when nothing waits, or
  // when the stream ended or failed, with ec set as an asynchronous read would set it.
  net::TcpBlock ReadAtOnce(boost::system::error_code& ec);
  // False when the connection is to end.
  bool FirstDecode(const net::TcpBlock& block);
  void Finish();
  void SetState(std::string_view step);
  void Enqueue(Queued q);
  void DrainQueue();
  struct Handed {
    foundation::Status status;
    bool no_room = false;  // refused for room only, and on_room kept
  };
  // PostShared and OfferShared (on_room set).
  Handed Hand(std::span<const net::TcpBlock> blocks, const std::function<void()>* on_room);
  // Under out_mu_, after every change of what waits: the caster's totals follow.
  void TellHeld();
  // What waits for the peer, and for how long the peer has taken none of it (the record the
  // stall rule keeps). With queued_only, a connection whose queue is empty is neither asked
  // nor recorded. nullopt: closing, or the kernel does not say. Any thread.
  struct Waiting {
    std::size_t bytes = 0, blocks = 0;  // queued
    int unsent = 0;                     // in the kernel
    std::chrono::steady_clock::duration idle{};
    // How long the peer may take nothing before it counts as a peer that never reads.
    std::chrono::steady_clock::duration patience{};
    bool fresh = false;  // the record began at this look
  };
  std::optional<Waiting> LookWaiting(std::chrono::steady_clock::time_point now, bool queued_only);
  // PostShared's writer, on the strand: takes the next batch and writes it.
  void WriteShared();
  void SharedWritten(std::size_t n, std::chrono::steady_clock::time_point t0);
  void StopShared();
  std::string BlockHex(std::size_t n) const;
  std::string BlockText(std::size_t n) const;
  // Built-in idle rule; the reason when it fires.
  std::optional<std::string> IdleReason(const foundation::Time& now, int limit_secs) const;
  // The stall rule; the reason when it fires. The listener's strand only.
  std::optional<std::string> StallReason(std::chrono::steady_clock::time_point now,
                                         foundation::Duration limit);

  const std::shared_ptr<GnssCaster> caster_;
  const std::shared_ptr<net::TcpStream> stream_;
  const std::uint32_t handle_;
  const std::string sessionid_;
  const std::string fromAddr_;
  std::atomic<std::uint8_t> type_{0};
  std::atomic<int> reqDisFlag_{0};
  std::atomic<std::uint8_t> shakeflag_{0};
  std::atomic<std::int64_t> recvbytes_{0};
  std::atomic<std::int64_t> sendbytes_{0};

  // Strand only: the parser and the bytes read before identification (for masked reasons).
  NtripRequest requestParser_;
  std::string identBytes_;
  bool finished_ = false;
  std::size_t readSize_ = 0;  // what the last read asked for
  std::atomic<bool> admitted_{false};
  std::unique_ptr<boost::asio::steady_timer> deadline_;
  std::unique_ptr<boost::asio::steady_timer> paceTimer_;
  bool sendBufferGrown_ = false;  // under out_mu_
  // After a send that found the socket full or a write that waited for room: the socket gets
  // its whole send buffer once the peer has acknowledged more than kReadProofBytes. The kernel
  // is asked only then, so a socket that keeps up costs nothing.
  void GrowIfRead(const std::unique_lock<std::mutex>& held);

  mutable std::mutex mu_;  // the fields below
  std::string disInfo_;
  std::string state_string_;
  std::string user_, pass_;
  bool userDecoded_ = false;
  std::string mountPoint_;
  std::string requestText_;
  std::string userAgent_;
  foundation::Time connecttime_, disconnecttime_, lastsendtime_, lastrecvtime_;
  foundation::Duration lastsendconsume_{};
  std::deque<Queued> queue_;
  bool draining_ = false;
  bool queueStopped_ = false;

  mutable std::mutex out_mu_;  // PostShared's queue: the fields below
  std::deque<net::TcpBlock> out_;
  std::size_t out_batch_n_ = 0;  // blocks in the write under way
  std::size_t out_bytes_ = 0;        // bytes of out_ and of the write under way
  std::size_t out_batch_bytes_ = 0;  // bytes of the write under way
  bool out_busy_ = false;        // a writer is scheduled or writing
  bool out_stopped_ = false;  // set before the socket is closed; no send follows it
  std::function<void()> on_room_;  // an offerer waiting for room
  std::size_t held_bytes_ = 0, held_blocks_ = 0;  // what the caster's totals count of this
  int fd_ = -1;               // the socket's descriptor, for sends under out_mu_
  std::vector<net::TcpBlock> out_batch_;  // strand only: the blocks being written

  // Under out_mu_: the peer's acknowledged bytes and the new bytes its window let out when
  // last seen, and since when it has had bytes waiting without taking any. Whoever looks first
  // after a change starts the record, so the more often it is looked at, the closer it follows
  // the peer. A look that finds nothing waiting starts none: time before bytes wait is not
  // time the peer left them untaken.
  bool stallSeen_ = false;
  std::uint64_t stallAcked_ = 0;
  std::uint64_t stallLetOut_ = 0;
  std::chrono::steady_clock::time_point stallSince_;
  std::uint32_t mostWindow_ = 0;  // the widest window the peer has offered, under out_mu_
  std::atomic<std::uint64_t> streamPace_{0};
};

class GnssCaster : public std::enable_shared_from_this<GnssCaster> {
 public:
  // Idle rule: checked every kCheckInterval, a peer silent for more than kIdleLimitSecs dropped.
  static constexpr std::chrono::seconds kCheckInterval{20};
  static constexpr int kIdleLimitSecs = 30;
  // A connection must complete its request this long after it was accepted, however slowly it
  // keeps sending; it is closed and counted (RequestTimeoutCnt) otherwise.
  static constexpr std::chrono::seconds kRequestDeadline{120};
  // A connection with bytes waiting for its peer is dropped once the peer has taken none of
  // them for this long (StallDropCnt), whatever the owner's idle rule; checked four times in
  // that time.
  static constexpr std::chrono::seconds kStallLimit{30};

  static std::shared_ptr<GnssCaster> Make();
  // The processor given here is in place before any connection can reach it, without the
  // processor lock: owners make their caster under a lock of their own that the processor's
  // operations take too.
  static std::shared_ptr<GnssCaster> Make(boost::asio::io_context& io,
                                          IGnssCasterProcessor* processor = nullptr);
  ~GnssCaster();
  GnssCaster(const GnssCaster&) = delete;
  GnssCaster& operator=(const GnssCaster&) = delete;

  // Set before Open.
  std::string LogTypeStr;
  int DebugMode = 0;
  bool UseSendQueue = false;
  std::shared_ptr<net::QebNetInfo> NetInfo;
  std::function<void(GnssCaster&, const foundation::Error&)> OnErr;
  // The owner's idle rule (true drops the connection); replaces the built-in rule.
  std::function<bool(GnssCasterConn&)> OnCheckConnTimeOutFunc;
  // Set in place of the processor's operations of the same names.
  std::function<int(GnssCasterConn&, NtripRequest&)> OnNtripSvrShake;
  std::function<int(GnssCasterConn&, NtripRequest&)> OnNtripCltShake;
  std::function<int(GnssCasterConn&, const net::TcpBlock&, std::int64_t, std::int64_t)>
      OnNtripCltData;
  std::function<void(GnssCasterConn&, const net::TcpBlock&)> OnNtripSvrData;
  std::function<void(GnssCasterConn&)> OnNtripConnDisconnected;
  // The context each accepted connection is run on (the listener's unless set, or when it gives
  // none): an owner that runs several contexts spreads its connections over them.
  std::function<boost::asio::io_context*()> ConnContext;

  std::atomic<std::int32_t> NtripCltOnlineCnt{0};
  std::atomic<std::int32_t> NtripSvrOnlineCnt{0};
  // Connections closed because their request was incomplete at the deadline.
  std::atomic<std::int64_t> RequestTimeoutCnt{0};
  // Admissions not made because the peer had gone (or was going) by then.
  std::atomic<std::int64_t> AdmissionGoneCnt{0};
  // Connections dropped because their peer took nothing for the stall limit.
  std::atomic<std::int64_t> StallDropCnt{0};
  // Blocks (and bytes) handed to PostShared that never reached their peer: refused by a full
  // or closed queue, or still waiting or part-written when the connection ended.
  std::atomic<std::int64_t> SharedDropCnt{0};
  std::atomic<std::int64_t> SharedDropBytes{0};
  // Connections dropped because their shared queue filled, or because they took nothing while
  // the queues of such peers together passed the total: peers that could not keep up.
  std::atomic<std::int64_t> SlowDropCnt{0};
  // Least time between two lines logging shared-queue drops.
  static constexpr std::chrono::seconds kDropLogEvery{10};
  // Counts a shared-queue drop of conn's, and logs it unless a line went out less than
  // kDropLogEvery ago. Any thread; takes no lock of the connection.
  void NoteSharedDrop(const GnssCasterConn& conn, std::int64_t blocks, std::int64_t bytes,
                      std::string_view why);

  // The processor is not owned; DetachProcessor waits for calls under way, so an owner calls
  // it before it goes (never from inside a processor call).
  void SetProcessor(IGnssCasterProcessor* p);
  void DetachProcessor();
  // A check of a connection made off the caster's threads (an outside authentication) holds
  // the connection, whose socket and timers belong to the owner's I/O context. Such a check
  // holds a ticket for as long as it holds the connection; DetachProcessor stops the checks'
  // calls (CheckStop) and waits until every ticket is let go, so no connection outlives that
  // context on another thread. A check that has not started lets go of its ticket on the stop
  // itself (a callback on CheckStop): the wait never depends on a worker being free. Null once
  // the processor is detached. Any thread.
  std::shared_ptr<void> CheckTicket();
  std::stop_token CheckStop() const;
  // Runs inside every admission, on the connection's strand, right after the owner's step: a
  // test holds an admission here while the owner goes. Any thread.
  void SetAdmissionProbe(std::function<void(GnssCasterConn&)> probe);

  bool SetAddress(std::string addr);
  bool SetID(std::string id);
  std::string Id() const;
  std::string Addr() const;
  // The bound "ip:port" while listening (for a listener on port 0).
  std::string ListenAddr() const;
  // The kick-out check's period (a running check takes it at once) and idle limit, and the
  // clock of connection times.
  void ConfigKickOut(foundation::Duration interval, int limit_secs);
  void ConfigClock(std::function<foundation::Time()> now);
  // The request deadline of connections accepted from now on.
  void ConfigRequestDeadline(foundation::Duration d);
  // The stall limit (a running check takes it at once).
  void ConfigStall(foundation::Duration limit);
  // A source's socket is read at most once in this time (kReadEvery unless set; zero: as
  // bytes come), all that waits in one turn of reads. A source whose kernel gathers its small
  // writes (as most do) sends each next batch only once the last was acknowledged, so what
  // is read is acknowledged at once: the source's held writes then come together and wait in
  // our socket until the next turn. Read as they come, a source of 1 KiB blocks every
  // millisecond costs a turn and a thread's wake per block. After a quiet spell the first
  // bytes are read as they come. Takes effect at the next read.
  static constexpr std::chrono::milliseconds kReadEvery{4};
  void ConfigReadEvery(std::chrono::nanoseconds d) { readEvery_.store(d.count()); }
  std::chrono::nanoseconds ReadEvery() const { return std::chrono::nanoseconds(readEvery_.load()); }
  // Most bytes a connection's shared queue holds before the peer counts as too slow
  // (GnssCasterConn::kMaxSharedBytes unless set); takes effect at once.
  void ConfigSharedQueueBytes(std::size_t bytes) { sharedMaxBytes_.store(bytes); }
  std::size_t SharedQueueBytes() const { return sharedMaxBytes_.load(); }
  // Most that the shared queues of peers taking nothing hold together, a block weighing at
  // least GnssCasterConn::kSharedBytesPerBlock (kMaxSharedTotalBytes unless set). Past it,
  // such peers are dropped as too slow (SlowDropCnt), those holding most first, until the rest
  // are within it; a peer that takes bytes is never dropped for it. A peer takes nothing once
  // its kernel has acknowledged none of what waits for it for kNotReadingAfter, however long
  // a write to it lasts: a rover that reads through a tiny window takes bytes all the while.
  // That time counts up to the peer's last answer only (unless it stopped answering): once a
  // window has shut, our kernel asks again ever later, and a reader that read is seen only then.
  // The time is longer than a reader's pauses (a receiver busy with a fix, a mobile link
  // changing cells: a second and a half is healthy), and short enough that what comes for
  // rovers that never read in that time is all they hold past the total. It is longer for a
  // peer on a slow stream: a shut window opens again only once its reader has freed a whole
  // segment (64 KiB on loopback), so a reader keeping up with a stream of a few kilobytes a
  // second shows its reads seconds apart. It waits for twice the time the stream's pace takes
  // to bring a segment, at most kStallLimit: what a rover that never reads holds meanwhile is
  // about two segments of the stream. Takes effect at once.
  static constexpr std::size_t kMaxSharedTotalBytes = 64 * GnssCasterConn::kMaxSharedBytes;
  static constexpr std::chrono::seconds kNotReadingAfter{3};
  // How often the shared queues are looked at while they pass the total.
  static constexpr std::chrono::milliseconds kLookHeldEvery{250};
  void ConfigSharedTotalBytes(std::size_t bytes);
  std::size_t SharedTotalBytes() const { return sharedTotalBytes_.load(); }
  // What all shared queues hold now, peers that read included. Any thread.
  std::int64_t SharedHeldBytes() const { return heldBytes_.load(); }
  std::int64_t SharedHeldBlocks() const { return heldBlocks_.load(); }
  // How many looks at the shared queues have run since the caster was made. Any thread.
  std::uint64_t HeldLooks() const { return heldLooks_.load(); }
  foundation::Duration StallLimit() const;
  foundation::Duration RequestDeadline() const;
  foundation::Time Now() const;

  // Listens and accepts until Close; a listen failure goes to OnErr and is returned.
  foundation::Status Open();
  // Stops listening and the checker; open connections stay. Never waits: any thread, the
  // caster's own handlers included.
  void Close();
  void RequestDisconnectAll(std::string_view reason);
  // For an owner that goes: stops listening, asks every connection to end and detaches the
  // processor. ForgetOnline follows once the owner's I/O threads have stopped.
  void Shutdown();
  // For the owner, once the I/O threads have stopped: connections whose close never ran leave
  // the online list, so they no longer keep the caster (and it them) alive.
  void ForgetOnline();
  void RangeOnlineList(const std::function<bool(GnssCasterConn&)>& fn);
  void RangeOnlineListSort(const std::function<bool(const GnssCasterConn&, const GnssCasterConn&)>& less,
                           const std::function<bool(GnssCasterConn&)>& fn);
  GnssCasterConnPtr FindCasterConn(std::uint32_t handle) const;
  int OnlineNum() const;
  // One walk of the idle rules over the online list.
  void CheckKickOut();

 private:
  friend class GnssCasterConn;
  GnssCaster(boost::asio::io_context& io, IGnssCasterProcessor* processor);
  // The next accept on the listener Open number gen made, unless it has been closed since.
  void AcceptNext(std::uint64_t gen);
  // Runs then(*this) on the strand once `after` has passed, unless the caster closes first.
  template <class Then>
  void ArmOnce(boost::asio::steady_timer& timer, foundation::Duration after, Then then);
  void ArmChecker();
  void ArmStallChecker();
  void CheckStalls();
  // Whether the shared queues together weigh more than the total.
  bool HeldOver() const;
  // A look at the shared queues, on the strand, unless one is under way. Any thread.
  void AskLookHeld();
  // The strand only: drops the peers taking nothing, heaviest first, while they weigh more than
  // the total, and looks again while the queues do.
  void LookHeld();
  void AddOnline(const GnssCasterConnPtr& c);
  void RemoveOnline(GnssCasterConn& c);
  std::vector<GnssCasterConnPtr> Snapshot() const;
  std::function<void(GnssCasterConn&)> AdmissionProbe() const;
  // Runs fn with the processor held (not when detached); false when there is none.
  template <class Fn>
  bool WithProcessor(Fn&& fn);

  boost::asio::io_context& io_;
  net::TcpStrand strand_;
  std::atomic<int> isTerminated_{1};
  mutable std::shared_mutex procMu_;
  IGnssCasterProcessor* processor_ = nullptr;

  mutable std::mutex mu_;  // the fields below
  std::string id_;
  std::string addr_;
  std::string listenAddr_;
  std::function<foundation::Time()> clock_;
  std::atomic<bool> hasClock_{false};  // clock_ is set
  foundation::Duration checkInterval_ = kCheckInterval;
  int limitSecs_ = kIdleLimitSecs;
  foundation::Duration requestDeadline_ = kRequestDeadline;
  foundation::Duration stallLimit_ = kStallLimit;
  std::unordered_map<std::uint32_t, GnssCasterConnPtr> onlinelist_;
  std::function<void(GnssCasterConn&)> admissionProbe_;
  struct Checks {
    std::mutex mu;
    std::condition_variable let_go;
    int held = 0;
    std::stop_source stop;
  };
  const std::shared_ptr<Checks> checks_ = std::make_shared<Checks>();
  // The listening socket, and which Open made it. Close shuts it on the caller's own thread:
  // it never waits for the strand, which a thread the caller holds up may be needed to run, and
  // a replacement on the same address binds as soon as Close returns.
  mutable std::mutex listenMu_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> listener_;
  std::uint64_t listenGen_ = 0;
  // Strand only.
  std::unique_ptr<boost::asio::steady_timer> checker_;
  std::unique_ptr<boost::asio::steady_timer> stallChecker_;
  runtime::LogGate drop_line_{kDropLogEvery};
  std::atomic<std::size_t> sharedMaxBytes_{GnssCasterConn::kMaxSharedBytes};
  std::atomic<std::size_t> sharedTotalBytes_{kMaxSharedTotalBytes};
  std::atomic<std::int64_t> readEvery_{
      std::chrono::duration_cast<std::chrono::nanoseconds>(kReadEvery).count()};
  std::atomic<std::int64_t> heldBytes_{0}, heldBlocks_{0};
  std::atomic<bool> heldLooking_{false};  // a look is posted, under way or armed
  std::atomic<std::uint64_t> heldLooks_{0};
  // Strand only: the next look, and the peers dropped by the last looks whose memory is to be
  // given back once they are gone (or after kGiveBackAfter).
  std::unique_ptr<boost::asio::steady_timer> heldLooker_;
  std::vector<std::weak_ptr<GnssCasterConn>> shed_;
  std::chrono::steady_clock::time_point shedAt_;
};

}  // namespace ntrip
