// The VRS data analyzer: first-frame and first-epoch delays against the client's first
// position, epoch ages, the station check and its single warning per change, the distance to
// the client's position, the 10-second record, the warning cap and the status pages. A stand-in
// client plug-in answers the get-value codes; a fake clock fixes every time stamp.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "analysis/plg_vrs_analyzer.h"
#include "analysis_test_util.h"
#include "foundation/gofmt.h"
#include "net/http_rec.h"
#include "plugin/plug_loader.h"
#include "runtime/registry.h"
#include "vrs_test_stream.h"

namespace analysis {
namespace {

using testing::StatusSink;

// Answers the NTRIP client's get-value codes with what a test sets.
class FakeClient : public plugin::PlgBase, public foundation::IGetValue {
 public:
  // Load writes this same string into its JSON by hand, so the key and the JSON must change
  // together.
  static constexpr std::string_view kTypeKey = "analysis.test.vrs.client";
  // Codes 2 and 3 give fixed answers, which tests expect back as "shake" and "conn_n" in the
  // 10-second record. Codes 0 and 1 give what Set stored last.
  foundation::Var GetValue(int code, std::span<const foundation::Var>) override {
    std::lock_guard lk(mu_);
    switch (code) {
      case 0:
        return foundation::Var(nmea_);
      case 1:
        // A time that was never set is answered as an empty Var, not as a zero time, so "no first
        // position yet" can't be taken for a real moment.
        return first_nmea_t_.IsZero() ? foundation::Var() : foundation::Var(first_nmea_t_);
      case 2:
        return foundation::Var(std::string("ICY 200 OK\r\n"));
      case 3:
        return foundation::Var(std::int64_t{2});
      default:
        return {};
    }
  }
  // The lock is the one GetValue takes, so the analyzer can't read the text or the time while they
  // are being replaced.
  void Set(std::string nmea, foundation::Time first) {
    std::lock_guard lk(mu_);
    nmea_ = std::move(nmea);
    first_nmea_t_ = first;
  }

