// The read side of DAOHelper: paged and custom queries and rows copied into JSON records.
#include <cctype>

#include "db/dao_helper.h"
#include "db/data_source.h"
#include "foundation/gofmt.h"
#include "foundation/text.h"
#include "foundation/time_text.h"

namespace db {
namespace {

using foundation::Fail;
using foundation::Sprintf;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Takes the count as text so that a refused paging value can be shown as it was sent, for instance
// "-5" or "abc".
Error TooMany(std::string_view rows, std::int64_t max) {
  return Error{Sprintf("查询数量(%s)超出最大允许打包数量(%d)", rows, max), 0};
}

Error TooMany(std::int64_t rows, std::int64_t max) { return TooMany(std::to_string(rows), max); }

// A paging member of a request ("posi", "num"): absent or null gives def; only a whole number
// from 0 up (a JSON integer or a text of decimal digits) is taken. Anything else would reach the
// LIMIT clause as a negative count, which one engine reads as "no limit" and the other refuses,
// so it is refused here the way an over-cap count is.
Result<std::int64_t> PagingMember(const SuperValue& req, std::string_view name, std::int64_t def,
                                  std::int64_t cap) {
  const SuperValue v = req.ValueByName(name);
  if (v.IsNil() || v.Kind() == foundation::SVKind::kNull) return def;
  const std::string text = v.String();
  // Stays -1, meaning refused, unless one of the two accepted forms matches. The integer 20 and
  // the text "20" give 20 and "007" gives 7, while "+3", " 7", 1.5 and true are refused; the
  // integer -5 is taken over but fails the test below.
  std::int64_t n = -1;
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  if (v.Kind() == foundation::SVKind::kInteger) {
    n = v.Int64();
  } else if (v.Kind() == foundation::SVKind::kText && digits) {
    n = foundation::StrToInt64Def(text, -1);  // -1 past the int64 range
  }
  // The cap only fills the message here; whether a valid number exceeds it is for the caller to
  // check.
  if (n < 0) return Fail(TooMany(text.empty() ? v.ToString() : text, cap));
  return n;
}

// Rule J: the conditions join the main text with " AND " when it already has WHERE.
void JoinConditions(SQLBuilder& main, const SQLBuilder& cond) {
  // An empty condition must add nothing, or the text would end in a bare WHERE. Otherwise "a=1" is
  // joined with AND when the main text is flagged as having WHERE, with WHERE when neither side
  // is, and unchanged when the condition brings its own.
  if (cond.Len() == 0) return;
  if (main.Whereflag == 1) {
    main.AddAny(" AND ");
  } else if (cond.Whereflag != 1) {
    main.AddAny(" WHERE ");
    main.Whereflag = 1;
  }
  main.Add(cond);
}

}  // namespace

Status JsonCopyFromRowAndColumnWithCb0(SuperValue& rec, const Row& row,
                                       const std::vector<std::string>& columns,
                                       const TPreProcessRecCB& hook, bool lower) {
  if (columns.size() < row.size()) return Fail("columns is less than row");
  for (std::size_t i = 0; i < row.size(); ++i) {
    std::string name = lower ? Lower(columns[i]) : columns[i];
    // Name and value are copies, so the hook can change them for this cell while still seeing the
    // original row. It runs before the nil test and can therefore also replace a NULL or blank out
    // a value.
    Var value = row[i].value;
    bool skip = false;
    if (hook) hook(rec, name, value, row, skip);
    if (skip || value.IsNil()) continue;
    if (const VarBytes* b = value.If<VarBytes>()) {
      // Only the byte values 0 and 1 become flags: a single byte 0x01 gives true, while the text
      // "1", byte 0x31, stays a string.
      if (b->size() == 1 && (*b)[0] <= 1) {
        rec.SetKeyBool(name, (*b)[0] == 1);
      } else {
        rec.SetKeyString(name, std::string(b->begin(), b->end()));
      }
    } else if (const Time* t = value.If<Time>()) {
      rec.SetKeyString(name, foundation::DateTimeString3(*t));
    } else {
      rec.SetKeyValue(name, value);
    }
  }
  return {};
}

Status JsonCopyFromRowsAndColumnWithCb3Ex(SuperValue& rec, const std::vector<Row>& rows,
                                          const std::vector<std::string>& columns,
                                          const TPreProcessRecCB& hook, bool lower) {
  // Rows of one result have the same width, so testing the first is enough. Doing it before the
  // loop keeps rec untouched on failure and lets the loop drop the status of each copy.
  if (!rows.empty() && columns.size() < rows.front().size()) {
    return Fail("columns is less than row");
  }
  for (const Row& row : rows) {
    SuperValue item = rec.AppendObject();
    (void)JsonCopyFromRowAndColumnWithCb0(item, row, columns, hook, lower);
  }
  return {};
}

// The returned pointer is borrowed from conn_ or from temp, so the caller must keep temp alive
// while using it. A connection opened here is not stored in conn_ and ends with the caller's temp.
Result<DBConn*> DAOHelper::ConnForCall(std::unique_ptr<DBConn>& temp) {
  if (conn_) return conn_.get();
  auto c = GetDBConnVarDBName(datasourceid_, repl_db_name_);
  if (!c) return Fail(c.error());
  temp = std::move(*c);
  return temp.get();
}

Result<std::int64_t> DAOHelper::ListEx(const std::string& sql, const Factory& factory,
                                       const TPreProcessRecCB& hook) {
  std::unique_ptr<DBConn> temp;
  auto conn = ConnForCall(temp);
  if (!conn) return Fail(conn.error());
  auto all = (*conn)->GetRowListWithColumns(sql);
  if (!all) return Fail(all.error());
  const auto n = static_cast<std::int64_t>(all->rows.size());
  // The rows are already in memory at this point; the cap limits what is packed into JSON, and a
  // larger result is refused whole, not cut.
  if (MaxPackageRowCount > 0 && n > MaxPackageRowCount) return Fail(TooMany(n, MaxPackageRowCount));
  SuperValue rec = factory();
  if (n == 0) return 0;
  // What factory returns decides the shape: an array takes one object per row, anything else only
  // the first row.
  if (rec.IsArray()) {
    if (auto ok = JsonCopyFromRowsAndColumnWithCb3Ex(rec, all->rows, all->columns, hook,
                                                     QueryPackLowerFieldName);
        !ok) {
      return Fail(ok.error());
    }
    // Counts the whole array, elements from before the call included: 2 old ones and 3 new rows
    // give 5.
    return rec.Count();
  }
  (void)JsonCopyFromRowAndColumnWithCb0(rec, all->rows.front(), all->columns, hook,
                                        QueryPackLowerFieldName);
  return 1;
}

// The return value is true in every case, so a failure shows only through on_error. Rows are
// appended, so factory has to supply an array, and MaxPackageRowCount is not applied.
bool DAOHelper::List(const std::string& sql, const Factory& factory,
                     const std::function<void(const Error&)>& on_error,
                     const TPreProcessRecCB& hook) {
  std::unique_ptr<DBConn> temp;
  auto conn = ConnForCall(temp);
  std::optional<Error> err;
  if (!conn) {
    err = conn.error();
  } else if (auto all = (*conn)->GetRowListWithColumns(sql); !all) {
    err = all.error();
  } else {
    SuperValue rec = factory();
    if (auto ok = JsonCopyFromRowsAndColumnWithCb3Ex(rec, all->rows, all->columns, hook,
                                                     QueryPackLowerFieldName);
        !ok) {
      err = ok.error();
    }
  }
  if (err && on_error) on_error(*err);
  return true;
}

// Copies the first row but returns the number of rows the query gave, 40 for a result of 40.
// Member names are lower-cased whatever QueryPackLowerFieldName says.
Result<std::int64_t> DAOHelper::FirstRecordAsJSON(const std::string& sql, const Factory& factory,
                                                  const TPreProcessRecCB& hook) {
  std::unique_ptr<DBConn> temp;
  auto conn = ConnForCall(temp);
  if (!conn) return Fail(conn.error());
  auto all = (*conn)->GetRowListWithColumns(sql);
  if (!all) return Fail(all.error());
  SuperValue rec = factory();
  if (all->rows.empty()) return 0;
  if (all->columns.size() < all->rows.front().size()) return Fail("columns is less than row");
  (void)JsonCopyFromRowAndColumnWithCb0(rec, all->rows.front(), all->columns, hook, true);
  return static_cast<std::int64_t>(all->rows.size());
}

// The conditions are gathered once in cond and serve both the count and the row query. A "recid"
// selects by that field and switches off both "searchval" and counting, while condition is applied
// in either case. The paging members are checked before any SQL runs.
DAOHelper::QueryResult DAOHelper::QueryOrderby(const SuperValue& req, SuperValue& reply,
                                               const std::function<std::string()>& count_text,
                                               const BuildFn& select, const SearchFn& search,
                                               const BuildFn& condition, const BuildFn& order,
                                               const TPreProcessRecCB& hook) {
  if (auto ok = PrepareDBConn(); !ok) return QueryResult{0, "", ok.error()};
  const SqlQuoting q = conn_->Quoting();
  SQLBuilder main(q);
  SQLBuilder cond(q);
  const SuperValue recid = req.ValueByName("recid");
  const bool by_id = !recid.IsNil() && recid.Kind() != foundation::SVKind::kNull;
  if (by_id) {
    const std::string field = req.AsString("recfield", "");
    // The field name comes from the request: only a plain identifier enters the text.
    if (!IsPlainIdentifier(field)) {
      return QueryResult{0, "", Error{Sprintf("非法的字段名:%s", field), 0}};
    }
    cond.Values(" AND ", "=", {Var(field), recid.Variant()});
  } else if (const std::string text = req.AsString("searchval", ""); !text.empty() && search) {
    search(cond, text);
  }
  if (condition) condition(cond);

  const auto posi = PagingMember(req, "posi", 0, MaxRequestRows);
  if (!posi) return QueryResult{0, "", posi.error()};
  // The default of 20 is held against the cap as well, so with MaxRequestRows at 10 a request must
  // name its own "num".
  const auto num = PagingMember(req, "num", 20, MaxRequestRows);
  if (!num) return QueryResult{0, "", num.error()};
  // One request may not read a whole table into memory.
  if (MaxRequestRows > 0 && *num > MaxRequestRows) {
    return QueryResult{0, "", TooMany(*num, MaxRequestRows)};
  }

  if (!by_id && req.AsInt64("reqcnt", 0) == 1) {
    std::int64_t cnt = 0;
    if (count_text) {
      main.AddAny(count_text());
      // WHERE is added without looking at the text before it, so count_text must not bring one of
      // its own.
      if (cond.Len() > 0) main.AddAny(" WHERE ").Add(cond);
      auto v = conn_->GetFirstVal(main.String());
      if (!v) return QueryResult{0, main.String(), v.error()};
      if (*v) cnt = (*v)->AsInt64(0);
      main.Reset("");
    }
    // Without count_text, or when the query yields no value, "cnt" is still written, as 0.
    reply.SetKeyInt("cnt", cnt);
  }

  if (select) select(main);
  if (cond.Len() > 0) {
    if (main.Whereflag == 1) {
      main.AddAny(" AND ");
    } else {
      main.AddAny(" WHERE ");
      main.Whereflag = 1;
    }
    main.Add(cond);
  }
  if (order) order(main);
  main.Limit(*posi, *num);
  // The factory below returns a copy of this value; the rows appear in reply because such copies
  // refer to the same array.
  SuperValue list = reply.ForceArrayByPath("list");
  auto n = ListEx(main.String(), [&] { return list; }, hook);
  if (!n) return QueryResult{0, main.String(), n.error()};
  return QueryResult{*n, main.String(), std::nullopt};
}

DAOHelper::QueryResult DAOHelper::QueryCustom(
    const std::function<std::string()>& count_text, const BuildFn& select,
    const BuildFn& condition, const BuildFn& order,
    const std::function<std::pair<std::int64_t, std::int64_t>()>& paging,
    const TPreProcessRecCB& hook, const std::function<void(std::string&)>& sql_hook,
    const Factory& factory, const std::function<void(std::int64_t)>& on_count) {
  if (auto ok = PrepareDBConn(); !ok) return QueryResult{0, "", ok.error()};
  const SqlQuoting q = conn_->Quoting();
  SQLBuilder main(q);
  SQLBuilder cond(q);
  if (condition) condition(cond);
  if (count_text) {
    main.AddAny(count_text());
    // An empty count text skips the count, and on_count is then not called.
    if (main.Len() > 0) {
      JoinConditions(main, cond);
      std::string text = main.String();
      // The hook sees the count text first and the main text later, with nothing to tell the two
      // apart; QueryCustomEx passes a phase for that.
      if (sql_hook) sql_hook(text);
      auto v = conn_->GetFirstVal(text);
      if (!v) return QueryResult{0, text, v.error()};
      if (on_count) on_count(*v ? (*v)->AsInt64(0) : 0);
      main.Reset("");
    }
  }
  // Called after on_count, so the paging function can base its answer on the total just reported.
  const auto [first, count] = paging ? paging() : std::pair<std::int64_t, std::int64_t>{0, 0};
  // The same bounds as a paging request's: a negative number would reach the LIMIT clause,
  // which one engine reads as "no limit" and the other refuses. A count of 0 asks for no LIMIT.
  if (first < 0) return QueryResult{0, "", TooMany(first, MaxRequestRows)};
  if (count < 0 || (MaxRequestRows > 0 && count > MaxRequestRows)) {
    return QueryResult{0, "", TooMany(count, MaxRequestRows)};
  }
  if (select) select(main);
  JoinConditions(main, cond);
  if (order) order(main);
  // The offset counts only together with a count: {40, 20} is paged, while {40, 0} gets no LIMIT
  // and reads from the first row.
  if (first >= 0 && count > 0) main.Limit(first, count);
  std::string text = main.String();
  if (sql_hook) sql_hook(text);
  auto n = ListEx(text, factory, hook);
  if (!n) return QueryResult{0, text, n.error()};
  return QueryResult{*n, text, std::nullopt};
}

// Takes finished texts, so no conditions are joined, no LIMIT is added and MaxRequestRows is not
// checked; only the row cap in ListEx applies. sql_hook gets phase 1 for the count text and 0 for
// the main one.
DAOHelper::QueryResult DAOHelper::QueryCustomEx(
    const std::function<std::string()>& count_text,
    const std::function<std::string()>& select_text, const TPreProcessRecCB& hook,
    const std::function<void(std::string&, int)>& sql_hook, const Factory& factory,
    const std::function<void(std::int64_t)>& on_count) {
  if (auto ok = PrepareDBConn(); !ok) return QueryResult{0, "", ok.error()};
  if (count_text) {
    std::string text = count_text();
    if (!text.empty()) {
      if (sql_hook) sql_hook(text, 1);
      auto v = conn_->GetFirstVal(text);
      if (!v) return QueryResult{0, text, v.error()};
      if (on_count) on_count(*v ? (*v)->AsInt64(0) : 0);
    }
  }
  std::string text = select_text ? select_text() : std::string();
  if (sql_hook) sql_hook(text, 0);
  auto n = ListEx(text, factory, hook);
  if (!n) return QueryResult{0, text, n.error()};
  return QueryResult{*n, text, std::nullopt};
}

// Goes through QueryCustomEx and so through PrepareDBConn: unlike a direct ListEx, it leaves the
// connection open in the helper. As in QueryOrderby, rec is filled through a copy.
Result<std::int64_t> DAOHelper::QueryData(const std::string& sql, SuperValue rec,
                                          const TPreProcessRecCB& hook) {
  auto r = QueryCustomEx(nullptr, [&] { return sql; }, hook, nullptr, [&] { return rec; },
                         nullptr);
  if (r.error) return Fail(*r.error);
  return r.rows;
}

}  // namespace db
