// Every GNSS plug-in type is made by its key, with the plug-in id the loader passes, and the
// keys are spelled exactly as plug-in lists in the field spell them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <string>
#include <string_view>

#include "app/gnss_package.h"
#include "plugin/plugin_interfaces.h"
#include "runtime/registry.h"

namespace gnss {
namespace {

TEST(GnssKeys, EveryTypeIsMadeByItsKey) {
  // In the order plug-in hosts of this family have always registered them.
  const std::string_view keys[] = {
      "ntrip.caster.gw.grid.mp",        "ntrip.caster.gw.direct.mp",
      "ntrip.caster.gw",                "ntrip.caster.gw.proxy.area.src",
      "ntrip.caster.gw.nearest.src",    "ntrip.caster.gw.mp.src",
      "gnss.rtcm.rawfile",              "utils.ntrip.clt",
      "ntrip.caster.copy",              "gnss.dc.ntripsvr",
      "gnss.dc.ntripsvr.opera",         "gnss.rtcm.rawfile.v0",
      "gnss.rtcm.filter",               "gnss.rtcm.analyzer",
      "plg.nmea.analyzer",              "gnss.rtcm.analyzer.print",
      "gnss.vrsdata.analyzer",          "gnss.rtcm.eph.collector",
      "gnss.rtcm.bnc.encoder",          "gnss.rtcm.rinex.v3.obs.file",
      "gnss.rtcm.rinex.v3.eph.file",    "comm.proxy.tcp.ntrip",
      "ntrip.clt",                      "ntrip.ntripsvr",
      "ntrip.caster",                   "ntrip.caster.proxy",
      "ntrip.caster.proxy.mp",          "gnss.skyplot.http.contrller",
      "gnss.skyplot.http.contrller.v2", "gnss.spp.http.contrller",
      "gnss.tools",                     "gnss.utils.hemi.2rtcm",
      "gnss.utils.quorvane",            "gnss.utils.rtcm.2msm4",
  };
  // One registration step enters them all, in that order.
  EXPECT_THAT(app::GnssTypeKeys(), ::testing::ElementsAreArray(keys));
  // Entered once: the package's step has run and a second one changes nothing.
  app::RegisterGnssPackage();
  for (std::string_view key : keys) {
    EXPECT_FALSE(runtime::RegisterCreate(key, [] { return runtime::ObjectOwner(); })) << key;
  }
  for (std::string_view key : keys) {
    SCOPED_TRACE(key);
    if (key == "utils.ntrip.clt") continue;  // made from a configuration, below
    const std::any args[] = {std::string("probe-id")};
    auto made = runtime::CreateInstance(key, args);
    ASSERT_TRUE(made) << made.error().text;
    ASSERT_NE(*made, nullptr);
    // Types that keep an id take the loader's; the tools service takes no arguments at all.
    if (key == "gnss.tools") continue;
    if (auto* id = dynamic_cast<plugin::IPlugin_GetPlugID*>(made->get())) {
      EXPECT_EQ(id->GetPlugID(), "probe-id");
    }
  }
  // The pooled client is made from its configuration, not from an id.
  EXPECT_TRUE(runtime::CreateInstance("utils.ntrip.clt", {}));
  // The sky-plot keys keep their historical spelling; the corrected one makes nothing.
  EXPECT_FALSE(runtime::CreateInstance("gnss.skyplot.http.controller", {}));
}

}  // namespace
}  // namespace gnss
