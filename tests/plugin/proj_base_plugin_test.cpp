/*
 * Checks how plug-ins built on ProjBasePlugin, and the InnerInput and interval objects, link to
 * others by id: topic subscriptions on the way in, periodic status messages on the way out. Hubs
 * and sinks are loaded from JSON into the process-wide plug-in group, and a link reaches them only
 * once they are there. FakeWheel stores periodic tasks in place of a timer, so a test runs each
 * one by hand. Outcomes are read from subscriber counts, callback counters, the sink's records and
 * captured log lines.
 */
#include "plugin/proj_base_plugin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "foundation/gofmt.h"
#include "foundation/super_value.h"
#include "plugin/plug_loader.h"
#include "runtime/hub.h"
#include "test_plugins.h"
#include "support/written_lines.h"

namespace plugin {
namespace {

class OldHub : public runtime::SubscribeCenter {};
// Setting this constant registers the type during static initialisation, before a test can load a
// hub by that key.
const bool kHubRegistered = [] {
  (void)runtime::RegisterCreate("test.oldbase.hub", [] { return runtime::MakeOwner<OldHub>(); });
  return true;
}();

foundation::SuperValue Conf(std::string_view json) { return *foundation::NewSVFromBuf(json); }

// Plug-in ids live for the whole process; each test run takes fresh ones.
std::string Unique(std::string_view base) {
  // Under repeated runs a fixed id would find the hub of the run before, and the "no target yet"
  // step would no longer hold.
  static std::atomic<int> serial{0};
  return std::string(base) + "-" + std::to_string(++serial);
}

// The err field tests true on success. The cast gives null if the id is not found or names
// something other than a SubscribeCenter.
std::shared_ptr<runtime::SubscribeCenter> LoadHub(const std::string& id) {
  EXPECT_TRUE(
      ReloadPlugsJSONStr(foundation::Sprintf(R"([{"id":%q,"type":"test.oldbase.hub"}])", id)).err);
  return std::dynamic_pointer_cast<runtime::SubscribeCenter>(FindPluginByID(id));
}

// Scheduled periodic tasks, run by hand.
struct FakeWheel {
  struct Task {
    std::string id;
    foundation::Duration interval;
    runtime::TWTaskRec::BoolFunc run;
  };
  std::vector<Task> tasks;
  FixedIntervalScheduler Scheduler() {
    // The returned function keeps a pointer to this wheel, so the wheel must outlive the plug-in
    // using it; the test declares the wheel first for that order.
    return [this](const runtime::GroupKey& id, foundation::Duration interval,
                  runtime::TWTaskRec::BoolFunc run) {
      tasks.push_back({id.String(), interval, std::move(run)});
      return static_cast<std::uint32_t>(tasks.size());
    };
  }
};

TEST(ProjBasePlugin, InputSubscribesOnceAndFollowsTheTopic) {
  ProjBasePlugin p;
  p.SetPlugID("old1");
  std::atomic<int> calls{0};
  // Declared as SubscribeCbFunc and not auto, because std::any keeps the exact type: a bare lambda
  // would be stored as its closure type and not match a cast to SubscribeCbFunc.
  const runtime::SubscribeCbFunc cb = [&](const std::any&, const std::string&, const std::any&,
                                          const std::any&, const std::any&, bool&) {
    ++calls;
    return true;
  };
  const std::string hub_id = Unique("old-hub-late");
  const auto conf = Conf(foundation::Sprintf(R"({"input":{"id":%q,"topic":"t"}})", hub_id));
  ASSERT_TRUE(p.ReloadInputConf(conf, std::any(cb)));  // no target yet: nothing subscribed
  EXPECT_EQ(p.InputEx(), nullptr);
  // The subscriber id exists before the hub does: "old1_" and 8 more characters, 13 in all.
  const std::string subid = p.InputExSubId();
  EXPECT_EQ(subid.size(), std::string("old1_").size() + 8);
  EXPECT_EQ(subid.rfind("old1_", 0), 0u);

  auto hub = LoadHub(hub_id);
  ASSERT_TRUE(p.ReloadInputConf(conf, std::any(cb)));
  // Repeating the same configuration must not add a second subscriber, or one dispatch would call
  // the callback twice.
  ASSERT_TRUE(p.ReloadInputConf(conf, std::any(cb)));
  EXPECT_EQ(hub->ChannelSubscribeCount("t"), 1);
  hub->DispatchData("t", {}, std::any(1), {});
  EXPECT_EQ(calls.load(), 1);

  // No id is given here, so the link has to stay with its hub and only move from "t" to "u".
  ASSERT_TRUE(p.ReloadInputConf(Conf(R"({"input":{"topic":"u"}})"), std::any(cb)));
  EXPECT_EQ(hub->ChannelSubscribeCount("t"), 0);
  EXPECT_EQ(hub->ChannelSubscribeCount("u"), 1);

  p.ReleaseInput();
  EXPECT_EQ(hub->ChannelSubscribeCount("u"), 0);
  EXPECT_EQ(p.InputExTopic(), "");
  // Release forgets the topic but keeps the subscriber id.
  EXPECT_EQ(p.InputExSubId(), subid);
}

TEST(ProjBasePlugin, WrongCallbackKindSubscribesNothing) {
  test_support::WrittenLines capture;
  auto hub = LoadHub("old-hub-cb");
  ProjBasePlugin p;
  p.SetPlugID("old2");
  // A callback of the wrong kind does not fail the configuration; it shows only in the log line
  // and in the missing subscription.
  ASSERT_TRUE(p.ReloadInputConf(Conf(R"({"input":{"id":"old-hub-cb","topic":"t"}})"),
                                std::any(std::string("not a callback"))));
  EXPECT_EQ(hub->ChannelSubscribeCount("t"), 0);
  EXPECT_EQ(capture.Count("订阅函数非SubscribeCallback"), 1);
}

TEST(ProjBasePlugin, StatusPeriodChanges) {
  FakeWheel wheel;
  ProjBasePlugin p;
  p.SetPlugID("old3");
  p.ConfigScheduler(wheel.Scheduler());
  int ticks = 0;
  int starts = 0;
  int stops = 0;
  const auto apply = [&](std::string_view json) {
    // An ASSERT here leaves only this lambda, not the test. The callbacks are given in the order
    // tick, start, stop.
    ASSERT_TRUE(p.ReloadStatusOConf(
        Conf(json), [&] { ++ticks; }, [&] { ++starts; }, [&] { ++stops; }));
  };
  const std::string name = "plugin_" + std::to_string(p.PlugDNA());

  apply(R"({"status_o":{"interval":5}})");
  apply(R"({"status_o":{"interval":10}})");
  ASSERT_EQ(wheel.tasks.size(), 2u);
  EXPECT_EQ(wheel.tasks[0].id, name);
  EXPECT_EQ(wheel.tasks[1].id, name);
  EXPECT_EQ(wheel.tasks[1].interval, std::chrono::seconds(10));
  // Both tasks carry the same name, so a changed period does not take the old task off the wheel;
  // its run has to return false to end it. The two runs together give one tick.
  EXPECT_FALSE(wheel.tasks[0].run());  // the old period ends at its next run
  EXPECT_TRUE(wheel.tasks[1].run());
  EXPECT_EQ((std::vector<int>{starts, ticks, stops}), (std::vector<int>{1, 1, 1}));

  apply(R"({"status_o":{"interval":0}})");
  // Interval 0 schedules nothing new, and the 10 second task ends at its next run without another
  // tick.
  EXPECT_FALSE(wheel.tasks[1].run());
  apply(R"({"status_o":{"interval":-1}})");
  // The 0 and -1 configurations together add one start and two stops, while the ticks stay at 1.
  EXPECT_EQ((std::vector<int>{starts, ticks, stops}), (std::vector<int>{2, 1, 3}));
  EXPECT_EQ(wheel.tasks.size(), 2u);
}

TEST(ProjBasePlugin, StatusReportsFromTheTemplate) {
  struct Case {
    const char* name;
    const char* templ;
    const char* want;
  };
  // The template goes by %s into a JSON string, so its quotes are written already escaped. A
  // template that does not parse is replaced by an empty object, and the fill function still adds
  // "n".
  const Case kCases[] = {
      {"template and fill", R"({\"kind\":\"status\"})", R"({"kind":"status","n":1})"},
      {"invalid template", "{kind", R"({"n":1})"},
  };
  ASSERT_TRUE(ReloadPlugsJSONStr(R"([{"id":"old-status-sink","type":"test.sink"}])").err);
  auto sink = std::dynamic_pointer_cast<testing::Sink>(FindPluginByID("old-status-sink"));
  ASSERT_NE(sink, nullptr);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ProjBasePlugin p;
    p.SetPlugID("old4");
    ASSERT_TRUE(p.ReloadStatusOConf(
        Conf(foundation::Sprintf(
            R"({"status_o":{"id":"old-status-sink","topic":"st","templ":"%s"}})", c.templ)),
        {}, {}, {}));
    // An address follows the id and differs between runs, so only the front of the text is
    // compared.
    EXPECT_EQ(p.StatusOStatusString().rfind("old-status-sink(0x", 0), 0u);
    // The sink is shared by both cases and keeps its records, so a case counts from what was there
    // before.
    const auto before = sink->TakenList().size();
    p.SendStatusFunc([](foundation::SuperValue& r) { r.SetKeyInt("n", 1); });
    const auto taken = sink->TakenList();
    ASSERT_EQ(taken.size(), before + 1);
    EXPECT_EQ(taken.back().topic, "st");
    EXPECT_EQ(testing::DataText(taken.back().data), c.want);
  }
}

TEST(InnerInput, TopicListsAndAllTopics) {
  auto hub = LoadHub("old-hub-input");
  auto link = NewInnerInput();
  std::vector<std::string> seen;
  const runtime::SubscribeCbFunc cb = [&](const std::any&, const std::string& topic,
                                          const std::any&, const std::any&, const std::any&,
                                          bool&) {
    seen.push_back(topic);
    return true;
  };
  // Blanks around the comma are not part of the topic names: the hub sees "x" and "y".
  ASSERT_TRUE(link->Config("old-hub-input", "x , y", cb));
  EXPECT_EQ(hub->ChannelSubscribeCount("x"), 1);
  EXPECT_EQ(hub->ChannelSubscribeCount("y"), 1);

  // Changing to "*" has to drop the two named subscriptions, or those topics could arrive twice.
  ASSERT_TRUE(link->Config("old-hub-input", "*", cb));
  EXPECT_EQ(hub->ChannelSubscribeCount("x"), 0);
  EXPECT_EQ(hub->ChannelSubscribeCount("y"), 0);
  // No configuration ever named "z", so its arrival shows that "*" takes topics not known
  // beforehand.
  hub->DispatchData("z", {}, std::any(1), {});
  EXPECT_EQ(seen, (std::vector<std::string>{"z"}));
  EXPECT_EQ(link->String().rfind("InnerInput-0x", 0), 0u);

  link->Release();
  hub->DispatchData("z", {}, std::any(1), {});
  EXPECT_EQ(seen.size(), 1u);
}

TEST(InnerInput, MissingTargetIsAWarning) {
  test_support::WrittenLines capture;
  auto link = NewInnerInput();
  link->LogTypeStr = "owner";
  // A target that is not there does not fail the configuration; Valid() and one warning line tell
  // of it.
  ASSERT_TRUE(link->Config("old-nobody", "x", {}));
  EXPECT_FALSE(link->Valid());
  EXPECT_EQ(capture.Count("[old-nobody]not found!"), 1);
}

TEST(IntervalObject, SendErrors) {
  const std::string hub_id = Unique("old-hub-interval");
  auto hub = LoadHub(hub_id);
  struct Case {
    const char* name;
    const char* conf;
    const char* want;
  };
  // "$hub" stands for the hub's id, which is made at run time and put in below. The rows keep two
  // failures apart: no such plug-in, and a plug-in with nobody on the topic.
  const Case kCases[] = {
      {"no target", R"({"id":"old-nobody-2","topic":"t"})", "[old-nobody-2]插件不存在"},
      {"hub without subscriber", R"({"id":"$hub","topic":"t"})", "推送[t]消息失败"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto obj = NewIntervalObject();
    std::string conf = c.conf;
    if (const auto at = conf.find("$hub"); at != std::string::npos) conf.replace(at, 4, hub_id);
    ASSERT_TRUE(obj->ReloadConf(Conf(conf), {}, {}, {}));
    auto st = obj->SendStatusFunc([](foundation::SuperValue&) {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, c.want);
  }
  auto obj = NewIntervalObject();
  ASSERT_TRUE(
      obj->ReloadConf(Conf(foundation::Sprintf(R"({"id":%q,"topic":"t"})", hub_id)), {}, {}, {}));
  // One subscriber on the topic is enough for the same send to succeed and leave no warning.
  hub->SubscribeChannel("t", std::any(std::string("s")),
                        [](const std::any&, const std::string&, const std::any&, const std::any&,
                           const std::any&, bool&) { return true; });
  EXPECT_TRUE(obj->SendStatusFunc([](foundation::SuperValue&) {}));
  EXPECT_EQ(obj->GetWarningStatus(), "");
}

}  // namespace
}  // namespace plugin
