/*
 * Drives a TcpServer over real loopback sockets and checks its connection limit, idle time-out,
 * receiving, and sending both directly and through a queue. Most tests build a ServerFixture,
 * start its server, dial with blocking Peers and wait until the recorded events show what the
 * server did. The fixture's callbacks change the recorded state under the Waiter's mutex, which
 * the waits take too. Callbacks, limits and the clock are set before Start, so they already apply
 * to the first connection.
 */
#include "net/tcp_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tcp_test_support.h"
#include "support/eventually.h"

namespace net {
namespace {

using testing::Peer;
using testing::Waiter;

// A server on a loopback port 0 with its events recorded.
struct ServerFixture {
  std::shared_ptr<TcpServer> srv = TcpServer::NewTcpServerEx("t");
  Waiter w;
  // Holds shared pointers in the order of the connect events, so a test can still question a
  // connection after the server has dropped it.
  std::vector<TcpConnPtr> connected;
  // Filled in the order of the disconnects; an index here does not match one in connected.
  std::vector<std::string> dis_reasons;
  std::vector<std::size_t> block_sizes;
  std::size_t received = 0;

  explicit ServerFixture(bool queue = false) {
    srv->SetAddress("127.0.0.1:0");
    srv->UseQueueSend = queue;
    srv->OnConnEvent = [this](TcpServerClientConnection& c) {
      w.Change([&] { connected.push_back(c.shared_from_this()); });
    };
    srv->OnDisEvent = [this](TcpServerClientConnection& c) {
      w.Change([&] { dis_reasons.push_back(c.GetDisReason()); });
    };
    srv->OnRecvBufEvent = [this](TcpServerClientConnection&, const TcpBlock& b) {
      w.Change([&] {
        block_sizes.push_back(b->size());
        received += b->size();
      });
    };
  }
  ~ServerFixture() {
    // The callbacks capture this, so the server stops while the members still exist. A fixture
    // that was never started compares 0 with 0 and leaves at once.
    srv->Stop();
    // Every connection's last callback has run before the recorded state goes.
    w.WaitUntil([&] { return dis_reasons.size() == connected.size(); });
  }
  bool WaitConnected(std::size_t n) {
    return w.WaitUntil([&] { return connected.size() >= n; });
  }
};

TEST(TcpServer, MaxOnlineClosesTheOldestAndKeepsAccepting) {
  ServerFixture f;
  f.srv->SetMaxOnline(2);
  ASSERT_TRUE(f.srv->Start());
  Peer a(f.srv->ListenAddr());
  // Waiting after each dial fixes the order of arrival, which makes a the oldest connection when
  // the third exceeds the limit of 2.
  ASSERT_TRUE(f.WaitConnected(1));
  Peer b(f.srv->ListenAddr());
  ASSERT_TRUE(f.WaitConnected(2));
  Peer c(f.srv->ListenAddr());
  ASSERT_TRUE(f.WaitConnected(3));
  EXPECT_TRUE(a.SeesClose());
  // The peer may see its socket close before the disconnect event has been recorded, so this wait
  // must precede the read of dis_reasons[0].
  ASSERT_TRUE(f.w.WaitUntil([&] { return f.dis_reasons.size() == 1; }));
  EXPECT_EQ(f.dis_reasons[0], "新的连接进入, 请求断开先接入的连接");
  EXPECT_EQ(f.srv->GetOnlineCnt(), 2u);
  // The third is served: it is heard.
  c.Write("x");
  EXPECT_TRUE(f.w.WaitUntil([&] { return f.received == 1; }));
  // A fourth connection exceeds the limit again, and with a gone, b is now the oldest.
  Peer d(f.srv->ListenAddr());
  ASSERT_TRUE(f.WaitConnected(4));
  EXPECT_TRUE(b.SeesClose());
}

TEST(TcpServer, ListenFailureIsReportedAndLeavesTheServerInactive) {
  ServerFixture first;
  ASSERT_TRUE(first.srv->Start());
  ServerFixture second;
  int errs = 0;
  second.srv->OnErr = [&](TcpServer&, const foundation::Error&) { ++errs; };
  // ListenAddr gives the port the first server really got, so the second one asks for an address
  // already in use.
  second.srv->SetAddress(first.srv->ListenAddr());
  EXPECT_FALSE(second.srv->Start());
  EXPECT_EQ(errs, 1);
  EXPECT_FALSE(second.srv->GetActive());
}

TEST(TcpServer, KickOutAfterMoreThanTheLimitOnly) {
  struct Case {
    const char* name;
    int silent_secs;
    std::string want_reason;  // after the peer's address
  };
  const Case kCases[] = {
      {"exactly the limit", 10, ""},
      {"one second more", 11, " 超时11秒，未进行数据交互,请求断开连接"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ServerFixture f;
    const foundation::Time t0 = foundation::Now();
    // Shared with the clock lambda because f is declared earlier and so destroyed later: the
    // server can still ask for the time while it stops, after this local pointer has gone.
    auto now = std::make_shared<std::atomic<std::int64_t>>(0);
    f.srv->ConfigClock([t0, now] { return t0.Add(std::chrono::seconds(now->load())); });
    ASSERT_TRUE(f.srv->Start());
    Peer p(f.srv->ListenAddr());
    ASSERT_TRUE(f.WaitConnected(1));
    now->store(c.silent_secs);
    // Calls the check directly instead of waiting for a timer. The connection was made at offset
    // 0, so the silence is exactly 10 or 11 seconds against a limit of 10, and only 11 is over it.
    f.connected[0]->checkKickOut(10);
    if (c.want_reason.empty()) {
      EXPECT_EQ(f.connected[0]->GetDisReason(), "");
    } else {
      EXPECT_EQ(f.connected[0]->GetDisReason(), p.LocalAddr() + c.want_reason);
      EXPECT_TRUE(p.SeesClose());
    }
  }
}

TEST(TcpServer, KickTimeSetsTheCheckInterval) {
  struct Case {
    const char* name;
    int kick;
    int want_interval;
  };
  // The expected intervals agree with integer halving: 10 / 2 = 5 and 1 / 2 = 0.
  const Case kCases[] = {{"ten seconds", 10, 5}, {"one second: no task", 1, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto srv = TcpServer::NewTcpServerEx("k");
    EXPECT_TRUE(srv->ConfigKickTimeOut(c.kick));
    // The result tells whether the setting changed, so repeating the same value gives false.
    EXPECT_FALSE(srv->ConfigKickTimeOut(c.kick));
    EXPECT_EQ(srv->CheckTimeoutInterval().count(), c.want_interval);
  }
}

TEST(TcpServer, ReceivesInBlocksOfTheConfiguredSize) {
  ServerFixture f;
  ASSERT_TRUE(f.srv->Start());
  Peer p(f.srv->ListenAddr());
  ASSERT_TRUE(f.WaitConnected(1));
  p.Write(std::string(3000, 'z'));
  // TCP may split the 3000 bytes anywhere, so the test relies on the total and on an upper limit
  // per block, not on a number of blocks.
  ASSERT_TRUE(f.w.WaitUntil([&] { return f.received == 3000; }));
  std::lock_guard lock(f.w.mu());
  for (auto n : f.block_sizes) EXPECT_LE(n, 1024u);
  EXPECT_EQ(f.connected[0]->RecvBytes(), 3000);
}

// The monitor switch is flipped by a status page while connections count their bytes by it.
TEST(TcpServer, MonitorSwitchFlipsWhileConnectionsCount) {
  ServerFixture f;
  ASSERT_TRUE(f.srv->Start());
  Peer p(f.srv->ListenAddr());
  ASSERT_TRUE(f.WaitConnected(1));
  std::atomic<bool> stop{false};
  std::thread page([&] {
    for (int i = 0; !stop.load(); ++i) f.srv->MonitorFlag = i % 2;
  });
  std::size_t sent = 0;
  for (int i = 0; i < 200; ++i) {
    p.Write(std::string(100, 'm'));
    sent += 100;
  }
  // Must stay an EXPECT: an ASSERT would return here with page still joinable, and destroying a
  // joinable std::thread ends the process.
  EXPECT_TRUE(f.w.WaitUntil([&] { return f.received == sent; }));
  stop.store(true);
  page.join();
}

TEST(TcpServer, FirstDisconnectReasonIsKept) {
  ServerFixture f;
  ASSERT_TRUE(f.srv->Start());
  Peer p(f.srv->ListenAddr());
  ASSERT_TRUE(f.WaitConnected(1));
  auto conn = f.connected[0];
  conn->RequestDisconnect("first");
  // A second request to disconnect, which must not replace the reason "first".
  f.srv->DisconnectAll();
  // Taken before the send on the closed connection, to show that a refused send leaves the send
  // counters as they were.
  const std::string status_before = f.srv->GetSendStatus();
  auto [n, err] = conn->DirectlySendBuffer(*MakeTcpBlock("abc"));
  EXPECT_EQ(n, 0u);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text, "连接已经关闭");
  EXPECT_EQ(f.srv->GetSendStatus(), status_before);
  ASSERT_TRUE(f.w.WaitUntil([&] { return f.dis_reasons.size() == 1; }));
  EXPECT_EQ(f.dis_reasons[0], "first");
  EXPECT_TRUE(conn->Status().starts_with("状态:离线(first), 连接时长:"));
}

TEST(TcpServer, QueueRefusesThe1025thBlockAndWritesTheRestInOrder) {
  ServerFixture f(/*queue=*/true);
  std::vector<bool> accepted;
  bool posted = false;
  // Replaces the fixture's own handler, so received and block_sizes stay empty in this test.
  f.srv->OnRecvBufEvent = [&](TcpServerClientConnection& c, const TcpBlock&) {
    // On the connection's strand: nothing is written until this returns.
    for (int i = 0; i < 1025; ++i) {
      accepted.push_back(c.PostSendBuffer(MakeTcpBlock(std::string(1, 'a' + i % 26))).has_value());
    }
    // Set under the mutex after the last push_back, so a test thread that has seen posted may read
    // accepted without a lock.
    f.w.Change([&] { posted = true; });
  };
  ASSERT_TRUE(f.srv->Start());
  Peer p(f.srv->ListenAddr());
  ASSERT_TRUE(f.WaitConnected(1));
  p.Write("go");
  const std::string got = p.Read(1024);
  ASSERT_TRUE(f.w.WaitUntil([&] { return posted; }));
  ASSERT_EQ(accepted.size(), 1025u);
  EXPECT_EQ(std::count(accepted.begin(), accepted.end(), true), 1024);
  EXPECT_FALSE(accepted.back());
  EXPECT_TRUE(f.connected[0]->LastWarning().ends_with("]投递发送异常:队列超过堆积数量[1024]！"));
  ASSERT_EQ(got.size(), 1024u);
  // The letter encodes the position, for example byte 27 must be 'b' since 27 % 26 = 1, so a lost
  // or swapped block shows up.
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], 'a' + static_cast<int>(i % 26));
}

// A peer that reads slowly holds at most the byte bound in its queue, whatever the block
// count; a block larger than the bound alone is refused and leaves the queue usable.
TEST(TcpServer, QueueRefusesBlocksPastItsByteBound) {
  ServerFixture f(/*queue=*/true);
  constexpr std::size_t kBound = TcpServerClientConnection::kMaxQueuedBytes;
  // Sixteen blocks of 262144 bytes add up to exactly the bound of 4194304 and are accepted; the
  // 17th goes past it. That is far below 1024 blocks, so the byte bound alone causes the refusal.
  constexpr std::size_t kBlock = kBound / 16;
  std::vector<bool> accepted;
  bool posted = false;
  f.srv->OnRecvBufEvent = [&](TcpServerClientConnection& c, const TcpBlock&) {
    // On the connection's strand: nothing is written until this returns.
    for (int i = 0; i < 17; ++i) {
      accepted.push_back(c.PostSendBuffer(MakeTcpBlock(std::string(kBlock, 'a' + i))).has_value());
    }
    accepted.push_back(c.PostSendBuffer(MakeTcpBlock(std::string(kBound + 1, 'x'))).has_value());
    f.w.Change([&] { posted = true; });
  };
  ASSERT_TRUE(f.srv->Start());
  Peer p(f.srv->ListenAddr());
  ASSERT_TRUE(f.WaitConnected(1));
  p.Write("go");
  ASSERT_TRUE(f.w.WaitUntil([&] { return posted; }));
  ASSERT_EQ(accepted.size(), 18u);
  EXPECT_EQ(std::count(accepted.begin(), accepted.end(), true), 16);
  EXPECT_FALSE(accepted[16]);
  EXPECT_FALSE(accepted[17]);
  EXPECT_EQ(f.srv->DroppedBlocks(), 2);
  // The 17th block and the oversized one: 262144 + 4194305 = 4456449 bytes.
  EXPECT_EQ(f.srv->DroppedBytes(), static_cast<std::int64_t>(kBlock + kBound + 1));
  EXPECT_TRUE(
      f.connected[0]->LastWarning().ends_with("]投递发送异常:队列超过堆积字节数[4194304]！"));
  const std::string got = p.Read(16 * kBlock);
  ASSERT_EQ(got.size(), 16 * kBlock);
  for (std::size_t i = 0; i < 16; ++i) {
    ASSERT_EQ(got.substr(i * kBlock, kBlock), std::string(kBlock, 'a' + static_cast<int>(i)));
  }
  // Drained: the queue takes blocks again.
  ASSERT_TRUE(test_support::Eventually([&] { return f.connected[0]->QueuedBytes() == 0; }));
  EXPECT_TRUE(f.connected[0]->PostSendBuffer(MakeTcpBlock("after")).has_value());
  EXPECT_EQ(p.Read(5), "after");
}

TEST(TcpServer, Send2AllSharesOneBlock) {
  for (bool queue : {false, true}) {
    SCOPED_TRACE(queue ? "queued" : "direct");
    ServerFixture f(queue);
    ASSERT_TRUE(f.srv->Start());
    EXPECT_EQ(f.srv->Send2All(MakeTcpBlock("none")), 0);
    Peer a(f.srv->ListenAddr());
    Peer b(f.srv->ListenAddr());
    // A dial can succeed in the kernel before the server has taken the connection, and a Send2All
    // made too early would miss that peer.
    ASSERT_TRUE(f.WaitConnected(2));
    // Gives 0 here as it does with nobody connected, so the result is not the number of receivers.
    EXPECT_EQ(f.srv->Send2All(MakeTcpBlock("hello")), 0);
    EXPECT_EQ(a.Read(5), "hello");
    EXPECT_EQ(b.Read(5), "hello");
  }
}

}  // namespace
}  // namespace net
