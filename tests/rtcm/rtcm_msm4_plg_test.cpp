// The MSM-to-MSM4 re-encoding plug-in: hand-made MSM4 streams for the epoch and frame rules,
// the generator's MSM7 fixture re-encoded and decoded back, and Debian's rtklib convbin
// reading the MSM7 input and our MSM4 output with the same loss-of-lock marks (the peer test
// fails when convbin is missing).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <csignal>
#include <cstdio>
#include <chrono>

#include "../rinex/msm_stream.h"
#include "../rinex/stray_rows.h"
#include "gnss/obs_epoch.h"
#include "msm_test_util.h"
#include "plugin/plug_loader.h"
#include "rec_test_util.h"
#include "rtcm/msm_raw_codec.h"
#include "rtcm/msm_raw_epoch.h"
#include "rtcm/msm_signal.h"
#include "rtcm/plg_rtcm_msm4.h"
#include "runtime/monitor.h"
#include "runtime/workers.h"
#include "support/eventually.h"
#include "support/loaded_plugs.h"
#include "support/temp_dir.h"

namespace rtcm {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing::Append;
using testing::Msm4;
using testing::Other;

constexpr std::string_view kSinkType = "test.rtcm.rtcm_msm4.sink";
const bool kSinkRegistered = [] {
  (void)runtime::RegisterCreate(kSinkType, [] { return runtime::MakeOwner<testing::SinkPlug>(); });
  return true;
}();

struct Rig {
  // Released once the rig goes, so a run repeated in the process finds neither plug-in as
  // this one left them.
  std::shared_ptr<const test_support::LoadedPlugs> loaded;
  std::shared_ptr<PlgGnssRTCM2Msm4> plg;
  std::shared_ptr<testing::SinkPlug> sink;
};

// A plug-in list of a sink and a converter "<id>" configured with `members`.
Rig MakeRig(const std::string& id, const std::string& members, int syncflag = 1) {
  const std::string list = R"([{"id":")" + id + R"(_sink","type":")" + std::string(kSinkType) +
                           R"("},{"id":")" + id + R"(","type":"gnss.utils.rtcm.2msm4","conf":{)" +
                           R"("syncflag":)" + std::to_string(syncflag) + R"(,"output":")" + id +
                           R"(_sink")" + (members.empty() ? "" : ",") + members + "}}]";
  Rig rig;
  rig.loaded = std::make_shared<const test_support::LoadedPlugs>(list);
  EXPECT_EQ(rig.loaded->Count(), 2) << list;
  rig.sink = std::dynamic_pointer_cast<testing::SinkPlug>(plugin::FindPluginByID(id + "_sink"));
  rig.plg = std::dynamic_pointer_cast<PlgGnssRTCM2Msm4>(plugin::FindPluginByID(id));
  return rig;
}

void Feed(Rig& rig, const Bytes& in, std::size_t block) {
  for (std::size_t at = 0; at < in.size(); at += block) {
    Bytes part(in.begin() + static_cast<std::ptrdiff_t>(at),
               in.begin() + static_cast<std::ptrdiff_t>(std::min(in.size(), at + block)));
    EXPECT_TRUE(rig.plg->DispatchData("", {}, std::any(plugin::MakeByteBlock(part)), {}));
  }
}

Bytes Output(const Rig& rig) {
  Bytes all;
  for (const Bytes& b : rig.sink->Blocks()) Append(all, b);
  return all;
}

struct Out {
  int id;
  std::uint32_t tow;
  bool end;
  std::vector<std::uint8_t> sats;
  bool operator==(const Out&) const = default;
};

std::vector<Out> Decode(const Bytes& stream) {
  std::vector<Out> out;
  for (const Bytes& f : msmtest::SplitFrames(stream)) {
    RtcmRawMsm4 m;
    EXPECT_TRUE(m.DecodeMsm(f));
    out.push_back({m.Header.MsgID, m.Header.GetTOW(), m.Header.EpochEndFlag,
                   m.Header.ExtractSats()});
  }
  return out;
}

Bytes Cat(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& p : parts) Append(all, p);
  return all;
}

// A stream's start: three epochs of one GPS frame each, a second apart, ending a second before
// `tow`. A stream's first messages are held until three epochs agree (one or two could be
// strays); after these, what follows goes as the stream goes.
Bytes Lead(std::uint32_t tow) {
  Bytes out;
  for (std::uint32_t k = 3; k >= 1; --k) Append(out, Msm4(1074, tow - k * 1000, false, {1}));
  return out;
}

// The frames sent at `tow` or later: those of a Lead before it left out.
std::vector<Out> From(std::vector<Out> out, std::uint32_t tow) {
  std::erase_if(out, [tow](const Out& o) { return o.tow < tow; });
  return out;
}

constexpr std::uint32_t kT = 100000;           // GPS time of week, ms
constexpr std::uint32_t kBdsT = kT - 14000;    // the same instant on BeiDou time
// Tuesday, and its GLONASS epoch field without the day (day 7: not given).
constexpr std::uint32_t kTue = 2 * 86400000 + kT;
constexpr std::uint32_t kGloNoDay = 7u << 27 | (kTue + 3 * 3600000 - 18000) % 86400000;

