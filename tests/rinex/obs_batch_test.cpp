// The batch observation writer: signal window, epoch assembly, file splitting by the name
// pattern, and its output against an outside converter (Debian's rtklib convbin), which must be
// installed: those tests fail without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "foundation/time_text.h"
#include "msm_stream.h"
#include "obs_test_files.h"
#include "rinex/obs_batch_writer.h"
#include "support/file_size_limit.h"
#include "support/log_folder.h"
#include "stray_rows.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using foundation::Time;
using foundation::Zone;
using obstest::CountLines;
using obstest::ReadText;

// GPS time of week of 2024-02-06 (a Tuesday) at the given clock time, in ms.
std::uint32_t TowOf(int h, int m, int s) {
  return static_cast<std::uint32_t>((2 * 86400 + h * 3600 + m * 60 + s) * 1000);
}
const Time kRef = Time::FromCivil(2024, 2, 6, 7, 33, 0, 0, Zone::UTC());

fs::path Dir(const std::string& name) { return obstest::FreshDir("rinexobs_", name); }

// Epoch lines whose satellite count (the line's end) is `sats`.
int EpochLinesEndingWith(const std::string& text, std::string_view sats) {
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    n += line.starts_with("> ") && line.ends_with(sats);
  }
  return n;
}

// The observation types of a system's header lines.
// The names of the files a writer left in dir.
std::set<std::string> FilesIn(const fs::path& dir) {
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files.insert(e.path().filename());
  return files;
}

std::vector<std::string> TypesOf(const std::string& text, char sys) {
  std::vector<std::string> out;
  std::istringstream in(text);
  char cur = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 79 || line.substr(60, 19) != "SYS / # / OBS TYPES") continue;
    if (line[0] != ' ') cur = line[0];
    if (cur != sys) continue;
    std::istringstream f(line.substr(7, 53));
    for (std::string t; f >> t;) out.push_back(t);
  }
  return out;
}

TEST(ObsBatchTest, ReturnsFirstMsmTimeAndMakesNoFileWithoutMsm) {
  const fs::path d = Dir("nomsm");
  std::vector<std::uint8_t> only_station;
  msmstream::Append1005(only_station, 1, 2, 3);
  EXPECT_TRUE(rinex::RtcmBuf2ObsFile(only_station, (d / "a.obs").string(), kRef).IsZero());
  EXPECT_FALSE(fs::exists(d / "a.obs"));

  const auto data = msmstream::Stream(TowOf(7, 33, 20), 3);
  const Time first = rinex::RtcmBuf2ObsFile(data, (d / "b.obs").string(), kRef);
  EXPECT_EQ(first.Unix(), Time::FromCivil(2024, 2, 6, 7, 33, 20, 0, Zone::UTC()).Unix());
  EXPECT_TRUE(fs::exists(d / "b.obs"));
}

TEST(ObsBatchTest, HeaderIsConformingAndEpochLinesCountSatellites) {
  const fs::path d = Dir("header");
  const fs::path out = d / "x.obs";
  fs::create_directories(d);
  std::ofstream(out) << "stale text that must go\n";
  rinex::RtcmBuf2ObsFile(msmstream::Stream(TowOf(7, 33, 20), 10), out.string(), kRef);
  const std::string text = ReadText(out);
  EXPECT_EQ(text.find("stale"), std::string::npos);
  for (const char* label :
       {"RINEX VERSION / TYPE", "PGM / RUN BY / DATE", "MARKER NAME", "MARKER TYPE",
        "OBSERVER / AGENCY", "REC # / TYPE / VERS", "ANT # / TYPE", "APPROX POSITION XYZ",
        "ANTENNA: DELTA H/E/N", "SYS / PHASE SHIFT", "GLONASS SLOT / FRQ #",
        "GLONASS COD/PHS/BIS", "TIME OF FIRST OBS", "END OF HEADER"}) {
    EXPECT_NE(text.find(label), std::string::npos) << label;
  }
  EXPECT_NE(text.find("Velmor"), std::string::npos);
  EXPECT_NE(text.find(" -2148744.3969  4426641.2099  4044655.8564                  APPROX POSITION XYZ"),
            std::string::npos);
  EXPECT_NE(text.find("  2024    02    06    07    33   20.0000000     GPS         TIME OF FIRST OBS"),
            std::string::npos);
  // 8 GPS + 5 Galileo + 2 QZSS + 6 BeiDou satellites per epoch; 10 s all held, all written.
  EXPECT_EQ(CountLines(text, "> 2024 02 06 07 33 "), 10);
  EXPECT_NE(text.find("> 2024 02 06 07 33 29.0000000  0 21\n"), std::string::npos);
  EXPECT_EQ(TypesOf(text, 'J'), (std::vector<std::string>{"C1C", "L1C", "D1C", "S1C", "C2S",
                                                          "L2S", "D2S", "S2S"}));
}

