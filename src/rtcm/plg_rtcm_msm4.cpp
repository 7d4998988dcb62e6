#include "rtcm/plg_rtcm_msm4.h"

#include <span>
#include <utility>

#include "foundation/bytes.h"
#include "foundation/gofmt.h"
#include "gnss/hemi_plg_settings.h"
#include "gnss/obs_epoch.h"
#include "gnss/plg_gnss_quorvane.h"
#include "gnss/vocabulary.h"
#include "plugin/inner_ex.h"
#include "rtcm/bits.h"
#include "rtcm/msm_raw_codec.h"
#include "rtcm/msm_raw_epoch.h"
#include "rtcm/plg_hemi_msm4.h"
#include "rtcm/rtcm3_raw_buf.h"
#include "runtime/logger.h"
#include "runtime/workers.h"

namespace rtcm {
namespace {

constexpr std::string_view kReleasedText = "插件已经被释放!";
constexpr std::string_view kBadConfText = "非法的JSON配置";
constexpr std::string_view kNoWorkers = "DefaultWorkers创建失败!!!";
constexpr std::size_t kFlushSize = 2048;

constexpr std::uint16_t kMsm4MsgId[] = {0, 1074, 1084, 1094, 1104, 1114, 1124};

// 4 or 7 for the MSM4 and MSM7 numbers of the six systems, 0 for any other message.
int MsmKind(int msg) {
  if (msg < 1074 || msg > 1127) return 0;
  const int kind = (msg - 1070) % 10;
  return kind == 4 || kind == 7 ? kind : 0;
}

struct Settings {
  std::string filter;
  std::uint8_t bd3_enable = 0;
  gnss::HemiSigLists sig;
};

}  // namespace

struct PlgGnssRTCM2Msm4::Conversion {
  std::mutex settings_mu;
  Settings settings;
  std::string id;
  std::shared_ptr<plugin::InnerEx> output;

  std::mutex work_mu;
  std::unique_ptr<Rtcm3RawBufDecoder> decoder;
  std::unique_ptr<gnss::GnssXqObsEpoch> pending;
  Settings cur;  // the settings as this block sees them
  foundation::BytesBuilder buf;
  std::unique_ptr<RtcmRawMsm4> held;  // the epoch's latest frame, sent once the next is known
  PhaseOffsetKeeper offsets;

  void Convert(std::span<const std::uint8_t> block) {
    std::lock_guard lk(work_mu);
    {
      std::lock_guard sl(settings_mu);
      cur = settings;
      if (!decoder) decoder = NewRtcm32RawBufDecoder(id);
    }
    if (!decoder->OnRtcmBuf) {
      decoder->OutputWarning = true;
      decoder->OnRtcmBuf = [this](const FrameBlock& frame) { OnFrame(frame.Bytes()); };
    }
    decoder->InputBuf(block);
  }

  void Drop() {
    std::lock_guard lk(work_mu);
    pending.reset();
  }

  void OnFrame(std::span<const std::uint8_t> frame) {
    const int kind = MsmKind(GetRtcmMsgId(frame, 24));
    if (kind == 0) return;
    std::unique_ptr<RtcmRawMsm> msg;
    if (kind == 7) {
      msg = std::make_unique<RtcmRawMsm7>();
    } else {
      msg = std::make_unique<RtcmRawMsm4>();
    }
    // A message that does not decode whole is dropped rather than half used.
    if (!msg->DecodeMsm(frame)) return;
    const RtcmRawMsmHeader& h = msg->GetHeader();
    if (h.NaviSys < 1 || h.NaviSys > 6) return;
    const std::uint32_t tow = h.GetTOW();
    if (pending && pending->TOW != tow) CheckConvertRtcm();
    if (!pending) {
      pending = std::make_unique<gnss::GnssXqObsEpoch>();
      pending->TOW = tow;
    }
    const std::string& filter = cur.filter;
    WriteMsm2XqObsEx(*pending, *msg, [&filter](std::uint8_t sys, std::uint8_t, std::uint8_t) {
      return gnss::NaviSysKept(filter, sys);
    });
    if (h.EpochEndFlag) CheckConvertRtcm();
  }

