// The NMEA analyzer and the ephemeris collector: sentences cut across deliveries and through a
// local TCP source, checksum failures, release, the kept-latest rule of the collector, its
// status page filters and row limit, and a recorded ephemeris stream as table and RINEX text.
#include "analysis/stream_watchers.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "../rtcm/eph_frames.h"
#include "analysis_test_util.h"
#include "foundation/gofmt.h"
#include "net/http_rec.h"
#include "plugin/net_tcpsvr_plugin.h"
#include "plugin/plug_loader.h"
#include "runtime/hub.h"
#include "runtime/registry.h"
#include "support/eventually.h"
#include "support/written_lines.h"

namespace analysis {
namespace {

using test_support::Eventually;
using testing::StatusSink;

// The loader creates plug-ins by type name, so the sink's creator is registered during static
// initialization, before any fixture asks for it. The constant exists only to run this lambda.
const bool kSinkRegistered = [] {
  (void)runtime::RegisterCreate(StatusSink::kTypeKey, [](runtime::CreateArgs) {
    auto p = runtime::MakeOwner<StatusSink>();
    p->SetRealPlg(p.get());
    return foundation::Result<runtime::ObjectOwner>(runtime::ObjectOwner(std::move(p)));
  });
  return true;
}();

// The analyzer takes its input as a byte block inside std::any. A plain std::string there is a
// different type and gives no record, which the checksum test also tries, so text has to go
// through this conversion.
std::any Bytes(std::string_view text) {
  return std::any(plugin::MakeByteBlock(std::vector<std::uint8_t>(text.begin(), text.end())));
}
std::any Bytes(const std::vector<std::uint8_t>& b) { return std::any(plugin::MakeByteBlock(b)); }

// "$" + body + "*" + its checksum.
std::string Sentence(std::string_view body) {
  // The checksum is the XOR of the characters between "$" and "*", printed as two upper-case hex
  // digits. For the body "AB" it is 0x41 ^ 0x42 = 0x03, giving "$AB*03".
  std::uint8_t x = 0;
  for (char c : body) x ^= static_cast<std::uint8_t>(c);
  return foundation::Sprintf("$%s*%02X", body, x);
}

// A GGA at 30.5 N, 114.25 E, 20 m above the geoid, geoid 5 m.
std::string Gga(std::string_view utc) {
  // Latitude and longitude are written as degrees followed by minutes: 3030.0000 is 30 + 30/60 =
  // 30.5 and 11415.0000 is 114 + 15/60 = 114.25. The 1 after "E" is the fix quality, without which
  // no position is published.
  return Sentence(
      foundation::Sprintf("GPGGA,%s,3030.0000,N,11415.0000,E,1,12,0.8,20.0,M,5.0,M,,", utc));
}

// Calls the page handler directly, with no server in between. Only the raw query is set, and the
// reply is whatever the handler wrote into the response body.
std::string StatusPage(plugin::IHttpStatus& plug, const std::string& query) {
  net::HttpRequest req;
  req.raw_query = query;
  net::HttpResponseWriter w;
  plugin::PlgHttpRec rec(&w, &req);
  (void)plug.OnHttpStatus(rec);
  return w.BodyText();
}

// Loads a sink and an analyzer that outputs to it, both through the plug-in loader, so the tests
// cover the configured output as well as the parsing. Records the analyzer publishes are read back
// with sink->Taken().
class NmeaAnalyzerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new fixture object is made for each test, so the counter is static and gives each test
    // plug-in ids of its own. The value stays put until the next SetUp, which lets a test build
    // further ids from it.
    const int n = ++serial;
    sink_id = "nmea-sink-" + std::to_string(n);
    nmea_id = "nmea-an-" + std::to_string(n);
    // The sink comes first in the list because the analyzer's output refers to it by id.
    ASSERT_TRUE(plugin::ReloadPlugsJSONStr(
                    foundation::Sprintf(R"([{"id":"%s","type":"analysis.test.sink"},
                                            {"id":"%s","type":"plg.nmea.analyzer",
                                             "conf":{"output":{"id":"%s","topic":"pos"}}}])",
                                        sink_id, nmea_id, sink_id))
                    .err);
    sink = std::dynamic_pointer_cast<StatusSink>(plugin::FindPluginByID(sink_id));
    nmea = std::dynamic_pointer_cast<PlgNmeaAnalyzer>(plugin::FindPluginByID(nmea_id));
    ASSERT_NE(sink, nullptr);
    ASSERT_NE(nmea, nullptr);
  }
  // Unloads in the reverse of the loading order, so the analyzer goes before the sink it writes
  // to.
  void TearDown() override {
    (void)plugin::ReloadPlugsJSONStr(foundation::Sprintf(
        R"([{"id":"%s","type":"NONE"},{"id":"%s","type":"NONE"}])", nmea_id, sink_id));
  }
  // Delivers straight to the analyzer with no topic, sender or tag, so the test sees the returned
  // status itself, including the refusal after a release.
  foundation::Status Feed(const std::any& data) { return nmea->DispatchData("", {}, data, {}); }

  static inline int serial = 0;
  std::string sink_id, nmea_id;
  std::shared_ptr<StatusSink> sink;
  std::shared_ptr<PlgNmeaAnalyzer> nmea;
};

