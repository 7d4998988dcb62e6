#pragma once
// JSONBuilder writes short JSON object texts straight into a byte buffer, without building a
// SuperValue tree. It checks nothing about structure: the caller writes braces, separators and
// pairs in a valid order. Names and text values are always escaped, so the output is valid JSON
// whenever the calls are in a valid order.
//
// Ownership: a builder owns its buffer; it moves but never copies. Not thread-safe.
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/super_value.h"

namespace foundation {

class JSONBuilder {
 public:
  JSONBuilder() { buf_.reserve(256); }
  JSONBuilder(const JSONBuilder&) = delete;
  JSONBuilder& operator=(const JSONBuilder&) = delete;
  JSONBuilder(JSONBuilder&&) = default;
  JSONBuilder& operator=(JSONBuilder&&) = default;

  JSONBuilder& ObjectBegin();  // "{"
  JSONBuilder& ObjectEnd();    // "}"
  JSONBuilder& Spliter();      // ","
  // The quoted name and ":"; the caller appends the value.
  JSONBuilder& AddKey(std::string_view name);
  // The quoted name, ":" and ToJSONValString(value).
  JSONBuilder& Add(std::string_view name, const Var& value);
  // The quoted name, ":" and the text escaped with every character from U+0100 up as \u.
  JSONBuilder& AddEscapeStr(std::string_view name, std::string_view text);
  // Pairs with "," between those written; a pair whose name is not a text is skipped. An odd
  // count raises Fault("kv Pairs 长度必须是双数") before anything is written.
  JSONBuilder& AddValues(std::span<const Var> pairs);
  template <class... Args>
    requires(!(sizeof...(Args) == 1 &&
               (std::is_convertible_v<const Args&, std::span<const Var>> && ...)))
  JSONBuilder& AddValues(const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      return AddValues(std::span<const Var>());
    } else {
      const Var list[] = {Var(args)...};
      return AddValues(std::span<const Var>(list, sizeof...(Args)));
    }
  }
  // "{", AddValues, "}".
  JSONBuilder& AddObject(std::span<const Var> pairs);
  template <class... Args>
    requires(!(sizeof...(Args) == 1 &&
               (std::is_convertible_v<const Args&, std::span<const Var>> && ...)))
  JSONBuilder& AddObject(const Args&... args) {
    ObjectBegin();
    AddValues(args...);
    return ObjectEnd();
  }

  const std::string& Bytes() const { return buf_; }
  const std::string& String() const { return buf_; }

 private:
  std::string buf_;
};

inline JSONBuilder NewJSONBuilder() { return JSONBuilder(); }

// A whole object from name, value pairs.
std::string BuildJSONStringList(std::span<const Var> pairs);
template <class... Args>
std::string BuildJSONString(const Args&... args) {
  JSONBuilder b;
  b.AddObject(args...);
  return b.String();
}

// The JSON text of one plain value: null, true/false, floats as "%f", integers in decimal, times
// as "yyyy-mm-dd hh:mm:ss" in quotes ("" for the zero time), texts escaped in quotes, anything
// else its default text form escaped in quotes.
std::string ToJSONValString(const Var& value);

}  // namespace foundation
