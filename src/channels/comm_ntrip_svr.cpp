/*
 * Pushes a data stream to an NTRIP caster over one reconnecting TCP connection. The base class
 * owns the connection, the reply check and the back-off, while its two subclasses supply the
 * request text and the framing of a block. Start builds the request, a new connection sends it,
 * and the verdict on the reply sets the accepted_ flag that Send tests. Bind must run once a
 * shared_ptr owns the channel and before Start, as the factories arrange, because the callbacks
 * hold weak pointers and use the reply wait.
 */
#include "channels/comm_ntrip_svr.h"

#include <algorithm>
#include <limits>

#include "foundation/bytes.h"
#include "foundation/files.h"
#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"
#include "net/io_runner.h"
#include "ntrip/ntrip_request.h"
#include "ntrip/source_reply_wait.h"
#include "runtime/logger.h"

namespace channels {
namespace {

using foundation::Sprintf;

constexpr std::string_view kPing = "PING";

std::string Base64Of(std::string_view text) {
  foundation::BytesBuilder b;
  b.AppendStr(text);
  return b.Base64String();
}

}  // namespace

// --- CommNtripUpload ----------------------------------------------------------------------------

CommNtripUpload::CommNtripUpload() : client_(net::ASyncTcpClient::NewASyncTcpClient()) {
  client_->ConfigReconnectInterval(kReconnectInterval);
  client_->RecvBlockSize = 1024;
  // Writes go through the client's bounded queue: a wrapper's repeated sends run on the shared
  // network threads, and a caster that stops reading must not hold them up. A full queue drops
  // the block for this channel only (GetDropCount).
  client_->UseQueueSend = true;
}

CommNtripUpload::~CommNtripUpload() {
  // The connection's events hold the channel weakly; a running connection would go on
  // dialling for nobody.
  if (client_->IsActive()) client_->Stop();
}

// Kept out of the constructor because weak_from_this yields an empty pointer until a shared_ptr
// owns the object. The callbacks capture it weakly, since a strong capture inside client_, which
// the channel itself owns, would form a cycle and the destructor would never run.
void CommNtripUpload::Bind() {
  std::weak_ptr<CommNtripUpload> weak = weak_from_this();
  reply_wait_ = ntrip::SourceReplyWait::New(
      client_->Strand(), [weak](int verdict, const std::string& line, std::string reply) {
        if (auto self = weak.lock()) self->OnVerdict(verdict, line, std::move(reply));
      });
  client_->OnConnected = [weak](net::ASyncTcpClient&) {
    if (auto self = weak.lock()) self->OnConnected();
  };
  client_->OnRecvBuffer = [weak](net::ASyncTcpClient&, const net::TcpBlock& b) {
    if (auto self = weak.lock()) self->OnBlock(b);
  };
  client_->OnDisconnected = [weak](net::ASyncTcpClient&) {
    if (auto self = weak.lock()) self->OnDisconnected();
  };
}

void CommNtripUpload::ConfigReconnectInterval(std::chrono::milliseconds d) {
  // Waits under a second are raised to one, so 200 ms becomes 1000 ms. Storing the result in both
  // fields also forgets any doubling from earlier refusals.
  d = std::max<std::chrono::milliseconds>(d, std::chrono::seconds(1));
  base_ms_.store(d.count());
  backoff_ms_.store(d.count());
  client_->ConfigReconnectInterval(d);
}

int CommNtripUpload::Send(std::span<const std::uint8_t> bytes, int n) {
  if (n <= 0) return 0;
  // An n beyond the span sends the whole span, so the count can never read past the caller's
  // bytes.
  if (static_cast<std::size_t>(n) < bytes.size()) bytes = bytes.first(static_cast<std::size_t>(n));
  if (!client_->Connected() || !accepted_.load()) {
    runtime::Log()->Debugf("[%s]尚未连接或未被接受, 数据丢弃(%d)", Text(), bytes.size());
    return 0;
  }
  const int written = client_->PostSendBuffer(net::MakeTcpBlock(Frame(bytes)));
  // Reports the payload size, not the framed size: 5 bytes take 10 on the wire with chunked
  // framing, yet the caller gets 5. The bytes are queued at this point, not yet written to the
  // socket.
  return written > 0 ? static_cast<int>(bytes.size()) : 0;
}

void CommNtripUpload::Start() {
  {
    std::lock_guard lk(mu_);
    // BuildRequest is virtual, so it is called here rather than in the base constructor, where the
    // subclass part would not exist yet. Reconnects reuse the stored text.
    postHeader_ = BuildRequest();
  }
  client_->Start();
}

void CommNtripUpload::Stop() { client_->Stop(); }

void CommNtripUpload::OnConnected() {
  std::string req;
  {
    std::lock_guard lk(mu_);
    req = postHeader_;
  }
  // Acceptance belongs to one connection, so it is cleared before the new request goes out. The
  // reply wait begins before the request is posted, so it is ready for even the fastest answer.
  accepted_.store(false);
  reply_wait_->Begin();
  client_->PostSendBuffer(net::MakeTcpBlock(req));
  OnConnectedExtra();
  listeners_.Connect(*this);
}

void CommNtripUpload::OnBlock(const net::TcpBlock& block) {
  // A block taken by the reply wait is not delivered here; OnVerdict hands the collected reply on
  // once the verdict is known.
  if (reply_wait_->Feed(*block)) return;
  if (OnBlockExtra(block)) listeners_.Receive(*this, *block, static_cast<int>(block->size()));
}

void CommNtripUpload::OnVerdict(int verdict, const std::string& line, std::string reply) {
  if (verdict > 0) {
    accepted_.store(true);
    // One acceptance ends the run of refusals, so the next lost connection is redialled after the
    // base interval again.
    backoff_ms_.store(base_ms_.load());
    client_->ConfigReconnectInterval(std::chrono::milliseconds(base_ms_.load()));
  } else {
    // With the 5 s base, refusals in a row give 10, 20, 40 and then 60 s, as 80 is cut to the cap.
    // The max below matters for a base above the cap: with 90 s the capped 60 is raised back to
    // 90, so a refusal never shortens the wait.
    const auto next = std::min<std::int64_t>(backoff_ms_.load() * 2,
                                             std::chrono::milliseconds(kMaxBackOff).count());
    backoff_ms_.store(std::max(next, base_ms_.load()));
    client_->ConfigReconnectInterval(std::chrono::milliseconds(backoff_ms_.load()));
    runtime::Log()->Warnf("[%s]上传被拒绝:%s, %d秒后重连", Text(), line.substr(0, 100),
                          backoff_ms_.load() / 1000);
  }
  // The caster's answer reaches the listeners whole, as what it said back.
  auto whole = net::MakeTcpBlock(reply);
  if (OnBlockExtra(whole)) listeners_.Receive(*this, *whole, static_cast<int>(whole->size()));
  // Closing comes last, so listeners see the refusal text before the connection is broken. A zero
  // verdict lengthens the wait as well but does not close the connection here.
  if (verdict < 0) client_->BreakConnect();
}

void CommNtripUpload::OnDisconnected() {
  // Cleared before the hooks and listeners run, so a Send from one of them is dropped instead of
  // queued for a dead connection.
  accepted_.store(false);
  (void)reply_wait_->End();
  OnDisconnectedExtra();
  listeners_.Disconnect(*this);
}

// --- CommNtripSvr -------------------------------------------------------------------------------

CommNtripSvr::CommNtripSvr(std::string password, std::string address, std::string mountpoint)
    : authstr_(std::move(password)), address_(std::move(address)), mountpoint_(std::move(mountpoint)) {
  client_->SetAddress(address_);
}

CommNtripSvr::~CommNtripSvr() {
  std::lock_guard lk(ev_mu_);
  // Cancelling completes the pending wait with an error code, on which the handler returns without
  // arming again.
  if (timer_) timer_->cancel();
}

runtime::Owner<CommNtripSvr> CommNtripSvr::NewCommNtripSvr(std::string password,
                                                            std::string address,
                                                            std::string mountpoint) {
  auto c =
      runtime::MakeOwner<CommNtripSvr>(std::move(password), std::move(address), std::move(mountpoint));
  c->Bind();
  return c;
}

std::string CommNtripSvr::Text() const {
  // Its address and mount point may hold pieces of a filled secret.
  return foundation::MaskFilledTexts(Sprintf("[%d]%s:%s/%s",
                                             static_cast<std::int64_t>(client_->GetObjectID()),
                                             "***", address_, mountpoint_));
}

std::string CommNtripSvr::BuildRequest() const {
  // For password "pw" and mount "M1" the first line is "SOURCE pw /M1". The slash is added here,
  // so the stored mount point goes without one, and the empty line at the end closes the header.
  std::string r = "SOURCE " + authstr_ + " /" + mountpoint_ + "\r\n";
  r += Sprintf("User-Agent:NTRIP %s\r\n", kUserAgent);
  r += "\r\n";
  return r;
}

std::vector<std::uint8_t> CommNtripSvr::Frame(std::span<const std::uint8_t> data) const {
  return {data.begin(), data.end()};
}

int CommNtripSvr::Send(std::span<const std::uint8_t> bytes, int n) {
  // Counts the bytes offered, capped at the span, before the base class decides whether to drop
  // them.
  if (n > 0) status_send_size_.fetch_add(std::min<std::int64_t>(n, static_cast<std::int64_t>(bytes.size())));
  return CommNtripUpload::Send(bytes, n);
}

void CommNtripSvr::SetOnRecv(ClientRecvEvent fn) {
  // The event hooks are replaced and copied under ev_mu_ but called after it is released. The
  // mutex is not recursive, so a hook that calls QryStatus or a setter would otherwise deadlock.
  std::lock_guard lk(ev_mu_);
  onRecvEvent_ = std::move(fn);
}

void CommNtripSvr::SetOnDisEvent(ClientEvent fn) {
  std::lock_guard lk(ev_mu_);
  onDisEvent_ = std::move(fn);
}

void CommNtripSvr::SetOnConnectedEvent(ClientEvent fn) {
  std::lock_guard lk(ev_mu_);
  onConnectedEvent_ = std::move(fn);
}

void CommNtripSvr::OnConnectedExtra() {
  ClientEvent ev;
  {
    std::lock_guard lk(ev_mu_);
    // Emptying the text makes the next block count as the first of this connection.
    firstRecv_.clear();
    ev = onConnectedEvent_;
  }
  if (ev) ev(*client_);
  // Raised after the hook but before the listeners hear of the connection, so a status query from
  // the hook does not yet include it.
  status_connect_cnt_.fetch_add(1);
}

bool CommNtripSvr::OnBlockExtra(const net::TcpBlock& block) {
  ClientRecvEvent ev;
  std::string first;
  {
    std::lock_guard lk(ev_mu_);
    ev = onRecvEvent_;
    // The caster's reply also comes through here from OnVerdict, so it is normally what is kept as
    // the first block.
    if (firstRecv_.empty()) {
      firstRecv_.assign(block->begin(), block->end());
      first = firstRecv_;
    }
  }
  if (ev) ev(*client_, block);
  if (!first.empty()) runtime::Log()->Debugf("[NTRIPSVR]%s, %s", Text(), first);
  // The caster's heartbeat is no data of the listeners.
  return !(block->size() == kPing.size() &&
           std::equal(kPing.begin(), kPing.end(), block->begin()));
}

void CommNtripSvr::OnDisconnectedExtra() {
  ClientEvent ev;
  {
    std::lock_guard lk(ev_mu_);
    ev = onDisEvent_;
  }
  if (ev) ev(*client_);
}

std::string CommNtripSvr::QryStatus(int code) {
  switch (code) {
    case -1:
      // Only the two counters restart; the first block stays until the next connect.
      status_connect_cnt_.store(0);
      status_send_size_.store(0);
      return "";
    case 0: {
      std::lock_guard lk(ev_mu_);
      return Sprintf("conn num:%d, send size:%s, first:%s",
                     static_cast<std::int64_t>(status_connect_cnt_.load()),
                     foundation::HumanFilesizeU(static_cast<std::uint64_t>(status_send_size_.load())),
                     firstRecv_);
    }
    case 10: {
      std::lock_guard lk(ev_mu_);
      return firstRecv_;
    }
    default:
      return "";
  }
}

void CommNtripSvr::SetRecvTimeOut(int secs) {
  recvTimeOutSec_.store(secs);
  StartCheck();
}

void CommNtripSvr::StartCheck() {
  if (recvTimeOutSec_.load() <= 0) return;
  bool expect = false;
  // The exchange lets one caller start the timer chain, so repeated calls never run two. The flag
  // is not cleared again: a later limit of 0 leaves the chain ticking idly, and a new positive
  // limit applies from the next tick.
  if (!taskflag_.compare_exchange_strong(expect, true)) return;
  ArmCheck();
}

void CommNtripSvr::ArmCheck() {
  std::lock_guard lk(ev_mu_);
  if (!timer_) timer_ = std::make_unique<boost::asio::steady_timer>(net::SharedIo());
  timer_->expires_after(std::chrono::milliseconds(check_ms_.load()));
  // The timer must not keep the channel alive, so the handler locks a weak pointer and the chain
  // ends once the channel is gone. The cast is sound because this object is a CommNtripSvr.
  std::weak_ptr<CommNtripUpload> weak = weak_from_this();
  timer_->async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = std::static_pointer_cast<CommNtripSvr>(weak.lock())) self->OnCheck();
  });
}

