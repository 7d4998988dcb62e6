// The value tree: nodes, lookup by name, path and position, conversions and typed getters,
// configuration callbacks, setters, copying, merging and walking.
#include "foundation/super_value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <list>

#include "foundation/error.h"
#include "foundation/super_value_node.h"
#include "foundation/text.h"

namespace foundation {

// --- Node references ------------------------------------------------------------------------------

void SVNodeDelete(SVNodeHead* n) { delete static_cast<SVNode*>(n); }

// The pointer is borrowed; the reference held by this value is what keeps the node alive.
SVNode* SuperValue::Node() const { return node_.get(); }

namespace {

SVNode* MakeConstant(SVKind k) {
  // Never freed: the constants outlive every tree, including trees freed at exit.
  auto* n = new SVNode(k);
  // Mutable and Retype test this flag before a change in place; without it one setter would alter
  // the null, true or false shared by other trees.
  n->constant = true;
  return n;
}

}  // namespace

// Built on first use by a function-local static, so code that runs during static initialisation
// gets a finished node too, whatever the order of globals across source files.
SVNode* SVNullNode() {
  static SVNode* const n = MakeConstant(SVKind::kNull);
  return n;
}
SVNode* SVTrueNode() {
  static SVNode* const n = MakeConstant(SVKind::kTrue);
  return n;
}
SVNode* SVFalseNode() {
  static SVNode* const n = MakeConstant(SVKind::kFalse);
  return n;
}

// Recursive copy that shares nothing changeable with n. Constants are returned as they are, since
// they are not changed in place, while a node reachable twice in the source becomes two separate
// copies. An empty reference inside a container stays empty in the copy, so callers that want a
// null there put it in themselves.
SVNodeRef DeepCopy(const SVNode* n) {
  if (n == nullptr) return {};
  if (n->constant) return SVNodeRef(const_cast<SVNode*>(n));
  SVNodeRef c = NewNode(n->kind);
  SVNode* d = c.get();
  switch (n->kind) {
    case SVKind::kObject:
      d->u.members.reserve(n->u.members.size());
      for (const auto& m : n->u.members) d->u.members.push_back({m.name, DeepCopy(m.value.get())});
      break;
    case SVKind::kArray:
      d->u.items.reserve(n->u.items.size());
      for (const auto& it : n->u.items) d->u.items.push_back(DeepCopy(it.get()));
      break;
    case SVKind::kText:
    case SVKind::kBinary: d->u.text = n->u.text; break;
    case SVKind::kInteger: d->u.i = n->u.i; break;
    case SVKind::kSingle: d->u.f = n->u.f; break;
    case SVKind::kDouble:
    case SVKind::kDateTime: d->u.d = n->u.d; break;
    default: break;
  }
  return c;
}

namespace {

// --- Small readers ------------------------------------------------------------------------------

// An optional "-" and decimal digits only.
bool IsIntegerText(std::string_view s) {
  // A lone "-" is left empty by this and refused by the next test.
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An integer text within the signed 64-bit range.
bool ReadIntegerText(std::string_view s, std::int64_t& v) {
  // from_chars reports an overflow in its error code, so "9223372036854775808" is refused rather
  // than cut. Leading zeros pass: "007" reads as 7, and "-0" reads as 0.
  if (!IsIntegerText(s)) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Decimal notation with an optional sign, fraction and exponent, or inf/infinity/nan in any case.
template <class F>
bool ReadFloatText(std::string_view s, F& v) {
  // from_chars takes no leading "+", so it is removed here; the inner test keeps "+-5" from then
  // reading as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The whole text must be used up, so "1.5x" fails here, and so does a number outside F's range,
  // such as "1e39" for a float.
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Cuts toward zero and clamps at the ends: -2.9 gives -2 and 1e19 gives 9223372036854775807. The
// upper literal rounds to 2^63 as a double, one past the largest int64, so what passes both tests
// fits the cast; a cast from outside the range would be undefined behaviour. NaN fails both
// comparisons, which is why it is caught first.
std::int64_t TruncToInt64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// Folds ASCII letters only: "TRUE" and "tRuE" match, while "1", "yes" and " true" do not.
bool EqualsFoldTrue(std::string_view s) {
  if (s.size() != 4) return false;
  static constexpr char kTrue[] = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

// --- Node conversions ---------------------------------------------------------------------------

std::int64_t NodeInt(const SVNode* n) {
  // There is no error result: a missing node, a container, null, false, bytes and a text that is
  // not wholly an integer all read as 0, so "abc" and "0" look the same to the caller. The text
  // "12.7" gives 0, while the number 12.7 gives 12.
  if (n == nullptr) return 0;
  switch (n->kind) {
    case SVKind::kText: {
      std::int64_t v = 0;
      return ReadIntegerText(n->u.text, v) ? v : 0;
    }
    case SVKind::kInteger: return n->u.i;
    case SVKind::kSingle: return TruncToInt64(n->u.f);
    case SVKind::kDouble:
    case SVKind::kDateTime: return TruncToInt64(n->u.d);
    case SVKind::kTrue: return 1;
    default: return 0;
  }
}

double NodeFloat(const SVNode* n) {
  if (n == nullptr) return 0;
  switch (n->kind) {
    case SVKind::kText: {
      double v = 0;
      return ReadFloatText(n->u.text, v) ? v : 0;
    }
    // Integers beyond 2^53 can lose their low digits in a double, so NodesEqual does not come this
    // way for two integers.
    case SVKind::kInteger: return static_cast<double>(n->u.i);
    case SVKind::kSingle: return n->u.f;
    case SVKind::kDouble:
    case SVKind::kDateTime: return n->u.d;
    case SVKind::kTrue: return 1;
    default: return 0;
  }
}

// A text is parsed straight to float instead of through NodeFloat. That avoids rounding twice, and
// a text beyond float's range, such as "1e39", reads as 0 instead of being narrowed from a double.
float NodeFloat32(const SVNode* n) {
  if (n != nullptr && n->kind == SVKind::kText) {
    float v = 0;
    return ReadFloatText(n->u.text, v) ? v : 0;
  }
  if (n != nullptr && n->kind == SVKind::kSingle) return n->u.f;
  return static_cast<float>(NodeFloat(n));
}

// Numbers are true only above zero, so -1 and NaN are false. A text is true only when it spells
// "true", so the text "1" is false here; the typed getters read texts with TryStrToBool instead.
bool NodeBool(const SVNode* n) {
  if (n == nullptr) return false;
  switch (n->kind) {
    case SVKind::kInteger: return n->u.i > 0;
    case SVKind::kSingle: return n->u.f > 0;
    case SVKind::kDouble:
    case SVKind::kDateTime: return n->u.d > 0;
    case SVKind::kText: return EqualsFoldTrue(n->u.text);
    case SVKind::kTrue: return true;
    default: return false;
  }
}

// The time conversion of the typed getters.
Time NodeAsDateTime(const SVNode* n, const Time& def) {
  if (n == nullptr) return def;
  switch (n->kind) {
    case SVKind::kText: return TryStrToTime(n->u.text, def.Location(), def);
    // Integers count Unix seconds, the form SetKeyValue stores a Time in, while single, double and
    // date-time nodes count days.
    case SVKind::kInteger: return LocationCopy(Time::FromUnix(n->u.i, 0, Zone::UTC()), def);
    case SVKind::kSingle: return DayCountToTime(n->u.f);
    case SVKind::kDouble:
    case SVKind::kDateTime: return DayCountToTime(n->u.d);
    // Null, booleans, bytes and containers are present but have no time reading: they give this
    // fixed time, not def.
    default: return DayCountToTime(-1);
  }
}

// The time of a node for equality tests: texts read, date-times given, all else the default.
Time NodeToDateTime(const SVNode* n, const Time& def) {
  if (n == nullptr) return def;
  if (n->kind == SVKind::kText) return TryStrToTime(n->u.text, def.Location(), def);
  if (n->kind == SVKind::kDateTime) return DayCountToTime(n->u.d);
  // Numbers end here too, so in NodeEqualsVar an integer node compares as the default Time and not
  // as Unix seconds.
  return def;
}

// A container becomes its text and a single widens to double, so callers that look at the type of
// the result, as CheckSetValue does, see these forms and not the node's own kind. A null node and
// a missing node both give nil.
Var NodeToVar(const SVNode* n) {
  if (n == nullptr) return {};
  switch (n->kind) {
    case SVKind::kObject:
    case SVKind::kArray: {
      std::string s;
      s.reserve(256);
      SVWrite(s, n, {.mode = SVTextMode::kPlain, .json_dates = false, .indented = false});
      return s;
    }
    case SVKind::kInteger: return n->u.i;
    case SVKind::kSingle: return static_cast<double>(n->u.f);
    case SVKind::kDouble: return n->u.d;
    case SVKind::kDateTime: return DayCountToTime(n->u.d);
    case SVKind::kBinary: return VarBytes(n->u.text.begin(), n->u.text.end());
    case SVKind::kNull: return {};
    case SVKind::kTrue: return true;
    case SVKind::kFalse: return false;
    case SVKind::kText: return n->u.text;
  }
  return {};
}

// --- Lookup -----------------------------------------------------------------------------------

SVNode* Child(const SVNode* n, std::string_view comp) {
  if (n == nullptr) return nullptr;
  if (n->kind == SVKind::kObject) {
    // Searched in stored order with the first match winning, so a lookup takes time in proportion
    // to the object's size.
    for (const auto& m : n->u.members) {
      if (m.name == comp) return m.value.get();
    }
    return nullptr;
  }
  if (n->kind == SVKind::kArray) {
    std::int64_t i = 0;
    // An array takes its position as text: "0" is the first item. "-1", "x" and a position past
    // the end are simply not found.
    if (!ReadIntegerText(comp, i) || i < 0 || i >= static_cast<std::int64_t>(n->u.items.size())) {
      return nullptr;
    }
    return n->u.items[static_cast<std::size_t>(i)].get();
  }
  return nullptr;
}

// Each turn cuts one component off the front and steps into it: "list.0.name" goes to the member
// "list", then its first item, then that item's "name". A name that itself holds a dot cannot be
// reached this way; ValueByName and ValueByPathEx can reach it.
SVNode* FindPath(const SVNode* n, std::string_view path) {
  // Empty components are kept: "a..b" has three, "" has one.
  SVNode* cur = const_cast<SVNode*>(n);
  for (;;) {
    const std::size_t dot = path.find('.');
    // With no dot left, substr(0, npos) is the whole remaining path, so the last component needs
    // no case of its own.
    cur = Child(cur, path.substr(0, dot));
    if (cur == nullptr || dot == std::string_view::npos) return cur;
    path.remove_prefix(dot + 1);
  }
}

// On an object the position counts members in stored order, so it shifts when an earlier member is
// removed.
SVNode* AtPosition(const SVNode* n, std::int64_t pos) {
  if (n == nullptr || pos < 0) return nullptr;
  if (n->kind == SVKind::kArray) {
    return pos < static_cast<std::int64_t>(n->u.items.size())
               ? n->u.items[static_cast<std::size_t>(pos)].get()
               : nullptr;
  }
  if (n->kind == SVKind::kObject) {
    return pos < static_cast<std::int64_t>(n->u.members.size())
               ? n->u.members[static_cast<std::size_t>(pos)].value.get()
               : nullptr;
  }
  return nullptr;
}

// The value refers to the same node, not to a copy. Changes made through it show in the tree, and
// the node lives on while the value is held, even if the tree lets go of it.
SuperValue Wrap(SVNode* n) { return n == nullptr ? SuperValue() : SuperValue(SVNodeRef(n)); }

// A node that may be changed in place: present and not one of the shared constants.
SVNode* Mutable(const SuperValue& v) {
  // Setters take a null result to mean there is nothing to do, so writing through a nil value or
  // one that holds a shared constant changes nothing and raises no error.
  SVNode* n = v.Node();
  return n == nullptr || n->constant ? nullptr : n;
}

// The slot holds a node of kind k afterwards, changed in place when it can be.
SVNode* Retype(SVNodeRef& slot, SVKind k) {
  // A constant is replaced by a new node because other trees share it. Any other node keeps its
  // identity, so values that already refer to it see the new kind and content.
  if (!slot || slot.get()->constant) {
    slot = NewNode(k);
  } else {
    slot.get()->SetKind(k);
  }
  return slot.get();
}

// Member placement: on an array an integer name other than -1 addresses an item (appending when
// out of range); otherwise the node becomes an object and the member is found or appended.
SVNodeRef& PlaceMember(SVNode* n, std::string_view name) {
  // On a three-item array "1" gives the second item, while "7" and "-5" both append a fourth; the
  // gap up to 7 is not filled. "-1" falls through and turns the array into an object.
  if (n->kind == SVKind::kArray && IsIntegerText(name) && name != "-1") {
    std::int64_t i = -1;
    auto& items = n->u.items;
    if (ReadIntegerText(name, i) && i >= 0 && i < static_cast<std::int64_t>(items.size())) {
      return items[static_cast<std::size_t>(i)];
    }
    items.emplace_back();
    return items.back();
  }
  if (n->kind != SVKind::kObject) n->SetKind(SVKind::kObject);
  if (SVMember* m = n->FindMember(name)) return m->value;
  n->u.members.push_back({std::string(name), SVNodeRef()});
  // The reference points into the vector and holds only until the container next grows or changes
  // kind, so callers fill the slot at once.
  return n->u.members.back().value;
}

// Item placement: the node becomes an array; a position below 0 or past the end appends.
SVNodeRef& PlaceItem(SVNode* n, std::int64_t pos) {
  if (n->kind != SVKind::kArray) n->SetKind(SVKind::kArray);
  auto& items = n->u.items;
  if (pos < 0 || pos >= static_cast<std::int64_t>(items.size())) {
    items.emplace_back();
    return items.back();
  }
  return items[static_cast<std::size_t>(pos)];
}

// A nested value (map entry, list element, record field) as a node; null ref when the value
// has no node form.
SVNodeRef NestedNode(const Var& v);

// The signed 64-bit field serves all integer types, so an unsigned value above the int64 maximum
// wraps to a negative one.
template <class T>
void SetIntegerSlot(SVNodeRef& slot, T v) {
  Retype(slot, SVKind::kInteger)->u.i = static_cast<std::int64_t>(v);
}

// An element without a node form still takes a place, as null, so that later elements keep their
// positions. FillObject leaves such a member out instead, since names do not depend on their
// neighbours.
void FillArray(SVNode* n, const VarList& list) {
  for (const auto& e : list) {
    SVNodeRef c = NestedNode(e);
    n->u.items.push_back(c ? std::move(c) : ConstNode(SVKind::kNull));
  }
}

void FillObject(SVNode* n, const VarMap& map) {
  for (const auto& [k, e] : map) {
    SVNodeRef c = NestedNode(e);
    if (c) n->u.members.push_back({k, std::move(c)});
  }
}

// Sets the slot from a scalar, text, bytes, list or map value; returns false for values that
// have no node form here (the caller handles times, SuperValues and floats by its own rules).
bool SetCommon(SVNodeRef& slot, const Var& v) {
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        // bool has to be tested before the integer branch, because std::is_integral holds for bool
        // too and true would be stored as the number 1. The constant is assigned to the slot and
        // not written into the node it held.
        if constexpr (std::is_same_v<T, bool>) {
          slot = ConstNode(x ? SVKind::kTrue : SVKind::kFalse);
          return true;
        } else if constexpr (std::is_integral_v<T>) {
          SetIntegerSlot(slot, x);
          return true;
        } else if constexpr (std::is_same_v<T, std::string>) {
          Retype(slot, SVKind::kText)->u.text = x;
          return true;
        } else if constexpr (std::is_same_v<T, VarBytes>) {
          Retype(slot, SVKind::kBinary)->u.text.assign(x.begin(), x.end());
          return true;
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const VarList>>) {
          FillArray(Retype(slot, SVKind::kArray), *x);
          return true;
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const VarMap>>) {
          FillObject(Retype(slot, SVKind::kObject), *x);
          return true;
        } else {
          // Nil, floats, times, SuperValues and VarObjects end here with the slot untouched.
          return false;
        }
      },
      v.storage());
}

// Values inside lists and maps keep a kind of their own: a Time is stored as a date-time day count
// and a float as a single. SetKeyValue, given the same values directly, stores Unix seconds and a
// double. A SuperValue is linked, not copied.
SVNodeRef NestedNode(const Var& v) {
  if (v.IsNil()) return ConstNode(SVKind::kNull);
  if (const auto* sv = v.If<SuperValue>()) {
    return sv->IsNil() ? ConstNode(SVKind::kNull) : SVNodeRef(sv->Node());
  }
  SVNodeRef slot;
  if (const auto* t = v.If<Time>()) {
    Retype(slot, SVKind::kDateTime)->u.d = TimeToDayCount(*t);
  } else if (const auto* f = v.If<float>()) {
    Retype(slot, SVKind::kSingle)->u.f = *f;
  } else if (const auto* d = v.If<double>()) {
    Retype(slot, SVKind::kDouble)->u.d = *d;
  } else {
    // For a VarObject this does nothing, and the slot that stays empty is the null reference
    // FillArray and FillObject test for.
    SetCommon(slot, v);
  }
  return slot;
}

// Whether SetKeyValue changes anything for this value.
bool HasMemberForm(const Var& v) {
  // Asked before a member is placed, because PlaceMember would already have appended an empty slot
  // or turned the node into an object.
  if (v.IsNil() || v.Is<std::shared_ptr<VarObject>>()) return false;
  if (const auto* sv = v.If<SuperValue>()) return !sv->IsNil();
  return true;
}

// --- Equality -----------------------------------------------------------------------------------

bool IsNumberKind(SVKind k) {
  return k == SVKind::kInteger || k == SVKind::kSingle || k == SVKind::kDouble;
}

// Two missing nodes are equal, but a missing node and a null node are not. Numbers compare across
// kinds, so 1 equals 1.0. Bytes equal nothing, themselves included, so MergeArrays appends them
// each time.
bool NodesEqual(const SVNode* a, const SVNode* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (IsNumberKind(a->kind) && IsNumberKind(b->kind)) {
    // Two integers are compared exactly, because as doubles 9007199254740993 and 9007199254740992
    // would be the same number.
    if (a->kind == SVKind::kInteger && b->kind == SVKind::kInteger) return a->u.i == b->u.i;
    return NodeFloat(a) == NodeFloat(b);
  }
  if (a->kind != b->kind) return false;
  switch (a->kind) {
    case SVKind::kText: return a->u.text == b->u.text;
    case SVKind::kDateTime: return a->u.d == b->u.d;
    case SVKind::kNull:
    case SVKind::kTrue:
    case SVKind::kFalse: return true;
    case SVKind::kObject: {
      const auto& x = a->u.members;
      const auto& y = b->u.members;
      if (x.size() != y.size()) return false;
      // Members are compared place by place, so {"a":1,"b":2} and {"b":2,"a":1} count as
      // different.
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i].name != y[i].name || !NodesEqual(x[i].value.get(), y[i].value.get())) {
          return false;
        }
      }
      return true;
    }
    case SVKind::kArray: {
      const auto& x = a->u.items;
      const auto& y = b->u.items;
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!NodesEqual(x[i].get(), y[i].get())) return false;
      }
      return true;
    }
    default: return false;
  }
}

