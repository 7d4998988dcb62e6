/*
 * Keeps one system's observations as 64 satellite records, splitting a range into a rough range
 * shared by the satellite and a small remainder per signal. Records are filled from a raw message
 * or an observation record, then edited, turned into satellite, signal and cell masks, compared or
 * printed. A nonzero Satid marks a record as in use and PsOk marks a signal as present; most
 * queries go by these flags, not by the values. The rough range must be in place before a phase is
 * stored, because the phase remainder is taken against it. The satellite number must be set by
 * then too, since the wavelength is looked up with it.
 */
#include "rtcm/msm_raw_obs.h"

#include <bit>
#include <cmath>
#include <vector>

#include "foundation/gofmt.h"
#include "gnss/gnss_time.h"
#include "gnss/rinex_fields.h"
#include "gnss/vocabulary.h"
#include "rtcm/msm_raw_codec.h"
#include "rtcm/msm_signal.h"
#include "runtime/logger.h"

namespace rtcm {
namespace {

// Largest pseudorange remainder a signal may have, in metres. SetPsPng faults beyond it, whereas
// CopyFromXqObs skips the signal.
constexpr double kPsrLimit = 292;
// Largest distance in metres the phase may drift from its stored offset Cp before SetPhPng chooses
// a new one.
constexpr double kPhrLimit = 1171;

// Turns a signal id of 1..32 into an array index of 0..31. It throws rather than clamps, so a bad
// id cannot touch another signal's values.
std::size_t Slot(std::uint8_t id) {
  if (id < 1 || id > 32) {
    throw foundation::Fault(foundation::Sprintf("signal id %d outside 1..32", id));
  }
  return id - 1u;
}

std::size_t SatIndex(std::uint8_t sat) {
  if (sat < 1 || sat > 64) {
    throw foundation::Fault(foundation::Sprintf("satellite number %d outside 1..64", sat));
  }
  return sat - 1u;
}

std::uint64_t SatBit(int n) { return std::uint64_t{1} << (64 - n); }
std::uint32_t SigBit(int s) { return std::uint32_t{1} << (32 - s); }

std::string CodeOf(std::uint8_t sys, std::size_t slot) {
  if (sys < 1 || sys > gnss::kSysCount) return "NNN";
  return std::string(gnss::XqObsSignalCode(sys, static_cast<std::uint8_t>(slot + 1)));
}

// Pads to a column width but does not cut: a longer text is printed whole and pushes the columns
// after it.
std::string Left(const std::string& s, std::size_t w) {
  return s.size() >= w ? s : s + std::string(w - s.size(), ' ');
}

}  // namespace

// ---- Header ----------------------------------------------------------------------------------

void RtcmRawObsHeader::CopyInfoFrom(const RtcmRawMsmHeader& h) {
  NaviSys = h.NaviSys;
  MsgID = h.MsgID;
  SatID = h.SatID;
  // Kept as GPS time of week, whatever the system. The header converts by its MsgID, and for
  // GLONASS with today's leap seconds, as none are passed.
  TOW = h.GetTOW();
  IODS = h.IODS;
  ClkSteering = h.ClkSteering;
  ExternalClk = h.ExternalClk;
  SmoothingType = h.SmoothingType;
  SmoothingInterval = h.SmoothingInterval;
}

void RtcmRawObsHeader::WriteInfo2MsmHeader(RtcmRawMsmHeader& h) const {
  // Has to precede SetTOW, which chooses BeiDou, GLONASS or GPS time by the header's NaviSys.
  h.NaviSys = NaviSys;
  h.MsgID = MsgID;
  h.SatID = SatID;
  h.SetTOW(TOW);
  h.IODS = IODS;
  h.ClkSteering = ClkSteering;
  h.ExternalClk = ExternalClk;
  h.SmoothingType = SmoothingType;
  h.SmoothingInterval = SmoothingInterval;
}

foundation::Time RtcmRawObsHeader::GetGPSTime(const foundation::Time& ref) const {
  return gnss::TOW2Time(ref, TOW);
}

std::string RtcmRawObsHeader::Details() const {
  return foundation::Sprintf("msgid:%d, tow:%d, Clock Steering/External Clock:%d/%d,", MsgID, TOW,
                             ClkSteering, ExternalClk) +
         foundation::Sprintf("Smoothing Type(Interval):%d/%d\r\n", SmoothingType,
                             SmoothingInterval);
}

// ---- One satellite ---------------------------------------------------------------------------

void RtcmRawObsSat::SetPsPng(std::uint8_t id, double metres) {
  const std::size_t i = Slot(id);
  // The first pseudorange of a satellite without a rough range fixes it at the nearest multiple of
  // the step; later signals are measured against that same value.
  if (RoughRR == 0) RoughRR = std::round(metres / kRoughRangeStep) * kRoughRangeStep;
  const double fine = metres - RoughRR;
  // With a rough range of 21000000 m, 21000150.25 is stored as 150.25, while 21000300 throws
  // before the signal is touched.
  if (std::fabs(fine) > kPsrLimit) {
    throw foundation::Fault(
        foundation::Sprintf("%.4f out of psrng(Approx: ±292 m) ref: RTCM DF405", fine));
  }
  PsRngV[i] = fine;
  PsOk[i] = true;
}

void RtcmRawObsSat::SetPhPng(std::uint8_t sys, std::uint8_t id, double cycles) {
  const std::size_t i = Slot(id);
  const double w = SigWaveLen(sys, id, Satid);
  // Without a known wavelength cycles cannot become metres, so the stored phase stays as it was.
  if (w == 0) return;
  if (cycles == 0) {  // no phase: stays absent rather than becoming -RoughRR
    PhRngV[i] = 0;
    PhOk[i] = false;
    return;
  }
  const double m = cycles * w - RoughRR;
  // Cp is a whole number of cycles, in metres, taken off the phase so that the remainder stays
  // small. With w = 0.2 and m = 5000.05, Cp becomes 5000 and 0.05 is stored. A following m of
  // 5100.05 is still within the limit, so Cp stays and 100.05 is stored: the phase moves on
  // without a jump. GetPhPng does not add Cp back, so its result differs from the cycles given
  // here by Cp / w.
  if (std::fabs(m - Cp[i]) > kPhrLimit) Cp[i] = std::round(m / w) * w;
  PhRngV[i] = m - Cp[i];
  PhOk[i] = true;
}

// Does not look at PsOk: for an absent signal the result is the bare rough range, not 0. Check the
// flag first where that matters.
double RtcmRawObsSat::GetPsPng(std::uint8_t id) const { return PsRngV[Slot(id)] + RoughRR; }

double RtcmRawObsSat::GetPhPng(std::uint8_t sys, std::uint8_t id) const {
  const std::size_t i = Slot(id);
  const double w = SigWaveLen(sys, id, Satid);
  if (w == 0 || !PhOk[i]) return 0;
  return (PhRngV[i] + RoughRR) / w;
}

// Storing a signal strength or lock value does not make the signal present; SetPsPng does that by
// setting PsOk.
void RtcmRawObsSat::SetCnr(std::uint8_t id, double v) { Cnr[Slot(id)] = v; }
void RtcmRawObsSat::SetSigLockTV(std::uint8_t id, std::uint16_t v) { LkTV[Slot(id)] = v; }
void RtcmRawObsSat::SetLockTV(std::uint16_t v) {
  for (std::size_t i = 0; i < 32; ++i) {
    if (PsOk[i]) LkTV[i] = v;
  }
}

void RtcmRawObsSat::EmptySigValues(std::uint8_t id) {
  const std::size_t i = Slot(id);
  PsRngV[i] = 0;
  PsOk[i] = false;
  PhRngV[i] = 0;
  PhOk[i] = false;
  Cnr[i] = 0;
  HalfAmb[i] = 0;
  LkTV[i] = 0;
}

// Clearing Satid hides the record from the loops that test it. MakeSigMask and ExtractCellMask do
// not test it, so they depend on the signal flags being cleared as well.
void RtcmRawObsSat::Reset() {
  Satid = 0;
  PsRngV.fill(0);
  PhRngV.fill(0);
  PsOk.reset();
  PhOk.reset();
  LkTV.fill(0);
  HalfAmb.fill(0);
  Cnr.fill(0);
}

// Presence means a pseudorange: a signal with phase alone is not listed, and FillSignMask follows
// the same rule.
std::vector<std::uint8_t> RtcmRawObsSat::ExtractSigs() const {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < 32; ++i) {
    if (PsOk[i]) out.push_back(static_cast<std::uint8_t>(i + 1));
  }
  return out;
}

