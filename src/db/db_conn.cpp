#include "db/db_conn.h"

#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <cctype>
#include <charconv>
#include <ctime>
#include <deque>
#include <iostream>
#include <limits>
#include <variant>

#include "db/sql_builder.h"
#include "foundation/gofmt.h"
#include "foundation/text.h"

namespace db {

struct DBHandle {
  std::unique_ptr<soci::session> session;
  bool mysql = false;
  // What the session was opened with, so that a second session or a new one can be opened.
  std::string driver;
  std::string connect;
};

void DBHandleDeleter::operator()(DBHandle* h) const { delete h; }

namespace {

// A MySQL procedure call leaves a status result (and one per SELECT inside it) after the rows;
// the session accepts no further statement until they are all read.
// The client library exports no type information for its back-end classes, so the sanitizer's
// dynamic-type check of this downcast could not even link.
#if defined(__clang__)
__attribute__((no_sanitize("vptr")))
#endif
void DrainResults(DBHandle* h) {
  if (h == nullptr || !h->mysql || !h->session) return;
  // The session was opened with the MySQL back end, so its back end is that type.
  auto* backend = static_cast<soci::mysql_session_backend*>(h->session->get_backend());
  if (backend == nullptr || backend->conn_ == nullptr) return;
  while (mysql_more_results(backend->conn_) && mysql_next_result(backend->conn_) == 0) {
    if (MYSQL_RES* r = mysql_store_result(backend->conn_)) mysql_free_result(r);
  }
}

// The character set the client library speaks to the server in.
#if defined(__clang__)
__attribute__((no_sanitize("vptr")))
#endif
const char* ClientCharset(DBHandle* h) {
  auto* backend = static_cast<soci::mysql_session_backend*>(h->session->get_backend());
  if (backend == nullptr || backend->conn_ == nullptr) return "";
  return mysql_character_set_name(backend->conn_);
}

// The text of the first statement SQLite prepared ("" when it prepared none: blanks or
// comments only).
#if defined(__clang__)
__attribute__((no_sanitize("vptr")))
#endif
std::string_view SqliteFirstStatement(soci::statement& st) {
  auto* backend = static_cast<soci::sqlite3_statement_backend*>(st.get_backend());
  if (backend == nullptr || backend->stmt_ == nullptr) return {};
  const char* text = sqlite_api::sqlite3_sql(backend->stmt_);
  return text == nullptr ? std::string_view() : std::string_view(text);
}

}  // namespace

namespace {

using foundation::Fail;
using foundation::Sprintf;

constexpr std::string_view kSecondStatement =
    "sql: a text of more than one statement is refused: run each statement on its own";
constexpr int kMysqlSyntaxError = 1064;

bool Blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool NameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// What a statement text holds outside its literals, quoted names and comments, read by the
// rules of the engine (MySQL: backslash escapes in literals, "#" and "-- " comments).
struct TextShape {
  bool question = false;  // a "?" placeholder
  std::size_t named = 0;  // ":name" placeholders
  bool second = false;    // something after a ";" that ended a statement
};

// The index after a comment that starts at i, or i when none starts there. Every statement's
// text passes here character by character: most characters start no comment and leave at once.
std::size_t SkipComment(std::string_view s, std::size_t i, bool mysql) {
  if (s[i] != '/' && s[i] != '-' && s[i] != '#') return i;
  if (s.compare(i, 2, "/*") == 0) {
    const std::size_t end = s.find("*/", i + 2);
    return end == std::string_view::npos ? s.size() : end + 2;
  }
  const bool dashes =
      s.compare(i, 2, "--") == 0 && (!mysql || i + 2 == s.size() || Blank(s[i + 2]));
  if (dashes || (mysql && s[i] == '#')) {
    const std::size_t end = s.find('\n', i);
    return end == std::string_view::npos ? s.size() : end + 1;
  }
  return i;
}

TextShape ShapeOf(std::string_view s, bool mysql) {
  TextShape out;
  bool ended = false;
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t after = SkipComment(s, i, mysql); after != i) {
      i = after;
      continue;
    }
    const char c = s[i];
    if (Blank(c)) {
      ++i;
      continue;
    }
    if (c == ';') {
      ended = true;
      ++i;
      continue;
    }
    out.second |= ended;
    if (c == '\'' || c == '"' || c == '`' || (!mysql && c == '[')) {
      const char close = c == '[' ? ']' : c;
      for (++i; i < s.size(); ++i) {
        if (mysql && c != '`' && s[i] == '\\') {
          ++i;
        } else if (s[i] == close) {
          if (close == ']' || i + 1 >= s.size() || s[i + 1] != close) break;
          ++i;
        }
      }
      ++i;
      continue;
    }
    if (c == '?') out.question = true;
    if (c == ':' && i + 1 < s.size() && NameChar(s[i + 1]) &&
        !std::isdigit(static_cast<unsigned char>(s[i + 1])) && (i == 0 || s[i - 1] != ':')) {
      ++out.named;
      for (++i; i < s.size() && NameChar(s[i]);) ++i;
      continue;
    }
    ++i;
  }
  return out;
}

