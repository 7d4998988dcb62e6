#pragma once
// ProjGNSSRTCMAnalyzerPlug ("gnss.rtcm.analyzer"): watches the RTCM 3 stream of one mount point
// and keeps its data-centre record up to date: a signal-strength text per epoch, the station
// position from 1005/1006, a position from a remote positioning service while the stream gives
// none, and a sky-plot text from a remote sky-plot service. Each result also goes out as a
// status record; epochs with too few BeiDou satellites are kept as warning copies.
//
// Threading: decoding, epoch ends and 1005/1006 run on the delivering task under mu_;
// positioning runs on the shared workers in the record's own group (one at a time), sky plots in
// the process-wide group "skyplot_req". Texts are replaced whole under mu_; no lock is held
// while a remote call, a log line or a status delivery runs. Made by MakeOwner.
#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "ntrip/data_center.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plugin_interfaces.h"
#include "plugin/proj_base_plugin.h"
#include "rtcm/msm_epoch.h"
#include "rtcm/rtcm3_raw_buf.h"
#include "runtime/registry.h"

namespace analysis {

class ProjGNSSRTCMAnalyzerPlug : public plugin::ProjBasePlugin,
                                 public foundation::IReloadConf,
                                 public runtime::IObjectNotify,
                                 public plugin::IHttpStatus,
                                 public std::enable_shared_from_this<ProjGNSSRTCMAnalyzerPlug> {
 public:
  static constexpr std::string_view kTypeKey = "gnss.rtcm.analyzer";
  static constexpr std::string_view kSkyPlotGroup = "skyplot_req";
  static constexpr int kSkyPlotParallel = 100;
  // Configured intervals never go below this, so a stream cannot flood the services.
  static constexpr foundation::Duration kMinInterval = std::chrono::seconds(10);

  using Clock = std::function<foundation::Time()>;

  ProjGNSSRTCMAnalyzerPlug();
  ~ProjGNSSRTCMAnalyzerPlug() override = default;

  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  plugin::HttpAnswer OnHttpStatus(plugin::PlgHttpRec& rec) override;
  plugin::HttpStatusReads ReadOnlyStatus() const override;

  // Decodes one byte block; other data is ignored. Always true.
  bool OnInputSubscribeCallback(const std::any& sender, const std::string& topic,
                                const std::any& subscriber_id, const std::any& data,
                                const std::any& tag, bool& stop);

  // The clock of every interval and time stamp (tests move it). Set before the first data.
  void ConfigClock(Clock now);

  // What the analyzer keeps for tests and pages.
  struct View {
    std::string record_id;
    double x = 0, y = 0, z = 0;  // the record's position
    int posi_lvl = 0;
    std::string snr, sky;
    foundation::Time last_posi_1005_t;
    double dc_x = 0, dc_y = 0, dc_z = 0;
    foundation::Duration spp_interval{}, skyplot_interval{}, rtcm_posi_interval{}, snr_interval{};
    std::string last_spp_hint, last_skyplot_result, last_skyplot_url, last_skyplot_warning;
    std::string confwarning;
    bool has_record = false;
  };
  View Snapshot() const;
  // The record being watched (the private one when none is configured); null when none.
  std::shared_ptr<ntrip::DCNtripSvrPojo> Record() const;

 private:
  struct Xyz {
    double x = 0, y = 0, z = 0;
    int lvl = 0;
  };
  foundation::Time Now() const;
  bool CheckFindNtripSvrPojo();  // under mu_
  Xyz RecordXyz() const;         // under mu_
  bool StoreRecordXyz(int level, double x, double y, double z);  // under mu_
  Xyz getDCXyz() const;          // under mu_
  void onFrame(std::span<const std::uint8_t> frame);
  void onEpoch(std::unique_ptr<rtcm::RtcmMsmEpoch> epoch);
  void onStation(std::span<const std::uint8_t> frame);
  void onPositioningCheck(std::span<const std::uint8_t> frame);
  void sppTask(std::vector<std::uint8_t> frame);
  void sppCall(std::vector<std::uint8_t> bytes);
  void skyPlotTask(std::shared_ptr<rtcm::RtcmMsmEpoch> epoch);
  void sendRecord(std::string_view type, const plugin::ReportFill& more);
  std::stop_token callStop();  // under mu_
  void warn(const std::string& text) const;

  mutable std::mutex mu_;
  Clock clock_;
  std::unique_ptr<rtcm::Rtcm3RawBuf> rtcmRaw;
  std::unique_ptr<rtcm::RtcmMsmEpochInput> epochlst;
  std::vector<std::unique_ptr<rtcm::RtcmMsmEpoch>> ended_;  // epochs finished by the last frame
  foundation::Time lastEpochRtcmT;
  std::string spp_url;
  foundation::Duration spp_interval{};
  std::vector<std::uint8_t> cache_rtcm;  // used only by the record's task group
  std::int64_t cache_rtcm_n = 0;
  foundation::Time last_spp_t;
  std::int64_t rtcm_posi_flag = 0;
  foundation::Duration rtcm_posi_interval{};
  foundation::Time last_rtcm_posi_t;
  std::string skyplot_url;
  std::string lastskyplot_url;
  foundation::Duration skyplot_interval{};
  std::string lastSkyPlotResult;
  std::string lastSppHintInfo;
  foundation::Time lastSnrT;
  foundation::Duration snrInterval{};
  std::int64_t snrType = 0;
  foundation::Time last_skyplot_t;
  std::shared_ptr<ntrip::DCNtripSvrPojo> dcPojo;
  std::string dc_id;
  std::string dc_pojo_id;
  double dc_x = 0, dc_y = 0, dc_z = 0;
  std::string dc_xyz_raw;
  std::string last_skyplot_warning;
  std::string warningFileDir;
  std::string confwarning;
  // Texts the record carries for the analyzer, and the exact position last stored into it
  // (the record shows its position to 4 decimals only).
  std::string rec_snr_, rec_sky_;
  foundation::Time rec_last_posi_1005_t_;
  Xyz rec_written_{};
  // Ends the remote calls in flight once released, so a service that never answers keeps
  // neither the analyzer nor a worker until the time-out. Drawn anew for calls made after the
  // release flag was set back.
  std::stop_source calls_stop_;
  // The private record lives in a data centre of its own that nothing else reaches.
  std::unique_ptr<ntrip::NtripSvrDC> ownDC_;
};

foundation::Result<runtime::ObjectOwner> CreateProjGNSSRTCMAnalyzerPlugFunc(runtime::CreateArgs args);

}  // namespace analysis
