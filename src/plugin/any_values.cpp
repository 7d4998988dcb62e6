/*
 * Unpacks type-erased values by trying one exact type after another, since the pointer form of
 * std::any_cast neither converts nor throws but gives null on a mismatch.
 */
#include "plugin/any_values.h"

#include <cstdint>
#include <string_view>

namespace plugin {

foundation::Var AnyToVar(const std::any& v) {
  if (const auto* s = std::any_cast<std::string>(&v)) return *s;
  if (const auto* s = std::any_cast<const char*>(&v)) return *s;
  if (const auto* s = std::any_cast<std::string_view>(&v)) return *s;
  // Each integer width needs its own line: an any holding 5 as int64_t fails the int test, and one
  // holding unsigned 5 fails both and ends as nil.
  if (const auto* i = std::any_cast<int>(&v)) return *i;
  if (const auto* i = std::any_cast<std::int64_t>(&v)) return *i;
  if (const auto* d = std::any_cast<double>(&v)) return *d;
  if (const auto* b = std::any_cast<bool>(&v)) return *b;
  if (const auto* sv = std::any_cast<foundation::SuperValue>(&v)) return *sv;
  return {};
}

std::string AnyKeyText(const std::any& v) {
  if (const auto* s = std::any_cast<std::string>(&v)) return *s;
  if (const auto* s = std::any_cast<const char*>(&v)) return *s;
  if (const auto* s = std::any_cast<std::string_view>(&v)) return std::string(*s);
  return {};
}

}  // namespace plugin
