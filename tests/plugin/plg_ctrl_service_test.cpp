// The plug-in control HTTP service on loopback: its routes, the reply contract of plug-in HTTP
// methods, the guard on requests that change state, and the listen loop.
#include "plugin/plg_ctrl_service.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../net/tcp_test_support.h"
#include "foundation/gofmt.h"
#include "foundation/url_escape.h"
#include "http_fetch.h"
#include "net/io_runner.h"
#include "net/serve_mux.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plug_loader.h"
#include "runtime/app_vars.h"
#include "runtime/fault.h"
#include "runtime/hub.h"
#include "runtime/log_writers.h"
#include "runtime/logger.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/written_lines.h"
#include "test_plugins.h"

namespace plugin {
namespace {

using test_support::Eventually;

using testing::Fetch;
using testing::Post;
using testing::Reply;

// The parse result is not checked, so the text must be valid JSON.
foundation::SuperValue Json(std::string_view text) {
  return foundation::NewSVFromBuf(text).value();
}

// "pc.web": answers every HTTP interface; the query value "mode" picks how it answers.
class WebPlug : public PlgBase,
                public IHttpIndex,
                public IHttpDo,
                public IHttpStatus,
                public IHttpReload {
 public:
  HttpAnswer OnHttpIndex(PlgHttpRec& rec) override { return Answer("index", rec); }
  HttpAnswer OnHttpDo(PlgHttpRec& rec) override { return Answer("do", rec); }
  HttpAnswer OnHttpStatus(PlgHttpRec& rec) override { return Answer("status", rec); }
  HttpAnswer OnHttpReload(PlgHttpRec& rec) override { return Answer("reload", rec); }

 private:
  // Shared by the four interfaces; "called" tells the test which of them the service chose. The
  // modes cover the ways an answer can come back: an error, an error after the method has written
  // its own reply, a value after a page already written, and nothing at all. Without a mode the
  // reply shows how the service split the path.
  static HttpAnswer Answer(std::string_view called, PlgHttpRec& rec) {
    const std::string mode = rec.QryAsString("mode", "");
    if (mode == "err") return {std::any(), 7, foundation::Fail("boom")};
    // The reply is written before the error is returned, so the service has to notice that an
    // answer already exists and drop the error.
    if (mode == "answered-err") {
      rec.ResponseJSONValues("own", 1);
      return {std::any(), 7, foundation::Fail("late")};
    }
    if (mode == "page-json") {
      rec.RespW->Write("<p>page</p>");
      return {std::any(Json(R"({"k":1})")), 0, {}};
    }
    if (mode == "nothing") return {};
    foundation::SuperValue v = foundation::NewSVObject();
    v.SetKeyString("called", called);
    v.SetKeyString("path", rec.PlugPath);
    v.SetKeyString("action", rec.UriAction);
    return {std::any(v), 0, {}};
  }
};

// "pc.switch": a status page whose "type" 1 changes state and 99 reads; 1 is not declared.
class SwitchPlug : public PlgBase, public IHttpStatus {
 public:
  HttpAnswer OnHttpStatus(PlgHttpRec& rec) override {
    // Counts only the requests that got past the guard, so the counter shows whether a refused
    // request still had an effect.
    if (rec.QryAsInt("type", 0) == 1) flips.fetch_add(1);
    return {std::any(Json(R"({"code":0})")), 0, {}};
  }
  // Declares which status requests only read. A "type" of 1 is left out on purpose, so the guard
  // must treat it as a change. The array is static so that it outlives the call, should the result
  // merely refer to it.
  HttpStatusReads ReadOnlyStatus() const override {
    static constexpr std::int64_t kReads[] = {99};
    return {kReads, {}};
  }
  // Atomic because requests are served on other threads than the one that reads the count.
  std::atomic<int> flips{0};
};

// Registers both types while globals are initialised, before any test can load a list naming them.
const bool kRegistered = [] {
  (void)runtime::RegisterCreate("pc.web", [] { return runtime::MakeOwner<WebPlug>(); });
  (void)runtime::RegisterCreate("pc.switch", [] { return runtime::MakeOwner<SwitchPlug>(); });
  return true;
}();

// Null when the id is unknown or belongs to another kind of plug-in.
std::shared_ptr<NetHttpPlgCtrl> Ctrl(std::string_view id) {
  return std::dynamic_pointer_cast<NetHttpPlgCtrl>(FindPluginByID(id));
}

// Where the suite's upload plug-in would store files; nothing a test sends is stored.
const test_support::TempDir& UploadRoot() {
  // Made at the first call and then the same for the whole process, so the tests can check that
  // the folder has stayed empty.
  static const test_support::TempDir dir;
  return dir;
}

// The suite's control service, (re)made when another test's service took its routes away.
std::string BaseUrl() {
  // Both are checked because the plug-in can exist without its routes: the routes are shared, and
  // another service that ends takes them away.
  if (!net::DefaultProjHttpServeMux().Match("/sys/cmd", nullptr) || !Ctrl("pc-ctrl")) {
    // The old service is removed and its loop awaited before the new one is made. The shared
    // pointer keeps the object alive, so that it can still be asked after the loader has dropped
    // it.
    if (auto old = Ctrl("pc-ctrl")) {
      (void)ReloadPlugsJSONStr(R"([{"id":"pc-ctrl","type":"NONE"}])");
      EXPECT_TRUE(Eventually([&] { return old->LoopEnded(); }));
    }
    const auto r = ReloadPlugsJSONStr(R"([
      {"id":"pc-ctrl","type":"net.http.plgctrl","conf":{"caption":"ctl","addr":"127.0.0.1:0"}},
      {"id":"pc-web","type":"pc.web"},{"id":"pc-sink","type":"test.sink"},
      {"id":"pc-switch","type":"pc.switch"},
      {"id":"pc-up","type":"net.http.fileupload","conf":{"pattern":"/pc/up/","root":")" +
                                     UploadRoot().path().string() + R"(/"}}])");
    // The list has five entries. A smaller count means that one failed to load, and the message
    // then shows the loader's error.
    EXPECT_EQ(r.count, 5) << (r.err ? "" : r.err.error().text);
  }
  auto ctrl = Ctrl("pc-ctrl");
  // The listener starts on its own time, and the port stays 0 until it is bound. Without this wait
  // the URL could end in ":0".
  EXPECT_TRUE(Eventually([&] { return ctrl->Port() != 0; }));
  return "http://127.0.0.1:" + std::to_string(ctrl->Port());
}

// "target" is the path with its query in one test and just the value of "mode" in the other.
struct RouteCase {
  const char* name;
  const char* target;
  long status;
  const char* body;
};

// Two ways lead to a plug-in: by path, as in "/plug/pc-web/status", and by query, as in
// "/plug/status?id=pc-web". An unknown id gives 404 by path but 503 by query. The action is
// matched in any letter case yet handed on as it was written, and one that is not known, or not
// supported by the plug-in, falls to the index.
TEST(PlgCtrlService, RoutesToPluginsAndTheirMisses) {
  const std::string base = BaseUrl();
  const RouteCase kCases[] = {
      {"empty remainder", "/plug/", 503, "invalid url()!\n"},
      {"unknown id", "/plug/pc-missing", 404, "plug:pc-missing not found!\n"},
      {"id alone", "/plug/pc-web", 200, R"({"called":"index","path":"","action":""})"},
      {"id and slash", "/plug/pc-web/", 200, R"({"called":"index","path":"/","action":""})"},
      {"do in any case", "/plug/pc-web/DO/x", 200,
       R"({"called":"do","path":"/DO/x","action":"DO"})"},
      {"status", "/plug/pc-web/status", 200,
       R"({"called":"status","path":"/status","action":"status"})"},
      {"reload", "/plug/pc-web/Reload", 200,
       R"({"called":"reload","path":"/Reload","action":"Reload"})"},
      {"other action", "/plug/pc-web/list", 200,
       R"({"called":"index","path":"/list","action":"list"})"},
      {"no index", "/plug/pc-sink", 503, "plug:pc-sink not support IHttpIndex\n"},
      {"no do falls to index", "/plug/pc-sink/do", 503, "plug:pc-sink not support IHttpIndex\n"},
      {"query status", "/plug/status?id=pc-web", 200,
       R"({"called":"status","path":"","action":""})"},
      {"query do", "/plug/do?id=pc-web", 200, R"({"called":"do","path":"","action":""})"},
      {"query status unknown", "/plug/status?id=pc-missing", 503, "plug:pc-missing not found!\n"},
      {"query do unknown", "/plug/do?id=pc-missing", 503, "plug:pc-missing not found!\n"},
      {"query status no iface", "/plug/status?id=pc-sink", 503,
       "plug:pc-sink not support IHttpStatus\n"},
      {"query do no iface", "/plug/do?id=pc-sink", 503, "plug:pc-sink not support IHttpDo\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Reply r = Fetch(base + c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

// An error becomes an object with code -1 and the method's own number in "errcode", still under
// status 200. Once the method has written a reply of its own the error is dropped, whereas a value
// is added behind what was written.
TEST(PlgCtrlService, ReplyContractOfPluginMethods) {
  const std::string base = BaseUrl();
  const RouteCase kCases[] = {
      {"error object", "err", 200, R"({"code":-1,"errcode":7,"msg":"boom"})"},
      {"error dropped after own answer", "answered-err", 200, R"({"own":1})"},
      {"value written after a page", "page-json", 200, R"(<p>page</p>{"k":1})"},
      {"nothing written", "nothing", 200, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Reply r = Fetch(base + "/plug/pc-web/status?mode=" + c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

// The record owns what is set as its DAO. Applying an answer and closing the record afterwards
// must together close it exactly once, and an empty answer writes no body.
TEST(PlgCtrlService, ReplyContractClosesTheRecordOnce) {
  struct Closer : foundation::ICloser {
    foundation::Status Close() override {
      ++closes;
      return {};
    }
    int closes = 0;
  };
  auto closer = std::make_shared<Closer>();
  net::HttpResponseWriter w;
  // Made without a request, which this path does not need.
  PlgHttpRec rec(&w, nullptr);
  rec.DAO = closer;
  ApplyHttpAnswer(rec, HttpAnswer{});
  rec.Close();
  EXPECT_EQ(closer->closes, 1);
  EXPECT_EQ(w.BodyText(), "");
}

TEST(PlgCtrlService, ProcessStatusWarningWorkersAndCron) {
  const std::string base = BaseUrl();
  const Reply status = Fetch(base + "/plug/status");
  ASSERT_EQ(status.status, 200);
  // The page is compared as raw text here, since parsing would hide its layout: two blanks of
  // indentation, CRLF line ends and "runsecs" first, with the value 0.
  EXPECT_EQ(status.body.find("{\r\n  \"runsecs\":0,\r\n"), 0u) << status.body;
  auto v = Json(status.body);
  // The members must come in this order, so they are read by index and not by name.
  const char* kOrder[] = {"runsecs", "buildtime", "uuid", "addr", "timeunixsecs"};
  ASSERT_EQ(v.Count(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(v.KeyNameByIndex(i), kOrder[i]);
  // rfind with start 0 matches only at the beginning, so this is a test for the prefix. The port
  // behind it is chosen by the system.
  EXPECT_EQ(v.AsString("addr", "").rfind("127.0.0.1:", 0), 0u);
  EXPECT_NEAR(static_cast<double>(v.AsInt64("timeunixsecs", 0)),
              static_cast<double>(std::time(nullptr)), 5.0);

  (void)ReloadPlugsJSONStr(
      R"([{"id":"pc-fails","type":"test.recorder","conf":{"fail":"no way"}}])");
  // The recorder loaded just before refuses its configuration, and the failure must appear on the
  // warning page together with its id.
  const Reply warning = Fetch(base + "/plug/warning");
  EXPECT_EQ(warning.status, 200);
  EXPECT_NE(warning.body.find("加载插件出现异常"), std::string::npos);
  EXPECT_NE(warning.body.find("pc-fails"), std::string::npos);

  const Reply workers = Fetch(base + "/plug/status/workers");
  EXPECT_EQ(workers.status, 200);
  EXPECT_FALSE(workers.body.empty());
  // A group that does not exist gives the text "NULL" and no error status.
  EXPECT_EQ(Fetch(base + "/plug/status/workers?id=pc-no-such-group").body, "NULL");
  const Reply cron = Fetch(base + "/plug/status/cron");
  EXPECT_EQ(cron.status, 200);
  EXPECT_FALSE(cron.body.empty());
}

TEST(PlgCtrlService, ChangedPageMasksSecrets) {
  const std::string base = BaseUrl();
  ASSERT_EQ(
      ReloadPlugsJSONStr(
          R"([{"id":"pc-secret","type":"test.recorder","conf":{"user":"u1","password":"hunter2"}}])")
          .count,
      1);
  // The debug mode belongs to the process, so it is put back right after the one request that
  // needs it, before a check can end the test.
  const int before = runtime::DebugMode();
  runtime::SetDebugMode(1);  // configurations shown in full, secrets still masked
  const Reply page = Fetch(base + "/plug/changed?id=pc-secret");
  runtime::SetDebugMode(before);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("pc-secret"), std::string::npos);
  // The harmless member must be visible while the password is not. Otherwise a page that hid
  // everything would pass as well.
  EXPECT_NE(page.body.find("u1"), std::string::npos);
  EXPECT_EQ(page.body.find("hunter2"), std::string::npos);
  EXPECT_NE(page.body.find("td.title-conf{"), std::string::npos);
  EXPECT_NE(page.body.find("500px"), std::string::npos);
}

// Every byte the log writer put on disk under dir: the files' names and their texts.
std::string LogFilesText(const std::filesystem::path& dir) {
  std::string out;
  // Callers poll this before the writer may have made its folder, so a missing folder is an empty
  // text and no error.
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    out += e.path().filename().string() + "\n" + text.str();
  }
  return out;
}

// No secret of an entry survives on the change log, the warning list, the loader's errors, the
// entry's status page, the pages of tasks and timers, the reports it sends or the log files
// written on disk, wherever in the entry it stands: in its id, in a URL's query, in a member,
// in the id of a plug-in it links to, in the error text a plug-in gives back, or in a line the
// plug-in logs itself.
TEST(PlgCtrlService, SecretsOfEntriesAreMaskedOnEveryOutput) {
  // For each row the entry is loaded under a logger of its own, the outputs the secret could reach
  // are collected, and each is searched for it. Some outputs appear only later, on a plug-in's own
  // timer, so the row names a text to wait for; without that wait the search could pass simply
  // because nothing had been written.
  const std::string base = BaseUrl();
  // The web client's row needs an address at which the dial fails, because the line under test is
  // logged only then.
  const std::string refusing = net::testing::RefusingAddr();
  struct Case {
    const char* name;
    std::string entry;
    const char* secret;
    bool load_fails = true;     // a load that fails is logged; one that succeeds is not
    const char* logged = "";    // a line the plug-in logs on its own time, waited for
    const char* page = "";      // the query of the status page asked, after the id
    const char* reported = "";  // a member of the report the plug-in sends, waited for
    const char* shown = "";     // a text the status page shows on the plug-in's own time
  };
  // Each secret is a different short text carrying its row's number, so a hit points to the row it
  // came from. Where a password has two parts, the row names the one that a simple cut would leave
  // over: for "Sb8a Sb8x" the part after the blank, for "Sc7a/Sc7x" the part after the slash, and
  // for "Sx15a Sx15b" the part before the blank.
  const Case kCases[] = {
      {"command as id",
       R"({"id":"ntripsvr://Sid1x@h:1/MP","type":"test.recorder","conf":{"fail":"no"}})", "Sid1x"},
      {"URL with a token",
       R"({"id":"pc-mask-2","type":"test.recorder","conf":{"url":"http://h/x?a=1&token=Sq2x&b=2","fail":"no"}})",
       "Sq2x"},
      {"URL with a key as id",
       R"({"id":"http://h/x?access_key=Sq3x","type":"test.recorder","conf":{"fail":"no"}})",
       "Sq3x"},
      {"secret member",
       R"({"id":"pc-mask-4","type":"test.recorder","conf":{"pass":"Sm4x","fail":"no"}})", "Sm4x"},
      {"connect string without its scheme",
       R"({"id":"pc-mask-5","type":"test.recorder","conf":{"svr":"usr:Sc5x@h:1/MP","fail":"no"}})",
       "Sc5x"},
      {"connect string without its scheme as id",
       R"({"id":"usr:Sc6x@h:1/MP","type":"test.recorder","conf":{"fail":"no"}})", "Sc6x"},
      {"source password after its first @",
       R"({"id":"pc-mask-7","type":"test.recorder","conf":{"svr":"Sc7a/Sc7x@h:1/MP","fail":"no"}})",
       "Sc7x"},
      {"password holding a blank",
       R"({"id":"pc-mask-8","type":"test.recorder","conf":{"svr":"ntripsvr://Sb8a Sb8x@h:1/MP","fail":"no"}})",
       "Sb8x"},
      {"password holding a blank without the scheme",
       R"({"id":"pc-mask-9","type":"test.recorder","conf":{"clt":"u:Sb9a Sb9x@h:1/MP","fail":"no"}})",
       "Sb9x"},
      {"maker's template",
       R"({"id":"pc-mask-10","type":"utils.plug.maker","conf":{"conf_templ":"{\"id\":\"$$id$$\",\"type\":\"test.recorder\",\"conf\":{\"password\": \"St10x\",\"port\":$$port$$}}","fail":"no"}})",
       "St10x", false},
      {"application variable marked secret",
       R"({"id":"pc-mask-11","type":"test.recorder","conf":{"ntrip_login":"$$lg11$$","fail":"no"}})",
       "Sv11x"},
      {"application variable with a secret name",
       R"({"id":"pc-mask-12","type":"test.recorder","conf":{"url":"http://h/x?u=$$api_token12$$","fail":"no"}})",
       "Sv12x"},
      {"connect string without its scheme in the error text",
       R"({"id":"pc-mask-13","type":"test.recorder","conf":{"fail":"dial usr:Se13x@h:1/MP refused"}})",
       "Se13x"},
      {"URL with a token that the plug-in logs when its dial fails",
       R"({"id":"pc-mask-14","type":"net.wsclt.ex","conf":{"url":"ws://)" + refusing +
           R"(/x?token=Sw14x"}})",
       "Sw14x", false, "连接服务器"},
      {"client command with a blank in its password as id",
       R"({"id":"ntripcltex://u:Sx15a Sx15b@h:1/MP","type":"test.recorder","conf":{"fail":"no"}})",
       "Sx15a"},
      {"secret member holding a list in a maker's template",
       R"({"id":"pc-mask-16","type":"utils.plug.maker","conf":{"conf_templ":"{\"id\":\"$$id$$\",\"type\":\"test.recorder\",\"conf\":{\"token\": [\"St16x\"],\"port\":$$port$$}}","fail":"no"}})",
       "St16x", false},
      {"URL with a token in its fragment",
       R"({"id":"pc-mask-17","type":"test.recorder","conf":{"url":"http://h/x#access_token=Sf17x","fail":"no"}})",
       "Sf17x"},
      {"command as the id of a server that shows it and reports it",
       R"({"id":"ntripsvr://Sp18x@h:1/MP","type":"net.tcpsvr","conf":{"addr":"127.0.0.1:0",)"
       R"("status-o":{"id":"pc-mask-sink","topic":"st","interval":1}}})",
       "Sp18x", false, "", "", "online"},
      {"command as the id of a link's target",
       R"({"id":"pc-mask-19","type":"core.notify","conf":{"input":{"id":"ntripclt://u:Sl19x@h:1/MP","topic":"t"}}})",
       "Sl19x", false, "", "&type=99"},
      {"command as the id a maker watches",
       R"({"id":"pc-mask-20","type":"ex.trigger.plug.maker","conf":{"monitor-check-interval":1,)"
       R"("monitor-plug-id":"ntripclt://u:Sw20x@h:1/MP"}})",
       "Sw20x", false, "", "&type=99", "", "last-qryinfo:["},
      {"command as type", R"({"id":"pc-mask-21","type":"ntripsvr://St21x@h:1/MP"})", "St21x"},
      {"command as the name of a group's member",
       R"({"id":"pc-mask-22","type":"plg.utils.ex.group","conf":{"list":[)"
       R"({"id":"ntripclt://u:Sg22x@h:1/MP","plgid":"ntripclt://u:Sg22x@h:1/MP"}]}})",
       "Sg22x", false, "", "&type=2", "", "seed"},
  };
  // Saved here and restored at the end, as the mode is shared by the whole process.
  const int before = runtime::DebugMode();
  runtime::SetDebugMode(1);  // configurations shown in full
  // Lists are filled from the application variables before they are read, as at start.
  ASSERT_TRUE(ReloadPlugsJSONStr(
                  R"([{"id":"pc-mask-vars","type":"utils.app.vars","conf":{"secret":["lg11"],)"
                  R"("vars":{"lg11":"u11:Sv11x","api_token12":"Sv12xQ"}}},)"
                  R"({"id":"pc-mask-sink","type":"test.sink"}])")
                  .err);
  auto sink = std::dynamic_pointer_cast<testing::Sink>(FindPluginByID("pc-mask-sink"));
  ASSERT_NE(sink, nullptr);
  // Joins everything the sink has received so far, including reports caused by earlier rows, since
  // the sink keeps its list.
  auto reports = [&sink] {
    std::string text;
    for (const auto& t : sink->TakenList()) text += testing::DataText(t.data) + "\n";
    return text;
  };
  test_support::TempDir logs("nru_pcmask");
  int row = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The application's own logger and file writer, a fresh folder per row.
    const std::filesystem::path dir = logs.path() / std::to_string(row++);
    auto logger = runtime::SafeLogger::NewSafeLogger(0);
    auto files = runtime::LoggerTypeFileWriter::NewLoggerTypeFileWriter((dir / "app.log").string());
    // The lowest level and "at least" let every line through, so no line holding a secret is
    // missed because of a filter.
    files->SetLvlFilter(runtime::kLevelFinest, runtime::kLogOpAtLeast).SetMsgFormat("%P %M\n");
    // No cache, because the wait below reads the files while the logger is still open.
    files->ConfigFileCacheSize(0);
    logger->AddWriter(files);
    // Taken before the new logger is set, to be put back once the row's pages have been fetched.
    const auto previous = runtime::Log();
    runtime::SetLogger(logger);
    // Fills in the application variables first, so "$$lg11$$" already stands in the list as its
    // secret value when the loader sees it.
    const std::string list =
        runtime::ReplacePlaceholderJSON(std::string("[") + c.entry + "]", "$$", "$$");
    // Read from the filled list, because the status page has to be asked for the id under which
    // the entry was loaded.
    const std::string id = Json(list).ValueByIndex(0).AsString("id", "");
    const ListLoadResult load = ReloadPlugsJSONStr(list);
    if (*c.logged != '\0') {
      EXPECT_TRUE(
          Eventually([&] { return LogFilesText(dir).find(c.logged) != std::string::npos; }));
    }
    if (*c.reported != '\0') {
      EXPECT_TRUE(Eventually([&] { return reports().find(c.reported) != std::string::npos; }));
    }
    const Reply changed = Fetch(base + "/plug/changed");
    const Reply warning = Fetch(base + "/plug/warning");
    // Several ids hold "/", "?", "@" or a blank. Unescaped, they would break up the query and the
    // page would be asked for another id.
    const std::string asked = base + "/plug/status?id=" +
                              foundation::EscapeExUrl(id, foundation::kEscapeModeQueryComponent) +
                              c.page;
    // Some texts reach the page only after a timer of the plug-in has run. The page searched for
    // the secret is fetched after that, so it is sure to hold them.
    if (*c.shown != '\0') {
      EXPECT_TRUE(Eventually([&] { return Fetch(asked).body.find(c.shown) != std::string::npos; }));
    }
    const Reply page = Fetch(asked);
    const Reply workers = Fetch(base + "/plug/status/workers");
    const Reply cron = Fetch(base + "/plug/status/cron");
    runtime::SetLogger(previous);
    // Closing comes before the files are read, so that lines still queued are on disk and are
    // searched too.
    logger->Close();
    const std::string written = LogFilesText(dir);
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body.find(c.secret), std::string::npos);
    EXPECT_EQ(warning.body.find(c.secret), std::string::npos);
    for (const Reply* shown : {&page, &workers, &cron}) {
      EXPECT_EQ(shown->body.find(c.secret), std::string::npos) << shown->body;
    }
    EXPECT_EQ(reports().find(c.secret), std::string::npos);
    // The error text exists only when the load failed, and it may quote the entry, so it is
    // searched as well.
    if (!load.err) {
      EXPECT_EQ(load.err.error().text.find(c.secret), std::string::npos);
    }
    // A failed load must have logged something; an empty log would make the next check
    // meaningless.
    if (c.load_fails) {
      EXPECT_FALSE(written.empty());
    }
    EXPECT_EQ(written.find(c.secret), std::string::npos) << written;
  }
  // The web client, the server, the notifier and the group of the rows go, with their dials
  // and timers.
  (void)ReloadPlugsJSONStr(
      R"([{"id":"pc-mask-14","type":"test.recorder"},{"id":"ntripsvr://Sp18x@h:1/MP","type":"NONE"},)"
      R"({"id":"pc-mask-19","type":"NONE"},{"id":"pc-mask-20","type":"NONE"},)"
      R"({"id":"pc-mask-22","type":"NONE"}])");
  // Restored only after the rows' plug-ins with timers or dials have been removed.
  runtime::SetDebugMode(before);
}

// A single object that loads gets an empty reply, while an array gets code 0. Parameters behind
// the media type are accepted. Failures come back with status 200 and code -1, so a caller has to
// look at the body.
TEST(PlgCtrlService, SysCmdLoadsListsAndRefusesWhatIsNoList) {
  const std::string base = BaseUrl();
  struct Case {
    const char* name;
    const char* content_type;
    const char* body;
    const char* want;
    const char* made;  // id that must then live, or ""
  };
  const Case kCases[] = {
      {"one entry: empty reply", "application/json", R"({"id":"pc-cmd-1","type":"test.recorder"})",
       "", "pc-cmd-1"},
      {"array", "application/json; charset=utf-8", R"([{"id":"pc-cmd-2","type":"test.recorder"}])",
       R"({"code":0})", "pc-cmd-2"},
      {"unknown type", "application/json", R"({"id":"pc-cmd-3","type":"pc.no.such"})",
       R"({"code":-1,"errcode":0,"msg":"[pc.no.such] is not registed!"})", ""},
      {"not declared as JSON", "text/plain", R"({"id":"pc-cmd-4","type":"test.recorder"})",
       R"j({"code":-1,"errcode":20000,"msg":"\u8BF7\u6C42\u5185\u5BB9\u5FC5\u987B\u662FJSON(Content-Type: application/json)"})j",
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Reply r = Post(base + "/sys/cmd", c.body, c.content_type);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want);
    if (*c.made != '\0') {
      EXPECT_NE(FindPluginByID(c.made), nullptr);
    }
  }
  // The body was a valid entry, but it was not declared as JSON, so it must not have been loaded.
  EXPECT_EQ(FindPluginByID("pc-cmd-4"), nullptr);
  // The JSON breaks off in the middle. It gets the same "errcode" as an undeclared body; the
  // message is not compared, only the two codes.
  const Reply bad = Post(base + "/sys/cmd", R"({"id":"pc-cmd-5",)");
  const auto v = Json(bad.body);
  EXPECT_EQ(v.AsInt64("code", 0), -1);
  EXPECT_EQ(v.AsInt64("errcode", 0), 20000);
  EXPECT_EQ(FindPluginByID("pc-cmd-5"), nullptr);
}

TEST(PlgCtrlService, SysReloadAnswersAndAlwaysPublishes) {
  const std::string base = BaseUrl();
  // The callback may run on a thread of the service while this test reads the list, so both sides
  // take the lock.
  std::mutex mu;
  std::vector<std::string> seen;
  const std::string subscriber = "pc-reload-watch";
  runtime::DefaultSubscribeCenter().SubscribeChannel(
      "/plug/reload", subscriber,
      [&](const std::any&, const std::string&, const std::any&, const std::any& data,
          const std::any&, bool&) {
        std::lock_guard lk(mu);
        seen.push_back(testing::DataText(data));
        return true;
      });
  // No plug-in list file is set, so the reload fails, and is still announced.
  const Reply r = Fetch(base + "/sys/reload");
  // Must happen before the test returns, because the callback refers to the local mutex and list.
  // The same subscriber name finds the entry made above.
  runtime::DefaultSubscribeCenter().UnsubscribeChannel("/plug/reload", subscriber);
  EXPECT_EQ(
      r.body,
      R"({"code":-1,"errcode":503,"msg":"\u6CA1\u6709\u6307\u5B9A\u914D\u7F6E\u6587\u4EF6"})");
  std::lock_guard lk(mu);
  // Exactly one notice, although the reload itself has failed.
  EXPECT_EQ(seen, std::vector<std::string>{"reload"});
}

// A request as a peer off the loopback interface would send it, through the service's guard.
net::HttpRequest RemoteRequest(const std::string& target, const std::string& method = "GET") {
  // Built by hand because a real connection made here would come from loopback. For
  // "/plug/do?id=pc-web" the path is "/plug/do" and the raw query "id=pc-web"; without a "?" the
  // whole target is the path.
  net::HttpRequest req;
  req.method = method;
  req.target = target;
  req.path = target.substr(0, target.find('?'));
  req.raw_query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
  req.remote_addr = "192.0.2.7:40000";
  // A server would attach the guard itself. Here it is copied from the suite's service, so BaseUrl
  // must have run before.
  req.guard = Ctrl("pc-ctrl")->Guard();
  return req;
}

// A stranger's "not found" asks, holding a text among others: the reply is the same whether
// that text is a secret application variable's value or not, so no reply tells a secret, and
// an id of any length comes back cut short.
TEST(PlgCtrlService, WhatAStrangerSendsComesBackTheSameWhateverSecretItHolds) {
  (void)BaseUrl();
  // The variable's name marks its value as secret, so that value would be masked in the service's
  // other outputs.
  ASSERT_EQ(ReloadPlugsJSONStr(R"([{"id":"pc-vars","type":"utils.app.vars",)"
                               R"("conf":{"vars":{"db_pass":"k47113"}}}])")
                .count,
            1);
  // Sends the request straight to the mux and joins status and body, so that one comparison covers
  // both.
  const auto served = [](const std::string& target) {
    net::HttpRequest req = RemoteRequest(target);
    net::HttpResponseWriter w;
    net::DefaultProjHttpServeMux().ServeHTTP(w, req);
    return std::to_string(w.Status()) + " " + w.BodyText();
  };
  for (const std::string route : {"/plug/status?id=", "/plug/"}) {
    SCOPED_TRACE(route);
    // Two asks differ in six characters only: one holds the secret value, the other a text of the
    // same length that is no secret. With those characters swapped back the replies must be equal,
    // so length and position must agree too.
    const std::string with = served(route + "xx60xx-k47113-zz");
    std::string expected = served(route + "xx60xx-q00000-zz");
    expected.replace(expected.find("q00000"), 6, "k47113");
    EXPECT_EQ(with, expected);
    // The text comes back as it was sent. Masking it here would confirm to the sender that the
    // guess was right.
    EXPECT_NE(with.find("k47113"), std::string::npos) << with;
    // Builds 100000 pieces of 7 characters, about 700 kB, with every number from 00000 to 99999
    // and so the secret value among them. The reply must stay below 1024 bytes, which keeps
    // anybody from trying many values in one request.
    std::string many;
    for (int i = 0; i < 100000; ++i) many += foundation::Sprintf("k%05d ", i);
    EXPECT_LT(served(route + many).size(), 1024u);
  }
  // Takes the variable away again, so that its value is not masked in later tests.
  ASSERT_EQ(ReloadPlugsJSONStr(R"([{"id":"pc-vars","type":"NONE"}])").count, 1);
}

// Reloads the suite's service with nothing but the token; an empty text clears it. The token is
// put into the JSON as it is, so it must hold no quote or backslash. The service belongs to the
// whole suite, so a test that sets a token has to clear it before it ends.
void SetToken(std::string_view token) {
  ASSERT_EQ(ReloadPlugsJSONStr(R"([{"id":"pc-ctrl","type":"net.http.plgctrl","conf":{"token":")" +
                               std::string(token) + R"("}}])")
                .count,
            1);
}

