#pragma once
// PlgExGroup ("plg.utils.ex.group"): a set of interchangeable target plug-ins handed out one at
// a time through IPickOne. A pick gives the valid member with the fewest current users; the
// caller grades it (a failure counts towards invalidating it) and gives it back. A member
// that fails five times in all, the last within 60 s of the start of its failure window, is
// left out until a good grade, a configuration or an HTTP reset makes it valid again.
//
// Members are runtime::Objects, so a caller can use a picked member as its target: data and
// subscriptions pass to the member's plug-in with the member's topic prefix.
//
// Threading: picks, grades and give-backs from any task; configuration from the loader and
// resets from request tasks. The member map is under one lock; counters and flags are atomic.
#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/lists.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "plugin/inner_plug.h"
#include "plugin/plg_base.h"
#include "plugin/plugin_interfaces.h"
#include "runtime/hub.h"
#include "runtime/registry.h"

namespace plugin {

class PlgExGroupItem : public runtime::Object,
                       public IDispatchData,
                       public runtime::ISubscribe,
                       public runtime::IUnSubscribe {
 public:
  using Clock = std::function<foundation::Time()>;
  static constexpr int kInvalidAfter = 5;  // failures in all
  static constexpr auto kWindow = std::chrono::seconds(60);

  PlgExGroupItem(std::string id, Clock clock);

  // "plgid" (target id), "topic-prefix" and "valid", each only when present.
  void ReloadConf(const foundation::SuperValue& entry);

  foundation::Status DispatchData(std::string_view topic, const std::any& sender,
                                  const std::any& data, const std::any& tag) override;
  void SubscribeChannel(const std::string& topic, const std::any& subscriber_id,
                        const runtime::SubscribeCbFunc& callback) override;
  bool UnsubscribeChannel(const std::string& topic, const std::any& subscriber_id) override;

  bool GetValid() const { return valid_.load() > 0 && loadflag_.load() != -1; }
  void SetValid(std::int8_t v) { valid_.store(v); }
  std::int32_t GetPickSeed() const { return cnt_.load(); }
  // Counts a failure; within the window of the first failure the fifth in all invalidates.
  void Invalid();
  void Release() {}
  std::string String() const { return "[PlgExGroupItem]" + id_; }

  const std::string& Id() const { return id_; }
  std::int32_t InvalidCnt() const { return invalidcnt_.load(); }
  std::int8_t RawValid() const { return valid_.load(); }

 private:
  friend class PlgExGroup;

  std::atomic<std::int32_t> invalidcnt_{0};
  std::atomic<std::int32_t> cnt_{0};
  const std::string id_;
  mutable std::mutex mu_;  // topic_prefix_ and lastinvalid_
  std::string topic_prefix_;
  InnerPlug inner_plg_;
  std::atomic<std::int8_t> loadflag_{0};
  std::atomic<std::int8_t> valid_{1};
  foundation::Time lastinvalid_;
  Clock clock_;
};

class PlgExGroup : public PlgBase,
                   public foundation::IReloadConf,
                   public runtime::IObjectNotify,
                   public IPickOne,
                   public IHttpDo,
                   public IHttpStatus {
 public:
  static constexpr std::string_view kTypeKey = "plg.utils.ex.group";
  using Clock = PlgExGroupItem::Clock;

  PlgExGroup();

  // "list": the member entries ("id", "plgid", "topic-prefix", "valid"); members the list no
  // longer names are removed. Never fails.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;

  // The member, as a runtime::ObjectPtr, or nothing (and a warning recorded).
  std::any PickOne(std::span<const std::any> args) override;
  void GradeOne(const std::any& item, int grade, std::span<const std::any> args) override;
  void ReleaseOne(const std::any& item, std::span<const std::any> args) override;

  HttpAnswer OnHttpDo(PlgHttpRec& rec) override;
  HttpAnswer OnHttpStatus(PlgHttpRec& rec) override;
  HttpStatusReads ReadOnlyStatus() const override;

  std::shared_ptr<PlgExGroupItem> Member(const std::string& id) const;
  std::vector<std::string> Warnings() const;
  // The clock of failure windows and warnings (the system clock unless a test says so); set
  // before the first configuration.
  void ConfigClock(Clock clock);

 private:
  void reloadGroup(const foundation::SuperValue& list);
  std::vector<std::shared_ptr<PlgExGroupItem>> Members() const;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<PlgExGroupItem>> lst_;
  Clock clock_;
  // Made with the group and never replaced, so that picks may record while the first
  // configuration runs; nothing is recorded before that configuration.
  foundation::SyncCycleList<std::string> warninglst_;
  std::atomic<bool> configured_{false};
};

// The member a pick handed out, from what PickOne gave; null for anything else.
std::shared_ptr<PlgExGroupItem> AsGroupItem(const std::any& item);

foundation::Result<runtime::ObjectOwner> CreatePlgExGroupFunc(runtime::CreateArgs args);

}  // namespace plugin
