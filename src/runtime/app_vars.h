#pragma once
// Application variables: a process-wide map of named values that configuration texts refer
// to as placeholders ($$name$$). A variable is a plain value or a FactoryVarFunc that is
// called each time the variable is read. Safe from any thread; value functions run on the
// reader's thread.
#include <any>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/sync_map.h"

namespace runtime {

// A value function: (argument, further arguments) -> value. Only a std::any holding exactly
// this type counts as a value function; anything else is a plain value.
using FactoryVarFunc = std::function<std::any(const std::any& arg, std::span<const std::any> args)>;

// The map itself, made empty on first use.
foundation::SyncMap<std::string, std::any>& AppVarMap();

void RegisterFactoryVar(const std::string& name, std::any value);
void RegisterFactoryVarFunc(const std::string& name, FactoryVarFunc fn);
void UnRegisterFactoryVar(const std::string& name);

// nullopt when the name is not stored; the function's result for a value function; else the
// plain value. Stores nothing.
std::optional<std::any> InvokeFactoryVarFunc(const std::string& name, const std::any& arg = {},
                                             std::span<const std::any> args = {});

// Fills the placeholders open+name+close with the variables' texts. Every occurrence of a
// name is replaced in one step and each name at most once per call; a value's own
// placeholders of other names are filled by later steps. A name that is not stored stays.
// An empty name ("$$$$") ends the filling. Values go in as they are, without escaping.
std::string ReplacePlaceholder(std::string_view text, std::string_view open,
                               std::string_view close);

// For placeholders inside JSON string literals: each value goes in escaped as JSON string
// content (backslash, quote and control characters), so no value can change the structure
// of the text. Inserted values are not searched again for placeholders.
std::string ReplacePlaceholderJSON(std::string_view text, std::string_view open,
                                   std::string_view close);

}  // namespace runtime
