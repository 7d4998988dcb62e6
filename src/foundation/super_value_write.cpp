// The JSON writers of the value tree (compact and indented; plain, ASCII and UTF-8 text modes),
// the text forms of nodes, day counts and file output.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "foundation/files.h"
#include "foundation/gofmt.h"
#include "foundation/super_value_node.h"

namespace foundation {
namespace {

// Turns node trees back into text: JSON in several layouts, the display form of a single node, and
// files. The public functions differ in the options they hand to SVWrite, which runs a Writer that
// walks the tree depth first and appends to one output string. Dates are held as local day counts;
// TimeToDayCount and DayCountToTime have to stay inverse to each other, because the parser stores
// through the first and the writers read through the second.
constexpr std::string_view kHexUpper = "0123456789ABCDEF";
// One past the last code point, so no decoded character reaches it and nothing above ASCII is
// escaped.
constexpr char32_t kNoEscape = 0x110000;

void AppendU16Escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  out.push_back(kHexUpper[(unit >> 12) & 0xF]);
  out.push_back(kHexUpper[(unit >> 8) & 0xF]);
  out.push_back(kHexUpper[(unit >> 4) & 0xF]);
  out.push_back(kHexUpper[unit & 0xF]);
}

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 when the byte starts none.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const std::size_t left = s.size() - i;
  // Tests the length before it reads, so a sequence cut off by the end of the text counts as
  // invalid.
  auto cont = [&](std::size_t k) {
    return k < left && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  // C0 and C1 could only encode ASCII in two bytes, so the range starts at C2. C3 A9 gives 3 << 6
  // | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0;
    cp = (static_cast<char32_t>(b0 & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    cp = (static_cast<char32_t>(b0 & 0x0F) << 12) |
         (static_cast<char32_t>(static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
         (static_cast<unsigned char>(s[i + 2]) & 0x3F);
    // Refuses values that would fit in two bytes, and the surrogate halves, which UTF-8 does not
    // allow.
    if (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000)) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    cp = (static_cast<char32_t>(b0 & 0x07) << 18) |
         (static_cast<char32_t>(static_cast<unsigned char>(s[i + 1]) & 0x3F) << 12) |
         (static_cast<char32_t>(static_cast<unsigned char>(s[i + 2]) & 0x3F) << 6) |
         (static_cast<unsigned char>(s[i + 3]) & 0x3F);
    // The lead byte does not settle this: F0 can begin a form that is too long, and F4 can reach
    // past U+10FFFF.
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One or two bytes are left, and zero bits fill the group. "M" (0x4D) gives the indexes 19 and
  // 16 and so "TQ=="; two bytes give three characters and one '='.
  if (i < bytes.size()) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Days from 1970-01-01 of a civil date (proleptic Gregorian).
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the year before, which puts the leap day last and
  // keeps the month formula free of it.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March, with March as month 0 and February as month 11. The -3 wraps when it
  // becomes unsigned, and the addition wraps it back.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 era is 4, yoe 369, doy 306 and doe 135080: 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Day 0 of the day counts. Its value is -25569, so 1970-01-01 has the count 25569.
constexpr std::int64_t kDayCountBase = DaysFromCivil(1899, 12, 30);

class Writer {
 public:
  Writer(std::string& out, const SVWriteOptions& opt) : out_(out), opt_(opt) {
    escape_from_ = opt.mode == SVTextMode::kAscii ? char32_t{0x80} : kNoEscape;
  }

  // depth is the nesting level of n and matters for indentation alone. An absent node is written
  // like a null one, so the other items of an array keep their positions.
  void Write(const SVNode* n, int depth) {
    if (n == nullptr) {
      out_ += "null";
      return;
    }
    switch (n->kind) {
      case SVKind::kNull: out_ += "null"; return;
      case SVKind::kTrue: out_ += "true"; return;
      case SVKind::kFalse: out_ += "false"; return;
      case SVKind::kInteger: {
        // A 64-bit integer takes at most 20 characters with its sign, so to_chars cannot run out
        // of room.
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, n->u.i);
        out_.append(buf, r.ptr);
        return;
      }
      // The float is widened first, so the digits are those of the double: 0.1f is written as
      // 0.10000000149011612.
      case SVKind::kSingle: AppendPlainDouble(out_, static_cast<double>(n->u.f)); return;
      case SVKind::kDouble: AppendPlainDouble(out_, n->u.d); return;
      case SVKind::kText: Quoted(n->u.text); return;
      case SVKind::kBinary: Quoted(Base64(n->u.text)); return;
      case SVKind::kDateTime:
        if (opt_.json_dates) {
          out_ += "\"/Date(";
          char buf[24];
          const Time t = DayCountToTime(n->u.d);
          // Whole seconds scaled to milliseconds, so a fraction of a second is not written.
          auto r = std::to_chars(buf, buf + sizeof buf, t.Unix() * 1000);
          out_.append(buf, r.ptr);
          out_ += ")/\"";
        } else {
          Quoted(DateTimeText(n->u.d));
        }
        return;
      case SVKind::kObject: {
        const auto& ms = n->u.members;
        out_.push_back('{');
        if (opt_.indented) out_ += "\r\n";
        for (std::size_t i = 0; i < ms.size(); ++i) {
          // The separator goes in front of each member but the first, so none trails before the
          // closing brace.
          if (i > 0) out_ += opt_.indented ? ",\r\n" : ",";
          if (opt_.indented) out_.append(2 * (depth + 1), ' ');
          Quoted(ms[i].name);
          out_.push_back(':');
          Write(ms[i].value.get(), depth + 1);
        }
        Close('}', depth);
        return;
      }
      case SVKind::kArray: {
        const auto& items = n->u.items;
        out_.push_back('[');
        if (opt_.indented) out_ += "\r\n";
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (i > 0) out_ += opt_.indented ? ",\r\n" : ",";
          if (opt_.indented) out_.append(2 * (depth + 1), ' ');
          Write(items[i].get(), depth + 1);
        }
        Close(']', depth);
        return;
      }
    }
  }

 private:
  // depth is that of the container itself, one level less than its content. An empty container
  // written indented has two line breaks between its brackets, one from the opening and one from
  // here.
  void Close(char c, int depth) {
    if (opt_.indented) {
      out_ += "\r\n";
      out_.append(2 * depth, ' ');
    }
    out_.push_back(c);
  }

  void Quoted(std::string_view s) {
    // Plain mode puts the bytes between the quotes as they are; escape_from_ plays no part in it.
    if (opt_.mode == SVTextMode::kPlain) {
      out_.push_back('"');
      out_ += s;
      out_.push_back('"');
      return;
    }
    AppendJsonQuoted(out_, s, escape_from_);
  }

  std::string& out_;
  // Held by reference, so the options have to outlive the Writer. SVWrite uses it as a temporary
  // within one statement.
  const SVWriteOptions& opt_;
  char32_t escape_from_;
};

Status WriteFile(const std::string& file_name, std::string_view data, bool mark) {
  // O_TRUNC empties an existing file at this point, before any new byte is written.
  auto opened = OpenOutputFile(file_name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!opened) return Fail(opened.error());
  const int fd = *opened;
  if (mark) {
    // A failed mark shows up again in the data write below; it is not reported on its own.
    [[maybe_unused]] auto ignored = ::write(fd, "\xEF\xBB\xBF", 3);
  }
  Status st;
  while (!data.empty()) {
    // write may take just part of the data, so the loop goes on with the rest. EINTR means a
    // signal came before any byte was taken, and the same piece is tried again.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is read before close, which could change it. The first error ends the loop, and the
      // descriptor is still closed.
      st = Fail(Sprintf("write %s: %s", file_name, std::strerror(errno)));
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return st;
}

}  // namespace

// Bytes that need no change are gathered between run and i and copied in one append. A special
// byte or a non-ASCII sequence first flushes that stretch, then writes its own form and moves run
// past itself.
void AppendJsonQuoted(std::string& out, std::string_view s, char32_t escape_from) {
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        // The other control characters have no short escape, and JSON forbids them raw inside a
        // string.
        default: AppendU16Escape(out, c); break;
      }
      ++i;
    } else {
      char32_t cp = 0;
      const std::size_t len = DecodeUtf8(s, i, cp);
      if (len == 0) {
        // An invalid byte stands for U+FFFD, one replacement per byte.
        if (escape_from <= 0xFFFD) {
          // The replacement obeys the same limit as real characters, so ASCII output stays ASCII.
          AppendU16Escape(out, 0xFFFD);
        } else {
          out += "\xEF\xBF\xBD";
        }
        ++i;
      } else {
        if (cp >= escape_from) {
          if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            AppendU16Escape(out, 0xD800 + (v >> 10));
            AppendU16Escape(out, 0xDC00 + (v & 0x3FF));
          } else {
            AppendU16Escape(out, cp);
          }
        } else {
          out.append(s.data() + i, len);
        }
        i += len;
      }
    }
    run = i;
  }
  out.append(s.data() + run, i - run);
  out.push_back('"');
}

void AppendPlainDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";  // JSON has no form for these; null keeps the output readable
    return;
  }
  if (v == 0) {
    out.push_back('0');  // also for -0, which would read back as the integer 0
    return;
  }
  // The shortest digits that read back the same, laid out without an exponent: 1e21 is
  // "1000000000000000000000" and 1e-7 is "0.0000001".
  std::array<char, 32> sci;
  auto r = std::to_chars(sci.data(), sci.data() + sci.size(), v, std::chars_format::scientific);
  std::string_view t(sci.data(), static_cast<std::size_t>(r.ptr - sci.data()));
  if (t.front() == '-') {
    out.push_back('-');
    t.remove_prefix(1);
  }
  // 1234.5 arrives as 1.2345e+03: digits become 12345, exp is 3 and point is 4, and the last
  // branch writes 1234.5.
  const std::size_t e = t.find('e');
  int exp = 0;
  // from_chars accepts a '-' but no '+', so the plus sign is stepped over.
  std::from_chars(t.data() + e + 1 + (t[e + 1] == '+' ? 1 : 0), t.data() + t.size(), exp);
  std::string digits;
  digits.push_back(t[0]);
  // With a single digit, as in 1e+21, there is no point, e is 1 and nothing is left to add.
  if (e > 1) digits.append(t.substr(2, e - 2));  // after "d."
  const int point = exp + 1;                       // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    // For 0.001 exp is -3 and point is -2, so two zeros go between "0." and the digit 1.
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    // A whole number gets no decimal point: 5.0 is written as 5, which the parser reads back as an
    // integer.
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
}

