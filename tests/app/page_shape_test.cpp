// Pages leave as their plug-ins wrote them: no page of any registered plug-in type is searched
// for secret values on its way out, so a word a page holds is served whole even when it is the
// value of a secret variable.
#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"
#include "foundation/url_escape.h"
#include "net/serve_mux.h"
#include "page_support.h"
#include "plugin/capabilities.h"
#include "plugin/plug_loader.h"
#include "runtime/registry.h"

namespace {

struct Page {
  std::string body;
  std::string type;
};

// The page as its route wrote it, before any filter: the route's own handler, called as the
// mux calls it, on a writer that masks nothing.
Page Raw(const std::string& target) {
  net::HttpRequest req = test_support::LoopbackGet(target);
  const auto handler = net::DefaultProjHttpServeMux().Match(req.path, nullptr);
  if (handler == nullptr) return {};
  net::HttpResponseWriter w;
  (*handler)(w, req);
  if (w.Deferred()) w.Deferred()->Await();
  Page page{w.BodyText(), ""};
  if (auto it = w.Header().find(boost::beast::http::field::content_type); it != w.Header().end()) {
    page.type = std::string(it->value());
  }
  return page;
}

TEST(PageShape, NoPageIsSearchedForSecretValues) {
  const test_support::ControlService ctrl("ps-ctrl");
  // A registered text that pages hold as a word of their own.
  constexpr const char* kWord = "plugid";
  foundation::AddSecretText(kWord);
  std::vector<std::string> ids;
  std::vector<std::string> targets = {"/plug/status", "/plug/status/workers", "/plug/status/cron",
                                      "/plug/changed", "/plug/warning"};
  for (const std::string& key : runtime::RegisteredKeys()) {
    if (key == "net.http.plgctrl" || key.ends_with("//")) continue;
    const std::string id = "ps-" + key;
    const auto loaded =
        plugin::ReloadPlugsJSONStr(foundation::Sprintf(R"([{"id":%q,"type":%q}])", id, key));
    if (loaded.count != 1) continue;
    ids.push_back(id);
    const runtime::ObjectPtr obj = plugin::FindPluginByID(id);
    ASSERT_NE(obj, nullptr);
    const plugin::Capabilities caps = plugin::Discover(obj.get());
    if (caps.http_index != nullptr) targets.push_back("/plug/" + id);
    if (caps.http_status == nullptr) continue;
    const std::string query =
        "/plug/status?id=" + foundation::EscapeExUrl(id, foundation::kEscapeModeQueryComponent);
    targets.push_back(query);
    const plugin::HttpStatusReads reads = caps.http_status->ReadOnlyStatus();
    for (const std::int64_t v : reads.types)
      targets.push_back(query + "&type=" + std::to_string(v));
    for (const std::int64_t v : reads.actions) {
      targets.push_back(query + "&action=" + std::to_string(v));
    }
  }
  int pages = 0;
  int holding = 0;
  for (const std::string& target : targets) {
    const Page page = Raw(target);
    if (page.body.empty()) continue;
    ++pages;
    if (page.body.find(kWord) == std::string::npos) continue;
    ++holding;
    const std::string served = test_support::ServedPage(target);
    EXPECT_NE(served.find(kWord), std::string::npos) << target << " (" << page.type << ")";
  }
  EXPECT_GT(pages, 60);
  EXPECT_GT(holding, 0);
  for (const std::string& id : ids) {
    (void)plugin::ReloadPlugsJSONStr(foundation::Sprintf(R"([{"id":%q,"type":"NONE"}])", id));
  }
  foundation::RemoveSecretText(kWord);
}

}  // namespace
