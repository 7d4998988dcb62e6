/*
 * Prints log records to standard output, or appends them to one file per log type through a worker
 * pool. A line for a file passes the level filter and the byte bound on the caller's task, then is
 * posted to the group named after its reduced type, where the file is chosen, opened or rotated
 * and the line buffered and written. One mutex guards a writer's texts and type map, another its
 * set of open files; a file's buffer and descriptor belong to its group, so an opening elsewhere
 * asks that group to close it. Close stops the pool before it touches the files.
 */
#include "runtime/log_writers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/files.h"
#include "foundation/gofmt.h"
#include "foundation/time_text.h"

namespace runtime {

namespace {

void WriteStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string ErrnoText(int err) { return std::strerror(err); }

// A link put at a log file's name is not followed: the lines stay in the log folder, and go
// on under the name once it is free again.
constexpr int kAppendFlags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW;

// Opens a log file for appending, its folder made first.
foundation::Result<int> OpenAppend(const std::string& filename) {
  // O_CREAT makes the file but not its folders, so they must exist before the open.
  if (auto st = foundation::ForceCreateFilePath(filename); !st) return foundation::Fail(st.error());
  return foundation::OpenOutputFile(filename, kAppendFlags, 0660);
}

}  // namespace

// An empty type stays empty, which CheckFile takes as untyped and gives no "-type" suffix. "a/b c"
// becomes "a_b_c", and ".." becomes "__". The cut counts bytes, and each byte of a multi-byte
// character turns into its own "_".
std::string LogTypeFileName(std::string_view type) {
  std::string out(type.substr(0, kMaxLogTypeFileName));
  for (char& c : out) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) c = '_';
  }
  // A file-name template may make the type a folder of its own ("%P/app.log"), where "." and
  // ".." would name the log folder or the one above it.
  if (out.find_first_not_of('.') == std::string::npos) std::ranges::fill(out, '_');
  return out;
}

LogOp LogOperaStr2LogOp(std::string_view op) {
  if (op == "=") return kLogOpEqual;
  if (op == "<" || op == "<=") return kLogOpAtMost;
  return kLogOpAtLeast;
}

// A filter level of 5 with kLogOpAtMost passes 4 and 5 but not 6. An unknown op passes everything,
// as kLogOpNone does.
bool LogLevelPasses(LogLevel filter_level, LogOp op, LogLevel level) {
  switch (op) {
    case kLogOpEqual:
      return level == filter_level;
    case kLogOpAtLeast:
      return level >= filter_level;
    case kLogOpAtMost:
      return level <= filter_level;
    default:
      return true;
  }
}

// ---- console ----

std::shared_ptr<LoggerConsoleWriter> LoggerConsoleWriter::NewLoggerConsoleWriter() {
  return std::make_shared<LoggerConsoleWriter>();
}

LoggerConsoleWriter& LoggerConsoleWriter::SetMsgFormat(std::string_view format) {
  std::lock_guard lk(mu_);
  format_ = format;
  return *this;
}

LoggerConsoleWriter& LoggerConsoleWriter::SetLvlFilter(LogLevel level, LogOp op) {
  logLvl_.store(level);
  logLvlOp_.store(op);
  return *this;
}

std::string LoggerConsoleWriter::Format() const {
  std::lock_guard lk(mu_);
  return format_;
}

void LoggerConsoleWriter::LogWrite(const LogRecordPtr& rec) {
  if (!rec || !LogLevelPasses(logLvl_.load(), logLvlOp_.load(), rec->Level)) return;
  std::string format;
  {
    std::lock_guard lk(mu_);
    // Copied so that formatting and a slow terminal do not hold the lock against the setters.
    format = format_;
  }
  const std::string line = FormatLogRecord(format, rec.get());
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Standard output is usually fully buffered when it is a pipe or a file; without the flush,
  // lines would show up late or be lost in a crash.
  std::fflush(stdout);
}

// ---- per-type file writer ----

