// Enters the system plug-in types in the creator registry at start-up, before the program entry
// runs. The plug-in folder is linked whole, so this object file is never dropped; the keys of
// the other system types join here as those types land.
#include "plugin/raw_file_reader.h"
#include "runtime/registry.h"

namespace plugin {
namespace {

const bool kSysRegistered = [] {
  (void)runtime::RegisterCreate(PlgRawFileReader::kTypeKey, CreatePlgRawFileReaderFunc);
  return true;
}();

}  // namespace
}  // namespace plugin
