#include "ntrip/plg_ntrip_caster.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ntrip_peer.h"
#include "../net/tcp_test_support.h"
#include "foundation/files.h"
#include "foundation/gofmt.h"
#include "net/http_server.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plug_loader.h"
#include "runtime/logger.h"
#include "plugin/relay_plugins.h"
#include "support/collector.h"
#include "support/eventually.h"
#include "support/listen_port.h"
#include "support/sanitizer.h"
#include "support/log_folder.h"
#include "support/temp_dir.h"

namespace ntrip {
namespace {

using test_support::Eventually;
using testing::Sock;
using testing::Str2Str;

using test_support::Collector;

// The stream past the filler (and the line end a rover may hand on from the caster's reply).
std::string TrimLeading(std::string s, char filler) {
  s.erase(0, s.find_first_not_of(std::string("\r\n") + filler));
  return s;
}

using AuthStandIn = testing::HttpStandIn;

// The reports a hub plug-in of the plug-in list receives on one topic.
class ReportWatch {
 public:
  ReportWatch(const std::string& hub_id, std::string topic) : topic_(std::move(topic)) {
    const auto r = plugin::ReloadPlugsJSONStr(R"([{"id":")" + hub_id +
                                              R"(","type":"core.subscriber","conf":{}}])");
    EXPECT_TRUE(r.err) << r.err.error().text;
    hub_ = std::dynamic_pointer_cast<plugin::PlgCoreSubscriber>(plugin::FindPluginByID(hub_id))
               ->GetSubscriber();
    // The callback holds what it writes to: a delivery already under way when the watch
    // unsubscribes may still run after it has gone.
    hub_->SubscribeChannel(topic_, std::any(static_cast<const void*>(this)),
                           [seen = seen_](const std::any&, const std::string&, const std::any&,
                                          const std::any& data, const std::any&, bool&) {
                             const auto* v = std::any_cast<foundation::SuperValue>(&data);
                             std::lock_guard lk(seen->mu);
                             if (v != nullptr) seen->values.push_back(*v);
                             return true;
                           });
  }
  ~ReportWatch() { hub_->UnsubscribeChannel(topic_, std::any(static_cast<const void*>(this))); }
  // The reports of one session (all for an empty id) of one type (all for 0).
  std::vector<foundation::SuperValue> Of(const std::string& session, int type = 0) {
    std::lock_guard lk(seen_->mu);
    std::vector<foundation::SuperValue> out;
    for (const auto& v : seen_->values) {
      if ((session.empty() || v.StringByName("sessionid", "") == session) &&
          (type == 0 || v.AsInt64("type", 0) == type)) {
        out.push_back(v);
      }
    }
    return out;
  }

 private:
  struct Seen {
    std::mutex mu;
    std::vector<foundation::SuperValue> values;
  };
  std::string topic_;
  std::shared_ptr<runtime::SubscribeCenter> hub_;
  const std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

