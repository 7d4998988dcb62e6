/*
 * Appends incoming byte blocks to a file whose name follows a time pattern. PlgRawFile takes a
 * block, works out the current name and, under mu_, drives RawFileTarget, which opens, switches
 * and closes files and keeps account of failures; BufferedAppendFile below it gathers blocks and
 * writes them out. For each block Switch must come before Write, since it makes sure that the
 * right file is open. Senders learn nothing of a failed write: lost bytes are counted and show up
 * in the log and the status page.
 */
#include "plugin/plg_raw_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "foundation/files.h"
#include "foundation/gofmt.h"
#include "net/json_pages.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plug_creator.h"
#include "plugin/reload_notice.h"
#include "plugin/weak_input_callback.h"
#include "runtime/logger.h"
#include "runtime/workers.h"

namespace plugin {
namespace {

constexpr std::string_view kWarnMkdir = "[%s]:创建文件目录异常%s";
constexpr std::string_view kLogMkdir = "总异常次数:%d, 创建文件目录异常:%s";
constexpr std::string_view kWarnCreate = "[%s]:创建文件异常%s";
constexpr std::string_view kLogCreate = "总异常次数:%d, 创建文件异常:%s";
constexpr std::string_view kWarnWrite = "[%s]:写入文件异常%s";
constexpr std::string_view kLogWrite = "总异常次数:%d, 写入文件异常:%s";
constexpr std::string_view kLogTotal = "总异常次数:%d, %d bytes not written in all";
constexpr std::string_view kValText = "ok:%v, val(最后写入成功时间):%v";
constexpr std::string_view kStatusText = "写入状态:%d (-2:写入异常)";
// Error lines are written at most once in this span.
constexpr auto kErrLogSpan = std::chrono::seconds(60);

std::string ErrnoString(int err) { return std::strerror(err); }

// A link at the name is never followed: the recording stays in its folder.
constexpr int kAppendFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW;

}  // namespace

// --- BufferedAppendFile ---------------------------------------------------------------------

BufferedAppendFile::~BufferedAppendFile() { (void)Close(); }

foundation::Result<std::unique_ptr<BufferedAppendFile>> BufferedAppendFile::Open(
    const std::string& name, std::int64_t cache_size) {
  auto fd = foundation::OpenOutputFile(name, kAppendFlags, 0660);
  if (!fd) return foundation::Fail(fd.error());
  auto f = std::make_unique<BufferedAppendFile>();
  f->fd_ = *fd;
  f->name_ = name;
  // The buffer has its full size from the start and does not grow; used_ tells how much of it is
  // filled. A size of zero or less takes the default.
  f->buf_.resize(
      static_cast<std::size_t>(cache_size > 0 ? cache_size : PlgRawFile::kDefaultCacheSize));
  return f;
}

// Writes bytes made up of whole blocks; ends holds each block's end offset in rising order, and
// kept returns how many bytes stay in the file. With blocks of 10, 20 and 30 bytes, ends is {10,
// 30, 60}; if the write stops after 45, kept is 30 and the last 15 bytes are cut off again.
foundation::Status BufferedAppendFile::WriteWhole(std::span<const std::uint8_t> bytes,
                                                  std::span<const std::size_t> ends,
                                                  std::size_t& kept) {
  const foundation::FdWrite w = foundation::WriteFd(fd_, bytes);
  if (!w.stopped) {
    kept = bytes.size();
    written_ += kept;
    return {};
  }
  // A reader of the recording cannot tell where a cut block ends, so the file is taken back to
  // the end of the last block written whole.
  kept = 0;
  for (const std::size_t end : ends) {
    if (end <= w.n) kept = end;
  }
  written_ += kept;
  std::string err = w.err != 0 ? "write: " + ErrnoString(w.err) : "short write";
  if (w.n > kept) {
    // The new length comes from the file's real size, because the file may have held data before
    // it was opened. O_APPEND puts the next write at the new end without a seek.
    struct stat st {};
    const off_t cut = static_cast<off_t>(w.n - kept);
    if (::fstat(fd_, &st) != 0 || st.st_size < cut || ::ftruncate(fd_, st.st_size - cut) != 0) {
      err += "; the part block stays in the file: " + ErrnoString(errno);
    }
  }
  return foundation::Fail(std::move(err));
}

foundation::Status BufferedAppendFile::Flush() {
  if (fd_ < 0) return foundation::Fail("file already closed");
  if (used_ == 0) return {};
  std::size_t kept = 0;
  const foundation::Status st = WriteWhole(std::span(buf_.data(), used_), ends_, kept);
  // The blocks written leave the buffer; whole blocks not written stay for a later flush.
  std::memmove(buf_.data(), buf_.data() + kept, used_ - kept);
  // Moves the bookkeeping along with the bytes: with 60 used, ends {10, 30, 60} and kept 30, used_
  // becomes 30 and ends_ becomes {30}. After a full write both are empty.
  used_ -= kept;
  std::erase_if(ends_, [kept](std::size_t end) { return end <= kept; });
  for (std::size_t& end : ends_) end -= kept;
  return st;
}

// Success may mean only that the block is in the buffer; it reaches the file with a later flush or
// the close. With a buffer of 100 and 80 used, a block of 30 first flushes and is then buffered,
// while one of 150 flushes and goes straight to the file.
foundation::Status BufferedAppendFile::Write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return foundation::Fail("file already closed");
  // The buffer holds whole blocks only, so that a failed flush can be cut back to one's end.
  if (bytes.size() > buf_.size() - used_) {
    // A large block needs this flush as well, or it would overtake the smaller ones still waiting.
    if (auto st = Flush(); !st) return st;
  }
  if (bytes.size() > buf_.size()) {  // large block: no copy through the buffer
    std::size_t kept = 0;
    // With a single end, the block is kept whole or not at all.
    const std::size_t end = bytes.size();
    return WriteWhole(bytes, std::span(&end, 1), kept);
  }
  std::copy(bytes.begin(), bytes.end(), buf_.begin() + static_cast<std::ptrdiff_t>(used_));
  used_ += bytes.size();
  ends_.push_back(used_);
  return {};
}

