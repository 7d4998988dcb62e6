#include "runtime/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <typeinfo>
#include <utility>

#include "foundation/secret_mask.h"
#include "foundation/shared_slot.h"
#include "foundation/text.h"

namespace runtime {

namespace {

constexpr const char* kLevelNames[] = {"LV0",  "LV1",  "DEBG", "TRAC",
                                       "INFO", "WARN", "EROR", "LogLV7"};

void WriteStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// "void ns::Type::Method(int) const" -> "ns::Type::Method": the parameter list and the return
// type say nothing a reader of a log line needs, and blanks would split the source column.
std::string FunctionName(std::string_view full) {
  // Clang writes an unnamed namespace as "(anonymous namespace)", which would read as the
  // parameter list and holds a blank; GCC's "{anonymous}" is neither.
  std::string named(full);
  constexpr std::string_view kClangAnon = "(anonymous namespace)";
  for (std::size_t at = named.find(kClangAnon); at != std::string::npos;
       at = named.find(kClangAnon, at)) {
    named.replace(at, kClangAnon.size(), "{anonymous}");
  }
  const std::string_view pretty = named;
  int depth = 0;
  std::size_t end = pretty.size();
  std::size_t start = 0;
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    const char c = pretty[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      --depth;
    } else if (depth == 0 && c == '(') {
      end = i;
      break;
    } else if (depth == 0 && c == ' ') {
      start = i + 1;
    }
  }
  return std::string(pretty.substr(start, end - start));
}

std::string CallerText(const std::source_location& where) {
  const std::string_view fn = where.function_name();
  if (fn.empty() || where.line() == 0) return {};
  return foundation::Sprintf("%s:%d", FunctionName(fn), where.line());
}

// The last element of a path, trailing slashes ignored; "." for empty, "/" for slashes only.
std::string_view PathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  const std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::string FaultText(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

std::string LogLvlStr(LogLevel level) {
  if (level >= 0 && level < static_cast<LogLevel>(std::size(kLevelNames)))
    return kLevelNames[level];
  return foundation::Sprintf("LV%d", level);
}

LogLevel LogLvlStr2Lvl(std::string_view word) {
  struct Word {
    std::string_view text;
    LogLevel level;
  };
  static constexpr Word kWords[] = {{"FINEST", 0}, {"FINE", 1},    {"DEBUG", 2}, {"TRACE", 3},
                                    {"INFO", 4},   {"WARNING", 5}, {"ERROR", 6}, {"CRITICAL", 6}};
  for (const Word& w : kWords) {
    if (w.text == word) return w.level;
  }
  return kLevelInfo;
}

std::string FmtLongDate(const foundation::Time& t) {
  return foundation::Sprintf("%04d-%02d-%02d", t.Year(), t.Month(), t.Day());
}
std::string FmtELongDate(const foundation::Time& t) {
  return foundation::Sprintf("%04d%02d%02d", t.Year(), t.Month(), t.Day());
}
std::string FmtShortDate(const foundation::Time& t) {
  return foundation::Sprintf("%02d-%02d-%02d", t.Year() % 100, t.Month(), t.Day());
}
std::string FmtEShortDate(const foundation::Time& t) {
  return foundation::Sprintf("%02d%02d%02d", t.Year(), t.Month(), t.Day());
}
std::string FmtLongTime(const foundation::Time& t) {
  return foundation::Sprintf("%02d:%02d:%02d %s", t.Hour(), t.Minute(), t.Second(), t.ZoneAbbrev());
}
std::string FmtShortTime(const foundation::Time& t) {
  return foundation::Sprintf("%02d:%02d", t.Hour(), t.Minute());
}

std::string FormatLogRecord(std::string_view format, const LogRecord* rec) {
  std::string out;
  if (rec == nullptr || format.empty()) return out;
  out.reserve(64);
  std::size_t pct = format.find('%');
  out.append(format.substr(0, pct));
  while (pct != std::string_view::npos) {
    const std::size_t next = format.find('%', pct + 1);
    const std::string_view piece =
        format.substr(pct + 1, next == std::string_view::npos ? next : next - pct - 1);
    pct = next;
    if (piece.empty()) continue;
    switch (piece.front()) {
      case 'D':
        out += FmtLongDate(rec->Created);
        break;
      case 'E':
        out += FmtELongDate(rec->Created);
        break;
      case 'd':
        out += FmtShortDate(rec->Created);
        break;
      case 'e':
        out += FmtEShortDate(rec->Created);
        break;
      case 'T':
        out += FmtLongTime(rec->Created);
        break;
      case 't':
        out += FmtShortTime(rec->Created);
        break;
      case 'L':
        out += LogLvlStr(rec->Level);
        break;
      case 'M':
        out += rec->Msg;
        break;
      case 'P':
        out += rec->Typestr;
        break;
      case 'S':
        out += rec->Source;
        break;
      case 's': {
        const std::size_t slash = rec->Source.rfind('/');
        out += slash == std::string::npos ? rec->Source : rec->Source.substr(slash + 1);
        break;
      }
      default:
        break;
    }
    out.append(piece.substr(1));
  }
  return out;
}

namespace {

// What a message beyond the cap still lends the masker, so that a secret the cut would halve
// is found whole while the masker's work per line stays bounded.
constexpr std::size_t kMaskLookahead = 4096;

// text line-safe within the cap. `whole` is the length the note of a cut tells; a text that is
// only the start of its message (`complete` false) is always noted as cut.
std::string LineSafeCapped(std::string_view text, std::size_t whole, bool complete) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxLogMsgBytes));
  if (foundation::AppendLineSafe(out, text, kMaxLogMsgBytes) == text.size() && complete) {
    return out;
  }
  const std::string note = foundation::Sprintf("...(日志过长已截断, 原长%d字节)", whole);
  out.clear();
  foundation::AppendLineSafe(out, text, kMaxLogMsgBytes - note.size());
  return out + note;
}

}  // namespace

