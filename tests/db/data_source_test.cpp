/*
 * Checks how a database name is found and swapped in a connection string, and how sources are
 * registered, looked up and removed by id. The first test calls pure text functions. The second
 * works on a registry shared through free functions, so it unregisters the ids it added.
 */
#include "db/data_source.h"

#include <gtest/gtest.h>

#include <string>

namespace db {
namespace {

TEST(DataSource, DatabaseNameInTheConnectionString) {
  // The name sits between a "/" and a later "?": with db2, "x/db1?y/db1" becomes "x/db2?y/db2",
  // the repeat after the "?" included, while "a?b/c" stays as it is. A $dbname$ mark is replaced
  // wherever it stands, and an empty dbname changes nothing.
  const struct {
    const char* connect;
    const char* dbname;
    const char* opened;
  } cases[] = {
      {"x/db1?y", "db2", "x/db2?y"},
      {"x/db1?y", "", "x/db1?y"},
      {"x/db1?y/db1", "db2", "x/db2?y/db2"},
      {"a?b/c", "db2", "a?b/c"},
      {"x/db1", "db2", "x/db1"},
      {"db1?y", "db2", "db1?y"},
      {"x/?y", "db2", "x/?y"},
      {"x/$dbname$?y", "db2", "x/db2?y"},
      {"x/$dbname$?y", "", "x/$dbname$?y"},
      {"db=$dbname$ user=root", "nru", "db=nru user=root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connect);
    EXPECT_EQ(ReplaceDBName(c.connect, c.dbname), c.opened);
  }
  EXPECT_EQ(GetDBNameFromConnString("u:p@tcp(h)/db1?charset=utf8"), "db1");
  EXPECT_EQ(GetDBNameFromConnString("x/?y"), "");
}

TEST(DataSource, UnknownOrIncompleteSources) {
  auto none = GetDBConnVarDBName("nosuch", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "[nosuch]对应的配置不完整, 连接字符串为空");
  // Registration accepts an empty connection string; only opening a connection fails, with the
  // same text as for an unknown id.
  ASSERT_TRUE(RegisterDataSource({.id = "empty", .connectString = "", .driverName = "sqlite3",
                                  .dbtype = "sqlite3", .field_prefix = "`", .field_suffix = "`"}));
  auto empty = GetDBConnVarDBName("empty", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "[empty]对应的配置不完整, 连接字符串为空");
  // The field quotes can be read even though this source cannot be opened.
  EXPECT_EQ(GetDBConfigFieldPrefixAndSuffix("empty"), std::make_pair(std::string("`"),
                                                                     std::string("`")));
  EXPECT_EQ(GetDBConfigFieldPrefixAndSuffix("nosuch"), std::make_pair(std::string(),
                                                                      std::string()));
  ASSERT_TRUE(RegisterDataSource({.id = "mem", .connectString = "db=:memory:",
                                  .driverName = "sqlite3", .dbtype = "sqlite3",
                                  .field_prefix = "", .field_suffix = ""}));
  auto mem = GetDBConnVarDBName("mem", "");
  ASSERT_TRUE(mem) << mem.error().text;
  EXPECT_TRUE((*mem)->Ping());
  UnregisterDataSource("mem");
  UnregisterDataSource("empty");
  // Same id that opened above: removal makes the lookup fail again.
  EXPECT_FALSE(GetDBConnVarDBName("mem", ""));
}

}  // namespace
}  // namespace db
