// The core plug-ins that wire and drive a running host: remote configuration from a topic,
// the notifier that announces until answered, the shell runner, the relay and the named hub.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/gofmt.h"
#include "http_fetch.h"
#include "plugin/core_cmd_plugin.h"
#include "plugin/notify_plugin.h"
#include "plugin/plg_ctrl_service.h"
#include "plugin/plg_io_trans.h"
#include "plugin/plug_loader.h"
#include "plugin/relay_plugins.h"
#include "plugin/shell_runner.h"
#include "runtime/hub.h"
#include "support/child_pids.h"
#include "support/eventually.h"
#include "support/loaded_plugs.h"
#include "support/temp_dir.h"
#include "support/written_lines.h"
#include "test_plugins.h"

namespace plugin {
namespace {

using test_support::Eventually;

using testing::DataText;

// The result is unwrapped with no look at its error, so this is for text that must parse: literals
// in the tests and replies whose body is known to be JSON.
foundation::SuperValue Json(std::string_view text) {
  return foundation::NewSVFromBuf(text).value();
}

// The cast gives null both for an id that is not loaded and for a plug-in of another type, so a
// test that uses the pointer straight away must have loaded that id with that type first.
template <class T>
std::shared_ptr<T> Plug(std::string_view id) {
  return std::dynamic_pointer_cast<T>(FindPluginByID(id));
}

// Dereferences the lookup unchecked: the id must name a loaded core.subscriber. The shared pointer
// returned lets a caller such as Watch keep using the hub object whatever happens to the plug-in
// entry.
std::shared_ptr<runtime::SubscribeCenter> HubOf(std::string_view id) {
  return Plug<PlgCoreSubscriber>(id)->GetSubscriber();
}

// Everything published on one topic of a hub, as JSON or text.
class Watch {
 public:
  // The callback captures this and the subscription is keyed by this object's address, so a Watch
  // has to stay where it was built until its destructor has unsubscribed. Build it before the
  // dispatch it should see; items published earlier are not in Seen.
  Watch(std::shared_ptr<runtime::SubscribeCenter> hub, std::string topic)
      : hub_(std::move(hub)), topic_(std::move(topic)) {
    hub_->SubscribeChannel(topic_, Id(),
                           [this](const std::any&, const std::string&, const std::any&,
                                  const std::any& data, const std::any&, bool&) {
                             // Items can arrive after DispatchData has returned, while the test is
                             // polling Seen, so both sides take the mutex.
                             std::lock_guard lk(mu_);
                             seen_.push_back(DataText(data));
                             return true;
                           });
  }
  // Must pass the same topic and Id as the constructor, or the hub would keep a callback into a
  // destroyed object.
  ~Watch() { hub_->UnsubscribeChannel(topic_, Id()); }
  // Returns a copy made under the lock, so a test can index and compare the result while further
  // items come in.
  std::vector<std::string> Seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::size_t Size() const { return Seen().size(); }

 private:
  // The address differs between live objects, so two watches on one topic do not share a
  // subscription id. The cast fixes the type held in the std::any, which keeps the value the same
  // at subscribe and unsubscribe.
  std::any Id() const { return std::any(static_cast<const void*>(this)); }
  std::shared_ptr<runtime::SubscribeCenter> hub_;
  std::string topic_;
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

// An ASSERT returns from the function it stands in, so a failed load marks the test as failed but
// leaves this helper only; the calling test goes on with its next statement.
void Load(std::string_view list) {
  const auto r = ReloadPlugsJSONStr(list);
  ASSERT_FALSE(!r.err) << r.err.error().text;
}

// --- core.cmd ---------------------------------------------------------------------------------

TEST(CoreCmd, AppliesListsFromTheHubAndAnswersErrorsOnTheReplyTopic) {
  test_support::LoadedPlugs plugs(
      R"([{"id":"cc-hub","type":"core.subscriber","conf":{}},
          {"id":"cc-cmd","type":"core.cmd","conf":{"input":{"id":"cc-hub"},"topic":"cmds"}}])");
  ASSERT_EQ(plugs.Count(), 2);
  plugs.Also("cc-made");
  plugs.Also("cc-next");
  auto hub = HubOf("cc-hub");
  auto cmd = Plug<CoreCmdCltPlug>("cc-cmd");
  // The fallback is the opposite of the expected answer here and in the later check after the
  // first entry: a missing value would read as true now and as false then, and fail the test in
  // both places.
  EXPECT_FALSE(foundation::GetBoolValue(cmd->GetValue(1, {}), true));
  Watch replies(hub, "r");
  test_support::WrittenLines log;

  // The password member is there to be searched for: its value p1 must turn up neither in the
  // logged echo nor on the history page further down.
  hub->DispatchData("cmds", {}, std::any(Json(R"({"list":[{"id":"cc-made","type":"core.subscriber",
                                                   "conf":{"channel-queue-size":5,"password":"p1"}}]})")),
                    {});
  ASSERT_TRUE(Eventually([&] { return cmd->AppliedCount() == 1; }));
  EXPECT_TRUE(foundation::GetBoolValue(cmd->GetValue(1, {}), false));
  // The size 5 differs from the default of 8192, so this shows that the entry's conf reached the
  // new hub and not just that the hub was made.
  EXPECT_EQ(HubOf("cc-made")->GetASyncTaskDefaultMaxQueue(), 5);

