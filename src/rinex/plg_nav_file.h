#pragma once
// ProjGNSSRTCMRinexV3EphFilePlug ("gnss.rtcm.rinex.v3.eph.file"): keeps RINEX 3.03 navigation
// files of the broadcast ephemerides in an RTCM 3 stream, with the ionosphere messages 31 to 34
// in their headers. Frames are decoded on the delivering task; the stream's MSM epoch times (or
// "start_utc_time" before the first one) resolve the ephemerides' weeks. Files are named and
// written by the navigation writer, whose own lock lets other tasks flush and read the newest
// file (CheckGetLatestFile) while the stream runs.
#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plugin_interfaces.h"
#include "plugin/proj_base_plugin.h"
#include "rinex/nav_writer.h"
#include "rtcm/rtcm3_raw_buf.h"
#include "rtcm/rtcm_eph.h"
#include "runtime/registry.h"

namespace rinex {

class ProjGNSSRTCMRinexV3EphFilePlug
    : public plugin::ProjBasePlugin,
      public foundation::IReloadConf,
      public runtime::IObjectNotify,
      public plugin::IDispatchData,
      public plugin::IPlugUtils,
      public plugin::IHttpStatus,
      public std::enable_shared_from_this<ProjGNSSRTCMRinexV3EphFilePlug> {
 public:
  static constexpr std::string_view kTypeKey = "gnss.rtcm.rinex.v3.eph.file";
  // How long, on the clock, records that came before the stream's first epoch (and without a
  // start time) wait for it: a live stream with epochs every 30 s or oftener shows its first in
  // time, a replay within its first blocks. Past it they are dated by the clock; the close and
  // the release end the wait too.
  static constexpr std::chrono::seconds kFirstEpochWait{60};

  ProjGNSSRTCMRinexV3EphFilePlug();
  ~ProjGNSSRTCMRinexV3EphFilePlug() override;

  // "filename", "writer-cache-size" (a size text; one that does not read is refused with a
  // warning and the size kept), "start_utc_time", the status members and the input.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  foundation::Status DispatchData(std::string_view topic, const std::any& sender,
                                  const std::any& data, const std::any& tag) override;
  std::string GetPluginID() const override { return PlugId(); }
  int GetReleaseFlag() const override { return ReleaseFlag(); }
  plugin::HttpAnswer OnHttpStatus(plugin::PlgHttpRec& rec) override;
  foundation::SuperValue StatusJSON() const;

  bool OnInputSubscribeCallback(const std::any& sender, const std::string& topic,
                                const std::any& subscriber_id, const std::any& data,
                                const std::any& tag, bool& stop);
  // "" before the first ephemeris; else the newest file's on-disk name, its cache written out
  // (records waiting for the stream's week are not in it yet).
  std::string CheckGetLatestFile();
  // Writes out the cache of every navigation file, with the records still held for the stream's
  // week dated as well as can be.
  void CloseCurrentFile();
  GnssRinexEph3xWriterBase& GetWriter() { return *writer_; }

  foundation::Time LastRtcmT() const;

  // Where the current time comes from (the system clock unless a test says so): the arrival
  // time of frames and whether the stream's epochs are the clock's.
  using Clock = std::function<foundation::Time()>;
  void ConfigClock(Clock clock);

 private:
  void input(std::span<const std::uint8_t> bytes);
  void onRtcmBuf(std::span<const std::uint8_t> frame);
  // Whether the record waits for the stream's week: in a replay timed by its epochs alone (not
  // live, no start time), any before the first epoch (at most kFirstEpochWait) and a GLONASS
  // one until the week is learnt; and one whose week depends on its sender's habit
  // (EphStreamWeek::Doubtful).
  bool waitsForWeek(const rtcm::RtcmEph& e) const;
  void writeEph(std::shared_ptr<rtcm::RtcmEph> eph, const foundation::Time& at);
  void releaseHeld();
  void releaseHeldNow();
  // Whether records wait for a first epoch longer than kFirstEpochWait; releaseOverdue
  // releases them then.
  bool firstEpochOverdue() const;
  void releaseOverdue();
  foundation::Time now() const { return clock_ ? clock_() : foundation::Now(); }

  // Records waiting for the stream's week (waitsForWeek) until it is learnt.
  struct HeldEph {
    std::vector<std::uint8_t> frame;
    foundation::Time at;    // the stream's time when it came
    foundation::Time came;  // the clock's
  };
  static constexpr std::size_t kMaxHeld = 4096;
  static constexpr std::chrono::hours kHoldAtMost{6};
  // Epochs this near the clock are a live stream's, not a replay's.
  static constexpr std::chrono::hours kLiveWithin{1};

  // Serialises deliveries (the decoder and the stream times); the writer has its own lock.
  mutable std::mutex mu_;
  std::unique_ptr<rtcm::Rtcm3RawBuf> rtcmRaw_;
  std::unique_ptr<GnssRinexEph3xWriterRt> writer_;
  foundation::Time lastRecvRtcmT_;
  foundation::Time lastRtcmT_;
  foundation::Time startUtcTime_;
  rtcm::EphStreamWeek streamWeek_;
  std::vector<HeldEph> held_;
  std::string filename_;
  Clock clock_;
};

foundation::Result<runtime::ObjectOwner> CreateProjGNSSRTCMRinexV3EphFilePlugFunc(
    runtime::CreateArgs args);

}  // namespace rinex
