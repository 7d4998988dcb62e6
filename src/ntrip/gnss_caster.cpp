#include "ntrip/gnss_caster.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <linux/sockios.h>
#include <malloc.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "foundation/gofmt.h"
#include "foundation/process_numbers.h"
#include "foundation/secret_mask.h"
#include "foundation/text.h"
#include "net/io_runner.h"
#include "runtime/logger.h"
#include "runtime/workers.h"

namespace ntrip {
namespace asio = boost::asio;
using boost::system::error_code;
using foundation::Sprintf;

namespace {

constexpr std::size_t kFallbackReadSize = 1024;
// Bytes read before identification are kept for masked reasons up to this much; the parser
// refuses long before.
constexpr std::size_t kMaxIdentBytes = 2048;
constexpr std::string_view kSharedClosed = "连接已经关闭";
constexpr std::string_view kDropLost = "连接已断开";
constexpr std::string_view kDropFull = "发送队列已满";
constexpr std::string_view kSlowPeer = "发送跟不上, 已断开(待发:%d 块, %d 字节)";
constexpr std::string_view kSendFail = "发送数据异常:%s";

// Pause after a failed accept (e.g. out of descriptors) so the loop never spins.
constexpr std::chrono::milliseconds kAcceptRetry{50};
// The stall check's shortest period, whatever the limit.
constexpr std::chrono::milliseconds kStallCheckFloor{10};
// How long the memory of dropped peers may wait for them to go before it is handed back.
constexpr std::chrono::seconds kGiveBackAfter{1};

std::string HexOf(std::string_view s) {
  return foundation::Binary2Hex(
      std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

std::string_view AsText(const net::TcpBlock& b) {
  return {reinterpret_cast<const char*>(b->data()), b->size()};
}

// The kernel's record of a connection runs on past the fields the C library declares; it only
// ever grows at its end, so the counts of bytes the peer acknowledged and of bytes sent sit
// where the kernel puts them.
struct TcpInfoWithAcked {
  tcp_info known;
  std::uint64_t pacing_rate;
  std::uint64_t max_pacing_rate;
  std::uint64_t bytes_acked;
  std::uint8_t between[200 - 128];
  std::uint64_t bytes_sent;
  std::uint64_t bytes_retrans;
  std::uint8_t between2[228 - 216];
  std::uint32_t snd_wnd;
};
static_assert(offsetof(TcpInfoWithAcked, bytes_acked) == 120);
static_assert(offsetof(TcpInfoWithAcked, bytes_sent) == 200);
static_assert(offsetof(TcpInfoWithAcked, snd_wnd) == 228);

// What the peer's kernel has shown of it: the bytes it took since the connection began, the
// bytes of new data its window let out (a window that opens lets data out a trip before the
// peer can acknowledge it), and how long ago it last answered at all. nullopt when the kernel
// does not say.
struct PeerView {
  std::uint64_t acked = 0;
  std::optional<std::uint64_t> let_out;
  std::chrono::milliseconds answered_ago{0};
  std::uint32_t segment = 0;  // the largest segment we send it
  std::uint32_t window = 0;   // the window it offers now; 0 also when the kernel does not say
};
std::optional<PeerView> ViewPeer(int fd) {
  TcpInfoWithAcked info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  if (len < offsetof(TcpInfoWithAcked, bytes_acked) + sizeof info.bytes_acked) return std::nullopt;
  PeerView v;
  v.acked = info.bytes_acked;
  if (len >= offsetof(TcpInfoWithAcked, between2)) {
    v.let_out = info.bytes_sent - std::min(info.bytes_sent, info.bytes_retrans);
  }
  if (len >= sizeof info) v.window = info.snd_wnd;
  v.answered_ago = std::chrono::milliseconds(info.known.tcpi_last_ack_recv);
  v.segment = info.known.tcpi_snd_mss;
  return v;
}

// How long a peer may acknowledge nothing of what waits before it counts as one that never
// reads. A receiving kernel whose window has shut opens it again only once its reader has
// freed a whole segment, or a sixteenth of its buffer when that is more, and says nothing of
// the reads before; a reader that keeps up with the stream frees that in (step / pace) at the
// latest. Twice that, so that it may also pause; never less than a reader's pauses need, never
// more than the stall rule waits by default.
std::chrono::steady_clock::duration Patience(const PeerView& peer, std::uint32_t most_window,
                                             std::uint64_t pace) {
  using std::chrono::steady_clock;
  const steady_clock::duration least = GnssCaster::kNotReadingAfter;
  const steady_clock::duration most = GnssCaster::kStallLimit;
  if (pace == 0) return least;
  const std::uint64_t step = std::max<std::uint64_t>(peer.segment, most_window / 16);
  const auto two_steps = std::chrono::duration<double>(2.0 * static_cast<double>(step) /
                                                       static_cast<double>(pace));
  if (two_steps >= most) return most;
  return std::max(least, std::chrono::duration_cast<steady_clock::duration>(two_steps));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// GnssCasterConn

GnssCasterConn::GnssCasterConn(std::shared_ptr<GnssCaster> caster,
                               std::shared_ptr<net::TcpStream> stream)
    : caster_(std::move(caster)),
      stream_(std::move(stream)),
      handle_(foundation::NewObjectDNA()),
      sessionid_(Sprintf("%d_%s", handle_, foundation::RandKeyString(12))),
      fromAddr_(stream_->RemoteAddr()) {
  const auto now = caster_->Now();
  connecttime_ = lastsendtime_ = lastrecvtime_ = now;
  fd_ = stream_->socket().native_handle();
  // Left to itself the kernel grows the buffer of a peer that never reads to megabytes; the
  // whole buffer comes once the peer has read.
  error_code ignored;
  stream_->socket().set_option(asio::socket_base::send_buffer_size(kFirstSendBufferBytes),
                               ignored);
}

GnssCasterConn::~GnssCasterConn() {
  std::lock_guard lock(out_mu_);
  out_.clear();
  out_bytes_ = 0;
  out_batch_n_ = 0;
  TellHeld();
}

void GnssCasterConn::TellHeld() {
  const std::size_t bytes = out_bytes_;
  const std::size_t blocks = out_.size() + out_batch_n_;
  if (bytes == held_bytes_ && blocks == held_blocks_) return;
  caster_->heldBytes_ += static_cast<std::int64_t>(bytes) - static_cast<std::int64_t>(held_bytes_);
  caster_->heldBlocks_ +=
      static_cast<std::int64_t>(blocks) - static_cast<std::int64_t>(held_blocks_);
  held_bytes_ = bytes;
  held_blocks_ = blocks;
}

void GnssCasterConn::Start() {
  asio::post(stream_->strand(), [self = shared_from_this()] {
    self->ArmRequestDeadline();
    self->ReadNext();
  });
}

// The idle rule only sees silence: a peer sending a byte now and then would hold its descriptor
// for good without this.
void GnssCasterConn::ArmRequestDeadline() {
  deadline_ = std::make_unique<asio::steady_timer>(stream_->strand(), caster_->RequestDeadline());
  std::weak_ptr<GnssCasterConn> weak = weak_from_this();
  deadline_->async_wait([weak](const error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->finished_ || self->type_.load() != NtripRequest::kTypeNone) return;
    self->caster_->RequestTimeoutCnt.fetch_add(1);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        self->caster_->RequestDeadline());
    self->RequestDisconnect(
        Sprintf("request not completed within %d ms", static_cast<std::int64_t>(ms.count())));
  });
}

void GnssCasterConn::SetState(std::string_view step) {
  std::string s = Sprintf("[%s][Gid:%d]%s", foundation::DateTimeString(caster_->Now()),
                          static_cast<std::int64_t>(handle_), step);
  std::lock_guard lock(mu_);
  state_string_ = std::move(s);
}

void GnssCasterConn::ReadNext() {
  std::size_t size = kIdentifyReadSize;
  const std::uint8_t type = type_.load();
  if (type != NtripRequest::kTypeNone) {
    bool have = caster_->WithProcessor([&](IGnssCasterProcessor& p) {
      size = type == NtripRequest::kTypeClient ? p.MakeNtripCltRecvBuff()
                                               : p.MakeNtripSvrRecvBuff();
    });
    if (!have) size = kIdentifyReadSize;
    if (size == 0) size = kFallbackReadSize;
  }
  SetState("this.conn.Read(buffer)");
  readSize_ = size;
  stream_->AsyncRead(size, [self = shared_from_this()](const error_code& ec, net::TcpBlock b) {
    self->OnRead(ec, b);
  });
}

// A server's read that filled its buffer most likely left more waiting: the next reads, up to
// kReadsAtOnce, are made here at once, each into a fresh buffer of the same size. Each
// asynchronous read that finds its bytes waiting hands its completion to another I/O thread,
// and on a fast source those hand-offs cost more than everything else the caster does for
// the block. The end or failure a read made here meets is the connection's end, told as the
// asynchronous read tells it: the kernel reports a failure to one read only, and the next
// would see a plain end of the stream.
void GnssCasterConn::OnRead(const error_code& read_ec, const net::TcpBlock& read) {
  constexpr int kReadsAtOnce = 16;
  // Only a read sized for a server: the request's reads are smaller.
  const bool server = type_.load() == NtripRequest::kTypeServer;
  error_code ec = read_ec;
  net::TcpBlock b = read;
  if (server && !ec) AcknowledgeNow();
  bool emptied = false;  // the last read took all that waited
  for (int more = 0;; ++more) {
    if (ec) {
      RequestDisconnect(Sprintf("处理(%s)接收数据请求时出现了异常:%v ", fromAddr_, ec.message()));
      Finish();
      return;
    }
    if (!TakeBlock(b)) return;
    emptied = b->size() < readSize_;
    if (!server || more == kReadsAtOnce || emptied) break;
    b = ReadAtOnce(ec);
    if (!b && !ec) {
      emptied = true;
      break;
    }
  }
  // A source faster than the reads made here is read again at once.
  if (server && emptied) {
    ReadPaced();
  } else {
    ReadNext();
  }
}

net::TcpBlock GnssCasterConn::ReadAtOnce(error_code& ec) {
  // A stream closed from another thread has its descriptor closed on this strand, after which
  // the number may already be another socket's: nothing is read once the stream is closed, as
  // an asynchronous read would find it.
  if (!stream_->IsOpen()) {
    ec = asio::error::operation_aborted;
    return nullptr;
  }
  auto buf = std::make_shared<std::vector<std::uint8_t>>(readSize_);
  const ssize_t r = ::recv(fd_, buf->data(), buf->size(), MSG_DONTWAIT);
  if (r > 0) {
    buf->resize(static_cast<std::size_t>(r));
    return buf;
  }
  if (r == 0) {
    ec = asio::error::eof;
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    ec = error_code(errno, boost::system::system_category());
  }
  return nullptr;
}

bool GnssCasterConn::TakeBlock(const net::TcpBlock& block) {
  const std::size_t n = block->size();
  const std::uint8_t type = type_.load();
  if (type == NtripRequest::kTypeNone && identBytes_.size() < kMaxIdentBytes) {
    identBytes_.append(AsText(block));
  }
  if (caster_->DebugMode == 1) {
    std::string text = type == NtripRequest::kTypeNone ? BlockText(n) : std::string(AsText(block));
    std::string hex = type == NtripRequest::kTypeNone ? BlockHex(n) : HexOf(AsText(block));
    runtime::Log()->DebugTypef(caster_->LogTypeStr, "[%s]recv:%s, hex:%s", fromAddr_, text, hex);
  }
  {
    std::lock_guard lock(mu_);
    lastrecvtime_ = caster_->Now();
  }
  recvbytes_ += static_cast<std::int64_t>(n);
  if (caster_->NetInfo) caster_->NetInfo->DoRecvBytes(n);

  if (type == NtripRequest::kTypeClient) {
    SetState("OnNtripCltData");
    int r = -1;
    if (caster_->OnNtripCltData) {
      r = caster_->OnNtripCltData(*this, block, recvbytes_.load(), sendbytes_.load());
    } else {
      caster_->WithProcessor([&](IGnssCasterProcessor& p) {
        r = p.OnNtripCltData(*this, block, recvbytes_.load(), sendbytes_.load());
      });
    }
    if (r == -1) {
      RequestDisconnect("[数据异常-断线]:处理接收NtripClient NMEA数据非法" + HexOf(AsText(block)));
      Finish();
      return false;
    }
  } else if (type == NtripRequest::kTypeServer) {
    SetState("OnNtripSvrData");
    if (caster_->OnNtripSvrData) {
      caster_->OnNtripSvrData(*this, block);
    } else {
      caster_->WithProcessor([&](IGnssCasterProcessor& p) { p.OnNtripSvrData(*this, block); });
    }
  } else {
    SetState("FirstDecode");
    if (!FirstDecode(block)) {
      Finish();
      return false;
    }
  }
  if (!IsActive()) {
    Finish();
    return false;
  }
  return true;
}

// A source that writes small blocks close together sends the next only once the last was
// acknowledged (its kernel gathers small writes so), and the caster's kernel holds an
// acknowledgement back for a reply to carry it, tens of milliseconds, the longest after the
// caster has answered the request. A source is never answered: what was read is acknowledged
// at once. The kernel forgets the wish once it has acted on it, so it is asked at every read.
void GnssCasterConn::AcknowledgeNow() {
  std::lock_guard lock(out_mu_);  // keeps the descriptor open
  if (out_stopped_) return;
  const int on = 1;
  (void)::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

void GnssCasterConn::ReadPaced() {
  const auto every = caster_->ReadEvery();
  if (every <= std::chrono::nanoseconds::zero()) {
    ReadNext();
    return;
  }
  if (!paceTimer_) paceTimer_ = std::make_unique<asio::steady_timer>(stream_->strand());
  paceTimer_->expires_after(every);
  // A wait cut short by a stop reads too: the read finds the stream closed and ends it.
  paceTimer_->async_wait([weak = weak_from_this()](const error_code&) {
    auto self = weak.lock();
    if (!self || self->finished_) return;
    self->ReadWaiting();
  });
}

void GnssCasterConn::ReadWaiting() {
  error_code ec;
  const net::TcpBlock b = ReadAtOnce(ec);
  if (!b && !ec) {
    ReadNext();
    return;
  }
  OnRead(ec, b);
}

void GnssCasterConn::GrowIfRead(const std::unique_lock<std::mutex>& held) {
  if (sendBufferGrown_ || out_stopped_) return;
  // What the kernel took from us less what it still holds unacknowledged is what the peer
  // acknowledged; sendbytes_ may not yet count the send just made, which only understates it.
  int unacked = 0;
  if (::ioctl(fd_, SIOCOUTQ, &unacked) != 0) return;
  const std::int64_t acked = sendbytes_.load() - unacked;
  if (acked > static_cast<std::int64_t>(kReadProofBytes)) GrowSendBuffer(held);
}

void GnssCasterConn::GrowSendBuffer(const std::unique_lock<std::mutex>& held) {
  if (!held.owns_lock() || held.mutex() != &out_mu_) std::abort();
  if (sendBufferGrown_ || out_stopped_) return;
  sendBufferGrown_ = true;
  const int bytes = kSendBufferBytes;
  (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

std::string GnssCasterConn::BlockHex(std::size_t n) const {
  const std::size_t end = identBytes_.size();
  return foundation::MaskedHex(identBytes_, end >= n ? end - n : 0, end);
}

std::string GnssCasterConn::BlockText(std::size_t n) const {
  const std::size_t end = identBytes_.size();
  return foundation::MaskedSlice(identBytes_, end >= n ? end - n : 0, end);
}

bool GnssCasterConn::FirstDecode(const net::TcpBlock& block) {
  const std::size_t n = block->size();
  for (std::uint8_t b : *block) {
    const int r = requestParser_.InputBuffer(b);
    if (r == NtripRequest::kNeedMore) continue;
    if (r == NtripRequest::kRefused) {
      RequestDisconnect("解码异常:" + BlockHex(n));
      return false;
    }
    if (r == NtripRequest::kHeaderDone) {
      if (requestParser_.DecodeHeader() == 0) {
        RequestDisconnect("[数据异常-断线](解码数据头未知):" + BlockHex(n));
        return false;
      }
      const std::uint8_t type = requestParser_.GetRequestType();
      {
        std::lock_guard lock(mu_);
        mountPoint_ = requestParser_.MountPoint;
        requestText_ = requestParser_.ToString();
        auto ua = requestParser_.Headers.find("user-agent");
        if (ua != requestParser_.Headers.end()) userAgent_ = ua->second;
      }
      type_ = type;
      const bool server = type == NtripRequest::kTypeServer;
      SetState(server ? "First-OnNtripSvrShake" : "First-OnNtripCltShake");
      int res = -1;
      auto& over = server ? caster_->OnNtripSvrShake : caster_->OnNtripCltShake;
      if (over) {
        res = over(*this, requestParser_);
      } else {
        caster_->WithProcessor([&](IGnssCasterProcessor& p) {
          res = server ? p.OnNtripSvrShake(*this, requestParser_)
                       : p.OnNtripCltShake(*this, requestParser_);
        });
      }
      if (res == -1) {
        RequestDisconnect(server ? "[验证失败](NtripSvr):" + BlockText(n)
                                 : "[验证失败](NtripClt):" + BlockHex(n));
        return false;
      }
      shakeflag_ = 1;
      (server ? caster_->NtripSvrOnlineCnt : caster_->NtripCltOnlineCnt) += 1;
      continue;
    }
    // A sentence behind the header: handed on once, as itself.
    SetState("First-OnNtripCltData");
    const net::TcpBlock sentence = net::MakeTcpBlock(requestParser_.GetBodyString());
    int res = -1;
    if (caster_->OnNtripCltData) {
      res = caster_->OnNtripCltData(*this, sentence, recvbytes_.load(), sendbytes_.load());
    } else {
      caster_->WithProcessor([&](IGnssCasterProcessor& p) {
        res = p.OnNtripCltData(*this, sentence, recvbytes_.load(), sendbytes_.load());
      });
    }
    if (res == -1) {
      RequestDisconnect("[数据异常-断线]:处理接收NtripClient NMEA数据非法" + BlockHex(n));
      return false;
    }
  }
  return true;
}

void GnssCasterConn::Finish() {
  if (finished_) return;
  finished_ = true;
  if (deadline_) deadline_->cancel();
  if (paceTimer_) paceTimer_->cancel();
  {
    std::lock_guard lock(mu_);
    disconnecttime_ = caster_->Now();
    queueStopped_ = true;
    queue_.clear();
  }
  StopShared();
  if (caster_->OnNtripConnDisconnected) {
    caster_->OnNtripConnDisconnected(*this);
  } else {
    caster_->WithProcessor([&](IGnssCasterProcessor& p) { p.OnNtripConnDisconnected(*this); });
  }
  if (shakeflag_.exchange(0) == 1) {
    (type_.load() == NtripRequest::kTypeClient ? caster_->NtripCltOnlineCnt
                                               : caster_->NtripSvrOnlineCnt) -= 1;
  }
  caster_->RemoveOnline(*this);
}

void GnssCasterConn::Refuse(std::function<void()> refuse) {
  asio::dispatch(stream_->strand(), [self = shared_from_this(), refuse = std::move(refuse)] {
    if (self->admitted_ || self->finished_ || !self->IsActive()) return;
    self->caster_->WithProcessor([&](IGnssCasterProcessor&) { refuse(); });
  });
}

void GnssCasterConn::Admit(std::function<void()> admit) {
  asio::dispatch(stream_->strand(), [self = shared_from_this(), admit = std::move(admit)] {
    if (self->admitted_) return;
    if (self->finished_ || !self->IsActive()) {
      self->caster_->AdmissionGoneCnt.fetch_add(1);
      return;
    }
    // Under the processor: the owner's stop detaches it and waits for this, so the admission
    // reaches its owner without owning it, and the owner never goes on this thread.
    const bool ran = self->caster_->WithProcessor([&](IGnssCasterProcessor&) {
      admit();
      self->admitted_ = true;
      if (auto probe = self->caster_->AdmissionProbe()) probe(*self);
    });
    if (!ran) self->caster_->AdmissionGoneCnt.fetch_add(1);
  });
}

void GnssCasterConn::RequestDisconnect(std::string_view reason) { (void)DisconnectFirst(reason); }

bool GnssCasterConn::DisconnectFirst(std::string_view reason) {
  int expected = 0;
  const bool first = reqDisFlag_.compare_exchange_strong(expected, 1);
  if (first) {
    std::lock_guard lock(mu_);
    disInfo_ = std::string(reason);
  }
  // A send from another thread holds out_mu_: it ends before the descriptor can be closed.
  StopShared();
  stream_->Close();
  // A source waiting for its next read turn has no read under way for the close to end: its
  // wait is cut short, and the read it makes then tells the end.
  asio::dispatch(stream_->strand(), [weak = weak_from_this()] {
    if (const auto self = weak.lock(); self && self->paceTimer_) self->paceTimer_->cancel();
  });
  return first;
}

std::pair<std::size_t, std::optional<foundation::Error>> GnssCasterConn::SendBuffer(
    net::TcpBlock block) {
  if (caster_->UseSendQueue) {
    const std::size_t n = block ? block->size() : 0;
    PostSendBuffer(std::move(block));
    return {n, std::nullopt};
  }
  if (!block) return {0, std::nullopt};
  return DirectlySendBuffer(*block);
}

std::pair<std::size_t, std::optional<foundation::Error>> GnssCasterConn::DirectlySendBuffer(
    std::span<const std::uint8_t> bytes) {
  const auto t0 = std::chrono::steady_clock::now();
  auto [n, ec] = stream_->WriteSync(bytes);
  if (ec) {
    foundation::Error err{ec.message()};
    RequestDisconnect(Sprintf(kSendFail, ec.message()));
    return {n, err};
  }
  {
    std::lock_guard lock(mu_);
    lastsendconsume_ = std::chrono::steady_clock::now() - t0;
    lastsendtime_ = caster_->Now();
  }
  sendbytes_ += static_cast<std::int64_t>(n);
  if (caster_->NetInfo) caster_->NetInfo->DoSendBytes(n);
  // A blocking write waits for the peer whatever its buffer: the buffer only sets its pace.
  std::unique_lock lock(out_mu_);
  GrowSendBuffer(lock);
  return {n, std::nullopt};
}

void GnssCasterConn::PostSendBuffer(net::TcpBlock block) { Enqueue({std::move(block), {}, {}}); }

void GnssCasterConn::PostSendBufferCb(net::TcpBlock block, SendDoneFunc2 cb) {
  Enqueue({std::move(block), {}, std::move(cb)});
}

void GnssCasterConn::PostSendBuffer2(net::TcpBlock block, SendDoneFunc cb) {
  Enqueue({std::move(block), std::move(cb), {}});
}

void GnssCasterConn::Enqueue(Queued q) {
  if (!q.block) return;
  bool start = false;
  {
    std::lock_guard lock(mu_);
    // A full or stopped queue drops the block silently, as the senders expect.
    if (queueStopped_ || queue_.size() >= kMaxQueuedBlocks) return;
    queue_.push_back(std::move(q));
    if (!draining_) draining_ = start = true;
  }
  if (!start) return;
  auto st = runtime::DefaultWorkers().PostTaskFunc(
      runtime::GroupKey(handle_), [self = shared_from_this()] { self->DrainQueue(); });
  if (!st) {
    std::lock_guard lock(mu_);
    draining_ = false;
    queue_.clear();
  }
}

void GnssCasterConn::DrainQueue() {
  while (true) {
    Queued q;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
      q = std::move(queue_.front());
      queue_.pop_front();
    }
    const auto start = caster_->Now();
    auto [n, err] = DirectlySendBuffer(*q.block);
    const foundation::Error* e = err ? &*err : nullptr;
    if (q.cb) q.cb(n, e);
    if (q.cb2) q.cb2(n, start, e);
  }
}

foundation::Status GnssCasterConn::PostShared(const net::TcpBlock& block) {
  return PostShared(std::span<const net::TcpBlock>(&block, 1));
}

foundation::Status GnssCasterConn::PostShared(std::span<const net::TcpBlock> blocks) {
  return Hand(blocks, nullptr).status;
}

GnssCasterConn::Offered GnssCasterConn::OfferShared(std::span<const net::TcpBlock> blocks,
                                                    const std::function<void()>& on_room) {
  const Handed h = Hand(blocks, &on_room);
  if (h.no_room) return Offered::kNoRoom;
  return h.status ? Offered::kTaken : Offered::kRefused;
}

void GnssCasterConn::DropTooSlow(std::int64_t blocks, std::int64_t bytes) {
  std::size_t held_blocks = 0;
  std::size_t held_bytes = 0;
  {
    std::lock_guard lock(out_mu_);
    held_blocks = out_.size() + out_batch_n_;
    held_bytes = out_bytes_;
  }
  caster_->NoteSharedDrop(*this, blocks, bytes, kDropFull);
  if (DisconnectFirst(Sprintf(kSlowPeer, held_blocks + static_cast<std::size_t>(blocks),
                              held_bytes + static_cast<std::size_t>(bytes)))) {
    caster_->SlowDropCnt.fetch_add(1);
  }
}

GnssCasterConn::Handed GnssCasterConn::Hand(std::span<const net::TcpBlock> blocks,
                                            const std::function<void()>* on_room) {
  // Only the first block decides the room: a lane offers each rover without room everything
  // kept for it at every wake, thousands of blocks to thousands of rovers, and only a rover
  // that takes them has them counted.
  const auto head = std::find_if(blocks.begin(), blocks.end(),
                                 [](const net::TcpBlock& b) { return b && !b->empty(); });
  if (head == blocks.end()) return {};
  const std::size_t first = (*head)->size();
  const auto tally = [&] {
    std::size_t n = 0;
    std::size_t size = 0;
    for (const auto& b : blocks) {
      if (b && !b->empty()) {
        ++n;
        size += b->size();
      }
    }
    return std::pair{static_cast<std::int64_t>(n), size};
  };
  std::unique_lock lock(out_mu_);
  if (out_stopped_ || !IsActive()) {
    lock.unlock();
    const auto [n64, size] = tally();
    caster_->NoteSharedDrop(*this, n64, static_cast<std::int64_t>(size), kDropLost);
    return {foundation::Fail(std::string(kSharedClosed))};
  }
  // A rover is too slow only when what it has not yet taken leaves no room for the first block
  // of what comes: a batch that finds room is taken whole, in order, however big, and written
  // as the rover takes it. Judging the batch as a whole would drop a rover that keeps up
  // whenever more than the bound came at once (a source flushing a backlog, a lane that waited
  // for its thread). A rover with nothing waiting always has room.
  // While what waits for all rovers passes the total, a rover that already has blocks waiting
  // has no room for an offerer that keeps them: rovers that never read each fill their bound
  // long before time tells them from readers, and what they would hold is kept by the offerer
  // once for all of them. A reader with blocks waiting gets them as before once half its bound
  // has gone out; one with nothing waiting is written at once.
  const std::size_t max_bytes = caster_->SharedQueueBytes();
  const std::size_t held_blocks = out_.size() + out_batch_n_;
  const bool blocks_full = held_blocks + 1 > kMaxSharedBlocks;
  const bool over_total = on_room != nullptr && out_busy_ && caster_->HeldOver();
  if (blocks_full || over_total || (out_bytes_ > 0 && out_bytes_ + first > max_bytes)) {
    if (on_room != nullptr) {
      // The offerer keeps the blocks and offers them again once this much has gone out. The
      // same offerer asks again at every wake: its call is kept once.
      if (!on_room_) on_room_ = *on_room;
      return {foundation::Fail(std::string(kDropFull)), true};
    }
    const std::size_t held_bytes = out_bytes_;
    lock.unlock();
    // A peer this far behind will not catch up: it goes, counted, rather than get a stream
    // with holes in it or hold more for it.
    const auto [n64, size] = tally();
    caster_->NoteSharedDrop(*this, n64, static_cast<std::int64_t>(size), kDropFull);
    if (DisconnectFirst(Sprintf(kSlowPeer, held_blocks, held_bytes))) {
      caster_->SlowDropCnt.fetch_add(1);
    }
    return {foundation::Fail(blocks_full ? Sprintf("队列超过堆积数量[%d]！", kMaxSharedBlocks)
                                         : Sprintf("队列超过堆积字节数[%d]！", max_bytes))};
  }
  const auto [n64, size] = tally();
  const auto size64 = static_cast<std::int64_t>(size);
  if (out_busy_) {
    for (const auto& b : blocks) {
      if (b && !b->empty()) out_.push_back(b);
    }
    out_bytes_ += size;
    TellHeld();
    lock.unlock();
    if (caster_->HeldOver()) caster_->AskLookHeld();
    return {};
  }
  // Nothing waits: one non-blocking gathered send from here, which for a rover that keeps up is
  // the whole delivery. out_mu_ is held across it, so the writer cannot start and the
  // descriptor cannot be closed (RequestDisconnect takes out_mu_ first) until it has returned.
  const auto t0 = std::chrono::steady_clock::now();
  std::array<iovec, kGatherBlocks> iov{};
  std::size_t iov_n = 0;
  std::size_t iov_bytes = 0;
  for (const auto& b : blocks) {
    if (!b || b->empty()) continue;
    if (iov_n == kGatherBlocks) break;
    iov[iov_n].iov_base = const_cast<std::uint8_t*>(b->data());
    iov[iov_n].iov_len = b->size();
    iov_bytes += b->size();
    ++iov_n;
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = iov_n;
  const ssize_t r = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    const std::string text = std::strerror(errno);
    lock.unlock();
    // Handed to the rover and never sent: dropped, as on every other way a rover goes.
    caster_->NoteSharedDrop(*this, n64, size64, kDropLost);
    RequestDisconnect(Sprintf(kSendFail, text));
    return {foundation::Fail(text)};
  }
  const std::size_t sent = r < 0 ? 0 : static_cast<std::size_t>(r);
  if (sent < iov_bytes) GrowIfRead(lock);
  if (sent < size) {
    // The socket is full (or more blocks came than one send takes): the rest waits for the
    // writer, which waits for room.
    std::size_t skip = sent;
    for (const auto& b : blocks) {
      if (!b || b->empty()) continue;
      if (skip >= b->size()) {
        skip -= b->size();
        continue;
      }
      if (skip == 0) {
        out_.push_back(b);
      } else {
        const auto rest = b->begin() + static_cast<std::ptrdiff_t>(skip);
        out_.push_back(net::MakeTcpBlock(std::vector<std::uint8_t>(rest, b->end())));
        skip = 0;
      }
    }
    out_bytes_ += size - sent;
    out_busy_ = true;
    TellHeld();
  }
  lock.unlock();
  if (sent > 0) SharedWritten(sent, t0);
  if (sent < size) {
    asio::post(stream_->strand(), [self = shared_from_this()] { self->WriteShared(); });
    if (caster_->HeldOver()) caster_->AskLookHeld();
  }
  return {};
}

std::int64_t GnssCasterConn::KernelUnsent() const {
  std::lock_guard lock(out_mu_);
  if (out_stopped_) return -1;
  int unsent = 0;
  if (::ioctl(fd_, SIOCOUTQ, &unsent) != 0) return -1;
  return unsent;
}

std::size_t GnssCasterConn::SharedQueued() const {
  std::lock_guard lock(out_mu_);
  return out_.size() + out_batch_n_;
}

std::size_t GnssCasterConn::SharedQueuedBytes() const {
  std::lock_guard lock(out_mu_);
  return out_bytes_;
}

void GnssCasterConn::StopShared() {
  std::int64_t bytes = 0;
  std::size_t n = 0;
  {
    std::lock_guard lock(out_mu_);
    out_stopped_ = true;
    n = out_.size();
    for (const auto& b : out_) bytes += static_cast<std::int64_t>(b->size());
    out_.clear();
    out_bytes_ = 0;
    out_batch_bytes_ = 0;
    on_room_ = nullptr;
    TellHeld();
  }
  if (n > 0) caster_->NoteSharedDrop(*this, static_cast<std::int64_t>(n), bytes, kDropLost);
}

void GnssCasterConn::SharedWritten(std::size_t n, std::chrono::steady_clock::time_point t0) {
  {
    std::lock_guard lock(mu_);
    lastsendconsume_ = std::chrono::steady_clock::now() - t0;
    lastsendtime_ = caster_->Now();
  }
  sendbytes_ += static_cast<std::int64_t>(n);
  if (caster_->NetInfo) caster_->NetInfo->DoSendBytes(n);
}

// Each batch is first written with one non-blocking gathered send, which for a rover that keeps
// up is the whole write: no completion handler, no wake-up. Only what the socket did not take
// goes through an asynchronous write that waits for room. The descriptor is only closed on
// this strand, so it cannot change under the send.
void GnssCasterConn::WriteShared() {
  while (true) {
    std::function<void()> room;
    bool done = false;
    {
      std::lock_guard lock(out_mu_);
      out_batch_.clear();
      out_batch_n_ = 0;
      out_bytes_ -= std::min(out_bytes_, out_batch_bytes_);
      out_batch_bytes_ = 0;
      // Half the bound gone: the offerer that found no room hands on what it kept.
      if (on_room_ && out_bytes_ <= caster_->SharedQueueBytes() / 2 &&
          out_.size() <= kMaxSharedBlocks / 2) {
        room = std::move(on_room_);
        on_room_ = nullptr;
      }
      if (out_stopped_ || out_.empty()) {
        out_.clear();
        out_bytes_ = 0;
        out_busy_ = false;
        done = true;
      }
      TellHeld();
    }
    if (room) room();
    if (done) return;
    {
      std::lock_guard lock(out_mu_);
      if (out_stopped_) {
        out_.clear();
        out_bytes_ = 0;
        out_busy_ = false;
        TellHeld();
        return;
      }
      const std::size_t n = std::min(out_.size(), kGatherBlocks);
      for (std::size_t i = 0; i < n; ++i) {
        out_batch_bytes_ += out_.front()->size();
        out_batch_.push_back(std::move(out_.front()));
        out_.pop_front();
      }
      out_batch_n_ = n;
    }
    auto& sock = stream_->socket();
    if (!IsActive() || !stream_->IsOpen() || !sock.is_open()) {
      std::int64_t bytes = 0;
      for (const auto& b : out_batch_) bytes += static_cast<std::int64_t>(b->size());
      caster_->NoteSharedDrop(*this, static_cast<std::int64_t>(out_batch_.size()), bytes,
                              kDropLost);
      StopShared();
      continue;  // ends the loop with the queue cleared
    }
    std::array<iovec, kGatherBlocks> iov{};
    std::size_t total = 0;
    for (std::size_t i = 0; i < out_batch_.size(); ++i) {
      iov[i].iov_base = const_cast<std::uint8_t*>(out_batch_[i]->data());
      iov[i].iov_len = out_batch_[i]->size();
      total += out_batch_[i]->size();
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = out_batch_.size();
    const auto t0 = std::chrono::steady_clock::now();
    const ssize_t r = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      const std::string text = std::strerror(errno);
      caster_->NoteSharedDrop(*this, static_cast<std::int64_t>(out_batch_.size()),
                              static_cast<std::int64_t>(total), kDropLost);
      RequestDisconnect(Sprintf(kSendFail, text));
      StopShared();
      continue;
    }
    const std::size_t sent = r < 0 ? 0 : static_cast<std::size_t>(r);
    if (sent < total) {
      std::unique_lock lock(out_mu_);
      GrowIfRead(lock);
    }
    if (sent == total) {
      SharedWritten(total, t0);
      continue;
    }
    // The rest, from the first byte the socket did not take.
    std::vector<asio::const_buffer> rest;
    std::vector<std::size_t> parts;  // the length of each buffer of rest
    std::size_t skip = sent;
    for (const auto& b : out_batch_) {
      if (skip >= b->size()) {
        skip -= b->size();
        continue;
      }
      rest.emplace_back(b->data() + skip, b->size() - skip);
      parts.push_back(b->size() - skip);
      skip = 0;
    }
    asio::async_write(
        sock, rest,
        asio::bind_executor(stream_->strand(), [self = shared_from_this(), total, t0,
                                                parts = std::move(parts)](const error_code& ec,
                                                                          std::size_t n) {
          if (ec) {
            // The blocks this write had not wholly put out are lost with the connection.
            std::int64_t lost = 0;
            std::int64_t lost_bytes = 0;
            std::size_t out = n;
            for (const std::size_t len : parts) {
              if (out >= len) {
                out -= len;
                continue;
              }
              ++lost;
              lost_bytes += static_cast<std::int64_t>(len - out);
              out = 0;
            }
            self->caster_->NoteSharedDrop(*self, lost, lost_bytes, kDropLost);
            // What it did put out (the first send's part and the bytes written since) was
            // sent: a rover cut off mid-write leaves every byte sent or dropped, none in neither.
            const auto out_bytes = static_cast<std::int64_t>(total) - lost_bytes;
            if (out_bytes > 0) self->SharedWritten(static_cast<std::size_t>(out_bytes), t0);
            self->RequestDisconnect(Sprintf(kSendFail, ec.message()));
            self->StopShared();
          } else {
            self->SharedWritten(total, t0);
            std::unique_lock lock(self->out_mu_);
            self->GrowIfRead(lock);
          }
          self->WriteShared();
        }));
    return;
  }
}

bool GnssCasterConn::CheckRecvTimeOut(foundation::Duration d) const {
  std::lock_guard lock(mu_);
  return caster_->Now().Sub(lastrecvtime_) > d;
}

bool GnssCasterConn::CheckSendTimeOut(foundation::Duration d) const {
  std::lock_guard lock(mu_);
  return caster_->Now().Sub(lastsendtime_) > d;
}

foundation::Duration GnssCasterConn::GetSendDelay() const {
  std::lock_guard lock(mu_);
  return caster_->Now().Sub(lastsendtime_);
}

std::int64_t GnssCasterConn::GetConnectSecs() const {
  std::lock_guard lock(mu_);
  if (connecttime_.IsZero()) return 0;
  return foundation::SecondOf(connecttime_,
                              disconnecttime_.IsZero() ? caster_->Now() : disconnecttime_);
}

std::string GnssCasterConn::GetUserAgent() const {
  std::string ua;
  {
    std::lock_guard lock(mu_);
    ua = userAgent_;
  }
  std::string_view v = ua;
  if (v.starts_with("NTRIP")) v.remove_prefix(5);
  return std::string(foundation::Trim(v));
}

std::string GnssCasterConn::GetNtripUser() {
  std::lock_guard lock(mu_);
  if (!userDecoded_) {
    userDecoded_ = true;
    if (auto c = requestParser_.DecodeNtripClientAuthInfo()) {
      user_ = c->user;
      pass_ = c->pass;
    }
  }
  return user_;
}

std::string GnssCasterConn::GetSessionInfo() const {
  std::lock_guard lock(mu_);
  const double secs = static_cast<double>(caster_->Now().Sub(connecttime_).count()) / 1e9;
  return Sprintf("online:%.2f(s), recv:%d b, send:%d b", secs, recvbytes_.load(),
                 sendbytes_.load());
}

std::string GnssCasterConn::StatusString() const {
  std::string mp, user, state;
  {
    std::lock_guard lock(mu_);
    mp = mountPoint_;
    user = user_;
    state = state_string_;
  }
  switch (type_.load()) {
    case NtripRequest::kTypeClient:
      return Sprintf(
          "[NTRIPCLT][%s](%s), [%s]请求数据源:%s, 接收流量:%d b, 发送流量:%d b, statestr:%s",
          sessionid_, fromAddr_, user, mp, recvbytes_.load(), sendbytes_.load(), state);
    case NtripRequest::kTypeServer:
      return Sprintf("[NTRIPSERV][%s](%s),数据源:%s, 接收流量:%d b, 发送流量:%d b, statestr:%s",
                     sessionid_, fromAddr_, mp, recvbytes_.load(), sendbytes_.load(), state);
    default:
      return Sprintf("[UNKOWN][%s](%s),接收流量:%d b, 发送流量:%d b, statestr:%s", sessionid_,
                     fromAddr_, recvbytes_.load(), sendbytes_.load(), state);
  }
}

std::string GnssCasterConn::String() const {
  std::lock_guard lock(mu_);
  if (type_.load() == NtripRequest::kTypeClient) {
    return Sprintf("GNSSCASTER-NTRIPCLT-%s-%s-%s-%s", sessionid_, mountPoint_, user_, fromAddr_);
  }
  return Sprintf("GNSSCASTER-NTRIPSVR-%s-%s-%s", sessionid_, mountPoint_, fromAddr_);
}

std::string GnssCasterConn::GetRequestHeaderText() const {
  std::lock_guard lock(mu_);
  return requestText_;
}

std::string GnssCasterConn::GetMountPoint() const {
  std::lock_guard lock(mu_);
  return mountPoint_;
}

std::string GnssCasterConn::GetDisInfo() const {
  std::lock_guard lock(mu_);
  return disInfo_;
}

void GnssCasterConn::SetDisInfo(std::string text) {
  std::lock_guard lock(mu_);
  disInfo_ = std::move(text);
}

foundation::Time GnssCasterConn::GetConnectTime() const {
  std::lock_guard lock(mu_);
  return connecttime_;
}

foundation::Time GnssCasterConn::GetLastSentT() const {
  std::lock_guard lock(mu_);
  return lastsendtime_;
}

foundation::Duration GnssCasterConn::GetLastSentConsume() const {
  std::lock_guard lock(mu_);
  return lastsendconsume_;
}

// Judged by what the peer took, not by what was written: the kernel takes writes for a peer that
// reads nothing until its buffer is full, and the idle rule sees those writes as activity.
std::optional<GnssCasterConn::Waiting> GnssCasterConn::LookWaiting(
    std::chrono::steady_clock::time_point now, bool queued_only) {
  Waiting w;
  std::lock_guard lock(out_mu_);  // keeps the descriptor open, and guards the record
  if (out_stopped_ || !IsActive()) return std::nullopt;
  w.bytes = out_bytes_;
  w.blocks = out_.size() + out_batch_n_;
  if (queued_only && w.blocks == 0) return w;
  const std::optional<PeerView> peer = ViewPeer(fd_);
  if (!peer || ::ioctl(fd_, SIOCOUTQ, &w.unsent) != 0) return std::nullopt;
  mostWindow_ = std::max(mostWindow_, peer->window);
  w.patience = Patience(*peer, mostWindow_, streamPace_.load(std::memory_order_relaxed));
  if (w.unsent == 0 && w.blocks == 0) {
    stallSeen_ = false;
    w.fresh = true;
    return w;
  }
  const bool changed = !stallSeen_ || peer->acked != stallAcked_ ||
                       peer->let_out.value_or(0) != stallLetOut_;
  if (changed) {
    stallSeen_ = true;
    stallAcked_ = peer->acked;
    stallLetOut_ = peer->let_out.value_or(0);
    stallSince_ = now;
  }
  // A caller whose time was taken before another thread's look began the record sees none.
  w.fresh = changed || now <= stallSince_;
  if (w.fresh) return w;
  w.idle = now - stallSince_;
  // Only what the peer said counts: a shut window is asked again only when the kernel's probe
  // comes, each twice as late as the last (three seconds after the window shut, then six), so
  // a reader that has read again is seen only then. Time since its last answer is not known to
  // be idle, unless it has not answered for as long as makes a peer one that takes nothing.
  const auto answered_ago = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      peer->answered_ago);
  if (answered_ago < GnssCaster::kNotReadingAfter) w.idle -= std::min(w.idle, answered_ago);
  return w;
}

std::optional<std::chrono::steady_clock::duration> GnssCasterConn::TakingNothingIn(
    std::chrono::steady_clock::time_point now) {
  const auto w = LookWaiting(now, true);
  if (!w || w->blocks == 0) return std::nullopt;
  return w->patience - std::min(w->patience, w->idle);
}

std::optional<std::string> GnssCasterConn::StallReason(std::chrono::steady_clock::time_point now,
                                                       foundation::Duration limit) {
  const auto w = LookWaiting(now, false);
  if (!w || w->fresh || w->idle < limit) return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(w->idle);
  return Sprintf(
      "[Caster](%s)对端%d毫秒未取走数据(内核待发:%d b, 队列:%d块),请求断开, 接收流量:%d b, "
      "发送流量:%d b",
      fromAddr_, static_cast<std::int64_t>(ms.count()), w->unsent, w->blocks, recvbytes_.load(),
      sendbytes_.load());
}

std::optional<std::string> GnssCasterConn::IdleReason(const foundation::Time& now,
                                                      int limit) const {
  foundation::Time recv_t, send_t;
  std::string state;
  {
    std::lock_guard lock(mu_);
    recv_t = lastrecvtime_;
    send_t = lastsendtime_;
    state = state_string_;
  }
  const std::int64_t recv_secs = foundation::SecondOf(recv_t, now);
  const std::int64_t send_secs = foundation::SecondOf(send_t, now);
  switch (type_.load()) {
    case NtripRequest::kTypeServer:
      if (recv_secs > limit) {
        return Sprintf("[Caster.NTRIPSVR](%s)未接收数据时间,超时:%d秒,请求断开, statestr:%s",
                       fromAddr_, recv_secs, state);
      }
      return std::nullopt;
    case NtripRequest::kTypeClient:
      if (send_secs > limit) {
        return Sprintf(
            "[Caster.NTRIPCLT][%s](%s)超时(%d秒)未发送请求断开, 接收流量:%d b, 发送流量:%d b, "
            "statestr:%s",
            sessionid_, fromAddr_, send_secs, recvbytes_.load(), sendbytes_.load(), state);
      }
      if (CheckRecvTimeOutFlag.load() == 1 && recv_secs > limit) {
        return Sprintf(
            "[Caster.NTRIPCLT][%s](%s)超时(%d秒)未接收数据，请求断开, 接收流量:%d b, 发送流量:%d "
            "b, statestr:%s",
            sessionid_, fromAddr_, recv_secs, recvbytes_.load(), sendbytes_.load(), state);
      }
      return std::nullopt;
    default:
      if (recv_secs > limit) {
        return Sprintf("[Caster.UNKOWN](%s)未接收数据时间,超时:%d秒,请求断开, statestr:%s",
                       fromAddr_, recv_secs, state);
      }
      return std::nullopt;
  }
}

// ---------------------------------------------------------------------------------------------
// GnssCaster

std::shared_ptr<GnssCaster> GnssCaster::Make() { return Make(net::SharedIo()); }

std::shared_ptr<GnssCaster> GnssCaster::Make(asio::io_context& io,
                                             IGnssCasterProcessor* processor) {
  return std::shared_ptr<GnssCaster>(new GnssCaster(io, processor));
}

GnssCaster::GnssCaster(asio::io_context& io, IGnssCasterProcessor* processor)
    : io_(io), strand_(asio::make_strand(io)), processor_(processor) {}

GnssCaster::~GnssCaster() = default;

namespace {
// The caster whose processor this thread holds: an admission made from inside a handshake is
// already under the processor, and a second shared lock would queue behind a waiting detach.
thread_local const GnssCaster* processorHeldHere = nullptr;
}  // namespace

template <class Fn>
bool GnssCaster::WithProcessor(Fn&& fn) {
  if (processorHeldHere == this) {
    if (processor_ == nullptr) return false;
    fn(*processor_);
    return true;
  }
  std::shared_lock lock(procMu_);
  if (processor_ == nullptr) return false;
  struct Held {
    const GnssCaster* outer;
    explicit Held(const GnssCaster* c) : outer(std::exchange(processorHeldHere, c)) {}
    ~Held() { processorHeldHere = outer; }
  } held(this);
  fn(*processor_);
  return true;
}

void GnssCaster::SetProcessor(IGnssCasterProcessor* p) {
  if (p != nullptr) {
    std::lock_guard lock(checks_->mu);
    if (checks_->stop.stop_requested()) checks_->stop = std::stop_source();
  }
  std::unique_lock lock(procMu_);
  processor_ = p;
}

void GnssCaster::DetachProcessor() {
  std::stop_source stop;
  {
    std::lock_guard lock(checks_->mu);
    stop = checks_->stop;
  }
  // Outside the lock: the stop lets go here every check still waiting for a worker, and each
  // ticket takes the lock as it goes.
  stop.request_stop();
  {
    std::unique_lock lock(checks_->mu);
    checks_->let_go.wait(lock, [&] { return checks_->held == 0; });
  }
  SetProcessor(nullptr);
}

std::shared_ptr<void> GnssCaster::CheckTicket() {
  std::lock_guard lock(checks_->mu);
  if (checks_->stop.stop_requested()) return nullptr;
  ++checks_->held;
  return std::shared_ptr<void>(checks_.get(), [checks = checks_](void*) {
    std::lock_guard let_go(checks->mu);
    if (--checks->held == 0) checks->let_go.notify_all();
  });
}

std::stop_token GnssCaster::CheckStop() const {
  std::lock_guard lock(checks_->mu);
  return checks_->stop.get_token();
}

void GnssCaster::SetAdmissionProbe(std::function<void(GnssCasterConn&)> probe) {
  std::lock_guard lock(mu_);
  admissionProbe_ = std::move(probe);
}

std::function<void(GnssCasterConn&)> GnssCaster::AdmissionProbe() const {
  std::lock_guard lock(mu_);
  return admissionProbe_;
}

bool GnssCaster::SetAddress(std::string addr) {
  std::lock_guard lock(mu_);
  if (addr_ == addr) return false;
  addr_ = std::move(addr);
  return true;
}

bool GnssCaster::SetID(std::string id) {
  std::lock_guard lock(mu_);
  if (id_ == id) return false;
  id_ = std::move(id);
  return true;
}

std::string GnssCaster::Id() const {
  std::lock_guard lock(mu_);
  return id_;
}

std::string GnssCaster::Addr() const {
  std::lock_guard lock(mu_);
  return addr_;
}

std::string GnssCaster::ListenAddr() const {
  std::lock_guard lock(mu_);
  return listenAddr_;
}

void GnssCaster::ConfigKickOut(foundation::Duration interval, int limit_secs) {
  {
    std::lock_guard lock(mu_);
    checkInterval_ = interval;
    limitSecs_ = limit_secs;
  }
  // A running checker takes the new period at once (re-arming drops its pending wait).
  asio::post(strand_, [self = shared_from_this()] { self->ArmChecker(); });
}

void GnssCaster::ConfigClock(std::function<foundation::Time()> now) {
  std::lock_guard lock(mu_);
  hasClock_.store(static_cast<bool>(now));
  clock_ = std::move(now);
}

void GnssCaster::ConfigRequestDeadline(foundation::Duration d) {
  std::lock_guard lock(mu_);
  requestDeadline_ = d;
}

void GnssCaster::NoteSharedDrop(const GnssCasterConn& conn, std::int64_t blocks,
                                std::int64_t bytes, std::string_view why) {
  const std::int64_t total = SharedDropCnt.fetch_add(blocks) + blocks;
  const std::int64_t total_bytes = SharedDropBytes.fetch_add(bytes) + bytes;
  if (!drop_line_.Due()) return;
  runtime::Log()->WarnTypef(LogTypeStr, "[Caster](%s)%s, 丢弃发送数据(累计丢弃:%d 块, %d 字节)",
                            conn.FromAddr(), why, total, total_bytes);
}

void GnssCaster::ConfigStall(foundation::Duration limit) {
  {
    std::lock_guard lock(mu_);
    stallLimit_ = limit;
  }
  asio::post(strand_, [self = shared_from_this()] { self->ArmStallChecker(); });
}

foundation::Duration GnssCaster::StallLimit() const {
  std::lock_guard lock(mu_);
  return stallLimit_;
}

foundation::Duration GnssCaster::RequestDeadline() const {
  std::lock_guard lock(mu_);
  return requestDeadline_;
}

foundation::Time GnssCaster::Now() const {
  // Every write to every rover stamps its time here: without a clock of the owner's, the
  // listener's lock (shared by all I/O threads) is not taken.
  if (!hasClock_.load()) return foundation::Now();
  std::function<foundation::Time()> c;
  {
    std::lock_guard lock(mu_);
    c = clock_;
  }
  return c ? c() : foundation::Now();
}

foundation::Status GnssCaster::Open() {
  const std::string addr = Addr();
  auto acc = net::ListenTcp(io_, addr);
  if (!acc) {
    if (OnErr) OnErr(*this, acc.error());
    return foundation::Fail(acc.error());
  }
  {
    std::lock_guard lock(mu_);
    error_code ec;
    listenAddr_ = net::EndpointText(acc->local_endpoint(ec));
  }
  std::uint64_t gen;
  {
    std::lock_guard lock(listenMu_);
    if (listener_) {
      error_code ec;
      listener_->close(ec);
    }
    listener_ = std::make_unique<asio::ip::tcp::acceptor>(std::move(*acc));
    gen = ++listenGen_;
  }
  isTerminated_ = 0;
  asio::post(strand_, [self = shared_from_this(), gen] {
    self->checker_ = std::make_unique<asio::steady_timer>(self->strand_);
    self->stallChecker_ = std::make_unique<asio::steady_timer>(self->strand_);
    self->heldLooker_ = std::make_unique<asio::steady_timer>(self->strand_);
    if (self->HeldOver()) self->AskLookHeld();
    self->AcceptNext(gen);
    self->ArmChecker();
    self->ArmStallChecker();
  });
  runtime::Log()->InfoTypef(LogTypeStr, "CASTER(%s)侦听(%s)成功,等待建立连接", Id(), addr);
  return {};
}

void GnssCaster::Close() {
  isTerminated_ = 1;
  bool was_listening = false;
  {
    std::lock_guard lock(listenMu_);
    if (listener_) {
      // Closed here and now: the pending accept ends with an error on the strand, and the
      // address is free for whoever binds it next.
      error_code ec;
      listener_->close(ec);
      listener_.reset();
      was_listening = true;
    }
  }
  if (was_listening) {
    runtime::Log()->InfoTypef(LogTypeStr, "CASTER(%s)侦听(%s)关闭", Id(), Addr());
  }
  {
    std::lock_guard lock(mu_);
    listenAddr_.clear();
  }
  // The checkers are the strand's; they go there, behind whatever it is running, without
  // anyone waiting (they also see isTerminated_ and do nothing meanwhile). An Open after this
  // posts its own checkers behind these.
  asio::post(strand_, [self = shared_from_this()] {
    if (self->checker_) self->checker_->cancel();
    self->checker_.reset();
    if (self->stallChecker_) self->stallChecker_->cancel();
    self->stallChecker_.reset();
    if (self->heldLooker_) self->heldLooker_->cancel();
    self->heldLooker_.reset();
    self->heldLooking_.store(false);
  });
}

void GnssCaster::AcceptNext(std::uint64_t gen) {
  if (isTerminated_.load() == 1) return;
  asio::io_context* conn_io = ConnContext ? ConnContext() : nullptr;
  auto conn_strand = asio::make_strand(conn_io != nullptr ? *conn_io : io_);
  // The listener is used under its lock only, as Close may shut it from any thread; the
  // handler never runs inside async_accept, so the lock is not held into it.
  std::lock_guard lock(listenMu_);
  if (!listener_ || listenGen_ != gen) return;
  listener_->async_accept(
      conn_strand,
      asio::bind_executor(strand_, [self = shared_from_this(), conn_strand, gen](
                                       const error_code& ec, asio::ip::tcp::socket sock) {
        const auto listening = [&] {
          std::lock_guard held(self->listenMu_);
          return self->isTerminated_.load() == 0 && self->listener_ && self->listenGen_ == gen;
        };
        if (!listening()) return;
        if (ec) {
          // Passed over; a short pause keeps a persistent failure from spinning.
          auto t = std::make_shared<asio::steady_timer>(self->strand_, kAcceptRetry);
          t->async_wait([self, t, gen](const error_code&) { self->AcceptNext(gen); });
          return;
        }
        int take = 1;
        self->WithProcessor([&](IGnssCasterProcessor& p) { take = p.OnNtripConnAccept(sock); });
        if (take == 1) {
          auto stream = std::make_shared<net::TcpStream>(conn_strand, std::move(sock));
          auto c = std::make_shared<GnssCasterConn>(self, std::move(stream));
          self->AddOnline(c);
          c->Start();
        } else {
          error_code ignored;
          sock.close(ignored);
        }
        self->AcceptNext(gen);
      }));
}

template <class Then>
void GnssCaster::ArmOnce(asio::steady_timer& timer, foundation::Duration after, Then then) {
  if (isTerminated_.load() == 1) return;
  timer.expires_after(after);
  timer.async_wait(
      asio::bind_executor(strand_, [self = shared_from_this(), then](const error_code& ec) {
        if (ec || self->isTerminated_.load() == 1) return;
        then(*self);
      }));
}

void GnssCaster::ArmChecker() {
  if (!checker_) return;
  foundation::Duration interval;
  {
    std::lock_guard lock(mu_);
    interval = checkInterval_;
  }
  ArmOnce(*checker_, interval, [](GnssCaster& c) {
    c.CheckKickOut();
    c.ArmChecker();
  });
}

void GnssCaster::ArmStallChecker() {
  if (!stallChecker_) return;
  // A few looks within the limit, so a stall is seen soon after it has lasted that long.
  ArmOnce(*stallChecker_, std::max<foundation::Duration>(StallLimit() / 4, kStallCheckFloor),
          [](GnssCaster& c) {
            c.CheckStalls();
            c.ArmStallChecker();
          });
}

// Apart from the idle rules, and never replaced by the owner's: no caster can leave a peer that
// takes nothing holding its socket's memory.
void GnssCaster::CheckStalls() {
  const auto limit = StallLimit();
  const auto now = std::chrono::steady_clock::now();
  for (const auto& c : Snapshot()) {
    auto reason = c->StallReason(now, limit);
    if (!reason) continue;
    StallDropCnt.fetch_add(1);
    runtime::Log()->InfoTypef(LogTypeStr, "%s", *reason);
    c->RequestDisconnect(*reason);
  }
}

void GnssCaster::ConfigSharedTotalBytes(std::size_t bytes) {
  sharedTotalBytes_.store(bytes);
  AskLookHeld();
}

namespace {

// What queued blocks weigh against the total: their bytes, or a share of the per-rover bound
// for each block, whichever is more, as a queue of small blocks costs its handles.
std::uint64_t HeldWeight(std::uint64_t bytes, std::uint64_t blocks) {
  return std::max(bytes, blocks * GnssCasterConn::kSharedBytesPerBlock);
}

}  // namespace

bool GnssCaster::HeldOver() const {
  const auto bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(heldBytes_.load(), 0));
  const auto blocks = static_cast<std::uint64_t>(std::max<std::int64_t>(heldBlocks_.load(), 0));
  return HeldWeight(bytes, blocks) > SharedTotalBytes();
}

void GnssCaster::AskLookHeld() {
  // A closed caster looks again when it opens: its strand would otherwise post looks to itself
  // without end while the queues of the rovers it kept stay over the total.
  if (isTerminated_.load() == 1) return;
  if (heldLooking_.load() || heldLooking_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] { self->LookHeld(); });
}

// Many peers that take nothing each hold up to their own bound; together they would hold the
// host's memory (ten thousand such rovers of small blocks held most of a gigabyte in block
// handles alone). Only what waits untaken counts against the total: a rover that reads may hold
// a burst of its own bound, never dropped for it, while the rovers that take nothing go, those
// holding most first, rather than have blocks cut out of anyone's stream. A peer is judged by
// the bytes its kernel has acknowledged, not by our writes to it ending: a rover whose writes
// wait for one of our threads, or whose one gathered write goes out through a tiny window for
// seconds, takes bytes all the while. A reader that stops for a moment, or whose reads its
// kernel shows only a segment at a time, looks meanwhile like one that never reads: only time
// tells them apart, hence the patience each look gives (kNotReadingAfter at the least).
void GnssCaster::LookHeld() {
  heldLooks_.fetch_add(1, std::memory_order_relaxed);
  if (!heldLooker_ || isTerminated_.load() == 1) {
    heldLooking_.store(false);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t total = SharedTotalBytes();
  struct Idle {
    GnssCasterConnPtr c;
    std::uint64_t weight;
  };
  std::vector<Idle> idle;
  std::uint64_t idle_sum = 0;
  if (HeldOver()) {
    for (const auto& c : Snapshot()) {
      const auto w = c->LookWaiting(now, true);
      if (!w || w->blocks == 0 || w->idle < w->patience) continue;
      const std::uint64_t weight = HeldWeight(w->bytes, w->blocks);
      idle.push_back({c, weight});
      idle_sum += weight;
    }
  }
  if (idle_sum > total) {
    std::stable_sort(idle.begin(), idle.end(),
                     [](const Idle& a, const Idle& b) { return a.weight > b.weight; });
    for (const Idle& i : idle) {
      if (idle_sum <= total) break;
      i.c->DropTooSlow(0, 0);  // its queue goes with it, counted as lost
      idle_sum -= i.weight;
      if (shed_.empty()) shedAt_ = now;
      shed_.push_back(i.c);
    }
  }
  // A mass drop frees its queues' memory inside the allocator, which keeps it from the system
  // unless asked: it is handed back once the dropped peers have gone.
  if (!shed_.empty()) {
    std::erase_if(shed_, [](const std::weak_ptr<GnssCasterConn>& w) { return w.expired(); });
    if (shed_.empty() || now - shedAt_ >= kGiveBackAfter) {
      shed_.clear();
      ::malloc_trim(0);
    }
  }
  if ((HeldOver() || !shed_.empty()) && heldLooker_ && isTerminated_.load() == 0) {
    ArmOnce(*heldLooker_, kLookHeldEvery,
            [](GnssCaster& c) { c.LookHeld(); });
    return;
  }
  heldLooking_.store(false);
  // A queue that grew while this look ended asked for none.
  if (HeldOver()) AskLookHeld();
}

void GnssCaster::CheckKickOut() {
  int limit;
  {
    std::lock_guard lock(mu_);
    limit = limitSecs_;
  }
  const auto now = Now();
  for (const auto& c : Snapshot()) {
    if (OnCheckConnTimeOutFunc) {
      if (OnCheckConnTimeOutFunc(*c)) c->RequestDisconnect("[超时]请求离线, " + c->StatusString());
      continue;
    }
    if (auto reason = c->IdleReason(now, limit)) c->RequestDisconnect(*reason);
  }
}

void GnssCaster::AddOnline(const GnssCasterConnPtr& c) {
  bool replaced = false;
  {
    std::lock_guard lock(mu_);
    auto [it, fresh] = onlinelist_.try_emplace(c->GetHandle(), c);
    if (!fresh) {
      it->second = c;
      replaced = true;
    }
  }
  if (replaced) {
    runtime::Log()->WarnTypef(LogTypeStr, "[BUG]handle重入?");
  } else if (NetInfo) {
    NetInfo->DoConnect();
  }
}

void GnssCaster::RemoveOnline(GnssCasterConn& c) {
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    auto it = onlinelist_.find(c.GetHandle());
    if (it != onlinelist_.end() && it->second.get() == &c) {
      onlinelist_.erase(it);
      removed = true;
    }
  }
  if (removed && NetInfo) NetInfo->DoDisconnect();
}

std::vector<GnssCasterConnPtr> GnssCaster::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<GnssCasterConnPtr> out;
  out.reserve(onlinelist_.size());
  for (const auto& [h, c] : onlinelist_) out.push_back(c);
  return out;
}

void GnssCaster::RequestDisconnectAll(std::string_view reason) {
  for (const auto& c : Snapshot()) c->RequestDisconnect(reason);
}

void GnssCaster::Shutdown() {
  Close();
  RequestDisconnectAll("");
  DetachProcessor();
}

void GnssCaster::ForgetOnline() {
  std::unordered_map<std::uint32_t, GnssCasterConnPtr> gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(onlinelist_);
  }
}

void GnssCaster::RangeOnlineList(const std::function<bool(GnssCasterConn&)>& fn) {
  for (const auto& c : Snapshot()) {
    if (!fn(*c)) return;
  }
}

void GnssCaster::RangeOnlineListSort(
    const std::function<bool(const GnssCasterConn&, const GnssCasterConn&)>& less,
    const std::function<bool(GnssCasterConn&)>& fn) {
  auto all = Snapshot();
  std::sort(all.begin(), all.end(),
            [&](const GnssCasterConnPtr& a, const GnssCasterConnPtr& b) { return less(*a, *b); });
  for (const auto& c : all) {
    if (!fn(*c)) return;
  }
}

GnssCasterConnPtr GnssCaster::FindCasterConn(std::uint32_t handle) const {
  std::lock_guard lock(mu_);
  auto it = onlinelist_.find(handle);
  return it == onlinelist_.end() ? nullptr : it->second;
}

int GnssCaster::OnlineNum() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(onlinelist_.size());
}

}  // namespace ntrip
