/*
 * Checks how a Var is turned into SQL text and how a database cell, wrapped in SqlValue, is read
 * back as a C++ type. ToSQLVal renders a literal by value kind and quoting style, QuotingOfKind
 * picks that style from a database kind name, and GeneralText gives the plain, unquoted form.
 * Apart from AsBytes, the readers take a default that comes back when the cell is absent or does
 * not convert. Some unhandled kinds also leave a note on stderr, which the tests capture and
 * compare.
 */
#include "db/sql_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace db {
namespace {

using foundation::Zone;

Time At(int y, int mo, int d, int h, int mi, int s, int ns, Zone z) {
  return Time::FromCivil(y, mo, d, h, mi, s, ns, z);
}

// The length comes from the view, so zero bytes survive as long as the caller passes a std::string
// built with an explicit size; a bare literal would stop at its first zero.
VarBytes Bytes(std::string_view s) { return VarBytes(s.begin(), s.end()); }

// The quoting is part of the case because the same value can need different literals: text with a
// zero byte is a CAST of hex in standard quoting and a _utf8mb4 hex literal for MySQL.
struct LiteralCase {
  const char* name;
  Var value;
  SqlQuoting quoting;
  std::string want;
};

TEST(ToSQLVal, RendersEachKind) {
  const SqlQuoting std_q = SqlQuoting::kStandard;
  const SqlQuoting my_q = SqlQuoting::kMysql;
  // The C++ type decides the form, not the size of the number: int8 and int64 are bare, while the
  // other integer types listed are quoted. Floats have at least six decimals and keep more when
  // the value needs them, so 1.5 gives 1.500000 and 114.1234567 stays whole. For MySQL, text
  // beyond ASCII goes out as hex of its UTF-8 bytes: é and a quote give C3A927.
  const LiteralCase cases[] = {
      {"absent", Var(), std_q, "NULL"},
      {"true", Var(true), std_q, "1"},
      {"false", Var(false), std_q, "0"},
      {"int8 bare", Var(std::int8_t{7}), std_q, "7"},
      {"int16 quoted", Var(std::int16_t{7}), std_q, "'7'"},
      {"int32 quoted", Var(std::int32_t{-7}), std_q, "'-7'"},
      {"int64 bare", Var(std::int64_t{7}), std_q, "7"},
      {"uint8 quoted", Var(std::uint8_t{7}), std_q, "'7'"},
      {"uint64 quoted", Var(std::uint64_t{18446744073709551615u}), std_q, "'18446744073709551615'"},
      {"float %f", Var(1.5), std_q, "1.500000"},
      {"negative float", Var(-0.25), std_q, "-0.250000"},
      {"float32", Var(1.0f), std_q, "1.000000"},
      {"float32 exact at its width", Var(0.1f), std_q, "0.100000"},
      {"more than six decimals kept", Var(114.1234567), std_q, "114.1234567"},
      {"81 digits before the point kept for MySQL", Var(1e81), my_q,
       "999999999999999921281879895665782741935503249059183851809998224123064148429897728.000000"},
      {"82 digits before the point kept for SQLite", Var(1e82), std_q,
       "9999999999999999634067965630886574211027143225273567793680363843427086501542887424.000000"},
      // MariaDB would read those 82 digits as the largest DECIMAL, about 1e65.
      {"82 digits for MySQL in exponent form", Var(-1e82), my_q, "-1e+82"},
      {"largest double for MySQL", Var(std::numeric_limits<double>::max()), my_q,
       "1.7976931348623157e+308"},
      {"nan has no literal", Var(std::nan("")), std_q, "NULL"},
      // Read as the infinity by SQLite, refused by MySQL; never a NULL in its place.
      {"infinity", Var(std::numeric_limits<double>::infinity()), std_q, "1e999"},
      {"negative infinity", Var(-std::numeric_limits<double>::infinity()), my_q, "-1e999"},
      {"date-time own zone, no fraction",
       Var(At(2021, 3, 4, 5, 6, 7, 890000000, Zone::Fixed(8 * 3600))), std_q,
       "'2021-03-04 05:06:07'"},
      {"text", Var("Tom"), std_q, "'Tom'"},
      {"quote doubled", Var("it's"), std_q, "'it''s'"},
      {"backslash plain in standard", Var("a\\'b"), std_q, "'a\\''b'"},
      {"backslash plain for MySQL too", Var("a\\'b"), my_q, "'a\\''b'"},
      {"trailing backslash is a character", Var("x\\"), my_q, "'x\\'"},
      {"nul in standard", Var(std::string("a\0b", 3)), std_q, "CAST(X'610062' AS TEXT)"},
      {"nul for MySQL", Var(std::string("a\0b", 3)), my_q, "_utf8mb4 X'610062'"},
      {"beyond ASCII for MySQL", Var("é'"), my_q, "_utf8mb4 X'C3A927'"},
      {"not UTF-8 for MySQL", Var("\xBF'"), my_q, "X'BF27'"},
      {"half a character kept", Var(std::string("\xE4\xB8'")), std_q, "'\xE4\xB8'''"},
      {"injection stays a literal", Var("x'; DROP TABLE t; --"), std_q, "'x''; DROP TABLE t; --'"},
      {"bytes as hex", Var(Bytes(std::string("\x00\xFF'", 3))), std_q, "X'00FF27'"},
      {"empty bytes", Var(VarBytes{}), my_q, "X''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToSQLVal(c.value, c.quoting), c.want);
  }
}

// The kind name is matched without regard to case, and the names tested other than MySQL get
// standard quoting.
TEST(ToSQLVal, QuotingFollowsTheDatabaseKind) {
  EXPECT_EQ(QuotingOfKind("mysql"), SqlQuoting::kMysql);
  EXPECT_EQ(QuotingOfKind("MySQL"), SqlQuoting::kMysql);
  EXPECT_EQ(QuotingOfKind("sqlite3"), SqlQuoting::kStandard);
  EXPECT_EQ(QuotingOfKind("mssql"), SqlQuoting::kStandard);
}

// Unlike ToSQLVal, this form uses the fewest digits that identify the value at its own width, so
// 0.1f gives 0.1. The exponent form starts at a million (1e+06, while 123456.7 stays plain) and
// below one ten-thousandth (0.0001 is plain, 1.234567e-05 is not).
TEST(GeneralText, ShortestDigitsAndExponentForm) {
  const struct {
    const char* name;
    Var value;
    std::string want;
  } cases[] = {
      {"one", Var(1.0), "1"},
      {"million", Var(1000000.0), "1e+06"},
      {"just below", Var(123456.7), "123456.7"},
      {"small", Var(1.234567e-05), "1.234567e-05"},
      {"ten thousandth", Var(0.0001), "0.0001"},
      {"negative", Var(-2.5), "-2.5"},
      {"float32 at its width", Var(0.1f), "0.1"},
      {"double tenth", Var(0.1), "0.1"},
      {"large exponent", Var(1e100), "1e+100"},
      {"zero", Var(0.0), "0"},
      {"flag", Var(true), "true"},
      {"unsigned", Var(std::uint16_t{9}), "9"},
      {"date-time", Var(At(2021, 3, 4, 5, 6, 7, 890000000, Zone::Fixed(8 * 3600))),
       "2021-03-04 05:06:07.89 +0800 +0800"},
      {"text", Var("x y"), "x y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GeneralText(c.value), c.want);
  }
}

TEST(SqlValue, AbsentGivesEveryDefault) {
  const SqlValue v;
  EXPECT_EQ(v.AsString("d"), "d");
  EXPECT_TRUE(v.AsBool(true));
  EXPECT_EQ(v.AsInt64(42), 42);
  EXPECT_EQ(v.AsFloat64(2.5), 2.5);
  EXPECT_EQ(v.AsDateTime(Time()), Time());
  // AsBytes has no default parameter, so an absent cell gives an empty buffer.
  EXPECT_TRUE(v.AsBytes().empty());
  EXPECT_TRUE(v.AsVar(Var("d")).Is<std::string>());
}

// A one-byte cell holding the raw value 1 or 0 is read as a flag, while the character 1 (0x31) is
// ordinary text. Truth is narrower than in C++: -1 is false, and the text True with a capital is
// not recognised, though yes and 是 are.
TEST(SqlValue, AsStringAndAsBoolOfCells) {
  const struct {
    const char* name;
    Var value;
    std::string text;
    bool truth;  // AsBool with default false
  } cases[] = {
      {"byte 1", Var(Bytes(std::string(1, '\1'))), "true", true},
      {"byte 0", Var(Bytes(std::string(1, '\0'))), "false", false},
      {"character 1", Var(Bytes("1")), "1", true},
      {"two bytes", Var(Bytes(std::string("\1\0", 2))), std::string("\1\0", 2), false},
      {"text True", Var("True"), "True", false},
      {"text yes", Var("yes"), "yes", true},
      {"text 是", Var("是"), "是", true},
      {"text no", Var("no"), "no", false},
      {"minus one", Var(std::int64_t{-1}), "-1", false},
      {"zero", Var(std::int64_t{0}), "0", false},
      {"two", Var(std::int64_t{2}), "2", true},
      {"unsigned one", Var(std::uint32_t{1}), "1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SqlValue v{c.value};
    EXPECT_EQ(v.AsString("d"), c.text);
    EXPECT_EQ(v.AsBool(false), c.truth);
  }
  EXPECT_TRUE(SqlValue{Var("")}.AsBool(true)) << "an empty text gives the default";
}

TEST(SqlValue, NumberConversions) {
  // Narrowing keeps the low bits without a range check: 2^32 + 5 leaves 5 in 32 bits, and 0x1FF on
  // the next line leaves 0xFF in a byte.
  EXPECT_EQ(SqlValue{Var(std::int64_t{(1LL << 32) + 5})}.AsInt32(0), 5);
  EXPECT_EQ(SqlValue{Var(std::int64_t{0x1FF})}.AsByte(0), 0xFF);
  EXPECT_EQ(SqlValue{Var("-12")}.AsInt64(0), -12);
  EXPECT_EQ(SqlValue{Var("+12")}.AsInt64(0), 12);
  EXPECT_EQ(SqlValue{Var(Bytes("34"))}.AsInt64(0), 34);
  // The whole text has to be an integer. A fraction, or the leading blank on the next line, yields
  // the default 9 instead of a partial 12.
  EXPECT_EQ(SqlValue{Var("12.5")}.AsInt64(9), 9);
  EXPECT_EQ(SqlValue{Var(" 12")}.AsInt64(9), 9);
  EXPECT_EQ(SqlValue{Var("2.5")}.AsFloat64(0), 2.5);
  EXPECT_EQ(SqlValue{Var(Bytes("x"))}.AsFloat64(7), 7);
  EXPECT_EQ(SqlValue{Var(std::int64_t{3})}.AsFloat64(0), 3.0);
  EXPECT_EQ(SqlValue{Var(1.25)}.AsFloat32(0), 1.25f);
  const Time t = At(1970, 1, 1, 0, 0, 1, 5, Zone::UTC());
  // A date-time converts to nanoseconds since 1970 in UTC: one second and 5 ns make 1000000005.
  EXPECT_EQ(SqlValue{Var(t)}.AsInt64(0), 1000000005);
}

TEST(SqlValue, UnhandledKindsWriteTheirNameAndGiveTheDefault) {
  // GoogleTest allows one stderr capture at a time, so each one is closed by GetCapturedStderr
  // before the next begins. The note is compared in full and has no line break at the end.
  testing::internal::CaptureStderr();
  EXPECT_EQ(SqlValue{Var(2.5)}.AsInt64(9), 9);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "UNKONW:float64");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(SqlValue{Var(2.5)}.AsBool(true));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "UNKONW:float64");
  testing::internal::CaptureStderr();
  EXPECT_EQ(SqlValue{Var(std::uint64_t{1})}.AsFloat64(4), 4);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "UNKONW:uint64");
}

TEST(SqlValue, DateTimesAndBytes) {
  const Time def = At(2000, 1, 1, 0, 0, 0, 0, Zone::UTC());
  testing::internal::CaptureStderr();
  // A byte cell is not parsed as a date, even when its text is well formed; the default comes back
  // and nothing is written to stderr.
  EXPECT_EQ(SqlValue{Var(Bytes("2021-03-04 05:06:07"))}.AsDateTime(def), def);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const Time parsed = SqlValue{Var("2021-03-04 05:06:07")}.AsDateTime(def);
  // Comparing the formatted wall-clock fields leaves open which zone the parser assigns.
  EXPECT_EQ(parsed.Format("2006-01-02 15:04:05"), "2021-03-04 05:06:07");
  EXPECT_EQ(SqlValue{Var("not a time")}.AsDateTime(def), def);

  // Numbers become their decimal text, floats with six decimals as in ToSQLVal, while a bool gives
  // no bytes.
  EXPECT_EQ(SqlValue{Var(std::int64_t{-3})}.AsBytes(), Bytes("-3"));
  EXPECT_EQ(SqlValue{Var(1.5)}.AsBytes(), Bytes("1.500000"));
  EXPECT_TRUE(SqlValue{Var(true)}.AsBytes().empty());
  // The flag rule for one-byte cells holds here too: AsVar hands back a bool and not the bytes.
  EXPECT_EQ(SqlValue{Var(Bytes(std::string(1, '\1')))}.AsVar(Var()).If<bool>() != nullptr, true);
}

}  // namespace
}  // namespace db