TEST(PlgRtcmMsm4, EpochsFramesAndFilters) {
  const std::vector<std::uint8_t> s37 = {3, 7};
  struct Case {
    const char* name;
    std::string members;
    Bytes in;
    std::size_t block;
    std::vector<Out> want;
    // The frames' time, a stream's start (Lead) sent before them; 0: they are the start.
    std::uint32_t at = kT;
  };
  const std::vector<Case> cases = {
      {"GPS then BeiDou in one epoch", "",
       Cat({Msm4(1074, kT, true), Msm4(1124, kBdsT, false)}), 1000,
       {{1074, kT, false, s37}, {1124, kT, true, s37}}},
      // The BeiDou frame carried the end flag; with BeiDou filtered out the GPS frame must end
      // the epoch.
      {"end flag moves to the last frame sent", R"("navisys-filter":"G")",
       Cat({Msm4(1074, kT, true), Msm4(1124, kBdsT, false)}), 1000, {{1074, kT, true, s37}}},
      {"SBAS stays SBAS", "", Msm4(1104, kT, false), 1000, {{1104, kT, true, s37}}},
      // The GLONASS day is not given: the epoch under way places it, and the frame goes out
      // with that day in one epoch with the GPS frame.
      {"GLONASS day not given", "",
       Cat({Msm4(1074, kTue, true), Msm4(1084, kGloNoDay, false)}), 1000,
       {{1074, kTue, false, s37}, {1084, kTue, true, s37}}, kTue},
      // The same with the GLONASS frame first in the stream: the GPS frame that follows places
      // it, never the clock, once the epochs after it show it is the stream's.
      {"stream starts with GLONASS without its day", "",
       Cat({Msm4(1084, kGloNoDay, true), Msm4(1074, kTue, false), Msm4(1074, kTue + 1000, false),
            Msm4(1074, kTue + 2000, false)}),
       1000,
       {{1074, kTue, false, s37},
        {1084, kTue, true, s37},
        {1074, kTue + 1000, true, s37},
        {1074, kTue + 2000, true, s37}},
       0},
      {"station, ephemeris and MSM5 dropped", "",
       Cat({Other(1005, 19), Other(1019, 61), Msm4(1075, kT, true), Msm4(1074, kT, false, {5}),
            Other(1006, 21)}),
       1000, {{1074, kT, true, {5}}}},
      // No end flag between two times: the first epoch goes out when the second arrives; the
      // second stays open.
      {"a new time closes the epoch", "",
       Cat({Msm4(1074, kT, true, {3}), Msm4(1074, kT + 1000, true, {9})}), 1000,
       {{1074, kT, true, {3}}}},
      {"frames cut between blocks", "",
       Cat({Msm4(1074, kT, true), Msm4(1094, kT, false, {11}), Msm4(1074, kT + 1000, false)}),
       5, {{1074, kT, false, s37}, {1094, kT, true, {11}}, {1074, kT + 1000, true, s37}}},
      // The epoch after the damaged one lies two steps on: the epochs after it show the
      // stream going on there, not a stray, and it goes out with them.
      {"damaged frame skipped", "",
       Cat({testing::BadCrc(Msm4(1074, kT, false)), Msm4(1074, kT + 1000, false, {4}),
            Msm4(1074, kT + 2000, false, {4}), Msm4(1074, kT + 3000, false, {4})}),
       1000,
       {{1074, kT + 1000, true, {4}}, {1074, kT + 2000, true, {4}}, {1074, kT + 3000, true, {4}}}},
      {"signal list without the only signal", R"("gps-sig-wl":"2W")", Msm4(1074, kT, false),
       1000, {}},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig = MakeRig("rtcm_msm4_case" + std::to_string(k++), c.members);
    ASSERT_TRUE(rig.plg && rig.sink);
    Feed(rig, c.at == 0 ? c.in : Cat({Lead(c.at), c.in}), c.block);
    EXPECT_EQ(From(Decode(Output(rig)), c.at), c.want);
    // Every block handed on ends at a frame boundary.
    for (const Bytes& b : rig.sink->Blocks()) {
      std::size_t len = 0;
      for (const Bytes& f : msmtest::SplitFrames(b)) len += f.size();
      EXPECT_EQ(len, b.size());
    }
  }
}

// GLONASS without its day waits for the stream's time; a stream whose time never moves must
// not be held without end (it never reaches the span after which the clock places it).
TEST(PlgRtcmMsm4, GlonassWithoutItsDayAtOneTimeIsNotHeldWithoutEnd) {
  Rig rig = MakeRig("rtcm_msm4_glo_one_time", "");
  ASSERT_TRUE(rig.plg && rig.sink);
  constexpr int kFrames = 3000;
  const Bytes frame = Msm4(1084, kGloNoDay, false);
  Bytes in;
  for (int i = 0; i < kFrames; ++i) Append(in, frame);
  Feed(rig, in, 4096);
  const std::vector<Out> out = Decode(Output(rig));
  ASSERT_EQ(out.size(), std::size_t{kFrames});
  // Every frame goes out in the one day the clock chose for the first.
  for (const Out& o : out) EXPECT_EQ(o.tow, out.front().tow);
}

// A GPS stray two days ahead inside an epoch, before the GLONASS message of a stream that sends
// no GLONASS day: the stray neither closes the epoch under way nor places the GLONASS message,
// so every epoch goes out once, whole and on its day.
TEST(PlgRtcmMsm4, StrayDoesNotPlaceGlonassWithoutItsDay) {
  const auto plan = msmstream::GpsGlonass();
  const auto tow = [](int k) { return kTue + static_cast<std::uint32_t>(k) * 1000u; };
  Bytes in = msmstream::Stream(tow(0), 2, plan);
  msmstream::AppendMsm7(in, plan[0], tow(2), 2, false, {});
  msmstream::AppendMsm7(in, plan[0], tow(2) + 2 * 86400000u, 2, false, {});
  msmstream::AppendMsm7(in, plan[1], tow(2), 2, true, {});
  Append(in, msmstream::Stream(tow(3), 2, plan));
  Rig rig = MakeRig("rtcm_msm4_stray_glo", "");
  ASSERT_TRUE(rig.plg && rig.sink);
  Feed(rig, msmstream::WithoutGloDay(in), 1000);
  const std::vector<std::uint8_t> gps(plan[0].sats.begin(), plan[0].sats.end());
  const std::vector<std::uint8_t> glo(plan[1].sats.begin(), plan[1].sats.end());
  std::vector<Out> want;
  for (int k = 0; k < 5; ++k) {
    want.push_back({1074, tow(k), false, gps});
    want.push_back({1084, tow(k), true, glo});
  }
  EXPECT_EQ(Decode(Output(rig)), want);
}

