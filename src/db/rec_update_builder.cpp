/*
 * Keeps a record as one ordered list of name and value pairs, where a name occurs once, and
 * renders that list as SQL text. The setters run OnSetValue first and then replace or append a
 * pair. The INSERT, UPDATE and DELETE builders run BeforeBuildFunc before they read the list, so
 * the hook can still change the record. Key lists pick the pairs that form the WHERE clause, and
 * the ignore lists drop columns from UPDATE and INSERT. Conversion hooks work on copies, so
 * building leaves the stored pairs as they were.
 */
#include "db/rec_update_builder.h"

#include <algorithm>

#include "foundation/error.h"
#include "foundation/gofmt.h"
#include "foundation/time_text.h"

namespace db {

// The pieces are views into keys, so its text must outlive them. One ";" anywhere makes commas
// ordinary characters: "a;b,c" gives "a" and "b,c". Empty pieces are kept: "id;" gives "id" and
// "", and an empty text gives one empty piece.
std::vector<std::string_view> SplitKeyList(std::string_view keys) {
  const char sep = keys.find(';') != std::string_view::npos ? ';' : ',';
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = keys.find(sep, start);
    out.push_back(keys.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// The closing ";" lets FieldListContains find the last name too, since it searches for the name
// with its terminator: "a;b" becomes "a;b;". An empty list becomes ";".
std::string NormalizeFieldList(std::string_view list) {
  std::string out(list);
  if (out.empty() || out.back() != ';') out += ";";
  return out;
}

bool FieldListContains(std::string_view list, std::string_view name) {
  std::string needle(name);
  needle += ";";
  return list.find(needle) != std::string_view::npos;
}

// Shared by the bulk setters. The hook takes name and value by reference and runs before the
// search, so a name it rewrites decides which pair is replaced.
void RecUpdateUpbuilder::Store(std::string name, Var value) {
  if (OnSetValue) OnSetValue(name, value);
  for (auto& [n, v] : values_) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::move(name), std::move(value));
}

RecUpdateUpbuilder& RecUpdateUpbuilder::SetValue(std::string name, Var value) {
  if (OnSetValue) OnSetValue(name, value);
  // Tested after the hook, so a hook may itself supply "$now$". The bulk setters go through Store,
  // which keeps that text as it is.
  if (const std::string* s = value.If<std::string>(); s != nullptr && *s == "$now$") {
    value = Var(foundation::Now());
  }
  // The hook has run; store without running it a second time.
  for (auto& [n, v] : values_) {
    if (n == name) {
      v = std::move(value);
      return *this;
    }
  }
  values_.emplace_back(std::move(name), std::move(value));
  return *this;
}

RecUpdateUpbuilder& RecUpdateUpbuilder::SetValues(const Vars& pairs) {
  if (pairs.size() % 2 != 0) throw foundation::Fault("kv Pairs 长度必须是双数");
  for (std::size_t i = 0; i < pairs.size(); i += 2) {
    const std::string* name = pairs[i].If<std::string>();
    // A pair whose name is not a text is skipped together with its value, so the following pairs
    // stay aligned.
    if (name == nullptr) continue;
    Store(*name, pairs[i + 1]);
  }
  return *this;
}

RecUpdateUpbuilder& RecUpdateUpbuilder::SetFieldsAnsValues(const Names& names,
                                                           const Vars& values) {
  if (values.size() < names.size()) {
    throw foundation::Fault("values长度必须大于或者等于fields长度");
  }
  // The names set the count; surplus values at the end are ignored.
  for (std::size_t i = 0; i < names.size(); ++i) Store(names[i], values[i]);
  return *this;
}

RecUpdateUpbuilder& RecUpdateUpbuilder::SetFieldsAnsStrValues(const Names& names,
                                                              const Names& texts) {
  if (texts.size() < names.size()) {
    throw foundation::Fault("values长度必须大于或者等于fields长度");
  }
  for (std::size_t i = 0; i < names.size(); ++i) Store(names[i], Var(texts[i]));
  return *this;
}

RecUpdateUpbuilder& RecUpdateUpbuilder::SetFieldsAnsStrValuesEx(
    const Names& names, const Names& texts,
    const std::function<bool(std::string& name, std::string& text)>& filter) {
  if (texts.size() < names.size()) {
    throw foundation::Fault("values长度必须大于或者等于fields长度");
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Copies, because the filter may rewrite both and the caller's lists are const.
    std::string name = names[i];
    std::string text = texts[i];
    if (name.empty()) continue;
    if (filter && !filter(name, text)) continue;
    Store(std::move(name), Var(std::move(text)));
  }
  return *this;
}

RecUpdateUpbuilder& RecUpdateUpbuilder::Remove(std::string_view name) {
  std::erase_if(values_, [&](const auto& p) { return p.first == name; });
  return *this;
}

// The pointer leads into values_, so a later set, Remove or Clear can invalidate it.
const Var* RecUpdateUpbuilder::Find(std::string_view name) const {
  for (const auto& [n, v] : values_) {
    if (n == name) return &v;
  }
  return nullptr;
}

void RecUpdateUpbuilder::SetIgnoreUpdateFields(std::string_view list) {
  ignoreUpFields_ = NormalizeFieldList(list);
}

void RecUpdateUpbuilder::SetIgnoreInsertFields(std::string_view list) {
  ingoreInsertFields_ = NormalizeFieldList(list);
}

std::string RecUpdateUpbuilder::FieldSQLV(std::string_view name) const {
  std::string out = FieldPrefix;
  out += name;
  out += FieldSuffix;
  return out;
}

// The hook may change name and value through the references. Callers therefore pass copies and
// write the field name and test for nil after this call, not before.
std::string RecUpdateUpbuilder::ValueText(std::string& name, Var& value) {
  const bool raw = OnConvertSQLValueFunc && OnConvertSQLValueFunc(name, value);
  if (raw) return value.IsNil() ? "NULL" : GeneralText(value);
  return ToSQLVal(value, quoting_);
}

std::string RecUpdateUpbuilder::BuildWhere(std::string_view keys) {
  std::string out;
  for (std::string_view key : SplitKeyList(keys)) {
    const Var* stored = Find(key);
    // A key with no stored value adds no condition; this also drops the empty piece left by a
    // trailing ";".
    if (stored == nullptr) continue;
    if (!out.empty()) out += " AND ";
    std::string name(key);
    Var value = *stored;
    const std::string text = ValueText(name, value);
    // SQL never finds "=NULL" true, so an absent value needs IS NULL; the computed text goes
    // unused then.
    if (value.IsNil()) {
      out += FieldSQLV(name) + " IS NULL";
    } else {
      out += FieldSQLV(name) + "=" + text;
    }
  }
  return out;
}

// Renders with ToSQLVal directly, so OnConvertSQLValueFunc has no part in this clause.
std::string RecUpdateUpbuilder::BuildWhereWithAll() const {
  std::string out;
  for (const auto& [name, value] : values_) {
    if (!out.empty()) out += " AND ";
    if (value.IsNil()) {
      out += FieldSQLV(name) + " IS NULL";
    } else {
      out += FieldSQLV(name) + "=" + ToSQLVal(value, quoting_);
    }
  }
  return out;
}

std::string RecUpdateUpbuilder::BuildExists(std::string_view fields, std::string_view table,
                                            std::string_view keys) {
  return foundation::Sprintf("select %s from %s where %s", fields, table, BuildWhere(keys));
}

std::string RecUpdateUpbuilder::BuildDelete(std::string_view table, std::string_view keys) {
  if (BeforeBuildFunc) BeforeBuildFunc(*this, kKindDelete);
  // Without key names, every stored pair becomes a condition.
  const std::string where = keys.empty() ? BuildWhereWithAll() : BuildWhere(keys);
  // An empty condition yields no statement, since a DELETE without one would clear the whole
  // table.
  if (where.empty()) return "";
  return foundation::Sprintf("DELETE FROM %s ", table) + " WHERE " + where;
}

// With int64 id 5 and text name "x" stored, table "t", keys "id" and no prefix, suffix or hooks,
// the result is "UPDATE t SET name='x' WHERE id=5".
std::string RecUpdateUpbuilder::BuildUpdate(std::string_view table, std::string_view keys) {
  if (BeforeBuildFunc) BeforeBuildFunc(*this, kKindUpdate);
  const std::vector<std::string_view> pieces = SplitKeyList(keys);
  const std::string where = BuildWhere(keys);
  if (where.empty()) return "";
  std::string sets;
  for (const auto& [stored_name, stored_value] : values_) {
    // Key fields select the row and are not assigned. The match uses the stored name, before the
    // conversion hook can rewrite it.
    if (std::find(pieces.begin(), pieces.end(), stored_name) != pieces.end()) continue;
    if (!ignoreUpFields_.empty() && FieldListContains(ignoreUpFields_, stored_name)) continue;
    if (!sets.empty()) sets += ",";
    std::string name = stored_name;
    Var value = stored_value;
    const std::string text = ValueText(name, value);
    sets += FieldSQLV(name) + "=" + text;
  }
  // Happens when each stored field is a key or ignored: there is nothing to assign.
  if (sets.empty()) return "";
  return foundation::Sprintf("UPDATE %s SET ", table) + sets + " WHERE " + where;
}

std::string RecUpdateUpbuilder::BuildInsert(std::string_view table) {
  if (BeforeBuildFunc) BeforeBuildFunc(*this, kKindInsert);
  std::string columns;
  std::string vals;
  // One flag drives both lists, so columns and values stay paired one to one.
  bool first = true;
  for (const auto& [stored_name, stored_value] : values_) {
    if (!ingoreInsertFields_.empty() && FieldListContains(ingoreInsertFields_, stored_name)) {
      continue;
    }
    std::string name = stored_name;
    Var value = stored_value;
    const std::string text = ValueText(name, value);
    if (!first) {
      columns += ",";
      vals += ",";
    }
    first = false;
    columns += FieldSQLV(name);
    vals += text;
  }
  return foundation::Sprintf("INSERT INTO %s (", table) + columns + ")" + " VALUES(" + vals + ")";
}

}  // namespace db
