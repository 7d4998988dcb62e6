/*
 * Turns JSON records into write statements and runs them on a connection opened at first need.
 * Insert, update, insert-or-update and delete go through RecordPath, which filters the record's
 * members into a RecUpdateUpbuilder and then calls the operation's own step to build the SQL,
 * execute it and tell AfterUpdateFunc. Calls that take finished SQL skip the builder. Settings
 * such as Updatetable, Keyfields, Fields and KeyFieldMap are read at each call, so they must be in
 * place beforehand. ReloadPojoListMap works the other way and brings a group of objects in step
 * with a query.
 */
#include "db/dao_helper.h"

#include <algorithm>
#include <cctype>

#include "db/data_source.h"
#include "db/sql_builder.h"
#include "foundation/error.h"

namespace db {
namespace {

using foundation::Fail;

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative arguments other than EOF, hence the detour through unsigned
  // char for non-ASCII bytes.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Lower(a) == Lower(b);
}

DaoResult Failed(std::int64_t affected, std::string text) {
  return DaoResult{affected, "", Error{std::move(text), 0}};
}

DaoResult FromStatus(const Result<std::int64_t>& r, std::string sql) {
  if (!r) return DaoResult{-1, std::move(sql), r.error()};
  return DaoResult{*r, std::move(sql), std::nullopt};
}

// Sets a signed integer field to n at the field's own width.
void SetIntField(foundation::IRecord& obj, std::string_view name, std::int64_t n) {
  for (const auto& f : obj.RecordFields()) {
    if (f.name != name) continue;
    // Read only for its type, so that the new value is stored at the same width; the marks used
    // here, -1 and 0, fit even one byte.
    const Var cur = f.get(obj);
    Var next;
    if (cur.Is<std::int8_t>()) next = Var(static_cast<std::int8_t>(n));
    else if (cur.Is<std::int16_t>()) next = Var(static_cast<std::int16_t>(n));
    else if (cur.Is<std::int32_t>()) next = Var(static_cast<std::int32_t>(n));
    else next = Var(n);
    (void)f.set(obj, next);
    return;
  }
}

// The fallback is 0 and not -1, because ReloadPojoListMap removes objects whose flag reads -1.
std::int64_t IntField(const foundation::IRecord& obj, std::string_view name) {
  return foundation::GetInt64Value(foundation::RecordVal(&obj, name, Var()), 0);
}

}  // namespace

DAOHelper::DAOHelper(std::string datasourceid, std::string repl_db_name)
    : datasourceid_(std::move(datasourceid)), repl_db_name_(std::move(repl_db_name)) {}

// A destructor cannot hand on the status, so a caller who must know whether the final commit
// worked has to call Close itself first.
DAOHelper::~DAOHelper() { (void)Close(); }

Status DAOHelper::PrepareDBConn() {
  if (conn_) return {};
  auto c = GetDBConnVarDBName(datasourceid_, repl_db_name_);
  if (!c) return Fail(c.error());
  conn_ = std::move(*c);
  // Opening a connection overwrites both affixes with the configured ones, so a caller's own
  // values must be set after this, and again after a reopen.
  std::tie(FieldPrefix, FieldSuffix) = GetDBConfigFieldPrefixAndSuffix(datasourceid_);
  return {};
}

Status DAOHelper::Close() {
  // Emptying conn_ first leaves the helper closed whatever the next steps report: a second Close
  // succeeds and the next operation opens a new connection.
  std::unique_ptr<DBConn> c = std::move(conn_);
  if (!c) return {};
  // A transaction left open is committed, or rolled back after a failure; either way the
  // caller hears of a rollback it did not ask for.
  const Status done = c->AutoDoneTrans();
  // Runs even when ending the transaction failed; of two errors, the transaction's is the one
  // returned.
  const Status closed = c->Close();
  return done ? closed : done;
}

// Adds the members of "__insert" or "__update" under their own names; KeyFieldMap, TableColumns,
// Fields and the ignore list are not applied to them. A value that is not an object adds nothing.
void DAOHelper::SetMembers(RecUpdateUpbuilder& b, const SuperValue& obj) {
  if (!obj.IsObject()) return;
  obj.Range([&](std::string_view name, const SuperValue& v) {
    // These names come from the request: only plain identifiers become columns.
    if (!IsPlainIdentifier(name)) return true;
    const Var val = v.Variant();
    if (!val.IsNil()) b.SetValue(std::string(name), val);
    return true;
  });
}

