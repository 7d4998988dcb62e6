/*
 * Turns text into numbers and back, escapes it for SQL, JSON, log lines and scripts, and cuts,
 * pads, compares and rewrites it. Code that works by characters steps through UTF-8 with
 * DecodeRuneAt, which advances at least one byte even on malformed input, so those loops end. The
 * integer readers, HexToInt aside, share ParseInt and differ in how they treat its failure: some
 * pass the error on, others return a default. Functions returning string_view point into the
 * caller's text, which must outlive the result. The only state kept between calls is the random
 * generator, behind its own mutex, and a locale handle made once.
 */
#include "foundation/text.h"

#include <fmt/format.h>
#include <locale.h>
#include <re2/re2.h>
#include <wctype.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <random>

#include "foundation/gofmt.h"

namespace foundation {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr char32_t kRuneError = 0xFFFD;

bool IsHexByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller must have checked the byte with IsHexByte: whatever is not a digit or a to f falls
// into the last line and is taken for A to F.
std::uint8_t HexNibble(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  return static_cast<std::uint8_t>(c - 'A' + 10);
}

// drop is a set of single bytes, not a substring. The callers pass ASCII blanks, which never occur
// inside a multi-byte UTF-8 character.
std::string Without(std::string_view text, std::string_view drop) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (drop.find(c) == std::string_view::npos) out.push_back(c);
  }
  return out;
}

// Error texts of the integer reader, in the form configurations have always reported them.
Error NumError(std::string_view fn, std::string_view text, bool range) {
  return Error{fmt::format("strconv.{}: parsing {}: {}", fn, GoQuote(text),
                           range ? "value out of range" : "invalid syntax"),
               0};
}

// Signed integer of the base with an optional sign; no blanks, no prefixes.
Result<std::int64_t> ParseInt(std::string_view text, int base, int bits) {
  // s is consumed while text stays whole, so an error quotes the input with its sign.
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Fail(NumError("ParseInt", text, false));
  std::uint64_t mag = 0;
  // The largest magnitude allowed. Two's complement has one more negative value than positive
  // ones: for 32 bits this is 2147483647, or 2147483648 after a minus sign.
  const std::uint64_t limit = (std::uint64_t{1} << (bits - 1)) - (neg ? 0 : 1);
  bool range = false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 10;
    } else {
      return Fail(NumError("ParseInt", text, false));
    }
    // Letters up to z have already been given values 10 to 35, so this one test refuses both "12a"
    // in base 10 and "1g" in base 16.
    if (d >= base) return Fail(NumError("ParseInt", text, false));
    // After an overflow the scan goes on only to check the remaining characters, so a long number
    // with a bad character at its end is reported as invalid syntax, not as out of range.
    if (range) continue;
    // Tested before multiplying, so mag itself cannot wrap. With 32 bits and base 10, mag
    // 214748364 may take a 7, since (2147483647 - 7) / 10 is 214748364, but not an 8, where the
    // quotient drops to 214748363.
    if (mag > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      range = true;
      continue;
    }
    mag = mag * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  if (range) return Fail(NumError("ParseInt", text, true));
  // Negated as unsigned, because the magnitude of the smallest 64-bit value does not fit a
  // positive int64.
  return neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
}

// nullopt unless the whole text is one number that F can represent; trailing characters and
// out-of-range values are refused. from_chars ignores the process locale, so the decimal separator
// is a point everywhere.
template <class F>
std::optional<F> ParseFloat(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s[0] == '+') {
    // from_chars does not take a leading plus, so one is removed here. The next line then refuses
    // "+-1", which would otherwise pass as -1.
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  F v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Lower-case mapping of one character by the Unicode tables of the C library.
char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // Made once, on the first non-ASCII character, and kept for the life of the process. Naming the
  // locale makes the mapping independent of what setlocale has set; if it cannot be created,
  // non-ASCII characters stay unchanged.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), utf8));
}

