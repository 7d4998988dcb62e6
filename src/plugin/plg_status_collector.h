#pragma once
// PlgStatusCollector ("utils.status.collector"): the target other plug-ins send their status
// reports to. It keeps the newest report per topic, merging a later report into the stored one
// member by member, and shows them all as one table, sorted by the request's "orderby".
//
// Threading: reports arrive on the senders' tasks, several at once; the page reads on a request
// task. Each stored report has its own lock, held while it is merged or written out.
#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "plugin/plg_base.h"
#include "plugin/plugin_interfaces.h"
#include "runtime/registry.h"

namespace plugin {

class PlgStatusCollector : public PlgBase,
                           public foundation::IReloadConf,
                           public runtime::IObjectNotify,
                           public IDispatchData,
                           public IHttpStatus {
 public:
  static constexpr std::string_view kTypeKey = "utils.status.collector";

  // "show-title" (captions of the table) when present. Never fails.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  // A SuperValue report is stored or merged under its topic; anything else is ignored.
  foundation::Status DispatchData(std::string_view topic, const std::any& sender,
                                  const std::any& data, const std::any& tag) override;
  // "type" 1: the table page of Rows("orderby"); other types write nothing.
  HttpAnswer OnHttpStatus(PlgHttpRec& rec) override;
  HttpStatusReads ReadOnlyStatus() const override;

  // A JSON array text (escaped) of every stored report, ascending by the member orderby:
  // numbers, then times (date-times and texts that read as times), then other texts, then other
  // kinds, then reports without it; equal keys and an empty orderby keep topic order.
  std::string Rows(const std::string& orderby) const;

 private:
  struct Stored {
    std::mutex mu;
    foundation::SuperValue report;
  };

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Stored>> lst_;
  foundation::SuperValue show_title_;
};

foundation::Result<runtime::ObjectOwner> CreatePlgStatusCollectorFunc(runtime::CreateArgs args);

}  // namespace plugin
