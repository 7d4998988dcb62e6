// On loopback: two str2str uploads into a caster as stations A and B, the nearest-station
// source on that caster's hub and a direct handler; a rover 10 km from A and 12 km from B gets
// A's stream and nothing of B's.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>

#include "../ntrip/ntrip_peer.h"
#include "../rtcm/msm_test_util.h"
#include "foundation/gofmt.h"
#include "gateway/gw_mp_handlers.h"
#include "gateway/gw_nearest_src.h"
#include "gw_test_util.h"
#include "ntrip/plg_ntrip_caster.h"
#include "plugin/plug_loader.h"

namespace gateway {
namespace {

using ntrip::testing::Str2Str;
using ntrip::testing::WaitFor;

class Rover : public ICasterGwNtripCltSession {
 public:
  std::string GetNtripClt() const override { return "rover"; }
  std::string GetRequestService() const override { return "NEAR"; }
  std::string GetSessionID() const override { return "rover-e2e"; }
  std::any GetTagPtr() const override {
    std::lock_guard lk(mu_);
    return tag_;
  }
  bool IsClosed() const override { return false; }
  void OnRecvMpSrc(const net::TcpBlock& b) override {
    std::lock_guard lk(mu_);
    got_.insert(got_.end(), b->begin(), b->end());
  }
  void SetTagPtr(std::any v) override {
    std::lock_guard lk(mu_);
    tag_ = std::move(v);
  }
  foundation::Status OperaAction(int, std::span<const foundation::Var>) override { return {}; }
  std::vector<std::uint8_t> Got() const {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  mutable std::mutex mu_;
  std::any tag_;
  std::vector<std::uint8_t> got_;
};

TEST(NearestEndToEnd, RoverGetsTheNearerStationsUpload) {
  ASSERT_TRUE(Str2Str::Installed()) << "str2str is not installed at /usr/bin/str2str";
  const double lng = 114.3, lat = 30.5;
  const std::string list = foundation::Sprintf(
      R"([{"id":"caster-e2e","type":"ntrip.caster","conf":{"addr":"127.0.0.1:0"}},
          {"id":"near-e2e","type":"ntrip.caster.gw.nearest.src","conf":{"src":[
            {"id":"A","satid":1,"plugid":"caster-e2e","topic":"STA","lng":%.9f,"lat":%.9f},
            {"id":"B","satid":2,"plugid":"caster-e2e","topic":"STB","lng":%.9f,"lat":%.9f}]}},
          {"id":"direct-e2e","type":"ntrip.caster.gw.direct.mp","conf":{"src":"near-e2e"}}])",
      lng, gwtest::NorthLat(lat, 10000), lng, gwtest::NorthLat(lat, -12000));
  (void)plugin::ReloadPlugsJSONStr(list);
  auto caster = std::dynamic_pointer_cast<ntrip::PlgNtripCaster>(plugin::FindPluginByID("caster-e2e"));
  auto direct =
      std::dynamic_pointer_cast<NtripCasterGWDirectMp>(plugin::FindPluginByID("direct-e2e"));
  ASSERT_TRUE(caster && direct);
  const std::string addr = caster->ListenAddr();
  const std::string port = addr.substr(addr.rfind(':') + 1);

  auto upload = [&](std::uint16_t in, const std::string& mp) {
    return std::make_unique<Str2Str>(std::vector<std::string>{
        "-in", "tcpsvr://:" + std::to_string(in), "-out", "ntrips://:pw@127.0.0.1:" + port + "/" + mp});
  };
  const std::uint16_t pa = ntrip::testing::FreePort(), pb = ntrip::testing::FreePort();
  auto ua = upload(pa, "STA");
  auto ub = upload(pb, "STB");
  ntrip::testing::Sock feed_a(pa), feed_b(pb);

  auto rover = std::make_shared<Rover>();
  direct->RegisterSession(rover);
  direct->OnNtripData(rover, gwtest::GGAAt(lng, lat));

  const auto a_bytes = msmtest::ReadFile(std::string(NRU_TEST_DATA_DIR) + "/rtcm/msm/msm7.rtcm3");
  const auto b_bytes = msmtest::ReadFile(std::string(NRU_TEST_DATA_DIR) + "/rtcm/msm/msm4.rtcm3");
  const std::string a_text(a_bytes.begin(), a_bytes.end()), b_text(b_bytes.begin(), b_bytes.end());
  // Both stations keep uploading until the rover holds a whole round of A's frames.
  ASSERT_TRUE(WaitFor([&] {
    feed_a.Write(a_text);
    feed_b.Write(b_text);
    return msmtest::SplitFrames(rover->Got()).size() >= 24;
  }, std::chrono::seconds(30)));
  std::set<int> ids;
  for (const auto& f : msmtest::SplitFrames(rover->Got())) ids.insert((f[3] << 4) | (f[4] >> 4));
  EXPECT_EQ(ids, (std::set<int>{1077, 1097, 1117, 1127}));  // A's MSM7, none of B's MSM4

  direct->UnRegisterSession(rover);
  (void)plugin::ReloadPlugsJSONStr(
      R"([{"id":"direct-e2e","type":"NONE"},{"id":"near-e2e","type":"NONE"},{"id":"caster-e2e","type":"NONE"}])");
}

}  // namespace
}  // namespace gateway