 private:
  std::mutex mu_;
  std::string nmea_;
  foundation::Time first_nmea_t_;
};

constexpr std::string_view kSinkType = "analysis.test.vrs.sink";
// Run for its side effect: as a namespace-scope initializer it registers both types before a
// test's Load names them in its JSON.
const bool kTypesRegistered = [] {
  (void)runtime::RegisterCreate(kSinkType, [](runtime::CreateArgs) {
    auto p = runtime::MakeOwner<StatusSink>();
    p->SetRealPlg(p.get());
    return foundation::Result<runtime::ObjectOwner>(runtime::ObjectOwner(std::move(p)));
  });
  (void)runtime::RegisterCreate(FakeClient::kTypeKey,
                                [] { return runtime::MakeOwner<FakeClient>(); });
  return true;
}();

// Expected stamps are this moment plus clock_s, so clock_s = 5 reads as 07:00:05. It is time of
// week 198018 s in GPS time, leap seconds included.
const foundation::Time kT0 =
    foundation::Time::FromCivil(2024, 2, 6, 7, 0, 0, 0, foundation::Zone::UTC());

std::any Bytes(const std::vector<std::uint8_t>& b) { return std::any(plugin::MakeByteBlock(b)); }

// Calls the plug-in's handler directly, with no server or route. The handler's result is dropped,
// so a page type it doesn't know shows up here as an empty body.
std::string StatusPage(plugin::IHttpStatus& plug, const std::string& query) {
  net::HttpRequest req;
  req.raw_query = query;
  net::HttpResponseWriter w;
  plugin::PlgHttpRec rec(&w, &req);
  (void)plug.OnHttpStatus(rec);
  return w.BodyText();
}

// Each Load brings up a client, a sink and an analyzer that sends its records to the sink. Tests
// move clock_s, feed bytes, then compare the sink's records, the warnings and the pages.
class VrsAnalyzerTest : public ::testing::Test {
 protected:
  // with_client: the analyzer names the stand-in client as its "connPlg".
  void Load(bool with_client) {
    // Counted across tests and across repeated Loads in one test, so no Load reuses the ids of an
    // earlier one.
    const int n = ++serial;
    ids = {"vrs-client-" + std::to_string(n), "vrs-sink-" + std::to_string(n),
           "vrs-an-" + std::to_string(n)};
    // The fragment carries its own trailing comma, so the JSON is well formed with or without it.
    // The client plug-in is loaded in both cases; only the analyzer's link to it is left out.
    const std::string conn = with_client ? foundation::Sprintf(R"("connPlg":"%s",)", ids[0]) : "";
    // The client and the sink stand before the analyzer, whose configuration names them by id. A
    // count of 3 means that all three entries were loaded.
    ASSERT_EQ(plugin::ReloadPlugsJSONStr(foundation::Sprintf(
                                             R"([{"id":"%s","type":"analysis.test.vrs.client"},
                      {"id":"%s","type":"analysis.test.vrs.sink"},
                      {"id":"%s","type":"gnss.vrsdata.analyzer",
                       "conf":{%s"output":{"id":"%s","topic":"vrs"}}}])",
                                             ids[0], ids[1], ids[2], conn, ids[1]))
                  .count,
              3);
    client = std::dynamic_pointer_cast<FakeClient>(plugin::FindPluginByID(ids[0]));
    sink = std::dynamic_pointer_cast<StatusSink>(plugin::FindPluginByID(ids[1]));
    vrs = std::dynamic_pointer_cast<PlgGnssVrsDataAnalyzer>(plugin::FindPluginByID(ids[2]));
    ASSERT_TRUE(client && sink && vrs);
    // The test drives the 10-second record itself.
    vrs->ConfigCheckInterval(std::chrono::hours(1));
    // The lambda reads a member of the fixture, so the analyzer must not ask for the time once the
    // fixture is gone.
    vrs->ConfigClock([this] { return kT0.Add(std::chrono::seconds(clock_s.load())); });
  }
  // Names the analyzer first, then the sink and the client it refers to. Empty ids mean nothing is
  // left to unload, which lets a test that has called this itself clear them.
  void TearDown() override {
    if (ids.empty()) return;
    (void)plugin::ReloadPlugsJSONStr(foundation::Sprintf(
        R"([{"id":"%s","type":"NONE"},{"id":"%s","type":"NONE"},{"id":"%s","type":"NONE"}])",
        ids[2], ids[1], ids[0]));
  }
  // One call may carry many frames. Tests look at the sink right after it, so they count on the
  // bytes being handled before DispatchData returns.
  void Feed(const std::vector<std::uint8_t>& bytes) {
    EXPECT_TRUE(vrs->DispatchData("", {}, Bytes(bytes), {}));
  }
  // Every record sent so far that has the member.
  std::vector<foundation::SuperValue> With(std::string_view key) const {
    // Results are cumulative since Load: reading the sink doesn't empty it, so a second call
    // returns the earlier records again, oldest first. Text that doesn't parse is skipped.
    std::vector<foundation::SuperValue> out;
    for (const auto& t : sink->Taken()) {
      auto v = foundation::NewSVFromBuf(t);
      if (v && v->Exists(key)) out.push_back(*v);
    }
    return out;
  }
  foundation::SuperValue Tick() {
    // The count before and after proves that the timer sent exactly one record, so the last one
    // taken is the one it made.
    const std::size_t before = sink->Taken().size();
    vrs->OnCheckTimer();
    const auto taken = sink->Taken();
    EXPECT_EQ(taken.size(), before + 1);
    return *foundation::NewSVFromBuf(taken.back());
  }
  // An epoch `age_s` seconds old at the fake clock's time.
  std::vector<std::uint8_t> Epoch(int age_s) const {
    // With clock_s = 5 and age_s = 2 the epoch is at 07:00:03, time of week 198021000 ms, and the
    // analyzer should report a delay of 2.00 s.
    return testing::GpsEpoch(
        testing::GpsTowMs(kT0.Add(std::chrono::seconds(clock_s.load() - age_s))));
  }

