#include "ntrip/plg_ntrip_svr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../net/tcp_test_support.h"
#include "net/serve_mux.h"
#include "ntrip_peer.h"
#include "ntrip_plug_test_util.h"
#include "plugin/plg_ctrl_service.h"
#include "plugin/plug_loader.h"
#include "runtime/monitor.h"
#include "support/eventually.h"

namespace ntrip {
namespace {

using test_support::Eventually;
using testing::Conf;

constexpr std::string_view kRequest = "SOURCE pw /MP\r\nUser-Agent:NTRIP TOLVA\r\n\r\n";

std::shared_ptr<ProjNtripSvrPlug> NewSvr() {
  auto p = std::make_shared<ProjNtripSvrPlug>();
  p->SetPlugID(testing::FreshId("svr"));
  return p;
}

void Push(ProjNtripSvrPlug& p, const std::string& bytes) {
  ASSERT_TRUE(
      p.DispatchData("t", {}, std::any(plugin::MakeByteBlock({bytes.begin(), bytes.end()})), {}));
}

// A caster stand-in on 127.0.0.1:0: answers every upload request with a fixed reply, keeps
// what each connection sent and when it came in, and closes after the reply unless it admits.
class ReplyCaster {
 public:
  ReplyCaster(std::string reply, bool keep_open)
      : reply_(std::move(reply)),
        keep_open_(keep_open),
        acc_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acc_.local_endpoint().port();
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        auto s = std::make_shared<boost::asio::ip::tcp::socket>(io_);
        boost::system::error_code ec;
        acc_.accept(*s, ec);
        if (ec) return;
        std::size_t idx;
        {
          // Kept under the lock the destructor's shut-down pass takes, so no connection is
          // taken in after that pass and read from without end.
          std::lock_guard lk(mu_);
          if (st.stop_requested()) return;
          socks_.push_back(s);
          idx = conns_.size();
          conns_.push_back({std::chrono::steady_clock::now(), ""});
        }
        std::string got;
        char buf[4096];
        while (got.find("\r\n\r\n") == std::string::npos && !ec) {
          got.append(buf, s->read_some(boost::asio::buffer(buf), ec));
        }
        Set(idx, got);
        boost::asio::write(*s, boost::asio::buffer(reply_), ec);
        if (!keep_open_) {
          // Whatever still arrives before the peer closes is kept too.
          s->shutdown(boost::asio::socket_base::shutdown_send, ec);
          while (!ec) {
            got.append(buf, s->read_some(boost::asio::buffer(buf), ec));
            Set(idx, got);
          }
          continue;
        }
        readers_.emplace_back([this, s, idx, got]() mutable {
          char b[4096];
          boost::system::error_code e;
          while (!e) {
            got.append(b, s->read_some(boost::asio::buffer(b), e));
            Set(idx, got);
          }
        });
      }
    });
  }
  // Every read here waits for the plug-in to close; one still connected when the stand-in goes
  // would keep its thread, and the join, waiting forever. Shutting each connection down ends
  // the reads whatever the plug-in does.
  ~ReplyCaster() {
    thread_.request_stop();
    boost::system::error_code ec;
    {
      std::lock_guard lk(mu_);
      for (auto& s : socks_) s->shutdown(boost::asio::socket_base::shutdown_both, ec);
    }
    { testing::Sock wake(port_, std::chrono::milliseconds(500)); }
    if (thread_.joinable()) thread_.join();
    readers_.clear();
    acc_.close(ec);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  struct Conn {
    std::chrono::steady_clock::time_point at;
    std::string got;
  };
  std::vector<Conn> Conns() {
    std::lock_guard lk(mu_);
    return conns_;
  }

 private:
  void Set(std::size_t idx, const std::string& got) {
    std::lock_guard lk(mu_);
    conns_[idx].got = got;
  }
  std::string reply_;
  bool keep_open_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acc_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<Conn> conns_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> socks_;
  std::vector<std::jthread> readers_;
  std::jthread thread_;
};