TEST(ObsBatchTest, SignalsFirstSeenAfterTheWindowAreNotWritten) {
  const fs::path out = Dir("window") / "x.obs";
  auto plan = msmstream::FourSystems();
  auto data = msmstream::Stream(TowOf(8, 0, 0), 40, plan);
  plan[0].sigs.push_back(30);  // GPS 5X ... appears after 40 s
  auto later = msmstream::Stream(TowOf(8, 0, 40), 80, plan);
  data.insert(data.end(), later.begin(), later.end());
  rinex::RtcmBuf2ObsFile(data, out.string(), kRef);
  const std::string text = ReadText(out);
  EXPECT_EQ(TypesOf(text, 'G').size(), 12u);
  EXPECT_EQ(CountLines(text, "> "), 120);
}

// GLONASS satellites first seen later than the first epochs still have their slot line:
// later in the held window, and after the window (the header of their file is written again).
TEST(ObsBatchTest, GlonassSlotsListEverySatelliteOfTheFile) {
  struct Case {
    const char* name;
    int first_epochs;  // epochs with R01 and R02 only, from 10:59:00
    int later_epochs;  // then epochs with R01 to R04
    const char* file;
  };
  const Case kCases[] = {{"later in the window", 3, 3, "o_10.obs"},
                         {"after the window", 40, 3, "o_10.obs"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir("obs_batch_glo");
    std::vector<msmstream::SysPlan> plan = {{1077, 0, {2, 5}, {2}}, {1087, 0, {1, 2}, {2}}};
    auto data = msmstream::Stream(TowOf(10, 59, 0), c.first_epochs, plan);
    plan[1].sats = {1, 2, 3, 4};
    const auto later = msmstream::Stream(TowOf(10, 59, c.first_epochs), c.later_epochs, plan);
    data.insert(data.end(), later.begin(), later.end());
    rinex::RtcmBuf2ObsFile(data, (dir.path() / "o_$hh$.obs").string(), kRef);
    const std::string text = ReadText(dir.path() / c.file);
    std::string slots;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.find("GLONASS SLOT / FRQ #") != std::string::npos) slots += line.substr(0, 60);
    }
    EXPECT_TRUE(slots.starts_with("  4 R01 ")) << slots;
    for (const char* sat : {"R01", "R02", "R03", "R04"}) {
      EXPECT_NE(slots.find(sat), std::string::npos) << sat;
    }
    EXPECT_GT(CountLines(text, "R04"), 0);
    // The body is whole behind the header written again.
    EXPECT_EQ(CountLines(text, "> "), CountLines(text, "R01"));
  }
}

// A message far from the stream at its start, ahead of it or behind it, would keep the signal
// window open and every later message held, or close it at once with its own signals only: it
// is dropped and counted instead, and the held messages stay bounded.
TEST(ObsBatchTest, FarFrameAtTheStartIsDroppedAndTheWindowStaysBounded) {
  struct Case {
    const char* name;
    int days;              // the far message's distance from the stream
    const char* far_file;  // the file it would make
  };
  const Case kCases[] = {{"two days ahead", 2, "o_0808.obs"},
                         {"two days behind", -2, "o_0408.obs"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir("obs_batch_far");
    rinex::GnssRinexObs3xWriter w;
    w.Filefmt = (dir.path() / "o_$dd$$hh$.obs").string();
    const auto plan = msmstream::FourSystems();
    std::vector<std::uint8_t> far;
    msmstream::AppendMsm7(far, plan[0], TowOf(8, 0, 0) + c.days * 86400 * 1000, 0, true, {});
    Time ref = rinex::FeedRtcmBuf(w, far, kRef);
    std::size_t most = 0;
    for (int k = 0; k < 120; ++k) {
      ref = rinex::FeedRtcmBuf(w, msmstream::Stream(TowOf(8, 0, 0) + k * 1000, 1, plan), ref);
      most = std::max(most, w.HeldFrames());
    }
    w.Stop();
    EXPECT_EQ(w.FarFrames(), 1);
    EXPECT_LE(most, 31u * plan.size());  // one window of four messages a second
    EXPECT_EQ(w.WrittenEpochs(), 120);
    EXPECT_FALSE(fs::exists(dir.path() / c.far_file));
    const std::string text = ReadText(dir.path() / "o_0608.obs");
    EXPECT_EQ(CountLines(text, "> "), 120);
    EXPECT_EQ(TypesOf(text, 'E').size(), 12u);
  }
}

// A stream of GLONASS without its day (with GPS, or alone) that starts with one GPS stray
// frame, or two a second apart, days ahead: nothing came before them, and what follows is the
// stream; GLONASS alone agrees with itself by its time of day. The strays are dropped and
// counted, the stream's GLONASS is not placed by them (the reference places GLONASS alone, as it
// places any such stream), and every epoch is written once, whole, on its day.
TEST(ObsBatchTest, StraysAtTheStartBeforeGlonassWithoutItsDay) {
  const msmstream::SysPlan gps = msmstream::GpsGlonass()[0];
  struct Case {
    const char* name;
    std::vector<msmstream::SysPlan> plan;
    std::uint32_t ahead_ms;
    const char* sats;  // the epoch line's satellite count
  };
  const Case cases[] = {
      {"GPS and GLONASS", msmstream::GpsGlonass(), 2 * 86400000, "  9"},
      {"GLONASS alone", {{1087, 0, {1, 2, 9, 17, 24}, {2, 8}}}, 2 * 86400000 + 5 * 3600000, "  5"},
  };
  for (const Case& c : cases) {
    for (const int strays : {1, 2}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(strays) + " strays");
      std::vector<std::uint8_t> data;
      for (int k = 0; k < strays; ++k) {
        msmstream::AppendMsm7(data, gps, TowOf(8, 0, k) + c.ahead_ms, k, false, {});
      }
      const auto stream = msmstream::Stream(TowOf(8, 0, 0), 60, c.plan);
      data.insert(data.end(), stream.begin(), stream.end());
      test_support::TempDir dir("obs_batch_start_strays");
      rinex::GnssRinexObs3xWriter w;
      w.Filefmt = (dir.path() / "o_$dd$$hh$.obs").string();
      rinex::FeedRtcmBuf(w, msmstream::WithoutGloDay(data), kRef);
      w.Stop();
      EXPECT_EQ(w.FarFrames(), strays);
      EXPECT_EQ(w.WrittenEpochs(), 60);
      EXPECT_EQ(FilesIn(dir.path()), std::set<std::string>{"o_0608.obs"});
      const std::string text = ReadText(dir.path() / "o_0608.obs");
      EXPECT_EQ(CountLines(text, "> "), 60);
      EXPECT_EQ(EpochLinesEndingWith(text, c.sats), 60);
      EXPECT_EQ(CountLines(text, std::string("> 2024 02 06 08 00 00.0000000  0") + c.sats), 1);
    }
  }
}

