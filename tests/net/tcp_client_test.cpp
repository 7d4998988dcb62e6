/*
 * Drives three reconnecting TCP clients, ASyncTcpClient, ASyncTcpClientEx and TcpClt, through
 * connecting, sending, losing a connection, redialling and stopping, mostly against loopback
 * listeners that behave, refuse, stay unanswered or never read. Client and server callbacks run on
 * other threads, so they record what they see inside Waiter::Change, and the test thread blocks in
 * WaitUntil until the record shows the expected state. Callbacks capture test locals by reference,
 * so a test stops its client before those locals go. Behaviour the clients share is checked by
 * tables of cases, either through the Dialer adapters or through small start functions that hand
 * back a stop function.
 */
#include "net/tcp_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/gofmt.h"
#include "net/tcp_server.h"
#include "net/tcp_socket.h"
#include "runtime/logger.h"
#include "tcp_test_support.h"
#include "support/eventually.h"
#include "support/written_lines.h"

namespace net {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using test_support::Eventually;
using testing::FullBacklogListener;
using testing::RefusingAddr;
using testing::SilentListener;
using testing::Waiter;
using test_support::WrittenLines;

// A loopback server whose connections the test can see and close.
struct EchoServer {
  std::shared_ptr<TcpServer> srv = TcpServer::NewTcpServerEx("c");
  Waiter w;
  std::vector<TcpConnPtr> conns;
  std::string received;
  // Disconnect events seen so far. The destructor compares it with conns.size(), so each accepted
  // connection has to be matched by one loss.
  std::size_t lost = 0;

