#include "ntrip/ntrip_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/io_runner.h"
#include "ntrip/ntrip_request.h"
#include "ntrip_peer.h"
#include "support/eventually.h"
#include "support/log_folder.h"

namespace ntrip {
namespace {

using test_support::Eventually;
using testing::Str2Str;
namespace asio = boost::asio;

// A caster stand-in on 127.0.0.1:0: each accepted connection, one after another, gets the
// request read up to its blank line and is then served by the script given.
class StubCaster {
 public:
  using Script = std::function<void(asio::ip::tcp::socket&, const std::string& request)>;
  explicit StubCaster(Script script)
      : acc_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        script_(std::move(script)),
        thread_([this] { Run(); }) {}
  ~StubCaster() {
    // A blocked accept is woken by one last connection, which the loop sees as its end.
    stop_ = true;
    asio::io_context io;
    asio::ip::tcp::socket wake(io);
    boost::system::error_code ec;
    wake.connect(acc_.local_endpoint(), ec);
    thread_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(acc_.local_endpoint().port()); }
  std::vector<std::string> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  void Run() {
    while (true) {
      asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acc_.accept(s, ec);
      if (ec || stop_) return;
      // Bounded reads here and in the scripts: a client that never sends or never closes fails
      // its test, where it would otherwise hang this thread and the destructor joining it.
      timeval tv{testing::Sock::kReadLimit.count(), 0};
      ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string req;
      char c;
      while (!req.ends_with("\r\n\r\n") && net::testing::RecvSome(s, &c, 1) == 1) req += c;
      {
        std::lock_guard l(mu_);
        requests_.push_back(req);
      }
      script_(s, req);
    }
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acc_;
  Script script_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

void Send(asio::ip::tcp::socket& s, std::string_view b) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(b), ec);
}

// Waits until the peer closes, at most the socket's read limit.
void Drain(asio::ip::tcp::socket& s) {
  char buf[256];
  ssize_t got = 0;
  while ((got = net::testing::RecvSome(s, buf, sizeof buf)) > 0) {
  }
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    ADD_FAILURE() << "the client did not close within " << testing::Sock::kReadLimit.count()
                  << " s";
  }
}

// What the owner is handed. It lives on a test's stack, so each test ends its client with
// CloseAndWait: after a plain Close a block already under way may still be written into it.
struct Sink {
  void Attach(NtripClient& c) {
    c.SetOnRecvBuffer([this](NtripClient&, const net::TcpBlock& b) {
      std::lock_guard l(mu);
      blocks.emplace_back(b->begin(), b->end());
    });
    c.SetOnConnected([this](NtripClient&) { ++connects; });
    c.SetOnRefused([this](NtripClient&, const std::string& r) {
      std::lock_guard l(mu);
      refusals.push_back(r);
    });
  }
  std::vector<std::string> Blocks() {
    std::lock_guard l(mu);
    return blocks;
  }
  std::string Joined() {
    std::string all;
    for (const auto& b : Blocks()) all += b;
    return all;
  }
  std::vector<std::string> Refusals() {
    std::lock_guard l(mu);
    return refusals;
  }
  std::mutex mu;
  std::vector<std::string> blocks, refusals;
  std::atomic<int> connects{0};
};

std::shared_ptr<NtripClient> MakeClient(net::IoRunner& r, const std::string& addr, Sink& sink,
                                        bool trim) {
  auto c = NtripClient::NewNtripClient(r.io());
  c->SetRemoteAddress(addr);
  c->SetRequestMountPoint("RTCM32");
  c->SetNtripClientUser("u", "p:w");
  c->SetTrimNtripShake(trim);
  c->TcpClient().ConfigReconnectInterval(std::chrono::seconds(1));
  sink.Attach(*c);
  return c;
}

TEST(NtripClient, RequestTextAndMaskedName) {
  net::IoRunner runner(1);
  auto c = NtripClient::NewNtripClient(runner.io());
  c->SetRequestMountPoint("RTCM32");
  c->SetUserAgent("X/1");
  EXPECT_TRUE(c->SetNtripClientUser("user", "pass"));
  EXPECT_FALSE(c->SetNtripClientUser("user", "pass"));
  c->SetRemoteAddress("127.0.0.1:2101");
  c->Reload();
  EXPECT_EQ(c->GetPostHeader(),
            "GET /RTCM32 HTTP/1.0\r\nUser-Agent:NTRIP X/1\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\n");
  EXPECT_EQ(c->String(), "[" + std::to_string(c->TcpClient().GetObjectID()) +
                             "]user:***@127.0.0.1:2101/RTCM32");
  EXPECT_TRUE(c->SetNtripClientUser("", ""));
  c->Reload();
  EXPECT_EQ(c->GetPostHeader(), "GET /RTCM32 HTTP/1.0\r\nUser-Agent:NTRIP X/1\r\n\r\n");
  EXPECT_EQ(c->StatusString(), "stop");

  c->SetConnectString("a:b:c@d@h:1");
  c->Reload();
  EXPECT_EQ(c->String().substr(c->String().find(']')), "]a:***@h:1/RTCM32");
  EXPECT_NE(c->GetPostHeader().find("Basic " + std::string("YTpiOmNAZA==")), std::string::npos);

  // A mount point holding an "@" that no host:port follows is no split password: shown whole.
  c->SetRequestMountPoint("M@x");
  c->Reload();
  EXPECT_EQ(c->String().substr(c->String().find(']')), "]a:***@h:1/M@x");
  EXPECT_NE(c->ShownPostHeader().find("GET /M@x "), std::string::npos) << c->ShownPostHeader();
  // One that a host:port follows is the rest of a password split at its "/".
  c->SetConnectString("u1:Nc1a");
  c->SetRequestMountPoint("Nc1b@h:2");
  c->Reload();
  EXPECT_EQ(c->String().substr(c->String().find(']')), "]***@h:2");
  EXPECT_EQ(c->ShownPostHeader().find("Nc1"), std::string::npos) << c->ShownPostHeader();
}

// The first reply, by trim setting: what reaches the owner.
TEST(NtripClient, FirstReplyDelivery) {
  struct Case {
    const char* name;
    bool trim;
    std::vector<std::string> sends;  // separate writes, each after the previous was delivered
    std::vector<std::string> want;
  };
  const std::string icy(kIcyOk);
  const std::vector<Case> cases = {
      {"bare accept line is not delivered", true, {icy, "abc"}, {"abc"}},
      {"data behind the accept line", true, {icy + "\xD3\x00\x13"}, {"\xD3\x00\x13"}},
      {"a later block starting ICY stays", true, {icy + "x", icy}, {"x", icy}},
      {"untrimmed first block is whole", false, {icy + "x"}, {icy + "x"}},
      {"accept line in pieces", true, {"ICY 2", "00 OK\r\n\r\nz"}, {"z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::IoRunner runner(1);
    Sink sink;
    StubCaster stub([&](asio::ip::tcp::socket& s, const std::string&) {
      for (const auto& b : c.sends) {
        const std::size_t before = sink.Blocks().size();
        Send(s, b);
        Eventually([&] { return sink.Blocks().size() > before; }, std::chrono::milliseconds(300));
      }
      Drain(s);
    });
    auto client = MakeClient(runner, stub.Addr(), sink, c.trim);
    client->Open();
    ASSERT_TRUE(Eventually([&] { return sink.Blocks().size() >= c.want.size(); }));
    EXPECT_EQ(sink.Blocks(), c.want);
    EXPECT_EQ(client->GetState(), 1);
    EXPECT_TRUE(client->StatusString().starts_with("active,connected[")) << client->StatusString();
    client->CloseAndWait();
  }
}

// An upstream's first block is logged as it came, binary or not: the client's log shows it
// escaped on the one line of its record, refused or accepted.
TEST(NtripClient, FirstBlockOfTheUpstreamIsLoggedAsOneLine) {
  test_support::LogFolder logs;
  std::vector<std::string> firsts;
  for (const auto& h : test_support::HostileTexts()) {
    firsts.push_back(h.raw);
    firsts.push_back(std::string(kIcyOk) + h.raw);
  }
  for (const auto& first : firsts) {
    net::IoRunner runner(1);
    Sink sink;
    StubCaster stub([&](asio::ip::tcp::socket& s, const std::string&) {
      Send(s, first);
      Drain(s);
    });
    auto client = MakeClient(runner, stub.Addr(), sink, true);
    client->SetLogTypeStr("clt");
    client->Open();
    ASSERT_TRUE(Eventually([&] { return !sink.Blocks().empty() || !sink.Refusals().empty(); }));
    client->CloseAndWait();
  }
  const auto files = logs.Files();
  ASSERT_TRUE(files.contains("app-clt.log"));
  const std::string& log = files.at("app-clt.log");
  EXPECT_EQ(test_support::LogFileFault(log), "");
  for (const auto& h : test_support::HostileTexts()) {
    // A long reply may come in more than one read: the first block is its start.
    const std::string shown = h.raw.size() < 1024 ? h.shown + " (" : h.shown.substr(0, 600);
    EXPECT_NE(log.find("):" + shown), std::string::npos) << h.name << ": refused";
    EXPECT_NE(log.find("):ICY 200 OK\\r\\n\\r\\n" + shown), std::string::npos)
        << h.name << ": accepted";
  }
}

// A caster that refuses by quoting the request on its first line quotes the login with it: the
// refusal, the first reply kept for the status page and the client's log show it masked.
TEST(NtripClient, ACasterQuotingTheLoginShowsItMasked) {
  constexpr std::string_view kLogin = "dTpwOnc=";  // "u:p:w" as the request sends it
  test_support::LogFolder logs;
  std::string first, refusal;
  {
    net::IoRunner runner(1);
    Sink sink;
    StubCaster stub([](asio::ip::tcp::socket& s, const std::string& request) {
      std::string quoted = request;
      std::replace_if(quoted.begin(), quoted.end(), [](char c) { return c == '\r' || c == '\n'; },
                      ' ');
      Send(s, "400 bad request: " + quoted + "\r\n");
      Drain(s);
    });
    auto client = MakeClient(runner, stub.Addr(), sink, true);
    client->SetLogTypeStr("clt");
    client->Open();
    ASSERT_TRUE(Eventually([&] { return !sink.Refusals().empty(); }));
    ASSERT_NE(stub.Requests()[0].find(kLogin), std::string::npos);
    first = client->LastFirstRecv();
    refusal = sink.Refusals()[0];
    client->CloseAndWait();
  }
  EXPECT_NE(refusal.find("Authorization: Basic ***"), std::string::npos) << refusal;
  EXPECT_EQ(refusal.find(kLogin), std::string::npos) << refusal;
  EXPECT_EQ(first.find(kLogin), std::string::npos) << first;
  const std::string log = logs.All();
  EXPECT_NE(log.find("Authorization: Basic ***"), std::string::npos) << log;
  EXPECT_EQ(log.find(kLogin), std::string::npos) << log;
}

TEST(NtripClient, RefusalIsReportedNeverDeliveredAndRetried) {
  net::IoRunner runner(1);
  Sink sink;
  StubCaster stub([](asio::ip::tcp::socket& s, const std::string&) {
    Send(s, BuildUnauthorized("stub"));
    Drain(s);
  });
  auto client = MakeClient(runner, stub.Addr(), sink, true);
  client->Open();
  ASSERT_TRUE(Eventually([&] { return sink.Refusals().size() >= 2; }));
  EXPECT_TRUE(sink.Blocks().empty());
  EXPECT_EQ(sink.Refusals()[0], "[NTRIPCLT]请求被拒绝:HTTP/1.0 401 Unauthorized");
  EXPECT_NE(client->LastDisreason().find("401 Unauthorized"), std::string::npos);
  // The second attempt came after the back-off and sent the request again.
  const auto reqs = stub.Requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], reqs[1]);
  client->CloseAndWait();
  EXPECT_EQ(client->StatusString(), "stop");
}

TEST(NtripClient, ReconnectsAfterLossWithTheRequest) {
  net::IoRunner runner(1);
  Sink sink;
  std::atomic<int> served{0};
  StubCaster stub([&](asio::ip::tcp::socket& s, const std::string&) {
    const int n = ++served;
    Send(s, std::string(kIcyOk) + "part" + std::to_string(n));
    if (n == 1) return;  // the connection is dropped
    Drain(s);
  });
  auto client = MakeClient(runner, stub.Addr(), sink, true);
  client->Open();
  ASSERT_TRUE(Eventually([&] { return sink.Blocks().size() >= 2; }));
  EXPECT_EQ(sink.Blocks(), (std::vector<std::string>{"part1", "part2"}));
  EXPECT_GE(sink.connects.load(), 2);
  const auto reqs = stub.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], reqs[1]);
  EXPECT_TRUE(reqs[0].starts_with("GET /RTCM32 HTTP/1.0\r\nUser-Agent:NTRIP "));
  client->CloseAndWait();
}

