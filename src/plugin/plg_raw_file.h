#pragma once
// PlgRawFile ("sys.raw.file"): records every byte block that arrives on its input
// subscription into a file whose name is a time pattern ("#yyyy##mm##dd##hh#") filled for every
// block, so the recording moves to a new file whenever the filled name changes. Writes go
// through a buffer of "write-cache-size" bytes (4096 by default); the buffer reaches the disk
// when it fills, and when the file is closed: on a new filled name, a changed or emptied
// pattern, a release and the end of the plug-in. A failed write or flush is counted, kept as
// the last warning and logged at most once a minute.
//
// Threading: blocks come from the source's hub, one at a time per subscription; configuration
// comes from the loader's task. One lock keeps the file state whole, so a configuration change
// takes effect between blocks.
#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "plugin/plugin_interfaces.h"
#include "plugin/proj_base_plugin.h"
#include "runtime/registry.h"

namespace plugin {

// An append-only file with a write buffer. Owns its descriptor; used under its owner's lock.
class BufferedAppendFile {
 public:
  BufferedAppendFile() = default;
  ~BufferedAppendFile();  // flushes (errors are the owner's to have seen) and closes
  BufferedAppendFile(const BufferedAppendFile&) = delete;
  BufferedAppendFile& operator=(const BufferedAppendFile&) = delete;

  // Opens for appending, created with permission 0660 when missing. cache_size of 0 or less
  // gives 4096 bytes.
  [[nodiscard]] static foundation::Result<std::unique_ptr<BufferedAppendFile>> Open(
      const std::string& name, std::int64_t cache_size);

  // Buffers the block, writing the buffer out first when the block does not fit; a block larger
  // than the buffer goes straight to the file. A write that fails leaves the file at the end of
  // its last whole block: the failing block is not written, whole buffered blocks not written
  // stay buffered.
  foundation::Status Write(std::span<const std::uint8_t> bytes);
  foundation::Status Flush();
  // Flushes and closes; the flush's error, else the close's. Buffered() then counts the bytes
  // that did not reach the file.
  foundation::Status Close();
  // Opens the name again when the open file was deleted from under the writer, so that what
  // follows (the buffered bytes included) is not lost with it. The new descriptor replaces the
  // old one only when it opened.
  foundation::Status ReopenIfUnlinked();

  std::size_t Buffered() const { return used_; }
  // Bytes that reached the file since it was opened.
  std::uint64_t Written() const { return written_; }
  std::size_t CacheSize() const { return buf_.size(); }

 private:
  // Writes the bytes; on failure cuts the file back to the last of `ends` (offsets in `bytes`
  // where blocks end) written whole and sets `kept` to it.
  foundation::Status WriteWhole(std::span<const std::uint8_t> bytes,
                                std::span<const std::size_t> ends, std::size_t& kept);

  int fd_ = -1;
  std::string name_;
  std::vector<std::uint8_t> buf_;
  std::size_t used_ = 0;
  std::vector<std::size_t> ends_;  // where each buffered block ends
  std::uint64_t written_ = 0;
};

// The file side of a raw recorder: one buffered append file open at a time under a name its
// owner fills. A failure is counted, kept as the last warning (stamped by `stamp`) and logged
// under the owner's log type at most once a minute, with the running total of the bytes not
// written; failures whose lines that limit held back are told by one line with the total when
// their run ends: when bytes reach a file again, or at Close. Used under its owner's lock; the
// count may be read from any task. The hooks are called only from the calls below.
class RawFileTarget {
 public:
  using Clock = std::function<foundation::Time()>;
  using Stamp = std::function<std::string(const foundation::Time& now)>;
  using LogType = std::function<std::string()>;

  RawFileTarget(Clock now, Stamp stamp, LogType log_type);
  RawFileTarget(const RawFileTarget&) = delete;
  RawFileTarget& operator=(const RawFileTarget&) = delete;

  // 0 while `name` is the open file; else the open file is closed, `name`'s folders are made and
  // it is opened with a write buffer of cache_size bytes (4096 for 0 or less): 1, or -1 when
  // that failed, and then the `waiting` bytes of the block that was to be written are counted
  // as not written.
  int Switch(const std::string& name, std::int64_t cache_size, std::size_t waiting);
  // Buffers the bytes; false without a file, and on failure (then the file is closed).
  bool Write(std::span<const std::uint8_t> bytes);
  // Flushes and closes the open file; buffered bytes that do not reach it are counted and
  // described, never passed over. Failures not yet told are told with the total.
  void Close();

