// Backup and restore of a 100,000-row table through the backup text: rows/s for each
// direction on SQLite (a file) and on MariaDB (NRU_MARIADB_SOCKET, from scripts/mariadb.sh).
// The restore runs inside one transaction that the caller opens on the helper's connection.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "db/dao_helper.h"
#include "db/data_source.h"

namespace {

// Rows written by Prepare, counted in both rates and expected back from a restore. It must stay a
// multiple of the 1,000-row batch, because Prepare runs only full batches: 100,000 rows make
// exactly 100.
constexpr int kRows = 100000;

// Registers "bench" on a fresh database of the engine and fills table bench.
bool Prepare(bool maria, std::string& error) {
  db::configrec rec{.id = "bench", .connectString = "", .driverName = maria ? "mysql" : "sqlite3",
                    .dbtype = maria ? "mysql" : "sqlite3", .field_prefix = "",
                    .field_suffix = ""};
  // The server is first reached without a database name, since nru_bench is dropped and created
  // over that connection; only the registered connect string names it.
  if (maria) {
    const char* sock = std::getenv("NRU_MARIADB_SOCKET");
    if (sock == nullptr) {
      error = "NRU_MARIADB_SOCKET is not set";
      return false;
    }
    const std::string base = std::string("user=root unix_socket=") + sock;
    auto boot = db::OpenHandle("mysql", base);
    if (!boot) {
      error = boot.error().text;
      return false;
    }
    db::DBConn b(std::move(*boot), "mysql", "mysql");
    (void)b.ExecSql("DROP DATABASE IF EXISTS nru_bench");
    (void)b.ExecSql("CREATE DATABASE nru_bench CHARACTER SET utf8mb4");
    rec.connectString = "db=nru_bench " + base;
  } else {
    // The process id keeps simultaneous runs apart. Both benchmarks of one process arrive at the
    // same name, so the file is removed before each use.
    const auto file = std::filesystem::temp_directory_path() /
                      ("nru_backup_bench_" + std::to_string(::getpid()) + ".db");
    std::filesystem::remove(file);
    rec.connectString = "db=" + file.string();
  }
  if (auto registered = db::RegisterDataSource(rec); !registered) {
    error = registered.error().text;
    return false;
  }
  auto conn = db::GetDBConnVarDBName("bench", "");
  if (!conn) {
    error = conn.error().text;
    return false;
  }
  db::DBConn& c = **conn;
  (void)c.ExecSql("CREATE TABLE bench (id BIGINT PRIMARY KEY, name VARCHAR(64), value DOUBLE, "
                  "at DATETIME, note TEXT)");
  (void)c.BeginTrans();
  std::vector<std::string> batch;
  for (int i = 0; i < kRows; ++i) {
    db::RecUpdateUpbuilder b;
    b.SetQuoting(c.Quoting());
    // Row 3, for example, gets the name "station 3" and the value 1.5. The note holds a comma,
    // both kinds of quote and a line break, so that backup and restore have to carry text with
    // separators and quotes in it.
    b.SetValues({"id", std::int64_t{i}, "name", "station " + std::to_string(i), "value", i * 0.5,
                 "at", "2021-03-04 05:06:07", "note", "a,b \"q\" 'c'\r\nd"});
    batch.push_back(b.BuildInsert("bench"));
    if (batch.size() == 1000) {
      if (auto out = c.ExecuteBatchSQL(batch); out.error) {
        error = out.error->text;
        return false;
      }
      batch.clear();
    }
  }
  return static_cast<bool>(c.Commit());
}

// Argument 1 selects MariaDB and 0 SQLite. Filling the table happens before the loop and is not
// timed; the text goes to a string stream, so no output file's speed enters the result.
void BM_Backup(benchmark::State& state) {
  std::string error;
  if (!Prepare(state.range(0) == 1, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    db::DAOHelper dao("bench");
    std::ostringstream out;
    if (!dao.BackupTable(out, "bench", "")) {
      state.SkipWithError("backup failed");
      return;
    }
    // Each pass writes the same unchanged table, so the last size times the number of iterations
    // gives the total bytes.
    bytes = out.str().size();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetLabel(state.range(0) == 1 ? "mariadb" : "sqlite");
}

void BM_Restore(benchmark::State& state) {
  std::string error;
  if (!Prepare(state.range(0) == 1, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::string text;
  {
    // The backup that supplies the input is made once, outside the timed loop, by a helper that is
    // gone before the first restore.
    db::DAOHelper dao("bench");
    std::ostringstream out;
    (void)dao.BackupTable(out, "bench", "");
    text = out.str();
  }
  for (auto _ : state) {
    // Emptying the table and loading the text into a stream are kept off the clock. The rows must
    // go first, because the restored ids would collide with the primary keys already there.
    state.PauseTiming();
    db::DAOHelper dao("bench");
    (void)dao.ExecSQL("DELETE FROM bench");
    std::istringstream in(text);
    state.ResumeTiming();
    (void)dao.Conn()->BeginTrans();
    auto r = dao.RestoreTable(in, nullptr, nullptr);
    (void)dao.Conn()->Commit();
    // A restore without an error still fails the benchmark if it brought back a different number
    // of rows, since the rate is worked out from kRows.
    if (r.error || r.rows != kRows) {
      state.SkipWithError(r.error ? r.error->text.c_str() : "row count differs");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetLabel(state.range(0) == 1 ? "mariadb" : "sqlite");
}

// Wall time is used because the MariaDB server works in its own process, whose CPU time this one
// does not see.
BENCHMARK(BM_Backup)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Restore)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
