/*
 * Turns a posted piece of RTCM stream into an HTTP reply with x, y and z. OnHttpDo counts the
 * request, takes a long-wait slot and hands copies of its input to RunCalculation; positionReply
 * then writes the observation file, picks a navigation file, has calcuSPP run the outside
 * calculator and returns a function that writes the reply. Settings and last texts are shared
 * under mu_, which is released before file work or a run. The warning buffer has no lock: it is
 * written and read by tasks of one worker group.
 */
#include "analysis/plg_spp.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <utility>
#include <vector>

#include "analysis/calc_common.h"
#include "analysis/program_runner.h"
#include "foundation/files.h"
#include "foundation/gofmt.h"
#include "foundation/text.h"
#include "net/http_rec.h"
#include "plugin/plug_creator.h"
#include "plugin/plug_loader.h"
#include "plugin/reload_notice.h"
#include "rinex/obs_batch_writer.h"
#include "runtime/time_wheel.h"
#include "runtime/workers.h"

namespace analysis {
namespace {

// Mount points become part of a file name: only these characters, so no name can leave the
// folder or carry a time placeholder.
bool ValidMountPoint(std::string_view mp) {
  // An empty text has no character to refuse and is accepted. A name such as ".." passes too, but
  // positionReply sets it between other parts of one file name, so it never stands as a folder of
  // its own.
  for (const char c : mp) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The first line whose first field is a number other than 0: its fields.
std::vector<std::string> TakenLine(std::string_view text) {
  // For "% head", "0 1 2" and "-24.5  53.1 24.7 5" on three lines the result is the four fields of
  // the last: "%" is no number and reads as the default 0, the second line starts with a real 0.
  while (!text.empty()) {
    const auto p = text.find('\n');
    const std::string line =
        foundation::ReplaceMultiSpace2One(foundation::Trim(text.substr(0, p)));
    // A last line without a line break leaves an empty view, which ends the loop after that line
    // is examined.
    text = p == std::string_view::npos ? std::string_view() : text.substr(p + 1);
    std::vector<std::string> f;
    std::string_view rest = line;
    while (!rest.empty()) {
      const auto b = rest.find(' ');
      f.emplace_back(rest.substr(0, b));
      if (b == std::string_view::npos) break;
      rest.remove_prefix(b + 1);
    }
    if (!f.empty() && foundation::StrToFloat64Def(f[0], 0) != 0) return f;
  }
  // No line qualified; calcuSPP sees fewer than three fields and reports a failure.
  return {};
}

std::string Two(int v) { return foundation::Sprintf("%02d", v); }

}  // namespace

foundation::Result<runtime::ObjectOwner> CreateProjGnssSPPControllerFunc(runtime::CreateArgs args) {
  return plugin::NewPlugWithId<ProjGnssSPPController>(args);
}

// The buffer exists from the start, because the warning tasks use the pointer without testing it.
ProjGnssSPPController::ProjGnssSPPController() : warningCache(std::make_shared<std::string>()) {}

void ProjGnssSPPController::ConfigObsKeep(foundation::Duration d) {
  std::lock_guard lk(mu_);
  obs_keep_ = d;
}

// positionReply copies the folder and navigation settings, calcuSPP later the runner, folder and
// time limit. A reload between the two therefore already applies to the run of a request whose
// files were named by the old settings.
foundation::Status ProjGnssSPPController::ReloadConf(const foundation::SuperValue& conf) {
  {
    std::lock_guard lk(mu_);
    conf.CheckExistsStrFunc("runner", [&](const std::string& v) { runner = v; });
    conf.CheckExistsStrFunc("ephfile-plug-id", [&](const std::string& v) { ephfile_plug_id = v; });
    conf.CheckExistsStrFunc("ephfile-fmt", [&](const std::string& v) { ephfile_fmt = v; });
    conf.CheckExistsStrFunc("tempDir", [&](const std::string& v) { gnssFile_TempDir = v; });
    if (conf.Exists("runner-timeout-sec")) {
      run_limit_ = RunLimitFromSecs(conf.AsInt64("runner-timeout-sec", 0));
    }
  }
  // The status callback holds the controller weakly, so the status link does not keep it alive;
  // once it is gone, the callback does nothing.
  std::weak_ptr<ProjGnssSPPController> weak = weak_from_this();
  (void)ReloadStatusOConf(
      conf,
      [weak] {
        auto self = weak.lock();
        if (!self) return;
        const std::string id = self->PlugId();
        const std::string uuid = plugin::ReplacePlaceholder("$appuuid$");
        self->SendStatusFunc([&](foundation::SuperValue& r) {
          r.SetKeyString("plugid", id);
          r.SetKeyString("uuid", uuid);
        });
      },
      {}, {});
  return {};
}

runtime::NotifyResult ProjGnssSPPController::OnObjectNotify(const std::any& /*sender*/, int op,
                                                           const std::any& conf) {
  // Any other notice, a release included, is answered with an empty value and changes nothing.
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  return plugin::ReloadFromNotice(*this, conf);
}

// Returns without waiting for the append. The task holds the buffer itself rather than the
// controller, so it can still run after the controller is gone.
void ProjGnssSPPController::innerAppendWarning(std::string text) {
  std::shared_ptr<std::string> cache = warningCache;
  (void)runtime::DefaultWorkers().PostTaskFunc(
      runtime::GroupKey(PlugId() + "_warning"), [cache, t = std::move(text)] {
        // The size is tested before the append, so one text may pass the cap: 1000 bytes plus a
        // text of 200 and its line end make 1202, and the next warning finds more than 1024 and
        // starts from empty.
        if (cache->size() > kWarningCap) cache->clear();
        *cache += t + "\r\n";
      });
}

// Reads the buffer through the group that writes it, so the text includes the warnings posted
// before this call. It must not be called from a task of that group, which would wait for itself
// until the limit below.
std::string ProjGnssSPPController::warningText() {
  std::shared_ptr<std::string> cache = warningCache;
  auto done = std::make_shared<std::promise<std::string>>();
  std::future<std::string> got = done->get_future();
  const auto posted = runtime::DefaultWorkers().PostTaskFunc(
      runtime::GroupKey(PlugId() + "_warning"), [cache, done] { done->set_value(*cache); });
  if (!posted) return {};
  // After two seconds the page goes without warnings. The promise is shared with the task, so a
  // late task still has a valid one to set.
  if (got.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return {};
  return got.get();
}

plugin::HttpAnswer ProjGnssSPPController::OnHttpDo(plugin::PlgHttpRec& rec) {
  req_cnt.fetch_add(1);
  busy_cnt.fetch_add(1);
  // Counted as under way until its reply is written.
  std::shared_ptr<void> busy(nullptr,
                             [self = shared_from_this()](void*) { self->busy_cnt.fetch_sub(1); });
  LongWaitSlot slot = LongWaitSlot::Take();
  if (!slot) {
    ReplyFailure(rec, 503, kLongWaitsBusy);
    return {};
  }
  // The time, mount point and body are taken out of the record now, because the calculation runs
  // later and gets a record again only when its reply is written.
  const foundation::Time t = RequestTimeUTC(rec);
  std::string mp = rec.QueryValue("mp").value_or("");
  std::string body = rec.ReqR != nullptr ? rec.ReqR->body : std::string();
  RunCalculation(rec, std::move(slot),
                 [self = shared_from_this(), busy, t, mp = std::move(mp), body = std::move(body)](
                     const RunCancel& cancel) { return self->positionReply(mp, body, t, cancel); });
  return {};
}

// Each step that fails returns a reply made by fail, and each but the refusal of a mount point
// also leaves a warning for the status page.
plugin::PlgReplyFill ProjGnssSPPController::positionReply(const std::string& mp,
                                                          const std::string& body,
                                                          const foundation::Time& t,
                                                          const RunCancel& cancel) {
  const auto fail = [](int errcode, std::string msg) -> plugin::PlgReplyFill {
    return [errcode, msg = std::move(msg)](plugin::PlgHttpRec& rec) {
      ReplyFailure(rec, errcode, msg);
    };
  };
  if (!ValidMountPoint(mp)) {
    return fail(20000, foundation::Sprintf("挂载点[%s]含有非法字符", mp));
  }
  if (body.empty()) {
    innerAppendWarning(foundation::Sprintf("[%s]观测值数据为空", mp));
    return fail(20000, "观测值数据为空");
  }
  std::string temp, fmt, plug_id;
  foundation::Duration keep;
  {
    std::lock_guard lk(mu_);
    temp = gnssFile_TempDir;
    fmt = ephfile_fmt;
    plug_id = ephfile_plug_id;
    keep = obs_keep_;
  }
  const std::string last = "#doy#." + mp + "." + foundation::NowIDString() + ".#yy#o";
  const std::string wanted = foundation::ParseTimeFmt(
      foundation::CombineFilePath({temp, "gnss", "#yy#", "#doy#", last}), t);
  (void)foundation::ForceCreateFilePath(wanted);
  // Two requests for one mount point within a second share the name: each takes a file of its
  // own (a numbered name when taken), or the later stream would be calculated for both.
  auto created = foundation::CreateIfExistsThenRename(wanted);
  if (!created) {
    innerAppendWarning(foundation::Sprintf("[%s]观测值数据文件存储失败(%s)", mp, wanted));
    return fail(503, foundation::Sprintf("观测值数据文件存储失败(%s)", wanted));
  }
  ::close(created->fd);
  // The creation only reserves a name. Its descriptor is closed at once and the converter gets the
  // path, so all later steps must use this name and not the wanted one.
  const std::string obs = created->name;
  const foundation::Time first = rinex::RtcmBuf2ObsFile(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()),
                                    body.size()),
      obs, t);
  bool keep_obs = false;  // a failed calculation keeps its observation file for inspection
  // Runs on each return from here on, early failures included. It refers to obs and keep_obs, so
  // it must be declared after them, and it reads the flag only at the end, which lets a later step
  // change it. The timer gets its own copy of the name.
  struct Cleanup {
    const std::string& file;
    const bool& keep_for_ever;
    foundation::Duration after;
    ~Cleanup() {
      if (keep_for_ever || file.empty()) return;
      runtime::AfterExecute(runtime::GroupKey(file), after, [f = file] {
        std::error_code ec;
        std::filesystem::remove(f, ec);
      });
    }
  } cleanup{obs, keep_obs, keep};