  // A failing entry is answered on the reply topic and does not stop the next one.
  hub->DispatchData(
      "cmds", {}, std::any(std::string(R"({"resp-topic":"r","x":{"id":"cc-bad","type":"cc.no.such"},
                                              "y":{"id":"cc-next","type":"core.subscriber","conf":{}}})")),
      {});
  // The count goes from 1 to 2 although the message held two entries: y is counted, while the
  // failing x gives a reply instead. Waiting for both the reply and the count lets the checks
  // below run without a further wait.
  ASSERT_TRUE(Eventually([&] { return replies.Size() == 1 && cmd->AppliedCount() == 2; }));
  EXPECT_NE(FindPluginByID("cc-next"), nullptr);
  EXPECT_EQ(replies.Seen()[0], R"({"errcode":0,"msg":"[cc.no.such] is not registed!"})");

  // An array of entries; "NONE" releases.
  hub->DispatchData("cmds", {}, std::any(Json(R"([{"id":"cc-made","type":"NONE"}])")), {});
  ASSERT_TRUE(Eventually([] { return FindPluginByID("cc-made") == nullptr; }));

  // Texts that are no JSON and values of other kinds are refused with their warnings.
  hub->DispatchData("cmds", {}, std::any(std::string("hello")), {});
  hub->DispatchData("cmds", {}, std::any(testing::Block("bytes")), {});
  ASSERT_TRUE(Eventually([&] { return log.Contains("收到非法的命令数据, 非法的JSON格式"); }));
  ASSERT_TRUE(Eventually([&] { return log.Count("收到非法的命令数据") == 1; }));

  // The echo of an applied entry hides its secrets.
  bool echoed = false;
  for (const auto& line : log.Records()) {
    // rfind with position 0 tests for a prefix. The second condition skips lines about cc-made
    // that carry no conf, such as one for its release, since those have no secret to mask.
    if (line.text.rfind("插件[cc-made], 数据:", 0) != 0 ||
        line.text.find("channel-queue-size") == std::string::npos) {
      continue;
    }
    echoed = true;
    EXPECT_EQ(line.text.find("p1"), std::string::npos) << line.text;
    EXPECT_NE(line.text.find("****"), std::string::npos) << line.text;
  }
  // Without this the loop would pass when no echo line was found at all.
  EXPECT_TRUE(echoed);

  // The history: newest first, filtered, bytes not recorded, secrets masked.
  net::HttpResponseWriter w;
  net::HttpRequest req;
  // searchval narrows the history to entries about cc-made. The query is decoded by
  // CheckDecodeBody, which therefore comes before OnHttpStatus.
  req.raw_query = "type=1&searchval=cc-made";
  PlgHttpRec rec(&w, &req);
  (void)rec.CheckDecodeBody();
  (void)cmd->OnHttpStatus(rec);
  const std::string page = w.BodyText();
  // The two search words stand for two entries: NONE comes from the release, channel-queue-size
  // from the creation before it. A smaller offset for the release means that it is printed first,
  // which is newest first.
  const auto released = page.find("NONE");
  const auto created = page.find("channel-queue-size");
  ASSERT_NE(released, std::string::npos) << page;
  ASSERT_NE(created, std::string::npos) << page;
  EXPECT_LT(released, created);
  EXPECT_EQ(page.find("hello"), std::string::npos);
  EXPECT_EQ(page.find("p1"), std::string::npos);
}

TEST(CoreCmd, SingleEntrySentAloneIsTakenMemberByMember) {
  test_support::LoadedPlugs plugs(
      R"([{"id":"cc-hub3","type":"core.subscriber","conf":{}},
          {"id":"cc-cmd3","type":"core.cmd","conf":{"input":{"id":"cc-hub3"},"topic":"c"}}])");
  ASSERT_EQ(plugs.Count(), 2);
  auto cmd = Plug<CoreCmdCltPlug>("cc-cmd3");
  HubOf("cc-hub3")->DispatchData(
      "c", {}, std::any(Json(R"({"id":"cc-alone","type":"core.subscriber"})")), {});
  // The object has two members, id and type, and each is taken as an entry of its own. That makes
  // the count 2 while no plug-in named cc-alone comes into being; a single entry has to be wrapped
  // in an array or in an outer object to be applied.
  ASSERT_TRUE(Eventually([&] { return cmd->AppliedCount() == 2; }));
  EXPECT_EQ(FindPluginByID("cc-alone"), nullptr);
  // The same topic again makes no second subscription.
  Load(R"([{"id":"cc-cmd3","type":"core.cmd","conf":{"topic":"c"}}])");
  // The reload names the topic but no input, so the count of 1 on the old hub also shows that the
  // earlier input stays in force when a reload leaves it out.
  EXPECT_EQ(HubOf("cc-hub3")->ChannelSubscribeCount("c"), 1);
}

// --- core.notify ------------------------------------------------------------------------------

