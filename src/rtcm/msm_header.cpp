/*
 * Converts an MSM header between its bits and plain fields, and resolves its epoch to a full time.
 * DecodeEx and Encode use the same bit offsets, so a change to one must be made in the other; both
 * give the bit after the cell mask, where the message body begins. Sys has to be set before either
 * runs, because it selects how the 30 time bits are read or written. DecodeTime then works from
 * the stored time fields and the same Sys.
 */
#include "rtcm/msm_header.h"

#include <algorithm>
#include <chrono>

#include "foundation/bytes.h"
#include "foundation/gofmt.h"
#include "gnss/gnss_time.h"
#include "gnss/vocabulary.h"
#include "runtime/logger.h"

namespace rtcm {
namespace {

constexpr std::int64_t kWeekMs = 604800000;
constexpr std::int64_t kDayMs = 86400000;
// Moscow time is 3 h ahead of UTC, and the GPS scale 18 s ahead of UTC.
constexpr std::uint32_t kBdsToGpsMs = 14000;
constexpr std::uint8_t kGloDayNotGiven = 7;

// Indexed by Sys, so the order must match the numeric system codes. String tests the bound first
// and prints an empty name for a code beyond the table.
constexpr const char* kSysNames[] = {"", "GPS", "GLONASS", "GALILEO", "SBAS", "QZSS", "BeiDou"};

std::size_t Pos(std::int64_t start, std::int64_t offset) {
  return static_cast<std::size_t>(start + offset);
}

}  // namespace

foundation::Result<std::int64_t> RtcmMsmHeader::DecodeEx(std::span<const std::uint8_t> block,
                                                         std::int64_t start) {
  using foundation::GetBitU;
  using foundation::GetBitU64;
  MsgId = static_cast<std::uint16_t>(GetBitU(block, Pos(start, 0), 12));
  StaId = static_cast<std::uint16_t>(GetBitU(block, Pos(start, 12), 12));
  // The 30 bits at offset 24 hold either one millisecond count of the week or, for GLONASS, a
  // 3-bit day and a 27-bit time of day. Only the fields of the chosen form are written.
  if (Sys == gnss::kSysGLO) {
    DOW = static_cast<std::uint8_t>(GetBitU(block, Pos(start, 24), 3));
    TOD = GetBitU(block, Pos(start, 27), 27);
  } else if (Sys == gnss::kSysBDS) {
    // Widened to 64 bits before the shift and not wrapped: 604799000 becomes 604813000, past the
    // end of the week.
    TOW = std::uint64_t{GetBitU(block, Pos(start, 24), 30)} + kBdsToGpsMs;
  } else {
    TOW = GetBitU(block, Pos(start, 24), 30);
  }
  Sync = static_cast<std::uint8_t>(GetBitU(block, Pos(start, 54), 1));
  IODS = static_cast<std::uint8_t>(GetBitU(block, Pos(start, 55), 3));
  TimeS = static_cast<std::uint8_t>(GetBitU(block, Pos(start, 58), 7));
  ClkStr = static_cast<std::uint8_t>(GetBitU(block, Pos(start, 65), 2));
  ClkExt = static_cast<std::uint8_t>(GetBitU(block, Pos(start, 67), 2));
  Smooth = static_cast<std::uint8_t>(GetBitU(block, Pos(start, 69), 1));
  SmoothInterval = static_cast<std::uint8_t>(GetBitU(block, Pos(start, 70), 3));

  const std::uint64_t sat_mask = GetBitU64(block, Pos(start, 73), 64);
  const std::uint32_t sig_mask = GetBitU(block, Pos(start, 137), 32);
  // The lists are appended to from index 0, so a reused header must first lose its old ids.
  Sats.fill(0);
  Sigs.fill(0);
  SatN = 0;
  SigN = 0;
  // The mask's first bit is its highest, so id 1 is tested with a shift of 63. Bits 1 and 3 set
  // give Sats {1, 3} and SatN 2.
  for (int n = 1; n <= 64; ++n) {
    if ((sat_mask >> (64 - n)) & 1u) Sats[SatN++] = static_cast<std::uint8_t>(n);
  }
  for (int s = 1; s <= 32; ++s) {
    if ((sig_mask >> (32 - s)) & 1u) Sigs[SigN++] = static_cast<std::uint8_t>(s);
  }
  const int cells = SatN * SigN;
  // The masks allow up to 64 * 32 pairs, so this test must come before the loop that fills the 64
  // entries of CellMask. 13 satellites with 5 signals make 65 and are refused, with SatN and SigN
  // left set.
  if (cells > static_cast<int>(kMsmMaxCells)) {
    return foundation::Fail(foundation::Sprintf(
        "[%d] number of GNSS Cell Mask(DF396) greater than 64, nsat=%d, nsig=%d", MsgId, SatN,
        SigN));
  }
  CellN = 0;
  for (int m = 0; m < cells; ++m) {
    CellMask[m] = static_cast<std::uint8_t>(GetBitU(block, Pos(start, 169 + m), 1));
    // Counts the flags that are set, which is the number of cells the body carries, not the number
    // of pairs.
    CellN = static_cast<std::uint8_t>(CellN + CellMask[m]);
  }
  return start + kMsmHeaderFixedBits + cells;
}

std::int64_t RtcmMsmHeader::Decode(std::span<const std::uint8_t> block) {
  auto r = DecodeEx(block, 0);
  if (!r) {
    runtime::Log()->WarnTypef("rtcm", "err:%s", r.error().text);
    // Cannot be mistaken for a position: success from bit 0 gives at least 169.
    return -1;
  }
  return *r;
}

std::int64_t RtcmMsmHeader::Encode(std::span<std::uint8_t> block, std::int64_t start) const {
  using foundation::SetBitU64;
  SetBitU64(block, Pos(start, 0), 12, MsgId);
  SetBitU64(block, Pos(start, 12), 12, StaId);
  if (Sys == gnss::kSysBDS) {
    SetBitU64(block, Pos(start, 24), 30, static_cast<std::uint32_t>(TOW - kBdsToGpsMs));
  } else if (Sys == gnss::kSysGLO) {
    SetBitU64(block, Pos(start, 24), 3, DOW);
    SetBitU64(block, Pos(start, 27), 27, static_cast<std::uint64_t>(TOD));
  } else {
    SetBitU64(block, Pos(start, 24), 30, TOW);
  }
  SetBitU64(block, Pos(start, 54), 1, Sync);
  SetBitU64(block, Pos(start, 55), 3, IODS);
  SetBitU64(block, Pos(start, 58), 7, TimeS);
  SetBitU64(block, Pos(start, 65), 2, ClkStr);
  SetBitU64(block, Pos(start, 67), 2, ClkExt);
  SetBitU64(block, Pos(start, 69), 1, Smooth);
  SetBitU64(block, Pos(start, 70), 3, SmoothInterval);
  // The whole list is walked; unused entries are 0 and fail the range test. Id 1 sets offset 73
  // and id 64 sets offset 136.
  for (std::uint8_t n : Sats) {
    if (n >= 1 && n <= 64) SetBitU64(block, Pos(start, 73 + n - 1), 1, 1);
  }
  for (std::uint8_t s : Sigs) {
    if (s >= 1 && s <= 32) SetBitU64(block, Pos(start, 137 + s - 1), 1, 1);
  }
  // A header that failed to decode may claim more cells than the mask holds.
  const int cells = std::min<int>(SatN * SigN, kMsmMaxCells);
  for (int m = 0; m < cells; ++m) SetBitU64(block, Pos(start, 169 + m), 1, CellMask[m]);
  return start + kMsmHeaderFixedBits + cells;
}

foundation::Time RtcmMsmHeader::DecodeTime(const foundation::Time& ref) const {
  const foundation::Time r = ref.IsZero() ? gnss::UtcToGps(foundation::Now().UTC()) : ref;
  // BeiDou takes this path too, since its TOW is already on the GPS scale.
  if (Sys != gnss::kSysGLO) return gnss::TOW2Time(r, static_cast<std::uint32_t>(TOW));
  if (DOW == kGloDayNotGiven) {
    // Without a day the time of day is placed in the day nearest to the reference.
    return gnss::GloTOD2Time(r, static_cast<std::uint32_t>(TOD));
  }
  // Placed in the week by the reference's leap seconds, then given those of its own instant,
  // which may lie across a leap from the reference.
  const std::int64_t leap = gnss::GpsUtcLeapSecs(gnss::GpsToUtc(r));
  // Moscow time less 3 h is UTC, and adding the leap seconds gives GPS time. Day 0 at time 0 with
  // 18 leap seconds gives -10782000, which the wrap below turns into 594018000. One wrap is
  // enough, because day 7 was handled above.
  std::int32_t t = static_cast<std::int32_t>(DOW) * static_cast<std::int32_t>(kDayMs) +
                   static_cast<std::int32_t>(TOD) -
                   static_cast<std::int32_t>((gnss::kMoscowOffsetSecs - leap) * 1000);
  if (t < 0) {
    t += static_cast<std::int32_t>(kWeekMs);
  } else if (t >= kWeekMs) {
    t -= static_cast<std::int32_t>(kWeekMs);
  }
  const foundation::Time placed = gnss::TOW2Time(r, static_cast<std::uint32_t>(t));
  return gnss::UtcToGps(placed.Add(std::chrono::seconds(-leap)));
}

std::string RtcmMsmHeader::String() const {
  const char* name = Sys < std::size(kSysNames) ? kSysNames[Sys] : "";
  std::string out = foundation::Sprintf("msgid:%d, satid:%d, sys:%s\r\n", MsgId, StaId, name);
  out += foundation::Sprintf("tow:%d, dow:%d, tod:%d\r\n", TOW, DOW, TOD);
  out += foundation::Sprintf("Sync:%d, IODS:%d, TimeS:%d, ClkStr:%d, ClkEx:%d\r\n", Sync, IODS,
                             TimeS, ClkStr, ClkExt);
  out += foundation::Sprintf("Smooth:%d, SmoothInterval:%d, satN:%d, SigN:%d, CellN:%d\r\n",
                             Smooth, SmoothInterval, SatN, SigN, CellN);
  return out;
}

}  // namespace rtcm
