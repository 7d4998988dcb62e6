/*
 * Answers sky-plot requests by running a configured calculator program on a navigation file.
 * OnHttpDo checks the position, takes a slot and hands skyPlotReply to RunCalculation;
 * skyPlotReply picks the file, calls calcuSkyPlot and returns a closure that writes the reply.
 * Settings, the last texts and the warning list share mu_, and each step copies what it needs
 * before slow work starts. OnHttpStatus shows that shared state.
 */
#include "analysis/plg_skyplot.h"

#include <filesystem>
#include <utility>
#include <vector>

#include "analysis/calc_common.h"
#include "analysis/program_runner.h"
#include "analysis/skyplot_request.h"
#include "foundation/files.h"
#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"
#include "foundation/text.h"
#include "net/http_rec.h"
#include "net/json_pages.h"
#include "plugin/plug_creator.h"
#include "plugin/plug_loader.h"
#include "plugin/reload_notice.h"

namespace analysis {
namespace {

constexpr std::string_view kLink = "<div><a href=\"%s\">%s</a></div>";

// One counter for the whole process, so several controllers writing to the same warning directory
// do not pick the same number.
std::atomic<std::int64_t>& CopyCounter() {
  static std::atomic<std::int64_t> n{0};
  return n;
}

std::string LocalNow() { return foundation::DateTimeString(foundation::Now().Local()); }

}  // namespace

foundation::Result<runtime::ObjectOwner> CreateProjGnssSkyPlotControllerFunc(
    runtime::CreateArgs args) {
  return plugin::NewPlugWithId<ProjGnssSkyPlotController>(args);
}

foundation::Status ProjGnssSkyPlotController::ReloadConf(const foundation::SuperValue& conf) {
  {
    std::lock_guard lk(mu_);
    conf.CheckExistsStrFunc("runner", [&](const std::string& v) { runner = v; });
    conf.CheckExistsStrFunc("ephfile-plug-id", [&](const std::string& v) { ephfile_plug_id = v; });
    conf.CheckExistsStrFunc("ephfile-fmt", [&](const std::string& v) { ephfile_fmt = v; });
    conf.CheckExistsStrFunc("tempDir", [&](const std::string& v) { gnssFile_TempDir = v; });
    conf.CheckExistsStrFunc("warningFileDir", [&](const std::string& v) { warning_FileDir = v; });
    // Without the key the limit in force stays, which is 30 s until another has been configured.
    if (conf.Exists("runner-timeout-sec")) {
      run_limit_ = RunLimitFromSecs(conf.AsInt64("runner-timeout-sec", 0));
    }
  }
  // The status callback may fire after the controller is gone, so it holds it weakly and then does
  // nothing.
  std::weak_ptr<ProjGnssSkyPlotController> weak = weak_from_this();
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

runtime::NotifyResult ProjGnssSkyPlotController::OnObjectNotify(const std::any& /*sender*/, int op,
                                                               const std::any& conf) {
  // Any notice other than a configuration, a release included, is answered with an empty value and
  // changes nothing here.
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  return plugin::ReloadFromNotice(*this, conf);
}

std::string ProjGnssSkyPlotController::LastCalcuStatus() const {
  std::lock_guard lk(mu_);
  return lastCalcuStatus;
}
std::string ProjGnssSkyPlotController::LastWarning() const {
  std::lock_guard lk(mu_);
  return lastWarning;
}
std::size_t ProjGnssSkyPlotController::WarningCount() const {
  std::lock_guard lk(mu_);
  return warning_lst.size();
}

// Appends a record and keeps at most kWarningMax of them. The 101st record pushes out the first,
// and the navigation file copy named in that record is deleted with it, so list and directory
// shrink together.
void ProjGnssSkyPlotController::pushWarning(foundation::SuperValue rec) {
  std::string drop;
  {
    std::lock_guard lk(mu_);
    warning_lst.push_back(std::move(rec));
    if (warning_lst.size() > kWarningMax) {
      drop = warning_lst.front().AsString("eph-file", "");
      warning_lst.pop_front();
    }
  }
  // The file is deleted after the lock is gone, so disk work does not hold up requests. A failed
  // delete is ignored through ec.
  if (!drop.empty()) {
    std::error_code ec;
    std::filesystem::remove(drop, ec);
  }
}

plugin::HttpAnswer ProjGnssSkyPlotController::OnHttpDo(plugin::PlgHttpRec& rec) {
  const SkyPlotQuery q = ReadSkyPlotQuery(rec);
  const foundation::Time t = RequestTimeUTC(rec);
  // Tested before a slot is taken, so a request without a position never uses up one of the long
  // waits.
  if (!q.HasPosition()) {
    ReplyFailure(rec, 20000, "未指定位置");
    return {};
  }
  LongWaitSlot slot = LongWaitSlot::Take();
  if (!slot) {
    ReplyFailure(rec, 503, kLongWaitsBusy);
    return {};
  }
  // The task owns a strong reference, which keeps the controller alive until the calculation ends.
  // Query and time are captured by value, because the handler returns before the result is there.
  RunCalculation(rec, std::move(slot), [self = shared_from_this(), q, t](const RunCancel& cancel) {
    return self->skyPlotReply(q, t, cancel);
  });
  return {};
}

// Does the slow part without touching the HTTP record. Its result is a closure holding copies of
// all it needs, which writes the reply once it is given the record.
plugin::PlgReplyFill ProjGnssSkyPlotController::skyPlotReply(const SkyPlotQuery& q,
                                                             const foundation::Time& t,
                                                             const RunCancel& cancel) {
  // Records the message with the local time as the last warning, then builds the failure reply. It
  // locks mu_ itself, so it must not be called while that mutex is held.
  const auto fail = [&](int errcode, const std::string& msg) -> plugin::PlgReplyFill {
    {
      std::lock_guard lk(mu_);
      lastWarning = foundation::Sprintf("[%s]%s", LocalNow(), msg);
    }
    return [errcode, msg](plugin::PlgHttpRec& rec) { ReplyFailure(rec, errcode, msg); };
  };
  std::string fmt, plug_id;
  {
    std::lock_guard lk(mu_);
    fmt = ephfile_fmt;
    plug_id = ephfile_plug_id;
  }
  std::string warning;
  const std::string file = PickNavFile(fmt, plug_id, navCache_, t, &warning);
  // A warning does not end the request: picking may report one and still return a usable file. If
  // the file is missing, fail replaces this text with its own.
  if (!warning.empty()) {
    std::lock_guard lk(mu_);
    lastWarning = warning;
  }
  if (file.empty() || !foundation::FileIsExists(file)) {
    return fail(20000, foundation::Sprintf("导航星历文件(%s)不存在", file));
  }
  {
    std::lock_guard lk(mu_);
    // Stored before the calculation, so status type 3 shows the file in use even when the
    // calculator fails.
    last_eph_file = file;
  }
  auto answer = calcuSkyPlot(file, t, q.satids, q.all, q.x, q.y, q.z, &cancel);
  // A calculator failure is reported as 503, a missing navigation file above as 20000.
  if (!answer) return fail(503, foundation::Sprintf("计算星空图异常:%s", answer.error().text));
  return [resp = q.resp, text = std::move(*answer)](plugin::PlgHttpRec& rec) {
    ReplySkyPlot(rec, resp, text);
  };
}

// Runs the calculator once and turns its output file into the answer text. The steps are: copy the
// settings, run, read and delete the output, save the status text, mark the lines, and possibly
// keep a copy of the navigation file. A missing program, a failed run and an unreadable or absent
// output all come back as an error.
foundation::Result<std::string> ProjGnssSkyPlotController::calcuSkyPlot(
    const std::string& eph_file, const foundation::Time& t, const std::string& satids, bool all,
    double x, double y, double z, const RunCancel* cancel) {
  std::string prog, temp, warn_dir;
  std::chrono::milliseconds limit;
  {
    // One lock for all four values gives a consistent set even if ReloadConf runs meanwhile; the
    // program itself runs unlocked.
    std::lock_guard lk(mu_);
    prog = runner;
    temp = gnssFile_TempDir;
    warn_dir = warning_FileDir;
    limit = run_limit_;
  }
  if (prog.empty() || !foundation::FileIsExists(prog)) {
    return foundation::Fail(foundation::Sprintf("SkyPlot程序[%s]不存在", prog));
  }
  const std::string out = MakeOutputFileName(temp, "sky");
  // The words of "-xyz X, Y, Z" and of the six time fields are separate arguments, exactly as
  // a command line splits them, so existing calculators read the same argument list.
  const std::vector<std::string> args = {
      "-eph", eph_file, "-xyz", foundation::Sprintf("%.6f,", x), foundation::Sprintf("%.6f,", y),
      foundation::Sprintf("%.6f", z), "-out", out, "-time",
      foundation::Sprintf("%04d", t.Year()), foundation::Sprintf("%02d", t.Month()),
      foundation::Sprintf("%02d", t.Day()), foundation::Sprintf("%02d", t.Hour()),
      foundation::Sprintf("%02d", t.Minute()), foundation::Sprintf("%02d", t.Second())};
  // Used only in messages and status texts; the program is started from prog and args.
  const std::string cmd = CommandText(prog, args);
  const auto remove_out = [&out] {
    std::error_code ec;
    std::filesystem::remove(out, ec);
  };
  const auto t0 = std::chrono::steady_clock::now();
  if (auto st = RunProgram(prog, args, limit, cancel); !st) {
    remove_out();  // a calculator may leave a partial file behind on failure
    return foundation::Fail(foundation::Sprintf("运行命令[%s]出现异常:%s", cmd, st.error().text));
  }
  // A run can end without an error and still write nothing, so the file is checked separately.
  if (!foundation::FileIsExists(out)) {
    return foundation::Fail(
        foundation::Sprintf("输出文件(%s)不存在, cmd:%s, satids:%s", out, cmd, satids));
  }
  auto read = ReadWholeFile(out);
  // Deleted before the read result is looked at, so a failed read leaves no file behind either.
  remove_out();
  if (!read) return foundation::Fail(read.error());
  const std::string text = foundation::ReplaceMultiSpace2One(*read);
  // Covers the program run and the reading of its output, not the marking below.
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  {
    std::lock_guard lk(mu_);
    lastCalcuStatus =
        foundation::Sprintf("[%s]\ntime consume:%.2f(s)\nsats:%s\nsky:%s\nephfile:%s\n", cmd,
                            secs, satids, text, eph_file);
  }
  auto [answer, beidou_marked] = MarkSkyPlotLines(text, satids, all);
  // A copy is kept only when all satellites were asked for, the marking reported no BeiDou hit and
  // a warning directory is set.
  if (all && !beidou_marked && !warn_dir.empty()) {
    const std::int64_t n = CopyCounter().fetch_add(1) + 1;
    // The first copy of a process is named 1-eph.p in a directory for the local day. Numbers start
    // again with each process, so a file of that name may already exist, which is why the copy
    // below overwrites.
    const std::string copy = warn_dir + foundation::Sprintf(
                                            "/%s/%d-eph.p",
                                            foundation::DayOfYear(foundation::Now().Local()), n);
    // Errors from creating the directory or copying are not passed on; the caller still gets its
    // answer.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(copy).parent_path(), ec);
    std::filesystem::copy_file(eph_file, copy, std::filesystem::copy_options::overwrite_existing,
                               ec);
    foundation::SuperValue w = foundation::NewSVObject();
    w.SetKeyString("eph-file", copy);
    w.SetKeyString("cmd", cmd);
    w.SetKeyString("skyplot", answer);
    w.SetKeyString("msg", "BDS");
    pushWarning(std::move(w));
  }
  return answer;
}

plugin::HttpStatusReads ProjGnssSkyPlotController::ReadOnlyStatus() const {
  // These are the numbered branches of OnHttpStatus, each of which only reads. A new branch
  // belongs here only if it changes nothing.
  static constexpr std::int64_t kReads[] = {1, 2, 3, 99};
  return {kReads, {}};
}

plugin::HttpAnswer ProjGnssSkyPlotController::OnHttpStatus(plugin::PlgHttpRec& rec) {
  const std::int64_t type = rec.QryAsInt64("type", 0);
  if (type == 1) {
    std::string rows;
    {
      std::lock_guard lk(mu_);
      // The first row is prefixed with a bracket and later ones with a comma, so records a and b
      // give "[a,b" and the closing bracket is added when replying. An empty string therefore
      // means there are no warnings.
      for (const auto& w : warning_lst) rows += (rows.empty() ? "[" : ",") + w.AsJSONBytes(true);
    }
    if (rows.empty()) {
      rec.ResponseJSONValues("code", 0);
    } else {
      net::JSON2TableEx(rec.RespW, "", rows + "]", foundation::SuperValue());
    }
  } else if (type == 2) {
    rec.ResponseText(LastCalcuStatus());
  } else if (type == 3) {
    std::string file;
    {
      std::lock_guard lk(mu_);
      // Only the path is copied under the lock; the file is read without it, and a failed read
      // gives an empty page.
      file = last_eph_file;
    }
    auto text = ReadWholeFile(file);
    rec.ResponseText(text ? *text : std::string());
  } else if (type == 99) {
    foundation::SuperValue page = foundation::NewSVObject();
    {
      std::lock_guard lk(mu_);
      page.SetKeyString("runner", foundation::MaskConfiguredText(runner));
      page.SetKeyString("ephfile_fmt", ephfile_fmt);
      page.SetKeyString("last_ephfile", last_eph_file);
      page.SetKeyString("warning-fileDir", warning_FileDir);
      page.SetKeyString("current-cache-file", navCache_.CurrentFile());
      const foundation::Time lw = navCache_.LastWriteT();
      // A zero time means nothing has been cached yet and is shown as an empty field.
      page.SetKeyString("last-cache-T", lw.IsZero() ? "" : foundation::DateTimeString(lw.Local()));
      page.SetKeyString("lastwarning", lastWarning);
      page.SetKeyString("now", LocalNow());
    }
    net::JSON2TableRec(rec.RespW, "", page.AsJSONBytes(true));
  } else {
    std::string html;
    html += foundation::Sprintf(kLink, "status?type=99", "status");
    html += foundation::Sprintf(kLink, "status?type=1", "warning-list");
    html += foundation::Sprintf(kLink, "status?type=2", "lastCalcuStatus");
    net::ResponseBodyHtml(rec.RespW, html);
  }
  return {};
}

}  // namespace analysis
