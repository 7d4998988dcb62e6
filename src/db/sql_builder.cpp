/*
 * Appends SQL fragments to one text buffer, leaving their order and grammar to the caller. Most
 * calls write just their own piece, and the spaces built into the keywords make typical chains fit
 * together. Values pass through Lit or ToSQLVal to become literals, while names and operators go
 * in unchanged. Whereflag is the state that links calls: Where, CheckWhere, CheckWhereAnd and
 * Reset maintain it so that optional conditions can choose between WHERE and AND. Two free
 * functions build an ADD COLUMN statement and test names.
 */
#include "db/sql_builder.h"

#include <cctype>

#include "foundation/error.h"
#include "foundation/text.h"

namespace db {
namespace {

constexpr std::string_view kOddPairs = "kv Pairs 长度必须是双数";

// Used by Reset for its search in any letter case. The cast to unsigned char matters because
// toupper is undefined for negative values, which bytes beyond ASCII can be.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

SQLBuilder& SQLBuilder::Select() {
  text_ += "SELECT ";
  return *this;
}

SQLBuilder& SQLBuilder::SelectFields(const Names& names) {
  text_ += "SELECT ";
  return Fields(names);
}

SQLBuilder& SQLBuilder::SelectDistinctFields(const Names& names) {
  text_ += "SELECT DISTINCT ";
  return Fields(names);
}

SQLBuilder& SQLBuilder::SelecFieldsPrefix(std::string_view prefix, const Names& items) {
  text_ += "SELECT ";
  return FieldsPrefix(prefix, items);
}

// Writes the names as given, without trimming or skipping empty ones; FieldsPrefix does both.
SQLBuilder& SQLBuilder::Fields(const Names& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text_ += ",";
    text_ += names[i];
  }
  return *this;
}

// Each item may itself be a comma list, and the prefix goes before every piece: prefix "t." with
// items "a, b", "" and "c" gives "t.a, t.b, t.c".
SQLBuilder& SQLBuilder::FieldsPrefix(std::string_view prefix, const Names& items) {
  bool first = true;
  for (const std::string& item : items) {
    const std::string_view trimmed = foundation::Trim(item);
    if (trimmed.empty()) continue;
    std::size_t start = 0;
    // The last piece sets start to size + 1, which ends the loop. After a trailing comma start
    // equals size, giving one empty piece that is skipped.
    while (start <= trimmed.size()) {
      std::size_t comma = trimmed.find(',', start);
      if (comma == std::string_view::npos) comma = trimmed.size();
      const std::string_view piece = foundation::Trim(trimmed.substr(start, comma - start));
      start = comma + 1;
      if (piece.empty()) continue;
      if (!first) text_ += ", ";
      // Shared by all items, so the separator also falls between pieces of different items.
      first = false;
      text_ += prefix;
      text_ += piece;
    }
  }
  return *this;
}

SQLBuilder& SQLBuilder::Comma() { return AddAny(", "); }

SQLBuilder& SQLBuilder::From(std::string_view table) {
  text_ += " FROM ";
  text_ += table;
  return *this;
}

SQLBuilder& SQLBuilder::LeftJoin(std::string_view table) {
  text_ += " LEFT JOIN ";
  text_ += table;
  return *this;
}

// The closing space lets Set follow directly.
SQLBuilder& SQLBuilder::Update(std::string_view table) {
  text_ += "UPDATE ";
  text_ += table;
  text_ += " ";
  return *this;
}

SQLBuilder& SQLBuilder::Set(const Vars& pairs) {
  // Values makes the same check, but by then "SET " would already be in the text.
  if (pairs.size() % 2 != 0) throw foundation::Fault(std::string(kOddPairs));
  text_ += "SET ";
  return Values(",", "=", pairs);
}

// Writes neither SET nor a leading comma; to extend an earlier assignment list, call Comma first.
SQLBuilder& SQLBuilder::SetFieldValues(const Vars& pairs) { return Values(",", "=", pairs); }

SQLBuilder& SQLBuilder::Delete(std::string_view table) {
  text_ += "DELETE FROM ";
  text_ += table;
  text_ += " ";
  return *this;
}

// A WHERE written through AddAny, Condi or Add leaves Whereflag alone, so use this method when
// CheckWhere or CheckWhereAnd follows.
SQLBuilder& SQLBuilder::Where() {
  text_ += " WHERE ";
  Whereflag = 1;
  return *this;
}

// The first call opens the clause; later ones run when_set, which can append the connector. With
// no callback a later call writes nothing.
SQLBuilder& SQLBuilder::CheckWhere(const std::function<void()>& when_set) {
  if (Whereflag != 1) {
    text_ += " WHERE ";
    Whereflag = 1;
  } else if (when_set) {
    when_set();
  }
  return *this;
}

// Call before each optional condition: with int64 values, two rounds with Equal give " WHERE a=1
// AND b=2", whichever condition comes first.
SQLBuilder& SQLBuilder::CheckWhereAnd() {
  if (Whereflag == 1) {
    text_ += " AND ";
  } else {
    text_ += " WHERE ";
    Whereflag = 1;
  }
  return *this;
}

// Looks at whether any text exists, not at Whereflag, so it suits a builder that holds conditions
// alone and is later joined to a statement with Add.
SQLBuilder& SQLBuilder::CheckAnd() {
  if (!text_.empty()) text_ += " AND ";
  return *this;
}

SQLBuilder& SQLBuilder::And() { return AddAny(" AND "); }
SQLBuilder& SQLBuilder::Or() { return AddAny(" OR "); }
SQLBuilder& SQLBuilder::Not() { return AddAny(" NOT "); }

// groupLevel counts groups opened here and not yet closed by GEnd; it is 0 when they balance.
// Parentheses in raw text are not counted.
SQLBuilder& SQLBuilder::GBegin() {
  ++groupLevel;
  return AddAny("(");
}

SQLBuilder& SQLBuilder::GEnd() {
  --groupLevel;
  return AddAny(")");
}

// A condition that is true for every row, so that each real condition after it can start with AND.
SQLBuilder& SQLBuilder::EqualAny() { return AddAny(" 1=1 "); }

SQLBuilder& SQLBuilder::Cond(std::string_view field, std::string_view op, const Var& v) {
  text_ += field;
  text_ += op;
  text_ += Lit(v);
  return *this;
}

SQLBuilder& SQLBuilder::Equal(std::string_view field, const Var& v) {
  // Comparing with NULL by "=" matches no row, hence the IS NULL form.
  if (v.IsNil()) return IsNull(field);
  return Cond(field, "=", v);
}

SQLBuilder& SQLBuilder::AndEqual(std::string_view field, const Var& v) {
  text_ += " AND ";
  return Equal(field, v);
}

SQLBuilder& SQLBuilder::NotEqual(std::string_view field, const Var& v) {
  // As in Equal, nil needs its own form. For other values SQL's "<>" leaves out rows where the
  // field is NULL.
  if (v.IsNil()) {
    text_ += field;
    text_ += " IS NOT NULL";
    return *this;
  }
  return Cond(field, "<>", v);
}

SQLBuilder& SQLBuilder::IsNull(std::string_view field) {
  text_ += field;
  text_ += " IS NULL";
  return *this;
}

SQLBuilder& SQLBuilder::EqualNull(std::string_view field) {
  text_ += field;
  text_ += " is null";
  return *this;
}

// The parentheses keep the OR together when the caller joins this with AND.
SQLBuilder& SQLBuilder::IsNullOrEmpty(std::string_view field) {
  return AddFmt("(%s IS NULL OR %s='')", field, field);
}

SQLBuilder& SQLBuilder::Gt(std::string_view field, const Var& v) { return Cond(field, ">", v); }
SQLBuilder& SQLBuilder::GtEq(std::string_view field, const Var& v) { return Cond(field, ">=", v); }
SQLBuilder& SQLBuilder::Lt(std::string_view field, const Var& v) { return Cond(field, "<", v); }
SQLBuilder& SQLBuilder::LtEq(std::string_view field, const Var& v) { return Cond(field, "<=", v); }

// SQL includes both bounds.
SQLBuilder& SQLBuilder::Between(std::string_view field, const Var& a, const Var& b) {
  text_ += field;
  text_ += " BETWEEN ";
  text_ += Lit(a);
  text_ += " AND ";
  text_ += Lit(b);
  return *this;
}

SQLBuilder& SQLBuilder::BeginWith(std::string_view field, std::string_view text) {
  text_ += field;
  text_ += " LIKE ";
  // The wildcard is joined before quoting so that it lands inside the literal: "ab" gives LIKE
  // 'ab%'.
  text_ += ToSQLVal(Var(std::string(text) + "%"), quoting_);
  return *this;
}

SQLBuilder& SQLBuilder::Contain(std::string_view field, std::string_view text) {
  text_ += field;
  text_ += " LIKE ";
  text_ += ToSQLVal(Var("%" + std::string(text) + "%"), quoting_);
  return *this;
}

// The value brings its own wildcards. No parentheses are written, here or in the other OR lists,
// so wrap the call in GBegin and GEnd when it is combined with AND.
SQLBuilder& SQLBuilder::LikeOr(const Var& v, const Names& fields) {
  const std::string lit = Lit(v);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) text_ += " OR ";
    text_ += fields[i];
    text_ += " like ";
    text_ += lit;
  }
  return *this;
}

