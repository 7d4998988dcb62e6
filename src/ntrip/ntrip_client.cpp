/*
 * Runs one client connection to an NTRIP caster over a reconnecting TCP transport and hands the
 * received stream to callbacks. Settings are stored under mu_ and reach the transport and the
 * stored request only when Reload runs, which Open and RequestDisconnect do first. On each
 * connection the stored request is sent, and the first reply decides whether the caster accepted
 * or refused it; later blocks pass straight through. Fetching the source table uses a separate
 * blocking connection of its own. Texts meant for display or logs are masked, while GetPostHeader
 * returns the raw request.
 */
#include "ntrip/ntrip_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <utility>

#include "foundation/bytes.h"
#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"
#include "foundation/text.h"
#include "net/io_runner.h"
#include "net/tcp_socket.h"
#include "ntrip/ntrip_request.h"
#include "runtime/logger.h"

namespace ntrip {
namespace asio = boost::asio;
using foundation::Sprintf;

namespace {

// Agent texts sent behind "NTRIP "; one is picked per client.
constexpr std::array<std::string_view, 5> kAgents = {
    "GeoLink/2.3", "RoverKit 1.8", "FieldNav R3", "SurveyPad/5.0", "BaseLink-1.2"};

std::string Base64Of(std::string_view text) {
  foundation::BytesBuilder b;
  b.AppendStr(text);
  return b.Base64String();
}

// Cuts at the first CR or LF, or keeps the whole text if there is none, then caps the result at
// 100 bytes so that a long reply cannot flood a log line or a disconnect reason.
std::string FirstLine(std::string_view s) {
  const std::size_t e = s.find_first_of("\r\n");
  std::string_view l = s.substr(0, e == std::string_view::npos ? s.size() : e);
  if (l.size() > 100) l = l.substr(0, 100);
  return std::string(l);
}

}  // namespace

std::shared_ptr<NtripClient> NtripClient::NewNtripClient() { return NewNtripClient(net::SharedIo()); }

// Binding is a second step because weak_from_this yields nothing until a shared_ptr owns the
// object, so the constructor cannot do it.
std::shared_ptr<NtripClient> NtripClient::NewNtripClient(asio::io_context& io) {
  auto c = std::shared_ptr<NtripClient>(new NtripClient(io));
  c->Bind();
  return c;
}

NtripClient::NtripClient(asio::io_context& io) : tcp_(net::ASyncTcpClientEx::NewASyncTcpClientEx(io)) {
  tcp_->ConfigReconnectInterval(kReconnectInterval);
  tcp_->RecvBlockSize = net::kDefaultRecvBlockSize;
  tcp_->UseQueueSend = true;
  userAgent_ = std::string(kAgents[static_cast<std::size_t>(foundation::RandIntn(kAgents.size()))]);
}

NtripClient::~NtripClient() {
  // The transport's events hold this client weakly; a started transport is stopped so that it
  // does not go on dialling for nobody.
  if (tcp_->IsActive()) tcp_->Stop();
}

// The client owns the transport and the transport owns these callbacks, so capturing a shared_ptr
// would form a cycle and the client would never be destroyed. Locking the weak pointer also keeps
// the client alive while a handler runs.
void NtripClient::Bind() {
  std::weak_ptr<NtripClient> weak = weak_from_this();
  tcp_->OnConnected = [weak](net::ASyncTcpClientEx&) {
    if (auto s = weak.lock()) s->OnConnected();
  };
  tcp_->OnDisconnected = [weak](net::ASyncTcpClientEx&) {
    if (auto s = weak.lock()) s->OnDisconnected();
  };
  tcp_->OnRecvBuffer = [weak](net::ASyncTcpClientEx&, const net::TcpBlock& b) {
    if (auto s = weak.lock()) s->OnRecv(b);
  };
  tcp_->BeforeConnectCb = [](net::ASyncTcpClientEx&) { return true; };
}

void NtripClient::SetLogTypeStr(std::string t) {
  std::lock_guard lock(mu_);
  LogTypeStr_ = std::move(t);
}

// Reads userAgent_ and authstr_ without locking, so callers must hold mu_. A mount of "MNT" gives
// "GET /MNT HTTP/1.0"; an empty mount gives "GET / HTTP/1.0", which GetSourceTable uses. The
// Authorization line is left out when there is no login.
std::string NtripClient::BuildRequest(std::string_view mount) const {
  std::string r = "GET /" + std::string(mount) + " HTTP/1.0\r\n";
  r += "User-Agent:NTRIP " + userAgent_ + "\r\n";
  if (!authstr_.empty()) r += "Authorization: Basic " + authstr_ + "\r\n";
  r += "\r\n";
  return r;
}

// Turns the current settings into the request that OnConnected will send and the address the
// transport will dial. Until this runs, a changed mount point, login or address has no effect on
// the stream connection.
void NtripClient::Reload() {
  std::string addr;
  {
    std::lock_guard lock(mu_);
    if (!User_.empty()) authstr_ = Base64Of(User_ + ":" + Pass_);
    postHeader_ = BuildRequest(MountPoint_);
    addr = RemoteAddress_;
  }
  // The transport is called after mu_ is released, so its own work never runs under this client's
  // lock.
  tcp_->SetAddress(std::move(addr));
}

void NtripClient::Open() {
  Reload();
  tcp_->Start();
}

void NtripClient::Close() {
  tcp_->StopWithoutWaiting();
  std::lock_guard lock(mu_);
  postHeader_.clear();
}

// Stop is called without mu_ held because the transport's handlers lock it too; holding it while
// waiting for them could deadlock.
void NtripClient::CloseAndWait() {
  tcp_->Stop();
  std::lock_guard lock(mu_);
  postHeader_.clear();
}

// Reload comes first so that the connection made after this one already uses the new settings.
void NtripClient::RequestDisconnect(std::string_view reason) {
  Reload();
  tcp_->RequestDisconnect(reason);
}

// An empty reason means the receive timeout has not been reached and nothing happens. Otherwise
// the transport is told directly, without Reload, so settings changed meanwhile are not picked up
// here.
void NtripClient::CheckKickOut(int secs) {
  const std::string reason = tcp_->CheckRecvTimeOutReason(secs);
  if (!reason.empty()) tcp_->RequestDisconnect(reason);
}

int NtripClient::PostBuffer(const net::TcpBlock& block) { return tcp_->PostSendBuffer(block); }

void NtripClient::OnConnected() {
  std::string req, log_type;
  EventNtripClient ev;
  {
    std::lock_guard lock(mu_);
    // Each connection starts its handshake afresh: state_ 0 means the first reply is still
    // awaited, and bytes held back from an earlier connection must not be joined to this one.
    state_ = 0;
    recvCnt_ = 0;
    pending_.clear();
    req = postHeader_;
    log_type = LogTypeStr_;
    ev = eventOnConnected_;
  }
  tcp_->PostSendBuffer(net::MakeTcpBlock(req));
  if (!log_type.empty()) {
    runtime::Log()->DebugTypef(log_type, "[%s]连接成功.\n%s", String(),
                               foundation::MaskConfiguredText(req));
  }
  // The handler was copied under the lock and is called after it is released, so it may itself
  // call setters or getters that take mu_. It runs after the request has been posted.
  if (ev) ev(*this);
}

// While state_ is 0 the data is gathered and judged as the caster's first reply; after that,
// blocks go to the receive handler unchanged. Decisions are made under mu_, but logging,
// disconnecting and handlers wait until it is released, since String and the accessors lock it as
// well.
void NtripClient::OnRecv(const net::TcpBlock& block) {
  net::TcpBlock deliver = block;
  std::string refused, log_type, first;
  EventNtripClientBuffer ev;
  EventNtripClientRefused on_refused;
  {
    std::lock_guard lock(mu_);
    ++recvCnt_;
    ev = eventRecvBuffer_;
    on_refused = eventOnRefused_;
    log_type = LogTypeStr_;
    if (state_ == 0) {
      std::string data = pending_ + std::string(block->begin(), block->end());
      // Data is held back only while it is shorter than the accept line and matches its start. The
      // first byte that differs ends the wait, so a refusal shorter than the accept line is still
      // recognised.
      if (data.size() < kIcyLine.size() && kIcyLine.starts_with(data)) {
        pending_ = std::move(data);  // the accept line may come in pieces
        return;
      }
      pending_.clear();
      // A caster may quote the request it refuses, login and all: what it says is shown with
      // this client's own login masked.
      std::string shown = data;
      if (!authstr_.empty()) {
        // The search resumes 3 bytes on, the length of "***", so the replacement itself is not
        // scanned again. Only the shown copy is altered; data keeps the received bytes for
        // delivery.
        for (std::size_t at = shown.find(authstr_); at != std::string::npos;
             at = shown.find(authstr_, at + 3)) {
          shown.replace(at, authstr_.size(), "***");
        }
      }
      LastFirstRecv_ = shown;
      LastFirstRecvT_ = foundation::Now();
      state_ = 1;
      first = shown;
      if (!data.starts_with(kIcyLine)) {
        refused = FirstLine(shown);
      } else if (trimNtripShake_) {
        std::size_t cut = kIcyLine.size();
        while (cut < data.size() && (data[cut] == '\r' || data[cut] == '\n')) ++cut;
        // If the accept line is followed by CR LF CR LF and 5 more bytes, cut moves 4 past the
        // line and those 5 bytes are delivered. With nothing left, deliver becomes null and the
        // handler is not called.
        deliver = cut < data.size() ? net::MakeTcpBlock(std::string_view(data).substr(cut)) : nullptr;
      } else if (data.size() != block->size()) {
        // With 3 bytes held back and a 20-byte block, data has 23 bytes, so a joined block
        // replaces the last piece. When nothing was held back the sizes match and the original
        // block is passed on without a copy.
        deliver = net::MakeTcpBlock(data);
      }
    }
  }
  if (!first.empty() && !log_type.empty()) {
    runtime::Log()->DebugTypef(log_type, "[From NtripCaster](%s):%s", String(), first);
  }
  if (!refused.empty()) {
    // A caster that answers with anything but the accept line refused us: its reply is no
    // stream data. The transport dials again after its interval.
    const std::string reason = Sprintf("[NTRIPCLT]请求被拒绝:%s", refused);
    if (!log_type.empty()) runtime::Log()->DebugTypef(log_type, "[%s]%s", String(), reason);
    tcp_->RequestDisconnect(reason);
    if (on_refused) on_refused(*this, reason);
    return;
  }
  if (deliver && ev) ev(*this, deliver);
}

void NtripClient::OnDisconnected() {
  std::string log_type;
  EventNtripClient ev;
  {
    std::lock_guard lock(mu_);
    log_type = LogTypeStr_;
    ev = eventOnDisconnected_;
  }
  if (!log_type.empty()) runtime::Log()->DebugTypef(log_type, "[%s]连接断开!", String());
  if (ev) ev(*this);
}

// Blocks the caller, driving a private io_context that no other thread serves. The timeout applies
// once to connecting and again to the whole reading phase, so 10 seconds may allow about 20 for
// the two together. The result tells a complete table from one cut by time or size.
foundation::Result<NtripClient::SourceTable> NtripClient::GetSourceTable(
    foundation::Duration timeout) {
  std::string req, addr;
  {
    std::lock_guard lock(mu_);
    req = BuildRequest("");
    addr = RemoteAddress_;
  }
  auto hp = net::SplitHostPort(addr);
  if (!hp) return foundation::Fail(hp.error());
  const std::string shown = net::ShownDialAddress(addr);
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  boost::system::error_code ec;
  asio::ip::tcp::resolver resolver(io);
  auto eps = resolver.resolve(hp->first.empty() ? "127.0.0.1" : hp->first,
                              std::to_string(hp->second), ec);
  if (ec) return foundation::Fail(Sprintf("dial tcp %s: %s", shown, ec.message()));
  bool done = false;
  asio::async_connect(sock, eps, [&](const boost::system::error_code& e, const auto&) {
    ec = e;
    done = true;
  });
  io.run_for(timeout);
  if (!done) return foundation::Fail(Sprintf("dial tcp %s: i/o timeout", shown));
  if (ec) return foundation::Fail(Sprintf("dial tcp %s: %s", shown, ec.message()));
  Reload();
  asio::write(sock, asio::buffer(req), ec);  // a failed write shows in the read

  SourceTable out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<char, 4096> buf;
  while (true) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= decltype(left)::zero()) {
      out.cut = "time-out";
      break;
    }
    std::size_t n = 0;
    done = false;
    sock.async_read_some(asio::buffer(buf), [&](const boost::system::error_code& e, std::size_t k) {
      ec = e;
      n = k;
      done = true;
    });
    // A run that ends for lack of work leaves the context stopped, and without restart the next
    // run_for would return at once.
    io.restart();
    io.run_for(left);
    if (!done) {
      out.cut = "time-out";
      break;
    }
    out.text.append(buf.data(), n);
    // The whole text is searched, not just the new bytes, so an end marker split across two reads
    // is found. Checking it before the size limit lets a table that ends in this read count as
    // complete.
    if (out.text.find("ENDSOURCETABLE") != std::string::npos) {
      out.complete = true;
      break;
    }
    if (out.text.size() >= kMaxSourceTableBytes) {
      out.text.resize(kMaxSourceTableBytes);
      out.cut = "size";
      break;
    }
    // A close by the peer without the end marker returns what arrived, with complete unset and no
    // cut reason. Other errors fail only if nothing was received.
    if (ec == asio::error::eof) break;
    if (ec) {
      if (out.text.empty()) return foundation::Fail(ec.message());
      break;
    }
  }
  sock.close(ec);
  return out;
}

