// Reading and writing JSON text: the built-in plug-in list, every reader error, numbers,
// date-times, the indented form and the three text modes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "support/local_zone.h"
#include "support/temp_dir.h"

namespace foundation {
namespace {

// Not valid JSON as it stands: the value of obs-interval is an unquoted marker that Filled must
// replace first. The name bds-sig-wlX occurs three times in one object, which tests that
// duplicates survive.
constexpr std::string_view kPluginList =
    "\t[\r\n"
    "\t\t{\r\n"
    "\t\t\t\"id\":\"fatal-log\",\r\n"
    "\t\t\t\"type\":\"core.fatal.log\",\r\n"
    "\t\t\t\"conf\":{\r\n"
    "\t\t\t\t\"filename\":\"$approot$/log/fatal-#yyyy##mm##dd#.log\"\r\n"
    "\t\t\t}\r\n"
    "\t\t},\r\n"
    "\t\t{\r\n"
    "\t\t\t\"id\":\"applog\",\r\n"
    "\t\t\t\"type\":\"core.sflogger.filelogger\",\r\n"
    "\t\t\t\"conf\":{\r\n"
    "\t\t\t\t\"filename\":\"$approot$/log/app.log\",\r\n"
    "\t\t\t\t\"format\":\"[%D %T] [%L] %M (%S)\\r\\n\",\r\n"
    "\t\t\t\t\"loglvl\":\"DEBUG\",\r\n"
    "\t\t\t\t\"loglvlop\":\">=\",\r\n"
    "\t\t\t\t\"maxfilesize\":\"50M\"\r\n"
    "\t\t\t}\r\n"
    "\t\t},\r\n"
    "\t\t{\r\n"
    "\t\t\t\"id\":\"UZRAWFile\",\r\n"
    "\t\t\t\"type\":\"sys.raw.file.reader\",\r\n"
    "\t\t\t\"conf\":{\r\n"
    "\t\t\t\t\"filename\":\"$$srcfile$$\",\r\n"
    "\t\t\t\t\"output\":{\"id\":\"quorvane\",\"topic\":\"UZ-RAW\"}\r\n"
    "\t\t\t}\r\n"
    "\t\t},\r\n"
    "\t\t{\r\n"
    "\t\t\t\"id\":\"quorvane\",\r\n"
    "\t\t\t\"type\":\"gnss.utils.quorvane\",\r\n"
    "\t\t\t\"conf\":{\r\n"
    "\t\t\t\t\"navisys-filter\":\"GRCEJ\",\r\n"
    "\t\t\t\t\"bd3-enable\":1,\r\n"
    "\t\t\t\t\"syncflag\":1,\r\n"
    "\t\t\t\t\"bds-sig-wlX\":\"2I,7I,6I,8I\",\r\n"
    "\t\t\t\t\"bds-sig-wlX\":\"1P,8P\",\r\n"
    "\t\t\t\t\"bds-sig-wlX\":\"2I,7I\",\r\n"
    "\t\t\t\t\"gps-sig-wlX\":\"1C,2W\",\r\n"
    "\t\t\t\t\"glo-sig-wlX\":\"1C,2P\",\r\n"
    "\t\t\t\t\"glo-sig-fixedX\":\"1P,2C\",\r\n"
    "\t\t\t\t\"gal-sig-wlX\":\"\",\r\n"
    "\t\t\t\t\"obs-interval\":$$obs-interval$$,\r\n"
    "\t\t\t\t\"obs-file-fmt\":\"$$obs-file-fmt$$\"\r\n"
    "\t\t\t}\r\n"
    "\t\t}\r\n"
    "\t]";

// What the indented writer must produce from the filled list: two blanks a level, CR LF line ends,
// and the one-line output object spread over several lines. The 30 is the value put in by Filled.
constexpr std::string_view kPluginListIndented =
    "[\r\n"
    "  {\r\n"
    "    \"id\":\"fatal-log\",\r\n"
    "    \"type\":\"core.fatal.log\",\r\n"
    "    \"conf\":{\r\n"
    "      \"filename\":\"$approot$/log/fatal-#yyyy##mm##dd#.log\"\r\n"
    "    }\r\n"
    "  },\r\n"
    "  {\r\n"
    "    \"id\":\"applog\",\r\n"
    "    \"type\":\"core.sflogger.filelogger\",\r\n"
    "    \"conf\":{\r\n"
    "      \"filename\":\"$approot$/log/app.log\",\r\n"
    "      \"format\":\"[%D %T] [%L] %M (%S)\\r\\n\",\r\n"
    "      \"loglvl\":\"DEBUG\",\r\n"
    "      \"loglvlop\":\">=\",\r\n"
    "      \"maxfilesize\":\"50M\"\r\n"
    "    }\r\n"
    "  },\r\n"
    "  {\r\n"
    "    \"id\":\"UZRAWFile\",\r\n"
    "    \"type\":\"sys.raw.file.reader\",\r\n"
    "    \"conf\":{\r\n"
    "      \"filename\":\"$$srcfile$$\",\r\n"
    "      \"output\":{\r\n"
    "        \"id\":\"quorvane\",\r\n"
    "        \"topic\":\"UZ-RAW\"\r\n"
    "      }\r\n"
    "    }\r\n"
    "  },\r\n"
    "  {\r\n"
    "    \"id\":\"quorvane\",\r\n"
    "    \"type\":\"gnss.utils.quorvane\",\r\n"
    "    \"conf\":{\r\n"
    "      \"navisys-filter\":\"GRCEJ\",\r\n"
    "      \"bd3-enable\":1,\r\n"
    "      \"syncflag\":1,\r\n"
    "      \"bds-sig-wlX\":\"2I,7I,6I,8I\",\r\n"
    "      \"bds-sig-wlX\":\"1P,8P\",\r\n"
    "      \"bds-sig-wlX\":\"2I,7I\",\r\n"
    "      \"gps-sig-wlX\":\"1C,2W\",\r\n"
    "      \"glo-sig-wlX\":\"1C,2P\",\r\n"
    "      \"glo-sig-fixedX\":\"1P,2C\",\r\n"
    "      \"gal-sig-wlX\":\"\",\r\n"
    "      \"obs-interval\":30,\r\n"
    "      \"obs-file-fmt\":\"$$obs-file-fmt$$\"\r\n"
    "    }\r\n"
    "  }\r\n"
    "]";

// The text with every blank, tab, CR and LF outside quoted texts removed: the compact form of a
// text that holds no escapes the writer would change.
std::string StripLayout(std::string_view s) {
  std::string out;
  bool in_text = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_text) {
      out.push_back(c);
      if (c == '\\') {
        // An escaped character is copied together with its backslash, so that \" does not end the
        // text. This reads one character ahead, so the input must not end in a backslash.
        out.push_back(s[++i]);
      } else if (c == '"') {
        in_text = false;
      }
    } else if (c == '"') {
      in_text = true;
      out.push_back(c);
    } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      out.push_back(c);
    }
  }
  return out;
}

