#pragma once
// SysDriverMonitor ("sys.driver.monitor"): keeps a folder of recordings from filling its disk.
// Every "interval" seconds it checks the free space of the folder's own volume and, while it
// is below "cleanTrigger.free" or below the share "cleanTrigger.percent" of the volume, deletes
// the oldest file of the folder tree, one at a time. On the "status_o" period it reports the
// size and free space of "monitorDriver" to its status target.
//
// The clean-up never follows symbolic links (a link is neither entered nor deleted), never
// deletes outside the folder, and refuses the root folder.
//
// Threading: both timers only post; the report and the clean-up run on DefaultWorkers in the
// plug-in's own group, so they never overlap. Configuration runs on the loader's task and is
// read by the runs under a lock.
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/files.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "plugin/inner_ex.h"
#include "plugin/plugin_interfaces.h"
#include "plugin/proj_base_plugin.h"
#include "runtime/registry.h"
#include "runtime/timer_cron.h"

namespace plugin {

// What the clean-up asks of the system; an empty member uses the real call.
struct CleanOps {
  std::function<foundation::Result<foundation::DiskStatus>(const std::string& path)> disk_usage;
  std::function<foundation::Status(const std::string& path)> remove;
};

struct CleanResult {
  int count = 0;           // files deleted
  std::int64_t bytes = 0;  // their sizes
};

// Deletes the oldest file (strictly earlier modification time; the first met wins a tie) of
// the folder and its subfolders down to five levels below it, again and again while the
// trigger holds: free below free_trigger (when above 0), or free/total below percent_trigger
// (when above 0 and below 1). A file that cannot be deleted is passed over for the rest of the
// run. Log lines go under log_type.
CleanResult DeletePreFile(std::string_view log_type, const std::string& folder,
                          std::int64_t free_trigger, double percent_trigger,
                          const CleanOps& ops = {});

class SysDriverMonitor : public ProjBasePlugin,
                         public foundation::IReloadConf,
                         public runtime::IObjectNotify,
                         public std::enable_shared_from_this<SysDriverMonitor> {
 public:
  static constexpr std::string_view kTypeKey = "sys.driver.monitor";
  static constexpr double kDefaultPercent = 0.02;

  SysDriverMonitor();
  ~SysDriverMonitor() override;

  // "status_o", "cleanFileDir", "monitorDriver", "cleanTrigger.free", "cleanTrigger.percent",
  // "interval", each only when present. Never fails.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  // 2 with a SuperValue: ReloadConf; 2 with anything else: "非法的JSON配置"; 1 releases.
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;

  // One clean-up run on the caller's task. Always true.
  bool doDeletePreFile();
  // Logs the size and free space of monitorDriver; false when it cannot be read.
  bool PrintDiskUsage(std::string_view label);
  // The report of one status step: plugid, t and, when readable, the disk figures.
  void FillReport(foundation::SuperValue& report);

  std::string CleanFileDir() const;
  std::int64_t FreeTrigger() const;
  double PercentTrigger() const;
  std::shared_ptr<InnerEx> StatusLink() const { return ex_; }
  // What the runs ask of the system (tests give a fake disk).
  void ConfigCleanOps(CleanOps ops);

 private:
  void PostStatusStep();

  mutable std::mutex mu_;
  std::shared_ptr<InnerEx> ex_;
  std::shared_ptr<runtime::Timer> task_;
  std::string clean_file_dir_;
  std::int64_t clean_trigger_free_ = 0;
  double clean_trigger_percent_ = kDefaultPercent;
  std::string monitor_driver_;
  foundation::Time last_clean_up_t_;
  CleanOps ops_;
};

foundation::Result<runtime::ObjectOwner> CreateSysDriverMonitorPlugFunc(runtime::CreateArgs args);

}  // namespace plugin
