// The RTCM print plug-in: what arrives through its input subscription reaches the analyzer's
// log in arrival order (a frame cut across deliveries is logged once, whole); release drops the
// subscription and refuses direct deliveries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../rtcm/rtcm_test_util.h"
#include "analysis/plg_rtcm_print.h"
#include "analysis_test_util.h"
#include "plugin/plug_loader.h"
#include "runtime/hub.h"
#include "runtime/registry.h"
#include "vrs_test_stream.h"
#include "support/eventually.h"
#include "support/written_lines.h"

namespace analysis {
namespace {

class PrintHub : public runtime::SubscribeCenter {};
const bool kHubRegistered = [] {
  (void)runtime::RegisterCreate("analysis.test.print.hub",
                                [] { return runtime::MakeOwner<PrintHub>(); });
  return true;
}();

std::any Bytes(const std::vector<std::uint8_t>& b) { return std::any(plugin::MakeByteBlock(b)); }

int Count(const test_support::WrittenLines& log, std::string_view what) {
  int n = 0;
  for (const auto& l : log.Records()) n += l.text.find(what) != std::string::npos ? 1 : 0;
  return n;
}

TEST(RtcmAnalyzerPrint, LogsWhatArrivesAndRefusesAfterRelease) {
  ASSERT_EQ(plugin::ReloadPlugsJSONStr(R"([{"id":"prt-hub","type":"analysis.test.print.hub"},
      {"id":"prt","type":"gnss.rtcm.analyzer.print","conf":{"input":{"id":"prt-hub","topic":"rtcm"}}}])")
                .count,
            2);
  auto hub = std::dynamic_pointer_cast<runtime::SubscribeCenter>(plugin::FindPluginByID("prt-hub"));
  auto prt = std::dynamic_pointer_cast<PlgGnssRtcmAnalyzerPrint>(plugin::FindPluginByID("prt"));
  ASSERT_TRUE(hub && prt);
  test_support::WrittenLines log;

  std::vector<std::uint8_t> stream = testing::StationFrame();
  const auto epoch = testing::GpsEpoch(testing::GpsTowMs(foundation::Now()));
  stream.insert(stream.end(), epoch.begin(), epoch.end());
  // Cut inside both frames: each is logged once, whole, only if the pieces stay in order.
  const std::size_t cuts[] = {0, 10, 40, stream.size()};
  for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
    const std::vector<std::uint8_t> piece(stream.begin() + cuts[i], stream.begin() + cuts[i + 1]);
    EXPECT_EQ(hub->DispatchData("rtcm", {}, Bytes(piece), {}), 1);
  }
  // "raw:" closes what the analyzer writes for a frame.
  ASSERT_TRUE(test_support::Eventually([&] { return Count(log, "raw:D3") == 2; }));
  EXPECT_EQ(Count(log, "msgid:1074, t:"), 1);
  EXPECT_EQ(Count(log, "msgid:1005, vrs-satid:2003"), 1);
  EXPECT_EQ(Count(log, "G06\tRoughR"), 1);
  EXPECT_EQ(Count(log, "RTCM ERR"), 0);

  ASSERT_TRUE(prt->OnObjectNotify({}, runtime::kNotifyRelease, {}).has_value());
  const auto st = prt->DispatchData("", {}, Bytes(testing::StationFrame()), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "插件已经被释放!");
  ASSERT_NE(prt->InputLink(), nullptr);
  EXPECT_TRUE(prt->InputLink()->IsReleased());
  // The hub no longer delivers to it.
  EXPECT_EQ(hub->DispatchData("rtcm", {}, Bytes(testing::StationFrame()), {}), 0);
  (void)plugin::ReloadPlugsJSONStr(
      R"([{"id":"prt","type":"NONE"},{"id":"prt-hub","type":"NONE"}])");
}

TEST(RtcmAnalyzerPrint, BadConfigIsNamedAndOtherDataIgnored) {
  const std::any args[] = {std::any(std::string("prt2"))};
  auto made = CreatePlgGnssRtcmAnalyzerPrintFunc(args);
  ASSERT_TRUE(made.has_value());
  auto prt = std::dynamic_pointer_cast<PlgGnssRtcmAnalyzerPrint>(runtime::ObjectPtr(*made));
  ASSERT_NE(prt, nullptr);
  EXPECT_EQ(prt->GetPlugID(), "prt2");
  auto bad = prt->OnObjectNotify({}, runtime::kNotifyConfig, std::any(42));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "非法的JSON配置");
  EXPECT_TRUE(prt->DispatchData("", {}, std::any(std::string("text")), {}));
}

}  // namespace
}  // namespace analysis
