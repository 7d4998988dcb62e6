/*
 * Frees disk space by deleting the oldest files of a folder tree and reports disk figures through
 * a status link. ReloadConf stores the settings under mu_, then hands a status step to the link
 * and a clean-up step to a timer; both steps only post jobs to the workers under the plug-in's
 * group key. A job copies the settings it needs under mu_ and lets go of the lock before it
 * touches the disk. The clean-up job goes from doDeletePreFile to DeletePreFile, which lists the
 * tree once but reads the free space again before each deletion. Its start time is kept for
 * FillReport.
 */
#include "plugin/sys_driver_monitor.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/gofmt.h"
#include "foundation/process_numbers.h"
#include "runtime/logger.h"
#include "runtime/workers.h"

namespace plugin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBadConf = "非法的JSON配置";
constexpr std::string_view kDiskErr = "获取磁盘(%s)空间时出现了异常:%s";
constexpr std::string_view kNoDir = "未配置监控目录";
constexpr std::string_view kCleaned = "清理文件数量:%d, 清理空间:%s";
constexpr std::string_view kUsage = "[%s]%s, 大小:%s, 可用:%s, %.2f %%";
constexpr std::string_view kNoFile = "[%s]没有符合条件的文件. ";
constexpr std::string_view kSizeErr = "获取文件[%s]大小信息失败:%v";
constexpr std::string_view kDeleteErr = "删除文件[%s]失败:%v, 加入到忽略队列";
constexpr std::string_view kDeleted = "删除早期文件[%s]成功";
constexpr std::string_view kRootRefused = "[%s]不能清理根目录";
// The folder is level 0; levels 0 to 5 are read.
constexpr int kLevelLimit = 6;

foundation::Result<foundation::DiskStatus> DiskOf(const CleanOps& ops, const std::string& path) {
  return ops.disk_usage ? ops.disk_usage(path) : foundation::DiskUsage(path);
}

// fs::remove returns false without an error when the path is already gone. That counts as a
// failure here, so a file somebody else deleted is not added to the count or the freed bytes.
foundation::Status RemoveFile(const CleanOps& ops, const std::string& path) {
  if (ops.remove) return ops.remove(path);
  std::error_code ec;
  if (!fs::remove(path, ec) || ec) {
    return foundation::Fail(ec ? ec.message() : std::string("no such file"));
  }
  return {};
}

std::string ErrnoText(int err) { return std::string("stat: ") + std::strerror(err); }

// Either limit alone is enough, and both comparisons are strict. With All 1000 and percent 0.02,
// Free 15 gives a share of 0.015 and the trigger holds; Free 20 gives exactly 0.02 and it does
// not. The percent is a share, so a value such as 2 lies outside 0 to 1 and switches that limit
// off.
bool TriggerHolds(const foundation::DiskStatus& d, std::int64_t free_trigger, double percent) {
  // The sign is tested before the cast, since a negative limit would turn into a huge unsigned
  // number and always hold.
  if (free_trigger > 0 && d.Free < static_cast<std::uint64_t>(free_trigger)) return true;
  if (percent > 0 && percent < 1 && d.All > 0 &&
      percent > static_cast<double>(d.Free) / static_cast<double>(d.All)) {
    return true;
  }
  return false;
}

struct Candidate {
  std::string path;
  fs::file_time_type mtime;
};

// Walks without following links: a symbolic link is neither a file to delete nor a folder to
// enter, so nothing outside the tree is ever chosen. Files come in the order the system lists
// them, a subfolder's where it is met.
void ListFiles(const fs::path& dir, int level, std::vector<Candidate>& out) {
  // Ends the recursion: with root/a/b/c/d/e, folder e is level 5 and its files are listed, while a
  // folder inside e would be level 6 and is left alone.
  if (level >= kLevelLimit) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that cannot be opened adds nothing, and the walk goes on with its siblings.
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    // symlink_status looks at the entry itself. A plain status call would describe the link's
    // target, and the link test below could never match.
    const fs::file_status st = it->symlink_status(ec);
    if (ec || fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      ListFiles(it->path(), level + 1, out);
      continue;
    }
    if (!fs::is_regular_file(st)) continue;
    // The time is read once, so the later sort compares fixed values even while files are being
    // written. An entry whose time cannot be read, for example because it has just vanished, is
    // left out.
    const fs::file_time_type mtime = it->last_write_time(ec);
    if (ec) continue;
    out.push_back(Candidate{it->path().string(), mtime});
  }
}