// The descriptor is given up even when the flush fails, so a second call does nothing. Blocks that
// could not be written stay in the buffer, where the caller can still count them.
foundation::Status BufferedAppendFile::Close() {
  if (fd_ < 0) return {};
  foundation::Status st = Flush();
  // A close error is reported only if the flush went well; otherwise the flush error stands.
  if (::close(fd_) != 0 && st) st = foundation::Fail("close: " + ErrnoString(errno));
  fd_ = -1;
  return st;
}

foundation::Status BufferedAppendFile::ReopenIfUnlinked() {
  auto r = foundation::ReopenIfUnlinked(fd_, name_, kAppendFlags, 0660);
  return r ? foundation::Status{} : foundation::Fail(r.error());
}

// --- RawFileTarget --------------------------------------------------------------------------

RawFileTarget::RawFileTarget(Clock now, Stamp stamp, LogType log_type)
    : now_(std::move(now)), stamp_(std::move(stamp)), log_type_(std::move(log_type)) {}

// Every failure is counted and becomes the last warning, but log lines are spaced out. For
// failures at 0, 10 and 61 seconds the first and third are logged; the second only sets untold_,
// which lets TellTotal speak later.
void RawFileTarget::NoteError(std::string_view warning_fmt, std::string_view log_fmt,
                              const std::string& err) {
  const foundation::Time now = now_();
  const std::int64_t cnt = errcnt_.fetch_add(1) + 1;
  last_warning_ = foundation::Sprintf(warning_fmt, stamp_(now), err);
  if (last_err_t_.IsZero() || now.Sub(last_err_t_) > kErrLogSpan) {
    // Moves only with a logged line, so it does not show failures passed over since.
    last_err_t_ = now;
    untold_ = false;
    runtime::Log()->ErrTypef(log_type_(), log_fmt, cnt, err);
  } else {
    untold_ = true;
  }
}

void RawFileTarget::TellTotal() {
  // Clears the mark while reading it, so a run of silent failures gets one closing line.
  if (!std::exchange(untold_, false)) return;
  runtime::Log()->ErrTypef(log_type_(), kLogTotal, errcnt_.load(), not_written_.load());
}

void RawFileTarget::NoteLoss(std::string_view warning_fmt, std::string_view log_fmt,
                             const std::string& err, std::size_t bytes) {
  // The sum stands in the text, so that a line logged after a quiet minute tells the bytes of
  // the failures it passed over.
  const std::int64_t all =
      not_written_.fetch_add(static_cast<std::int64_t>(bytes)) + static_cast<std::int64_t>(bytes);
  // After 100 bytes lost earlier, losing 40 more reads "(40 bytes not written, 140 in all)".
  NoteError(warning_fmt, log_fmt,
            foundation::Sprintf("%s (%d bytes not written, %d in all)", err, bytes, all));
}

