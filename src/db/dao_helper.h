#pragma once
// DAOHelper: the data-access helper, bound to one data source and, at any time, one table. It
// turns JSON records into INSERT, UPDATE, insert-or-update and DELETE statements through
// RecUpdateUpbuilder and runs them on the connection it holds (opened on first use, closed by
// Close, which commits or rolls back an open transaction first). Member names of records become
// column names only as plain identifiers. One caller at a time, no lock; KeyFieldMap is a
// concurrent map and may be filled while another task reads it.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_conn.h"
#include "db/rec_update_builder.h"
#include "db/sql_builder.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "foundation/sync_map.h"

namespace db {

using foundation::SuperValue;

// Row hook: called once per cell before it is written into a JSON record; it may rename the
// member, replace the value or set skip.
using TPreProcessRecCB = std::function<void(SuperValue& rec, std::string& column, Var& value,
                                            const Row& row, bool& skip)>;

// Copies one row into rec (member names lower-cased when lower is set): NULL writes nothing, a
// one-byte 0/1 byte string a flag, other byte strings a text, a date-time its text with up to 3
// fraction digits. "columns is less than row" when there are more cells than names.
[[nodiscard]] Status JsonCopyFromRowAndColumnWithCb0(SuperValue& rec, const Row& row,
                                                     const std::vector<std::string>& columns,
                                                     const TPreProcessRecCB& hook, bool lower);
// Appends one object per row to the array rec.
[[nodiscard]] Status JsonCopyFromRowsAndColumnWithCb3Ex(SuperValue& rec,
                                                        const std::vector<Row>& rows,
                                                        const std::vector<std::string>& columns,
                                                        const TPreProcessRecCB& hook, bool lower);

// What a record operation reports: rows affected (-1 for a failed connection), the SQL text
// that ran and its error.
struct DaoResult {
  std::int64_t affected = 0;
  std::string sql;
  std::optional<Error> error;
};

class DAOHelper {
 public:
  using ConnHook = std::function<bool(DBConn&)>;
  using BuilderHook = std::function<bool(DBConn&, RecUpdateUpbuilder&)>;
  using AfterUpdate = std::function<void(DAOHelper&, const SuperValue& rec, int kind,
                                         std::int64_t affected, const std::string& sql,
                                         const std::optional<Error>& err)>;
  using RecordGroup = foundation::GSyncMapGroup<std::string, std::shared_ptr<foundation::IRecord>>;

  explicit DAOHelper(std::string datasourceid, std::string repl_db_name = "");
  DAOHelper(const DAOHelper&) = delete;
  DAOHelper& operator=(const DAOHelper&) = delete;
  ~DAOHelper();

  std::string Keyfields;
  std::string Updatetable;
  std::string IngoreInsertFields;
  std::string IngoreUpdateFields;
  std::string FieldPrefix;
  std::string FieldSuffix;
  bool QueryPackLowerFieldName = false;
  foundation::GSyncMapGroup<std::string, std::string> KeyFieldMap;
  std::int64_t MaxPackageRowCount = 0;
  RecUpdateUpbuilder::SetValueHook OnRecUpSetValue;
  RecUpdateUpbuilder::ConvertHook OnConvertSQLValueFunc;
  std::function<std::pair<bool, Var>(std::string_view name)> OnGetParamFunc;
  AfterUpdate AfterUpdateFunc;
  // Lower-cased columns of Updatetable, refreshed by every record operation unless present
  // and empty (which turns the column filter off).
  std::optional<std::vector<std::string>> TableColumns;
  std::string Fields;

  // The most rows a paging request may ask for in "num"; a larger request fails the way
  // MaxPackageRowCount fails, before any SQL runs. 0 or less: no cap.
  std::int64_t MaxRequestRows = 1000;

  // The held connection, or nullptr.
  DBConn* Conn() { return conn_.get(); }
  [[nodiscard]] Status PrepareDBConn();
  Status Close();