SQLBuilder& SQLBuilder::EqualMultiOr(const Var& v, const Names& fields) {
  const std::string lit = Lit(v);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) text_ += " OR ";
    text_ += fields[i];
    text_ += "=";
    text_ += lit;
  }
  return *this;
}

SQLBuilder& SQLBuilder::EqualFieldMultiOr(std::string_view field, const Vars& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text_ += " OR ";
    // Goes through Equal, so a nil among the values becomes IS NULL.
    Equal(field, values[i]);
  }
  return *this;
}

// Each piece is compared as text, and the piece "%NULL%" stands for a null test: field "f", list
// "1,%NULL%" and separator "," give "f='1' OR f is null". An empty list compares with the empty
// text.
SQLBuilder& SQLBuilder::EqualFieldMultiOrStr(std::string_view field, std::string_view list,
                                             std::string_view separator) {
  std::size_t start = 0;
  bool first = true;
  while (true) {
    // An empty separator means the whole list is one piece. Searching for it would match at start
    // each time and the loop would never advance.
    std::size_t at = separator.empty() ? std::string_view::npos : list.find(separator, start);
    const std::string_view piece =
        list.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (!first) text_ += " OR ";
    first = false;
    if (piece == "%NULL%") {
      EqualNull(field);
    } else {
      Equal(field, Var(std::string(piece)));
    }
    if (at == std::string_view::npos) break;
    start = at + separator.size();
  }
  return *this;
}

