/*
 * Exercises a group that hands out its members one at a time: which member a pick returns, when
 * failures make one invalid, and what reloads and the HTTP pages change. Each test builds a group
 * from a JSON list, drives it through PickOne, GradeOne, ReleaseOne, Page or DispatchData, and
 * then looks at the members, the warnings or the reply text. All tests but the one with a picker
 * thread run on a FakeClock, so the failure windows never depend on real time.
 */
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/gofmt.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "net/http_server.h"
#include "plugin/plg_ex_group.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plug_loader.h"
#include "test_plugins.h"

namespace plugin {
namespace {

using testing::Sink;

// Only for JSON known to parse, since the result is dereferenced without a check.
foundation::SuperValue Conf(std::string_view json) { return *foundation::NewSVFromBuf(json); }

struct FakeClock {
  std::mutex mu;
  foundation::Time t = foundation::Time::FromCivil(2026, 3, 4, 5, 6, 7, 0, foundation::Zone::UTC());
  void Advance(int seconds) {
    std::lock_guard lk(mu);
    t = t.Add(std::chrono::seconds(seconds));
  }
  PlgExGroup::Clock Fn() {
    // The closure keeps a pointer to this clock, so the clock must outlive the group. The tests
    // declare the clock before the group, which destroys it after.
    return [this] {
      std::lock_guard lk(mu);
      return t;
    };
  }
};

std::shared_ptr<PlgExGroup> MakeGroup(FakeClock& clock, std::string_view conf) {
  auto g = std::dynamic_pointer_cast<PlgExGroup>(runtime::ObjectPtr(*CreatePlgExGroupFunc({})));
  g->SetPlugID("group");
  // The clock goes in before the configuration, so a time read during the reload already comes
  // from the fake one.
  g->ConfigClock(clock.Fn());
  EXPECT_TRUE(g->ReloadConf(Conf(conf)));
  return g;
}

// What one HTTP page of the group answers.
std::string Page(PlgExGroup& g, bool action, std::string query) {
  net::HttpRequest r;
  r.method = "GET";
  r.raw_query = std::move(query);
  net::HttpResponseWriter w;
  PlgHttpRec rec(&w, &r);
  // Either handler writes its answer into w, so the handler's own result is dropped and the body
  // text is what tests compare.
  if (action) {
    (void)g.OnHttpDo(rec);
  } else {
    (void)g.OnHttpStatus(rec);
  }
  return w.BodyText();
}

// Failures of one member: each step moves the clock on, reports a failure and checks validity.
TEST(ExGroup, FailureWindowRules) {
  struct Step {
    int advance_s;
    bool valid_after;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Advances are relative to the step before. In the second case the fifth failure comes at
  // 0+1+1+1+56 = 59 s, still inside the window. In the third it comes at 61 s and opens a new
  // window, so the member stays valid; the sixth, one second later, invalidates it because the
  // earlier failures still count.
  const Case cases[] = {
      {"four failures within a minute keep it valid, the fifth does not",
       {{0, true}, {10, true}, {10, true}, {10, true}, {10, false}}},
      {"the fifth at the minute's end still counts",
       {{0, true}, {1, true}, {1, true}, {1, true}, {56, false}}},
      {"a failure after the window opens a new one, the next one invalidates",
       {{0, true}, {10, true}, {10, true}, {10, true}, {31, true}, {1, false}}},
      {"a first failure long after creation only opens the window", {{3600, true}, {59, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto g = MakeGroup(clock, R"({"list":[{"id":"a"}]})");
    // The same pick is graded in every step. Once the member is invalid a new pick would return
    // nothing, as it is the only one.
    const std::any picked = g->PickOne({});
    ASSERT_TRUE(AsGroupItem(picked));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      clock.Advance(c.steps[i].advance_s);
      // Grade 0 reports a failure. The clock moves first, so a step's advance is the time between
      // its failure and the one before.
      g->GradeOne(picked, 0, {});
      EXPECT_EQ(g->Member("a")->GetValid(), c.steps[i].valid_after);
    }
  }
}

TEST(ExGroup, PicksTheLeastUsedValidMember) {
  FakeClock clock;
  auto g = MakeGroup(clock, R"({"list":[{"id":"m1"},{"id":"m2"},{"id":"m3","valid":0}]})");
  const auto first = AsGroupItem(g->PickOne({}));
  const auto second = AsGroupItem(g->PickOne({}));
  ASSERT_TRUE(first && second);
  // With no use so far either of m1 and m2 may come first, so the test asks only that the two
  // differ and that neither is the invalid m3.
  EXPECT_NE(first->Id(), second->Id());
  EXPECT_NE(first->Id(), "m3");
  EXPECT_NE(second->Id(), "m3");
  // Giving the first back leaves it with no use against one for the second, so the next pick must
  // return it.
  g->ReleaseOne(std::any(runtime::ObjectPtr(first)), {});
  EXPECT_EQ(AsGroupItem(g->PickOne({}))->Id(), first->Id());

  // A good grade makes a member valid again; no valid member: nothing, and a warning.
  g->GradeOne(std::any(runtime::ObjectPtr(g->Member("m3"))), 1, {});
  // At this point m1 and m2 each have one pick outstanding and m3 has none, so m3 wins as soon as
  // it is valid.
  EXPECT_EQ(AsGroupItem(g->PickOne({}))->Id(), "m3");
  ASSERT_TRUE(g->ReloadConf(Conf(R"({"list":[{"id":"m1","valid":0}]})")));
  EXPECT_FALSE(g->PickOne({}).has_value());
  ASSERT_EQ(g->Warnings().size(), 1u);
  EXPECT_TRUE(g->Warnings()[0].ends_with("]选取分流器失败"));
  // The reload dropped the members it no longer lists.
  EXPECT_EQ(g->Member("m2"), nullptr);
  EXPECT_EQ(g->Member("m3"), nullptr);
  // The count survives the reload. It is 1 in either pick order: had m1 been the second member, it
  // was picked once and never given back.
  EXPECT_EQ(g->Member("m1")->GetPickSeed(), 1);  // picked twice, given back once
}

// Nothing is recorded before the first configuration; picks may run while it is applied (the
// thread checker sees any unguarded access to the warning list).
TEST(ExGroup, PicksWhileTheFirstConfigurationRuns) {
  auto g = std::dynamic_pointer_cast<PlgExGroup>(runtime::ObjectPtr(*CreatePlgExGroupFunc({})));
  EXPECT_FALSE(g->PickOne({}).has_value());
  EXPECT_TRUE(g->Warnings().empty());
  std::atomic<bool> configured{false};
  // Picks without pause until the flag is set, so that some are likely to overlap the reload.
  // Their results don't matter, as the list is empty before and after.
  std::thread picker([&] {
    while (!configured.load()) (void)g->PickOne({});
  });
  EXPECT_TRUE(g->ReloadConf(Conf(R"({"list":[]})")));
  configured.store(true);
  picker.join();
  // The thread may have stopped without a pick after the reload, so this one makes sure that a
  // configured group has been asked and has warned.
  EXPECT_FALSE(g->PickOne({}).has_value());
  EXPECT_FALSE(g->Warnings().empty());
}

TEST(ExGroup, ResetsKeepTheFailureCount) {
  FakeClock clock;
  // Listed as b, then a, so that the row order checked at the end can't come from the
  // configuration's order.
  auto g = MakeGroup(clock, R"({"list":[{"id":"b","valid":0},{"id":"a","valid":0}]})");
  auto a = g->Member("a");
  for (int i = 0; i < 5; ++i) a->Invalid();
  // The page answers a count of 0, yet the member keeps its five failures, as the next check
  // shows.
  EXPECT_EQ(Page(*g, true, "action=1&id=a"), R"({"code":0,"id":"a","valid":true,"cnt":0})");
  EXPECT_EQ(a->InvalidCnt(), 5);
  EXPECT_EQ(Page(*g, true, "action=1&id=zz"), R"({"code":-1,"msg":"[zz]is not found!"})");
  // Counts only members it changed: a is valid again already, so b is the one.
  EXPECT_EQ(Page(*g, true, "action=2"), R"({"code":0,"upcnt":1})");
  EXPECT_TRUE(g->Member("b")->GetValid());
  // Already five failures: one more within the window invalidates at once.
  a->Invalid();
  EXPECT_FALSE(a->GetValid());
  EXPECT_EQ(Page(*g, false, "type=1"), "");
  const std::string list = Page(*g, false, "type=2");
  const std::size_t a_row = list.find(R"(\u0022id\u0022:\u0022a\u0022)");
  const std::size_t b_row = list.find(R"(\u0022id\u0022:\u0022b\u0022)");
  // Checking b alone is enough. If a were missing, a_row would be npos, the largest value, and the
  // comparison below would fail.
  ASSERT_NE(b_row, std::string::npos) << list;
  EXPECT_LT(a_row, b_row);
}

TEST(ExGroup, EntriesWithoutIdOrWithTheSameId) {
  FakeClock clock;
  auto g = MakeGroup(clock, R"({"list":[{"plgid":"x"},{"id":"d","topic-prefix":"p1/"},
                                        {"id":"d","valid":0}]})");
  ASSERT_NE(g->Member(""), nullptr);
  ASSERT_NE(g->Member("d"), nullptr);
  EXPECT_FALSE(g->Member("d")->GetValid());  // the later entry wins
  // With d invalid, the entry without an id is the only one left to pick, and its id is the empty
  // string.
  EXPECT_EQ(AsGroupItem(g->PickOne({}))->Id(), "");
}

TEST(ExGroup, MemberDeliversWithItsTopicPrefix) {
  static std::atomic<int> serial{0};
  // The counter gives each run of the test in one process a sink id of its own, so a repeat
  // doesn't find the earlier sink and its data.
  const std::string sink_id = "group-sink-" + std::to_string(++serial);
  ASSERT_TRUE(
      ReloadPlugsJSONStr(foundation::Sprintf(R"([{"id":%q,"type":"test.sink"}])", sink_id)).err);
  FakeClock clock;
  auto g = MakeGroup(
      clock,
      foundation::Sprintf(R"({"list":[{"id":"s","plgid":%q,"topic-prefix":"pre/"}]})", sink_id));
  auto member = AsGroupItem(g->PickOne({}));
  ASSERT_TRUE(member);
  ASSERT_TRUE(member->DispatchData("t", {}, std::any(std::string("hello")), {}));
  auto sink = std::dynamic_pointer_cast<Sink>(FindPluginByID(sink_id));
  ASSERT_EQ(sink->TakenList().size(), 1u);
  EXPECT_EQ(sink->TakenList()[0].topic, "pre/t");
  EXPECT_EQ(testing::DataText(sink->TakenList()[0].data), "hello");
}

}  // namespace
}  // namespace plugin