TEST(PlgCtrlService, StateChangingRequestsNeedTokenOrLoopback) {
  const std::string base = BaseUrl();
  // A switch of this run's own: the suite's counts the flips of every run before.
  ASSERT_EQ(ReloadPlugsJSONStr(
                R"([{"id":"pc-switch","type":"NONE"},{"id":"pc-switch","type":"pc.switch"}])")
                .count,
            2);
  // Every route that changes files, plug-ins or state, asked by a peer off the loopback
  // interface without the token: refused from the head, before any body is read, and again
  // when the request reaches the mux. Pages that change nothing are still answered.
  struct Case {
    const char* name;
    const char* target;
    const char* method;
    bool changes;
  };
  // The last member says whether the route counts as a change. Two rows differ only in "type": 1
  // is not among the declared reads and is refused, 99 is and passes. The undeclared route is
  // refused too, so a handler that declares nothing is taken to change state.
  const Case kRoutes[] = {
      {"sys cmd", "/sys/cmd", "POST", true},
      {"sys reload", "/sys/reload", "GET", true},
      {"query do", "/plug/do?id=pc-web", "GET", true},
      {"path do", "/plug/pc-web/do", "GET", true},
      {"path reload", "/plug/pc-web/reload", "GET", true},
      {"state-changing status", "/plug/status?id=pc-switch&type=1", "GET", true},
      {"state-changing path status", "/plug/pc-switch/status?type=1", "GET", true},
      {"upload", "/pc/up/x.bin", "POST", true},
      {"a route that says nothing of what it changes", "/pc/undeclared", "POST", true},
      {"plain status", "/plug/status?id=pc-switch&type=99", "GET", false},
      {"index", "/plug/pc-web", "GET", false},
      {"another action lands on the index", "/plug/pc-web/list", "GET", false},
  };
  struct Mode {
    const char* token;
    int refusal;
    const char* says;
  };
  // With no token set, the only way in is from loopback, so the refusal is 403 and speaks of that.
  // With a token set, what is missing is the token, hence 401.
  const Mode kModes[] = {{"", 403, "loopback"}, {"s3cret", 401, "token"}};
  // Counts the runs of a handler registered without saying what it changes. It has to stay at 0.
  std::atomic<int> undeclared_runs{0};
  ASSERT_TRUE(net::DefaultProjHttpServeMux().RegisterHandler(
      "/pc/undeclared",
      [&undeclared_runs](net::HttpResponseWriter&, net::HttpRequest&) { ++undeclared_runs; }));
  for (const auto& m : kModes) {
    SCOPED_TRACE(m.refusal);
    SetToken(m.token);
    for (const auto& c : kRoutes) {
      SCOPED_TRACE(c.name);
      net::HttpRequest req = RemoteRequest(c.target, c.method);
      net::HttpResponseWriter head_w;
      // Handed to AdmitHead by name, along with the same number as an argument, so the call can
      // change it.
      std::uint64_t limit = 1 << 20;
      // First check, made on the head alone: only requests that change nothing are admitted.
      EXPECT_EQ(net::DefaultProjHttpServeMux().AdmitHead(head_w, req, 1 << 20, limit), !c.changes);
      // A fresh writer, because the first may already hold the refusal. The mux must refuse on its
      // own, even if nobody has asked AdmitHead before.
      net::HttpResponseWriter w;
      net::DefaultProjHttpServeMux().ServeHTTP(w, req);
      if (c.changes) {
        EXPECT_EQ(head_w.Status(), m.refusal);
        EXPECT_EQ(w.Status(), m.refusal);
        EXPECT_NE(w.BodyText().find(m.says), std::string::npos) << w.BodyText();
      } else {
        EXPECT_EQ(w.Status(), 200) << w.BodyText();
      }
    }
  }
  SetToken("");
  // The handler refers to the local counter, so it must be gone before the test returns.
  net::DefaultProjHttpServeMux().UnRegisterHandleFunc("/pc/undeclared");
  EXPECT_EQ(undeclared_runs.load(), 0);
  // The object made at the start of this test, so the count covers only its own requests.
  auto sw = std::dynamic_pointer_cast<SwitchPlug>(FindPluginByID("pc-switch"));
  EXPECT_EQ(sw->flips.load(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(UploadRoot().path()));

  // With a token, loopback is no excuse: only the token lets a change through.
  SetToken("s3cret");
  const std::string entry = R"([{"id":"pc-tok","type":"test.recorder"}])";
  struct TokenCase {
    const char* name;
    std::string url;
    std::vector<std::string> headers;
    long status;
  };
  // The token may come as a bearer header or as a query member. These requests really come from
  // loopback, and without the right token they are still refused.
  const TokenCase kToken[] = {
      {"none", base + "/sys/cmd", {}, 401},
      {"wrong bearer", base + "/sys/cmd", {"Authorization: Bearer nope"}, 401},
      {"bearer", base + "/sys/cmd", {"Authorization: Bearer s3cret"}, 200},
      {"query member", base + "/sys/cmd?token=s3cret", {}, 200},
  };
  for (const auto& c : kToken) {
    SCOPED_TRACE(c.name);
    const Reply r = Post(c.url, entry, "application/json", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, R"({"code":0})");
    }
  }
  // The same request without the token and with it: 401, then 200. Only the second reaches the
  // plug-in, which is why the count below is 1. The plain process status asks for no token at all.
  EXPECT_EQ(Fetch(base + "/plug/status?id=pc-switch&type=1").status, 401);
  EXPECT_EQ(Fetch(base + "/plug/status?id=pc-switch&type=1&token=s3cret").status, 200);
  EXPECT_EQ(Fetch(base + "/plug/status").status, 200);
  EXPECT_EQ(sw->flips.load(), 1);

  // Clearing the token brings the loopback rule back.
  SetToken("");
  EXPECT_EQ(Post(base + "/sys/cmd", entry).status, 200);
}