using FileId = std::pair<dev_t, ino_t>;

// The files this process holds open. Deleting one of them frees nothing until its writer lets
// it go (the writers open the name again on their next write), so its bytes are not counted
// as freed.
std::set<FileId> OpenFiles() {
  std::set<FileId> ids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // The entries of /proc/self/fd are links, so stat, which follows them, gives the device and
    // inode of the open file itself. Matching by that pair works whatever name the file was opened
    // under; sockets and pipes drop out at S_ISREG.
    if (::stat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      ids.emplace(st.st_dev, st.st_ino);
    }
  }
  return ids;
}

// Whether the file still lies inside the root once every link on its way is resolved, so a
// folder swapped for a link between the walk and the deletion cannot lead outside.
bool StillInside(const fs::path& root, const std::string& path) {
  std::error_code ec;
  // Only the parent is resolved, not the last part of the path, because removing a name acts on
  // that name and not on what it may point to. A parent that no longer resolves counts as outside.
  const fs::path parent = fs::canonical(fs::path(path).parent_path(), ec);
  if (ec) return false;
  const std::string r = root.string();
  const std::string p = parent.string();
  // The character after the prefix must be a slash. With root /data/rec, the parent /data/rec/a
  // passes, while /data/rec2 shares the prefix but has '2' in that place and fails. The root must
  // already be canonical for this text comparison to mean anything.
  return p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/');
}

}  // namespace

CleanResult DeletePreFile(std::string_view log_type, const std::string& folder,
                          std::int64_t free_trigger, double percent_trigger, const CleanOps& ops) {
  CleanResult res;
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  // A folder that cannot be resolved is still tidied as text, so "/x/.." with no x becomes "/" and
  // is refused below. An empty name equals its own empty root path and is refused as well.
  if (ec) root = fs::path(folder).lexically_normal();
  if (root == root.root_path()) {
    runtime::Log()->ErrTypef(log_type, kRootRefused, folder);
    return res;
  }
  // One listing and one look at the open files per run: the oldest files come first (a tie
  // keeps the order met), and a file that cannot be deleted is simply passed over.
  std::vector<Candidate> files;
  ListFiles(root, 0, files);
  std::stable_sort(files.begin(), files.end(),
                   [](const Candidate& a, const Candidate& b) { return a.mtime < b.mtime; });
  const std::set<FileId> open_files = OpenFiles();
  for (const Candidate& file : files) {
    // Each deletion changes the free space, so it is measured before every file and the run stops
    // as soon as the trigger no longer holds. If the trigger does not hold at the start, nothing
    // is deleted. A failed measurement also ends the run, and the result keeps what was deleted so
    // far.
    auto disk = DiskOf(ops, folder);
    if (!disk) {
      runtime::Log()->ErrTypef(log_type, kDiskErr, folder, disk.error().text);
      return res;
    }
    if (!TriggerHolds(*disk, free_trigger, percent_trigger)) return res;
    const std::string& path = file.path;
    std::int64_t size = 0;
    bool held_open = false;
    // Size and identity must be taken before the removal, as the name is gone afterwards. When
    // lstat fails, the deletion is still tried; if it succeeds, the file is counted with 0 bytes.
    if (struct stat st{}; ::lstat(path.c_str(), &st) == 0) {
      size = st.st_size;
      held_open = open_files.contains(FileId{st.st_dev, st.st_ino});
    } else {
      runtime::Log()->ErrTypef(log_type, kSizeErr, path, ErrnoText(errno));
    }
    // The location is checked right before each removal, not once after the listing. A file found
    // outside takes the same way as a failed removal: it is logged and passed over.
    foundation::Status removed = StillInside(root, path)
                                     ? RemoveFile(ops, path)
                                     : foundation::Fail(std::string("outside the folder"));
    if (!removed) {
      runtime::Log()->ErrTypef(log_type, kDeleteErr, path, removed.error().text);
      continue;
    }
    runtime::Log()->InfoTypef(log_type, kDeleted, path);
    ++res.count;
    if (!held_open) res.bytes += size;
  }
  // Reached only when every listed file has been tried, or none was found. The disk is measured
  // once more because the last deletion may have been enough; the warning is for a trigger that
  // still holds.
  auto disk = DiskOf(ops, folder);
  if (!disk) {
    runtime::Log()->ErrTypef(log_type, kDiskErr, folder, disk.error().text);
  } else if (TriggerHolds(*disk, free_trigger, percent_trigger)) {
    runtime::Log()->WarnTypef(log_type, kNoFile, folder);
  }
  return res;
}

