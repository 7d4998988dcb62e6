#include "net/tcp_proxy.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/io_runner.h"
#include "runtime/release_worker.h"
#include "net/tcp_server.h"
#include "tcp_test_support.h"

namespace net {
namespace {

using testing::Peer;
using testing::RefusingAddr;
using testing::Waiter;

// A proxy in front of a back end that echoes what it receives; the listen loop runs on a
// thread of the fixture. What the hooks record lives in a shared record the hooks hold: a
// session's last callback may still run after the fixture has gone.
struct ProxyFixture {
  struct Seen {
    Waiter w;
    std::vector<TcpConnPtr> back_conns;
    std::size_t back_lost = 0;
    std::vector<std::string> errs, front_blocks, back_blocks, ended;
    int listens = 0;
  };
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  Waiter& w = seen->w;
  std::vector<TcpConnPtr>& back_conns = seen->back_conns;
  std::size_t& back_lost = seen->back_lost;
  std::vector<std::string>& errs = seen->errs;
  std::vector<std::string>& front_blocks = seen->front_blocks;
  std::vector<std::string>& back_blocks = seen->back_blocks;
  std::vector<std::string>& ended = seen->ended;
  int& listens = seen->listens;
  std::shared_ptr<TcpServer> back = TcpServer::NewTcpServerEx("b");
  std::shared_ptr<ProxyTcp> proxy = ProxyTcp::NewProxyTcp();
  std::jthread loop;

  // configure sets further hooks before the proxy opens.
  explicit ProxyFixture(bool back_up = true, std::function<void(ProxyTcp&)> configure = {}) {
    back->SetAddress("127.0.0.1:0");
    back->OnConnEvent = [s = seen](TcpServerClientConnection& c) {
      s->w.Change([&] { s->back_conns.push_back(c.shared_from_this()); });
    };
    back->OnDisEvent = [s = seen](TcpServerClientConnection&) {
      s->w.Change([&] { ++s->back_lost; });
    };
    back->OnRecvBufEvent = [](TcpServerClientConnection& c, const TcpBlock& b) {
      (void)c.Send(b);
    };
    EXPECT_TRUE(back->Start());
    proxy->SetBackendAddr(back->ListenAddr());
    if (!back_up) back->Stop();
    proxy->SetFrontendAddr("127.0.0.1:0");
    proxy->OnErrFunc = [s = seen](const foundation::Error& e) {
      s->w.Change([&] { s->errs.push_back(e.text); });
    };
    proxy->OnListenSucc = [s = seen] { s->w.Change([&] { ++s->listens; }); };
    proxy->OnFrontendRecv = [s = seen](ProxyTcpRec&, const TcpBlock& b) {
      s->w.Change([&] { s->front_blocks.emplace_back(b->begin(), b->end()); });
    };
    proxy->OnBackendRecv = [s = seen](ProxyTcpRec&, const TcpBlock& b) {
      s->w.Change([&] { s->back_blocks.emplace_back(b->begin(), b->end()); });
    };
    proxy->OnBackendRecvBufConvert = [](ProxyTcpRec&, const TcpBlock& b) -> TcpBlock {
      if (std::string(b->begin(), b->end()) == "drop") return nullptr;
      return b;
    };
    proxy->OnDisconnected = [s = seen](ProxyTcpRec& r) {
      s->w.Change([&] { s->ended.push_back(r.DisReason()); });
    };
    if (configure) configure(*proxy);
    loop = std::jthread([p = proxy] { p->Open(); });
    EXPECT_TRUE(w.WaitUntil([&] { return listens == 1; }));
  }
  ~ProxyFixture() {
    proxy->Close();
    if (loop.joinable()) loop.join();
    back->Stop();
    w.WaitUntil([&] { return back_lost == back_conns.size(); });
    // The record outlives the fixture; the connections it holds would keep the back end's
    // hooks, and so the record, alive.
    w.Change([&] { back_conns.clear(); });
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

// True when a dial to addr is refused (nothing listens there).
bool Refused(const std::string& addr) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), SplitHostPort(addr)->second}, ec);
  return ec == boost::asio::error::connection_refused;
}

TEST(ProxyTcp, AFrontEndHookAnswering1TakesTheConnection) {
  std::vector<boost::asio::ip::tcp::socket> taken;
  Waiter taken_w;
  ProxyFixture f(true, [&](ProxyTcp& p) {
    p.OnHandleFrontendConnFunc = [&](boost::asio::ip::tcp::socket& s) {
      taken_w.Change([&] { taken.push_back(std::move(s)); });
      return 1;
    };
  });
  Peer client(f.proxy->ListenAddr());
  ASSERT_TRUE(taken_w.WaitUntil([&] { return taken.size() == 1; }));
  // The owner now talks to the client itself; no back end is dialed, no session is made.
  boost::asio::write(taken[0], boost::asio::buffer(std::string("mine")));
  EXPECT_EQ(client.Read(4), "mine");
  std::lock_guard lock(f.w.mu());
  EXPECT_TRUE(f.back_conns.empty());
  EXPECT_EQ(f.proxy->OnlineCnt.load(), 0);
  EXPECT_EQ(f.proxy->SessionCount(), 0u);
}