  // Port 0 lets the system choose a free port, so clients must take the real address from
  // ListenAddr() after this constructor has run.
  EchoServer() {
    srv->SetAddress("127.0.0.1:0");
    srv->OnConnEvent = [this](TcpServerClientConnection& c) {
      // Holding a shared pointer keeps the connection object usable after the callback returns, so
      // a test can later close it or send through it.
      w.Change([&] { conns.push_back(c.shared_from_this()); });
    };
    // Bytes from all connections go into one string, and the handler sends nothing back. A client
    // of this server therefore stays silent on its receive side unless the test itself sends,
    // which the receive time-out tests count on.
    srv->OnRecvBufEvent = [this](TcpServerClientConnection&, const TcpBlock& b) {
      w.Change([&] { received.append(b->begin(), b->end()); });
    };
    srv->OnDisEvent = [this](TcpServerClientConnection&) { w.Change([&] { ++lost; }); };
    EXPECT_TRUE(srv->Start());
  }
  // The handlers capture this and write to its members, so the destructor waits after Stop until
  // each recorded connection has reported its loss. Without that wait a late event could touch a
  // Waiter or vector that is already destroyed.
  ~EchoServer() {
    srv->Stop();
    w.WaitUntil([&] { return lost == conns.size(); });
  }
  // Tests for at least n, not exactly n, because a reconnecting client may have added another
  // connection by the time the waiting thread looks.
  bool WaitConns(std::size_t n) {
    return w.WaitUntil([&] { return conns.size() >= n; });
  }
};

// The server closes the first connection and the client has to come back by itself. The test
// compares the time of the loss with the time of the second connect, and checks that each of the
// two connections ends with exactly one message.
TEST(ASyncTcpClient, ReconnectsAfterTheIntervalWhenThePeerCloses) {
  EchoServer s;
  auto c = ASyncTcpClient::NewASyncTcpClient();
  c->SetAddress(s.srv->ListenAddr());
  c->ConfigReconnectInterval(std::chrono::milliseconds(1));  // raised to one second
  Waiter w;
  std::vector<std::chrono::steady_clock::time_point> connects, losses;
  std::vector<std::string> dis_msgs;
  // A silence check made as a connection opens (another thread's timer) sees it fresh, not
  // the last connection a second or more ago.
  std::vector<bool> silent_at_connect;
  c->OnConnected = [&](ASyncTcpClient& cl) {
    // Sampled before entering Change, so that time spent waiting for the lock can't make a fresh
    // connection look silent.
    const bool silent = cl.CheckRecvTimeOut(0);
    w.Change([&] {
      connects.push_back(std::chrono::steady_clock::now());
      silent_at_connect.push_back(silent);
    });
  };
  c->OnDisconnected = [&](ASyncTcpClient& cl) {
    w.Change([&] {
      losses.push_back(std::chrono::steady_clock::now());
      dis_msgs.push_back(cl.LastDisMsg());
    });
  };
  c->Start();
  ASSERT_TRUE(s.WaitConns(1));
  s.conns[0]->RequestDisconnect("bye");
  ASSERT_TRUE(w.WaitUntil([&] { return connects.size() == 2; }));
  c->Stop();
  // Once per connection: the peer's close, then the stop.
  ASSERT_EQ(dis_msgs.size(), 2u);
  EXPECT_TRUE(dis_msgs[0].starts_with(" 接受数据时出现了异常: ")) << dis_msgs[0];
  EXPECT_EQ(dis_msgs[1], "主动关闭连接");
  // Measured from the client's own loss callback to its next connect. The 1 ms asked for above
  // would let this gap be far shorter, so a full second shows that the minimum applies.
  EXPECT_GE(connects[1] - losses[0], std::chrono::seconds(1));
  EXPECT_EQ(silent_at_connect, std::vector<bool>({false, false}));
  EXPECT_EQ(c->LastDisMsg(), "主动关闭连接");
  EXPECT_FALSE(c->IsActive());
}

// Posting from inside the receive callback keeps the strand busy, so the queue can't drain between
// posts and its capacity shows exactly: 1024 blocks are taken and the next is refused.
TEST(ASyncTcpClient, QueueRefusesThe1025thBlock) {
  EchoServer s;
  auto c = ASyncTcpClient::NewASyncTcpClient();
  c->SetAddress(s.srv->ListenAddr());
  Waiter w;
  std::vector<int> results;
  c->OnRecvBuffer = [&](ASyncTcpClient& cl, const TcpBlock&) {
    // On the client's strand: nothing queued is written before this returns.
    std::vector<int> r;
    // PostSendBuffer answers with the block's size when it is queued and 0 when it is not, so the
    // expected results are 1024 twos followed by one zero.
    for (int i = 0; i < 1025; ++i) r.push_back(cl.PostSendBuffer(MakeTcpBlock("ab")));
    w.Change([&] { results = std::move(r); });
  };
  EXPECT_EQ(c->PostSendBuffer(MakeTcpBlock("early")), 0);  // not connected yet
  c->Start();
  ASSERT_TRUE(s.WaitConns(1));
  // One byte from the server is enough to make the client's OnRecvBuffer run, and that is where
  // the posting happens.
  ASSERT_TRUE(s.conns[0]->DirectlySendBuffer(*MakeTcpBlock("!")).second == std::nullopt);
  ASSERT_TRUE(w.WaitUntil([&] { return !results.empty(); }));
  // 1024 accepted blocks of 2 bytes make 2048 bytes. The 5 bytes of "early" would push the total
  // past that if a block posted before the connection were kept and sent later.
  EXPECT_TRUE(s.w.WaitUntil([&] { return s.received.size() == 2048; }));
  c->Stop();
  EXPECT_EQ(std::count(results.begin(), results.end(), 2), 1024);
  EXPECT_EQ(results.back(), 0);
  EXPECT_EQ(c->SendBytes(), 2048);
}

// The dial hook blocks on a latch that is released only after Stop has returned and been checked.
// If Stop waited for the dial, the test would hang here instead of reaching count_down.
TEST(ASyncTcpClient, StopDoesNotWaitForAPendingDial) {
  struct Dial {
    std::latch release{1};
    Waiter w;
    bool dialing = false;
    bool returned = false;
  };
  // Shared with the hook by value, because the hook is still running after Stop and must not
  // depend on the test's locals for its latch and flags.
  auto d = std::make_shared<Dial>();
  auto c = ASyncTcpClient::NewASyncTcpClient();
  c->SetAddress("127.0.0.1:1");
  c->DailCb = [d](std::string_view, std::string_view)
      -> foundation::Result<boost::asio::ip::tcp::socket> {
    d->w.Change([&] { d->dialing = true; });
    d->release.wait();
    d->w.Change([&] { d->returned = true; });
    return foundation::Fail("never");
  };
  c->Start();
  ASSERT_TRUE(d->w.WaitUntil([&] { return d->dialing; }));
  c->Stop();  // returns with the dial still blocked
  EXPECT_EQ(c->LastDisMsg(), "主动关闭连接");
  EXPECT_FALSE(c->IsActive());
  d->release.count_down();
  // Waits for the hook to get past the latch, so the blocked dial is seen to finish before the
  // test ends.
  EXPECT_TRUE(d->w.WaitUntil([&] { return d->returned; }));
}

// Follows one connection from refused post to recorded reason: the server's close must show up as
// an error event of kind 1 first and as the disconnect second.
TEST(ASyncTcpClientEx, ReportsAReadErrorThenDisconnectsWithItsReason) {
  EchoServer s;
  auto c = ASyncTcpClientEx::NewASyncTcpClientEx();
  c->SetAddress(s.srv->ListenAddr());
  Waiter w;
  std::vector<std::string> events;
  c->OnErrEvent = [&](ASyncTcpClientEx&, const foundation::Error&, int kind) {
    w.Change([&] { events.push_back("err" + std::to_string(kind)); });
  };
  c->OnDisconnected = [&](ASyncTcpClientEx&) { w.Change([&] { events.push_back("dis"); }); };
  bool connected = false;
  c->OnConnected = [&](ASyncTcpClientEx&) { w.Change([&] { connected = true; }); };
  EXPECT_EQ(c->PostSendBuffer(MakeTcpBlock("x")), 0);  // not started
  c->Start();
  ASSERT_TRUE(w.WaitUntil([&] { return connected; }));
  // Client and server learn of the connection on different threads, so the client's OnConnected
  // doesn't mean that conns[0] exists yet. Both sides have to be awaited.
  ASSERT_TRUE(s.WaitConns(1));
  EXPECT_TRUE(c->GetWorkTimeInfo().ends_with("]->[NOW]"));
  // The result is the number of bytes queued, here the 6 of "queued".
  EXPECT_EQ(c->PostSendBuffer(MakeTcpBlock("queued")), 6);
  ASSERT_TRUE(s.w.WaitUntil([&] { return s.received == "queued"; }));
  s.conns[0]->RequestDisconnect("bye");
  ASSERT_TRUE(w.WaitUntil([&] { return events.size() >= 2; }));
  EXPECT_EQ(events[0], "err1");
  EXPECT_EQ(events[1], "dis");
  // The reason is recorded just after OnDisconnected returns.
  EXPECT_TRUE(Eventually([&] { return !c->LastDisMsg().empty(); }));
  c->Stop();  // a stop without a connection leaves the reason alone
  EXPECT_NE(c->LastDisMsg().find("]接收数据出现异常:"), std::string::npos) << c->LastDisMsg();
  EXPECT_FALSE(c->Connected());
  EXPECT_FALSE(c->IsActive());
}

TEST(TcpClt, StopWhileConnectedRecordsStop) {
  EchoServer s;
  auto c = TcpClt::NewTcpClt(s.srv->ListenAddr());
  Waiter w;
  int connected = 0, lost = 0;
  c->AfterConnected = [&](TcpClt&) { w.Change([&] { ++connected; }); };
  c->AfterDisconnected = [&](TcpClt&) { w.Change([&] { ++lost; }); };
  // Write gives a pair of byte count and optional error. Without a connection the count is -1,
  // which keeps a failure distinct from a write of zero bytes.
  EXPECT_EQ(c->Write(*MakeTcpBlock("x")).first, -1);
  c->Start();
  ASSERT_TRUE(w.WaitUntil([&] { return connected == 1; }));
  EXPECT_EQ(c->Write(*MakeTcpBlock("hi")).first, 2);
  ASSERT_TRUE(s.w.WaitUntil([&] { return s.received == "hi"; }));
  c->Stop();
  EXPECT_EQ(c->DisReason(), "STOP");
  // Read without a wait: the test expects AfterDisconnected to have run by the time Stop returns.
  EXPECT_EQ(lost, 1);
  EXPECT_FALSE(c->Active());
  auto [n, err] = c->Write(*MakeTcpBlock("x"));
  EXPECT_EQ(n, -1);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text, "connection is not connected");
}