TEST(CoreNotify, AnnouncesUntilAnsweredWithItsDna) {
  test_support::LoadedPlugs plugs(R"([{"id":"cn-hub","type":"core.subscriber","conf":{}},
           {"id":"cn-notify","type":"core.notify",
            "conf":{"input":{"id":"cn-hub"},"topic":"hello/$appuuid$","reply":"ans"}}])");
  ASSERT_EQ(plugs.Count(), 2);
  auto hub = HubOf("cn-hub");
  auto notify = Plug<ProjNotifyPlug>("cn-notify");
  Watch sent(hub, "hello/");
  test_support::WrittenLines log;
  // The notifier puts this number in its announcements, and an answer must carry it back to count.
  // The test reads it from the plug-in because it is not a value that can be written into the
  // expected text beforehand.
  const std::string dna = std::to_string(notify->PlugDNA());

  notify->Tick();
  notify->Tick();
  ASSERT_TRUE(Eventually([&] { return sent.Size() == 2; }));
  EXPECT_EQ(sent.Seen()[0], R"({"plugid":"cn-notify","dna":)" + dna + R"(,"cnt":1,"uuid":""})");
  EXPECT_EQ(sent.Seen()[1], R"({"plugid":"cn-notify","dna":)" + dna + R"(,"cnt":2,"uuid":""})");

  // An answer with another dna must not silence the notifier: the next Tick still sends, which
  // makes this the third announcement.
  hub->DispatchData("ans", {}, std::any(Json(R"({"dna":0})")), {});
  notify->Tick();
  ASSERT_TRUE(Eventually([&] { return sent.Size() == 3; }));
  EXPECT_FALSE(notify->ReplyOk());

  hub->DispatchData("ans", {}, std::any(Json(R"({"dna":)" + dna + "}")), {});
  ASSERT_TRUE(Eventually([&] { return notify->ReplyOk(); }));
  // This Tick must send nothing. The proof comes at the end of the test, where the fourth item
  // seen carries cnt 4: a Tick made while answered neither publishes nor moves the counter.
  notify->Tick();
  EXPECT_EQ(log.Count(R"(响应OK:{"dna":)" + dna + "}"), 1);

  // The same configuration again keeps it silent; the status page's reset starts it again.
  Load(
      R"([{"id":"cn-notify","type":"core.notify","conf":{"topic":"hello/$appuuid$","reply":"ans"}}])");
  notify->Tick();
  EXPECT_TRUE(notify->ReplyOk());
  net::HttpResponseWriter w;
  net::HttpRequest req;
  req.raw_query = "type=1";
  PlgHttpRec rec(&w, &req);
  (void)rec.CheckDecodeBody();
  // ReadOnlyStatus lists the status types that merely read. Type 1 clears the reply flag, so it
  // must not be listed there.
  const HttpStatusReads reads = notify->ReadOnlyStatus();
  EXPECT_EQ(std::count(reads.types.begin(), reads.types.end(), 1), 0);  // guarded as an action
  (void)notify->OnHttpStatus(rec);
  EXPECT_EQ(w.BodyText(), R"({"code":0,"replyflag":0})");
  notify->Tick();
  ASSERT_TRUE(Eventually([&] { return sent.Size() == 4; }));
  // The counter goes on from 3 to 4 after the reset rather than starting again at 1, and the two
  // silent Ticks in between left no gap.
  EXPECT_EQ(sent.Seen()[3], R"({"plugid":"cn-notify","dna":)" + dna + R"(,"cnt":4,"uuid":""})");
}

TEST(CoreNotify, TimerAnnouncesByItself) {
  Load(R"([{"id":"cn-hub3","type":"core.subscriber","conf":{}},
           {"id":"cn-notify3","type":"core.notify","conf":{"input":{"id":"cn-hub3"},"topic":"n"}}])");
  Watch sent(HubOf("cn-hub3"), "n");
  auto notify = Plug<ProjNotifyPlug>("cn-notify3");
  // Shortened so that two announcements fit into the wait below; no Tick is called by hand in this
  // test.
  notify->ConfigNotifyInterval(std::chrono::milliseconds(200));
  ASSERT_TRUE(Eventually([&] { return sent.Size() >= 2; }));
  // The second item seen has cnt 2, so the first one seen had to be the first one made: none was
  // announced before the watch subscribed.
  EXPECT_EQ(Json(sent.Seen()[1]).AsInt64("cnt", 0), 2);
  // This test loads without a LoadedPlugs object, and nothing has answered the notifier, so it is
  // released by hand to end its announcing.
  Load(R"([{"id":"cn-notify3","type":"NONE"}])");
}

