/*
 * Keeps one record per mount point for the servers that upload data, and turns their connects,
 * blocks and silences into log lines, warnings and trace messages. Connection changes enter
 * through NotifyConnect and NotifyDisonnect; received bytes pass through OnRecvBuf, which returns
 * what is to be forwarded, decrypted when an RSA key is set. A periodic tick of the data centre
 * calls OnTimer on the records for heartbeats and status traces. Record and data centre each have
 * a mutex, and a record's is released before it calls the clock, the warning list or the trace
 * output. Records refer back to their data centre, so none may be used after it is gone.
 */
#include "ntrip/data_center.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cmath>
#include <utility>

#include "foundation/gofmt.h"
#include "foundation/text.h"
#include "gnss/geodesy.h"
#include "runtime/logger.h"

namespace ntrip {
namespace {

// Both %s take the mount point. The line brings its own CR LF, whereas a configured source text is
// returned exactly as it was set.
constexpr std::string_view kDefaultSrcLine =
    "STR;%s;%s;UNKOWN;UNKOWN;0;UNKOWN;misc;CHN;0;0;1;1;;none;B;N;0;;;\r\n";
constexpr std::string_view kPushedOut = "[%s][%s]被新的连接[%v]挤下线";
constexpr std::string_view kNewConn = "新的连接进入";
constexpr std::string_view kConnIn = "[%s][%s]连接进入";
constexpr std::string_view kConnOut = "[%s][%s]连接断开!";
constexpr std::string_view kGap = "[%s][%s]:%.2f(s)";
constexpr std::string_view kGapFirst = "[%s][%s]:%.2f(s), 建立连接";
constexpr std::string_view kKeyChanged = "RSAPrivate解密改变";
constexpr std::string_view kDecryptFail = "[%s]解密Buf失败:[%d]%s";
// A disconnected record goes on sending status traces until its last data is this many seconds
// old.
constexpr double kActiveSecs = 300;
// Type 3 is used for disconnects, for gap warnings and for the periodic status, so a receiver can
// tell these apart only by the other keys present.
constexpr int kTraceConnect = 1, kTraceEnd = 3, kTraceFirstData = 5;

// Rounds to two decimals, halves away from zero: 1.236 becomes 1.24.
double Round2(double v) { return std::round(v * 100) / 100; }

// Decrypts exactly one RSA block with PKCS#1 v1.5 padding. The result is shorter than the block: a
// 2048-bit key takes 256 bytes in and gives at most 245 out. Any failure gives nullopt and no
// partial data.
std::optional<std::vector<std::uint8_t>> Decrypt(const foundation::RsaKey& key,
                                                 std::span<const std::uint8_t> block) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
    return std::nullopt;
  }
  // Newer libraries answer bad padding with random bytes unless told otherwise: rovers would
  // get them as data. A block that does not decrypt must be dropped and reported. Older
  // libraries lack the switch, and fail such a block anyway.
  (void)EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_pkcs1_implicit_rejection", "0");
  std::size_t n = 0;
  // With a null output the library reports only the largest possible size; the second call does
  // the decryption and sets n to the true length, to which the buffer is then cut.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &n, block.data(), block.size()) <= 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out(n);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &n, block.data(), block.size()) <= 0) {
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

// Identity rests on the id alone, so two connections with the same text still count as different
// senders.
bool SameSender(const DCSender& a, const DCSender& b) { return a.id == b.id; }

// Registered process-wide for status tools; records are never removed, nor are these.
std::shared_ptr<runtime::MonitorSpeedSizeRec> RegisteredMonitor(const std::string& id,
                                                                std::string_view dir) {
  auto m = runtime::NewMonitorSpeedSizeRec();
  // The id is set before the monitor is registered, so nobody can find it there without one.
  m->Id = id + std::string(dir);
  (void)runtime::DefaultMonitorCenter().AddMonitor(std::any(m));
  return m;
}

}  // namespace

// A null connection gives a sender with empty text. The conn member has to be locked before use
// and may by then have expired.
DCSender DCSender::FromConn(const GnssCasterConnPtr& c) {
  return {.id = c, .conn = c, .text = c ? c->String() : std::string()};
}

