// The nearest-station source: request counting, the station choice, subscriptions on the
// station's hub, and the per-subscriber MSM4 rewriting (checked with our decoder and with
// Debian's convbin as the outside truth).
#include "gateway/gw_nearest_src.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>

#include "../rtcm/msm_test_util.h"
#include "../rtcm/rec_test_util.h"
#include "foundation/super_value.h"
#include "gnss/geodesy.h"
#include "gw_test_util.h"
#include "plugin/plug_loader.h"
#include "rtcm/msm_raw_codec.h"
#include "rtcm/station.h"
#include "runtime/registry.h"

namespace gateway {
namespace {

namespace fs = std::filesystem;
using Clock = NearestVrsRewriter::Clock;

constexpr double kLng = 114.3;
constexpr double kLat = 30.5;

// A synchronous hub that the plug-in group can hold: the stations' exchange plug-in.
const bool kHubType = [] {
  (void)runtime::RegisterCreate("test.gwsrc.hub",
                                [] { return runtime::MakeOwner<runtime::SubscribeCenter>(); });
  return true;
}();

// A fresh hub each time: one left by an earlier test (or run) keeps that test's subscribers.
std::shared_ptr<runtime::SubscribeCenter> LoadHub(const std::string& id) {
  (void)plugin::ReloadPlugsJSONStr(R"([{"id":")" + id + R"(","type":"NONE"}])");
  (void)plugin::ReloadPlugsJSONStr(R"([{"id":")" + id + R"(","type":"test.gwsrc.hub"}])");
  return std::dynamic_pointer_cast<runtime::SubscribeCenter>(plugin::FindPluginByID(id));
}

using gwtest::Fixture;
using gwtest::MsgId;

std::shared_ptr<NtripCasterGWNearestSrc> MakeSrc(const std::string& conf) {
  auto src = std::make_shared<NtripCasterGWNearestSrc>();
  src->SetPlugID("nearest-test");
  EXPECT_TRUE(src->ReloadConf(foundation::NewSVObjectFromBufIfErrThenNew(conf)));
  return src;
}

// Stations A 10 km north and B 12 km south of the test point, both on hub "hubAB".
std::string TwoStations(std::string_view extra = "") {
  return foundation::Sprintf(
      R"({%s"src":[{"id":"A","satid":11,"plugid":"hubAB","topic":"MPA","lng":%.9f,"lat":%.9f,"height":20},
                    {"id":"B","satid":22,"plugid":"hubAB","topic":"MPB","lng":%.9f,"lat":%.9f,"height":20}]})",
      std::string(extra), kLng, gwtest::NorthLat(kLat, 10000), kLng, gwtest::NorthLat(kLat, -12000));
}

TEST(NearestSrc, ChoosesNearestStationAndCountsUsers) {
  auto src = MakeSrc(TwoStations());
  const std::string id = "req-count";
  const gnss::NMEA at = gwtest::GGAAt(kLng, kLat);
  EXPECT_EQ(src->BeginRequestRef(id, at, "s1"), 1);
  // A second user neither re-opens the request nor moves its position.
  EXPECT_EQ(src->BeginRequestRef(id, gwtest::GGAAt(kLng, gwtest::NorthLat(kLat, -30000)), "s2"),
            0);
  ASSERT_TRUE(gwtest::Drain(id));
  EXPECT_EQ(src->RequestStationId(id), "A");

  // A nearer station added later does not change a live request's choice.
  ASSERT_TRUE(src->ReloadConf(foundation::NewSVObjectFromBufIfErrThenNew(foundation::Sprintf(
      R"({"src":[{"id":"A","lng":%.9f,"lat":%.9f},{"id":"C","lng":%.9f,"lat":%.9f}]})", kLng,
      gwtest::NorthLat(kLat, 10000), kLng, kLat))));
  EXPECT_EQ(src->RequestStationId(id), "A");
  EXPECT_EQ(src->ChooseStation(kLng, kLat)->id, "C");
  EXPECT_EQ(src->ChooseStation(kLng, gwtest::NorthLat(kLat, -12000))->id, "C");  // B is gone

  EXPECT_EQ(src->EndRequestRef(id, "s2"), 0);
  // Hold the request's queue so that the removal cannot run before the extra end.
  std::promise<void> gate;
  ASSERT_TRUE(runtime::DefaultWorkers().PostTaskFunc(id, [f = gate.get_future().share()] {
    f.wait();
  }));
  EXPECT_EQ(src->EndRequestRef(id, "s1"), 1);
  EXPECT_EQ(src->EndRequestRef(id, "s1"), -1);  // refused: the count may not go below zero
  gate.set_value();
  ASSERT_TRUE(gwtest::Drain(id));
  EXPECT_EQ(src->RequestCount(), 0u);
  EXPECT_EQ(src->EndRequestRef(id, "s1"), -1);  // no record any more
  // The refused end left nothing behind: the id begins afresh.
  EXPECT_EQ(src->BeginRequestRef(id, at, "s3"), 1);
  EXPECT_EQ(src->EndRequestRef(id, "s3"), 1);
  ASSERT_TRUE(gwtest::Drain(id));
  EXPECT_EQ(src->EndRequestRef("never-begun", "s1"), -1);
  EXPECT_EQ(src->String(), "request cnt:0\r\n");
}

