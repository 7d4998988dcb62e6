#include "rtcm/plg_rtcm_msm4.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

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

constexpr std::uint32_t kDayMs = 86400000;
constexpr std::uint32_t kWeekMs = 604800000;
// How much of a stream of GLONASS alone, without its day, is held before the clock places it.
constexpr std::uint32_t kGloAloneMs = 10000;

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

  void Forget() override {
    pending_.reset();
    no_day_.clear();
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
    if (!h.GloDayNotGiven()) {
      // The stream's time: GLONASS messages that came before it without their day are placed
      // by it, so a replay's first epoch keeps its day whatever the clock says.
      const std::uint32_t tow = h.GetTOW();
      TakeNoDay(tow);
      Take(*msg, tow);
      return;
    }
    // A GLONASS day "not given" is placed by the epoch under way, else by the last epoch of
    // the stream; read as day 7 it would split the epoch and go out under the wrong day.
    if (pending_ || last_tow_) {
      Take(*msg, h.GetTOWNear(pending_ ? pending_->TOW : *last_tow_));
      return;
    }
    // Nothing in the stream has given its time yet: wait for a GPS-scale message, but not for
    // ever on a stream of GLONASS alone, which has only the clock to go by.
    no_day_.push_back(std::move(msg));
    const std::uint32_t first_tod = no_day_.front()->GetHeader().ExtractGloTime().tod;
    const std::uint32_t last_tod = no_day_.back()->GetHeader().ExtractGloTime().tod;
    if ((last_tod + kDayMs - first_tod) % kDayMs >= kGloAloneMs ||
        no_day_.size() >= kMaxGloNoDayHeld) {
      const auto now = gnss::ToGPSTime(foundation::Now().Add(std::chrono::seconds(18)));
      TakeNoDay(static_cast<std::uint32_t>(std::llround(now.sow * 1000)) % kWeekMs);
    }
  }

  // The held GLONASS messages, in their order, placed in the day nearest `tow`.
  void TakeNoDay(std::uint32_t tow) {
    auto held = std::move(no_day_);
    no_day_.clear();
    for (auto& m : held) {
      const std::uint32_t t = m->GetHeader().GetTOWNear(tow);
      Take(*m, t);
      tow = t;
    }
  }

  void Take(const RtcmRawMsm& msg, std::uint32_t tow) {
    last_tow_ = tow;
    if (pending_ && pending_->TOW != tow) CloseEpoch();
    if (!pending_) {
      pending_ = NewEpoch();
      pending_->TOW = tow;
    }
    const std::string& filter = cur().filter;
    WriteMsm2XqObsEx(*pending_, msg, [&filter](std::uint8_t sys, std::uint8_t, std::uint8_t) {
      return gnss::NaviSysKept(filter, sys);
    });
    if (msg.GetHeader().EpochEndFlag) CloseEpoch();
  }

  void CloseEpoch() {
    auto xq = std::move(pending_);
    if (!xq) return;
    SendEpoch(*xq);
    Reuse(std::move(xq));
  }

  std::unique_ptr<Rtcm3RawBufDecoder> decoder_;
  std::unique_ptr<gnss::GnssXqObsEpoch> pending_;
  std::optional<std::uint32_t> last_tow_;  // GPS time of week of the last message taken
  // GLONASS messages without their day met before any time of the stream.
  std::vector<std::unique_ptr<RtcmRawMsm>> no_day_;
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
