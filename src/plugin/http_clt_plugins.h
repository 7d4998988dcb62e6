#pragma once
// Two plug-ins that call an outside HTTP service every 10 s (a clock-aligned task) until one
// call succeeds, and again after a new URL or "force-reload" 1:
// - PlgCmdHttpClt ("net.http.cmd.clt") fetches a plug-in list (an array, or "list" or
//   "cmd-list" of an object) and loads it into the running system. Because that list can
//   create any plug-in type, certificates stay verified for https and a plain-http URL to a
//   host other than loopback is warned about at start.
// - PlgHttpCltNotify ("net.http.clt.notify") calls the URL; "code" -1 is a failure, retried.
//
// Threading: configuration and release from the loader's task; the periodic run on the time
// wheel's task; the status page reads under the plug-in's lock.
#include <any>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "plugin/link_period.h"
#include "plugin/plg_base.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plugin_interfaces.h"
#include "runtime/registry.h"

namespace plugin {

class HttpCltTaskBase : public PlgBase,
                        public foundation::IReloadConf,
                        public runtime::IObjectNotify,
                        public IHttpStatus,
                        public std::enable_shared_from_this<HttpCltTaskBase> {
 public:
  static constexpr int kIntervalSecs = 10;

  // "url" (file-name placeholders filled) and "force-reload"; the first configuration starts
  // the periodic task.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  HttpAnswer OnHttpStatus(PlgHttpRec& rec) override;

  // One run of the periodic task; false once released (the task ends).
  bool Tick();
  int SuccessCount() const { return request_succ_n_.load(); }
  std::string LastResp() const;
  // Where the periodic task is scheduled (the time wheel unless a test says otherwise).
  void ConfigScheduler(FixedIntervalScheduler s);

 protected:
  // One request; true when it counts as a success. Runs on the task only.
  virtual bool Request(const std::string& url) = 0;
  virtual bool ShowsLastUrl() const { return false; }
  // Each configuration that sets a URL other than the current one.
  virtual void OnNewUrl(const std::string& /*url*/) {}
  void SetLastResp(std::string text);

  std::atomic<int> request_succ_n_{0};

 private:
  mutable std::mutex mu_;
  std::string url_;
  std::string last_request_url_;
  foundation::Time last_request_task_t_, last_resp_t_;
  std::string last_resp_;
  std::atomic<int> startflag_{0};
  FixedIntervalScheduler scheduler_ = DefaultFixedIntervalScheduler();
};

class PlgCmdHttpClt : public HttpCltTaskBase {
 public:
  static constexpr std::string_view kTypeKey = "net.http.cmd.clt";

 protected:
  bool Request(const std::string& url) override;
  void OnNewUrl(const std::string& url) override;
};

class PlgHttpCltNotify : public HttpCltTaskBase {
 public:
  static constexpr std::string_view kTypeKey = "net.http.clt.notify";

 protected:
  bool Request(const std::string& url) override;
  bool ShowsLastUrl() const override { return true; }
};

foundation::Result<runtime::ObjectOwner> CreatePlgCmdHttpCltFunc(runtime::CreateArgs args);
foundation::Result<runtime::ObjectOwner> CreatePlgHttpCltNotifyFunc(runtime::CreateArgs args);

}  // namespace plugin
