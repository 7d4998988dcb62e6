/*
 * Runs outgoing TCP connections that dial, read in a loop and dial again after a loss, and copies
 * data from one stream to another. ReconnectBase supplies the dialing, timers, send queue and stop
 * handshake on which the two ASyncTcpClient classes build their Step, OnDialed and ReadNext cycle;
 * TcpClt runs a similar cycle on its own members. Loop state such as the generation number, timer,
 * pending dial and queue belongs to the client's strand, while times, texts and the stream pointer
 * are guarded by a mutex so that other threads can read them. Stopping raises the generation,
 * which makes late completions return without effect, and a finished loop releases whoever waits
 * in Stop.
 */
#include "net/tcp_client.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <functional>

#include "foundation/gofmt.h"
#include "net/io_runner.h"
#include "runtime/fault.h"
#include "runtime/logger.h"
#include "runtime/workers.h"

namespace net {

namespace asio = boost::asio;
using boost::system::error_code;
using foundation::Sprintf;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kClosedEx = "连接已经被关闭";
constexpr std::chrono::seconds kMinReconnect{1};

// duration_cast truncates, so 5.9 seconds count as 5.
std::int64_t WholeSecsSince(const foundation::Time& t) {
  return std::chrono::duration_cast<std::chrono::seconds>(foundation::Now().Sub(t)).count();
}

}  // namespace

// --- shared base ------------------------------------------------------------------------------

ReconnectBase::ReconnectBase(asio::io_context& io)
    : io_(io), strand_(asio::make_strand(io)), object_id_(foundation::NewObjectDNA()) {}

void ReconnectBase::SetAddress(std::string addr) { SetText(RemoteAddress_, std::move(addr)); }

std::string ReconnectBase::RemoteAddress() const {
  std::lock_guard lock(mu_);
  return RemoteAddress_;
}

std::string ReconnectBase::ShownAddress() const { return ShownDialAddress(RemoteAddress()); }

// A shorter setting is raised to kMinReconnect, so 200 ms is stored as 1 s.
void ReconnectBase::ConfigReconnectInterval(foundation::Duration d) {
  // A peer that accepts and closes at once must not be dialed in a tight loop.
  reconnect_ns_.store(std::max<foundation::Duration>(d, kMinReconnect).count());
}

void ReconnectBase::ConfigDialTimeout(foundation::Duration d) { dial_timeout_ns_.store(d.count()); }

foundation::Time ReconnectBase::GetStartTime() const { return GetTime(start_t_); }
foundation::Time ReconnectBase::GetStopTime() const { return GetTime(stop_t_); }

std::string ReconnectBase::LastDisMsg() const {
  std::lock_guard lock(mu_);
  return LastDisMsg_;
}

std::optional<foundation::Error> ReconnectBase::LastConnectErr() const {
  std::lock_guard lock(mu_);
  return LastConnectErr_;
}

// Returns a shared copy, so the caller's stream object outlives a reconnect that replaces stream_
// meanwhile.
std::shared_ptr<TcpStream> ReconnectBase::Stream() const {
  std::lock_guard lock(mu_);
  return stream_;
}

void ReconnectBase::SetStream(std::shared_ptr<TcpStream> s) {
  std::lock_guard lock(mu_);
  stream_ = std::move(s);
}

// field is a reference to a member guarded by mu_; it is bound before the lock but written under
// it, so callers must not hold mu_ already.
void ReconnectBase::SetTime(foundation::Time& field, const foundation::Time& t) {
  std::lock_guard lock(mu_);
  field = t;
}

foundation::Time ReconnectBase::GetTime(const foundation::Time& field) const {
  std::lock_guard lock(mu_);
  return field;
}

void ReconnectBase::SetText(std::string& field, std::string text) {
  std::lock_guard lock(mu_);
  field = std::move(text);
}

// A zero ref means nothing has been recorded yet and does not count as a timeout. The comparison
// is strict on truncated seconds: with secs = 5, an age of 5.9 s gives false and 6.0 s gives true.
bool ReconnectBase::SecsPassed(const foundation::Time& ref, int secs) {
  return !ref.IsZero() && WholeSecsSince(ref) > secs;
}

// Must run on the strand, because it sets dial_ and the wrapper compares gen with gen_. A dial
// that has been overtaken by a stop is filtered out by DialIsCurrent, so done sees results of the
// current generation.
void ReconnectBase::Dial(std::uint64_t gen, DialDone done) {
  // done holds the client, so this stays valid for the wrapper.
  auto h = [this, gen, done = std::move(done)](const foundation::Error* e,
                                               std::shared_ptr<TcpStream> s) {
    if (DialIsCurrent(gen, s)) done(gen, e, std::move(s));
  };
  const std::string addr = RemoteAddress();
  if (!DailCb) {
    dial_ = AsyncDial(strand_, addr, std::chrono::nanoseconds(dial_timeout_ns_.load()),
                      std::move(h));
    return;
  }
  // The user's dial function returns its result directly and may block, so it runs on a worker. It
  // works on copies of the callback, address and strand instead of reading members from another
  // thread.
  auto dial = DailCb;
  auto strand = strand_;
  (void)runtime::DefaultWorkers().PostTaskFunc(object_id_, [dial, addr, strand, h] {
    auto res = dial("tcp", addr);
    // Back to the strand before h is called, since h reads gen_ and resets dial_, which have no
    // lock.
    asio::dispatch(strand, [res = std::move(res), strand, h]() mutable {
      if (!res) {
        h(&res.error(), nullptr);
        return;
      }
      error_code ec;
      // The protocol is read before release gives up the handle, because assign needs it to adopt
      // that handle. The move to a new socket is needed since an asio socket keeps the executor it
      // was built with, and this one has to run on the client's strand.
      const auto proto = res->local_endpoint(ec).protocol();
      tcp::socket mine(strand);
      mine.assign(proto, res->release(ec), ec);
      if (ec) {
        const foundation::Error err{ec.message(), 0};
        h(&err, nullptr);
        return;
      }
      h(nullptr, std::make_shared<TcpStream>(strand, std::move(mine)));
    });
  });
}

