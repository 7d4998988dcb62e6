/*
 * Tests the two channels that wrap an inner channel: one cuts checked sentences out of a byte
 * stream, the other sends a fixed packet on connect and then at an interval. Most tests build the
 * wrapper from its command line and swap the inner channel for a fake, so that bytes and connects
 * are injected by hand and sends can be counted. One test runs over a real loopback socket
 * instead. The last test blocks one delivery inside a wrapper while another thread drops the
 * wrapper, and checks when it is destroyed.
 */
#include "channels/comm_wrappers.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channels/comm_factory.h"
#include "comm_test_support.h"
#include "support/eventually.h"

namespace channels {
namespace {

using testing::Bytes;
using testing::FakeComm;
using testing::Recorder;

// "$" body "*" and the two upper-case checksum digits.
std::string Sentence(std::string_view body) {
  // The checksum is the XOR of the bytes between the dollar and the star: body "AB" gives 41 ^ 42
  // = 03, so "$AB*03". The cast keeps a negative char from setting bits above the low eight, so
  // two digits and the terminator fit in hex.
  unsigned sum = 0;
  for (char c : body) sum ^= static_cast<unsigned char>(c);
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", sum);
  return "$" + std::string(body) + "*" + hex;
}

const std::string kGga1 = Sentence("GPGGA,010203.00,3030.0000,N,11430.0000,E,1,10,1.0,20.0,M,0.0,M,,");
const std::string kGga2 = Sentence("GNGGA,010204.00,3030.0001,N,11430.0001,E,4,12,0.8,21.0,M,0.0,M,1.0,0001");
// Its checksum is right, so only the field count can drop it: thirteen fields against the fifteen
// of each GGA above.
const std::string kRmc = Sentence("GPRMC,010203.00,A,3030.0000,N,11430.0000,E,0.0,0.0,010126,,,A");

// Builds the wrapper from its command, then replaces the inner channel the command made, before
// anything is started. Returns null when the command is refused or makes another type, so callers
// assert on the result.
template <class T>
std::shared_ptr<T> MakeOverFake(const std::string& command, const std::shared_ptr<FakeComm>& fake) {
  auto r = CreateCommFromCmdLine(command);
  // An ASSERT cannot be used in a function that returns a value, hence the explicit return after
  // it.
  EXPECT_TRUE(r.has_value()) << command;
  if (!r) return nullptr;
  auto w = std::dynamic_pointer_cast<T>(*r);
  if (w) w->SetInnerDataComm(fake);
  return w;
}

TEST(CommNMEAGetter, CutsGoodSentencesOutOfTheStream) {
  struct Case {
    std::string name;
    std::vector<std::string> blocks;
    std::vector<std::string> sentences;
  };
  // The real checksum of this body is 69, so "00" is wrong for it.
  const std::string bad_sum = kGga1.substr(0, kGga1.size() - 2) + "00";
  // A sentence split inside its text is joined across blocks, but one cut right after the star is
  // lost, and the getter has to pick up the next. The last sentence of a block needs no line end.
  // The oversized frame has 1101 bytes before the next dollar, and the sentence starting there
  // must still come out.
  const std::vector<Case> cases = {
      {"two GGA in one block", {kGga1 + "\r\n" + kGga2 + "\r\n"}, {kGga1, kGga2}},
      {"noise around and between", {"xx\r\n" + kGga1 + "\r\n$junk\r\n" + kGga2}, {kGga1, kGga2}},
      {"split inside the text", {kGga1.substr(0, 20), kGga1.substr(20) + "\r\n"}, {kGga1}},
      {"cut right after the star",
       {kGga1.substr(0, kGga1.size() - 2), kGga1.substr(kGga1.size() - 2) + "\r\n" + kGga2},
       {kGga2}},
      {"RMC has too few fields", {kRmc + "\r\n" + kGga1}, {kGga1}},
      {"bad checksum", {bad_sum + "\r\n" + kGga2}, {kGga2}},
      {"frame over 1024 bytes", {"$" + std::string(1100, 'a') + kGga1}, {kGga1}},
      {"nothing but bytes between sentences", {"\r\n\r\nabc"}, {}},
  };
  for (const auto& c : cases) {
    // A new fake, getter and recorder per case, so that half a sentence left by one case cannot
    // join the next.
    auto fake = std::make_shared<FakeComm>();
    auto getter = MakeOverFake<CommNMEAGetter>("nmeagetter://tcp://127.0.0.1:1", fake);
    ASSERT_NE(getter, nullptr);
    const auto rec_owner = runtime::MakeOwner<Recorder>();
    Recorder& rec = *rec_owner;
    getter->AddListener(rec_owner);
    for (const auto& b : c.blocks) fake->Receive(b);
    EXPECT_EQ(rec.Blocks(), c.sentences) << c.name;
  }
}

TEST(CommNMEAGetter, PassesStartStopAndSendToTheInnerChannel) {
  auto fake = std::make_shared<FakeComm>();
  auto getter = MakeOverFake<CommNMEAGetter>("nmeagetter://tcp://127.0.0.1:1/x/y", fake);
  ASSERT_NE(getter, nullptr);
  getter->Start();
  getter->Stop();
  EXPECT_EQ(fake->starts, 1);
  EXPECT_EQ(fake->stops, 1);
  fake->send_result = -1;
  // The size argument counts, not the span: two of the three bytes reach the inner channel, and
  // its -1 comes back to the caller.
  EXPECT_EQ(getter->Send(Bytes("abc"), 2), -1);
  EXPECT_EQ(fake->Sends(), std::vector<std::string>{"ab"});
  // The wrapper left the channel it was made with.
  EXPECT_EQ(std::dynamic_pointer_cast<FakeComm>(getter->InnerDataComm()), fake);
}

TEST(CommWrapperCommands, PartsPacketsAndInnerChannels) {
  struct Case {
    std::string command;
    bool made;
    int interval_ms;
    std::string packet;
  };
  // A task sender command is interval, packet and inner command, and the inner part may hold
  // slashes itself. An interval that is no number gives 1000 ms. A "hex:" packet skips blanks and
  // stops at the first bad pair, so 41gg42 gives "A"; other packets are URL-decoded, with a broken
  // escape kept as text. A missing, unknown or incomplete inner command makes nothing.
  const std::vector<Case> cases = {
      {"tasksender://5000/hex:0D 0a/tcp://127.0.0.1:9000", true, 5000, "\r\n"},
      {"tasksender://fast/a%20b+c/tcp://127.0.0.1:9000/$GPGGA,1*00", true, 1000, "a b c"},
      {"tasksender://10/%zz/tcp://127.0.0.1:9000", true, 10, "%zz"},
      {"tasksender://10/hex:41gg42/tcp://127.0.0.1:9000", true, 10, "A"},
      {"tasksender://10/x", false, 0, ""},
      {"tasksender://10/x/nosuch://y", false, 0, ""},
      {"tasksender://10/x/tcp://1", false, 0, ""},
      {"nmeagetter://", false, 0, ""},
      {"nmeagetter://tcp:/x", false, 0, ""},
      {"nmeagetter://tasksender://10/x/tcp://127.0.0.1:9000", true, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = CreateCommFromCmdLine(c.command);
    // An error and a null channel both count as not made.
    ASSERT_EQ(r.has_value() && *r != nullptr, c.made) << c.command;
    if (!c.made) continue;
    if (auto s = std::dynamic_pointer_cast<CommTaskSender>(*r)) {
      EXPECT_EQ(s->Interval().count(), c.interval_ms) << c.command;
      EXPECT_EQ(std::string(s->Packet().begin(), s->Packet().end()), c.packet) << c.command;
      EXPECT_NE(s->InnerDataComm(), nullptr);
    } else {
      auto g = std::dynamic_pointer_cast<CommNMEAGetter>(*r);
      ASSERT_NE(g, nullptr) << c.command;
      // The one getter in the table that is made wraps a task sender, so this checks a wrapper
      // inside a wrapper.
      EXPECT_NE(std::dynamic_pointer_cast<CommTaskSender>(g->InnerDataComm()), nullptr);
    }
  }
}

TEST(CommTaskSender, SendsThePacketOnConnectAndEveryInterval) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, which is then read back for the command.
  boost::asio::ip::tcp::acceptor acc(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string addr = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  auto r = CreateCommFromCmdLine("tasksender://50/hex:0D0A/tcp://" + addr);
  ASSERT_TRUE(r.has_value());
  const auto rec_owner = runtime::MakeOwner<Recorder>();
  Recorder& rec = *rec_owner;
  (*r)->AddListener(rec_owner);
  (*r)->Start();
  boost::asio::ip::tcp::socket s(io);
  acc.accept(s);
  timeval tv{5, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // On connect and then at least twice more, each interval.
  std::string got(6, '\0');
  boost::system::error_code ec;
  // With an error code a short read shows as a smaller count instead of an exception.
  EXPECT_EQ(boost::asio::read(s, boost::asio::buffer(got), ec), 6u);
  EXPECT_EQ(got, "\r\n\r\n\r\n");
  // What the inner channel receives passes through unchanged.
  boost::asio::write(s, boost::asio::buffer(std::string_view("reply")));
  EXPECT_TRUE(rec.w.WaitUntil([&] { return !rec.blocks.empty() && rec.blocks.back() == "reply"; }));
  EXPECT_EQ(rec.connects, 0);  // the wrapper reports no connect of its own
  (*r)->Stop();
  (*r)->RemoveListener(&rec);
}

TEST(CommTaskSender, SendsAtOnceOnEveryConnect) {
  auto fake = std::make_shared<FakeComm>();
  auto sender = MakeOverFake<CommTaskSender>("tasksender://20/ping/tcp://127.0.0.1:1", fake);
  ASSERT_NE(sender, nullptr);
  // The first packet goes out inside Connect, so it is counted without waiting; the next is due 20
  // ms later.
  fake->Connect();
  EXPECT_EQ(fake->Sends().size(), 1u);
  ASSERT_TRUE(test_support::Eventually([&] { return fake->Sends().size() >= 3; }));
  fake->Disconnect();
  // Counted after the disconnect and compared with "at least", since the interval may add a packet
  // after the new connect's own.
  const auto before = fake->Sends().size();
  fake->Connect();
  EXPECT_GE(fake->Sends().size(), before + 1);
  fake->Disconnect();
  for (const auto& s : fake->Sends()) EXPECT_EQ(s, "ping");
}

// Delivery B, from the inner channel, is inside the wrapper (held in the wrapper's own
// listener) while delivery A, of another channel on another thread, drops the last reference
// to the wrapper. A removal inside a delivery cannot wait, so the wrapper must outlive B's
// call by itself: it goes once B is out of it.
TEST(CommInnerWrapper, DroppedInsideOneDeliveryWhileAnotherIsInsideItGoesAfterIt) {
  for (const std::string command :
       {"nmeagetter://tcp://127.0.0.1:1", "tasksender://1000/x/tcp://127.0.0.1:1"}) {
    SCOPED_TRACE(command);
    struct Held : I_CommListener {
      void OnConnect(I_Comm&) override {}
      void OnDisconnect(I_Comm&) override {}
      void OnReceive(I_Comm&, std::span<const std::uint8_t>, int) override {
        // A promise can be set once, so each round may make one delivery to this listener.
        in.set_value();
        go_future.wait();
      }
      std::promise<void> in, go;
      // Built from go, so it must stay declared after it.
      std::shared_future<void> go_future = go.get_future().share();
    };
    struct Dropper : I_CommListener {
      void OnConnect(I_Comm&) override {}
      void OnDisconnect(I_Comm&) override {}
      // Runs inside a delivery of the other channel, which makes this the place where the last
      // reference goes.
      void OnReceive(I_Comm&, std::span<const std::uint8_t>, int) override { last.reset(); }
      CommPtr last;
    };
    // Shared with the delivering threads, which outlive a failing round.
    struct World {
      std::shared_ptr<FakeComm> inner = std::make_shared<FakeComm>();
      std::shared_ptr<FakeComm> other = std::make_shared<FakeComm>();
      runtime::Owner<Held> held = runtime::MakeOwner<Held>();
      runtime::Owner<Dropper> dropper = runtime::MakeOwner<Dropper>();
    };
    auto w = std::make_shared<World>();
    std::weak_ptr<I_Comm> wrapper;
    {
      // The scope ends the local references, leaving the dropper with the only one; the test
      // itself keeps a weak pointer.
      auto r = CreateCommFromCmdLine(command);
      ASSERT_TRUE(r.has_value());
      auto inner_wrapper = std::dynamic_pointer_cast<CommInnerWrapper>(*r);
      ASSERT_NE(inner_wrapper, nullptr);
      inner_wrapper->SetInnerDataComm(w->inner);
      inner_wrapper->AddListener(w->held);
      wrapper = inner_wrapper;
      w->dropper->last = std::move(*r);
    }
    w->other->AddListener(w->dropper);
    auto b_done = std::make_shared<std::promise<void>>();
    auto b_returned = b_done->get_future();
    // Detached, so that a failed ASSERT can leave the test while B is still blocked; a future from
    // std::async would wait for it in its destructor.
    std::thread([w, b_done] {
      // A whole valid sentence, because the getter passes nothing less on to its listener.
      w->inner->Receive(kGga1 + "\r\n");
      b_done->set_value();
    }).detach();
    w->held->in.get_future().wait();
    auto a = std::async(std::launch::async, [w] { w->other->Receive("drop"); });
    // A has to return while B is still held, as B is let go only further down: a removal that
    // waited for B would never end.
    ASSERT_EQ(a.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Destroyed now, the wrapper would be freed under B: B is left where it is.
    ASSERT_FALSE(wrapper.expired()) << "the wrapper went while a delivery was inside it";
    w->held->go.set_value();
    ASSERT_EQ(b_returned.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Gone, and left its channel (its destructor may run on the release worker).
    EXPECT_TRUE(test_support::Eventually(
        [&] { return wrapper.expired() && w->inner->listeners.Count() == 0; }));
  }
}

}  // namespace
}  // namespace channels