TEST(CoreNotify, StopsWhenTheWatchedPluginHasApplied) {
  // No reply topic is configured, so an answer cannot be what sets ReplyOk here. The query type 1
  // matches the value that the first core.cmd test reads with GetValue(1): false until an entry
  // has been applied, true afterwards.
  test_support::LoadedPlugs plugs(R"([{"id":"cn-hub2","type":"core.subscriber","conf":{}},
           {"id":"cn-cmd","type":"core.cmd","conf":{"input":{"id":"cn-hub2"},"topic":"c"}},
           {"id":"cn-notify2","type":"core.notify",
            "conf":{"input":{"id":"cn-hub2"},"topic":"n","monitor-plg":"cn-cmd","monitor-plg-qrytype":1}}])");
  ASSERT_EQ(plugs.Count(), 3);
  plugs.Also("cn-x");
  auto notify = Plug<ProjNotifyPlug>("cn-notify2");
  notify->Tick();
  EXPECT_FALSE(notify->ReplyOk());
  HubOf("cn-hub2")->DispatchData("c", {},
                                 std::any(Json(R"([{"id":"cn-x","type":"core.subscriber"}])")), {});
  ASSERT_TRUE(Eventually([&] { return Plug<CoreCmdCltPlug>("cn-cmd")->AppliedCount() == 1; }));
  // ReplyOk is checked right after this call with no wait, so the look at the watched plug-in
  // takes place inside Tick. The applied count is therefore waited for first.
  notify->Tick();
  EXPECT_TRUE(notify->ReplyOk());
}

// --- core.shellrunner -------------------------------------------------------------------------

TEST(CoreShellRunner, DoRunsCachedEntriesThroughTheControlService) {
  // The slow command leaves a mark when it ends, so the test can outwait it.
  const test_support::TempDir tmp("shell-runner");
  const std::string mark = (tmp.path() / "slow.done").string();
  // The %q verb writes the command as a quoted string, so its quotes and backslashes cannot break
  // the surrounding JSON.
  Load(foundation::Sprintf(
      R"([{"id":"cs-ctrl","type":"net.http.plgctrl","conf":{"addr":"127.0.0.1:0"}},
          {"id":"cs-shell","type":"core.shellrunner","conf":{"cache":{
             "ok":{"cmd-line":"true"},"bad":{"cmd-line":"false"},"slow":{"cmd-line":%q},
             "none":{"note":"no command"}}}},
          {"id":"cs-empty","type":"core.shellrunner"}])",
      "sleep 3 && touch " + mark));
  // The cache may also be an array, whose entries name themselves by an id member. This reload
  // adds to the cache rather than replacing it: the table below still runs ok, bad and slow from
  // the first load next to arr.
  Load(
      R"([{"id":"cs-shell","type":"core.shellrunner","conf":{"cache":[{"id":"arr","cmd-line":"true"}]}}])");
  auto ctrl = Plug<NetHttpPlgCtrl>("cs-ctrl");
  // The address asks for port 0, so the system picks a free one. Port stays 0 until that is known,
  // and the base URL must not be built before.
  ASSERT_TRUE(Eventually([&] { return ctrl->Port() != 0; }));
  const std::string base = "http://127.0.0.1:" + std::to_string(ctrl->Port());
  struct Case {
    const char* name;
    const char* target;
    long status;
    const char* body;  // "" with errcode set: only the failure's code is checked
    int errcode;
  };
  const Case kCases[] = {
      {"ends well", "/plug/cs-shell/do?id=ok", 200, R"({"code":0})", 0},
      {"array entry", "/plug/cs-shell/do?id=arr", 200, R"({"code":0})", 0},
      {"exits 1", "/plug/cs-shell/do?id=bad", 200, "", 503},
      {"outlives its wait", "/plug/cs-shell/do?id=slow&wait-secs=1", 202,
       R"({"code":0,"running":1})", 0},
      {"unknown entry", "/plug/cs-shell/do?id=x", 503, "cmd is not found!\n", 0},
      {"no command line", "/plug/cs-shell/do?id=none", 200,
       R"({"code":-1,"errcode":404,"msg":"[none] cmd-line is empty"})", 0},
      {"no cache", "/plug/cs-empty/do?id=ok", 200,
       R"({"code":-1,"errcode":404,"msg":"\u6CA1\u6709\u6307\u5B9A\u547D\u4EE4\u96C6\u5408\uFF01"})",
       0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    const testing::Reply r = testing::Fetch(base + c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.errcode != 0) {
      const auto v = Json(r.body);
      EXPECT_EQ(v.AsInt64("code", 0), -1);
      EXPECT_EQ(v.AsInt64("errcode", 0), c.errcode);
      EXPECT_FALSE(v.AsString("msg", "").empty());
    } else {
      EXPECT_EQ(r.body, c.body);
    }
    // Each reply came when its command ended or its asked wait did: well before the 30 s a
    // request that asks for no wait is given, and a wait that ran out answered while its
    // command still ran (the slow one's mark is not there yet). Room for a loaded machine:
    // nothing here waits on a time but the command's own sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    if (c.status == 202) {
      EXPECT_FALSE(std::filesystem::exists(mark));
    }
  }
  // A wait past what the clock can hold is bounded, not wrapped round into no wait at all.
  const testing::Reply longest = testing::Post(base + "/plug/cs-shell/do?id=ok",
                                               R"({"wait-secs":9223372036854775807})");
  // A wait that had wrapped into the past could answer 202 with running 1 instead; 200 with code 0
  // shows that the request really waited for its command.
  EXPECT_EQ(longest.status, 200);
  EXPECT_EQ(longest.body, R"({"code":0})");
  ASSERT_EQ(ReloadPlugsJSONStr(R"([{"id":"cs-ctrl","type":"NONE"}])").count, 1);
  // The shared pointer keeps the released plug-in alive, which is what lets the test see its loop
  // come to an end.
  EXPECT_TRUE(Eventually([&] { return ctrl->LoopEnded(); }));
  // The slow command outlives its request and touches a file in the temporary directory, so the
  // test waits for that file before the directory object goes out of scope.
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(mark); }));
}

