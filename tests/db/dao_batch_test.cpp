/*
 * Runs the batch writes of DAOHelper against a small table on each engine of the suite and reads
 * back what was stored. The tests cover how each item becomes an insert or an update, what a
 * failing item does to the rest, and how a batch behaves inside a transaction its caller opened.
 * The helper works on its own connection, while conn_ belongs to the fixture and sees what was
 * committed. Rows still inside the helper's transaction are therefore read through dao_->Conn().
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

// Starts each test with rows 2 and 3 in table b and a helper set to that table and its key.
// Inserting id 2 again is the failure that many of the tests provoke, through the primary key.
class DAOBatchTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // code would go on with an unprepared connection.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(conn_->ExecSql(
        "CREATE TABLE b (id BIGINT PRIMARY KEY, a VARCHAR(20), c VARCHAR(20), src VARCHAR(20))"));
    ASSERT_TRUE(conn_->ExecSql("INSERT INTO b (id, a) VALUES (2, 'old'), (3, 'old')"));
    dao_ = std::make_unique<DAOHelper>("test", DbName());
    dao_->Updatetable = "b";
    dao_->Keyfields = "id";
  }
  void TearDown() override {
    // The helper goes before the base tears down the engine it is working on.
    dao_.reset();
    EngineTest::TearDown();
  }
  std::string Cell(const std::string& sql) { return conn_->GetFirstValAsStr("<none>", sql); }
  std::int64_t Rows() { return conn_->GetFirstValAsInt64(-1, "select count(1) from b"); }

  std::unique_ptr<DAOHelper> dao_;
};

TEST_P(DAOBatchTest, BatchUpdateKindsPerItem) {
  // Here __uptype 2 inserts and 1 updates; an item without it is looked up by key first, so id 3
  // is updated. "__insert" and "__update" add their members to the items of that kind. Mind that
  // ____upflag, used by UpdateBatch below, has the two numbers the other way round.
  auto r = dao_->BatchUpdate(
      Json(R"({"list":[{"id":1,"a":"x","__uptype":2},{"id":2,"a":"y","__uptype":1},)"
           R"({"id":3,"a":"z"}],"__insert":{"src":"ins"},"__update":{"src":"upd"}})"),
      "", 0, nullptr);
  ASSERT_FALSE(r.error) << r.error->text;
  EXPECT_EQ(r.affected, 3);
  EXPECT_EQ(Cell("select src from b where id=1"), "ins");
  EXPECT_EQ(Cell("select src from b where id=2"), "upd");
  EXPECT_EQ(Cell("select src from b where id=3"), "upd") << "id 3 existed: updated";
  EXPECT_EQ(Cell("select a from b where id=3"), "z");

  // The third argument 2 makes every item an insert and beats the item's own __uptype 1: the row
  // count grows from 3 to 4.
  auto all_insert = dao_->BatchUpdate(Json(R"({"list":[{"id":4,"__uptype":1}]})"), "", 2,
                                      nullptr);
  ASSERT_FALSE(all_insert.error);
  EXPECT_EQ(Rows(), 4);

  // An update without a key value builds no statement, which is not an error.
  auto nokey = dao_->BatchUpdateEx(Json(R"({"list":[{"a":"q"}]})"), "", 1, nullptr);
  EXPECT_FALSE(nokey.error);
  EXPECT_EQ(nokey.affected, 0);
  EXPECT_EQ(nokey.sql, "");

  // The table name is checked even when the list is empty.
  dao_->Updatetable.clear();
  auto notable = dao_->BatchUpdate(Json(R"({"list":[]})"), "", 0, nullptr);
  ASSERT_TRUE(notable.error);
  EXPECT_EQ(notable.error->text, "请指定更新表名");
}

TEST_P(DAOBatchTest, UpdateBatchInATransactionRollsBackEverything) {
  std::vector<std::string> hook_errors;
  const auto on_error = [&](const std::string& sql, const Error&) { hook_errors.push_back(sql); };
  // Id 10 goes in and id 2 hits the existing row. The result carries the failing statement, and
  // affected is 0 because the rollback took the first insert back too.
  auto r = dao_->UpdateBatch(
      Json(R"({"table":"b","keyfields":"id","trans":1,"list":[)"
           R"({"id":10,"a":"new","____upflag":1},{"id":2,"a":"dup","____upflag":1}]})"),
      on_error);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.affected, 0);
  EXPECT_EQ(r.sql, "INSERT INTO b (id,a) VALUES(2,'dup')");
  EXPECT_EQ(Cell("select a from b where id=10"), "<none>") << "the first item is rolled back";
  // The hook is told of failures that are skipped, not of the one that ends the batch.
  EXPECT_TRUE(hook_errors.empty());

  // Table and key come from the helper, since the request names neither. Ids 11 and 12 are
  // inserted, 12 without a flag because it does not exist yet, and 3 is updated: three affected,
  // and four rows with 2 and 3.
  auto ignored = dao_->UpdateBatch(
      Json(R"({"ignoreerr":1,"list":[{"id":11,"a":"n","____upflag":1},)"
           R"({"id":2,"a":"dup","____upflag":1},{"id":3,"a":"u","____upflag":2},{"id":12}]})"),
      on_error);
  ASSERT_FALSE(ignored.error) << ignored.error->text;
  EXPECT_EQ(ignored.affected, 3);
  EXPECT_EQ(hook_errors, std::vector<std::string>{"INSERT INTO b (id,a) VALUES(2,'dup')"});
  EXPECT_EQ(Cell("select a from b where id=3"), "u");
  EXPECT_EQ(Rows(), 4);

  // With neither "trans" nor "ignoreerr" the batch stops at its first failure, and id 13 is not
  // tried.
  auto stops = dao_->UpdateBatch(
      Json(R"({"list":[{"id":2,"a":"dup","____upflag":1},{"id":13,"____upflag":1}]})"), nullptr);
  ASSERT_TRUE(stops.error);
  EXPECT_EQ(Cell("select id from b where id=13"), "<none>");
}

TEST_P(DAOBatchTest, UpdateBatchFieldsAndNames) {
  auto r = dao_->UpdateBatch(
      Json(R"({"fields":"a","keyfields":"id","list":[{"id":20,"a":"kept","c":"dropped"}]})"),
      nullptr);
  ASSERT_FALSE(r.error) << r.error->text;
  // The key is added to the allowed fields even when the request leaves it out, as rows could not
  // be matched without it.
  EXPECT_EQ(dao_->Fields, "a;id;");
  EXPECT_EQ(Cell("select a from b where id=20"), "kept");
  EXPECT_EQ(Cell("select c from b where id=20"), "<none>");

  const char* bad[] = {R"({"table":"b c","list":[{"id":1}]})",
                       R"({"table":"b'","list":[{"id":1}]})",
                       R"({"table":"b;drop table b","list":[{"id":1}]})",
                       R"({"keyfields":"id,x y","list":[{"id":1}]})"};
  std::vector<std::string> ran;
  ASSERT_NE(dao_->Conn(), nullptr);
  // Both hooks record what is about to run, so an empty list shows that the bad names were refused
  // before any statement reached the server.
  dao_->Conn()->OnExecSQLFunc = [&](std::string& sql, Vars&) { ran.push_back(sql); };
  dao_->Conn()->OnQrySQLFunc = [&](std::string& sql, Vars&) { ran.push_back(sql); };
  for (const char* req : bad) {
    SCOPED_TRACE(req);
    auto refused = dao_->UpdateBatch(Json(req), nullptr);
    EXPECT_TRUE(refused.error);
    // A refused request must not leave its names behind, or the next request without a table would
    // use them.
    EXPECT_EQ(dao_->Updatetable, "b");
    EXPECT_EQ(dao_->Keyfields, "id");
  }
  EXPECT_TRUE(ran.empty());
}

TEST_P(DAOBatchTest, UpdateBatchInsideTheCallersTransactionLeavesItOpen) {
  // Opens the helper's connection first, so that the transaction begins on the same connection the
  // batch will use.
  ASSERT_TRUE(dao_->PrepareDBConn());
  DBConn& conn = *dao_->Conn();
  ASSERT_TRUE(conn.BeginTrans());
  ASSERT_TRUE(conn.ExecSql("INSERT INTO b (id, a) VALUES (30, 'caller')"));
  auto ok = dao_->UpdateBatch(Json(R"({"trans":1,"list":[{"id":31,"a":"batch","____upflag":1}]})"),
                              nullptr);
  ASSERT_FALSE(ok.error) << ok.error->text;
  EXPECT_EQ(ok.affected, 1);
  EXPECT_TRUE(conn.InTrans()) << "the batch joined the caller's transaction";

  // Id 32 is undone together with the failing item, yet id 31 of the earlier batch and the
  // caller's id 30 stay.
  auto failed = dao_->UpdateBatch(Json(R"({"trans":1,"list":[{"id":32,"a":"batch","____upflag":1},)"
                                       R"({"id":2,"a":"dup","____upflag":1}]})"),
                                  nullptr);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.affected, 0);
  EXPECT_TRUE(conn.InTrans()) << "a failed batch leaves the caller's transaction open";
  // These rows are not committed yet, so they are read on the connection that holds the
  // transaction.
  const auto inside = [&](const std::string& sql) { return conn.GetFirstValAsStr("<none>", sql); };
  EXPECT_EQ(inside("select a from b where id=32"), "<none>") << "the failed batch is taken back";
  EXPECT_EQ(inside("select a from b where id=30"), "caller");
  EXPECT_EQ(inside("select a from b where id=31"), "batch");

  // The caller has the last word: its rollback also removes id 31, though that batch succeeded.
  ASSERT_TRUE(conn.RollBack());
  EXPECT_EQ(Cell("select a from b where id=30"), "<none>") << "the caller's rollback holds";
  EXPECT_EQ(Cell("select a from b where id=31"), "<none>");
}

// A batch failure the batch dealt with (skipped under "ignoreerr", or taken back to its
// savepoint) leaves the caller's transaction sound: ending it commits the caller's rows. A
// failure nobody dealt with rolls the transaction back at the end, and the end says so.
TEST_P(DAOBatchTest, HandledBatchFailuresLeaveTheCallersRowsToCommit) {
  const struct {
    const char* name;
    const char* batch;  // run inside the caller's transaction; "" for a failing plain statement
    bool batch_error;
    std::vector<std::string> kept;  // ids 50.. committed, as texts, in order
  } cases[] = {
      {"ignored failure",
       R"({"ignoreerr":1,"list":[{"id":51,"a":"x","____upflag":1},)"
       R"({"id":2,"a":"dup","____upflag":1},{"id":52,"a":"x","____upflag":1}]})",
       false,
       {"50", "51", "52"}},
      {"batch taken back to its savepoint",
       R"({"trans":1,"list":[{"id":51,"a":"x","____upflag":1},)"
       R"({"id":2,"a":"dup","____upflag":1}]})",
       true,
       {"50"}},
      {"failure nobody handled", "", true, {}},
  };
  for (const bool by_close : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (by_close ? ", ended by Close" : ", ended by AutoDone"));
      // Earlier rounds committed their rows, and the same ids are inserted again.
      ASSERT_TRUE(conn_->ExecSql("DELETE FROM b WHERE id >= 50"));
      ASSERT_TRUE(dao_->PrepareDBConn());
      DBConn& conn = *dao_->Conn();
      ASSERT_TRUE(conn.BeginTrans());
      ASSERT_TRUE(conn.ExecSql("INSERT INTO b (id, a) VALUES (50, 'caller')"));
      if (*c.batch != '\0') {
        auto r = dao_->UpdateBatch(Json(c.batch), nullptr);
        EXPECT_EQ(r.error.has_value(), c.batch_error);
      } else {
        // Run directly on the connection, so no batch is there to skip the failure or go back to a
        // savepoint.
        EXPECT_FALSE(conn.ExecSql("INSERT INTO b (id, a) VALUES (2, 'dup')"));
      }
      const Status ended = by_close ? dao_->Close() : conn.AutoDoneTrans();
      if (c.kept.empty()) {
        ASSERT_FALSE(ended) << "a rollback nobody asked for is reported";
        EXPECT_NE(ended.error().text.find("rolled back"), std::string::npos) << ended.error().text;
      } else {
        EXPECT_TRUE(ended) << (ended ? "" : ended.error().text);
      }
      // Read through the fixture's connection, to see what was really committed.
      auto ids = conn_->GetFirstColAsStringList("select id from b where id >= 50 order by id");
      ASSERT_TRUE(ids);
      EXPECT_EQ(*ids, c.kept);
      if (!by_close) {
        // AutoDoneTrans ends only the transaction; closing here gives each round a helper without
        // an open connection.
        ASSERT_TRUE(dao_->Close());
      }
    }
  }
}

// After Resetfunc statements run outside the open transaction, so a batch asking for one can
// neither join it nor begin its own: it is refused before it writes anything, never left half
// written.
TEST_P(DAOBatchTest, UpdateBatchAfterResetfuncIsRefusedWhole) {
  ASSERT_TRUE(dao_->PrepareDBConn());
  DBConn& conn = *dao_->Conn();
  ASSERT_TRUE(conn.BeginTrans());
  conn.Resetfunc();
  auto r = dao_->UpdateBatch(Json(R"({"trans":1,"list":[{"id":33,"a":"batch","____upflag":1},)"
                                  R"({"id":2,"a":"dup","____upflag":1}]})"),
                             nullptr);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.affected, 0);
  // The caller can still end its transaction after the refusal.
  ASSERT_TRUE(conn.RollBack());
  EXPECT_EQ(Cell("select a from b where id=33"), "<none>");
}

TEST_P(DAOBatchTest, UpdateBatchSkipsAnUpdateWithoutKeyValue) {
  for (const char* trans : {"0", "1"}) {
    SCOPED_TRACE(trans);
    // Different ids, because the first round's insert stays and would clash with the second.
    const std::string id = trans[0] == '0' ? "40" : "41";
    // The first item asks for an update but has no id, so it is passed over; the one affected row
    // is the insert after it. Passing it over must not end the batch, with or without a
    // transaction.
    auto r = dao_->UpdateBatch(Json(std::string(R"({"trans":)") + trans + R"(,"list":[)" +
                                    R"({"a":"nokey","____upflag":2},)" + R"({"id":)" + id +
                                    R"(,"a":"next","____upflag":1}]})"),
                               nullptr);
    ASSERT_FALSE(r.error) << r.error->text;
    EXPECT_EQ(r.affected, 1);
    EXPECT_EQ(Cell("select a from b where id=" + id), "next");
  }
  EXPECT_EQ(Cell("select count(1) from b where a='nokey'"), "0");
}

INSTANTIATE_TEST_SUITE_P(Engines, DAOBatchTest, ::testing::ValuesIn(testing_engines::kEngines),
                         testing_engines::EngineName);

}  // namespace
}  // namespace db
