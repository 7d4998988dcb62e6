#include "ntrip/gnss_caster.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/gofmt.h"
#include "net/io_runner.h"
#include "ntrip/ntrip_request.h"
#include "ntrip_peer.h"
#include "support/eventually.h"
#include "support/listen_port.h"

namespace ntrip {
namespace {

using test_support::Eventually;
using testing::Sock;
using testing::Str2Str;

// A caster owner that accepts servers with password "pw" and clients "u"/"p", answers
// "ICY 200 OK", records what it is handed and, for clients, sends what the test gives it.
class TestProcessor : public IGnssCasterProcessor {
 public:
  std::size_t MakeNtripCltRecvBuff() override { return 512; }
  std::size_t MakeNtripSvrRecvBuff() override { return 1024; }
  int OnNtripCltData(GnssCasterConn&, const net::TcpBlock& b, std::int64_t,
                     std::int64_t) override {
    std::lock_guard l(mu);
    clt_data.emplace_back(b->begin(), b->end());
    return refuse_data ? -1 : 0;
  }
  int OnNtripCltShake(GnssCasterConn& c, NtripRequest& req) override {
    std::lock_guard l(mu);
    mounts.push_back(req.MountPoint);
    const std::string user = c.GetNtripUser();
    auto cred = req.DecodeNtripClientAuthInfo();
    if (!cred || cred->user != "u" || cred->pass != "p") return -1;
    users.push_back(user);
    if (reply_shared) {
      (void)c.PostShared(net::MakeTcpBlock(kIcyOk));
    } else {
      c.SendBuffer(net::MakeTcpBlock(kIcyOk));
    }
    client = c.shared_from_this();
    return 0;
  }
  int OnNtripSvrShake(GnssCasterConn& c, NtripRequest& req) override {
    std::lock_guard l(mu);
    mounts.push_back(req.MountPoint);
    if (req.AuthStr != "pw") return -1;
    c.SendBuffer(net::MakeTcpBlock(kIcyOk));
    return 0;
  }
  int OnNtripConnAccept(const boost::asio::ip::tcp::socket& sock) override {
    last_accepted = const_cast<boost::asio::ip::tcp::socket&>(sock).native_handle();
    return accept;
  }
  void OnNtripConnDisconnected(GnssCasterConn& c) override {
    std::lock_guard l(mu);
    reasons.push_back(c.GetDisInfo());
  }
  void OnNtripSvrData(GnssCasterConn&, const net::TcpBlock& b) override {
    std::shared_future<void> gate;
    {
      std::lock_guard l(mu);
      svr_data.append(b->begin(), b->end());
      ++svr_reads;
      gate = std::exchange(svr_gate, {});
      if (const int fd = ack_probe_fd.load(); fd >= 0) {
        int on = 0;
        socklen_t len = sizeof on;
        ::getsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, &len);
        quick_acks.push_back(on);
      }
    }
    if (gate.valid()) gate.wait();
  }

  template <class T>
  T Get(const T& field) {
    std::lock_guard l(mu);
    return field;
  }

  std::mutex mu;
  std::atomic<int> accept{1};
  bool refuse_data = false;
  bool reply_shared = false;  // rovers are answered through PostShared, as the plain caster does
  std::vector<std::string> mounts, users, reasons, clt_data;
  std::string svr_data;
  int svr_reads = 0;  // blocks handed on from sources
  GnssCasterConnPtr client;
  // When set, the next block a server sends is held here, on the caster's strand, until the
  // test lets it go: what the server sends meanwhile waits in the caster's socket.
  std::shared_future<void> svr_gate;
  // The descriptor of the socket accepted last.
  std::atomic<int> last_accepted{-1};
  // When set, each block handed on notes whether that socket acknowledges at once just then.
  std::atomic<int> ack_probe_fd{-1};
  std::vector<int> quick_acks;
};

GnssCasterConnPtr AdmitRover(Sock& rover, TestProcessor& proc);

// `size` bytes of the test stream whose first ten are the number n, so that a gap or a block
// out of order shows.
std::string NumberedBlock(std::size_t size, std::uint32_t n) {
  std::string b = testing::StreamBytes(size);
  b.replace(0, 10, foundation::Sprintf("%010d", static_cast<std::int64_t>(n)));
  return b;
}

// Feeds a rover numbered 1 KiB blocks, 64 at a time, whenever it holds less than `holds`, so that
// it holds about that much all the while; `want` is what was fed once Stop has returned.
struct HoldingFeeder {
  HoldingFeeder(GnssCasterConnPtr c, std::size_t holds)
      : conn(std::move(c)), thread([this, holds](std::stop_token stop) {
          std::uint32_t n = 0;
          while (!stop.stop_requested()) {
            const std::size_t held = conn->SharedQueuedBytes();
            most_held = std::max(most_held.load(), held);
            if (held < holds) {
              std::vector<net::TcpBlock> batch;
              for (int i = 0; i < 64; ++i) {
                std::string b = NumberedBlock(1024, n++);
                want += b;
                batch.push_back(net::MakeTcpBlock(std::move(b)));
              }
              if (!conn->PostShared(batch)) {
                refused = true;
                return;
              }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  void Stop() {
    thread.request_stop();
    thread.join();
  }
  // Stops feeding, then hands the rover one block more once its reader knows where the stream
  // ends (`read_until`), so that a read under way gets it; *all is the whole stream fed. False
  // when the last block was refused.
  bool EndStream(std::atomic<std::size_t>& read_until, std::string* all) {
    Stop();
    *all = std::move(want);
    const std::string last = testing::StreamBytes(1024);
    *all += last;
    read_until = all->size();
    return static_cast<bool>(conn->PostShared(net::MakeTcpBlock(last)));
  }

  const GnssCasterConnPtr conn;
  std::string want;
  std::atomic<bool> refused{false};
  std::atomic<std::size_t> most_held{0};
  std::jthread thread;  // last: it starts once the rest is made
};

class CasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    caster = GnssCaster::Make(runner.io());
    caster->SetProcessor(&proc);
    caster->SetAddress("127.0.0.1:0");
    caster->LogTypeStr = "test-caster";
    ASSERT_TRUE(caster->Open());
    port = static_cast<std::uint16_t>(std::stoi(caster->ListenAddr().substr(10)));
  }
  void TearDown() override {
    caster->RequestDisconnectAll("test end");
    caster->Close();
    ASSERT_TRUE(Eventually([&] { return caster->OnlineNum() == 0; }));
    caster->DetachProcessor();
  }
  std::vector<std::string> Reasons() { return proc.Get(proc.reasons); }
  // Admits one more rover on `s`; the processor lets go of the last one it was handed.
  GnssCasterConnPtr AdmitAnother(Sock& s) {
    {
      std::lock_guard l(proc.mu);
      proc.client = nullptr;
    }
    return AdmitRover(s, proc);
  }
  // Queues `block` to a rover that reads nothing until its socket is full, then `more` times.
  static void HoldPastItsSocket(const GnssCasterConnPtr& conn, const net::TcpBlock& block,
                                std::size_t more) {
    for (int i = 0; i < 1000000 && conn->SharedQueued() == 0; ++i) {
      ASSERT_TRUE(conn->PostShared(block));
    }
    for (std::size_t i = 0; i < more; ++i) ASSERT_TRUE(conn->PostShared(block));
  }

  net::IoRunner runner{2};
  TestProcessor proc;
  std::shared_ptr<GnssCaster> caster;
  std::uint16_t port = 0;
};

// The peer's ports are picked free a moment before it binds them; one taken meanwhile must
// leave neither a peer that ended nor a test that dials a stranger.
TEST(Str2StrPeer, APortTakenBeforeItBindsIsReplacedByAFreeOne) {
  ASSERT_TRUE(Str2Str::Installed()) << "str2str is not installed";
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("0.0.0.0"), 0));
  const std::uint16_t held = taken.local_endpoint().port();
  int picks = 0;
  Str2Str peer({"-in", "tcpsvr://:{L0}", "-out", "tcpsvr://:{L1}"},
               [&] { return ++picks == 1 ? held : testing::FreePort(); });
  ASSERT_TRUE(peer.Running()) << peer.Log();
  EXPECT_GT(picks, 2);
  EXPECT_NE(peer.Port(0), held);
  EXPECT_NE(peer.Port(1), held);
  Sock feed(peer.Port(0));
  EXPECT_TRUE(feed.Connected());
}

TEST_F(CasterTest, IdentifiesStr2StrServerAndRover) {
  ASSERT_TRUE(Str2Str::Installed()) << "str2str is not installed";
  Str2Str server({"-in", "tcpsvr://:{L0}",
                  "-out", "ntrips://:pw@127.0.0.1:" + std::to_string(port) + "/MP1"});
  ASSERT_TRUE(server.Running()) << server.Log();
  // str2str dials the caster once it has data to send, and sends what comes after the
  // handshake; the test feeds one stream until it has been identified, then a marked one.
  Sock feed(server.Port());
  ASSERT_TRUE(feed.Connected());
  ASSERT_TRUE(Eventually([&] {
    feed.Write("x");
    return !proc.Get(proc.svr_data).empty();
  }));
  EXPECT_EQ(caster->NtripSvrOnlineCnt.load(), 1);
  const std::string up = testing::StreamBytes(3000);
  feed.Write(up);
  ASSERT_TRUE(Eventually([&] { return proc.Get(proc.svr_data).find(up) != std::string::npos; }));
  const std::string all_up = proc.Get(proc.svr_data);
  EXPECT_EQ(all_up.find_first_not_of('x'), all_up.size() - up.size());

  Str2Str rover({"-in", "ntrip://u:p@127.0.0.1:" + std::to_string(port) + "/MP1",
                 "-out", "tcpsvr://:{L0}"});
  ASSERT_TRUE(Eventually([&] { return caster->NtripCltOnlineCnt.load() == 1; })) << rover.Log();
  EXPECT_EQ(proc.Get(proc.users), std::vector<std::string>{"u"});
  EXPECT_EQ(proc.Get(proc.mounts), (std::vector<std::string>{"MP1", "MP1"}));
  Sock out(rover.Port());
  ASSERT_TRUE(out.Connected());
  GnssCasterConnPtr clt = proc.Get(proc.client);
  ASSERT_TRUE(clt);
  EXPECT_TRUE(clt->StatusString().starts_with("[NTRIPCLT]["));
  const std::string down = testing::StreamBytes(2000);
  // str2str hands on only what arrives after our reader connected (from wherever its buffer
  // stood): the stream is resent until one whole copy has come through unchanged.
  std::string got;
  ASSERT_TRUE(Eventually([&] {
    clt->SendBuffer(net::MakeTcpBlock(down));
    got += out.ReadN(down.size());
    return got.find(down) != std::string::npos;
  })) << got.size()
      << " " << testing::Hex(got.substr(0, 40));
}

TEST_F(CasterTest, FirstDecodingTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string reason_prefix;  // the stored reason begins with it ("" = stays connected)
    std::string absent;         // never appears in the reason
  };
  const std::vector<Case> cases = {
      {"not a request", "POST / HTTP/1.0\r\n\r\n", "解码异常:", ""},
      {"undecodable header", "get /x HTTP/1.0\r\n\r\n", "[数据异常-断线](解码数据头未知):", ""},
      {"wrong server password", "SOURCE secret /MP\r\n\r\n", "[验证失败](NtripSvr):SOURCE *** /MP",
       "secret"},
      {"wrong client credential",
       "GET /MP HTTP/1.0\r\nAuthorization: Basic dTp4\r\n\r\n", "[验证失败](NtripClt):",
       "64547034"},  // hex of the token's "dTp4"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = Reasons().size();
    Sock s(port);
    s.Write(c.bytes);
    s.ReadAll();
    ASSERT_TRUE(Eventually([&] { return Reasons().size() == before + 1; }));
    const std::string reason = Reasons().back();
    EXPECT_TRUE(reason.starts_with(c.reason_prefix)) << reason;
    if (!c.absent.empty()) {
      EXPECT_EQ(reason.find(c.absent), std::string::npos) << reason;
    }
  }
  EXPECT_EQ(caster->NtripCltOnlineCnt.load(), 0);
  EXPECT_EQ(caster->NtripSvrOnlineCnt.load(), 0);
}

