/*
 * Spreads callers over a configured set of members by handing out the valid one that has the
 * fewest users. A caller picks, uses the member as its target, grades it and gives it back; each
 * give-back must match a pick, since that count alone steers later picks. Configuration updates
 * members in place and drops unlisted ones, while shared pointers keep a picked member alive after
 * it has left the map. Group and member each have their own lock, let go before data or
 * subscriptions pass to a target.
 */
#include "plugin/plg_ex_group.h"

#include <algorithm>
#include <utility>

#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"
#include "net/json_pages.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plug_creator.h"

namespace plugin {
namespace {

constexpr std::string_view kBadConf = "非法的JSON配置";
constexpr std::string_view kPickFailed = "[%s]选取分流器失败";
constexpr std::string_view kNotFound = "[%s]is not found!";
constexpr std::string_view kLink = "<div><a href=\"%s\">%s</a></div>";
constexpr std::int32_t kWarningMax = 4096;
constexpr int kDetail = 99;

std::string ClockText(const PlgExGroupItem::Clock& clock) {
  return foundation::DateTimeString(clock().Local());
}

}  // namespace

// --- PlgExGroupItem -------------------------------------------------------------------------

PlgExGroupItem::PlgExGroupItem(std::string id, Clock clock)
    : id_(std::move(id)), clock_(std::move(clock)) {}

// A key that is absent leaves its earlier value, so a reload that omits "valid" does not bring
// back a member that failures took out.
void PlgExGroupItem::ReloadConf(const foundation::SuperValue& entry) {
  entry.CheckExistsStrFunc("plgid",
                           [&](const std::string& id) { inner_plg_.ConfigInnerPlugId(id); });
  entry.CheckExistsStrFunc("topic-prefix", [&](const std::string& prefix) {
    std::lock_guard lk(mu_);
    topic_prefix_ = prefix;
  });
  entry.CheckExistsIntFunc("valid",
                           [&](std::int64_t v) { valid_.store(static_cast<std::int8_t>(v)); });
}

foundation::Status PlgExGroupItem::DispatchData(std::string_view topic, const std::any& sender,
                                                const std::any& data, const std::any& tag) {
  std::string full;
  {
    // The prefix is copied under the lock and the lock dropped before the call below, so a target
    // that comes back into this member cannot block on mu_. With the prefix "a/" the topic "b"
    // goes out as "a/b".
    std::lock_guard lk(mu_);
    full = topic_prefix_ + std::string(topic);
  }
  inner_plg_.DispatchData(full, sender, data, tag);
  return {};
}

void PlgExGroupItem::SubscribeChannel(const std::string& topic, const std::any& subscriber_id,
                                      const runtime::SubscribeCbFunc& callback) {
  std::string full;
  {
    std::lock_guard lk(mu_);
    full = topic_prefix_ + topic;
  }
  (void)inner_plg_.SubscribeEx(full, subscriber_id, callback);
}

bool PlgExGroupItem::UnsubscribeChannel(const std::string& topic, const std::any& subscriber_id) {
  std::string full;
  {
    std::lock_guard lk(mu_);
    full = topic_prefix_ + topic;
  }
  inner_plg_.UnSubscribeEx(full, subscriber_id);
  return true;
}

// The count runs over the member's whole life and no reset puts it back, while the window start
// moves only when a failure comes 60 s or more after it. Failures at 0, 10, 20, 30 and 40 s
// invalidate on the fifth; with the fifth at 70 s instead, that one only opens a new window, and a
// sixth at 80 s invalidates.
void PlgExGroupItem::Invalid() {
  const std::int32_t n = invalidcnt_.fetch_add(1) + 1;
  const foundation::Time now = clock_();
  std::lock_guard lk(mu_);
  if (!lastinvalid_.IsZero() && now.Sub(lastinvalid_) < kWindow) {
    if (n >= kInvalidAfter) valid_.store(0);
    return;
  }
  lastinvalid_ = now;
}

// The pointer form of any_cast gives null on a type mismatch instead of throwing, so an empty or
// foreign value ends as null.
std::shared_ptr<PlgExGroupItem> AsGroupItem(const std::any& item) {
  if (const auto* p = std::any_cast<runtime::ObjectPtr>(&item)) {
    return std::dynamic_pointer_cast<PlgExGroupItem>(*p);
  }
  if (const auto* p = std::any_cast<std::shared_ptr<PlgExGroupItem>>(&item)) return *p;
  return nullptr;
}

// --- PlgExGroup -----------------------------------------------------------------------------

PlgExGroup::PlgExGroup() : clock_([] { return foundation::Now(); }) {
  warninglst_.ConfigMaxSize(kWarningMax);
}

foundation::Result<runtime::ObjectOwner> CreatePlgExGroupFunc(runtime::CreateArgs args) {
  return NewPlugWithId<PlgExGroup>(args);
}

void PlgExGroup::ConfigClock(Clock clock) {
  std::lock_guard lk(mu_);
  clock_ = std::move(clock);
}

// A snapshot in id order: its shared pointers let callers walk and change members without holding
// the map's lock, even while a reload erases some.
std::vector<std::shared_ptr<PlgExGroupItem>> PlgExGroup::Members() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<PlgExGroupItem>> out;
  out.reserve(lst_.size());
  for (const auto& [id, m] : lst_) out.push_back(m);
  return out;
}

