/*
 * Turns instants into text and text into instants, following layouts written as a sample date, and
 * builds duration texts, clock arithmetic and template filling on top. A Time holds whole Unix
 * seconds, nanoseconds and a Zone; the zone decides how the instant reads, not where it lies.
 * NextChunk cuts a layout into elements for both ParseWithLayout and Time::Format, so a change
 * there alters reading and printing alike. Calendar dates pass through DaysFromCivil and
 * CivilFromLocalSeconds, which count days from 1970-01-01. Failed parses travel as empty optionals
 * until the public readers of times and durations replace them with a default or a zero duration.
 */
#include "foundation/time_text.h"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>

#include "foundation/text.h"

namespace foundation {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Rounds toward minus infinity, where plain division rounds toward zero. FloorDiv(-1, 86400) is
// -1, so one second before the epoch falls on the day before it and the remainder stays
// non-negative.
constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before. That puts the
  // leap day at the very end of the year, where it shifts no other month.
  y -= m <= 2;
  const std::int64_t era = FloorDiv(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0. The 153/5 slope reproduces the 31 and 30 day pattern of
  // the months: 1 January is month 10, (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 Gregorian years, and 719468 moves day 0 from 0000-03-01 to
  // 1970-01-01. For that date era is 4 and doe is 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Broken-down local date and clock. The month runs from 1 to 12 and yday starts at 1, but wday
// starts at 0 for Sunday, which lets it index kLongDays directly.
struct Civil {
  std::int64_t year;
  int month, day, hour, minute, second, yday, wday;
};

// Century years are leap years when divisible by 400: 2000 is one, 1900 is not.
constexpr bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must lie in 1..12, as it indexes the table without a check.
int DaysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Inverse of DaysFromCivil. The argument is Unix seconds with the zone offset already added, so
// this function knows nothing of zones.
Civil CivilFromLocalSeconds(std::int64_t local) {
  const std::int64_t days = FloorDiv(local, 86400);
  // Seconds of the day, 0..86399 even before 1970, because the day count was rounded down.
  const std::int64_t sod = local - days * 86400;
  const std::int64_t z = days + 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Removes the leap days from the day of the era before dividing by 365: one per 1460 days, put
  // back one per century, and one less on the era's last day, which would otherwise spill into a
  // 401st year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // Converts the March-based month, 0..11, to the usual number: 0 becomes 3, 9 becomes 12, and 10
  // and 11 become 1 and 2. The last two add one to the year below.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  Civil c{};
  c.year = y;
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  c.yday = static_cast<int>(days - DaysFromCivil(y, 1, 1)) + 1;
  c.wday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  return c;
}

// Writes an offset in seconds east of UTC: 19800 gives "+0530", "+05:30" with colon, or "+05" in
// the short form.
std::string NumericZone(int offset, bool colon, bool seconds, bool short_form) {
  std::string out(1, offset < 0 ? '-' : '+');
  // The sign is written separately and the parts come from the magnitude. Otherwise -1800 would
  // lose its sign, as its hour part is 0; this way it gives "-0030".
  const int a = offset < 0 ? -offset : offset;
  out += fmt::format("{:02d}", a / 3600);
  if (!short_form) out += fmt::format("{}{:02d}", colon ? ":" : "", a / 60 % 60);
  if (seconds) out += fmt::format("{}{:02d}", colon ? ":" : "", a % 60);
  return out;
}

// --- Reference layouts ------------------------------------------------------------------------

enum class Std {
  // Means that the layout holds no further element. Both layout loops end on it.
  kNone,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kUnderYearDay,
  kZeroYearDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  // The ISO8601 kinds stand for zero offset as "Z" and otherwise behave like the Num kinds below,
  // which print "+0000" or the like even for UTC.
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTz,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  // The 0 kind has a fixed number of digits and keeps trailing zeros. The 9 kind drops them, and
  // in parsing the whole fraction may be absent.
  kFracSecond0,
  kFracSecond9,
};

// One step through a layout: literal text, the element after it, and the rest still to be cut. The
// views point into the caller's layout, so that text must outlive the chunk. The frac fields
// matter to the fraction kinds.
struct Chunk {
  std::string_view prefix;
  Std std = Std::kNone;
  int frac_digits = 0;
  char frac_sep = '.';
  std::string_view suffix;
};

// Index 0 is January, so users add or subtract 1. The short names are the first three letters of
// these.
constexpr std::array<std::string_view, 12> kLongMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

// Keeps "Jan" and "Mon" from being taken out of longer words: "Janet" in a layout stays literal
// text.
bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
bool IsDigitAt(std::string_view s, std::size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// Splits the layout at its first reference element.
Chunk NextChunk(std::string_view layout) {
  // Text before position i becomes the prefix, and the scan resumes after the len characters of
  // the element.
  const auto at = [&](std::size_t i, Std std, std::size_t len) {
    return Chunk{layout.substr(0, i), std, 0, '.', layout.substr(i + len)};
  };
  const auto has = [&](std::size_t i, std::string_view w) {
    return layout.substr(i).starts_with(w);
  };
  // Within each case the longer spelling is tested first, since the shorter one is its beginning:
  // "January" before "Jan", "2006" before "2", "-07:00:00" before "-07:00". Reordering these tests
  // would leave tails of an element behind as literals.
  for (std::size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':
        if (has(i, "January")) return at(i, Std::kLongMonth, 7);
        if (has(i, "Jan") && !StartsWithLower(layout.substr(i + 3))) return at(i, Std::kMonth, 3);
        break;
      case 'M':
        if (has(i, "Monday")) return at(i, Std::kLongWeekDay, 6);
        if (has(i, "Mon") && !StartsWithLower(layout.substr(i + 3))) return at(i, Std::kWeekDay, 3);
        if (has(i, "MST")) return at(i, Std::kTZ, 3);
        break;
      case '0':
        // The second digit picks the element: 01 month, 02 day, 03 twelve-hour clock, 04 minute,
        // 05 second, 06 two-digit year. "002" has a 0 there, so it gets past this test and is
        // tried next.
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Std k0x[] = {Std::kZeroMonth,  Std::kZeroDay,    Std::kZeroHour12,
                                        Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
          return at(i, k0x[layout[i + 1] - '1'], 2);
        }
        if (has(i, "002")) return at(i, Std::kZeroYearDay, 3);
        break;
      case '1':
        if (has(i, "15")) return at(i, Std::kHour, 2);
        return at(i, Std::kNumMonth, 1);
      case '2':
        if (has(i, "2006")) return at(i, Std::kLongYear, 4);
        return at(i, Std::kDay, 1);
      case '_':
        if (has(i, "_2")) {
          // In "_2006" the underscore is a literal followed by a long year, not a blank-padded day
          // followed by "006".
          if (has(i + 1, "2006"))
            return Chunk{layout.substr(0, i + 1), Std::kLongYear, 0, '.', layout.substr(i + 5)};
          return at(i, Std::kUnderDay, 2);
        }
        if (has(i, "__2")) return at(i, Std::kUnderYearDay, 3);
        break;
      case '3':
        return at(i, Std::kHour12, 1);
      case '4':
        return at(i, Std::kMinute, 1);
      case '5':
        return at(i, Std::kSecond, 1);
      case 'P':
        if (has(i, "PM")) return at(i, Std::kPM, 2);
        break;
      case 'p':
        if (has(i, "pm")) return at(i, Std::kpm, 2);
        break;
      case '-':
        if (has(i, "-07:00:00")) return at(i, Std::kNumColonSecondsTZ, 9);
        if (has(i, "-070000")) return at(i, Std::kNumSecondsTz, 7);
        if (has(i, "-07:00")) return at(i, Std::kNumColonTZ, 6);
        if (has(i, "-0700")) return at(i, Std::kNumTZ, 5);
        if (has(i, "-07")) return at(i, Std::kNumShortTZ, 3);
        break;
      case 'Z':
        if (has(i, "Z07:00:00")) return at(i, Std::kISO8601ColonSecondsTZ, 9);
        if (has(i, "Z070000")) return at(i, Std::kISO8601SecondsTZ, 7);
        if (has(i, "Z07:00")) return at(i, Std::kISO8601ColonTZ, 6);
        if (has(i, "Z0700")) return at(i, Std::kISO8601TZ, 5);
        if (has(i, "Z07")) return at(i, Std::kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char ch = layout[i + 1];
          std::size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          // A run of zeros or nines followed by another digit is not a fraction. The scan then
          // goes on and treats the separator as literal text.
          if (!IsDigitAt(layout, j)) {
            Chunk c = at(i, ch == '0' ? Std::kFracSecond0 : Std::kFracSecond9, j - i);
            c.frac_digits = static_cast<int>(j - i - 1);
            c.frac_sep = layout[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  // Nothing matched, so the whole layout is literal prefix and the suffix is empty.
  return Chunk{layout, Std::kNone, 0, '.', {}};
}

// The width counts digits and leaves out the sign: -5 at width 4 gives "-0005". Longer numbers are
// written whole.
void AppendZeroPad(std::string& out, std::int64_t v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  const std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) {
    out.append(static_cast<std::size_t>(width) - digits.size(), '0');
  }
  out.append(digits);
}

// --- Parsing with a layout --------------------------------------------------------------------

// One or two digits (exactly two when fixed).
std::optional<int> GetNum(std::string_view& s, bool fixed) {
  // On failure s is left as it was; on success the digits are cut from its front. "7:30" yields 7
  // when not fixed and fails when fixed, while "123" yields 12 and leaves "3".
  if (!IsDigitAt(s, 0)) return std::nullopt;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return std::nullopt;
    const int v = s[0] - '0';
    s.remove_prefix(1);
    return v;
  }
  const int v = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return v;
}

// Up to three digits (exactly three when fixed).
std::optional<int> GetNum3(std::string_view& s, bool fixed) {
  int v = 0;
  std::size_t i = 0;
  for (; i < 3 && IsDigitAt(s, i); ++i) v = v * 10 + (s[i] - '0');
  // A count of 0 means there was no digit at all. Unlike the fixed form, the loose form accepts
  // "7" and "45".
  if (i == 0 || (fixed && i != 3)) return std::nullopt;
  s.remove_prefix(i);
  return v;
}

// Cuts a matching name from the front of s and returns its index from 0. A len of 0 compares whole
// names; otherwise the first len letters of each name count. When nothing matches, s stays
// untouched.
std::optional<int> Lookup(std::string_view& s, std::span<const std::string_view> names,
                          std::size_t len) {
  for (std::size_t k = 0; k < names.size(); ++k) {
    const std::string_view name = len ? names[k].substr(0, len) : names[k];
    if (s.size() >= name.size() && CompareIgnoreCase(s.substr(0, name.size()), name) == 0) {
      s.remove_prefix(name.size());
      return static_cast<int>(k);
    }
  }
  return std::nullopt;
}

std::string_view CutSpace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// Matches the literal prefix; a run of blanks in the layout matches a run of blanks in the text.
bool Skip(std::string_view& value, std::string_view prefix) {
  // Blanks in the layout also match the end of the text, but text that goes on must have at least
  // one blank there. Blanks in the text where the layout has none cause a failure. On failure
  // value may already be partly consumed, so callers give up at once.
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      if (!value.empty() && value[0] != ' ') return false;
      prefix = CutSpace(prefix);
      value = CutSpace(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    value.remove_prefix(1);
    prefix.remove_prefix(1);
  }
  return true;
}

// A fraction "d..." after the separator; value starts at the separator.
std::optional<int> ParseNanos(std::string_view digits) {
  // Takes the digits alone, without the separator. At most nine are allowed, which keeps the
  // result below 10^9 and within int.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  int ns = 0;
  std::size_t i = 0;
  for (; i < digits.size(); ++i) {
    if (digits[i] < '0' || digits[i] > '9') return std::nullopt;
    ns = ns * 10 + (digits[i] - '0');
  }
  // Scales to nanoseconds by filling up to nine digits: "25" becomes 25, then after seven
  // multiplications 250000000.
  for (; i < 9; ++i) ns *= 10;
  return ns;
}

// Reads a signed numeric offset whose exact shape is set by std, and returns seconds east of UTC.
// The text is consumed on success, not on failure.
std::optional<int> ParseOffset(std::string_view& v, Std std) {
  const bool colon = std == Std::kNumColonTZ || std == Std::kISO8601ColonTZ ||
                     std == Std::kNumColonSecondsTZ || std == Std::kISO8601ColonSecondsTZ;
  const bool secs = std == Std::kNumSecondsTz || std == Std::kISO8601SecondsTZ ||
                    std == Std::kNumColonSecondsTZ || std == Std::kISO8601ColonSecondsTZ;
  const bool short_form = std == Std::kNumShortTZ || std == Std::kISO8601ShortTZ;
  // Full length including the sign: "+05" is 3, "+0530" is 5, "+05:30" is 6. Seconds add two
  // digits and, with colons, one more character. Testing this length first keeps the fixed
  // positions read below within the view.
  std::size_t need = short_form ? 3 : colon ? 6 : 5;
  if (secs) need += colon ? 3 : 2;
  if (v.size() < need || (v[0] != '+' && v[0] != '-')) return std::nullopt;
  const auto two = [&](std::size_t i) -> std::optional<int> {
    if (!IsDigitAt(v, i) || !IsDigitAt(v, i + 1)) return std::nullopt;
    return (v[i] - '0') * 10 + (v[i + 1] - '0');
  };
  const auto hh = two(1);
  // Parts that the shape leaves out count as zero, not as failed.
  std::optional<int> mm = 0, ss = 0;
  if (!short_form) {
    if (colon && v[3] != ':') return std::nullopt;
    mm = two(colon ? 4 : 3);
  }
  if (secs) {
    const std::size_t at = colon ? 7 : 5;
    if (colon && v[6] != ':') return std::nullopt;
    ss = two(at);
  }
  if (!hh || !mm || !ss || *hh > 24 || *mm > 60 || *ss > 60) return std::nullopt;
  // The sign covers all parts: "-03:30" is -(3 * 3600 + 30 * 60) = -12600.
  const int off = (*hh * 3600 + *mm * 60 + *ss) * (v[0] == '-' ? -1 : 1);
  v.remove_prefix(need);
  return off;
}

// Walks the layout and the text side by side, collecting fields, and builds the Time once both are
// used up. The zone applies when the text itself names neither UTC nor an offset. Returns nothing
// on any mismatch or leftover text.
std::optional<Time> ParseWithLayout(std::string_view layout, std::string_view value, Zone zone) {
  // Fields the layout doesn't mention keep these values: year 0, midnight, and -1 for a missing
  // month or day, which becomes 1 at the end. A bare "15:04" therefore lands on 1 January of year
  // 0, which ParseDuration relies on.
  std::int64_t year = 0;
  int month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool pm_set = false, am_set = false;
  std::optional<int> offset;
  bool utc = false;
  while (true) {
    const Chunk c = NextChunk(layout);
    if (!Skip(value, c.prefix)) return std::nullopt;
    if (c.std == Std::kNone) {
      // The text must be used up completely. This lets TryStrToTime try its forms in turn without
      // a date-only form claiming a text that also has a clock part.
      if (!value.empty()) return std::nullopt;
      break;
    }
    // Advanced before the switch because the seconds case looks ahead at the next element.
    layout = c.suffix;
    std::optional<int> v;
    switch (c.std) {
      case Std::kYear:
        if (!IsDigitAt(value, 0) || !IsDigitAt(value, 1)) return std::nullopt;
        year = (value[0] - '0') * 10 + (value[1] - '0');
        // Two-digit years cover 1969 to 2068: 69 becomes 1969 and 68 becomes 2068.
        year += year >= 69 ? 1900 : 2000;
        value.remove_prefix(2);
        break;
      case Std::kLongYear:
        if (value.size() < 4) return std::nullopt;
        for (int k = 0; k < 4; ++k) {
          if (!IsDigitAt(value, static_cast<std::size_t>(k))) return std::nullopt;
        }
        year = std::stoi(std::string(value.substr(0, 4)));
        value.remove_prefix(4);
        break;
      case Std::kMonth:
      case Std::kLongMonth:
        v = Lookup(value, kLongMonths, c.std == Std::kMonth ? 3 : 0);
        if (!v) return std::nullopt;
        month = *v + 1;
        break;
      case Std::kNumMonth:
      case Std::kZeroMonth:
        v = GetNum(value, c.std == Std::kZeroMonth);
        if (!v || *v < 1 || *v > 12) return std::nullopt;
        month = *v;
        break;
      case Std::kWeekDay:
      case Std::kLongWeekDay:
        // The name has to be a valid weekday, but it is not compared with the date.
        if (!Lookup(value, kLongDays, c.std == Std::kWeekDay ? 3 : 0)) return std::nullopt;
        break;
      case Std::kDay:
      case Std::kUnderDay:
      case Std::kZeroDay:
        // Accepts the padding that Format writes for this element: " 7" as well as "17".
        if (c.std == Std::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        v = GetNum(value, c.std == Std::kZeroDay);
        if (!v) return std::nullopt;
        day = *v;
        break;
      case Std::kUnderYearDay:
      case Std::kZeroYearDay:
        for (int k = 0; k < 2 && c.std == Std::kUnderYearDay && !value.empty() && value[0] == ' ';
             ++k) {
          value.remove_prefix(1);
        }
        v = GetNum3(value, c.std == Std::kZeroYearDay);
        if (!v || *v < 1 || *v > 366) return std::nullopt;
        yday = *v;
        break;
      case Std::kHour:
        v = GetNum(value, false);
        if (!v || *v > 23) return std::nullopt;
        hour = *v;
        break;
      case Std::kHour12:
      case Std::kZeroHour12:
        v = GetNum(value, c.std == Std::kZeroHour12);
        // 0 to 12 pass here. The shift for morning or afternoon waits until the loop ends, since
        // the marker may stand before or after the hour.
        if (!v || *v > 12) return std::nullopt;
        hour = *v;
        break;
      case Std::kMinute:
      case Std::kZeroMinute:
        v = GetNum(value, c.std == Std::kZeroMinute);
        if (!v || *v > 59) return std::nullopt;
        min = *v;
        break;
      case Std::kSecond:
      case Std::kZeroSecond: {
        v = GetNum(value, c.std == Std::kZeroSecond);
        if (!v || *v > 59) return std::nullopt;
        sec = *v;
        // A fraction may follow the seconds although the layout shows none.
        const Std next = NextChunk(layout).std;
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigitAt(value, 1) &&
            next != Std::kFracSecond0 && next != Std::kFracSecond9) {
          std::size_t n = 1;
          while (IsDigitAt(value, n)) ++n;
          // The separator is at index 0 and n counts it, so n - 1 is the number of digits. Digits
          // past the ninth are consumed but cut off, not rounded.
          auto ns = ParseNanos(value.substr(1, std::min<std::size_t>(n - 1, 9)));
          if (!ns) return std::nullopt;
          nsec = *ns;
          value.remove_prefix(n);
        }
        break;
      }
      case Std::kPM:
      case Std::kpm: {
        if (value.size() < 2) return std::nullopt;
        const std::string_view p = value.substr(0, 2);
        const bool upper = c.std == Std::kPM;
        if (p == (upper ? "PM" : "pm")) {
          pm_set = true;
        } else if (p == (upper ? "AM" : "am")) {
          am_set = true;
        } else {
          return std::nullopt;
        }
        value.remove_prefix(2);
        break;
      }
      case Std::kISO8601TZ:
      case Std::kISO8601SecondsTZ:
      case Std::kISO8601ShortTZ:
      case Std::kISO8601ColonTZ:
      case Std::kISO8601ColonSecondsTZ:
        // "Z" settles the zone as UTC. Anything else falls through and must be a numeric offset of
        // the matching shape.
        if (!value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc = true;
          break;
        }
        [[fallthrough]];
      case Std::kNumTZ:
      case Std::kNumSecondsTz:
      case Std::kNumShortTZ:
      case Std::kNumColonTZ:
      case Std::kNumColonSecondsTZ:
        offset = ParseOffset(value, c.std);
        if (!offset) return std::nullopt;
        break;
      case Std::kTZ: {
        // Tested before the general abbreviation, as "UTC" fixes the zone whereas other
        // abbreviations don't.
        if (value.starts_with("UTC")) {
          value.remove_prefix(3);
          utc = true;
          break;
        }
        std::size_t n = 0;
        while (n < value.size() && value[n] >= 'A' && value[n] <= 'Z') ++n;
        if (n < 3) return std::nullopt;
        value.remove_prefix(n);  // an abbreviation is read in the caller's zone
        break;
      }
      case Std::kFracSecond0: {
        const auto n = static_cast<std::size_t>(c.frac_digits);
        // The layout's digit count is required exactly. With ".000", the text ".12" fails here,
        // and ".1234" leaves a "4" that the rest of the layout must match.
        if (value.size() < n + 1 || (value[0] != '.' && value[0] != ',')) return std::nullopt;
        auto ns = ParseNanos(value.substr(1, n));
        if (!ns) return std::nullopt;
        nsec = *ns;
        value.remove_prefix(n + 1);
        break;
      }
      case Std::kFracSecond9: {
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !IsDigitAt(value, 1)) {
          break;  // the fraction may be left out
        }
        // Takes up to nine digits however many nines the layout shows. There is at least one, by
        // the test above, so ParseNanos has a value to return.
        std::size_t n = 0;
        while (n < 9 && IsDigitAt(value, n + 1)) ++n;
        nsec = *ParseNanos(value.substr(1, n));
        value.remove_prefix(n + 1);
        break;
      }
      case Std::kNone:
        break;
    }
  }
  // 12 PM stays 12 and 12 AM becomes 0; other afternoon hours gain 12, so 3 PM is 15.
  if (pm_set && hour < 12) hour += 12;
  if (am_set && hour == 12) hour = 0;
  // Has to wait until the loop ends, because the year may follow the day of the year and decides
  // the result: day 60 is 29 February in 2024 but 1 March in 2023.
  if (yday >= 0) {
    if (yday > (IsLeap(year) ? 366 : 365)) return std::nullopt;
    int m = 1, d = yday;
    while (d > DaysIn(m, year)) d -= DaysIn(m++, year);
    // A month or day given as well must agree with the one derived.
    if ((month >= 0 && month != m) || (day >= 0 && day != d)) return std::nullopt;
    month = m;
    day = d;
  }
  if (month < 0) month = 1;
  if (day < 0) day = 1;
  // FromCivil would carry a surplus day into the next month, turning 30 February into March. The
  // check rejects such dates first, and stands here because month and year may come after the day
  // in the layout.
  if (day < 1 || day > DaysIn(month, year)) return std::nullopt;
  if (utc)
    return Time::FromCivil(static_cast<int>(year), month, day, hour, min, sec, nsec, Zone::UTC());
  if (offset) {
    // The clock reading is taken as UTC and the offset then subtracted: 12:00 with +0800 is 04:00
    // UTC.
    Time t = Time::FromCivil(static_cast<int>(year), month, day, hour, min, sec, nsec, Zone::UTC())
                 .Add(std::chrono::seconds(-*offset));
    // Keeps the caller's zone if it has that same offset at this instant, so its abbreviation and
    // later offset changes stay in effect. Otherwise the time gets a fixed zone.
    return t.In(zone.OffsetAt(t.Unix()) == *offset ? zone : Zone::Fixed(*offset));
  }
  return Time::FromCivil(static_cast<int>(year), month, day, hour, min, sec, nsec, zone);
}

// --- Duration texts ---------------------------------------------------------------------------

// Digits of a fraction of v / unit: up to `prec` digits, trailing zeros dropped.
std::string FracText(std::uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  // Works from the last digit up. Zeros are skipped until the first other digit; later ones are
  // kept because they hold places: 50 with prec 3 gives ".05", and 0 gives empty text.
  for (int i = 0; i < prec; ++i) {
    const auto d = static_cast<char>('0' + v % 10);
    print = print || d != '0';
    if (print) digits.insert(digits.begin(), d);
    v /= 10;
  }
  return digits.empty() ? "" : "." + digits;
}

// Takes magnitude and sign apart, so the most negative duration can be printed too. Below one
// second a single unit with a fraction is used, such as "1.5ms".
std::string GoDurationText(std::uint64_t u, bool neg) {
  std::string out;
  if (u == 0) return "0s";
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1'000'000) {
    out = std::to_string(u / 1000) + FracText(u % 1000, 3) + "\u00B5s";
  } else if (u < 1'000'000'000) {
    out = std::to_string(u / 1'000'000) + FracText(u % 1'000'000, 6) + "ms";
  } else {
    const std::uint64_t secs = u / 1'000'000'000;
    const std::string frac = FracText(u % 1'000'000'000, 9);
    const std::uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
    if (h > 0) out += std::to_string(h) + "h";
    // Once hours are printed the minutes follow even when zero: 3605 seconds give "1h0m5s".
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    out += std::to_string(s) + frac + "s";
  }
  return neg ? "-" + out : out;
}

// The duration text of configurations: [-+]?(digits[.digits]unit)+, or "0".
std::optional<Duration> ParseDurationText(std::string_view s) {
  // The sign stands once at the front and covers the whole sum: "-1h30m" is minus 90 minutes. A
  // later sign would be read as part of a unit and fail.
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The one number accepted without a unit, with or without a sign before it.
  if (s == "0") return Duration(0);
  if (s.empty()) return std::nullopt;
  // The sum is kept unsigned up to 2^63, one more than the largest positive duration, and the sign
  // is applied last.
  constexpr std::uint64_t kMax = std::uint64_t{1} << 63;
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigitAt(s, 0))) return std::nullopt;
    std::uint64_t whole = 0;
    bool pre = false, post = false, overflow = false;
    while (IsDigitAt(s, 0)) {
      // Up to 2^63 itself: that is the magnitude of the most negative duration.
      if (!overflow && whole > kMax / 10) overflow = true;
      if (!overflow) whole = whole * 10 + static_cast<std::uint64_t>(s[0] - '0');
      if (whole > kMax) overflow = true;
      s.remove_prefix(1);
      pre = true;
    }
    if (overflow) return std::nullopt;
    std::uint64_t frac = 0, scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (IsDigitAt(s, 0)) {
        // Eighteen fraction digits are kept, which fit in 64 bits. Further ones are skipped.
        if (scale < 1'000'000'000'000'000'000ULL) {
          frac = frac * 10 + static_cast<std::uint64_t>(s[0] - '0');
          scale *= 10;
        }
        s.remove_prefix(1);
        post = true;
      }
    }
    // Digits may be missing on one side of the point, as in ".5s" or "1.s", but not on both.
    if (!pre && !post) return std::nullopt;
    // The unit runs up to the next digit or point, which starts the next part: "1h30m" splits into
    // 1 "h" and 30 "m".
    std::size_t ulen = 0;
    while (ulen < s.size() && s[ulen] != '.' && !IsDigitAt(s, ulen)) ++ulen;
    const std::string_view unit = s.substr(0, ulen);
    s.remove_prefix(ulen);
    std::uint64_t per;
    if (unit == "ns") {
      // Nanoseconds per unit.
      per = 1;
    } else if (unit == "us" || unit == "\u00B5s" || unit == "\u03BCs") {
      per = 1000;
    } else if (unit == "ms") {
      per = 1'000'000;
    } else if (unit == "s") {
      per = 1'000'000'000;
    } else if (unit == "m") {
      per = 60'000'000'000;
    } else if (unit == "h") {
      per = 3'600'000'000'000;
    } else {
      return std::nullopt;  // missing or unknown unit
    }
    // Tested by division before multiplying, so the product stays within 2^63.
    if (whole > kMax / per) return std::nullopt;
    std::uint64_t v = whole * per;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale 10: 5 * (3.6e12 / 10) adds 1.8e12 ns to the 3.6e12 of the
      // whole hour. The cast drops what is below a nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                      (static_cast<double>(per) / static_cast<double>(scale)));
      if (v > kMax) return std::nullopt;
    }
    total += v;
    if (total > kMax) return std::nullopt;
  }
  // A magnitude of exactly 2^63 exists as a negative value alone. For it, 0 - total is again 2^63,
  // which the cast turns into the smallest int64.
  if (total == kMax && !neg) return std::nullopt;
  return Duration(neg ? static_cast<std::int64_t>(0 - total) : static_cast<std::int64_t>(total));
}

}  // namespace