// ---- record ---------------------------------------------------------------------------------

DCNtripSvrPojo::DCNtripSvrPojo(NtripSvrDC& owner, std::string id)
    : owner_(owner),
      id_(std::move(id)),
      recvMonitor_(RegisteredMonitor(id_, "-recv")),
      sendMonitor_(RegisteredMonitor(id_, "-send")) {}

// A nil configuration changes nothing. Key text given inline wins over the PEM file; without key
// text the record forwards bytes as they come.
foundation::Status DCNtripSvrPojo::ReloadConf(const foundation::SuperValue& conf) {
  if (conf.IsNil()) return {};
  if (!conf.ValueByName("heartInterval").IsNil()) {
    std::lock_guard lk(mu_);
    sendHeartInterval_ = std::chrono::seconds(conf.AsInt64("heartIntervalSec", 0));
  }
  std::string keytext = conf.StringByName("RSA_PrivateKey", "");
  if (keytext.empty()) {
    if (auto pem = foundation::RSA_Base64FromPemFile(conf.StringByName("RSA_PrivateKeyFile", ""))) {
      keytext = *pem;
    }
  }
  std::unique_lock lk(mu_);
  // An unchanged key ends the reload here, so repeating the same configuration does not disconnect
  // the uploading server.
  if (keytext == rsaprivkeystr_) return {};
  foundation::RsaKey key;
  if (!keytext.empty()) {
    auto k = foundation::RSA_Base642PrivateKey(keytext);
    // Leaving before the key members are touched keeps the previous key, block size and buffered
    // bytes in force when the new text cannot be parsed.
    if (!k) return foundation::Fail(k.error());
    key = *k;
  }
  RSAPrivKey_ = key;
  // Bits are rounded up to whole bytes, the length of one encrypted block: 2048 bits give 256, and
  // 2041 bits give 256 too. OnRecvBuf relies on this being non-zero whenever a key is set.
  blocksize_ = key ? static_cast<std::size_t>((EVP_PKEY_get_bits(key.get()) + 7) / 8) : 0;
  // The buffered remainder belongs to a block made for the old key, and would shift the borders of
  // all blocks that follow.
  cacheBB_.clear();
  rsaprivkeystr_ = keytext;
  std::shared_ptr<GnssCasterConn> conn = sender_ ? sender_->conn.lock() : nullptr;
  if (conn) {
    totalrsasize_ = 0;
    totalsize_ = 0;
    recvMonitor_->Reset();
  }
  // The lock is dropped before the disconnect because NotifyDisonnect takes it as well, should the
  // connection report its end while this call is still running.
  lk.unlock();
  if (conn) {
    conn->RequestDisconnect("");
    runtime::Log()->InfoTypef(owner_.LogTypeStr, "[%s]%s", id_, kKeyChanged);
  }
  return {};
}

// Makes the sender the record's current one. A different sender that is still connected is pushed
// out first, with a warning; the same sender reporting again pushes nobody out.
void DCNtripSvrPojo::NotifyConnect(const DCSender& sender) {
  std::optional<DCSender> old;
  {
    std::lock_guard lk(mu_);
    if (sender_ && !SameSender(*sender_, sender) && connected_flag_ == 1) old = sender_;
  }
  if (old) {
    owner_.PushWarning(foundation::Sprintf(kPushedOut, foundation::DateTimeString(owner_.Now()),
                                           MP(), sender.text));
    // The old sender is signed off here while it is still the current one, so its end is logged
    // and traced with the right reason. When its connection later reports its own end, sender_ is
    // already the new one and that report is ignored.
    NotifyDisonnect(*old, std::string(kNewConn));
    if (auto c = old->conn.lock()) c->RequestDisconnect(kNewConn);
  }
  const foundation::Time now = owner_.Now();
  {
    std::lock_guard lk(mu_);
    // Zero marks the session as having no data yet; OnRecvBuf reads it to recognise the first
    // block after a connect.
    session_recv_size_ = 0;
    sender_ = sender;
    login_t_ = now;
    ++conn_n_;
    connected_flag_ = 1;
    // A partial block left by the previous connection must not be joined to the first bytes of
    // this one.
    cacheBB_.clear();
  }
  recvMonitor_->Reset();
  sendMonitor_->Reset();
  runtime::Log()->InfoTypef(owner_.LogTypeStr, kConnIn, id_,
                            foundation::DateTimeStringForShortShow(now));
  // The fill function locks mu_ itself, so it has to be handed over with the mutex free.
  Trace([this, now](foundation::SuperValue& v) {
    std::lock_guard lk(mu_);
    v.SetKeyString("id", id_);
    v.SetKeyString("mp", MPLocked());
    v.SetKeyInt("type", kTraceConnect);
    v.SetKeyString("sessionid", sessionID_);
    v.SetKeyInt("conn-n", conn_n_);
    v.SetKeyString("login-t", foundation::DateTimeString2(login_t_));
    v.SetKeyString("from", FromLocked());
    v.SetKeyInt("timestamp", now.Unix());
  });
}

