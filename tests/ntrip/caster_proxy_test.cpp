#include "ntrip/caster_proxy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "gnss/nmea.h"
#include "ntrip/proxy_common.h"
#include "ntrip/proxy_tcp_ntrip.h"
#include "plugin/plug_loader.h"
#include "proxy_peer.h"
#include "support/eventually.h"
#include "support/listen_port.h"
#include "support/temp_dir.h"

namespace ntrip {
namespace {

using test_support::Eventually;
using testing::LogLines;
using testing::ScriptedServer;
using testing::Sock;
using testing::Str2Str;

constexpr std::string_view kCellKey = "RTCM33-114.4723,30.4189";

// A GGA sentence at the position, with CR LF.
std::string Gga(double lng, double lat) {
  gnss::NMEA n;
  n.InitNMEA0183();
  n.SetLng(lng);
  n.SetLat(lat);
  return n.Encode() + "\r\n";
}

std::string ReadUntil(Sock& s, std::string_view end) {
  std::string out;
  while (out.find(end) == std::string::npos) {
    const std::string b = s.ReadN(1);
    if (b.empty()) break;
    out += b;
  }
  return out;
}

// An upstream caster that answers the request with the given reply, keeps the rovers'
// sentences, and lets the test send blocks on the latest connection.
class UpstreamStub {
 public:
  explicit UpstreamStub(std::string reply = "ICY 200 OK\r\n\r\n")
      : server_([this, reply](ScriptedServer::Socket& s) {
          boost::asio::streambuf head;
          boost::system::error_code ec;
          boost::asio::read_until(s, head, "\r\n\r\n", ec);
          if (ec) return;
          {
            // The reply goes out before the test can see the request and send data behind it:
            // data ahead of the reply would read as a refusal.
            std::lock_guard lk(mu_);
            boost::asio::write(s, boost::asio::buffer(reply), ec);
            std::ostringstream os;
            os << &head;
            requests_.push_back(os.str());
            current_ = &s;
          }
          char buf[1024];
          while (!ec) {
            const std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
            std::lock_guard lk(mu_);
            received_.append(buf, n);
          }
          std::lock_guard lk(mu_);
          ++closed_;
          if (current_ == &s) current_ = nullptr;
        }) {}

  std::string Addr() const { return server_.Addr(); }
  int Accepted() { return server_.Accepted(); }
  int Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::vector<std::string> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::string Received() {
    std::lock_guard lk(mu_);
    return received_;
  }
  bool Send(std::string_view bytes) {
    std::lock_guard lk(mu_);
    if (current_ == nullptr) return false;
    boost::system::error_code ec;
    boost::asio::write(*current_, boost::asio::buffer(bytes), ec);
    return !ec;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::string received_;
  int closed_ = 0;
  ScriptedServer::Socket* current_ = nullptr;
  ScriptedServer server_;
};

// An authentication service that answers every call with the JSON body.
class AuthStub {
 public:
  explicit AuthStub(std::string body)
      : server_([body](ScriptedServer::Socket& s) {
          boost::asio::streambuf in;
          boost::system::error_code ec;
          const std::size_t head = boost::asio::read_until(s, in, "\r\n\r\n", ec);
          if (ec) return;
          std::string text(boost::asio::buffers_begin(in.data()),
                           boost::asio::buffers_begin(in.data()) + head);
          std::transform(text.begin(), text.end(), text.begin(), ::tolower);
          const auto cl = text.find("content-length:");
          const std::size_t want = cl == std::string::npos ? 0 : std::stoul(text.substr(cl + 15));
          if (in.size() - head < want)
            boost::asio::read(s, in, boost::asio::transfer_exactly(want - (in.size() - head)), ec);
          const std::string reply =
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
              "Content-Length: " +
              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
          boost::asio::write(s, boost::asio::buffer(reply), ec);
        }) {}
  std::string Url() const { return "http://" + server_.Addr() + "/auth"; }

