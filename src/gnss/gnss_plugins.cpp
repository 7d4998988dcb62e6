// Enters the GNSS plug-in types in the creator registry at start-up, before any plug-in list
// is loaded. The folder is linked whole, so this object file is never dropped; keys of types
// still to come are added here as their folders land.
#include "gnss/plg_gnss_quorvane.h"
#include "runtime/registry.h"

namespace gnss {
namespace {

const bool kRegistered = [] {
  (void)runtime::RegisterCreate(PlgGnssQuorvane::kTypeKey, CreatePlgGnssQuorvaneFunc);
  return true;
}();

}  // namespace
}  // namespace gnss
