/*
 * Tests the single-record side of DAOHelper on each engine: building and running inserts, updates,
 * upserts and deletes from JSON records, plain SQL, loading rows into objects, and the exact round
 * trip of doubles. Many checks compare the statement text a call returns, so column order, spacing
 * and literal form are part of what is pinned down here. Each test starts with an empty table rec
 * and a helper set to it; conn_ is the fixture's own connection, used to prepare rows and read
 * results. The last test needs no engine and fills an object from a row made by hand.
 */
#include "db/dao_helper.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engines.h"
#include "foundation/object_interfaces.h"

namespace db {
namespace {

using foundation::SuperValue;
using testing_engines::EngineTest;
using testing_engines::Json;

// Gives each test an empty table rec and a helper keyed on id.
class DAOHelperTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The base SetUp may have failed with an ASSERT, which returns only from that function.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(conn_->ExecSql(
        "CREATE TABLE rec (id BIGINT PRIMARY KEY, name VARCHAR(200), n BIGINT, note TEXT)"));
    dao_ = std::make_unique<DAOHelper>("test", DbName());
    dao_->Updatetable = "rec";
    dao_->Keyfields = "id";
  }
  void TearDown() override {
    // Destroys the helper before the base takes the engine down.
    dao_.reset();
    EngineTest::TearDown();
  }
  std::string Cell(const std::string& sql) { return conn_->GetFirstValAsStr("<none>", sql); }

  std::unique_ptr<DAOHelper> dao_;
};

TEST_P(DAOHelperTest, InsertMapsMembersAndSkipsWhatIsNoColumn) {
  // The pairs map a record's member to a column: title is written to name.
  dao_->ConfKeyMap(std::vector<std::string>{"title", "name"});
  // The n from "__insert" replaces the record's own but keeps its place in the column list.
  // Members that are no column of rec, among them the one holding SQL, never get into the
  // statement.
  auto r = dao_->Insert(
      Json(R"({"id":1,"title":"mapped","n":1,"extra":5,"note":null,)"
           R"("__insert":{"n":2,"x; DROP TABLE rec":3}})"),
      "");
  ASSERT_FALSE(r.error) << r.error->text;
  EXPECT_EQ(r.affected, 1);
  EXPECT_EQ(r.sql, "INSERT INTO rec (id,name,n) VALUES(1,'mapped',2)");
  EXPECT_EQ(Cell("select note from rec where id=1"), "<none>") << "a null member sets nothing";

  // The ignore list is searched as plain text for the name with its semicolon: "n;" is found
  // inside "xn;", while "name;" is not.
  auto ignored = dao_->Insert(Json(R"({"id":2,"name":"x","n":7})"), "xn;");
  ASSERT_FALSE(ignored.error);
  EXPECT_EQ(ignored.sql, "INSERT INTO rec (id,name) VALUES(2,'x')") << "a text search: xn; skips n";

  // An empty list, unlike an unset one, switches the column filter off. A name with a space is
  // still left out, but nope is now written and the server refuses it.
  dao_->TableColumns = std::vector<std::string>{};
  auto unfiltered = dao_->Insert(Json(R"({"id":3,"bad name":1,"nope":2})"), "");
  ASSERT_TRUE(unfiltered.error) << "no column filter: nope reaches the server";
  EXPECT_EQ(unfiltered.sql, "INSERT INTO rec (id,nope) VALUES(3,2)");
}