  void CheckConvertRtcm() {
    auto xq = std::move(pending);
    if (!xq || xq->TOW == 0) return;
    RtcmRawObsEpoch epoch;
    epoch.CopyFromXqObsEpoch(*xq);
    epoch.TOW = xq->TOW;
    for (std::uint8_t sys = 1; sys <= 6; ++sys) {
      RtcmRawMsmObs* set = epoch.GetObs(sys);
      if (set == nullptr) continue;
      set->Header.ClkSteering = 1;
      if (sys == gnss::kSysBDS && cur.bd3_enable == 0) set->DelSats(17, 64);
      offsets.Apply(*set, *xq);
      std::span<const std::uint8_t> keep;
      std::span<const std::uint8_t> add;
      switch (sys) {
        case gnss::kSysGPS: keep = cur.sig.gps; break;
        case gnss::kSysGLO: keep = cur.sig.glo; add = cur.sig.glo_fixed; break;
        case gnss::kSysGAL: keep = cur.sig.gal; break;
        case gnss::kSysQZS: keep = cur.sig.qzs; break;
        case gnss::kSysBDS: keep = cur.sig.bds; break;
        default: break;
      }
      const std::uint32_t tow = epoch.TOW;
      EncodeMsm4FromObs(
          *set, keep, add,
          [set, tow] {
            auto m = std::make_unique<RtcmRawMsm4>();
            set->Header.WriteInfo2MsmHeader(m->Header);
            m->Header.NaviSys = set->Header.NaviSys;
            m->Header.EpochEndFlag = false;  // the epoch's last frame is marked when known
            m->Header.MsgID = kMsm4MsgId[set->Header.NaviSys];
            m->Header.SetTOW(tow);
            m->MakeMsmHeaderStep0(*set);
            return m;
          },
          [this](RtcmRawMsm4& m) {
            if (m.Header.CellN == 0) return;
            Emit();
            held = std::make_unique<RtcmRawMsm4>(m);
          });
      if (buf.Len() > kFlushSize) Flush();
    }
    // The end flag goes on the last frame actually produced, whatever was filtered or empty.
    if (held) {
      held->Header.EpochEndFlag = true;
      Emit();
    }
    if (buf.Len() > 0) Flush();
  }

  void Emit() {
    if (!held) return;
    held->EncodeMsm(buf, buf.Len());
    held.reset();
    if (buf.Len() > kFlushSize) Flush();
  }

