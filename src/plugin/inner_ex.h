#pragma once
// InnerEx: the link from a plug-in to another plug-in named by id. It subscribes a callback at
// the target, delivers byte blocks, values and JSON reports to it, and can run a periodic task
// for its owner. The link never owns its target: it looks the id up in the plug-in group when
// it first needs it (and again after a failed lookup, or once the target is gone) and keeps a
// weak reference with the target's capabilities, found once.
//
// Threading: configuration comes from the owner's configuration task, deliveries from any task
// at the same time; a small lock per link keeps the id, the texts and the target whole. No lock
// is held while the target, a hub or a callback runs.
#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/error.h"
#include "foundation/super_value.h"
#include "plugin/capabilities.h"
#include "plugin/delivery.h"
#include "plugin/link_period.h"
#include "plugin/plugin_interfaces.h"
#include "runtime/hub.h"
#include "runtime/registry.h"

namespace plugin {

// Completes a report before it is sent.
using ReportFill = std::function<void(foundation::SuperValue& report)>;

// What the reports of a link are made from, shared by InnerEx and InnerOutput: the owning
// plug-in (it must outlive the link), the JSON template and the link's serial (the key of its
// periodic task). Thread-safe; its own small lock is never held while anything else runs.
class LinkReport {
 public:
  void SetOwner(runtime::Object* owner);
  runtime::Object* Owner() const;
  // Stores the template; true when it differs from the one before.
  bool SetTempl(std::string templ);
  // The template with its placeholders filled (FillReportTemplate).
  std::string FilledTempl() const;
  // A new report from the template (CreateReportJSON).
  foundation::SuperValue NewReport() const;
  // The link's serial, drawn from NewObjectDNA on first use.
  std::uint32_t CheckDNA();

 private:
  std::pair<std::string, runtime::Object*> Snapshot() const;

  mutable std::mutex mu_;
  runtime::Object* owner_ = nullptr;
  std::string templ_;
  std::atomic<std::uint32_t> objdna_{0};
};

// The target of a link: the one kept while it lives, else the plug-in its id names now, which
// is kept (with its capabilities) unless the id changed during the lookup. mu guards kept, caps
// and id; it is not held during the lookup.
std::optional<LinkTarget> ResolveLinkTarget(std::mutex& mu, std::weak_ptr<runtime::Object>& kept,
                                            Capabilities& caps, const std::string& id);

class InnerEx {
 public:
  InnerEx() = default;
  ~InnerEx() = default;
  InnerEx(const InnerEx&) = delete;
  InnerEx& operator=(const InnerEx&) = delete;

  // --- Configuration -------------------------------------------------------------------------
  // Target ("id", or the whole value when it is not an object), "templ" ($$name$$ filled),
  // "topic" (the send topic) and "topic-prefix". No configuration: nothing.
  foundation::Status ReloadConf(const foundation::SuperValue& conf);
  // "topic" (only when not empty) and "interval" (seconds) of the periodic task.
  foundation::Status ReloadTaskConf(const foundation::SuperValue& conf, const LinkFunc& tick,
                                    const LinkFunc& start, const LinkFunc& stop);
  foundation::Status ReloadConfAndSubscribe(const foundation::SuperValue& conf,
                                            const runtime::SubscribeCbFunc& callback);
  bool ConfIsChanged() const;
  // The owner gives "$plugid$" and the link's text; it must outlive the link.
  void ConfigOwnerPlug(runtime::Object* owner);
  void SetPlug(const runtime::ObjectPtr& target);
  std::uint32_t CheckDNA();
  // Drops the remembered subscription, then sends and subscribes nothing more; the periodic
  // task ends at its next run. Final.
  void Release();
  bool IsReleased() const { return release_flag_.load() == 1; }

  std::string GetTempl() const;
  std::string String() const;
  std::string StatusString() const;
  std::string PlugID() const;
  std::string TaskTopic() const;

  // --- Subscription ------------------------------------------------------------------------
  // Subscribes to the member "topic" with $$name$$ and the file-name placeholders filled.
  foundation::Status SubscribeFromConf(const foundation::SuperValue& conf,
                                       const runtime::SubscribeCbFunc& callback);
  // Subscribes the link itself (one remembered subscription) on the prefixed topic.
  foundation::Status Subscribe(std::string_view topic, const runtime::SubscribeCbFunc& callback);
  void UnSubscribePre();
  // Subscribes any subscriber id and remembers nothing; gives the full (prefixed) topic.
  foundation::Result<std::string> SubscribeEx(std::string_view topic, const std::any& subscriber,
                                              const runtime::SubscribeCbFunc& callback);
  void UnSubscribeEx(std::string_view topic, const std::any& subscriber);

  // --- Delivery: nothing once released or while no target is found ------------------------
  void OutputBufferEx(const ByteBlock& block, const std::any& sender, const std::any& tag);
  void OutputBufferTag(const ByteBlock& block, const std::any& tag);
  void OutputTaskBuffer(const ByteBlock& block);
  void SendTopicBuffer(std::string_view topic, const ByteBlock& block);
  void DispatchData(std::string_view topic, const std::any& sender, const std::any& data,
                    const std::any& tag);
  void SendTopic(std::string_view topic, const ReportFill& fill);
  void SendTaskTopic(const ReportFill& fill);

  // Log type of the link's warnings; set by the owner.
  void SetTypeStr(std::string type);
  // Where the periodic task is scheduled (the default time wheel unless a test says so).
  void ConfigScheduler(FixedIntervalScheduler scheduler) {
    period_.ConfigScheduler(std::move(scheduler));
  }

 private:
  enum class OnNoWay : std::uint8_t { kQuiet, kWarn };
  enum class OnError : std::uint8_t { kIgnore, kLog };
  enum class SenderFor : std::uint8_t { kAllWays, kDataEntryOnly };

  std::optional<LinkTarget> CheckTarget();
  void SetTargetId(const std::string& id);
  void Deliver(std::string_view topic, const std::any& sender, SenderFor sender_for,
               const std::any& data, const std::any& tag, WayOrder order, OnNoWay no_way,
               OnError on_error);
  void SendReport(std::string topic, const ReportFill& fill);
  std::string WithPrefix(std::string_view topic) const;  // under mu_
  std::string TypeStr() const;
  // The link subscribes under its own address, so one link holds one remembered subscription.
  std::any SubscriberId() const { return std::any(static_cast<const void*>(this)); }

  mutable std::mutex mu_;
  LinkReport report_;
  std::string type_str_;
  std::weak_ptr<runtime::Object> plug_;
  Capabilities caps_;  // of plug_, valid while it lives
  std::string plug_id_;
  std::string subscribe_topic_;
  std::string topic_prefix_;
  std::string task_topic_;
  bool conf_is_changed_ = false;
  std::atomic<int> release_flag_{0};
  LinkPeriod period_;
};

// The template with its placeholders filled: the file-name placeholders, then "$plugid$"
// (the owner's GetPlugID, empty without one) and "$now$" (local yyyy-mm-dd hh:mm:ss).
std::string FillReportTemplate(std::string_view templ, runtime::Object* owner);
// The report a template makes: the filled template parsed as JSON, or a new empty object
// when the template is empty or not JSON.
foundation::SuperValue CreateReportJSON(std::string_view templ, runtime::Object* owner);

}  // namespace plugin
