#include "gnss/rinex_fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace gnss {
namespace {

std::string Blanks(std::size_t n) { return std::string(n, ' '); }

TEST(RinexFields, NumberFields) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    unsigned decimals;
    int width;
    double value;
    std::string want;
  };
  const Case kCases[] = {
      {"version", 2, 9, 3.04, Blanks(5) + "3.04"},
      {"range in 14", 3, 14, 20123456.789, Blanks(2) + "20123456.789"},
      {"range in 13", 3, 13, 20123456.789, Blanks(1) + "20123456.789"},
      {"over-wide kept whole", 3, 14, 123456789012.345, "123456789012.345"},
      {"zero is blanks", 3, 13, 0.0, Blanks(13)},
      {"minus zero is blanks", 3, 13, -0.0, Blanks(13)},
      {"zero in width 0", 3, 0, 0.0, ""},
      {"tiny is digits", 3, 13, 0.0001, Blanks(8) + "0.000"},
      {"tiny negative keeps sign", 3, 13, -0.0004, Blanks(7) + "-0.000"},
      {"rounds to nearest", 3, 9, 1.23456, Blanks(4) + "1.235"},
      {"binary above half", 3, 6, 0.0005, " 0.001"},
      {"binary above half 2", 3, 6, 0.0015, " 0.002"},
      {"exact half to even down", 2, 5, 0.125, " 0.12"},
      {"exact half to even up", 2, 5, 0.375, " 0.38"},
      {"no decimals", 0, 4, 2.5, "   2"},
      {"nan", 3, 6, std::nan(""), "   NaN"},
      {"plus inf", 3, 6, inf, "  +Inf"},
      {"minus inf", 3, 6, -inf, "  -Inf"},
      {"huge", 1, 3, 1e20, "100000000000000000000.0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PrintRinexFV(c.decimals, c.width, c.value), c.want);
    std::string appended = "x";
    AppendRinexFV(appended, c.decimals, c.width, c.value);
    EXPECT_EQ(appended, "x" + c.want);
    // In place: the same text, or null where only the general path prints the value.
    char room[kRinexPutRoom + 8];
    if (char* end = PutRinexFV(room, c.decimals, c.width, c.value)) {
      EXPECT_EQ(std::string(room, static_cast<std::size_t>(end - room)), c.want);
    } else {
      EXPECT_TRUE(!std::isfinite(c.value) ||
                  std::fabs(c.value) * std::pow(10.0, c.decimals) >= 0x1p64);
    }
  }
}

// printf's "%.*f" is the reference for the digits: every finite non-zero value, with any number
// of decimals, must print the same, halfway cases (ties to even) included. In place the field's
// length is worked out before its digits, so it is also checked where the text is wider than the
// field, at the values where the digits grow by one.
TEST(RinexFields, DigitsAgreeWithPrintf) {
  std::vector<double> values;
  std::mt19937_64 rng(16);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t r = rng();
    double v = 0;
    switch (i % 4) {
      case 0:  // any bit pattern
        std::memcpy(&v, &r, sizeof v);
        break;
      case 1:  // observation-like, three decimals
        v = static_cast<double>(static_cast<std::int64_t>(r % 80'000'000'000'000)) / 1000.0 - 4e10;
        break;
      case 2:  // exact binary fractions: many halfway cases
        v = std::ldexp(static_cast<double>(r % 100'000'000), -static_cast<int>(r >> 60)) *
            ((r >> 59 & 1) != 0 ? -1 : 1);
        break;
      default:  // wide spread of magnitudes
        v = std::ldexp(static_cast<double>(r >> 11), static_cast<int>(rng() % 200) - 150);
        break;
    }
    values.push_back(v);
  }
  // Powers of ten, their neighbours, and values just below that round up to one more digit.
  for (int k = -9; k <= 19; ++k) {
    const double p = std::pow(10.0, k);
    for (const double v : {p, std::nextafter(p, 0.0), std::nextafter(p, 2 * p), p * (1 - 1e-7)}) {
      values.push_back(v);
      values.push_back(-v);
    }
  }
  for (const double v : values) {
    if (!std::isfinite(v) || v == 0) continue;
    for (const unsigned d : {0u, 1u, 2u, 3u, 4u, 9u, 12u}) {
      char want[512];
      std::snprintf(want, sizeof want, "%.*f", static_cast<int>(d), v);
      ASSERT_EQ(PrintRinexFV(d, 0, v), want) << "decimals " << d;
      for (const int width : {0, 13}) {
        char room[kRinexPutRoom];
        if (char* end = PutRinexFV(room, d, width, v)) {
          const std::string field(room, static_cast<std::size_t>(end - room));
          const std::size_t pad = field.size() - std::min(field.size(), std::strlen(want));
          ASSERT_EQ(field, std::string(pad, ' ') + want) << "decimals " << d << " width " << width;
        }
      }
    }
  }
}

TEST(RinexFields, ObservationFields) {
  struct Case {
    const char* name;
    double value;
    std::string want;
  };
  const Case kCases[] = {
      {"zero", 0.0, Blanks(14)},
      {"negative", -12.5, Blanks(6) + "-12.500 "},
      {"range", 21345678.125, " 21345678.125 "},
      {"over-wide", 1e12, "1000000000000.000 "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RinexFormatFloat(c.value), c.want);
  }
}

TEST(RinexFields, TextFields) {
  struct Case {
    const char* text;
    int width;
    std::string want;
  };
  const Case kCases[] = {
      {"OBSERVATION DATA", 27, Blanks(11) + "OBSERVATION DATA"},
      {"M (MIXED)", 13, Blanks(4) + "M (MIXED)"},
      {"LONGER", 3, "LONGER"},
      {"EXACT", 5, "EXACT"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FPrintRinexStrV(c.text, c.width), c.want);
  }
}

}  // namespace
}  // namespace gnss