// The result may be longer than the input: a malformed byte comes out as U+FFFD, which takes three
// bytes. Two texts that differ only in malformed bytes can therefore become equal here.
std::string ToLowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    const char32_t r = DecodeRuneAt(s, i, len);
    AppendRune(out, ToLowerRune(r));
    i += len;
  }
  return out;
}

// One generator for the whole process, created and seeded from the clock on first use. The engine
// changes its state with each draw, so Intn holds the mutex while drawing.
class SharedRandom {
 public:
  static SharedRandom& Get() {
    static SharedRandom instance;
    return instance;
  }
  std::int64_t Intn(std::int64_t n) {
    std::lock_guard lock(mu_);
    // The distribution includes both ends, hence n - 1 for a result in 0..n-1. n must be at least
    // 1, or the range would be reversed.
    return std::uniform_int_distribution<std::int64_t>(0, n - 1)(gen_);
  }

 private:
  SharedRandom()
      : gen_(static_cast<std::uint64_t>(
            std::chrono::system_clock::now().time_since_epoch().count())) {}
  std::mutex mu_;
  std::mt19937_64 gen_;
};

// Each character is a separate draw, so the lock is taken n times and other callers' draws may
// come in between. n of 0 or less gives an empty text; alphabet must not be empty.
std::string RandFrom(int n, std::string_view alphabet) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out.push_back(
        alphabet[static_cast<std::size_t>(RandIntn(static_cast<std::int64_t>(alphabet.size())))]);
  }
  return out;
}

bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Expands $1, ${1}, $name, ${name} and $$ in repl from the groups of one match. A name is the
// longest run of letters, digits and '_' ("$1x" names group "1x"); unknown names expand to "".
void Expand(std::string& out, std::string_view repl, const RE2& re,
            const std::vector<re2::StringPiece>& groups) {
  const auto& named = re.NamedCapturingGroups();
  for (std::size_t i = 0; i < repl.size();) {
    const std::size_t dollar = repl.find('$', i);
    if (dollar == std::string_view::npos) {
      out.append(repl.substr(i));
      break;
    }
    out.append(repl.substr(i, dollar - i));
    std::string_view rest = repl.substr(dollar + 1);
    if (!rest.empty() && rest[0] == '$') {
      out.push_back('$');
      i = dollar + 2;
      continue;
    }
    std::string_view name;
    std::size_t used = 0;
    if (!rest.empty() && rest[0] == '{') {
      const std::size_t close = rest.find('}');
      std::size_t k = 1;
      while (k < rest.size() && IsNameByte(rest[k])) ++k;
      // The first closing brace must come right after the name and the name must not be empty.
      // "${}", "${a-b}" and an unclosed "${a" leave used at 0, so the dollar is written out and
      // the rest is copied as plain text.
      if (close != std::string_view::npos && close == k && k > 1) {
        name = rest.substr(1, k - 1);
        used = k + 1;
      }
    } else {
      std::size_t k = 0;
      while (k < rest.size() && IsNameByte(rest[k])) ++k;
      name = rest.substr(0, k);
      used = k;
    }
    if (used == 0) {  // not a reference: the dollar stands as written
      out.push_back('$');
      i = dollar + 1;
      continue;
    }
    i = dollar + 1 + used;
    int index = -1;
    // A name made only of digits is a group number. "1x" fails to parse and is looked up among the
    // named groups, as is a number too large for 32 bits.
    const auto num = ParseInt(name, 10, 32);
    if (num && name[0] != '+' && name[0] != '-') {
      index = static_cast<int>(*num);
    } else if (auto it = named.find(std::string(name)); it != named.end()) {
      index = it->second;
    }
    // A group that took no part in the match has a null data pointer and adds nothing, like a
    // number past the last group.
    if (index >= 0 && static_cast<std::size_t>(index) < groups.size() &&
        groups[static_cast<std::size_t>(index)].data() != nullptr) {
      const auto& g = groups[static_cast<std::size_t>(index)];
      out.append(g.data(), g.size());
    }
  }
}

}  // namespace

// --- UTF-8 ------------------------------------------------------------------------------------