namespace detail {

// The open file of one log type. Used only by the one pool group of its type, so its fields
// need no lock.
struct LogFileRec : std::enable_shared_from_this<LogFileRec> {
  // 1 while a writer holds the record, 0 once it is back in the pool.
  std::atomic<int> poolState{0};
  // Not owning: tasks use it without a check, so the writer has to stop its pool before the record
  // is released.
  LoggerTypeFileWriter* owner = nullptr;
  // The expanded name part of the current file, without type suffix and extension; CheckFile
  // compares against it to see whether the name has changed.
  std::string lastfilename;
  std::string typestr;
  int fd = -1;
  std::string buf;
  std::size_t buf_cap = 4096;
  // Bytes of the lines taken since the file was opened afresh, those still in buf included; a
  // resumed file goes on counting.
  std::int64_t curr_file_size = 0;
  std::atomic<std::int64_t> queued_bytes{0};  // of the records posted and not yet written
  // The writer's use clock at this record's last line: read by an open elsewhere that picks the
  // least recently used file, written here without a lock on every line.
  std::atomic<std::uint64_t> last_used{0};
  // Closed only to bound the open files: the next line goes on in the same file.
  bool resume = false;

  void OnTaskLogRec(const LogRecord& rec);
  void CloseIdle();
  foundation::Status CheckFile(const LogRecord& rec);
  foundation::Status Write(std::string_view line);
  foundation::Status Flush();
  void CloseFile();
};

namespace {
// File records are reused across writers; the pool is shared by every writer of the process.
struct FileRecPool {
  std::mutex mu;
  std::vector<std::shared_ptr<LogFileRec>> free;
};
FileRecPool& RecPool() {
  static FileRecPool pool;
  return pool;
}

std::shared_ptr<LogFileRec> GetFileRecFromPool() {
  std::shared_ptr<LogFileRec> rec;
  {
    FileRecPool& pool = RecPool();
    std::lock_guard lk(pool.mu);
    if (!pool.free.empty()) {
      rec = std::move(pool.free.back());
      pool.free.pop_back();
    }
  }
  if (!rec) rec = std::make_shared<LogFileRec>();
  rec->poolState.store(1);
  return rec;
}

void Release2Pool(std::shared_ptr<LogFileRec> rec) {
  int in_use = 1;
  // The exchange lets one release through, so a record cannot enter the free list twice and be
  // given to two writers. The descriptor is not touched here: the file must be closed before.
  if (!rec || !rec->poolState.compare_exchange_strong(in_use, 0)) return;
  rec->owner = nullptr;
  rec->lastfilename.clear();
  rec->typestr.clear();
  rec->buf.clear();
  rec->curr_file_size = 0;
  rec->resume = false;
  rec->last_used.store(0);
  FileRecPool& pool = RecPool();
  std::lock_guard lk(pool.mu);
  pool.free.push_back(std::move(rec));
}
}  // namespace

foundation::Status LogFileRec::Flush() {
  std::size_t off = 0;
  while (off < buf.size()) {
    // write may take fewer bytes than offered; off moves on by what it took and the loop offers
    // the rest.
    const ssize_t n = ::write(fd, buf.data() + off, buf.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // Only the unwritten rest stays, so a later flush does not write the same bytes twice.
      buf.erase(0, off);
      return foundation::Fail(ErrnoText(err));
    }
    off += static_cast<std::size_t>(n);
  }
  buf.clear();
  return {};
}

foundation::Status LogFileRec::Write(std::string_view line) {
  if (fd < 0) return foundation::Fail("file already closed");
  // Flushing first keeps lines whole in the buffer: with a cap of 4096, 4000 bytes held and a line
  // of 200, the 4000 go out and the 200 start the next batch. A line of 5000 meets an empty
  // buffer, is appended and goes out at once below. If the flush fails the new line is not taken,
  // which keeps the buffer from growing while the disk refuses writes.
  if (buf.size() + line.size() > buf_cap && !buf.empty()) {
    if (auto st = Flush(); !st) return st;
  }
  buf.append(line);
  if (buf.size() >= buf_cap) return Flush();
  return {};
}

void LogFileRec::CloseFile() {
  if (fd < 0) return;
  (void)Flush();
  ::close(fd);
  fd = -1;
  // What a failed flush left behind is dropped, or it would turn up in the next file opened.
  buf.clear();
  if (owner != nullptr) owner->NoteClosed(this);
}

void LogFileRec::CloseIdle() {
  // The size limit may have closed the file while this task waited. Then resume must stay false,
  // so that the next line rotates the full file away instead of appending to it.
  if (fd < 0) return;
  CloseFile();
  resume = true;
}

// Makes fd the right file for this record, in one of three ways: go on in a file closed by
// CloseIdle, keep the open one, or close, rotate and open afresh. Must run before Write, which
// refuses a closed file.
foundation::Status LogFileRec::CheckFile(const LogRecord& rec) {
  std::string namefmt;
  std::string ext;
  {
    std::lock_guard lk(owner->mu_);
    namefmt = owner->filenamefmt_;
    ext = owner->fileext_;
  }
  // Texts that come from callers are reduced like the type before they can reach a name.
  LogRecord named;
  named.Level = rec.Level;
  // The record's own time, not the clock's, fills the date codes: a line queued before midnight
  // and written after it still goes to the file of its day.
  named.Created = rec.Created;
  named.Typestr = typestr;
  named.Source = LogTypeFileName(rec.Source);
  named.Msg = LogTypeFileName(rec.Msg);
  const std::string namepart = FormatLogRecord(namefmt, &named);
  std::string filename = namepart;
  if (!typestr.empty()) filename += "-" + typestr;
  filename += ext;
  // No rotation here, and curr_file_size is kept: with a limit of 1000, a file closed at 600 still
  // has 400 to go. Had the name changed meanwhile, the fresh open below applies.
  if (fd < 0 && resume && namepart == lastfilename) {
    resume = false;
    auto f = OpenAppend(filename);
    if (!f) return foundation::Fail(f.error());
    fd = *f;
    owner->NoteOpen(this);
    return {};
  }
  resume = false;
  if (fd >= 0 && namepart == lastfilename) {
    // Deleted from under the writer: the lines go on under the name (the buffered ones too),
    // not into a file nobody can read. Nothing is left at the name to rotate away.
    auto reopened = foundation::ReopenIfUnlinked(fd, filename, kAppendFlags, 0660);
    if (!reopened) return foundation::Fail(reopened.error());
    // The new file starts with what is still buffered: 300 waiting bytes give a size of 300,
    // whatever the deleted file had reached.
    if (*reopened) curr_file_size = static_cast<std::int64_t>(buf.size());
    return {};
  }
  // The old file must get its buffered lines and be closed before buf is cleared and fd replaced
  // below.
  CloseFile();
  if (auto st = foundation::CheckRotateFile(filename); !st) return st;
  auto f = OpenAppend(filename);
  if (!f) return foundation::Fail(f.error());
  fd = *f;
  lastfilename = namepart;
  owner->NoteOpen(this);
  const std::int64_t cache = owner->cache_size_.load();
  // Without a cache the buffer still has a cap, but OnTaskLogRec flushes after each line.
  buf_cap = cache > 0 ? static_cast<std::size_t>(cache) : 4096;
  buf.clear();
  // At most 1 MiB is set aside up front; a cache of 8 MiB begins with that and grows as lines
  // come.
  buf.reserve(std::min<std::size_t>(buf_cap, 1 << 20));
  curr_file_size = 0;
  return {};
}

// Runs on the type's group, one line at a time. A line that fails in CheckFile or Write is given
// up and reported as a file error; it does not count in DroppedCount.
void LogFileRec::OnTaskLogRec(const LogRecord& rec) {
  std::string namefmt;
  std::string format;
  {
    std::lock_guard lk(owner->mu_);
    namefmt = owner->filenamefmt_;
    format = owner->format_;
  }
  if (auto st = CheckFile(rec); !st) {
    owner->ReportFileError(
        foundation::Sprintf("FileLogWriter(%q): %s\n", namefmt, st.error().text));
    return;
  }
  const std::string line = FormatLogRecord(format, &rec);
  if (auto st = Write(line); !st) {
    owner->ReportFileError(
        foundation::Sprintf("FileLogWriter(%q): %s\n", namefmt, st.error().text));
    return;
  }
  curr_file_size += static_cast<std::int64_t>(line.size());
  // Stamps start at 1 and grow with every line of the writer, so the smallest one marks the file
  // left alone longest.
  last_used.store(owner->use_clock_.fetch_add(1) + 1, std::memory_order_relaxed);
  if (owner->cache_size_.load() <= 0) {
    if (auto st = Flush(); !st) {
      owner->ReportFileError(
          foundation::Sprintf("FileLogWriter(%s) flush err %s\n", namefmt, st.error().text));
    }
  }
  const std::int64_t max = owner->max_file_size_.load();
  // Checked after the line is in, so a file may pass the limit by part of its last line: at 950 of
  // 1000, a line of 100 gives 1050 and closes it. The next line then finds no open file and no
  // resume, and rotates.
  if (max > 0 && curr_file_size >= max) {
    CloseFile();
    curr_file_size = 0;
    lastfilename.clear();
  }
}

}  // namespace detail