void DCNtripSvrPojo::NotifyDisonnect(const DCSender& sender, const std::string& reason) {
  const foundation::Time now = owner_.Now();
  std::string from;
  {
    std::lock_guard lk(mu_);
    // A late report from a sender that has been replaced must not mark the new one as
    // disconnected. When no sender is set the report is accepted, and renews the time and reason.
    if (sender_ && !SameSender(*sender_, sender)) return;
    dis_t_ = now;
    disInfo_ = reason;
    connected_flag_ = 0;
    // Taken from the argument because sender_ is cleared next, after which FromLocked could no
    // longer give the sender's text.
    from = sender.text;
    sender_.reset();
  }
  runtime::Log()->InfoTypef(owner_.LogTypeStr, kConnOut, id_,
                            foundation::DateTimeStringForShortShow(now));
  Trace([this, from](foundation::SuperValue& v) {
    std::lock_guard lk(mu_);
    v.SetKeyString("id", id_);
    v.SetKeyString("mp", MPLocked());
    v.SetKeyInt("type", kTraceEnd);
    v.SetKeyInt("connected-flag", connected_flag_);
    v.SetKeyInt("recvbytes", totalsize_);
    v.SetKeyInt("conn-n", conn_n_);
    v.SetKeyString("from", from);
    v.SetKeyString("last-dis-t", foundation::DateTimeString2(dis_t_));
    v.SetKeyString("last-dis-info", disInfo_);
  });
}

