#include "db/sql_value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <system_error>
#include <type_traits>
#include <variant>

#include "foundation/gofmt.h"
#include "foundation/text.h"
#include "runtime/logger.h"

namespace db {
namespace {

using foundation::SuperValue;

template <class X>
constexpr bool kSignedInt =
    std::is_integral_v<X> && std::is_signed_v<X> && !std::is_same_v<X, bool>;
template <class X>
constexpr bool kUnsignedInt =
    std::is_integral_v<X> && std::is_unsigned_v<X> && !std::is_same_v<X, bool>;

const char kHex[] = "0123456789ABCDEF";

std::string HexOf(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

template <class F>
std::string ExactDecimalOf(F v) {
  // "%f" of the largest double needs 309 digits before the point.
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%f", static_cast<double>(v));
  F back = 0;
  const auto r = std::from_chars(buf, buf + n, back);
  if (r.ec == std::errc() && back == v) return std::string(buf, static_cast<std::size_t>(n));
  const auto s = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, s.ptr);
}

// MariaDB reads a decimal literal exactly up to 81 digits before the point; a longer one (the
// "%f" of a double from about 1e81 up) it takes as the largest DECIMAL, about 1e65, with no more
// than a warning. SQLite reads every "%f" exactly, and some exponent forms one unit off.
constexpr std::size_t kMysqlDecimalLiteralDigits = 81;

std::string FloatLiteral(double v, std::string text, SqlQuoting q) {
  const std::size_t sign = text.starts_with('-') ? 1 : 0;
  const std::size_t whole = text.find_first_of(".e", sign);
  if (q != SqlQuoting::kMysql || whole == std::string::npos ||
      whole - sign <= kMysqlDecimalLiteralDigits) {
    return text;
  }
  // The shortest digits that read back to the same double, which the server reads as a double.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return std::string(buf, r.ptr);
}

std::string QuotedText(std::string_view text, SqlQuoting q) {
  if (q == SqlQuoting::kMysql &&
      std::any_of(text.begin(), text.end(), [](char c) { return c == '\0' || (c & 0x80) != 0; })) {
    // A MySQL session converts a plain literal from its client character set, which a
    // statement (SET NAMES, SET CHARACTER SET) may have changed: bytes beyond ASCII go as hex
    // that says its own character set, and reach the server unchanged whatever the session.
    // A text that is not UTF-8 is bytes to the server: a binary string keeps them all.
    return (ValidUtf8(text) ? "_utf8mb4 X'" : "X'") + HexOf(text) + "'";
  }
  if (text.find('\0') != std::string_view::npos) {
    // The standard rule has no escape for NUL, SQLite ends a literal at one, and a statement
    // text holding one is refused.
    return "CAST(X'" + HexOf(text) + "' AS TEXT)";
  }
  return "'" + EscapeSQLText(text, q) + "'";
}

// Shortest digits that read back to v at its own width, laid out as Go's %v does.
template <class F>
std::string ShortestText(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string sign;
  if (!sci.empty() && sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (digits == "0") return sign + "0";
  if (exp < -4 || exp > 5) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out + ebuf;
  }
  if (exp < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  const auto int_len = static_cast<std::size_t>(exp + 1);
  if (digits.size() <= int_len) return sign + digits + std::string(int_len - digits.size(), '0');
  return sign + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

void NotHandled(const Var& v) { std::cerr << "UNKONW:" << KindName(v) << std::flush; }

const VarBytes* OneByte(const Var& v) {
  const VarBytes* b = v.If<VarBytes>();
  return (b != nullptr && b->size() == 1 && (*b)[0] <= 1) ? b : nullptr;
}

// A base-10 signed 64-bit integer: optional sign, digits only.
bool ParseInt64(std::string_view text, std::int64_t& out) {
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return false;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

bool ParseFloat64(std::string_view text, double& out) {
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return false;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

std::string BytesText(const VarBytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

std::string ExactDecimal(double v) { return ExactDecimalOf(v); }
std::string ExactDecimal(float v) { return ExactDecimalOf(v); }

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    const char32_t r = foundation::DecodeRuneAt(s, i, len);
    if (r == 0xFFFD && s.substr(i, 3) != "\xEF\xBF\xBD") return false;
    i += len;
  }
  return true;
}

SqlQuoting QuotingOfKind(std::string_view dbtype) {
  return foundation::CompareIgnoreCase(dbtype, "mysql") == 0 ? SqlQuoting::kMysql
                                                             : SqlQuoting::kStandard;
}

std::string EscapeSQLText(std::string_view text, SqlQuoting) {
  return foundation::EscapeSQLStr(text);
}

std::string ToSQLVal(const Var& value, SqlQuoting q) {
  return std::visit(
      [&](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return "NULL";
        } else if constexpr (std::is_same_v<X, bool>) {
          return x ? "1" : "0";
        } else if constexpr (std::is_same_v<X, std::int8_t> || std::is_same_v<X, std::int64_t>) {
          return std::to_string(x);
        } else if constexpr (kSignedInt<X> || kUnsignedInt<X>) {
          return "'" + std::to_string(x) + "'";
        } else if constexpr (std::is_floating_point_v<X>) {
          // An infinity is written as a number too large for a double: SQLite reads it as the
          // infinity it stores, MySQL, which has none, refuses it. NaN has no literal.
          if (std::isinf(x)) return x > 0 ? "1e999" : "-1e999";
          if (std::isnan(x)) return "NULL";
          return FloatLiteral(static_cast<double>(x), ExactDecimal(x), q);
        } else if constexpr (std::is_same_v<X, Time>) {
          return "'" + x.Format("2006-01-02 15:04:05") + "'";
        } else if constexpr (std::is_same_v<X, std::string>) {
          return QuotedText(x, q);
        } else if constexpr (std::is_same_v<X, VarBytes>) {
          return "X'" + HexOf(std::string_view(reinterpret_cast<const char*>(x.data()), x.size())) +
                 "'";
        } else {
          return QuotedText(foundation::VarText(value), q);
        }
      },
      value.storage());
}

std::string GeneralText(const Var& value) {
  return std::visit(
      [&](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, bool>) {
          return x ? "true" : "false";
        } else if constexpr (kSignedInt<X> || kUnsignedInt<X>) {
          return std::to_string(x);
        } else if constexpr (std::is_floating_point_v<X>) {
          return ShortestText(x);
        } else if constexpr (std::is_same_v<X, Time>) {
          return x.String();
        } else if constexpr (std::is_same_v<X, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<X, VarBytes>) {
          return BytesText(x);
        } else {
          return foundation::VarText(value);
        }
      },
      value.storage());
}

std::string KindName(const Var& value) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) return "<nil>";
        else if constexpr (std::is_same_v<X, bool>) return "bool";
        else if constexpr (std::is_same_v<X, std::int8_t>) return "int8";
        else if constexpr (std::is_same_v<X, std::int16_t>) return "int16";
        else if constexpr (std::is_same_v<X, std::int32_t>) return "int32";
        else if constexpr (std::is_same_v<X, std::int64_t>) return "int64";
        else if constexpr (std::is_same_v<X, std::uint8_t>) return "uint8";
        else if constexpr (std::is_same_v<X, std::uint16_t>) return "uint16";
        else if constexpr (std::is_same_v<X, std::uint32_t>) return "uint32";
        else if constexpr (std::is_same_v<X, std::uint64_t>) return "uint64";
        else if constexpr (std::is_same_v<X, float>) return "float32";
        else if constexpr (std::is_same_v<X, double>) return "float64";
        else if constexpr (std::is_same_v<X, std::string>) return "string";
        else if constexpr (std::is_same_v<X, VarBytes>) return "[]uint8";
        else if constexpr (std::is_same_v<X, Time>) return "time.Time";
        else if constexpr (std::is_same_v<X, SuperValue>) return "SuperValue";
        else return "object";
      },
      value.storage());
}

