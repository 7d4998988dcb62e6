/*
 * Calls text helpers with fixed inputs and compares the answers with values written out by hand.
 * The table-driven tests walk a local array of rows, and SCOPED_TRACE puts the row's name or text
 * into a failure message. In some tables the calls sit in the rows and run while the array is
 * built; in others the loop makes the call. EXPECT lets the remaining rows run after a mismatch,
 * while ASSERT ends the test where the next lines would read a result that isn't there. The tests
 * share no mutable state, so they can run in any order.
 */
#include "foundation/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace foundation {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Pair = std::pair<std::string, std::string>;

// Copies both views into owned strings, so a table row keeps its texts after the call that
// produced them has ended.
Pair P(std::pair<std::string_view, std::string_view> p) {
  return {std::string(p.first), std::string(p.second)};
}

TEST(SizeTexts, ThreeReadersStayDistinct) {
  struct SuffixCase {
    const char* text;
    std::int64_t want;
    bool ok;
  };
  // The suffix multiplies a whole number by the 1024 passed below: "64k" is 64 * 1024 = 65536 and
  // "-3K" is -3072. Either letter case works and the suffix may be absent, but a suffix without
  // digits or with a fraction before it is an error.
  const SuffixCase suffix_cases[] = {
      {"64k", 65536, true}, {"5", 5, true},       {"2M", 2 * 1024 * 1024, true},
      {"1g", kGB, true},    {"-3K", -3072, true}, {"K", 0, false},
      {"", 0, false},       {"12x", 0, false},    {"1.5K", 0, false},
  };
  for (const auto& c : suffix_cases) {
    SCOPED_TRACE(c.text);
    const auto r = StrToNumSuffix(c.text, 1024);
    // Must be an ASSERT: if a row expected to succeed came back as an error, the *r below would
    // read a value that doesn't exist.
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    }
  }
  // The message quotes the input with its suffix still on, not the empty number left after "K" is
  // taken off.
  EXPECT_EQ(StrToNumSuffix("K", 1024).error().text,
            "strconv.ParseInt: parsing \"K\": invalid syntax");

  struct HumanCase {
    const char* text;
    std::int64_t want;
  };
  // Refusal is answered with 0, not an error, so a caller can't tell bad text from a size of zero.
  // A unit is required ("1024" gives 0) and "B" alone doesn't count as one. Fractions are allowed
  // here: 1.5 * 1024 = 1536. White space may stand before the unit or at the end, but not in
  // front.
  const HumanCase human_cases[] = {
      {"1.5K", 1536},     {"2 mb", 2097152}, {"10GB", 10737418240},
      {"1.5 kb", 1536},   {"1T", kTB},       {"1024", 0},
      {"K1", 0},          {"-1K", 0},        {" 1K", 0},
      {"1B", 0},          {"", 0},           {"1.5.5K", 0},
      {"1K\t\r\n", 1024}, {".5k", 512},
  };
  for (const auto& c : human_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HumanSizeStrToSize(c.text), c.want);
  }
}

