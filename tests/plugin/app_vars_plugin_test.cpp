#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"
#include "foundation/super_value.h"
#include "net/http_client.h"
#include "plugin/plg_util_app_vars.h"
#include "plugin/plug_loader.h"
#include "runtime/app_vars.h"
#include "support/written_lines.h"

namespace plugin {
namespace {

std::optional<std::string> VarText(const std::string& name) {
  auto v = runtime::InvokeFactoryVarFunc(name);
  if (!v) return std::nullopt;
  return foundation::GetStrValue(*v, "");
}

TEST(AppVarsPlugin, VariablesLiveWithTheConfigurationAndThePlugin) {
  const std::string id = "appvars-1";
  ASSERT_TRUE(ReloadPlugsJSONStr(foundation::Sprintf(
                                     R"([{"id":%q,"type":"utils.app.vars","conf":{"vars":{
                                          "av.text":"a \"quoted\" text","av.num":12,
                                          "av.obj":{"a":[1,"b"]}}}}])",
                                     id))
                  .err);
  EXPECT_EQ(VarText("av.text"), "a \"quoted\" text");
  EXPECT_EQ(VarText("av.num"), "12");
  EXPECT_EQ(VarText("av.obj"), R"({"a":[1,"b"]})");

  auto p = std::dynamic_pointer_cast<PlgUtilAppVars>(FindPluginByID(id));
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->OnObjectNotify({}, runtime::kNotifyConfig,
                                std::any(*foundation::NewSVFromBuf(R"({"vars":{"av.new":"n"}})"))));
  EXPECT_EQ(VarText("av.text"), std::nullopt);
  EXPECT_EQ(VarText("av.num"), std::nullopt);
  EXPECT_EQ(VarText("av.new"), "n");

  EXPECT_FALSE(p->OnObjectNotify({}, runtime::kNotifyConfig, std::any(std::string("{}"))));
  ASSERT_TRUE(p->OnObjectNotify({}, runtime::kNotifyRelease, {}));
  EXPECT_EQ(VarText("av.new"), std::nullopt);
  EXPECT_TRUE(p->Names().empty());
}

TEST(AppVarsPlugin, ConfigurationWithoutVarsRemovesTheOldOnes) {
  auto p = std::dynamic_pointer_cast<PlgUtilAppVars>(runtime::ObjectPtr(*CreatePlgUtilAppVarsFunc({})));
  runtime::RegisterFactoryVar("av.shared", foundation::Var(std::string("from elsewhere")));
  ASSERT_TRUE(p->ReloadConf(*foundation::NewSVFromBuf(R"({"vars":{"av.shared":"mine"}})")));
  EXPECT_EQ(VarText("av.shared"), "mine");
  ASSERT_TRUE(p->ReloadConf(*foundation::NewSVFromBuf(R"({"other":1})")));
  EXPECT_EQ(VarText("av.shared"), std::nullopt);  // removed, not restored
}

// Only the values of secret variables are masked where a configured value is shown: those of
// variables whose names hold a secret word only in passing ("keymap", "token_ttl") are not,
// so a page or log showing "push" or "refused" shows it whole. A name that holds a secret word
// inside it ("dbpassword") is as secret as one ending in it. A text too short to tell from a
// port or a count ("2101") is not searched for elsewhere, and the load says so once.
TEST(AppVarsPlugin, OnlySecretVariablesAreMaskedWhereShown) {
  auto p = std::dynamic_pointer_cast<PlgUtilAppVars>(runtime::ObjectPtr(*CreatePlgUtilAppVarsFunc({})));
  std::vector<std::string> lines;
  {
    test_support::WrittenLines logged;
    ASSERT_TRUE(p->ReloadConf(*foundation::NewSVFromBuf(
        R"({"vars":{"keymap":"us","token_ttl":"fuse","compass":"ef","db_pass":"Av9xQ1",)"
        R"("login":"Av8xQ1","dbpassword":"Av7xQ1","db_pwd":"2101","pin":"Av6"},)"
        R"("secret":["login","pin"]})")));
    lines = logged.LinesWith("应用变量");
  }
  const std::string shown =
      foundation::MaskSecretValue("push refused chef Av9xQ1 Av8xQ1 Av7xQ1 2101 Av6");
  ASSERT_TRUE(p->OnObjectNotify({}, runtime::kNotifyRelease, {}));
  EXPECT_EQ(shown, "push refused chef *** *** *** 2101 Av6");
  EXPECT_EQ(lines, std::vector<std::string>{
                       "保密的应用变量(db_pwd,pin)的值短于6字节，只在填入它们的配置中隐藏，"
                       "别处同样的文字不隐藏"});
}

