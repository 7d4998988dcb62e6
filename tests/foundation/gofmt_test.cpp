/*
 * Checks Sprintf against a table of expected strings that follow the conventions of Go's fmt
 * package, covering verbs, flags, width and precision. Misuse such as a missing, extra or wrongly
 * typed argument is expected as a "%!" marker inside the returned text, not as an exception.
 */
#include "foundation/gofmt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace foundation {
namespace {

TEST(Sprintf, VerbsFlagsAndMisuse) {
  struct Case {
    const char* name;
    // Filled while the table is being built, so every Sprintf call has already run before the loop
    // compares the first row.
    std::string got;
    const char* want;
  };
  const std::string s = "hi";
  // Width and precision count characters, not bytes: "中文" takes six bytes in UTF-8, yet "%-4s"
  // adds two spaces. The sign counts towards a zero-padded width, so -42 under "%05d" gives
  // "-0042". An integer precision sets the minimum digits and turns zero padding into spaces: 5
  // under "%08.3d" becomes "005" behind five spaces.
  const Case cases[] = {
      {"plain", Sprintf("abc"), "abc"},
      {"int", Sprintf("%d|%5d|%-5d|%05d|%+d", 42, 42, 42, -42, 7), "42|   42|42   |-0042|+7"},
      {"uint64", Sprintf("%d", std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {"hex", Sprintf("%x %X %#x %04x", 255, 255, 255, 10), "ff FF 0xff 000a"},
      {"string", Sprintf("%s=%v [%5s] [%-4s] %.1s", s, s, s, s, s), "hi=hi [   hi] [hi  ] h"},
      {"quote", Sprintf("%q", "a\"b\n\x01\xff中"), "\"a\\\"b\\n\\x01\\xff中\""},
      {"float v", Sprintf("%v %v %v %v %v", 0.1, 1e6, 123456.7, 0.0001, 0.00001),
       "0.1 1e+06 123456.7 0.0001 1e-05"},
      {"float f", Sprintf("%.2f|%8.3f|%f|%e", 3.14159, -2.5, 1.0, 1234.5),
       "3.14|  -2.500|1.000000|1.234500e+03"},
      {"bool", Sprintf("%t %v", true, false), "true false"},
      {"percent", Sprintf("100%%"), "100%"},
      {"missing", Sprintf("%d %s", 1), "1 %!s(MISSING)"},
      {"wrong type", Sprintf("%d", "x"), "%!d(string=x)"},
      {"extra", Sprintf("a", 1, "b"), "a%!(EXTRA int=1, string=b)"},
      {"error", Sprintf("err:%v", Error{"boom", 0}), "err:boom"},
      {"nil", Sprintf("%v", nullptr), "<nil>"},
      {"hex bytes", Sprintf("%x", std::string("\x01\xab")), "01ab"},
      {"no verb", Sprintf("x%"), "x%!(NOVERB)"},
      {"width counts characters", Sprintf("[%-4s][%3s][%3v]", "中文", "é", "中"),
       "[中文  ][  é][  中]"},
      {"precision counts characters", Sprintf("%.1s|%.2s", "中文", "ab中"), "中|ab"},
      {"rune verbs", Sprintf("%c %q %q %q", 0x4E2D, 'x', 0x4E2D, '\''), "中 'x' '中' '\\''"},
      {"invalid rune", Sprintf("%c", 0xD800), "\xEF\xBF\xBD"},
      {"int precision drops zero flag", Sprintf("%08.3d|%.3d|%06d", 5, 65, -5),
       "     005|065|-00005"},
      {"star width of any integer", Sprintf("%*d|%-*d|", std::size_t{4}, 7, 3, 1), "   7|1  |"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace foundation
