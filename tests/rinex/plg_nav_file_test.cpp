// The navigation file plug-in fed with recorded RTCM frames: configuration, week reference,
// splitting of deliveries, ionosphere and other auxiliary frames, refused satellites, status.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "../rtcm/rtcm_test_util.h"
#include "foundation/files.h"
#include "nav_test_util.h"
#include "plugin/plugin_interfaces.h"
#include "rinex/plg_nav_file.h"
#include "rtcm/station.h"
#include "runtime/registry.h"

namespace {

using namespace navtest;
using rinex::ProjGNSSRTCMRinexV3EphFilePlug;

// The plug-in is created by type key through the runtime registry, so its registration is tested
// too, and is then configured from JSON text through ReloadConf. What comes back is ready for
// Feed; a test that needs its own clock sets it before the first Feed.
std::shared_ptr<ProjGNSSRTCMRinexV3EphFilePlug> Make(const std::string& conf_json) {
  const std::any args[] = {std::string("navplug")};
  auto obj = runtime::CreateInstance(ProjGNSSRTCMRinexV3EphFilePlug::kTypeKey, args);
  EXPECT_TRUE(obj.has_value());
  auto p = std::dynamic_pointer_cast<ProjGNSSRTCMRinexV3EphFilePlug>(*obj);
  EXPECT_NE(p, nullptr);
  auto conf = foundation::NewSVFromBuf(conf_json);
  EXPECT_TRUE(conf.has_value()) << conf_json;
  if (conf) {
    EXPECT_TRUE(p->ReloadConf(*conf).has_value());
  }
  return p;
}

// `extra` is pasted in after the filename's closing quote, so it must be empty or begin with a
// comma. Nothing is escaped: the path must hold no quote or backslash.
std::string Conf(const fs::path& file, const std::string& extra = "") {
  return R"({"filename":")" + file.string() + "\"" + extra + "}";
}

// ASSERT_TRUE leaves only this helper when it fails; the calling test records the failure and goes
// on.
void Feed(ProjGNSSRTCMRinexV3EphFilePlug& p, std::vector<std::uint8_t> bytes) {
  ASSERT_TRUE(p.DispatchData("", {}, plugin::MakeByteBlock(std::move(bytes)), {}).has_value());
}

// If the file can't be read, the failure is recorded and an empty vector returned, so a caller
// that cuts the bytes must check their size first.
std::vector<std::uint8_t> Recorded() {
  auto r = foundation::ReadFile(std::string(NRU_TEST_DATA_DIR) + "/rtcm/eph.rtcm3");
  EXPECT_TRUE(r.has_value());
  return r ? std::vector<std::uint8_t>(r->begin(), r->end()) : std::vector<std::uint8_t>{};
}

// A 1005 frame: no ephemeris and no epoch.
std::vector<std::uint8_t> StationFrame() {
  rtcm::GnssStation sta;
  foundation::BytesBuilder b;
  EXPECT_GT(rtcm::EncodeRtcm1005_ALL(sta, b, 0), 0);
  const auto v = b.Bytes();
  return {v.begin(), v.end()};
}

// The records after the header; 14 is the length of the marker with its line end. The text must
// hold the marker, as a failed find is not handled here.
std::string Body(const std::string& text) {
  return text.substr(text.find("END OF HEADER\n") + 14);
}

// A size that parses gives a clean size of five times the cache (4K: 4096 and 20480). Text that
// gives no size falls back to 1024, with a clean size of ten times that.
TEST(NavPlugTest, WriterCacheSizeTexts) {
  const struct {
    const char* text;
    std::int64_t cache, clean;
  } cases[] = {{"4K", 4096, 20480}, {"2m", 2097152, 5 * 2097152LL}, {"abc", 1024, 10240},
               {"", 1024, 10240}};
  for (const auto& c : cases) {
    auto p = Make(Conf(Dir("size") / "n.rnx", std::string(R"(,"writer-cache-size":")") + c.text + "\""));
    EXPECT_EQ(p->GetWriter().GetWriteCacheSize(), c.cache) << c.text;
    EXPECT_EQ(p->GetWriter().GetCleanSize(), c.clean) << c.text;
  }
}

