// A VRS analyzer watching an NTRIP client that pulls a mount point from our gateway with a
// fixed GGA: a plain socket uploads a generated stream (1005 and GPS MSM4 epochs) into the
// gateway, the client takes it through the topic handler, and the analyzer's records arrive on
// a hub topic the test subscribes to: the first-frame delay after the client's GGA, the epoch
// record, the station record with its distance from the GGA, the 10-second record and the
// status page.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "../analysis/vrs_test_stream.h"
#include "analysis/plg_vrs_analyzer.h"
#include "foundation/gofmt.h"
#include "gateway/plg_caster_gw.h"
#include "gw_test_peers.h"
#include "net/http_rec.h"
#include "ntrip/ntrip_request.h"
#include "plugin/plug_loader.h"
#include "plugin/relay_plugins.h"
#include "support/eventually.h"
#include "support/listen_port.h"

namespace gateway {
namespace {

using test_support::Eventually;
using testing::Records;
using testing::Sock;

// Unloads the test's plug-ins however the test ends.
struct UnloadAtEnd {
  ~UnloadAtEnd() {
    (void)plugin::ReloadPlugsJSONStr(
        R"([{"id":"vrs-e2e-clt","type":"NONE"},{"id":"vrs-e2e-an","type":"NONE"},
            {"id":"vrs-e2e-topic","type":"NONE"},{"id":"vrs-e2e-gw","type":"NONE"},
            {"id":"vrs-e2e-hub","type":"NONE"}])");
  }
};

// "[mmdd hh:mm:ss]S.SS s" -> S.SS; NAN when the text has another form.
double DelayOf(const std::string& text) {
  const auto close = text.find(']');
  if (!text.starts_with("[") || close != 14 || !text.ends_with(" s")) return NAN;
  return std::atof(text.c_str() + close + 1);
}

TEST(VrsAnalyzerEndToEnd, ClientPullingFromTheGatewayWithAFixedGga) {
  const UnloadAtEnd unload;
  ASSERT_EQ(plugin::ReloadPlugsJSONStr(R"([
    {"id":"vrs-e2e-hub","type":"core.subscriber"},
    {"id":"vrs-e2e-gw","type":"ntrip.caster.gw","conf":{"addr":"127.0.0.1:0","ntripclt-auth-v0":"User:Pass",
      "sourcetable":{"list":[{"id":"VRS1","mp-plugin":"vrs-e2e-topic","nmea":0}]}}},
    {"id":"vrs-e2e-topic","type":"ntrip.caster.gw.mp.src","conf":{"default-ex":"vrs-e2e-gw","list":{"VRS1":"VRS1"}}}
  ])")
                .count,
            3);
  auto gw = std::dynamic_pointer_cast<NtripCasterGW>(plugin::FindPluginByID("vrs-e2e-gw"));
  auto hub_plg =
      std::dynamic_pointer_cast<plugin::PlgCoreSubscriber>(plugin::FindPluginByID("vrs-e2e-hub"));
  ASSERT_TRUE(gw && hub_plg && hub_plg->GetSubscriber());
  ASSERT_TRUE(Eventually([&] { return !gw->ListenAddr().empty(); }));
  const std::string caster = gw->ListenAddr();
  const auto port = test_support::PortOf(caster);

  Records records;
  hub_plg->GetSubscriber()->SubscribeChannel("vrs-report", std::any(std::string("e2e-test")),
                                             records.Callback());

