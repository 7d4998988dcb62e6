// Entries whose ids are channel commands or connect strings with a password in them, loaded as
// every registered plug-in type: the id as written still finds its plug-in, and neither the
// type's status pages, nor the id its reports are filled with, nor the names of its tasks and
// timers on the service's pages show the password.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/gofmt.h"
#include "foundation/url_escape.h"
#include "net/serve_mux.h"
#include "page_support.h"
#include "plugin/capabilities.h"
#include "plugin/inner_ex.h"
#include "plugin/plg_ctrl_service.h"
#include "plugin/plug_loader.h"
#include "runtime/registry.h"

namespace {

std::string Page(const std::string& target) { return test_support::ServedPage(target); }

TEST(SecretIds, NoTypeShowsThePasswordOfItsIdAndTheIdStillFindsIt) {
  const test_support::ControlService ctrl("si-ctrl");
  struct Row {
    const char* name;
    const char* id;  // each type's entry gets "/" and the type key after it
    const char* secret;
  };
  const Row kRows[] = {
      {"upload command", "ntripsvr://Si1x@h:1/MP", "Si1x"},
      {"client command", "ntripclt://u:Si2x@h:1/MP", "Si2x"},
      {"connect string without its scheme", "u:Si3x@h:1/MP", "Si3x"},
      {"wrapped command", "nmeagetter://ntripsvr://u:Si4x@h:1/MP", "Si4x"},
      {"private key", "rsa-de-pri://Si5x/1/tcp://h:1", "Si5x"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> ids;
    int pages = 0;
    for (const std::string& key : runtime::RegisteredKeys()) {
      if (key == "net.http.plgctrl") continue;  // a second service would take the routes
      if (key.ends_with("//")) continue;        // a channel scheme, no plug-in type
      const std::string id = std::string(row.id) + "/" + key;
      SCOPED_TRACE(id);
      const auto loaded =
          plugin::ReloadPlugsJSONStr(foundation::Sprintf(R"([{"id":%q,"type":%q}])", id, key));
      if (loaded.count != 1) continue;  // a type that needs its configuration to exist
      ids.push_back(id);
      const runtime::ObjectPtr obj = plugin::FindPluginByID(id);
      ASSERT_NE(obj, nullptr);
      EXPECT_EQ(plugin::FillReportTemplate("$plugid$", obj.get()).find(row.secret),
                std::string::npos);
      EXPECT_EQ(plugin::ObjectText(obj.get()).find(row.secret), std::string::npos);
      foundation::SuperValue changed = foundation::NewSVArray();
      EXPECT_GT(plugin::GetPlgChangedData(changed, id), 0);
      const plugin::Capabilities caps = plugin::Discover(obj.get());
      if (caps.http_status == nullptr) continue;
      ++pages;
      // The plain page and every query the page declares a read.
      const std::string query =
          "/plug/status?id=" + foundation::EscapeExUrl(id, foundation::kEscapeModeQueryComponent);
      std::vector<std::string> targets{query};
      const plugin::HttpStatusReads reads = caps.http_status->ReadOnlyStatus();
      for (const std::int64_t v : reads.types)
        targets.push_back(query + "&type=" + std::to_string(v));
      for (const std::int64_t v : reads.actions) {
        targets.push_back(query + "&action=" + std::to_string(v));
      }
      for (const std::string& target : targets) {
        const std::string body = Page(target);
        EXPECT_EQ(body.find("not found"), std::string::npos) << target;
        EXPECT_EQ(body.find(row.secret), std::string::npos) << target << "\n" << body;
      }
    }
    EXPECT_GT(pages, 30);
    for (const char* page : {"/plug/status/workers", "/plug/status/cron"}) {
      const std::string body = Page(page);
      EXPECT_EQ(body.find(row.secret), std::string::npos) << page << "\n" << body;
    }
    for (const std::string& id : ids) {
      (void)plugin::ReloadPlugsJSONStr(foundation::Sprintf(R"([{"id":%q,"type":"NONE"}])", id));
    }
  }
}

}  // namespace
