#include "rtcm/plg_rtcm_msm4.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "foundation/time_text.h"
#include "gnss/gnss_time.h"
#include "gnss/obs_epoch.h"
#include "gnss/plg_gnss_quorvane.h"
#include "rtcm/bits.h"
#include "rtcm/msm_raw_codec.h"
#include "rtcm/msm_raw_epoch.h"
#include "rtcm/rtcm3_raw_buf.h"

namespace rtcm {
namespace {

// 4 or 7 for the MSM4 and MSM7 numbers of the six systems, 0 for any other message.
int MsmKind(int msg) {
  if (msg < 1074 || msg > 1127) return 0;
  const int kind = (msg - 1070) % 10;
  return kind == 4 || kind == 7 ? kind : 0;
}

class MsmConversion final : public Msm4Conversion {
 private:
  void Input(std::span<const std::uint8_t> block) override {
    if (!decoder_) {
      decoder_ = NewRtcm32RawBufDecoder(cur().id);
      decoder_->OutputWarning = true;
      decoder_->OnRtcmBuf = [this](const FrameBlock& frame) { OnFrame(frame.Bytes()); };
    }
    decoder_->InputBuf(block);
  }

  void Forget() override { pending_.reset(); }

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
    // A GLONASS day "not given" is placed by the epoch under way, else by the last epoch of the
    // stream, else by the clock, as the decoded model does; read as day 7 it would split the
    // epoch and go out under the wrong day.
    std::uint32_t tow = h.GetTOW();
    if (h.GloDayNotGiven()) {
      std::uint32_t ref = 0;
      if (pending_) {
        ref = pending_->TOW;
      } else if (last_tow_) {
        ref = *last_tow_;
      } else {
        const auto now = gnss::ToGPSTime(foundation::Now().Add(std::chrono::seconds(18)));
        ref = static_cast<std::uint32_t>(std::llround(now.sow * 1000)) % 604800000u;
      }
      tow = h.GetTOWNear(ref);
    }
    last_tow_ = tow;
    if (pending_ && pending_->TOW != tow) CloseEpoch();
    if (!pending_) {
      pending_ = std::make_unique<gnss::GnssXqObsEpoch>();
      pending_->TOW = tow;
    }
    const std::string& filter = cur().filter;
    WriteMsm2XqObsEx(*pending_, *msg, [&filter](std::uint8_t sys, std::uint8_t, std::uint8_t) {
      return gnss::NaviSysKept(filter, sys);
    });
    if (h.EpochEndFlag) CloseEpoch();
  }

  void CloseEpoch() {
    auto xq = std::move(pending_);
    if (xq) SendEpoch(*xq);
  }

  std::unique_ptr<Rtcm3RawBufDecoder> decoder_;
  std::unique_ptr<gnss::GnssXqObsEpoch> pending_;
  std::optional<std::uint32_t> last_tow_;  // GPS time of week of the last message taken
};

}  // namespace

PlgGnssRTCM2Msm4::PlgGnssRTCM2Msm4() : Msm4ConvertPlg(std::make_shared<MsmConversion>()) {}

PlgGnssRTCM2Msm4::~PlgGnssRTCM2Msm4() = default;

foundation::Result<runtime::ObjectPtr> CreatePlgGnssRTCM2Msm4Func(runtime::CreateArgs args) {
  auto plg = std::make_shared<PlgGnssRTCM2Msm4>();
  if (!args.empty()) {
    if (const auto* id = std::any_cast<std::string>(&args[0])) plg->SetPlugID(*id);
  }
  return runtime::ObjectPtr(plg);
}

}  // namespace rtcm