Var SqlValue::AsVar(const Var& def) const {
  if (value.IsNil()) return def;
  if (const VarBytes* b = OneByte(value)) return Var((*b)[0] == 1);
  if (const VarBytes* b = value.If<VarBytes>()) return Var(BytesText(*b));
  return value;
}

std::string SqlValue::AsString(std::string_view def) const {
  if (value.IsNil()) return std::string(def);
  if (const VarBytes* b = OneByte(value)) return (*b)[0] == 1 ? "true" : "false";
  return GeneralText(value);
}

Time LocalTimeOfDigits(const Time& digits) {
  // The zero time (no time given) is written as its own digits, which no zone goes with: read in
  // a zone that began with local mean time they would be a time of year 1, shown as a date where
  // the zero time shows none, and only in UTC would they be the zero time again.
  if (digits.Unix() == Time().Unix() && digits.Nanosecond() == 0) return Time();
  const Time local =
      Time::FromCivil(digits.Year(), digits.Month(), digits.Day(), digits.Hour(), digits.Minute(),
                      digits.Second(), digits.Nanosecond(), foundation::Zone::Local());
  const int offset = local.Offset();
  if (local.Unix() + offset == digits.Unix()) return local;
  return Time::FromUnix(digits.Unix() - offset, digits.Nanosecond(),
                        foundation::Zone::Fixed(offset));
}

