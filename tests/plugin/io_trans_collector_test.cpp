/*
 * Drives two plugins from outside: one that forwards data to an output topic, and one that merges
 * JSON reports into a sorted table. The forwarding test loads a hub, a sink and the plugin from
 * JSON, pushes data in and reads back what the sink recorded. The collector tests create the
 * plugin directly, dispatch reports by topic, and compare or reparse the text that Rows returns.
 * Both kinds also send a release notification and check what later dispatches do.
 */
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <memory>
#include <string>

#include "foundation/gofmt.h"
#include "foundation/super_value.h"
#include "plugin/plg_io_trans.h"
#include "plugin/plg_status_collector.h"
#include "plugin/plug_loader.h"
#include "runtime/hub.h"
#include "test_plugins.h"

namespace plugin {
namespace {

using testing::Block;
using testing::DataText;
using testing::Sink;

// The parse result is dereferenced without a check, so callers must pass valid JSON.
foundation::SuperValue Conf(std::string_view json) { return *foundation::NewSVFromBuf(json); }

class TransHub : public runtime::SubscribeCenter {};
// The initialiser runs during static initialisation, so the type name is registered before a test
// body loads a configuration that uses it.
const bool kHubRegistered = [] {
  (void)runtime::RegisterCreate("test.trans.hub", [] { return runtime::MakeOwner<TransHub>(); });
  return true;
}();

TEST(IOTrans, PassesAnythingOnToItsOutputTopicUntilReleased) {
  // The counter gives each run in one process its own ids, such as trans-hub1 and then trans-hub2,
  // so a repeated run does not look up plugins from the one before.
  static std::atomic<int> serial{0};
  const std::string n = std::to_string(++serial);
  ASSERT_TRUE(
      ReloadPlugsJSONStr(foundation::Sprintf(R"([{"id":"trans-hub%s","type":"test.trans.hub"},
                                     {"id":"trans-sink%s","type":"test.sink"},
                                     {"id":"trans%s","type":"utils.io.trans","conf":{
                                       "input":{"id":"trans-hub%s","topic":"in"},
                                       "output":{"id":"trans-sink%s","topic":"out"}}}])",
                                             n, n, n, n, n))
          .err);
  auto hub = std::dynamic_pointer_cast<runtime::SubscribeCenter>(FindPluginByID("trans-hub" + n));
  auto sink = std::dynamic_pointer_cast<Sink>(FindPluginByID("trans-sink" + n));
  auto trans = std::dynamic_pointer_cast<PlgIOTrans>(FindPluginByID("trans" + n));
  ASSERT_TRUE(hub && sink && trans);

  // The count of 1 is the plugin's own subscription to "in" on the hub. The next two dispatches
  // bypass the hub and use unconfigured topics, yet must still come out on "out".
  EXPECT_EQ(hub->DispatchData("in", {}, std::any(Block("bytes")), {}), 1);
  ASSERT_TRUE(trans->DispatchData("elsewhere", {}, std::any(std::string("a text")), {}));
  ASSERT_TRUE(trans->DispatchData("third", {}, std::any(Conf(R"({"a":1})")), {}));
  const auto taken = sink->TakenList();
  // This must stop the test on a mismatch, because the loop below indexes want by the size of
  // taken.
  ASSERT_EQ(taken.size(), 3u);
  const char* want[] = {"bytes", "a text", R"({"a":1})"};
  for (std::size_t i = 0; i < taken.size(); ++i) {
    EXPECT_EQ(taken[i].topic, "out");
    EXPECT_EQ(DataText(taken[i].data), want[i]);
  }
  EXPECT_TRUE(trans->StatusText().starts_with("input:"));

  ASSERT_TRUE(trans->OnObjectNotify({}, runtime::kNotifyRelease, {}));
  auto refused = trans->DispatchData("in", {}, std::any(Block("late")), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "插件已经被释放!");
  (void)hub->DispatchData("in", {}, std::any(Block("late")), {});
  // Still three: the late block did not arrive, and the earlier TakenList call did not empty the
  // list.
  EXPECT_EQ(sink->TakenList().size(), 3u);
}