  static inline int serial = 0;
  // Atomic, so the analyzer's clock may be read on another thread than the one that runs the test.
  std::atomic<int> clock_s{0};
  // In the order client, sink, analyzer; Load, TearDown and the tests index it by position.
  std::vector<std::string> ids;
  std::shared_ptr<FakeClient> client;
  std::shared_ptr<StatusSink> sink;
  std::shared_ptr<PlgGnssVrsDataAnalyzer> vrs;
};

TEST_F(VrsAnalyzerTest, UnchangedStationAtOneHertzGivesOneWarningAndOneRecord) {
  Load(true);
  for (int i = 0; i < 5; ++i) {
    Feed(testing::StationFrame());
    clock_s += 1;
  }
  const auto warnings = vrs->Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  // rfind with position 0 tests for a prefix. The text is checked by its start, middle and end
  // because the last digits of longitude and latitude are left open. The old position is all
  // zeros, since no station came before.
  EXPECT_EQ(warnings[0].rfind("[2024-02-06 07:00:00]坐标改变:xyz(0.0000, 0.0000, 0.000) -> "
                              "(-2148744.3969, 4426641.2099, 4044655.856, (lng, lat, h: "
                              "115.8924",
                              0),
            0u)
      << warnings[0];
  EXPECT_NE(warnings[0].find(", 39.6086"), std::string::npos) << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with(", 87.472))")) << warnings[0];
  const auto station = With("site-xyz");
  ASSERT_EQ(station.size(), 1u);
  // Z is 4044655.8564 but this record prints it with three decimals, unlike the 10-second record,
  // which prints four.
  EXPECT_EQ(station[0].AsString("site-xyz", ""), "-2148744.3969, 4426641.2099, 4044655.856");
  EXPECT_EQ(station[0].AsString("site-blh", "").rfind("39.608600", 0), 0u)
      << station[0].AsString("site-blh", "");
  // The client has reported no position yet.
  EXPECT_EQ(station[0].AsString("site-dis", ""), "-1.00(M)");
  // "blh" holds the client's position, so it is missing rather than zero when there is none.
  EXPECT_FALSE(station[0].Exists("blh"));
}

// 1005 carries 0.1 mm, so the smallest move the stream can show is 0.0001 m; the stored
// position is the rounded one, so any such move is a change and a repeat is none.
TEST_F(VrsAnalyzerTest, EverySmallestMoveIsANewWarningAndRecord) {
  Load(true);
  // Offsets count from the original station, not from the row before. The last row therefore
  // changes X back and Z at once, yet is one change: the warnings run 1, 1, 2, 2, 3.
  const struct {
    const char* name;
    double dx, dz;
    bool change;
  } kCases[] = {
      {"first station", 0, 0, true},
      {"repeat", 0, 0, false},
      {"0.1 mm on X", 0.0001, 0, true},
      {"repeat of the move", 0.0001, 0, false},
      {"back, and 0.1 mm on Z", 0, -0.0001, true},
  };
  std::size_t warnings = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Feed(testing::StationFrame(testing::kStaX + c.dx, testing::kStaY, testing::kStaZ + c.dz));
    if (c.change) ++warnings;
    EXPECT_EQ(vrs->Warnings().size(), warnings);
    EXPECT_EQ(With("site-xyz").size(), warnings);
  }
  // Z is now 4044655.8563, which three decimals still print as .856; the move on Z counts as a
  // change though the text can't show it.
  EXPECT_EQ(With("site-xyz").back().AsString("site-xyz", ""),
            "-2148744.3969, 4426641.2099, 4044655.856");
  // Warnings are newest first, so index 0 is the latest, while the sink's latest record is at the
  // back.
  EXPECT_NE(vrs->Warnings()[0].find("xyz(-2148744.3968, 4426641.2099, 4044655.856) -> "
                                    "(-2148744.3969, 4426641.2099, 4044655.856,"),
            std::string::npos)
      << vrs->Warnings()[0];
}