// The three reconnecting clients behind one face, so that what they share is one table.
struct Dialer {
  virtual ~Dialer() = default;
  // Dials addr with the dial time-out; `dialing` is raised just before a dial where the
  // client offers a hook for it.
  virtual void Start(const std::string& addr, foundation::Duration dial_timeout) = 0;
  virtual void Stop() = 0;
  // Tells a test whether waiting for `dialing` makes sense. Where this is false the flag is never
  // raised, and such a wait could not succeed.
  virtual bool HasDialHook() const { return true; }

  // The time is taken when the failure is reported, so tests can measure both how long a dial
  // lasted and how far apart two attempts were.
  void Failed(std::string text) {
    w.Change([&] { fails.push_back({steady_clock::now(), std::move(text)}); });
  }
  void Dialing() { w.Change([&] { dialing = true; }); }

  Waiter w;
  std::vector<std::pair<steady_clock::time_point, std::string>> fails;
  bool dialing = false;
};

// Adapts ASyncTcpClient. The pre-dial hook both raises `dialing` and answers true, since false
// would skip the dial.
struct AsyncDialer : Dialer {
  std::shared_ptr<ASyncTcpClient> c = ASyncTcpClient::NewASyncTcpClient();
  void Start(const std::string& addr, foundation::Duration dial_timeout) override {
    c->SetAddress(addr);
    c->ConfigDialTimeout(dial_timeout);
    c->BeforeConnectCb = [this](ASyncTcpClient&) {
      Dialing();
      return true;
    };
    c->OnConnectFail = [this](ASyncTcpClient& cl) { Failed(cl.LastConnectErr()->text); };
    c->Start();
  }
  void Stop() override { c->Stop(); }
};

struct AsyncExDialer : Dialer {
  std::shared_ptr<ASyncTcpClientEx> c = ASyncTcpClientEx::NewASyncTcpClientEx();
  // The error kinds reported through OnErrEvent, kept apart from `fails` because the other two
  // adapters have nothing to match them.
  std::vector<int> kinds;
  void Start(const std::string& addr, foundation::Duration dial_timeout) override {
    c->SetAddress(addr);
    c->ConfigDialTimeout(dial_timeout);
    c->BeforeConnectCb = [this](ASyncTcpClientEx&) {
      Dialing();
      return true;
    };
    c->OnErrEvent = [this](ASyncTcpClientEx&, const foundation::Error&, int kind) {
      w.Change([&] { kinds.push_back(kind); });
    };
    c->OnConnectFail = [this](ASyncTcpClientEx& cl) { Failed(cl.LastConnectErr()->text); };
    c->Start();
  }
  void Stop() override { c->Stop(); }
};