// A secret value too short to search for is masked wherever a text it was filled into is shown
// or logged, by each filler (a text, a file name made of one, a plug-in list), whole or quoted
// inside a longer text, and stays so after the variables go; the same short text elsewhere, or
// a plain variable's value, is shown.
TEST(AppVarsPlugin, ShortSecretValuesAreMaskedWhereTheyWereFilledIn) {
  auto p =
      std::dynamic_pointer_cast<PlgUtilAppVars>(runtime::ObjectPtr(*CreatePlgUtilAppVarsFunc({})));
  ASSERT_TRUE(p->ReloadConf(*foundation::NewSVFromBuf(
      R"({"vars":{"sv.pin":"Qv6","sv.port":"7102","sv.db_pwd":"Wk5","sv.plain":"Rz4",)"
      R"("sv.both":"$$sv.pin$$-$$sv.plain$$"},"secret":["sv.pin"]})")));
  const std::string topic = runtime::ReplacePlaceholder("gnss/$$sv.pin$$/$$sv.plain$$", "$$", "$$");
  const std::string url = runtime::ReplacePlaceholder(
      "https://h:$$sv.port$$/x?p=$$sv.db_pwd$$&n=$$sv.plain$$", "$$", "$$");
  const std::string nested = runtime::ReplacePlaceholder("n=$$sv.both$$", "$$", "$$");
  const std::string alone = runtime::ReplacePlaceholder("$$sv.db_pwd$$", "$$", "$$");
  const std::string file = ReplacePlaceholderForFileName(
      runtime::ReplacePlaceholder("/d/$$sv.pin$$-$appname$-$yyyy$.log", "$$", "$$"));
  auto list = foundation::NewSVFromBuf(runtime::ReplacePlaceholderJSON(
      R"([{"id":"a\"$$sv.pin$$","conf":{"n":"$$sv.plain$$"}}])", "$$", "$$"));
  ASSERT_TRUE(list);
  const std::string listed_id = list->ValueByIndex(0).StringByName("id", "");
  ASSERT_TRUE(p->OnObjectNotify({}, runtime::kNotifyRelease, {}));

  ASSERT_EQ(topic, "gnss/Qv6/Rz4");
  ASSERT_EQ(url, "https://h:7102/x?p=Wk5&n=Rz4");
  ASSERT_EQ(listed_id, "a\"Qv6");
  struct Case {
    const char* name;
    std::string shown, want;
  };
  const std::vector<Case> cases = {
      {"topic", foundation::MaskSecretValue(topic), "gnss/***/Rz4"},
      {"topic in an error", foundation::MaskConfiguredText("subscribe gnss/Qv6/Rz4: refused"),
       "subscribe gnss/***/Rz4: refused"},
      {"url", net::ShownUrl(url), "https://h:7102/x?p=***&n=Rz4"},
      {"url with escapes", net::ShownUrl("https://h:7102/x?p=%57k%35&n=Rz4"),
       "https://h:7102/x?p=***&n=Rz4"},
      {"url in another case", net::ShownUrl("HTTPS://H:7102/x?p=wK5&n=Rz4"),
       "https://h:7102/x?p=***&n=Rz4"},
      // The rest of a URL holding a filled one keeps its escapes: read, "%26" would end a token.
      {"url with an escaped token beside",
       net::ShownUrl("HTTPS://H:7102/x?p=wK5&n=Rz4&token=ab%26cdQk9x7Lm2"),
       "https://h:7102/x?p=***&n=Rz4&token=***"},
      {"value holding a secret's placeholder", foundation::MaskSecretValue(nested), "n=***-Rz4"},
      {"whole value", foundation::MaskSecretValue(alone), "***"},
      {"file name", foundation::MaskSecretValue(file), "/d/***" + file.substr(6)},
      {"plug-in list member", foundation::MaskSecretValue(listed_id), "a\"***"},
      {"the same texts elsewhere", foundation::MaskConfiguredText("Qv6 7102 Wk5 Rz4 gnss/Qv6"),
       "Qv6 7102 Wk5 Rz4 gnss/Qv6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.shown, c.want);
  }
}

}  // namespace
}  // namespace plugin