// After the signal window, a message far from the stream's time (ahead or behind) is not
// given a file of its own: it is held, and dropped and counted when the stream goes on where
// it was; a stream that really goes on at the new time is written there.
TEST(ObsBatchTest, FarMessageAfterTheWindowMakesNoFileOfItsOwn) {
  struct Case {
    const char* name;
    int offset_s;    // the far messages' distance from the stream
    int far_epochs;  // epochs sent at that distance after epoch 40 (all of one message)
    int far_frames;  // messages dropped
    std::vector<std::pair<const char*, int>> files;  // file and its epochs
    const char* no_file;
  };
  const Case kCases[] = {
      {"one message two days ahead", 2 * 86400, 1, 1, {{"o_0608.obs", 60}}, "o_0808.obs"},
      {"one message two days behind", -2 * 86400, 1, 1, {{"o_0608.obs", 60}}, "o_0408.obs"},
      {"the stream goes on two hours later",
       2 * 3600,
       20,
       0,
       {{"o_0608.obs", 41}, {"o_0610.obs", 20}},
       ""},
  };
  const auto plan = msmstream::FourSystems();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> data = msmstream::Stream(TowOf(8, 0, 0), 41, plan);
    if (c.far_epochs == 1) {
      msmstream::AppendMsm7(data, plan[0], TowOf(8, 0, 41) + c.offset_s * 1000, 41, true, {});
      const auto rest = msmstream::Stream(TowOf(8, 0, 41), 19, plan);
      data.insert(data.end(), rest.begin(), rest.end());
    } else {
      const auto rest = msmstream::Stream(TowOf(8, 0, 41) + c.offset_s * 1000, c.far_epochs, plan);
      data.insert(data.end(), rest.begin(), rest.end());
    }
    test_support::TempDir dir("obs_batch_jump");
    rinex::GnssRinexObs3xWriter w;
    w.Filefmt = (dir.path() / "o_$dd$$hh$.obs").string();
    rinex::FeedRtcmBuf(w, data, kRef);
    w.Stop();
    EXPECT_EQ(w.FarFrames(), c.far_frames);
    for (const auto& [file, epochs] : c.files) {
      EXPECT_EQ(CountLines(ReadText(dir.path() / file), "> "), epochs) << file;
    }
    if (*c.no_file != 0) {
      EXPECT_FALSE(fs::exists(dir.path() / c.no_file));
    }
  }
}

