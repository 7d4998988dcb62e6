#include "db/db_conn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "db/data_source.h"
#include "db/sql_builder.h"
#include "engines.h"
#include "db/dao_helper.h"
#include "support/local_zone.h"

namespace db {
namespace {

using testing_engines::EngineTest;

class DBConnTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(conn_->ExecSql("CREATE TABLE t (id BIGINT PRIMARY KEY, name VARCHAR(100))"));
  }
  std::int64_t Count() { return conn_->GetFirstValAsInt64(-1, "select count(1) from t"); }
  // Runs each text; the first that fails is a fatal failure.
  void ExecAll(std::initializer_list<const char*> texts) {
    for (const char* text : texts) {
      auto r = conn_->ExecSql(text);
      ASSERT_TRUE(r) << text << ": " << r.error().text;
    }
  }
  // A second connection to the database, which sees what is committed; none after a failure.
  std::unique_ptr<DBConn> Other() {
    auto c = GetDBConnVarDBName("test", DbName());
    EXPECT_TRUE(c) << c.error().text;
    return c ? std::move(*c) : nullptr;
  }
};

TEST_P(DBConnTest, TransactionsCommitAndRollBack) {
  ASSERT_TRUE(conn_->BeginTrans());
  EXPECT_FALSE(conn_->BeginTrans()) << "a second transaction is refused";
  ASSERT_TRUE(conn_->ExecSql("insert into t (id, name) values (1, 'a')"));
  ASSERT_TRUE(conn_->Commit());
  ASSERT_TRUE(conn_->BeginTrans());
  ASSERT_TRUE(conn_->ExecSql("insert into t (id, name) values (2, 'b')"));
  ASSERT_TRUE(conn_->RollBack());
  auto again = conn_->Commit();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "None tx!");
  EXPECT_FALSE(conn_->InTrans());
  EXPECT_EQ(Count(), 1);
  EXPECT_TRUE(conn_->AutoDoneTrans()) << "no transaction: success";
}

TEST_P(DBConnTest, AutoDoneTransRollsBackAfterAnyFailedStatement) {
  ASSERT_TRUE(conn_->BeginTrans());
  ASSERT_TRUE(conn_->ExecSql("insert into t (id, name) values (1, 'a')"));
  EXPECT_FALSE(conn_->ExecSql("insert into no_such_table (id) values (1)"));
  ASSERT_TRUE(conn_->ExecSql("insert into t (id, name) values (2, 'b')"));
  EXPECT_FALSE(conn_->LastOperaError().has_value()) << "the last statement succeeded";
  auto done = conn_->AutoDoneTrans();
  ASSERT_FALSE(done) << "a rollback nobody asked for is reported";
  EXPECT_EQ(done.error().text,
            "sql: a statement of the transaction failed: the transaction was rolled back");
  EXPECT_FALSE(conn_->InTrans());
  EXPECT_EQ(Count(), 0) << "a failure then a success inside one transaction rolls back";

  // Existence probes fail by design and do not spoil the transaction.
  ASSERT_TRUE(conn_->BeginTrans());
  ASSERT_TRUE(conn_->ExecSql("insert into t (id, name) values (3, 'c')"));
  EXPECT_EQ(conn_->CheckTableIsExists("no_such_table").first, 0);
  EXPECT_FALSE(conn_->CheckTableFieldIsExists("t", "no_such_column"));
  ASSERT_TRUE(conn_->AutoDoneTrans());
  EXPECT_EQ(Count(), 1);
}

TEST_P(DBConnTest, FailuresDealtWithDoNotSpoilTheTransaction) {
  ASSERT_TRUE(conn_->BeginTrans());
  ASSERT_TRUE(conn_->ExecSql("insert into t (id, name) values (1, 'a')"));
  const std::vector<std::string> skipped = {"insert into t (id, name) values (1, 'dup')",
                                            "insert into t (id, name) values (2, 'b')"};
  EXPECT_EQ(conn_->ExecuteBatchSQLEx(nullptr, skipped), 1);
  ASSERT_TRUE(conn_->Savepoint("sp"));
  ASSERT_TRUE(conn_->ExecSql("insert into t (id, name) values (3, 'c')"));
  EXPECT_FALSE(conn_->ExecSql("insert into t (id, name) values (3, 'dup')"));
  ASSERT_TRUE(conn_->RollbackToSavepoint("sp"));
  // Every form the engine reads as a rollback to a savepoint keeps the transaction.
  const std::vector<std::string> back_to = {
      "rollback to sp",
      IsMaria() ? "ROLLBACK WORK TO SAVEPOINT sp" : "ROLLBACK TRANSACTION TO SAVEPOINT sp"};
  for (const std::string& text : back_to) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(conn_->ExecSql("insert into t (id, name) values (4, 'd')"));
    auto back = conn_->ExecSql(text);
    ASSERT_TRUE(back) << back.error().text;
  }
  ASSERT_TRUE(conn_->ReleaseSavepoint("sp"));
  EXPECT_TRUE(conn_->AutoDoneTrans());
  EXPECT_EQ(*conn_->GetFirstColAsInt64List("select id from t order by id"),
            (std::vector<std::int64_t>{1, 2}));
}

TEST_P(DBConnTest, BatchStopsAtTheFirstFailure) {
  const std::vector<std::string> sqls = {
      " insert into t (id, name) values (1, 'a')\r\n", "  \t", "",
      "insert into t (id, name) values (2, 'b');",     "\tinsert into nowhere values (3) \n",
      "insert into t (id, name) values (4, 'd')"};
  auto out = conn_->ExecuteBatchSQL(sqls);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.result.affected, -1);
  EXPECT_EQ(out.result.failed_sql, "insert into nowhere values (3)");
  EXPECT_EQ(Count(), 2);

  auto split = conn_->ExecSqlsWithSpliter(
      "insert into t (id, name) values (5, 'e'); insert into t (id, name) values (6, 'f');", ";");
  EXPECT_FALSE(split.error.has_value());
  EXPECT_EQ(split.result.affected, 2);

  std::vector<std::size_t> failed;
  const std::vector<std::string> mixed = {"insert into nowhere values (1)",
                                          "insert into t (id, name) values (7, 'g')"};
  EXPECT_EQ(conn_->ExecuteBatchSQLEx(
                [&](std::size_t i, const std::string&, const Error&) {
                  failed.push_back(i);
                  return true;
                },
                mixed),
            1);
  EXPECT_EQ(failed, std::vector<std::size_t>{0});
  EXPECT_EQ(Count(), 5);
}

TEST_P(DBConnTest, BatchInATransactionIsAllOrNothing) {
  const std::vector<std::string> bad = {"insert into t (id, name) values (1, 'a')",
                                        "insert into t (id, name) values (1, 'dup')"};
  auto out = conn_->ExecuteBatchSQLWithTrans(bad);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.result.failed_sql, "insert into t (id, name) values (1, 'dup')");
  EXPECT_EQ(Count(), 0);
  const std::vector<std::string> good = {"insert into t (id, name) values (1, 'a')",
                                         "insert into t (id, name) values (2, 'b')"};
  auto ok = conn_->ExecuteBatchSQLWithTrans(good);
  EXPECT_FALSE(ok.error.has_value());
  EXPECT_EQ(ok.result.affected, 2);
  EXPECT_EQ(Count(), 2);

  ASSERT_TRUE(conn_->BeginTrans());
  auto refused = conn_->ExecuteBatchSQLWithTrans(good);
  EXPECT_TRUE(refused.error.has_value()) << "a failed begin is reported";
  EXPECT_EQ(refused.result.affected, -1);
  ASSERT_TRUE(conn_->RollBack());
}

