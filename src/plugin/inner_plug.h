#pragma once
// InnerPlug: the lightest reference from a plug-in to another plug-in named by id. Its owner
// passes the topic with each call. Besides delivery (data entry, then key-value sender; never a
// hub) and subscription, it forwards the pick-one operations of a load-balancing target, so a
// plug-in can take a member from a group plug-in, grade it and give it back without knowing
// the group's type.
//
// Threading: a small lock keeps the id and the target whole; nothing is held while the target
// runs. The pick-one operations guard nothing: that is the target's business.
#include <any>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/super_value.h"
#include "plugin/capabilities.h"
#include "plugin/inner_ex.h"
#include "runtime/hub.h"
#include "runtime/registry.h"

namespace plugin {

class InnerPlug {
 public:
  InnerPlug() = default;
  InnerPlug(const InnerPlug&) = delete;
  InnerPlug& operator=(const InnerPlug&) = delete;

  void ConfigOwnerPlug(runtime::Object* owner);
  // Final for delivery and subscription; unsubscription still works.
  void Release();
  bool IsReleased() const { return release_flag_.load() == 1; }
  std::string StatusString() const;
  // The target id ("id", or the whole value when it is not an object). Always false.
  bool ReloadConf(const foundation::SuperValue& conf);
  void ConfigInnerPlug(const runtime::ObjectPtr& target);
  // A new id is looked up at once; the same id keeps the kept target.
  void ConfigInnerPlugId(const std::string& id);
  // The kept target, without a lookup.
  runtime::ObjectPtr GetPlg() const;
  // The kept target, else a lookup by a non-empty id (a found target is kept).
  runtime::ObjectPtr CheckGetPlug();

  // false without a target or when it does not balance; else forwarded and true.
  bool GradeOne(const std::any& item, int grade, std::span<const std::any> args);
  bool ReleaseOne(const std::any& item, std::span<const std::any> args);
  // The target's pick when it balances, else the target itself (as a runtime::ObjectPtr);
  // nothing without a target.
  std::any PickOne(std::span<const std::any> args);

  void DispatchData(std::string_view topic, const std::any& sender, const std::any& data,
                    const std::any& tag);
  foundation::Result<std::string> SubscribeEx(std::string_view topic, const std::any& subscriber,
                                              const runtime::SubscribeCbFunc& callback);
  void UnSubscribeEx(std::string_view topic, const std::any& subscriber);

  void SetTypeStr(std::string type);
  std::string PlugID() const;

 private:
  std::optional<LinkTarget> Target();

  mutable std::mutex mu_;
  runtime::Object* owner_ = nullptr;
  std::string type_str_;
  std::weak_ptr<runtime::Object> plug_;
  Capabilities caps_;  // of plug_, valid while it lives
  std::string plug_id_;
  std::atomic<int> release_flag_{0};
};

}  // namespace plugin