std::shared_ptr<LoggerTypeFileWriter> LoggerTypeFileWriter::NewLoggerTypeFileWriter(
    std::string_view tmpl) {
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<LoggerTypeFileWriter> w(new LoggerTypeFileWriter());
  w->ConfigFileFormat(tmpl);
  w->taskWorker_.Start();
  return w;
}

LoggerTypeFileWriter::~LoggerTypeFileWriter() { Close(); }

LoggerTypeFileWriter& LoggerTypeFileWriter::ConfigFileFormat(std::string_view tmpl) {
  const std::size_t slash = tmpl.rfind('/');
  const std::size_t dot = tmpl.rfind('.');
  std::lock_guard lk(mu_);
  // A dot inside a folder name is no extension: "log/app.log" splits into "log/app" and ".log",
  // while "log.d/app" has its dot before the slash and keeps an empty extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    filenamefmt_ = tmpl.substr(0, dot);
    fileext_ = tmpl.substr(dot);
  } else {
    filenamefmt_ = tmpl;
    fileext_.clear();
  }
  return *this;
}

LoggerTypeFileWriter& LoggerTypeFileWriter::SetMsgFormat(std::string_view format) {
  std::lock_guard lk(mu_);
  format_ = format;
  return *this;
}

LoggerTypeFileWriter& LoggerTypeFileWriter::SetLvlFilter(LogLevel level, LogOp op) {
  logLvl_.store(level);
  logLvlOp_.store(op);
  return *this;
}