TEST(NearestSrc, StationEntryPositionForms) {
  const gnss::Xyz wuhan = gnss::Pos2Ecef(30.5, 114.3, 25);
  const std::string xyz = foundation::Sprintf("%.4f %.4f %.4f", wuhan.x, wuhan.y, wuhan.z);
  const std::string xyz_commas = foundation::Sprintf("%.4f,%.4f,%.4f", wuhan.x, wuhan.y, wuhan.z);
  struct Case {
    const char* name;
    std::string entry;
    double lat, lng;  // expected, degrees
  };
  const Case cases[] = {
      {"xyz with blanks", R"("xyz":")" + xyz + R"(")", 30.5, 114.3},
      {"xyz with commas", R"("xyz":")" + xyz_commas + R"(")", 30.5, 114.3},
      {"xyz of two numbers is ignored", R"("lng":10,"lat":20,"xyz":"1 2")", 20, 10},
      {"lng after xyz wins", R"("xyz":")" + xyz + R"(","lng":100.5,"lat":40.25)", 40.25, 100.5},
      {"x y z", foundation::Sprintf(R"("x":%.4f,"y":%.4f,"z":%.4f)", wuhan.x, wuhan.y, wuhan.z),
       30.5, 114.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NearestStation st;
    st.Apply(foundation::NewSVObjectFromBufIfErrThenNew("{" + c.entry + "}"));
    EXPECT_NEAR(st.b, c.lat, 1e-7);
    EXPECT_NEAR(st.l, c.lng, 1e-7);
    const gnss::Xyz back = gnss::Pos2Ecef(c.lat, c.lng, st.h);
    EXPECT_NEAR(st.x, back.x, 1e-3);
    EXPECT_NEAR(st.z, back.z, 1e-3);
  }
}

TEST(NearestSrc, PassesStationBytesUnchangedAndUnsubscribesEverySubscriber) {
  auto hub = LoadHub("hubAB");
  ASSERT_TRUE(hub);
  auto src = MakeSrc(TwoStations(R"("convert-vrs-flag":0,)"));
  const std::string id = "req-pass";
  src->BeginRequestRef(id, gwtest::GGAAt(kLng, kLat), "s1");
  src->BeginRequestRef(id, gwtest::GGAAt(kLng, kLat), "s2");
  gwtest::Sink one, two;
  (void)src->Subscribe(id, std::string("sub-1"), one.Callback());
  (void)src->Subscribe(id, std::string("sub-2"), two.Callback());
  ASSERT_TRUE(gwtest::Drain(id));
  EXPECT_EQ(hub->ChannelSubscribeCount("MPA"), 2);
  EXPECT_EQ(hub->ChannelSubscribeCount("MPB"), 0);

  const std::vector<std::uint8_t> up = Fixture("msm7.rtcm3");
  hub->DispatchData("MPA", {}, std::any(plugin::MakeByteBlock(up)), std::any(1));
  EXPECT_EQ(one.Bytes(), up);
  EXPECT_EQ(two.Bytes(), up);

  (void)src->UnSubscribe(id, std::string("sub-1"));
  (void)src->UnSubscribe(id, std::string("sub-2"));
  ASSERT_TRUE(gwtest::Drain(id));
  EXPECT_EQ(hub->ChannelSubscribeCount("MPA"), 0);
  src->EndRequestRef(id, "s1");
  src->EndRequestRef(id, "s2");
  ASSERT_TRUE(gwtest::Drain(id));
}

// The MSM4 frames of a rewritten block, decoded by our codec.
struct Out {
  std::vector<int> ids;  // message numbers in order
  std::vector<rtcm::RtcmRawMsm4> msm;
};
Out Split(const std::vector<std::uint8_t>& bytes) {
  Out o;
  for (const auto& f : msmtest::SplitFrames(bytes)) {
    o.ids.push_back(MsgId(f));
    rtcm::RtcmRawMsm4 m;
    if (MsgId(f) >= 1071 && MsgId(f) <= 1127 && MsgId(f) % 10 == 4 && m.DecodeMsm(f)) {
      o.msm.push_back(m);
    }
  }
  return o;
}

TEST(NearestSrc, RewritesObservationsAsMsm4) {
  // msm7.rtcm3: three epochs of GPS 3/17/28, Galileo 5/30, QZSS 2 and BeiDou 8/21 as MSM7,
  // BeiDou last; a station 1005 and an ephemeris-like frame are put in front to be dropped.
  std::vector<std::uint8_t> in;
  {
    rtcm::GnssStation own;
    own.Id = 7;
    foundation::BytesBuilder b;
    rtcm::EncodeRtcm1005_ALL(own, b, 0);
    in.assign(b.Bytes().begin(), b.Bytes().end());
    msmtest::BitWriter eph;
    eph.U(12, 1019).U(100, 0);
    const auto f = eph.Frame();
    in.insert(in.end(), f.begin(), f.end());
  }
  const auto fixture = Fixture("msm7.rtcm3");
  in.insert(in.end(), fixture.begin(), fixture.end());

  struct Case {
    const char* name;
    std::string conf;
    std::set<int> msm_ids;
    std::set<int> bds_sats, gps_sigs, bds_sigs;
  };
  const Case cases[] = {
      {"every system", R"({})", {1074, 1094, 1114, 1124}, {8, 21}, {2, 15, 22}, {2, 14}},
      {"GPS and BeiDou only", R"({"navisys-filter":"GC"})", {1074, 1124}, {8, 21}, {2, 15, 22},
       {2, 14}},
      {"filtered last system still ends the epoch", R"({"navisys-filter":"GE"})", {1074, 1094},
       {}, {2, 15, 22}, {}},
      {"BeiDou 17 to 64 emptied", R"({"bd3-enable":0})", {1074, 1094, 1114, 1124}, {8},
       {2, 15, 22}, {2, 14}},
      {"GPS 1C only, blank BeiDou list keeps all", R"({"gps-sig-wl":"1C","bds-sig-wl":"  "})",
       {1074, 1094, 1114, 1124}, {8, 21}, {2}, {2, 14}},
  };
  NearestStation st;
  st.satid = 1234;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NearestRewriteSettings s;
    s.convert_vrs_flag = 1;
    const auto conf = foundation::NewSVObjectFromBufIfErrThenNew(c.conf);
    conf.CheckExistsStrFunc("navisys-filter", [&](std::string_view v) { s.naviSysFilter = v; });
    conf.CheckExistsIntFunc("bd3-enable", [&](std::int64_t v) { s.bd3_enable = static_cast<std::uint8_t>(v); });
    s.sig.Reload(conf);
    NearestVrsRewriter rw("t", "nearest-test");
    const Out o = Split(rw.Rewrite(in, s, st, Clock::now()));
    ASSERT_GE(o.ids.size(), 3u);
    // Station messages come last, after every MSM4 frame.
    EXPECT_EQ(o.ids[o.ids.size() - 2], 1005);
    EXPECT_EQ(o.ids.back(), 1033);
    std::set<int> ids(o.ids.begin(), o.ids.end() - 2);
    EXPECT_EQ(ids, c.msm_ids);
    int ends = 0;
    std::set<int> bds_sats, gps_sigs, bds_sigs;
    for (std::size_t i = 0; i < o.msm.size(); ++i) {
      const auto& m = o.msm[i];
      EXPECT_EQ(m.Header.SatID, 1234);
      ends += m.Header.EpochEndFlag ? 1 : 0;
      // The end flag sits on the last frame of each epoch (the next frame has another time).
      const bool last_of_epoch =
          i + 1 == o.msm.size() || o.msm[i + 1].Header.GetTOW() != m.Header.GetTOW();
      EXPECT_EQ(m.Header.EpochEndFlag, last_of_epoch) << i;
      for (std::size_t k = 0; k < m.Header.CellN; ++k) {
        EXPECT_EQ(m.LkT[k], 15);  // every fixture signal has a pseudorange
      }
      std::set<int>* sats = m.Header.NaviSys == 6 ? &bds_sats : nullptr;
      std::set<int>* sigs = m.Header.NaviSys == 6 ? &bds_sigs : m.Header.NaviSys == 1 ? &gps_sigs
                                                                                     : nullptr;
      if (sats) for (int v : m.Header.ExtractSats()) sats->insert(v);
      if (sigs) for (int v : m.Header.ExtractSigs()) sigs->insert(v);
    }
    EXPECT_EQ(ends, 3);
    EXPECT_EQ(bds_sats, c.bds_sats);
    EXPECT_EQ(gps_sigs, c.gps_sigs);
    EXPECT_EQ(bds_sigs, c.bds_sigs);
  }
}