char32_t DecodeRuneAt(std::string_view s, std::size_t i, std::size_t& len) {
  // i must be below s.size(). On malformed input the result is U+FFFD with len 1, so the caller
  // retries at the next byte; a real U+FFFD in the text has len 3, which is how callers tell the
  // two apart.
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  int need;
  char32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3;
    cp = b0 & 0x07;
  } else {
    return kRuneError;
  }
  // The last continuation byte sits at i + need and must lie inside the text, so a character cut
  // off at the end counts as malformed.
  if (i + static_cast<std::size_t>(need) >= s.size()) return kRuneError;
  for (int k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) return kRuneError;
    // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The smallest code point that needs this many continuation bytes. Longer spellings of smaller
  // ones are refused: C0 80 decodes to 0, below 0x80.
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[need] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kRuneError;
  len = static_cast<std::size_t>(need) + 1;
  return cp;
}

// Surrogates and values above U+10FFFF have no UTF-8 form and are written as U+FFFD, so what is
// appended is well-formed for whatever r is passed.
void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// --- Sizes and numbers ------------------------------------------------------------------------

Result<std::int64_t> StrToNumSuffix(std::string_view text, std::int64_t base) {
  // base is what one K stands for, M and G being its square and cube: "10k" gives 10240 with base
  // 1024 and 10000 with base 1000.
  std::uint64_t factor = 1;
  const auto b = static_cast<std::uint64_t>(base);
  // A suffix counts only after at least one other character, so "K" alone goes to ParseInt and
  // fails there.
  if (text.size() >= 2) {
    const char last = text.back();
    if (last == 'K' || last == 'k') {
      factor = b;
    } else if (last == 'M' || last == 'm') {
      factor = b * b;
    } else if (last == 'G' || last == 'g') {
      factor = b * b * b;
    }
    if (std::string_view("KkMmGg").find(last) != std::string_view::npos) text.remove_suffix(1);
  }
  auto n = ParseInt(text, 10, 64);
  if (!n) return Fail(n.error());
  // Products past the 64-bit range wrap, as the integer arithmetic always did.
  return static_cast<std::int64_t>(factor * static_cast<std::uint64_t>(*n));
}

std::int64_t HumanSizeStrToSize(std::string_view text) {
  if (text.empty()) return 0;
  // "1.5 mb" splits into "1.5" and " mb", and the unit becomes "MB" after trimming and
  // upper-casing. A number without a unit yields an empty first part and the whole text as the
  // rest, which matches no unit and gives 0.
  const auto [number, rest] = SplitNumericAndRemain(text);
  std::string unit(Trim(rest));
  for (char& c : unit) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  double factor;
  if (unit == "KB" || unit == "K") {
    factor = static_cast<double>(kKB);
  } else if (unit == "MB" || unit == "M") {
    factor = static_cast<double>(kMB);
  } else if (unit == "GB" || unit == "G") {
    factor = static_cast<double>(kGB);
  } else if (unit == "TB" || unit == "T") {
    factor = static_cast<double>(kTB);
  } else {
    return 0;
  }
  const double v = factor * ParseFloat<double>(number).value_or(0);
  // Saturate instead of converting an out-of-range double (undefined behaviour).
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v);
}

std::int64_t StrToInt64Def(std::string_view text, std::int64_t def) {
  if (auto v = ParseInt(text, 10, 64)) return *v;
  // Only a lower-case "0x" is recognised, and only after the decimal reading has failed: "0x1F"
  // gives 31. Hexadecimal values past the signed 64-bit range give def.
  if (text.size() > 1 && text.starts_with("0x")) {
    if (auto v = ParseInt(text.substr(2), 16, 64)) return *v;
  }
  return def;
}

