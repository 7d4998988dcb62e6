// A MariaDB server of the test's own goes away in the middle of a batch and comes back: the
// batch reports a network error, leaves nothing half-written, and the next call reconnects.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "db/dao_helper.h"
#include "db/data_source.h"
#include "db/rec_update_builder.h"
#include "engines.h"
#include "foundation/files.h"
#include "foundation/text.h"
#include "support/temp_dir.h"

namespace db {
namespace {

// scripts/mariadb.sh COMMAND DIR: its output (for start and restart the socket path), or none
// when it failed (its error output then goes to the test log).
std::optional<std::string> Server(const std::string& command, const std::string& dir) {
  const std::string line =
      "bash '" NRU_SOURCE_DIR "/scripts/mariadb.sh' " + command + " '" + dir + "'";
  auto out = foundation::ExecShellOutput(line);
  if (!out) {
    ADD_FAILURE() << line << ":\n" << out.error().text;
    return std::nullopt;
  }
  return std::string(foundation::Trim(*out));
}

TEST(ServerLoss, BatchFailsWholeAndTheNextCallReconnects) {
  test_support::TempDir dir("db-server-loss");
  struct StopAtEnd {
    std::string dir;
    ~StopAtEnd() { (void)Server("stop", dir); }
  } stop_at_end{dir.str()};
  const auto sock = Server("start", dir.str());
  ASSERT_TRUE(sock) << "scripts/mariadb.sh could not start a server (is mariadb installed?)";
  const std::string base = "user=root unix_socket=" + *sock;
  {
    auto h = OpenHandle("mysql", base);
    ASSERT_TRUE(h) << h.error().text;
    DBConn boot(std::move(*h), "mysql", "mysql");
    ASSERT_TRUE(boot.ExecSql("CREATE DATABASE loss CHARACTER SET utf8mb4"));
  }
  ASSERT_TRUE(RegisterDataSource({.id = "loss",
                                  .connectString = "db=loss " + base,
                                  .driverName = "mysql",
                                  .dbtype = "mysql",
                                  .field_prefix = "",
                                  .field_suffix = ""}));
  DAOHelper dao("loss");
  ASSERT_FALSE(dao.ExecSQL("CREATE TABLE b (id BIGINT PRIMARY KEY, a VARCHAR(20))").error);

  const auto batch = testing_engines::Json(
      R"({"table":"b","keyfields":"id","trans":1,"list":[{"id":1,"a":"x","____upflag":1},)"
      R"({"id":2,"a":"y","____upflag":1},{"id":3,"a":"z","____upflag":1}]})");
  int inserts = 0;
  dao.Conn()->OnExecSQLFunc = [&](std::string& sql, Vars&) {
    // The server goes away after the first row of the batch was written.
    if (sql.rfind("INSERT", 0) == 0 && ++inserts == 2) {
      EXPECT_TRUE(Server("stop", dir.str()));
    }
  };
  auto lost = dao.UpdateBatch(batch, nullptr);
  ASSERT_TRUE(lost.error);
  EXPECT_TRUE(IsNetworkError(*lost.error)) << lost.error->text;
  EXPECT_EQ(lost.affected, 0);
  EXPECT_EQ(lost.sql, "INSERT INTO b (id,a) VALUES(2,'y')");
  dao.Conn()->OnExecSQLFunc = nullptr;

  ASSERT_TRUE(Server("restart", dir.str()));
  auto rows = dao.RecordCount("select id from b");
  ASSERT_TRUE(rows) << "the next call reconnects: " << rows.error().text;
  EXPECT_EQ(*rows, 0) << "nothing of the interrupted batch was kept";
  auto again = dao.UpdateBatch(batch, nullptr);
  ASSERT_FALSE(again.error) << again.error->text;
  EXPECT_EQ(again.affected, 3);
  EXPECT_EQ(*dao.RecordCount("select id from b"), 3);
  UnregisterDataSource("loss");
}

// A server whose default character set is gbk and that ignores the character set the client
// asks for at the handshake: every value, bound or built, is stored and read back verbatim.
TEST(ServerCharset, GbkServerIgnoringTheHandshakeKeepsEveryValue) {
  test_support::TempDir dir("db-gbk-server");
  struct StopAtEnd {
    std::string dir;
    ~StopAtEnd() { (void)Server("stop", dir); }
  } stop_at_end{dir.str()};
  // The server's own options follow the folder on the script's command line.
  const auto sock = Server("start",
                           dir.str() + "' --character-set-server=gbk "
                                       "--collation-server=gbk_chinese_ci "
                                       "'--skip-character-set-client-handshake");
  ASSERT_TRUE(sock) << "scripts/mariadb.sh could not start a server (is mariadb installed?)";
  auto h = OpenHandle("mysql", "user=root unix_socket=" + *sock);
  ASSERT_TRUE(h) << h.error().text;
  DBConn conn(std::move(*h), "mysql", "mysql");
  ASSERT_TRUE(conn.ExecSql("CREATE DATABASE g CHARACTER SET utf8mb4"));
  ASSERT_TRUE(conn.ExecSql("CREATE TABLE g.t (id BIGINT PRIMARY KEY, name VARCHAR(100))"));
  const std::string hostile[] = {"O'Brien", "\\'; DROP TABLE g.t; --", "中\\' OR 1=1 -- ",
                                 "中' OR 1=1 -- ", "反斜杠\\引号'", "中文"};
  std::int64_t id = 0;
  for (const std::string& v : hostile) {
    SCOPED_TRACE(foundation::GoQuote(v));
    ++id;
    RecUpdateUpbuilder b;
    b.SetQuoting(conn.Quoting());
    b.SetValues({"id", id, "name", v});
    ASSERT_TRUE(conn.ExecSql(b.BuildInsert("g.t")));
    ASSERT_TRUE(conn.ExecSql("insert into g.t (id, name) values (:id, :name)", {id + 100, v}));
    EXPECT_EQ(conn.GetFirstValAsStr("", "select name from g.t where id = :id", {id}), v);
    EXPECT_EQ(conn.GetFirstValAsStr("", "select name from g.t where id = :id", {id + 100}), v);
  }
  // A literal written into the text itself is read as the layer's UTF-8, as the server's
  // answers are.
  EXPECT_EQ(conn.GetFirstValAsStr("", "select count(1) from g.t where name = '中文'"), "2");
  EXPECT_EQ(conn.GetFirstValAsInt64(-1, "select count(1) from g.t"), 12);
}

TEST(ServerLoss, ALostSessionIsLetGoOnceReplaced) {
  const char* sock = std::getenv("NRU_MARIADB_SOCKET");
  ASSERT_NE(sock, nullptr) << "NRU_MARIADB_SOCKET is not set";
  const std::string base = std::string("user=root unix_socket=") + sock;
  auto killer_handle = OpenHandle("mysql", base);
  ASSERT_TRUE(killer_handle) << killer_handle.error().text;
  DBConn killer(std::move(*killer_handle), "mysql", "mysql");
  auto h = OpenHandle("mysql", base);
  ASSERT_TRUE(h) << h.error().text;
  DBConn conn(std::move(*h), "mysql", "mysql");
  const auto lose_once = [&] {
    const std::int64_t id = conn.GetFirstValAsInt64(-1, "select connection_id()");
    ASSERT_GT(id, 0);
    ASSERT_TRUE(killer.ExecSql("KILL CONNECTION " + std::to_string(id)));
    auto lost = conn.Ping();
    ASSERT_FALSE(lost);
    // The next call opens a new session in its place.
    auto back = conn.Ping();
    ASSERT_TRUE(back) << back.error().text;
  };
  const std::int64_t before = LiveHandles();
  constexpr int kLosses = 50;
  for (int i = 0; i < kLosses; ++i) {
    lose_once();
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(LiveHandles(), before) << kLosses << " lost sessions were kept";
  // Rows read from a session keep it after it is lost and replaced, and only they do.
  auto rows = conn.Query("select 1");
  ASSERT_TRUE(rows) << rows.error().text;
  lose_once();
  if (HasFatalFailure()) return;
  EXPECT_EQ(LiveHandles(), before + 1);
  ASSERT_TRUE(*rows->Next());
  EXPECT_EQ((*rows->Values())[0].AsInt64(0), 1);
  rows = Rows();
  EXPECT_EQ(LiveHandles(), before);
}

}  // namespace
}  // namespace db