// Equality of a node and a plain value, by the value's type.
bool NodeEqualsVar(const SVNode* n, const Var& v) {
  // Nil matches a missing node only; a node holding null is present and does not match it.
  if (n == nullptr || v.IsNil()) return n == nullptr && v.IsNil();
  // The type of v picks how the node is converted: a text node "12" equals both the number 12 and
  // the text "12". A text that is not a number converts to 0 and so equals the number 0.
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return NodeBool(n) == x;
        } else if constexpr (std::is_same_v<T, double>) {
          return NodeFloat(n) == x;
        } else if constexpr (std::is_same_v<T, float>) {
          return NodeFloat32(n) == x;
        } else if constexpr (std::is_integral_v<T>) {
          return NodeInt(n) == static_cast<std::int64_t>(x);
        } else if constexpr (std::is_same_v<T, Time>) {
          return NodeToDateTime(n, Time()) == x;
        } else if constexpr (std::is_same_v<T, SuperValue>) {
          // Two trees are compared by their rendered text, where SameTypeEqual asks whether both
          // are the same node.
          return SVNodeText(n) == x.String();
        } else if constexpr (std::is_same_v<T, std::string>) {
          return SVNodeText(n) == x;
        } else {
          return false;
        }
      },
      v.storage());
}

// Plain values compared by CheckSetValue: same type and equal; lists, maps, objects and bytes
// never compare equal.
bool SameTypeEqual(const Var& a, const Var& b) {
  // With equal indexes b holds the same type as x, so the If<T> calls below cannot give null.
  if (a.storage().index() != b.storage().index()) return false;
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return true;
        } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                             std::is_same_v<T, Time>) {
          return x == *b.template If<T>();
        } else if constexpr (std::is_same_v<T, SuperValue>) {
          return x.SameNode(*b.template If<T>());
        } else {
          return false;
        }
      },
      a.storage());
}

