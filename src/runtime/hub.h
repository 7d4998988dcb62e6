#pragma once
// SubscribeCenter: the topic publish/subscribe hub. Subscribers register a callback under a
// subscriber id on a topic, or on the catch-all topic that sees every dispatch first. A
// dispatch delivers inside the sender's call (synchronous hub) or queues one call per
// subscriber on the hub's own worker pool, keyed by subscriber id so that each subscriber
// gets its values one at a time in dispatch order (asynchronous hub).
// Subscribing, unsubscribing and dispatching are safe from any thread at any time; no lock is
// held while a callback runs. Settings (Config*) are made by the owner before dispatching.
#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/delivery_trail.h"
#include "runtime/monitor.h"
#include "runtime/registry.h"
#include "runtime/workers.h"

namespace runtime {

// (sender, topic, subscriber id, data, tag, stop flag) -> accepted. Setting the stop flag in
// a synchronous delivery ends the pass over the topic's remaining subscribers.
using SubscribeCbFunc =
    std::function<bool(const std::any& sender, const std::string& topic,
                       const std::any& subscriber_id, const std::any& data, const std::any& tag,
                       bool& stop)>;

class SubscribeCenter;

// Objects that take subscriptions themselves.
class ISubscribe {
 public:
  virtual ~ISubscribe() = default;
  virtual void SubscribeChannel(const std::string& topic, const std::any& subscriber_id,
                                const SubscribeCbFunc& callback) = 0;
};

class IUnSubscribe {
 public:
  virtual ~IUnSubscribe() = default;
  // True when the id was subscribed to the topic and is now removed.
  virtual bool UnsubscribeChannel(const std::string& topic, const std::any& subscriber_id) = 0;
};

// Objects that own or reach a hub.
class IGetSubscriber {
 public:
  virtual ~IGetSubscriber() = default;
  virtual std::shared_ptr<SubscribeCenter> GetSubscriber() = 0;
};

// One topic's record. Made by the first subscription and dropped with the last one (a
// delivery under way keeps its record until it ends).
class subscribeChannel {
 public:
  subscribeChannel(SubscribeCenter* owner, std::string id);

  const std::string& Id() const { return id_; }
  int SubscriberCount() const;
  int FailCount() const { return fail_cnt_.load(); }
  bool Dispatching() const;
  // Time of the last dispatch (zero when none) and the trace of the current or last
  // guarded dispatch.
  std::chrono::system_clock::time_point LastDispatchTime() const;
  std::string LastDispatchText() const;

  MonitorSpeedNTimeRec popMonitor;   // queued deliveries run
  MonitorSpeedNTimeRec pushMonitor;  // queued deliveries posted

 private:
  friend class SubscribeCenter;
  struct Sub {
    GroupKey key;
    std::any id;
    SubscribeCbFunc cb;
    bool in_call = false;  // called inside the dispatching call even on an asynchronous hub
  };
  using SubList = std::vector<std::shared_ptr<const Sub>>;

  std::shared_ptr<const SubList> Snapshot() const;

  std::atomic<std::int32_t> fail_cnt_{0};
  const std::string id_;
  SubscribeCenter* const owner_;

  mutable std::mutex subs_mu_;  // guards subs_ (copy-on-write: passes walk a snapshot)
  std::shared_ptr<const SubList> subs_;

  // Guarded (mode 0) dispatches take the busy flag in turn; owner_thread_ spots re-entry
  // from the thread that holds it.
  std::mutex guard_mu_;
  std::condition_variable guard_cv_;
  bool busy_ = false;
  std::atomic<std::uint64_t> owner_thread_{0};