// Breaks an instant down in the system's local zone. Returns false if the C library can't
// represent it. Pass a null abbrev when the zone name is not needed.
bool LocalTm(std::int64_t unix_sec, std::tm& tm, std::string* abbrev) {
  static std::mutex mu;
  const auto t = static_cast<std::time_t>(unix_sec);
  // One static mutex makes calls through this function take turns, and it covers the copying of
  // the zone name below as well.
  std::lock_guard lk(mu);
  if (localtime_r(&t, &tm) == nullptr) return false;
  // tm_zone points to text owned by the C library, so it is copied under the lock. The pointer is
  // then cleared to keep callers from reading it after the lock is gone.
  if (abbrev != nullptr) *abbrev = tm.tm_zone != nullptr ? tm.tm_zone : "";
  tm.tm_zone = nullptr;
  return true;
}

// --- Zone -------------------------------------------------------------------------------------

int Zone::OffsetAt(std::int64_t unix_sec) const {
  switch (kind_) {
    case Kind::kUTC:
      return 0;
    case Kind::kFixed:
      return offset_;
    case Kind::kLocal: {
      std::tm tm{};
      return LocalTm(unix_sec, tm) ? static_cast<int>(tm.tm_gmtoff) : 0;
    }
  }
  return 0;
}

std::string Zone::AbbrevAt(std::int64_t unix_sec) const {
  switch (kind_) {
    case Kind::kUTC:
      return "UTC";
    case Kind::kFixed:
      return NumericZone(offset_, false, false, false);
    case Kind::kLocal: {
      std::tm tm{};
      std::string abbrev;
      if (LocalTm(unix_sec, tm, &abbrev) && !abbrev.empty()) return abbrev;
      // With no name available, the numeric offset such as "+0800" stands in for it.
      return NumericZone(OffsetAt(unix_sec), false, false, false);
    }
  }
  return "UTC";
}

