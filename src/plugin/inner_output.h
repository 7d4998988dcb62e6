#pragma once
// InnerOutput: the one-way output and status link from a plug-in to another plug-in named by
// id, with a topic, a tag, a JSON template and a reporting period. It never subscribes, never
// logs, and ignores delivery errors. Its tagged block sends skip the target's data entry.
//
// Threading: as InnerEx; configuration from the owner's task, deliveries and periodic ticks
// from any task, a small lock per link, none held while the target runs.
#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/super_value.h"
#include "plugin/delivery.h"
#include "plugin/inner_ex.h"
#include "plugin/link_period.h"
#include "plugin/plugin_interfaces.h"
#include "runtime/registry.h"

namespace plugin {

class InnerOutput {
 public:
  // Completes a report and answers whether to send it.
  using ReportFillIf = std::function<bool(foundation::SuperValue& report)>;

  InnerOutput() = default;
  InnerOutput(const InnerOutput&) = delete;
  InnerOutput& operator=(const InnerOutput&) = delete;

  // "id" (looked up again on every non-empty id), "topic" and "tag" (only when not empty),
  // "templ" (whenever present, as it stands) and "interval" (seconds; tick, start and stop as
  // InnerEx::ReloadTaskConf). No configuration: nothing.
  foundation::Status ReloadConf(const foundation::SuperValue& conf, const LinkFunc& tick,
                                const LinkFunc& start, const LinkFunc& stop);
  // Final: deliveries stop at once and the periodic task ends at its next run.
  void Release();
  bool IsReleased() const { return release_flag_.load() == 1; }
  void SetPlug(const runtime::ObjectPtr& target);
  void ConfigOwnerPlug(runtime::Object* owner);
  std::uint32_t CheckDNA();
  std::string OutputTopic() const;
  std::string PlugID() const;
  std::string GetTempl() const;

  // --- Delivery: nothing once released or while no target is found ------------------------
  void OutputBuffer(const ByteBlock& block);
  void OutputBufferTag(const ByteBlock& block, const std::any& tag);
  void OutputBufferEx(const ByteBlock& block, const std::any& sender, const std::any& tag);
  // An empty topic is the output topic; an empty tag is the configured "tag" text.
  void OutputData(std::string_view topic, const std::any& data, const std::any& sender,
                  const std::any& tag);
  void SendStatus(std::string_view text);
  void SendJsonFunc(std::string_view topic, const ReportFillIf& fill);
  void SendStatusFuncEx(const ReportFillIf& fill);
  void SendStatusFunc(const ReportFill& fill);

  void ConfigScheduler(FixedIntervalScheduler scheduler) {
    period_.ConfigScheduler(std::move(scheduler));
  }

 private:
  std::optional<LinkTarget> CheckTarget();
  void Deliver(std::string_view topic, const std::any& sender, const std::any& data,
               const std::any& tag, WayOrder order);

  mutable std::mutex mu_;
  LinkReport report_;
  std::weak_ptr<runtime::Object> plug_;
  Capabilities caps_;  // of plug_, valid while it lives
  std::string plug_id_;
  std::string topic_;
  std::string out_tag_;
  std::atomic<int> release_flag_{0};
  LinkPeriod period_;
};

}  // namespace plugin
