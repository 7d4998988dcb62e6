#include "db/db_conn.h"

#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <variant>

#include "db/sql_builder.h"
#include "foundation/gofmt.h"
#include "foundation/text.h"

namespace db {

namespace {
std::atomic<std::int64_t> g_live_handles{0};
}  // namespace

struct DBHandle {
  DBHandle() { g_live_handles.fetch_add(1, std::memory_order_relaxed); }
  DBHandle(const DBHandle&) = delete;
  DBHandle& operator=(const DBHandle&) = delete;
  ~DBHandle() { g_live_handles.fetch_sub(1, std::memory_order_relaxed); }
  std::unique_ptr<soci::session> session;
  bool mysql = false;
  // What the session was opened with, so that a second session or a new one can be opened.
  std::string driver;
  std::string connect;
  // MySQL: the session's max_allowed_packet once asked (FitsThePacket), else 0.
  std::int64_t max_packet = 0;
};

void DBHandleDeleter::operator()(DBHandle* h) const { delete h; }

std::int64_t LiveHandles() { return g_live_handles.load(std::memory_order_relaxed); }

namespace {

// The client library's own connection under a MySQL session (null when it has none).
// The client library exports no type information for its back-end classes, so the sanitizer's
// dynamic-type check of this downcast could not even link.
#if defined(__clang__)
__attribute__((no_sanitize("vptr")))
#endif
MYSQL*
MysqlOf(const DBHandle* h) {
  if (h == nullptr || !h->mysql || !h->session) return nullptr;
  auto* backend = static_cast<soci::mysql_session_backend*>(h->session->get_backend());
  return backend == nullptr ? nullptr : backend->conn_;
}

// A MySQL procedure call leaves a status result (and one per SELECT inside it) after the rows;
// the session accepts no further statement until they are all read. A statement of the body
// that failed after a SELECT answered is reported among them: it is the call's failure.
foundation::Status DrainResults(DBHandle* h) {
  MYSQL* m = MysqlOf(h);
  if (m == nullptr) return {};
  while (mysql_more_results(m)) {
    const int rc = mysql_next_result(m);
    if (rc > 0) {
      const int code = static_cast<int>(mysql_errno(m));
      return foundation::Fail(
          foundation::Error{foundation::Sprintf("Error %d: %s", code, mysql_error(m)), code});
    }
    if (rc < 0) break;
    if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
  }
  return {};
}

// The SQLite database under a session.
#if defined(__clang__)
__attribute__((no_sanitize("vptr")))
#endif
sqlite_api::sqlite3*
SqliteOf(DBHandle* h) {
  if (h == nullptr || h->mysql || !h->session) return nullptr;
  auto* backend = static_cast<soci::sqlite3_session_backend*>(h->session->get_backend());
  return backend == nullptr ? nullptr : backend->conn_;
}

// Whether the engine holds an open transaction on the session.
bool EngineInTrans(DBHandle* h) {
  if (MYSQL* m = MysqlOf(h)) return (m->server_status & SERVER_STATUS_IN_TRANS) != 0;
  if (sqlite_api::sqlite3* lite = SqliteOf(h)) return sqlite_api::sqlite3_get_autocommit(lite) == 0;
  return false;
}

// The character set the client library speaks to the server in.
const char* ClientCharset(const DBHandle* h) {
  MYSQL* m = MysqlOf(h);
  return m == nullptr ? "" : mysql_character_set_name(m);
}

// The current row's cell of a SQLite result by the storage class of the value itself, not by
// the column's declared type: an INTEGER column may hold any 64-bit integer, a NUMERIC one an
// integer or a real, a DATETIME one a text in any form or an epoch number, and a BLOB bytes that
// happen to be UTF-8. The type is asked before anything converts the value.
Var SqliteCell(sqlite_api::sqlite3_stmt* stmt, int i) {
  switch (sqlite_api::sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return Var(static_cast<std::int64_t>(sqlite_api::sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT:
      return Var(sqlite_api::sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      const auto* p = sqlite_api::sqlite3_column_text(stmt, i);
      const int n = sqlite_api::sqlite3_column_bytes(stmt, i);
      return Var(std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite_api::sqlite3_column_blob(stmt, i));
      const int n = sqlite_api::sqlite3_column_bytes(stmt, i);
      return Var(p == nullptr ? VarBytes() : VarBytes(p, p + n));
    }
    default:
      return Var();
  }
}

}  // namespace

namespace {

using foundation::Fail;
using foundation::Sprintf;

constexpr std::string_view kSecondStatement =
    "sql: a text of more than one statement is refused: run each statement on its own";
constexpr int kMysqlSyntaxError = 1064;
constexpr int kMysqlDeadlock = 1213;
// How long a SQLite statement waits for another connection's lock when the connection string
// does not say ("timeout=" seconds).
constexpr int kSqliteBusyWaitMs = 10'000;

bool Blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
// MariaDB reads "--" as a comment when a blank or any control character follows it, as the
// connection's character set classes them: in some single-byte sets bytes above 0x7f are blanks
// or control characters too (enders, from the server's own tables; the multi-byte sets have
// none).
bool EndsDashes(char c, std::string_view enders) {
  const auto u = static_cast<unsigned char>(c);
  return u == ' ' || u < 0x20 || u == 0x7f || (u > 0x7f && enders.find(c) != enders.npos);
}

// The bytes above 0x7f that end "--" under a MySQL character set (none for UTF-8).
std::string_view DashEnders(std::string_view charset) {
  static constexpr std::pair<std::string_view, std::string_view> kEnders[] = {
      {"armscii8", "\xA0"},
      {"cp1250", "\x80\x81\x83\x88\x90\x98\xA0"},
      {"cp850", "\xFF"},
      {"cp852", "\xFF"},
      {"cp866", "\xFF"},
      {"dec8", "\xA0"},
      {"geostd8", "\xA0"},
      {"greek", "\xA0"},
      {"hebrew", "\xA0\xFD\xFE"},
      {"hp8",
       "\x80\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8A\x8B\x8C\x8D\x8E\x8F\x90\x91\x92"
       "\x93\x94\x95\x96\x97\x98\x99\x9A\x9B\x9C\x9D\x9E\x9F\xA0\xB1\xB2\xF2\xF3\xF4"
       "\xF5\xFF"},
      {"keybcs2", "\xFF"},
      {"latin1", "\xA0"},
      {"latin2", "\xA0"},
      {"latin5", "\xA0"},
      {"latin7", "\x81\x83\x88\x8A\x8C\x90\x98\x9A\x9C\x9F\xA0\xA1\xA5"},
      {"macroman", "\x80\xCB\xE5"},
  };
  for (const auto& [name, enders] : kEnders) {
    if (foundation::CompareIgnoreCase(charset, name) == 0) return enders;
  }
  return {};
}
bool NameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// What a statement text holds outside its literals, quoted names and comments, read by the
// rules of the engine (MySQL: "#" and "-- " comments; its sessions read literals by the
// standard rule, see KeepStandardLiterals).
struct TextShape {
  bool question = false;  // a "?" placeholder
  std::size_t named = 0;  // ":name" placeholders
  bool second = false;    // something after a ";" that ended a statement
  // Where each ":name" starts and ends, in text order (what the arguments replace on MySQL).
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::string repeated;  // a ":name" written in more than one place
  // A BEGIN that opens a compound body (a procedure's or trigger's): its ";" end statements
  // inside it, not the text.
  bool compound = false;
  // A MySQL comment whose text the server runs ("/*!", "/*M!"): what it holds is read here as
  // a comment, by the server as statement text.
  bool executable = false;
  // A parameter of SQLite's other forms ("@name", "#name", "$name", ":1"): SQLite leaves it
  // unbound (NULL), or gives it another placeholder's slot, where the layer sees none at all.
  bool foreign = false;
  // A ":name" with only blanks or comments between it and a quoted text or another ":name":
  // MySQL makes one text of adjacent literals ('x''y' is x'y, 'x' 'y' is xy), SQLite refuses.
  bool glued = false;
};

// The index after a comment that starts at i, or i when none starts there. Every statement's
// text passes here character by character: most characters start no comment and leave at once.
std::size_t SkipComment(std::string_view s, std::size_t i, bool mysql,
                        std::string_view enders = {}) {
  if (s[i] != '/' && s[i] != '-' && s[i] != '#') return i;
  if (s.compare(i, 2, "/*") == 0) {
    const std::size_t end = s.find("*/", i + 2);
    return end == std::string_view::npos ? s.size() : end + 2;
  }
  const bool dashes =
      s.compare(i, 2, "--") == 0 && (!mysql || i + 2 == s.size() || EndsDashes(s[i + 2], enders));
  if (dashes || (mysql && s[i] == '#')) {
    const std::size_t end = s.find('\n', i);
    return end == std::string_view::npos ? s.size() : end + 1;
  }
  return i;
}

// enders: DashEnders of the MySQL connection's character set.
TextShape ShapeOf(std::string_view s, bool mysql, std::string_view enders = {}) {
  TextShape out;
  bool ended = false;
  // What the last thing read outside blanks and comments was.
  enum class Last { kOther, kLiteral, kPlaceholder } last = Last::kOther;
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t after = SkipComment(s, i, mysql, enders); after != i) {
      out.executable |= mysql && (s.compare(i, 3, "/*!") == 0 || s.compare(i, 4, "/*M!") == 0);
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
      last = Last::kOther;
      ++i;
      continue;
    }
    out.second |= ended;
    if (c == '\'' || c == '"' || c == '`' || (!mysql && c == '[')) {
      const bool literal = c == '\'' || c == '"';
      out.glued |= literal && last == Last::kPlaceholder;
      last = literal ? Last::kLiteral : Last::kOther;
      const char close = c == '[' ? ']' : c;
      for (++i; i < s.size(); ++i) {
        if (s[i] == close) {
          if (close == ']' || i + 1 >= s.size() || s[i + 1] != close) break;
          ++i;
        }
      }
      ++i;
      continue;
    }
    if (c == '?') out.question = true;
    if (!mysql && i + 1 < s.size()) {
      // SQLite's names hold "$" too, so a "$" after a name is part of it; "@", "#" and ":" end
      // the name and start a parameter ("or@x" is the word or and the parameter @x).
      const bool after_name = i > 0 && (NameChar(s[i - 1]) || s[i - 1] == '$' ||
                                        static_cast<unsigned char>(s[i - 1]) >= 0x80);
      // A parameter's name is made of what SQLite's names are: ASCII letters, digits, "_",
      // "$" and every byte above 0x7f. ":" begun by an ASCII letter or "_" is the layer's own.
      const auto n = static_cast<unsigned char>(s[i + 1]);
      const bool name_char = NameChar(s[i + 1]) || n == '$' || n >= 0x80;
      out.foreign |= ((c == '@' || c == '#' || (c == '$' && !after_name)) && name_char) ||
                     (c == ':' && (std::isdigit(n) != 0 || n == '$' || n >= 0x80) &&
                      (i == 0 || s[i - 1] != ':'));
    }
    if ((c == 'b' || c == 'B') && (i == 0 || !NameChar(s[i - 1])) && i + 5 <= s.size() &&
        foundation::CompareIgnoreCase(s.substr(i, 5), "begin") == 0 &&
        (i + 5 == s.size() || !NameChar(s[i + 5]))) {
      // What follows is read past comments too: "BEGIN /* note */" starts a transaction, and
      // taken for a compound body it would pass the refusal of BEGIN inside a transaction.
      std::size_t j = i + 5;
      while (j < s.size()) {
        if (const std::size_t after = SkipComment(s, j, mysql, enders); after != j) {
          j = after;
        } else if (Blank(s[j])) {
          ++j;
        } else {
          break;
        }
      }
      // "BEGIN;" and "BEGIN WORK" start a transaction instead.
      if (j < s.size() && s[j] != ';' &&
          !(j + 4 <= s.size() && foundation::CompareIgnoreCase(s.substr(j, 4), "work") == 0)) {
        out.compound = true;
      }
    }
    if (c == ':' && i + 1 < s.size() && NameChar(s[i + 1]) &&
        !std::isdigit(static_cast<unsigned char>(s[i + 1])) && (i == 0 || s[i - 1] != ':')) {
      ++out.named;
      out.glued |= last != Last::kOther;
      last = Last::kPlaceholder;
      const std::size_t start = i;
      for (++i; i < s.size() && NameChar(s[i]);) ++i;
      for (const auto& [from, to] : out.spans) {
        if (out.repeated.empty() && s.substr(from, to - from) == s.substr(start, i - start)) {
          out.repeated = std::string(s.substr(start, i - start));
        }
      }
      out.spans.emplace_back(start, i);
      continue;
    }
    last = Last::kOther;
    ++i;
  }
  return out;
}

// Placeholders both engines read the same way: ":name", one argument per occurrence.
std::optional<Error> PlaceholderError(const TextShape& shape, std::size_t args) {
  if (shape.question) {
    return Error{"sql: \"?\" placeholders are not supported: write :name placeholders", 0};
  }
  if (shape.foreign) {
    return Error{
        "sql: \"@name\", \"#name\", \"$name\" and \":1\" placeholders are not supported: "
        "write :name placeholders",
        0};
  }
  if (shape.glued) {
    return Error{
        "sql: a :name placeholder next to a quoted text or another placeholder is refused: the "
        "engines would read them apart; put an operator between them",
        0};
  }
  if (!shape.repeated.empty()) {
    // SQLite gives both places one slot, and filling them from one argument each would be a
    // guess at what was meant.
    return Error{Sprintf("sql: %s is written in two places: give each place a name of its own",
                         shape.repeated),
                 0};
  }
  if (shape.named != args) {
    return Error{Sprintf("sql: %d arguments for %d :name placeholders", args, shape.named), 0};
  }
  return std::nullopt;
}

// What keeps a text from running: a NUL byte (MariaDB's parser ends the text there, SQLite's
// ends the statement), an executable comment or placeholders the engines would fill apart.
std::optional<Error> TextError(std::string_view sql, const TextShape& shape, std::size_t args) {
  if (sql.find('\0') != std::string_view::npos) {
    return Error{"sql: a statement text holding a NUL byte is refused", 0};
  }
  if (shape.executable) {
    return Error{"sql: an executable comment (/*! or /*M!) is refused: write its text plainly", 0};
  }
  return PlaceholderError(shape, args);
}

// Whether a text begins or ends a transaction by itself (BEGIN, START TRANSACTION, COMMIT, END,
// ROLLBACK other than to a savepoint). Inside the layer's transaction it would end that
// transaction behind the layer's back, and MariaDB's BEGIN commits it and opens another, which
// no flag of the engine tells apart from the first.
// Reads a text's leading words one at a time, in lower case, past comments and blanks (and
// opening parentheses where asked): enough to tell what kind of statement a text is.
class LeadingWords {
 public:
  LeadingWords(std::string_view s, bool mysql, bool skip_parens)
      : s_(s), mysql_(mysql), skip_parens_(skip_parens) {}