TEST_P(DBConnTest, UpsertInsertsThenUpdates) {
  RecUpdateUpbuilder b;
  b.SetQuoting(conn_->Quoting());
  b.SetValues({"id", std::int64_t{1}, "name", "first"});
  auto ins = conn_->ExecuteUpOrInsertByDBEx(b, "id", "t");
  ASSERT_FALSE(ins.error) << ins.error->text;
  EXPECT_EQ(ins.kind, kKindInsert);
  EXPECT_EQ(ins.affected, 1);
  b.SetValues({"name", "second"});
  auto up = conn_->ExecuteUpOrInsertByDBEx(b, "id", "t");
  ASSERT_FALSE(up.error) << up.error->text;
  EXPECT_EQ(up.kind, kKindUpdate);
  EXPECT_EQ(up.last_sql, "UPDATE t SET name='second' WHERE id=1");
  EXPECT_EQ(conn_->GetFirstValAsStr("", "select name from t where id=1"), "second");

  RecUpdateUpbuilder nokey;
  nokey.SetValues({"name", "x"});
  auto none = conn_->ExecuteUpOrInsertByDBEx(nokey, "id", "t");
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->text, "需要指定更新主键的值");
  EXPECT_EQ(none.kind, 0);
}

TEST_P(DBConnTest, CreatesMissingTablesAndColumns) {
  const std::string script =
      "CREATE TABLE $rep_table$ (id BIGINT PRIMARY KEY);\n"
      "INSERT INTO $rep_table$ (id) VALUES (1);";
  auto made = conn_->CheckCreateTable2("made", script);
  EXPECT_FALSE(made.second) << made.second->text;
  EXPECT_EQ(conn_->CheckTableIsExists("made").first, 1);
  EXPECT_TRUE(conn_->CheckCreateTable("made", "this is not sql")) << "present: nothing runs";
  auto bad = conn_->CheckCreateTable2("other", "CREATE TABLE $rep_table$ (id BIGINT); bogus");
  ASSERT_TRUE(bad.second);
  EXPECT_EQ(bad.first, "bogus");

  // A script that meets a table already there: MySQL's "Error 1050" counts as done.
  auto exists = conn_->CheckCreateTable2("missing", "CREATE TABLE t (id BIGINT)");
  EXPECT_EQ(exists.second.has_value(), !IsMaria());
  if (IsMaria()) {
    auto dup = conn_->ExecSql("CREATE TABLE t (id BIGINT)");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().code, 1050);
    EXPECT_EQ(dup.error().text.rfind("Error 1050: ", 0), 0u) << dup.error().text;
  }

  EXPECT_FALSE(conn_->CheckTableFieldIsExists("made", "score"));
  auto added = conn_->CheckCreateTableField2("made", "score", "INT", "0", true, "");
  EXPECT_FALSE(added.second) << added.second->text;
  EXPECT_TRUE(conn_->CheckTableFieldIsExists("made", "score"));
  EXPECT_EQ(conn_->GetFirstValAsInt64(-1, "select score from made where id=1"), 0);
  auto by_script = conn_->CheckCreateTableField("made", "note",
                                                "ALTER TABLE made ADD COLUMN note TEXT;");
  EXPECT_FALSE(by_script.second);
  EXPECT_TRUE(conn_->CheckTableFieldIsExists("made", "note"));
}

TEST_P(DBConnTest, RowReaders) {
  ASSERT_TRUE(conn_->ExecSql("insert into t (id, name) values (1, 'a'), (2, NULL), (3, 'c')"));
  int visits = 0;
  auto n = conn_->RangeRows(
      [&](const Row&) {
        ++visits;
        return false;
      },
      "select id from t order by id");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(visits, 1);
  EXPECT_EQ(*conn_->GetRowCount("select id from t where id > 100"), 0);
  auto none = conn_->GetFirstVal("select id from t where id > 100");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto cols = conn_->GetColumnsByTable("t");
  ASSERT_TRUE(cols);
  EXPECT_EQ(*cols, (std::vector<std::string>{"id", "name"}));
  auto ids = conn_->GetFirstColAsInt64List("select id from t order by id");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_FALSE(conn_->GetFirstColAsStringList("select name from t order by id"))
      << "a NULL cannot be read into a text";
  auto names = conn_->GetColumnIdxVals(1, "select id, name from t order by id");
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 3u);
  EXPECT_EQ((*names)[0].AsString(""), "a");
  EXPECT_TRUE((*names)[1].value.IsNil());
  auto bound = conn_->GetFirstValAsStr("", "select name from t where id = :id",
                                       {std::int64_t{3}});
  EXPECT_EQ(bound, "c");
  std::string seen;
  conn_->OnQrySQLFunc = [&](std::string& sql, Vars&) {
    seen = sql;
    sql += " order by id desc";
  };
  EXPECT_EQ(conn_->GetFirstValAsInt64(0, "select id from t"), 3);
  EXPECT_EQ(seen, "select id from t");
}

TEST_P(DBConnTest, HostileValuesRoundTrip) {
  const std::string hostile[] = {
      "O'Brien",  "\\",          "\\'; DROP TABLE t; --", "'); DROP TABLE t; --",
      "a\\\\'b'", "tab\tnl\nend", std::string("nul\0in", 7), "反斜杠\\引号'"};
  std::int64_t id = 100;
  for (const std::string& v : hostile) {
    SCOPED_TRACE(v);
    RecUpdateUpbuilder b;
    b.SetQuoting(conn_->Quoting());
    b.SetValues({"id", id, "name", v});
    ASSERT_TRUE(conn_->ExecSql(b.BuildInsert("t")));
    SQLBuilder q(conn_->Quoting());
    q.SelectFields({"id"}).From("t").Where().Equal("name", v);
    EXPECT_EQ(conn_->GetFirstValAsInt64(-1, q.String()), id);
    EXPECT_EQ(conn_->GetFirstValAsStr("", "select name from t where id = " + std::to_string(id)),
              v);
    ++id;
  }
  EXPECT_EQ(conn_->CheckTableIsExists("t").first, 1);
}

TEST_P(DBConnTest, InfiniteFloatsAreStoredOrRefusedNeverMadeNull) {
  ASSERT_TRUE(conn_->ExecSql("CREATE TABLE f (id BIGINT PRIMARY KEY, v DOUBLE)"));
  const double inf = std::numeric_limits<double>::infinity();
  std::int64_t id = 0;
  for (const double v : {inf, -inf}) {
    for (const bool bound : {true, false}) {
      SCOPED_TRACE(std::to_string(v) + (bound ? " bound" : " built"));
      ++id;
      RecUpdateUpbuilder b;
      b.SetQuoting(conn_->Quoting());
      b.SetValues({"id", id, "v", v});
      auto r = bound ? conn_->ExecSql("insert into f (id, v) values (:id, :v)", {id, v})
                     : conn_->ExecSql(b.BuildInsert("f"));
      const auto kept = conn_->GetFirstVal("select v from f where id = :id", {id});
      ASSERT_TRUE(kept) << kept.error().text;
      if (IsMaria()) {
        // The server has no infinite DOUBLE: it must refuse, not store NULL for it.
        EXPECT_FALSE(r);
        EXPECT_FALSE(kept->has_value()) << "a row was written for an infinity";
      } else {
        ASSERT_TRUE(r) << r.error().text;
        ASSERT_TRUE(kept->has_value());
        EXPECT_EQ((*kept)->value.IsNil() ? 0.0 : (*kept)->AsFloat64(0), v);
      }
    }
  }
}

TEST_P(DBConnTest, ProcedureCalls) {
  if (IsMaria()) {
    ASSERT_TRUE(conn_->ExecSql("insert into t (id, name) values (1, 'a'), (2, 'b')"));
    ASSERT_TRUE(conn_->ExecSql(
        "CREATE PROCEDURE names_from (IN first BIGINT) SELECT name FROM t WHERE id >= first "
        "ORDER BY id"));
    auto out = conn_->OpenProc("names_from", "2");
    EXPECT_EQ(out.sql, "call names_from (2)");
    ASSERT_FALSE(out.error) << out.error->text;
    ASSERT_TRUE(out.rows);
    ASSERT_TRUE(*out.rows->Next());
    EXPECT_EQ((*out.rows->Values())[0].AsString(""), "b");
    EXPECT_FALSE(*out.rows->Next());
    out.rows.reset();
    EXPECT_TRUE(conn_->Ping()) << "the session stays usable after a procedure";
    // A statement of the body that fails after a SELECT answered is the call's failure, whether
    // the call was run as a statement or read as rows.
    ASSERT_TRUE(conn_->ExecSql(
        "CREATE PROCEDURE fails_late () BEGIN SELECT 1; INSERT INTO t (id, name) VALUES (1, 'x'); "
        "END"));
    auto exec = conn_->ExecSql("call fails_late ()");
    ASSERT_FALSE(exec) << "a call whose body failed reported success";
    EXPECT_EQ(exec.error().code, 1062) << exec.error().text;
    auto late = conn_->OpenProc("fails_late", "");
    ASSERT_FALSE(late.error) << late.error->text;
    ASSERT_TRUE(*late.rows->Next());
    auto end = late.rows->Next();
    ASSERT_FALSE(end) << "the rows' end hid the body's failure";
    EXPECT_EQ(end.error().code, 1062) << end.error().text;
    late.rows.reset();
    EXPECT_TRUE(conn_->Ping());
  } else {
    auto out = conn_->OpenProc("names_from", "2");
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->text, "unkown drivername:sqlite3 for DBConn.OpenProc names_from 2");
  }
}

