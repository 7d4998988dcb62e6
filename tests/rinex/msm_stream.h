#pragma once
// A generated MSM7 stream of GPS, Galileo, QZSS and BeiDou (GLONASS when planned) at 1 Hz, packed field by field
// (not with the code under test), for the RINEX writer tests and benchmark. Every satellite
// climbs at a steady rate; lock times grow with the epochs unless a reset is asked for.
#include <cmath>
#include <cstdint>
#include <vector>

#include "../rtcm/msm_test_util.h"

namespace msmstream {

struct SysPlan {
  int msg;          // MSM7 message number
  std::uint32_t tow_offset_ms;  // subtracted from GPS time of week (BeiDou 14000)
  std::vector<int> sats;
  std::vector<int> sigs;
};

inline std::vector<SysPlan> FourSystems() {
  return {{1077, 0, {2, 5, 9, 12, 17, 21, 25, 29}, {2, 15, 22}},
          {1097, 0, {3, 8, 11, 24, 30}, {2, 14, 22}},
          {1117, 0, {1, 4}, {2, 15}},
          {1127, 14000, {6, 11, 19, 23, 30, 36}, {2, 14}}};
}

// DF407 indicator of a lock time in ms (the smallest minimum not above it).
inline int LockIndicator(std::int64_t t) {
  if (t < 64) return static_cast<int>(t);
  const int b = static_cast<int>(std::floor(std::log2(static_cast<double>(t)))) - 5;
  const std::int64_t i = 32LL * b + (t >> b);
  return static_cast<int>(i > 704 ? 704 : i);
}

struct Reset {
  int epoch;
  int msg;
  int sat;
};

inline void AppendMsm7(std::vector<std::uint8_t>& out, const SysPlan& p, std::uint32_t gps_tow_ms,
                       int k, bool last, const std::vector<Reset>& resets) {
  constexpr double kC = 299792458.0;
  constexpr double kRms = kC / 1000.0;
  msmtest::BitWriter w;
  std::vector<int> cells(p.sats.size() * p.sigs.size(), 1);
  std::uint32_t epoch = gps_tow_ms - p.tow_offset_ms;
  if (p.msg >= 1081 && p.msg <= 1087) {
    // GLONASS: day of week and time of day, Moscow time (UTC + 3 h, GPS - 18 s).
    const std::uint64_t msk = (gps_tow_ms + 604800000ull - 18000 + 3 * 3600000) % 604800000ull;
    epoch = static_cast<std::uint32_t>((msk / 86400000) << 27 | (msk % 86400000));
  }
  msmtest::PutMsmHeader(w, p.msg, epoch, !last, p.sats, p.sigs, cells);
  std::vector<double> range(p.sats.size());
  std::vector<std::int64_t> rough(p.sats.size());
  for (std::size_t i = 0; i < p.sats.size(); ++i) {
    range[i] = 2.1e7 + 1.0e5 * p.sats[i] + 300.0 * k + 0.37 * i;
    rough[i] = std::llround(range[i] / kRms * 1024.0);
  }
  for (auto r : rough) w.U(8, static_cast<std::uint64_t>(r >> 10));
  for (std::size_t i = 0; i < p.sats.size(); ++i) w.U(4, 0);
  for (auto r : rough) w.U(10, static_cast<std::uint64_t>(r & 1023));
  for (std::size_t i = 0; i < p.sats.size(); ++i) w.S(14, 300);
  const auto per_cell = [&](auto&& fn) {
    for (std::size_t i = 0; i < p.sats.size(); ++i) {
      for (std::size_t j = 0; j < p.sigs.size(); ++j) fn(i, j);
    }
  };
  per_cell([&](std::size_t i, std::size_t j) {
    const double fine = (range[i] + 0.25 * static_cast<double>(j)) / kRms - rough[i] / 1024.0;
    w.S(20, std::llround(fine * (1 << 29)));
  });
  per_cell([&](std::size_t i, std::size_t j) {
    const double fine = (range[i] - 0.11 * static_cast<double>(j + 1)) / kRms - rough[i] / 1024.0;
    w.S(24, std::llround(fine * 2147483648.0));
  });
  per_cell([&](std::size_t i, std::size_t) {
    int since = 0;
    for (const auto& r : resets) {
      if (r.msg == p.msg && r.sat == p.sats[i] && r.epoch <= k) since = r.epoch;
    }
    w.U(10, static_cast<std::uint64_t>(LockIndicator((k - since) * 1000LL + (since ? 500 : 5000))));
  });
  per_cell([&](std::size_t, std::size_t) { w.U(1, 0); });
  per_cell([&](std::size_t i, std::size_t j) {
    w.U(10, static_cast<std::uint64_t>((38 + static_cast<int>(j) + p.sats[i] % 7) * 16 + k % 16));
  });
  per_cell([&](std::size_t, std::size_t j) { w.S(15, static_cast<std::int64_t>(j) * 25 - 20); });
  const auto f = w.Frame();
  out.insert(out.end(), f.begin(), f.end());
}

// A 1005 frame with the given ECEF position (0.1 mm units).
inline void Append1005(std::vector<std::uint8_t>& out, double x, double y, double z) {
  msmtest::BitWriter w;
  w.U(12, 1005).U(12, 7).U(6, 0).U(1, 1).U(1, 0).U(1, 0).U(1, 0);
  w.S(38, std::llround(x * 1e4)).U(1, 0).U(1, 0).S(38, std::llround(y * 1e4)).U(2, 0);
  w.S(38, std::llround(z * 1e4));
  const auto f = w.Frame();
  out.insert(out.end(), f.begin(), f.end());
}

// `epochs` epochs at 1 Hz from GPS time of week tow0_ms; a 1005 leads the stream.
inline std::vector<std::uint8_t> Stream(std::uint32_t tow0_ms, int epochs,
                                        const std::vector<SysPlan>& plan = FourSystems(),
                                        const std::vector<Reset>& resets = {}) {
  std::vector<std::uint8_t> out;
  Append1005(out, -2148744.3969, 4426641.2099, 4044655.8564);
  for (int k = 0; k < epochs; ++k) {
    const std::uint32_t tow = (tow0_ms + static_cast<std::uint32_t>(k) * 1000u) % 604800000u;
    for (std::size_t s = 0; s < plan.size(); ++s) {
      AppendMsm7(out, plan[s], tow, k, s + 1 == plan.size(), resets);
    }
  }
  return out;
}

}  // namespace msmstream
