/*
 * Formats text from a printf-like format string and typed arguments, following Go's verbs, flags
 * and error texts. SprintfArgs scans the format, gathers flags, width and precision into a Spec
 * and hands each verb with its argument to FormatOne. That picks a text builder by verb and
 * argument kind, and Pad then fits the result to the width. Mistakes in the format never throw
 * here; they become "%!" reports inside the output. GoQuote and GoFloatText also serve callers
 * outside.
 */
#include "foundation/gofmt.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/text.h"

namespace foundation {
namespace {

// Width and precision use -1 for "not given", because 0 is a real precision: "%.0f" differs from
// "%f".
struct Spec {
  bool minus = false, plus = false, space = false, sharp = false, zero = false;
  int width = -1;
  int precision = -1;
};

// Declared ahead of its definition because the two character counters below need it. len receives
// the bytes to advance, which is 1 for an invalid byte, so loops over damaged text still move on.
int DecodeRune(std::string_view s, std::size_t i, std::size_t& len);

// Widths count characters, not bytes, so that padded columns of non-ASCII text line up.
int RuneCount(std::string_view s) {
  int n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    std::size_t len = 1;
    DecodeRune(s, i, len);
    i += len;
  }
  return n;
}

// The first `prec` characters of s (a precision on %s / %q / %x counts characters).
std::string_view FirstRunes(std::string_view s, int prec) {
  // i moves by whole sequences, so the cut never splits a multi-byte character. Text shorter than
  // prec comes back whole.
  std::size_t i = 0;
  for (int k = 0; k < prec && i < s.size(); ++k) {
    std::size_t len = 1;
    DecodeRune(s, i, len);
    i += len;
  }
  return s.substr(0, i);
}

// Values outside 0 to 0x10FFFF become U+FFFD, so %c and %q have a code point to write for any
// integer. The signed and unsigned kinds are tested apart because a negative value exists only in
// the first.
std::uint32_t RuneOf(const FmtArg& a) {
  if (a.kind() == FmtArg::Kind::kInt) {
    const std::int64_t v = a.AsInt();
    return v < 0 || v > 0x10FFFF ? 0xFFFD : static_cast<std::uint32_t>(v);
  }
  return a.AsUint() > 0x10FFFF ? 0xFFFD : static_cast<std::uint32_t>(a.AsUint());
}

// Appends body, filled up to the width. Numeric bodies are measured in bytes, other bodies in
// characters. A width that was not given is -1 and so never exceeds the length. Text longer than
// the width is written whole, never cut.
void Pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  const int n = numeric ? static_cast<int>(body.size()) : RuneCount(body);
  if (sp.width <= n) {
    out.append(body);
    return;
  }
  const std::size_t fill = static_cast<std::size_t>(sp.width - n);
  // Testing minus first makes left alignment win over zero padding, in whichever order the flags
  // were written.
  if (sp.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zero padding goes after the sign.
    std::size_t sign =
        (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    // "%06d" with -42 has a 3-byte body and so a fill of 3: the sign goes out first, then "000",
    // then "42", giving "-00042".
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

// Decodes one UTF-8 sequence at s[i]; returns the code point, or -1 for an invalid byte.
int DecodeRune(std::string_view s, std::size_t i, std::size_t& len) {
  const char32_t r = DecodeRuneAt(s, i, len);
  // An invalid byte decodes as U+FFFD with length 1; a real U+FFFD takes three bytes.
  if (r == 0xFFFD && len == 1) return -1;
  return static_cast<int>(r);
}

bool IsPrintableRune(int cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  return true;
}

// Builds sign, base prefix and digits without any width; Pad adds that later.
std::string IntText(const FmtArg& a, int base, bool upper, const Spec& sp) {
  bool neg = false;
  std::uint64_t mag;
  if (a.kind() == FmtArg::Kind::kInt) {
    const std::int64_t v = a.AsInt();
    neg = v < 0;
    // Negating in unsigned arithmetic keeps the smallest int64 valid: its magnitude, 2^63, does
    // not fit in a signed 64-bit integer.
    mag = neg ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(v)
              : static_cast<std::uint64_t>(v);
  } else {
    mag = a.AsUint();
  }
  std::string digits;
  if (mag == 0) digits = "0";
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  while (mag > 0) {
    // The remainder yields the lowest digit first, so each digit is inserted at the front.
    digits.insert(digits.begin(), set[mag % static_cast<unsigned>(base)]);
    mag /= static_cast<unsigned>(base);
  }
  // Precision is the least number of digits, not counting sign or prefix: "%.4d" with -7 gives
  // "-0007".
  if (sp.precision >= 0 && static_cast<int>(digits.size()) < sp.precision) {
    digits.insert(0, static_cast<std::size_t>(sp.precision) - digits.size(), '0');
  }
  std::string prefix;
  if (sp.sharp) {
    if (base == 16) prefix = upper ? "0X" : "0x";
    // An octal number that already starts with 0, be it zero itself or one padded by the
    // precision, gets no second 0: "%#o" gives "010" for 8 and "0" for 0.
    if (base == 8 && digits[0] != '0') prefix = "0";
    if (base == 2) prefix = "0b";
  }
  std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  return sign + prefix + digits;
}

std::string FloatText(double v, char verb, const Spec& sp) {
  std::string body;
  if (std::isnan(v)) {
    body = "NaN";
  } else if (std::isinf(v)) {
    body = v > 0 ? (sp.plus ? "+Inf" : "Inf") : "-Inf";
    return body;
  } else if (verb == 'v' || ((verb == 'g' || verb == 'G') && sp.precision < 0)) {
    body = GoFloatText(v);
    if (verb == 'G') {
      for (auto& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  } else {
    // Without a precision, the f and e verbs use 6 decimals. The g verbs reach this point only
    // with a precision given.
    const int prec = sp.precision < 0 ? 6 : sp.precision;
    switch (verb) {
      case 'f':
      case 'F':
        body = fmt::format("{:.{}f}", v, prec);
        break;
      case 'e':
        body = fmt::format("{:.{}e}", v, prec);
        break;
      case 'E':
        body = fmt::format("{:.{}E}", v, prec);
        break;
      case 'g':
        // For %g the precision counts significant digits, and at least one is needed, so 0 is
        // raised to 1.
        body = fmt::format("{:.{}g}", v, prec == 0 ? 1 : prec);
        break;
      default:
        body = fmt::format("{:.{}G}", v, prec == 0 ? 1 : prec);
        break;
    }
  }
  // A body that starts with "-" already carries its sign, which includes negative zero. When both
  // flags are set, plus wins over space.
  if (!body.empty() && body[0] != '-') {
    if (sp.plus)
      body.insert(0, "+");
    else if (sp.space)
      body.insert(0, " ");
  }
  return body;
}

std::string HexOfBytes(std::string_view s, bool upper, const Spec& sp) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // For the bytes DE AD, the space flag gives "de ad", the sharp flag "0xdead", and both
    // together "0xde 0xad": with blanks between them, every byte gets its own prefix.
    if (sp.space && i > 0) out += ' ';
    if (sp.sharp && (sp.space || i == 0)) out += upper ? "0X" : "0x";
    const auto b = static_cast<unsigned char>(s[i]);
    out += set[b >> 4];
    out += set[b & 15];
  }
  return out;
}

// The text of an argument under %v, used for bad-verb and extra-argument reports too.
std::string DefaultText(const FmtArg& a) {
  // Flags and precision play no part here. Booleans are read through AsInt, byte slices through
  // AsString and pointers through AsUint; byte slices print as decimal numbers, such as "[1 2
  // 255]".
  switch (a.kind()) {
    case FmtArg::Kind::kInt:
      return std::to_string(a.AsInt());
    case FmtArg::Kind::kUint:
      return std::to_string(a.AsUint());
    case FmtArg::Kind::kFloat:
      return GoFloatText(a.AsFloat());
    case FmtArg::Kind::kBool:
      return a.AsInt() ? "true" : "false";
    case FmtArg::Kind::kString:
      return std::string(a.AsString());
    case FmtArg::Kind::kBytes: {
      std::string out = "[";
      for (std::size_t i = 0; i < a.AsString().size(); ++i) {
        if (i) out += ' ';
        out += std::to_string(static_cast<unsigned char>(a.AsString()[i]));
      }
      return out + "]";
    }
    case FmtArg::Kind::kPointer:
      return fmt::format("0x{:x}", a.AsUint());
    case FmtArg::Kind::kNil:
      return "<nil>";
  }
  return {};
}

// Writes "%!verb(type=value)", or "%!verb(<nil>)" for a nil argument, which has no type to name.
void BadVerb(std::string& out, char verb, const FmtArg& a) {
  out += "%!";
  out += verb;
  out += '(';
  if (a.kind() == FmtArg::Kind::kNil) {
    out += "<nil>";
  } else {
    out.append(a.TypeName());
    out += '=';
    out += DefaultText(a);
  }
  out += ')';
}

// With a precision, integers are padded with blanks, never zeros.
Spec IntSpec(Spec sp) {
  if (sp.precision >= 0) sp.zero = false;
  return sp;
}

// A case that can handle the argument's kind returns after padding. One that can't breaks out of
// the switch and so reaches BadVerb at the end, as does an unknown verb; a new case must keep to
// this pattern.
void FormatOne(std::string& out, char verb, const Spec& sp, const FmtArg& a) {
  using K = FmtArg::Kind;
  const K k = a.kind();
  const bool integer = k == K::kInt || k == K::kUint;
  switch (verb) {
    case 'v':
      if (k == K::kFloat) {
        Pad(out, FloatText(a.AsFloat(), 'v', sp), sp, true);
      } else if (integer) {
        Pad(out, IntText(a, 10, false, sp), sp, true);
      } else if (k == K::kString && sp.sharp) {
        Pad(out, GoQuote(a.AsString()), sp, false);
      } else {
        // Integers were taken above, so this text is padded as non-numeric and never with zeros.
        Pad(out, DefaultText(a), sp, integer);
      }
      return;
    case 'd':
      if (integer) return Pad(out, IntText(a, 10, false, sp), IntSpec(sp), true);
      break;
    case 'b':
      if (integer) return Pad(out, IntText(a, 2, false, sp), IntSpec(sp), true);
      break;
    case 'o':
      if (integer) return Pad(out, IntText(a, 8, false, sp), IntSpec(sp), true);
      break;
    case 'x':
    case 'X':
      if (integer) return Pad(out, IntText(a, 16, verb == 'X', sp), IntSpec(sp), true);
      if (k == K::kString || k == K::kBytes) {
        std::string_view s = a.AsString();
        if (sp.precision >= 0 && static_cast<std::size_t>(sp.precision) < s.size()) {
          s = s.substr(0, static_cast<std::size_t>(sp.precision));  // bytes for hex
        }
        return Pad(out, HexOfBytes(s, verb == 'X', sp), sp, false);
      }
      if (k == K::kFloat) return Pad(out, fmt::format("{:a}", a.AsFloat()), sp, true);
      break;
    case 'c':
      if (integer) {
        std::string ch;
        AppendRune(ch, RuneOf(a));
        return Pad(out, ch, sp, false);
      }
      break;
    case 'q':
      if (k == K::kString || k == K::kBytes) return Pad(out, GoQuote(a.AsString()), sp, false);
      if (integer) {
        std::string ch;
        AppendRune(ch, RuneOf(a));
        // GoQuote writes double-quoted text, whose first and last characters are then swapped for
        // single quotes. Inside single quotes the single quote is the one that needs a backslash,
        // so it gets its own text here: the result is '\''.
        std::string q = ch == "'" ? "\"\\'\"" : GoQuote(ch);
        if (ch == "\"") q = "\"\"\"";  // a double quote needs no escape between single quotes
        q.front() = '\'';
        q.back() = '\'';
        return Pad(out, q, sp, false);
      }
      break;
    case 's':
      if (k == K::kString || k == K::kBytes) {
        std::string_view s = a.AsString();
        if (sp.precision >= 0) s = FirstRunes(s, sp.precision);
        return Pad(out, s, sp, false);
      }
      if (k == K::kNil) return Pad(out, "%!s(<nil>)", sp, false);
      break;
    case 't':
      if (k == K::kBool) return Pad(out, a.AsInt() ? "true" : "false", sp, false);
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (k == K::kFloat) return Pad(out, FloatText(a.AsFloat(), verb, sp), sp, true);
      break;
    case 'p':
      if (k == K::kPointer) return Pad(out, DefaultText(a), sp, false);
      break;
    case 'T':
      return Pad(out, a.TypeName(), sp, false);
    default:
      break;
  }
  BadVerb(out, verb, a);
}

}  // namespace

std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    const int cp = DecodeRune(s, i, len);
    // Invalid bytes must be handled before the switch, because -1 is no code point and would be
    // formatted as a number below. Only the one bad byte is escaped, and decoding resumes right
    // behind it.
    if (cp < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    switch (cp) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (IsPrintableRune(cp)) {
          out.append(s.substr(i, len));
        } else if (cp < 0x80) {
          out += fmt::format("\\x{:02x}", cp);
        } else if (cp < 0x10000) {
          out += fmt::format("\\u{:04x}", cp);
        } else {
          out += fmt::format("\\U{:08x}", cp);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string GoFloatText(double v) {
  // NaN, infinities and zero are answered first, since the code below relies on a mantissa and
  // exponent. Zero keeps its sign: "-0".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // fmt's "{:e}" gives the shortest round-trip digits; re-lay them out as Go's %v does.
  const std::string e = fmt::format("{:e}", v);
  const std::size_t epos = e.find('e');
  std::string mant = e.substr(0, epos);
  // atoi accepts the exponent's sign and leading zeros, so "+03" reads as 3.
  const int exp = std::atoi(e.c_str() + epos + 1);
  const bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  // Dropping the point leaves bare digits, with the value read as d.ddd times ten to exp.
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string body;
  if (exp < -4 || exp >= 6) {
    body = digits.substr(0, 1);
    if (digits.size() > 1) body += "." + digits.substr(1);
    body += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
  } else if (exp < 0) {
    // 0.00025 has digits "25" and exp -4, so three zeros follow the point.
    body = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else {
    // ip is the number of digits before the point. 1234.5 has digits "12345" and exp 3, so ip is 4
    // and the split gives "1234.5". 1200 has only "12", which is filled up with two zeros.
    const auto ip = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= ip) {
      body = digits + std::string(ip - digits.size(), '0');
    } else {
      body = digits.substr(0, ip) + "." + digits.substr(ip);
    }
  }
  return neg ? "-" + body : body;
}

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  // next is the argument to use next, shared by verbs and "*". It may run past the end after a
  // missing "*" argument, so it is compared with args.size() before each access.
  std::size_t next = 0;
  const std::size_t n = format.size();
  for (std::size_t i = 0; i < n;) {
    const char c = format[i];
    if (c != '%') {
      const std::size_t pct = format.find('%', i);
      const std::size_t end = pct == std::string_view::npos ? n : pct;
      // Text up to the next "%" is copied in one piece.
      out.append(format.substr(i, end - i));
      i = end;
      continue;
    }
    ++i;
    Spec sp;
    for (; i < n; ++i) {
      const char f = format[i];
      if (f == '-')
        sp.minus = true;
      else if (f == '+')
        sp.plus = true;
      else if (f == ' ')
        sp.space = true;
      else if (f == '#')
        sp.sharp = true;
      else if (f == '0')
        sp.zero = !sp.minus;
      else
        break;
    }
    if (i < n && format[i] == '*') {
      ++i;
      if (next < args.size() &&
          (args[next].kind() == FmtArg::Kind::kInt || args[next].kind() == FmtArg::Kind::kUint)) {
        sp.width = args[next].kind() == FmtArg::Kind::kInt ? static_cast<int>(args[next].AsInt())
                                                           : static_cast<int>(args[next].AsUint());
        // A negative width taken from an argument means left alignment: "%*d" with -5 and 42 gives
        // "42" and three blanks.
        if (sp.width < 0) {
          sp.minus = true;
          sp.width = -sp.width;
        }
      } else {
        out += "%!(BADWIDTH)";
      }
      // An argument of the wrong kind is used up too, so the verb takes the one after it.
      ++next;
    } else {
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (format[i] - '0');
        ++i;
      }
    }
    if (i < n && format[i] == '.') {
      ++i;
      // A point with no digits after it means precision 0, so "%.f" prints no decimals.
      sp.precision = 0;
      if (i < n && format[i] == '*') {
        ++i;
        if (next < args.size() &&
            (args[next].kind() == FmtArg::Kind::kInt || args[next].kind() == FmtArg::Kind::kUint)) {
          sp.precision = args[next].kind() == FmtArg::Kind::kInt
                             ? static_cast<int>(args[next].AsInt())
                             : static_cast<int>(args[next].AsUint());
        } else {
          out += "%!(BADPREC)";
        }
        ++next;
      } else {
        while (i < n && format[i] >= '0' && format[i] <= '9') {
          sp.precision = sp.precision * 10 + (format[i] - '0');
          ++i;
        }
      }
    }
    // The format ended inside a directive: "abc%" gives "abc%!(NOVERB)". Leaving the loop still
    // lets unused arguments be reported below.
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[i++];
    // "%%" uses up no argument.
    if (verb == '%') {
      out += '%';
      continue;
    }
    // "%d %d" with the single argument 1 gives "1 %!d(MISSING)"; the rest of the format is still
    // processed.
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    FormatOne(out, verb, sp, args[next++]);
  }
  // Arguments that no directive used are listed at the end as type=value, separated by commas,
  // with nil shown as a bare "<nil>".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      if (args[k].kind() == FmtArg::Kind::kNil) {
        out += "<nil>";
      } else {
        out.append(args[k].TypeName());
        out += '=';
        out += DefaultText(args[k]);
      }
    }
    out += ')';
  }
  return out;
}

}  // namespace foundation
