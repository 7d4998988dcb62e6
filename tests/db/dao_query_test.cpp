/*
 * Runs DAOHelper's query methods against a real table, on the engines the suite is instantiated
 * with, and checks both the rows that come back and the exact SQL that was sent. The fixture fills
 * the table through conn_, then gives a DAOHelper a hook that records its statements in ran_.
 * Request-driven calls take paging and an id lookup from a JSON object and write into a reply,
 * while the custom calls get their SQL, paging and target from callbacks. A test that looks at
 * ran_ either clears it first or relies on it being empty after SetUp.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/dao_helper.h"
#include "engines.h"

namespace db {
namespace {

using foundation::SuperValue;
using testing_engines::EngineTest;
using testing_engines::Json;

// Ids run from 1 to 250 and grp is id % 2, so grp 0 holds the 125 even ids and grp 1 the 125 odd
// ones. The expected counts, pages and first ids in the tests follow from that; changing the fill
// changes them too.
class DAOQueryTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so without this check
    // the fill would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(conn_->ExecSql("CREATE TABLE st (id BIGINT PRIMARY KEY, name VARCHAR(50), "
                               "grp BIGINT, flag BLOB, at DATETIME)"));
    std::vector<std::string> rows;
    for (int i = 1; i <= 250; ++i) {
      rows.push_back("INSERT INTO st (id, name, grp) VALUES (" + std::to_string(i) + ", 'n" +
                     std::to_string(i) + "', " + std::to_string(i % 2) + ")");
    }
    ASSERT_TRUE(conn_->ExecuteBatchSQLWithTrans(rows).error == std::nullopt);
    dao_ = std::make_unique<DAOHelper>("test", DbName());
    ASSERT_TRUE(dao_->PrepareDBConn());
    // Set after the connection is prepared, since Conn() is used here, and after the fill, so that
    // ran_ starts empty in each test.
    dao_->Conn()->OnQrySQLFunc = [this](std::string& sql, Vars&) { ran_.push_back(sql); };
  }
  void TearDown() override {
    // The helper goes first, so nothing of it outlives what the base class then takes down.
    dao_.reset();
    EngineTest::TearDown();
  }
  // Sends a request through Query with a fixed table and the condition grp=0. CheckAnd writes AND
  // when a condition is already there and nothing when grp is the first: with a recid the text
  // becomes "WHERE id=8 AND grp=0", without one "WHERE grp=0".
  DAOHelper::QueryResult Page(const SuperValue& req, SuperValue& reply) {
    return dao_->Query(
        req, reply, [] { return std::string("select count(1) from st"); },
        [](SQLBuilder& b) { b.AddAny("SELECT * FROM st"); }, nullptr,
        [](SQLBuilder& b) { b.CheckAnd().Equal("grp", std::int64_t{0}); }, nullptr);
  }

  std::unique_ptr<DAOHelper> dao_;
  // Statement texts in the order they were sent, including one that then failed in the database.
  std::vector<std::string> ran_;
};

// posi is a row offset, not a page number. With the even ids in order, offset 50 starts at the
// 51st, which is 102, and offset 100 starts at 202 and leaves 25 rows.
TEST_P(DAOQueryTest, PagesOverTheRows) {
  const struct {
    const char* name;
    const char* req;
    std::int64_t rows;
    std::int64_t first_id;
  } cases[] = {
      {"first", R"({"reqcnt":1,"posi":0,"num":50})", 50, 2},
      {"middle", R"({"reqcnt":1,"posi":50,"num":50})", 50, 102},
      {"last", R"({"reqcnt":1,"posi":100,"num":50})", 25, 202},
      {"past the end", R"({"reqcnt":1,"posi":200,"num":50})", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SuperValue reply = foundation::NewSVObject();
    auto r = dao_->QueryOrderby(
        Json(c.req), reply, [] { return std::string("select count(1) from st"); },
        [](SQLBuilder& b) { b.AddAny("SELECT id, name FROM st"); }, nullptr,
        [](SQLBuilder& b) { b.Equal("grp", std::int64_t{0}); },
        [](SQLBuilder& b) { b.OrderBy().Ascend("id"); }, nullptr);
    // The streamed text is evaluated when the assertion fails, so the empty optional is not
    // dereferenced on success.
    ASSERT_FALSE(r.error) << r.error->text;
    EXPECT_EQ(r.rows, c.rows);
    // The count ignores the page: it stays 125 even for the request past the end, which still gets
    // an empty array as its list.
    EXPECT_EQ(reply.AsInt64("cnt", -1), 125);
    const SuperValue list = reply.ValueByName("list");
    ASSERT_TRUE(list.IsArray());
    EXPECT_EQ(list.Count(), c.rows);
    if (c.rows > 0) {
      EXPECT_EQ(list.ValueByIndex(0).AsInt64("id", -1), c.first_id);
    }
  }
}

TEST_P(DAOQueryTest, WorkedTextsAndDefaults) {
  SuperValue reply = foundation::NewSVObject();
  // With neither posi nor num in the request the page defaults to offset 0 and 20 rows. reqcnt
  // makes the count query run first, under the same condition as the row query.
  auto r = Page(Json(R"({"reqcnt":1})"), reply);
  ASSERT_FALSE(r.error);
  ASSERT_EQ(ran_.size(), 2u);
  EXPECT_EQ(ran_[0], "select count(1) from st WHERE grp=0");
  EXPECT_EQ(ran_[1], "SELECT * FROM st WHERE grp=0 LIMIT 0, 20 ");
  EXPECT_EQ(r.rows, 20);

  // The reply already holds a list of two items, to show that Query appends to it and that rows is
  // the length of the list afterwards, 2 + 1 = 3, not the number of rows fetched.
  SuperValue by_id = Json(R"({"list":[{"x":1},{"x":2}]})");
  ran_.clear();
  auto one = Page(Json(R"({"recid":8,"recfield":"id","reqcnt":1,"num":3})"), by_id);
  ASSERT_FALSE(one.error);
  EXPECT_EQ(ran_, std::vector<std::string>{"SELECT * FROM st WHERE id=8 AND grp=0 LIMIT 0, 3 "});
  // A lookup by recid skips the count query even though reqcnt is 1, so one statement runs and no
  // cnt is written.
  EXPECT_FALSE(by_id.Exists("cnt"));
  EXPECT_EQ(one.rows, 3) << "the row joins the two items the list held";

  SuperValue none = foundation::NewSVObject();
  // A num of 0 is a valid request for no rows and keeps its LIMIT, unlike the count 0 of
  // QueryCustom below, which drops the LIMIT and returns whatever matches.
  auto zero = Page(Json(R"({"num":0})"), none);
  EXPECT_EQ(zero.sql, "SELECT * FROM st WHERE grp=0 LIMIT 0, 0 ");
  EXPECT_EQ(none.ValueByName("list").Count(), 0);

  SuperValue rows = foundation::NewSVArray();
  // The base SQL brings its own WHERE, and setting Whereflag to 1 tells the builder so: the id>0
  // condition is then joined with AND instead of starting a second WHERE.
  auto custom = dao_->QueryCustom(
      nullptr, [](SQLBuilder& b) { b.AddAny("SELECT id FROM st WHERE id<3"); b.Whereflag = 1; },
      [](SQLBuilder& b) { b.Gt("id", std::int64_t{0}); }, nullptr,
      [] { return std::make_pair(std::int64_t{0}, std::int64_t{0}); }, nullptr, nullptr,
      [&] { return rows; }, nullptr);
  EXPECT_EQ(custom.sql, "SELECT id FROM st WHERE id<3 AND id>0") << "count 0: no LIMIT";
  EXPECT_EQ(rows.Count(), 2);
}

// The paging callback returns the first row and the row count. Both are refused when negative, and
// the message quotes the offending number, so a bad first row of -5 shows up in a text that speaks
// of the count.
TEST_P(DAOQueryTest, CustomPagingIsCheckedAndCapped) {
  const struct {
    const char* name;
    std::int64_t first;
    std::int64_t count;
    std::string error;  // "" for success
  } cases[] = {
      {"negative count", 0, -1, "查询数量(-1)超出最大允许打包数量(1000)"},
      {"negative first row", -5, 10, "查询数量(-5)超出最大允许打包数量(1000)"},
      {"count over the cap", 0, 1001, "查询数量(1001)超出最大允许打包数量(1000)"},
      {"within the cap", 1, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SuperValue rows = foundation::NewSVArray();
    ran_.clear();
    // The target callback hands back a copy of rows, yet the test then finds the fetched items in
    // rows itself: copies of a SuperValue share the same array.
    auto r = dao_->QueryCustom(
        nullptr, [](SQLBuilder& b) { b.AddAny("SELECT id FROM st"); }, nullptr, nullptr,
        [&] { return std::make_pair(c.first, c.count); }, nullptr, nullptr, [&] { return rows; },
        nullptr);
    if (c.error.empty()) {
      EXPECT_FALSE(r.error) << r.error->text;
      EXPECT_EQ(rows.Count(), 2);
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->text, c.error);
      EXPECT_TRUE(ran_.empty()) << "refused before any SQL ran";
    }
  }
}

// A recfield goes into the SQL as a name, not as a value, so one with a blank or a quote is
// refused, and so is a missing one when recid is given. Sizes must be whole numbers from 0 up,
// with num at most 1000 by default; the message repeats the value as it was sent, such as 1.5 or
// all.
TEST_P(DAOQueryTest, RequestNamesAndSizesAreCheckedBeforeAnySql) {
  const struct {
    const char* name;
    const char* req;
    std::string error;
  } cases[] = {
      {"field with blank", R"({"recid":1,"recfield":"id or 1=1"})", "非法的字段名:id or 1=1"},
      {"field with quote", R"({"recid":1,"recfield":"id'"})", "非法的字段名:id'"},
      {"empty field", R"({"recid":1})", "非法的字段名:"},
      {"num over the cap", R"({"num":1001})", "查询数量(1001)超出最大允许打包数量(1000)"},
      {"negative num", R"({"num":-1})", "查询数量(-1)超出最大允许打包数量(1000)"},
      {"fractional num", R"({"num":1.5})", "查询数量(1.5)超出最大允许打包数量(1000)"},
      {"num not a number", R"({"num":"all"})", "查询数量(all)超出最大允许打包数量(1000)"},
      {"negative posi", R"({"posi":-5,"num":10})", "查询数量(-5)超出最大允许打包数量(1000)"},
      {"fractional posi", R"({"posi":0.5})", "查询数量(0.5)超出最大允许打包数量(1000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ran_.clear();
    SuperValue reply = foundation::NewSVObject();
    auto r = Page(Json(c.req), reply);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text, c.error);
    EXPECT_TRUE(ran_.empty());
  }
  // With the limit at 2000 the num of 1001 refused above is accepted.
  dao_->MaxRequestRows = 2000;
  SuperValue reply = foundation::NewSVObject();
  EXPECT_FALSE(Page(Json(R"({"num":1001})"), reply).error) << "the cap is configurable";
  SuperValue digits = foundation::NewSVObject();
  auto as_text = Page(Json(R"({"posi":"2","num":"3"})"), digits);
  ASSERT_FALSE(as_text.error) << as_text.error->text;
  EXPECT_EQ(as_text.sql, "SELECT * FROM st WHERE grp=0 LIMIT 2, 3 ") << "digits in a text count";
}

// The limit is inclusive: 100 rows pass, 101 are refused, and the refused call leaves its target
// array empty rather than partly filled.
TEST_P(DAOQueryTest, PackLimit) {
  dao_->MaxPackageRowCount = 100;
  SuperValue list = foundation::NewSVArray();
  auto ok = dao_->ListEx("select id from st where id <= 100", [&] { return list; }, nullptr);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 100);
  SuperValue more = foundation::NewSVArray();
  auto refused = dao_->ListEx("select id from st where id <= 101", [&] { return more; }, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "查询数量(101)超出最大允许打包数量(100)");
  EXPECT_EQ(more.Count(), 0);
}

TEST_P(DAOQueryTest, RowsBecomeJsonRecords) {
  // A blob of the single byte 01 becomes JSON true, while the two bytes 01 00 stay a string. Both
  // forms are needed to show that the length decides, not the first byte.
  ASSERT_TRUE(conn_->ExecSql(
      "UPDATE st SET flag = X'01', at = '2021-03-04 05:06:07' WHERE id = 1"));
  ASSERT_TRUE(conn_->ExecSql("UPDATE st SET flag = X'0100' WHERE id = 2"));
  SuperValue list = foundation::NewSVArray();
  // The callback sees a column before it is written and may rename it or drop it by reference. It
  // gets the alias in its own case, so the comparison is with "Title".
  auto n = dao_->ListEx(
      "select id, name AS Title, flag, at from st where id <= 2 order by id", [&] { return list; },
      [](SuperValue&, std::string& column, Var& value, const Row&, bool& skip) {
        if (column == "id") skip = true;
        if (column == "Title") column = "label";
        (void)value;
      });
  ASSERT_TRUE(n);
  ASSERT_EQ(list.Count(), 2);
  const SuperValue first = list.ValueByIndex(0);
  EXPECT_FALSE(first.Exists("id")) << first.ToString();
  EXPECT_EQ(first.AsString("label", ""), "n1") << first.ToString();
  EXPECT_EQ(first.ValueByName("flag").Kind(), foundation::SVKind::kTrue);
  EXPECT_EQ(first.AsString("at", ""), "2021-03-04 05:06:07");
  const SuperValue second = list.ValueByIndex(1);
  // The length is passed because the literal contains a zero byte, which would otherwise end the
  // string after one character.
  EXPECT_EQ(second.AsString("flag", ""), std::string("\1\0", 2));
  EXPECT_FALSE(second.Exists("at")) << "NULL writes no member";

  SuperValue obj = foundation::NewSVObject();
  auto first_rec = dao_->FirstRecordAsJSON("select ID from st where id <= 3 order by id",
                                           [&] { return obj; }, nullptr);
  ASSERT_TRUE(first_rec);
  // The result is the number of rows the query found, 3, although just the first of them is
  // written to the object.
  EXPECT_EQ(*first_rec, 3);
  EXPECT_EQ(obj.AsInt64("id", -1), 1) << "member names in lower case";
}

TEST_P(DAOQueryTest, CustomQueriesCountAndList) {
  std::vector<std::int64_t> counts;
  const auto on_count = [&](std::int64_t n) { counts.push_back(n); };
  SuperValue rows = foundation::NewSVArray();
  std::vector<std::string> hooked;
  // The id<11 condition goes into both statements, the ORDER BY and LIMIT into the row query
  // alone. Descending from 10, an offset of 2 skips 10 and 9, so the three rows are 8, 7 and 6.
  auto custom = dao_->QueryCustom([] { return std::string("select count(1) from st"); },
                                  [](SQLBuilder& b) { b.AddAny("SELECT id FROM st"); },
                                  [](SQLBuilder& b) { b.Lt("id", std::int64_t{11}); },
                                  [](SQLBuilder& b) { b.OrderBy().Desc("id"); },
                                  [] { return std::make_pair(std::int64_t{2}, std::int64_t{3}); },
                                  nullptr, [&](std::string& sql) { hooked.push_back(sql); },
                                  [&] { return rows; }, on_count);
  ASSERT_FALSE(custom.error) << custom.error->text;
  EXPECT_EQ(counts, std::vector<std::int64_t>{10});
  EXPECT_EQ(hooked, (std::vector<std::string>{"select count(1) from st WHERE id<11",
                                              "SELECT id FROM st WHERE id<11 ORDER BY id DESC "
                                              "LIMIT 2, 3 "}));
  EXPECT_EQ(custom.rows, 3);
  EXPECT_EQ(rows.ValueByIndex(0).AsInt64("id", -1), 8);

  std::vector<int> phases;
  SuperValue obj = foundation::NewSVObject();
  // Here the callbacks give complete statements, and the SQL hook is told which one it sees: 1 for
  // the count, 0 for the rows. An object as target takes the columns of the row as its own
  // members.
  auto ex = dao_->QueryCustomEx([] { return std::string("select count(1) from st where grp = 1"); },
                                [] { return std::string("select id, name from st where id = 5"); },
                                nullptr, [&](std::string&, int phase) { phases.push_back(phase); },
                                [&] { return obj; }, on_count);
  ASSERT_FALSE(ex.error) << ex.error->text;
  EXPECT_EQ(ex.rows, 1);
  EXPECT_EQ(counts.back(), 125);
  EXPECT_EQ(phases, (std::vector<int>{1, 0}));
  EXPECT_EQ(obj.AsString("name", ""), "n5");

  SuperValue into = foundation::NewSVArray();
  auto data = dao_->QueryData("select id from st where id > 248 order by id", into, nullptr);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, 2);
  EXPECT_EQ(into.ValueByIndex(1).AsInt64("id", -1), 250);

  SuperValue listed = foundation::NewSVArray();
  bool called = false;
  EXPECT_TRUE(dao_->List(
      "select id from st where id <= 3", [&] { return listed; },
      [&](const Error&) { called = true; }, nullptr));
  EXPECT_FALSE(called);
  EXPECT_EQ(listed.Count(), 3);
}

// On failure the result carries the statement that failed in sql, the count callback is not
// called, and the target stays empty.
TEST_P(DAOQueryTest, CustomQueriesReportTheirFailures) {
  std::vector<std::int64_t> counts;
  const auto on_count = [&](std::int64_t n) { counts.push_back(n); };
  SuperValue rows = foundation::NewSVArray();
  ran_.clear();
  auto custom =
      dao_->QueryCustom([] { return std::string("select count(1) from no_such_table"); },
                        [](SQLBuilder& b) { b.AddAny("SELECT id FROM st"); }, nullptr, nullptr,
                        [] { return std::make_pair(std::int64_t{0}, std::int64_t{5}); }, nullptr,
                        nullptr, [&] { return rows; }, on_count);
  ASSERT_TRUE(custom.error);
  EXPECT_EQ(custom.sql, "select count(1) from no_such_table");
  EXPECT_EQ(ran_.size(), 1u) << "a failed count ends the call before the row query";

  // Without a count callback for the SQL the row query is the first statement, so it is the one
  // reported.
  auto ex = dao_->QueryCustomEx(
      nullptr, [] { return std::string("select nope from st"); }, nullptr, nullptr,
      [&] { return rows; }, on_count);
  ASSERT_TRUE(ex.error);
  EXPECT_EQ(ex.sql, "select nope from st");
  EXPECT_TRUE(counts.empty());
  EXPECT_EQ(rows.Count(), 0);

  EXPECT_FALSE(dao_->QueryData("select nope from st", rows, nullptr));

  std::vector<std::string> errors;
  // List still answers true when the query fails, as long as an error callback takes the error; a
  // caller that needs the outcome must look there, not at the return value.
  EXPECT_TRUE(dao_->List(
      "select nope from st", [&] { return rows; },
      [&](const Error& e) { errors.push_back(e.text); }, nullptr));
  EXPECT_EQ(errors.size(), 1u);
  // This source has no configuration, so the error arises before any connection exists. It reaches
  // the callback in the same way as an SQL error.
  DAOHelper unknown("no_such_source");
  EXPECT_TRUE(unknown.List(
      "select 1", [&] { return rows; }, [&](const Error& e) { errors.push_back(e.text); },
      nullptr));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1], "[no_such_source]对应的配置不完整, 连接字符串为空");
  EXPECT_EQ(rows.Count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, DAOQueryTest, ::testing::ValuesIn(testing_engines::kEngines),
                         testing_engines::EngineName);

}  // namespace
}  // namespace db