// A fine pseudorange of exactly 0 is a range on the rough-range grid: the rewritten frame keeps
// the cell with its range, phase and strength.
TEST(NearestSrc, RewriterKeepsCellOnTheRoughRangeGrid) {
  const auto in = rtcm::testing::Msm4(1074, 100000, false, {3, 7}, 2003, 0);
  rtcm::RtcmRawMsm4 src;
  ASSERT_TRUE(src.DecodeMsm(in));
  NearestRewriteSettings s;
  s.convert_vrs_flag = 1;
  NearestStation st;
  NearestVrsRewriter rw("t", "nearest-test");
  const Out o = Split(rw.Rewrite(in, s, st, Clock::now()));
  ASSERT_EQ(o.msm.size(), 1u);
  const rtcm::RtcmRawMsm4& m = o.msm[0];
  EXPECT_EQ(m.Header.ExtractSats(), src.Header.ExtractSats());
  ASSERT_EQ(m.Header.CellN, 2);
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(m.PsRng[k], 0);
    EXPECT_EQ(m.PhRng[k], src.PhRng[k]);
    EXPECT_EQ(m.CNR[k], src.CNR[k]);
    EXPECT_EQ(m.GetRoughR(static_cast<std::uint8_t>(k)),
              src.GetRoughR(static_cast<std::uint8_t>(k)));
  }
}

