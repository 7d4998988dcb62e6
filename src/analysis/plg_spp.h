#pragma once
// ProjGnssSPPController ("gnss.spp.http.contrller"): computes a station's position from a short
// piece of its RTCM 3 stream. The posted MSM observations become a RINEX 3 observation file,
// a navigation file is picked, and the outside single-point positioning calculator ("runner")
// is run on the two; the answer is the x, y, z it wrote.
//
// Threading: requests run on the HTTP server's tasks and may overlap, each with its own files;
// the counters are atomic, the last texts are replaced under mu_, and the warning buffer is
// touched only by tasks of its own worker group.
#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "analysis/nav_file_pick.h"
#include "analysis/program_runner.h"
#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plugin_interfaces.h"
#include "plugin/proj_base_plugin.h"
#include "runtime/registry.h"

namespace analysis {

class ProjGnssSPPController : public plugin::ProjBasePlugin,
                              public foundation::IReloadConf,
                              public runtime::IObjectNotify,
                              public plugin::IHttpDo,
                              public plugin::IHttpStatus,
                              public std::enable_shared_from_this<ProjGnssSPPController> {
 public:
  static constexpr std::string_view kTypeKey = "gnss.spp.http.contrller";
  // Observation files stay this long after a request, for looking into a doubtful answer.
  static constexpr std::chrono::seconds kObsKeep{300};
  // Observation files of failed calculations kept for a look into the failure, newest.
  static constexpr std::size_t kFailedObsKept = 5;
  static constexpr std::size_t kWarningCap = 1024;

  ProjGnssSPPController();

  // "runner", "ephfile-plug-id", "ephfile-fmt", "tempDir", "runner-timeout-sec" (the
  // calculator's time limit, 30 s when absent or not above 0) and the status link. Never fails.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  plugin::HttpAnswer OnHttpDo(plugin::PlgHttpRec& rec) override;
  plugin::HttpAnswer OnHttpStatus(plugin::PlgHttpRec& rec) override;

  struct Xyz {
    std::string x, y, z;
  };
  // The calculation for an observation file and its first epoch time; x, y, z as written. A
  // cancel ends the calculator early.
  foundation::Result<Xyz> calcuSPP(const std::string& mp, const std::string& eph_file,
                                   const std::string& obs_file, const foundation::Time& t,
                                   const RunCancel* cancel = nullptr);

  // How long observation files stay (tests shorten it).
  void ConfigObsKeep(foundation::Duration d);
  std::int32_t ReqCnt() const { return req_cnt.load(); }
  std::int32_t BusyCnt() const { return busy_cnt.load(); }

 private:
  // The calculation of a request, on the calculators' threads: its reply.
  plugin::PlgReplyFill positionReply(const std::string& mp, const std::string& body,
                                     const foundation::Time& t, const RunCancel& cancel);
  void innerAppendWarning(std::string text);
  std::string warningText();

  std::atomic<std::int32_t> req_cnt{0};
  std::atomic<std::int32_t> busy_cnt{0};
  mutable std::mutex mu_;
  std::string gnssFile_TempDir;
  std::string ephfile_plug_id;
  std::string ephfile_fmt;
  std::string runner;
  std::chrono::milliseconds run_limit_{std::chrono::seconds(30)};
  foundation::Duration obs_keep_ = kObsKeep;
  std::deque<std::string> failed_obs_;  // oldest first
  NavCache navCache_;
  std::string last_result;
  std::string last_exec_cmd;
  // Shared with the warning tasks, which may run after a request ended.
  std::shared_ptr<std::string> warningCache;
};

foundation::Result<runtime::ObjectOwner> CreateProjGnssSPPControllerFunc(runtime::CreateArgs args);

}  // namespace analysis