  mutable std::mutex disp_mu_;  // guards the two fields below
  std::chrono::system_clock::time_point lastdisp_t_{};
  std::string lastdispstr_;
};

class SubscribeCenter : public Object, public ISubscribe, public IUnSubscribe {
 public:
  // Synchronous, dispatch mode 0; the delivery pool (5 to 1024 workers, 4096 queued calls
  // per subscriber) stays idle until asynchronous delivery is switched on.
  SubscribeCenter();
  // Stops the delivery pool: calls under way end, queued ones are dropped and counted (one
  // line on standard error tells how many).
  ~SubscribeCenter() override;
  SubscribeCenter(const SubscribeCenter&) = delete;
  SubscribeCenter& operator=(const SubscribeCenter&) = delete;

  // On: deliveries are queued per subscriber on the pool (started now); off: delivered in
  // the dispatching call (the pool is stopped, waiting for its workers).
  SubscribeCenter& ConfigASyncDispatch(bool on);
  // 0: one dispatch at a time per topic (re-entry from the dispatching thread gets -1);
  // 1: no guard, dispatches may overlap and nest.
  SubscribeCenter& ConfigDispMode(std::uint8_t mode);
  SubscribeCenter& ConfigASyncTaskMaxWorkNum(int n);
  SubscribeCenter& ConfigASyncTaskDefaultMaxQueue(int n);
  // How long a topic may stay in one dispatch (mode 0) before a wait for it, or a re-entry,
  // writes the warning line to standard error; 10 s unless told otherwise.
  SubscribeCenter& ConfigBlockedWarnAfter(std::chrono::nanoseconds span);
  int GetASyncTaskDefaultMaxQueue() const;
  // Queued deliveries held for all subscribers together stay at or below this.
  static constexpr int kMaxQueuedDeliveries = 65536;
  // Queued deliveries dropped by a stop of asynchronous delivery.
  std::int64_t DroppedDeliveries() const;
  bool IsAsync() const { return asynExec_.load(); }
  std::uint8_t DispMode() const { return DispMode_.load(); }

  // Adds or replaces the id's callback on the topic; then OnSubChannel(topic, count).
  void SubscribeChannel(const std::string& topic, const std::any& subscriber_id,
                        const SubscribeCbFunc& callback) override;
  // SubscribeChannel for a callback that only hands the data on and never waits: it is called
  // inside the dispatching call even while delivery is asynchronous, so a dispatch wakes no
  // pool worker for it, and it sees each dispatcher's items in that dispatcher's order. Calls
  // from dispatchers on different threads may overlap.
  void SubscribeChannelInCall(const std::string& topic, const std::any& subscriber_id,
                              const SubscribeCbFunc& callback);
  // The same on the catch-all topic, reported as "*".
  void SubscribeAllChannel(const std::any& subscriber_id, const SubscribeCbFunc& callback);
  bool UnsubscribeChannel(const std::string& topic, const std::any& subscriber_id) override;
  bool UnSubscribeAllChannel(const std::any& subscriber_id);
  // 0 for a topic without record (none is made).
  int ChannelSubscribeCount(const std::string& topic) const;

  // Delivers to the catch-all subscribers, then to the topic's. The result is the number of
  // accepted deliveries, each part counting -1 instead when its topic was busy (mode 0).
  int DispatchData(const std::string& topic, const std::any& sender, const std::any& data,
                   const std::any& tag);
  int DispatchSimple(const std::string& topic, const std::any& data);

  int ChannelCount() const;
  std::vector<std::string> GetChannelIDList() const;
  // Topics dispatched on less than d ago.
  std::vector<std::string> GetChannelIDListEx(std::chrono::nanoseconds d) const;
  using ChannelFilter = std::function<bool(const std::string&, const subscribeChannel&)>;
  using ChannelLess = std::function<bool(const subscribeChannel&, const subscribeChannel&)>;
  std::vector<std::shared_ptr<subscribeChannel>> ListChannelEx(const ChannelFilter& filter,
                                                               const ChannelLess& less) const;

  std::string ChannelStatusString(const std::string& topic) const;
  std::string ChannelDetails(int n) const;
  std::string StatusSimple() const;
  std::string StatusString() const;
  std::string TaskGroupStatusString(const std::any& subscriber_id) const;
  std::string String() const;

