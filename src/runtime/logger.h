#pragma once
// The application log: records, levels, the %-code line format, the logger interface, the
// process-wide `Log`, the queued `SafeLogger` and the fallback `DefaultLogger`.
//
// Every component logs through Log():
//   runtime::Log()->InfoTypef("STATE", "loaded %d", n);
//   runtime::Log()->Warn("disk ", free_mb, " MB");
// A call never waits for output. The caller's function and line are taken at the call site.
#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/gofmt.h"
#include "foundation/time_text.h"
#include "foundation/secret_mask.h"

namespace runtime {

// Levels 0..7; the names are what "%L" prints.
using LogLevel = int;
inline constexpr LogLevel kLevelFinest = 0;  // "LV0"
inline constexpr LogLevel kLevelFine = 1;    // "LV1"
inline constexpr LogLevel kLevelDebug = 2;   // "DEBG"
inline constexpr LogLevel kLevelTrace = 3;   // "TRAC"
inline constexpr LogLevel kLevelInfo = 4;    // "INFO"
inline constexpr LogLevel kLevelWarn = 5;    // "WARN"
inline constexpr LogLevel kLevelErr = 6;     // "EROR"
inline constexpr LogLevel kLevel7 = 7;       // "LogLV7"

// The level's name; a level outside 0..7 gives "LV" and its number.
std::string LogLvlStr(LogLevel level);
// A configuration level word ("FINEST" … "CRITICAL", exact) to its level; any other word is 4.
LogLevel LogLvlStr2Lvl(std::string_view word);

// One log record, made per call and never changed once queued; shared read-only by writers.
struct LogRecord {
  LogLevel Level = kLevelInfo;
  foundation::Time Created;  // local clock time of the call; printed in its own zone
  std::string Source;        // "qualified::Function:line"; empty when unknown and for raw records
  std::string Typestr;       // the log type; empty for untyped calls
  std::string Msg;
  std::vector<std::uint8_t> Buf;  // raw bytes of LogMsgRaw; no writer prints them
};
using LogRecordPtr = std::shared_ptr<const LogRecord>;

// The longest message a record keeps. A longer one is cut at a character boundary and ends
// with a note of its whole length, so no one call can write megabytes of log.
inline constexpr std::size_t kMaxLogMsgBytes = std::size_t{64} << 10;
// Makes msg what a record holds: masked by the foundation's one masker (on the text as it
// came), its line ends at the end dropped (each writer ends its lines), written line-safe
// (foundation::AppendLineSafe), then cut as above with "...(日志过长已截断, 原长%d字节)" at its
// end. Every logger does this to each message and log type, the formats' own texts included: a
// record is one line of a log file whatever a peer sent, and no caller has to remember to mask
// or escape.
void SealLogMessage(std::string& msg);
// The same for a log type, whose line ends are kept, escaped: two types never become one.
void SealLogType(std::string& type);
// The memory a queued record holds: its texts and bytes, and the record itself.
std::size_t LogRecordBytes(const LogRecord& rec);

// The line that the %-code format makes of the record ("%D %E %d %e %T %t %L %M %P %S %s";
// "%%" and unknown codes write nothing and swallow their letter). Empty for a null record.
std::string FormatLogRecord(std::string_view format, const LogRecord* rec);

// Date and time texts of a time, in the time's own zone.
std::string FmtLongDate(const foundation::Time& t);    // 2026-01-02
std::string FmtELongDate(const foundation::Time& t);   // 20260102
std::string FmtShortDate(const foundation::Time& t);   // 26-01-02
std::string FmtEShortDate(const foundation::Time& t);  // 20260102 (full year)
std::string FmtLongTime(const foundation::Time& t);    // 09:05:03 CST
std::string FmtShortTime(const foundation::Time& t);   // 09:05

// The format text of an f-form call; captures the calling position on the way in.
struct LogFormat {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> LogFormat(
      const S& s, std::source_location w = std::source_location::current())  // NOLINT
      : text(s), where(w) {}
  std::string_view text;
  std::source_location where;
};

// One value of a plain-form call, rendered as its default text on the way in. The first
// value of a call also carries the calling position.
struct LogValue {
  template <class T>
  LogValue(const T& v, std::source_location w = std::source_location::current())  // NOLINT
      : text(foundation::Sprintf("%v", v)), is_text(IsText(v)), where(w) {}
  std::string text;
  bool is_text;
  std::source_location where;

