/*
 * Accepts TCP clients on one strand and serves each on a strand of its own. A connection passes
 * through OnAccepted, addOnline and Start, then loops in ReadNext until a read or the receive
 * callback fails; DoClose then empties the send queue and takes it out of the online table. Other
 * paths only record a reason and close the socket, leaving the cleanup to that loop. Queued sends
 * reserve room on the caller's thread and are written one at a time on the strand. The server's
 * mutex may be taken while holding a connection's, not the other way round.
 */
#include "net/tcp_server.h"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "foundation/bytes.h"
#include "foundation/files.h"
#include "foundation/gofmt.h"
#include "net/io_runner.h"
#include "runtime/fault.h"
#include "runtime/logger.h"
#include "runtime/time_wheel.h"

namespace net {

namespace asio = boost::asio;
using boost::system::error_code;
using foundation::Sprintf;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kConnClosed = "连接已经关闭";
constexpr std::string_view kQueueStopped = "任务已经请求停止！";
constexpr std::string_view kDropLost = "连接已断开";
constexpr std::string_view kDropFull = "发送队列已满";
constexpr std::string_view kDropFailed = "发送失败";
// Pause after a failed accept, so that a lasting error does not turn the accept loop into a busy
// loop.
constexpr std::chrono::seconds kAcceptRetry{10};

}  // namespace

// --- connection -------------------------------------------------------------------------------

TcpServerClientConnection::TcpServerClientConnection(std::shared_ptr<TcpStream> stream,
                                                     std::shared_ptr<TcpServer> owner)
    : handle_(foundation::NewObjectDNA()),
      stream_(std::move(stream)),
      owner_(std::move(owner)),
      remoteAddr_(stream_->RemoteAddr()),
      send_monitor_(runtime::NewMonitorSpeedSizeRec()),
      recv_monitor_(runtime::NewMonitorSpeedSizeRec()) {
  // Counted here and in DoClose, which runs once for every connection made.
  if (owner_->NetInfo) owner_->NetInfo->DoConnect();
  // The names are built from the server id and the handle, so DoClose can rebuild them and remove
  // the records whatever the flag says by then.
  if (owner_->MonitorFlag > 0) {
    runtime::DefaultMonitorCenter().AddMonitorRec(
        Sprintf("%s_%d_recv", owner_->Id(), handle_), recv_monitor_);
    runtime::DefaultMonitorCenter().AddMonitorRec(
        Sprintf("%s_%d_send", owner_->Id(), handle_), send_monitor_);
  }
}

TcpServerClientConnection::~TcpServerClientConnection() = default;

// Set by the server before the connection is shared, so the idle check and the oldest-first sort
// have a time even for a client that never sends.
void TcpServerClientConnection::SetConnectTime(const foundation::Time& t) {
  std::lock_guard lock(mu_);
  connecttime_ = t;
}

void TcpServerClientConnection::Start() {
  // Each handler captures a shared pointer to the connection, so a pending read keeps it alive
  // even after it has left the online table.
  asio::dispatch(stream_->strand(), [self = shared_from_this()] { self->ReadNext(); });
}

void TcpServerClientConnection::ReadNext() {
  stream_->AsyncRead(owner_->BlockRecvSize, [self = shared_from_this()](const error_code& ec,
                                                                        TcpBlock block) {
    // Closing the socket from another path also ends up here, as an error of the pending read.
    // RecordReason then changes nothing, because the earlier reason stands.
    if (ec) {
      self->RecordReason(
          Sprintf("%s 处理接受请求时出现了异常: %v", self->stream_->RemoteAddr(), ec.message()));
      self->stream_->Close();
      self->DoClose();
      return;
    }
    const auto n = static_cast<std::int64_t>(block->size());
    if (self->owner_->MonitorFlag > 0) self->recv_monitor_->Delta(n);
    if (self->owner_->NetInfo) self->owner_->NetInfo->DoRecvBytes(static_cast<std::uint64_t>(n));
    {
      // Now() takes the server's mutex, and runs a configured clock, while this connection's mutex
      // is held. Such a clock must not call methods that lock this connection, and code holding
      // the server's mutex must not lock a connection.
      std::lock_guard lock(self->mu_);
      self->lastrecvtime_ = self->owner_->Now();
    }
    self->recvbytes_.fetch_add(n);
    bool ok = true;
    // Runs on the connection's strand, so a slow callback holds back this connection's reads and
    // queued writes, but no other connection's.
    if (self->owner_->OnRecvBufEvent) {
      ok = runtime::GuardedCall([&] { self->owner_->OnRecvBufEvent(*self, block); });
    }
    if (!ok) {
      self->stream_->Close();
      self->DoClose();
      return;
    }
    // The next read starts only after the callback has returned, so blocks are delivered one at a
    // time and in order.
    self->ReadNext();
  });
}

