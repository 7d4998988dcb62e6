#pragma once
// PlgGnssVrsDataAnalyzer ("gnss.vrsdata.analyzer"): watches the RTCM 3 stream that an NTRIP
// client plug-in ("ntrip.clt") receives from a caster of virtual reference stations. It measures
// the delay from the client's first position report to the first frame and to the first whole
// epoch, the age of every epoch, where the stream's reference station lies (1005) and how far
// that is from the client's position, and sends these as records on its output link; it keeps
// the newest 1024 warnings and serves a status page.
//
// Threading: input (subscription or DispatchData) is taken one delivery at a time under in_mu_;
// the 10-second report runs on the default time wheel's workers and the status page on the
// request's task. The fields those share sit under mu_; no lock of this plug-in is held while
// the client plug-in is asked for a value or a record is delivered. Made by MakeOwner
// (the input callback and the timer hold it weakly).
#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.h"
#include "foundation/lists.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "plugin/inner_ex.h"
#include "plugin/plg_base.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plugin_interfaces.h"
#include "rtcm/msm_epoch.h"
#include "rtcm/rtcm3_raw_buf.h"
#include "runtime/registry.h"
#include "runtime/timer_cron.h"

namespace analysis {

class PlgGnssVrsDataAnalyzer : public plugin::PlgBase,
                               public plugin::IDispatchData,
                               public foundation::IReloadConf,
                               public runtime::IObjectNotify,
                               public plugin::IHttpStatus,
                               public std::enable_shared_from_this<PlgGnssVrsDataAnalyzer> {
 public:
  static constexpr std::string_view kTypeKey = "gnss.vrsdata.analyzer";
  static constexpr std::int32_t kMaxWarnings = 1024;
  static constexpr foundation::Duration kCheckInterval = std::chrono::seconds(10);

  using Clock = std::function<foundation::Time()>;

  PlgGnssVrsDataAnalyzer();
  ~PlgGnssVrsDataAnalyzer() override = default;

  // The first call makes the warning list and starts the report timer. "connPlg": id of the
  // client plug-in (a new id forgets the one found); "output", "input": the links. Never fails.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  // 2: reconfigure (a SuperValue, else "非法的JSON配置"); 1: release and stop the timer.
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  // Passes the data to the input callback unless released; never an error.
  foundation::Status DispatchData(std::string_view topic, const std::any& sender,
                                  const std::any& data, const std::any& tag) override;
  // Analyses byte blocks, ignores other data; always true.
  bool OnInputSubscribeCallback(const std::any& sender, const std::string& topic,
                                const std::any& subscriber_id, const std::any& data,
                                const std::any& tag, bool& stop);
  // "type" absent or 0: index; 1: record page; 2: last epoch text; 3: warnings, newest first.
  plugin::HttpAnswer OnHttpStatus(plugin::PlgHttpRec& rec) override;
  plugin::HttpStatusReads ReadOnlyStatus() const override;

  // The report timer's work: sends the 10-second record (only with an output link).
  void OnCheckTimer();
  // The clock of every time stamp and delay (tests move it).
  void ConfigClock(Clock now);
  // The report period; applies at once when the timer runs (tests shorten it).
  void ConfigCheckInterval(foundation::Duration d);
  // Warnings, newest first.
  std::vector<std::string> Warnings() const;

 private:
  // One report record: members in order. Records are made under a lock and sent after it.
  using Record = std::vector<std::pair<std::string, foundation::Var>>;
  using Pending = std::vector<Record>;

  foundation::Time now() const;
  std::shared_ptr<runtime::Object> connPlugin();  // looks the client up when not yet known
  foundation::Time clientFirstNmeaT();
  void onFrame(const rtcm::FrameBlock& frame, const foundation::Time& nmea_t, Pending& out);
  void onEpoch(std::unique_ptr<rtcm::RtcmMsmEpoch> epoch, const foundation::Time& nmea_t,
               Pending& out);  // under mu_
  void checkProcess1005(const rtcm::FrameBlock& frame, Pending& out);
  // True when the client's reported position differs from the one stored by the last check.
  bool checkCalcuVrsSite();
  void send(const Pending& records);

  std::mutex in_mu_;  // one delivery at a time through the decoder and the epoch assembler
  std::unique_ptr<rtcm::Rtcm3RawBuf> rtcmRaw;
  std::unique_ptr<rtcm::RtcmMsmEpochInput> epochlst;

  mutable std::mutex mu_;
  Clock clock_;
  foundation::Duration check_interval_ = kCheckInterval;
  std::weak_ptr<runtime::Object> connPlg;
  std::string connPlgId;
  double vrsSitePosiX = 0, vrsSitePosiY = 0, vrsSitePosiZ = 0;
  double vrsSitePosiB = 0, vrsSitePosiL = 0, vrsSitePosiH = 0;
  double vrsSiteDis = -1;
  double b = 0, l = 0, h = 0;
  std::shared_ptr<runtime::Timer> check_timer;
  foundation::SyncCycleList<std::string> warninglst;  // its own lock
  foundation::Time firstEpochTime;
  double firstEpochDelaySecs = -1;
  foundation::Time firstRtcmT;
  double firstRtcmTDelaySecs = -1;
  std::string lastEpochMsmN;
  foundation::Time lastEpochTime;
  std::string lastEpochText;
};

foundation::Result<runtime::ObjectOwner> CreatePlgGnssVrsDataAnalyzerFunc(runtime::CreateArgs args);

}  // namespace analysis