// ORs into the mask passed in, which lets ExtractSignMask chain it over the satellites to build
// their union.
std::uint32_t RtcmRawObsSat::FillSignMask(std::uint32_t mask) const {
  for (std::size_t i = 0; i < 32; ++i) {
    if (PsOk[i]) mask |= SigBit(static_cast<int>(i + 1));
  }
  return mask;
}

void RtcmRawObsSat::WriteObsSign(std::uint8_t sys, std::uint8_t slot, RawObsSign& out) const {
  // The slot counts from 0 and signal ids from 1, hence the + 1 here and in the lookups below.
  // Presence is not checked: an absent signal comes out with the rough range as PsRng and 0 as
  // PhRng.
  const std::size_t i = Slot(static_cast<std::uint8_t>(slot + 1));
  out.SatId = Satid;
  out.SigId = sys >= 1 && sys <= gnss::kSysCount ? std::string(gnss::SigCodeOf(sys, slot + 1)) : "NN";
  out.NaviSys = sys;
  out.PsRng = PsRngV[i] + RoughRR;
  out.PhRng = GetPhPng(sys, static_cast<std::uint8_t>(slot + 1));
  out.LkT = LkTV[i];
  out.HalfAmb = HalfAmb[i];
  out.Cnr = Cnr[i];
}

