#pragma once
// DBConn: one open database session and every statement of the layer runs through it: queries
// and execs with bound arguments, a transaction that the following statements join until it is
// ended, rows read into SqlValue cells, batches, update-or-insert, existence checks with their
// creation scripts and stored-procedure calls. Built on SOCI ("sqlite3" and "mysql" drivers).
// One task at a time, no lock; separate wrappers are independent sessions.
//
// Errors carry the driver's text; a MySQL server error is "Error N: text" with code N.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/rec_update_builder.h"
#include "db/sql_value.h"
#include "foundation/error.h"
#include "foundation/object_interfaces.h"

namespace db {

using foundation::Error;
using foundation::Result;
using foundation::Status;

using Row = std::vector<SqlValue>;

// Every value of the option key (any letter case) in a driver connection string: "name=value"
// pairs separated by blanks, blanks allowed around "=", a value possibly in quotes.
std::vector<std::string> ConnectOptionValues(std::string_view connect, std::string_view key);

// Why a connection string cannot be used, or none: "reconnect" set to anything but 0 or false.
std::optional<std::string> RefusedConnectOption(std::string_view connect);

// Whether an error reports a failed network operation (a lost or refused server connection).
bool IsNetworkError(const Error& e);

// Multi-byte character sets in which a backslash can be the second byte of a character (big5,
// cp932, gb2312, gb18030, gbk, sjis; any letter case). Quoting is safe under them (sessions read
// literals by the standard rule, quotes doubled), but a source configured with one is refused.
bool IsUnsafeClientCharset(std::string_view name);

// The open driver session; its layout is private to the implementation.
struct DBHandle;

// The error code of a statement text larger than the server's max_allowed_packet, which the
// layer refuses before sending it (the server's own number for a packet too large).
inline constexpr int kMysqlPacketTooLarge = 1153;
struct DBHandleDeleter {
  void operator()(DBHandle* h) const;
};
using DBHandlePtr = std::unique_ptr<DBHandle, DBHandleDeleter>;

// Driver sessions of this process not yet let go (open, or lost and still held by rows read
// from them): what shows a session kept past its use.
std::int64_t LiveHandles();

// Opens a driver session: "sqlite3" (connection string "db=FILE" or "db=:memory:") or "mysql"
// (SOCI's "db=NAME user=U unix_socket=PATH" form). A SQLite session waits up to 10 s for
// another connection's lock unless the string gives "timeout=" seconds. A MySQL session reads
// literals by the standard rule (NO_BACKSLASH_ESCAPES); one whose character set is listed by
// IsUnsafeClientCharset is refused with an error naming "charset". A string that
// RefusedConnectOption refuses (reconnect=1) opens nothing.
[[nodiscard]] Result<DBHandlePtr> OpenHandle(std::string_view driver,
                                                          std::string_view connect);

// A result being read: column names, then rows one by one. Owned by the caller; it keeps the
// session it was read from (one task at a time with the DBConn that made it).
class Rows {
 public:
  Rows();
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();
  const std::vector<std::string>& Columns() const;
  // Whether column i holds calendar dates only (MySQL DATE, DATETIME, TIMESTAMP), where an
  // empty text is no value at all; SQLite's columns hold any value, none is one.
  bool CalendarColumn(std::size_t i) const;
  // Whether column i holds moments shown in the session's time zone (MySQL TIMESTAMP).
  bool ZonedColumn(std::size_t i) const;
  // Steps to the next row: true when there is one.
  [[nodiscard]] Result<bool> Next();
  // The current row's cells, one per column (GetRowValues).
  [[nodiscard]] Result<Row> Values() const;

