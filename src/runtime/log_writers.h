#pragma once
// Log writers: the console writer and the per-type file writer (one file per log type, a
// file-name template with %-codes, rotation of an existing file on every open, an optional size
// limit and write cache). Both take records from a SafeLogger's writer task.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/logger.h"
#include "runtime/workers.h"

namespace runtime {

// Level filter operation: 0 none, 1 level equal, 2 at least, 3 at most; other values none.
using LogOp = std::uint8_t;
inline constexpr LogOp kLogOpNone = 0;
inline constexpr LogOp kLogOpEqual = 1;
inline constexpr LogOp kLogOpAtLeast = 2;
inline constexpr LogOp kLogOpAtMost = 3;

// "=" gives 1, "<" and "<=" give 3, anything else 2.
LogOp LogOperaStr2LogOp(std::string_view op);
// Whether a record of `level` passes a filter of `filter_level` and `op`.
bool LogLevelPasses(LogLevel filter_level, LogOp op, LogLevel level);

// Prints each passing record to standard output, synchronously on the caller's task.
// Settings may change from any task while records are written.
class LoggerConsoleWriter final : public ILogWriter {
 public:
  static constexpr std::string_view kDefaultFormat = "[%d %t] [%L] %M (%s)\r\n";
  static std::shared_ptr<LoggerConsoleWriter> NewLoggerConsoleWriter();

  LoggerConsoleWriter& SetMsgFormat(std::string_view format);
  LoggerConsoleWriter& SetLvlFilter(LogLevel level, LogOp op);  // returns the writer

  void LogWrite(const LogRecordPtr& rec) override;
  void Close() override {}

  std::string Format() const;
  LogLevel Level() const { return logLvl_.load(); }
  LogOp Op() const { return logLvlOp_.load(); }

 private:
  mutable std::mutex mu_;
  std::string format_{kDefaultFormat};
  std::atomic<LogLevel> logLvl_{0};
  std::atomic<LogOp> logLvlOp_{kLogOpNone};
};

namespace detail {
struct LogFileRec;
}

// What the lines of one log type waiting for their file may hold, unless told otherwise.
inline constexpr std::int64_t kDefaultLogTypeQueueBytes = std::int64_t{4} << 20;

// One file per log type: template "log/app.log" writes untyped records to log/app.log and
// records of type "STATE" to log/app-STATE.log. A log type is reduced (LogTypeFileName) before
// it joins a file name, so no type can leave the log folder or make a name too long to open.
// Each type is written on its own group of the writer's worker pool, in hand-over order;
// types run in parallel. A type whose queue is full drops records, counts them and says so
// on standard error at most every 120 s. Close may come from any task; records handed over
// after it are lost.
class LoggerTypeFileWriter final : public ILogWriter {
 public:
  static constexpr std::string_view kDefaultFormat = "[%D %T] [%L] %M (%S)\r\n";
  // Makes the writer for the template and starts its worker pool.
  static std::shared_ptr<LoggerTypeFileWriter> NewLoggerTypeFileWriter(std::string_view tmpl);
  ~LoggerTypeFileWriter() override;
  LoggerTypeFileWriter(const LoggerTypeFileWriter&) = delete;
  LoggerTypeFileWriter& operator=(const LoggerTypeFileWriter&) = delete;

  // Splits the template into the name part and the extension (from the last "." after the
  // last "/"; none when there is no such dot).
  LoggerTypeFileWriter& ConfigFileFormat(std::string_view tmpl);
  LoggerTypeFileWriter& SetMsgFormat(std::string_view format);
  LoggerTypeFileWriter& SetLvlFilter(LogLevel level, LogOp op);
  // Bytes after which a file is closed (and rotated away by the next open); <= 0 no limit.
  LoggerTypeFileWriter& ConfigMaxFileSize(std::int64_t bytes);
  // Write buffer per file (takes effect at the next open); <= 0 flushes every line.
  LoggerTypeFileWriter& ConfigFileCacheSize(std::int64_t bytes);
  // The bytes (LogRecordBytes) that one type's waiting records may hold; a record that would
  // pass it is dropped as one over the type's queue limit is. <= 0: no bound.
  LoggerTypeFileWriter& ConfigMaxQueuedBytes(std::int64_t bytes);
  // Files held open at once (at least 1): past it the least recently written one is flushed
  // and closed, and opened again (appending, not rotated) at its type's next line.
  LoggerTypeFileWriter& ConfigMaxOpenFiles(int n);
  static constexpr int kDefaultMaxOpenFiles = 64;