// Every log line written while it lives.
class LogLines {
 public:
  LogLines() : previous_(runtime::Log()) { runtime::SetLogger(sink_); }
  ~LogLines() { runtime::SetLogger(previous_); }
  int Count(std::string_view part) {
    std::lock_guard lk(sink_->mu);
    return static_cast<int>(std::count_if(sink_->lines.begin(), sink_->lines.end(),
                                          [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }

 private:
  struct Sink final : runtime::ILogger {
    void Close() override {}
    void Emit(runtime::LogLevel, std::string_view, runtime::LogForm form, std::string_view format,
              std::span<const foundation::FmtArg> args, const std::source_location&) override {
      std::string line = form == runtime::LogForm::kFormat ? foundation::SprintfArgs(format, args)
                                                           : std::string(format);
      std::lock_guard lk(mu);
      lines.push_back(std::move(line));
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::shared_ptr<runtime::ILogger> previous_;
};

class CasterPlugTest : public ::testing::Test {
 protected:
  void Configure(std::string extra) {
    plug = std::make_shared<PlgNtripCaster>();
    plug->SetPlugID("caster-test");
    auto conf = foundation::NewSVObjectFromBufIfErrThenNew(
        R"({"addr":"127.0.0.1:0")" + extra + "}");
    ASSERT_TRUE(plug->ReloadConf(conf));
    const std::string addr = plug->ListenAddr();
    port = test_support::PortOf(addr);
  }
  void TearDown() override {
    if (plug) (void)plug->Close();
  }
  int Servers() { return plug->Caster()->NtripSvrOnlineCnt.load(); }
  int Rovers() { return plug->Caster()->NtripCltOnlineCnt.load(); }
  // Admits the server on the mount point and sends "data"; true once its record counted it.
  bool UploadData(Sock& svr, const std::string& mp) {
    svr.Write("SOURCE pw /" + mp + "\r\nSource-Agent: NTRIP test\r\n\r\n");
    if (svr.ReadN(kIcyOk.size()) != kIcyOk) return false;
    svr.Write("data");
    return Eventually([&] {
      auto r = plug->GetNtripDC().FindPojo(mp);
      return r && r->TotalSize() == 4;
    });
  }
  // The source table a "GET /" is given; the caster leaves that connection open, and the table
  // ends with its last line.
  std::string SourceTable() {
    Collector rover(port);
    EXPECT_TRUE(rover.Write("GET / HTTP/1.0\r\n\r\n"));
    EXPECT_TRUE(Eventually([&] { return rover.Got().ends_with("ENDSOURCETABLE"); })) << rover.Got();
    return rover.Got();
  }

  // A clock the test moves. It is shared with the caster, whose connections may still read it
  // after the test body ends (a closing socket is handled on the network threads), so it owns
  // its state.
  struct FakeClock {
    std::mutex mu;
    foundation::Time now = foundation::Now();
    void Advance(int secs) {
      std::lock_guard lk(mu);
      now = now.Add(std::chrono::seconds(secs));
    }
  };
  std::function<foundation::Time()> ClockOf(const std::shared_ptr<FakeClock>& clock) {
    return [clock] {
      std::lock_guard lk(clock->mu);
      return clock->now;
    };
  }

  std::shared_ptr<PlgNtripCaster> plug;
  std::uint16_t port = 0;
};

TEST_F(CasterPlugTest, Str2StrUploadReachesRoversByteIdentical) {
  ASSERT_TRUE(Str2Str::Installed()) << "str2str is not installed";
  Configure("");
  const std::string caster = "127.0.0.1:" + std::to_string(port);
  auto rover = [&] {
    return std::make_unique<Str2Str>(std::vector<std::string>{
        "-in", "ntrip://u:p@" + caster + "/MP1", "-out", "tcpsvr://:{L0}"});
  };
  auto ra = rover();
  auto rb = rover();
  ASSERT_TRUE(Eventually([&] { return Rovers() == 2; }));
  Collector a(ra->Port()), b(rb->Port());

  Str2Str server({"-in", "tcpsvr://:{L0}", "-out", "ntrips://:pw@" + caster + "/MP1"});
  Collector feed(server.Port());
  // Filler until both rovers pass bytes on, then the stream itself.
  ASSERT_TRUE(Eventually([&] {
    EXPECT_TRUE(feed.Write("x"));
    return !a.Got().empty() && !b.Got().empty();
  }));
  const std::string up = testing::StreamBytes(3000);
  EXPECT_TRUE(feed.Write(up));
  ASSERT_TRUE(Eventually([&] { return a.Got().ends_with(up) && b.Got().ends_with(up); }));
  EXPECT_EQ(TrimLeading(a.Got(), 'x'), up);
  EXPECT_EQ(TrimLeading(b.Got(), 'x'), up);

  // A late rover gets only what is uploaded after it came in.
  auto rc = rover();
  ASSERT_TRUE(Eventually([&] { return Rovers() == 3; }));
  Collector c(rc->Port());
  ASSERT_TRUE(Eventually([&] {
    EXPECT_TRUE(feed.Write("y"));
    return !c.Got().empty();
  }));
  std::string later = up;
  std::reverse(later.begin(), later.end());
  EXPECT_TRUE(feed.Write(later));
  ASSERT_TRUE(Eventually([&] {
    return c.Got().ends_with(later) && a.Got().ends_with(later) && b.Got().ends_with(later);
  }));
  EXPECT_EQ(TrimLeading(c.Got(), 'y'), later);
  EXPECT_EQ(TrimLeading(a.Got(), 'x'), TrimLeading(b.Got(), 'x'));
  auto rec = plug->GetNtripDC().FindPojo("MP1");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->Connected());
}

TEST_F(CasterPlugTest, SourceTableListsConfiguredAndLiveMountPoints) {
  struct Case {
    std::string conf;
    bool upload;
    std::vector<std::string> listed, absent;
  };
  const std::vector<Case> cases = {
      {"", false, {}, {"STR;"}},
      {R"(,"mountpiont":[{"id":"CFG","srcText":"STR;CFG;own line\r\n"}])", false,
       {"STR;CFG;own line\r\n"}, {"LIVE"}},
      {R"(,"sourceTableFlag":1)", true, {"STR;LIVE;LIVE;UNKOWN"}, {}},
      {R"(,"sourceTableFlag":0)", true, {}, {"LIVE"}},
  };
  for (const auto& c : cases) {
    Configure(c.conf);
    if (c.upload) {
      Sock svr(port);
      ASSERT_TRUE(UploadData(svr, "LIVE"));
    }
    const std::string table = SourceTable();
    EXPECT_TRUE(table.starts_with("SOURCETABLE 200 OK\r\n")) << table;
    EXPECT_TRUE(table.ends_with("ENDSOURCETABLE")) << table;
    for (const auto& l : c.listed) EXPECT_NE(table.find(l), std::string::npos) << table;
    for (const auto& l : c.absent) EXPECT_EQ(table.find(l), std::string::npos) << table;
    if (c.conf.empty()) {
      EXPECT_NE(table.find("Content-Length: 0\r\n"), std::string::npos) << table;
    }
    (void)plug->Close();
  }
}

// A source names its mount point and its agent itself: whatever bytes it sends there, the
// caster's log shows them escaped on the one line of each record.
TEST_F(CasterPlugTest, NamesAndRequestsOfSourcesAreLoggedAsOneLineEach) {
  test_support::LogFolder logs;
  Configure("");
  plug->Caster()->DebugMode = 1;  // every request read is logged too
  std::vector<test_support::HostileText> sent;
  for (const auto& h : test_support::HostileTexts()) {
    // A request line and a header cannot hold a line end or a blank: those reach the log in
    // the request text itself.
    if (h.raw.find_first_of("\r\n ") != std::string::npos) continue;
    SCOPED_TRACE(h.name);
    Sock svr(port);
    svr.Write("SOURCE pw /M" + h.raw + "\r\nSource-Agent: A" + h.raw + "\r\n\r\n");
    ASSERT_EQ(svr.ReadN(kIcyOk.size()), kIcyOk);
    sent.push_back(h);
  }
  ASSERT_GE(sent.size(), 5u);
  plug->Close();
  plug.reset();
  const auto files = logs.Files();
  ASSERT_TRUE(files.contains("app-caster-test.log"));
  for (const auto& [name, bytes] : files) EXPECT_EQ(test_support::LogFileFault(bytes), "") << name;
  const std::string& log = files.at("app-caster-test.log");
  for (const auto& h : sent) {
    EXPECT_NE(log.find("[M" + h.shown + "]"), std::string::npos) << h.name << ": the connect line";
    EXPECT_NE(log.find("Source-Agent: A" + h.shown + "\\r\\n"), std::string::npos)
        << h.name << ": the request";
  }
}

TEST_F(CasterPlugTest, SecondSourcePushesTheFirstOut) {
  Configure("");
  Sock first(port);
  first.Write("SOURCE pw /MP1\r\n\r\n");
  EXPECT_EQ(first.ReadN(kIcyOk.size()), kIcyOk);
  Sock second(port);
  second.Write("SOURCE pw /MP1\r\n\r\n");
  EXPECT_EQ(second.ReadN(kIcyOk.size()), kIcyOk);
  EXPECT_EQ(first.ReadAll(), "") << "the first server is closed";
  auto rec = plug->GetNtripDC().FindPojo("MP1");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(Eventually([&] { return Servers() == 1; }));
  EXPECT_TRUE(rec->Connected());
  EXPECT_EQ(rec->ConnN(), 2);
  EXPECT_TRUE(plug->GetNtripDC().WarningList().find("挤下线") != std::string::npos);
}

TEST_F(CasterPlugTest, AuthenticationServiceAdmitsRefusesAndFails) {
  struct Case {
    std::string reply;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {AuthStandIn::Json(R"({"code":0})"), true},
      {AuthStandIn::Json(R"({"code":1,"msg":"no such station"})"), false},
      {AuthStandIn::Json(R"({"msg":"no code"})"), false},
      {AuthStandIn::Json("", "404 Not Found"), false},
  };
  for (const auto& c : cases) {
    AuthStandIn auth(c.reply);
    const std::string url = auth.Url();
    Configure(R"(,"ntripsvr-auth-url":")" + url + R"(","ntripclt-auth-url":")" + url + "\"");
    Sock svr(port);
    svr.Write("SOURCE secret /MP1\r\nSource-Agent: NTRIP test\r\n\r\n");
    Sock rover(port);
    rover.Write("GET /MP1 HTTP/1.0\r\nAuthorization: Basic dTpw\r\n\r\n");
    if (c.admitted) {
      EXPECT_EQ(svr.ReadN(kIcyOk.size()), kIcyOk);
      EXPECT_EQ(rover.ReadN(kIcyOk.size()), kIcyOk);
      svr.Write("block");
      EXPECT_EQ(rover.ReadN(5), "block");
    } else {
      for (Sock* s : {&svr, &rover}) {
        const std::string reply = s->ReadAll();
        EXPECT_TRUE(reply.starts_with("HTTP/1.0 401 Unauthorized\r\n")) << reply;
        EXPECT_TRUE(reply.ends_with("\r\n\r\n")) << reply;
      }
    }
    const auto bodies = auth.Bodies();
    ASSERT_EQ(bodies.size(), 2u);
    const std::string s0 = bodies[0].find("mountpoint") != std::string::npos ? bodies[0] : bodies[1];
    const std::string c0 = s0 == bodies[0] ? bodies[1] : bodies[0];
    EXPECT_TRUE(s0.starts_with(R"({"sessionid":)")) << s0;
    EXPECT_NE(s0.find(R"("pass":"secret","mountpoint":"MP1","reqservice":"MP1","fromip":)"),
              std::string::npos) << s0;
    EXPECT_NE(c0.find(R"("id":"u","pass":"p","reqservice":"MP1","fromip":)"), std::string::npos)
        << c0;
    (void)plug->Close();
  }
}

TEST_F(CasterPlugTest, ServerDataIsDroppedWhileAuthenticationIsPending) {
  // The stand-in answers only after the server has sent data behind its request, in a write
  // of its own, and a subscribed rover is in place to see anything let through.
  AuthStandIn auth(AuthStandIn::Json(R"({"code":0})"));
  auth.Hold();
  Configure(R"(,"ntripsvr-auth-url":")" + auth.Url() + "\"");
  Sock rover(port);
  rover.Write("GET /MP1 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(rover.ReadN(kIcyOk.size()), kIcyOk);
  Sock svr(port);
  svr.Write("SOURCE pw /MP1\r\n\r\n");
  ASSERT_TRUE(auth.WaitRequests(1));
  svr.Write("early bytes");
  // Read by the caster before the answer is let go.
  ASSERT_TRUE(Eventually([&] {
    bool read = false;
    plug->Caster()->RangeOnlineList([&](GnssCasterConn& c) {
      read = read || (c.Type() == NtripRequest::kTypeServer && c.RecvBytes() > 18);
      return true;
    });
    return read;
  }));
  auth.Release();
  EXPECT_EQ(svr.ReadN(kIcyOk.size()), kIcyOk);
  svr.Write("late");
  EXPECT_EQ(rover.ReadN(4), "late");
  auto rec = plug->GetNtripDC().FindPojo("MP1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->TotalSize(), 4);
}

// A check under way holds its connection, whose socket and timers belong to the caster's network
// threads: the release stops the check's call and waits for it to let go, so the connection
// never outlives those threads on a worker.
TEST_F(CasterPlugTest, ReleaseDuringAuthenticationLeavesNoConnectionHeldByTheCheck) {
  AuthStandIn auth(AuthStandIn::Json(R"({"code":0})"));
  auth.Hold();
  Configure(R"(,"ntripclt-auth-url":")" + auth.Url() + "\"");
  Sock rover(port);
  rover.Write("GET /MP1 HTTP/1.0\r\nAuthorization: Basic dTpw\r\n\r\n");
  ASSERT_TRUE(auth.WaitRequests(1));
  std::weak_ptr<GnssCasterConn> held;
  plug->Caster()->RangeOnlineList([&](GnssCasterConn& c) {
    held = c.shared_from_this();
    return true;
  });
  ASSERT_FALSE(held.expired());
  const auto t0 = std::chrono::steady_clock::now();
  (void)plug->Close();
  plug.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_TRUE(held.expired());
  auth.Release();
}

TEST_F(CasterPlugTest, PeerLeavingDuringAuthenticationIsNeverAdmitted) {
  AuthStandIn auth(AuthStandIn::Json(R"({"code":0})"));
  Configure(R"(,"ntripsvr-auth-url":")" + auth.Url() + R"(","ntripclt-auth-url":")" + auth.Url() +
            "\"");
  auto hub = plug->GetSubscriber();
  Sock svr(port);
  svr.Write("SOURCE pw /MP1\r\n\r\n");
  EXPECT_EQ(svr.ReadN(kIcyOk.size()), kIcyOk);
  // Each peer leaves while its check is held, and is gone before the answer admits it.
  for (const std::string request :
       {"SOURCE pw /MP1\r\n\r\n", "GET /GHOST HTTP/1.0\r\nAuthorization: Basic dTpw\r\n\r\n"}) {
    SCOPED_TRACE(request);
    ASSERT_TRUE(testing::LeaveWhileChecked(auth, *plug->Caster(), port, request));
  }
  auto rec = plug->GetNtripDC().FindPojo("MP1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->ConnN(), 1) << "only the live server was admitted";
  EXPECT_EQ(plug->GetNtripDC().WarningList().find("挤下线"), std::string::npos)
      << "no one was pushed out";
  EXPECT_EQ(hub->ChannelSubscribeCount("GHOST"), 0) << "the ghost rover holds no subscription";
  Sock rover(port);
  rover.Write("GET /MP1 HTTP/1.0\r\nAuthorization: Basic dTpw\r\n\r\n");
  EXPECT_EQ(rover.ReadN(kIcyOk.size()), kIcyOk);
  svr.Write("data");
  EXPECT_EQ(rover.ReadN(4), "data");
  svr.Close();
  rover.Close();
  ASSERT_TRUE(Eventually([&] { return plug->Caster()->OnlineNum() == 0; }));
  EXPECT_FALSE(rec->Connected());
  ASSERT_TRUE(Eventually([&] { return hub->ChannelCount() == 0; }));
}

TEST_F(CasterPlugTest, AddressChangeMovesTheListenerAndNoAddressListensNowhere) {
  plug = std::make_shared<PlgNtripCaster>();
  plug->SetPlugID("caster-addr");
  ASSERT_TRUE(plug->ReloadConf(foundation::NewSVObjectFromBufIfErrThenNew("{}")));
  EXPECT_EQ(plug->ListenAddr(), "");
  const std::uint16_t first = testing::FreePort();
  ASSERT_TRUE(plug->ReloadConf(foundation::NewSVObjectFromBufIfErrThenNew(
      R"({"addr":"127.0.0.1:)" + std::to_string(first) + "\"}")));
  EXPECT_EQ(plug->ListenAddr(), "127.0.0.1:" + std::to_string(first));
  const std::uint16_t second = testing::FreePort();
  ASSERT_TRUE(plug->ReloadConf(foundation::NewSVObjectFromBufIfErrThenNew(
      R"({"addr":"127.0.0.1:)" + std::to_string(second) + "\"}")));
  EXPECT_EQ(plug->ListenAddr(), "127.0.0.1:" + std::to_string(second));
  Sock moved(second);
  moved.Write("SOURCE pw /MP1\r\n\r\n");
  EXPECT_EQ(moved.ReadN(kIcyOk.size()), kIcyOk);
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket old(io);
  boost::system::error_code ec;
  old.connect({boost::asio::ip::make_address("127.0.0.1"), first}, ec);
  EXPECT_EQ(ec, boost::asio::error::connection_refused) << "the old address is let go";
}

TEST_F(CasterPlugTest, DefaultHeartbeatOfServersTakesWholeSecondsOnly) {
  struct Case {
    std::string value;
    std::chrono::seconds want;
  };
  const std::vector<Case> cases = {{"30", std::chrono::seconds(30)},
                                   {"abc", std::chrono::seconds(0)},
                                   {"12x", std::chrono::seconds(0)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Configure(R"(,"ntripsvr_def_heartinterval":")" + c.value + "\"");
    Sock svr(port);
    svr.Write("SOURCE pw /MP1\r\n\r\n");
    EXPECT_EQ(svr.ReadN(kIcyOk.size()), kIcyOk);
    auto rec = plug->GetNtripDC().FindPojo("MP1");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->SendHeartInterval(), c.want);
    (void)plug->Close();
  }
}

