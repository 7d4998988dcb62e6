/*
 * Writes a readable account of an RTCM 3 byte stream to the log. Bytes go one by one into the
 * frame decoder, which calls OnFrame from inside InputBuf for each frame with a good CRC. Station
 * messages (1005, 1006, 1033) and MSM4/MSM7 are decoded and printed with their raw hex; other
 * messages get one line.
 */
#include "rtcm/rtcm_analyzer.h"

#include <utility>

#include "foundation/text.h"
#include "gnss/geodesy.h"
#include "gnss/gnss_time.h"
#include "rtcm/bits.h"
#include "rtcm/msm_raw_codec.h"
#include "rtcm/msm_raw_epoch.h"
#include "rtcm/msm_raw_obs.h"
#include "rtcm/station.h"
#include "runtime/logger.h"

namespace rtcm {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kFarSeconds = 240;

std::string Hex(std::span<const std::uint8_t> b) { return foundation::BufToHexStr(b, 0, ""); }

// Bit 31 - k for every signal slot k that holds a pseudorange in any satellite.
std::uint32_t PresentSignalMask(const RtcmRawMsmObs& obs) {
  std::uint32_t mask = 0;
  for (const RtcmRawObsSat& sat : obs.SatObs) {
    // Entries with satellite number 0 are skipped, so their flags add no signal.
    if (sat.Satid == 0) continue;
    for (int k = 0; k < 32; ++k) {
      if (sat.PsOk[static_cast<std::size_t>(k)]) mask |= 1u << (31 - k);
    }
  }
  return mask;
}

}  // namespace

GnssRtcmAnalyzer::GnssRtcmAnalyzer(std::string id) : rtcmRaw_(NewRtcm32RawBuf(std::move(id))) {
  // With OnErr set, the decoder hands over every error it reports and its own rate-limited logging
  // is bypassed.
  rtcmRaw_->OnErr = [](int, const foundation::Error& err) {
    runtime::Log()->Errf("RTCM ERR:%s", err.text);
    return true;
  };
  // The callback captures this, so the analyzer must stay at its address while the decoder can
  // call it.
  rtcmRaw_->OnRtcmBuf = [this](const FrameBlock& frame) { OnFrame(frame.Bytes()); };
}

std::unique_ptr<GnssRtcmAnalyzer> NewGnssRtcmAnalyzer(std::string id) {
  return std::make_unique<GnssRtcmAnalyzer>(std::move(id));
}

void GnssRtcmAnalyzer::InputBuf(std::span<const std::uint8_t> block) {
  for (std::uint8_t b : block) (void)rtcmRaw_->InputBuf(b);
}

void GnssRtcmAnalyzer::OnFrame(std::span<const std::uint8_t> frame) {
  // Bit 24 is the first payload bit, after the three header bytes.
  const int msg = GetRtcmMsgId(frame, 24);
  if (msg == 1005 || msg == 1006) {
    GnssStation sta;
    (void)DecodeRtcm1005V1(sta, frame, 24);
    // Latitude and longitude come back in radians; the log call turns them into degrees.
    const gnss::LatLngH p = gnss::Ecef2Pos(sta.Pos[0], sta.Pos[1], sta.Pos[2]);
    runtime::Log()->Infof(
        "msgid:%d, vrs-satid:%d, NaviIndicatorText:%s, x, y, z:%.6f, %.6f, %.6f, lng:%.6f, "
        "lat:%.6f, height:%.6f",
        msg, sta.Id, sta.NaviIndicatorText(), sta.Pos[0], sta.Pos[1], sta.Pos[2],
        p.lng * 180 / kPi, p.lat * 180 / kPi, p.h);
    runtime::Log()->Infof("raw:%s", Hex(frame));
    return;
  }
  if (msg == 1033) {
    Gnss1033Rec rec;
    (void)DecodeRtcm1033(rec, frame, 24);
    runtime::Log()->Infof("msgid:%d, %s", msg, rec.String());
    runtime::Log()->Infof("raw:%s", Hex(frame));
    return;
  }
  // The last digit gives the MSM type: 1087 gives 17 % 10 = 7. Without the range check, 1134 would
  // pass as type 4.
  const int kind = msg >= 1074 && msg <= 1127 ? (msg - 1070) % 10 : 0;
  std::unique_ptr<RtcmRawMsm> raw;
  if (kind == 4) {
    raw = std::make_unique<RtcmRawMsm4>();
  } else if (kind == 7) {
    raw = std::make_unique<RtcmRawMsm7>();
  } else {
    runtime::Log()->Infof("不支持的msmtype:%d, sync:%d, raw:%s", msg,
                          static_cast<int>(rtcmRaw_->GetMsmSyncFlag()), Hex(frame));
    return;
  }
  (void)raw->DecodeMsm(frame);
  RtcmRawMsmObs obs;
  obs.Header.CopyInfoFrom(raw->GetHeader());
  raw->WriteToObs(obs);

  const foundation::Time now = foundation::Now().UTC();
  // A time of week has no week number, so a reference must supply it: StartT if set, otherwise the
  // current time.
  const foundation::Time ref = StartT.IsZero() ? now : StartT;
  const foundation::Time t = gnss::TOW2Time(ref, obs.Header.TOW);
  const double between = foundation::SecondBetween(t, now);
  // With StartT set the data may lie far from the present, so the gap is only logged, not warned
  // about.
  if (StartT.IsZero() && between > kFarSeconds) {
    runtime::Log()->WarnTypef("解码异常", "[时间异常]时间相差%.2f秒, msgid:%d, buf:%s", between,
                              static_cast<int>(obs.Header.MsgID),
                              foundation::BufToHexStr(frame, 0, " "));
  }
  runtime::Log()->Infof("msgid:%d, t:%s, between:%.2f", static_cast<int>(obs.Header.MsgID),
                        foundation::DateTimeString2(t), between);
  runtime::Log()->Infof("header:\n%s", obs.Header.Details());
  // The mask comes from decoded pseudoranges, so a signal for which no satellite has one is left
  // out.
  runtime::Log()->Infof("sig: %s\r\n",
                        PrintRtcmInfoFromMask(obs.Header.NaviSys, PresentSignalMask(obs)));
  runtime::Log()->Infof("details:\n%s", obs.PrintWithRaw());
  runtime::Log()->Infof("raw:%s", Hex(frame));
}

}  // namespace rtcm