void TcpServerClientConnection::DoClose() {
  // A plain bool is enough because this runs on the strand; it keeps the disconnect count and the
  // callbacks to one round per connection.
  if (closed_) return;
  closed_ = true;
  // Set before the queue is emptied, so new senders are refused at once. A block that already
  // passed this test in Enqueue is caught by closed_ when its handler runs.
  queue_stopped_.store(true);
  // Only waiting blocks are given back. With three waiting and one being written, queued_ goes
  // from 4 to 1 here, and the write's own handler takes it to 0.
  if (!queue_.empty()) {
    std::int64_t bytes = 0;
    for (const auto& q : queue_) bytes += static_cast<std::int64_t>(q.block->size());
    owner_->NoteDrop(static_cast<std::int64_t>(queue_.size()), bytes, kDropLost);
    // The write under way, if any, gives its own room back when it ends.
    queued_.fetch_sub(static_cast<int>(queue_.size()));
    queued_bytes_.fetch_sub(static_cast<std::size_t>(bytes));
  }
  queue_.clear();  // waiting blocks are dropped without their callbacks
  if (owner_->NetInfo) owner_->NetInfo->DoDisconnect();
  // Guarded because it runs the owner's disconnect callbacks; the monitor records below must be
  // removed even when one of them fails.
  runtime::GuardedCall([&] { owner_->removeOnline(*this); });
  runtime::DefaultMonitorCenter().RemoveMonitorRec(Sprintf("%s_%d_recv", owner_->Id(), handle_));
  runtime::DefaultMonitorCenter().RemoveMonitorRec(Sprintf("%s_%d_send", owner_->Id(), handle_));
}

// The exchange from 0 to 1 lets just the first caller store its text. The same flag makes
// DirectlySendBuffer refuse and WriteNext drop instead of write, so recording a reason also stops
// sending.
bool TcpServerClientConnection::RecordReason(std::string_view reason) {
  int expect = 0;
  if (!closeFlag_.compare_exchange_strong(expect, 1)) return false;
  std::lock_guard lock(mu_);
  disReason_ = std::string(reason);
  return true;
}

// Callable from any thread, as it touches no strand-only state. The connection stays in the online
// table until its pending read fails and DoClose runs.
void TcpServerClientConnection::RequestDisconnect(std::string_view reason) {
  RecordReason(reason);
  stream_->Close();
}

void TcpServerClientConnection::checkKickOut(int seconds) {
  const foundation::Time last = GetLastActivityT();
  if (last.IsZero()) {
    RequestDisconnect(Sprintf("%s 未进行任何数据交互,请求断开连接", remoteAddr_));
    return;
  }
  // The cast drops fractions: with a limit of 30, a silence of 30.9 seconds counts as 30 and is
  // kept, while 31 seconds is disconnected.
  const std::int64_t s =
      std::chrono::duration_cast<std::chrono::seconds>(owner_->Now().Sub(last)).count();
  if (s > seconds) {
    RequestDisconnect(Sprintf("%s 超时%d秒，未进行数据交互,请求断开连接", remoteAddr_, s));
  }
}