// A GPS stray two days ahead inside an epoch, before the GLONASS message of a stream that sends
// no GLONASS day: the GLONASS message is placed by the stream, not by the stray, so no file is
// made for the stray's day and every epoch is written once and whole.
TEST(ObsBatchTest, GlonassWithoutItsDayAfterAStrayStaysOnItsDay) {
  const auto plan = msmstream::GpsGlonass();
  std::vector<std::uint8_t> data = msmstream::Stream(TowOf(8, 0, 0), 41, plan);
  msmstream::AppendMsm7(data, plan[0], TowOf(8, 0, 41), 41, false, {});
  msmstream::AppendMsm7(data, plan[0], TowOf(8, 0, 41) + 2 * 86400 * 1000, 41, false, {});
  msmstream::AppendMsm7(data, plan[1], TowOf(8, 0, 41), 41, true, {});
  const auto rest = msmstream::Stream(TowOf(8, 0, 42), 18, plan);
  data.insert(data.end(), rest.begin(), rest.end());
  data = msmstream::WithoutGloDay(data);
  test_support::TempDir dir("obs_batch_stray_glo");
  rinex::GnssRinexObs3xWriter w;
  w.Filefmt = (dir.path() / "o_$dd$$hh$.obs").string();
  rinex::FeedRtcmBuf(w, data, kRef);
  w.Stop();
  EXPECT_EQ(w.FarFrames(), 1);
  EXPECT_EQ(w.WrittenEpochs(), 60);
  EXPECT_EQ(FilesIn(dir.path()), std::set<std::string>{"o_0608.obs"});
  const std::string text = ReadText(dir.path() / "o_0608.obs");
  EXPECT_EQ(CountLines(text, "> "), 60);
  EXPECT_EQ(CountLines(text, "> 2024 02 06 08 00 41.0000000  0  9"), 1);
  EXPECT_EQ(EpochLinesEndingWith(text, "  9"), 60);  // 4 GPS and 5 GLONASS satellites
}

// A stream of GPS and of GLONASS without its day that goes on a day later (a receiver
// restarted): the GLONASS message after the first GPS message at the new time cannot tell a
// stray from a stream going on, so it waits with it; both days are written whole instead of
// the new day's GPS being dropped for ever and its GLONASS written a day early.
TEST(ObsBatchTest, StreamGoingOnADayLaterWithGlonassWithoutItsDay) {
  const auto plan = msmstream::GpsGlonass();
  std::vector<std::uint8_t> data = msmstream::Stream(TowOf(8, 0, 0), 41, plan);
  const auto rest = msmstream::Stream(TowOf(8, 0, 41) + 86400 * 1000, 20, plan);
  data.insert(data.end(), rest.begin(), rest.end());
  test_support::TempDir dir("obs_batch_day_later");
  rinex::GnssRinexObs3xWriter w;
  w.Filefmt = (dir.path() / "o_$dd$$hh$.obs").string();
  rinex::FeedRtcmBuf(w, msmstream::WithoutGloDay(data), kRef);
  w.Stop();
  EXPECT_EQ(w.FarFrames(), 0);
  EXPECT_EQ(w.WrittenEpochs(), 61);
  EXPECT_EQ(FilesIn(dir.path()), (std::set<std::string>{"o_0608.obs", "o_0708.obs"}));
  for (const auto& [file, epochs] : {std::pair{"o_0608.obs", 41}, std::pair{"o_0708.obs", 20}}) {
    const std::string text = ReadText(dir.path() / file);
    EXPECT_EQ(CountLines(text, "> "), epochs) << file;
    EXPECT_EQ(EpochLinesEndingWith(text, "  9"), epochs) << file;  // 4 GPS, 5 GLONASS
  }
}

// A stream of GLONASS alone, without its day, going on after a gap of two hours, or of about the
// distance at which a message is taken for a stray (an hour, a second either side): nothing at
// the new time has a day to show it, and its own epochs there are what tell that the stream
// goes on. Every epoch is written.
TEST(ObsBatchTest, GlonassAloneWithoutItsDayGoingOnAfterAGap) {
  const std::vector<msmstream::SysPlan> plan = {{1087, 0, {1, 2, 9, 17, 24}, {2, 8}}};
  for (const int gap_s : {7201, 3599, 3600, 3601}) {
    SCOPED_TRACE(gap_s);
    std::vector<std::uint8_t> data = msmstream::Stream(TowOf(8, 0, 0), 40, plan);
    const std::uint32_t next = TowOf(8, 0, 39) + static_cast<std::uint32_t>(gap_s) * 1000;
    const auto rest = msmstream::Stream(next, 20, plan);
    data.insert(data.end(), rest.begin(), rest.end());
    test_support::TempDir dir("obs_batch_glo_gap");
    rinex::GnssRinexObs3xWriter w;
    w.Filefmt = (dir.path() / "o.obs").string();
    rinex::FeedRtcmBuf(w, msmstream::WithoutGloDay(data), kRef);
    w.Stop();
    EXPECT_EQ(w.FarFrames(), 0);
    EXPECT_EQ(w.WrittenEpochs(), 60);
    const std::string text = ReadText(dir.path() / "o.obs");
    const auto line = [](std::uint32_t tow_ms) {
      const Time t = Time::FromCivil(2024, 2, 4, 0, 0, 0, 0, Zone::UTC())
                         .Add(std::chrono::milliseconds(tow_ms));
      return "> " + t.UTC().Format("2006 01 02 15 04 05") + ".0000000  0  5";
    };
    EXPECT_EQ(CountLines(text, line(TowOf(8, 0, 39))), 1);
    EXPECT_EQ(CountLines(text, line(next)), 1);
    EXPECT_EQ(CountLines(text, line(next + 19000)), 1);
  }
}

