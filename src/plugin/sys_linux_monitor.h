#pragma once
// SysLinuxMonitor ("sys.linux.monitor"): keeps the /proc status text of one process (its own
// unless "pid" names another) and its resident memory in bytes, refreshed every 30 s, shown on
// its status page and sent in periodic reports to its status target. The status file is read
// directly; "pid" must be a process number, so configuration can only ever name a process.
//
// Threading: the timer only posts; refreshes and reports run on DefaultWorkers in the
// plug-in's own group. A page request may refresh on its own task; one lock keeps the fields
// whole and refreshes one at a time.
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "plugin/inner_ex.h"
#include "plugin/plugin_interfaces.h"
#include "plugin/proj_base_plugin.h"
#include "runtime/registry.h"
#include "runtime/timer_cron.h"

namespace plugin {

class SysLinuxMonitor : public ProjBasePlugin,
                        public foundation::IReloadConf,
                        public runtime::IObjectNotify,
                        public IHttpStatus,
                        public std::enable_shared_from_this<SysLinuxMonitor> {
 public:
  static constexpr std::string_view kTypeKey = "sys.linux.monitor";
  using Clock = std::function<foundation::Time()>;
  // Reads the whole status text of a process ("/proc/<pid>/status" on the real system).
  using StatusReader = std::function<foundation::Result<std::string>(const std::string& pid)>;

  SysLinuxMonitor();
  ~SysLinuxMonitor() override;

  // Starts the 30 s refresh the first time; "status_o" and "pid" when present. A "pid" that
  // is neither empty nor all decimal digits is refused and the old one kept. Never fails.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  // "type" 0 (or none): refreshes when the last refresh is more than 1 s old, then writes
  // PageText; other types write nothing.
  HttpAnswer OnHttpStatus(PlgHttpRec& rec) override;

  void reloadProcInfo();
  // "<refresh time>=============\n<status text>".
  std::string PageText() const;
  // Refreshes first when the last refresh is more than 1 s old.
  std::string PageTextFresh();
  void FillReport(foundation::SuperValue& report) const;

  std::string Pid() const;
  std::string PidStatus() const;
  std::int64_t PidMemInfo() const;
  std::shared_ptr<InnerEx> StatusLink() const { return ex_; }
  void ConfigClock(Clock clock);
  void ConfigStatusReader(StatusReader reader);

 private:
  void PostStatusStep();
  void RefreshLocked();  // under refresh_mu_

  std::mutex refresh_mu_;  // one refresh at a time
  mutable std::mutex mu_;
  std::string pid_;
  std::string pid_status_;
  std::int64_t pid_meminfo_ = 0;
  foundation::Time pid_status_t_;
  std::shared_ptr<runtime::Timer> timer_;
  std::shared_ptr<InnerEx> ex_;
  Clock clock_;
  StatusReader reader_;
};

// The resident memory figure of a status text in bytes ("VmRSS:  1234 kB" gives 1263616);
// 0 when the text has none.
std::int64_t VmRSSBytes(std::string_view status_text);

foundation::Result<runtime::ObjectOwner> CreateSysLinuxMonitorPlugFunc(runtime::CreateArgs args);

}  // namespace plugin
