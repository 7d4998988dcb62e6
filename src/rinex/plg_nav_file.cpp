#include "rinex/plg_nav_file.h"

#include <utility>

#include "foundation/files.h"
#include "foundation/gofmt.h"
#include "foundation/text.h"
#include "gnss/vocabulary.h"
#include "net/json_pages.h"
#include "plugin/plug_creator.h"
#include "plugin/reload_notice.h"
#include "plugin/weak_input_callback.h"
#include "rtcm/rec_settings.h"
#include "rtcm/rtcm_eph.h"
#include "rtcm/rtcm_pack.h"
#include "runtime/logger.h"

namespace rinex {
namespace {

constexpr std::string_view kWarnEph = "[RTCM数据异常][%s], msgid:%d, err:%s, Raw:%s";

}  // namespace

ProjGNSSRTCMRinexV3EphFilePlug::ProjGNSSRTCMRinexV3EphFilePlug()
    : writer_(NewGnssRinexEph3xWriterRt()) {}

// Gone without a release (at exit): what waits reaches the writer, whose own end writes it out.
ProjGNSSRTCMRinexV3EphFilePlug::~ProjGNSSRTCMRinexV3EphFilePlug() { releaseHeld(); }

foundation::Result<runtime::ObjectOwner> CreateProjGNSSRTCMRinexV3EphFilePlugFunc(
    runtime::CreateArgs args) {
  return plugin::NewPlugWithId<ProjGNSSRTCMRinexV3EphFilePlug>(args);
}

foundation::Status ProjGNSSRTCMRinexV3EphFilePlug::ReloadConf(const foundation::SuperValue& conf) {
  if (conf.IsNil()) return {};
  {
    std::lock_guard lk(mu_);
    conf.CheckExistsStrFunc("filename", [&](const std::string& text) {
      if (text.empty() || text == filename_) return;
      filename_ = text;
      writer_->SetFilefmt(text);
    });
    // A size that does not read keeps the one in force (a 0 would write out every record).
    if (auto n = rtcm::ReadSizeSetting(conf, "writer-cache-size", PlugId())) {
      writer_->ConfigWriteCacheSize(*n);
    }
    conf.CheckExistsStrFunc("start_utc_time", [&](const std::string& text) {
      if (text.empty()) return;
      startUtcTime_ = foundation::TryStrToTime(text, foundation::Zone::UTC(), foundation::Time());
    });
  }
  // No periodic status is sent by this type; the members are still taken.
  (void)ReloadStatusOConf(conf, [] {}, {}, {});
  std::weak_ptr<ProjGNSSRTCMRinexV3EphFilePlug> weak = weak_from_this();
  const runtime::SubscribeCbFunc cb = plugin::WeakInputCallback(weak);
  (void)ReloadInputConf(conf, std::any(cb));
  return {};
}

runtime::NotifyResult ProjGNSSRTCMRinexV3EphFilePlug::OnObjectNotify(const std::any& /*sender*/,
                                                                     int op,
                                                                     const std::any& conf) {
  if (op == runtime::kNotifyRelease) {
    releaseHeldNow();
    writer_->WriteCache2File();
    ReleaseInput();
    SetReleaseFlag(1);
    return runtime::NotifyValue{};
  }
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  return plugin::ReloadFromNotice(*this, conf);
}

foundation::Status ProjGNSSRTCMRinexV3EphFilePlug::DispatchData(std::string_view topic,
                                                                const std::any& sender,
                                                                const std::any& data,
                                                                const std::any& tag) {
  if (IsRelease()) return {};
  bool stop = false;
  (void)OnInputSubscribeCallback(sender, std::string(topic), std::any(), data, tag, stop);
  return {};
}

bool ProjGNSSRTCMRinexV3EphFilePlug::OnInputSubscribeCallback(
    const std::any& /*sender*/, const std::string& /*topic*/, const std::any& /*subscriber_id*/,
    const std::any& data, const std::any& /*tag*/, bool& /*stop*/) {
  std::lock_guard lk(mu_);
  if (!rtcmRaw_) {
    rtcmRaw_ = rtcm::NewRtcm32RawBuf(PlugId());
    rtcmRaw_->Reset();
  }
  if (foundation::TimeIsUnixZero(lastRtcmT_)) lastRtcmT_ = startUtcTime_;
  const auto* block = std::any_cast<plugin::ByteBlock>(&data);
  if (block == nullptr || !*block) return true;
  input(**block);
  return true;
}

void ProjGNSSRTCMRinexV3EphFilePlug::input(std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t b : bytes) {
    if (rtcmRaw_->InputBuf(b) != 1) continue;
    lastRecvRtcmT_ = now();
    if (const auto [t, ok] = rtcmRaw_->DecodeTime(lastRtcmT_); ok) {
      const bool first = lastRtcmT_.IsZero();
      lastRtcmT_ = t;
      // Records that came before the stream had a time are judged as if they came at its first.
      if (first) {
        for (const HeldEph& h : std::exchange(held_, {})) onRtcmBuf(h.frame);
      }
    }
    const rtcm::FrameBlock frame = rtcmRaw_->GetRawBuf();
    onRtcmBuf(frame.Bytes());
    rtcmRaw_->Reset();
    // Past a few hours of the stream every ephemeris dates the week; a stream that sends none
    // (only GLONASS, or no ephemeris at all) must not hold the records back for ever.
    if (!held_.empty() && lastRtcmT_.Sub(held_.front().at) > kHoldAtMost) releaseHeld();
  }
  // Records before the first epoch wait for it whatever the deliveries (the file reader cuts a
  // recording into 1 KiB blocks, a socket anywhere), but not for ever: a stream of ephemerides
  // alone has them dated by the clock once the first has waited its time.
  releaseOverdue();
}