bool NtripClient::SetConnectString(std::string_view text) {
  UserPassAndRest parts = SplitUserPass(text);
  SetNtripClientUser(std::move(parts.user), std::move(parts.pass));
  SetRemoteAddress(std::move(parts.rest));
  return true;
}

bool NtripClient::SetNtripClientUser(std::string user, std::string pass) {
  std::lock_guard lock(mu_);
  User_ = std::move(user);
  Pass_ = std::move(pass);
  // An empty user means no login at all, even if a password is set. Returning false tells the
  // caller that the effective login did not change.
  std::string auth = User_.empty() ? "" : Base64Of(User_ + ":" + Pass_);
  if (auth == authstr_) return false;
  authstr_ = std::move(auth);
  return true;
}

bool NtripClient::SetRemoteAddress(std::string addr) {
  std::lock_guard lock(mu_);
  if (RemoteAddress_ == addr) return false;
  RemoteAddress_ = std::move(addr);
  return true;
}

bool NtripClient::SetRequestMountPoint(std::string mp) {
  std::lock_guard lock(mu_);
  if (MountPoint_ == mp) return false;
  MountPoint_ = std::move(mp);
  return true;
}

bool NtripClient::SetTrimNtripShake(bool on) {
  std::lock_guard lock(mu_);
  if (trimNtripShake_ == on) return false;
  trimNtripShake_ = on;
  return true;
}