// GLONASS times are sent on Moscow time, which follows UTC: a recording from 2016 (GPS - UTC
// then 17 s), one from today (18 s) and one across the leap second at the end of 2016 (UTC's
// 23:59:60 fell at GPS 2017-01-01 00:00:17, the start of a week; the leap second itself, which
// GLONASS time of day cannot show, left out) all land their GLONASS satellites in the GPS epochs.
TEST(ObsBatchTest, GlonassPlacedWithTheLeapSecondsOfItsDate) {
  struct Piece {
    std::uint32_t tow_ms;
    int epochs;
    std::int64_t leap_ms;
  };
  struct Case {
    const char* name;
    Time start;
    std::vector<Piece> pieces;
  };
  // The first two dates are Tuesdays.
  const Case kCases[] = {
      {"2016", Time::FromCivil(2016, 6, 7, 8, 0, 0, 0, Zone::UTC()), {{TowOf(8, 0, 0), 10, 17000}}},
      {"2024", Time::FromCivil(2024, 2, 6, 8, 0, 0, 0, Zone::UTC()), {{TowOf(8, 0, 0), 10, 18000}}},
      {"leap",
       Time::FromCivil(2016, 12, 31, 23, 59, 50, 0, Zone::UTC()),
       {{5000, 12, 17000}, {18000, 10, 18000}}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> data;
    int epochs = 0;
    for (const Piece& piece : c.pieces) {
      auto plan = msmstream::GpsGlonass();
      plan[1].leap_ms = piece.leap_ms;
      const auto part = msmstream::Stream(piece.tow_ms, piece.epochs, plan);
      data.insert(data.end(), part.begin(), part.end());
      epochs += piece.epochs;
    }
    test_support::TempDir dir("obs_batch_leap");
    const fs::path out = dir.path() / "x.obs";
    rinex::RtcmBuf2ObsFile(data, out.string(), c.start);
    const std::string text = ReadText(out);
    EXPECT_EQ(CountLines(text, "> "), epochs) << text.substr(text.find("END OF HEADER"), 2500);
    EXPECT_EQ(EpochLinesEndingWith(text, "  9"), epochs);  // 4 GPS and 5 GLONASS satellites
  }
}

// Data at a low rate is no run of strays: every epoch is written, whatever its interval.
TEST(ObsBatchTest, LowRateStreamsAreWrittenWhole) {
  for (const int interval_s : {30, 60, 600}) {
    SCOPED_TRACE(std::to_string(interval_s) + " s");
    std::vector<std::uint8_t> data;
    for (int k = 0; k < 10; ++k) {
      const auto e = msmstream::Stream(TowOf(8, 0, 0) + k * interval_s * 1000, 1);
      data.insert(data.end(), e.begin(), e.end());
    }
    test_support::TempDir dir("obs_batch_rate");
    rinex::GnssRinexObs3xWriter w;
    w.Filefmt = (dir.path() / "x.obs").string();
    rinex::FeedRtcmBuf(w, data, kRef);
    w.Stop();
    EXPECT_EQ(w.FarFrames(), 0);
    EXPECT_EQ(w.WrittenEpochs(), 10);
    EXPECT_EQ(CountLines(ReadText(dir.path() / "x.obs"), "> "), 10);
  }
}

// A stream whose first message is GLONASS without its day (only the time of day is sent),
// converted against references far before the data: the GLONASS time is placed by the
// stream's own GPS-scale times, so every epoch is whole and the first observation is the
// data's. A stream of GLONASS alone has only the reference to go by.
TEST(ObsBatchTest, GlonassFirstStreamAgainstFarReferences) {
  constexpr int kEpochs = 40;
  struct Case {
    const char* name;
    std::vector<msmstream::SysPlan> plan;
    int hours;         // the reference's distance before the data
    const char* sats;  // the epoch line's satellite count
  };
  const auto glo_alone = std::vector<msmstream::SysPlan>{msmstream::GloGpsGal()[0]};
  // 5 GLONASS, 4 GPS and 3 Galileo satellites in each epoch.
  const Case kCases[] = {{"11 h", msmstream::GloGpsGal(), 11, " 12"},
                         {"13 h", msmstream::GloGpsGal(), 13, " 12"},
                         {"36 h", msmstream::GloGpsGal(), 36, " 12"},
                         {"GLONASS alone, 1 h", glo_alone, 1, "  5"}};
  const Time start = Time::FromCivil(2024, 2, 6, 8, 0, 0, 0, Zone::UTC());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto data = msmstream::WithoutGloDay(msmstream::Stream(TowOf(8, 0, 0), kEpochs, c.plan));
    test_support::TempDir dir("obs_batch_glo_first");
    const fs::path out = dir.path() / "x.obs";
    const Time first =
        rinex::RtcmBuf2ObsFile(data, out.string(), start.Add(std::chrono::hours(-c.hours)));
    EXPECT_EQ(first.Unix(), start.Unix());
    const std::string text = ReadText(out);
    EXPECT_NE(
        text.find("  2024    02    06    08    00   00.0000000     GPS         TIME OF FIRST OBS"),
        std::string::npos);
    EXPECT_EQ(CountLines(text, "> "), kEpochs);
    EXPECT_EQ(CountLines(text, "> 2024 02 06 08 00 "), kEpochs);
    EXPECT_EQ(EpochLinesEndingWith(text, c.sats), kEpochs);
    EXPECT_EQ(TypesOf(text, 'R').size(), 8u);
  }
}