TEST(NavPlugTest, RecordedStreamSplitOrWholeGivesTheSameRecords) {
  const fs::path d = Dir("split");
  const auto bytes = Recorded();
  ASSERT_GT(bytes.size(), 100u);
  // The start time gives the ephemerides their week and day at once; without it they would be held
  // until an epoch or the end of the wait.
  auto whole = Make(Conf(d / "whole.rnx", R"(,"start_utc_time":"2022-01-28 12:00:00")"));
  auto split = Make(Conf(d / "split.rnx", R"(,"start_utc_time":"2022-01-28 12:00:00")"));
  Feed(*whole, bytes);
  // Neither piece holds the first frame whole, so it is decoded only if the plug-in keeps the 37
  // bytes until the next delivery. The size check above keeps the cut inside the data.
  const std::size_t cut = 37;  // inside the first frame
  Feed(*split, {bytes.begin(), bytes.begin() + cut});
  Feed(*split, {bytes.begin() + cut, bytes.end()});
  // The newest file is asked for before the texts are read, because asking can itself write out
  // held records.
  EXPECT_EQ(whole->CheckGetLatestFile(), (d / "whole.rnx").string());
  EXPECT_EQ(split->CheckGetLatestFile(), (d / "split.rnx").string());
  const std::string text = ReadText(d / "whole.rnx");
  EXPECT_EQ(Body(text), Body(ReadText(d / "split.rnx")));
  // The leading newline ties each match to the start of a record. A count of one catches a record
  // lost at the cut as well as one written twice, and the date after R07 shows that the day came
  // from the configured start time.
  for (const char* prn : {"G05 ", "J02 ", "R07 2022 01 28 09", "C14 ", "E11 ", "E12 "}) {
    EXPECT_EQ(Count(text, std::string("\n") + prn), 1) << prn;
  }
}

// A stream of ephemerides alone, without a start time: they wait for an epoch that never comes
// until the first has waited its time on the clock, then are dated by the clock. They reach the
// file through the next delivery or when a reader asks for the newest file.
TEST(NavPlugTest, EphemeridesAloneAreDatedByTheClockOnceTheWaitForAnEpochIsOver) {
  enum class Then { kDelivery, kReaderAsks };
  for (const Then then : {Then::kDelivery, Then::kReaderAsks}) {
    SCOPED_TRACE(then == Then::kDelivery ? "another delivery" : "a reader asks");
    const fs::path d = Dir(then == Then::kDelivery ? "alone_fed" : "alone_asked");
    std::atomic<std::int64_t> waited_s{0};
    const foundation::Time start = foundation::Now();
    auto p = Make(Conf(d / "n.rnx"));
    p->ConfigClock([&] { return start.Add(std::chrono::seconds(waited_s.load())); });
    Feed(*p, GloFrame(7));  // its day comes from the clock alone
    Feed(*p, GpsFrame());
    // One second short of the wait, nothing may move. The QZSS frame fed now does not restart the
    // wait, which runs from the first ephemeris: a second later all three are released, though
    // this one has waited only that second.
    waited_s = ProjGNSSRTCMRinexV3EphFilePlug::kFirstEpochWait.count() - 1;
    Feed(*p, QzsFrame());
    EXPECT_EQ(p->GetWriter().GetBodyCnt(), 0);
    EXPECT_EQ(p->CheckGetLatestFile(), "");
    waited_s = ProjGNSSRTCMRinexV3EphFilePlug::kFirstEpochWait.count();
    if (then == Then::kDelivery) {
      // A station frame adds no ephemeris and no epoch, so the count of 3 can come only from the
      // held ones.
      Feed(*p, StationFrame());
      EXPECT_EQ(p->GetWriter().GetBodyCnt(), 3);
    }
    const std::string text = ReadText(p->CheckGetLatestFile());
    EXPECT_EQ(Count(text, "\nR07 "), 1);
    // The recording's year must not appear: R07 takes its day from the clock, which starts at the
    // time of the test run.
    EXPECT_EQ(Count(text, "\nR07 2022"), 0);
    EXPECT_EQ(Count(text, "\nG05 "), 1);
    EXPECT_EQ(Count(text, "\nJ02 "), 1);
  }
}