TEST_F(VrsAnalyzerTest, WithoutAClientDelaysAreMinusOneAndNoFirstFrameRecord) {
  Load(false);
  Feed(testing::StationFrame());
  clock_s = 5;
  Feed(Epoch(2));
  EXPECT_TRUE(With("inital-rtcm-t").empty());
  const auto epochs = With("epoch");
  ASSERT_EQ(epochs.size(), 1u);
  // The stamp is the epoch's arrival at 07:00:05; the -1.00 stands for a delay that has no first
  // position to count from.
  EXPECT_EQ(epochs[0].AsString("inital-t", ""), "[0206 07:00:05]-1.00 s");
  EXPECT_EQ(epochs[0].AsString("delaysec", ""), "2.00 s");
  EXPECT_EQ(epochs[0].AsString("epoch", "").rfind("G:6", 0), 0u) << epochs[0].AsString("epoch", "");
  clock_s = 7;
  const auto rec = Tick();
  EXPECT_EQ(rec.AsString("inital-epoch-t", ""), "[0206 07:00:05]-1.00 s");
  // The age keeps growing between epochs: the last one was at 07:00:03 and the clock now shows
  // 07:00:07.
  EXPECT_EQ(rec.AsString("delaysec", ""), "4.00 s");
  EXPECT_FALSE(rec.Exists("conn_n"));
  EXPECT_FALSE(rec.Exists("shake"));
  EXPECT_FALSE(rec.Exists("site-xyz"));
}

TEST_F(VrsAnalyzerTest, BeforeAnyEpochTheDelayIsEmptyAndThePageShowsZero) {
  Load(true);
  const auto rec = Tick();
  // The default "missing" tells an empty member from an absent one: the member must be there, with
  // no text.
  EXPECT_EQ(rec.AsString("delaysec", "missing"), "");
  EXPECT_EQ(rec.AsString("inital-epoch-t", ""), "[]-1.00 s");
  EXPECT_EQ(rec.AsInt64("conn_n", 0), 2);
  EXPECT_EQ(rec.AsString("shake", ""), "ICY 200 OK\r\n");
  const std::string page = StatusPage(*vrs, "type=1");
  EXPECT_NE(page.find("0 s"), std::string::npos) << page;
  EXPECT_NE(page.find("-1.00 (M)"), std::string::npos) << page;
}

TEST_F(VrsAnalyzerTest, FirstFrameAndEpochAreMeasuredOncePerFirstPosition) {
  Load(true);
  client->Set(testing::GgaAt(30.5, 114.25), kT0.Add(std::chrono::seconds(-3)));
  Feed(testing::StationFrame());
  clock_s = 1;
  Feed(Epoch(1));
  Feed(testing::StationFrame());
  auto first = With("inital-rtcm-t");
  ASSERT_EQ(first.size(), 1u);
  // From the first position at 06:59:57 to the frame at 07:00:00.
  EXPECT_EQ(first[0].AsString("inital-rtcm-t", ""), "[0206 07:00:00]3.00 s");
  ASSERT_EQ(With("epoch").size(), 1u);
  // Counted to the epoch's arrival at 07:00:01, which gives 4 s; its own time, 07:00:00, would
  // give 3 s. The second station frame has added no first-frame record.
  EXPECT_EQ(With("epoch")[0].AsString("inital-t", ""), "[0206 07:00:01]4.00 s");

  // The client connects again: its first position is newer than both measurements.
  client->Set(testing::GgaAt(30.5, 114.25), kT0.Add(std::chrono::seconds(10)));
  clock_s = 12;
  // This single message is both the first frame and the first epoch since the new position at
  // 07:00:10, so both delays restart and come to 2.00 s.
  Feed(Epoch(1));
  first = With("inital-rtcm-t");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].AsString("inital-rtcm-t", ""), "[0206 07:00:12]2.00 s");
  EXPECT_EQ(With("epoch")[1].AsString("inital-t", ""), "[0206 07:00:12]2.00 s");
  EXPECT_EQ(Tick().AsString("inital-epoch-t", ""), "[0206 07:00:12]2.00 s");
}