TEST(NearestSrc, StationMessagesAtMostEveryFiveSeconds) {
  const auto frames = msmtest::SplitFrames(Fixture("msm7.rtcm3"));
  ASSERT_EQ(frames.size(), 12u);  // three epochs of four systems
  auto epoch = [&](int e) {
    std::vector<std::uint8_t> b;
    for (int i = 0; i < 4; ++i) b.insert(b.end(), frames[e * 4 + i].begin(), frames[e * 4 + i].end());
    return b;
  };
  NearestRewriteSettings s;
  s.convert_vrs_flag = 1;
  s.msg1033_AntennaDescriptor = "ANT";
  NearestStation st;
  st.satid = 4095;
  st.x = -2267749.123;
  st.y = 5009154.456;
  st.z = 3221290.789;
  NearestVrsRewriter rw("t", "nearest-test");
  const Clock::time_point t0 = Clock::now();
  auto has_station = [](const std::vector<std::uint8_t>& out) {
    const Out o = Split(out);
    return std::count(o.ids.begin(), o.ids.end(), 1005) == 1 &&
           std::count(o.ids.begin(), o.ids.end(), 1033) == 1;
  };
  // A block without an observation gives nothing, station messages included.
  {
    rtcm::GnssStation own;
    foundation::BytesBuilder b;
    rtcm::EncodeRtcm1005_ALL(own, b, 0);
    EXPECT_TRUE(rw.Rewrite(b.Bytes(), s, st, t0).empty());
  }
  const auto first = rw.Rewrite(epoch(0), s, st, t0);
  EXPECT_TRUE(has_station(first));
  EXPECT_FALSE(has_station(rw.Rewrite(epoch(1), s, st, t0 + std::chrono::seconds(5))));
  EXPECT_TRUE(has_station(rw.Rewrite(epoch(2), s, st, t0 + std::chrono::milliseconds(5001))));

  // The generated 1005: our station id and position, ITRF 0, all indicators of a computed
  // station.
  for (const auto& f : msmtest::SplitFrames(first)) {
    if (MsgId(f) != 1005) continue;
    rtcm::GnssStation got;
    ASSERT_GT(rtcm::DecodeRtcm1005V1(got, std::span(f).subspan(3), 0), 0);
    EXPECT_EQ(got.Id, 4095);
    EXPECT_EQ(got.Itrf, 0);
    EXPECT_EQ(got.NaviIndicator, 15);
    EXPECT_EQ(got.OscillatorIndicator, 0);
    EXPECT_EQ(got.QuarterCycleIndicator, 0);
    EXPECT_NEAR(got.Pos[0], st.x, 1e-4);
    EXPECT_NEAR(got.Pos[2], st.z, 1e-4);
  }
}

