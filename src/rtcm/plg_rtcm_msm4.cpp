#include "rtcm/plg_rtcm_msm4.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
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
#include "rtcm/stream_start.h"
#include "runtime/logger.h"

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
    held_.clear();
    clock_.Clear();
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
    const std::uint8_t sys = msg->GetHeader().NaviSys;
    if (sys < 1 || sys > 6) return;
    if (!started_ && !last_tow_) {
      HoldAtStart(std::move(msg));
      return;
    }
    Place(std::move(msg));
  }

  // Nothing came before the stream's first messages: they are held until what follows tells
  // the stream from one or two strays. A GLONASS message without its day met before any dated
  // one waits as it would anyway, for a time of the stream or the clock.
  void HoldAtStart(std::unique_ptr<RtcmRawMsm> msg) {
    const RtcmRawMsmHeader& h = msg->GetHeader();
    if (h.GloDayNotGiven() && held_.empty()) {
      Place(std::move(msg));
      return;
    }
    const auto add = [this](std::unique_ptr<RtcmRawMsm> m) {
      const RtcmRawMsmHeader& mh = m->GetHeader();
      const bool undated = mh.GloDayNotGiven();
      const std::uint32_t tow = undated ? mh.GetTOWNear(0, leap_secs_) : mh.GetTOW(leap_secs_);
      Hold(std::move(m), tow, undated, true);
    };
    if (held_.empty()) {
      for (auto& m : std::exchange(no_day_, {})) add(std::move(m));
    }
    add(std::move(msg));
    Route();
  }

  // The stream's clock judges the message; `undated`: placed at `tow` without its own date.
  void Hold(std::unique_ptr<RtcmRawMsm> msg, std::uint32_t tow, bool undated, bool start) {
    if (undated) {
      clock_.AddUndated(tow, tow % kDayMs);
    } else {
      clock_.Add(tow);
    }
    clock_.Heard(Now());
    held_.push_back({std::move(msg), tow, start});
  }

  // A stream of one or two epochs, or frames held after a jump, were held only to be judged:
  // they go out before the output does, as they would have without the wait, and so they do
  // once the input has been silent for the clock's wait.
  // GLONASS alone without its day, waiting for the stream's time, goes by the clock then too:
  // nothing more of the stream is coming to date it.
  void Settle() override {
    clock_.Settle();
    Route();
    TakeNoDayByClock();
  }
  void SettleIfSilent(foundation::Time now) override {
    if (clock_.SettleIfSilent(now)) Route();
    if (no_day_.empty()) return;
    // A clock stepped back starts the wait anew from where it stands.
    if (now.Before(no_day_heard_)) no_day_heard_ = now;
    if (now.Sub(no_day_heard_) >= kStreamSilence) TakeNoDayByClock();
  }
  bool Holds() const override { return clock_.Held() > 0 || !no_day_.empty(); }

  // The messages the clock has judged, in order: the stream's are placed by the stream's
  // message before them (their GLONASS times by the leap count it shows, those without their
  // day in its day) and taken, the strays dropped and counted.
  void Route() {
    const bool start = clock_.Judged() > 0 && held_.front().start;
    const auto out = clock_.Release(held_, [this](Held& h) { Place(std::move(h.msg), true); });
    if (start) {
      started_ = true;
      // Messages without their day were placed anew as they went on: the stream's time is
      // theirs.
      if (last_tow_) clock_.Placed(*last_tow_);
    }
    if (out.strays == 0) return;
    runtime::Log()->WarnTypef(cur().id, "[%s]:远离数据流时间的电文已丢弃:%d, 时间:%d, 共%d",
                              cur().id, out.strays, out.first_stray->tow, clock_.Strays());
  }

  // `judged`: the stream's clock has judged it already (the stream's start).
  void Place(std::unique_ptr<RtcmRawMsm> msg, bool judged = false) {
    const RtcmRawMsmHeader& h = msg->GetHeader();
    if (!h.GloDayNotGiven()) {
      // The stream's time: GLONASS messages that came before it without their day are placed
      // by it, so a replay's first epoch keeps its day whatever the clock says. The epoch
      // under way is the one this message follows unless messages are held between them.
      if (judged || held_.empty()) LearnLeap(h);
      const std::uint32_t tow = h.GetTOW(leap_secs_);
      TakeNoDay(tow);
      if (judged) {
        Take(*msg, tow);
      } else {
        Admit(std::move(msg), tow, h.NaviSys == gnss::kSysGLO && clock_.Known());
      }
      return;
    }
    // A GLONASS day "not given" is placed by the epoch under way, else by the last epoch of
    // the stream (neither is ever a stray's); read as day 7 it would split the epoch and go
    // out under the wrong day. While a message with its own date far from the stream is held,
    // the GLONASS one cannot tell whether that was a stray or the stream going on there: it
    // waits with it (the stream's clock says so) and is placed by the answer, else it would
    // drop a stream that went on. A stream of GLONASS alone has only these messages to show
    // that it goes on where its held one is (placed by the stream as they are): they count.
    if (pending_ || last_tow_) {
      const std::uint32_t tow = h.GetTOWNear(StreamTow(), leap_secs_);
      if (judged) {
        Take(*msg, tow);
      } else {
        Admit(std::move(msg), tow, true);
      }
      return;
    }
    // Nothing in the stream has given its time yet: wait for a GPS-scale message, but not for
    // ever on a stream of GLONASS alone, which has only the clock to go by.
    no_day_.push_back(std::move(msg));
    no_day_heard_ = Now();
    const std::uint32_t first_tod = no_day_.front()->GetHeader().ExtractGloTime().tod;
    const std::uint32_t last_tod = no_day_.back()->GetHeader().ExtractGloTime().tod;
    if ((last_tod + kDayMs - first_tod) % kDayMs >= kGloAloneMs ||
        no_day_.size() >= kMaxGloNoDayHeld) {
      TakeNoDayByClock();
    }
  }

  // The held GLONASS messages, placed in the day nearest the clock's: a stream of GLONASS alone
  // has nothing else to give its day.
  void TakeNoDayByClock() {
    if (no_day_.empty()) return;
    const auto now = gnss::ToGPSTime(gnss::UtcToGps(Now()));
    TakeNoDay(static_cast<std::uint32_t>(std::llround(now.sow * 1000)) % kWeekMs);
  }

  // The held GLONASS messages, in their order, placed in the day nearest `tow`.
  void TakeNoDay(std::uint32_t tow) {
    auto held = std::move(no_day_);
    no_day_.clear();
    for (auto& m : held) {
      const std::uint32_t t = m->GetHeader().GetTOWNear(tow, leap_secs_);
      Take(*m, t);
      tow = t;
    }
  }

  // Every message after the start goes by the stream's clock: one that disagrees with the
  // stream's time is held, a stray unless the stream goes on near it. Taken at once, a stray
  // would close the epoch under way and place the GLONASS messages without their day that
  // follow it; a reader that goes forward only would lose every epoch up to its time.
  // `with_stream`: a GLONASS message once the stream is known, whose time read with a leap
  // count other than the data's lies whole seconds off the stream's until an epoch shows the
  // count; like one without its day it waits with a frame held and goes with the stream,
  // whatever that turns out to be.
  void Admit(std::unique_ptr<RtcmRawMsm> msg, std::uint32_t tow, bool with_stream) {
    Hold(std::move(msg), tow, with_stream, false);
    Route();
  }

  // Data of another year than today's has another GPS-UTC leap count, which only puts GLONASS
  // a whole number of seconds off the other systems. A GLONASS message and one on the GPS scale
  // in one epoch (the message before said more of its epoch follow) show the data's count.
  void LearnLeap(const RtcmRawMsmHeader& h) {
    if (!pending_ || !last_more_) return;
    const bool glo = h.NaviSys == gnss::kSysGLO;
    if (pending_scales_ != (glo ? kGpsScale : kGloScale)) return;
    const std::int64_t d = (std::int64_t{h.GetTOW(leap_secs_)} - pending_->TOW + kWeekMs +
                            kWeekMs / 2) % kWeekMs - kWeekMs / 2;
    constexpr std::int64_t kMaxLeapMs = 18000;  // GPS time has been at most 18 s from UTC
    if (d == 0 || d % 1000 != 0 || std::llabs(d) > kMaxLeapMs) return;
    const auto now = static_cast<std::int32_t>(
        leap_secs_ ? *leap_secs_ : gnss::GpsUtcLeapSecs(foundation::Now()));
    // A GLONASS time read with too many leap seconds lies late by the difference.
    leap_secs_ = static_cast<std::int32_t>(glo ? now - d / 1000 : now + d / 1000);
    if (!glo) {
      pending_->TOW = h.GetTOW(leap_secs_);
      last_tow_ = pending_->TOW;
    }
  }

  std::uint32_t StreamTow() const { return pending_ ? pending_->TOW : *last_tow_; }

  void Take(const RtcmRawMsm& msg, std::uint32_t tow) {
    last_tow_ = tow;
    if (pending_ && pending_->TOW != tow) CloseEpoch();
    if (!pending_) {
      pending_ = NewEpoch();
      pending_->TOW = tow;
      pending_scales_ = 0;
    }
    pending_scales_ |= msg.GetHeader().NaviSys == gnss::kSysGLO ? kGloScale : kGpsScale;
    last_more_ = !msg.GetHeader().EpochEndFlag;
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
  static constexpr int kGloScale = 1, kGpsScale = 2;
  int pending_scales_ = 0;  // the time scales of the messages taken into pending_
  bool last_more_ = false;  // the last message taken said more of its epoch follow
  std::optional<std::uint32_t> last_tow_;  // GPS time of week of the last message taken
  // GLONASS messages without their day met before any time of the stream.
  std::vector<std::unique_ptr<RtcmRawMsm>> no_day_;
  foundation::Time no_day_heard_;  // the clock when the latest of them came
  struct Held {
    std::unique_ptr<RtcmRawMsm> msg;
    std::uint32_t tow;  // as it came
    bool start;         // held at the stream's start, before anything of it was taken
  };
  // Messages the stream's clock holds while it judges their time.
  std::deque<Held> held_;
  // The stream's time, judged over every message from the first.
  StreamClock clock_{kStreamFarMs, kWeekMs};
  bool started_ = false;
};

}  // namespace

PlgGnssRTCM2Msm4::PlgGnssRTCM2Msm4() : Msm4ConvertPlg(std::make_shared<MsmConversion>()) {}

PlgGnssRTCM2Msm4::~PlgGnssRTCM2Msm4() = default;

foundation::Result<runtime::ObjectOwner> CreatePlgGnssRTCM2Msm4Func(runtime::CreateArgs args) {
  auto plg = runtime::MakeOwner<PlgGnssRTCM2Msm4>();
  if (!args.empty()) {
    if (const auto* id = std::any_cast<std::string>(&args[0])) plg->SetPlugID(*id);
  }
  return runtime::ObjectOwner(plg);
}

}  // namespace rtcm
