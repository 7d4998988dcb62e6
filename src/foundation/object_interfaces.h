#pragma once
// The small interfaces through which an object takes a configuration, answers numbered queries
// and actions, orders or matches itself and shows its fields by name, with the helpers that call
// them only when an object offers them. Interfaces are found with dynamic_cast, so the helpers take any polymorphic type.
//
// Threading: the helpers add none; each implementing object says what it allows.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/error.h"
#include "foundation/super_value.h"

namespace foundation {

// Takes a new configuration; the plug-in loader tries it first.
class IReloadConf {
 public:
  virtual ~IReloadConf() = default;
  virtual Status ReloadConf(const SuperValue& conf) = 0;
};

// A numbered query (codes and arguments are defined by the implementing object).
class IGetValue {
 public:
  virtual ~IGetValue() = default;
  virtual Var GetValue(int code, std::span<const Var> args) = 0;
};

// A numbered text query.
class IGetString {
 public:
  virtual ~IGetString() = default;
  virtual std::string GetString(int code, std::span<const Var> args) = 0;
};

// A numbered action.
class IOperaAction {
 public:
  virtual ~IOperaAction() = default;
  virtual Status OperaAction(int code, std::span<const Var> args) = 0;
};

// Called once after an object has been created and named.
class IOnCreate {
 public:
  virtual ~IOnCreate() = default;
  virtual void OnCreate() = 0;
};

// An object that orders itself against another plain value (see CompareLess).
class ICompareLess {
 public:
  virtual ~ICompareLess() = default;
  virtual bool CompareLess(const Var& other) const = 0;
};

// An object that says whether it matches a search key.
class ISearchVal {
 public:
  virtual ~ISearchVal() = default;
  virtual bool SearchVal(const Var& key) const = 0;
};

// An object with a Close step.
class ICloser {
 public:
  virtual ~ICloser() = default;
  virtual Status Close() = 0;
};

// --- Field access ------------------------------------------------------------------------------

class IRecord;

// One public field of a record type as the field-access calls see it: its name as declared, its
// annotations (key, value) such as the name a serialiser writes it under, and its accessors.
struct RecordField {
  std::string name;
  std::vector<std::pair<std::string, std::string>> tags;
  std::function<Var(const IRecord&)> get;
  // Stores the value; false when the value's type is not the field's.
  std::function<bool(IRecord&, const Var&)> set;
};

// A record whose public fields are reached by name; the table lists them in declaration order.
class IRecord {
 public:
  virtual ~IRecord() = default;
  virtual std::span<const RecordField> RecordFields() const = 0;
};

// A table entry for field `member` of record type R (which derives from IRecord).
template <class R, class T>
RecordField MakeRecordField(std::string name, T R::*member,
                            std::vector<std::pair<std::string, std::string>> tags = {}) {
  return RecordField{
      std::move(name), std::move(tags),
      [member](const IRecord& r) { return Var(dynamic_cast<const R&>(r).*member); },
      [member](IRecord& r, const Var& v) {
        return std::visit(
            [&](const auto& x) -> bool {
              using X = std::decay_t<decltype(x)>;
              constexpr bool same_int =
                  std::is_integral_v<T> && std::is_integral_v<X> && sizeof(X) == sizeof(T) &&
                  std::is_signed_v<X> == std::is_signed_v<T> && !std::is_same_v<X, bool> &&
                  !std::is_same_v<T, bool>;
              if constexpr (std::is_same_v<X, T> || same_int) {
                dynamic_cast<R&>(r).*member = static_cast<T>(x);
                return true;
              } else {
                return false;
              }
            },
            v.storage());
      }};
}

// The name of the first field whose annotation under key is not empty and equals one of values;
// "" when none does or obj is not a record.
std::string RecordFieldNameByTag(const IRecord* obj, std::string_view key,
                                 std::span<const std::string_view> values);
Var RecordVal(const IRecord* obj, std::string_view field, const Var& def);
// Errors: "obj必须为结构体指针" (not a record, or null), "obj找不对对应的字段[%s]", and
// "obj字段[%s]类型不符" for a value of another type.
Status SetRecordVal(IRecord* obj, std::string_view field, const Var& value);

template <class T, class... Values>
  requires std::is_polymorphic_v<T>
std::string GetObjectFieldNameByTag(const T* obj, std::string_view key, const Values&... values) {
  const std::string_view list[] = {std::string_view(values)..., std::string_view()};
  return RecordFieldNameByTag(dynamic_cast<const IRecord*>(obj), key,
                              std::span<const std::string_view>(list, sizeof...(Values)));
}
template <class T>
  requires std::is_polymorphic_v<T>
Var GetObjectVal(const T* obj, std::string_view field, const Var& def) {
  return RecordVal(dynamic_cast<const IRecord*>(obj), field, def);
}
template <class T>
  requires std::is_polymorphic_v<T>
Status SetObjectVal(T* obj, std::string_view field, const Var& value) {
  return SetRecordVal(dynamic_cast<IRecord*>(obj), field, value);
}

// --- Call-if-offered helpers (obj may be nullptr) -------------------------------------------------

// {true, ReloadConf's result} when offered, {false, success} otherwise.
template <class T>
  requires std::is_polymorphic_v<T>
std::pair<bool, Status> TryReloadConf(T* obj, const SuperValue& conf) {
  if (auto* i = dynamic_cast<IReloadConf*>(obj)) return {true, i->ReloadConf(conf)};
  return {false, Status()};
}

// {GetValue's result, true} when offered, {nothing, false} otherwise.
template <class T, class... Args>
  requires std::is_polymorphic_v<T>
std::pair<Var, bool> TryGetValue(T* obj, int code, const Args&... args) {
  auto* i = dynamic_cast<IGetValue*>(obj);
  if (i == nullptr) return {Var(), false};
  if constexpr (sizeof...(Args) == 0) {
    return {i->GetValue(code, {}), true};
  } else {
    const Var list[] = {Var(args)...};
    return {i->GetValue(code, list), true};
  }
}

template <class T, class... Args>
  requires std::is_polymorphic_v<T>
Var TryGetValueDef(T* obj, int code, const Var& def, const Args&... args) {
  auto [v, ok] = TryGetValue(obj, code, args...);
  return ok ? v : def;
}

// GetString's result when offered, "" otherwise.
template <class T, class... Args>
  requires std::is_polymorphic_v<T>
std::string TryGetStringEx(T* obj, int code, const Args&... args) {
  auto* i = dynamic_cast<IGetString*>(obj);
  if (i == nullptr) return {};
  if constexpr (sizeof...(Args) == 0) {
    return i->GetString(code, {});
  } else {
    const Var list[] = {Var(args)...};
    return i->GetString(code, list);
  }
}

// {true, OperaAction's result} when offered, {false, success} otherwise.
template <class T, class... Args>
  requires std::is_polymorphic_v<T>
std::pair<bool, Status> TryOperaAction(T* obj, int code, const Args&... args) {
  auto* i = dynamic_cast<IOperaAction*>(obj);
  if (i == nullptr) return {false, Status()};
  if constexpr (sizeof...(Args) == 0) {
    return {true, i->OperaAction(code, {})};
  } else {
    const Var list[] = {Var(args)...};
    return {true, i->OperaAction(code, list)};
  }
}

template <class T>
  requires std::is_polymorphic_v<T>
void TryOnCreate(T* obj) {
  if (auto* i = dynamic_cast<IOnCreate*>(obj)) i->OnCreate();
}

template <class T>
  requires std::is_polymorphic_v<T>
void TryClose(T* obj) {
  if (auto* i = dynamic_cast<ICloser*>(obj)) (void)i->Close();
}

// SearchVal(key) when the value is an object offering ISearchVal; true otherwise, so that plain
// values match every key.
bool TrySearchVal(const Var& value, const Var& key);

}  // namespace foundation
