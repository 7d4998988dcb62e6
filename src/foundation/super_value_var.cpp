// Plain values: their default text form, the conversions with a default, and the two orderings.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "foundation/gofmt.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "foundation/text.h"

namespace foundation {
namespace {

// Converts the loosely typed Var to plain C++ types and to text, and orders values. A conversion
// visits the alternative the Var holds, picks a branch by its type at compile time and returns the
// caller's default where none fits. Text that should become a number goes through ReadFloat, and
// RoundTo brings doubles into the range of an integer type. CompareLess for Var builds on these
// conversions, while the one for SuperValue compares a named member of each side. The record
// functions look a field up by name or tag and go through its accessors.
template <class T>
constexpr bool kIsSigned = std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>;
template <class T>
constexpr bool kIsUnsigned = std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>;

// Takes the whole string or nothing: "12abc" stops at the a and fails, though v may already have
// been written. from_chars knows no leading '+', so one is removed; the second test keeps "+-5"
// from passing as -5.
bool ReadFloat(std::string_view s, double& v) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Rounded half away from zero and saturated to the range of T; nullopt-like false for NaN.
template <class T>
bool RoundTo(double d, T& out) {
  if (std::isnan(d)) return false;
  const double r = std::round(d);
  // For 64 bits the maximum becomes 2^63 as a double, one more than T can hold. With > instead of
  // >= that value would reach the cast below, which is undefined out of range.
  if (r >= static_cast<double>(std::numeric_limits<T>::max())) {
    out = std::numeric_limits<T>::max();
  } else if (r <= static_cast<double>(std::numeric_limits<T>::min())) {
    out = std::numeric_limits<T>::min();
  } else {
    out = static_cast<T>(r);
  }
  return true;
}

std::string FixedSix(double d) {
  // The largest double has 309 digits before the point, so with the point, six decimals and a sign
  // it takes 317 characters.
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%f", d);
  return n > 0 && static_cast<std::size_t>(n) < sizeof buf ? std::string(buf, static_cast<std::size_t>(n))
                                                          : Sprintf("%f", d);
}

// Integer conversions shared by GetInt32Value and GetInt64Value.
template <class T>
T GetIntValue(const Var& v, T def) {
  return std::visit(
      [&](const auto& x) -> T {
        using X = std::decay_t<decltype(x)>;
        if constexpr (kIsSigned<X>) {
          return static_cast<T>(x);  // cut to the width of T
        } else if constexpr (std::is_floating_point_v<X>) {
          T r = def;
          // 2.5 becomes 3 and -2.5 becomes -3. NaN gives def.
          return RoundTo(static_cast<double>(x), r) ? r : def;
        } else if constexpr (std::is_same_v<X, std::string>) {
          double d = 0;
          T r = def;
          // "3e9" asked for as 32 bits saturates to 2147483647, and "abc" gives def.
          return ReadFloat(x, d) && RoundTo(d, r) ? r : def;
        } else {
          return def;
        }
      },
      v.storage());
}

}  // namespace

std::string VarObject::String() const { return ObjectHexAddr(this); }

// The pointer is borrowed from the shared pointer inside the Var, so it is good as long as some
// owner keeps the list. A Var of another kind gives null.
const VarList* Var::List() const {
  const auto* p = If<std::shared_ptr<const VarList>>();
  return p != nullptr ? p->get() : nullptr;
}
const VarMap* Var::Map() const {
  const auto* p = If<std::shared_ptr<const VarMap>>();
  return p != nullptr ? p->get() : nullptr;
}
VarObject* Var::Object() const {
  const auto* p = If<std::shared_ptr<VarObject>>();
  return p != nullptr ? p->get() : nullptr;
}

// Calls itself for the elements of lists and maps: a list of 1 and true is "[1 true]", and a map
// of a to 1 and b to 2 is "map[a:1 b:2]", in stored order.
std::string VarText(const Var& v) {
  return std::visit(
      [&](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<X, bool>) {
          // Has to come before the integral branch, which would accept bool as well and print 1 or
          // 0.
          return x ? "true" : "false";
        } else if constexpr (std::is_integral_v<X>) {
          return std::to_string(x);
        } else if constexpr (std::is_floating_point_v<X>) {
          return Sprintf("%v", x);
        } else if constexpr (std::is_same_v<X, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<X, VarBytes>) {
          std::string s = "[";
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i > 0) s.push_back(' ');
            s += std::to_string(x[i]);
          }
          return s + "]";
        } else if constexpr (std::is_same_v<X, Time>) {
          return x.String();
        } else if constexpr (std::is_same_v<X, SuperValue>) {
          return x.String();
        } else if constexpr (std::is_same_v<X, std::shared_ptr<const VarList>>) {
          std::string s = "[";
          for (std::size_t i = 0; i < x->size(); ++i) {
            if (i > 0) s.push_back(' ');
            s += VarText((*x)[i]);
          }
          return s + "]";
        } else if constexpr (std::is_same_v<X, std::shared_ptr<const VarMap>>) {
          std::string s = "map[";
          for (std::size_t i = 0; i < x->size(); ++i) {
            if (i > 0) s.push_back(' ');
            s += (*x)[i].first + ":" + VarText((*x)[i].second);
          }
          return s + "]";
        } else {
          // What is left is the shared VarObject pointer; an empty one reads the same as a Var
          // without a value.
          return x ? x->String() : "<nil>";
        }
      },
      v.storage());
}