// Replacing timer_ destroys the previous timer, which cancels its wait, so one delayed step is
// pending at a time. A cancelled wait arrives with an error and skips fn; one that had already
// expired can still run, which is why Step checks the generation too.
void ReconnectBase::After1s(std::function<void()> fn) {
  timer_ = std::make_unique<asio::steady_timer>(strand_, std::chrono::seconds(1));
  timer_->async_wait([fn = std::move(fn)](const error_code& ec) {
    if (!ec) fn();
  });
}

// Strand only. The generation goes up before the cancels, so a completion that was already queued
// and can no longer be cancelled finds a different number and does nothing.
void ReconnectBase::CancelLoop() {
  ++gen_;
  if (timer_) timer_->cancel();
  if (dial_) dial_->Cancel();
  dial_.reset();
}

// The exchange from 0 to 1 lets one of several concurrent callers through. closeWg_ is raised
// here, before the loop is dispatched, so a Stop that follows at once has something to wait for;
// End lowers it again.
bool ReconnectBase::BeginStart() {
  int expect = 0;
  if (!startflag_.compare_exchange_strong(expect, 1)) {
    runtime::Log()->Warn("连接已经打开！请勿重复启动");
    return false;
  }
  SetTime(start_t_, foundation::Now());
  IsTerminated_.store(false);
  closeWg_.Add(1);
  return true;
}

// The closure uses a bare this, so keep holds the client until it has run. gen_ is read on the
// strand, after a CancelLoop queued earlier has raised it.
void ReconnectBase::RunLoop(std::shared_ptr<void> keep,
                            std::function<void(std::uint64_t gen)> step) {
  asio::dispatch(strand_, [this, keep = std::move(keep), step = std::move(step)] {
    loop_running_ = true;
    step(gen_);
  });
}

// IsTerminated_ is set even when the client was not started; the next BeginStart clears it. The
// flag comes first so that a loop step running right now can see it and end by itself.
bool ReconnectBase::BeginStop() {
  IsTerminated_.store(true);
  int expect = 1;
  if (!startflag_.compare_exchange_strong(expect, 0)) {
    runtime::Log()->Debugf("[%d]连接尚未开启", object_id_);
    return false;
  }
  SetTime(stop_t_, foundation::Now());
  return true;
}

// Shuts down on the strand in a fixed order: the caller's close, then the generation change and
// cancels, then End, which releases the waiter. keep holds the client until then, also when nobody
// waits.
void ReconnectBase::EndLoop(std::shared_ptr<void> keep, std::function<void()> close, bool wait) {
  asio::dispatch(strand_, [this, keep = std::move(keep), close = std::move(close)] {
    close();
    CancelLoop();
    End();
  });
  // A caller on the strand, such as a client callback, must not block here: it would hold up the
  // very strand on which the loop has to finish.
  if (wait && !strand_.running_in_this_thread()) closeWg_.Wait();
}

// Reached from the loop's own exits as well as from EndLoop, in either order. loop_running_ lets
// the first call through, so the single Add in BeginStart is matched by a single Done.
void ReconnectBase::End() {
  if (!loop_running_) return;
  loop_running_ = false;
  runtime::Log()->Debugf("[%d][%s]循环接收任务工作退出！", object_id_, ShownAddress());
  closeWg_.Done();
}

// A socket that arrives for an old generation has no owner, so it is closed here. dial_ is left
// alone in that case because it may already belong to a newer dial.
bool ReconnectBase::DialIsCurrent(std::uint64_t gen, const std::shared_ptr<TcpStream>& s) {
  if (gen != gen_) {
    if (s) s->Close();
    return false;
  }
  dial_.reset();
  return true;
}

void ReconnectBase::RecordConnectErr(const foundation::Error& err,
                                     const std::function<void()>& on_fail) {
  {
    std::lock_guard lock(mu_);
    LastConnectErr_ = err;
  }
  // Called after the lock is released, since the callback may use getters such as LastConnectErr
  // that take mu_ themselves.
  if (on_fail) on_fail();
}

// Callable from other threads. The return value is the size accepted into the queue, not the size
// sent: a block dropped later on the strand shows up in the drop counters and not in this result.
// 0 means it was refused.
int ReconnectBase::QueueBlock(const TcpBlock& block) {
  const std::uint64_t conn = conn_gen_.load();  // read first: a later connection never matches
  const std::size_t size = block->size();
  if (!SendOpen()) {
    NoteDrop(1, static_cast<std::int64_t>(size), "连接未建立");
    return 0;
  }
  // Room is taken before the block is handed on, so concurrent senders never pass the bounds
  // together.
  const std::size_t bytes = queued_bytes_.fetch_add(size) + size;
  // fetch_add returns the count before this block, so exactly kSendQueueSize blocks fit, and a
  // byte total equal to kSendQueueBytes is still accepted. Both counters have been raised by the
  // time the test fails, so both are taken back.
  if (queued_.fetch_add(1) >= kSendQueueSize || bytes > kSendQueueBytes) {
    queued_.fetch_sub(1);
    queued_bytes_.fetch_sub(size);
    NoteDrop(1, static_cast<std::int64_t>(size), "发送队列已满");
    return 0;
  }
  asio::dispatch(strand_, [self = KeepAlive(), block, conn] {
    // The connection may have gone, or been replaced, between the caller's check and this point.
    // Comparing conn keeps bytes meant for the old peer session from being sent in the middle of a
    // new one.
    if (!self->SendOpen() || conn != self->conn_gen_.load()) {
      self->queued_.fetch_sub(1);
      self->queued_bytes_.fetch_sub(block->size());
      self->NoteDrop(1, static_cast<std::int64_t>(block->size()), "连接已断开");
      return;
    }
    self->queue_.push_back(block);
    // With a write in flight its completion handler picks this block up; starting a second
    // async_write on the same socket could mix the bytes of two blocks.
    if (!self->writing_) self->WriteNext();
  });
  return static_cast<int>(size);
}

