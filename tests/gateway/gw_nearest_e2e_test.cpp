// On loopback, everything brought up as one loaded plug-in list: the gateway, two str2str
// uploads into it as stations A and B, the nearest-station source whose stations are the
// gateway's own upload topics, the direct handler behind the rover's mount point, and a str2str
// rover 10 km from A and 12 km from B that writes what it receives to a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "../ntrip/ntrip_peer.h"
#include "../rtcm/msm_test_util.h"
#include "foundation/gofmt.h"
#include "gateway/gw_nearest_src.h"
#include "gateway/plg_caster_gw.h"
#include "gnss/geodesy.h"
#include "gw_test_util.h"
#include "plugin/plug_loader.h"
#include "support/eventually.h"

namespace gateway {
namespace {

namespace fs = std::filesystem;
using ntrip::testing::Sock;
using ntrip::testing::Str2Str;
using test_support::Eventually;

// The rover; station A is 10 km north of it, B 12 km south.
constexpr double kLng = 114.3;
constexpr double kLat = 30.5;
constexpr double kStationHeight = 20;
constexpr int kSatA = 1001;
constexpr int kSatB = 2002;
constexpr int kFixtureStation = 7;  // the station id the recorded streams carry
// Upper bounds only: the waits end as soon as their condition holds.
constexpr auto kLimit = std::chrono::seconds(20);

std::string Text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

class NearestThroughGateway : public ::testing::Test {
 protected:
  // Loads the gateway, the nearest source (src_keys go in front of its station list) and the
  // direct handler; connects both uploads and the rover, and returns once the rover's session
  // is subscribed to A's topic on the gateway's hub.
  void Start(const std::string& src_keys) {
    ASSERT_TRUE(Str2Str::Installed()) << "str2str (Debian rtklib) is not installed at "
                                      << Str2Str::kPath;
    const std::string list = foundation::Sprintf(
        R"([{"id":"gw41-gw","type":"ntrip.caster.gw","conf":{"addr":"127.0.0.1:0",
              "ntripclt-auth-v0":"User:Pass",
              "sourcetable":{"list":[{"id":"NEAR","mp-plugin":"gw41-direct","nmea":1}]}}},
            {"id":"gw41-near","type":"ntrip.caster.gw.nearest.src","conf":{%s"src":[
              {"id":"A","satid":%d,"plugid":"gw41-gw","topic":"STA","lng":%.9f,"lat":%.9f,"height":%.1f},
              {"id":"B","satid":%d,"plugid":"gw41-gw","topic":"STB","lng":%.9f,"lat":%.9f,"height":%.1f}]}},
            {"id":"gw41-direct","type":"ntrip.caster.gw.direct.mp","conf":{"src":"gw41-near"}}])",
        src_keys, kSatA, kLng, gwtest::NorthLat(kLat, 10000), kStationHeight, kSatB, kLng,
        gwtest::NorthLat(kLat, -12000), kStationHeight);
    loaded_ = true;
    ASSERT_EQ(plugin::ReloadPlugsJSONStr(list).count, 3);
    gw_ = std::dynamic_pointer_cast<NtripCasterGW>(plugin::FindPluginByID("gw41-gw"));
    near_ = std::dynamic_pointer_cast<NtripCasterGWNearestSrc>(plugin::FindPluginByID("gw41-near"));
    ASSERT_TRUE(gw_ && near_);
    ASSERT_TRUE(Eventually([&] { return !gw_->ListenAddr().empty(); }, kLimit));
    const std::string caster = gw_->ListenAddr();
    hub_ = gw_->GetSubscriber();
    ASSERT_TRUE(hub_);

    // str2str dials the gateway only once it has bytes to send and drops what it read before:
    // each station is fed filler until the gateway holds its upload. The filler is part of
    // what the station uploads; it reaches nobody, for nothing is subscribed yet.
    for (const std::string mp : {"STA", "STB"}) {
      uploads_.push_back(std::make_unique<Str2Str>(std::vector<std::string>{
          "-in", "tcpsvr://:{L0}", "-out", "ntrips://:pw@" + caster + "/" + mp}));
      feeds_.push_back(std::make_unique<Sock>(uploads_.back()->Port(), kLimit));
      ASSERT_TRUE(feeds_.back()->Connected()) << mp;
      ASSERT_TRUE(Eventually(
          [&] {
            Feed(mp, "\n");
            const auto rec = gw_->GetNtripDC().FindPojo(mp);
            return rec && rec->Connected();
          },
          kLimit))
          << mp << " never reached the gateway";
    }
    // What B passes on to the gateway's hub, to show that it kept uploading.
    hub_->SubscribeChannel("STB", std::string("gw41-watch"), watch_b_.Callback());

    rover_ = std::make_unique<Str2Str>(std::vector<std::string>{
        "-in", "ntrip://User:Pass@" + caster + "/NEAR",
        "-p", foundation::Sprintf("%.9f", kLat), foundation::Sprintf("%.9f", kLng), "30",
        "-n", "1000", "-out", "file://" + RoverFile().string()});
    ASSERT_TRUE(Eventually([&] { return hub_->ChannelSubscribeCount("STA") == 1; }, kLimit))
        << "the rover was never subscribed to station A";
    EXPECT_EQ(hub_->ChannelSubscribeCount("STB"), 1);  // the watch only
    EXPECT_EQ(near_->RequestCount(), 1u);
  }

  void TearDown() override {
    rover_.reset();  // its session ends first, releasing its request
    feeds_.clear();
    uploads_.clear();
    if (hub_) (void)hub_->UnsubscribeChannel("STB", std::string("gw41-watch"));
    hub_.reset();
    gw_.reset();
    near_.reset();
    if (loaded_) {
      (void)plugin::ReloadPlugsJSONStr(R"([{"id":"gw41-direct","type":"NONE"},
          {"id":"gw41-near","type":"NONE"},{"id":"gw41-gw","type":"NONE"}])");
    }
  }

  void Feed(const std::string& mp, const std::string& bytes) {
    const std::size_t i = mp == "STA" ? 0 : 1;
    feeds_[i]->Write(bytes);
    fed_[i] += bytes;
  }
  const std::string& Fed(const std::string& mp) const { return fed_[mp == "STA" ? 0 : 1]; }

  // Waits until B's stream went through the gateway while the rover listened.
  bool BUploaded(const std::string& b_bytes) {
    return watch_b_.WaitBytes(b_bytes.size(), kLimit) && Text(watch_b_.Bytes()).ends_with(b_bytes);
  }

  fs::path RoverFile() const { return dir_.path() / "rover.rtcm3"; }
  // What the rover's file holds, less the empty line that ends the gateway's "ICY 200 OK"
  // reply, which the rover's client passes on as data.
  std::string RoverBytes() const {
    std::string got = gwtest::ReadText(RoverFile());
    if (got.starts_with("\r\n")) got.erase(0, 2);
    return got;
  }
  // Stops the rover, so that its file is whole and closed.
  void StopRover() { rover_.reset(); }

  gwtest::TempDir dir_{"gw41-e2e"};
  gwtest::Sink watch_b_;
  bool loaded_ = false;
  std::shared_ptr<NtripCasterGW> gw_;
  std::shared_ptr<NtripCasterGWNearestSrc> near_;
  std::shared_ptr<runtime::SubscribeCenter> hub_;
  std::vector<std::unique_ptr<Str2Str>> uploads_;
  std::vector<std::unique_ptr<Sock>> feeds_;
  std::string fed_[2];
  std::unique_ptr<Str2Str> rover_;
};

