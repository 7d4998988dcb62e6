#pragma once
// PlgUtilAppVars ("utils.app.vars"): puts the members of its "vars" into the application
// variables, as texts, so that plug-ins configured after it can name them as $$name$$. The
// variables it set are removed at its next configuration (which replaces the set) and at its
// release.
//
// Threading: configuration and release come from the loader, one at a time; the variable map
// itself is safe from any task.
#include <any>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "plugin/plg_base.h"
#include "runtime/registry.h"

namespace plugin {

class PlgUtilAppVars : public PlgBase,
                       public foundation::IReloadConf,
                       public runtime::IObjectNotify {
 public:
  static constexpr std::string_view kTypeKey = "utils.app.vars";

  PlgUtilAppVars() = default;
  ~PlgUtilAppVars() override;  // removes its variables

  // Removes the variables set before, then stores every member of "vars" (texts as they
  // are, numbers in decimal, objects and arrays as JSON). Never fails.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  // 2 with a SuperValue: ReloadConf; 2 with anything else: "非法的JSON配置"; 1: release flag
  // and the variables removed.
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  // The names currently set by this plug-in, in configuration order.
  std::vector<std::string> Names() const;

 private:
  void clean();

  mutable std::mutex mu_;
  std::vector<std::string> lst_;
  // The values of the variables marked secret, masked on every output while they are set.
  std::vector<std::string> secret_texts_;
  // Those too short to search for, masked only in the texts they are filled into.
  std::vector<std::string> short_secrets_;
};

foundation::Result<runtime::ObjectOwner> CreatePlgUtilAppVarsFunc(runtime::CreateArgs args);

}  // namespace plugin
