/*
 * Tests the link classes through which one plug-in reaches another: subscribing on a hub,
 * delivering data and reports, and keeping a reference to a target. Most tests make their targets
 * with a JSON list given to ReloadPlugsJSONStr, look them up by id, then check the target's side:
 * subscriber counts, deliveries taken, lines logged. Plug-ins loaded that way stay in a table
 * shared by the process, so each test uses ids of its own, and ids such as "nohub" and "nobody"
 * must stay unused.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugin/inner_ex.h"
#include "plugin/inner_output.h"
#include "plugin/inner_plug.h"
#include "plugin/plg_base.h"
#include "plugin/plug_loader.h"
#include "runtime/app_vars.h"
#include "runtime/hub.h"
#include "support/loaded_plugs.h"
#include "test_plugins.h"

namespace plugin {
namespace {

using testing::Block;
using testing::DataText;
using testing::Sink;

// The parse result is taken without a check, so the text must be valid JSON.
foundation::SuperValue Conf(std::string_view json) {
  return foundation::NewSVFromBuf(json).value();
}

// Takes no notice of its arguments. The tests here count the subscriptions on the hub and dispatch
// nothing through them.
runtime::SubscribeCbFunc Ignore() {
  return [](const std::any&, const std::string&, const std::any&, const std::any&, const std::any&,
            bool&) { return true; };
}

// A plug-in that is itself a hub.
class HubPlug : public runtime::SubscribeCenter {};
// The lambda runs while the program's globals are initialised, so "test.hub" is known before a
// test asks the loader for it. The constant exists only to make that happen.
const bool kHubRegistered = [] {
  (void)runtime::RegisterCreate("test.hub", [] { return runtime::MakeOwner<HubPlug>(); });
  return true;
}();

// A balancing plug-in: hands out "m1" and keeps the grades and releases it is given.
class Balancer : public runtime::Object, public IPickOne {
 public:
  // The item must hold a std::string, because the pointer form of any_cast gives null for another
  // type and the result is dereferenced at once.
  void GradeOne(const std::any& item, int grade, std::span<const std::any>) override {
    log.push_back("grade " + *std::any_cast<std::string>(&item) + " " + std::to_string(grade));
  }
  std::any PickOne(std::span<const std::any>) override { return std::string("m1"); }
  void ReleaseOne(const std::any& item, std::span<const std::any>) override {
    log.push_back("release " + *std::any_cast<std::string>(&item));
  }
  std::vector<std::string> log;
};

// Null both when the id is unknown and when the plug-in under it is no hub, so callers ask only
// for hubs they have just loaded.
std::shared_ptr<runtime::SubscribeCenter> HubOfId(std::string_view id) {
  return std::dynamic_pointer_cast<runtime::SubscribeCenter>(FindPluginByID(id));
}

// One link is taken through its whole life while the two hubs count its subscriptions. At each
// step the link holds at most one subscription, and the prefix from the configuration is part of
// the channel name: topic "x" becomes "p/x".
TEST(InnerEx, SubscriptionFollowsTopicAndTarget) {
  ASSERT_EQ(
      ReloadPlugsJSONStr(R"([{"id":"hubA","type":"test.hub"},{"id":"hubB","type":"test.hub"}])")
          .count,
      2);
  auto a = HubOfId("hubA");
  auto b = HubOfId("hubB");
  InnerEx link;
  (void)link.ReloadConf(Conf(R"({"id":"hubA","topic-prefix":"p/"})"));
  ASSERT_TRUE(link.Subscribe("x", Ignore()));
  // Subscribing again to the same topic must not add a second entry, or each message would arrive
  // twice.
  ASSERT_TRUE(link.Subscribe("x", Ignore()));
  EXPECT_EQ(a->ChannelSubscribeCount("p/x"), 1);

  // Another topic replaces the first one: "p/x" falls to 0 as "p/y" rises to 1.
  ASSERT_TRUE(link.Subscribe("y", Ignore()));
  EXPECT_EQ(a->ChannelSubscribeCount("p/x"), 0);
  EXPECT_EQ(a->ChannelSubscribeCount("p/y"), 1);

  (void)link.ReloadConf(Conf(R"({"id":"hubA"})"));
  // The same id without a "topic-prefix" counts as no change, and the subscription stays in place.
  EXPECT_FALSE(link.ConfIsChanged());
  EXPECT_EQ(a->ChannelSubscribeCount("p/y"), 1);

  (void)link.ReloadConf(Conf(R"({"id":"hubB"})"));
  // A new id ends the subscription at the old target during the reload itself. The test then
  // subscribes again, and the count under "p/y" on hubB shows that the prefix from the first
  // configuration is still in use.
  EXPECT_TRUE(link.ConfIsChanged());
  EXPECT_EQ(a->ChannelSubscribeCount("p/y"), 0);
  ASSERT_TRUE(link.Subscribe("y", Ignore()));
  EXPECT_EQ(b->ChannelSubscribeCount("p/y"), 1);

  link.Release();
  EXPECT_EQ(b->ChannelSubscribeCount("p/y"), 0);
}

// Each row ends in a failed subscription and compares the exact error text, which differs between
// Subscribe and SubscribeEx for the same empty topic.
TEST(InnerEx, SubscriptionErrors) {
  ASSERT_EQ(ReloadPlugsJSONStr(
                R"([{"id":"hubE","type":"test.hub"},{"id":"plainE","type":"test.recorder"}])")
                .count,
            2);
  struct Case {
    const char* name;
    const char* conf;
    bool release;
    const char* earlier;  // a topic subscribed first, or nullptr
    const char* topic;
    bool extended;  // SubscribeEx instead of Subscribe
    const char* err;
  };
  const Case kCases[] = {
      {"released", R"({"id":"hubE"})", true, nullptr, "x", false, "当前插件已经被释放"},
      {"released, extended", R"({"id":"hubE"})", true, nullptr, "x", true, "当前插件已经被释放"},
      {"no target", R"({"id":"nohub"})", false, nullptr, "x", false,
       "[nohub]找不到对应的插件进行订阅"},
      {"empty topic after another", R"({"id":"hubE"})", false, "x", "", false, "没有设定订阅主题"},
      {"empty topic, extended", R"({"id":"hubE"})", false, nullptr, "", true, "请指定订阅主题!"},
      {"target without a hub, extended", R"({"id":"plainE"})", false, nullptr, "x", true,
       "[plainE]插件[plainE]不能进行阅"},
  };
  auto hub = HubOfId("hubE");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    InnerEx link;
    (void)link.ReloadConf(Conf(c.conf));
    // A subscription that works is set up first, so that the count checked at the end shows the
    // failed call with an empty topic has dropped it.
    if (c.earlier != nullptr) {
      ASSERT_TRUE(link.Subscribe(c.earlier, Ignore()));
    }
    if (c.release) link.Release();
    foundation::Status st;
    // SubscribeEx answers with a topic or an error, Subscribe with a plain status. Both are
    // brought into st, which starts as success, so a SubscribeEx that unexpectedly works is caught
    // by the check below.
    if (c.extended) {
      auto topic = link.SubscribeEx(c.topic, std::string("s"), Ignore());
      if (!topic) st = foundation::Fail(topic.error());
    } else {
      st = link.Subscribe(c.topic, Ignore());
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, c.err);
    if (c.earlier != nullptr) {
      EXPECT_EQ(hub->ChannelSubscribeCount(c.earlier), 0);
    }
  }
}

// A report starts from the configured template, then the caller's function adds its members, so
// "n" comes last. A template that is empty or not JSON leaves a report with only the caller's
// members.
TEST(InnerEx, ReportsFromTemplates) {
  ASSERT_EQ(ReloadPlugsJSONStr(
                R"([{"id":"repSink","type":"test.sink"},{"id":"repOwner","type":"test.recorder"}])")
                .count,
            2);
  auto sink = std::dynamic_pointer_cast<Sink>(FindPluginByID("repSink"));
  auto owner = FindPluginByID("repOwner");
  runtime::RegisterFactoryVar("rep-var", std::string("at-conf"));

  struct Case {
    const char* name;
    const char* templ;
    std::string want;  // compact JSON; "NOW" stands for the send time
  };
  const Case kCases[] = {
      {"no template", "", R"({"n":1})"},
      {"not JSON", "{oops", R"({"n":1})"},
      {"plug id and now", R"({"p":"$plugid$","t":"$now$"})", R"({"p":"repOwner","t":"NOW","n":1})"},
      {"application variable filled at configuration", R"({"v":"$$rep-var$$"})",
       R"({"v":"at-conf","n":1})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    InnerEx link;
    // The owner is where "$plugid$" gets its value, here "repOwner". It is passed as a raw
    // pointer, and the shared pointer above keeps it alive for every row.
    link.ConfigOwnerPlug(owner.get());
    auto conf = foundation::NewSVObject();
    conf.SetKeyString("id", "repSink");
    conf.SetKeyString("templ", c.templ);
    (void)link.ReloadConf(conf);
    runtime::RegisterFactoryVar("rep-var", std::string("at-send"));
    // The report's own time is not known here, so it is bracketed: the clock may move on during
    // the send, and the text then equals either the reading before or the one after. Whichever is
    // found is replaced by "NOW".
    const std::string before = foundation::NowString();
    link.SendTopic("rep", [](foundation::SuperValue& r) { r.SetKeyInt("n", 1); });
    const std::string after = foundation::NowString();
    // Puts the first value back for the next row. The variable changes between configuration and
    // send, so a "v" of "at-conf" proves that it was filled in at configuration.
    runtime::RegisterFactoryVar("rep-var", std::string("at-conf"));

    const auto taken = sink->TakenList();
    // The sink keeps the deliveries of earlier rows too, so only the last one belongs to this row.
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(taken.back().topic, "rep");
    EXPECT_EQ(std::any_cast<InnerEx*>(taken.back().sender), &link);
    std::string got = DataText(taken.back().data);
    for (const auto& t : {before, after}) {
      if (auto pos = got.find(t); pos != std::string::npos) got.replace(pos, t.size(), "NOW");
    }
    EXPECT_EQ(got, c.want);
  }
  runtime::UnRegisterFactoryVar("rep-var");
}

// One thread sends 2000 blocks while this one switches the target 200 times. Each block must reach
// one sink, neither lost nor doubled, but how they divide between the two is left open.
TEST(InnerEx, DeliveriesWhileReconfiguredReachOneTargetOrTheOther) {
  const test_support::LoadedPlugs plugs(
      R"([{"id":"rcA","type":"test.sink"},{"id":"rcB","type":"test.sink"}])");
  ASSERT_EQ(plugs.Count(), 2);
  constexpr int kSends = 2000;
  InnerEx link;
  (void)link.ReloadConf(Conf(R"({"id":"rcA","topic":"t"})"));
  // The thread is declared after the link it refers to, so even on an early return its destructor
  // joins before the link is destroyed.
  std::jthread sender([&link] {
    for (int i = 0; i < kSends; ++i) link.OutputBufferEx(Block("b"), {}, {});
  });
  for (int i = 0; i < 200; ++i) {
    (void)link.ReloadConf(
        Conf(i % 2 == 0 ? R"({"id":"rcB","topic":"t"})" : R"({"id":"rcA","topic":"t"})"));
  }
  // The sinks are read only after the last send, otherwise the sum could fall short of 2000.
  sender.join();
  const auto a = std::dynamic_pointer_cast<Sink>(FindPluginByID("rcA"))->TakenList();
  const auto b = std::dynamic_pointer_cast<Sink>(FindPluginByID("rcB"))->TakenList();
  EXPECT_EQ(a.size() + b.size(), static_cast<std::size_t>(kSends));
}

TEST(InnerOutput, DeliveriesUseTopicAndTag) {
  const test_support::LoadedPlugs plugs(R"([{"id":"outSink","type":"test.sink"}])");
  ASSERT_EQ(plugs.Count(), 1);
  auto sink = std::dynamic_pointer_cast<Sink>(FindPluginByID("outSink"));
  InnerOutput out;
  (void)out.ReloadConf(Conf(R"({"id":"outSink","topic":"st","tag":"tg"})"), {}, {}, {});

  // An empty topic and an empty tag are replaced by the configured "st" and "tg". The next call
  // brings its own of both, and those win.
  out.OutputData("", std::any(std::string("d1")), {}, {});
  out.OutputData("other", std::any(std::string("d2")), {}, std::any(std::string("own")));
  // The function answers false, so no report goes out. With the tagged block below also dropped,
  // five calls leave three deliveries.
  out.SendJsonFunc("st", [](foundation::SuperValue&) { return false; });
  out.SendStatusFunc([](foundation::SuperValue& r) { r.SetKeyString("s", "ok"); });
  out.OutputBufferTag(Block("never"), {});  // a data entry alone never gets tagged blocks

  const auto taken = sink->TakenList();
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].topic, "st");
  EXPECT_EQ(*std::any_cast<std::string>(&taken[0].tag), "tg");
  EXPECT_EQ(taken[1].topic, "other");
  EXPECT_EQ(*std::any_cast<std::string>(&taken[1].tag), "own");
  EXPECT_EQ(DataText(taken[2].data), R"({"s":"ok"})");
  EXPECT_EQ(std::any_cast<InnerOutput*>(taken[2].sender), &out);

  // A released link drops what it is given, and the sink still holds three.
  out.Release();
  out.SendStatus("after release");
  EXPECT_EQ(sink->TakenList().size(), 3u);
}

// PickOne asks a target that balances for its choice. With a plain target it answers the target
// itself, and with no target an empty value. GradeOne and ReleaseOne answer whether the target
// took the call.
TEST(InnerPlug, PickOneAndTargetKeeping) {
  auto balancer = std::make_shared<Balancer>();
  auto plain = std::make_shared<Sink>();
  const std::any item = std::string("m1");
  struct Case {
    const char* name;
    runtime::ObjectPtr target;
    bool balances;
  };
  for (const Case& c : {Case{"balancer", balancer, true}, Case{"plain", plain, false}}) {
    SCOPED_TRACE(c.name);
    InnerPlug ref;
    // The object is handed over directly, so no id is looked up and the loader's table is not
    // involved.
    ref.ConfigInnerPlug(c.target);
    const std::any picked = ref.PickOne({});
    if (c.balances) {
      EXPECT_EQ(*std::any_cast<std::string>(&picked), "m1");
    } else {
      EXPECT_EQ(std::any_cast<runtime::ObjectPtr>(picked), c.target);
    }
    EXPECT_EQ(ref.GradeOne(item, 3, {}), c.balances);
    EXPECT_EQ(ref.ReleaseOne(item, {}), c.balances);
  }
  // The item and grade arrive unchanged and in call order.
  EXPECT_EQ(balancer->log, (std::vector<std::string>{"grade m1 3", "release m1"}));

  InnerPlug none;
  EXPECT_FALSE(none.PickOne({}).has_value());
  EXPECT_FALSE(none.GradeOne(item, 1, {}));
}

TEST(InnerPlug, IdChangesLookAgain) {
  ASSERT_EQ(
      ReloadPlugsJSONStr(R"([{"id":"ipA","type":"test.sink"},{"id":"ipB","type":"test.sink"}])")
          .count,
      2);
  InnerPlug ref;
  // False is no failure here: the target is found, as the next lines show.
  EXPECT_FALSE(ref.ReloadConf(Conf(R"({"id":"ipA"})")));
  auto first = ref.GetPlg();
  ASSERT_EQ(first, FindPluginByID("ipA"));

  // The loader replaces the object under the id; the reference keeps the one it found.
  ASSERT_TRUE(ReloadPlugsJSONStr(R"([{"id":"ipA","type":"test.recorder"}])").err);
  // Setting the id that the reference already has does not look it up again, so it still holds the
  // object that the loader has since replaced.
  ref.ConfigInnerPlugId("ipA");
  EXPECT_EQ(ref.GetPlg(), first);

  // A configuration may also be a bare JSON string holding the id. A different id makes the
  // reference look up its target anew.
  EXPECT_FALSE(ref.ReloadConf(Conf(R"("ipB")")));
  EXPECT_EQ(ref.GetPlg(), FindPluginByID("ipB"));
  EXPECT_EQ(ref.StatusString(), "[ipB]ipB");
}

// The serial number is not 0, stays the same when an id is set, and differs between two objects.
// The rest follows the three links of one plug-in from configuration through Close to a new
// configuration.
TEST(PlgBase, SerialsAndLinks) {
  PlgBase a;
  PlgBase b;
  const std::uint32_t dna = a.CheckDNA();
  EXPECT_NE(dna, 0u);
  a.SetPlugID("pa");
  EXPECT_EQ(a.PlugDNA(), dna);
  b.SetPlugID("pb");
  EXPECT_NE(b.PlugDNA(), dna);

  // An empty input configuration succeeds and makes no link, unlike the empty output configuration
  // near the end, which makes one.
  EXPECT_TRUE(a.ReloadInputConf(foundation::SuperValue(), Ignore()));
  EXPECT_EQ(a.InputEx(), nullptr);
  (void)a.ReloadInputConf(Conf(R"({"id":"nobody","topic":"t"})"), Ignore());
  (void)a.ReloadOutputConf(Conf(R"({"id":"nobody"})"));
  (void)a.ReloadStatusOConf(Conf(R"({"id":"nobody"})"), {}, {}, {});
  // Kept beyond Close, so that the link can still be asked whether it was released. It also keeps
  // the old object alive, so the new link cannot get the same address and the comparison below
  // means something.
  auto output = a.OutputEx();
  ASSERT_NE(a.InputEx(), nullptr);
  ASSERT_NE(output, nullptr);
  ASSERT_NE(a.StatusOutputEx(), nullptr);
  EXPECT_EQ(a.RealPlg(), &a);

  EXPECT_TRUE(a.Close());
  EXPECT_TRUE(a.IsRelease());
  EXPECT_TRUE(output->IsReleased());
  EXPECT_EQ(a.InputEx(), nullptr);
  EXPECT_EQ(a.OutputEx(), nullptr);
  EXPECT_EQ(a.StatusOutputEx(), nullptr);
  (void)a.ReloadOutputConf(foundation::SuperValue());
  ASSERT_NE(a.OutputEx(), nullptr);
  EXPECT_NE(a.OutputEx(), output);
  EXPECT_FALSE(a.OutputEx()->IsReleased());
}

}  // namespace
}  // namespace plugin
