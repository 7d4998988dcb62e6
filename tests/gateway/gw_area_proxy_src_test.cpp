// The area proxy source: the area choice, and on loopback an outside caster (Debian's str2str)
// whose stream reaches a rover inside the area and nothing reaches one outside; an unused
// request goes away with its timer and client, and a pooled client handed back with the same
// settings is opened again.
#include "gateway/gw_area_proxy_src.h"

#include <gtest/gtest.h>

#include <string>

#include "../ntrip/ntrip_peer.h"
#include "foundation/gofmt.h"
#include "gw_test_util.h"
#include "ntrip/ntrip_clt_pool.h"
#include "support/eventually.h"

namespace gateway {
namespace {

using ntrip::testing::Str2Str;
using test_support::Eventually;

std::shared_ptr<NtripCasterGWProxyAreaSrc> MakeSrc(const std::string& conf) {
  auto src = std::make_shared<NtripCasterGWProxyAreaSrc>();
  src->SetPlugID("area-test");
  EXPECT_TRUE(src->ReloadConf(foundation::NewSVObjectFromBufIfErrThenNew(conf)));
  return src;
}

TEST(AreaSrc, FirstListedAreaHoldingThePointServesIt) {
  auto src = MakeSrc(R"({"area":[
      {"id":"small","area":"114 30,115 30,115 31,114 31","proxy":"ntripclt://a:b@h/1"},
      {"id":"big","caption":"all","area":"113 29,116 29,116 32,113 32"},
      {"id":"line","area":"100 10,101 11"}]})");
  EXPECT_EQ(src->ChooseArea(114.5, 30.5)->id, "small");
  EXPECT_EQ(src->ChooseArea(113.5, 29.5)->Caption(), "big(all)");
  EXPECT_EQ(src->ChooseArea(100.5, 10.5), nullptr);  // two points are no polygon
  EXPECT_EQ(src->ChooseArea(120, 40), nullptr);

  // A broken polygon text keeps the previous one; the list order follows the new list.
  ASSERT_TRUE(src->ReloadConf(foundation::NewSVObjectFromBufIfErrThenNew(
      R"({"area":[{"id":"big","area":"1 2,3"},{"id":"small"}]})")));
  EXPECT_EQ(src->ChooseArea(114.5, 30.5)->id, "big");
  EXPECT_EQ(src->ChooseArea(120, 40), nullptr);
}

// str2str as the upstream caster: what is written to its input port goes to its rovers.
struct Upstream {
  Upstream()
      : peer({"-in", "tcpsvr://:{L0}", "-out", "ntripc://up:pw@:{L1}/UPMP"}),
        in_port(peer.Port(0)),
        caster_port(peer.Port(1)),
        feed(in_port) {}
  std::string ConnString() const {
    return "ntripclt://up:pw@127.0.0.1:" + std::to_string(caster_port) + "/UPMP";
  }
  // Writes filler until the sink sees bytes, then the payload until the sink holds it.
  bool Deliver(gwtest::Sink& sink, const std::string& payload) {
    if (!Eventually(
            [&] {
              feed.Write("x");
              return !sink.Bytes().empty();
            },
            std::chrono::seconds(30))) {
      return false;
    }
    return Eventually(
        [&] {
          const auto b = sink.Bytes();
          if (std::string(b.begin(), b.end()).find(payload) != std::string::npos) return true;
          feed.Write(payload);
          return false;
        },
        std::chrono::seconds(30));
  }
  Str2Str peer;
  std::uint16_t in_port, caster_port;
  ntrip::testing::Sock feed;
};

