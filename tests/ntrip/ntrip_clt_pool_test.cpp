#include "ntrip/ntrip_clt_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ntrip_peer.h"
#include "ntrip_plug_test_util.h"
#include "runtime/workers.h"
#include "support/eventually.h"

namespace ntrip {
namespace {

using test_support::Eventually;
using testing::Conf;

// Waits until every task posted so far in the object's group has run.
bool Drain(const UtilNtripClient& o) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  if (!runtime::DefaultWorkers().PostTaskFunc(static_cast<const void*>(&o),
                                              [done] { done->set_value(); })) {
    return false;
  }
  return fut.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

std::shared_ptr<UtilNtripClient> Take(const std::string& conf = "") {
  std::vector<std::any> args;
  if (!conf.empty()) args.emplace_back(Conf(conf));
  auto o = runtime::CreateInstance(UtilNtripClient::kTypeKey, args);
  EXPECT_TRUE(o);
  return o ? std::dynamic_pointer_cast<UtilNtripClient>(*o) : nullptr;
}

// Events seen through the event function, by code.
struct Events {
  std::mutex mu;
  std::vector<int> codes;
  std::string first_block;
  void Bind(UtilNtripClient& o) {
    o.SetActionEvent([this](const std::any& sender, int code, std::span<const std::any> args) {
      EXPECT_TRUE(std::any_cast<std::shared_ptr<NtripClient>>(&sender) != nullptr);
      std::lock_guard lk(mu);
      codes.push_back(code);
      if (code == UtilNtripClient::kEvRecv && first_block.empty()) {
        const auto* b = std::any_cast<net::TcpBlock>(&args[0]);
        if (b && *b) first_block.assign((*b)->begin(), (*b)->end());
      }
    });
  }
  int Count(int code) {
    std::lock_guard lk(mu);
    return static_cast<int>(std::count(codes.begin(), codes.end(), code));
  }
};

foundation::Var Gga() {
  gnss::NMEA n;
  n.InitNMEA0183();
  return foundation::Var(
      std::static_pointer_cast<foundation::VarObject>(std::make_shared<NmeaValue>(std::move(n))));
}

TEST(UtilNtripClientPool, ReuseKeepsSettingsAndCounts) {
  testing::LocalCaster caster;
  ASSERT_TRUE(caster.plug);
  const std::string conf = R"({"connstring":"u:p@)" + caster.Addr() + R"(/MP"})";
  const auto c0 = UtilNtripClientPoolCounts();
  auto o = Take();
  ASSERT_TRUE(o);
  const auto c1 = UtilNtripClientPoolCounts();
  EXPECT_EQ(c1.get - c0.get, 1);
  EXPECT_LE(c1.made - c0.made, 1);
  if (c1.made - c0.made == 1) {  // a fresh object has never been disconnected
    EXPECT_EQ(o->GetString(UtilNtripClient::kStrLastDis, {}), "");
  }
  EXPECT_EQ(o->GetString(1, {}), "");

  Events ev;
  ev.Bind(*o);
  const std::int64_t conns = o->ConnN();
  ASSERT_TRUE(o->ReloadConf(Conf(conf)));
  // A reused transport dials again only after its reconnect interval: generous limits.
  constexpr auto kLimit = std::chrono::seconds(30);
  ASSERT_TRUE(Eventually([&] { return ev.Count(UtilNtripClient::kEvRecv) >= 1; }, kLimit));
  EXPECT_TRUE(ev.first_block.starts_with("ICY 200 OK")) << ev.first_block;
  EXPECT_EQ(ev.Count(UtilNtripClient::kEvConnected), 1);
  ASSERT_TRUE(Eventually([&] { return o->ConnN() == conns + 1; }));

  // The same configuration again does not reconnect.
  ASSERT_TRUE(o->ReloadConf(Conf(conf)));
  ASSERT_TRUE(Drain(*o));
  EXPECT_EQ(ev.Count(UtilNtripClient::kEvConnected), 1);

  // A position goes out with CR LF and shows in the status; the receive monitor starts there.
  const foundation::Var gga = Gga();
  ASSERT_TRUE(o->OperaAction(UtilNtripClient::kActSendNmea, std::span(&gga, 1)));
  const std::string sent = dynamic_cast<NmeaValue*>(gga.Object())->nmea.Encode() + "\r\n";
  ASSERT_TRUE(Eventually([&] { return caster.plug->Joined() == sent; })) << caster.plug->Joined();
  foundation::SuperValue st = foundation::NewSVObject();
  const foundation::Var stv(st);
  ASSERT_TRUE(o->OperaAction(UtilNtripClient::kActStatus, std::span(&stv, 1)));
  EXPECT_EQ(st.StringByName("ntripclt-lastnmea", ""), sent);
  EXPECT_TRUE(st.AsBool("active", false));
  EXPECT_TRUE(st.StringByName("ntripclt-recv", "").ends_with("(s) 0")) << st.AsJSONBytes(true);
  EXPECT_EQ(st.StringByName("ntripclt-connstring", "").find(":p@"), std::string::npos);
  const foundation::Var text("$GPGGA");
  EXPECT_EQ(o->OperaAction(UtilNtripClient::kActSendNmea, std::span(&text, 1)).error().Text(),
            "非法的NMEA对象");

  // Closed: back in the pool, stopped, event function gone; the next taker gets it back.
  const UtilNtripClient* raw = o.get();
  ASSERT_TRUE(o->Close());
  ASSERT_TRUE(Drain(*o));
  EXPECT_EQ(UtilNtripClientPoolCounts().back - c0.back, 1);
  EXPECT_FALSE(o->Client()->IsActive());
  o.reset();
  auto again = Take();
  ASSERT_EQ(again.get(), raw);
  EXPECT_EQ(UtilNtripClientPoolCounts().made, c1.made);
  EXPECT_EQ(again->OperaAction(UtilNtripClient::kActSendNmea, std::span(&gga, 1)).error().Text(),
            "NtripClient尚未开启服务");
  // The kept settings are equal: nothing opens until action 1.
  ASSERT_TRUE(again->ReloadConf(Conf(conf)));
  ASSERT_TRUE(Drain(*again));
  EXPECT_FALSE(again->Client()->IsActive());
  ASSERT_TRUE(again->OperaAction(UtilNtripClient::kActOpen, {}));
  ASSERT_TRUE(Eventually([&] { return again->ConnN() == conns + 2; }, kLimit));
  EXPECT_EQ(ev.Count(UtilNtripClient::kEvConnected), 1);  // the old holder hears nothing
  ASSERT_TRUE(again->OperaAction(UtilNtripClient::kActStop, {}));
  EXPECT_FALSE(again->Client()->IsActive());
  EXPECT_NE(again->GetString(UtilNtripClient::kStrLastDis, {}).find("连接请求关闭"),
            std::string::npos);
  ASSERT_TRUE(again->Close());
  ASSERT_TRUE(Drain(*again));
}

TEST(UtilNtripClientPool, CloseQueuesBehindPendingOpen) {
  const std::string addr = "127.0.0.1:" + std::to_string(testing::FreePort());
  auto o = Take(R"({"remoteaddr":")" + addr + R"(","mountpoint":"Q"})");
  ASSERT_TRUE(o);
  ASSERT_TRUE(o->Close());
  ASSERT_TRUE(Drain(*o));
  // The open ran first and the close after it, so the object rests stopped in the pool.
  EXPECT_FALSE(o->Client()->IsActive());
  EXPECT_EQ(o->Client()->GetPostHeader(), "");
}

// A holder closing the object while a block is being delivered to it: the object goes back to
// the pool only once that delivery has ended, so nothing in flight reaches the next holder.
TEST(UtilNtripClientPool, CloseWaitsForTheBlockInFlightBeforeTheReturn) {
  testing::LocalCaster caster;
  ASSERT_TRUE(caster.plug);
  auto o = Take();
  ASSERT_TRUE(o);
  std::promise<void> entered;
  std::promise<void> go;
  std::shared_future<void> go_f = go.get_future().share();
  std::atomic<bool> first{true};
  std::atomic<std::int32_t> back_at_end{-1};
  o->SetActionEvent([&, go_f](const std::any&, int code, std::span<const std::any>) {
    if (code != UtilNtripClient::kEvRecv || !first.exchange(false)) return;
    entered.set_value();
    // Bounded, so a failing test never leaves the transport's task waiting.
    EXPECT_EQ(go_f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    back_at_end = UtilNtripClientPoolCounts().back;
  });
  ASSERT_TRUE(o->ReloadConf(Conf(R"({"connstring":"u:p@)" + caster.Addr() + R"(/MP"})")));
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const std::int32_t back = UtilNtripClientPoolCounts().back;
  ASSERT_TRUE(o->Close());
  // The return must not happen while the block is in the holder's hands; an early one shows
  // within this bound.
  const bool early =
      Eventually([&] { return UtilNtripClientPoolCounts().back != back; }, std::chrono::seconds(2));
  go.set_value();
  EXPECT_FALSE(early) << "back in the pool with a block still in flight";
  ASSERT_TRUE(Eventually([&] { return UtilNtripClientPoolCounts().back == back + 1; },
                         std::chrono::seconds(30)));
  EXPECT_EQ(back_at_end.load(), back);
  EXPECT_FALSE(o->Client()->IsActive());
}

// A rover's request taken while the last holder releases the caster: the caster judges it
// with its owner already gone, which must refuse the rover, not end the process.
TEST(CasterRelease, RequestTakenWhileTheCasterGoesIsRefused) {
  testing::LocalCaster caster;
  ASSERT_TRUE(caster.plug);
  std::promise<void> entered;
  std::promise<void> go;
  std::shared_future<void> go_f = go.get_future().share();
  // Bounded, so a test that fails before it lets the request go never leaves the caster's
  // thread (and the release joining it) waiting.
  testing::CapturingCaster::shake_gate = [&entered, go_f] {
    entered.set_value();
    EXPECT_EQ(go_f.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the request in hand was never let go";
  };
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket rover(io);
  rover.connect({boost::asio::ip::make_address("127.0.0.1"), caster.port});
  testing::Write(rover, "GET /MP HTTP/1.0\r\n\r\n");
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  std::weak_ptr<testing::CapturingCaster> weak = caster.plug;
  caster.plug.reset();
  std::thread release([id = caster.id] { testing::ReleasePlug(id); });
  // The caster's destructor waits for the request in hand; its owner count is already 0.
  const bool gone = Eventually([&] { return weak.expired(); }, std::chrono::seconds(30));
  go.set_value();
  release.join();
  testing::CapturingCaster::shake_gate = nullptr;
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace ntrip
