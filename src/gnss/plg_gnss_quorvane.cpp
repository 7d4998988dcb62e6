#include "gnss/plg_gnss_quorvane.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "foundation/files.h"
#include "foundation/gofmt.h"
#include "foundation/output_guard.h"
#include "foundation/text.h"
#include "foundation/time_text.h"
#include "gnss/hemi_decoder.h"
#include "gnss/hemi_epoch_gatherer.h"
#include "gnss/hemi_plg_settings.h"
#include "gnss/obs_epoch.h"
#include "gnss/rinex_obs_writer.h"
#include "gnss/vocabulary.h"
#include "runtime/app_vars.h"
#include "runtime/logger.h"
#include "runtime/workers.h"

namespace gnss {
namespace {

constexpr std::string_view kReleasedText = "插件已经被释放!";
constexpr std::string_view kBadConfText = "非法的JSON配置";
constexpr int kHeadCacheNum = 1800;

std::atomic<std::int64_t>& FailureCounter() {
  static std::atomic<std::int64_t> n{0};
  return n;
}

// Bit sys set for every system the filter keeps, worked out once per block.
std::uint32_t SystemMask(std::string_view filter) {
  std::uint32_t mask = 0;
  for (std::uint8_t sys = 0; sys < 32; ++sys) {
    if (NaviSysKept(filter, sys)) mask |= 1u << sys;
  }
  return mask;
}

}  // namespace

std::int64_t RinexOutputFailures() { return FailureCounter().load(); }

bool NaviSysKept(std::string_view filter, std::uint8_t sys) {
  if (filter.empty()) return true;
  if (sys < 1 || sys > kSysCount) return false;
  return filter.find(SysLetter(sys)) != std::string_view::npos;
}

namespace {

// What reached a file: the epochs whose whole text went in, and those lost by a failed write.
struct Delivery {
  explicit Delivery(std::string file) : name(std::move(file)) {}

  std::string name;  // the file's name
  std::uint64_t written = 0;
  foundation::Time first_written, last_written;
  std::uint64_t lost = 0;
  foundation::Time first_lost, last_lost;
  foundation::Status status;
};

// One output file held open for appending between epochs. A regular file is written in blocks:
// the epochs' texts are held until a block is full, until the file is closed (the name changes,
// the data ends, the converter is released) and then go in with one write, where one write per
// epoch cost most of a long conversion. A pipe or FIFO takes each epoch's text as it comes, so
// that its reader keeps up with the data. An epoch counts as written only once its whole text is
// in the file; a failed write names the epochs it lost.
class OutFile {
 public:
  static constexpr std::size_t kBlockBytes = 256 * 1024;

  OutFile() = default;
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  ~OutFile() { (void)Close(); }

  // Opens the name for appending, made when missing; `fresh` empties it first. The file being
  // converted is refused (kOutputIsSource) before anything could empty it.
  foundation::Status Open(const std::string& name, bool fresh) {
    if (fd_ >= 0) return foundation::Fail("open " + name + ": another file is open");
    if (name.empty()) return foundation::Fail(foundation::Sprintf("open : %s", std::strerror(ENOENT)));
    int flags = O_WRONLY | O_CREAT | O_APPEND;
    if (fresh) flags |= O_TRUNC;
    // A pipe or FIFO named as the output streams it elsewhere ("-obsfile >(gzip > o.gz)").
    auto fd =
        foundation::OpenOutputFile(name, flags, 0644, foundation::OutputKinds::kFilesAndPipes);
    if (!fd) return foundation::Fail(fd.error());
    struct stat st {};
    fd_ = *fd;
    name_ = name;
    blocks_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    // A block's room taken at once: grown by doubling as the epochs came, it was copied over
    // and over into fresh pages, each first touched at a cost.
    if (blocks_) held_.reserve(kBlockBytes + kBlockBytes / 4);
    return {};
  }
  // One epoch's text, written now or with its block.
  Delivery Add(std::string_view text, const foundation::Time& t) {
    held_.append(text);
    epochs_.push_back({held_.size(), t});
    if (blocks_ && held_.size() < kBlockBytes) return Delivery(name_);
    return Flush();
  }
  // Writes what is held; on a failure the file is closed and what it did not take is dropped.
  Delivery Flush() {
    Delivery d(name_);
    if (held_.empty()) return d;
    const auto [done, st] = WriteAll(held_);
    for (const auto& [end, t] : epochs_) {
      if (end <= done) {
        if (d.written++ == 0) d.first_written = t;
        d.last_written = t;
      } else {
        if (d.lost++ == 0) d.first_lost = t;
        d.last_lost = t;
      }
    }
    held_.clear();
    epochs_.clear();
    if (!st) {
      d.status = st;
      Drop();
    }
    return d;
  }
  // Writes what is held and closes the file.
  Delivery Close() {
    Delivery d = Flush();
    Drop();
    return d;
  }
  bool IsOpen(const std::string& name) const { return fd_ >= 0 && name_ == name; }