LoggerTypeFileWriter& LoggerTypeFileWriter::ConfigMaxFileSize(std::int64_t bytes) {
  max_file_size_.store(bytes);
  return *this;
}

LoggerTypeFileWriter& LoggerTypeFileWriter::ConfigFileCacheSize(std::int64_t bytes) {
  cache_size_.store(bytes);
  return *this;
}

LoggerTypeFileWriter& LoggerTypeFileWriter::ConfigMaxQueuedBytes(std::int64_t bytes) {
  max_queued_bytes_.store(bytes);
  return *this;
}

std::int64_t LoggerTypeFileWriter::QueuedBytes(std::string_view type) const {
  std::lock_guard lk(mu_);
  auto it = typeMap_.find(LogTypeFileName(type));
  return it == typeMap_.end() ? 0 : it->second->queued_bytes.load();
}

LoggerTypeFileWriter& LoggerTypeFileWriter::ConfigMaxOpenFiles(int n) {
  // The file just opened is never picked for closing, so a bound below 1 could not be met.
  max_open_.store(std::max(n, 1));
  return *this;
}

void LoggerTypeFileWriter::NoteOpen(detail::LogFileRec* rec) {
  std::shared_ptr<detail::LogFileRec> victim;
  {
    std::lock_guard lk(open_mu_);
    rec->last_used.store(use_clock_.fetch_add(1) + 1, std::memory_order_relaxed);
    open_[rec] = OpenFile{rec->shared_from_this(), false};
    if (open_.size() <= static_cast<std::size_t>(max_open_.load())) return;
    OpenFile* lru = nullptr;
    // A record already asked to close is passed over, so two opens in a row pick two different
    // files. With a bound of 2 and A, B and C open, A is asked; if D opens before A has closed, B
    // is next.
    for (auto& [r, f] : open_) {
      if (r != rec && !f.closing &&
          (lru == nullptr || r->last_used.load(std::memory_order_relaxed) <
                                 lru->rec->last_used.load(std::memory_order_relaxed))) {
        lru = &f;
      }
    }
    // The other open files are all closing already.
    if (lru == nullptr) return;
    lru->closing = true;
    victim = lru->rec;
  }
  // The victim's fields belong to its own group: it closes there, after its queued lines.
  auto st = Post(victim->typestr, [victim] { victim->CloseIdle(); });
  if (!st) {
    std::lock_guard lk(open_mu_);
    // The close was not queued, so the record must be open to choice again. The lookup is repeated
    // because it may have closed while the lock was free.
    if (auto it = open_.find(victim.get()); it != open_.end()) it->second.closing = false;
  }
}