// Accounts for one received piece and returns the bytes to forward. Without a key that is the
// input itself; with one it is the plaintext of the blocks completed so far, which may be empty.
// Logs, warnings and traces are collected under the lock and sent after it.
std::vector<std::uint8_t> DCNtripSvrPojo::OnRecvBuf(const DCSender&,
                                                    std::span<const std::uint8_t> bytes) {
  const foundation::Time now = owner_.Now();
  std::optional<std::string> warning;
  bool first_data = false;
  foundation::Time prev{};
  double gap = 0;
  std::vector<std::uint8_t> out;
  std::vector<std::string> failed;
  {
    std::lock_guard lk(mu_);
    prev = last_data_t_;
    // The time of the last data survives a reconnect, so the first block of a new session measures
    // the whole outage: data at 12:00:00 and next at 12:00:45 gives 45. The very first block of a
    // record has nothing to compare with and causes neither warning nor first-data trace.
    if (!prev.IsZero()) {
      lastDelaySecs_ = foundation::SecondSub(prev, now);
      gap = lastDelaySecs_;
      if (gap >= kGapWarnSecs) {
        // The session size is still the one before this block, so zero means the gap ended with a
        // new connection and selects the other text.
        warning = foundation::Sprintf(session_recv_size_ > 0 ? kGap : kGapFirst, id_,
                                      foundation::DateTimeStringForShortShow(now), gap);
      }
      first_data = session_recv_size_ == 0;
    }
    last_data_t_ = now;
    const auto n = static_cast<std::int64_t>(bytes.size());
    recvMonitor_->Delta(n);
    session_recv_size_ += n;
    totalsize_ += n;
    if (!RSAPrivKey_) {
      out.assign(bytes.begin(), bytes.end());
    } else {
      // TCP pieces do not follow block borders, so bytes are gathered until a block is full. With
      // 256-byte blocks, 100 bytes waiting and 500 arriving, the blocks at 0 and 256 are
      // decrypted, pos ends at 512 and 88 bytes wait for the next call.
      cacheBB_.insert(cacheBB_.end(), bytes.begin(), bytes.end());
      std::size_t pos = 0;
      for (; pos + blocksize_ <= cacheBB_.size(); pos += blocksize_) {
        auto plain = Decrypt(RSAPrivKey_, std::span(cacheBB_).subspan(pos, blocksize_));
        if (!plain) {
          failed.push_back(foundation::BufToHexStr(bytes, static_cast<int>(bytes.size()), " "));
          // The loop still steps over the failed block, so the ones after it stay aligned.
          continue;
        }
        out.insert(out.end(), plain->begin(), plain->end());
        // Counts plaintext only, while totalsize_ counts the bytes as received; the two differ
        // once a key is in use.
        totalrsasize_ += static_cast<std::int64_t>(plain->size());
      }
      cacheBB_.erase(cacheBB_.begin(), cacheBB_.begin() + static_cast<std::ptrdiff_t>(pos));
    }
  }
  for (const auto& hex : failed) {
    // The mount point is the uploader's choice: it goes into the line, not the log type (a
    // type names a log file held open).
    runtime::Log()->WarnTypef(owner_.LogTypeStr, kDecryptFail, id_, bytes.size(), hex);
  }
  if (warning) {
    runtime::Log()->WarnTypef(owner_.LogTypeStr, "%s", *warning);
    owner_.PushWarning(*warning);
    // MP and GetDelaySecs each take mu_, so this fill must not lock it around them.
    Trace([this, now](foundation::SuperValue& v) {
      v.SetKeyString("id", id_);
      v.SetKeyString("mp", MP());
      v.SetKeyInt("type", kTraceEnd);
      v.SetKeyDouble("delaysecs", GetDelaySecs());
      v.SetKeyInt("timestamp", now.Unix());
    });
  }
  if (first_data) {
    Trace([this, prev, now, gap](foundation::SuperValue& v) {
      v.SetKeyString("id", id_);
      v.SetKeyString("mp", MP());
      v.SetKeyInt("type", kTraceFirstData);
      v.SetKeyString("last-data-t", foundation::DateTimeString3(prev));
      v.SetKeyString("data-t", foundation::DateTimeString3(now));
      v.SetKeyDouble("dis-secs", Round2(gap));
      v.SetKeyInt("timestamp", now.Unix());
    });
  }
  return out;
}

void DCNtripSvrPojo::OnSendBuf(std::size_t n) { sendMonitor_->Delta(static_cast<std::int64_t>(n)); }

