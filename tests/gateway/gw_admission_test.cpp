// Rover admission end to end: credentials, the authentication and report stand-ins, the topic
// handler relaying an upload by Debian's str2str to a str2str rover, and the status pages over
// the control service.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "../ntrip/proxy_peer.h"
#include "gateway/plg_caster_gw.h"
#include "gateway/plg_gw_mp_topic.h"
#include "gw_test_peers.h"
#include "net/serve_mux.h"
#include "ntrip/ntrip_request.h"
#include "plugin/plg_ctrl_service.h"
#include "plugin/plug_loader.h"
#include "plugin/relay_plugins.h"
#include "support/collector.h"
#include "support/eventually.h"
#include "support/listen_port.h"
#include "support/written_lines.h"

namespace gateway {
namespace {

using ntrip::testing::Str2Str;
using test_support::Eventually;
using test_support::Collector;
using testing::HttpStandIn;
using testing::Records;
using testing::Sock;

// The sentence ends in CR LF as a rover would send it. Tests that look for it inside a report cut
// those two characters off again.
std::string Gga(double lat, double lng) {
  gnss::NMEA g;
  g.InitNMEA0183();
  g.SetLat(lat);
  g.SetLng(lng);
  return g.Encode() + "\r\n";
}

// Takes text that is already Base64 and returns a whole header line with its CR LF, so a request
// is built by plain concatenation and still needs the blank line after it.
std::string Basic(std::string_view b64) { return "Authorization: Basic " + std::string(b64) + "\r\n"; }

// A mount-point handler that only counts the sessions registered at it.
class Quiet : public plugin::PlgBase, public ICasterGwMp {
 public:
  void OnNtripData(const CltSessionPtr&, const gnss::NMEA&) override {}
  // Registration and removal move the same counter in opposite directions, so zero means either
  // that nothing was registered or that each registration has been undone.
  void RegisterSession(const CltSessionPtr&) override { ++registered; }
  void UnRegisterSession(const CltSessionPtr&) override { --registered; }
  // Atomic because tests poll it while the gateway may be changing it from another thread.
  std::atomic<int> registered{0};
};

// Fixture that gives a test its own gateway on a loopback port, with one counting handler behind
// the mount points and, on demand, a hub for the gateway's links. Configure must run before the
// port or the gateway is used, and a test that links to the hub calls Hub() first.
class AdmissionTest : public ::testing::Test {
 protected:
  // The extra text is spliced in after the sourcetable object, inside the outer braces, so it is
  // either empty or starts with a comma, as in ,"ntripclt-auth-v0":"User:Pass". Each call replaces
  // gw with a new gateway; tests that call it in a loop close the old one first. A failed ASSERT
  // here leaves only this function, not the calling test.
  void Configure(const std::string& extra) {
    gw = std::make_shared<NtripCasterGW>();
    gw->SetPlugID("gw-adm");
    // The finder ignores the name it is asked for and returns the shared handler, which is why the
    // default plug-in can be called "any". It captures its own shared pointer, so the handler
    // lives as long as the finder does.
    gw->ConfigMpFinder([h = handler](std::string_view) { return runtime::ObjectPtr(h); });
    ASSERT_TRUE(gw->ReloadConf(foundation::NewSVObjectFromBufIfErrThenNew(
        R"({"addr":"127.0.0.1:0","sourcetable":{"default-mp-plugin":"any"})" + extra + "}")));
    // Port 0 lets the system pick a free port, so the real address is known only once the listener
    // is up. Reading the port before that would give nothing to connect to.
    ASSERT_TRUE(Eventually([&] { return !gw->ListenAddr().empty(); }));
    const std::string addr = gw->ListenAddr();
    port = test_support::PortOf(addr);
  }
  void TearDown() override {
    // The gateway is closed before the hub is taken away, because its links may still name the
    // hub. The pointer is null when a test never got as far as Configure.
    if (gw) (void)gw->Close();
    // The plug-in list is shared by the whole process and outlives the fixture, so the entry that
    // Hub() loaded is replaced here.
    if (hub_) (void)plugin::ReloadPlugsJSONStr(R"([{"id":"gw-adm-hub","type":"NONE"}])");
  }
  // The hub of a plug-in "gw-adm-hub" of the plug-in list, for the gateway's links to name.
  std::shared_ptr<runtime::SubscribeCenter> Hub() {
    // The hub is loaded on the first call and cached for later ones. If loading or the cast fails,
    // the test is marked failed, the pointer stays null and the next call tries again.
    if (!hub_) {
      EXPECT_TRUE(
          plugin::ReloadPlugsJSONStr(R"([{"id":"gw-adm-hub","type":"core.subscriber"}])").err);
      auto plg = std::dynamic_pointer_cast<plugin::PlgCoreSubscriber>(
          plugin::FindPluginByID("gw-adm-hub"));
      if (plg) hub_ = plg->GetSubscriber();
    }
    return hub_;
  }
  // One status page of the gateway, as the control service would ask for it.
  std::string Page(const std::string& query) {
    // The handler is called directly, with no connection in between: only the query is filled in,
    // without its question mark, and the body is read back from the writer.
    net::HttpRequest req;
    req.raw_query = query;
    net::HttpResponseWriter w;
    plugin::PlgHttpRec rec(&w, &req);
    (void)gw->OnHttpStatus(rec);
    return w.BodyText();
  }
  // Made once per test and handed to each gateway Configure builds, so its count carries over from
  // one gateway to the next.
  std::shared_ptr<Quiet> handler = std::make_shared<Quiet>();
  std::shared_ptr<NtripCasterGW> gw;
  std::uint16_t port = 0;

