/*
 * Turns delivered byte blocks into text, one block at a time under one lock. A frame buffer and an
 * epoch collector, both made on the first delivery, carry partial frames and unfinished epochs
 * from block to block. Each complete frame is tried as an MSM message, which goes to the collector
 * and comes back as an epoch to be formatted and sent, and otherwise as an ephemeris for the
 * second link. Configuration may be applied again at run time, and release takes the monitor and
 * the second link away under the same lock.
 */
#include "rinex/plg_text_encoder.h"

#include <cmath>
#include <utility>

#include "foundation/gofmt.h"
#include "net/json_pages.h"
#include "plugin/reload_notice.h"
#include "plugin/weak_input_callback.h"
#include "rtcm/msm_message.h"
#include "rtcm/rtcm_eph.h"
#include "rtcm/rec_settings.h"

namespace rinex {
namespace {

// Compared with the code the frame buffer passes to OnErr; other codes leave the CRC counter as it
// is.
constexpr int kCrcError = -2;

}  // namespace

foundation::Result<runtime::ObjectOwner> CreatePlgGnssRtcmBncEncoderFunc(runtime::CreateArgs args) {
  auto p = runtime::MakeOwner<PlgGnssRtcmBncEncoder>();
  p->SetRealPlg(p.get());
  if (!args.empty()) {
    // The id is taken only when the first argument holds exactly a std::string; an any of another
    // type is passed over.
    if (const auto* id = std::any_cast<std::string>(&args.front())) p->SetPlugID(*id);
  }
  return runtime::ObjectOwner(std::move(p));
}

bool PlgGnssRtcmBncEncoder::OnFixInterval(const foundation::Time& msm_time,
                                          std::int64_t interval_secs) {
  // Zero or a negative interval turns thinning off, and also keeps the modulo below from dividing
  // by zero.
  if (interval_secs <= 0) return true;
  const double ms = static_cast<double>(msm_time.UnixNano()) / 1000000.0;
  // The allowance is added before rounding down, so a time just short of the mark still counts.
  // With a 30 s interval, 59999.95 ms becomes 60000 and passes, while 60001 ms leaves a remainder
  // of 1 and is refused.
  const auto n = static_cast<std::int64_t>(std::floor(ms + 0.1));
  return n % (interval_secs * 1000) == 0;
}

foundation::Status PlgGnssRtcmBncEncoder::ReloadConf(const foundation::SuperValue& conf) {
  if (conf.IsNil()) return {};
  {
    std::lock_guard lk(mu_);
    conf.CheckExistsStrFunc("siteid", [&](const std::string& text) { siteid_ = text; });
    if (auto n = rtcm::ReadIntSetting(conf, "fixInterval", GetPlugID())) fixInterval_ = *n;
    // Registered once: later reloads keep the same monitor, and release removes it by the same Id.
    if (!inputMonitor_) {
      inputMonitor_ = runtime::NewMonitorSpeedSizeRec();
      inputMonitor_->Id = foundation::Sprintf("plugin_%d_recv", CheckDNA());
      runtime::DefaultMonitorCenter().AddMonitorRec(runtime::GroupKey(inputMonitor_->Id),
                                                    inputMonitor_);
    }
  }
  std::weak_ptr<PlgGnssRtcmBncEncoder> weak = weak_from_this();
  const runtime::SubscribeCbFunc cb = plugin::WeakInputCallback(weak);
  // Called without mu_, because the input callback locks it and the mutex is not recursive.
  if (auto in = conf.ValueByName("input"); !in.IsNil()) (void)ReloadInputConf(in, cb);
  (void)ReloadOutputConf(conf.ValueByName("output-obs"));
  // A configuration without this member leaves an existing link as it was.
  if (auto eph = conf.ValueByName("output-eph"); !eph.IsNil()) {
    std::lock_guard lk(mu_);
    if (!ephOutput_) ephOutput_ = std::make_shared<plugin::InnerEx>();
    (void)ephOutput_->ReloadConf(eph);
  }
  return {};
}

runtime::NotifyResult PlgGnssRtcmBncEncoder::OnObjectNotify(const std::any& /*sender*/, int op,
                                                            const std::any& conf) {
  if (op == runtime::kNotifyRelease) {
    Release();
    std::shared_ptr<runtime::MonitorSpeedSizeRec> mon;
    std::shared_ptr<plugin::InnerEx> eph;
    {
      // Waits for a block in progress, then empties both members; later code finds them null and
      // skips them. The teardown itself runs outside the lock.
      std::lock_guard lk(mu_);
      mon = std::move(inputMonitor_);
      eph = std::move(ephOutput_);
    }
    if (mon) runtime::DefaultMonitorCenter().RemoveMonitorRec(mon->Id);
    if (eph) eph->Release();
    return runtime::NotifyValue{};
  }
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  return plugin::ReloadFromNotice(*this, conf);
}

foundation::Status PlgGnssRtcmBncEncoder::DispatchData(std::string_view topic,
                                                       const std::any& sender,
                                                       const std::any& data, const std::any& tag) {
  if (IsRelease()) return {};
  bool stop = false;
  (void)OnInputSubscribeCallback(sender, std::string(topic), std::any(), data, tag, stop);
  return {};
}

bool PlgGnssRtcmBncEncoder::OnInputSubscribeCallback(const std::any& /*sender*/,
                                                     const std::string& /*topic*/,
                                                     const std::any& /*subscriber_id*/,
                                                     const std::any& data,
                                                     const std::any& /*tag*/, bool& /*stop*/) {
  std::lock_guard lk(mu_);
  if (!rtcmRaw_) {
    rtcmRaw_ = rtcm::NewRtcm32RawBuf(GetPlugID());
    rtcmRaw_->OnErr = [this](int code, const foundation::Error&) {
      if (code == kCrcError) rtcm_crc_err_n_.fetch_add(1);
      return true;
    };
    rtcmRaw_->Reset();
  }
  if (!epochlst_) {
    epochlst_ = std::make_unique<rtcm::RtcmMsmEpochInput>();
    epochlst_->OnRtcmMsmEpochEnd = [this](std::unique_ptr<rtcm::RtcmMsmEpoch> e) {
      onEpoch(std::move(e));
    };
  }
  const auto* block = std::any_cast<plugin::ByteBlock>(&data);
  if (block == nullptr || !*block) return true;
  if (inputMonitor_) inputMonitor_->DeltaBuf(**block);
  // A frame may begin in one block and end in a later one, and one block may complete several.
  for (const std::uint8_t b : **block) {
    if (rtcmRaw_->InputBuf(b) != 1) continue;
    const rtcm::FrameBlock frame = rtcmRaw_->GetRawBuf();
    onFrame(frame.Bytes());
    rtcmRaw_->Reset();
  }
  return true;
}

// Runs with mu_ already held by the input callback, so it must not lock it again.
void PlgGnssRtcmBncEncoder::onFrame(std::span<const std::uint8_t> frame) {
  auto decoded = rtcm::DecodeRtcmMsm(frame, 24);
  // A message whose body did not decode whole is dropped rather than dumped half read; it is no
  // ephemeris either.
  if (decoded.msg && decoded.result < 0) return;
  if (decoded.msg) {
    // Counted before thinning, so messages the interval turns away are included.
    rtcm_msm_n_.fetch_add(1);
    std::shared_ptr<rtcm::RtcmMsm> msg = std::move(decoded.msg);
    msg->MsmTime = msg->Header.DecodeTime(foundation::Now().UTC());
    // The span belongs to the caller, so the message takes its own copy of the bytes.
    msg->RawBuf.assign(frame.begin(), frame.end());
    (void)msg->ProcObs();
    const std::int64_t interval = fixInterval_;
    const foundation::Time t = msg->MsmTime;
    // The test holds copies of the interval and time and reads no member when called.
    epochlst_->InputMsm(msg, [interval, t] { return OnFixInterval(t, interval); });
    return;
  }
  // Without the second link ephemerides are neither decoded nor counted.
  if (!ephOutput_) return;
  auto eph = rtcm::DecodeRtcmEph(frame, 24);
  if (!eph.eph) return;
  rtcm_eph_n_.fetch_add(1);
  eph.eph->DecodeEphTime();
  const std::string text = eph.eph->GetRinexStr();
  if (!ephOutput_->IsReleased()) {
    ephOutput_->OutputBufferEx(plugin::MakeByteBlock({text.begin(), text.end()}), {}, {});
  }
}

void PlgGnssRtcmBncEncoder::onEpoch(std::unique_ptr<rtcm::RtcmMsmEpoch> epoch) {
  // The site id is read when the epoch ends, so a reload during assembly already applies to it.
  const std::string text = epoch->ToBNCString(siteid_);
  auto out = OutputEx();
  if (out && !out->IsReleased()) {
    out->OutputBufferEx(plugin::MakeByteBlock({text.begin(), text.end()}), {}, {});
  }
}

foundation::SuperValue PlgGnssRtcmBncEncoder::StatusJSON() const {
  foundation::SuperValue page = foundation::NewSVObject();
  // Waits until the block being processed is finished, since the input callback keeps this lock
  // throughout.
  std::lock_guard lk(mu_);
  page.SetKeyString("plugid", GetPlugID());
  page.SetKeyString("input-info", inputMonitor_ ? inputMonitor_->SpeedInfo() : "");
  page.SetKeyInt("rtcm_msm_n", rtcm_msm_n_.load());
  page.SetKeyInt("eph-n", rtcm_eph_n_.load());
  page.SetKeyInt("crc-err-n", rtcm_crc_err_n_.load());
  page.SetKeyInt("fixInterval", fixInterval_);
  return page;
}

plugin::HttpAnswer PlgGnssRtcmBncEncoder::OnHttpStatus(plugin::PlgHttpRec& rec) {
  net::JSON2TableRec(rec.RespW, "", StatusJSON().AsJSONBytes(true));
  return {};
}

}  // namespace rinex
