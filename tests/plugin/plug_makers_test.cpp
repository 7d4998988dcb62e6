/*
 * Checks the two plug-in makers, which fill a template's $$name$$ placeholders and hand the
 * resulting entries to the loader: one takes its records from a URL, the other asks a monitored
 * plug-in for a list of ids. A loopback HTTP service and a small id source play the outside world,
 * and results are read through the loader by id, from the recorder's counters and last
 * configuration. The URL tests wait with Eventually because the records arrive some time after
 * configuration, while the trigger test calls Check itself. FillPlugTemplate is also tested alone,
 * for how a value is written at its place and for records that try to alter the entry.
 */
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "foundation/gofmt.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "net/http_server.h"
#include "net/io_runner.h"
#include "plugin/plg_plug_makers.h"
#include "plugin/plug_loader.h"
#include "test_plugins.h"
#include "support/eventually.h"
#include "support/written_lines.h"

namespace plugin {
namespace {

using test_support::Eventually;

using testing::Recorder;
using test_support::WrittenLines;

// Dereferences the parse result unchecked, so it is meant for texts known to be valid JSON.
foundation::SuperValue Conf(std::string_view json) { return *foundation::NewSVFromBuf(json); }

// Null until the loader has the id, and also when the id holds another type, so a record that
// managed to change the type would show up here.
std::shared_ptr<Recorder> Made(const std::string& id) {
  return std::dynamic_pointer_cast<Recorder>(FindPluginByID(id));
}

// A made plug-in is found by id before the maker has configured it.
bool Configured(const std::string& id) {
  const auto made = Made(id);
  return made && made->configs.load() > 0;
}

// A record list service on loopback; the path picks the reply.
class RecordService {
 public:
  // Port 0 lets the system choose a free port, so the base address can be built only after Start.
  RecordService() {
    net::HttpServerOptions opts;
    opts.handler = [](net::HttpResponseWriter& w, net::HttpRequest& r) {
      struct Route {
        const char* path;
        const char* body;
      };
      // The "/hostile" values would close their string and add members if pasted in raw.
      // "/numtext" has its number as text, "/missing" lacks two of the template's names, and
      // "/blankpass" has a password with a blank in it.
      static constexpr Route kRoutes[] = {
          {"/array", R"([{"id":"mk-a1","name":"one","n":1},{"id":"mk-a2","name":"two","n":2}])"},
          {"/object", R"({"id":"mk-o1","name":"solo","n":{"deep":[1,2]}})"},
          {"/hostile",
           R"([{"id":"mk-h1","name":"x\",\"type\":\"test.notify\",\"y\":{\"z\":\"","n":"1, \"fail\":\"boom\""}])"},
          {"/numtext", R"({"list":[{"id":"mk-t1","name":"t","n":"7"}]})"},
          {"/missing", R"([{"id":"mk-m1"}])"},
          {"/blankpass", R"([{"id":"mk-b1","name":"u:Pb0a Pb1x@h:1/MP"}])"},
      };
      for (const auto& route : kRoutes) {
        if (r.path == route.path) {
          w.Header().set("Content-Type", "application/json");
          w.Write(route.body);
          return;
        }
      }
      net::HttpNotFound(w);
    };
    server_ = std::make_unique<net::HttpServer>(io_.io(), opts);
    EXPECT_TRUE(server_->Start("127.0.0.1:0"));
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
  }
  ~RecordService() { server_->Stop(); }
  std::string Url(std::string_view path) const { return base_ + std::string(path); }
  // A test that calls this leads to a second Stop from the destructor, so the server has to accept
  // being stopped twice.
  void Stop() { server_->Stop(); }

 private:
  // Declared before the server that runs on it, so it is destroyed after it.
  net::IoRunner io_{1};
  std::unique_ptr<net::HttpServer> server_;
  std::string base_;
};

// The name stands in quotes and is filled in as string content, while n stands bare and takes any
// JSON value.
constexpr std::string_view kTemplate =
    R"({"id":"$$id$$","type":"test.recorder","conf":{"name":"$$name$$","n":$$n$$}})";

// The %q verbs quote the template and the URL, so the template's own quotes survive inside the
// configuration. The records come in later, so callers hold on to the maker and wait.
std::shared_ptr<PlgUtilMaker> MakeUrlMaker(const std::string& id, const std::string& url) {
  auto m = std::dynamic_pointer_cast<PlgUtilMaker>(runtime::ObjectPtr(*CreatePlgUtilMakerFunc({})));
  m->SetPlugID(id);
  EXPECT_TRUE(m->ReloadConf(
      Conf(foundation::Sprintf(R"({"conf_templ":%q,"url":%q})", std::string(kTemplate), url))));
  return m;
}

