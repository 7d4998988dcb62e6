/*
 * Rounds times of week to integer epoch keys, serves a constant table of phase offsets, and ties
 * each configuration key to its signal list through one table of member pointers, which both
 * loading and lookup walk.
 */
#include "gnss/hemi_plg_settings.h"

#include <cmath>
#include <utility>

#include "foundation/text.h"
#include "gnss/vocabulary.h"

namespace gnss {
namespace {

constexpr HemiPhaseFix kPhaseFixes[] = {
    {kSysBDS, 31, +0.25}, {kSysBDS, 21, +0.25}, {kSysBDS, 18, +0.25}, {kSysBDS, 24, +0.25},
    {kSysGPS, 15, -0.25}, {kSysGPS, 23, -0.25}, {kSysGLO, 3, +0.25},  {kSysGLO, 9, +0.25},
    {kSysGAL, 8, -0.5},   {kSysQZS, 23, -0.25},
};

struct SigKey {
  std::string_view key;
  std::uint8_t sys;
  std::vector<std::uint8_t> HemiSigLists::*list;
};
// Two GLONASS keys share one system for parsing but fill separate lists.
constexpr SigKey kSigKeys[] = {
    {"bds-sig-wl", kSysBDS, &HemiSigLists::bds},
    {"gps-sig-wl", kSysGPS, &HemiSigLists::gps},
    {"glo-sig-wl", kSysGLO, &HemiSigLists::glo},
    {"glo-sig-fixed", kSysGLO, &HemiSigLists::glo_fixed},
    {"gal-sig-wl", kSysGAL, &HemiSigLists::gal},
    {"qzs-sig-wl", kSysQZS, &HemiSigLists::qzs},
};

}  // namespace

std::uint32_t HemiEpochKey(double tow_s) {
  // Whole tenths times 100 ms: going back to seconds first and truncating the milliseconds put
  // about one tenth-second epoch in 120 a millisecond early (12345.3 s became 12345299 ms).
  const double tenths = std::round(tow_s * 10);
  // NaN and infinity fail the first test; the bound keeps the product with 100 below 2^63, so
  // neither cast nor multiplication overflows.
  if (!std::isfinite(tenths) || std::fabs(tenths) >= 9.2e16) return 0;
  // For example, 604799.96 s rounds to 6048000 tenths and gives 604800000, which
  // HemiEpochGatherer::OnFrame turns into key 0 of the next week.
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(tenths) * 100);
}

std::span<const HemiPhaseFix> HemiPhaseFixes() { return kPhaseFixes; }

void HemiSigLists::Reload(const foundation::SuperValue& conf) {
  for (const auto& k : kSigKeys) {
    conf.CheckExistsStrFunc(k.key, [&](std::string_view v) {
      const std::string_view text = foundation::Trim(v);
      std::vector<std::uint8_t> ids;
      if (!text.empty()) ids = ParseSigCodeText(k.sys, text, ",");
      this->*k.list = std::move(ids);
    });
  }
}

std::vector<std::uint8_t> HemiSigLists::ByKey(std::string_view key) const {
  for (const auto& k : kSigKeys) {
    // Returns a copy, so a later Reload leaves the caller's list unchanged.
    if (k.key == key) return this->*k.list;
  }
  return {};
}

}  // namespace gnss