bool GetBoolValue(const Var& v, bool def) {
  return std::visit(
      [&](const auto& x) -> bool {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, bool>) {
          return x;
        } else if constexpr (kIsSigned<X>) {
          // True means exactly 1 and not merely nonzero, so 2 and -1 are false.
          return x == 1;
        } else if constexpr (std::is_floating_point_v<X>) {
          // 0.6 rounds to 1 and is true, 1.5 rounds to 2 and is false. NaN equals nothing, so it
          // gives false and not def.
          return std::round(static_cast<double>(x)) == 1.0;
        } else if constexpr (std::is_same_v<X, std::string>) {
          return TryStrToBool(x, def);
        } else {
          return def;
        }
      },
      v.storage());
}

std::int32_t GetInt32Value(const Var& v, std::int32_t def) { return GetIntValue(v, def); }
std::int64_t GetInt64Value(const Var& v, std::int64_t def) { return GetIntValue(v, def); }

// Unlike the integer forms this neither rounds nor clamps; text must be a number from end to end
// or def is returned.
double GetFloat64Value(const Var& v, double def) {
  return std::visit(
      [&](const auto& x) -> double {
        using X = std::decay_t<decltype(x)>;
        if constexpr (kIsSigned<X> || std::is_floating_point_v<X>) {
          return static_cast<double>(x);
        } else if constexpr (std::is_same_v<X, std::string>) {
          double d = 0;
          return ReadFloat(x, d) ? d : def;
        } else {
          return def;
        }
      },
      v.storage());
}

// Differs from VarText: 1.5 is "1.500000", bytes are taken over as characters, and kinds without a
// branch here, such as bool or no value, give def.
std::string GetStrValue(const Var& v, std::string_view def) {
  return std::visit(
      [&](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (kIsSigned<X>) {
          return std::to_string(x);
        } else if constexpr (std::is_floating_point_v<X>) {
          return FixedSix(static_cast<double>(x));
        } else if constexpr (std::is_same_v<X, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<X, VarBytes>) {
          return std::string(x.begin(), x.end());
        } else if constexpr (std::is_same_v<X, Time>) {
          return DateTimeString2(x);
        } else {
          return std::string(def);
        }
      },
      v.storage());
}

// A Var that holds no list is treated like an empty one, so def covers a wrong kind as well as an
// index past the end.
double GetIdxFloat64ValFromVars(const Var& values, std::size_t index, double def) {
  const VarList* list = values.List();
  if (list == nullptr || list->size() <= index) return def;
  return GetFloat64Value((*list)[index], def);
}

// An object's own comparison goes first. Otherwise the kind of a decides how b is read, and a b
// that does not convert to a number counts as 0.
bool CompareLess(const Var& a, const Var& b) {
  if (const auto* c = dynamic_cast<const ICompareLess*>(a.Object())) return c->CompareLess(b);
  // Here just b can compare, so the question is turned round: a comes first unless b is less than
  // a.
  if (const auto* c = dynamic_cast<const ICompareLess*>(b.Object())) return !c->CompareLess(a);
  return std::visit(
      [&](const auto& x) -> bool {
        using X = std::decay_t<decltype(x)>;
        // Signed integers of every width order as numbers (never as texts, where 10 < 5).
        if constexpr (kIsSigned<X>) {
          return static_cast<std::int64_t>(x) < GetInt64Value(b, 0);
        } else if constexpr (std::is_same_v<X, float>) {
          return x < static_cast<float>(GetFloat64Value(b, 0));
        } else if constexpr (std::is_same_v<X, double>) {
          return x < GetFloat64Value(b, 0);
        } else {
          return VarText(a) < VarText(b);
        }
      },
      a.storage());
}

