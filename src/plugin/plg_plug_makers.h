#pragma once
// The plug-in makers: create plug-ins at run time from a template, a plug-in list entry in
// JSON with $$name$$ placeholders, handed to the loader once filled.
//
// PlgUtilMaker ("utils.plug.maker") fetches a JSON record list from "url" every "interval"
// seconds (and when the URL changes) and fills the template from each record's members.
// ProjExTriggerPlugMaker ("ex.trigger.plug.maker") asks another plug-in (IGetValue) for a
// comma-separated id list and fills the template once for every id it has not handled yet.
//
// Filling is JSON-aware: a value placed inside a string of the template goes in escaped as
// string content, so a record can never end the string, change "type" or add members. Outside
// a string a number, true, false, null, an object or an array goes in as JSON; a text that is
// not one JSON number or literal goes in as a quoted string. Inserted values are not searched
// for placeholders again.
//
// Threading: fetches run on DefaultWorkers in the maker's group, checks on the timer's task;
// configuration on the loader's task. One lock keeps the settings whole; a run works with the
// values it finds at its start.
#include <any>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "net/http_client.h"
#include "plugin/plg_base.h"
#include "plugin/plugin_interfaces.h"
#include "runtime/registry.h"
#include "runtime/timer_cron.h"

namespace plugin {

// The template with every $$name$$ of a member of record replaced as described above; a
// placeholder naming no member stays.
std::string FillPlugTemplate(std::string_view templ, const foundation::SuperValue& record);

class PlgUtilMaker : public PlgBase,
                     public foundation::IReloadConf,
                     public runtime::IObjectNotify,
                     public std::enable_shared_from_this<PlgUtilMaker> {
 public:
  static constexpr std::string_view kTypeKey = "utils.plug.maker";
  static constexpr std::int64_t kDefaultInterval = 60;

  PlgUtilMaker() = default;
  ~PlgUtilMaker() override;

  // "interval" (seconds, above 5), "conf_templ", "url" (a new, non-empty one fetches at once).
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  // 2 with a SuperValue: ReloadConf; 2 with anything else: "非法的JSON配置"; 1: release flag
  // and the timer stopped.
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;

  // One fetch on the caller's task (nothing without a URL).
  void innerDo();
  // Fills the template from one record and loads the entry.
  void checkTemplateFromJson(const foundation::SuperValue& record);
  std::int64_t IntervalSeconds() const;
  std::string String() const;
  // The HTTP call's settings; the defaults keep certificate checks and time-outs.
  void ConfigHttpOptions(net::HttpCallOptions options);

 private:
  void PostDo();
  void innerDoFromUrl(const std::string& url);

  mutable std::mutex mu_;
  std::shared_ptr<runtime::Timer> timer_;
  std::string url_;
  std::string conf_templ_;
  net::HttpCallOptions http_options_;
};

class ProjExTriggerPlugMaker : public PlgBase,
                               public foundation::IReloadConf,
                               public runtime::IObjectNotify,
                               public IHttpStatus,
                               public std::enable_shared_from_this<ProjExTriggerPlugMaker> {
 public:
  static constexpr std::string_view kTypeKey = "ex.trigger.plug.maker";
  static constexpr std::int64_t kDefaultInterval = 30;

  ProjExTriggerPlugMaker() = default;
  ~ProjExTriggerPlugMaker() override;

  // "monitor_plug_getval_type", "monitor_plug_getval_args", "monitor-check-interval",
  // "monitor-plug-id" (a change forgets the found plug-in), "conf_templ" (a change forgets the
  // handled ids). Never fails.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  // "type" 99: "timer:%.2f s\nlast-qryinfo:%s\n"; 1: nothing; others: a link to the detail.
  HttpAnswer OnHttpStatus(PlgHttpRec& rec) override;
  HttpStatusReads ReadOnlyStatus() const override;

  // One check on the caller's task.
  void Check();
  void checkTemplate(const std::string& id);
  std::string LastInfo() const;
  std::string DetailText() const;
  std::string String() const;

 private:
  runtime::ObjectPtr checkGetPlug();

  mutable std::mutex mu_;
  std::map<std::string, foundation::Time> lst_;
  std::shared_ptr<runtime::Timer> timer_;
  std::string monitor_plug_id_;
  std::weak_ptr<runtime::Object> monitor_plug_;
  std::int64_t getval_type_ = 0;
  std::string getval_args_;
  std::string last_info_;
  std::string conf_templ_;
};

foundation::Result<runtime::ObjectOwner> CreatePlgUtilMakerFunc(runtime::CreateArgs args);
foundation::Result<runtime::ObjectOwner> CreateProjExTriggerPlugMakerFunc(runtime::CreateArgs args);

}  // namespace plugin
