// Lookup by name, path and position, the typed getters with their defaults, and the
// configuration callbacks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "foundation/super_value.h"
#include "foundation/time_text.h"

namespace foundation {
namespace {

// ASSERT_TRUE cannot be used in a function that returns a value, so a failed parse is recorded and
// a default SuperValue lets the caller carry on.
SuperValue MustParse(std::string_view json) {
  auto v = NewSVFromBuf(json);
  EXPECT_TRUE(v.has_value()) << json;
  return v ? *v : SuperValue();
}

// One document for the getter tables: a member of each interesting kind.
const SuperValue& Doc() {
  // Parsed on the first call and then shared by the tests below, so a change made by one of them
  // would alter the results of the others.
  static const SuperValue doc = MustParse(R"({
    "null":null, "obj":{"x":1}, "empty":"", "t12":"12", "hex":"0x10", "big":"4294967296",
    "abc":"abc", "f29":2.9, "t15":"1.5", "yes":"Yes", "shi":"是", "n2":2, "true":true,
    "zero":0, "date":"2021-03-04 05:06:07", "plus":"+7", "inf":"-Inf", "tTrue":"TRUE"})");
  return doc;
}

TEST(SuperValueGet, Paths) {
  // A path splits at dots, so "a.b" walks into a and then b; the member whose own name is "a.b" is
  // reached by name or by position.
  const SuperValue v = MustParse(R"({"a":{"b":[10,{"k":"x"}]},"a.b":"lit","":{"":5}})");
  struct Case {
    const char* path;
    bool found;
    const char* text;
  };
  // An array step is a position in digits: "a.b.01" reaches item 1 despite the leading zero, while
  // 2 (past the end) and -1 find nothing. The path "." splits into two empty names and so reaches
  // 5 through the nested "" members.
  const Case cases[] = {
      {"a.b.1.k", true, "x"}, {"a.b.0", true, "10"}, {"a.b.2.k", false, ""},
      {"a.b.-1", false, ""},  {"a.k", false, ""},    {"a.b.01", true, "{\r\n  \"k\":\"x\"\r\n}"},
      {".", true, "5"},       {"a.b.1.k.z", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(v.ExistsByPath(c.path), c.found);
    EXPECT_EQ(v.ValueByPath(c.path).IsNil(), !c.found);
    EXPECT_EQ(v.StringByPath(c.path, ""), c.text);
  }
  EXPECT_EQ(v.ValueByName("a.b").String(), "lit");
  EXPECT_EQ(v.ValueByPathEx({"a", "b", "1", "k"}).String(), "x");
  // A path with no steps gives the starting node itself.
  EXPECT_TRUE(v.ValueByPathEx({}).SameNode(v));
  EXPECT_EQ(v.innerFindByPath("a.b.1"), v.ValueByPath("a.b.1").Node());

  const SuperValue arr = MustParse("[1,2,3]");
  EXPECT_TRUE(arr.ValueByIndex(5).IsNil());
  EXPECT_TRUE(arr.ValueByIndex(-1).IsNil());
  EXPECT_EQ(arr.ValueByIndex(2).Int(), 3);
  EXPECT_EQ(arr.ValueByName("1").Int(), 2);
  EXPECT_EQ(arr.KeyNameByIndex(0), "");
  EXPECT_EQ(v.KeyNameByIndex(1), "a.b");
  EXPECT_EQ(v.ValueByIndex(1).String(), "lit");
  EXPECT_EQ(arr.Count(), 3);
  EXPECT_EQ(v.ValueByName("a.b").Count(), 0);
}

TEST(SuperValueGet, NullMemberIsPresent) {
  EXPECT_TRUE(Doc().Exists("null"));
  EXPECT_FALSE(Doc().Exists("missing"));
}

TEST(SuperValueGet, TextGetters) {
  struct Case {
    const char* name;
    const char* want;
  };
  // The default replaces a missing member only: null reads as the text "null", an empty text stays
  // empty, and an object gives its indented form.
  const Case cases[] = {
      {"missing", "d"}, {"null", "null"}, {"obj", "{\r\n  \"x\":1\r\n}"}, {"empty", ""},
      {"f29", "2.9"},   {"true", "true"}, {"zero", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Doc().AsString(c.name, "d"), c.want);
    EXPECT_EQ(Doc().StringByPath(c.name, "d"), c.want);
  }
}

TEST(SuperValueGet, IntegerGetters) {
  struct Case {
    const char* name;
    std::int64_t as_int, as_int64, int_by_path;
  };
  constexpr std::int64_t d = -99;
  // The getters differ on text. AsInt gives the default for "4294967296", which is 2^32 and does
  // not fit 32 bits, while the other two return it whole. Only the 64-bit getters read "0x10" as
  // 16. IntByPath keeps the default for a missing member and turns text it cannot read, even "+7",
  // into 0. The number 2.9 is cut to 2 by all of them.
  const Case cases[] = {
      {"missing", d, d, d},
      {"t12", 12, 12, 12},
      {"hex", d, 16, 0},
      {"big", d, 4294967296, 4294967296},
      {"abc", d, d, 0},
      {"f29", 2, 2, 2},
      {"t15", d, d, 0},
      {"plus", 7, 7, 0},
      {"null", 0, 0, 0},
      {"obj", 0, 0, 0},
      {"true", 1, 1, 1},
      {"empty", d, d, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Doc().AsInt(c.name, d), c.as_int);
    EXPECT_EQ(Doc().AsInt64(c.name, d), c.as_int64);
    EXPECT_EQ(Doc().Int64ByPath(c.name, d), c.as_int64);
    EXPECT_EQ(Doc().IntByPath(c.name, d), c.int_by_path);
  }
}

TEST(SuperValueGet, FloatGetters) {
  struct Case {
    const char* name;
    double as_float64;
    float as_float_by_path;
  };
  constexpr double d = -99;
  const double inf = std::numeric_limits<double>::infinity();
  // AsFloatByPath gives the default for null, true and an object, where the other getters give 0,
  // 1 and 0. The text "-Inf" is read as negative infinity by all of them.
  const Case cases[] = {
      {"missing", d, -99.0f}, {"abc", d, -99.0f}, {"t15", 1.5, 1.5f},  {"null", 0, -99.0f},
      {"f29", 2.9, 2.9f},     {"n2", 2, 2.0f},    {"true", 1, -99.0f}, {"obj", 0, -99.0f},
      {"inf", -inf, -std::numeric_limits<float>::infinity()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Doc().AsFloat64(c.name, d), c.as_float64);
    EXPECT_EQ(Doc().Float64ByPath(c.name, d), c.as_float64);
    EXPECT_EQ(Doc().AsFloat32(c.name, -99.0f), static_cast<float>(c.as_float64));
    EXPECT_EQ(Doc().AsFloatByPath(c.name, -99.0f), c.as_float_by_path);
  }
  // By position an unreadable text is 0, not the default.
  const SuperValue arr = MustParse(R"(["abc",2.5,"1.5"])");
  EXPECT_EQ(arr.AsFloat64ByIndex(0, d), 0);
  EXPECT_EQ(arr.AsFloat64ByIndex(1, d), 2.5);
  EXPECT_EQ(arr.AsFloat32ByIndex(2, -99.0f), 1.5f);
  EXPECT_EQ(arr.AsFloat64ByIndex(3, d), d);
}

TEST(SuperValueGet, BoolGetters) {
  struct Case {
    const char* name;
    bool as_bool, bool_by_name;  // default true
  };
  // With a default of true, a false proves that the member was read. The numbers 2 and 2.9 split
  // the getters: AsBool takes nonzero as true, BoolByName and BoolByPath do not. The text "12" is
  // false for all three.
  const Case cases[] = {
      {"missing", true, true}, {"n2", true, false},    {"yes", false, false},
      {"empty", true, true},   {"shi", true, true},    {"null", false, false},
      {"obj", false, false},   {"true", true, true},   {"f29", true, false},
      {"zero", false, false},  {"tTrue", true, true},  {"t12", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Doc().AsBool(c.name, true), c.as_bool);
    EXPECT_EQ(Doc().BoolByName(c.name, true), c.bool_by_name);
    EXPECT_EQ(Doc().BoolByPath(c.name, true), c.bool_by_name);
  }
  EXPECT_TRUE(MustParse(R"({"t":"tRuE"})").ValueByName("t").Bool());
}

TEST(SuperValueGet, DateTimeGetters) {
  const Zone east8 = Zone::Fixed(8 * 3600);
  const Time def = Time::FromCivil(2000, 1, 1, 0, 0, 0, 0, east8);
  const Time day_minus_one = Time::FromCivil(1899, 12, 29, 0, 0, 0, 0, Zone::Local());
  struct Case {
    const char* name;
    Time want;
  };
  // The number 0 is the Unix epoch, but true, null and an object land on local midnight of 29
  // December 1899. Text that is empty or no date gives the default. The date text carries no zone
  // and must come out as 21:06:07 UTC on 3 March.
  const Case cases[] = {
      {"missing", def},
      {"empty", def},
      {"abc", def},
      {"zero", Time::FromUnix(0, 0, Zone::UTC())},
      {"true", day_minus_one},
      {"null", day_minus_one},
      {"obj", day_minus_one},
      {"date", Time::FromCivil(2021, 3, 4, 5, 6, 7, 0, east8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Doc().AsDateTime(c.name, def).Equal(c.want)) << Doc().AsDateTime(c.name, def).String();
    EXPECT_TRUE(Doc().DateTimeByPath(c.name, def).Equal(c.want));
  }
}

TEST(SuperValueGet, PlainValues) {
  // A plain value holds an object as compact text, unlike AsString, which indents it.
  EXPECT_EQ(*Doc().VarByName("obj").If<std::string>(), "{\"x\":1}");
  EXPECT_EQ(*Doc().VarByName("n2").If<std::int64_t>(), 2);
  EXPECT_EQ(*Doc().VarByName("f29").If<double>(), 2.9);
  EXPECT_EQ(*Doc().VarByName("true").If<bool>(), true);
  EXPECT_TRUE(Doc().VarByName("null").IsNil());
  // Null and missing look the same here; Exists tells them apart.
  EXPECT_TRUE(Doc().VarByName("missing").IsNil());
  EXPECT_EQ(*Doc().VarByPath("shi").If<std::string>(), "是");
}

TEST(SuperValueGet, ConfigurationCallbacks) {
  struct Case {
    const char* path;
    bool exists_called;
    bool str_called;
    const char* text;
  };
  // CheckExistsStrFunc calls back for any member that is present, CheckStrFunc only when its text
  // is not empty. The "unset" start value tells a callback given "" from one that did not run.
  const Case cases[] = {
      {"empty", true, false, ""},
      {"null", true, true, "null"},
      {"obj", true, true, "{\r\n  \"x\":1\r\n}"},
      {"missing", false, false, ""},
      {"t12", true, true, "12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string got_exists = "unset", got_str = "unset";
    EXPECT_EQ(Doc().CheckExistsStrFunc(c.path, [&](const std::string& s) { got_exists = s; }),
              c.exists_called);
    EXPECT_EQ(Doc().CheckStrFunc(c.path, [&](const std::string& s) { got_str = s; }),
              c.str_called);
    EXPECT_EQ(got_exists, c.exists_called ? c.text : "unset");
    EXPECT_EQ(got_str, c.str_called ? c.text : "unset");
  }

  struct IntCase {
    const char* path;
    bool called;
    std::int64_t value;
  };
  // Presence alone decides the call: text that is no plain whole number, such as "0x10" or "1.5",
  // still reaches the callback, as 0.
  const IntCase int_cases[] = {
      {"t12", true, 12}, {"hex", true, 0},   {"t15", true, 0},      {"abc", true, 0},
      {"f29", true, 2},  {"true", true, 1},  {"missing", false, 0},
  };
  for (const auto& c : int_cases) {
    SCOPED_TRACE(c.path);
    std::int64_t got = -1;
    EXPECT_EQ(Doc().CheckExistsIntFunc(c.path, [&](std::int64_t v) { got = v; }), c.called);
    EXPECT_EQ(got, c.called ? c.value : -1);
  }
  Var seen;
  EXPECT_TRUE(Doc().CheckFunc("n2", [&](const Var& v) { seen = v; }));
  EXPECT_EQ(*seen.If<std::int64_t>(), 2);
}

TEST(SuperValueGet, ForceByPath) {
  struct Case {
    const char* name;
    const char* start;
    const char* path;
    bool array;
    const char* want;
    const char* found_at = nullptr;  // where the node is afterwards, when not at path
  };
  // Steps that do not exist are created, and a node of the wrong kind is replaced: in "0.k" the
  // inner array [1] gives way to an object, because a name cannot index an array. Position 5 on a
  // two-item array appends, so the new node sits at 2, without padding. An empty path makes a
  // member named "". A last node that already has the wanted kind keeps its content.
  const Case cases[] = {
      {"text becomes object", R"({"x":"text"})", "x.y", false, R"({"x":{"y":{}}})"},
      {"empty path", R"({"x":"text"})", "", false, R"({"x":"text","":{}})"},
      {"last made array", R"({"a":{"b":1}})", "a.b", true, R"({"a":{"b":[]}})"},
      {"array kept", R"({"a":{"b":[1]}})", "a.b", true, R"({"a":{"b":[1]}})"},
      {"object kept", R"({"a":{"b":{"c":1}}})", "a.b", false, R"({"a":{"b":{"c":1}}})"},
      {"inner array stepped into", R"({"a":[{"q":1}]})", "a.0.r", false,
       R"({"a":[{"q":1,"r":{}}]})"},
      {"name on array", R"([[1],2])", "0.k", false, R"([{"k":{}},2])"},
      {"index past end appends", R"([[1],2])", "5", false, R"([[1],2,{}])", "2"},
      {"null member replaced", R"({"a":null,"b":null})", "a.b", false,
       R"({"a":{"b":{}},"b":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SuperValue v = MustParse(c.start);
    SuperValue got = c.array ? v.ForceArrayByPath(c.path) : v.ForceByPath(c.path);
    EXPECT_EQ(v.AsJSONBytes(true), c.want);
    EXPECT_EQ(got.Kind(), c.array ? SVKind::kArray : SVKind::kObject);
    // The returned handle must be the node inside the tree, not a copy, so that changes made
    // through it show up in v.
    EXPECT_TRUE(got.SameNode(v.ValueByPath(c.found_at ? c.found_at : c.path)));
  }
}

}  // namespace
}  // namespace foundation
