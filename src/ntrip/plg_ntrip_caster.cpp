#include "ntrip/plg_ntrip_caster.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "foundation/gofmt.h"
#include "foundation/time_text.h"
#include "net/http_client.h"
#include "net/json_pages.h"
#include "runtime/logger.h"
#include "runtime/workers.h"

namespace ntrip {
namespace {

constexpr std::string_view kBadConf = "非法的JSON配置";
constexpr std::string_view kOpenCaster = "uploads and rovers are not authenticated";
constexpr std::string_view kAuthError = "认证出现异常:%s";
constexpr std::string_view kAuthErrorReason = "认证时出现异常:%s";
constexpr std::string_view kAuthFail = "认证出现失败:%s";
constexpr std::string_view kAuthFailReason = "认证失败:%s";
constexpr std::string_view kCltDecodeFail = "解码NtripClient信息异常:\r\nfrom:%s\r\n%s\r\n%s";
constexpr std::string_view kUserLogin = "用户登陆[%s]";
constexpr std::string_view kForwardFail = "转发数据出现了异常:%s";
constexpr std::string_view kSvrDown = "NtripSvr链接断线:%s";
constexpr std::string_view kCltDown = "NtripClt链接断线:%s";
constexpr std::string_view kUnsubFail = "NtripClt(%s)通道数据(%s)退订失败";
constexpr std::string_view kSplitLog = "分流";
constexpr std::string_view kRecordColumns = R"j([{"id":"info","width":"200px"}])j";
constexpr int kAuthParallel = 3;
constexpr std::int64_t kAdmitted = 1;

// "12" -> 12; text that is not a 32-bit decimal counts as 0.
int ParseSecs(const std::string& text) {
  int out = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return out;
}

// The request text without its Authorization line (it carries the credential).
std::string WithoutAuthorization(const std::string& text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string_view line(text.data() + pos, end - pos);
    std::string lower(line.substr(0, 14));
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (!lower.starts_with("authorization:")) out.append(line);
    pos = end;
  }
  return out;
}

}  // namespace

PlgNtripCaster::PlgNtripCaster()
    : ex_(std::make_shared<runtime::SubscribeCenter>()),
      runner_(std::make_unique<net::IoRunner>(2)) {
  ex_->ConfigASyncDispatch(true).ConfigDispMode(1);
}

// Only what the plug-in owns is stopped here: nothing process-wide is reached at exit.
PlgNtripCaster::~PlgNtripCaster() {
  std::shared_ptr<GnssCaster> c;
  {
    std::lock_guard lk(mu_);
    c = caster_;
    if (tick_) tick_->cancel();
  }
  if (c) {
    c->Close();
    c->RequestDisconnectAll("");
    c->DetachProcessor();
  }
  runner_->Stop();
}

PlgNtripCaster::Settings PlgNtripCaster::Current() const {
  std::lock_guard lk(mu_);
  return set_;
}

std::shared_ptr<GnssCaster> PlgNtripCaster::Caster() const {
  std::lock_guard lk(mu_);
  return caster_;
}

std::string PlgNtripCaster::ListenAddr() const {
  auto c = Caster();
  return c ? c->ListenAddr() : std::string();
}