  DaoResult InsertEx(const SuperValue& rec, std::string_view ignore, const ConnHook& conn_hook,
                     const BuilderHook& builder_hook);
  DaoResult Insert(const SuperValue& rec, std::string_view ignore,
                   const BuilderHook& builder_hook = nullptr) {
    return InsertEx(rec, ignore, nullptr, builder_hook);
  }
  // An UPDATE that comes out empty (no key value, nothing to set) is not run.
  DaoResult UpdateEx(const SuperValue& rec, std::string_view ignore, const ConnHook& conn_hook,
                     const BuilderHook& builder_hook);
  DaoResult InsertOrUpdate(const SuperValue& rec, std::string_view ignore_update,
                           std::string_view ignore, const ConnHook& conn_hook,
                           const BuilderHook& builder_hook);
  DaoResult InsertOrUpdateEx(
      const SuperValue& rec,
      const std::function<bool(DBConn&, int kind, RecUpdateUpbuilder&)>& before_build);
  DaoResult Delete(const SuperValue& rec, std::string_view keys,
                   const std::function<void(RecUpdateUpbuilder&)>& before_delete);

  // Pairs of member name, column name; an odd count throws Fault("kv Pairs 长度必须是双数").
  DAOHelper& ConfKeyMap(std::span<const std::string> pairs);
  void ConfigFields(std::string_view list);
  std::pair<bool, Var> GetParamVal(std::string_view name) const;
  void ResetForUpdate() {}

  DaoResult ExecSQL(const std::string& sql);
  DaoResult ExecuteBatchSQL(std::span<const std::string> sqls);
  [[nodiscard]] Result<std::int64_t> RecordCount(const std::string& sql);
  [[nodiscard]] static Status AssertNoRecord(DBConn& conn, std::string_view message,
                                             const std::string& sql);
  [[nodiscard]] Result<Row> GetFirstRow(const std::string& sql, Vars args = {});
  [[nodiscard]] Result<std::int64_t> RangeRows(const std::string& sql,
                                               const std::function<bool(const Row&)>& visit);
  [[nodiscard]] Result<std::int64_t> RangeRowsEx(
      const std::string& sql,
      const std::function<bool(std::int64_t, const Row&, const std::vector<std::string>&)>&
          visit);
  // --- Queries, paging and JSON records from rows ----------------------------------------------
  struct QueryResult {
    std::int64_t rows = 0;
    std::string sql;
    std::optional<Error> error;
  };
  using BuildFn = std::function<void(SQLBuilder&)>;
  using SearchFn = std::function<void(SQLBuilder&, const std::string& text)>;
  using Factory = std::function<SuperValue()>;
  // Paging request {"recid","recfield","searchval","reqcnt","posi","num"} answered into reply
  // ("cnt" when counting, rows appended to "list").
  QueryResult QueryOrderby(const SuperValue& req, SuperValue& reply,
                           const std::function<std::string()>& count_text, const BuildFn& select,
                           const SearchFn& search, const BuildFn& condition, const BuildFn& order,
                           const TPreProcessRecCB& hook);
  QueryResult Query(const SuperValue& req, SuperValue& reply,
                    const std::function<std::string()>& count_text, const BuildFn& select,
                    const SearchFn& search, const BuildFn& condition,
                    const TPreProcessRecCB& hook) {
    return QueryOrderby(req, reply, count_text, select, search, condition, nullptr, hook);
  }
  QueryResult QueryCustom(const std::function<std::string()>& count_text, const BuildFn& select,
                          const BuildFn& condition, const BuildFn& order,
                          const std::function<std::pair<std::int64_t, std::int64_t>()>& paging,
                          const TPreProcessRecCB& hook,
                          const std::function<void(std::string&)>& sql_hook,
                          const Factory& factory,
                          const std::function<void(std::int64_t)>& on_count);
  QueryResult QueryEx(const std::function<std::string()>& count_text, const BuildFn& select,
                      const BuildFn& condition,
                      const std::function<std::pair<std::int64_t, std::int64_t>()>& paging,
                      const TPreProcessRecCB& hook, const Factory& factory,
                      const std::function<void(std::int64_t)>& on_count) {
    return QueryCustom(count_text, select, condition, nullptr, paging, hook, nullptr, factory,
                       on_count);
  }
  QueryResult QueryCustomEx(const std::function<std::string()>& count_text,
                            const std::function<std::string()>& select_text,
                            const TPreProcessRecCB& hook,
                            const std::function<void(std::string&, int phase)>& sql_hook,
                            const Factory& factory,
                            const std::function<void(std::int64_t)>& on_count);
  [[nodiscard]] Result<std::int64_t> QueryData(const std::string& sql, SuperValue rec,
                                               const TPreProcessRecCB& hook);
  [[nodiscard]] Result<std::int64_t> ListEx(const std::string& sql, const Factory& factory,
                                            const TPreProcessRecCB& hook);
  bool List(const std::string& sql, const Factory& factory,
            const std::function<void(const Error&)>& on_error, const TPreProcessRecCB& hook);
  [[nodiscard]] Result<std::int64_t> FirstRecordAsJSON(const std::string& sql,
                                                       const Factory& factory,
                                                       const TPreProcessRecCB& hook);