// Runs on each tick and does two separate jobs: a heartbeat to the current sender and a status
// trace. Each has its own interval and last time, and an interval of zero turns it off.
void DCNtripSvrPojo::OnTimer() {
  const foundation::Time now = owner_.Now();
  std::shared_ptr<GnssCasterConn> conn;
  {
    std::lock_guard lk(mu_);
    // The comparison is strict, so with ticks exactly 1 s apart and an interval of 10 s the next
    // heartbeat goes out after 11 s. The first is due at once.
    if (sendHeartInterval_.count() != 0 &&
        (sendHeartT_.IsZero() || now.Sub(sendHeartT_) > sendHeartInterval_)) {
      // The time is noted even when nobody is connected, so a server that connects just afterwards
      // may wait a full interval for its first heartbeat.
      sendHeartT_ = now;
      // Locking the weak reference here keeps the connection alive for the post below, after mu_
      // has been released.
      if (sender_) conn = sender_->conn.lock();
    }
  }
  if (conn) {
    // Queued on the sender's own writer: a server that does not read never holds the timer.
    (void)conn->PostShared(net::MakeTcpBlock(kPing));
    sendMonitor_->Delta(static_cast<std::int64_t>(kPing.size()));
    std::lock_guard lk(mu_);
    ++sendHeartCnt_;
  }
  bool status = false;
  {
    std::lock_guard lk(mu_);
    // Without a connection, last data 299 s ago still counts as active and 300 s ago does not. A
    // record that never connected or received anything stays silent.
    const bool active = connected_flag_ == 1 ||
                        (!last_data_t_.IsZero() && foundation::SecondSub(last_data_t_, now) < kActiveSecs);
    if (active && statusInterval_.count() > 0 &&
        (lastStatusT0_.IsZero() || now.Sub(lastStatusT0_) > statusInterval_)) {
      lastStatusT0_ = now;
      status = true;
    }
  }
  if (status) {
    Trace([this, now](foundation::SuperValue& v) {
      // Fetched before the lock because GetDelaySecs takes the same mutex.
      const double delay = GetDelaySecs();
      std::lock_guard lk(mu_);
      v.SetKeyString("id", id_);
      v.SetKeyString("mp", MPLocked());
      v.SetKeyInt("type", kTraceEnd);
      v.SetKeyInt("connected-flag", connected_flag_);
      v.SetKeyInt("conn-n", conn_n_);
      v.SetKeyDouble("delaysecs", delay);
      v.SetKeyString("sessionid", sessionID_);
      v.SetKeyString("login-t", foundation::DateTimeString2(login_t_));
      v.SetKeyString("from", FromLocked());
      // Live counters and speed are sent only while connected; otherwise the time and reason of
      // the last disconnect take their place.
      if (connected_flag_ == 1) {
        v.SetKeyInt("sendbytes", sendMonitor_->CurrSize.load());
        v.SetKeyInt("recvbytes", recvMonitor_->CurrSize.load());
        v.SetKeyInt("speed", recvMonitor_->LastSpeedSize.load());
        v.SetKeyString("speed-info", recvMonitor_->SpeedInfo());
        v.SetKeyInt("timestamp", now.Unix());
        v.SetKeyInt("offline", 0);
      } else {
        v.SetKeyString("last-dis-t", foundation::DateTimeString2(dis_t_));
        v.SetKeyString("last-dis-info", disInfo_);
      }
    });
  }
}

void DCNtripSvrPojo::OnHttpStatus(foundation::SuperValue& out) const {
  // Both helpers lock mu_ themselves, so their results are fetched before it is taken here.
  const double delay = GetDelaySecs();
  const std::string info = InfoStatus();
  std::lock_guard lk(mu_);
  out.SetKeyString("id", id_);
  out.SetKeyInt("recvsize", totalsize_);
  out.SetKeyInt("outputsize", totalrsasize_);
  out.SetKeyInt("conn_n", conn_n_);
  out.SetKeyString("login", foundation::DateTimeString3(login_t_));
  out.SetKeyString("last", foundation::DateTimeString3(last_data_t_));
  out.SetKeyString("recv-info", recvMonitor_->Info());
  out.SetKeyString("heart", std::to_string(sendHeartCnt_));
  out.SetKeyString("info", info);
  out.SetKeyString("delaysecs", foundation::Sprintf("%.2f", delay));
  out.SetKeyString("sky", sky_);
  out.SetKeyString("xyz", foundation::Sprintf("%.4f %.4f %.4f (%d)", x_, y_, z_, posi_lvl_));
  out.SetKeyString("from", FromLocked());
}

// Joins the parts that have something to say with commas; a record without a disconnect or a
// status gives an empty string.
std::string DCNtripSvrPojo::InfoStatus() const {
  const foundation::Time now = owner_.Now();
  std::lock_guard lk(mu_);
  std::vector<std::string> parts;
  if (!dis_t_.IsZero()) {
    parts.push_back(foundation::Sprintf("dis:[%s]%s", foundation::DateTimeStringForShortShow(dis_t_),
                                        disInfo_));
  }
  if (!lastStatusT_.IsZero()) {
    parts.push_back(foundation::Sprintf("status_t:%s",
                                        foundation::DateTimeStringForShortShow(lastStatusT_)));
  }
  // The message appears only when no status time is known or the last is over 10 s old: after 5 s
  // just the time is shown, after 15 s the message as well.
  if (!lastStatusMsg_.empty() &&
      (lastStatusT_.IsZero() || foundation::SecondSub(lastStatusT_, now) > 10)) {
    parts.push_back(foundation::Sprintf("status_warning:%s", lastStatusMsg_));
  }
  std::string line;
  for (const auto& p : parts) line += (line.empty() ? "" : ",") + p;
  return line;
}

