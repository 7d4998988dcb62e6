#pragma once
// ProjShellRunner ("core.shellrunner"): runs outside programs through the system shell. A
// "cmd-line" in the configuration runs once per configuration (at once or after "delay-secs")
// and reports its steps (0 started, 1 done, -1 failed, -2 fault) through the status link; named
// entries of "cache" run when an HTTP "do" request picks one by "id" and waits for it. The
// request only chooses among configured entries and never supplies command text.
//
// Threading: each command runs on a task of its own (delayed ones from the time wheel); "do"
// waits on its request task for at most "wait-secs" (60 at most). The cache sits under the
// plug-in's lock.
// Every command, and all it starts, ends with the host at the latest; a "do" run also at its
// time limit ("do-limit-secs"). Release ends the runs still going and what ended runs left in
// the background, and no delayed command starts after it. Made by MakeOwner.
#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/child_process.h"
#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "plugin/inner_ex.h"
#include "plugin/plg_base.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plugin_interfaces.h"
#include "runtime/registry.h"

namespace plugin {

class ProjShellRunner : public PlgBase,
                        public foundation::IReloadConf,
                        public runtime::IObjectNotify,
                        public IHttpDo,
                        public std::enable_shared_from_this<ProjShellRunner> {
 public:
  static constexpr std::string_view kTypeKey = "core.shellrunner";
  // "do" runs under way at once; one more is refused with "[<id>] 4 commands are running
  // already".
  static constexpr int kMaxDoRuns = 4;
  // A "do" run's time limit when "do-limit-secs" is absent, 0 or less: a run holds one of those
  // places until it ends.
  static constexpr std::int64_t kDefaultDoLimitSecs = 600;
  // How a command line is run; the system shell unless a test says otherwise. Runs on the
  // command's own task and may block until the command ends or its limits end it.
  using ShellExec = std::function<foundation::Status(const std::string& command_line,
                                                     const foundation::RunLimits& limits)>;

  ProjShellRunner();

  // "cache" (entries by name: object members, or array items by their "id"), "status-o" (the
  // status link), "do-limit-secs", "cmd-line" with "delay-secs" (run now or later; every
  // configuration that carries it runs it again). Never fails and never waits for a command.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  // 2 with a SuperValue: ReloadConf; 2 with anything else: "非法的JSON配置"; release ends the
  // runs; others nothing.
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  // Runs the cache entry "id", waiting at most "wait-secs" (30 when 0 or less): {"code":0} when
  // it ended well, the failure reply (503) when it failed, HTTP 202 {"code":0,"running":1}
  // when it still runs.
  HttpAnswer OnHttpDo(PlgHttpRec& rec) override;

  void ConfigExec(ShellExec exec);

 private:
  void RunConfigured(const std::string& command_line);
  void SendStep(const std::string& command_line, int step, const std::string& err,
                const std::string& callstack);
  ShellExec Exec() const;

  mutable std::mutex mu_;
  foundation::SuperValue cmdCache_;
  std::shared_ptr<InnerEx> status_o_;
  ShellExec exec_;
  std::int64_t do_limit_secs_ = kDefaultDoLimitSecs;
  // Every run's process groups, ended on release.
  const std::shared_ptr<foundation::ChildGroups> children_ =
      std::make_shared<foundation::ChildGroups>();
  std::atomic<bool> released_{false};
  // "do" runs under way; shared with their tasks, which may outlive the plug-in.
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
};

foundation::Result<runtime::ObjectOwner> CreateProjShellRunnerFunc(runtime::CreateArgs args);

}  // namespace plugin