bool ProjGNSSRTCMRinexV3EphFilePlug::firstEpochOverdue() const {
  // A clock stepped back as far as the wait ends it too: measured from the step, it would last
  // as long as the step.
  return lastRtcmT_.IsZero() && !held_.empty() &&
         std::chrono::abs(now().Sub(held_.front().came)) >= kFirstEpochWait;
}

void ProjGNSSRTCMRinexV3EphFilePlug::releaseOverdue() {
  if (firstEpochOverdue()) releaseHeld();
}

void ProjGNSSRTCMRinexV3EphFilePlug::onRtcmBuf(std::span<const std::uint8_t> frame) {
  auto decoded = rtcm::DecodeRtcmEph(frame, 24);
  if (!decoded.eph) {
    const rtcm::RtcmPackResult pack = rtcm::DecodeRtcmPack(frame, 24);
    if (pack.data) writer_->InputRtcmData(*pack.data);
    return;
  }
  std::shared_ptr<rtcm::RtcmEph> eph = std::move(decoded.eph);
  if (auto st = gnss::CheckSatIdInvalid(eph->Satid, eph->Sys); !st) {
    runtime::Log()->WarnTypef(PlugId(), kWarnEph, PlugId(), eph->MsgId, st.error().text,
                              foundation::BufToHexStr(frame, 0, " "));
    return;
  }
  eph->RefUtcTime = streamWeek_.Ref(lastRtcmT_);
  eph->DecodeEphTime();
  if (waitsForWeek(*eph)) {
    // Decoding moves the week it decodes, so a held record is decoded anew from its frame.
    held_.push_back({std::vector<std::uint8_t>(frame.begin(), frame.end()), lastRtcmT_, now()});
    if (held_.size() > kMaxHeld) releaseHeld();
    return;
  }
  streamWeek_.Learn(*eph, lastRtcmT_);
  writeEph(std::move(eph), lastRtcmT_);
  if (streamWeek_.Learnt()) releaseHeld();
}

bool ProjGNSSRTCMRinexV3EphFilePlug::waitsForWeek(const rtcm::RtcmEph& e) const {
  if (!startUtcTime_.IsZero() || streamWeek_.Learnt()) return streamWeek_.Doubtful(e, lastRtcmT_);
  // A live stream's times are the clock's: its week is the clock's, and a stream of GLONASS
  // ephemerides alone would otherwise wait hours for a week nothing in it gives.
  if (!lastRtcmT_.IsZero() && std::chrono::abs(now().Sub(lastRtcmT_)) < kLiveWithin) {
    return streamWeek_.Doubtful(e, lastRtcmT_);
  }
  // Before the stream's first epoch the clock alone would date a record of a replay: the copy of
  // midnight's ephemeris by its broadcast week, GLONASS on the clock's day. Such a record waits
  // for the first epoch (at most kFirstEpochWait).
  if (lastRtcmT_.IsZero()) return true;
  // Then the stream's times are the clock's week at the data's time of week; GLONASS has no week
  // of its own and would take the clock's.
  return e.Sys == 2 || streamWeek_.Doubtful(e, lastRtcmT_);
}

