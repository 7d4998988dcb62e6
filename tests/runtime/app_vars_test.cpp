/*
 * Checks how `$$name$$` placeholders in text are filled from a table of named variables that all
 * the tests here share. Values go in through the register calls, and the replace and fill calls
 * then look them up by name. Plain filling searches inserted values again and is bounded in bytes
 * and in names, while JSON filling escapes each value and does not search it again. Since the
 * table outlives a test, each one removes its names, through a scoped helper or by hand, so that a
 * later row asking for an unset name finds none.
 */
#include "runtime/app_vars.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/text.h"

namespace runtime {
namespace {

using foundation::Var;

struct NamedVar {
  std::string name;
  Var value;
};

// An object that is not a value function: a plain value without a text.
class OtherObject : public foundation::VarObject {};

// Stores the variables for one case and removes them afterwards.
class ScopedVars {
 public:
  // Values go in one by one in list order, and each name is kept for the removal.
  explicit ScopedVars(const std::vector<NamedVar>& vars) {
    for (const auto& v : vars) {
      RegisterFactoryVar(v.name, v.value);
      names_.push_back(v.name);
    }
  }
  // Runs also when a failed ASSERT returns early from the test body, so a failing row leaves no
  // names behind. It removes a name outright and does not bring back a value that the name had
  // before.
  ~ScopedVars() {
    for (const auto& n : names_) UnRegisterFactoryVar(n);
  }

