// The analysis types are made by their keys (the folder is linked whole).
#include <gtest/gtest.h>

#include <any>
#include <string>

#include "plugin/capabilities.h"
#include "runtime/registry.h"

namespace analysis {
namespace {

// Creates an object through the runtime registry for each key and compares its concrete type name,
// so a changed key or a type that is not registered fails here.
TEST(AnalysisKeys, TypesAreRegistered) {
  struct Case {
    const char* key;
    const char* type;
  } const kCases[] = {
      {"gnss.rtcm.analyzer", "analysis::ProjGNSSRTCMAnalyzerPlug"},
      {"gnss.tools", "analysis::PlgGnssTools"},
      {"gnss.skyplot.http.contrller", "analysis::ProjGnssSkyPlotController"},
      {"gnss.spp.http.contrller", "analysis::ProjGnssSPPController"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    const std::any args[] = {std::string("probe-id")};
    auto made = runtime::CreateInstance(c.key, args);
    ASSERT_TRUE(made);
    // The result can hold a value and still carry a null owner, so both are checked before the
    // pointer is used.
    ASSERT_NE(*made, nullptr);
    EXPECT_EQ(plugin::ObjectTypeName(made->get()), c.type);
  }
}

}  // namespace
}  // namespace analysis
