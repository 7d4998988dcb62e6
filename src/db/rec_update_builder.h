#pragma once
// RecUpdateUpbuilder collects one table record by field name and builds the texts that write
// it: INSERT, UPDATE and DELETE by key fields, the WHERE clause alone and an existence query.
// Values keep their insertion order (a later set of a name replaces its value in place), so a
// record always builds the same column order. Values are rendered by ToSQLVal in the builder's
// quoting (quotes doubled, the rule of every session the layer opens; a connection that runs
// the builder sets its own dialect); table, key and field names are written verbatim (callers admit
// only their own names or plain identifiers). An empty built text means there is nothing to
// execute. One owner at a time, no lock; hooks run on the calling task.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sql_builder.h"
#include "db/sql_value.h"

namespace db {

// Statement kinds handed to the before-build hook and to record callbacks.
inline constexpr int kKindUpdate = 1;
inline constexpr int kKindInsert = 2;
inline constexpr int kKindDelete = 3;

class RecUpdateUpbuilder {
 public:
  using BeforeBuild = std::function<bool(RecUpdateUpbuilder& b, int kind)>;
  using SetValueHook = std::function<void(std::string& name, Var& value)>;
  // true: the value is already SQL text and is written as its general text form.
  using ConvertHook = std::function<bool(std::string& name, Var& value)>;

  // Separated by ";" or, when the text holds none, by ",".
  std::string KeyFields;
  std::string Uptablename;
  std::string FieldPrefix;
  std::string FieldSuffix;
  BeforeBuild BeforeBuildFunc;
  SetValueHook OnSetValue;
  ConvertHook OnConvertSQLValueFunc;

  SqlQuoting Quoting() const { return quoting_; }
  void SetQuoting(SqlQuoting q) { quoting_ = q; }

  // "$now$" (after the hook) stores the current local date-time instead.
  RecUpdateUpbuilder& SetValue(std::string name, Var value);
  // Alternating names and values; odd count: Fault("kv Pairs 长度必须是双数"), nothing stored.
  RecUpdateUpbuilder& SetValues(const Vars& pairs);
  // Fewer values than names: Fault("values长度必须大于或者等于fields长度"), nothing stored.
  RecUpdateUpbuilder& SetFieldsAnsValues(const Names& names, const Vars& values);
  RecUpdateUpbuilder& SetFieldsAnsStrValues(const Names& names, const Names& texts);
  // Empty names skipped; filter(name, text) false skips a field, true stores what it left.
  RecUpdateUpbuilder& SetFieldsAnsStrValuesEx(
      const Names& names, const Names& texts,
      const std::function<bool(std::string& name, std::string& text)>& filter);
  RecUpdateUpbuilder& Remove(std::string_view name);
  void Clear() { values_.clear(); }
  std::size_t Count() const { return values_.size(); }
  // nullptr when no value is stored under name.
  const Var* Find(std::string_view name) const;
  const std::vector<std::pair<std::string, Var>>& Values() const { return values_; }

  void SetIgnoreUpdateFields(std::string_view list);
  void SetIgnoreInsertFields(std::string_view list);
  const std::string& IgnoreUpdateFields() const { return ignoreUpFields_; }
  const std::string& IgnoreInsertFields() const { return ingoreInsertFields_; }

  std::string FieldSQLV(std::string_view name) const;
  std::string BuildWhere(std::string_view keys);
  std::string BuildWhereWithAll() const;
  std::string BuildExists(std::string_view fields, std::string_view table, std::string_view keys);
  std::string BuildDelete(std::string_view table, std::string_view keys);
  std::string BuildUpdate(std::string_view table, std::string_view keys);
  std::string BuildUpdateEx() { return BuildUpdate(Uptablename, KeyFields); }
  std::string BuildInsert(std::string_view table);

 private:
  void Store(std::string name, Var value);
  // The value as written into a text, after the raw-value hook when one is set; a raw answer
  // with an absent value writes NULL.
  std::string ValueText(std::string& name, Var& value);

  std::string ignoreUpFields_;
  std::string ingoreInsertFields_;
  std::vector<std::pair<std::string, Var>> values_;
  SqlQuoting quoting_ = SqlQuoting::kStandard;
};

inline RecUpdateUpbuilder NewRecUpdateUpbuilder() { return RecUpdateUpbuilder(); }

// Pieces of a key list: split at ";" when the text holds one, else at ","; not trimmed.
std::vector<std::string_view> SplitKeyList(std::string_view keys);
// A field list normalised: ";" appended unless it already ends with one.
std::string NormalizeFieldList(std::string_view list);
// The list text holds name followed by ";" anywhere (a plain text search).
bool FieldListContains(std::string_view list, std::string_view name);

}  // namespace db