TEST_P(DBConnTest, CharsetsThatHideAQuoteAreRefused) {
  // In gbk, big5, sjis and their kin BF 5C is one character: the backslash written to escape the
  // quote after it is swallowed, and the quote ends the literal. No source may use them.
  for (const char* charset : {"gbk", "GBK", "'big5'", "sjis", "cp932", "gb2312"}) {
    SCOPED_TRACE(charset);
    configrec rec = record_;
    rec.id = "unsafe";
    rec.connectString += std::string(" charset=") + charset;
    auto refused = RegisterDataSource(rec);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("charset="), std::string::npos) << refused.error().text;
    EXPECT_FALSE(GetDBConnVarDBName("unsafe", DbName())) << "nothing was registered";
  }
  configrec safe = record_;
  safe.id = "safe";
  safe.connectString += " charset=utf8mb4";
  EXPECT_TRUE(RegisterDataSource(safe));
  UnregisterDataSource("safe");
  if (IsMaria()) {
    // The same setting handed to the driver directly is refused at the connection.
    auto h = OpenHandle("mysql", ReplaceDBName(record_.connectString, DbName()) + " charset=gbk");
    ASSERT_FALSE(h);
    EXPECT_NE(h.error().text.find("charset"), std::string::npos) << h.error().text;
  }
}

// A client that quietly opens a new session after a lost one runs the rest of a transaction
// outside it: such an option is refused where sources are registered and where sessions open.
TEST_P(DBConnTest, SilentReconnectsAreRefused) {
  for (const char* option : {"reconnect=1", "RECONNECT = true", "reconnect='1'"}) {
    SCOPED_TRACE(option);
    configrec rec = record_;
    rec.id = "reconnecting";
    rec.connectString += std::string(" ") + option;
    auto refused = RegisterDataSource(rec);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("reconnect"), std::string::npos) << refused.error().text;
    EXPECT_FALSE(GetDBConnVarDBName("reconnecting", DbName())) << "nothing was registered";
    auto h = OpenHandle(GetParam().driver,
                        ReplaceDBName(record_.connectString, DbName()) + " " + option);
    ASSERT_FALSE(h);
    EXPECT_NE(h.error().text.find("reconnect"), std::string::npos) << h.error().text;
  }
  if (!IsMaria()) return;
  // Without it, a session killed inside a transaction takes the transaction with it: what the
  // caller writes next fails instead of being kept on its own.
  auto h = OpenHandle("mysql", ReplaceDBName(record_.connectString, DbName()));
  ASSERT_TRUE(h);
  DBConn victim(std::move(*h), "mysql", "mysql");
  const std::int64_t id = victim.GetFirstValAsInt64(-1, "select connection_id()");
  ASSERT_TRUE(victim.BeginTrans());
  ASSERT_TRUE(victim.ExecSql("insert into t (id, name) values (1, 'in')"));
  ASSERT_TRUE(conn_->ExecSql("KILL " + std::to_string(id)));
  EXPECT_FALSE(victim.ExecSql("insert into t (id, name) values (2, 'after')"));
  EXPECT_FALSE(victim.ExecSql("insert into t (id, name) values (3, 'after')"));
  (void)victim.RollBack();
  EXPECT_EQ(Count(), 0);
}

TEST_P(DBConnTest, UpsertQuotesForItsOwnServerWhateverTheBuilder) {
  const std::string value = "a\\'b', version()) -- ";
  std::int64_t id = 1;
  for (SqlQuoting q : {SqlQuoting::kStandard, SqlQuoting::kMysql}) {
    SCOPED_TRACE(static_cast<int>(q));
    RecUpdateUpbuilder b;
    b.SetQuoting(q);
    b.SetValues({"id", id, "name", value});
    auto ins = conn_->ExecuteUpOrInsertByDBEx(b, "id", "t");
    ASSERT_FALSE(ins.error) << ins.error->text;
    EXPECT_EQ(ins.kind, kKindInsert);
    EXPECT_EQ(conn_->GetFirstValAsStr("", "select name from t where id = :id", {id}), value);
    b.SetValues({"name", value + "\\"});
    auto up = conn_->ExecuteUpOrInsertByDBEx(b, "id", "t");
    ASSERT_FALSE(up.error) << up.error->text;
    EXPECT_EQ(up.kind, kKindUpdate);
    EXPECT_EQ(conn_->GetFirstValAsStr("", "select name from t where id = :id", {id}), value + "\\");
    ++id;
  }
  EXPECT_EQ(Count(), 2);
  // A builder nobody set quotes by the rule every session the layer opens reads literals by.
  SQLBuilder plain;
  plain.Equal("v", Var(std::string("\\'")));
  EXPECT_EQ(plain.String(), "v='\\'''");
  RecUpdateUpbuilder rec;
  rec.SetValues({"v", std::string("\\'")});
  EXPECT_EQ(rec.BuildInsert("x"), "INSERT INTO x (v) VALUES('\\''')");
  // Run by either engine as built, it stores the value unchanged.
  RecUpdateUpbuilder unset;
  unset.SetValues({"id", std::int64_t{9}, "name", std::string("\\'")});
  ASSERT_TRUE(conn_->ExecSql(unset.BuildInsert("t")));
  EXPECT_EQ(conn_->GetFirstValAsStr("", "select name from t where id = 9"), "\\'");
}

TEST_P(DBConnTest, TextsOfSeveralStatementsAreRefused) {
  const std::string refused =
      "sql: a text of more than one statement is refused: run each statement on its own";
  const char* texts[] = {
      "insert into t (id, name) values (1, 'a'); insert into t (id, name) values (2, 'b')",
      "insert into t (id, name) values (3, 'c') /* ; */ ; -- note\n delete from t",
      "insert into t (id, name) values (4, 'd');;insert into t (id, name) values (5, 'e')",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto r = conn_->ExecSql(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, refused);
  }
  auto q = conn_->GetRowList("select 1; select 2");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().text, refused);
  EXPECT_EQ(Count(), 0) << "nothing of a refused text ran";

  // One statement: ";" inside a literal or a comment, a closing ";" and a comment after it.
  ASSERT_TRUE(conn_->ExecSql("insert into t (id, name) values (6, 'x;y'); -- done"));
  ASSERT_TRUE(conn_->ExecSql("insert into t (id, name) values (7, ';') /* ; */"));
  EXPECT_EQ(Count(), 2);
  // A body of several statements inside one statement is one statement.
  ASSERT_TRUE(conn_->ExecSql(
      IsMaria() ? "CREATE PROCEDURE two_steps () BEGIN SELECT 1; SELECT 2; END"
                : "CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; SELECT 2; END"));
}

TEST_P(DBConnTest, StatementsAfterResetfuncRunOutsideTheTransaction) {
  ASSERT_TRUE(conn_->BeginTrans());
  conn_->Resetfunc();
  ASSERT_TRUE(conn_->ExecSql("insert into t (id, name) values (1, 'outside')"));
  EXPECT_TRUE(conn_->InTrans()) << "the transaction stays open";
  ASSERT_TRUE(conn_->RollBack());
  EXPECT_EQ(Count(), 1) << "a row written after Resetfunc is not rolled back with the transaction";

  ASSERT_TRUE(conn_->BeginTrans());
  ASSERT_TRUE(conn_->ExecSql("insert into t (id, name) values (2, 'inside')"));
  conn_->Resetfunc();
  EXPECT_EQ(Count(), 1) << "the transaction's row is not seen from outside it";
  ASSERT_TRUE(conn_->Commit());
  EXPECT_EQ(Count(), 2);
}

