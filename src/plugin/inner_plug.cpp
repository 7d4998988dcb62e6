/*
 * Holds a weak reference to one target plug-in, with its capabilities, and forwards deliveries,
 * subscriptions and pick-one calls to it. Each of these calls starts at Target(), which returns
 * the kept target or looks it up again by id. The LinkTarget it returns owns a strong pointer, so
 * the target outlives the call even if the link is reconfigured meanwhile. mu_ guards id, target
 * and capabilities, and is free again before the forwarded call runs.
 */
#include "plugin/inner_plug.h"

#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"
#include "plugin/delivery.h"
#include "plugin/plug_loader.h"
#include "runtime/logger.h"

namespace plugin {

namespace {
// The placeholders are filled in order, so a changed text must keep matching the arguments at its
// call site.
constexpr std::string_view kDispatchError = "[%s]分发数据出现异常:%s";
constexpr std::string_view kNoKVsWarning = "发送插件不支持ISendKVs";
constexpr std::string_view kReleasedError = "当前插件已经被释放";
constexpr std::string_view kEmptyTopicError = "请指定订阅主题!";
constexpr std::string_view kNoTargetError = "[%s]找不到对应的插件进行订阅";
constexpr std::string_view kCannotSubscribeError = "[%s]插件[%v]不能进行阅";
}  // namespace

void InnerPlug::ConfigOwnerPlug(runtime::Object* owner) {
  std::lock_guard lk(mu_);
  owner_ = owner;
}

void InnerPlug::Release() {
  // The id is kept on purpose of use: UnSubscribeEx does not test the flag and can find the target
  // again through it.
  release_flag_.store(1);
  std::lock_guard lk(mu_);
  plug_.reset();
  caps_ = {};
}

// The target's id as configured may be a command with its password; pages show this text.
std::string InnerPlug::StatusString() const {
  std::lock_guard lk(mu_);
  const std::string id = foundation::MaskSecretValue(plug_id_);
  // A target that has died and one that was never found read the same: the masked id followed by
  // NULL.
  if (auto target = plug_.lock()) {
    return foundation::Sprintf("[%s]%v", id, ObjectText(target.get()));
  }
  return foundation::Sprintf("[%s]NULL", id);
}

bool InnerPlug::ReloadConf(const foundation::SuperValue& conf) {
  if (conf.IsNil()) return false;
  if (!conf.IsObject()) {
    ConfigInnerPlugId(conf.String());
    return false;
  }
  conf.CheckStrFunc("id", [this](const std::string& id) { ConfigInnerPlugId(id); });
  return false;
}

void InnerPlug::ConfigInnerPlug(const runtime::ObjectPtr& target) {
  // The configured id is left alone. Once this target dies, Target() falls back to a lookup by
  // that id.
  Capabilities caps = Discover(target.get());
  std::lock_guard lk(mu_);
  plug_ = target;
  caps_ = caps;
}

void InnerPlug::ConfigInnerPlugId(const std::string& id) {
  {
    std::lock_guard lk(mu_);
    // Returning early also protects a target set through ConfigInnerPlug from being replaced when
    // the same configuration arrives again. On a new link the id is empty, so an empty id changes
    // nothing.
    if (id == plug_id_) return;
  }
  // Looked up without the lock, so other callers are not held up. The id is stored even when
  // nothing is found, which lets Target() try again on a later call.
  runtime::ObjectPtr found = FindPluginByID(id);
  Capabilities caps = Discover(found.get());
  std::lock_guard lk(mu_);
  plug_id_ = id;
  plug_ = found;
  caps_ = caps;
}

runtime::ObjectPtr InnerPlug::GetPlg() const {
  std::lock_guard lk(mu_);
  return plug_.lock();
}

std::optional<LinkTarget> InnerPlug::Target() {
  std::string id;
  {
    std::lock_guard lk(mu_);
    // The capabilities are valid only while the target lives, so they are handed out together with
    // the strong pointer.
    if (auto kept = plug_.lock()) return LinkTarget{std::move(kept), caps_};
    id = plug_id_;
  }
  if (id.empty()) return std::nullopt;
  runtime::ObjectPtr found = FindPluginByID(id);
  if (!found) return std::nullopt;
  Capabilities caps = Discover(found.get());
  std::lock_guard lk(mu_);
  // The id may have changed during the unlocked lookup. If "a" was being looked up while "b" was
  // configured, keeping the result would tie the id "b" to the plug-in "a"; this call yields
  // nothing and the next one starts from "b".
  if (plug_id_ != id) return std::nullopt;
  plug_ = found;
  caps_ = caps;
  return LinkTarget{std::move(found), caps};
}

runtime::ObjectPtr InnerPlug::CheckGetPlug() {
  auto target = Target();
  return target ? target->obj : nullptr;
}

bool InnerPlug::GradeOne(const std::any& item, int grade, std::span<const std::any> args) {
  auto target = Target();
  if (!target || target->caps.pick_one == nullptr) return false;
  target->caps.pick_one->GradeOne(item, grade, args);
  return true;
}

bool InnerPlug::ReleaseOne(const std::any& item, std::span<const std::any> args) {
  // The target is resolved anew on each call, so an item goes back to the target that is current
  // now, which after a reconfiguration need not be the one that picked it.
  auto target = Target();
  if (!target || target->caps.pick_one == nullptr) return false;
  target->caps.pick_one->ReleaseOne(item, args);
  return true;
}

std::any InnerPlug::PickOne(std::span<const std::any> args) {
  auto target = Target();
  if (!target) return {};
  if (target->caps.pick_one != nullptr) return target->caps.pick_one->PickOne(args);
  return std::any(target->obj);
}

void InnerPlug::DispatchData(std::string_view topic, const std::any& sender, const std::any& data,
                             const std::any& tag) {
  if (IsReleased()) return;
  auto target = Target();
  if (!target) return;
  const auto way = ChooseWay(target->caps, kEntryOrder);
  // A missing target is passed over in silence, but a target that can take no data is logged under
  // its id. Failed deliveries are logged under the type text instead.
  if (!way) {
    runtime::Log()->WarnTypef(PlugID(), kNoKVsWarning);
    return;
  }
  if (auto status = DeliverBy(*way, target->caps, topic, sender, data, tag); !status) {
    std::string type;
    {
      // Copied so that the lock is not held while the logger runs.
      std::lock_guard lk(mu_);
      type = type_str_;
    }
    runtime::Log()->WarnTypef(type, kDispatchError, type, status.error().text);
  }
}

foundation::Result<std::string> InnerPlug::SubscribeEx(std::string_view topic,
                                                       const std::any& subscriber,
                                                       const runtime::SubscribeCbFunc& callback) {
  // The cheap checks come first, so a released link or an empty topic never causes a lookup. The
  // first failing check decides the error text.
  if (IsReleased()) return foundation::Fail(std::string(kReleasedError));
  if (topic.empty()) return foundation::Fail(std::string(kEmptyTopicError));
  auto target = Target();
  if (!target) return foundation::Fail(foundation::Sprintf(kNoTargetError, PlugID()));
  if (!SubscribeOn(*target, std::string(topic), subscriber, callback)) {
    return foundation::Fail(
        foundation::Sprintf(kCannotSubscribeError, PlugID(), ObjectText(target->obj.get())));
  }
  return std::string(topic);
}

void InnerPlug::UnSubscribeEx(std::string_view topic, const std::any& subscriber) {
  auto target = Target();
  if (!target) return;
  (void)UnsubscribeOn(*target, std::string(topic), subscriber);
}

void InnerPlug::SetTypeStr(std::string type) {
  std::lock_guard lk(mu_);
  type_str_ = std::move(type);
}

std::string InnerPlug::PlugID() const {
  std::lock_guard lk(mu_);
  return plug_id_;
}

}  // namespace plugin