std::string Filled(std::string_view list) {
  std::string s(list);
  // 16 is the length of the marker: 12 letters and hyphens plus two dollar signs at either end. If
  // the marker were absent, find would return npos and replace would throw std::out_of_range. The
  // obs-file-fmt marker stays, since it sits inside quotes and is ordinary text.
  s.replace(s.find("$$obs-interval$$"), 16, "30");
  return s;
}

// Failure is recorded with the reader's error text, and the test goes on with a default
// SuperValue.
SuperValue MustParse(std::string_view json) {
  auto v = NewSVFromBuf(json);
  EXPECT_TRUE(v.has_value()) << json << " -> " << (v ? "" : v.error().text);
  return v ? *v : SuperValue();
}

TEST(SuperValueRead, BuiltInPluginListKeepsDuplicatesAndWritesBackExactly) {
  // Pins the length, so that an accidental edit of the long literal shows up here before the
  // comparisons below.
  ASSERT_EQ(kPluginList.size(), 983u);
  const std::string text = Filled(kPluginList);
  const SuperValue list = MustParse(text);
  ASSERT_EQ(list.Count(), 4);
  const SuperValue conf = list.ValueByPath("3.conf");
  std::vector<std::string> wl;
  // Range visits duplicates one by one in source order, while a lookup by name, as in AsString
  // below, stops at the first. Returning true keeps the walk going.
  conf.Range([&](std::string_view name, const SuperValue& v) {
    if (name == "bds-sig-wlX") wl.push_back(v.String());
    return true;
  });
  EXPECT_EQ(wl, (std::vector<std::string>{"2I,7I,6I,8I", "1P,8P", "2I,7I"}));
  EXPECT_EQ(conf.AsString("bds-sig-wlX", ""), "2I,7I,6I,8I");
  EXPECT_EQ(conf.ValueByName("obs-interval").Kind(), SVKind::kInteger);
  EXPECT_EQ(conf.AsInt("obs-interval", -1), 30);
  EXPECT_EQ(list.StringByPath("1.conf.format", ""), "[%D %T] [%L] %M (%S)\r\n");
  EXPECT_EQ(list.StringByPath("2.conf.output.topic", ""), "UZ-RAW");

  const std::string compact = list.AsJSONBytes(true);
  const std::string indented = list.AsJSONBytes(false);
  // Comparing with the stripped source works because the list is pure ASCII and its escapes are
  // ones the writer emits in the same form.
  EXPECT_EQ(compact, StripLayout(text));
  EXPECT_EQ(indented, kPluginListIndented);
  // Each form reads back into a tree that writes both forms byte for byte again.
  for (const std::string& form : {compact, indented}) {
    const SuperValue again = MustParse(form);
    EXPECT_EQ(again.AsJSONBytes(true), compact);
    EXPECT_EQ(again.AsJSONBytes(false), indented);
  }
}