  // The client stands 0.01 degree due north of the station.
  const double lat = analysis::testing::kStaLat + 0.01;
  const std::string gga = analysis::testing::GgaAt(lat, analysis::testing::kStaLng, 30);
  ASSERT_EQ(plugin::ReloadPlugsJSONStr(foundation::Sprintf(R"([
    {"id":"vrs-e2e-an","type":"gnss.vrsdata.analyzer","conf":{"connPlg":"vrs-e2e-clt",
      "input":{"id":"vrs-e2e-hub","topic":"vrs-in"},"output":{"id":"vrs-e2e-hub","topic":"vrs-report"}}},
    {"id":"vrs-e2e-clt","type":"ntrip.clt","conf":{"remoteaddr":"%s","user":"User","pass":"Pass",
      "mountpoint":"VRS1","nmea":"%s","output":{"id":"vrs-e2e-hub","topic":"vrs-in"}}}
  ])",
                                                           caster, gga))
                .count,
            2);
  auto vrs = std::dynamic_pointer_cast<analysis::PlgGnssVrsDataAnalyzer>(
      plugin::FindPluginByID("vrs-e2e-an"));
  auto clt =
      std::dynamic_pointer_cast<foundation::IGetValue>(plugin::FindPluginByID("vrs-e2e-clt"));
  ASSERT_TRUE(vrs && clt);
  vrs->ConfigCheckInterval(std::chrono::seconds(1));

  // The client is admitted and has sent its GGA before any data flows.
  ASSERT_TRUE(Eventually(
      [&] {
        return gw->Sessions().size() == 1 &&
               !foundation::GetStrValue(clt->GetValue(0, {}), "").empty();
      },
      std::chrono::seconds(20)));
  const foundation::Var first = clt->GetValue(1, {});
  ASSERT_NE(first.If<foundation::Time>(), nullptr);

  Sock svr(port);
  svr.Write("SOURCE pw /VRS1\r\nSource-Agent: NTRIP e2e\r\n\r\n");
  ASSERT_EQ(svr.ReadN(ntrip::kIcyOk.size()), ntrip::kIcyOk);
  // One station frame and one fresh epoch per round, until every record has come.
  auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  const bool all = Eventually(
      [&] {
        if (std::chrono::steady_clock::now() - last >= std::chrono::milliseconds(200)) {
          last = std::chrono::steady_clock::now();
          auto bytes = analysis::testing::StationFrame();
          const auto epoch =
              analysis::testing::GpsEpoch(analysis::testing::GpsTowMs(foundation::Now()));
          bytes.insert(bytes.end(), epoch.begin(), epoch.end());
          svr.Write(std::string(bytes.begin(), bytes.end()));
        }
        return !records.With("inital-rtcm-t").empty() && !records.With("epoch").empty() &&
               !records.With("site-dis").empty() && !records.With("inital-epoch-t").empty() &&
               !records.With("inital-epoch-t").back().AsString("delaysec", "").empty();
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(all);

  const auto rtcm_t = records.With("inital-rtcm-t");
  ASSERT_EQ(rtcm_t.size(), 1u) << "one measurement per first GGA";
  const double rtcm_delay = DelayOf(rtcm_t[0].AsString("inital-rtcm-t", ""));
  EXPECT_GE(rtcm_delay, 0) << rtcm_t[0].AsString("inital-rtcm-t", "");
  EXPECT_LT(rtcm_delay, 30);

  const auto epoch = records.With("epoch").front();
  EXPECT_EQ(epoch.AsString("epoch", "").rfind("G:6", 0), 0u) << epoch.AsString("epoch", "");
  const double epoch_first = DelayOf(epoch.AsString("inital-t", ""));
  EXPECT_GE(epoch_first, rtcm_delay) << epoch.AsString("inital-t", "");
  // The epoch was made at the moment of writing, so it is young (GPS time against UTC).
  const double age = std::atof(epoch.AsString("delaysec", "").c_str());
  EXPECT_GE(age, -1) << epoch.AsString("delaysec", "");
  EXPECT_LT(age, 10) << epoch.AsString("delaysec", "");

  const double north_m = 6378137.0 * 0.01 * std::numbers::pi / 180;
  const auto station = records.With("site-dis");
  ASSERT_EQ(station.size(), 1u) << "the station never moves";
  EXPECT_NEAR(std::atof(station[0].AsString("site-dis", "").c_str()), north_m, 0.05)
      << station[0].AsString("site-dis", "");
  EXPECT_TRUE(station[0].AsString("site-dis", "").ends_with("(M)"));
  EXPECT_EQ(station[0].AsString("site-xyz", ""), "-2148744.3969, 4426641.2099, 4044655.856");
  EXPECT_EQ(station[0].AsString("blh", "").rfind(foundation::Sprintf("%.6f", lat), 0), 0u)
      << station[0].AsString("blh", "");
  EXPECT_EQ(vrs->Warnings().size(), 1u);

  const auto tick = records.With("inital-epoch-t").back();
  EXPECT_EQ(tick.AsInt64("conn_n", 0), 1);
  EXPECT_TRUE(tick.AsString("shake", "").starts_with("ICY 200 OK")) << tick.AsString("shake", "");
  EXPECT_GE(DelayOf(tick.AsString("inital-epoch-t", "")), 0);

  net::HttpRequest req;
  req.raw_query = "type=1";
  net::HttpResponseWriter w;
  plugin::PlgHttpRec rec(&w, &req);
  (void)vrs->OnHttpStatus(rec);
  const std::string page = w.BodyText();
  EXPECT_NE(page.find(foundation::Sprintf("%.2f (M)", north_m).substr(0, 5)), std::string::npos)
      << page;
  EXPECT_NE(page.find("G:6"), std::string::npos) << page;
  EXPECT_NE(page.find("-2148744.3969 4426641.2099 4044655.8564"), std::string::npos) << page;

  svr.Close();
  (void)hub_plg->GetSubscriber()->UnsubscribeChannel("vrs-report",
                                                     std::any(std::string("e2e-test")));
}

}  // namespace
}  // namespace gateway
