#pragma once
// Printf-style formatting with the verbs the system's message texts are written in
// (%v %d %s %q %x %X %f %e %g %t %c %p %T %%, flags "-+ #0", width and precision).
// A missing, extra or mistyped argument never reads garbage: it is written into the
// result in the familiar "%!d(string=x)" / "%!s(MISSING)" / "%!(EXTRA ...)" forms.
// Pure functions; safe from any thread.
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/error.h"

namespace foundation {

// One formatting argument, a view of the caller's value valid for one Sprintf call.
class FmtArg {
 public:
  enum class Kind { kInt, kUint, kFloat, kBool, kString, kBytes, kPointer, kNil };

  template <std::signed_integral T>
    requires(!std::same_as<T, char>)
  FmtArg(T v) : kind_(Kind::kInt), i_(v), type_(SignedName(sizeof(T))) {}  // NOLINT
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T v) : kind_(Kind::kUint), u_(v), type_(UnsignedName(sizeof(T))) {}  // NOLINT
  FmtArg(char c) : kind_(Kind::kInt), i_(static_cast<unsigned char>(c)), type_("uint8") {}  // NOLINT
  FmtArg(bool v) : kind_(Kind::kBool), i_(v ? 1 : 0), type_("bool") {}  // NOLINT
  FmtArg(double v) : kind_(Kind::kFloat), f_(v), type_("float64") {}    // NOLINT
  FmtArg(float v) : kind_(Kind::kFloat), f_(v), type_("float32") {}     // NOLINT
  FmtArg(std::string_view s) : kind_(Kind::kString), s_(s), type_("string") {}  // NOLINT
  FmtArg(const std::string& s) : kind_(Kind::kString), s_(s), type_("string") {}  // NOLINT
  FmtArg(const char* s)  // NOLINT
      : kind_(s ? Kind::kString : Kind::kNil), s_(s ? s : ""), type_("string") {}
  FmtArg(std::span<const std::uint8_t> b)  // NOLINT
      : kind_(Kind::kBytes),
        s_(reinterpret_cast<const char*>(b.data()), b.size()),
        type_("[]uint8") {}
  FmtArg(const Error& e) : kind_(Kind::kString), s_(e.text), type_("*errors.errorString") {}  // NOLINT
  FmtArg(std::nullptr_t) : kind_(Kind::kNil), type_("<nil>") {}  // NOLINT
  FmtArg(const void* p)  // NOLINT
      : kind_(p ? Kind::kPointer : Kind::kNil), u_(reinterpret_cast<std::uintptr_t>(p)),
        type_("pointer") {}
  // Any type with a String() method formats as its text (a Go Stringer).
  template <class T>
    requires requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    }
  FmtArg(const T& v)  // NOLINT
      : kind_(Kind::kString), owned_(v.String()), s_(owned_), type_("string") {}

  FmtArg(const FmtArg&) = delete;
  FmtArg& operator=(const FmtArg&) = delete;

  Kind kind() const { return kind_; }
  std::int64_t AsInt() const { return i_; }
  std::uint64_t AsUint() const { return u_; }
  double AsFloat() const { return f_; }
  std::string_view AsString() const { return s_; }
  std::string_view TypeName() const { return type_; }

 private:
  static const char* SignedName(std::size_t n) {
    return n == 1 ? "int8" : n == 2 ? "int16" : n == 4 ? "int" : "int64";
  }
  static const char* UnsignedName(std::size_t n) {
    return n == 1 ? "uint8" : n == 2 ? "uint16" : n == 4 ? "uint32" : "uint64";
  }

  Kind kind_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double f_ = 0;
  std::string owned_;
  std::string_view s_;
  std::string_view type_;
};

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return SprintfArgs(format, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return SprintfArgs(format, std::span<const FmtArg>(list, sizeof...(Args)));
  }
}

// An Error whose text is formatted (Go's fmt.Errorf).
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return Error{Sprintf(format, args...), 0};
}

// Go's strconv.Quote: a double-quoted literal with escapes for control and invalid bytes.
std::string GoQuote(std::string_view s);

// Go's %v of a float64: the shortest text that reads back the same, in exponent form
// when the decimal exponent is below -4 or at least 6 ("1e+06", "123456.7").
std::string GoFloatText(double v);

}  // namespace foundation