void NtripClient::SetUserAgent(std::string ua) {
  std::lock_guard lock(mu_);
  userAgent_ = std::move(ua);
}

void NtripClient::SetOnRecvBuffer(EventNtripClientBuffer fn) {
  std::lock_guard lock(mu_);
  eventRecvBuffer_ = std::move(fn);
}

void NtripClient::SetOnConnected(EventNtripClient fn) {
  std::lock_guard lock(mu_);
  eventOnConnected_ = std::move(fn);
}

void NtripClient::SetOnDisconnected(EventNtripClient fn) {
  std::lock_guard lock(mu_);
  eventOnDisconnected_ = std::move(fn);
}

void NtripClient::SetOnRefused(EventNtripClientRefused fn) {
  std::lock_guard lock(mu_);
  eventOnRefused_ = std::move(fn);
}

// Takes mu_ itself, so it must not be called with the lock held. The address comes from the
// transport, so a newly set one appears only after Reload.
std::string NtripClient::String() const {
  std::string user, mp;
  {
    std::lock_guard lock(mu_);
    user = User_;
    mp = MountPoint_;
  }
  const auto id = static_cast<std::int64_t>(tcp_->GetObjectID());
  // The address as every dial shows it: what a password split inside it left there is masked,
  // with the user and the password before it.
  const std::string addr = net::ShownDialAddress(tcp_->GetRemoteAddress());
  std::string shown;
  if (addr.starts_with("***@")) {
    shown = Sprintf("[%d]%s/%s", id, addr, mp);
  } else if (const std::size_t at = SplitPasswordAt(mp); at != std::string::npos) {
    // A password holding a slash splits its connect string there, leaving its rest and "@" in
    // the mount point: all before that "@" may be it. An "@" in a mount point that no
    // host:port follows is the mount point's own.
    shown = Sprintf("[%d]***@%s", id, mp.substr(at + 1));
  } else {
    shown = Sprintf("[%d]%s:***@%s/%s", id, user, addr, mp);
  }
  // The user and mount point are configured values: a secret filled into one stays masked.
  return foundation::MaskFilledTexts(shown);
}