// With no token, a request from loopback changes state only when it is the host's own: a web
// page the operator's browser loads may send requests to loopback too (a plain cross-site GET,
// or any request once its name is rebound to 127.0.0.1), and says so in Host, Origin or
// Sec-Fetch-Site.
TEST(PlgCtrlService, WithoutATokenLoopbackPassesOnlyForTheHostsOwnRequests) {
  (void)BaseUrl();
  // The rule under test holds only while no token is set.
  SetToken("");
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> headers;
    bool admitted;
  };
  // A request passes when it has exactly one Host naming loopback, when its Origin, if present, is
  // an http address on loopback with the same port, and when its Sec-Fetch-Site, if present, is
  // "same-origin" or "none". The names of loopback are interchangeable: a page from localhost may
  // call the numeric address on the same port. Port 3000 calling port 8080 is refused, and so is a
  // header that appears twice.
  const Case kCases[] = {
      {"loopback host and port", {{"Host", "127.0.0.1:8080"}}, true},
      {"localhost", {{"Host", "localhost"}}, true},
      {"IPv6 loopback", {{"Host", "[::1]:8080"}}, true},
      {"own origin", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://localhost:8080"}}, true},
      {"own origin on the default port", {{"Host", "localhost"}, {"Origin", "http://[::1]"}},
       true},
      {"another loopback port's page",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "http://localhost:3000"}},
       false},
      {"origin with a user part",
       {{"Host", "127.0.0.1:1"}, {"Origin", "http://127.0.0.1:1@evil.example"}},
       false},
      {"origin with a path", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080/x"}},
       false},
      {"origin of another scheme",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "file://127.0.0.1:8080"}},
       false},
      {"own page", {{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {"typed by the user", {{"Host", "localhost:8080"}, {"Sec-Fetch-Site", "none"}}, true},
      {"rebound name", {{"Host", "rebind.attacker.example"}}, false},
      {"rebound name with port", {{"Host", "rebind.attacker.example:8080"}}, false},
      {"name ending like an address", {{"Host", "127.0.0.1.nip.io"}}, false},
      {"no host", {}, false},
      {"foreign origin",
       {{"Host", "rebind.attacker.example"}, {"Origin", "http://rebind.attacker.example"}},
       false},
      {"foreign origin to a loopback host",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "http://attacker.example"}},
       false},
      {"opaque origin", {{"Host", "127.0.0.1:8080"}, {"Origin", "null"}}, false},
      {"cross-site GET from a page",
       {{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "cross-site"}},
       false},
      {"another local site's page",
       {{"Host", "localhost"}, {"Sec-Fetch-Site", "same-site"}},
       false},
      {"host with a user part after its port", {{"Host", "localhost:8080@evil.example"}}, false},
      // Only one of a header is judged; whoever reads the other might read it otherwise.
      {"two hosts", {{"Host", "127.0.0.1:8080"}, {"Host", "rebind.attacker.example"}}, false},
      {"two origins",
       {{"Host", "127.0.0.1:8080"},
        {"Origin", "http://127.0.0.1:8080"},
        {"Origin", "http://attacker.example"}},
       false},
      {"two fetch sites",
       {{"Host", "127.0.0.1:8080"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Sec-Fetch-Site", "cross-site"}},
       false},
  };
  // One route with a body and one plain GET, because a page can cause either.
  const struct {
    const char* target;
    const char* method;
  } kRoutes[] = {{"/sys/cmd", "POST"}, {"/plug/pc-web/do", "GET"}};
  for (const auto& route : kRoutes) {
    SCOPED_TRACE(route.target);
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.name);
      net::HttpRequest req = RemoteRequest(route.target, route.method);
      // Replaces the remote address set by RemoteRequest: the peer is now on loopback, so the
      // headers alone decide.
      req.remote_addr = "127.0.0.1:40000";
      // Inserted one by one, so that the rows which repeat a header keep both of its values.
      for (const auto& [name, value] : c.headers) req.headers.insert(name, value);
      req.host = std::string(req.Header("Host"));
      // An empty list declared as JSON is a valid command that loads nothing. An admitted request
      // thus gets 200, and any other status comes from the guard.
      req.headers.set("Content-Type", "application/json");
      req.body = "[]";
      net::HttpResponseWriter head_w;
      std::uint64_t limit = 1 << 20;
      // As in the token test, the head is judged first and then the whole request with a new
      // writer; both must come to the same verdict.
      EXPECT_EQ(net::DefaultProjHttpServeMux().AdmitHead(head_w, req, 1 << 20, limit), c.admitted);
      net::HttpResponseWriter w;
      net::DefaultProjHttpServeMux().ServeHTTP(w, req);
      EXPECT_EQ(w.Status(), c.admitted ? 200 : 403) << w.BodyText();
    }
  }
}

