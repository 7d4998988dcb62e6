/*
 * Feeds JSON entry lists to the plug-in loader through ReloadPlugsJSONStr and reads back what they
 * did: the returned count, code and error, the plug-ins found by id, the announced events, the
 * change records, the error texts and the written log lines. The loader's state is shared by the
 * whole process, so the tests use ids of their own, and those that count change records exactly
 * add a suffix per run. Debug mode and factory variables are shared too, and the tests that set
 * them put them back or unregister them at their end. The last two tests run in a child process,
 * because they check what still works while a process exits.
 */
#include "plugin/plug_loader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "runtime/app_vars.h"
#include "runtime/fault.h"
#include "support/loaded_plugs.h"
#include "support/written_lines.h"
#include "test_plugins.h"

namespace plugin {
namespace {

using testing::Notified;
using testing::Recorder;
using test_support::WrittenLines;

// What the loader announced on its event hub while a test ran.
struct Event {
  std::string topic;
  std::string id;
  // Null when the announcement carried no object. Otherwise it shares ownership, so a recorded
  // plug-in stays alive and comparable after the loader has let it go.
  runtime::ObjectPtr sender;
};

// Records announcements in the order they are delivered. The callbacks hold a bare pointer to the
// tap, so the destructor has to remove both subscriptions before the members go away.
class EventTap {
 public:
  EventTap() {
    for (const char* topic : {"plug/changed", "/plug/release"}) {
      PlugEventCenter().SubscribeChannel(
          topic, subscriber_,
          [this](const std::any& sender, const std::string& t, const std::any&,
                 const std::any& data, const std::any&, bool&) {
            // The pointer form of any_cast gives null for another type, so a sender that is not an
            // ObjectPtr is recorded as null. Both topics are expected to carry the id as a
            // std::string in the data argument.
            const auto* obj = std::any_cast<runtime::ObjectPtr>(&sender);
            std::lock_guard lk(mu_);
            events_.push_back({t, *std::any_cast<std::string>(&data), obj ? *obj : nullptr});
            return true;
          });
    }
  }
  ~EventTap() {
    // The topics and the subscriber value must match those of the constructor, since together they
    // name the subscription to remove.
    for (const char* topic : {"plug/changed", "/plug/release"}) {
      PlugEventCenter().UnsubscribeChannel(topic, subscriber_);
    }
  }
  // Returns a copy taken under the lock, so a test can index it freely while callbacks may still
  // append.
  std::vector<Event> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  std::any subscriber_ = std::string("loader-test-tap");
  std::mutex mu_;
  std::vector<Event> events_;
};

// Null when the id holds nothing and also when it holds an object of another type, so one check
// against null covers both. The pointer shares ownership, which lets a test read the counters of a
// plug-in the loader has already released.
template <class T>
std::shared_ptr<T> Living(std::string_view id) {
  return std::dynamic_pointer_cast<T>(FindPluginByID(id));
}

// A Status is true on success, so "no error" reads as the empty text and the tables can compare
// texts alone.
std::string ErrText(const foundation::Status& st) { return st ? "" : st.error().text; }

// The change log keeps every attempt, releases too, for as long as it has room, so a test that
// counts the records of an id takes ids with this, which no run before it in the process used.
std::string RunSuffix() {
  // Counts up for the life of the process: the first caller gets "-1", the next "-2". With gtest's
  // repeat option the same test runs again in one process and still gets new ids.
  static std::atomic<int> runs{0};
  return "-" + std::to_string(++runs);
}

// Each case loads one JSON text and then looks up ids. Plug-ins stay loaded from case to case, so
// every case uses ids that no other case has.
TEST(PlugLoader, ListTable) {
  struct Case {
    const char* name;
    const char* json;
    // Entries handled before the walk ended. Releases and entries without an id count as well: a
    // creation followed by "NONE" for the same id gives 2.
    int count;
    // Not a plain success flag: an unknown type leaves 0 and reports itself through the error
    // text, while a failed configuration gives 503.
    int code;
    const char* err;  // "" none, "*" any text
    std::vector<const char*> living;
    std::vector<const char*> absent;
  };
  // Two cases show how a walk stops. With uk1, uk2 and uk3, the first is made and counted, the
  // unknown type of uk2 ends the walk, and uk3 is not reached, hence count 1. With cf1 and cf2,
  // cf1 is made before its configuration fails, so it can be found although the count is 0, and
  // cf2 is not reached.
  const Case kCases[] = {
      {"empty array", "[]", 0, 0, "", {}, {}},
      {"empty list member", R"({"list":[]})", 0, 0, "", {}, {}},
      {"not JSON", "[{", 0, 503, "*", {}, {}},
      {"no list", R"({"entries":[]})", 0, 20000, "无法找到列表", {}, {}},
      {"array",
       R"([{"id":"arr1","type":"test.recorder"},{"id":"arr2","type":"test.recorder"}])",
       2,
       0,
       "",
       {"arr1", "arr2"},
       {}},
      {"list member array",
       R"({"list":[{"id":"la1","type":"test.recorder"}]})",
       1,
       0,
       "",
       {"la1"},
       {}},
      {"list member object of entries",
       R"({"list":{"a":{"id":"lo1","type":"test.recorder"},"b":{"id":"lo2","type":"test.recorder"}}})",
       2,
       0,
       "",
       {"lo1", "lo2"},
       {}},
      {"conf.type stands in for type",
       R"([{"id":"ct1","conf":{"type":"test.recorder"}}])",
       1,
       0,
       "",
       {"ct1"},
       {}},
      {"entry without id is counted",
       R"([{"type":"test.recorder"},{"id":"ni1","type":"test.recorder"}])",
       2,
       0,
       "",
       {"ni1"},
       {}},
      {"unknown type stops the walk",
       R"([{"id":"uk1","type":"test.recorder"},{"id":"uk2","type":"no.such.type"},{"id":"uk3","type":"test.recorder"}])",
       1,
       0,
       "[no.such.type] is not registed!",
       {"uk1"},
       {"uk2", "uk3"}},
      {"configuration failure keeps the object",
       R"([{"id":"cf1","type":"test.recorder","conf":{"fail":"坏配置"}},{"id":"cf2","type":"test.recorder"}])",
       0,
       503,
       "坏配置",
       {"cf1"},
       {"cf2"}},
      {"NONE releases",
       R"([{"id":"nn1","type":"test.recorder"},{"id":"nn1","type":"NONE"}])",
       2,
       0,
       "",
       {},
       {"nn1"}},
      {"empty type releases",
       R"([{"id":"et1","type":"test.recorder"},{"id":"et1"}])",
       2,
       0,
       "",
       {},
       {"et1"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ListLoadResult r = ReloadPlugsJSONStr(c.json);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.code, c.code);
    // Goes through string_view because comparing the const char* itself would compare addresses,
    // not text.
    if (std::string_view(c.err) == "*") {
      EXPECT_FALSE(ErrText(r.err).empty());
    } else {
      EXPECT_EQ(ErrText(r.err), c.err);
    }
    for (const char* id : c.living) EXPECT_NE(FindPluginByID(id), nullptr) << id;
    for (const char* id : c.absent) EXPECT_EQ(FindPluginByID(id), nullptr) << id;
  }
}

// The second load finds the living object and only configures it again. The counters tell this
// from a replacement: naming and creation stay at 1 while configurations go to 2.
TEST(PlugLoader, SameEntryTwiceReconfiguresTheSameObject) {
  const char* entry = R"([{"id":"twice","type":"test.recorder","conf":{"n":1}}])";
  const test_support::LoadedPlugs plugs(entry);
  ASSERT_EQ(plugs.Count(), 1);
  auto first = Living<Recorder>("twice");
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(ReloadPlugsJSONStr(entry).count, 1);
  EXPECT_EQ(Living<Recorder>("twice"), first);
  EXPECT_EQ(first->set_id_calls.load(), 1);
  EXPECT_EQ(first->creates.load(), 1);
  EXPECT_EQ(first->configs.load(), 2);
  EXPECT_EQ(first->GetPlugID(), "twice");
}

// An id that is a command with its password: the plug-in is made and named with the password
// masked, whether it takes its id from its creator's argument or from SetPlugID, so nothing it
// builds from its id shows it; the id as written still finds it, is announced to listeners that
// compare it with their own configuration, and picks its change records.
TEST(PlugLoader, PlugInsAreNamedWithThePasswordOfTheirIdMasked) {
  // The creator is registered for the rest of the process and captures nothing, so what it saw is
  // passed to the test through static storage guarded by the mutex.
  static std::mutex mu;
  static std::string given;
  // A static initializer runs once, so a repeated run of this test does not register the type
  // again but still sees the first outcome.
  static const bool registered = [] {
    return runtime::RegisterCreate(
               "test.args-kept",
               runtime::t_createfun(
                   [](runtime::CreateArgs args) -> foundation::Result<runtime::ObjectOwner> {
                     std::lock_guard lk(mu);
                     given = *std::any_cast<std::string>(&args.front());
                     return runtime::ObjectOwner(runtime::MakeOwner<Recorder>());
                   }))
        .has_value();
  }();
  ASSERT_TRUE(registered);
  // The suffix goes into the mount part, which masking leaves alone, so even the masked id is new
  // in each run and its records can be counted exactly.
  const std::string mount = "MP" + RunSuffix();
  const std::string id = "ntripsvr://u:Sn1x@pn:1/" + mount;
  // Differs from the first id only in the password, Sn2x for Sn1x. Masking replaces user and
  // password together, so both turn into the text of the next variable.
  const std::string other = "ntripsvr://u:Sn2x@pn:1/" + mount;
  const std::string shown = "ntripsvr://***@pn:1/" + mount;
  const test_support::ReleasedAtEnd release({id, other, shown});
  EventTap tap;
  ASSERT_EQ(ReloadPlugsJSONStr(R"([{"id":")" + id + R"(","type":"test.args-kept"}])").count, 1);
  auto plug = Living<Recorder>(id);
  ASSERT_NE(plug, nullptr);
  EXPECT_EQ(plug->GetPlugID(), shown);
  {
    std::lock_guard lk(mu);
    // The creator receives the id as its first argument, and that text must already be the masked
    // one.
    EXPECT_EQ(given, plug->GetPlugID());
  }
  const auto events = tap.Events();
  ASSERT_FALSE(events.empty());
  // The event keeps the id as written, while the change record read below shows the masked one.
  EXPECT_EQ(events.back().id, id);
  foundation::SuperValue arr = foundation::NewSVArray();
  // The call fills the given array and returns the number of records put there, so each query
  // starts with a new array.
  EXPECT_EQ(GetPlgChangedData(arr, id), 1);
  EXPECT_EQ(arr.ValueByIndex(0).AsString("id", ""), plug->GetPlugID());
  // Another entry whose id differs only in the password, and one written as the first is
  // shown, are named alike; an id as written still picks only its own records.
  ASSERT_EQ(ReloadPlugsJSONStr(R"([{"id":")" + other + R"(","type":"test.recorder"},)" +
                               R"({"id":")" + shown + R"(","type":"test.recorder"}])")
                .count,
            2);
  // Three entries were loaded whose shown names are all equal. Picking records by the shown name
  // would give 3 for each id; 1 proves that the written id decides.
  for (const std::string& asked : {id, other, shown}) {
    SCOPED_TRACE(asked);
    foundation::SuperValue own = foundation::NewSVArray();
    EXPECT_EQ(GetPlgChangedData(own, asked), 1);
  }
}

// Takes one id through three loads, from test.recorder to test.notify to "NONE", and checks both
// how each object is released and the exact order of the announcements.
TEST(PlugLoader, TypeChangesReleaseAndAnnounce) {
  EventTap tap;
  ASSERT_TRUE(ReloadPlugsJSONStr(R"([{"id":"sw","type":"test.recorder"}])").err);
  // Keeping this pointer lets the test read the close counter and the release state after the id
  // has passed to another object.
  auto recorder = Living<Recorder>("sw");
  ASSERT_NE(recorder, nullptr);

  // Another type: the old one (no notification interface) is closed, the new one configured.
  ASSERT_TRUE(ReloadPlugsJSONStr(R"([{"id":"sw","type":"test.notify","conf":{"a":1}}])").err);
  EXPECT_EQ(recorder->closes.load(), 1);
  EXPECT_TRUE(recorder->IsRelease());
  auto notified = Living<Notified>("sw");
  ASSERT_NE(notified, nullptr);

  // "NONE": the notified one gets the release from its holder; the id holds nothing.
  ASSERT_TRUE(ReloadPlugsJSONStr(R"([{"id":"sw","type":"NONE"}])").err);
  EXPECT_EQ(FindPluginByID("sw"), nullptr);
  // Two notifications reached the object. Operation 2 came with a configuration and not from the
  // holder, operation 1 came from the holder without a configuration, which is the release.
  EXPECT_EQ(notified->ops, (std::vector<int>{2, 1}));
  EXPECT_EQ(notified->from_holder, (std::vector<bool>{false, true}));
  EXPECT_EQ(notified->with_conf, (std::vector<bool>{true, false}));

  const auto events = tap.Events();
  // An assertion and not an expectation, as the loop below indexes the list. The five come from
  // one change for the first load and a release plus a change for each of the two later ones.
  ASSERT_EQ(events.size(), 5u);
  // The change after "NONE" has no object to name, so its sender is null.
  const runtime::ObjectPtr kNone;
  // The release of the old object is announced before the change to the new one, so a listener can
  // let go of the first before it picks up the second.
  const std::vector<std::pair<std::string, runtime::ObjectPtr>> want = {{"plug/changed", recorder},
                                                                        {"/plug/release", recorder},
                                                                        {"plug/changed", notified},
                                                                        {"/plug/release", notified},
                                                                        {"plug/changed", kNone}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].topic, want[i].first);
    EXPECT_EQ(events[i].id, "sw");
    EXPECT_EQ(events[i].sender, want[i].second);
  }
}

TEST(PlugLoader, FailedEntryLeavesOneErrorTextAndTwoChangeRecords) {
  const std::string run = RunSuffix();
  const std::string ids[] = {"cl1" + run, "cl2" + run, "cl3" + run};
  // Only the first id gets a plug-in: the second has an unknown type and the third is behind the
  // point where the walk stops.
  const test_support::ReleasedAtEnd release({ids[0]});
  // Other tests leave texts in the same list, so the test compares with the count it finds here.
  const int errors_before = PlugLoadErrorList().Count();
  const auto r = ReloadPlugsJSONStr(R"([{"id":")" + ids[0] + R"(","type":"test.recorder"},)" +
                                    R"({"id":")" + ids[1] + R"(","type":"cl.unknown"},)" +
                                    R"({"id":")" + ids[2] + R"(","type":"test.recorder"}])");
  EXPECT_EQ(ErrText(r.err), "[cl.unknown] is not registed!");
  // The list is full at 1024 texts. From 3 the count goes to 4, but from 1024 it stays at 1024.
  EXPECT_EQ(PlugLoadErrorList().Count(), std::min(errors_before + 1, 1024));

  std::string newest;
  // The walk starts at the newest text, and returning false ends it after the first step.
  PlugLoadErrorList().RangeDesc([&](std::span<const std::string> e) {
    newest = e.front();
    return false;
  });
  // The whole text has to match: a time stamp in brackets, the fixed message, then the failed
  // entry as JSON with its id. The id can be put into the pattern unescaped because it has only
  // letters, digits and a hyphen.
  EXPECT_TRUE(std::regex_match(
      newest, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]加载插件出现异常:\{.*")" + ids[1] +
                         R"(".*\})")))
      << newest;

  int records = 0;
  for (const auto& id : ids) {
    foundation::SuperValue arr = foundation::NewSVArray();
    records += GetPlgChangedData(arr, id);
  }
  // One record for the plug-in that was made and one for the attempt that failed. The third entry
  // was not tried, so it adds none.
  EXPECT_EQ(records, 2);
}

TEST(PlugLoader, ChangeDataShowsConfigurationsOnlyInDebugAndNeverSecrets) {
  const std::string id = "cd1" + RunSuffix();
  const test_support::ReleasedAtEnd release({id});
  // The three entries share an id and give three kinds of record: with a configuration, without
  // one, and with a failing one. The count is 2 because the failing entry is not counted.
  ASSERT_EQ(ReloadPlugsJSONStr(
                R"([{"id":")" + id +
                R"(","type":"test.recorder","conf":{"user":"u","password":"p1","inner":{"apiKey":"k1"},
                      "cmd":"ntripclt://u2:p2@caster:2101/MP","via":["tcp://a:b@h:1","plain@text"]}},
                    {"id":")" + id + R"(","type":"test.recorder"},
                    {"id":")" + id + R"(","type":"test.recorder","conf":{"fail":"不行"}}])")
                .count,
            2);
  // The plug-in itself still sees its secrets.
  EXPECT_EQ(Living<Recorder>(id)->configs.load(), 3);

  const int saved = runtime::DebugMode();
  struct Case {
    const char* name;
    int debug;
  };
  // The same records are read in both modes. They were made before the mode was set, so what is
  // shown depends on the mode at the time of reading.
  for (const Case c : {Case{"debug on", 1}, Case{"debug off", 0}}) {
    SCOPED_TRACE(c.name);
    runtime::SetDebugMode(c.debug);
    foundation::SuperValue arr = foundation::NewSVArray();
    ASSERT_EQ(GetPlgChangedData(arr, id), 3);
    // Records come oldest first: index 0 is the entry with the configuration, 1 the one without, 2
    // the one that failed.
    const auto first = arr.ValueByIndex(0);
    EXPECT_EQ(first.KeyNameByIndex(0), "id");
    EXPECT_EQ(first.KeyNameByIndex(1), "type");
    EXPECT_EQ(first.KeyNameByIndex(2), "t");
    EXPECT_EQ(first.AsString("type", ""), "test.recorder");
    const std::string conf = first.AsString("conf", "");
    if (c.debug == 1) {
      // The configuration is given as JSON text inside the record, so it has to be parsed again
      // before its members can be checked.
      auto parsed = foundation::NewSVFromBuf(conf);
      ASSERT_TRUE(parsed) << conf;
      EXPECT_EQ(parsed->AsString("user", ""), "u");
      EXPECT_EQ(parsed->AsString("password", ""), "****");
      EXPECT_EQ(parsed->StringByPath("inner.apiKey", ""), "****");
      // User and password give way to one mark, "u2:p2" becoming "***", while scheme, host and
      // mount stay readable.
      EXPECT_EQ(parsed->AsString("cmd", ""), "ntripclt://***@caster:2101/MP");
      // Texts inside arrays are masked too. "plain@text" has no scheme in front, so its "@" does
      // not mark credentials and it stays as it is.
      EXPECT_EQ(parsed->ValueByName("via").AsJSONBytes(true), R"(["tcp://***@h:1","plain@text"])");
    } else {
      // Outside debug mode the mark stands for the entire configuration, harmless members such as
      // the user included.
      EXPECT_EQ(conf, "****");
    }
    // An entry that brought no configuration has no such member in its record, in either mode, so
    // a mark always means that something was there.
    EXPECT_FALSE(arr.ValueByIndex(1).Exists("conf"));
    EXPECT_EQ(arr.ValueByIndex(2).AsString("err", ""), "不行");
    EXPECT_FALSE(first.Exists("err"));
  }
  runtime::SetDebugMode(saved);
}

