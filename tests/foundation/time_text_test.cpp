/*
 * Checks the time, text and duration helpers against fixed expected values, mostly through tables
 * of cases run in a loop whose trace names the failing row. Most inputs come from At in a fixed
 * zone; tests that need a known local zone hold a ScopedLocalZone. Comparing two Time values with
 * EXPECT_EQ covers the zone as well as the instant, while Equal covers the instant alone.
 */
#include "foundation/time_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>

#include "support/local_zone.h"

namespace foundation {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

const Zone kEast8 = Zone::Fixed(8 * 3600);

}  // namespace

// Readable failure messages.
void PrintTo(const Time& t, std::ostream* os) { *os << t.String(); }

namespace {

using test_support::ScopedLocalZone;

Time At(int y, int mo, int d, int h, int mi, int s, int ns, Zone z) {
  return Time::FromCivil(y, mo, d, h, mi, s, ns, z);
}

// A default-built Time is midnight on 1 January of year 1 in UTC. IsZero looks at the instant
// alone, so one nanosecond more makes it false.
TEST(TimeValue, ZeroTimeAndFields) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero, ZeroTime());
  EXPECT_EQ(zero.Year(), 1);
  EXPECT_EQ(zero.Month(), 1);
  EXPECT_EQ(zero.Day(), 1);
  EXPECT_EQ(zero.Location(), Zone::UTC());
  EXPECT_TRUE(zero.In(kEast8).IsZero());  // zero in any zone
  EXPECT_FALSE(zero.Add(nanoseconds(1)).IsZero());

  const Time t = At(2024, 13, 1, 25, 0, 0, 0, Zone::UTC());  // month 13, hour 25 normalise
  EXPECT_EQ(DateTimeString(t), "2025-01-02 01:00:00");
  const Time local = At(2024, 3, 5, 7, 8, 9, 0, kEast8);
  EXPECT_EQ(local.Unix(), At(2024, 3, 4, 23, 8, 9, 0, Zone::UTC()).Unix());
  EXPECT_EQ(local.Hour(), 7);
  EXPECT_EQ(local.UTC().Hour(), 23);
  EXPECT_EQ(local.Weekday(), 2);  // a Tuesday
  EXPECT_EQ(local.YearDay(), 65);
  EXPECT_EQ(local.Sub(local.UTC()), nanoseconds(0));
  EXPECT_TRUE(local.Equal(local.UTC()));
  EXPECT_NE(local, local.UTC());  // same instant, other zone
  EXPECT_EQ(Time::FromSys(local.SysTime(), kEast8), local);
  // ClockBase lies a year before the zero time. A text holding only a clock time is read onto this
  // date, as the 12:30AM row of StrToTimeDefLayouts shows.
  EXPECT_EQ(ClockBase(), At(0, 1, 1, 0, 0, 0, 0, Zone::UTC()));
  EXPECT_EQ(ClockBase().Year(), 0);
}

TEST(TimeValue, LocalZoneFollowsTz) {
  // POSIX zone strings give the hours to add to local time to reach UTC, so CST-8 lies eight hours
  // east and the Unix epoch reads 08:00 there.
  ScopedLocalZone tz("CST-8");
  const Time t = Time::FromUnix(0, 0, Zone::Local());
  EXPECT_EQ(t.Hour(), 8);
  EXPECT_EQ(t.ZoneAbbrev(), "CST");
  EXPECT_EQ(At(2024, 3, 5, 7, 0, 0, 0, Zone::Local()).UTC().Hour(), 23);
  // 01:02:59 UTC is 09:02:59 local; the result is the time since local midnight cut to whole
  // minutes, so the 59 seconds drop out.
  EXPECT_EQ(TimeInLocalToday(At(2024, 3, 5, 1, 2, 59, 0, Zone::UTC())), hours(9) + minutes(2));
}