void CommNtripSvr::OnCheck() {
  // Read afresh on each tick, so a changed limit needs no restart of the timer.
  const int limit = recvTimeOutSec_.load();
  if (limit > 0 && client_->CheckBreakConnectIfRecvTimeOut(limit)) {
    runtime::Log()->Infof("[%s]超过%d秒未收到数据, 断开连接", Text(), static_cast<std::int64_t>(limit));
  }
  ArmCheck();
}

// --- CommNtripSvrV2 -----------------------------------------------------------------------------

CommNtripSvrV2::CommNtripSvrV2(std::string user, std::string pass, std::string address,
                               std::string mountpoint)
    : user_(std::move(user)),
      address_(std::move(address)),
      mountpoint_(std::move(mountpoint)),
      authstr_(Base64Of(user_ + ":" + pass)) {
  // authstr_ is built from the member user_, because the parameter has been moved from by then;
  // this relies on user_ being declared before authstr_. User "u" with password "p" encodes "u:p"
  // as "dTpw".
  client_->SetAddress(address_);
}

runtime::Owner<CommNtripSvrV2> CommNtripSvrV2::NewCommNtripSvrV2(std::string user,
                                                                  std::string pass,
                                                                  std::string address,
                                                                  std::string mountpoint) {
  auto c = runtime::MakeOwner<CommNtripSvrV2>(std::move(user), std::move(pass), std::move(address),
                                              std::move(mountpoint));
  c->Bind();
  return c;
}

