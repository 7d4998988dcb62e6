// Setters, sharing, removing, copying, merging and walking.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/error.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"

namespace foundation {
namespace {

// The check is non-fatal and an empty SuperValue is handed back on bad JSON, so the test records
// the failing text and carries on instead of dereferencing an empty optional. ASSERT_TRUE would
// not compile here because the function returns a value.
SuperValue MustParse(std::string_view json) {
  auto v = NewSVFromBuf(json);
  EXPECT_TRUE(v.has_value()) << json;
  return v ? *v : SuperValue();
}

// Pinned in UTC so the expected 1700000000 seconds and 1700000000000 milliseconds hold on a
// machine in any time zone.
const Time kT1700 = Time::FromUnix(1700000000, 0, Zone::UTC());

TEST(SuperValueSet, SetKeyValues) {
  SuperValue v = NewSVObject();
  // The arguments pair up as (a, 1), (2, "x") and (b, true). The second pair has a number where a
  // name belongs, so it is dropped without a fault and its neighbours are still stored.
  v.SetKeyValues("a", 1, 2, "x", "b", true);
  EXPECT_EQ(v.AsJSONBytes(true), R"({"a":1,"b":true})");

  SuperValue w = NewSVObject();
  try {
    // Five arguments leave "c" without a value. FAIL on the next line is reached only if the call
    // returns normally.
    w.SetKeyValues("a", 1, "b", 2, "c");
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "kv Pairs 长度必须是双数");
  }
  // Even the complete pairs a and b must be absent, so the count has to be checked before the
  // first write.
  EXPECT_EQ(w.AsJSONBytes(true), "{}");
}

TEST(SuperValueSet, SetKeyValueByType) {
  struct Case {
    const char* name;
    Var value;
    const char* want;
  };
  // A value holding nothing leaves the object without "k" instead of storing null. All 64 set bits
  // read as a signed number give -1, and bytes 1, 2, 3 become base64 "AQID". A time set directly
  // turns into unix seconds, but the same time inside a map is written as /Date(milliseconds)/, so
  // the two routes must not be unified.
  const Case cases[] = {
      {"nothing changes nothing", Var(), "{}"},
      {"no SuperValue changes nothing", Var(SuperValue()), "{}"},
      {"time as unix seconds", kT1700, R"({"k":1700000000})"},
      {"float widened to double", 0.1f, R"({"k":0.10000000149011612})"},
      {"double", 0.1, R"({"k":0.1})"},
      {"uint64 keeps its bits", std::uint64_t{0xFFFFFFFFFFFFFFFF}, R"({"k":-1})"},
      {"int8", std::int8_t{-3}, R"({"k":-3})"},
      {"bool", false, R"({"k":false})"},
      {"text", "s", R"({"k":"s"})"},
      {"bytes as binary", VarBytes{1, 2, 3}, R"({"k":"AQID"})"},
      {"map and list", VarMap{{"x", 1}, {"y", VarList{1, "a", Var()}}, {"t", kT1700}},
       R"({"k":{"x":1,"y":[1,"a",null],"t":"/Date(1700000000000)/"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each row keeps one row's "k" from hiding that the next row stored
    // nothing.
    SuperValue v = NewSVObject();
    v.SetKeyValue("k", c.value);
    EXPECT_EQ(v.AsJSONBytes(true), c.want);
  }
}

TEST(SuperValueSet, ArrayAppendValueByType) {
  struct Case {
    const char* name;
    Var value;
    const char* want;
  };
  // Appending converts differently from setting by name: nothing adds an empty text instead of
  // being skipped, a time stays a date-time, bytes become their characters instead of base64, and
  // a list is not expanded but becomes an empty text.
  const Case cases[] = {
      {"nothing as empty text", Var(), R"([""])"},
      {"time as date-time", kT1700, R"(["/Date(1700000000000)/"])"},
      {"float stays single", 0.1f, R"([0.10000000149011612])"},
      {"uint64", std::uint64_t{7}, R"([7])"},
      {"bytes as their text", VarBytes{'h', 'i'}, R"(["hi"])"},
      {"list as empty text", VarList{1}, R"([""])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SuperValue v = NewSVArray();
    v.ArrayAppendValue(c.value);
    EXPECT_EQ(v.AsJSONBytes(true), c.want);
  }
  // The kinds are checked apart from the text because a single and a widened double both print as
  // 0.10000000149011612. The append result is the array itself, so item 0 is the value just added.
  EXPECT_EQ(NewSVArray().ArrayAppendValue(kT1700).ValueByIndex(0).Kind(), SVKind::kDateTime);
  EXPECT_EQ(NewSVArray().ArrayAppendValue(0.1f).ValueByIndex(0).Kind(), SVKind::kSingle);
}

TEST(SuperValueSet, Placement) {
  struct Case {
    const char* name;
    const char* start;
    // Takes the root by reference. Several rows change a child fetched from it, and the comparison
    // on the root then also proves that fetched children are live nodes, not copies.
    std::function<void(SuperValue&)> op;
    const char* want;
  };
  // On an array a name is first tried as a position: "0" replaces, and "5" on a one-item array
  // appends at position 1 without filling a gap. "-1" is no position, so the array gives way to an
  // object holding that name. In reverse, setting a position on an object drops its members and
  // makes an array.
  const Case cases[] = {
      {"name 0 on an array replaces item 0", "[1,2]",
       [](SuperValue& v) { v.SetKeyValue("0", 9); }, "[9,2]"},
      {"name past the end appends", "[1]", [](SuperValue& v) { v.SetKeyValue("5", 9); }, "[1,9]"},
      {"name -1 makes an object", "[1,2]", [](SuperValue& v) { v.SetKeyValue("-1", 9); },
       R"({"-1":9})"},
      {"name on a text node", R"(["t"])",
       [](SuperValue& v) { v.ValueByIndex(0).SetKeyValue("a", 1); }, R"([{"a":1}])"},
      {"existing member keeps its place", R"({"a":1,"b":2})",
       [](SuperValue& v) { v.SetKeyString("a", "x"); }, R"({"a":"x","b":2})"},
      {"position past the end appends", "[1,2]",
       [](SuperValue& v) { v.SetIndexValue(7, 3); }, "[1,2,3]"},
      {"nothing at position 0", "[1,2]", [](SuperValue& v) { v.SetIndexValue(0, Var()); },
       R"(["",2])"},
      {"position on an object", R"({"a":1})", [](SuperValue& v) { v.SetIndexValue(0, 1); },
       "[1]"},
      {"append object", "{}", [](SuperValue& v) { v.AppendObject().SetKeyInt("n", 1); },
       R"([{"n":1}])"},
      {"set by path", R"({"a":"x"})",
       [](SuperValue& v) {
         // The dot separates path steps. "a" holds a text at this point, so it is turned into an
         // object to take "b", and the next line adds "c" to that same object.
         v.SetString("a.b", "s");
         v.SetInt("a.c", 2);
         v.SetDouble("d", 0.5);
         v.SetFloat("e", 0.1f);
       },
       R"({"a":{"b":"s","c":2},"d":0.5,"e":0.10000000149011612})"},
      {"record deep copy", R"({"src":{"q":[1]}})",
       [](SuperValue& v) { v.SetKeyRecord("dst.x", v.ValueByName("src")); },
       R"({"src":{"q":[1]},"dst":{"x":{"q":[1]}}})"},
      {"remove key and index", R"({"a":1,"a":2,"l":[1,2,3]})",
       [](SuperValue& v) {
         // Only the first of the two "a" members goes, which leaves the one with value 2.
         v.RemoveKey("a");
         // Takes the 2 out of [1,2,3]. Position 9 on the next line is out of range and must change
         // nothing.
         v.ValueByName("l").RemoveIndex(1);
         v.ValueByName("l").RemoveIndex(9);
       },
       R"({"a":2,"l":[1,3]})"},
      {"reset keeps kinds", R"({"o":{"a":1},"l":[1],"t":"x","n":5})",
       [](SuperValue& v) {
         // Objects, arrays and texts are emptied but keep their kind, while the number 5 is
         // untouched.
         for (const char* k : {"o", "l", "t", "n"}) v.ValueByName(k).Reset();
       },
       R"({"o":{},"l":[],"t":"","n":5})"},
      {"from a map and a list", R"({"m":{"a":1},"l":[0,0,0]})",
       [](SuperValue& v) {
         // A map is laid over the existing members, so "a" survives beside the new "b".
         v.ValueByName("m").From(VarMap{{"b", 2}});
         // A list overwrites by position and appends the rest: 7, 8 and 9 replace the three zeros,
         // then 10 is added.
         v.ValueByName("l").From(VarList{7, 8, 9, 10});
       },
       R"({"m":{"a":1,"b":2},"l":[7,8,9,10]})"},
      {"constants are never changed in place", R"({"a":null,"b":null})",
       [](SuperValue& v) {
         // Works because the parent swaps in a new node under "a", which leaves the null node
         // itself unchanged.
         v.SetKeyValue("a", 5);
         v.ValueByName("b").SetKeyValue("x", 1);  // a shared null: left alone
       },
       R"({"a":5,"b":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SuperValue v = MustParse(c.start);
    c.op(v);
    EXPECT_EQ(v.AsJSONBytes(true), c.want);
  }
}

TEST(SuperValueSet, SharingAndInPlaceChange) {
  SuperValue a = MustParse(R"({"m":{"x":1}})");
  // This handle refers to the node inside the parent, so replacing the object with a text must
  // happen in that node for the handle to read it.
  SuperValue member = a.ValueByName("m");
  a.SetKeyValue("m", "now text");
  EXPECT_EQ(member.String(), "now text");  // the holder sees the change made through the parent

  SuperValue b = NewSVObject();
  SuperValue shared = NewSVObject();
  // The node is stored by reference, not copied, which is why the "y" added afterwards shows up
  // inside b.
  b.SetKeyValue("s", shared);
  shared.SetKeyInt("y", 2);
  EXPECT_EQ(b.AsJSONBytes(true), R"({"s":{"y":2}})");

  // Cloning copies nested nodes too, so the "z" added to the shared node next must not reach the
  // clone.
  SuperValue clone = b.Clone();
  shared.SetKeyInt("z", 3);
  EXPECT_EQ(clone.AsJSONBytes(true), R"({"s":{"y":2}})");

  SuperValue deep = NewSVObject();
  SuperValue ref = NewSVObject();
  // Both copies are taken after "z" and before "w". CopyFrom duplicates the nested object and
  // stops at "z", while CopyFromRef keeps the shared node and also shows "w". Each returns 1, for
  // the one top-level member "s".
  EXPECT_EQ(deep.CopyFrom(b), 1);
  EXPECT_EQ(ref.CopyFromRef(b), 1);
  shared.SetKeyInt("w", 4);
  EXPECT_EQ(deep.AsJSONBytes(true), R"({"s":{"y":2,"z":3}})");
  EXPECT_EQ(ref.AsJSONBytes(true), R"({"s":{"y":2,"z":3,"w":4}})");
}

TEST(SuperValueSet, CheckSetValueAndDateText) {
  SuperValue v = MustParse(R"({"n":5,"t":"x","d":"2021-03-04 05:06:07","f":"abc"})");
  // The result tells whether the stored value was changed: an equal value gives false, and a
  // differing or missing one is written and gives true.
  EXPECT_FALSE(v.CheckSetValue("n", std::int64_t{5}));
  EXPECT_TRUE(v.CheckSetValue("n", 5));  // a 32-bit integer never equals the stored int64
  EXPECT_FALSE(v.CheckSetValue("t", "x"));
  EXPECT_TRUE(v.CheckSetValue("t", "y"));
  EXPECT_TRUE(v.CheckSetValue("new", 1.5));
  // A text that reads as a date-time stays as it is, "abc" becomes an empty text, and a missing
  // member is created with an empty text.
  v.ChangeValueAsDateTimeString("d");
  v.ChangeValueAsDateTimeString("f");
  v.ChangeValueAsDateTimeString("missing");
  EXPECT_EQ(v.AsJSONBytes(true),
            R"({"n":5,"t":"y","d":"2021-03-04 05:06:07","f":"","new":1.5,"missing":""})");
}

TEST(SuperValueSet, RemoveAndCopyByFields) {
  SuperValue v = MustParse(R"({"a":1,"k":3,"z":0})");
  // Both "," and ";" separate names and blank entries are skipped. The result counts the names
  // listed, not the members removed: "b" does not exist, yet a, b and k give 3.
  EXPECT_EQ(v.RemoveFields("a,,b;k"), 3);
  EXPECT_EQ(v.AsJSONBytes(true), R"({"z":0})");
  EXPECT_EQ(v.RemoveFields(""), 0);

  const SuperValue src = MustParse(R"({" y ":1,"p":2,"q":3})");
  SuperValue dst = NewSVObject();
  // Each entry is "target=source", or one name for both. The target is trimmed but the source is
  // not, so " x = y " finds the key " y " with its spaces. Entries with a blank target and names
  // absent from the source are not counted, leaving x, p and r.
  EXPECT_EQ(dst.CopyFromByFields(src, " x = y ;p;r=q; = p;;missing"), 3);
  EXPECT_EQ(dst.AsJSONBytes(true), R"({"x":1,"p":2,"r":3})");
}

TEST(SuperValueSet, Merge) {
  SuperValue v = MustParse(R"({"a":{"d":2},"k":[0]})");
  // Without a callback the source wins where the two sides cannot be combined: "k" goes from an
  // array to 1, while the two "a" objects are merged member by member.
  v.Merge(MustParse(R"({"a":{"b":1},"k":1})"));
  EXPECT_EQ(v.AsJSONBytes(true), R"({"a":{"d":2,"b":1},"k":1})");

  struct Case {
    const char* name;
    const char* mine;
    const char* source;
    // The callback gives this same answer at every conflict in the row.
    MergeOp answer;
    const char* want;
    // Conflict paths in the order they are asked, joined with "/". Members that only the source
    // has, such as "c":3, are added without asking and do not appear here.
    std::vector<std::string> paths;
  };
  // Array items compare by number, so 2 matches 2.0 and 1.0 matches 1. Both 3s of the source are
  // added, because neither matches an item the array held at the start. Arrays at the root merge
  // without asking, and an object facing an array at the root is left alone without asking.
  const Case cases[] = {
      {"merge two scalars into a pair", R"({"a":1,"b":"x"})", R"({"a":2,"c":3})", kMergeMerge,
       R"({"a":[1,2],"b":"x","c":3})", {"a"}},
      {"nested paths", R"({"a":{"b":{"c":1}}})", R"({"a":{"b":{"c":2,"e":5}}})", kMergeMerge,
       R"({"a":{"b":{"c":[1,2],"e":5}}})", {"a", "a/b", "a/b/c"}},
      {"replace", R"({"a":{"x":1}})", R"({"a":[2]})", kMergeReplace, R"({"a":[2]})", {"a"}},
      {"keep", R"({"a":1})", R"({"a":2})", 0, R"({"a":1})", {"a"}},
      {"arrays add what they lack", "[1,2.0,\"x\"]", "[2,3,\"x\",3,1.0]", kMergeMerge,
       R"([1,2,"x",3,3])", {}},
      {"array into object is kept", R"({"a":[1]})", R"({"a":{"b":1}})", kMergeMerge,
       R"({"a":[1]})", {"a"}},
      {"kinds differ", "{}", "[1]", kMergeMerge, "{}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SuperValue mine = MustParse(c.mine);
    std::vector<std::string> paths;
    mine.MergeWith(MustParse(c.source),
                   [&](std::string_view path, const SuperValue&, const SuperValue&) {
                     // Copies the text, since the view need not outlive the callback.
                     paths.emplace_back(path);
                     return c.answer;
                   });
    EXPECT_EQ(mine.AsJSONBytes(true), c.want);
    EXPECT_EQ(paths, c.paths);
  }
}

TEST(SuperValueSet, Walking) {
  const SuperValue obj = MustParse(R"({"pid":1,"id":2,"x":"","y":"v"})");
  struct FieldCase {
    const char* list;
    std::vector<std::string> visited;
  };
  // The second row pins that the list "pid" visits both pid and id, while "id" visits id alone. A
  // trailing ";" adds no visit, and an empty list visits nothing.
  const FieldCase field_cases[] = {
      {"id", {"id"}},
      {"pid", {"pid", "id"}},
      {"x;y;", {"x", "y"}},
      {"", {}},
  };
  for (const auto& c : field_cases) {
    SCOPED_TRACE(c.list);
    std::vector<std::string> seen;
    const auto n = obj.RangeFields(c.list, [&](std::string_view name, const SuperValue&) {
      seen.emplace_back(name);
      return true;
    });
    EXPECT_EQ(seen, c.visited);
    EXPECT_EQ(n, static_cast<std::int64_t>(c.visited.size()));
  }

  std::vector<std::string> names;
  // Returning false stops the walk. The callback has seen pid and id by then, but the stopping
  // call is not counted, so the result is 1.
  EXPECT_EQ(obj.Range([&](std::string_view name, const SuperValue&) {
    names.emplace_back(name);
    return name != "id";
  }),
            1);
  EXPECT_EQ(names, (std::vector<std::string>{"pid", "id"}));
  EXPECT_EQ(obj.Range([](std::string_view, const SuperValue&) { return true; }), 4);

  struct EmptyCase {
    const char* json;
    const char* list;
    bool one_empty, all_empty;
  };
  // A trailing ";" yields a last blank name, which counts as empty for the one-of test: "a;b;"
  // gives true where "a;b" gives false. Missing members count as empty as well.
  const EmptyCase empty_cases[] = {
      {R"({"a":"1","b":"2"})", "a;b;", true, false},
      {R"({"a":"1","b":"2"})", "a;b", false, false},
      {R"({"a":"","b":""})", "a;b", true, true},
      {R"({"a":"1","b":""})", "a;b", true, false},
      {"{}", "a;b", true, true},
  };
  for (const auto& c : empty_cases) {
    SCOPED_TRACE(std::string(c.json) + " " + c.list);
    const SuperValue v = MustParse(c.json);
    EXPECT_EQ(v.IfOneOfFieldsIsEmpty(c.list), c.one_empty);
    EXPECT_EQ(v.IfAllFieldsIsEmpty(c.list), c.all_empty);
  }
}

TEST(SuperValueSet, FindByChildAndSortAndRange) {
  const SuperValue rows = MustParse(R"([{"id":"7","n":"b"},{"id":7,"n":"a"},{"id":3,"n":"c"}])");
  // The number 7 matches the text "7", so the first row wins over the second, which holds a real
  // number. SameNode checks that the row itself comes back, not an equal copy.
  EXPECT_TRUE(rows.FindByChild("id", 7).SameNode(rows.ValueByIndex(0)));
  EXPECT_TRUE(rows.FindByChild("id", "7").SameNode(rows.ValueByIndex(0)));
  EXPECT_TRUE(rows.FindByChild("id", 3.0).SameNode(rows.ValueByIndex(2)));
  EXPECT_TRUE(rows.FindByChild("id", 4).IsNil());
  // No row has this member, and a search for nothing matches an absent one, so the first row is
  // returned.
  EXPECT_TRUE(rows.FindByChild("missing", Var()).SameNode(rows.ValueByIndex(0)));

  std::vector<std::string> order;
  rows.SortAndRange(
      [](std::string_view, const SuperValue& v) { return v.AsInt("id", 0) > 3; },
      [](std::string_view, const SuperValue& a, std::string_view, const SuperValue& b) {
        return a.AsString("n", "") < b.AsString("n", "");
      },
      [&](std::string_view, const SuperValue& v) {
        order.push_back(v.AsString("n", ""));
        return true;
      });
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace foundation
