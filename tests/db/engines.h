#pragma once
// The two engines every database test runs on: SQLite in a file of its own, and the throw-away
// MariaDB server whose socket scripts/mariadb.sh prints (NRU_MARIADB_SOCKET). A test on MariaDB
// fails when the server is missing; it never skips.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

#include "db/data_source.h"
#include "db/db_conn.h"
#include "foundation/super_value.h"
#include "support/temp_dir.h"

namespace db::testing_engines {

struct Engine {
  const char* name;
  const char* driver;
  const char* dbtype;
};

inline const Engine kEngines[] = {
    {"sqlite", "sqlite3", "sqlite3"},
    {"mariadb", "mysql", "mysql"},
};

inline std::string EngineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param.name;
}

// Registers the data source "test" on a fresh, empty database of the engine.
class EngineTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    const Engine& e = GetParam();
    configrec rec{.id = "test", .connectString = "", .driverName = e.driver, .dbtype = e.dbtype,
                  .field_prefix = "", .field_suffix = ""};
    if (std::string(e.driver) == "sqlite3") {
      const auto file = tmp_.path() / "test.db";
      rec.connectString = "db=" + file.string();
    } else {
      const char* sock = std::getenv("NRU_MARIADB_SOCKET");
      ASSERT_NE(sock, nullptr) << "NRU_MARIADB_SOCKET is not set: start the server with "
                                  "scripts/mariadb.sh start DIR and export its socket path";
      const std::string base = std::string("user=root unix_socket=") + sock;
      auto h = OpenHandle("mysql", base);
      ASSERT_TRUE(h) << "no MariaDB server at " << sock << ": " << h.error().text;
      DBConn boot(std::move(*h), "mysql", "mysql");
      // One database per test process: ctest runs tests in parallel.
      db_name_ = "nru_test_" + std::to_string(::getpid());
      ASSERT_TRUE(boot.ExecSql("DROP DATABASE IF EXISTS " + db_name_));
      ASSERT_TRUE(boot.ExecSql("CREATE DATABASE " + db_name_ + " CHARACTER SET utf8mb4"));
      rec.connectString = "db=$dbname$ " + base;
    }
    record_ = rec;
    ASSERT_TRUE(RegisterDataSource(rec));
    auto c = GetDBConnVarDBName("test", db_name_);
    ASSERT_TRUE(c) << c.error().text;
    conn_ = std::move(*c);
  }

  void TearDown() override {
    if (conn_ && IsMaria()) (void)conn_->ExecSql("DROP DATABASE IF EXISTS " + db_name_);
    conn_.reset();
    UnregisterDataSource("test");
  }

  bool IsMaria() const { return std::string(GetParam().driver) == "mysql"; }
  // The database name handed to helpers ("" on SQLite, whose file is the database).
  const std::string& DbName() const { return db_name_; }

  test_support::TempDir tmp_{"nru_db_test"};  // the SQLite file's
  configrec record_;  // the source "test" as registered
  std::string db_name_;
  std::unique_ptr<DBConn> conn_;
};

// A request object from JSON text; a text that does not parse fails the test and gives nil.
inline foundation::SuperValue Json(std::string_view text) {
  auto v = foundation::NewSVFromBuf(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : foundation::SuperValue();
}

}  // namespace db::testing_engines