// A stream of GLONASS alone, without its day, going on after a gap of two hours, or with its
// next epoch about the distance at which a message is taken for a stray (an hour, a second
// either side) after its last: its own epochs at the new time tell that it goes on there, and
// every epoch is sent once, on its day.
TEST(PlgRtcmMsm4, GlonassAloneWithoutItsDayGoingOnAfterAGap) {
  const std::vector<msmstream::SysPlan> plan = {{1087, 0, {1, 2, 9, 17, 24}, {2, 8}}};
  const auto tow = [](int k) { return kTue + static_cast<std::uint32_t>(k) * 1000u; };
  // Added to the time epoch 20 would have had: the epochs are this and a second apart.
  for (const std::uint32_t gap : {2 * 3600000u, 3598000u, 3599000u, 3600000u}) {
    SCOPED_TRACE(gap);
    Rig rig = MakeRig("rtcm_msm4_glo_gap", "");
    ASSERT_TRUE(rig.plg && rig.sink);
    Feed(rig,
         msmstream::WithoutGloDay(Cat(
             {msmstream::Stream(tow(0), 20, plan), msmstream::Stream(tow(20) + gap, 10, plan)})),
         1000);
    // Only the clock gives the first epoch its day: times are compared from the first.
    std::vector<std::uint32_t> from_first;
    const auto out = Decode(Output(rig));
    ASSERT_FALSE(out.empty());
    for (const Out& o : out) from_first.push_back((o.tow + 604800000u - out[0].tow) % 604800000u);
    std::vector<std::uint32_t> want;
    for (int k = 0; k < 20; ++k) want.push_back(tow(k) - tow(0));
    for (int k = 20; k < 30; ++k) want.push_back(tow(k) + gap - tow(0));
    EXPECT_EQ(from_first, want);
  }
}

// A stream of GLONASS alone, without its day, that starts with one GPS stray frame, or two a
// second apart, two days and five hours ahead: the GLONASS epochs agree with each other by their
// time of day and are the stream. They go out at once, a second apart as sent, never placed by
// the strays, and nothing at the strays' time goes out.
TEST(PlgRtcmMsm4, StraysAtTheStartOfGlonassAloneWithoutItsDay) {
  const std::vector<msmstream::SysPlan> plan = {{1087, 0, {1, 2, 9, 17, 24}, {2, 8}}};
  const msmstream::SysPlan gps = msmstream::GpsGlonass()[0];
  constexpr std::uint32_t kAhead = 2 * 86400000 + 5 * 3600000;
  constexpr int kEpochs = 30;
  for (const int strays : {1, 2}) {
    SCOPED_TRACE(std::to_string(strays) + " strays");
    Bytes in;
    for (int k = 0; k < strays; ++k) {
      msmstream::AppendMsm7(in, gps, kTue + kAhead + static_cast<std::uint32_t>(k) * 1000, k,
                            false, {});
    }
    Append(in, msmstream::Stream(kTue, kEpochs, plan));
    Rig rig = MakeRig("rtcm_msm4_glo_alone_strays" + std::to_string(strays), "");
    ASSERT_TRUE(rig.plg && rig.sink);
    Feed(rig, msmstream::WithoutGloDay(in), 1000);
    // Only the clock gives GLONASS alone its day: times are compared from the first.
    const auto out = Decode(Output(rig));
    ASSERT_EQ(out.size(), std::size_t{kEpochs});
    for (std::size_t k = 0; k < out.size(); ++k) {
      EXPECT_EQ(out[k].id, 1084);
      EXPECT_TRUE(out[k].end);
      EXPECT_EQ((out[k].tow + 604800000u - out[0].tow) % 604800000u, k * 1000);
    }
  }
}