  // Optional hooks, set by the owner before use.
  SubscribeCbFunc OnFilter;  // false skips the delivery
  std::function<void(const std::string& topic, int count)> OnSubChannel;
  std::function<void(const std::string& topic, int count)> OnUnSubChannel;
  std::function<void(const std::any& sender, const std::string& topic,
                     const std::any& subscriber_id, const std::any& data, const std::any& tag)>
      OnPushFail;

  MonitorSpeedNTimeRec Monitor_Exec;  // callbacks run (filtered-out ones included)
  MonitorSpeedNTimeRec Monitor_Push;  // dispatch calls
  std::string Id;
  std::string Desc;

  MultiGroupTask& Task() { return task_; }

 private:
  std::shared_ptr<subscribeChannel> FindChannel(const std::string& topic) const;
  void Subscribe(subscribeChannel& ch, const std::string& shown, const std::any& subscriber_id,
                 const SubscribeCbFunc& callback);
  // Under the record's lock: the subscribers left (added); nothing when the id was not there.
  int AddSub(subscribeChannel& ch, const std::any& subscriber_id, const SubscribeCbFunc& callback,
             bool in_call = false);
  void Subscribe(const std::string& topic, const std::any& subscriber_id,
                 const SubscribeCbFunc& callback, bool in_call);
  std::optional<int> RemoveSub(subscribeChannel& ch, const std::any& subscriber_id);
  int Dispatch(const std::shared_ptr<subscribeChannel>& ch, const std::string& topic,
               const std::any& sender, const std::any& data, const std::any& tag);
  int GuardedPass(const std::shared_ptr<subscribeChannel>& ch, const std::string& topic,
                  const std::any& sender, const std::any& data, const std::any& tag);
  int Pass(const std::shared_ptr<subscribeChannel>& ch, const std::string& topic,
           const std::any& sender, const std::any& data, const std::any& tag, bool trace);
  // What a pass hands to every queued delivery.
  struct Payload {
    std::any sender;
    std::string topic;
    std::any data;
    std::any tag;
    DeliveryTrail::Hops trail;
  };
  bool Deliver(const std::shared_ptr<subscribeChannel>& ch,
               const std::shared_ptr<const subscribeChannel::Sub>& sub, const std::string& topic,
               const std::any& sender, const std::any& data, const std::any& tag, bool& stop,
               std::shared_ptr<const Payload>& payload);

  // True at most once a second: the refused-push line is written then.
  bool PushFailLineDue();

  std::atomic<bool> asynExec_{false};
  std::atomic<std::uint8_t> DispMode_{0};
  std::atomic<std::int64_t> next_push_fail_line_ns_{0};  // steady clock
  std::atomic<std::chrono::nanoseconds> blocked_warn_after_{std::chrono::seconds(10)};
  MultiGroupTask task_;
  mutable std::mutex map_mu_;
  std::unordered_map<std::string, std::shared_ptr<subscribeChannel>> listMap_;
  std::shared_ptr<subscribeChannel> allTopic_;
};

// A new hub: synchronous, mode 0.
std::shared_ptr<SubscribeCenter> NewSubscribeCenter();
// A new hub with asynchronous delivery on and mode 1.
std::shared_ptr<SubscribeCenter> NewSubscribeCenterASync();

// Subscribes through the target's own SubscribeChannel when it offers one (a hub does),
// else on the hub that IGetSubscriber gives; false when neither applies.
bool TrySubscribeChannel(Object* target, const std::string& topic, const std::any& subscriber_id,
                         const SubscribeCbFunc& callback);
// The same for removal; true when a way was found, whether or not the id was subscribed.
bool TryUnSubscribe(Object* target, const std::string& topic, const std::any& subscriber_id);

// The process-wide default hub (synchronous, mode 0), made on first use and never released.
// DefaultSubscribeCenter faults with "DefaultSubscribeCenter创建失败!!!" when it cannot be made.
bool CheckDefaultSubscribeCenter();
SubscribeCenter& DefaultSubscribeCenter();

}  // namespace runtime