// A configuration may name a member twice (a JSON reader keeps both): every one is masked, a
// secret member's value and a command's credentials alike, and the rest of each stays.
TEST(PlugLoader, MaskSecretsMasksEveryMemberOfARepeatedName) {
  const auto conf = foundation::NewSVFromBuf(
      R"({"pass":"Pl1a","pass":"Pl1b","cmd":"tcp://h:1","cmd":"ntripclt://u:Pl1c@h:2/MP",)"
      R"("in":{"token":"x","token":{"a":"Pl1d"}},"list":[{"pwd":"Pl1e","pwd":"Pl1f"}]})");
  ASSERT_TRUE(conf);
  // Compared as text, because a lookup by name yields a single member and would not show whether
  // its twin was masked. A secret member whose value is an object, like the second token, is
  // replaced as a whole.
  EXPECT_EQ(MaskSecrets(*conf).AsJSONBytes(true),
            R"({"pass":"****","pass":"****","cmd":"tcp://h:1","cmd":"ntripclt://***@h:2/MP",)"
            R"("in":{"token":"****","token":"****"},"list":[{"pwd":"****","pwd":"****"}]})");
}

TEST(PlugLoader, SecretsNeverReachLogsOrErrorTexts) {
  WrittenLines log;
  const auto r = ReloadPlugsJSONStr(
      R"([{"id":"sec1","type":"test.recorder","conf":{"token":"t-123","fail":"x"}}])");
  ASSERT_EQ(ErrText(r.err), "x");
  ASSERT_EQ(ReloadPlugsJSONStr(R"([{"type":"test.recorder","conf":{"passwd":"p-456"}}])").count, 1);
  // Both messages must have been written first; without them, finding no secret in the log would
  // prove nothing.
  EXPECT_TRUE(log.Contains("创建插件异常:x, 配置:"));
  EXPECT_TRUE(log.Contains("忽略,没有指定id"));
  for (const auto& line : log.Records()) {
    EXPECT_EQ(line.text.find("t-123"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("p-456"), std::string::npos) << line.text;
  }
  // Looks at the newest text alone and then ends the walk.
  PlugLoadErrorList().RangeDesc([](std::span<const std::string> e) {
    EXPECT_EQ(e.front().find("t-123"), std::string::npos) << e.front();
    return false;
  });
}

// Every kind of secret a configuration or an error can carry: none reaches the change list,
// the warning list or the log.
TEST(PlugLoader, EveryKindOfSecretIsMaskedWhereverShown) {
  struct Case {
    const char* name;
    const char* conf;  // members of the configuration, the secret written as SECRET
  };
  const Case kCases[] = {
      {"client password", R"("pass":"SECRET")"},
      {"proxy list", R"("list":[{"addr":"h:1","pass":"SECRET"}])"},
      {"gateway fixed credential", R"("ntripclt-auth-v0":"User:SECRET")"},
      {"wrapped source password", R"("cmd":"nmeagetter://ntripsvr://SECRET@h:2101/MP")"},
      {"private key", R"("cmd":"rsa-de-pri://SECRET/1/tcp://h:1")"},
      {"channel inside a multichannel",
       R"("cmd":"multichannel://{"list":[{"cmdline":"ntrip2svr://u:SECRET@h:1/MP"}]}")"},
      {"channel quoted by an error", R"("fail":"非法的配置:ntripclt://u:SECRET@h:1/MP/1,2")"},
  };
  const int saved = runtime::DebugMode();
  // Debug mode makes the change list show configurations member by member. With it off, one mark
  // would cover everything and no case would test its own kind of secret.
  runtime::SetDebugMode(1);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WrittenLines log;
    std::string conf = c.conf;
    // Replaces the six letters of the marker with a text that occurs nowhere else in the entry, so
    // any match further down is a leak of the secret.
    conf.replace(conf.find("SECRET"), 6, "s3-c4");
    // The entry fails, so it reaches the warning list and the loader's log too.
    const std::string fail = conf.find("\"fail\"") == std::string::npos ? R"(,"fail":"no")" : "";
    // For the first case the configuration becomes {"pass":"s3-c4","fail":"no"}. The last case
    // brings its own "fail" member, so nothing is added to it.
    const std::string list =
        R"([{"id":"mask1","type":"test.recorder","conf":{)" + conf + fail + "}}]";
    const auto r = ReloadPlugsJSONStr(list);
    ASSERT_FALSE(r.err) << list;
    foundation::SuperValue arr = foundation::NewSVArray();
    // The cases share one id and their records pile up, so only "more than none" can be asked
    // here. The search below therefore covers the records of earlier cases as well.
    ASSERT_GT(GetPlgChangedData(arr, "mask1"), 0);
    EXPECT_EQ(arr.AsJSONBytes(true).find("s3-c4"), std::string::npos) << arr.AsJSONBytes(true);
    PlugLoadErrorList().RangeDesc([](std::span<const std::string> e) {
      EXPECT_EQ(e.front().find("s3-c4"), std::string::npos) << e.front();
      return false;
    });
    for (const auto& line : log.Records()) {
      EXPECT_EQ(line.text.find("s3-c4"), std::string::npos) << line.text;
    }
  }
  runtime::SetDebugMode(saved);
}

TEST(PlugLoader, FileNamePlaceholders) {
  // Read from procfs, so this test needs Linux. The directory of the running binary is what the
  // root placeholder is expected to give.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string root = std::filesystem::path(exe).parent_path().string();
  const std::string year = std::to_string(foundation::Now().Year());
  SetBuildTime("20211126180730");
  runtime::RegisterFactoryVar("startup.cmd-addr", std::string(":8080"));
  // Registered as a function while the address above is a plain value, so both kinds of factory
  // variable are covered.
  runtime::RegisterFactoryVarFunc("startup.config-file",
                                  [](const foundation::Var&, std::span<const foundation::Var>) {
                                    return foundation::Var("list.json");
                                  });
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"root and year", "$approot$/log/fatal-#yyyy#.log", root + "/log/fatal-" + year + ".log"},
      {"name", "$appname$", "plugin_test"},
      {"config file", "[$configfile$]", "[list.json]"},
      {"control address", "$cmd-addr$/$cmd-addr$", ":8080/:8080"},
      {"build time", "$buildtime$", "20211126180730"},
      {"application id is empty", "a$appuuid$b", "ab"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReplacePlaceholderForFileName(c.in), c.want);
  }
  EXPECT_EQ(GetStartupConfigFile(), "list.json");
  // Removing both variables keeps them from later tests and sets up the last check, where
  // placeholders without a value turn into empty text.
  runtime::UnRegisterFactoryVar("startup.cmd-addr");
  runtime::UnRegisterFactoryVar("startup.config-file");
  EXPECT_EQ(ReplacePlaceholderForFileName("[$configfile$$cmd-addr$]"), "[]");
}

// A plug-in that says it is released and owns a hub.
class Flagged : public runtime::Object, public IPlugUtils, public runtime::IGetSubscriber {
 public:
  std::string GetPluginID() const override { return "fl"; }
  // PlugIsReleased hands this value on; the table below expects 1 for this object and -1 for the
  // plain plug-in.
  int GetReleaseFlag() const override { return 1; }
  std::shared_ptr<runtime::SubscribeCenter> GetSubscriber() override { return hub; }
  std::shared_ptr<runtime::SubscribeCenter> hub = runtime::NewSubscribeCenter();
};

// Having no object counts as released, and so gives 1 like a set flag. A hub is found either
// through the object's GetSubscriber or because the object is a hub itself.
TEST(PlugLoader, ReleaseFlagAndHubLookups) {
  auto flagged = std::make_shared<Flagged>();
  std::shared_ptr<runtime::SubscribeCenter> hub = runtime::NewSubscribeCenter();
  struct Case {
    const char* name;
    runtime::ObjectPtr obj;
    int released;
    std::shared_ptr<runtime::SubscribeCenter> hub;
  };
  const Case kCases[] = {
      {"no object", nullptr, 1, nullptr},
      {"plain plug-in", std::make_shared<Recorder>(), -1, nullptr},
      {"released, with its own hub", flagged, 1, flagged->hub},
      {"itself a hub", hub, -1, hub},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlugIsReleased(c.obj.get()), c.released);
    // Compares pointers, so the very same hub has to come back and not merely some hub.
    EXPECT_EQ(GetSubscribeFromVal(c.obj), c.hub);
  }
  ASSERT_EQ(ReloadPlugsJSONStr(R"([{"id":"lk1","type":"test.recorder"}])").count, 1);
  EXPECT_NE(FindPluginByID("lk1"), nullptr);
  EXPECT_EQ(FindPluginByID("lk-none"), nullptr);
}

// Loads run on the process-wide workers, which go on while the process exits. Run in a fresh
// process: the exit handler is registered before the loader's state is first used, so it runs
// after everything made later has been destroyed, as a load still running at exit would.
TEST(PlugLoader, LoaderStateOutlivesTheExitOfTheProcess) {
  // In this style gtest starts the test binary again for the child, which gives it loader state
  // that no earlier test has touched.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::atomic<int> delivered{0};
        std::atexit(+[] {
          // The handler is a plain function without captures, so it gathers its findings in locals
          // and shares the delivery counter through static storage. Returning true walks the whole
          // log, and the flag stays set once the record is seen.
          bool logged = false;
          PlugChangeLog().Range([&](std::span<const PlugChangedLogRec> entry) {
            for (const auto& rec : entry) logged = logged || rec.id == "exit-probe";
            return true;
          });
          bool error_kept = false;
          PlugLoadErrorList().Range([&](std::span<const std::string> entry) {
            for (const auto& text : entry) error_kept = error_kept || text == "exit-probe";
            return true;
          });
          // The early dispatch raised the counter to 1 and this one must raise it to 2, which
          // shows that the subscription still works during exit. The check that follows relies on
          // delivery being complete when the call returns.
          PlugEventCenter().DispatchData("exit/probe", {}, std::any(std::string("late")), {});
          // Ends the process at once, skipping remaining handlers. The exit code carries the
          // verdict to the parent: 0 when the record, the text and both deliveries were there,
          // otherwise 3.
          std::_Exit(logged && error_kept && delivered.load() == 2 ? 0 : 3);
        });
        PlugChangedLogRec rec;
        rec.id = "exit-probe";
        PlugChangeLog().Push(std::move(rec));
        PlugLoadErrorList().Push(std::string("exit-probe"));
        PlugEventCenter().SubscribeChannel(
            "exit/probe", std::any(std::string("exit-tap")),
            [](const std::any&, const std::string&, const std::any&, const std::any&,
               const std::any&, bool&) {
              ++delivered;
              return true;
            });
        PlugEventCenter().DispatchData("exit/probe", {}, std::any(std::string("early")), {});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

struct ExitCounted : runtime::Object {
  ~ExitCounted() override { ++destroyed; }
  // Static, so the count can be read when the object is gone, and trivially destructible, so it
  // stays readable in exit handlers.
  static inline std::atomic<int> destroyed{0};
};

// The plug-ins held at exit are released there, and the group stays whole for a load that
// runs later (run in a fresh process, the exit handler registered before the group is first
// used, as for the loader's other state above).
TEST(PlugLoader, GroupReleasesItsPlugInsAtExitAndStillTakesLoads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(+[] {
          // Exit handlers and static destructors run in reverse order of registration. The group
          // is first used after this handler was registered, so its plug-in must be gone by now.
          const bool released = ExitCounted::destroyed.load() == 1;
          // A load during exit has to be counted like any other, and the lookup that follows must
          // find its plug-in.
          const bool loaded =
              ReloadPlugsJSONStr(R"([{"id":"exit-late","type":"test.recorder"}])").count == 1;
          const bool found = FindPluginByID("exit-late") != nullptr;
          std::_Exit(released && loaded && found ? 0 : 3);
        });
        (void)runtime::RegisterCreate("test.exit-counted",
                                      [] { return runtime::MakeOwner<ExitCounted>(); });
        if (ReloadPlugsJSONStr(R"([{"id":"exit-held","type":"test.exit-counted"}])").count != 1) {
          // A code of its own, so a failed setup can be told from a failed check, which exits with
          // 3.
          std::_Exit(4);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace plugin