// Splits at ";", keeping empty parts.
std::vector<std::string_view> SplitSemicolon(std::string_view list) {
  // The parts are views into list and must not outlive its text. "a;;b" gives three parts, the
  // middle one empty, and "" gives one empty part.
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t p = list.find(';');
    parts.push_back(list.substr(0, p));
    if (p == std::string_view::npos) return parts;
    list.remove_prefix(p + 1);
  }
}

}  // namespace

// --- Construction ---------------------------------------------------------------------------------

SuperValue NewSVObject() { return SuperValue(NewNode(SVKind::kObject)); }
SuperValue NewSVArray() { return SuperValue(NewNode(SVKind::kArray)); }
// Shares the node it is given, as Wrap does; a null pointer gives a nil value.
SuperValue NewSVFromVal(SVNode* node) { return Wrap(node); }

// A nil value and a null node both report kNull, so the kind alone does not tell whether a node is
// there.
SVKind SuperValue::Kind() const { return node_ ? node_.get()->kind : SVKind::kNull; }

// The copy is independent except for constants: a clone of a value holding true still refers to
// the shared node and cannot be changed in place.
SuperValue SuperValue::Clone() const { return SuperValue(DeepCopy(Node())); }

// Empties the content but keeps the kind, so an object stays an object with no members. Numbers
// and date-times keep their values.
void SuperValue::Reset() {
  SVNode* n = Mutable(*this);
  if (n == nullptr) return;
  switch (n->kind) {
    case SVKind::kObject: n->u.members.clear(); break;
    case SVKind::kArray: n->u.items.clear(); break;
    case SVKind::kText:
    case SVKind::kBinary: n->u.text.clear(); break;
    default: break;
  }
}

