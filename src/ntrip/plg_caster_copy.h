#pragma once
// ProjGnssCasterCopy ("ntrip.caster.copy"): turns a mount-point list file into plug-in entries
// and loads them: per mount point a source entry from a configured template (its output goes
// to a local plug-in under the mount point as topic) and, when configured, a raw recorder and
// an observation writer subscribed to that topic. A switched-off mount point gets type "NONE"
// on its entries, which releases their plug-ins. Every configuration reads the file anew.
//
// Values from the file and the configuration are JSON-escaped before they enter the entry
// texts, so a line cannot add members; a mount point that could leave its folder ("/", "\",
// "..") is kept out of file names.
//
// Threading: configuration and release from the loader's task; no state between them.
#include <any>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "plugin/proj_base_plugin.h"
#include "runtime/registry.h"

namespace ntrip {

class ProjGnssCasterCopy : public plugin::ProjBasePlugin,
                           public foundation::IReloadConf,
                           public runtime::IObjectNotify {
 public:
  static constexpr std::string_view kTypeKey = "ntrip.caster.copy";

  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;

  // The plug-in list the configuration makes from the file, without loading it.
  foundation::Result<foundation::SuperValue> BuildList(const foundation::SuperValue& conf);
};

foundation::Result<runtime::ObjectOwner> CreateProjGnssCasterCopyFunc(runtime::CreateArgs args);

}  // namespace ntrip