TEST_F(CasterPlugTest, HeartbeatGoesToTheServerOnTheRecordTimer) {
  Configure(R"(,"mountpiont":{"a":{"id":"MP1","heartInterval":1,"heartIntervalSec":30}})");
  auto clock = std::make_shared<FakeClock>();
  plug->GetNtripDC().ConfigClock(ClockOf(clock));
  Sock svr(port);
  svr.Write("SOURCE pw /MP1\r\n\r\n");
  EXPECT_EQ(svr.ReadN(kIcyOk.size()), kIcyOk);
  // The timer runs every 10 s: PING on the first run, then on the first run past 30 s.
  for (int i = 0; i < 9; ++i) {
    plug->GetNtripDC().Tick();
    clock->Advance(10);
  }
  const auto rec = plug->GetNtripDC().FindPojo("MP1");
  EXPECT_EQ(rec->SendHeartCnt(), 3);  // at 0, 40 and 80 s
  EXPECT_EQ(svr.ReadN(12), "PINGPINGPING");
}

// A peer that asks for a source table larger than the kernel holds for it and never reads: the
// reply waits on that peer alone. Every rover that comes after it, whichever I/O thread it falls
// to, is still admitted at once.
TEST_F(CasterPlugTest, APeerThatNeverReadsItsSourceTableHoldsUpNoOtherConnection) {
  // 8 MiB of table lines, as JSON text.
  const std::string line = "STR;BIG;" + std::string(1000, 'x') + R"(\r\n)";
  std::string text;
  for (int i = 0; i < 8 * 1024; ++i) text += line;
  Configure(R"(,"mountpiont":[{"id":"BIG","srcText":")" + text + R"("}])");
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  const std::string ask = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(::send(fd, ask.data(), ask.size(), 0), static_cast<ssize_t>(ask.size()));
  // The caster is writing the table: its first bytes wait here, unread.
  ASSERT_TRUE(Eventually([&] {
    int unread = 0;
    return ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
  }));
  for (int k = 0; k < 16; ++k) {
    SCOPED_TRACE(k);
    Sock rover(port, std::chrono::seconds(10), std::chrono::seconds(5));
    rover.Write("GET /MP1 HTTP/1.0\r\n\r\n");
    ASSERT_EQ(rover.ReadN(kIcyOk.size()), kIcyOk) << "a rover waited behind the blocked reply";
  }
  ::close(fd);
}