 private:
  struct Held {
    std::size_t end;  // where the epoch's text ends in held_
    foundation::Time t;
  };

  // The whole text as far as the system takes it, in as many writes as it needs; how much went
  // in.
  std::pair<std::size_t, foundation::Status> WriteAll(std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        return {done, foundation::Fail(foundation::Sprintf(
                          "write %s: %s", name_, std::strerror(n < 0 ? errno : EIO)))};
      }
      done += static_cast<std::size_t>(n);
    }
    return {done, {}};
  }
  void Drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    name_.clear();
    held_.clear();
    epochs_.clear();
  }

  int fd_ = -1;
  std::string name_;
  bool blocks_ = false;
  std::string held_;
  std::vector<Held> epochs_;
};

// GPS milliseconds since the start of week 0, for ordering epochs.
std::uint64_t EpochOrder(const GnssXqObsEpoch& e) {
  return std::uint64_t{e.Week} * 604800000u + e.TOW;
}

std::string GpsTimeText(const foundation::Time& t) {
  return foundation::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%07d", t.Year(), t.Month(), t.Day(),
                             t.Hour(), t.Minute(), t.Second(), t.Nanosecond() / 100);
}

}  // namespace

std::string ConversionResultLine(const ConversionSummary& s) {
  std::string files;
  for (const auto& f : s.files) {
    if (!files.empty()) files += ',';
    files += f;
  }
  return foundation::Sprintf(
      "converted epochs=%d files=%s first=%s last=%s bad_checksum=%d cut_short=%d "
      "backward_jumps=%d",
      s.epochs_written, files, GpsTimeText(s.first_epoch), GpsTimeText(s.last_epoch),
      s.frames_bad_check, s.frames_cut_short, s.backward_jumps);
}

struct PlgGnssQuorvane::Conversion {
  // Settings, replaced whole from the configuring task.
  std::mutex settings_mu;
  std::string filter;
  std::string file_fmt;
  std::atomic<std::int64_t> interval{0};
  std::string log_type;  // the plug-in id

  // Conversion state, one task at a time.
  mutable std::mutex work_mu;
  HemiEpochGatherer epochs;
  std::unique_ptr<XqObsRinex> writer;
  std::function<foundation::Time()> wall_clock = [] { return foundation::Now(); };
  std::uint32_t sys_mask = ~std::uint32_t{0};
  const HemiSignalFilter keep = [this](std::uint8_t sys, std::uint8_t, std::uint8_t) {
    return (sys_mask >> sys & 1u) != 0;
  };
  std::string obsfilename_latest;
  std::string epoch_name;  // the file of the epoch being written
  std::string out_buf;     // header, epoch line and records of one write
  std::string fmt;         // the name pattern as the epoch being written saw it
  OutFile file;
  std::set<std::string> started_names;  // names this conversion has written to
  std::set<std::string> failed_names;
  std::atomic<bool> failed{false};
  ConversionSummary summary;
  std::uint64_t short_messages = 0;
  bool have_order = false;
  std::uint64_t last_order = 0;

  Conversion() {
    writer = NewXqObsRinex();
    writer->HeadCacheNum = kHeadCacheNum;
    for (const auto& fix : HemiPhaseFixes()) {
      writer->PhaseShifts.push_back({fix.sys, XqObsSignalCode(fix.sys, fix.sig_id), fix.cycles});
    }
    // File names follow the data: an epoch is named by its own GPS time.
    writer->OnGetTimeFunc = [](const GnssXqObsEpoch& e) {
      return e.Week != 0 ? e.GetGpsTime(foundation::Time()) : e.GetGpsTime(foundation::Now());
    };
    writer->RinexOutputFn = [this](const GnssXqObsEpoch& epoch, std::string_view text) {
      OnRinexText(epoch, text);
    };
    epochs.NewEpoch = [this] { return writer->TakeSpare(); };
    epochs.OnEpoch = [this](std::unique_ptr<GnssXqObsEpoch> epoch) {
      CloseEpoch(std::move(epoch));
    };
    epochs.OnOther = [this](std::uint16_t id, std::span<const std::uint8_t> frame) {
      runtime::Log()->InfoTypef(log_type, "[%d]%s", static_cast<int>(id),
                                foundation::BufToHexStr(frame, 0, ""));
    };
    epochs.OnBadMessage = [this](const foundation::Error& err) {
      ++short_messages;
      runtime::Log()->WarnTypef(log_type, "%s", err.text);
    };
  }