std::string DCNtripSvrPojo::BuildSourceTableText() const {
  std::lock_guard lk(mu_);
  if (!srcText_.empty()) return srcText_;
  const std::string mp = MPLocked();
  return foundation::Sprintf(kDefaultSrcLine, mp, mp);
}

double DCNtripSvrPojo::GetDelaySecs() const {
  const foundation::Time now = owner_.Now();
  std::lock_guard lk(mu_);
  // -1 tells a record that has never had data from one whose data has just arrived, which gives 0.
  if (last_data_t_.IsZero()) return -1;
  return Round2(foundation::SecondSub(last_data_t_, now));
}

// Stores a position given in degrees as ECEF coordinates and returns whether it was taken. A zero
// longitude or latitude is read as no position.
bool DCNtripSvrPojo::UpdatePosi(int level, double lng_deg, double lat_deg, double h) {
  if (lng_deg == 0 || lat_deg == 0) return false;
  const gnss::Xyz xyz = gnss::PosiLatLngH2EcefXyz(lat_deg, lng_deg, h);
  std::lock_guard lk(mu_);
  // An equal level replaces the stored position, a lower one does not: after level 2, a new level
  // 2 or 3 is taken and a level 1 refused.
  if (level < posi_lvl_) return false;
  posi_lvl_ = level;
  x_ = xyz.x;
  y_ = xyz.y;
  z_ = xyz.z;
  return true;
}

int DCNtripSvrPojo::PosiLvl() const {
  std::lock_guard lk(mu_);
  return posi_lvl_;
}

bool DCNtripSvrPojo::UpdatePosiXyz(int level, double x, double y, double z) {
  std::lock_guard lk(mu_);
  // Same level rule as UpdatePosi, and a zero in any coordinate is refused before anything is
  // written, so the stored triple stays consistent.
  if (level < posi_lvl_ || x == 0 || y == 0 || z == 0) return false;
  posi_lvl_ = level;
  x_ = x;
  y_ = y;
  z_ = z;
  return true;
}

// Callers must not hold mu_, since the fill functions take it.
void DCNtripSvrPojo::Trace(const Fill& fill) const { owner_.EmitTrace(fill); }