std::int64_t HexToInt(std::string_view text) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    const char32_t ch = DecodeRuneAt(text, i, len);
    i += len;
    std::uint64_t d;
    if (ch >= '0' && ch <= '9') {
      d = ch - '0';
    } else if (ch >= 'a' && ch <= 'f') {
      d = ch - 'a' + 10;
    } else {
      // Upper-case letters land here: 'A' is 65, and 65 - 55 is 10. Characters are not checked, so
      // the caller must pass hex digits only.
      d = static_cast<std::uint64_t>(static_cast<std::int64_t>(ch) - 55);
    }
    // Sixteen digits fill the 64 bits, and further ones push the first out at the top. "FF" runs
    // 15, then 15 * 16 + 15 = 255; sixteen F give -1.
    v = (v << 4) + d;
  }
  return static_cast<std::int64_t>(v);
}

// --- Escaping ---------------------------------------------------------------------------------

std::string EscapeSQLStr(std::string_view text) {
  // Doubles each single quote, so "it's" becomes "it''s". The quotes around the literal are left
  // to the caller.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

namespace {
// Returns null for a character without a short escape, which leaves the caller to decide how to
// write it.
const char* SimpleEscape(char32_t c) {
  switch (c) {
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    default:
      return nullptr;
  }
}
}  // namespace

// Works byte by byte. The short escapes are all for ASCII characters, so the bytes of a multi-byte
// character never match one and pass through unchanged.
std::string EscapeJsonStrSimple(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (const char* e = SimpleEscape(static_cast<unsigned char>(c))) {
      out.append(e);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string EscapeJsonStr(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Four digits hold one UTF-16 unit, so characters from U+10000 up need two calls.
  const auto u_escape = [&out](std::uint32_t code) { out.append(fmt::format("\\u{:04X}", code)); };
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    const char32_t r = DecodeRuneAt(text, i, len);
    if (const char* e = SimpleEscape(r)) {
      out.append(e);
    } else if (r >= 0x10000) {
      // A surrogate pair: 0x10000 is taken off and the remaining 20 bits are split in halves.
      // U+1F600 leaves 0xF600, whose upper part 0x3D gives D83D and lower part 0x200 gives DE00.
      const std::uint32_t v = r - 0x10000;
      u_escape(0xD800 + (v >> 10));
      u_escape(0xDC00 + (v & 0x3FF));
    } else if (r >= 0x100) {
      // A malformed byte also arrives here, as U+FFFD. Characters below U+0100 without a short
      // escape are copied with their original bytes instead.
      u_escape(r);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Appends to out without clearing it and adds no surrounding quotes. Bytes from 0x80 up are copied
// undecoded, so malformed UTF-8 stays as it was.
void AppendJsonEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
}

// Returns how many bytes of text were used up, which is less than its size when limit stopped the
// walk. limit counts the bytes added to out, not those read; with "a", a line feed and limit 2,
// "a" is written, the two-byte escape no longer fits and 1 is returned.
std::size_t AppendLineSafe(std::string& out, std::string_view text, std::size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t room = limit;
  std::size_t i = 0;
  char esc[8];
  while (i < text.size()) {
    // Runs of characters shown as they are (Chinese as much as ASCII) are the common case and
    // go over whole; a run ends before a character that would pass the limit.
    std::size_t run = i;
    while (run < text.size() && run - i < room) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c >= 0x20 && c < 0x7F) {
        ++run;
        continue;
      }
      if (c < 0x80) {
        if (c != '\t') break;
        ++run;
        continue;
      }
      std::size_t len = 1;
      const char32_t r = DecodeRuneAt(text, run, len);
      // These must be escaped and so end the run: malformed bytes, the control characters U+0080
      // to U+009F, and the two Unicode line separators. The len test lets a real U+FFFD through.
      if ((r == kRuneError && len == 1) || r < 0xA0 || r == 0x2028 || r == 0x2029) break;
      if (run + len - i > room) break;
      run += len;
    }
    out.append(text.substr(i, run - i));
    room -= run - i;
    i = run;
    if (i == text.size() || room == 0) break;
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    const char32_t r = c < 0x80 ? c : DecodeRuneAt(text, i, len);
    const bool invalid = r == kRuneError && len == 1;
    std::size_t n = 0;
    if (r == '\r' || r == '\n') {
      esc[0] = '\\';
      esc[1] = r == '\r' ? 'r' : 'n';
      n = 2;
    } else if (invalid || r < 0x80) {
      esc[0] = '\\';
      esc[1] = 'x';
      // For a malformed sequence the raw byte c is shown, not the U+FFFD that the decoder put in
      // its place.
      esc[2] = kHex[c >> 4];
      esc[3] = kHex[c & 0xF];
      n = 4;
    } else if (r < 0xA0 || r == 0x2028 || r == 0x2029) {
      esc[0] = '\\';
      esc[1] = 'u';
      // Takes the four hex digits from the top down, with shifts 12, 8, 4 and 0: U+2028 gives 2,
      // 0, 2, 8.
      for (int k = 0; k < 4; ++k) esc[2 + k] = kHex[(r >> (12 - 4 * k)) & 0xF];
      n = 6;
    }
    const std::size_t need = n > 0 ? n : len;
    // An escape or character goes in whole or not at all, so the output never ends in the middle
    // of one.
    if (need > room) break;
    if (n > 0) {
      out.append(esc, n);
    } else {
      out.append(text.substr(i, len));
    }
    room -= need;
    i += len;
  }
  return i;
}

// --- Hex texts --------------------------------------------------------------------------------

std::string Binary2Hex(std::span<const std::uint8_t> bytes) { return BufToHexStr(bytes, 0, ""); }

// n limits the number of bytes; zero, a negative value or one past the end means all of them. sep
// follows each byte, the last one too: 0A FF with a blank gives "0A FF ".
std::string BufToHexStr(std::span<const std::uint8_t> bytes, int n, std::string_view sep) {
  if (n > 0 && static_cast<std::size_t>(n) < bytes.size()) {
    bytes = bytes.first(static_cast<std::size_t>(n));
  }
  std::string out;
  out.reserve(bytes.size() * (2 + sep.size()));
  for (std::uint8_t b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xF]);
    out.append(sep);
  }
  return out;
}