 private:
  ScriptedServer server_;
};

class CasterProxyTest : public ::testing::Test {
 protected:
  // A list plug-in under a fresh id with one mount point "RTCM33" proxied to the upstream.
  std::string LoadList(const std::string& upstream, std::string_view extra_entries = "") {
    static int n = 0;
    const std::string id = "proxy-mp-" + std::to_string(++n);
    const std::string list = foundation::Sprintf(
        R"([{"id":%q,"type":"ntrip.caster.proxy.mp","conf":{"list":[)"
        R"({"id":"RTCM33","proxy":{"remoteaddr":%q,"service":"UP","user":"u","pass":"p"}}%s]}}])",
        id, upstream, std::string(extra_entries));
    EXPECT_TRUE(plugin::ReloadPlugsJSONStr(list).err);
    return id;
  }
  void Start(std::string_view extra = "") {
    proxy = std::make_shared<ProjNtripCasterProxy>();
    proxy->SetPlugID("proxy-test");
    const std::string conf = "{\"addr\":\"127.0.0.1:0\"" + std::string(extra) + "}";
    ASSERT_TRUE(proxy->ReloadConf(*foundation::NewSVFromBuf(conf)));
    ASSERT_TRUE(Eventually([&] { return !proxy->ListenAddr().empty(); }));
    port = test_support::PortOf(proxy->ListenAddr());
  }
  // A rover admitted on the mount point: the request is answered "ICY 200 OK".
  std::unique_ptr<Sock> Rover(std::string_view mp = "RTCM33") {
    auto s = std::make_unique<Sock>(port);
    s->Write("GET /" + std::string(mp) +
             " HTTP/1.0\r\nUser-Agent: NTRIP test\r\n"
             "Authorization: Basic dTpw\r\n\r\n");
    EXPECT_EQ(s->ReadN(kIcyOk.size()), kIcyOk);
    return s;
  }
  // Writes one block and waits until the proxy has read it, so the next write is a block of
  // its own (the proxy parses each block read as one sentence).
  void Send(Sock& rover, std::string_view text) {
    const auto read_so_far = [&] {
      std::int64_t n = 0;
      proxy->Caster()->RangeOnlineList([&](GnssCasterConn& c) {
        n += c.RecvBytes();
        return true;
      });
      return n;
    };
    const std::int64_t before = read_so_far();
    rover.Write(text);
    ASSERT_TRUE(Eventually(
        [&] { return read_so_far() == before + static_cast<std::int64_t>(text.size()); }));
  }
  int Online(std::string_view key) {
    auto b = proxy->FindBackend(std::string(key));
    return b ? b->Online() : -1;
  }

  std::shared_ptr<ProjNtripCasterProxy> proxy;
  std::uint16_t port = 0;
};

TEST(CasterProxyGrid, CellOfAPositionAndUserLists) {
  struct Cell {
    const char* name;
    double lng, lat, km;
    const char* id;
  };
  const Cell cells[] = {
      {"example", 114.4659, 30.4228, 3, "114.4723,30.4189"},
      {"same cell", 114.4700, 30.4200, 3, "114.4723,30.4189"},
      // Truncation toward zero: cell 0 spans both sides of the equator and meridian.
      {"west of zero", -0.001, -0.001, 3, "0.0143,0.0135"},
      {"size 0 taken as 1 km", 114.4659, 30.4228, 0, "114.4627,30.4189"},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CalcuGridIdAndPosi(c.lng, c.lat, c.km).id, c.id);
  }
  // Column 3991 and row 1125 of the 3 km grid.
  EXPECT_EQ(CalcuGridIdAndPosi(114.4659, 30.4228, 3).lng, 114.4723);
  EXPECT_EQ(CalcuGridIdAndPosi(114.4659, 30.4228, 3).lat, 30.4189);