TEST_P(DAOHelperTest, RecordOperationFailures) {
  // Each operation is refused with its own message. The empty delete matters most, as without a
  // condition it would reach every row.
  const struct {
    const char* name;
    std::function<DaoResult(DAOHelper&)> op;
    std::string want;
  } cases[] = {
      {"insert without table",
       [](DAOHelper& d) {
         d.Updatetable.clear();
         return d.Insert(Json(R"({"id":1})"), "");
       },
       "请指定更新表名"},
      {"insert without data", [](DAOHelper& d) { return d.Insert(Json("{}"), ""); },
       "请指定更新的数据"},
      {"delete without condition", [](DAOHelper& d) { return d.Delete(Json("{}"), "", nullptr); },
       "没有指定删除条件"},
      {"upsert without key",
       [](DAOHelper& d) { return d.InsertOrUpdate(Json(R"({"name":"x"})"), "", "", nullptr,
                                                  nullptr); },
       "需要指定更新主键的值"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new helper for each case, since the first one clears the table name.
    DAOHelper d("test", DbName());
    d.Updatetable = "rec";
    d.Keyfields = "id";
    DaoResult r = c.op(d);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text, c.want);
  }
  // No connection is configured under this name, so the call fails before any SQL, with -1 rather
  // than 0 affected.
  DAOHelper nowhere("nosuch");
  nowhere.Updatetable = "rec";
  DaoResult r = nowhere.Insert(Json(R"({"id":1})"), "");
  EXPECT_EQ(r.affected, -1);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text, "[nosuch]对应的配置不完整, 连接字符串为空");
}

TEST_P(DAOHelperTest, UpdateUpsertAndDelete) {
  ASSERT_FALSE(dao_->Insert(Json(R"({"id":1,"name":"a","n":1})"), "").error);
  // Set after the first insert, so the list begins with the update below.
  std::vector<int> kinds;
  dao_->AfterUpdateFunc = [&](DAOHelper&, const SuperValue&, int kind, std::int64_t,
                              const std::string&, const std::optional<Error>&) {
    kinds.push_back(kind);
  };
  // Members under "__update" join the record's own in the SET list, and the key goes to the WHERE
  // part.
  auto up = dao_->UpdateEx(Json(R"({"id":1,"name":"b","__update":{"n":9}})"), "", nullptr,
                           nullptr);
  ASSERT_FALSE(up.error) << up.error->text;
  EXPECT_EQ(up.sql, "UPDATE rec SET name='b',n=9 WHERE id=1");
  auto empty = dao_->UpdateEx(Json(R"({"name":"no key"})"), "", nullptr, nullptr);
  EXPECT_FALSE(empty.error);
  EXPECT_EQ(empty.sql, "") << "an empty UPDATE text is not run";
  EXPECT_EQ(empty.affected, 0);

  // Id 2 does not exist yet, so the upsert inserts it and takes n from "__insert".
  auto ins = dao_->InsertOrUpdate(Json(R"({"id":2,"name":"c","__insert":{"n":5}})"), "", "",
                                  nullptr, nullptr);
  ASSERT_FALSE(ins.error);
  EXPECT_EQ(Cell("select n from rec where id=2"), "5");
  // These fields are left out when an upsert updates, so the name stored by the insert survives.
  dao_->IngoreUpdateFields = "name";
  auto upd = dao_->InsertOrUpdate(Json(R"({"id":2,"name":"kept","__update":{"n":6}})"), "", "",
                                  nullptr, nullptr);
  ASSERT_FALSE(upd.error);
  EXPECT_EQ(upd.sql, "UPDATE rec SET n=6 WHERE id=2");
  EXPECT_EQ(Cell("select name from rec where id=2"), "c");

  bool hook_ran = false;
  // The second argument names the condition fields, so the record's name does not get into the
  // WHERE part.
  auto del = dao_->Delete(Json(R"({"id":1,"name":"ignored"})"), "id",
                          [&](RecUpdateUpbuilder&) { hook_ran = true; });
  ASSERT_FALSE(del.error);
  EXPECT_TRUE(hook_ran);
  EXPECT_EQ(del.sql, "DELETE FROM rec  WHERE id=1");
  EXPECT_EQ(*dao_->RecordCount("select id from rec"), 1);
  // Four statements ran and four were reported; the update with empty text left no entry.
  EXPECT_EQ(kinds, (std::vector<int>{kKindUpdate, kKindInsert, kKindUpdate, kKindDelete}));

  // This hook runs before the statement, and its false cancels it: no error, no SQL text, and the
  // row as it was.
  auto stopped = dao_->UpdateEx(Json(R"({"id":2,"name":"z"})"), "", nullptr,
                                [](DBConn&, RecUpdateUpbuilder&) { return false; });
  EXPECT_FALSE(stopped.error);
  EXPECT_EQ(stopped.sql, "");
  EXPECT_EQ(Cell("select name from rec where id=2"), "c");
}

