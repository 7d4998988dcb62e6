#pragma once
// Carrier-to-noise ratio of a message-16 channel from its 12-bit strength count. The decoder
// reads it from tables the build computes with this very function (gen/snr_table_gen.cpp), so
// a table value is the double this expression gives, to the last bit.
#include <cmath>
#include <cstdint>

namespace gnss {

// Counts are scaled by 0.1164 for GPS L2 and by 0.1024 for every other signal.
inline constexpr double kSnrScaleGpsL2 = 0.1164;
inline constexpr double kSnrScaleOther = 0.1024;
inline constexpr std::uint32_t kSnrCounts = 4096;

inline double SnrDbHz(double scale, std::uint32_t count) {
  constexpr double kLog10e = 0.4342944819032518;
  if (count == 0) return 0;  // no count: an absent strength, never -inf
  // Kept in this evaluation order so that results match to the last bit.
  return std::log(scale * static_cast<double>(count) * 1000) * kLog10e * 10;
}

}  // namespace gnss