RawObsSign RtcmRawObsSat::GetObsSign(std::uint8_t sys, std::uint8_t slot) const {
  RawObsSign s;
  WriteObsSign(sys, slot, s);
  return s;
}

// One-sided: walks the signals present here and hands over the other record's values even where it
// lacks the signal, so the comparer has to cope with that. Stops at the first refusal. A record
// with no signal at all gives false.
bool RtcmRawObsSat::Compare(std::uint8_t sys, const RtcmRawObsSat& other,
                            const Comparer& cmp) const {
  RawObsSign a, b;
  bool result = false;
  for (std::size_t i = 0; i < 32; ++i) {
    if (!PsOk[i]) continue;
    WriteObsSign(sys, static_cast<std::uint8_t>(i), a);
    other.WriteObsSign(sys, static_cast<std::uint8_t>(i), b);
    result = cmp(a, b);
    if (!result) return false;
  }
  return result;
}

// Prints full values, rough range added back. PrintRaw shows the stored remainders and
// PrintWithRaw shows both, remainders in brackets.
void RtcmRawObsSat::Print(std::uint8_t sys, foundation::BytesBuilder& out) const {
  if (sys == 0) return;
  out.AppendStr(MsmPosPrnText(sys, Satid)).AppendStr("\t");
  out.Appendf("RoughR %s\t", gnss::RinexFormatFloat(RoughRR));
  for (std::size_t i = 0; i < 32; ++i) {
    if (!PsOk[i]) continue;
    out.Appendf("%s\t", CodeOf(sys, i));
    out.AppendStr(gnss::RinexFormatFloat(PsRngV[i] + RoughRR));
    out.AppendStr(gnss::RinexFormatFloat(GetPhPng(sys, static_cast<std::uint8_t>(i + 1))));
    out.AppendStr(Left(foundation::Sprintf("%d", LkTV[i]), 10));
    out.AppendStr(Left(foundation::Sprintf("%d", HalfAmb[i]), 10));
    out.AppendStr(Left(foundation::Sprintf("%.2f", Cnr[i]), 10));
  }
  out.AppendStr("\n");
}