TEST(SuperValueRead, ErrorTexts) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // The message quotes the unread text from the point where the reader stopped, cut to 32 bytes:
  // "[1,]" stops at "]", while input that simply ends gives an empty excerpt. Blanks before the
  // offending character are already skipped, so "[1 2]" reports "2]". The first two cases take
  // another message with the whole input: a lone number that runs to the very end is refused,
  // although "123 " with a blank after it is accepted.
  const Case cases[] = {
      {"lone number at the end", "123", "JSON解析异常, 数据:123"},
      {"lone negative decimal", "-1.5", "JSON解析异常, 数据:-1.5"},
      {"empty input", "", "解析在数据处发生错误：无效的Json格式"},
      {"blanks only", " \r\n", "解析在数据处发生错误：无效的Json格式"},
      {"bad first character", "@{}", "解析在数据@{}处发生错误：无效的Json格式"},
      {"comma before bracket", "[1,]", "解析在数据]处发生错误：无效的Json格式"},
      {"object not closed", "{\"a\":1", "解析在数据处发生错误：缺少对象的结束返回符}"},
      {"array not closed", "[1,2", "解析在数据处发生错误：缺少数组结构的结束返回符]"},
      {"name unquoted", "{a:1}", "解析在数据a:1}处发生错误：缺少键值开始的\""},
      {"comma before brace", "{\"a\":1,}", "解析在数据}处发生错误：缺少键值开始的\""},
      {"name not closed", "{\"a", "解析在数据处发生错误：缺少键值结束的\""},
      {"colon missing", "{\"a\" 1}", "解析在数据1}处发生错误：缺少键值分隔符："},
      {"comma missing in object", "{\"a\":1 \"b\":2}",
       "解析在数据\"b\":2}处发生错误：缺少值分隔符,"},
      {"comma missing in array", "[1 2]", "解析在数据2]处发生错误：缺少值分隔符,"},
      {"text not closed", "[\"abc", "解析在数据处发生错误：缺少字符串结束\""},
      {"left over", "[1] x", "解析在数据x处发生错误：未知的错误"},
      {"lone minus", "[-]", "解析在数据-]处发生错误：未知的错误"},
      {"bad word", "[nul]", "解析在数据nul]处发生错误：未知的错误"},
      {"bad escape", "[\"a\\x\"]", "解析在数据\\x\"]处发生错误：未知的错误"},
      {"comment", "{/*c*/}", "解析在数据/*c*/}处发生错误：缺少键值开始的\""},
      {"excerpt is 32 bytes", "[1 " + std::string(40, 'x'),
       "解析在数据" + std::string(32, 'x') + "处发生错误：缺少值分隔符,"},
      {"nesting too deep", std::string(1100, '['),
       "解析在数据" + std::string(32, '[') + "处发生错误：未知的错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = NewSVFromBuf(c.input);
    // Must be an ASSERT, because error() may be read only when there is no value.
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().text, c.want);
  }
}