std::shared_ptr<PlgExGroupItem> PlgExGroup::Member(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = lst_.find(id);
  return it == lst_.end() ? nullptr : it->second;
}

std::vector<std::string> PlgExGroup::Warnings() const {
  std::vector<std::string> out;
  warninglst_.Range([&](std::span<const std::string> e) {
    out.insert(out.end(), e.begin(), e.end());
    return true;
  });
  return out;
}

foundation::Status PlgExGroup::ReloadConf(const foundation::SuperValue& conf) {
  if (conf.IsNil()) return {};
  configured_.store(true);
  reloadGroup(conf.ValueByName("list"));
  return {};
}

// Mark and sweep: the current members are flagged -1, each listed entry clears its member's flag,
// and what still has -1 is erased. With a and b held and b and c listed, a goes, b keeps its
// counters and c is created. A flagged member counts as not valid, so picks pass over it until its
// entry has been applied. A nil list leaves the members alone.
void PlgExGroup::reloadGroup(const foundation::SuperValue& list) {
  if (list.IsNil()) return;
  for (const auto& m : Members()) m->loadflag_.store(-1);
  list.Range([&](std::string_view, const foundation::SuperValue& entry) {
    const std::string id = entry.AsString("id", "");
    std::shared_ptr<PlgExGroupItem> m;
    {
      std::lock_guard lk(mu_);
      auto& slot = lst_[id];
      if (!slot) {
        slot = std::make_shared<PlgExGroupItem>(id, clock_);
        slot->inner_plg_.ConfigOwnerPlug(this);
        slot->inner_plg_.SetTypeStr(GetPlugID());
      }
      m = slot;
    }
    m->ReloadConf(entry);
    m->loadflag_.store(0);
    return true;
  });
  // Erasing drops only the map's reference; a caller still holding such a member can grade it and
  // give it back.
  std::lock_guard lk(mu_);
  std::erase_if(lst_, [](const auto& kv) { return kv.second->loadflag_.load() == -1; });
}