// Blanks and line breaks are removed before pairing, so "A BC" reads as AB with the C left over. A
// single last digit is dropped, and a pair with a non-hex character ends the reading while the
// bytes before it are kept.
std::vector<std::uint8_t> HexStrToBuf(std::string_view text) {
  const std::string s = Without(text, " \t\r\n");
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    if (!IsHexByte(s[i]) || !IsHexByte(s[i + 1])) break;
    out.push_back(static_cast<std::uint8_t>(HexNibble(s[i]) << 4 | HexNibble(s[i + 1])));
  }
  return out;
}

// Unlike HexStrToBuf it drops blanks only, so a tab or line break ends the walk. The count
// returned includes the byte on which fn returned false.
int RangeByteFromHexStr(std::string_view text, const std::function<bool(std::uint8_t)>& fn) {
  const std::string s = Without(text, " ");
  int n = 0;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    if (!IsHexByte(s[i]) || !IsHexByte(s[i + 1])) break;
    ++n;
    if (!fn(static_cast<std::uint8_t>(HexNibble(s[i]) << 4 | HexNibble(s[i + 1])))) break;
  }
  return n;
}

// --- Cutting, splitting, padding --------------------------------------------------------------

std::pair<std::string_view, bool> CheckTrimPrefix(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) return {text.substr(prefix.size()), true};
  return {text, false};
}

std::pair<std::string_view, std::string_view> CutPrefixFunc(std::string_view text, bool include,
                                                            const RuneTest& test) {
  return CutNPrefixFunc(text, 0, include, test);
}

std::pair<std::string_view, std::string_view> CutNPrefixFunc(std::string_view text, int n,
                                                             bool include, const RuneTest& test) {
  int hits = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    const char32_t r = DecodeRuneAt(text, i, len);
    // hits goes up only when test accepts a character, so n counts matches from 0. For "a,b,c"
    // with n = 1 and a comma, the cut falls at the second comma: "a,b" and ",c", or "a,b," and "c"
    // with include.
    if (test(r) && hits++ == n) {
      if (include) return {text.substr(0, i + len), text.substr(i + len)};
      if (i == 0) break;
      return {text.substr(0, i), text.substr(i)};
    }
    i += len;
  }
  // No cut leaves the first part empty and the second whole. A match on the very first character
  // without include ends the same way.
  return {std::string_view(), text};
}