TEST(NtripSvrPlug, UploadThroughPlainCasterReachesStr2StrRover) {
  ASSERT_TRUE(testing::Str2Str::Installed()) << "str2str is not installed at /usr/bin/str2str";
  testing::LocalCaster caster;
  ASSERT_TRUE(caster.plug);
  auto svr = NewSvr();
  ASSERT_TRUE(
      svr->ReloadConf(Conf(R"({"connstring":"ntripsvr://pw@)" + caster.Addr() + R"(/MP1/60"})")));
  ASSERT_TRUE(Eventually([&] { return svr->Admitted(); }));
  EXPECT_DOUBLE_EQ(svr->CheckRecvTimeOutSecs(), 60);

  testing::Str2Str rover({"-in", "ntrip://u:p@" + caster.Addr() + "/MP1", "-out", "tcpsvr://:{L0}"});
  const std::uint16_t out = rover.Port();
  ASSERT_TRUE(Eventually([&] { return caster.plug->Caster()->NtripCltOnlineCnt.load() == 1; }));
  testing::Sock reader(out);
  ASSERT_TRUE(reader.Connected());
  // Filler until the rover passes bytes on, then the stream itself.
  std::string got;
  std::atomic<bool> read{false};
  std::thread filler_reader([&] {
    got = reader.ReadN(1);
    read = true;
  });
  ASSERT_TRUE(Eventually([&] {
    Push(*svr, "x");
    return read.load();
  }));
  filler_reader.join();
  ASSERT_FALSE(got.empty());
  const std::string stream = testing::StreamBytes(8000);
  Push(*svr, stream);
  // Filler still on its way comes first; the stream begins with 0xD3.
  std::string first = reader.ReadN(1);
  while (first == "x" || first == "\r" || first == "\n") first = reader.ReadN(1);
  EXPECT_EQ(first + reader.ReadN(stream.size() - 1), stream);
  EXPECT_TRUE(runtime::DefaultMonitorCenter().Find(
      foundation::Sprintf("plug_%d_recv", static_cast<std::int64_t>(svr->PlugDNA()))));
  EXPECT_TRUE(runtime::DefaultMonitorCenter().Find(
      foundation::Sprintf("plug_%d", static_cast<std::int64_t>(svr->PlugDNA()))));
  (void)svr->OnObjectNotify({}, runtime::kNotifyRelease, {});
  EXPECT_FALSE(runtime::DefaultMonitorCenter().Find(
      foundation::Sprintf("plug_%d", static_cast<std::int64_t>(svr->PlugDNA()))));
}

// Refusals and closes before an answer are never taken as admitted: no data goes up, the text
// is reported and each retry waits twice as long as the one before, up to the cap.
TEST(NtripSvrPlug, RefusedUploadBacksOffAndSendsNoData) {
  struct Case {
    std::string name, reply, reason;
  };
  const std::vector<Case> cases = {
      {"error-line", "ERROR - Bad Password\r\n", "ERROR - Bad Password"},
      {"http-401", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 401 Unauthorized"},
      {"closed-without-answer", "", "(连接在应答前关闭)"},
      {"icy-okay", "ICY 200 OKAY\r\n", "ICY 200 OKAY"},
      {"http-2000", "HTTP/1.1 2000 OK\r\n\r\n", "HTTP/1.1 2000 OK"},
  };
  constexpr auto kFirst = std::chrono::milliseconds(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyCaster caster(c.reply, false);
    auto svr = NewSvr();
    svr->ConfigWaits(std::chrono::milliseconds(500), kFirst, kFirst * 4);
    ASSERT_TRUE(svr->ReloadConf(
        Conf(R"({"addr":")" + caster.Addr() + R"(","mountpoint":"MP","pass":"pw"})")));
    // A connection is listed when accepted; its request may still be on the way.
    ASSERT_TRUE(Eventually(
        [&] {
          Push(*svr, "DATA");
          const auto cs = caster.Conns();
          return cs.size() >= 4 && cs[3].got.size() >= std::string_view(kRequest).size();
        },
        std::chrono::seconds(20)));
    auto conns = caster.Conns();
    conns.resize(4);
    for (const auto& conn : conns) EXPECT_EQ(conn.got, kRequest);
    // Waits of 0.3, 0.6, 1.2 s between the dials (each at least the back-off).
    for (std::size_t i = 1; i < 4; ++i) {
      EXPECT_GE(conns[i].at - conns[i - 1].at,
                kFirst * (1 << (i - 1)) - std::chrono::milliseconds(120))
          << i;
    }
    EXPECT_FALSE(svr->Admitted());
    EXPECT_NE(svr->LastWarning().find(c.reason), std::string::npos) << svr->LastWarning();
    (void)svr->OnObjectNotify({}, runtime::kNotifyRelease, {});
  }
}

// A caster that admits without ending its line, then waits for data, is judged after the
// short wait and gets the data.
TEST(NtripSvrPlug, AdmissionWithoutLineEndStartsTheUpload) {
  ReplyCaster caster("ICY 200 OK", true);
  auto svr = NewSvr();
  ASSERT_TRUE(svr->ReloadConf(
      Conf(R"({"addr":")" + caster.Addr() + R"(","mountpoint":"MP","pass":"pw"})")));
  ASSERT_TRUE(Eventually([&] { return svr->Admitted(); }));
  Push(*svr, "abc");
  ASSERT_TRUE(
      Eventually([&] { return caster.Conns().back().got == std::string(kRequest) + "abc"; }));
  EXPECT_EQ(caster.Conns().size(), 1u);
  (void)svr->OnObjectNotify({}, runtime::kNotifyRelease, {});
}

TEST(NtripSvrPlug, AdmittedUploadAndRestart) {
  ReplyCaster caster("ICY 200 OK\r\n", true);
  auto svr = NewSvr();
  svr->ConfigWaits(std::chrono::milliseconds(600), std::chrono::milliseconds(300),
                   std::chrono::seconds(1));
  EXPECT_FALSE(std::get<bool>(svr->GetValue(1, {}).storage()));
  ASSERT_TRUE(svr->ReloadConf(
      Conf(R"({"addr":")" + caster.Addr() + R"(","mountpoint":"MP","pass":"pw"})")));
  EXPECT_TRUE(std::get<bool>(svr->GetValue(1, {}).storage()));
  ASSERT_TRUE(Eventually([&] { return svr->Admitted(); }));
  const std::size_t before = caster.Conns().size();
  ASSERT_EQ(caster.Conns().back().got, kRequest);
  Push(*svr, "abc");
  ASSERT_TRUE(
      Eventually([&] { return caster.Conns().back().got == std::string(kRequest) + "abc"; }));

  // An equal configuration leaves the connection alone.
  ASSERT_TRUE(svr->ReloadConf(Conf(R"({"addr":")" + caster.Addr() + R"(","pass":"pw"})")));
  EXPECT_EQ(caster.Conns().size(), before);

  // Restart: the connection closes with "STOP" and comes back after the delay, not before.
  const auto asked = std::chrono::steady_clock::now();
  svr->RequestRestart();
  ASSERT_TRUE(Eventually([&] { return caster.Conns().size() == before + 1; }));
  EXPECT_GE(caster.Conns().back().at - asked, std::chrono::milliseconds(500));
  EXPECT_EQ(svr->LastDis(), "STOP");
  // Counted once the caster has answered the new connection.
  EXPECT_TRUE(Eventually([&] { return svr->ConnN() == 2; }));
  (void)svr->OnObjectNotify({}, runtime::kNotifyRelease, {});
}

// The restart a status page asks for changes state: a peer off the loopback interface, with no
// token configured, is refused it and the upload keeps its connection; asked from loopback (an
// operator on the host) the upload restarts, which the same observation sees.
TEST(NtripSvrPlug, StrangersCannotRestartTheUpload) {
  ReplyCaster caster("ICY 200 OK\r\n", true);
  ASSERT_EQ(plugin::ReloadPlugsJSONStr(R"([{"id":"svr-guard-ctrl","type":"net.http.plgctrl"},)"
                                       R"({"id":"svr-guard","type":"ntrip.ntripsvr"}])")
                .count,
            2);
  auto ctrl =
      std::dynamic_pointer_cast<plugin::NetHttpPlgCtrl>(plugin::FindPluginByID("svr-guard-ctrl"));
  auto svr = std::dynamic_pointer_cast<ProjNtripSvrPlug>(plugin::FindPluginByID("svr-guard"));
  ASSERT_TRUE(ctrl && svr);
  svr->ConfigWaits(std::chrono::milliseconds(600), std::chrono::milliseconds(300),
                   std::chrono::seconds(1));
  ASSERT_EQ(plugin::ReloadPlugsJSONStr(R"([{"id":"svr-guard","type":"ntrip.ntripsvr","conf":)"
                                       R"({"addr":")" +
                                       caster.Addr() + R"(","mountpoint":"MP","pass":"pw"}}])")
                .count,
            1);
  ASSERT_TRUE(Eventually([&] { return svr->Admitted(); }));
  const std::size_t before = caster.Conns().size();
  const auto ask = [&](const char* peer) {
    net::HttpRequest req;
    req.method = "GET";
    req.path = "/plug/svr-guard/status";
    req.raw_query = "type=2";
    req.target = req.path + "?" + req.raw_query;
    req.remote_addr = peer;
    req.headers.set("Host", "127.0.0.1:8080");
    req.host = "127.0.0.1:8080";
    req.guard = ctrl->Guard();
    net::HttpResponseWriter head;
    std::uint64_t limit = 1 << 20;
    const bool passed = net::DefaultProjHttpServeMux().AdmitHead(head, req, limit, limit);
    net::HttpResponseWriter w;
    net::DefaultProjHttpServeMux().ServeHTTP(w, req);
    return std::make_pair(passed ? 0 : head.Status(), w.Status());
  };

  EXPECT_EQ(ask("192.0.2.7:40000"), std::make_pair(403, 403));
  // Bytes sent after the refusal arrive on the same connection: it was never closed.
  Push(*svr, "abc");
  ASSERT_TRUE(
      Eventually([&] { return caster.Conns().back().got == std::string(kRequest) + "abc"; }));
  EXPECT_EQ(caster.Conns().size(), before);
  EXPECT_EQ(svr->ConnN(), 1);
  EXPECT_NE(svr->LastDis(), "STOP");

  EXPECT_NE(ask("127.0.0.1:40000").second, 403);
  ASSERT_TRUE(Eventually([&] { return caster.Conns().size() == before + 1; }));
  EXPECT_EQ(svr->LastDis(), "STOP");
  EXPECT_TRUE(Eventually([&] { return svr->ConnN() == 2; }));
  EXPECT_EQ(plugin::ReloadPlugsJSONStr(R"([{"id":"svr-guard","type":"NONE"},)"
                                       R"({"id":"svr-guard-ctrl","type":"NONE"}])")
                .count,
            2);
}