// --- Time -------------------------------------------------------------------------------------

Time Time::FromUnix(std::int64_t sec, std::int64_t nsec, Zone zone) {
  // Brings any nanosecond count into 0..999999999 by carrying into the seconds: (0, -1) becomes
  // second -1 with 999999999. Compare, UnixNano and Format depend on this range.
  Time t;
  // The carry has to be added to sec first, as the next line overwrites nsec.
  sec += FloorDiv(nsec, kNanosPerSecond);
  nsec -= FloorDiv(nsec, kNanosPerSecond) * kNanosPerSecond;
  t.sec_ = sec;
  t.nsec_ = static_cast<std::int32_t>(nsec);
  t.zone_ = zone;
  return t;
}

Time Time::FromSys(std::chrono::sys_time<std::chrono::nanoseconds> tp, Zone zone) {
  // The whole count goes in as nanoseconds, and FromUnix splits off the seconds.
  return FromUnix(0, tp.time_since_epoch().count(), zone);
}

Time Time::FromCivil(int year, int month, int day, int hour, int min, int sec, int nsec,
                     Zone zone) {
  // Out-of-range fields are carried over, not rejected. Month 13 of 2023 gives m = 12, one year of
  // carry and January 2024; month 0 is December of the year before.
  std::int64_t y = year;
  std::int64_t m = static_cast<std::int64_t>(month) - 1;
  y += FloorDiv(m, 12);
  m -= FloorDiv(m, 12) * 12;
  // The day is added to the first of the month, so day 0 is the last day of the previous month and
  // 32 January is 1 February.
  const std::int64_t days = DaysFromCivil(y, static_cast<unsigned>(m + 1), 1) + day - 1;
  const std::int64_t local = days * 86400 + std::int64_t{hour} * 3600 + std::int64_t{min} * 60 +
                             sec + FloorDiv(nsec, kNanosPerSecond);
  const std::int64_t ns = nsec - FloorDiv(nsec, kNanosPerSecond) * kNanosPerSecond;
  // First guess: the offset is looked up as if the local reading were already UTC. That is exact
  // for UTC and fixed zones, whose offset doesn't change.
  std::int64_t utc = local - zone.OffsetAt(local);
  if (zone.kind() == Zone::Kind::kLocal) {
    // The offset in force at the true instant may differ from the guess near a change.
    const int off = zone.OffsetAt(utc);
    // The better offset is taken if it also holds at the instant it leads to. Say a zone goes from
    // -5 to -4 hours at 07:00 UTC: for 03:30 the guess is 08:30 UTC, where -4 holds, giving 07:30,
    // where -4 still holds. For 02:30, which that day skips, the check fails and the guess stays.
    if (zone.OffsetAt(local - off) == off) utc = local - off;
  }
  return FromUnix(utc, ns, zone);
}