  std::string operator()() {
    while (i_ < s_.size()) {
      if (const std::size_t after = SkipComment(s_, i_, mysql_); after != i_) {
        i_ = after;
      } else if (Blank(s_[i_]) || (skip_parens_ && s_[i_] == '(')) {
        ++i_;
      } else {
        break;
      }
    }
    const std::size_t start = i_;
    while (i_ < s_.size() && NameChar(s_[i_])) ++i_;
    std::string w(s_.substr(start, i_ - start));
    for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return w;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  bool mysql_;
  bool skip_parens_;
};

bool TransactionText(std::string_view s, const TextShape& shape, bool mysql) {
  LeadingWords word(s, mysql, false);
  const std::string first = word();
  if (first == "begin") return !shape.compound;
  if (first == "start") return word() == "transaction";
  if (first == "rollback") {
    std::string next = word();
    // MySQL writes ROLLBACK WORK TO, SQLite ROLLBACK TRANSACTION TO.
    if (next == "work" || (!mysql && next == "transaction")) next = word();
    return next != "to";
  }
  return first == "commit" || first == "end";
}

// The words of a MySQL text outside its comments, in lower case; a literal, a quoted name or a
// sign is an empty word, which keeps the words on either side of it apart.
std::vector<std::string> MysqlWords(std::string_view s) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t after = SkipComment(s, i, true); after != i) {
      i = after;
    } else if (s[i] == '\'' || s[i] == '"' || s[i] == '`') {
      const char close = s[i];
      for (++i; i < s.size(); ++i) {
        if (s[i] != close) continue;
        if (i + 1 >= s.size() || s[i + 1] != close) break;
        ++i;
      }
      ++i;
      words.emplace_back();
    } else if (NameChar(s[i])) {
      const std::size_t start = i;
      while (i < s.size() && NameChar(s[i])) ++i;
      std::string w(s.substr(start, i - start));
      for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      words.push_back(std::move(w));
    } else {
      if (!Blank(s[i])) words.emplace_back();
      ++i;
    }
  }
  return words;
}

