// Arbitrary bytes as values of the statement builders: every statement built in the standard
// rendering must be parsed by a real SQLite as exactly one statement, and the literal must read
// back as the same bytes (as a text, and as a byte string).
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "db/rec_update_builder.h"
#include "db/sql_builder.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

sqlite3* Db() {
  static sqlite3* const db = [] {
    sqlite3* d = nullptr;
    Check(sqlite3_open(":memory:", &d) == SQLITE_OK);
    Check(sqlite3_exec(d, "CREATE TABLE t (id INTEGER, v)", nullptr, nullptr, nullptr) ==
          SQLITE_OK);
    return d;
  }();
  return db;
}

// Prepares sql as one statement (nothing but blanks after it), steps it and hands the rows to
// row(stmt). Returns the number of rows.
template <class RowFn>
int RunOne(const std::string& sql, RowFn row) {
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  Check(sqlite3_prepare_v2(Db(), sql.data(), static_cast<int>(sql.size()), &st, &tail) ==
        SQLITE_OK);
  Check(st != nullptr);
  for (const char* p = tail; p < sql.data() + sql.size(); ++p) Check(*p == ' ');
  int rows = 0;
  int rc = 0;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    row(st);
    ++rows;
  }
  Check(rc == SQLITE_DONE);
  sqlite3_finalize(st);
  return rows;
}

void CheckColumn(sqlite3_stmt* st, std::string_view want) {
  const void* got = sqlite3_column_blob(st, 0);
  const int n = sqlite3_column_bytes(st, 0);
  Check(static_cast<std::size_t>(n) == want.size());
  Check(n == 0 || std::memcmp(got, want.data(), want.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const db::VarBytes bytes(data, data + size);

  // Insert through the record builder, as text and as byte string. SetValues stores texts as
  // they are (SetValue turns "$now$" into the current time).
  db::RecUpdateUpbuilder rec;
  rec.SetQuoting(db::SqlQuoting::kStandard);
  rec.SetValues({"id", std::int64_t{1}, "v", text});
  Check(RunOne(rec.BuildInsert("t"), [](sqlite3_stmt*) {}) == 0);
  rec.SetValue("id", std::int64_t{2});
  rec.SetValue("v", bytes);
  Check(RunOne(rec.BuildInsert("t"), [](sqlite3_stmt*) {}) == 0);

  // Find each row again by its value through the query builder.
  db::SQLBuilder q(db::SqlQuoting::kStandard);
  q.SelectFields({"v"}).From("t").CheckWhereAnd().Equal("v", text).CheckWhereAnd().Equal(
      "id", std::int64_t{1});
  Check(RunOne(q.String(), [&](sqlite3_stmt* st) {
          Check(sqlite3_column_type(st, 0) == SQLITE_TEXT);
          CheckColumn(st, text);
        }) == 1);
  db::SQLBuilder qb(db::SqlQuoting::kStandard);
  qb.SelectFields({"v"}).From("t").Where().EqualValues({"v", db::Var(bytes)});
  Check(RunOne(qb.String(), [&](sqlite3_stmt* st) {
          Check(sqlite3_column_type(st, 0) == SQLITE_BLOB);
          CheckColumn(st, text);
        }) == 1);

  // The update and delete texts stay one statement and touch only their row.
  rec.SetValues({"v", text + "'"});
  Check(RunOne(rec.BuildUpdate("t", "id"), [](sqlite3_stmt*) {}) == 0);
  Check(sqlite3_changes(Db()) == 1);
  Check(RunOne(rec.BuildDelete("t", ""), [](sqlite3_stmt*) {}) == 0);
  Check(sqlite3_changes(Db()) == 1);
  Check(RunOne("DELETE FROM t", [](sqlite3_stmt*) {}) == 0);
  Check(sqlite3_changes(Db()) == 1);
  return 0;
}