void SealLogMessage(std::string& msg) {
  // The line end a caller put at the end is the writer's to write, and counts for no cut.
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
  const std::size_t whole = msg.size();
  // Masked as the text came, before escapes change it: a secret is found as it was written.
  // What the cut keeps of a longer message is masked as the whole would be.
  const bool complete = whole <= kMaxLogMsgBytes;
  std::string masked = complete
                           ? foundation::MaskCommandCredentials(msg)
                           : foundation::MaskCommandCredentials(
                                 std::string_view(msg).substr(0, kMaxLogMsgBytes + kMaskLookahead),
                                 0, kMaxLogMsgBytes);
  msg = LineSafeCapped(masked, whole, complete);
}

void SealLogType(std::string& type) {
  const std::size_t whole = type.size();
  type = LineSafeCapped(foundation::MaskCommandCredentials(type), whole, true);
}

std::size_t LogRecordBytes(const LogRecord& rec) {
  return sizeof(LogRecord) + rec.Source.size() + rec.Typestr.size() + rec.Msg.size() +
         rec.Buf.size();
}

std::string JoinLogValues(std::span<const LogValue> values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0 && !values[i - 1].is_text && !values[i].is_text) out += ' ';
    out += values[i].text;
  }
  return out;
}

// ---- Log ----

namespace {
// Never destroyed: threads of the shared network context log after static destruction.
foundation::SharedSlot<ILogger>& Slot() {
  static auto* const slot = new foundation::SharedSlot<ILogger>(std::make_shared<DefaultLogger>());
  return *slot;
}
}  // namespace

std::shared_ptr<ILogger> Log() { return Slot().load(); }

void SetLogger(std::shared_ptr<ILogger> logger) {
  if (!logger) logger = std::make_shared<DefaultLogger>();
  // The one replaced is released outside the slot's flag: its last owner may close files.
  Slot().store(std::move(logger));
}

// ---- SafeLogger ----

std::shared_ptr<SafeLogger> SafeLogger::NewSafeLogger(int limit, std::size_t max_bytes) {
  std::shared_ptr<SafeLogger> logger(new SafeLogger(limit, max_bytes));
  return logger;
}