TEST_F(CasterPlugTest, SourceTableListsALiveMountPointForLessThan300Seconds) {
  Configure(R"(,"sourceTableFlag":1,"mountpiont":[{"id":"CFG"}])");
  auto clock = std::make_shared<FakeClock>();
  plug->GetNtripDC().ConfigClock(ClockOf(clock));
  Sock svr(port);
  ASSERT_TRUE(UploadData(svr, "LIVE"));
  // The server stays connected: only the age of its last block counts.
  struct Case {
    int advance;  // seconds, from the case before
    bool listed;
  };
  for (const Case c : {Case{299, true}, Case{1, false}, Case{1000, false}}) {
    clock->Advance(c.advance);
    const std::string table = SourceTable();
    EXPECT_EQ(table.find("STR;LIVE;LIVE;") != std::string::npos, c.listed) << table;
    EXPECT_NE(table.find("STR;CFG;CFG;"), std::string::npos) << "a configured one always is";
  }
}

TEST_F(CasterPlugTest, RoverOfAMountPointWithoutServerIsDroppedByTheIdleCheck) {
  Configure("");
  auto clock = std::make_shared<FakeClock>();
  plug->Caster()->ConfigClock(ClockOf(clock));
  auto hub = plug->GetSubscriber();
  Sock waiting(port), fed(port), svr(port);
  waiting.Write("GET /NOSVR HTTP/1.0\r\n\r\n");
  EXPECT_EQ(waiting.ReadN(kIcyOk.size()), kIcyOk);
  fed.Write("GET /MP1 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(fed.ReadN(kIcyOk.size()), kIcyOk);
  svr.Write("SOURCE pw /MP1\r\n\r\n");
  EXPECT_EQ(svr.ReadN(kIcyOk.size()), kIcyOk);
  ASSERT_TRUE(Eventually([&] { return Rovers() == 2 && Servers() == 1; }));
  // A write is stamped once it has completed, which may come after the rover has read it: a
  // stamp taken after the clock moves would make the waiting rover look fresh, and it would
  // never be dropped.
  const auto stamped = [&](const std::string& mount, std::size_t bytes) {
    return Eventually([&] {
      std::int64_t sent = 0;
      plug->Caster()->RangeOnlineList([&](GnssCasterConn& c) {
        if (c.Type() == NtripRequest::kTypeClient && c.GetMountPoint() == mount) {
          sent = c.SendBytes();
        }
        return true;
      });
      return sent == static_cast<std::int64_t>(bytes);
    });
  };
  ASSERT_TRUE(stamped("NOSVR", kIcyOk.size()));
  ASSERT_TRUE(stamped("MP1", kIcyOk.size()));

  // 31 s on: the server's data keeps its rover written to; the other one got nothing since its
  // admission reply.
  clock->Advance(31);
  svr.Write("data");
  EXPECT_EQ(fed.ReadN(4), "data");
  ASSERT_TRUE(stamped("MP1", kIcyOk.size() + 4));
  plug->Caster()->CheckKickOut();
  EXPECT_EQ(waiting.ReadAll(), "");
  ASSERT_TRUE(Eventually([&] { return Rovers() == 1; }));
  EXPECT_TRUE(Eventually([&] { return hub->ChannelSubscribeCount("NOSVR") == 0; }));
  svr.Write("more");
  EXPECT_EQ(fed.ReadN(4), "more");
  EXPECT_EQ(Servers(), 1);
}

TEST_F(CasterPlugTest, RsaUploadReachesRoversAsPlaintextUntilTheKeyChanges) {
  LogLines log;
  const test_support::TempDir tmp("caster_rsa");
  const std::string dir = tmp.str();
  const std::string keyfile = dir + "/key.pem", plain = dir + "/plain", enc = dir + "/enc";
  const std::string newkey = dir + "/new.pem";
  for (const std::string& k : {keyfile, newkey}) {
    ASSERT_EQ(std::system(("openssl genrsa -traditional -out " + k + " 1024 2>/dev/null").c_str()),
              0)
        << "openssl is needed";
  }
  const std::string text(100, 'R');
  std::ofstream(plain) << text;
  ASSERT_EQ(std::system(("openssl pkeyutl -encrypt -inkey " + keyfile +
                         " -pkeyopt rsa_padding_mode:pkcs1 -in " + plain + " -out " + enc)
                            .c_str()),
            0);
  std::ifstream in(enc, std::ios::binary);
  const std::string block((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(block.size(), 128u);
  Configure(R"(,"mountpiont":[{"id":"MP1","RSA_PrivateKeyFile":")" + keyfile + "\"}]");
  Sock rover(port);
  rover.Write("GET /MP1 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(rover.ReadN(kIcyOk.size()), kIcyOk);
  ASSERT_TRUE(Eventually([&] { return Rovers() == 1; }));
  Sock svr(port);
  svr.Write("SOURCE pw /MP1\r\n\r\n");
  EXPECT_EQ(svr.ReadN(kIcyOk.size()), kIcyOk);
  svr.Write(block.substr(0, 50));
  svr.Write(block.substr(50));
  EXPECT_EQ(rover.ReadN(text.size()), text);

  // The same key again changes nothing; another key ends the server's session, whose bytes
  // were encrypted for the old one, and starts its counts afresh.
  const auto reload = [&](const std::string& key) {
    return plug->ReloadConf(foundation::NewSVObjectFromBufIfErrThenNew(
        R"({"mountpiont":[{"id":"MP1","RSA_PrivateKeyFile":")" + key + "\"}]}"));
  };
  ASSERT_TRUE(reload(keyfile));
  svr.Write(block);
  EXPECT_EQ(rover.ReadN(text.size()), text);
  auto rec = plug->GetNtripDC().FindPojo("MP1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->TotalSize(), 256);
  EXPECT_EQ(log.Count("RSAPrivate解密改变"), 0);
  ASSERT_TRUE(reload(newkey));
  EXPECT_EQ(svr.ReadAll(), "");
  EXPECT_EQ(rec->TotalSize(), 0);
  EXPECT_TRUE(Eventually([&] { return !rec->Connected() && Servers() == 0; }));
  EXPECT_EQ(log.Count("RSAPrivate解密改变"), 1);
  EXPECT_EQ(Rovers(), 1) << "its rovers stay for the next server";
}

// Sessions in the order the caster admitted them.
std::vector<std::string> Sessions(ReportWatch& w) {
  std::vector<std::string> out;
  for (const auto& v : w.Of("", 1)) out.push_back(v.StringByName("sessionid", ""));
  return out;
}

TEST_F(CasterPlugTest, ServerReportsRunFromAdmissionUntilAnotherServerTakesOver) {
  ReportWatch w("caster-test-hub", "svr");
  Configure(R"(,"ntripsvr_status_interval":1,"ntripsvr_status_o":{"id":"caster-test-hub","topic":"svr"})");
  Sock first(port);
  first.Write("SOURCE pw /MP1\r\n\r\n");
  EXPECT_EQ(first.ReadN(kIcyOk.size()), kIcyOk);
  first.Write("12345");
  ASSERT_TRUE(Eventually([&] { return Sessions(w).size() == 1; }));
  const std::string s1 = Sessions(w)[0];
  EXPECT_EQ(w.Of(s1, 1)[0].StringByName("mp", ""), "MP1");
  ASSERT_TRUE(Eventually([&] { return !w.Of(s1, 3).empty(); }));
  EXPECT_EQ(w.Of(s1, 3)[0].AsInt64("offline", -1), 0);
  // The connection's own counts: the request line and its blank line (18 bytes), then data,
  // which a report due a second after the admission may come before.
  EXPECT_TRUE(Eventually([&] { return w.Of(s1, 3).back().AsInt64("recvbytes", -1) == 23; }))
      << w.Of(s1, 3).back().AsInt64("recvbytes", -1);
  EXPECT_EQ(w.Of(s1, 3).back().AsInt64("offline", -1), 0);

  // Gone: the disconnect report, then reports that say it is offline.
  first.Close();
  ASSERT_TRUE(Eventually([&] { return !w.Of(s1, 2).empty(); }));
  EXPECT_EQ(w.Of(s1, 2)[0].AsInt64("recvbytes", -1), 23);
  EXPECT_FALSE(w.Of(s1, 2)[0].StringByName("disinfo", "").empty());
  ASSERT_TRUE(Eventually([&] { return w.Of(s1, 3).back().AsInt64("offline", -1) == 1; }));

  // Another server on the mount point ends the first one's reports.
  Sock second(port);
  second.Write("SOURCE pw /MP1\r\n\r\n");
  EXPECT_EQ(second.ReadN(kIcyOk.size()), kIcyOk);
  ASSERT_TRUE(Eventually([&] { return Sessions(w).size() == 2; }));
  const std::string s2 = Sessions(w)[1];
  const std::size_t before = w.Of(s1, 3).size();
  ASSERT_TRUE(Eventually([&] { return w.Of(s2, 3).size() >= 3; }));
  // A run already under way when the second server came in may still report once.
  EXPECT_LE(w.Of(s1, 3).size(), before + 1);
}

TEST_F(CasterPlugTest, RefusedServerNeverReports) {
  ReportWatch svr("caster-test-hub2", "svr");
  ReportWatch plug_status("caster-test-hub2", "plug");
  AuthStandIn auth(AuthStandIn::Json(R"({"code":1,"msg":"no"})"));
  const std::string url = auth.Url();
  // The mount point is configured, so its record exists before any server comes.
  Configure(R"(,"mountpiont":[{"id":"MP1"}],"ntripsvr-auth-url":")" + url +
            R"(","ntripsvr_status_interval":1,)"
            R"("ntripsvr_status_o":{"id":"caster-test-hub2","topic":"svr"},)"
            R"("status_o":{"id":"caster-test-hub2","topic":"plug","interval":1})");
  Sock s(port);
  s.Write("SOURCE pw /MP1\r\n\r\n");
  EXPECT_TRUE(s.ReadAll().starts_with("HTTP/1.0 401"));
  // The caster's own status goes out every second: three of them span more than an interval.
  const std::size_t seen = plug_status.Of("").size();
  ASSERT_TRUE(Eventually([&] { return plug_status.Of("").size() >= seen + 3; }));
  EXPECT_TRUE(svr.Of("").empty());
  const auto last = plug_status.Of("").back();
  EXPECT_EQ(last.StringByName("plugid", ""), "caster-test");
  EXPECT_EQ(last.AsInt64("ntripsvr_n", -1), 0);
}

TEST_F(CasterPlugTest, OpenCasterSaysSoOnceAndKeysStayHidden) {
  LogLines log;
  Configure("");
  const auto bad_key = foundation::NewSVObjectFromBufIfErrThenNew(
      R"({"sourceTableFlag":1,"mountpiont":[{"id":"MP1","RSA_PrivateKey":"c2VjcmV0LWtleQ=="}]})");
  const auto st = plug->ReloadConf(bad_key);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().find("c2VjcmV0LWtleQ"), std::string::npos) << st.error().Text();
  EXPECT_EQ(log.Count("uploads and rovers are not authenticated"), 1);
  EXPECT_EQ(log.Count("c2VjcmV0LWtleQ"), 0);
  for (const char* q : {"type=0", "type=1"}) {
    net::HttpResponseWriter wr;
    net::HttpRequest req;
    req.raw_query = q;
    plugin::PlgHttpRec rec(&wr, &req);
    (void)plug->OnHttpStatus(rec);
    EXPECT_FALSE(wr.BodyText().empty()) << q;
    EXPECT_EQ(wr.BodyText().find("c2VjcmV0LWtleQ"), std::string::npos) << q;
  }
}