// Placeholders both engines read the same way: ":name", one argument per occurrence.
std::optional<Error> PlaceholderError(const TextShape& shape, std::size_t args) {
  if (shape.question) {
    return Error{"sql: \"?\" placeholders are not supported: write :name placeholders", 0};
  }
  if (shape.named != args) {
    return Error{Sprintf("sql: %d arguments for %d :name placeholders", args, shape.named), 0};
  }
  return std::nullopt;
}

// SQLite prepares only the first statement of a text and would run it alone; what follows it
// must be blanks, ";" and comments.
std::optional<Error> SqliteRestError(soci::statement& st, std::string_view sql) {
  const std::string_view first = SqliteFirstStatement(st);
  if (first.empty() || first.size() >= sql.size()) return std::nullopt;
  const std::string rest = ";" + std::string(sql.substr(first.size()));
  if (ShapeOf(rest, false).second) return Error{std::string(kSecondStatement), 0};
  return std::nullopt;
}

constexpr int kMysqlTableExists = 1050;

Error ToError(const std::exception& e) {
  if (const auto* m = dynamic_cast<const soci::mysql_soci_error*>(&e)) {
    return Error{Sprintf("Error %d: %s", static_cast<int>(m->err_num_), m->get_error_message()),
                 static_cast<int>(m->err_num_)};
  }
  if (const auto* s = dynamic_cast<const soci::soci_error*>(&e)) {
    return Error{s->get_error_message(), 0};
  }
  return Error{e.what(), 0};
}

// Runs one session call; an exception it throws becomes the failure.
template <class Fn>
Status Attempt(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return Fail(ToError(e));
  }
  return {};
}

// Argument values kept alive at stable addresses while a statement runs.
struct BoundArgs {
  std::deque<std::string> texts;
  std::deque<long long> ints;
  std::deque<double> reals;
  std::deque<std::tm> times;
  std::deque<soci::indicator> inds;

  void Bind(soci::statement& st, const Vars& args) {
    for (const Var& a : args) {
      std::visit(
          [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, std::monostate>) {
              texts.emplace_back();
              inds.push_back(soci::i_null);
              st.exchange(soci::use(texts.back(), inds.back()));
            } else if constexpr (std::is_same_v<X, bool>) {
              ints.push_back(x ? 1 : 0);
              st.exchange(soci::use(ints.back()));
            } else if constexpr (std::is_integral_v<X>) {
              ints.push_back(static_cast<long long>(x));
              st.exchange(soci::use(ints.back()));
            } else if constexpr (std::is_floating_point_v<X>) {
              reals.push_back(static_cast<double>(x));
              st.exchange(soci::use(reals.back()));
            } else if constexpr (std::is_same_v<X, Time>) {
              std::tm tm{};
              tm.tm_year = x.Year() - 1900;
              tm.tm_mon = x.Month() - 1;
              tm.tm_mday = x.Day();
              tm.tm_hour = x.Hour();
              tm.tm_min = x.Minute();
              tm.tm_sec = x.Second();
              times.push_back(tm);
              st.exchange(soci::use(times.back()));
            } else if constexpr (std::is_same_v<X, VarBytes>) {
              texts.emplace_back(x.begin(), x.end());
              st.exchange(soci::use(texts.back()));
            } else {
              texts.push_back(GeneralText(a));
              st.exchange(soci::use(texts.back()));
            }
          },
          a.storage());
    }
  }
};

