#pragma once
// Helpers both MSM models share: carrier wavelengths of MSM signal ids, the lock-time indicator
// of a lock time, the fine-range fields of MSM4 and the choice of a satellite's rough range.
// Pure functions over constant tables; any thread.
#include <cstdint>
#include <span>
#include <string>

namespace rtcm {

inline constexpr double kRangeMs = 299792.458;               // metres light travels in 1 ms
inline constexpr double kRoughRangeStep = kRangeMs / 1024;   // 2^-10 ms
inline constexpr double kFinePsrStep4 = kRangeMs / 16777216;  // 2^-24 ms (DF400)
inline constexpr double kFinePhrStep4 = kRangeMs / 536870912;  // 2^-29 ms (DF401, DF405)
inline constexpr double kFinePhrStep7 = kRangeMs / 2147483648.0;  // 2^-31 ms (DF406)

// Carrier wavelength in metres of an MSM signal id of a system (GLONASS by the satellite's
// fixed channel number); 0 when no wavelength is known.
double SigWaveLen(std::uint8_t sys, std::uint8_t sig_id, std::uint8_t sat);

// Satellite numbers against MSM mask positions: an SBAS satellite sits at its RINEX number
// less 19 (position 1 is PRN 120, S20; 39 is PRN 158, S58, and a position past it names no
// satellite: 0), a satellite of any other system at its own number.
std::uint8_t SatNoOfMsmPos(std::uint8_t sys, std::uint8_t pos);
// 0 for a satellite that has no place in a mask.
std::uint8_t MsmPosOfSatNo(std::uint8_t sys, std::uint8_t sat);
// The RINEX satellite text ("G05", "S31") of a mask position; "SNN" past S58.
std::string MsmPosPrnText(std::uint8_t sys, std::uint8_t pos);

// The DF402 indicator (0..15) of a lock time in ms.
std::uint8_t LockTime2Indicator(std::int64_t lock_ms);

// A fine pseudorange (metres) in DF400 units; faults beyond +-292 m.
std::int32_t PsRng1To0_DF400(double metres);
// A fine phase range (metres) in DF401 units; faults beyond +-1171 m.
std::int32_t PhRng1To0_DF401(double metres);

// The rough range (a multiple of kRoughRangeStep) for a satellite's pseudoranges, 0 when none
// can be chosen. Sorts the list in place.
double CalcuRoughRngBySlice(std::span<double> ranges);

}  // namespace rtcm
