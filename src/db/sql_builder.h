#pragma once
// SQLBuilder appends one SQL statement text call by call; every appending call returns the
// builder so calls chain. Values reach the text only through ToSQLVal (in the builder's
// quoting: quotes doubled, the rule of every session the layer opens); names, operators and raw
// fragments are written verbatim, so callers pass only names of their own making or names that
// passed IsPlainIdentifier. One owner at a time, no lock.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sql_value.h"
#include "foundation/gofmt.h"

namespace db {

using Vars = std::vector<Var>;
using Names = std::vector<std::string>;

class SQLBuilder {
 public:
  SQLBuilder() = default;
  explicit SQLBuilder(SqlQuoting q) : quoting_(q) {}

  SqlQuoting Quoting() const { return quoting_; }
  void SetQuoting(SqlQuoting q) { quoting_ = q; }

  // Heads and name lists.
  SQLBuilder& Select();
  SQLBuilder& SelectFields(const Names& names);
  SQLBuilder& SelectDistinctFields(const Names& names);
  SQLBuilder& SelecFieldsPrefix(std::string_view prefix, const Names& items);
  SQLBuilder& Fields(const Names& names);
  SQLBuilder& FieldsPrefix(std::string_view prefix, const Names& items);
  SQLBuilder& Comma();
  SQLBuilder& From(std::string_view table);
  SQLBuilder& LeftJoin(std::string_view table);
  SQLBuilder& Update(std::string_view table);
  SQLBuilder& Set(const Vars& pairs);
  SQLBuilder& SetFieldValues(const Vars& pairs);
  SQLBuilder& Delete(std::string_view table);

  // WHERE, connectors and groups.
  SQLBuilder& Where();
  SQLBuilder& CheckWhere(const std::function<void()>& when_set = nullptr);
  SQLBuilder& CheckWhereAnd();
  SQLBuilder& CheckAnd();
  SQLBuilder& And();
  SQLBuilder& Or();
  SQLBuilder& Not();
  SQLBuilder& GBegin();
  SQLBuilder& GEnd();
  SQLBuilder& EqualAny();

  // Conditions.
  SQLBuilder& Equal(std::string_view field, const Var& v);
  SQLBuilder& AndEqual(std::string_view field, const Var& v);
  SQLBuilder& NotEqual(std::string_view field, const Var& v);
  SQLBuilder& IsNull(std::string_view field);
  SQLBuilder& EqualNull(std::string_view field);
  SQLBuilder& IsNullOrEmpty(std::string_view field);
  SQLBuilder& Gt(std::string_view field, const Var& v);
  SQLBuilder& GtEq(std::string_view field, const Var& v);
  SQLBuilder& Lt(std::string_view field, const Var& v);
  SQLBuilder& LtEq(std::string_view field, const Var& v);
  SQLBuilder& Between(std::string_view field, const Var& a, const Var& b);
  SQLBuilder& BeginWith(std::string_view field, std::string_view text);
  SQLBuilder& Contain(std::string_view field, std::string_view text);
  SQLBuilder& LikeOr(const Var& v, const Names& fields);
  SQLBuilder& EqualMultiOr(const Var& v, const Names& fields);
  SQLBuilder& EqualFieldMultiOr(std::string_view field, const Vars& values);
  SQLBuilder& EqualFieldMultiOrStr(std::string_view field, std::string_view list,
                                   std::string_view separator);
  SQLBuilder& EqualValues(const Vars& pairs);
  // pairs: name, value, name, value...; an odd count throws Fault("kv Pairs 长度必须是双数")
  // before anything is appended; a pair whose name is not a text writes nothing.
  SQLBuilder& Values(std::string_view separator, std::string_view op, const Vars& pairs);
  // The same with value texts that are already SQL, appended verbatim.
  SQLBuilder& WriteSqlValues(std::string_view separator, std::string_view op,
                             const Names& pairs);

  // Ordering, limits, raw text.
  SQLBuilder& OrderBy();
  SQLBuilder& Ascend(std::string_view field);
  SQLBuilder& Desc(std::string_view field);
  SQLBuilder& Limit(std::int64_t offset, std::int64_t count);
  SQLBuilder& Condi(std::string_view text);
  SQLBuilder& AddAny(std::string_view text);
  template <class... Args>
  SQLBuilder& AddFmt(std::string_view format, const Args&... args) {
    text_ += foundation::Sprintf(format, args...);
    return *this;
  }
  SQLBuilder& Add(const SQLBuilder& other);
  // Replaces the text; Whereflag becomes 1 when the text holds WHERE in any letter case.
  SQLBuilder& Reset(std::string_view text);
  std::size_t Len() const { return text_.size(); }
  const std::string& String() const { return text_; }

  int groupLevel = 0;
  int Whereflag = 0;

 private:
  SQLBuilder& Cond(std::string_view field, std::string_view op, const Var& v);
  std::string Lit(const Var& v) const { return ToSQLVal(v, quoting_); }

  std::string text_;
  SqlQuoting quoting_ = SqlQuoting::kStandard;
};

// "ALTER TABLE t ADD COLUMN f type[ NULL ][ DEFAULT d][ AFTER a];" with defaultValue already an
// SQL literal.
std::string MakeAddFieldSQL(std::string_view table, std::string_view field,
                            std::string_view type, std::string_view defaultValue, bool nullable,
                            std::string_view after);

// A name from a request or a file may enter SQL text only when it is non-empty and made of
// ASCII letters, digits, "_" and ".".
bool IsPlainIdentifier(std::string_view name);

}  // namespace db