// Strand only. Covers the blocks still waiting; the one in flight has left queue_ and gives back
// its share of the counters in its own completion handler.
void ReconnectBase::DropQueued() {
  if (queue_.empty()) return;
  std::int64_t bytes = 0;
  for (const auto& b : queue_) bytes += static_cast<std::int64_t>(b->size());
  const auto n = static_cast<int>(queue_.size());
  queue_.clear();
  queued_.fetch_sub(n);
  queued_bytes_.fetch_sub(static_cast<std::size_t>(bytes));
  NoteDrop(n, bytes, "连接已断开");
}

// The totals grow on every call, while drop_line_ decides whether a line is logged, so a logged
// line also accounts for drops that went unreported. With 3 blocks dropped before and 2 now, total
// is 5.
void ReconnectBase::NoteDrop(std::int64_t blocks, std::int64_t bytes, std::string_view why) {
  const std::int64_t total = dropped_.fetch_add(blocks) + blocks;
  const std::int64_t total_bytes = dropped_bytes_.fetch_add(bytes) + bytes;
  if (!drop_line_.Due()) return;
  runtime::Log()->Warnf("[%d][%s]%s, 丢弃发送数据(累计丢弃:%d 块, %d 字节)", object_id_,
                        ShownAddress(), why, total, total_bytes);
}

// Strand only. Sends one block and is called again from its completion, so blocks leave in queue
// order. Clearing writing_ on the way out is what allows the next QueueBlock to start the chain
// again.
void ReconnectBase::WriteNext() {
  auto s = Stream();
  if (queue_.empty() || !SendOpen() || !s) {
    writing_ = false;
    DropQueued();
    return;
  }
  writing_ = true;
  // Off the queue while in flight: a lost connection may drop the rest meanwhile.
  TcpBlock block = std::move(queue_.front());
  queue_.pop_front();
  // async_write does not copy the data, so the handler holds block to keep the bytes alive and s
  // to keep the socket alive until the write ends.
  asio::async_write(
      s->socket(), asio::buffer(*block),
      asio::bind_executor(
          strand_, [self = KeepAlive(), s, block](const error_code& ec, std::size_t n) {
            // Room is given back on completion rather than on removal from the queue, so a block
            // in flight still counts toward the limits.
            self->queued_.fetch_sub(1);
            self->queued_bytes_.fetch_sub(block->size());
            if (ec) {
              runtime::Log()->Debugf("[%d][%s]处理发送数据时出现了异常:%s", self->object_id_,
                                     self->ShownAddress(), ec.message());
              // n bytes were written before the error, so a 1000-byte block that fails after 300
              // adds 700 to the dropped bytes, yet counts as one whole dropped block.
              self->NoteDrop(1, static_cast<std::int64_t>(block->size() - n), "发送失败");
              self->SendFailed(s, foundation::Error{ec.message(), 0});
            } else {
              self->sendBytes_.fetch_add(static_cast<std::int64_t>(n));
              self->SetTime(self->lastSendTime_, foundation::Now());
            }
            self->WriteNext();
          }));
}

// --- ASyncTcpClient ---------------------------------------------------------------------------

std::shared_ptr<ASyncTcpClient> ASyncTcpClient::NewASyncTcpClient() {
  return NewASyncTcpClient(SharedIo());
}

std::shared_ptr<ASyncTcpClient> ASyncTcpClient::NewASyncTcpClient(asio::io_context& io) {
  return std::shared_ptr<ASyncTcpClient>(new ASyncTcpClient(io));
}

void ASyncTcpClient::Start() {
  if (!BeginStart()) return;
  connected_.store(false);
  auto self = shared_from_this();
  RunLoop(self, [self](std::uint64_t gen) { self->Step(gen); });
}

// Makes one attempt to connect and then leaves the next move to a timer or to OnDialed. The
// reconnect gap is checked again once a second, so it rounds up: with 2.5 s configured, the checks
// fall at about 0, 1, 2 and 3 s after the loss and the dial starts at the last one.
void ASyncTcpClient::Step(std::uint64_t gen) {
  if (gen != gen_) return;
  if (IsTerminated_.load()) {
    End();
    return;
  }
  auto again = [self = shared_from_this(), gen] { self->Step(gen); };
  const foundation::Time dis = GetTime(disTime_);
  if (!dis.IsZero() && foundation::Now().Sub(dis).count() < reconnect_ns_.load()) {
    After1s(again);
    return;
  }
  {
    // Cleared for each attempt, because ReadNext stores its error text only while LastDisMsg_ is
    // empty.
    std::lock_guard lock(mu_);
    LastConnectErr_.reset();
    LastDisMsg_.clear();
  }
  if (BeforeConnectCb && !BeforeConnectCb(*this)) {
    After1s(again);
    return;
  }
  Dial(gen, std::bind_front(&ASyncTcpClient::OnDialed, shared_from_this()));
}