// Bypasses the send queue and its bounds, and blocks the caller until the write ends. After an
// error the returned count may cover part of the data; those bytes are not added to sendbytes_.
std::pair<std::size_t, std::optional<foundation::Error>>
TcpServerClientConnection::DirectlySendBuffer(std::span<const std::uint8_t> bytes) {
  if (closeFlag_.load() == 1) return {0, foundation::Error{std::string(kConnClosed), 0}};
  // Raised before the write and matched by sendCnt1_ after it, on failure too, so the difference
  // is the number of writes under way.
  owner_->sendCnt0_.fetch_add(1);
  auto [n, ec] = stream_->WriteSync(bytes);
  owner_->sendCnt1_.fetch_add(1);
  if (ec) {
    const std::string text = ec.message();
    RecordReason(Sprintf("[%s]处理发送数据时出现了异常:%v", remoteAddr_, text));
    stream_->Close();
    return {n, foundation::Error{text, 0}};
  }
  if (owner_->MonitorFlag > 0) send_monitor_->Delta(static_cast<std::int64_t>(n));
  if (owner_->NetInfo) owner_->NetInfo->DoSendBytes(n);
  {
    std::lock_guard lock(mu_);
    lastsendtime_ = owner_->Now();
  }
  sendbytes_.fetch_add(static_cast<std::int64_t>(n));
  return {n, std::nullopt};
}

// In queue mode success means only that the block was accepted; a later write error reaches the
// caller through the disconnect, not through this status.
foundation::Status TcpServerClientConnection::Send(const TcpBlock& block) {
  if (owner_->UseQueueSend) return PostSendBuffer(block);
  auto [n, err] = DirectlySendBuffer(*block);
  if (err) return foundation::Fail(*err);
  return {};
}

// May run on any thread. Room is reserved in the two atomic counters first, and each exit that
// does not queue the block must give back exactly what it took. A refused block's callback is not
// called.
foundation::Status TcpServerClientConnection::Enqueue(Queued q) {
  const auto size = static_cast<std::int64_t>(q.block->size());
  if (queue_stopped_.load()) {
    owner_->NoteDrop(1, size, kDropLost);
    return foundation::Fail(std::string(kQueueStopped));
  }
  // fetch_add returns the old value: the sender that sees 1023 takes the last place, and the next
  // one sees 1024, undoes its step and is refused.
  if (queued_.fetch_add(1) >= kMaxQueuedBlocks) {
    queued_.fetch_sub(1);
    owner_->NoteDrop(1, size, kDropFull);
    return foundation::Fail(Sprintf("队列超过堆积数量[%d]！", kMaxQueuedBlocks));
  }
  // Room is taken before the block is handed on, so concurrent senders never pass the bound
  // together; a block larger than the bound alone never fits and is refused like any other.
  const auto usize = static_cast<std::size_t>(size);
  // The sum is the total with this block included, and reaching the bound exactly is allowed:
  // 4194300 bytes queued plus 4 fits, plus 5 does not. Both reservations are undone on refusal.
  if (queued_bytes_.fetch_add(usize) + usize > kMaxQueuedBytes) {
    queued_bytes_.fetch_sub(usize);
    queued_.fetch_sub(1);
    owner_->NoteDrop(1, size, kDropFull);
    return foundation::Fail(Sprintf("队列超过堆积字节数[%d]！", kMaxQueuedBytes));
  }
  // Called on the strand, for example from the receive callback, this runs at once; from elsewhere
  // it is handed over, so the deque needs no lock.
  asio::dispatch(stream_->strand(), [self = shared_from_this(), q = std::move(q), size]() mutable {
    if (self->closed_) {  // dropped with the queue
      self->queued_.fetch_sub(1);
      self->queued_bytes_.fetch_sub(static_cast<std::size_t>(size));
      self->owner_->NoteDrop(1, size, kDropLost);
      return;
    }
    self->queue_.push_back(std::move(q));
    // Writes on one socket must not overlap, or their bytes could mix. While one is under way the
    // block just waits, and that write's handler calls WriteNext.
    if (!self->writing_) self->WriteNext();
  });
  return {};
}

foundation::Status TcpServerClientConnection::PostSendBuffer(const TcpBlock& block) {
  auto st = Enqueue({block, nullptr, nullptr});
  if (!st) {
    std::lock_guard lock(mu_);
    lastWarning_ = Sprintf("[%s]投递发送异常:%s", foundation::NowString(), st.error().text);
  }
  return st;
}

// Unlike PostSendBuffer, a refusal is only returned and not kept in lastWarning_. A block still
// waiting when DoClose empties the queue also goes without its callback.
foundation::Status TcpServerClientConnection::PostSendBufferFunc(const TcpBlock& block,
                                                                 SendDoneFunc cb) {
  return Enqueue({block, std::move(cb), nullptr});
}