// Adapts TcpClt, which takes its address on construction. The client therefore exists only from
// Start on, and Stop must not be called before it.
struct CltDialer : Dialer {
  std::shared_ptr<TcpClt> c;
  void Start(const std::string& addr, foundation::Duration dial_timeout) override {
    c = TcpClt::NewTcpClt(addr);
    c->ConfigDialTimeout(dial_timeout);
    // The error arrives as an argument here, whereas the other two adapters read it back with
    // LastConnectErr().
    c->ConnectedFail = [this](TcpClt&, const foundation::Error& e) { Failed(e.text); };
    c->Start();
  }
  void Stop() override { c->Stop(); }
  bool HasDialHook() const override { return false; }
};

struct DialerCase {
  const char* name;
  // Builds a new adapter for each use, so no test sees a client that an earlier one has already
  // started or stopped.
  std::function<std::unique_ptr<Dialer>()> make;
};

const DialerCase kDialers[] = {
    {"ASyncTcpClient", [] { return std::make_unique<AsyncDialer>(); }},
    {"ASyncTcpClientEx", [] { return std::make_unique<AsyncExDialer>(); }},
    {"TcpClt", [] { return std::make_unique<CltDialer>(); }},
};

// The listener's backlog is full, so a dial gets neither an acceptance nor a refusal and only the
// client's own 300 ms limit can end it.
TEST(TcpClients, ADialNeverAnsweredEndsAtTheConfiguredTimeOut) {
  FullBacklogListener l;
  ASSERT_TRUE(l.Full());
  for (const auto& dc : kDialers) {
    SCOPED_TRACE(dc.name);
    auto d = dc.make();
    const auto t0 = steady_clock::now();
    d->Start(l.Addr(), milliseconds(300));
    ASSERT_TRUE(d->w.WaitUntil([&] { return !d->fails.empty(); }));
    d->Stop();
    const auto took = d->fails[0].first - t0;
    // The 10 ms below the configured 300 ms is slack for timer and clock rounding.
    EXPECT_GE(took, milliseconds(290));
    EXPECT_LT(took, seconds(5));  // the built-in 10 s did not apply
    EXPECT_EQ(d->fails[0].second, "dial tcp " + l.Addr() + ": i/o timeout");
  }
}

TEST(TcpClients, StopDuringADialReturnsPromptly) {
  FullBacklogListener l;
  ASSERT_TRUE(l.Full());
  for (const auto& dc : kDialers) {
    SCOPED_TRACE(dc.name);
    auto d = dc.make();
    // With a limit of 30 s the dial can't time out during the test, so a Stop that returns within
    // 2 s must have cut the dial short.
    d->Start(l.Addr(), seconds(30));
    // Waiting for the hook makes sure that Stop meets a dial about to start or under way. For the
    // client without a hook, Stop may also come before the dial begins.
    if (d->HasDialHook()) {
      ASSERT_TRUE(d->w.WaitUntil([&] { return d->dialing; }));
    }
    const auto t0 = steady_clock::now();
    d->Stop();
    EXPECT_LT(steady_clock::now() - t0, seconds(2));
    std::lock_guard lock(d->w.mu());
    // A recorded failure would mean the dial ended by itself, and the quick Stop would then prove
    // nothing about interrupting one.
    EXPECT_TRUE(d->fails.empty()) << "the dial had ended before the stop";
  }
}

TEST(TcpClients, RefusedDialsAreReportedAndRetriedEverySecond) {
  const std::string addr = RefusingAddr();
  for (const auto& dc : kDialers) {
    SCOPED_TRACE(dc.name);
    auto d = dc.make();
    d->Start(addr, seconds(10));
    ASSERT_TRUE(d->w.WaitUntil([&] { return d->fails.size() >= 2; }));
    d->Stop();
    EXPECT_TRUE(d->fails[0].second.starts_with("dial tcp " + addr + ": ")) << d->fails[0].second;
    // Two failures are awaited so that their distance can be measured. 900 ms allows 100 ms of
    // jitter on the one-second retry.
    EXPECT_GE(d->fails[1].first - d->fails[0].first, milliseconds(900));
    // The cast gives null for the other adapters, so the kind is checked just for the client that
    // reports one.
    if (auto* ex = dynamic_cast<AsyncExDialer*>(d.get())) {
      std::lock_guard lock(d->w.mu());
      EXPECT_EQ(ex->kinds.at(0), ASyncTcpClientEx::kErrConnect);
    }
  }
}

