// The RTCM stream analyzer: its settings, the station position from 1005, the positioning and
// sky-plot calls against local stand-in services, and a whole run behind a local caster.
#include "analysis/plg_rtcm_analyzer.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "analysis_test_util.h"
#include "foundation/bytes.h"
#include "foundation/gofmt.h"
#include "ntrip/plg_ntrip_caster.h"
#include "plugin/plug_loader.h"
#include "rtcm/station.h"
#include "runtime/registry.h"
#include "support/eventually.h"
#include "support/listen_port.h"

namespace analysis {
namespace {

using test_support::Eventually;
using testing::StandInService;
using testing::StatusSink;

const bool kSinkRegistered = [] {
  (void)runtime::RegisterCreate(StatusSink::kTypeKey, [](runtime::CreateArgs) {
    auto p = runtime::MakeOwner<StatusSink>();
    // Has to come before the return below, which moves the owner out of p.
    p->SetRealPlg(p.get());
    return foundation::Result<runtime::ObjectOwner>(runtime::ObjectOwner(std::move(p)));
  });
  return true;
}();

// Three epochs of GPS, Galileo, QZSS and BeiDou MSM4 (C08 and C21 among them).
std::vector<std::uint8_t> Msm4Stream() {
  const std::string s = testing::ReadFile(NRU_TEST_DATA_DIR "/rtcm/msm/msm4.rtcm3");
  return {s.begin(), s.end()};
}

// The coordinates pass through the message's 0.1 mm fields, so -2470878.877512 comes back as
// -2470878.8775.
std::vector<std::uint8_t> Station1005(double x, double y, double z) {
  rtcm::GnssStation sta{.Id = 1, .NaviIndicator = 0x0F, .Pos = {x, y, z}};
  foundation::BytesBuilder b;
  rtcm::EncodeRtcm1005_ALL(sta, b, 0);
  const auto bytes = b.Bytes();
  return {bytes.begin(), bytes.end()};
}

foundation::SuperValue Conf(const std::string& json) {
  auto v = foundation::NewSVFromBuf(json);
  // Bad JSON marks the test as failed but lets it go on with an empty object.
  EXPECT_TRUE(v.has_value()) << json;
  return v ? *v : foundation::NewSVObject();
}

// A clock the test moves; shared so late tasks may still read it.
struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> secs =
      std::make_shared<std::atomic<std::int64_t>>(1700000000);
  // The closure copies the shared pointer and not the FakeClock, so it stays valid after the
  // fixture is gone, and Advance still reaches analyzers made earlier.
  ProjGNSSRTCMAnalyzerPlug::Clock Fn() const {
    return [s = secs] { return foundation::Time::FromUnix(s->load(), 0, foundation::Zone::UTC()); };
  }
  void Advance(int s) { secs->fetch_add(s); }
};

// Calls the input callback without a hub. Station messages are handled before it returns, which is
// why the 1005 test reads the sink without waiting.
void Feed(ProjGNSSRTCMAnalyzerPlug& a, const std::vector<std::uint8_t>& bytes) {
  bool stop = false;
  (void)a.OnInputSubscribeCallback({}, "", {}, std::any(plugin::MakeByteBlock(bytes)), {}, stop);
}

class AnalyzerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new id for every test keeps one test's messages out of the next one's sink.
    sink_id = "an-sink-" + std::to_string(++serial);
    ASSERT_TRUE(plugin::ReloadPlugsJSONStr(foundation::Sprintf(
                    R"([{"id":"%s","type":"analysis.test.sink"}])", sink_id))
                    .err);
    sink = std::dynamic_pointer_cast<StatusSink>(plugin::FindPluginByID(sink_id));
    ASSERT_NE(sink, nullptr);
  }
  void TearDown() override {
    (void)plugin::ReloadPlugsJSONStr(
        foundation::Sprintf(R"([{"id":"%s","type":"NONE"}])", sink_id));
  }
  // extra is pasted in right after the status_o object, so it must be empty or begin with a comma.
  std::shared_ptr<ProjGNSSRTCMAnalyzerPlug> Make(const std::string& extra) {
    auto a = std::make_shared<ProjGNSSRTCMAnalyzerPlug>();
    a->SetPlugID("an1");
    // Set before the configuration is loaded, so that the analyzer runs on test time from the
    // start.
    a->ConfigClock(clock.Fn());
    EXPECT_TRUE(a->ReloadConf(Conf(foundation::Sprintf(
        R"({"status_o":{"id":"%s","topic":"st"}%s})", sink_id, extra))));
    return a;
  }

  static inline int serial = 0;
  std::string sink_id;
  std::shared_ptr<StatusSink> sink;
  FakeClock clock;
};

