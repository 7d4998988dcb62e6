#pragma once
// The header of a decoded MSM message: the RTCM 3 MSM header fields in plain numbers, the
// satellite and signal masks as ascending id lists and the cell mask as one flag per
// satellite-signal pair (entry i * SigN + k for satellite position i and signal position k).
// Filled once by its decoder and read afterwards; no lock.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "foundation/error.h"
#include "foundation/time_text.h"

namespace rtcm {

// Bits of the fixed part of an MSM header (message number to signal mask).
inline constexpr std::int64_t kMsmHeaderFixedBits = 169;
inline constexpr std::size_t kMsmMaxCells = 64;

struct RtcmMsmHeader {
  std::uint16_t MsgId = 0;
  std::uint8_t Sys = 0;  // set before decoding; decides how the epoch time is read
  std::uint16_t StaId = 0;
  std::uint64_t TOW = 0;  // ms, GPS scale; BeiDou already plus 14000 and not wrapped
  std::uint8_t DOW = 0;   // GLONASS day of week; 7 when the sender gives none
  std::int64_t TOD = 0;   // GLONASS time of day, ms, Moscow time
  std::uint8_t Sync = 0;
  std::uint8_t IODS = 0;
  std::uint8_t TimeS = 0;
  std::uint8_t ClkStr = 0;
  std::uint8_t ClkExt = 0;
  std::uint8_t Smooth = 0;
  std::uint8_t SmoothInterval = 0;
  std::uint8_t SatN = 0;
  std::array<std::uint8_t, 64> Sats{};
  std::uint8_t SigN = 0;
  std::array<std::uint8_t, 32> Sigs{};
  std::uint8_t CellN = 0;
  std::array<std::uint8_t, 64> CellMask{};

  // Reads the header whose message number starts at bit `start`; the bit after the cell mask,
  // or the DF396 error for more than 64 cells (the lists read so far stay). A block too short
  // for the header raises the bit reader's Fault.
  foundation::Result<std::int64_t> DecodeEx(std::span<const std::uint8_t> block,
                                            std::int64_t start);
  // DecodeEx at bit 0; an error is logged as a warning ("rtcm") and gives -1.
  std::int64_t Decode(std::span<const std::uint8_t> block);
  // Writes the header into a block long enough for it, whose mask area holds zeros; gives
  // start + 169 + SatN * SigN.
  std::int64_t Encode(std::span<std::uint8_t> block, std::int64_t start) const;
  // The epoch on the GPS time scale, resolved against the reference (zero: now plus 18 s).
  foundation::Time DecodeTime(const foundation::Time& ref) const;
  // Four lines describing the header.
  std::string String() const;
};

}  // namespace rtcm