  void Flush() {
    auto bytes = plugin::MakeByteBlock(
        std::vector<std::uint8_t>(buf.Bytes().begin(), buf.Bytes().end()));
    buf.Cleanup();
    std::shared_ptr<plugin::InnerEx> out;
    {
      std::lock_guard sl(settings_mu);
      out = output;
    }
    if (out && !out->IsReleased()) out->OutputBufferEx(bytes, {}, {});
  }
};

PlgGnssRTCM2Msm4::PlgGnssRTCM2Msm4() : conv_(std::make_shared<Conversion>()) {
  SetRealPlg(this);
}

PlgGnssRTCM2Msm4::~PlgGnssRTCM2Msm4() = default;

std::string PlgGnssRTCM2Msm4::taskkey_convert() const {
  std::lock_guard lk(mu_);
  return taskkey_convert_;
}

std::vector<std::uint8_t> PlgGnssRTCM2Msm4::SigWl(std::string_view key) const {
  std::lock_guard lk(conv_->settings_mu);
  return conv_->settings.sig.ByKey(key);
}

foundation::Status PlgGnssRTCM2Msm4::ReloadConf(const foundation::SuperValue& conf) {
  const std::string id = GetPlugID();
  {
    std::lock_guard lk(mu_);
    if (!configured_) {
      configured_ = true;
      taskkey_convert_ = id + "_convert";
      monitor_recv_ = runtime::NewMonitorSpeedSizeRec();
      monitor_send_ = runtime::NewMonitorSpeedSizeRec();
      runtime::DefaultMonitorCenter().AddMonitorRec(
          foundation::Sprintf("plugin_%d_recv", PlugDNA()), monitor_recv_);
      runtime::DefaultMonitorCenter().AddMonitorRec(
          foundation::Sprintf("plugin_%d_send", PlugDNA()), monitor_send_);
    }
  }
  conf.CheckExistsIntFunc("syncflag", [this](std::int64_t v) { syncflag_ = v != 0 ? 1 : 0; });
  std::lock_guard sl(conv_->settings_mu);
  conv_->id = id;
  Settings& s = conv_->settings;
  conf.CheckExistsStrFunc("navisys-filter", [&](std::string_view v) { s.filter = std::string(v); });
  conf.CheckExistsIntFunc("bd3-enable",
                          [&](std::int64_t v) { s.bd3_enable = static_cast<std::uint8_t>(v); });
  s.sig.Reload(conf);
  (void)ReloadInputConf(
      conf.ValueByName("input"),
      [this](const std::any& sender, const std::string& topic, const std::any& subscriber_id,
             const std::any& data, const std::any& tag, bool& stop) {
        return OnInputSubscribeCallback(sender, topic, subscriber_id, data, tag, stop);
      });
  (void)ReloadOutputConf(conf.ValueByName("output"));
  conv_->output = OutputEx();
  return {};
}

bool PlgGnssRTCM2Msm4::OnInputSubscribeCallback(const std::any& sender, const std::string& topic,
                                                const std::any& /*subscriber_id*/,
                                                const std::any& data, const std::any& tag,
                                                bool& /*stop*/) {
  (void)DispatchData(topic, sender, data, tag);
  return true;
}

foundation::Status PlgGnssRTCM2Msm4::DispatchData(std::string_view /*topic*/,
                                                  const std::any& /*sender*/,
                                                  const std::any& data, const std::any& /*tag*/) {
  if (IsRelease()) return foundation::Fail(std::string(kReleasedText));
  const plugin::ByteBlock* block = std::any_cast<plugin::ByteBlock>(&data);
  if (block == nullptr || !*block) return {};
  std::shared_ptr<runtime::MonitorSpeedSizeRec> recv;
  {
    std::lock_guard lk(mu_);
    recv = monitor_recv_;
  }
  if (!recv) return {};  // not configured yet
  recv->Delta(static_cast<std::int64_t>((*block)->size()));
  if (syncflag_.load() != 0) {
    conv_->Convert(**block);
    return {};
  }
  if (!runtime::checkDefaultWorkers()) throw foundation::Fault(std::string(kNoWorkers));
  std::shared_ptr<Conversion> conv = conv_;
  auto st = runtime::DefaultWorkers().PostTaskFunc(taskkey_convert(),
                                                   [conv, b = *block] { conv->Convert(*b); });
  if (!st) runtime::Log()->ErrTypef(GetPlugID(), "%s", st.error().text);
  return {};
}

foundation::Status PlgGnssRTCM2Msm4::Close() {
  ReleasePlugin();
  return {};
}

void PlgGnssRTCM2Msm4::ReleasePlugin() {
  PlgBase::Release();
  conv_->Drop();
  std::lock_guard lk(mu_);
  if (configured_) {
    runtime::DefaultMonitorCenter().RemoveMonitorRec(
        foundation::Sprintf("plugin_%d_recv", PlugDNA()));
    runtime::DefaultMonitorCenter().RemoveMonitorRec(
        foundation::Sprintf("plugin_%d_send", PlugDNA()));
    monitor_recv_.reset();
  }
}

runtime::NotifyResult PlgGnssRTCM2Msm4::OnObjectNotify(const std::any& /*sender*/, int op,
                                                       const std::any& conf) {
  if (op == runtime::kNotifyRelease) {
    ReleasePlugin();
    return runtime::NotifyValue{};
  }
  if (op == runtime::kNotifyConfig) {
    const auto* value = std::any_cast<foundation::SuperValue>(&conf);
    if (value == nullptr) return std::unexpected(foundation::Error{std::string(kBadConfText)});
    if (auto st = ReloadConf(*value); !st) return std::unexpected(st.error());
  }
  return runtime::NotifyValue{};
}

foundation::Result<runtime::ObjectPtr> CreatePlgGnssRTCM2Msm4Func(runtime::CreateArgs args) {
  auto plg = std::make_shared<PlgGnssRTCM2Msm4>();
  if (!args.empty()) {
    if (const auto* id = std::any_cast<std::string>(&args[0])) plg->SetPlugID(*id);
  }
  return runtime::ObjectPtr(plg);
}

namespace {
const bool kRegistered = [] {
  (void)runtime::RegisterCreate(PlgGnssRTCM2Msm4::kTypeKey, CreatePlgGnssRTCM2Msm4Func);
  return true;
}();
}  // namespace

}  // namespace rtcm