std::int64_t Time::UnixNano() const {
  // Instants too far away for 64-bit nanoseconds are clamped to the limits, not wrapped. The upper
  // bound is one second lower so that adding nsec_ can't pass the maximum.
  constexpr std::int64_t kMaxSec = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond;
  if (sec_ > kMaxSec - 1) return std::numeric_limits<std::int64_t>::max();
  if (sec_ < -kMaxSec) return std::numeric_limits<std::int64_t>::min();
  return sec_ * kNanosPerSecond + nsec_;
}

std::chrono::sys_time<std::chrono::nanoseconds> Time::SysTime() const {
  return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(UnixNano()));
}

// Same instant, different display. Nothing is recomputed, because the fields are derived from sec_
// and the zone when asked for.
Time Time::In(Zone zone) const {
  Time t = *this;
  t.zone_ = zone;
  return t;
}

// Offset in force at this very instant, so two times in one local zone can differ.
int Time::Offset() const { return zone_.OffsetAt(sec_); }
std::string Time::ZoneAbbrev() const { return zone_.AbbrevAt(sec_); }

// These getters each look up the offset and break the date down anew. Code that needs several
// fields does better to do it once, as Format does.
int Time::Year() const { return static_cast<int>(CivilFromLocalSeconds(sec_ + Offset()).year); }
int Time::Month() const { return CivilFromLocalSeconds(sec_ + Offset()).month; }
int Time::Day() const { return CivilFromLocalSeconds(sec_ + Offset()).day; }
int Time::Hour() const { return CivilFromLocalSeconds(sec_ + Offset()).hour; }
int Time::Minute() const { return CivilFromLocalSeconds(sec_ + Offset()).minute; }
int Time::Second() const { return CivilFromLocalSeconds(sec_ + Offset()).second; }
int Time::YearDay() const { return CivilFromLocalSeconds(sec_ + Offset()).yday; }
int Time::Weekday() const { return CivilFromLocalSeconds(sec_ + Offset()).wday; }