// Lays a value over this node. A map sets its members one by one through SetKeyValue, which keeps
// members it does not name and skips nil values. A list overwrites from the first item on and
// keeps the tail: [8,9] over [1,2,3] gives [8,9,3]. An empty map leaves the kind as it was, while
// an empty list still makes an array.
void SuperValue::From(const Var& value) {
  SVNode* n = Mutable(*this);
  if (n == nullptr) return;
  if (const VarMap* map = value.Map()) {
    for (const auto& [k, v] : *map) SetKeyValue(k, v);
    return;
  }
  if (const VarList* list = value.List()) {
    if (n->kind != SVKind::kArray) n->SetKind(SVKind::kArray);
    for (std::size_t i = 0; i < list->size(); ++i) {
      SVNodeRef c = NestedNode((*list)[i]);
      if (!c) c = ConstNode(SVKind::kNull);
      if (i < n->u.items.size()) {
        n->u.items[i] = std::move(c);
      } else {
        n->u.items.push_back(std::move(c));
      }
    }
    return;
  }
  // Unsigned 8-bit and word-size integers and texts set the node itself; other values do not.
  if (const auto* u8 = value.If<std::uint8_t>()) {
    n->SetKind(SVKind::kInteger);
    n->u.i = *u8;
  } else if (const auto* u64 = value.If<std::uint64_t>()) {
    n->SetKind(SVKind::kInteger);
    n->u.i = static_cast<std::int64_t>(*u64);
  } else if (const auto* s = value.If<std::string>()) {
    n->SetKind(SVKind::kText);
    n->u.text = *s;
  }
}

// --- Lookup ---------------------------------------------------------------------------------------

SuperValue SuperValue::ValueByName(std::string_view name) const { return Wrap(Child(Node(), name)); }

SuperValue SuperValue::ValueByPath(std::string_view path) const {
  return Wrap(FindPath(Node(), path));
}

// Takes the components already split, so a name that holds a dot can be reached. With no
// components the result is this value's own node.
SuperValue SuperValue::ValueByPathEx(std::span<const std::string_view> components) const {
  SVNode* cur = Node();
  for (auto c : components) {
    cur = Child(cur, c);
    if (cur == nullptr) return {};
  }
  return Wrap(cur);
}

SuperValue SuperValue::ValueByIndex(std::int64_t position) const {
  return Wrap(AtPosition(Node(), position));
}

// The pointer is borrowed and holds only as long as something keeps that node; the other lookups
// return a value that keeps it alive.
SVNode* SuperValue::innerFindByPath(std::string_view path) const { return FindPath(Node(), path); }

namespace {

// One step of ForceByPath: the member (or item) comp of n, given kind k; containers of the wanted
// kind are stepped into as they are (for inner steps any container serves).
SVNode* ForceStep(SVNode* n, std::string_view comp, SVKind k, bool any_container) {
  SVNodeRef* slot = nullptr;
  std::int64_t idx = -1;
  // Only an array reads the component as a position. On an object "0" is a plain member name, so
  // forcing "a.0" on an empty object builds {"a":{"0":{}}} and no array.
  if (n->kind == SVKind::kArray && ReadIntegerText(comp, idx) && idx >= 0) {
    auto& items = n->u.items;
    if (idx < static_cast<std::int64_t>(items.size())) {
      slot = &items[static_cast<std::size_t>(idx)];
    } else {
      // A position past the end appends a single item, so "9" on an empty array makes item 0.
      items.emplace_back();
      slot = &items.back();
    }
  } else {
    // An array given a name or a negative number comes here as well and becomes an object.
    // PlaceMember differs: it appends for a negative number other than -1.
    if (n->kind != SVKind::kObject) n->SetKind(SVKind::kObject);
    if (SVMember* m = n->FindMember(comp)) {
      slot = &m->value;
    } else {
      n->u.members.push_back({std::string(comp), SVNodeRef()});
      slot = &n->u.members.back().value;
    }
  }
  SVNode* cur = slot->get();
  // An inner step keeps an array it meets, so "list.0.x" passes through the list. The last step
  // needs the exact kind, and a node of another kind there is retyped.
  if (cur != nullptr && !cur->constant &&
      (cur->kind == k || (any_container && cur->IsContainer()))) {
    return cur;
  }
  return Retype(*slot, k);
}

// Walks down the path and creates what is missing: a new inner node is an object, and only the
// last gets last_kind. The result is not a constant, since ForceStep replaces those, so the caller
// can change it in place.
SVNode* Force(SVNode* n, std::string_view path, SVKind last_kind) {
  for (;;) {
    const std::size_t dot = path.find('.');
    if (dot == std::string_view::npos) return ForceStep(n, path, last_kind, false);
    n = ForceStep(n, path.substr(0, dot), SVKind::kObject, true);
    path.remove_prefix(dot + 1);
  }
}

}  // namespace

// Returns a live handle, so what is written to it lands in this tree. Nil comes back only when
// this value is nil or holds a shared constant.
SuperValue SuperValue::ForceByPath(std::string_view path) {
  SVNode* n = Mutable(*this);
  return n == nullptr ? SuperValue() : Wrap(Force(n, path, SVKind::kObject));
}

// An array already at the path is kept with its items; a node of another kind there is turned into
// an array.
SuperValue SuperValue::ForceArrayByPath(std::string_view path) {
  SVNode* n = Mutable(*this);
  return n == nullptr ? SuperValue() : Wrap(Force(n, path, SVKind::kArray));
}

bool SuperValue::Exists(std::string_view name) const { return Child(Node(), name) != nullptr; }
bool SuperValue::ExistsByPath(std::string_view path) const {
  return FindPath(Node(), path) != nullptr;
}

// An empty result can mean an array, a position out of range or a member whose name is itself
// empty; IsObject and Count tell these apart.
std::string SuperValue::KeyNameByIndex(std::int64_t position) const {
  const SVNode* n = Node();
  if (n == nullptr || n->kind != SVKind::kObject || position < 0 ||
      position >= static_cast<std::int64_t>(n->u.members.size())) {
    return {};
  }
  return n->u.members[static_cast<std::size_t>(position)].name;
}

// Nil, null, scalars and empty containers all count 0, so this does not show whether the value is
// a container.
std::int64_t SuperValue::Count() const {
  const SVNode* n = Node();
  if (n == nullptr) return 0;
  if (n->kind == SVKind::kObject) return static_cast<std::int64_t>(n->u.members.size());
  if (n->kind == SVKind::kArray) return static_cast<std::int64_t>(n->u.items.size());
  return 0;
}