TEST_P(DAOHelperTest, HostileValuesAreStoredUnchanged) {
  // Quotes, backslashes before a quote, a semicolon, a comment mark and non-ASCII text: an escape
  // missing for either engine would break the statement or change the value.
  const std::string hostile = "it's \\' \\\\ \"q\" ; DROP TABLE rec; -- 中文";
  SuperValue rec = foundation::NewSVObject();
  rec.SetKeyValue("id", std::int64_t{7});
  rec.SetKeyValue("name", hostile);
  // The length is given because a C string would end at the embedded zero byte: 4 + 2 + 3 + 1 + 3
  // = 13.
  rec.SetKeyValue("note", std::string("line\r\nnul\0end", 13));
  auto r = dao_->Insert(rec, "");
  ASSERT_FALSE(r.error) << r.error->text;
  EXPECT_EQ(Cell("select name from rec where id=7"), hostile);
  EXPECT_EQ(Cell("select note from rec where id=7"), std::string("line\r\nnul\0end", 13));
  // The second write takes the update path, so quoting is checked in SET as well as in VALUES; the
  // row count of 1 confirms it.
  rec.SetKeyValue("name", hostile + "'");
  ASSERT_FALSE(dao_->InsertOrUpdate(rec, "", "", nullptr, nullptr).error);
  EXPECT_EQ(Cell("select name from rec where id=7"), hostile + "'");
  EXPECT_EQ(*dao_->RecordCount("select id from rec"), 1);
}

TEST_P(DAOHelperTest, PlainSqlAndTransactionsOfTheHeldConnection) {
  // The blank entry is skipped, and the last one fails and is returned with its outer spaces
  // trimmed.
  const std::vector<std::string> sqls = {"insert into rec (id, name) values (1, 'a')", " ",
                                         "insert into rec (id, name) values (2, 'b')",
                                         " insert into nowhere values (1) "};
  auto batch = dao_->ExecuteBatchSQL(sqls);
  EXPECT_EQ(batch.affected, -1);
  EXPECT_EQ(batch.sql, "insert into nowhere values (1)");
  auto one = dao_->ExecSQL("update rec set n = 1");
  // The batch ran without a transaction, so both rows inserted before the failure are still there.
  EXPECT_EQ(one.affected, 2);
  // The statement text comes back only on failure.
  EXPECT_EQ(one.sql, "");
  auto bad = dao_->ExecSQL("update nowhere set n = 1");
  EXPECT_EQ(bad.sql, "update nowhere set n = 1");

  ASSERT_NE(dao_->Conn(), nullptr);
  // Passes when the query finds no row. A found row gives the caller's message, and a query that
  // fails is an error too, not taken as "no record".
  EXPECT_TRUE(DAOHelper::AssertNoRecord(*dao_->Conn(), "已存在", "select id from rec where id=9"));
  auto found = DAOHelper::AssertNoRecord(*dao_->Conn(), "已存在", "select id from rec");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text, "已存在");
  EXPECT_FALSE(DAOHelper::AssertNoRecord(*dao_->Conn(), "m", "select id from nowhere"));

  ASSERT_TRUE(dao_->Conn()->BeginTrans());
  ASSERT_FALSE(dao_->ExecSQL("delete from rec").error);
  ASSERT_TRUE(dao_->Close()) << "close commits the open transaction";
  // Seen through the other connection, so the delete was really committed.
  EXPECT_EQ(*conn_->GetRowCount("select id from rec"), 0);
}

