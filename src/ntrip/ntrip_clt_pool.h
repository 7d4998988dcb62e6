#pragma once
// UtilNtripClient ("utils.ntrip.clt"): a light NTRIP 1.0 rover object for components that open
// and drop upstream connections often. Objects come from one process-wide pool and go back to
// it on Close, keeping their NtripClient, its transport and its settings, so a reused object
// only applies what changed. Driven through configuration, an event function, numbered actions
// (0 send a position, 1 open, 2 stop, 9 close, 100 status) and numbered texts (4096 the last
// disconnect reason).
//
// Threading: events run on the transport's tasks, concurrently with the holder's calls; opening
// after a configuration and the return to the pool run in the object's own DefaultWorkers
// group, in posting order. A closed object must not be used by its former holder.
#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "gnss/nmea.h"
#include "ntrip/ntrip_client.h"
#include "runtime/monitor.h"
#include "runtime/registry.h"

namespace ntrip {

// (sender, action code, arguments): the events of an object that reports what happens to it.
using ActionEventFunc =
    std::function<void(const std::any& sender, int code, std::span<const std::any> args)>;

// Takes the event function of an object; replaces the one before.
class IActionEventSetter {
 public:
  virtual ~IActionEventSetter() = default;
  virtual void SetActionEvent(ActionEventFunc fn) = 0;
};

// A GGA record handed to action 0 inside a foundation::Var.
class NmeaValue : public foundation::VarObject {
 public:
  explicit NmeaValue(gnss::NMEA n) : nmea(std::move(n)) {}
  gnss::NMEA nmea;
};

class UtilNtripClient : public runtime::Object,
                        public foundation::IReloadConf,
                        public foundation::IOperaAction,
                        public foundation::IGetString,
                        public IActionEventSetter,
                        public std::enable_shared_from_this<UtilNtripClient> {
 public:
  static constexpr std::string_view kTypeKey = "utils.ntrip.clt";
  static constexpr int kActSendNmea = 0, kActOpen = 1, kActStop = 2, kActClose = 9,
                       kActStatus = 100;
  static constexpr int kEvConnected = 0, kEvRecv = 1, kEvDisconnected = 2;
  static constexpr int kStrLastDis = 4096;

  // Made by the pool only.
  UtilNtripClient();
  ~UtilNtripClient() override;

  // Never fails; opens the client (on the object's group) when a setting changed.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  foundation::Status OperaAction(int code, std::span<const foundation::Var> args) override;
  std::string GetString(int code, std::span<const foundation::Var> args) override;
  void SetActionEvent(ActionEventFunc fn) override;
  // Queues the return to the pool behind any pending open of this object; the return waits
  // for an event under way to end.
  foundation::Status Close();

  std::shared_ptr<NtripClient> Client() const { return ntripclt_; }
  std::int64_t ConnN() const { return conn_n_.load(); }

 private:
  friend class UtilNtripClientPool;
  void Bind();
  void Emit(NtripClient& c, int code, std::span<const std::any> args);

  std::shared_ptr<NtripClient> ntripclt_;
  std::atomic<std::int64_t> conn_n_{0};
  mutable std::mutex mu_;  // the members below
  ActionEventFunc event_fn_;
  std::shared_ptr<runtime::MonitorSpeedSizeRec> monitor_recv_;
  std::string lastnmea_;
};

// The pool's counters: objects made, taken by the creator, returned by Close.
struct UtilNtripClientCounts {
  std::int32_t made = 0, get = 0, back = 0;
};
UtilNtripClientCounts UtilNtripClientPoolCounts();

// Takes an object from the pool; a configuration value as first argument is applied.
foundation::Result<runtime::ObjectOwner> CreateUtilsNtripClient(runtime::CreateArgs args);

}  // namespace ntrip