// Sends raw request bytes on a fresh connection and returns the status line.
std::string StatusLine(std::uint16_t port, const std::string& request) {
  // Works on the raw socket, since an HTTP client would insist on sending the body that the head
  // announces.
  net::testing::Peer peer("127.0.0.1:" + std::to_string(port));
  peer.Write(request);
  return peer.ReadUntil("\r\n");
}

// The guard and the body cap are decided from the request line and headers: a refused or
// oversized request is answered at once, its body never awaited nor read.
TEST(PlgCtrlService, GuardAndBodyCapComeBeforeTheBody) {
  (void)BaseUrl();
  const std::uint16_t port = Ctrl("pc-ctrl")->Port();
  struct Case {
    const char* name;
    const char* token;
    std::string head;
    const char* status_line;
  };
  // All but the last row announce a body and never send it, so a service that waited for it would
  // not answer. The guard goes first: 100 MiB without the token gives 401 and not 413. Then comes
  // the cap, which is zero for pages and unknown paths that take no body, so 10 bytes are already
  // too many. An upload that is no form is refused for its type with 415.
  const Case kCases[] = {
      {"100 MiB command without the token", "s3cret",
       "POST /sys/cmd HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 104857600\r\n\r\n",
       "HTTP/1.1 401 "},
      {"2 MiB upload without the token", "s3cret",
       "POST /pc/up/x.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
       "boundary=b\r\nContent-Length: 2097152\r\n\r\n",
       "HTTP/1.1 401 "},
      {"2 MiB query over the cap", "",
       "POST /plug/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 2097152\r\n\r\n",
       "HTTP/1.1 413 "},
      {"2 MiB command over the cap", "",
       "POST /sys/cmd HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 2097152\r\n\r\n",
       "HTTP/1.1 413 "},
      {"a body for a page that takes none", "",
       "POST /plug/warning HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n",
       "HTTP/1.1 413 "},
      {"a body for the change log", "",
       "POST /plug/changed HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n",
       "HTTP/1.1 413 "},
      {"a body for a path no route takes", "",
       "POST /no/such/route HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n",
       "HTTP/1.1 413 "},
      {"100 MiB upload that is no form", "",
       "POST /pc/up/x.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
       "Content-Length: 104857600\r\n\r\n",
       "HTTP/1.1 415 "},
      {"a chunked body for a page that takes none", "",
       "POST /plug/status/cron HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetToken(c.token);
    // Each row opens a new connection, so what one request leaves unread cannot disturb the next.
    const std::string reply = StatusLine(port, c.head);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << reply;
  }
  SetToken("");
  // The cap is a setting; a body within it is read and served.
  ASSERT_EQ(ReloadPlugsJSONStr(
                R"([{"id":"pc-ctrl","type":"net.http.plgctrl","conf":{"max-body":3145728}}])")
                .count,
            1);
  // The filler is 2 << 20 = 2097152 characters, so the body lies above 2 MiB and below the 3145728
  // bytes just configured. Its "id" member also shows that a status request can name the plug-in
  // in a JSON body.
  const std::string big = R"({"id":"pc-switch","pad":")" + std::string(2 << 20, 'x') + R"("})";
  EXPECT_EQ(Post(BaseUrl() + "/plug/status", big).status, 200);
  ASSERT_EQ(ReloadPlugsJSONStr(
                R"([{"id":"pc-ctrl","type":"net.http.plgctrl","conf":{"max-body":0}}])")
                .count,
            1);
  // A "max-body" of 0 does not mean "no limit": it brings back a cap that the same body exceeds.
  EXPECT_EQ(Post(BaseUrl() + "/plug/status", big).status, 413);
  EXPECT_TRUE(std::filesystem::is_empty(UploadRoot().path()));
}

// Peers on the IPv6 loopback, and IPv4 loopback peers of a dual-stack listener (seen as
// ::ffff:127.0.0.1), are loopback peers: with no token they may change state.
TEST(PlgCtrlService, IPv6LoopbackPeersPassTheGuard) {
  (void)BaseUrl();
  struct Case {
    const char* listen;
    const char* url_host;
  };
  // The first row listens on IPv6 loopback. The second listens on all addresses of both families
  // and is called over IPv4, so the server sees the peer in its mapped form.
  const Case kCases[] = {{"[::1]:0", "[::1]"}, {"[::]:0", "127.0.0.1"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.listen);
    net::IoRunner io(1);
    net::HttpServerOptions options;
    // A server of the test's own that borrows the service's guard, since the suite's service
    // listens on IPv4 only.
    options.guard = Ctrl("pc-ctrl")->Guard();
    net::HttpServer server(io.io(), options);
    ASSERT_TRUE(server.Start(c.listen).has_value());
    const std::string url =
        std::string("http://") + c.url_host + ":" + std::to_string(server.Port()) + "/sys/cmd";
    // The empty list changes nothing, but the route counts as one that changes state, so 200 means
    // that the guard let the peer through.
    const Reply r = Post(url, "[]");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"code":0})");
    server.Stop();
  }
}