foundation::Status PlgNtripCaster::ReloadConf(const foundation::SuperValue& conf) {
  SetRealPlg(this);
  std::shared_ptr<GnssCaster> caster;
  bool start_listen = false;
  {
    std::lock_guard lk(mu_);
    if (!caster_) {
      caster_ = GnssCaster::Make(runner_->io());
      caster_->SetProcessor(this);
      caster_->SetID(GetPlugID());
      caster_->LogTypeStr = GetPlugID();
      caster_->NetInfo = std::make_shared<net::QebNetInfo>();
      dc_.LogTypeStr = GetPlugID();
    }
    caster = caster_;
    if (const std::string addr = conf.StringByName("addr", ""); !addr.empty() && addr != set_.addr) {
      set_.addr = addr;
      start_listen = true;
    }
    if (!conf.ValueByName("sourceTableFlag").IsNil()) {
      set_.sourceTableFlag = static_cast<int>(conf.AsInt64("sourceTableFlag", 0));
    }
    if (!conf.ValueByName("ntripclt-auth-url").IsNil()) {
      set_.clt_auth_url = conf.StringByName("ntripclt-auth-url", "");
    }
    if (!conf.ValueByName("ntripsvr-auth-url").IsNil()) {
      set_.svr_auth_url = conf.StringByName("ntripsvr-auth-url", "");
    }
    if (const std::string h = conf.AsString("ntripsvr_def_heartinterval", ""); !h.empty()) {
      set_.def_heart_secs = ParseSecs(h);
    }
  }
  const Settings s = Current();
  if (!s.clt_auth_url.empty()) {
    runtime::DefaultWorkers().ConfigChannelMaxWorkNum(GetPlugID() + "_ntripclt_auth", kAuthParallel);
  }
  if (!s.svr_auth_url.empty()) {
    runtime::DefaultWorkers().ConfigChannelMaxWorkNum(GetPlugID() + "_ntripsvr_auth", kAuthParallel);
  }
  if (s.def_heart_secs > 0) {
    dc_.Range([&](const std::string&, DCNtripSvrPojo& p) {
      if (p.SendHeartInterval().count() == 0) p.SetSendHeartInterval(std::chrono::seconds(s.def_heart_secs));
      return true;
    });
  }
  if ((s.clt_auth_url.empty() || s.svr_auth_url.empty()) && !openWarned_.exchange(true)) {
    runtime::Log()->WarnTypef(GetPlugID(), "%s", kOpenCaster);
  }
  foundation::Status result;
  const foundation::SuperValue mps = conf.ValueByName("mountpiont");
  for (int i = 0; i < mps.Count(); ++i) {
    const foundation::SuperValue e = mps.ValueByIndex(i);
    const std::string id = e.StringByName("id", "");
    if (id.empty()) continue;
    auto rec = dc_.CheckGetPojo(id);
    rec->SetFlag(1);
    if (!e.ValueByName("mp").IsNil()) rec->SetMP(e.StringByName("mp", ""));
    if (!e.ValueByName("srcText").IsNil()) rec->SetSrcText(e.StringByName("srcText", ""));
    if (auto st = rec->ReloadConf(e); !st) {
      result = st;
      break;
    }
  }
  if (start_listen) {
    caster->Close();
    (void)caster->SetAddress(s.addr);
    if (auto st = caster->Open(); !st) return st;
    ArmTick();
  }
  return result;
}

void PlgNtripCaster::ArmTick() {
  std::lock_guard lk(mu_);
  if (tick_) return;
  tick_ = std::make_unique<boost::asio::steady_timer>(runner_->io());
  std::weak_ptr<PlgNtripCaster> weak = weak_from_this();
  auto arm = std::make_shared<std::function<void()>>();
  *arm = [this, weak, arm_w = std::weak_ptr(arm)] {
    tick_->expires_after(kRecordTick);
    tick_->async_wait([weak, arm_w](const boost::system::error_code& ec) {
      auto self = weak.lock();
      auto again = arm_w.lock();
      if (ec || !self || !again || self->IsRelease()) return;
      self->TickRecords();
      (*again)();
    });
  };
  tickArm_ = arm;
  (*arm)();
}

void PlgNtripCaster::TickRecords() {
  dc_.Range([](const std::string&, DCNtripSvrPojo& p) {
    p.OnTimer();
    return true;
  });
}

