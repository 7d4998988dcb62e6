// Plug-in types whose status pages show a configured value as it is (a topic, a URL, a command,
// a connect string) or a text that quotes one (a caster's refusal, a close reason), loaded with a
// password or token in that value: once the page shows the value, the rest of it is there and
// the secret is not, whatever the page itself does to it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channels/comm_factory.h"
#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"
#include "foundation/super_value.h"
#include "foundation/url_escape.h"
#include "gateway/gw_nearest_src.h"
#include "gnss/nmea.h"
#include "net/serve_mux.h"
#include "page_support.h"
#include "plugin/cache_poster_plugin.h"
#include "plugin/capabilities.h"
#include "plugin/plug_loader.h"
#include "runtime/app_vars.h"
#include "runtime/fault.h"
#include "runtime/logger.h"
#include "runtime/registry.h"
#include "support/eventually.h"
#include "support/loopback_listener.h"

namespace {

constexpr const char* kSecret = "SECRETx";

std::string Page(const std::string& target) { return test_support::ServedPage(target); }

std::string StatusTarget(const std::string& id, const std::string& query) {
  std::string t =
      "/plug/status?id=" + foundation::EscapeExUrl(id, foundation::kEscapeModeQueryComponent);
  return query.empty() ? t : t + "&" + query;
}

// A page's JSON is kept in a script as a string, its quotes, slashes and some signs escaped: the
// texts looked for are looked for as they read.
std::string Unescaped(const std::string& body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\' && i + 1 < body.size() && body[i + 1] == '/') {
      out += '/';
      ++i;
    } else if (body.compare(i, 2, "\\u") == 0 && i + 6 <= body.size() &&
               body.compare(i + 2, 2, "00") == 0) {
      out += static_cast<char>(std::stoi(body.substr(i + 4, 2), nullptr, 16));
      i += 5;
    } else {
      out += body[i];
    }
  }
  return out;
}

// The page once it shows the text: most of these texts come from a connection attempt or a
// timer of the plug-in's own, so the page is asked again until then, within a generous limit.
std::string PageShowing(const std::string& target, const std::string& shown) {
  std::string body;
  (void)test_support::Eventually(
      [&] {
        body = Unescaped(Page(target));
        return body.find(shown) != std::string::npos;
      },
      std::chrono::seconds(60));
  return body;
}

