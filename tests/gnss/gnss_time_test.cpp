#include "gnss/gnss_time.h"

#include <gtest/gtest.h>

#include "gnss/obs_epoch.h"

namespace gnss {
namespace {

using foundation::Time;
using foundation::Zone;

Time Utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ns = 0) {
  return Time::FromCivil(y, mo, d, h, mi, s, ns, Zone::UTC());
}

// GPS week 2300 starts on Sunday 2024-02-04.
const Time kInWeek2300 = Utc(2024, 2, 7, 12);

TEST(GnssTime, WeeksAndSeconds) {
  struct Case {
    const char* name;
    Time t;
    std::int64_t trunc_week;
    double trunc_sow;
    std::int64_t floor_week;
    double floor_sow;
  };
  const Case kCases[] = {
      {"one week and a second", Utc(1980, 1, 13, 0, 0, 1), 1, 1.0, 1, 1.0},
      {"fraction kept", Utc(1980, 1, 6, 0, 0, 2, 500'000'000), 0, 2.5, 0, 2.5},
      {"before the origin", Utc(1980, 1, 5), 0, -86400.0, -1, 518400.0},
      {"week 2300", Utc(2024, 2, 4, 0, 0, 10), 2300, 10.0, 2300, 10.0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const GpsWeekSow t = Time2GpsT(c.t);
    EXPECT_EQ(t.week, c.trunc_week);
    EXPECT_EQ(t.sow, c.trunc_sow);
    const GpsWeekSow f = ToGPSTime(c.t);
    EXPECT_EQ(f.week, c.floor_week);
    EXPECT_EQ(f.sow, c.floor_sow);
  }
  EXPECT_GE(ToGPSTime(Time{}).week, 2300) << "the zero time means now";
}

TEST(GnssTime, WeekSecondsToTime) {
  EXPECT_EQ(Gpst2Time(2300, 10.9), Utc(2024, 2, 4, 0, 0, 10));
  EXPECT_EQ(GPSToUtcTime(2300, 10.9), Utc(2024, 2, 4, 0, 0, 10, 900'000'000));
  EXPECT_EQ(GPSToUtcTime(2300, 10.9996), Utc(2024, 2, 4, 0, 0, 11));
  EXPECT_EQ(GPSToUtcTime(2300, -1.0), Utc(2024, 2, 3, 23, 59, 59)) << "no millisecond late";
  EXPECT_EQ(TOW2TimeEx(2300, 345600500), Utc(2024, 2, 8, 0, 0, 0, 500'000'000));
  // The largest week a receiver's 16-bit field can carry lies beyond what nanoseconds hold.
  EXPECT_EQ(TOW2TimeEx(65535, 1500), Utc(3236, 1, 6, 0, 0, 1, 500'000'000));
}

// Every other way from a week number to a time stays exact as far as the week and time of week
// above: past the some 15,250 weeks that a count of nanoseconds holds.
TEST(GnssTime, LargestWeeksToTime) {
  struct Case {
    const char* name;
    Time got;
    Time want;
  };
  const Time kRef = Utc(2024, 2, 7);
  const Case kCases[] = {
      {"week and whole seconds", Gpst2Time(65535, 1.5), Utc(3236, 1, 6, 0, 0, 1)},
      {"week and seconds to the millisecond", GPSToUtcTime(65535, 1.5),
       Utc(3236, 1, 6, 0, 0, 1, 500'000'000)},
      {"gps week past two rollovers", AdjustWeekTime(65535 - 2048, kSysGPS, kRef, 1.5).time,
       Utc(3236, 1, 6, 0, 0, 1, 500'000'000)},
      {"beidou week", AdjustWeekTime(65535, kSysBDS, kRef, 1.5).time,
       Utc(3262, 1, 1, 0, 0, 1, 500'000'000)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.got.Equal(c.want)) << c.got.String();
  }
}

TEST(GnssTime, BroadcastWeeks) {
  struct Case {
    const char* name;
    std::int64_t week10;
    std::int64_t want;
  };
  const Case kCases[] = {
      {"same week", 252, 2300},
      {"nearest is in the previous rollover", 1000, 2024},
      {"a little ahead", 260, 2308},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const GpsWeekSow w = AdjGpsWeek(c.week10, kInWeek2300);
    EXPECT_EQ(w.week, c.want);
    EXPECT_EQ(w.sow, 3.5 * 86400);
  }

  struct SysCase {
    const char* name;
    std::uint32_t week;
    std::uint8_t sys;
    Time ref;
    std::uint32_t want_week;
    Time want_time;
  };
  const Time bds_ref = BdsOrigin().Add(std::chrono::hours(24 * 7 * 950 + 5));
  const SysCase kSys[] = {
      {"beidou", 900, kSysBDS, bds_ref, 900,
       BdsOrigin().Add(std::chrono::hours(24 * 7 * 900) + std::chrono::milliseconds(1500))},
      {"gps by whole rollovers", 252, kSysGPS, kInWeek2300, 2300,
       Utc(2024, 2, 4, 0, 0, 1, 500'000'000)},
      {"gps just past a rollover comes out late", 1023, kSysGPS, Utc(2019, 4, 7, 1), 3071,
       GpsOrigin().Add(std::chrono::hours(24 * 7 * 3071) + std::chrono::milliseconds(1500))},
      {"galileo on the gps scale", 1276, kSysGAL, kInWeek2300, 2300, Utc(2024, 2, 4, 0, 0, 1)},
  };
  for (const SysCase& c : kSys) {
    SCOPED_TRACE(c.name);
    const WeekTime w = AdjustWeekTime(c.week, c.sys, c.ref, 1.5);
    EXPECT_EQ(w.week, c.want_week);
    EXPECT_TRUE(w.time.Equal(c.want_time)) << w.time.String();
  }
}

TEST(GnssTime, NearestWeekAndDay) {
  struct Case {
    const char* name;
    Time ref;
    std::uint32_t ms;
    bool glonass;
    Time want;
  };
  const Case kCases[] = {
      {"saturday night, early time of week", Utc(2024, 2, 10, 23), 1000, false,
       Utc(2024, 2, 11, 0, 0, 1)},
      {"sunday morning, late time of week", Utc(2024, 2, 11, 1), 604799000, false,
       Utc(2024, 2, 10, 23, 59, 59)},
      {"midweek", kInWeek2300, 302400000, false, Utc(2024, 2, 7, 12)},
      // A reference shown in another zone is the same instant: its civil date there (already
      // Sunday east of Greenwich, still Saturday west of it) must not move the week.
      {"reference east of Greenwich", Utc(2024, 2, 10, 23).In(foundation::Zone::Fixed(8 * 3600)),
       1000, false, Utc(2024, 2, 11, 0, 0, 1)},
      {"reference west of Greenwich", Utc(2024, 2, 11, 1).In(foundation::Zone::Fixed(-5 * 3600)),
       604799000, false, Utc(2024, 2, 10, 23, 59, 59)},
      // GLONASS time is GPS time - 18 s + 3 h: 21:00:23 GPS is 00:00:05 GLONASS, 5 s into
      // a GPS week, so the previous GLONASS day lies before the week start.
      {"glonass same day", Utc(2024, 3, 9, 21, 0, 23), 5000, true, Utc(2024, 3, 9, 21, 0, 23)},
      {"glonass previous day", Utc(2024, 3, 9, 21, 0, 23), 86399000, true,
       Utc(2024, 3, 9, 21, 0, 17)},
      {"glonass next day", Utc(2024, 3, 9, 20, 59, 0), 2000, true, Utc(2024, 3, 9, 21, 0, 20)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Time got = c.glonass ? GloTOD2Time(c.ref, c.ms) : TOW2Time(c.ref, c.ms);
    EXPECT_TRUE(got.Equal(c.want)) << got.String();
  }
}

// GPS - UTC by date at the edges of the table, and times on the two scales around the leap
// second of 2016-12-31, whose GPS and UTC numbers lie 17 or 18 s apart: a GPS time in the 18 s
// after 2017-01-01 00:00:00 (GPS numbers) is still on 17, and a GLONASS time is placed by its
// own instant, not by a reference on the other side of the leap.
TEST(GnssTime, LeapSecondsAtTheirEdges) {
  struct Leap {
    Time utc;
    std::int64_t want;
  };
  const Leap kLeaps[] = {{Utc(1970, 1, 1), 0},          {Utc(1980, 1, 6), 0},
                         {Utc(1981, 6, 30, 23, 59, 59), 0}, {Utc(1981, 7, 1), 1},
                         {Utc(2016, 12, 31, 23, 59, 59), 17}, {Utc(2017, 1, 1), 18},
                         {Utc(2100, 1, 1), 18}};
  for (const Leap& c : kLeaps) EXPECT_EQ(GpsUtcLeapSecs(c.utc), c.want) << c.utc.String();

  struct Case {
    const char* name;
    Time gps;
    Time utc;
  };
  const Case kCases[] = {
      {"before", Utc(2016, 12, 31, 23, 59, 59), Utc(2016, 12, 31, 23, 59, 42)},
      {"GPS numbers past the date, UTC not yet", Utc(2017, 1, 1, 0, 0, 5),
       Utc(2016, 12, 31, 23, 59, 48)},
      {"the first instant on 18", Utc(2017, 1, 1, 0, 0, 18), Utc(2017, 1, 1)},
      {"after", Utc(2017, 1, 1, 1), Utc(2017, 1, 1, 0, 59, 42)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(GpsToUtc(c.gps).Equal(c.utc)) << GpsToUtc(c.gps).String();
    EXPECT_TRUE(UtcToGps(c.utc).Equal(c.gps)) << UtcToGps(c.utc).String();
    // Its GLONASS (Moscow) time of day, placed by references a second and a minute away on
    // either side, which may lie across the leap.
    const Time moscow = c.utc.Add(std::chrono::hours(3));
    const auto tod = static_cast<std::uint32_t>(
        (moscow.Hour() * 3600 + moscow.Minute() * 60 + moscow.Second()) * 1000);
    for (const int away : {-60, -1, 1, 60}) {
      const Time got = GloTOD2Time(c.gps.Add(std::chrono::seconds(away)), tod);
      EXPECT_TRUE(got.Equal(c.gps)) << away << " s: " << got.String();
    }
  }
}

TEST(GnssTime, EpochTimeAndDelay) {
  GnssXqObsEpoch e;
  e.TOW = 1000;
  EXPECT_TRUE(e.GetGpsTime(Utc(2024, 2, 10, 23)).Equal(Utc(2024, 2, 11, 0, 0, 1)))
      << "week 0 resolves against the reference";
  e.Week = 2300;
  EXPECT_TRUE(e.GetGpsTime(Utc(2030, 1, 1)).Equal(Utc(2024, 2, 4, 0, 0, 1)));

  const double delay = GpsTimeDelaySecs(foundation::Now().Add(-std::chrono::seconds(10)));
  EXPECT_NEAR(delay, 28.0, 1.0);
}

}  // namespace
}  // namespace gnss
