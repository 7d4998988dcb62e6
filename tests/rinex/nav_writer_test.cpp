// The navigation file writer: cache and header rules, the one-hour repeat filter, numbered
// names, ionosphere lines by hour letter, files whose name is no longer current, failures,
// writes cut short, descriptors and records over many files.
#include <gtest/gtest.h>

#include <chrono>

#include "nav_test_util.h"
#include "rinex/nav_writer.h"
#include "support/file_size_limit.h"
#include "support/open_descriptors.h"
#include "support/temp_dir.h"

namespace {

using namespace navtest;
using rinex::GnssRinexEph3xWriterBase;

struct Fixture {
  std::unique_ptr<rinex::GnssRinexEph3xWriterRt> w = rinex::NewGnssRinexEph3xWriterRt();
  Time now = kRef;
  explicit Fixture(const std::string& pattern) {
    w->SetFilefmt(pattern);
    w->SetEphTimeFunc([this](const rtcm::RtcmEph&) { return now; });
  }
  std::int64_t Cache() const {
    GnssRinexEph3xWriterBase::LastWriterInfo i;
    return w->GetLastWriter(i) ? i.cache_size : -1;
  }
};

rtcm::GnssRtcmData Ionos33(double a0, int hour) {
  auto d = rtcm::NewGnssRtcmData(33, 3);
  auto r = std::make_shared<rtcm::IgmasIonos>();
  r->Alpha0 = a0;
  r->Beta3 = -65536;
  d.Data = r;
  d.RefUtc = Time::FromCivil(2022, 1, 28, hour, 10, 0, 0, Zone::UTC());
  return d;
}

TEST(NavFieldTest, ExponentFields) {
  const struct {
    double v;
    const char* want;
  } cases[] = {{0, "  0.0000E+00"},         {1.23456e-8, "  1.2346E-08"},
               {-1.5, " -1.5000E+00"},      {1e100, " 1.0000E+100"},
               {-1.5e-100, "-1.5000E-100"}, {123456.0, "  1.2346E+05"}};
  for (const auto& c : cases) EXPECT_EQ(rinex::FPrintRinexEV(4, c.v), c.want) << c.v;
}

TEST(NavWriterTest, NothingReachesDiskUntilTheCachePassesItsSize) {
  const fs::path d = Dir("cache");
  Fixture f((d / "sub" / "nav.rnx").string());
  EXPECT_EQ(f.w->CheckWriteAndGetLatestFile(), "");
  f.w->InputRtcmData(EphRec(Eph(GpsFrame())));
  EXPECT_FALSE(fs::exists(d / "sub" / "nav.rnx"));
  EXPECT_GT(f.Cache(), 0);
  EXPECT_LE(f.Cache(), 1024);
  f.w->InputRtcmData(EphRec(Eph(QzsFrame())));
  ASSERT_TRUE(fs::exists(d / "sub" / "nav.rnx"));
  EXPECT_EQ(f.Cache(), 0);
  const std::string text = ReadText(d / "sub" / "nav.rnx");
  EXPECT_TRUE(text.starts_with(
      "     3.03           N: GNSS NAV DATA    M: Mixed            RINEX VERSION / TYPE\n"
      "     4     4   574     1BDS                                 LEAP SECONDS\n"
      "    18    18  1930     1GPS                                 LEAP SECONDS\n"
      "T42.RINEX.Ver 1.02  Velmor              20220128 120000 UTC PGM / RUN BY / DATE\n"
      "                                                            END OF HEADER\n"
      "G05 "))
      << text;
  EXPECT_EQ(Count(text, "\nJ02 "), 1);
  EXPECT_EQ(Count(text, "\r"), 0);
  EXPECT_EQ(Count(text, "GAL"), 0);
  EXPECT_EQ(f.w->LastWriteFile(), (d / "sub" / "nav.rnx").string());
  EXPECT_EQ(f.w->GetBodyCnt(), 2);
}

TEST(NavWriterTest, RepeatWithinAnHourIsDropped) {
  const fs::path d = Dir("repeat");
  Fixture f((d / "nav.rnx").string());
  f.w->ConfigWriteCacheSize(1 << 20);
  const auto eph = Eph(GpsFrame());
  f.w->InputRtcmData(EphRec(eph));
  const std::int64_t one = f.Cache();
  const struct {
    int minutes_after_last;
    bool written;
  } steps[] = {{59, false}, {1, false} /* exactly 60 */, {1, true} /* 61 */, {60, false},
               {61, true}};
  std::int64_t want = one;
  for (const auto& s : steps) {
    f.now = f.now.Add(std::chrono::minutes(s.minutes_after_last));
    f.w->InputRtcmData(EphRec(eph));
    if (s.written) want += one;
    EXPECT_EQ(f.Cache(), want) << s.minutes_after_last;
  }
  EXPECT_EQ(f.w->GetBodyCnt(), 6);  // repeats are counted
}

TEST(NavWriterTest, ExistingFilesGetNumberedNamesEachWithItsHeader) {
  const fs::path d = Dir("numbered");
  { std::ofstream(d / "nav.rnx") << "someone else's\n"; }
  Fixture f((d / "nav.rnx").string());
  f.w->InputRtcmData(EphRec(Eph(GpsFrame())));
  EXPECT_EQ(f.w->CheckWriteAndGetLatestFile(), (d / "nav.1.rnx").string());
  f.w->Close();
  f.w->InputRtcmData(EphRec(Eph(GpsFrame())));
  EXPECT_EQ(f.w->CheckWriteAndGetLatestFile(), (d / "nav.2.rnx").string());
  EXPECT_EQ(ReadText(d / "nav.rnx"), "someone else's\n");
  for (const char* n : {"nav.1.rnx", "nav.2.rnx"}) {
    const std::string text = ReadText(d / n);
    EXPECT_EQ(Count(text, "END OF HEADER"), 1) << n;
    EXPECT_EQ(Count(text, "\nG05 "), 1) << n;
  }
}

// The file deleted from under the writer (a disk clean-up): the records after go to the name
// again, under a header of their own, not into a file nobody can reach.
TEST(NavWriterTest, AFileDeletedFromUnderTheWriterIsMadeAgainWithItsHeader) {
  const fs::path d = Dir("deleted");
  Fixture f((d / "nav.rnx").string());
  f.w->InputRtcmData(EphRec(Eph(GpsFrame())));
  f.w->InputRtcmData(EphRec(Eph(QzsFrame())));
  ASSERT_TRUE(fs::remove(d / "nav.rnx"));
  f.now = f.now.Add(std::chrono::minutes(61));
  f.w->InputRtcmData(EphRec(Eph(GpsFrame())));
  f.w->InputRtcmData(EphRec(Eph(QzsFrame())));
  const std::string text = ReadText(d / "nav.rnx");
  EXPECT_TRUE(text.starts_with("     3.03           N: GNSS NAV DATA")) << text;
  EXPECT_EQ(Count(text, "END OF HEADER"), 1);
  EXPECT_EQ(Count(text, "\nG05 "), 1);
}

TEST(NavWriterTest, IonosphereLinesByHourLetterNewestWins) {
  const fs::path d = Dir("ionos");
  Fixture f((d / "nav.rnx").string());
  f.w->InputRtcmData(Ionos33(1.0, 3));
  f.w->InputRtcmData(Ionos33(9.0, 1));
  f.w->InputRtcmData(Ionos33(2.0, 1));  // same hour: replaces the 9.0 lines
  auto bds32 = rtcm::NewGnssRtcmData(32, 3);
  auto r32 = std::make_shared<rtcm::Gnss32Bds>();
  r32->BDS_Alpha1 = 1;
  bds32.Data = r32;
  bds32.RefUtc = Time::FromCivil(2022, 1, 28, 3, 0, 0, 0, Zone::UTC());
  f.w->InputRtcmData(bds32);
  auto wrong = rtcm::NewGnssRtcmData(31, 3);
  wrong.Data = r32;  // not the type of message 31: ignored
  f.w->InputRtcmData(wrong);
  const std::string h = f.w->BuildHeader(kRef);
  const auto ionos = h.substr(h.find("PGM / RUN BY / DATE\n") + 20);
  EXPECT_EQ(ionos,
            "GPSA   2.0000E+00  0.0000E+00  0.0000E+00  0.0000E+00 b     IONOSPHERIC CORR\n"
            "GPSB   0.0000E+00  0.0000E+00  0.0000E+00 -6.5536E+04 b     IONOSPHERIC CORR\n"
            "BDS1   1.0000E+00  0.0000E+00  0.0000E+00             d     IONOSPHERIC CORR\n"
            "BDS2   0.0000E+00  0.0000E+00  0.0000E+00             d     IONOSPHERIC CORR\n"
            "BDS3   0.0000E+00  0.0000E+00  0.0000E+00             d     IONOSPHERIC CORR\n"
            "GPSA   1.0000E+00  0.0000E+00  0.0000E+00  0.0000E+00 d     IONOSPHERIC CORR\n"
            "GPSB   0.0000E+00  0.0000E+00  0.0000E+00 -6.5536E+04 d     IONOSPHERIC CORR\n"
            "                                                            END OF HEADER\n");
}

TEST(NavWriterTest, FileNoLongerCurrentIsClosedAndReopenedForLateRecords) {
  const fs::path d = Dir("hourly");
  Fixture f((d / "nav$hh$.rnx").string());
  f.w->ConfigWriteCacheSize(100);  // every record is written out at once
  f.now = Time::FromCivil(2022, 1, 28, 1, 0, 0, 0, Zone::UTC());
  f.w->InputRtcmData(EphRec(Eph(GpsFrame())));
  f.now = Time::FromCivil(2022, 1, 28, 2, 0, 0, 0, Zone::UTC());
  f.w->InputRtcmData(EphRec(Eph(QzsFrame())));
  std::vector<std::string> open;
  f.w->RangeWriterMap([&](const rinex::GnssRinexEphIOWriter& w) {
    if (w.IsOpen()) open.push_back(fs::path(w.GetRealFileName()).filename());
    return true;
  });
  EXPECT_EQ(open, std::vector<std::string>{"nav02.rnx"});  // hour 1 let go of its descriptor
  f.now = Time::FromCivil(2022, 1, 28, 1, 30, 0, 0, Zone::UTC());
  f.w->InputRtcmData(EphRec(Eph(GpsFrame())));  // repeat for hour 1: dropped
  f.w->InputRtcmData(EphRec(Eph(GalFrame())));  // late record for hour 1
  f.w->WriteCache2File();
  const std::string text = ReadText(d / "nav01.rnx");
  EXPECT_EQ(Count(text, "END OF HEADER"), 1);
  EXPECT_EQ(Count(text, "\nG05 "), 1);
  EXPECT_EQ(Count(text, "\nE11 "), 1);
  EXPECT_FALSE(fs::exists(d / "nav01.1.rnx"));
  EXPECT_EQ(Count(ReadText(d / "nav02.rnx"), "\nJ02 "), 1);
}

TEST(NavWriterTest, FailedCreateIsReportedAndTheCacheKeptUpToTheCleanSize) {
  const fs::path d = Dir("fail");
  { std::ofstream(d / "blocker") << "x"; }
  Fixture f((d / "blocker" / "nav.rnx").string());
  f.w->ConfigWriteCacheSize(100);
  EXPECT_EQ(f.w->GetCleanSize(), 500);
  f.w->InputRtcmData(EphRec(Eph(GpsFrame())));
  EXPECT_NE(f.w->LastWriteWarning().find("写入文件[]异常:"), std::string::npos)
      << f.w->LastWriteWarning();
  EXPECT_EQ(f.w->LastWriteFile(), "");
  const std::int64_t one = f.Cache();
  ASSERT_GT(one, 500);
  f.w->InputRtcmData(EphRec(Eph(QzsFrame())));  // cache at the clean size: thrown away first
  EXPECT_LT(f.Cache(), one + 100);
}

TEST(NavWriterTest, SystemFilterAndBadSatelliteNumbers) {
  const fs::path d = Dir("filter");
  Fixture f((d / "nav.rnx").string());
  f.w->SetSys(1);
  f.w->InputRtcmData(EphRec(Eph(QzsFrame())));
  EXPECT_EQ(f.w->GetBodyCnt(), 0);
  f.w->SetSys(255);
  f.w->InputRtcmData(EphRec(Eph(GloFrame(30))));  // logged and passed on to the record text
  f.w->InputRtcmData(EphRec(Eph(GloFrame(7))));
  EXPECT_EQ(f.w->GetBodyCnt(), 2);
  EXPECT_EQ(Count(ReadText(f.w->CheckWriteAndGetLatestFile()), "\nR07 "), 1);
}

TEST(NavWriterTest, GlonassReadOnBothSidesOfUtcMidnightIsOneRecord) {
  test_support::TempDir dir("nav_glo_midnight");
  Fixture f((dir.path() / "nav.rnx").string());
  auto fields = rtcm::testing::Glo1020();
  fields[9].v = 11;  // tb 11: 23:45 UTC
  const auto frame = rtcm::testing::EphFrame(360, fields);
  for (const Time ref : {Time::FromCivil(2022, 1, 28, 23, 50, 0, 0, Zone::UTC()),
                         Time::FromCivil(2022, 1, 29, 0, 5, 0, 0, Zone::UTC())}) {
    std::shared_ptr<rtcm::RtcmEph> e = rtcm::DecodeRtcmEph(frame, 24).eph;
    ASSERT_NE(e, nullptr);
    e->RefUtcTime = ref;
    e->DecodeEphTime();
    f.w->InputRtcmData(EphRec(e));
    f.now = f.now.Add(std::chrono::minutes(15));
  }
  const std::string text = ReadText(f.w->CheckWriteAndGetLatestFile());
  EXPECT_EQ(Count(text, "\nR07 2022 01 28 23 45 00"), 1) << text;
  EXPECT_EQ(Count(text, "\nR07 "), 1) << text;
}

// Writes cut short by a file-size cap, inside the header and then inside a record: once the
// cap is lifted the file holds the header and every record exactly once.
TEST(NavWriterTest, WritesCutShortResumeWhereTheyStopped) {
  test_support::TempDir dir("nav_cut");
  const fs::path file = dir.path() / "nav.rnx";
  Fixture f(file.string());
  f.w->ConfigWriteCacheSize(1 << 20);
  std::string want = f.w->BuildHeader(f.now);
  for (const auto& frame : {GpsFrame(), QzsFrame(), GalFrame(), BdsFrame()}) {
    const auto e = Eph(frame);
    want += e->GetRinexStr();
    f.w->InputRtcmData(EphRec(e));
  }
  {
    test_support::FileSizeLimit cap(100);  // inside the header
    f.w->WriteCache2File();
    EXPECT_EQ(fs::file_size(file), 100u);
    EXPECT_NE(f.w->LastWriteWarning().find("写入文件["), std::string::npos);
    cap.Set(want.size() - 500);  // inside the last record
    f.w->WriteCache2File();
    f.w->WriteCache2File();  // fails at once, writes nothing twice
    EXPECT_EQ(fs::file_size(file), want.size() - 500);
  }
  f.w->WriteCache2File();
  EXPECT_EQ(ReadText(file), want);
  EXPECT_EQ(f.Cache(), 0);
}

// A cap that stays: the cache is thrown away at the clean size, but a record whose front is in
// the file keeps its rest, so the file never ends in half a record followed by another.
TEST(NavWriterTest, CleaningKeepsTheRestOfARecordCutShort) {
  test_support::TempDir dir("nav_clean");
  const fs::path file = dir.path() / "nav.rnx";
  Fixture f(file.string());
  f.w->ConfigWriteCacheSize(100000);
  const auto gps = Eph(GpsFrame());
  const std::string head = f.w->BuildHeader(f.now);
  f.w->InputRtcmData(EphRec(gps));
  f.w->InputRtcmData(EphRec(Eph(GalFrame())));
  {
    test_support::FileSizeLimit cap(head.size() + 100);  // the GPS record's front only
    f.w->WriteCache2File();
    f.w->ConfigWriteCacheSize(100);  // clean size 500: the next input throws the E11 away
    f.w->InputRtcmData(EphRec(Eph(QzsFrame())));
  }
  f.w->WriteCache2File();
  EXPECT_EQ(ReadText(file), head + gps->GetRinexStr() + Eph(QzsFrame())->GetRinexStr());
}

// 120 hourly files flushed each hour, as a status page or a reader of the newest file does:
// descriptors and records stay flat, and every file holds its header and its record.
TEST(NavWriterTest, HourlyFilesKeepDescriptorsAndRecordsFlatAndNoFileIsHeaderOnly) {
  test_support::TempDir dir("nav_hourly");
  auto f = std::make_unique<Fixture>((dir.path() / "nav$dd$$hh$.rnx").string());
  const auto eph = Eph(GpsFrame());
  const Time start = Time::FromCivil(2022, 1, 1, 0, 0, 0, 0, Zone::UTC());
  int base = -1;
  int most = 0;
  std::size_t records = 0;
  for (int h = 0; h < 120; ++h) {
    f->now = start.Add(std::chrono::hours(h));
    f->w->InputRtcmData(EphRec(eph));
    f->w->WriteCache2File();
    if (h == 1) base = test_support::OpenDescriptors();
    most = std::max(most, test_support::OpenDescriptors());
    records = 0;
    f->w->RangeWriterMap([&](const rinex::GnssRinexEphIOWriter&) { return ++records > 0; });
    EXPECT_LE(records, 3u) << h;
  }
  EXPECT_LE(most, base);
  f.reset();  // the destructor writes out what is held, and makes no file of its own
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    ++files;
    const std::string text = ReadText(e.path());
    EXPECT_EQ(Count(text, "END OF HEADER"), 1) << e.path();
    EXPECT_EQ(Count(text, "\nG05 "), 1) << e.path();
  }
  EXPECT_EQ(files, 120);
}

}  // namespace