foundation::Status TcpServerClientConnection::PostSendBufferFunc2(const TcpBlock& block,
                                                                  SendDoneFunc2 cb) {
  return Enqueue({block, nullptr, std::move(cb)});
}

// Runs on the strand. Each call takes at most one block, and the chain goes on from the completion
// handler until the queue is empty or the connection closed.
void TcpServerClientConnection::WriteNext() {
  if (queue_.empty() || closed_) {
    writing_ = false;
    return;
  }
  // Stays true while the callbacks run, so a callback that sends again only appends its block
  // instead of starting a second write.
  writing_ = true;
  // Taken out of the deque before writing, so that DoClose finds only blocks not yet started
  // there.
  Queued q = std::move(queue_.front());
  queue_.pop_front();
  const foundation::Time start = owner_->Now();
  // Holds a bare this pointer; the write handler that stores a copy also holds self, which keeps
  // the connection alive until the callbacks have run.
  auto done = [this, q, start](std::size_t n, const foundation::Error* err) {
    if (q.cb) runtime::GuardedCall([&] { q.cb(n, err); });
    if (q.cb2) runtime::GuardedCall([&] { q.cb2(n, start, err); });
  };
  if (closeFlag_.load() == 1) {
    // The connection is ending (a failed write, a kick-out, a stop): what waits is dropped,
    // not written and failed one by one. Callers of a callback still hear of each block.
    queued_.fetch_sub(1);
    queued_bytes_.fetch_sub(q.block->size());
    owner_->NoteDrop(1, static_cast<std::int64_t>(q.block->size()), kDropLost);
    const foundation::Error err{std::string(kConnClosed), 0};
    done(0, &err);
    WriteNext();
    return;
  }
  owner_->sendCnt0_.fetch_add(1);
  // The buffer only refers to the block's memory, so the handler's copy of q must keep the block
  // alive until the write completes. Binding to the strand lets the handler touch the queue
  // without a lock.
  asio::async_write(
      stream_->socket(), asio::buffer(*q.block),
      asio::bind_executor(stream_->strand(), [self = shared_from_this(), q, done](
                                                 const error_code& ec, std::size_t n) {
        self->owner_->sendCnt1_.fetch_add(1);
        // Room is returned before the callbacks run, so a callback that queues the next block
        // already finds this one's place free.
        self->queued_.fetch_sub(1);
        self->queued_bytes_.fetch_sub(q.block->size());
        if (ec) {
          const foundation::Error err{ec.message(), 0};
          // Only the unsent part counts as dropped: 400 bytes written of a 1000-byte block add one
          // block and 600 bytes.
          self->owner_->NoteDrop(1, static_cast<std::int64_t>(q.block->size() - n), kDropFailed);
          self->RecordReason(
              Sprintf("[%s]处理发送数据时出现了异常:%v", self->remoteAddr_, err.text));
          // With the reason recorded, the WriteNext call below drops the remaining blocks through
          // its closing branch, unless DoClose has already cleared them.
          self->stream_->Close();
          done(n, &err);
        } else {
          if (self->owner_->MonitorFlag > 0) {
            self->send_monitor_->Delta(static_cast<std::int64_t>(n));
          }
          if (self->owner_->NetInfo) self->owner_->NetInfo->DoSendBytes(n);
          {
            std::lock_guard lock(self->mu_);
            self->lastsendtime_ = self->owner_->Now();
          }
          self->sendbytes_.fetch_add(static_cast<std::int64_t>(n));
          done(n, nullptr);
        }
        self->WriteNext();
      }));
}

foundation::Time TcpServerClientConnection::GetConnectedTime() const {
  std::lock_guard lock(mu_);
  return connecttime_;
}

// Zero until removeOnline sets it, which is also how Status tells offline from online.
foundation::Time TcpServerClientConnection::GetDisTime() const {
  std::lock_guard lock(mu_);
  return distime_;
}

// The latest of the three times, skipping unset ones: connected at 10:00, last received at 10:05
// and nothing sent gives 10:05. Zero only when none is set.
foundation::Time TcpServerClientConnection::GetLastActivityT() const {
  std::lock_guard lock(mu_);
  foundation::Time t;
  for (const auto* c : {&connecttime_, &lastrecvtime_, &lastsendtime_}) {
    if (!c->IsZero() && (t.IsZero() || c->After(t))) t = *c;
  }
  return t;
}

