/*
 * Checks the per-system signal lists behind the "SYS / # / OBS TYPES" lines of a RINEX header.
 * Codes or numeric signal ids are added to a list object, and the printed text is compared whole
 * with lines built by Label, so order, counts, padding and line breaks are all pinned.
 * RinexHeaderEx is fed code strings or MSM headers; RinexHeader is fed ids and can also read its
 * lists back from header text. Each added signal stands for four types, C, L, D and S, so the
 * printed count is four times the number of signals.
 */
#include "gnss/rinex_signal_lists.h"

#include <gtest/gtest.h>

#include <array>

#include <string>
#include <utility>
#include <vector>

namespace gnss {
namespace {

// Pads the body to 60 columns so the label starts at column 61. resize would also cut a longer
// body; a full line of 13 types takes 6 + 13 * 4 = 58 columns and fits.
std::string Label(std::string body) {
  body.resize(60, ' ');
  return body + "SYS / # / OBS TYPES\n";
}

// One run of adds, made in the order listed, and the exact text expected afterwards. Systems are
// numbered 1 GPS, 2 GLONASS, 3 Galileo, 4 SBAS, 5 QZSS and 6 BeiDou.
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
    // The answers are ignored here, so a refused add shows only by its absence from the printed
    // text.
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
  // 13 codes give 52 types, exactly 4 lines of 13, so no empty continuation line may follow. 25
  // codes give 100 types: 7 full lines and one of 9, with a three-digit count.
  const Case kCases[] = {{"13 codes, four full lines", 13, 4, "   52"},
                         {"25 codes, count 100", 25, 8, "  100"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RinexHeaderEx h;
    for (int i = 0; i < c.codes; ++i) {
      // The first letter runs from A up to Y, so every code is distinct and none is refused as a
      // repeat.
      ASSERT_TRUE(h.CheckAddSign(6, std::string(1, static_cast<char>('A' + i)) + "X"));
    }
    const std::string text = h.PrintSignHeader();
    std::size_t lines = 0;
    // Relies on every line ending in a newline: without one, npos + 1 wraps to 0 and the walk
    // starts again.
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
  // The repeat and the refused systems must leave the lists as they were.
  EXPECT_EQ(h.GHeader, std::vector<std::string>{"1C"});
  EXPECT_TRUE(h.CHeader.empty() && h.GloHeader.empty() && h.EHeader.empty() && h.JHeader.empty());
}

TEST(RinexHeaderTest, IdsPrintAsTheirCodes) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> gps_ids;
    std::string want;
  };
  // An id with no code prints as its number, and one beyond the 32 signal slots prints as ER, so
  // the count still matches the types on the line.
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

// The fields of an MSM header that the lists read.
struct MsmHeader {
  std::uint8_t Sys = 0;
  std::uint8_t SigN = 0;
  // Only the first SigN entries count; the rest stay 0.
  std::array<std::uint8_t, 32> Sigs{};
};

// Takes at most 32 ids, the size of Sigs.
MsmHeader Msm(std::uint8_t sys, std::vector<std::uint8_t> sigs) {
  MsmHeader h;
  h.Sys = sys;
  h.SigN = static_cast<std::uint8_t>(sigs.size());
  for (std::size_t k = 0; k < sigs.size(); ++k) h.Sigs[k] = sigs[k];
  return h;
}

TEST(RinexHeaderExTest, CheckAddMsmHeaderAddsTheCodesOfTheIds) {
  const struct {
    const char* name;
    std::vector<MsmHeader> headers;
    // The expected answer for each header, index by index, so it must be as long as headers.
    std::vector<bool> added;
    std::string want;
  } kCases[] = {
      {"GPS ids 2, 16, 23 give 1C, 2L, 5Q", {Msm(1, {2, 16, 23})}, {true},
       Label("G   12 C1C L1C D1C S1C C2L L2L D2L S2L C5Q L5Q D5Q S5Q")},
      {"a repeat adds nothing, a new id adds", {Msm(3, {2}), Msm(3, {2}), Msm(3, {2, 23})},
       {true, false, true}, Label("E    8 C1C L1C D1C S1C C5Q L5Q D5Q S5Q")},
      // GPS id 1 has no code: an empty entry would count four types and print none.
      {"an id without a code adds nothing", {Msm(1, {1})}, {false}, ""},
      {"SBAS has no list", {Msm(4, {2})}, {false}, ""},
      {"only the first SigN ids", {[] {
         // Id 8 stays in the array but lies past SigN, so only id 2 may add its code.
         auto h = Msm(2, {2, 8});
         h.SigN = 1;
         return h;
       }()},
       {true}, Label("R    4 C1C L1C D1C S1C")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // One object takes all headers of a case, which is what makes the second identical header a
    // repeat.
    RinexHeaderEx lists;
    for (std::size_t k = 0; k < c.headers.size(); ++k) {
      EXPECT_EQ(lists.CheckAddMsmHeader(c.headers[k]), c.added[k]) << k;
    }
    EXPECT_EQ(lists.PrintSignHeader(), c.want);
  }
}

TEST(RinexHeaderTest, ReadSignHeaderGivesBackThePrintedLists) {
  RinexHeader lists;
  // Eleven ids make 44 types over four lines, so reading back has to follow continuation lines. Id
  // 5 has no code and must be recovered from its printed number, in last place as added.
  for (std::uint8_t id : {2, 3, 9, 10, 15, 16, 17, 22, 23, 24, 5}) lists.CheckAddSign(1, id);
  for (std::uint8_t id : {2, 8}) lists.CheckAddSign(2, id);
  for (std::uint8_t id : {2, 14}) lists.CheckAddSign(6, id);
  const std::string header = "     3.04           OBSERVATION DATA    M                   RINEX VERSION / TYPE\n" +
                             lists.PrintSignHeader() +
                             "                                                            END OF HEADER\n";
  RinexHeader back;
  ASSERT_TRUE(back.ReadSignHeader(header));
  EXPECT_EQ(back.GHeader, lists.GHeader);
  EXPECT_EQ(back.GloHeader, lists.GloHeader);
  EXPECT_EQ(back.CHeader, lists.CHeader);
  EXPECT_TRUE(back.EHeader.empty());
  EXPECT_EQ(back.PrintSignHeader(), lists.PrintSignHeader());

  RinexHeader none;
  EXPECT_FALSE(none.ReadSignHeader("kept\n"));
  RinexHeader bad;
  // ER does not say which id it came from, so the text cannot be read back.
  EXPECT_FALSE(bad.ReadSignHeader(Label("G    4 CER LER DER SER")));
}

// BeiDou 1D, 1P and 1X sit at two ids each; a stream's B1C comes under the later ones, and
// records appended under a header read back must find them in the same columns.
TEST(RinexHeaderTest, ReadSignHeaderTakesTheBeiDouIdsInUse) {
  RinexHeader lists;
  for (std::uint8_t id : {2, 30, 31, 32}) lists.CheckAddSign(6, id);
  RinexHeader back;
  ASSERT_TRUE(back.ReadSignHeader(lists.PrintSignHeader()));
  // Compares the lists and not the printed text, which would be the same for either id of a shared
  // code.
  EXPECT_EQ(back.CHeader, lists.CHeader);
}

}  // namespace
}  // namespace gnss
