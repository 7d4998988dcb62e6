#pragma once
// Small text helpers: size texts with unit suffixes, SQL/JSON escaping, hex texts both ways,
// random texts, padding, splitting and cutting, case-insensitive comparison, integer texts with
// a hex fallback, regular-expression replacement and two numeric helpers.
//
// Texts are byte strings holding UTF-8. Widths and lengths count bytes unless a function says
// characters; functions that walk characters read a byte that does not begin a valid sequence as
// U+FFFD. Sizes are 1024-based. Every function is stateless apart from the process-wide random
// generator (seeded once with the clock, safe for concurrent use); all are safe from any thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.h"

namespace foundation {

inline constexpr std::int64_t kKB = 1024;
inline constexpr std::int64_t kMB = kKB << 10;
inline constexpr std::int64_t kGB = kKB << 20;
inline constexpr std::int64_t kTB = kKB << 30;

using RuneTest = std::function<bool(char32_t)>;

// --- Sizes and numbers ------------------------------------------------------------------------

// A trailing K/M/G (either case) multiplies by base, base^2, base^3 (texts of 2+ bytes); the
// rest is a signed decimal integer. "64k", 1024 -> 65536. The reader's error when it does not
// read ("K" fails).
Result<std::int64_t> StrToNumSuffix(std::string_view text, std::int64_t base);
// "1.5K", "2 mb", "10GB" -> bytes (1024-based, cut toward zero); no unit, an unknown unit ("B"),
// a sign or a leading blank -> 0.
std::int64_t HumanSizeStrToSize(std::string_view text);
// Signed decimal, else "0x" (lower-case x only) followed by hex digits, else def; def also
// outside the int64 range.
std::int64_t StrToInt64Def(std::string_view text, std::int64_t def);
// Loose hex reader: every character counts ('A'..'F' and others as ch - 55); wraps on overflow.
std::int64_t HexToInt(std::string_view text);

// --- Escaping ---------------------------------------------------------------------------------

std::string EscapeSQLStr(std::string_view text);  // ' -> ''
// \b \t \n \f \r \" \\ escaped; everything else as is.
std::string EscapeJsonStrSimple(std::string_view text);
// The same, and every character from U+0100 up as \uXXXX (upper-case hex; surrogate pairs above
// U+FFFF; invalid UTF-8 as \uFFFD).
std::string EscapeJsonStr(std::string_view text);
// Appends text as the content of a JSON string: quote, backslash and every control character
// escaped (\b \f \n \r \t, others \u00XX), everything else as is. The result is always
// valid JSON string content, whatever the bytes.
void AppendJsonEscaped(std::string& out, std::string_view text);
// Calls f(open, close) with the places of the quotes of each string literal of a JSON text, in
// order; inside one a backslash escapes the byte after it. An unclosed literal at the end is none.
template <class F>
void ForEachJsonString(std::string_view json, F&& f) {
  for (std::size_t open = json.find('"'); open != std::string_view::npos;
       open = json.find('"', open)) {
    std::size_t close = open + 1;
    while (close < json.size() && json[close] != '"') close += json[close] == '\\' ? 2 : 1;
    if (close >= json.size()) return;
    f(open, close);
    open = close + 1;
  }
}
// Appends text so that it stays on one line and cannot drive a terminal that shows it: CR and
// LF as \r and \n, every other control character (C0 but the tab, DEL) and a byte that begins
// no valid UTF-8 sequence as \xHH, the C1 controls and the line and paragraph separators
// (U+2028, U+2029) as \uHHHH; every other character, the tab and the backslash as they are.
// Appends no more than `limit` bytes and never part of a character or of an escape; returns
// the bytes of text it took.
std::size_t AppendLineSafe(std::string& out, std::string_view text,
                           std::size_t limit = std::string::npos);

// --- Hex texts --------------------------------------------------------------------------------

std::string Binary2Hex(std::span<const std::uint8_t> bytes);  // "0AFF"
// Upper-case hex, each byte followed by sep (the last too); the first n bytes when n > 0.
std::string BufToHexStr(std::span<const std::uint8_t> bytes, int n, std::string_view sep);
// Blanks, tabs, CR and LF removed, then pairs of hex digits to bytes; stops at the first pair that
// is not hex; a lone last digit is dropped.
std::vector<std::uint8_t> HexStrToBuf(std::string_view text);
// Blanks removed, then each hex pair handed to fn in order; a non-hex pair, a lone last digit or
// fn returning false ends the walk. Returns the number handed over, a refused one included.
int RangeByteFromHexStr(std::string_view text, const std::function<bool(std::uint8_t)>& fn);

// --- Cutting, splitting, padding --------------------------------------------------------------

// (rest, true) when text begins with prefix; (text, false) otherwise.
std::pair<std::string_view, bool> CheckTrimPrefix(std::string_view text, std::string_view prefix);
// (front, rest) cut at the first character passing test; front takes that character when
// include is set. (empty, text) when none passes, or when the very first passes without include.
std::pair<std::string_view, std::string_view> CutPrefixFunc(std::string_view text, bool include,
                                                            const RuneTest& test);
// CutPrefixFunc at the test's (n+1)-th hit.
std::pair<std::string_view, std::string_view> CutNPrefixFunc(std::string_view text, int n,
                                                             bool include, const RuneTest& test);
// Cut at occurrence n (0 = first) of ch.
std::pair<std::string_view, std::string_view> CutPrefixByRune(std::string_view text, int n,
                                                              bool include, char32_t ch);
// (number part, rest): cut before the first character that is neither a digit nor the first '.'.
std::pair<std::string_view, std::string_view> SplitNumericAndRemain(std::string_view text);
// (before, after) the first sep; (text, "") without one.
std::pair<std::string_view, std::string_view> Split2Str(std::string_view text,
                                                        std::string_view sep);
// Hands the pieces between s1/s2 separators to fn(index, piece) until it returns false; no empty
// last piece after a trailing separator. Returns the number handed over, a refused one included.
int RangeStringSep2(std::string_view text, const std::function<bool(int, std::string_view)>& fn,
                    char32_t s1, char32_t s2);
// The i-th (from 0) piece between open and the next close; "" when there is none.
std::string GetBetween(std::string_view text, std::string_view open, std::string_view close, int i);
// Pads with pad repeated and cut to the missing bytes ("ab", 5, "xy" -> "abxyx" / "xyxab"); an
// empty pad is a blank; a text at or over width is returned as is.
std::string AddSuffixForWidth(std::string_view text, int width, std::string_view pad);
std::string AddPrefixForWidth(std::string_view text, int width, std::string_view pad);

// --- Comparing, random texts, regular expressions ---------------------------------------------

// Both lowered (Unicode lower case), then -1/0/1 byte by byte.
int CompareIgnoreCase(std::string_view a, std::string_view b);
// Index of the first entry equal to text once both are lowered; -1 when none.
int StrIndexIgnoreCase(std::string_view text, std::span<const std::string> list);
std::string RandHexString(int n);  // from "0123456789ABCDEF"
std::string RandKeyString(int n);  // from "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
// A uniform number in [0, n) from the process-wide generator (n > 0).
std::int64_t RandIntn(std::int64_t n);
// Every leftmost-first match of expr replaced by repl, in which $1, ${1} and ${name} stand for the
// match's groups and $$ for a dollar. A compile error is returned (and no text).
Result<std::string> ReplaceReg(std::string_view text, std::string_view expr, std::string_view repl);

// --- Numbers ----------------------------------------------------------------------------------

// Remainder of a / b with the sign of a; NaN for b = 0.
double Cfmod(double a, double b);
// x rounded to n decimal places, halves away from zero (the product x * 10^n rounded as a double).
double Round64(double x, int n);

// --- Small helpers ----------------------------------------------------------------------------

std::string_view Trim(std::string_view text);  // blanks, CR, LF, tabs at both ends
std::int32_t StrToIntDef(std::string_view text, std::int32_t def);
double StrToFloat64Def(std::string_view text, double def);
float StrToFloat32Def(std::string_view text, float def);
bool IsHexChar(char32_t ch);
int HexValue(char32_t ch);                            // ch - '0', ch - 'a' + 10, or ch - 55
int HexDigit(char c);  // 0-15, or -1 for a byte that is no hex digit (for text from outside)
// The code written by a JSON "\uXXXX" escape at text[i]; -1 when none stands there.
long JsonHexEscapeAt(std::string_view text, std::size_t i);
// Text for the inside of a script's string literal: nothing in it ends the literal, the script
// element or a line (quotes, "<", "&", line ends, U+2028 and U+2029 are written as escapes).
std::string ScriptStringText(std::string_view text);
std::string LeftStr(std::string_view text, int n);    // the first n characters
std::string CutIfMore(std::string_view text, int n);  // first n characters + "..." when >= n
std::string CombineIfNotEmpty(std::string_view prefix, std::string_view text);
std::string ReplaceMultiSpace2One(std::string_view text);
int StrIndex(std::span<const std::string> list, std::string_view text);
// Digits of n in base 2..16, zero-padded to width; "ERROR" when more digits than width are needed.
std::string DecimalToAny(std::int64_t n, int base, int width);
std::string ObjectHexAddr(const void* obj);  // "0x..." for log lines
double RandFloat64(double x);                // x * r / 100, r random in 0..99

// --- UTF-8 ------------------------------------------------------------------------------------

// Decodes the character at s[i]; sets len to the bytes taken (1 for an invalid byte, which reads
// as U+FFFD).
char32_t DecodeRuneAt(std::string_view s, std::size_t i, std::size_t& len);
void AppendRune(std::string& out, char32_t r);  // UTF-8; U+FFFD for an invalid code

}  // namespace foundation