TEST(NtripClient, SourceTableReadToItsEnd) {
  const std::string body(3000, 'S');
  struct Case {
    const char* name;
    std::string reply;
    bool close;
    bool complete;
    std::string cut;
    std::size_t size;
  };
  const std::string table = BuildSourceTableTextWithDate(body, "stub");
  const std::vector<Case> cases = {
      {"whole table past 1024 bytes", table, false, true, "", table.size()},
      {"closed before the end", "SOURCETABLE 200 OK\r\n\r\nSTR;", true, false, "", 26},
      {"silent caster", "SOURCETABLE 200 OK\r\n", false, false, "time-out", 20},
      {"over the size limit", std::string(NtripClient::kMaxSourceTableBytes + 5000, 'x'), false,
       false, "size", NtripClient::kMaxSourceTableBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> closed_by_client{false};
    StubCaster stub([&](asio::ip::tcp::socket& s, const std::string& req) {
      if (!req.starts_with("GET / HTTP/1.0\r\n")) return;
      Send(s, c.reply);
      if (c.close) return;
      Drain(s);
      closed_by_client = true;
    });
    net::IoRunner runner(1);
    auto client = NtripClient::NewNtripClient(runner.io());
    client->SetRemoteAddress(stub.Addr());
    auto got = client->GetSourceTable(std::chrono::milliseconds(c.cut == "time-out" ? 300 : 5000));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->complete, c.complete);
    EXPECT_EQ(got->cut, c.cut);
    EXPECT_EQ(got->text.size(), c.size);
    if (!c.close) {
      EXPECT_TRUE(Eventually([&] { return closed_by_client.load(); }));
    }
  }
}