void ASyncTcpClient::OnDialed(std::uint64_t gen, const foundation::Error* err,
                              std::shared_ptr<TcpStream> s) {
  // Stop may have set the flag from another thread while its closure is still waiting for the
  // strand. The new socket is closed here, and the End that comes later with that closure has no
  // effect.
  if (IsTerminated_.load()) {
    if (s) s->Close();
    End();
    return;
  }
  if (err) {
    runtime::Log()->Debugf(" [%d][%s]连接出现异常：%v", object_id_, ShownAddress(), err->text);
    RecordConnectErr(*err, [this] {
      if (OnConnectFail) OnConnectFail(*this);
    });
    // A failed dial does not touch disTime_, so the next try comes after one second, whatever
    // reconnect interval is configured.
    After1s([self = shared_from_this(), gen] { self->Step(gen); });
    return;
  }
  SetStream(s);
  // Blocks queued for the previous connection carry the old number and are dropped on the strand
  // instead of going out on this one.
  conn_gen_.fetch_add(1);
  // The silence clock starts before the connection shows as open: a check on another thread
  // must not judge it by the last connection's receive time.
  SetTime(LastRecvTime_, foundation::Now());
  connected_.store(true);
  if (OnConnected) OnConnected(*this);
  ReadNext(gen);
}

// Keeps one read outstanding. The next one starts after OnRecvBuffer returns, so blocks are handed
// over in order and a slow callback delays further reading.
void ASyncTcpClient::ReadNext(std::uint64_t gen) {
  auto s = Stream();
  s->AsyncRead(RecvBlockSize, [self = shared_from_this(), gen](const error_code& ec,
                                                                TcpBlock block) {
    // After a stop, EndLoop has already closed the connection and ended the loop, so a late read
    // result must not start another Step.
    if (gen != self->gen_) return;
    if (ec) {
      {
        std::lock_guard lock(self->mu_);
        if (self->LastDisMsg_.empty()) {
          self->LastDisMsg_ = Sprintf(" 接受数据时出现了异常: %s", ec.message());
        }
      }
      runtime::Log()->Debugf("[%d][%s]处理接受时出现了异常:%s", self->object_id_,
                             self->ShownAddress(), ec.message());
      self->DisconnectStep();
      if (self->IsTerminated_.load()) {
        self->End();
      } else {
        self->Step(gen);
      }
      return;
    }
    if (self->IsTerminated_.load()) {
      self->DisconnectStep();
      self->End();
      return;
    }
    self->SetTime(self->LastRecvTime_, foundation::Now());
    if (self->OnRecvBuffer) self->OnRecvBuffer(*self, block);
    self->ReadNext(gen);
  });
}

void ASyncTcpClient::CloseConn() {
  if (auto s = Stream()) s->Close();
}

// Reports a connection's end once: connected_ is true on entry and false afterwards, so a second
// call closes and drops but skips the callback. OnDisconnected runs before connected_ is cleared,
// and if it calls Stop on the strand, this method is entered again; workingflag_ then blocks a
// second callback. disTime_ starts the reconnect gap.
void ASyncTcpClient::DisconnectStep() {
  CloseConn();
  DropQueued();
  int expect = 0;
  if (connected_.load() && workingflag_.compare_exchange_strong(expect, 1)) {
    if (OnDisconnected) OnDisconnected(*this);
    connected_.store(false);
    SetTime(disTime_, foundation::Now());
    workingflag_.store(0);
  }
}

void ASyncTcpClient::Stop() {
  if (!BeginStop()) return;
  SetText(LastDisMsg_, "主动关闭连接");
  runtime::Log()->Debugf("[%d][%s]主动关闭连接", object_id_, ShownAddress());
  auto self = shared_from_this();
  EndLoop(self, [self] { self->DisconnectStep(); });
}

// Does not stop the loop. The read handler sees the closed stream as an error, runs DisconnectStep
// and goes on to reconnect.
void ASyncTcpClient::BreakConnect() {
  if (connected_.load()) CloseConn();
}

// Without UseQueueSend the write happens in the calling thread and the result is the number of
// bytes written, which can be a part of the block on error. With it, the block goes through
// QueueBlock and the result says that it was accepted.
int ASyncTcpClient::PostSendBuffer(const TcpBlock& block) {
  if (!connected_.load()) {
    runtime::Log()->Debugf("连接(%s)已经断开，不投递到发送队列！", ShownAddress());
    return 0;
  }
  auto s = Stream();
  if (!UseQueueSend) {
    auto [n, ec] = s->WriteSync(*block);
    if (ec) {
      runtime::Log()->Infof("%s 处理发送数据时出现了异常:%v", s->RemoteAddr(), ec.message());
      if (connected_.load()) s->Close();
    }
    sendBytes_.fetch_add(static_cast<std::int64_t>(n));
    SetTime(lastSendTime_, foundation::Now());
    return static_cast<int>(n);
  }
  return QueueBlock(block);
}

// Closes the stream the write was made on, not the current one, so a late failure from an old
// connection leaves its successor alone.
void ASyncTcpClient::SendFailed(const std::shared_ptr<TcpStream>& s, const foundation::Error&) {
  if (connected_.load()) s->Close();
}

// Writes in the calling thread without going through queue_. Unlike PostSendBuffer it does not
// close the connection on error, and exceptions go to the panic handler instead of the caller.
void ASyncTcpClient::SendBufferDirect(std::span<const std::uint8_t> bytes) {
  runtime::GuardedCallWith(
      [&] {
        if (!connected_.load()) {
          runtime::Log()->Warnf("尚未成功建立连接(%s)，数据包丢弃!", ShownAddress());
          return;
        }
        auto s = Stream();
        if (!s) {
          runtime::Log()->Infof("连接(%s)不存在,或者尚未建立,数据包丢弃!", ShownAddress());
          return;
        }
        auto [n, ec] = s->WriteSync(bytes);
        if (ec) {
          runtime::Log()->Infof("%s 处理发送数据时出现了异常:%v", s->RemoteAddr(), ec.message());
          return;
        }
        sendBytes_.fetch_add(static_cast<std::int64_t>(n));
        SetTime(lastSendTime_, foundation::Now());
      },
      [](const std::exception_ptr& e) { runtime::PanicHandlerWithPrint(e); });
}

