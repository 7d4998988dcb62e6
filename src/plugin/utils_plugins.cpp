// Enters the utility plug-in types in the creator registry at start-up, before any plug-in
// list is loaded. The plug-in folder is linked whole, so this object file is never dropped.
#include "plugin/plg_ex_group.h"
#include "plugin/plg_io_trans.h"
#include "plugin/plg_plug_makers.h"
#include "plugin/plg_status_collector.h"
#include "plugin/plg_util_app_vars.h"
#include "runtime/registry.h"

namespace plugin {
namespace {

const bool kUtilsRegistered = [] {
  (void)runtime::RegisterCreate(PlgStatusCollector::kTypeKey, CreatePlgStatusCollectorFunc);
  (void)runtime::RegisterCreate(PlgUtilAppVars::kTypeKey, CreatePlgUtilAppVarsFunc);
  (void)runtime::RegisterCreate(ProjExTriggerPlugMaker::kTypeKey, CreateProjExTriggerPlugMakerFunc);
  (void)runtime::RegisterCreate(PlgUtilMaker::kTypeKey, CreatePlgUtilMakerFunc);
  (void)runtime::RegisterCreate(PlgExGroup::kTypeKey, CreatePlgExGroupFunc);
  (void)runtime::RegisterCreate(PlgIOTrans::kTypeKey, CreatePlgIOTransFunc);
  return true;
}();

}  // namespace
}  // namespace plugin
