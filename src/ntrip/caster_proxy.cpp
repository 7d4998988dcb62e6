/*
 * Serves NTRIP rovers on a local caster and feeds them from upstream casters, sharing one upstream
 * connection among rovers of the same mount point and grid cell. A login is admitted directly or
 * after an outside check and gets a front end in the connection's TagPtr; its first usable
 * position then picks the backend session. Positions travel up through that session, and the
 * received blocks come back through the subscribe hub under the session's topic. Each session
 * counts its rovers and closes its client when the last one leaves. mu_ guards settings and
 * sessions, tagMu_ the front-end tags, and listenMu_ the order of listening and release.
 */
#include "ntrip/caster_proxy.h"

#include <algorithm>
#include <cctype>
#include <span>
#include <utility>
#include <vector>

#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"
#include "gnss/geodesy.h"
#include "net/http_client.h"
#include "ntrip/caster_admission.h"
#include "ntrip/ntrip_request.h"
#include "ntrip/proxy_common.h"
#include "plugin/plug_creator.h"
#include "plugin/plug_loader.h"
#include "runtime/logger.h"
#include "runtime/workers.h"

namespace ntrip {
namespace {

constexpr std::string_view kBadConf = "非法的JSON配置";
constexpr std::string_view kNoPlugin = "找不到对应[%s]插件";
constexpr std::string_view kNotMpPlugin = "对应[%s]插件, 不是ProjNtripCasterProxyMP类型";
constexpr std::string_view kCltDecodeFail = "解码NtripClient信息异常:\r\nfrom:%s\r\n%s\r\n%s";
constexpr std::string_view kUserLogin = "用户登陆[%s]";
constexpr std::string_view kNmeaIgnored = "[%s]数据被忽略VRS处理:%s";
constexpr std::string_view kNoProxyConf = "缺少[%s]代理配置";
constexpr std::string_view kNoBackendConf = "未获取到配置后端代理配置";
constexpr std::string_view kUpstreamRefused = "[%s]上游拒绝了请求:%s";
constexpr std::string_view kConnDown = "[%s]连接断线";
constexpr std::string_view kCltDown = "NtripClt链接断线:%s";
// GetSourceTableText fills this for a mount point without srcText of its own: the id twice, then 1
// and "B".
constexpr std::string_view kDefaultRecord =
    "STR;%s;%s;UNKOWN;UNKOWN;0;UNKOWN;misc;CHN;0;0;%d;1;;none;%s;N;0;;;";
// The refusal a rover gets from a failed or refused check: the status line alone, no line end.
constexpr std::string_view kUnauthorized = "HTTP/1.0 401 Unauthorized";
// The work limit that ReloadConf sets for the worker group of this proxy's login checks.
constexpr int kAuthParallel = 3;

std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The caller holds tagMu_, since TagPtr is set and reset under it. The pointer form of any_cast
// gives null instead of throwing when the tag is empty or holds another type.
std::shared_ptr<NtripCltProxyFrontend> FrontendOf(const GnssCasterConn& conn) {
  const auto* p = std::any_cast<std::shared_ptr<NtripCltProxyFrontend>>(&conn.TagPtr);
  return p ? *p : nullptr;
}

}  // namespace

// --- Mount-point list ------------------------------------------------------------------------

foundation::Status ProjNtripCasterProxyMP::ReloadConf(const foundation::SuperValue& conf) {
  // Merges the list into what is held: an id that is not listed stays, a key that is absent keeps
  // its value, and a key given as "" clears it. An entry {"id":"A","srcText":"x"} thus changes the
  // text of A and leaves its upstream address and login alone.
  const foundation::SuperValue list = conf.ValueByName("list");
  if (list.IsNil() || list.Count() == 0) return {};
  std::lock_guard lk(mu_);
  for (std::int64_t i = 0; i < list.Count(); ++i) {
    const foundation::SuperValue e = list.ValueByIndex(i);
    const std::string id = e.StringByName("id", "");
    // The id is the map key and the name rovers ask for, so an entry without one cannot be reached
    // and is passed over.
    if (id.empty()) continue;
    MPProxyConf& mp = Mplst_[id];
    mp.id = id;
    if (!e.ValueByName("srcText").IsNil()) mp.srcText = e.StringByName("srcText", "");
    const foundation::SuperValue px = e.ValueByName("proxy");
    if (px.IsObject()) {
      if (!px.ValueByName("remoteaddr").IsNil()) mp.remoteaddr = px.StringByName("remoteaddr", "");
      if (!px.ValueByName("service").IsNil()) mp.proxyService = px.StringByName("service", "");
      if (!px.ValueByName("user").IsNil()) mp.user = px.StringByName("user", "");
      if (!px.ValueByName("pass").IsNil()) mp.pass = px.StringByName("pass", "");
    }
  }
  // Drops the cached table, so the next request builds it from the merged entries.
  SrcTable_.clear();
  return {};
}

runtime::NotifyResult ProjNtripCasterProxyMP::OnObjectNotify(const std::any&, int op,
                                                             const std::any& conf) {
  if (op == runtime::kNotifyRelease) {
    SetReleaseFlag(1);
    return runtime::NotifyValue{};
  }
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  const auto* sv = std::any_cast<foundation::SuperValue>(&conf);
  if (sv == nullptr) return foundation::Fail(std::string(kBadConf));
  (void)ReloadConf(*sv);
  return runtime::NotifyValue{};
}

std::optional<MPProxyResp> ProjNtripCasterProxyMP::GetProxyMP(const MPProxyReq& req) const {
  std::lock_guard lk(mu_);
  const auto it = Mplst_.find(req.reqService);
  if (it == Mplst_.end()) return std::nullopt;
  const MPProxyConf& c = it->second;
  // Copied out under the lock, so a later reload does not change what the session works with. An
  // entry that had no "proxy" object still gives a result, with empty fields.
  return MPProxyResp{c.remoteaddr, c.user, c.pass, c.proxyService};
}

std::string ProjNtripCasterProxyMP::GetSourceTableText() {
  std::lock_guard lk(mu_);
  // An empty string stands for "not built", so a list without entries is simply walked again on
  // each request.
  if (!SrcTable_.empty()) return SrcTable_;
  std::string out;
  for (const auto& [id, c] : Mplst_) {  // a std::map walks in ascending byte order
    if (!c.srcText.empty()) {
      // With id "M1", the text "STR;$id$;x" becomes the line "STR;M1;x".
      out += ReplaceEvery(c.srcText, "$id$", id);
    } else {
      out += foundation::Sprintf(kDefaultRecord, id, id, 1, "B");
    }
    out += "\r\n";
  }
  SrcTable_ = out;
  return out;
}

// --- Upstream session ------------------------------------------------------------------------

NtripCltProxyBackendSession::NtripCltProxyBackendSession(std::weak_ptr<ProjNtripCasterProxy> owner,
                                                         std::string reqservice, std::string topic,
                                                         double lng, double lat)
    : owner_(std::move(owner)),
      reqservice_(std::move(reqservice)),
      topic_(std::move(topic)),
      lng_(lng),
      lat_(lat) {}

// All work of a session goes to one worker group, keyed by its address, so connecting, sending and
// disconnecting follow the order in which they were posted. The task holds the session, which
// keeps it and its address in being until the task has run.
void NtripCltProxyBackendSession::Post(std::function<void(NtripCltProxyBackendSession&)> fn) {
  (void)runtime::DefaultWorkers().PostTaskFunc(
      runtime::GroupKey(static_cast<const void*>(this)),
      [self = shared_from_this(), fn = std::move(fn)] { fn(*self); });
}

void NtripCltProxyBackendSession::Delta(int n) {
  // fetch_add returns the count before the change, so adding n gives the new one: with two rovers,
  // the first to leave makes it 1 and nothing happens, and the second makes it 0 and posts the
  // disconnect.
  if (online_.fetch_add(n) + n == 0) Post([](auto& s) { s.innerDoDisconnect(); });
}

void NtripCltProxyBackendSession::DoNmea(const gnss::NMEA& nmea) {
  Post([nmea](auto& s) { s.innerDoNmea(nmea); });
}

// The caller gets its own reference and may go on using the client after the lock is gone, even if
// a disconnect takes it from the session meanwhile.
std::shared_ptr<NtripClient> NtripCltProxyBackendSession::Client() const {
  std::lock_guard lk(mu_);
  return ntripclt_;
}

std::string NtripCltProxyBackendSession::LastRefusal() const {
  std::lock_guard lk(mu_);
  return lastRefusal_;
}

void NtripCltProxyBackendSession::innerDoNmea(gnss::NMEA nmea) {
  auto owner = owner_.lock();
  // Positions still queued when the proxy is released end here and open no upstream connection.
  if (!owner || owner->IsRelease()) return;
  bool have_conf = false;
  {
    std::lock_guard lk(mu_);
    have_conf = proxyinfo_.has_value();
  }
  // The upstream details are looked up on the first position and then kept for the session. While
  // none are found, each further position tries again, so a mount point configured later starts to
  // work without a new login.
  if (!have_conf) {
    auto mp = owner->MP();
    auto resp = mp ? mp->GetProxyMP(MPProxyReq{reqservice_}) : std::nullopt;
    if (!resp) {
      runtime::Log()->WarnTypef(owner->PlugId(), kNoProxyConf, reqservice_);
    } else {
      std::lock_guard lk(mu_);
      proxyinfo_ = std::move(resp);
    }
  }
  innerCheckDoConnect();
  auto c = Client();
  // Without upstream details no client was made, and this position is dropped; the rover's next
  // one repeats the attempt.
  if (!c) return;
  nmea.UpdateUTCTime();
  // Sent with its line end: upstream casters read the position sentence by sentence.
  (void)c->TcpClient().PostSendBuffer(net::MakeTcpBlock(nmea.EncodeBuf()));
}

void NtripCltProxyBackendSession::innerCheckDoConnect() {
  auto owner = owner_.lock();
  if (!owner) return;
  MPProxyResp info;
  {
    std::lock_guard lk(mu_);
    // A session that has a client keeps it, and one that Shutdown has already marked makes no new
    // one.
    if (ntripclt_ || shut_) return;
    if (!proxyinfo_) {
      runtime::Log()->WarnTypef(owner->PlugId(), "%s", kNoBackendConf);
      return;
    }
    info = *proxyinfo_;
  }
  auto c = NtripClient::NewNtripClient();
  (void)c->SetRemoteAddress(info.remoteaddr);
  (void)c->SetRequestMountPoint(info.proxyService);
  (void)c->SetNtripClientUser(info.user, info.pass);
  std::weak_ptr<ProjNtripCasterProxy> weak_owner = owner_;
  // The client belongs to the session, so its callbacks hold the owner and the session weakly;
  // strong references would form a cycle that keeps all of them alive. The topic is copied in,
  // which spares this path the session altogether.
  c->SetOnRecvBuffer([weak_owner, topic = topic_](NtripClient& clt, const net::TcpBlock& block) {
    auto o = weak_owner.lock();
    if (!o || !block) return;
    (void)o->GetSubscriber()->DispatchData(topic, std::any(clt.shared_from_this()), std::any(block),
                                           std::any());
  });
  std::weak_ptr<NtripCltProxyBackendSession> weak_self = weak_from_this();
  // The client does not hand a refusal on as data and retries after its back-off; the
  // session keeps the reason for its rovers and says so in the log.
  c->SetOnRefused([weak_self, weak_owner](NtripClient&, const std::string& reason) {
    auto s = weak_self.lock();
    if (!s) return;
    {
      std::lock_guard lk(s->mu_);
      s->lastRefusal_ = reason;
    }
    if (auto o = weak_owner.lock()) {
      runtime::Log()->WarnTypef(o->PlugId(), kUpstreamRefused, s->topic_, reason);
    }
  });
  {
    std::lock_guard lk(mu_);
    // Stored before Open, so that a disconnect or Shutdown that comes during the connect finds the
    // client and can close it. Open runs after the lock is released because the refusal callback
    // takes mu_ as well.
    ntripclt_ = c;
  }
  c->Open();
}

void NtripCltProxyBackendSession::innerDoDisconnect() {
  std::shared_ptr<NtripClient> c;
  {
    std::lock_guard lk(mu_);
    // A rover that came back before this ran keeps the connection it is using.
    if (online_.load() > 0) return;
    // The move leaves ntripclt_ empty, which lets the next position build a fresh client; the
    // session itself stays usable.
    c = std::move(ntripclt_);
  }
  if (c) c->Close();
}

// Unlike innerDoDisconnect it ignores the rover count, runs on the calling thread and is final:
// shut_ is not cleared again here.
void NtripCltProxyBackendSession::Shutdown() {
  std::shared_ptr<NtripClient> c;
  {
    std::lock_guard lk(mu_);
    shut_ = true;
    c = std::move(ntripclt_);
  }
  if (c) c->Close();
}

// --- Rover front end -------------------------------------------------------------------------

void NtripCltProxyFrontend::OnNmea(ProjNtripCasterProxy& owner, const gnss::NMEA& nmea) {
  // The backend is chosen by position, not at login, so a rover that sends no position gets no
  // upstream data.
  const double lng = nmea.GetLng(), lat = nmea.GetLat();
  if (backend_) {
    const double dis = gnss::CalcuDis(backend_->Lng(), backend_->Lat(), lng, lat);
    // Measured in metres from the position of the cell, not from the cell's border: a rover that
    // just crosses into a neighbouring cell keeps its session, and changes only once it is more
    // than kGridMaxDisKm away. It then joins the new cell's session below, with this same
    // position.
    if (dis > 1000 * ProjNtripCasterProxy::kGridMaxDisKm) releaseBackend(owner);
  }
  if (!backend_) {
    auto conn = sender_.lock();
    // The connection is gone, so no session is taken that nobody would give back.
    if (!conn) return;
    backend_ = owner.CheckGetBackend(reqservice_, lng, lat);
    // Counted before anything is subscribed or posted: a disconnect still queued from an earlier
    // rover then sees a count above zero and leaves the connection open.
    backend_->Delta(1);
    owner.Subscribe(conn, savePlug_, backend_->Topic());
  }
  backend_->DoNmea(nmea);
}

void NtripCltProxyFrontend::releaseBackend(ProjNtripCasterProxy& owner) {
  // Makes a second call harmless: the session is counted down once for each time it was taken,
  // whether the rover moved away or disconnected.
  if (!backend_) return;
  // The subscription ends before the count goes down, and the reference goes last because both
  // steps need the session. With the connection gone this step is skipped, and the subscriber's
  // weak reference then finds nothing to send to.
  if (auto conn = sender_.lock()) owner.Unsubscribe(*conn, backend_->Topic());
  backend_->Delta(-1);
  backend_.reset();
}

void NtripCltProxyFrontend::CloseRecorder() {
  // Rovers that were not selected for saving have no recorder. For the others the posted task
  // keeps the recorder alive until its file is closed.
  if (!savePlug_) return;
  (void)runtime::DefaultWorkers().PostTaskFunc(
      runtime::GroupKey(static_cast<const void*>(savePlug_.get())),
      [rec = savePlug_] { rec->CloseCurrentFile(); });
}

// --- The proxy -------------------------------------------------------------------------------

ProjNtripCasterProxy::ProjNtripCasterProxy()
    : runner_(std::make_unique<net::IoRunner>(2)),
      ex_(std::make_shared<runtime::SubscribeCenter>()) {
  ex_->ConfigASyncDispatch(true).ConfigDispMode(1);
}

// Only what the plug-in owns is stopped here: nothing process-wide is reached at exit.
ProjNtripCasterProxy::~ProjNtripCasterProxy() {
  std::shared_ptr<GnssCaster> c;
  std::map<std::string, std::shared_ptr<NtripCltProxyBackendSession>> sessions;
  {
    std::lock_guard lk(mu_);
    // Copied out so that mu_ is free during the shutdown below: the caster's callbacks lock it
    // themselves, for instance through Current.
    c = caster_;
    sessions = backend_session_;
  }
  if (c) c->Shutdown();
  for (auto& [key, s] : sessions) s->Shutdown();
  // The caster runs on this runner's I/O context, so the runner stops only after the caster and
  // the upstream sessions have been shut down.
  runner_->Stop();
  if (c) c->ForgetOnline();
}

// A copy, so one login works with a single consistent set even if a reload comes in between.
ProjNtripCasterProxy::Settings ProjNtripCasterProxy::Current() const {
  std::lock_guard lk(mu_);
  return set_;
}

std::shared_ptr<GnssCaster> ProjNtripCasterProxy::Caster() const {
  std::lock_guard lk(mu_);
  return caster_;
}

std::shared_ptr<ProjNtripCasterProxyMP> ProjNtripCasterProxy::MP() const {
  std::lock_guard lk(mu_);
  // The mount-point list is held weakly and may be released on its own; callers get null then, as
  // before any list is configured, and must test for it.
  return mp_.lock();
}

std::string ProjNtripCasterProxy::ListenAddr() const {
  auto c = Caster();
  return c ? c->ListenAddr() : std::string();
}

std::shared_ptr<NtripCltProxyBackendSession> ProjNtripCasterProxy::FindBackend(
    const std::string& key) const {
  std::lock_guard lk(mu_);
  const auto it = backend_session_.find(key);
  return it == backend_session_.end() ? nullptr : it->second;
}

std::shared_ptr<NtripCltProxyBackendSession> ProjNtripCasterProxy::CheckGetBackend(
    const std::string& mp, double lng, double lat) {
  const GridCellId cell = CalcuGridIdAndPosi(lng, lat, kGridLengthKm);
  // The key is also the session's hub topic. Mount point "M" in a cell with id "7" gives "M-7", so
  // all rovers there share that session, and another mount point in the same cell has its own.
  const std::string key = foundation::Sprintf("%s-%s", mp, cell.id);
  std::lock_guard lk(mu_);
  // Lookup and creation happen under one lock, so two rovers arriving together get the same
  // session. When the last rover leaves only the client is closed; the session stays in its slot
  // for the next one.
  auto& slot = backend_session_[key];
  if (!slot) {
    slot = std::make_shared<NtripCltProxyBackendSession>(weak_from_this(), mp, key, cell.lng,
                                                         cell.lat);
  }
  return slot;
}

// The parts take effect in order: when "mp" names no fitting plug-in, the call fails with the
// address and saving options already in force, but the auth URL and conf_ still as before.
foundation::Status ProjNtripCasterProxy::ReloadConf(const foundation::SuperValue& conf) {
  std::shared_ptr<GnssCaster> caster;
  bool start_listen = false;
  {
    std::lock_guard lk(mu_);
    // Made by the first configuration and reused by later ones.
    if (!caster_) {
      caster_ = GnssCaster::Make(runner_->io(), this);
      caster_->SetID(PlugId());
      caster_->LogTypeStr = PlugId();
      caster_->UseSendQueue = false;  // every send writes at once
      caster_->NetInfo = std::make_shared<net::QebNetInfo>();
    }
    caster = caster_;
    // An address that is absent, empty or the same as before leaves the listener as it is, so a
    // reload of other settings does not interrupt it.
    if (const std::string addr = conf.StringByName("addr", "");
        !addr.empty() && addr != set_.addr) {
      set_.addr = addr;
      start_listen = true;
    }
    // An absent key keeps the old value, while an empty text replaces it.
    if (!conf.ValueByName("users_savertcm").IsNil()) {
      set_.users_savertcm = conf.StringByName("users_savertcm", "");
    }
    if (!conf.ValueByName("savertcm_filefmt").IsNil()) {
      set_.savertcm_filefmt = conf.StringByName("savertcm_filefmt", "");
    }
  }
  if (start_listen) {
    std::lock_guard listening(listenMu_);
    // Read under the mutex that DoRelease holds while setting it: either this listener opens first
    // and the release closes it, or the release came first and nothing is opened. The address is
    // read afresh, so of two reloads at once the later address is used.
    if (!released_) {
      caster->Close();
      (void)caster->SetAddress(Current().addr);
      // A failed listen leaves the proxy without a listener until another address comes.
      (void)caster->Open();
    }
  }
  if (!conf.ValueByName("mp").IsNil()) {
    const std::string id = conf.StringByName("mp", "");
    runtime::ObjectPtr obj = plugin::FindPluginByID(id);
    // Returning here leaves the list in use before in place, since mp_ is replaced only after the
    // type check.
    if (!obj) return foundation::Fail(foundation::Sprintf(kNoPlugin, id));
    auto mp = std::dynamic_pointer_cast<ProjNtripCasterProxyMP>(obj);
    if (!mp) return foundation::Fail(foundation::Sprintf(kNotMpPlugin, id));
    std::lock_guard lk(mu_);
    mp_ = mp;
  }
  if (!conf.ValueByName("ntripclt-auth-url").IsNil()) {
    const std::string url = conf.StringByName("ntripclt-auth-url", "");
    {
      std::lock_guard lk(mu_);
      // An empty URL is stored too and turns the outside check off: OnNtripCltShake then admits
      // each login whose credentials can be decoded.
      set_.ntrip_clt_auth_url = url;
    }
    if (!url.empty()) {
      runtime::DefaultWorkers().ConfigChannelMaxWorkNum(PlugId() + "_ntripclt_auth", kAuthParallel);
    }
  }
  std::lock_guard lk(mu_);
  conf_ = conf;
  return {};
}

runtime::NotifyResult ProjNtripCasterProxy::OnObjectNotify(const std::any&, int op,
                                                           const std::any& conf) {
  if (op == runtime::kNotifyRelease) {
    DoRelease();
    return runtime::NotifyValue{};
  }
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  const auto* sv = std::any_cast<foundation::SuperValue>(&conf);
  if (sv == nullptr) return foundation::Fail(std::string(kBadConf));
  if (auto st = ReloadConf(*sv); !st) return foundation::Fail(st.error());
  return runtime::NotifyValue{};
}

// Release frees the listen address for a replacement and ends the upstream connections, which
// would otherwise keep counting against the upstream service's licences.
void ProjNtripCasterProxy::DoRelease() {
  // Set first, so that positions still queued in the sessions and answers to login checks still
  // under way find the proxy released and do nothing more.
  SetReleaseFlag(1);
  std::shared_ptr<GnssCaster> c;
  std::map<std::string, std::shared_ptr<NtripCltProxyBackendSession>> sessions;
  {
    std::lock_guard lk(mu_);
    c = caster_;
    sessions = backend_session_;
  }
  {
    std::lock_guard listening(listenMu_);
    // Set together with the close under listenMu_, so a reload running at the same time cannot
    // open the address again afterwards.
    released_ = true;
    if (c) c->Close();
  }
  // The rovers are cut only after the listener is closed, which keeps them from reconnecting here
  // at once.
  if (c) c->RequestDisconnectAll("");
  for (auto& [key, s] : sessions) s->Shutdown();
}

int ProjNtripCasterProxy::OnNtripCltShake(GnssCasterConn& conn, NtripRequest& req) {
  // A request without a mount point asks for the source table. It is answered even when no list is
  // available, with a table that has no entries, and the connection is not admitted.
  if (req.MountPoint.empty()) {
    auto mp = MP();
    const std::string reply =
        BuildSourceTableTextWithDate(mp ? mp->GetSourceTableText() : std::string(), kServerCaption);
    (void)conn.DirectlySendBuffer(AsBytes(reply));
    return 1;
  }
  auto cred = req.DecodeNtripClientAuthInfo();
  if (!cred) {
    // The held request is logged with its authorization left out, so the password does not reach
    // the log.
    runtime::Log()->WarnTypef(PlugId(), kCltDecodeFail, conn.FromAddr(),
                              foundation::WithoutAuthorization(req.Held()), cred.error().Text());
    return -1;
  }
  const Settings s = Current();
  auto self_conn = conn.shared_from_this();
  if (s.ntrip_clt_auth_url.empty()) {
    // The task holds the connection, so it is still there when the admission runs.
    self_conn->Admit(
        [this, user = cred->user, self_conn] { OnNtripCltShakeSucc(user, self_conn); });
  } else {
    foundation::SuperValue body = foundation::NewSVObject();
    body.SetKeyString("sessionid", conn.SessionId());
    body.SetKeyString("id", cred->user);
    body.SetKeyString("pass", cred->pass);
    body.SetKeyString("reqservice", req.MountPoint);
    body.SetKeyString("fromip", conn.FromAddr());
    body.SetKeyString("useragent", conn.GetUserAgent());
    body.SetKeyString("gwid", "");
    body.SetKeyString("logindata", std::string(req.Held()));
    CheckNtripCltShakeUrl(self_conn, s.ntrip_clt_auth_url, cred->user, cred->pass,
                          body.AsJSONBytes(false));
  }
  runtime::Log()->DebugTypef(PlugId(), kUserLogin, cred->user);
  // Also returned while the outside check is still running; the rover is admitted or refused
  // later, when the answer comes.
  return 1;
}

void ProjNtripCasterProxy::CheckNtripCltShakeUrl(const GnssCasterConnPtr& conn,
                                                 const std::string& url, const std::string& user,
                                                 const std::string&, std::string json) {
  // Both run under the caster's processor (see GnssCasterConn::Admit), or on this thread when
  // the check cannot be posted, so this is alive and never let go there.
  AuthenticateThenAdmit(
      conn, {.group = PlugId() + "_ntripclt_auth", .url = url, .json = std::move(json)},
      [this, conn](const net::JsonReply& r) {
        // After a release the answer no longer matters, since DoRelease disconnects the rovers
        // itself.
        if (!IsRelease()) Refuse(*conn, RefusalReason(PlugId(), r));
      },
      [this, conn, user](const foundation::SuperValue&) {
        if (!IsRelease()) OnNtripCltShakeSucc(user, conn);
      });
}

void ProjNtripCasterProxy::Refuse(GnssCasterConn& conn, const std::string& reason) {
  (void)conn.DirectlySendBuffer(AsBytes(kUnauthorized));
  // Requested after the status line has been sent, so that the rover gets its answer before the
  // connection ends.
  conn.RequestDisconnect(reason);
}

// Reached only through Admit, with or without an outside check. No upstream session is chosen yet:
// that waits for the first position in OnNtripCltData.
void ProjNtripCasterProxy::OnNtripCltShakeSucc(const std::string& user,
                                               const GnssCasterConnPtr& conn) {
  const Settings s = Current();
  std::shared_ptr<rtcm::ProjGNSSRTCMRawFilePlug> rec;
  // For a user who is not selected rec stays null, which Subscribe and CloseRecorder both test
  // for.
  if (UserListSelects(s.users_savertcm, user, false)) {
    std::string name =
        s.savertcm_filefmt.empty() ? std::string(kDefaultSaveFmt) : s.savertcm_filefmt;
    // The user name is the rover's own text and ends up in a file name, hence SafeFileNamePart;
    // the handle is a plain number. The format "$user$-$dna$" with user "bob" and handle 7 gives
    // "bob-7".
    name = ReplaceEvery(name, "$user$", SafeFileNamePart(user));
    name = ReplaceEvery(name, "$id$", SafeFileNamePart(conn->SessionId()));
    name = ReplaceEvery(name, "$dna$", std::to_string(conn->GetHandle()));
    rec = rtcm::NewProjGNSSRTCMRawFilePlug(std::move(name));
  }
  auto fe = std::make_shared<NtripCltProxyFrontend>(conn, conn->GetMountPoint(), std::move(rec));
  {
    // The tag is in place before the reply is posted: a rover sends its position after that reply,
    // and OnNtripCltData ignores data from a connection without a front end.
    std::lock_guard lk(tagMu_);
    conn->TagPtr = fe;
  }
  // On the strand, so the rover's first position is read after its admission in any case.
  (void)conn->PostShared(net::MakeTcpBlock(kIcyOk));
}

void ProjNtripCasterProxy::Subscribe(const GnssCasterConnPtr& conn,
                                     const std::shared_ptr<rtcm::ProjGNSSRTCMRawFilePlug>& rec,
                                     const std::string& topic) {
  std::weak_ptr<GnssCasterConn> weak = conn;
  // The session id names the subscriber, and Unsubscribe must pass the same one to remove it. The
  // handler holds the connection weakly, so a subscription does not keep a closed rover alive, but
  // it does hold the recorder.
  ex_->SubscribeChannel(topic, std::any(conn->SessionId()),
                        [weak, rec](const std::any&, const std::string&, const std::any&,
                                    const std::any& data, const std::any&, bool&) {
                          const auto* block = std::any_cast<net::TcpBlock>(&data);
                          auto c = weak.lock();
                          if (!c || block == nullptr || !*block || !c->IsActive()) return true;
                          // Queued on the rover's own bounded writer: a rover that does not
                          // read holds no hub worker, and a full queue drops for it alone.
                          (void)c->PostShared(*block);
                          // The recorder gets the block whether or not the rover's queue took it,
                          // so the file can hold data the rover missed.
                          if (rec) rec->ASyncProcessBuffer(*block);
                          return true;
                        });
}

void ProjNtripCasterProxy::Unsubscribe(GnssCasterConn& conn, const std::string& topic) {
  (void)ex_->UnsubscribeChannel(topic, std::any(conn.SessionId()));
}

int ProjNtripCasterProxy::OnNtripCltData(GnssCasterConn& conn, const net::TcpBlock& block,
                                         std::int64_t, std::int64_t) {
  // Data that arrives before the admission is dropped, so a rover still being checked cannot cause
  // an upstream connection.
  if (!conn.IsAdmitted() || !block) return 1;
  std::shared_ptr<NtripCltProxyFrontend> fe;
  {
    std::lock_guard lk(tagMu_);
    fe = FrontendOf(conn);
  }
  if (!fe) return 1;
  const std::string text(block->begin(), block->end());
  gnss::NMEA nmea;
  // Anything that does not parse as a valid position sentence is passed over without ending the
  // connection.
  if (nmea.ParseText(text) != 0 || !nmea.IsOK) return 1;
  // A coordinate of exactly 0 is taken as no position yet: longitude 0 with latitude 31.2 is
  // logged and ignored. It would otherwise choose a cell far from the rover and open an upstream
  // connection for it.
  if (nmea.GetLng() == 0 || nmea.GetLat() == 0) {
    runtime::Log()->WarnTypef(PlugId(), kNmeaIgnored, conn.GetNtripUser(), text);
    return 1;
  }
  fe->OnNmea(*this, nmea);
  return 1;
}

void ProjNtripCasterProxy::OnNtripConnDisconnected(GnssCasterConn& conn) {
  if (conn.Type() == NtripRequest::kTypeServer) return;
  // A connection that was not admitted has no front end, session or recorder to give back.
  if (!conn.IsAdmitted()) {
    runtime::Log()->DebugTypef(PlugId(), kConnDown, conn.FromAddr());
    return;
  }
  std::shared_ptr<NtripCltProxyFrontend> fe;
  {
    std::lock_guard lk(tagMu_);
    fe = FrontendOf(conn);
    // Front end and tag are taken under the lock, and the release follows outside it, so tagMu_ is
    // not held during calls into the hub and the session.
    conn.TagPtr.reset();
  }
  if (fe) {
    // The subscription ends before the file is closed, so that the hub stops feeding the recorder
    // first.
    fe->releaseBackend(*this);
    fe->CloseRecorder();
  }
  runtime::Log()->DebugTypef(PlugId(), kCltDown, conn.GetDisInfo());
}

foundation::Result<runtime::ObjectOwner> CreateNtripCasterProxyFunc(runtime::CreateArgs args) {
  return plugin::NewPlugWithId<ProjNtripCasterProxy>(args);
}

foundation::Result<runtime::ObjectOwner> CreateNtripCasterProxyMPFunc(runtime::CreateArgs args) {
  return plugin::NewPlugWithId<ProjNtripCasterProxyMP>(args);
}

}  // namespace ntrip
