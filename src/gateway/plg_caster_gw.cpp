/*
 * Runs an NTRIP caster as a plug-in: it checks uploads and rovers, forwards upload data to a hub
 * and ties rovers to mount-point plug-ins. An upload passes its handshake, gets a record in dc_,
 * and its bytes go through that record to ex_ under the mount point. A rover passes its handshake,
 * gets a session in sesslst_, and its positions go to that session and, if configured, to a
 * reporting service. The first ReloadConf builds the caster, hub and mount-point manager, so it
 * must come before traffic. mu_ guards the settings and the session table; listenMu_ orders
 * listening against release.
 */
#include "gateway/plg_caster_gw.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"
#include "foundation/text.h"
#include "foundation/time_text.h"
#include "net/http_client.h"
#include "net/json_pages.h"
#include "net/net_info_page.h"
#include "ntrip/caster_admission.h"
#include "plugin/plug_creator.h"
#include "plugin/plug_loader.h"
#include "runtime/logger.h"
#include "runtime/workers.h"

namespace gateway {
namespace {

using ntrip::GnssCasterConn;
using ntrip::GnssCasterConnPtr;
using ntrip::NtripRequest;

// The status page that switches a session's trace flag.
constexpr int kTypeTraceFlag = 8;
// The texts below are filled by position, so an edit must keep the number and order of the
// placeholders. kShortClt, for one, receives user, mount point, connect time, peer address and
// disconnect reason in that order.
constexpr std::string_view kBadConf = "非法的JSON配置";
constexpr std::string_view kSvrAuthError = "[%s]认证出现异常:%s";
constexpr std::string_view kSvrAuthFail = "[%s]认证出现失败:%s";
constexpr std::string_view kSvrAuthFailReason = "[%s]认证失败:%s";
constexpr std::string_view kEmptyMountPoint = "[验证失败](NtripSvr):空的挂载点";
constexpr std::string_view kSvrDown = "NtripSvr链接断线:%s";
constexpr std::string_view kShortClt = "用户:%s, 请求源:%s, 连接时间:%s, from:%s, dis:%s";
constexpr std::string_view kInvalidDis = "[%s][%s]%s, sess:%s";
constexpr std::string_view kInvalidDisLog = "[%s]连接断线: %s, session:%s";
constexpr std::string_view kKickedElsewhere = "用户在其他地方登陆";
constexpr std::string_view kReleaseReason = "插件关闭";
constexpr std::string_view kGetSourceTable = "获取源节点!";
constexpr std::string_view kNoMpHandler = "MpMgr中找不到对应的源节点[%s]";
constexpr std::string_view kCltDecodeFail = "解码NtripClient信息异常:\r\nfrom:%s\r\n%s\r\n%s";
constexpr std::string_view kAuthFail = "认证失败:%s";
constexpr std::string_view kPassMismatch = "密码不匹配";
constexpr std::string_view kCltAuthError = "[%s]请求数据源(%s)认证出现异常:%s";
constexpr std::string_view kReportDrop = "认证服务请求断线:%s";
constexpr std::string_view kUnhandled = "[%s]未处理数据:%s";
constexpr std::string_view kPlainHttp = "%s is plain http to a host other than loopback: credentials and positions travel in clear";
constexpr std::string_view kGwText = "NtripCasterGW-%p-%s";
// The "errcode" in the answer to a position report that makes PostReport drop the rover; other
// codes leave it connected.
constexpr int kReportErrDrop = 102;
constexpr double kShortLivedSecs = 2;
// Seconds between position reports when the configured interval is not a plain decimal number.
constexpr int kDefaultMinReportSecs = 10;

// "12" -> 12; nothing for text that is not a 32-bit decimal.
std::optional<int> ParseInt32(const std::string& text) {
  // The whole text must be consumed: "12s" stops at the "s" and gives nothing, as do empty text
  // and a value beyond 32 bits. from_chars takes a leading minus but neither a plus sign nor
  // leading spaces, so " 12" gives nothing as well.
  int out = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return out;
}

// The span only borrows the characters. Callers here pass a freshly built string that dies at the
// end of the calling statement, so the receiver has to be done with the bytes, or have copied
// them, before it returns.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A URL that sends over plain http to a host that is not this machine.
bool PlainHttpAway(std::string_view url) {
  std::string lower(url);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!lower.starts_with("http://")) return false;
  std::string_view host(lower);
  host.remove_prefix(7);
  host = host.substr(0, host.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.starts_with("[")) {
    host = host.substr(1, host.find(']') - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return !(host == "localhost" || host == "::1" || host.starts_with("127."));
}

foundation::Duration Secs(std::int64_t s) { return std::chrono::seconds(s); }

}  // namespace

// The limits are strict, so exactly 60 s idle is still in time. An upload is judged by what it
// sends, a rover mainly by what can be sent to it; a rover's own silence counts only where
// nmea_flag is 1, that is, where it is expected to keep sending positions. Unknown types never
// time out here.
bool GwConnTimedOut(std::uint8_t type, double recv_idle_secs, double send_idle_secs,
                    int nmea_flag) {
  switch (type) {
    case NtripRequest::kTypeNone:
      return recv_idle_secs > 30;
    case NtripRequest::kTypeServer:
      return recv_idle_secs > 60;
    case NtripRequest::kTypeClient:
      return send_idle_secs > 60 || (nmea_flag == 1 && recv_idle_secs > 60);
    default:
      return false;
  }
}

// The fixed text is split at its first colon, so a password may contain colons: "rover:a:b" means
// user "rover" with password "a:b". The user is compared without regard to case, the password byte
// by byte. A fixed text without a colon matches nobody, whatever is sent.
bool FixedCredentialMatches(std::string_view fixed, std::string_view user, std::string_view pass) {
  const std::size_t colon = fixed.find(':');
  const std::string_view fuser = fixed.substr(0, colon);
  const std::string_view fpass = colon == std::string_view::npos ? std::string_view() : fixed.substr(colon + 1);
  const bool user_ok = colon != std::string_view::npos && foundation::CompareIgnoreCase(fuser, user) == 0;
  // Every byte of the longer text is visited, so the time says nothing about where they differ.
  unsigned diff = fpass.size() == pass.size() ? 0u : 1u;
  // The shorter text is read as zero bytes past its end. The length difference already put into
  // diff keeps a password padded with real zero bytes from matching.
  const std::size_t n = std::max(fpass.size(), pass.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned a = i < fpass.size() ? static_cast<unsigned char>(fpass[i]) : 0u;
    const unsigned b = i < pass.size() ? static_cast<unsigned char>(pass[i]) : 0u;
    diff |= a ^ b;
  }
  return user_ok && diff == 0;
}

NtripCasterGW::NtripCasterGW()
    : runner_(std::make_unique<net::IoRunner>(2)),
      sessionstatus_recv_ex_(std::make_shared<plugin::InnerEx>()),
      ntripclt_trace_o_(std::make_shared<plugin::InnerEx>()),
      ntripsvr_status_o_(std::make_shared<plugin::InnerEx>()),
      status_o_(std::make_shared<plugin::IntervalObject>()),
      ntripclt_status_o_(std::make_shared<plugin::IntervalObject>()),
      traceIntervalNs_(NtripCltSession::kTraceWriteInterval.count()) {
  // Gives the caption a value before any configuration is read, so replies built from
  // ServerCaption() have a name to show even if "server-caption" is never set.
  set_.caption = plugin::ReplacePlaceholderForFileName(kDefaultCaption);
}

// Only what the plug-in owns is stopped here: nothing process-wide is reached at exit.
NtripCasterGW::~NtripCasterGW() {
  std::shared_ptr<ntrip::GnssCaster> c;
  {
    std::lock_guard lk(mu_);
    c = caster_;
  }
  // The caster is shut down while its runner is still there to carry the closing out, and the
  // online list is forgotten only after the runner has been stopped. c was copied out so that mu_
  // is not held across these calls, since the disconnect handling takes mu_ itself.
  if (c) c->Shutdown();
  runner_->Stop();
  if (c) c->ForgetOnline();
}

// Returns a copy, so a caller works on one consistent set of values even while a reload changes
// them. A handler that needs several settings should call this once and keep the result.
NtripCasterGW::Settings NtripCasterGW::Current() const {
  std::lock_guard lk(mu_);
  return set_;
}

std::shared_ptr<ntrip::GnssCaster> NtripCasterGW::Caster() const {
  std::lock_guard lk(mu_);
  return caster_;
}

std::string NtripCasterGW::ListenAddr() const {
  auto c = Caster();
  return c ? c->ListenAddr() : std::string();
}

std::string NtripCasterGW::ServerCaption() const { return Current().caption; }

std::string NtripCasterGW::String() const {
  return foundation::Sprintf(kGwText, static_cast<const void*>(this), ServerCaption());
}

// Before the first configuration only the finder is kept, and FirstConf builds the manager with
// it. If a manager already exists it is replaced by a new one, which starts without the source
// table configured on the old one.
void NtripCasterGW::ConfigMpFinder(NtripCasterMPMgr::Finder finder) {
  std::lock_guard lk(mu_);
  finder_ = std::move(finder);
  if (mp_) mp_ = std::make_unique<NtripCasterMPMgr>(finder_);
}

void NtripCasterGW::ConfigTraceInterval(foundation::Duration d) { traceIntervalNs_.store(d.count()); }

std::string NtripCasterGW::TraceFileFmt() const { return Current().traceFmt; }

foundation::Duration NtripCasterGW::TraceWriteInterval() const {
  return foundation::Duration(traceIntervalNs_.load());
}

void NtripCasterGW::SendCltTrace(const std::function<void(foundation::SuperValue&)>& fill) {
  ntripclt_trace_o_->SendTaskTopic(fill);
}

void NtripCasterGW::SendSvrStatus(const std::function<void(foundation::SuperValue&)>& fill) {
  ntripsvr_status_o_->SendTaskTopic(fill);
}

// Gives null for an unknown id. The returned pointer keeps the session alive even if its
// connection ends and the session leaves the table meanwhile.
NtripCltSessionPtr NtripCasterGW::FindSession(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = sesslst_.find(id);
  return it == sesslst_.end() ? nullptr : it->second;
}

// Copies the pointers so that callers can query each session without holding mu_; the list is a
// snapshot and may contain sessions that have just ended.
std::vector<NtripCltSessionPtr> NtripCasterGW::Sessions() const {
  std::lock_guard lk(mu_);
  std::vector<NtripCltSessionPtr> out;
  out.reserve(sesslst_.size());
  for (const auto& [id, s] : sesslst_) out.push_back(s);
  return out;
}

CasterGwMpPtr NtripCasterGW::GetMpPlugin(const std::string& mountpoint) {
  NtripCasterMPMgr* mp = nullptr;
  {
    std::lock_guard lk(mu_);
    mp = mp_.get();
  }
  // The list is made once and lives as long as the gateway.
  return mp ? mp->GetMpPlugin(mountpoint) : nullptr;
}

// Runs once, from ReloadConf with mu_ already held, so nothing called here may go through
// Caster(), Current() or another accessor that locks mu_. The plug-in id must be set by then: it
// becomes the caster's id and the log type of both caster and records.
void NtripCasterGW::FirstConf() {
  ntripclt_trace_o_->ConfigOwnerPlug(this);
  ntripsvr_status_o_->ConfigOwnerPlug(this);
  sessionstatus_recv_ex_->ConfigOwnerPlug(this);
  ex_ = runtime::NewSubscribeCenterASync();
  ex_->ConfigASyncTaskDefaultMaxQueue(kHubQueue);
  dc_.LogTypeStr = GetPlugID();
  caster_ = ntrip::GnssCaster::Make(runner_->io(), this);
  caster_->SetID(GetPlugID());
  caster_->LogTypeStr = GetPlugID();
  caster_->NetInfo = std::make_shared<net::QebNetInfo>();
  // The gateway owns the caster and the caster keeps this callback, so a strong pointer in it
  // would make the two hold each other for ever. Once the gateway is gone the check reports no
  // timeout.
  std::weak_ptr<NtripCasterGW> weak = weak_from_this();
  caster_->OnCheckConnTimeOutFunc = [weak](GnssCasterConn& c) {
    auto self = weak.lock();
    if (!self) return false;
    // The rule's thresholds are all the rule needs to know of the idle times.
    const double recv_idle = c.CheckRecvTimeOut(Secs(60)) ? 61 : (c.CheckRecvTimeOut(Secs(30)) ? 31 : 0);
    // 61 and 31 stand for "over 60" and "over 30". A connection silent for 45 s yields 31, which
    // ends one that has not yet said what it is (31 > 30) but not an upload (31 is below 60).
    const double send_idle = c.CheckSendTimeOut(Secs(60)) ? 61 : 0;
    int nmea = 0;
    if (c.Type() == NtripRequest::kTypeClient) {
      if (auto* m = self->mp_.get()) nmea = m->IsNMEA(c.GetMountPoint());
    }
    return GwConnTimedOut(c.Type(), recv_idle, send_idle, nmea);
  };
  mp_ = finder_ ? std::make_unique<NtripCasterMPMgr>(finder_) : std::make_unique<NtripCasterMPMgr>();
}

// Applies only the keys that are present, so a partial configuration leaves the other settings as
// they were. Settings are written in short blocks under mu_, while the output objects, the source
// table and the records are configured between them with mu_ released. Listening comes last, so
// the first connection taken at a new address already meets the new settings.
foundation::Status NtripCasterGW::ReloadConf(const foundation::SuperValue& conf) {
  SetRealPlg(this);
  std::shared_ptr<ntrip::GnssCaster> caster;
  bool start_listen = false;
  {
    std::lock_guard lk(mu_);
    if (!configured_) {
      configured_ = true;
      FirstConf();
    }
    caster = caster_;
    // Only a non-empty address that differs from the stored one restarts the listener. Reloading
    // the same address keeps existing connections, and leaving "addr" out or empty does not stop
    // listening. The address is stored before the attempt to open it, so repeating a failed
    // address does not count as a change.
    if (const std::string addr = conf.StringByName("addr", ""); !addr.empty() && addr != set_.addr) {
      set_.addr = addr;
      start_listen = true;
    }
  }
  if (conf.Exists("session-status-recv")) {
    std::weak_ptr<NtripCasterGW> weak = weak_from_this();
    (void)sessionstatus_recv_ex_->ReloadConfAndSubscribe(
        conf.ValueByName("session-status-recv"),
        [weak](const std::any&, const std::string&, const std::any&, const std::any& data,
               const std::any&, bool&) {
          // Data of another type, or a record without "sessionid", is ignored. The handler returns
          // true in every case, so a record it cannot use is treated no differently from one that
          // led to a kick.
          auto self = weak.lock();
          const auto* rec = std::any_cast<foundation::SuperValue>(&data);
          if (!self || rec == nullptr || !rec->Exists("sessionid")) return true;
          self->KickSession(rec->StringByName("sessionid", ""), std::string(kKickedElsewhere));
          return true;
        });
  }
  if (conf.Exists("sourcetable")) mp_->ReloadConf(conf.ValueByName("sourcetable"));
  // URLs are collected while mu_ is held and the warnings are written near the end, after it is
  // released.
  std::vector<std::string> plain_urls;
  {
    std::lock_guard lk(mu_);
    if (conf.Exists("debugmode")) {
      set_.debugMode = conf.AsInt64("debugmode", 0);
      caster_->DebugMode = static_cast<int>(set_.debugMode);
    }
    if (conf.Exists("default-trace-flag")) set_.defaultTraceFlag = conf.AsInt64("default-trace-flag", 0);
    if (conf.Exists("ntripclt-trace-filefmt")) {
      set_.traceFmt = plugin::ReplacePlaceholder(conf.StringByName("ntripclt-trace-filefmt", ""));
    }
    if (conf.Exists("server-caption")) {
      std::string cap = conf.StringByName("server-caption", "");
      // An empty caption falls back to the default rather than leaving the replies without a
      // server name.
      if (cap.empty()) cap = kDefaultCaption;
      set_.caption = plugin::ReplacePlaceholderForFileName(cap);
    }
    if (conf.Exists("ntripclt-auth-v0")) set_.auth_v0 = conf.StringByName("ntripclt-auth-v0", "");
    // Both spellings of the key are read. When a configuration has both, the one with underscores
    // is read last and wins.
    if (conf.Exists("ntripclt_auth_v0")) set_.auth_v0 = conf.StringByName("ntripclt_auth_v0", "");
    if (conf.Exists("ntripclt-auth-url")) {
      set_.clt_auth_url = plugin::ReplacePlaceholderForFileName(conf.StringByName("ntripclt-auth-url", ""));
      if (!set_.clt_auth_url.empty()) {
        // The limit belongs to a worker group found by name. The same text is put together again
        // in CheckNtripCltShakeUrl and for status page 6, so all three must change together or the
        // limit would apply to a group nobody uses.
        runtime::DefaultWorkers().ConfigChannelMaxWorkNum(GetPlugID() + "_ntripclt_auth", kAuthParallel);
        if (PlainHttpAway(set_.clt_auth_url)) plain_urls.push_back(set_.clt_auth_url);
      }
    }
    if (conf.Exists("ntripclt-data-url")) {
      set_.clt_data_url = plugin::ReplacePlaceholderForFileName(conf.StringByName("ntripclt-data-url", ""));
      if (!set_.clt_data_url.empty()) {
        runtime::DefaultWorkers().ConfigChannelMaxWorkNum(GetPlugID() + "_ntripclt_data", kDataParallel);
        if (PlainHttpAway(set_.clt_data_url)) plain_urls.push_back(set_.clt_data_url);
      }
    }
    if (conf.Exists("ntripclt-data-min-interval")) {
      // "5" gives 5 s, while "5s" or an empty value gives the default of 10 s.
      const auto v = ParseInt32(conf.StringByName("ntripclt-data-min-interval", ""));
      set_.data_min_interval = Secs(v.value_or(kDefaultMinReportSecs));
    }
  }
  // Reads the counter through Caster(), which takes mu_; it is therefore defined and used outside
  // the locked blocks. It counts 0 while there is no caster. The two status outputs below copy it
  // and ask for the number at each send.
  auto count_clients = [this] {
    auto c = Caster();
    return c ? c->NtripCltOnlineCnt.load() : 0;
  };
  if (conf.Exists("ntripclt-status-o")) {
    (void)ntripclt_status_o_->ReloadConf(
        conf.ValueByName("ntripclt-status-o"),
        [this, count_clients] {
          (void)ntripclt_status_o_->SendStatusFunc([&](foundation::SuperValue& r) {
            r.SetKeyInt("ntripclt_n", count_clients());
            r.SetKeyString("plugid", GetPlugID());
            r.SetKeyString("uuid", plugin::AppUUID());
            r.SetKeyInt("runsecs", net::ProcessRunSecs().load());
          });
        },
        {}, {});
  }
  if (conf.Exists("status-o")) {
    (void)status_o_->ReloadConf(
        conf.ValueByName("status-o"),
        [this, count_clients] {
          auto c = Caster();
          (void)status_o_->SendStatusFunc([&](foundation::SuperValue& r) {
            r.SetKeyInt("ntripclt_n", count_clients());
            r.SetKeyInt("ntripsvr_n", c ? c->NtripSvrOnlineCnt.load() : 0);
            r.SetKeyString("plugid", GetPlugID());
            r.SetKeyString("uuid", plugin::AppUUID());
            r.SetKeyInt("runsecs", net::ProcessRunSecs().load());
          });
        },
        {}, {});
  }
  if (conf.Exists("ntripclt-trace-o")) (void)ntripclt_trace_o_->ReloadConf(conf.ValueByName("ntripclt-trace-o"));
  Settings s;
  {
    std::lock_guard lk(mu_);
    if (conf.Exists("ntripsvr-auth-url")) {
      set_.svr_auth_url = conf.StringByName("ntripsvr-auth-url", "");
      if (!set_.svr_auth_url.empty()) {
        runtime::DefaultWorkers().ConfigChannelMaxWorkNum(GetPlugID() + "_ntripsvr_auth", kAuthParallel);
        if (PlainHttpAway(set_.svr_auth_url)) plain_urls.push_back(set_.svr_auth_url);
      }
    }
    // A missing or empty value leaves the interval alone. Text that is not a number becomes 0, and
    // 0 means "do not set": neither the loop below nor SvrAccept then touches a record's interval.
    // So "15" moves running and later uploads to 15 s, while "0" affects later ones only, which
    // keep the record's own value.
    if (const std::string h = conf.StringByName("ntripsvr-def-heartinterval", ""); !h.empty()) {
      set_.svr_heart = Secs(ParseInt32(h).value_or(0));
    }
    if (conf.Exists("ntripsvr-status-interval")) {
      set_.svr_status = Secs(conf.AsInt64("ntripsvr-status-interval", 0));
    }
    s = set_;
  }
  if (s.svr_heart.count() > 0 && conf.Exists("ntripsvr-def-heartinterval")) {
    dc_.Range([&](const std::string&, ntrip::DCNtripSvrPojo& p) {
      p.SetSendHeartInterval(s.svr_heart);
      return true;
    });
  }
  // Unlike the heartbeat, an interval of 0 is passed on to the running records too. In
  // OnNtripConnDisconnected 0 also switches off the status record sent when an upload ends.
  if (conf.Exists("ntripsvr-status-interval")) {
    dc_.Range([&](const std::string&, ntrip::DCNtripSvrPojo& p) {
      p.ConfigStatusInterval(s.svr_status);
      return true;
    });
  }
  if (conf.Exists("ntripsvr-status-o")) (void)ntripsvr_status_o_->ReloadConf(conf.ValueByName("ntripsvr-status-o"));
  {
    // The records keep this function, so it holds the output weakly and simply sends nothing once
    // the output is gone. It is set again at each reload.
    std::weak_ptr<plugin::InnerEx> out = ntripsvr_status_o_;
    dc_.SetTraceOutFunc([out](const ntrip::NtripSvrDC::TraceFill& fill) {
      if (auto o = out.lock()) o->SendTaskTopic(fill);
    });
  }
  for (const auto& u : plain_urls) {
    runtime::Log()->WarnTypef(GetPlugID(), kPlainHttp, net::ShownUrl(u));
  }
  // DoRelease sets released_ and closes the listener under this same mutex. So either this reload
  // opens first and the release closes it, or the release came first and the reload returns here.
  // Without that, a late reload could take the address again after the plug-in had given it up.
  std::lock_guard listening(listenMu_);
  if (released_) return {};
  dc_.StartTick();
  if (start_listen) {
    // The old listener is closed before the address is changed, so that the caster never holds an
    // open listener under an address it no longer names.
    caster->Close();
    (void)caster->SetAddress(s.addr);
    if (caster->NetInfo) caster->NetInfo->CheckStartSpeedTask();
    // A failed listen leaves the listener closed; the next changed address tries again.
    (void)caster->Open();
  }
  return {};
}

// Handles release and configuration; other operations are accepted and do nothing. The
// configuration must arrive as a SuperValue held directly in the any, otherwise the cast gives
// null and the call fails. The result of ReloadConf is not passed on, so the caller sees success
// once the type is right.
runtime::NotifyResult NtripCasterGW::OnObjectNotify(const std::any&, int op, const std::any& conf) {
  if (op == runtime::kNotifyRelease) {
    DoRelease();
    return runtime::NotifyValue{};
  }
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  const auto* sv = std::any_cast<foundation::SuperValue>(&conf);
  if (sv == nullptr) return foundation::Fail(std::string(kBadConf));
  (void)ReloadConf(*sv);
  return runtime::NotifyValue{};
}

void NtripCasterGW::DoRelease() {
  // Before the disconnects: a connection the listener takes while they run, or after them up
  // to its close, is not among them, and is refused at its request instead of admitted.
  closing_.store(true);
  // The disconnects are requested while the listener is still open; those requests only start the
  // closing, and each connection is cleaned up later in OnNtripConnDisconnected.
  auto c = Caster();
  if (c) c->RequestDisconnectAll(kReleaseReason);
  {
    std::lock_guard listening(listenMu_);
    released_ = true;
    // A replacement plug-in may bind the same address at once.
    if (c) c->Close();
    dc_.StopTick();
  }
  // Released sessions leave their mount-point plug-ins now: the disconnects just requested are
  // delivered later, or never when this plug-in goes first, and a mount-point plug-in would
  // then keep its sessions, each holding the plug-in, for good.
  std::vector<NtripCltSessionPtr> left;
  {
    // The pointers are copied out first because LeaveMpPlugin runs other plug-ins' code, which
    // must not happen under mu_. The sessions stay in the table until their own disconnects remove
    // them.
    std::lock_guard lk(mu_);
    for (const auto& [id, s] : sesslst_) left.push_back(s);
  }
  for (const auto& s : left) s->LeaveMpPlugin();
  sessionstatus_recv_ex_->Release();
  status_o_->SetReleaseFlag(1);
  ntripsvr_status_o_->Release();
  ntripclt_status_o_->SetReleaseFlag(1);
  Release();
}

foundation::Status NtripCasterGW::Close() {
  DoRelease();
  return {};
}

// Code 2 asks for the mount points of the known uploads as one comma-separated text; other codes
// give an empty value. The optional first argument is an age in seconds: with 10, a record whose
// last data came 12 s ago is left out, as is one that never had data. Without an age, or with 0 or
// a type not handled below, all records are listed.
foundation::Var NtripCasterGW::GetValue(int code, std::span<const foundation::Var> args) {
  if (code != 2) return foundation::Var();
  double age = 0;
  if (!args.empty()) {
    const foundation::Var& a = args.front();
    if (const auto* i = a.If<std::int64_t>()) age = static_cast<double>(*i);
    if (const auto* i = a.If<std::int32_t>()) age = *i;
    if (const auto* d = a.If<double>()) age = *d;
  }
  const foundation::Time now = dc_.Now();
  std::string out;
  dc_.Range([&](const std::string& id, ntrip::DCNtripSvrPojo& p) {
    const foundation::Time last = p.LastDataT();
    if (age > 0 && (last.IsZero() || foundation::SecondSub(last, now) >= age)) return true;
    if (!out.empty()) out += ",";
    const std::string mp = p.MP();
    // A record that has no mount-point name of its own yet is listed under its key.
    out += mp.empty() ? id : mp;
    return true;
  });
  return foundation::Var(out);
}

// Only asks for the disconnect and returns. The session leaves the table when the connection
// reports its end, so FindSession may still find it for a moment. An unknown id, or a session
// whose connection is already gone, is ignored.
void NtripCasterGW::KickSession(const std::string& sessionid, const std::string& reason) {
  auto s = FindSession(sessionid);
  if (!s) return;
  if (auto c = s->Conn().lock()) c->RequestDisconnect(reason);
}

// Both handshakes call this before anything else. A true result means the disconnect has been
// requested and the handshake must stop without creating a record or session.
bool NtripCasterGW::RefusedAsClosing(GnssCasterConn& conn) {
  if (!closing_.load()) return false;
  conn.RequestDisconnect(kReleaseReason);
  return true;
}

// --- Server side --------------------------------------------------------------------------------

int NtripCasterGW::OnNtripSvrShake(GnssCasterConn& conn, NtripRequest& req) {
  if (RefusedAsClosing(conn)) return 1;
  if (req.MountPoint.empty()) {
    // Refused before any authentication, with a whole reply rather than a bare close.
    SvrRefuse(conn, std::string(kEmptyMountPoint));
    return -1;
  }
  const Settings s = Current();
  auto self_conn = conn.shared_from_this();
  // Without an authentication URL an upload is admitted as soon as it names a mount point. It
  // still goes through Admit, as OnNtripSvrData and OnNtripConnDisconnected look at IsAdmitted()
  // to decide whether the upload counts.
  if (s.svr_auth_url.empty()) {
    self_conn->Admit([this, self_conn] { SvrAccept(self_conn); });
    return 1;
  }
  // The mount point is sent under two keys, "mountpoint" and "reqservice"; the rover check uses
  // only the second, so a service that answers both kinds can read the same key.
  foundation::SuperValue body = foundation::NewSVObject();
  body.SetKeyString("sessionid", conn.SessionId());
  body.SetKeyString("pass", req.AuthStr);
  body.SetKeyString("mountpoint", req.MountPoint);
  body.SetKeyString("reqservice", req.MountPoint);
  body.SetKeyString("fromip", conn.FromAddr());
  body.SetKeyString("useragent", conn.GetUserAgent());
  body.SetKeyString("gwid", plugin::AppUUID());
  body.SetKeyString("logindata", req.ToString());
  const std::string mp = req.MountPoint;
  // Both run under the caster's processor (see GnssCasterConn::Admit), or on this thread when
  // the check cannot be posted, so this is alive and never let go there.
  ntrip::AuthenticateThenAdmit(
      self_conn,
      {.group = GetPlugID() + "_ntripsvr_auth", .url = s.svr_auth_url, .json = body.AsJSONBytes(true)},
      [this, self_conn, mp](const net::JsonReply& r) {
        if (IsRelease()) return;
        // Two different failures arrive here. With r.error set the check itself did not work,
        // which is logged as a warning; otherwise the service answered and refused, its "msg"
        // becomes the disconnect reason and the log entry is only for debugging. The peer gets the
        // same unauthorized reply in both cases.
        if (r.error) {
          const std::string text = foundation::Sprintf(kSvrAuthError, mp, r.error->Text());
          runtime::Log()->WarnTypef(GetPlugID(), "%s", text);
          SvrRefuse(*self_conn, text);
          return;
        }
        const std::string msg = r.value.StringByName("msg", "");
        runtime::Log()->DebugTypef(GetPlugID(), kSvrAuthFail, mp, msg);
        SvrRefuse(*self_conn, foundation::Sprintf(kSvrAuthFailReason, mp, msg));
      },
      [this, self_conn](const foundation::SuperValue&) {
        if (!IsRelease()) SvrAccept(self_conn);
      });
  return 1;
}

// The reply has to go out before the disconnect is requested, or the peer would see a closed
// connection with no explanation.
void NtripCasterGW::SvrRefuse(GnssCasterConn& conn, const std::string& reason) {
  ResponseUnauthorized(conn);
  conn.RequestDisconnect(reason);
}

// A mount point has one record, found by name, so an upload that comes back is attached to the
// record that is already there. Session id, address and intervals are set before NotifyConnect, so
// that whatever the record does on connecting works with the values of this upload and not the
// last one's.
void NtripCasterGW::SvrAccept(const GnssCasterConnPtr& conn) {
  const Settings s = Current();
  auto rec = dc_.CheckGetPojo(conn->GetMountPoint());
  rec->SetSessionID(conn->SessionId());
  rec->SetFromAddr(conn->FromAddr());
  if (s.svr_heart.count() > 0) rec->SetSendHeartInterval(s.svr_heart);
  rec->ConfigStatusInterval(s.svr_status);
  rec->NotifyConnect(ntrip::DCSender::FromConn(conn));
  // On the strand, so the peer's first bytes are read after its admission in any case.
  (void)conn->PostShared(net::MakeTcpBlock(ntrip::kIcyOk));
}

void NtripCasterGW::OnNtripSvrData(GnssCasterConn& conn, const net::TcpBlock& block) {
  // Bytes sent while the server's authentication is pending are dropped.
  if (!conn.IsAdmitted() || !block) return;
  const std::string mp = conn.GetMountPoint();
  auto rec = dc_.FindPojo(mp);
  if (!rec) return;
  // The record sees each block first and decides what is passed on; an empty result means there is
  // nothing to forward yet. What it returns is moved into one shared block, so the subscribers of
  // the mount point's topic can be served from the same bytes.
  auto out = rec->OnRecvBuf(ntrip::DCSender::FromConn(conn.shared_from_this()), *block);
  if (out.empty()) return;
  ex_->DispatchData(mp, std::any(), std::any(net::MakeTcpBlock(std::move(out))), std::any(1));
}

// Called at the end of each connection, whatever stage it reached, and branches on what the peer
// turned out to be. Admitted uploads and rovers have state to undo; a refused one has only its log
// entry; a peer that never sent a usable request is just counted.
void NtripCasterGW::OnNtripConnDisconnected(GnssCasterConn& conn) {
  const std::string reason = conn.GetDisInfo();
  if (conn.Type() == NtripRequest::kTypeServer) {
    runtime::Log()->DebugTypef(GetPlugID(), kSvrDown, reason);
    // Records are made on admission only: a refused upload leaves no state behind, and
    // touches no record another upload holds.
    if (!conn.IsAdmitted()) return;
    auto rec = dc_.FindPojo(conn.GetMountPoint());
    if (!rec) return;
    const Settings s = Current();
    // The closing status record is sent before NotifyDisonnect, while the record still describes
    // the upload that is ending.
    if (s.svr_status.count() > 0) {
      SendSvrStatus([&](foundation::SuperValue& r) {
        r.SetKeyString("plugid", GetPlugID());
        r.SetKeyInt("type", 2);
        const std::string mp = rec->MP();
        r.SetKeyString("mp", mp.empty() ? rec->Id() : mp);
        r.SetKeyString("sessionid", conn.SessionId());
        r.SetKeyInt("sendbytes", conn.SendBytes());
        r.SetKeyInt("recvbytes", conn.RecvBytes());
        r.SetKeyInt("timestamp", foundation::Now().Unix());
        r.SetKeyString("disinfo", reason);
      });
    }
    rec->NotifyDisonnect(ntrip::DCSender::FromConn(conn.shared_from_this()), reason);
    return;
  }
  if (conn.Type() == NtripRequest::kTypeClient) {
    // Logged before the admission test, so rovers that were refused and left within 2 s show up
    // too. That makes a client stuck in a loop of failed logins visible.
    if (conn.GetConnectSecs() < kShortLivedSecs) {
      runtime::Log()->WarnTypef(GetPlugID(), kShortClt, conn.GetNtripUser(), conn.GetMountPoint(),
                                foundation::DateTimeStringForShortShow(conn.GetConnectTime()),
                                conn.FromAddr(), reason);
    }
    if (!conn.IsAdmitted()) return;
    // The tag holds the session put there by AdmitRover. The pointer form of any_cast gives null
    // for an empty tag, so a missing session is skipped rather than raising an exception.
    auto* sp = std::any_cast<NtripCltSessionPtr>(&conn.TagPtr);
    NtripCltSessionPtr s = sp ? *sp : nullptr;
    if (s) {
      s->OnDisconnected();
      {
        std::lock_guard lk(mu_);
        sesslst_.erase(s->GetSessionID());
      }
      if (!Current().clt_data_url.empty()) {
        // The final report has "state" 1, where the position reports have 0. It is posted without
        // a connection, since there is none left to drop, and carries the final byte totals and
        // the disconnect reason.
        s->MarkReported();
        foundation::SuperValue r = foundation::NewSVObject();
        r.SetKeyString("sessionid", s->GetSessionID());
        r.SetKeyInt("recvbytes", conn.RecvBytes());
        r.SetKeyInt("sendbytes", conn.SendBytes());
        r.SetKeyInt("state", 1);
        r.SetKeyInt("timestamp", foundation::Now().Unix());
        r.SetKeyString("disinfo", reason);
        PostReport(s, nullptr, r.AsJSONBytes(true), true);
      }
    }
    // Drops the connection's own reference to the session, so that the session can be freed even
    // if something still holds the connection.
    conn.TagPtr.reset();
    return;
  }
  // The latest such disconnect is kept as text for page 99, next to the running count. The log
  // entry below is written only when the peer had sent something, so bare connects, such as port
  // probes, are counted but do not fill the log.
  invalidconn_dis_n_.fetch_add(1);
  const std::string info = foundation::Sprintf(kInvalidDis, foundation::DateTimeString3(foundation::Now()),
                                               conn.FromAddr(), reason, conn.GetSessionInfo());
  {
    std::lock_guard lk(mu_);
    lastInvalidConnDisInfo_ = info;
  }
  if (conn.RecvBytes() > 0) {
    runtime::Log()->DebugTypef(GetPlugID(), kInvalidDisLog, conn.FromAddr(), reason, conn.GetSessionInfo());
  }
}

// --- Client side --------------------------------------------------------------------------------

void NtripCasterGW::ResponseSrcTable(GnssCasterConn& conn) {
  std::string table;
  {
    // Only the table text is fetched under mu_; building the reply and sending it happen after the
    // lock is released, so a slow peer cannot hold up other users of mu_.
    std::lock_guard lk(mu_);
    if (mp_) table = mp_->GetSourceTableText();
  }
  (void)conn.DirectlySendBuffer(Bytes(ntrip::BuildSourceTableTextWithDate(table, ServerCaption())));
}

void NtripCasterGW::ResponseUnauthorized(GnssCasterConn& conn) {
  (void)conn.DirectlySendBuffer(Bytes(ntrip::BuildUnauthorized(ServerCaption())));
}

// The order matters. A request without a mount point, or with one no plug-in serves, is answered
// with the source table before any credential is looked at, so clients can browse without a login.
// After that the credential must decode. The fixed credential is tried first, then the
// authentication service; with neither configured the rover is admitted on its decoded user name
// alone.
int NtripCasterGW::OnNtripCltShake(GnssCasterConn& conn, NtripRequest& req) {
  if (RefusedAsClosing(conn)) return 1;
  if (req.MountPoint.empty()) {
    ResponseSrcTable(conn);
    conn.RequestDisconnect(kGetSourceTable);
    return 1;
  }
  if (!GetMpPlugin(req.MountPoint)) {
    ResponseSrcTable(conn);
    conn.RequestDisconnect(foundation::Sprintf(kNoMpHandler, req.MountPoint));
    return 1;
  }
  const std::string request = req.ToString();
  auto cred = req.DecodeNtripClientAuthInfo();
  if (!cred) {
    runtime::Log()->WarnTypef(GetPlugID(), kCltDecodeFail, conn.FromAddr(),
                              foundation::WithoutAuthorization(request), cred.error().Text());
    ResponseUnauthorized(conn);
    return -1;
  }
  auto self_conn = conn.shared_from_this();
  // Both checks return true when they have taken the request over, whether it was accepted,
  // refused or is still pending; only false lets the next step run.
  if (CheckNtripCltShakeV0(cred->user, cred->pass, self_conn, request)) return 1;
  if (CheckNtripCltShakeUrl(cred->user, cred->pass, self_conn, request)) return 1;
  OnNtripCltShakeSucc(cred->user, self_conn, request);
  return 1;
}

// Returns false only if no fixed credential is configured. A mismatch is refused here and returns
// true, so it does not fall through to the authentication service: while a fixed credential is
// set, the service is not asked at all.
bool NtripCasterGW::CheckNtripCltShakeV0(const std::string& user, const std::string& pass,
                                         const GnssCasterConnPtr& conn, const std::string& request) {
  const std::string fixed = Current().auth_v0;
  if (fixed.empty()) return false;
  if (FixedCredentialMatches(fixed, user, pass)) {
    OnNtripCltShakeSucc(user, conn, request);
    return true;
  }
  runtime::Log()->DebugTypef(GetPlugID(), kAuthFail, kPassMismatch);
  ResponseUnauthorized(*conn);
  conn->RequestDisconnect(foundation::Sprintf(kAuthFail, kPassMismatch));
  return true;
}

// Returns true as soon as the check has been handed over; the outcome comes later in one of the
// two callbacks, so the caller must not admit the rover itself. The connection is captured as a
// shared pointer and stays valid until then, even if the peer leaves meanwhile.
bool NtripCasterGW::CheckNtripCltShakeUrl(const std::string& user, const std::string& pass,
                                          const GnssCasterConnPtr& conn, const std::string& request) {
  const std::string url = Current().clt_auth_url;
  if (url.empty()) return false;
  const std::string mp = conn->GetMountPoint();
  foundation::SuperValue login = foundation::NewSVObject();
  login.SetKeyInt("starttimeunix", foundation::Now().Unix());
  login.SetKeyString("sessionid", conn->SessionId());
  login.SetKeyString("clientid", user);
  login.SetKeyString("pass", pass);
  login.SetKeyString("reqservice", mp);
  login.SetKeyString("fromip", conn->FromAddr());
  login.SetKeyString("useragent", conn->GetUserAgent());
  login.SetKeyString("gwid", plugin::AppUUID());
  // The credential travels once, in "pass"; the request text goes without its Authorization line.
  login.SetKeyString("logindata", foundation::WithoutAuthorization(request));
  // The trace record of the check: the login without its secrets, the answer, the outcome.
  auto trace = [login](const net::JsonReply& r) {
    return [login, r](foundation::SuperValue& t) {
      for (std::int64_t i = 0; i < login.Count(); ++i) {
        const std::string k = login.KeyNameByIndex(i);
        // "pass" is the password and "logindata" the raw request text; neither may reach the trace
        // output. A new login field that holds a secret must be added to this test.
        if (k == "pass" || k == "logindata") continue;
        t.SetKeyValue(k, login.ValueByIndex(i).Variant());
      }
      if (!r.value.IsNil()) t.SetKeyValue("resp", foundation::Var(r.value));
      t.SetKeyInt("action", 0);
      t.SetKeyInt("code", -1);
      if (r.error) t.SetKeyString("msg", r.error->Text());
    };
  };
  ntrip::AuthenticateThenAdmit(
      conn, {.group = GetPlugID() + "_ntripclt_auth", .url = url, .json = login.AsJSONBytes(true)},
      // Both run under the caster's processor (see GnssCasterConn::Admit), or on this thread
      // when the check cannot be posted, so this is alive and never let go there.
      [this, conn, user, mp, trace](const net::JsonReply& r) {
        if (IsRelease()) return;
        const std::string reason =
            r.error ? foundation::Sprintf(kCltAuthError, user, mp, r.error->Text())
                    : foundation::Sprintf(kAuthFail, r.value.StringByName("msg", ""));
        if (r.error) {
          runtime::Log()->WarnTypef(GetPlugID(), "%s", reason);
        } else {
          runtime::Log()->DebugTypef(GetPlugID(), kAuthFail, r.value.StringByName("msg", ""));
        }
        ResponseUnauthorized(*conn);
        SendCltTrace(trace(r));
        conn->RequestDisconnect(reason);
      },
      [this, conn, user, request, trace](const foundation::SuperValue& answer) {
        if (IsRelease()) return;
        // Already running as the admission step, so AdmitRover is called directly instead of
        // through OnNtripCltShakeSucc, which would call Admit again. The answer is passed along
        // for its optional "traceflag".
        AdmitRover(user, conn, request, &answer);
        SendCltTrace(trace(net::JsonReply{.value = answer, .error = std::nullopt}));
      });
  return true;
}

// The way in for rovers that need no answer from a service. AdmitRover gets null for the answer,
// so the default trace flag applies.
void NtripCasterGW::OnNtripCltShakeSucc(const std::string& user, const GnssCasterConnPtr& conn,
                                        const std::string& request) {
  conn->Admit([this, user, conn, request] { AdmitRover(user, conn, request, nullptr); });
}

void NtripCasterGW::AdmitRover(const std::string& user, const GnssCasterConnPtr& conn,
                               const std::string& request, const foundation::SuperValue* answer) {
  std::int64_t flag = Current().defaultTraceFlag;
  // The service may set the trace flag per rover. With a default of 0 and an answer containing
  // "traceflag": 2 the session starts with 2; an answer without the key, or no answer at all,
  // leaves it at 0. Status page 8 can change it later.
  if (answer != nullptr && answer->Exists("traceflag")) flag = answer->AsInt64("traceflag", flag);
  NtripCltSession::Init init{.id = conn->SessionId(),
                             .user = user,
                             .reqservice = conn->GetMountPoint(),
                             .traceflag = flag,
                             .loginData = request,
                             .loginTime = foundation::Now()};
  // Never a new owner here: the gateway may be going, and must not go on this thread.
  const std::weak_ptr<IGwSessionOwner> owner = weak_from_this();
  // The session is complete and in the table before the peer is told it was accepted, so page
  // queries and KickSession can already find it. It joins its mount-point plug-in last, when the
  // connection's tag is set and the acceptance has been queued ahead of any correction data.
  auto s = std::make_shared<NtripCltSession>(owner, conn, std::move(init));
  {
    std::lock_guard lk(mu_);
    sesslst_[s->GetSessionID()] = s;
  }
  // On the strand, so the rover's first position is read after its admission in any case.
  conn->TagPtr = s;
  (void)conn->PostShared(net::MakeTcpBlock(ntrip::kIcyOk));
  (void)s->CheckMpPlugin();
}

int NtripCasterGW::OnNtripCltData(GnssCasterConn& conn, const net::TcpBlock& block,
                                  std::int64_t recvbytes, std::int64_t sendbytes) {
  // Bytes that arrive while the rover's authentication is pending are dropped, and so is a block
  // for a connection without a session.
  if (!conn.IsAdmitted() || !block) return 1;
  auto* sp = std::any_cast<NtripCltSessionPtr>(&conn.TagPtr);
  if (sp == nullptr || !*sp) return 1;
  NtripCltSessionPtr s = *sp;
  const std::string raw(block->begin(), block->end());
  // The text is kept for the status pages and sent to the trace output, so an Authorization line
  // is removed first. The framer below reads the original block, not this cleaned text.
  const std::string text = foundation::WithoutAuthorization(raw);
  s->SetLastRecv(text);
  SendCltTrace([&](foundation::SuperValue& t) {
    t.SetKeyInt("action", 1);
    t.SetKeyString("sessionid", s->GetSessionID());
    t.SetKeyString("reqservice", s->GetRequestService());
    t.SetKeyString("clientid", s->GetNtripClt());
    t.SetKeyInt("recvbytes", recvbytes);
    t.SetKeyInt("sendbytes", sendbytes);
    t.SetKeyString("data", text);
    t.SetKeyString("traceid", s->TraceRequestId());
  });
  std::optional<gnss::NMEA> taken;
  // The framer belongs to the session and keeps its state between calls, so a sentence split over
  // two blocks is put together: the first call ends without a position, the second completes it.
  gnss::NmeaDecoder& framer = s->NmeaFramer();
  for (std::uint8_t b : *block) {
    if (framer.InputByte(b) != 1) continue;
    gnss::NMEA g;
    // A sentence counts only if it parses, is marked as valid and has both coordinates non-zero.
    // Receivers without a fix commonly send empty or zero positions, and those must not move the
    // rover's request. The loop stops at the first sentence that qualifies; anything behind it in
    // the block is not read.
    if (g.ParseText(framer.GetNMEAText()) != 0 || !g.IsOK) continue;
    if (g.GetLng() == 0 || g.GetLat() == 0) continue;
    taken = std::move(g);
    break;
  }
  if (!taken) {
    // Blanks and line ends are trimmed so the warning stays on one line: "\r\nabc \r\n" has its
    // first character at 2 and its last at 4, giving a length of 3 and "abc". A block of only such
    // characters gives an empty text, which avoids a substr from npos.
    std::string trimmed = text;
    const auto first = trimmed.find_first_not_of(" \r\n\t");
    trimmed = first == std::string::npos ? std::string() : trimmed.substr(first, trimmed.find_last_not_of(" \r\n\t") - first + 1);
    s->SetLastWarning(foundation::Sprintf(kUnhandled, foundation::DateTimeString(foundation::Now()), trimmed));
    return 1;
  }
  // The session gets each accepted position at once; the interval below limits only the reports to
  // the outside service.
  s->OnNmea(*taken);
  const Settings set = Current();
  // The URL is tested first because TakeReportDue uses up the due moment when it says yes. With
  // the tests swapped, a gateway without a reporting service would keep restarting a clock nobody
  // needs.
  if (!set.clt_data_url.empty() && s->TakeReportDue(set.data_min_interval)) {
    foundation::SuperValue r = foundation::NewSVObject();
    r.SetKeyString("sessionid", s->GetSessionID());
    r.SetKeyString("clientid", s->GetNtripClt());
    r.SetKeyInt("recvbytes", recvbytes);
    r.SetKeyInt("sendbytes", sendbytes);
    r.SetKeyString("data", taken->NMEAStr);
    r.SetKeyInt("state", 0);
    PostReport(s, conn.shared_from_this(), r.AsJSONBytes(true), false);
  }
  return 1;
}

// Posts to the reporting service from a worker, so the connection's own thread does not wait for
// the HTTP answer. The task copies the URL and holds the connection weakly: it needs nothing from
// the gateway, and a rover that leaves while the report is under way is not kept alive by it.
void NtripCasterGW::PostReport(const NtripCltSessionPtr& s, const GnssCasterConnPtr& conn,
                               std::string json, bool close_report) {
  const std::string url = Current().clt_data_url;
  std::weak_ptr<GnssCasterConn> weak_conn = conn;
  (void)s;
  (void)runtime::DefaultWorkers().PostTaskFunc(
      GetPlugID() + "_ntripclt_data", [url, json = std::move(json), weak_conn, close_report] {
        net::JsonReply r = net::PostJsonEx2(url, json);
        // The answer to a closing report has nothing left to act on, and a failed post is ignored:
        // an unreachable service does not cost rovers their connection.
        if (close_report || r.error) return;
        if (r.value.AsInt64("errcode", 0) != kReportErrDrop) return;
        if (auto c = weak_conn.lock()) {
          c->RequestDisconnect(foundation::Sprintf(kReportDrop, r.value.StringByName("msg", "")));
        }
      });
}

// --- Status pages -------------------------------------------------------------------------------

namespace {

struct IndexLink {
  std::string_view link, text;
};
// Links shown when no known type is asked for. They are relative to the plug-in's page, and "HB"
// is only a sample search value for the user to replace. A page added to OnHttpStatus needs its
// own line here to be reachable from the index.
constexpr IndexLink kIndex[] = {
    {"status?type=99", "status"},
    {"status?type=2&id=HB", "ntripclt"},
    {"status?type=9&search=HB", "ntripclt-sessions"},
    {"status?type=10&search=HB", "sessions"},
    {"status?type=3", "ex-task-status"},
    {"status?type=4", "ex-channel-details"},
    {"status?type=5", "ntripsvr-auth-task"},
    {"status?type=6", "ntripclt-auth-task"},
    {"status?type=7", "ntripdc-warninglist"},
    {"status?type=8&id=&flag=2", "ntripclt-traceflag"},
    {"status?type=1&mp=HB", "ntripsvr"},
    {"status?type=1&json=1", "ntripsvr-json"},
};
constexpr std::string_view kIndexLine = "<div><a href=\"%s\">%s</a></div>";
constexpr std::string_view kTraceFlagSet = "[%s]traceflag :%d!!";
constexpr std::string_view kNotFound = "[%s]not found!!";
constexpr std::string_view kFirst = "delay%.2f(s), start:%s";
constexpr std::string_view kLastSent = "[%s] consume: %d(ms) delay:%.2f(s)";
constexpr std::string_view kFixedCredShown = "[ntripclt_auth_v0]";
constexpr int kMaxTopicDetails = 30;

// Shared end of the list pages: "json=1" in the query returns the rows as JSON, anything else
// turns the same JSON into an HTML table, so both forms have the same content.
void WriteRows(plugin::PlgHttpRec& rec, const foundation::SuperValue& rows) {
  if (rec.QryAsInt("json", 0) == 1) {
    rec.ResponseText(rows.AsJSONBytes(true));
    return;
  }
  net::JSON2Table(rec.RespW, "", rows.AsJSONBytes(true));
}

// The user of a connection: its own, or the one its request's credential names.
std::string ConnUser(GnssCasterConn& c) { return c.GetNtripUser(); }

}  // namespace

// Type 8 sets a session's trace flag: an action.
plugin::HttpStatusReads NtripCasterGW::ReadOnlyStatus() const {
  // This list has to be kept in step with the switch in OnHttpStatus: a new page belongs here only
  // if opening it changes nothing.
  static constexpr std::int64_t kReads[] = {1, 2, 3, 4, 5, 6, 7, 9, 10, 99};
  return {kReads, {}};
}

plugin::HttpAnswer NtripCasterGW::OnHttpStatus(plugin::PlgHttpRec& rec) {
  const int type = rec.QryAsInt("type", 0);
  switch (type) {
    case 1:
      PageServers(rec);
      break;
    case 2:
      PageClients(rec);
      break;
    case 3:
      // The hub is made by the first configuration; before that the page is empty instead of
      // failing.
      rec.ResponseText(ex_ ? ex_->StatusString() : std::string());
      break;
    case 4:
      rec.ResponseText(ex_ ? ex_->ChannelDetails(kMaxTopicDetails) : std::string());
      break;
    case 5:
      rec.ResponseText(runtime::DefaultWorkers().GroupStatus(GetPlugID() + "_ntripsvr_auth"));
      break;
    case 6:
      rec.ResponseText(runtime::DefaultWorkers().GroupStatus(GetPlugID() + "_ntripclt_auth"));
      break;
    case 7:
      rec.ResponseText(dc_.WarningList());
      break;
    case kTypeTraceFlag: {
      const std::string id = rec.QryAsString("id", "");
      // A missing "flag" counts as 0, so a request that gives only the id sets the flag back to 0.
      const int flag = rec.QryAsInt("flag", 0);
      if (auto s = FindSession(id)) {
        s->SetTraceFlag(flag);
        rec.ResponseText(foundation::Sprintf(kTraceFlagSet, id, flag));
      } else {
        rec.ResponseText(foundation::Sprintf(kNotFound, id));
      }
      break;
    }
    case 9:
      PageSessions(rec);
      break;
    case 10:
      PageConnections(rec);
      break;
    case 99:
      PageNetInfo(rec);
      break;
    default: {
      std::string body;
      for (const auto& l : kIndex) body += foundation::Sprintf(kIndexLine, l.link, l.text);
      net::ResponseBodyHtml(rec.RespW, body);
      break;
    }
  }
  return {};
}

// "mp" selects by the beginning of the name, and an empty value selects all. The rows are
// collected first and numbered only after sorting, so "sn" runs from 1 without gaps in name order,
// whatever order the records are visited in.
void NtripCasterGW::PageServers(plugin::PlgHttpRec& rec) {
  const std::string prefix = rec.QryAsString("mp", "");
  std::vector<std::pair<std::string, foundation::SuperValue>> rows;
  dc_.Range([&](const std::string& id, ntrip::DCNtripSvrPojo& p) {
    std::string mp = p.MP();
    if (mp.empty()) mp = id;
    if (!mp.starts_with(prefix)) return true;
    foundation::SuperValue row = foundation::NewSVObject();
    p.OnHttpStatus(row);
    rows.emplace_back(mp, row);
    return true;
  });
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  foundation::SuperValue arr = foundation::NewSVArray();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    foundation::SuperValue row = foundation::NewSVObject();
    row.SetKeyInt("sn", static_cast<std::int64_t>(i + 1));
    // The number is set before the record's fields are copied in, which puts it in the first
    // column.
    row.CopyFrom(rows[i].second);
    arr.ArrayAppendValue(foundation::Var(row));
  }
  WriteRows(rec, arr);
}

void NtripCasterGW::PageClients(plugin::PlgHttpRec& rec) {
  auto c = Caster();
  foundation::SuperValue arr = foundation::NewSVArray();
  if (!c) {
    WriteRows(rec, arr);
    return;
  }
  const std::string id = rec.QryAsString("id", "");
  const double delay = rec.QryAsFloat64("delay", 0);
  const foundation::Time now = c->Now();
  c->RangeOnlineListSort(
      [](const GnssCasterConn& a, const GnssCasterConn& b) { return a.GetConnectTime().UnixNano() < b.GetConnectTime().UnixNano(); },
      [&](GnssCasterConn& conn) {
        if (conn.Type() != NtripRequest::kTypeClient) return true;
        const std::string user = ConnUser(conn);
        // "id" may be any part of the user name or of the mount point; a row is skipped only if it
        // is found in neither.
        if (!id.empty() && user.find(id) == std::string::npos && conn.GetMountPoint().find(id) == std::string::npos) {
          return true;
        }
        const double consume = std::chrono::duration<double>(conn.GetLastSentConsume()).count();
        const double since = foundation::SecondSub(conn.GetLastSentT(), now);
        // With "delay" the page shows only slow rovers: a row is hidden when both the last send's
        // duration and the time since it are below the limit. For delay=5, a send that took 0.2 s
        // is shown if it was 8 s ago and hidden if it was 2 s ago.
        if (delay > 0 && consume < delay && since < delay) return true;
        foundation::SuperValue row = foundation::NewSVObject();
        row.SetKeyString("sessionid", conn.SessionId());
        row.SetKeyString("user", user);
        row.SetKeyString("service", conn.GetMountPoint());
        row.SetKeyString("from", conn.FromAddr());
        // The session table, not the connection's tag, which only its strand may read.
        const NtripCltSessionPtr s = FindSession(conn.SessionId());
        row.SetKeyString("send-info", s ? s->SendMonitor()->SpeedInfo() : std::string());
        row.SetKeyString("first", s ? foundation::Sprintf(kFirst, s->GetFirstVrsDelaySecs(),
                                                          foundation::DateTimeStringForShortShow(conn.GetConnectTime()))
                                    : std::string());
        row.SetKeyString("last-sent", foundation::Sprintf(kLastSent, foundation::DateTimeString(conn.GetLastSentT()),
                                                          static_cast<std::int64_t>(consume * 1000), since));
        row.SetKeyString("online-secs", foundation::HumanTimeStr(conn.GetConnectSecs()));
        row.SetKeyString("recv-data", s ? s->LastRecv() + "\r\n" +
                                              foundation::WithoutAuthorization(s->LoginData())
                                        : std::string());
        row.SetKeyString("last-warning", s ? s->LastWarning() : std::string());
        row.SetKeyString("trace-request", s ? s->TraceRequestId() : std::string());
        // A connection can be online without a session, for instance while its authentication is
        // pending. Its row then has empty texts in the session columns and no "traceinfo".
        if (s) {
          foundation::SuperValue info = foundation::NewSVObject();
          s->OnJsonStatus(info);
          row.SetKeyValue("traceinfo", foundation::Var(info));
        }
        arr.ArrayAppendValue(foundation::Var(row));
        return true;
      });
  WriteRows(rec, arr);
}

// Lists the session table itself rather than the connections, so a session whose connection is no
// longer online would still show here. The columns follow PageClients; the address and start time,
// which belong to the connection, stay empty.
void NtripCasterGW::PageSessions(plugin::PlgHttpRec& rec) {
  const std::string search = rec.QryAsString("search", "");
  foundation::SuperValue arr = foundation::NewSVArray();
  for (const auto& s : Sessions()) {
    if (!s->MatchVal(search)) continue;
    foundation::SuperValue row = foundation::NewSVObject();
    row.SetKeyString("sessionid", s->GetSessionID());
    row.SetKeyString("user", s->GetNtripClt());
    row.SetKeyString("service", s->GetRequestService());
    row.SetKeyString("from", "");
    row.SetKeyString("send-info", s->SendMonitor()->SpeedInfo());
    row.SetKeyString("first", foundation::Sprintf(kFirst, s->GetFirstVrsDelaySecs(), ""));
    row.SetKeyString("recv-data",
                     s->LastRecv() + "\r\n" + foundation::WithoutAuthorization(s->LoginData()));
    row.SetKeyString("last-warning", s->LastWarning());
    row.SetKeyString("trace-request", s->TraceRequestId());
    foundation::SuperValue info = foundation::NewSVObject();
    s->OnJsonStatus(info);
    row.SetKeyValue("traceinfo", foundation::Var(info));
    arr.ArrayAppendValue(foundation::Var(row));
  }
  WriteRows(rec, arr);
}

void NtripCasterGW::PageConnections(plugin::PlgHttpRec& rec) {
  const std::string search = rec.QryAsString("search", "");
  foundation::SuperValue arr = foundation::NewSVArray();
  // Covers connections of each type, also those that have not sent a complete request. The search
  // runs on the masked text shown in the row, so a search cannot be used to find out whether a
  // hidden credential contains some text.
  if (auto c = Caster()) {
    c->RangeOnlineList([&](GnssCasterConn& conn) {
      // Shown without the Authorization line and with an upload's password masked.
      const std::string request = foundation::MaskCommandCredentials(
          foundation::WithoutAuthorization(conn.GetRequestHeaderText()));
      if (!search.empty() && conn.FromAddr().find(search) == std::string::npos &&
          request.find(search) == std::string::npos) {
        return true;
      }
      foundation::SuperValue row = foundation::NewSVObject();
      row.SetKeyString("session", conn.GetSessionInfo());
      row.SetKeyString("from", conn.FromAddr());
      row.SetKeyString("request", request);
      arr.ArrayAppendValue(foundation::Var(row));
      return true;
    });
  }
  WriteRows(rec, arr);
}

void NtripCasterGW::PageNetInfo(plugin::PlgHttpRec& rec) {
  auto c = Caster();
  const Settings s = Current();
  std::string lastInvalid;
  {
    std::lock_guard lk(mu_);
    lastInvalid = lastInvalidConnDisInfo_;
  }
  // Only defined here and run by ResponseNetInfoEx at the end. It captures local variables by
  // reference, which holds because that call is made before this method returns.
  auto extend = [&](foundation::SuperValue&, foundation::SuperValue& v) {
    // The services' own logins and tokens stay off a page any visitor may read.
    if (!s.clt_auth_url.empty()) v.SetKeyString("ntripclt-auth", net::ShownUrl(s.clt_auth_url));
    if (!s.svr_auth_url.empty()) {
      v.SetKeyString("ntripsvr_auth_url", net::ShownUrl(s.svr_auth_url));
    }
    // The fixed credential itself is never shown.
    if (!s.auth_v0.empty()) {
      // A fixed credential takes the place of the authentication service in the handshake, so the
      // page shows its marker in the same field instead of the service's URL, which is not being
      // asked.
      if (v.Exists("ntripclt-auth")) v.RemoveKey("ntripclt-auth");
      v.SetKeyString("ntripclt-auth", kFixedCredShown);
    }
    v.SetKeyInt("ntripclt-n", c ? c->NtripCltOnlineCnt.load() : 0);
    v.SetKeyInt("ntripsvr-n", c ? c->NtripSvrOnlineCnt.load() : 0);
    v.SetKeyString("ntripsvr_status_interval",
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(s.svr_status).count()));
    v.SetKeyInt("invalidcon-dis-n", invalidconn_dis_n_.load());
    v.SetKeyString("invalidconn-last-dis", lastInvalid);
  };
  if (!c || !c->NetInfo) return;  // not configured yet: nothing to show
  net::ResponseNetInfoEx(rec.RespW, *c->NetInfo, extend);
}

foundation::Result<runtime::ObjectOwner> CreateNtripCasterGWFunc(runtime::CreateArgs args) {
  return plugin::NewPlugWithId<NtripCasterGW>(args);
}

}  // namespace gateway