foundation::Duration TcpServerClientConnection::GetTimeOut() const {
  return owner_->Now().Sub(GetLastActivityT());
}

std::string TcpServerClientConnection::GetDisReason() const {
  std::lock_guard lock(mu_);
  return disReason_;
}

std::string TcpServerClientConnection::LastWarning() const {
  std::lock_guard lock(mu_);
  return lastWarning_;
}

std::string TcpServerClientConnection::Status() const {
  foundation::BytesBuilder b;
  {
    std::lock_guard lock(mu_);
    if (!distime_.IsZero()) {
      b.AppendStr(Sprintf("状态:离线(%s), 连接时长:%s", disReason_,
                          foundation::DurationStr(distime_.Sub(connecttime_))));
    } else {
      b.AppendStr(Sprintf("状态:在线, 连接时长:%s",
                          foundation::DurationStr(owner_->Now().Sub(connecttime_))));
    }
  }
  b.AppendStr(",");
  b.AppendStr(Sprintf("sendbytes:%s, recvbytes:%s",
                      foundation::HumanFilesizeU(static_cast<std::uint64_t>(sendbytes_.load())),
                      foundation::HumanFilesizeU(static_cast<std::uint64_t>(recvbytes_.load()))));
  return b.String();
}

// --- server -----------------------------------------------------------------------------------

std::shared_ptr<TcpServer> TcpServer::NewTcpServerEx(std::string id) {
  return NewTcpServerEx(std::move(id), SharedIo());
}

std::shared_ptr<TcpServer> TcpServer::NewTcpServerEx(std::string id, asio::io_context& io) {
  // The constructor is private, so make_shared cannot reach it. Shared ownership is required,
  // because the handlers call shared_from_this.
  return std::shared_ptr<TcpServer>(new TcpServer(std::move(id), io));
}

TcpServer::TcpServer(std::string id, asio::io_context& io)
    : io_(io), id_(std::move(id)), dna_(foundation::NewObjectDNA()),
      accept_strand_(asio::make_strand(io)) {}

TcpServer::~TcpServer() {
  checkTimeoutIntervalDNA_.fetch_add(1);
}

bool TcpServer::SetAddress(std::string addr) {
  {
    std::lock_guard lock(mu_);
    if (addr == addr_) return false;
    addr_ = std::move(addr);
  }
  // Done after the lock is released, since Stop and Start lead to code that takes mu_ again. A
  // restart disconnects the present clients, and a failure to listen on the new address is
  // reported through OnErr only.
  if (GetActive()) {
    Stop();
    (void)Start();
  }
  return true;
}

bool TcpServer::SetMaxOnline(std::uint32_t n) { return maxOnline_.exchange(n) != n; }

std::string TcpServer::GetAddr() const {
  std::lock_guard lock(mu_);
  return addr_;
}

std::string TcpServer::ListenAddr() const {
  std::lock_guard lock(mu_);
  return listen_addr_;
}

// With 10 sends begun and 8 finished the text is "8/10 r:2".
std::string TcpServer::GetSendStatus() const {
  const int c0 = sendCnt0_.load(), c1 = sendCnt1_.load();
  return Sprintf("%d/%d r:%d", c1, c0, c0 - c1);
}

void TcpServer::ConfigClock(std::function<foundation::Time()> now) {
  std::lock_guard lock(mu_);
  clock_ = std::move(now);
}

// The clock is copied out and called without mu_, so it may itself use server methods that take
// that mutex.
foundation::Time TcpServer::Now() const {
  std::function<foundation::Time()> c;
  {
    std::lock_guard lock(mu_);
    if (!clock_) return foundation::Now();
    c = clock_;
  }
  return c();
}

std::chrono::seconds TcpServer::CheckTimeoutInterval() const {
  return std::chrono::seconds(checkTimeoutInterval_.load());
}

// The check interval is derived only when none is set: a limit of 90 gives a check every 45
// seconds. A task already running needs no restart, as it reads the limit afresh each round.
bool TcpServer::ConfigKickTimeOut(int seconds) {
  if (timeout_sec_kick_.exchange(seconds) == seconds) return false;
  if (seconds > 0 && checkTimeoutInterval_.load() == 0) {
    checkTimeoutInterval_.store(seconds / 2);
    if (GetActive()) StartKickTask();
  }
  return true;
}

