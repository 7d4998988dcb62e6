/*
 * Turns text into percent-encoded form and back, and cuts byte strings to a limit at character
 * borders. ShouldEscape decides per mode what stays plain, and EscapeExUrl goes over the text
 * twice, first to count and then to write. UnescapeEx also takes two passes, first to check and
 * then to decode, so a bad escape yields an error and no partial text. Malformed UTF-8 is dropped
 * while cutting, not reported.
 */
#include "foundation/url_escape.h"

#include "foundation/gofmt.h"
#include "foundation/text.h"

namespace foundation {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

// "%" itself falls to the default branch and is encoded in every mode, so the text decodes back
// unambiguously with the same mode. Mode 3 matches none of the exceptions, so every byte that is
// not unreserved is encoded there.
bool ShouldEscape(unsigned char c, int mode) {
  if (IsUnreserved(c)) return false;
  switch (c) {
    case '?':
      return !(mode == kEscapeModeKeepQuestion || mode == kEscapeModeKeepAll);
    case '@':
    case '/':
    case ':':
      return !(mode == kEscapeModeKeepSlashes || mode == kEscapeModeKeepAll);
    case '$':
    case '&':
    case '+':
    case ',':
    case ';':
    case '=':
      return !(mode == kEscapeModeKeepSlashes || mode == kEscapeModeKeepQuestion ||
               mode == kEscapeModeKeepAll);
    default:
      return true;
  }
}

// Length of the well-formed UTF-8 sequence at the start of s, 0 when it is not one.
std::size_t Utf8SeqLen(std::span<const std::uint8_t> s) {
  // Reads the first byte unchecked, so s must not be empty.
  const std::uint8_t b0 = s[0];
  std::size_t n;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (s[1] < lo || s[1] > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
  }
  return n;
}

}  // namespace

std::string EscapeError::Error() const { return "invalid URL escape " + GoQuote(part); }

std::string EscapeExUrl(std::string_view text, int mode) {
  std::size_t escapes = 0;
  bool spaces = false;
  for (unsigned char c : text) {
    if (!ShouldEscape(c, mode)) continue;
    if (c == ' ' && mode == kEscapeModeQueryComponent) {
      spaces = true;
    } else {
      ++escapes;
    }
  }
  if (escapes == 0 && !spaces) return std::string(text);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // An escaped byte grows from one to three, hence two extra per escape, while a blank written as
  // "+" keeps its length. "a/b c" in mode 3 needs 5 + 2 * 1 = 7 bytes: "a%2Fb+c".
  out.reserve(text.size() + 2 * escapes);
  for (unsigned char c : text) {
    if (c == ' ' && mode == kEscapeModeQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Result<std::string> UnescapeEx(std::string_view text, int mode) {
  bool has_percent = false, has_plus = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      has_percent = true;
      // Two digits must follow: in "a%4" i is 1 and i + 2 equals the size 3, so the call fails
      // with the part "%4".
      if (i + 2 >= text.size() || HexDigit(text[i + 1]) < 0 || HexDigit(text[i + 2]) < 0) {
        return Fail(EscapeError{std::string(text.substr(i, 3))}.Error());
      }
      i += 2;
    } else if (text[i] == '+') {
      has_plus = has_plus || mode == kEscapeModeQueryComponent;
    }
  }
  if (!has_percent && !has_plus) return std::string(text);
  std::string out;
  out.reserve(text.size());
  // The first pass has shown that two hex digits follow each escape's "%", so they are read here
  // without another check.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      out += static_cast<char>(HexDigit(text[i + 1]) << 4 | HexDigit(text[i + 2]));
      i += 2;
    } else if (text[i] == '+' && mode == kEscapeModeQueryComponent) {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::uint8_t> TrimUtf8Buf(std::span<const std::uint8_t> bytes, std::size_t limit) {
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t n = bytes[i] < 0x80 ? 1 : Utf8SeqLen(bytes.subspan(i));
    if (n == 0) {  // malformed: skip one byte and go on
      ++i;
      continue;
    }
    // The first character that does not fit ends the copy, even if a shorter one follows: with
    // limit 4, two ASCII letters and a 3-byte character give the two letters.
    if (out.size() + n > limit) break;
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i),
               bytes.begin() + static_cast<std::ptrdiff_t>(i + n));
    i += n;
  }
  return out;
}

std::string TrimUtf8Buf(std::string_view text, std::size_t limit) {
  auto out = TrimUtf8Buf(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                    text.size()),
      limit);
  return std::string(out.begin(), out.end());
}

}  // namespace foundation
