#include "net/tcp_client.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp_server.h"
#include "tcp_test_support.h"

namespace net {
namespace {

using testing::Waiter;

// A loopback server whose connections the test can see and close.
struct EchoServer {
  std::shared_ptr<TcpServer> srv = TcpServer::NewTcpServerEx("c");
  Waiter w;
  std::vector<TcpConnPtr> conns;
  std::string received;
  std::size_t lost = 0;

  EchoServer() {
    srv->SetAddress("127.0.0.1:0");
    srv->OnConnEvent = [this](TcpServerClientConnection& c) {
      w.Change([&] { conns.push_back(c.shared_from_this()); });
    };
    srv->OnRecvBufEvent = [this](TcpServerClientConnection&, const TcpBlock& b) {
      w.Change([&] { received.append(b->begin(), b->end()); });
    };
    srv->OnDisEvent = [this](TcpServerClientConnection&) { w.Change([&] { ++lost; }); };
    EXPECT_TRUE(srv->Start());
  }
  ~EchoServer() {
    srv->Stop();
    w.WaitUntil([&] { return lost == conns.size(); });
  }
  bool WaitConns(std::size_t n) {
    return w.WaitUntil([&] { return conns.size() >= n; });
  }
};

TEST(ASyncTcpClient, ReconnectsAfterTheIntervalWhenThePeerCloses) {
  EchoServer s;
  auto c = ASyncTcpClient::NewASyncTcpClient();
  c->SetAddress(s.srv->ListenAddr());
  c->ConfigReconnectInterval(std::chrono::milliseconds(1));  // raised to one second
  Waiter w;
  std::vector<std::chrono::steady_clock::time_point> connects, losses;
  std::vector<std::string> dis_msgs;
  c->OnConnected = [&](ASyncTcpClient&) {
    w.Change([&] { connects.push_back(std::chrono::steady_clock::now()); });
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
  EXPECT_GE(connects[1] - losses[0], std::chrono::seconds(1));
  EXPECT_EQ(c->LastDisMsg(), "主动关闭连接");
  EXPECT_FALSE(c->IsActive());
}

TEST(ASyncTcpClient, QueueRefusesThe1025thBlock) {
  EchoServer s;
  auto c = ASyncTcpClient::NewASyncTcpClient();
  c->SetAddress(s.srv->ListenAddr());
  Waiter w;
  std::vector<int> results;
  c->OnRecvBuffer = [&](ASyncTcpClient& cl, const TcpBlock&) {
    // On the client's strand: nothing queued is written before this returns.
    std::vector<int> r;
    for (int i = 0; i < 1025; ++i) r.push_back(cl.PostSendBuffer(MakeTcpBlock("ab")));
    w.Change([&] { results = std::move(r); });
  };
  EXPECT_EQ(c->PostSendBuffer(MakeTcpBlock("early")), 0);  // not connected yet
  c->Start();
  ASSERT_TRUE(s.WaitConns(1));
  ASSERT_TRUE(s.conns[0]->DirectlySendBuffer(*MakeTcpBlock("!")).second == std::nullopt);
  ASSERT_TRUE(w.WaitUntil([&] { return !results.empty(); }));
  EXPECT_TRUE(s.w.WaitUntil([&] { return s.received.size() == 2048; }));
  c->Stop();
  EXPECT_EQ(std::count(results.begin(), results.end(), 2), 1024);
  EXPECT_EQ(results.back(), 0);
  EXPECT_EQ(c->SendBytes(), 2048);
}

TEST(ASyncTcpClient, StopDoesNotWaitForAPendingDial) {
  struct Dial {
    std::latch release{1};
    Waiter w;
    bool dialing = false;
    bool returned = false;
  };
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
  EXPECT_TRUE(d->w.WaitUntil([&] { return d->returned; }));
}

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
  ASSERT_TRUE(s.WaitConns(1));
  EXPECT_TRUE(c->GetWorkTimeInfo().ends_with("]->[NOW]"));
  EXPECT_EQ(c->PostSendBuffer(MakeTcpBlock("queued")), 6);
  ASSERT_TRUE(s.w.WaitUntil([&] { return s.received == "queued"; }));
  s.conns[0]->RequestDisconnect("bye");
  ASSERT_TRUE(w.WaitUntil([&] { return events.size() >= 2; }));
  EXPECT_EQ(events[0], "err1");
  EXPECT_EQ(events[1], "dis");
  // The reason is recorded just after OnDisconnected returns.
  for (int i = 0; i < 5000 && c->LastDisMsg().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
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
  EXPECT_EQ(c->Write(*MakeTcpBlock("x")).first, -1);
  c->Start();
  ASSERT_TRUE(w.WaitUntil([&] { return connected == 1; }));
  EXPECT_EQ(c->Write(*MakeTcpBlock("hi")).first, 2);
  ASSERT_TRUE(s.w.WaitUntil([&] { return s.received == "hi"; }));
  c->Stop();
  EXPECT_EQ(c->DisReason(), "STOP");
  EXPECT_EQ(lost, 1);
  EXPECT_FALSE(c->Active());
  auto [n, err] = c->Write(*MakeTcpBlock("x"));
  EXPECT_EQ(n, -1);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text, "connection is not connected");
}

}  // namespace
}  // namespace net