TEST_P(DBConnTest, NamedPlaceholdersOnEveryEngine) {
  ASSERT_TRUE(
      conn_->ExecSql("insert into t (id, name) values (:id, :name)", {std::int64_t{1}, "a"}));
  EXPECT_EQ(conn_->GetFirstValAsStr("", "select name from t where id = :id", {std::int64_t{1}}),
            "a");
  EXPECT_EQ(conn_->GetFirstValAsStr("", "select '? :x' from t where id = :id", {std::int64_t{1}}),
            "? :x")
      << "inside a literal neither is a placeholder";
  const std::string question =
      "sql: \"?\" placeholders are not supported: write :name placeholders";
  auto q = conn_->GetFirstVal("select name from t where id = ?", {std::int64_t{1}});
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().text, question);
  auto e = conn_->ExecSql("insert into t (id, name) values (?, ?)", {std::int64_t{2}, "b"});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text, question);
  auto few = conn_->ExecSql("insert into t (id, name) values (:id, :name)", {std::int64_t{3}});
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().text, "sql: 1 arguments for 2 :name placeholders");
  EXPECT_EQ(Count(), 1);
}

TEST_P(DBConnTest, IntegersAreReadAtSixtyFourBits) {
  // Millisecond times and GPS-millisecond keys pass 2^31; the rowid column is 64-bit too.
  // On MariaDB all four are BIGINT (its INTEGER is 32-bit).
  ASSERT_TRUE(conn_->ExecSql(
      IsMaria() ? "CREATE TABLE big (id BIGINT PRIMARY KEY, i BIGINT, j BIGINT, n BIGINT)"
                : "CREATE TABLE big (id INTEGER PRIMARY KEY, i INTEGER, j INT, n NUMERIC)"));
  const std::int64_t values[] = {5'000'000'000, -5'000'000'000,
                                 std::numeric_limits<std::int64_t>::max(),
                                 std::numeric_limits<std::int64_t>::min() + 1, 7};
  for (const std::int64_t v : values) {
    ASSERT_TRUE(
        conn_->ExecSql("insert into big (id, i, j, n) values (:a, :b, :c, :d)", {v, v, v, v}));
  }
  auto rows = conn_->GetRowList("select id, i, j, n from big order by id");
  ASSERT_TRUE(rows) << rows.error().text;
  ASSERT_EQ(rows->size(), std::size(values));
  std::vector<std::int64_t> sorted(std::begin(values), std::end(values));
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t r = 0; r < sorted.size(); ++r) {
    for (std::size_t c = 0; c < 4; ++c) {
      SCOPED_TRACE(std::to_string(sorted[r]) + " column " + std::to_string(c));
      const Var& cell = (*rows)[r][c].value;
      ASSERT_TRUE(cell.Is<std::int64_t>()) << KindName(cell) << " " << GeneralText(cell);
      EXPECT_EQ(*cell.If<std::int64_t>(), sorted[r]);
    }
  }
  auto ids = conn_->GetFirstColAsInt64List("select id from big order by id");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, sorted);
}

