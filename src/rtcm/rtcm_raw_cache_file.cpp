/*
 * Records an RTCM 3 byte stream to files by way of memory. ProcessBuffer feeds the decoder, whose
 * callbacks set the stream time, and TryWriteBuf gathers bytes in an open block named after that
 * time. CloseCurrentCacheBlock hands a finished block to PushBlock on the worker group, where
 * processCacheQueue, posted by the timer or by notifyClose, appends the queue to disk. mu_ guards
 * the receiving side and wmu_ the queue and write results; no method holds both at once. The
 * recorder must be owned by a shared_ptr, because posted tasks rely on shared_from_this.
 */
#include "rtcm/rtcm_raw_cache_file.h"

#include <algorithm>
#include <utility>

#include "foundation/gofmt.h"
#include "foundation/process_numbers.h"
#include "foundation/text.h"
#include "net/http_rec.h"
#include "net/http_server.h"
#include "net/json_pages.h"
#include "plugin/reload_notice.h"
#include "plugin/weak_input_callback.h"
#include "rtcm/rec_settings.h"
#include "runtime/logger.h"
#include "runtime/workers.h"

namespace rtcm {
namespace {

// Thrown as a Fault by PostGroup, ASyncProcessBuffer and CloseCurrentCacheBlock when
// checkDefaultWorkers reports no pool.
constexpr std::string_view kNoWorkers = "DefaultWorkers创建失败!!!";
// Arguments are matched to these formats by position, so a changed placeholder needs the same
// change at its Sprintf or WarnTypef call.
constexpr std::string_view kCrcFailLog = "解码(%d)出现异常:%s, cache:\n%s";
constexpr std::string_view kCrcFailRec = "[%s][%s]";
constexpr std::string_view kHintWriting = "[%s]正在写入文件(%s), 数据大小:%d";
constexpr std::string_view kHintFailed = "[%s]写入文件块时出现异常:%s";
// The millisecond field prints nothing for 0 (see MsField).
constexpr std::string_view kHintDone = "[%s]写入文件块耗时:%s(ms), 写入速度:%s /s";
constexpr std::string_view kDropLog = "写入队列已满(最大:%d), 丢弃最早的数据块(%s), 未写入:%d 字节";
constexpr std::string_view kValText = "ok:%v, val(最后写入成功时间):%v";
constexpr std::string_view kStatusText = "写入状态:%d (-2:写入异常)";
constexpr std::string_view kLinkLine = "<div><a href=\"%s\">%s</a></div>";
// Also the retry delay: processCacheQueue stops at a failed append and the next tick tries again.
constexpr auto kTimerPeriod = std::chrono::seconds(5);
// GetPluginStatus compares the latest append with this: 59.9 s still gives 0, exactly 60 s gives
// -2.
constexpr auto kSlowWrite = std::chrono::seconds(60);

// The default BlockWriter. The last argument asks for a missing folder to be made, which a pattern
// with the date in a folder name needs again and again.
foundation::IOResult AppendWithFolder(const std::string& path, std::span<const std::uint8_t> b) {
  return foundation::AppendFileEx(path, b, true);
}

// A whole number with zero precision: 0 gives no digits at all, so a write under a
// millisecond reads "耗时:(ms)".
std::string MsField(std::int64_t ms) { return ms == 0 ? std::string() : std::to_string(ms); }

}  // namespace

// A recorder built with a pattern can gather blocks at once, but the write timer exists only after
// the first ReloadConf; until then queued blocks reach the disk through notifyClose or the
// destructor. The timer cannot be set up here, because weak_from_this gives an empty pointer
// inside a constructor.
ProjGNSSRTCMRawCacheFilePlug::ProjGNSSRTCMRawCacheFilePlug(std::string pattern)
    : savefilefmt_(std::move(pattern)),
      clock_([] { return foundation::Now(); }),
      writer_(AppendWithFolder) {}

// Takes the open block under mu_, then empties the queue under wmu_, one lock after the other.
// Each block gets a single append, since no later run could retry it.
ProjGNSSRTCMRawCacheFilePlug::~ProjGNSSRTCMRawCacheFilePlug() {
  std::shared_ptr<runtime::Timer> timer;
  std::optional<CacheBlock> open;
  {
    std::lock_guard lk(mu_);
    timer = std::move(timer_);
    open = std::move(last_block_);
  }
  if (timer) timer->Close();
  // No task can hold this recorder any more (each holds a strong reference), so the queue is
  // ours; what is still in memory goes to disk rather than being lost with the process.
  std::lock_guard lk(wmu_);
  // The open block holds the newest bytes, so it joins at the back; written earlier, it could land
  // ahead of older bytes of the same file.
  if (open) blocklst_.push_back(std::make_shared<CacheBlock>(std::move(*open)));
  for (const BlockPtr& b : blocklst_) {
    // Skips what an earlier failed append already put in the file: a 1000-byte block with written
    // at 400 adds its last 600 bytes.
    const auto rest = std::span<const std::uint8_t>(b->cache).subspan(b->written);
    (void)writer_(b->filename, rest);
  }
  blocklst_.clear();
}

runtime::Owner<ProjGNSSRTCMRawCacheFilePlug> NewProjGNSSRTCMRawCacheFilePlug(std::string pattern) {
  return runtime::MakeOwner<ProjGNSSRTCMRawCacheFilePlug>(std::move(pattern));
}

foundation::Result<runtime::ObjectOwner> CreateProjGNSSRTCMRawCacheFilePlugFunc(
    runtime::CreateArgs args) {
  // Starts with an empty pattern, so ProcessBuffer ignores blocks until ReloadConf brings a
  // filename.
  auto p = NewProjGNSSRTCMRawCacheFilePlug({});
  if (!args.empty()) {
    // The pointer form of any_cast gives null for another type instead of throwing, so an argument
    // that is not a std::string leaves the id alone.
    if (const auto* id = std::any_cast<std::string>(&args.front())) p->SetPlugID(*id);
  }
  return runtime::ObjectOwner(std::move(p));
}

void ProjGNSSRTCMRawCacheFilePlug::ConfigClock(Clock clock) {
  std::lock_guard lk(mu_);
  clock_ = std::move(clock);
}

// An append already under way finishes with the writer it copied; the next one uses the new
// writer.
void ProjGNSSRTCMRawCacheFilePlug::ConfigWriter(BlockWriter writer) {
  std::lock_guard lk(wmu_);
  writer_ = std::move(writer);
}

// Takes no lock itself: its callers hold mu_, under which ConfigClock replaces clock_. Locking
// here would deadlock, as mu_ is not recursive.
foundation::Time ProjGNSSRTCMRawCacheFilePlug::Now() const { return clock_(); }

// Empty until the first ReloadConf, closed block or posted write run fills the name in.
std::string ProjGNSSRTCMRawCacheFilePlug::WriteGroup() const {
  std::lock_guard lk(mu_);
  return group_;
}

std::int64_t ProjGNSSRTCMRawCacheFilePlug::WCacheSize() const {
  std::lock_guard lk(mu_);
  return wcache_size_;
}

std::int64_t ProjGNSSRTCMRawCacheFilePlug::QueueMax() const {
  std::lock_guard lk(wmu_);
  return queue_max_;
}

std::string ProjGNSSRTCMRawCacheFilePlug::LastWriteHint() const {
  std::lock_guard lk(wmu_);
  return lastwrite_hint_;
}

std::string ProjGNSSRTCMRawCacheFilePlug::LastRtcmCRCFail() const {
  std::lock_guard lk(mu_);
  return last_rtcm_crc_fail_;
}

// Posts to the same group that runs PushBlock, so queueing and writing do not overlap. Call it
// without mu_, which it takes itself; the group name is copied so that the posting happens after
// the lock is released.
void ProjGNSSRTCMRawCacheFilePlug::PostGroup(std::function<void()> fn) {
  if (!runtime::checkDefaultWorkers()) throw foundation::Fault(std::string(kNoWorkers));
  std::string group;
  {
    std::lock_guard lk(mu_);
    if (group_.empty()) group_ = foundation::Sprintf("rtcm_obj_%d", CheckDNA());
    group = group_;
  }
  (void)runtime::DefaultWorkers().PostTaskFunc(runtime::GroupKey(group), std::move(fn));
}

// Applies the receiving settings under mu_, the queue limit under wmu_, and connects the input
// last with no lock held, since a delivered block takes mu_ in ProcessBuffer. A nil conf changes
// nothing, and a size or count that yields no value keeps the current one.
foundation::Status ProjGNSSRTCMRawCacheFilePlug::ReloadConf(const foundation::SuperValue& conf) {
  if (conf.IsNil()) return {};
  const std::string log_type = PlugId();
  bool start_timer = false;
  {
    std::lock_guard lk(mu_);
    // Only the first call gets in here; later reloads find timer_ set and keep the same timer and
    // group name.
    if (!timer_) {
      group_ = foundation::Sprintf("rtcm_obj_%d", CheckDNA());
      timer_ = runtime::NewTimer();
      // The recorder owns the timer, so a strong reference in the callback would form a cycle and
      // the destructor would never run. The callback takes a strong one just for the run it posts.
      std::weak_ptr<ProjGNSSRTCMRawCacheFilePlug> weak = weak_from_this();
      timer_->OnTimer = [weak](std::any&) {
        if (auto self = weak.lock()) {
          self->PostGroup([self] { self->processCacheQueue(); });
        }
      };
      start_timer = true;
    }
    conf.CheckStrFunc("filename", [&](const std::string& name) {
      // Reloading the same name must change nothing, or each reload would cut the open block and
      // pause recording until the next decoded time.
      if (name == savefilefmt_) return;
      savefilefmt_ = name;
      // The open block still belongs to the old pattern: upflag_ makes CheckCacheBlock close it
      // before a new name is used, and the cleared decode_time_ok_ holds recording back until the
      // stream gives a time again.
      upflag_ = 1;
      decode_time_ok_ = false;
    });
    // Refusing negative sizes also keeps the unsigned cast in StatusJSON valid. Zero is accepted
    // and closes the block after every write.
    if (auto n = ReadSizeSetting(conf, "write-cache-size", log_type); n && *n >= 0) {
      wcache_size_ = *n;
    }
    conf.CheckExistsStrFunc("wl", [&](const std::string& text) {
      foundation::MultiIntSection list;
      list.Parse(text);
      // A list that ends up with no entries counts as no list, so ProcessBuffer records whole
      // blocks again.
      wl_ = std::move(list);
    });
  }
  // Outside mu_: a timer refused by the wheel writes to standard error, nothing more.
  if (start_timer) {
    std::shared_ptr<runtime::Timer> timer;
    {
      std::lock_guard lk(mu_);
      timer = timer_;
    }
    if (timer) (void)timer->ConfigInterval(kTimerPeriod, 1);
  }
  if (auto n = ReadIntSetting(conf, "write-cache-n", log_type)) {
    std::lock_guard lk(wmu_);
    // Taken without a range check: a negative value turns the limit off in PushBlock.
    queue_max_ = *n;
  }
  // This type sends no periodic status; the members are accepted for the status texts.
  (void)ReloadStatusOConf(conf, [] {}, {}, {});
  std::weak_ptr<ProjGNSSRTCMRawCacheFilePlug> weak = weak_from_this();
  const runtime::SubscribeCbFunc cb = plugin::WeakInputCallback(weak);
  (void)ReloadInputConf(conf, std::any(cb));
  return {};
}

runtime::NotifyResult ProjGNSSRTCMRawCacheFilePlug::OnObjectNotify(const std::any& /*sender*/,
                                                                   int op, const std::any& conf) {
  // The timer stops first, the flag then makes later callbacks return early, and last notifyClose
  // queues the open block and posts the final write run.
  if (op == runtime::kNotifyRelease) {
    std::shared_ptr<runtime::Timer> timer;
    {
      std::lock_guard lk(mu_);
      timer = timer_;
    }
    // Closed outside mu_, because the timer's callback takes that lock through PostGroup.
    if (timer) timer->Close();
    SetReleaseFlag(1);
    notifyClose();
    return runtime::NotifyValue{};
  }
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  return plugin::ReloadFromNotice(*this, conf);
}

bool ProjGNSSRTCMRawCacheFilePlug::OnInputSubscribeCallback(
    const std::any& /*sender*/, const std::string& /*topic*/, const std::any& /*subscriber_id*/,
    const std::any& data, const std::any& /*tag*/, bool& /*stop*/) {
  // The result is true in every case: after release, for data of another type and for an empty
  // handle, so an ignored block is not reported to the caller.
  if (IsRelease()) return true;
  if (const auto* block = std::any_cast<plugin::ByteBlock>(&data); block != nullptr && *block) {
    ProcessBuffer(**block);
  }
  return true;
}

// The group is keyed by the object's address, not by the write group's name, so decoding does not
// queue behind disk writes. The captured self keeps the recorder alive until the task has run.
void ProjGNSSRTCMRawCacheFilePlug::ASyncProcessBuffer(const plugin::ByteBlock& block) {
  if (!block) return;
  if (!runtime::checkDefaultWorkers()) throw foundation::Fault(std::string(kNoWorkers));
  auto self = shared_from_this();
  (void)runtime::DefaultWorkers().PostTaskFunc(runtime::GroupKey(static_cast<const void*>(this)),
                                               [self, block] { self->ProcessBuffer(*block); });
}

// Decoding comes before recording. InputBlockBuf calls OnFrame and OnDecodeErr with mu_ already
// held, so neither may lock it again. Because the time is known by the end of decoding, the block
// that brings the first time is recorded whole, while earlier blocks are not recorded.
void ProjGNSSRTCMRawCacheFilePlug::ProcessBuffer(std::span<const std::uint8_t> block) {
  std::lock_guard lk(mu_);
  if (savefilefmt_.empty()) return;
  if (!rtcm_raw_) {
    rtcm_raw_ = NewRtcm32RawBuf(PlugId());
    rtcm_raw_->NewBufOnReset = true;
    rtcm_raw_->OutputWarning = false;
    // The decoder lives and dies with this recorder and runs only inside ProcessBuffer.
    rtcm_raw_->OnErr = [this](int code, const foundation::Error& err) {
      OnDecodeErr(code, err);
      return true;
    };
    rtcm_raw_->OnRtcmBuf = [this](const FrameBlock& frame) { OnFrame(frame); };
  }
  // Checked before adding, so the cache can pass the limit by one block: 4000 bytes plus a
  // 1000-byte block gives 5000, and the next call starts from empty.
  if (rtcm_cache_.size() > kErrCacheLimit) rtcm_cache_.clear();
  rtcm_cache_.insert(rtcm_cache_.end(), block.begin(), block.end());
  rtcm_raw_->InputBlockBuf(block);
  // The whole block goes under the latest time decoded so far; a block that spans a change of file
  // name is not split.
  if (decode_time_ok_ && (!wl_ || wl_->Count() == 0)) TryWriteBuf(last_rtcm_t_, block);
}

void ProjGNSSRTCMRawCacheFilePlug::OnFrame(const FrameBlock& frame) {
  // MSM epoch times count within a week or less, so the decoder needs the current time to settle
  // the date.
  const auto [t, ok] = rtcm_raw_->DecodeTime(Now().UTC());
  if (ok) {
    last_rtcm_t_ = t;
    last_recv_rtcm_t_ = Now();
    // Stays set until the pattern changes, so frames without a time of their own are filed under
    // the latest decoded one.
    decode_time_ok_ = true;
  }
  // Listed frames that arrive before the first time are left out, but a listed frame that itself
  // brings that time is kept, as the flag was set just above.
  if (wl_ && wl_->Count() > 0 && decode_time_ok_ && ListHolds(*wl_, rtcm_raw_->GetMsgID())) {
    TryWriteBuf(last_rtcm_t_, frame.Bytes());
  }
}

void ProjGNSSRTCMRawCacheFilePlug::OnDecodeErr(int code, const foundation::Error& err) {
  // Other decode errors leave the cache and the last failure record as they are.
  if (code != kRtcmCrcErr) return;
  const std::string text = foundation::Sprintf(kCrcFailLog, code, err.text,
                                               foundation::BufToHexStr(rtcm_cache_, 0, ""));
  runtime::Log()->WarnTypef(PlugId(), "%s", text);
  last_rtcm_crc_fail_ = foundation::Sprintf(kCrcFailRec, foundation::NowString(), text);
  // Emptied so that the next failure report does not repeat these bytes.
  rtcm_cache_.clear();
}

void ProjGNSSRTCMRawCacheFilePlug::TryWriteBuf(const foundation::Time& t,
                                               std::span<const std::uint8_t> bytes) {
  CacheBlock& block = CheckCacheBlock(t);
  block.cache.insert(block.cache.end(), bytes.begin(), bytes.end());
  // The size is checked after adding, so a block can pass the limit by one piece: at the default
  // 2097152, a block of 2097000 bytes that takes 500 more is closed at 2097500.
  if (static_cast<std::int64_t>(block.cache.size()) >= wcache_size_) CloseCurrentCacheBlock();
}

// The reference points into last_block_ and is valid only until that block is closed, so a caller
// must finish with it before calling CloseCurrentCacheBlock.
ProjGNSSRTCMRawCacheFilePlug::CacheBlock& ProjGNSSRTCMRawCacheFilePlug::CheckCacheBlock(
    const foundation::Time& t) {
  if (upflag_ == 1) {
    CloseCurrentCacheBlock();
    upflag_ = 0;
  }
  // A zero or Unix-zero time would name a file far in the past, so the clock's time is used
  // instead.
  const foundation::Time at = t.IsZero() || foundation::TimeIsUnixZero(t) ? Now() : t;
  std::string name = foundation::ParseTimeFmt(savefilefmt_, at);
  // With a pattern that changes hourly, bytes timed 10:59:59 stay in the open block, and the first
  // bytes timed 11:00:00 close it and start another.
  if (last_block_ && last_block_->filename != name) CloseCurrentCacheBlock();
  if (!last_block_) {
    last_block_ = CacheBlock{std::move(name), {}, 0};
  }
  return *last_block_;
}

// Needs mu_ held, so it posts with group_ directly; PostGroup would lock mu_ a second time. The
// shared_ptr lets the task be copied without copying the bytes.
void ProjGNSSRTCMRawCacheFilePlug::CloseCurrentCacheBlock() {
  if (!last_block_) return;
  auto block = std::make_shared<CacheBlock>(std::move(*last_block_));
  last_block_.reset();
  if (group_.empty()) group_ = foundation::Sprintf("rtcm_obj_%d", CheckDNA());
  auto self = shared_from_this();
  if (!runtime::checkDefaultWorkers()) throw foundation::Fault(std::string(kNoWorkers));
  (void)runtime::DefaultWorkers().PostTaskFunc(runtime::GroupKey(group_),
                                               [self, block] { self->PushBlock(block); });
}

// Drops at most one block per call. With a limit of 5 and five blocks queued, the oldest goes and
// the count stays at 5. A limit of 0 acts like 1, because the new block is added in any case, and
// a negative limit drops nothing.
void ProjGNSSRTCMRawCacheFilePlug::PushBlock(BlockPtr block) {
  BlockPtr dropped;
  std::int64_t max = 0;
  {
    std::lock_guard lk(wmu_);
    max = queue_max_;
    if (max >= 0 && static_cast<std::int64_t>(blocklst_.size()) >= max && !blocklst_.empty()) {
      dropped = std::move(blocklst_.front());
      blocklst_.pop_front();
    }
    blocklst_.push_back(std::move(block));
  }
  // Logged after wmu_ is released, so readers of the write state do not wait for the log. Bytes
  // already in the file are not counted as lost.
  if (dropped) {
    dropcnt_.fetch_add(1);
    runtime::Log()->WarnTypef(PlugId(), kDropLog, max, dropped->filename,
                              dropped->cache.size() - dropped->written);
  }
}

// Works until the queue is empty or an append fails. The head stays queued during its append, so a
// failure leaves it in place, ahead of newer blocks.
void ProjGNSSRTCMRawCacheFilePlug::processCacheQueue() {
  for (;;) {
    BlockPtr head;
    BlockWriter writer;
    {
      std::lock_guard lk(wmu_);
      if (blocklst_.empty()) return;
      head = blocklst_.front();
      // Copied so that the append runs without wmu_; otherwise the status calls would wait for the
      // disk.
      writer = writer_;
      writingflag_ = true;
      lastwrite_begin_t_ = foundation::Now();
      lastwrite_hint_ = foundation::Sprintf(kHintWriting, foundation::NowString(), head->filename,
                                            head->cache.size() - head->written);
    }
    // Read without the lock: a queued block's cache no longer changes, and written is changed only
    // further down in this method, on the same group.
    const auto rest = std::span<const std::uint8_t>(head->cache).subspan(head->written);
    const auto begin = std::chrono::steady_clock::now();
    const foundation::IOResult res = writer(head->filename, rest);
    const auto tick = std::chrono::duration_cast<foundation::Duration>(
        std::chrono::steady_clock::now() - begin);
    std::lock_guard lk(wmu_);
    // Set for failed appends too, so GetPluginVal(0) and GetPluginStatus reflect the latest
    // attempt, whatever its result.
    lastwrite_tick_ = tick;
    writingflag_ = false;
    if (!res.ok()) {
      // The bytes that did reach the file stay there; the next run appends only the rest.
      head->written += static_cast<std::size_t>(
          std::clamp<std::int64_t>(res.n, 0, static_cast<std::int64_t>(rest.size())));
      errcnt_.fetch_add(1);
      last_err_t_ = foundation::Now();
      lastwrite_hint_ =
          foundation::Sprintf(kHintFailed, foundation::NowString(), res.status.error().text);
      // Ends the run rather than going on to the next block, which may belong to the same file and
      // would land before the missing bytes.
      return;
    }
    writecnt_.fetch_add(1);
    last_write_t_ = foundation::Now();
    if (!blocklst_.empty() && blocklst_.front() == head) blocklst_.pop_front();
    const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(tick).count();
    const double secs = std::chrono::duration<double>(tick).count();
    // A write too fast to measure shows its size as the speed rather than a division by zero.
    const auto speed = secs > 0 ? static_cast<std::uint64_t>(static_cast<double>(rest.size()) / secs)
                                : static_cast<std::uint64_t>(rest.size());
    // For example, 2097152 bytes in 0.5 s show 500 ms and a speed worked out from 4194304 bytes
    // per second.
    lastwrite_hint_ = foundation::Sprintf(kHintDone, foundation::NowString(), MsField(ms),
                                          foundation::HumanFilesizeU(speed));
  }
}

// The closed block and the write run are posted to one group in this order, so the run finds the
// block queued. mu_ is released before PostGroup, which locks it again.
void ProjGNSSRTCMRawCacheFilePlug::notifyClose() {
  {
    std::lock_guard lk(mu_);
    if (group_.empty()) group_ = foundation::Sprintf("rtcm_obj_%d", CheckDNA());
    CloseCurrentCacheBlock();
  }
  auto self = shared_from_this();
  PostGroup([self] { self->processCacheQueue(); });
}

// The type inside the any depends on the code: a double for 0, a Time for the others, and a caller
// must cast to match.
std::pair<bool, std::any> ProjGNSSRTCMRawCacheFilePlug::GetPluginVal(
    int code, std::span<const std::any> /*args*/) const {
  if (code == 0) {
    {
      std::lock_guard lk(mu_);
      // Must be a double like the normal result, or the any_cast in StatusJSON would throw.
      if (savefilefmt_.empty()) return {true, std::any(-1.0)};
    }
    std::lock_guard lk(wmu_);
    return {true, std::any(std::chrono::duration<double>(lastwrite_tick_).count())};
  }
  if (code == 1) {
    std::lock_guard lk(mu_);
    return {true, std::any(last_rtcm_t_)};
  }
  std::lock_guard lk(wmu_);
  return {true, std::any(last_write_t_)};
}

// Judges only how long the latest append took, so it is also 0 before the first one, when
// lastwrite_tick_ is still zero.
int ProjGNSSRTCMRawCacheFilePlug::GetPluginStatus(int /*code*/) const {
  {
    std::lock_guard lk(mu_);
    if (savefilefmt_.empty()) return -1;
  }
  std::lock_guard lk(wmu_);
  return lastwrite_tick_ < kSlowWrite ? 0 : -2;
}

// GetPluginVal and GetPluginStatus are called with no lock held, because they take mu_ and wmu_
// themselves. The page is gathered under several short locks, so its values can come from slightly
// different moments.
foundation::SuperValue ProjGNSSRTCMRawCacheFilePlug::StatusJSON() const {
  foundation::SuperValue page = foundation::NewSVObject();
  {
    std::lock_guard lk(mu_);
    page.SetKeyString("savefilefmt", savefilefmt_);
    if (wl_) page.SetKeyString("wl", wl_->String());
    if (last_block_) {
      page.SetKeyString("last-block-size",
                        foundation::HumanFilesizeU(last_block_->cache.size()));
    }
  }
  std::int64_t wcache = 0;
  foundation::Time last_rtcm_t;
  foundation::Time last_recv_t;
  std::string warning;
  {
    std::lock_guard lk(mu_);
    wcache = wcache_size_;
    last_rtcm_t = last_rtcm_t_;
    last_recv_t = last_recv_rtcm_t_;
    warning = last_warning_;
  }
  {
    std::lock_guard lk(wmu_);
    page.SetKeyInt("block-num", static_cast<std::int64_t>(blocklst_.size()));
    page.SetKeyString("last_rtcm_t", foundation::DateTimeString3(last_rtcm_t));
    page.SetKeyString("last_recvrtcm_t", foundation::DateTimeString3(last_recv_t));
    page.SetKeyString("last_write_t", foundation::DateTimeString3(last_write_t_));
    page.SetKeyInt("writecnt", writecnt_.load());
    page.SetKeyString("write-cache-size",
                      foundation::HumanFilesizeU(static_cast<std::uint64_t>(wcache)));
    page.SetKeyString("last_write_hint", lastwrite_hint_);
    page.SetKeyInt("err_cnt", errcnt_.load());
    page.SetKeyInt("drop_cnt", dropcnt_.load());
  }
  page.SetKeyString("last_warning", warning);
  const auto [ok, val] = GetPluginVal(0);
  page.SetKeyString("GetPluginVal_0", foundation::Sprintf(kValText, ok, std::any_cast<double>(val)));
  page.SetKeyString("GetPluginStatus_0", foundation::Sprintf(kStatusText, GetPluginStatus(0)));
  return page;
}

// Lists the two type values for which OnHttpStatus reads the recorder's state; a new read-only
// page there needs its number here. The array is static, so it outlives the call.
plugin::HttpStatusReads ProjGNSSRTCMRawCacheFilePlug::ReadOnlyStatus() const {
  static constexpr std::int64_t kReads[] = {1, 2};
  return {kReads, {}};
}

plugin::HttpAnswer ProjGNSSRTCMRawCacheFilePlug::OnHttpStatus(plugin::PlgHttpRec& rec) {
  // A request without a type reads as 0 and gets the links.
  const std::int32_t type = rec.QryAsInt("type", 0);
  if (type == 1) {
    net::JSON2TableRec(rec.RespW, "", StatusJSON().AsJSONBytes(true));
  } else if (type == 2) {
    if (rec.RespW != nullptr) rec.RespW->Write(LastRtcmCRCFail());
  } else {
    net::ResponseBodyHtml(rec.RespW, foundation::Sprintf(kLinkLine, "status?type=1", "status") +
                                         foundation::Sprintf(kLinkLine, "status?type=2",
                                                             "rtcm-crcfail"));
  }
  return {};
}

}  // namespace rtcm
