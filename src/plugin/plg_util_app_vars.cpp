#include "plugin/plg_util_app_vars.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "foundation/secret_mask.h"
#include "plugin/plug_creator.h"
#include "runtime/app_vars.h"

namespace plugin {
namespace {

constexpr std::string_view kBadConf = "非法的JSON配置";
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
}

foundation::Status PlgUtilAppVars::ReloadConf(const foundation::SuperValue& conf) {
  if (conf.IsNil()) return {};
  clean();
  const foundation::SuperValue vars = conf.ValueByName("vars");
  if (vars.IsNil()) return {};
  // A variable is registered as secret by the last word of its name, or when "secret" lists it:
  // a login such as "user:password" has no telling name. A name that only holds a secret word
  // masks its value where the configuration is shown, not everywhere; nor does a text too short
  // to tell a secret from a port or a count.
  std::vector<std::string> listed;
  conf.ValueByName("secret").Range([&](std::string_view, const foundation::SuperValue& name) {
    if (name.IsString()) listed.push_back(name.String());
    return true;
  });
  std::lock_guard lk(mu_);
  lst_.reserve(kNameRoom);
  vars.Range([&](std::string_view name, const foundation::SuperValue& value) {
    std::string key(name);
    std::string text = VarText(value);
    if (text.size() >= foundation::kMinRegisteredSecretBytes &&
        (foundation::IsRegisteredSecretName(key) ||
         std::find(listed.begin(), listed.end(), key) != listed.end())) {
      foundation::AddSecretText(text);
      secret_texts_.push_back(text);
    }
    runtime::RegisterFactoryVar(key, foundation::Var(std::move(text)));
    lst_.push_back(std::move(key));
    return true;
  });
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