bool TcpServer::ConfigCheckTimeoutInterval(int seconds) {
  if (checkTimeoutInterval_.load() == seconds) return false;
  // Retires the running task: it compares the number it captured with this one at its next round
  // and ends itself, while the new task captures the new value.
  checkTimeoutIntervalDNA_.fetch_add(1);
  checkTimeoutInterval_.store(seconds);
  if (GetActive()) StartKickTask();
  return true;
}

void TcpServer::StartKickTask() {
  const int secs = checkTimeoutInterval_.load();
  if (secs < 1) return;
  const int dna = checkTimeoutIntervalDNA_.load();
  checkTimeoutTaskCnt_.fetch_add(1);
  // A weak pointer, so the periodic task does not keep the server alive.
  std::weak_ptr<TcpServer> weak = weak_from_this();
  runtime::AddTaskFxiedInterval(Sprintf("tcpsvr_%d", dna_), std::chrono::seconds(secs),
                                [weak, dna] {
                                  auto self = weak.lock();
                                  if (!self) return false;
                                  if (dna != self->checkTimeoutIntervalDNA_.load()) {
                                    self->checkTimeoutTaskCnt_.fetch_sub(1);
                                    return false;
                                  }
                                  const int kick = self->timeout_sec_kick_.load();
                                  if (kick > 0) {
                                    for (auto& c : self->Snapshot()) c->checkKickOut(kick);
                                  }
                                  return true;
                                });
}

// Copies the table so that callers can disconnect, send or call back without holding mu_. The
// pointers keep the connections valid, though some may have closed meanwhile. The map's order
// makes the list ascend by handle.
std::vector<TcpConnPtr> TcpServer::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<TcpConnPtr> out;
  out.reserve(online_.size());
  for (const auto& [h, c] : online_) out.push_back(c);
  return out;
}

// With three connections, fn returning false on the second gives 1; returning true throughout
// gives 3.
int TcpServer::RangeOnlineList(const std::function<bool(TcpServerClientConnection&)>& fn) {
  const auto list = Snapshot();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!fn(*list[i])) return static_cast<int>(i);
  }
  return static_cast<int>(list.size());
}

TcpConnPtr TcpServer::FindConnByHandle(std::uint32_t handle) const {
  std::lock_guard lock(mu_);
  auto it = online_.find(handle);
  return it == online_.end() ? nullptr : it->second;
}

// True means the close was requested; the connection may still be found by its handle for a while.
bool TcpServer::RequestDisByHandle(std::uint32_t handle, std::string_view reason) {
  auto c = FindConnByHandle(handle);
  if (!c) return false;
  c->RequestDisconnect(reason);
  return true;
}

void TcpServer::DisconnectAll() {
  for (auto& c : Snapshot()) c->RequestDisconnect("主动请求断线(DisconnectAll)");
}

void TcpServer::NoteDrop(std::int64_t blocks, std::int64_t bytes, std::string_view why) {
  // Totals grow before the log gate is asked, so the next line printed also covers the drops that
  // passed unlogged.
  const std::int64_t total = dropped_.fetch_add(blocks) + blocks;
  const std::int64_t total_bytes = dropped_bytes_.fetch_add(bytes) + bytes;
  if (!drop_line_.Due()) return;
  runtime::Log()->WarnTypef(LogTypeStr, "[%s]%s, 丢弃发送数据(累计丢弃:%d 块, %d 字节)", id_, why,
                            total, total_bytes);
}

// The clients share one block, so it must not be changed after the call. Without queue mode each
// write blocks in turn, and one slow client delays those after it.
int TcpServer::Send2All(const TcpBlock& block) {
  int refused = 0;
  const bool ok = runtime::GuardedCall([&] {
    for (auto& c : Snapshot()) {
      if (!c->Send(block)) ++refused;
    }
  });
  return ok ? refused : 0;
}