void RtcmRawObsSat::PrintRaw(std::uint8_t sys, foundation::BytesBuilder& out) const {
  if (sys == 0) return;
  out.AppendStr(MsmPosPrnText(sys, Satid)).AppendStr("\t");
  out.Appendf("RoughR %s\t", gnss::RinexFormatFloat(RoughRR));
  for (std::size_t i = 0; i < 32; ++i) {
    if (!PsOk[i]) continue;
    out.Appendf("%s\t", CodeOf(sys, i));
    out.AppendStr(Left(foundation::Sprintf("%.4f", PsRngV[i]), 14));
    out.AppendStr(Left(foundation::Sprintf("%.4f", PhRngV[i]), 14));
    out.AppendStr(Left(foundation::Sprintf("%d", LkTV[i]), 10));
    out.AppendStr(Left(foundation::Sprintf("%d", HalfAmb[i]), 10));
    out.AppendStr(Left(foundation::Sprintf("%.2f", Cnr[i]), 10));
  }
  out.AppendStr("\n");
}

void RtcmRawObsSat::PrintWithRaw(std::uint8_t sys, foundation::BytesBuilder& out) const {
  if (sys == 0) return;
  out.AppendStr(MsmPosPrnText(sys, Satid)).AppendStr("\t");
  out.Appendf("RoughR %.4f\t", RoughRR);
  for (std::size_t i = 0; i < 32; ++i) {
    if (!PsOk[i]) continue;
    out.Appendf("%s\t", CodeOf(sys, i));
    out.AppendStr(gnss::RinexFormatFloat(PsRngV[i] + RoughRR));
    out.AppendStr(Left(foundation::Sprintf("(%.4f)", PsRngV[i]), 14));
    out.AppendStr(gnss::RinexFormatFloat(GetPhPng(sys, static_cast<std::uint8_t>(i + 1))));
    out.AppendStr(Left(foundation::Sprintf("(%.4f)", PhRngV[i]), 14));
    out.AppendStr(Left(foundation::Sprintf("%d", LkTV[i]), 10));
    out.AppendStr(Left(foundation::Sprintf("%d", HalfAmb[i]), 10));
    out.AppendStr(Left(foundation::Sprintf("%.2f", Cnr[i]), 10));
  }
  out.AppendStr("\n");
}

// ---- The set ---------------------------------------------------------------------------------

RtcmRawObsSat& RtcmRawMsmObs::GetSatObs(std::uint8_t sat) { return SatObs[SatIndex(sat)]; }
const RtcmRawObsSat& RtcmRawMsmObs::GetSatObs(std::uint8_t sat) const {
  return SatObs[SatIndex(sat)];
}

std::int64_t RtcmRawMsmObs::GetSatsN() const {
  std::int64_t n = 0;
  for (const auto& s : SatObs) n += s.Satid != 0;
  return n;
}

std::vector<std::uint8_t> RtcmRawMsmObs::ExtractSats() const {
  std::vector<std::uint8_t> out;
  for (const auto& s : SatObs) {
    if (s.Satid != 0) out.push_back(s.Satid);
  }
  return out;
}

std::uint32_t RtcmRawMsmObs::ExtractSignMask() const {
  std::uint32_t mask = 0;
  for (const auto& s : SatObs) {
    if (s.Satid != 0) mask = s.FillSignMask(mask);
  }
  return mask;
}

// Size of the full satellite-by-signal grid, not the number of cells with data: 10 satellites
// whose signals together make 5 kinds give 50, even if some track fewer.
std::int64_t RtcmRawMsmObs::GetCellN() const {
  return std::popcount(ExtractSignMask()) * GetSatsN();
}

// Union of the signals the chosen satellites really have, limited to sig_mask. Using it in place
// of sig_mask drops signals that would be empty columns in the cell mask.
std::uint32_t RtcmRawMsmObs::MakeSigMask(std::uint64_t sat_mask, std::uint32_t sig_mask) const {
  std::uint32_t out = 0;
  for (int n = 1; n <= 64; ++n) {
    if ((sat_mask & SatBit(n)) == 0) continue;
    out |= SatObs[n - 1].FillSignMask(0) & sig_mask;
  }
  return out;
}

std::uint8_t RtcmRawMsmObs::ExistsCount(std::uint64_t sat_mask, std::uint32_t sig_mask,
                                        std::uint8_t first, std::uint8_t last) const {
  // A zero mask means no restriction, and a last of 0 means 64. Unlike in DelSats, a last below
  // first is not widened; the loop does not run and the count is 0.
  if (last == 0 || last > 64) last = 64;
  if (sat_mask == 0) sat_mask = ~std::uint64_t{0};
  if (sig_mask == 0) sig_mask = ~std::uint32_t{0};
  std::uint8_t n = 0;
  for (int s = std::max<int>(first, 1); s <= last; ++s) {
    const RtcmRawObsSat& rec = SatObs[s - 1];
    if (rec.Satid == 0 || (sat_mask & SatBit(s)) == 0) continue;
    if (rec.FillSignMask(0) & sig_mask) ++n;
  }
  return n;
}