bool ASyncTcpClient::CheckRecvTimeOut(int secs) const {
  return connected_.load() && SecsPassed(GetTime(LastRecvTime_), secs);
}

// While lastSendTime_ is still zero SecsPassed gives false, so a client that has sent nothing does
// not time out here.
bool ASyncTcpClient::CheckSendTimeOut(int secs) const {
  return connected_.load() && SecsPassed(GetTime(lastSendTime_), secs);
}

// Both directions must have been silent for longer than secs; traffic one way is enough to keep
// the connection.
bool ASyncTcpClient::CheckBreakConnectIfTimeOut(int secs) {
  if (!(CheckRecvTimeOut(secs) && CheckSendTimeOut(secs))) return false;
  if (connected_.load()) CloseConn();
  return true;
}

bool ASyncTcpClient::CheckBreakConnectIfRecvTimeOut(int secs) {
  if (!CheckRecvTimeOut(secs)) return false;
  if (connected_.load()) CloseConn();
  return true;
}

// --- ASyncTcpClientEx -------------------------------------------------------------------------

std::shared_ptr<ASyncTcpClientEx> ASyncTcpClientEx::NewASyncTcpClientEx() {
  return NewASyncTcpClientEx(SharedIo());
}

std::shared_ptr<ASyncTcpClientEx> ASyncTcpClientEx::NewASyncTcpClientEx(asio::io_context& io) {
  return std::shared_ptr<ASyncTcpClientEx>(new ASyncTcpClientEx(io));
}

foundation::Time ASyncTcpClientEx::GetConnectedTime() const { return GetTime(connectTime_); }

std::string ASyncTcpClientEx::GetRemoteAddress() const {
  if (auto s = Stream()) return s->RemoteAddr();
  return RemoteAddress();
}

void ASyncTcpClientEx::ReportErr(const foundation::Error& e, int kind) {
  if (OnErrEvent) OnErrEvent(*this, e, kind);
}

void ASyncTcpClientEx::Start() {
  if (!BeginStart()) return;
  auto self = shared_from_this();
  RunLoop(self, [self](std::uint64_t gen) { self->Step(gen); });
}

void ASyncTcpClientEx::RetryIn1s(std::uint64_t gen) {
  After1s([self = shared_from_this(), gen] {
    if (self->IsTerminated_.load()) {
      self->End();
      return;
    }
    self->Step(gen);
  });
}

// The stream test comes before the termination test on purpose: while a stream is set, the read
// handler has to see its end and do the cleanup, so the loop keeps reading even when termination
// has been requested.
void ASyncTcpClientEx::Step(std::uint64_t gen) {
  if (gen != gen_) return;
  if (Stream()) {
    ReadNext(gen);
    return;
  }
  if (IsTerminated_.load()) {
    End();
    return;
  }
  const foundation::Time dis = GetTime(disTime_);
  // BeforeConnectCb is asked once the reconnect gap has passed, not on the ticks before that.
  if ((!dis.IsZero() && foundation::Now().Sub(dis).count() < reconnect_ns_.load()) ||
      (BeforeConnectCb && !BeforeConnectCb(*this))) {
    RetryIn1s(gen);
    return;
  }
  Dial(gen, std::bind_front(&ASyncTcpClientEx::OnDialed, shared_from_this()));
}

void ASyncTcpClientEx::OnDialed(std::uint64_t gen, const foundation::Error* err,
                                std::shared_ptr<TcpStream> s) {
  if (err) {
    ReportErr(*err, kErrConnect);
    RecordConnectErr(*err, [this] {
      if (OnConnectFail) OnConnectFail(*this);
    });
    RetryIn1s(gen);
    return;
  }
  SetStream(s);
  {
    std::lock_guard lock(mu_);  // before the flag, as for the plain client
    connectTime_ = foundation::Now();
    // Cleared together with setting connectTime_, under one lock, so RecvRef cannot combine the
    // new connection with the old receive time.
    LastRecvTime_ = foundation::Time();
  }
  conn_gen_.fetch_add(1);
  connectflag_.store(1);
  if (OnConnected) OnConnected(*this);
  ReadNext(gen);
}

void ASyncTcpClientEx::ReadNext(std::uint64_t gen) {
  auto s = Stream();
  s->AsyncRead(RecvBlockSize, [self = shared_from_this(), gen](const error_code& ec,
                                                                TcpBlock block) {
    if (gen != self->gen_) return;
    if (ec) {
      const foundation::Error err{ec.message(), 0};
      self->ReportErr(err, kErrRead);
      if (self->OnDisconnected) self->OnDisconnected(*self);
      // If a disconnect was requested earlier, connectflag_ is already 0 and this call returns at
      // once, so the first reason stays in LastDisMsg_ instead of this follow-up read error.
      self->RequestDisconnect(Sprintf("接收数据出现异常:%s", err.text));
      {
        // stream_ has to be empty before the retry, because Step takes a set stream as a sign to
        // read rather than dial.
        std::lock_guard lock(self->mu_);
        self->stream_.reset();
        self->disTime_ = foundation::Now();
      }
      self->connectflag_.store(0);
      self->DropQueued();
      if (self->IsTerminated_.load()) {
        self->End();
        return;
      }
      self->RetryIn1s(gen);
      return;
    }
    if (self->IsTerminated_.load()) {
      self->RequestDisconnect("任务终止,请求断线");
    } else {
      self->SetTime(self->LastRecvTime_, foundation::Now());
      if (self->OnRecvBuffer) self->OnRecvBuffer(*self, block);
    }
    self->Step(gen);
  });
}

