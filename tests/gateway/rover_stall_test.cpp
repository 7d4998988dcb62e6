// Rovers that stop reading, on each kind of caster: what the kernel holds for each stays far
// under the rover send-buffer cap, each is dropped once it has taken nothing for the stall
// limit, long before its socket would have filled, and a rover reading beside them keeps the
// stream's pace and stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/plg_caster_gw.h"
#include "gnss/nmea.h"
#include "gw_test_peers.h"
#include "net/tcp_socket.h"
#include "ntrip/caster_proxy.h"
#include "ntrip/gnss_caster.h"
#include "ntrip/plg_ntrip_caster.h"
#include "ntrip/proxy_common.h"
#include "plugin/plug_loader.h"
#include "support/collector.h"
#include "support/eventually.h"
#include "support/listen_port.h"
#include "support/sanitizer.h"

namespace gateway {
namespace {

using test_support::Eventually;
using testing::HttpStandIn;
using testing::Sock;
using Clock = std::chrono::steady_clock;
using ntrip::GnssCaster;
using ntrip::GnssCasterConn;

constexpr int kStalled = 200;
// A stream of a reference station's pace: slow enough that a rover which stopped reading has
// filled only a fraction of its socket by the time the stall limit has passed.
constexpr std::size_t kBlock = 1024;
constexpr auto kTick = std::chrono::milliseconds(50);
constexpr auto kStallLimit = std::chrono::seconds(1);

// One kind of caster with an upload (or a topic) feeding one mount point.
struct CasterUnderTest {
  virtual ~CasterUnderTest() = default;
  virtual std::shared_ptr<GnssCaster> Caster() = 0;
  virtual std::uint16_t Port() = 0;
  virtual std::string Request() = 0;
  // What a rover sends once admitted, so it is served (a position for the proxy).
  virtual std::string AfterAdmission() { return {}; }
  // True once n rovers are being fed.
  virtual bool Served(int n) = 0;
  virtual void Feed(const std::string& block) = 0;
};

std::uint16_t PortOf(const std::string& addr) {
  return test_support::PortOf(addr);
}

class PlainCaster final : public CasterUnderTest {
 public:
  PlainCaster() {
    plug_->SetPlugID("stall-caster");
    EXPECT_TRUE(
        plug_->ReloadConf(foundation::NewSVObjectFromBufIfErrThenNew(R"({"addr":"127.0.0.1:0"})")));
    upload_ = std::make_unique<Sock>(Port());
    upload_->Write("SOURCE pw /MP1\r\nSource-Agent: NTRIP test\r\n\r\n");
    EXPECT_EQ(upload_->ReadN(ntrip::kIcyOk.size()), ntrip::kIcyOk);
  }
  ~PlainCaster() override { (void)plug_->Close(); }
  std::shared_ptr<GnssCaster> Caster() override { return plug_->Caster(); }
  std::uint16_t Port() override { return PortOf(plug_->ListenAddr()); }
  std::string Request() override { return "GET /MP1 HTTP/1.0\r\n\r\n"; }
  bool Served(int n) override { return Caster()->NtripCltOnlineCnt.load() == n; }
  void Feed(const std::string& block) override { upload_->Write(block); }

 private:
  std::shared_ptr<ntrip::PlgNtripCaster> plug_ = std::make_shared<ntrip::PlgNtripCaster>();
  std::unique_ptr<Sock> upload_;
};

class Gateway final : public CasterUnderTest {
 public:
  Gateway() {
    EXPECT_EQ(plugin::ReloadPlugsJSONStr(R"([
      {"id":"stall-gw","type":"ntrip.caster.gw","conf":{"addr":"127.0.0.1:0","ntripclt-auth-url":")" +
                                         auth_.Url() + R"(",
        "sourcetable":{"list":[{"id":"MP1","mp-plugin":"stall-topic","nmea":0}]}}},
      {"id":"stall-topic","type":"ntrip.caster.gw.mp.src","conf":{"default-ex":"stall-gw","list":{"MP1":"MP1"}}}
    ])")
                  .count,
              2);
    gw_ = std::dynamic_pointer_cast<NtripCasterGW>(plugin::FindPluginByID("stall-gw"));
    EXPECT_TRUE(Eventually([&] { return !gw_->ListenAddr().empty(); }));
    upload_ = std::make_unique<Sock>(Port());
    upload_->Write("SOURCE pw /MP1\r\n\r\n");
    EXPECT_EQ(upload_->ReadN(ntrip::kIcyOk.size()), ntrip::kIcyOk);
  }
  ~Gateway() override {
    (void)plugin::ReloadPlugsJSONStr(
        R"([{"id":"stall-topic","type":"NONE"},{"id":"stall-gw","type":"NONE"}])");
  }
  std::shared_ptr<GnssCaster> Caster() override { return gw_->Caster(); }
  std::uint16_t Port() override { return PortOf(gw_->ListenAddr()); }
  std::string Request() override {
    return "GET /MP1 HTTP/1.0\r\nAuthorization: Basic dTpw\r\n\r\n";
  }
  bool Served(int n) override {
    return static_cast<int>(gw_->Sessions().size()) == n &&
           gw_->GetSubscriber()->ChannelSubscribeCount("MP1") == n;
  }
  void Feed(const std::string& block) override { upload_->Write(block); }

