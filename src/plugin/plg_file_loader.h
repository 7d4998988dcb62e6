#pragma once
// PlgFileLoader, type "plg.fileloader": loads a further plug-in list from the JSON file named by
// the process option "config-file" each time it is configured, and from then on names that
// file as the application variable "startup.config-file" ("$configfile$"). The option is read
// with the loader's private quiet parse, so the program entry's options never disturb it.
// Configured on the loader's caller's task; no state of its own.
#include <string_view>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "plugin/plg_base.h"
#include "runtime/registry.h"

namespace plugin {

class PlgFileLoader : public PlgBase, public foundation::IReloadConf {
 public:
  static constexpr std::string_view kTypeKey = "plg.fileloader";

  // The configuration itself is not read. Always succeeds: a missing or faulty file shows
  // only in the loader's warning and load-error texts.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
};

// A new loader; a first argument that is a text becomes its id. Never fails.
foundation::Result<runtime::ObjectOwner> CreatePlgFileLoaderFunc(runtime::CreateArgs args);

}  // namespace plugin