  // Settings read once per call so that a block sees one consistent set.
  void Begin() {
    std::lock_guard lk(settings_mu);
    sys_mask = SystemMask(filter);
    writer->FixInterval = interval.load();
  }

  void Convert(std::span<const std::uint8_t> block) {
    std::lock_guard lk(work_mu);
    Begin();
    epochs.InputBuf(block, keep);
  }

  // End of the data: frames still held can never complete, a pending epoch whose last page
  // never came is written, then everything the writer still caches; the file is closed.
  void Finish() {
    std::lock_guard lk(work_mu);
    Begin();
    epochs.Flush(keep);
    epochs.CloseEpoch();
    writer->ProcessCache();
    Account(file.Close());
  }

  void CloseFile() {
    std::lock_guard lk(work_mu);
    Account(file.Close());
  }

  ConversionSummary Summary() const {
    std::lock_guard lk(work_mu);
    ConversionSummary s = summary;
    if (const HemiBinDecoder* decoder = epochs.Decoder()) {
      s.frames_bad_check = decoder->FramesBadCheck();
      s.frames_cut_short = decoder->FramesCutShort();
    }
    s.frames_cut_short += short_messages;
    return s;
  }

  // An epoch is dropped only when it has neither week nor time: time of week 0 is a real
  // time at the start of a week. Epochs earlier than the one before (logs joined end to end)
  // are written as they come; each jump back is told once.
  void CloseEpoch(std::unique_ptr<GnssXqObsEpoch> epoch) {
    if (epoch->TOW == 0 && epoch->Week == 0) return;
    const std::uint64_t order = EpochOrder(*epoch);
    if (have_order && order < last_order) {
      ++summary.backward_jumps;
      runtime::Log()->WarnTypef(log_type, "epoch time goes back: week %d %d ms after week %d %d ms",
                                epoch->Week, epoch->TOW, last_order / 604800000u,
                                last_order % 604800000u);
    }
    have_order = true;
    last_order = order;
    for (const auto& fix : HemiPhaseFixes()) epoch->PhaseCheckShift(fix.sys, fix.sig_id, fix.cycles);
    ++summary.epochs_read;
    writer->InputXqObs(std::move(epoch));
  }

  // The writer hands out an epoch line and then its records. The file name is worked out on
  // the epoch line, so one epoch never lands in two files, and the line waits for its
  // records so that each epoch goes to the file whole.
  void OnRinexText(const GnssXqObsEpoch& epoch, std::string_view text) {
    const bool epoch_line = !text.empty() && text.front() == '>';
    if (epoch_line || epoch_name_unset) {
      {
        std::lock_guard lk(settings_mu);
        fmt.assign(file_fmt);  // keeps its buffer from epoch to epoch
      }
      // A pattern without a field cannot change its name (most runs name one file).
      epoch_name = fmt.find_first_of("#$") == std::string::npos
                       ? fmt
                       : foundation::ParseTimeFmt(fmt, writer->GetNow(epoch));
      epoch_name_unset = false;
    }
    if (epoch_line) {
      out_buf.assign(text);
      return;
    }
    epoch_name_unset = true;
    const foundation::Time t = epoch.GetGpsTime(writer->GetNow(epoch));
    std::string header;
    if (epoch_name != obsfilename_latest) {
      writer->StartTime_OBS = t;
      writer->FileCreated = wall_clock();
      header = writer->GetRinexHeader();
      obsfilename_latest = epoch_name;
    }
    if (!header.empty()) out_buf.insert(0, header);
    out_buf.append(text);
    Deliver(t);
    out_buf.clear();
  }

  // The first write of a name in this conversion replaces whatever the file held, so a rerun
  // never leaves a second header behind the first; later writes append. A name whose file
  // failed once gets nothing more.
  void Deliver(const foundation::Time& t) {
    if (!file.IsOpen(epoch_name)) {
      Account(file.Close());  // the rest of the name before
      if (failed_names.contains(epoch_name)) return;
      const bool fresh = !started_names.contains(epoch_name);
      if (auto st = file.Open(epoch_name, fresh); !st) {
        Delivery d(epoch_name);
        d.status = st;
        ReportFailure(d);
        return;
      }
      if (fresh) {
        started_names.insert(epoch_name);
        summary.files.push_back(epoch_name);
      }
    }
    Account(file.Add(out_buf, t));
  }

