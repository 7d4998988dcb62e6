/*
 * Connects one plug-in to another found by id, and carries subscriptions, byte blocks, values and
 * JSON reports to it. Configuration stores the id, topics and template. Each send or subscription
 * then resolves the target through CheckTarget, which reuses the weak reference or looks the id
 * up. Sends pick a way from the target's capabilities and go out through DeliverBy. The methods
 * share mu_, which is not recursive, so they copy what they need under it and release it before
 * calling one another or the target. Release ends sending and subscribing for good.
 */
#include "plugin/inner_ex.h"

#include "foundation/gofmt.h"
#include "foundation/process_numbers.h"
#include "foundation/secret_mask.h"
#include "foundation/time_text.h"
#include "plugin/plug_loader.h"
#include "runtime/app_vars.h"
#include "runtime/logger.h"

namespace plugin {

namespace {

// The arguments must match the format in order: the target's id here and in kNoTargetError, the
// link's log type and then the error text in kDispatchError, the id and then the target's text in
// kCannotSubscribeError.
constexpr std::string_view kNoWayWarning =
    "插件[%s]不支持IDispatchData/ISendKVs/IGetSubscriber/SubscribeCenter";
constexpr std::string_view kDispatchError = "[%s]分发数据出现异常:%s";
constexpr std::string_view kReleasedError = "当前插件已经被释放";
constexpr std::string_view kNoTargetError = "[%s]找不到对应的插件进行订阅";
constexpr std::string_view kNoTopicError = "没有设定订阅主题";
constexpr std::string_view kEmptyTopicError = "请指定订阅主题!";
constexpr std::string_view kCannotSubscribeError = "[%s]插件[%v]不能进行阅";

// Replaces from left to right and continues behind the inserted text, so a replacement that
// contains the searched text is not replaced again and the loop ends. An empty search text would
// match at every position, hence the early return.
std::string Replace(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

}  // namespace

// The steps run on each other's output: a "$now$" brought in by the plug-in id is filled too,
// while a "$plugid$" inside the time text could not be. An owner without GetPlugID gives an empty
// id.
std::string FillReportTemplate(std::string_view templ, runtime::Object* owner) {
  std::string text = ReplacePlaceholderForFileName(templ);
  std::string plug_id;
  if (auto* named = Discover(owner).get_plug_id) plug_id = named->GetPlugID();
  text = Replace(std::move(text), "$plugid$", plug_id);
  return Replace(std::move(text), "$now$", foundation::NowString());
}

// Text that fails to parse and text that parses to nil both fall through to the empty object.
// Other parsed values are returned as they are, so a template holding a JSON array gives an array.
foundation::SuperValue CreateReportJSON(std::string_view templ, runtime::Object* owner) {
  if (!templ.empty()) {
    if (auto parsed = foundation::NewSVFromBuf(FillReportTemplate(templ, owner));
        parsed && !parsed->IsNil()) {
      return *parsed;
    }
  }
  return foundation::NewSVObject();
}

void LinkReport::SetOwner(runtime::Object* owner) {
  std::lock_guard lk(mu_);
  owner_ = owner;
}

runtime::Object* LinkReport::Owner() const {
  std::lock_guard lk(mu_);
  return owner_;
}

bool LinkReport::SetTempl(std::string templ) {
  std::lock_guard lk(mu_);
  if (templ == templ_) return false;
  templ_ = std::move(templ);
  return true;
}

// Copies both values under one lock, so that they belong together and the filling, which calls
// into the owner, runs without the lock.
std::pair<std::string, runtime::Object*> LinkReport::Snapshot() const {
  std::lock_guard lk(mu_);
  return {templ_, owner_};
}

std::string LinkReport::FilledTempl() const {
  const auto [templ, owner] = Snapshot();
  return FillReportTemplate(templ, owner);
}

foundation::SuperValue LinkReport::NewReport() const {
  const auto [templ, owner] = Snapshot();
  return CreateReportJSON(templ, owner);
}

// Zero means that no serial is drawn yet. When two tasks race, one exchange wins and the other
// takes over its number: if A draws 7 and B draws 8 and A stores first, B's failed exchange loads
// 7 into dna and both return 7.
std::uint32_t LinkReport::CheckDNA() {
  std::uint32_t dna = objdna_.load();
  if (dna != 0) return dna;
  const std::uint32_t fresh = foundation::NewObjectDNA();
  return objdna_.compare_exchange_strong(dna, fresh) ? fresh : dna;
}

// --- Configuration ------------------------------------------------------------------------------

void InnerEx::SetTargetId(const std::string& id) {
  std::string old;
  {
    // An unchanged id ends here, so reloading the same configuration keeps the subscription and
    // the kept target.
    std::lock_guard lk(mu_);
    if (id == plug_id_) return;
    old = plug_id_;
  }
  // Has to come before plug_id_ and plug_ change, because the subscription is removed at the
  // target they still name. It locks mu_ itself, so the lock above must be released by now.
  UnSubscribePre();
  runtime::ObjectPtr found = FindPluginByID(id);
  std::lock_guard lk(mu_);
  plug_id_ = id;
  // The lookup may have found nothing; the weak reference is then empty and the next CheckTarget
  // looks the new id up again.
  plug_ = found;
  caps_ = Discover(found.get());
  conf_is_changed_ = true;
}

foundation::Status InnerEx::ReloadConf(const foundation::SuperValue& conf) {
  {
    // The flag describes the latest reload only: a new id or a different template sets it again
    // below, while the topic and the prefix are stored without touching it.
    std::lock_guard lk(mu_);
    conf_is_changed_ = false;
  }
  if (conf.IsNil()) return {};
  if (!conf.IsObject()) {
    SetTargetId(conf.String());
    return {};
  }
  conf.CheckStrFunc("id", [this](const std::string& id) { SetTargetId(id); });
  conf.CheckExistsStrFunc("templ", [this](const std::string& text) {
    // Only the $$name$$ placeholders are filled here, once per reload. The others stay in the
    // stored template until a report is made, so "$now$" gives the time of that report.
    if (report_.SetTempl(runtime::ReplacePlaceholder(text, "$$", "$$"))) {
      std::lock_guard lk(mu_);
      conf_is_changed_ = true;
    }
  });
  conf.CheckExistsStrFunc("topic", [this](const std::string& topic) {
    std::lock_guard lk(mu_);
    task_topic_ = topic;
  });
  conf.CheckExistsStrFunc("topic-prefix", [this](const std::string& prefix) {
    std::lock_guard lk(mu_);
    topic_prefix_ = prefix;
  });
  return {};
}

foundation::Status InnerEx::ReloadTaskConf(const foundation::SuperValue& conf, const LinkFunc& tick,
                                           const LinkFunc& start, const LinkFunc& stop) {
  if (conf.IsNil()) return {};
  conf.CheckStrFunc("topic", [this](const std::string& topic) {
    std::lock_guard lk(mu_);
    task_topic_ = topic;
  });
  conf.CheckExistsIntFunc("interval", [&](std::int64_t seconds) {
    // The lambda refers to tick, start and stop of this call, so it must not be kept beyond it.
    // The serial is passed as a function and drawn only when asked for.
    period_.Change(
        seconds, [this] { return CheckDNA(); }, tick, start, stop);
  });
  return {};
}

foundation::Status InnerEx::ReloadConfAndSubscribe(const foundation::SuperValue& conf,
                                                   const runtime::SubscribeCbFunc& callback) {
  (void)ReloadConf(conf);
  // Comes after the reload, so that the topic is subscribed at the new target and with the new
  // prefix.
  return SubscribeFromConf(conf, callback);
}

bool InnerEx::ConfIsChanged() const {
  std::lock_guard lk(mu_);
  return conf_is_changed_;
}

void InnerEx::ConfigOwnerPlug(runtime::Object* owner) { report_.SetOwner(owner); }

// Leaves plug_id_ alone: once this target is gone, CheckTarget looks up the plug-in with the
// configured id. Target and capabilities change under one lock, so no delivery sees a mixed pair.
void InnerEx::SetPlug(const runtime::ObjectPtr& target) {
  std::lock_guard lk(mu_);
  plug_ = target;
  caps_ = Discover(target.get());
}

void InnerEx::SetTypeStr(std::string type) {
  std::lock_guard lk(mu_);
  type_str_ = std::move(type);
}

std::string InnerEx::TypeStr() const {
  std::lock_guard lk(mu_);
  return type_str_;
}

std::uint32_t InnerEx::CheckDNA() { return report_.CheckDNA(); }

// Unsubscribes first, while the kept target is still at hand. The flag then stops new
// subscriptions and sends; UnSubscribeEx does not test it and can still take other subscribers
// off.
void InnerEx::Release() {
  UnSubscribePre();
  release_flag_.store(1);
  period_.Release();
  std::lock_guard lk(mu_);
  plug_.reset();
  caps_ = {};
}

std::string InnerEx::PlugID() const {
  std::lock_guard lk(mu_);
  return plug_id_;
}

std::string InnerEx::TaskTopic() const {
  std::lock_guard lk(mu_);
  return task_topic_;
}

std::string InnerEx::GetTempl() const { return report_.FilledTempl(); }

std::string InnerEx::String() const {
  if (runtime::Object* owner = report_.Owner(); owner != nullptr) {
    return foundation::Sprintf("%v(%s)-InnerEx", ObjectText(owner), ObjectTypeName(owner));
  }
  return foundation::Sprintf("%p-InnerEx", static_cast<const void*>(this));
}

// The target's id and the topic as configured may be commands with their passwords; pages
// show this text.
std::string InnerEx::StatusString() const {
  std::lock_guard lk(mu_);
  const std::string id = foundation::MaskSecretValue(plug_id_);
  // The locked pointer keeps the target alive while its type and address are printed. No lookup is
  // made here, so a target not found yet also shows as "(nil)".
  if (auto target = plug_.lock()) {
    return foundation::Sprintf("%s-%s(%p)-%s", id, ObjectTypeName(target.get()),
                               static_cast<const void*>(target.get()),
                               foundation::MaskSecretValue(task_topic_));
  }
  return foundation::Sprintf("%s(nil)", id);
}

// --- Target -------------------------------------------------------------------------------------

std::optional<LinkTarget> ResolveLinkTarget(std::mutex& mu, std::weak_ptr<runtime::Object>& kept,
                                            Capabilities& caps, const std::string& id) {
  std::string looked_up;
  {
    std::lock_guard lk(mu);
    if (auto target = kept.lock()) return LinkTarget{std::move(target), caps};
    // id refers to a member guarded by mu, so it is copied for the lookup. If "a" is looked up
    // while the id becomes "b", the comparison below drops the result; kept, it would serve "b"
    // for as long as "a" lives.
    looked_up = id;
  }
  runtime::ObjectPtr found = FindPluginByID(looked_up);
  if (!found) return std::nullopt;
  Capabilities found_caps = Discover(found.get());
  std::lock_guard lk(mu);
  if (id != looked_up) return std::nullopt;  // reconfigured meanwhile; the next call looks again
  kept = found;
  caps = found_caps;
  return LinkTarget{std::move(found), found_caps};
}

// Call without holding mu_, which is locked inside. plug_id_ is passed by reference and read only
// under that lock.
std::optional<LinkTarget> InnerEx::CheckTarget() {
  return ResolveLinkTarget(mu_, plug_, caps_, plug_id_);
}

// With prefix "dev/" the topic "up" becomes "dev/up", and an empty topic becomes "dev/" alone.
std::string InnerEx::WithPrefix(std::string_view topic) const {
  return topic_prefix_.empty() ? std::string(topic) : topic_prefix_ + std::string(topic);
}

// --- Subscription -------------------------------------------------------------------------------

foundation::Status InnerEx::SubscribeFromConf(const foundation::SuperValue& conf,
                                              const runtime::SubscribeCbFunc& callback) {
  if (conf.IsNil()) return {};
  std::string topic = runtime::ReplacePlaceholder(conf.AsString("topic", ""), "$$", "$$");
  return Subscribe(ReplacePlaceholderForFileName(topic), callback);
}

foundation::Status InnerEx::Subscribe(std::string_view topic,
                                      const runtime::SubscribeCbFunc& callback) {
  if (IsReleased()) return foundation::Fail(std::string(kReleasedError));
  std::string full;
  std::string id;
  {
    std::lock_guard lk(mu_);
    full = WithPrefix(topic);
    // The same full topic counts as done, and the callback given this time is not used.
    if (full == subscribe_topic_) return {};
    id = plug_id_;
  }
  // Resolved before the old subscription is dropped, so a missing target leaves that one
  // remembered.
  auto target = CheckTarget();
  if (!target) return foundation::Fail(foundation::Sprintf(kNoTargetError, id));
  UnSubscribePre();
  {
    std::lock_guard lk(mu_);
    subscribe_topic_ = full;
  }
  // An empty topic gets here only when another one was subscribed, which has just been dropped;
  // without one, the comparison above already returned success.
  if (full.empty()) return foundation::Fail(std::string(kNoTopicError));
  (void)SubscribeOn(*target, full, SubscriberId(), callback);
  return {};
}

void InnerEx::UnSubscribePre() {
  std::string topic;
  {
    std::lock_guard lk(mu_);
    topic = subscribe_topic_;
  }
  // The topic is forgotten only after the target confirmed the removal. With no target or a
  // refusal it stays remembered, and a later call tries again.
  if (topic.empty()) return;
  auto target = CheckTarget();
  if (!target) return;
  if (!UnsubscribeOn(*target, topic, SubscriberId())) return;
  std::lock_guard lk(mu_);
  // The lock was free during the call, so a Subscribe may have stored a new topic meanwhile, which
  // must not be cleared.
  if (subscribe_topic_ == topic) subscribe_topic_.clear();
}

foundation::Result<std::string> InnerEx::SubscribeEx(std::string_view topic,
                                                     const std::any& subscriber,
                                                     const runtime::SubscribeCbFunc& callback) {
  if (IsReleased()) return foundation::Fail(std::string(kReleasedError));
  // Tested before the prefix is added, since a prefix alone would make the full topic look set.
  if (topic.empty()) return foundation::Fail(std::string(kEmptyTopicError));
  std::string full;
  std::string id;
  {
    std::lock_guard lk(mu_);
    full = WithPrefix(topic);
    id = plug_id_;
  }
  auto target = CheckTarget();
  if (!target) return foundation::Fail(foundation::Sprintf(kNoTargetError, id));
  if (!SubscribeOn(*target, full, subscriber, callback)) {
    return foundation::Fail(
        foundation::Sprintf(kCannotSubscribeError, id, ObjectText(target->obj.get())));
  }
  return full;
}

// Adds no prefix, so pass the topic that SubscribeEx returned: "dev/up", not "up".
void InnerEx::UnSubscribeEx(std::string_view topic, const std::any& subscriber) {
  auto target = CheckTarget();
  if (!target) return;
  (void)UnsubscribeOn(*target, std::string(topic), subscriber);
}

// --- Delivery -----------------------------------------------------------------------------------

void InnerEx::Deliver(std::string_view topic, const std::any& sender, SenderFor sender_for,
                      const std::any& data, const std::any& tag, WayOrder order, OnNoWay no_way,
                      OnError on_error) {
  if (IsReleased()) return;
  // The result holds a strong reference, so the target outlives the delivery even if the link is
  // released or given another id meanwhile.
  auto target = CheckTarget();
  if (!target) return;
  const auto way = ChooseWay(target->caps, order);
  if (!way) {
    if (no_way == OnNoWay::kWarn) {
      runtime::Log()->WarnTypef(TypeStr(), kNoWayWarning, PlugID());
    }
    return;
  }
  // With kDataEntryOnly the other ways get an empty sender.
  const bool with_sender = sender_for == SenderFor::kAllWays || *way == Way::kDataEntry;
  auto status = DeliverBy(*way, target->caps, topic, with_sender ? sender : std::any(), data, tag);
  if (!status && on_error == OnError::kLog) {
    const std::string type = TypeStr();
    runtime::Log()->WarnTypef(type, kDispatchError, type, status.error().text);
  }
}

// Sends on the task topic as configured, without the prefix that SendTopicBuffer and DispatchData
// add.
void InnerEx::OutputBufferEx(const ByteBlock& block, const std::any& sender, const std::any& tag) {
  Deliver(TaskTopic(), sender, SenderFor::kAllWays, std::any(block), tag, kBlockOrder,
          OnNoWay::kWarn, OnError::kIgnore);
}

void InnerEx::OutputBufferTag(const ByteBlock& block, const std::any& tag) {
  Deliver(TaskTopic(), std::any(this), SenderFor::kAllWays, std::any(block), tag, kBlockOrder,
          OnNoWay::kQuiet, OnError::kIgnore);
}

void InnerEx::OutputTaskBuffer(const ByteBlock& block) {
  Deliver(TaskTopic(), std::any(), SenderFor::kAllWays, std::any(block), std::any(), kBlockOrder,
          OnNoWay::kWarn, OnError::kIgnore);
}

void InnerEx::SendTopicBuffer(std::string_view topic, const ByteBlock& block) {
  std::string full;
  {
    std::lock_guard lk(mu_);
    // Reads task_topic_ directly, because TaskTopic() would lock mu_ a second time.
    full = WithPrefix(topic.empty() ? std::string_view(task_topic_) : topic);
  }
  Deliver(full, std::any(this), SenderFor::kDataEntryOnly, std::any(block), std::any(), kValueOrder,
          OnNoWay::kWarn, OnError::kIgnore);
}

void InnerEx::DispatchData(std::string_view topic, const std::any& sender, const std::any& data,
                           const std::any& tag) {
  std::string full;
  {
    std::lock_guard lk(mu_);
    full = WithPrefix(topic.empty() ? std::string_view(task_topic_) : topic);
  }
  Deliver(full, sender, SenderFor::kAllWays, data, tag, kValueOrder, OnNoWay::kWarn, OnError::kLog);
}

void InnerEx::SendReport(std::string topic, const ReportFill& fill) {
  if (IsReleased()) return;
  auto target = CheckTarget();
  if (!target) return;
  // The way is chosen before the report is built, so fill does not run when the target cannot take
  // it.
  const auto way = ChooseWay(target->caps, kValueOrder);
  if (!way) {
    runtime::Log()->WarnTypef(TypeStr(), kNoWayWarning, PlugID());
    return;
  }
  foundation::SuperValue report = report_.NewReport();
  // Runs without the link's locks, so fill may call the link.
  if (fill) fill(report);
  auto status = DeliverBy(*way, target->caps, topic, std::any(this), std::any(report), std::any());
  if (!status) {
    const std::string type = TypeStr();
    runtime::Log()->WarnTypef(type, kDispatchError, type, status.error().text);
  }
}

void InnerEx::SendTopic(std::string_view topic, const ReportFill& fill) {
  SendReport(std::string(topic), fill);
}

void InnerEx::SendTaskTopic(const ReportFill& fill) { SendReport(TaskTopic(), fill); }

}  // namespace plugin