TEST_F(CasterTest, SentencesBehindTheRequestArriveOneByOne) {
  Sock s(port);
  // One block: request, header lines, blank line, two sentences and the start of a third.
  const std::string head =
      "GET /MP HTTP/1.0\r\nAuthorization: Basic dTpw\r\n\r\n$A*11$B*22$C,";
  ASSERT_LT(head.size(), 64u);
  s.Write(head);
  ASSERT_EQ(s.ReadN(kIcyOk.size()), kIcyOk);
  ASSERT_TRUE(Eventually([&] { return proc.Get(proc.clt_data).size() == 2; }));
  EXPECT_EQ(proc.Get(proc.clt_data), (std::vector<std::string>{"$A*11", "$B*22"}));
  // Later bytes arrive as whole blocks; the parser is no longer involved.
  s.Write("1*33\r\n");
  ASSERT_TRUE(Eventually([&] { return proc.Get(proc.clt_data).size() == 3; }));
  EXPECT_EQ(proc.Get(proc.clt_data).back(), "1*33\r\n");
  EXPECT_EQ(caster->NtripCltOnlineCnt.load(), 1);
}

TEST_F(CasterTest, RefusedSocketAndFirstReasonOnly) {
  proc.accept = 0;
  {
    Sock s(port);
    EXPECT_EQ(s.ReadAll(), "");
  }
  EXPECT_EQ(caster->OnlineNum(), 0);
  proc.accept = 1;
  Sock s(port);
  ASSERT_TRUE(Eventually([&] { return caster->OnlineNum() == 1; }));
  GnssCasterConnPtr c;
  caster->RangeOnlineList([&](GnssCasterConn& x) {
    c = x.shared_from_this();
    return false;
  });
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->StatusString().starts_with("[UNKOWN][" + c->SessionId() + "]"));
  c->RequestDisconnect("first");
  c->RequestDisconnect("second");
  ASSERT_TRUE(Eventually([&] { return Reasons().size() == 1; }));
  EXPECT_EQ(Reasons()[0], "first");
  EXPECT_FALSE(c->IsActive());
}

// Over a fake clock with a short check period: the built-in rule drops a silent socket only
// once more than 30 whole seconds have passed; a client that is written to stays.
TEST_F(CasterTest, IdleRule) {
  // Owned by the clock: the caster's checks may read it after this body ends.
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
  std::atomic<std::int64_t>& offset_s = *offset;
  const foundation::Time base = foundation::Now();
  caster->ConfigClock([offset, base] { return base.Add(std::chrono::seconds(offset->load())); });
  caster->ConfigKickOut(std::chrono::milliseconds(20), GnssCaster::kIdleLimitSecs);

  Sock silent(port);
  Sock fed(port);
  fed.Write("GET /MP HTTP/1.0\r\nAuthorization: Basic dTpw\r\n\r\n");
  ASSERT_EQ(fed.ReadN(kIcyOk.size()), kIcyOk);
  // The reply goes out from inside the handshake; the client is counted just after it.
  ASSERT_TRUE(Eventually(
      [&] { return caster->OnlineNum() == 2 && caster->NtripCltOnlineCnt.load() == 1; }));

  offset_s = 30;
  // Several checks run at 30 s; nothing is dropped.
  const auto checks_at_30 = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  EXPECT_FALSE(Eventually([&] { return !Reasons().empty(); },
                          std::chrono::duration_cast<std::chrono::milliseconds>(
                              checks_at_30 - std::chrono::steady_clock::now())));
  GnssCasterConnPtr clt = proc.Get(proc.client);
  ASSERT_TRUE(clt);
  clt->SendBuffer(net::MakeTcpBlock("data"));
  offset_s = 31;
  ASSERT_TRUE(Eventually([&] { return Reasons().size() == 1; }))
      << ::testing::PrintToString(Reasons());
  EXPECT_TRUE(Reasons()[0].starts_with("[Caster.UNKOWN]")) << Reasons()[0];
  EXPECT_NE(Reasons()[0].find("超时:31秒"), std::string::npos) << Reasons()[0];
  EXPECT_EQ(caster->NtripCltOnlineCnt.load(), 1);

  offset_s = 62;  // the client got nothing for 31 s
  ASSERT_TRUE(Eventually([&] { return Reasons().size() == 2; }));
  EXPECT_TRUE(Reasons()[1].starts_with("[Caster.NTRIPCLT][")) << Reasons()[1];
  // The reason is handed over before the client stops being counted.
  EXPECT_TRUE(Eventually([&] { return caster->NtripCltOnlineCnt.load() == 0; }));
}