Time Time::Add(Duration d) const {
  const std::int64_t ns = d.count();
  // Division and remainder share the sign of d, so nsec_ plus the remainder may be negative or
  // pass one second. FromUnix puts that right, and the zone is kept.
  return FromUnix(sec_ + ns / kNanosPerSecond, nsec_ + ns % kNanosPerSecond, zone_);
}

// This time minus the other, positive if this one is later. A gap too large for a Duration is
// clamped to its limit on the matching side.
Duration Time::Sub(const Time& other) const {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t secs;
  std::int64_t ns;
  if (__builtin_sub_overflow(sec_, other.sec_, &secs) ||
      __builtin_mul_overflow(secs, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, std::int64_t{nsec_} - other.nsec_, &ns)) {
    return Duration(Before(other) ? kMin : kMax);
  }
  return Duration(ns);
}

std::strong_ordering Time::Compare(const Time& o) const {
  // Zones play no part: equal instants compare equal in different zones. Comparing seconds first
  // is valid because nsec_ stays within one second.
  if (sec_ != o.sec_) return sec_ <=> o.sec_;
  return nsec_ <=> o.nsec_;
}

std::string Time::Format(std::string_view layout) const {
  // Offset and fields are worked out once, so all elements of the text describe the same reading.
  const int offset = Offset();
  const Civil c = CivilFromLocalSeconds(sec_ + offset);
  std::string out;
  while (!layout.empty()) {
    const Chunk ch = NextChunk(layout);
    out.append(ch.prefix);
    // For the last chunk the prefix is all that remains of the layout, so the text is complete.
    if (ch.std == Std::kNone) break;
    layout = ch.suffix;
    // The twelve-hour clock has no 0: hours 0 and 12 both show as 12.
    const int hour12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    switch (ch.std) {
      case Std::kYear:
        // Made non-negative first, since the remainder of a negative year is negative.
        AppendZeroPad(out, ((c.year % 100) + 100) % 100, 2);
        break;
      case Std::kLongYear:
        AppendZeroPad(out, c.year, 4);
        break;
      case Std::kMonth:
        out.append(kLongMonths[static_cast<std::size_t>(c.month - 1)].substr(0, 3));
        break;
      case Std::kLongMonth:
        out.append(kLongMonths[static_cast<std::size_t>(c.month - 1)]);
        break;
      case Std::kNumMonth:
        AppendZeroPad(out, c.month, 1);
        break;
      case Std::kZeroMonth:
        AppendZeroPad(out, c.month, 2);
        break;
      case Std::kWeekDay:
        out.append(kLongDays[static_cast<std::size_t>(c.wday)].substr(0, 3));
        break;
      case Std::kLongWeekDay:
        out.append(kLongDays[static_cast<std::size_t>(c.wday)]);
        break;
      case Std::kDay:
        AppendZeroPad(out, c.day, 1);
        break;
      case Std::kUnderDay:
        if (c.day < 10) out.push_back(' ');
        AppendZeroPad(out, c.day, 1);
        break;
      case Std::kZeroDay:
        AppendZeroPad(out, c.day, 2);
        break;
      case Std::kUnderYearDay:
        if (c.yday < 100) out.push_back(' ');
        if (c.yday < 10) out.push_back(' ');
        AppendZeroPad(out, c.yday, 1);
        break;
      case Std::kZeroYearDay:
        AppendZeroPad(out, c.yday, 3);
        break;
      case Std::kHour:
        AppendZeroPad(out, c.hour, 2);
        break;
      case Std::kHour12:
        AppendZeroPad(out, hour12, 1);
        break;
      case Std::kZeroHour12:
        AppendZeroPad(out, hour12, 2);
        break;
      case Std::kMinute:
        AppendZeroPad(out, c.minute, 1);
        break;
      case Std::kZeroMinute:
        AppendZeroPad(out, c.minute, 2);
        break;
      case Std::kSecond:
        AppendZeroPad(out, c.second, 1);
        break;
      case Std::kZeroSecond:
        AppendZeroPad(out, c.second, 2);
        break;
      case Std::kPM:
        out.append(c.hour >= 12 ? "PM" : "AM");
        break;
      case Std::kpm:
        out.append(c.hour >= 12 ? "pm" : "am");
        break;
      case Std::kISO8601TZ:
      case Std::kISO8601SecondsTZ:
      case Std::kISO8601ShortTZ:
      case Std::kISO8601ColonTZ:
      case Std::kISO8601ColonSecondsTZ:
        // A zero offset prints "Z" in any zone that has it, not in UTC alone. Other offsets fall
        // through to the numeric form.
        if (offset == 0) {
          out.push_back('Z');
          break;
        }
        [[fallthrough]];
      case Std::kNumTZ:
      case Std::kNumSecondsTz:
      case Std::kNumShortTZ:
      case Std::kNumColonTZ:
      case Std::kNumColonSecondsTZ: {
        const bool colon = ch.std == Std::kNumColonTZ || ch.std == Std::kISO8601ColonTZ ||
                           ch.std == Std::kNumColonSecondsTZ ||
                           ch.std == Std::kISO8601ColonSecondsTZ;
        const bool secs = ch.std == Std::kNumSecondsTz || ch.std == Std::kISO8601SecondsTZ ||
                          ch.std == Std::kNumColonSecondsTZ ||
                          ch.std == Std::kISO8601ColonSecondsTZ;
        const bool short_form = ch.std == Std::kNumShortTZ || ch.std == Std::kISO8601ShortTZ;
        out.append(NumericZone(offset, colon, secs, short_form));
        break;
      }
      case Std::kTZ:
        out.append(ZoneAbbrev());
        break;
      case Std::kFracSecond0: {
        out.push_back(ch.frac_sep);
        const std::string digits = fmt::format("{:09d}", nsec_);
        // Cuts, never rounds: 129999999 ns with ".00" gives ".12". Nine digits exist, so a longer
        // run of zeros in the layout still prints nine.
        out.append(digits.substr(0, static_cast<std::size_t>(ch.frac_digits)));
        break;
      }
      case Std::kFracSecond9: {
        std::string digits = fmt::format("{:09d}", nsec_);
        digits.resize(static_cast<std::size_t>(std::min(ch.frac_digits, 9)));
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        // When only zeros remain the separator goes too, so a whole second prints no fraction.
        if (!digits.empty()) {
          out.push_back(ch.frac_sep);
          out.append(digits);
        }
        break;
      }
      case Std::kNone:
        break;
    }
  }
  return out;
}