// The caller holds mu_. The id serves as mount point until one has been set.
std::string DCNtripSvrPojo::MPLocked() const { return mp_.empty() ? id_ : mp_; }
// The address the gateway recorded, else the sender's own text.
std::string DCNtripSvrPojo::FromLocked() const {
  if (!fromAddr_.empty()) return fromAddr_;
  return sender_ ? sender_->text : std::string();
}
void DCNtripSvrPojo::SetFromAddr(std::string addr) {
  std::lock_guard lk(mu_);
  fromAddr_ = std::move(addr);
}
void DCNtripSvrPojo::SetSessionID(std::string id) {
  std::lock_guard lk(mu_);
  sessionID_ = std::move(id);
}
void DCNtripSvrPojo::SetSky(std::string sky) {
  std::lock_guard lk(mu_);
  sky_ = std::move(sky);
}
void DCNtripSvrPojo::SetSnr(std::string snr) {
  std::lock_guard lk(mu_);
  snr_ = std::move(snr);
}
std::string DCNtripSvrPojo::MP() const {
  std::lock_guard lk(mu_);
  return MPLocked();
}
void DCNtripSvrPojo::SetMP(std::string mp) {
  std::lock_guard lk(mu_);
  mp_ = std::move(mp);
}
void DCNtripSvrPojo::SetSrcText(std::string text) {
  std::lock_guard lk(mu_);
  srcText_ = std::move(text);
}
int DCNtripSvrPojo::Flag() const {
  std::lock_guard lk(mu_);
  return flag_;
}
void DCNtripSvrPojo::SetFlag(int f) {
  std::lock_guard lk(mu_);
  flag_ = f;
}
std::optional<DCSender> DCNtripSvrPojo::Sender() const {
  std::lock_guard lk(mu_);
  return sender_;
}
bool DCNtripSvrPojo::Connected() const {
  std::lock_guard lk(mu_);
  return connected_flag_ == 1;
}
foundation::Time DCNtripSvrPojo::LoginT() const {
  std::lock_guard lk(mu_);
  return login_t_;
}
foundation::Time DCNtripSvrPojo::LastDataT() const {
  std::lock_guard lk(mu_);
  return last_data_t_;
}
foundation::Time DCNtripSvrPojo::LastOfflineT() const {
  std::lock_guard lk(mu_);
  return last_offline_t_;
}
void DCNtripSvrPojo::SetLastOfflineT(foundation::Time t) {
  std::lock_guard lk(mu_);
  last_offline_t_ = t;
}
void DCNtripSvrPojo::SetLastStatus(foundation::Time t, std::string msg) {
  std::lock_guard lk(mu_);
  // A zero time or an empty message leaves the stored value alone, so either can be updated
  // without the other.
  if (!t.IsZero()) lastStatusT_ = t;
  if (!msg.empty()) lastStatusMsg_ = std::move(msg);
}
std::string DCNtripSvrPojo::DisInfo() const {
  std::lock_guard lk(mu_);
  return disInfo_;
}
int DCNtripSvrPojo::ConnN() const {
  std::lock_guard lk(mu_);
  return conn_n_;
}
std::int64_t DCNtripSvrPojo::TotalSize() const {
  std::lock_guard lk(mu_);
  return totalsize_;
}
// Comes from the monitor, which NotifyConnect resets, whereas TotalSize runs on across connections
// until a key change on a live one clears it.
std::int64_t DCNtripSvrPojo::RecvBytes() const { return recvMonitor_->CurrSize.load(); }
int DCNtripSvrPojo::SendHeartCnt() const {
  std::lock_guard lk(mu_);
  return sendHeartCnt_;
}
foundation::Duration DCNtripSvrPojo::SendHeartInterval() const {
  std::lock_guard lk(mu_);
  return sendHeartInterval_;
}
void DCNtripSvrPojo::SetSendHeartInterval(foundation::Duration d) {
  std::lock_guard lk(mu_);
  sendHeartInterval_ = d;
}
void DCNtripSvrPojo::ConfigStatusInterval(foundation::Duration d) {
  std::lock_guard lk(mu_);
  statusInterval_ = d;
}

// ---- data centre ----------------------------------------------------------------------------

NtripSvrDC::NtripSvrDC()
    : clock_([] { return foundation::Now(); }), tickHold_(std::make_shared<TickHold>()) {
  // The timer callback reaches the data centre only through this shared holder, which can outlive
  // it.
  tickHold_->dc = this;
}

// Closes the timer, then clears the pointer under the holder's mutex. A tick holds that mutex for
// its whole run, so destruction waits for one under way and a later one finds null. For the same
// reason the data centre must not be destroyed from inside a tick.
NtripSvrDC::~NtripSvrDC() {
  {
    std::lock_guard lk(tick_mu_);
    if (tick_) tick_->Close();
  }
  std::lock_guard lk(tickHold_->mu);
  tickHold_->dc = nullptr;
}

// A further call keeps the existing timer and only sets its interval.
void NtripSvrDC::StartTick(foundation::Duration every) {
  std::lock_guard lk(tick_mu_);
  if (!tick_) {
    tick_ = runtime::NewTimer();
    // Captures the holder and not this, so a callback that fires late touches no destroyed object.
    tick_->OnTimer = [hold = tickHold_](std::any&) {
      std::lock_guard held(hold->mu);
      if (hold->dc != nullptr) hold->dc->Tick();
    };
  }
  (void)tick_->ConfigInterval(every, 0);
}

