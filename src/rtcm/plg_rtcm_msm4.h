#pragma once
// PlgGnssRTCM2Msm4 ("gnss.utils.rtcm.2msm4"): an RTCM 3 byte stream in, a pure MSM4 stream out.
// MSM4 and MSM7 messages (1074/1077 to 1124/1127) are gathered into epochs by their time of
// week; an epoch closes when a message of another time arrives or a message has the
// multiple-message bit 0. Each closed epoch goes out as MSM4 frames narrowed to the configured
// systems and signals, systems in ascending order, at most 64 cells per frame, only the very
// last frame with the multiple-message bit 0. Every other message (station, ephemeris, MSM5,
// MSM6...) is dropped. Phases keep the input's value: no quarter-cycle correction is applied,
// but the whole-cycle offset that fits them into the MSM4 field is held per satellite and signal
// across epochs (see PhaseOffsetKeeper), so a re-encoded phase never jumps under held lock.
//
// Threading: with "syncflag" non-zero a block is converted on the delivering task; with 0 it is
// queued on DefaultWorkers under the group "<id>_convert". Settings are replaced whole under a
// lock.
#include <any>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "plugin/plg_base.h"
#include "plugin/plugin_interfaces.h"
#include "runtime/monitor.h"
#include "runtime/registry.h"

namespace rtcm {

class PlgGnssRTCM2Msm4 : public plugin::PlgBase,
                         public plugin::IDispatchData,
                         public foundation::IReloadConf,
                         public runtime::IObjectNotify {
 public:
  static constexpr std::string_view kTypeKey = "gnss.utils.rtcm.2msm4";

  PlgGnssRTCM2Msm4();
  ~PlgGnssRTCM2Msm4() override;

  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  // A non-empty ByteBlock is converted (or queued); anything else is ignored.
  foundation::Status DispatchData(std::string_view topic, const std::any& sender,
                                  const std::any& data, const std::any& tag) override;
  // 2: reconfigure (a SuperValue, else "非法的JSON配置"); 1: release.
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  bool OnInputSubscribeCallback(const std::any& sender, const std::string& topic,
                                const std::any& subscriber_id, const std::any& data,
                                const std::any& tag, bool& stop);
  foundation::Status Close() override;

  int syncflag() const { return syncflag_.load(); }
  std::string taskkey_convert() const;
  std::vector<std::uint8_t> SigWl(std::string_view key) const;  // by configuration key

  struct Conversion;

 private:
  void ReleasePlugin();

  std::atomic<int> syncflag_{0};
  mutable std::mutex mu_;
  std::string taskkey_convert_;
  bool configured_ = false;
  std::shared_ptr<runtime::MonitorSpeedSizeRec> monitor_recv_;
  std::shared_ptr<runtime::MonitorSpeedSizeRec> monitor_send_;
  std::shared_ptr<Conversion> conv_;
};

// A new plug-in; a first argument that is a std::string is its id.
foundation::Result<runtime::ObjectPtr> CreatePlgGnssRTCM2Msm4Func(runtime::CreateArgs args);

}  // namespace rtcm
