#include "foundation/ranges.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace foundation {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(MultiIntSectionTest, ParseAndLookUp) {
  struct Probe {
    std::int64_t v;
    std::string want_text;
    int want_index;
  };
  struct Case {
    const char* name;
    const char* text;
    int want_count;
    std::string want_string;
    std::vector<Probe> probes;
  };
  const Case kCases[] = {
      {"empty text", "", 0, "", {{0, "", -1}, {7, "", -1}}},
      {"ranges and singles, trailing comma and blanks",
       "1004~1012, 1019,1033 , ",
       3,
       "1004-1012,1019-<nil>,1033-<nil>",
       {{1004, "1004~1012", 0}, {1010, "1004~1012", 0}, {1012, "1004~1012", 0},
        {1013, "", -1}, {1019, "1019", 1}, {1033, "1033", 2}}},
      {"open end holds nothing", "5~", 1, "5-0", {{5, "", -1}, {6, "", -1}, {0, "", -1}}},
      {"open start runs from 0", "~5", 1, "0-5", {{0, "~5", 0}, {5, "~5", 0}, {6, "", -1}}},
      {"hex single", "0x10", 1, "16-<nil>", {{16, "0x10", 0}}},
      {"tabs trimmed from pieces, empty pieces skipped", "\t7\t,,8", 2, "7-<nil>,8-<nil>",
       {{7, "7", 0}, {8, "8", 1}}},
      {"unreadable reads 0", "abc", 1, "0-<nil>", {{0, "abc", 0}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MultiIntSection s;
    s.Parse(c.text);
    EXPECT_EQ(s.Count(), c.want_count);
    EXPECT_EQ(s.String(), c.want_string);
    for (const auto& p : c.probes) {
      SCOPED_TRACE(p.v);
      EXPECT_EQ(s.IsIn(p.v), p.want_text);
      EXPECT_EQ(s.IndexVal(p.v), p.want_index);
    }
  }
}

TEST(MultiIntSectionTest, ParseReplacesContent) {
  MultiIntSection s;
  s.Parse("1,2,3");
  s.Parse("9");
  EXPECT_EQ(s.Count(), 1);
  EXPECT_EQ(s.IsIn(1), "");
}

TEST(MultiTimeSectionTest, ParseAndLookUp) {
  struct Probe {
    Duration d;
    std::string want;
  };
  struct Case {
    const char* name;
    const char* text;
    int want_count;
    std::string want_string;
    std::vector<Probe> probes;
  };
  const Case kCases[] = {
      {"comma list with both separators",
       "08:00-12:00,14:00~18:30",
       2,
       "8h0m0s-12h0m0s,14h0m0s-18h30m0s",
       {{hours(12), "08:00-12:00"}, {hours(8), "08:00-12:00"}, {hours(13), ""},
        {hours(18) + minutes(30), "14:00~18:30"}, {hours(18) + minutes(31), ""}}},
      {"semicolons when no comma", "08:00;12:00-13:00", 2, "8h0m0s-0s,12h0m0s-13h0m0s",
       {{hours(8), "08:00"}, {hours(7), ""}}},
      {"blanks when neither", "08:00-09:00 10:00-11:00", 2,
       "8h0m0s-9h0m0s,10h0m0s-11h0m0s",
       {{hours(9) + minutes(30), ""}, {hours(10) + minutes(30), "10:00-11:00"}}},
      {"lone start runs to midnight", "22:00", 1, "22h0m0s-0s",
       {{hours(22), "22:00"}, {hours(23) + minutes(59), "22:00"}, {hours(21), ""}}},
      {"midnight start is open", "00:00-06:00", 1, "0s-6h0m0s",
       {{Duration::zero(), "00:00-06:00"}, {hours(6), "00:00-06:00"},
        {hours(6) + seconds(1), ""}}},
      {"midnight end is open", "06:00-00:00", 1, "6h0m0s-0s",
       {{hours(6), "06:00-00:00"}, {hours(23), "06:00-00:00"}, {hours(5), ""}}},
      {"start after end wraps past midnight", "22:00-06:00", 1, "22h0m0s-6h0m0s",
       {{hours(23), "22:00-06:00"}, {hours(2), "22:00-06:00"}, {hours(6), "22:00-06:00"},
        {hours(22), "22:00-06:00"}, {hours(12), ""}, {hours(21), ""}}},
      {"duration texts", "1h30m-2h", 1, "1h30m0s-2h0m0s", {{hours(1) + minutes(45), "1h30m-2h"}}},
      {"empty text", "", 0, "", {{hours(1), ""}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MultiTimeSection s;
    s.Parse(c.text);
    EXPECT_EQ(s.Count(), c.want_count);
    EXPECT_EQ(s.String(), c.want_string);
    for (const auto& p : c.probes) {
      SCOPED_TRACE(DurationStr(p.d));
      EXPECT_EQ(s.IsIn(p.d), p.want);
    }
    MultiTimeSection again;
    again.Parse(s.String());
    EXPECT_EQ(again.String(), c.want_string);
  }
}

TEST(MultiTimeSectionTest, RandomSecondsMoveOnlyClosedBounds) {
  MultiTimeSection s;
  s.Parse("00:00-06:00,08:00-09:00");
  s.AddRandSecForStart(60);
  s.AddRandSecForEnd(60);
  EXPECT_EQ(s.IsIn(Duration::zero()), "00:00-06:00");  // open start stays open
  EXPECT_EQ(s.IsIn(hours(6)), "00:00-06:00");
  EXPECT_EQ(s.IsIn(hours(6) + seconds(60)), "");
  EXPECT_EQ(s.IsIn(hours(8) - seconds(1)), "");
  EXPECT_EQ(s.IsIn(hours(8) + seconds(60)), "08:00-09:00");
  EXPECT_EQ(s.IsIn(hours(9)), "08:00-09:00");
}

}  // namespace
}  // namespace foundation
