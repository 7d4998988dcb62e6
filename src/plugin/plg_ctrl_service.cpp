#include "plugin/plg_ctrl_service.h"

#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <any>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <span>
#include <utility>

#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"
#include "foundation/time_text.h"
#include "foundation/url_escape.h"
#include "net/http_rec.h"
#include "net/http_server.h"
#include "net/io_runner.h"
#include "net/json_pages.h"
#include "net/net_info_page.h"
#include "net/serve_mux.h"
#include "plugin/capabilities.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plug_loader.h"
#include "runtime/app_vars.h"
#include "runtime/fault.h"
#include "runtime/hub.h"
#include "runtime/logger.h"
#include "runtime/timer_cron.h"
#include "runtime/workers.h"

namespace plugin {

namespace {

namespace http = boost::beast::http;
using std::chrono::milliseconds;

constexpr std::string_view kRoutePlug = "/plug/";
constexpr std::string_view kRouteSysCmd = "/sys/cmd";
constexpr std::string_view kRouteSysReload = "/sys/reload";
constexpr std::string_view kRouteWarning = "/plug/warning";
constexpr std::string_view kRouteStatus = "/plug/status";
constexpr std::string_view kRouteWorkers = "/plug/status/workers";
constexpr std::string_view kRouteCron = "/plug/status/cron";
constexpr std::string_view kRouteDo = "/plug/do";
constexpr std::string_view kRouteChanged = "/plug/changed";

constexpr std::string_view kInvalidUrl = "invalid url(%s)!";
constexpr std::string_view kPlugNotFound = "plug:%s not found!";
constexpr std::string_view kNoIndex = "plug:%s not support IHttpIndex";
constexpr std::string_view kNoStatus = "plug:%s not support IHttpStatus";
constexpr std::string_view kNoDo = "plug:%s not support IHttpDo";
constexpr std::string_view kNoAddrWarning = "[%s]缺少addr配置, 无法启动服务";
constexpr std::string_view kStartingInfo = "[%s]准备启动:%s";
constexpr std::string_view kReleasedInfo = "[%s]插件被关闭, 停止服务:%v";
constexpr std::string_view kClosedWarning = "[%s][%s]服务关闭:%v";
constexpr std::string_view kRetryWarning = "[%s]服务启动失败, 10秒后重试!:%v";
constexpr std::string_view kServerClosed = "http: Server closed";
constexpr std::string_view kReloadTopic = "/plug/reload";
constexpr std::string_view kCmdAddrOption = "cmd-addr";
constexpr std::string_view kCmdAddrVar = "startup.cmd-addr";
constexpr std::string_view kChangedCaptions =
    R"({"id":"id","type":"type","err":"err","t":"time","conf":"conf"})";
constexpr std::string_view kChangedColumns =
    R"([{"id":"id","width":"150px"},{"id":"t","width":"180px"},{"id":"err","width":"180px"},)"
    R"({"id":"conf","width":"500px"}])";

// The refusals of state-changing requests. The texts name the remedy, never the token.
constexpr std::string_view kNeedToken =
    "unauthorized: this request changes the running system and needs the control service's "
    "token (Authorization: Bearer <token>, or the query member token)";
constexpr std::string_view kLoopbackOnly =
    "forbidden: this request changes the running system; with no token configured on the "
    "control service it is accepted only from the loopback interface, with a loopback Host "
    "and from no other site's page";
constexpr std::string_view kCoreGone = "the control service has been released";
// A body that is not declared as JSON cannot be a plug-in list; loading nothing and answering
// success would hide the mistake.
constexpr std::string_view kCmdNotJson =
    "请求内容必须是JSON(Content-Type: application/json)";
constexpr std::string_view kCmdBadJson = "请求内容不是合法的JSON:%s";

constexpr milliseconds kIdleStep{1000};
constexpr milliseconds kDefaultPause{10000};
constexpr auto kServeTimeout = std::chrono::seconds(120);
// Commands and queries are small; only routes that take files (uploads) read more.
constexpr std::int64_t kDefaultMaxBody = 1 << 20;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Compares without leaving the position of the first difference in the timing.
bool SameSecret(std::string_view a, std::string_view b) {
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

std::string BearerToken(const net::HttpRequest& r) {
  std::string_view v = r.Header("Authorization");
  constexpr std::string_view kScheme = "bearer ";
  if (v.size() < kScheme.size() || Lower(v.substr(0, kScheme.size())) != kScheme) return {};
  v.remove_prefix(kScheme.size());
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  return std::string(v);
}

std::string QueryToken(const net::HttpRequest& r) {
  for (auto& [k, v] : net::ParseQuery(r.raw_query)) {
    if (k == "token") return v;
  }
  return {};
}

enum class PlugMethod { kIndex, kDo, kStatus, kReload };

// The plug-in method a "/plug/<id>" request reaches from the rest of its path ("/do/...") and
// the action as written (empty when it names none); the handler and the guard's judgement both
// go by it.
struct PlugAction {
  PlugMethod method = PlugMethod::kIndex;
  std::string action;
};

// An id the client asked for, as its error shows it: cut short (a reply is no echo of any
// length) and with the credentials of a command in it masked as they are split. It is the
// client's own text: nothing registered is searched in it, so that the reply tells nothing of
// whether it holds a secret.
constexpr std::size_t kShownIdBytes = 200;
std::string Shown(std::string_view id) {
  return foundation::MaskValueCredentials(foundation::TrimUtf8Buf(id, kShownIdBytes));
}

PlugAction ChoosePlugAction(const Capabilities& caps, std::string_view rest) {
  PlugAction out;
  if (rest.size() < 2) return out;
  std::string_view action = rest.substr(1);
  action = action.substr(0, action.find('/'));
  out.action = std::string(action);
  const std::string lower = Lower(action);
  if (lower == "do" && caps.http_do != nullptr) {
    out.method = PlugMethod::kDo;
  } else if (lower == "status" && caps.http_status != nullptr) {
    out.method = PlugMethod::kStatus;
  } else if (lower == "reload" && caps.http_reload != nullptr) {
    out.method = PlugMethod::kReload;
  }
  return out;
}

}  // namespace

PlugPathParts SplitPlugPath(std::string_view remainder) {
  if (remainder.empty() || remainder.front() == '/') return {std::string(remainder), {}};
  const auto slash = remainder.find('/');
  if (slash == std::string_view::npos) return {std::string(remainder), {}};
  return {std::string(remainder.substr(0, slash)), std::string(remainder.substr(slash))};
}

// --- The shared core ----------------------------------------------------------------------------

struct NetHttpPlgCtrl::Core : std::enable_shared_from_this<NetHttpPlgCtrl::Core> {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::string plug_id;
  std::string caption;
  std::string addr;
  std::string token;
  // The body cap of routes that read small bodies; read by the I/O threads.
  std::atomic<std::uint64_t> max_body{kDefaultMaxBody};
  // The guard every server of this service hands its requests; it holds the core weakly.
  std::shared_ptr<const net::HttpGuard> guard;
  foundation::Time startT;
  std::shared_ptr<net::HttpServer> httpsvr;
  bool released = false;
  bool restart = false;  // the address changed: close the running server
  bool loop_running = false;  // the listen loop's thread has not ended yet
  bool loop_ended = false;
  milliseconds retry_pause{kDefaultPause};
  milliseconds long_run{kDefaultPause};