bool SuperValue::IsObject() const { return Kind() == SVKind::kObject && node_; }
bool SuperValue::IsArray() const { return Kind() == SVKind::kArray; }
bool SuperValue::IsString() const { return Kind() == SVKind::kText; }

// --- Conversions ----------------------------------------------------------------------------------

std::string SuperValue::String() const { return SVNodeText(Node()); }
std::int64_t SuperValue::Int() const { return NodeInt(Node()); }
float SuperValue::Float32() const { return NodeFloat32(Node()); }
double SuperValue::Float64() const { return NodeFloat(Node()); }
bool SuperValue::Bool() const { return NodeBool(Node()); }
Time SuperValue::DateTime() const { return NodeAsDateTime(Node(), Time()); }
Var SuperValue::Variant() const { return NodeToVar(Node()); }
Var SuperValue::VarByName(std::string_view name) const { return NodeToVar(Child(Node(), name)); }
Var SuperValue::VarByPath(std::string_view path) const { return NodeToVar(FindPath(Node(), path)); }
Var SuperValue::VarByIdx(std::int64_t position) const {
  return NodeToVar(AtPosition(Node(), position));
}

// --- Typed getters --------------------------------------------------------------------------------

namespace {

// def replaces a missing node only: a member that holds an empty text gives that empty text.
std::string StringOf(const SVNode* n, std::string_view def) {
  return n == nullptr ? std::string(def) : SVNodeText(n);
}

// Texts are read within the 32-bit range while numbers keep all 64 bits: the text "3000000000"
// gives def, but the number 3000000000 comes back whole. AsInt64Of is the reader for longer texts.
std::int64_t AsIntOf(const SVNode* n, std::int64_t def) {
  if (n == nullptr) return def;
  if (n->kind == SVKind::kText) {
    std::string_view s = n->u.text;
    // from_chars takes no "+", so it is cut off here: "+5" gives 5, while "+" alone and "+-5" give
    // def.
    const bool plus = !s.empty() && s[0] == '+';
    if (plus) s.remove_prefix(1);
    if (s.empty() || (plus && s[0] == '-')) return def;
    std::int32_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && ptr == s.data() + s.size() ? v : def;
  }
  return NodeInt(n);
}

// def serves missing nodes and texts. Null, false and containers are present, so they give 0
// through NodeInt.
std::int64_t AsInt64Of(const SVNode* n, std::int64_t def) {
  if (n == nullptr) return def;
  if (n->kind == SVKind::kText) return StrToInt64Def(n->u.text, def);
  return NodeInt(n);
}

// A text that is not a number gives def here, where NodeFloat32 alone would give 0.
float AsFloat32Of(const SVNode* n, float def) {
  if (n == nullptr) return def;
  if (n->kind == SVKind::kText) {
    float v = 0;
    return ReadFloatText(n->u.text, v) ? v : def;
  }
  return NodeFloat32(n);
}

double AsFloat64Of(const SVNode* n, double def) {
  if (n == nullptr) return def;
  if (n->kind == SVKind::kText) {
    double v = 0;
    return ReadFloatText(n->u.text, v) ? v : def;
  }
  return NodeFloat(n);
}

// Numbers follow NodeBool, true above zero; only texts go to TryStrToBool with def.
bool AsBoolOf(const SVNode* n, bool def) {
  if (n == nullptr) return def;
  if (n->kind == SVKind::kText) return TryStrToBool(n->u.text, def);
  return NodeBool(n);
}

// Reads the node's text whatever its kind, so TryStrToBool decides for numbers too, where AsBoolOf
// asks NodeBool.
bool BoolOfText(const SVNode* n, bool def) {
  if (n == nullptr) return def;
  return TryStrToBool(SVNodeText(n), def);
}

}  // namespace

std::string SuperValue::AsString(std::string_view name, std::string_view def) const {
  return StringOf(Child(Node(), name), def);
}
std::string SuperValue::StringByPath(std::string_view path, std::string_view def) const {
  return StringOf(FindPath(Node(), path), def);
}
std::string SuperValue::AsStringByIndex(std::int64_t position, std::string_view def) const {
  return StringOf(AtPosition(Node(), position), def);
}
std::int64_t SuperValue::AsInt(std::string_view name, std::int64_t def) const {
  return AsIntOf(Child(Node(), name), def);
}
std::int64_t SuperValue::AsIntByIndex(std::int64_t position, std::int64_t def) const {
  return AsIntOf(AtPosition(Node(), position), def);
}
std::int64_t SuperValue::AsInt64(std::string_view name, std::int64_t def) const {
  return AsInt64Of(Child(Node(), name), def);
}
std::int64_t SuperValue::Int64ByPath(std::string_view path, std::int64_t def) const {
  return AsInt64Of(FindPath(Node(), path), def);
}
std::int64_t SuperValue::AsInt64ByIndex(std::int64_t position, std::int64_t def) const {
  return AsInt64Of(AtPosition(Node(), position), def);
}
// def answers only for a missing node: a text that is not an integer gives 0 here, while
// Int64ByPath hands def on to the text reader.
std::int64_t SuperValue::IntByPath(std::string_view path, std::int64_t def) const {
  const SVNode* n = FindPath(Node(), path);
  return n == nullptr ? def : NodeInt(n);
}
float SuperValue::AsFloat32(std::string_view name, float def) const {
  return AsFloat32Of(Child(Node(), name), def);
}
float SuperValue::Float32ByPath(std::string_view path, float def) const {
  return AsFloat32Of(FindPath(Node(), path), def);
}
double SuperValue::AsFloat64(std::string_view name, double def) const {
  return AsFloat64Of(Child(Node(), name), def);
}
double SuperValue::Float64ByPath(std::string_view path, double def) const {
  return AsFloat64Of(FindPath(Node(), path), def);
}
// As in IntByPath, an unreadable text gives 0 and not def, which AsFloat32 would return for the
// same node.
float SuperValue::AsFloat32ByIndex(std::int64_t position, float def) const {
  const SVNode* n = AtPosition(Node(), position);
  return n == nullptr ? def : NodeFloat32(n);
}
double SuperValue::AsFloat64ByIndex(std::int64_t position, double def) const {
  const SVNode* n = AtPosition(Node(), position);
  return n == nullptr ? def : NodeFloat(n);
}
// Goes through the node's text for every kind, so whatever does not read back as a number gives
// def; Float32ByPath converts nodes other than texts directly.
float SuperValue::AsFloatByPath(std::string_view path, float def) const {
  const SVNode* n = FindPath(Node(), path);
  if (n == nullptr) return def;
  float v = 0;
  return ReadFloatText(SVNodeText(n), v) ? v : def;
}
bool SuperValue::AsBool(std::string_view name, bool def) const {
  return AsBoolOf(Child(Node(), name), def);
}
bool SuperValue::AsBoolByIndex(std::int64_t position, bool def) const {
  return AsBoolOf(AtPosition(Node(), position), def);
}
bool SuperValue::BoolByName(std::string_view name, bool def) const {
  return BoolOfText(Child(Node(), name), def);
}
bool SuperValue::BoolByPath(std::string_view path, bool def) const {
  return BoolOfText(FindPath(Node(), path), def);
}
Time SuperValue::AsDateTime(std::string_view name, const Time& def) const {
  return NodeAsDateTime(Child(Node(), name), def);
}
Time SuperValue::DateTimeByPath(std::string_view path, const Time& def) const {
  return NodeAsDateTime(FindPath(Node(), path), def);
}
Time SuperValue::AsDateTimeByIndex(std::int64_t position, const Time& def) const {
  return NodeAsDateTime(AtPosition(Node(), position), def);
}

