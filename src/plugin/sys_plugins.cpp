// Enters the system plug-in types in the creator registry at start-up, before the program entry
// runs. The plug-in folder is linked whole, so this object file is never dropped.
#include "plugin/plg_raw_file.h"
#include "plugin/raw_file_reader.h"
#include "plugin/sys_driver_monitor.h"
#include "plugin/sys_linux_monitor.h"
#include "runtime/registry.h"

namespace plugin {
namespace {

const bool kSysRegistered = [] {
  (void)runtime::RegisterCreate(SysDriverMonitor::kTypeKey, CreateSysDriverMonitorPlugFunc);
  (void)runtime::RegisterCreate(SysLinuxMonitor::kTypeKey, CreateSysLinuxMonitorPlugFunc);
  (void)runtime::RegisterCreate(PlgRawFile::kTypeKey, CreatePlgRawFileFunc);
  (void)runtime::RegisterCreate(PlgRawFileReader::kTypeKey, CreatePlgRawFileReaderFunc);
  return true;
}();

}  // namespace
}  // namespace plugin