std::set<int> MsgIds(const std::string& bytes) {
  std::set<int> ids;
  for (const auto& f : msmtest::SplitFrames({bytes.begin(), bytes.end()})) ids.insert(gwtest::MsgId(f));
  return ids;
}

// Without rewriting the rover gets A's upload as it was sent, from its first byte on.
TEST_F(NearestThroughGateway, RoverReceivesNearerStationsUploadByteForByte) {
  ASSERT_NO_FATAL_FAILURE(Start(R"("convert-vrs-flag":0,)"));
  const std::string a = Text(gwtest::Fixture("msm7.rtcm3"));  // 1077, 1097, 1117, 1127
  const std::string b = Text(gwtest::Fixture("msm4.rtcm3"));  // 1074, 1094, 1114, 1124
  constexpr int kRounds = 3;  // several of the gateway's 1024-byte reads
  std::string a_rounds, b_rounds;
  for (int i = 0; i < kRounds; ++i) {
    Feed("STB", b);
    Feed("STA", a);
    a_rounds += a;
    b_rounds += b;
  }
  ASSERT_TRUE(BUploaded(b_rounds)) << "B's upload never reached the gateway's hub";
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string got = RoverBytes();
        return got.size() >= a_rounds.size() && got.ends_with(a);
      },
      kLimit))
      << "the rover's file holds " << RoverBytes().size() << " bytes";
  StopRover();

  const std::string got = RoverBytes();
  EXPECT_EQ(MsgIds(got), (std::set<int>{1077, 1097, 1117, 1127}));
  // Everything the rover got is the tail of A's upload (its filler included), with all of
  // A's frames in it.
  EXPECT_GE(got.size(), a_rounds.size());
  EXPECT_TRUE(Fed("STA").ends_with(got))
      << "first bytes " << ntrip::testing::Hex(got.substr(0, 16)) << ", " << got.size() << " bytes";
}

// The observation keys (epoch, satellite, type) of a RINEX file.
std::set<std::tuple<std::int64_t, std::string, std::string>> ObsKeys(const msmtest::RinexObs& obs) {
  std::set<std::tuple<std::int64_t, std::string, std::string>> keys;
  for (const auto& [k, v] : obs) keys.insert(k);
  return keys;
}