TEST_F(CasterTest, RequestNotCompletedByTheDeadlineIsClosedAndCounted) {
  caster->ConfigRequestDeadline(std::chrono::milliseconds(300));
  Sock rover(port);
  rover.Write("GET /MP1 HTTP/1.0\r\nAuthorization: Basic dTpw\r\n\r\n");
  EXPECT_EQ(rover.ReadN(kIcyOk.size()), kIcyOk);
  // Counted just after its reply went out, from inside the handshake.
  ASSERT_TRUE(Eventually([&] { return caster->NtripCltOnlineCnt.load() == 1; }));
  // A request that never ends: its peer is not silent long enough for the idle rule.
  Sock slow(port);
  slow.Write("GET /MP1 HTTP/1.0\r\nUser-Agent: NTRIP");
  EXPECT_EQ(slow.ReadAll(), "");
  EXPECT_EQ(caster->RequestTimeoutCnt.load(), 1);
  ASSERT_TRUE(Eventually([&] { return caster->OnlineNum() == 1; }));
  const auto reasons = Reasons();
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0], "request not completed within 300 ms");
  // The rover whose request was whole outlived its own deadline.
  EXPECT_EQ(caster->NtripCltOnlineCnt.load(), 1);
}

TEST_F(CasterTest, ConnectSecondsStayFixedAfterClose) {
  // Owned by the clock: the caster's checks may read it after this body ends.
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
  std::atomic<std::int64_t>& offset_s = *offset;
  const foundation::Time base = foundation::Now();
  caster->ConfigClock([offset, base] { return base.Add(std::chrono::seconds(offset->load())); });
  Sock s(port);
  ASSERT_TRUE(Eventually([&] { return caster->OnlineNum() == 1; }));
  GnssCasterConnPtr c;
  caster->RangeOnlineList([&](GnssCasterConn& x) {
    c = x.shared_from_this();
    return false;
  });
  offset_s = 5;
  c->RequestDisconnect("bye");
  ASSERT_TRUE(Eventually([&] { return caster->OnlineNum() == 0; }));
  offset_s = 50;
  EXPECT_EQ(c->GetConnectSecs(), 5);
}

std::uint16_t PortOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return 0;
}

// The caster's end (on `caster_port`) of the connection from `peer_port`: the test shares the
// caster's process, so it can watch that socket's state without reading from it. -1 when none.
int CasterSideFd(std::uint16_t caster_port, std::uint16_t peer_port) {
  for (int fd = 0; fd < 65536; ++fd) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t n = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0) continue;
    n = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) != 0) continue;
    if (PortOf(local) == caster_port && PortOf(peer) == peer_port) return fd;
  }
  return -1;
}

int TcpState(int fd) {
  tcp_info info{};
  socklen_t n = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &n) != 0) return -1;
  return info.tcpi_state;
}