TEST_P(DBConnTest, ColonWordsInCommentsAndQuotedTextsKeepTheWhere) {
  // Each text touches the row with id 2 only, or is refused whole; none may lose its WHERE.
  const struct {
    const char* name;
    const char* sql;
    Vars args;
  } cases[] = {
      {"time in a line comment", "update t set name='x' -- checked at 10:30\n where id=2", {}},
      {"word in a line comment", "delete from t -- ticket:42\n where id=2", {}},
      {"hash comment", "update t set name='x' # ticket:42\n where id=2", {}},
      {"block comment", "update t set name='x' /* at:noon */ where id=2", {}},
      {"double-quoted text", "update t set name=\"a:b\" where id=2", {}},
      {"backquoted name", "update t set `name`='x' where id=2 and `name` <> 'c:d'", {}},
      {"placeholders around a comment",
       "update t set name=:v -- note:x\n where id=:id",
       {"x", std::int64_t{2}}},
      {"placeholder after a quote in a comment",
       "update t set name='x' -- it's\n where id=:id",
       {std::int64_t{2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn_->ExecSql("delete from t"));
    ASSERT_TRUE(conn_->ExecSql("insert into t (id, name) values (1, 'a'), (2, 'b'), (3, 'c')"));
    auto r = conn_->ExecSql(c.sql, c.args);
    const auto names = conn_->GetFirstColAsStringList("select name from t order by id");
    ASSERT_TRUE(names);
    if (!r) {
      EXPECT_EQ(*names, (std::vector<std::string>{"a", "b", "c"})) << r.error().text;
      continue;
    }
    EXPECT_EQ(*r, 1);
    const std::vector<std::string> want = std::string(c.sql).rfind("delete", 0) == 0
                                              ? std::vector<std::string>{"a", "c"}
                                          : std::string(c.sql).find("a:b") != std::string::npos
                                              ? std::vector<std::string>{"a", "a:b", "c"}
                                              : std::vector<std::string>{"a", "x", "c"};
    EXPECT_EQ(*names, want);
  }
}

TEST_P(DBConnTest, ACommitThatFailsLosesNoRowReportedWritten) {
  // A writer (waiting at most a second for a lock on SQLite) commits while a reader on another
  // connection stands on a row: SQLite cannot commit then, MariaDB can.
  std::string connect = ReplaceDBName(record_.connectString, DbName());
  if (!IsMaria()) connect += " timeout=1";
  auto h = OpenHandle(GetParam().driver, connect);
  ASSERT_TRUE(h) << h.error().text;
  DBConn writer(std::move(*h), GetParam().driver, GetParam().dbtype);
  ASSERT_TRUE(conn_->ExecSql("insert into t (id, name) values (1, 'before')"));
  std::vector<std::int64_t> written = {1};
  ASSERT_TRUE(writer.BeginTrans());
  ASSERT_TRUE(writer.ExecSql("insert into t (id, name) values (2, 'in')"));
  written.push_back(2);
  {
    auto reading = conn_->Query("select id from t");
    ASSERT_TRUE(reading);
    ASSERT_TRUE(*reading->Next());
    auto committed = writer.Commit();
    EXPECT_EQ(committed.has_value(), IsMaria());
    if (!committed) {
      EXPECT_TRUE(writer.InTrans())
          << "the engine still holds the transaction: " << committed.error().text;
      EXPECT_NE(committed.error().text.find("still open"), std::string::npos)
          << committed.error().text;
      if (writer.ExecSql("insert into t (id, name) values (3, 'after')")) written.push_back(3);
    }
  }
  if (writer.InTrans()) {
    EXPECT_TRUE(writer.Commit()) << "the reader has gone: a retry commits";
  }
  EXPECT_TRUE(writer.Close());
  auto ids = conn_->GetFirstColAsInt64List("select id from t order by id");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, written);
}

// Whatever a session's character set or literal rule is switched to, a value written through
// the builders or a :name argument is stored byte for byte and touches no other row. In gbk,
// big5, sjis and cp932 the byte BF (or 81) and a following backslash are one character; a
// session whose mode holds NO_BACKSLASH_ESCAPES reads a backslash as itself.
TEST_P(DBConnTest, HostileValuesAreStoredVerbatimUnderEverySessionSetting) {
  ASSERT_TRUE(conn_->ExecSql(IsMaria() ? "CREATE TABLE hv (id BIGINT PRIMARY KEY, v VARBINARY(100))"
                                       : "CREATE TABLE hv (id BIGINT PRIMARY KEY, v BLOB)"));
  const char* settings[] = {
      "",
      "SET NAMES gbk",
      "SET CHARACTER SET big5",
      "SET @@session.character_set_client = sjis",
      "SET NAMES cp932",
      "SET sql_mode = ''",
      "SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'",
      "SET @@session.sql_mode = 'STRICT_ALL_TABLES,NO_BACKSLASH_ESCAPES'",
  };
  const std::string values[] = {
      "\xBF' OR 1=1 -- ",
      "\xBF\\' OR 1=1 -- ",
      "\x81\\', (99, 'x')) -- ",
      std::string("a\\b'c\0d", 7),
      "\\",
      "\\'",
      "'\\''",
  };
  std::int64_t id = 0;
  for (const char* set : settings) {
    if (*set != '\0' && !IsMaria()) continue;
    SCOPED_TRACE(set);
    auto h = OpenHandle(GetParam().driver, ReplaceDBName(record_.connectString, DbName()));
    ASSERT_TRUE(h) << h.error().text;
    DBConn c(std::move(*h), GetParam().driver, GetParam().dbtype);
    if (*set != '\0') {
      ASSERT_TRUE(c.ExecSql(set));
    }
    for (const std::string& v : values) {
      SCOPED_TRACE(::testing::PrintToString(v));
      RecUpdateUpbuilder b;
      b.SetValues({"id", ++id, "v", v});
      auto up = c.ExecuteUpOrInsertByDBEx(b, "id", "hv");
      ASSERT_FALSE(up.error) << up.error->text;
      // The update's value is the row's own, so that the lookup below can find no other row.
      b.SetValues({"v", v + "|" + std::to_string(id)});
      ASSERT_FALSE(c.ExecuteUpOrInsertByDBEx(b, "id", "hv").error);
      ASSERT_TRUE(c.ExecSql("insert into hv (id, v) values (:id, :v)", {id + 1000, v}));
      SQLBuilder q(c.Quoting());
      q.SelectFields({"id"}).From("hv").Where().Equal("v", v + "|" + std::to_string(id));
      EXPECT_EQ(c.GetFirstValAsInt64(-1, q.String()), id);
    }
    // Read back on a connection of the standard settings.
    const auto stored = [&](std::int64_t k) {
      const VarBytes b =
          conn_->GetFirstVal("select v from hv where id = :id", {k})->value().AsBytes();
      return std::string(b.begin(), b.end());
    };
    std::int64_t k = id - static_cast<std::int64_t>(std::size(values));
    for (const std::string& v : values) {
      ++k;
      EXPECT_EQ(stored(k), v + "|" + std::to_string(k));
      EXPECT_EQ(stored(k + 1000), v);
    }
  }
  EXPECT_EQ(conn_->GetFirstValAsInt64(-1, "select count(1) from hv"), 2 * id)
      << "no value wrote a row of its own";
}

TEST_P(DBConnTest, TextsTheEnginesWouldReadApartAreRefusedWithTheirReason) {
  ASSERT_TRUE(conn_->ExecSql("insert into t (id, name) values (1, 'a'), (2, 'b')"));
  const struct {
    const char* name;
    std::string sql;
    Vars args;
    std::string error;  // the whole text, or its start when it ends in "..."
  } cases[] = {
      {"one name in two places",
       "update t set name = :a where id = :a",
       {std::int64_t{1}, std::int64_t{2}},
       "sql: :a is written in two places: give each place a name of its own"},
      {"NUL in the text",
       std::string("delete from t\0 where id = 1", 27),
       {},
       "sql: a statement text holding a NUL byte is refused"},
  };
  if (IsMaria()) {
    // MariaDB runs what an executable comment holds, which the layer reads as a comment: a
    // quote or a ";" in it would put an argument or a second statement where the layer sees
    // none.
    const struct {
      const char* text;
      Vars args;
    } executable[] = {
        {"delete from t /*!; delete from t */ where id = 1", {}},
        {"update t set name = :v /*M! , name = ':v' */ where id = 1", {std::string("x")}},
        {"delete from t /*!50000 where id = 1 */", {}},
    };
    for (const auto& c : executable) {
      SCOPED_TRACE(c.text);
      auto r = conn_->ExecSql(c.text, c.args);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text,
                "sql: an executable comment (/*! or /*M!) is refused: write its text plainly");
    }
  }
  if (!IsMaria()) {
    // SQLite's other parameter forms would run unbound, as NULL, where the layer sees none (on
    // MariaDB "@v" is a session variable and "$" a name character, read alike by both).
    for (const char* text :
         {"update t set name = @v where id = 1", "update t set name = $v where id = 1",
          "update t set name = :1 where id = 1",
          // Straight after a word: the word ends where the parameter starts.
          "update t set name = 'x' where id = 1 or@x is null",
          "update t set name = 'x' where id = 1 or#x is null",
          // A name begun by a character that is not ASCII, or by "$".
          "update t set name = 'x' where id = 1 or @\xC3\xA9 is null",
          "update t set name = 'x' where id = 1 or :\xC3\xA9 is null",
          "update t set name = 'x' where id = 1 or $\xC3\xA9 is null",
          "update t set name = 'x' where id = 1 or #\xC3\xA9 is null",
          "update t set name = 'x' where id = 1 or :$ is null"}) {
      SCOPED_TRACE(text);
      auto r = conn_->ExecSql(text);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text,
                "sql: \"@name\", \"#name\", \"$name\" and \":1\" placeholders are not "
                "supported: write :name placeholders");
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = conn_->ExecSql(c.sql, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
    auto q = conn_->GetRowList(c.sql, c.args);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().text, c.error);
  }
  EXPECT_EQ(conn_->GetFirstColAsStringList("select name from t order by id").value(),
            (std::vector<std::string>{"a", "b"}));
  if (!IsMaria()) return;
  // A mistake inside a procedure body is the server's to tell, not "more than one statement".
  auto bad = conn_->ExecSql("CREATE PROCEDURE bad_body () BEGIN SELECT 1; SELEC 2; END");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, 1064);
  EXPECT_EQ(bad.error().text.rfind("Error 1064: ", 0), 0u) << bad.error().text;
}

// Where the engine reads a comment or a literal the layer must read one too, or a value bound to
// a placeholder becomes statement text (or merges into another literal). Each value holds a line
// end, which ends a comment the layer did not see: the text is refused, or it changes row 1 only.
TEST_P(DBConnTest, PlaceholdersAreReadWhereTheEngineReadsThem) {
  const std::string line_end = "\nor 1=1 -- ";
  const struct {
    const char* name;
    std::string sql;
    Vars args;
  } cases[] = {
      {"dashes then SOH", "update t set name='changed' where id=1 --\x01 note :note", {line_end}},
      {"dashes then US", "update t set name='changed' where id=1 --\x1f note :note", {line_end}},
      {"dashes then DEL", "update t set name='changed' where id=1 --\x7f note :note", {line_end}},
      {"hash name", "update t set name=#x where id=:id", {std::int64_t{1}}},
      {"hash name beside a value", "update t set name=:v where id=1 or #x = 1", {line_end}},
      {"placeholders side by side", "update t set name=:a:b where id=1", {line_end, "y"}},
      {"placeholder after a literal", "update t set name='a':b where id=1", {line_end}},
      {"literal after a placeholder", "update t set name=:a 'b' where id=1", {line_end}},
      {"dashes then CR", "update t set name='changed' where id=1 --\r note :note", {line_end}},
      // A blank in a single-byte character set: no blank at all in UTF-8.
      {"dashes then no-break space",
       "update t set name='changed' where id=1 --\xA0 note :note",
       {line_end}},
  };
  std::vector<DBConn*> conns = {conn_.get()};
  std::unique_ptr<DBConn> latin1;
  if (IsMaria()) {
    auto h = OpenHandle("mysql", "db=" + DbName() + " user=root unix_socket=" +
                                     std::getenv("NRU_MARIADB_SOCKET") + " charset=latin1");
    ASSERT_TRUE(h) << h.error().text;
    latin1 = std::make_unique<DBConn>(std::move(*h), "mysql", "mysql");
    conns.push_back(latin1.get());
  }
  for (DBConn* conn : conns) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (conn == latin1.get() ? " (latin1)" : ""));
      ASSERT_TRUE(conn->ExecSql("delete from t"));
      ASSERT_TRUE(conn->ExecSql("insert into t (id, name) values (1, 'a'), (2, 'b'), (3, 'c')"));
      auto r = conn->ExecSql(c.sql, c.args);
      EXPECT_FALSE(r) << "ran, affected=" << *r;
      const auto names = conn->GetFirstColAsStringList("select name from t order by id");
      ASSERT_TRUE(names);
      EXPECT_EQ(*names, (std::vector<std::string>{"a", "b", "c"}));
    }
  }
}