TEST_F(AnalyzerTest, SettingsIntervalsAndStationText) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    const char* conf;
    // A missing interval stays 0, while a given one is raised to at least 10 seconds: 3 and -5
    // both become 10, and 25 is kept.
    seconds snr, spp;
    double x, y, z;
    // The warning does not mean that nothing was stored: "0 2 3" warns and still keeps 2 and 3. "1
    // 2 3 4" yields 1, 2, 0 without a warning.
    bool warned;
  } const kCases[] = {
      {"nothing given", "", seconds(0), seconds(0), 0, 0, 0, false},
      {"below the floor", R"(,"snr-interval-sec":3,"spp-min-interval-sec":-5)", seconds(10),
       seconds(10), 0, 0, 0, false},
      {"above the floor", R"(,"snr-interval-sec":25)", seconds(25), seconds(0), 0, 0, 0, false},
      {"three numbers", R"(,"dc-xyz":"-1.5 2 3")", seconds(0), seconds(0), -1.5, 2, 3, false},
      {"two numbers", R"(,"dc-xyz":"1 2")", seconds(0), seconds(0), 0, 0, 0, true},
      {"first is zero", R"(,"dc-xyz":"0 2 3")", seconds(0), seconds(0), 0, 2, 3, true},
      {"four numbers", R"(,"dc-xyz":"1 2 3 4")", seconds(0), seconds(0), 1, 2, 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto v = Make(c.conf)->Snapshot();
    EXPECT_EQ(v.snr_interval, c.snr);
    EXPECT_EQ(v.spp_interval, c.spp);
    EXPECT_EQ(v.dc_x, c.x);
    EXPECT_EQ(v.dc_y, c.y);
    EXPECT_EQ(v.dc_z, c.z);
    EXPECT_EQ(!v.confwarning.empty(), c.warned) << v.confwarning;
    if (c.warned) {
      EXPECT_NE(v.confwarning.find("解析异常"), std::string::npos);
    }
    EXPECT_TRUE(v.has_record);  // neither "dc" nor "dc-pid": a private record
  }
}

TEST_F(AnalyzerTest, StationPositionFrom1005) {
  const double x = -2470878.877512, y = 5098082.859049, z = 2920572.066149;
  auto a = Make("");
  Feed(*a, Station1005(x, y, z));
  auto v = a->Snapshot();
  EXPECT_NEAR(v.x, -2470878.8775, 1e-9);  // rounded to 5 decimals of the 0.1 mm field
  EXPECT_EQ(v.posi_lvl, 1);
  EXPECT_FALSE(v.last_posi_1005_t.IsZero());
  auto posi = sink->OfType("posi-1005");
  ASSERT_EQ(posi.size(), 1u);
  EXPECT_EQ(posi[0].AsString("plugid", ""), "an1");
  EXPECT_NEAR(posi[0].AsFloat64("lat", 0), 27.429001211, 1e-8);
  EXPECT_NEAR(posi[0].AsFloat64("lng", 0), 115.857994851, 1e-8);

  // Without "rtcm-posi" 1 a known position is kept.
  clock.Advance(100);
  // The station is moved by 10 m, so an overwritten position would show clearly in x.
  Feed(*a, Station1005(x + 10, y, z));
  EXPECT_NEAR(a->Snapshot().x, -2470878.8775, 1e-9);
  EXPECT_EQ(sink->OfType("posi-1005").size(), 1u);

  // With it, at most once per interval; a record of a higher level keeps its position.
  auto b = Make(R"(,"rtcm-posi":1,"rtcm-posi-min-interval-sec":10)");
  Feed(*b, Station1005(x, y, z));
  // Level 2 outranks the level 1 that a 1005 message gives, so the later messages must leave 1, 2,
  // 3 in the record.
  ASSERT_TRUE(b->Record()->UpdatePosiXyz(2, 1, 2, 3));
  // Both analyzers report to the same sink, so only the growth from here on counts.
  const auto before = sink->OfType("posi-1005").size();
  clock.Advance(5);
  Feed(*b, Station1005(x + 10, y, z));
  EXPECT_EQ(sink->OfType("posi-1005").size(), before);
  // 5 + 6 = 11 seconds have now passed since the last report, beyond the interval of 10.
  clock.Advance(6);
  Feed(*b, Station1005(x + 10, y, z));
  // The report still goes out although the record refuses the position; the two checks below show
  // x unchanged at 1.
  EXPECT_EQ(sink->OfType("posi-1005").size(), before + 1);
  v = b->Snapshot();
  EXPECT_EQ(v.x, 1);
  EXPECT_EQ(v.posi_lvl, 2);
}