  void LogWrite(const LogRecordPtr& rec) override;
  // Stops the pool (queued lines are still written), then flushes and closes every file.
  void Close() override;
  // Waits until no line waits for its file and no file past the bound waits to be closed;
  // false when `limit` passes first.
  bool WaitIdle(std::chrono::nanoseconds limit);

  // The file-name template without extension, and the extension with its dot.
  std::string FileNameFormat() const;
  std::string FileExt() const;
  std::string Format() const;
  LogLevel Level() const { return logLvl_.load(); }
  LogOp Op() const { return logLvlOp_.load(); }
  std::int64_t MaxFileSize() const { return max_file_size_.load(); }
  std::int64_t CacheSize() const { return cache_size_.load(); }
  // Records dropped because a type's queue was full.
  std::int64_t DroppedCount() const { return dropped_.load(); }
  // The bytes of the records of a type waiting for their file.
  std::int64_t QueuedBytes(std::string_view type) const;
  // The writer's own pool (status texts).
  MultiGroupTask& TaskWorker() { return taskWorker_; }

 private:
  friend struct detail::LogFileRec;
  LoggerTypeFileWriter() = default;
  std::shared_ptr<detail::LogFileRec> CheckGetFileRec(const std::string& type);
  void ReportDrop(const std::string& type, const foundation::Error& err);
  // Every task of the pool goes through here, so that WaitIdle knows when none is left. A
  // template: each line's task is wrapped once, not once more in a function object of its own.
  template <class F>
  foundation::Status Post(const std::string& type, F fn);
  void TaskDone();
  // Called by a file record on its own group's task when it opened or closed its file; an
  // open past the bound asks the least recently used record to close, on its group.
  void NoteOpen(detail::LogFileRec* rec);
  void NoteClosed(detail::LogFileRec* rec);
  // Writes a file error to standard error, at most one a minute (with the count passed over).
  void ReportFileError(const std::string& line);
  static constexpr std::chrono::seconds kFileErrorSpan{60};

  mutable std::mutex mu_;  // guards the texts below and typeMap_
  std::string filenamefmt_;
  std::string fileext_;
  std::string format_{kDefaultFormat};
  std::unordered_map<std::string, std::shared_ptr<detail::LogFileRec>> typeMap_;

  std::atomic<LogLevel> logLvl_{0};
  std::atomic<LogOp> logLvlOp_{kLogOpNone};
  std::atomic<std::int64_t> max_file_size_{0};
  std::atomic<std::int64_t> cache_size_{0};
  std::atomic<std::int64_t> max_queued_bytes_{kDefaultLogTypeQueueBytes};

  struct OpenFile {
    std::shared_ptr<detail::LogFileRec> rec;
    bool closing = false;
  };
  std::mutex open_mu_;  // guards open_; never held with mu_
  std::unordered_map<detail::LogFileRec*, OpenFile> open_;
  // Stamps each record's last line (LogFileRec::last_used), so that no line takes a lock.
  std::atomic<std::uint64_t> use_clock_{0};
  std::atomic<int> max_open_{kDefaultMaxOpenFiles};

  std::mutex err_mu_;  // guards the three below
  bool err_reported_ = false;
  std::chrono::steady_clock::time_point err_t_{};
  std::int64_t err_suppressed_ = 0;

  // Tasks posted and not yet run; a task posts the ones it causes before it counts itself out.
  std::atomic<std::int64_t> pending_{0};
  std::mutex idle_mu_;
  std::condition_variable idle_cv_;

  std::atomic<bool> closed_{false};
  std::atomic<std::int64_t> dropped_{0};
  std::atomic<int> drop_notice_flag_{0};
  std::chrono::steady_clock::time_point drop_notice_t_{};
  bool drop_noticed_ = false;

  MultiGroupTask taskWorker_;
};

// The log type as it may appear in a file name: its first kMaxLogTypeFileName bytes, of which
// [A-Za-z0-9._-] are kept and anything else is "_"; a name of dots only is all "_". Types
// that agree in that much share one file.
inline constexpr std::size_t kMaxLogTypeFileName = 96;
std::string LogTypeFileName(std::string_view type);

}  // namespace runtime