  // --- Batch requests ------------------------------------------------------------------------
  // request {"list":[...], "__insert":{...}, "__update":{...}}; kind 0: each item's "__uptype"
  // (2 insert, 1 update, else insert-or-update).
  DaoResult BatchUpdate(const SuperValue& req, std::string_view ignore, int kind,
                        const std::function<void(RecUpdateUpbuilder&, int)>& before_build);
  DaoResult BatchUpdateEx(
      const SuperValue& req, std::string_view ignore, int kind,
      const std::function<bool(RecUpdateUpbuilder&, int, const SuperValue& item)>& before_build);
  // request {"table","keyfields","fields","ignoreupfields","ignoreerr","trans","list"}; each
  // item's "____upflag": 1 insert, 2 update, else insert-or-update; an INSERT or UPDATE that
  // comes out empty is not run and counts 0. "trans":1 runs the batch in a transaction of its
  // own (a failed begin or commit is reported), or, inside one the caller opened, under a
  // savepoint of that transaction: a failure takes back the batch alone and the caller's
  // transaction stays open.
  DaoResult UpdateBatch(const SuperValue& req,
                        const std::function<void(const std::string&, const Error&)>& on_error);

  // --- Table backup text ---------------------------------------------------------------------
  // Writes every row of table to out; a failed write is reported, and so is a MySQL TIMESTAMP
  // whose digits in the session's zone would be restored as another moment (the text is whole).
  [[nodiscard]] Status BackupTable(std::ostream& out, std::string_view table,
                                   std::string_view keys);
  struct RestoreResult {
    std::int64_t rows = 0;       // rows written (-1: no connection)
    std::int64_t unparsed = 0;   // row lines that were not a JSON array
    std::optional<Error> error;  // the last failing write, or the connection failure
    std::string warning;         // the text ends without a block's end line: it may be cut short
  };
  // Reads backup text block by block and writes its rows; lines of any length. An empty text in
  // a column of calendar dates (MySQL DATE, DATETIME, TIMESTAMP) is the unset time. A text that
  // ends inside a block (no end line) is an error when its last line is a row that does not parse
  // (cut short), else it is restored with a warning.
  // on_columns(helper, file columns) false stops; on_error(text, error) false stops.
  RestoreResult RestoreTable(
      std::istream& in,
      const std::function<bool(DAOHelper&, const std::vector<std::string>&)>& on_columns,
      const std::function<bool(const std::string&, const Error&)>& on_error);

  // Brings group in step with the query: rows are loaded into the object under key_of(row),
  // made by factory when missing; when the type has a field tagged "type" = "loadflag",
  // objects whose key the query no longer returns are removed.
  [[nodiscard]] Status ReloadPojoListMap(
      const std::string& sql, const std::function<std::shared_ptr<foundation::IRecord>()>& factory,
      const std::function<std::string(const Row&, const std::vector<std::string>&)>& key_of,
      RecordGroup& group);

 private:
  using Step = std::function<DaoResult(DBConn&, RecUpdateUpbuilder*)>;
  DaoResult RecordPath(const SuperValue* rec, std::string_view ignore, const ConnHook& conn_hook,
                       const BuilderHook& builder_hook, const Step& step);
  void SetMembers(RecUpdateUpbuilder& b, const SuperValue& obj);
  // The held connection, or one opened for this call (owned by temp).
  Result<DBConn*> ConnForCall(std::unique_ptr<DBConn>& temp);
  DaoResult BatchItems(const SuperValue& req, std::string_view ignore, int kind, bool ex,
                       const std::function<void(RecUpdateUpbuilder&, int)>& before_build,
                       const std::function<bool(RecUpdateUpbuilder&, int, const SuperValue&)>&
                           before_build_ex);

  std::string datasourceid_;
  std::string repl_db_name_;
  std::unique_ptr<DBConn> conn_;
};

}  // namespace db
