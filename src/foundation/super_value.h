#pragma once
// SuperValue, the JSON value tree in which configurations, commands, status reports and JSON
// replies travel, and Var, the plain dynamic value that crosses object boundaries (arguments of
// numbered queries, entries of lists and maps, application variables).
//
// A SuperValue is one reference to a node of a tree. Nodes are reference counted: copying a
// SuperValue shares the node, and a member handed out by a getter is the node inside the same
// tree, so changes made through it are seen through the parent. A SuperValue that refers to no
// node is the "no value" of lookups (IsNil()); every operation on it is harmless (getters give
// their default, setters do nothing).
//
// Threading: readers in parallel are safe while nobody writes; one task changes a tree at a time.
// The system builds a fresh tree for every message, reply and configuration.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/error.h"
#include "foundation/time_text.h"

namespace foundation {

class Var;
struct SVNode;  // a tree node; its layout is private to the implementation

// The kinds a node can have.
enum class SVKind : std::uint8_t {
  kNull,
  kTrue,
  kFalse,
  kObject,    // ordered members; a name may occur twice, lookups find the first
  kArray,     // ordered items
  kText,      // UTF-8, escapes decoded
  kInteger,   // signed 64-bit
  kSingle,    // 32-bit float
  kDouble,    // 64-bit float (what a parsed decimal number becomes)
  kDateTime,  // day count: days since 1899-12-30 00:00 local time, fraction = time of day
  kBinary,    // bytes
};

// Result of a merge callback: replace the member, merge into it, or (any other value) keep it.
using MergeOp = std::uint8_t;
inline constexpr MergeOp kMergeReplace = 1;
inline constexpr MergeOp kMergeMerge = 2;

class SuperValue;

// The part of a node that references see: its count. A new node starts at 1, owned by the
// reference that made it. The shared null, true and false nodes are constants: never counted
// and never freed, so parallel readers do not contend on them.
struct SVNodeHead {
  std::atomic<std::uint32_t> refs{1};
  bool constant = false;
};
void SVNodeDelete(SVNodeHead* n);  // frees a node whose last reference went

// Owning reference to a node. Null means "no value".
class SVNodeRef {
 public:
  SVNodeRef() = default;
  explicit SVNodeRef(SVNodeHead* n) : n_(n) { Acquire(); }  // takes a new reference
  // The first reference of a new node (its count is already 1).
  static SVNodeRef Adopt(SVNodeHead* n) {
    SVNodeRef r;
    r.n_ = n;
    return r;
  }
  SVNodeRef(const SVNodeRef& o) : n_(o.n_) { Acquire(); }
  SVNodeRef(SVNodeRef&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
  SVNodeRef& operator=(SVNodeRef o) noexcept {
    std::swap(n_, o.n_);
    return *this;
  }
  ~SVNodeRef() {
    if (n_ != nullptr && !n_->constant && n_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      SVNodeDelete(n_);
    }
  }
  inline SVNode* get() const;  // defined with the node's layout (implementation files only)
  const void* id() const { return n_; }
  explicit operator bool() const { return n_ != nullptr; }

 private:
  void Acquire() {
    if (n_ != nullptr && !n_->constant) n_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SVNodeHead* n_ = nullptr;
};

class SuperValue {
 public:
  using RangeFunc = std::function<bool(std::string_view name, const SuperValue& value)>;
  using RangeStrFunc = std::function<bool(std::string_view name, std::string_view text)>;
  using FilterFunc = std::function<bool(std::string_view name, const SuperValue& value)>;
  using LessFunc = std::function<bool(std::string_view name_a, const SuperValue& a,
                                      std::string_view name_b, const SuperValue& b)>;
  // Path of names joined by "/", this tree's member, the source's member.
  using MergeFunc =
      std::function<MergeOp(std::string_view path, const SuperValue& mine, const SuperValue& src)>;

  SuperValue() = default;  // no value
  explicit SuperValue(SVNodeRef node) : node_(std::move(node)) {}

  bool IsNil() const { return !node_; }
  explicit operator bool() const { return static_cast<bool>(node_); }
  SVNode* Node() const;  // the raw node (owned by the tree), nullptr for no value
  SVKind Kind() const;  // kNull for no value
  // Same node (not equal content).
  bool SameNode(const SuperValue& o) const { return node_.id() == o.node_.id(); }

  // --- Reading JSON into this node -------------------------------------------------------------
  // The node becomes a deep copy of the parsed value. Unchanged on error, and also when the text
  // is a lone top-level number running to the very end of the input (no value, no error).
  [[nodiscard]] Status JsonParserFromByte(std::string_view json);
  [[nodiscard]] Status JsonParserFromByte2(std::string_view json, bool, bool);  // flags ignored
  [[nodiscard]] Status JsonParserFromFile(const std::string& file_name);  // no BOM skipping
  // Appends the parsed value as a new last item (the node is made an array first).
  [[nodiscard]] Status AppendObjectFromByte(std::string_view json);

  SuperValue Clone() const;  // deep copy in a new tree
  // Empties the node keeping its kind (numbers and date-times keep their value).
  void Reset();
  // Copies a plain value in: a map sets one member per entry, a list one item per element,
  // an unsigned 8-bit or other unsigned integer or a text makes the node that scalar.
  void From(const Var& value);

  // --- Writing JSON ----------------------------------------------------------------------------
  // compact: the compact form, non-ASCII as \u escapes; otherwise the indented form (CR LF, two
  // blanks a level, no blank after ":"), UTF-8 kept. Date-times as "/Date(ms)/".
  std::string AsJSONBytes(bool compact) const;
  std::string AsJSONString(bool compact) const { return AsJSONBytes(compact); }
  // escape: ASCII mode, else plain mode (nothing escaped at all).
  std::string AsJSONBytesEx(bool escape, bool indented) const;
  std::string AsJSONStringEx(bool escape, bool indented) const {
    return AsJSONBytesEx(escape, indented);
  }
  std::string ToString() const { return AsJSONBytes(false); }
  // Compact UTF-8 JSON, no byte-order mark; the flag is ignored.
  [[nodiscard]] Status SaveFile(const std::string& file_name, bool) const;
  [[nodiscard]] Status SaveFile2(const std::string& file_name, bool, bool ascii) const;

  // --- Lookup (the node inside this tree, or no value) ----------------------------------------
  // One component, not split at "." (on an array: the item the name indexes).
  SuperValue ValueByName(std::string_view name) const;
  SuperValue Find(std::string_view name) const { return ValueByName(name); }
  SuperValue AsRecordByName(std::string_view name) const { return ValueByName(name); }
  // "."-separated path; integer components index arrays; empty components are kept.
  SuperValue ValueByPath(std::string_view path) const;
  SuperValue FindByPath(std::string_view path) const { return ValueByPath(path); }
  SuperValue AsRecordByPath(std::string_view path) const { return ValueByPath(path); }
  // Components one by one (never split); none gives this node.
  SuperValue ValueByPathEx(std::span<const std::string_view> components) const;
  SuperValue ValueByPathEx(std::initializer_list<std::string_view> components) const {
    return ValueByPathEx(std::span<const std::string_view>(components.begin(), components.size()));
  }
  // Item i of an array or member i of an object.
  SuperValue ValueByIndex(std::int64_t position) const;
  SuperValue AsRecord(std::int64_t position) const { return ValueByIndex(position); }
  // The raw node at the path (owned by the tree), or nullptr.
  SVNode* innerFindByPath(std::string_view path) const;
  // The node at the path made to exist as an object (array), creating and converting on the way.
  SuperValue ForceByPath(std::string_view path);
  SuperValue ForceArrayByPath(std::string_view path);
  // A member holding null is present.
  bool Exists(std::string_view name) const;
  bool ExistsByPath(std::string_view path) const;
  // The name of member i of an object; "" otherwise.
  std::string KeyNameByIndex(std::int64_t position) const;
  // Members of an object or items of an array; 0 for other kinds.
  std::int64_t Count() const;
  std::int64_t Length() const { return Count(); }
  bool IsObject() const;
  bool IsArray() const;
  bool IsString() const;

  // --- Conversions of this node ----------------------------------------------------------------
  std::string String() const;  // the text form ("" for no value)
  std::int64_t Int() const;    // integer conversion
  std::int64_t Int64() const { return Int(); }
  float Float32() const;  // number conversion
  double Float64() const;
  double Double() const { return Float64(); }
  bool Bool() const;      // truth conversion: numbers > 0, "true" in any case, the true node
  Time DateTime() const;  // time conversion with the zero time as default
  Var Variant() const;    // plain value
  Var VarByName(std::string_view name) const;
  Var VarByPath(std::string_view path) const;
  Var VarByIdx(std::int64_t position) const;

  // --- Typed getters: the default when absent -------------------------------------------------
  std::string AsString(std::string_view name, std::string_view def) const;
  std::string StringByName(std::string_view name, std::string_view def) const {
    return AsString(name, def);
  }
  std::string StringByPath(std::string_view path, std::string_view def) const;
  std::string AsStringByIndex(std::int64_t position, std::string_view def) const;
  // Texts: a decimal integer that fits in 32 bits, else the default.
  std::int64_t AsInt(std::string_view name, std::int64_t def) const;
  std::int64_t AsIntByIndex(std::int64_t position, std::int64_t def) const;
  // Texts: decimal or "0x" hexadecimal, else the default.
  std::int64_t AsInt64(std::string_view name, std::int64_t def) const;
  std::int64_t IntByName(std::string_view name, std::int64_t def) const {
    return AsInt64(name, def);
  }
  std::int64_t Int64ByName(std::string_view name, std::int64_t def) const {
    return AsInt64(name, def);
  }
  std::int64_t Int64ByPath(std::string_view path, std::int64_t def) const;
  std::int64_t AsInt64ByIndex(std::int64_t position, std::int64_t def) const;
  // Texts: the integer conversion (0 for a non-integer text, not the default).
  std::int64_t IntByPath(std::string_view path, std::int64_t def) const;
  float AsFloat32(std::string_view name, float def) const;
  float Float32ByName(std::string_view name, float def) const { return AsFloat32(name, def); }
  float Float32ByPath(std::string_view path, float def) const;
  double AsFloat64(std::string_view name, double def) const;
  double AsDouble(std::string_view name, double def) const { return AsFloat64(name, def); }
  double Float64ByName(std::string_view name, double def) const { return AsFloat64(name, def); }
  double Float64ByPath(std::string_view path, double def) const;
  // Texts: the number conversion (0 for an unreadable text).
  float AsFloat32ByIndex(std::int64_t position, float def) const;
  double AsFloat64ByIndex(std::int64_t position, double def) const;
  // The text form read as a 32-bit float, else the default.
  float AsFloatByPath(std::string_view path, float def) const;
  // Texts: the truth words ("true" "TRUE" "1" "YES" "yes" "是"); the default for "".
  bool AsBool(std::string_view name, bool def) const;
  bool AsBoolByIndex(std::int64_t position, bool def) const;
  // The truth words applied to the text form of any node; the default for an empty text form.
  bool BoolByName(std::string_view name, bool def) const;
  bool BoolByPath(std::string_view path, bool def) const;
  // Texts read as times in def's zone, integers as unix seconds, other nodes as day counts.
  Time AsDateTime(std::string_view name, const Time& def) const;
  Time DateTimeByName(std::string_view name, const Time& def) const {
    return AsDateTime(name, def);
  }
  Time DateTimeByPath(std::string_view path, const Time& def) const;
  Time AsDateTimeByIndex(std::int64_t position, const Time& def) const;

  // --- Configuration callbacks: call back at most once, return whether they did ---------------
  // Present path: the text form (also when empty).
  bool CheckExistsStrFunc(std::string_view path,
                          const std::function<void(const std::string&)>& fn) const;
  // Only a non-empty text form (an absent path counts as empty).
  bool CheckStrFunc(std::string_view path,
                    const std::function<void(const std::string&)>& fn) const;
  // Present path: the integer conversion.
  bool CheckExistsIntFunc(std::string_view path,
                          const std::function<void(std::int64_t)>& fn) const;
  bool CheckIntFunc(std::string_view path, const std::function<void(std::int64_t)>& fn) const {
    return CheckExistsIntFunc(path, fn);
  }
  // Present path: the plain value.
  bool CheckFunc(std::string_view path, const std::function<void(const Var&)>& fn) const;

  // --- Setters by name (one level, not split). On an array an integer name other than -1
  // addresses an item (appending when out of range); otherwise the node is made an object. ---
  SuperValue SetKeyValue(std::string_view name, const Var& value);
  // Pairs of name, value; a pair whose name is not a text is skipped. An odd count raises
  // Fault("kv Pairs 长度必须是双数") before anything is set.
  SuperValue SetKeyValues(std::span<const Var> pairs);
  template <class... Args>
    requires(!(sizeof...(Args) == 1 &&
               (std::is_convertible_v<const Args&, std::span<const Var>> && ...)))
  SuperValue SetKeyValues(const Args&... args);
  SuperValue SetKeyString(std::string_view name, std::string_view text);
  SuperValue SetKeyInt(std::string_view name, std::int64_t v);
  SuperValue SetKeyDouble(std::string_view name, double v);
  SuperValue SetKeyBool(std::string_view name, bool v);
  // Sets and returns true unless the member's plain value already equals value (same type).
  bool CheckSetValue(std::string_view name, const Var& value);
  // The member becomes its time as "yyyy-mm-dd hh:mm:ss" ("" when absent or unreadable).
  void ChangeValueAsDateTimeString(std::string_view name);

  // --- Setters by path (made to exist with ForceByPath; the old content is dropped) -----------
  void SetString(std::string_view path, std::string_view text);
  void SetInt(std::string_view path, std::int64_t v);
  void SetInt64(std::string_view path, std::int64_t v) { SetInt(path, v); }
  void SetDouble(std::string_view path, double v);
  void SetFloat(std::string_view path, float v);  // stored as single
  void SetKeyRecord(std::string_view path, const SuperValue& record);  // deep copy

  // --- Setters by position: a position below 0 or past the end appends ------------------------
  SuperValue SetIndexValue(std::int64_t position, const Var& value);
  SuperValue ArrayAppendValue(const Var& value) { return SetIndexValue(-1, value); }
  SuperValue AppendObject();  // the new empty object

  // --- Removing -------------------------------------------------------------------------------
  void RemoveKey(std::string_view name);  // the first member of that name
  void RemoveIndex(std::int64_t position);
  // Names split at "," and ";"; returns the count of non-empty names listed.
  int RemoveFields(std::string_view list);

  // --- Copying: returns the members (items) walked / set ---------------------------------------
  int CopyFrom(const SuperValue& source);     // deep copies
  int CopyFromRef(const SuperValue& source);  // shares the source's nodes
  // "name;target=source;..." (target trimmed, source as written); shares nodes.
  int CopyFromByFields(const SuperValue& source, std::string_view list);

  // --- Merging ---------------------------------------------------------------------------------
  void MergeWith(const SuperValue& source, const MergeFunc& callback);
  // Nested objects merged member by member, every other source member replaces.
  void Merge(const SuperValue& source);

  // --- Walking ---------------------------------------------------------------------------------
  // Members (name, value) or items ("", value) in order; returns the index where visit said
  // false, or the count.
  std::int64_t Range(const RangeFunc& visit) const;
  // Only members whose name followed by ";" occurs in the list; returns the visits made.
  std::int64_t RangeFields(std::string_view list, const RangeFunc& visit) const;
  std::int64_t RangeFieldsStrV(std::string_view list, const RangeStrFunc& visit) const;
  // Filter (all when empty), sort with less (not stable, none when empty), visit until false.
  void SortAndRange(const FilterFunc& filter, const LessFunc& less, const RangeFunc& visit) const;
  bool IfAllFieldsIsEmpty(std::string_view list) const;
  bool IfOneOfFieldsIsEmpty(std::string_view list) const;
  // The first member (item) whose node at path equals value.
  SuperValue FindByChild(std::string_view path, const Var& value) const;

 private:
  SVNodeRef node_;
};

// One member (or array item, with an empty Key) as SortAndRange collects them.
struct SKV {
  std::string Key;
  SuperValue Val;
};

// --- Construction --------------------------------------------------------------------------------

SuperValue NewSVObject();
SuperValue NewSVArray();
SuperValue NewSVFromVal(SVNode* node);  // no value for nullptr
// Errors: "解析在数据%s处发生错误：%s" (32-byte excerpt, error kind), or "JSON解析异常, 数据:%s"
// when a lone top-level number runs to the very end of the input.
[[nodiscard]] Result<SuperValue> NewSVFromBuf(std::string_view json);
// The options only tune memory use in other builds; the result is NewSVFromBuf's.
[[nodiscard]] Result<SuperValue> NewValueFromJson(std::string_view json, bool, bool);
// Skips a UTF-8 byte-order mark; "JSON解析异常, 文件:%s" for a lone number.
[[nodiscard]] Result<SuperValue> NewSVFromFile(const std::string& file_name);
SuperValue NewSVObjectFromBufIfErrThenNew(std::string_view json);  // never fails
// Writes node to the file (created or truncated): optional BOM, ASCII or UTF-8 mode, indented
// or compact, date-times as "/Date(ms)/".
[[nodiscard]] Status Value2File(const SuperValue& node, const std::string& file_name, bool mark,
                                bool ascii, bool indented);

// --- Day counts (days since 1899-12-30 00:00 local time) ------------------------------------------

double TimeToDayCount(const Time& t);
// Rounded to the nearest millisecond, in the local zone.
Time DayCountToTime(double days);

// --- Plain values ----------------------------------------------------------------------------------

// An object carried in a Var. Optional interfaces (ICompareLess, IGetValue, ... in
// object_interfaces.h) are found on it with dynamic_cast.
class VarObject {
 public:
  virtual ~VarObject() = default;
  // The object's default text form (used for ordering and by JSONBuilder).
  virtual std::string String() const;
};

using VarList = std::vector<Var>;
// A map with text keys, or a record's public fields in declaration order.
using VarMap = std::vector<std::pair<std::string, Var>>;
using VarBytes = std::vector<std::uint8_t>;

// A plain dynamic value: nothing, a scalar of a known width, text, bytes, a time, a SuperValue,
// a list, a map (or record) or an object. Lists and maps are immutable once wrapped and shared.
class Var {
 public:
  using Storage =
      std::variant<std::monostate, bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t,
                   std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t, float, double,
                   std::string, VarBytes, Time, SuperValue, std::shared_ptr<const VarList>,
                   std::shared_ptr<const VarMap>, std::shared_ptr<VarObject>>;

  Var() = default;  // nothing
  Var(std::nullptr_t) {}  // NOLINT
  Var(bool v) : v_(v) {}  // NOLINT
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Var(T v) : v_(Widen(v)) {}  // NOLINT
  Var(char v) : v_(static_cast<std::int8_t>(v)) {}  // NOLINT
  Var(float v) : v_(v) {}                           // NOLINT
  Var(double v) : v_(v) {}                          // NOLINT
  Var(const char* s) : v_(std::string(s ? s : "")) {}  // NOLINT
  Var(std::string_view s) : v_(std::string(s)) {}      // NOLINT
  Var(std::string s) : v_(std::move(s)) {}             // NOLINT
  Var(VarBytes b) : v_(std::move(b)) {}                // NOLINT
  Var(const Time& t) : v_(t) {}                        // NOLINT
  Var(SuperValue sv) : v_(std::move(sv)) {}            // NOLINT
  Var(VarList list) : v_(std::make_shared<const VarList>(std::move(list))) {}  // NOLINT
  Var(VarMap map) : v_(std::make_shared<const VarMap>(std::move(map))) {}      // NOLINT
  Var(std::shared_ptr<VarObject> obj) : v_(std::move(obj)) {}                  // NOLINT

  bool IsNil() const { return std::holds_alternative<std::monostate>(v_); }
  template <class T>
  bool Is() const {
    return std::holds_alternative<T>(v_);
  }
  // nullptr when the value is not a T.
  template <class T>
  const T* If() const {
    return std::get_if<T>(&v_);
  }
  const VarList* List() const;
  const VarMap* Map() const;
  VarObject* Object() const;
  const Storage& storage() const { return v_; }

 private:
  template <class T>
  static auto Widen(T v) {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1) return static_cast<std::int8_t>(v);
      else if constexpr (sizeof(T) == 2) return static_cast<std::int16_t>(v);
      else if constexpr (sizeof(T) == 4) return static_cast<std::int32_t>(v);
      else return static_cast<std::int64_t>(v);
    } else {
      if constexpr (sizeof(T) == 1) return static_cast<std::uint8_t>(v);
      else if constexpr (sizeof(T) == 2) return static_cast<std::uint16_t>(v);
      else if constexpr (sizeof(T) == 4) return static_cast<std::uint32_t>(v);
      else return static_cast<std::uint64_t>(v);
    }
  }