// The exchange from 0 to 1 lets one caller through; a repeated Start returns success without
// touching the running listener.
foundation::Status TcpServer::Start() {
  int expect = 0;
  if (!startFlag_.compare_exchange_strong(expect, 1)) return {};
  // A previous Stop left this true, and the accept loop would end at once.
  isTerminated_.store(false);
  const std::string addr = GetAddr();
  runtime::Log()->InfoTypef(LogTypeStr, "%s侦听地址:%s", id_, addr);
  auto acc = ListenTcp(io_, addr);
  if (!acc) {
    // Not listening means not active: the caller learns of it and may try again.
    startFlag_.store(0);
    // Called after startFlag_ is back at 0, so the callback sees an inactive server.
    if (OnErr) runtime::GuardedCall([&] { OnErr(*this, acc.error()); });
    return foundation::Fail(acc.error());
  }
  {
    std::lock_guard lock(mu_);
    error_code ec;
    listen_addr_ = EndpointText(acc->local_endpoint(ec));
  }
  if (timeout_sec_kick_.load() > 0) StartKickTask();
  // Counted before the loop is handed to its strand, so that a Stop or StartSync right afterwards
  // has something to wait for.
  closeW_.Add(1);
  accept_running_.store(true);
  asio::dispatch(accept_strand_, [self = shared_from_this(), a = std::move(*acc)]() mutable {
    self->acceptor_ = std::make_unique<tcp::acceptor>(std::move(a));
    // Stop may have run before this handler did, when there was no acceptor for it to close; the
    // loop then ends here without accepting.
    if (self->isTerminated_.load()) {
      self->EndAcceptLoop();
      return;
    }
    self->AcceptNext();
  });
  return {};
}

foundation::Status TcpServer::StartSync() {
  auto st = Start();
  if (!st) return st;
  closeW_.Wait();
  return {};
}

// The new socket is created on a fresh strand, which becomes the connection's own, while the
// handler runs on the accept strand. One accept is pending at a time.
void TcpServer::AcceptNext() {
  auto strand = asio::make_strand(io_);
  acceptor_->async_accept(
      strand, asio::bind_executor(accept_strand_, [self = shared_from_this(), strand](
                                                      const error_code& ec, tcp::socket s) {
        self->OnAccepted(ec, std::move(s), strand);
      }));
}

// Runs on the accept strand and is the one place that releases the waiters in Stop and StartSync,
// so each way out of the loop must come through here.
void TcpServer::EndAcceptLoop() {
  if (acceptor_) {
    error_code ec;
    acceptor_->close(ec);
    acceptor_.reset();
  }
  retry_timer_.reset();
  {
    std::lock_guard lock(mu_);
    listen_addr_.clear();
  }
  // The exchange pairs one Done with the Add in Start, even if this is reached twice.
  if (accept_running_.exchange(false)) closeW_.Done();
}

void TcpServer::OnAccepted(const error_code& ec, tcp::socket sock, TcpStrand strand) {
  if (ec) {
    // Closing the acceptor makes the pending accept fail, so the flag tells a requested stop from
    // a real error worth retrying.
    if (isTerminated_.load()) {
      EndAcceptLoop();
      return;
    }
    const foundation::Error err{ec.message(), 0};
    if (OnErr) runtime::GuardedCall([&] { OnErr(*this, err); });
    retry_timer_ = std::make_unique<asio::steady_timer>(accept_strand_, kAcceptRetry);
    retry_timer_->async_wait([self = shared_from_this()](const error_code& tec) {
      // Stop cancels the timer, which arrives here as an error and ends the loop without waiting
      // out the ten seconds.
      if (tec || self->isTerminated_.load()) {
        self->EndAcceptLoop();
        return;
      }
      self->AcceptNext();
    });
    return;
  }
  // Makes room before the newcomer is in the table, so it cannot be picked for closing itself.
  CheckMaxOnline();
  if (isTerminated_.load()) {
    error_code cec;
    sock.close(cec);
    EndAcceptLoop();
    return;
  }
  auto stream = std::make_shared<TcpStream>(strand, std::move(sock));
  auto conn = std::make_shared<TcpServerClientConnection>(stream, shared_from_this());
  // Must come before addOnline, whose callback may already ask for the connect time.
  conn->SetConnectTime(Now());
  // Comes before conn->Start(), so OnConnEvent has returned, with TagPtr and OnDisEvent set,
  // before the first read can deliver data or end the connection.
  const bool ok = runtime::GuardedCall([&] { addOnline(conn); });
  conn->Start();
  // A stop whose sweep of the online connections came before this one was added would leave
  // it open for good: once stopping, it goes at once.
  if (isTerminated_.load()) conn->RequestDisconnect("主动请求断线(DisconnectAll)");
  if (!ok) {
    EndAcceptLoop();
    return;
  }
  AcceptNext();
}

