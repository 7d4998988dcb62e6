#include "gnss/gnss_time.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>

#include "gnss/obs_epoch.h"

namespace gnss {
namespace {

using foundation::Duration;
using foundation::Time;
using foundation::Zone;

constexpr std::int64_t kNsPerSec = 1'000'000'000;
constexpr std::int64_t kNsPerHour = 3600 * kNsPerSec;

// Seconds and hours of a duration the way the whole and the remainder add up, so that long
// spans keep their nanoseconds.
double Seconds(Duration d) {
  const std::int64_t ns = d.count();
  return static_cast<double>(ns / kNsPerSec) + static_cast<double>(ns % kNsPerSec) / 1e9;
}
double Hours(Duration d) {
  const std::int64_t ns = d.count();
  return static_cast<double>(ns / kNsPerHour) + static_cast<double>(ns % kNsPerHour) / 3600e9;
}

Duration Secs(std::int64_t s) { return Duration(s * kNsPerSec); }
Duration Millis(std::int64_t ms) { return Duration(ms * 1'000'000); }

// The UTC dates (00:00) from which GPS - UTC took each count, ascending; 0 before the first.
struct Leap {
  int year, month;
};
constexpr Leap kLeaps[] = {{1981, 7}, {1982, 7}, {1983, 7}, {1985, 7}, {1988, 1}, {1990, 1},
                           {1991, 1}, {1992, 7}, {1993, 7}, {1994, 7}, {1996, 1}, {1997, 7},
                           {1999, 1}, {2006, 1}, {2009, 1}, {2012, 7}, {2015, 7}, {2017, 1}};

const Time& NowIfZero(const Time& t, Time& holder) {
  if (!t.IsZero()) return t;
  holder = foundation::Now();
  return holder;
}

}  // namespace

const Time& GpsOrigin() {
  static const Time t = Time::FromCivil(1980, 1, 6, 0, 0, 0, 0, Zone::UTC());
  return t;
}
const Time& GalOrigin() {
  static const Time t = Time::FromCivil(1999, 8, 22, 0, 0, 0, 0, Zone::UTC());
  return t;
}
const Time& BdsOrigin() {
  static const Time t = Time::FromCivil(2006, 1, 1, 0, 0, 0, 0, Zone::UTC());
  return t;
}

// The origins are midnights UTC, so a week start is one too.
Time WeekStart(const Time& origin, std::int64_t week) {
  return Time::FromUnix(origin.Unix() + week * kWeekSeconds, 0, Zone::UTC());
}

GpsWeekSow Time2GpsT(const Time& t) {
  const double x = Seconds(t.Sub(GpsOrigin()));
  const auto week = static_cast<std::int64_t>(x / static_cast<double>(kWeekSeconds));
  return {week, x - static_cast<double>(week * kWeekSeconds)};
}

GpsWeekSow ToGPSTime(const Time& t_in) {
  Time holder;
  const Time& t = NowIfZero(t_in, holder);
  const auto week = static_cast<std::int64_t>(std::floor(Hours(t.Sub(GpsOrigin())) / 24 / 7));
  return {week, Seconds(t.Sub(WeekStart(GpsOrigin(), week)))};
}

Time Gpst2Time(std::int64_t week, double s) {
  return WeekStart(GpsOrigin(), week).Add(Secs(static_cast<std::int64_t>(s)));
}

Time GPSToUtcTime(std::uint32_t week, double s) {
  // Rounded to the nearest millisecond also below zero (a time of day of the previous day seen
  // from the week start), where truncation would land a millisecond late.
  const auto ms = static_cast<std::int64_t>(std::floor(s * 1000 + 0.5));
  return WeekStart(GpsOrigin(), week).Add(Millis(ms));
}

GpsWeekSow AdjGpsWeek(std::int64_t week10, const Time& ref_in) {
  Time holder;
  const GpsWeekSow ref = Time2GpsT(NowIfZero(ref_in, holder));
  return {week10 + ((ref.week - week10 + 512) / 1024) * 1024, ref.sow};
}

WeekTime AdjustWeekTime(std::uint32_t week, std::uint8_t sys, const Time& ref_in, double s) {
  if (sys == 3) {
    const GpsWeekSow full = AdjGpsWeek(week & 0x3FF, ref_in);
    return {static_cast<std::uint32_t>(full.week), Gpst2Time(full.week, s)};
  }
  const Time& origin = sys == 6 ? BdsOrigin() : GpsOrigin();
  const std::uint32_t rollover = sys == 6 ? 8192 : 1024;
  Time holder;
  const Time& ref = NowIfZero(ref_in, holder);
  const auto q = static_cast<std::int64_t>(Hours(ref.Sub(origin)) / 24 / 7 / rollover);
  const std::uint32_t full = week + rollover * static_cast<std::uint32_t>(q);
  const Duration frac(static_cast<std::int64_t>(s * 1e9));
  return {full, WeekStart(origin, full).Add(frac)};
}

Time TOW2Time(const Time& ref, std::uint32_t tow_ms) {
  const double sow = Time2GpsT(ref).sow;
  auto tow = static_cast<std::int64_t>(tow_ms);
  if (sow * 1000 - 302400000 > static_cast<double>(tow)) {
    tow += kWeekSeconds * 1000;
  } else if (static_cast<double>(tow) > sow * 1000 + 302400000) {
    tow -= kWeekSeconds * 1000;
  }
  // The week starts at Sunday 00:00 UTC: read the reference's date there, not in whatever zone
  // it is shown in, or a Saturday evening west of Greenwich picks the week before.
  const Time u = ref.UTC();
  const Time week_start =
      Time::FromCivil(u.Year(), u.Month(), u.Day() - u.Weekday(), 0, 0, 0, 0, Zone::UTC());
  return week_start.Add(Millis(tow));
}

Time TOW2TimeEx(std::uint32_t week, std::uint32_t tow_ms) {
  // The origin is a midnight UTC and weeks are whole days, so the week starts at a midnight:
  // plain seconds, with no calendar date worked out and read back for every epoch.
  return WeekStart(GpsOrigin(), week).Add(Millis(tow_ms));
}

std::int64_t GpsUtcLeapSecs(const Time& t) {
  static const std::array<std::int64_t, std::size(kLeaps)> starts = [] {
    std::array<std::int64_t, std::size(kLeaps)> out{};
    for (std::size_t i = 0; i < std::size(kLeaps); ++i) {
      out[i] = Time::FromCivil(kLeaps[i].year, kLeaps[i].month, 1, 0, 0, 0, 0, Zone::UTC()).Unix();
    }
    return out;
  }();
  return std::upper_bound(starts.begin(), starts.end(), t.Unix()) - starts.begin();
}

Time UtcToGps(const Time& utc) { return utc.Add(Secs(GpsUtcLeapSecs(utc))); }

Time GpsToUtc(const Time& gps) {
  // The GPS numbers reach a leap's date that many seconds before UTC does: in between, the
  // count is still the one before.
  const std::int64_t leap = GpsUtcLeapSecs(gps);
  const Time utc = gps.Add(Secs(-leap));
  const std::int64_t before = GpsUtcLeapSecs(utc);
  if (before == leap) return utc;
  const Time earlier = gps.Add(Secs(-before));
  return GpsUtcLeapSecs(earlier) == before ? earlier : utc;  // else within the leap second
}

std::int32_t GloAheadOfGpsMs(const Time& when) {
  return GloAheadOfGpsMsWithLeap(GpsUtcLeapSecs(when));
}

Time GloTOD2Time(const Time& ref, std::uint32_t tod_ms) {
  const GpsWeekSow glo = ToGPSTime(GpsToUtc(ref).Add(Secs(kMoscowOffsetSecs)));
  double whole = 0;
  const double b = std::modf(glo.sow / 86400, &whole) * 86400;
  double u = tod_ms * 0.001;
  if (b - 43200 > u) {
    u += 86400;
  } else if (u > b + 43200) {
    u -= 86400;
  }
  // The day is the reference's; the leap seconds are those of the time's own instant, which
  // may lie across a leap from the reference.
  return UtcToGps(GPSToUtcTime(static_cast<std::uint32_t>(glo.week), glo.sow - b + u)
                      .Add(-Secs(kMoscowOffsetSecs)));
}

double GpsTimeDelaySecs(const Time& t) { return Seconds(UtcToGps(foundation::Now()).Sub(t)); }

// Kept with the time scales so that the epoch model links without the calendar code.
foundation::Time GnssXqObsEpoch::GetGpsTime(const foundation::Time& ref) const {
  return Week != 0 ? TOW2TimeEx(Week, TOW) : TOW2Time(ref, TOW);
}

}  // namespace gnss