TEST(TimeValue, LocalZoneAcrossDaylightSaving) {
  ScopedLocalZone tz("EST5EDT,M3.2.0,M11.1.0");
  // 2024-03-10: clocks jump from 02:00 EST to 03:00 EDT.
  EXPECT_EQ(At(2024, 3, 10, 1, 30, 0, 0, Zone::Local()).UTC().Hour(), 6);
  // The offset is 5 hours before the jump and 4 after it, so 01:30 is 06:30 UTC and 03:30 is 07:30
  // UTC: one hour apart, though the clock shows two.
  EXPECT_EQ(At(2024, 3, 10, 3, 30, 0, 0, Zone::Local()).UTC().Hour(), 7);
  EXPECT_EQ(At(2024, 7, 1, 12, 0, 0, 0, Zone::Local()).ZoneAbbrev(), "EDT");
}

TEST(TimeValue, ReferenceLayouts) {
  // Layouts show how the reference moment, Mon Jan 2 15:04:05 2006 at -0700, would be written. The
  // 120 ms fraction tells .000 from .999: the first prints .120, the second drops the trailing
  // zero, and ,9 keeps one digit.
  const Time t = At(2024, 3, 5, 17, 8, 9, 120'000'000, kEast8);
  struct Case {
    const char* layout;
    const char* want;
  };
  const Case cases[] = {
      {"2006-01-02 15:04:05", "2024-03-05 17:08:09"},
      {"Mon Jan _2 3:04PM", "Tue Mar  5 5:08PM"},
      {"Monday January 2 03pm", "Tuesday March 5 05pm"},
      {"06/1/2 002 __2", "24/3/5 065  65"},
      {"15:04:05.000 .999 ,9", "17:08:09.120 .12 ,1"},
      {"-0700 -07:00 -07 Z07:00 MST", "+0800 +08:00 +08 +08:00 +0800"},
      {"2006-01-02T15:04:05Z07:00", "2024-03-05T17:08:09+08:00"},
      {"Janet", "Janet"},  // "Jan" followed by a lower-case letter is text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    EXPECT_EQ(t.Format(c.layout), c.want);
  }
  EXPECT_EQ(t.UTC().Format("Z07:00 MST"), "Z UTC");
  EXPECT_EQ(t.String(), "2024-03-05 17:08:09.12 +0800 +0800");
}