Var CellOf(const soci::row& r, std::size_t i, bool mysql) {
  if (r.get_indicator(i) == soci::i_null) return Var();
  switch (r.get_properties(i).get_data_type()) {
    case soci::dt_string:
    case soci::dt_xml: {
      std::string s = r.get<std::string>(i);
      // MySQL hands every string column over as bytes (BINARY and BIT-like flags included).
      if (mysql) return Var(VarBytes(s.begin(), s.end()));
      return Var(std::move(s));
    }
    case soci::dt_blob: {
      const std::string s = r.get<std::string>(i);
      return Var(VarBytes(s.begin(), s.end()));
    }
    case soci::dt_double: return Var(r.get<double>(i));
    case soci::dt_integer: return Var(static_cast<std::int64_t>(r.get<int>(i)));
    case soci::dt_long_long: return Var(static_cast<std::int64_t>(r.get<long long>(i)));
    case soci::dt_unsigned_long_long: {
      const unsigned long long u = r.get<unsigned long long>(i);
      if (u <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
        return Var(static_cast<std::int64_t>(u));
      }
      return Var(std::to_string(u));
    }
    case soci::dt_date: {
      const std::tm tm = r.get<std::tm>(i);
      return Var(Time::FromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                 tm.tm_min, tm.tm_sec, 0, foundation::Zone::Local()));
    }
  }
  return Var();
}

template <class T>
std::optional<Error> ErrOf(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

}  // namespace

bool IsUnsafeClientCharset(std::string_view name) {
  static constexpr std::string_view kUnsafe[] = {"big5",    "cp932", "gb2312",
                                                 "gb18030", "gbk",   "sjis"};
  for (std::string_view u : kUnsafe) {
    if (foundation::CompareIgnoreCase(name, u) == 0) return true;
  }
  return false;
}

bool IsNetworkError(const Error& e) {
  // Client errors: cannot connect by socket or TCP, server gone away, lost during a query,
  // lost at the handshake.
  return e.code == 2002 || e.code == 2003 || e.code == 2006 || e.code == 2013 || e.code == 2055;
}

Result<DBHandlePtr> OpenHandle(std::string_view driver, std::string_view connect) {
  DBHandlePtr h(new DBHandle());
  h->driver = driver;
  h->connect = connect;
  try {
    if (driver == "sqlite3") {
      h->session = std::make_unique<soci::session>(soci::sqlite3, std::string(connect));
    } else if (driver == "mysql") {
      h->mysql = true;
      h->session = std::make_unique<soci::session>(soci::mysql, std::string(connect));
    } else {
      return Fail(Sprintf("sql: unknown driver %s (forgotten import?)",
                          foundation::GoQuote(driver)));
    }
  } catch (const std::exception& e) {
    return Fail(ToError(e));
  }
  if (h->mysql) {
    // Values are escaped byte by byte; under these character sets a backslash can be the second
    // byte of a character, and an escaped quote would end its literal.
    const std::string charset = ClientCharset(h.get());
    if (IsUnsafeClientCharset(charset)) {
      return Fail(
          Sprintf("sql: the connection's character set %s (setting charset) is refused: "
                  "it can hide a quote from the escaping; use utf8mb4",
                  charset));
    }
  }
  return h;
}

// --- Rows -------------------------------------------------------------------------------------

struct Rows::Impl {
  ~Impl() {
    st.reset();
    DrainResults(handle);
  }
  DBHandle* handle = nullptr;
  std::unique_ptr<soci::statement> st;
  soci::row row;
  BoundArgs args;
  std::vector<std::string> columns;
  bool mysql = false;
};

Rows::Rows() = default;
Rows::Rows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

const std::vector<std::string>& Rows::Columns() const {
  static const std::vector<std::string> kNone;
  return impl_ ? impl_->columns : kNone;
}

Result<bool> Rows::Next() {
  if (!impl_ || !impl_->st) return false;
  try {
    return impl_->st->fetch();
  } catch (const std::exception& e) {
    return Fail(ToError(e));
  }
}

Result<Row> Rows::Values() const {
  if (!impl_) return Fail("sql: Rows are closed");
  Row out;
  out.reserve(impl_->row.size());
  try {
    for (std::size_t i = 0; i < impl_->row.size(); ++i) {
      out.push_back(SqlValue{CellOf(impl_->row, i, impl_->mysql)});
    }
  } catch (const std::exception& e) {
    return Fail(ToError(e));
  }
  return out;
}

Result<Row> GetRowValues(const Rows& rows) { return rows.Values(); }

// --- DBConn -----------------------------------------------------------------------------------

DBConn::DBConn(DBHandlePtr handle, std::string drivername, std::string dbtype)
    : db_(std::move(handle)), drivername_(std::move(drivername)), dbtype_(std::move(dbtype)) {}

DBConn::~DBConn() { (void)Close(); }

SqlQuoting DBConn::Quoting() const {
  if (db_ && db_->mysql) return SqlQuoting::kBackslash;
  return QuotingOfKind(dbtype_);
}