// Record type with a load flag: its loadflag field is what lets a reload drop objects whose row is
// gone. The field tag maps the member called Name to the column name.
struct Station : foundation::IRecord {
  std::int64_t id = 0;
  std::string name;
  double n = 0;
  std::int64_t loaded = 0;
  std::span<const foundation::RecordField> RecordFields() const override {
    // Static, because the returned span only points at the table.
    static const foundation::RecordField kFields[] = {
        foundation::MakeRecordField<Station>("id", &Station::id),
        foundation::MakeRecordField<Station>("Name", &Station::name, {{"field", "name"}}),
        foundation::MakeRecordField<Station>("n", &Station::n),
        foundation::MakeRecordField<Station>("loaded", &Station::loaded, {{"type", "loadflag"}}),
    };
    return kFields;
  }
};

// The same idea without a load flag, so a reload has no means to tell which objects were not
// refreshed.
struct PlainStation : foundation::IRecord {
  std::int64_t id = 0;
  std::span<const foundation::RecordField> RecordFields() const override {
    static const foundation::RecordField kFields[] = {
        foundation::MakeRecordField<PlainStation>("id", &PlainStation::id)};
    return kFields;
  }
};

TEST_P(DAOHelperTest, ReloadKeepsTheGroupInStepWithTheQuery) {
  ASSERT_TRUE(conn_->ExecSql("insert into rec (id, name, n) values (1, 'a', 1), (2, 'b', 2)"));
  // Files each object under its id as text, which is why "1" finds the first row below.
  const auto key = [](const Row& row, const std::vector<std::string>&) {
    return row[0].AsString("");
  };
  DAOHelper::RecordGroup flagged;
  DAOHelper::RecordGroup plain;
  // Returns nothing, as ASSERT requires; a failure inside leaves only the lambda, and the checks
  // after the call still run.
  const auto reload = [&] {
    ASSERT_TRUE(dao_->ReloadPojoListMap(
        "select id, name, n from rec", [] { return std::make_shared<Station>(); }, key, flagged));
    ASSERT_TRUE(dao_->ReloadPojoListMap(
        "select id from rec", [] { return std::make_shared<PlainStation>(); }, key, plain));
  };
  reload();
  ASSERT_EQ(flagged.Count(), 2);
  // Held over the second reload, to tell an object updated in place from one replaced in the
  // group.
  auto one = std::dynamic_pointer_cast<Station>(*flagged.Load("1"));
  EXPECT_EQ(one->name, "a");
  EXPECT_EQ(one->n, 1.0);
  ASSERT_TRUE(conn_->ExecSql("delete from rec where id=2"));
  ASSERT_TRUE(conn_->ExecSql("update rec set name='z' where id=1"));
  reload();
  EXPECT_EQ(flagged.Count(), 1) << "a vanished row leaves a group with a load flag";
  EXPECT_EQ(one->name, "z") << "the same object is updated in place";
  EXPECT_EQ(plain.Count(), 2) << "without a load flag objects stay";
  DAOHelper::RecordGroup untouched;
  // A failing query is reported as an error and not treated as an empty result.
  EXPECT_FALSE(dao_->ReloadPojoListMap(
      "select id from nowhere", [] { return std::make_shared<Station>(); }, key, untouched));
}