 private:
  template <class T>
  static bool IsText(const T& v) {
    const foundation::FmtArg a(v);
    return a.kind() == foundation::FmtArg::Kind::kString;
  }
};

// The plain forms' message: the values one after another, a blank only between two
// neighbours that are both not texts.
std::string JoinLogValues(std::span<const LogValue> values);

enum class LogForm : std::uint8_t {
  kPlain,   // Debug/Info/Warn/Err: `format` already holds the joined message
  kFormat,  // the f and Typef forms: `format` and `args`
};

// The logging interface. Thread-safe; calls never wait for output. Implementations override
// Emit and Close; the named forms below are the calls everyone uses.
class ILogger {
 public:
  virtual ~ILogger() = default;

  virtual void Close() = 0;
  virtual void Emit(LogLevel level, std::string_view type, LogForm form, std::string_view format,
                    std::span<const foundation::FmtArg> args,
                    const std::source_location& where) = 0;

  template <class... A>
  void Debug(const LogValue& first, const A&... rest) {
    Plain(kLevelDebug, first, rest...);
  }
  template <class... A>
  void Info(const LogValue& first, const A&... rest) {
    Plain(kLevelInfo, first, rest...);
  }
  template <class... A>
  void Warn(const LogValue& first, const A&... rest) {
    Plain(kLevelWarn, first, rest...);
  }
  template <class... A>
  void Err(const LogValue& first, const A&... rest) {
    Plain(kLevelErr, first, rest...);
  }

  template <class... A>
  void Debugf(LogFormat f, const A&... a) {
    Formatted(kLevelDebug, {}, f, a...);
  }
  template <class... A>
  void Infof(LogFormat f, const A&... a) {
    Formatted(kLevelInfo, {}, f, a...);
  }
  template <class... A>
  void Warnf(LogFormat f, const A&... a) {
    Formatted(kLevelWarn, {}, f, a...);
  }
  template <class... A>
  void Errf(LogFormat f, const A&... a) {
    Formatted(kLevelErr, {}, f, a...);
  }

  template <class... A>
  void DebugTypef(std::string_view type, LogFormat f, const A&... a) {
    Formatted(kLevelDebug, type, f, a...);
  }
  template <class... A>
  void InfoTypef(std::string_view type, LogFormat f, const A&... a) {
    Formatted(kLevelInfo, type, f, a...);
  }
  template <class... A>
  void WarnTypef(std::string_view type, LogFormat f, const A&... a) {
    Formatted(kLevelWarn, type, f, a...);
  }
  template <class... A>
  void ErrTypef(std::string_view type, LogFormat f, const A&... a) {
    Formatted(kLevelErr, type, f, a...);
  }

 protected:
  // Lines are written as they came: whoever writes a configured value into a line masks it
  // there (foundation::MaskSecretValue), and no line is searched for secret values, so a line
  // that holds none is never changed and a peer's text is never compared with them.
  template <class... A>
  void Formatted(LogLevel level, std::string_view type, const LogFormat& f, const A&... a) {
    if constexpr (sizeof...(A) == 0) {
      Emit(level, type, LogForm::kFormat, f.text, {}, f.where);
    } else {
      const foundation::FmtArg list[] = {foundation::FmtArg(a)...};
      Emit(level, type, LogForm::kFormat, f.text, list, f.where);
    }
  }

 private:
  template <class... A>
  void Plain(LogLevel level, const LogValue& first, const A&... rest) {
    std::string msg;
    if constexpr (sizeof...(A) == 0) {
      msg = first.text;
    } else {
      const LogValue all[] = {first, LogValue(rest, first.where)...};
      msg = JoinLogValues(all);
    }
    Emit(level, {}, LogForm::kPlain, msg, {}, first.where);
  }
};

// The process-wide logger. Starts as the fallback logger; SetLogger swaps it atomically and a
// caller holding the old one may still log through it (the pointer keeps it alive).
std::shared_ptr<ILogger> Log();
void SetLogger(std::shared_ptr<ILogger> logger);

// A destination of records. LogWrite is called by one logger's single writer task, never
// concurrently by that logger; Close ends the writer (called when the logger stops).
class ILogWriter {
 public:
  virtual ~ILogWriter() = default;
  virtual void Close() = 0;
  virtual void LogWrite(const LogRecordPtr& rec) = 0;
};

// What the records waiting for a logger's writer task may hold together, unless told otherwise.
inline constexpr std::size_t kDefaultLogQueueBytes = std::size_t{8} << 20;

// The queued logger: each message and log type is masked by the foundation's one masker, then
// made one line and cut to kMaxLogMsgBytes (SealLogMessage) before it is queued, so no writer
// ever sees a secret that a caller forgot to mask nor a peer's text that breaks a line. Calls
// append a record, bounded by `maxcachenum` records (0 or less =
// unbounded) and by the bytes they hold together (0 = unbounded); drops are announced on
// standard error at most every 120 s. One writer task hands each record to every writer in
// registration order. A fault in one writer is reported on standard error and the task goes
// on with the next writer and record.
class SafeLogger final : public ILogger {
 public:
  static std::shared_ptr<SafeLogger> NewSafeLogger(int limit,
                                                   std::size_t max_bytes = kDefaultLogQueueBytes);
  ~SafeLogger() override;
  SafeLogger(const SafeLogger&) = delete;
  SafeLogger& operator=(const SafeLogger&) = delete;