// The hook says no twice and yes the third time. With a second between questions, asks at about 0
// s, 1 s and 2 s must lead to a connection only after the last, with no dial counted as failed.
TEST(TcpClients, BeforeConnectCbAnsweringNoSkipsTheDialAndAsksAgainEachSecond) {
  struct Case {
    const char* name;
    // Starts a client on addr whose hook answers with ask(); counts failed dials in *fails.
    std::function<std::function<void()>(const std::string&, std::function<bool()>, int*)> start;
  };
  const Case kCases[] = {
      {"ASyncTcpClient",
       [](const std::string& addr, std::function<bool()> ask, int* fails) {
         auto c = ASyncTcpClient::NewASyncTcpClient();
         c->SetAddress(addr);
         c->BeforeConnectCb = [ask](ASyncTcpClient&) { return ask(); };
         c->OnConnectFail = [fails](ASyncTcpClient&) { ++*fails; };
         c->Start();
         // The returned function holds the shared pointer, which keeps the client alive after this
         // start function has returned and gives the test its one handle for stopping it.
         return std::function<void()>([c] { c->Stop(); });
       }},
      {"ASyncTcpClientEx",
       [](const std::string& addr, std::function<bool()> ask, int* fails) {
         auto c = ASyncTcpClientEx::NewASyncTcpClientEx();
         c->SetAddress(addr);
         c->BeforeConnectCb = [ask](ASyncTcpClientEx&) { return ask(); };
         c->OnConnectFail = [fails](ASyncTcpClientEx&) { ++*fails; };
         c->Start();
         return std::function<void()>([c] { c->Stop(); });
       }},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    EchoServer s;
    Waiter w;
    std::vector<steady_clock::time_point> asked;
    std::vector<std::size_t> conns_when_asked;
    int fails = 0;
    auto stop = tc.start(
        s.srv->ListenAddr(),
        [&] {
          std::size_t conns;
          {
            // The server's lock is released again before w's is taken, so the two are never held
            // together and can't be locked in opposite orders.
            std::lock_guard lock(s.w.mu());
            conns = s.conns.size();
          }
          bool yes = false;
          w.Change([&] {
            asked.push_back(steady_clock::now());
            conns_when_asked.push_back(conns);
            // Counts the question just recorded: sizes 1 and 2 answer no, size 3 answers yes.
            yes = asked.size() == 3;
          });
          return yes;
        },
        &fails);
    ASSERT_TRUE(s.WaitConns(1));
    stop();
    // Exactly three also shows that the hook was not asked again while the connection it allowed
    // was up.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(conns_when_asked, (std::vector<std::size_t>{0, 0, 0}));
    EXPECT_GE(asked[1] - asked[0], milliseconds(900));
    EXPECT_GE(asked[2] - asked[1], milliseconds(900));
    EXPECT_EQ(fails, 0);
  }
}

TEST(TcpClients, ASecondStartOnlyWarns) {
  struct Case {
    const char* name;
    // Starts the client twice and returns a function that checks it is still active and then stops
    // it, so a second Start that ended the first would be noticed.
    std::function<std::function<void()>(const std::string&)> start_twice;
  };
  const Case kCases[] = {
      {"ASyncTcpClient",
       [](const std::string& addr) {
         auto c = ASyncTcpClient::NewASyncTcpClient();
         c->SetAddress(addr);
         c->Start();
         c->Start();
         return std::function<void()>([c] {
           EXPECT_TRUE(c->IsActive());
           c->Stop();
         });
       }},
      {"ASyncTcpClientEx",
       [](const std::string& addr) {
         auto c = ASyncTcpClientEx::NewASyncTcpClientEx();
         c->SetAddress(addr);
         c->Start();
         c->Start();
         return std::function<void()>([c] {
           EXPECT_TRUE(c->IsActive());
           c->Stop();
         });
       }},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    EchoServer s;
    std::function<void()> stop;
    {
      // The capture covers just the two Start calls and the wait for the warning, which must be
      // found before the scope closes.
      WrittenLines log;
      stop = tc.start_twice(s.srv->ListenAddr());
      EXPECT_TRUE(log.WaitCount("连接已经打开！请勿重复启动", 1));
    }
    ASSERT_TRUE(s.WaitConns(1));
    stop();
    std::lock_guard lock(s.w.mu());
    EXPECT_EQ(s.conns.size(), 1u);  // one loop, one connection
  }
}

TEST(ASyncTcpClient, RecvTimeOutChecksAndTheBreakTheyMake) {
  EchoServer s;
  auto c = ASyncTcpClient::NewASyncTcpClient();
  c->SetAddress(s.srv->ListenAddr());
  Waiter w;
  int connects = 0, losses = 0;
  c->OnConnected = [&](ASyncTcpClient&) { w.Change([&] { ++connects; }); };
  c->OnDisconnected = [&](ASyncTcpClient&) { w.Change([&] { ++losses; }); };
  EXPECT_FALSE(c->CheckRecvTimeOut(0));  // not connected
  c->Start();
  ASSERT_TRUE(w.WaitUntil([&] { return connects == 1; }));
  // The connection is moments old, so 5 seconds of silence can't have passed, and the breaking
  // variant must leave it open as well.
  EXPECT_FALSE(c->CheckRecvTimeOut(5));
  EXPECT_FALSE(c->CheckBreakConnectIfRecvTimeOut(5));
  // More than 0 whole seconds of silence: true a second after the connect.
  ASSERT_TRUE(Eventually([&] { return c->CheckRecvTimeOut(0); }));
  // Asking with CheckRecvTimeOut has no effect on the connection. The loss below must come from
  // the breaking variant.
  EXPECT_EQ(losses, 0);
  EXPECT_TRUE(c->CheckBreakConnectIfRecvTimeOut(0));
  // The break is confirmed from both ends: first by the client's own callback, then by the server
  // seeing its connection go.
  ASSERT_TRUE(w.WaitUntil([&] { return losses == 1; }));
  EXPECT_TRUE(s.w.WaitUntil([&] { return s.lost == 1; }));
  c->Stop();
}