TEST(IntegerTexts, Readers) {
  struct Case {
    const char* name;
    std::int64_t got;
    std::int64_t want;
  };
  // The default 7 differs from every successfully parsed value, so a 7 shows that the fallback was
  // taken. HexToInt has no fallback: 'G' goes through the letter formula, 71 - 55 = 16, and with
  // 17 digits the leading one is shifted out of 64 bits, which leaves 1.
  const Case cases[] = {
      {"decimal", StrToInt64Def("-12", 7), -12},
      {"plus sign", StrToInt64Def("+12", 7), 12},
      {"lower 0x", StrToInt64Def("0x1F", 7), 31},
      {"upper 0X refused", StrToInt64Def("0X1F", 7), 7},
      {"lone 0x", StrToInt64Def("0x", 7), 7},
      {"blank", StrToInt64Def(" 1", 7), 7},
      {"beyond int64", StrToInt64Def("9223372036854775808", 7), 7},
      {"int64 min", StrToInt64Def("-9223372036854775808", 7), INT64_MIN},
      {"int32 beyond", StrToIntDef("3000000000", 7), 7},
      {"int32", StrToIntDef("-2147483648", 7), -2147483648LL},
      {"hex to int", HexToInt("1aF"), 0x1AF},
      {"hex to int other chars", HexToInt("G"), 'G' - 55},
      {"hex to int empty", HexToInt(""), 0},
      {"hex to int wraps", HexToInt("10000000000000001"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  // Exact comparison is fine because 1.25, 1000 and 0.5 have exact binary forms. The whole text
  // must be a number: "1.2x" gives the default, not 1.2.
  EXPECT_EQ(StrToFloat64Def("1.25", 0), 1.25);
  EXPECT_EQ(StrToFloat64Def("1e3", 0), 1000);
  EXPECT_EQ(StrToFloat64Def("1.2x", -1), -1);
  EXPECT_EQ(StrToFloat32Def("0.5", 0), 0.5f);
}

TEST(Escaping, SqlAndJson) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  // EscapeJsonStr leaves "é" as it is but writes "中" as an escape, whereas EscapeJsonStrSimple
  // keeps "中". A character above U+FFFF becomes a surrogate pair: U+1F600 minus 0x10000 is 0xF600,
  // whose upper ten bits give D800 + 3D and lower ten DC00 + 200.
  const Case cases[] = {
      {"sql quote", EscapeSQLStr("it's"), "it''s"},
      {"json simple", EscapeJsonStrSimple("a\"b\\c\t\n\r\b\f中"), "a\\\"b\\\\c\\t\\n\\r\\b\\f中"},
      {"json keeps latin-1", EscapeJsonStr("é"), "é"},
      {"json cjk", EscapeJsonStr("中"), "\\u4E2D"},
      {"json astral", EscapeJsonStr("😀"), "\\uD83D\\uDE00"},
      {"json tab", EscapeJsonStr("\t"), "\\t"},
      {"json invalid byte", EscapeJsonStr("a\xFF"), "a\\uFFFD"},
      {"json ascii control kept", EscapeJsonStr("\x01"), "\x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// Characters shown as they are go over in runs; whatever ends a run, the limit is never passed
// and no character or escape is halved.
TEST(Escaping, LineSafeWithinALimit) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string out;
    std::size_t taken;
  };
  // The limit counts output bytes, while taken counts input bytes. In "ab北" with limit 4, the
  // three-byte character would bring the output to 5, so the call stops after 2. With "北\r" the
  // escape needs at least two bytes after the first three, so it is left out whole. Bytes of a
  // broken character are escaped one by one.
  const Case kCases[] = {
      {"ASCII and a tab whole", "a\tb c", 100, "a\tb c", 5},
      {"Chinese whole", "北京站", 100, "北京站", 9},
      {"Chinese then a C1 control", "北\xc2\x85x", 100, "北\\u0085x", 6},
      {"Chinese then a line separator", "北\xe2\x80\xa8", 100, "北\\u2028", 6},
      {"Chinese then a broken character", "北\xe4\xba", 100, "北\\xe4\\xba", 5},
      {"a character at the limit", "ab北", 4, "ab", 2},
      {"a four-byte character at the limit", "a\xf0\x9f\x98\x80", 4, "a", 1},
      {"a four-byte character that fits", "a\xf0\x9f\x98\x80", 5, "a\xf0\x9f\x98\x80", 5},
      {"an escape at the limit", "北\r", 4, "北", 3},
      {"a limit of nothing", "abc", 0, "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Text already in the string must survive, and it doesn't count towards the limit: the row
    // with limit 5 still adds five bytes after the "=".
    std::string out = "=";
    EXPECT_EQ(AppendLineSafe(out, c.text, c.limit), c.taken);
    EXPECT_EQ(out, "=" + c.out);
  }
}

TEST(HexTexts, BothWays) {
  const Bytes two = {0x01, 0xAB};
  EXPECT_EQ(Binary2Hex(two), "01AB");
  // The separator follows each byte, the last one included. The second argument is the number of
  // bytes to write, and 0 or a negative number means the whole buffer.
  EXPECT_EQ(BufToHexStr(two, 0, " "), "01 AB ");
  EXPECT_EQ(BufToHexStr(two, 1, " "), "01 ");
  EXPECT_EQ(BufToHexStr(two, -1, ","), "01,AB,");
  EXPECT_EQ(BufToHexStr({}, 0, " "), "");

  struct Case {
    const char* name;
    const char* text;
    Bytes want;
  };
  // Spaces and line ends go before the digits are paired, so "0a 1B\r\n2" reads as 0a, 1B and a
  // lone 2. The first bad pair ends the reading for good: the 02 after "zz" is not picked up.
  const Case cases[] = {
      {"blanks and line ends removed, lone digit dropped", "0a 1B\r\n2", {0x0A, 0x1B}},
      {"0x prefix is no hex pair", "0x12", {}},
      {"stops at a bad pair", "01zz02", {0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexStrToBuf(c.text), c.want);
  }

  Bytes seen;
  // The count includes the byte whose callback returned false, so stopping at 02 gives 2, not 1.
  EXPECT_EQ(RangeByteFromHexStr("01 02 03",
                                [&](std::uint8_t b) {
                                  seen.push_back(b);
                                  return b != 2;
                                }),
            2);
  EXPECT_EQ(seen, (Bytes{1, 2}));
  EXPECT_EQ(RangeByteFromHexStr("01\t02", [](std::uint8_t) { return true; }), 1);  // tab stops
}

TEST(Cutting, PrefixesAndSplits) {
  struct Case {
    const char* name;
    Pair got;
    Pair want;
  };
  // For CutPrefixByRune, n is how many separators to pass over: n = 1 cuts "a/b/c" at the second
  // slash, and the flag decides which side keeps it. If there are too few separators, the head is
  // empty and the tail holds the whole text. SplitNumericAndRemain does likewise for an
  // all-numeric text, so "12.5" comes back in the second half.
  const Case cases[] = {
      {"by rune n=1 include", P(CutPrefixByRune("a/b/c", 1, true, '/')), {"a/b/", "c"}},
      {"by rune n=1", P(CutPrefixByRune("a/b/c", 1, false, '/')), {"a/b", "/c"}},
      {"by rune n=2 missing", P(CutPrefixByRune("a/b/c", 2, true, '/')), {"", "a/b/c"}},
      {"first char hits without flag", P(CutPrefixByRune("/a", 0, false, '/')), {"", "/a"}},
      {"first char hits with flag", P(CutPrefixByRune("/a", 0, true, '/')), {"/", "a"}},
      {"multibyte rune", P(CutPrefixByRune("ab中cd", 0, false, U'中')), {"ab", "中cd"}},
      {"numeric and remain", P(SplitNumericAndRemain("1.5kb")), {"1.5", "kb"}},
      {"numeric second point", P(SplitNumericAndRemain("1.5.2")), {"1.5", ".2"}},
      {"numeric only", P(SplitNumericAndRemain("12.5")), {"", "12.5"}},
      {"numeric empty", P(SplitNumericAndRemain("")), {"", ""}},
      {"split2 first", P(Split2Str("a=b=c", "=")), {"a", "b=c"}},
      {"split2 none", P(Split2Str("abc", "=")), {"abc", ""}},
      {"split2 empty", P(Split2Str("", "=")), {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  const auto [rest, found] = CheckTrimPrefix("prefix-x", "prefix-");
  EXPECT_TRUE(found);
  EXPECT_EQ(rest, "x");
  EXPECT_FALSE(CheckTrimPrefix("x", "y").second);
}

TEST(Cutting, RangeStringSep2Pieces) {
  struct Case {
    const char* text;
    int stop_at;  // index whose callback returns false; -1 never
    std::vector<std::string> want;
    int want_count;
  };
  // An empty piece counts at the front or between separators, but a trailing separator adds none:
  // "a;b," has two pieces. Stopping at index 1 of "a,b,c" returns 2, since the piece that stopped
  // the walk is counted.
  const Case cases[] = {
      {"a,,b", -1, {"a", "", "b"}, 3}, {"a;b,", -1, {"a", "b"}, 2},
      {",a", -1, {"", "a"}, 2},        {"", -1, {}, 0},
      {"a,b,c", 1, {"a", "b"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> got;
    const int n = RangeStringSep2(
        c.text,
        [&](int i, std::string_view piece) {
          // Checked before the append, when the size of got equals the number of pieces already
          // seen.
          EXPECT_EQ(i, static_cast<int>(got.size()));
          got.emplace_back(piece);
          return i != c.stop_at;
        },
        ',', ';');
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(n, c.want_count);
  }
}

TEST(Cutting, GetBetweenAndPadding) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  // Padding widths count bytes, so filling "a" to width 2 takes only the first byte of "中".
  // LeftStr and CutIfMore count characters. CutIfMore adds its dots already when the length equals
  // the limit. DecimalToAny pads with zeros but never cuts: 300 is 12C in base 16, three digits
  // for a width of 2, hence "ERROR".
  const Case cases[] = {
      {"between i=0", GetBetween("a[1]b[2]", "[", "]", 0), "1"},
      {"between i=1", GetBetween("a[1]b[2]", "[", "]", 1), "2"},
      {"between i=2", GetBetween("a[1]b[2]", "[", "]", 2), ""},
      {"between unclosed", GetBetween("a[1", "[", "]", 0), ""},
      {"between long markers", GetBetween("<<x>><<y>>", "<<", ">>", 1), "y"},
      {"between empty markers", GetBetween("abc", "", "", 3), ""},
      {"suffix", AddSuffixForWidth("ab", 5, "xy"), "abxyx"},
      {"prefix", AddPrefixForWidth("ab", 5, "xy"), "xyxab"},
      {"empty pad is blank", AddSuffixForWidth("ab", 4, ""), "ab  "},
      {"longer text kept", AddPrefixForWidth("12345", 3, "0"), "12345"},
      {"pad cut inside a character", AddSuffixForWidth("a", 2, "中"), "a\xE4"},
      {"left chars", LeftStr("中文ab", 3), "中文a"},
      {"left more than there", LeftStr("ab", 5), "ab"},
      {"cut if more exact", CutIfMore("0123456789", 10), "0123456789..."},
      {"cut if more short", CutIfMore("012345678", 10), "012345678"},
      {"cut if more chars", CutIfMore("中文字", 2), "中文..."},
      {"combine", CombineIfNotEmpty("-", "x"), "-x"},
      {"combine empty", CombineIfNotEmpty("-", ""), ""},
      {"trim", std::string(Trim(" \t\r\nab c\n ")), "ab c"},
      {"multi space", ReplaceMultiSpace2One("a   b  c d"), "a b c d"},
      {"decimal to hex", DecimalToAny(10, 16, 2), "0A"},
      {"decimal zero", DecimalToAny(0, 16, 2), "00"},
      {"decimal too wide", DecimalToAny(300, 16, 2), "ERROR"},
      {"decimal binary", DecimalToAny(5, 2, 4), "0101"},
      {"decimal bad base", DecimalToAny(5, 1, 4), "ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Comparing, CaseInsensitive) {
  EXPECT_EQ(CompareIgnoreCase("ABC", "abc"), 0);
  EXPECT_EQ(CompareIgnoreCase("abc", "ABD"), -1);
  EXPECT_EQ(CompareIgnoreCase("b", "A"), 1);
  EXPECT_EQ(CompareIgnoreCase("ÄÖ", "äö"), 0);  // Unicode, not only ASCII
  // Holds "beta" and "BETA" so the two searches differ: ignoring case stops at index 1, the exact
  // one goes on to 2. Note that they take the list and the text in opposite order.
  const std::vector<std::string> list = {"Alpha", "beta", "BETA"};
  EXPECT_EQ(StrIndexIgnoreCase("BETA", list), 1);
  EXPECT_EQ(StrIndexIgnoreCase("gamma", list), -1);
  EXPECT_EQ(StrIndex(list, "BETA"), 2);
  EXPECT_EQ(StrIndex(list, "alpha"), -1);
}

TEST(RegexReplace, GroupsAndErrors) {
  struct Case {
    const char* name;
    const char* text;
    const char* expr;
    const char* repl;
    const char* want;
  };
  // In "a|ab" the first alternative wins, not the longest, so "abab" becomes "XbXb". An empty
  // match counts at each position, the end included, but not directly after a non-empty match: in
  // "baaac" the run "aaa" gives one dash and none is added before "c".
  const Case cases[] = {
      {"numbered", "a1b22", "([a-z])([0-9]+)", "$2$1", "1a22b"},
      {"braced", "ab", "(a)", "${1}x", "axb"},
      {"named", "k=v", "(?P<key>\\w+)=(?P<val>\\w+)", "${val}:${key}", "v:k"},
      {"name runs on", "ab", "(a)", "$1x", "b"},  // "$1x" names group "1x", which is empty
      {"dollar escape", "a", "a", "$$", "$"},
      {"leftmost first", "abab", "a|ab", "X", "XbXb"},
      {"empty matches", "abc", "x*", "-", "-a-b-c-"},
      {"empty after match", "baaac", "a*", "-", "-b-c-"},
      {"no match", "abc", "z", "y", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = ReplaceReg(c.text, c.expr, c.repl);
    // The error text is read only when the assertion fails, which is the one case where r holds an
    // error.
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(*r, c.want);
  }
  const auto bad = ReplaceReg("abc", "(a", "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text.starts_with("error parsing regexp: ")) << bad.error().text;
}

TEST(Numbers, RemainderAndRounding) {
  struct Case {
    const char* name;
    double got;
    double want;
  };
  // Cfmod takes the sign of its first argument: -7 is -2 * 3 - 1. Rounding works on the scaled
  // double: 1.005 * 100 comes out just under 100.5, so the result is 1.0. Negative places round
  // left of the point: 1234 becomes 123.4, then 123, then 1230.
  const Case cases[] = {
      {"cfmod negative a", Cfmod(-7, 3), -1},
      {"cfmod negative b", Cfmod(7, -3), 1},
      {"cfmod plain", Cfmod(7.5, 2), 1.5},
      {"round half up", Round64(1.25, 1), 1.3},
      {"round half away", Round64(-0.5, 0), -1},
      {"round product as double", Round64(1.005, 2), 1.0},
      {"round to tens", Round64(1234.0, -1), 1230},
      {"round whole", Round64(2.5, 0), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Allows for the last bits of values such as 1.3, yet is far too small to hide a wrong
    // rounding step.
    EXPECT_NEAR(c.got, c.want, 1e-12);
  }
  // NaN equals nothing, itself included, so these two can't be rows of the table above.
  EXPECT_TRUE(std::isnan(Cfmod(1, 0)));
  EXPECT_TRUE(std::isnan(Cfmod(0, 0)));
}

TEST(RandomTexts, AlphabetsAndLengths) {
  const std::string hex = RandHexString(64);
  EXPECT_EQ(hex.size(), 64u);
  // npos means that no character falls outside the alphabet, here upper-case digits only.
  EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  const std::string key = RandKeyString(64);
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
  // The draws are random, so the loop samples the range and doesn't prove it.
  for (int i = 0; i < 50; ++i) {
    const double v = RandFloat64(10);
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 9.9);
  }
  // The address changes from run to run, so only its prefix can be checked.
  EXPECT_TRUE(ObjectHexAddr(&hex).starts_with("0x"));
  EXPECT_TRUE(IsHexChar('f'));
  EXPECT_FALSE(IsHexChar('g'));
  EXPECT_EQ(HexValue('F'), 15);
  EXPECT_EQ(HexValue('b'), 11);
}

}  // namespace
}  // namespace foundation
