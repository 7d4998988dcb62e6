#pragma once
// Application variables: a process-wide map of named values that configuration texts refer
// to as placeholders ($$name$$). A variable is a plain value or a FactoryVarFunc that is
// called each time the variable is read. Safe from any thread; value functions run on the
// reader's thread.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/super_value.h"
#include "foundation/sync_map.h"

namespace runtime {

// A value function: (argument, further arguments) -> value.
using FactoryVarFunc = std::function<foundation::Var(const foundation::Var& arg,
                                                     std::span<const foundation::Var> args)>;

// How a value function sits in the map: a Var holding this object. Any other value, other
// objects included, is a plain value.
class FactoryVarFuncObject : public foundation::VarObject {
 public:
  explicit FactoryVarFuncObject(FactoryVarFunc fn) : fn_(std::move(fn)) {}
  foundation::Var Call(const foundation::Var& arg, std::span<const foundation::Var> args) const {
    return fn_ ? fn_(arg, args) : foundation::Var();
  }

 private:
  FactoryVarFunc fn_;
};

// The map itself, made empty on first use.
foundation::SyncMap<std::string, foundation::Var>& AppVarMap();

void RegisterFactoryVar(const std::string& name, foundation::Var value);
void RegisterFactoryVarFunc(const std::string& name, FactoryVarFunc fn);
void UnRegisterFactoryVar(const std::string& name);

// nullopt when the name is not stored; the function's result for a value function; else the
// plain value. Stores nothing.
std::optional<foundation::Var> InvokeFactoryVarFunc(const std::string& name,
                                                    const foundation::Var& arg = {},
                                                    std::span<const foundation::Var> args = {});

// Fills the placeholders open+name+close with the variables' texts (GetStrValue, "" for
// values that have none). Every occurrence of a
// name is replaced in one step and each name at most once per call; a value's own
// placeholders of other names are filled by later steps. A name that is not stored stays.
// An empty name ("$$$$") ends the filling. Values go in as they are, without escaping.
// A text whose filling passes kMaxFilledBytes, or takes more than kMaxFilledVars names,
// (values made of other placeholders double at each step) is logged as an error and answered
// unfilled.
std::string ReplacePlaceholder(std::string_view text, std::string_view open,
                               std::string_view close);
// The same filling with its bounds as an error: "应用变量展开超过<n>字节: <text>" or
// "应用变量展开超过<n>个变量: <text>" (the text cut to 80 characters).
inline constexpr std::size_t kMaxFilledBytes = 1 << 20;
inline constexpr std::size_t kMaxFilledVars = 64;
[[nodiscard]] foundation::Result<std::string> FillPlaceholders(std::string_view text,
                                                               std::string_view open,
                                                               std::string_view close);

// For placeholders inside JSON string literals: each value goes in escaped as JSON string
// content (backslash, quote and control characters), so no value can change the structure
// of the text. Inserted values are not searched again for placeholders.
std::string ReplacePlaceholderJSON(std::string_view text, std::string_view open,
                                   std::string_view close);

}  // namespace runtime