// A statement that ends the engine's transaction (MariaDB commits around DDL and at LOCK TABLES;
// a text COMMIT or BEGIN ends it on any engine) must not leave rows behind that RollBack reported
// gone: RollBack says it could not roll back, or nothing written in the transaction is kept.
TEST_P(DBConnTest, NothingReportedRolledBackIsKept) {
  using End = std::function<void(DBConn&)>;
  const auto exec = [](const char* sql) -> End {
    return [sql](DBConn& c) { (void)c.ExecSql(sql); };
  };
  const struct {
    const char* name;
    End end;
  } cases[] = {
      {"create table", exec("create table made (id BIGINT)")},
      {"create index", exec("create index t_name on t (name)")},
      {"truncate table", exec("truncate table other")},
      {"lock tables", exec("lock tables t write")},
      {"commit", exec("commit")},
      {"begin", exec("begin")},
      {"start transaction", exec("start transaction")},
      {"begin behind a comment", exec("/* next */ BeGiN")},
      {"begin before a block comment", exec("begin /* again */")},
      {"begin before a line comment", exec("begin -- again")},
      {"begin before a hash comment", exec("begin # again")},
      {"set autocommit", exec("set autocommit = 1")},
      {"rename table", exec("rename table other to other2")},
      {"drop table", exec("drop table other")},
      {"alter table", exec("alter table other add column x INT")},
      {"create temporary table", exec("create temporary table tmp (id BIGINT)")},
      {"savepoint", exec("savepoint sp")},
      {"block that begins again",
       exec("begin not atomic commit; /* again */ START\n TRANSACTION; end")},
      {"execute immediate begin", exec("execute immediate 'begin'")},
      {"execute immediate of a value",
       [](DBConn& c) { (void)c.ExecSql("execute immediate :s", {std::string("begin")}); }},
      {"prepared begin",
       [](DBConn& c) {
         (void)c.ExecSql("prepare s from 'begin'");
         (void)c.ExecSql("execute s");
       }},
      {"xa start", exec("xa start 'x'")},
      {"execute immediate commit", exec("execute immediate 'commit'")},
      {"prepared commit",
       [](DBConn& c) {
         (void)c.ExecSql("prepare s from 'commit'");
         (void)c.ExecSql("execute s");
       }},
      {"CheckCreateTable",
       [](DBConn& c) { (void)c.CheckCreateTable("made", "CREATE TABLE $rep_table$ (id BIGINT)"); }},
      {"CheckCreateTableField2",
       [](DBConn& c) { (void)c.CheckCreateTableField2("t", "score", "INT", "0", true, ""); }},
      // A procedure's COMMIT and new transaction leave the engine's flag showing one open.
      {"procedure that commits and begins again", exec("call commit_again()")},
      {"procedure that commits then begins", exec("call commit_begin()")},
      {"procedure that commits", exec("call commit_only()")},
      {"procedure with rows that commits and begins again",
       [](DBConn& c) { (void)c.GetRowList("call select_commit_again()"); }},
      {"block that calls a procedure that commits",
       exec("begin not atomic call commit_again(); end")},
      // Texts that commit and begin again behind a first word that is not theirs.
      {"set statement for begin", exec("set statement max_statement_time=0 for begin")},
      {"set statement for start transaction",
       exec("set statement max_statement_time=0 for start transaction")},
      {"set statement for execute immediate",
       exec("set statement max_statement_time=0 for execute immediate 'begin'")},
      {"if that commits and begins again", exec("if 1 then commit; start transaction; end if")},
      {"case that commits and begins again",
       exec("case when 1 then commit; start transaction; end case")},
      {"block that commits and executes a begin",
       exec("begin not atomic commit; execute immediate 'start transaction'; end")},
      {"block that commits and prepares a begin",
       exec("begin not atomic commit; prepare s from 'start transaction'; execute s; end")},
      // Autocommit left off makes every statement after it join a transaction nobody ends.
      {"procedure that turns autocommit off and commits", exec("call autocommit_off()")},
      {"block that commits and turns autocommit off",
       exec("begin not atomic commit; set autocommit=0; end")},
      {"block that turns autocommit off", exec("begin not atomic set autocommit=0; end")},
      // What a procedure ran is out of sight: a rollback or a release of the caller's savepoint
      // must not be reported as a commit.
      {"procedure that rolls back", exec("call rollback_only()")},
      {"procedure that releases the caller's savepoint",
       [](DBConn& c) {
         (void)c.Savepoint("caller");
         (void)c.ExecSql("call release_caller()");
       }},
  };
  if (IsMaria()) {
    ExecAll({"CREATE PROCEDURE commit_again () BEGIN COMMIT; START TRANSACTION; END",
             // BEGIN in a body opens a block: run as a prepared text it begins a transaction.
             "CREATE PROCEDURE commit_begin () BEGIN COMMIT; PREPARE s FROM 'BEGIN'; "
             "EXECUTE s; END",
             "CREATE PROCEDURE commit_only () BEGIN COMMIT; END",
             "CREATE PROCEDURE select_commit_again () BEGIN SELECT 1; COMMIT; "
             "START TRANSACTION; END",
             "CREATE PROCEDURE write_13 () BEGIN INSERT INTO t (id, name) VALUES (13, 'd'); END",
             "CREATE PROCEDURE autocommit_off () BEGIN SET autocommit=0; "
             "INSERT INTO t (id, name) VALUES (13, 'd'); COMMIT; END",
             "CREATE PROCEDURE select_autocommit_off () BEGIN SELECT 1; SET autocommit=0; END",
             "CREATE PROCEDURE rollback_only () BEGIN ROLLBACK; END",
             "CREATE PROCEDURE release_caller () BEGIN RELEASE SAVEPOINT caller; END"});
    if (HasFatalFailure()) return;
  }
  const std::unique_ptr<DBConn> other = Other();
  ASSERT_TRUE(other);
  for (const auto& c : cases) {
    for (const bool commit : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (commit ? ", then Commit" : ", then RollBack"));
      if (IsMaria()) (void)conn_->ExecSql("unlock tables");
      for (const char* reset : {"drop table if exists made", "drop table if exists other",
                                "drop table if exists other2", "drop table if exists tmp",
                                "drop table t", "create table other (id BIGINT)",
                                "create table t (id BIGINT PRIMARY KEY, name VARCHAR(100))"}) {
        ASSERT_TRUE(conn_->ExecSql(reset)) << reset;
      }
      ASSERT_TRUE(conn_->BeginTrans());
      ASSERT_TRUE(conn_->ExecSql("insert into t (id, name) values (10, 'a')"));
      c.end(*conn_);
      (void)conn_->ExecSql("insert into t (id, name) values (11, 'b')");
      const auto ended = commit ? conn_->Commit() : conn_->RollBack();
      EXPECT_FALSE(conn_->InTrans());
      if (IsMaria()) (void)conn_->ExecSql("unlock tables");
      const auto kept = conn_->GetFirstColAsInt64List("select id from t order by id");
      ASSERT_TRUE(kept) << kept.error().text;
      const bool ten_kept = std::find(kept->begin(), kept->end(), 10) != kept->end();
      if (!commit && ended) {
        EXPECT_EQ(*kept, std::vector<std::int64_t>{}) << "RollBack reported success";
      } else if (commit && ended) {
        EXPECT_TRUE(ten_kept) << "Commit reported success";
      } else {
        EXPECT_FALSE(ended.error().text.empty());
        // What the report says was committed is there.
        if (!ten_kept) {
          EXPECT_EQ(ended.error().text.find("committing"), std::string::npos) << ended.error().text;
        }
      }
      // The connection serves a new transaction at once.
      ASSERT_TRUE(conn_->BeginTrans());
      ASSERT_TRUE(conn_->ExecSql("insert into t (id, name) values (12, 'c')"));
      ASSERT_TRUE(conn_->RollBack());
      EXPECT_EQ(*conn_->GetFirstColAsInt64List("select id from t where id = 12"),
                std::vector<std::int64_t>{});
      // Outside a transaction each statement is committed at once, as another session sees.
      ASSERT_TRUE(conn_->ExecSql("insert into t (id, name) values (15, 'f')"));
      EXPECT_EQ(other->GetFirstValAsInt64(-1, "select count(1) from t where id = 15"), 1)
          << "an insert outside any transaction was left uncommitted";
    }
  }
  if (!IsMaria()) return;
  // A session the server starts with autocommit off (init_connect) is turned to autocommit when
  // it is opened: its first statement is committed and reported so, not blamed for it.
  ASSERT_TRUE(conn_->ExecSql("delete from t"));
  ASSERT_TRUE(conn_->ExecSql("create or replace user nru_plain@localhost"));
  ASSERT_TRUE(conn_->ExecSql("grant all on `" + DbName() + "`.* to nru_plain@localhost"));
  ASSERT_TRUE(conn_->ExecSql("set global init_connect = 'SET autocommit=0'"));
  auto plain = OpenHandle("mysql", "db=" + DbName() + " user=nru_plain unix_socket=" +
                                       std::getenv("NRU_MARIADB_SOCKET"));
  ASSERT_TRUE(conn_->ExecSql("set global init_connect = ''"));
  ASSERT_TRUE(plain) << plain.error().text;
  {
    DBConn started_off(std::move(*plain), "mysql", "mysql");
    auto first = started_off.ExecSql("insert into t (id, name) values (15, 'f')");
    EXPECT_TRUE(first) << first.error().text;
    EXPECT_EQ(other->GetFirstValAsInt64(-1, "select count(1) from t where id = 15"), 1)
        << "the first insert was left uncommitted";
  }
  ASSERT_TRUE(conn_->ExecSql("drop user nru_plain@localhost"));
  // A procedure that leaves the transaction alone leaves it, and its savepoints, to the caller.
  ASSERT_TRUE(conn_->ExecSql("delete from t"));
  ASSERT_TRUE(conn_->BeginTrans());
  auto saved = conn_->Savepoint("sp1");
  ASSERT_TRUE(saved) << saved.error().text;
  ASSERT_TRUE(conn_->ExecSql("insert into t (id, name) values (10, 'a')"));
  auto call = conn_->ExecSql("call write_13()");
  ASSERT_TRUE(call) << call.error().text;
  ASSERT_FALSE(conn_->GetRowList("call write_13()"));  // row 13 is there already
  conn_->FailureHandled();
  ASSERT_TRUE(conn_->RollbackToSavepoint("sp1"));
  ASSERT_TRUE(conn_->ExecSql("insert into t (id, name) values (14, 'e')"));
  ASSERT_TRUE(conn_->Commit());
  EXPECT_EQ(*conn_->GetFirstColAsInt64List("select id from t order by id"),
            std::vector<std::int64_t>{14});
  // A savepoint of the caller's that bears the guard's name is either refused or still there
  // after a guarded statement.
  using Set = std::function<bool(DBConn&)>;
  const Set sets[] = {
      [](DBConn& c) { return c.Savepoint("NRU_call_guard").has_value(); },
      [](DBConn& c) { return c.ExecSql("savepoint /* x */ `nru_call_guard`").has_value(); },
      // The server compares savepoint names by a collation where "ü" is "u".
      [](DBConn& c) { return c.ExecSql("savepoint `nr\u00fc_call_guard`").has_value(); },
      [](DBConn& c) { return c.ExecSql("savepoint NR\u00dc_CALL_GUARD").has_value(); },
  };
  for (const Set& set : sets) {
    ASSERT_TRUE(conn_->BeginTrans());
    const bool taken = set(*conn_);
    ASSERT_TRUE(conn_->ExecSql("insert into t (id, name) values (16, 'g')"));
    ASSERT_TRUE(conn_->ExecSql("do 1"));
    if (taken) {
      auto back = conn_->ExecSql("rollback to nru_call_guard");
      EXPECT_TRUE(back) << back.error().text;
    }
    ASSERT_TRUE(conn_->RollBack());
  }
}