TEST_P(DAOHelperTest, InsertOrUpdateExHandsEachStatementToTheHook) {
  std::vector<int> kinds;
  const auto hook = [&](DBConn& conn, int kind, RecUpdateUpbuilder& b) {
    EXPECT_EQ(&conn, dao_->Conn());
    kinds.push_back(kind);
    // The value set here wins over the record's: n becomes 2 * 10 = 20 for the insert, in spite of
    // the 5 in "__insert", and 1 * 10 = 10 for the update.
    b.SetValue("n", std::int64_t{kind * 10});
    return false;  // the answer has no effect on the statement
  };
  auto ins = dao_->InsertOrUpdateEx(Json(R"({"id":1,"name":"a","__insert":{"n":5}})"), hook);
  ASSERT_FALSE(ins.error) << ins.error->text;
  EXPECT_EQ(ins.sql, "INSERT INTO rec (id,name,n) VALUES(1,'a',20)");
  // With name left out of updates, the SET list holds only the n that the hook added.
  dao_->IngoreUpdateFields = "name";
  auto up = dao_->InsertOrUpdateEx(Json(R"({"id":1,"name":"kept"})"), hook);
  ASSERT_FALSE(up.error) << up.error->text;
  EXPECT_EQ(up.sql, "UPDATE rec SET n=10 WHERE id=1");
  EXPECT_EQ(kinds, (std::vector<int>{kKindInsert, kKindUpdate}));
  EXPECT_EQ(Cell("select name from rec where id=1"), "a");

  // A missing key is an error here, whereas UpdateEx returns quietly with no statement.
  auto nokey = dao_->InsertOrUpdateEx(Json(R"({"name":"x"})"), nullptr);
  ASSERT_TRUE(nokey.error);
  EXPECT_EQ(nokey.error->text, "需要指定更新主键的值");
  // With nope dropped, the statement still has the id and inserts a row of just that.
  auto dup = dao_->InsertOrUpdateEx(Json(R"({"id":2,"nope":1})"), nullptr);
  EXPECT_FALSE(dup.error) << "an unknown member is no column and is left out";
  dao_->Updatetable.clear();
  auto notable = dao_->InsertOrUpdateEx(Json(R"({"id":3})"), nullptr);
  ASSERT_TRUE(notable.error);
  EXPECT_EQ(notable.error->text, "请指定更新表名");
}

TEST_P(DAOHelperTest, ConfigFieldsLimitsTheWrittenColumns) {
  // Replaces the list of writable columns and adds the key, so that records can still be
  // identified. A closing semicolon in the argument makes no difference, as the second call shows.
  dao_->ConfigFields("name");
  EXPECT_EQ(dao_->Fields, "name;id;");
  auto only = dao_->Insert(Json(R"({"id":1,"name":"a","n":3,"note":"x"})"), "");
  ASSERT_FALSE(only.error) << only.error->text;
  EXPECT_EQ(only.sql, "INSERT INTO rec (id,name) VALUES(1,'a')");
  dao_->ConfigFields("n;note;");
  EXPECT_EQ(dao_->Fields, "n;note;id;");
  auto other = dao_->Insert(Json(R"({"id":3,"name":"c","n":4})"), "");
  ASSERT_FALSE(other.error);
  EXPECT_EQ(other.sql, "INSERT INTO rec (id,n) VALUES(3,4)");
  // An empty text lifts the limit altogether, so not even the key is listed.
  dao_->ConfigFields("");
  EXPECT_EQ(dao_->Fields, "");
  auto all = dao_->Insert(Json(R"({"id":2,"name":"b","n":3})"), "");
  ASSERT_FALSE(all.error);
  EXPECT_EQ(all.sql, "INSERT INTO rec (id,name,n) VALUES(2,'b',3)");
}

