#pragma once
// The data centre in plug-in lists:
// - NtripSvrDCPlugin ("gnss.dc.ntripsvr") owns a data centre, offers it through IGetNtripDC and
//   shows it on status pages;
// - NtripSvrDCOperaPlugin ("gnss.dc.ntripsvr.opera") takes position records from a topic of
//   another plug-in and writes them into the records of a data centre named by plug-in id;
// - DCNtripSvrPlugRec is a plug-in's link to one record of a data centre named by plug-in id.
//
// A data centre or record found through another plug-in is held weakly, tied to that plug-in:
// once the plug-in goes, it is looked up again at the next use. Threading: configuration on
// the loader's task, position records on the publisher's hub tasks, pages on HTTP tasks; the
// found data centre and record are guarded by a lock of their holder.
#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "ntrip/data_center.h"
#include "plugin/inner_ex.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plugin_interfaces.h"
#include "plugin/proj_base_plugin.h"
#include "runtime/registry.h"
#include "runtime/timer_cron.h"

namespace ntrip {

// The status pages over a data centre (none: the pages of an empty one). group_prefix names the
// worker groups of the authentication checks ("<prefix>_ntripsvr_auth", "_ntripclt_auth").
void WriteNtripDCStatus(plugin::PlgHttpRec& rec, const NtripSvrDC* dc,
                        const std::string& group_prefix);

// The data centre reached through the plug-in with that id (aliased to the plug-in, so holding
// it keeps the plug-in alive); none when the plug-in is missing or offers no data centre.
std::shared_ptr<NtripSvrDC> FindNtripDCByPlugID(const std::string& id);

class NtripSvrDCPlugin : public plugin::ProjBasePlugin,
                         public foundation::IReloadConf,
                         public runtime::IObjectNotify,
                         public plugin::IHttpStatus,
                         public IGetNtripDC,
                         public std::enable_shared_from_this<NtripSvrDCPlugin> {
 public:
  static constexpr std::string_view kTypeKey = "gnss.dc.ntripsvr";

  NtripSvrDCPlugin() = default;

  // Starts the records' 10 s heartbeat and status runs; the creator calls it once.
  void StartTick();
  foundation::Status ReloadConf(const foundation::SuperValue&) override { return {}; }
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  plugin::HttpAnswer OnHttpStatus(plugin::PlgHttpRec& rec) override;
  plugin::HttpStatusReads ReadOnlyStatus() const override;
  NtripSvrDC& GetNtripDC() override { return dc_; }
  std::string String() const;

 private:
  NtripSvrDC dc_;
};

class NtripSvrDCOperaPlugin : public plugin::ProjBasePlugin,
                              public foundation::IReloadConf,
                              public runtime::IObjectNotify,
                              public plugin::IHttpStatus,
                              public std::enable_shared_from_this<NtripSvrDCOperaPlugin> {
 public:
  static constexpr std::string_view kTypeKey = "gnss.dc.ntripsvr.opera";

  NtripSvrDCOperaPlugin() = default;
  ~NtripSvrDCOperaPlugin() override;

  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  plugin::HttpAnswer OnHttpStatus(plugin::PlgHttpRec& rec) override;
  plugin::HttpStatusReads ReadOnlyStatus() const override;
  // The data centre of the plug-in named by "dc", looked up while none is held; none for an
  // empty "dc", a missing or unfit plug-in, or this plug-in itself.
  std::shared_ptr<NtripSvrDC> FindNtripDC();
  // The input link's callback: one position record (a configuration value). Always accepts.
  bool OnUpdateRecv(const std::any& sender, const std::string& topic, const std::any& subid,
                    const std::any& data, const std::any& tag, bool& stop);

 private:
  mutable std::mutex mu_;  // the members below
  std::string dcid_;
  std::weak_ptr<NtripSvrDC> dc_;
  std::shared_ptr<plugin::InnerEx> updateInput_;
  std::string topic_;
};

class DCNtripSvrPlugRec {
 public:
  DCNtripSvrPlugRec() = default;
  DCNtripSvrPlugRec(const DCNtripSvrPlugRec&) = delete;
  DCNtripSvrPlugRec& operator=(const DCNtripSvrPlugRec&) = delete;

  // "dc" and "pid" when present; a change of either drops the record held. Never fails.
  foundation::Status ReloadConf(const foundation::SuperValue& conf);
  // The record, looked up (and made in the data centre) when none is held.
  std::shared_ptr<DCNtripSvrPojo> Pojo();
  // The record held, without a look-up; none once its data centre has gone.
  std::shared_ptr<DCNtripSvrPojo> Held();
  bool CheckFindNtripSvrPojo();

 private:
  std::mutex mu_;  // the members below
  std::weak_ptr<DCNtripSvrPojo> dcPojo_;
  std::string dc_id_, dc_pojo_id_;
};

foundation::Result<runtime::ObjectOwner> CreateNtripSvrDCPluginFunc(runtime::CreateArgs args);
foundation::Result<runtime::ObjectOwner> CreateNtripSvrDCOperaPluginFunc(runtime::CreateArgs args);

}  // namespace ntrip