// Takes mu_ through FileNameFormat while holding err_mu_, so a caller must not hold mu_.
void LoggerTypeFileWriter::ReportFileError(const std::string& line) {
  std::string out;
  {
    std::lock_guard lk(err_mu_);
    const auto now = std::chrono::steady_clock::now();
    // A full disk fails every line of every type: one report a minute says it.
    if (err_reported_ && now - err_t_ < kFileErrorSpan) {
      ++err_suppressed_;
      return;
    }
    if (err_suppressed_ > 0) {
      out = foundation::Sprintf("FileLogWriter(%q): %d more file errors not shown\n",
                                FileNameFormat(), err_suppressed_);
    }
    out += line;
    err_reported_ = true;
    err_t_ = now;
    err_suppressed_ = 0;
  }
  // Written outside the lock, so a slow standard error does not hold up groups that only count a
  // suppressed error.
  WriteStderr(out);
}

void LoggerTypeFileWriter::NoteClosed(detail::LogFileRec* rec) {
  std::lock_guard lk(open_mu_);
  open_.erase(rec);
}

std::string LoggerTypeFileWriter::FileNameFormat() const {
  std::lock_guard lk(mu_);
  return filenamefmt_;
}

std::string LoggerTypeFileWriter::Format() const {
  std::lock_guard lk(mu_);
  return format_;
}

std::string LoggerTypeFileWriter::FileExt() const {
  std::lock_guard lk(mu_);
  return fileext_;
}

std::shared_ptr<detail::LogFileRec> LoggerTypeFileWriter::CheckGetFileRec(const std::string& type) {
  // Held over both lookup and insert, or two callers with the first lines of a new type could each
  // make a record for one file.
  std::lock_guard lk(mu_);
  auto it = typeMap_.find(type);
  if (it != typeMap_.end()) return it->second;
  auto rec = detail::GetFileRecFromPool();
  rec->typestr = type;
  rec->owner = this;
  typeMap_.emplace(type, rec);
  return rec;
}