void SVWrite(std::string& out, const SVNode* node, const SVWriteOptions& opt) {
  Writer(out, opt).Write(node, 0);
}

// Uses the local date and clock reading, not the time elapsed: noon on 1970-01-02 gives 25570.5 in
// any zone.
double TimeToDayCount(const Time& t) {
  const Time local = t.Local();
  const std::int64_t days =
      DaysFromCivil(local.Year(), static_cast<unsigned>(local.Month()),
                    static_cast<unsigned>(local.Day())) -
      kDayCountBase;
  const double secs = local.Hour() * 3600.0 + local.Minute() * 60.0 + local.Second() +
                      local.Nanosecond() / 1e9;
  return static_cast<double>(days) + secs / 86400.0;
}

Time DayCountToTime(double days) {
  // NaN would pass through the clamp unchanged, and converting it to an integer further down is
  // undefined.
  if (std::isnan(days)) days = 0;
  // About 27000 years either way; beyond that a day count is garbage and is clamped.
  constexpr double kLimit = 1e7;
  days = std::clamp(days, -kLimit, kLimit);
  // trunc cuts towards zero, so a negative count has a negative fraction: -1.25 is day -1 less six
  // hours, 18:00 on 1899-12-28. TimeToDayCount gives the same count for it, -2 + 0.75.
  const double whole = std::trunc(days);
  const auto ms = static_cast<std::int64_t>(std::llround((days - whole) * 86400000.0));
  // A count is a local date and a time of day on it. On a day the clock changes the time of day
  // is not the time elapsed since midnight: the date and time are made first, then read locally.
  const Time civil = Time::FromCivil(1899, 12, 30 + static_cast<int>(whole), 0, 0, 0, 0,
                                     Zone::UTC())
                         .Add(std::chrono::milliseconds(ms));
  return Time::FromCivil(civil.Year(), civil.Month(), civil.Day(), civil.Hour(), civil.Minute(),
                         civil.Second(), civil.Nanosecond(), Zone::Local());
}

