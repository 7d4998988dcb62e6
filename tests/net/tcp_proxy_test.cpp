#include "net/tcp_proxy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp_server.h"
#include "tcp_test_support.h"

namespace net {
namespace {

using testing::Peer;
using testing::Waiter;

// A proxy in front of a back end that echoes what it receives; the listen loop runs on a
// thread of the fixture.
struct ProxyFixture {
  std::shared_ptr<TcpServer> back = TcpServer::NewTcpServerEx("b");
  std::shared_ptr<ProxyTcp> proxy = ProxyTcp::NewProxyTcp();
  Waiter w;
  std::vector<TcpConnPtr> back_conns;
  std::size_t back_lost = 0;
  std::vector<std::string> errs, front_blocks, back_blocks, ended;
  bool listening = false;
  std::jthread loop;

  explicit ProxyFixture(bool back_up = true) {
    back->SetAddress("127.0.0.1:0");
    back->OnConnEvent = [this](TcpServerClientConnection& c) {
      w.Change([&] { back_conns.push_back(c.shared_from_this()); });
    };
    back->OnDisEvent = [this](TcpServerClientConnection&) { w.Change([&] { ++back_lost; }); };
    back->OnRecvBufEvent = [](TcpServerClientConnection& c, const TcpBlock& b) {
      (void)c.Send(b);
    };
    EXPECT_TRUE(back->Start());
    proxy->SetBackendAddr(back->ListenAddr());
    if (!back_up) back->Stop();
    proxy->SetFrontendAddr("127.0.0.1:0");
    proxy->OnErrFunc = [this](const foundation::Error& e) { w.Change([&] { errs.push_back(e.text); }); };
    proxy->OnListenSucc = [this] { w.Change([&] { listening = true; }); };
    proxy->OnFrontendRecv = [this](ProxyTcpRec&, const TcpBlock& b) {
      w.Change([&] { front_blocks.emplace_back(b->begin(), b->end()); });
    };
    proxy->OnBackendRecv = [this](ProxyTcpRec&, const TcpBlock& b) {
      w.Change([&] { back_blocks.emplace_back(b->begin(), b->end()); });
    };
    proxy->OnBackendRecvBufConvert = [](ProxyTcpRec&, const TcpBlock& b) -> TcpBlock {
      if (std::string(b->begin(), b->end()) == "drop") return nullptr;
      return b;
    };
    proxy->OnDisconnected = [this](ProxyTcpRec& r) {
      w.Change([&] { ended.push_back(r.DisReason()); });
    };
    loop = std::jthread([p = proxy] { p->Open(); });
    EXPECT_TRUE(w.WaitUntil([&] { return listening; }));
  }
  ~ProxyFixture() {
    proxy->Close();
    loop.join();
    back->Stop();
    w.WaitUntil([&] { return back_lost == back_conns.size(); });
  }
};

TEST(ProxyTcp, RelaysBothWaysAndTheConvertHookDropsABlock) {
  ProxyFixture f;
  Peer client(f.proxy->ListenAddr());
  client.Write("hello");
  EXPECT_EQ(client.Read(5), "hello");
  ASSERT_TRUE(f.w.WaitUntil([&] { return f.back_conns.size() == 1; }));
  EXPECT_EQ(f.proxy->OnlineCnt.load(), 1);
  // A block the hook drops never reaches the client; the next one does.
  ASSERT_FALSE(f.back_conns[0]->DirectlySendBuffer(*MakeTcpBlock("drop")).second);
  ASSERT_TRUE(f.w.WaitUntil([&] { return f.back_blocks.size() == 2; }));
  ASSERT_FALSE(f.back_conns[0]->DirectlySendBuffer(*MakeTcpBlock("keep")).second);
  EXPECT_EQ(client.Read(4), "keep");
  client.Close();
  ASSERT_TRUE(f.w.WaitUntil([&] { return f.ended.size() == 1; }));
  EXPECT_FALSE(f.ended[0].empty());
  EXPECT_EQ(f.front_blocks, std::vector<std::string>{"hello"});
  EXPECT_EQ(f.proxy->OnlineCnt.load(), 0);
  EXPECT_EQ(f.proxy->SessionCount(), 0u);
}

TEST(ProxyTcp, RefusedBackEndClosesTheClientWithoutASession) {
  ProxyFixture f(/*back_up=*/false);
  Peer client(f.proxy->ListenAddr());
  EXPECT_TRUE(client.SeesClose());
  ASSERT_TRUE(f.w.WaitUntil([&] { return f.errs.size() == 1; }));
  EXPECT_NE(f.errs[0].find("dial tcp "), std::string::npos);
  EXPECT_EQ(f.proxy->OnlineCnt.load(), 0);
  EXPECT_TRUE(f.ended.empty());
}

}  // namespace
}  // namespace net
