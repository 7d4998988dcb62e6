#pragma once
// The small interfaces through which an object takes a configuration, answers numbered queries
// and actions, and orders or matches itself, with the helpers that call them only when an object
// offers them. Interfaces are found with dynamic_cast, so the helpers take any polymorphic type.
//
// Threading: the helpers add none; each implementing object says what it allows.
#include <span>
#include <string>
#include <type_traits>
#include <utility>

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
