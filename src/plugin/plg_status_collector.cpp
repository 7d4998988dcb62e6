/*
 * Collects status reports by topic and renders them as one sorted table page. DispatchData files a
 * report in its topic's slot, and OnHttpStatus has Rows copy, sort and serialise what the slots
 * hold. The map lock covers only finding a slot or touching the captions, while a slot's own lock
 * covers merging or cloning its report. The two locks are never held together, so a slow merge on
 * one topic does not hold up the others.
 */
#include "plugin/plg_status_collector.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/time_text.h"
#include "net/json_pages.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plug_creator.h"

namespace plugin {
namespace {

constexpr std::string_view kBadConf = "非法的JSON配置";

// Where a report goes in a table sorted by one member: numbers (and booleans) by value, then
// date-times and texts that read as times by time, then other texts by text, then members of
// any other kind by their JSON text, and reports without the member last. One key per report
// keeps the order strict and transitive whatever kinds the reports mix.
struct SortKey {
  // A default key stands for a report without the member. Ranks compare first, so the values 10,
  // "abc" and a missing member get ranks 0, 2 and 4 and sort in that order.
  int rank = 4;
  double value = 0;
  std::string text;
  auto Tie() const { return std::tie(rank, value, text); }
  bool operator<(const SortKey& o) const { return Tie() < o.Tie(); }
};

SortKey KeyOf(const foundation::SuperValue& report, const std::string& name) {
  const foundation::SuperValue m = report.ValueByName(name);
  if (m.IsNil()) return {};
  switch (m.Kind()) {
    case foundation::SVKind::kInteger:
    case foundation::SVKind::kTrue:
    case foundation::SVKind::kFalse:
    case foundation::SVKind::kSingle:
    case foundation::SVKind::kDouble: return {.rank = 0, .value = m.Float64(), .text = {}};
    case foundation::SVKind::kDateTime: return {.rank = 1, .value = m.Float64(), .text = {}};
    case foundation::SVKind::kText: {
      std::string text = m.String();
      const foundation::Time t =
          foundation::TryStrToTime(text, foundation::Zone::Local(), foundation::Time());
      // A text that comes out as the zero time or the Unix zero counts as plain text and gets rank
      // 2, behind everything that reads as a time.
      if (!t.IsZero() && !foundation::TimeIsUnixZero(t)) {
        // Shares rank 1 with real date-times, so the day count has to stay on the same scale as
        // their Float64.
        return {.rank = 1, .value = foundation::TimeToDayCount(t), .text = {}};
      }
      return {.rank = 2, .value = 0, .text = std::move(text)};
    }
    default: return {.rank = 3, .value = 0, .text = m.AsJSONBytesEx(true, false)};
  }
}

}  // namespace

foundation::Result<runtime::ObjectOwner> CreatePlgStatusCollectorFunc(runtime::CreateArgs args) {
  return NewPlugWithId<PlgStatusCollector>(args);
}

foundation::Status PlgStatusCollector::ReloadConf(const foundation::SuperValue& conf) {
  if (conf.IsNil()) return {};
  // A configuration without the member keeps the captions set before.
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
  // After a release, reports are dropped but the sender still gets success.
  if (IsRelease()) return {};
  const auto* report = std::any_cast<foundation::SuperValue>(&data);
  if (report == nullptr || report->IsNil()) return {};
  std::shared_ptr<Stored> stored;
  bool fresh = false;
  {
    std::lock_guard lk(mu_);
    // A new topic gets an empty pointer here and is filled before mu_ is let go, so no other task
    // meets a null slot or needs its lock yet.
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
  // Deep copies, so that a merge running meanwhile never shows half done.
  std::vector<std::pair<SortKey, foundation::SuperValue>> reports;
  for (const auto& s : all) {
    std::lock_guard lk(s->mu);
    foundation::SuperValue copy = s->report.Clone();
    // With no orderby all keys are equal, and the stable sort leaves the map's topic order.
    SortKey key = orderby.empty() ? SortKey{} : KeyOf(copy, orderby);
    reports.emplace_back(std::move(key), std::move(copy));
  }
  // Topics a, b and c holding 5, "x" and 2 come out as c, a, b.
  std::stable_sort(reports.begin(), reports.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  foundation::SuperValue rows = foundation::NewSVArray();
  for (const auto& r : reports) rows.ArrayAppendValue(foundation::Var(r.second));
  // Escaped: report texts may hold quotes, backslashes and line breaks.
  return rows.AsJSONBytesEx(true, false);
}

HttpStatusReads PlgStatusCollector::ReadOnlyStatus() const {
  // Must match the "type" that OnHttpStatus answers.
  static constexpr std::int64_t kReads[] = {1};
  return {kReads, {}};
}

HttpAnswer PlgStatusCollector::OnHttpStatus(PlgHttpRec& rec) {
  if (rec.QryAsInt("type", 0) != 1) return {};
  const std::string orderby = rec.QryAsString("orderby", "");
  std::string captions;
  {
    // The lock ends before Rows is called, because Rows takes mu_ itself and a std::mutex cannot
    // be locked twice by one thread.
    std::lock_guard lk(mu_);
    if (!show_title_.IsNil()) captions = show_title_.AsJSONBytesEx(true, false);
  }
  net::JSON2TableEx(rec.RespW, captions, Rows(orderby), foundation::SuperValue());
  return {};
}

}  // namespace plugin
