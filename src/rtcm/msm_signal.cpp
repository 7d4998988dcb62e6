/*
 * Turns signal ids, satellite numbers, lock times and metres into the values MSM fields need, and
 * mask positions back into satellites. A satellite's pseudoranges first give a rough range on the
 * grid; what a signal leaves over it must then fit the limits of the fine-range conversions, which
 * throw when it does not. An unknown wavelength or satellite is answered with 0, so test a
 * wavelength before dividing by it.
 */
#include "rtcm/msm_signal.h"

#include <algorithm>
#include <cmath>

#include "foundation/error.h"
#include "foundation/gofmt.h"
#include "gnss/vocabulary.h"

namespace rtcm {
namespace {

constexpr double kC = gnss::kSpeedOfLight;
constexpr double kL1 = kC / 1575.42e6;
constexpr double kB1I = kC / 1561.098e6;
constexpr double kE6 = kC / 1278.75e6;
constexpr double kB3 = kC / 1268.52e6;
constexpr double kL2 = kC / 1227.60e6;
constexpr double kE5b = kC / 1207.14e6;
constexpr double kE5ab = kC / 1191.795e6;
constexpr double kL5 = kC / 1176.45e6;

struct Band {
  int lo;
  int hi;
  double wave;
};

// Both ends of a band count and the first match wins; an id in a gap, such as GPS 5, gives 0.
double FromBands(std::span<const Band> bands, int id) {
  for (const Band& b : bands) {
    if (id >= b.lo && id <= b.hi) return b.wave;
  }
  return 0;
}

constexpr Band kGpsBands[] = {{2, 4, kL1}, {8, 10, kL2}, {15, 17, kL2}, {22, 24, kL5}, {30, 32, kL1}};
constexpr Band kGalBands[] = {{2, 6, kL1}, {8, 12, kE6}, {14, 16, kE5b}, {18, 20, kE5ab},
                              {22, 24, kL5}};
constexpr Band kQzsBands[] = {{2, 4, kL1}, {9, 11, kE6}, {15, 17, kL2}, {22, 24, kL5}, {30, 32, kL1}};
constexpr Band kBdsBands[] = {{2, 4, kB1I},    {5, 7, kL1},    {8, 13, kB3},  {14, 16, kE5b},
                              {17, 19, kL5},   {20, 22, kE5b}, {23, 25, kE5ab}, {26, 32, kL1}};

double RoundHalfAway(double v) { return std::round(v); }

}  // namespace

namespace {
constexpr std::uint8_t kSbasMsmOffset = 19;  // S20 (PRN 120) at position 1
constexpr std::uint8_t kSbasMsmLast = 39;    // S58 (PRN 158); positions past it name none
}  // namespace

std::uint8_t SatNoOfMsmPos(std::uint8_t sys, std::uint8_t pos) {
  if (sys != gnss::kSysSBAS) return pos;
  return pos >= 1 && pos <= kSbasMsmLast ? static_cast<std::uint8_t>(pos + kSbasMsmOffset) : 0;
}

// Undoes SatNoOfMsmPos: SBAS 20 gives 1 and 58 gives 39. Without the lower bound, 5 - 19 would
// wrap to 242 in eight bits.
std::uint8_t MsmPosOfSatNo(std::uint8_t sys, std::uint8_t sat) {
  if (sys != gnss::kSysSBAS) return sat;
  return sat > kSbasMsmOffset && sat <= kSbasMsmOffset + kSbasMsmLast
             ? static_cast<std::uint8_t>(sat - kSbasMsmOffset)
             : 0;
}

std::string MsmPosPrnText(std::uint8_t sys, std::uint8_t pos) {
  const std::uint8_t sat = SatNoOfMsmPos(sys, pos);
  if (sys == gnss::kSysSBAS && sat == 0) return "SNN";
  return gnss::GetPrnStrCode(sat, sys);
}

double SigWaveLen(std::uint8_t sys, std::uint8_t sig_id, std::uint8_t sat) {
  switch (sys) {
    case gnss::kSysGPS:
    case gnss::kSysSBAS:
      return FromBands(kGpsBands, sig_id);
    case gnss::kSysGAL:
      return FromBands(kGalBands, sig_id);
    case gnss::kSysQZS:
      return FromBands(kQzsBands, sig_id);
    case gnss::kSysBDS:
      return FromBands(kBdsBands, sig_id);
    case gnss::kSysGLO: {
      int k = 0;
      // GLONASS carriers differ by channel, so without a channel number there is no frequency.
      // Channel -7 on id 2 gives 1602 - 3.9375 = 1598.0625 MHz.
      if (!gnss::GloChannelNumber(sat, k)) return 0;
      if (sig_id == 2 || sig_id == 3) return kC / (1602e6 + k * 562500.0);
      if (sig_id == 8 || sig_id == 9) return kC / (1246e6 + k * 437500.0);
      return 0;
    }
    default:
      return 0;
  }
}

std::uint8_t LockTime2Indicator(std::int64_t lock_ms) {
  if (lock_ms < 32) return 0;
  if (lock_ms >= 524288) return 15;
  // Indicator i covers 2^(i+4) up to but not including 2^(i+5) ms: 100 passes 64, stops at 128 and
  // gives 2.
  std::uint8_t i = 1;
  while (lock_ms >= (std::int64_t{1} << (i + 5))) ++i;
  return i;
}

std::int32_t PsRng1To0_DF400(double metres) {
  // Written so that NaN fails too: converting it to an integer is undefined.
  if (!(std::fabs(metres) <= 292)) {
    throw foundation::Fault(
        foundation::Sprintf("%.4f out of psrng(Approx: ±292 m) ref: RTCM DF405", metres));
  }
  return static_cast<std::int32_t>(RoundHalfAway(metres / kFinePsrStep4));
}

std::int32_t PhRng1To0_DF401(double metres) {
  // The negated form also catches NaN. At 1171 m the result is about 2097037 units, just under
  // 2^21 = 2097152.
  if (!(metres >= -1171 && metres <= 1171)) {
    throw foundation::Fault(
        foundation::Sprintf("%.4f out of phrng(Approx: ±1171 m) ref: RTCM DF406", metres));
  }
  return static_cast<std::int32_t>(RoundHalfAway(metres / kFinePhrStep4));
}

double CalcuRoughRngBySlice(std::span<double> ranges) {
  const double r_step = kRoughRangeStep;
  switch (ranges.size()) {
    case 0:
      return 0;
    case 1:
      return RoundHalfAway(ranges[0] / r_step) * r_step;
    case 2: {
      if (std::fabs(ranges[0] - ranges[1]) > 292) return 0;
      std::sort(ranges.begin(), ranges.end());
      // With a step of about 292.77 m, ranges 312.77 and 412.77 round up to 585.53. That is 272.77
      // above the smaller, so the step below, 292.77, is tried; it lies 120 under the larger and
      // is taken.
      const double r = std::ceil(ranges[0] / r_step) * r_step;
      if (r - ranges[0] <= 232) return r;
      const double lower = r - r_step;
      return std::fabs(lower - ranges[1]) <= 232 ? lower : 0;
    }
    default:
      std::sort(ranges.begin(), ranges.end());
      // With an even count this is the upper of the two middle ranges. A median keeps one wild
      // pseudorange from pulling the choice away.
      return RoundHalfAway(ranges[ranges.size() / 2] / r_step) * r_step;
  }
}

}  // namespace rtcm