// Checks a published record against the fixed position that Gga() encodes; a sentence with other
// coordinates can't be checked with it.
void ExpectPosition(const foundation::SuperValue& r) {
  EXPECT_NEAR(r.AsFloat64("lat", 0), 30.5, 1e-9);
  EXPECT_NEAR(r.AsFloat64("lng", 0), 114.25, 1e-9);
  EXPECT_NEAR(r.AsFloat64("h", 0), 25.0, 1e-9);  // antenna height plus geoid separation
  const double x = r.AsFloat64("x", 0), y = r.AsFloat64("y", 0), z = r.AsFloat64("z", 0);
  // The angle of x and y must give back the longitude, which catches swapped or negated axes.
  EXPECT_NEAR(std::atan2(y, x) * 180 / std::numbers::pi, 114.25, 1e-9);
  // The distance from the earth's centre is a coarse check of unit and latitude: 5 km of slack
  // still excludes both the polar radius, about 6356.8 km, and the equatorial one, about 6378.1
  // km.
  EXPECT_NEAR(std::hypot(x, y, z), 6372.8e3, 5e3);  // on the ellipsoid near 30 degrees
}

TEST_F(NmeaAnalyzerTest, SplitSentenceGivesOneRecordAndBadChecksumChangesNothing) {
  const std::string first = Gga("010203.00");
  // The text before "$" has to be skipped, and the 25 characters that follow it are an unfinished
  // sentence, which must be held back until the rest arrives.
  ASSERT_TRUE(Feed(Bytes("noise" + first.substr(0, 25))));
  EXPECT_TRUE(sink->Taken().empty());
  ASSERT_TRUE(Feed(Bytes(first.substr(25) + "\r\n")));
  ASSERT_EQ(sink->Taken().size(), 1u);
  ExpectPosition(*foundation::NewSVFromBuf(sink->Taken()[0]));

  std::string broken = Gga("010204.00");
  // Replaces the last checksum digit by one that is sure to differ: "0" becomes "1" and anything
  // else becomes "0".
  broken.back() = broken.back() == '0' ? '1' : '0';
  ASSERT_TRUE(Feed(Bytes(broken + "\r\n")));
  // A payload of the wrong type is accepted without an error, but it must leave both the sink and
  // the last sentence as they were.
  ASSERT_TRUE(Feed(std::any(std::string("not bytes"))));
  EXPECT_EQ(sink->Taken().size(), 1u);
  EXPECT_EQ(nmea->LastNmea(), first);
  const std::string page = StatusPage(*nmea, "type=99");
  EXPECT_NE(page.find("nmea:" + first + "\n"), std::string::npos) << page;
  EXPECT_NE(page.find("last-nmea-output:["), std::string::npos) << page;
  EXPECT_NE(page.find("]nmea:" + first + "\n"), std::string::npos) << page;
}

