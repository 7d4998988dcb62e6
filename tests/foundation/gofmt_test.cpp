#include "foundation/gofmt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace foundation {
namespace {

TEST(Sprintf, VerbsFlagsAndMisuse) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  const std::string s = "hi";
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace foundation