// A clock stepped back (set by hand or by a time service) would make the wait for an epoch last
// as long as the step: a step back of the wait or more ends it, as the wait going by does.
TEST(NavPlugTest, ClockSteppedBackDoesNotProlongTheWaitForAnEpoch) {
  const struct {
    const char* name;
    std::int64_t step_s;
    bool released;
  } kCases[] = {
      {"a second back", -1, false},
      {"the wait back", -ProjGNSSRTCMRinexV3EphFilePlug::kFirstEpochWait.count(), true},
      {"two hours back", -7200, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::int64_t> step_s{0};
    const foundation::Time start = foundation::Now();
    auto p = Make(Conf(Dir("clock_back") / "n.rnx"));
    p->ConfigClock([&] { return start.Add(std::chrono::seconds(step_s.load())); });
    Feed(*p, GpsFrame());
    step_s = c.step_s;
    // This delivery only makes the plug-in look at its clock again; a body count of 1 is then the
    // held GPS ephemeris.
    Feed(*p, StationFrame());
    EXPECT_EQ(p->GetWriter().GetBodyCnt(), c.released ? 1 : 0);
  }
}

TEST(NavPlugTest, AuxiliaryFramesAndRefusedSatellites) {
  const fs::path d = Dir("aux");
  auto p = Make(Conf(d / "n.rnx", R"(,"start_utc_time":"2022-01-28 12:00:00")"));
  // No file is named until a record is written. The ionosphere frame alone makes none: its values
  // are kept and appear in the file that the first accepted ephemeris brings about.
  EXPECT_EQ(p->CheckGetLatestFile(), "");
  Feed(*p, StationFrame());
  // Eight signed bytes follow the message number, and four filler bits bring the 76 bits to ten
  // whole bytes.
  Feed(*p, rtcm::testing::BitWriter()
               .U(12, 33).U(8, 0x80).S(8, 1).S(8, -1).S(8, 127)
               .S(8, -2).S(8, 3).S(8, -128).S(8, 4).U(4, 0xF)
               .Framed());
  Feed(*p, GloFrame(28));  // refused with a warning
  EXPECT_EQ(p->GetWriter().GetBodyCnt(), 0);
  EXPECT_EQ(p->CheckGetLatestFile(), "");
  Feed(*p, GpsFrame());
  const std::string text = ReadText(p->CheckGetLatestFile());
  EXPECT_EQ(Count(text, "IONOSPHERIC CORR"), 2);
  // The first coefficient byte, 0x80, must be read as signed: -128 times 2^-30 is -1.1921E-07.
  // Read as unsigned, it would come out positive.
  EXPECT_TRUE(text.find("GPSA  -1.1921E-07") != std::string::npos) << text;
  EXPECT_EQ(Count(text, "\nR28 "), 0);
  EXPECT_EQ(Count(text, "\nG05 "), 1);
}

TEST(NavPlugTest, StatusMembersAndFailures) {
  const fs::path d = Dir("status");
  { std::ofstream(d / "blocker") << "x"; }
  // The path runs through a regular file, so the output can't be opened and the failure has to
  // show in the status.
  auto p = Make(Conf(d / "blocker" / "n.rnx",
                     R"(,"writer-cache-size":"100","start_utc_time":"2022-01-28 12:00:00")"));
  // Before any input the status is compared whole, which also proves that the writer's members are
  // absent until there is something to tell.
  const std::string fresh = p->StatusJSON().AsJSONBytes(true);
  EXPECT_EQ(fresh, std::string(R"({"filefmt":")") + (d / "blocker" / "n.rnx").string() +
                       R"(","trigger-cache-size":"100 B","lastrecv-rtcm-t":"","eph-cnt":0})");
  Feed(*p, GpsFrame());
  const std::string after = p->StatusJSON().AsJSONBytes(true);
  // Each search starts where the last key was found, so the members must also come in this order.
  // The ephemeris is counted although no file was written.
  std::size_t at = 0;
  for (const char* key : {"\"filefmt\"", "\"trigger-cache-size\"", "\"lastrecv-rtcm-t\"",
                          "\"eph-cnt\":1", "\"last-write-file\":\"\"",
                          "\"last-writer-realfilename\":\"\"", "\"cache-size\"",
                          "\"last-writer-t\":\"\"", "\"last-warning\":\"["}) {
    const auto pos = after.find(key, at);
    ASSERT_NE(pos, std::string::npos) << key << " in " << after;
    at = pos;
  }
}

TEST(NavPlugTest, ReleaseWritesOutAndStopsInput) {
  const fs::path d = Dir("release");
  auto p = Make(Conf(d / "n.rnx"));
  Feed(*p, GpsFrame());
  // With no start time the ephemeris is still held, so it is the release that writes it.
  EXPECT_FALSE(fs::exists(d / "n.rnx"));
  ASSERT_TRUE(p->OnObjectNotify({}, runtime::kNotifyRelease, {}).has_value());
  EXPECT_EQ(Count(ReadText(d / "n.rnx"), "\nG05 "), 1);
  // After the release a delivery still reports success, but its frame is dropped: the count stays
  // at 1.
  Feed(*p, QzsFrame());
  EXPECT_EQ(p->GetWriter().GetBodyCnt(), 1);
  EXPECT_FALSE(p->OnObjectNotify({}, runtime::kNotifyConfig, std::any(1)).has_value());
}

}  // namespace