Status DBConn::Ping() {
  auto h = Main();
  if (!h) return Fail(h.error());
  return Attempt([&] { *(*h)->session << "select 1"; });
}

Status DBConn::Close() {
  if (!db_) return {};
  if (in_tx_) (void)RollBack();
  side_.reset();
  retired_.clear();
  try {
    if (db_->session) db_->session->close();
  } catch (const std::exception& e) {
    db_.reset();
    return Fail(ToError(e));
  }
  db_.reset();
  return {};
}

Result<DBHandle*> DBConn::Main() {
  if (!db_ || !db_->session) return Fail("sql: database is closed");
  // A session that lost its server is opened anew for the next call, but not under an open
  // transaction: that transaction went with the old session, and its remaining statements must
  // fail rather than run on their own.
  if (lost_ && !in_tx_) {
    auto fresh = OpenHandle(db_->driver, db_->connect);
    if (!fresh) return Fail(fresh.error());
    retired_.push_back(std::move(db_));  // rows still open on it keep their session
    db_ = std::move(*fresh);
    lost_ = false;
  }
  return db_.get();
}

Result<DBHandle*> DBConn::Route() {
  if (!in_tx_ || routes_on_tx_) return Main();
  if (!db_ || !db_->session) return Fail("sql: database is closed");
  // After Resetfunc the open transaction is left alone: statements run on a session of their own.
  if (!side_ || side_lost_) {
    auto fresh = OpenHandle(db_->driver, db_->connect);
    if (!fresh) return Fail(fresh.error());
    if (side_) retired_.push_back(std::move(side_));
    side_ = std::move(*fresh);
    side_lost_ = false;
  }
  return side_.get();
}

Error DBConn::Failure(const DBHandle* h, std::string_view sql, const std::exception& e) {
  Error err = ToError(e);
  if (IsNetworkError(err)) (h == side_.get() ? side_lost_ : lost_) = true;
  // The server reads a text of two statements as one with a syntax error; it gets the same
  // answer as on an engine that notices the second statement itself.
  if (h->mysql && err.code == kMysqlSyntaxError && ShapeOf(sql, true).second) {
    err = Error{std::string(kSecondStatement), 0};
  }
  return err;
}

Status DBConn::BeginTrans() {
  if (in_tx_) return Fail("sql: transaction already begun");
  auto h = Main();
  if (!h) return Fail(h.error());
  if (auto st = Attempt([&] { (*h)->session->begin(); }); !st) {
    if (IsNetworkError(st.error())) lost_ = true;
    return st;
  }
  in_tx_ = true;
  routes_on_tx_ = true;
  tx_failed_ = false;
  return {};
}

Status DBConn::EndTrans(bool commit) {
  routes_on_tx_ = false;
  if (!in_tx_) return Fail("None tx!");
  in_tx_ = false;
  auto st = Attempt([&] {
    if (commit) {
      db_->session->commit();
    } else {
      db_->session->rollback();
    }
  });
  if (!st && IsNetworkError(st.error())) lost_ = true;
  return st;
}

Status DBConn::AutoDoneTrans() {
  if (!in_tx_) return {};
  return tx_failed_ ? RollBack() : Commit();
}

void DBConn::RecordError(const std::optional<Error>& e, bool on_tx) {
  lastOperaErr_ = e;
  if (e && on_tx) tx_failed_ = true;
}

Result<Rows> DBConn::Query(std::string sql, Vars args) {
  if (OnQrySQLFunc) OnQrySQLFunc(sql, args);
  const bool on_tx = in_tx_ && routes_on_tx_;
  auto route = Route();
  if (!route) {
    RecordError(route.error(), on_tx);
    return Fail(*lastOperaErr_);
  }
  DBHandle* h = *route;
  if (auto bad = PlaceholderError(ShapeOf(sql, h->mysql), args.size())) {
    RecordError(bad, on_tx);
    return Fail(*bad);
  }
  auto impl = std::make_unique<Rows::Impl>();
  impl->mysql = h->mysql;
  impl->handle = h;
  try {
    impl->st = std::make_unique<soci::statement>(*h->session);
    impl->st->exchange(soci::into(impl->row));
    impl->args.Bind(*impl->st, args);
    impl->st->alloc();
    impl->st->prepare(sql);
    if (auto more = h->mysql ? std::nullopt : SqliteRestError(*impl->st, sql)) {
      RecordError(more, on_tx);
      return Fail(*more);
    }
    impl->st->define_and_bind();
    impl->st->execute(false);
    for (std::size_t i = 0; i < impl->row.size(); ++i) {
      impl->columns.push_back(impl->row.get_properties(i).get_name());
    }
  } catch (const std::exception& e) {
    RecordError(Failure(h, sql, e), on_tx);
    return Fail(*lastOperaErr_);
  }
  RecordError(std::nullopt, on_tx);
  return Rows(std::move(impl));
}