TEST_F(CasterPlugTest, ReleaseFreesTheAddress) {
  Configure("");
  Sock rover(port);
  rover.Write("GET /MP1 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(rover.ReadN(kIcyOk.size()), kIcyOk);
  const std::string addr = plug->ListenAddr();
  (void)plug->Close();
  EXPECT_EQ(rover.ReadAll(), "");
  auto next = std::make_shared<PlgNtripCaster>();
  ASSERT_TRUE(next->ReloadConf(foundation::NewSVObjectFromBufIfErrThenNew(
      R"({"addr":")" + addr + "\"}")));
  EXPECT_EQ(next->ListenAddr(), addr);
  (void)next->Close();
}

// A caster made again on its address, as a reload does, listens again every time, though
// commands are started beside it all along (as a shell runner's runs are): nothing started
// for a command holds the listener the old caster closed.
TEST_F(CasterPlugTest, MadeAgainBesideStartingCommandsItListensEveryTime) {
  Configure("");
  const std::string addr = plug->ListenAddr();
  std::atomic<bool> done{false};
  std::atomic<int> begun{0};
  std::jthread runner([&] {
    while (!done.load()) {
      begun.fetch_add(1);
      (void)foundation::ExecShell("true");
    }
  });
  int missed = 0;
  for (int i = 0; i < 100; ++i) {
    // Each release follows a start just asked for.
    for (const int before = begun.load(); begun.load() == before;) std::this_thread::yield();
    (void)plug->Close();
    plug = std::make_shared<PlgNtripCaster>();
    plug->SetPlugID("caster-test");
    const auto st = plug->ReloadConf(
        foundation::NewSVObjectFromBufIfErrThenNew(R"({"addr":")" + addr + "\"}"));
    if (!st || plug->ListenAddr() != addr) ++missed;
  }
  done.store(true);
  EXPECT_EQ(missed, 0) << "of 100 casters made again on " << addr;
}

// A reload that reaches the plug-in after its release (one in flight when the release came)
// may not make it listen again: the address stays free for a replacement.
TEST_F(CasterPlugTest, ReloadAfterTheReleaseListensNowhere) {
  Configure("");
  ASSERT_TRUE(plug->OnObjectNotify({}, runtime::kNotifyRelease, {}));
  const std::uint16_t late = testing::FreePort();
  (void)plug->ReloadConf(foundation::NewSVObjectFromBufIfErrThenNew(
      R"({"addr":"127.0.0.1:)" + std::to_string(late) + "\"}"));
  EXPECT_EQ(plug->ListenAddr(), "");
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket probe(io);
  boost::system::error_code ec;
  probe.connect({boost::asio::ip::make_address("127.0.0.1"), late}, ec);
  EXPECT_EQ(ec, boost::asio::error::connection_refused) << "a released caster listens";
}

