#include "plugin/http_clt_plugins.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <utility>

#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"
#include "net/http_client.h"
#include "net/json_pages.h"
#include "net/serve_mux.h"
#include "plugin/plug_creator.h"
#include "plugin/plug_loader.h"
#include "runtime/logger.h"

namespace plugin {
namespace {

constexpr std::string_view kBadConf = "非法的JSON配置";
constexpr std::string_view kFetchErr = "获取命令数据异常:%s, url:%s";
constexpr std::string_view kNoList = "缺少命令数据:%s";
constexpr std::string_view kLoadErr = "处理命令异常:(%d)%s";
constexpr std::string_view kLoaded = "加载成功插件:%d";
constexpr std::string_view kNotifyAnswer = "接口访问异常:%s, url:%s";
constexpr std::string_view kNotifyWarn = "请求异常:%s, url:%s";
constexpr std::string_view kPlainHttp =
    "命令列表地址未加密, 且不是本机地址, 加载的配置可能被篡改:%s";

// The host of a URL that reaches this machine only: an address the serving side counts as a
// loopback peer, or the name localhost. A name that merely starts like an address
// ("127.example.org") is somewhere else.
bool IsLoopbackHost(const boost::urls::url_view& u) {
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      return net::IsLoopbackPeer(u.host_address());
    case boost::urls::host_type::name: return boost::algorithm::iequals(u.host(), "localhost");
    default: return false;
  }
}

template <class T>
foundation::Result<runtime::ObjectOwner> Make(runtime::CreateArgs args) {
  return NewPlugWithId<T>(args);
}

}  // namespace

void HttpCltTaskBase::ConfigScheduler(FixedIntervalScheduler s) {
  std::lock_guard lk(mu_);
  scheduler_ = std::move(s);
}

void HttpCltTaskBase::SetLastResp(std::string text) {
  std::lock_guard lk(mu_);
  last_resp_ = std::move(text);
  last_resp_t_ = foundation::Now();
}

std::string HttpCltTaskBase::LastResp() const {
  std::lock_guard lk(mu_);
  return last_resp_;
}

foundation::Status HttpCltTaskBase::ReloadConf(const foundation::SuperValue& conf) {
  std::string url;
  FixedIntervalScheduler scheduler;
  bool new_url = false;
  {
    std::lock_guard lk(mu_);
    if (const std::string u = conf.StringByName("url", ""); !u.empty()) {
      std::string filled = ReplacePlaceholderForFileName(u);
      new_url = filled != url_;
      url_ = std::move(filled);
      if (url_ != last_request_url_) request_succ_n_.store(0);
    }
    if (conf.AsInt64("force-reload", 0) == 1) request_succ_n_.store(0);
    url = url_;
    scheduler = scheduler_;
  }
  if (new_url) OnNewUrl(url);
  int expected = 0;
  if (!startflag_.compare_exchange_strong(expected, 1)) return {};
  // The task holds the plug-in weakly: a plug-in that is gone ends it.
  std::weak_ptr<HttpCltTaskBase> weak = weak_from_this();
  if (scheduler) {
    (void)scheduler(runtime::GroupKey(CheckDNA()), std::chrono::seconds(kIntervalSecs), [weak] {
      auto self = weak.lock();
      return self && self->Tick();
    });
  }
  return {};
}

bool HttpCltTaskBase::Tick() {
  if (startflag_.load() != 1) return false;
  std::string url;
  {
    std::lock_guard lk(mu_);
    last_request_task_t_ = foundation::Now();
    url = ReplacePlaceholderForFileName(url_);
    if (url != last_request_url_) request_succ_n_.store(0);
  }
  if (request_succ_n_.load() == 0 && Request(url)) {
    request_succ_n_.fetch_add(1);
    std::lock_guard lk(mu_);
    last_request_url_ = url;
  }
  return startflag_.load() == 1;
}