 private:
  HttpStandIn auth_{R"({"code":0})"};
  std::shared_ptr<NtripCasterGW> gw_;
  std::unique_ptr<Sock> upload_;
};

class CasterProxy final : public CasterUnderTest {
 public:
  CasterProxy() {
    proxy_->SetPlugID("stall-proxy");
    EXPECT_TRUE(proxy_->ReloadConf(*foundation::NewSVFromBuf(R"({"addr":"127.0.0.1:0"})")));
    EXPECT_TRUE(Eventually([&] { return !proxy_->ListenAddr().empty(); }));
  }
  ~CasterProxy() override { (void)proxy_->OnObjectNotify({}, runtime::kNotifyRelease, {}); }
  std::shared_ptr<GnssCaster> Caster() override { return proxy_->Caster(); }
  std::uint16_t Port() override { return PortOf(proxy_->ListenAddr()); }
  std::string Request() override {
    return "GET /RTCM33 HTTP/1.0\r\nUser-Agent: NTRIP test\r\nAuthorization: Basic dTpw\r\n\r\n";
  }
  std::string AfterAdmission() override {
    gnss::NMEA n;
    n.InitNMEA0183();
    n.SetLng(114.4659);
    n.SetLat(30.4228);
    return n.Encode() + "\r\n";
  }
  bool Served(int n) override { return proxy_->GetSubscriber()->ChannelSubscribeCount(kCell) == n; }
  void Feed(const std::string& block) override {
    (void)proxy_->GetSubscriber()->DispatchData(kCell, {}, std::any(net::MakeTcpBlock(block)), {});
  }

 private:
  // The cell of the position above on the mount point.
  static constexpr const char* kCell = "RTCM33-114.4723,30.4189";
  std::shared_ptr<ntrip::ProjNtripCasterProxy> proxy_ =
      std::make_shared<ntrip::ProjNtripCasterProxy>();
};

struct Row {
  const char* name;
  std::function<std::unique_ptr<CasterUnderTest>()> make;
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class RoverStall : public ::testing::TestWithParam<Row> {};

TEST_P(RoverStall, RoversThatNeverReadAreDroppedLongBeforeTheirSocketFillsAndHoldNobodyUp) {
  auto under = GetParam().make();
  ASSERT_FALSE(::testing::Test::HasFailure());
  auto caster = under->Caster();
  caster->ConfigStall(kStallLimit);
  const std::uint16_t port = under->Port();

  test_support::Collector reader(port);
  reader.Write(under->Request());
  ASSERT_TRUE(Eventually([&] { return reader.Got().size() >= ntrip::kIcyOk.size(); }));
  ASSERT_TRUE(reader.Got().starts_with(ntrip::kIcyOk));
  if (const auto after = under->AfterAdmission(); !after.empty()) reader.Write(after);
  ASSERT_TRUE(Eventually([&] { return under->Served(1); }));

  // Rovers that read their reply and nothing after it, with small receive buffers so they stop
  // taking bytes at once.
  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    auto s = std::make_unique<boost::asio::ip::tcp::socket>(io);
    s->open(boost::asio::ip::tcp::v4());
    s->set_option(boost::asio::socket_base::receive_buffer_size(4096));
    s->connect({boost::asio::ip::make_address("127.0.0.1"), port});
    boost::asio::write(*s, boost::asio::buffer(under->Request()));
    std::string reply(ntrip::kIcyOk.size(), '\0');
    boost::asio::read(*s, boost::asio::buffer(reply));
    ASSERT_EQ(reply, ntrip::kIcyOk) << "rover " << i;
    if (const auto after = under->AfterAdmission(); !after.empty()) {
      boost::asio::write(*s, boost::asio::buffer(after));
    }
    stalled.push_back(std::move(s));
  }
  ASSERT_TRUE(Eventually([&] { return under->Served(kStalled + 1); }, std::chrono::seconds(30)));
  const std::int64_t drops_before = caster->StallDropCnt.load();