// An append cut short by a file-size cap inside an epoch: the rest of that epoch goes before
// the next one, and the records equal those of a conversion without the cap.
TEST(ObsBatchTest, AppendCutShortIsCompletedBeforeTheNextEpoch) {
  test_support::TempDir dir("obs_batch_cut");
  const auto epoch = [](int k) { return msmstream::Stream(TowOf(8, 0, 0) + k * 1000, 1); };
  std::vector<std::uint8_t> all;
  for (int k = 0; k < 40; ++k) {
    const auto e = epoch(k);
    all.insert(all.end(), e.begin(), e.end());
  }
  rinex::RtcmBuf2ObsFile(all, (dir.path() / "plain.obs").string(), kRef);

  const fs::path cut = dir.path() / "cut.obs";
  rinex::GnssRinexObs3xWriter w;
  w.Filefmt = cut.string();
  Time ref = kRef;
  for (int k = 0; k < 40; ++k) {
    // Each epoch is appended as its last message arrives: epoch 35 meets the cap 100 bytes in.
    std::optional<test_support::FileSizeLimit> cap;
    std::uintmax_t limit = 0;
    if (k == 35) {
      limit = fs::file_size(cut) + 100;
      cap.emplace(limit);
    }
    ref = rinex::FeedRtcmBuf(w, epoch(k), ref);
    if (k == 35) {
      EXPECT_EQ(fs::file_size(cut), limit);
    }
  }
  w.Stop();
  const auto body = [](const std::string& text) { return text.substr(text.find("END OF HEADER\n")); };
  EXPECT_EQ(body(ReadText(cut)), body(ReadText(dir.path() / "plain.obs")));
  EXPECT_EQ(w.WrittenEpochs(), 39);  // the cut one was completed, not counted again
  EXPECT_EQ(w.DroppedEpochs(), 0);
}

TEST(ObsBatchTest, HourPatternSplitsFilesAndRevisitedNamesAreAppended) {
  const fs::path d = Dir("split");
  const std::string pattern = (d / "sub" / "o_$hh$.obs").string();
  rinex::RtcmBuf2ObsFile(msmstream::Stream(TowOf(10, 59, 50), 21), pattern, kRef);
  const std::string a = ReadText(d / "sub" / "o_10.obs");
  const std::string b = ReadText(d / "sub" / "o_11.obs");
  EXPECT_EQ(CountLines(a, "> "), 10);
  EXPECT_EQ(CountLines(b, "> "), 11);
  const std::size_t end = b.find("END OF HEADER\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(b.substr(end + 14, 36), "> 2024 02 06 11 00 00.0000000  0 21\n");

  // A name met again later (the same second of another minute) is appended to.
  const fs::path d2 = Dir("revisit");
  rinex::RtcmBuf2ObsFile(msmstream::Stream(TowOf(10, 59, 58), 62), (d2 / "o_$ss$.obs").string(),
                         kRef);
  const std::string r = ReadText(d2 / "o_58.obs");
  EXPECT_EQ(CountLines(r, "> "), 2);
  EXPECT_EQ(CountLines(r, "                                                            END OF HEADER"), 1);
}

// An epoch sent again as it was is dropped, and one at the same time with other values is
// written. An epoch earlier than the last written is not: sent again (a caster replaying a few
// seconds on reconnect), it would be a second line for its time; late, never written, it would
// break the file's order. Each is counted, apart, and told in the log.
TEST(ObsBatchTest, RepeatedAndBackwardEpochsAreCountedAndNoneWrittenTwiceOrOutOfOrder) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    int lines;
    int resent, late, repeated, dropped;
    const char* told;
  };
  const auto plan = msmstream::FourSystems();
  const auto head = msmstream::Stream(TowOf(8, 0, 0), 40, plan);
  const auto before_last = msmstream::Stream(TowOf(8, 0, 0), 39, plan);
  const std::vector<std::uint8_t> last(
      head.begin() + static_cast<std::ptrdiff_t>(before_last.size()), head.end());
  const auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const auto at = [&](int s, int n) { return msmstream::Stream(TowOf(8, 0, s), n, plan); };
  const Case kCases[] = {
      {"the last epoch again", join({head, last}), 40, 0, 0, 1, 1, "历元时间重复"},
      {"its time again with other values", join({head, at(39, 1)}), 41, 0, 0, 1, 0,
       "历元时间重复"},
      {"08:00:34 to 08:00:36 again after 08:00:39", join({head, at(34, 3)}), 40, 3, 0, 0, 0,
       "已写过,不再写"},
      {"08:00:30, left out, sent after 08:00:39", join({at(0, 30), at(31, 9), at(30, 1)}), 39, 0,
       1, 0, 0, "迟到,已丢弃"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir("obs_batch_order");
    test_support::LogFolder logs;
    rinex::GnssRinexObs3xWriter w;
    w.MountPoint = "M1";
    w.Filefmt = (dir.path() / "o.obs").string();
    rinex::FeedRtcmBuf(w, c.data, kRef);
    w.Stop();
    const std::string text = ReadText(dir.path() / "o.obs");
    EXPECT_EQ(CountLines(text, "> "), c.lines);
    // In order; a time twice only with other values.
    std::string prev;
    for (std::size_t p = text.find("\n> "); p != std::string::npos; p = text.find("\n> ", p + 1)) {
      const std::string epoch = text.substr(p + 3, 27);
      EXPECT_LE(prev, epoch);
      prev = epoch;
    }
    EXPECT_EQ(w.ResentEpochs(), c.resent);
    EXPECT_EQ(w.LateEpochs(), c.late);
    EXPECT_EQ(w.BackwardEpochs(), c.resent + c.late);
    EXPECT_EQ(w.RepeatedEpochs(), c.repeated);
    EXPECT_EQ(w.DroppedRepeats(), c.dropped);
    const std::string log = logs.All();
    EXPECT_NE(log.find(std::string("[M1]:")), std::string::npos) << log;
    EXPECT_NE(log.find(c.told), std::string::npos) << log;
  }
}

