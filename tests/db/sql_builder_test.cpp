/*
 * Pins the exact SQL text that SQLBuilder writes, blanks included, along with MakeAddFieldSQL and
 * IsPlainIdentifier. The main table pairs a chain of builder calls with its complete expected text
 * and runs it on a fresh builder, since text and where-state build up from call to call. Further
 * tests cover values holding quotes, backslashes or zero bytes under both quoting styles, and
 * name/value lists of odd length, which must throw foundation::Fault before anything is written.
 */
#include "db/sql_builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/error.h"

namespace db {
namespace {

// calls receives a builder that nothing has touched yet, and want is the full text after the last
// call. std::function lets capturing and captureless lambdas share one table.
struct BuildCase {
  const char* name;
  std::function<void(SQLBuilder&)> calls;
  std::string want;
};

TEST(SQLBuilder, BuildsTexts) {
  // A default-constructed Var has no value and renders as SQL NULL. Several lambdas below capture
  // it by reference, so it must be declared before the table and outlive the loop that runs them.
  const Var absent;
  // Blanks are part of the expected text. Where() repeats itself when called twice, while the
  // Check forms look at what is already there. Reset judges its new text, finding even a
  // lower-case where, so CheckWhereAnd then adds AND; after an empty Reset it adds WHERE again. An
  // absent value turns Equal into IS NULL and NotEqual into IS NOT NULL, but stays a plain NULL
  // operand in Set, EqualValues and Gt.
  const BuildCase cases[] = {
      {"paged select",
       [](SQLBuilder& b) {
         // The first CheckWhereAnd finds no where and writes WHERE; the one on the next line finds
         // it and writes AND.
         b.SelectFields({"a", "b"}).From("t").CheckWhereAnd().Equal("a", std::int64_t{1});
         b.CheckWhereAnd().Gt("b", std::int64_t{2}).OrderBy().Desc("a").Limit(0, 20);
       },
       "SELECT a,b FROM t WHERE a=1 AND b>2 ORDER BY a DESC LIMIT 0, 20 "},
      {"update",
       [](SQLBuilder& b) {
         // Set reads its list as name, value, name, value, so four entries give two assignments.
         b.Update("t").Set({"a", std::int64_t{1}, "b", "x"}).Where().Equal("id", std::int64_t{5});
       },
       "UPDATE t SET a=1,b='x' WHERE id=5"},
      {"delete keeps two blanks",
       [](SQLBuilder& b) { b.Delete("t").Where().Equal("id", std::int64_t{5}); },
       "DELETE FROM t  WHERE id=5"},
      {"where twice", [](SQLBuilder& b) { b.Where().Where(); }, " WHERE  WHERE "},
      {"check where once", [](SQLBuilder& b) { b.CheckWhere().CheckWhere().CheckWhereAnd(); },
       " WHERE  AND "},
      {"check and on empty", [](SQLBuilder& b) { b.CheckAnd(); }, ""},
      {"check and after text", [](SQLBuilder& b) { b.Condi("a=1").CheckAnd(); }, "a=1 AND "},
      {"reset with lower-case where",
       [](SQLBuilder& b) { b.Reset("select * from t where a=1").CheckWhereAnd().Condi("b=2"); },
       "select * from t where a=1 AND b=2"},
      {"reset empty clears the flag",
       [](SQLBuilder& b) { b.Where().Reset("").CheckWhereAnd(); }, " WHERE "},
      {"ascend", [](SQLBuilder& b) { b.OrderBy().Ascend("a"); }, " ORDER BY  a "},
      {"values skips a numeric name",
       [](SQLBuilder& b) { b.Values(",", "=", {std::int64_t{1}, "x", "a", std::int64_t{2}}); },
       "a=2"},
      {"multi or with null piece",
       [](SQLBuilder& b) { b.EqualFieldMultiOrStr("f", "a,%NULL%", ","); },
       "f='a' OR f is null"},
      {"multi or of empty list", [](SQLBuilder& b) { b.EqualFieldMultiOrStr("f", "", ","); },
       "f=''"},
      {"equal values with absent", [&](SQLBuilder& b) { b.EqualValues({"f", absent}); },
       "f=NULL"},
      {"set with absent", [&](SQLBuilder& b) { b.Set({"f", absent}); }, "SET f=NULL"},
      {"absent equal", [&](SQLBuilder& b) { b.Equal("f", absent); }, "f IS NULL"},
      {"absent not equal", [&](SQLBuilder& b) { b.NotEqual("f", absent); }, "f IS NOT NULL"},
      {"absent greater", [&](SQLBuilder& b) { b.Gt("f", absent); }, "f>NULL"},
      {"int16 quoted", [](SQLBuilder& b) { b.Equal("f", std::int16_t{7}); }, "f='7'"},
      {"int64 bare", [](SQLBuilder& b) { b.Equal("f", std::int64_t{7}); }, "f=7"},
      {"empty field name kept", [](SQLBuilder& b) { b.Fields({"a", "", "b"}); }, "a,,b"},
      {"fields with prefix",
       [](SQLBuilder& b) { b.FieldsPrefix("t.", {" a , b , ", "d"}); }, "t.a, t.b, t.d"},
      {"select distinct", [](SQLBuilder& b) { b.SelectDistinctFields({"a"}).From("t"); },
       "SELECT DISTINCT a FROM t"},
      {"begin with", [](SQLBuilder& b) { b.BeginWith("f", "it's"); }, "f LIKE 'it''s%'"},
      {"contain", [](SQLBuilder& b) { b.Contain("f", "x"); }, "f LIKE '%x%'"},
      {"like or", [](SQLBuilder& b) { b.LikeOr(Var("%a%"), {"x", "y"}); },
       "x like '%a%' OR y like '%a%'"},
      {"equal multi or", [](SQLBuilder& b) { b.EqualMultiOr(std::int64_t{3}, {"x", "y"}); },
       "x=3 OR y=3"},
      {"field multi or", [&](SQLBuilder& b) { b.EqualFieldMultiOr("f", {std::int64_t{1}, absent}); },
       "f=1 OR f IS NULL"},
      {"between", [](SQLBuilder& b) { b.Between("f", std::int64_t{1}, std::int64_t{9}); },
       "f BETWEEN 1 AND 9"},
      {"null or empty", [](SQLBuilder& b) { b.IsNullOrEmpty("f"); }, "(f IS NULL OR f='')"},
      {"groups", [](SQLBuilder& b) { b.GBegin().EqualAny().Or().Not().GEnd().LeftJoin("u"); },
       "( 1=1  OR  NOT ) LEFT JOIN u"},
      {"raw sql values", [](SQLBuilder& b) { b.WriteSqlValues(" AND ", "=", {"a", "now()"}); },
       "a=now()"},
      {"add fmt", [](SQLBuilder& b) { b.AddFmt("%s=%d %v", "a", 5, 1.5); }, "a=5 1.5"},
      {"comma and select", [](SQLBuilder& b) { b.Select().Fields({"a"}).Comma().Fields({"b"}); },
       "SELECT a, b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SQLBuilder b;
    c.calls(b);
    EXPECT_EQ(b.String(), c.want);
    EXPECT_EQ(b.Len(), c.want.size());
  }
}

// A value may hold the character that ends a literal, so the quote is doubled. Under kMysql, text
// with a zero byte or a broken UTF-8 sequence becomes hex instead: the byte E4 followed by a quote
// gives X'E427', where 27 is the quote itself.
TEST(SQLBuilder, HostileValuesStayInsideTheirLiteral) {
  const struct {
    const char* name;
    SqlQuoting quoting;
    // One value carries a zero byte, which a C string would cut off, so the length has to travel
    // with the text.
    std::string value;
    std::string want;
  } cases[] = {
      {"quote", SqlQuoting::kStandard, "O'Brien", "v='O''Brien'"},
      {"quote and statement", SqlQuoting::kStandard, "'; DROP TABLE t; --",
       "v='''; DROP TABLE t; --'"},
      {"backslash quote", SqlQuoting::kMysql, "\\'; DROP TABLE t; --",
       "v='\\''; DROP TABLE t; --'"},
      {"nul for MySQL", SqlQuoting::kMysql, std::string("a\0", 2), "v=_utf8mb4 X'6100'"},
      {"cut character", SqlQuoting::kMysql, "\xE4'", "v=X'E427'"},
      {"cut character in standard", SqlQuoting::kStandard, "\xE4'", "v='\xE4'''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SQLBuilder b(c.quoting);
    b.Equal("v", Var(c.value));
    EXPECT_EQ(b.String(), c.want);
  }
  SQLBuilder like(SqlQuoting::kMysql);
  like.BeginWith("f", "a\\");
  EXPECT_EQ(like.String(), "f LIKE 'a\\%'");
}

TEST(SQLBuilder, OddPairListsFaultAndLeaveTheText) {
  const std::function<void(SQLBuilder&)> calls[] = {
      [](SQLBuilder& b) { b.Values(",", "=", {"a", std::int64_t{1}, "b"}); },
      [](SQLBuilder& b) { b.Set({"a"}); },
      [](SQLBuilder& b) { b.EqualValues({"a", std::int64_t{1}, "b"}); },
      [](SQLBuilder& b) { b.SetFieldValues({"a"}); },
      [](SQLBuilder& b) { b.WriteSqlValues(",", "=", {"a"}); },
  };
  for (const auto& call : calls) {
    SQLBuilder b;
    // Text written beforehand proves that the length check precedes the output: a half-written
    // list would leave more than x behind.
    b.Condi("x");
    try {
      call(b);
      // Reached when the call returns normally; without it a missing fault would pass, because the
      // catch block would not run.
      ADD_FAILURE() << "no fault";
    } catch (const foundation::Fault& f) {
      EXPECT_STREQ(f.what(), "kv Pairs 长度必须是双数");
    }
    EXPECT_EQ(b.String(), "x");
  }
}

TEST(SQLBuilder, GroupLevelAndAdd) {
  SQLBuilder b;
  b.GEnd();
  // The level has no floor at zero: an unmatched GEnd takes it to -1 and still writes the bracket.
  EXPECT_EQ(b.groupLevel, -1);
  EXPECT_EQ(b.String(), ")");
  SQLBuilder cond;
  cond.Equal("a", std::int64_t{1});
  SQLBuilder main;
  // Add appends the text of cond and leaves cond itself unchanged, as the two checks below show.
  main.Select().Condi("*").From("t").Where().Add(cond);
  EXPECT_EQ(main.String(), "SELECT * FROM t WHERE a=1");
  EXPECT_EQ(cond.String(), "a=1");
  int called = 0;
  // main already has its WHERE at this point, and the callback still runs once.
  main.CheckWhere([&] { ++called; });
  EXPECT_EQ(called, 1);
}

TEST(MakeAddFieldSQL, Forms) {
  EXPECT_EQ(MakeAddFieldSQL("t", "col", "INT", "0", true, "b"),
            "ALTER TABLE t ADD COLUMN col INT NULL  DEFAULT 0 AFTER b;");
  // An empty default and an empty last argument drop the DEFAULT and AFTER parts altogether.
  EXPECT_EQ(MakeAddFieldSQL("t", "col", "TEXT", "", false, ""),
            "ALTER TABLE t ADD COLUMN col TEXT;");
}

// Letters, digits, underscore and dot pass. Empty text, blanks, quotes, backticks, hyphens,
// semicolons and non-ASCII letters are refused.
TEST(IsPlainIdentifier, Table) {
  const struct {
    const char* text;
    bool want;
  } cases[] = {{"t", true},        {"db.t_1", true}, {"", false},       {"a b", false},
               {"a;b", false},     {"a'", false},    {"`a`", false},    {"é", false},
               {"a-b", false},     {"A9", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsPlainIdentifier(c.text), c.want);
  }
}

}  // namespace
}  // namespace db