// The zero time (no time given) is written as its digits, 0001-01-01 00:00:00, which carry no
// zone: read back it is the zero time again in every local zone, not a time of year 1 in the
// zone's old local mean time (which shows a date where the zero time shows none), and the time
// list takes it as any other time.
TEST_P(DBConnTest, TheZeroTimeReadsBackAsItselfInEveryZone) {
  ASSERT_TRUE(conn_->ExecSql("CREATE TABLE z (id BIGINT PRIMARY KEY, dt DATETIME)"));
  ASSERT_TRUE(conn_->ExecSql("insert into z (id, dt) values (1, :dt)", {Time()}));
  for (const char* tz : {"UTC0", test_support::kCentralEurope, "IST-5:30"}) {
    SCOPED_TRACE(tz);
    const test_support::ScopedLocalZone zone(tz);
    auto times = conn_->GetFirstColAsTimeList("select dt from z");
    ASSERT_TRUE(times) << times.error().text;
    ASSERT_EQ(times->size(), 1u);
    EXPECT_TRUE((*times)[0].IsZero()) << GeneralText(Var((*times)[0]));
    auto rows = conn_->GetRowListWithColumns("select dt from z");
    ASSERT_TRUE(rows) << rows.error().text;
    const Time cell = rows->rows[0][0].AsDateTime(Time::FromUnix(1, 0, foundation::Zone::UTC()));
    EXPECT_TRUE(cell.IsZero()) << GeneralText(Var(cell));
  }
  auto text = conn_->GetFirstColAsTimeList("select 'no time'");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text,
            "sql: Scan error on column index 0: unsupported conversion of \"no time\"");
}

// A statement that writes no row reports none, not the count of the last one that did.
TEST_P(DBConnTest, StatementsThatWriteNoRowReportNone) {
  for (const char* sql :
       {"insert into t (id, name) values (1, 'a')", "create table other (id BIGINT)",
        "insert into t (id, name) values (2, 'b')", "create index t_name on t (name)",
        "insert into t (id, name) values (3, 'c')", "drop table other", "begin",
        "insert into t (id, name) values (4, 'd')", "commit"}) {
    SCOPED_TRACE(sql);
    auto r = conn_->ExecSql(sql);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, std::string_view(sql).starts_with("insert") ? 1 : 0);
  }
}