  void AddWriter(std::shared_ptr<ILogWriter> w);
  void RemoveWriter(const std::shared_ptr<ILogWriter>& w);

  // Writes every record queued before it, closes every writer, then returns. Records logged
  // afterwards reach no writer. Safe to call more than once and from any task.
  void Close() override;
  void Emit(LogLevel level, std::string_view type, LogForm form, std::string_view format,
            std::span<const foundation::FmtArg> args, const std::source_location& where) override;

  template <class... A>
  void Logf(LogLevel level, LogFormat f, const A&... a) {
    Formatted(level, {}, f, a...);
  }
  template <class... A>
  void LogTypef(std::string_view type, LogLevel level, LogFormat f, const A&... a) {
    Formatted(level, type, f, a...);
  }
  // Level 4 under the type, with the bytes attached and no caller position.
  template <class... A>
  void LogMsgRaw(std::string_view type, std::span<const std::uint8_t> bytes, std::string_view f,
                 const A&... a) {
    if constexpr (sizeof...(A) == 0) {
      PushRaw(type, bytes, std::string(f));
    } else {
      PushRaw(type, bytes, foundation::Sprintf(f, a...));
    }
  }

  // Records waiting for the writer task, and the writer list as it is now (status texts).
  std::size_t Pending() const;
  // The bytes those records hold (LogRecordBytes).
  std::size_t PendingBytes() const;
  // Records refused because the queue was full in records or in bytes.
  std::int64_t DroppedCount() const { return dropped_.load(); }
  std::vector<std::shared_ptr<ILogWriter>> Writers();

 private:
  SafeLogger(int limit, std::size_t max_bytes);
  void PushRaw(std::string_view type, std::span<const std::uint8_t> bytes, std::string msg);
  void Push(LogRecordPtr rec);
  void Announce(std::size_t count, std::size_t bytes);
  void Run();

  std::atomic<int> check_flag_{0};
  std::atomic<std::int64_t> dropped_{0};
  std::chrono::steady_clock::time_point check_overload_output_t_{};
  bool noticed_ = false;
  std::atomic<const ILogWriter*> cur_write_{nullptr};
  std::atomic<std::int64_t> cur_write_start_ns_{0};
  const int maxcachenum_;
  const std::size_t maxcachebytes_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<LogRecordPtr> cachelist_;  // a null entry is the stop record
  std::size_t cachebytes_ = 0;          // LogRecordBytes of the records in cachelist_
  bool closing_ = false;

  // Copied on change, so the writer task hands a record to the list as it was at one moment.
  using WriterList = std::vector<std::shared_ptr<ILogWriter>>;
  std::mutex writers_mu_;
  std::shared_ptr<const WriterList> listener_ = std::make_shared<const WriterList>();

  std::once_flag close_once_;
  std::thread task_;
};

// The logger Log() holds until the application logger is installed: each call writes one line,
// masked and escaped as the queued logger does it (SealLogMessage), at once to the standard
// error that the process had when it started ("2026/01/02 09:05:03 [file.cpp:0042][info]text").
// Close does nothing.
class DefaultLogger final : public ILogger {
 public:
  // `fd` is where the lines go; the default is a copy of descriptor 2 taken at process start,
  // so a later redirection of standard error does not move these lines.
  explicit DefaultLogger(int fd = StartupStderrFd()) : fd_(fd) {}
  static int StartupStderrFd();

  void Close() override {}
  void Emit(LogLevel level, std::string_view type, LogForm form, std::string_view format,
            std::span<const foundation::FmtArg> args, const std::source_location& where) override;

 private:
  int fd_;
};

}  // namespace runtime
