// The status pages of every registered plug-in type, asked as a stranger (a peer off the
// loopback interface, no token configured) would ask them through the control service: only the
// queries a page declares as reads are answered; every other value is refused before the page
// runs, so nothing a stranger asks changes state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/gofmt.h"
#include "net/serve_mux.h"
#include "page_support.h"
#include "plugin/capabilities.h"
#include "plugin/net_tcpsvr_plugin.h"
#include "plugin/plg_ctrl_service.h"
#include "plugin/plug_loader.h"
#include "runtime/registry.h"

namespace {

constexpr const char* kStranger = "192.0.2.7:40000";
constexpr const char* kLoopback = "127.0.0.1:40000";

// The guard of the control service the running test loaded (ControlService "sg-ctrl").
std::shared_ptr<const net::HttpGuard> Guard() {
  auto ctrl = std::dynamic_pointer_cast<plugin::NetHttpPlgCtrl>(plugin::FindPluginByID("sg-ctrl"));
  EXPECT_NE(ctrl, nullptr);
  return ctrl ? ctrl->Guard() : nullptr;
}

struct Asked {
  int head_status;  // 0: the head passed
  int status;
};

Asked Ask(const std::string& target, const char* peer) {
  net::HttpRequest req;
  req.method = "GET";
  req.target = target;
  req.path = target.substr(0, target.find('?'));
  req.raw_query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
  req.remote_addr = peer;
  req.headers.set("Host", "127.0.0.1:8080");
  req.host = "127.0.0.1:8080";
  req.guard = Guard();
  net::HttpResponseWriter head_w;
  std::uint64_t limit = 1 << 20;
  const bool passed = net::DefaultProjHttpServeMux().AdmitHead(head_w, req, 1 << 20, limit);
  net::HttpResponseWriter w;
  net::DefaultProjHttpServeMux().ServeHTTP(w, req);
  return {passed ? 0 : head_w.Status(), w.Status()};
}

bool Listed(std::span<const std::int64_t> list, std::int64_t v) {
  return v == 0 || std::find(list.begin(), list.end(), v) != list.end();
}

TEST(StatusGuard, EveryTypesStatusPageAnswersStrangersOnlyItsDeclaredReads) {
  const test_support::ControlService ctrl("sg-ctrl");
  // Values pages use and values none does: an undeclared one must be refused, whatever it is.
  const std::int64_t kProbes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 99, 100, -1, 4294967298};
  int pages = 0;
  for (const std::string& key : runtime::RegisteredKeys()) {
    const std::string id = "sg-" + key;
    if (key == "net.http.plgctrl") continue;  // the service itself has no status page
    const auto loaded =
        plugin::ReloadPlugsJSONStr(foundation::Sprintf(R"([{"id":%q,"type":%q}])", id, key));
    if (loaded.count != 1) continue;  // a type that needs its configuration to exist
    runtime::ObjectPtr obj = plugin::FindPluginByID(id);
    const plugin::Capabilities caps = plugin::Discover(obj.get());
    if (caps.http_status == nullptr) continue;
    ++pages;
    const plugin::HttpStatusReads reads = caps.http_status->ReadOnlyStatus();
    for (const char* key_name : {"type", "action"}) {
      const auto list = std::string_view(key_name) == "type" ? reads.types : reads.actions;
      for (const std::int64_t v : kProbes) {
        for (const std::string& target :
             {foundation::Sprintf("/plug/status?id=%s&%s=%d", id, key_name, v),
              foundation::Sprintf("/plug/%s/status?%s=%d", id, key_name, v)}) {
          SCOPED_TRACE(target);
          const Asked a = Ask(target, kStranger);
          if (Listed(list, v)) {
            EXPECT_EQ(a.head_status, 0);
            EXPECT_NE(a.status, 403);
          } else {
            EXPECT_EQ(a.head_status, 403);
            EXPECT_EQ(a.status, 403);
          }
        }
      }
    }
    (void)plugin::ReloadPlugsJSONStr(foundation::Sprintf(R"([{"id":%q,"type":"NONE"}])", id));
  }
  EXPECT_GT(pages, 30);
}

// The pages whose undeclared queries do change something: asked by a stranger nothing changes;
// asked from loopback (with no token, an operator on the host) the change is made.
TEST(StatusGuard, StrangersLeaveSwitchesAlone) {
  const test_support::ControlService ctrl("sg-ctrl");
  ASSERT_EQ(
      plugin::ReloadPlugsJSONStr(
          R"([{"id":"sg-tcp","type":"net.tcpsvr","conf":{"addr":"127.0.0.1:0","monitor-flag":0}}])")
          .count,
      1);
  auto tcp = std::dynamic_pointer_cast<plugin::PlgNetTCPSvr>(plugin::FindPluginByID("sg-tcp"));
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(Ask("/plug/sg-tcp/status?action=1", kStranger).status, 403);
  EXPECT_EQ(tcp->Server()->MonitorFlag.load(), 0);
  EXPECT_NE(Ask("/plug/sg-tcp/status?action=1", kLoopback).status, 403);
  EXPECT_EQ(tcp->Server()->MonitorFlag.load(), 1);
  (void)plugin::ReloadPlugsJSONStr(R"([{"id":"sg-tcp","type":"NONE"}])");
}

}  // namespace