TEST(ASyncTcpClient, StopWithAFullSendQueueReturnsPromptly) {
  SilentListener peer;
  auto c = ASyncTcpClient::NewASyncTcpClient();
  c->SetAddress(peer.Addr());
  Waiter w;
  bool connected = false;
  c->OnConnected = [&](ASyncTcpClient&) { w.Change([&] { connected = true; }); };
  c->Start();
  ASSERT_TRUE(w.WaitUntil([&] { return connected; }));
  // The peer reads nothing, so the writes stall and the queue fills up.
  const TcpBlock big = MakeTcpBlock(std::string(64 * 1024, 'x'));
  // Socket buffers take some blocks off the queue, so filling it needs more posts than its size.
  // The cap of four times that size ends the loop if no post is ever refused, and the assertion
  // then fails.
  int posted = 0;
  while (posted < 4 * ASyncTcpClient::kSendQueueSize && c->PostSendBuffer(big) != 0) ++posted;
  ASSERT_LT(posted, 4 * ASyncTcpClient::kSendQueueSize) << "the queue never filled";
  const auto t0 = steady_clock::now();
  // The peer never reads, so the queued blocks can't be flushed. A prompt return means Stop gives
  // them up.
  c->Stop();
  EXPECT_LT(steady_clock::now() - t0, seconds(2));
  EXPECT_FALSE(c->IsActive());
}

TEST(ASyncTcpClientEx, RecvTimeOutChecksReasonAndTheBreakTheyMake) {
  EchoServer s;
  auto c = ASyncTcpClientEx::NewASyncTcpClientEx();
  c->SetAddress(s.srv->ListenAddr());
  Waiter w;
  bool connected = false;
  c->OnConnected = [&](ASyncTcpClientEx&) { w.Change([&] { connected = true; }); };
  EXPECT_FALSE(c->CheckRecvTimeOut(0));
  c->Start();
  ASSERT_TRUE(w.WaitUntil([&] { return connected; }));
  EXPECT_FALSE(c->CheckRecvTimeOut(5));
  // An empty string stands for "not timed out", matching the false from CheckRecvTimeOut with the
  // same limit.
  EXPECT_EQ(c->CheckRecvTimeOutReason(5), "");
  EXPECT_FALSE(c->CheckBreakConnectIfRecvTimeOut(5));
  ASSERT_TRUE(Eventually([&] { return c->CheckRecvTimeOut(0); }));
  // Safe to ask again after the wait above: the server sends nothing, so the silence only grows
  // and the answer can't fall back to empty.
  const std::string reason = c->CheckRecvTimeOutReason(0);
  EXPECT_TRUE(reason.starts_with("超时[")) << reason;
  EXPECT_TRUE(reason.ends_with(")未收到数据")) << reason;
  EXPECT_TRUE(c->CheckBreakConnectIfRecvTimeOut(0));
  EXPECT_TRUE(s.w.WaitUntil([&] { return s.lost == 1; }));
  // The read error that follows the break keeps the first reason.
  EXPECT_TRUE(c->LastDisMsg().ends_with("]接收数据超时...")) << c->LastDisMsg();
  c->Stop();
  EXPECT_TRUE(c->LastDisMsg().ends_with("]接收数据超时...")) << c->LastDisMsg();
}

TEST(ASyncTcpClientEx, RedialsFiveSecondsAfterADrop) {
  EchoServer s;
  auto c = ASyncTcpClientEx::NewASyncTcpClientEx();
  c->SetAddress(s.srv->ListenAddr());
  Waiter w;
  std::vector<steady_clock::time_point> connects, losses;
  std::vector<bool> silent_at_connect;  // as for the plain client's reconnect
  c->OnConnected = [&](ASyncTcpClientEx& cl) {
    const bool silent = cl.CheckRecvTimeOut(0);
    w.Change([&] {
      connects.push_back(steady_clock::now());
      silent_at_connect.push_back(silent);
    });
  };
  c->OnDisconnected = [&](ASyncTcpClientEx&) {
    w.Change([&] { losses.push_back(steady_clock::now()); });
  };
  c->Start();
  ASSERT_TRUE(s.WaitConns(1));
  s.conns[0]->RequestDisconnect("bye");
  // The wait is stretched to 15 s because the redial itself is due only after 5 s.
  ASSERT_TRUE(w.WaitUntil([&] { return connects.size() == 2; }, seconds(15)));
  c->Stop();
  EXPECT_GE(connects[1] - losses[0], seconds(5));
  // The upper bound tells a 5 s pause from a much longer one, with 3 s left for scheduling and the
  // connect.
  EXPECT_LT(connects[1] - losses[0], seconds(8));
  EXPECT_EQ(silent_at_connect, std::vector<bool>({false, false}));
}

