/*
 * Packs and unpacks the fixed fields and the three masks at the start of an MSM message, and edits
 * the masks in between. The mask editors recount SatN or SigN after a change, because SatN * SigN
 * gives the length of the cell mask in Encode, Decode and PrintMask. They leave CellMask and CellN
 * alone, so whoever changes satellites or signals must supply a matching cell mask before Encode.
 * SetTOW picks the time scale by NaviSys but GetTOW picks it by MsgID; a caller building a header
 * has to keep the two in step.
 */
#include "rtcm/msm_raw_header.h"

#include <bit>

#include "foundation/gofmt.h"
#include "gnss/gnss_time.h"
#include "gnss/vocabulary.h"

namespace rtcm {
namespace {

constexpr std::int32_t kWeekMs = 604800000;
constexpr std::int32_t kDayMs = 86400000;
// The header carries no date: GLONASS time is placed with the leap seconds of the data's date
// where the caller knows them, else with today's.
std::int32_t GloAheadMs(std::optional<std::int32_t> leap_secs) {
  if (leap_secs) return gnss::GloAheadOfGpsMsWithLeap(*leap_secs);
  return gnss::GloAheadOfGpsMs(foundation::Now());
}
// BeiDou time runs a constant 14 s behind GPS time, so unlike GLONASS it needs no leap seconds.
constexpr std::int32_t kBdsBehindMs = 14000;
constexpr std::uint32_t kGloDayNotGiven = 7;
// Bits ahead of the cell mask: the signal mask is the last fixed field, 32 bits from bit 137, and
// 137 + 32 = 169.
constexpr int kHeaderBits = 169;

// Needs n in 1..64, which callers ensure with SatOk or their loop bounds: n = 0 would shift by 64,
// which is undefined.
std::uint64_t SatBit(std::uint8_t n) { return std::uint64_t{1} << (64 - n); }
std::uint32_t SigBit(std::uint8_t s) { return std::uint32_t{1} << (32 - s); }
bool SatOk(std::uint8_t n) { return n >= 1 && n <= 64; }
bool SigOk(std::uint8_t s) { return s >= 1 && s <= 32; }

// Does not cap an end above 64; the loops that use the range stop at 64 themselves.
void SatRange(std::uint8_t& start, std::uint8_t& end) {
  if (end == 0 || end < start) end = 64;
  if (start == 0) start = 1;
}

// Corrects by one week at most, so the input must lie less than a week outside 0..604799999.
std::int32_t WrapWeek(std::int32_t e) {
  if (e < 0) return e + kWeekMs;
  if (e >= kWeekMs) return e - kWeekMs;
  return e;
}

std::string CodeOf(std::uint8_t sys, std::uint8_t id) {
  if (sys == 0) return "NN";
  return std::string(gnss::SigCodeOf(sys, id));
}

}  // namespace

std::uint8_t MsmSysOfMsgId(int msg_id) {
  // Each system owns seven numbers in a block of ten: 1087 gives remainder 7 and is accepted,
  // while 1080 (remainder 0) and 1088 (remainder 8) give 0.
  if (msg_id < 1071 || msg_id > 1127 || (msg_id - 1070) % 10 == 0 || (msg_id - 1070) % 10 > 7) {
    return 0;
  }
  constexpr std::uint8_t kSys[] = {gnss::kSysGPS,  gnss::kSysGLO, gnss::kSysGAL,
                                   gnss::kSysSBAS, gnss::kSysQZS, gnss::kSysBDS};
  // 1087 gives 16 / 10 = 1, the GLONASS entry; 1127 gives 56 / 10 = 5, the last one.
  return kSys[(msg_id - 1071) / 10];
}

void RtcmRawMsmHeader::SetSigMask(std::uint32_t mask) {
  SignalMask = mask;
  SigN = static_cast<std::uint8_t>(std::popcount(SignalMask));
}
// Adds to the signals already in the mask; ids outside 1..32 are skipped.
void RtcmRawMsmHeader::SetSigsToMask(std::initializer_list<std::uint8_t> ids) {
  for (std::uint8_t s : ids) {
    if (SigOk(s)) SignalMask |= SigBit(s);
  }
  SetSigMask(SignalMask);
}
void RtcmRawMsmHeader::DelSigFromMask(std::uint8_t id) { DelSigsFromMask({id}); }
void RtcmRawMsmHeader::DelSigsFromMask(std::initializer_list<std::uint8_t> ids) {
  for (std::uint8_t s : ids) {
    if (SigOk(s)) SignalMask &= ~SigBit(s);
  }
  SetSigMask(SignalMask);
}
// The list becomes a mask that is ANDed in, so a listed signal that was absent is not added, and
// an empty list clears the whole mask.
void RtcmRawMsmHeader::DelSigsFromMaskEx(std::initializer_list<std::uint8_t> ids) {
  std::uint32_t keep = 0;
  for (std::uint8_t s : ids) {
    if (SigOk(s)) keep |= SigBit(s);
  }
  SetSigMask(SignalMask & keep);
}
// Adds to the present satellites rather than replacing them. Counting the mask afterwards, not the
// list, keeps SatN right when a number is repeated or already present.
void RtcmRawMsmHeader::SetSats(std::span<const std::uint8_t> sats) {
  for (std::uint8_t n : sats) {
    if (SatOk(n)) SatMask |= SatBit(n);
  }
  SatN = static_cast<std::uint8_t>(std::popcount(SatMask));
}
void RtcmRawMsmHeader::DelSatsFromMask(std::initializer_list<std::uint8_t> sats) {
  for (std::uint8_t n : sats) {
    if (SatOk(n)) SatMask &= ~SatBit(n);
  }
  SatN = static_cast<std::uint8_t>(std::popcount(SatMask));
}
void RtcmRawMsmHeader::DelSatsFromMaskEx(std::uint8_t start, std::uint8_t end) {
  SatRange(start, end);
  for (int n = start; n <= end && n <= 64; ++n) SatMask &= ~SatBit(static_cast<std::uint8_t>(n));
  SatN = static_cast<std::uint8_t>(std::popcount(SatMask));
}
// Counts n down at each present satellite. With 3, 7 and 12 present, n = 2 stops at 7, while n = 5
// runs out and gives 12. An n of 0 never reaches 1 on the way down, so it also gives the last one.
std::uint8_t RtcmRawMsmHeader::StatSatOn(std::uint8_t start, std::uint8_t end, int n) const {
  SatRange(start, end);
  std::uint8_t last = 0;
  for (int s = start; s <= end && s <= 64; ++s) {
    if ((SatMask & SatBit(static_cast<std::uint8_t>(s))) == 0) continue;
    last = static_cast<std::uint8_t>(s);
    if (n == 1) return last;
    --n;
  }
  return last;
}
// Ascending order matters: PrintMask uses the position in this list as the row number of the cell
// mask.
std::vector<std::uint8_t> RtcmRawMsmHeader::ExtractSats() const {
  std::vector<std::uint8_t> out;
  out.reserve(SatN);
  for (int n = 1; n <= 64; ++n) {
    if (SatMask & SatBit(static_cast<std::uint8_t>(n))) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}
std::vector<std::uint8_t> RtcmRawMsmHeader::ExtractSigs() const {
  std::vector<std::uint8_t> out;
  out.reserve(SigN);
  for (int s = 1; s <= 32; ++s) {
    if (SignalMask & SigBit(static_cast<std::uint8_t>(s))) {
      out.push_back(static_cast<std::uint8_t>(s));
    }
  }
  return out;
}

void RtcmRawMsmHeader::SetTOW(std::uint32_t tow_ms, std::optional<std::int32_t> leap_secs) {
  const auto t = static_cast<std::int32_t>(tow_ms);
  if (NaviSys == gnss::kSysBDS) {
    // The first 14 s of a GPS week belong to the previous BeiDou week: 5000 - 14000 = -9000 wraps
    // to 604791000.
    EpochT = static_cast<std::uint32_t>(WrapWeek(t - kBdsBehindMs));
  } else if (NaviSys == gnss::kSysGLO) {
    const std::int32_t e = WrapWeek(t + GloAheadMs(leap_secs));
    // The time of day fits below bit 27, as 86399999 is less than 2^27 = 134217728. With GLONASS
    // 10782000 ms ahead, a time of week of 80000000 becomes 90782000: day 1, 4382000 ms.
    EpochT = static_cast<std::uint32_t>(e / kDayMs) << 27 | static_cast<std::uint32_t>(e % kDayMs);
  } else {
    EpochT = tow_ms;
  }
}

std::uint32_t RtcmRawMsmHeader::GetTOW(std::optional<std::int32_t> leap_secs) const {
  const std::uint8_t sys = MsmSysOfMsgId(MsgID);
  std::int32_t e = static_cast<std::int32_t>(EpochT);
  if (sys == gnss::kSysGLO) {
    e = static_cast<std::int32_t>(EpochT >> 27) * kDayMs +
        static_cast<std::int32_t>(EpochT & 0x7FFFFFF) - GloAheadMs(leap_secs);
  } else if (sys == gnss::kSysBDS) {
    e = static_cast<std::int32_t>(EpochT) + kBdsBehindMs;
  }
  // One correction is enough for the times SetTOW writes. A BeiDou field of 604791000 gives
  // 604805000 and wraps back to 5000.
  if (e < 0) {
    e += kWeekMs;
  } else if (e > kWeekMs - 1) {
    e -= kWeekMs;
  }
  return static_cast<std::uint32_t>(e);
}

bool RtcmRawMsmHeader::GloDayNotGiven() const {
  return MsmSysOfMsgId(MsgID) == gnss::kSysGLO && (EpochT >> 27) == kGloDayNotGiven;
}

std::uint32_t RtcmRawMsmHeader::GetTOWNear(std::uint32_t ref_tow_ms,
                                           std::optional<std::int32_t> leap_secs) const {
  if (!GloDayNotGiven()) return GetTOW(leap_secs);
  // May be negative when the GLONASS day began before the GPS day; the double modulo below takes
  // care of that.
  const std::int64_t tod = (std::int64_t{EpochT & 0x7FFFFFF} - GloAheadMs(leap_secs)) % kDayMs;
  const std::int64_t ref = std::int64_t{ref_tow_ms} % kWeekMs;
  // Brings the difference into 0..86399999, then into plus or minus half a day. Example: tod -1000
  // and ref 86400500 first give 86398500, which becomes -1500, so the result is 86399000, just
  // before the reference and across the day boundary.
  std::int64_t diff = ((tod - ref) % kDayMs + kDayMs) % kDayMs;
  if (diff > kDayMs / 2) diff -= kDayMs;
  return static_cast<std::uint32_t>(((ref + diff) % kWeekMs + kWeekMs) % kWeekMs);
}

foundation::Time RtcmRawMsmHeader::GetGPSTime(const foundation::Time& ref) const {
  if (GloDayNotGiven()) return gnss::GloTOD2Time(ref, EpochT & 0x7FFFFFF);
  return gnss::TOW2Time(ref, GetTOW());
}

void RtcmRawMsmHeader::EncodeGloTime(std::uint8_t dow, std::uint32_t tod_ms) {
  // Here tod_ms must stay below 2^27, or the sum carries into the day.
  EpochT = tod_ms + (static_cast<std::uint32_t>(dow) << 27);
}

RtcmRawMsmHeader::GloTime RtcmRawMsmHeader::ExtractGloTime() const {
  return {static_cast<std::uint8_t>(EpochT >> 27), EpochT & 0x7FFFFFF};
}

int RtcmRawMsmHeader::Encode(foundation::BytesBuilder& out, std::size_t pos) const {
  // 30 bytes are 240 bits, enough for the longest header of 169 + 64 = 233 bits.
  out.CheckSize(pos, 30);
  auto put = [&](std::size_t bit, std::size_t n, std::uint64_t v) { out.SetBitU64(pos, bit, n, v); };
  put(0, 12, MsgID);
  put(12, 12, SatID);
  put(24, 30, EpochT);
  // Sent inverted: the bit is 1 while more messages of the epoch follow. Decode turns it back.
  put(54, 1, EpochEndFlag ? 0 : 1);
  put(55, 3, IODS);
  put(58, 7, 0);
  put(65, 2, ClkSteering);
  put(67, 2, ExternalClk);
  put(69, 1, SmoothingType);
  put(70, 3, SmoothingInterval);
  put(73, 64, SatMask);
  put(137, 32, SignalMask);
  // The counts, not the masks, set the length, so both must match their masks and the product must
  // not exceed 64.
  const int x = SatN * SigN;
  put(kHeaderBits, static_cast<std::size_t>(x), CellMask);
  return kHeaderBits + x;
}

foundation::Result<int> RtcmRawMsmHeader::Decode(std::span<const std::uint8_t> body) {
  using foundation::GetBitU;
  if (body.size() * 8 < kHeaderBits) return foundation::Fail("BUF小于169 bits");
  MsgID = static_cast<std::uint16_t>(GetBitU(body, 0, 12));
  NaviSys = MsmSysOfMsgId(MsgID);
  SatID = static_cast<std::uint16_t>(GetBitU(body, 12, 12));
  EpochT = GetBitU(body, 24, 30);
  EpochEndFlag = GetBitU(body, 54, 1) == 0;
  IODS = static_cast<std::uint8_t>(GetBitU(body, 55, 3));
  ClkSteering = static_cast<std::uint8_t>(GetBitU(body, 65, 2));
  ExternalClk = static_cast<std::uint8_t>(GetBitU(body, 67, 2));
  SmoothingType = static_cast<std::uint8_t>(GetBitU(body, 69, 1));
  SmoothingInterval = static_cast<std::uint8_t>(GetBitU(body, 70, 3));
  SatMask = foundation::GetBitU64(body, 73, 64);
  SatN = static_cast<std::uint8_t>(std::popcount(SatMask));
  SignalMask = GetBitU(body, 137, 32);
  SigN = static_cast<std::uint8_t>(std::popcount(SignalMask));
  const int x = SatN * SigN;
  // Must come before the cell mask is read, since CellMask has room for 64 bits. Ten satellites
  // with seven signals make 70 and fail. After this error or the next one, CellMask and CellN
  // still hold their earlier values.
  if (x > 64) {
    return foundation::Fail(foundation::Sprintf(
        "[%d] number of GNSS Cell Mask(DF396) greater than 64, nsat=%d, nsig=%d", MsgID, SatN,
        SigN));
  }
  if (body.size() * 8 < static_cast<std::size_t>(kHeaderBits + x)) {
    return foundation::Fail(foundation::Sprintf("BUF小于169 + %d bits", x));
  }
  CellMask = x == 0 ? 0 : foundation::GetBitU64(body, kHeaderBits, static_cast<std::size_t>(x));
  CellN = static_cast<std::uint8_t>(std::popcount(CellMask));
  return kHeaderBits + x;
}

void RtcmRawMsmHeader::CloneFrom(const RtcmRawMsmHeader& other) {
  // Saved and restored around the whole copy. SetTOW goes by NaviSys, so the target keeps its own
  // time scale for later writes even though MsgID is now the other header's.
  const std::uint8_t sys = NaviSys;
  *this = other;
  NaviSys = sys;
}

std::string RtcmRawMsmHeader::PrintMask() const {
  const std::uint8_t sys = MsmSysOfMsgId(MsgID);
  const auto sats = ExtractSats();
  const auto sigs = ExtractSigs();
  std::string out = "sat:";
  for (std::uint8_t n : sats) out += foundation::Sprintf("%.2d ", n);
  out += "\r\nsig:";
  for (std::uint8_t s : sigs) out += CodeOf(sys, s) + " ";
  out += "\r\ncell:\n   ";
  for (std::uint8_t s : sigs) out += CodeOf(sys, s) + "\t";
  out += "\r\n";
  const int x = SatN * SigN;
  // Prints one row per satellite. With 2 satellites and 3 signals, k = 3 starts the second row and
  // reads bit 6 - 1 - 3 = 2.
  for (int k = 0; k < x && SigN > 0; ++k) {
    if (k % SigN == 0) out += foundation::Sprintf("%.2d ", sats[static_cast<std::size_t>(k / SigN)]);
    out += foundation::Sprintf("%d\t", static_cast<int>((CellMask >> (x - 1 - k)) & 1u));
    if (k % SigN == SigN - 1) out += "\r\n";
  }
  return out;
}

// The time shown is the raw epoch field, not a GPS time of week; for GLONASS it still contains the
// day bits.
std::string RtcmRawMsmHeader::Details() const {
  const std::uint8_t sys = MsmSysOfMsgId(MsgID);
  std::string out = foundation::Sprintf("msgid:%d, t:%d, Clock Steering/External Clock:%d/%d\r\n",
                                        MsgID, EpochT, ClkSteering, ExternalClk);
  out += foundation::Sprintf("\tSmoothing Type(Interval):%d/%d\r\n", SmoothingType,
                             SmoothingInterval);
  out += "sat:";
  for (std::uint8_t n : ExtractSats()) out += foundation::Sprintf("%.2d ", n);
  out += "\r\nsig:";
  for (std::uint8_t s : ExtractSigs()) out += CodeOf(sys, s) + " ";
  out += "\r\n";
  return out;
}

}  // namespace rtcm
