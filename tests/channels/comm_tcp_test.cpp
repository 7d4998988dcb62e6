#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../net/tcp_test_support.h"
#include "channels/comm_factory.h"
#include "channels/comm_ntrip_clt.h"
#include "channels/comm_ntrip_svr.h"
#include "channels/comm_tcp_client.h"
#include "channels/comm_tcp_svr.h"
#include "channels/comm_wrappers.h"
#include "foundation/gofmt.h"
#include "foundation/time_text.h"
#include "runtime/logger.h"
#include "runtime/monitor.h"
#include "support/eventually.h"

namespace channels {
namespace {

using net::testing::Peer;
using net::testing::ReadUntil;
using net::testing::SeesClose;
using net::testing::SilentListener;
using net::testing::Waiter;
using test_support::Eventually;
using tcp = boost::asio::ip::tcp;

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Records what a channel delivers.
class Recorder : public I_CommListener {
 public:
  void OnConnect(I_Comm&) override { w.Change([&] { ++connects; }); }
  void OnDisconnect(I_Comm&) override { w.Change([&] { ++disconnects; }); }
  void OnReceive(I_Comm&, std::span<const std::uint8_t> b, int n) override {
    w.Change([&] { data.append(reinterpret_cast<const char*>(b.data()), static_cast<std::size_t>(n)); });
  }
  Waiter w;
  int connects = 0;
  int disconnects = 0;
  std::string data;
};

// A loopback listener accepting one connection on demand: a dial that does not come within
// 10 s fails the test and gives a closed socket.
class Acceptor {
 public:
  std::string Addr() const { return listener_.Addr(); }
  boost::asio::ip::tcp::socket Accept() {
    if (auto s = listener_.Accept()) return std::move(*s);
    ADD_FAILURE() << "no connection came";
    return boost::asio::ip::tcp::socket(io_);
  }

 private:
  boost::asio::io_context io_;
  net::testing::HandListener listener_;
};

TEST(CommTcpClient, ExchangesBytesAndSendsTheSentenceEachTick) {
  Acceptor acc;
  auto r = CreateCommFromCmdLine("tcp://" + acc.Addr() +
                                 "/$GPGGA,000001,3030.0000,N,11430.0000,E,1,10,1.0,20.0,M,0.0,M,,*00");
  ASSERT_TRUE(r.has_value());
  auto c = std::dynamic_pointer_cast<CommTcpClient>(*r);
  ASSERT_NE(c, nullptr);
  c->ConfigTick(std::chrono::milliseconds(100));
  const auto rec_owner = runtime::MakeOwner<Recorder>();
  Recorder& rec = *rec_owner;
  c->AddListener(rec_owner);
  c->Start();
  auto s = acc.Accept();
  ASSERT_TRUE(rec.w.WaitUntil([&] { return rec.connects == 1; }));

  boost::asio::write(s, boost::asio::buffer(std::string_view("hello")));
  ASSERT_TRUE(rec.w.WaitUntil([&] { return rec.data == "hello"; }));

  // The sentence goes out with the current UTC time and a fresh checksum.
  const std::string line = ReadUntil(s, "\n");
  ASSERT_TRUE(line.ends_with("\r\n")) << line;
  EXPECT_TRUE(line.starts_with("$GPGGA,")) << line;
  gnss::NMEA parsed;
  EXPECT_EQ(parsed.ParseText(line.substr(0, line.size() - 2)), 0) << line;
  EXPECT_TRUE(parsed.IsOK) << line;
  EXPECT_NE(parsed.UTCStr, "000001");

  // n above 0 sends the first n bytes; 0 the whole block.
  EXPECT_EQ(c->Send(Bytes("abcdef"), 3), 3);
  EXPECT_EQ(c->Send(Bytes("XY"), 0), 2);
  std::string got;
  while (got.find("abcXY") == std::string::npos) {
    auto l = ReadUntil(s, "\n");
    ASSERT_FALSE(l.empty());
    got += l;
  }
  c->Stop();
  EXPECT_TRUE(rec.w.WaitUntil([&] { return rec.disconnects == 1; }));
  EXPECT_EQ(c->Send(Bytes("late"), 0), 0);
}

TEST(CommTcpClient, IdleConnectionBrokenAfterASendOnly) {
  // Both idle from the same moment; only the one that has sent something is broken.
  Acceptor acc;
  auto quiet = NewCommTcpClientFromCmd("tcp://" + acc.Addr());
  auto talker = NewCommTcpClientFromCmd("tcp://" + acc.Addr());
  ASSERT_NE(quiet, nullptr);
  ASSERT_NE(talker, nullptr);
  const auto quiet_owner = runtime::MakeOwner<Recorder>(), talker_owner = runtime::MakeOwner<Recorder>();
  Recorder &quiet_rec = *quiet_owner, &talker_rec = *talker_owner;
  quiet->AddListener(quiet_owner);
  talker->AddListener(talker_owner);
  for (auto* c : {quiet.get(), talker.get()}) {
    c->TimeOutSec = 1;
    c->ConfigTick(std::chrono::milliseconds(100));
  }
  quiet->Start();
  auto qs = acc.Accept();
  ASSERT_TRUE(quiet_rec.w.WaitUntil([&] { return quiet_rec.connects == 1; }));
  talker->Start();
  auto ts = acc.Accept();
  ASSERT_TRUE(talker_rec.w.WaitUntil([&] { return talker_rec.connects == 1; }));
  EXPECT_EQ(talker->Send(Bytes("x"), 0), 1);
  // More than one whole second silent both ways: broken at a tick and reported.
  ASSERT_TRUE(talker_rec.w.WaitUntil([&] { return talker_rec.disconnects == 1; }));
  EXPECT_TRUE(quiet->Connected());
  {
    std::lock_guard lk(quiet_rec.w.mu());
    EXPECT_EQ(quiet_rec.disconnects, 0);
  }
  quiet->Stop();
  talker->Stop();
}

// The process logger for its lifetime: one that drops every line.
class QuietLog {
 public:
  QuietLog() : previous_(runtime::Log()) { runtime::SetLogger(std::make_shared<Sink>()); }
  ~QuietLog() { runtime::SetLogger(previous_); }
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;