// A connect string split inside its password, at its first "/" as the NTRIP parsers split it
// ("u1:Tc9x/rest@host:1/MP"), leaves the front of the password as the port of the address
// dialled. The dial fails; neither its log lines, the line of the data dropped meanwhile nor the
// error kept for the status pages shows that part.
template <class Client>
void CheckAddressSplitInsideAPassword(const std::shared_ptr<Client>& c, std::string_view drop) {
  // Capturing starts before the address is set, so lines logged while setting it, dialling or
  // dropping data are all among those searched below.
  WrittenLines log;
  c->SetAddress("u1:Tc9x");
  c->Start();
  ASSERT_TRUE(Eventually([&] { return c->LastConnectErr().has_value(); }));
  (void)c->PostSendBuffer(MakeTcpBlock("x"));
  EXPECT_TRUE(Eventually([&] { return log.Contains(drop); }));
  ASSERT_TRUE(c->LastConnectErr().has_value());
  // Copied while the client is still running, so the checks after Stop use the error the failed
  // dial left.
  const std::string err = c->LastConnectErr()->text;
  c->Stop();
  EXPECT_EQ(err.find("Tc9x"), std::string::npos) << err;
  EXPECT_NE(err.find("u1:***"), std::string::npos) << err;
  // Each line is taken by value because SealLogMessage changes its argument in place.
  for (std::string line : log.Lines()) {
    runtime::SealLogMessage(line);  // as every logger writes it
    EXPECT_EQ(line.find("Tc9x"), std::string::npos) << line;
  }
  EXPECT_TRUE(log.Contains("u1:***"));
}

// The second argument is a piece of the line each client logs when a block is posted without a
// connection. The two clients word it differently.
TEST(TcpClients, AnAddressSplitInsideAPasswordIsShownMasked) {
  {
    SCOPED_TRACE("ASyncTcpClientEx");
    CheckAddressSplitInsideAPassword(ASyncTcpClientEx::NewASyncTcpClientEx(), "连接未建立");
  }
  {
    SCOPED_TRACE("ASyncTcpClient");
    CheckAddressSplitInsideAPassword(ASyncTcpClient::NewASyncTcpClient(), "不投递到发送队列");
  }
}

// An address that holds a credential (a password's front split off at a ":" or at an "@") is
// shown without it; a plain one whole.
TEST(TcpClients, ShownDialAddressHidesWhatACredentialLeft) {
  struct Case {
    const char* addr;
    const char* shown;
  };
  // The rows fix both cuts. Without an "@", a port that is no number is masked and the host stays:
  // "u1:Tc8x" gives "u1:***". With one, everything up to the last "@" is masked, so
  // "pa@Tc8z@[::1]:2101" leaves no trace of "pa" or "Tc8z".
  const Case kCases[] = {
      {"u1:Tc8x", "u1:***"},
      {"Tc8y@127.0.0.1:2101", "***@127.0.0.1:2101"},
      {"pa@Tc8z@[::1]:2101", "***@[::1]:2101"},
      {"127.0.0.1:2101", "127.0.0.1:2101"},
      {"[::1]:2101", "[::1]:2101"},
  };
  for (const Case& c : kCases) EXPECT_EQ(ShownDialAddress(c.addr), c.shown) << c.addr;
}