  // The stream at a steady pace, each block numbered so the reading rover's copy can be checked.
  std::atomic<std::size_t> fed{0};
  std::atomic<bool> stop{false};
  std::string stream;
  std::mutex stream_mu;
  std::jthread feeder([&] {
    auto next = Clock::now();
    for (std::uint32_t n = 0; !stop.load(); ++n) {
      std::string b(kBlock, static_cast<char>('a' + n % 26));
      std::snprintf(b.data(), 12, "%010u", n);
      {
        std::lock_guard lk(stream_mu);
        stream += b;
      }
      under->Feed(b);
      fed += b.size();
      next += kTick;
      std::this_thread::sleep_until(next);
    }
  });

  // What the kernel holds for each stalled rover, and how far the reading rover lags the stream.
  const auto start = Clock::now();
  std::map<std::uint32_t, std::int64_t> peak;
  std::int64_t peak_total = 0, lag_max = 0;
  const auto reading = [&] {
    return static_cast<std::int64_t>(reader.Got().size() - ntrip::kIcyOk.size());
  };
  const bool all_dropped = Eventually(
      [&] {
        std::int64_t total = 0;
        int clients = 0;
        const std::int64_t fed_now = static_cast<std::int64_t>(fed.load());
        caster->RangeOnlineList([&](GnssCasterConn& c) {
          if (c.Type() != ntrip::NtripRequest::kTypeClient) return true;
          const std::int64_t unsent = c.KernelUnsent();
          if (unsent < 0) return true;
          total += unsent;
          auto& p = peak[c.GetHandle()];
          p = std::max(p, unsent);
          ++clients;
          return true;
        });
        peak_total = std::max(peak_total, total);
        lag_max = std::max(lag_max, fed_now - reading());
        return clients == 1;  // only the reading rover
      },
      std::chrono::seconds(20));
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // A little more stream after the last drop: the reading rover still gets it.
  const std::size_t fed_at_drop = fed.load();
  ASSERT_TRUE(Eventually([&] { return fed.load() >= fed_at_drop + 10 * kBlock; }));
  stop = true;
  feeder.join();

  std::int64_t worst = 0;
  for (const auto& [h, p] : peak) worst = std::max(worst, p);
  std::printf(
      "%s: %d rovers that never read: all dropped=%d after %.2f s, peak kernel unsent "
      "per rover %lld b, all together %lld b, reading rover lag at most %lld b\n",
      GetParam().name, kStalled, all_dropped, secs, static_cast<long long>(worst),
      static_cast<long long>(peak_total), static_cast<long long>(lag_max));

  EXPECT_TRUE(all_dropped);
  EXPECT_EQ(caster->StallDropCnt.load() - drops_before, kStalled);
  // The kernel books twice the size asked; a rover dropped in time has filled well under half.
  EXPECT_LT(worst, GnssCasterConn::kSendBufferBytes);
  // The reading rover stays, with the whole stream, never far behind it.
  EXPECT_EQ(caster->NtripCltOnlineCnt.load(), 1);
  std::string want;
  {
    std::lock_guard lk(stream_mu);
    want = std::string(ntrip::kIcyOk) + stream;
  }
  EXPECT_TRUE(Eventually([&] { return reader.Got().size() >= want.size(); }));
  EXPECT_TRUE(reader.Got() == want) << "the reading rover's copy differs";
  EXPECT_LT(lag_max,
            static_cast<std::int64_t>((test_support::kUnderSlowingSanitizer ? 64 : 16) * kBlock));
}

INSTANTIATE_TEST_SUITE_P(
    EachCasterKind, RoverStall,
    ::testing::Values(Row{"PlainCaster", [] { return std::make_unique<PlainCaster>(); }},
                      Row{"Gateway", [] { return std::make_unique<Gateway>(); }},
                      Row{"CasterProxy", [] { return std::make_unique<CasterProxy>(); }}),
    [](const ::testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace gateway
