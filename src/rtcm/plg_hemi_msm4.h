#pragma once
// PlgGnssHemi2RTCM ("gnss.utils.hemi.2rtcm"): a Hemisphere receiver's byte stream in, an RTCM 3
// MSM4 stream out. Message 16 channels are gathered into epochs keyed by their time of week
// rounded to 0.1 s; each closed epoch gets the fixed quarter-cycle phase corrections and goes
// out as MSM4 frames, systems in ascending order, in blocks of a little over 2048 bytes or
// less, each ending at a frame boundary. Only the very last frame of an epoch has the
// multiple-message bit 0.
//
// The phase offset taken off each signal to fit the MSM4 fine-phase field is kept per
// satellite and signal across epochs and moved only on loss of lock; a cell whose offset must
// move while the receiver still reports lock goes out with lock time 0, so the transmitted
// phase never jumps while the lock indicator says it held.
//
// Threading: with "syncflag" non-zero a block is converted on the delivering task; with 0 it is
// queued on DefaultWorkers under the group "<id>_convert". The conversion state is shared with
// queued tasks; settings are replaced whole under a lock.
#include <any>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "gnss/obs_epoch.h"
#include "rtcm/msm_raw_obs.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "plugin/plg_base.h"
#include "plugin/plugin_interfaces.h"
#include "runtime/monitor.h"
#include "runtime/registry.h"

namespace rtcm {

// The phase offset (whole cycles, in metres) taken off each signal of each satellite so that
// its phase fits the MSM4 fine-phase field, kept from epoch to epoch. An offset moves only on
// loss of lock (the epoch's lock time went down or the phase was missing); one that must move
// while lock held sends that cell with lock time 0.
class PhaseOffsetKeeper {
 public:
  // The set was made from the epoch (its phases carry this epoch's own offsets).
  void Apply(RtcmRawMsmObs& set, const gnss::GnssXqObsEpoch& epoch);

 private:
  struct State {
    bool valid = false;
    double cp = 0;
    std::int64_t lock_ms = 0;
  };
  std::array<std::array<std::array<State, 32>, 64>, 7> state_{};
};

class PlgGnssHemi2RTCM : public plugin::PlgBase,
                         public plugin::IDispatchData,
                         public foundation::IReloadConf,
                         public runtime::IObjectNotify {
 public:
  static constexpr std::string_view kTypeKey = "gnss.utils.hemi.2rtcm";

  PlgGnssHemi2RTCM();
  ~PlgGnssHemi2RTCM() override;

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
foundation::Result<runtime::ObjectPtr> CreatePlgGnssHemi2RTCMFunc(runtime::CreateArgs args);

}  // namespace rtcm