// The exchange from 1 to 0 picks one winner among concurrent callers, who records the reason and
// closes. stream_ stays set; the read handler or the stop closure clears it.
void ASyncTcpClientEx::RequestDisconnect(std::string_view reason) {
  auto s = Stream();
  int expect = 1;
  if (!s || !connectflag_.compare_exchange_strong(expect, 0)) return;
  SetText(LastDisMsg_,
          Sprintf("[%s]%s", foundation::DateTimeStringForShortShow(foundation::Now()), reason));
  s->Close();
}

void ASyncTcpClientEx::Stop() { StopLoop(true); }

void ASyncTcpClientEx::StopWithoutWaiting() { StopLoop(false); }

void ASyncTcpClientEx::StopLoop(bool wait) {
  if (!BeginStop()) return;
  if (runtime::DebugMode() == 1) {
    RequestDisconnect(Sprintf("连接请求关闭, sn:%d", foundation::NewOperaSN()));
  } else {
    RequestDisconnect("连接请求关闭");
  }
  auto self = shared_from_this();
  EndLoop(
      self,
      [self] {
        self->SetStream(nullptr);
        self->connectflag_.store(0);
        self->DropQueued();
      },
      wait);
}

void ASyncTcpClientEx::SendFailed(const std::shared_ptr<TcpStream>& s,
                                  const foundation::Error& err) {
  ReportErr(err, kErrWrite);
  // A failure from an earlier connection is reported but must not disconnect the one that has
  // replaced it.
  if (Stream() == s) RequestDisconnect(err.text);
}

int ASyncTcpClientEx::PostSendBuffer(const TcpBlock& block) {
  if (!IsActive()) {
    runtime::Log()->Debugf("连接(%s)已经断开，不投递到发送队列！", ShownAddress());
    return 0;
  }
  if (UseQueueSend) {
    const int n = QueueBlock(block);
    // QueueBlock also returns 0 when the queue is full. That is counted as a drop there, so the
    // closed error is raised just for a missing connection.
    if (n == 0 && !Connected()) ReportErr(foundation::Error{std::string(kClosedEx), 0}, kErrWrite);
    return n;
  }
  auto s = Stream();
  if (!s) {
    ReportErr(foundation::Error{std::string(kClosedEx), 0}, kErrWrite);
    return 0;
  }
  auto [n, ec] = s->WriteSync(*block);
  if (ec) {
    const foundation::Error err{ec.message(), 0};
    ReportErr(err, kErrWrite);
    RequestDisconnect(err.text);
  }
  sendBytes_.fetch_add(static_cast<std::int64_t>(n));
  SetTime(lastSendTime_, foundation::Now());
  return static_cast<int>(n);
}

void ASyncTcpClientEx::SendBufferDirect(std::span<const std::uint8_t> bytes) {
  runtime::GuardedCallWith(
      [&] {
        auto s = Stream();
        if (!s) {
          ReportErr(foundation::Error{std::string(kClosedEx), 0}, kErrWrite);
          return;
        }
        auto [n, ec] = s->WriteSync(bytes);
        if (ec) {
          ReportErr(foundation::Error{ec.message(), 0}, kErrWrite);
          return;
        }
        sendBytes_.fetch_add(static_cast<std::int64_t>(n));
        SetTime(lastSendTime_, foundation::Now());
      },
      [](const std::exception_ptr& e) { runtime::PanicHandlerWithPrint(e); });
}

// Silence is measured from the connect time until this connection has received something, so a
// fresh connection is not judged by its age before the first byte. Both times are read under one
// lock to match.
foundation::Time ASyncTcpClientEx::RecvRef() const {
  std::lock_guard lock(mu_);
  if (LastRecvTime_.IsZero() || LastRecvTime_.Before(connectTime_)) return connectTime_;
  return LastRecvTime_;
}

// lastSendTime_ is not cleared on connect, so the Before test matters: with the last send at 10:00
// and a reconnect at 10:05, the reference is 10:05.
foundation::Time ASyncTcpClientEx::SendRef() const {
  std::lock_guard lock(mu_);
  if (lastSendTime_.IsZero() || lastSendTime_.Before(connectTime_)) return connectTime_;
  return lastSendTime_;
}

bool ASyncTcpClientEx::CheckRecvTimeOut(int secs) const {
  return Connected() && SecsPassed(RecvRef(), secs);
}

bool ASyncTcpClientEx::CheckSendTimeOut(int secs) const {
  return Connected() && SecsPassed(SendRef(), secs);
}

std::string ASyncTcpClientEx::CheckRecvTimeOutReason(int secs) const {
  if (!CheckRecvTimeOut(secs)) return "";
  const foundation::Time ref = RecvRef();
  return Sprintf("超时[%d s](%s)未收到数据", WholeSecsSince(ref),
                 foundation::DateTimeStringForShortShow(ref));
}

bool ASyncTcpClientEx::CheckBreakConnectIfTimeOut(int secs) {
  if (!(CheckRecvTimeOut(secs) && CheckSendTimeOut(secs))) return false;
  RequestDisconnect("超时没有数据请求断线");
  return true;
}

bool ASyncTcpClientEx::CheckBreakConnectIfRecvTimeOut(int secs) {
  if (!CheckRecvTimeOut(secs)) return false;
  RequestDisconnect("接收数据超时...");
  return true;
}

// An active client with a stop time has been restarted, so the text shows the earlier stop, then
// the present start. Started at 9:00, stopped at 10:00 and restarted at 10:05, it lists 10:00,
// then 10:05 to NOW; after a stop it lists start to stop.
std::string ASyncTcpClientEx::GetWorkTimeInfo() const {
  using foundation::DateTimeStringForShortShow;
  const foundation::Time start = GetStartTime(), stop = GetStopTime();
  if (IsActive()) {
    if (!stop.IsZero()) {
      return Sprintf("->[%s] [%s]->[NOW]", DateTimeStringForShortShow(stop),
                     DateTimeStringForShortShow(start));
    }
    return Sprintf("[%s]->[NOW]", DateTimeStringForShortShow(start));
  }
  if (!start.IsZero()) {
    return Sprintf(" %s->[%s]", DateTimeStringForShortShow(start),
                   DateTimeStringForShortShow(stop));
  }
  return "";
}