TEST_F(CasterPlugTest, StalledRoverHoldsUpNoOtherAndEachRoverGetsOnlyItsMountPoint) {
  Configure("");
  // However slowly the upload runs, the stalled rover is still there at the end to be looked at.
  plug->Caster()->ConfigStall(std::chrono::minutes(10));
  auto admit = [&](Sock& s, const std::string& request) {
    s.Write(request);
    return s.ReadN(kIcyOk.size()) == kIcyOk;
  };
  // The stalled rover reads nothing past its reply; the others collect on their own threads.
  Sock stalled(port);
  ASSERT_TRUE(admit(stalled, "GET /MP1 HTTP/1.0\r\n\r\n"));
  Collector fast(port), other(port);
  EXPECT_TRUE(fast.Write("GET /MP1 HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(other.Write("GET /MP2 HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] {
    return Rovers() == 3 && fast.Got().size() >= kIcyOk.size() &&
           other.Got().size() >= kIcyOk.size();
  }));
  Sock up1(port), up2(port);
  ASSERT_TRUE(admit(up1, "SOURCE pw /MP1\r\nSource-Agent: NTRIP test\r\n\r\n"));
  ASSERT_TRUE(admit(up2, "SOURCE pw /MP2\r\nSource-Agent: NTRIP test\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return Servers() == 2; }));

  // Both mount points upload at once, MP1 far more than the stalled rover's socket can hold,
  // yet less than a rover's queue takes: a reading rover that falls behind on a loaded machine
  // still loses nothing.
  std::string s1 = testing::StreamBytes(512 << 10), s2 = testing::StreamBytes(64 << 10);
  std::reverse(s2.begin(), s2.end());
  s2[0] = static_cast<char>(0xD3);
  {
    std::jthread second([&] { up2.Write(s2); });
    up1.Write(s1);
  }
  ASSERT_TRUE(Eventually([&] { return fast.Got().size() >= kIcyOk.size() + s1.size(); },
                         std::chrono::seconds(60)));
  ASSERT_TRUE(Eventually([&] { return other.Got().size() >= kIcyOk.size() + s2.size(); }));
  EXPECT_TRUE(fast.Got() == std::string(kIcyOk) + s1);
  EXPECT_TRUE(other.Got() == std::string(kIcyOk) + s2);
  // The stalled rover is still there and was handed less than the whole stream.
  std::int64_t least = -1;
  plug->Caster()->RangeOnlineList([&](GnssCasterConn& c) {
    if (c.Type() == NtripRequest::kTypeClient && c.GetMountPoint() == "MP1") {
      least = least < 0 ? c.SendBytes() : std::min(least, c.SendBytes());
    }
    return true;
  });
  EXPECT_GE(least, 0);
  EXPECT_LT(least, static_cast<std::int64_t>(kIcyOk.size() + s1.size()));
}

// A source that flushes a backlog in one burst, many times a rover's bound: rovers that read at
// full speed take it all, however much of it reaches their lane at once, and none is dropped.
TEST_F(CasterPlugTest, ReadingRoversStayThroughASourceBurstOfManyTimesTheirBound) {
  Configure("");
  constexpr int kRovers = 4;
  const std::string burst = testing::StreamBytes(8 << 20);
  std::vector<std::unique_ptr<Sock>> rovers;
  for (int i = 0; i < kRovers; ++i) {
    rovers.push_back(std::make_unique<Sock>(port));
    rovers.back()->Write("GET /MP1 HTTP/1.0\r\n\r\n");
    ASSERT_EQ(rovers.back()->ReadN(kIcyOk.size()), kIcyOk) << i;
  }
  Sock up(port);
  up.Write("SOURCE pw /MP1\r\nSource-Agent: NTRIP test\r\n\r\n");
  ASSERT_EQ(up.ReadN(kIcyOk.size()), kIcyOk);
  std::vector<std::string> got(kRovers);
  {
    std::vector<std::jthread> readers;
    for (int i = 0; i < kRovers; ++i) {
      readers.emplace_back([&, i] { got[i] = rovers[i]->ReadN(burst.size()); });
    }
    up.Write(burst);
  }
  for (int i = 0; i < kRovers; ++i) {
    EXPECT_EQ(got[i].size(), burst.size()) << "rover " << i;
    EXPECT_TRUE(got[i] == burst) << "rover " << i;
  }
  EXPECT_EQ(Rovers(), kRovers);
  EXPECT_EQ(plug->Caster()->SlowDropCnt.load(), 0);
}

// A rover that keeps up on the whole but falls behind the lane's fastest by more than its
// bound for a while: it stops reading for a moment, or it takes the stream through a tiny
// window, so that what was handed to it lasts seconds to go out. It takes bytes, or stops for
// less than a reader may, so it stays and gets the whole stream, however long it went without
// room for more.
TEST_F(CasterPlugTest, RoversThatPauseOrTakeThroughATinyWindowStayBesideAFastOne) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    int receive_buffer;  // 0: the system's
    std::chrono::seconds pause;
    std::size_t burst;
    std::size_t read;                         // what the rover reads at a time
    std::chrono::milliseconds read_gap;       // between its reads
    std::chrono::milliseconds trickle_every;  // between the source's blocks of 1 KiB after it
    std::size_t trickle;
    std::size_t lead_in = 0;   // the stream's bytes before the burst, at the trickle's pace
    int burst_parts = 1;       // the burst comes in so many parts, a second apart
    std::chrono::seconds slow_for{0};  // then it reads without gaps; 0: gaps throughout
  };
  // Just inside the longest a reader may stop, with room for a slow machine.
  constexpr std::chrono::seconds kPause{2};
  static_assert(kPause + std::chrono::seconds(1) <= GnssCaster::kNotReadingAfter);
  const Case cases[] = {
      {"stops reading for a moment", 0, kPause, 384 << 10, 1024, {}, 50ms, 60 << 10},
      {"reads through a tiny window", 4096, std::chrono::seconds(0), 256 << 10, 1024, {}, 50ms,
       60 << 10},
      // Twice a slow stream's pace, but so slowly that its kernel opens its window again only
      // once a whole segment is free, seconds apart: nothing of its reads shows in between.
      {"reads steadily at twice a slow stream's pace", 0, std::chrono::seconds(0), 256 << 10,
       1024, 125ms, 250ms, 8 << 10},
      // Such a reader, where the stream's source catches up on a backlog over two seconds (a
      // relay behind a link a few times the stream's pace): the backlog is no pace it has to
      // keep. Once the backlog is long past, it reads the rest at once.
      {"reads at twice a slow stream's pace through a backlog over seconds", 0,
       std::chrono::seconds(0), 384 << 10, 1024, 250ms, 500ms, 20 << 10, 8 << 10, 2,
       std::chrono::seconds(15)},
  };
  constexpr std::size_t kBound = 32 << 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure("");
    plug->Caster()->ConfigSharedQueueBytes(kBound);
    plug->Caster()->ConfigStall(std::chrono::minutes(10));
    Collector fast(port);
    EXPECT_TRUE(fast.Write("GET /MP1 HTTP/1.0\r\n\r\n"));
    Sock rover(port, std::chrono::seconds(10), std::chrono::seconds(30));
    if (c.receive_buffer > 0) rover.CapReceiveBuffer(c.receive_buffer);
    rover.Write("GET /MP1 HTTP/1.0\r\n\r\n");
    ASSERT_EQ(rover.ReadN(kIcyOk.size()), kIcyOk);
    ASSERT_TRUE(Eventually([&] { return Rovers() == 2 && fast.Got().size() >= kIcyOk.size(); }));
    Sock up(port);
    up.Write("SOURCE pw /MP1\r\nSource-Agent: NTRIP test\r\n\r\n");
    ASSERT_EQ(up.ReadN(kIcyOk.size()), kIcyOk);

    // A burst many times the bound, then a trickle slower than the rover reads: the lane finds
    // the rover without room while the fastest is far ahead, and never keeps for it the many
    // bounds that make a rover too slow whatever it takes.
    const std::string want = testing::StreamBytes(c.lead_in + c.burst + c.trickle);
    std::string got;
    std::jthread reader([&] {
      const auto slow_until = std::chrono::steady_clock::now() + c.slow_for;
      std::this_thread::sleep_for(c.pause);
      while (got.size() < want.size()) {
        const std::string part = rover.ReadN(std::min(c.read, want.size() - got.size()));
        if (part.empty()) return;
        got += part;
        if (c.slow_for == std::chrono::seconds(0) || std::chrono::steady_clock::now() < slow_until)
          std::this_thread::sleep_for(c.read_gap);
      }
    });
    const std::string_view all(want);
    for (std::size_t at = 0; at < c.lead_in; at += 1024) {
      up.Write(all.substr(at, 1024));
      std::this_thread::sleep_for(c.trickle_every);
    }
    const std::size_t part = c.burst / static_cast<std::size_t>(c.burst_parts);
    for (int k = 0; k < c.burst_parts; ++k) {
      if (k > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
      const std::size_t from = c.lead_in + static_cast<std::size_t>(k) * part;
      up.Write(all.substr(from, k + 1 == c.burst_parts ? c.lead_in + c.burst - from : part));
    }
    for (std::size_t at = c.lead_in + c.burst; at < want.size(); at += 1024) {
      std::this_thread::sleep_for(c.trickle_every);
      up.Write(all.substr(at, 1024));
    }
    reader.join();
    EXPECT_EQ(plug->Caster()->SlowDropCnt.load(), 0);
    EXPECT_EQ(Rovers(), 2);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the rover's stream has a gap or is out of order";
    EXPECT_TRUE(Eventually([&] { return fast.Got().size() == kIcyOk.size() + want.size(); }));
    (void)plug->Close();
  }
}