std::pair<std::string_view, std::string_view> CutPrefixByRune(std::string_view text, int n,
                                                              bool include, char32_t ch) {
  return CutNPrefixFunc(text, n, include, [ch](char32_t r) { return r == ch; });
}

std::pair<std::string_view, std::string_view> SplitNumericAndRemain(std::string_view text) {
  // Carries state between calls of the test, which relies on the walk testing each character once,
  // in order. "1.5.2" splits into "1.5" and ".2"; a text of digits alone has no stopping character
  // and comes back whole as the second part.
  bool seen_point = false;
  return CutPrefixFunc(text, false, [&seen_point](char32_t r) {
    if (r >= '0' && r <= '9') return false;
    if (r == '.' && !seen_point) {
      seen_point = true;
      return false;
    }
    return true;
  });
}

std::pair<std::string_view, std::string_view> Split2Str(std::string_view text,
                                                        std::string_view sep) {
  // Cuts at the first sep only, which belongs to neither part. Without a sep the whole text is the
  // first part, so the caller cannot tell "a" from "a" followed by sep.
  if (text.empty()) return {};
  const std::size_t at = text.find(sep);
  if (at == std::string_view::npos) return {text, std::string_view()};
  return {text.substr(0, at), text.substr(at + sep.size())};
}

int RangeStringSep2(std::string_view text, const std::function<bool(int, std::string_view)>& fn,
                    char32_t s1, char32_t s2) {
  int count = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    const char32_t r = DecodeRuneAt(text, i, len);
    if (r == s1 || r == s2) {
      const int index = count++;
      // The count includes the piece that fn refused. Empty pieces between separators are passed
      // on too: "a,,b" gives three.
      if (!fn(index, text.substr(start, i - start))) return count;
      start = i + len;
    }
    i += len;
  }
  // A separator at the very end adds no empty last piece, so "a," gives one piece and an empty
  // text none.
  if (start < text.size()) {
    const int index = count++;
    fn(index, text.substr(start));
  }
  return count;
}

std::string GetBetween(std::string_view text, std::string_view open, std::string_view close,
                       int i) {
  // With both markers empty every piece is empty, and the walk below would not advance.
  if (open.empty() && close.empty()) return {};
  std::size_t pos = 0;
  for (int index = 0;; ++index) {
    const std::size_t a = text.find(open, pos);
    if (a == std::string_view::npos) return {};
    const std::size_t from = a + open.size();
    const std::size_t b = text.find(close, from);
    if (b == std::string_view::npos) return {};
    if (index == i) return std::string(text.substr(from, b - from));
    // The next search starts after the closing marker, so pairs do not overlap. In "[a][b]" the
    // first pass sets pos to 3, and the second finds "b" for i = 1.
    pos = b + close.size();
    if (text.size() - pos <= open.size()) return {};
  }
}

namespace {
std::string PadFor(std::string_view text, int width, std::string_view pad) {
  // Width is counted in bytes, not characters. The difference is taken in 64 bits, so a text
  // longer than width gives a negative d instead of wrapping.
  const std::int64_t d = static_cast<std::int64_t>(width) - static_cast<std::int64_t>(text.size());
  if (d <= 0) return {};
  if (pad.empty()) pad = " ";
  std::string fill;
  fill.reserve(static_cast<std::size_t>(d) + pad.size());
  while (fill.size() < static_cast<std::size_t>(d)) fill.append(pad);
  // Whole copies of pad may overshoot and are cut back: 5 missing bytes with pad "xyz" give
  // "xyzxy".
  fill.resize(static_cast<std::size_t>(d));
  return fill;
}
}  // namespace

std::string AddSuffixForWidth(std::string_view text, int width, std::string_view pad) {
  return std::string(text) + PadFor(text, width, pad);
}