// A double of any magnitude is stored as the same double by every road a value takes into a
// table: the record builder, a JSON record inserted or updated, and a backup with its restore.
// MariaDB reads a decimal literal of more than 81 digits as the largest DECIMAL (about 1e65), and
// "%f" of a double from about 1e81 up is that long.
TEST_P(DAOHelperTest, DoublesOfEveryMagnitudeComeBackBitExact) {
  // Created and committed on the fixture's connection, before the helper's connection opens its
  // long transaction.
  ASSERT_TRUE(conn_->ExecSql("CREATE TABLE fl (id BIGINT PRIMARY KEY, v DOUBLE)"));
  // All on the helper's connection, in one transaction: SQLite would sync its file at every row.
  ASSERT_TRUE(dao_->PrepareDBConn());
  DBConn& c = *dao_->Conn();
  ASSERT_TRUE(c.BeginTrans());
  const double max = std::numeric_limits<double>::max();
  // The texts only name a value in a failure message. The list reaches both ends of the range and
  // both sides of the 81-digit limit.
  std::vector<std::pair<std::string, double>> values = {
      {"ordinary tenth", 0.1},
      {"ordinary negative", -2.5},
      {"seven decimals", 114.1234567},
      {"small", 3.14159e-100},
      {"smallest normal", std::numeric_limits<double>::min()},
      {"subnormal", 1e-310},
      {"smallest subnormal", -std::numeric_limits<double>::denorm_min()},
      {"81 digits before the point", 9.999999999999999e80},
      {"1e81", 1e81},
      {"1e82", 1e82},
      {"-1e82", -1e82},
      {"1e100", 1e100},
      {"-1e100", -1e100},
      {"largest", max},
      {"largest negative", -max},
      {"just below the largest", std::nextafter(max, 0.0)},
  };
  // Every decimal exponent from 82 up, with sixteen significant digits and both signs.
  for (int e = 82; e <= 308; ++e) {
    // These digits stay just below the largest double at exponent 308; with a last digit of 6
    // instead of 5 the value would overflow, from_chars would report a range error, and v would
    // stay 0.
    const std::string text = "1.797693134862315e" + std::to_string(e);
    double v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    values.emplace_back(text, v);
    values.emplace_back("-" + text, -v);
  }
  // Without a precision, to_chars writes the shortest text that reads back as the same double, so
  // the JSON records below lose nothing on the way in.
  const auto shortest = [](double v) {
    char buf[64];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  };
  // How many values did not come back, and the first of them named, with what came back instead.
  const auto changed = [&] {
    std::string out;
    std::size_t count = 0;
    auto rows = c.GetRowList("select id, v from fl order by id");
    EXPECT_TRUE(rows) << rows.error().text;
    // The failed query is already recorded as a test failure, so the empty text returned here
    // cannot hide it.
    if (!rows) return out;
    EXPECT_EQ(rows->size(), values.size());
    // Each row's id is the index of its value, so ordering by id lines the two lists up. Both
    // bounds are checked in case rows are missing or in excess.
    for (std::size_t i = 0; i < rows->size() && i < values.size(); ++i) {
      const double got = (*rows)[i][1].AsFloat64(0);
      // Compares the bits, so that a value off by one unit in the last place or with the wrong
      // sign of zero is caught.
      if (std::bit_cast<std::uint64_t>(got) == std::bit_cast<std::uint64_t>(values[i].second)) {
        continue;
      }
      // Names the first three and counts the rest: five changed values give three names and "2
      // more".
      if (++count <= 3) out += values[i].first + " came back as " + shortest(got) + "; ";
    }
    if (count > 3) out += std::to_string(count - 3) + " more";
    return out;
  };
  const auto record = [&](std::size_t i) {
    return Json("{\"id\":" + std::to_string(i) + ",\"v\":" + shortest(values[i].second) + "}");
  };

  for (std::size_t i = 0; i < values.size(); ++i) {
    RecUpdateUpbuilder b;
    // The builder stands alone here, so it has to be told the connection's way of quoting before
    // it builds text.
    b.SetQuoting(c.Quoting());
    b.SetValues({"id", static_cast<std::int64_t>(i), "v", values[i].second});
    ASSERT_TRUE(c.ExecSql(b.BuildInsert("fl")));
  }
  EXPECT_EQ(changed(), "") << "the record builder's INSERT";

  ASSERT_TRUE(c.ExecSql("DELETE FROM fl"));
  dao_->Updatetable = "fl";
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto r = dao_->Insert(record(i), "");
    ASSERT_FALSE(r.error) << r.error->text;
  }
  EXPECT_EQ(changed(), "") << "a JSON record inserted";

  // Zeroes all values first, so that an update which did not happen cannot pass with the old ones.
  ASSERT_TRUE(c.ExecSql("UPDATE fl SET v = 0"));
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The ids exist, so each upsert takes its update path.
    auto r = dao_->InsertOrUpdate(record(i), "", "", nullptr, nullptr);
    ASSERT_FALSE(r.error) << r.error->text;
  }
  EXPECT_EQ(changed(), "") << "a JSON record updated";

  std::ostringstream out;
  ASSERT_TRUE(dao_->BackupTable(out, "fl", "id"));
  // The largest double written out in full, as the last cell of its row. The leading comma makes
  // the match the positive value and not its negative twin, which has a minus sign there.
  EXPECT_NE(out.str().find(
                ",1797693134862315708145274237317043567980705675258449965989174768031572607800285"
                "38760589558632766878171540458953514382464234321326889464182768467546703537516986"
                "04991057655128207624549009038932894407586850845513394230458323690322294816580855"
                "9332123348274797826204144723168738177180919299881250404026184124858368.000000]"),
            std::string::npos)
      << "the backup text keeps its six decimals";
  ASSERT_TRUE(c.ExecSql("DELETE FROM fl"));
  // The table is empty by now, so what is compared next can come only from the backup text.
  std::istringstream in(out.str());
  auto restored = dao_->RestoreTable(in, nullptr, nullptr);
  ASSERT_FALSE(restored.error) << restored.error->text;
  EXPECT_EQ(restored.rows, static_cast<std::int64_t>(values.size()));
  EXPECT_EQ(changed(), "") << "a backup restored";
  EXPECT_TRUE(c.Commit());
}

