// The gateway under churn while an upload streams: rovers joining, leaving while their check is
// pending, and a thousand that stop reading. Afterwards only the live peers hold state, and a
// rover that reads kept getting every block at once throughout.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/plg_caster_gw.h"
#include "gw_test_peers.h"
#include "plugin/plug_loader.h"
#include "support/eventually.h"
#include "support/listen_port.h"
#include "support/sanitizer.h"

namespace gateway {
namespace {

using test_support::Eventually;
using testing::HttpStandIn;
using testing::Sock;
using Clock = std::chrono::steady_clock;

constexpr int kStalled = 1000;
constexpr int kLeavers = 300;
// Blocks large enough that a rover which reads nothing fills its socket within a few dozen.
constexpr std::size_t kBlock = 8192;
constexpr int kBlocksAfterChurn = 100;

const std::string kRequest = "GET /MP1 HTTP/1.0\r\nAuthorization: Basic dTpw\r\n\r\n";

// A rover that sends its request and never reads; its receive buffer is kept small.
std::unique_ptr<boost::asio::ip::tcp::socket> Stalled(boost::asio::io_context& io,
                                                      std::uint16_t port) {
  auto s = std::make_unique<boost::asio::ip::tcp::socket>(io);
  s->open(boost::asio::ip::tcp::v4());
  s->set_option(boost::asio::socket_base::receive_buffer_size(4096));
  boost::system::error_code ec;
  s->connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (!ec) boost::asio::write(*s, boost::asio::buffer(kRequest), ec);
  return s;
}

TEST(GatewayChurn, LeavingAndStalledRoversLeaveNothingBehindAndHoldUpNoReadingRover) {
  HttpStandIn auth(R"({"code":0})");
  ASSERT_EQ(plugin::ReloadPlugsJSONStr(R"([
    {"id":"churn-gw","type":"ntrip.caster.gw","conf":{"addr":"127.0.0.1:0","ntripclt-auth-url":")" +
                                       auth.Url() + R"(",
      "sourcetable":{"list":[{"id":"MP1","mp-plugin":"churn-topic","nmea":0}]}}},
    {"id":"churn-topic","type":"ntrip.caster.gw.mp.src","conf":{"default-ex":"churn-gw","list":{"MP1":"MP1"}}}
  ])").count, 2);
  auto gw = std::dynamic_pointer_cast<NtripCasterGW>(plugin::FindPluginByID("churn-gw"));
  ASSERT_TRUE(gw);
  ASSERT_TRUE(Eventually([&] { return !gw->ListenAddr().empty(); }));
  const std::string addr = gw->ListenAddr();
  const auto port = test_support::PortOf(addr);
  auto caster = gw->Caster();
  // The stalled rovers stay until the test closes them, however slowly the churn runs: here
  // they stand for peers that hold sockets, not for ones the stall rule is to drop.
  caster->ConfigStall(std::chrono::minutes(10));
  auto hub = gw->GetSubscriber();

  Sock upload(port);
  upload.Write("SOURCE pw /MP1\r\n\r\n");
  ASSERT_EQ(upload.ReadN(ntrip::kIcyOk.size()), ntrip::kIcyOk);
  Sock good(port);
  good.Write(kRequest);
  ASSERT_EQ(good.ReadN(ntrip::kIcyOk.size()), ntrip::kIcyOk);
  ASSERT_TRUE(Eventually([&] { return hub->ChannelSubscribeCount("MP1") == 1; }));

  // The reading rover stamps each block's arrival against the send time the block carries.
  std::mutex mu;
  std::vector<double> latency_ms;
  std::atomic<int> received{0};
  std::jthread reader([&] {
    while (true) {
      const std::string b = good.ReadN(kBlock);
      if (b.size() < kBlock) return;
      std::int64_t sent = 0;
      std::memcpy(&sent, b.data(), sizeof sent);
      const auto now = Clock::now().time_since_epoch().count();
      {
        std::lock_guard lk(mu);
        latency_ms.push_back(static_cast<double>(now - sent) / 1e6);
      }
      ++received;
    }
  });
  // Each block goes once the reading rover has the one before, so the stream keeps the pace
  // the rover gets it at: a rover held up stops the stream and fails the wait.
  int sent_n = 0;
  const auto send_block = [&] {
    std::string b(kBlock, static_cast<char>('a' + sent_n % 26));
    const std::int64_t t = Clock::now().time_since_epoch().count();
    std::memcpy(b.data(), &t, sizeof t);
    upload.Write(b);
    ++sent_n;
    return Eventually([&] { return received.load() == sent_n; });
  };

  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> stalled;
  std::atomic<bool> churned{false};
  std::jthread churn([&] {
    for (int i = 0; i < kStalled; ++i) {
      stalled.push_back(Stalled(io, port));
      if (i % (kStalled / kLeavers) == 0) {
        // Gone at once: before, during or after its check.
        Stalled(io, port)->close();
      }
    }
    churned = true;
  });
  while (!churned.load()) ASSERT_TRUE(send_block()) << "block " << sent_n;
  churn.join();
  ASSERT_TRUE(
      Eventually([&] { return gw->Sessions().size() == kStalled + 1; }, std::chrono::seconds(60)));
  for (int i = 0; i < kBlocksAfterChurn; ++i) ASSERT_TRUE(send_block()) << "block " << sent_n;

  std::vector<double> sorted;
  {
    std::lock_guard lk(mu);
    sorted = latency_ms;
  }
  std::sort(sorted.begin(), sorted.end());
  const auto at = [&](double q) { return sorted[static_cast<std::size_t>(q * (sorted.size() - 1))]; };
  std::printf("reading rover beside %d stalled: blocks=%zu p50=%.2f ms p99=%.2f ms max=%.2f ms\n",
              kStalled, sorted.size(), at(0.5), at(0.99), sorted.back());
  // Far below any write timeout (a minute): a delivery that waited on a stalled rover would show
  // here. Under either sanitizer the whole fan-out runs several times slower, so the bound there
  // is wider, still well below that timeout.
  EXPECT_LT(sorted.back(), test_support::kUnderSlowingSanitizer ? 20000.0 : 2000.0);

  for (auto& s : stalled) s->close();
  ASSERT_TRUE(Eventually([&] { return caster->OnlineNum() == 2 && gw->Sessions().size() == 1; },
                         std::chrono::seconds(30)));
  EXPECT_EQ(caster->NtripCltOnlineCnt.load(), 1);
  EXPECT_EQ(hub->ChannelCount(), 1);
  EXPECT_EQ(hub->ChannelSubscribeCount("MP1"), 1);
  int records = 0;
  gw->GetNtripDC().Range([&](const std::string&, ntrip::DCNtripSvrPojo&) { return ++records, true; });
  EXPECT_EQ(records, 1);
  // The hub's delivery queue has drained: nothing waits on a stalled rover.
  EXPECT_TRUE(Eventually([&] { return hub->Task().TaskCnt() == 0; }));

  // Released, the gateway closes the reading rover too, which ends the reader.
  EXPECT_EQ(plugin::ReloadPlugsJSONStr(
                R"([{"id":"churn-topic","type":"NONE"},{"id":"churn-gw","type":"NONE"}])").count,
            2);
  reader.join();
}

}  // namespace
}  // namespace gateway