  struct Impl;
  explicit Rows(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The current row of a result as cells.
[[nodiscard]] Result<Row> GetRowValues(const Rows& rows);

struct RowsWithColumns {
  std::vector<Row> rows;
  std::vector<std::string> columns;
};

// Outcome of a batch: total rows affected (-1 on failure) and the failing text.
struct BatchResult {
  std::int64_t affected = 0;
  std::string failed_sql;
};

class DBConn {
 public:
  using SqlHook = std::function<void(std::string& sql, Vars& args)>;

  DBConn(DBHandlePtr handle, std::string drivername, std::string dbtype);
  DBConn(const DBConn&) = delete;
  DBConn& operator=(const DBConn&) = delete;
  ~DBConn();

  const std::string& DriverName() const { return drivername_; }
  const std::string& DBType() const { return dbtype_; }
  // How literals are quoted for this connection's server.
  SqlQuoting Quoting() const;
  // MySQL: the server's max_allowed_packet of the session, known once a text longer than the
  // smallest limit has been run (a refusal with kMysqlPacketTooLarge names it); else 0.
  std::int64_t MaxAllowedPacket() const;
  [[nodiscard]] Status Ping();
  const std::optional<Error>& LastOperaError() const { return lastOperaErr_; }
  bool InTrans() const { return in_tx_; }
  // Whether statements run now go into the open transaction (false after Resetfunc).
  bool StatementsInTrans() const { return in_tx_ && routes_on_tx_; }
  // Statements after it run outside the open transaction, on a second session of the same
  // source (opened on first use; a ":memory:" SQLite source gives a database of its own there).
  // The transaction stays open until Commit or RollBack.
  void Resetfunc() { routes_on_tx_ = false; }
  // Rolls back an open transaction (its result unreported), then closes the session.
  Status Close();

  // A second BeginTrans while one is open is refused. A statement that ends the engine's
  // transaction (MariaDB commits at DDL and LOCK TABLES) leaves it ended here too: the statements
  // after it are refused, and Commit and RollBack report it (RollBack succeeds only when the
  // engine rolled everything back). A text that begins or ends a transaction itself is refused
  // inside one. On MySQL every statement of the transaction other than a plain data statement
  // (SELECT, INSERT, UPDATE, DELETE, REPLACE, WITH) or a savepoint statement runs inside a
  // savepoint of the layer's own: one the server no longer knows after it shows the transaction
  // ended, whatever the statement ran. A MySQL statement that leaves autocommit off (a
  // procedure's or block's SET autocommit=0) has autocommit turned on again: outside a
  // transaction that is an error only when it committed a transaction left open (the statement's
  // own or one the caller began by text); inside one, what is open is rolled back first, the
  // transaction is ended and the statement answered with an error. RollBack and
  // RollbackToSavepoint fail, saying so, when rows written to tables without transactions
  // (MyISAM, Aria) stay. A session that lost its server (a network error) is opened anew by the
  // next call outside a transaction; the failed call is not repeated.
  [[nodiscard]] Status BeginTrans();
  // An ending that fails while the engine still holds the transaction (a COMMIT that met
  // another connection's lock) leaves it open, statements still joining it, and says so.
  [[nodiscard]] Status Commit() { return EndTrans(true); }
  [[nodiscard]] Status RollBack() { return EndTrans(false); }
  // Commits only when no statement of the transaction failed (the existence probes, which
  // fail by design, and failures handled below do not count); otherwise rolls back and reports
  // that rollback as an error. Success without a transaction.
  [[nodiscard]] Status AutoDoneTrans();
  // The caller dealt with the failure of its last statement (chose to skip it): a failed
  // statement changed nothing, so the transaction stays sound unless the database ended it.
  void FailureHandled();
  // Savepoints of the open transaction; rolling back to one also forgets the failures after it.
  [[nodiscard]] Status Savepoint(std::string_view name);
  [[nodiscard]] Status RollbackToSavepoint(std::string_view name);
  [[nodiscard]] Status ReleaseSavepoint(std::string_view name);

  // Arguments fill ":name" placeholders in text order, found by the layer's own reading of the
  // text (comments and quoted texts hold none). "?" placeholders, one name in two places, a
  // count that does not match, a NUL byte, a MySQL executable comment (/*! or /*M!) and a text of
  // more than one statement are refused before anything runs, with the same error on every
  // engine. Each engine runs the text on its own client library: SQLite binds the arguments,
  // MySQL gets them as literals.
  [[nodiscard]] Result<Rows> Query(std::string sql, Vars args = {});
  // Rows affected.
  [[nodiscard]] Result<std::int64_t> Exec(std::string sql, Vars args = {});
  [[nodiscard]] Result<std::int64_t> ExecSql(std::string sql, Vars args = {}) {
    return Exec(std::move(sql), std::move(args));
  }

  [[nodiscard]] Result<std::vector<Row>> GetRowList(const std::string& sql, Vars args = {});
  [[nodiscard]] Result<RowsWithColumns> GetRowListWithColumns(const std::string& sql,
                                                              Vars args = {});
  // visit(row) -> continue; the count includes the row whose visit said stop.
  [[nodiscard]] Result<std::int64_t> RangeRows(const std::function<bool(const Row&)>& visit,
                                               const std::string& sql, Vars args = {});
  [[nodiscard]] Result<std::int64_t> RangeRowsEx(
      const std::function<bool(std::int64_t index, const Row&, const std::vector<std::string>&)>&
          visit,
      const std::string& sql, Vars args = {});
  // Empty row (and success) when the result has none.
  [[nodiscard]] Result<Row> GetFirstRow(const std::string& sql, Vars args = {});
  [[nodiscard]] Result<RowsWithColumns> GetFirstRowWithColumns(const std::string& sql,
                                                               Vars args = {});
  [[nodiscard]] Result<std::optional<SqlValue>> GetFirstVal(const std::string& sql,
                                                            Vars args = {});
  std::string GetFirstValAsStr(std::string_view def, const std::string& sql, Vars args = {});
  std::int64_t GetFirstValAsInt64(std::int64_t def, const std::string& sql, Vars args = {});
  [[nodiscard]] Result<std::vector<SqlValue>> GetColumnIdxVals(std::size_t index,
                                                              const std::string& sql,
                                                              Vars args = {});
  // One-column results; a NULL or a second column is a read error.
  [[nodiscard]] Result<std::vector<std::string>> GetFirstColAsStringList(const std::string& sql,
                                                                        Vars args = {});
  [[nodiscard]] Result<std::vector<std::int64_t>> GetFirstColAsInt64List(const std::string& sql,
                                                                        Vars args = {});
  [[nodiscard]] Result<std::vector<Time>> GetFirstColAsTimeList(const std::string& sql,
                                                               Vars args = {});
  [[nodiscard]] Result<std::int64_t> GetRowCount(const std::string& sql, Vars args = {});
  [[nodiscard]] Result<std::vector<std::string>> GetColumns(const std::string& sql,
                                                           Vars args = {});
  [[nodiscard]] Result<std::vector<std::string>> GetColumnsByTable(std::string_view table);

  // Texts trimmed; empty ones skipped; the first failure gives affected -1 and the trimmed
  // text with its error, and runs nothing further.
  struct BatchOutcome {
    BatchResult result;
    std::optional<Error> error;
  };
  BatchOutcome ExecuteBatchSQL(std::span<const std::string> sqls);
  BatchOutcome ExecSqlsWithSpliter(std::string_view script, std::string_view separator);
  // on_fail(index, text, error) -> continue; without one every failure is skipped.
  std::int64_t ExecuteBatchSQLEx(
      const std::function<bool(std::size_t, const std::string&, const Error&)>& on_fail,
      std::span<const std::string> sqls);
  // The batch in one transaction: a failed begin is reported (nothing runs), a failure rolls
  // back, success commits; commit and rollback errors are reported too.
  BatchOutcome ExecuteBatchSQLWithTrans(std::span<const std::string> sqls);

  // step(step number, last result, last rows) -> (mode, text); mode non-zero queries rows.
  struct NextOutcome {
    std::int64_t last = 0;
    std::string last_sql;
    std::optional<Error> error;
  };
  NextOutcome ExecuteNextSQL(
      const std::function<std::pair<int, std::string>(int step, std::int64_t last,
                                                      const std::vector<Row>& rows)>& step);

  struct UpsertOutcome {
    int kind = 0;  // 1 updated, 2 inserted, 0 nothing ran
    std::int64_t affected = 0;
    std::string last_sql;
    std::optional<Error> error;
  };
  // The builder's texts are made in this connection's quoting, whatever it was set to.
  UpsertOutcome ExecuteUpOrInsertByDBEx(RecUpdateUpbuilder& b, std::string_view keys,
                                        std::string_view table);
  UpsertOutcome ExecuteUpOrInsertByRecUp(RecUpdateUpbuilder& b) {
    return ExecuteUpOrInsertByDBEx(b, b.KeyFields, b.Uptablename);
  }

  // 1 when the table exists; 0 and the error otherwise.
  std::pair<int, std::optional<Error>> CheckTableIsExists(std::string_view table);
  // Runs the script ("$rep_table$" replaced, split at ";") when the table is missing; a
  // MySQL "Error 1050" (already exists) counts as success. Returns the failing piece.
  std::pair<std::string, std::optional<Error>> CheckCreateTable2(std::string_view table,
                                                                 std::string_view script);
  [[nodiscard]] Status CheckCreateTable(std::string_view table, std::string_view script);
  [[nodiscard]] Status CheckTableFieldIsExists(std::string_view table, std::string_view column);
  std::pair<std::string, std::optional<Error>> CheckCreateTableField(std::string_view table,
                                                                     std::string_view column,
                                                                     std::string_view script);
  std::pair<std::string, std::optional<Error>> CheckCreateTableField2(
      std::string_view table, std::string_view column, std::string_view type,
      std::string_view def, bool nullable, std::string_view after);

  // "call name (params)" for the kind "mysql", "exec name params" for "mssql"; the name and
  // parameter text are the caller's own.
  struct ProcOutcome {
    std::optional<Rows> rows;
    std::string sql;
    std::optional<Error> error;
  };
  ProcOutcome OpenProc(std::string_view name, std::string_view params);

  SqlHook OnExecSQLFunc;
  SqlHook OnQrySQLFunc;

 private:
  Result<std::int64_t> ExecProbe(std::string sql);
  // Keeps the statement's outcome; a failure on the transaction marks it failed, and a statement
  // after which the engine holds no transaction any more, or that is known to have ended it
  // (ended), marks it gone.
  // A statement that left autocommit off (autocommit_off) had what was open rolled back.
  void RecordError(const std::optional<Error>& e, bool on_tx, std::string_view sql,
                   bool ended = false, bool autocommit_off = false);
  // Refuses a table or column creation that would end the open transaction on this engine.
  std::optional<Error> CreationInTransError(std::string_view what, std::string_view table);
  Status EndTrans(bool commit);
  // The session of the transaction and of statements outside one, reopened after a lost server.
  Result<DBHandle*> Main();
  // The session the next statement runs on.
  Result<DBHandle*> Route();
  // The session Route gives statements now, without opening one (null when none is open).
  DBHandle* Routed() const { return in_tx_ && !routes_on_tx_ ? side_.get() : db_.get(); }
  Error Failure(const DBHandle* h, std::string_view sql, const std::exception& e);
  Error Failure(const DBHandle* h, std::string_view sql, Error err);

  // Shared with the rows read from a session, which keep it while they live; a lost session is
  // let go as soon as it is replaced and no rows hold it.
  std::shared_ptr<DBHandle> db_;
  std::shared_ptr<DBHandle> side_;  // statements outside the open transaction (Resetfunc)
  bool lost_ = false;
  bool side_lost_ = false;
  std::string drivername_;
  std::string dbtype_;
  std::optional<Error> lastOperaErr_;
  bool in_tx_ = false;
  bool routes_on_tx_ = false;
  bool tx_failed_ = false;
  bool failed_before_last_ = false;  // tx_failed_ before the last statement
  // The engine ended the transaction under the layer (a failure it rolled back, or a statement
  // that committed it): what the statements after it and its Commit or RollBack report.
  std::optional<Error> tx_gone_;
  bool gone_rolled_back_ = false;  // and it is known to have rolled everything back
  std::string gone_cause_;         // how it was rolled back, for what Commit reports
  std::vector<std::pair<std::string, bool>> savepoints_;  // name, tx_failed_ when set
};

inline std::unique_ptr<DBConn> NewDBConnWithDriverName(DBHandlePtr handle,
                                                       std::string drivername,
                                                       std::string dbtype) {
  return std::make_unique<DBConn>(std::move(handle), std::move(drivername), std::move(dbtype));
}

// Fills a record from one row by its field table: the column of a field is its tag "field",
// else its tag "id", else its name (exact case). int8/16/64 from AsInt64, uint32 from AsInt64
// cut to 32 bits, floats from AsFloat64, texts from AsString, times from AsDateTime; any other
// kind writes "unkown type:%v" to standard error and stays unchanged.
// Error "obj必须为结构体指针" for a null record.
[[nodiscard]] Status AssignObjFromRec(foundation::IRecord* obj, const Row& row,
                                      const std::vector<std::string>& columns);

}  // namespace db
