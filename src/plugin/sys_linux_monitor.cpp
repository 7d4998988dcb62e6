/*
 * Keeps the status text and resident memory of one process, and serves them as an HTTP page and in
 * status reports. A timer posts a refresh to the workers, and a page request refreshes on its own
 * when the stored text is too old. Both go through RefreshLocked, which needs refresh_mu_ held by
 * its caller. mu_ guards the fields and is taken after refresh_mu_, and it is free while the
 * process status is being read, so getters and reports do not wait for that read.
 */
#include "plugin/sys_linux_monitor.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "foundation/files.h"
#include "foundation/gofmt.h"
#include "foundation/text.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plug_loader.h"
#include "runtime/workers.h"

namespace plugin {
namespace {

constexpr std::string_view kBadConf = "非法的JSON配置";
constexpr auto kRefreshPeriod = std::chrono::seconds(30);
constexpr auto kPageFresh = std::chrono::seconds(1);

// The text becomes part of a /proc path, so digits alone pass; "self", "-1" and the empty text do
// not.
bool IsProcessNumber(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

foundation::Result<std::string> ReadProcStatus(const std::string& pid) {
  return foundation::ReadFile("/proc/" + pid + "/status");
}

}  // namespace

std::int64_t VmRSSBytes(std::string_view status_text) {
  const std::string figure = foundation::GetBetween(status_text, "VmRSS:", "\n", 0);
  const std::size_t b = figure.find_first_not_of(" \t\r\n");
  // A blank figure gives 0, which RefreshLocked takes as no figure. From "VmRSS:\t  1234 kB" the
  // trimming leaves "1234 kB" for the size parser.
  if (b == std::string::npos) return 0;
  const std::size_t e = figure.find_last_not_of(" \t\r\n");
  return foundation::HumanSizeStrToSize(std::string_view(figure).substr(b, e - b + 1));
}

SysLinuxMonitor::SysLinuxMonitor()
    : ex_(std::make_shared<InnerEx>()),
      clock_([] { return foundation::Now(); }),
      reader_(ReadProcStatus) {
  ex_->ConfigOwnerPlug(this);
}

// The link is not released here: at process exit the plug-in group may already be gone, and
// the link's own end stops its periodic task.
SysLinuxMonitor::~SysLinuxMonitor() {
  if (timer_) timer_->Close();
}

foundation::Result<runtime::ObjectOwner> CreateSysLinuxMonitorPlugFunc(runtime::CreateArgs args) {
  auto p = runtime::MakeOwner<SysLinuxMonitor>();
  if (!args.empty()) {
    if (const auto* id = std::any_cast<std::string>(&args.front())) p->SetPlugID(*id);
  }
  p->CheckDNA();
  return runtime::ObjectOwner(std::move(p));
}

void SysLinuxMonitor::ConfigClock(Clock clock) {
  std::lock_guard lk(mu_);
  clock_ = std::move(clock);
}

void SysLinuxMonitor::ConfigStatusReader(StatusReader reader) {
  std::lock_guard lk(mu_);
  reader_ = std::move(reader);
}

std::string SysLinuxMonitor::Pid() const {
  std::lock_guard lk(mu_);
  return pid_;
}

std::string SysLinuxMonitor::PidStatus() const {
  std::lock_guard lk(mu_);
  return pid_status_;
}

std::int64_t SysLinuxMonitor::PidMemInfo() const {
  std::lock_guard lk(mu_);
  return pid_meminfo_;
}

foundation::Status SysLinuxMonitor::ReloadConf(const foundation::SuperValue& conf) {
  if (conf.IsNil()) return {};
  ex_->SetTypeStr(PlugId());
  std::weak_ptr<SysLinuxMonitor> weak = weak_from_this();
  std::shared_ptr<runtime::Timer> made;
  {
    std::lock_guard lk(mu_);
    // Only the configuration that creates the timer sets its period, and it does so after mu_ is
    // released. Later ones find timer_ set, leave made empty and do not restart the period.
    if (!timer_) {
      timer_ = runtime::NewTimer();
      timer_->OnTimer = [weak](std::any&) {
        auto self = weak.lock();
        if (!self || !runtime::checkDefaultWorkers()) return;
        (void)runtime::DefaultWorkers().PostTaskFunc(runtime::GroupKey(self->PlugDNA()),
                                                     [self] { self->reloadProcInfo(); });
      };
      made = timer_;
    }
  }
  if (made) (void)made->ConfigInterval(kRefreshPeriod, 0);
  const foundation::SuperValue status_o = conf.ValueByName("status_o");
  (void)ex_->ReloadConf(status_o);
  conf.CheckExistsStrFunc("pid", [&](const std::string& text) {
    const std::string pid = ReplacePlaceholder(text);
    // Checked after the placeholders are filled in. An empty result is accepted and selects this
    // process at the next refresh; other text that is not a number leaves the earlier pid in
    // place.
    if (!pid.empty() && !IsProcessNumber(pid)) return;
    std::lock_guard lk(mu_);
    pid_ = pid;
  });
  (void)ex_->ReloadTaskConf(status_o,
                            [weak] {
                              if (auto self = weak.lock()) self->PostStatusStep();
                            },
                            {}, {});
  return {};
}

runtime::NotifyResult SysLinuxMonitor::OnObjectNotify(const std::any& /*sender*/, int op,
                                                      const std::any& conf) {
  if (op == runtime::kNotifyRelease) {
    SetReleaseFlag(1);
    ex_->Release();
    std::lock_guard lk(mu_);
    if (timer_) timer_->Close();
    return runtime::NotifyValue{};
  }
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  const auto* sv = std::any_cast<foundation::SuperValue>(&conf);
  if (sv == nullptr) return foundation::Fail(std::string(kBadConf));
  if (auto st = ReloadConf(*sv); !st) return foundation::Fail(st.error());
  return runtime::NotifyValue{};
}

void SysLinuxMonitor::RefreshLocked() {
  std::string pid;
  StatusReader reader;
  {
    std::lock_guard lk(mu_);
    // The own process number is stored, not just used, so Pid() shows it from then on.
    if (pid_.empty()) pid_ = std::to_string(::getpid());
    pid = pid_;
    reader = reader_;
  }
  auto text = reader(pid);
  std::lock_guard lk(mu_);
  // The time is set for a failed read too, so page requests within the next second show the error
  // text instead of reading again. The clock runs under mu_ and so must not call back into methods
  // that take it.
  pid_status_t_ = clock_();
  if (!text) {
    pid_status_ = text.error().text;
    return;
  }
  // A failed read or a text without a usable VmRSS line keeps the last known memory figure. The
  // figure is taken first because the next line moves the text away.
  if (const std::int64_t rss = VmRSSBytes(*text); rss > 0) pid_meminfo_ = rss;
  pid_status_ = std::move(*text);
}

void SysLinuxMonitor::reloadProcInfo() {
  std::lock_guard refresh(refresh_mu_);
  RefreshLocked();
}

std::string SysLinuxMonitor::PageText() const {
  std::lock_guard lk(mu_);
  return foundation::DateTimeString2(pid_status_t_) + "=============\n" + pid_status_;
}

std::string SysLinuxMonitor::PageTextFresh() {
  {
    // Held over both the age test and the refresh: a second request waits here, then finds the new
    // time and skips its own read. An age of exactly one second still counts as fresh.
    std::lock_guard refresh(refresh_mu_);
    bool stale = false;
    {
      std::lock_guard lk(mu_);
      stale = clock_().Sub(pid_status_t_) > kPageFresh;
    }
    if (stale) RefreshLocked();
  }
  return PageText();
}

HttpAnswer SysLinuxMonitor::OnHttpStatus(PlgHttpRec& rec) {
  // Any other type gets an empty answer, and no refresh is made for it.
  if (rec.QryAsInt("type", 0) != 0) return {};
  rec.ResponseText(PageTextFresh());
  return {};
}

void SysLinuxMonitor::FillReport(foundation::SuperValue& report) const {
  std::string status;
  std::int64_t mem = 0;
  {
    // The report sends what the last refresh stored and reads nothing itself; one lock for both
    // values keeps them from the same state.
    std::lock_guard lk(mu_);
    status = pid_status_;
    mem = pid_meminfo_;
  }
  report.SetKeyString("plugid", PlugId());
  report.SetKeyInt("t", foundation::Now().Unix());
  report.SetKeyString("pid-status", status);
  report.SetKeyInt("mem", mem);
}

void SysLinuxMonitor::PostStatusStep() {
  if (!runtime::checkDefaultWorkers()) return;
  auto self = shared_from_this();
  (void)runtime::DefaultWorkers().PostTaskFunc(runtime::GroupKey(PlugDNA()), [self] {
    // The link may have been released while this job was waiting in the queue.
    if (self->ex_->IsReleased()) return;
    self->ex_->SendTaskTopic([self](foundation::SuperValue& report) { self->FillReport(report); });
  });
}

}  // namespace plugin