 private:
  struct Sink final : runtime::ILogger {
    void Close() override {}
    void Emit(runtime::LogLevel, std::string_view, runtime::LogForm, std::string_view,
              std::span<const foundation::FmtArg>, const std::source_location&) override {}
  };
  std::shared_ptr<runtime::ILogger> previous_;
};

// The inner channel's drop count and the bytes waiting in its send queue.
struct QueueCounts {
  std::int64_t drops = 0;
  std::size_t queued = 0;
};
template <class Channel>
QueueCounts CountsOf(const CommPtr& c) {
  auto ch = std::dynamic_pointer_cast<Channel>(c);
  return ch ? QueueCounts{ch->GetDropCount(), ch->QueuedBytes()} : QueueCounts{};
}

// Peers that stop reading hold up neither the shared network threads nor anyone else: every
// repeated send of these channels runs on those threads, the writes queue, and a full queue
// (in blocks or in bytes) drops for its own channel only. A fresh channel still connects and
// exchanges bytes.
// inner: the flooded channel's command before the peer's address, after: what follows it;
// greeting: what the peer says before it stops reading; counts: the inner channel's queue.
void FloodsHoldUpNoSharedThread(const std::string& inner, const std::string& after,
                                const std::string& greeting,
                                const std::function<QueueCounts(const CommPtr&)>& counts) {
  QuietLog quiet;  // every repetition logs its packet at debug level
  auto silent = std::make_unique<SilentListener>(greeting);
  constexpr int kFlooders = 6;  // more than the shared network threads
  // Large enough that the queue's bytes, not its count of blocks, bound it.
  const std::string packet(64 * 1024, 'x');
  std::vector<std::shared_ptr<CommTaskSender>> flooders;
  for (int i = 0; i < kFlooders; ++i) {
    auto f =
        NewCommTaskSenderFromCmd("tasksender://1/" + packet + "/" + inner + silent->Addr() + after);
    ASSERT_NE(f, nullptr);
    f->Start();
    flooders.push_back(f);
  }
  ASSERT_TRUE(silent->WaitAccepted(kFlooders));
  // Every flood has filled its queue.
  EXPECT_TRUE(Eventually(
      [&] {
        return std::ranges::all_of(
            flooders, [&](const auto& f) { return counts(f->InnerDataComm()).drops > 0; });
      },
      std::chrono::seconds(30)));
  for (const auto& f : flooders) {
    EXPECT_LE(counts(f->InnerDataComm()).queued, net::ReconnectBase::kSendQueueBytes);
  }

  Acceptor acc;
  const auto rec_owner = runtime::MakeOwner<Recorder>();
  Recorder& rec = *rec_owner;
  auto fresh = NewCommTcpClientFromCmd("tcp://" + acc.Addr());
  fresh->AddListener(rec_owner);
  fresh->Start();
  auto s = acc.Accept();
  EXPECT_TRUE(rec.w.WaitUntil([&] { return rec.connects == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(fresh->Send(Bytes("hi"), 0), 2);
  pollfd p{s.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char got[2] = {};
  EXPECT_EQ(::recv(s.native_handle(), got, sizeof got, MSG_WAITALL), 2);
  EXPECT_EQ(std::string_view(got, 2), "hi");
  EXPECT_EQ(fresh->GetDropCount(), 0);
  fresh->Stop();
  silent.reset();  // the floods' writes fail now, whatever state they are in
}

TEST(CommTcpClient, PeersThatStopReadingHoldUpNoSharedThread) {
  FloodsHoldUpNoSharedThread("tcp://", "", "", CountsOf<CommTcpClient>);
}

// The same for an upload to a caster that admits the source and then stops reading, and for a
// rover whose caster answers and then stops reading.
TEST(CommNtripSvr, CastersThatStopReadingHoldUpNoSharedThread) {
  FloodsHoldUpNoSharedThread("ntripsvr://pw@", "/MP", "ICY 200 OK\r\n\r\n", CountsOf<CommNtripSvr>);
}

TEST(CommNtripClient, CastersThatStopReadingHoldUpNoSharedThread) {
  FloodsHoldUpNoSharedThread("ntripclt://", "/MP", "ICY 200 OK\r\n\r\n",
                             CountsOf<CommNtripClient>);
}

// A running channel that is dropped without Stop ends its connection and dials no more, also
// when a wrapper owns it.
TEST(CommTcpClient, DroppedWhileRunningEndsItsConnection) {
  for (const std::string prefix : {"", "tasksender://60000/x/", "nmeagetter://"}) {
    SCOPED_TRACE(prefix);
    Acceptor acc;
    auto r = CreateCommFromCmdLine(prefix + "tcp://" + acc.Addr());
    ASSERT_TRUE(r.has_value());
    (*r)->Start();
    auto s = acc.Accept();
    r->reset();
    EXPECT_TRUE(SeesClose(s));
  }
}

// Stops its channel from inside a delivery.
class StopOnReceive : public I_CommListener {
 public:
  void OnConnect(I_Comm&) override {}
  void OnDisconnect(I_Comm&) override { w.Change([&] { disconnected = true; }); }
  void OnReceive(I_Comm& sender, std::span<const std::uint8_t>, int) override {
    sender.Stop();
    w.Change([&] { stopped_inside = true; });
  }
  Waiter w;
  bool stopped_inside = false;
  bool disconnected = false;
};

TEST(CommTcpClient, StopFromListenerCallbackDoesNotWaitForItself) {
  Acceptor acc;
  auto c = NewCommTcpClientFromCmd("tcp://" + acc.Addr());
  ASSERT_NE(c, nullptr);
  const auto l_owner = runtime::MakeOwner<StopOnReceive>();
  StopOnReceive& l = *l_owner;
  c->AddListener(l_owner);
  c->Start();
  auto s = acc.Accept();
  boost::asio::write(s, boost::asio::buffer(std::string_view("go")));
  ASSERT_TRUE(l.w.WaitUntil([&] { return l.stopped_inside && l.disconnected; }));
  EXPECT_TRUE(Eventually([&] { return !c->Connected(); }));
}

TEST(CommTcpSvr, EvictsOldestAboveMaximumAndBroadcasts) {
  auto r = CreateCommFromCmdLine("tcpsvr://127.0.0.1:0/2/10/yes");
  ASSERT_TRUE(r.has_value());
  auto svr = std::dynamic_pointer_cast<CommTcpSvr>(*r);
  ASSERT_NE(svr, nullptr);
  const auto rec_owner = runtime::MakeOwner<Recorder>();
  Recorder& rec = *rec_owner;
  svr->AddListener(rec_owner);
  EXPECT_EQ(svr->Send(Bytes("none online"), 0), 0);
  svr->Start();
  const std::string addr = svr->Server().ListenAddr();
  ASSERT_FALSE(addr.empty());

  Peer first(addr);
  ASSERT_TRUE(Eventually([&] { return svr->Server().GetOnlineCnt() == 1; }));
  Peer second(addr);
  ASSERT_TRUE(Eventually([&] { return svr->Server().GetOnlineCnt() == 2; }));
  Peer third(addr);
  EXPECT_TRUE(first.SeesClose());
  ASSERT_TRUE(Eventually([&] { return svr->Server().GetOnlineCnt() == 2; }));

  third.Write("from third");
  ASSERT_TRUE(rec.w.WaitUntil([&] { return rec.data == "from third"; }));

  // The queued block is the channel's own: the caller may reuse its buffer at once.
  std::string buf = "payload!";
  EXPECT_EQ(svr->Send(Bytes(buf), 7), 7);
  buf.assign("XXXXXXXX");
  EXPECT_EQ(second.Read(7), "payload");
  EXPECT_EQ(third.Read(7), "payload");

  // Statistics: three connects, the bytes each way, the bytes and calls of every Send, and
  // both monitor records registered under the channel's serial while it lives.
  EXPECT_TRUE(Eventually([&] { return svr->NetInfo().SendBytes() == 14u; }));
  EXPECT_EQ(svr->NetInfo().ConCnt(), 3u);
  EXPECT_EQ(svr->NetInfo().RecvBytes(), 10u);
  // The Send with nobody online sent nothing and is not counted.
  EXPECT_EQ(svr->SendTaskSize().CurrSize.load(), 7);
  EXPECT_EQ(svr->SendTaskSize().CurrN.load(), 1);
  const std::string size_id = foundation::Sprintf("%d_task_size", svr->ObjDNA());
  const std::string io_id = foundation::Sprintf("%d_task_io", svr->ObjDNA());
  auto size_entry = runtime::DefaultMonitorCenter().Find(size_id);
  ASSERT_NE(size_entry, nullptr);
  EXPECT_EQ(size_entry->rec.get(), &svr->SendTaskSize());
  EXPECT_NE(runtime::DefaultMonitorCenter().Find(io_id), nullptr);

  svr->Stop();
  EXPECT_TRUE(second.SeesClose());
  // A disconnect is counted just before the online count drops.
  EXPECT_TRUE(Eventually([&] {
    return svr->NetInfo().DisCnt() == 3u && svr->NetInfo().OnlineCnt() == 0;
  })) << svr->NetInfo().DisCnt()
      << " disconnects, " << svr->NetInfo().OnlineCnt() << " online";
  svr.reset();
  r->reset();
  EXPECT_EQ(runtime::DefaultMonitorCenter().Find(size_id), nullptr);
  EXPECT_EQ(runtime::DefaultMonitorCenter().Find(io_id), nullptr);
}

// Every block a queued server channel took for a client is written or counted as dropped:
// those still waiting when a write fails and the connection ends are drops, not writes.
TEST(CommTcpSvr, BlocksLeftAfterAFailedWriteAreCountedAsDrops) {
  for (const std::string command : {"tcpsvr://127.0.0.1:0/0/0/yes", "tcpsvr2://127.0.0.1:0"}) {
    SCOPED_TRACE(command);
    auto r = CreateCommFromCmdLine(command);
    ASSERT_TRUE(r.has_value());
    auto svr = std::dynamic_pointer_cast<CommTcpSvr>(*r);
    ASSERT_NE(svr, nullptr);
    svr->Start();
    // A client that never reads, with little room: the server's queue fills behind it.
    boost::asio::io_context io;
    tcp::socket peer(io);
    peer.open(tcp::v4());
    peer.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    const auto hp = net::SplitHostPort(svr->Server().ListenAddr());
    ASSERT_TRUE(hp);
    peer.connect({boost::asio::ip::make_address("127.0.0.1"), hp->second});
    ASSERT_TRUE(Eventually([&] { return svr->Server().GetOnlineCnt() == 1; }));
    constexpr int kBlocks = 200;
    const std::string block(64 * 1024, 'b');
    int taken = 0;
    for (int i = 0; i < kBlocks; ++i) taken += svr->Send(Bytes(block), 0) > 0 ? 1 : 0;
    // More than the queue's byte bound and the kernel hold: the rest is refused, and each
    // refusal is a drop already.
    const std::int64_t refused = kBlocks - taken;
    EXPECT_GT(refused, 0);
    EXPECT_EQ(svr->GetDropCount(), refused);
    // Unread data at the close: a reset, and the write under way fails.
    peer.set_option(boost::asio::socket_base::linger(true, 0));
    peer.close();
    const auto accounted = [&] {
      return svr->NetInfo().SendIOCnt() + static_cast<std::uint64_t>(svr->GetDropCount());
    };
    EXPECT_TRUE(Eventually([&] { return accounted() == static_cast<std::uint64_t>(kBlocks); }))
        << "written " << svr->NetInfo().SendIOCnt() << ", dropped " << svr->GetDropCount();
    EXPECT_GT(svr->GetDropCount(), refused);
    // Whole blocks, but for the part of the failed one that went out.
    EXPECT_GT(svr->GetDropBytes(),
              (svr->GetDropCount() - 1) * static_cast<std::int64_t>(block.size()));
    svr->Stop();
  }
}

TEST(CommTcpSvr, SilentClientIsKickedOut) {
  auto r = CreateCommFromCmdLine("tcpsvr://127.0.0.1:0/0/1");
  ASSERT_TRUE(r.has_value());
  auto svr = std::dynamic_pointer_cast<CommTcpSvr>(*r);
  ASSERT_NE(svr, nullptr);
  svr->Start();
  // Closed once more than one whole second has passed without traffic (two seconds at the
  // least), at the next check a second later at the most.
  const auto from = std::chrono::steady_clock::now();
  Peer silent(svr->Server().ListenAddr());
  EXPECT_TRUE(silent.SeesClose());
  const auto took = std::chrono::steady_clock::now() - from;
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::milliseconds(4500));
  svr->Stop();
}

}  // namespace
}  // namespace channels