// --- SysDriverMonitor -----------------------------------------------------------------------

SysDriverMonitor::SysDriverMonitor() : ex_(std::make_shared<InnerEx>()) {
  ex_->ConfigOwnerPlug(this);
}

// The link is not released here: at process exit the plug-in group may already be gone, and
// the link's own end stops its periodic task.
SysDriverMonitor::~SysDriverMonitor() {
  if (task_) task_->Close();
}

foundation::Result<runtime::ObjectOwner> CreateSysDriverMonitorPlugFunc(runtime::CreateArgs args) {
  auto p = runtime::MakeOwner<SysDriverMonitor>();
  if (!args.empty()) {
    // The pointer form of any_cast gives null on another type instead of throwing, so only an
    // exact std::string sets the id.
    if (const auto* id = std::any_cast<std::string>(&args.front())) p->SetPlugID(*id);
  }
  p->CheckDNA();
  return runtime::ObjectOwner(std::move(p));
}

void SysDriverMonitor::ConfigCleanOps(CleanOps ops) {
  std::lock_guard lk(mu_);
  // A run under way keeps the copy it took at its start; the new calls apply from the next run or
  // report.
  ops_ = std::move(ops);
}

std::string SysDriverMonitor::CleanFileDir() const {
  std::lock_guard lk(mu_);
  return clean_file_dir_;
}

std::int64_t SysDriverMonitor::FreeTrigger() const {
  std::lock_guard lk(mu_);
  return clean_trigger_free_;
}

double SysDriverMonitor::PercentTrigger() const {
  std::lock_guard lk(mu_);
  return clean_trigger_percent_;
}

foundation::Status SysDriverMonitor::ReloadConf(const foundation::SuperValue& conf) {
  // A nil configuration changes nothing. Otherwise a key that is absent keeps the value of an
  // earlier configuration.
  if (conf.IsNil()) return {};
  ex_->SetTypeStr(PlugId());
  const foundation::SuperValue status_o = conf.ValueByName("status_o");
  (void)ex_->ReloadConf(status_o);
  {
    std::lock_guard lk(mu_);
    conf.CheckExistsStrFunc("cleanFileDir", [&](const std::string& v) { clean_file_dir_ = v; });
    conf.CheckExistsStrFunc("monitorDriver", [&](const std::string& v) { monitor_driver_ = v; });
    conf.CheckExistsStrFunc("cleanTrigger.free", [&](const std::string& v) {
      clean_trigger_free_ = foundation::SizeStrToSize(v);
    });
    if (conf.ExistsByPath("cleanTrigger.percent")) {
      const foundation::SuperValue v = conf.ValueByPath("cleanTrigger.percent");
      if (v.Kind() == foundation::SVKind::kText) {
        const std::string text = v.String();
        char* end = nullptr;
        const double d = std::strtod(text.c_str(), &end);
        // The whole text must be a number: "0.05" gives 0.05, but "5%" stops at the percent sign
        // and gives 0, which switches the share limit off.
        clean_trigger_percent_ = !text.empty() && end == text.c_str() + text.size() ? d : 0;
      } else {
        clean_trigger_percent_ = v.Float64();
      }
    }
  }
  // The callbacks are stored in objects this plug-in holds, so a shared pointer in them would form
  // a cycle and keep the plug-in alive for good.
  std::weak_ptr<SysDriverMonitor> weak = weak_from_this();
  (void)ex_->ReloadTaskConf(status_o,
                            [weak] {
                              if (auto self = weak.lock()) self->PostStatusStep();
                            },
                            {}, {});
  conf.CheckExistsIntFunc("interval", [&](std::int64_t seconds) {
    std::shared_ptr<runtime::Timer> timer;
    {
      std::lock_guard lk(mu_);
      // The timer is made with the first "interval" and reused later, so a new configuration
      // changes the period and does not add a second timer.
      if (!task_) {
        task_ = runtime::NewTimer();
        task_->OnTimer = [weak](std::any&) {
          auto self = weak.lock();
          if (!self || !runtime::checkDefaultWorkers()) return;
          (void)runtime::DefaultWorkers().PostTaskFunc(runtime::GroupKey(self->PlugDNA()),
                                                       [self] { self->doDeletePreFile(); });
        };
      }
      timer = task_;
    }
    (void)timer->ConfigInterval(std::chrono::seconds(seconds), 0);
  });
  return {};
}