Result<std::int64_t> DBConn::Exec(std::string sql, Vars args) {
  if (OnExecSQLFunc) OnExecSQLFunc(sql, args);
  const bool on_tx = in_tx_ && routes_on_tx_;
  Result<std::int64_t> r = [&]() -> Result<std::int64_t> {
    auto route = Route();
    if (!route) return Fail(route.error());
    DBHandle* h = *route;
    if (auto bad = PlaceholderError(ShapeOf(sql, h->mysql), args.size())) return Fail(*bad);
    try {
      soci::statement st(*h->session);
      BoundArgs bound;
      bound.Bind(st, args);
      st.alloc();
      st.prepare(sql);
      if (auto more = h->mysql ? std::nullopt : SqliteRestError(st, sql)) return Fail(*more);
      st.define_and_bind();
      st.execute(true);
      const auto affected = static_cast<std::int64_t>(st.get_affected_rows());
      DrainResults(h);
      return affected;
    } catch (const std::exception& e) {
      return Fail(Failure(h, sql, e));
    }
  }();
  RecordError(ErrOf(r), on_tx);
  return r;
}

Result<std::int64_t> DBConn::ExecProbe(std::string sql) {
  const bool failed_before = tx_failed_;
  Result<std::int64_t> r = Exec(std::move(sql));
  tx_failed_ = failed_before;
  return r;
}

Result<RowsWithColumns> DBConn::GetRowListWithColumns(const std::string& sql, Vars args) {
  auto rows = Query(sql, std::move(args));
  if (!rows) return Fail(rows.error());
  RowsWithColumns out;
  out.columns = rows->Columns();
  out.rows.reserve(1024);
  while (true) {
    auto more = rows->Next();
    if (!more) return Fail(more.error());
    if (!*more) break;
    auto row = rows->Values();
    if (!row) return Fail(row.error());
    out.rows.push_back(std::move(*row));
  }
  return out;
}

Result<std::vector<Row>> DBConn::GetRowList(const std::string& sql, Vars args) {
  auto all = GetRowListWithColumns(sql, std::move(args));
  if (!all) return Fail(all.error());
  return std::move(all->rows);
}

Result<std::int64_t> DBConn::RangeRows(const std::function<bool(const Row&)>& visit,
                                       const std::string& sql, Vars args) {
  auto rows = Query(sql, std::move(args));
  if (!rows) return Fail(rows.error());
  std::int64_t n = 0;
  while (true) {
    auto more = rows->Next();
    if (!more) return Fail(more.error());
    if (!*more) break;
    auto row = rows->Values();
    if (!row) return Fail(row.error());
    ++n;
    if (!visit(*row)) break;
  }
  return n;
}

Result<std::int64_t> DBConn::RangeRowsEx(
    const std::function<bool(std::int64_t, const Row&, const std::vector<std::string>&)>& visit,
    const std::string& sql, Vars args) {
  auto all = GetRowListWithColumns(sql, std::move(args));
  if (!all) return Fail(all.error());
  std::int64_t n = 0;
  for (const Row& row : all->rows) {
    ++n;
    if (!visit(n - 1, row, all->columns)) break;
  }
  return n;
}

Result<RowsWithColumns> DBConn::GetFirstRowWithColumns(const std::string& sql, Vars args) {
  auto rows = Query(sql, std::move(args));
  if (!rows) return Fail(rows.error());
  RowsWithColumns out;
  auto more = rows->Next();
  if (!more) return Fail(more.error());
  if (!*more) return out;
  out.columns = rows->Columns();
  auto row = rows->Values();
  if (!row) return Fail(row.error());
  out.rows.push_back(std::move(*row));
  return out;
}

Result<Row> DBConn::GetFirstRow(const std::string& sql, Vars args) {
  auto first = GetFirstRowWithColumns(sql, std::move(args));
  if (!first) return Fail(first.error());
  if (first->rows.empty()) return Row{};
  return std::move(first->rows.front());
}

Result<std::optional<SqlValue>> DBConn::GetFirstVal(const std::string& sql, Vars args) {
  auto row = GetFirstRow(sql, std::move(args));
  if (!row) return Fail(row.error());
  if (row->empty()) return std::optional<SqlValue>();
  return std::optional<SqlValue>(row->front());
}

