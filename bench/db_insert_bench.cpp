// 100,000 single-row INSERTs built by the record builder, run as batches of 1,000 texts inside
// one transaction: rows/s on SQLite (a file) and on MariaDB (NRU_MARIADB_SOCKET, from
// scripts/mariadb.sh start DIR).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "db/data_source.h"
#include "db/db_conn.h"
#include "db/rec_update_builder.h"

namespace {

constexpr int kRows = 100000;
// Must divide kRows, as a batch runs only when it is full: 100,000 / 1,000 gives 100 batches with
// nothing left over.
constexpr int kBatch = 1000;

// Returns a connection to an empty database, or null with the reason in error. For MariaDB a first
// connection without a database name recreates nru_bench, and a second one then opens it.
std::unique_ptr<db::DBConn> Open(bool maria, std::string& error) {
  if (!maria) {
    const auto file = std::filesystem::temp_directory_path() /
                      ("nru_db_bench_" + std::to_string(::getpid()) + ".db");
    std::filesystem::remove(file);
    auto h = db::OpenHandle("sqlite3", "db=" + file.string());
    if (!h) {
      error = h.error().text;
      return nullptr;
    }
    return db::NewDBConnWithDriverName(std::move(*h), "sqlite3", "sqlite3");
  }
  const char* sock = std::getenv("NRU_MARIADB_SOCKET");
  if (sock == nullptr) {
    error = "NRU_MARIADB_SOCKET is not set";
    return nullptr;
  }
  const std::string base = std::string("user=root unix_socket=") + sock;
  auto boot = db::OpenHandle("mysql", base);
  if (!boot) {
    error = boot.error().text;
    return nullptr;
  }
  db::DBConn b(std::move(*boot), "mysql", "mysql");
  (void)b.ExecSql("DROP DATABASE IF EXISTS nru_bench");
  (void)b.ExecSql("CREATE DATABASE nru_bench CHARACTER SET utf8mb4");
  auto h = db::OpenHandle("mysql", "db=nru_bench " + base);
  if (!h) {
    error = h.error().text;
    return nullptr;
  }
  return db::NewDBConnWithDriverName(std::move(*h), "mysql", "mysql");
}

void BM_InsertBatches(benchmark::State& state) {
  const bool maria = state.range(0) == 1;
  std::string error;
  auto conn = Open(maria, error);
  if (!conn) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    // Each iteration inserts ids from 0 again, so the table is recreated to avoid duplicate keys,
    // with the clock stopped.
    state.PauseTiming();
    (void)conn->ExecSql("DROP TABLE IF EXISTS bench");
    (void)conn->ExecSql(
        "CREATE TABLE bench (id BIGINT PRIMARY KEY, name VARCHAR(64), value DOUBLE, note TEXT)");
    state.ResumeTiming();
    if (!conn->BeginTrans()) {
      state.SkipWithError("begin failed");
      return;
    }
    std::vector<std::string> batch;
    batch.reserve(kBatch);
    for (int i = 0; i < kRows; ++i) {
      // Building the text is inside the timed part, so the rate covers the record builder as well
      // as the database.
      db::RecUpdateUpbuilder b;
      // The note holds a quote and a backslash, and the engines differ on the backslash: MariaDB
      // by default reads it as an escape, SQLite as an ordinary character. The quoting therefore
      // comes from the connection.
      b.SetQuoting(conn->Quoting());
      b.SetValues({"id", std::int64_t{i}, "name", "station " + std::to_string(i), "value",
                   i * 0.5, "note", "it's a \\ note"});
      batch.push_back(b.BuildInsert("bench"));
      if (batch.size() == kBatch) {
        auto out = conn->ExecuteBatchSQL(batch);
        if (out.error) {
          state.SkipWithError(out.error->text.c_str());
          return;
        }
        batch.clear();
      }
    }
    // The commit is timed too, so the cost of making the rows durable is part of the result.
    if (!conn->Commit()) {
      state.SkipWithError("commit failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetLabel(maria ? "mariadb" : "sqlite");
}
// Three fixed iterations per engine, measured in wall time so that waiting for the server counts.
BENCHMARK(BM_InsertBatches)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
