#pragma once
// What the two Hemisphere converter plug-ins (RINEX out and RTCM MSM4 out) share: how message
// 16 channels are keyed into epochs, the fixed phase corrections applied to every closed epoch
// and the per-system signal lists read from their configuration.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "foundation/super_value.h"

namespace gnss {

// The epoch key of a time of week in ms: whole tenths of a second (rounded half away from zero)
// times 100; the low 32 bits of that. A time beyond any integer gives key 0.
std::uint32_t HemiEpochKey(double tow_s);

struct HemiPhaseFix {
  std::uint8_t sys;
  std::uint8_t sig_id;
  double cycles;
};
// Quarter- and half-cycle offsets between the receiver's tracking and the signals' reference,
// in the order they are applied (and listed in a RINEX header).
std::span<const HemiPhaseFix> HemiPhaseFixes();

// The signal lists of the keys "bds-sig-wl", "gps-sig-wl", "glo-sig-wl", "glo-sig-fixed",
// "gal-sig-wl" and "qzs-sig-wl".
struct HemiSigLists {
  std::vector<std::uint8_t> bds, gps, glo, glo_fixed, gal, qzs;

  // Replaces the list of every key present; a blank text empties it.
  void Reload(const foundation::SuperValue& conf);
  // The list of a configuration key; empty for an unknown key.
  std::vector<std::uint8_t> ByKey(std::string_view key) const;
};

}  // namespace gnss
