#pragma once
// The values callers hand to key-value senders (SendKVs), read as configuration values.
#include <any>
#include <string>

#include "foundation/super_value.h"

namespace plugin {

// Texts, integers, doubles, booleans and configuration values; anything else is nil.
foundation::Var AnyToVar(const std::any& v);
// A text value; empty for anything else.
std::string AnyKeyText(const std::any& v);

}  // namespace plugin
