// Enters the core plug-in types in the creator registry at start-up, before any plug-in list is
// loaded. The plug-in folder is linked whole, so this object file is never dropped.
#include "plugin/core_cmd_plugin.h"
#include "plugin/log_file_plugins.h"
#include "plugin/notify_plugin.h"
#include "plugin/relay_plugins.h"
#include "plugin/shell_runner.h"
#include "runtime/registry.h"

namespace plugin {
namespace {

const bool kCoreRegistered = [] {
  (void)runtime::RegisterCreate(IOChanellPlugin::kTypeKey, CreateCoreIOChanellPluginFunc);
  (void)runtime::RegisterCreate(ProjNotifyPlug::kTypeKey, CreateProjNotifyPlugFunc);
  (void)runtime::RegisterCreate(CoreCmdCltPlug::kTypeKey, CreateCoreCmdCltPlugFunc);
  (void)runtime::RegisterCreate(PlgCoreSubscriber::kTypeKey, CreatePlgCoreSubscriberFunc);
  (void)runtime::RegisterCreate(PlugLocalFileLogger::kTypeKey, CreateLoggerFilePlugFunc);
  (void)runtime::RegisterCreate(PlugFatalFile::kTypeKey, CreatePlugFatalFileFunc);
  (void)runtime::RegisterCreate(ProjShellRunner::kTypeKey, CreateProjShellRunnerFunc);
  return true;
}();

}  // namespace
}  // namespace plugin