std::string Time::String() const { return Format("2006-01-02 15:04:05.999999999 -0700 MST"); }

// --- Clock and package values ------------------------------------------------------------------

Time Now() { return Time::FromSys(std::chrono::system_clock::now(), Zone::Local()); }
Time ZeroTime() { return Time(); }
Time UnixZeroTime() { return Time::FromUnix(0, 0, Zone::Local()); }
Time ClockBase() {
  // Made by the same parser with the same defaults as the clock texts in ParseDuration, so
  // subtracting it leaves the bare time of day: midnight UTC on 1 January of year 0. Being static,
  // it is computed once, on first use.
  static const Time base = StrToTimeDef("00", "04", Zone::UTC(), Time());
  return base;
}

// --- Reading texts ----------------------------------------------------------------------------

Time TryStrToTime(std::string_view text, Zone zone, const Time& def) {
  static constexpr std::string_view kForms[] = {
      "2006-01-02 15:04:05",  "2006-01-02 15:04:05.999",
      "2006/01/02 15:04:05",  "2006-01-02/15:04:05",
      "2006-01-02T15:04:05Z", "20060102150405",
      "2006/01/02",           "2006-01-02",
  };
  // Empty text and text that fits no form both give def, so a caller can't tell the two apart.
  if (text.empty()) return def;
  // The first form that matches the whole text wins. The Z at the end of the "T" form is plain
  // text to NextChunk, so that form too is read in the given zone.
  for (std::string_view form : kForms) {
    if (auto t = ParseWithLayout(form, text, zone)) return *t;
  }
  return def;
}