void ProjGNSSRTCMRinexV3EphFilePlug::writeEph(std::shared_ptr<rtcm::RtcmEph> eph,
                                              const foundation::Time& at) {
  rtcm::GnssRtcmData rec = rtcm::NewGnssRtcmData(eph->MsgId, 1);
  rec.Sys = eph->Sys;
  rec.RtcmTime = at;
  rec.Data = std::move(eph);
  writer_->InputRtcmData(rec);
}

void ProjGNSSRTCMRinexV3EphFilePlug::releaseHeld() {
  // Each is dated by the stream's week where it is learnt by now, by the broadcast week
  // otherwise; one that came before the stream had any time by the start time, else the clock
  // (a zero reference).
  for (const HeldEph& h : std::exchange(held_, {})) {
    auto decoded = rtcm::DecodeRtcmEph(h.frame, 24);
    if (!decoded.eph) continue;
    const foundation::Time at = h.at.IsZero() ? startUtcTime_ : h.at;
    decoded.eph->RefUtcTime = streamWeek_.Ref(at);
    decoded.eph->DecodeEphTime();
    writeEph(std::move(decoded.eph), at);
  }
}

void ProjGNSSRTCMRinexV3EphFilePlug::releaseHeldNow() {
  std::lock_guard lk(mu_);
  releaseHeld();
}

std::string ProjGNSSRTCMRinexV3EphFilePlug::CheckGetLatestFile() {
  // Records waiting for the stream's week go on waiting: written now by their broadcast week,
  // a copy dated by the stream's week later would be a second record a week away. Those that
  // waited for a first epoch past their time belong in the file, delivery or not.
  {
    std::lock_guard lk(mu_);
    releaseOverdue();
  }
  return writer_->CheckWriteAndGetLatestFile();
}

void ProjGNSSRTCMRinexV3EphFilePlug::CloseCurrentFile() {
  releaseHeldNow();
  writer_->WriteCache2File();
}

void ProjGNSSRTCMRinexV3EphFilePlug::ConfigClock(Clock clock) {
  std::lock_guard lk(mu_);
  clock_ = std::move(clock);
}

foundation::Time ProjGNSSRTCMRinexV3EphFilePlug::LastRtcmT() const {
  std::lock_guard lk(mu_);
  return lastRtcmT_;
}

foundation::SuperValue ProjGNSSRTCMRinexV3EphFilePlug::StatusJSON() const {
  foundation::SuperValue page = foundation::NewSVObject();
  foundation::Time recv;
  {
    std::lock_guard lk(mu_);
    recv = lastRecvRtcmT_;
  }
  page.SetKeyString("filefmt", writer_->Filefmt());
  page.SetKeyString("trigger-cache-size",
                    foundation::HumanFilesizeU(static_cast<std::uint64_t>(
                        std::max<std::int64_t>(writer_->GetWriteCacheSize(), 0))));
  page.SetKeyString("lastrecv-rtcm-t", foundation::DateTimeString2(recv));
  page.SetKeyInt("eph-cnt", writer_->GetBodyCnt());
  GnssRinexEph3xWriterBase::LastWriterInfo last;
  if (writer_->GetLastWriter(last)) {
    page.SetKeyString("last-write-file", writer_->LastWriteFile());
    page.SetKeyString("last-writer-realfilename", last.realfilename);
    page.SetKeyInt("cache-size", last.cache_size);
    page.SetKeyString("last-writer-t", foundation::DateTimeString2(last.lastWrite_t));
  }
  // File failures would otherwise pass unseen while the stream keeps arriving.
  if (const std::string warn = writer_->LastWriteWarning(); !warn.empty()) {
    page.SetKeyString("last-warning", warn);
  }
  return page;
}

plugin::HttpAnswer ProjGNSSRTCMRinexV3EphFilePlug::OnHttpStatus(plugin::PlgHttpRec& rec) {
  net::JSON2TableRec(rec.RespW, "", StatusJSON().AsJSONBytes(true));
  return {};
}

}  // namespace rinex
