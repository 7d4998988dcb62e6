#pragma once
// Percent-encoding for the parts of URL-like connection strings (user names, passwords and
// mount points), and cutting a text to a byte limit without splitting a UTF-8 character.
// Pure functions; safe from any thread.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"

namespace foundation {

// Escaping modes. kQueryComponent (3) is the one connection strings use: a blank becomes
// "+" and every reserved character is encoded.
inline constexpr int kEscapeModeKeepSlashes = 1;     // keeps / : @ $ & + , ; =
inline constexpr int kEscapeModeKeepQuestion = 2;    // keeps ? $ & + , ; =
inline constexpr int kEscapeModeQueryComponent = 3;  // keeps only unreserved characters
inline constexpr int kEscapeModeKeepAll = 4;         // keeps every reserved character

// A malformed escape; part is the input from its "%", at most 3 bytes.
struct EscapeError {
  std::string part;
  // "invalid URL escape " and the part in double quotes with backslash escapes.
  std::string Error() const;
};

// Encodes byte by byte; unreserved bytes (letters, digits, "-._~") always stay, others by
// mode; an encoded byte is "%" and two upper-case hex digits.
std::string EscapeExUrl(std::string_view text, int mode);

// Decodes "%XX" (either case) and, in mode 3, "+" as a blank. The whole text is checked
// first: a bad escape gives the EscapeError message as the error text.
[[nodiscard]] Result<std::string> UnescapeEx(std::string_view text, int mode);

// Copies whole characters (ASCII bytes and well-formed UTF-8 sequences) while the result
// stays within limit bytes; malformed bytes are skipped.
std::vector<std::uint8_t> TrimUtf8Buf(std::span<const std::uint8_t> bytes, std::size_t limit);
std::string TrimUtf8Buf(std::string_view text, std::size_t limit);

}  // namespace foundation