  Storage v_;
};

// The value's default text form: texts as they are, numbers in shortest decimal, true/false,
// lists "[a b]", maps "map[k:v]", times and objects by their String().
std::string VarText(const Var& v);

// Conversions with a default for what they cannot read. Unsigned integers always give the
// default; floats and number texts round half away from zero for the integer forms.
bool GetBoolValue(const Var& v, bool def);
std::int32_t GetInt32Value(const Var& v, std::int32_t def);
std::int64_t GetInt64Value(const Var& v, std::int64_t def);
double GetFloat64Value(const Var& v, double def);
std::string GetStrValue(const Var& v, std::string_view def);
// Element index of a list value, read with GetFloat64Value; def when there is none.
double GetIdxFloat64ValFromVars(const Var& values, std::size_t index, double def);

using TCompareLessFunc = std::function<bool(const Var& a, const Var& b)>;
// The ordering of plain values: an object's own ICompareLess first, then signed integers of
// every width and floats numerically against the other value, else the default text forms
// byte by byte.
bool CompareLess(const Var& a, const Var& b);
// The ordering of two records by a member (times in texts compared as times, numbers as
// numbers); equal texts count as less.
bool CompareLess(const SuperValue& a, const SuperValue& b, std::string_view name_a,
                 std::string_view name_b);

template <class... Args>
  requires(!(sizeof...(Args) == 1 &&
             (std::is_convertible_v<const Args&, std::span<const Var>> && ...)))
SuperValue SuperValue::SetKeyValues(const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return SetKeyValues(std::span<const Var>());
  } else {
    const Var list[] = {Var(args)...};
    return SetKeyValues(std::span<const Var>(list, sizeof...(Args)));
  }
}

}  // namespace foundation