 private:
  // Stays null unless a test asks for the hub; TearDown uses that to decide whether there is an
  // entry to remove.
  std::shared_ptr<runtime::SubscribeCenter> hub_;
};

// Starts with a comma so that it can follow another setting in the text given to Configure.
constexpr std::string_view kTraceLink =
    R"(,"ntripclt-trace-o":{"id":"gw-adm-hub","topic":"trace"})";

TEST_F(AdmissionTest, FixedCredentialCases) {
  Configure(R"(,"ntripclt-auth-v0":"User:Pass")");
  struct Case {
    // Carries its own CR LF; the empty string therefore leaves a request line followed directly by
    // the blank line.
    std::string auth;  // the Authorization line, or none
    bool admitted;
  };
  // The rows separate the two halves of the comparison: a change of case is accepted in the name
  // and refused in the password, and one extra character after the right password is refused too.
  const std::vector<Case> cases = {
      {Basic("VXNlcjpQYXNz"), true},   // User:Pass
      {Basic("dXNlcjpQYXNz"), true},   // user:Pass: the name in any case
      {Basic("VXNlcjpwYXNz"), false},  // User:pass: the password exactly
      {Basic("VXNlcjpQYXNzeA=="), false},  // User:Passx
      {"", false},
      {Basic("!!!"), false},  // not Base64
  };
  for (const auto& c : cases) {
    Sock rover(port);
    rover.Write("GET /MP1 HTTP/1.0\r\n" + c.auth + "\r\n");
    if (c.admitted) {
      // An admitted connection stays open, so exactly the length of the reply is read instead of
      // waiting for the end of the stream.
      EXPECT_EQ(rover.ReadN(ntrip::kIcyOk.size()), ntrip::kIcyOk) << c.auth;
    } else {
      const std::string reply = rover.ReadAll();
      EXPECT_TRUE(reply.starts_with("HTTP/1.0 401 Unauthorized\r\n")) << c.auth << reply;
      // The refusal ends with the blank line, so no body follows its header.
      EXPECT_TRUE(reply.ends_with("\r\n\r\n")) << reply;
    }
  }
}

TEST_F(AdmissionTest, AuthenticationAndReportServices) {
  HttpStandIn auth(R"({"code":0,"traceflag":1})");
  HttpStandIn report(R"({"errcode":0})");
  // Both services are configured together: the first decides on admission and its reply also
  // carries the trace flag, the second receives the positions and the notice that the rover left.
  Configure(R"(,"ntripclt-auth-url":")" + auth.Url() + R"(","ntripclt-data-url":")" + report.Url() +
            R"(","ntripclt-data-min-interval":"100")");
  {
    // The inner scope ends the rover's connection at its closing brace, and that is what triggers
    // the third report awaited below.
    Sock rover(port);
    rover.Write("GET /MP1 HTTP/1.0\r\nUser-Agent: NTRIP t\r\n" + Basic("dTpw") + "\r\n");
    EXPECT_EQ(rover.ReadN(ntrip::kIcyOk.size()), ntrip::kIcyOk);
    ASSERT_EQ(gw->Sessions().size(), 1u);
    EXPECT_EQ(gw->Sessions().front()->TraceFlag(), 1);
    // Trace flag 1: every position is reported despite the long minimum interval.
    auto s = gw->Sessions().front();
    // One block at a time: each is sent once the gateway has taken the one before.
    for (const std::string& block : {std::string("no position here\r\n"), Gga(0, 0),
                                     Gga(30.5, 114.25) + Gga(31, 115), Gga(30.6, 114.35)}) {
      rover.Write(block);
      // Waiting for the block to become the last one received keeps two writes from being read as
      // one, which would change how many positions are found per block.
      ASSERT_TRUE(Eventually([&] { return s->LastRecv() == block; }));
    }
    // Four blocks give two reports. The plain text has no position, the one at 0, 0 is not
    // reported, and of the two sentences in the third block only 30.5, 114.25 is. The last block
    // adds 30.6, 114.35.
    ASSERT_TRUE(Eventually([&] { return report.Bodies().size() == 2; }));
    EXPECT_NE(s->LastWarning().find("]未处理数据:$GNGGA"), std::string::npos) << s->LastWarning();
  }
  // The third report is the one for the closed connection. The first two were already counted
  // above, so it is certain to be at index 2.
  ASSERT_TRUE(Eventually([&] { return report.Bodies().size() == 3; }));
  const auto bodies = report.Bodies();
  // Reports run up to five at once, so the two positions may arrive in either order.
  for (const std::string& gga : {Gga(30.5, 114.25), Gga(30.6, 114.35)}) {
    const std::string want = R"(","clientid":"u","recvbytes":)";
    // The report holds the sentence without its line end, hence the size less two. State 0 marks a
    // position here, while the report for the departure has state 1.
    const std::string data = R"("data":")" + gga.substr(0, gga.size() - 2) + R"(","state":0})";
    // Only the first two bodies are searched, and each position must match exactly one of them, so
    // a position reported twice fails as surely as a missing one.
    EXPECT_EQ(std::count_if(bodies.begin(), bodies.begin() + 2,
                            [&](const std::string& b) {
                              return b.starts_with(R"({"sessionid":")") && b.find(want) != std::string::npos &&
                                     b.find(data) != std::string::npos;
                            }),
              1) << gga << bodies[0] << bodies[1];
  }
  EXPECT_NE(bodies[2].find(R"("state":1,"timestamp":)"), std::string::npos) << bodies[2];
  EXPECT_NE(bodies[2].find(R"("disinfo":)"), std::string::npos) << bodies[2];
  // The login record: keys in order, the credential once in "pass", no Authorization line.
  const auto login = auth.Bodies();
  ASSERT_EQ(login.size(), 1u);
  EXPECT_TRUE(login[0].starts_with(R"({"starttimeunix":)")) << login[0];
  EXPECT_NE(login[0].find(R"("clientid":"u","pass":"p","reqservice":"MP1","fromip":)"), std::string::npos);
  // In this raw string the \r\n pairs are JSON escapes, matched as the characters the body
  // carries. The User-Agent line runs straight into the blank line, which shows that the
  // Authorization line was cut out and the rest of the head kept.
  EXPECT_NE(login[0].find(R"("gwid":"","logindata":"GET /MP1 HTTP/1.0\r\nUser-Agent: NTRIP t\r\n\r\n"})"), std::string::npos) << login[0];
  EXPECT_EQ(login[0].find("dTpw"), std::string::npos) << login[0];
}

