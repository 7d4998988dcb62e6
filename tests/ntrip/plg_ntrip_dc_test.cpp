/*
 * Tests the data centre that keeps a record per mount point, and the ways other objects reach it.
 * A link configured with a data centre id and a mount point gets or makes a record, while an
 * updater plug-in fed by a subscriber hub only writes positions into records that already exist.
 * Results are mostly read back from the status pages, rendered by calling the plug-in directly
 * with no server running. Tests that look plug-ins up by id load them from a JSON list first.
 */
#include "ntrip/plg_ntrip_dc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gnss/geodesy.h"
#include "net/http_server.h"
#include "ntrip_peer.h"
#include "plugin/plug_loader.h"
#include "plugin/relay_plugins.h"
#include "support/eventually.h"
#include "support/loaded_plugs.h"

namespace ntrip {
namespace {

using foundation::SuperValue;

SuperValue Json(std::string_view text) { return foundation::NewSVFromBuf(text).value(); }

using Loaded = test_support::LoadedPlugs;

template <class T>
std::shared_ptr<T> Plug(const std::string& id) {
  // The cast gives null when the plug-in found is not a T, so callers assert the result before
  // using it.
  return std::dynamic_pointer_cast<T>(plugin::FindPluginByID(id));
}

template <class P>
std::string Page(P& plug, std::string query) {
  net::HttpResponseWriter w;
  net::HttpRequest r;
  // Only the raw query is set, so callers pass it without a leading "?".
  r.raw_query = std::move(query);
  plugin::PlgHttpRec rec(&w, &r);
  (void)plug.OnHttpStatus(rec);
  return w.BodyText();
}

// (sn, id) of each row of a JSON status page.
std::vector<std::pair<std::int64_t, std::string>> Rows(const std::string& page) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  const SuperValue arr = Json(page);
  for (int i = 0; i < arr.Count(); ++i) {
    const SuperValue v = arr.ValueByIndex(i);
    // A row lacking a member still yields a pair, with -1 or "" in its place, so a malformed row
    // fails the comparison instead of vanishing.
    out.emplace_back(v.AsInt64("sn", -1), v.StringByName("id", ""));
  }
  return out;
}

TEST(DataCentrePlugin, RecordLinkMakesTheRecordThatThePagesList) {
  const Loaded plugs(R"([{"id":"dcp-D","type":"gnss.dc.ntripsvr"}])");
  auto dc = Plug<NtripSvrDCPlugin>("dcp-D");
  ASSERT_TRUE(dc);
  EXPECT_TRUE(Rows(Page(*dc, "type=2&json=1&mp=")).empty());

  DCNtripSvrPlugRec link;
  ASSERT_TRUE(link.ReloadConf(Json(R"({"dc":"dcp-D","pid":"MP1"})")));
  auto rec = link.Pojo();
  ASSERT_TRUE(rec);
  // Compares pointers: the link and the data centre must share one record, not hold equal copies.
  EXPECT_EQ(rec, dc->GetNtripDC().FindPojo("MP1"));
  using Row = std::pair<std::int64_t, std::string>;
  EXPECT_EQ(Rows(Page(*dc, "type=2&json=1&mp=")), (std::vector<Row>{{1, "MP1"}}));

  // A new "pid" drops the record held and finds the other one.
  ASSERT_TRUE(link.ReloadConf(Json(R"({"pid":"M2"})")));
  // The second configuration names no "dc", so the link must still be using dcp-D from the first
  // one.
  const auto m2 = link.Pojo();
  EXPECT_EQ(m2, dc->GetNtripDC().FindPojo("M2"));
  (void)dc->GetNtripDC().CheckGetPojo("AM");
  // Prefix match on the shown name, sorted by it; records carry their status members.
  EXPECT_EQ(Rows(Page(*dc, "type=1&json=1&mp=M")), (std::vector<Row>{{1, "M2"}, {2, "MP1"}}));
  // Row 0 is M2, since "2" sorts before "P"; it has received nothing, which the page shows as a
  // delay of -1.00.
  const SuperValue first = Json(Page(*dc, "type=1&json=1&mp=M")).ValueByIndex(0);
  EXPECT_EQ(first.StringByName("delaysecs", ""), "-1.00");
  EXPECT_FALSE(first.ValueByName("recv-info").IsNil());

  DCNtripSvrPlugRec nowhere;
  // An unknown data centre id does not fail the configuration; it shows only when the record is
  // looked up.
  ASSERT_TRUE(nowhere.ReloadConf(Json(R"({"dc":"dcp-none","pid":"MP1"})")));
  EXPECT_FALSE(nowhere.CheckFindNtripSvrPojo());
  EXPECT_EQ(nowhere.Pojo(), nullptr);
}

TEST(DataCentrePlugin, PagesByType) {
  auto dc = std::make_shared<NtripSvrDCPlugin>();
  dc->SetPlugID("dcp-pages");
  struct Case {
    const char* query;
    std::string want;
  };
  // These run before any warning is pushed, so type=7 is still empty here and gives a numbered
  // line further down.
  const Case cases[] = {
      {"type=99", ""},
      {"type=4", ""},
      {"type=7", ""},
      {"type=5", "NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Page(*dc, c.query), c.want);
  }
  dc->GetNtripDC().PushWarning("w1");
  EXPECT_EQ(Page(*dc, "type=7"), "1 w1\r\n");
  const std::string index = Page(*dc, "");
  for (const char* link : {R"(<div><a href="status?type=7">ntripdc-warninglist</a></div>)",
                           R"(<div><a href="status?type=1&json=0&mp=">ntripsvr</a></div>)",
                           R"(<div><a href="status?type=2&json=1&mp=">ntripsvr-simple-json</a></div>)"}) {
    EXPECT_NE(index.find(link), std::string::npos) << index;
  }
  // The std::any must hold a parsed JSON value; an int is refused with an error, while an empty
  // object is accepted.
  const auto bad = dc->OnObjectNotify({}, runtime::kNotifyConfig, std::any(42));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "非法的JSON配置");
  EXPECT_TRUE(dc->OnObjectNotify({}, runtime::kNotifyConfig, std::any(Json("{}"))));
}

TEST(DataCentrePlugin, PositionRecordsKeepTheHigherLevel) {
  const Loaded plugs(R"([{"id":"dcp-P","type":"gnss.dc.ntripsvr"},
           {"id":"dcp-hub","type":"core.subscriber","conf":{}},
           {"id":"dcp-op","type":"gnss.dc.ntripsvr.opera",
            "conf":{"update-input":{"id":"dcp-hub","topic":"pos"},"dc":"dcp-P"}}])");
  auto dc = Plug<NtripSvrDCPlugin>("dcp-P");
  auto op = Plug<NtripSvrDCOperaPlugin>("dcp-op");
  ASSERT_TRUE(dc && op);
  // The record has to exist before the updates, because the updater does not create one.
  auto rec = dc->GetNtripDC().CheckGetPojo("MP1");
  const auto xyz = gnss::PosiLatLngH2EcefXyz(30, 114, 20);
  struct Case {
    const char* name;
    const char* record;
    std::string want;  // "x y z (level)" after the record
  };
  // Order matters: the cases share one record, so each expected text includes what earlier cases
  // left. Level 1 after level 2 changes nothing, while a second level 2 overwrites.
  const Case cases[] = {
      {"ecef level 2", R"({"mp":"MP1","posi_lvl":2,"x":1,"y":2,"z":3})", "1.0000 2.0000 3.0000 (2)"},
      {"lower level ignored", R"({"mp":"MP1","posi_lvl":1,"x":4,"y":5,"z":6})",
       "1.0000 2.0000 3.0000 (2)"},
      {"zero coordinate refused", R"({"mp":"MP1","posi_lvl":2,"x":4,"y":0,"z":6})",
       "1.0000 2.0000 3.0000 (2)"},
      {"equal level replaces", R"({"mp":"MP1","posi_lvl":2,"x":4,"y":5,"z":6})",
       "4.0000 5.0000 6.0000 (2)"},
      {"longitude not a number", R"({"mp":"MP1","posi_lvl":3,"lng":"east","lat":30})",
       "4.0000 5.0000 6.0000 (2)"},
      {"geodetic", R"({"mp":"MP1","posi_lvl":3,"lng":"114","lat":30,"height":20})",
       foundation::Sprintf("%.4f %.4f %.4f (3)", xyz.x, xyz.y, xyz.z)},
      {"l b h form", R"({"mp":"MP1","posi_lvl":3,"l":114,"b":30,"h":20})",
       foundation::Sprintf("%.4f %.4f %.4f (3)", xyz.x, xyz.y, xyz.z)},
  };
  bool stop = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refused records return true as well, so only the status text tells whether the position was
    // taken.
    EXPECT_TRUE(op->OnUpdateRecv({}, "pos", {}, std::any(Json(c.record)), {}, stop));
    SuperValue st = foundation::NewSVObject();
    rec->OnHttpStatus(st);
    EXPECT_EQ(st.StringByName("xyz", ""), c.want);
  }
  // A mount point without record stays without one.
  EXPECT_TRUE(op->OnUpdateRecv({}, "pos", {}, std::any(Json(R"({"mp":"NEW","x":1,"y":2,"z":3})")), {},
                               stop));
  // FindPojo is used because CheckGetPojo would itself make the record.
  EXPECT_EQ(dc->GetNtripDC().FindPojo("NEW"), nullptr);

  // Through the publisher's hub.
  std::dynamic_pointer_cast<plugin::PlgCoreSubscriber>(plugin::FindPluginByID("dcp-hub"))
      ->GetSubscriber()
      ->DispatchData("pos", {}, std::any(Json(R"({"mp":"MP1","posi_lvl":5,"x":7,"y":8,"z":9})")), {});
  // Polled, as delivery through the hub need not be finished when DispatchData returns; level 5
  // beats the 3 held.
  EXPECT_TRUE(test_support::Eventually([&] { return rec->PosiLvl() == 5; }));
  // Its status pages show the data centre it writes to.
  EXPECT_EQ(Rows(Page(*op, "type=2")), (std::vector<std::pair<std::int64_t, std::string>>{{1, "MP1"}}));
}

TEST(DataCentrePlugin, OperaWithoutDataCentreShowsAnEmptyList) {
  auto op = std::make_shared<NtripSvrDCOperaPlugin>();
  op->SetPlugID("dcp-alone");
  // The "dc" given is the updater's own id, which does not name a data centre, so the lookup
  // yields null.
  ASSERT_TRUE(op->ReloadConf(Json(R"({"dc":"dcp-alone"})")));
  EXPECT_EQ(op->FindNtripDC(), nullptr);
  EXPECT_TRUE(Rows(Page(*op, "type=2")).empty());
  bool stop = false;
  EXPECT_TRUE(op->OnUpdateRecv({}, "", {}, std::any(Json(R"({"mp":"MP1","x":1})")), {}, stop));
}

}  // namespace
}  // namespace ntrip
