#pragma once
// The names every GNSS part of the system shares: system numbers and letters, signal ids (the
// RTCM 3 MSM signal id of the system, 1..32) with their RINEX 3 codes, satellite texts and
// number checks, band names and carrier wavelengths. Tables are immutable; every function is
// pure and safe from any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"

namespace gnss {

// System numbers. Row index of the per-system tables is the number itself (0 is no system).
inline constexpr std::uint8_t kSysGPS = 1;
inline constexpr std::uint8_t kSysGLO = 2;
inline constexpr std::uint8_t kSysGAL = 3;
inline constexpr std::uint8_t kSysSBAS = 4;
inline constexpr std::uint8_t kSysQZS = 5;
inline constexpr std::uint8_t kSysBDS = 6;
inline constexpr std::uint8_t kSysCount = 6;

inline constexpr std::size_t kMaxSatPerSys = 64;
inline constexpr std::size_t kSignalSlots = 32;  // slot = signal id - 1

// Letters by system number; index 0 is "_".
inline constexpr std::string_view kSysLetters = "_GRESJC";
// The letter of a system, '_' outside 1..6.
char SysLetter(std::uint8_t sys);

// The largest RTCM 3 payload (1023) plus room for header and CRC.
inline constexpr std::size_t kRtcmFrameBufSize = 1023 + 16;

inline constexpr double kSpeedOfLight = 299792458.0;  // m/s

// The RINEX code of a signal id in the system's own column (SBAS has its own column here);
// empty for an unused id, an id outside 1..32 or a system outside 1..6.
std::string_view SigCodeOf(std::uint8_t sys, std::uint8_t sig_id);

// Satellite text such as "G01", "R27", "S20"; "GNN", "RNN"... outside the ranges, "NNN" for an
// unknown system.
std::string GetPrnStrCode(std::uint8_t sat, std::uint8_t sys);

// Whether a satellite number is valid for its system; the error text names the number.
[[nodiscard]] foundation::Status CheckSatIdInvalid(std::uint8_t sat, std::uint8_t sys);

// The signal id of a RINEX code in a system (0 when the system has no such code).
std::uint8_t SigRinexID2SigV(std::uint8_t sys, std::string_view code);

// Signal ids of a separated list of codes, in text order, unknown codes and empty pieces left
// out, duplicates kept.
std::vector<std::uint8_t> ParseSigCodeText(std::uint8_t sys, std::string_view text,
                                           std::string_view separator);

// Band name of a signal id ("L1", "B2a", "E5B"...), "UN" when not listed.
std::string_view SigiBrandID(std::uint8_t sys, std::uint8_t sig_id);

// GLONASS frequency channel number of slot 1..26; false outside the table.
bool GloChannelNumber(std::uint8_t slot, int& k);

// Carrier wavelength in metres for a system and band class; 0 when the pair has no carrier,
// and for a GLONASS slot outside 1..26 (no channel number).
double GetWaveLength(std::uint8_t sys, std::uint8_t band_class, std::uint8_t sat);

// A satellite of a system, named by its satellite text.
struct GnssObsSign {
  std::uint8_t NaviSys = 0;
  std::uint8_t SatId = 0;

  std::string PrnId() const { return GetPrnStrCode(SatId, NaviSys); }
};

}  // namespace gnss
