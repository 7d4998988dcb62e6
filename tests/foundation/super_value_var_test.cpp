// Plain-value conversions, the two orderings, the call-if-offered helpers and JSONBuilder.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/error.h"
#include "foundation/json_builder.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"

namespace foundation {
namespace {

TEST(SuperValueVar, Conversions) {
  struct Case {
    const char* name;
    Var value;
    // The defaults passed in the loop are values a real conversion in this table rarely yields, so
    // -99 or "d" in a row means that the helper fell back.
    bool as_bool;  // default true
    std::int32_t as_int32;  // default -99
    double as_float;  // default -99
    const char* as_str;  // default "d"
  };
  // Fractions round half away from zero: 1.5 gives 2 and -2.5 gives -3. A number is true only if
  // it rounds to 1, so 0.5 is true but 1.5 and 2 are false. 4294967297 is 2^32 + 1, which keeps 1
  // in its low 32 bits yet is false as a bool. Unsigned integers are not converted at all and give
  // the defaults.
  const Case cases[] = {
      {"nothing", Var(), true, -99, -99, "d"},
      {"bool false", false, false, -99, -99, "d"},
      {"int 1", 1, true, 1, 1, "1"},
      {"int 2", 2, false, 2, 2, "2"},
      {"int64 wraps into 32 bits", std::int64_t{4294967297}, false, 1, 4294967297.0,
       "4294967297"},
      {"float 0.5", 0.5, true, 1, 0.5, "0.500000"},
      {"float 1.49", 1.49, true, 1, 1.49, "1.490000"},
      {"float 1.5", 1.5, false, 2, 1.5, "1.500000"},
      {"float 2.4999", 2.4999, false, 2, 2.4999, "2.499900"},
      {"float -2.5", -2.5f, false, -3, -2.5, "-2.500000"},
      {"text 2.5", "2.5", false, 3, 2.5, "2.5"},
      {"text -2.5", "-2.5", false, -3, -2.5, "-2.5"},
      {"text 0x10", "0x10", false, -99, -99, "0x10"},
      {"text 是", "是", true, -99, -99, "是"},
      {"text Yes", "Yes", false, -99, -99, "Yes"},
      {"text empty", "", true, -99, -99, ""},
      {"uint8 1", std::uint8_t{1}, true, -99, -99, "d"},
      {"uint64", std::uint64_t{5}, true, -99, -99, "d"},
      {"bytes", VarBytes{'a', 'b'}, true, -99, -99, "ab"},
      {"zero time", Time(), true, -99, -99, ""},
      {"list", VarList{1}, true, -99, -99, "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetBoolValue(c.value, true), c.as_bool);
    EXPECT_EQ(GetInt32Value(c.value, -99), c.as_int32);
    EXPECT_EQ(GetFloat64Value(c.value, -99), c.as_float);
    EXPECT_EQ(GetStrValue(c.value, "d"), c.as_str);
  }
  // 2^32 does not fit in 32 bits, so this shows that the text is read at full width.
  EXPECT_EQ(GetInt64Value(Var("4294967296"), 0), 4294967296);
  EXPECT_EQ(GetIdxFloat64ValFromVars(VarList{1, "2.5"}, 1, -1), 2.5);
  // Position 1 is past the end of a one-item list, and on the next line the value is no list at
  // all. Both give the default.
  EXPECT_EQ(GetIdxFloat64ValFromVars(VarList{1}, 1, -1), -1);
  EXPECT_EQ(GetIdxFloat64ValFromVars(Var(3), 0, -1), -1);
}

// Offers its own ordering and its own search, so the tests can tell when the free helpers defer to
// the object instead of comparing plain values.
class Rank : public VarObject, public ICompareLess, public ISearchVal {
 public:
  explicit Rank(int r) : r_(r) {}
  bool CompareLess(const Var& other) const override { return r_ < GetInt64Value(other, 0); }
  // A key that cannot be read as a number becomes -1, which does not match the rank 5 used below.
  bool SearchVal(const Var& key) const override { return GetInt64Value(key, -1) == r_; }

 private:
  int r_;
};

TEST(SuperValueVar, CompareLess) {
  // Held through the base pointer, so the helpers have to discover the two interfaces from a plain
  // VarObject.
  const Var rank5(std::shared_ptr<VarObject>(std::make_shared<Rank>(5)));
  struct Case {
    const char* name;
    Var a, b;
    bool want;
  };
  // Unsigned integers and texts compare as characters, so 10 sorts before 5, while an int64
  // against a text compares as numbers and 5 comes before "10". Rank can only say whether it is
  // less than the other side: with it on the right it answers false for 4 and true for 6, and the
  // helper must return the opposite.
  const Case cases[] = {
      {"int32 as numbers", 5, 10, true},
      {"int8 as numbers", std::int8_t{10}, std::int8_t{5}, false},
      {"int64", std::int64_t{5}, std::int64_t{10}, true},
      {"int64 against a text", std::int64_t{5}, "10", true},
      {"double against an int", 2.5, 3, true},
      {"float at 32 bits", 0.1f, 0.1, false},
      {"texts byte by byte", "10", "5", true},
      {"uint as text", std::uint32_t{10}, std::uint32_t{5}, true},
      {"bools as text", false, true, true},
      {"own ordering first", rank5, 6, true},
      {"own ordering on the right", 4, rank5, true},
      {"own ordering on the right, not less", 6, rank5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CompareLess(c.a, c.b), c.want);
  }
  // A value that offers no search of its own counts as a match for any key, hence true for 3
  // against 99.
  EXPECT_TRUE(TrySearchVal(3, 99));
  EXPECT_TRUE(TrySearchVal(rank5, 5));
  EXPECT_FALSE(TrySearchVal(rank5, 4));
}

TEST(SuperValueVar, CompareRecords) {
  auto rec = [](std::string_view json) {
    auto v = NewSVFromBuf(json);
    EXPECT_TRUE(v.has_value()) << json;
    return v ? *v : SuperValue();
  };
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    // Both directions are recorded because one alone cannot show a tie. Equal texts answer true
    // both ways, so two trues mean equal.
    bool a_less_b, b_less_a;
  };
  // Integers compare by value, so 5 comes before 10, unlike their texts. A number and a numeric
  // text compare as numbers, 0.5 before 0.75. A record without the member sorts after one that has
  // it.
  const Case cases[] = {
      {"same text both ways", R"({"k":"abc"})", R"({"k":"abc"})", true, true},
      {"texts as times", R"({"k":"2021-01-10 09:00:00"})", R"({"k":"2021-01-02 10:00:00"})",
       false, true},
      {"texts as bytes", R"({"k":"b"})", R"({"k":"a"})", false, true},
      {"integers", R"({"k":5})", R"({"k":10})", true, false},
      {"numbers", R"({"k":0.5})", R"({"k":"0.75"})", true, false},
      {"date-times", R"({"k":"/Date(1600000000000)/"})", R"({"k":"/Date(1700000000000)/"})",
       true, false},
      {"a missing", R"({})", R"({"k":1})", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SuperValue a = rec(c.a), b = rec(c.b);
    // The two names are the members to read from the left and the right record; here they are the
    // same.
    EXPECT_EQ(CompareLess(a, b, "k", "k"), c.a_less_b);
    EXPECT_EQ(CompareLess(b, a, "k", "k"), c.b_less_a);
  }
}

// Implements all three optional interfaces, with the code argument choosing the outcome, so one
// object can show both success and refusal.
class Configurable : public VarObject, public IReloadConf, public IGetValue, public IOperaAction {
 public:
  Status ReloadConf(const SuperValue& conf) override {
    // The current port serves as the default, so a configuration without "port" leaves it
    // unchanged.
    port = conf.AsInt("port", port);
    return {};
  }
  Var GetValue(int code, std::span<const Var> args) override {
    // Returns how many arguments arrived, which lets the test check that the variadic helper
    // packed them all.
    return code == 1 ? Var(static_cast<std::int64_t>(args.size())) : Var();
  }
  Status OperaAction(int code, std::span<const Var>) override {
    if (code == 2) return Fail("refused");
    return {};
  }
  std::int64_t port = 0;
};

TEST(SuperValueVar, CallIfOffered) {
  Configurable c;
  // Offers none of the interfaces, so it covers the "not offered" answer of the same helpers.
  VarObject plain;
  auto conf = NewSVFromBuf(R"({"port":2101})");
  ASSERT_TRUE(conf.has_value());
  // The cast hides the concrete type, so the interface must be found at run time. The first result
  // says whether the object offers it, the second whether the call succeeded.
  auto [reloaded, st] = TryReloadConf(static_cast<VarObject*>(&c), *conf);
  EXPECT_TRUE(reloaded && st.has_value());
  EXPECT_EQ(c.port, 2101);
  EXPECT_FALSE(TryReloadConf(&plain, *conf).first);

  // "a" and 2 are packed into a span of two, so code 1 returns 2 as an int64.
  auto [v, ok] = TryGetValue(static_cast<VarObject*>(&c), 1, "a", 2);
  EXPECT_TRUE(ok);
  EXPECT_EQ(*v.If<std::int64_t>(), 2);
  // The object cannot answer, so the default comes back unchanged, still an int32.
  EXPECT_EQ(*TryGetValueDef(&plain, 1, Var(9)).If<std::int32_t>(), 9);
  EXPECT_EQ(TryGetStringEx(&plain, 1), "");
  auto [acted, err] = TryOperaAction(static_cast<VarObject*>(&c), 2);
  // True means that the action was offered and called, even though it failed with the error
  // checked next.
  EXPECT_TRUE(acted);
  EXPECT_EQ(err.error().text, "refused");
  EXPECT_FALSE(TryOperaAction(&plain, 2).first);
}

class Station : public VarObject, public IRecord {
 public:
  std::span<const RecordField> RecordFields() const override {
    // Static because the returned span only points at the table, which must outlive the call.
    // Entries hold member pointers and not values, so one table serves every Station.
    static const std::vector<RecordField> fields = {
        MakeRecordField("Name", &Station::name, {{"json", "name"}, {"db", ""}}),
        MakeRecordField("Port", &Station::port, {{"json", "port"}, {"db", "port"}}),
        MakeRecordField("Lat", &Station::lat, {{"json", ""}}),
    };
    return fields;
  }
  std::string name = "base";
  std::int32_t port = 2101;
  double lat = 31.2;
};

TEST(SuperValueVar, FieldAccess) {
  Station st;
  VarObject plain;
  struct TagCase {
    const char* key;
    // Worked out while the table is built, before the loop runs and before any field is changed
    // further down.
    std::string got;
    const char* want;
  };
  // Several tag values may be given: "x" matches nothing, then "name" finds Name. The Lat field
  // has an empty json tag, yet a search for an empty value must not return it.
  const TagCase tags[] = {
      {"json name", GetObjectFieldNameByTag(&st, "json", "x", "name"), "Name"},
      {"db port", GetObjectFieldNameByTag(&st, "db", "port", "name"), "Port"},
      {"empty values never match", GetObjectFieldNameByTag(&st, "json", ""), ""},
      {"not a record", GetObjectFieldNameByTag(&plain, "json", "name"), ""},
  };
  for (const auto& c : tags) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.got, c.want);
  }
  EXPECT_EQ(*GetObjectVal(&st, "Port", Var()).If<std::int32_t>(), 2101);
  // An unknown field and an object without a field table both give back the caller's default.
  EXPECT_EQ(*GetObjectVal(&st, "Nope", Var(7)).If<std::int32_t>(), 7);
  EXPECT_EQ(*GetObjectVal(&plain, "Port", Var(7)).If<std::int32_t>(), 7);