// Stray frames anywhere in a stream (ahead, behind, before its first epoch, inside an epoch)
// cost only themselves: every real epoch is written once, in order, none at a stray's time, and
// the strays are counted. A real gap and a jump the stream goes on from are written whole.
TEST(ObsBatchTest, StraysAnywhereCostOnlyThemselves) {
  for (const strayrows::Row& row : strayrows::Rows(TowOf(8, 0, 0))) {
    SCOPED_TRACE(row.name);
    test_support::TempDir dir("obs_batch_strays");
    rinex::GnssRinexObs3xWriter w;
    w.Filefmt = (dir.path() / "o_$dd$.obs").string();
    rinex::FeedRtcmBuf(w, strayrows::All(row), kRef);
    w.Stop();
    EXPECT_EQ(FilesIn(dir.path()), std::set<std::string>{"o_06.obs"});
    EXPECT_EQ(strayrows::EpochsOf(ReadText(dir.path() / "o_06.obs")),
              strayrows::EpochTexts(row.real));
    EXPECT_EQ(w.FarFrames(), static_cast<std::int64_t>(row.strays.size()));
    EXPECT_EQ(w.BackwardEpochs(), 0);
  }
}

// Daily recordings joined in the wrong order: the earlier day goes to a file of its own, which
// holds nothing later, so both days are written whole.
TEST(ObsBatchTest, EarlierDayAfterALaterOneWritesBothDays) {
  const auto plan = msmstream::FourSystems();
  std::vector<std::uint8_t> data = msmstream::Stream(TowOf(8, 0, 0) + 86400 * 1000, 60, plan);
  const auto earlier = msmstream::Stream(TowOf(8, 0, 0), 60, plan);
  data.insert(data.end(), earlier.begin(), earlier.end());
  test_support::TempDir dir("obs_batch_days");
  rinex::GnssRinexObs3xWriter w;
  w.Filefmt = (dir.path() / "o_$dd$.obs").string();
  rinex::FeedRtcmBuf(w, data, kRef);
  w.Stop();
  EXPECT_EQ(w.LateEpochs(), 0);
  EXPECT_EQ(w.FarFrames(), 0);
  for (const char* file : {"o_06.obs", "o_07.obs"}) {
    const std::string text = ReadText(dir.path() / file);
    EXPECT_EQ(CountLines(text, "> "), 60) << file;
    const auto times = strayrows::EpochsOf(text);
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << file;
  }
}

// A conversion keeps the order of every file it wrote: a recording joined again after more
// files than a live writer remembers still finds its epochs written and adds none twice.
TEST(ObsBatchTest, RecordingJoinedAgainAfterManyFilesAddsNothing) {
  const auto plan = msmstream::GpsGlonass();
  // At 5 Hz, five epochs a file; the first three come again, before their file's last.
  const auto ev = msmstream::Events().Every(200);
  std::vector<std::uint8_t> data = msmstream::Stream(TowOf(8, 0, 0), 400, plan, ev);
  const auto again = msmstream::Stream(TowOf(8, 0, 0), 3, plan, ev);
  data.insert(data.end(), again.begin(), again.end());
  test_support::TempDir dir("obs_batch_again");
  rinex::GnssRinexObs3xWriter w;
  // A file a second: 80 files before the recording comes again.
  w.Filefmt = (dir.path() / "o_$mi$$ss$.obs").string();
  rinex::FeedRtcmBuf(w, data, kRef);
  w.Stop();
  EXPECT_EQ(w.ResentEpochs(), 3);
  EXPECT_EQ(FilesIn(dir.path()).size(), 80u);
  for (const std::string& file : FilesIn(dir.path())) {
    const auto times = strayrows::EpochsOf(ReadText(dir.path() / file));
    EXPECT_EQ(times.size(), 5u) << file;
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << file;
  }
}