INSTANTIATE_TEST_SUITE_P(Engines, DAOHelperTest, ::testing::ValuesIn(testing_engines::kEngines),
                         testing_engines::EngineName);

// One member for each kind of number that the filling code treats differently, plus a text. Member
// a carries two tags, to show which of them names its column.
struct Tagged : foundation::IRecord {
  std::int64_t a = 0;
  std::int32_t b = 0;
  std::uint32_t c = 0;
  std::string d;
  std::int16_t e = 0;
  std::span<const foundation::RecordField> RecordFields() const override {
    static const foundation::RecordField kFields[] = {
        foundation::MakeRecordField<Tagged>("a", &Tagged::a, {{"id", "by_id"}, {"field", "by_field"}}),
        foundation::MakeRecordField<Tagged>("b", &Tagged::b),
        foundation::MakeRecordField<Tagged>("c", &Tagged::c),
        foundation::MakeRecordField<Tagged>("d", &Tagged::d, {{"id", "D"}}),
        foundation::MakeRecordField<Tagged>("e", &Tagged::e),
    };
    return kFields;
  }
};

TEST(AssignObjFromRec, FillsByTagsAndKinds) {
  Tagged t;
  t.b = 4;
  // One value for each column name below, in the same order. By_id and by_field hold 1 and 2, so
  // the value that ends up in a tells which tag was used.
  const Row row = {SqlValue{Var(std::int64_t{1})}, SqlValue{Var(std::int64_t{2})},
                   SqlValue{Var(std::int64_t{3})}, SqlValue{Var(std::int64_t{-1})},
                   SqlValue{Var("text")},          SqlValue{Var(std::int64_t{70000})}};
  const std::vector<std::string> cols = {"by_id", "by_field", "b", "c", "D", "e"};
  // A kind that cannot be filled is reported on stderr and skipped, and the call still succeeds,
  // so the output is captured for comparison with its exact spelling.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(AssignObjFromRec(&t, row, cols));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "unkown type:int32");
  EXPECT_EQ(t.a, 2) << "the field tag wins over the id tag";
  EXPECT_EQ(t.b, 4) << "a 32-bit signed member stays unchanged";
  // The -1 from the row wraps around to the largest 32-bit value.
  EXPECT_EQ(t.c, 0xFFFFFFFFu);
  EXPECT_EQ(t.d, "text");
  // The value is cut to 16 bits: 70000 - 65536 = 4464.
  EXPECT_EQ(t.e, static_cast<std::int16_t>(70000));
  // A null object is refused with an error before any field is touched.
  auto refused = AssignObjFromRec(nullptr, row, cols);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "obj必须为结构体指针");
}

}  // namespace
}  // namespace db