TEST_F(AdmissionTest, ServiceRefusalsAndReportDrop) {
  struct Case {
    std::string auth_reply, report_reply;
    // For a refused rover the reason only labels a failure, as the reply is checked for its status
    // line alone. For the admitted one it is compared with the connection's disconnect text.
    std::string reason;  // empty: admitted and kept
  };
  // The second row has no "code" at all and must be refused like an explicit non-zero one. The
  // third passes the check and is dropped later, by the answer to its first report.
  const std::vector<Case> cases = {
      {R"({"code":1,"msg":"expired"})", R"({})", "认证失败:expired"},
      {R"({"msg":"only"})", R"({})", "认证失败:only"},
      {R"({"code":0})", R"({"errcode":102,"msg":"elsewhere"})", "认证服务请求断线:elsewhere"},
  };
  for (const auto& c : cases) {
    HttpStandIn auth(c.auth_reply);
    HttpStandIn report(c.report_reply);
    Configure(R"(,"ntripclt-auth-url":")" + auth.Url() + R"(","ntripclt-data-url":")" + report.Url() + "\"");
    Sock rover(port);
    rover.Write("GET /MP1 HTTP/1.0\r\n" + Basic("dTpw") + "\r\n");
    // The report reply picks the branch: only the row with errcode 102 gets as far as being
    // admitted.
    if (c.report_reply.find("102") != std::string::npos) {
      EXPECT_EQ(rover.ReadN(ntrip::kIcyOk.size()), ntrip::kIcyOk);
      ASSERT_EQ(gw->Sessions().size(), 1u);
      // The connection is locked before the drop so that the object outlives its session and can
      // still be asked for the reason.
      auto conn = gw->Sessions().front()->Conn().lock();
      ASSERT_TRUE(conn);
      // This position causes a report, and the 102 in its answer makes the gateway end the
      // connection. The rover gets no further bytes, so the read that follows is empty.
      rover.Write(Gga(30.5, 114.25));
      EXPECT_EQ(rover.ReadAll(), "");
      EXPECT_EQ(conn->GetDisInfo(), c.reason);
    } else {
      EXPECT_TRUE(rover.ReadAll().starts_with("HTTP/1.0 401 Unauthorized\r\n")) << c.reason;
    }
    (void)gw->Close();
  }
}