// Receivers send many sentences besides GGA, some with 15 fields or more, and a GGA without a
// fix (quality 0) keeps empty or stale fields: only a GGA with a fix, of any talker, gives a
// position. Every sentence with a good checksum is still the last one seen.
TEST_F(NmeaAnalyzerTest, OnlyGgaWithAFixPublishesAPosition) {
  // The GSA and GSV rows have 18 and 20 fields and a non-zero number in the place where GGA keeps
  // its quality, so neither the field count nor that field can reject them; only the sentence type
  // does.
  const struct {
    const char* name;
    std::string sentence;
    bool publishes;
  } kCases[] = {
      {"GSA", Sentence("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1"), false},
      {"GSV", Sentence("GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00"), false},
      {"GGA without a fix, stale position",
       Sentence("GPGGA,010203.00,3030.0000,N,11415.0000,E,0,12,0.8,20.0,M,5.0,M,,"), false},
      {"GGA without a fix, empty", Sentence("GNGGA,010203.00,,,,,0,00,99.99,,,,,,"), false},
      {"GGA with no quality",
       Sentence("GNGGA,010203.00,3030.0000,N,11415.0000,E,,12,0.8,20.0,M,5.0,M,,"), false},
      {"GGA with a fix but no position", Sentence("GNGGA,010203.00,,,,,1,12,0.8,,,,,,"), false},
      {"GPGGA, fix 1", Gga("010203.00"), true},
      {"GNGGA, fix 4",
       Sentence("GNGGA,010204.00,3030.0000,N,11415.0000,E,4,20,0.6,20.0,M,5.0,M,1.0,0001"), true},
      {"BDGGA, fix 2",
       Sentence("BDGGA,010205.00,3030.0000,N,11415.0000,E,2,09,1.1,20.0,M,5.0,M,,"), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The sink keeps its records across the cases, so each case is judged by the growth since this
    // count and not by the total.
    const std::size_t before = sink->Taken().size();
    ASSERT_TRUE(Feed(Bytes(c.sentence + "\r\n")));
    EXPECT_EQ(nmea->LastNmea(), c.sentence);
    const auto taken = sink->Taken();
    EXPECT_EQ(taken.size() - before, c.publishes ? 1u : 0u);
    // The expectation above doesn't stop the test when it fails, so the size is checked again
    // before back() is used on what could be an empty list.
    if (c.publishes && taken.size() > before) {
      ExpectPosition(*foundation::NewSVFromBuf(taken.back()));
    }
  }
}

// Nothing has been fed yet, so type=99 must show its labels with empty values. A missing or
// unknown type gives the page with the link to it.
TEST_F(NmeaAnalyzerTest, StatusPagesByType) {
  EXPECT_EQ(StatusPage(*nmea, "type=1"), "");
  for (const char* q : {"", "type=5"}) {
    EXPECT_NE(StatusPage(*nmea, q).find(R"(<div><a href="status?type=99">status</a></div>)"),
              std::string::npos)
        << q;
  }
  const std::string page = StatusPage(*nmea, "type=99");
  for (const char* line : {"nmea:\n", "last-nmea-output:\n", "\nnow:", "\noutput:"}) {
    EXPECT_NE(page.find(line), std::string::npos) << line << page;
  }
}

// The bad configuration is tried while the analyzer is still live, so that its error is about the
// value, an int in place of JSON, and not about the release.
TEST_F(NmeaAnalyzerTest, ReleaseRefusesDirectDeliveriesAndBadConfigIsNamed) {
  auto bad = nmea->OnObjectNotify({}, runtime::kNotifyConfig, std::any(42));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "非法的JSON配置");
  ASSERT_TRUE(nmea->OnObjectNotify({}, runtime::kNotifyRelease, {}).has_value());
  const auto st = Feed(Bytes(Gga("010203.00") + "\r\n"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "插件已经被释放!");
  EXPECT_TRUE(sink->Taken().empty());
}

TEST_F(NmeaAnalyzerTest, PositionsFromALocalTcpSource) {
  // SetUp has already raised the counter, so this suffix matches the ids of the current sink and
  // analyzer.
  const std::string svr_id = "nmea-tcp-" + std::to_string(serial);
  ASSERT_TRUE(plugin::ReloadPlugsJSONStr(
                  foundation::Sprintf(R"([{"id":"%s","type":"net.tcpsvr",
                                           "conf":{"addr":"127.0.0.1:0","output":{"id":"%s"}}}])",
                                      svr_id, nmea_id))
                  .err);
  auto svr = std::dynamic_pointer_cast<plugin::PlgNetTCPSvr>(plugin::FindPluginByID(svr_id));
  ASSERT_NE(svr, nullptr);
  ASSERT_NE(svr->Server(), nullptr);
  // The server was configured with port 0, which lets the system choose a free port; the real one
  // has to be read back from the listening address, after its last colon.
  const std::string addr = svr->Server()->ListenAddr();
  const auto colon = addr.rfind(':');
  ASSERT_NE(colon, std::string::npos) << addr;

  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"),
                static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))});
  const std::string a = Gga("010203.00"), b = Gga("010204.00");
  // The second sentence is cut across two writes, and its rest is written only once the first
  // sentence came through, so the server receives it in separate blocks.
  const std::string whole = a + "\r\n" + b + "\r\n";
  // The cut lies after the first sentence, its two line-end characters and 20 characters of the
  // second one, so the second is still incomplete when the first is published.
  const std::size_t cut = a.size() + 2 + 20;
  boost::asio::write(sock, boost::asio::buffer(whole.substr(0, cut)));
  ASSERT_TRUE(Eventually([&] { return sink->Taken().size() == 1; }));
  EXPECT_EQ(nmea->LastNmea(), a);
  boost::asio::write(sock, boost::asio::buffer(whole.substr(cut)));
  ASSERT_TRUE(Eventually([&] { return sink->Taken().size() == 2; }));
  for (const auto& t : sink->Taken()) ExpectPosition(*foundation::NewSVFromBuf(t));
  EXPECT_EQ(nmea->LastNmea(), b);
  // TearDown unloads only the sink and the analyzer, so the server is unloaded here, before the
  // analyzer its output points to.
  sock.close();
  (void)plugin::ReloadPlugsJSONStr(foundation::Sprintf(R"([{"id":"%s","type":"NONE"}])", svr_id));
}

