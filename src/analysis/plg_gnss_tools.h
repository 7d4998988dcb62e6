#pragma once
// PlgGnssTools ("gnss.tools"): three coordinate requests on the plug-in HTTP index: ECEF to
// latitude, longitude and height ("xyz2blh"), the reverse ("blh2xyz"), and a GGA sentence made
// from a position and a template ("nmea-encode"). Stateless: any task may call at any time.
#include <memory>
#include <string_view>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "plugin/plg_base.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plugin_interfaces.h"
#include "runtime/registry.h"

namespace analysis {

class PlgGnssTools : public plugin::PlgBase,
                     public foundation::IReloadConf,
                     public plugin::IHttpIndex {
 public:
  static constexpr std::string_view kTypeKey = "gnss.tools";

  // Takes no settings: any configuration is accepted.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  // Picks the action by the path after the plug-in id; always answers no value.
  plugin::HttpAnswer OnHttpIndex(plugin::PlgHttpRec& rec) override;
};

foundation::Result<runtime::ObjectOwner> CreatePlgGnssToolsFunc(runtime::CreateArgs args);

}  // namespace analysis