RtcmRawMsmObs::CellMaskResult RtcmRawMsmObs::ExtractCellMask(std::uint64_t sat_mask,
                                                             std::uint32_t sig_mask) const {
  CellMaskResult r;
  // The grid comes from the masks passed in, so satellites or signals without data still take up
  // cells.
  const int x = std::popcount(sat_mask) * std::popcount(sig_mask);
  int k = 0;
  for (int n = 1; n <= 64; ++n) {
    if ((sat_mask & SatBit(n)) == 0) continue;
    for (int s = 1; s <= 32; ++s) {
      if ((sig_mask & SigBit(s)) == 0) continue;
      // A cell mask holds 64 cells; cells beyond are counted but have no bit.
      if (SatObs[n - 1].PsOk[s - 1]) {
        ++r.count;
        // The first cell gets the highest bit. With 2 satellites and 3 signals, the second
        // satellite's first signal has k = 3 and bit 2. With 70 cells, the first six are the ones
        // without a bit.
        if (x - 1 - k < 64) r.mask |= std::uint64_t{1} << (x - 1 - k);
      }
      // Advances for absent cells too, or the bits of later cells would shift.
      ++k;
    }
  }
  return r;
}

void RtcmRawMsmObs::DelSats(std::uint8_t first, std::uint8_t last) {
  if (last == 0 || last < first || last > 64) last = 64;
  if (first == 0) first = 1;
  for (int s = first; s <= last; ++s) SatObs[s - 1].Reset();
}

// The shift is in cycles and is converted with the satellite's own wavelength. Where no wavelength
// is known nothing changes, as SetPhPng returns early.
void RtcmRawMsmObs::PhaseCheckShift(std::uint8_t id, double cycles) {
  const std::size_t i = Slot(id);
  for (auto& s : SatObs) {
    if (s.Satid == 0 || !s.PsOk[i] || !s.PhOk[i]) continue;
    s.SetPhPng(Header.NaviSys, id, s.GetPhPng(Header.NaviSys, id) + cycles);
  }
}

// Fills the target where a satellite lacks it but has the source; an existing target is left as it
// is. With clear_source set, target and source must differ, or the signal itself is erased.
void RtcmRawMsmObs::MergeSig(std::uint8_t target, std::uint8_t source, double cycles,
                             bool clear_source) {
  const std::size_t t = Slot(target), src = Slot(source);
  for (auto& s : SatObs) {
    if (s.Satid == 0) continue;
    if (!s.PsOk[t] && s.PsOk[src]) {
      s.SetPsPng(target, s.RoughRR + s.PsRngV[src]);
      if (s.PhOk[src]) {
        // The cycle count is passed on unscaled, so this fits signals of the same wavelength;
        // otherwise the phase in metres would change.
        s.SetPhPng(Header.NaviSys, target, s.GetPhPng(Header.NaviSys, source) + cycles);
      }
      s.LkTV[t] = s.LkTV[src];
      s.Cnr[t] = s.Cnr[src];
      s.HalfAmb[t] = s.HalfAmb[src];
    }
    // Runs after the copy because the copy reads these values, and also where the target already
    // existed and nothing was copied.
    if (clear_source) {
      s.PsRngV[src] = 0;
      s.PsOk[src] = false;
      s.PhRngV[src] = 0;
      s.PhOk[src] = false;
      s.Cnr[src] = 0;
      s.HalfAmb[src] = 0;
      s.LkTV[src] = 0;
    }
  }
}

std::string RtcmRawMsmObs::SetLockTV(std::uint16_t v) {
  for (auto& s : SatObs) {
    if (s.Satid != 0) s.SetLockTV(v);
  }
  return {};
}

void RtcmRawMsmObs::CopyFromMsm(const RtcmRawMsm& msg) {
  Header.CopyInfoFrom(msg.GetHeader());
  msg.WriteToObs(*this);
}