Time TryStrToTimeDefZero(std::string_view text, Zone zone) {
  return TryStrToTime(text, zone, Time());
}

Time StrToTimeDef(std::string_view text, std::string_view layout, Zone zone, const Time& def) {
  if (text.empty()) return def;
  return ParseWithLayout(layout, text, zone).value_or(def);
}

Duration ParseDuration(std::string_view text) {
  // Unit texts go first. A clock text such as "08:30" or "0830" fails there because ':' is no unit
  // and bare digits have none.
  if (auto d = ParseDurationText(text)) return *d;
  std::string_view layout;
  // The length alone picks the clock form: "08:30" gives 8h30m, "0830" the same, and "08" means
  // eight hours. Other lengths and unreadable texts give zero.
  switch (text.size()) {
    case 5:
      layout = "15:04";
      break;
    case 8:
      layout = "15:04:05";
      break;
    case 4:
      layout = "1504";
      break;
    case 2:
      layout = "15";
      break;
    default:
      return Duration(0);
  }
  const auto t = ParseWithLayout(layout, text, Zone::UTC());
  return t ? t->Sub(ClockBase()) : Duration(0);
}

bool TryStrToBool(std::string_view text, bool def) {
  if (text.empty()) return def;
  // Compared exactly: "True" or "Yes" give false. The default covers empty text and not unknown
  // words.
  return text == "true" || text == "TRUE" || text == "1" || text == "YES" || text == "yes" ||
         text == "是";
}

// --- Printing ---------------------------------------------------------------------------------

std::string ToHourChr(const Time& t) { return std::string(1, static_cast<char>('a' + t.Hour())); }

std::string DayOfYear(const Time& t) { return fmt::format("{:03d}", t.YearDay()); }

