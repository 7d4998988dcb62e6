#include "plugin/program_entry.h"

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/gofmt.h"
#include "foundation/options.h"
#include "foundation/super_value.h"
#include "plugin/raw_file_reader.h"
#include "runtime/app_vars.h"
#include "runtime/fault.h"
#include "runtime/log_config.h"
#include "runtime/logger.h"

namespace plugin {
namespace {

// 983 bytes. Every line is indented by one tab and ends in CR LF; the member "bds-sig-wlX"
// stands three times and "loglvlop" and the "...X" members are kept as they are, although no
// plug-in reads them. "$$obs-interval$$" stands outside quotes and becomes a JSON number.
constexpr std::string_view kBuiltinPluginList =
    "\t[\r\n"
    "\t\t{\r\n"
    "\t\t\t\"id\":\"fatal-log\",\r\n"
    "\t\t\t\"type\":\"core.fatal.log\",\r\n"
    "\t\t\t\"conf\":{\r\n"
    "\t\t\t\t\"filename\":\"$approot$/log/fatal-#yyyy##mm##dd#.log\"\r\n"
    "\t\t\t}\r\n"
    "\t\t},\r\n"
    "\t\t{\r\n"
    "\t\t\t\"id\":\"applog\",\r\n"
    "\t\t\t\"type\":\"core.sflogger.filelogger\",\r\n"
    "\t\t\t\"conf\":{\r\n"
    "\t\t\t\t\"filename\":\"$approot$/log/app.log\",\r\n"
    "\t\t\t\t\"format\":\"[%D %T] [%L] %M (%S)\\r\\n\",\r\n"
    "\t\t\t\t\"loglvl\":\"DEBUG\",\r\n"
    "\t\t\t\t\"loglvlop\":\">=\",\r\n"
    "\t\t\t\t\"maxfilesize\":\"50M\"\r\n"
    "\t\t\t}\r\n"
    "\t\t},\r\n"
    "\t\t{\r\n"
    "\t\t\t\"id\":\"UZRAWFile\",\r\n"
    "\t\t\t\"type\":\"sys.raw.file.reader\",\r\n"
    "\t\t\t\"conf\":{\r\n"
    "\t\t\t\t\"filename\":\"$$srcfile$$\",\r\n"
    "\t\t\t\t\"output\":{\"id\":\"quorvane\",\"topic\":\"UZ-RAW\"}\r\n"
    "\t\t\t}\r\n"
    "\t\t},\r\n"
    "\t\t{\r\n"
    "\t\t\t\"id\":\"quorvane\",\r\n"
    "\t\t\t\"type\":\"gnss.utils.quorvane\",\r\n"
    "\t\t\t\"conf\":{\r\n"
    "\t\t\t\t\"navisys-filter\":\"GRCEJ\",\r\n"
    "\t\t\t\t\"bd3-enable\":1,\r\n"
    "\t\t\t\t\"syncflag\":1,\r\n"
    "\t\t\t\t\"bds-sig-wlX\":\"2I,7I,6I,8I\",\r\n"
    "\t\t\t\t\"bds-sig-wlX\":\"1P,8P\",\r\n"
    "\t\t\t\t\"bds-sig-wlX\":\"2I,7I\",\r\n"
    "\t\t\t\t\"gps-sig-wlX\":\"1C,2W\",\r\n"
    "\t\t\t\t\"glo-sig-wlX\":\"1C,2P\",\r\n"
    "\t\t\t\t\"glo-sig-fixedX\":\"1P,2C\",\r\n"
    "\t\t\t\t\"gal-sig-wlX\":\"\",\r\n"
    "\t\t\t\t\"obs-interval\":$$obs-interval$$,\r\n"
    "\t\t\t\t\"obs-file-fmt\":\"$$obs-file-fmt$$\"\r\n"
    "\t\t\t}\r\n"
    "\t\t}\r\n"
    "\t]";

constexpr std::string_view kLoaded = "加载插件";
constexpr std::string_view kLoadFailed = "加载插件异常:";
constexpr std::string_view kNoReader = "[%s]读取插件不存在";
constexpr std::string_view kStateLog = "STATE";

// The entry's wait: released by the reader's first end call; the first failure is kept.
struct RunWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string failure;

  void Done() {
    {
      std::lock_guard lk(mu);
      done = true;
    }
    cv.notify_all();
  }
  void Failed(const std::string& text) {
    std::lock_guard lk(mu);
    if (failure.empty()) failure = text;
  }
  std::string Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [this] { return done; });
    return failure;
  }
};

std::string ArgumentLine(std::span<const std::string> args) {
  std::string line = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    line += args[i];
  }
  line += "]";
  return line;
}

// One console line in one write: the logger's console writer shares standard output from its
// own task, and a line written in pieces may get its lines in the middle.
void PutLine(std::ostream& out, std::string line) {
  line += '\n';
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
}

// Whether the output would land on the source: the same file, or the same path before it
// exists.
bool SameFile(const std::string& src, const std::string& out) {
  std::error_code ec;
  if (std::filesystem::equivalent(src, out, ec) && !ec) return true;
  const auto a = std::filesystem::absolute(src, ec).lexically_normal();
  const auto b = std::filesystem::absolute(out, ec).lexically_normal();
  return a == b;
}