runtime::NotifyResult PlgExGroup::OnObjectNotify(const std::any& /*sender*/, int op,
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

std::any PlgExGroup::PickOne(std::span<const std::any> /*args*/) {
  std::shared_ptr<PlgExGroupItem> best;
  for (const auto& m : Members()) {
    if (!m->GetValid()) continue;
    // Strictly less keeps the first of equals in id order: user counts 2, 1, 1 give the second
    // member, whose count becomes 2.
    if (!best || m->cnt_.load() < best->cnt_.load()) best = m;
  }
  if (best) {
    best->cnt_.fetch_add(1);
    return std::any(runtime::ObjectPtr(best));
  }
  Clock clock;
  {
    // Copied out so that the clock, a replaceable function, runs without the group's lock.
    std::lock_guard lk(mu_);
    clock = clock_;
  }
  if (configured_.load()) warninglst_.Push(foundation::Sprintf(kPickFailed, ClockText(clock)));
  return {};
}

void PlgExGroup::GradeOne(const std::any& item, int grade, std::span<const std::any> /*args*/) {
  auto m = AsGroupItem(item);
  if (!m) return;
  if (grade <= 0) {
    m->Invalid();
  } else {
    m->SetValid(1);
  }
}

void PlgExGroup::ReleaseOne(const std::any& item, std::span<const std::any> /*args*/) {
  if (auto m = AsGroupItem(item)) m->cnt_.fetch_sub(1);
}

HttpAnswer PlgExGroup::OnHttpDo(PlgHttpRec& rec) {
  const int action = rec.QryAsInt("action", 0);
  if (action == 1) {
    const std::string id = rec.QryAsString("id", "");
    auto m = Member(id);
    if (!m) {
      rec.ResponseJSONValues("code", -1, "msg",
                             foundation::Sprintf(kNotFound, foundation::MaskSecretValue(id)));
      return {};
    }
    m->SetValid(1);
    rec.ResponseJSONValues("code", 0, "id", foundation::MaskSecretValue(m->Id()), "valid",
                           m->GetValid(), "cnt", m->GetPickSeed());
    return {};
  }
  if (action == 2) {
    int upcnt = 0;
    for (const auto& m : Members()) {
      // Compared with 1 rather than asked through GetValid, so a configured value such as 2 is
      // also set to 1 and counted.
      if (m->valid_.load() != 1) {
        m->SetValid(1);
        ++upcnt;
      }
    }
    rec.ResponseJSONValues("code", 0, "upcnt", upcnt);
    return {};
  }
  rec.ResponseText(foundation::Sprintf(kLink, "do?action=1&id=", "reset valid") +
                   foundation::Sprintf(kLink, "do?action=2", "reset all valid"));
  return {};
}

HttpStatusReads PlgExGroup::ReadOnlyStatus() const {
  // Types listed here count as reads for the control service; one that gains a side effect must
  // leave the list.
  static constexpr std::int64_t kReads[] = {1, 2, 99};
  return {kReads, {}};
}

HttpAnswer PlgExGroup::OnHttpStatus(PlgHttpRec& rec) {
  const int type = rec.QryAsInt("type", 0);
  if (type == kDetail) {
    foundation::SuperValue page = foundation::NewSVObject();
    page.SetKeyString("now", foundation::NowString());
    net::JSON2TableRec(rec.RespW, "", page.AsJSONBytes(true));
    return {};
  }
  if (type == 1) return {};
  if (type == 2) {
    foundation::SuperValue rows = foundation::NewSVArray();
    for (const auto& m : Members()) {  // the map keeps ids in byte order
      foundation::SuperValue row = rows.AppendObject();
      // A member is named by a plug-in's id, which may be a command with its password.
      row.SetKeyString("id", foundation::MaskSecretValue(m->Id()));
      row.SetKeyBool("valid", m->GetValid());
      row.SetKeyInt("seed", m->GetPickSeed());
      row.SetKeyInt("cnt", m->GetPickSeed());
    }
    net::JSON2TableEx(rec.RespW, "", rows.AsJSONBytes(true), foundation::SuperValue());
    return {};
  }
  rec.ResponseText(foundation::Sprintf(kLink, "status?type=99", "status") +
                   foundation::Sprintf(kLink, "status?type=2&searchval=", "exgroup-list"));
  return {};
}

}  // namespace plugin