// --- Configuration callbacks ------------------------------------------------------------------------

bool SuperValue::CheckExistsStrFunc(std::string_view path,
                                    const std::function<void(const std::string&)>& fn) const {
  const SVNode* n = FindPath(Node(), path);
  // Presence alone decides: fn is called for an empty text too, where CheckStrFunc would stay
  // silent.
  if (n == nullptr) return false;
  fn(SVNodeText(n));
  return true;
}

bool SuperValue::CheckStrFunc(std::string_view path,
                              const std::function<void(const std::string&)>& fn) const {
  const std::string s = SVNodeText(FindPath(Node(), path));
  // An empty text counts as not set: fn is not called and false comes back, even when the node
  // exists.
  if (s.empty()) return false;
  fn(s);
  return true;
}

bool SuperValue::CheckExistsIntFunc(std::string_view path,
                                    const std::function<void(std::int64_t)>& fn) const {
  const SVNode* n = FindPath(Node(), path);
  if (n == nullptr) return false;
  // A text that is not an integer reaches fn as 0, so a true result does not prove that a number
  // was configured.
  fn(NodeInt(n));
  return true;
}

bool SuperValue::CheckFunc(std::string_view path, const std::function<void(const Var&)>& fn) const {
  const SVNode* n = FindPath(Node(), path);
  if (n == nullptr) return false;
  // fn must expect nil: a null node exists but has no other plain form. A container arrives as its
  // text.
  fn(NodeToVar(n));
  return true;
}

// --- Setters ----------------------------------------------------------------------------------------

SuperValue SuperValue::SetKeyValue(std::string_view name, const Var& value) {
  SVNode* n = Mutable(*this);
  if (n == nullptr || !HasMemberForm(value)) return *this;
  SVNodeRef& slot = PlaceMember(n, name);
  if (const auto* sv = value.If<SuperValue>()) {
    // Linked by reference, so later changes in place through either value show in both; pass a
    // Clone to keep them apart.
    slot = SVNodeRef(sv->Node());
  } else if (const auto* t = value.If<Time>()) {
    // A Time given directly is stored as whole Unix seconds, dropping the fraction. NodeAsDateTime
    // reads integers as Unix seconds, so AsDateTime undoes this form.
    Retype(slot, SVKind::kInteger)->u.i = t->Unix();
  } else if (const auto* f = value.If<float>()) {
    // Widening is exact, so 0.1f is stored as about 0.10000000149 and does not equal the double
    // 0.1.
    Retype(slot, SVKind::kDouble)->u.d = *f;
  } else if (const auto* d = value.If<double>()) {
    Retype(slot, SVKind::kDouble)->u.d = *d;
  } else {
    SetCommon(slot, value);
  }
  return *this;
}

SuperValue SuperValue::SetKeyValues(std::span<const Var> pairs) {
  // Checked before the loop, so an odd list changes nothing.
  if (pairs.size() % 2 != 0) throw Fault("kv Pairs 长度必须是双数");
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    // A pair whose name is not a text is passed over without an error.
    if (const auto* name = pairs[i].If<std::string>()) SetKeyValue(*name, pairs[i + 1]);
  }
  return *this;
}

// PlaceMember finds or makes the slot, and Retype puts a writable node in it, so a slot that held
// the shared null gets a node of its own.
SuperValue SuperValue::SetKeyString(std::string_view name, std::string_view text) {
  if (SVNode* n = Mutable(*this)) Retype(PlaceMember(n, name), SVKind::kText)->u.text = text;
  return *this;
}

SuperValue SuperValue::SetKeyInt(std::string_view name, std::int64_t v) {
  if (SVNode* n = Mutable(*this)) Retype(PlaceMember(n, name), SVKind::kInteger)->u.i = v;
  return *this;
}

SuperValue SuperValue::SetKeyDouble(std::string_view name, double v) {
  if (SVNode* n = Mutable(*this)) Retype(PlaceMember(n, name), SVKind::kDouble)->u.d = v;
  return *this;
}

SuperValue SuperValue::SetKeyBool(std::string_view name, bool v) {
  if (SVNode* n = Mutable(*this)) {
    // Assigned and not retyped, because true and false are shared constants. The slot changes its
    // reference, so a value still holding the old node does not see the new flag.
    PlaceMember(n, name) = ConstNode(v ? SVKind::kTrue : SVKind::kFalse);
  }
  return *this;
}

bool SuperValue::CheckSetValue(std::string_view name, const Var& value) {
  // Types count as well as values. VarByName gives a double for a stored float and an integer for
  // a stored Time, so setting the same float or Time again still counts as a change.
  if (SameTypeEqual(VarByName(name), value)) return false;
  SetKeyValue(name, value);
  return true;
}

// The member ends up as text whatever kind it had. A missing member is created, from a default
// Time.
void SuperValue::ChangeValueAsDateTimeString(std::string_view name) {
  SetKeyValue(name, DateTimeString2(AsDateTime(name, Time())));
}

void SuperValue::SetString(std::string_view path, std::string_view text) {
  // The end of the path is first forced to be an object, and SetKind then turns that same node
  // into a text. Inner nodes on the way are created as needed.
  SuperValue at = ForceByPath(path);
  if (SVNode* n = Mutable(at)) {
    n->SetKind(SVKind::kText);
    n->u.text = text;
  }
}

void SuperValue::SetInt(std::string_view path, std::int64_t v) {
  SuperValue at = ForceByPath(path);
  // Null here means this value is itself nil or a shared constant, since ForceByPath replaces the
  // constants it meets.
  if (SVNode* n = Mutable(at)) {
    n->SetKind(SVKind::kInteger);
    n->u.i = v;
  }
}

void SuperValue::SetDouble(std::string_view path, double v) {
  SuperValue at = ForceByPath(path);
  if (SVNode* n = Mutable(at)) {
    n->SetKind(SVKind::kDouble);
    n->u.d = v;
  }
}

void SuperValue::SetFloat(std::string_view path, float v) {
  SuperValue at = ForceByPath(path);
  if (SVNode* n = Mutable(at)) {
    // Kept as a single, where SetKeyValue would widen the float to double.
    n->SetKind(SVKind::kSingle);
    n->u.f = v;
  }
}

void SuperValue::SetKeyRecord(std::string_view path, const SuperValue& record) {
  // Copied before the path is forced: the record may lie inside this tree.
  SVNodeRef copy = DeepCopy(record.Node());
  // Forced before the record is tested, so a nil record still creates the path.
  SuperValue at = ForceByPath(path);
  SVNode* n = Mutable(at);
  if (n == nullptr || !copy) return;
  SVNode* c = copy.get();
  // The node at the path is refilled in place and not replaced, so values that already refer to it
  // stay part of the tree. The copy belongs to this call alone, so its content can be moved out.
  n->SetKind(c->kind);
  if (c->constant) return;  // null, true or false: the kind is all there is
  switch (c->kind) {
    case SVKind::kObject: n->u.members = std::move(c->u.members); break;
    case SVKind::kArray: n->u.items = std::move(c->u.items); break;
    case SVKind::kText:
    case SVKind::kBinary: n->u.text = std::move(c->u.text); break;
    case SVKind::kInteger: n->u.i = c->u.i; break;
    case SVKind::kSingle: n->u.f = c->u.f; break;
    case SVKind::kDouble:
    case SVKind::kDateTime: n->u.d = c->u.d; break;
    default: break;
  }
}