std::string CommNtripSvrV2::Text() const {
  return foundation::MaskFilledTexts(Sprintf("[%d]%s:***@%s/%s",
                                             static_cast<std::int64_t>(client_->GetObjectID()),
                                             user_, address_, mountpoint_));
}

std::string CommNtripSvrV2::BuildRequest() const {
  std::string r = "POST /" + mountpoint_ + " HTTP/1.1\r\n";
  r += "Ntrip-Version: Ntrip/2.0\r\n";
  r += Sprintf("Authorization: Basic %s\r\n", authstr_);
  r += "User-Agent: ";
  r += kUserAgent;
  r += "\r\n";
  // This header commits the body to chunks, so Frame must wrap whatever follows the request.
  r += "Transfer-Encoding: chunked\r\n";
  r += "Connection: close\r\n";
  r += "\r\n";
  return r;
}

std::vector<std::uint8_t> CommNtripSvrV2::Frame(std::span<const std::uint8_t> data) const {
  // The chunk size is hexadecimal and counts the data only, without either line break: 26 bytes
  // start with "1a".
  const std::string head = Sprintf("%x\r\n", static_cast<std::int64_t>(data.size()));
  std::vector<std::uint8_t> out;
  out.reserve(head.size() + data.size() + 2);
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), data.begin(), data.end());
  out.push_back('\r');
  out.push_back('\n');
  return out;
}

