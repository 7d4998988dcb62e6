#pragma once
// Values between the program and SQL: a result cell (`SqlValue`) with typed conversions that
// fall back to the caller's default, and `ToSQLVal`, the one rendering of a value as an SQL
// literal that every statement builder uses. Pure values; safe from any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/super_value.h"
#include "foundation/time_text.h"

namespace db {

using foundation::Time;
using foundation::Var;
using foundation::VarBytes;

// The SQL dialect a value's literal is written for. Both read literals by the standard rule:
// quotes doubled, a backslash an ordinary character; the layer sets NO_BACKSLASH_ESCAPES in
// every MariaDB/MySQL session it opens and keeps it set, so no byte of any character set can end
// a literal early. They differ in texts a plain literal cannot carry: kStandard (SQLite) writes
// a text holding a NUL as CAST(X'..' AS TEXT); kMysql writes any text holding a NUL or a byte
// beyond ASCII as _utf8mb4 X'..' (X'..' when it is not UTF-8), which no client character set
// of the session converts.
enum class SqlQuoting : std::uint8_t { kStandard, kMysql };

// The quoting of a data source's database kind: kMysql for "mysql" (any letter case), else
// kStandard.
SqlQuoting QuotingOfKind(std::string_view dbtype);

// The SQL literal of a value: NULL, 1/0 for flags, 8- and 64-bit signed integers bare, 16- and
// 32-bit signed and all unsigned integers in single quotes, floats as "%f" where that reads
// back to the same number, else their shortest exact digits; for MySQL a "%f" longer than the
// server reads exactly (more than 81 digits before the point) as the shortest exact exponent
// form (infinities as 1e999 and -1e999, which SQLite stores as infinities and MySQL refuses;
// NaN, which has no literal, as NULL), date-times as 'yyyy-mm-dd hh:mm:ss' in their own zone,
// texts quoted by q, byte strings as X'..' hex. Never fails.
std::string ToSQLVal(const Var& value, SqlQuoting q = SqlQuoting::kStandard);

// A text as the inside of a quoted literal (without the quotes): every quote doubled. Texts
// holding a NUL byte cannot be a plain literal; ToSQLVal writes those as hex (above).
std::string EscapeSQLText(std::string_view text, SqlQuoting q);

// A finite float as decimal digits that read back to the same number at its own width: six
// fraction digits where those do, the shortest exact digits otherwise (seven-decimal
// coordinates would lose their last digit to six).
std::string ExactDecimal(double v);
std::string ExactDecimal(float v);

// Whether the bytes are valid UTF-8 (a text the engines and the backup may keep as text).
bool ValidUtf8(std::string_view s);

// The general text form: "true"/"false", decimal integers, the shortest float that reads back
// at its own width (exponent form outside 1e-4..1e6, "1e+06"), date-times as
// "2006-01-02 15:04:05.999999999 -0700 MST", texts as they are.
std::string GeneralText(const Var& value);

// The name of a value's kind in messages ("int64", "float64", "[]uint8", "time.Time", ...).
std::string KindName(const Var& value);

// A date-time the database holds as digits (a MySQL DATETIME, a SQLite text), given as those
// digits in UTC, as a time of the local zone that shows the same digits. Digits the local clock
// skips (a daylight-saving gap) have no local time: they keep the offset in force before the
// change, as a fixed zone, so that nothing read and written back is ever moved. Digits the
// clock shows twice take one of the two times, which shows them. The zero time's digits are the
// zero time in every zone.
Time LocalTimeOfDigits(const Time& digits);
// A date-time text (the forms of foundation::TryStrToTime) read as LocalTimeOfDigits; def when
// none fits.
Time LocalTimeOfText(std::string_view text, const Time& def);

// One cell of a result row: exactly what the driver delivered (absent, 64-bit signed integer,
// 64-bit float, flag, byte string, text or date-time). Copied freely.
struct SqlValue {
  Var value;

  const Var& Value() const { return value; }
  Var AsVar(const Var& def) const;
  std::string AsString(std::string_view def) const;
  Time AsDateTime(const Time& def) const;
  bool AsBool(bool def) const;
  std::int64_t AsInt64(std::int64_t def) const;
  std::int64_t AsInt(std::int64_t def) const { return AsInt64(def); }
  std::int32_t AsInt32(std::int32_t def) const;
  std::uint8_t AsByte(std::uint8_t def) const;
  double AsFloat64(double def) const;
  float AsFloat32(float def) const;
  VarBytes AsBytes() const;
};

}  // namespace db