std::string DateTimeText(double day_count) { return DateTimeString(DayCountToTime(day_count)); }

// The display form: a text node comes back bare, without quotes or escapes, while texts inside a
// container are quoted as JSON. No node gives an empty string, but a null node gives "null".
std::string SVNodeText(const SVNode* n) {
  if (n == nullptr) return {};
  switch (n->kind) {
    case SVKind::kNull: return "null";
    case SVKind::kTrue: return "true";
    case SVKind::kFalse: return "false";
    case SVKind::kText: return n->u.text;
    case SVKind::kBinary: return Base64(n->u.text);
    case SVKind::kDateTime: return DateTimeText(n->u.d);
    case SVKind::kInteger: return std::to_string(n->u.i);
    case SVKind::kSingle: {
      std::string s;
      AppendPlainDouble(s, static_cast<double>(n->u.f));
      return s;
    }
    case SVKind::kDouble: {
      std::string s;
      AppendPlainDouble(s, n->u.d);
      return s;
    }
    case SVKind::kObject:
    case SVKind::kArray: {
      std::string s;
      s.reserve(256);
      // Dates inside the container appear as readable text here, not in the "/Date(ms)/" form that
      // the JSON functions below use.
      SVWrite(s, n, {.mode = SVTextMode::kUtf8, .json_dates = false, .indented = true});
      return s;
    }
  }
  return {};
}

// compact changes two things at once: one line with everything above ASCII escaped, or indented
// lines with UTF-8 kept.
std::string SuperValue::AsJSONBytes(bool compact) const {
  std::string s;
  s.reserve(256);
  SVWrite(s, Node(),
          {.mode = compact ? SVTextMode::kAscii : SVTextMode::kUtf8,
           .json_dates = true,
           .indented = !compact});
  return s;
}

// Sets text mode and layout independently. Without escape the texts go out in plain mode, not in
// the UTF-8 mode that AsJSONBytes uses.
std::string SuperValue::AsJSONBytesEx(bool escape, bool indented) const {
  std::string s;
  s.reserve(256);
  SVWrite(s, Node(),
          {.mode = escape ? SVTextMode::kAscii : SVTextMode::kPlain,
           .json_dates = true,
           .indented = indented});
  return s;
}

// The whole text is built in memory before the file is opened. mark puts the three-byte UTF-8 mark
// in front, which NewSVFromFile strips again.
Status Value2File(const SuperValue& node, const std::string& file_name, bool mark, bool ascii,
                  bool indented) {
  std::string s;
  s.reserve(256);
  SVWrite(s, node.Node(),
          {.mode = ascii ? SVTextMode::kAscii : SVTextMode::kUtf8,
           .json_dates = true,
           .indented = indented});
  return WriteFile(file_name, s, mark);
}

// Writes the compact form in UTF-8 without a mark.
Status SuperValue::SaveFile(const std::string& file_name, bool) const {
  return Value2File(*this, file_name, false, false, false);
}

Status SuperValue::SaveFile2(const std::string& file_name, bool, bool ascii) const {
  return Value2File(*this, file_name, false, ascii, false);
}

}  // namespace foundation