std::shared_ptr<PlgRawFileReader> FindReader() {
  auto holder = runtime::FindObjPojoByGroup(PlugGroup(), std::string(kRawFileReaderId));
  if (!holder) return nullptr;
  return std::dynamic_pointer_cast<PlgRawFileReader>(holder->GetObject());
}

}  // namespace

std::string_view BuiltinPluginList() { return kBuiltinPluginList; }

ListLoadResult startPlugs(std::string_view list_text, std::ostream& out) {
  const std::string filled = runtime::ReplacePlaceholderJSON(list_text, "$$", "$$");
  ListLoadResult r = ReloadPlugsJSONStr(filled);
  if (r.err) {
    PutLine(out, foundation::Sprintf("%s %d", kLoaded, r.count));
  } else {
    PutLine(out, foundation::Sprintf("%s %s", kLoadFailed, r.err.error().text));
  }
  return r;
}

int RunProgramEntry(std::span<const std::string> args, std::string_view list_text,
                    const ProgramStreams& streams) {
  SetBuildTime(std::string(kProgramBuildTime));
  runtime::StartProjWithoutFataLog();

  PutLine(streams.out, ArgumentLine(args));
  if (args.size() == 2 && args[1] == "ver") {
    PutLine(streams.out, foundation::Sprintf("version: %s", kProgramVersion));
    PutLine(streams.out, foundation::Sprintf("build time: %s", kProgramBuildTime));
    runtime::DeferProj();
    return 0;
  }

  foundation::FlagSet flags(args.empty() ? std::string() : args.front(),
                            foundation::ErrorHandling::kContinueOnError);
  flags.SetOutput(&streams.err);
  const auto srcfile = flags.String("srcfile", "", "");
  const auto obsfile = flags.String("obsfile", "", "");
  const auto interval = flags.Int("interval", 0, "unit(sec)");
  std::vector<std::string> rest;
  if (args.size() > 1) rest.assign(args.begin() + 1, args.end());
  if (auto parsed = flags.Parse(std::move(rest)); !parsed) {
    streams.err.flush();
    runtime::DeferProj();
    return parsed.error().text == foundation::kErrHelp ? 0 : 2;
  }
  // Both files are needed; without them nothing can be done, which is not a success.
  std::string missing;
  if (srcfile->Get().empty()) missing += "missing option: -srcfile (the receiver's raw file)\n";
  if (obsfile->Get().empty()) missing += "missing option: -obsfile (the RINEX file name)\n";
  if (!missing.empty()) {
    streams.err << missing;
    flags.PrintDefaults();
    streams.err.flush();
    runtime::DeferProj();
    return 2;
  }
  // Replacing the output's first name empties it: the source must never be that file.
  if (SameFile(srcfile->Get(), obsfile->Get())) {
    streams.err << foundation::Sprintf("-obsfile %s is the source file; nothing was written\n",
                                       obsfile->Get());
    streams.err.flush();
    runtime::DeferProj();
    return 2;
  }

  const auto log = runtime::Log();
  log->InfoTypef(kStateLog, "appname:%s", AppName());
  log->InfoTypef(kStateLog, "approot:%s", AppRoot());
  log->InfoTypef(kStateLog, "build-time:%s", BuildTime());
  log->InfoTypef(kStateLog, "debug-mod:%d", runtime::DebugMode());

  auto& vars = runtime::AppVarMap();
  vars.Store("srcfile", foundation::Var(srcfile->Get()));
  vars.Store("obs-file-fmt", foundation::Var(obsfile->Get()));
  vars.Store("reftime", foundation::Var(std::string()));
  vars.Store("obs-interval", foundation::Var(std::to_string(interval->Get())));

  // Reads wait from here until the end-of-file callback is in place.
  const std::shared_ptr<ReadStartGate> gate = DefaultReadStartGate();
  gate->Arm();
  const ListLoadResult loaded = startPlugs(list_text, streams.out);
  if (!loaded.err) {
    runtime::DeferProj();
    return 1;
  }
  const std::shared_ptr<PlgRawFileReader> reader = FindReader();
  if (!reader) {
    runtime::DeferProj();
    streams.err << foundation::Sprintf(kNoReader, kRawFileReaderId) << '\n';
    streams.err.flush();
    return 1;
  }
  // Only the end of this run's file counts: a read left waiting at the gate by an earlier
  // load of the same process ends first and is passed over.
  auto wait = std::make_shared<RunWait>();
  const std::string expected = reader->FileName();
  const std::weak_ptr<PlgRawFileReader> weak = reader;
  const auto ours = [weak, expected] {
    const auto r = weak.lock();
    return r && r->EndingFileName() == expected;
  };
  reader->SetOnReadFailed([wait, ours](const std::string& text) {
    if (ours()) wait->Failed(text);
  });
  reader->SetOnFileEof([wait, ours] {
    if (ours()) wait->Done();
  });
  gate->Open();
  const std::string failure = wait->Wait();

  // Standard error points at the fatal-error file until DeferProj, so failures are told after.
  runtime::DeferProj();
  if (!failure.empty()) {
    streams.err << failure << '\n';
    streams.err.flush();
    return 1;
  }
  return 0;
}

}  // namespace plugin