std::string AddPrefixForWidth(std::string_view text, int width, std::string_view pad) {
  return PadFor(text, width, pad) + std::string(text);
}

// --- Comparing, random texts, regular expressions ---------------------------------------------

int CompareIgnoreCase(std::string_view a, std::string_view b) {
  // compare promises only the sign of its result, which the next line narrows to -1, 0 or 1.
  const int c = ToLowerText(a).compare(ToLowerText(b));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int StrIndexIgnoreCase(std::string_view text, std::span<const std::string> list) {
  const std::string want = ToLowerText(text);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (ToLowerText(list[i]) == want) return static_cast<int>(i);
  }
  return -1;
}

// n must be at least 1; the result lies in 0..n-1.
std::int64_t RandIntn(std::int64_t n) { return SharedRandom::Get().Intn(n); }

std::string RandHexString(int n) { return RandFrom(n, "0123456789ABCDEF"); }

std::string RandKeyString(int n) { return RandFrom(n, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"); }

Result<std::string> ReplaceReg(std::string_view text, std::string_view expr,
                               std::string_view repl) {
  RE2::Options opts;
  // A bad expression is reported through the returned error, so RE2 need not log it as well.
  opts.set_log_errors(false);
  const RE2 re(re2::StringPiece(expr.data(), expr.size()), opts);
  if (!re.ok()) return Fail("error parsing regexp: " + re.error());
  // One more than the expression's own groups, because slot 0 holds the whole match.
  const int ngroups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(ngroups));
  const re2::StringPiece src(text.data(), text.size());
  std::string out;
  std::size_t last_end = 0;
  std::size_t pos = 0;
  // pos may equal the size of text, so that an empty match at the very end is found as well.
  // Replacing a* by x in "baac" gives "xbxcx", the last x coming from that round.
  while (pos <= text.size()) {
    // The search gets the whole text with a start offset rather than a shortened text, so ^ does
    // not match again at each new position.
    if (!re.Match(src, pos, text.size(), RE2::UNANCHORED, groups.data(), ngroups)) break;
    const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
    const std::size_t end = start + groups[0].size();
    out.append(text.substr(last_end, start - last_end));
    // An empty match right after the previous match is not replaced again.
    if (end > last_end || start == 0) Expand(out, repl, re, groups);
    last_end = end;
    // An empty match must still move pos on, and by a whole character so the next search does not
    // start inside one. At the end of the text, width 1 takes pos past the size and ends the loop.
    std::size_t width = 1;
    if (pos < text.size()) DecodeRuneAt(text, pos, width);
    if (pos + width > end) {
      pos += width;
    } else if (pos + 1 > end) {
      ++pos;
    } else {
      pos = end;
    }
  }
  if (last_end < text.size()) out.append(text.substr(last_end));
  return out;
}

// --- Numbers ----------------------------------------------------------------------------------

double Cfmod(double a, double b) {
  // Computed from the quotient, so the result takes the sign of a: 7.5 and 2 give 3.75, whose
  // fraction 0.75 times 2 is 1.5.
  const double q = a / b;
  return b * (q - std::trunc(q));  // an infinite quotient gives inf - inf: NaN
}

double Round64(double x, int n) {
  // A negative n rounds to the left of the point: n = -2 turns 1234 into 1200. Halves go away from
  // zero, so with n = 0, 2.5 gives 3 and -2.5 gives -3.
  const double p = std::pow(10.0, n);
  return std::round(x * p) / p;
}

// --- Small helpers ----------------------------------------------------------------------------

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kBlank = " \r\n\t";
  const std::size_t a = text.find_first_not_of(kBlank);
  if (a == std::string_view::npos) return {};
  const std::size_t b = text.find_last_not_of(kBlank);
  return text.substr(a, b - a + 1);
}

std::int32_t StrToIntDef(std::string_view text, std::int32_t def) {
  // Parsed with 32 bits, so a larger number such as "2147483648" gives def instead of being cut
  // down.
  const auto v = ParseInt(text, 10, 32);
  return v ? static_cast<std::int32_t>(*v) : def;
}