// Replaces each marker in tmpl, written between two $ or two #, with a field of t in its own zone.
// Unknown markers remain as they are.
std::string ParseTimeFmt(std::string_view tmpl, const Time& t) {
  const std::string year = t.Format("2006");
  const std::string yy = t.Format("06");
  const std::string mm = t.Format("01");
  const std::string dd = t.Format("02");
  const std::string hh = t.Format("15");
  const std::string mi = t.Format("04");
  const std::string ss = t.Format("05");
  const std::string doy = DayOfYear(t);
  const std::string hc = ToHourChr(t);
  // Start of the current quarter hour in minutes: at 37:20 that is 2240 / 900 = 2, times 15, so
  // "30".
  const std::string qu = fmt::format("{:02d}", (t.Minute() * 60 + t.Second()) / 900 * 15);
  const std::string timeid = t.Format("150405");
  const std::pair<std::string_view, const std::string*> kFields[] = {
      {"$yyyy$", &year}, {"#yyyy#", &year}, {"$yy$", &yy},         {"#yy#", &yy},
      {"$mm$", &mm},     {"#mm#", &mm},     {"$dd$", &dd},         {"#dd#", &dd},
      {"$hh$", &hh},     {"#hh#", &hh},     {"$mi$", &mi},         {"#mi#", &mi},
      {"#ss#", &ss},     {"$ss$", &ss},     {"$doy$", &doy},       {"#doy#", &doy},
      {"$hc$", &hc},     {"#hc#", &hc},     {"$HC$", &hc},         {"#HC#", &hc},
      {"#qu#", &qu},     {"$qu$", &qu},     {"#timeid#", &timeid}, {"$timeid$", &timeid},
  };
  std::string out(tmpl);
  // One pass per marker, each over the result of the pass before. The values contain neither $ nor
  // #, so inserted text can't form a marker. Neighbours can't share a delimiter: "$yy$mm$" loses
  // the middle $ to the year, and "mm$" stays.
  for (const auto& [name, value] : kFields) {
    std::string next;
    std::size_t from = 0;
    for (std::size_t at; (at = out.find(name, from)) != std::string::npos;
         from = at + name.size()) {
      next.append(out, from, at - from);
      next.append(*value);
    }
    next.append(out, from, std::string::npos);
    out.swap(next);
  }
  return out;
}

std::string NowString() { return Now().Format("2006-01-02 15:04:05"); }
std::string NowIDString() { return Now().Format("060102150405"); }
std::string DateYYMM(const Time& t) { return t.Format("0601"); }
std::string DateTimeString(const Time& t) { return t.Format("2006-01-02 15:04:05"); }
std::string DateTimeString2(const Time& t) {
  // An unset time prints as empty text here, while DateTimeString prints its date.
  return t.IsZero() ? std::string() : t.Format("2006-01-02 15:04:05");
}
std::string DateTimeString3(const Time& t) {
  // Up to three fraction digits with trailing zeros dropped, so the length varies: half a second
  // prints as ".5".
  return t.IsZero() ? std::string() : t.Format("2006-01-02 15:04:05.999");
}
std::string DateTimeStringForShortShow(const Time& t) {
  return t.IsZero() ? std::string() : t.Format("0102 15:04:05");
}

std::string DurationStr(Duration d) {
  const std::int64_t ns = d.count();
  const bool neg = ns < 0;
  // Negated in unsigned arithmetic, because the smallest int64 has no positive counterpart.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  // From one second up the fraction is dropped, so 1.9s prints "1s". Shorter durations keep
  // theirs, or they would all print as zero.
  if (u >= 1'000'000'000) u -= u % 1'000'000'000;
  return GoDurationText(u, neg);
}

// Lists days, hours, minutes and seconds, leaving out parts that are zero: 90061 gives "1天 1小时 1分钟
// 1秒". Zero and negative input add no part.
std::string HumanTimeStr(std::int64_t s) {
  std::string out;
  const std::int64_t days = s / 86400;
  if (days > 0) out += fmt::format(" {}天", days);
  s %= 86400;
  const std::int64_t hours = s / 3600;
  if (hours > 0) out += fmt::format(" {}小时", hours);
  s %= 3600;
  const std::int64_t minutes = s / 60;
  if (minutes > 0) out += fmt::format(" {}分钟", minutes);
  const std::int64_t secs = s % 60;
  if (secs > 0) out += fmt::format(" {}秒", secs);
  // Each part brings a leading blank as separator, and the first one is trimmed off.
  return std::string(Trim(out));
}

// --- Arithmetic -------------------------------------------------------------------------------

bool TimeIsUnixZero(const Time& t) { return t.IsZero() || t.Unix() <= 0; }

// Returns the instant t shown in the zone of r. If r counts as unset its zone is not used, and t
// is shown in local time or UTC.
Time LocationCopy(const Time& t, const Time& r) {
  if (r == ZeroTime()) return t.In(Zone::Local());
  if (r.IsZero()) return t.In(Zone::UTC());
  if (TimeIsUnixZero(r)) return t.In(r == UnixZeroTime() ? Zone::Local() : Zone::UTC());
  // Add keeps the zone of its object, so going from r by the gap to t yields t in r's zone,
  // provided that the gap fits in a Duration.
  return r.Add(t.Sub(r));
}

Time FixintervalOffsetTime(const Time& t, Duration interval, int n) {
  // Intervals under one second have no whole-second grid; they align to seconds.
  const std::int64_t i =
      std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(interval).count());
  // For times after the epoch this finds the grid step containing t, and n moves by whole steps.
  // With 300 seconds, Unix time 1000 gives q = 3: n = 0 is 900, n = 1 is 1200. The grid counts
  // from the epoch, so day-long steps begin at UTC midnight, whatever zone t has.
  const std::int64_t q = t.Unix() / i;
  return LocationCopy(Time::FromUnix((q + n) * i, 0, Zone::UTC()), t);
}

// Time since midnight on the local clock, in whole minutes. The text always has five characters,
// which makes ParseDuration choose its "15:04" form.
Duration TimeInLocalToday(const Time& t) { return ParseDuration(t.Local().Format("15:04")); }

Time StartOfADay(const Time& t) {
  // Rebuilt from the date instead of subtracting the clock time, since on a day with an offset
  // change the two differ by that change.
  return Time::FromCivil(t.Year(), t.Month(), t.Day(), 0, 0, 0, 0, t.Location());
}

std::int64_t SecondOf(const Time& a, const Time& b) {
  if (a.IsZero() || b.IsZero()) return 0;
  // From a to b, positive if b is later. Fractions of a second are ignored, and an unset time on
  // either side gives 0.
  return b.Unix() - a.Unix();
}

double SecondSub(const Time& a, const Time& b) {
  // Also from a to b, but with the fraction and without the special case for unset times. Sub's
  // clamping limits very large gaps.
  return std::chrono::duration<double>(b.Sub(a)).count();
}

double SecondBetween(const Time& a, const Time& b) {
  const double d = SecondSub(a, b);
  return d < 0 ? -d : d;
}

}  // namespace foundation