// --- Ephemeris collector -------------------------------------------------------------------

using rtcm::testing::EphField;
using rtcm::testing::EphFrame;

// Works on its own copy of the field list, so calls can be nested. A position that no field has
// leaves the list unchanged without any error.
std::vector<EphField> With(std::vector<EphField> f, int pos, std::int64_t v) {
  for (auto& e : f) {
    if (e.pos == pos) e.v = v;
  }
  return f;
}

// GPS 1019 of a satellite with Toc and Toe in units of 16 s.
std::vector<std::uint8_t> Gps(int sat, std::int64_t t16) {
  // Positions are bit offsets from the start of the message: 12 is the satellite, 56 Toc and 288
  // Toe, in a message of 488 bits. Toc and Toe get the same value so that both times move
  // together.
  return EphFrame(488, With(With(With(rtcm::testing::Gps1019(), 12, sat), 56, t16), 288, t16));
}
std::vector<std::uint8_t> Gal(int msg, int sat) {
  auto f = rtcm::testing::GalCommon(msg, sat);
  return EphFrame(msg == 1045 ? 496 : 504, f);
}

// A clock the tests move by hand. The seconds are held through a shared pointer, so the function
// given to the collector in SetUp still sees later calls of Advance. At() counts from the fixed
// start, not from the current reading.
struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> secs =
      std::make_shared<std::atomic<std::int64_t>>(1700000000);
  PlgGnssRtcmEphCollector::Clock Fn() const {
    return [s = secs] { return foundation::Time::FromUnix(s->load(), 0, foundation::Zone::UTC()); };
  }
  foundation::Time At(std::int64_t offset) const {
    return foundation::Time::FromUnix(1700000000 + offset, 0, foundation::Zone::UTC());
  }
  void Advance(int s) { secs->fetch_add(s); }
};

// Makes the collector directly, without loader or hub, so that the clock can be replaced. Ids() is
// public and static because the recorded-stream test, which doesn't use this fixture, calls it
// too; it gives texts such as "1019-G05".
class EphCollectorTest : public ::testing::Test {
 public:
  static std::vector<std::string> Ids(const std::vector<PlgGnssRtcmEphCollector_EphInfo>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(foundation::Sprintf("%d-%s", e.eph.MsgId, e.eph.GetPrnStrCode()));
    return out;
  }

 protected:
  void SetUp() override {
    col = std::make_shared<PlgGnssRtcmEphCollector>();
    // The log test expects this id in the warning text.
    col->SetPlugID("eph1");
    col->ConfigClock(clock.Fn());
  }
  // Enters through the input callback, as a subscription would; the callback has to return true
  // even for frames the collector drops.
  void Feed(const std::vector<std::uint8_t>& bytes) {
    bool stop = false;
    EXPECT_TRUE(col->OnInputSubscribeCallback({}, "", {}, Bytes(bytes), {}, stop));
  }

  FakeClock clock;
  std::shared_ptr<PlgGnssRtcmEphCollector> col;
};