runtime::NotifyResult PlgNtripCaster::OnObjectNotify(const std::any&, int op, const std::any& conf) {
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

void PlgNtripCaster::DoRelease() {
  Release();
  std::shared_ptr<GnssCaster> c;
  {
    std::lock_guard lk(mu_);
    c = caster_;
    if (tick_) tick_->cancel();
  }
  if (!c) return;
  // A replacement plug-in may bind the same address at once.
  c->Close();
  c->RequestDisconnectAll("");
}

foundation::Status PlgNtripCaster::Close() {
  DoRelease();
  return {};
}

int PlgNtripCaster::OnNtripSvrShake(GnssCasterConn& conn, NtripRequest& req) {
  if (req.MountPoint.empty()) return -1;
  const Settings s = Current();
  auto self_conn = conn.shared_from_this();
  if (s.svr_auth_url.empty()) {
    SvrAdmit(self_conn);
    return 1;
  }
  foundation::SuperValue body = foundation::NewSVObject();
  body.SetKeyString("sessionid", conn.SessionId());
  body.SetKeyString("pass", req.AuthStr);
  body.SetKeyString("mountpoint", req.MountPoint);
  body.SetKeyString("reqservice", req.MountPoint);
  body.SetKeyString("fromip", conn.FromAddr());
  body.SetKeyString("useragent", conn.GetUserAgent());
  body.SetKeyString("gwid", "");
  body.SetKeyString("logindata", std::string(req.Held()));
  Authenticate(self_conn, s.svr_auth_url, body.AsJSONBytes(true), true);
  return 1;
}

int PlgNtripCaster::OnNtripCltShake(GnssCasterConn& conn, NtripRequest& req) {
  if (req.MountPoint.empty()) {
    ResponseSrcTable(conn);
    return 1;
  }
  auto cred = req.DecodeNtripClientAuthInfo();
  if (!cred) {
    runtime::Log()->WarnTypef(GetPlugID(), kCltDecodeFail, conn.FromAddr(),
                              WithoutAuthorization(std::string(req.Held())), cred.error().Text());
    return -1;
  }
  const Settings s = Current();
  auto self_conn = conn.shared_from_this();
  if (s.clt_auth_url.empty()) {
    CltAdmit(self_conn);
    return 1;
  }
  foundation::SuperValue body = foundation::NewSVObject();
  body.SetKeyString("sessionid", conn.SessionId());
  body.SetKeyString("id", cred->user);
  body.SetKeyString("pass", cred->pass);
  body.SetKeyString("reqservice", req.MountPoint);
  body.SetKeyString("fromip", conn.FromAddr());
  body.SetKeyString("useragent", conn.GetUserAgent());
  body.SetKeyString("gwid", "");
  body.SetKeyString("logindata", std::string(req.Held()));
  Authenticate(self_conn, s.clt_auth_url, body.AsJSONBytes(true), false);
  runtime::Log()->DebugTypef(GetPlugID(), kUserLogin, cred->user);
  return 1;
}

void PlgNtripCaster::Authenticate(const GnssCasterConnPtr& conn, const std::string& url,
                                  std::string json, bool server) {
  std::weak_ptr<PlgNtripCaster> weak = weak_from_this();
  const std::string group = GetPlugID() + (server ? "_ntripsvr_auth" : "_ntripclt_auth");
  auto st = runtime::DefaultWorkers().PostTaskFunc(group, [weak, conn, url, json, server] {
    auto self = weak.lock();
    if (!self || self->IsRelease()) return;
    net::JsonReply r = net::PostJsonEx(url, json);
    if (r.error) {
      runtime::Log()->WarnTypef(self->GetPlugID(), kAuthError, r.error->Text());
      self->Refuse(*conn, foundation::Sprintf(kAuthErrorReason, r.error->Text()));
      return;
    }
    if (r.value.AsInt64("code", -1) != 0) {
      const std::string msg = r.value.StringByName("msg", "");
      runtime::Log()->DebugTypef(self->GetPlugID(), kAuthFail, msg);
      self->Refuse(*conn, foundation::Sprintf(kAuthFailReason, msg));
      return;
    }
    if (server) {
      self->SvrAdmit(conn);
    } else {
      self->CltAdmit(conn);
    }
  });
  if (!st) Refuse(*conn, foundation::Sprintf(kAuthErrorReason, st.error().Text()));
}

void PlgNtripCaster::Refuse(GnssCasterConn& conn, const std::string& reason) {
  const std::string reply = BuildUnauthorized(kServerCaption);
  (void)conn.DirectlySendBuffer(
      std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
  conn.RequestDisconnect(reason);
}

void PlgNtripCaster::SvrAdmit(const GnssCasterConnPtr& conn) {
  auto rec = dc_.CheckGetPojo(conn->GetMountPoint());
  rec->NotifyConnect(DCSender::FromConn(conn));
  (void)conn->DirectlySendBuffer(
      std::span(reinterpret_cast<const std::uint8_t*>(kIcyOk.data()), kIcyOk.size()));
  const Settings s = Current();
  if (s.def_heart_secs > 0 && rec->SendHeartInterval() != std::chrono::seconds(s.def_heart_secs)) {
    rec->SetSendHeartInterval(std::chrono::seconds(s.def_heart_secs));
  }
  conn->Tag.store(kAdmitted);
}

void PlgNtripCaster::CltAdmit(const GnssCasterConnPtr& conn) {
  (void)conn->SendBuffer(net::MakeTcpBlock(kIcyOk));
  std::weak_ptr<GnssCasterConn> weak = conn;
  ex_->SubscribeChannel(
      conn->GetMountPoint(), std::any(conn->SessionId()),
      [weak, id = GetPlugID()](const std::any&, const std::string&, const std::any&,
                               const std::any& data, const std::any&, bool&) {
        auto c = weak.lock();
        const auto* block = std::any_cast<net::TcpBlock>(&data);
        if (!c || block == nullptr || !c->IsActive()) return false;
        auto [n, err] = c->SendBuffer(*block);
        if (err) {
          runtime::Log()->DebugTypef(id, kForwardFail, err->Text());
          return false;
        }
        return n > 0;
      });
  conn->Tag.store(kAdmitted);
}

void PlgNtripCaster::OnNtripSvrData(GnssCasterConn& conn, const net::TcpBlock& block) {
  // Data sent while the server's authentication is pending is dropped.
  if (conn.Tag.load() != kAdmitted || !block) return;
  const std::string mp = conn.GetMountPoint();
  auto rec = dc_.CheckGetPojo(mp);
  auto out = rec->OnRecvBuf(DCSender::FromConn(conn.shared_from_this()), *block);
  if (out.empty()) return;
  ex_->DispatchData(mp, std::any(), std::any(net::MakeTcpBlock(std::move(out))), std::any(1));
}

void PlgNtripCaster::OnNtripConnDisconnected(GnssCasterConn& conn) {
  const std::string reason = conn.GetDisInfo();
  if (conn.Type() == NtripRequest::kTypeServer) {
    runtime::Log()->DebugTypef(GetPlugID(), kSvrDown, reason);
    if (conn.Tag.load() != kAdmitted) return;
    auto rec = dc_.CheckGetPojo(conn.GetMountPoint());
    rec->SetLastOfflineT(dc_.Now());
    rec->NotifyDisonnect(DCSender::FromConn(conn.shared_from_this()), reason);
    return;
  }
  if (conn.Type() == NtripRequest::kTypeClient) {
    if (conn.Tag.load() != kAdmitted) return;
    if (!ex_->UnsubscribeChannel(conn.GetMountPoint(), std::any(conn.SessionId()))) {
      runtime::Log()->WarnTypef(GetPlugID(), kUnsubFail, conn.SessionId(), conn.GetMountPoint());
    }
    runtime::Log()->DebugTypef(kSplitLog, kCltDown, reason);
    return;
  }
  runtime::Log()->DebugTypef(kSplitLog, "连接断线");
}

void PlgNtripCaster::ResponseSrcTable(GnssCasterConn& conn) {
  const Settings s = Current();
  const foundation::Time now = dc_.Now();
  std::string table;
  dc_.Range([&](const std::string&, DCNtripSvrPojo& p) {
    const foundation::Time last = p.LastDataT();
    const bool live = s.sourceTableFlag == 1 && !last.IsZero() &&
                      foundation::SecondSub(last, now) < kSourceActiveSecs;
    if (p.Flag() == 1 || live) table += p.BuildSourceTableText();
    return true;
  });
  const std::string reply = BuildSourceTableTextWithDate(table, kServerCaption);
  (void)conn.DirectlySendBuffer(
      std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
}

plugin::HttpAnswer PlgNtripCaster::OnHttpStatus(plugin::PlgHttpRec& rec) {
  const int type = rec.QryAsInt("type", 0);
  auto c = Caster();
  if (type == 0) {
    foundation::SuperValue page = foundation::NewSVObject();
    page.SetKeyString("plugid", GetPlugID());
    page.SetKeyString("addr", c ? c->Addr() : std::string());
    page.SetKeyInt("ntripclt-n", c ? c->NtripCltOnlineCnt.load() : 0);
    page.SetKeyInt("ntripsvr-n", c ? c->NtripSvrOnlineCnt.load() : 0);
    net::JSON2TableRec(rec.RespW, "", page.AsJSONBytes(true));
    return {};
  }
  if (type != 1) return {};
  const std::string prefix = rec.QryAsString("mp", "");
  std::vector<std::pair<std::string, foundation::SuperValue>> rows;
  dc_.Range([&](const std::string& id, DCNtripSvrPojo& p) {
    if (!id.starts_with(prefix)) return true;
    foundation::SuperValue row = foundation::NewSVObject();
    p.OnHttpStatus(row);
    rows.emplace_back(id, row);
    return true;
  });
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  foundation::SuperValue arr = foundation::NewSVArray();
  for (auto& r : rows) arr.ArrayAppendValue(foundation::Var(r.second));
  net::JSON2TableEx(rec.RespW, "", arr.AsJSONBytes(true),
                    foundation::NewSVObjectFromBufIfErrThenNew(kRecordColumns));
  return {};
}

foundation::Result<runtime::ObjectPtr> CreateNtripCasterPlugFunc(runtime::CreateArgs args) {
  auto p = std::make_shared<PlgNtripCaster>();
  if (!args.empty()) {
    if (const auto* id = std::any_cast<std::string>(&args.front())) p->SetPlugID(*id);
  }
  return runtime::ObjectPtr(std::move(p));
}

namespace {
const bool kRegistered = [] {
  (void)runtime::RegisterCreate(PlgNtripCaster::kTypeKey, CreateNtripCasterPlugFunc);
  return true;
}();
}  // namespace

}  // namespace ntrip
