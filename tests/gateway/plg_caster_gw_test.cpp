#include "gateway/plg_caster_gw.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "../ntrip/proxy_peer.h"
#include "../runtime/test_gate.h"
#include "gw_test_peers.h"
#include "ntrip/ntrip_request.h"
#include "support/collector.h"
#include "support/eventually.h"
#include "support/listen_port.h"
#include "support/log_folder.h"
#include "support/temp_dir.h"

namespace gateway {
namespace {

using ntrip::testing::Str2Str;
using test_support::Eventually;
using test_support::Collector;
using testing::HttpStandIn;
using testing::Sock;

// A handler that greets every session it is given through the session's own write path and
// remembers what it saw.
class FakeHandler : public plugin::PlgBase, public ICasterGwMp {
 public:
  void OnNtripData(const CltSessionPtr&, const gnss::NMEA& nmea) override {
    std::lock_guard lk(mu);
    positions.push_back(nmea.NMEAStr);
  }
  void RegisterSession(const CltSessionPtr& s) override {
    {
      std::lock_guard lk(mu);
      registered.push_back(s);
    }
    s->OnRecvMpSrc(net::MakeTcpBlock("hello " + s->GetNtripClt()));
  }
  void UnRegisterSession(const CltSessionPtr& s) override {
    if (on_unregister) on_unregister();
    std::lock_guard lk(mu);
    unregistered.push_back(s->GetSessionID());
  }
  std::function<void()> on_unregister;  // set while no session can leave
  std::mutex mu;
  std::vector<CltSessionPtr> registered;
  std::vector<std::string> unregistered;
  std::vector<std::string> positions;
};

using test_support::TempDir;

std::string Gga(double lat, double lng) {
  gnss::NMEA g;
  g.InitNMEA0183();
  g.SetLat(lat);
  g.SetLng(lng);
  return g.Encode() + "\r\n";
}

class GatewayTest : public ::testing::Test {
 protected:
  void Configure(const std::string& extra, bool with_handler = true,
                 const std::string& list = R"([{"id":"MP1","nmea":0}])") {
    gw = made ? std::exchange(made, nullptr) : std::make_shared<NtripCasterGW>();
    gw->SetPlugID("gw-test");
    if (with_handler) {
      gw->ConfigMpFinder([h = handler](std::string_view id) {
        return id == "fake" ? runtime::ObjectPtr(h) : runtime::ObjectPtr();
      });
    } else {
      gw->ConfigMpFinder([](std::string_view) { return runtime::ObjectPtr(); });
    }
    gw->ConfigTraceInterval(std::chrono::milliseconds(300));
    ASSERT_TRUE(gw->ReloadConf(foundation::NewSVObjectFromBufIfErrThenNew(
        R"({"addr":"127.0.0.1:0","sourcetable":{"default-mp-plugin":"fake","list":)" + list + "}" + extra +
        "}")));
    ASSERT_TRUE(Eventually([&] { return !gw->ListenAddr().empty(); }));
    const std::string addr = gw->ListenAddr();
    port = test_support::PortOf(addr);
  }
  void TearDown() override {
    if (gw) (void)gw->Close();
  }
  std::string Caster() const { return "127.0.0.1:" + std::to_string(port); }
  int Rovers() { return gw->Caster()->NtripCltOnlineCnt.load(); }