void NtripSvrDC::StopTick() {
  std::lock_guard lk(tick_mu_);
  if (tick_) tick_->Close();
  // Dropping the timer makes TickStarted false and lets a later StartTick create a new one.
  tick_.reset();
}

bool NtripSvrDC::TickStarted() const {
  std::lock_guard lk(tick_mu_);
  return tick_ != nullptr;
}

void NtripSvrDC::Tick() {
  Range([](const std::string&, DCNtripSvrPojo& p) {
    p.OnTimer();
    return true;
  });
}

// Lookup and creation happen under one lock, so callers asking for the same new mount point at the
// same time get the same record.
std::shared_ptr<DCNtripSvrPojo> NtripSvrDC::CheckGetPojo(const std::string& mp) {
  std::lock_guard lk(mu_);
  auto& p = lst_[mp];
  if (!p) p = std::make_shared<DCNtripSvrPojo>(*this, mp);
  return p;
}

std::shared_ptr<DCNtripSvrPojo> NtripSvrDC::FindPojo(const std::string& mp) const {
  std::lock_guard lk(mu_);
  auto it = lst_.find(mp);
  return it == lst_.end() ? nullptr : it->second;
}

void NtripSvrDC::Range(const std::function<bool(const std::string&, DCNtripSvrPojo&)>& fn) const {
  // The callback runs on a copy of the list with mu_ free, because records call Now and
  // PushWarning, which lock it. The shared pointers keep each record alive meanwhile; returning
  // false ends the walk.
  std::vector<std::shared_ptr<DCNtripSvrPojo>> all;
  {
    std::lock_guard lk(mu_);
    for (const auto& [k, v] : lst_) all.push_back(v);
  }
  for (const auto& p : all) {
    if (!fn(p->Id(), *p)) return;
  }
}

std::string NtripSvrDC::WarningList() const {
  std::lock_guard lk(mu_);
  std::string out;
  int i = 1;
  // Walks backwards so that number 1 is the newest warning.
  for (auto it = warnings_.rbegin(); it != warnings_.rend(); ++it) {
    out += foundation::Sprintf("%d %s\r\n", i++, *it);
  }
  return out;
}

void NtripSvrDC::PushWarning(std::string text) {
  runtime::SealLogMessage(text);
  std::lock_guard lk(mu_);
  // The size is added before the move, which leaves the text without a dependable length.
  warnings_bytes_ += text.size();
  warnings_.push_back(std::move(text));
  // A peer makes a mount point as long as a request head allows: the count alone would let
  // the list hold hundreds of megabytes.
  std::size_t drop = 0;
  // Drops the oldest entries until both limits hold, but always keeps the newest even if it alone
  // exceeds the byte limit. With sizes 40, 30 and 20 and a byte limit of 60, the total of 90 falls
  // to 50 after one drop and the loop stops.
  while (warnings_.size() - drop > 1 &&
         (warnings_.size() - drop > static_cast<std::size_t>(kWarningMax) ||
          warnings_bytes_ > kWarningMaxBytes)) {
    warnings_bytes_ -= warnings_[drop].size();
    ++drop;
  }
  // Erasing the dropped entries in one go moves the remaining ones only once.
  warnings_.erase(warnings_.begin(), warnings_.begin() + static_cast<std::ptrdiff_t>(drop));
}

void NtripSvrDC::SetTraceOutFunc(TraceOut fn) {
  std::lock_guard lk(mu_);
  trace_ = std::move(fn);
}

void NtripSvrDC::EmitTrace(const TraceFill& fill) const {
  TraceOut out;
  {
    std::lock_guard lk(mu_);
    // The output is copied under the lock and called without it, so it and the fill may use the
    // data centre freely. With no output set the fill never runs.
    out = trace_;
  }
  if (out) out(fill);
}

void NtripSvrDC::ConfigClock(std::function<foundation::Time()> now) {
  std::lock_guard lk(mu_);
  clock_ = std::move(now);
}

foundation::Time NtripSvrDC::Now() const {
  std::lock_guard lk(mu_);
  // The clock runs under mu_, so a configured one must not call back into the data centre, and Now
  // must not be called with this mutex held.
  return clock_();
}

}  // namespace ntrip