// Whether a MySQL text is a compound block holding START TRANSACTION among its statements, which
// commits the transaction before it begins another. (What EXECUTE runs is out of sight as a
// procedure's body is: the statement guard tells what it ended.)
bool BlockStartsTransaction(std::string_view s, const TextShape& shape) {
  if (!shape.compound) return false;
  const std::vector<std::string> words = MysqlWords(s);
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i - 1] == "start" && words[i] == "transaction") return true;
  }
  return false;
}

// Whether a MySQL text cannot end a transaction: a plain data statement (SELECT, INSERT, UPDATE,
// DELETE, REPLACE, or one of them after WITH), whose functions and triggers may not commit, or a
// savepoint statement (SAVEPOINT, RELEASE SAVEPOINT, ROLLBACK TO). Every other text may commit
// and begin again out of the reader's sight: behind SET STATEMENT ... FOR, in an IF or CASE, in
// a block, in a procedure's body or in a text run by EXECUTE; the engine's flag then still shows
// a transaction open, just not the caller's. A savepoint statement is not guarded: the guard
// would release the caller's own savepoint, or be removed by it and report a false end.
bool KeepsTransaction(std::string_view s) {
  LeadingWords word(s, true, true);
  const std::string first = word();
  if (first == "select" || first == "insert" || first == "update" || first == "delete" ||
      first == "replace" || first == "with" || first == "savepoint") {
    return true;
  }
  if (first == "release") return word() == "savepoint";
  if (first == "rollback") {
    std::string next = word();
    if (next == "work") next = word();
    return next == "to";
  }
  return false;
}

// Whether a MySQL statement commits the open transaction before it runs, whatever it then does:
// DDL (a temporary table's aside) and LOCK TABLES.
bool CommitsBeforeItRuns(std::string_view s) {
  const std::vector<std::string> words = MysqlWords(s);
  if (words.empty()) return false;
  const std::string& first = words[0];
  if (first == "create" || first == "drop") return words.size() < 2 || words[1] != "temporary";
  return first == "alter" || first == "rename" || first == "truncate" || first == "lock";
}

// The name of the savepoint the layer sets around a statement inside its transaction.
constexpr std::string_view kCallGuardName = "nru_call_guard";

// Whether a savepoint name may be the layer's own to the server. It compares savepoint names
// by a collation that takes case and accents away ("nrü_call_guard" is the guard), so every
// character that is not ASCII is taken for the guard's letter at its place: such a name is
// refused rather than left to be replaced and released.
bool MayBeCallGuard(std::string_view n) {
  std::size_t k = 0;
  for (std::size_t i = 0; i < n.size(); ++k) {
    if (k >= kCallGuardName.size()) return false;
    const auto c = static_cast<unsigned char>(n[i++]);
    if (c < 0x80) {
      if (std::tolower(c) != kCallGuardName[k]) return false;
      continue;
    }
    while (i < n.size() && (static_cast<unsigned char>(n[i]) & 0xC0) == 0x80) ++i;
  }
  return k == kCallGuardName.size();
}

// Whether a MySQL savepoint statement (SAVEPOINT, RELEASE, ROLLBACK TO) names the layer's own
// savepoint, plainly or quoted, as the server compares names (MayBeCallGuard): a caller's
// savepoint of that name would be replaced and released by the next guarded statement.
bool NamesCallGuard(std::string_view s) {
  // The server reads a name's characters beyond ASCII as part of it.
  const auto name_char = [](char c) {
    return NameChar(c) || static_cast<unsigned char>(c) >= 0x80;
  };
  std::vector<std::string> names;
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t after = SkipComment(s, i, true); after != i) {
      i = after;
    } else if (s[i] == '`') {
      std::string name;
      for (++i; i < s.size(); ++i) {
        if (s[i] == '`') {
          if (i + 1 >= s.size() || s[i + 1] != '`') break;
          ++i;
        }
        name += s[i];
      }
      ++i;
      names.push_back(std::move(name));
    } else if (name_char(s[i])) {
      const std::size_t start = i;
      while (i < s.size() && name_char(s[i])) ++i;
      names.emplace_back(s.substr(start, i - start));
    } else {
      ++i;
    }
  }
  if (names.empty()) return false;
  const auto is = [](std::string_view a, std::string_view b) {
    return foundation::CompareIgnoreCase(a, b) == 0;
  };
  if (!is(names[0], "savepoint") && !is(names[0], "release") && !is(names[0], "rollback")) {
    return false;
  }
  return std::any_of(names.begin() + 1, names.end(),
                     [](const std::string& n) { return MayBeCallGuard(n); });
}

std::optional<Error> TransactionTextError(std::string_view sql, const TextShape& shape,
                                          bool mysql, bool on_tx) {
  if (!on_tx) return std::nullopt;
  if (mysql && NamesCallGuard(sql)) {
    return Error{
        Sprintf("sql: the savepoint name %s is the layer's own: choose another", kCallGuardName),
        0};
  }
  if (TransactionText(sql, shape, mysql)) {
    return Error{
        "sql: a text that begins or ends a transaction is refused inside one: end it with Commit "
        "or RollBack",
        0};
  }
  if (mysql && BlockStartsTransaction(sql, shape)) {
    return Error{
        "sql: a block that starts a transaction is refused inside one: it would commit the "
        "transaction; run the statements themselves",
        0};
  }
  return std::nullopt;
}

// SQLite prepares only the first statement of a text and would run it alone; what follows it
// must be blanks, ";" and comments.
std::optional<Error> SqliteRestError(std::string_view rest) {
  if (ShapeOf(";" + std::string(rest), false).second) {
    return Error{std::string(kSecondStatement), 0};
  }
  return std::nullopt;
}

constexpr int kMysqlTableExists = 1050;

// A time argument: its wall-clock text in its own zone, with the fraction when there is one.
std::string TimeText(const Time& t) {
  std::string text = t.Format("2006-01-02 15:04:05");
  if (t.Nanosecond() != 0) text += Sprintf(".%09d", t.Nanosecond());
  return text;
}