SafeLogger::SafeLogger(int limit, std::size_t max_bytes)
    : maxcachenum_(limit), maxcachebytes_(max_bytes) {
  task_ = std::thread([this] { Run(); });
}

SafeLogger::~SafeLogger() { Close(); }

void SafeLogger::AddWriter(std::shared_ptr<ILogWriter> w) {
  if (!w) return;
  std::lock_guard lk(writers_mu_);
  auto next = std::make_shared<WriterList>(*listener_);
  next->push_back(std::move(w));
  listener_ = std::move(next);
}

void SafeLogger::RemoveWriter(const std::shared_ptr<ILogWriter>& w) {
  std::lock_guard lk(writers_mu_);
  auto next = std::make_shared<WriterList>(*listener_);
  std::erase(*next, w);
  listener_ = std::move(next);
}

void SafeLogger::Emit(LogLevel level, std::string_view type, LogForm form, std::string_view format,
                      std::span<const foundation::FmtArg> args, const std::source_location& where) {
  auto rec = std::make_shared<LogRecord>();
  rec->Level = level;
  rec->Created = foundation::Now();
  rec->Source = CallerText(where);
  rec->Typestr = type;
  SealLogType(rec->Typestr);
  // A format given without values is the message as it stands: a lone "%" in a message that
  // was never meant as a format must not be mangled.
  if (form == LogForm::kFormat && !args.empty()) {
    rec->Msg = foundation::SprintfArgs(format, args);
  } else {
    rec->Msg = format;
  }
  SealLogMessage(rec->Msg);
  Push(std::move(rec));
}

void SafeLogger::PushRaw(std::string_view type, std::span<const std::uint8_t> bytes,
                         std::string msg) {
  auto rec = std::make_shared<LogRecord>();
  rec->Level = kLevelInfo;
  rec->Created = foundation::Now();
  rec->Typestr = type;
  SealLogType(rec->Typestr);
  rec->Msg = std::move(msg);
  SealLogMessage(rec->Msg);
  rec->Buf.assign(bytes.begin(), bytes.end());
  Push(std::move(rec));
}

void SafeLogger::Push(LogRecordPtr rec) {
  const std::size_t size = LogRecordBytes(*rec);
  std::size_t count = 0;
  std::size_t bytes = 0;
  {
    std::lock_guard lk(mu_);
    if (closing_) return;  // behind the stop record: never written
    count = cachelist_.size();
    bytes = cachebytes_;
    const bool room_in_count = maxcachenum_ <= 0 || count < static_cast<std::size_t>(maxcachenum_);
    const bool room_in_bytes = maxcachebytes_ == 0 || size <= maxcachebytes_ - bytes;
    if (room_in_count && room_in_bytes) {
      cachebytes_ += size;
      cachelist_.push_back(std::move(rec));
      cv_.notify_one();
      return;
    }
  }
  dropped_.fetch_add(1);
  Announce(count, bytes);
}

void SafeLogger::Announce(std::size_t count, std::size_t bytes) {
  int expected = 0;
  if (!check_flag_.compare_exchange_strong(expected, 1)) return;
  const auto now = std::chrono::steady_clock::now();
  if (!noticed_ || now - check_overload_output_t_ > std::chrono::seconds(120)) {
    const ILogWriter* writer = cur_write_.load();
    std::int64_t took_ms = 0;
    if (writer != nullptr) {
      const std::int64_t start = cur_write_start_ns_.load();
      took_ms = (now.time_since_epoch().count() - start) / 1'000'000;
    }
    const bool by_count = maxcachenum_ > 0 && count >= static_cast<std::size_t>(maxcachenum_);
    if (by_count) {
      WriteStderr(foundation::Sprintf(
          "[%s]日志堆积[%d]已经满了, 最大缓存数量[%d], 压入日志将被忽略, 当前日志执行:%v, "
          "耗时:%d ms\n",
          foundation::NowString(), count, maxcachenum_, static_cast<const void*>(writer), took_ms));
    } else {
      WriteStderr(foundation::Sprintf(
          "[%s]日志堆积[%d]字节已经满了, 最大缓存字节[%d], 压入日志将被忽略, 当前日志执行:%v, "
          "耗时:%d ms\n",
          foundation::NowString(), bytes, maxcachebytes_, static_cast<const void*>(writer),
          took_ms));
    }
    check_overload_output_t_ = now;
    noticed_ = true;
  }
  check_flag_.store(0);
}