std::string NtripClient::StatusString() const {
  if (!tcp_->IsActive()) return "stop";
  if (tcp_->Connected()) {
    return "active" + Sprintf(",connected[%s]", foundation::DateTimeString(tcp_->GetConnectedTime()));
  }
  return "active" + Sprintf(",%s", tcp_->LastDisMsg());
}

// Gives 0 until the first reply has been judged and 1 afterwards, for a refusal as well as an
// acceptance. The value outlasts a disconnect and is reset on the next connection.
int NtripClient::GetState() const {
  std::lock_guard lock(mu_);
  return state_;
}

// Counts received blocks, not bytes, since the last connect, including pieces of the accept line
// that were held back.
int NtripClient::GetRecvCnt() const {
  std::lock_guard lock(mu_);
  return recvCnt_;
}

std::string NtripClient::GetPostHeader() const {
  std::lock_guard lock(mu_);
  return postHeader_;
}

std::string NtripClient::ShownPostHeader() const {
  std::string header, mp;
  {
    std::lock_guard lock(mu_);
    header = postHeader_;
    mp = MountPoint_;
  }
  header = foundation::WithoutAuthorization(header);
  // A mount point holding an "@" is the rest of a password split at its slash (see String).
  if (const std::size_t at = SplitPasswordAt(mp); at != std::string::npos) {
    const std::string shown = "***@" + mp.substr(at + 1);
    // The search continues after the inserted text, so a replacement is never matched again.
    for (std::size_t p = header.find(mp); p != std::string::npos;
         p = header.find(mp, p + shown.size())) {
      header.replace(p, mp.size(), shown);
    }
  }
  return foundation::MaskFilledTexts(header);
}

std::string NtripClient::LastFirstRecv() const {
  std::lock_guard lock(mu_);
  return LastFirstRecv_;
}

foundation::Time NtripClient::LastFirstRecvT() const {
  std::lock_guard lock(mu_);
  return LastFirstRecvT_;
}

}  // namespace ntrip