  std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>();
  std::shared_ptr<NtripCasterGW> gw;
  std::shared_ptr<NtripCasterGW> made;  // taken by the next Configure instead of a new gateway
  std::uint16_t port = 0;
};

TEST(GatewayRules, TimeOutRule) {
  struct Case {
    std::uint8_t type;
    double recv_idle, send_idle;
    int nmea;
    bool out;
  };
  const Case cases[] = {
      {0, 30, 0, -1, false}, {0, 31, 0, -1, true},
      {1, 59, 100, -1, false}, {1, 61, 0, -1, true},
      {2, 100, 59, 0, false},  {2, 0, 61, 0, true},
      {2, 61, 0, 1, true},     {2, 61, 0, -1, false}, {2, 59, 59, 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GwConnTimedOut(c.type, c.recv_idle, c.send_idle, c.nmea), c.out)
        << int{c.type} << " " << c.recv_idle << " " << c.send_idle << " " << c.nmea;
  }
}

TEST(GatewayRules, FixedCredential) {
  struct Case {
    const char *fixed, *user, *pass;
    bool ok;
  };
  const Case cases[] = {
      {"Rover:Secret", "rover", "Secret", true},  {"Rover:Secret", "ROVER", "Secret", true},
      {"Rover:Secret", "rover", "secret", false}, {"Rover:Secret", "rover", "Secret1", false},
      {"Rover:Secret", "rover", "Secre", false},  {"Rover:Secret", "", "", false},
      {":", "", "", true},                        {"Rover", "Rover", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FixedCredentialMatches(c.fixed, c.user, c.pass), c.ok) << c.fixed << " " << c.user << ":" << c.pass;
  }
}

TEST_F(GatewayTest, TimeOutRuleOverAFakeClock) {
  Configure("", true, R"([{"id":"MP1","nmea":0},{"id":"NM","nmea":1}])");
  struct Clock {
    std::mutex mu;
    foundation::Time now = foundation::Now();
  };
  auto clock = std::make_shared<Clock>();
  gw->Caster()->ConfigClock([clock] {
    std::lock_guard lk(clock->mu);
    return clock->now;
  });
  Collector idle(port);             // never identifies itself
  Collector quiet_nmea(port);       // rover on a mount point that wants positions
  quiet_nmea.Write("GET /NM HTTP/1.0\r\n\r\n");
  Collector plain(port);            // rover on a mount point that does not
  plain.Write("GET /MP1 HTTP/1.0\r\n\r\n");
  Sock svr(port);
  svr.Write("SOURCE pw /UP\r\n\r\n");
  EXPECT_EQ(svr.ReadN(ntrip::kIcyOk.size()), ntrip::kIcyOk);
  ASSERT_TRUE(Eventually([&] { return Rovers() == 2 && gw->Caster()->OnlineNum() == 4; }));
  auto advance = [&](int s) {
    std::lock_guard lk(clock->mu);
    clock->now = clock->now.Add(std::chrono::seconds(s));
  };
  advance(31);
  gw->Caster()->CheckKickOut();
  EXPECT_TRUE(Eventually([&] { return idle.Closed(); }));
  EXPECT_FALSE(quiet_nmea.Closed());
  // Data keeps flowing to both rovers; only the silent one on the nmea mount point goes.
  advance(30);
  for (const auto& s : gw->Sessions()) s->OnRecvMpSrc(net::MakeTcpBlock("data"));
  gw->Caster()->CheckKickOut();
  EXPECT_TRUE(Eventually([&] { return quiet_nmea.Closed(); }));
  EXPECT_EQ(svr.ReadAll(), "") << "the silent server is dropped too";
  EXPECT_FALSE(plain.Closed());
}

// A source's mount-point name, its agent and a rover's request reach the gateway's log escaped,
// one line to each record.
TEST_F(GatewayTest, PeerNamesAndRequestsAreLoggedAsOneLineEach) {
  test_support::LogFolder logs;
  Configure(R"(,"debugmode":1)");
  const std::string hostile = "\x1b[2J\xff\x7f北京";
  const std::string shown = "\\x1b[2J\\xff\\x7f北京";
  Sock svr(port);
  svr.Write("SOURCE pw /UP" + hostile + "\r\nSource-Agent: A" + hostile + "\r\n\r\n");
  ASSERT_EQ(svr.ReadN(ntrip::kIcyOk.size()), ntrip::kIcyOk);
  Collector rover(port);
  rover.Write("GET /MP1" + hostile + " HTTP/1.0\r\nUser-Agent: R" + hostile + "\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return !rover.Got().empty(); }));
  (void)gw->Close();
  gw.reset();
  const auto files = logs.Files();
  ASSERT_TRUE(files.contains("app-gw-test.log"));
  for (const auto& [name, bytes] : files) EXPECT_EQ(test_support::LogFileFault(bytes), "") << name;
  const std::string& log = files.at("app-gw-test.log");
  EXPECT_NE(log.find("[UP" + shown + "]"), std::string::npos) << "the connect line";
  EXPECT_NE(log.find("Source-Agent: A" + shown + "\\r\\n"), std::string::npos);
  EXPECT_NE(log.find("GET /MP1" + shown + " HTTP/1.0\\r\\nUser-Agent: R" + shown),
            std::string::npos);
}

TEST_F(GatewayTest, SourceTableAndRefusals) {
  Configure("", false);
  struct Case {
    std::string request;
    std::string starts;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.0\r\n\r\n", "SOURCETABLE 200 OK\r\n"},
      {"GET /MP1 HTTP/1.0\r\n\r\n", "SOURCETABLE 200 OK\r\n"},  // no handler for it
      {"GET /MP1 HTTP/1.0\r\nAuthorization: Basic !!!\r\n\r\n", "SOURCETABLE 200 OK\r\n"},
      {"SOURCE pw /\r\n\r\n", "HTTP/1.0 401 Unauthorized\r\n"},
  };
  for (const auto& c : cases) {
    Sock s(port);
    s.Write(c.request);
    const std::string reply = s.ReadAll();
    EXPECT_TRUE(reply.starts_with(c.starts)) << c.request << "\n" << reply;
    EXPECT_TRUE(reply.ends_with(c.starts.starts_with("SOURCETABLE") ? "ENDSOURCETABLE" : "\r\n\r\n")) << reply;
    if (c.starts.starts_with("SOURCETABLE")) {
      EXPECT_NE(reply.find("STR;MP1;MP1;UNKOWN;UNKOWN;0;UNKOWN;misc;CHN;0;0;0;1;;none;B;N;0;;;\r\n"),
                std::string::npos) << reply;
      EXPECT_NE(reply.find("Server: Ntrip_GW_Ntrip_1.0_"), std::string::npos) << reply;
    }
  }
  EXPECT_TRUE(Eventually([&] { return gw->GetNtripDC().FindPojo("") == nullptr; }));
}

TEST_F(GatewayTest, StringNamesTheObjectAndItsCaptionOnce) {
  Configure(R"(,"server-caption":"Cap_X")");
  EXPECT_EQ(gw->String(),
            fmt::format("NtripCasterGW-{}-Cap_X", static_cast<const void*>(gw.get())));
}

TEST_F(GatewayTest, FakeHandlerWritesThroughTheSessionAndTraceFileFollowsClose) {
  TempDir dir;
  Configure(R"(,"default-trace-flag":1,"ntripclt-trace-filefmt":")" + dir.path().string() +
            R"(/trace/#yyyy#/$ntripclt$-$mp$-$sessionid$.vrs")");
  std::string got;
  {
    Sock rover(port);
    // "../x" as the user name must not leave the trace folder.
    rover.Write("GET /MP1 HTTP/1.0\r\nAuthorization: Basic " + std::string("Li4veDpw") + "\r\n\r\n");
    got = rover.ReadN(ntrip::kIcyOk.size() + 10);
    EXPECT_EQ(got, std::string(ntrip::kIcyOk) + "hello ../x");
    ASSERT_EQ(gw->Sessions().size(), 1u);
    auto s = gw->Sessions().front();
    EXPECT_EQ(s->GetNtripClt(), "../x");
    EXPECT_EQ(s->GetFirstVrsDelaySecs(), -1) << "no position yet";
    rover.Write(Gga(30.5, 114.25));
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lk(handler->mu);
      return handler->positions.size() == 1;
    }));
    EXPECT_LT(s->GetFirstVrsDelaySecs(), 0) << "data came first";
    s->OnRecvMpSrc(net::MakeTcpBlock("more"));
    EXPECT_EQ(rover.ReadN(4), "more");
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(handler->mu);
    return handler->unregistered.size() == 1;
  }));
  const std::string sid = handler->unregistered.front();
  // The gateway forgets the session just after its mount point let it go.
  EXPECT_TRUE(Eventually([&] { return gw->Sessions().empty(); }));
  const auto year = foundation::ParseTimeFmt("#yyyy#", foundation::Now());
  const auto file = dir.path() / "trace" / year / ("___x-MP1-" + sid + ".vrs");
  ASSERT_TRUE(Eventually(
      [&] { return std::filesystem::exists(file) && std::filesystem::file_size(file) == 14; },
      std::chrono::seconds(10)))
      << file;
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "hello ../xmore");
}