TEST_F(AdmissionTest, TraceRecordsOfTheCheckAndOfEveryBlockTheRoverSends) {
  Records trace;
  // Subscribed before the rover connects, since the record of its check is published during
  // admission and would otherwise be missed.
  Hub()->SubscribeChannel("trace", std::any(std::string("adm-test")), trace.Callback());
  HttpStandIn auth(R"({"code":0})");
  Configure(R"(,"ntripclt-auth-url":")" + auth.Url() + "\"" + std::string(kTraceLink));
  Sock rover(port);
  rover.Write("GET /MP1 HTTP/1.0\r\nUser-Agent: NTRIP t\r\n" + Basic("dTpw") + "\r\n");
  EXPECT_EQ(rover.ReadN(ntrip::kIcyOk.size()), ntrip::kIcyOk);
  ASSERT_TRUE(Eventually([&] { return trace.Texts().size() == 1; }));
  ASSERT_EQ(gw->Sessions().size(), 1u);
  auto s = gw->Sessions().front();
  const std::string sid = s->GetSessionID();
  // The login record without its secrets, then the answer and the outcome.
  const std::string check = trace.Texts()[0];
  EXPECT_TRUE(check.starts_with(R"({"starttimeunix":)")) << check;
  EXPECT_NE(check.find(R"("sessionid":")" + sid +
                       R"(","clientid":"u","reqservice":"MP1","fromip":"127.0.0.1:)"),
            std::string::npos)
      << check;
  // The service's answer is embedded as it came, under "resp". Action 0 marks the record of a
  // check; the records of data blocks below carry action 1.
  EXPECT_TRUE(check.ends_with(R"("gwid":"","resp":{"code":0},"action":0,"code":-1})")) << check;
  EXPECT_EQ(check.find("pass"), std::string::npos) << check;
  EXPECT_EQ(check.find("logindata"), std::string::npos) << check;

  // One record per block, its credential line left out; the trace id once a handler set it.
  struct Step {
    // Here data is the text expected in the record, which differs from the block when a credential
    // line was removed, and an empty traceid means none has been set yet.
    std::string block, data, traceid;
  };
  const std::vector<Step> steps = {
      {"no position\r\n", "no position\r\n", ""},
      {"Authorization: Basic dTpw\r\nhello\r\n", "hello\r\n", "req-7"},
  };
  // A negative value means there is no earlier record to compare with. The first total also
  // includes the request head, so only differences between records are checked.
  std::int64_t recv_before = -1;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!steps[i].traceid.empty()) {
      const foundation::Var id(steps[i].traceid);
      // Action 10 with one argument sets the session's trace id, as the record that follows shows.
      // It has to run before the write, because the record is built when the block arrives.
      ASSERT_TRUE(s->OperaAction(10, std::span(&id, 1)));
    }
    rover.Write(steps[i].block);
    // Record 0 belongs to the check, so step i produces record i + 1 and the list then holds i +
    // 2: the first step waits for two records and reads index 1.
    ASSERT_TRUE(Eventually([&] { return trace.Texts().size() == i + 2; }));
    const auto r = foundation::NewSVFromBuf(trace.Texts()[i + 1]);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->AsInt64("action", -1), 1);
    EXPECT_EQ(r->StringByName("sessionid", ""), sid);
    EXPECT_EQ(r->StringByName("reqservice", ""), "MP1");
    EXPECT_EQ(r->StringByName("clientid", ""), "u");
    EXPECT_EQ(r->StringByName("data", ""), steps[i].data);
    // The fallback "?" tells a missing key from an empty one: in the first step the key must be
    // there with an empty value.
    EXPECT_EQ(r->StringByName("traceid", "?"), steps[i].traceid);
    EXPECT_GE(r->AsInt64("sendbytes", -1), static_cast<std::int64_t>(ntrip::kIcyOk.size()));
    const std::int64_t recv = r->AsInt64("recvbytes", -1);
    if (recv_before >= 0) {
      // The byte count covers the block as received, including the Authorization line that is left
      // out of "data".
      EXPECT_EQ(recv - recv_before, static_cast<std::int64_t>(steps[i].block.size()));
    }
    recv_before = recv;
  }
}