// An argument as the literal that takes its placeholder's place in a MySQL text: exact for
// every kind (floats in the shortest form that reads back, times with their fraction).
std::string ArgLiteral(const Var& a, SqlQuoting q) {
  return std::visit(
      [&](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_integral_v<X> && !std::is_same_v<X, bool>) {
          return std::to_string(x);
        } else if constexpr (std::is_floating_point_v<X>) {
          if (std::isfinite(x)) {
            char buf[64];
            const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(x));
            return std::string(buf, r.ptr);
          }
        } else if constexpr (std::is_same_v<X, Time>) {
          return "'" + TimeText(x) + "'";
        }
        return ToSQLVal(a, q);
      },
      a.storage());
}

// The text with every ":name" the lexer found replaced by its argument's literal.
std::string WithArgs(std::string_view sql, const TextShape& shape, const Vars& args, SqlQuoting q) {
  std::string out;
  out.reserve(sql.size() + 16 * args.size());
  std::size_t at = 0;
  for (std::size_t k = 0; k < shape.spans.size() && k < args.size(); ++k) {
    out.append(sql.substr(at, shape.spans[k].first - at));
    out += ArgLiteral(args[k], q);
    at = shape.spans[k].second;
  }
  out.append(sql.substr(at));
  return out;
}

Error MysqlError(MYSQL* m) {
  const int code = static_cast<int>(mysql_errno(m));
  return Error{Sprintf("Error %d: %s", code, mysql_error(m)), code};
}

// One text run on the client library directly: SOCI's MySQL back end reads ":word" by rules of
// its own (not knowing comments, double quotes or backquotes), would cut the text at one with no
// argument, and would fill the wrong places with arguments.
Status MysqlRun(MYSQL* m, std::string_view text);

// Every MySQL session reads string literals by the standard rule (NO_BACKSLASH_ESCAPES): a
// backslash is then an ordinary character, and since no byte of any character set's characters
// is a quote, doubling quotes keeps every value inside its literal whatever the session's
// character set (gbk, big5, sjis, ... hide a backslash, never a quote). A statement that took
// the mode away (SET sql_mode = ...) is answered by setting it again before the next text,
// which the server's status on every reply shows.
Status KeepStandardLiterals(MYSQL* m) {
  if ((m->server_status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) != 0) return {};
  return MysqlRun(m,
                  "SET SESSION sql_mode = IF(@@SESSION.sql_mode = '', 'NO_BACKSLASH_ESCAPES', "
                  "CONCAT(@@SESSION.sql_mode, ',NO_BACKSLASH_ESCAPES'))");
}

Status MysqlRun(MYSQL* m, std::string_view text) {
  if (mysql_real_query(m, text.data(), static_cast<unsigned long>(text.size())) != 0) {
    return Fail(MysqlError(m));
  }
  return {};
}

// The warnings of the last statement, as "Warning CODE: text" by code.
std::vector<std::pair<int, std::string>> MysqlWarnings(MYSQL* m) {
  std::vector<std::pair<int, std::string>> out;
  if (mysql_warning_count(m) == 0 || !MysqlRun(m, "SHOW WARNINGS")) return out;
  MYSQL_RES* res = mysql_store_result(m);
  if (res == nullptr) return out;
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    if (row[0] == nullptr || row[1] == nullptr || row[2] == nullptr) continue;
    const int code = std::atoi(row[1]);
    out.emplace_back(code, Sprintf("%s %d: %s", row[0], code, row[2]));
  }
  mysql_free_result(res);
  return out;
}

// A rollback leaves what was written to tables without transactions (MyISAM, Aria); the server
// says so in a warning of the ROLLBACK, which is the rollback's answer.
constexpr int kMysqlNonTransactionalKept = 1196;
Status KeptByTablesWithoutTransactions(DBHandle* h) {
  MYSQL* m = MysqlOf(h);
  if (m == nullptr) return {};
  for (const auto& [code, text] : MysqlWarnings(m)) {
    if (code != kMysqlNonTransactionalKept) continue;
    return Fail(Error{Sprintf("sql: the rollback left what was written to tables without "
                              "transactions (%s): their rows stay",
                              text),
                      code});
  }
  return {};
}

// A text longer than the server's max_allowed_packet makes it close the session, which the
// client reports as "gone away" without the cause: such a text is refused before it is sent,
// with its size. The server takes a packet only when it is smaller than the limit. The limit of a
// session is fixed when it opens; it is asked once, and only for a text that reaches the smallest
// limit a server takes.
constexpr std::size_t kSmallestPacketLimit = 1024;
Status FitsThePacket(DBHandle* h, std::string_view text) {
  const std::size_t packet = text.size() + 1;  // the command byte
  MYSQL* m = MysqlOf(h);
  if (m == nullptr || packet < kSmallestPacketLimit) return {};
  if (h->max_packet == 0) {
    if (auto st = MysqlRun(m, "SELECT @@max_allowed_packet"); !st) return st;
    if (MYSQL_RES* res = mysql_store_result(m)) {
      if (MYSQL_ROW row = mysql_fetch_row(res); row != nullptr && row[0] != nullptr) {
        h->max_packet = std::atoll(row[0]);
      }
      mysql_free_result(res);
    }
  }
  if (h->max_packet <= 0 || packet < static_cast<std::size_t>(h->max_packet)) return {};
  return Fail(Error{Sprintf("sql: the statement is %d bytes, too large for the server's "
                            "max_allowed_packet of %d bytes",
                            text.size(), h->max_packet),
                    kMysqlPacketTooLarge});
}

// A savepoint set right before every statement that may end the layer's transaction
// (KeepsTransaction) and released right after it: a COMMIT in what the statement runs discards
// it with the transaction, and a transaction begun after that holds none. It is the statement's
// own, not one set when the transaction began, because releasing a savepoint releases every
// later one too (the caller's own among them); the savepoints the statement sets itself go with
// it. It is run on the client library directly: no hook sees it and lastOperaErr stays the
// statement's.
constexpr std::string_view kSetCallGuard = "SAVEPOINT nru_call_guard";
static_assert(kSetCallGuard.ends_with(kCallGuardName));
constexpr int kMysqlNoSuchSavepoint = 1305;

// Whether the statement the guard was set for kept the transaction; an error when the server
// could not tell.
Result<bool> ReleaseCallGuard(MYSQL* m) {
  if (auto st = MysqlRun(m, "RELEASE SAVEPOINT nru_call_guard"); !st) {
    if (st.error().code == kMysqlNoSuchSavepoint) return false;
    return Fail(st.error());
  }
  return true;
}

// Autocommit left off by a statement (SET autocommit=0, in a procedure's body or a block) makes
// every statement after it join a transaction that nobody ends and that Close loses; the server's
// status on every reply shows it. It is turned on again at once, which commits what is open.
// Outside the layer's transaction nothing may be (a batch that turned it off and committed), and
// then nothing is said; or a transaction is: the statement's own or one the caller began by text,
// and the answer says that it was committed. Inside the layer's transaction what is open is
// rolled back first (the caller's transaction, or one begun after the statement ended it). The
// note the statement is answered with, or none.
std::optional<Error> AutocommitLeftOff(MYSQL* m, std::string_view sql, bool on_tx) {
  if ((m->server_status & SERVER_STATUS_AUTOCOMMIT) != 0) return std::nullopt;
  const bool open = (m->server_status & SERVER_STATUS_IN_TRANS) != 0;
  Status st = on_tx ? MysqlRun(m, "ROLLBACK") : Status{};
  if (st) st = MysqlRun(m, "SET autocommit=1");
  if (!st) return st.error();
  if (!on_tx && !open) return std::nullopt;
  if (on_tx) {
    return Error{Sprintf("sql: the statement %s turned autocommit off: what was open of the "
                         "transaction was rolled back and autocommit turned on again",
                         foundation::GoQuote(sql)),
                 0};
  }
  return Error{Sprintf("sql: the statement %s left autocommit off with a transaction open: "
                       "turning autocommit on again committed that transaction",
                       foundation::GoQuote(sql)),
               0};
}