TEST(UrlPlugMaker, ArrayAndObjectReplies) {
  RecordService svc;
  auto arr = MakeUrlMaker("maker-arr", svc.Url("/array"));
  ASSERT_TRUE(Eventually([] { return Configured("mk-a1") && Configured("mk-a2"); }));
  EXPECT_EQ(Made("mk-a1")->last_conf.AsJSONBytes(true), R"({"name":"one","n":1})");
  EXPECT_EQ(Made("mk-a2")->last_conf.AsJSONBytes(true), R"({"name":"two","n":2})");

  auto obj = MakeUrlMaker("maker-obj", svc.Url("/object"));
  ASSERT_TRUE(Eventually([] { return Configured("mk-o1"); }));
  EXPECT_EQ(Made("mk-o1")->last_conf.AsJSONBytes(true), R"({"name":"solo","n":{"deep":[1,2]}})");

  auto list = MakeUrlMaker("maker-list", svc.Url("/numtext"));
  ASSERT_TRUE(Eventually([] { return Configured("mk-t1"); }));
  // The record has the text "7", but the placeholder is outside quotes, so the number 7 arrives.
  EXPECT_EQ(Made("mk-t1")->last_conf.AsJSONBytes(true), R"({"name":"t","n":7})");
}

TEST(UrlPlugMaker, RecordTextsCannotChangeTheEntry) {
  RecordService svc;
  auto m = MakeUrlMaker("maker-hostile", svc.Url("/hostile"));
  ASSERT_TRUE(Eventually([] { return Configured("mk-h1"); }));
  const auto made = Made("mk-h1");  // still the template's type
  // The text that imitates JSON members must arrive as the plain value of the name.
  EXPECT_EQ(made->last_conf.AsString("name", ""), R"(x","type":"test.notify","y":{"z":")");
  // This begins like a number but is not one as a whole, so it is written as a string although the
  // placeholder has no quotes.
  EXPECT_EQ(made->last_conf.AsString("n", ""), R"(1, "fail":"boom")");
  EXPECT_FALSE(made->last_conf.Exists("fail"));
  EXPECT_EQ(made->configs.load(), 1);
}

TEST(UrlPlugMaker, FailuresAreLoggedAsWarnings) {
  WrittenLines log;
  RecordService svc;
  auto missing = MakeUrlMaker("maker-missing", svc.Url("/missing"));
  ASSERT_TRUE(Eventually([&] { return log.Contains("模版解析异常:"); }));
  // The record fills only the id. The bare $$n$$ that stays behind is not valid JSON, so parsing
  // fails and the message shows the template as far as it was filled.
  EXPECT_TRUE(log.Contains(
      R"(模版解析异常:{"id":"mk-m1","type":"test.recorder","conf":{"name":"$$name$$","n":$$n$$}})"));
  EXPECT_EQ(Made("mk-m1"), nullptr);

  // A template that fails with a connect string filled in shows it masked whole, the words
  // of a password holding a blank included.
  auto blank = MakeUrlMaker("maker-blank", svc.Url("/blankpass"));
  ASSERT_TRUE(Eventually([&] { return log.Contains(R"("mk-b1")"); }));
  // Everything from the user up to the "@" is replaced, so "u:Pb0a Pb1x@h:1/MP" is shown as
  // "***@h:1/MP" and neither half of the password remains.
  EXPECT_TRUE(log.Contains(R"("name":"***@h:1/MP")"));
  EXPECT_FALSE(log.Contains("Pb0a"));
  EXPECT_FALSE(log.Contains("Pb1x"));

  const std::string down = svc.Url("/array");
  // The address was taken while the service ran. Once it has stopped, nothing answers there and
  // the fetch itself fails.
  svc.Stop();
  auto m = MakeUrlMaker("maker-down", down);
  ASSERT_TRUE(Eventually([&] { return log.Contains("获取URL:" + down + "异常, "); }));
}

TEST(UrlPlugMaker, IntervalOfFiveOrLessIsIgnored) {
  struct Case {
    const char* conf;
    std::int64_t seconds;
  };
  const Case cases[] = {{"{}", 60},
                        {R"({"interval":5})", 60},
                        {R"({"interval":0})", 60},
                        {R"({"interval":6})", 6},
                        {R"({"interval":300})", 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    // A new maker for each case, so the 60 seconds are the default and not a value left over from
    // the case before.
    auto m = std::dynamic_pointer_cast<PlgUtilMaker>(runtime::ObjectPtr(*CreatePlgUtilMakerFunc({})));
    ASSERT_TRUE(m->ReloadConf(Conf(c.conf)));
    EXPECT_EQ(m->IntervalSeconds(), c.seconds);
  }
}

TEST(FillPlugTemplate, ValuesByPlace) {
  struct Case {
    const char* name;
    const char* templ;
    const char* record;
    const char* want;
  };
  // Inside a string a value is escaped, and an object becomes its JSON text. Outside, numeric text
  // such as "42" is written bare as 42, and other text gets quotes. An escaped quote does not end
  // a string, so a placeholder after one still counts as inside. Filling is a single pass: a
  // "$$w$$" that came from the record stays as it is.
  const Case cases[] = {
      {"text in a string", R"({"a":"<$$v$$>"})", R"({"v":"q\"b\\"})", R"({"a":"<q\"b\\>"})"},
      {"number in a string", R"({"a":"$$v$$"})", R"({"v":12})", R"({"a":"12"})"},
      {"object in a string", R"({"a":"$$v$$"})", R"({"v":{"k":"x"}})", R"({"a":"{\"k\":\"x\"}"})"},
      {"number outside", R"({"a":$$v$$})", R"({"v":-1.5})", R"({"a":-1.5})"},
      {"object outside", R"({"a":$$v$$})", R"({"v":{"k":[1]}})", R"({"a":{"k":[1]}})"},
      {"numeric text outside", R"({"a":$$v$$})", R"({"v":"42"})", R"({"a":42})"},
      {"other text outside", R"({"a":$$v$$})", R"({"v":"1,\"b\":2"})", R"({"a":"1,\"b\":2"})"},
      {"escaped quote before", R"({"a":"\"$$v$$"})", R"({"v":"\""})", R"({"a":"\"\""})"},
      {"unknown name stays", R"({"a":"$$w$$"})", R"({"v":1})", R"({"a":"$$w$$"})"},
      {"inserted text not filled again", R"({"a":"$$v$$","b":"$$w$$"})", R"({"v":"$$w$$","w":"x"})",
       R"({"a":"$$w$$","b":"x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FillPlugTemplate(c.templ, Conf(c.record)), c.want);
  }
}