// Makes name the open file: 0 if it already was, 1 if newly opened, -1 on failure. waiting is the
// size of the block the caller holds and will drop on -1, so the loss is counted here and must not
// be counted again.
int RawFileTarget::Switch(const std::string& name, std::int64_t cache_size, std::size_t waiting) {
  if (name == lastfile_ && file_) {
    if (auto st = file_->ReopenIfUnlinked(); !st) {
      NoteLoss(kWarnCreate, kLogCreate, st.error().text, waiting);
      return -1;
    }
    return 0;
  }
  // The old file is flushed and closed before the new one is tried. If opening fails, file_ stays
  // empty and the next block tries again, even under the same name.
  CloseFile();
  if (auto st = foundation::ForceCreateFilePath(name); !st) {
    NoteLoss(kWarnMkdir, kLogMkdir, st.error().text, waiting);
    return -1;
  }
  auto opened = BufferedAppendFile::Open(name, cache_size);
  if (!opened) {
    NoteLoss(kWarnCreate, kLogCreate, opened.error().text, waiting);
    return -1;
  }
  // Set only after a successful open, so it goes on naming the last file that could be opened.
  lastfile_ = name;
  file_ = std::move(*opened);
  return 1;
}

bool RawFileTarget::Write(std::span<const std::uint8_t> bytes) {
  if (!file_) return false;
  // Comparing this count afterwards tells a block that only went into the buffer from one that
  // brought bytes to the file.
  const std::uint64_t before = file_->Written();
  if (auto st = file_->Write(bytes); !st) {
    // The block is dropped whole; buffered blocks have one more try at the close. The failure
    // is counted once: the close would mostly fail again on the same disk.
    std::unique_ptr<BufferedAppendFile> f = std::move(file_);
    (void)f->Close();
    // Buffered() is asked after the close and so gives what even that could not write: a dropped
    // block of 500 with 300 left over counts as 800.
    NoteLoss(kWarnWrite, kLogWrite, st.error().text, bytes.size() + f->Buffered());
    return false;
  }
  last_write_t_ = now_();
  // Bytes on disk again: a run of failures is over.
  if (file_->Written() > before) TellTotal();
  return true;
}

void RawFileTarget::CloseFile() {
  if (!file_) return;
  std::unique_ptr<BufferedAppendFile> f = std::move(file_);
  // The buffered bytes that did not reach the file are said, never dropped unseen.
  if (auto st = f->Close(); !st) NoteLoss(kWarnWrite, kLogWrite, st.error().text, f->Buffered());
}

void RawFileTarget::Close() {
  // The total comes second, so that a loss in this last close is part of it. Switch uses CloseFile
  // alone, and a run of failures goes on across a change of file.
  CloseFile();
  TellTotal();
}

// --- PlgRawFile -----------------------------------------------------------------------------

PlgRawFile::PlgRawFile()
    : clock_([] { return foundation::Now(); }),
      target_([this] { return NowLocked(); },
              [](const foundation::Time& now) { return foundation::DateTimeString(now.Local()); },
              [this] { return PlugId(); }) {}

// Closes here, while the clock and the plug-in id still exist: a loss noted during the close calls
// back for both.
PlgRawFile::~PlgRawFile() {
  std::lock_guard lk(mu_);
  target_.Close();
}

foundation::Result<runtime::ObjectOwner> CreatePlgRawFileFunc(runtime::CreateArgs args) {
  return NewPlugWithId<PlgRawFile>(args);
}

void PlgRawFile::ConfigClock(Clock clock) {
  std::lock_guard lk(mu_);
  clock_ = std::move(clock);
}

// The caller holds mu_, because ConfigClock may replace clock_ at any time.
foundation::Time PlgRawFile::NowLocked() const { return clock_(); }

foundation::Status PlgRawFile::ReloadConf(const foundation::SuperValue& conf) {
  if (conf.IsNil()) return {};
  {
    std::lock_guard lk(mu_);
    conf.CheckExistsStrFunc("filename", [&](const std::string& name) {
      if (name == filename_) return;
      filename_ = name;
      // Makes CheckNewFile start afresh at the next block.
      upflag_ = 1;
      // The old pattern's file is done with now, not at the next block (which may never come).
      target_.Close();
    });
    // Counts from the next file opened, since the open one has its buffer already.
    conf.CheckExistsIntFunc("write-cache-size", [&](std::int64_t n) { wcache_size_ = n; });
    conf.CheckExistsIntFunc("utctimeflag",
                            [&](std::int64_t v) { utctimeflag_ = static_cast<std::uint8_t>(v); });
  }
  // This type sends no periodic status; the members are kept for the status texts.
  (void)ReloadStatusOConf(conf, [] {}, {}, {});
  // The subscription is set up after mu_ is let go, as its callback takes that lock in
  // ProcessBuffer. The weak pointer keeps the subscription from holding the plug-in alive.
  std::weak_ptr<PlgRawFile> weak = weak_from_this();
  const runtime::SubscribeCbFunc cb = plugin::WeakInputCallback(weak);
  (void)ReloadInputConf(conf, std::any(cb));
  return {};
}