// The Toe values are 21600 * 16 = 345600 and 21825 * 16 = 349200. The older ephemeris, arriving
// again at 20 s, must not replace the later one, yet it moves the entry's last update time from 10
// s to 20 s.
TEST_F(EphCollectorTest, LaterEphemerisIsKeptAndRepeatsOnlyRefreshTheirTime) {
  Feed(Gps(5, 21600));
  clock.Advance(10);
  Feed(Gps(5, 21825));  // one hour later
  clock.Advance(10);
  Feed(Gps(5, 21600));  // the first again
  // 255 selects every system and 0 sets no age limit.
  const auto kept = col->Select(255, 0);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].eph.Toe, 21825 * 16.0);
  EXPECT_TRUE(kept[0].rtcmTime.Equal(kept[0].eph.Time));
  EXPECT_TRUE(kept[0].lastuptime.Equal(clock.At(20)));

  const std::string table = StatusPage(*col, "type=1");
  EXPECT_NE(table.find("349200"), std::string::npos) << table;  // the later toe
  EXPECT_NE(table.find(foundation::DateTimeString(clock.At(20))), std::string::npos) << table;
}

TEST_F(EphCollectorTest, InvalidSatellitesAreWarnedAndDropped) {
  // Has to exist before the frames are fed, as the warnings are read from what it captured.
  test_support::WrittenLines log;
  const struct {
    const char* name;
    std::vector<std::uint8_t> frame;
  } kCases[] = {
      {"GLONASS slot 30", EphFrame(360, With(rtcm::testing::Glo1020(), 12, 30))},
      {"Galileo 45", Gal(1046, 45)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Feed(c.frame);
    EXPECT_TRUE(col->Select(255, 0).empty());
  }
  int warned = 0;
  for (const auto& l : log.Records()) {
    // Other log records are passed over. D3 is the first byte of an RTCM 3 frame, so the raw dump
    // has to start at the frame itself.
    if (l.text.starts_with("[RTCM数据异常][eph1], msgid:")) {
      ++warned;
      EXPECT_NE(l.text.find(", Raw:D3 "), std::string::npos) << l.text;
    }
  }
  EXPECT_EQ(warned, 2);
}

TEST_F(EphCollectorTest, SystemAndAgeFilterSortedBySatellite) {
  Feed(Gal(1045, 5));
  Feed(Gps(3, 21600));
  clock.Advance(120);
  Feed(Gal(1046, 20));
  Feed(Gal(1045, 7));
  Feed(Gps(5, 21600));
  clock.Advance(30);
  // At this point the first two entries are 150 s old and the other three 30 s. E05 fails on age,
  // G03 on both counts and G05 on its system alone, which leaves E07 and E20, in that order
  // although E20 arrived first.
  EXPECT_EQ(Ids(col->Select(3, 60)), (std::vector<std::string>{"1045-E07", "1046-E20"}));
  EXPECT_EQ(Ids(col->Select(255, 0)),
            (std::vector<std::string>{"1019-G03", "1019-G05", "1045-E05", "1045-E07", "1046-E20"}));

  const std::string page = StatusPage(*col, "type=1&filter.sys=3&secs=60");
  const auto e07 = page.find("E07"), e20 = page.find("E20");
  ASSERT_NE(e07, std::string::npos) << page;
  ASSERT_NE(e20, std::string::npos) << page;
  EXPECT_LT(e07, e20);
  for (const char* gone : {"E05", "G03", "G05"}) EXPECT_EQ(page.find(gone), std::string::npos) << gone;
}

TEST_F(EphCollectorTest, AtMostThreeHundredShownAfterSorting) {
  std::vector<std::uint8_t> stream;
  auto add = [&stream](const std::vector<std::uint8_t>& f) { stream.insert(stream.end(), f.begin(), f.end()); };
  // BeiDou first in the stream, so the cut is made by the sort, not by arrival.
  for (int sat = 63; sat >= 1; --sat) {
    // The three message types of one satellite are kept as separate entries, as are the two
    // Galileo types below. That makes 63 * 3 + 40 * 2 + 32 = 301 entries, one more than the limit.
    add(EphFrame(511, With(rtcm::testing::Bds1042(), 12, sat)));
    add(EphFrame(512, With(rtcm::testing::Bds28(), 12, sat)));
    add(EphFrame(615, With(rtcm::testing::Bds30(30), 12, sat)));
  }
  for (int sat = 1; sat <= 40; ++sat) {
    add(Gal(1045, sat));
    add(Gal(1046, sat));
  }
  for (int sat = 1; sat <= 32; ++sat) add(Gps(sat, 21600));
  Feed(stream);
  const auto shown = col->Select(255, 0);
  ASSERT_EQ(shown.size(), 300u);
  // 32 GPS and 80 Galileo entries, then BeiDou three per satellite: C01..C62 whole, then two
  // of C63.
  EXPECT_EQ(Ids(shown)[0], "1019-G01");
  EXPECT_EQ(Ids(shown)[112], "1042-C01");
  // The first 112 + 62 * 3 = 298 places end with C62, so index 299 is the second entry of C63 and
  // its third is the one cut off.
  EXPECT_EQ(Ids(shown)[299], "28-C63");
  EXPECT_NE(StatusPage(*col, "type=1").find("300"), std::string::npos);
}

// Gives the hub a type of its own that the loader can create by name, so the collector can be tied
// to it through its configuration.
class WatchHub : public runtime::SubscribeCenter {};
const bool kHubRegistered = [] {
  (void)runtime::RegisterCreate("analysis.test.watch.hub", [] { return runtime::MakeOwner<WatchHub>(); });
  return true;
}();

// The collector loaded by id and fed through its input subscription.
TEST(EphCollectorStream, RecordedStreamAsTableAndRinexText) {
  ASSERT_TRUE(plugin::ReloadPlugsJSONStr(R"([{"id":"eph-hub","type":"analysis.test.watch.hub"},
      {"id":"eph-col","type":"gnss.rtcm.eph.collector",
       "conf":{"input":{"id":"eph-hub","topic":"rtcm"}}}])")
                  .err);
  auto hub = std::dynamic_pointer_cast<runtime::SubscribeCenter>(plugin::FindPluginByID("eph-hub"));
  auto col = std::dynamic_pointer_cast<PlgGnssRtcmEphCollector>(plugin::FindPluginByID("eph-col"));
  ASSERT_TRUE(hub && col);
  const std::string rec = testing::ReadFile(NRU_TEST_DATA_DIR "/rtcm/eph.rtcm3");
  ASSERT_FALSE(rec.empty());
  // Small pieces cut every frame.
  for (std::size_t i = 0; i < rec.size(); i += 7) {
    // The result 1 is the collector's subscription, the only one on this topic. A GPS 1019 frame
    // takes 3 + 61 + 3 = 67 bytes, so it is spread over at least ten of these pieces and has to be
    // put together across calls.
    EXPECT_EQ(hub->DispatchData("rtcm", {}, Bytes(rec.substr(i, 7)), {}), 1);
  }
  // The order goes by satellite system, not by message number: 1044 of J02 comes after 1046 of
  // E12, and 1042 of C14 comes last.
  EXPECT_EQ(EphCollectorTest::Ids(col->Select(255, 0)),
            (std::vector<std::string>{"1019-G05", "1020-R07", "1045-E11", "1046-E12", "1044-J02",
                                      "1042-C14"}));
  const std::string table = StatusPage(*col, "type=1");
  std::size_t at = 0;
  for (const char* id : {"G05", "R07", "E11", "E12", "J02", "C14"}) {
    // Each search starts at the previous hit, so the loop checks the order of the rows as well as
    // their presence.
    const auto p = table.find(id, at);
    ASSERT_NE(p, std::string::npos) << id << table;
    at = p;
  }
  // Without a type the collector answers with the RINEX text, and the page is taken before the
  // plug-ins are unloaded. The collector object itself lives on through the shared pointer, so
  // Select can still be called afterwards.
  const std::string text = StatusPage(*col, "");
  (void)plugin::ReloadPlugsJSONStr(
      R"([{"id":"eph-col","type":"NONE"},{"id":"eph-hub","type":"NONE"}])");
  std::string expected;
  for (const auto& e : col->Select(255, 0)) expected += e.eph.GetRinexStr();
  EXPECT_EQ(text, expected);
  EXPECT_TRUE(text.starts_with("G05 ")) << text;
  for (const char* line : {"R07 ", "E11 ", "E12 ", "J02 ", "C14 "}) {
    EXPECT_NE(text.find(std::string("\n") + line), std::string::npos) << line << text;
  }
}

}  // namespace
}  // namespace analysis