// Whatever a downloaded record holds, the filled entry keeps the template's members and type,
// and each placeholder receives the record's value intact.
TEST(FillPlugTemplate, HostileRecordsCannotChangeTheEntry) {
  // The value comes before "type", in and out of a string.
  constexpr std::string_view kTempl =
      R"({"id":"p1","conf":$$v$$,"text":"$$v$$","type":"test.recorder"})";
  // Each text is one JSON value, put in as the member "v" of the record, so strings, objects,
  // arrays, a number, true and null are all covered.
  const char* const kHostile[] = {
      R"({"k":"x\"},\"type\":\"core.shellrunner\",\"z\":{\"a\":\""})",
      R"({"k":"a\"b"})",
      R"({"k\"},\"type\":\"core.shellrunner\",\"z\":{\"":1})",
      R"(["\"]}", "\\", "\u0001\n\t"])",
      R"({"k":"back\\slash\\"})",
      R"({"k":"\u0000\u001f\r"})",
      R"("x\"},\"type\":\"core.shellrunner\",\"y\":{\"z\":\"")",
      R"("}")",
      R"("\\")",
      R"({"nested":{"deep":["}]}",{"type":"core.shellrunner"}]}})",
      R"(-0.5e3)",
      R"(true)",
      R"(null)",
  };
  for (const char* hostile : kHostile) {
    SCOPED_TRACE(hostile);
    const foundation::SuperValue record = Conf(std::string(R"({"v":)") + hostile + "}");
    const foundation::SuperValue value = record.ValueByName("v");
    const std::string filled = FillPlugTemplate(kTempl, record);
    auto entry = foundation::NewSVFromBuf(filled);
    ASSERT_TRUE(entry.has_value()) << filled;
    std::vector<std::string> names;
    // Collects the member names in order. A lookup by name could miss a second "type", whereas
    // this list would show any added, missing or repeated member.
    entry->Range([&](std::string_view name, const foundation::SuperValue&) {
      names.emplace_back(name);
      return true;
    });
    EXPECT_EQ(names, (std::vector<std::string>{"id", "conf", "text", "type"})) << filled;
    EXPECT_EQ(entry->StringByName("type", ""), "test.recorder");
    EXPECT_EQ(entry->StringByName("id", ""), "p1");
    // Strings are compared as their decoded text and other values as JSON text. For true, "conf"
    // holds the value itself and "text" the four letters, and both must equal this.
    const std::string want = value.IsString() ? value.String() : value.AsJSONBytesEx(true, false);
    const foundation::SuperValue conf = entry->ValueByName("conf");
    EXPECT_EQ(conf.IsString() ? conf.String() : conf.AsJSONBytesEx(true, false), want);
    EXPECT_EQ(entry->StringByName("text", ""), want);
  }
}