// The statement's outcome with what autocommit left off adds to it: a failure keeps its code.
Status WithAutocommitNote(Status run, std::optional<Error> note) {
  if (!note) return run;
  if (run) return Fail(std::move(*note));
  Error err = run.error();
  err.text += "; " + note->text;
  return Fail(std::move(err));
}

// A MySQL cell from the text the server sent, by the column's type: integers (and DECIMALs with
// no fraction that fit) as 64-bit integers, floats as doubles, DECIMALs otherwise and TIMEs
// (which run past 24 h and below zero) as their exact text, a date or time of day with a zero
// part (which no calendar time can hold) as its text, binary columns (BLOB, BINARY, BIT,
// GEOMETRY) as bytes and every other column as text.
Var MysqlCell(const MYSQL_FIELD& f, const char* data, unsigned long len) {
  if (data == nullptr) return Var();
  const std::string_view text(data, len);
  const auto as_int = [&](std::int64_t& v) {
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
  };
  std::int64_t n = 0;
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      // An unsigned BIGINT above the signed range stays exact as text.
      return as_int(n) ? Var(n) : Var(std::string(text));
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      if (f.decimals == 0 && as_int(n)) return Var(n);
      return Var(std::string(text));
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE: {
      double d = 0;
      const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return Var(d);
      return Var(std::string(text));
    }
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP: {
      int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
      char frac[16] = {0};
      const std::string copy(text);
      const int got = std::sscanf(copy.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%9[0-9]", &y, &mo, &d, &h,
                                  &mi, &sec, frac);
      if ((got != 3 && got < 6) || y == 0 || mo == 0 || d == 0) return Var(copy);
      int ns = 0;
      if (got == 7) {
        std::string digits(frac);
        digits.resize(9, '0');
        ns = std::atoi(digits.c_str());
      }
      return Var(
          LocalTimeOfDigits(Time::FromCivil(y, mo, d, h, mi, sec, ns, foundation::Zone::UTC())));
    }
    case MYSQL_TYPE_NULL:
      return Var();
    default:
      break;
  }
  // Character set 63 is "binary": the column holds bytes, not text.
  if (f.charsetnr == 63 || f.type == MYSQL_TYPE_BIT || f.type == MYSQL_TYPE_GEOMETRY) {
    return Var(VarBytes(text.begin(), text.end()));
  }
  return Var(std::string(text));
}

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

Error SqliteError(sqlite_api::sqlite3* db) { return Error{sqlite_api::sqlite3_errmsg(db), 0}; }

// SQLite's SQLITE_TRANSIENT: the bound bytes are copied before the call returns.
const sqlite_api::sqlite3_destructor_type kSqliteCopies =
    reinterpret_cast<sqlite_api::sqlite3_destructor_type>(static_cast<std::intptr_t>(-1));

// Finalizes a prepared SQLite statement when it goes.
struct SqliteStmtDeleter {
  void operator()(sqlite_api::sqlite3_stmt* st) const { sqlite_api::sqlite3_finalize(st); }
};
using SqliteStmt = std::unique_ptr<sqlite_api::sqlite3_stmt, SqliteStmtDeleter>;

// Prepares the text with each ":name" occurrence made a numbered parameter of its own ("?N"):
// SQLite would give every occurrence of one name the same slot, where the layer binds one
// argument per occurrence. Binds the arguments. A statement that is only blanks or comments
// prepares to nothing (a null statement).
Result<SqliteStmt> SqlitePrepare(sqlite_api::sqlite3* db, std::string_view sql,
                                 const TextShape& shape, const Vars& args) {
  std::string text;
  text.reserve(sql.size());
  std::size_t at = 0;
  for (std::size_t k = 0; k < shape.spans.size(); ++k) {
    text.append(sql.substr(at, shape.spans[k].first - at));
    text += "?" + std::to_string(k + 1);
    at = shape.spans[k].second;
  }
  text.append(sql.substr(at));
  sqlite_api::sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite_api::sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &raw, &tail) !=
      SQLITE_OK) {
    sqlite_api::sqlite3_finalize(raw);
    return Fail(SqliteError(db));
  }
  SqliteStmt st(raw);
  if (tail != nullptr) {
    if (auto more = SqliteRestError(std::string_view(tail, text.data() + text.size() - tail))) {
      return Fail(*more);
    }
  }
  for (std::size_t k = 0; k < args.size() && st; ++k) {
    const int idx = static_cast<int>(k + 1);
    const int rc = std::visit(
        [&](const auto& x) -> int {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, std::monostate>) {
            return sqlite_api::sqlite3_bind_null(raw, idx);
          } else if constexpr (std::is_same_v<X, bool>) {
            return sqlite_api::sqlite3_bind_int64(raw, idx, x ? 1 : 0);
          } else if constexpr (std::is_integral_v<X>) {
            if constexpr (std::is_unsigned_v<X> && sizeof(X) == 8) {
              if (x > static_cast<X>(std::numeric_limits<std::int64_t>::max())) {
                const std::string t = std::to_string(x);
                return sqlite_api::sqlite3_bind_text(raw, idx, t.data(), static_cast<int>(t.size()),
                                                     kSqliteCopies);
              }
            }
            return sqlite_api::sqlite3_bind_int64(raw, idx, static_cast<std::int64_t>(x));
          } else if constexpr (std::is_floating_point_v<X>) {
            return sqlite_api::sqlite3_bind_double(raw, idx, static_cast<double>(x));
          } else if constexpr (std::is_same_v<X, VarBytes>) {
            return sqlite_api::sqlite3_bind_blob64(raw, idx, x.data(), x.size(), kSqliteCopies);
          } else if constexpr (std::is_same_v<X, std::string>) {
            // The engine copies the bytes itself (kSqliteCopies): the text is bound in place.
            return sqlite_api::sqlite3_bind_text64(raw, idx, x.data(), x.size(), kSqliteCopies,
                                                   SQLITE_UTF8);
          } else {
            std::string t;
            if constexpr (std::is_same_v<X, Time>) {
              t = TimeText(x);
            } else {
              t = GeneralText(args[k]);
            }
            return sqlite_api::sqlite3_bind_text64(raw, idx, t.data(), t.size(), kSqliteCopies,
                                                   SQLITE_UTF8);
          }
        },
        args[k].storage());
    if (rc != SQLITE_OK) return Fail(SqliteError(db));
  }
  return st;
}

template <class T>
std::optional<Error> ErrOf(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

bool OptionBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::vector<std::string> ConnectOptionValues(std::string_view connect, std::string_view key) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const auto skip_blanks = [&] {
    while (i < connect.size() && OptionBlank(connect[i])) ++i;
  };
  while (true) {
    skip_blanks();
    if (i >= connect.size()) break;
    const std::size_t name_at = i;
    while (i < connect.size() && !OptionBlank(connect[i]) && connect[i] != '=') ++i;
    const std::string_view name = connect.substr(name_at, i - name_at);
    skip_blanks();
    if (i >= connect.size() || connect[i] != '=') continue;
    ++i;
    skip_blanks();
    std::string value;
    if (i < connect.size() && (connect[i] == '\'' || connect[i] == '"')) {
      const char quote = connect[i++];
      const std::size_t end = connect.find(quote, i);
      value = connect.substr(i, end == std::string_view::npos ? end : end - i);
      i = end == std::string_view::npos ? connect.size() : end + 1;
    } else {
      const std::size_t at = i;
      while (i < connect.size() && !OptionBlank(connect[i])) ++i;
      value = connect.substr(at, i - at);
    }
    if (foundation::CompareIgnoreCase(name, key) == 0) out.push_back(std::move(value));
  }
  return out;
}