// A peer that never reads holds at most the send queue's bytes on each queued client kind: the
// blocks refused are counted, one line logs the burst, a healthy client of the same kind on the
// same threads still delivers, and Stop returns at once.
template <class Client>
void CheckNeverReadingPeer(const std::function<std::shared_ptr<Client>()>& make) {
  // Must exist before the burst, since the refusal line is written while the blocks are being
  // posted.
  WrittenLines log;
  SilentListener stuck_peer;
  EchoServer healthy_peer;
  auto stuck = make();
  auto healthy = make();
  Waiter w;
  int up = 0;
  for (auto* c : {&stuck, &healthy}) {
    (*c)->OnConnected = [&](Client&) { w.Change([&] { ++up; }); };
  }
  stuck->SetAddress(stuck_peer.Addr());
  healthy->SetAddress(healthy_peer.srv->ListenAddr());
  stuck->Start();
  healthy->Start();
  ASSERT_TRUE(w.WaitUntil([&] { return up == 2; }));

  // 128 posts of 256 KiB offer 32 MiB in total, meant to exceed what the queue and the socket
  // buffers can hold between them.
  constexpr std::size_t kBlock = 256 * 1024;
  const TcpBlock big = MakeTcpBlock(std::string(kBlock, 'x'));
  std::size_t taken = 0;
  int refused = 0;
  for (int i = 0; i < 128; ++i) {  // 32 MiB
    const int n = stuck->PostSendBuffer(big);
    if (n == 0) ++refused;
    // A refused post returns 0, so the sum counts accepted bytes only.
    taken += static_cast<std::size_t>(n);
  }
  EXPECT_LE(stuck->QueuedBytes(), Client::kSendQueueBytes);
  // What the queue held, plus what the socket buffers took off it meanwhile.
  EXPECT_LT(taken, Client::kSendQueueBytes + 8 * 1024 * 1024);
  EXPECT_EQ(stuck->DroppedBlocks(), refused);
  EXPECT_EQ(stuck->DroppedBytes(), static_cast<std::int64_t>(refused * kBlock));
  // The line carries the totals at the first refusal, 1 block and 262144 bytes, although the
  // counters go on rising for the rest of the burst.
  EXPECT_TRUE(log.WaitCount(
      foundation::Sprintf("[%d][%s]发送队列已满, 丢弃发送数据(累计丢弃:1 块, %d 字节)",
                          stuck->GetObjectID(), stuck->RemoteAddress(), kBlock),
      1));
  EXPECT_EQ(log.LinesWith("发送队列已满").size(), 1u);  // the rest of the burst within the period

  const TcpBlock small = MakeTcpBlock(std::string(1024, 'y'));
  // 256 blocks of 1024 bytes make 262144, the size awaited at the healthy peer. Each post must be
  // accepted while the other client's queue is still stuck.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(healthy->PostSendBuffer(small), 1024);
  EXPECT_TRUE(healthy_peer.w.WaitUntil([&] { return healthy_peer.received.size() == 256 * 1024; }));

  const auto t0 = steady_clock::now();
  stuck->Stop();
  EXPECT_LT(steady_clock::now() - t0, seconds(2));
  healthy->Stop();
  EXPECT_EQ(stuck->PostSendBuffer(big), 0);  // stopped
}

TEST(TcpClients, APeerThatNeverReadsHoldsAtMostTheQueueBytes) {
  {
    SCOPED_TRACE("ASyncTcpClient");
    // The client type is spelled out because it can't be deduced from a lambda passed where a
    // std::function is expected.
    CheckNeverReadingPeer<ASyncTcpClient>([] { return ASyncTcpClient::NewASyncTcpClient(); });
  }
  {
    SCOPED_TRACE("ASyncTcpClientEx");
    CheckNeverReadingPeer<ASyncTcpClientEx>([] { return ASyncTcpClientEx::NewASyncTcpClientEx(); });
  }
}

TEST(TcpClt, WaitsASecondBeforeRedialingALostConnection) {
  EchoServer s;
  auto c = TcpClt::NewTcpClt(s.srv->ListenAddr());
  Waiter w;
  std::vector<steady_clock::time_point> connects, losses;
  std::vector<bool> silent_at_connect;  // as for the other clients' reconnects
  c->AfterConnected = [&](TcpClt& cl) {
    // The redial comes at least a second after the loss, so a receive time left over from the
    // first connection would exceed 500 ms and show as silence here.
    const bool silent = cl.CheckRecvTimeOut(milliseconds(500));
    w.Change([&] {
      connects.push_back(steady_clock::now());
      silent_at_connect.push_back(silent);
    });
  };
  c->AfterDisconnected = [&](TcpClt&) {
    w.Change([&] { losses.push_back(steady_clock::now()); });
  };
  c->Start();
  ASSERT_TRUE(s.WaitConns(1));
  s.conns[0]->RequestDisconnect("bye");
  ASSERT_TRUE(w.WaitUntil([&] { return connects.size() == 2; }));
  c->Stop();
  EXPECT_GE(connects[1] - losses[0], seconds(1));
  EXPECT_EQ(silent_at_connect, std::vector<bool>({false, false}));
}

// No data is ever sent, so the connect is the one moment the silence can be counted from: a 10 s
// limit isn't reached right after it, while a 200 ms limit soon is.
TEST(TcpClt, RecvTimeOutCountsFromTheConnect) {
  EchoServer s;
  auto c = TcpClt::NewTcpClt(s.srv->ListenAddr());
  Waiter w;
  bool connected = false;
  c->AfterConnected = [&](TcpClt&) { w.Change([&] { connected = true; }); };
  EXPECT_FALSE(c->CheckRecvTimeOut(milliseconds(0)));  // not connected
  c->Start();
  ASSERT_TRUE(w.WaitUntil([&] { return connected; }));
  EXPECT_FALSE(c->CheckRecvTimeOut(seconds(10)));  // connected less than 10 s ago
  // Nothing received: timed out once the span since the connect has passed.
  EXPECT_TRUE(Eventually([&] { return c->CheckRecvTimeOut(milliseconds(200)); }));
  c->Stop();
}

}  // namespace
}  // namespace net