TEST(CoreShellRunner, ConfiguredCommandReportsItsSteps) {
  test_support::LoadedPlugs plugs(R"([{"id":"cs-hub","type":"core.subscriber","conf":{}},
           {"id":"cs-run","type":"core.shellrunner"}])");
  ASSERT_EQ(plugs.Count(), 2);
  auto runner = Plug<ProjShellRunner>("cs-run");
  Watch steps(HubOf("cs-hub"), "steps");
  struct Case {
    const char* name;
    const char* cmd;
    std::vector<int> want;
  };
  // Steps as the runner publishes them: 0 when the command starts, 1 when it ends well, -1 when it
  // fails. A fault thrown while running gives -2, as checked further down.
  const Case kCases[] = {
      {"true", "true", {0, 1}},
      {"false", "false", {0, -1}},
  };
  // Offset of the current run in the list of steps. A run adds two, so the two cases use indexes 0
  // to 3, the fault 4 and 5, and the delayed command 6 and 7.
  std::size_t seen = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Loading a conf with a cmd-line is what starts the command. The later loads leave out
    // status-o and their steps still arrive on the same topic, so the reporting target is kept.
    Load(foundation::Sprintf(
        R"([{"id":"cs-run","type":"core.shellrunner","conf":{"status-o":{"id":"cs-hub","topic":"steps"},"cmd-line":%q}}])",
        c.cmd));
    ASSERT_TRUE(Eventually([&] { return steps.Size() == seen + 2; }));
    for (std::size_t i = 0; i < 2; ++i) {
      const auto v = Json(steps.Seen()[seen + i]);
      EXPECT_EQ(v.AsString("cmd-line", ""), c.cmd);
      EXPECT_EQ(v.AsInt64("step", 9), c.want[i]);
      EXPECT_EQ(v.Exists("err"), c.want[i] < 0);
    }
    seen += 2;
  }

  // A fault while running is reported with the stack and harms nothing else.
  runner->ConfigExec(
      [](const std::string&, const foundation::RunLimits&) -> foundation::Status { throw foundation::Fault("exec broke"); });
  Load(R"([{"id":"cs-run","type":"core.shellrunner","conf":{"cmd-line":"anything"}}])");
  // The fault's stack is symbolised before it is reported: seconds on a loaded machine or under
  // the sanitizers, so this wait is a guard against a lost report only.
  ASSERT_TRUE(Eventually([&] { return steps.Size() == seen + 2; }, std::chrono::seconds(120)));
  const auto fault = Json(steps.Seen()[seen + 1]);
  EXPECT_EQ(fault.AsInt64("step", 9), -2);
  EXPECT_NE(fault.AsString("err", "").find("exec broke"), std::string::npos);
  EXPECT_TRUE(fault.Exists("callstack"));
  seen += 2;

  // A delayed command waits for its delay (the wheel rolls in 100 ms steps).
  runner->ConfigExec(
      [](const std::string&, const foundation::RunLimits&) -> foundation::Status { return {}; });
  // Taken before the load so that the whole delay is inside the measured time. The bound below is
  // under the asked 1 s because the wheel's steps may end the wait a little early, and there is no
  // upper bound since a loaded machine may be late.
  const auto start = std::chrono::steady_clock::now();
  Load(R"([{"id":"cs-run","type":"core.shellrunner","conf":{"cmd-line":"later","delay-secs":1}}])");
  ASSERT_TRUE(Eventually([&] { return steps.Size() == seen + 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
}

TEST(CoreShellRunner, RunsAtOnceAreBoundedAndTheNextIsRefusedAtOnce) {
  Load(R"([{"id":"cb-ctrl","type":"net.http.plgctrl","conf":{"addr":"127.0.0.1:0"}},
           {"id":"cb-shell","type":"core.shellrunner","conf":{"cache":{"hang":{"cmd-line":"x"}}}}])");
  auto ctrl = Plug<NetHttpPlgCtrl>("cb-ctrl");
  auto shell = Plug<ProjShellRunner>("cb-shell");
  ASSERT_TRUE(ctrl && shell);
  ASSERT_TRUE(Eventually([&] { return ctrl->Port() != 0; }));
  // A command that never ends until the test lets it.
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  // This replaces the real execution, so the cache's command line x is never handed to a shell.
  // The function refers to locals of this test by reference, so they have to outlive the runs that
  // use them.
  shell->ConfigExec([&](const std::string&, const foundation::RunLimits&) -> foundation::Status {
    std::unique_lock lk(mu);
    ++entered;
    cv.notify_all();
    // The predicate also covers runs that start after the release: they find the flag set and
    // return at once, as the later requests in this test need.
    cv.wait(lk, [&] { return release; });
    return {};
  });
  const std::string url =
      "http://127.0.0.1:" + std::to_string(ctrl->Port()) + "/plug/cb-shell/do?id=hang&wait-secs=1";
  std::vector<std::jthread> waiting;
  for (int i = 0; i < ProjShellRunner::kMaxDoRuns; ++i) {
    // Accepted: done (200) or still running (202) when its wait ends.
    waiting.emplace_back([&] {
      const testing::Reply r = testing::Fetch(url);
      EXPECT_TRUE(r.body == R"({"code":0})" || r.body == R"({"code":0,"running":1})") << r.body;
    });
  }
  {
    std::unique_lock lk(mu);
    // Waits until the allowed number of runs is inside the command. Sending the next request
    // earlier could find a free place and be accepted instead of refused.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20),
                            [&] { return entered == ProjShellRunner::kMaxDoRuns; }));
  }
  const testing::Reply refused = testing::Fetch(url);
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body,
            R"({"code":-1,"errcode":503,"msg":"[hang] 4 commands are running already"})");
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  // Destroying a jthread joins it, so the waiting requests have their replies checked before the
  // test goes on. This has to follow the release, or the runs would still be held.
  waiting.clear();
  // The ended runs free their places.
  ASSERT_TRUE(Eventually([&] { return testing::Fetch(url).status == 200; }));
  Load(R"([{"id":"cb-shell","type":"NONE"},{"id":"cb-ctrl","type":"NONE"}])");
}

