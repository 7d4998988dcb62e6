#include "plugin/plg_util_app_vars.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "foundation/secret_mask.h"
#include "plugin/plug_creator.h"
#include "runtime/app_vars.h"
#include "runtime/logger.h"

namespace plugin {
namespace {

constexpr std::string_view kBadConf = "非法的JSON配置";
constexpr std::string_view kShortSecrets =
    "保密的应用变量(%s)的值短于%d字节，只在填入它们的配置中隐藏，别处同样的文字不隐藏";
// Room reserved for names; a longer list still grows.
constexpr std::size_t kNameRoom = 1024;

// The text a variable holds: a text as it is, anything else as its JSON form.
std::string VarText(const foundation::SuperValue& v) {
  if (v.Kind() == foundation::SVKind::kText) return v.String();
  return v.AsJSONBytes(true);
}

}  // namespace

PlgUtilAppVars::~PlgUtilAppVars() { clean(); }

foundation::Result<runtime::ObjectOwner> CreatePlgUtilAppVarsFunc(runtime::CreateArgs args) {
  return NewPlugWithId<PlgUtilAppVars>(args);
}

void PlgUtilAppVars::clean() {
  std::lock_guard lk(mu_);
  for (const auto& name : lst_) runtime::UnRegisterFactoryVar(name);
  lst_.clear();
  for (const auto& text : secret_texts_) foundation::RemoveSecretText(text);
  secret_texts_.clear();
  for (const auto& text : short_secrets_) foundation::RemoveFilledOnlySecret(text);
  short_secrets_.clear();
}

foundation::Status PlgUtilAppVars::ReloadConf(const foundation::SuperValue& conf) {
  if (conf.IsNil()) return {};
  clean();
  const foundation::SuperValue vars = conf.ValueByName("vars");
  if (vars.IsNil()) return {};
  // A variable is secret by its name (IsSecretName, "db_pass" and "dbpassword" alike), or when
  // "secret" lists it: a login such as "user:password" has no telling name. Its value is then
  // masked inside every configured value shown; one too short to tell from a port or a count
  // ("2101") is not searched for, but masked only in the texts it is filled into and where this
  // configuration is shown, which is said once for the load.
  std::vector<std::string> listed;
  conf.ValueByName("secret").Range([&](std::string_view, const foundation::SuperValue& name) {
    if (name.IsString()) listed.push_back(name.String());
    return true;
  });
  std::vector<std::string> short_ones;
  {
    std::lock_guard lk(mu_);
    lst_.reserve(kNameRoom);
    vars.Range([&](std::string_view name, const foundation::SuperValue& value) {
      std::string key(name);
      std::string text = VarText(value);
      if (foundation::IsSecretName(key) ||
          std::find(listed.begin(), listed.end(), key) != listed.end()) {
        if (text.size() >= foundation::kMinRegisteredSecretBytes) {
          foundation::AddSecretText(text);
          secret_texts_.push_back(text);
        } else if (!text.empty()) {
          foundation::AddFilledOnlySecret(text);
          short_secrets_.push_back(text);
          short_ones.push_back(key);
        }
      }
      runtime::RegisterFactoryVar(key, foundation::Var(std::move(text)));
      lst_.push_back(std::move(key));
      return true;
    });
  }
  if (!short_ones.empty()) {
    std::string names;
    for (const std::string& n : short_ones) names += (names.empty() ? "" : ",") + n;
    runtime::Log()->WarnTypef(GetPlugID(), kShortSecrets, names,
                              static_cast<std::int64_t>(foundation::kMinRegisteredSecretBytes));
  }
  return {};
}

runtime::NotifyResult PlgUtilAppVars::OnObjectNotify(const std::any& /*sender*/, int op,
                                                     const std::any& conf) {
  if (op == runtime::kNotifyRelease) {
    Release();
    clean();
    return runtime::NotifyValue{};
  }
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  const auto* sv = std::any_cast<foundation::SuperValue>(&conf);
  if (sv == nullptr) return foundation::Fail(std::string(kBadConf));
  if (auto st = ReloadConf(*sv); !st) return foundation::Fail(st.error());
  return runtime::NotifyValue{};
}

std::vector<std::string> PlgUtilAppVars::Names() const {
  std::lock_guard lk(mu_);
  return lst_;
}

}  // namespace plugin
