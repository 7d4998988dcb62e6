#include "plugin/plg_status_collector.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "net/json_pages.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plug_creator.h"

namespace plugin {
namespace {

constexpr std::string_view kBadConf = "非法的JSON配置";

}  // namespace

foundation::Result<runtime::ObjectPtr> CreatePlgStatusCollectorFunc(runtime::CreateArgs args) {
  return NewPlugWithId<PlgStatusCollector>(args);
}

foundation::Status PlgStatusCollector::ReloadConf(const foundation::SuperValue& conf) {
  if (conf.IsNil()) return {};
  if (conf.Exists("show-title")) {
    foundation::SuperValue title = conf.ValueByName("show-title").Clone();
    std::lock_guard lk(mu_);
    show_title_ = std::move(title);
  }
  return {};
}

runtime::NotifyResult PlgStatusCollector::OnObjectNotify(const std::any& /*sender*/, int op,
                                                         const std::any& conf) {
  if (op == runtime::kNotifyRelease) {
    Release();
    return runtime::NotifyValue{};
  }
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  const auto* sv = std::any_cast<foundation::SuperValue>(&conf);
  if (sv == nullptr) return foundation::Fail(std::string(kBadConf));
  if (auto st = ReloadConf(*sv); !st) return foundation::Fail(st.error());
  return runtime::NotifyValue{};
}

foundation::Status PlgStatusCollector::DispatchData(std::string_view topic,
                                                    const std::any& /*sender*/,
                                                    const std::any& data, const std::any& /*tag*/) {
  if (IsRelease()) return {};
  const auto* report = std::any_cast<foundation::SuperValue>(&data);
  if (report == nullptr || report->IsNil()) return {};
  std::shared_ptr<Stored> stored;
  bool fresh = false;
  {
    std::lock_guard lk(mu_);
    auto& slot = lst_[std::string(topic)];
    if (!slot) {
      slot = std::make_shared<Stored>();
      slot->report = *report;
      fresh = true;
    }
    stored = slot;
  }
  if (!fresh) {
    std::lock_guard lk(stored->mu);
    stored->report.CopyFromRef(*report);
  }
  return {};
}

std::string PlgStatusCollector::Rows(const std::string& orderby) const {
  std::vector<std::shared_ptr<Stored>> all;
  {
    std::lock_guard lk(mu_);
    for (const auto& [topic, s] : lst_) all.push_back(s);
  }
  // Snapshots as JSON, so that a merge running meanwhile never shows half done.
  std::vector<foundation::SuperValue> reports;
  for (const auto& s : all) {
    std::lock_guard lk(s->mu);
    reports.push_back(*foundation::NewSVFromBuf(s->report.AsJSONBytesEx(false, false)));
  }
  if (!orderby.empty()) {
    // The record ordering counts equal texts as less; sorting needs a strict order.
    const auto less = [&](const foundation::SuperValue& a, const foundation::SuperValue& b) {
      return foundation::CompareLess(a, b, orderby, orderby) &&
             !foundation::CompareLess(b, a, orderby, orderby);
    };
    std::sort(reports.begin(), reports.end(), less);
  }
  foundation::SuperValue rows = foundation::NewSVArray();
  for (const auto& r : reports) rows.ArrayAppendValue(foundation::Var(r));
  return rows.AsJSONBytesEx(false, false);
}

HttpAnswer PlgStatusCollector::OnHttpStatus(PlgHttpRec& rec) {
  if (rec.QryAsInt("type", 0) != 1) return {};
  const std::string orderby = rec.QryAsString("orderby", "");
  std::string captions;
  {
    std::lock_guard lk(mu_);
    if (!show_title_.IsNil()) captions = show_title_.AsJSONBytesEx(false, false);
  }
  net::JSON2TableEx(rec.RespW, captions, Rows(orderby), foundation::SuperValue());
  return {};
}

}  // namespace plugin