Time LocalTimeOfText(std::string_view text, const Time& def) {
  // Read in UTC, the digits are the time's own; no text form carries a zone of its own, so a
  // result in another zone can only be the marker given for "none fits".
  const Time none = Time().In(foundation::Zone::Fixed(1));
  const Time digits = foundation::TryStrToTime(text, foundation::Zone::UTC(), none);
  if (digits.Location() != foundation::Zone::UTC()) return def;
  return LocalTimeOfDigits(digits);
}

Time SqlValue::AsDateTime(const Time& def) const {
  if (const Time* t = value.If<Time>()) return *t;
  if (const std::string* s = value.If<std::string>()) return LocalTimeOfText(*s, def);
  return def;
}

bool SqlValue::AsBool(bool def) const {
  if (value.IsNil()) return def;
  if (const VarBytes* b = OneByte(value)) return (*b)[0] == 1;
  return std::visit(
      [&](const auto& x) -> bool {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, VarBytes>) {
          return foundation::TryStrToBool(BytesText(x), def);
        } else if constexpr (std::is_same_v<X, std::string>) {
          return foundation::TryStrToBool(x, def);
        } else if constexpr (kSignedInt<X>) {
          return x != 0 && x != -1;
        } else if constexpr (kUnsignedInt<X>) {
          return x != 0;
        } else if constexpr (std::is_same_v<X, bool>) {
          return x;
        } else if constexpr (std::is_same_v<X, Time>) {
          // An unset time is false, as the zero values of the other kinds are.
          return !x.IsZero();
        } else {
          NotHandled(value);
          return def;
        }
      },
      value.storage());
}

std::int64_t SqlValue::AsInt64(std::int64_t def) const {
  return std::visit(
      [&](const auto& x) -> std::int64_t {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return def;
        } else if constexpr (std::is_same_v<X, VarBytes> || std::is_same_v<X, std::string>) {
          const std::string text(x.begin(), x.end());
          std::int64_t out = 0;
          if (ParseInt64(text, out)) return out;
          runtime::Log()->Err(foundation::Sprintf(
              "strconv.ParseInt: parsing %s: invalid syntax", foundation::GoQuote(text)));
          return def;
        } else if constexpr (kSignedInt<X>) {
          return x;
        } else if constexpr (std::is_same_v<X, Time>) {
          return x.UnixNano();
        } else {
          NotHandled(value);
          return def;
        }
      },
      value.storage());
}

std::int32_t SqlValue::AsInt32(std::int32_t def) const {
  return static_cast<std::int32_t>(static_cast<std::uint64_t>(AsInt64(def)) & 0xFFFFFFFFu);
}

std::uint8_t SqlValue::AsByte(std::uint8_t def) const {
  return static_cast<std::uint8_t>(static_cast<std::uint64_t>(AsInt64(def)) & 0xFFu);
}

double SqlValue::AsFloat64(double def) const {
  return std::visit(
      [&](const auto& x) -> double {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return def;
        } else if constexpr (std::is_same_v<X, VarBytes>) {
          double out = 0;
          return ParseFloat64(BytesText(x), out) ? out : def;
        } else if constexpr (std::is_same_v<X, std::string>) {
          double out = 0;
          if (ParseFloat64(x, out)) return out;
          runtime::Log()->Err(foundation::Sprintf(
              "strconv.ParseFloat: parsing %s: invalid syntax", foundation::GoQuote(x)));
          return def;
        } else if constexpr (std::is_floating_point_v<X> || kSignedInt<X>) {
          return static_cast<double>(x);
        } else {
          NotHandled(value);
          return def;
        }
      },
      value.storage());
}

float SqlValue::AsFloat32(float def) const {
  return static_cast<float>(AsFloat64(static_cast<double>(def)));
}

VarBytes SqlValue::AsBytes() const {
  if (const VarBytes* b = value.If<VarBytes>()) return *b;
  const std::string s = foundation::GetStrValue(value, "");
  return VarBytes(s.begin(), s.end());
}

}  // namespace db