TEST_F(AdmissionTest, FailedAuthenticationCallRefusesTheRoverAndIsTraced) {
  Records trace;
  Hub()->SubscribeChannel("trace", std::any(std::string("adm-test")), trace.Callback());
  // This service does answer, but with an HTTP error, which must count as a failed call and not as
  // a refusal.
  ntrip::testing::HttpStandIn not_found(ntrip::testing::HttpStandIn::Json("", "404 Not Found"));
  HttpStandIn refusing(R"({"code":1,"msg":"expired"})");
  struct Case {
    std::string name, url;
    bool call_failed;  // else the service answered with a refusal
  };
  const std::vector<Case> cases = {
      {"service down", "http://127.0.0.1:" + std::to_string(ntrip::testing::FreePort()) + "/svc",
       true},
      {"error reply", not_found.Url(), true},
      {"refusal", refusing.Url(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::WrittenLines log;
    Configure(R"(,"ntripclt-auth-url":")" + c.url + "\"" + std::string(kTraceLink));
    // The subscription lasts through the whole loop and the records add up, so each row looks for
    // one more than it started with.
    const std::size_t before = trace.Texts().size();
    Sock rover(port);
    rover.Write("GET /MP1 HTTP/1.0\r\n" + Basic("dTpw") + "\r\n");
    const std::string reply = rover.ReadAll();
    EXPECT_TRUE(reply.starts_with("HTTP/1.0 401 Unauthorized\r\n")) << reply;
    EXPECT_TRUE(gw->Sessions().empty());
    ASSERT_TRUE(Eventually([&] { return trace.Texts().size() == before + 1; }));
    const auto r = foundation::NewSVFromBuf(trace.Texts().back());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->AsInt64("action", -1), 0);
    // The fallback of 0 differs from the expected value, so a record without the key fails as
    // well.
    EXPECT_EQ(r->AsInt64("code", 0), -1);
    if (c.call_failed) {
      // The error text is taken from the record and then looked for in the log, so both must tell
      // the same cause without the test fixing its wording.
      const std::string msg = r->StringByName("msg", "");
      EXPECT_FALSE(msg.empty());
      EXPECT_FALSE(r->Exists("resp"));
      EXPECT_GT(log.Count("[u]请求数据源(MP1)认证出现异常:" + msg), 0) << msg;
    } else {
      EXPECT_FALSE(r->Exists("msg"));
      // When the service did answer, its message stays nested in "resp" and the record has no
      // "msg" of its own. That is how a reader tells a refusal from a failed call.
      EXPECT_EQ(r->ValueByName("resp").StringByName("msg", ""), "expired");
    }
    (void)gw->Close();
  }
}

TEST_F(AdmissionTest, RecordOnTheSessionStatusLinkDropsTheRoverItNames) {
  auto hub = Hub();
  Configure(R"(,"session-status-recv":{"id":"gw-adm-hub","topic":"logins"})");
  auto admit = [&](Sock& s) {
    s.Write("GET /MP1 HTTP/1.0\r\n" + Basic("dTpw") + "\r\n");
    EXPECT_EQ(s.ReadN(ntrip::kIcyOk.size()), ntrip::kIcyOk);
  };
  Sock named(port);
  admit(named);
  // The second rover connects only after this, so the front session is certain to be the one to be
  // dropped.
  ASSERT_TRUE(Eventually([&] { return gw->Sessions().size() == 1; }));
  const std::string sid = gw->Sessions().front()->GetSessionID();
  auto conn = gw->Sessions().front()->Conn().lock();
  ASSERT_TRUE(conn);
  Sock other(port);
  admit(other);
  ASSERT_TRUE(Eventually([&] { return gw->Sessions().size() == 2; }));
  // Data that is not a record, a record without a session id and one naming nobody drop no
  // one; they are delivered in order ahead of the record that names the first rover.
  const auto record = [](const std::string& json) {
    return std::any(*foundation::NewSVFromBuf(json));
  };
  for (const std::any& data :
       {std::any(net::MakeTcpBlock(R"({"sessionid":")" + sid + "\"}")),
        record(R"({"id":")" + sid + "\"}"), record(R"({"sessionid":"nobody"})"),
        record(R"({"sessionid":")" + sid + "\"}")}) {
    hub->DispatchData("logins", {}, data, {});
  }
  EXPECT_EQ(named.ReadAll(), "");
  ASSERT_TRUE(Eventually([&] { return gw->Sessions().size() == 1; }));
  // One session left is not enough, as the wrong rover could have been dropped; the survivor must
  // have another id.
  EXPECT_NE(gw->Sessions().front()->GetSessionID(), sid);
  EXPECT_EQ(conn->GetDisInfo(), "用户在其他地方登陆");
}