  std::int64_t ErrCnt() const { return errcnt_.load(); }
  // Bytes accepted that never reached a file.
  std::int64_t NotWritten() const { return not_written_.load(); }
  const std::string& LastFile() const { return lastfile_; }
  const std::string& LastWarning() const { return last_warning_; }
  const foundation::Time& LastErrT() const { return last_err_t_; }
  const foundation::Time& LastWriteT() const { return last_write_t_; }

 private:
  void NoteError(std::string_view warning_fmt, std::string_view log_fmt, const std::string& err);
  void NoteLoss(std::string_view warning_fmt, std::string_view log_fmt, const std::string& err,
                std::size_t bytes);
  // Closes the open file (Close without telling the total): the step to the next file.
  void CloseFile();
  // The line with the totals, when failures came since the last line logged.
  void TellTotal();

  Clock now_;
  Stamp stamp_;
  LogType log_type_;
  std::unique_ptr<BufferedAppendFile> file_;
  std::string lastfile_;
  std::atomic<std::int64_t> errcnt_{0};
  std::atomic<std::int64_t> not_written_{0};
  std::string last_warning_;
  foundation::Time last_err_t_;
  foundation::Time last_write_t_;
  bool untold_ = false;  // failures whose lines the minute's limit held back
};

class PlgRawFile : public ProjBasePlugin,
                   public foundation::IReloadConf,
                   public runtime::IObjectNotify,
                   public IPlugUtils,
                   public IHttpStatus,
                   public std::enable_shared_from_this<PlgRawFile> {
 public:
  static constexpr std::string_view kTypeKey = "sys.raw.file";
  static constexpr std::int64_t kDefaultCacheSize = 4096;
  using Clock = std::function<foundation::Time()>;

  PlgRawFile();
  ~PlgRawFile() override;  // flushes and closes the current file

  // "filename", "write-cache-size", "utctimeflag", the status members and the input of the
  // older base, each only when present. Never fails.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  // 2 with a SuperValue: ReloadConf; 2 with anything else: "非法的JSON配置"; 1: releases the
  // input and flushes and closes the file; others nothing.
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  std::string GetPluginID() const override { return PlugId(); }
  int GetReleaseFlag() const override { return ReleaseFlag(); }
  // The record page of StatusJSON.
  HttpAnswer OnHttpStatus(PlgHttpRec& rec) override;
  foundation::SuperValue StatusJSON() const;

  // The subscriber callback: a byte block is written on the caller's task; anything else is
  // ignored. Always accepted.
  bool OnInputSubscribeCallback(const std::any& sender, const std::string& topic,
                                const std::any& subscriber_id, const std::any& data,
                                const std::any& tag, bool& stop);
  void ProcessBuffer(const ByteBlock& block);
  // ProcessBuffer on DefaultWorkers in the plug-in's own group, so blocks stay in order.
  void ASyncProcessBuffer(const ByteBlock& block);

  // (true, time of the last successful write); code 0 without a pattern gives the zero time.
  std::pair<bool, foundation::Time> GetPluginVal(int code, std::span<const std::any> args) const;
  // 0 while a pattern is set, else -1.
  int GetPluginStatus(int code) const;

  // Flushes and closes the current file; a failed flush or close counts as a write error.
  void CloseCurrentFile();

  std::int64_t ErrCnt() const { return target_.ErrCnt(); }
  // Bytes accepted and never written (a failed write or open), since the start.
  std::int64_t NotWritten() const { return target_.NotWritten(); }
  std::string LastWarning() const;
  std::string LastFile() const;
  // Where the current time comes from (the system clock unless a test says so).
  void ConfigClock(Clock clock);

 private:
  // Under mu_: 0 keep, 1 opened, -1 no file (the waiting bytes then counted as not written).
  int CheckNewFile(std::size_t waiting);
  foundation::Time NowLocked() const;

  mutable std::mutex mu_;
  std::uint8_t utctimeflag_ = 1;
  std::string filename_;
  int upflag_ = 1;
  std::int64_t wcache_size_ = kDefaultCacheSize;
  Clock clock_;
  RawFileTarget target_;  // last: its hooks read the clock above
};

// The creator: a first argument that is a text becomes the id; never fails.
foundation::Result<runtime::ObjectOwner> CreatePlgRawFileFunc(runtime::CreateArgs args);

}  // namespace plugin