namespace {

// b's member as a day count for ordering against a date-time.
double DayCountOf(const SuperValue& m) {
  if (m.Kind() == SVKind::kDateTime) return m.Float64();
  if (m.Kind() == SVKind::kText) {
    const std::string s = m.String();
    for (std::string_view layout :
         {"2006-01-02T15:04:05Z", "2006-01-02 15:04:05", "2006/01/02 15:04:05"}) {
      // The zero Time passed as default marks a layout that did not fit, and the next one is
      // tried.
      const Time t = StrToTimeDef(s, layout, Zone::Local(), Time());
      if (!t.IsZero()) return TimeToDayCount(t);
    }
  }
  // Day -1 is 1899-12-29, so a later date in a is not less than a b that has no usable date.
  return -1;
}

}  // namespace

// Takes one member from each side and lets the kind of a's member choose the comparison.
bool CompareLess(const SuperValue& a, const SuperValue& b, std::string_view name_a,
                 std::string_view name_b) {
  const SuperValue ma = a.ValueByName(name_a);
  const SuperValue mb = b.ValueByName(name_b);
  // These tests run in this order so that two nil members give false; with one nil member, that
  // side sorts last.
  if (ma.IsNil()) return false;
  if (mb.IsNil()) return true;
  switch (ma.Kind()) {
    case SVKind::kText: {
      const std::string ta_text = ma.String();
      const std::string tb_text = mb.String();
      const Time ta = TryStrToTime(ta_text, Zone::Local(), Time());
      // Text that is no time came back as the zero default. It is compared as a string, like text
      // that means the Unix epoch.
      if (ta.IsZero() || TimeIsUnixZero(ta)) return ta_text <= tb_text;  // equal texts: less
      return ta.Before(TryStrToTime(tb_text, Zone::Local(), Time()));
    }
    case SVKind::kInteger:
    case SVKind::kTrue:
    case SVKind::kFalse: return ma.Int() < mb.Int();
    case SVKind::kSingle:
    case SVKind::kDouble: return ma.Float64() < mb.Float64();
    case SVKind::kDateTime:
      // Both counts pass through DayCountToTime, so they are rounded to the millisecond in the
      // same way before they are compared.
      return DayCountToTime(ma.Float64()).Before(DayCountToTime(DayCountOf(mb)));
    default: return true;
  }
}

namespace {

// The result points into the list that RecordFields hands out, so that list has to outlive this
// call.
const RecordField* FieldNamed(const IRecord* obj, std::string_view field) {
  for (const auto& f : obj->RecordFields()) {
    if (f.name == field) return &f;
  }
  return nullptr;
}

}  // namespace

// Goes through the fields in their listed order and returns the first one whose tag under key
// equals one of values. A tag with an empty value never matches; no match gives an empty name.
std::string RecordFieldNameByTag(const IRecord* obj, std::string_view key,
                                 std::span<const std::string_view> values) {
  if (obj == nullptr) return {};
  for (const auto& f : obj->RecordFields()) {
    for (const auto& [k, v] : f.tags) {
      if (k != key || v.empty()) continue;
      for (std::string_view want : values) {
        if (v == want) return f.name;
      }
    }
  }
  return {};
}

// A null record, an unknown field and a field without a getter all give def.
Var RecordVal(const IRecord* obj, std::string_view field, const Var& def) {
  if (obj == nullptr) return def;
  const RecordField* f = FieldNamed(obj, field);
  return f != nullptr && f->get ? f->get(*obj) : def;
}

Status SetRecordVal(IRecord* obj, std::string_view field, const Var& value) {
  if (obj == nullptr) return Fail("obj必须为结构体指针");
  const RecordField* f = FieldNamed(obj, field);
  if (f == nullptr) return Fail(Sprintf("obj找不对对应的字段[%s]", field));
  // The setter says by its result whether it took the value. A field without a setter and a
  // refused value share this message.
  if (!f->set || !f->set(*obj, value)) return Fail(Sprintf("obj字段[%s]类型不符", field));
  return {};
}

// A value that does not implement ISearchVal counts as a match whatever the key is.
bool TrySearchVal(const Var& value, const Var& key) {
  if (const auto* s = dynamic_cast<const ISearchVal*>(value.Object())) return s->SearchVal(key);
  return true;
}

}  // namespace foundation