std::optional<std::string> RefusedConnectOption(std::string_view connect) {
  for (const std::string& v : ConnectOptionValues(connect, "reconnect")) {
    if (v != "0" && foundation::CompareIgnoreCase(v, "false") != 0) {
      return Sprintf(
          "reconnect=%s is refused: a session opened anew after a lost one would run "
          "the rest of a transaction outside it; a lost session is opened anew by "
          "the next call outside a transaction",
          v);
    }
  }
  return std::nullopt;
}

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
  if (auto refused = RefusedConnectOption(connect)) return Fail("sql: " + *refused);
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
  if (!h->mysql && ConnectOptionValues(connect, "timeout").empty()) {
    // Another connection's reader or writer holds the file for a moment; without a wait the
    // statement, or a COMMIT, fails at once with "database is locked".
    sqlite_api::sqlite3_busy_timeout(SqliteOf(h.get()), kSqliteBusyWaitMs);
  }
  if (h->mysql) {
    // A server may ignore the character set asked for at the handshake and speak its own
    // (skip-character-set-client-handshake): the session is told again, by a statement it
    // cannot ignore, so that texts and answers are in the character set the client reads.
    MYSQL* m = MysqlOf(h.get());
    if (mysql_set_character_set(m, mysql_character_set_name(m)) != 0) {
      return Fail(MysqlError(m));
    }
    if (auto kept = KeepStandardLiterals(m); !kept) return Fail(kept.error());
    // Outside its transactions the layer commits each statement on its own; a session that
    // starts with autocommit off (the server's default or its init_connect) would have its
    // first statement blamed for leaving it off.
    if ((m->server_status & SERVER_STATUS_AUTOCOMMIT) == 0) {
      if (auto on = MysqlRun(m, "SET autocommit=1"); !on) return Fail(on.error());
    }
    // A second guard, kept from before literals were read by the standard rule: a source set up
    // for one of these character sets is refused at the door (the layer's texts are UTF-8).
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
    if (res != nullptr) mysql_free_result(res);
    lite.reset();
    (void)AfterLastResult();
  }
  // Reads the results still pending (a procedure's), then turns autocommit on again when the
  // statement, run outside a transaction, left it off.
  Status AfterLastResult() {
    auto rest = DrainResults(handle.get());
    if (!autocommit_unchecked) return rest;
    autocommit_unchecked = false;
    MYSQL* m = MysqlOf(handle.get());
    if (m == nullptr || (!rest && IsNetworkError(rest.error()))) return rest;
    return WithAutocommitNote(std::move(rest), AutocommitLeftOff(m, sql, false));
  }
  std::shared_ptr<DBHandle> handle;
  // A statement outside a transaction whose results were not all read when it returned.
  bool autocommit_unchecked = false;
  std::string sql;
  // MySQL: the whole result, held by the client library, and the row last stepped to.
  MYSQL_RES* res = nullptr;
  MYSQL_ROW current = nullptr;
  unsigned long* lengths = nullptr;
  // SQLite: the statement, standing on the row last stepped to.
  SqliteStmt lite;
  sqlite_api::sqlite3* lite_db = nullptr;
  bool lite_done = false;
  bool lite_pending = false;  // the first row, stepped to when the statement ran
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

bool Rows::CalendarColumn(std::size_t i) const {
  if (!impl_ || !impl_->mysql || impl_->res == nullptr) return false;
  if (i >= mysql_num_fields(impl_->res)) return false;
  switch (mysql_fetch_fields(impl_->res)[i].type) {
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return true;
    default:
      return false;
  }
}

bool Rows::ZonedColumn(std::size_t i) const {
  if (!impl_ || !impl_->mysql || impl_->res == nullptr) return false;
  if (i >= mysql_num_fields(impl_->res)) return false;
  return mysql_fetch_fields(impl_->res)[i].type == MYSQL_TYPE_TIMESTAMP;
}

Result<bool> Rows::Next() {
  if (impl_ && impl_->mysql) {
    if (impl_->res == nullptr) return false;
    impl_->current = mysql_fetch_row(impl_->res);
    if (impl_->current == nullptr) {
      // The rows of a procedure call end before the rest of its body has run or failed.
      if (auto rest = impl_->AfterLastResult(); !rest) return Fail(rest.error());
      return false;
    }
    impl_->lengths = mysql_fetch_lengths(impl_->res);
    return true;
  }
  if (!impl_ || !impl_->lite || impl_->lite_done) return false;
  if (impl_->lite_pending) {
    impl_->lite_pending = false;
    return true;
  }
  const int rc = sqlite_api::sqlite3_step(impl_->lite.get());
  if (rc == SQLITE_ROW) return true;
  impl_->lite_done = true;
  if (rc == SQLITE_DONE) return false;
  return Fail(SqliteError(impl_->lite_db));
}

Result<Row> Rows::Values() const {
  if (!impl_) return Fail("sql: Rows are closed");
  Row out;
  if (impl_->mysql) {
    if (impl_->current == nullptr) return Fail("sql: Scan called without calling Next");
    const unsigned n = mysql_num_fields(impl_->res);
    const MYSQL_FIELD* fields = mysql_fetch_fields(impl_->res);
    out.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      out.push_back(SqlValue{MysqlCell(fields[i], impl_->current[i], impl_->lengths[i])});
    }
    return out;
  }
  if (!impl_->lite || impl_->lite_done) return Fail("sql: Scan called without calling Next");
  const int n = sqlite_api::sqlite3_column_count(impl_->lite.get());
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(SqlValue{SqliteCell(impl_->lite.get(), i)});
  return out;
}

Result<Row> GetRowValues(const Rows& rows) { return rows.Values(); }

// --- DBConn -----------------------------------------------------------------------------------

DBConn::DBConn(DBHandlePtr handle, std::string drivername, std::string dbtype)
    : db_(std::move(handle)), drivername_(std::move(drivername)), dbtype_(std::move(dbtype)) {}

DBConn::~DBConn() { (void)Close(); }

SqlQuoting DBConn::Quoting() const {
  if (db_ && db_->mysql) return SqlQuoting::kMysql;
  return QuotingOfKind(dbtype_);
}

std::int64_t DBConn::MaxAllowedPacket() const {
  return std::max(db_ ? db_->max_packet : 0, side_ ? side_->max_packet : 0);
}

Status DBConn::Ping() {
  auto h = Main();
  if (!h) return Fail(h.error());
  auto st = Attempt([&] { *(*h)->session << "select 1"; });
  // A ping that finds the server gone marks the session lost, as any statement does, so that
  // the next call opens a new one.
  if (!st) return Fail(Failure(*h, "select 1", st.error()));
  return st;
}

Status DBConn::Close() {
  if (!db_) return {};
  if (in_tx_) (void)RollBack();
  side_.reset();
  try {
    // Rows still being read keep the session; it closes when the last of them goes.
    if (db_->session && db_.use_count() == 1) db_->session->close();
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
    db_ = std::move(*fresh);  // rows still open on the lost session keep it
    lost_ = false;
  }
  return db_.get();
}

Result<DBHandle*> DBConn::Route() {
  if (in_tx_ && routes_on_tx_ && tx_gone_) return Fail(*tx_gone_);
  if (!in_tx_ || routes_on_tx_) return Main();
  if (!db_ || !db_->session) return Fail("sql: database is closed");
  // After Resetfunc the open transaction is left alone: statements run on a session of their own.
  if (!side_ || side_lost_) {
    auto fresh = OpenHandle(db_->driver, db_->connect);
    if (!fresh) return Fail(fresh.error());
    side_ = std::move(*fresh);
    side_lost_ = false;
  }
  return side_.get();
}

Error DBConn::Failure(const DBHandle* h, std::string_view sql, const std::exception& e) {
  return Failure(h, sql, ToError(e));
}

