#pragma once
// The older plug-in base, still embedded by the system plug-ins and many GNSS plug-in types:
// ProjBasePlugin (id, serial, release flag, one input subscription at a target plug-in and one
// periodic status report to a status target), InnerInput (a stand-alone input link over a
// comma-separated topic list) and IntervalObject (a stand-alone periodic status sender).
//
// Targets are found by plug-in id in the plug-in group and held weakly: nothing here keeps a
// plug-in alive. Threading: configuration runs on the reconfiguring task while periodic runs
// and deliveries run on others; one lock per record guards the fields, and it is never held
// while a target, a hub or a callback runs.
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
#include "plugin/capabilities.h"
#include "plugin/inner_ex.h"
#include "plugin/link_period.h"
#include "plugin/plugin_interfaces.h"
#include "runtime/hub.h"
#include "runtime/registry.h"

namespace plugin {

// The periodic status task of the older records: a wall-clock aligned task named
// "<prefix><serial>" whose runs end once the generation moved on or the owner was released.
// A period of 0 or less calls stop at once; the old task then ends without a second stop.
class StatusPeriod {
 public:
  StatusPeriod();
  ~StatusPeriod();  // later runs end quietly
  StatusPeriod(const StatusPeriod&) = delete;
  StatusPeriod& operator=(const StatusPeriod&) = delete;

  void Change(std::int64_t seconds, std::string_view task_prefix,
              const std::function<std::uint32_t()>& serial, const LinkFunc& tick,
              const LinkFunc& start, const LinkFunc& stop);
  void Release();
  std::int64_t Interval() const;
  std::int64_t Generation() const;
  void ConfigScheduler(FixedIntervalScheduler scheduler);

 private:
  struct Shared {
    std::atomic<std::int64_t> generation{0};
    std::atomic<bool> released{false};
    std::atomic<bool> gone{false};
    std::atomic<std::int64_t> stopped_below{0};
  };
  std::shared_ptr<Shared> shared_;
  std::atomic<std::int64_t> interval_{0};
  FixedIntervalScheduler scheduler_;
};

class ProjBasePlugin : public runtime::Object, public IPlugin_SetID, public IPlugin_IsRelease {
 public:
  ProjBasePlugin() = default;
  ProjBasePlugin(const ProjBasePlugin&) = delete;
  ProjBasePlugin& operator=(const ProjBasePlugin&) = delete;

  std::string String() const { return PlugId(); }
  // Sets the id and draws the serial when there is none.
  void SetPlugID(std::string_view id) override;
  std::string PlugId() const;
  void SetReleaseFlag(int value);
  int ReleaseFlag() const { return release_flag_.load(); }
  bool IsRelease() const override { return release_flag_.load() == 1; }
  std::uint32_t CheckDNA();
  std::uint32_t PlugDNA() const { return plug_dna_.load(); }

  runtime::ObjectPtr StatusEx() const;
  std::string StatusExId() const;
  std::int64_t StatusExInterval() const { return status_period_.Interval(); }
  std::int64_t StatusExTaskDNA() const { return status_period_.Generation(); }
  std::string StatusOutTempl() const;
  std::string StatusExTopic() const;
  void SetStatusEx(const runtime::ObjectPtr& target);

  runtime::ObjectPtr InputEx() const;
  std::string InputExTopic() const;
  std::string InputExSubId() const;

  // Removes the input subscription; the topic and target are forgotten only when the target
  // offered a way to remove it.
  void ReleaseInput();
  // Makes the subscriber id "<id>(<type of obj>)-<8 characters>" when there is none.
  void CheckMakeInputExSubId(const runtime::Object* obj);
  // "input"."id" and "input"."topic" (each only when not empty); subscribes the callback, a
  // runtime::SubscribeCbFunc held in the std::any, when the input changed. Never fails.
  foundation::Status ReloadInputConf(const foundation::SuperValue& conf, const std::any& callback);

  // "" without a status id, "<id>(<address>)" with a target, "<id>(nil)" without.
  std::string StatusOStatusString() const;
  // The members of "status_o": "templ" (present), "id" and "topic" (not empty), "interval"
  // (present, seconds; runs "plugin_<serial>" calling status_fn). Never fails.
  foundation::Status ReloadStatusOConf(const foundation::SuperValue& conf,
                                       const LinkFunc& status_fn, const LinkFunc& start,
                                       const LinkFunc& status_fn_shutdown);
  // Sends to the status target by the first way it offers (data entry, its hub, itself as a
  // hub, key-value sender); nothing without a target or a way.
  void SendStatus(std::string_view text);
  // The report: the template parsed into a new object (empty when not JSON), then fill.
  void SendStatusFunc(const ReportFill& fill);