TEST(CoreShellRunner, RunsEndAtTheirLimitAndWithTheRunner) {
  const test_support::TempDir tmp("shell-ends");
  test_support::PidFifo fifo((tmp.path() / "pids").string());
  ASSERT_TRUE(fifo.ok());
  // The shell's id and a background child's; "hang" then waits for that child for ever.
  const std::string hang = "sleep 1000 & echo $$ $! > " + fifo.path() + "; wait";
  const std::string leave = "sleep 1000 & echo $$ $! > " + fifo.path();
  Load(foundation::Sprintf(
      R"([{"id":"ce-ctrl","type":"net.http.plgctrl","conf":{"addr":"127.0.0.1:0"}},
          {"id":"ce-limit","type":"core.shellrunner",
           "conf":{"do-limit-secs":2,"cache":{"hang":{"cmd-line":%q}}}},
          {"id":"ce-shell","type":"core.shellrunner",
           "conf":{"cache":{"hang":{"cmd-line":%q},"leave":{"cmd-line":%q}}}}])",
      hang, hang, leave));
  auto ctrl = Plug<NetHttpPlgCtrl>("ce-ctrl");
  ASSERT_TRUE(Eventually([&] { return ctrl->Port() != 0; }));
  const std::string base = "http://127.0.0.1:" + std::to_string(ctrl->Port());

  // Past its limit a run is ended with what it started, and the waiting request is told.
  const testing::Reply limited = testing::Fetch(base + "/plug/ce-limit/do?id=hang&wait-secs=10");
  EXPECT_EQ(limited.body,
            R"({"code":-1,"errcode":503,"msg":"ran past its time limit of 2s and was ended"})");
  // Both ids on the line must end, the shell's and the background sleep's: ending the shell alone
  // would leave the sleep behind.
  for (const pid_t pid : fifo.NextLine()) EXPECT_TRUE(test_support::ProcessEnds(pid)) << pid;

  // Released, the runner ends its runs still going, configured or asked for, and what its
  // ended runs left in the background.
  std::vector<pid_t> pids;
  // ce-shell is configured without a do-limit-secs, and a wait of 1 s runs out while the command
  // hangs, so this run is still going when the runner is released.
  EXPECT_EQ(testing::Fetch(base + "/plug/ce-shell/do?id=hang&wait-secs=1").status, 202);
  for (const pid_t pid : fifo.NextLine()) pids.push_back(pid);
  EXPECT_EQ(testing::Fetch(base + "/plug/ce-shell/do?id=leave").body, R"({"code":0})");
  for (const pid_t pid : fifo.NextLine()) pids.push_back(pid);
  Load(foundation::Sprintf(
      R"([{"id":"ce-shell","type":"core.shellrunner","conf":{"cmd-line":%q}}])", hang));
  for (const pid_t pid : fifo.NextLine()) pids.push_back(pid);
  // Three lines of two ids: 0 and 1 from the hang that was asked for, 2 and 3 from leave, 4 and 5
  // from the configured command. The odd ones are the background children, checked as running
  // next; the shell of leave has already ended by then, so the shells are left out.
  ASSERT_EQ(pids.size(), 6u);
  for (const pid_t pid : {pids[1], pids[3], pids[5]}) {
    EXPECT_TRUE(test_support::ProcessRuns(pid)) << pid;
  }
  Load(R"([{"id":"ce-shell","type":"NONE"},{"id":"ce-limit","type":"NONE"},
           {"id":"ce-ctrl","type":"NONE"}])");
  for (const pid_t pid : pids) EXPECT_TRUE(test_support::ProcessEnds(pid)) << pid;
}

// --- core.iochannel and core.subscriber -------------------------------------------------------

