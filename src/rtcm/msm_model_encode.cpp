/*
 * Writes a decoded message back as MSM4 or MSM7 bits, or as the separate integer fields of a raw
 * MSM4. The encoders write the header, then one field at a time for all satellites or cells; each
 * helper returns the bit after its own field, which is the start of the next, so the order of the
 * calls is the message layout. Following the model's convention, a range or phase of 0 goes out as
 * the field's invalid marker. The block must have room for the whole message and zeros in the
 * header's mask area.
 */
#include "rtcm/msm_model_encode.h"

#include <cmath>

#include "foundation/bytes.h"
#include "runtime/logger.h"

namespace rtcm {
namespace {

constexpr double kRangeMs = 299792.458;           // m of one millisecond
constexpr double kRoughLimit = 76447076.79;       // 255 ms of range
// Keeps the result inside 15 signed bits: 292 m is about 16341 steps of 2^-24 ms, under the top
// value 16383.
constexpr double kFinePsLimit = 292;              // m
// 1171 m is about 2097038 steps of 2^-29 ms, under the 22-bit top 2097151. The 24-bit MSM7 field
// has steps four times finer and two more bits, so the same limit holds there.
constexpr double kFinePhLimit = 1171;             // m

// Halves go upwards for both signs: 2.5 gives 3 and -2.5 gives -2, where std::llround would give
// -3.
std::int64_t Round(double v) { return static_cast<std::int64_t>(std::floor(v + 0.5)); }

// A strength beyond the field is sent as the field's top (or 0), never wrapped into a small
// value that would read as a weak signal.
std::int64_t CnrField(double cnr, double scale, std::int64_t top) {
  // Written as a negation so that NaN also ends here. At scale 16, 45.3 dB-Hz becomes 725.
  if (!(cnr > 0)) return 0;
  const double v = std::floor(cnr * scale + 0.5);
  // Compared as a double before the cast, since converting a value too large for the integer type
  // is undefined.
  return v >= static_cast<double>(top) ? top : static_cast<std::int64_t>(v);
}

// A negative value is passed as its two's complement, whose low bits form the field: -16384 in 15
// bits is a one followed by fourteen zeros. The position is advanced for the caller.
void Put(std::span<std::uint8_t> block, std::int64_t& pos, int bits, std::int64_t v) {
  foundation::SetBitU64(block, static_cast<std::size_t>(pos), static_cast<std::size_t>(bits),
                        static_cast<std::uint64_t>(v));
  pos += bits;
}

bool RoughOk(double r) { return r > 0 && r <= kRoughLimit; }

// DF397 (with the warning) for a rough range; 255 for zero or out of range.
std::int64_t IntRough(double r) {
  if (r == 0) return 255;
  if (!RoughOk(r)) {
    runtime::Log()->Warnf("msm rough range overflow rrng=%.3f", r);
    return 255;
  }
  // The whole range is rounded to 1/1024 ms before it is split, so a carry reaches the
  // milliseconds. 70.9999 ms rounds to 72704, which is 71 and 0. ModRough must round the same way,
  // or the two halves would disagree.
  return Round(r / kRangeMs * 1024) >> 10;
}

std::int64_t ModRough(double r) {
  if (!RoughOk(r)) {
    runtime::Log()->Warnf("msm rough range overflow rrng=%.3f", r);
    return 0;
  }
  return Round(r / kRangeMs * 1024) & 0x3FF;
}

std::int64_t FinePs(double p) {
  constexpr std::int64_t kInvalid = -16384;
  if (p == 0) return kInvalid;
  if (std::fabs(p) > kFinePsLimit) {
    runtime::Log()->Warnf("msm fine pseudorange overflow psrng=%.3f", p);
    return kInvalid;
  }
  return Round(p / kRangeMs * (1 << 24));
}

std::int64_t FinePh(double f) {
  constexpr std::int64_t kInvalid = -2097152;
  if (f == 0) return kInvalid;
  if (std::fabs(f) > kFinePhLimit) {
    runtime::Log()->Warnf("msm fine phase-range overflow psrng=%.3f", f);
    return kInvalid;
  }
  return Round(f / kRangeMs * (1 << 29));
}

// A list cut short by a failed decode reads as 0, which the range and phase encoders send as their
// invalid marker.
double At(std::span<const double> v, int i) {
  return static_cast<std::size_t>(i) < v.size() ? v[static_cast<std::size_t>(i)] : 0;
}

template <class F>
std::int64_t Each(std::span<std::uint8_t> block, std::int64_t pos, int n, int bits, F&& value) {
  // Put moves pos on each turn, so the returned value is the first bit after all n fields.
  for (int i = 0; i < n; ++i) Put(block, pos, bits, value(i));
  return pos;
}

}  // namespace

std::int64_t Encode_msm_int_rrng(std::span<std::uint8_t> block, std::int64_t pos, int n,
                                 std::span<const double> v) {
  return Each(block, pos, n, 8, [&](int i) { return IntRough(At(v, i)); });
}

std::int64_t Encode_msm_mod_rrng(std::span<std::uint8_t> block, std::int64_t pos, int n,
                                 std::span<const double> v) {
  return Each(block, pos, n, 10, [&](int i) { return ModRough(At(v, i)); });
}

std::int64_t Encode_msm_psrng(std::span<std::uint8_t> block, std::int64_t pos, int n,
                              std::span<const double> v) {
  return Each(block, pos, n, 15, [&](int i) { return FinePs(At(v, i)); });
}

std::int64_t Encode_msm_psrng_ex(std::span<std::uint8_t> block, std::int64_t pos, int n,
                                 std::span<const double> v) {
  return Each(block, pos, n, 20, [&](int i) {
    const double p = At(v, i);
    // Steps of 2^-29 ms, 32 times finer than the 15-bit form, with the lowest 20-bit value as the
    // marker.
    return p == 0 ? std::int64_t{-524288} : Round(p / kRangeMs * (1 << 29));
  });
}

std::int64_t Encode_msm_phrng(std::span<std::uint8_t> block, std::int64_t pos, int n,
                              std::span<const double> v) {
  return Each(block, pos, n, 22, [&](int i) { return FinePh(At(v, i)); });
}

std::int64_t Encode_msm_lock(std::span<std::uint8_t> block, std::int64_t pos, int n,
                             std::span<const std::uint16_t> v) {
  return Each(block, pos, n, 4, [&](int i) {
    return static_cast<std::size_t>(i) < v.size() ? std::int64_t{v[static_cast<std::size_t>(i)]}
                                                  : 0;
  });
}

std::int64_t Encode_msm_half_amb(std::span<std::uint8_t> block, std::int64_t pos, int n,
                                 std::span<const std::uint8_t> v) {
  return Each(block, pos, n, 1, [&](int i) {
    return static_cast<std::size_t>(i) < v.size() ? std::int64_t{v[static_cast<std::size_t>(i)]}
                                                  : 0;
  });
}

std::int64_t Encode_msm_cnr(std::span<std::uint8_t> block, std::int64_t pos, int n,
                            std::span<const double> v) {
  return Each(block, pos, n, 6, [&](int i) { return CnrField(At(v, i), 1, 63); });
}

// Accepts MSM4 alone and writes nothing for another kind; MSM7 output is reached by calling
// EncodeMsm7 directly.
std::int64_t EncodeMsm(const RtcmMsm& msg, std::span<std::uint8_t> block, std::int64_t start) {
  if (msg.MsmType != 4) return -1;
  return EncodeMsm4(msg, block, start);
}

std::int64_t EncodeMsm4(const RtcmMsm& msg, std::span<std::uint8_t> block, std::int64_t start) {
  const RtcmMsmHeader& h = msg.Header;
  // The header carries the masks by which a reader counts satellites and cells, so SatN and CellN
  // must agree with the lists written below.
  std::int64_t pos = h.Encode(block, start);
  pos = Encode_msm_int_rrng(block, pos, h.SatN, msg.RoughR);
  pos = Encode_msm_mod_rrng(block, pos, h.SatN, msg.RoughR);
  pos = Encode_msm_psrng(block, pos, h.CellN, msg.PseRV);
  pos = Encode_msm_phrng(block, pos, h.CellN, msg.PhaV);
  pos = Encode_msm_lock(block, pos, h.CellN, msg.LokT);
  pos = Encode_msm_half_amb(block, pos, h.CellN, msg.Half);
  return Encode_msm_cnr(block, pos, h.CellN, msg.Cnr);
}

std::int64_t EncodeMsm7(const RtcmMsm& msg, std::span<std::uint8_t> block, std::int64_t start) {
  const RtcmMsmHeader& h = msg.Header;
  std::int64_t pos = h.Encode(block, start);
  pos = Encode_msm_int_rrng(block, pos, h.SatN, msg.RoughR);
  // MSM7 puts this field between the two halves of the rough range, and the rates after them;
  // DecodeBody reads in the same order. The mask keeps the value within its four bits.
  pos = Each(block, pos, h.SatN, 4, [&](int i) { return std::int64_t{msg.Ex[i] & 0x0F}; });
  pos = Encode_msm_mod_rrng(block, pos, h.SatN, msg.RoughR);
  pos = Each(block, pos, h.SatN, 14, [&](int i) {
    // The rates keep their own validity flags, so a rate of exactly 0 stays 0.
    const double r = msg.PhaRate[static_cast<std::size_t>(i)];
    return !msg.PhaRateOk[static_cast<std::size_t>(i)] || std::fabs(r) > 8191
               ? std::int64_t{-8192}
               : Round(r);
  });
  pos = Encode_msm_psrng_ex(block, pos, h.CellN, msg.PseRV);
  pos = Each(block, pos, h.CellN, 24, [&](int i) {
    const double f = At(msg.PhaV, i);
    // The shift is unsigned because 1 << 31 does not fit a signed int.
    return f == 0 || std::fabs(f) > kFinePhLimit ? std::int64_t{-8388608}
                                                 : Round(f / kRangeMs * (1u << 31));
  });
  pos = Each(block, pos, h.CellN, 10,
             [&](int i) { return std::int64_t{msg.LokT[static_cast<std::size_t>(i)] & 0x3FF}; });
  pos = Encode_msm_half_amb(block, pos, h.CellN, msg.Half);
  pos = Each(block, pos, h.CellN, 10, [&](int i) { return CnrField(At(msg.Cnr, i), 16, 1023); });
  return Each(block, pos, h.CellN, 15, [&](int i) {
    const double r = msg.PhaRR[static_cast<std::size_t>(i)];
    // 1.6383 m/s is 16383 steps of 0.0001, the top of 15 signed bits, which leaves -16384 free as
    // the marker. A valid 0.25 goes out as 2500.
    return !msg.RateOk[static_cast<std::size_t>(i)] || std::fabs(r) > 1.6383
               ? std::int64_t{-16384}
               : Round(r * 10000);
  });
}

// Fills the raw fields with the values EncodeMsm4 would send for the ranges, phases and strengths.
// Entries past SatN and CellN are left as they were.
void ToRawMsm4(const RtcmMsm& msg, RtcmRawMsm4& raw) {
  for (int i = 0; i < msg.Header.SatN && i < 64; ++i) {
    const double r = msg.RoughR[static_cast<std::size_t>(i)];
    const auto k = static_cast<std::size_t>(i);
    if (r == 0) {
      raw.RoughRng1[k] = 255;
      raw.RoughRng2[k] = 0;
    } else if (!RoughOk(r)) {
      runtime::Log()->Warnf("msm rough range overflow rrng=%.3f", r);
      raw.RoughRng1[k] = 255;
      raw.RoughRng2[k] = 0;
    } else {
      // One rounded number feeds both halves: 70.5 ms gives 72192, stored as 70 and 512.
      const std::int64_t n = Round(r / kRangeMs * 1024);
      raw.RoughRng1[k] = static_cast<std::uint8_t>(n >> 10);
      raw.RoughRng2[k] = static_cast<std::uint16_t>(n & 0x3FF);
    }
  }
  for (int j = 0; j < msg.Header.CellN && j < 64; ++j) {
    const auto k = static_cast<std::size_t>(j);
    // The limits inside FinePs and FinePh, markers included, keep both results within the narrower
    // types.
    raw.PsRng[k] = static_cast<std::int16_t>(FinePs(At(msg.PseRV, j)));
    raw.PhRng[k] = static_cast<std::int32_t>(FinePh(At(msg.PhaV, j)));
    raw.LkT[k] = static_cast<std::uint8_t>(msg.LokT[k] & 0xFF);
    raw.HalfAmb[k] = msg.Half[k];
    raw.CNR[k] = static_cast<std::uint8_t>(CnrField(At(msg.Cnr, j), 1, 63));
  }
}

}  // namespace rtcm