// A caster on 127.0.0.1 that refuses an upload by quoting the request line it was sent, as some
// do: the password of the upload is then in the refusal, the first block and the close reason.
class QuotingCaster {
 public:
  QuotingCaster() {
    const test_support::LoopbackListener l = test_support::ListenOnLoopback(8);
    fd_ = l.fd;
    if (fd_ < 0) {
      ADD_FAILURE() << "no listener";
      return;
    }
    port_ = l.port;
    loop_ = std::thread([this] { Serve(); });
  }
  ~QuotingCaster() {
    stop_.store(true);
    if (loop_.joinable()) loop_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  static bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0;
  }
  void Serve() {
    while (!stop_.load()) {
      if (!Readable(fd_)) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[1024];
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (req.find("\r\n\r\n") == std::string::npos && !stop_.load() &&
             std::chrono::steady_clock::now() < deadline) {
        if (!Readable(c)) continue;
        const ssize_t got = ::recv(c, buf, sizeof buf, 0);
        if (got <= 0) break;
        req.append(buf, static_cast<std::size_t>(got));
      }
      const std::string answer =
          "ERROR - bad request line: " + req.substr(0, req.find("\r\n")) + "\r\n";
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

// Asks the nearest-station source for a rover's station, as a gateway session does.
void AskNearestStation(const std::string& id) {
  auto src =
      std::dynamic_pointer_cast<gateway::NtripCasterGWNearestSrc>(plugin::FindPluginByID(id));
  ASSERT_NE(src, nullptr);
  gnss::NMEA at;
  at.ParseText(
      "$GNGGA,010918.00,3025.36715396,N,11427.95302424,E,2,12,0.9,28.743,M,-13.869,M,85.0,0129*71");
  (void)src->BeginRequestRef("sp-rover", at, "sp-session");
}

TEST(SecretPages, NoPageShowsTheSecretOfAConfiguredValueItShows) {
  const test_support::ControlService ctrl("sp-ctrl");
  QuotingCaster caster;
  // Values with a password or token, each on a refused port of 127.0.0.1 so nothing waits on a
  // name or a peer: a command, a connect string without its scheme (a blank in the password)
  // and a URL with a token in its query.
  const std::string kCommand = "ntripclt://u:SECRETx@127.0.0.1:1/MP";
  const std::string kBare = "u:pa SECRETx@127.0.0.1:1/MP";
  const std::string kUrl = "http://127.0.0.1:1/x?token=SECRETx";
  const auto entry = [](const std::string& id, const std::string& type, const std::string& conf) {
    return foundation::Sprintf(R"({"id":%q,"type":%q,"conf":%s})", id, type, conf);
  };
  const std::string hub = entry("sp-hub", "core.subscriber", "{}");
  const auto page = [&](const std::string& type, const std::string& conf) {
    return "[" + hub + "," + entry("sp-page", type, conf) + "]";
  };
  // The command as a topic of the page's own output or input, on the hub.
  const auto linked = [&](const std::string& type, const std::string& member) {
    return page(type, foundation::Sprintf(R"({%q:{"id":"sp-hub","topic":%q}})", member, kCommand));
  };
  struct Row {
    std::string name;
    std::string entries;  // the entries loaded for the row; empty: the row before's stay
    std::string id;       // whose page
    std::string query;
    std::string shown;   // a text of the value the page shows on its own time
    std::string member;  // what names the value on the page
    std::string masked;  // the value as the page shows it, its secret masked
    std::function<void()> drive = {};
  };
  const std::string kMasked = "***@127.0.0.1:1/MP";
  const Row kRows[] = {
      {"upload refused by a caster quoting its request line",
       page("ntrip.ntripsvr",
            foundation::Sprintf(
                R"({"connstring":"pa SECRETx@127.0.0.1:%d/MP","input":{"id":"sp-hub","topic":%q}})",
                caster.Port(), kCommand)),
       "sp-page", "type=99", "bad request line", "first-recv", "SOURCE *** /MP"},
      {"upload input", "", "sp-page", "type=99", "127.0.0.1:1/MP", "input-status", kMasked},
      {"upload warnings", "", "sp-page", "type=1", "bad request line", "CASTER", "SOURCE *** /MP"},
      {"notify topic", page("core.notify", foundation::Sprintf(R"({"topic":%q})", kUrl)), "sp-page",
       "type=99", "127.0.0.1:1/x?token=", "notifyTopic", "token=***"},
      {"notify fetch answer",
       page("net.http.clt.notify", foundation::Sprintf(R"({"url":%q})", kUrl)), "sp-page", "",
       "127.0.0.1:1/x?token=", "last_resp", "token=***"},
      {"web client topics",
       "[" + entry("sp-page", "net.wsclt.ex", R"({"url":"ws://127.0.0.1:1/w"})") + "," +
           entry("sp-in", "utils.io.trans",
                 foundation::Sprintf(R"({"input":{"id":"sp-page","topic":%q}})", kBare)) +
           "]",
       "sp-page", "", "127.0.0.1:1/MP", "ws-sub-topic", kMasked},
      {"relay input", linked("utils.io.trans", "input"), "sp-page", "type=99", "127.0.0.1:1/MP",
       "input:", kMasked},
      {"hub channels", "", "sp-hub", "type=4", "127.0.0.1:1/MP", "sub-n", kMasked},
      {"filter output", linked("gnss.rtcm.filter", "output"), "sp-page", "", "127.0.0.1:1/MP",
       "output-status-string", kMasked},
      {"client output", linked("ntrip.clt", "output"), "sp-page", "", "127.0.0.1:1/MP",
       "output-status", kMasked},
      {"NMEA output", linked("plg.nmea.analyzer", "output"), "sp-page", "type=99", "127.0.0.1:1/MP",
       "output:", kMasked},
      {"analyzer URLs",
       page("gnss.rtcm.analyzer",
            foundation::Sprintf(R"({"spp-url":%q,"skyplot-url":%q})", kUrl, kUrl)),
       "sp-page", "type=99", "127.0.0.1:1/x?token=", "skyplot-url", "token=***"},
      {"sky plot runner",
       page("gnss.skyplot.http.contrller", foundation::Sprintf(R"({"runner":"fetch %s"})", kUrl)),
       "sp-page", "type=99", "127.0.0.1:1/x?token=", "runner", "token=***"},
      {"watched id of a maker",
       page("ex.trigger.plug.maker",
            foundation::Sprintf(R"({"monitor-plug-id":%q,"monitor-check-interval":1})", kBare)),
       "sp-page", "type=99", "127.0.0.1:1/MP", "last-qryinfo", kMasked},
      // A password holding a slash would leave its front as the address to dial: the connect
      // string is refused, and the page shows no piece of it.
      {"client connect string split inside its password",
       page("ntrip.clt", R"({"connstring":"u:pa/SECRETx@127.0.0.1:1/MP"})"), "sp-page", "",
       "connstring", "connstring", "***"},
      {"nearest station topic",
       page("ntrip.caster.gw.nearest.src",
            foundation::Sprintf(R"({"src":[{"id":"A","plugid":"sp-hub","topic":%q,)"
                                R"("lng":114.46588,"lat":30.42278,"height":20}]})",
                                kCommand)),
       "sp-page", "type=1", "127.0.0.1:1/MP", "config-topic", kMasked,
       [] { AskNearestStation("sp-page"); }},
      // A secret application variable filled into an address: the value holds no name or
      // split that gives it away, and the failed post's error text quotes the address.
      {"poster address filled from a secret variable",
       "[" +
           entry("sp-vars", "utils.app.vars",
                 R"({"vars":{"sp_login":"SECRETx"},"secret":["sp_login"]})") +
           "," +
           entry("sp-page", "net.http.cache.clt",
                 R"({"url":"http://127.0.0.1:1/$$sp_login$$","idle_sleep_interval_secs":0})") +
           "]",
       "sp-page", "", "Post \"http://127.0.0.1:1/", "cache(raw)", "127.0.0.1:1/***\"",
       [] {
         auto poster = std::dynamic_pointer_cast<plugin::PlgCacheHttpClt>(
             plugin::FindPluginByID("sp-page"));
         ASSERT_NE(poster, nullptr);
         const std::any kv[] = {std::string("n"), 1};
         ASSERT_TRUE(poster->SendKVs("t", kv));
       }},
  };
  std::vector<std::string> loaded;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    if (!row.entries.empty()) {
      for (const std::string& id : loaded) {
        (void)plugin::ReloadPlugsJSONStr(foundation::Sprintf(R"([{"id":%q,"type":"NONE"}])", id));
      }
      loaded.clear();
      const foundation::SuperValue list = foundation::NewSVObjectFromBufIfErrThenNew(row.entries);
      ASSERT_EQ(plugin::ReloadPlugsJSONStr(row.entries).count, list.Count());
      for (int i = 0; i < list.Count(); ++i) {
        loaded.push_back(list.ValueByIndex(i).StringByName("id", ""));
      }
    }
    if (row.drive) row.drive();
    const std::string target = StatusTarget(row.id, row.query);
    const std::string body = PageShowing(target, row.shown);
    EXPECT_NE(body.find(row.shown), std::string::npos) << target << "\n" << body;
    EXPECT_NE(body.find(row.member), std::string::npos) << target << "\n" << body;
    EXPECT_NE(body.find(row.masked), std::string::npos) << target << "\n" << body;
    EXPECT_EQ(body.find(kSecret), std::string::npos) << target << "\n" << body;
    // Nor the part of a password before its blank.
    EXPECT_EQ(body.find("u:pa"), std::string::npos) << target << "\n" << body;
  }
  for (const std::string& id : loaded) {
    (void)plugin::ReloadPlugsJSONStr(foundation::Sprintf(R"([{"id":%q,"type":"NONE"}])", id));
  }
}

// Every line the process logs while it lives, as the loggers write it (masked and sealed).
class LoggedLines {
 public:
  LoggedLines() : before_(runtime::Log()) {
    logger_->AddWriter(sink_);
    runtime::SetLogger(logger_);
  }
  ~LoggedLines() {
    runtime::SetLogger(before_);
    logger_->Close();
  }
  LoggedLines(const LoggedLines&) = delete;
  LoggedLines& operator=(const LoggedLines&) = delete;

  // Waits, within a generous limit, for a line holding every one of parts.
  bool WaitFor(std::initializer_list<std::string_view> parts) {
    std::unique_lock lk(sink_->mu);
    return sink_->cv.wait_for(lk, std::chrono::seconds(60), [&] {
      return std::any_of(sink_->lines.begin(), sink_->lines.end(), [&](const std::string& l) {
        return std::all_of(parts.begin(), parts.end(),
                           [&](std::string_view p) { return l.find(p) != std::string::npos; });
      });
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(sink_->mu);
    return sink_->lines;
  }

 private:
  struct Sink final : runtime::ILogWriter {
    void Close() override {}
    void LogWrite(const runtime::LogRecordPtr& rec) override {
      {
        std::lock_guard lk(mu);
        lines.push_back(rec->Typestr + " " + rec->Msg);
      }
      cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::shared_ptr<runtime::SafeLogger> logger_ = runtime::SafeLogger::NewSafeLogger(0, 0);
  std::shared_ptr<runtime::ILogger> before_;
};

// The page a stranger gets: a peer off the host, without the token. The address is only the
// text the server would have put in the request; nothing is dialled.
std::string StrangersPage(const std::string& target) {
  net::HttpRequest req = test_support::LoopbackGet(target);
  req.remote_addr = "192.0.2.7:40000";
  net::HttpResponseWriter w;
  net::DefaultProjHttpServeMux().ServeHTTP(w, req);
  if (w.Deferred()) w.Deferred()->Await();
  return w.BodyText();
}

// Every plug-in type, loaded with secrets wherever a configuration puts them, in the forms
// users write them, shows none on any status page, read as the operator and as a stranger, nor
// in any line logged meanwhile: a writer of a configured value that forgets to mask it fails
// here, whichever type it belongs to. The forms: connect strings of every kind (client, server,
// channel, NTRIP 2.0 upload), with and without their scheme, whose passwords hold every
// separator ("/ @ : * % # ? ;" and a blank), and user names every one but ":" (a user name is
// shown, so it holds no marker), those split inside a password refused; URL logins,
// a user part alone, and the query names services give a credential; members named twice; a
// command line with "-u", headers (an API key's too) and secret options (their values after "="
// or a blank); and application variables secret by a name that only holds a secret word or
// listed with a value too short to search for, filled into topics and a command line, and at
// the load, with fixed text around it, into a mount point shown inside longer lines and into
// the user, password and mount point of connect strings of every kind. The
// channels of these commands are made and started too, so that their refusals and dial errors
// are logged.
TEST(SecretPages, NoStatusPageNorLogLineOfAnyTypeShowsASecret) {
  LoggedLines logged;
  const test_support::ControlService ctrl("sv-ctrl");
  constexpr std::string_view kPasswordFront = "7319";
  // A listed variable's value too short to search for, filled into a topic a hub page shows.
  constexpr std::string_view kShortSecret = "Zq4w";
  // Each secret holds kSecret; the client's password holds a "/", so that what its parsers
  // would split off as the address to dial is "u1:7319", digits as a port's: the password's
  // front, which must be shown nowhere either. The gateway warns of a service URL of plain
  // http off the host (never dialled here), whose password holds "@" and a blank.
  const std::string conf =
      R"({"addr":"127.0.0.1:0",)"
      R"("connstring":"ntripclt://u1:7319/SECRETx2@127.0.0.1:1/MP",)"
      R"("url":"http://u:SECRETx3@127.0.0.1:1/x?token=SECRETx4&a=1;sig=SECRETx16)"
      R"(&signature=SECRETx17&X-Amz-Signature=SECRETx18&X-Goog-Credential=SECRETx19)"
      R"(&signed=SECRETx20&code=SECRETx21",)"
      R"("ntripclt-auth-url":"http://au:SECRETx5@127.0.0.1:1/auth?token=SECRETx6&sig=SECRETx22",)"
      R"("ntripsvr-auth-url":"https://su:SECRETx7@127.0.0.1:1/svr",)"
      R"("ntripclt-data-url":"http://du:SECRETx14@SECRETx15 x@sv-data.invalid/d?apitoken=SECRETx8",)"
      R"("topic":"u:pa SECRETx9@127.0.0.1:1/MP",)"
      R"("input":{"id":"sv-hub","topic":"ntripsvr://SECRETx10@127.0.0.1:1/MP$$sv_pin$$"},)"
      R"("output":{"id":"sv-hub","topic":"ntripclt://u:SECRETx11@127.0.0.1:1/MP$$sv_dbpassword$$"},)"
      R"("cmd-line":"true -u adm:SECRETx23 -H 'Authorization: Bearer SECRETx24')"
      R"( -H \"Proxy-Authorization: Basic SECRETx25\" --password=SECRETx26 DB_PASS=SECRETx27)"
      R"( --password SECRETx29 -H 'X-Api-Key: SECRETx37')"
      R"( https://127.0.0.1:1/$$sv_dbpassword$$",)"
      R"("dbpassword":"SECRETx12","apitoken":"SECRETx13","nmea":"MP"})";
  // The same members again, each credential holding every separator, a password holding "@"
  // in an upload string, a user part alone, members named twice.
  const std::string server_conf =
      R"({"addr":"127.0.0.1:0",)"
      R"("connstring":"ntripsvr://SECRETx30/@:*%#?; x@127.0.0.1:1/MP",)"
      R"("url":"https://SECRETx31@127.0.0.1:1/x","url":"http://u:SECRETx32@127.0.0.1:1/y",)"
      R"("ntripsvr-auth-url":"https://SECRETx33@127.0.0.1:1/svr",)"
      R"("pass":"SECRETx34","pass":"SECRETx35",)"
      R"("topic":"u9:SECRETx36/@:*%#?; x@127.0.0.1:1/MP",)"
      R"("input":{"id":"sv-hub","topic":"ntrip2svr://ux*%#?; u:SECRETx38/@:*%#?; x@127.0.0.1:1/MP"},)"
      R"("output":{"id":"sv-hub","topic":"ntripsvr://SECRETx39/:*%#?; x@127.0.0.1:1/MP"},)"
      R"("nmea":"MP"})";
  const std::string client_conf =
      R"({"addr":"127.0.0.1:0",)"
      R"("connstring":"ntripclt://ux*%#?; u:SECRETx41@:*%#?; x@127.0.0.1:1/MP",)"
      R"("url":"http://u:SECRETx42@:*;x@127.0.0.1:1/x",)"
      R"("topic":"ntripclt://u:SECRETx43/@:*%#?; x@127.0.0.1:1/MP",)"
      R"("input":{"id":"sv-hub","topic":"ntripsvr://SECRETx44/@:*%#?; x@127.0.0.1:1/MP"},)"
      R"("output":{"id":"sv-hub","topic":"ntripcltex://ux*%#?; u:SECRETx46@:*%#?; x@127.0.0.1:1/MP"},)"
      R"("nmea":"MP"})";
  // Members filled at the load, as the program fills its plug-in list: the short secret with
  // fixed text around it, shorter than the texts searched for everywhere, which plug-ins show
  // inside longer lines (a client's "user@host/mount point", an upload's status).
  const std::string filled_conf_text =
      R"({"addr":"127.0.0.1:0","connstring":"ntripclt://u:SECRETx60@127.0.0.1:1/MP",)"
      R"("remoteaddr":"127.0.0.1:1","user":"u","pass":"SECRETx61","mountpoint":"M$$sv_pin$$",)"
      R"("mp":"M$$sv_pin$$","nmea":"MP"})";
  // Connect strings of every kind filled at the load, the short secret with fixed text around it
  // in a user, a password and a mount point: the pieces a client or upload shows of them (its
  // mount point, request line and name, a dial error) hold it too.
  const std::string filled_client_text =
      R"({"addr":"127.0.0.1:0",)"
      R"("connstring":"ntripclt://u$$sv_pin$$:pa$$sv_pin$$@127.0.0.1:1/MP$$sv_pin$$",)"
      R"("input":{"id":"sv-hub","topic":"ntrip2svr://u$$sv_pin$$:p$$sv_pin$$@127.0.0.1:1/N$$sv_pin$$"},)"
      R"("output":{"id":"sv-hub","topic":"ntripsvr://pw$$sv_pin$$@127.0.0.1:1/Q$$sv_pin$$"},)"
      R"("nmea":"MP"})";
  const std::string filled_server_text =
      R"({"addr":"127.0.0.1:0","connstring":"ntripsvr://pw$$sv_pin$$@127.0.0.1:1/MP$$sv_pin$$",)"
      R"("input":{"id":"sv-hub","topic":"ntripclt://u$$sv_pin$$:p$$sv_pin$$@127.0.0.1:1/R$$sv_pin$$"},)"
      R"("nmea":"MP"})";
  std::vector<std::string> ids = {"sv-hub", "sv-vars"};
  ASSERT_EQ(
      plugin::ReloadPlugsJSONStr(
          R"([{"id":"sv-hub","type":"core.subscriber"},{"id":"sv-vars","type":"utils.app.vars",)"
          R"("conf":{"vars":{"sv_dbpassword":"SECRETx28","sv_pin":"Zq4w"},"secret":["sv_pin"]}}])")
          .count,
      2);
  const std::string filled_conf = runtime::ReplacePlaceholderJSON(filled_conf_text, "$$", "$$");
  ASSERT_NE(filled_conf.find("MZq4w"), std::string::npos);
  const std::string filled_client = runtime::ReplacePlaceholderJSON(filled_client_text, "$$", "$$");
  const std::string filled_server = runtime::ReplacePlaceholderJSON(filled_server_text, "$$", "$$");
  const std::pair<std::string, const std::string*> kConfs[] = {
      {"sv-", &conf},           {"sv-s-", &server_conf},   {"sv-c-", &client_conf},
      {"sv-f-", &filled_conf},  {"sv-fc-", &filled_client}, {"sv-fs-", &filled_server}};
  for (const auto& [prefix, c] : kConfs) {
    for (const std::string& key : runtime::RegisteredKeys()) {
      if (key == "net.http.plgctrl" || key == "core.subscriber" || key == "utils.app.vars" ||
          key.ends_with("//")) {
        continue;
      }
      const std::string id = prefix + key;
      if (plugin::ReloadPlugsJSONStr(
              foundation::Sprintf(R"([{"id":%q,"type":%q,"conf":%s}])", id, key, *c))
              .count == 1) {
        ids.push_back(id);
      }
    }
  }
  // The channels of such commands: refused with a warning, or made and dialling a refused port.
  std::vector<channels::CommPtr> made;
  for (const char* command :
       {"ntripclt://u1:SECRETx50/@:*%#?; x@127.0.0.1:1/MP",
        "ntripclt://ux*%#?; u:SECRETx52@:*%#?; x@127.0.0.1:1/MP",
        "ntripcltex://u:SECRETx57@127.0.0.1:1/M@x",
        "ntripsvr://SECRETx53/@:*%#?; x@127.0.0.1:1/MP",
        "ntripsvr://SECRETx54/:*%#?; x@127.0.0.1:1/MP",
        "ntrip2svr://ux*%#?; u:SECRETx56/@:*%#?; x@127.0.0.1:1/MP"}) {
    auto r = channels::CreateCommFromCmdLine(command);
    if (!r) {
      EXPECT_EQ(r.error().text.find(kSecret), std::string::npos) << r.error().text;
      continue;
    }
    (*r)->Start();
    made.push_back(*r);
  }
  // The events the rows below are about: the connect strings split inside their passwords are
  // refused with a warning, and the gateway listens, so its type 99 page is written.
  EXPECT_TRUE(logged.WaitFor({"拒绝", "“/”", "ntripclt://***@127.0.0.1:1/MP"}));
  EXPECT_TRUE(logged.WaitFor({"拒绝", "“@”", "ntripsvr://***@127.0.0.1:1/MP"}));
  EXPECT_TRUE(logged.WaitFor({"sv-data.invalid/d", "plain http"}));
  EXPECT_TRUE(logged.WaitFor({"准备执行命令", "-u adm:***"}));
  const std::string gw99 = StatusTarget("sv-ntrip.caster.gw", "type=99");
  EXPECT_NE(PageShowing(gw99, "ntripsvr_auth_url").find("ntripsvr_auth_url"), std::string::npos);
  const int debug = runtime::DebugMode();
  runtime::SetDebugMode(1);  // configurations are shown in debug mode only
  std::vector<std::string> targets = {"/plug/status/workers", "/plug/warning", "/plug/changed"};
  for (const std::string& id : ids) {
    const std::string status = StatusTarget(id, "");
    targets.push_back(status);
    targets.push_back("/plug/" + id);
    for (int type = 0; type <= 12; ++type) {
      targets.push_back(status + "&type=" + std::to_string(type));
    }
    targets.push_back(status + "&type=99");
    const runtime::ObjectPtr obj = plugin::FindPluginByID(id);
    if (obj == nullptr) continue;
    const plugin::Capabilities caps = plugin::Discover(obj.get());
    if (caps.http_status == nullptr) continue;
    for (const std::int64_t v : caps.http_status->ReadOnlyStatus().actions) {
      targets.push_back(status + "&action=" + std::to_string(v));
    }
  }
  int shown = 0;
  for (const std::string& target : targets) {
    for (const bool operator_page : {true, false}) {
      const std::string body = Unescaped(operator_page ? Page(target) : StrangersPage(target));
      shown += body.empty() ? 0 : 1;
      for (const std::string_view secret :
           {std::string_view(kSecret), kPasswordFront, kShortSecret}) {
        EXPECT_EQ(body.find(secret), std::string::npos)
            << (operator_page ? "operator: " : "stranger: ") << target << "\n" << body;
      }
    }
  }
  runtime::SetDebugMode(debug);
  EXPECT_GT(shown, 500);
  // The gateway's service URLs keep their keys and all but the password and the token.
  const std::string page = Unescaped(Page(gw99));
  EXPECT_NE(page.find("http://au:***@127.0.0.1:1/auth?token=***&sig=***"), std::string::npos)
      << page;
  EXPECT_NE(page.find("https://su:***@127.0.0.1:1/svr"), std::string::npos) << page;
  const std::string server_gw99 =
      PageShowing(StatusTarget("sv-s-ntrip.caster.gw", "type=99"), "ntripsvr_auth_url");
  EXPECT_NE(server_gw99.find("https://***@127.0.0.1:1/svr"), std::string::npos) << server_gw99;
  for (const channels::CommPtr& c : made) c->Stop();
  for (const std::string& id : ids) {
    (void)plugin::ReloadPlugsJSONStr(foundation::Sprintf(R"([{"id":%q,"type":"NONE"}])", id));
  }
  int lines = 0;
  for (const std::string& line : logged.Lines()) {
    ++lines;
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    EXPECT_EQ(line.find(kPasswordFront), std::string::npos) << line;
    EXPECT_EQ(line.find(kShortSecret), std::string::npos) << line;
  }
  EXPECT_GT(lines, 0);
}

// The gateway's type 99 page names its service URLs under the keys it always has; a fixed rover
// credential replaces the client service's URL with a mark, never itself.
TEST(SecretPages, TheGatewaysServiceURLsShowNeitherPasswordNorToken) {
  const test_support::ControlService ctrl("sp-ctrl");
  struct Row {
    const char* name;
    std::string conf;
    std::vector<std::string> shown;
  };
  const Row kRows[] = {
      {"service URLs",
       R"({"addr":"127.0.0.1:0",)"
       R"("ntripclt-auth-url":"http://au:SECRETx@127.0.0.1:1/auth?token=SECRETx&n=1",)"
       R"("ntripsvr-auth-url":"https://su:SECRETx@127.0.0.1:1/svr#access_token=SECRETx"})",
       {R"("ntripclt-auth":"http://au:***@127.0.0.1:1/auth?token=***&n=1")",
        R"("ntripsvr_auth_url":"https://su:***@127.0.0.1:1/svr#access_token=***")"}},
      {"a fixed rover credential",
       R"({"addr":"127.0.0.1:0","ntripclt-auth-url":"http://au:SECRETx@127.0.0.1:1/auth",)"
       R"("ntripclt-auth-v0":"rover:SECRETx"})",
       {R"("ntripclt-auth":"[ntripclt_auth_v0]")"}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(plugin::ReloadPlugsJSONStr(foundation::Sprintf(
                  R"([{"id":"sp-gw","type":"ntrip.caster.gw","conf":%s}])", row.conf))
                  .count,
              1);
    const std::string target = StatusTarget("sp-gw", "type=99&json=1");
    const std::string page = PageShowing(target, "ntripclt-auth");
    for (const std::string& shown : row.shown) {
      EXPECT_NE(page.find(shown), std::string::npos) << page;
    }
    EXPECT_EQ(page.find(kSecret), std::string::npos) << page;
    (void)plugin::ReloadPlugsJSONStr(R"([{"id":"sp-gw","type":"NONE"}])");
  }
}

// A configuration shown on /plug/changed hides every member whose name marks a secret, at any
// depth, inside lists too, whatever the value is (a list, an object, a number); what stands
// beside them is shown.
TEST(SecretPages, ConfigurationsHideSecretMembersAtAnyDepth) {
  const test_support::ControlService ctrl("sp-ctrl");
  const std::string conf =
      R"({"servers":[{"host":"sp-host-a","passwords":["SECRETx1","SECRETx2"]}],)"
      R"("db":{"auth":{"passwd":"SECRETx3"},)"
      R"("list":[{"pwd":"SECRETx4"},{"api_keys":["SECRETx5"]}]},)"
      R"("secret":"SECRETx6","token":{"a":"SECRETx7"},"passPhrase":"SECRETx8","pin_pass":42,)"
      R"("nested":[[{"private_key":"SECRETx9"}]],"reply":"sp-host-b",)"
      R"("dbpassword":"SECRETx10","DBPASSWORD":"SECRETx11","apitoken":"SECRETx12",)"
      R"("passwordHash":"SECRETx13","bypass_mode":"sp-host-c","token_ttl":"sp-host-d"})";
  ASSERT_EQ(plugin::ReloadPlugsJSONStr(
                foundation::Sprintf(R"([{"id":"sp-conf","type":"core.notify","conf":%s}])", conf))
                .count,
            1);
  const int debug = runtime::DebugMode();
  runtime::SetDebugMode(1);
  foundation::SuperValue changed = foundation::NewSVArray();
  ASSERT_GT(plugin::GetPlgChangedData(changed, "sp-conf"), 0);
  runtime::SetDebugMode(debug);
  const std::string shown = Unescaped(changed.ValueByIndex(0).StringByName("conf", ""));
  EXPECT_NE(shown.find("sp-host-a"), std::string::npos) << shown;
  EXPECT_NE(shown.find("sp-host-b"), std::string::npos) << shown;
  EXPECT_NE(shown.find("sp-host-c"), std::string::npos) << shown;
  EXPECT_NE(shown.find("sp-host-d"), std::string::npos) << shown;
  EXPECT_EQ(shown.find(kSecret), std::string::npos) << shown;
  EXPECT_EQ(shown.find("42"), std::string::npos) << shown;
  (void)plugin::ReloadPlugsJSONStr(R"([{"id":"sp-conf","type":"NONE"}])");
}

// Pages that hold no secret show their texts whole: a reply address shaped like a connect
// string without a port, and words holding the short values of variables whose names merely
// hold a secret word (which are no secrets).
TEST(SecretPages, TextsWithoutASecretAreShownWhole) {
  const test_support::ControlService ctrl("sp-ctrl");
  const std::string kReply = "user1976@example.com/path/x";
  ASSERT_EQ(plugin::ReloadPlugsJSONStr(
                foundation::Sprintf(R"([{"id":"sp-vars","type":"utils.app.vars",)"
                                    R"("conf":{"vars":{"keymap":"us","token_ttl":"60"}}},)"
                                    R"({"id":"sp-notify","type":"core.notify",)"
                                    R"("conf":{"reply":%q}}])",
                                    kReply))
                .count,
            2);
  EXPECT_EQ(foundation::MaskSecretValue("us 60 push refused"), "us 60 push refused");
  // Configurations are shown in debug mode only.
  const int debug = runtime::DebugMode();
  runtime::SetDebugMode(1);
  foundation::SuperValue changed = foundation::NewSVArray();
  ASSERT_GT(plugin::GetPlgChangedData(changed, "sp-notify"), 0);
  runtime::SetDebugMode(debug);
  const std::string conf = Unescaped(changed.ValueByIndex(0).StringByName("conf", ""));
  EXPECT_NE(conf.find(kReply), std::string::npos) << conf;
  const std::string workers = Page("/plug/status/workers");
  EXPECT_NE(workers.find("push"), std::string::npos) << workers;
  EXPECT_EQ(workers.find("***"), std::string::npos) << workers;
  (void)plugin::ReloadPlugsJSONStr(
      R"([{"id":"sp-vars","type":"NONE"},{"id":"sp-notify","type":"NONE"}])");
}

}  // namespace