SQLBuilder& SQLBuilder::EqualValues(const Vars& pairs) { return Values(" AND ", "=", pairs); }

SQLBuilder& SQLBuilder::Values(std::string_view separator, std::string_view op,
                               const Vars& pairs) {
  if (pairs.size() % 2 != 0) throw foundation::Fault(std::string(kOddPairs));
  // A flag instead of testing i, because the first pairs may be skipped and must not leave a
  // leading separator.
  bool first = true;
  for (std::size_t i = 0; i < pairs.size(); i += 2) {
    const std::string* name = pairs[i].If<std::string>();
    if (name == nullptr) continue;
    if (!first) text_ += separator;
    first = false;
    text_ += *name;
    text_ += op;
    text_ += Lit(pairs[i + 1]);
  }
  return *this;
}

SQLBuilder& SQLBuilder::WriteSqlValues(std::string_view separator, std::string_view op,
                                       const Names& pairs) {
  if (pairs.size() % 2 != 0) throw foundation::Fault(std::string(kOddPairs));
  for (std::size_t i = 0; i < pairs.size(); i += 2) {
    if (i > 0) text_ += separator;
    text_ += pairs[i];
    text_ += op;
    text_ += pairs[i + 1];
  }
  return *this;
}

SQLBuilder& SQLBuilder::OrderBy() { return AddAny(" ORDER BY "); }

// Writes no keyword, as ascending is SQL's default order.
SQLBuilder& SQLBuilder::Ascend(std::string_view field) {
  text_ += " ";
  text_ += field;
  text_ += " ";
  return *this;
}

SQLBuilder& SQLBuilder::Desc(std::string_view field) {
  text_ += field;
  text_ += " DESC";
  return *this;
}

// The offset comes first: Limit(20, 10) skips 20 rows and returns at most 10.
SQLBuilder& SQLBuilder::Limit(std::int64_t offset, std::int64_t count) {
  return AddFmt(" LIMIT %d, %d ", offset, count);
}

SQLBuilder& SQLBuilder::Condi(std::string_view text) { return AddAny(text); }

SQLBuilder& SQLBuilder::AddAny(std::string_view text) {
  text_ += text;
  return *this;
}

SQLBuilder& SQLBuilder::Add(const SQLBuilder& other) { return AddAny(other.text_); }

SQLBuilder& SQLBuilder::Reset(std::string_view text) {
  text_.assign(text);
  // Brings the flag in line with the new text, so that CheckWhereAnd continues an existing clause
  // with AND; empty text sets it to 0.
  Whereflag = (!text.empty() && Upper(text).find("WHERE") != std::string::npos) ? 1 : 0;
  return *this;
}

std::string MakeAddFieldSQL(std::string_view table, std::string_view field,
                            std::string_view type, std::string_view defaultValue, bool nullable,
                            std::string_view after) {
  std::string out = foundation::Sprintf("ALTER TABLE %s ADD COLUMN %s %s", table, field, type);
  // When nullable is false nothing is written, not even NOT NULL, so the database's default
  // applies.
  if (nullable) out += " NULL ";
  // Empty means no DEFAULT clause; a default of empty text must arrive as a quoted literal.
  if (!defaultValue.empty()) {
    out += " DEFAULT ";
    out += defaultValue;
  }
  // AFTER places the column in MySQL; SQLite's ADD COLUMN has no such clause, so pass an empty
  // text there.
  if (!after.empty()) out += foundation::Sprintf(" AFTER %s", after);
  out += ";";
  return out;
}

bool IsPlainIdentifier(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Explicit ranges keep the test independent of the locale. The dot admits qualified names:
    // "t.id" passes, "t id" does not.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace db