  // Epochs count as written once they are in their file; a failed write is reported.
  void Account(const Delivery& d) {
    if (d.written > 0) {
      if (summary.epochs_written == 0) summary.first_epoch = d.first_written;
      summary.last_epoch = d.last_written;
      summary.epochs_written += d.written;
    }
    if (!d.status) ReportFailure(d);
  }

  // Once per file name, on standard error and in the log, with the epochs that the failed
  // write lost; the count makes the exit fail.
  void ReportFailure(const Delivery& d) {
    failed = true;
    if (!failed_names.insert(d.name).second) return;
    FailureCounter().fetch_add(1);
    const foundation::Error& why = d.status.error();
    if (why.code == foundation::kOutputIsSource) summary.onto_source.push_back(d.name);
    std::string text =
        foundation::Sprintf("RINEX output [%s] cannot be written: %s", d.name, why.text);
    // The name gets nothing more: epochs after the failed write's are lost too, which its own
    // count would leave unsaid.
    if (d.lost > 0) {
      text += foundation::Sprintf("; %d epoch(s) lost, %s to %s; no later epoch is written to it",
                                  d.lost, GpsTimeText(d.first_lost), GpsTimeText(d.last_lost));
    }
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    runtime::Log()->ErrTypef(log_type, "%s", text);
  }

  bool epoch_name_unset = true;
};

PlgGnssQuorvane::PlgGnssQuorvane() : conv_(std::make_shared<Conversion>()) { SetRealPlg(this); }

PlgGnssQuorvane::~PlgGnssQuorvane() = default;

std::string PlgGnssQuorvane::naviSysFilter() const {
  std::lock_guard lk(conv_->settings_mu);
  return conv_->filter;
}

std::string PlgGnssQuorvane::obsfilenamefmt() const {
  std::lock_guard lk(conv_->settings_mu);
  return conv_->file_fmt;
}

std::string PlgGnssQuorvane::taskkey_convert() const {
  std::lock_guard lk(mu_);
  return taskkey_convert_;
}

std::vector<std::uint8_t> PlgGnssQuorvane::SigWl(std::string_view key) const {
  std::lock_guard lk(mu_);
  return sig_wl_.ByKey(key);
}

void PlgGnssQuorvane::SetOnGetTimeFunc(std::function<foundation::Time(const GnssXqObsEpoch&)> fn) {
  std::lock_guard lk(conv_->work_mu);
  conv_->writer->OnGetTimeFunc = std::move(fn);
}

void PlgGnssQuorvane::SetWallClock(std::function<foundation::Time()> fn) {
  std::lock_guard lk(conv_->work_mu);
  conv_->wall_clock = std::move(fn);
}

ConversionSummary PlgGnssQuorvane::Summary() const { return conv_->Summary(); }

bool PlgGnssQuorvane::OutputFailed() const { return conv_->failed.load(); }

foundation::Status PlgGnssQuorvane::ReloadConf(const foundation::SuperValue& conf) {
  const std::string id = GetPlugID();
  {
    std::lock_guard lk(mu_);
    if (!configured_) {
      configured_ = true;
      taskkey_convert_ = id + "_convert";
      monitor_recv_ = runtime::NewMonitorSpeedSizeRec();
      monitor_send_ = runtime::NewMonitorSpeedSizeRec();
      runtime::DefaultMonitorCenter().AddMonitorRec(
          foundation::Sprintf("plugin_%d_recv", PlugDNA()), monitor_recv_);
      runtime::DefaultMonitorCenter().AddMonitorRec(
          foundation::Sprintf("plugin_%d_send", PlugDNA()), monitor_send_);
    }
  }
  {
    std::lock_guard lk(conv_->settings_mu);
    conv_->log_type = id;
  }
  conf.CheckExistsIntFunc("syncflag", [this](std::int64_t v) { syncflag_ = static_cast<int>(v); });
  conf.CheckExistsStrFunc("navisys-filter", [this](std::string_view v) {
    std::lock_guard lk(conv_->settings_mu);
    conv_->filter = std::string(v);
  });
  conf.CheckExistsIntFunc("bd3-enable",
                          [this](std::int64_t v) { bd3_enable_ = static_cast<std::uint8_t>(v); });
  {
    std::lock_guard lk(mu_);
    sig_wl_.Reload(conf);
  }
  conf.CheckExistsStrFunc("obs-file-fmt", [this](std::string_view v) {
    std::string filled = runtime::ReplacePlaceholder(v, "$$", "$$");
    std::lock_guard lk(conv_->settings_mu);
    conv_->file_fmt = std::move(filled);
  });
  conf.CheckExistsIntFunc("obs-interval", [this](std::int64_t v) {
    obs_interval_ = v;
    conv_->interval = v;
  });

  (void)ReloadInputConf(
      conf.ValueByName("input"),
      [this](const std::any& sender, const std::string& topic, const std::any& subscriber_id,
             const std::any& data, const std::any& tag, bool& stop) {
        return OnInputSubscribeCallback(sender, topic, subscriber_id, data, tag, stop);
      });
  (void)ReloadOutputConf(conf.ValueByName("output"));
  return {};
}

