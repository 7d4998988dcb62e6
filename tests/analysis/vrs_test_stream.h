#pragma once
// A generated reference-station stream for the VRS analyzer tests: 1005 frames at a chosen
// position and one-message GPS MSM4 epochs at a chosen time of week, written by the library's
// own encoders, and GGA sentences at a chosen position.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/time_text.h"
#include "gnss/nmea.h"
#include "rtcm/msm_raw_epoch.h"
#include "rtcm/station.h"

namespace analysis::testing {

// A station near Beijing: its geodetic position to 6 decimals is 39.608600 N, 115.892489 E,
// 87.47 m.
inline constexpr double kStaX = -2148744.3969, kStaY = 4426641.2099, kStaZ = 4044655.8564;
inline constexpr double kStaLat = 39.6086, kStaLng = 115.892489;
inline constexpr std::uint16_t kStaId = 2003;

inline std::vector<std::uint8_t> StationFrame(double x = kStaX, double y = kStaY,
                                              double z = kStaZ) {
  rtcm::GnssStation sta;
  sta.Id = kStaId;
  sta.NaviIndicator = 8;
  sta.Pos = {x, y, z};
  foundation::BytesBuilder b;
  rtcm::EncodeRtcm1005_ALL(sta, b, 0);
  const auto v = b.Bytes();
  return {v.begin(), v.end()};
}

// GPS time of week in ms of a moment (18 leap seconds).
inline std::uint32_t GpsTowMs(const foundation::Time& t) {
  const std::int64_t gps = t.Unix() - 315964800 + 18;
  return static_cast<std::uint32_t>((gps % 604800) * 1000);
}

// One GPS MSM4 message closing its epoch (or, with `closes` false, saying more follow):
// `sats` satellites (1..sats) on L1 C/A and L2C.
inline std::vector<std::uint8_t> GpsEpoch(std::uint32_t tow_ms, int sats = 6, bool closes = true) {
  rtcm::RtcmRawMsmObs set;
  set.Header.NaviSys = 1;
  for (int n = 1; n <= sats; ++n) {
    rtcm::RtcmRawObsSat& rec = set.GetSatObs(static_cast<std::uint8_t>(n));
    rec.Satid = static_cast<std::uint8_t>(n);
    for (std::uint8_t id : {std::uint8_t{2}, std::uint8_t{15}}) {
      rec.SetPsPng(id, 21'000'000.0 + n * 1000 + id);
      rec.SetCnr(id, 40 + n);
      rec.SetSigLockTV(id, 7);
    }
  }
  foundation::BytesBuilder b;
  rtcm::EncodeMsm4FromObs(
      set, {}, {},
      [tow_ms, closes] {
        auto m = std::make_unique<rtcm::RtcmRawMsm4>();
        m->Header.NaviSys = 1;
        m->Header.MsgID = 1074;
        m->Header.SatID = kStaId;
        m->Header.EpochT = tow_ms;
        m->Header.EpochEndFlag = closes;
        return m;
      },
      [&b](rtcm::RtcmRawMsm4& m) { m.EncodeMsm(b, b.Len()); });
  const auto v = b.Bytes();
  return {v.begin(), v.end()};
}

// A GGA sentence (checksum included, no line end) at a position; height above the geoid.
inline std::string GgaAt(double lat, double lng, double h = 30) {
  gnss::NMEA n;
  (void)n.ParseText(
      "$GNGGA,010918.00,3025.36715396,N,11427.95302424,E,1,12,0.9,28.743,M,0.000,M,,*5B");
  n.SetLat(lat);
  n.SetLng(lng);
  n.SetHeight(h);
  return n.Encode();
}

}  // namespace analysis::testing
