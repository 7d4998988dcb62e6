#pragma once
// The header of a RINEX 3.04 mixed observation file for writers that know their signal lists
// and, at most, the station position: every record a reader requires, blank or zero where the
// data says nothing. DATE is the creation time in UTC, TIME OF FIRST OBS is in GPS time.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/time_text.h"

namespace gnss {

// A SYS / PHASE SHIFT line: the correction, in cycles, applied to one listed code.
struct RinexObsPhaseShift {
  std::uint8_t sys = 0;
  std::string code;  // RINEX code such as "1P"
  double cycles = 0;
};

struct RinexObsHeaderInfo {
  std::string_view program;
  std::string_view run_by;
  foundation::Time created;    // zero: 00010101 000000
  foundation::Time first_obs;  // zero: the line is left out
  std::string sign_lines;      // the SYS / # / OBS TYPES lines
  std::vector<std::uint8_t> systems;  // systems listed, for SYS / PHASE SHIFT
  // Written under their system; a listed system without any gets a line of its letter alone.
  std::vector<RinexObsPhaseShift> phase_shifts;
  std::optional<std::array<double, 3>> approx_xyz;  // ECEF metres of a 1005/1006
  std::uint64_t glo_slots = 0;  // bit slot-1 for each GLONASS slot met
};

std::string RinexObsHeaderText(const RinexObsHeaderInfo& info);

}  // namespace gnss