TEST_F(GatewayTest, Str2StrUploadsWithAndWithoutAServerCheck) {
  ASSERT_TRUE(Str2Str::Installed()) << "str2str is not installed at " << Str2Str::kPath;
  struct Case {
    std::string reply;  // empty: no authentication service
    bool accepted;
  };
  const std::vector<Case> cases = {{"", true}, {R"({"code":0})", true}, {R"({"msg":"no"})", false}};
  for (const auto& c : cases) {
    std::unique_ptr<HttpStandIn> auth;
    std::string extra;
    if (!c.reply.empty()) {
      auth = std::make_unique<HttpStandIn>(c.reply);
      extra = R"(,"ntripsvr-auth-url":")" + auth->Url() + "\"";
    }
    Configure(extra);
    // The gateway's hub relays the upload to anyone subscribed to its mount point.
    // Shared with the subscriber: the hub may still deliver after this round has ended.
    struct Relayed {
      std::mutex mu;
      std::string text;
    };
    auto relayed = std::make_shared<Relayed>();
    gw->GetSubscriber()->SubscribeChannel(
        "UP1", std::any(std::string("test")),
        [relayed](const std::any&, const std::string&, const std::any&, const std::any& data,
                  const std::any&, bool&) {
          if (const auto* b = std::any_cast<net::TcpBlock>(&data)) {
            std::lock_guard lk(relayed->mu);
            relayed->text.append((*b)->begin(), (*b)->end());
          }
          return true;
        });
    if (!c.accepted) {
      // A refused upload gets a whole 401 reply and leaves no record behind.
      Sock svr(port);
      svr.Write("SOURCE pw /UP1\r\nSource-Agent: NTRIP t\r\n\r\n");
      const std::string reply = svr.ReadAll();
      EXPECT_TRUE(reply.starts_with("HTTP/1.0 401 Unauthorized\r\n")) << reply;
      EXPECT_TRUE(reply.ends_with("\r\n\r\n")) << reply;
      ASSERT_EQ(auth->Bodies().size(), 1u);
      EXPECT_NE(auth->Bodies().front().find(R"("pass":"pw","mountpoint":"UP1","reqservice":"UP1")"),
                std::string::npos) << auth->Bodies().front();
      EXPECT_EQ(gw->GetNtripDC().FindPojo("UP1"), nullptr);
      (void)gw->Close();
      continue;
    }
    Str2Str server({"-in", "tcpsvr://:{L0}", "-out", "ntrips://:pw@" + Caster() + "/UP1"});
    Collector feed(server.Port());
    ASSERT_TRUE(Eventually([&] {
      feed.Write("x");
      std::lock_guard lk(relayed->mu);
      return !relayed->text.empty();
    }));
    auto rec = gw->GetNtripDC().FindPojo("UP1");
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->Connected());
    const foundation::Var live = gw->GetValue(2, {});
    ASSERT_NE(live.If<std::string>(), nullptr);
    EXPECT_EQ(*live.If<std::string>(), "UP1");
    (void)gw->Close();
  }
}