 private:
  std::vector<std::string> names_;
};

// One row for either replace function: the variables set for that row alone, the input text and
// the exact text expected back.
struct FillCase {
  const char* name;
  std::vector<NamedVar> vars;
  std::string text;
  std::string want;
};

// Plain filling goes on into inserted values but does not fill a name inside its own expansion.
// With a = "$$b$$" and b = "$$a$$", the text "$$a$$" becomes "$$b$$" and then "$$a$$", where it
// ends. An empty name stops the whole pass, so the "$$a$$" after "$$$$" stays although a is set.
TEST(AppVarsTest, ReplacePlaceholder) {
  const Var other_object(std::make_shared<OtherObject>());
  const FillCase cases[] = {
      {"plain text value",
       {{"obs-interval", std::string("30")}},
       "interval=$$obs-interval$$",
       "interval=30"},
      {"all occurrences in one step", {{"a", std::string("1")}}, "$$a$$-$$a$$", "1-1"},
      {"unknown name stays", {{"a", std::string("1")}}, "$$x$$ and $$a$$", "$$x$$ and 1"},
      {"own placeholder replaced once", {{"a", std::string("[$$a$$]")}}, "$$a$$", "[$$a$$]"},
      {"mutual placeholders end",
       {{"a", std::string("$$b$$")}, {"b", std::string("$$a$$")}},
       "$$a$$",
       "$$a$$"},
      {"value's placeholders of other names are filled",
       {{"a", std::string("<$$b$$>")}, {"b", std::string("2")}},
       "$$a$$",
       "<2>"},
      {"empty name stops", {{"a", std::string("1")}}, "$$$$ $$a$$", "$$$$ $$a$$"},
      {"no markers", {}, "plain", "plain"},
      {"value is not escaped", {{"p", std::string("a\"b")}}, "\"$$p$$\"", "\"a\"b\""},
      {"integer in decimal", {{"n", 7}}, "n=$$n$$", "n=7"},
      {"float with six decimals", {{"f", 1.5}}, "f=$$f$$", "f=1.500000"},
      {"boolean gives empty text", {{"b", true}}, "b=$$b$$", "b="},
      {"other objects give empty text", {{"g", other_object}}, "g=$$g$$", "g="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedVars vars(c.vars);
    EXPECT_EQ(ReplacePlaceholder(c.text, "$$", "$$"), c.want);
  }
}

TEST(AppVarsTest, FillingIsBoundedInSizeAndNames) {
  // v0 = "xxxxxxxx", vN = "$$vN-1$$$$vN-1$$": vN fills to 8 * 2^N bytes.
  std::vector<NamedVar> chain = {{"v0", std::string(8, 'x')}};
  // Each value names the one before it twice, so the size doubles per step: v1 fills to 16 bytes,
  // v2 to 32, and v17 to 8 * 131072 = 1048576, exactly the bound.
  for (int i = 1; i < 24; ++i) {
    const std::string up = "$$v" + std::to_string(i - 1) + "$$";
    chain.push_back({"v" + std::to_string(i), up + up});
  }
  std::vector<NamedVar> many;
  std::string all_of_them;
  for (int i = 0; i < 65; ++i) {
    many.push_back({"m" + std::to_string(i), std::string("1")});
    all_of_them += "$$m" + std::to_string(i) + "$$";
  }
  struct Case {
    const char* name;
    // A reference, so `chain` and `many` must outlive the table; the rows share them without
    // copying.
    const std::vector<NamedVar>& vars;
    std::string text;
    std::string want_error;  // "" when it fills
    std::size_t want_size;
  };
  const Case cases[] = {
      {"16 chained variables fill 512 KiB", chain, "$$v16$$", "", 8u << 16},
      {"17 chained variables fill exactly 1 MiB", chain, "$$v17$$", "", 8u << 17},
      {"24 chained variables are refused", chain, "$$v23$$", "应用变量展开超过1048576字节: $$v23$$",
       0},
      {"64 variables fill", many, all_of_them.substr(0, all_of_them.find("$$m64$$")), "", 64},
      {"65 variables are refused", many, all_of_them,
       "应用变量展开超过64个变量: " + foundation::CutIfMore(all_of_them, 80), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedVars vars(c.vars);
    const auto filled = FillPlaceholders(c.text, "$$", "$$");
    if (c.want_error.empty()) {
      // The ASSERT has to come before `filled` is dereferenced, as a refused fill holds an error
      // and no text.
      ASSERT_TRUE(filled) << filled.error().text;
      EXPECT_EQ(filled->size(), c.want_size);
      EXPECT_EQ(ReplacePlaceholder(c.text, "$$", "$$"), *filled);
    } else {
      ASSERT_FALSE(filled);
      EXPECT_EQ(filled.error().text, c.want_error);
      // The replace call has no way to report the error: it hands back the input whole, not a
      // partly filled text.
      EXPECT_EQ(ReplacePlaceholder(c.text, "$$", "$$"), c.text) << "refused: left unfilled";
    }
  }
}

TEST(AppVarsTest, FillingManyUnknownPlaceholdersTakesLinearTime) {
  // A value of 1,000 names nobody set, filled 200 times: about 200,000 pieces to pass over
  // inside the size bound.
  std::string unknowns;
  // Each piece is 5 bytes, so one value is 5,000 bytes and 200 of them make 1,000,000, just under
  // the 1,048,576 allowed.
  for (int i = 0; i < 1000; ++i) unknowns += "$$u$$";
  ScopedVars vars({{"many", unknowns}});
  std::string text;
  for (int i = 0; i < 200; ++i) text += "$$many$$";
  const auto start = std::chrono::steady_clock::now();
  const auto filled = FillPlaceholders(text, "$$", "$$");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(filled) << filled.error().text;
  EXPECT_EQ(filled->size(), 200 * unknowns.size());
  EXPECT_LT(took, std::chrono::seconds(2)) << "passing over the pieces is quadratic";
}

TEST(AppVarsTest, ReplacePlaceholderJSON) {
  const FillCase cases[] = {
      {"backslashes and quotes escaped",
       {{"srcfile", std::string("C:\\data\\\"x\".bin")}},
       R"({"filename":"$$srcfile$$"})",
       R"({"filename":"C:\\data\\\"x\".bin"})"},
      {"control characters escaped",
       {{"s", std::string("a\nb\t\x01")}},
       R"("$$s$$")",
       R"("a\nb\t\u0001")"},
      {"inserted text not searched again",
       {{"srcfile", std::string("$$other$$")}, {"other", std::string("bad")}},
       R"(["$$srcfile$$","$$other$$"])",
       R"(["$$other$$","bad"])"},
      {"bare number",
       {{"obs-interval", std::string("30")}},
       R"({"i":$$obs-interval$$})",
       R"({"i":30})"},
      {"unknown name stays", {{"a", std::string("1")}}, "$$x$$,$$a$$", "$$x$$,1"},
      {"utf-8 kept", {{"a", std::string("数据")}}, R"("$$a$$")", R"("数据")"},
  };
  for (const auto& c : cases) {
    // Escaping does not add quotes: they come from the template, so "30" put into an unquoted
    // place becomes a bare JSON number.
    SCOPED_TRACE(c.name);
    ScopedVars vars(c.vars);
    EXPECT_EQ(ReplacePlaceholderJSON(c.text, "$$", "$$"), c.want);
  }
}

TEST(AppVarsTest, ValueFunctionCalledOncePerReplacement) {
  int calls = 0;
  // The function counts its own calls, so its text tells which call made it: "v1/v1" shows one
  // result used for both places, where a call per place would give "v1/v2". It holds a reference
  // to the local `calls`, so it must be unregistered before the test returns.
  RegisterFactoryVarFunc("fn", [&calls](const Var&, std::span<const Var>) -> Var {
    ++calls;
    return "v" + std::to_string(calls);
  });
  EXPECT_EQ(ReplacePlaceholder("$$fn$$/$$fn$$", "$$", "$$"), "v1/v1");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ReplacePlaceholderJSON("$$fn$$/$$fn$$", "$$", "$$"), "v2/v2");
  EXPECT_EQ(calls, 2);
  UnRegisterFactoryVar("fn");
}

TEST(AppVarsTest, InvokeFactoryVarFunc) {
  EXPECT_FALSE(InvokeFactoryVarFunc("absent"));
  EXPECT_FALSE(AppVarMap().Load("absent"));

  // The first argument arrives apart from the rest: 1, then {2, 3}, adds up to 6.
  RegisterFactoryVarFunc("sum", [](const Var& a, std::span<const Var> rest) -> Var {
    std::int64_t total = foundation::GetInt64Value(a, 0);
    for (const auto& r : rest) total += foundation::GetInt64Value(r, 0);
    return total;
  });
  const Var more[] = {2, 3};
  auto got = InvokeFactoryVarFunc("sum", 1, more);
  ASSERT_TRUE(got);
  EXPECT_EQ(foundation::GetInt64Value(*got, 0), 6);

  RegisterFactoryVar("sum", "plain");  // replaces the function
  // Invoking a name that holds a plain value yields that value, and the arguments have no effect.
  got = InvokeFactoryVarFunc("sum", 1, more);
  ASSERT_TRUE(got);
  EXPECT_EQ(foundation::GetStrValue(*got, ""), "plain");
  UnRegisterFactoryVar("sum");
  EXPECT_FALSE(InvokeFactoryVarFunc("sum"));
}

// Option values carried into a JSON plug-in list reach the parsed list unchanged, and none can
// add or change a member.
TEST(AppVarsTest, JSONFilledListParsesBack) {
  const std::string list =
      R"([{"id":"UZRAWFile","conf":{"filename":"$$srcfile$$"}},)"
      R"({"id":"quorvane","conf":{"obs-interval":$$obs-interval$$,"obs-file-fmt":"$$obs-file-fmt$$"}}])";
  // Unescaped, the quotes in this value would close the string early and add a member "x", and the
  // line break would be invalid in a JSON string. It ends in the name of another set variable,
  // which has to come through as literal text.
  const std::string src = "C:\\data\\\"odd\",\"x\":\"1.bin\n$$obs-file-fmt$$";
  ScopedVars vars({{"srcfile", src}, {"obs-interval", "30"}, {"obs-file-fmt", "out/$$a$$.obs"}});
  auto parsed = foundation::NewSVFromBuf(ReplacePlaceholderJSON(list, "$$", "$$"));
  ASSERT_TRUE(parsed) << parsed.error().text;
  const auto reader = parsed->ValueByIndex(0).ValueByName("conf");
  EXPECT_EQ(reader.AsString("filename", "?"), src);
  // A count of one shows that the text `"x":"1.bin` stayed inside the filename and did not become
  // a second member.
  EXPECT_EQ(reader.Count(), 1);
  const auto conv = parsed->ValueByIndex(1).ValueByName("conf");
  EXPECT_EQ(conv.AsInt64("obs-interval", -1), 30);
  EXPECT_EQ(conv.AsString("obs-file-fmt", "?"), "out/$$a$$.obs");
}

}  // namespace
}  // namespace runtime