bool PlgGnssQuorvane::OnInputSubscribeCallback(const std::any& sender, const std::string& topic,
                                               const std::any& /*subscriber_id*/,
                                               const std::any& data, const std::any& tag,
                                               bool& /*stop*/) {
  (void)DispatchData(topic, sender, data, tag);
  return true;
}

foundation::Status PlgGnssQuorvane::DispatchData(std::string_view /*topic*/,
                                                 const std::any& /*sender*/, const std::any& data,
                                                 const std::any& /*tag*/) {
  if (IsRelease()) return foundation::Fail(std::string(kReleasedText));
  const plugin::ByteBlock* block = std::any_cast<plugin::ByteBlock>(&data);
  if (data.has_value() && block == nullptr) return {};
  const bool end_of_data = block == nullptr || !*block || (*block)->empty();
  const bool sync = syncflag_.load() != 0;
  if (sync) {
    if (end_of_data) {
      conv_->Finish();
    } else {
      conv_->Convert(**block);
    }
    return {};
  }
  std::shared_ptr<Conversion> conv = conv_;
  std::function<void()> task;
  if (end_of_data) {
    // Queued on the same group, so it runs after every block queued before it. The end block
    // is kept until then: a reader's block keeps its source held, and the flush writes.
    task = [conv, end = data] {
      conv->Finish();
      (void)end;
    };
  } else {
    if (monitor_recv_) monitor_recv_->Delta(static_cast<std::int64_t>((*block)->size()));
    task = [conv, b = *block] { conv->Convert(*b); };
  }
  auto st = runtime::DefaultWorkers().PostTaskFunc(taskkey_convert(), std::move(task));
  if (!st) runtime::Log()->ErrTypef(GetPlugID(), "%s", st.error().text);
  return {};
}

foundation::Status PlgGnssQuorvane::Close() {
  ReleasePlugin();
  return {};
}

void PlgGnssQuorvane::ReleasePlugin() {
  PlgBase::Release();
  conv_->CloseFile();
  std::lock_guard lk(mu_);
  if (configured_) {
    runtime::DefaultMonitorCenter().RemoveMonitorRec(
        foundation::Sprintf("plugin_%d_recv", PlugDNA()));
    runtime::DefaultMonitorCenter().RemoveMonitorRec(
        foundation::Sprintf("plugin_%d_send", PlugDNA()));
  }
}

runtime::NotifyResult PlgGnssQuorvane::OnObjectNotify(const std::any& /*sender*/, int op,
                                                      const std::any& conf) {
  if (op == runtime::kNotifyRelease) {
    ReleasePlugin();
    return runtime::NotifyValue{};
  }
  if (op == runtime::kNotifyConfig) {
    const auto* value = std::any_cast<foundation::SuperValue>(&conf);
    if (value == nullptr) return std::unexpected(foundation::Error{std::string(kBadConfText)});
    if (auto st = ReloadConf(*value); !st) return std::unexpected(st.error());
  }
  return runtime::NotifyValue{};
}

foundation::Result<runtime::ObjectOwner> CreatePlgGnssQuorvaneFunc(runtime::CreateArgs args) {
  auto plg = runtime::MakeOwner<PlgGnssQuorvane>();
  if (!args.empty()) {
    if (const auto* id = std::any_cast<std::string>(&args[0])) plg->SetPlugID(*id);
  }
  return runtime::ObjectOwner(plg);
}

}  // namespace gnss