TEST_F(AnalyzerTest, PositioningSkyPlotAndStrengthOnAPrivateRecord) {
  StandInService spp([](const testing::SeenRequest&) {
    return std::string(R"({"x":"-2470878.8775","y":"5098082.859","z":"2920572.0661"})");
  });
  StandInService sky([](const testing::SeenRequest&) {
    return std::string(R"({"code":0,"data":"G03 10 20\nC08 30 40\n"})");
  });
  // The interval of 1 second is raised to 10. With dc-xyz given, a position is known before the
  // first epoch, and the $...$ marks in both URLs are filled in for each call.
  auto a = Make(foundation::Sprintf(
      R"(,"snr-interval-sec":1,"spp-url":"%s/spp?mp=$mp$&t=$timestamp$",)"
      R"("skyplot-url":"%s/sky?mp=$mp$&x=$x$&y=$y$&z=$z$&s=$satids$",)"
      R"("dc-xyz":"-2470878.8775 5098082.859 2920572.0661")",
      spp.Base(), sky.Base()));
  const auto stream = Msm4Stream();
  Feed(*a, stream);

  ASSERT_TRUE(Eventually([&] { return sink->OfType("spp").size() == 1; }));
  // One sky plot for each of the three epochs in the stream.
  ASSERT_TRUE(Eventually([&] { return sink->OfType("skyplot").size() == 3; }));
  // The call carries the first two MSM frames, sent as they arrived.
  const auto calls = spp.Seen();
  ASSERT_EQ(calls.size(), 1u);
  // mp is empty because no mount point is configured, and t is the fake clock's starting second.
  EXPECT_EQ(calls[0].target, "/spp?mp=&t=1700000000");
  // Compared exactly as the analyzer sends it, spelling included.
  EXPECT_EQ(calls[0].content_type, "applicaiton/binary");
  // An RTCM frame has a 3-byte header, a payload and a 3-byte checksum. The payload length takes
  // the low two bits of byte 1 and all of byte 2, so length bytes 00 13 mean 19 + 6 = 25 bytes.
  const std::size_t two = (stream[1] & 3u) * 256 + stream[2] + 6;
  const std::size_t second = (stream[two + 1] & 3u) * 256 + stream[two + 2] + 6;
  EXPECT_EQ(calls[0].body, std::string(stream.begin(), stream.begin() + two + second));

  const auto v = a->Snapshot();
  EXPECT_EQ(v.record_id, "an1");  // a private record under the plug-in id
  EXPECT_NEAR(v.y, 5098082.859, 1e-9);
  EXPECT_EQ(v.posi_lvl, 0);  // positioning never raises the level
  EXPECT_EQ(v.sky, "G03 10 20\nC08 30 40\n");
  EXPECT_NE(v.snr.find("G03|"), std::string::npos) << v.snr;
  EXPECT_EQ(sink->OfType("snr").size(), 1u);  // one per interval on a clock that stands still
  // The record's own page shows the sky text.
  foundation::SuperValue shown = foundation::NewSVObject();
  a->Record()->OnHttpStatus(shown);
  EXPECT_EQ(shown.AsString("sky", ""), "G03 10 20\nC08 30 40\n");
  // Coordinates are written with four decimals, so 5098082.859 becomes 5098082.8590, and the
  // satellites of the different systems are joined into one sorted list.
  EXPECT_EQ(sky.Seen().at(0).target,
            "/sky?mp=&x=-2470878.8775&y=5098082.8590&z=2920572.0661&s=C08,C21,E05,E30,G03,"
            "G17,G28,J02");
  EXPECT_NE(v.last_spp_hint.find("SPP计算完成"), std::string::npos);

  net::HttpRequest req;
  req.raw_query = "type=99";
  net::HttpResponseWriter w;
  plugin::PlgHttpRec rec(&w, &req);
  (void)a->OnHttpStatus(rec);
  const std::string page = w.BodyText();
  // The line breaks on both sides pin whole lines: a bare "xyz:" would also match inside
  // "pojo-xyz:", and "conf-warning:" must be followed by nothing.
  for (const char* line : {"\npojo:an1\n", "\npojo-xyz:-2470878.8775 5098082.8590 2920572.0661\n",
                           "\nxyz:-2470878.8775 5098082.8590 2920572.0661\n", "\nconf-warning:\n"}) {
    EXPECT_NE(page.find(line), std::string::npos) << line << page;
  }
}