TEST(CoreRelay, HandsMessagesOnWithSenderAndTag) {
  test_support::LoadedPlugs plugs(R"([{"id":"cr-hub","type":"core.subscriber","conf":{}},
           {"id":"cr-other","type":"core.subscriber","conf":{}},
           {"id":"cr-sink","type":"test.sink"},
           {"id":"cr-relay","type":"core.iochannel",
            "conf":{"input":{"id":"cr-hub","topic":"t"},"output":{"id":"cr-sink"}}}])");
  ASSERT_EQ(plugs.Count(), 4);
  auto sink = Plug<testing::Sink>("cr-sink");
  auto hub = HubOf("cr-hub");
  hub->DispatchData("t", std::any(std::string("from-a")), std::any(testing::Block("m1")),
                    std::any(std::string("tag-1")));
  ASSERT_TRUE(Eventually([&] { return sink->TakenList().size() == 1; }));
  auto got = sink->TakenList()[0];
  EXPECT_EQ(got.topic, "t");
  EXPECT_EQ(DataText(got.data), "m1");
  EXPECT_EQ(DataText(got.sender), "from-a");
  EXPECT_EQ(DataText(got.tag), "tag-1");

  // An output topic renames; the same input again subscribes once.
  Load(R"([{"id":"cr-relay","type":"core.iochannel",
            "conf":{"input":{"id":"cr-hub","topic":"t"},"output":{"id":"cr-sink","topic":"u"}}}])");
  // A count of 2 would have the relay hand on each message twice, which the size of exactly 2
  // below would also catch.
  EXPECT_EQ(hub->ChannelSubscribeCount("t"), 1);
  hub->DispatchData("t", {}, std::any(testing::Block("m2")), {});
  ASSERT_TRUE(Eventually([&] { return sink->TakenList().size() == 2; }));
  EXPECT_EQ(sink->TakenList()[1].topic, "u");

  // A new input target moves the subscription there.
  Load(
      R"([{"id":"cr-relay","type":"core.iochannel","conf":{"input":{"id":"cr-other","topic":"t"}}}])");
  // This reload names no output, yet m3 still reaches the sink below: the output is kept when a
  // conf changes the input alone.
  EXPECT_EQ(hub->ChannelSubscribeCount("t"), 0);
  HubOf("cr-other")->DispatchData("t", {}, std::any(testing::Block("m3")), {});
  ASSERT_TRUE(Eventually([&] { return sink->TakenList().size() == 3; }));

  // Release ends the relaying.
  Load(R"([{"id":"cr-relay","type":"NONE"}])");
  EXPECT_EQ(HubOf("cr-other")->ChannelSubscribeCount("t"), 0);
}

TEST(CoreSubscriber, QueueLimitPerSubscriber) {
  const struct {
    const char* name;
    const char* conf;
    int want;
  } kCases[] = {
      {"absent", R"({})", 8192},
      {"zero", R"({"channel-queue-size":0})", 8192},
      {"set", R"({"channel-queue-size":100})", 100},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh id for each case, so the limit comes from a newly made hub and not from a reload of
    // the one before.
    const std::string id = "cq-" + std::to_string(n++);
    // The id goes in with %q as a quoted string, the conf with %s because it is JSON already.
    Load(foundation::Sprintf(R"([{"id":%q,"type":"core.subscriber","conf":%s}])", id, c.conf));
    EXPECT_EQ(HubOf(id)->GetASyncTaskDefaultMaxQueue(), c.want);
  }
}

// Input and output name the same hub but different topics. That is allowed and ends after one hop,
// unlike the loops in the test below.
TEST(CoreSubscriber, LinksOfOtherPluginsMeetOnTheNamedHub) {
  Load(R"([{"id":"cm-hub","type":"core.subscriber","conf":{}},
           {"id":"cm-sink","type":"test.sink"},
           {"id":"cm-relay","type":"core.iochannel",
            "conf":{"input":{"id":"cm-hub","topic":"in"},"output":{"id":"cm-hub","topic":"out"}}}])");
  Watch out(HubOf("cm-hub"), "out");
  HubOf("cm-hub")->DispatchData("in", {}, std::any(std::string("x")), {});
  ASSERT_TRUE(Eventually([&] { return out.Size() == 1; }));
  EXPECT_EQ(out.Seen()[0], "x");
}

// --- Loops of links ---------------------------------------------------------------------------

