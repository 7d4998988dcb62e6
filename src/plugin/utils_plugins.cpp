// Enters the utility plug-in types in the creator registry at start-up, before any plug-in
// list is loaded. The plug-in folder is linked whole, so this object file is never dropped.
#include "plugin/plg_util_app_vars.h"
#include "runtime/registry.h"

namespace plugin {
namespace {

const bool kUtilsRegistered = [] {
  (void)runtime::RegisterCreate(PlgUtilAppVars::kTypeKey, CreatePlgUtilAppVarsFunc);
  return true;
}();

}  // namespace
}  // namespace plugin
