/*
 * Provides two plug-ins: one directs the process's fatal records to a file, the other attaches a
 * file writer to the process logger. Both are driven by OnObjectNotify, which passes a
 * configuration notice on to ReloadConf and lets go of the file on a release notice. The fatal
 * plug-in works on one process-wide state under its own mutex, while each logger plug-in keeps its
 * writer, file name and logger under mu_.
 */
#include "plugin/log_file_plugins.h"

#include <utility>

#include "foundation/files.h"
#include "foundation/text.h"
#include "plugin/plug_loader.h"
#include "runtime/fault.h"

namespace plugin {
namespace {

constexpr std::string_view kOnlyOne = "PlugFatalFile插件只能创建一个";
constexpr std::string_view kFatalClosed = "关闭FatalLog";
constexpr std::string_view kFatalOpened = "开启FatalLog:%s";
constexpr std::string_view kFatalOpenFailed = "开启FatalLog失败:%s, %s";
constexpr std::string_view kNotSafeLogger = "utils.Log对象非SafeLogger不能进行该日志的创建";
constexpr std::string_view kLogConfChanged = "修改日志配置(%s %s) file:%s";
// Stands for a missing "filename", which leaves an empty text free to mean that the file is to be
// closed.
constexpr std::string_view kNone = "NONE";
constexpr std::string_view kDefaultOp = ">=";
constexpr std::int64_t kSizeBase = 1024;

// The process's one fatal-file plug-in and the name of the file it opened.
struct FatalState {
  std::mutex mu;
  const PlugFatalFile* plug = nullptr;
  std::string file_name;
};

FatalState& Fatal() {
  // Built on first use, and the language makes that initialization thread-safe.
  static FatalState state;
  return state;
}

std::string_view OpFromConf(const foundation::SuperValue& conf, std::string& holder) {
  // The returned view points into holder, so the caller must keep holder alive and unchanged while
  // it uses the view.
  holder = conf.StringByPath("loglvlOp", kDefaultOp);
  return holder;
}

}  // namespace

std::int64_t LogMaxFileSizeFromText(std::string_view text) {
  std::int64_t n = foundation::StrToNumSuffix(text, kSizeBase).value_or(0);
  // A second try as a plain integer, for text the suffix parser rejects or turns into zero or
  // less. Text that neither parser accepts gives 0.
  if (n <= 0) n = foundation::StrToInt64Def(text, 0);
  return n;
}

// --- PlugFatalFile
// --------------------------------------------------------------------------------

foundation::Result<runtime::ObjectOwner> CreatePlugFatalFileFunc(runtime::CreateArgs args) {
  std::string id;
  if (!args.empty()) {
    // The pointer form of any_cast gives null instead of throwing. Only an exact std::string
    // counts; a const char* would leave the id empty.
    if (const auto* s = std::any_cast<std::string>(&args.front())) id = *s;
  }
  return runtime::ObjectOwner(runtime::MakeOwner<PlugFatalFile>(std::move(id)));
}

std::string PlugFatalFile::CurrentFileName() {
  FatalState& st = Fatal();
  std::lock_guard lk(st.mu);
  return st.file_name;
}

foundation::Status PlugFatalFile::ReloadConf(const foundation::SuperValue& conf) {
  FatalState& st = Fatal();
  std::lock_guard lk(st.mu);
  // The first instance to be configured, not the first created, takes the role; another instance
  // then gets an error and changes nothing.
  if (st.plug == nullptr) st.plug = this;
  if (st.plug != this) return foundation::Fail(std::string(kOnlyOne));
  const std::string raw = conf.IsNil() ? std::string(kNone) : conf.StringByPath("filename", kNone);
  // Without a configuration or a "filename" the current file stays as it is.
  if (raw == kNone) return {};
  const std::string name = ReplacePlaceholderForFileName(raw);
  // The names are compared after placeholders are replaced, so a pattern that now expands
  // differently counts as a new file.
  if (name == st.file_name) return {};
  st.file_name = name;
  // Runs for a new name and for an empty one alike: the earlier recording ends before another
  // begins. With "a.log" in use, an empty name stops here and only logs the closing.
  runtime::DeferFatalRec();
  if (name.empty()) {
    runtime::Log()->InfoTypef(plug_id_, kFatalClosed);
    return {};
  }
  (void)foundation::ForceCreateFilePath(name);
  if (auto opened = runtime::SetFatalRec(name); !opened) {
    // The run goes on without the file; the log says why, since standard error stays put.
    runtime::Log()->WarnTypef(plug_id_, kFatalOpenFailed, name, opened.error().text);
    return {};
  }
  runtime::Log()->InfoTypef(plug_id_, kFatalOpened, name);
  return {};
}

runtime::NotifyResult PlugFatalFile::OnObjectNotify(const std::any& /*sender*/, int op,
                                                           const std::any& conf) {
  if (op == runtime::kNotifyRelease) {
    FatalState& st = Fatal();
    // The lock ReloadConf holds, so a release cannot fall between its ending of the old recording
    // and the start of the new one.
    std::lock_guard lk(st.mu);
    runtime::DeferFatalRec();
    return runtime::NotifyValue{};
  }
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  const auto* sv = std::any_cast<foundation::SuperValue>(&conf);
  // A notice that carries some other type is ignored and still answered as a success.
  if (sv == nullptr) return runtime::NotifyValue{};
  if (auto st = ReloadConf(*sv); !st) return foundation::Fail(st.error());
  return runtime::NotifyValue{};
}

// --- PlugLocalFileLogger
// --------------------------------------------------------------------------

foundation::Result<runtime::ObjectOwner> CreateLoggerFilePlugFunc(runtime::CreateArgs /*args*/) {
  return runtime::ObjectOwner(runtime::MakeOwner<PlugLocalFileLogger>());
}

std::string PlugLocalFileLogger::FileName() const {
  std::lock_guard lk(mu_);
  return file_name_;
}

std::shared_ptr<runtime::LoggerTypeFileWriter> PlugLocalFileLogger::Writer() const {
  std::lock_guard lk(mu_);
  return logger_w_;
}

void PlugLocalFileLogger::DropWriter() {
  std::shared_ptr<runtime::LoggerTypeFileWriter> writer;
  std::shared_ptr<runtime::SafeLogger> logger;
  {
    std::lock_guard lk(mu_);
    // The members are emptied under the lock, but closing and removing happen outside it, so
    // FileName() and Writer() do not wait for them. A second call finds no writer and returns.
    writer = std::exchange(logger_w_, nullptr);
    // The logger the writer was added to, which need not be the current runtime::Log(). It is held
    // weakly, and if it is gone the writer is only closed.
    logger = attached_to_.lock();
    attached_to_.reset();
  }
  if (!writer) return;
  writer->Close();
  if (logger) logger->RemoveWriter(writer);
}

foundation::Status PlugLocalFileLogger::ReloadConf(const foundation::SuperValue& conf) {
  // Checked before anything is touched, so with another kind of logger the present writer stays in
  // place.
  auto logger = std::dynamic_pointer_cast<runtime::SafeLogger>(runtime::Log());
  if (!logger) return foundation::Fail(std::string(kNotSafeLogger));

  std::string name = conf.StringByPath("filename", "");
  if (!name.empty()) {
    name = ReplacePlaceholderForFileName(name);
    (void)foundation::ForceCreateFilePath(name);
  }
  // The writer formats a record on its own queue, when it gets there: a setting applied after
  // a record was logged could still shape that record or not, as the threads happen to run. So
  // a new writer joins the logger only once set up, and the change is announced only once every
  // setting is in force.
  std::shared_ptr<runtime::LoggerTypeFileWriter> fresh;
  if (!name.empty() && name != FileName()) {
    // The old writer leaves before the new one is made, so this plug-in never has two attached. An
    // empty or unchanged name skips this, and the settings below go to the running writer.
    DropWriter();
    fresh = runtime::LoggerTypeFileWriter::NewLoggerTypeFileWriter(name);
  }
  const auto writer = fresh ? fresh : Writer();
  // No file has been named so far, so there is nothing to set up, and that is not an error.
  if (!writer) return {};

  const std::string level_text = conf.StringByPath("loglvl", "");
  std::string op_holder;
  const std::string_view op_text = OpFromConf(conf, op_holder);
  const runtime::LogLevel level = runtime::LogLvlStr2Lvl(level_text);
  // The operator counts only together with a level: "loglvlOp" alone changes nothing, and a level
  // alone is filtered with ">=".
  if (!level_text.empty()) writer->SetLvlFilter(level, runtime::LogOperaStr2LogOp(op_text));
  const std::string format = conf.StringByPath("format", "");
  if (!format.empty() && format != writer->Format()) writer->SetMsgFormat(format);
  const std::string max_size = conf.StringByPath("maxfilesize", "");
  if (!max_size.empty()) writer->ConfigMaxFileSize(LogMaxFileSizeFromText(max_size));

  if (fresh) {
    logger->AddWriter(fresh);
    // The lock must end with this block, because FileName() below takes the same non-recursive
    // mutex.
    std::lock_guard lk(mu_);
    logger_w_ = fresh;
    // Remembered so that DropWriter removes the writer from this very logger, even if the process
    // logger is replaced later.
    attached_to_ = logger;
    file_name_ = name;
  }
  if (!level_text.empty()) {
    runtime::Log()->InfoTypef("STATE", kLogConfChanged, op_text, runtime::LogLvlStr(level),
                              FileName());
  }
  return {};
}

runtime::NotifyResult PlugLocalFileLogger::OnObjectNotify(const std::any& /*sender*/, int op,
                                                                 const std::any& conf) {
  if (op == runtime::kNotifyRelease) {
    DropWriter();
    return runtime::NotifyValue{};
  }
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  const auto* sv = std::any_cast<foundation::SuperValue>(&conf);
  if (sv == nullptr) return runtime::NotifyValue{};
  if (auto st = ReloadConf(*sv); !st) return foundation::Fail(st.error());
  return runtime::NotifyValue{};
}

}  // namespace plugin