SuperValue SuperValue::SetIndexValue(std::int64_t position, const Var& value) {
  SVNode* n = Mutable(*this);
  if (n == nullptr) return *this;
  const auto* sv = value.If<SuperValue>();
  // A nil SuperValue leaves the array as it was, while a plain nil further down gives the item the
  // text kind.
  if (sv != nullptr && sv->IsNil()) return *this;
  SVNodeRef& slot = PlaceItem(n, position);
  if (sv != nullptr) {
    slot = SVNodeRef(sv->Node());
  } else if (value.IsNil()) {
    Retype(slot, SVKind::kText);
  } else if (const auto* t = value.If<Time>()) {
    // Items keep a Time as a date-time day count and a float as a single, unlike members set with
    // SetKeyValue.
    Retype(slot, SVKind::kDateTime)->u.d = TimeToDayCount(*t);
  } else if (const auto* f = value.If<float>()) {
    Retype(slot, SVKind::kSingle)->u.f = *f;
  } else if (const auto* d = value.If<double>()) {
    Retype(slot, SVKind::kDouble)->u.d = *d;
  } else if (value.Is<bool>() || value.Is<std::string>() ||
             (std::visit([](const auto& x) { return std::is_integral_v<std::decay_t<decltype(x)>>; },
                         value.storage()))) {
    SetCommon(slot, value);
  } else {
    // Lists, maps and bytes arrive here and are stored as text, not as nodes; to place a container
    // as an item, pass it as a SuperValue.
    Retype(slot, SVKind::kText)->u.text = GetStrValue(value, "");
  }
  return *this;
}

// Any other kind is first turned into an array. The handle returned shares the new item, so the
// caller fills it in place.
SuperValue SuperValue::AppendObject() {
  SVNode* n = Mutable(*this);
  if (n == nullptr) return {};
  if (n->kind != SVKind::kArray) n->SetKind(SVKind::kArray);
  n->u.items.push_back(NewNode(SVKind::kObject));
  return Wrap(n->u.items.back().get());
}

// --- Removing -----------------------------------------------------------------------------------------

void SuperValue::RemoveKey(std::string_view name) {
  SVNode* n = Mutable(*this);
  if (n == nullptr || n->kind != SVKind::kObject) return;
  auto& ms = n->u.members;
  auto it = std::find_if(ms.begin(), ms.end(), [&](const SVMember& m) { return m.name == name; });
  // A name that is not there is no error. Positions after the removed member move down by one.
  if (it != ms.end()) ms.erase(it);
}

void SuperValue::RemoveIndex(std::int64_t position) {
  SVNode* n = Mutable(*this);
  if (n == nullptr || n->kind != SVKind::kArray || position < 0 ||
      position >= static_cast<std::int64_t>(n->u.items.size())) {
    return;
  }
  // Later items move down one place, so a caller removing several by position should go from the
  // highest to the lowest.
  n->u.items.erase(n->u.items.begin() + position);
}

// Counts the names given, not the members removed: "a,b;c" returns 3 even when none of them
// exists.
int SuperValue::RemoveFields(std::string_view list) {
  int count = 0;
  RangeStringSep2(
      list,
      [&](int, std::string_view name) {
        if (!name.empty()) {
          ++count;
          RemoveKey(name);
        }
        return true;
      },
      U',', U';');
  return count;
}

// --- Copying ------------------------------------------------------------------------------------------

namespace {

// The members (name, node) or items ("", node) of a container, as references held for the walk.
std::vector<std::pair<std::string, SVNodeRef>> Entries(const SVNode* n) {
  // The list keeps its own names and references, so a caller can change or retype a container
  // while going through it, even when source and target are one node.
  std::vector<std::pair<std::string, SVNodeRef>> out;
  if (n == nullptr) return out;
  if (n->kind == SVKind::kObject) {
    out.reserve(n->u.members.size());
    for (const auto& m : n->u.members) out.emplace_back(m.name, m.value);
  } else if (n->kind == SVKind::kArray) {
    out.reserve(n->u.items.size());
    for (const auto& it : n->u.items) out.emplace_back(std::string(), it);
  }
  return out;
}

}  // namespace

// Members of the same name are replaced and others kept. Each copy is deep, so later changes in
// one tree do not reach the other. The result is the number of source entries, also when this
// value cannot be changed and nothing was copied.
int SuperValue::CopyFrom(const SuperValue& source) {
  auto entries = Entries(source.Node());
  SVNode* n = Mutable(*this);
  if (n == nullptr) return static_cast<int>(entries.size());
  for (auto& [name, node] : entries) {
    SVNodeRef copy = DeepCopy(node.get());
    PlaceMember(n, name) = copy ? std::move(copy) : ConstNode(SVKind::kNull);
  }
  return static_cast<int>(entries.size());
}

// Works as CopyFrom does but links the source's own nodes, so a later change in place to such a
// member shows in both trees.
int SuperValue::CopyFromRef(const SuperValue& source) {
  auto entries = Entries(source.Node());
  SVNode* n = Mutable(*this);
  if (n == nullptr) return static_cast<int>(entries.size());
  for (auto& [name, node] : entries) {
    PlaceMember(n, name) = node ? std::move(node) : ConstNode(SVKind::kNull);
  }
  return static_cast<int>(entries.size());
}

// Each part is "target" or "target=source": with "a=b;c", a here gets the source's b, and c gets
// c. Parts whose source member is missing are skipped and not counted. The nodes are linked, not
// copied.
int SuperValue::CopyFromByFields(const SuperValue& source, std::string_view list) {
  SVNode* n = Mutable(*this);
  int count = 0;
  for (std::string_view part : SplitSemicolon(list)) {
    if (part.empty()) continue;
    std::string_view target = part;
    std::string_view from;
    if (const std::size_t eq = part.find('='); eq != std::string_view::npos) {
      target = part.substr(0, eq);
      from = part.substr(eq + 1);
    }
    target = Trim(target);
    if (target.empty()) continue;
    // "a=" therefore means the same as "a".
    if (from.empty()) from = target;
    SVNode* src = Child(source.Node(), from);
    if (src == nullptr || n == nullptr) continue;
    // The right side of an assignment is evaluated first, so the node is held before PlaceMember
    // can change this container, which may be the source itself.
    PlaceMember(n, target) = SVNodeRef(src);
    ++count;
  }
  return count;
}

// --- Merging ------------------------------------------------------------------------------------------