foundation::Status RtcmRawMsmObs::CopyFromXqObs(const gnss::GnssXqObs& sat) {
  Header.NaviSys = sat.NaviSys;
  // Record positions are MSM satellite numbers, which can differ from the system's own; 0 means
  // the satellite has none and is refused.
  const std::uint8_t pos = MsmPosOfSatNo(sat.NaviSys, sat.Satid);
  if (pos == 0) {
    return foundation::Fail(
        foundation::Sprintf("卫星号超出范围:sys:%d sat:%d", sat.NaviSys, sat.Satid));
  }
  RtcmRawObsSat& rec = GetSatObs(pos);
  std::vector<double> ranges;
  for (std::size_t i = 0; i < 32; ++i) {
    if (sat.PsRngV[i] != 0 || sat.PhRngV[i] != 0) ranges.push_back(sat.PsRngV[i]);
  }
  std::vector<double> sorted = ranges;
  // Set before the signals are stored, so that SetPsPng measures against this common value and
  // does not derive one from the first signal.
  rec.RoughRR = CalcuRoughRngBySlice(sorted);
  if (rec.RoughRR == 0) {
    return foundation::Fail(
        foundation::Sprintf("计算粗略范围值异常, 伪距列表:[%s]", sat.GetPsRngString()));
  }
  for (double r : ranges) {
    // Warns once per satellite, however many signals are out of range; the loop below does the
    // skipping.
    if (std::fabs(r - rec.RoughRR) > kPsrLimit) {
      runtime::Log()->WarnTypef("", "[%s]伪距列表与rough rang范围异常, 会有忽略频点的情况:%s",
                                sat.GetPrnCode(), sat.GetPsRngString());
      break;
    }
  }
  for (std::size_t i = 0; i < 32; ++i) {
    if (sat.PsRngV[i] == 0 && sat.PhRngV[i] == 0) continue;
    // The same test as in SetPsPng, made first so that an outlier costs one signal instead of
    // throwing and losing the satellite.
    if (std::fabs(sat.PsRngV[i] - rec.RoughRR) > kPsrLimit) continue;
    // Set with the first accepted signal, so an unused record whose signals are all refused stays
    // unused. It must precede SetPhPng, which needs it for the wavelength.
    if (rec.Satid == 0) rec.Satid = pos;
    const auto id = static_cast<std::uint8_t>(i + 1);
    rec.SetPsPng(id, sat.PsRngV[i]);
    rec.SetPhPng(Header.NaviSys, id, sat.PhRngV[i]);
    rec.Cnr[i] = sat.Cnr[i];
    rec.LkTV[i] = LockTime2Indicator(sat.LkT[i]);
  }
  return {};
}

foundation::Time RtcmRawMsmObs::GetMsgTime(const foundation::Time& ref) const {
  return gnss::TOW2Time(ref, Header.TOW);
}

// Walks the satellites of this set; those found only in the other set go unnoticed. An empty set
// compares as true, but a satellite in use without signals makes the result false.
bool RtcmRawMsmObs::Compare(const RtcmRawMsmObs& other, const RtcmRawObsSat::Comparer& cmp) const {
  for (std::size_t k = 0; k < 64; ++k) {
    if (SatObs[k].Satid == 0) continue;
    if (!SatObs[k].Compare(Header.NaviSys, other.SatObs[k], cmp)) return false;
  }
  return true;
}

void RtcmRawMsmObs::WriteString(foundation::BytesBuilder& out) const {
  for (const auto& s : SatObs) {
    if (s.Satid != 0) s.Print(Header.NaviSys, out);
  }
}

std::string RtcmRawMsmObs::Print() const {
  foundation::BytesBuilder b;
  WriteString(b);
  return b.String();
}

void RtcmRawMsmObs::WriteDetailWithRaw(foundation::BytesBuilder& out) const {
  for (const auto& s : SatObs) {
    if (s.Satid != 0) s.PrintWithRaw(Header.NaviSys, out);
  }
}

std::string RtcmRawMsmObs::PrintWithRaw() const {
  foundation::BytesBuilder b;
  WriteDetailWithRaw(b);
  return b.String();
}

}  // namespace rtcm