// ---- Against the outside converter ------------------------------------------------------------

struct PeerCase {
  std::string name;
  std::vector<std::uint8_t> data;
  std::string tr;  // convbin's approximate time
};

void CompareWithConvbin(const PeerCase& c) {
  SCOPED_TRACE(c.name);
  ASSERT_EQ(std::system("command -v convbin >/dev/null 2>&1"), 0) << "convbin is not installed";
  const fs::path d = Dir("peer_" + c.name);
  {
    std::ofstream f(d / "in.rtcm3", std::ios::binary);
    f.write(reinterpret_cast<const char*>(c.data.data()), static_cast<std::streamsize>(c.data.size()));
  }
  const fs::path ours = d / "ours.obs";
  ASSERT_FALSE(rinex::RtcmBuf2ObsFile(c.data, ours.string(), kRef).IsZero());
  ASSERT_TRUE(msmtest::Run("cd " + d.string() + " && convbin -r rtcm3 -tr " + c.tr +
                           " -v 3.04 -od -os -o conv.obs in.rtcm3 >/dev/null 2>&1"));
  const auto want = msmtest::ReadRinexObs((d / "conv.obs").string());
  const auto got = msmtest::ReadRinexObs(ours.string());
  ASSERT_FALSE(want.empty());
  std::set<std::tuple<std::int64_t, std::string, std::string>> keys;
  for (const auto& [k, v] : want) {
    if (v.v != 0) keys.insert(k);
  }
  for (const auto& [k, v] : got) keys.insert(k);
  int lli_both = 0;
  const std::int64_t first_epoch = std::get<0>(*keys.begin());
  for (const auto& k : keys) {
    const std::string& type = std::get<2>(k);
    SCOPED_TRACE(std::get<1>(k) + " " + type + " @" + std::to_string(std::get<0>(k)));
    const auto w = want.find(k);
    const auto g = got.find(k);
    ASSERT_TRUE(w != want.end() && g != got.end()) << "present on one side only";
    const double tol = type[0] == 'S' ? 0.0625 : type[0] == 'D' ? 0.002 : 0.001;
    EXPECT_NEAR(g->second.v, w->second.v, tol);
    if (type[0] == 'D') {
      EXPECT_EQ(g->second.v > 0, w->second.v > 0);
    }
    // Without an earlier epoch there is nothing to compare a lock time with: the outside
    // converter flags low lock times there, we do not. It flags only a lock time that went
    // down; we also flag one that did not grow with the elapsed time, so on recorded streams
    // its flags must be among ours, and on the generated stream (lock times that grow with
    // time) both must agree.
    if (type[0] == 'L' && std::get<0>(k) != first_epoch) {
      const bool g_lost = (g->second.lli & 1) != 0;
      const bool w_lost = (w->second.lli & 1) != 0;
      if (c.name == "generated") {
        EXPECT_EQ(g_lost, w_lost);
      } else if (w_lost) {
        EXPECT_TRUE(g_lost);
      }
      lli_both += g_lost && w_lost ? 1 : 0;
    }
  }
  if (c.name == "generated") {
    EXPECT_GT(lli_both, 0);
  }

  // The outside converter reads our file back with every epoch.
  ASSERT_TRUE(msmtest::Run("cd " + d.string() +
                           " && convbin -r rinex -v 3.04 -od -os -o back.obs ours.obs >/dev/null 2>&1"));
  EXPECT_EQ(CountLines(ReadText(d / "back.obs"), "> "), CountLines(ReadText(ours), "> "));
  EXPECT_GT(CountLines(ReadText(ours), "> "), 0);
}

TEST(ObsBatchPeerTest, ValuesMatchConvbin) {
  const std::string dir = std::string(NRU_TEST_DATA_DIR) + "/rtcm/msm/";
  std::vector<PeerCase> cases;
  for (const char* f : {"msm4.rtcm3", "msm5.rtcm3", "msm7.rtcm3", "rate7.rtcm3"}) {
    cases.push_back({f, msmtest::ReadFile(dir + f), "2024/02/06 07:33:00"});
  }
  // Past the signal window, with lock resets on two satellites.
  cases.push_back({"generated",
                   msmstream::Stream(TowOf(7, 33, 20), 45, msmstream::FourSystems(),
                                     {{12, 1077, 5}, {38, 1127, 19}}),
                   "2024/02/06 07:33:00"});
  for (const auto& c : cases) CompareWithConvbin(c);
}

}  // namespace