Error DBConn::Failure(const DBHandle* h, std::string_view sql, Error err) {
  if (IsNetworkError(err)) (h == side_.get() ? side_lost_ : lost_) = true;
  // The server reads a text of two statements as one with a syntax error; it gets the same
  // answer as on an engine that notices the second statement itself.
  // Inside a procedure's body a ";" ends a statement of the body: a syntax error there is the
  // server's to tell.
  const TextShape shape = h->mysql ? ShapeOf(sql, true, DashEnders(ClientCharset(h))) : TextShape{};
  if (h->mysql && err.code == kMysqlSyntaxError && shape.second && !shape.compound) {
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
  tx_gone_.reset();
  gone_rolled_back_ = false;
  savepoints_.clear();
  return {};
}

Status DBConn::EndTrans(bool commit) {
  if (!in_tx_) {
    routes_on_tx_ = false;
    return Fail("None tx!");
  }
  if (tx_gone_) {
    // The engine holds no transaction: there is nothing to send it, only the outcome to tell.
    Error why = *std::exchange(tx_gone_, std::nullopt);
    // A procedure may have begun another transaction after ending this one: what that holds
    // was never the caller's, and the next BeginTrans would commit it. Or it released the
    // caller's savepoints and left the transaction itself open.
    if (db_ && db_->session && !lost_ && EngineInTrans(db_.get())) {
      auto st = Attempt([&] { db_->session->rollback(); });
      if (!st && IsNetworkError(st.error())) lost_ = true;
      if (st && !gone_rolled_back_) why.text += "; what was still open has been rolled back";
    }
    in_tx_ = false;
    routes_on_tx_ = false;
    savepoints_.clear();
    if (!gone_rolled_back_) return Fail(why);
    if (!commit) return {};
    return Fail(
        Sprintf("sql: the transaction had already been rolled back %s: nothing was "
                "committed",
                gone_cause_));
  }
  auto st = Attempt([&] {
    if (commit) {
      db_->session->commit();
    } else {
      db_->session->rollback();
    }
  });
  if (!st && IsNetworkError(st.error())) lost_ = true;
  // An ending that failed may leave the engine's transaction open (SQLite's COMMIT waiting on a
  // reader of the file): it stays open here too, with the following statements in it, so that
  // the caller can try again or roll back instead of writing on into a transaction nobody ends.
  if (!st && !lost_ && EngineInTrans(db_.get())) {
    Error err = st.error();
    err.text += "; the transaction is still open: commit again or roll back";
    return Fail(std::move(err));
  }
  in_tx_ = false;
  routes_on_tx_ = false;
  savepoints_.clear();
  if (st && !commit) return KeptByTablesWithoutTransactions(db_.get());
  return st;
}

Status DBConn::AutoDoneTrans() {
  if (!in_tx_) return {};
  if (!tx_failed_) return Commit();
  if (auto rb = RollBack(); !rb) return rb;
  return Fail("sql: a statement of the transaction failed: the transaction was rolled back");
}

void DBConn::RecordError(const std::optional<Error>& e, bool on_tx, std::string_view sql,
                         bool ended, bool autocommit_off) {
  lastOperaErr_ = e;
  failed_before_last_ = tx_failed_;
  if (!on_tx) return;
  if (e) tx_failed_ = true;
  if (tx_gone_) return;
  if (autocommit_off && !ended) {
    // The transaction was still the caller's: all of it has been rolled back.
    gone_rolled_back_ = true;
    gone_cause_ =
        Sprintf("at the statement %s, which turned autocommit off", foundation::GoQuote(sql));
    tx_gone_ =
        Error{Sprintf("sql: the transaction was rolled back %s: roll it back", gone_cause_), 0};
    return;
  }
  // The engine's own flag, free on both engines, asked after every statement: what follows a
  // statement that ended the transaction would run on its own, outside any transaction.
  const bool deadlock = e && e->code == kMysqlDeadlock;
  if (!deadlock && !ended && (!db_ || EngineInTrans(db_.get()))) return;
  // A failure that ends it rolls it back (a MySQL deadlock; on SQLite a full disk or an I/O
  // error), except on MySQL, whose DDL commits before it runs, failing or not.
  gone_rolled_back_ = deadlock || (e && !db_->mysql);
  gone_cause_ = "by the database at a failed statement";
  if (gone_rolled_back_) {
    tx_gone_ = Error{
        "sql: the database rolled the transaction back at a failed statement: roll it back", 0};
  } else if (!e && CommitsBeforeItRuns(sql)) {
    tx_gone_ = Error{Sprintf("sql: the statement %s ended the transaction, committing what ran "
                             "before it: it cannot be rolled back",
                             foundation::GoQuote(sql)),
                     0};
  } else if (!e) {
    // What a procedure or block ran is out of sight: a COMMIT, a ROLLBACK and a release of the
    // caller's savepoint (which takes the layer's with it) look the same from here.
    tx_gone_ = Error{Sprintf("sql: the statement %s ended the transaction or released its "
                             "savepoints: what ran before it may have been committed or rolled "
                             "back",
                             foundation::GoQuote(sql)),
                     0};
  } else {
    tx_gone_ = Error{Sprintf("sql: the database ended the transaction at the failed statement %s: "
                             "what ran before it may have been committed",
                             foundation::GoQuote(sql)),
                     0};
  }
}

void DBConn::FailureHandled() {
  if (in_tx_ && !tx_gone_) tx_failed_ = failed_before_last_;
}

Status DBConn::Savepoint(std::string_view name) {
  const bool failed = tx_failed_;
  auto r = ExecSql("SAVEPOINT " + std::string(name));
  if (!r) return Fail(r.error());
  savepoints_.emplace_back(name, failed);
  return {};
}

Status DBConn::RollbackToSavepoint(std::string_view name) {
  auto r = ExecSql("ROLLBACK TO SAVEPOINT " + std::string(name));
  if (!r) return Fail(r.error());
  for (auto it = savepoints_.rbegin(); it != savepoints_.rend(); ++it) {
    if (it->first != name) continue;
    // What failed after the savepoint is undone with it.
    if (!tx_gone_) tx_failed_ = it->second;
    savepoints_.erase(it.base(), savepoints_.end());
    break;
  }
  // The session the statement ran on (Route): its warnings are the rollback's answer.
  return KeptByTablesWithoutTransactions(Routed());
}

Status DBConn::ReleaseSavepoint(std::string_view name) {
  auto r = ExecSql("RELEASE SAVEPOINT " + std::string(name));
  if (!r) return Fail(r.error());
  for (auto it = savepoints_.rbegin(); it != savepoints_.rend(); ++it) {
    if (it->first != name) continue;
    savepoints_.erase(std::prev(it.base()), savepoints_.end());
    break;
  }
  return {};
}

Result<Rows> DBConn::Query(std::string sql, Vars args) {
  if (OnQrySQLFunc) OnQrySQLFunc(sql, args);
  const bool on_tx = in_tx_ && routes_on_tx_;
  auto route = Route();
  if (!route) {
    RecordError(route.error(), on_tx, sql);
    return Fail(*lastOperaErr_);
  }
  DBHandle* h = *route;
  const TextShape shape = ShapeOf(sql, h->mysql, DashEnders(ClientCharset(h)));
  auto bad = TextError(sql, shape, args.size());
  if (!bad) bad = TransactionTextError(sql, shape, h->mysql, on_tx);
  if (bad) {
    RecordError(bad, on_tx, sql);
    return Fail(*bad);
  }
  auto impl = std::make_unique<Rows::Impl>();
  impl->mysql = h->mysql;
  impl->handle = h == side_.get() ? side_ : db_;
  if (MYSQL* m = MysqlOf(h)) {
    const std::string text = WithArgs(sql, shape, args, Quoting());
    auto run = FitsThePacket(h, text);
    if (run) run = KeepStandardLiterals(m);
    bool guarded = false;
    if (run && on_tx && !KeepsTransaction(sql)) {
      run = MysqlRun(m, kSetCallGuard);
      guarded = run.has_value();
    }
    if (run) run = MysqlRun(m, text);
    if (run) {
      impl->res = mysql_store_result(m);
      if (impl->res == nullptr && mysql_field_count(m) != 0) run = Fail(MysqlError(m));
    }
    // Whether the statement kept the transaction is known once all it runs (a procedure's body)
    // has run to the end: inside the transaction it does before its rows are read (the first
    // result is held already).
    if (run && guarded) run = DrainResults(h);
    bool ended = false;
    if (guarded) {
      auto kept = ReleaseCallGuard(m);
      if (kept) ended = !*kept;
      if (!kept && run) run = Fail(kept.error());
    }
    bool autocommit_off = false;
    if ((run || !IsNetworkError(run.error())) && !mysql_more_results(m)) {
      auto note = AutocommitLeftOff(m, sql, on_tx);
      autocommit_off = note.has_value();
      run = WithAutocommitNote(std::move(run), std::move(note));
    } else if (run) {
      impl->autocommit_unchecked = true;
      impl->sql = sql;
    }
    if (!run) {
      RecordError(Failure(h, sql, run.error()), on_tx, sql, ended, autocommit_off);
      return Fail(*lastOperaErr_);
    }
    if (impl->res != nullptr) {
      const unsigned n = mysql_num_fields(impl->res);
      const MYSQL_FIELD* fields = mysql_fetch_fields(impl->res);
      for (unsigned i = 0; i < n; ++i) impl->columns.emplace_back(fields[i].name);
    }
    RecordError(std::nullopt, on_tx, sql, ended);
    return Rows(std::move(impl));
  }
  sqlite_api::sqlite3* lite = SqliteOf(h);
  auto st = SqlitePrepare(lite, sql, shape, args);
  if (!st) {
    RecordError(st.error(), on_tx, sql);
    return Fail(*lastOperaErr_);
  }
  impl->lite = std::move(*st);
  impl->lite_db = lite;
  if (sqlite_api::sqlite3_stmt* raw = impl->lite.get()) {
    for (int i = 0; i < sqlite_api::sqlite3_column_count(raw); ++i) {
      impl->columns.emplace_back(sqlite_api::sqlite3_column_name(raw, i));
    }
    // The statement runs now, so that its failure is the query's and a statement without rows
    // has done its work when the call returns.
    const int rc = sqlite_api::sqlite3_step(raw);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      RecordError(SqliteError(lite), on_tx, sql);
      return Fail(*lastOperaErr_);
    }
    impl->lite_pending = rc == SQLITE_ROW;
    impl->lite_done = rc == SQLITE_DONE;
  }
  RecordError(std::nullopt, on_tx, sql);
  return Rows(std::move(impl));
}

