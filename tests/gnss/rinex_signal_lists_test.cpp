#include "gnss/rinex_signal_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace gnss {
namespace {

std::string Label(std::string body) {
  body.resize(60, ' ');
  return body + "SYS / # / OBS TYPES\n";
}

struct PrintCase {
  const char* name;
  std::vector<std::pair<std::uint8_t, std::string>> adds;
  std::string want;
};

TEST(RinexHeaderExTest, PrintsLinesBySystemOrder) {
  const PrintCase kCases[] = {
      {"one code", {{1, "1C"}}, Label("G    4 C1C L1C D1C S1C")},
      {"four gps codes continue on a second line",
       {{1, "1C"}, {1, "2W"}, {1, "2S"}, {1, "5Q"}},
       Label("G   16 C1C L1C D1C S1C C2W L2W D2W S2W C2S L2S D2S S2S C5Q") +
           Label("       L5Q D5Q S5Q")},
      {"systems print BeiDou, GPS, GLONASS, Galileo, QZSS whatever the order filled",
       {{5, "1C"}, {3, "1C"}, {2, "1C"}, {1, "1C"}, {6, "2I"}},
       Label("C    4 C2I L2I D2I S2I") + Label("G    4 C1C L1C D1C S1C") +
           Label("R    4 C1C L1C D1C S1C") + Label("E    4 C1C L1C D1C S1C") +
           Label("J    4 C1C L1C D1C S1C")},
      {"nothing", {}, ""},
      {"sbas, system 0 and repeats are refused", {{4, "1C"}, {0, "1C"}, {3, "5Q"}, {3, "5Q"}},
       Label("E    4 C5Q L5Q D5Q S5Q")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RinexHeaderEx h;
    for (const auto& [sys, code] : c.adds) h.CheckAddSign(sys, code);
    EXPECT_EQ(h.PrintSignHeader(), c.want);
  }
}

TEST(RinexHeaderExTest, LongListsFillWholeLinesAndWideCounts) {
  struct Case {
    const char* name;
    int codes;
    std::size_t lines;
    std::string count_cols;  // columns 2 to 6
  };
  const Case kCases[] = {{"13 codes, four full lines", 13, 4, "   52"},
                         {"25 codes, count 100", 25, 8, "  100"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RinexHeaderEx h;
    for (int i = 0; i < c.codes; ++i) {
      ASSERT_TRUE(h.CheckAddSign(6, std::string(1, static_cast<char>('A' + i)) + "X"));
    }
    const std::string text = h.PrintSignHeader();
    std::size_t lines = 0;
    for (std::size_t pos = 0; pos < text.size(); pos = text.find('\n', pos) + 1) {
      const std::string line = text.substr(pos, text.find('\n', pos) - pos);
      EXPECT_EQ(line.size(), 79u);
      EXPECT_EQ(line.substr(60), "SYS / # / OBS TYPES");
      ++lines;
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(text.substr(1, 5), c.count_cols);
  }
}

TEST(RinexHeaderExTest, AddAnswersWhetherAdded) {
  RinexHeaderEx h;
  EXPECT_TRUE(h.CheckAddSign(1, "1C"));
  EXPECT_FALSE(h.CheckAddSign(1, "1C"));
  EXPECT_FALSE(h.CheckAddSign(4, "1C"));
  EXPECT_FALSE(h.CheckAddSign(0, "1C"));
  EXPECT_EQ(h.GHeader, std::vector<std::string>{"1C"});
  EXPECT_TRUE(h.CHeader.empty() && h.GloHeader.empty() && h.EHeader.empty() && h.JHeader.empty());
}

TEST(RinexHeaderTest, IdsPrintAsTheirCodes) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> gps_ids;
    std::string want;
  };
  const Case kCases[] = {
      {"table codes", {2, 10, 15, 23},
       Label("G   16 C1C L1C D1C S1C C2W L2W D2W S2W C2S L2S D2S S2S C5Q") +
           Label("       L5Q D5Q S5Q")},
      {"id without code prints its number", {5}, Label("G    4 C5 L5 D5 S5")},
      {"id above 32", {40}, Label("G    4 CER LER DER SER")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RinexHeader h;
    for (auto id : c.gps_ids) h.CheckAddSign(1, id);
    EXPECT_EQ(h.PrintSignHeader(), c.want);
  }
}

TEST(RinexHeaderTest, SortSignLeavesQzssAsAdded) {
  RinexHeaderEx h;
  for (const char* code : {"5Q", "1C", "2W"}) {
    h.CheckAddSign(1, code);
    h.CheckAddSign(5, code);
  }
  h.SortSign(1);
  h.SortSign(5);
  EXPECT_EQ(h.GHeader, (std::vector<std::string>{"1C", "2W", "5Q"}));
  EXPECT_EQ(h.JHeader, (std::vector<std::string>{"5Q", "1C", "2W"}));
}

}  // namespace
}  // namespace gnss