namespace {

bool IsScalarKind(SVKind k) { return k != SVKind::kObject && k != SVKind::kArray; }

// Appends deep copies of the source items that equal no item held before the merge. Items appended
// here are not compared with each other, so [1] merged with [1,2,2] becomes [1,2,2].
void MergeArrays(SVNode* dst, const SVNode* src) {
  const std::size_t held = dst->u.items.size();
  const std::vector<SVNodeRef> source = src->u.items;  // src may be dst
  for (const auto& s : source) {
    bool found = false;
    for (std::size_t i = 0; i < held && !found; ++i) found = NodesEqual(dst->u.items[i].get(), s.get());
    if (!found) dst->u.items.push_back(DeepCopy(s.get()));
  }
}

// A source member missing here is copied in without asking. One present on both sides goes by the
// callback's answer, or is merged when there is no callback. Paths are joined with "/", so member
// b inside a is reported as "a/b".
void MergeObjects(SVNode* dst, const SVNode* src, const std::string& prefix,
                  const SuperValue::MergeFunc& cb) {
  for (auto& [name, snode] : Entries(src)) {
    SVMember* m = dst->FindMember(name);
    if (m == nullptr) {
      SVNodeRef copy = DeepCopy(snode.get());
      dst->u.members.push_back({name, copy ? std::move(copy) : ConstNode(SVKind::kNull)});
      continue;
    }
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    SVNodeRef mine = m->value;  // held: the callback may change the tree
    const MergeOp op = cb ? cb(path, SuperValue(mine), SuperValue(snode)) : kMergeMerge;
    // Looked up again because the callback may have added or removed members, which can move the
    // vector's entries or drop this one.
    m = dst->FindMember(name);
    if (m == nullptr || !snode) continue;
    SVNode* cur = m->value.get();
    // The node already here decides: an object takes in only an object and an array only an array,
    // while a scalar pairs with whatever comes. So [1] merged with the scalar 2 stays [1].
    if (op == kMergeMerge) {
      if (cur == nullptr) continue;
      if (cur->kind == SVKind::kObject && snode.get()->kind == SVKind::kObject) {
        MergeObjects(cur, snode.get(), path, cb);
      } else if (IsScalarKind(cur->kind)) {
        // Both sides are kept as a pair: 1 merged with 2 gives [1,2]. Equal values pair as well,
        // so 1 with 1 gives [1,1].
        SVNodeRef pair = NewNode(SVKind::kArray);
        pair.get()->u.items.push_back(DeepCopy(cur));
        pair.get()->u.items.push_back(DeepCopy(snode.get()));
        m->value = std::move(pair);
      } else if (cur->kind == SVKind::kArray && snode.get()->kind == SVKind::kArray) {
        MergeArrays(cur, snode.get());
      }
      // An object into an array or an array into an object: kept.
    } else if (op == kMergeReplace) {
      // Copied so that the source tree stays separate. An answer that is neither merge nor replace
      // leaves the member as it was.
      m->value = DeepCopy(snode.get());
    }
  }
}

}  // namespace

void SuperValue::MergeWith(const SuperValue& source, const MergeFunc& callback) {
  SVNode* dst = Mutable(*this);
  const SVNode* src = source.Node();
  // Roots of different kinds are left alone; nothing is converted to make them fit.
  if (dst == nullptr || src == nullptr || dst->kind != src->kind) return;
  if (dst->kind == SVKind::kArray) {
    // Array roots go by equality of their items alone, and the callback is not asked.
    MergeArrays(dst, src);
  } else if (dst->kind == SVKind::kObject) {
    MergeObjects(dst, src, std::string(), callback);
  }
}

void SuperValue::Merge(const SuperValue& source) {
  // Only pairs of objects go deeper; anything else is overwritten by the source, arrays included:
  // {"a":[1]} merged with {"a":[2]} gives {"a":[2]}. Two array roots still go through MergeArrays
  // and keep the items of both.
  MergeWith(source, [](std::string_view, const SuperValue& mine, const SuperValue& src) {
    return mine.IsObject() && src.IsObject() ? kMergeMerge : kMergeReplace;
  });
}

// --- Walking ------------------------------------------------------------------------------------------

std::int64_t SuperValue::Range(const RangeFunc& visit) const {
  const SVNode* n = Node();
  if (n == nullptr || !n->IsContainer()) return 0;
  // Counts the visits that asked to go on, so a visitor that stops at the third entry gives 2.
  std::int64_t i = 0;
  // The count is read again before each step: the visitor may add or remove entries.
  for (; i < Count(); ++i) {
    // The walk goes by position, so a visitor that removes the entry it is on brings the next one
    // into its place, and that one is passed over.
    const auto idx = static_cast<std::size_t>(i);
    if (n->kind == SVKind::kObject) {
      const SVMember& m = n->u.members[idx];
      // Copied, since a visitor that changes the members can leave m referring to moved or freed
      // storage.
      const std::string name = m.name;
      if (!visit(name, Wrap(m.value.get()))) return i;
    } else {
      if (!visit("", Wrap(n->u.items[idx].get()))) return i;
    }
  }
  return i;
}

// Visits in the container's own order, not the list's. Array items have an empty name and are not
// filtered. The count includes the visit that stopped the walk, which Range's own count leaves
// out.
std::int64_t SuperValue::RangeFields(std::string_view list, const RangeFunc& visit) const {
  if (list.empty()) return 0;
  std::string fields(list);
  if (!fields.ends_with(';')) fields.push_back(';');
  std::int64_t visits = 0;
  std::string key;
  Range([&](std::string_view name, const SuperValue& v) {
    if (!name.empty()) {
      key.assign(name);
      key.push_back(';');
      if (fields.find(key) == std::string::npos) return true;
    }
    ++visits;
    return visit(name, v);
  });
  return visits;
}

std::int64_t SuperValue::RangeFieldsStrV(std::string_view list, const RangeStrFunc& visit) const {
  if (IsNil()) return 0;
  return RangeFields(list, [&](std::string_view name, const SuperValue& v) {
    // The string lives only for this call, so a visitor that keeps the text must copy it.
    return visit(name, v.String());
  });
}

void SuperValue::SortAndRange(const FilterFunc& filter, const LessFunc& less,
                              const RangeFunc& visit) const {
  // Entries are gathered before the first visit, each with its own name and value, so changes
  // visit makes to this container do not alter which entries it sees.
  std::list<SKV> list;
  Range([&](std::string_view name, const SuperValue& v) {
    if (!filter || filter(name, v)) list.push_back({std::string(name), v});
    return true;
  });
  // std::list::sort is stable, so entries the order calls equal stay in container order; without
  // less that order holds throughout.
  if (less) {
    // A list's merge sort stays within bounds even when a caller's order is inconsistent.
    list.sort([&](const SKV& a, const SKV& b) { return less(a.Key, a.Val, b.Key, b.Val); });
  }
  if (visit) {
    for (const auto& e : list) {
      if (!visit(e.Key, e.Val)) break;
    }
  }
}

// Named members that are missing are not visited and so count as empty. The walk stops at the
// first text that is not empty.
bool SuperValue::IfAllFieldsIsEmpty(std::string_view list) const {
  bool all_empty = true;
  RangeFieldsStrV(list, [&](std::string_view, std::string_view text) {
    if (text.empty()) return true;
    all_empty = false;
    return false;
  });
  return all_empty;
}

bool SuperValue::IfOneOfFieldsIsEmpty(std::string_view list) const {
  bool found = false;
  const std::int64_t visits = RangeFieldsStrV(list, [&](std::string_view, std::string_view text) {
    if (!text.empty()) return true;
    found = true;
    return false;
  });
  // Fewer visits than names means a named field is missing: for "a;b" on an object that has only
  // a, one visit is fewer than two, so the answer is true.
  return found || visits < static_cast<std::int64_t>(SplitSemicolon(list).size());
}

// Gives the first child whose node at path, counted from the child, equals value by NodeEqualsVar.
// Searching for nil finds the first child that lacks the path. The hit shares the child's node,
// and a nil result means no match.
SuperValue SuperValue::FindByChild(std::string_view path, const Var& value) const {
  SuperValue hit;
  Range([&](std::string_view, const SuperValue& v) {
    if (NodeEqualsVar(FindPath(v.Node(), path), value)) {
      hit = v;
      return false;
    }
    return true;
  });
  return hit;
}

}  // namespace foundation