// --- TcpClt -----------------------------------------------------------------------------------

std::shared_ptr<TcpClt> TcpClt::NewTcpClt(std::string addr) {
  return NewTcpClt(std::move(addr), SharedIo());
}

std::shared_ptr<TcpClt> TcpClt::NewTcpClt(std::string addr, asio::io_context& io) {
  return std::shared_ptr<TcpClt>(new TcpClt(std::move(addr), io));
}

TcpClt::TcpClt(std::string addr, asio::io_context& io)
    : strand_(asio::make_strand(io)), addr_(std::move(addr)) {}

std::string TcpClt::GetRemoteAddr() const {
  std::lock_guard lock(mu_);
  return addr_;
}

// Returns whether the address changed. An open connection is left as it is; the new address is
// read at the next dial.
bool TcpClt::SetAddress(std::string addr) {
  std::lock_guard lock(mu_);
  if (addr == addr_) return false;
  addr_ = std::move(addr);
  return true;
}

void TcpClt::ConfigDialTimeout(foundation::Duration d) { dial_timeout_ns_.store(d.count()); }

std::string TcpClt::DisReason() const {
  std::lock_guard lock(mu_);
  return DisReason_;
}

// lost_pause_ is cleared so that a new run dials at once, even if the previous run ended with a
// lost connection.
void TcpClt::Start() {
  int expect = 0;
  if (!startFlag_.compare_exchange_strong(expect, 1)) return;
  terminated_.store(false);
  closeW_.Add(1);
  asio::dispatch(strand_, [self = shared_from_this()] {
    self->loop_running_ = true;
    self->lost_pause_ = false;
    self->Step(self->gen_);
  });
}

// startFlag_ returns to 0 here and not in Stop, so Start is refused until the old loop has really
// ended. loop_running_ keeps Done to one call per run.
void TcpClt::End() {
  if (!loop_running_) return;
  loop_running_ = false;
  startFlag_.store(0);
  closeW_.Done();
}

void TcpClt::After(foundation::Duration d, std::uint64_t gen) {
  timer_ = std::make_unique<asio::steady_timer>(strand_, d);
  timer_->async_wait([self = shared_from_this(), gen](const error_code& ec) {
    if (!ec) self->Step(gen);
  });
}

void TcpClt::Step(std::uint64_t gen) {
  if (gen != gen_) return;
  if (terminated_.load()) {
    End();
    return;
  }
  const std::string addr = GetRemoteAddr();
  // An empty address is not an error: the loop looks again every second until SetAddress supplies
  // one.
  if (addr.empty() || lost_pause_) {
    // After a loss the next dial waits a second, so a peer that accepts and closes at once
    // is not dialed in a tight loop.
    lost_pause_ = false;
    After(std::chrono::seconds(1), gen);
    return;
  }
  dial_ = AsyncDial(
      strand_, addr, std::chrono::nanoseconds(dial_timeout_ns_.load()),
      [self = shared_from_this(), gen](const foundation::Error* err,
                                       std::shared_ptr<TcpStream> s) {
        if (gen != self->gen_) {
          if (s) s->Close();
          return;
        }
        self->dial_.reset();
        if (err) {
          if (self->ConnectedFail) self->ConnectedFail(*self, *err);
          self->After(std::chrono::seconds(1), gen);
          return;
        }
        {
          std::lock_guard lock(self->mu_);
          self->conn_ = s;
          self->connecttime_ = foundation::Now();
        }
        self->connectedflag_.store(1);
        if (self->AfterConnected) self->AfterConnected(*self);
        self->ReadNext(gen);
      });
}

void TcpClt::ReadNext(std::uint64_t gen) {
  std::shared_ptr<TcpStream> s;
  {
    std::lock_guard lock(mu_);
    s = conn_;
  }
  // The buffer made by the callback serves just to tell the read size and is then discarded; the
  // data arrives in the stream's own block.
  const std::size_t size = OnMakeRecvBufFunc ? OnMakeRecvBufFunc().size() : 1024;
  s->AsyncRead(size, [self = shared_from_this(), gen](const error_code& ec, TcpBlock block) {
    if (gen != self->gen_) return;
    if (ec) {
      self->Lost();
      // Set before Step, which then waits a second instead of dialing; if a stop was requested,
      // Step ends the loop first.
      self->lost_pause_ = true;
      self->Step(gen);
      return;
    }
    {
      std::lock_guard lock(self->mu_);
      self->lastrecv_t_ = foundation::Now();
    }
    if (self->RecvMonitor) self->RecvMonitor->Delta(static_cast<std::int64_t>(block->size()));
    if (self->AfterRecvBuf) self->AfterRecvBuf(*self, block);
    self->ReadNext(gen);
  });
}

// Moving conn_ out under the lock leaves it empty, so a second call returns early and
// AfterDisconnected runs once per connection. The callback is made outside the lock, and
// connectedflag_ falls after it returns.
void TcpClt::Lost() {
  std::shared_ptr<TcpStream> s;
  {
    std::lock_guard lock(mu_);
    s = std::move(conn_);
  }
  if (!s) return;
  s->Close();
  if (AfterDisconnected) AfterDisconnected(*this);
  connectedflag_.store(0);
}

