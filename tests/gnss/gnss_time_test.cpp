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