// A source sending blocks a millisecond apart: a rover gets them in order, gathered into about
// one write per 10 ms of the stream, not one write (and one wake-up of its reader) per block;
// a fast stream (2 KiB a millisecond, over a megabyte a second), once its pace is known (it
// counts whole seconds, and at least three of them are full from 4.2 s on, while at least
// 1.6 s of the stream is still to come), in about one write per 20 ms. The bound grows with the
// time the counted part took, so a slow host does not fail it.
TEST_F(CasterPlugTest, BlocksCloseBehindOneAnotherReachARoverInFewWrites) {
  struct Case {
    const char* name;
    std::size_t block, blocks;
    std::chrono::milliseconds counted_after;  // of the stream's start
    std::uint64_t ms_a_write;                 // at least, on the counted part
  };
  const Case cases[] = {
      {"a slow stream", 100, 100, std::chrono::milliseconds(0), 5},
      {"a fast stream", 2048, 5800, std::chrono::milliseconds(4200), 15},
  };
  Configure("");
  auto hub = plug->GetSubscriber();
  const auto& info = *plug->Caster()->NetInfo;
  using Clock = std::chrono::steady_clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sock rover(port);
    rover.Write("GET /MP1 HTTP/1.0\r\n\r\n");
    ASSERT_EQ(rover.ReadN(kIcyOk.size()), kIcyOk);
    const std::string stream = testing::StreamBytes(c.block * c.blocks);
    std::string got;
    std::thread reader([&] { got = rover.ReadN(stream.size()); });
    const auto t0 = Clock::now();
    std::uint64_t writes_before = 0;
    std::optional<Clock::time_point> counted_from;
    for (std::size_t k = 0; k < c.blocks; ++k) {
      if (!counted_from && Clock::now() - t0 >= c.counted_after) {
        counted_from = Clock::now();
        writes_before = info.SendIOCnt();
      }
      const std::string part = stream.substr(c.block * k, c.block);
      EXPECT_EQ(
          hub->DispatchData("MP1", std::any(), std::any(net::MakeTcpBlock(part)), std::any(1)), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reader.join();
    ASSERT_TRUE(counted_from);
    const auto counting =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *counted_from);
    const std::uint64_t writes = info.SendIOCnt() - writes_before;
    EXPECT_TRUE(got == stream) << "the rover's stream has a gap or is out of order";
    EXPECT_LE(writes, 2 + static_cast<std::uint64_t>(counting.count()) / c.ms_a_write)
        << writes << " writes in " << counting.count() << " ms";
  }
}

// A source's blocks go to the rovers from the thread that read them: the hub's pool, which would
// have to be woken for every read, is handed nothing for them. Another subscriber of the same
// topic on the hub still gets every block, through the pool, in order.
TEST_F(CasterPlugTest, ASourcesBlocksReachTheRoversWithoutAHandOffToTheHubsPool) {
  Configure("");
  auto hub = plug->GetSubscriber();
  std::mutex mu;
  std::string other;
  std::int64_t other_calls = 0;
  hub->SubscribeChannel("MP1", std::string("other"),
                        [&](const std::any&, const std::string&, const std::any&,
                            const std::any& data, const std::any&, bool&) {
                          const auto* b = std::any_cast<net::TcpBlock>(&data);
                          if (b == nullptr || !*b) return false;
                          std::lock_guard lk(mu);
                          other.append((*b)->begin(), (*b)->end());
                          ++other_calls;
                          return true;
                        });
  Sock rover(port);
  rover.Write("GET /MP1 HTTP/1.0\r\n\r\n");
  ASSERT_EQ(rover.ReadN(kIcyOk.size()), kIcyOk);
  Sock svr(port);
  svr.Write("SOURCE pw /MP1\r\nSource-Agent: NTRIP test\r\n\r\n");
  ASSERT_EQ(svr.ReadN(kIcyOk.size()), kIcyOk);
  const std::string stream = testing::StreamBytes(64 * 1000);
  std::string got;
  std::thread reader([&] { got = rover.ReadN(stream.size()); });
  const std::int64_t posts_before = hub->Task().PushCnt();
  for (std::size_t k = 0; k < 64; ++k) {
    svr.Write(stream.substr(1000 * k, 1000));
    // Apart, so that the caster reads many turns.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  reader.join();
  EXPECT_TRUE(got == stream) << "the rover's stream has a gap or is out of order";
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return other.size() >= stream.size();
  }));
  std::lock_guard lk(mu);
  EXPECT_TRUE(other == stream) << "the other subscriber's stream has a gap or is out of order";
  // Only the other subscriber's deliveries went through the pool, one per read turn.
  const std::int64_t posts = hub->Task().PushCnt() - posts_before;
  EXPECT_EQ(posts, other_calls) << posts << " posts to the pool for " << other_calls
                                << " read turns";
}