// Asks the oldest connections to close until one place is free. With a maximum of 3 and 3 online,
// the first is asked and the count falls to 2; if the maximum was lowered from 5 to 3, three go.
// Zero means no limit.
void TcpServer::CheckMaxOnline() {
  const std::uint32_t max = maxOnline_.load();
  if (max == 0 || onlineCount_.load() < max) return;
  auto list = Snapshot();
  // Equal connect times are ordered by handle, which keeps the choice definite.
  std::sort(list.begin(), list.end(), [](const TcpConnPtr& a, const TcpConnPtr& b) {
    const auto ta = a->GetConnectedTime(), tb = b->GetConnectedTime();
    if (!ta.Equal(tb)) return ta.Before(tb);
    return a->GetHandle() < b->GetHandle();
  });
  std::size_t count = list.size();
  // Uses a local count, because onlineCount_ falls only later, when each closed connection's read
  // loop ends.
  for (auto& c : list) {
    if (count < max) break;
    c->RequestDisconnect("新的连接进入, 请求断开先接入的连接");
    --count;
  }
}

void TcpServer::addOnline(const TcpConnPtr& c) {
  bool dup = false;
  {
    std::lock_guard lock(mu_);
    // The table and onlineCount_ change together under mu_; the atomic only lets readers get the
    // number without the lock.
    dup = !online_.emplace(c->GetHandle(), c).second;
    if (!dup) onlineCount_.fetch_add(1);
  }
  if (dup) {
    runtime::Log()->WarnTypef(LogTypeStr, "连接(%d:%s)进入, handle重复!, 当前在线数:%d",
                              c->GetHandle(), c->GetRemoteAddr(), onlineCount_.load());
  }
  // Called without mu_, so the callback may use the server's lookup and disconnect methods.
  if (OnConnEvent) OnConnEvent(*c);
}

void TcpServer::removeOnline(TcpServerClientConnection& c) {
  bool found = false;
  {
    std::lock_guard lock(mu_);
    found = online_.erase(c.GetHandle()) > 0;
    if (found) onlineCount_.fetch_sub(1);
  }
  if (!found) {
    runtime::Log()->WarnTypef(LogTypeStr, "连接(%d:%s)断开, 当前在线:%d, Onlines不包含Handle",
                              c.GetHandle(), c.GetRemoteAddr(), onlineCount_.load());
  }
  {
    // By the time the callbacks below run, the connection is out of the table and has its end
    // time, so a lookup by handle misses it and Status reports it offline.
    std::lock_guard lock(c.mu_);
    c.distime_ = Now();
  }
  if (c.OnDisEvent) c.OnDisEvent(c);
  if (OnDisEvent) OnDisEvent(c);
}

// Only a started server gets past the exchange. On return the accept loop has ended, except when
// called on the accept strand, but connections may still be online until their reads fail.
void TcpServer::Stop() {
  int expect = 1;
  if (!startFlag_.compare_exchange_strong(expect, 0)) return;
  checkTimeoutIntervalDNA_.fetch_add(1);
  checkTimeoutTaskCnt_.fetch_sub(1);
  // Must be set before the acceptor is closed, or the failed accept would be taken for an ordinary
  // error and retried.
  isTerminated_.store(true);
  // The acceptor and the timer belong to the accept strand. Whichever of the two is pending is cut
  // short, and its handler calls EndAcceptLoop.
  asio::dispatch(accept_strand_, [self = shared_from_this()] {
    if (self->acceptor_) {
      error_code ec;
      self->acceptor_->close(ec);  // the pending accept ends the loop
    }
    if (self->retry_timer_) self->retry_timer_->cancel();
  });
  DisconnectAll();
  // On the accept strand, as in OnConnEvent or OnErr after a failed accept, waiting would block
  // the very handler that has to end the loop. Called elsewhere, some other thread must be running
  // the io_context, or the wait does not end.
  if (!accept_strand_.running_in_this_thread()) closeW_.Wait();
}

}  // namespace net