TEST(TimeTexts, TryStrToTimeForms) {
  const Time def = At(1999, 1, 1, 0, 0, 0, 0, Zone::UTC());
  struct Case {
    const char* text;
    std::optional<Time> want;  // nullopt: the default
  };
  // The whole text has to fit an accepted form. A one-digit hour passes, but one-digit months and
  // days do not, nor does a trailing blank. Out-of-range fields give the default and are not
  // normalised as they are in At.
  const Case cases[] = {
      {"2024-03-05 07:08:09", At(2024, 3, 5, 7, 8, 9, 0, kEast8)},
      {"2024-03-05 07:08:09.123", At(2024, 3, 5, 7, 8, 9, 123'000'000, kEast8)},
      {"2024-03-05 07:08:09,5", At(2024, 3, 5, 7, 8, 9, 500'000'000, kEast8)},
      {"2024-03-05 7:08:09", At(2024, 3, 5, 7, 8, 9, 0, kEast8)},
      {"2024/03/05 07:08:09", At(2024, 3, 5, 7, 8, 9, 0, kEast8)},
      {"2024-03-05/07:08:09", At(2024, 3, 5, 7, 8, 9, 0, kEast8)},
      {"2024-03-05T07:08:09Z", At(2024, 3, 5, 7, 8, 9, 0, kEast8)},  // Z is only a letter
      {"20240305070809", At(2024, 3, 5, 7, 8, 9, 0, kEast8)},
      {"2024/03/05", At(2024, 3, 5, 0, 0, 0, 0, kEast8)},
      {"2024-03-05", At(2024, 3, 5, 0, 0, 0, 0, kEast8)},
      {"2024-02-29", At(2024, 2, 29, 0, 0, 0, 0, kEast8)},
      {"2023-02-29", std::nullopt},
      {"2024-13-05", std::nullopt},
      {"2024-03-05 24:00:00", std::nullopt},
      {"2024-03-05 07:60:00", std::nullopt},
      {"2024-3-5", std::nullopt},
      {"2024-03-05 07:08", std::nullopt},
      {"05.03.2024", std::nullopt},
      {"2024-03-05 07:08:09 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TryStrToTime(c.text, kEast8, def), c.want.value_or(def));
  }
  EXPECT_TRUE(TryStrToTimeDefZero("nope", kEast8).IsZero());
  ScopedLocalZone tz("CST-8");
  // The zone argument decides, not the letter Z: the hour stays 7, while reading the text as UTC
  // would give 15 in this zone.
  const Time local = TryStrToTime("2024-03-05T07:08:09Z", Zone::Local(), def);
  EXPECT_EQ(local.Hour(), 7);
  EXPECT_EQ(local.Location(), Zone::Local());
}

TEST(TimeTexts, StrToTimeDefLayouts) {
  const Time def = At(1999, 1, 1, 0, 0, 0, 0, Zone::UTC());
  struct Case {
    const char* text;
    const char* layout;
    Zone zone;
    std::optional<Time> want;
  };
  // An offset in the text beats the zone argument, which serves texts that carry none. Fields
  // missing from the layout take their ClockBase values. Two-digit years can land in either
  // century, 24 in 2024 and 70 in 1970, and day 065 of leap year 2024 is 31 + 29 + 5, or 5 March.
  const Case cases[] = {
      {"2024-03-05T07:08:09+08:00", "2006-01-02T15:04:05Z07:00", Zone::UTC(),
       At(2024, 3, 5, 7, 8, 9, 0, kEast8)},
      {"2024-03-05T07:08:09Z", "2006-01-02T15:04:05Z07:00", kEast8,
       At(2024, 3, 5, 7, 8, 9, 0, Zone::UTC())},
      {"5 Mar 2024 5:08PM", "2 Jan 2006 3:04PM", kEast8, At(2024, 3, 5, 17, 8, 0, 0, kEast8)},
      {"12:30AM", "3:04PM", Zone::UTC(), At(0, 1, 1, 0, 30, 0, 0, Zone::UTC())},
      {"2024 065", "2006 002", Zone::UTC(), At(2024, 3, 5, 0, 0, 0, 0, Zone::UTC())},
      {"00", "04", Zone::UTC(), At(0, 1, 1, 0, 0, 0, 0, Zone::UTC())},
      {"2024-03-05  07", "2006-01-02 15", Zone::UTC(), At(2024, 3, 5, 7, 0, 0, 0, Zone::UTC())},
      {"24-03-05", "06-01-02", Zone::UTC(), At(2024, 3, 5, 0, 0, 0, 0, Zone::UTC())},
      {"70-03-05", "06-01-02", Zone::UTC(), At(1970, 3, 5, 0, 0, 0, 0, Zone::UTC())},
      {"2024-03-05", "2006-01-02 15", Zone::UTC(), std::nullopt},
      {"", "2006", Zone::UTC(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StrToTimeDef(c.text, c.layout, c.zone, def), c.want.value_or(def));
  }
}

TEST(TimeTexts, ParseTimeFmtPlaceholders) {
  struct Case {
    const char* tmpl;
    Time t;
    const char* want;
  };
  const Time t = At(2024, 3, 5, 7, 8, 9, 0, kEast8);
  // A placeholder stands between two $ or two #; an unknown name or a missing closing mark leaves
  // the text as it was. The hour letter counts from a, so 0 gives a, 7 gives h and 23 gives x. The
  // quarter is the minute cut down to a multiple of 15: 44 gives 30 and 14 gives 00.
  const Case cases[] = {
      {"obs_#yyyy##mm##dd#_$hh$$mi$.$yy$o", t, "obs_20240305_0708.24o"},
      {"$HC$/#HC#/$hc$/#hc#", t, "h/h/h/h"},
      {"$doy$#doy#", t, "065065"},
      {"#timeid#_$timeid$_#ss#$ss$", t, "070809_070809_0909"},
      {"#qu#", At(2024, 3, 5, 7, 44, 59, 0, kEast8), "30"},
      {"$qu$", At(2024, 3, 5, 7, 45, 0, 0, kEast8), "45"},
      {"$qu$", At(2024, 3, 5, 7, 14, 59, 0, kEast8), "00"},
      {"$hc$", At(2024, 3, 5, 23, 0, 0, 0, kEast8), "x"},
      {"$hc$", At(2024, 3, 5, 0, 0, 0, 0, kEast8), "a"},
      {"#doy#", At(2024, 12, 31, 0, 0, 0, 0, kEast8), "366"},
      // Fields are filled one after the other: the hour letter lands after "$hh$" was filled.
      {"$$hc$h$", t, "$hh$"},
      {"$approot$/$$name$$/#foo#/$yyyy", t, "$approot$/$$name$$/#foo#/$yyyy"},
      // The time's own zone decides the fields.
      {"#dd# #hh#", t.UTC(), "04 23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(ParseTimeFmt(c.tmpl, c.t), c.want);
  }
}

TEST(TimeTexts, DateTimeStrings) {
  const Time zero;
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  // DateTimeString prints the zero time, while the 2, 3 and short forms turn it into an empty
  // text. DateTimeString3 cuts the fraction to milliseconds without rounding and drops trailing
  // zeros, so 123.9 ms gives .123 and 250 ms gives .25.
  const Case cases[] = {
      {"zero printed", DateTimeString(zero), "0001-01-01 00:00:00"},
      {"zero empty 2", DateTimeString2(zero), ""},
      {"zero empty 3", DateTimeString3(zero), ""},
      {"zero empty short", DateTimeStringForShortShow(zero), ""},
      {"plain 2", DateTimeString2(At(2024, 3, 5, 7, 8, 9, 0, kEast8)), "2024-03-05 07:08:09"},
      {"half second", DateTimeString3(At(2024, 3, 5, 12, 0, 0, 500'000'000, kEast8)),
       "2024-03-05 12:00:00.5"},
      {"quarter second", DateTimeString3(At(2024, 3, 5, 12, 0, 0, 250'000'000, kEast8)),
       "2024-03-05 12:00:00.25"},
      {"whole second", DateTimeString3(At(2024, 3, 5, 12, 0, 0, 0, kEast8)), "2024-03-05 12:00:00"},
      {"fraction cut", DateTimeString3(At(2024, 3, 5, 12, 0, 0, 123'900'000, kEast8)),
       "2024-03-05 12:00:00.123"},
      {"short show", DateTimeStringForShortShow(At(2024, 3, 5, 7, 8, 9, 0, kEast8)),
       "0305 07:08:09"},
      {"yymm", DateYYMM(At(2024, 3, 5, 7, 8, 9, 0, kEast8)), "2403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  EXPECT_EQ(NowString().size(), 19u);
  EXPECT_EQ(NowIDString().size(), 12u);
}

TEST(Durations, DurationStrGoStyle) {
  struct Case {
    Duration d;
    const char* want;
  };
  // From one second up the fraction is cut toward zero, so 3723.9 s gives 1h2m3s and -1.5 s gives
  // -1s; below that the decimals stay. Smaller units follow a larger one even at zero, as in
  // 1h0m0s. INT64_MIN has no positive counterpart in 64 bits, so its sign cannot simply be
  // flipped.
  const Case cases[] = {
      {milliseconds(3723900), "1h2m3s"},
      {milliseconds(500), "500ms"},
      {nanoseconds(0), "0s"},
      {seconds(3600), "1h0m0s"},
      {seconds(3605), "1h0m5s"},
      {seconds(150), "2m30s"},
      {seconds(45), "45s"},
      {milliseconds(-1500), "-1s"},
      {microseconds(1500), "1.5ms"},
      {microseconds(250), "250\u00B5s"},
      {nanoseconds(1500), "1.5\u00B5s"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(-999), "-999ns"},
      {nanoseconds(1'000'001), "1.000001ms"},
      {nanoseconds(INT64_MIN), "-2562047h47m16s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DurationStr(c.d), c.want);
  }
}

TEST(Durations, HumanTimeStrChinese) {
  struct Case {
    std::int64_t s;
    const char* want;
  };
  // Zero parts are left out, unlike in DurationStr: 2 * 86400 + 5 gives days and seconds with
  // nothing between.
  const Case cases[] = {
      {86400 + 3600 + 60 + 1, "1天 1小时 1分钟 1秒"},
      {3600, "1小时"},
      {59, "59秒"},
      {86400, "1天"},
      {2 * 86400 + 5, "2天 5秒"},
      {0, ""},
      {-90, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(HumanTimeStr(c.s), c.want);
  }
}

TEST(Durations, ParseDurationTextsAndTimesOfDay) {
  struct Case {
    const char* text;
    Duration want;
  };
  // Clock times need two digits per field and must stay below 24:00, so 10 means ten hours while 5
  // is rejected. A rejected text returns zero, the same value as the text 0, so callers cannot
  // tell them apart. The negative end of the range reaches one nanosecond further than the
  // positive end, so the limit depends on the sign.
  const Case cases[] = {
      {"1h30m", minutes(90)},
      {"90s", seconds(90)},
      {"1.5h", minutes(90)},
      {"-2m", minutes(-2)},
      {"+5s", seconds(5)},
      {"250us", microseconds(250)},
      {"250\u00B5s", microseconds(250)},
      {"250\u03BCs", microseconds(250)},
      {".5s", milliseconds(500)},
      {"1h2m3.5s4ms", hours(1) + minutes(2) + milliseconds(3504)},
      {"0", nanoseconds(0)},
      {"23:59:59", hours(23) + minutes(59) + seconds(59)},
      {"08:30", hours(8) + minutes(30)},
      {"0830", hours(8) + minutes(30)},
      {"10", hours(10)},
      {"7:30", nanoseconds(0)},
      {"24:00", nanoseconds(0)},
      {"12:5", nanoseconds(0)},
      {"5", nanoseconds(0)},
      {"", nanoseconds(0)},
      {"1d", nanoseconds(0)},
      {"3000000h", nanoseconds(0)},  // beyond the duration range
      // The ends of the range, and one past each.
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
      {"9223372036854775808ns", nanoseconds(0)},
      {"-9223372036854775809ns", nanoseconds(0)},
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX)},
      {"-2562047h47m16.854775808s", nanoseconds(INT64_MIN)},
      {"2562047h47m16.854775808s", nanoseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDuration(c.text), c.want);
  }
}

TEST(TimeTexts, TryStrToBool) {
  struct Case {
    const char* text;
    bool def;
    bool want;
  };
  // The default counts for the empty text alone; other texts outside the accepted spellings are
  // false. Non-empty rows set def opposite to want, so a returned default would fail.
  const Case cases[] = {
      {"", true, true},      {"", false, false},   {"true", false, true}, {"TRUE", false, true},
      {"1", false, true},    {"YES", false, true}, {"yes", false, true},  {"是", false, true},
      {"True", true, false}, {"Yes", true, false}, {"0", true, false},    {"no", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TryStrToBool(c.text, c.def), c.want);
  }
}

TEST(TimeArithmetic, UnixZeroAndSeconds) {
  struct ZeroCase {
    const char* name;
    Time t;
    bool want;
  };
  // The test works on whole Unix seconds, and zero or less counts: 0.9 s after the epoch is still
  // true, 1 s is false.
  const ZeroCase zero_cases[] = {
      {"zero time", Time(), true},
      {"epoch", Time::FromUnix(0, 0, Zone::UTC()), true},
      {"epoch plus a fraction", Time::FromUnix(0, 900'000'000, Zone::UTC()), true},
      {"one second after", Time::FromUnix(1, 0, Zone::UTC()), false},
      {"before 1970", Time::FromUnix(-100, 0, kEast8), true},
  };
  for (const auto& c : zero_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TimeIsUnixZero(c.t), c.want);
  }
  // The two moments are 0.2 s apart but lie in neighbouring seconds. SecondOf subtracts whole
  // seconds and gives 1, while SecondSub keeps the fraction and counts from its first argument to
  // its second, so swapping them flips the sign.
  const Time a = At(2024, 3, 5, 10, 0, 0, 900'000'000, kEast8);
  const Time b = At(2024, 3, 5, 10, 0, 1, 100'000'000, kEast8);
  EXPECT_EQ(SecondOf(a, b), 1);
  EXPECT_EQ(SecondOf(Time(), b), 0);
  EXPECT_EQ(SecondOf(a, Time()), 0);
  EXPECT_NEAR(SecondSub(a, b), 0.2, 1e-9);
  EXPECT_NEAR(SecondSub(b, a), -0.2, 1e-9);
  EXPECT_NEAR(SecondBetween(b, a), 0.2, 1e-9);
  // Instants further apart than a duration holds saturate instead of wrapping.
  EXPECT_EQ(b.Sub(Time()), nanoseconds(INT64_MAX));
  EXPECT_EQ(Time().Sub(b), nanoseconds(INT64_MIN));
}

TEST(TimeArithmetic, LocationCopyPicksTheZone) {
  const Time t = At(2024, 3, 5, 7, 8, 9, 0, Zone::UTC());
  struct Case {
    const char* name;
    Time ref;
    Zone want;
  };
  // ZeroTime() also lies before 1970, so its exact match has to win over the broader rule that
  // sends times at or before the epoch to UTC. The exact match includes the zone, so the same
  // instant seen in kEast8 misses it.
  const Case cases[] = {
      {"exact zero value", ZeroTime(), Zone::Local()},
      {"zero instant in another zone", ZeroTime().In(kEast8), Zone::UTC()},
      {"exact unix zero value", UnixZeroTime(), Zone::Local()},
      {"unix zero in UTC", Time::FromUnix(0, 0, Zone::UTC()), Zone::UTC()},
      {"before 1970", Time::FromUnix(-5, 0, kEast8), Zone::UTC()},
      {"ordinary reference", At(2020, 1, 1, 0, 0, 0, 0, kEast8), kEast8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Time got = LocationCopy(t, c.ref);
    EXPECT_TRUE(got.Equal(t));
    EXPECT_EQ(got.Location(), c.want);
  }
}

TEST(TimeArithmetic, FixintervalOffsetTime) {
  const Time t = At(2024, 3, 5, 10, 7, 41, 500'000'000, kEast8);
  struct Case {
    const char* name;
    Duration interval;
    int n;
    Time want;
  };
  // Unix seconds are cut down to a multiple of the interval, then n intervals are added: with 300
  // s, 10:07:41.5 becomes 10:05:00, and n = 1 gives 10:10:00. An interval of 90.5 s counts as 90
  // s.
  const Case cases[] = {
      {"start of the interval", seconds(300), 0, At(2024, 3, 5, 10, 5, 0, 0, kEast8)},
      {"next interval", seconds(300), 1, At(2024, 3, 5, 10, 10, 0, 0, kEast8)},
      {"previous interval", seconds(300), -1, At(2024, 3, 5, 10, 0, 0, 0, kEast8)},
      {"next second", seconds(1), 1, At(2024, 3, 5, 10, 7, 42, 0, kEast8)},
      {"fraction of interval dropped", milliseconds(90'500), 0,
       Time::FromUnix(t.Unix() / 90 * 90, 0, Zone::UTC()).In(kEast8)},
      // A day aligns to midnight UTC, which is 08:00 in this zone.
      {"day aligns in UTC", hours(24), 0, At(2024, 3, 5, 8, 0, 0, 0, kEast8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Time got = FixintervalOffsetTime(t, c.interval, c.n);
    EXPECT_EQ(got, c.want);
  }
  // StartOfADay goes by the zone of t, so it gives local midnight where the 24 h interval gives
  // 08:00.
  EXPECT_EQ(StartOfADay(t), At(2024, 3, 5, 0, 0, 0, 0, kEast8));
}

}  // namespace
}  // namespace foundation
