#pragma once
// ProjGnssSkyPlotController ("gnss.skyplot.http.contrller"): tells where the satellites of a
// RINEX navigation file stand in the sky for a position and a time, by running an outside
// sky-plot calculator ("runner") and answering with its lines, filtered to or marked by the
// requested satellites. A marked answer without a requested BeiDou satellite keeps a copy of
// the navigation file (the last 100 copies).
//
// Threading: requests run on the HTTP server's tasks and may overlap, each with its own output
// file; texts and the warning list are replaced under mu_, never held across the calculator.
#include <any>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "analysis/nav_file_pick.h"
#include "analysis/program_runner.h"
#include "analysis/skyplot_request.h"
#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plugin_interfaces.h"
#include "plugin/proj_base_plugin.h"
#include "runtime/registry.h"

namespace analysis {

class ProjGnssSkyPlotController : public plugin::ProjBasePlugin,
                                  public foundation::IReloadConf,
                                  public runtime::IObjectNotify,
                                  public plugin::IHttpDo,
                                  public plugin::IHttpStatus,
                                  public std::enable_shared_from_this<ProjGnssSkyPlotController> {
 public:
  static constexpr std::string_view kTypeKey = "gnss.skyplot.http.contrller";
  static constexpr std::size_t kWarningMax = 100;

  // "runner", "ephfile-plug-id", "ephfile-fmt", "tempDir", "warningFileDir",
  // "runner-timeout-sec" (the calculator's time limit, 30 s when absent or not above 0) and the
  // status link. Never fails.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  plugin::HttpAnswer OnHttpDo(plugin::PlgHttpRec& rec) override;
  plugin::HttpAnswer OnHttpStatus(plugin::PlgHttpRec& rec) override;
  plugin::HttpStatusReads ReadOnlyStatus() const override;

  // The calculation for a navigation file, a request time and a position; the answer text or
  // the error text. A cancel ends the calculator early.
  foundation::Result<std::string> calcuSkyPlot(const std::string& eph_file,
                                               const foundation::Time& t, const std::string& satids,
                                               bool all, double x, double y, double z,
                                               const RunCancel* cancel = nullptr);
  std::string LastCalcuStatus() const;
  std::string LastWarning() const;
  std::size_t WarningCount() const;

 private:
  // The calculation of a request, on the calculators' threads: its reply.
  plugin::PlgReplyFill skyPlotReply(const SkyPlotQuery& q, const foundation::Time& t,
                                    const RunCancel& cancel);
  void pushWarning(foundation::SuperValue rec);

  mutable std::mutex mu_;
  std::string gnssFile_TempDir;
  std::string ephfile_plug_id;
  std::string ephfile_fmt;
  std::string runner;
  std::chrono::milliseconds run_limit_{std::chrono::seconds(30)};
  std::string last_eph_file;
  NavCache navCache_;
  std::string warning_FileDir;
  std::deque<foundation::SuperValue> warning_lst;
  std::string lastWarning;
  std::string lastCalcuStatus;
};

foundation::Result<runtime::ObjectOwner> CreateProjGnssSkyPlotControllerFunc(runtime::CreateArgs args);

}  // namespace analysis