TEST_F(GatewayTest, SessionStatusRecordKicksTheNamedSession) {
  Configure("");
  Sock rover(port);
  rover.Write("GET /MP1 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(rover.ReadN(ntrip::kIcyOk.size()), ntrip::kIcyOk);
  ASSERT_TRUE(Eventually([&] { return gw->Sessions().size() == 1; }));
  const std::string sid = gw->Sessions().front()->GetSessionID();
  auto conn = gw->Sessions().front()->Conn().lock();
  // The greeting first, so the kick cannot overtake it.
  EXPECT_EQ(rover.ReadN(6), "hello ");
  gw->KickSession("nobody", "x");
  gw->KickSession(sid, "用户在其他地方登陆");
  EXPECT_EQ(rover.ReadN(3), "");  // then the close
  EXPECT_TRUE(Eventually([&] { return gw->Sessions().empty(); }));
  EXPECT_EQ(conn->GetDisInfo(), "用户在其他地方登陆");
}

TEST_F(GatewayTest, ReleaseMakesConnectedRoversLeaveTheirMountPointPlugin) {
  Configure("");
  Sock rover(port);
  rover.Write("GET /MP1 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(rover.ReadN(ntrip::kIcyOk.size() + 6), std::string(ntrip::kIcyOk) + "hello ");
  ASSERT_EQ(gw->Sessions().size(), 1u);
  const std::string sid = gw->Sessions().front()->GetSessionID();
  // Left by the release itself, not by a disconnect the I/O may deliver later or never.
  (void)gw->Close();
  std::lock_guard lk(handler->mu);
  EXPECT_EQ(handler->unregistered, std::vector<std::string>{sid});
}

// A gateway whose listener can be held inside the accept of a connection, after its check that
// it still listens and before the connection is online; it keeps the reason of every rover's
// close.
class HeldAcceptGateway : public NtripCasterGW {
 public:
  int OnNtripConnAccept(const boost::asio::ip::tcp::socket& sock) override {
    if (hold.exchange(false)) {
      accepting.Open();
      (void)go.Wait(std::chrono::seconds(60));
    }
    return NtripCasterGW::OnNtripConnAccept(sock);
  }
  void OnNtripConnDisconnected(ntrip::GnssCasterConn& conn) override {
    if (conn.Type() == ntrip::NtripRequest::kTypeClient) {
      std::lock_guard lk(mu);
      rover_reasons.push_back(conn.GetDisInfo());
    }
    NtripCasterGW::OnNtripConnDisconnected(conn);
  }
  std::vector<std::string> RoverReasons() {
    std::lock_guard lk(mu);
    return rover_reasons;
  }
  std::atomic<bool> hold{false};
  runtime::testing_support::Gate accepting, go;
  std::mutex mu;
  std::vector<std::string> rover_reasons;
};

// A rover the listener takes while the release runs (here between its disconnects and its
// close) is not admitted: it ends with the release's reason like the rovers online before, and
// the release still disconnects, then stops listening, then counts as released.
TEST_F(GatewayTest, RoverTakenDuringTheReleaseEndsWithTheReleaseReason) {
  auto held = std::make_shared<HeldAcceptGateway>();
  made = held;
  Configure("");
  // The first rover's admission holds its strand, so its own close cannot take its session
  // from the mount-point plug-in before the release does, on the releasing thread.
  runtime::testing_support::Gate admitted, admit_go;
  std::atomic<bool> first{true};
  gw->Caster()->SetAdmissionProbe([&](ntrip::GnssCasterConn&) {
    if (!first.exchange(false)) return;
    admitted.Open();
    (void)admit_go.Wait(std::chrono::seconds(60));
  });
  struct LetGo {
    HeldAcceptGateway& gw;
    runtime::testing_support::Gate& admit_go;
    ~LetGo() {
      gw.go.Open();
      admit_go.Open();
      gw.Caster()->SetAdmissionProbe(nullptr);
    }
  } let_go{*held, admit_go};
  Sock online(port);
  online.Write("GET /MP1 HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(admitted.Wait(std::chrono::seconds(30)));
  ASSERT_EQ(gw->Sessions().size(), 1u);
  const ntrip::GnssCasterConnPtr online_conn = gw->Sessions().front()->Conn().lock();
  ASSERT_TRUE(online_conn);

  held->hold = true;
  Sock late(port);
  late.Write("GET /MP1 HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(held->accepting.Wait(std::chrono::seconds(30)));

  // Seen from inside the release (on this thread), after its close and before its last step;
  // kept apart from this test's frame, as a rover wrongly kept leaves its mount-point plug-in
  // only later, on a thread of the gateway's.
  struct Seen {
    std::mutex mu;
    bool taken = false;
    std::string reason;
    bool listening = true;
    bool released = true;
  };
  const auto seen = std::make_shared<Seen>();
  handler->on_unregister = [seen, releaser = std::this_thread::get_id(), g = gw.get(),
                            conn_seen = std::weak_ptr<ntrip::GnssCasterConn>(online_conn)] {
    if (std::this_thread::get_id() != releaser) return;
    const auto c = conn_seen.lock();
    std::lock_guard lk(seen->mu);
    if (seen->taken || !c) return;
    seen->taken = true;
    seen->reason = c->GetDisInfo();
    seen->listening = !g->ListenAddr().empty();
    seen->released = g->IsRelease();
  };
  ASSERT_TRUE(gw->OnObjectNotify({}, runtime::kNotifyRelease, {}));
  {
    std::lock_guard lk(seen->mu);
    ASSERT_TRUE(seen->taken);
    EXPECT_EQ(seen->reason, "插件关闭") << "the listener closed before the rovers were asked to go";
    EXPECT_FALSE(seen->listening);
    EXPECT_FALSE(seen->released) << "released before the listener closed";
  }
  EXPECT_TRUE(gw->IsRelease());

  held->go.Open();
  admit_go.Open();
  EXPECT_TRUE(Eventually([&] { return held->RoverReasons().size() == 2; }))
      << "a rover taken during the release stays";
  EXPECT_EQ(held->RoverReasons(), (std::vector<std::string>{"插件关闭", "插件关闭"}));
  EXPECT_TRUE(Eventually([&] { return gw->Sessions().empty(); }));
}

// A reload that reaches the gateway after its release (one in flight when the release came) may
// not make it listen again, nor start its records' timer: the address stays free for a
// replacement.
TEST_F(GatewayTest, ReloadAfterTheReleaseListensNowhere) {
  Configure("");
  ASSERT_TRUE(gw->OnObjectNotify({}, runtime::kNotifyRelease, {}));
  const std::uint16_t late = ntrip::testing::FreePort();
  (void)gw->ReloadConf(foundation::NewSVObjectFromBufIfErrThenNew(
      R"({"addr":"127.0.0.1:)" + std::to_string(late) + "\"}"));
  EXPECT_EQ(gw->ListenAddr(), "");
  EXPECT_FALSE(ntrip::testing::Accepts(late)) << "a released gateway listens";
  EXPECT_FALSE(gw->GetNtripDC().TickStarted()) << "a released gateway ticks";
}

TEST_F(GatewayTest, AddrChangeKeepsConnectedPeers) {
  Configure("");
  Sock rover(port);
  rover.Write("GET /MP1 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(rover.ReadN(ntrip::kIcyOk.size() + 6), std::string(ntrip::kIcyOk) + "hello ");
  const std::uint16_t next = ntrip::testing::FreePort();
  ASSERT_TRUE(gw->ReloadConf(foundation::NewSVObjectFromBufIfErrThenNew(
      R"({"addr":"127.0.0.1:)" + std::to_string(next) + "\"}")));
  ASSERT_TRUE(Eventually([&] { return gw->ListenAddr().ends_with(":" + std::to_string(next)); }));
  Sock second(next);
  second.Write("GET /MP1 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(second.ReadN(ntrip::kIcyOk.size()), ntrip::kIcyOk);
  ASSERT_EQ(gw->Sessions().size(), 2u);
  for (const auto& s : gw->Sessions()) s->OnRecvMpSrc(net::MakeTcpBlock("z"));
  EXPECT_EQ(rover.ReadN(1), "z") << "the rover of the old address is still served";
}

}  // namespace
}  // namespace gateway
