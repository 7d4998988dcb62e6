// End to end: one consistent RTCM stream (GPS ephemerides, a 1005 station and MSM7 code ranges
// computed from those ephemerides for that station) goes through a plug-in list into an
// observation file and a navigation file; Debian's rnx2rtkp must place the station from our two
// files alone. Any fault in the epoch times, ranges, signal columns, header or ephemeris lines
// shows as a missing or wrong position.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include <unistd.h>

#include "msm_stream.h"
#include "nav_test_util.h"
#include "plugin/plug_loader.h"
#include "rinex/plg_nav_file.h"
#include "rinex/plg_obs_file.h"
#include "support/loaded_plugs.h"

namespace {

using namespace navtest;
using Vec = std::array<double, 3>;

constexpr char kRnx2rtkp[] = "/usr/bin/rnx2rtkp";
constexpr double kC = 299792458.0;
constexpr double kMu = 3.986005e14;
constexpr double kOmegaE = 7.2921151467e-5;
constexpr double kGpsPi = 3.1415926535898;
constexpr double kSemi = kGpsPi / 2147483648.0;  // one unit of a 2^-31 semicircle angle
const Vec kStation = {-2148744.3969, 4426641.2099, 4044655.8564};
// GPS week 2194 (broadcast 146), Wednesday 18:00:00: night at the station, so the models the
// solver applies for the atmosphere (which the generated ranges leave out) stay small.
constexpr std::uint32_t kTow = 324000;
constexpr std::int64_t kToe16 = kTow / 16;
constexpr std::int64_t kSqrtA = 2702000000;  // 2^-19 m^1/2: a 26560 km orbit
constexpr std::int64_t kIncl = 644245094;    // 0.3 semicircles

struct Orbit {
  int prn;
  std::int64_t omega0;  // 2^-31 semicircles
  std::int64_t m0;
};

// Circular orbit, no clock, no corrections: position in the earth-fixed frame at GPS time of
// week t, following the broadcast-orbit equations.
Vec SatPos(const Orbit& o, double t) {
  const double a = std::pow(static_cast<double>(kSqrtA) / 524288.0, 2);
  const double tk = t - static_cast<double>(kToe16 * 16);
  const double u = static_cast<double>(o.m0) * kSemi + std::sqrt(kMu / (a * a * a)) * tk;
  const double big_omega = static_cast<double>(o.omega0) * kSemi - kOmegaE * (tk + kToe16 * 16.0);
  const double i = static_cast<double>(kIncl) * kSemi;
  const double xp = a * std::cos(u), yp = a * std::sin(u);
  return {xp * std::cos(big_omega) - yp * std::cos(i) * std::sin(big_omega),
          xp * std::sin(big_omega) + yp * std::cos(i) * std::cos(big_omega), yp * std::sin(i)};
}

double Norm(const Vec& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Geometric range for a signal received at t, with the earth's turn during the flight.
double Range(const Orbit& o, double t) {
  double tau = 0.07;
  double rho = 0;
  for (int k = 0; k < 8; ++k) {
    const Vec s = SatPos(o, t - tau);
    const double th = kOmegaE * tau;
    const Vec r = {std::cos(th) * s[0] + std::sin(th) * s[1] - kStation[0],
                   -std::sin(th) * s[0] + std::cos(th) * s[1] - kStation[1], s[2] - kStation[2]};
    rho = Norm(r);
    tau = rho / kC;
  }
  return rho;
}

double ElevationDeg(const Orbit& o) {
  const Vec s = SatPos(o, kTow);
  const Vec d = {s[0] - kStation[0], s[1] - kStation[1], s[2] - kStation[2]};
  const double up = (d[0] * kStation[0] + d[1] * kStation[1] + d[2] * kStation[2]) / Norm(kStation);
  return std::asin(up / Norm(d)) * 180.0 / kGpsPi;
}

// Satellites spread over six planes, kept when well above the station's horizon.
std::vector<Orbit> VisibleOrbits() {
  std::vector<Orbit> out;
  for (int plane = 0; plane < 6 && out.size() < 8; ++plane) {
    for (int slot = 0; slot < 8 && out.size() < 8; ++slot) {
      const Orbit o{static_cast<int>(out.size()) + 1,
                    static_cast<std::int64_t>((-1.0 + plane / 3.0) * 2147483648.0),
                    static_cast<std::int64_t>((-1.0 + slot / 4.0) * 2147483648.0)};
      if (ElevationDeg(o) > 25) out.push_back(o);
    }
  }
  return out;
}

std::vector<std::uint8_t> EphFrameOf(const Orbit& o) {
  auto f = rtcm::testing::Gps1019();
  const auto set = [&](int pos, std::int64_t v) {
    for (auto& x : f) {
      if (x.pos == pos) x.v = v;
    }
  };
  set(12, o.prn);
  for (int pos : {34, 72, 80, 96, 128, 144, 192, 208, 240, 304, 352, 400, 416, 448, 472}) set(pos, 0);
  set(56, kToe16);
  set(288, kToe16);
  set(160, o.m0);
  set(256, kSqrtA);
  set(320, o.omega0);
  set(368, kIncl);
  return rtcm::testing::EphFrame(488, f);
}

void AppendGpsMsm7(std::vector<std::uint8_t>& out, const std::vector<Orbit>& orbits, std::uint32_t tow) {
  constexpr double kRms = kC / 1000.0;
  std::vector<int> sats;
  for (const auto& o : orbits) sats.push_back(o.prn);
  msmtest::BitWriter w;
  msmtest::PutMsmHeader(w, 1077, tow * 1000, false, sats, {2}, std::vector<int>(sats.size(), 1));
  std::vector<double> range;
  std::vector<std::int64_t> rough;
  for (const auto& o : orbits) {
    range.push_back(Range(o, tow));
    rough.push_back(std::llround(range.back() / kRms * 1024.0));
  }
  for (auto r : rough) w.U(8, static_cast<std::uint64_t>(r >> 10));
  for (std::size_t i = 0; i < rough.size(); ++i) w.U(4, 0);
  for (auto r : rough) w.U(10, static_cast<std::uint64_t>(r & 1023));
  for (std::size_t i = 0; i < rough.size(); ++i) w.S(14, 0);
  for (std::size_t i = 0; i < rough.size(); ++i) {
    w.S(20, std::llround((range[i] / kRms - rough[i] / 1024.0) * (1 << 29)));
  }
  for (std::size_t i = 0; i < rough.size(); ++i) {
    w.S(24, std::llround((range[i] / kRms - rough[i] / 1024.0) * 2147483648.0));
  }
  for (std::size_t i = 0; i < rough.size(); ++i) w.U(10, 500);
  for (std::size_t i = 0; i < rough.size(); ++i) w.U(1, 0);
  for (std::size_t i = 0; i < rough.size(); ++i) w.U(10, 45 * 16);
  for (std::size_t i = 0; i < rough.size(); ++i) w.S(15, 0);
  const auto f = w.Frame();
  out.insert(out.end(), f.begin(), f.end());
}

class RinexSppPeer : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(d_); }
  const fs::path d_ = Dir("spp");
};