// The distance is left out (and shown as -1) when the client reports latitude 0.
TEST_F(VrsAnalyzerTest, DistanceToTheClientsPosition) {
  const double d_lat = 0.01;  // due north: 0.01 degree on the 6378137 m sphere
  // Both points share a longitude, so the great-circle distance is just radius times angle: about
  // 1113.19 m.
  const double north_m = 6378137.0 * d_lat * std::numbers::pi / 180;
  const struct {
    const char* name;
    double lat, lng;
    std::string station_dis;  // "site-dis" of the station record
    bool tick_dis;            // "site-dis" in the next 10-second record
  } kCases[] = {
      {"latitude 0", 0, 114.25, "-1.00(M)", false},
      {"north of the station", testing::kStaLat + d_lat, testing::kStaLng,
       foundation::Sprintf("%.2f(M)", north_m), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh analyzer for each row, so that the station and client position of one row can't hide
    // a change in the next.
    Load(true);
    client->Set(testing::GgaAt(c.lat, c.lng, 30), kT0);
    Feed(testing::StationFrame());
    const auto station = With("site-dis");
    ASSERT_EQ(station.size(), 1u);
    // atof stops at the "(M)" after the number.
    const double got = std::atof(station[0].AsString("site-dis", "").c_str());
    if (c.tick_dis) {
      // A tolerance, not the exact text, because kStaLat and kStaLng are themselves rounded to six
      // decimals.
      EXPECT_NEAR(got, north_m, 0.05);
      EXPECT_EQ(station[0].AsString("blh", "").rfind(foundation::Sprintf("%.6f", c.lat), 0), 0u);
    } else {
      EXPECT_EQ(station[0].AsString("site-dis", ""), c.station_dis);
    }
    // A new height is a change of the reported position: the record shows the site.
    client->Set(testing::GgaAt(c.lat, c.lng, 31), kT0);
    const auto rec = Tick();
    EXPECT_EQ(rec.AsString("site-xyz", ""), "-2148744.3969, 4426641.2099, 4044655.8564");
    EXPECT_EQ(rec.Exists("site-dis"), c.tick_dis);
    if (c.tick_dis) {
      EXPECT_NEAR(rec.AsFloat64("site-dis", 0), north_m, 0.05);
    }
    // Unchanged since: no site members.
    EXPECT_FALSE(Tick().Exists("site-xyz"));
    TearDown();
  }
  // The loop has already unloaded its last set, so the TearDown that gtest calls next must find
  // nothing to do.
  ids.clear();
}

// One frame that says more follow, sent 10,000 times: every repeat ends the epoch before it, so
// the analyzer holds one message at a time instead of all of them.
TEST_F(VrsAnalyzerTest, ARepeatedFrameThatNeverEndsItsEpochIsNotHeld) {
  Load(false);
  const auto frame = testing::GpsEpoch(testing::GpsTowMs(kT0), 6, /*closes=*/false);
  std::vector<std::uint8_t> burst;
  for (int i = 0; i < 100; ++i) burst.insert(burst.end(), frame.begin(), frame.end());
  for (int i = 0; i < 100; ++i) Feed(burst);
  const auto epochs = With("epoch");
  // 100 bursts of 100 frames make 10,000; each frame closes the one before, and the last is still
  // open.
  ASSERT_EQ(epochs.size(), 9999u);
  // The same text for each epoch shows that messages don't pile up from one to the next.
  for (const auto& e : epochs) ASSERT_EQ(e.StringByName("epoch", ""), "G:6 1; ");
}

TEST_F(VrsAnalyzerTest, WarningsKeepTheNewest1024) {
  Load(true);
  std::vector<std::uint8_t> stream;
  for (int i = 0; i < 1030; ++i) {
    // Steps of 1 mm are well above the 0.1 mm resolution, so each of the 1030 frames is a change.
    const auto f = testing::StationFrame(testing::kStaX + i * 0.001);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  Feed(stream);
  const auto w = vrs->Warnings();
  ASSERT_EQ(w.size(), 1024u);
  // Frames 0 to 5 have dropped out: 1030 - 1024 = 6. The front is frame 1029 and the back is frame
  // 6.
  EXPECT_NE(w.front().find(foundation::Sprintf("-> (%.4f,", testing::kStaX + 1029 * 0.001)),
            std::string::npos)
      << w.front();
  EXPECT_NE(w.back().find(foundation::Sprintf("-> (%.4f,", testing::kStaX + 6 * 0.001)),
            std::string::npos)
      << w.back();
  const std::string page = StatusPage(*vrs, "type=3");
  EXPECT_TRUE(page.starts_with(w.front() + "\r\n" + w[1] + "\r\n")) << page.substr(0, 300);
  // The page keeps the list's order, and its last line ends with a line break too.
  EXPECT_TRUE(page.ends_with(w.back() + "\r\n"));
}

TEST_F(VrsAnalyzerTest, StreamErrorsAndPages) {
  Load(true);
  auto bad = testing::StationFrame();
  // The end of an RTCM 3 frame is its CRC, so the length and content stay intact and only the
  // check fails.
  bad.back() ^= 0xFF;
  Feed(bad);
  const auto errs = With("rtcm-decode-err");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].AsString("rtcm-decode-err", "").rfind("[0206 07:00:00][" + ids[2] + "]", 0), 0u)
      << errs[0].AsString("rtcm-decode-err", "");
  // The damaged frame's position must not be taken over; otherwise it would show as a change from
  // zeros.
  EXPECT_TRUE(vrs->Warnings().empty());

  clock_s = 3;
  Feed(Epoch(2));
  const std::string index = StatusPage(*vrs, "");
  EXPECT_EQ(index, R"(<div><a href="status?type=1">status</a></div>)"
                   R"(<div><a href="status?type=2">last recv</a></div>)"
                   R"(<div><a href="status?type=3">warning</a></div>)");
  EXPECT_EQ(StatusPage(*vrs, "type=0"), index);
  const std::string rec = StatusPage(*vrs, "type=1");
  EXPECT_NE(rec.find("2.00 s"), std::string::npos) << rec;
  EXPECT_NE(rec.find("G:6"), std::string::npos) << rec;
  const std::string text = StatusPage(*vrs, "type=2");
  // GpsEpoch numbers its satellites from 1 to 6 by default; these are the first and the last.
  EXPECT_NE(text.find("G01"), std::string::npos) << text;
  EXPECT_NE(text.find("G06"), std::string::npos) << text;
  EXPECT_EQ(StatusPage(*vrs, "type=7"), "");
}

TEST_F(VrsAnalyzerTest, ReleaseStopsRecordsAndBadConfigIsNamed) {
  Load(true);
  // An int is not a JSON configuration, so the notify must return an error with this exact text.
  auto bad = vrs->OnObjectNotify({}, runtime::kNotifyConfig, std::any(42));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "非法的JSON配置");
  ASSERT_TRUE(vrs->OnObjectNotify({}, runtime::kNotifyRelease, {}).has_value());
  EXPECT_TRUE(vrs->DispatchData("", {}, Bytes(testing::StationFrame()), {}));
  // Called directly, because Tick expects a new record and after the release there must be none.
  // DispatchData still returns true, but the station frame leaves neither a record nor a warning.
  vrs->OnCheckTimer();
  EXPECT_TRUE(sink->Taken().empty());
  EXPECT_TRUE(vrs->Warnings().empty());
}

}  // namespace
}  // namespace analysis
