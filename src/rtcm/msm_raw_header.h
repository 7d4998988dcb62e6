#pragma once
// The header of the raw (integer) MSM model: the RTCM 3 MSM header fields as transmitted, with
// the satellite, signal and cell masks as bit masks.
//
// Mask numbering: satellite n (1..64) is bit 64 - n of SatMask (satellite 1 is the most
// significant bit, sent first); signal s (1..32) is bit 32 - s of SignalMask; cell k of the
// X = SatN * SigN cells (satellite-major, ascending) is bit X - 1 - k of CellMask. SatN, SigN
// and CellN always equal the set bits of their masks. A plain record; one task at a time.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/error.h"
#include "foundation/time_text.h"

namespace rtcm {

// GLONASS messages without their day are held until the stream gives a GPS-scale time or has
// spanned long enough to go by the clock or a reference. A stream whose time never moves would
// reach neither, so the hold is bounded in count as well.
inline constexpr std::size_t kMaxGloNoDayHeld = 1024;

// System number of an MSM message number (1071..1127), 0 for any other.
std::uint8_t MsmSysOfMsgId(int msg_id);

struct RtcmRawMsmHeader {
  std::uint8_t NaviSys = 0;
  std::uint16_t MsgID = 0;
  std::uint16_t SatID = 0;
  std::uint32_t EpochT = 0;  // the 30-bit epoch field as sent (GLONASS: day << 27 | time of day)
  bool EpochEndFlag = false;  // multiple message bit 0
  std::uint8_t IODS = 0;
  std::uint8_t ClkSteering = 0;
  std::uint8_t ExternalClk = 0;
  std::uint8_t SmoothingType = 0;
  std::uint8_t SmoothingInterval = 0;
  std::uint8_t SatN = 0;
  std::uint64_t SatMask = 0;
  std::uint8_t SigN = 0;
  std::uint32_t SignalMask = 0;
  std::uint8_t CellN = 0;
  std::uint64_t CellMask = 0;

  void SetSigMask(std::uint32_t mask);
  void SetSigsToMask(std::initializer_list<std::uint8_t> ids);
  void DelSigFromMask(std::uint8_t id);
  void DelSigsFromMask(std::initializer_list<std::uint8_t> ids);
  // Keeps only the listed signals.
  void DelSigsFromMaskEx(std::initializer_list<std::uint8_t> ids);
  void SetSats(std::span<const std::uint8_t> sats);
  void DelSatsFromMask(std::initializer_list<std::uint8_t> sats);
  // Clears start..end; an end of 0 or below start counts as 64, a start of 0 as 1.
  void DelSatsFromMaskEx(std::uint8_t start, std::uint8_t end);
  // The n-th present satellite of start..end (ranges as above), the last present one when
  // fewer (or n = 0), 0 when none.
  std::uint8_t StatSatOn(std::uint8_t start, std::uint8_t end, int n) const;
  std::vector<std::uint8_t> ExtractSats() const;
  std::vector<std::uint8_t> ExtractSigs() const;

  // Time of week (GPS, ms) into the epoch field for NaviSys, and back by the system of MsgID.
  // GetTOW reads a GLONASS day of 7 ("not given") as it stands; GetTOWNear puts such a time of
  // day into the day that brings it nearest to a GPS time of week the caller knows (its stream's
  // epochs), and GetGPSTime into the day nearest to its reference.
  // GLONASS goes by the GPS-UTC leap seconds of the data's date: `leap_secs` where the caller
  // knows them, else today's count.
  void SetTOW(std::uint32_t tow_ms, std::optional<std::int32_t> leap_secs = std::nullopt);
  std::uint32_t GetTOW(std::optional<std::int32_t> leap_secs = std::nullopt) const;
  std::uint32_t GetTOWNear(std::uint32_t ref_tow_ms,
                           std::optional<std::int32_t> leap_secs = std::nullopt) const;
  bool GloDayNotGiven() const;
  foundation::Time GetGPSTime(const foundation::Time& ref) const;
  void EncodeGloTime(std::uint8_t dow, std::uint32_t tod_ms);
  struct GloTime {
    std::uint8_t dow = 0;
    std::uint32_t tod = 0;
  };
  GloTime ExtractGloTime() const;

  // Writes the header from byte pos (growing the builder to hold 30 bytes from there); gives
  // 169 + SatN * SigN.
  int Encode(foundation::BytesBuilder& out, std::size_t pos) const;
  // Reads the header from a message body (which starts with the message number); gives the
  // bits read. In place: on an error the fields read before it keep their new values.
  foundation::Result<int> Decode(std::span<const std::uint8_t> body);

  // Copies everything but NaviSys.
  void CloneFrom(const RtcmRawMsmHeader& other);
  std::string PrintMask() const;
  std::string Details() const;
};

}  // namespace rtcm