TEST(PlgCtrlService, PathSplitAndLoopbackPeers) {
  // The id ends at the first slash, and the rest keeps that slash: "rtk1/do/x" gives "rtk1" and
  // "/do/x", so "rtk1" and "rtk1/" can be told apart. A remainder that begins with a slash is
  // taken whole as the id.
  const struct {
    const char* remainder;
    const char* id;
    const char* rest;
  } kSplits[] = {
      {"rtk1", "rtk1", ""},
      {"rtk1/", "rtk1", "/"},
      {"rtk1/do/x", "rtk1", "/do/x"},
      {"/x/y", "/x/y", ""},
  };
  for (const auto& c : kSplits) {
    SCOPED_TRACE(c.remainder);
    const PlugPathParts p = SplitPlugPath(c.remainder);
    EXPECT_EQ(p.id, c.id);
    EXPECT_EQ(p.rest, c.rest);
  }
  // The whole IPv4 loopback range counts, not just its first address, and so does an IPv4 loopback
  // address in IPv6 form. An address that is empty or cannot be read is not loopback, so the guard
  // refuses when in doubt.
  const struct {
    const char* addr;
    bool loopback;
  } kPeers[] = {
      {"127.0.0.1:5000", true},  {"127.9.8.7:1", true},
      {"[::1]:80", true},        {"[::ffff:127.0.0.1]:80", true},
      {"192.0.2.7:5000", false}, {"[2001:db8::1]:80", false},
      {"10.0.0.1:80", false},    {"", false},
      {"garbage", false},
  };
  for (const auto& c : kPeers) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(net::IsLoopbackPeer(c.addr), c.loopback);
  }
}