// Through the source as a rover would get it, then decoded by convbin: only the configured
// station's MSM4 (no Doppler, which MSM4 does not carry), its position and the 1033 texts.
TEST(NearestSrc, ConvbinDecodesRewrittenStreamUnderConfiguredStation) {
  ASSERT_TRUE(fs::exists(gwtest::kConvbin)) << "convbin (Debian rtklib) is not installed";
  auto hub = LoadHub("hubAB");
  ASSERT_TRUE(hub);
  auto src = MakeSrc(TwoStations(R"("convert-vrs-flag":1,"msg1033-ReceiverTypeDescriptor":"RCV-T",)"));
  const std::string id = "req-convbin";
  src->BeginRequestRef(id, gwtest::GGAAt(kLng, kLat), "s1");
  gwtest::Sink rover;
  (void)src->Subscribe(id, std::string("rover"), rover.Callback());
  ASSERT_TRUE(gwtest::Drain(id));
  for (const auto& f : msmtest::SplitFrames(Fixture("msm7.rtcm3"))) {
    hub->DispatchData("MPA", {}, std::any(plugin::MakeByteBlock(f)), std::any(1));
  }
  const auto got = rover.Bytes();
  ASSERT_FALSE(got.empty());
  const std::set<int> allowed = {1005, 1033, 1074, 1094, 1114, 1124};
  for (int id_seen : Split(got).ids) EXPECT_TRUE(allowed.contains(id_seen)) << id_seen;

  gwtest::TempDir dir("gwsrc");
  const fs::path in = dir.path() / "rover.rtcm3", obs = dir.path() / "rover.obs";
  gwtest::WriteFile(in, got);
  ASSERT_TRUE(gwtest::Convbin(in, obs));
  const std::string text = gwtest::ReadText(obs);
  ASSERT_FALSE(text.empty());
  const gnss::Xyz a = gnss::Pos2Ecef(gwtest::NorthLat(kLat, 10000), kLng, 20);
  // convbin fills the position and antenna from the 1005/1033 of the MSM's own station only.
  const std::size_t pos_line = text.find("APPROX POSITION XYZ");
  ASSERT_NE(pos_line, std::string::npos);
  double x = 0, y = 0, z = 0;
  std::istringstream(text.substr(text.rfind('\n', pos_line) + 1, 42)) >> x >> y >> z;
  EXPECT_NEAR(x, a.x, 1e-3);
  EXPECT_NEAR(y, a.y, 1e-3);
  EXPECT_NEAR(z, a.z, 1e-3);
  EXPECT_NE(text.find("ADVNULLANTENNA"), std::string::npos);
  EXPECT_NE(text.find("RCV-T"), std::string::npos);
  EXPECT_NE(text.find("Kelt"), std::string::npos);
  EXPECT_EQ(text.find(" D1C"), std::string::npos);  // MSM4 has no Doppler
  EXPECT_NE(text.find("G03"), std::string::npos);
  EXPECT_NE(text.find("C21"), std::string::npos);
  src->EndRequestRef(id, "s1");
  ASSERT_TRUE(gwtest::Drain(id));
}

}  // namespace
}  // namespace gateway