// With a silence limit, a caster that sends nothing for that long is left (a close of our own,
// not a refusal: the upload dials again at once); blocks from the caster keep the connection,
// and no limit keeps a silent one.
TEST(NtripSvrPlug, SilentCasterIsLeftAfterItsLimit) {
  testing::HandCaster caster;
  auto svr = NewSvr();
  svr->ConfigCheckInterval(std::chrono::milliseconds(100));
  ASSERT_TRUE(
      svr->ReloadConf(Conf(R"({"connstring":"ntripsvr://pw@)" + caster.Addr() + R"(/MP/1"})")));
  EXPECT_EQ(svr->CheckRecvTimeOutSecs(), 1.0);
  auto s = caster.Accept();
  ASSERT_TRUE(s);
  EXPECT_EQ(net::testing::ReadUntil(*s, "\r\n\r\n"), kRequest);
  testing::Write(*s, "ICY 200 OK\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return svr->Admitted(); }));
  const auto last_block = testing::BeatForThreeSeconds(*s, "PING");
  ASSERT_TRUE(last_block) << "left while the caster was sending";
  EXPECT_TRUE(net::testing::SeesClose(*s));
  EXPECT_GE(std::chrono::steady_clock::now() - *last_block, std::chrono::seconds(1));
  EXPECT_TRUE(Eventually([&] {
    return svr->LastDis() == "超时[1.00 (s)]未收到CASTER的任何数据, 请求断线";
  })) << svr->LastDis();
  EXPECT_NE(svr->LastWarning().find("]超时(1.00 (s))未收到CASTER的任何数据, 请求断线"),
            std::string::npos)
      << svr->LastWarning();

  auto again = caster.Accept(2000);
  ASSERT_TRUE(again) << "no prompt redial";
  EXPECT_EQ(net::testing::ReadUntil(*again, "\r\n\r\n"), kRequest);
  EXPECT_EQ(svr->RefusedCnt(), 0);
  // No limit: a silent caster is kept.
  ASSERT_TRUE(svr->ReloadConf(Conf(R"({"checkRecvTimeOut":0})")));
  testing::Write(*again, "ICY 200 OK\r\n\r\n");
  pollfd p{again->native_handle(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 2500), 0) << "left without a limit";
  (void)svr->OnObjectNotify({}, runtime::kNotifyRelease, {});
}

TEST(NtripSvrPlug, Configuration) {
  struct Case {
    std::string name, conf, request, warning;
  };
  const std::string addr = "127.0.0.1:" + std::to_string(testing::FreePort());
  const std::vector<Case> cases = {
      {"connstring-parts", R"({"connstring":"ntripsvr://pw@)" + addr + R"(/MP/60"})",
       std::string(kRequest), ""},
      {"connstring-without-at-ignored", R"({"connstring":")" + addr + R"(/MP","mountpoint":"M2"})",
       "SOURCE  /M2\r\nUser-Agent:NTRIP TOLVA\r\n\r\n", ""},
      {"no-mountpoint-no-connection", R"({"addr":")" + addr + R"(","pass":"pw"})",
       "SOURCE pw /\r\nUser-Agent:NTRIP TOLVA\r\n\r\n", "源节点配置为空,没有进行连接!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto svr = NewSvr();
    ASSERT_TRUE(svr->ReloadConf(Conf(c.conf)));
    EXPECT_EQ(svr->PostHeader(), c.request);
    if (!c.warning.empty()) {
      EXPECT_NE(svr->LastWarning().find(c.warning), std::string::npos) << svr->LastWarning();
      EXPECT_FALSE(std::get<bool>(svr->GetValue(1, {}).storage()));
    }
    (void)svr->OnObjectNotify({}, runtime::kNotifyRelease, {});
  }
}

// The warning page is plain text, one warning a line: a caster's refusal shows there as a log
// line shows it, so its line ends cannot add warnings nor its escapes drive a terminal.
TEST(NtripSvrPlug, ARefusalShowsOnTheWarningPageAsOneLine) {
  ReplyCaster caster("ERROR\x1b[2J\r2 forged\r\n", false);
  auto svr = NewSvr();
  ASSERT_TRUE(svr->ReloadConf(
      Conf(R"({"addr":")" + caster.Addr() + R"(","mountpoint":"MP","pass":"pw"})")));
  ASSERT_TRUE(Eventually([&] { return svr->RefusedCnt() >= 1; }, std::chrono::seconds(20)));
  (void)svr->OnObjectNotify({}, runtime::kNotifyRelease, {});
  bool refusal = false;
  for (const auto& w : svr->Warnings()) {
    EXPECT_EQ(w.find_first_of("\r\n\x1b"), std::string::npos) << w;
    refusal = refusal || w.find("ERROR\\x1b[2J\\r2 forged") != std::string::npos;
  }
  EXPECT_TRUE(refusal);
}

TEST(NtripSvrPlug, UnreachableCasterWarnsOncePerPeriod) {
  auto svr = NewSvr();
  ASSERT_TRUE(svr->ReloadConf(Conf(R"({"addr":"127.0.0.1:)" + std::to_string(testing::FreePort()) +
                                   R"(","mountpoint":"MP","pass":"pw"})")));
  ASSERT_TRUE(Eventually([&] { return svr->ConnectFailCnt() >= 3; }, std::chrono::seconds(20)));
  int fails = 0;
  for (const auto& w : svr->Warnings()) fails += w.find("连接服务器异常") != std::string::npos;
  EXPECT_EQ(fails, 1);
  EXPECT_NE(svr->ConnErr().find("]连接服务器异常:"), std::string::npos) << svr->ConnErr();
  (void)svr->OnObjectNotify({}, runtime::kNotifyRelease, {});
}

}  // namespace
}  // namespace ntrip
