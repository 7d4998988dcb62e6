// Enters the core plug-in types in the creator registry at start-up, before any plug-in list is
// loaded. The plug-in folder is linked whole, so this object file is never dropped; the keys of
// the other core types join here as those types land.
#include "plugin/log_file_plugins.h"
#include "runtime/registry.h"

namespace plugin {
namespace {

const bool kCoreRegistered = [] {
  (void)runtime::RegisterCreate(PlugLocalFileLogger::kTypeKey, CreateLoggerFilePlugFunc);
  (void)runtime::RegisterCreate(PlugFatalFile::kTypeKey, CreatePlugFatalFileFunc);
  return true;
}();

}  // namespace
}  // namespace plugin
