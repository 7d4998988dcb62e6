/*
 * Makes one object for each listed type key through the runtime registry and compares the C++ type
 * name it reports, so a key that is unregistered or bound to another class fails under its own
 * trace.
 */
#include <gtest/gtest.h>

#include <any>
#include <string>

#include "plugin/capabilities.h"
#include "runtime/registry.h"

namespace plugin {
namespace {

// The system and utility types are made by their keys.
TEST(PluginKeys, SystemAndUtilityTypesAreRegistered) {
  struct Case {
    const char* key;
    const char* type;
  };
  const Case cases[] = {
      {"sys.driver.monitor", "plugin::SysDriverMonitor"},
      {"sys.linux.monitor", "plugin::SysLinuxMonitor"},
      {"sys.raw.file", "plugin::PlgRawFile"},
      {"sys.raw.file.reader", "plugin::PlgRawFileReader"},
      {"utils.status.collector", "plugin::PlgStatusCollector"},
      {"utils.app.vars", "plugin::PlgUtilAppVars"},
      {"ex.trigger.plug.maker", "plugin::ProjExTriggerPlugMaker"},
      {"utils.plug.maker", "plugin::PlgUtilMaker"},
      {"plg.utils.ex.group", "plugin::PlgExGroup"},
      {"utils.io.trans", "plugin::PlgIOTrans"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::any args[] = {std::string("probe-id")};
    auto made = runtime::CreateInstance(c.key, args);
    // Both assertions guard the made->get() below. They also leave the whole test, so keys after
    // the first one that cannot be made are not tried.
    ASSERT_TRUE(made);
    ASSERT_NE(*made, nullptr);
    EXPECT_EQ(ObjectTypeName(made->get()), c.type);
  }
}

}  // namespace
}  // namespace plugin