// Outside a transaction, a statement that leaves autocommit off has it turned on again, so that
// the statements after it are committed each on its own. With no transaction open that commits
// nothing and nothing is said; with one open (the statement's own, or one the caller began by
// text) it commits that, and the statement is answered with an error that says so.
TEST_P(DBConnTest, AutocommitLeftOffIsTurnedOnAgainAndACommitIsSaid) {
  if (!IsMaria()) return;
  ExecAll(
      {"CREATE PROCEDURE p_batch () BEGIN SET autocommit=0; "
       "INSERT INTO t (id, name) VALUES (13, 'd'); COMMIT; END",
       "CREATE PROCEDURE p_open () BEGIN SET autocommit=0; "
       "INSERT INTO t (id, name) VALUES (13, 'd'); END",
       "CREATE PROCEDURE p_select () BEGIN SELECT 1; SET autocommit=0; END"});
  if (HasFatalFailure()) return;
  const std::unique_ptr<DBConn> other = Other();
  ASSERT_TRUE(other);
  const struct {
    const char* name;
    std::vector<std::string> before;  // run first, each must succeed
    std::string text;
    bool rows;  // read as rows
    std::string error;
    std::vector<std::int64_t> kept;  // after a ROLLBACK text
  } cases[] = {
      {"procedure that commits its batch", {}, "call p_batch()", false, "", {13}},
      {"set autocommit = 0", {}, "set autocommit = 0", false, "", {}},
      {"block", {}, "begin not atomic set autocommit=0; end", false, "", {}},
      {"procedure with rows", {}, "call p_select()", true, "", {}},
      {"procedure that leaves its insert open",
       {},
       "call p_open()",
       false,
       "sql: the statement \"call p_open()\" left autocommit off with a transaction open: "
       "turning autocommit on again committed that transaction",
       {13}},
      {"transaction the caller began by text",
       {"start transaction", "insert into t (id, name) values (16, 'g')"},
       "set autocommit=0",
       false,
       "sql: the statement \"set autocommit=0\" left autocommit off with a transaction open: "
       "turning autocommit on again committed that transaction",
       {16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn_->ExecSql("delete from t"));
    for (const std::string& text : c.before) ASSERT_TRUE(conn_->ExecSql(text)) << text;
    std::string error;
    if (c.rows) {
      auto r = conn_->GetRowList(c.text);
      if (!r) error = r.error().text;
    } else {
      auto r = conn_->ExecSql(c.text);
      if (!r) error = r.error().text;
    }
    EXPECT_EQ(error, c.error);
    auto rolled = conn_->ExecSql("rollback");
    EXPECT_TRUE(rolled) << rolled.error().text;
    EXPECT_EQ(*other->GetFirstColAsInt64List("select id from t order by id"), c.kept)
        << "what the answer said of a commit";
    ASSERT_TRUE(conn_->ExecSql("insert into t (id, name) values (15, 'f')"));
    EXPECT_EQ(other->GetFirstValAsInt64(-1, "select count(1) from t where id = 15"), 1)
        << "an insert after it was left uncommitted";
  }
}

// Inside the layer's transaction EXECUTE runs under the statement guard like every other
// statement: what it runs joins the transaction, and a commit it hides is caught by the guard.
TEST_P(DBConnTest, ExecuteRunsInsideTheTransaction) {
  if (!IsMaria()) return;
  const auto ids = [&] { return *conn_->GetFirstColAsInt64List("select id from t order by id"); };
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "Commit" : "RollBack");
    ASSERT_TRUE(conn_->BeginTrans());
    for (const char* text :
         {"prepare s from 'insert into t (id, name) values (1, ''a'')'", "execute s",
          "execute immediate 'insert into t (id, name) values (2, ''b'')'",
          "deallocate prepare s"}) {
      auto r = conn_->ExecSql(text);
      EXPECT_TRUE(r) << text << ": " << r.error().text;
    }
    auto rows = conn_->GetRowList("execute immediate 'select id from t'");
    ASSERT_TRUE(rows) << rows.error().text;
    EXPECT_EQ(rows->size(), 2u);
    auto ended = commit ? conn_->Commit() : conn_->RollBack();
    ASSERT_TRUE(ended) << ended.error().text;
    EXPECT_EQ(ids(), (commit ? std::vector<std::int64_t>{1, 2} : std::vector<std::int64_t>{}));
  }
}

// A rollback cannot undo what was written to a table without transactions (MyISAM, Aria): the
// server says so in a warning, and RollBack says so in its error.
TEST_P(DBConnTest, RollBackSaysWhatATableWithoutTransactionsKept) {
  if (!IsMaria()) return;
  ASSERT_TRUE(conn_->ExecSql("create table plain (id BIGINT PRIMARY KEY) engine=MyISAM"));
  ASSERT_TRUE(conn_->BeginTrans());
  ASSERT_TRUE(conn_->ExecSql("insert into t (id) values (1)"));
  ASSERT_TRUE(conn_->RollBack()) << "only tables with transactions written";
  ASSERT_TRUE(conn_->BeginTrans());
  ASSERT_TRUE(conn_->ExecSql("insert into t (id) values (2)"));
  ASSERT_TRUE(conn_->ExecSql("insert into plain (id) values (2)"));
  auto rolled = conn_->RollBack();
  ASSERT_FALSE(rolled) << "the row of plain stays";
  EXPECT_EQ(rolled.error().text,
            "sql: the rollback left what was written to tables without transactions (Warning "
            "1196: Some non-transactional changed tables couldn't be rolled back): their rows "
            "stay");
  EXPECT_FALSE(conn_->InTrans());
  EXPECT_EQ(conn_->GetFirstValAsInt64(-1, "select count(*) from t"), 0);
  EXPECT_EQ(conn_->GetFirstValAsInt64(-1, "select count(*) from plain"), 1);

  // A rollback to a savepoint is a rollback too; the transaction goes on after it.
  ASSERT_TRUE(conn_->BeginTrans());
  ASSERT_TRUE(conn_->ExecSql("insert into t (id) values (3)"));
  ASSERT_TRUE(conn_->Savepoint("s"));
  ASSERT_TRUE(conn_->ExecSql("insert into t (id) values (4)"));
  ASSERT_TRUE(conn_->RollbackToSavepoint("s")) << "only tables with transactions written";
  ASSERT_TRUE(conn_->ExecSql("insert into t (id) values (5)"));
  ASSERT_TRUE(conn_->ExecSql("insert into plain (id) values (5)"));
  auto back = conn_->RollbackToSavepoint("s");
  ASSERT_FALSE(back) << "the row of plain stays";
  EXPECT_EQ(back.error().text, rolled.error().text);
  EXPECT_TRUE(conn_->InTrans());
  auto committed = conn_->Commit();
  ASSERT_TRUE(committed) << committed.error().text;
  EXPECT_EQ(*conn_->GetFirstColAsInt64List("select id from t"), std::vector<std::int64_t>{3});
  EXPECT_EQ(*conn_->GetFirstColAsInt64List("select id from plain order by id"),
            (std::vector<std::int64_t>{2, 5}));
}

// A text larger than the server's max_allowed_packet would make the server close the session
// (reported as "gone away", the transaction lost with it): it is refused before it is sent, with
// its size against the limit, and the transaction goes on. The server takes a packet (the text and
// one command byte) only when it is smaller than the limit.
TEST_P(DBConnTest, AStatementLargerThanThePacketIsRefusedBeforeItIsSent) {
  if (!IsMaria()) return;
  const std::int64_t limit = conn_->GetFirstValAsInt64(-1, "select @@max_allowed_packet");
  ASSERT_GT(limit, 0);
  const auto size = static_cast<std::size_t>(limit);
  // An insert of the row id, padded by a comment to the given number of bytes.
  const auto insert = [](std::int64_t id, std::size_t bytes) {
    std::string text = "insert into t (id, name) values (" + std::to_string(id) + ", 'a') /*";
    text.append(bytes - text.size() - 2, 'x');
    return text + "*/";
  };
  const struct {
    const char* name;
    std::size_t bytes;
    bool runs;
  } cases[] = {
      {"packet one byte under the limit", size - 2, true},
      {"packet at the limit", size - 1, false},
      {"text at the limit", size, false},
      {"text well over the limit", size + 40, false},
  };
  ASSERT_TRUE(conn_->BeginTrans());
  ASSERT_TRUE(conn_->ExecSql("insert into t (id, name) values (1, 'a')"));
  std::vector<std::int64_t> kept = {1};
  std::int64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = insert(++id, c.bytes);
    ASSERT_EQ(text.size(), c.bytes);
    auto r = conn_->ExecSql(text);
    if (c.runs) {
      EXPECT_TRUE(r) << r.error().text;
      kept.push_back(id);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, "sql: the statement is " + std::to_string(c.bytes) +
                                    " bytes, too large for the server's max_allowed_packet of " +
                                    std::to_string(limit) + " bytes");
      conn_->FailureHandled();
    }
  }
  ASSERT_TRUE(conn_->ExecSql("insert into t (id, name) values (99, 'c')"));
  kept.push_back(99);
  auto committed = conn_->Commit();
  ASSERT_TRUE(committed) << committed.error().text;
  EXPECT_EQ(*conn_->GetFirstColAsInt64List("select id from t order by id"), kept);
}

INSTANTIATE_TEST_SUITE_P(Engines, DBConnTest, ::testing::ValuesIn(testing_engines::kEngines),
                         testing_engines::EngineName);

TEST(OpenProc, KindIsMatchedExactly) {
  auto h = OpenHandle("sqlite3", "db=:memory:");
  ASSERT_TRUE(h);
  DBConn upper(std::move(*h), "sqlite3", "MYSQL");
  auto out = upper.OpenProc("p", "1");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text, "unkown drivername:MYSQL for DBConn.OpenProc p 1");
  auto h2 = OpenHandle("sqlite3", "db=:memory:");
  DBConn ms(std::move(*h2), "sqlite3", "mssql");
  EXPECT_EQ(ms.OpenProc("p", "1").sql, "exec p 1");
}

TEST(OpenHandle, UnknownDriver) {
  auto h = OpenHandle("nodriver", "x");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text, "sql: unknown driver \"nodriver\" (forgotten import?)");
}

}  // namespace
}  // namespace db