TEST(NtripClient, SourceTableConnectError) {
  net::IoRunner runner(1);
  auto client = NtripClient::NewNtripClient(runner.io());
  client->SetRemoteAddress("127.0.0.1:" + std::to_string(testing::FreePort()));
  EXPECT_FALSE(client->GetSourceTable(std::chrono::seconds(2)));
}

// What a password split at its "@" left in an address is masked in every text that shows it:
// a source-table dial's error and the client's own name alike.
TEST(NtripClient, AddressHoldingAPasswordsRestIsShownMasked) {
  net::IoRunner runner(1);
  auto client = NtripClient::NewNtripClient(runner.io());
  client->SetRemoteAddress("Zs4kq@nohost.invalid:1");
  client->SetRequestMountPoint("MP");
  const auto table = client->GetSourceTable(std::chrono::seconds(2));
  ASSERT_FALSE(table);
  EXPECT_TRUE(table.error().text.starts_with("dial tcp ***@nohost.invalid:1: "))
      << table.error().text;
  client->Reload();  // the connection takes the address, as Open does
  const std::string name = client->String();
  EXPECT_TRUE(name.ends_with("]***@nohost.invalid:1/MP")) << name;
}

TEST(NtripClient, StreamFromStr2StrCasterArrivesUnchanged) {
  ASSERT_TRUE(Str2Str::Installed()) << "str2str is not installed";
  Str2Str caster({"-in", "tcpsvr://:{L0}", "-out", "ntripc://u:p:w@:{L1}/RTCM32"});
  const std::uint16_t in_port = caster.Port(0), caster_port = caster.Port(1);
  net::IoRunner runner(2);
  Sink sink;
  auto client = MakeClient(runner, "127.0.0.1:" + std::to_string(caster_port), sink, true);
  testing::Sock feed(in_port);
  ASSERT_TRUE(feed.Connected());
  client->Open();
  ASSERT_TRUE(Eventually([&] { return client->GetState() == 1; }));
  EXPECT_TRUE(client->LastFirstRecv().starts_with("ICY 200 OK"));
  const std::string stream = testing::StreamBytes(20000);
  feed.Write(stream);
  ASSERT_TRUE(Eventually([&] { return sink.Joined().size() >= stream.size(); }));
  EXPECT_EQ(sink.Joined(), stream);
  client->CloseAndWait();
}

}  // namespace
}  // namespace ntrip