// Common route of the record operations: connect, conn_hook, fill the builder, builder_hook, step.
// A hook that returns false ends the operation with 0 rows and no error, and step does not run.
// With a null rec, step gets a null builder and builder_hook is skipped.
DaoResult DAOHelper::RecordPath(const SuperValue* rec, std::string_view ignore,
                                const ConnHook& conn_hook, const BuilderHook& builder_hook,
                                const Step& step) {
  if (auto ok = PrepareDBConn(); !ok) return DaoResult{-1, "", ok.error()};
  DBConn& conn = *conn_;
  if (conn_hook && !conn_hook(conn)) return DaoResult{};
  if (rec == nullptr) return step(conn, nullptr);

  if (!(TableColumns && TableColumns->empty())) {
    auto cols = conn.GetColumnsByTable(Updatetable);
    if (cols) {
      for (std::string& c : *cols) c = Lower(c);
      TableColumns = std::move(*cols);
    } else {
      // A failed lookup does not stop the operation. It drops the column filter for this record
      // only, whereas an empty list would also suppress the next lookup.
      TableColumns.reset();
    }
  }
  const std::string ignore_list = NormalizeFieldList(ignore);
  RecUpdateUpbuilder b;
  b.SetQuoting(conn.Quoting());
  b.FieldPrefix = FieldPrefix;
  b.FieldSuffix = FieldSuffix;
  if (OnRecUpSetValue) b.OnSetValue = OnRecUpSetValue;
  if (OnConvertSQLValueFunc) b.OnConvertSQLValueFunc = OnConvertSQLValueFunc;

  rec->Range([&](std::string_view member, const SuperValue& node) {
    // The ignore list is matched against the record's own member name, but TableColumns and Fields
    // against the mapped column. With "uid" mapped to "user_id", ignore must name "uid" and Fields
    // "user_id". A normalized list of at most one character counts as no list.
    if (ignore_list.size() > 1 && FieldListContains(ignore_list, member)) return true;
    std::string column = KeyFieldMap.Get(std::string(member), std::string(member));
    if (TableColumns && !TableColumns->empty() &&
        std::none_of(TableColumns->begin(), TableColumns->end(),
                     [&](const std::string& c) { return EqualFold(c, column); })) {
      return true;
    }
    if (Fields.size() > 1 && !FieldListContains(Fields, column)) return true;
    // Tested after mapping, so a KeyFieldMap target must be a plain identifier too, even when the
    // filters above are off.
    if (!IsPlainIdentifier(column)) return true;
    const Var val = member.empty() ? rec->VarByName(column) : node.Variant();
    if (!val.IsNil()) b.SetValue(column, val);
    return true;
  });
  if (builder_hook && !builder_hook(conn, b)) return DaoResult{};
  return step(conn, &b);
}

DaoResult DAOHelper::InsertEx(const SuperValue& rec, std::string_view ignore,
                              const ConnHook& conn_hook, const BuilderHook& builder_hook) {
  if (Updatetable.empty()) return Failed(0, "请指定更新表名");
  if (rec.IsNil() || rec.Count() == 0) return Failed(0, "请指定更新的数据");
  return RecordPath(&rec, ignore, conn_hook, builder_hook,
                    [&](DBConn& conn, RecUpdateUpbuilder* b) {
                      b->SetIgnoreInsertFields(IngoreInsertFields);
                      SetMembers(*b, rec.ValueByName("__insert"));
                      const std::string sql = b->BuildInsert(Updatetable);
                      DaoResult r = FromStatus(conn.ExecSql(sql), sql);
                      if (!r.error) r.sql = sql;
                      if (AfterUpdateFunc) {
                        AfterUpdateFunc(*this, rec, kKindInsert, r.affected, sql, r.error);
                      }
                      return r;
                    });
}

DaoResult DAOHelper::UpdateEx(const SuperValue& rec, std::string_view ignore,
                              const ConnHook& conn_hook, const BuilderHook& builder_hook) {
  if (Updatetable.empty()) return Failed(0, "请指定更新表名");
  return RecordPath(&rec, ignore, conn_hook, builder_hook,
                    [&](DBConn& conn, RecUpdateUpbuilder* b) {
                      SetMembers(*b, rec.ValueByName("__update"));
                      const std::string sql = b->BuildUpdate(Updatetable, Keyfields);
                      // With nothing to run, the result is 0 rows and no error, and
                      // AfterUpdateFunc is not called.
                      if (sql.empty()) return DaoResult{};
                      DaoResult r = FromStatus(conn.ExecSql(sql), sql);
                      if (AfterUpdateFunc) {
                        AfterUpdateFunc(*this, rec, kKindUpdate, r.affected, sql, r.error);
                      }
                      return r;
                    });
}

