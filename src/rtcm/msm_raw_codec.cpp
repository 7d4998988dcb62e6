/*
 * Turns MSM4 and MSM7 frames into arrays of integer fields and back, and hands out each present
 * cell in physical units. Decoding skips the 3 frame bytes, reads the header, whose satellite and
 * cell counts size the loops, then fills the arrays one field type at a time; encoding writes the
 * same columns after a header and closes the frame with its length and CRC. RangeObs pairs array
 * entries with satellites and signals through the header's masks, and WriteToObs uses it to fill
 * an observation set. Going from a set to MSM4, the satellite and signal masks come first, then
 * the cell mask, then the cells, since each step reads the one before.
 */
#include "rtcm/msm_raw_codec.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/gofmt.h"
#include "gnss/obs_epoch.h"
#include "gnss/rinex_fields.h"
#include "gnss/vocabulary.h"
#include "rtcm/msm_signal.h"

namespace rtcm {
namespace {

using foundation::GetBitI32;
using foundation::GetBitU;

// Each signed marker below is -2^(n-1) for an n-bit field: 15 bits give -16384 (DF400), 22 bits
// give -2097152 (DF401). They must be compared with the sign-extended integer before any scaling.
constexpr std::uint8_t kRoughInvalid = 255;
constexpr std::int32_t kDf400Invalid = -16384;
constexpr std::int32_t kDf401Invalid = -2097152;
constexpr std::int32_t kDf405Invalid = -524288;
constexpr std::int32_t kDf406Invalid = -8388608;
constexpr std::int32_t kDf399Invalid = -8192;
constexpr std::int32_t kDf404Invalid = -16384;
constexpr double kRateScale = 0.0001;
// Strength in sixteenths of a dB-Hz: a field of 720 reads as 45 dB-Hz, and the 10-bit top of 1023
// as 63.9375.
constexpr double kCnrScale7 = 0.0625;

// Reads fields one after another from a message body.
class FieldReader {
 public:
  FieldReader(std::span<const std::uint8_t> body, std::size_t pos) : body_(body), pos_(pos) {}
  // The position moves on with every read, so the order of the calls is the message layout;
  // swapping two calls shifts every field after them.
  std::uint32_t U(int n) {
    const std::uint32_t v = GetBitU(body_, pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return v;
  }
  std::int32_t I(int n) {
    const std::int32_t v = GetBitI32(body_, pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return v;
  }

 private:
  std::span<const std::uint8_t> body_;
  std::size_t pos_;
};

// Writes fields one after another into a builder, bits counted from byte `base`.
class FieldWriter {
 public:
  // `pos` counts bits from byte `base`, not from the start of the buffer, so it matches the bit
  // positions the header encoder returns for the body. The builder is held by reference and must
  // outlive the writer.
  FieldWriter(foundation::BytesBuilder& out, std::size_t base, std::size_t pos)
      : out_(out), base_(base), pos_(pos) {}
  void U(int n, std::uint64_t v) {
    out_.SetBitU64(base_, pos_, static_cast<std::size_t>(n), v);
    pos_ += static_cast<std::size_t>(n);
  }
  void I(int n, std::int64_t v) {
    out_.SetBitI64(base_, pos_, static_cast<std::size_t>(n), v);
    pos_ += static_cast<std::size_t>(n);
  }

 private:
  foundation::BytesBuilder& out_;
  std::size_t base_;
  std::size_t pos_;
};

// The marker only drops the whole milliseconds; the fraction is still added. A result alone
// therefore does not tell whether the range is valid, and callers test the DF397 field themselves.
double RoughOf(std::uint8_t ms, std::uint16_t frac) {
  return (ms == kRoughInvalid ? 0.0 : ms * kRangeMs) + frac * kRoughRangeStep;
}

// The rough range in 2^-10 ms to the nearest step; the whole milliseconds stay below the
// invalid marker.
void SplitRough(double m, std::uint8_t& ms, std::uint16_t& frac) {
  // Rounding comes before the split so that a fraction rounding up carries into the milliseconds:
  // 70.9996 ms is 72703.59 steps, rounds to 72704 and becomes 71 ms and 0, where rounding the
  // fraction alone would give 1024, one too many for 10 bits. Likewise 70.5 ms becomes 72192
  // steps, so 70 and 512. A negative range becomes 0.
  const double q = std::floor(m / kRangeMs * 1024 + 0.5);
  const auto units = static_cast<std::uint64_t>(std::max(q, 0.0));
  ms = static_cast<std::uint8_t>(std::min<std::uint64_t>(units / 1024, kRoughInvalid - 1));
  frac = static_cast<std::uint16_t>(units % 1024);
}

// Frame bytes, header and fill, CRC and the cut after the frame; `fields` writes the body.
template <class Fields>
int EncodeFrame(const RtcmRawMsmHeader& h, foundation::BytesBuilder& out, std::size_t pos,
                int sat_bits, int cell_bits, Fields&& fields) {
  // The length is not known yet, so the preamble goes out with zero length bits that are filled in
  // once the body is written.
  out.CheckSize(pos, 3);
  const std::uint8_t head[] = {0xD3, 0x00, 0x00};
  out.Replace(pos, head);
  const int hb = h.Encode(out, pos + 3);
  // The body's end follows from the counts alone, so `sat_bits` and `cell_bits` must equal the sum
  // of the widths `fields` writes per satellite and per cell. With a header ending at bit 185, 8
  // satellites and 16 MSM4 cells, the end is 185 + 18 * 8 + 48 * 16 = 1097.
  const int e = hb + sat_bits * h.SatN + cell_bits * h.CellN;
  {
    // Rounded up to whole bytes: 1097 bits take 138 bytes, leaving 7 fill bits. The further 6
    // bytes are the 3 in front of the body and the 3 of the CRC.
    const std::size_t len = static_cast<std::size_t>((e + 7) / 8);
    out.CheckSize(pos, len + 6);
    FieldWriter w(out, pos + 3, static_cast<std::size_t>(hb));
    fields(w);
    const auto fill = static_cast<std::size_t>(static_cast<int>(len * 8) - e);
    // The fill is cleared explicitly because the builder may hold older bytes here, and the CRC
    // covers these bits too.
    if (fill > 0) out.SetBitU64(pos + 3, static_cast<std::size_t>(e), fill, 0);
    // The 10-bit length sits after the 8-bit preamble and 6 further bits. It has to be in place
    // before the CRC, which runs over the 3 leading bytes as well as the body.
    out.SetBitU64(pos, 14, 10, len);
    const std::uint32_t crc = foundation::CRC24QBuf(out.Buff(pos, len + 3));
    const std::uint8_t tail[] = {static_cast<std::uint8_t>(crc >> 16),
                                 static_cast<std::uint8_t>(crc >> 8),
                                 static_cast<std::uint8_t>(crc)};
    out.Replace(pos + 3 + len, tail);
    // Writing over a longer old frame leaves no remainder behind it. It also means that everything
    // after the frame is dropped, so a frame in the middle of a buffer cannot be replaced alone.
    if (out.Len() > pos + len + 6) out.Delete2End(pos + len + 6);
  }
  // Body bits up to the last field, without the 3 frame bytes, the fill or the CRC.
  return e;
}

// Walks the cells in order, calling at_sat(position, satellite) at each new satellite and
// at_cell(cell, signal) at each present cell.
template <class AtSat, class AtCell>
void WalkCells(const RtcmRawMsmHeader& h, AtSat&& at_sat, AtCell&& at_cell) {
  const auto sats = h.ExtractSats();
  const auto sigs = h.ExtractSigs();
  const int sig_n = static_cast<int>(sigs.size());
  const int x = static_cast<int>(sats.size()) * sig_n;
  // The cell mask is held in 64 bits, so a larger grid yields no calls at all. With no signals x
  // is 0 and the loop is skipped, which also keeps `k % sig_n` from dividing by zero.
  if (x > 64) return;
  int cell = 0;
  for (int k = 0; k < x; ++k) {
    if (k % sig_n == 0) at_sat(k / sig_n, sats[static_cast<std::size_t>(k / sig_n)]);
    // The first cell is the highest of the x used bits. With 2 satellites and 3 signals x is 6,
    // and k = 4 tests bit 1: the second satellite with the second signal. `cell` counts only set
    // bits, which is how the cell arrays are indexed.
    if ((h.CellMask >> (x - 1 - k)) & 1u) {
      at_cell(cell, sigs[static_cast<std::size_t>(k % sig_n)]);
      ++cell;
    }
  }
}

std::string Join(int n, std::string_view sep, const std::function<double(int)>& v) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += sep;
    out += foundation::Sprintf("%.4f", v(i));
  }
  return out;
}

std::string CodeFor(std::uint8_t sys, std::uint8_t id) {
  if (sys < 1 || sys > gnss::kSysCount) return "NNN";
  return std::string(gnss::XqObsSignalCode(sys, id));
}

// An MSM frame's header, then its body fields as `fields` reads them; a frame cut short fails
// with "解码<kind>数据出现异常:...".
template <class Header, class Fields>
foundation::Status DecodeMsmFrame(Header& header, std::span<const std::uint8_t> frame,
                                  std::string_view kind, Fields&& fields) {
  // Checked first because subspan(3) on a shorter span is undefined.
  if (frame.size() < 3) {
    return foundation::Fail(foundation::Sprintf("解码%s数据出现异常:%s", std::string(kind),
                                                "frame shorter than its 3 header bytes"));
  }
  const auto body = frame.subspan(3);
  auto h = header.Decode(body);
  if (!h) return foundation::Fail(h.error());
  // The fields are stored in the record as they are read, so after a failure the header is already
  // the new one and the arrays hold a mixture of new and earlier values. A record whose decode
  // failed must not be used.
  try {
    FieldReader r(body, static_cast<std::size_t>(*h));
    fields(r);
  } catch (const std::exception& e) {
    return foundation::Fail(
        foundation::Sprintf("解码%s数据出现异常:%s", std::string(kind), e.what()));
  }
  return {};
}

// Only the header is filled; the satellite and cell arrays keep what they held before and need not
// match it.
template <class Header>
foundation::Status DecodeMsmHeader(Header& header, std::span<const std::uint8_t> frame) {
  if (frame.size() < 3) return foundation::Fail("BUF小于169 bits");
  auto h = header.Decode(frame.subspan(3));
  if (!h) return foundation::Fail(h.error());
  return {};
}

}  // namespace

// ---- One cell --------------------------------------------------------------------------------

std::int64_t LockTimeOfDF407(std::uint16_t i) {
  // Up to 63 the value is the time itself; after that every 32 values double the step. For 100, k
  // = 36 / 32 + 1 = 2, giving 4 * (100 - 64) = 144 ms. The bands join without a gap: 95 gives 2 *
  // 63 = 126 and 96 gives 4 * 32 = 128. From 704 on the result stays at 2^26.
  if (i < 64) return i;
  if (i >= 704) return 67108864;
  const int k = (i - 64) / 32 + 1;
  return (std::int64_t{1} << k) * (i - 32 * k);
}

double RtcmRawSatSigObs::WaveLength() const { return SigWaveLen(NaviSys, SigId, SatId); }

// The fine part is only an offset to the satellite's rough range, so one without the other is no
// range, and both must be valid.
double RtcmRawSatSigObs::GetPsRng() const { return RoughOk && PsOk ? PsRng0 + RoughRR : 0; }

// Both parts are in metres and are divided by the wavelength together. A wavelength of 0 or less
// counts as unknown and gives 0.
double RtcmRawSatSigObs::GetPhRng() const {
  const double w = WaveLength();
  if (!RoughOk || !PhOk || w <= 0) return 0;
  return (PhRng0 + RoughRR) / w;
}

// RateOk already covers both the rough and the fine rate. MSM4 never sets it, so its cells always
// give 0. With a rough rate of -500 m/s, a fine rate of 0.25 and a wavelength of 0.19 m the result
// is 499.75 / 0.19, about 2630 Hz: an approaching satellite has a positive Doppler.
double RtcmRawSatSigObs::GetDoppler() const {
  const double w = WaveLength();
  if (!RateOk || w <= 0) return 0;
  return -(RoughPRR + PhaRR) / w;
}

std::int64_t MsmLockValueToMs(int msm_type, std::uint16_t lock_value) {
  if (msm_type == 6 || msm_type == 7) return LockTimeOfDF407(lock_value);
  // Indicator 1 gives 2^6 - 1 = 63 ms and 14 gives 2^19 - 1 = 524287. Zero needs its own case
  // because the formula would make it 31.
  const int i = lock_value & 0xFF;
  if (i == 0) return 0;
  if (i <= 14) return (std::int64_t{1} << (i + 5)) - 1;
  return 524289;
}

std::int64_t RtcmRawSatSigObs::GetLockTime() const { return MsmLockValueToMs(MsmType, LktV); }

std::string RtcmRawSatSigObs::GetPrnCode() const { return MsmPosPrnText(NaviSys, SatId); }

std::string RtcmRawSatSigObs::String() const {
  return foundation::Sprintf("%s %s C %s L %s D %s S %s", GetPrnCode(), CodeFor(NaviSys, SigId),
                             gnss::RinexFormatFloat(GetPsRng()), gnss::RinexFormatFloat(GetPhRng()),
                             gnss::RinexFormatFloat(GetDoppler()), gnss::RinexFormatFloat(Cnr));
}

std::string RtcmRawSatSigObs::StringWithRaw() const {
  return foundation::Sprintf("%s %.4f %s C %s(%.4f)  L %s(%.4f) D %s S %s", GetPrnCode(), RoughRR,
                             CodeFor(NaviSys, SigId), gnss::RinexFormatFloat(GetPsRng()), PsRng0,
                             gnss::RinexFormatFloat(GetPhRng()), PhRng0,
                             gnss::RinexFormatFloat(GetDoppler()), gnss::RinexFormatFloat(Cnr));
}

// ---- MSM4 ------------------------------------------------------------------------------------

foundation::Status RtcmRawMsm4::DecodeHeader(std::span<const std::uint8_t> frame) {
  return DecodeMsmHeader(Header, frame);
}

foundation::Status RtcmRawMsm4::DecodeMsm(std::span<const std::uint8_t> frame) {
  // The layout is by column: one field for all satellites or cells, then the next field.
  // Pseudorange and phase are read signed so that their markers come out negative, as the
  // comparisons elsewhere expect.
  return DecodeMsmFrame(Header, frame, "MSM4", [this](FieldReader& r) {
    const int sn = Header.SatN, cn = Header.CellN;
    for (int i = 0; i < sn; ++i) RoughRng1[i] = static_cast<std::uint8_t>(r.U(8));
    for (int i = 0; i < sn; ++i) RoughRng2[i] = static_cast<std::uint16_t>(r.U(10));
    for (int j = 0; j < cn; ++j) PsRng[j] = static_cast<std::int16_t>(r.I(15));
    for (int j = 0; j < cn; ++j) PhRng[j] = r.I(22);
    for (int j = 0; j < cn; ++j) LkT[j] = static_cast<std::uint8_t>(r.U(4));
    for (int j = 0; j < cn; ++j) HalfAmb[j] = static_cast<std::uint8_t>(r.U(1));
    for (int j = 0; j < cn; ++j) CNR[j] = static_cast<std::uint8_t>(r.U(6));
  });
}

int RtcmRawMsm4::EncodeMsm(foundation::BytesBuilder& out, std::size_t pos) {
  // 18 is 8 + 10 bits per satellite and 48 is 15 + 22 + 4 + 1 + 6 per cell. A changed width below
  // must be changed here and in DecodeMsm as well.
  return EncodeFrame(Header, out, pos, 18, 48, [this](FieldWriter& w) {
    // This runs after the preamble and header have been put into `out`, so a caller that catches
    // the fault is left with an unfinished frame there.
    if (Header.SatN * Header.SigN > 64) {
      throw foundation::Fault(foundation::Sprintf(
          "[%d] number of GNSS Cell Mask(DF396) greater than 64, nsat=%d, nsig=%d", Header.MsgID,
          Header.SatN, Header.SigN));
    }
    const int sn = Header.SatN, cn = Header.CellN;
    for (int i = 0; i < sn; ++i) w.U(8, RoughRng1[i]);
    for (int i = 0; i < sn; ++i) w.U(10, RoughRng2[i]);
    for (int j = 0; j < cn; ++j) w.I(15, PsRng[j]);
    for (int j = 0; j < cn; ++j) w.I(22, PhRng[j]);
    for (int j = 0; j < cn; ++j) w.U(4, LkT[j]);
    for (int j = 0; j < cn; ++j) w.U(1, HalfAmb[j]);
    for (int j = 0; j < cn; ++j) w.U(6, CNR[j]);
  });
}

void RtcmRawMsm4::RangeObs(const std::function<void(const RtcmRawSatSigObs&)>& fn) const {
  // One record serves all cells: the satellite part is set once per satellite and holds for its
  // following cells, so `fn` must copy what it wants to keep. The rate members stay at their
  // defaults, as MSM4 carries no rates.
  RtcmRawSatSigObs o;
  o.NaviSys = Header.NaviSys;
  o.MsmType = 4;
  WalkCells(
      Header,
      [&](int s, std::uint8_t sat) {
        o.SatId = sat;
        o.RoughRR = GetRoughR(static_cast<std::uint8_t>(s));
        o.RoughOk = RoughRng1[s] != kRoughInvalid;
      },
      [&](int c, std::uint8_t sig) {
        o.SigId = sig;
        o.PsRng0 = GetPsRngV(static_cast<std::uint8_t>(c));
        o.PhRng0 = GetPhRngV(static_cast<std::uint8_t>(c));
        // Validity is taken from the raw integers, because a scaled marker looks like an ordinary
        // negative offset.
        o.PsOk = PsRng[c] != kDf400Invalid;
        o.PhOk = PhRng[c] != kDf401Invalid;
        o.LktV = LkT[c];
        o.HalfAmb = HalfAmb[c];
        o.Cnr = CNR[c];
        fn(o);
      });
}

namespace {
// Shared by both kinds: a cell lands in the set only with what is valid in it.
void PutCell(RtcmRawObsSat& slot, const RtcmRawSatSigObs& o, std::uint16_t lock_indicator) {
  // Signal ids count from 1; an id of 0 would wrap to a huge index.
  const std::size_t i = o.SigId - 1u;
  const bool rough = o.RoughOk;
  slot.PsOk[i] = rough && o.PsOk;
  slot.PsRngV[i] = slot.PsOk[i] ? o.PsRng0 : 0;
  // Phase also needs a wavelength here, since it could not be given in cycles without one. Invalid
  // values are stored as 0 rather than skipped, so nothing from an earlier message stays in the
  // slot. Lock, half-cycle flag and strength are copied whatever the validity.
  const bool phase = rough && o.PhOk && o.WaveLength() > 0;
  slot.PhRngV[i] = phase ? o.PhRng0 : 0;
  slot.PhOk[i] = phase;
  slot.LkTV[i] = lock_indicator;
  slot.HalfAmb[i] = o.HalfAmb;
  slot.Cnr[i] = o.Cnr;
}

// Shared by both kinds: every present cell, then every satellite's number and rough range, so
// that satellites whose cells are all absent still take theirs. `lock_indicator` turns a
// cell's lock field into the set's indicator.
template <class Msm, class LockIndicator>
void WriteMsmToObs(const Msm& msg, RtcmRawMsmObs& obs, LockIndicator&& lock_indicator) {
  msg.RangeObs([&](const RtcmRawSatSigObs& o) {
    RtcmRawObsSat& slot = obs.GetSatObs(o.SatId);
    slot.Satid = o.SatId;
    slot.RoughRR = o.RoughOk ? o.RoughRR : 0;
    PutCell(slot, o, lock_indicator(o.LktV));
  });
  WalkCells(
      msg.Header,
      [&](int s, std::uint8_t sat) {
        RtcmRawObsSat& slot = obs.GetSatObs(sat);
        slot.Satid = sat;
        slot.RoughRR =
            msg.RoughRng1[s] != kRoughInvalid ? msg.GetRoughR(static_cast<std::uint8_t>(s)) : 0;
      },
      [](int, std::uint8_t) {});
}

}  // namespace

void RtcmRawMsm4::WriteToObs(RtcmRawMsmObs& obs) const {
  WriteMsmToObs(*this, obs, [](std::uint16_t lkt) { return lkt; });
}

// The accessors scale whatever is stored, markers included, so validity has to be checked on the
// raw field. An index of 64 or more throws through at().
double RtcmRawMsm4::GetPsRngV(std::uint8_t i) const { return PsRng.at(i) * kFinePsrStep4; }
void RtcmRawMsm4::SetPsRngV(std::uint8_t i, double m) {
  PsRng.at(i) = static_cast<std::int16_t>(PsRng1To0_DF400(m));
}
double RtcmRawMsm4::GetPhRngV(std::uint8_t i) const { return PhRng.at(i) * kFinePhrStep4; }
void RtcmRawMsm4::SetPhRngV(std::uint8_t i, double m) { PhRng.at(i) = PhRng1To0_DF401(m); }
double RtcmRawMsm4::GetCnrV(std::uint8_t i) const { return CNR.at(i); }
double RtcmRawMsm4::GetRoughR(std::uint8_t s) const {
  return RoughOf(RoughRng1.at(s), RoughRng2.at(s));
}
void RtcmRawMsm4::SetRoughR(std::uint8_t s, double m) {
  SplitRough(m, RoughRng1.at(s), RoughRng2.at(s));
}
std::string RtcmRawMsm4::PsRngText(std::string_view sep) const {
  return Join(Header.CellN, sep, [this](int i) { return GetPsRngV(static_cast<std::uint8_t>(i)); });
}
std::string RtcmRawMsm4::PhRngText(std::string_view sep) const {
  return Join(Header.CellN, sep, [this](int i) { return GetPhRngV(static_cast<std::uint8_t>(i)); });
}

// A slot with Satid 0 is unused. The signal mask is the union over all satellites, so a signal
// tracked by only one of them still gets a column in the cell grid.
void RtcmRawMsm4::MakeMsmHeaderStep0(const RtcmRawMsmObs& obs) {
  std::vector<std::uint8_t> sats;
  std::uint32_t sigs = 0;
  for (const RtcmRawObsSat& s : obs.SatObs) {
    if (s.Satid == 0) continue;
    sats.push_back(s.Satid);
    sigs = s.FillSignMask(sigs);
  }
  Header.SetSats(sats);
  Header.SetSigMask(sigs);
}

// The cell mask is laid out over the satellite and signal masks in the header, so this has to run
// again after any change to either.
void RtcmRawMsm4::MakeMsmHeaderStep1(const RtcmRawMsmObs& obs) {
  const auto cm = obs.ExtractCellMask(Header.SatMask, Header.SignalMask);
  Header.CellN = cm.count;
  Header.CellMask = cm.mask;
}

void RtcmRawMsm4::MakeMsmHeader(const RtcmRawMsmObs& obs) {
  MakeMsmHeaderStep0(obs);
  MakeMsmHeaderStep1(obs);
}

// Expects masks and counts already made from the same set. Cells are stored by satellite, then by
// signal, the order in which WalkCells reads them back. True means that the cells and satellites
// copied agree with the header's counts.
bool RtcmRawMsm4::CopyFromObs(const RtcmRawMsmObs& obs) {
  const auto sats = Header.ExtractSats();
  const auto sigs = Header.ExtractSigs();
  int i = 0;
  int s = 0;
  for (std::uint8_t sat : sats) {
    const RtcmRawObsSat& slot = obs.GetSatObs(sat);
    SplitRough(slot.RoughRR, RoughRng1[s], RoughRng2[s]);
    for (std::uint8_t sig : sigs) {
      const std::size_t k = sig - 1u;
      // A valid pseudorange decides whether a cell is sent at all; a signal with phase alone is
      // left out.
      if (!slot.PsOk[k]) continue;
      if (i >= 64) {
        throw foundation::Fault(foundation::Sprintf(
            "[%d] number of GNSS Cell Mask(DF396) greater than 64, nsat=%d, nsig=%d",
            Header.MsgID, Header.SatN, Header.SigN));
      }
      PsRng[i] = static_cast<std::int16_t>(PsRng1To0_DF400(slot.PsRngV[k]));
      const bool phase = slot.PhOk[k] && SigWaveLen(obs.Header.NaviSys, sig, sat) > 0;
      PhRng[i] = phase ? PhRng1To0_DF401(slot.PhRngV[k]) : kDf401Invalid;
      // Narrowed fields saturate at the top of their range instead of wrapping.
      HalfAmb[i] = static_cast<std::uint8_t>(std::min<int>(slot.HalfAmb[k], 1));
      LkT[i] = static_cast<std::uint8_t>(std::min<int>(slot.LkTV[k], 15));
      // The nearest whole dB-Hz: cutting the fraction made every strength up to 1 dB-Hz low.
      const double cnr = slot.Cnr[k];
      // 45.5 goes out as 46 and 70 as 63, the top of the 6-bit field; zero, negative and NaN
      // strengths go out as 0.
      CNR[i] = cnr > 0 ? static_cast<std::uint8_t>(std::min(std::floor(cnr + 0.5), 63.0)) : 0;
      ++i;
    }
    ++s;
  }
  return i == Header.CellN && s == Header.SatN;
}

void RtcmRawMsm4::CopyFromObsWhole(const RtcmRawMsmObs& obs, bool end_flag,
                                   const std::function<void(RtcmRawMsm4&)>& /*done*/) {
  // The epoch-end flag comes from the caller and is set after the set's information has been
  // copied into the header.
  obs.Header.WriteInfo2MsmHeader(Header);
  Header.EpochEndFlag = end_flag;
  MakeMsmHeaderStep0(obs);
  MakeMsmHeaderStep1(obs);
  (void)CopyFromObs(obs);
}

// ---- MSM7 ------------------------------------------------------------------------------------

foundation::Status RtcmRawMsm7::DecodeHeader(std::span<const std::uint8_t> frame) {
  return DecodeMsmHeader(Header, frame);
}

foundation::Status RtcmRawMsm7::DecodeMsm(std::span<const std::uint8_t> frame) {
  // Same column layout as MSM4, with the extended information between the two rough range fields
  // and the rates at the end of each group. The 14-bit and 15-bit rates are signed and fit the
  // 16-bit arrays.
  return DecodeMsmFrame(Header, frame, "MSM7", [this](FieldReader& r) {
    const int sn = Header.SatN, cn = Header.CellN;
    for (int i = 0; i < sn; ++i) RoughRng1[i] = static_cast<std::uint8_t>(r.U(8));
    for (int i = 0; i < sn; ++i) ExInfo[i] = static_cast<std::uint8_t>(r.U(4));
    for (int i = 0; i < sn; ++i) RoughRng2[i] = static_cast<std::uint16_t>(r.U(10));
    for (int i = 0; i < sn; ++i) RoughPhRR[i] = static_cast<std::int16_t>(r.I(14));
    for (int j = 0; j < cn; ++j) PsRng[j] = r.I(20);
    for (int j = 0; j < cn; ++j) PhRng[j] = r.I(24);
    for (int j = 0; j < cn; ++j) LkT[j] = static_cast<std::uint16_t>(r.U(10));
    for (int j = 0; j < cn; ++j) HalfAmb[j] = static_cast<std::uint8_t>(r.U(1));
    for (int j = 0; j < cn; ++j) CNR[j] = static_cast<std::uint16_t>(r.U(10));
    for (int j = 0; j < cn; ++j) PhaRR[j] = static_cast<std::int16_t>(r.I(15));
  });
}

int RtcmRawMsm7::EncodeMsm(foundation::BytesBuilder& out, std::size_t pos) {
  // 36 is 8 + 4 + 10 + 14 bits per satellite and 80 is 20 + 24 + 10 + 1 + 10 + 15 per cell.
  return EncodeFrame(Header, out, pos, 36, 80, [this](FieldWriter& w) {
    const int sn = Header.SatN, cn = std::min<int>(Header.CellN, 64);
    for (int i = 0; i < sn && i < 64; ++i) w.U(8, RoughRng1[i]);
    for (int i = 0; i < sn && i < 64; ++i) w.U(4, ExInfo[i]);
    for (int i = 0; i < sn && i < 64; ++i) w.U(10, RoughRng2[i]);
    for (int i = 0; i < sn && i < 64; ++i) w.I(14, RoughPhRR[i]);
    for (int j = 0; j < cn; ++j) w.I(20, PsRng[j]);
    for (int j = 0; j < cn; ++j) w.I(24, PhRng[j]);
    for (int j = 0; j < cn; ++j) w.U(10, LkT[j]);
    for (int j = 0; j < cn; ++j) w.U(1, HalfAmb[j]);
    for (int j = 0; j < cn; ++j) w.U(10, CNR[j]);
    for (int j = 0; j < cn; ++j) w.I(15, PhaRR[j]);
  });
}

void RtcmRawMsm7::RangeObs(const std::function<void(const RtcmRawSatSigObs&)>& fn) const {
  RtcmRawSatSigObs o;
  o.NaviSys = Header.NaviSys;
  o.MsmType = 7;
  // Belongs to the current satellite and is kept outside the record, because RateOk also depends
  // on each cell's own fine rate.
  bool rough_rate_ok = false;
  WalkCells(
      Header,
      [&](int s, std::uint8_t sat) {
        o.SatId = sat;
        o.RoughRR = GetRoughR(static_cast<std::uint8_t>(s));
        o.RoughOk = RoughRng1[s] != kRoughInvalid;
        // Copied as stored, marker included; only RateOk tells whether it may be used.
        o.RoughPRR = RoughPhRR[s];
        rough_rate_ok = RoughPhRR[s] != kDf399Invalid;
      },
      [&](int c, std::uint8_t sig) {
        o.SigId = sig;
        o.PsRng0 = GetPsRngV(static_cast<std::uint8_t>(c));
        o.PhRng0 = GetPhRngV(static_cast<std::uint8_t>(c));
        o.PsOk = PsRng[c] != kDf405Invalid;
        o.PhOk = PhRng[c] != kDf406Invalid;
        o.RateOk = rough_rate_ok && PhaRR[c] != kDf404Invalid;
        o.LktV = LkT[c];
        o.HalfAmb = HalfAmb[c];
        o.Cnr = GetCnrV(static_cast<std::uint8_t>(c));
        // The marker would scale to -1.6384 m/s, a believable rate, so readers must look at RateOk
        // first.
        o.PhaRR = PhaRR[c] * kRateScale;
        fn(o);
      });
}

void RtcmRawMsm7::WriteToObs(RtcmRawMsmObs& obs) const {
  // The set carries the DF402 scale: DF407 goes through its lock time, not its low bits.
  WriteMsmToObs(*this, obs,
                [](std::uint16_t lkt) { return LockTime2Indicator(LockTimeOfDF407(lkt)); });
}

// The MSM4 phase step is intended here: DF405 has the same resolution of 2^-29 ms as DF401. Only
// the MSM7 phase is finer and has a step of its own.
double RtcmRawMsm7::GetPsRngV(std::uint8_t i) const { return PsRng.at(i) * kFinePhrStep4; }
double RtcmRawMsm7::GetPhRngV(std::uint8_t i) const { return PhRng.at(i) * kFinePhrStep7; }
double RtcmRawMsm7::GetCnrV(std::uint8_t i) const { return CNR.at(i) * kCnrScale7; }
double RtcmRawMsm7::GetRoughR(std::uint8_t s) const {
  return RoughOf(RoughRng1.at(s), RoughRng2.at(s));
}
void RtcmRawMsm7::SetRoughR(std::uint8_t s, double m) {
  SplitRough(m, RoughRng1.at(s), RoughRng2.at(s));
}
std::string RtcmRawMsm7::PsRngText(std::string_view sep) const {
  return Join(Header.CellN, sep, [this](int i) { return GetPsRngV(static_cast<std::uint8_t>(i)); });
}
std::string RtcmRawMsm7::PhRngText(std::string_view sep) const {
  return Join(Header.CellN, sep, [this](int i) { return GetPhRngV(static_cast<std::uint8_t>(i)); });
}

}  // namespace rtcm