TEST_F(AdmissionTest, HubAuthenticationGroupAndWarningPages) {
  HttpStandIn svr_auth(R"({"code":0})"), clt_auth(R"({"code":0})");
  // Separate services for uploads and rovers let one check be held while the other group stays
  // idle.
  Configure(R"(,"ntripclt-auth-url":")" + clt_auth.Url() + R"(","ntripsvr-auth-url":")" +
            svr_auth.Url() + "\"");
  EXPECT_EQ(Page("type=4"), "") << "no topic yet";
  EXPECT_EQ(Page("type=7"), "") << "no warning yet";
  // A check held shows as a running task in its own group only.
  struct Held {
    HttpStandIn& service;
    std::string request, page, group, other_page;
  };
  const Held held[] = {
      {svr_auth, "SOURCE pw /UP1\r\n\r\n", "type=5", "gw-adm_ntripsvr_auth", "type=6"},
      {clt_auth, "GET /MP1 HTTP/1.0\r\n" + Basic("dTpw") + "\r\n", "type=6", "gw-adm_ntripclt_auth",
       "type=5"},
  };
  // Keeps the sockets open beyond their loop pass; if the first upload had closed, the later one
  // would have nobody to push out.
  std::vector<std::unique_ptr<Sock>> peers;  // the upload stays for the push-out below
  for (const auto& h : held) {
    SCOPED_TRACE(h.page);
    // The hold comes before the request, otherwise the answer could arrive before the page is read
    // and no running task would be seen.
    h.service.Hold();
    peers.push_back(std::make_unique<Sock>(port));
    peers.back()->Write(h.request);
    // Once the service has the request, the check is certain to be running, so the pages can be
    // read without polling.
    ASSERT_TRUE(h.service.WaitRequests(1));
    EXPECT_NE(Page(h.page).find("id: " + h.group), std::string::npos) << Page(h.page);
    EXPECT_NE(Page(h.page).find("work: 1/3(max)"), std::string::npos) << Page(h.page);
    EXPECT_EQ(Page(h.other_page).find("work: 1/3(max)"), std::string::npos) << Page(h.other_page);
    h.service.Release();
    EXPECT_EQ(peers.back()->ReadN(ntrip::kIcyOk.size()), ntrip::kIcyOk);
    // The reply leaves from inside the check's task, which counts itself out only after: the
    // next row looks at this group as an idle one.
    EXPECT_TRUE(Eventually([&] {
      return Page(h.page).find("work: 0/3(max)") != std::string::npos;
    })) << Page(h.page);
  }

  // A second upload on the mount point pushes the first out: the warning page lists it.
  Sock second(port);
  second.Write("SOURCE pw /UP1\r\n\r\n");
  EXPECT_EQ(second.ReadN(ntrip::kIcyOk.size()), ntrip::kIcyOk);
  // Read once, without waiting: the warning must already be recorded when the new upload gets its
  // reply.
  const std::string warnings = Page("type=7");
  EXPECT_TRUE(warnings.starts_with("1 [")) << warnings;
  EXPECT_NE(warnings.find("[UP1]被新的连接["), std::string::npos) << warnings;
  EXPECT_TRUE(warnings.ends_with("挤下线\r\n")) << warnings;

  // A subscriber of the upload: its topic's details and the hub's delivery counts.
  std::atomic<int> delivered{0};
  // The last item given here, "pages-test", identifies the subscriber and must be the same when it
  // is removed at the end.
  gw->GetSubscriber()->SubscribeChannel("UP1", std::any(std::string("pages-test")),
                                        [&](const std::any&, const std::string&, const std::any&,
                                            const std::any&, const std::any&, bool&) {
                                          ++delivered;
                                          return true;
                                        });
  // One write gives one delivery, which is what the push:1 and pop:1 counts on the hub page rest
  // on.
  second.Write("data");
  ASSERT_TRUE(Eventually([&] { return delivered.load() == 1; }));
  EXPECT_TRUE(Page("type=4").starts_with("id:\tUP1\r\nsub-n:\t1\r\n")) << Page("type=4");
  const std::string hub = Page("type=3");
  EXPECT_TRUE(hub.starts_with("task status:\r\n")) << hub;
  EXPECT_NE(hub.find("任务计数:push:1, pop:1,"), std::string::npos) << hub;
  // The callback refers to a local counter while the gateway lives on until TearDown, so the
  // subscription must end before this function does.
  gw->GetSubscriber()->UnsubscribeChannel("UP1", std::any(std::string("pages-test")));
}

TEST_F(AdmissionTest, PeerLeavingDuringAuthenticationIsNeverAdmitted) {
  HttpStandIn auth(R"({"code":0})");
  Configure(R"(,"ntripclt-auth-url":")" + auth.Url() + R"(","ntripsvr-auth-url":")" + auth.Url() + "\"");
  auto caster = gw->Caster();
  Sock live(port);
  live.Write("SOURCE pw /MP1\r\n\r\n");
  // This upload has to be in place first: the next peer asks for the same mount point, and
  // admitting it after it left would push this one out.
  EXPECT_EQ(live.ReadN(ntrip::kIcyOk.size()), ntrip::kIcyOk);
  // Each peer leaves while its check is held, and is gone before the answer admits it.
  for (const std::string& request : {std::string("SOURCE pw /MP1\r\n\r\n"),
                                    "GET /MP1 HTTP/1.0\r\n" + Basic("dTpw") + "\r\n"}) {
    SCOPED_TRACE(request);
    ASSERT_TRUE(ntrip::testing::LeaveWhileChecked(auth, *caster, port, request));
  }
  EXPECT_TRUE(gw->Sessions().empty()) << "the ghost rover has no session";
  EXPECT_EQ(handler->registered.load(), 0);
  auto rec = gw->GetNtripDC().FindPojo("MP1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->ConnN(), 1) << "the live upload was not pushed out";
  live.Write("data");
  // Four bytes is exactly "data", so the record is still fed by the live upload and by nothing
  // else.
  ASSERT_TRUE(Eventually([&] { return rec->TotalSize() == 4; }));
  Sock rover(port);
  rover.Write("GET /MP1 HTTP/1.0\r\n" + Basic("dTpw") + "\r\n");
  EXPECT_EQ(rover.ReadN(ntrip::kIcyOk.size()), ntrip::kIcyOk);
  // Registered right after the reply is queued, so that no data can go ahead of the reply.
  EXPECT_TRUE(Eventually([&] { return handler->registered.load() == 1; }));
  rover.Close();
  ASSERT_TRUE(Eventually([&] { return gw->Sessions().empty(); }));
  // Read without polling, so the handler must have been told of the departure by the time the
  // session list is empty.
  EXPECT_EQ(handler->registered.load(), 0);
}