TEST(StatusCollector, MergesPerTopicAndSortsByOrderby) {
  auto c = std::dynamic_pointer_cast<PlgStatusCollector>(runtime::ObjectPtr(*CreatePlgStatusCollectorFunc({})));
  ASSERT_TRUE(c->ReloadConf(Conf(R"({"show-title":{"plugid":"插件"}})")));
  // A failed ASSERT inside the lambda leaves only the lambda, so the test carries on with the next
  // report.
  const auto report = [&](const char* topic, const char* json) {
    ASSERT_TRUE(c->DispatchData(topic, {}, std::any(Conf(json)), {}));
  };
  report("t1", R"({"plugid":"p1","n":3,"state":"old"})");
  report("t2", R"({"plugid":"p2","n":1})");
  report("t3", R"({"plugid":"p3"})");
  report("t1", R"({"state":"new","extra":true})");  // fewer members: the rest stay
  report("t2", R"({"plugid":"p2b"})");              // a second sender on the same topic
  // Data that is not a report is accepted without error but adds no row, so the tables below have
  // three rows, not four.
  ASSERT_TRUE(c->DispatchData("t4", {}, std::any(Block("not a report")), {}));

  struct Case {
    const char* orderby;
    const char* rows;
  };
  // Rows are compared as exact text, so member order counts: t1 keeps plugid, n and state in
  // place, with state now "new", and extra is appended. Sorting by n gives 1, then 3, then p3,
  // which has no n.
  const Case cases[] = {
      {"n", R"([{"plugid":"p2b","n":1},{"plugid":"p1","n":3,"state":"new","extra":true},)"
            R"({"plugid":"p3"}])"},
      {"plugid", R"([{"plugid":"p1","n":3,"state":"new","extra":true},{"plugid":"p2b","n":1},)"
                 R"({"plugid":"p3"}])"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.orderby);
    EXPECT_EQ(c->Rows(cs.orderby), cs.rows);
  }
  // After release, reports are ignored and the stored ones stay.
  ASSERT_TRUE(c->OnObjectNotify({}, runtime::kNotifyRelease, {}));
  // The helper asserts success, so a released collector must still accept the dispatch, whereas
  // the forwarding plugin returns an error.
  report("t5", R"({"plugid":"p5"})");
  EXPECT_EQ(c->Rows("plugid"), cases[1].rows);
}

// Report texts may hold anything: the rows stay valid JSON and carry every report unchanged.
TEST(StatusCollector, RowsAreJSONWhateverTheTextsHold) {
  auto c = std::dynamic_pointer_cast<PlgStatusCollector>(runtime::ObjectPtr(*CreatePlgStatusCollectorFunc({})));
  const std::string texts[] = {"quote \"here\"", "back\\slash", "line\nbreak", "中文\ttab", "plain"};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    foundation::SuperValue r = foundation::NewSVObject();
    r.SetKeyString("text", texts[i]);
    // Sorting on this index makes row i correspond to texts[i] in the checks below.
    r.SetKeyInt("i", static_cast<std::int64_t>(i));
    // Each text needs its own topic, since reports on one topic would merge into a single row.
    ASSERT_TRUE(c->DispatchData("t" + std::to_string(i), {}, std::any(r), {}));
  }
  const std::string rows = c->Rows("i");
  auto parsed = foundation::NewSVFromBuf(rows);
  ASSERT_TRUE(parsed.has_value()) << rows;
  ASSERT_EQ(parsed->Count(), static_cast<std::int64_t>(std::size(texts))) << rows;
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    EXPECT_EQ(parsed->ValueByIndex(static_cast<std::int64_t>(i)).StringByName("text", "?"), texts[i]);
  }
}

// Reports whose member mixes kinds still sort into one consistent order: numbers by value, then
// times, then other texts, then reports without the member; many rows, so that a comparator
// that is not a strict order shows.
TEST(StatusCollector, MixedKindsSortConsistently) {
  auto c = std::dynamic_pointer_cast<PlgStatusCollector>(runtime::ObjectPtr(*CreatePlgStatusCollectorFunc({})));
  // The quoted "6" and "10" are texts, not numbers, so "10" is expected before "6".
  const char* values[] = {R"(5)", R"("abc")", R"("6")", R"(2.5)", R"("2024-01-02 03:04:05")",
                          R"(true)", R"("2023-06-01 00:00:00")", R"("Z")", R"(-1)", R"("10")"};
  constexpr int kRounds = 4;
  int n = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const char* v : values) {
      // A fresh topic for each report keeps equal values as separate rows: 11 per round, 44 in
      // all.
      ASSERT_TRUE(c->DispatchData(foundation::Sprintf("t%03d", n++), {},
                                  std::any(Conf(foundation::Sprintf(R"({"k":%s})", v))), {}));
    }
    ASSERT_TRUE(c->DispatchData(foundation::Sprintf("t%03d", n++), {},
                                std::any(Conf(R"({"other":1})")), {}));
  }
  auto parsed = foundation::NewSVFromBuf(c->Rows("k"));
  ASSERT_TRUE(parsed.has_value());
  std::string order;
  // Each distinct key fills four adjacent rows, so stepping by kRounds visits rows 0, 4, 8 and so
  // on, the first of each group.
  for (std::int64_t i = 0; i < parsed->Count(); i += kRounds) {
    const auto row = parsed->ValueByIndex(i);
    order += row.Exists("k") ? row.ValueByName("k").AsJSONBytes(true) : std::string("-");
    order += " ";
    for (int j = 1; j < kRounds; ++j) {  // equal keys stay together
      EXPECT_EQ(parsed->ValueByIndex(i + j).AsJSONBytes(true), row.AsJSONBytes(true)) << i + j;
    }
  }
  EXPECT_EQ(order,
            R"(-1 true 2.5 5 "2023-06-01 00:00:00" "2024-01-02 03:04:05" "10" "6" "Z" "abc" - )");
}

}  // namespace
}  // namespace plugin
