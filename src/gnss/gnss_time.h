#pragma once
// GNSS time scales. A GPS time is carried as the UTC calendar time with the same numbers (week
// origin plus elapsed seconds, no leap seconds); the GPS-UTC offset is the count of leap seconds
// known at that date. Weeks are 604800 s. Pure functions (the ones that take a zero reference
// read the clock); any thread.
#include <cstdint>

#include "foundation/time_text.h"

namespace gnss {

inline constexpr std::int64_t kWeekSeconds = 604800;
inline constexpr double kGpsUtcOffsetSecs = 18.0;  // since 2017-01-01

// GPS - UTC in whole seconds at a UTC time: the leap seconds known by date, the latest one for
// any later date. A GPS time goes through GpsToUtc: its numbers reach a leap's date up to 18 s
// before UTC does.
std::int64_t GpsUtcLeapSecs(const foundation::Time& utc);
// The GPS time of a UTC time, and the UTC time of a GPS time (within a leap second itself, the
// second before it).
foundation::Time UtcToGps(const foundation::Time& utc);
foundation::Time GpsToUtc(const foundation::Time& gps);
// How far GLONASS (Moscow) time runs ahead of GPS time at a date, ms: 3 h less the leap seconds.
std::int32_t GloAheadOfGpsMs(const foundation::Time& when);
inline constexpr std::int64_t kMoscowOffsetSecs = 3 * 3600;
// The same for a GPS-UTC leap second count known otherwise (a stream's own).
constexpr std::int32_t GloAheadOfGpsMsWithLeap(std::int64_t leap_secs) {
  return static_cast<std::int32_t>((kMoscowOffsetSecs - leap_secs) * 1000);
}

// Week origins, UTC: GPS 1980-01-06, Galileo 1999-08-22, BeiDou 2006-01-01 (all 00:00:00).
const foundation::Time& GpsOrigin();
const foundation::Time& GalOrigin();
const foundation::Time& BdsOrigin();
// The start of week `week` from one of these origins, worked out in plain seconds: exact for any
// week a receiver or a broadcast carries, where a count of nanoseconds overflows past some
// 15,250 weeks. Every way from a week number to a time starts here.
foundation::Time WeekStart(const foundation::Time& origin, std::int64_t week);

struct GpsWeekSow {
  std::int64_t week = 0;
  double sow = 0;  // seconds of week
};

// Week (truncated toward zero) and seconds of week of a GPS time.
GpsWeekSow Time2GpsT(const foundation::Time& t);
// The same with the week rounded down; the zero time means now.
GpsWeekSow ToGPSTime(const foundation::Time& t);
// Origin + week weeks + the whole seconds of s (the fraction dropped).
foundation::Time Gpst2Time(std::int64_t week, double s);
// Origin + week weeks + s rounded to the millisecond; a GPS time despite the name.
foundation::Time GPSToUtcTime(std::uint32_t week, double s);
// The full week nearest the reference's week (within +-512) with the same low 10 bits, and the
// reference's seconds of week; a zero reference means now.
GpsWeekSow AdjGpsWeek(std::int64_t week10, const foundation::Time& ref);

struct WeekTime {
  std::uint32_t week = 0;
  foundation::Time time;
};
// Places a broadcast week of a system (Galileo by its low 10 bits on the GPS scale, BeiDou with
// 8192-week rollovers from its own origin, others with 1024 from the GPS origin) by the number
// of whole rollovers before the reference (not the nearest week); a zero reference means now.
WeekTime AdjustWeekTime(std::uint32_t week, std::uint8_t sys, const foundation::Time& ref,
                        double s);

// The time of a time of week (ms), taken from the week nearest to the reference.
foundation::Time TOW2Time(const foundation::Time& ref, std::uint32_t tow_ms);
// The time of a full week and time of week (ms).
foundation::Time TOW2TimeEx(std::uint32_t week, std::uint32_t tow_ms);
// The GPS time of a GLONASS time of day (ms, Moscow time), taken from the day nearest to the
// reference (a GPS time).
foundation::Time GloTOD2Time(const foundation::Time& ref, std::uint32_t tod_ms);
// How far the GPS time t lies behind the current GPS time, in seconds.
double GpsTimeDelaySecs(const foundation::Time& t);

}  // namespace gnss