std::string DBConn::GetFirstValAsStr(std::string_view def, const std::string& sql, Vars args) {
  auto v = GetFirstVal(sql, std::move(args));
  if (!v || !*v) return std::string(def);
  return (*v)->AsString(def);
}

std::int64_t DBConn::GetFirstValAsInt64(std::int64_t def, const std::string& sql, Vars args) {
  auto v = GetFirstVal(sql, std::move(args));
  if (!v || !*v) return def;
  return (*v)->AsInt64(def);
}

Result<std::vector<SqlValue>> DBConn::GetColumnIdxVals(std::size_t index, const std::string& sql,
                                                       Vars args) {
  auto rows = GetRowList(sql, std::move(args));
  if (!rows) return Fail(rows.error());
  std::vector<SqlValue> out;
  for (const Row& r : *rows) {
    if (index >= r.size()) {
      return Fail(Sprintf("sql: column index %d out of range [0,%d)", index, r.size()));
    }
    out.push_back(r[index]);
  }
  return out;
}

namespace {

// Each row into one destination: a second column or a NULL is a read error.
template <class T, class Conv>
Result<std::vector<T>> FirstColumn(DBConn& c, const std::string& sql, Vars args, Conv conv) {
  auto rows = c.GetRowList(sql, std::move(args));
  if (!rows) return Fail(rows.error());
  std::vector<T> out;
  out.reserve(1024);
  for (const Row& r : *rows) {
    if (r.size() != 1) {
      return Fail(Sprintf("sql: expected %d destination arguments in Scan, not 1", r.size()));
    }
    if (r[0].value.IsNil()) {
      return Fail("sql: Scan error on column index 0: converting NULL is unsupported");
    }
    auto v = conv(r[0]);
    if (!v) return Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> DBConn::GetFirstColAsStringList(const std::string& sql,
                                                                 Vars args) {
  return FirstColumn<std::string>(*this, sql, std::move(args),
                                  [](const SqlValue& v) -> Result<std::string> {
                                    return v.AsString("");
                                  });
}

Result<std::vector<std::int64_t>> DBConn::GetFirstColAsInt64List(const std::string& sql,
                                                                 Vars args) {
  return FirstColumn<std::int64_t>(
      *this, sql, std::move(args), [](const SqlValue& v) -> Result<std::int64_t> {
        if (v.value.Is<std::int64_t>()) return *v.value.If<std::int64_t>();
        const std::string text = v.AsString("");
        std::int64_t out = 0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
        if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
          return Fail(Sprintf("sql: Scan error on column index 0: converting %s to int64",
                              foundation::GoQuote(text)));
        }
        return out;
      });
}

Result<std::vector<Time>> DBConn::GetFirstColAsTimeList(const std::string& sql, Vars args) {
  return FirstColumn<Time>(*this, sql, std::move(args), [](const SqlValue& v) -> Result<Time> {
    if (const Time* t = v.value.If<Time>()) return *t;
    const std::string text = v.AsString("");
    const Time t = foundation::TryStrToTime(text, foundation::Zone::Local(), Time());
    if (t.IsZero()) {
      return Fail(Sprintf("sql: Scan error on column index 0: unsupported conversion of %s",
                          foundation::GoQuote(text)));
    }
    return t;
  });
}

Result<std::int64_t> DBConn::GetRowCount(const std::string& sql, Vars args) {
  auto rows = Query(sql, std::move(args));
  if (!rows) return Fail(rows.error());
  std::int64_t n = 0;
  while (true) {
    auto more = rows->Next();
    if (!more) return Fail(more.error());
    if (!*more) break;
    ++n;
  }
  return n;
}

Result<std::vector<std::string>> DBConn::GetColumns(const std::string& sql, Vars args) {
  auto rows = Query(sql, std::move(args));
  if (!rows) return Fail(rows.error());
  return rows->Columns();
}

Result<std::vector<std::string>> DBConn::GetColumnsByTable(std::string_view table) {
  return GetColumns(Sprintf("select * from %s where 1=0", table));
}

// --- Batches ----------------------------------------------------------------------------------

DBConn::BatchOutcome DBConn::ExecuteBatchSQL(std::span<const std::string> sqls) {
  BatchOutcome out;
  for (const std::string& s : sqls) {
    const std::string text(foundation::Trim(s));
    if (text.empty()) continue;
    auto r = ExecSql(text);
    if (!r) {
      out.result = {-1, text};
      out.error = r.error();
      return out;
    }
    out.result.affected += *r;
  }
  return out;
}

DBConn::BatchOutcome DBConn::ExecSqlsWithSpliter(std::string_view script,
                                                 std::string_view separator) {
  std::vector<std::string> pieces;
  if (separator.empty()) {
    pieces.emplace_back(script);
  } else {
    std::size_t start = 0;
    while (true) {
      const std::size_t at = script.find(separator, start);
      pieces.emplace_back(script.substr(start, at == std::string_view::npos ? at : at - start));
      if (at == std::string_view::npos) break;
      start = at + separator.size();
    }
  }
  return ExecuteBatchSQL(pieces);
}

std::int64_t DBConn::ExecuteBatchSQLEx(
    const std::function<bool(std::size_t, const std::string&, const Error&)>& on_fail,
    std::span<const std::string> sqls) {
  std::int64_t total = 0;
  for (std::size_t i = 0; i < sqls.size(); ++i) {
    const std::string text(foundation::Trim(sqls[i]));
    if (text.empty()) continue;
    auto r = ExecSql(text);
    if (!r) {
      if (on_fail && !on_fail(i, text, r.error())) break;
      continue;
    }
    total += *r;
  }
  return total;
}

DBConn::BatchOutcome DBConn::ExecuteBatchSQLWithTrans(std::span<const std::string> sqls) {
  BatchOutcome out;
  if (auto begun = BeginTrans(); !begun) {
    out.result.affected = -1;
    out.error = begun.error();
    return out;
  }
  out = ExecuteBatchSQL(sqls);
  if (out.error) {
    if (auto rb = RollBack(); !rb) {
      out.error->text += "; rollback: " + rb.error().text;
    }
    return out;
  }
  if (auto c = Commit(); !c) {
    out.result.affected = -1;
    out.error = c.error();
  }
  return out;
}

DBConn::NextOutcome DBConn::ExecuteNextSQL(
    const std::function<std::pair<int, std::string>(int, std::int64_t, const std::vector<Row>&)>&
        step) {
  NextOutcome out;
  std::vector<Row> last_rows;
  for (int n = 0;; ++n) {
    auto [mode, sql] = step(n, out.last, last_rows);
    if (sql.empty()) return out;
    if (mode != 0) {
      auto rows = GetRowList(sql);
      if (!rows) {
        return NextOutcome{-1, sql, rows.error()};
      }
      out.last = static_cast<std::int64_t>(rows->size());
      last_rows = std::move(*rows);
    } else {
      auto r = ExecSql(sql);
      if (!r) return NextOutcome{-1, sql, r.error()};
      out.last = *r;
    }
    out.last_sql = sql;
  }
}

DBConn::UpsertOutcome DBConn::ExecuteUpOrInsertByDBEx(RecUpdateUpbuilder& b,
                                                      std::string_view keys,
                                                      std::string_view table) {
  // A builder made for another server would quote its values for the wrong rules.
  b.SetQuoting(Quoting());
  int kind = 0;
  std::optional<Error> kept;
  NextOutcome next = ExecuteNextSQL(
      [&](int step, std::int64_t last, const std::vector<Row>&) -> std::pair<int, std::string> {
        if (step == 0) {
          const std::string where = b.BuildWhere(keys);
          if (where.empty()) {
            kept = Error{"需要指定更新主键的值", 0};
            return {0, ""};
          }
          return {1, Sprintf("select 1 as id from %s where %s", table, where)};
        }
        if (step == 1) {
          if (last > 0) {
            kind = kKindUpdate;
            return {0, b.BuildUpdate(table, keys)};
          }
          kind = kKindInsert;
          return {0, b.BuildInsert(table)};
        }
        return {0, ""};
      });
  if (kept) return UpsertOutcome{0, 0, "", kept};
  return UpsertOutcome{kind, next.last, next.last_sql, next.error};
}

// --- Tables and columns -----------------------------------------------------------------------

std::pair<int, std::optional<Error>> DBConn::CheckTableIsExists(std::string_view table) {
  auto r = ExecProbe(Sprintf("select 1 from %s where 1=0", table));
  if (!r) return {0, r.error()};
  return {1, std::nullopt};
}

std::pair<std::string, std::optional<Error>> DBConn::CheckCreateTable2(std::string_view table,
                                                                       std::string_view script) {
  auto [exists, err] = CheckTableIsExists(table);
  if (exists == 1) return {"", std::nullopt};
  if (err && IsNetworkError(*err)) return {"", err};
  std::string text(script);
  for (std::size_t at = text.find("$rep_table$"); at != std::string::npos;
       at = text.find("$rep_table$", at + table.size())) {
    text.replace(at, 11, table);
  }
  BatchOutcome out = ExecSqlsWithSpliter(text, ";");
  if (!out.error) return {"", std::nullopt};
  if (out.error->text.find(Sprintf("Error %d", kMysqlTableExists)) != std::string::npos) {
    return {"", std::nullopt};
  }
  return {out.result.failed_sql, out.error};
}

Status DBConn::CheckCreateTable(std::string_view table, std::string_view script) {
  auto [sql, err] = CheckCreateTable2(table, script);
  if (err) return Fail(*err);
  return {};
}

Status DBConn::CheckTableFieldIsExists(std::string_view table, std::string_view column) {
  auto r = ExecProbe(Sprintf("select %s from %s where 1=0", column, table));
  if (!r) return Fail(r.error());
  return {};
}

std::pair<std::string, std::optional<Error>> DBConn::CheckCreateTableField(
    std::string_view table, std::string_view column, std::string_view script) {
  auto present = CheckTableFieldIsExists(table, column);
  if (present) return {"", std::nullopt};
  if (IsNetworkError(present.error())) return {"", present.error()};
  BatchOutcome out = ExecSqlsWithSpliter(script, ";");
  return {out.result.failed_sql, out.error};
}

std::pair<std::string, std::optional<Error>> DBConn::CheckCreateTableField2(
    std::string_view table, std::string_view column, std::string_view type, std::string_view def,
    bool nullable, std::string_view after) {
  auto present = CheckTableFieldIsExists(table, column);
  if (present) return {"", std::nullopt};
  if (IsNetworkError(present.error())) return {"", present.error()};
  const std::string sql = MakeAddFieldSQL(table, column, type, def, nullable, after);
  auto r = ExecSql(sql);
  if (!r) return {sql, r.error()};
  return {"", std::nullopt};
}

DBConn::ProcOutcome DBConn::OpenProc(std::string_view name, std::string_view params) {
  ProcOutcome out;
  if (dbtype_ == "mysql") {
    out.sql = Sprintf("call %s (%s)", name, params);
  } else if (dbtype_ == "mssql") {
    out.sql = Sprintf("exec %s %s", name, params);
  } else {
    out.error = Error{Sprintf("unkown drivername:%s for DBConn.OpenProc %s %s", dbtype_, name,
                              params),
                      0};
    return out;
  }
  auto rows = Query(out.sql);
  if (!rows) {
    out.error = rows.error();
  } else {
    out.rows = std::move(*rows);
  }
  return out;
}

// --- Records ----------------------------------------------------------------------------------

Status AssignObjFromRec(foundation::IRecord* obj, const Row& row,
                        const std::vector<std::string>& columns) {
  if (obj == nullptr) return Fail("obj必须为结构体指针");
  for (const foundation::RecordField& f : obj->RecordFields()) {
    std::string column = f.name;
    std::string by_id;
    for (const auto& [key, value] : f.tags) {
      if (key == "field" && !value.empty()) column = value;
      if (key == "id" && !value.empty()) by_id = value;
    }
    bool tagged_field = false;
    for (const auto& [key, value] : f.tags) tagged_field |= (key == "field" && !value.empty());
    if (!tagged_field && !by_id.empty()) column = by_id;
    std::size_t idx = columns.size();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] == column) {
        idx = i;
        break;
      }
    }
    const Var current = f.get(*obj);
    if (idx >= columns.size() || idx >= row.size()) continue;
    const SqlValue& cell = row[idx];
    Var next;
    std::visit(
        [&](const auto& x) {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, std::int8_t> || std::is_same_v<X, std::int16_t> ||
                        std::is_same_v<X, std::int64_t>) {
            next = Var(static_cast<X>(cell.AsInt64(0)));
          } else if constexpr (std::is_same_v<X, std::uint32_t>) {
            next = Var(static_cast<std::uint32_t>(static_cast<std::uint64_t>(cell.AsInt64(0))));
          } else if constexpr (std::is_floating_point_v<X>) {
            next = Var(static_cast<X>(cell.AsFloat64(0)));
          } else if constexpr (std::is_same_v<X, std::string>) {
            next = Var(cell.AsString(""));
          } else if constexpr (std::is_same_v<X, Time>) {
            next = Var(cell.AsDateTime(Time()));
          }
        },
        current.storage());
    if (next.IsNil()) {
      std::cerr << "unkown type:" << KindName(current) << std::flush;
      continue;
    }
    (void)f.set(*obj, next);
  }
  return {};
}

}  // namespace db