TEST_F(AdmissionTest, UploadGetsTheHeartbeatOnTheDataCentreTimer) {
  Configure(R"(,"ntripsvr-def-heartinterval":"1")");
  ASSERT_TRUE(gw->GetNtripDC().TickStarted()) << "the gateway starts its records' timer";
  // Must follow the check above, which would otherwise be satisfied by the timer the test starts
  // itself.
  gw->GetNtripDC().StartTick(std::chrono::milliseconds(200));  // the 10 s period, shortened
  Sock svr(port);
  svr.Write("SOURCE pw /MP1\r\n\r\n");
  EXPECT_EQ(svr.ReadN(ntrip::kIcyOk.size()), ntrip::kIcyOk);
  EXPECT_EQ(svr.ReadN(4), "PING");
  auto rec = gw->GetNtripDC().FindPojo("MP1");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(Eventually([&] { return rec->SendHeartCnt() >= 1; }));  // counted once sent
}

TEST_F(AdmissionTest, RoverThatDoesNotReadHoldsUpNoDeliveringThread) {
  Configure("");
  Sock stalled(port);
  stalled.Write("GET /MP1 HTTP/1.0\r\n" + Basic("dTpw") + "\r\n");
  EXPECT_EQ(stalled.ReadN(ntrip::kIcyOk.size()), ntrip::kIcyOk);
  ASSERT_TRUE(Eventually([&] { return gw->Sessions().size() == 1; }));
  auto s = gw->Sessions().front();
  // Far more than the socket buffers of a rover that reads nothing hold.
  const auto block = net::MakeTcpBlock(std::string(64 * 1024, 'x'));
  std::atomic<bool> done{false};
  // The thread is joined when it goes out of scope, before the flag and the block it uses are
  // destroyed, as those were declared earlier.
  std::jthread deliver([&] {
    // 512 blocks of 64 KiB make 32 MiB for a rover that has read only its reply.
    for (int i = 0; i < 512; ++i) s->OnRecvMpSrc(block);
    done = true;
  });
  EXPECT_TRUE(Eventually([&] { return done.load(); }, std::chrono::seconds(5)))
      << "a delivery waited for the rover";
  // Needed before the join at the end of the scope: if a delivery did block, closing the socket
  // lets the thread finish and the test report its failure instead of hanging.
  stalled.Close();  // ends a write that waits
}