TEST(ProxyTcp, BreakConnectListensAgainOnTheNewAddress) {
  ProxyFixture f;
  const std::string old_addr = f.proxy->ListenAddr();
  const std::string new_addr = RefusingAddr();
  EXPECT_TRUE(f.proxy->SetFrontendAddr(new_addr));
  EXPECT_FALSE(f.proxy->SetFrontendAddr(new_addr));
  f.proxy->BreakConnect();
  ASSERT_TRUE(f.w.WaitUntil([&] { return f.listens == 2; }));
  {
    std::lock_guard lock(f.w.mu());
    EXPECT_EQ(f.errs.size(), 1u);  // the accept ended by the closed listener
  }
  EXPECT_EQ(f.proxy->ListenAddr(), new_addr);
  EXPECT_TRUE(Refused(old_addr));
  Peer client(new_addr);
  client.Write("again");
  EXPECT_EQ(client.Read(5), "again");
}

TEST(ProxyTcp, CloseStopsAcceptingWhileLiveSessionsGoOn) {
  ProxyFixture f;
  const std::string addr = f.proxy->ListenAddr();
  Peer a(addr), b(addr);
  a.Write("a1");
  b.Write("b1");
  ASSERT_EQ(a.Read(2), "a1");
  ASSERT_EQ(b.Read(2), "b1");
  f.proxy->Close();
  f.loop.join();  // Open returns once the listen loop has ended
  EXPECT_FALSE(f.proxy->GetActive());
  EXPECT_TRUE(Refused(addr));
  a.Write("a2");
  b.Write("b2");
  EXPECT_EQ(a.Read(2), "a2");
  EXPECT_EQ(b.Read(2), "b2");
  EXPECT_EQ(f.proxy->OnlineCnt.load(), 2);
  a.Close();
  b.Close();
  ASSERT_TRUE(f.w.WaitUntil([&] { return f.ended.size() == 2; }));
  EXPECT_EQ(f.proxy->OnlineCnt.load(), 0);
}

// Close frees the front-end address before it returns, even while every thread of the proxy's
// context is busy (a loaded host): an owner released and made again on the same address, as a
// reload does, listens there at once instead of failing and waiting to listen again.
TEST(ProxyTcp, CloseFreesTheAddressBeforeItReturnsWhileItsThreadsAreBusy) {
  Waiter w;
  int listens = 0;
  std::promise<void> go;
  IoRunner runner(1);
  auto proxy = ProxyTcp::NewProxyTcp(runner.io());
  proxy->SetFrontendAddr("127.0.0.1:0");
  proxy->OnListenSucc = [&] { w.Change([&] { ++listens; }); };
  proxy->Start();
  ASSERT_TRUE(w.WaitUntil([&] { return listens == 1; }));
  const std::string addr = proxy->ListenAddr();
  std::promise<void> held;
  boost::asio::post(runner.io(), [&held, go_seen = go.get_future()] {
    held.set_value();
    go_seen.wait();
  });
  held.get_future().wait();
  proxy->Close();
  boost::asio::io_context io;
  auto again = ListenTcp(io, addr);
  go.set_value();
  EXPECT_TRUE(again) << again.error().text;
}

// A relay's owner keeps its own runner, and the owner's last reference may go in a handler on
// one of the runner's threads: the runner then ends there without joining that thread, and
// the context it runs lives until the handler is done.
TEST(IoRunner, ItsOwnerMayLetItGoOnOneOfItsThreads) {
  for (int round = 0; round < 20; ++round) {
    auto runner = std::make_unique<IoRunner>(2);
    // The handler lets go only once the post has returned, and each side holds the signals it
    // touches: nothing but the handler may be using the runner when it goes.
    auto posted = std::make_shared<std::promise<void>>();
    auto gone = std::make_shared<std::promise<void>>();
    auto gone_seen = gone->get_future();
    boost::asio::post(runner->io(), [&runner, posted_seen = posted->get_future(), gone]() mutable {
      posted_seen.wait();
      runner.reset();
      gone->set_value();
    });
    posted->set_value();
    ASSERT_EQ(gone_seen.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
}

// The owner of a runner, made as every plug-in is, whose last reference goes in a handler on
// one of its runner's threads: it is destroyed on a thread it does not own, where its runner
// joins every thread it has.
TEST(IoRunner, AnOwnerLetGoInItsOwnHandlerIsDestroyedOffItsThreads) {
  struct Seen {
    std::promise<std::thread::id> handler, destroyed;
    std::promise<bool> destroyed_on_owned;
  };
  struct Owner {
    explicit Owner(std::shared_ptr<Seen> s) : seen(std::move(s)) {}
    ~Owner() {
      runner.Stop();
      seen->destroyed_on_owned.set_value(runtime::OnOwnedThread());
      seen->destroyed.set_value(std::this_thread::get_id());
    }
    std::shared_ptr<Seen> seen;
    IoRunner runner{2};
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto seen = std::make_shared<Seen>();
    auto handler_id = seen->handler.get_future();
    auto destroyed_id = seen->destroyed.get_future();
    auto on_owned = seen->destroyed_on_owned.get_future();
    auto owner = runtime::MakeOwner<Owner>(seen);
    auto posted = std::make_shared<std::promise<void>>();
    boost::asio::post(owner->runner.io(), [last = owner, posted_seen = posted->get_future(),
                                           seen]() mutable {
      posted_seen.wait();
      seen->handler.set_value(std::this_thread::get_id());
      last.reset();
    });
    owner.reset();
    posted->set_value();
    ASSERT_EQ(destroyed_id.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(destroyed_id.get(), handler_id.get());
    EXPECT_FALSE(on_owned.get());
  }
}

}  // namespace
}  // namespace net
