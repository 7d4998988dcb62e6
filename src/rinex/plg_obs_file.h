#pragma once
// ProjGNSSRTCMRinexV3ObsFilePlug ("gnss.rtcm.rinex.v3.obs.file"): keeps RINEX 3.04 observation
// files of the MSM observations in an RTCM 3 stream. Frames are decoded on the delivering task;
// messages within an hour of the clock and with valid satellite numbers go, in order, through
// the plug-in's own serial task group to its real-time observation writer. Frames the writer
// holds to judge their time are judged once the stream has been silent for the stream clock's
// wait (rtcm::kStreamSilence): a timer looks every rtcm::kSilenceLook.
#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plugin_interfaces.h"
#include "plugin/proj_base_plugin.h"
#include "rinex/obs_rt_writer.h"
#include "rtcm/log_gate.h"
#include "rtcm/rtcm3_raw_buf.h"
#include "rtcm/silence_look.h"
#include "runtime/registry.h"

namespace rinex {

class ProjGNSSRTCMRinexV3ObsFilePlug
    : public plugin::ProjBasePlugin,
      public foundation::IReloadConf,
      public runtime::IObjectNotify,
      public plugin::IDispatchData,
      public plugin::IPlugUtils,
      public plugin::IHttpStatus,
      public std::enable_shared_from_this<ProjGNSSRTCMRinexV3ObsFilePlug> {
 public:
  static constexpr std::string_view kTypeKey = "gnss.rtcm.rinex.v3.obs.file";
  // Messages further than this from the clock are refused.
  static constexpr std::int64_t kMaxTimeGapSecs = 3600;
  using Clock = std::function<foundation::Time()>;

  // "write-epoch-num", "filename" (an empty text clears it), "writeIntervalSecs",
  // "fixInterval", "start_utc_time", the status members and the input. The first call makes
  // the writer.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  foundation::Status DispatchData(std::string_view topic, const std::any& sender,
                                  const std::any& data, const std::any& tag) override;
  ProjGNSSRTCMRinexV3ObsFilePlug();
  ~ProjGNSSRTCMRinexV3ObsFilePlug() override;
  std::string GetPluginID() const override { return PlugId(); }
  int GetReleaseFlag() const override { return ReleaseFlag(); }
  plugin::HttpAnswer OnHttpStatus(plugin::PlgHttpRec& rec) override;
  foundation::SuperValue StatusJSON() const;
  // The periodic report's members: "plugid" and "write-delay-secs".
  void FillReport(foundation::SuperValue& report) const;

  bool OnInputSubscribeCallback(const std::any& sender, const std::string& topic,
                                const std::any& subscriber_id, const std::any& data,
                                const std::any& tag, bool& stop);
  // Writes the epoch in assembly and the open block after every record taken before, on the
  // writer's group, without waiting for it: any thread, a task of that group included. The
  // file is complete when the result is ready (a caller off the group may wait for it).
  std::shared_future<void> CloseCurrentFile();

  std::shared_ptr<GnssRinexObs3xWriterRt> Writer() const;
  std::string LastWarning() const;
  foundation::Time LastRtcmT() const;
  // Records the writer's group refused (a full queue): counted and logged, never written.
  std::int64_t RefusedRecords() const { return refusedRecords_.load(); }
  // Test seam: where the current time comes from (the writer's clock too).
  void ConfigClock(Clock clock);

 private:
  void onRtcmBuf(std::span<const std::uint8_t> frame);
  // Posts a task to the plug-in's serial group (caller holds mu_), counted until it ends.
  foundation::Status postToGroup(std::function<void()> task);
  // Hands a record to the writer on the plug-in's serial group (caller holds mu_).
  void post(rtcm::GnssRtcmData rec);
  foundation::Time Now() const { return clock_ ? clock_() : foundation::Now(); }

  mutable std::mutex mu_;
  std::unique_ptr<rtcm::Rtcm3RawBuf> rtcmRaw_;
  std::shared_ptr<GnssRinexObs3xWriterRt> writer_;
  foundation::Time lastRtcmT_;
  foundation::Time lastDataT_;
  foundation::Time startUtcTime_;
  std::string filename_;
  // The writer's intervals as last configured, for the status page: the writer's own are
  // its input task's.
  std::int64_t fixInterval_ = 0;
  foundation::Duration writeInterval_{};
  std::string lastWarning_;
  Clock clock_;
  std::atomic<std::int64_t> refusedRecords_{0};
  // The writer judges what it holds over a silence, on its group; made with the writer.
  std::shared_ptr<rtcm::SilenceLook> silenceLook_;
  rtcm::LogGate refusedLog_{5, std::chrono::seconds(60)};  // a flood of refusals logs a few
  // Settings for the writer waiting for its group; shared with the tasks posted there.
  struct SettingsBox;
  const std::shared_ptr<SettingsBox> settings_;
};

foundation::Result<runtime::ObjectOwner> CreateProjGNSSRTCMRinexV3ObsFilePlugFunc(
    runtime::CreateArgs args);

}  // namespace rinex