  // Cells at the edges of the map: their centres are places, and a place has one cell.
  struct Edge {
    const char* name;
    double lng, lat;
  };
  const Edge edges[] = {
      {"just west of 180 E", 179.999, 30},
      {"180 E", 180, 30},
      {"180 W", -180, 30},
      {"just east of 180 W", -179.999, 30},
      {"north pole edge", 30, 89.999},
      {"north pole", 30, 90},
      {"south pole edge", 30, -89.999},
      {"corner", 180, 90},
  };
  for (const double km : {1.0, 3.0, 5.0, 250.0}) {
    for (const auto& e : edges) {
      SCOPED_TRACE(std::string(e.name) + " at " + std::to_string(km) + " km");
      const GridCellId cell = CalcuGridIdAndPosi(e.lng, e.lat, km);
      EXPECT_GE(cell.lng, -180);
      EXPECT_LE(cell.lng, 180);
      EXPECT_GE(cell.lat, -90);
      EXPECT_LE(cell.lat, 90);
    }
    EXPECT_EQ(CalcuGridIdAndPosi(180, 30, km).id, CalcuGridIdAndPosi(-180, 30, km).id);
  }

  struct Sel {
    const char* list;
    const char* user;
    bool star;
    bool want;
  };
  const Sel sels[] = {
      {"bob;alice;", "alice", false, true},
      {"bob;alice;", "ice", false, false},
      {"bob;alice;", "bo", false, false},
      {"bob;alice", "alice", false, false},
      {"bob;;", "", false, false},
      {"*", "anyone", true, true},
      {"*", "", true, true},
      {"*", "x", false, false},
      {"a;*;", "", true, false},
  };
  for (const auto& s : sels) {
    SCOPED_TRACE(std::string(s.list) + " / " + s.user);
    EXPECT_EQ(UserListSelects(s.list, s.user, s.star), s.want);
  }
  EXPECT_EQ(SafeFileNamePart("../a/b\\c:1..x"), "___a_b_c_1__x");
}

TEST(CasterProxyTypes, RegisteredUnderTheirKeys) {
  const std::any args[] = {std::string("made-by-key")};
  const std::pair<std::string_view, std::function<bool(const runtime::ObjectPtr&)>> kinds[] = {
      {"ntrip.caster.proxy",
       [](auto& o) { return !!std::dynamic_pointer_cast<ProjNtripCasterProxy>(o); }},
      {"ntrip.caster.proxy.mp",
       [](auto& o) { return !!std::dynamic_pointer_cast<ProjNtripCasterProxyMP>(o); }},
      {"comm.proxy.tcp.ntrip",
       [](auto& o) { return !!std::dynamic_pointer_cast<ProjProxyTcpNtripPlugin>(o); }},
  };
  for (const auto& [key, is_kind] : kinds) {
    SCOPED_TRACE(key);
    auto made = runtime::CreateInstance(key, args);
    ASSERT_TRUE(made && *made);
    EXPECT_TRUE(is_kind(*made));
    EXPECT_EQ(std::dynamic_pointer_cast<plugin::ProjBasePlugin>(*made)->PlugId(), "made-by-key");
  }
}

TEST_F(CasterProxyTest, SourceTableSortedWithDefaultRecords) {
  const std::string mp =
      LoadList("127.0.0.1:1", R"(,{"id":"B1","srcText":"STR;$id$;x"},{"id":"A1"})");
  Start(foundation::Sprintf(R"(,"mp":%q)", mp));
  Sock s(port);
  s.Write("GET / HTTP/1.0\r\nUser-Agent: NTRIP test\r\n\r\n");
  const std::string reply = ReadUntil(s, "ENDSOURCETABLE");
  EXPECT_NE(reply.find("Server: CasterProxyPlugin\r\n"), std::string::npos);
  const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
  EXPECT_EQ(body,
            "STR;A1;A1;UNKOWN;UNKOWN;0;UNKOWN;misc;CHN;0;0;1;1;;none;B;N;0;;;\r\n"
            "STR;B1;x\r\n"
            "STR;RTCM33;RTCM33;UNKOWN;UNKOWN;0;UNKOWN;misc;CHN;0;0;1;1;;none;B;N;0;;;\r\n"
            "ENDSOURCETABLE");
}

TEST_F(CasterProxyTest, ListSettingErrors) {
  ASSERT_TRUE(
      plugin::ReloadPlugsJSONStr(R"([{"id":"proxy-not-a-list","type":"utils.app.vars","conf":{}}])")
          .err);
  Start();
  struct Case {
    const char* mp;
    const char* want;
  };
  const Case cases[] = {
      {"proxy-nowhere", "找不到对应[proxy-nowhere]插件"},
      {"proxy-not-a-list", "对应[proxy-not-a-list]插件, 不是ProjNtripCasterProxyMP类型"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mp);
    auto st =
        proxy->ReloadConf(*foundation::NewSVFromBuf(foundation::Sprintf(R"({"mp":%q})", c.mp)));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
  }
}

TEST_F(CasterProxyTest, AdmissionWithAndWithoutTheService) {
  AuthStub refusing(R"({"code":1,"msg":"x"})");
  struct Case {
    const char* name;
    std::string url;
    const char* request;
    std::string want;  // everything the rover gets before the proxy closes or admits it
  };
  const Case cases[] = {
      {"no service, no credential", "", "GET /RTCM33 HTTP/1.0\r\n\r\n", std::string(kIcyOk)},
      {"service refuses", refusing.Url(),
       "GET /RTCM33 HTTP/1.0\r\nAuthorization: Basic dTpw\r\n\r\n", "HTTP/1.0 401 Unauthorized"},
      {"credential not Base64", "", "GET /RTCM33 HTTP/1.0\r\nAuthorization: Basic !!\r\n\r\n", ""},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(proxy->ReloadConf(
        *foundation::NewSVFromBuf(foundation::Sprintf(R"({"ntripclt-auth-url":%q})", c.url))));
    Sock s(port);
    s.Write(c.request);
    if (c.want == kIcyOk) {
      EXPECT_EQ(s.ReadN(kIcyOk.size()), kIcyOk);
    } else {
      EXPECT_EQ(s.ReadAll(), c.want);  // then closed
    }
  }
}

TEST_F(CasterProxyTest, TwoStr2StrRoversInOneCellShareOneUpstream) {
  ASSERT_TRUE(Str2Str::Installed()) << Str2Str::kPath << " is needed as the rover peer";
  UpstreamStub up;
  Start(foundation::Sprintf(R"(,"mp":%q)", LoadList(up.Addr())));
  const test_support::TempDir tmp("proxy-rovers");
  const auto& dir = tmp.path();
  const std::string a = (dir / "a.rtcm3").string(), b = (dir / "b.rtcm3").string();
  const std::string in = "ntrip://u:p@127.0.0.1:" + std::to_string(port) + "/RTCM33";
  auto rover_a = std::make_unique<Str2Str>(std::vector<std::string>{
      "-in", in, "-out", "file://" + a, "-p", "30.4228", "114.4659", "20", "-n", "200"});
  auto rover_b = std::make_unique<Str2Str>(std::vector<std::string>{
      "-in", in, "-out", "file://" + b, "-p", "30.4200", "114.4700", "20", "-n", "200"});
  ASSERT_TRUE(Eventually([&] { return Online(kCellKey) == 2; })) << Online(kCellKey);
  ASSERT_TRUE(Eventually([&] { return up.Accepted() == 1 && !up.Requests().empty(); }));
  EXPECT_NE(up.Requests()[0].find("GET /UP HTTP/1.0\r\n"), std::string::npos);

  const std::string blocks[] = {testing::StreamBytes(300), testing::StreamBytes(700).substr(100)};
  for (const auto& blk : blocks) ASSERT_TRUE(up.Send(blk));
  const auto file_has_all = [&](const std::string& f) {
    std::ifstream is(f, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(is)), {});
    return got.find(blocks[0] + blocks[1]) != std::string::npos;
  };
  EXPECT_TRUE(Eventually([&] { return file_has_all(a) && file_has_all(b); }));

