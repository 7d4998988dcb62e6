/*
 * Records an RTCM 3 stream to files on the task that calls ProcessBuffer. Each block goes to the
 * decoder, which calls OnFrame to update the stream time; the bytes then pass through
 * checkNewFile, which selects the file, to target_. With a message list OnFrame writes the listed
 * frames, and without one ProcessBuffer writes whole blocks. Nothing is written until a time has
 * been decoded under the current pattern. The lock mu_ covers the settings, the decoder and
 * target_; OnFrame, checkNewFile and GetRefTime rely on their caller holding it.
 */
#include "rtcm/rtcm_raw_file.h"

#include <chrono>
#include <utility>

#include "foundation/files.h"
#include "foundation/gofmt.h"
#include "net/json_pages.h"
#include "plugin/plug_creator.h"
#include "plugin/reload_notice.h"
#include "plugin/weak_input_callback.h"
#include "rtcm/rec_settings.h"
#include "runtime/app_vars.h"
#include "runtime/logger.h"
#include "runtime/workers.h"

namespace rtcm {
namespace {

constexpr std::string_view kReleased = "插件已经被释放!";
constexpr std::string_view kNoWorkers = "DefaultWorkers创建失败!!!";
constexpr std::string_view kValText = "ok:%v, val(最后写入成功时间):%v";
constexpr std::string_view kStatusText = "写入状态:%d (-2:写入异常)";
// The status calls a stream alive, and its writes late, past this span.
constexpr auto kAliveSpan = std::chrono::seconds(5);
// The age GetPluginVal reports for the last write when times have been decoded but nothing has
// been written yet.
constexpr auto kNoWriteYet = std::chrono::seconds(999);

// Applied to filename and reftime before they are compared or parsed, so the members hold the
// filled text.
std::string FillPlaceholders(const std::string& text) {
  return runtime::ReplacePlaceholder(text, "$$", "$$");
}

}  // namespace

// Warnings carry the wall clock's local time even when a test sets the clock.
ProjGNSSRTCMRawFilePlug::ProjGNSSRTCMRawFilePlug()
    : target_([this] { return Now(); },
              [](const foundation::Time&) { return foundation::NowString(); },
              [this] { return PlugId(); }) {}

// Taking mu_ keeps the same rule as elsewhere: target_ is touched only under the lock.
ProjGNSSRTCMRawFilePlug::~ProjGNSSRTCMRawFilePlug() {
  std::lock_guard lk(mu_);
  target_.Close();
}

// Sets the members without mu_, since no other thread can know the object yet. With upflag_ at 1,
// the first checkNewFile closes target_ before selecting a file.
std::shared_ptr<ProjGNSSRTCMRawFilePlug> NewProjGNSSRTCMRawFilePlug(std::string pattern) {
  auto p = std::make_shared<ProjGNSSRTCMRawFilePlug>();
  p->wcache_size_ = ProjGNSSRTCMRawFilePlug::kDefaultBufSize;
  p->filename_ = std::move(pattern);
  p->upflag_ = 1;
  return p;
}

foundation::Result<runtime::ObjectOwner> CreateProjGNSSRTCMRawFilePlugFunc(runtime::CreateArgs args) {
  return plugin::NewPlugWithId<ProjGNSSRTCMRawFilePlug>(args);
}

void ProjGNSSRTCMRawFilePlug::ConfigClock(Clock clock) {
  std::lock_guard lk(mu_);
  clock_ = std::move(clock);
}

// Settings change under mu_; the input is connected afterwards with the lock released, because a
// delivered block takes mu_ in ProcessBuffer.
foundation::Status ProjGNSSRTCMRawFilePlug::ReloadConf(const foundation::SuperValue& conf) {
  if (conf.IsNil()) return {};
  const std::string log_type = PlugId();
  {
    std::lock_guard lk(mu_);
    conf.CheckExistsStrFunc("filename", [&](const std::string& text) {
      const std::string name = FillPlaceholders(text);
      // Compared after filling, so a text that fills to the current name leaves the file open and
      // the recording running.
      if (name == filename_) return;
      filename_ = name;
      // The next checkNewFile closes the old file first, and writing waits until a time has been
      // decoded again.
      upflag_ = 1;
      decode_time_ok_ = false;
      // No block would come to close a file left open by the old pattern.
      if (name.empty()) target_.Close();
    });
    // Zero and negative values are stored as given; checkNewFile puts kDefaultBufSize in their
    // place.
    if (auto n = ReadIntSetting(conf, "write-cache-size", log_type)) wcache_size_ = *n;
    conf.CheckExistsStrFunc("wl", [&](const std::string& text) {
      foundation::MultiIntSection list;
      list.Parse(text);
      wl_ = std::move(list);
    });
    conf.CheckExistsStrFunc("reftime", [&](const std::string& text) {
      const std::string filled = FillPlaceholders(text);
      // An empty text removes the reference, and GetRefTime goes back to the clock. Other texts
      // are read as local time.
      reftime_ = filled.empty()
                     ? foundation::Time()
                     : foundation::TryStrToTime(filled, foundation::Zone::Local(), foundation::Time());
    });
  }
  // This type sends no periodic status; the members are accepted for the status texts.
  (void)ReloadStatusOConf(conf, [] {}, {}, {});
  // A weak pointer, so that the subscription does not by itself keep the recorder alive.
  std::weak_ptr<ProjGNSSRTCMRawFilePlug> weak = weak_from_this();
  const runtime::SubscribeCbFunc cb = plugin::WeakInputCallback(weak);
  (void)ReloadInputConf(conf, std::any(cb));
  return {};
}

runtime::NotifyResult ProjGNSSRTCMRawFilePlug::OnObjectNotify(const std::any& /*sender*/, int op,
                                                              const std::any& conf) {
  if (op == runtime::kNotifyRelease) {
    // The flag goes up before the file is closed, so later callbacks return early instead of
    // opening a file again.
    SetReleaseFlag(1);
    CloseCurrentFile();
    return runtime::NotifyValue{};
  }
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  return plugin::ReloadFromNotice(*this, conf);
}

foundation::Status ProjGNSSRTCMRawFilePlug::DispatchData(std::string_view /*topic*/,
                                                         const std::any& /*sender*/,
                                                         const std::any& data,
                                                         const std::any& /*tag*/) {
  // Reports a released recorder as a failure, while OnInputSubscribeCallback returns true in the
  // same case.
  if (IsRelease()) return foundation::Fail(std::string(kReleased));
  if (const auto* block = std::any_cast<plugin::ByteBlock>(&data); block != nullptr && *block) {
    ProcessBuffer(**block);
  }
  return {};
}

bool ProjGNSSRTCMRawFilePlug::OnInputSubscribeCallback(const std::any& /*sender*/,
                                                       const std::string& /*topic*/,
                                                       const std::any& /*subscriber_id*/,
                                                       const std::any& data,
                                                       const std::any& /*tag*/, bool& /*stop*/) {
  if (IsRelease()) return true;
  if (const auto* block = std::any_cast<plugin::ByteBlock>(&data); block != nullptr && *block) {
    ProcessBuffer(**block);
  }
  return true;
}

// One group per object keeps its blocks in order, and the captured self keeps the recorder alive
// until the task has run.
void ProjGNSSRTCMRawFilePlug::ASyncProcessBuffer(const plugin::ByteBlock& block) {
  if (!block) return;
  if (!runtime::checkDefaultWorkers()) throw foundation::Fault(std::string(kNoWorkers));
  auto self = shared_from_this();
  (void)runtime::DefaultWorkers().PostTaskFunc(runtime::GroupKey(static_cast<const void*>(this)),
                                               [self, block] { self->ProcessBuffer(*block); });
}

// With reftime_ set, the first frame is resolved against it and later frames against the last
// decoded time, so old data moves forward on its own time. Without it the clock is used for every
// frame. checkNewFile fills the file name from the same value.
foundation::Time ProjGNSSRTCMRawFilePlug::GetRefTime() const {
  if (reftime_.IsZero()) return Now().UTC();
  return last_rtcm_t_.IsZero() ? reftime_ : last_rtcm_t_;
}

// OnFrame runs inside InputBlockBuf, so the time is up to date before the block is written, and
// the block that brings the first time is written whole.
void ProjGNSSRTCMRawFilePlug::ProcessBuffer(std::span<const std::uint8_t> block) {
  std::lock_guard lk(mu_);
  if (filename_.empty()) return;
  if (!rtcm_raw_) {
    // Left as made: the decoder logs its own framing and checksum errors.
    rtcm_raw_ = NewRtcm32RawBuf(PlugId());
    rtcm_raw_->OnRtcmBuf = [this](const FrameBlock&) { OnFrame(); };
  }
  rtcm_raw_->InputBlockBuf(block);
  if (decode_time_ok_ && (!wl_ || wl_->Count() == 0)) {
    // A result of -1 from checkNewFile means the bytes are skipped.
    if (checkNewFile(block.size()) != -1) (void)target_.Write(block);
  }
}

void ProjGNSSRTCMRawFilePlug::OnFrame() {
  const auto [t, ok] = rtcm_raw_->DecodeTime(GetRefTime());
  if (ok) {
    last_rtcm_t_ = t;
    last_recv_rtcm_t_ = Now();
    decode_time_ok_ = true;
  }
  // Tested after the time update, so a listed frame that brings the first time is itself written,
  // while listed frames before it are not.
  if (wl_ && wl_->Count() > 0 && decode_time_ok_ && ListHolds(*wl_, rtcm_raw_->GetMsgID())) {
    const auto frame = rtcm_raw_->GetRawBuf().Bytes();
    if (checkNewFile(frame.size()) != -1) (void)target_.Write(frame);
  }
}

// A changed pattern closes the old file before Switch sees the new name. The waiting size is that
// of the bytes about to be written, and the result is passed on from Switch.
int ProjGNSSRTCMRawFilePlug::checkNewFile(std::size_t waiting) {
  if (upflag_ == 1) {
    target_.Close();
    upflag_ = 0;
  }
  return target_.Switch(foundation::ParseTimeFmt(filename_, GetRefTime()),
                        wcache_size_ > 0 ? wcache_size_ : kDefaultBufSize, waiting);
}

void ProjGNSSRTCMRawFilePlug::CloseCurrentFile() {
  std::lock_guard lk(mu_);
  target_.Close();
}

std::pair<bool, foundation::Time> ProjGNSSRTCMRawFilePlug::GetPluginVal(
    int code, std::span<const std::any> /*args*/) const {
  std::lock_guard lk(mu_);
  if (code == 1) return {true, last_rtcm_t_};
  if (code != 0) return {true, target_.LastWriteT()};
  if (filename_.empty()) return {true, foundation::Time()};
  // Times have arrived but no write has happened: at 12:00:00 this gives 11:43:21, which is 999 s
  // earlier, so a caller sees a late write rather than a zero time.
  if (target_.LastWriteT().IsZero() && !last_recv_rtcm_t_.IsZero()) {
    return {true, Now().Add(-std::chrono::duration_cast<foundation::Duration>(kNoWriteYet))};
  }
  return {true, target_.LastWriteT()};
}

// Gives -1 without a pattern and 0 when no time was decoded within the last 5 s. Otherwise the
// last write decides: with a time decoded 2 s ago, a write 3 s ago gives 1 and one 8 s ago gives
// -2. A write exactly 5 s old still gives 1.
int ProjGNSSRTCMRawFilePlug::GetPluginStatus(int /*code*/) const {
  std::lock_guard lk(mu_);
  if (filename_.empty()) return -1;
  const foundation::Time now = Now();
  if (!last_recv_rtcm_t_.IsZero() && now.Sub(last_recv_rtcm_t_) < kAliveSpan) {
    return now.Sub(target_.LastWriteT()) > kAliveSpan ? -2 : 1;
  }
  return 0;
}

// Returns a copy made under mu_, since ProcessBuffer may change target_ on another task.
std::string ProjGNSSRTCMRawFilePlug::LastWarning() const {
  std::lock_guard lk(mu_);
  return target_.LastWarning();
}

std::string ProjGNSSRTCMRawFilePlug::LastFile() const {
  std::lock_guard lk(mu_);
  return target_.LastFile();
}

foundation::Time ProjGNSSRTCMRawFilePlug::RefTime() const {
  std::lock_guard lk(mu_);
  return reftime_;
}

foundation::SuperValue ProjGNSSRTCMRawFilePlug::StatusJSON() const {
  foundation::SuperValue page = foundation::NewSVObject();
  {
    std::lock_guard lk(mu_);
    page.SetKeyString("filename", filename_);
    if (wl_) page.SetKeyString("wl", wl_->String());
    page.SetKeyString("last_rtcm_t", foundation::DateTimeString3(last_rtcm_t_));
    page.SetKeyString("last_recvrtcm_t", foundation::DateTimeString3(last_recv_rtcm_t_));
    page.SetKeyString("last_write_t", foundation::DateTimeString3(target_.LastWriteT()));
    page.SetKeyString("last_err_t", foundation::DateTimeString3(target_.LastErrT()));
    page.SetKeyInt("err_cnt", target_.ErrCnt());
    page.SetKeyString("last_warning", target_.LastWarning());
  }
  // Called after the block above has released mu_, because GetPluginVal and GetPluginStatus lock
  // it themselves.
  const auto [ok, val] = GetPluginVal(0);
  page.SetKeyString("GetPluginVal_0", foundation::Sprintf(kValText, ok, val.String()));
  page.SetKeyString("GetPluginStatus_0", foundation::Sprintf(kStatusText, GetPluginStatus(0)));
  return page;
}

// Gives the same status page for every request; no query value is read.
plugin::HttpAnswer ProjGNSSRTCMRawFilePlug::OnHttpStatus(plugin::PlgHttpRec& rec) {
  net::JSON2TableRec(rec.RespW, "", StatusJSON().AsJSONBytes(true));
  return {};
}

}  // namespace rtcm