TEST(DeliveryLoops, AreRefusedWithOneErrorAndTheHostGoesOn) {
  // Either hub or entry is set, never both. The hub rows start the loop with an item on topic t,
  // which a Watch can count; the io.trans rows hand the item to the plug-in directly and are
  // judged by the log alone.
  struct Row {
    const char* name;
    std::string list;
    std::string hub;    // the hub the first item goes to ("" for a plug-in entry)
    std::string entry;  // else the io.trans it goes to
  };
  const Row kRows[] = {
      {"io.trans onto itself",
       R"([{"id":"lp-self","type":"utils.io.trans","conf":{"output":{"id":"lp-self","topic":"x"}}}])",
       "", "lp-self"},
      {"two io.trans onto each other",
       R"([{"id":"lp-a","type":"utils.io.trans","conf":{"output":{"id":"lp-b","topic":"x"}}},
           {"id":"lp-b","type":"utils.io.trans","conf":{"output":{"id":"lp-a","topic":"y"}}}])",
       "", "lp-a"},
      {"relay onto its own topic",
       R"([{"id":"lp-hub1","type":"core.subscriber","conf":{}},
           {"id":"lp-r1","type":"core.iochannel",
            "conf":{"input":{"id":"lp-hub1","topic":"t"},"output":{"id":"lp-hub1","topic":"t"}}}])",
       "lp-hub1", ""},
      {"two relays fanning out onto the topic they read",
       R"([{"id":"lp-hub2","type":"core.subscriber","conf":{}},
           {"id":"lp-r2","type":"core.iochannel",
            "conf":{"input":{"id":"lp-hub2","topic":"t"},"output":{"id":"lp-hub2","topic":"t"}}},
           {"id":"lp-r3","type":"core.iochannel",
            "conf":{"input":{"id":"lp-hub2","topic":"t"},"output":{"id":"lp-hub2","topic":"t"}}}])",
       "lp-hub2", ""},
      {"two relays onto each other's topic",
       R"([{"id":"lp-hub3","type":"core.subscriber","conf":{}},
           {"id":"lp-r4","type":"core.iochannel",
            "conf":{"input":{"id":"lp-hub3","topic":"t"},"output":{"id":"lp-hub3","topic":"u"}}},
           {"id":"lp-r5","type":"core.iochannel",
            "conf":{"input":{"id":"lp-hub3","topic":"u"},"output":{"id":"lp-hub3","topic":"t"}}}])",
       "lp-hub3", ""},
  };
  // Each run its own ids: a loop's line is written once a minute for its place.
  static std::atomic<int> serial{0};
  // The counter is static, so repeating the test in one process gives new ids, and a line held
  // back for an earlier run cannot hide this run's.
  const std::string run = "-" + std::to_string(++serial);
  // Adds the run's suffix to each quoted id that begins with lp-, definitions and references
  // alike, so the links still match. With suffix -1, "lp-a" becomes "lp-a-1": the closing quote is
  // found, the suffix goes in before it, and the search resumes at that quote, past the id just
  // changed.
  auto ids = [&](std::string text) {
    for (std::size_t p = 0; (p = text.find("\"lp-", p)) != std::string::npos;) {
      const std::size_t end = text.find('"', p + 1);
      text.insert(end, run);
      p = end + run.size();
    }
    return text;
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.name);
    test_support::WrittenLines log;
    Load(ids(r.list));
    auto loop_errors = [&] {
      int n = 0;
      for (const auto& l : log.Records()) {
        n += l.level == runtime::kLevelErr && l.text.starts_with("投递成环, 已拒绝: ") ? 1 : 0;
      }
      return n;
    };
    std::unique_ptr<Watch> watch;
    const std::string hub_id = r.hub.empty() ? "" : r.hub + run;
    if (!hub_id.empty()) watch = std::make_unique<Watch>(HubOf(hub_id), "t");
    auto send = [&] {
      if (watch) {
        HubOf(hub_id)->DispatchData("t", {}, std::any(testing::Block("item")), {});
      } else {
        (void)Plug<PlgIOTrans>(r.entry + run)
            ->DispatchData("x", {}, std::any(testing::Block("item")), {});
      }
    };
    // Twice: the second loop is refused as well, without a second line.
    for (int i = 1; i <= 2; ++i) {
      // In the second round the wait for an error line is met at once by the first round's line,
      // so for the hub rows the waits on the watch and the queue are what hold the test until the
      // item is through.
      send();
      ASSERT_TRUE(Eventually([&] { return loop_errors() >= 1; })) << "no loop was refused";
      if (watch) {
        const auto hub = HubOf(hub_id);
        // A task is counted popped before it runs, so an even count alone may come before
        // the watch has the item; the second item's refusal writes no line to wait for.
        ASSERT_TRUE(Eventually([&] { return watch->Size() >= static_cast<std::size_t>(i); }));
        // As many tasks popped as pushed means the hub's queue is empty, so an item that came
        // round again would already have been counted by the watch. The size is compared only
        // after this.
        ASSERT_TRUE(Eventually([&] { return hub->Task().PushCnt() == hub->Task().PopCnt(); }));
        // The watch saw each item once: nothing came round again.
        EXPECT_EQ(watch->Size(), static_cast<std::size_t>(i));
      }
    }
    EXPECT_EQ(loop_errors(), 1);
    // Unsubscribes while the hub is still loaded, before the unload below releases it.
    watch.reset();
    // One list serves all rows, so it also names ids that this row never loaded; releasing those
    // is no error, as Load checks. The opening bracket makes the length 1, so a comma is written
    // from the second entry on.
    std::string unload = "[";
    for (const char* id : {"lp-self", "lp-a", "lp-b", "lp-r1", "lp-r2", "lp-r3", "lp-r4", "lp-r5",
                           "lp-hub1", "lp-hub2", "lp-hub3"}) {
      unload += foundation::Sprintf(R"(%s{"id":"%s%s","type":"NONE"})",
                                    unload.size() > 1 ? "," : "", id, run);
    }
    Load(unload + "]");
  }
}

}  // namespace
}  // namespace plugin
