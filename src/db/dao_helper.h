#pragma once
// DAOHelper: the data-access helper, bound to one data source and, at any time, one table. It
// turns JSON records into INSERT, UPDATE, insert-or-update and DELETE statements through
// RecUpdateUpbuilder and runs them on the connection it holds (opened on first use, closed by
// Close, which commits or rolls back an open transaction first). Member names of records become
// column names only as plain identifiers. One caller at a time, no lock; KeyFieldMap is a
// concurrent map and may be filled while another task reads it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_conn.h"
#include "db/rec_update_builder.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "foundation/sync_map.h"

namespace db {

using foundation::SuperValue;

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

  std::string datasourceid_;
  std::string repl_db_name_;
  std::unique_ptr<DBConn> conn_;
};

}  // namespace db