  // Where the status task is scheduled (the default time wheel unless a test says so).
  void ConfigScheduler(FixedIntervalScheduler scheduler) {
    status_period_.ConfigScheduler(std::move(scheduler));
  }

 private:
  std::optional<LinkTarget> StatusTarget();
  void Unsubscribe(const runtime::ObjectPtr& target, const std::string& topic,
                   const std::string& subid, bool* done);

  mutable std::mutex mu_;
  std::string plug_id_;
  std::atomic<std::uint32_t> plug_dna_{0};
  std::atomic<int> release_flag_{0};
  std::weak_ptr<runtime::Object> input_ex_;
  std::string input_ex_topic_;
  std::string input_ex_subid_;
  std::weak_ptr<runtime::Object> status_ex_;
  std::string status_ex_id_;
  std::string status_ex_topic_;
  std::string status_out_templ_;
  StatusPeriod status_period_;
};

class InnerInput {
 public:
  InnerInput() = default;
  InnerInput(const InnerInput&) = delete;
  InnerInput& operator=(const InnerInput&) = delete;

  std::string Name;        // set by the owner; shown by String
  std::string LogTypeStr;  // log type of the link's warnings

  void Release();
  bool IsReleased() const { return release_flag_.load() == 1; }
  bool Valid() const;
  // "InnerInput-0x...-<Name>".
  std::string String() const;
  // Without a configuration nothing; else "templ" (present), "id" and "topic" to Config.
  foundation::Status ReloadConf(const foundation::SuperValue& conf,
                                const runtime::SubscribeCbFunc& callback);
  // A non-empty id retargets (looked up afresh each time) and resubscribes every topic of the
  // comma-separated list ("*": every topic of the target's hub). Never fails.
  foundation::Status Config(const std::string& id, const std::string& topics,
                            const runtime::SubscribeCbFunc& callback);
  // Unsubscribes the link from its topics at its target.
  void innerProcessPre();
  // Data entry, else key-value sender; warnings under LogTypeStr.
  void SendTopic(std::string_view topic, const std::any& value);
  void SendTopicFunc(std::string_view topic, const ReportFill& fill);

  std::string Topic() const;
  runtime::ObjectPtr Target() const;

 private:
  std::any SubscriberId() const { return std::any(static_cast<const void*>(this)); }

  mutable std::mutex mu_;
  std::weak_ptr<runtime::Object> ex_;
  std::string topic_;
  std::string templ_;
  std::atomic<int> release_flag_{0};
};

std::shared_ptr<InnerInput> NewInnerInput();

class IntervalObject {
 public:
  IntervalObject() = default;
  IntervalObject(const IntervalObject&) = delete;
  IntervalObject& operator=(const IntervalObject&) = delete;

  void SetPlug(const runtime::ObjectPtr& target);
  // "" with a target, else "plugid不存在".
  std::string GetWarningStatus() const;
  std::uint32_t CheckDNA();
  // "id" (not empty; looked up at once), "topic" (not empty), "interval" (present; runs
  // "obj_<serial>"). Never fails.
  foundation::Status ReloadConf(const foundation::SuperValue& conf, const LinkFunc& status_fn,
                                const LinkFunc& start, const LinkFunc& status_fn_shutdown);
  void SendStatus(std::string_view text);
  // Errors: "[<id>]插件不存在", the target's error, "推送[<topic>]消息失败" for a hub nobody
  // took it from, "[<id>]不支持推送".
  foundation::Status SendStatusFunc(const ReportFill& fill);
  void SetReleaseFlag(int value);
  std::int64_t Interval() const { return period_.Interval(); }
  std::int64_t IntervalDNA() const { return period_.Generation(); }
  void ConfigScheduler(FixedIntervalScheduler scheduler) {
    period_.ConfigScheduler(std::move(scheduler));
  }

 private:
  std::optional<LinkTarget> Target();
  foundation::Status Send(const std::function<std::any()>& make);

  mutable std::mutex mu_;
  std::atomic<std::uint32_t> objdna_{0};
  std::weak_ptr<runtime::Object> plug_;
  std::string plug_id_;
  std::string topic_;
  std::atomic<int> release_flag_{0};
  StatusPeriod period_;
};

std::shared_ptr<IntervalObject> NewIntervalObject();

}  // namespace plugin
