// JSONBuilder and the JSON text of one plain value.
#include "foundation/json_builder.h"

#include <cmath>
#include <cstdio>

#include "foundation/error.h"
#include "foundation/super_value_node.h"

namespace foundation {
namespace {

// One past the last code point, U+10FFFF, so no character reaches the threshold.
constexpr char32_t kKeepUtf8 = 0x110000;  // nothing above ASCII escaped
// With this threshold U+00E9 stays as UTF-8 while U+4E2D is written as an escape.
constexpr char32_t kEscapeFrom0100 = 0x100;

std::string Quoted(std::string_view text) {
  std::string s;
  AppendJsonQuoted(s, text, kKeepUtf8);
  return s;
}

std::string FixedSix(double d) {
  if (!std::isfinite(d)) return "null";  // "%f" of these would not be JSON
  // The longest finite double has 309 integer digits; with sign, point, six decimals and
  // terminator that is 318 bytes, so the text is never cut and n stays below the buffer size.
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%f", d);
  return std::string(buf, static_cast<std::size_t>(n > 0 ? n : 0));
}

}  // namespace

JSONBuilder& JSONBuilder::ObjectBegin() {
  buf_.push_back('{');
  return *this;
}

JSONBuilder& JSONBuilder::ObjectEnd() {
  buf_.push_back('}');
  return *this;
}

JSONBuilder& JSONBuilder::Spliter() {
  buf_.push_back(',');
  return *this;
}

JSONBuilder& JSONBuilder::AddKey(std::string_view name) {
  AppendJsonQuoted(buf_, name, kKeepUtf8);
  buf_.push_back(':');
  return *this;
}

JSONBuilder& JSONBuilder::Add(std::string_view name, const Var& value) {
  AddKey(name);
  buf_ += ToJSONValString(value);
  return *this;
}

JSONBuilder& JSONBuilder::AddEscapeStr(std::string_view name, std::string_view text) {
  AddKey(name);
  AppendJsonQuoted(buf_, text, kEscapeFrom0100);
  return *this;
}

// Separators go only between pairs written by this one call, so a second call on the same object
// needs Spliter() in between.
JSONBuilder& JSONBuilder::AddValues(std::span<const Var> pairs) {
  if (pairs.size() % 2 != 0) throw Fault("kv Pairs 长度必须是双数");
  bool first = true;
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const auto* name = pairs[i].If<std::string>();
    // Skipping before the separator step keeps commas right: (1, "a", "b", 2) gives "b":2 with no
    // leading comma.
    if (name == nullptr) continue;
    if (!first) Spliter();
    first = false;
    Add(*name, pairs[i + 1]);
  }
  return *this;
}

JSONBuilder& JSONBuilder::AddObject(std::span<const Var> pairs) {
  // Tested here as well as in AddValues, so that an odd count faults before the opening brace
  // enters the buffer.
  if (pairs.size() % 2 != 0) throw Fault("kv Pairs 长度必须是双数");
  ObjectBegin();
  AddValues(pairs);
  return ObjectEnd();
}

std::string BuildJSONStringList(std::span<const Var> pairs) {
  JSONBuilder b;
  b.AddObject(pairs);
  return b.String();
}

std::string ToJSONValString(const Var& value) {
  return std::visit(
      [&](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          // bool must be matched ahead of the integral branch, which would accept it too and print
          // 1 or 0.
          return "null";
        } else if constexpr (std::is_same_v<X, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_floating_point_v<X>) {
          // Six decimals are kept: 0.1234567 becomes 0.123457 and 1e-7 becomes 0.000000.
          return FixedSix(static_cast<double>(x));
        } else if constexpr (std::is_integral_v<X>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<X, Time>) {
          return Quoted(DateTimeString2(x));
        } else if constexpr (std::is_same_v<X, std::string>) {
          return Quoted(x);
        } else if constexpr (std::is_same_v<X, SuperValue>) {
          // Goes in as one quoted text, not as a nested object or array.
          return Quoted(x.String());
        } else {
          return Quoted(VarText(value));
        }
      },
      value.storage());
}

}  // namespace foundation