// The loader brings up the control service, the gateway and its topic handler as a plug-in list.
TEST(GatewayEndToEnd, Str2StrUploadReachesAStr2StrRoverThroughTheTopicHandler) {
  ASSERT_TRUE(Str2Str::Installed()) << "str2str is not installed at " << Str2Str::kPath;
  ASSERT_EQ(plugin::ReloadPlugsJSONStr(R"([
    {"id":"e2e-ctrl","type":"net.http.plgctrl","conf":{"addr":"127.0.0.1:0"}},
    {"id":"e2e-gw","type":"ntrip.caster.gw","conf":{"addr":"127.0.0.1:0","ntripclt-auth-v0":"User:Pass",
      "sourcetable":{"list":[{"id":"MP1","mp-plugin":"e2e-topic","nmea":0}]}}},
    {"id":"e2e-topic","type":"ntrip.caster.gw.mp.src","conf":{"default-ex":"e2e-gw","list":{"MP1":"MP1","MP2":{"ex":"e2e-gw"}}}}
  ])").count, 3);
  auto gw = std::dynamic_pointer_cast<NtripCasterGW>(plugin::FindPluginByID("e2e-gw"));
  auto topic = std::dynamic_pointer_cast<NtripCasterGWMpSrc>(plugin::FindPluginByID("e2e-topic"));
  auto ctrl = std::dynamic_pointer_cast<plugin::NetHttpPlgCtrl>(plugin::FindPluginByID("e2e-ctrl"));
  ASSERT_TRUE(gw && topic && ctrl);
  // The short form of an entry gives only the second part of the pair and leaves the first empty;
  // the object form used for MP2 does the reverse.
  EXPECT_EQ(topic->Entry("MP1"), std::make_pair(std::string(), std::string("MP1")));
  EXPECT_EQ(topic->Entry("MP2"), std::make_pair(std::string("e2e-gw"), std::string()));
  ASSERT_TRUE(Eventually([&] { return !gw->ListenAddr().empty() && ctrl->Port() != 0; }));
  const std::string caster = gw->ListenAddr();

  Str2Str rover({"-in", "ntrip://User:Pass@" + caster + "/MP1", "-p", "30.5", "114.25", "20", "-n", "1000",
                 "-out", "tcpsvr://:{L0}"});
  // The rover's session must exist before data is sent, or the first bytes would have no receiver.
  ASSERT_TRUE(Eventually([&] { return gw->Sessions().size() == 1; }));
  Collector got(rover.Port());
  Str2Str server({"-in", "tcpsvr://:{L0}", "-out", "ntrips://:pw@" + caster + "/MP1"});
  Collector feed(server.Port());
  // The filler is repeated until some of it comes out at the far end, which proves that each link
  // of the chain is connected before the payload is sent once.
  ASSERT_TRUE(Eventually([&] {
    feed.Write("x");
    return !got.Got().empty();
  }));
  const std::string up = ntrip::testing::StreamBytes(5000);
  feed.Write(up);
  ASSERT_TRUE(Eventually([&] { return got.Got().ends_with(up); }));
  std::string rest = got.Got();
  // Strips line ends and filler from the front only. This relies on the payload not starting with
  // CR, LF or x; the comparison that follows then shows that it arrived whole and unmixed.
  rest.erase(0, rest.find_first_not_of("\r\nx"));
  EXPECT_EQ(rest, up);

  // One plain HTTP/1.0 request per page; the body is what follows the header.
  const auto page = [&](const std::string& q) {
    Sock http(ctrl->Port());
    http.Write("GET /plug/e2e-gw/status" + q + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string reply = http.ReadAll();
    const auto head = reply.find("\r\n\r\n");
    // A reply without a complete header becomes an empty string. A search for something that must
    // be absent would pass on that, so such checks stand next to one for text that must be
    // present.
    return head == std::string::npos ? std::string() : reply.substr(head + 4);
  };
  const std::string sid = gw->Sessions().front()->GetSessionID();
  const std::string net = page("?type=99");
  EXPECT_NE(net.find("[ntripclt_auth_v0]"), std::string::npos);
  EXPECT_EQ(net.find("Pass"), std::string::npos) << "the credential is never shown";
  const std::string conns = page("?type=10&json=1");
  EXPECT_NE(conns.find("SOURCE ***"), std::string::npos) << conns;
  EXPECT_EQ(conns.find(" pw"), std::string::npos) << conns;
  EXPECT_EQ(conns.find("Authorization"), std::string::npos) << conns;
  const std::string sessions = page("?type=9&json=1&search=MP1");
  EXPECT_NE(sessions.find(R"("sessionid":")" + sid + R"(","user":"User","service":"MP1","from":"")"),
            std::string::npos) << sessions;
  EXPECT_NE(page("?type=2&json=1&id=User").find(R"("service":"MP1")"), std::string::npos);
  EXPECT_NE(page("?type=1&json=1").find(R"({"sn":1,)"), std::string::npos);
  EXPECT_EQ(page("?type=8&id=nobody&flag=2"), "[nobody]not found!!");
  EXPECT_EQ(page("?type=8&id=" + sid + "&flag=2"), "[" + sid + "]traceflag :2!!");
  EXPECT_EQ(gw->Sessions().front()->TraceFlag(), 2);
  // The switch changes state: a peer off the loopback interface is refused it, from the head
  // and again at the mux, and the flag stays.
  net::HttpRequest remote;
  remote.method = "GET";
  remote.path = "/plug/e2e-gw/status";
  // The flag asked for, 0, differs from the 2 set just before, so a change that got through would
  // show.
  remote.raw_query = "type=8&id=" + sid + "&flag=0";
  remote.target = remote.path + "?" + remote.raw_query;
  // The address is set by hand because requests sent through page() come from loopback and would
  // be let in.
  remote.remote_addr = "192.0.2.7:40000";
  remote.guard = ctrl->Guard();
  net::HttpResponseWriter head_reply;
  std::uint64_t limit = 1 << 20;
  EXPECT_FALSE(net::DefaultProjHttpServeMux().AdmitHead(head_reply, remote, limit, limit));
  EXPECT_EQ(head_reply.Status(), 403);
  // A fresh writer, so that the 403 read next comes from the mux and is not left over from the
  // check of the head.
  net::HttpResponseWriter reply;
  net::DefaultProjHttpServeMux().ServeHTTP(reply, remote);
  EXPECT_EQ(reply.Status(), 403);
  EXPECT_EQ(gw->Sessions().front()->TraceFlag(), 2);
  const std::string index = page("");
  EXPECT_NE(index.find(R"(<div><a href="status?type=99">status</a></div><div><a href="status?type=2&id=HB">ntripclt</a></div>)"),
            std::string::npos) << index;
  // The plug-in list outlives the test, so all three are taken out again: the topic handler first,
  // then the gateway it feeds from, then the control service.
  EXPECT_EQ(plugin::ReloadPlugsJSONStr(R"([{"id":"e2e-topic","type":"NONE"},{"id":"e2e-gw","type":"NONE"},
                                          {"id":"e2e-ctrl","type":"NONE"}])").count, 3);
}

}  // namespace
}  // namespace gateway