Result<std::int64_t> DBConn::Exec(std::string sql, Vars args) {
  if (OnExecSQLFunc) OnExecSQLFunc(sql, args);
  const bool on_tx = in_tx_ && routes_on_tx_;
  bool ended = false;  // by what the statement ran
  bool autocommit_off = false;
  Result<std::int64_t> r = [&]() -> Result<std::int64_t> {
    auto route = Route();
    if (!route) return Fail(route.error());
    DBHandle* h = *route;
    const TextShape shape = ShapeOf(sql, h->mysql, DashEnders(ClientCharset(h)));
    if (auto bad = TextError(sql, shape, args.size())) return Fail(*bad);
    if (auto bad = TransactionTextError(sql, shape, h->mysql, on_tx)) return Fail(*bad);
    if (MYSQL* m = MysqlOf(h)) {
      const std::string text = WithArgs(sql, shape, args, Quoting());
      auto run = FitsThePacket(h, text);
      if (run) run = KeepStandardLiterals(m);
      bool guarded = false;
      if (run && on_tx && !KeepsTransaction(sql)) {
        run = MysqlRun(m, kSetCallGuard);
        guarded = run.has_value();
      }
      if (run) run = MysqlRun(m, text);
      std::int64_t affected = 0;
      if (run) {
        if (mysql_field_count(m) == 0) {
          affected = static_cast<std::int64_t>(mysql_affected_rows(m));
        } else if (MYSQL_RES* res = mysql_store_result(m)) {
          // A SELECT run as a statement (the existence probes) leaves its rows to be read.
          affected = static_cast<std::int64_t>(mysql_num_rows(res));
          mysql_free_result(res);
        }
        run = DrainResults(h);
      }
      if (guarded) {
        auto kept = ReleaseCallGuard(m);
        if (kept) ended = !*kept;
        if (!kept && run) run = Fail(kept.error());
      }
      if (run || !IsNetworkError(run.error())) {
        auto note = AutocommitLeftOff(m, sql, on_tx);
        autocommit_off = note.has_value();
        run = WithAutocommitNote(std::move(run), std::move(note));
      }
      if (!run) return Fail(Failure(h, sql, run.error()));
      return affected;
    }
    sqlite_api::sqlite3* lite = SqliteOf(h);
    auto st = SqlitePrepare(lite, sql, shape, args);
    if (!st) return Fail(st.error());
    if (!*st) return 0;  // blanks and comments only
    // The engine's count of the last statement is that of the last INSERT, UPDATE or DELETE,
    // whatever ran after it: a statement that changed no row at all reports none.
    const auto total = sqlite_api::sqlite3_total_changes64(lite);
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW) rc = sqlite_api::sqlite3_step(st->get());
    if (rc != SQLITE_DONE) return Fail(SqliteError(lite));
    if (sqlite_api::sqlite3_total_changes64(lite) == total) return 0;
    return static_cast<std::int64_t>(sqlite_api::sqlite3_changes64(lite));
  }();
  RecordError(ErrOf(r), on_tx, sql, ended, autocommit_off);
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
    // A text that is no time gets a marker no text reads as; the zero time is a time like any.
    const Time none = Time::FromUnix(0, 1, foundation::Zone::Fixed(1));
    const Time t = LocalTimeOfText(text, none);
    if (t == none) {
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
      // Skipped: the failed statement changed nothing and the batch goes on.
      FailureHandled();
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

std::optional<Error> DBConn::CreationInTransError(std::string_view what, std::string_view table) {
  // MySQL commits the open transaction before any DDL; SQLite's DDL joins the transaction.
  if (!db_ || !db_->mysql || !StatementsInTrans()) return std::nullopt;
  // A failure of the transaction, as the creation's own would have been.
  const Error refused{Sprintf("sql: creating %s of %s inside a transaction is refused: the server "
                              "would commit the transaction first; check it before BeginTrans",
                              what, table),
                      0};
  RecordError(refused, true, "");
  return refused;
}

std::pair<std::string, std::optional<Error>> DBConn::CheckCreateTable2(std::string_view table,
                                                                       std::string_view script) {
  auto [exists, err] = CheckTableIsExists(table);
  if (exists == 1) return {"", std::nullopt};
  if (err && IsNetworkError(*err)) return {"", err};
  if (auto refused = CreationInTransError("the table", table)) return {"", refused};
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
  if (auto refused = CreationInTransError("a column", table)) return {"", refused};
  BatchOutcome out = ExecSqlsWithSpliter(script, ";");
  return {out.result.failed_sql, out.error};
}

std::pair<std::string, std::optional<Error>> DBConn::CheckCreateTableField2(
    std::string_view table, std::string_view column, std::string_view type, std::string_view def,
    bool nullable, std::string_view after) {
  auto present = CheckTableFieldIsExists(table, column);
  if (present) return {"", std::nullopt};
  if (IsNetworkError(present.error())) return {"", present.error()};
  if (auto refused = CreationInTransError("a column", table)) return {"", refused};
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