double StrToFloat64Def(std::string_view text, double def) {
  return ParseFloat<double>(text).value_or(def);
}

float StrToFloat32Def(std::string_view text, float def) {
  return ParseFloat<float>(text).value_or(def);
}

bool IsHexChar(char32_t ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// Does not check its input: anything but a digit or a to f has 55 subtracted, which is right only
// for A to F. HexDigit below reports other characters as -1.
int HexValue(char32_t ch) {
  if (ch >= '0' && ch <= '9') return static_cast<int>(ch - '0');
  if (ch >= 'a' && ch <= 'f') return static_cast<int>(ch - 'a' + 10);
  return static_cast<int>(ch) - 55;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a backslash, a u and four hex digits at i, giving 0 to 0xFFFF, or -1 when they are not all
// there. Surrogate halves come back one at a time, so pairing them is up to the caller.
long JsonHexEscapeAt(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = HexDigit(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

std::string ScriptStringText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '/') {
      out += "\\/";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F ||
               std::string_view("\"'&<>+=`").find(static_cast<char>(c)) != std::string_view::npos) {
      out += "\\u00";
      out += "0123456789abcdef"[c >> 4];
      out += "0123456789abcdef"[c & 0xF];
    } else if (c == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 end a line inside a script.
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Skips the other two bytes of the three-byte character; the loop's own step accounts for
      // the first.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {
// Byte length of the first n characters of text (all of it when it has fewer).
std::size_t RunePrefixBytes(std::string_view text, int n, bool& whole) {
  std::size_t i = 0;
  int count = 0;
  while (i < text.size() && count < n) {
    std::size_t len;
    DecodeRuneAt(text, i, len);
    i += len;
    ++count;
  }
  whole = count < n;
  return i;
}
}  // namespace

// n counts characters, not bytes, so a multi-byte character is never split. Zero or a negative n
// gives an empty text.
std::string LeftStr(std::string_view text, int n) {
  bool whole;
  return std::string(text.substr(0, RunePrefixBytes(text, n, whole)));
}

std::string CutIfMore(std::string_view text, int n) {
  bool fewer;
  const std::size_t bytes = RunePrefixBytes(text, n, fewer);
  if (fewer) return std::string(text);
  return std::string(text.substr(0, bytes)) + "...";
}

std::string CombineIfNotEmpty(std::string_view prefix, std::string_view text) {
  if (text.empty()) return {};
  return std::string(prefix) + std::string(text);
}

std::string ReplaceMultiSpace2One(std::string_view text) {
  // Only runs of the blank itself are joined; tabs and line breaks stay. A failed replacement
  // falls back to the text as given.
  return ReplaceReg(text, "( )+", " ").value_or(std::string(text));
}

int StrIndex(std::span<const std::string> list, std::string_view text) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == text) return static_cast<int>(i);
  }
  return -1;
}

std::string DecimalToAny(std::int64_t n, int base, int width) {
  // A base outside 2..16 has no digit set (base 1 would never end, base 0 divides by zero).
  if (base < 2 || base > 16) return "ERROR";
  std::string digits;
  // The lowest digit comes out first and is inserted at the front. 255 in base 16 with width 4
  // gives "FF", padded to "00FF"; 0 yields no digits and consists of padding alone.
  for (; n > 0; n /= base) digits.insert(digits.begin(), kHexDigits[n % base]);
  // A number too long for width is refused rather than cut. A negative width ends here too, so the
  // subtraction below cannot go under zero.
  if (static_cast<std::int64_t>(digits.size()) > width) return "ERROR";
  return std::string(static_cast<std::size_t>(width) - digits.size(), '0') + digits;
}

std::string ObjectHexAddr(const void* obj) {
  return fmt::format("0x{:x}", reinterpret_cast<std::uintptr_t>(obj));
}

// Yields one of 100 evenly spaced values from 0 up to 0.99 * x: for x = 5 the steps are 0.05 and
// the largest is 4.95.
double RandFloat64(double x) { return x * static_cast<double>(RandIntn(100)) / 100; }

}  // namespace foundation