  struct SetCase {
    const char* name;
    // Rows share one Station, so stored values build up from row to row and are checked together
    // after the loop.
    VarObject* obj;
    const char* field;
    Var value;
    const char* error;  // nullptr: stored
  };
  // The value must have exactly the field's type: the text "2103" is not parsed, and an int64 1 is
  // refused for an int32 field although it would fit.
  const SetCase sets[] = {
      {"text", &st, "Name", "rover", nullptr},
      {"int32", &st, "Port", 2102, nullptr},
      {"double", &st, "Lat", 30.5, nullptr},
      {"wrong type", &st, "Port", "2103", "obj字段[Port]类型不符"},
      {"int64 into int32", &st, "Port", std::int64_t{1}, "obj字段[Port]类型不符"},
      {"no such field", &st, "Height", 1, "obj找不对对应的字段[Height]"},
      {"not a record", &plain, "Port", 1, "obj必须为结构体指针"},
  };
  for (const auto& c : sets) {
    SCOPED_TRACE(c.name);
    const Status st_set = SetObjectVal(c.obj, c.field, c.value);
    if (c.error == nullptr) {
      EXPECT_TRUE(st_set.has_value());
    } else {
      // Must stop the test here, since reading the error of a successful status on the next line
      // is not valid.
      ASSERT_FALSE(st_set.has_value());
      EXPECT_EQ(st_set.error().text, c.error);
    }
  }
  EXPECT_EQ(st.name, "rover");
  // Still 2102, so the two refused writes after it left the field alone.
  EXPECT_EQ(st.port, 2102);
  EXPECT_EQ(st.lat, 30.5);
}

TEST(JSONBuilder, Texts) {
  // Built in the local zone so that its clock reading matches the expected text, which carries no
  // zone, wherever the test runs.
  const Time local = Time::FromCivil(2021, 3, 4, 5, 6, 7, 0, Zone::Local());
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  // Doubles are written with six decimals, and a pair whose name is not a text is left out
  // together with its comma. AddEscapeStr keeps é, which lies below U+0100, escapes 中 as one unit
  // and splits 😀 into a surrogate pair. Built by hand, the comma between "o" and "y" comes from
  // the Spliter call.
  const Case cases[] = {
      {"pairs", BuildJSONString("a", 1, "b", 2.5, "k", "x", "d", true, "e", Var()),
       R"({"a":1,"b":2.500000,"k":"x","d":true,"e":null})"},
      {"no pairs", BuildJSONString(), "{}"},
      {"name not a text is skipped", BuildJSONString("a", 1, 3, 4, "b", 2), R"({"a":1,"b":2})"},
      {"text escaped", BuildJSONString("t", "q\"\n\x01"), R"({"t":"q\"\n\u0001"})"},
      {"name escaped", BuildJSONString("n\"", 1), R"({"n\"":1})"},
      {"utf-8 kept", BuildJSONString("t", "é中"), R"({"t":"é中"})"},
      {"zero time", BuildJSONString("t", Time()), R"({"t":""})"},
      {"time", BuildJSONString("t", local), R"({"t":"2021-03-04 05:06:07"})"},
      {"list as its text", BuildJSONString("l", VarList{1, "a"}), R"({"l":"[1 a]"})"},
      {"escape from U+0100",
       NewJSONBuilder().ObjectBegin().AddEscapeStr("e", "é中😀\t\x02").ObjectEnd().String(),
       R"({"e":"é\u4E2D\uD83D\uDE00\t\u0002"})"},
      {"by hand",
       NewJSONBuilder().ObjectBegin().AddKey("o").AddObject("x", 1).Spliter().Add("y", 2u)
           .ObjectEnd().String(),
       R"({"o":{"x":1},"y":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
    // Each text must also parse, which catches output that matches the table but is not valid
    // JSON.
    EXPECT_TRUE(NewSVFromBuf(c.got).has_value());
  }
  JSONBuilder b;
  b.ObjectBegin();
  try {
    // Three arguments are an odd count. The builder must fault before writing the first pair, so
    // only the brace from ObjectBegin is left at the end.
    b.AddValues("a", 1, "b");
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "kv Pairs 长度必须是双数");
  }
  EXPECT_EQ(b.String(), "{");
}

}  // namespace
}  // namespace foundation