  if (first.IsZero() || !foundation::FileIsExists(obs)) {
    innerAppendWarning(foundation::Sprintf("[%s]观测值数据文件存储失败(%s)", mp, obs));
    return fail(503, foundation::Sprintf("观测值数据文件存储失败(%s)", obs));
  }
  // Picked for the time of the first epoch in the data, not for the time of the request; the
  // calculator is given the same time.
  const std::string nav = PickNavFile(fmt, plug_id, navCache_, first, nullptr);
  if (nav.empty() || !foundation::FileIsExists(nav)) {
    innerAppendWarning(foundation::Sprintf("[%s]导航星历文件(%s)不存在", mp, nav));
    return fail(503, foundation::Sprintf("导航星历文件(%s)不存在", nav));
  }
  auto xyz = calcuSPP(mp, nav, obs, first, &cancel);
  if (!xyz) {
    // Kept for a look into the failure; a run cut short for a caller who left is none. Only
    // the newest few: each is several times the posted bytes, and failures can come in runs.
    keep_obs = !cancel.Cancelled();
    if (keep_obs) {
      std::vector<std::string> drop;
      {
        std::lock_guard lk(mu_);
        failed_obs_.push_back(obs);
        // With five files listed, a sixth failure pushes out the oldest. The names are moved out
        // under the lock and the files removed after it.
        while (failed_obs_.size() > kFailedObsKept) {
          drop.push_back(std::move(failed_obs_.front()));
          failed_obs_.pop_front();
        }
      }
      for (const auto& f : drop) {
        std::error_code ec;
        std::filesystem::remove(f, ec);
      }
    }
    innerAppendWarning(foundation::Sprintf("[%s]:%s", mp, xyz.error().text));
    return fail(503, foundation::Sprintf("SPP异常:%s", xyz.error().text));
  }
  return [xyz = *xyz](plugin::PlgHttpRec& rec) {
    rec.ResponseJSONValues("x", xyz.x, "y", xyz.y, "z", xyz.z);
  };
}

foundation::Result<ProjGnssSPPController::Xyz> ProjGnssSPPController::calcuSPP(
    const std::string& mp, const std::string& eph_file, const std::string& obs_file,
    const foundation::Time& t, const RunCancel* cancel) {
  std::string prog, temp;
  std::chrono::milliseconds limit;
  {
    std::lock_guard lk(mu_);
    prog = runner;
    temp = gnssFile_TempDir;
    limit = run_limit_;
  }
  const std::string out = MakeOutputFileName(temp, "spp");
  // The time goes out as zero-padded UTC parts in whole seconds: 2024-03-07 05:09:02 gives -y 2024
  // -mo 03 -d 07 -h 05 -mi 09 -sec 02.
  const foundation::Time u = t.UTC();
  const std::vector<std::string> args = {
      "-eph", eph_file, "-rnx", obs_file, "-out", out,
      "-y", foundation::Sprintf("%04d", u.Year()), "-mo", Two(u.Month()), "-d", Two(u.Day()),
      "-h", Two(u.Hour()), "-mi", Two(u.Minute()), "-sec", Two(u.Second())};
  const std::string cmd = CommandText(prog, args);
  {
    // Stored before the run, so the status page can show a command that is still running.
    std::lock_guard lk(mu_);
    last_exec_cmd = foundation::Sprintf("%s, cmd:%s", mp, cmd);
  }
  const foundation::Status run = RunProgram(prog, args, limit, cancel);
  const auto remove_out = [&out] {
    std::error_code ec;
    std::filesystem::remove(out, ec);
  };
  // A calculator that ran out of time, or was ended for a caller who left, is no answer,
  // whatever it left behind.
  const bool cut_short =
      !run && (run.error().text.starts_with("运行超时") || run.error().text == kRunCancelled);
  // The output file decides, not the exit: a run that failed in another way but left a file is
  // still read.
  if (!cut_short && foundation::FileIsExists(out)) {
    auto read = ReadWholeFile(out);
    remove_out();
    if (!read) return foundation::Fail(read.error());
    {
      std::lock_guard lk(mu_);
      last_result = foundation::Sprintf("%s:%s, cmd:%s", mp, *read, cmd);
    }
    const auto f = TakenLine(*read);
    // A calculator that found no position may still write "nan inf -inf": no position either.
    const auto finite = [&f](std::size_t i) {
      return std::isfinite(foundation::StrToFloat64Def(f[i], std::nan("")));
    };
    // The field count is tested first, since finite indexes f. A field that is no number becomes
    // NaN and is refused as well.
    if (f.size() < 3 || !finite(0) || !finite(1) || !finite(2)) {
      return foundation::Fail(
          foundation::Sprintf("解析结果文件(%s)未达到预期:%s, \n命令:%s", out, *read, cmd));
    }
    return Xyz{f[0], f[1], f[2]};
  }
  remove_out();
  const std::string err = run ? std::string("输出文件不存在") : run.error().text;
  {
    std::lock_guard lk(mu_);
    last_exec_cmd = foundation::Sprintf("%s, cmd:%s, err:%s", mp, cmd, err);
  }
  return foundation::Fail(foundation::Sprintf("运行命令[%s]出现异常:%s", cmd, err));
}

plugin::HttpAnswer ProjGnssSPPController::OnHttpStatus(plugin::PlgHttpRec& rec) {
  std::string page = foundation::Sprintf("plug:%s, req-n:%d, online-n:%d\r\n", PlugId(),
                                         req_cnt.load(), busy_cnt.load());
  {
    std::lock_guard lk(mu_);
    page += foundation::Sprintf("last-exec:%s\r\n", last_exec_cmd);
    page += foundation::Sprintf("last_result:%s\r\n", last_result);
  }
  // Called after mu_ is released, because it may wait up to two seconds and would hold up running
  // requests.
  page += warningText();
  rec.ResponseText(page);
  return {};
}

}  // namespace analysis