// The system picks a port for the acceptor, which closes on return and leaves the port for the
// service to bind.
std::uint16_t FreeLoopbackPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Fetch throws when it gets no reply, and that counts as refused. Any reply means that something
// still listens, whatever its status.
bool Refused(std::uint16_t port) {
  try {
    (void)Fetch("http://127.0.0.1:" + std::to_string(port) + "/plug/status");
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

TEST(PlgCtrlService, ListenerFollowsAddrAndEndsOnClose) {
  (void)BaseUrl();
  // Collects the service's log lines, since some steps of its listen loop can be seen only there.
  test_support::WrittenLines log;
  ASSERT_EQ(
      ReloadPlugsJSONStr(
          R"([{"id":"pc-ctrl2","type":"net.http.plgctrl","conf":{"caption":"two","addr":"127.0.0.1:0"}}])")
          .count,
      1);
  auto two = Ctrl("pc-ctrl2");
  ASSERT_TRUE(Eventually([&] { return two->Port() != 0; }));
  const std::uint16_t first = two->Port();
  // The second service serves the first one's routes on its own address.
  EXPECT_EQ(Fetch("http://127.0.0.1:" + std::to_string(first) + "/plug/pc-web").status, 200);

  struct Move {
    const char* name;
    // How long an attempt must have run to count as long. With 0 every attempt does, so the loop
    // logs the closing and listens again at once; with one hour none does, so it logs a failed
    // start and pauses first.
    std::chrono::milliseconds long_run;
    std::string want_log;
  };
  const Move kMoves[] = {
      {"attempt counted long: at once", std::chrono::milliseconds(0),
       "[two][%s]服务关闭:http: Server closed"},
      {"short attempt: after the pause", std::chrono::hours(1),
       "[two]服务启动失败, 10秒后重试!:http: Server closed"},
  };
  std::uint16_t old_port = first;
  // The log names the address as configured and not the port that was bound, so for the first move
  // the expected text holds port 0.
  std::string old_addr = "127.0.0.1:0";
  for (const auto& m : kMoves) {
    SCOPED_TRACE(m.name);
    // Shortens the pause to 50 ms for the test. The log text still speaks of 10 seconds, as its
    // wording is fixed.
    two->ConfigListenTimes(std::chrono::milliseconds(50), m.long_run);
    const std::uint16_t next = FreeLoopbackPort();
    const std::string addr = "127.0.0.1:" + std::to_string(next);
    ASSERT_EQ(ReloadPlugsJSONStr(
                  foundation::Sprintf(
                      R"([{"id":"pc-ctrl2","type":"net.http.plgctrl","conf":{"addr":%q}}])", addr))
                  .count,
              1);
    // The move is complete when the service reports the new port; after that the old one must
    // refuse connections.
    ASSERT_TRUE(Eventually([&] { return two->Port() == next; }));
    EXPECT_EQ(Fetch("http://127.0.0.1:" + std::to_string(next) + "/plug/status").status, 200);
    EXPECT_TRUE(Refused(old_port));
    // Only the first message names an address, and it is the one being left.
    const std::string want = m.want_log.find("%s") != std::string::npos
                                 ? foundation::Sprintf(m.want_log, old_addr)
                                 : m.want_log;
    EXPECT_TRUE(log.Contains(want)) << want;
    old_port = next;
    old_addr = addr;
  }

  // An address in use fails the attempt; it is tried again after the pause until it works.
  {
    boost::asio::io_context io;
    // Holds the port so that the service cannot bind it. It sits in a unique_ptr so that the port
    // can be given up in the middle of the block.
    auto holder = std::make_unique<boost::asio::ip::tcp::acceptor>(
        io, boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t taken = holder->local_endpoint().port();
    const std::string addr = "127.0.0.1:" + std::to_string(taken);
    ASSERT_EQ(ReloadPlugsJSONStr(foundation::Sprintf(
                                     R"([{"id":"pc-ctrl2","type":"net.http.plgctrl","conf":{"addr":%q}}])",
                                     addr))
                  .count,
              1);
    const std::string want = "[two]服务启动失败, 10秒后重试!:listen tcp " + addr;
    // One such line shows only that an attempt failed; the second proves that the service tried
    // again. Just the beginning is compared, because the system's own error text follows.
    EXPECT_TRUE(Eventually([&] {
      int n = 0;
      for (const auto& line : log.Records()) n += line.text.rfind(want, 0) == 0 ? 1 : 0;
      return n >= 2;
    }));
    // With the port free again, a later attempt must succeed without a new configuration.
    holder.reset();
    ASSERT_TRUE(Eventually([&] { return two->Port() == taken; }));
    old_port = taken;
  }

  ASSERT_EQ(ReloadPlugsJSONStr(R"([{"id":"pc-ctrl2","type":"NONE"}])").count, 1);
  // The loop ends on its own thread, so the wait comes before the checks of its last log line and
  // its port.
  EXPECT_TRUE(Eventually([&] { return two->LoopEnded(); }));
  EXPECT_TRUE(log.Contains("[two]插件被关闭, 停止服务:http: Server closed"));
  EXPECT_TRUE(Refused(old_port));
  // These six routes go with whichever service ends, although the suite's own service is still
  // running. That is why BaseUrl checks the mux and makes the suite's service again when needed.
  const char* kGone[] = {"/plug/",       "/sys/cmd", "/sys/reload",
                         "/plug/status", "/plug/do", "/plug/changed"};
  for (const char* route : kGone)
    EXPECT_EQ(net::DefaultProjHttpServeMux().Match(route, nullptr), nullptr) << route;
  // The pages that report on the process as a whole stay registered.
  const char* kKept[] = {"/plug/warning", "/plug/status/workers", "/plug/status/cron"};
  for (const char* route : kKept)
    EXPECT_NE(net::DefaultProjHttpServeMux().Match(route, nullptr), nullptr) << route;
}

TEST(PlgCtrlService, MissingAddrIsWarnedAndNothingListens) {
  test_support::WrittenLines log;
  ASSERT_EQ(ReloadPlugsJSONStr(
                R"([{"id":"pc-ctrl3","type":"net.http.plgctrl","conf":{"caption":"three"}}])")
                .count,
            1);
  // Exactly one warning: the missing address is reported once and not repeated.
  EXPECT_EQ(log.Count("[three]缺少addr配置, 无法启动服务"), 1);
  EXPECT_EQ(Ctrl("pc-ctrl3")->Port(), 0);
  // Leaves the suite's routes to the suite's service.
  const bool had_routes = net::DefaultProjHttpServeMux().Match("/sys/cmd", nullptr) != nullptr;
  // Ending this service takes the shared routes with it. If they were there before, the suite's
  // service has now lost them, so it is stopped below and the next call of BaseUrl makes a new
  // one.
  ASSERT_EQ(ReloadPlugsJSONStr(R"([{"id":"pc-ctrl3","type":"NONE"}])").count, 1);
  // Run alone (as the test runner does), no suite service exists to stop.
  if (auto ctrl = Ctrl("pc-ctrl"); had_routes && ctrl) {
    (void)ReloadPlugsJSONStr(R"([{"id":"pc-ctrl","type":"NONE"}])");
    // The loop logs its end; it must be done before the process may end.
    EXPECT_TRUE(Eventually([&] { return ctrl->LoopEnded(); }));
  }
}

}  // namespace
}  // namespace plugin