  std::string Caption() const {
    std::lock_guard lk(mu);
    return caption;
  }
  std::string PlugId() const {
    std::lock_guard lk(mu);
    return plug_id;
  }

  // Whether a request that changes state may go on; when not, the refusal is written.
  bool Admit(net::HttpResponseWriter& w, const net::HttpRequest& r) const {
    std::string want;
    {
      std::lock_guard lk(mu);
      want = token;
    }
    if (!want.empty()) {
      const std::string bearer = BearerToken(r);
      if (SameSecret(bearer.empty() ? QueryToken(r) : bearer, want)) return true;
      w.Header().set(http::field::www_authenticate, "Bearer");
      net::HttpError(w, kNeedToken, 401);
      return false;
    }
    if (net::IsOwnLoopbackRequest(r)) return true;
    net::HttpError(w, kLoopbackOnly, 403);
    return false;
  }

  // Which requests of the "/plug/" and "/plug/status" routes change state: the same choice of
  // plug-in method as the handlers make, from the path, query and (once read) body.
  static bool PlugChangesState(net::HttpRequest& r);
  static bool StatusChangesState(net::HttpRequest& r);

  void ListenLoop();
  void ServePlug(net::HttpResponseWriter& w, net::HttpRequest& r) const;
  void ServeSysCmd(net::HttpResponseWriter& w, net::HttpRequest& r) const;
  void ServeSysReload(net::HttpResponseWriter& w, net::HttpRequest& r) const;
  void ServeStatus(net::HttpResponseWriter& w, net::HttpRequest& r) const;
  void ServeDo(net::HttpResponseWriter& w, net::HttpRequest& r) const;
  static void ServeChanged(net::HttpResponseWriter& w, net::HttpRequest& r);
};

void NetHttpPlgCtrl::Core::ListenLoop() {
  std::unique_lock lk(mu);
  while (!released) {
    if (addr.empty()) {
      cv.wait_for(lk, kIdleStep, [this] { return released || !addr.empty(); });
      continue;
    }
    const std::string use_addr = addr;
    const std::string cap = caption;
    const std::string type = plug_id;
    restart = false;
    lk.unlock();
    net::HttpServerOptions options;
    options.read_timeout = kServeTimeout;
    options.write_timeout = kServeTimeout;
    options.guard = guard;
    // A connection may still read a head while the server stops: it holds the core weakly.
    options.admit_head = [weak = weak_from_this()](net::HttpResponseWriter& w,
                                                   const net::HttpRequest& head,
                                                   std::uint64_t& body_limit) {
      auto core = weak.lock();
      if (!core) {
        net::HttpError(w, kCoreGone, 503);
        return false;
      }
      return net::DefaultProjHttpServeMux().AdmitHead(w, head, core->max_body.load(), body_limit);
    };
    auto server = std::make_shared<net::HttpServer>(net::SharedIo(), std::move(options));
    runtime::Log()->InfoTypef(type, kStartingInfo, cap, use_addr);
    lk.lock();
    // Close may have run while the server was made: it must never start then.
    if (released) break;
    httpsvr = server;
    startT = foundation::Now();
    std::string err;
    if (auto started = server->Start(use_addr); !started) {
      err = started.error().text;
    } else {
      cv.wait(lk, [this] { return released || restart; });
      // Stopping waits for running handlers, which may themselves be waiting on this lock.
      lk.unlock();
      server->Stop();
      lk.lock();
      err = std::string(kServerClosed);
    }
    httpsvr.reset();
    if (released) {
      runtime::Log()->InfoTypef(type, kReleasedInfo, cap, err);
      break;
    }
    const auto lasted = foundation::Now().Sub(startT);
    if (lasted >= long_run) {
      runtime::Log()->WarnTypef(type, kClosedWarning, cap, use_addr, err);
      continue;
    }
    runtime::Log()->WarnTypef(type, kRetryWarning, cap, err);
    cv.wait_for(lk, retry_pause, [this] { return released; });
  }
  loop_ended = true;
  cv.notify_all();
}

// --- Routes ---------------------------------------------------------------------------------------

void NetHttpPlgCtrl::Core::ServePlug(net::HttpResponseWriter& w, net::HttpRequest& r) const {
  auto rec = NewPlgHttpRec(&w, &r);
  (void)rec->CheckDecodeBody();
  const std::string_view remainder = std::string_view(r.path).substr(kRoutePlug.size());
  if (remainder.empty()) return net::HttpError(w, foundation::Sprintf(kInvalidUrl, remainder), 503);
  PlugPathParts parts = SplitPlugPath(remainder);
  runtime::ObjectPtr obj = FindPluginByID(parts.id);
  if (!obj) return net::HttpError(w, foundation::Sprintf(kPlugNotFound, Shown(parts.id)), 404);
  const Capabilities caps = Discover(obj.get());
  rec->PlugPath = parts.rest;
  PlugAction choice = ChoosePlugAction(caps, parts.rest);
  rec->UriAction = std::move(choice.action);

  // The mux has passed what changes state through the guard (PlugChangesState).
  HttpAnswer answer;
  switch (choice.method) {
    case PlugMethod::kDo:
      answer = caps.http_do->OnHttpDo(*rec);
      break;
    case PlugMethod::kReload:
      answer = caps.http_reload->OnHttpReload(*rec);
      break;
    case PlugMethod::kStatus:
      answer = caps.http_status->OnHttpStatus(*rec);
      break;
    case PlugMethod::kIndex:
      if (caps.http_index == nullptr) {
        return net::HttpError(w, foundation::Sprintf(kNoIndex, Shown(parts.id)), 503);
      }
      answer = caps.http_index->OnHttpIndex(*rec);
      break;
  }
  ApplyHttpAnswer(*rec, answer);
}

void NetHttpPlgCtrl::Core::ServeSysCmd(net::HttpResponseWriter& w, net::HttpRequest& r) const {
  auto rec = NewPlgHttpRec(&w, &r);
  (void)rec->CheckDecodeBody();
  auto fail = [&rec](int code, const std::string& text) {
    rec->ResponseJSONValues("code", -1, "errcode", code, "msg", text);
    rec->Close();
  };
  if (r.Header("Content-Type").find("json") == std::string_view::npos) {
    return fail(kCodeNoList, std::string(kCmdNotJson));
  }
  auto body = foundation::NewSVFromBuf(r.body);
  if (!body) return fail(kCodeNoList, foundation::Sprintf(kCmdBadJson, body.error().text));
  EntryLoadResult loaded = ReloadPlgFromJSON(*body);
  if (!loaded.err) return fail(loaded.code, loaded.err.error().text);
  // A single entry that loaded hands back its plug-in, which is no reply: the reply stays
  // empty, as callers of this route expect.
  if (!loaded.obj) rec->ResponseJSONValues("code", 0);
  rec->Close();
}

void NetHttpPlgCtrl::Core::ServeSysReload(net::HttpResponseWriter& w, net::HttpRequest& r) const {
  auto rec = NewPlgHttpRec(&w, &r);
  (void)rec->CheckDecodeBody();
  if (auto st = CheckReloadPlugFromJSONFile(); !st) {
    rec->ResponseJSONValues("code", -1, "errcode", kCodeLoadFailed, "msg", st.error().text);
  } else {
    rec->ResponseJSONValues("code", 0);
  }
  rec->Close();
  // Listeners learn of every reload request, also one that failed. The service knows itself
  // by its id as shown, which may be another entry's id as written.
  runtime::ObjectPtr self = FindPluginByID(PlugId());
  if (auto ctrl = std::dynamic_pointer_cast<NetHttpPlgCtrl>(self);
      !ctrl || ctrl->core_.get() != this) {
    self.reset();
  }
  runtime::DefaultSubscribeCenter().DispatchData(std::string(kReloadTopic),
                                                 self ? std::any(self) : std::any(),
                                                 std::any(std::string("reload")), std::any());
}

void NetHttpPlgCtrl::Core::ServeStatus(net::HttpResponseWriter& w, net::HttpRequest& r) const {
  auto rec = NewPlgHttpRec(&w, &r);
  (void)rec->CheckDecodeBody();
  const std::string id = rec->QryAsString("id", "");
  if (id.empty()) {
    foundation::SuperValue status = foundation::NewSVObject();
    status.SetKeyInt("runsecs", net::ProcessRunSecs().load());
    status.SetKeyString("buildtime", BuildTime());
    status.SetKeyString("uuid", AppUUID());
    status.SetKeyString("addr", rec->ClientAddr());
    status.SetKeyInt("timeunixsecs", foundation::Now().Unix());
    w.Write(status.AsJSONBytesEx(false, true));
    rec->Close();
    return;
  }
  runtime::ObjectPtr obj = FindPluginByID(id);
  if (!obj) return net::HttpError(w, foundation::Sprintf(kPlugNotFound, Shown(id)), 503);
  const Capabilities caps = Discover(obj.get());
  if (caps.http_status == nullptr) {
    return net::HttpError(w, foundation::Sprintf(kNoStatus, Shown(id)), 503);
  }
  ApplyHttpAnswer(*rec, caps.http_status->OnHttpStatus(*rec));
}

void NetHttpPlgCtrl::Core::ServeDo(net::HttpResponseWriter& w, net::HttpRequest& r) const {
  auto rec = NewPlgHttpRec(&w, &r);
  (void)rec->CheckDecodeBody();
  const std::string id = rec->QryAsString("id", "");
  runtime::ObjectPtr obj = FindPluginByID(id);
  if (!obj) return net::HttpError(w, foundation::Sprintf(kPlugNotFound, Shown(id)), 503);
  const Capabilities caps = Discover(obj.get());
  if (caps.http_do == nullptr) return net::HttpError(w, foundation::Sprintf(kNoDo, Shown(id)), 503);
  ApplyHttpAnswer(*rec, caps.http_do->OnHttpDo(*rec));
}

namespace {

// Whether the query value under key is one the page reads: 0 (absent, or no number) or listed.
// Both integer readers a page may use are asked, so that no value reaches a page as one the
// guard did not judge (a 32-bit reader refuses what a 64-bit one takes, a body may hold it).
bool ListedRead(PlgHttpRec& rec, std::string_view key, std::span<const std::int64_t> listed) {
  for (const std::int64_t v : {std::int64_t{rec.QryAsInt(key, 0)}, rec.QryAsInt64(key, 0)}) {
    if (v != 0 && std::find(listed.begin(), listed.end(), v) == listed.end()) return false;
  }
  return true;
}

// A status query changes state unless the page declares it a read: a page that says nothing
// answers only its plain page to a peer the guard would refuse.
bool StatusPageChangesState(const Capabilities& caps, PlgHttpRec& rec) {
  if (caps.http_status == nullptr) return false;
  const HttpStatusReads reads = caps.http_status->ReadOnlyStatus();
  return !ListedRead(rec, "type", reads.types) || !ListedRead(rec, "action", reads.actions);
}

}  // namespace

bool NetHttpPlgCtrl::Core::PlugChangesState(net::HttpRequest& r) {
  if (!r.path.starts_with(kRoutePlug)) return false;
  const PlugPathParts parts = SplitPlugPath(std::string_view(r.path).substr(kRoutePlug.size()));
  if (parts.id.empty()) return false;
  runtime::ObjectPtr obj = FindPluginByID(parts.id);
  if (!obj) return false;
  const Capabilities caps = Discover(obj.get());
  PlugAction choice = ChoosePlugAction(caps, parts.rest);
  switch (choice.method) {
    case PlugMethod::kDo:
    case PlugMethod::kReload:
      return true;
    case PlugMethod::kIndex:
      return false;
    case PlugMethod::kStatus:
      break;
  }
  net::HttpResponseWriter scratch;
  auto rec = NewPlgHttpRec(&scratch, &r);
  (void)rec->CheckDecodeBody();
  rec->PlugPath = parts.rest;
  rec->UriAction = std::move(choice.action);
  return StatusPageChangesState(caps, *rec);
}

bool NetHttpPlgCtrl::Core::StatusChangesState(net::HttpRequest& r) {
  net::HttpResponseWriter scratch;
  auto rec = NewPlgHttpRec(&scratch, &r);
  (void)rec->CheckDecodeBody();
  const std::string id = rec->QryAsString("id", "");
  if (id.empty()) return false;
  runtime::ObjectPtr obj = FindPluginByID(id);
  if (!obj) return false;
  return StatusPageChangesState(Discover(obj.get()), *rec);
}

void NetHttpPlgCtrl::Core::ServeChanged(net::HttpResponseWriter& w, net::HttpRequest& r) {
  auto rec = NewPlgHttpRec(&w, &r);
  (void)rec->CheckDecodeBody();
  const std::string id = rec->QryAsString("id", "");
  foundation::SuperValue rows = foundation::NewSVArray();
  (void)GetPlgChangedData(rows, id);
  const std::string captions = foundation::NewSVFromBuf(kChangedCaptions)->AsJSONBytes(true);
  net::JSON2TableEx(&w, captions, rows.AsJSONBytes(false),
                    *foundation::NewSVFromBuf(kChangedColumns));
  rec->Close();
}

namespace {

// Routes bound to no plug-in state: they stay when a control service closes.
void ServeWarning(net::HttpResponseWriter& w, net::HttpRequest&) {
  std::string body;
  PlugLoadErrorList().RangeDesc([&body](std::span<const std::string> entry) {
    for (const auto& text : entry) {
      body += text;
      body += '\n';
    }
    return true;
  });
  // Error texts carry peer-supplied configuration: plain text, so nothing in them is markup.
  w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.Write(body);
}

void ServeWorkers(net::HttpResponseWriter& w, net::HttpRequest& r) {
  std::string id;
  for (auto& [k, v] : net::ParseQuery(r.raw_query)) {
    if (k == "id") {
      id = v;
      break;
    }
  }
  runtime::MultiGroupTask& pool = runtime::DefaultWorkers();
  w.Write(id.empty() ? pool.StatusString() : pool.GroupStatus(runtime::GroupKey(id)));
}

void ServeCron(net::HttpResponseWriter& w, net::HttpRequest&) {
  if (!runtime::CheckDefaultCron()) throw foundation::Fault("defaultCron创建失败!!!");
  w.Write(runtime::DefaultCron().StatusString());
}

}  // namespace

// --- The plug-in ----------------------------------------------------------------------------------

NetHttpPlgCtrl::NetHttpPlgCtrl() : core_(std::make_shared<Core>()) {}

// Nothing is stopped here. The loader closes every plug-in it releases; a plug-in still living
// when the process ends goes with the static plug-in group, when the serve mux, the I/O context
// and the logger may already be gone, so neither its routes nor its loop may be touched then.
NetHttpPlgCtrl::~NetHttpPlgCtrl() = default;

void NetHttpPlgCtrl::OnCreate() {
  {
    std::lock_guard lk(core_->mu);
    core_->plug_id = GetPlugID();
    core_->guard = std::make_shared<const net::HttpGuard>(
        [weak = std::weak_ptr<const Core>(core_)](net::HttpResponseWriter& w,
                                                  const net::HttpRequest& r) {
          auto core = weak.lock();
          if (!core) {
            net::HttpError(w, kCoreGone, 503);
            return false;
          }
          return core->Admit(w, r);
        });
  }
  net::ProjHttpServeMux& mux = net::DefaultProjHttpServeMux();
  const std::shared_ptr<const Core> core = core_;
  auto bind = [&core](void (Core::*fn)(net::HttpResponseWriter&, net::HttpRequest&) const) {
    return [core, fn](net::HttpResponseWriter& w, net::HttpRequest& r) { ((*core).*fn)(w, r); };
  };
  // What changes state passes the guard in the mux, before the body is read and again before
  // the handler; the pages read nothing of a body.
  const net::HttpRouteRules pages = net::ReadsOnly(net::HttpBodySize::kNone);
  (void)mux.RegisterHandler(std::string(kRoutePlug), bind(&Core::ServePlug),
                            {&Core::PlugChangesState});
  (void)mux.RegisterHandler(std::string(kRouteSysCmd), bind(&Core::ServeSysCmd),
                            net::AlwaysChangesState());
  (void)mux.RegisterHandler(std::string(kRouteSysReload), bind(&Core::ServeSysReload),
                            net::AlwaysChangesState());
  (void)mux.RegisterHandler(std::string(kRouteWarning), ServeWarning, pages);
  (void)mux.RegisterHandler(std::string(kRouteStatus), bind(&Core::ServeStatus),
                            {&Core::StatusChangesState});
  (void)mux.RegisterHandler(std::string(kRouteWorkers), ServeWorkers, pages);
  (void)mux.RegisterHandler(std::string(kRouteCron), ServeCron, pages);
  (void)mux.RegisterHandler(std::string(kRouteDo), bind(&Core::ServeDo),
                            net::AlwaysChangesState());
  (void)mux.RegisterHandler(std::string(kRouteChanged), &Core::ServeChanged, pages);
  {
    std::lock_guard lk(core_->mu);
    core_->loop_running = true;
  }
  runtime::StartGuardedTask([core = core_] {
    core->ListenLoop();
    {
      std::lock_guard lk(core->mu);
      core->loop_running = false;
    }
    core->cv.notify_all();
  });
}

foundation::Status NetHttpPlgCtrl::ReloadConf(const foundation::SuperValue& conf) {
  {
    std::lock_guard lk(core_->mu);
    core_->plug_id = GetPlugID();
    conf.CheckStrFunc("caption", [this](const std::string& text) { core_->caption = text; });
    conf.CheckStrFunc("addr", [this](const std::string& text) {
      if (text == core_->addr) return;
      core_->addr = text;
      core_->restart = true;
    });
    conf.CheckExistsStrFunc("token", [this](const std::string& text) { core_->token = text; });
    conf.CheckExistsIntFunc("max-body", [this](std::int64_t bytes) {
      core_->max_body = static_cast<std::uint64_t>(bytes > 0 ? bytes : kDefaultMaxBody);
    });
  }
  core_->cv.notify_all();

  if (Addr().empty()) {
    std::shared_ptr<foundation::StringValue> option;
    (void)TryFlagParse([&option](foundation::FlagSet& set) {
      option = set.String(std::string(kCmdAddrOption), "", "control service address");
    });
    const std::string from_args = option ? option->Get() : std::string();
    if (!from_args.empty()) {
      {
        std::lock_guard lk(core_->mu);
        core_->addr = from_args;
      }
      core_->cv.notify_all();
      std::weak_ptr<Core> weak = core_;
      runtime::RegisterFactoryVarFunc(
          std::string(kCmdAddrVar),
          [weak](const foundation::Var&, std::span<const foundation::Var>) {
            auto core = weak.lock();
            if (!core) return foundation::Var(std::string());
            std::lock_guard lk(core->mu);
            return foundation::Var(core->addr);
          });
    }
  }
  if (Addr().empty()) runtime::Log()->WarnTypef(GetPlugID(), kNoAddrWarning, Caption());
  return {};
}

foundation::Status NetHttpPlgCtrl::Close() {
  {
    std::lock_guard lk(core_->mu);
    if (core_->released) return {};
  }
  net::ProjHttpServeMux& mux = net::DefaultProjHttpServeMux();
  for (std::string_view route :
       {kRoutePlug, kRouteSysCmd, kRouteSysReload, kRouteStatus, kRouteDo, kRouteChanged}) {
    mux.UnRegisterHandleFunc(std::string(route));
  }
  Release();
  std::unique_lock lk(core_->mu);
  core_->released = true;
  core_->cv.notify_all();
  // The loop's thread logs as it ends: it must be done before an owner that releases the
  // plug-in on the way out lets the process end (the logger goes with it). Bounded, because a
  // release asked from one of the service's own handlers is waited for by the loop in turn.
  core_->cv.wait_for(lk, std::chrono::seconds(10), [this] { return !core_->loop_running; });
  return {};
}

std::string NetHttpPlgCtrl::Caption() const { return core_->Caption(); }

std::string NetHttpPlgCtrl::Addr() const {
  std::lock_guard lk(core_->mu);
  return core_->addr;
}

std::uint16_t NetHttpPlgCtrl::Port() const {
  std::lock_guard lk(core_->mu);
  return core_->httpsvr && core_->httpsvr->Active() ? core_->httpsvr->Port() : 0;
}

std::shared_ptr<const net::HttpGuard> NetHttpPlgCtrl::Guard() const {
  std::lock_guard lk(core_->mu);
  return core_->guard;
}

bool NetHttpPlgCtrl::LoopEnded() const {
  std::lock_guard lk(core_->mu);
  return core_->loop_ended;
}

void NetHttpPlgCtrl::ConfigListenTimes(std::chrono::milliseconds retry_pause,
                                       std::chrono::milliseconds long_run) {
  std::lock_guard lk(core_->mu);
  core_->retry_pause = retry_pause;
  core_->long_run = long_run;
}

foundation::Result<runtime::ObjectOwner> CreateNetHttpPlgCtrlFunc(runtime::CreateArgs args) {
  auto plug = runtime::MakeOwner<NetHttpPlgCtrl>();
  if (!args.empty()) {
    if (const auto* id = std::any_cast<std::string>(&args.front())) plug->SetPlugID(*id);
  }
  return runtime::ObjectOwner(plug);
}

}  // namespace plugin