DaoResult DAOHelper::InsertOrUpdate(const SuperValue& rec, std::string_view ignore_update,
                                    std::string_view ignore, const ConnHook& conn_hook,
                                    const BuilderHook& builder_hook) {
  if (Updatetable.empty()) return Failed(0, "请指定更新表名");
  return RecordPath(
      &rec, ignore, conn_hook, builder_hook, [&](DBConn& conn, RecUpdateUpbuilder* b) {
        b->KeyFields = Keyfields;
        b->Uptablename = Updatetable;
        // The argument replaces IngoreUpdateFields and is not merged with it: "a" passed over a
        // configured "b" ignores only "a".
        if (!ignore_update.empty()) {
          b->SetIgnoreUpdateFields(ignore_update);
        } else if (!IngoreUpdateFields.empty()) {
          b->SetIgnoreUpdateFields(IngoreUpdateFields);
        }
        b->SetIgnoreInsertFields(IngoreInsertFields);
        // INSERT or UPDATE is settled inside ExecuteUpOrInsertByDBEx, so the extra members can
        // only be added from this callback, once kind is known.
        b->BeforeBuildFunc = [&](RecUpdateUpbuilder& self, int kind) {
          if (kind == kKindInsert) SetMembers(self, rec.ValueByName("__insert"));
          if (kind == kKindUpdate) SetMembers(self, rec.ValueByName("__update"));
          return true;
        };
        auto up = conn.ExecuteUpOrInsertByDBEx(*b, Keyfields, Updatetable);
        if (AfterUpdateFunc) {
          AfterUpdateFunc(*this, rec, up.kind, up.affected, up.last_sql, up.error);
        }
        return DaoResult{up.affected, up.last_sql, up.error};
      });
}

DaoResult DAOHelper::InsertOrUpdateEx(
    const SuperValue& rec,
    const std::function<bool(DBConn&, int kind, RecUpdateUpbuilder&)>& before_build) {
  if (Updatetable.empty()) return Failed(0, "请指定更新表名");
  return RecordPath(&rec, "", nullptr, nullptr, [&](DBConn& conn, RecUpdateUpbuilder* b) {
    b->KeyFields = Keyfields;
    b->Uptablename = Updatetable;
    if (!IngoreUpdateFields.empty()) b->SetIgnoreUpdateFields(IngoreUpdateFields);
    b->BeforeBuildFunc = [&](RecUpdateUpbuilder& self, int kind) {
      if (before_build) before_build(conn, kind, self);
      return true;
    };
    auto up = conn.ExecuteUpOrInsertByDBEx(*b, Keyfields, Updatetable);
    if (AfterUpdateFunc) AfterUpdateFunc(*this, rec, up.kind, up.affected, up.last_sql, up.error);
    return DaoResult{up.affected, up.last_sql, up.error};
  });
}

// The condition is built from keys, not from Keyfields. The record passes the usual filters first,
// so a key column they drop has to be added by before_delete.
DaoResult DAOHelper::Delete(const SuperValue& rec, std::string_view keys,
                            const std::function<void(RecUpdateUpbuilder&)>& before_delete) {
  return RecordPath(
      &rec, "", nullptr,
      [&](DBConn&, RecUpdateUpbuilder& b) {
        if (before_delete) before_delete(b);
        return true;
      },
      [&](DBConn& conn, RecUpdateUpbuilder* b) {
        const std::string sql = b->BuildDelete(Updatetable, keys);
        // UpdateEx passes over an empty statement silently; here it is an error, so that a delete
        // without a condition is not mistaken for one that matched no row.
        if (sql.empty()) return Failed(0, "没有指定删除条件");
        DaoResult r = FromStatus(conn.ExecSql(sql), sql);
        if (AfterUpdateFunc) AfterUpdateFunc(*this, rec, kKindDelete, r.affected, sql, r.error);
        return r;
      });
}

DAOHelper& DAOHelper::ConfKeyMap(std::span<const std::string> pairs) {
  // Checked before the loop, so an odd list stores no pair at all.
  if (pairs.size() % 2 != 0) throw foundation::Fault("kv Pairs 长度必须是双数");
  for (std::size_t i = 0; i < pairs.size(); i += 2) KeyFieldMap.Store(pairs[i], pairs[i + 1]);
  return *this;
}

void DAOHelper::ConfigFields(std::string_view list) {
  if (list.empty()) {
    Fields.clear();
    return;
  }
  // Keyfields is appended so that the Fields filter in RecordPath does not drop the key columns.
  // It is read now, so set it before this call; a later change does not reach Fields.
  Fields = NormalizeFieldList(NormalizeFieldList(list) + Keyfields);
}