  // Both rovers' positions went up the one connection, stamped with the current time.
  const auto lats_seen = [&] {
    std::set<std::string> lats;
    std::istringstream is(up.Received());
    for (std::string line; std::getline(is, line);) {
      gnss::NMEA n;
      if (n.ParseText(line) == 0 && n.IsOK) lats.insert(foundation::Sprintf("%.4f", n.GetLat()));
    }
    return lats;
  };
  EXPECT_TRUE(Eventually([&] {
    return lats_seen() == std::set<std::string>{"30.4200", "30.4228"};
  }));
  EXPECT_EQ(up.Accepted(), 1);

  rover_a.reset();
  ASSERT_TRUE(Eventually([&] { return Online(kCellKey) == 1; }));
  EXPECT_EQ(up.Closed(), 0);
  rover_b.reset();
  EXPECT_TRUE(Eventually([&] { return up.Closed() == 1; }));
  EXPECT_EQ(Online(kCellKey), 0);
}

TEST_F(CasterProxyTest, RoverKeepsItsCellUntilFiveKilometresAway) {
  LogLines log;
  Start();  // no list: sessions form, but find no upstream
  auto rover = Rover();
  // Blocks that carry no usable position form no session.
  const std::string two = Gga(114.4659, 30.4228) + Gga(114.4659, 30.4228);
  gnss::NMEA no_lng;
  no_lng.InitNMEA0183();
  no_lng.L.clear();
  const std::string bad_lng = no_lng.Encode() + "\r\n";
  for (const std::string& b : {two, bad_lng, std::string("not a sentence\r\n")}) Send(*rover, b);
  // One degree of latitude on the distance sphere is 111319.49 m.
  constexpr double kDegPerKm = 1 / 111.31949;
  const double lat0 = 30.4189;
  struct Step {
    const char* name;
    double lat;
    std::string key;
  };
  const Step steps[] = {
      {"at the centre", lat0, std::string(kCellKey)},
      {"4 km away stays", lat0 + 4 * kDegPerKm, std::string(kCellKey)},
      {"5.1 km away moves", lat0 + 5.1 * kDegPerKm,
       "RTCM33-" + CalcuGridIdAndPosi(114.4723, lat0 + 5.1 * kDegPerKm, 3).id},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    Send(*rover, Gga(114.4723, s.lat));
    ASSERT_TRUE(Eventually([&] { return Online(s.key) == 1; }));
  }
  EXPECT_EQ(Online(kCellKey), 0);
  EXPECT_TRUE(log.Has("[u]数据被忽略VRS处理:" + bad_lng));
  EXPECT_TRUE(Eventually([&] { return log.Has("缺少[RTCM33]代理配置"); }));
  EXPECT_TRUE(Eventually([&] { return log.Has("未获取到配置后端代理配置"); }));
}

TEST_F(CasterProxyTest, RoverThatDoesNotReadHoldsUpNoDeliveringThread) {
  Start();  // no list: the rover joins its cell's topic, which the test feeds itself
  auto stalled = Rover();
  Send(*stalled, Gga(114.4659, 30.4228));
  auto hub = proxy->GetSubscriber();
  ASSERT_TRUE(Eventually([&] { return hub->ChannelSubscribeCount(std::string(kCellKey)) == 1; }));
  // Far more than the socket buffers of a rover that reads nothing hold, and than its queue
  // takes: once that is full the rover is dropped (counted) and leaves the topic. The rover's
  // deliveries run one after another, so once the last one has started every one before it
  // has returned.
  const auto block = net::MakeTcpBlock(std::string(64 * 1024, 'x'));
  constexpr int kBlocks = 512;
  const std::int64_t before = hub->Monitor_Exec.CurrN.load();
  std::int64_t delivered = 0;
  for (int i = 0; i <= kBlocks; ++i) {
    const int n = hub->DispatchData(std::string(kCellKey), {}, std::any(block), {});
    ASSERT_TRUE(n == 0 || n == 1) << n;
    delivered += n;
  }
  EXPECT_TRUE(Eventually([&] { return hub->Monitor_Exec.CurrN.load() == before + delivered; },
                         std::chrono::seconds(5)))
      << "a delivery waited for the rover: " << hub->Monitor_Exec.CurrN.load() - before;
  EXPECT_TRUE(Eventually([&] { return proxy->Caster()->SlowDropCnt.load() == 1; }));
  stalled->Close();  // ends a write that waits
}

TEST_F(CasterProxyTest, RefusedUpstreamIsReportedAndRetried) {
  LogLines log;
  UpstreamStub up("HTTP/1.0 401 Unauthorized\r\n\r\n");
  Start(foundation::Sprintf(R"(,"mp":%q)", LoadList(up.Addr())));
  auto rover = Rover();
  rover->Write(Gga(114.4659, 30.4228));
  ASSERT_TRUE(Eventually([&] { return Online(kCellKey) == 1; }));
  auto backend = proxy->FindBackend(std::string(kCellKey));
  EXPECT_TRUE(Eventually([&] { return !backend->LastRefusal().empty(); }));
  // The reason is kept before the line is logged.
  EXPECT_TRUE(Eventually([&] { return log.AnyContains("上游拒绝了请求"); }));
  // The client's back-off is five seconds.
  EXPECT_TRUE(Eventually([&] { return up.Accepted() >= 2; }, std::chrono::seconds(20)));
  // The refusal is never handed to the rover: it gets nothing after its own accept line.
  rover->Write(Gga(114.4659, 30.4228));
  ASSERT_TRUE(proxy->OnObjectNotify({}, runtime::kNotifyRelease, {}));
  EXPECT_EQ(rover->ReadAll(), "");
}

// A reload that reaches the proxy after its release (one in flight when the release came) may
// not make it listen again: the address stays free for a replacement.
TEST_F(CasterProxyTest, ReloadAfterTheReleaseListensNowhere) {
  Start();
  ASSERT_TRUE(proxy->OnObjectNotify({}, runtime::kNotifyRelease, {}));
  const std::uint16_t late = testing::FreePort();
  (void)proxy->ReloadConf(foundation::NewSVObjectFromBufIfErrThenNew(
      R"({"addr":"127.0.0.1:)" + std::to_string(late) + "\"}"));
  EXPECT_EQ(proxy->ListenAddr(), "");
  EXPECT_FALSE(testing::Accepts(late)) << "a released proxy listens";
}

TEST_F(CasterProxyTest, ReleaseClosesListenerUpstreamAndRovers) {
  UpstreamStub up;
  Start(foundation::Sprintf(R"(,"mp":%q)", LoadList(up.Addr())));
  auto rover = Rover();
  rover->Write(Gga(114.4659, 30.4228));
  ASSERT_TRUE(Eventually([&] { return up.Accepted() == 1; }));
  // The upstream's accept line reaches the rover as data, like the rest of its stream.
  EXPECT_EQ(rover->ReadN(kIcyOk.size()), kIcyOk);
  ASSERT_TRUE(proxy->OnObjectNotify({}, runtime::kNotifyRelease, {}));
  EXPECT_TRUE(Eventually([&] { return up.Closed() == 1; }));
  EXPECT_EQ(rover->ReadAll(), "");
  EXPECT_TRUE(Eventually([&] { return !testing::Accepts(port); }));
}

}  // namespace
}  // namespace ntrip