// "test.idsource": answers GetValue with the text it was given.
class IdSource : public PlgBase, public foundation::IGetValue {
 public:
  foundation::Var GetValue(int code, std::span<const foundation::Var> args) override {
    std::lock_guard lk(mu);
    last_code = code;
    // Only the first argument is kept, which is enough for the single one the trigger test
    // configures.
    last_args = args.empty() ? std::string() : foundation::GetStrValue(args[0], "");
    return answer;
  }
  std::mutex mu;
  foundation::Var answer;
  // Stays at -1 until the first request, so the test can tell that it was asked at all.
  int last_code = -1;
  std::string last_args;
};
// Runs during static initialization, so the type is registered before any test starts.
const bool kIdSourceRegistered = [] {
  (void)runtime::RegisterCreate("test.idsource", [] { return runtime::MakeOwner<IdSource>(); });
  return true;
}();

TEST(TriggerPlugMaker, HandlesEachIdOncePerTemplate) {
  // Plug-ins and their counters stay in the loader after a run, so a repeated run works with new
  // ids: "tg1-1" first, then "tg1-2".
  static std::atomic<int> serial{0};
  const std::string n = std::to_string(++serial);
  const std::string src_id = "trig-src" + n;
  const auto id = [&](std::string_view base) { return std::string(base) + "-" + n; };
  ASSERT_TRUE(
      ReloadPlugsJSONStr(foundation::Sprintf(R"([{"id":%q,"type":"test.idsource"}])", src_id)).err);
  auto src = std::dynamic_pointer_cast<IdSource>(FindPluginByID(src_id));
  // Names tg1 twice and puts a blank before tg3, to test repeated ids and how the list is split.
  const std::string answer =
      foundation::Sprintf("%s,%s,%s, %s", id("tg1"), id("tg2"), id("tg1"), id("tg3"));
  src->answer = answer;
  auto m = std::dynamic_pointer_cast<ProjExTriggerPlugMaker>(runtime::ObjectPtr(*CreateProjExTriggerPlugMakerFunc({})));
  m->SetPlugID("trigger");
  const auto templ = [](int v) {
    return foundation::Sprintf(
        R"({"conf_templ":%q})",
        foundation::Sprintf(R"({"id":"$$id$$","type":"test.recorder","conf":{"v":%d}})", v));
  };
  ASSERT_TRUE(m->ReloadConf(Conf(foundation::Sprintf(
      R"({"monitor_plug_getval_type":3,"monitor_plug_getval_args":"q","monitor-plug-id":%q})",
      src_id))));
  // Brings only the template. The Check below still asks the source set by the call before, so a
  // configuration leaves the settings it does not mention as they were.
  ASSERT_TRUE(m->ReloadConf(Conf(templ(1))));
  m->Check();
  EXPECT_EQ(src->last_code, 3);
  EXPECT_EQ(src->last_args, "q");
  // The list is split at commas without trimming, so the third id keeps its leading blank.
  ASSERT_TRUE(Made(id("tg1")) && Made(id("tg2")) && Made(" " + id("tg3")));
  EXPECT_EQ(Made(id("tg1"))->configs.load(), 1);
  EXPECT_TRUE(
      m->LastInfo().ends_with(foundation::Sprintf("]插件[%s]获取(3,q)数据:%s", src_id, answer)))
      << m->LastInfo();
  m->Check();
  // The same answer with the same template creates and configures nothing again.
  EXPECT_EQ(Made(id("tg1"))->configs.load(), 1);
  ASSERT_TRUE(m->ReloadConf(Conf(templ(2))));
  m->Check();
  // A changed template makes the known ids count as new, so the living plug-in is configured a
  // second time, now with v as 2.
  EXPECT_EQ(Made(id("tg1"))->configs.load(), 2);
  EXPECT_EQ(Made(id("tg1"))->last_conf.AsInt("v", 0), 2);
  EXPECT_EQ(m->DetailText(), "timer:30.00 s\nlast-qryinfo:" + m->LastInfo() + "\n");

  ASSERT_TRUE(m->ReloadConf(Conf(R"({"monitor-plug-id":"trig-nowhere"})")));
  m->Check();
  // A monitored id that cannot be found is not an error for the caller; it just shows in the last
  // query text.
  EXPECT_TRUE(m->LastInfo().ends_with("]插件[trig-nowhere]找不到"));
}

}  // namespace
}  // namespace plugin