std::pair<bool, Var> DAOHelper::GetParamVal(std::string_view name) const {
  if (OnGetParamFunc) return OnGetParamFunc(name);
  return {false, Var()};
}

// Both failures report -1 rows: an empty sql marks the failed connection, otherwise it holds the
// failed statement.
DaoResult DAOHelper::ExecSQL(const std::string& sql) {
  if (auto ok = PrepareDBConn(); !ok) return DaoResult{-1, "", ok.error()};
  auto r = conn_->ExecSql(sql);
  if (!r) return DaoResult{-1, sql, r.error()};
  return DaoResult{*r, "", std::nullopt};
}

DaoResult DAOHelper::ExecuteBatchSQL(std::span<const std::string> sqls) {
  if (auto ok = PrepareDBConn(); !ok) return DaoResult{-1, "", ok.error()};
  auto out = conn_->ExecuteBatchSQL(sqls);
  return DaoResult{out.result.affected, out.result.failed_sql, out.error};
}

Result<std::int64_t> DAOHelper::RecordCount(const std::string& sql) {
  std::optional<Error> err;
  std::int64_t n = 0;
  // RecordPath serves here only to open the connection, and its result carries only that error;
  // the query's error and the count leave through captured variables.
  DaoResult r = RecordPath(nullptr, "", nullptr, nullptr, [&](DBConn& conn, RecUpdateUpbuilder*) {
    auto c = conn.GetRowCount(sql);
    if (!c) err = c.error();
    else n = *c;
    return DaoResult{};
  });
  if (r.error) return Fail(*r.error);
  if (err) return Fail(*err);
  return n;
}

Status DAOHelper::AssertNoRecord(DBConn& conn, std::string_view message, const std::string& sql) {
  auto n = conn.GetRowCount(sql);
  if (!n) return Fail(n.error());
  if (*n > 0) return Fail(std::string(message));
  return {};
}

Result<Row> DAOHelper::GetFirstRow(const std::string& sql, Vars args) {
  if (auto ok = PrepareDBConn(); !ok) return Fail(ok.error());
  return conn_->GetFirstRow(sql, std::move(args));
}

Result<std::int64_t> DAOHelper::RangeRows(const std::string& sql,
                                          const std::function<bool(const Row&)>& visit) {
  if (auto ok = PrepareDBConn(); !ok) return Fail(ok.error());
  return conn_->RangeRows(visit, sql);
}

Result<std::int64_t> DAOHelper::RangeRowsEx(
    const std::string& sql,
    const std::function<bool(std::int64_t, const Row&, const std::vector<std::string>&)>& visit) {
  if (auto ok = PrepareDBConn(); !ok) return Fail(ok.error());
  return conn_->RangeRowsEx(visit, sql);
}

// Marks, loads, then sweeps: every known object's flag becomes -1, a loaded row sets it to 0, and
// what still reads -1 is removed. With A and B in the group and a query returning B and C, A goes,
// B is refreshed and C is added.
Status DAOHelper::ReloadPojoListMap(
    const std::string& sql, const std::function<std::shared_ptr<foundation::IRecord>()>& factory,
    const std::function<std::string(const Row&, const std::vector<std::string>&)>& key_of,
    RecordGroup& group) {
  const std::shared_ptr<foundation::IRecord> probe = factory();
  const std::string_view loadflag[] = {"loadflag"};
  const std::string flag = foundation::RecordFieldNameByTag(probe.get(), "type", loadflag);
  if (!flag.empty()) {
    group.Range([&](const std::string&, const std::shared_ptr<foundation::IRecord>& obj) {
      SetIntField(*obj, flag, -1);
      return true;
    });
  }
  if (auto ok = PrepareDBConn(); !ok) return Fail(ok.error());
  auto visited = conn_->RangeRowsEx(
      [&](std::int64_t, const Row& row, const std::vector<std::string>& columns) {
        const auto obj = group.LoadOrStoreFunc(key_of(row, columns), factory);
        (void)AssignObjFromRec(obj.get(), row, columns);
        if (!flag.empty()) SetIntField(*obj, flag, 0);
        return true;
      },
      sql);
  // Must return before the sweep: after a failed query the objects not reached still carry -1 and
  // would be removed as if their rows were gone.
  if (!visited) return Fail(visited.error());
  if (!flag.empty()) {
    // Keys are collected first so that the group is not changed while Range walks it.
    std::vector<std::string> gone;
    group.Range([&](const std::string& key, const std::shared_ptr<foundation::IRecord>& obj) {
      if (IntField(*obj, flag) == -1) gone.push_back(key);
      return true;
    });
    for (const std::string& key : gone) group.Remove(key);
  }
  return {};
}

}  // namespace db