TEST_F(CasterPlugTest, HundredsOfRoversOnOneMountPointGetTheWholeStreamUntilTheLastLeaves) {
  // Enough rovers for the mount point to spread them over several lanes as they come.
  constexpr std::size_t kRovers = 300;
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  rl.rlim_cur = rl.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  ASSERT_GE(rl.rlim_cur, 2 * kRovers + 256) << "descriptors for both ends of every rover";
  Configure("");
  auto hub = plug->GetSubscriber();
  // Peers that share one I/O context: hundreds of the helpers above would each bring their own.
  std::vector<std::unique_ptr<net::testing::Peer>> rovers;
  for (std::size_t i = 0; i < kRovers; ++i) {
    rovers.push_back(
        std::make_unique<net::testing::Peer>(foundation::Sprintf("127.0.0.1:%d", port)));
    rovers.back()->Write("GET /MP1 HTTP/1.0\r\n\r\n");
  }
  for (std::size_t i = 0; i < kRovers; ++i) ASSERT_EQ(rovers[i]->Read(kIcyOk.size()), kIcyOk) << i;
  Sock up(port);
  up.Write("SOURCE pw /MP1\r\n\r\n");
  ASSERT_EQ(up.ReadN(kIcyOk.size()), kIcyOk);

  // Each rover gets the stream whole and in order, however the caster's reads cut it.
  const std::string stream = testing::StreamBytes(4000);
  auto send_and_check = [&](std::string_view part, std::size_t from) {
    up.Write(part);
    for (std::size_t i = from; i < kRovers; ++i) {
      ASSERT_EQ(rovers[i]->Read(part.size()), part) << "rover " << i;
    }
  };
  send_and_check(std::string_view(stream).substr(0, 2000), 0);
  // The first half leaves; the rest, in lanes that lost rovers and lanes that did not, go on.
  for (std::size_t i = 0; i < kRovers / 2; ++i) rovers[i]->Close();
  ASSERT_TRUE(Eventually([&] { return Rovers() == static_cast<int>(kRovers - kRovers / 2); }));
  send_and_check(std::string_view(stream).substr(2000), kRovers / 2);
  EXPECT_EQ(hub->ChannelSubscribeCount("MP1"), 1) << "one subscription for all the rovers";
  rovers.clear();
  ASSERT_TRUE(Eventually([&] { return Rovers() == 0; }));
  EXPECT_TRUE(Eventually([&] { return hub->ChannelCount() == 0; })) << "the last rover ends it";
}


// A thousand rovers on one mount point, a few of which never read: the source is read at its
// rate throughout, every reading rover gets the whole stream, and the rovers that cannot keep
// up are dropped and counted instead of holding anything back.
TEST_F(CasterPlugTest, SourceKeepsItsRateWhileAThousandRoversReadAndSlowOnesAreDropped) {
  // Under a sanitizer every byte costs several times more: fewer rovers carry the same test.
  const int kRovers = test_support::kUnderSlowingSanitizer ? 250 : 1000;
  constexpr int kStalled = 10;
  constexpr std::size_t kBlock = 1024;
  constexpr int kBlocksPerSec = 128;  // 128 KiB/s
  constexpr int kSecs = 3;
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  rl.rlim_cur = rl.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  ASSERT_GE(rl.rlim_cur, 2 * static_cast<rlim_t>(kRovers) + 256);
  Configure("");
  // A rover counts as too slow once 64 KiB wait for it: the stalled ones reach it within the
  // test, the reading ones never come near it.
  plug->Caster()->ConfigSharedQueueBytes(64 * 1024);
  plug->Caster()->ConfigStall(std::chrono::minutes(10));

  struct Rover {
    int fd = -1;
    std::atomic<std::size_t> got{0};  // written by the reader, read by the test
  };
  std::vector<Rover> rovers(static_cast<std::size_t>(kRovers));
  const std::string request = "GET /MP1 HTTP/1.0\r\n\r\n";
  for (int i = 0; i < kRovers; ++i) {
    Rover& r = rovers[static_cast<std::size_t>(i)];
    r.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(r.fd, 0);
    if (i < kStalled) {
      const int small = 4096;
      ::setsockopt(r.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(r.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::send(r.fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  ASSERT_TRUE(Eventually([&] { return Rovers() == kRovers; }, std::chrono::seconds(30)));
  // The readers: one thread, all sockets in one poll set, counting what comes after the reply.
  std::atomic<bool> stop{false};
  std::jthread reader([&] {
    const int ep = ::epoll_create1(0);
    for (int i = kStalled; i < kRovers; ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<std::uint32_t>(i);
      ::epoll_ctl(ep, EPOLL_CTL_ADD, rovers[static_cast<std::size_t>(i)].fd, &ev);
    }
    std::array<epoll_event, 256> evs{};
    std::vector<char> buf(64 * 1024);
    while (!stop.load()) {
      const int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 50);
      for (int k = 0; k < n; ++k) {
        Rover& r = rovers[evs[static_cast<std::size_t>(k)].data.u32];
        const ssize_t got = ::recv(r.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (got > 0) {
          r.got.fetch_add(static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          ::epoll_ctl(ep, EPOLL_CTL_DEL, r.fd, nullptr);
        }
      }
    }
    ::close(ep);
  });

  Sock up(port);
  up.Write("SOURCE pw /MP1\r\nSource-Agent: NTRIP test\r\n\r\n");
  ASSERT_EQ(up.ReadN(kIcyOk.size()), kIcyOk);
  GnssCasterConnPtr source;
  plug->Caster()->RangeOnlineList([&](GnssCasterConn& c) {
    if (c.Type() == NtripRequest::kTypeServer) source = c.shared_from_this();
    return true;
  });
  ASSERT_TRUE(source);
  const std::int64_t read_before = source->RecvBytes();
  // The source sends at its rate; every half second the caster must have taken all it was
  // sent but for the last half second's worth.
  const std::string block = testing::StreamBytes(kBlock);
  const auto t0 = std::chrono::steady_clock::now();
  const int total_blocks = kBlocksPerSec * kSecs;
  std::int64_t worst_lag = 0;
  for (int k = 0; k < total_blocks; ++k) {
    std::this_thread::sleep_until(t0 + std::chrono::microseconds(1'000'000LL * k / kBlocksPerSec));
    up.Write(block);
    if (k % (kBlocksPerSec / 2) == 0) {
      const std::int64_t sent = static_cast<std::int64_t>(k + 1) * static_cast<std::int64_t>(kBlock);
      worst_lag = std::max(worst_lag, sent - (source->RecvBytes() - read_before));
    }
  }
  const std::int64_t total = static_cast<std::int64_t>(total_blocks) * static_cast<std::int64_t>(kBlock);
  EXPECT_TRUE(Eventually([&] { return source->RecvBytes() - read_before >= total; },
                         std::chrono::seconds(2)))
      << "the caster took " << source->RecvBytes() - read_before << " of " << total;
  // Half a second of the source's bytes may still be on their way at a check, no more.
  EXPECT_LE(worst_lag, static_cast<std::int64_t>(kBlocksPerSec / 2 + 1) * static_cast<std::int64_t>(kBlock));
  // The rovers that never read are gone and counted, and only they.
  EXPECT_TRUE(Eventually([&] { return Rovers() == kRovers - kStalled; }, std::chrono::seconds(10)))
      << Rovers() << " rovers online";
  // Counted on the caster's strand just after the close, which may end the rover's count first.
  EXPECT_TRUE(Eventually([&] { return plug->Caster()->SlowDropCnt.load() >= kStalled; }));
  EXPECT_EQ(plug->Caster()->SlowDropCnt.load(), kStalled);
  // Every reader gets the reply and the whole stream.
  const std::size_t want = kIcyOk.size() + static_cast<std::size_t>(total);
  EXPECT_TRUE(Eventually(
      [&] {
        for (int i = kStalled; i < kRovers; ++i) {
          if (rovers[static_cast<std::size_t>(i)].got.load() < want) return false;
        }
        return true;
      },
      std::chrono::seconds(20)));
  stop = true;
  reader.join();
  int short_readers = 0;
  for (int i = kStalled; i < kRovers; ++i) {
    if (rovers[static_cast<std::size_t>(i)].got.load() != want) ++short_readers;
  }
  EXPECT_EQ(short_readers, 0);
  for (auto& r : rovers) ::close(r.fd);
}

}  // namespace
}  // namespace ntrip