TEST(AreaSrc, UpstreamStreamReachesRoversInsideOnly) {
  ASSERT_TRUE(Str2Str::Installed()) << "str2str is not installed at /usr/bin/str2str";
  Upstream up;
  auto src = MakeSrc(foundation::Sprintf(
      R"({"area":[{"id":"wuhan","area":"114 30,115 30,115 31,114 31","proxy":"%s"}]})",
      up.ConnString()));
  gwtest::Sink inside, outside;
  ASSERT_EQ(src->BeginRequestRef("in", gwtest::GGAAt(114.5, 30.5), "s1"), 1);
  (void)src->Subscribe("in", std::string("rover-in"), inside.Callback());
  ASSERT_EQ(src->BeginRequestRef("out", gwtest::GGAAt(120.5, 40.5), "s2"), 1);
  (void)src->Subscribe("out", std::string("rover-out"), outside.Callback());

  ASSERT_TRUE(up.Deliver(inside, "PAYLOAD-ONE")) << "the inside rover got no upstream data";
  EXPECT_TRUE(outside.Bytes().empty());
  const foundation::SuperValue in = src->RequestStatus("in");
  EXPECT_EQ(in.AsString("area", ""), "wuhan");
  EXPECT_EQ(in.AsString("connstring", ""),
            "ntripclt://***@127.0.0.1:" + std::to_string(up.caster_port) + "/UPMP");
  EXPECT_NE(in.AsString("proxyLastOperaHint", "").find("(建立连接)"), std::string::npos);
  const foundation::SuperValue out = src->RequestStatus("out");
  EXPECT_EQ(out.AsString("area", "x"), "");
  EXPECT_EQ(out.AsString("proxyLastOperaHint", "x"), "");

  (void)src->UnSubscribe("in", std::string("rover-in"));
  (void)src->UnSubscribe("out", std::string("rover-out"));
  EXPECT_EQ(src->EndRequestRef("in", "s1"), 1);
  EXPECT_EQ(src->EndRequestRef("out", "s2"), 1);
  EXPECT_EQ(src->EndRequestRef("out", "s2"), -1);
}

TEST(AreaSrc, UnusedRequestGoesAndAReturnedClientIsOpenedAgain) {
  ASSERT_TRUE(Str2Str::Installed()) << "str2str is not installed at /usr/bin/str2str";
  Upstream up;
  auto src = MakeSrc(foundation::Sprintf(
      R"({"area":[{"id":"wuhan","area":"114 30,115 30,115 31,114 31","proxy":"%s"}]})",
      up.ConnString()));
  src->ConfigTimings(std::chrono::milliseconds(200), std::chrono::milliseconds(300));

  gwtest::Sink first;
  ASSERT_EQ(src->BeginRequestRef("first", gwtest::GGAAt(114.5, 30.5), "s1"), 1);
  (void)src->Subscribe("first", std::string("r1"), first.Callback());
  ASSERT_TRUE(up.Deliver(first, "PAYLOAD-FIRST"));
  (void)src->UnSubscribe("first", std::string("r1"));
  ASSERT_EQ(src->EndRequestRef("first", "s1"), 1);
  // The record, its timer and its client go once it has been unused for the keep time.
  ASSERT_TRUE(Eventually([&] { return src->RequestCount() == 0; }, std::chrono::seconds(20)));
  EXPECT_EQ(src->EndRequestRef("first", "s1"), -1);
  ASSERT_TRUE(Eventually(
      [&] {
        const auto c = ntrip::UtilNtripClientPoolCounts();
        return c.get == c.back;
      },
      std::chrono::seconds(20)));
  const auto made = ntrip::UtilNtripClientPoolCounts().made;

  // The pooled client comes back with the same settings; it must still end up open.
  gwtest::Sink second;
  ASSERT_EQ(src->BeginRequestRef("second", gwtest::GGAAt(114.6, 30.6), "s2"), 1);
  (void)src->Subscribe("second", std::string("r2"), second.Callback());
  ASSERT_TRUE(up.Deliver(second, "PAYLOAD-SECOND")) << "the reused client was never opened";
  EXPECT_EQ(ntrip::UtilNtripClientPoolCounts().made, made);
  (void)src->UnSubscribe("second", std::string("r2"));
  ASSERT_EQ(src->EndRequestRef("second", "s2"), 1);
  ASSERT_TRUE(Eventually([&] { return src->RequestCount() == 0; }, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace gateway
