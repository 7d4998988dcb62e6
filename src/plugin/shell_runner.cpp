#include "plugin/shell_runner.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <utility>

#include <boost/beast/http/field.hpp>

#include "foundation/files.h"
#include "foundation/gofmt.h"
#include "foundation/process_numbers.h"
#include "foundation/secret_mask.h"
#include "foundation/time_text.h"
#include "net/http_server.h"
#include "plugin/object_notify.h"
#include "plugin/plug_loader.h"
#include "runtime/fault.h"
#include "runtime/logger.h"
#include "runtime/time_wheel.h"

namespace plugin {

namespace {

constexpr std::string_view kRunning = "准备执行命令:%s";
constexpr std::string_view kRunFailed = "执行命令(%s)异常:%s";
constexpr std::string_view kNoCache = "没有指定命令集合！";
constexpr std::string_view kNotFound = "cmd is not found!";
constexpr std::string_view kEmptyCmd = "[%s] cmd-line is empty";
constexpr std::string_view kTooMany = "[%s] %d commands are running already";
constexpr int kDefaultWaitSecs = 30;
// A waiting request holds one of the HTTP server's handler threads: a request may ask for a
// shorter wait, never a longer one (nor one that overflows the clock).
constexpr int kMaxWaitSecs = 60;

constexpr int kStepStarted = 0;
constexpr int kStepDone = 1;
constexpr int kStepFailed = -1;
constexpr int kStepFault = -2;

}  // namespace

ProjShellRunner::ProjShellRunner() : exec_(foundation::ExecShell) {}

void ProjShellRunner::ConfigExec(ShellExec exec) {
  std::lock_guard lk(mu_);
  exec_ = std::move(exec);
}

ProjShellRunner::ShellExec ProjShellRunner::Exec() const {
  std::lock_guard lk(mu_);
  return exec_;
}

foundation::Status ProjShellRunner::ReloadConf(const foundation::SuperValue& conf) {
  std::shared_ptr<InnerEx> link;
  {
    std::lock_guard lk(mu_);
    if (!cmdCache_) cmdCache_ = foundation::NewSVObject();
    if (!status_o_) {
      status_o_ = std::make_shared<InnerEx>();
      status_o_->ConfigOwnerPlug(this);
    }
    link = status_o_;
    const foundation::SuperValue cache = conf.ValueByName("cache");
    if (cache.IsObject()) {
      cache.Range([this](std::string_view name, const foundation::SuperValue& entry) {
        cmdCache_.RemoveKey(name);
        cmdCache_.SetKeyValue(name, foundation::Var(entry.Clone()));
        return true;
      });
    } else if (cache.IsArray()) {
      cache.Range([this](std::string_view, const foundation::SuperValue& entry) {
        const std::string name = entry.AsString("id", "");
        cmdCache_.RemoveKey(name);
        cmdCache_.SetKeyValue(name, foundation::Var(entry.Clone()));
        return true;
      });
    }
  }
  {
    const std::int64_t limit = conf.AsInt64("do-limit-secs", 0);
    std::lock_guard lk(mu_);
    // A year at most: beyond, the limit would overflow the clock it is counted on.
    if (conf.Exists("do-limit-secs")) {
      do_limit_secs_ = limit > 0 ? std::min<std::int64_t>(limit, 366 * 86400) : kDefaultDoLimitSecs;
    }
  }
  link->SetTypeStr(GetPlugID());
  (void)link->ReloadConf(conf.ValueByName("status-o"));

  std::string command_line = conf.AsString("cmd-line", "");
  if (command_line.empty()) return {};
  command_line = ReplacePlaceholderForFileName(command_line);
  const std::int64_t delay = conf.AsInt64("delay-secs", 0);
  // The command keeps the plug-in alive: release changes nothing for it.
  auto run = [self = shared_from_this(), command_line] { self->RunConfigured(command_line); };
  if (delay > 0) {
    const auto id = foundation::Sprintf("timer_%d", foundation::NewObjectDNA());
    (void)runtime::DefaultTimeWheel().AddTaskNextTime(
        runtime::GroupKey(id), foundation::Now().Add(std::chrono::seconds(delay)), run);
  } else {
    runtime::StartGuardedTask(run);
  }
  return {};
}

runtime::NotifyResult ProjShellRunner::OnObjectNotify(const std::any&, int op,
                                                      const std::any& conf) {
  return NotifyConfigOrRelease(
      op, conf, [this](const foundation::SuperValue& c) { return ReloadConf(c); },
      [this] {
        // A host that lets the runner go keeps nothing it started.
        released_ = true;
        children_->EndAll();
      });
}

void ProjShellRunner::SendStep(const std::string& command_line, int step, const std::string& err,
                               const std::string& callstack) {
  std::shared_ptr<InnerEx> link;
  {
    std::lock_guard lk(mu_);
    link = status_o_;
  }
  if (!link || link->IsReleased()) return;
  link->SendTopic(link->TaskTopic(), [&](foundation::SuperValue& report) {
    report.SetKeyString("cmd-line", command_line);
    report.SetKeyInt("t", foundation::Now().Unix());
    report.SetKeyInt("step", step);
    if (step < 0) report.SetKeyString("err", err);
    if (step == kStepFault) report.SetKeyString("callstack", callstack);
  });
}

void ProjShellRunner::RunConfigured(const std::string& command_line) {
  if (released_) return;  // a delayed command of a runner let go meanwhile
  const std::string type = GetPlugID();
  runtime::GuardedCallWith(
      [&] {
        SendStep(command_line, kStepStarted, {}, {});
        // The line as a configured value is shown: what was filled in from secret
        // application variables is masked too, besides what the logger masks in every line.
        const std::string shown = foundation::MaskConfiguredText(command_line);
        runtime::Log()->InfoTypef(type, kRunning, shown);
        foundation::RunLimits limits;
        limits.owner = children_;
        if (auto st = Exec()(command_line, limits); !st) {
          SendStep(command_line, kStepFailed, st.error().text, {});
          runtime::Log()->InfoTypef(type, kRunFailed, shown,
                                    foundation::MaskConfiguredText(st.error().text));
        } else {
          SendStep(command_line, kStepDone, {}, {});
        }
      },
      [&](const std::exception_ptr& fault) {
        SendStep(command_line, kStepFault, runtime::FaultText(fault),
                 runtime::LastThrowStack().Text());
      });
}

HttpAnswer ProjShellRunner::OnHttpDo(PlgHttpRec& rec) {
  foundation::SuperValue entry;
  {
    std::lock_guard lk(mu_);
    if (!cmdCache_ || cmdCache_.Count() == 0) {
      rec.ResponseJSONValues("code", -1, "errcode", 404, "msg", std::string(kNoCache));
      return {};
    }
    entry = cmdCache_.ValueByName(rec.QryAsString("id", ""));
  }
  const std::string id = rec.QryAsString("id", "");
  if (entry.IsNil()) {
    if (rec.RespW != nullptr) net::HttpError(*rec.RespW, kNotFound, 503);
    return {};
  }
  std::string command_line = entry.AsString("cmd-line", "");
  if (command_line.empty()) {
    return {std::any(), 404, foundation::Fail(foundation::Sprintf(kEmptyCmd, id))};
  }
  command_line = ReplacePlaceholderForFileName(command_line);
  // The body's value first, then the URL query's.
  std::int64_t wait_secs = rec.Req && rec.Req.Exists("wait-secs")
                               ? rec.Req.AsInt64("wait-secs", 0)
                               : rec.QryAsInt("wait-secs", 0);
  if (wait_secs <= 0) wait_secs = kDefaultWaitSecs;
  wait_secs = std::min<std::int64_t>(wait_secs, kMaxWaitSecs);

  // The request reads the outcome only after the command's task has set it; a request that
  // stopped waiting leaves the promise to the task alone.
  // Each run holds a thread and a child until the command ends, however long the request
  // waits: past the bound a request is refused at once instead of piling up more.
  if (running_->fetch_add(1) >= kMaxDoRuns) {
    running_->fetch_sub(1);
    return {std::any(), 503, foundation::Fail(foundation::Sprintf(kTooMany, id, kMaxDoRuns))};
  }
  auto outcome = std::make_shared<std::promise<foundation::Status>>();
  std::future<foundation::Status> done = outcome->get_future();
  const std::string type = GetPlugID();
  foundation::RunLimits limits;
  limits.owner = children_;
  {
    std::lock_guard lk(mu_);
    limits.time_limit = std::chrono::seconds(do_limit_secs_);
  }
  runtime::StartGuardedTask(
      [outcome, command_line, type, exec = Exec(), limits, running = running_] {
        struct Ended {
          std::atomic<int>& n;
          ~Ended() { n.fetch_sub(1); }
        };
        foundation::Status st;
        const std::string shown = foundation::MaskConfiguredText(command_line);
        {
          const Ended ended{*running};
          runtime::Log()->InfoTypef(type, kRunning, shown);
          st = exec(command_line, limits);
        }
        if (!st) {
          runtime::Log()->InfoTypef(type, kRunFailed, shown,
                                    foundation::MaskConfiguredText(st.error().text));
        }
        outcome->set_value(std::move(st));
      });
  if (done.wait_for(std::chrono::seconds(wait_secs)) == std::future_status::ready) {
    foundation::Status st = done.get();
    if (!st) return {std::any(), 503, st};
    rec.ResponseJSONValues("code", 0);
    return {};
  }
  // Still running: the client learns that the outcome is not known yet, not that it succeeded.
  if (rec.RespW != nullptr) rec.RespW->WriteHeader(202);
  rec.ResponseJSONValues("code", 0, "running", 1);
  return {};
}

foundation::Result<runtime::ObjectOwner> CreateProjShellRunnerFunc(runtime::CreateArgs args) {
  auto plug = runtime::MakeOwner<ProjShellRunner>();
  if (!args.empty()) {
    if (const auto* id = std::any_cast<std::string>(&args.front())) plug->SetPlugID(*id);
  }
  return runtime::ObjectOwner(plug);
}

}  // namespace plugin