runtime::NotifyResult SysDriverMonitor::OnObjectNotify(const std::any& /*sender*/, int op,
                                                       const std::any& conf) {
  if (op == runtime::kNotifyRelease) {
    SetReleaseFlag(1);
    ex_->Release();
    std::lock_guard lk(mu_);
    if (task_) task_->Close();
    return runtime::NotifyValue{};
  }
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  const auto* sv = std::any_cast<foundation::SuperValue>(&conf);
  if (sv == nullptr) return foundation::Fail(std::string(kBadConf));
  if (auto st = ReloadConf(*sv); !st) return foundation::Fail(st.error());
  return runtime::NotifyValue{};
}

void SysDriverMonitor::PostStatusStep() {
  if (!runtime::checkDefaultWorkers()) return;
  auto self = shared_from_this();
  (void)runtime::DefaultWorkers().PostTaskFunc(runtime::GroupKey(PlugDNA()), [self] {
    // Release may come between posting and running, so the job looks again before it sends.
    if (self->ex_->IsReleased()) return;
    self->ex_->SendTaskTopic([self](foundation::SuperValue& report) { self->FillReport(report); });
  });
}

void SysDriverMonitor::FillReport(foundation::SuperValue& report) {
  std::string driver;
  std::string dir;
  foundation::Time clean_t;
  CleanOps ops;
  {
    std::lock_guard lk(mu_);
    driver = monitor_driver_;
    dir = clean_file_dir_;
    clean_t = last_clean_up_t_;
    ops = ops_;
  }
  report.SetKeyString("plugid", PlugId());
  report.SetKeyInt("t", foundation::Now().Unix());
  // When the disk cannot be read, the report still goes out with the id and time, without the
  // three disk fields.
  if (auto disk = DiskOf(ops, driver); disk) {
    report.SetKeyString("monitor-driver", driver);
    report.SetKeyInt("monitor-driver-all", static_cast<std::int64_t>(disk->All));
    report.SetKeyInt("monitor-driver-free", static_cast<std::int64_t>(disk->Free));
  } else {
    runtime::Log()->ErrTypef(PlugId(), kDiskErr, driver, disk.error().text);
  }
  // The time stays zero until a first clean-up has started, and the folder is left out with it.
  if (!clean_t.IsZero()) {
    report.SetKeyString("clear-dir", dir);
    report.SetKeyInt("driver-clean-t", clean_t.Unix());
  }
}

bool SysDriverMonitor::PrintDiskUsage(std::string_view label) {
  std::string driver;
  std::string dir;
  CleanOps ops;
  {
    std::lock_guard lk(mu_);
    driver = monitor_driver_;
    dir = clean_file_dir_;
    ops = ops_;
  }
  auto disk = DiskOf(ops, driver);
  if (!disk) {
    runtime::Log()->ErrTypef(PlugId(), kDiskErr, driver, disk.error().text);
    return false;
  }
  const double share =
      disk->All > 0 ? static_cast<double>(disk->Free) / static_cast<double>(disk->All) * 100 : 0;
  runtime::Log()->InfoTypef(PlugId(), kUsage, dir, label, foundation::HumanFilesizeU(disk->All),
                            foundation::HumanFilesizeU(disk->Free), share);
  return true;
}

bool SysDriverMonitor::doDeletePreFile() {
  std::string dir;
  std::int64_t free_trigger = 0;
  double percent = 0;
  CleanOps ops;
  {
    std::lock_guard lk(mu_);
    dir = clean_file_dir_;
    free_trigger = clean_trigger_free_;
    percent = clean_trigger_percent_;
    ops = ops_;
  }
  if (dir.empty()) {
    runtime::Log()->InfoTypef(PlugId(), "%s", kNoDir);
    return true;
  }
  // The run also depends on monitorDriver: if its figures cannot be read, nothing is deleted and
  // the clean-up time stays as it was.
  if (!PrintDiskUsage("清理前")) return true;
  {
    std::lock_guard lk(mu_);
    last_clean_up_t_ = foundation::Now();
  }
  const CleanResult r = DeletePreFile(PlugId(), dir, free_trigger, percent, ops);
  if (r.count > 0) {
    runtime::Log()->InfoTypef(PlugId(), kCleaned, r.count,
                              foundation::HumanFilesizeU(static_cast<std::uint64_t>(r.bytes)));
    (void)PrintDiskUsage("清理后");
  }
  return true;
}

}  // namespace plugin
