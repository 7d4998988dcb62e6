// Batch requests of DAOHelper: many records of a JSON request written through the record path.
#include "db/dao_helper.h"
#include "foundation/gofmt.h"

namespace db {
namespace {

constexpr const char* kBatchSavepoint = "nru_update_batch";

// The names of a key list that are not plain identifiers, "" when all are.
std::string BadKeyName(std::string_view keys) {
  // Empty pieces are skipped, so "id;,name" passes, while "id,a b" returns "a b". An empty list
  // runs the loop once and returns "".
  std::size_t start = 0;
  while (start <= keys.size()) {
    std::size_t at = keys.find_first_of(",;", start);
    if (at == std::string_view::npos) at = keys.size();
    const std::string_view name = keys.substr(start, at - start);
    if (!name.empty() && !IsPlainIdentifier(name)) return std::string(name);
    start = at + 1;
  }
  return "";
}

}  // namespace

// Writes the items of "list" one by one through RecordPath, adding up the affected rows and
// keeping the last statement text. A missing list is an empty result, not an error. The first
// failure ends the loop; no transaction is opened here, so this method does not take back items
// written before it.
DaoResult DAOHelper::BatchItems(
    const SuperValue& req, std::string_view ignore, int kind, bool ex,
    const std::function<void(RecUpdateUpbuilder&, int)>& before_build,
    const std::function<bool(RecUpdateUpbuilder&, int, const SuperValue&)>& before_build_ex) {
  if (Updatetable.empty()) return DaoResult{0, "", Error{"请指定更新表名", 0}};
  const SuperValue list = req.ValueByName("list");
  if (list.IsNil()) return DaoResult{};
  DaoResult total;
  const std::int64_t n = list.Count();
  for (std::int64_t i = 0; i < n; ++i) {
    const SuperValue item = list.ValueByIndex(i);
    DaoResult r = RecordPath(&item, ignore, nullptr, nullptr, [&](DBConn& conn,
                                                                 RecUpdateUpbuilder* b) {
      // A nonzero kind holds for the whole batch; with 0 each item may choose by "__uptype". A
      // value that is neither insert nor update leaves the choice to ExecuteUpOrInsertByDBEx.
      const int k = kind != 0 ? kind : static_cast<int>(item.AsInt64("__uptype", 0));
      b->BeforeBuildFunc = [&](RecUpdateUpbuilder& self, int built) {
        // In the ex form the callback gets the item and prepares the builder alone: the ignore
        // lists and the request's "__insert" and "__update" values are not applied.
        if (ex) {
          if (before_build_ex) before_build_ex(self, built, item);
          return true;
        }
        if (built == kKindInsert) {
          self.SetIgnoreInsertFields(IngoreInsertFields);
          SetMembers(self, req.ValueByName("__insert"));
          if (before_build) before_build(self, kKindInsert);
        } else if (built == kKindUpdate) {
          self.SetIgnoreUpdateFields(IngoreUpdateFields);
          SetMembers(self, req.ValueByName("__update"));
          if (before_build) before_build(self, kKindUpdate);
        }
        return true;
      };
      int done = k;
      DaoResult out;
      if (k == kKindInsert || k == kKindUpdate) {
        const std::string sql =
            k == kKindInsert ? b->BuildInsert(Updatetable) : b->BuildUpdate(Updatetable, Keyfields);
        // An empty text means there is nothing to write for this item.
        if (sql.empty()) return DaoResult{};
        auto r2 = conn.ExecSql(sql);
        out = r2 ? DaoResult{*r2, sql, std::nullopt} : DaoResult{-1, sql, r2.error()};
      } else {
        auto up = conn.ExecuteUpOrInsertByDBEx(*b, Keyfields, Updatetable);
        // Replaces the requested kind by the one carried out, which AfterUpdateFunc is told.
        done = up.kind;
        out = DaoResult{up.affected, up.last_sql, up.error};
      }
      // Also runs for a failed statement, with its error, but not for an item that had nothing to
      // write, which returned above.
      if (AfterUpdateFunc) AfterUpdateFunc(*this, item, done, out.affected, out.sql, out.error);
      return out;
    });
    total.affected += r.affected;
    if (!r.sql.empty()) total.sql = r.sql;
    if (r.error) {
      total.error = r.error;
      break;
    }
  }
  return total;
}

DaoResult DAOHelper::BatchUpdate(const SuperValue& req, std::string_view ignore, int kind,
                                 const std::function<void(RecUpdateUpbuilder&, int)>& before_build) {
  return BatchItems(req, ignore, kind, false, before_build, nullptr);
}

DaoResult DAOHelper::BatchUpdateEx(
    const SuperValue& req, std::string_view ignore, int kind,
    const std::function<bool(RecUpdateUpbuilder&, int, const SuperValue&)>& before_build) {
  return BatchItems(req, ignore, kind, true, nullptr, before_build);
}

// Writes a list whose table, keys and fields the request may name. Take three items of one row
// each, the third failing: with "trans" 1 the result is 0 rows and the error; without it, 2 rows
// and the error; with "ignoreerr" and no "trans", 2 rows and no error, the failure going to
// on_error.
DaoResult DAOHelper::UpdateBatch(
    const SuperValue& req, const std::function<void(const std::string&, const Error&)>& on_error) {
  if (auto ok = PrepareDBConn(); !ok) return DaoResult{0, "", ok.error()};
  const std::string table = req.AsString("table", Updatetable);
  const std::string keys = req.AsString("keyfields", Keyfields);
  // A table name is checked when it comes from the request; the key names are checked wherever
  // they come from.
  if (req.Exists("table") && !IsPlainIdentifier(table)) {
    return DaoResult{0, "", Error{foundation::Sprintf("非法的表名:%s", table), 0}};
  }
  if (const std::string bad = BadKeyName(keys); !bad.empty()) {
    return DaoResult{0, "", Error{foundation::Sprintf("非法的字段名:%s", bad), 0}};
  }
  // Assigned after both checks, so a refused name leaves these settings as they were. They stay
  // set on the helper after the call.
  Updatetable = table;
  Keyfields = keys;
  const std::string fields = req.AsString("fields", Fields);
  // The keys are joined to a given field list, so that they are in it even if the request left
  // them out. An empty list stays empty instead of shrinking to the keys alone.
  Fields = fields.empty() ? std::string()
                          : NormalizeFieldList(NormalizeFieldList(fields) + Keyfields);
  const std::string ignore_up = NormalizeFieldList(req.AsString("ignoreupfields", ""));
  const bool ignore_err = req.AsInt64("ignoreerr", 0) != 0;
  const SuperValue list = req.ValueByName("list");
  if (list.IsNil()) return DaoResult{};
  const bool trans = req.AsInt64("trans", 0) == 1;
  // Inside the caller's transaction the batch joins it under a savepoint, so that a failure
  // takes back the batch alone and the caller's transaction is left for the caller to end.
  const bool joined = trans && conn_->InTrans();
  if (joined && !conn_->StatementsInTrans()) {
    // After Resetfunc the batch's statements would run outside the open transaction, with no
    // way to take a failure back.
    return DaoResult{0, "", Error{"sql: a batch in a transaction cannot run after Resetfunc", 0}};
  }
  if (joined) {
    if (auto sp = conn_->Savepoint(kBatchSavepoint); !sp) return DaoResult{0, "", sp.error()};
  } else if (trans) {
    if (auto begun = conn_->BeginTrans(); !begun) return DaoResult{0, "", begun.error()};
  }

  DaoResult total;
  const std::int64_t n = list.Count();
  for (std::int64_t i = 0; i < n; ++i) {
    SuperValue item = list.ValueByIndex(i);
    const std::int64_t flag = item.AsInt64("____upflag", 0);
    // Taken out before the item reaches RecordPath, so that the flag is not handled as a field of
    // the record.
    item.RemoveKey("____upflag");
    DaoResult r = RecordPath(&item, "", nullptr, nullptr, [&](DBConn& conn,
                                                             RecUpdateUpbuilder* b) {
      if (flag == 1 || flag == 2) {
        const std::string sql =
            flag == 1 ? b->BuildInsert(Updatetable) : b->BuildUpdate(Updatetable, Keyfields);
        // An empty text means there is nothing to write for this item.
        if (sql.empty()) return DaoResult{};
        auto r2 = conn.ExecSql(sql);
        return r2 ? DaoResult{*r2, sql, std::nullopt} : DaoResult{-1, sql, r2.error()};
      }
      // Unlike BuildInsert and BuildUpdate, this call gets no table or keys as arguments, so the
      // builder must carry them. "ignoreupfields" takes effect on this path alone.
      b->KeyFields = Keyfields;
      b->Uptablename = Updatetable;
      b->SetIgnoreUpdateFields(ignore_up);
      auto up = conn.ExecuteUpOrInsertByRecUp(*b);
      return DaoResult{up.affected, up.last_sql, up.error};
    });
    if (!r.error) {
      total.affected += r.affected;
      continue;
    }
    if (trans) {
      // The rows counted so far are dropped, because the rollback below takes them back. This test
      // comes before "ignoreerr", which therefore has no effect together with "trans".
      total = DaoResult{0, r.sql, r.error};
      break;
    }
    if (ignore_err) {
      // Skipped by request: it must not spoil a transaction of the caller's.
      conn_->FailureHandled();
      if (on_error) on_error(r.sql, *r.error);
      continue;
    }
    // total.affected keeps the rows of the items before the failed one.
    total.sql = r.sql;
    total.error = r.error;
    break;
  }
  if (joined) {
    if (total.error) {
      if (auto back = conn_->RollbackToSavepoint(kBatchSavepoint); !back) {
        total.error->text += "; rollback to the batch's savepoint: " + back.error().text;
      }
    }
    // Needed after a rollback too, since rolling back to a savepoint leaves it in place. A failed
    // release is reported if the batch has no error of its own.
    if (auto done = conn_->ReleaseSavepoint(kBatchSavepoint); !done && !total.error) {
      total = DaoResult{0, "", done.error()};
    }
  } else if (trans) {
    // A failed commit turns the result into 0 rows and its error; after a failed item the item's
    // own error is kept.
    const Status done = total.error ? conn_->RollBack() : conn_->Commit();
    if (!done && !total.error) total = DaoResult{0, "", done.error()};
  }
  return total;
}

}  // namespace db
