#pragma once
// Time values that carry their zone, and the time texts of the system: reading time texts in a
// fixed list of forms, filling file-name templates from a time, printing times and durations,
// aligning a time to an interval.
//
// Time is a value type: an instant (whole seconds since 1970-01-01 00:00:00 UTC plus 0..999999999
// nanoseconds) and the Zone it is shown in. Every field and text of a Time is taken in its own
// zone. The default-constructed Time is the zero time, 0001-01-01 00:00:00 UTC, which stands for
// "no time" everywhere; IsZero() tells it (whatever the zone). Times outside the range of
// std::chrono::sys_time<nanoseconds> (about 1678..2262) are fine; only SysTime()/UnixNano()
// saturate there.
//
// Duration is a signed 64-bit count of nanoseconds.
//
// All functions are pure or read only the clock and the local zone (TZ); safe from any thread.
#include <chrono>
#include <compare>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace foundation {

using Duration = std::chrono::nanoseconds;

// The process's local civil time at the instant (unix seconds), as localtime_r gives it, and the
// zone's abbreviation then when `abbrev` is given. Every reading of local time goes through here:
// the C library fills its zone strings under a lock of its own that a thread checker cannot see,
// so they are made and read under one lock of ours. `tm.tm_zone` is not valid after the call.
bool LocalTm(std::int64_t unix_sec, std::tm& tm, std::string* abbrev = nullptr);

// Where a Time is shown: UTC, the process's local zone (TZ, with its daylight-saving rules) or a
// fixed offset east of UTC.
class Zone {
 public:
  enum class Kind : std::uint8_t { kUTC, kLocal, kFixed };

  constexpr Zone() = default;  // UTC
  static constexpr Zone UTC() { return Zone(); }
  static constexpr Zone Local() { return Zone(Kind::kLocal, 0); }
  static constexpr Zone Fixed(int offset_seconds) { return Zone(Kind::kFixed, offset_seconds); }

  Kind kind() const { return kind_; }
  // Seconds east of UTC in force at the instant (unix seconds).
  int OffsetAt(std::int64_t unix_sec) const;
  // The zone's abbreviation at the instant: "UTC", the local abbreviation ("CST"), or "+0800"
  // for a fixed offset.
  std::string AbbrevAt(std::int64_t unix_sec) const;

  bool operator==(const Zone&) const = default;

 private:
  constexpr Zone(Kind k, int off) : kind_(k), offset_(off) {}
  Kind kind_ = Kind::kUTC;
  std::int32_t offset_ = 0;
};

class Time {
 public:
  // Unix seconds of 0001-01-01 00:00:00 UTC.
  static constexpr std::int64_t kZeroUnixSec = -62135596800;

  constexpr Time() = default;  // the zero time, UTC

  static Time FromUnix(std::int64_t sec, std::int64_t nsec, Zone zone);
  static Time FromSys(std::chrono::sys_time<std::chrono::nanoseconds> t, Zone zone);
  // The civil time read in zone; out-of-range fields normalise (month 13 is January of the next
  // year). In the local zone a time skipped or repeated by a daylight-saving change takes the
  // offset in force just before the change.
  static Time FromCivil(int year, int month, int day, int hour, int min, int sec, int nsec,
                        Zone zone);

  bool IsZero() const { return sec_ == kZeroUnixSec && nsec_ == 0; }
  std::int64_t Unix() const { return sec_; }
  std::int64_t UnixNano() const;  // saturates outside +-292 years of 1970
  int Nanosecond() const { return nsec_; }
  std::chrono::sys_time<std::chrono::nanoseconds> SysTime() const;  // saturates like UnixNano

  Zone Location() const { return zone_; }
  Time In(Zone zone) const;
  Time UTC() const { return In(Zone::UTC()); }
  Time Local() const { return In(Zone::Local()); }
  int Offset() const;              // seconds east of UTC at this instant in its zone
  std::string ZoneAbbrev() const;  // "UTC", "CST", "+0800"

  // Civil fields in the time's own zone.
  int Year() const;
  int Month() const;  // 1..12
  int Day() const;    // 1..31
  int Hour() const;   // 0..23
  int Minute() const;
  int Second() const;
  int YearDay() const;  // 1..366
  int Weekday() const;  // 0 = Sunday

  Time Add(Duration d) const;
  // this - other; saturates when the instants are further apart than a Duration holds.
  Duration Sub(const Time& other) const;
  bool Before(const Time& o) const { return Compare(o) < 0; }
  bool After(const Time& o) const { return Compare(o) > 0; }
  bool Equal(const Time& o) const { return Compare(o) == 0; }  // same instant, any zones
  std::strong_ordering Compare(const Time& o) const;