// With rewriting the rover gets A's MSM7 as MSM4 under A's configured station id; convbin,
// told to take only that station, decodes it like the recorded MSM4 of the same epochs, less
// the BeiDou satellites above 16 ("bd3-enable" 0), with A's position from the generated 1005
// and the default antenna of the generated 1033.
TEST_F(NearestThroughGateway, RewrittenStreamDecodesAsMsm4UnderConfiguredStation) {
  ASSERT_TRUE(fs::exists(gwtest::kConvbin)) << "convbin (Debian rtklib) is not installed at "
                                            << gwtest::kConvbin;
  ASSERT_NO_FATAL_FAILURE(Start(R"("convert-vrs-flag":1,"bd3-enable":0,)"));
  const std::string a = Text(gwtest::Fixture("msm7.rtcm3"));  // three epochs
  const std::string b = Text(gwtest::Fixture("msm4.rtcm3"));
  Feed("STB", b);
  Feed("STA", a);
  ASSERT_TRUE(BUploaded(b)) << "B's upload never reached the gateway's hub";
  // Three epochs of four systems, and A's station messages.
  const auto whole = [&] {
    const std::string got = RoverBytes();
    int msm = 0, station = 0;
    for (const auto& f : msmtest::SplitFrames({got.begin(), got.end()})) {
      const int id = gwtest::MsgId(f);
      msm += id >= 1071 && id <= 1127 ? 1 : 0;
      station += id == 1005 || id == 1033 ? 1 : 0;
    }
    return msm >= 12 && station >= 2;
  };
  ASSERT_TRUE(Eventually(whole, kLimit))
      << "the rover's file holds " << RoverBytes().size() << " bytes";
  StopRover();

  const std::string got = RoverBytes();
  const auto frames = msmtest::SplitFrames({got.begin(), got.end()});
  std::set<int> ids;
  for (const auto& f : frames) {
    ids.insert(gwtest::MsgId(f));
    EXPECT_EQ(gwtest::StationId(f), kSatA) << gwtest::MsgId(f);
  }
  EXPECT_EQ(ids, (std::set<int>{1005, 1033, 1074, 1094, 1114, 1124}));
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(gwtest::MsgId(frames.front()), 1005) << "station messages follow the observations";

  const fs::path in = RoverFile();
  const auto decode = [&](int station) {
    const fs::path obs = dir_.path() / ("sta" + std::to_string(station) + ".obs");
    const bool ok = gwtest::Convbin(in, obs, "-ro -STA=" + std::to_string(station));
    return std::make_pair(ok, obs);
  };
  const auto [ok, obs_a] = decode(kSatA);
  ASSERT_TRUE(ok) << "convbin failed on the rover's file";
  const msmtest::RinexObs rover = msmtest::ReadRinexObs(obs_a.string());
  ASSERT_FALSE(rover.empty());

  // The recorded MSM4 of the same epochs, decoded the same way under its own station.
  const fs::path ref_in = dir_.path() / "ref.rtcm3", ref_obs = dir_.path() / "ref.obs";
  gwtest::WriteFile(ref_in, gwtest::Fixture("msm4.rtcm3"));
  ASSERT_TRUE(gwtest::Convbin(ref_in, ref_obs));
  auto want = ObsKeys(msmtest::ReadRinexObs(ref_obs.string()));
  ASSERT_FALSE(want.empty());
  std::erase_if(want, [](const auto& k) { return std::get<1>(k) == "C21"; });
  EXPECT_EQ(ObsKeys(rover), want);
  std::set<std::string> types;
  for (const auto& k : ObsKeys(rover)) types.insert(std::get<2>(k));
  for (const auto& t : types) EXPECT_NE(t[0], 'D') << t << ": MSM4 carries no Doppler";

  const std::string header = gwtest::ReadText(obs_a);
  const std::size_t pos_line = header.find("APPROX POSITION XYZ");
  ASSERT_NE(pos_line, std::string::npos);
  double x = 0, y = 0, z = 0;
  std::istringstream(header.substr(header.rfind('\n', pos_line) + 1, 42)) >> x >> y >> z;
  const gnss::Xyz pos_a = gnss::Pos2Ecef(gwtest::NorthLat(kLat, 10000), kLng, kStationHeight);
  EXPECT_NEAR(x, pos_a.x, 1e-3);
  EXPECT_NEAR(y, pos_a.y, 1e-3);
  EXPECT_NEAR(z, pos_a.z, 1e-3);
  EXPECT_NE(header.find("ADVNULLANTENNA"), std::string::npos);

  // Nothing is left under the recorded station's id or B's.
  for (const int other : {kFixtureStation, kSatB}) {
    EXPECT_TRUE(msmtest::ReadRinexObs(decode(other).second.string()).empty()) << other;
  }
}

}  // namespace
}  // namespace gateway
