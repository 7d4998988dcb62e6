/*
 * Links plug-ins to one another by id: a configuration names a target, the code finds it in the
 * plug-in group, and data then flows in through a subscription or out as status reports. Reload
 * calls store the id, topic and template first and start the periodic task last, so a tick already
 * meets the new settings. A send turns the weak target into a shared pointer, discovers what the
 * target can do and delivers by the first way that fits. Fields are copied out under the record's
 * mutex, and the target is called after the mutex is released. Periodic tasks are never cancelled
 * from outside; they compare a generation number at their next run and end themselves.
 */
#include "plugin/proj_base_plugin.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/gofmt.h"
#include "foundation/process_numbers.h"
#include "foundation/secret_mask.h"
#include "foundation/text.h"
#include "plugin/delivery.h"
#include "plugin/plug_loader.h"
#include "runtime/logger.h"

namespace plugin {
namespace {

constexpr std::string_view kStatusTaskPrefix = "plugin_";
constexpr std::string_view kIntervalTaskPrefix = "obj_";
constexpr std::string_view kNotSubscribeCallback = "订阅函数非SubscribeCallback";
constexpr std::string_view kNotFound = "[%s]not found!";
// The first field takes the log type and the second the target's error text, in the order
// SendTopic passes them.
constexpr std::string_view kDispatchFailed = "[%s]分发数据出现异常:%s";
constexpr std::string_view kNoSendKVs = "发送插件不支持ISendKVs";
constexpr std::string_view kNoPlugId = "plugid不存在";
constexpr std::string_view kPlugMissing = "[%s]插件不存在";
constexpr std::string_view kPushFailed = "推送[%s]消息失败";
constexpr std::string_view kNoPushWay = "[%s]不支持推送";
constexpr int kSubIdRandLen = 8;

// Callers racing for the first serial all get the same one. If another thread stored its value
// first, the exchange fails and writes that value into cur, so the fresh number is dropped and cur
// is returned.
std::uint32_t DrawDNA(std::atomic<std::uint32_t>& dna) {
  std::uint32_t cur = dna.load();
  if (cur != 0) return cur;
  const std::uint32_t fresh = foundation::NewObjectDNA();
  return dna.compare_exchange_strong(cur, fresh) ? fresh : cur;
}

// Capabilities are discovered before obj is moved from. The result holds the shared pointer beside
// them, so the object they were read from lives as long as the LinkTarget does.
LinkTarget TargetOf(runtime::ObjectPtr obj) {
  Capabilities caps = Discover(obj.get());
  return LinkTarget{std::move(obj), caps};
}

// Each topic of a comma-separated list, trimmed of blanks, CR, LF and tabs; empty ones left out.
std::vector<std::string> TopicList(std::string_view topics) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The "<=" lets a trailing comma lead to one last empty piece, which the blank check drops. For
  // "a, ,b" the pieces start at 0, 2 and 4; the middle one trims to nothing, so the result is "a"
  // and "b". Duplicates are kept.
  while (start <= topics.size()) {
    const std::size_t comma = topics.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? topics.size() : comma;
    const std::string_view one = foundation::Trim(topics.substr(start, end - start));
    if (!one.empty()) out.emplace_back(one);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The report of a send: the template parsed into a new object (a template that is not JSON
// leaves it empty), then completed by fill.
foundation::SuperValue MakeReport(const std::string& templ, const ReportFill& fill) {
  // A new object is made for each call, so what fill writes into one report does not show up in
  // the next. JSON that parses to something other than an object, such as an array, also leaves
  // the report empty.
  foundation::SuperValue report = foundation::NewSVObject();
  if (!templ.empty()) {
    if (auto parsed = foundation::NewSVFromBuf(templ); parsed && parsed->IsObject()) {
      report = *parsed;
    }
  }
  if (fill) fill(report);
  return report;
}

}  // namespace

// --- StatusPeriod
// ---------------------------------------------------------------------------------

StatusPeriod::StatusPeriod()
    : shared_(std::make_shared<Shared>()), scheduler_(DefaultFixedIntervalScheduler()) {}

// The task's closure shares this state and can outlive the owner. Once gone is set, a later run
// returns before it touches tick or stop, which may refer to the destroyed owner.
StatusPeriod::~StatusPeriod() { shared_->gone.store(true); }

void StatusPeriod::Release() { shared_->released.store(true); }
std::int64_t StatusPeriod::Interval() const { return interval_.load(); }
std::int64_t StatusPeriod::Generation() const { return shared_->generation.load(); }
void StatusPeriod::ConfigScheduler(FixedIntervalScheduler scheduler) {
  scheduler_ = std::move(scheduler);
}

// Moves the task to a new period. From 0 to 5, the generation becomes 1, start is called and a
// task for generation 1 is scheduled. From 5 to 10, the generation becomes 2, start is not called
// again, and the first task calls stop and ends at its next run.
void StatusPeriod::Change(std::int64_t seconds, std::string_view task_prefix,
                          const std::function<std::uint32_t()>& serial, const LinkFunc& tick,
                          const LinkFunc& start, const LinkFunc& stop) {
  const std::int64_t current = interval_.load();
  // With an unchanged period the running task goes on with the callbacks it was created with; the
  // ones passed now are not used.
  if (seconds == current) return;
  // fetch_add returns the old value, so adding 1 gives the number this change owns. From here on,
  // tasks of earlier generations see a mismatch and end.
  const std::int64_t generation = shared_->generation.fetch_add(1) + 1;
  if (current <= 0 && start) start();
  interval_.store(seconds);
  if (seconds <= 0) {
    // The task of the old period ends at its next run without calling stop again.
    shared_->stopped_below.store(generation);
    if (stop) stop();
    return;
  }
  // The serial does not change between periods, so the old and new tasks carry the same name; the
  // generation captured below is what tells them apart.
  const std::string id = std::string(task_prefix) + std::to_string(serial());
  // Captures the shared state and copies of the callbacks, not this, so a run can still read the
  // flags after the StatusPeriod is destroyed.
  auto run = [shared = shared_, generation, tick, stop]() -> bool {
    if (shared->gone.load()) return false;
    if (shared->generation.load() != generation || shared->released.load()) {
      // Keeps stop from being called twice. If generation 2 was ended by a change to 0,
      // stopped_below is 3 and stop has already run, so 2 >= 3 fails and the task ends quietly. If
      // it was replaced by another period or released, stopped_below is still lower and stop is
      // called here.
      if (stop && generation >= shared->stopped_below.load()) stop();
      return false;
    }
    if (tick) tick();
    return true;
  };
  if (scheduler_) scheduler_(runtime::GroupKey(id), std::chrono::seconds(seconds), std::move(run));
}

// --- ProjBasePlugin
// -------------------------------------------------------------------------------

void ProjBasePlugin::SetPlugID(std::string_view id) {
  {
    std::lock_guard lk(mu_);
    plug_id_ = std::string(id);
  }
  CheckDNA();
}

std::string ProjBasePlugin::PlugId() const {
  std::lock_guard lk(mu_);
  return plug_id_;
}

// Only the value 1 ends the status period. Setting the flag back to 0 changes what IsRelease
// reports but does not revive the period, because its released flag is never cleared.
void ProjBasePlugin::SetReleaseFlag(int value) {
  release_flag_.store(value);
  if (value == 1) status_period_.Release();
}

std::uint32_t ProjBasePlugin::CheckDNA() { return DrawDNA(plug_dna_); }

// Null both when no target was set and when the target has since been destroyed.
runtime::ObjectPtr ProjBasePlugin::StatusEx() const {
  std::lock_guard lk(mu_);
  return status_ex_.lock();
}

std::string ProjBasePlugin::StatusExId() const {
  std::lock_guard lk(mu_);
  return status_ex_id_;
}

std::string ProjBasePlugin::StatusOutTempl() const {
  std::lock_guard lk(mu_);
  return status_out_templ_;
}

std::string ProjBasePlugin::StatusExTopic() const {
  std::lock_guard lk(mu_);
  return status_ex_topic_;
}

void ProjBasePlugin::SetStatusEx(const runtime::ObjectPtr& target) {
  std::lock_guard lk(mu_);
  status_ex_ = target;
}

runtime::ObjectPtr ProjBasePlugin::InputEx() const {
  std::lock_guard lk(mu_);
  return input_ex_.lock();
}

std::string ProjBasePlugin::InputExTopic() const {
  std::lock_guard lk(mu_);
  return input_ex_topic_;
}

std::string ProjBasePlugin::InputExSubId() const {
  std::lock_guard lk(mu_);
  return input_ex_subid_;
}

// Without a target or subscriber id nothing is asked of the target and done reports false. Call it
// with mu_ released, since it runs the target's code.
void ProjBasePlugin::Unsubscribe(const runtime::ObjectPtr& target, const std::string& topic,
                                 const std::string& subid, bool* done) {
  bool ok = false;
  if (target && !subid.empty()) ok = UnsubscribeOn(TargetOf(target), topic, std::any(subid));
  if (done != nullptr) *done = ok;
}

void ProjBasePlugin::ReleaseInput() {
  runtime::ObjectPtr target;
  std::string topic;
  std::string subid;
  {
    std::lock_guard lk(mu_);
    target = input_ex_.lock();
    topic = input_ex_topic_;
    subid = input_ex_subid_;
  }
  if (subid.empty() || !target || topic.empty()) return;
  const Capabilities caps = Discover(target.get());
  // Tells a target that can remove subscriptions from one that cannot. For the latter, topic and
  // target stay recorded.
  const bool has_way =
      caps.unsubscribe != nullptr || caps.get_subscriber != nullptr || caps.hub != nullptr;
  Unsubscribe(target, topic, subid, nullptr);
  if (!has_way) return;
  std::lock_guard lk(mu_);
  // With both forgotten, a later ReloadInputConf with the same id and topic counts as a change and
  // subscribes again. The subscriber id is kept and reused then.
  input_ex_topic_.clear();
  input_ex_.reset();
}

// The first id made wins: if this runs before ReloadInputConf, that method uses this id instead of
// making its own "<id>_<8 characters>".
void ProjBasePlugin::CheckMakeInputExSubId(const runtime::Object* obj) {
  std::lock_guard lk(mu_);
  if (!input_ex_subid_.empty()) return;
  input_ex_subid_ = foundation::Sprintf("%s(%s)-%s", plug_id_, ObjectTypeName(obj),
                                        foundation::RandKeyString(kSubIdRandLen));
}

foundation::Status ProjBasePlugin::ReloadInputConf(const foundation::SuperValue& conf,
                                                   const std::any& callback) {
  CheckDNA();
  {
    std::lock_guard lk(mu_);
    // The subscriber id is made once and kept across reloads, because a subscription can only be
    // removed under the id it was made with. A later SetPlugID does not alter it.
    if (input_ex_subid_.empty()) {
      input_ex_subid_ = plug_id_ + "_" + foundation::RandKeyString(kSubIdRandLen);
    }
  }
  bool changed = false;
  conf.CheckStrFunc("input.id", [&](const std::string& id) {
    runtime::ObjectPtr found = FindPluginByID(id);
    runtime::ObjectPtr current;
    std::string topic;
    std::string subid;
    {
      std::lock_guard lk(mu_);
      current = input_ex_.lock();
      topic = input_ex_topic_;
      subid = input_ex_subid_;
    }
    // Two null pointers are equal too, so an unknown id with no current target is not a change. An
    // unknown id with a live target is one: the target is unsubscribed and input_ex_ becomes null.
    if (found == current) return;
    // The topic member is read after this, so topic still names what was subscribed at the old
    // target.
    if (current) Unsubscribe(current, topic, subid, nullptr);
    std::lock_guard lk(mu_);
    input_ex_ = found;
    changed = true;
  });
  conf.CheckStrFunc("input.topic", [&](const std::string& topic) {
    runtime::ObjectPtr current;
    std::string old_topic;
    std::string subid;
    {
      std::lock_guard lk(mu_);
      if (topic == input_ex_topic_) return;
      current = input_ex_.lock();
      old_topic = input_ex_topic_;
      subid = input_ex_subid_;
    }
    Unsubscribe(current, old_topic, subid, nullptr);
    std::lock_guard lk(mu_);
    input_ex_topic_ = topic;
    changed = true;
  });
  // Neither target nor topic moved, so the existing subscription stays and the callback passed now
  // is ignored.
  if (!changed) return {};
  runtime::ObjectPtr target;
  std::string topic;
  std::string subid;
  std::string id;
  {
    std::lock_guard lk(mu_);
    target = input_ex_.lock();
    topic = input_ex_topic_;
    subid = input_ex_subid_;
    id = plug_id_;
  }
  // The topic is kept even when the target is not there yet. A later reload that finds the plug-in
  // sees a changed target and subscribes then.
  if (topic.empty() || !target) return {};
  // The pointer form of any_cast gives null for another type instead of throwing; the second test
  // catches a SubscribeCbFunc that holds no function.
  const auto* cb = std::any_cast<runtime::SubscribeCbFunc>(&callback);
  if (cb == nullptr || !*cb) {
    runtime::Log()->WarnTypef(id, kNotSubscribeCallback);
    return {};
  }
  (void)SubscribeOn(TargetOf(target), topic, std::any(subid), *cb);
  return {};
}

std::string ProjBasePlugin::StatusOStatusString() const {
  std::lock_guard lk(mu_);
  if (status_ex_id_.empty()) return {};
  // The target's id as configured may be a command with its password; pages show this text.
  const std::string id = foundation::MaskSecretValue(status_ex_id_);
  const runtime::ObjectPtr target = status_ex_.lock();
  if (!target) return foundation::Sprintf("%s(nil)", id);
  return foundation::Sprintf("%s(%p)", id, static_cast<const void*>(target.get()));
}

foundation::Status ProjBasePlugin::ReloadStatusOConf(const foundation::SuperValue& conf,
                                                     const LinkFunc& status_fn,
                                                     const LinkFunc& start,
                                                     const LinkFunc& status_fn_shutdown) {
  conf.CheckExistsStrFunc("status_o.templ", [&](const std::string& templ) {
    std::lock_guard lk(mu_);
    status_out_templ_ = templ;
  });
  conf.CheckStrFunc("status_o.id", [&](const std::string& id) {
    runtime::ObjectPtr found = FindPluginByID(id);
    std::lock_guard lk(mu_);
    // The id is stored even when no plug-in was found, so StatusTarget can look it up again when a
    // status is sent.
    status_ex_id_ = id;
    status_ex_ = found;
  });
  conf.CheckStrFunc("status_o.topic", [&](const std::string& topic) {
    std::lock_guard lk(mu_);
    status_ex_topic_ = topic;
  });
  // Handled last, so that target, topic and template are set before start and the first tick run.
  // The serial function is called inside Change and not kept, so its this pointer is not used
  // later.
  conf.CheckExistsIntFunc("status_o.interval", [&](std::int64_t seconds) {
    status_period_.Change(
        seconds, kStatusTaskPrefix, [this] { return CheckDNA(); }, status_fn, start,
        status_fn_shutdown);
  });
  return {};
}

std::optional<LinkTarget> ProjBasePlugin::StatusTarget() {
  runtime::ObjectPtr target;
  std::string id;
  {
    std::lock_guard lk(mu_);
    target = status_ex_.lock();
    id = status_ex_id_;
  }
  // Covers a target that was loaded after the configuration, or destroyed and created again under
  // the same id.
  if (!target && !id.empty()) {
    target = FindPluginByID(id);
    if (target) {
      std::lock_guard lk(mu_);
      // The lookup ran without the lock, so a reload may have changed the id meanwhile. The found
      // target then serves this one send but is not stored over the new setting.
      if (status_ex_id_ == id) status_ex_ = target;
    }
  }
  if (!target) return std::nullopt;
  return TargetOf(std::move(target));
}

void ProjBasePlugin::SendStatus(std::string_view text) {
  auto target = StatusTarget();
  if (!target) return;
  const auto way = ChooseWay(target->caps, kBlockOrder);
  if (!way) return;
  (void)DeliverBy(*way, target->caps, StatusExTopic(),
                  std::any(static_cast<runtime::Object*>(this)), std::any(std::string(text)),
                  std::any());
}

void ProjBasePlugin::SendStatusFunc(const ReportFill& fill) {
  auto target = StatusTarget();
  if (!target) return;
  const auto way = ChooseWay(target->caps, kBlockOrder);
  if (!way) return;
  // Built after target and way are known, so fill does not run for a report that has nowhere to
  // go.
  const foundation::SuperValue report = MakeReport(StatusOutTempl(), fill);
  (void)DeliverBy(*way, target->caps, StatusExTopic(),
                  std::any(static_cast<runtime::Object*>(this)), std::any(report), std::any());
}

// --- InnerInput
// -----------------------------------------------------------------------------------

std::shared_ptr<InnerInput> NewInnerInput() { return std::make_shared<InnerInput>(); }

void InnerInput::Release() {
  // Unsubscribing comes first, while the target and topics are still recorded; the flag then makes
  // SendTopic drop further data.
  innerProcessPre();
  release_flag_.store(1);
}

bool InnerInput::Valid() const {
  std::lock_guard lk(mu_);
  return !ex_.expired();
}

std::string InnerInput::String() const {
  return foundation::Sprintf("InnerInput-%p-%s", static_cast<const void*>(this), Name);
}

std::string InnerInput::Topic() const {
  std::lock_guard lk(mu_);
  return topic_;
}

runtime::ObjectPtr InnerInput::Target() const {
  std::lock_guard lk(mu_);
  return ex_.lock();
}

foundation::Status InnerInput::ReloadConf(const foundation::SuperValue& conf,
                                          const runtime::SubscribeCbFunc& callback) {
  if (conf.IsNil()) return {};
  conf.CheckExistsStrFunc("templ", [&](const std::string& templ) {
    std::lock_guard lk(mu_);
    templ_ = templ;
  });
  return Config(conf.StringByPath("id", ""), conf.StringByPath("topic", ""), callback);
}

void InnerInput::innerProcessPre() {
  runtime::ObjectPtr target;
  std::string topics;
  {
    std::lock_guard lk(mu_);
    target = ex_.lock();
    topics = topic_;
  }
  if (!target || topics.empty()) return;
  const Capabilities caps = Discover(target.get());
  // A hub takes "*" as all of its topics, so its own (un)subscribe is not asked for a topic list.
  if (caps.unsubscribe != nullptr && caps.hub == nullptr) {
    // This path leaves topic_ as it is, so Config can subscribe the same list at the next target
    // without being given it again.
    for (const auto& t : TopicList(topics)) caps.unsubscribe->UnsubscribeChannel(t, SubscriberId());
    return;
  }
  const auto hub = GetSubscribeFromVal(target);
  if (!hub) return;
  // Only a list that is exactly "*" means all topics; inside a longer list it is passed on as a
  // topic name.
  if (topics == "*") {
    hub->UnSubscribeAllChannel(SubscriberId());
  } else {
    for (const auto& t : TopicList(topics)) hub->UnsubscribeChannel(t, SubscriberId());
  }
  std::lock_guard lk(mu_);
  // After a hub the list is forgotten, so a Config call that retargets must bring its topics again
  // to subscribe.
  topic_.clear();
}

foundation::Status InnerInput::Config(const std::string& id, const std::string& topics,
                                      const runtime::SubscribeCbFunc& callback) {
  bool retargeted = false;
  if (!id.empty()) {
    // Runs while ex_ still points to the old target; after the reset below there would be nothing
    // to unsubscribe from.
    innerProcessPre();
    {
      std::lock_guard lk(mu_);
      ex_.reset();
    }
    runtime::ObjectPtr found = FindPluginByID(id);
    if (!found) {
      runtime::Log()->WarnTypef(LogTypeStr, kNotFound, id);
      // An unknown id leaves the link without a target, and the topics of this call are not
      // stored.
      return {};
    }
    std::lock_guard lk(mu_);
    ex_ = found;
    retargeted = true;
  }
  if (!topics.empty() && topics != Topic()) {
    innerProcessPre();
    std::lock_guard lk(mu_);
    topic_ = topics;
  }
  const std::string list = Topic();
  const runtime::ObjectPtr target = Target();
  // Subscribing needs an id that was found in this same call. A call with topics alone ends here,
  // with the old topics unsubscribed and the new list stored.
  if (!retargeted || list.empty() || !target) return {};
  const Capabilities caps = Discover(target.get());
  // The choice between the target's own entry and its hub matches the one in innerProcessPre. Keep
  // the two alike, or a subscription would be removed by another way than it was made.
  if (caps.subscribe != nullptr && caps.hub == nullptr) {
    for (const auto& t : TopicList(list))
      caps.subscribe->SubscribeChannel(t, SubscriberId(), callback);
    return {};
  }
  const auto hub = GetSubscribeFromVal(target);
  if (!hub) return {};
  if (list == "*") {
    hub->SubscribeAllChannel(SubscriberId(), callback);
  } else {
    for (const auto& t : TopicList(list)) hub->SubscribeChannel(t, SubscriberId(), callback);
  }
  return {};
}

void InnerInput::SendTopic(std::string_view topic, const std::any& value) {
  if (IsReleased()) return;
  const runtime::ObjectPtr target = Target();
  if (!target) return;
  const Capabilities caps = Discover(target.get());
  foundation::Status st;
  // The data entry is preferred when a target offers both. Hubs are not tried here, unlike in
  // IntervalObject's Send.
  if (caps.dispatch != nullptr) {
    st = caps.dispatch->DispatchData(topic, std::any(static_cast<const void*>(this)), value,
                                     std::any());
  } else if (caps.send_kvs != nullptr) {
    const std::any values[] = {value};
    st = caps.send_kvs->SendKVs(topic, values);
  } else {
    runtime::Log()->WarnTypef(LogTypeStr, kNoSendKVs);
    return;
  }
  if (!st) runtime::Log()->WarnTypef(LogTypeStr, kDispatchFailed, LogTypeStr, st.error().text);
}

void InnerInput::SendTopicFunc(std::string_view topic, const ReportFill& fill) {
  // Checked first so that fill is not run without a target. SendTopic looks the target up again,
  // as it may be gone by then.
  if (!Target()) return;
  std::string templ;
  {
    std::lock_guard lk(mu_);
    templ = templ_;
  }
  SendTopic(topic, std::any(MakeReport(templ, fill)));
}

// --- IntervalObject
// -------------------------------------------------------------------------------

std::shared_ptr<IntervalObject> NewIntervalObject() { return std::make_shared<IntervalObject>(); }

// Leaves plug_id_ alone, so once this target is destroyed, Target falls back to the configured id.
void IntervalObject::SetPlug(const runtime::ObjectPtr& target) {
  std::lock_guard lk(mu_);
  plug_ = target;
}

std::string IntervalObject::GetWarningStatus() const {
  std::lock_guard lk(mu_);
  return plug_.expired() ? std::string(kNoPlugId) : std::string();
}

std::uint32_t IntervalObject::CheckDNA() { return DrawDNA(objdna_); }

void IntervalObject::SetReleaseFlag(int value) {
  release_flag_.store(value);
  if (value == 1) period_.Release();
}

foundation::Status IntervalObject::ReloadConf(const foundation::SuperValue& conf,
                                              const LinkFunc& status_fn, const LinkFunc& start,
                                              const LinkFunc& status_fn_shutdown) {
  if (conf.IsNil()) return {};
  conf.CheckStrFunc("id", [&](const std::string& id) {
    runtime::ObjectPtr found = FindPluginByID(id);
    std::lock_guard lk(mu_);
    plug_id_ = id;
    plug_ = found;
  });
  conf.CheckStrFunc("topic", [&](const std::string& topic) {
    std::lock_guard lk(mu_);
    topic_ = topic;
  });
  // The interval comes after id and topic, so a task started here sends to the new target.
  conf.CheckExistsIntFunc("interval", [&](std::int64_t seconds) {
    period_.Change(
        seconds, kIntervalTaskPrefix, [this] { return CheckDNA(); }, status_fn, start,
        status_fn_shutdown);
  });
  return {};
}

std::optional<LinkTarget> IntervalObject::Target() {
  runtime::ObjectPtr target;
  std::string id;
  {
    std::lock_guard lk(mu_);
    target = plug_.lock();
    id = plug_id_;
  }
  if (!target && !id.empty()) {
    target = FindPluginByID(id);
    if (target) {
      std::lock_guard lk(mu_);
      // Stored only if the id is still the one looked up, so a concurrent reload is not
      // overwritten.
      if (plug_id_ == id) plug_ = target;
    }
  }
  if (!target) return std::nullopt;
  return TargetOf(std::move(target));
}

// Tries the data entry, then a hub, then the key-value sender, and returns at the first one
// present, even if it fails. make is called once, and only when a way exists, so a missing target
// costs no report.
foundation::Status IntervalObject::Send(const std::function<std::any()>& make) {
  std::string id;
  std::string topic;
  {
    std::lock_guard lk(mu_);
    id = plug_id_;
    topic = topic_;
  }
  auto target = Target();
  if (!target) return foundation::Fail(foundation::Sprintf(kPlugMissing, id));
  const Capabilities& caps = target->caps;
  // The sender is a const void pointer, since this class is not a runtime::Object; ProjBasePlugin
  // passes an Object pointer instead. A receiver must cast the std::any to the matching type.
  const std::any sender(static_cast<const void*>(this));
  if (caps.dispatch != nullptr) return caps.dispatch->DispatchData(topic, sender, make(), {});
  std::shared_ptr<runtime::SubscribeCenter> hub;
  if (caps.get_subscriber != nullptr) hub = caps.get_subscriber->GetSubscriber();
  if (hub || caps.hub != nullptr) {
    // The hub handed out by GetSubscriber goes first and is kept alive by the local shared
    // pointer. If it is null, the target itself is used when it is a hub.
    runtime::SubscribeCenter* center = hub ? hub.get() : caps.hub;
    // A count of 0 means no subscriber took the data, which is reported as a failed push.
    if (center->DispatchData(topic, sender, make(), {}) > 0) return {};
    return foundation::Fail(foundation::Sprintf(kPushFailed, topic));
  }
  if (caps.send_kvs != nullptr) {
    const std::any values[] = {make()};
    return caps.send_kvs->SendKVs(topic, values);
  }
  return foundation::Fail(foundation::Sprintf(kNoPushWay, id));
}

void IntervalObject::SendStatus(std::string_view text) {
  (void)Send([text] { return std::any(std::string(text)); });
}

foundation::Status IntervalObject::SendStatusFunc(const ReportFill& fill) {
  // There is no template in this record, so fill starts from an empty object. The reference to
  // fill is used within this call alone.
  return Send([&fill] { return std::any(MakeReport({}, fill)); });
}

}  // namespace plugin