TEST_F(RinexSppPeer, Rnx2rtkpPlacesTheStationFromOurFiles) {
  ASSERT_EQ(::access(kRnx2rtkp, X_OK), 0) << kRnx2rtkp << " is missing: install Debian's rtklib";
  const auto orbits = VisibleOrbits();
  ASSERT_GE(orbits.size(), 6u);
  std::vector<std::uint8_t> stream;
  for (const auto& o : orbits) {
    const auto f = EphFrameOf(o);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  msmstream::Append1005(stream, kStation[0], kStation[1], kStation[2]);
  for (std::uint32_t k = 0; k < 10; ++k) AppendGpsMsm7(stream, orbits, kTow + k);

  const fs::path& d = d_;
  const std::string list = R"([{"id":"spp_obs","type":"gnss.rtcm.rinex.v3.obs.file","conf":{"filename":")" +
                           (d / "obs.rnx").string() +
                           R"("}},{"id":"spp_nav","type":"gnss.rtcm.rinex.v3.eph.file","conf":{"filename":")" +
                           (d / "nav.rnx").string() + R"(","start_utc_time":"2022-01-26 17:59:42"}}])";
  const test_support::LoadedPlugs plugs(list);
  ASSERT_EQ(plugs.Count(), 2);
  auto obs = std::dynamic_pointer_cast<rinex::ProjGNSSRTCMRinexV3ObsFilePlug>(plugin::FindPluginByID("spp_obs"));
  auto nav = std::dynamic_pointer_cast<rinex::ProjGNSSRTCMRinexV3EphFilePlug>(plugin::FindPluginByID("spp_nav"));
  ASSERT_TRUE(obs && nav);
  obs->ConfigClock([] { return Time::FromCivil(2022, 1, 26, 17, 59, 42, 0, Zone::UTC()); });
  const auto block = plugin::MakeByteBlock(stream);
  ASSERT_TRUE(obs->DispatchData("", {}, block, {}).has_value());
  ASSERT_TRUE(nav->DispatchData("", {}, block, {}).has_value());
  obs->CloseCurrentFile().wait();
  nav->CloseCurrentFile();

  const fs::path pos = d / "out.pos";
  const std::string cmd = std::string(kRnx2rtkp) + " -p 0 -e -o " + pos.string() + " " +
                          (d / "obs.rnx").string() + " " + (d / "nav.rnx").string() + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::istringstream lines(ReadText(pos));
  int solutions = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '%') continue;
    std::istringstream in(line);
    std::string date, tod;
    Vec x{};
    ASSERT_TRUE(in >> date >> tod >> x[0] >> x[1] >> x[2]) << line;
    const Vec diff = {x[0] - kStation[0], x[1] - kStation[1], x[2] - kStation[2]};
    EXPECT_LT(Norm(diff), 20.0) << line;
    ++solutions;
  }
  EXPECT_EQ(solutions, 10) << ReadText(pos) << ReadText(d / "obs.rnx");
}

}  // namespace