TEST(SuperValueRead, ValuesAndTheirCompactForm) {
  struct Case {
    const char* name;
    const char* input;
    const char* compact;
  };
  // Whole numbers within int64 stay exact; 12345678901234567890 does not fit, becomes a double and
  // is written with 17 digits and zeros. Runs of number characters that form no number, such as
  // 1-2, read as 0 without an error. A date loses its milliseconds, so 1700000000123 comes back as
  // 1700000000000, and a count of 9 digits is taken as seconds, so 170000000 comes back multiplied
  // by 1000. Anything but digits between the parentheses leaves the value a text.
  const Case cases[] = {
      {"number after a blank", "123 ", "123"},
      {"decimals in double precision", "{\"a\":1.5,\"b\":0.1,\"e\":1e5,\"d\":-7}",
       "{\"a\":1.5,\"b\":0.1,\"e\":100000,\"d\":-7}"},
      {"coordinates keep decimetres", "[6378137.123,-2148744.387]",
       "[6378137.123,-2148744.387]"},
      {"exponent forms", "[-2.5E-3,1e+2,2e21]", "[-0.0025,100,2000000000000000000000]"},
      {"too large for 64 bits", "[12345678901234567890]", "[12345678901234567000]"},
      {"int64 limits", "[9223372036854775807,-9223372036854775808]",
       "[9223372036854775807,-9223372036854775808]"},
      {"not a JSON number reads 0", "[+5,1-2,1.2.3]", "[0,0,0]"},
      {"words", " [true , false,null ] ", "[true,false,null]"},
      {"escapes decoded", "[\"\\u0041\\n\\/\\\"\\\\\"]", "[\"A\\n/\\\"\\\\\"]"},
      {"surrogate pair", "[\"\\uD83D\\uDE00\"]", "[\"\\uD83D\\uDE00\"]"},
      {"lone surrogate", "[\"\\uD83Dx\"]", "[\"\\uFFFDx\"]"},
      {"duplicate names kept in order", "{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},
      {"date of 13 digits", "{\"t\":\"/Date(1700000000123)/\"}",
       "{\"t\":\"/Date(1700000000000)/\"}"},
      {"date of 9 digits counts seconds", "[\"\\/Date(170000000)\\/\"]",
       "[\"/Date(170000000000)/\"]"},
      {"bare date form", "[\"Date(1700000000999)\"]", "[\"/Date(1700000000000)/\"]"},
      {"date with letters stays text", "[\"/Date(12a)/\"]", "[\"/Date(12a)/\"]"},
      {"date with offset stays text", "[\"/Date(123+0800)/\"]", "[\"/Date(123+0800)/\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MustParse(c.input).AsJSONBytes(true), c.compact);
  }
}

TEST(SuperValueRead, DateTimesKeepTheirSecond) {
  // Every millisecond count of a spread of seconds: read, written back, the same second.
  for (std::int64_t sec = 946684800; sec < 2000000000; sec += 9876543) {
    // 999 shows that the fraction is dropped, not rounded up: 946684800999 must be written back as
    // 946684800000. The seconds below 1000000000 give counts of 12 digits and the later ones 13,
    // and both lengths are read as milliseconds.
    for (int ms : {0, 1, 499, 999}) {
      const std::string in = "[\"/Date(" + std::to_string(sec * 1000 + ms) + ")/\"]";
      const SuperValue v = MustParse(in);
      ASSERT_EQ(v.ValueByIndex(0).Kind(), SVKind::kDateTime) << in;
      EXPECT_EQ(v.AsJSONBytes(true), "[\"/Date(" + std::to_string(sec * 1000) + ")/\"]") << in;
      EXPECT_EQ(v.ValueByIndex(0).DateTime().Unix(), sec) << in;
    }
  }
}

// On the days the local clock changes, a day's hours are not its elapsed time since midnight: an
// instant read from "/Date(ms)/" is the same instant, and is written back the same.
TEST(SuperValueRead, DateTimesOnDaysTheClockChangesKeepTheirInstant) {
  // Must stay in scope for the whole test, since the conversions below depend on the local zone; a
  // zone without clock changes would not exercise them.
  const test_support::ScopedLocalZone zone(test_support::kCentralEurope);
  // In Central Europe both changes of 2024 fall at 01:00 UTC. In spring 19:06:15 UTC is 21:06:15
  // by the local clock, yet only 20:06:15 has passed since midnight, so taking one for the other
  // shifts the result by an hour. In autumn 00:30 and 01:30 UTC both show 02:30 locally, and the
  // second must not turn into the first.
  const struct {
    const char* name;
    Time at;
  } cases[] = {
      {"spring, before the change", Time::FromCivil(2024, 3, 31, 0, 30, 0, 0, Zone::UTC())},
      {"spring, after the change", Time::FromCivil(2024, 3, 31, 19, 6, 15, 0, Zone::UTC())},
      {"autumn, second of the repeated hour",
       Time::FromCivil(2024, 10, 27, 1, 30, 0, 0, Zone::UTC())},
      {"autumn, after the change", Time::FromCivil(2024, 10, 27, 19, 6, 15, 0, Zone::UTC())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = "[\"/Date(" + std::to_string(c.at.Unix() * 1000) + ")/\"]";
    const SuperValue v = MustParse(in);
    EXPECT_EQ(v.ValueByIndex(0).DateTime().Unix(), c.at.Unix());
    EXPECT_EQ(v.AsJSONBytes(true), in);
    // The same round trip through the day count alone, without any JSON text, which tells a
    // conversion error from a reader or writer error.
    EXPECT_EQ(DayCountToTime(TimeToDayCount(c.at)).Unix(), c.at.Unix());
  }
}

TEST(SuperValueRead, NamesAreFoundByTheirDecodedText) {
  // The first name decodes to "ab", the same as the third, so the lookup must give 1, the earlier
  // of the two, and not 3.
  const SuperValue v = MustParse("{\"\\u0061b\":1,\"x\\\"y\":2,\"ab\":3}");
  EXPECT_EQ(v.AsInt("ab", -1), 1);
  EXPECT_EQ(v.AsInt("x\"y", -1), 2);
}

TEST(SuperValueRead, ParsingIntoAnExistingNode) {
  SuperValue root = MustParse("{\"keep\":{\"old\":1}}");
  SuperValue inner = root.ValueByName("keep");
  // inner refers to the node inside root, so parsing replaces that node's content in place and the
  // new array is visible through root.
  ASSERT_TRUE(inner.JsonParserFromByte("[1,2]").has_value());
  EXPECT_EQ(root.AsJSONBytes(true), "{\"keep\":[1,2]}");
  // The broken text fails after its first item has been read, yet the node must keep its former
  // content.
  EXPECT_FALSE(inner.JsonParserFromByte("[1,").has_value());
  EXPECT_FALSE(inner.JsonParserFromByte("5").has_value());  // no value: unchanged
  EXPECT_EQ(root.AsJSONBytes(true), "{\"keep\":[1,2]}");

  SuperValue list = NewSVObject();
  // The first append turns the empty object into an array, as the square brackets in the output
  // show.
  ASSERT_TRUE(list.AppendObjectFromByte("{\"a\":1}").has_value());
  ASSERT_TRUE(list.AppendObjectFromByte("7").has_value());  // no value: an absent item
  EXPECT_EQ(list.AsJSONBytes(true), "[{\"a\":1},null]");
  // This constructor hides the error: broken text gives an empty object.
  EXPECT_EQ(NewSVObjectFromBufIfErrThenNew("{").AsJSONBytes(true), "{}");
}

TEST(SuperValueWrite, IndentedForm) {
  struct Case {
    const char* name;
    const char* input;
    const char* want;
  };
  // One line break follows the opening bracket and another precedes the closing one, so an empty
  // object or array holds a blank line.
  const Case cases[] = {
      {"empty object", "{}", "{\r\n\r\n}"},
      {"empty array", "[]", "[\r\n\r\n]"},
      {"array member", "{\"a\":[1]}", "{\r\n  \"a\":[\r\n    1\r\n  ]\r\n}"},
      {"nested empty", "{\"a\":{},\"b\":\"x\"}", "{\r\n  \"a\":{\r\n\r\n  },\r\n  \"b\":\"x\"\r\n}"},
      {"scalar", "[1] ", "[\r\n  1\r\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MustParse(c.input).AsJSONBytes(false), c.want);
  }
}

TEST(SuperValueWrite, TextModes) {
  struct Case {
    const char* name;
    std::string text;
    std::string ascii;  // AsJSONBytes(true)
    std::string utf8;   // AsJSONBytes(false), member value
    std::string plain;  // AsJSONBytesEx(false, false)
  };
  // The ASCII form escapes whatever lies above 0x7F, using a surrogate pair beyond U+FFFF. Both it
  // and the UTF-8 form put U+FFFD for each byte that is not valid UTF-8, so the cut-off sequence
  // of two bytes gives two. The plain form copies the bytes as they are, including quotes and
  // control characters. The controls text has its length of 10 given outright, and its plain form
  // has 12 with the added quotes.
  const Case cases[] = {
      {"latin", "é", "\"\\u00E9\"", "\"é\"", "\"é\""},
      {"chinese", "中", "\"\\u4E2D\"", "\"中\"", "\"中\""},
      {"astral", "😀", "\"\\uD83D\\uDE00\"", "\"😀\"", "\"😀\""},
      {"invalid byte", "a\xFFz", "\"a\\uFFFDz\"", "\"a\xEF\xBF\xBDz\"", "\"a\xFFz\""},
      {"truncated sequence", "\xE4\xB8", "\"\\uFFFD\\uFFFD\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"",
       "\"\xE4\xB8\""},
      {"controls", std::string("\"\\/\b\t\n\f\r\x01\x1F", 10),
       "\"\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001F\"", "\"\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001F\"",
       std::string("\"\"\\/\b\t\n\f\r\x01\x1F\"", 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SuperValue v = NewSVObject();
    v.SetKeyString("k", c.text);
    EXPECT_EQ(v.AsJSONBytes(true), "{\"k\":" + c.ascii + "}");
    EXPECT_EQ(v.AsJSONBytes(false), "{\r\n  \"k\":" + c.utf8 + "\r\n}");
    EXPECT_EQ(v.AsJSONBytesEx(false, false), "{\"k\":" + c.plain + "}");
    EXPECT_EQ(v.AsJSONBytesEx(true, false), "{\"k\":" + c.ascii + "}");
    // Member names must go through the same escaping as values.
    SuperValue named = NewSVObject();
    named.SetKeyInt(c.text, 1);
    EXPECT_EQ(named.AsJSONBytes(true), "{" + c.ascii + ":1}");
  }
}

class SuperValueFiles : public ::testing::Test {
 protected:
  std::string Path(const char* name) { return (dir_ / name).string(); }
  std::string Read(const std::string& p) {
    // Binary mode keeps CR LF and the byte order mark as they are on disk, so the tests can
    // compare exact bytes.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  test_support::TempDir tmp_{"sv_files"};
  // Initialised from tmp_, so it must be declared after it: members are constructed in the order
  // of their declaration.
  const std::filesystem::path dir_ = tmp_.path();
};

TEST_F(SuperValueFiles, ByteOrderMarkAndForms) {
  const std::string bom = Path("bom.json");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read.
  std::ofstream(bom, std::ios::binary) << "\xEF\xBB\xBF{\"a\":\"é\"}";
  auto v = NewSVFromFile(bom);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->AsString("a", ""), "é");
  SuperValue node = NewSVObject();
  // Parsing a file into an existing node does not skip the byte order mark, unlike NewSVFromFile
  // above, so the same file is refused.
  EXPECT_FALSE(node.JsonParserFromFile(bom).has_value());

  // One tree is saved in three ways: compact UTF-8, compact with escapes, and indented UTF-8
  // behind a byte order mark. The mark must not come back as part of the first two.
  ASSERT_TRUE(v->SaveFile(Path("plain.json"), true).has_value());
  EXPECT_EQ(Read(Path("plain.json")), "{\"a\":\"é\"}");
  ASSERT_TRUE(v->SaveFile2(Path("ascii.json"), false, true).has_value());
  EXPECT_EQ(Read(Path("ascii.json")), "{\"a\":\"\\u00E9\"}");
  ASSERT_TRUE(Value2File(*v, Path("marked.json"), true, false, true).has_value());
  EXPECT_EQ(Read(Path("marked.json")), "\xEF\xBB\xBF{\r\n  \"a\":\"é\"\r\n}");

  const std::string lone = Path("lone.json");
  // No blank or line end follows the 42, so the lone-number rule applies; for a file the message
  // names the path instead of the data.
  std::ofstream(lone, std::ios::binary) << "42";
  auto e = NewSVFromFile(lone);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().text, "JSON解析异常, 文件:" + lone);
  EXPECT_FALSE(NewSVFromFile(Path("missing.json")).has_value());
}

}  // namespace
}  // namespace foundation