TEST_F(AnalyzerTest, RefusedAnswersLeaveTheRecordAlone) {
  // In turn: a zero coordinate, numbers that are not finite, an error reply and text that is not
  // JSON.
  const char* kAnswers[] = {
      R"({"x":1,"y":2,"z":0})",
      R"({"x":"nan","y":"inf","z":"-inf"})",
      R"({"code":-1,"errcode":503,"msg":"SPP异常:x"})",
      "not json",
  };
  for (const char* answer : kAnswers) {
    SCOPED_TRACE(answer);
    StandInService spp([answer](const testing::SeenRequest&) { return std::string(answer); });
    auto a = Make(foundation::Sprintf(R"(,"spp-url":"%s/spp")", spp.Base()));
    Feed(*a, Msm4Stream());
    // The hint reports completion for refused answers too. Without this wait the zeros below would
    // pass merely because no answer had come in yet.
    ASSERT_TRUE(
        Eventually([&] { return a->Snapshot().last_spp_hint.find("完成") != std::string::npos; }));
    const auto v = a->Snapshot();
    EXPECT_EQ(v.x, 0);
    EXPECT_EQ(v.z, 0);
  }
  // Covers all four rounds, since they share one sink.
  EXPECT_TRUE(sink->OfType("spp").empty());
}

TEST_F(AnalyzerTest, WarningCopyOnlyWithTooFewBeiDou) {
  testing::TempDir dir;
  StandInService sky([](const testing::SeenRequest&) { return std::string(R"({"data":"x"})"); });
  auto a = Make(foundation::Sprintf(
      R"(,"warningFileDir":"%s","skyplot-url":"%s/sky","dc-xyz":"1 2 3")", dir.str(), sky.Base()));
  Feed(*a, Msm4Stream());  // two BeiDou satellites per epoch: no copy
  // All three epochs must have reached the service before the absence of a copy says anything.
  ASSERT_TRUE(Eventually([&] { return sky.Seen().size() == 3; }));
  EXPECT_TRUE(a->Snapshot().last_skyplot_warning.empty());
  std::size_t files = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(dir.path());
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    // Only regular files count; directories may exist.
    files += it->is_regular_file();
  }
  EXPECT_EQ(files, 0u);
}

// A whole run: an upload into a local caster, the analyzer on its hub and its data centre.
TEST_F(AnalyzerTest, FollowsAMountPointOfALocalCaster) {
  ASSERT_TRUE(plugin::ReloadPlugsJSONStr(
                  R"([{"id":"an-caster","type":"ntrip.caster","conf":{"addr":"127.0.0.1:0"}}])")
                  .err);
  auto caster = std::dynamic_pointer_cast<ntrip::PlgNtripCaster>(plugin::FindPluginByID("an-caster"));
  ASSERT_NE(caster, nullptr);
  // The bytes come from the caster's hub under topic MP1, while dc and dc-pid select the caster's
  // own MP1 record instead of a private one.
  auto a = Make(R"(,"input":{"id":"an-caster","topic":"MP1"},"dc":"an-caster","dc-pid":"MP1",)"
                R"("snr-interval-sec":10)");
  // The record is there before anything has been uploaded.
  ASSERT_TRUE(a->Snapshot().has_record);

  const std::string addr = caster->ListenAddr();
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), test_support::PortOf(addr)});
  // The upload request ends with the empty line; whatever follows is stream data.
  boost::asio::write(s, boost::asio::buffer(std::string("SOURCE pw /MP1\r\nSource-Agent: t\r\n\r\n")));
  std::vector<std::uint8_t> bytes = Station1005(-2148744.39654, 4426641.21345, 4044655.87456);
  const auto msm = Msm4Stream();
  bytes.insert(bytes.end(), msm.begin(), msm.end());
  // The caster may still be reading the request line; resend until the records show up.
  ASSERT_TRUE(Eventually([&] {
    boost::system::error_code ec;
    // The error code overload keeps a failed write from throwing, so the loop simply tries again
    // until the time limit.
    boost::asio::write(s, boost::asio::buffer(bytes), ec);
    return !sink->OfType("posi-1005").empty() && !sink->OfType("snr").empty();
  }));
  const auto posi = sink->OfType("posi-1005");
  EXPECT_EQ(posi[0].AsString("id", ""), "MP1");
  EXPECT_NEAR(posi[0].AsFloat64("x", 0), -2148744.3965, 1e-4);
  foundation::SuperValue st = foundation::NewSVObject();
  // Read from the caster's side, which proves that the analyzer wrote to the shared record. The
  // (1) agrees with the level a 1005 position gets.
  caster->GetNtripDC().CheckGetPojo("MP1")->OnHttpStatus(st);
  EXPECT_EQ(st.AsString("xyz", ""), "-2148744.3965 4426641.2135 4044655.8746 (1)");
  s.close();
  (void)plugin::ReloadPlugsJSONStr(R"([{"id":"an-caster","type":"NONE"}])");
}

}  // namespace
}  // namespace analysis
