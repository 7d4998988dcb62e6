// Enters the network plug-in types in the creator registry at start-up, and gives the
// placeholder "$cmd-addr$" its empty default until a control service takes its address from the
// command line. The plug-in folder is linked whole, so this object file is never dropped; the
// other network types join here as they land.
#include <span>
#include <string>

#include "foundation/super_value.h"
#include "plugin/cache_poster_plugin.h"
#include "plugin/http_clt_plugins.h"
#include "plugin/http_upload_plugin.h"
#include "plugin/net_tcpsvr_plugin.h"
#include "plugin/plg_ctrl_service.h"
#include "plugin/ws_clt_plugins.h"
#include "runtime/app_vars.h"
#include "runtime/registry.h"

namespace plugin {
namespace {

const bool kNetRegistered = [] {
  (void)runtime::RegisterCreate(NetHttpFileSvrPlugin::kTypeKey, CreateNetHttpFileSvrPluginFunc);
  (void)runtime::RegisterCreate(NetHttpUploadPlg::kTypeKey, CreateNetHttpUploadPlgFunc);
  (void)runtime::RegisterCreate(NetHttpUploadPlg::kCmdTypeKey, CreateNetHttpUploadPlgFunc);
  (void)runtime::RegisterCreate(NetHttpPlgCtrl::kTypeKey, CreateNetHttpPlgCtrlFunc);
  (void)runtime::RegisterCreate(PlgCmdHttpClt::kTypeKey, CreatePlgCmdHttpCltFunc);
  (void)runtime::RegisterCreate(PlgCacheHttpClt::kTypeKey, CreatePlgCacheHttpCltFunc);
  (void)runtime::RegisterCreate(PlgHttpCltNotify::kTypeKey, CreatePlgHttpCltNotifyFunc);
  (void)runtime::RegisterCreate(PlgNetTCPSvr::kTypeKey, CreatePlgNetTCPSvrFunc);
  (void)runtime::RegisterCreate(ProjWsCltExPlug::kTypeKey, CreateProjWsCltExPlugFunc);
  (void)runtime::RegisterCreate(ProjWsCltTestPlug::kTypeKey, CreateProjWsCltTestPlugFunc);
  runtime::RegisterFactoryVarFunc("startup.cmd-addr",
                                  [](const foundation::Var&, std::span<const foundation::Var>) {
                                    return foundation::Var(std::string());
                                  });
  return true;
}();

}  // namespace
}  // namespace plugin