// Leaves startFlag_ to End, so several threads may call this and all wait for the same loop. Lost
// runs before the generation goes up; the read that fails because of the close is then ignored as
// stale.
void TcpClt::Stop() {
  if (startFlag_.load() != 1) return;
  terminated_.store(true);
  asio::dispatch(strand_, [self = shared_from_this()] {
    if (self->Connected()) {
      {
        std::lock_guard lock(self->mu_);
        self->DisReason_ = "STOP";
      }
      self->Lost();
    }
    ++self->gen_;
    if (self->timer_) self->timer_->cancel();
    if (self->dial_) self->dial_->Cancel();
    self->dial_.reset();
    self->End();
  });
  if (!strand_.running_in_this_thread()) closeW_.Wait();
}

// Records the reason and closes; the read handler does the rest and the loop dials again. Without
// a connection the old reason is kept.
void TcpClt::RequestDisconnect(std::string_view reason) {
  std::shared_ptr<TcpStream> s;
  {
    std::lock_guard lock(mu_);
    if (!conn_) return;
    DisReason_ = std::string(reason);
    s = conn_;
  }
  s->Close();
}

bool TcpClt::CheckRecvTimeOut(foundation::Duration d) const {
  if (!Connected()) return false;
  std::lock_guard lock(mu_);
  const foundation::Time now = foundation::Now();
  // lastrecv_t_ may date from an earlier connection, so a new one gets d of grace. With d = 30 s,
  // connected 10 s ago and last data 5 minutes ago, the result is false; it turns true if 30 s
  // pass without data.
  if (now.Sub(connecttime_) < d) return false;
  return now.Sub(lastrecv_t_) > d;
}

// Gives -1 when there is no connection. On a write error the count holds the bytes that did go
// out, and SendMonitor is not fed with them.
std::pair<int, std::optional<foundation::Error>> TcpClt::Write(
    std::span<const std::uint8_t> bytes) {
  std::shared_ptr<TcpStream> s;
  {
    std::lock_guard lock(mu_);
    s = conn_;
  }
  if (!s) return {-1, foundation::Error{"connection is not connected", 0}};
  auto [n, ec] = s->WriteSync(bytes);
  if (ec) return {static_cast<int>(n), foundation::Error{ec.message(), 0}};
  if (SendMonitor) SendMonitor->Delta(static_cast<std::int64_t>(n));
  return {static_cast<int>(n), std::nullopt};
}

// --- stream copying ---------------------------------------------------------------------------

namespace {

// Copies one way, one block at a time: the next read waits for the write to finish, so a slow dst
// slows down src and no backlog builds up. The pending handler holds the state alive, and done
// limits on_done to one call.
struct CopyState : std::enable_shared_from_this<CopyState> {
  std::shared_ptr<TcpStream> dst, src;
  IoCopyHooks hooks;
  bool ex = false;
  bool done = false;

  void Finish() {
    if (done) return;
    done = true;
    if (hooks.on_done) runtime::GuardedCall([&] { hooks.on_done(); });
  }
  // side tells where the copy broke: 0 for reading from src, 1 for writing to dst. on_err comes
  // before on_done.
  void Err(const foundation::Error& e, int side) {
    if (hooks.on_err) runtime::GuardedCall([&] { hooks.on_err(e, side); });
    Finish();
  }
  void Next() {
    const std::size_t size = hooks.make_buf ? hooks.make_buf().size() : 1024;
    src->AsyncRead(size, [self = shared_from_this()](const error_code& ec, TcpBlock block) {
      if (ec) {
        self->Err(foundation::Error{ec.message(), 0}, 0);
        return;
      }
      TcpBlock out = block;
      const bool ok = runtime::GuardedCall([&] {
        if (self->hooks.counter) {
          self->hooks.counter->fetch_add(static_cast<std::int64_t>(block->size()));
        }
        if (self->hooks.on_data) self->hooks.on_data(block);
        if (self->ex && self->hooks.convert) out = self->hooks.convert(block);
      });
      // A failing hook ends the copy through on_done alone, without on_err.
      if (!ok) {
        self->Finish();
        return;
      }
      // convert may return null or an empty block to swallow data; nothing is written and the copy
      // goes on with the next read.
      if (!out || out->empty()) {
        self->Next();
        return;
      }
      asio::async_write(self->dst->socket(), asio::buffer(*out),
                        asio::bind_executor(self->dst->strand(),
                                            [self, out](const error_code& wec, std::size_t) {
                                              if (wec) {
                                                self->Err(foundation::Error{wec.message(), 0}, 1);
                                                return;
                                              }
                                              self->Next();
                                            }));
    });
  }
};

void StartCopy(std::shared_ptr<TcpStream> dst, std::shared_ptr<TcpStream> src, IoCopyHooks hooks,
               bool ex) {
  auto st = std::make_shared<CopyState>();
  st->dst = std::move(dst);
  st->src = std::move(src);
  st->hooks = std::move(hooks);
  st->ex = ex;
  // This failure is reported in the calling thread, so on_err and on_done have run before
  // StartCopy returns.
  if (!st->src) {
    st->Err(foundation::Error{"conn(from) is nil", 0}, 0);
    return;
  }
  asio::dispatch(st->src->strand(), [st] { st->Next(); });
}

}  // namespace

// Passes blocks on unchanged: hooks.convert is ignored even if set. It returns without waiting for
// the copy to end, which on_done announces.
void DoIoCopy(std::shared_ptr<TcpStream> dst, std::shared_ptr<TcpStream> src, IoCopyHooks hooks) {
  StartCopy(std::move(dst), std::move(src), std::move(hooks), false);
}

// Same as DoIoCopy, but what hooks.convert returns is written in place of the block read. on_data
// and counter still see the block as it was before conversion.
void DoIoCopyEx(std::shared_ptr<TcpStream> dst, std::shared_ptr<TcpStream> src,
                IoCopyHooks hooks) {
  StartCopy(std::move(dst), std::move(src), std::move(hooks), true);
}

}  // namespace net