runtime::NotifyResult HttpCltTaskBase::OnObjectNotify(const std::any&, int op,
                                                      const std::any& conf) {
  if (op == runtime::kNotifyRelease) {
    startflag_.store(0);
    Release();
    return runtime::NotifyValue{};
  }
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  const auto* sv = std::any_cast<foundation::SuperValue>(&conf);
  if (sv == nullptr) return foundation::Fail(std::string(kBadConf));
  if (auto st = ReloadConf(*sv); !st) return foundation::Fail(st.error());
  return runtime::NotifyValue{};
}

HttpAnswer HttpCltTaskBase::OnHttpStatus(PlgHttpRec& rec) {
  foundation::SuperValue page = foundation::NewSVObject();
  {
    std::lock_guard lk(mu_);
    page.SetKeyInt("request_succ_n", request_succ_n_.load());
    page.SetKeyInt("startflag", startflag_.load());
    page.SetKeyString("last_request_task_t", foundation::DateTimeString(last_request_task_t_));
    page.SetKeyString("last_resp", last_resp_);
    page.SetKeyString("last-resp-t", foundation::DateTimeString(last_resp_t_));
    if (ShowsLastUrl()) page.SetKeyString("last-url", last_request_url_);
  }
  net::JSON2TableRec(rec.RespW, "", page.AsJSONBytes(true));
  return {};
}

// --- Command list ---------------------------------------------------------------------------------

void PlgCmdHttpClt::OnNewUrl(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return;
  // Schemes compare without case: "HTTP://" is fetched as plainly as "http://".
  if (parsed->scheme_id() == boost::urls::scheme::http && !IsLoopbackHost(*parsed)) {
    runtime::Log()->WarnTypef(GetPlugID(), kPlainHttp, foundation::MaskSecretValue(url));
  }
}

bool PlgCmdHttpClt::Request(const std::string& url) {
  const net::JsonReply reply = net::GetUrlAsJSON(url, net::StoppedBy(ReleaseToken()));
  if (!reply.ok()) {
    runtime::Log()->WarnTypef(GetPlugID(), kFetchErr,
                              foundation::MaskConfiguredText(reply.error->text),
                              foundation::MaskSecretValue(url));
    return false;
  }
  SetLastResp(reply.value.AsJSONBytes(true));
  foundation::SuperValue list = reply.value;
  if (!list.IsArray()) {
    list = reply.value.ValueByName("list");
    if (list.IsNil()) list = reply.value.ValueByName("cmd-list");
  }
  if (list.IsNil() || list.Count() == 0) {
    runtime::Log()->WarnTypef(GetPlugID(), kNoList, reply.value.AsJSONBytes(true));
    return false;
  }
  const ListLoadResult r = ReloadPlgFromJSONList(list);
  if (!r.err) runtime::Log()->WarnTypef(GetPlugID(), kLoadErr, r.code, r.err.error().text);
  if (r.count <= 0) return false;
  runtime::Log()->InfoTypef(GetPlugID(), kLoaded, r.count);
  return true;
}

// --- Notify ---------------------------------------------------------------------------------------

bool PlgHttpCltNotify::Request(const std::string& url) {
  const net::JsonReply reply = net::GetUrlAsJSON(url, net::StoppedBy(ReleaseToken()));
  if (!reply.ok()) {
    const std::string err = foundation::MaskConfiguredText(reply.error->text);
    const std::string shown_url = foundation::MaskSecretValue(url);
    SetLastResp(foundation::Sprintf(kNotifyAnswer, err, shown_url));
    runtime::Log()->WarnTypef(GetPlugID(), kNotifyWarn, err, shown_url);
    return false;
  }
  SetLastResp(reply.value.AsJSONBytes(true));
  return true;
}

foundation::Result<runtime::ObjectOwner> CreatePlgCmdHttpCltFunc(runtime::CreateArgs args) {
  return Make<PlgCmdHttpClt>(args);
}

foundation::Result<runtime::ObjectOwner> CreatePlgHttpCltNotifyFunc(runtime::CreateArgs args) {
  return Make<PlgHttpCltNotify>(args);
}

}  // namespace plugin