void LoggerTypeFileWriter::LogWrite(const LogRecordPtr& rec) {
  if (!rec || closed_.load()) return;
  if (!LogLevelPasses(logLvl_.load(), logLvlOp_.load(), rec->Level)) return;
  // Two types that reduce to one name share one file record, so one file never has two
  // writers.
  const std::string type = LogTypeFileName(rec->Typestr);
  auto file = CheckGetFileRec(type);
  const auto size = static_cast<std::int64_t>(LogRecordBytes(*rec));
  const std::int64_t bound = max_queued_bytes_.load();
  // Added first and checked after, so callers at the same moment cannot both take the last room.
  // With a bound of 1000 and 900 waiting, a record of 200 makes 1100, is taken back and dropped. A
  // record larger than the bound is dropped even when nothing waits.
  if (file->queued_bytes.fetch_add(size) + size > bound && bound > 0) {
    file->queued_bytes.fetch_sub(size);
    ReportDrop(type, foundation::Error{foundation::Sprintf("待写日志超过%d字节", bound)});
    return;
  }
  auto st = Post(type, [file, rec, size] {
    file->OnTaskLogRec(*rec);
    file->queued_bytes.fetch_sub(size);
  });
  if (st) return;
  file->queued_bytes.fetch_sub(size);
  // A post refused because the writer is closing is no full queue, so it is neither counted nor
  // reported.
  if (!closed_.load() && !taskWorker_.IsTerminated()) ReportDrop(type, st.error());
}

template <class F>
foundation::Status LoggerTypeFileWriter::Post(const std::string& type, F fn) {
  // Counted before the post: the task may finish before PostTaskFunc returns, and the count would
  // fall below zero.
  pending_.fetch_add(1);
  auto st = taskWorker_.PostTaskFunc(type, [this, fn = std::move(fn)] {
    // Counted out even when the task throws, or WaitIdle would wait for it for ever.
    struct CountOut {
      LoggerTypeFileWriter* w;
      ~CountOut() { w->TaskDone(); }
    } out{this};
    fn();
  });
  // A refused task never runs its CountOut, so it is counted out here.
  if (!st) TaskDone();
  return st;
}

void LoggerTypeFileWriter::TaskDone() {
  if (pending_.fetch_sub(1) != 1) return;
  // The lock keeps the notice from falling between a waiter's check of pending_ and its sleep,
  // where it would be missed.
  std::lock_guard lk(idle_mu_);
  idle_cv_.notify_all();
}

bool LoggerTypeFileWriter::WaitIdle(std::chrono::nanoseconds limit) {
  std::unique_lock lk(idle_mu_);
  return idle_cv_.wait_for(lk, limit, [&] { return pending_.load() == 0; });
}

void LoggerTypeFileWriter::ReportDrop(const std::string& type, const foundation::Error& err) {
  const std::int64_t total = dropped_.fetch_add(1) + 1;
  int expected = 0;
  // The flag is a lock nobody waits for: it guards the two notice fields, and a caller that finds
  // it taken leaves with its drop already counted.
  if (!drop_notice_flag_.compare_exchange_strong(expected, 1)) return;
  const auto now = std::chrono::steady_clock::now();
  if (!drop_noticed_ || now - drop_notice_t_ > std::chrono::seconds(120)) {
    WriteStderr(foundation::Sprintf(
        "[%s]FileLogWriter(%q)类型[%s]日志堆积已经满了, 已忽略日志[%d]条, 压入日志将被忽略:%s\n",
        foundation::NowString(), FileNameFormat(), type, total, err.text));
    drop_notice_t_ = now;
    drop_noticed_ = true;
  }
  drop_notice_flag_.store(0);
}

void LoggerTypeFileWriter::Close() {
  // The first caller does the work; a later one returns at once, perhaps before the files are
  // closed.
  if (closed_.exchange(true)) return;
  // Must come first: the files are closed below on this task, which is right only when no group
  // can still be using them.
  taskWorker_.Stop();
  std::unordered_map<std::string, std::shared_ptr<detail::LogFileRec>> recs;
  {
    std::lock_guard lk(mu_);
    recs.swap(typeMap_);
  }
  for (auto& [type, rec] : recs) {
    // Closing needs the owner, which the release clears, and the release leaves the descriptor
    // alone; the other order would leak it.
    rec->CloseFile();
    detail::Release2Pool(std::move(rec));
  }
}

}  // namespace runtime