// A server whose stream ends right behind reads that filled the caster's buffer, while the
// caster still has those bytes to read: every byte before the end is handed on in order, and
// the connection ends once, with the reason its end gave (a reset is not told as a close).
// Streams longer than the caster reads at one go, and one that pauses and goes on, too.
TEST_F(CasterTest, AServerEndingBehindFullReadsIsHandedEveryByteAndEndsOnceWithItsReason) {
  enum class End { kClose, kHalfClose, kReset, kPauseThenClose };
  struct Row {
    const char* name;
    std::size_t bytes;  // sent before the end, whole 1 KiB reads of the caster
    End end;
    const char* reason;
  };
  const Row rows[] = {
      {"closed", 4 * 1024, End::kClose, "End of file"},
      {"half-closed", 4 * 1024, End::kHalfClose, "End of file"},
      {"reset", 4 * 1024, End::kReset, "Connection reset by peer"},
      {"reset beyond the reads made at once", 40 * 1024, End::kReset, "Connection reset by peer"},
      {"paused, went on, closed", 40 * 1024, End::kPauseThenClose, "End of file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::promise<void> gate;
    {
      std::lock_guard l(proc.mu);
      proc.svr_data.clear();
      proc.reasons.clear();
      proc.svr_gate = gate.get_future().share();
    }
    std::string stream = testing::StreamBytes(row.bytes);
    Sock server(port);
    server.Write("SOURCE pw /MP1\r\n\r\n");
    ASSERT_EQ(server.ReadN(kIcyOk.size()), kIcyOk);
    const int fd = CasterSideFd(port, server.LocalPort());
    ASSERT_GE(fd, 0);
    // The caster's first read of the stream is held at the gate until the end has reached
    // its socket, behind the rest of the stream.
    server.Write(stream);
    int ended = TCP_ESTABLISHED;
    switch (row.end) {
      case End::kClose:
        server.Close();
        ended = TCP_CLOSE_WAIT;
        break;
      case End::kHalfClose:
        server.ShutdownSend();
        ended = TCP_CLOSE_WAIT;
        break;
      case End::kReset:
        server.Reset();
        ended = TCP_CLOSE;
        break;
      case End::kPauseThenClose:
        break;
    }
    EXPECT_TRUE(Eventually([&] { return TcpState(fd) == ended; })) << TcpState(fd);
    gate.set_value();
    if (row.end == End::kPauseThenClose) {
      ASSERT_TRUE(Eventually([&] { return proc.Get(proc.svr_data).size() == stream.size(); }));
      const std::string more = testing::StreamBytes(2 * 1024);
      server.Write(more);
      stream += more;
      ASSERT_TRUE(Eventually([&] { return proc.Get(proc.svr_data).size() == stream.size(); }));
      server.Close();
    }
    ASSERT_TRUE(Eventually([&] { return caster->OnlineNum() == 0; }));
    const std::string got = proc.Get(proc.svr_data);
    EXPECT_EQ(got.size(), stream.size());
    EXPECT_TRUE(got == stream);
    const std::vector<std::string> reasons = Reasons();
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_NE(reasons[0].find(row.reason), std::string::npos) << reasons[0];
  }
}

// A rover admitted by the test processor, its reply read; the connection on the caster side.
GnssCasterConnPtr AdmitRover(Sock& rover, TestProcessor& proc) {
  rover.Write("GET /MP1 HTTP/1.0\r\nAuthorization: Basic dTpw\r\n\r\n");
  if (rover.ReadN(kIcyOk.size()) != kIcyOk) return nullptr;
  GnssCasterConnPtr conn;
  Eventually([&] { return (conn = proc.Get(proc.client)) != nullptr; });
  return conn;
}

// Connects `source` as a server of /MP1 and waits for its answer; the caster's descriptor of
// the connection, or -1.
int AdmitSource(Sock& source, TestProcessor& proc) {
  if (!source.Connected()) return -1;
  source.Write("SOURCE pw /MP1\r\nSource-Agent: NTRIP test\r\n\r\n");
  if (source.ReadN(kIcyOk.size()) != kIcyOk) return -1;
  return proc.last_accepted.load();
}

// A source writing small blocks close together, with its kernel's gathering of small writes
// left on (as most do), sends each block only once the last was acknowledged; a caster that
// lets its kernel hold acknowledgements back (as it does after answering the request, hoping
// to carry them on a reply) delays the stream by that hold, tens of milliseconds a block.
TEST_F(CasterTest, ASourceIsAcknowledgedAsItIsRead) {
  Sock source(port);
  const int source_fd = AdmitSource(source, proc);
  ASSERT_GE(source_fd, 0);
  proc.ack_probe_fd = source_fd;
  std::string sent;
  for (std::uint32_t i = 0; i < 4; ++i) {
    sent += NumberedBlock(200, i);
    source.Write(sent.substr(sent.size() - 200));
    ASSERT_TRUE(Eventually([&] { return proc.Get(proc.svr_data) == sent; })) << i;
  }
  proc.ack_probe_fd = -1;
  const std::vector<int> quick = proc.Get(proc.quick_acks);
  ASSERT_FALSE(quick.empty());
  EXPECT_EQ(std::count(quick.begin(), quick.end(), 0), 0)
      << "reads handed on while the kernel held their acknowledgement: "
      << ::testing::PrintToString(quick);
}

// Read as they come, a source of small blocks close together costs a read and a thread's wake
// per block. After a quiet spell the first bytes are read at once; what comes after waits,
// acknowledged, for the next read, which takes it all.
TEST_F(CasterTest, ASourceIsReadAtMostOnceInItsReadTime) {
  caster->ConfigReadEvery(std::chrono::seconds(1));  // far longer than the kernel's hold
  Sock source(port);
  ASSERT_GE(AdmitSource(source, proc), 0);
  std::string sent = NumberedBlock(200, 0);
  source.Write(sent);
  ASSERT_TRUE(Eventually([&] { return proc.Get(proc.svr_data) == sent; }));
  EXPECT_EQ(proc.Get(proc.svr_reads), 1);
  // A source that sends each block alone, one every 20 ms: the stimulus, well inside the
  // read time.
  source.SendAtOnce();
  for (std::uint32_t i = 1; i < 6; ++i) {
    sent += NumberedBlock(200, i);
    source.Write(sent.substr(sent.size() - 200));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(Eventually([&] { return proc.Get(proc.svr_data) == sent; }));
  EXPECT_EQ(proc.Get(proc.svr_reads), 2);
}

// A source stopped from another thread while it waits for its next read: its end is told at
// once, however long the wait, and its descriptor is closed at once, its number free for the
// next socket opened anywhere in the process. The read that ends the wait must not take that
// socket's bytes for the source's.
TEST_F(CasterTest, ASourceStoppedBetweenItsReadsEndsAtOnceAndReadsNothingAfterItsClose) {
  struct Row {
    const char* name;
    std::chrono::nanoseconds every;
  };
  const Row rows[] = {
      {"read turn shorter than the wait for its end", std::chrono::seconds(1)},
      {"read turn far longer than the wait for its end", std::chrono::minutes(10)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard l(proc.mu);
      proc.reasons.clear();
      proc.svr_data.clear();
    }
    caster->ConfigReadEvery(row.every);
    Sock source(port);
    const int source_fd = AdmitSource(source, proc);
    ASSERT_GE(source_fd, 0);
    const std::string sent = NumberedBlock(200, 0);
    source.Write(sent);
    ASSERT_TRUE(Eventually([&] { return proc.Get(proc.svr_data) == sent; }));
    caster->RequestDisconnectAll("stopped");
    ASSERT_TRUE(Eventually([&] { return ::fcntl(source_fd, F_GETFD) == -1; }));
    // A stranger's socket under the number the source had, with bytes waiting.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    if (pair[0] != source_fd) {
      ASSERT_EQ(::dup2(pair[0], source_fd), source_fd);
      ::close(pair[0]);
    }
    const std::string theirs = "a stranger's bytes";
    ASSERT_EQ(::send(pair[1], theirs.data(), theirs.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(theirs.size()));
    EXPECT_TRUE(Eventually([&] { return !Reasons().empty(); }));
    EXPECT_TRUE(Eventually([&] { return caster->OnlineNum() == 0; }));
    EXPECT_EQ(proc.Get(proc.svr_data), sent);
    std::string left(64, '\0');
    const ssize_t n = ::recv(source_fd, left.data(), left.size(), MSG_DONTWAIT);
    left.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    EXPECT_EQ(left, theirs);
    ::close(source_fd);
    ::close(pair[1]);
  }
}

TEST_F(CasterTest, SharedBlocksArriveWholeAndInOrderWhenTheRoverLags) {
  Sock rover(port);
  GnssCasterConnPtr conn = AdmitRover(rover, proc);
  ASSERT_TRUE(conn);
  // Far more than the socket buffers hold while the rover does not read: later blocks wait in
  // the queue, part-written ones are finished by the writer, and all must come out in order.
  constexpr int kBlocks = 2000;
  constexpr std::size_t kSize = 400;  // 800 KB: more than the sockets hold, within the bound
  std::string want;
  for (int i = 0; i < kBlocks; ++i) {
    std::string b = testing::StreamBytes(kSize);
    b.replace(0, 8, foundation::Sprintf("%08d", i));
    want += b;
    ASSERT_TRUE(conn->PostShared(net::MakeTcpBlock(b))) << i;
  }
  EXPECT_GT(conn->SharedQueued(), 0u);
  const std::string got = rover.ReadN(want.size());
  ASSERT_EQ(got.size(), want.size());
  const auto first_diff = std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
  EXPECT_TRUE(got == want) << "first difference at byte " << first_diff;
  ASSERT_TRUE(Eventually([&] { return conn->SharedQueued() == 0; }));
  EXPECT_EQ(conn->SendBytes(), static_cast<std::int64_t>(kIcyOk.size() + want.size()));
}

// A rover that reads at full speed is handed, in one call, far more than its bound (a source
// flushing a backlog, a lane that waited for its thread): it has taken nothing late, so it
// stays, and gets every byte in order.
TEST_F(CasterTest, ReadingRoverHandedMoreThanItsBoundInOneCallStaysAndGetsEveryByte) {
  Sock rover(port);
  GnssCasterConnPtr conn = AdmitRover(rover, proc);
  ASSERT_TRUE(conn);
  constexpr int kBlocks = 1100;
  constexpr std::size_t kSize = 1024;
  static_assert(kBlocks * kSize > GnssCasterConn::kMaxSharedBytes);
  std::string want;
  std::vector<net::TcpBlock> batch;
  for (int i = 0; i < kBlocks; ++i) {
    std::string b = testing::StreamBytes(kSize);
    b.replace(0, 8, foundation::Sprintf("%08d", i));
    want += b;
    batch.push_back(net::MakeTcpBlock(std::move(b)));
  }
  std::future<std::string> got =
      std::async(std::launch::async, [&] { return rover.ReadN(want.size()); });
  const auto st = conn->PostShared(batch);
  EXPECT_TRUE(st) << st.error().text;
  const std::string read = got.get();
  EXPECT_EQ(read.size(), want.size());
  EXPECT_TRUE(read == want);
  EXPECT_TRUE(conn->IsActive()) << conn->GetDisInfo();
  EXPECT_EQ(caster->SlowDropCnt.load(), 0);
}

// A rover that never reads: once its socket is full its queue grows to a bound, in bytes for
// big blocks and in blocks for small ones, and the block that would pass it drops the rover,
// counted, without blocking the sender.
TEST_F(CasterTest, RoverThatFallsTooFarBehindIsDroppedAndCounted) {
  struct Case {
    const char* name;
    std::size_t block_size;
    const char* refusal;
  };
  const Case cases[] = {
      {"big blocks meet the byte bound", 64 * 1024, "队列超过堆积字节数[1048576]！"},
      {"small blocks meet the block bound", 16, "队列超过堆积数量[4096]！"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard l(proc.mu);
      proc.client = nullptr;
    }
    Sock rover(port);
    GnssCasterConnPtr conn = AdmitRover(rover, proc);
    ASSERT_TRUE(conn);
    const std::int64_t drops_before = caster->SharedDropCnt.load();
    const std::int64_t slow_before = caster->SlowDropCnt.load();
    const net::TcpBlock block = net::MakeTcpBlock(testing::StreamBytes(c.block_size));
    std::optional<foundation::Error> refused;
    std::size_t queued = 0;  // before the refused block
    std::int64_t unsent = -1;
    for (int posted = 0; posted < 400000 && !refused; ++posted) {
      if (auto st = conn->PostShared(block); !st) {
        refused = st.error();
        break;
      }
      queued = conn->SharedQueued();
      if (queued > 0 && unsent < 0) unsent = conn->KernelUnsent();
    }
    ASSERT_TRUE(refused) << "never refused";
    EXPECT_EQ(refused->text, c.refusal);
    EXPECT_LE(queued, GnssCasterConn::kMaxSharedBlocks);
    EXPECT_LE(queued * c.block_size, GnssCasterConn::kMaxSharedBytes);
    // The full socket holds no more than its cap (the kernel books twice the size asked; tiny
    // writes are booked by their buffers, not their bytes, so only whole blocks are held to it).
    std::printf("kernel holds %lld b for a rover that never reads\n", static_cast<long long>(unsent));
    EXPECT_GT(unsent, 0);
    if (c.block_size >= 4096) {
      EXPECT_LE(unsent, 2 * GnssCasterConn::kSendBufferBytes);
    }
    // The rover is gone, counted once, with its reason.
    EXPECT_FALSE(conn->IsActive());
    EXPECT_EQ(caster->SlowDropCnt.load(), slow_before + 1);
    EXPECT_NE(conn->GetDisInfo().find("发送跟不上"), std::string::npos) << conn->GetDisInfo();
    // A closing connection refuses with its own text and lets its queue go.
    const auto st = conn->PostShared(block);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "连接已经关闭");
    ASSERT_TRUE(Eventually([&] { return conn->SharedQueued() == 0; }));
    EXPECT_EQ(caster->SlowDropCnt.load(), slow_before + 1);
    // What waited, and the two refused blocks, never reached the rover: whole blocks, but for
    // those of the write under way that went out before the socket filled.
    const auto most = static_cast<std::int64_t>(queued) + 2;
    const auto least = most - static_cast<std::int64_t>(GnssCasterConn::kGatherBlocks);
    const std::int64_t dropped = caster->SharedDropCnt.load() - drops_before;
    EXPECT_GE(dropped, least);
    EXPECT_LE(dropped, most);
  }
}

// The caster's drop counts and one rover's sent bytes as they stand, to check afterwards that
// every block handed to the rover was either sent or dropped, in blocks and in bytes.
struct DropLedger {
  DropLedger(const GnssCaster& c, const GnssCasterConn& rover, std::int64_t sent_at_start)
      : caster(c), conn(rover), drops(c.SharedDropCnt.load()),
        drop_bytes(c.SharedDropBytes.load()), sent_before(sent_at_start) {}
  void ExpectEachSentOrDropped(std::int64_t made, std::size_t block_size) const {
    const std::int64_t sent = conn.SendBytes() - sent_before;
    const std::int64_t dropped = caster.SharedDropCnt.load() - drops;
    const std::int64_t dropped_bytes = caster.SharedDropBytes.load() - drop_bytes;
    const auto size = static_cast<std::int64_t>(block_size);
    EXPECT_EQ(made * size, sent + dropped_bytes);
    // A block sent in part is a dropped one: the rover cannot use it.
    EXPECT_EQ(made, sent / size + dropped);
  }
  const GnssCaster& caster;
  const GnssCasterConn& conn;
  const std::int64_t drops;
  const std::int64_t drop_bytes;
  const std::int64_t sent_before;
};

// Every block handed to a rover is either sent or dropped, counted in blocks and bytes, also
// the blocks of a gathered write that had put out only part of itself when the rover went.
TEST_F(CasterTest, ARoverDroppedMidWriteLeavesMadeEqualToSentPlusDropped) {
  caster->ConfigSharedQueueBytes(32 * 1024 * 1024);  // a gathered write larger than the sockets
  Sock rover(port);
  rover.CapReceiveBuffer(64 * 1024);
  GnssCasterConnPtr conn = AdmitRover(rover, proc);
  ASSERT_TRUE(conn);
  const auto icy = static_cast<std::int64_t>(kIcyOk.size());
  const DropLedger ledger(*caster, *conn, icy);
  constexpr std::size_t kSize = 60000;  // blocks part-written at the socket's edge
  const net::TcpBlock block = net::MakeTcpBlock(testing::StreamBytes(kSize));
  std::int64_t made = 0;
  auto post = [&] {
    ++made;
    return static_cast<bool>(conn->PostShared(block));
  };
  // The sockets fill and the blocks wait: after the writer's first batch (as many as waited
  // when it started) every one gathers kGatherBlocks, far more than the sockets hold.
  while (conn->SharedQueued() < 2 * GnssCasterConn::kGatherBlocks) ASSERT_TRUE(post());
  const std::int64_t before = conn->SendBytes();
  std::int64_t received = 0;  // of the shared blocks
  // The rover reads until the first batch is done and bytes of the next are out: a write
  // that is under way, part of it sent, which the rover will not read further.
  while (true) {
    ASSERT_EQ(rover.ReadN(16384).size(), 16384u);
    received += 16384;
    const std::int64_t done = conn->SendBytes();
    if (done > before && received > done - icy) break;
  }
  // The queue's bound drops the rover with that write under way.
  while (post()) {
  }
  EXPECT_FALSE(conn->IsActive());
  ASSERT_TRUE(Eventually([&] { return conn->SharedQueued() == 0; }));
  ledger.ExpectEachSentOrDropped(made, kSize);
}

// A rover that resets its connection: the blocks handed to it after that are dropped and
// counted, whichever side of the caster (its send or its read) learns of the reset first.
TEST_F(CasterTest, BlocksHandedToARoverThatResetAreCountedAsDropped) {
  Sock rover(port);
  GnssCasterConnPtr conn = AdmitRover(rover, proc);
  ASSERT_TRUE(conn);
  const DropLedger ledger(*caster, *conn, conn->SendBytes());
  constexpr std::size_t kSize = 1000;
  const net::TcpBlock block = net::MakeTcpBlock(testing::StreamBytes(kSize));
  rover.Reset();
  std::int64_t made = 0;
  for (int i = 0; i < 1000; ++i) {
    ++made;
    if (!conn->PostShared(block)) break;
  }
  ASSERT_TRUE(Eventually([&] { return !conn->IsActive() && conn->SharedQueued() == 0; }));
  ledger.ExpectEachSentOrDropped(made, kSize);
}

TEST_F(CasterTest, StallRuleDropsTheRoverThatTakesNothingAndKeepsOneThatLagsButReads) {
  caster->ConfigStall(std::chrono::seconds(1));
  Sock stalled(port);
  GnssCasterConnPtr gone = AdmitRover(stalled, proc);
  ASSERT_TRUE(gone);
  Sock slow(port);
  // A window that grows as it reads would let its kernel take all that waits now and then.
  slow.CapReceiveBuffer(16 * 1024);
  {
    std::lock_guard l(proc.mu);
    proc.client = nullptr;
  }
  GnssCasterConnPtr kept = AdmitRover(slow, proc);
  ASSERT_TRUE(kept);
  ASSERT_NE(gone, kept);

  // The slow rover reads all the time, but less than it is sent: its socket stays full and
  // blocks wait for it, as they do for the rover that reads nothing. The reader stops first
  // (threads end in reverse order), while blocks still come, so its read always returns.
  // The feeder counts how often it finds blocks waiting for the slow rover.
  const net::TcpBlock block = net::MakeTcpBlock(testing::StreamBytes(4096));
  std::atomic<int> looks{0}, found_waiting{0};
  std::jthread feeder([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const std::size_t waiting = kept->SharedQueued();
      ++looks;
      if (waiting > 0) ++found_waiting;
      if (waiting < 64) {
        (void)kept->PostShared(block);
        (void)gone->PostShared(block);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::atomic<std::int64_t> read_bytes{0};
  std::jthread reader([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      read_bytes += static_cast<std::int64_t>(slow.ReadN(1024).size());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  ASSERT_TRUE(Eventually([&] { return !gone->IsActive(); }));
  // Longer than the limit again while the slow rover keeps lagging.
  const std::int64_t at_drop = read_bytes.load();
  const int looks_at_drop = looks.load(), waiting_at_drop = found_waiting.load();
  ASSERT_TRUE(Eventually([&] { return read_bytes.load() > at_drop + 300 * 1024; }));
  const int looked = looks.load() - looks_at_drop;
  EXPECT_GT((found_waiting.load() - waiting_at_drop) * 10, looked * 9)
      << "the slow rover did not lag all along, " << looked << " looks";
  EXPECT_TRUE(kept->IsActive());
  EXPECT_EQ(caster->StallDropCnt.load(), 1);
  reader.request_stop();
  reader.join();
  feeder.request_stop();
  feeder.join();
  const auto reasons = Reasons();
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_NE(reasons[0].find("未取走数据"), std::string::npos) << reasons[0];
}

// Rovers that never read, each within its own bound, together past the caster's total: those
// holding most go first, until the rest are within it; a rover that reads, holding as much as
// the heaviest of them, is never dropped and gets its whole stream; what the dropped held is let go. Small
// blocks weigh as their handles do, not by their bytes alone.
TEST_F(CasterTest, RoversThatNeverReadAreHeldToATotalHeaviestFirstAndNeverAReader) {
  struct Case {
    const char* name;
    std::size_t block_size;
  };
  const Case cases[] = {
      {"kilobyte blocks", 1024},
      {"small blocks weigh as their handles", 64},
  };
  // Each idle rover holds one step more than the last: steps 1..6 hold 3360 KiB, and the
  // heaviest three leave 960 KiB. The steps are far apart, as a full socket still takes some
  // tens of KiB now and then from a rover that reads nothing.
  constexpr std::size_t kStep = 160 * 1024;
  constexpr std::size_t kTotal = 1200 * 1024;
  constexpr int kIdle = 6, kKept = 3;
  constexpr std::size_t kReaderHolds = 960 * 1024;  // as much as the heaviest idle rover
  // What the waits below wait for comes at the pace of the host: a rover is found to take
  // nothing once its kernel has acknowledged none of what waits for kNotReadingAfter, counted
  // from the first look up to its last answer to a probe of its shut window, which come ever
  // further apart (some seconds in all), and a loaded host reads the reader's megabytes slowly.
  constexpr std::chrono::seconds kHostPace{30};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    caster->ConfigSharedTotalBytes(GnssCaster::kMaxSharedTotalBytes);
    const std::int64_t slow_before = caster->SlowDropCnt.load();
    std::vector<std::unique_ptr<Sock>> idle_socks;
    std::vector<GnssCasterConnPtr> idle;
    const net::TcpBlock block = net::MakeTcpBlock(testing::StreamBytes(c.block_size));
    const std::size_t weight = std::max(c.block_size, GnssCasterConn::kSharedBytesPerBlock);
    for (int k = 1; k <= kIdle; ++k) {
      idle_socks.push_back(std::make_unique<Sock>(port));
      idle_socks.back()->CapReceiveBuffer(4096);
      idle.push_back(AdmitAnother(*idle_socks.back()));
      ASSERT_TRUE(idle.back());
      // Its socket full first, then k steps more.
      HoldPastItsSocket(idle.back(), block, k * kStep / weight);
    }
    if (c.block_size < GnssCasterConn::kSharedBytesPerBlock) {
      std::size_t bytes = 0;
      for (const auto& conn : idle) bytes += conn->SharedQueuedBytes();
      ASSERT_LT(bytes, kTotal) << "the row shows nothing unless the bytes alone are within it";
    }

    // The reader is fed a numbered stream faster than it reads, so it holds more than any
    // rover that reads nothing, all the time.
    Sock reading(port, std::chrono::seconds(10), std::chrono::seconds(20));
    GnssCasterConnPtr reader = AdmitAnother(reading);
    ASSERT_TRUE(reader);
    HoldingFeeder feeder(reader, kReaderHolds);
    std::atomic<std::size_t> read_bytes{0};
    std::atomic<std::size_t> read_until{SIZE_MAX};  // set once the feeder has stopped
    std::string got;
    std::jthread reader_thread([&](std::stop_token stop) {
      while (!stop.stop_requested() && got.size() < read_until.load()) {
        const std::string part = reading.ReadN(1024);
        if (part.empty()) return;
        got += part;
        read_bytes += part.size();
        if (got.size() % (16 * 1024) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    ASSERT_TRUE(Eventually([&] { return feeder.most_held.load() >= kReaderHolds * 7 / 8; }));

    caster->ConfigSharedTotalBytes(kTotal);
    ASSERT_TRUE(Eventually(
        [&] {
          return std::none_of(idle.begin() + kKept, idle.end(),
                              [](const GnssCasterConnPtr& conn) { return conn->IsActive(); });
        },
        kHostPace))
        << "the rovers holding most were never dropped";
    // Several looks later, while the reader still holds more than the total.
    const std::size_t at_drop = read_bytes.load();
    ASSERT_TRUE(
        Eventually([&] { return read_bytes.load() > at_drop + 8 * 1024 * 1024; }, kHostPace));
    std::string want;
    ASSERT_TRUE(feeder.EndStream(read_until, &want));
    reader_thread.join();
    EXPECT_FALSE(feeder.refused.load());
    EXPECT_TRUE(reader->IsActive()) << reader->GetDisInfo();
    EXPECT_GE(feeder.most_held.load(), kReaderHolds * 7 / 8);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the reader's stream has a gap or is out of order";

    // Only the heaviest went, as too slow, and the rest are within the total. A rover stops
    // being active as it is dropped, and is counted just after.
    EXPECT_TRUE(
        Eventually([&] { return caster->SlowDropCnt.load() >= slow_before + kIdle - kKept; }));
    for (int k = 0; k < kIdle; ++k) {
      EXPECT_EQ(idle[k]->IsActive(), k < kKept) << "rover " << k + 1;
    }
    EXPECT_EQ(caster->SlowDropCnt.load(), slow_before + kIdle - kKept);
    EXPECT_NE(idle.back()->GetDisInfo().find("发送跟不上"), std::string::npos)
        << idle.back()->GetDisInfo();
    ASSERT_TRUE(Eventually([&] { return reader->SharedQueued() == 0; }));
    // A kept rover's full socket may take a little now and then, which moves its queue: the
    // caster's totals are compared with the queues at a moment when none moved between.
    std::int64_t bytes = 0, blocks = 0;
    EXPECT_TRUE(Eventually([&] {
      bytes = 0;
      blocks = 0;
      for (int k = 0; k < kIdle; ++k) {
        bytes += static_cast<std::int64_t>(idle[k]->SharedQueuedBytes());
        blocks += static_cast<std::int64_t>(idle[k]->SharedQueued());
      }
      return caster->SharedHeldBytes() == bytes && caster->SharedHeldBlocks() == blocks;
    })) << "the caster holds "
        << caster->SharedHeldBytes() << " b in " << caster->SharedHeldBlocks()
        << " blocks; the queues " << bytes << " b in " << blocks;
    EXPECT_LE(std::max<std::int64_t>(bytes, blocks * static_cast<std::int64_t>(
                                                          GnssCasterConn::kSharedBytesPerBlock)),
              static_cast<std::int64_t>(kTotal));
    EXPECT_GT(bytes, 0);

    // Once all are gone, the queues hold nothing.
    caster->RequestDisconnectAll("row end");
    ASSERT_TRUE(Eventually([&] { return caster->OnlineNum() == 0; }));
    EXPECT_EQ(caster->SharedHeldBytes(), 0);
    EXPECT_EQ(caster->SharedHeldBlocks(), 0);
  }
}

// Past the total, only rovers that take nothing go. A rover that stops reading for a while
// (just under the time that makes a rover one that takes nothing) and one that takes its
// stream slowly through a tiny receive window, so that one gathered write to it outlasts that
// time, both holding more than the rovers that never read, stay and get every byte in order,
// while the rovers that never read go, those holding most first, until the rest are within the
// total.
// Thousands of rovers that never read each fill their own bound before time tells them from
// readers: while what waits passes the total, a rover that already has blocks waiting is
// handed no more by an offerer that keeps them (once, for all its rovers), so what waits stays
// within the total and one offer; a rover with nothing waiting is still written at once.
TEST_F(CasterTest, OverTheTotalARoverWithBlocksWaitingIsHandedNoMoreByAKeepingOfferer) {
  caster->ConfigSharedTotalBytes(64 * 1024);
  Sock idle(port);
  idle.CapReceiveBuffer(4096);
  GnssCasterConnPtr stuck = AdmitRover(idle, proc);
  ASSERT_TRUE(stuck);
  const std::string bytes = testing::StreamBytes(1024);
  const net::TcpBlock block = net::MakeTcpBlock(bytes);
  HoldPastItsSocket(stuck, block, 100);
  ASSERT_GT(caster->SharedHeldBytes(), 64 * 1024);
  const std::size_t held = stuck->SharedQueuedBytes();
  auto rooms = std::make_shared<std::atomic<int>>(0);
  const std::function<void()> on_room = [rooms] { rooms->fetch_add(1); };
  const std::vector<net::TcpBlock> more(8, block);
  EXPECT_EQ(stuck->OfferShared(more, on_room), GnssCasterConn::Offered::kNoRoom);
  EXPECT_EQ(stuck->SharedQueuedBytes(), held);

  Sock reader(port);
  GnssCasterConnPtr fresh = AdmitAnother(reader);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->OfferShared(more, on_room), GnssCasterConn::Offered::kTaken);
  std::string want;
  for (int i = 0; i < 8; ++i) want += bytes;
  EXPECT_EQ(reader.ReadN(want.size()), want);
}

// The kernel's buffers of ten thousand rovers that never read, at the send buffer a reader on
// a fast stream needs, pass the host's TCP memory (tcp_mem), and then every send of the host
// waits, the readers' first. A rover's kernel acknowledges whatever its receive buffer takes,
// read or not, so a socket that filled and took bytes again tells nothing: a rover gets the
// whole buffer only once it has acknowledged more than any receive buffer holds unread, and
// keeps the small one before that however often its socket filled and emptied.
TEST_F(CasterTest, ARoverGetsItsWholeSendBufferOnlyOnceItAcknowledgedMoreThanItCouldHoldUnread) {
  {
    std::lock_guard l(proc.mu);
    proc.reply_shared = true;  // a direct write proves a reader by itself
  }
  const auto send_buffer = [](int fd) {
    int bytes = 0;
    socklen_t len = sizeof bytes;
    ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, &len);
    return bytes;
  };
  const std::string bytes = testing::StreamBytes(1024);
  const net::TcpBlock block = net::MakeTcpBlock(bytes);
  Sock idle(port);
  idle.CapReceiveBuffer(4096);
  GnssCasterConnPtr stuck = AdmitRover(idle, proc);
  ASSERT_TRUE(stuck);
  const int stuck_fd = proc.last_accepted.load();
  HoldPastItsSocket(stuck, block, 10);
  EXPECT_EQ(send_buffer(stuck_fd), 2 * GnssCasterConn::kFirstSendBufferBytes);

  // A reader with a small window, its socket filled before every read: it has acknowledged at
  // most what it read and what its receive buffer holds.
  Sock reader(port);
  reader.CapReceiveBuffer(64 * 1024);
  GnssCasterConnPtr conn = AdmitAnother(reader);
  ASSERT_TRUE(conn);
  const int reader_fd = proc.last_accepted.load();
  ASSERT_NE(reader_fd, stuck_fd);
  std::size_t got = 0;
  bool whole = true;
  const auto fill_and_read = [&] {
    HoldPastItsSocket(conn, block, 16);  // full, and what the read takes waits beyond it
    const std::string part = reader.ReadN(16 * 1024);
    for (std::size_t i = 0; i < part.size(); ++i) whole = whole && part[i] == bytes[(got + i) % 1024];
    got += part.size();
    return part.size() == 16 * 1024;
  };
  constexpr std::size_t kUnproven = GnssCasterConn::kReadProofBytes / 2;
  while (got < kUnproven) ASSERT_TRUE(fill_and_read());
  EXPECT_EQ(send_buffer(reader_fd), 2 * GnssCasterConn::kFirstSendBufferBytes)
      << "grown after " << got << " bytes read";
  while (got < 4 * GnssCasterConn::kReadProofBytes &&
         send_buffer(reader_fd) != 2 * GnssCasterConn::kSendBufferBytes) {
    ASSERT_TRUE(fill_and_read());
  }
  EXPECT_EQ(send_buffer(reader_fd), 2 * GnssCasterConn::kSendBufferBytes);
  EXPECT_TRUE(whole);
}

TEST_F(CasterTest, ReadersThatPauseOrTakeSlowlyAreNeverTakenForRoversThatNeverRead) {
  constexpr std::size_t kStep = 64 * 1024;
  constexpr std::size_t kTotal = 512 * 1024;  // steps 1..6 hold 1344 KiB, 1..3 384 KiB
  constexpr int kIdle = 6, kKept = 3;
  constexpr std::size_t kPauserHolds = 960 * 1024;  // more than any rover that never reads
  // Just inside the longest pause a reader may make, with room for a slow machine.
  constexpr std::chrono::seconds kPause{2};
  static_assert(kPause + std::chrono::seconds(1) <= GnssCaster::kNotReadingAfter);
  const std::int64_t slow_before = caster->SlowDropCnt.load();

  std::vector<std::unique_ptr<Sock>> idle_socks;
  std::vector<GnssCasterConnPtr> idle;
  const net::TcpBlock block = net::MakeTcpBlock(testing::StreamBytes(1024));
  for (int k = 1; k <= kIdle; ++k) {
    idle_socks.push_back(std::make_unique<Sock>(port));
    idle_socks.back()->CapReceiveBuffer(4096);
    idle.push_back(AdmitAnother(*idle_socks.back()));
    ASSERT_TRUE(idle.back());
    HoldPastItsSocket(idle.back(), block, k * kStep / 1024);
  }

  // The pausing reader is fed faster than it reads, so it holds the most all the time; it stops
  // reading once, when asked, for kPause.
  Sock pausing(port, std::chrono::seconds(10), std::chrono::seconds(20));
  GnssCasterConnPtr pauser = AdmitAnother(pausing);
  ASSERT_TRUE(pauser);
  HoldingFeeder feeder(pauser, kPauserHolds);
  std::atomic<std::size_t> read_bytes{0};
  std::atomic<std::size_t> read_until{SIZE_MAX};  // set once the feeder has stopped
  std::atomic<bool> pause_asked{false}, paused{false}, resumed{false};
  std::string got;
  std::jthread pauser_thread([&](std::stop_token stop) {
    while (!stop.stop_requested() && got.size() < read_until.load()) {
      if (pause_asked.load() && !paused.load()) {
        paused = true;
        std::this_thread::sleep_for(kPause);
        resumed = true;
      }
      const std::string part = pausing.ReadN(1024);
      if (part.empty()) return;
      got += part;
      read_bytes += part.size();
    }
  });
  ASSERT_TRUE(Eventually([&] { return feeder.most_held.load() >= kPauserHolds * 7 / 8; }));

  // The slow reader is handed 448 KiB at once, which it takes through a tiny window (some
  // tens of KiB a second): the writer sends what did not fit the sockets as one gathered write
  // that lasts many seconds.
  Sock slow(port, std::chrono::seconds(10), std::chrono::seconds(20));
  GnssCasterConnPtr slow_conn = AdmitAnother(slow);
  ASSERT_TRUE(slow_conn);
  slow.CapReceiveBuffer(4096);
  std::string slow_want;
  std::vector<net::TcpBlock> slow_batch;
  for (std::uint32_t i = 0; i < GnssCasterConn::kGatherBlocks; ++i) {
    std::string b = NumberedBlock(7 * 1024, i);
    slow_want += b;
    slow_batch.push_back(net::MakeTcpBlock(std::move(b)));
  }
  const auto handed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(slow_conn->PostShared(slow_batch));
  std::string slow_got;
  std::chrono::steady_clock::time_point slow_done_at;
  std::jthread slow_thread([&] {
    while (slow_got.size() < slow_want.size()) {
      const std::string part =
          slow.ReadN(std::min<std::size_t>(1024, slow_want.size() - slow_got.size()));
      if (part.empty()) return;
      slow_got += part;
    }
    slow_done_at = std::chrono::steady_clock::now();
  });
  const std::size_t slow_held = slow_conn->SharedQueuedBytes();
  EXPECT_GT(slow_held, (kKept + 1) * kStep) << "the slow reader holds less than a rover that goes";

  pause_asked = true;
  ASSERT_TRUE(Eventually([&] { return paused.load(); }));
  caster->ConfigSharedTotalBytes(kTotal);
  ASSERT_TRUE(Eventually([&] {
    return std::none_of(idle.begin() + kKept, idle.end(),
                        [](const GnssCasterConnPtr& conn) { return conn->IsActive(); });
  })) << "the rovers holding most were never dropped";
  ASSERT_TRUE(Eventually([&] { return resumed.load(); }));
  EXPECT_GT(slow_conn->SharedQueuedBytes(), 0u) << "the slow reader's write was over too soon";
  // Several looks later, while the pausing reader still holds more than any other.
  const std::size_t at_drop = read_bytes.load();
  ASSERT_TRUE(Eventually(
      [&] { return read_bytes.load() > at_drop + 2 * 1024 * 1024 || !pauser->IsActive(); }));
  ASSERT_TRUE(pauser->IsActive()) << pauser->GetDisInfo();
  std::string want;
  ASSERT_TRUE(feeder.EndStream(read_until, &want));
  pauser_thread.join();
  slow_thread.join();

  EXPECT_FALSE(feeder.refused.load());
  EXPECT_TRUE(pauser->IsActive()) << pauser->GetDisInfo();
  EXPECT_GE(feeder.most_held.load(), kPauserHolds * 7 / 8);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the pausing reader's stream has a gap or is out of order";
  EXPECT_TRUE(slow_conn->IsActive()) << slow_conn->GetDisInfo();
  ASSERT_EQ(slow_got.size(), slow_want.size());
  EXPECT_TRUE(slow_got == slow_want) << "the slow reader's stream has a gap or is out of order";
  EXPECT_GT(slow_done_at - handed_at, GnssCaster::kNotReadingAfter)
      << "the slow reader's write never outlasted the time";

  // A rover stops being active as it is dropped, and is counted just after.
  EXPECT_TRUE(
      Eventually([&] { return caster->SlowDropCnt.load() >= slow_before + kIdle - kKept; }));
  for (int k = 0; k < kIdle; ++k) {
    EXPECT_EQ(idle[k]->IsActive(), k < kKept) << "rover " << k + 1;
  }
  EXPECT_EQ(caster->SlowDropCnt.load(), slow_before + kIdle - kKept);
  EXPECT_NE(idle.back()->GetDisInfo().find("发送跟不上"), std::string::npos)
      << idle.back()->GetDisInfo();
  ASSERT_TRUE(
      Eventually([&] { return pauser->SharedQueued() == 0 && slow_conn->SharedQueued() == 0; }));
  EXPECT_LE(caster->SharedHeldBytes(), static_cast<std::int64_t>(kTotal));
  EXPECT_GT(caster->SharedHeldBytes(), 0);
}

// A caster closed while its rovers stay (its address being changed, a reopen that failed)
// leaves what their queues hold alone until it opens again, without looking at them over and
// over on its strand meanwhile; once open, the rover that takes nothing goes as before.
TEST_F(CasterTest, AClosedCasterOverItsTotalWaitsForTheOpenWithoutSpinning) {
  Sock rover(port);
  rover.CapReceiveBuffer(4096);
  GnssCasterConnPtr conn = AdmitRover(rover, proc);
  ASSERT_TRUE(conn);
  const net::TcpBlock block = net::MakeTcpBlock(testing::StreamBytes(1024));
  for (int i = 0; i < 1000000 && conn->SharedQueued() == 0; ++i) {
    ASSERT_TRUE(conn->PostShared(block));
  }
  caster->Close();
  caster->ConfigSharedTotalBytes(1);
  ASSERT_TRUE(conn->PostShared(block));
  // Counted, not timed: a strand that looked without end would have run thousands of looks in
  // this time, where a closed caster runs at most the one already on its way.
  const std::uint64_t looks = caster->HeldLooks();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(caster->HeldLooks() - looks, 1U) << "the closed caster's strand kept looking";
  EXPECT_TRUE(conn->IsActive()) << conn->GetDisInfo();

  ASSERT_TRUE(caster->Open());
  EXPECT_TRUE(Eventually([&] { return !conn->IsActive(); })) << "the look never resumed";
  EXPECT_NE(conn->GetDisInfo().find("发送跟不上"), std::string::npos) << conn->GetDisInfo();
  caster->ConfigSharedTotalBytes(GnssCaster::kMaxSharedTotalBytes);
}

// Close never waits for a thread its caller may be holding up, and hands the listening port back
// before it returns, so a caster replacing it on the same address binds at once. A handler on
// the only thread of the caster's context cannot wait for the caster's strand, which needs that
// thread.
TEST(CasterClose, FromAHandlerOfItsOnlyThreadReturnsAndTheAddressIsFree) {
  net::IoRunner runner{1};
  auto caster = GnssCaster::Make(runner.io());
  caster->SetAddress(foundation::Sprintf("127.0.0.1:%d", testing::FreePort()));
  ASSERT_TRUE(caster->Open());
  auto next = GnssCaster::Make(runner.io());
  next->SetAddress(caster->Addr());
  std::promise<bool> reopened;
  boost::asio::post(runner.io(), [&] {
    caster->Close();
    reopened.set_value(next->Open().has_value());
  });
  auto fut = reopened.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "Close waits for the thread it runs on";
  EXPECT_TRUE(fut.get()) << "the address is still held";
  Sock rover(test_support::PortOf(next->ListenAddr()));
  EXPECT_TRUE(Eventually([&] { return next->OnlineNum() == 1; }));
  next->RequestDisconnectAll("test end");
  next->Close();
  // The connection and its caster hold each other until it has gone; the runner stops at the
  // end of this scope and would leave both behind.
  EXPECT_TRUE(Eventually([&] { return next->OnlineNum() == 0; }));
}

// The caster's own strand (where its accept step runs) closing it: the address is free for a
// replacement before Close returns there too.
TEST(CasterClose, FromItsOwnStrandFreesTheAddressAtOnce) {
  net::IoRunner runner{2};
  auto caster = GnssCaster::Make(runner.io());
  caster->SetAddress(foundation::Sprintf("127.0.0.1:%d", testing::FreePort()));
  auto next = GnssCaster::Make(runner.io());
  next->SetAddress(caster->Addr());
  struct Closer : TestProcessor {
    int OnNtripConnAccept(const boost::asio::ip::tcp::socket&) override {
      caster->Close();
      reopened.set_value(next->Open().has_value());
      return 0;
    }
    GnssCaster* caster = nullptr;
    GnssCaster* next = nullptr;
    std::promise<bool> reopened;
  } closer;
  closer.caster = caster.get();
  closer.next = next.get();
  caster->SetProcessor(&closer);
  ASSERT_TRUE(caster->Open());
  Sock rover(test_support::PortOf(caster->ListenAddr()));
  auto fut = closer.reopened.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(fut.get()) << "the address is still held";
  caster->DetachProcessor();
  next->Close();
}


// Past the total, a rover that reads through a tiny window with pauses shorter than a rover that
// takes nothing stays, however its kernel paces what it is sent: once its window has shut, our
// kernel asks again only when its next probe comes, each twice as late as the last, so after a
// pause of a second and a half its first new acknowledgement comes three seconds after the
// last. The rovers that never read beside it go.
TEST_F(CasterTest, ReadersPausingBehindATinyWindowAreNeverTakenForRoversThatNeverRead) {
  constexpr int kReaders = 4, kIdle = 4;
  constexpr std::size_t kHanded = 200 * 1024;  // past the socket, for each
  constexpr std::size_t kTotal = 256 * 1024;    // one rover that never reads fits, two do not
  constexpr std::size_t kRead = 16 * 1024;
  constexpr std::chrono::milliseconds kPause{1500};
  constexpr int kPauses = 4;
  static_assert(2 * kPause <= GnssCaster::kNotReadingAfter);
  const std::int64_t slow_before = caster->SlowDropCnt.load();
  const net::TcpBlock block = net::MakeTcpBlock(testing::StreamBytes(1024));
  std::vector<std::unique_ptr<Sock>> socks;
  std::vector<GnssCasterConnPtr> conns;  // the readers first
  for (int k = 0; k < kReaders + kIdle; ++k) {
    socks.push_back(
        std::make_unique<Sock>(port, std::chrono::seconds(10), std::chrono::seconds(30)));
    socks.back()->CapReceiveBuffer(4096);
    conns.push_back(AdmitAnother(*socks.back()));
    ASSERT_TRUE(conns.back());
    HoldPastItsSocket(conns.back(), block, kHanded / 1024);
  }
  caster->ConfigSharedTotalBytes(kTotal);
  std::atomic<int> done{0};
  std::vector<std::jthread> readers;
  for (int k = 0; k < kReaders; ++k) {
    readers.emplace_back([&, k] {
      for (int p = 0; p < kPauses; ++p) {
        if (socks[k]->ReadN(kRead).size() != kRead) return;
        std::this_thread::sleep_for(kPause);
      }
      ++done;
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(done.load(), kReaders);
  for (int k = 0; k < kReaders; ++k) {
    EXPECT_TRUE(conns[k]->IsActive()) << "reader " << k << ": " << conns[k]->GetDisInfo();
  }
  // The rule was at work meanwhile: the rovers that never read went until one was left.
  // A rover stops being active as it is dropped, and is counted just after.
  EXPECT_TRUE(Eventually([&] { return caster->SlowDropCnt.load() >= slow_before + kIdle - 1; }));
  int idle_left = 0;
  for (int k = kReaders; k < kReaders + kIdle; ++k) idle_left += conns[k]->IsActive() ? 1 : 0;
  EXPECT_EQ(idle_left, 1);
  EXPECT_EQ(caster->SlowDropCnt.load(), slow_before + kIdle - 1);
  for (auto& sock : socks) sock->Close();
}

// A rover's time without taking runs from when bytes wait for it, not from a look that found
// nothing waiting. This one took all it was sent, filling its kernel so that its window shut,
// and then had nothing to take for seconds; bytes that come then find it shut, and the rover
// is not taken at once for one that never reads.
TEST_F(CasterTest, TimeWithNothingWaitingIsNotTimeTakingNothing) {
  Sock rover(port, std::chrono::seconds(10), std::chrono::seconds(30));
  rover.CapReceiveBuffer(4096);
  GnssCasterConnPtr conn = AdmitRover(rover, proc);
  ASSERT_TRUE(conn);
  // How much the rover's kernel takes unread: a block past it leaves the rest with ours. The
  // first time it takes what its window offered before its buffer was cut, so it is asked twice.
  const std::string probe = testing::StreamBytes(64 << 10);
  std::size_t room = 0;
  for (int k = 0; k < 2; ++k) {
    ASSERT_TRUE(conn->PostShared(net::MakeTcpBlock(probe)));
    std::int64_t unsent = -1;
    ASSERT_TRUE(Eventually([&] {
      const std::int64_t now = conn->KernelUnsent();
      const bool settled = now > 0 && now == unsent && conn->SharedQueued() == 0;
      unsent = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return settled;
    }));
    room = static_cast<std::size_t>(static_cast<std::int64_t>(probe.size()) - unsent);
    ASSERT_TRUE(rover.ReadN(probe.size()) == probe);
    ASSERT_TRUE(Eventually([&] { return conn->KernelUnsent() == 0; }));
  }
  // Exactly that much again: all of it taken, the window shut, nothing waiting.
  const std::string fill = testing::StreamBytes(room);
  ASSERT_TRUE(conn->PostShared(net::MakeTcpBlock(fill)));
  ASSERT_TRUE(Eventually([&] { return conn->KernelUnsent() == 0 && conn->SharedQueued() == 0; }))
      << "the rover's kernel took less than it did before";

  // The stall rule looks while nothing waits (a quarter of its limit after it is set), and
  // not again before the bytes come, more than kNotReadingAfter later.
  constexpr std::chrono::seconds kStall{20};
  caster->ConfigStall(kStall);
  const auto look = std::chrono::steady_clock::now() + kStall / 4;
  std::this_thread::sleep_until(look + GnssCaster::kNotReadingAfter +
                                std::chrono::milliseconds(500));
  const std::string burst = testing::StreamBytes(256 << 10);
  ASSERT_TRUE(conn->PostShared(net::MakeTcpBlock(burst)));
  ASSERT_GT(conn->SharedQueued(), 0u) << "the burst did not wait";
  const auto left = conn->TakingNothingIn(std::chrono::steady_clock::now());
  ASSERT_TRUE(left.has_value());
  EXPECT_GT(*left, std::chrono::steady_clock::duration::zero())
      << "the rover counts as taking nothing the moment bytes wait for it";
  EXPECT_TRUE(rover.ReadN(fill.size()) == fill);
  EXPECT_TRUE(conn->IsActive());
}

}  // namespace
}  // namespace ntrip