// --- Commands -----------------------------------------------------------------------------------

runtime::Owner<CommNtripSvr> NewCommNtripSvrFromCmd(std::string_view command) {
  constexpr std::string_view kKey = "ntripsvr://";
  if (!command.starts_with(kKey)) return {};
  // Split as the upload plug-in splits it, refusing what a password holding "@" leaves.
  auto conf = ntrip::ParseNtripSvrConnectString(command);
  if (!conf || conf->MountPoint.empty()) return {};
  auto c = CommNtripSvr::NewCommNtripSvr(std::move(conf->Pass), std::move(conf->Addr),
                                         std::move(conf->MountPoint));
  // Done after construction because the timer takes a weak pointer to an owned channel. Without a
  // positive time-out no timer is created.
  if (conf->TimeOutSecs > 0) c->SetRecvTimeOut(conf->TimeOutSecs);
  return c;
}

runtime::Owner<CommNtripSvrV2> NewCommNtripSvrV2FromCmd(std::string_view command) {
  if (!command.starts_with("ntrip2svr://")) return {};
  auto conf = ntrip::ParseNtripSvr2ConnectString(command);
  if (!conf) return {};
  return CommNtripSvrV2::NewCommNtripSvrV2(std::move(conf->User), std::move(conf->Pass),
                                           std::move(conf->Addr), std::move(conf->MountPoint));
}

}  // namespace channels
