/*
 * Pins the exact SQL text a RecUpdateUpbuilder produces, with no database involved. A table of
 * cases starts each time from the same two values, changes the builder through its setters, fields
 * or hooks, and compares the one statement it builds. The remaining tests keep a single builder
 * across several steps, so their counts and texts depend on the calls before them. Output follows
 * the order in which names were first set, which makes plain string comparison possible.
 */
#include "db/rec_update_builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <regex>
#include <string>

#include "foundation/error.h"

namespace db {
namespace {

// The order of the two calls matters: id comes before name in the expected texts.
RecUpdateUpbuilder IdAndName() {
  RecUpdateUpbuilder b;
  b.SetValue("id", std::int64_t{5});
  b.SetValue("name", "Tom");
  return b;
}

struct RecCase {
  const char* name;
  std::function<std::string(RecUpdateUpbuilder&)> build;
  std::string want;
};

TEST(RecUpdateUpbuilder, BuildsTexts) {
  // Key lists are split at commas or semicolons without trimming: "id, name" yields the piece "
  // name", which matches no value, so only id=5 remains.
  const RecCase cases[] = {
      {"where", [](auto& b) { return b.BuildWhere("id"); }, "id=5"},
      {"update", [](auto& b) { return b.BuildUpdate("t", "id"); },
       "UPDATE t SET name='Tom' WHERE id=5"},
      {"insert in set order", [](auto& b) { return b.BuildInsert("t"); },
       "INSERT INTO t (id,name) VALUES(5,'Tom')"},
      {"delete keeps two blanks", [](auto& b) { return b.BuildDelete("t", "id"); },
       "DELETE FROM t  WHERE id=5"},
      {"exists", [](auto& b) { return b.BuildExists("1", "t", "id"); },
       "select 1 from t where id=5"},
      {"delete by all values", [](auto& b) { return b.BuildDelete("t", ""); },
       "DELETE FROM t  WHERE id=5 AND name='Tom'"},
      {"key list with blank piece", [](auto& b) { return b.BuildWhere("id, name"); }, "id=5"},
      {"semicolon key list", [](auto& b) { return b.BuildWhere("name;id"); },
       "name='Tom' AND id=5"},
      {"prefix and suffix",
       [](auto& b) {
         b.FieldPrefix = "[";
         b.FieldSuffix = "]";
         return b.BuildUpdate("t", "id");
       },
       "UPDATE t SET [name]='Tom' WHERE [id]=5"},
      {"ignored by text search",
       [](auto& b) {
         // The match is a text search for the name plus a semicolon: "id;" occurs inside
         // "userid;", so id is left out too, and only x is set.
         b.SetIgnoreUpdateFields("userid;name");
         b.SetValue("x", std::int64_t{1});
         b.SetValue("id2", std::int64_t{2});
         return b.BuildUpdate("t", "id2");
       },
       "UPDATE t SET x=1 WHERE id2=2"},
      {"everything ignored", [](auto& b) {
         // With id as the key and name ignored, nothing is left to set, so the result is empty
         // text.
         b.SetIgnoreUpdateFields("name");
         return b.BuildUpdate("t", "id");
       },
       ""},
      {"no key value", [](auto& b) { return b.BuildUpdate("t", "other"); }, ""},
      {"insert ignores", [](auto& b) {
         b.SetIgnoreInsertFields("id;");
         return b.BuildInsert("t");
       },
       "INSERT INTO t (name) VALUES('Tom')"},
      {"later set replaces in place", [](auto& b) {
         b.SetValue("id", std::int64_t{6});
         return b.BuildInsert("t");
       },
       "INSERT INTO t (id,name) VALUES(6,'Tom')"},
      {"absent key and value", [](auto& b) {
         // An absent value is written as NULL in SET but as IS NULL in WHERE, since id=NULL would
         // match no row.
         b.SetValue("id", Var());
         b.SetValue("name", Var());
         return b.BuildUpdate("t", "id");
       },
       "UPDATE t SET name=NULL WHERE id IS NULL"},
      {"raw value hook", [](auto& b) {
         // Returning true puts the value into the statement unquoted; false leaves id to the
         // normal conversion.
         b.OnConvertSQLValueFunc = [](std::string& name, Var& value) {
           if (name != "name") return false;
           value = Var("upper('x')");
           return true;
         };
         return b.BuildInsert("t");
       },
       "INSERT INTO t (id,name) VALUES(5,upper('x'))"},
      {"raw absent writes null", [](auto& b) {
         b.OnConvertSQLValueFunc = [](std::string&, Var& value) {
           value = Var();
           return true;
         };
         return b.BuildUpdate("t", "id");
       },
       "UPDATE t SET name=NULL WHERE id IS NULL"},
      {"before build sees the kind", [](auto& b) {
         // The hook runs before the text is assembled, so the value it adds appears in the INSERT,
         // whose kind is 2.
         b.BeforeBuildFunc = [](RecUpdateUpbuilder& self, int kind) {
           self.SetValue("kind", std::int64_t{kind});
           return true;
         };
         return b.BuildInsert("t");
       },
       "INSERT INTO t (id,name,kind) VALUES(5,'Tom',2)"},
      {"hostile value", [](auto& b) {
         b.SetValue("name", "'); DROP TABLE t; --");
         return b.BuildInsert("t");
       },
       "INSERT INTO t (id,name) VALUES(5,'''); DROP TABLE t; --')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases change their builder, so each needs a fresh one.
    RecUpdateUpbuilder b = IdAndName();
    EXPECT_EQ(c.build(b), c.want);
  }
}

TEST(RecUpdateUpbuilder, EmptyBuilder) {
  RecUpdateUpbuilder b;
  // An INSERT without values is still built, while a DELETE without conditions gives empty text
  // instead of one that would hit every row.
  EXPECT_EQ(b.BuildInsert("t"), "INSERT INTO t () VALUES()");
  EXPECT_EQ(b.BuildDelete("t", ""), "");
}

TEST(RecUpdateUpbuilder, NowOnlyThroughSetValue) {
  RecUpdateUpbuilder b;
  b.SetValue("a", "$now$");
  b.SetValues({"b", "$now$"});
  EXPECT_TRUE(std::regex_match(b.BuildInsert("t"),
                               std::regex(R"(INSERT INTO t \(a,b\) VALUES\('\d{4}-\d\d-\d\d )"
                                          R"(\d\d:\d\d:\d\d','\$now\$'\))")));
}

TEST(RecUpdateUpbuilder, SettersAndTheirFaults) {
  RecUpdateUpbuilder b;
  try {
    // The odd count is rejected before anything is stored, so the count stays 0.
    b.SetValues({"a", std::int64_t{1}, "b"});
    ADD_FAILURE() << "no fault";
  } catch (const foundation::Fault& f) {
    EXPECT_STREQ(f.what(), "kv Pairs 长度必须是双数");
  }
  EXPECT_EQ(b.Count(), 0u);
  try {
    b.SetFieldsAnsValues({"a", "b", "c"}, {std::int64_t{1}, std::int64_t{2}});
    ADD_FAILURE() << "no fault";
  } catch (const foundation::Fault& f) {
    EXPECT_STREQ(f.what(), "values长度必须大于或者等于fields长度");
  }
  EXPECT_EQ(b.Count(), 0u);
  // Surplus values are ignored: four values for three fields store three.
  b.SetFieldsAnsValues({"a", "b", "c"}, {std::int64_t{1}, std::int64_t{2}, std::int64_t{3},
                                         std::int64_t{4}});
  EXPECT_EQ(b.Count(), 3u);
  // A pair whose name is not a string is skipped, so only d is added and the count goes from 3 to
  // 4.
  b.SetValues({std::int64_t{9}, std::int64_t{1}, "d", std::int64_t{4}});
  EXPECT_EQ(b.Count(), 4u);
  b.Remove("a").Remove("zz");
  EXPECT_EQ(b.Count(), 3u);
  b.Clear();
  // The empty name is dropped along with its "0", and a callback returning false drops y.
  b.SetFieldsAnsStrValuesEx({"", "x", "y"}, {"0", "1", "2"},
                            [](std::string& name, std::string& text) {
                              if (name == "y") return false;
                              text += "!";
                              return true;
                            });
  EXPECT_EQ(b.BuildInsert("t"), "INSERT INTO t (x) VALUES('1!')");
  // The hook can rewrite both name and value: z with "q" is stored as n_z with 1, while x keeps
  // its earlier value.
  b.OnSetValue = [](std::string& name, Var& value) {
    name = "n_" + name;
    value = Var(std::int64_t{1});
  };
  b.SetFieldsAnsStrValues({"z"}, {"q"});
  EXPECT_EQ(b.BuildInsert("t"), "INSERT INTO t (x,n_z) VALUES('1!',1)");
}

TEST(RecUpdateUpbuilder, IgnoreListsAreNormalised) {
  RecUpdateUpbuilder b;
  // A closing semicolon is added only when missing, so the last name can also be found by the
  // search for name plus semicolon.
  b.SetIgnoreUpdateFields("a;b");
  EXPECT_EQ(b.IgnoreUpdateFields(), "a;b;");
  b.SetIgnoreUpdateFields("a;");
  EXPECT_EQ(b.IgnoreUpdateFields(), "a;");
  b.SetIgnoreInsertFields("");
  EXPECT_EQ(b.IgnoreInsertFields(), ";");
}

}  // namespace
}  // namespace db