  // Formats with a reference layout written as the time 2006-01-02 15:04:05.999999999 -0700 MST
  // (Monday, January): "2006" "06" year, "01" "1" "Jan" "January" month, "02" "2" "_2" day,
  // "002" day of year, "15" "03" "3" hour, "04" "4" minute, "05" "5" second, "PM" "pm",
  // "Mon" "Monday", ".000"/",000" fixed and ".999" trimmed fractions, "MST", "-0700" "-07:00"
  // "-07" "Z0700" "Z07:00" zones. Anything else is copied.
  std::string Format(std::string_view layout) const;
  // Format("2006-01-02 15:04:05.999999999 -0700 MST"), for %v in messages.
  std::string String() const;

  // Same instant and same zone (a plain value comparison).
  bool operator==(const Time&) const = default;

 private:
  std::int64_t sec_ = kZeroUnixSec;
  std::int32_t nsec_ = 0;
  Zone zone_;
};

// --- Clock and package values ------------------------------------------------------------------

Time Now();           // the current time in the local zone
Time ZeroTime();      // Time{}
Time UnixZeroTime();  // 1970-01-01 00:00:00 UTC in the local zone
Time ClockBase();     // 0000-01-01 00:00:00 UTC; times of day are measured from it
inline constexpr std::int64_t kDaySeconds = 86400;
inline constexpr std::int64_t kHourSeconds = 3600;

// --- Reading texts ----------------------------------------------------------------------------

// The text read in zone by the first fitting form of: "yyyy-mm-dd hh:mi:ss" (with an optional
// fraction), "yyyy/mm/dd hh:mi:ss", "yyyy-mm-dd/hh:mi:ss", "yyyy-mm-ddThh:mi:ssZ" (Z a plain
// letter, read in zone), "yyyymmddhhmiss", "yyyy/mm/dd", "yyyy-mm-dd"; def when empty or none
// fits.
Time TryStrToTime(std::string_view text, Zone zone, const Time& def);
Time TryStrToTimeDefZero(std::string_view text, Zone zone);
// The text read with one reference layout (see Time::Format) in zone; def when empty or no fit.
Time StrToTimeDef(std::string_view text, std::string_view layout, Zone zone, const Time& def);
// A duration text ("1h30m", "-1.5s", "250µs", "0") or else a time of day by length ("hh:mi",
// "hh:mi:ss", "hhmi", "hh") as the duration since midnight; 0 when nothing fits.
Duration ParseDuration(std::string_view text);
// def for ""; true for "true" "TRUE" "1" "YES" "yes" "是"; false for anything else.
bool TryStrToBool(std::string_view text, bool def);

// --- Printing ---------------------------------------------------------------------------------

// Fills the time placeholders ("$yyyy$"/"#yyyy#", "$yy$", "$mm$", "$dd$", "$hh$", "$mi$", "#ss#",
// "$doy$", "$hc$", "$HC$", "#qu#", "#timeid#" and their twins) from t in t's own zone.
std::string ParseTimeFmt(std::string_view tmpl, const Time& t);
std::string ToHourChr(const Time& t);  // "a" for hour 0 .. "x" for 23
std::string DayOfYear(const Time& t);  // "001".."366"
std::string NowString();               // local "yyyy-mm-dd hh:mm:ss"
std::string NowIDString();             // local "yymmddhhmmss"
std::string DateYYMM(const Time& t);
std::string DateTimeString(const Time& t);              // "yyyy-mm-dd hh:mm:ss", zero time too
std::string DateTimeString2(const Time& t);             // the same; "" for the zero time
std::string DateTimeString3(const Time& t);             // with up to 3 fraction digits; "" for zero
std::string DateTimeStringForShortShow(const Time& t);  // "mmdd hh:mm:ss"; "" for zero
// Go-style duration text: "1h0m0s", "2m30s", "1.5ms", "250µs", "0s"; from one second up whole
// seconds only.
std::string DurationStr(Duration d);
// "1天 1小时 1分钟 1秒" style span text; "" for 0 and negatives.
std::string HumanTimeStr(std::int64_t seconds);

// --- Arithmetic -------------------------------------------------------------------------------

// Zero time, or whole unix seconds <= 0.
bool TimeIsUnixZero(const Time& t);
// t's instant in a zone chosen by the reference r (local for the exact zero / Unix-zero values,
// UTC for other zero-like references, r's zone otherwise).
Time LocationCopy(const Time& t, const Time& r);
// Start of the interval (whole seconds, aligned to 1970 UTC) that holds t, moved by n intervals.
// The interval must be at least one second.
Time FixintervalOffsetTime(const Time& t, Duration interval, int n);
// Local time of day of t to the whole minute.
Duration TimeInLocalToday(const Time& t);
Time StartOfADay(const Time& t);  // midnight of t's day in t's zone
// Whole seconds from a to b (fractions ignored); 0 when either is zero.
std::int64_t SecondOf(const Time& a, const Time& b);
double SecondSub(const Time& a, const Time& b);      // b - a in seconds
double SecondBetween(const Time& a, const Time& b);  // |b - a| in seconds

}  // namespace foundation
