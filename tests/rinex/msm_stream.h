#pragma once
// A generated MSM7 stream of GPS, Galileo, QZSS, BeiDou and GLONASS at 1 Hz, packed field by
// field (not with the code under test), for the RINEX writer tests and benchmark. Every
// satellite climbs at a steady rate; lock times grow with the epochs unless a reset is asked
// for. Events bend the steady stream: lock resets, messages left out, satellites left out for a
// while, and epochs whose message of a system is sent as two, split by signal.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "../rtcm/eph_frames.h"
#include "../rtcm/msm_test_util.h"

namespace msmstream {

struct SysPlan {
  int msg;          // MSM7 message number
  std::uint32_t tow_offset_ms;  // subtracted from GPS time of week (BeiDou 14000)
  std::vector<int> sats;
  std::vector<int> sigs;
  std::int64_t leap_ms = 18000;  // GPS - UTC that GLONASS times are sent with
};

inline std::vector<SysPlan> FourSystems() {
  return {{1077, 0, {2, 5, 9, 12, 17, 21, 25, 29}, {2, 15, 22}},
          {1097, 0, {3, 8, 11, 24, 30}, {2, 14, 22}},
          {1117, 0, {1, 4}, {2, 15}},
          {1127, 14000, {6, 11, 19, 23, 30, 36}, {2, 14}}};
}

// GPS and GLONASS, GLONASS last in each epoch (its header carries day and time of day).
inline std::vector<SysPlan> GpsGlonass() {
  return {{1077, 0, {2, 5, 9, 12}, {2, 15}}, {1087, 0, {1, 2, 9, 17, 24}, {2, 8}}};
}

// GLONASS first in each epoch, then GPS and Galileo.
inline std::vector<SysPlan> GloGpsGal() {
  return {{1087, 0, {1, 2, 9, 17, 24}, {2, 8}},
          {1077, 0, {2, 5, 9, 12}, {2, 15, 22}},
          {1097, 0, {3, 8, 11}, {2, 14}}};
}

// GPS, Galileo and GLONASS.
inline std::vector<SysPlan> GpsGalGlo() {
  return {{1077, 0, {2, 5, 9, 12}, {2, 15, 22}},
          {1097, 0, {3, 8, 11}, {2, 14}},
          {1087, 0, {1, 2, 9, 17, 24}, {2, 8}}};
}

// The GLONASS frequency channel of each slot 1..26, as the constellation had it.
inline int GloChannel(int slot) {
  static constexpr int kChannel[] = {1,  -4, 5, 6,  1,  -4, 5, 6, -6, -7, 0, -1, -2,
                                     -7, 0,  -1, 4, -3, 3,  2, 4, -3, 3, 2, -5, 7};
  return slot >= 1 && slot <= 26 ? kChannel[slot - 1] : 0;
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

// A satellite left out of its system's messages for the epochs [from, to).
struct Gap {
  int msg;
  int sat;
  int from;
  int to;
};

struct Events {
  std::vector<Reset> resets;  // lock restarts (0.5 s of lock at that epoch) on every signal
  std::vector<std::pair<int, int>> missing;  // (epoch, message number) not sent
  std::vector<Gap> gaps;
  std::vector<std::pair<int, int>> split;  // (epoch, message number) sent as two messages
  std::uint32_t step_ms = 1000;  // the stream's cadence

  Events Every(std::uint32_t ms) const {
    Events e = *this;
    e.step_ms = ms;
    return e;
  }

  Events Resets(std::vector<Reset> v) const { return With(&Events::resets, std::move(v)); }
  Events Missing(std::vector<std::pair<int, int>> v) const {
    return With(&Events::missing, std::move(v));
  }
  Events Gaps(std::vector<Gap> v) const { return With(&Events::gaps, std::move(v)); }
  Events Split(std::vector<std::pair<int, int>> v) const {
    return With(&Events::split, std::move(v));
  }

 private:
  template <class T>
  Events With(T Events::*member, T v) const {
    Events e = *this;
    e.*member = std::move(v);
    return e;
  }
};

// The 30-bit epoch time field of a message of the plan at a GPS time of week.
inline std::uint32_t EpochField(const SysPlan& p, std::uint32_t gps_tow_ms) {
  constexpr std::int64_t kWeek = 604800000, kDay = 86400000;
  // BeiDou time is 14 s behind: its week starts 14 s after the GPS week does.
  if (p.msg / 10 != 108) {
    return static_cast<std::uint32_t>((std::int64_t{gps_tow_ms} - p.tow_offset_ms + kWeek) % kWeek);
  }
  // Moscow time is 3 h ahead of UTC, which is behind GPS time by the leap seconds.
  const std::int64_t t = (std::int64_t{gps_tow_ms} + 3 * 3600000 - p.leap_ms + kWeek) % kWeek;
  return static_cast<std::uint32_t>((t / kDay) << 27 | (t % kDay));
}

// One MSM7 message of the plan's system holding the given satellites and signals (each a
// subset of the plan's, ascending); values depend only on satellite, signal and epoch.
inline void AppendMsm7Of(std::vector<std::uint8_t>& out, const SysPlan& p,
                         const std::vector<int>& sats, const std::vector<int>& sigs,
                         std::uint32_t gps_tow_ms, int k, bool last, const std::vector<Reset>& resets) {
  constexpr double kC = 299792458.0;
  constexpr double kRms = kC / 1000.0;
  const auto index_of = [](const std::vector<int>& v, int x) {
    return static_cast<std::size_t>(std::find(v.begin(), v.end(), x) - v.begin());
  };
  msmtest::BitWriter w;
  std::vector<int> cells(sats.size() * sigs.size(), 1);
  msmtest::PutMsmHeader(w, p.msg, EpochField(p, gps_tow_ms), !last, sats, sigs, cells);
  std::vector<double> range(sats.size());
  std::vector<std::int64_t> rough(sats.size());
  for (std::size_t i = 0; i < sats.size(); ++i) {
    range[i] = 2.1e7 + 1.0e5 * sats[i] + 300.0 * k + 0.37 * static_cast<double>(index_of(p.sats, sats[i]));
    rough[i] = std::llround(range[i] / kRms * 1024.0);
  }
  const bool glonass = p.msg / 10 == 108;
  for (auto r : rough) w.U(8, static_cast<std::uint64_t>(r >> 10));
  for (int s : sats) w.U(4, glonass ? static_cast<std::uint64_t>(GloChannel(s) + 7) : 0);
  for (auto r : rough) w.U(10, static_cast<std::uint64_t>(r & 1023));
  for (std::size_t i = 0; i < sats.size(); ++i) w.S(14, 300);
  const auto per_cell = [&](auto&& fn) {
    for (std::size_t i = 0; i < sats.size(); ++i) {
      for (int sig : sigs) fn(i, static_cast<double>(index_of(p.sigs, sig)));
    }
  };
  per_cell([&](std::size_t i, double j) {
    const double fine = (range[i] + 0.25 * j) / kRms - static_cast<double>(rough[i]) / 1024.0;
    w.S(20, std::llround(fine * (1 << 29)));
  });
  per_cell([&](std::size_t i, double j) {
    const double fine = (range[i] - 0.11 * (j + 1)) / kRms - static_cast<double>(rough[i]) / 1024.0;
    w.S(24, std::llround(fine * 2147483648.0));
  });
  per_cell([&](std::size_t i, double) {
    int since = 0;
    for (const auto& r : resets) {
      if (r.msg == p.msg && r.sat == sats[i] && r.epoch <= k) since = r.epoch;
    }
    w.U(10, static_cast<std::uint64_t>(LockIndicator((k - since) * 1000LL + (since ? 500 : 5000))));
  });
  per_cell([&](std::size_t, double) { w.U(1, 0); });
  per_cell([&](std::size_t i, double j) {
    w.U(10, static_cast<std::uint64_t>((38 + static_cast<int>(j) + sats[i] % 7) * 16 + k % 16));
  });
  per_cell([&](std::size_t, double j) { w.S(15, static_cast<std::int64_t>(j) * 25 - 20); });
  const auto f = w.Frame();
  out.insert(out.end(), f.begin(), f.end());
}

inline void AppendMsm7(std::vector<std::uint8_t>& out, const SysPlan& p, std::uint32_t gps_tow_ms,
                       int k, bool last, const std::vector<Reset>& resets) {
  AppendMsm7Of(out, p, p.sats, p.sigs, gps_tow_ms, k, last, resets);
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

// A GLONASS 1020 frame of a slot with its frequency channel, so that a reader of the MSM4 made
// from the stream (which carries no channel) knows the slot's wavelengths.
inline void Append1020(std::vector<std::uint8_t>& out, int slot) {
  auto fields = rtcm::testing::Glo1020();
  for (auto& f : fields) {
    if (f.pos == 12) f.v = slot;
    if (f.pos == 18) f.v = GloChannel(slot) + 7;
  }
  const auto frame = rtcm::testing::EphFrame(360, fields);
  out.insert(out.end(), frame.begin(), frame.end());
}

// A whole frame (good CRC) of a GPS MSM7 message of one satellite, multiple-message bit set,
// whose body is cut short: its header reads, its cells do not.
inline std::vector<std::uint8_t> CutMsm7(std::uint32_t gps_tow_ms, int sat) {
  const SysPlan p{1077, 0, {sat}, {2}};
  std::vector<std::uint8_t> whole;
  AppendMsm7Of(whole, p, p.sats, p.sigs, gps_tow_ms, 0, false, {});
  // 24 bytes: the 170 header bits and a little of the 116 the cells need.
  return rtcm::testing::Frame(std::vector<std::uint8_t>(whole.begin() + 3, whole.begin() + 27));
}

// The stream with every GLONASS MSM frame's day of week set to 7 (not given), as receivers
// that send only the time of day do; the checksums are made anew.
inline std::vector<std::uint8_t> WithoutGloDay(std::vector<std::uint8_t> stream) {
  std::vector<std::uint8_t> out;
  for (auto f : msmtest::SplitFrames(stream)) {
    const int msg = (f[3] << 4) | (f[4] >> 4);
    if (msg / 10 == 108) {
      f[6] |= 0xE0;  // day of week: the 3 bits after message number and station id
      const std::uint32_t crc = foundation::CRC24QBuf(std::span(f).first(f.size() - 3));
      f[f.size() - 3] = static_cast<std::uint8_t>(crc >> 16);
      f[f.size() - 2] = static_cast<std::uint8_t>(crc >> 8);
      f[f.size() - 1] = static_cast<std::uint8_t>(crc);
    }
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// `epochs` epochs from GPS time of week tow0_ms, 1 s apart unless the events say otherwise; a 1005 (and a 1020 per GLONASS
// satellite) lead the stream.
inline std::vector<std::uint8_t> Stream(std::uint32_t tow0_ms, int epochs,
                                        const std::vector<SysPlan>& plan, const Events& ev) {
  std::vector<std::uint8_t> out;
  Append1005(out, -2148744.3969, 4426641.2099, 4044655.8564);
  for (const SysPlan& p : plan) {
    if (p.msg / 10 != 108) continue;
    for (int s : p.sats) Append1020(out, s);
  }
  const auto has = [](const std::vector<std::pair<int, int>>& v, int k, int msg) {
    return std::find(v.begin(), v.end(), std::pair<int, int>{k, msg}) != v.end();
  };
  for (int k = 0; k < epochs; ++k) {
    const std::uint32_t tow = (tow0_ms + static_cast<std::uint32_t>(k) * ev.step_ms) % 604800000u;
    // Messages of this epoch: the system, its satellites and signals.
    struct Msg {
      const SysPlan* plan;
      std::vector<int> sats, sigs;
    };
    std::vector<Msg> msgs;
    for (const SysPlan& p : plan) {
      if (has(ev.missing, k, p.msg)) continue;
      std::vector<int> sats;
      for (int s : p.sats) {
        const bool away = std::any_of(ev.gaps.begin(), ev.gaps.end(), [&](const Gap& g) {
          return g.msg == p.msg && g.sat == s && k >= g.from && k < g.to;
        });
        if (!away) sats.push_back(s);
      }
      if (sats.empty()) continue;
      if (has(ev.split, k, p.msg) && p.sigs.size() > 1) {
        const auto half = static_cast<std::ptrdiff_t>(p.sigs.size() / 2);
        msgs.push_back({&p, sats, {p.sigs.begin(), p.sigs.begin() + half}});
        msgs.push_back({&p, sats, {p.sigs.begin() + half, p.sigs.end()}});
      } else {
        msgs.push_back({&p, sats, p.sigs});
      }
    }
    for (std::size_t m = 0; m < msgs.size(); ++m) {
      AppendMsm7Of(out, *msgs[m].plan, msgs[m].sats, msgs[m].sigs, tow, k, m + 1 == msgs.size(),
                   ev.resets);
    }
  }
  return out;
}

inline std::vector<std::uint8_t> Stream(std::uint32_t tow0_ms, int epochs,
                                        const std::vector<SysPlan>& plan = FourSystems(),
                                        const std::vector<Reset>& resets = {}) {
  return Stream(tow0_ms, epochs, plan, Events().Resets(resets));
}

}  // namespace msmstream