runtime::NotifyResult PlgRawFile::OnObjectNotify(const std::any& /*sender*/, int op,
                                                 const std::any& conf) {
  if (op == runtime::kNotifyRelease) {
    SetReleaseFlag(1);
    // The input goes before the file: a block arriving after the close would open the file again
    // through CheckNewFile.
    ReleaseInput();
    CloseCurrentFile();
    return runtime::NotifyValue{};
  }
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  return plugin::ReloadFromNotice(*this, conf);
}

bool PlgRawFile::OnInputSubscribeCallback(const std::any& /*sender*/, const std::string& /*topic*/,
                                          const std::any& /*subscriber_id*/, const std::any& data,
                                          const std::any& /*tag*/, bool& /*stop*/) {
  // Data of another type and null blocks are passed over. The answer is true in any case, also
  // when the write fails.
  if (const auto* block = std::any_cast<ByteBlock>(&data); block != nullptr && *block) {
    ProcessBuffer(*block);
  }
  return true;
}

// The lock is held through the write, so blocks from different tasks go in one after the other.
// Without a file name a block is dropped and not counted as a loss.
void PlgRawFile::ProcessBuffer(const ByteBlock& block) {
  std::lock_guard lk(mu_);
  if (filename_.empty()) return;
  if (CheckNewFile(block->size()) == -1) return;
  (void)target_.Write(std::span<const std::uint8_t>(block->data(), block->size()));
}

void PlgRawFile::ASyncProcessBuffer(const ByteBlock& block) {
  if (!runtime::checkDefaultWorkers()) throw foundation::Fault("DefaultWorkers创建失败!!!");
  // The strong pointer keeps the plug-in alive until the queued block has been handled.
  auto self = shared_from_this();
  (void)runtime::DefaultWorkers().PostTaskFunc(runtime::GroupKey(CheckDNA()),
                                               [self, block] { self->ProcessBuffer(block); });
}

// Needs mu_ held. The name is worked out for every block, so the file changes with the first block
// after the pattern yields a new name, not at that moment itself.
int PlgRawFile::CheckNewFile(std::size_t waiting) {
  if (upflag_ == 1) {
    target_.Close();
    upflag_ = 0;
  }
  const foundation::Time now = NowLocked();
  return target_.Switch(
      foundation::ParseTimeFmt(filename_, utctimeflag_ == 1 ? now.UTC() : now.Local()),
      wcache_size_, waiting);
}

void PlgRawFile::CloseCurrentFile() {
  std::lock_guard lk(mu_);
  target_.Close();
}

// The flag is true in any case; only a zero time shows that nothing has been recorded yet.
std::pair<bool, foundation::Time> PlgRawFile::GetPluginVal(int code,
                                                           std::span<const std::any>) const {
  std::lock_guard lk(mu_);
  if (code == 0 && filename_.empty()) return {true, foundation::Time()};
  return {true, target_.LastWriteT()};
}

int PlgRawFile::GetPluginStatus(int /*code*/) const {
  std::lock_guard lk(mu_);
  return filename_.empty() ? -1 : 0;
}

std::string PlgRawFile::LastWarning() const {
  std::lock_guard lk(mu_);
  return target_.LastWarning();
}

std::string PlgRawFile::LastFile() const {
  std::lock_guard lk(mu_);
  return target_.LastFile();
}

foundation::SuperValue PlgRawFile::StatusJSON() const {
  std::string filename;
  foundation::Time last_write_t;
  foundation::Time last_err_t;
  std::string warning;
  {
    std::lock_guard lk(mu_);
    // Copied out so that the lock is free again before GetPluginVal and GetPluginStatus, which
    // take it themselves.
    filename = filename_;
    last_write_t = target_.LastWriteT();
    last_err_t = target_.LastErrT();
    warning = target_.LastWarning();
  }
  const auto [ok, val] = GetPluginVal(0, {});
  foundation::SuperValue page = foundation::NewSVObject();
  page.SetKeyString("filename", filename);
  page.SetKeyString("last_write_t", foundation::DateTimeString3(last_write_t));
  page.SetKeyString("last_err_t", foundation::DateTimeString3(last_err_t));
  page.SetKeyInt("err_cnt", target_.ErrCnt());
  page.SetKeyString("last_warning", warning);
  page.SetKeyString("GetPluginVal_0", foundation::Sprintf(kValText, ok, val.String()));
  page.SetKeyString("GetPluginStatus_0", foundation::Sprintf(kStatusText, GetPluginStatus(0)));
  return page;
}

HttpAnswer PlgRawFile::OnHttpStatus(PlgHttpRec& rec) {
  net::JSON2TableRec(rec.RespW, "", StatusJSON().AsJSONBytes(true));
  return {};
}

}  // namespace plugin