// A stream of GPS and of GLONASS without its day that really goes on far from where it was (a
// receiver restarted a day later): the GLONASS message that follows the first GPS message at
// the new time cannot tell a stray from the stream going on, so it waits with it; the stream is
// kept at its new time from its first epoch there, GLONASS on its day, instead of being dropped
// for ever as a run of strays. One or two stray frames before the stream's first epoch are
// dropped: no epoch of their own, and the stream's GLONASS is not placed by them.
TEST(PlgRtcmMsm4, StreamGoingOnFarFromWhereItWasIsKept) {
  constexpr std::uint32_t kDay = 86400000;
  const auto plan = msmstream::GpsGlonass();
  const auto tow = [](int k) { return kTue + static_cast<std::uint32_t>(k) * 1000u; };
  const std::vector<std::uint8_t> gps(plan[0].sats.begin(), plan[0].sats.end());
  const std::vector<std::uint8_t> glo(plan[1].sats.begin(), plan[1].sats.end());
  struct Case {
    const char* name;
    Bytes in;
    std::vector<Out> want_first;  // before the epochs of the stream at its new time
    std::uint32_t new_tow;        // the stream's first epoch at its new time
  };
  // One GPS frame two days ahead, and two a second apart, before the stream.
  Bytes stray, strays;
  msmstream::AppendMsm7(stray, plan[0], tow(0) + 2 * kDay, 0, false, {});
  msmstream::AppendMsm7(strays, plan[0], tow(0) + 2 * kDay, 0, false, {});
  msmstream::AppendMsm7(strays, plan[0], tow(1) + 2 * kDay, 1, false, {});
  std::vector<Out> before;
  for (int k = 0; k < 3; ++k) {
    before.push_back({1074, tow(k), false, gps});
    before.push_back({1084, tow(k), true, glo});
  }
  const std::vector<Case> cases = {
      {"restarted a day later",
       Cat({msmstream::Stream(tow(0), 3, plan), msmstream::Stream(tow(3) + kDay, 4, plan)}),
       before, tow(3) + kDay},
      {"a day and a half hour later",
       Cat({msmstream::Stream(tow(0), 3, plan),
            msmstream::Stream(tow(3) + kDay + 1800000, 4, plan)}),
       before, tow(3) + kDay + 1800000},
      // Nothing came before a stray at the start: only what follows tells it from the stream.
      {"the stream starts with a stray", Cat({stray, msmstream::Stream(tow(0), 4, plan)}), {},
       tow(0)},
      {"the stream starts with two strays a second apart",
       Cat({strays, msmstream::Stream(tow(0), 4, plan)}), {}, tow(0)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig = MakeRig("rtcm_msm4_far_on" + std::to_string(n++), "");
    ASSERT_TRUE(rig.plg && rig.sink);
    Feed(rig, msmstream::WithoutGloDay(c.in), 1000);
    std::vector<Out> want = c.want_first;
    for (std::uint32_t k = 0; k < 4; ++k) {
      want.push_back({1074, c.new_tow + k * 1000, false, gps});
      want.push_back({1084, c.new_tow + k * 1000, true, glo});
    }
    EXPECT_EQ(Decode(Output(rig)), want);
  }
}

// cell (tow, sys, sat, slot) -> (pseudorange m, phase cycles, CNR, lock field as sent)
using Cells = std::map<std::tuple<std::uint32_t, int, int, int>,
                       std::tuple<double, double, double, int>>;

Cells CellsOf(const Bytes& stream, bool msm7) {
  Cells out;
  for (const Bytes& f : msmtest::SplitFrames(stream)) {
    std::unique_ptr<RtcmRawMsm> m;
    const int id = (f[3] << 4) | (f[4] >> 4);
    if (id % 10 == 7 && msm7) {
      m = std::make_unique<RtcmRawMsm7>();
    } else if (id % 10 == 4 && !msm7) {
      m = std::make_unique<RtcmRawMsm4>();
    } else {
      continue;
    }
    EXPECT_TRUE(m->DecodeMsm(f));
    gnss::GnssXqObsEpoch e;
    WriteMsm2XqObsEx(e, *m);
    std::map<std::pair<int, int>, int> lock;
    m->RangeObs([&](const RtcmRawSatSigObs& c) { lock[{c.SatId, c.SigId - 1}] = c.LktV; });
    const int sys = m->GetHeader().NaviSys;
    for (int sat = 1; sat <= 64; ++sat) {
      const gnss::GnssXqObs* o =
          e.GetRawObs(static_cast<std::uint8_t>(sys), static_cast<std::uint8_t>(sat));
      if (o == nullptr) continue;
      for (int i = 0; i < 32; ++i) {
        if (!o->IsPresent(static_cast<std::uint8_t>(i))) continue;
        out[{m->GetHeader().GetTOW(), sys, sat, i}] = {o->PsRngV[i], o->PhRngV[i],
                                                      static_cast<double>(o->Cnr[i]),
                                                      lock[{sat, i}]};
      }
    }
  }
  return out;
}

// A fine pseudorange of exactly 0 is a range on the rough-range grid, not a missing one: the
// cell goes out with its range, phase, strength and lock.
TEST(PlgRtcmMsm4, CellOnTheRoughRangeGridKept) {
  Rig rig = MakeRig("rtcm_msm4_fine_zero", "");
  ASSERT_TRUE(rig.plg && rig.sink);
  const Bytes in = Msm4(1074, kT, false, {3, 7}, 2003, 0);
  Feed(rig, Cat({Lead(kT), in}), 1000);
  const Cells src = CellsOf(in, false);
  ASSERT_EQ(src.size(), 2u);
  Cells got = CellsOf(Output(rig), false);
  std::erase_if(got, [](const auto& cell) { return std::get<0>(cell.first) < kT; });
  ASSERT_EQ(got.size(), src.size());
  for (const auto& [key, v] : src) {
    const auto it = got.find(key);
    ASSERT_NE(it, got.end());
    EXPECT_DOUBLE_EQ(std::get<0>(it->second), std::get<0>(v));
    const double d = std::get<1>(it->second) - std::get<1>(v);  // whole cycles may move
    EXPECT_NEAR(d, std::round(d), 0.01);
    EXPECT_EQ(std::get<2>(it->second), std::get<2>(v));
    EXPECT_EQ(std::get<3>(it->second), std::get<3>(v));
  }
}

// The generator's MSM7 stream (made by str2str from its MSM4 truth), with station and
// ephemeris frames in between, re-encoded: every MSM7 number becomes its MSM4 number, the same
// cells come back (or only the listed ones), pseudoranges to the MSM4 step and phases off by
// one fixed whole number of cycles per cell.
TEST(PlgRtcmMsm4, Msm7FixtureComesBackAsMsm4) {
  const fs::path dir = fs::path(NRU_TEST_DATA_DIR) / "rtcm/msm";
  Bytes in;
  for (const Bytes& f : msmtest::SplitFrames(msmtest::ReadFile((dir / "msm7.rtcm3").string()))) {
    Append(in, Other(1005, 19));
    Append(in, f);
    Append(in, Other(1019, 61));
  }
  const Cells src = CellsOf(in, true);
  ASSERT_FALSE(src.empty());
  struct Case {
    const char* name;
    std::string members;
    std::set<int> gps_slots;  // empty: every slot
    bool bd3;                 // BeiDou satellites 17 to 64 kept
  };
  const std::vector<Case> cases = {
      {"all", R"("bd3-enable":1)", {}, true},
      {"gps 1C", R"("gps-sig-wl":"1C","bd3-enable":1)", {1}, true},
      {"BeiDou-3 dropped by default", "", {}, false},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig = MakeRig("rtcm_msm4_fix" + std::to_string(k++), c.members);
    ASSERT_TRUE(rig.plg);
    Feed(rig, in, 333);
    const Bytes out = Output(rig);
    std::set<int> ids;
    for (const Bytes& f : msmtest::SplitFrames(out)) ids.insert(testing::MsgId(f));
    EXPECT_EQ(ids, (std::set<int>{1074, 1094, 1114, 1124}));
    const Cells got = CellsOf(out, false);
    std::map<std::tuple<int, int, int>, double> offset;
    std::set<std::pair<int, int>> locks;  // (DF407 in, DF402 out)
    std::size_t want = 0;
    for (const auto& [key, v] : src) {
      const auto& [tow, sys, sat, slot] = key;
      if ((sys == 1 && !c.gps_slots.empty() && !c.gps_slots.contains(slot)) ||
          (sys == 6 && sat >= 17 && !c.bd3)) {
        EXPECT_FALSE(got.contains(key)) << sat << " " << slot;
        continue;
      }
      ++want;
      const auto it = got.find(key);
      if (it == got.end()) {
        ADD_FAILURE() << "missing " << tow << " " << sys << " " << sat << " " << slot;
        continue;
      }
      EXPECT_NEAR(std::get<0>(it->second), std::get<0>(v), 0.02);
      const double d = std::get<1>(it->second) - std::get<1>(v);
      EXPECT_NEAR(d, std::round(d), 0.01);
      const auto [o, fresh] = offset.try_emplace({sys, sat, slot}, std::round(d));
      if (!fresh) {
        EXPECT_EQ(o->second, std::round(d)) << "phase jump " << sys << " " << sat;
      }
      EXPECT_NEAR(std::get<2>(it->second), std::get<2>(v), 1.0);
      // The MSM4 indicator is the DF402 step of the MSM7 lock time.
      const int lock7 = std::get<3>(v);
      EXPECT_EQ(std::get<3>(it->second), LockTime2Indicator(LockTimeOfDF407(
                                             static_cast<std::uint16_t>(lock7))))
          << sat << " " << slot << " DF407 " << lock7;
      locks.emplace(lock7, std::get<3>(it->second));
    }
    EXPECT_EQ(got.size(), want);
    // The fixture's lock times of about 1 s and 2 s.
    EXPECT_TRUE(locks.contains({190, 5}) && locks.contains({222, 6}));
  }
}

TEST(PlgRtcmMsm4, QueuedConversionAndRelease) {
  Rig rig = MakeRig("rtcm_msm4_queued", "", 0);
  ASSERT_TRUE(rig.plg);
  EXPECT_EQ(rig.plg->taskkey_convert(), "rtcm_msm4_queued_convert");
  Feed(rig, Cat({Lead(kT), Msm4(1074, kT, true), Msm4(1124, kBdsT, false)}), 7);
  ASSERT_TRUE(testing::DrainGroup(runtime::GroupKey(rig.plg->taskkey_convert())));
  EXPECT_EQ(From(Decode(Output(rig)), kT).size(), 2u);

  const std::string recv = "plugin_" + std::to_string(rig.plg->PlugDNA()) + "_recv";
  EXPECT_NE(runtime::DefaultMonitorCenter().Find(recv), nullptr);
  ASSERT_TRUE(rig.plg->OnObjectNotify({}, runtime::kNotifyRelease, {}).has_value());
  const auto st = rig.plg->DispatchData("", {}, std::any(plugin::MakeByteBlock({1, 2})), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "插件已经被释放!");
  EXPECT_EQ(runtime::DefaultMonitorCenter().Find(recv), nullptr);
  const auto bad = rig.plg->OnObjectNotify({}, runtime::kNotifyConfig, std::any(1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "非法的JSON配置");
}

// A stream of one or two whole epochs, or a few seconds of GLONASS alone without its day (the
// clock gives it its day), then nothing until the plug-in is released: what was held only to
// tell the stream from strays, or to wait for the stream's day, goes out before the output
// goes; a stray before it does not.
TEST(PlgRtcmMsm4, ShortStreamHeldAtTheStartGoesOutAtRelease) {
  const auto plan = msmstream::GpsGlonass();
  const std::vector<msmstream::SysPlan> glo_plan = {{1087, 0, {1, 2, 9, 17, 24}, {2, 8}}};
  const std::vector<std::uint8_t> gps(plan[0].sats.begin(), plan[0].sats.end());
  const std::vector<std::uint8_t> glo(plan[1].sats.begin(), plan[1].sats.end());
  const std::vector<std::uint8_t> glo_alone(glo_plan[0].sats.begin(), glo_plan[0].sats.end());
  Bytes stray;
  msmstream::AppendMsm7(stray, plan[0], kTue + 2 * 86400000u, 0, false, {});
  const auto at = [](int k) { return kTue + static_cast<std::uint32_t>(k) * 1000u; };
  const auto both = [&](int epochs) {
    std::vector<Out> want;
    for (int k = 0; k < epochs; ++k) {
      want.push_back({1074, at(k), false, gps});
      want.push_back({1084, at(k), true, glo});
    }
    return want;
  };
  std::vector<Out> five_glo;
  for (int k = 0; k < 5; ++k) five_glo.push_back({1084, at(k), true, glo_alone});
  struct Case {
    const char* name;
    Bytes in;
    std::vector<Out> want;
  };
  const std::vector<Case> cases = {
      {"one epoch", msmstream::Stream(kTue, 1, plan), both(1)},
      {"two epochs", msmstream::Stream(kTue, 2, plan), both(2)},
      {"a stray, then two epochs", Cat({stray, msmstream::Stream(kTue, 2, plan)}), both(2)},
      {"five seconds of GLONASS alone without its day",
       msmstream::WithoutGloDay(msmstream::Stream(kTue, 5, glo_plan)), five_glo},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig = MakeRig("rtcm_msm4_short" + std::to_string(n++), "");
    ASSERT_TRUE(rig.plg && rig.sink);
    // The clock stands on the stream's day: 18 s behind its GPS time.
    rig.plg->ConfigClock([] {
      return foundation::Time::FromCivil(2024, 2, 6, 0, 1, 22, 0, foundation::Zone::UTC());
    });
    Feed(rig, c.in, 1000);
    ASSERT_TRUE(rig.plg->OnObjectNotify({}, runtime::kNotifyRelease, {}).has_value());
    EXPECT_EQ(Decode(Output(rig)), c.want);
  }
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// convbin reads an MSM7 stream and our MSM4 of it: the same epochs and phases are there with
// the same loss-of-lock marks (the generator's epochs have one lock reset). `tr` is convbin's
// approximate time, which places the stream's times of week.
void ExpectConvbinLliAgree(const fs::path& src, const test_support::TempDir& tmp,
                           const std::string& id, const std::string& tr = "2024/02/06 07:33:00") {
  ASSERT_TRUE(fs::exists("/usr/bin/convbin")) << "Debian's rtklib convbin is not installed";
  Rig rig = MakeRig(id, R"("bd3-enable":1)");
  ASSERT_TRUE(rig.plg);
  Feed(rig, msmtest::ReadFile(src.string()), 1000);
  const Bytes out = Output(rig);
  {
    std::ofstream f(tmp.path() / "out.rtcm3", std::ios::binary);
    f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  }
  if (src != tmp.path() / "in.rtcm3") fs::copy_file(src, tmp.path() / "in.rtcm3");
  for (const char* name : {"in", "out"}) {
    const std::string cmd = "cd " + tmp.path().string() + " && /usr/bin/convbin -r rtcm3 -tr " +
                            tr + " -v 3.04 -od -os -o " + name + ".obs " + name + ".rtcm3 > " +
                            name + ".log 2>&1";
    ASSERT_TRUE(msmtest::Run(cmd)) << ReadAll(tmp.path() / (std::string(name) + ".log"));
  }
  const auto a = msmtest::ReadRinexObs((tmp.path() / "in.obs").string());
  const auto b = msmtest::ReadRinexObs((tmp.path() / "out.obs").string());
  const auto epochs = [](const msmtest::RinexObs& obs) {
    std::set<std::int64_t> times;
    for (const auto& [key, v] : obs) times.insert(std::get<0>(key));
    return times;
  };
  EXPECT_EQ(epochs(b), epochs(a));
  int phases = 0, marked = 0;
  for (const auto& [key, v] : a) {
    const auto& [t, sat, type] = key;
    if (type[0] != 'L') continue;
    const auto it = b.find(key);
    if (it == b.end()) {
      ADD_FAILURE() << "missing " << sat << " " << type << " at " << t;
      continue;
    }
    EXPECT_EQ(it->second.lli, v.lli) << sat << " " << type << " at " << t;
    ++phases;
    marked += v.lli & 1;
  }
  EXPECT_GT(phases, 0);
  EXPECT_GT(marked, 0) << "the lock reset is marked";
}

TEST(PlgRtcmMsm4Peer, ConvbinSeesTheSameLossOfLock) {
  const test_support::TempDir tmp("rtcm_msm4_peer");
  ExpectConvbinLliAgree(fs::path(NRU_TEST_DATA_DIR) / "rtcm/msm/msm7.rtcm3", tmp,
                        "rtcm_msm4_peer");
}

// A stream across the end of GPS week 2300 (Saturday 2024-02-10, 24:00 GPS time) whose epoch
// at time of week 0 carries a lock reset on a GPS and a BeiDou satellite: every epoch goes out,
// the one at 00:00:00 too, and the resets are marked at that epoch, not a second later.
TEST(PlgRtcmMsm4Peer, WeekChangeEpochAtTimeOfWeekZero) {
  const test_support::TempDir tmp("rtcm_msm4_week");
  constexpr int kEpochs = 10;
  const Bytes in = msmstream::Stream(604'795'000u, kEpochs, msmstream::FourSystems(),
                                     {{5, 1077, 5}, {5, 1127, 19}});
  {
    std::ofstream f(tmp.path() / "in.rtcm3", std::ios::binary);
    f.write(reinterpret_cast<const char*>(in.data()), static_cast<std::streamsize>(in.size()));
  }
  ExpectConvbinLliAgree(tmp.path() / "in.rtcm3", tmp, "rtcm_msm4_week", "2024/02/10 23:59:50");
  const auto obs = msmtest::ReadRinexObs((tmp.path() / "out.obs").string());
  const std::int64_t week_start =
      foundation::Time::FromCivil(2024, 2, 11, 0, 0, 0, 0, foundation::Zone::UTC()).Unix();
  std::set<std::int64_t> times;
  std::set<std::string> marked_at_zero;
  for (const auto& [key, v] : obs) {
    const auto& [t, sat, type] = key;
    times.insert(t);
    if (type[0] == 'L' && t == week_start && (v.lli & 1) != 0) marked_at_zero.insert(sat);
  }
  EXPECT_EQ(times.size(), static_cast<std::size_t>(kEpochs));
  EXPECT_TRUE(times.contains(week_start));
  EXPECT_EQ(marked_at_zero, (std::set<std::string>{"C19", "G05"}));
}

// Data of 2016, when GPS time ran 17 s ahead of UTC, and data across the leap second at its
// end (UTC's 23:59:60 fell at GPS 2017-01-01 00:00:17, the start of week 1930; from then on
// 18 s): GPS, Galileo and GLONASS in each epoch, whichever system leads. Each epoch goes out as
// one group of frames with one end flag, GLONASS in it: convbin reads each time once, with
// every pseudorange of the input at it.
TEST(PlgRtcmMsm4Peer, GlonassOfDataBefore2017StaysInItsEpoch) {
  ASSERT_TRUE(fs::exists("/usr/bin/convbin")) << "Debian's rtklib convbin is not installed";
  struct Piece {
    std::uint32_t tow_ms;
    int epochs;
    std::int64_t leap_ms;
  };
  const struct {
    const char* name;
    const char* tr;
    std::vector<Piece> pieces;
  } kCases[] = {
      // 2016-06-01 10:00:00 GPS time is a Wednesday.
      {"2016", "2016/06/01 09:59:50", {{(3 * 86400 + 10 * 3600) * 1000u, 20, 17000}}},
      // The leap second itself, which GLONASS time of day cannot show, is left out.
      {"leap", "2016/12/31 23:59:59", {{5000, 12, 17000}, {18000, 10, 18000}}},
  };
  for (const auto& c : kCases) {
    for (const auto& order : {msmstream::GpsGalGlo(), msmstream::GloGpsGal()}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(order[0].msg));
      const test_support::TempDir tmp(std::string("rtcm_msm4_") + c.name);
      Rig rig = MakeRig(std::string("rtcm_msm4_") + c.name, "");
      ASSERT_TRUE(rig.plg);
      Bytes in;
      int epochs = 0;
      for (const Piece& piece : c.pieces) {
        auto plan = order;
        for (auto& p : plan) p.leap_ms = piece.leap_ms;
        const Bytes part = msmstream::Stream(piece.tow_ms, piece.epochs, plan);
        in.insert(in.end(), part.begin(), part.end());
        epochs += piece.epochs;
      }
      Feed(rig, in, 1000);
      for (const auto& [name, bytes] : {std::pair{"in", in}, std::pair{"out", Output(rig)}}) {
        std::ofstream f(tmp.path() / (std::string(name) + ".rtcm3"), std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
        f.close();
        const std::string cmd = "cd " + tmp.path().string() + " && /usr/bin/convbin -r rtcm3 -tr " +
                                c.tr + " -v 3.04 -o " + name + ".obs " + name + ".rtcm3 > " + name +
                                ".log 2>&1";
        ASSERT_TRUE(msmtest::Run(cmd)) << ReadAll(tmp.path() / (std::string(name) + ".log"));
      }
      const std::string text = ReadAll(tmp.path() / "out.obs");
      std::size_t lines = 0;
      for (std::size_t p = text.find("\n> "); p != std::string::npos;
           p = text.find("\n> ", p + 1)) {
        ++lines;
      }
      EXPECT_EQ(lines, static_cast<std::size_t>(epochs))
          << text.substr(text.find("END OF HEADER"), 3000);
      const auto a = msmtest::ReadRinexObs((tmp.path() / "in.obs").string());
      const auto b = msmtest::ReadRinexObs((tmp.path() / "out.obs").string());
      int ranges = 0;
      for (const auto& [key, v] : a) {
        const auto& [t, sat, type] = key;
        if (type[0] != 'C') continue;
        const auto it = b.find(key);
        ASSERT_NE(it, b.end()) << "missing " << sat << " " << type << " at " << t;
        EXPECT_NEAR(it->second.v, v.v, 0.05) << sat << " " << type << " at " << t;
        ranges += sat[0] == 'R' ? 1 : 0;
      }
      EXPECT_EQ(ranges, epochs * 5 * 2);  // five GLONASS satellites, two signals
    }
  }
}

// Has convbin read our output `out`, written into `dir` as out.rtcm3, into `dir`/out.obs; `tr`
// is the approximate time it is told ("yyyy/mm/dd hh:mm:ss"). False, with its log, when it fails.
bool ConvbinReads(const Bytes& out, const fs::path& dir, const std::string& tr) {
  {
    std::ofstream f(dir / "out.rtcm3", std::ios::binary);
    f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  }
  const std::string cmd = "cd " + dir.string() + " && /usr/bin/convbin -r rtcm3 -tr " + tr +
                          " -v 3.04 -o out.obs out.rtcm3 > out.log 2>&1";
  const bool ran = msmtest::Run(cmd);
  EXPECT_TRUE(ran) << ReadAll(dir / "out.log");
  return ran;
}

// A stream of GPS and of GLONASS without its day that starts with one stray frame, or two a
// second apart, two days ahead: convbin reads every epoch of the stream once from our output,
// each with its GPS and GLONASS satellites, and nothing at the strays' time.
TEST(PlgRtcmMsm4Peer, StraysAtTheStartGiveNoEpochAndPlaceNoGlonass) {
  ASSERT_TRUE(fs::exists("/usr/bin/convbin")) << "Debian's rtklib convbin is not installed";
  constexpr int kEpochs = 30;
  constexpr std::uint32_t kTwoDays = 2 * 86400000;
  const auto plan = msmstream::GpsGlonass();
  for (const int strays : {1, 2}) {
    SCOPED_TRACE(std::to_string(strays) + " strays");
    const test_support::TempDir tmp("rtcm_msm4_start_strays");
    Rig rig = MakeRig("rtcm_msm4_start_strays", "");
    ASSERT_TRUE(rig.plg);
    Bytes in;
    for (int k = 0; k < strays; ++k) {
      msmstream::AppendMsm7(in, plan[0], kTue + kTwoDays + static_cast<std::uint32_t>(k) * 1000,
                            k, false, {});
    }
    Append(in, msmstream::Stream(kTue, kEpochs, plan));
    Feed(rig, msmstream::WithoutGloDay(in), 1000);
    // 2024-02-06 is a Tuesday: the stream begins at 00:01:40 GPS time on it.
    ASSERT_TRUE(ConvbinReads(Output(rig), tmp.path(), "2024/02/06 00:00:00"));
    const std::string text = ReadAll(tmp.path() / "out.obs");
    int lines = 0, whole = 0, first = 0;
    std::istringstream body(text.substr(text.find("END OF HEADER")));
    for (std::string line; std::getline(body, line);) {
      if (!line.starts_with("> ")) continue;
      ++lines;
      // Flag 0, 4 GPS and 5 GLONASS satellites (convbin pads the line with blanks).
      whole += line.substr(29, 6) == "  0  9" ? 1 : 0;
      first += line.starts_with("> 2024 02 06 00 01 40.0") ? 1 : 0;
    }
    EXPECT_EQ(lines, kEpochs) << text.substr(text.find("END OF HEADER"), 1500);
    EXPECT_EQ(whole, kEpochs);
    EXPECT_EQ(first, 1);
  }
}

// A GPS time of week of the stray rows' week to the nearest second, as the reader of convbin's
// output gives times.
std::int64_t UnixOfRowTow(std::uint32_t tow) {
  return foundation::Time::FromCivil(2024, 2, 4, 0, 0, 0, 0, foundation::Zone::UTC()).Unix() +
         (tow + 500) / 1000;
}

// The epochs convbin (which reads forward only) reads in a re-encoded stream of the stray rows'
// week, by their times (UnixOfRowTow).
std::set<std::int64_t> ConvbinEpochs(const Bytes& out) {
  std::set<std::int64_t> got;
  const test_support::TempDir tmp("rtcm_msm4_strays");
  if (!ConvbinReads(out, tmp.path(), "2024/02/06 07:33:00")) return got;
  for (const auto& [key, v] : msmtest::ReadRinexObs((tmp.path() / "out.obs").string())) {
    got.insert(std::get<0>(key));
  }
  return got;
}

// The times of the epochs a re-encoded stream sends, in order: each ends with the frame that
// has the multiple-message bit 0.
std::vector<std::uint32_t> SentEpochs(const Bytes& out) {
  std::vector<std::uint32_t> sent;
  for (const Out& o : Decode(out)) {
    if (o.end) sent.push_back(o.tow);
  }
  return sent;
}

// Stray frames anywhere in a stream cost only themselves in the re-encoder too: its output,
// the same however the bytes are cut, read by convbin (which reads forward only) holds every
// real epoch and nothing at a stray's time, and sends each real epoch once, in order. A real gap and a jump the stream goes on from are
// re-encoded whole.
TEST(PlgRtcmMsm4Peer, StraysAnywhereCostOnlyThemselves) {
  ASSERT_TRUE(fs::exists("/usr/bin/convbin")) << "Debian's rtklib convbin is not installed";
  const auto unix_of = UnixOfRowTow;
  int n = 0;
  for (const strayrows::Row& row : strayrows::Rows(kTue - kT + 8 * 3600000)) {
    SCOPED_TRACE(row.name);
    const Bytes in = strayrows::All(row);
    Bytes out;
    for (const std::size_t cut : {in.size(), std::size_t{1024}, std::size_t{1}}) {
      SCOPED_TRACE("cut " + std::to_string(cut));
      Rig rig = MakeRig("rtcm_msm4_strays" + std::to_string(n++), "");
      ASSERT_TRUE(rig.plg);
      Feed(rig, in, cut);
      if (cut == in.size()) {
        out = Output(rig);
      } else {
        EXPECT_EQ(Output(rig), out);
      }
    }
    const std::set<std::int64_t> got = ConvbinEpochs(out);
    std::set<std::int64_t> want;
    for (const std::uint32_t t : row.real) want.insert(unix_of(t));
    EXPECT_EQ(got, want);
    for (const std::uint32_t t : row.strays) {
      if (!want.contains(unix_of(t))) {
        EXPECT_FALSE(got.contains(unix_of(t))) << t;
      }
    }
    // Each real epoch sent once, in order, as one group of frames: a stray at a real epoch's
    // time is no second epoch there.
    EXPECT_EQ(SentEpochs(out), row.real);
  }
}

// A source that stays connected and falls silent where frames are held to be judged: once the
// silence has lasted the stream clock's wait on the plug-in's clock, its timer has them judged
// as the end of input would, with no release and no more data. Every real epoch goes out once,
// in order, nothing at a stray's time, and convbin reads them all.
TEST(PlgRtcmMsm4Peer, FramesHeldWhenTheStreamFallsSilentGoOutAfterTheWait) {
  ASSERT_TRUE(fs::exists("/usr/bin/convbin")) << "Debian's rtklib convbin is not installed";
  const std::uint32_t t0 = kTue - kT + 8 * 3600000;
  std::vector<strayrows::Row> rows = strayrows::SilenceRows(t0);
  // Only the clock gives GLONASS alone without its day its day, after ten seconds of it or a
  // silence: five seconds of it are held for it until the silence.
  const std::vector<msmstream::SysPlan> glo_alone = {{1087, 0, {1, 2, 9, 17, 24}, {2, 8}}};
  rows.push_back({"silent after five seconds of GLONASS alone without its day",
                  {{msmstream::WithoutGloDay(msmstream::Stream(t0, 5, glo_alone)), t0}},
                  strayrows::Times(t0, 5),
                  {}});
  int n = 0;
  for (const int syncflag : {1, 0}) {
    for (const strayrows::Row& row : rows) {
      SCOPED_TRACE(row.name + ", syncflag " + std::to_string(syncflag));
      auto clock_ns = std::make_shared<std::atomic<std::int64_t>>(
          foundation::Time::FromCivil(2024, 2, 6, 8, 0, 0, 0, foundation::Zone::UTC()).UnixNano());
      Rig rig = MakeRig("rtcm_msm4_silence" + std::to_string(n++), "", syncflag);
      ASSERT_TRUE(rig.plg);
      rig.plg->ConfigClock([clock_ns] {
        return foundation::Time::FromUnix(0, clock_ns->load(), foundation::Zone::UTC());
      });
      Feed(rig, strayrows::All(row), 1024);
      // With syncflag 0 the blocks wait on the plug-in's group: once they are converted, the
      // conversion has heard the last on the clock as it stood, and the silence starts there.
      ASSERT_TRUE(runtime::DefaultWorkers().WaitForFuncDone(rig.plg->taskkey_convert(),
                                                            std::chrono::seconds(30), [] {}));
      // Past any wait the clock's rule gives these streams.
      clock_ns->fetch_add(std::chrono::nanoseconds(std::chrono::minutes(2)).count());
      EXPECT_TRUE(test_support::Eventually([&] { return SentEpochs(Output(rig)) == row.real; }))
          << SentEpochs(Output(rig)).size() << " epochs sent of " << row.real.size();
      std::set<std::int64_t> want;
      for (const std::uint32_t t : row.real) want.insert(UnixOfRowTow(t));
      EXPECT_EQ(ConvbinEpochs(Output(rig)), want);
    }
  }
}

// The same with an MSM7 stream that str2str makes now from the generator's MSM4. str2str keeps
// running at the end of its input file, so the test waits until every input frame has been
// written out and then stops it.
TEST(PlgRtcmMsm4Peer, LiveStr2StrMsm7) {
  constexpr const char* kStr2Str = "/usr/bin/str2str";
  ASSERT_TRUE(fs::exists(kStr2Str)) << "Debian's rtklib str2str is not installed";
  const test_support::TempDir tmp("rtcm_msm4_peer");
  const fs::path msm4 = fs::path(NRU_TEST_DATA_DIR) / "rtcm/msm/msm4.rtcm3";
  const std::size_t frames = msmtest::SplitFrames(msmtest::ReadFile(msm4.string())).size();
  const fs::path in = tmp.path() / "in.rtcm3";
  const std::string cmd =
      std::string(kStr2Str) + " -in file://" + msm4.string() + "#rtcm3 -out file://" + in.string() +
      "#rtcm3 -msg 1077,1097,1117,1127 > " + (tmp.path() / "s2s.log").string() + " 2>&1 & echo $!";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  long pid = 0;
  ASSERT_EQ(std::fscanf(p, "%ld", &pid), 1);
  ::pclose(p);
  std::size_t got = 0;
  test_support::Eventually([&] {
    got = fs::exists(in) ? msmtest::SplitFrames(msmtest::ReadFile(in.string())).size() : 0;
    return got >= frames;
  });
  // str2str is not our child (the shell started it): wait for it to be gone before the folder
  // is removed.
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  test_support::Eventually([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; },
                           std::chrono::seconds(10));
  ASSERT_EQ(got, frames) << ReadAll(tmp.path() / "s2s.log");
  ExpectConvbinLliAgree(in, tmp, "rtcm_msm4_peer_live");
}

}  // namespace
}  // namespace rtcm
