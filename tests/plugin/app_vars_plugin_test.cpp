#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"
#include "foundation/super_value.h"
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
// port or a count ("2101") is never searched for, and the load says so once.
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
                       "保密的应用变量(db_pwd,pin)的值短于6字节，只在显示的配置中隐藏，"
                       "填入其他配置后显示时不隐藏"});
}

}  // namespace
}  // namespace plugin
