#pragma once
// What the plug-ins that send an RTCM 3 MSM4 stream made from another stream share
// (PlgGnssHemi2RTCM from a Hemisphere receiver, PlgGnssRTCM2Msm4 from MSM4/MSM7): the plug-in
// shell (monitor records, the settings "syncflag", "navisys-filter", "bd3-enable" and the
// signal lists, links, conversion on the delivering task or queued, release) and the step that
// turns one closed observation epoch into MSM4 frames. Each closed epoch goes out narrowed to
// the configured systems and signals, systems in ascending order, at most 64 cells per frame,
// in blocks of a little over 2048 bytes or less, each ending at a frame boundary; only the very
// last frame actually sent has the multiple-message bit 0.
//
// Input a conversion holds only until later input shows what it is goes on as the end of input
// would send it once the input has been silent for the conversion's wait on the clock: a timer
// looks every kSilenceLook (SilenceLook).
//
// Threading: with "syncflag" non-zero a block is converted on the delivering task; with 0 it is
// queued on DefaultWorkers under the group "<id>_convert". The conversion state is shared with
// queued tasks, so a task still queued at release keeps it alive; settings are replaced whole
// under a lock and each block sees one consistent copy.
#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "gnss/hemi_plg_settings.h"
#include "gnss/obs_epoch.h"
#include "plugin/inner_ex.h"
#include "plugin/plg_base.h"
#include "plugin/plugin_interfaces.h"
#include "rtcm/msm_raw_codec.h"
#include "rtcm/msm_raw_epoch.h"
#include "rtcm/msm_raw_obs.h"
#include "rtcm/silence_look.h"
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

// A conversion's settings, copied whole for each block.
struct Msm4ConvertSettings {
  std::string id;      // the plug-in id, for the decoder's log lines
  std::string filter;  // "navisys-filter"
  std::uint8_t bd3_enable = 0;
  gnss::HemiSigLists sig;
  std::function<foundation::Time()> clock;  // none: the system clock
};

// The conversion state behind one plug-in: the input side is the derived type's, the MSM4 side
// is here. Owned jointly by the plug-in and its queued tasks; one block at a time.
class Msm4Conversion {
 public:
  Msm4Conversion() = default;
  Msm4Conversion(const Msm4Conversion&) = delete;
  Msm4Conversion& operator=(const Msm4Conversion&) = delete;
  virtual ~Msm4Conversion() = default;

  // Takes a copy of the settings, then hands the block to Input.
  void Convert(std::span<const std::uint8_t> block);
  // Before release, while the output is still there: what is held only until the input
  // shows what it is goes out as it stands.
  void Finish();
  // Release: the epoch being gathered is forgotten.
  void Drop();
  // What is held only until the input shows what it is goes on as Finish sends it once the
  // input has been silent for the conversion's wait on the clock.
  void LookForSilence();
  // Whether input is held to be judged; from any thread.
  bool Holding() const { return holding_.load(std::memory_order_relaxed); }

  // Written by the plug-in's configuration, read by each block.
  std::mutex settings_mu;
  Msm4ConvertSettings settings;
  std::shared_ptr<plugin::InnerEx> output;

 protected:
  // The block's bytes; closed epochs go to SendEpoch. Runs under the work lock.
  virtual void Input(std::span<const std::uint8_t> block) = 0;
  // Forgets the epoch being gathered. Runs under the work lock.
  virtual void Forget() = 0;
  // Sends what is held only until later input would judge it; nothing by default. Runs under
  // the work lock.
  virtual void Settle() {}
  // Settle, when the input has been silent for the conversion's wait by `now`; nothing by
  // default. Runs under the work lock.
  virtual void SettleIfSilent(foundation::Time /*now*/) {}
  // Whether input is held to be judged; none by default. Runs under the work lock.
  virtual bool Holds() const { return false; }
  // Phase corrections of one system's set before anything else is done to it; none by default.
  virtual void FixPhases(RtcmRawMsmObs& /*set*/, std::uint8_t /*sys*/) {}

  // Sends the epoch as MSM4 frames, whatever its time of week (0 included).
  void SendEpoch(const gnss::GnssXqObsEpoch& xq);
  // The settings as the block under way sees them.
  const Msm4ConvertSettings& cur() const { return cur_; }
  foundation::Time Now() const { return cur_.clock ? cur_.clock() : foundation::Now(); }
  // An empty epoch to gather into: the one last handed to Reuse, or a new one. An epoch sent
  // goes back through Reuse, so that gathering allocates nothing from epoch to epoch.
  std::unique_ptr<gnss::GnssXqObsEpoch> NewEpoch();
  void Reuse(std::unique_ptr<gnss::GnssXqObsEpoch> xq);

  // The GPS-UTC leap seconds of the data's date where the input has shown them; GLONASS times
  // are read and sent with them. None: today's count.
  std::optional<std::int32_t> leap_secs_;

 private:
  void Emit();
  void Flush();
  // Under the work lock: the settings for what follows.
  void TakeSettings();

  std::mutex work_mu_;
  std::atomic<bool> holding_{false};
  Msm4ConvertSettings cur_;
  foundation::BytesBuilder buf_;
  std::optional<RtcmRawMsm4> held_;  // the epoch's latest frame, sent once the next is known
  PhaseOffsetKeeper offsets_;
  // Kept from epoch to epoch (storage only): a new epoch's sets each cost an allocation and a
  // clear of some 70 KB, which on a worker's heap also went back to the system every time.
  RtcmRawObsEpoch epoch_;
  std::unique_ptr<gnss::GnssXqObsEpoch> spare_epoch_;
};

// The plug-in shell around a conversion; the derived type gives the type key and the
// conversion. Configuration and release from the loader's task, data from any task.
class Msm4ConvertPlg : public plugin::PlgBase,
                       public plugin::IDispatchData,
                       public foundation::IReloadConf,
                       public runtime::IObjectNotify {
 public:
  ~Msm4ConvertPlg() override;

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
  // Test seam: where the current time comes from.
  void ConfigClock(std::function<foundation::Time()> clock);
  std::string taskkey_convert() const;
  std::vector<std::uint8_t> SigWl(std::string_view key) const;  // by configuration key

 protected:
  explicit Msm4ConvertPlg(std::shared_ptr<Msm4Conversion> conv);

 private:
  void ReleasePlugin();

  std::atomic<int> syncflag_{0};
  mutable std::mutex mu_;
  std::string taskkey_convert_;
  bool configured_ = false;
  std::shared_ptr<runtime::MonitorSpeedSizeRec> monitor_recv_;
  std::shared_ptr<runtime::MonitorSpeedSizeRec> monitor_send_;
  std::shared_ptr<SilenceLook> silence_look_;  // made at the first configuration
  std::shared_ptr<Msm4Conversion> conv_;
};

}  // namespace rtcm