std::size_t SafeLogger::Pending() const {
  std::lock_guard lk(mu_);
  return cachelist_.size();
}

std::size_t SafeLogger::PendingBytes() const {
  std::lock_guard lk(mu_);
  return cachebytes_;
}

std::vector<std::shared_ptr<ILogWriter>> SafeLogger::Writers() {
  std::lock_guard lk(writers_mu_);
  return *listener_;
}

void SafeLogger::Run() {
  for (;;) {
    LogRecordPtr rec;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return !cachelist_.empty(); });
      rec = std::move(cachelist_.front());
      cachelist_.pop_front();
      if (rec) cachebytes_ -= LogRecordBytes(*rec);
    }
    if (!rec) break;
    std::shared_ptr<const WriterList> writers;
    {
      std::lock_guard lk(writers_mu_);
      writers = listener_;
    }
    for (const auto& w : *writers) {
      cur_write_start_ns_.store(std::chrono::steady_clock::now().time_since_epoch().count());
      cur_write_.store(w.get());
      try {
        w->LogWrite(rec);
      } catch (...) {
        // One broken writer must not silence the others, nor the records still to come.
        WriteStderr(foundation::Sprintf("[%s]日志输出异常, writer:%v, err:%s\n",
                                        foundation::NowString(), static_cast<const void*>(w.get()),
                                        FaultText(std::current_exception())));
      }
    }
  }
  std::shared_ptr<const WriterList> writers;
  {
    std::lock_guard lk(writers_mu_);
    writers = listener_;
  }
  for (const auto& w : *writers) {
    try {
      w->Close();
    } catch (...) {
      WriteStderr(foundation::Sprintf("[%s]日志输出关闭异常, writer:%v, err:%s\n",
                                      foundation::NowString(), static_cast<const void*>(w.get()),
                                      FaultText(std::current_exception())));
    }
  }
}

void SafeLogger::Close() {
  std::call_once(close_once_, [this] {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
      cachelist_.push_back(nullptr);
      cv_.notify_one();
    }
    if (task_.joinable()) {
      // The last owner may let go inside a writer, on the writer task itself.
      if (task_.get_id() == std::this_thread::get_id()) {
        task_.detach();
      } else {
        task_.join();
      }
    }
  });
}

// ---- DefaultLogger ----

int DefaultLogger::StartupStderrFd() {
  static const int fd = [] {
    const int copy = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    return copy >= 0 ? copy : 2;
  }();
  return fd;
}

namespace {
// Taken while the process starts, before anything can redirect descriptor 2.
[[maybe_unused]] const int kStartupStderr = DefaultLogger::StartupStderrFd();
}  // namespace

void DefaultLogger::Emit(LogLevel level, std::string_view /*type*/, LogForm form,
                         std::string_view format, std::span<const foundation::FmtArg> args,
                         const std::source_location& where) {
  const char* word = "[info]";
  switch (level) {
    case kLevelDebug:
      word = "[debug]";
      break;
    case kLevelWarn:
      word = form == LogForm::kPlain ? "[Warn]" : "[warn]";
      break;
    case kLevelErr:
      word = "[err]";
      break;
    default:
      break;
  }
  std::string src;
  if (where.line() != 0 && where.file_name() != nullptr) {
    src = foundation::Sprintf("[%s:%.4d]", PathBase(where.file_name()), where.line());
  }
  std::string msg =
      form == LogForm::kPlain ? std::string(format) : foundation::SprintfArgs(format, args);
  SealLogMessage(msg);
  const std::string line =
      foundation::Now().Format("2006/01/02 15:04:05 ") + src + word + msg + '\n';
  // One write per line keeps lines from concurrent callers whole.
  std::size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace runtime
