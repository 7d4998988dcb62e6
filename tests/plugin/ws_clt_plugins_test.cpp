// The WebSocket bridge and load-test plug-ins against a local topic server stand-in
// (python3-websockets, tests/data/ws/topic_server.py), which logs every frame it receives and
// routes published frames to the connections subscribed to their topic.
#include "plugin/ws_clt_plugins.h"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../net/tcp_test_support.h"
#include "foundation/gofmt.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "net/http_server.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plug_loader.h"
#include "runtime/app_vars.h"
#include "test_plugins.h"
#include "ws_topic_server.h"
#include "support/eventually.h"
#include "support/written_lines.h"

namespace plugin {
namespace {

using namespace std::chrono_literals;

using test_support::Eventually;

using TopicServer = wstest::TopicServerProcess;

foundation::SuperValue Conf(const std::string& json) {
  auto v = foundation::NewSVFromBuf(json);
  EXPECT_TRUE(v.has_value()) << json;
  return v ? *v : foundation::NewSVObject();
}

std::shared_ptr<ProjWsCltExPlug> MakeBridge(const std::string& id) {
  auto made = CreateProjWsCltExPlugFunc(std::vector<std::any>{std::string(id)});
  EXPECT_TRUE(made);
  return std::dynamic_pointer_cast<ProjWsCltExPlug>(runtime::ObjectPtr(*made));
}

// Lets the last reference go on another thread, so that a release that still waits for its
// work fails the caller's check instead of holding the test up.
bool LastReferenceGoesWithin(std::shared_ptr<ProjWsCltTestPlug> last,
                             std::chrono::milliseconds limit) {
  std::promise<void> gone;
  auto gone_f = gone.get_future();
  std::thread([t = std::move(last), p = std::move(gone)]() mutable {
    t.reset();
    p.set_value();
  }).detach();
  return gone_f.wait_for(limit) == std::future_status::ready;
}

runtime::SubscribeCbFunc Collect(std::mutex& mu, std::vector<std::string>& got) {
  return [&mu, &got](const std::any&, const std::string&, const std::any&, const std::any& data,
                     const std::any&, bool&) {
    std::string text;
    if (const auto* v = std::any_cast<foundation::Var>(&data)) {
      if (const auto* sv = v->If<foundation::SuperValue>()) text = sv->AsJSONBytes(true);
      if (const auto* s = v->If<std::string>()) text = *s;
    }
    std::lock_guard lk(mu);
    got.push_back(text);
    return true;
  };
}

// A secret application variable filled into the server's address stays out of the log line
// of a failed dial, as out of every other text.
TEST(WsCltEx, ASecretFilledIntoTheAddressStaysOutOfTheLog) {
  std::uint16_t refusing = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    refusing = a.local_endpoint().port();
  }
  ASSERT_TRUE(ReloadPlugsJSONStr(R"([{"id":"ws-secret-vars","type":"utils.app.vars",)"
                                 R"("conf":{"secret":["wslogin"],"vars":{"wslogin":"Qz7vKw"}}}])")
                  .err);
  test_support::WrittenLines log;
  // Lists are filled from the application variables before they are read, as at start.
  ASSERT_TRUE(ReloadPlugsJSONStr(runtime::ReplacePlaceholderJSON(
                                     foundation::Sprintf(R"([{"id":"ws-secret","type":"%s",)"
                                                         R"("conf":{"url":"ws://127.0.0.1:%d/)"
                                                         R"(feed?login=$$wslogin$$"}}])",
                                                         ProjWsCltExPlug::kTypeKey, refusing),
                                     "$$", "$$"))
                  .err);
  ASSERT_TRUE(Eventually([&] { return log.Contains("连接服务器"); }, 10s));
  for (const auto& line : log.Records()) {
    EXPECT_EQ(line.text.find("Qz7vKw"), std::string::npos) << line.text;
  }
  (void)ReloadPlugsJSONStr(R"([{"id":"ws-secret","type":"NONE"}])");
  (void)ReloadPlugsJSONStr(R"([{"id":"ws-secret-vars","type":"NONE"}])");
}

// Two local subscribers of one topic make one subscription on the server; the first leaving
// sends nothing, the last leaving unsubscribes; "*" never reaches the server.
TEST(WsCltEx, OneServerSubscriptionPerTopicAndNeverTheCatchAll) {
  TopicServer server;
  auto bridge = MakeBridge("wsex1");
  ASSERT_TRUE(bridge->ReloadConf(Conf(R"({"url":")" + server.Url() + R"("})")));
  ASSERT_TRUE(Eventually([&] { return bridge->ConnN() == 1; }));
  std::mutex mu;
  std::vector<std::string> got;
  bridge->SubscribeChannel("a", std::string("s1"), Collect(mu, got));
  bridge->SubscribeChannel("a", std::string("s2"), Collect(mu, got));
  bridge->SubscribeChannel("*", std::string("s3"), Collect(mu, got));
  ASSERT_TRUE(Eventually([&] { return !server.FramesWith(R"("subscribe")").empty(); }));
  EXPECT_TRUE(bridge->UnsubscribeChannel("a", std::string("s1")));
  EXPECT_TRUE(bridge->UnsubscribeChannel("a", std::string("s2")));
  ASSERT_TRUE(Eventually([&] { return !server.FramesWith(R"("unsubscribe")").empty(); }));

  const auto subs = server.FramesWith(R"("cmd":"subscribe")");
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_NE(subs[0].find(R"("channels":"a")"), std::string::npos) << subs[0];
  EXPECT_NE(subs[0].find(R"("request-attach":0)"), std::string::npos) << subs[0];
  EXPECT_EQ(server.FramesWith(R"("cmd":"unsubscribe")").size(), 1u);
  EXPECT_TRUE(server.FramesWith(R"("channels":"*")").empty());
  ASSERT_TRUE(bridge->Close());
}

// Topics subscribed before the client exists are asked for on connecting; "request-attach"
// -1 leaves the field out.
TEST(WsCltEx, EarlySubscriptionsAndRequestAttachOmitted) {
  TopicServer server;
  auto bridge = MakeBridge("wsex2");
  ASSERT_TRUE(bridge->ReloadConf(Conf(R"({"request-attach":-1})")));
  std::mutex mu;
  std::vector<std::string> got;
  bridge->SubscribeChannel("early", std::string("s1"), Collect(mu, got));
  ASSERT_TRUE(bridge->ReloadConf(Conf(R"({"url":")" + server.Url() + R"("})")));
  ASSERT_TRUE(Eventually([&] { return !server.FramesWith(R"("channels":"early")").empty(); }));
  for (const auto& f : server.FramesWith(R"("cmd":"subscribe")")) {
    EXPECT_EQ(f.find("request-attach"), std::string::npos) << f;
  }
  ASSERT_TRUE(bridge->Close());
}

// Publishing: one value goes as it is, pairs become one object, an odd list is refused and
// nothing goes without a client; what the server routes back reaches the local subscriber.
TEST(WsCltEx, PublishesAndDeliversServerMessages) {
  auto lonely = MakeBridge("wsex-none");
  const std::any one[] = {std::string("x")};
  auto st = lonely->SendKVs("t", one);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "WS连接尚未进行创建");

  TopicServer server;
  auto bridge = MakeBridge("wsex3");
  ASSERT_TRUE(bridge->ReloadConf(Conf(R"({"url":")" + server.Url() + R"("})")));
  std::mutex mu;
  std::vector<std::string> got;
  bridge->SubscribeChannel("t1", std::string("s1"), Collect(mu, got));
  ASSERT_TRUE(Eventually([&] { return !server.FramesWith(R"("channels":"t1")").empty(); }));

  const std::any odd[] = {std::string("k"), std::string("v"), std::string("k2")};
  st = bridge->SendKVs("t1", odd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "kv Pairs 长度必须是双数");

  const std::any pairs[] = {std::string("k"), std::string("v"), std::string("n"), 7};
  ASSERT_TRUE(bridge->SendKVs("t1", pairs));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return !got.empty();
  }));
  {
    std::lock_guard lk(mu);
    EXPECT_NE(got[0].find(R"("k":"v")"), std::string::npos) << got[0];
    EXPECT_NE(got[0].find(R"("n":7)"), std::string::npos) << got[0];
  }
  EXPECT_EQ(server.FramesWith(R"("k2")").size(), 0u);
  ASSERT_TRUE(bridge->Close());
}

// A load test: every client is counted started at once and stopped after its time, each
// publishes {"text","t","__topic"} on 24-hex topics; without a URL nothing starts.
TEST(WsCltTest, BoundedTestStartsAndStopsItsClients) {
  auto made = CreateProjWsCltTestPlugFunc(std::vector<std::any>{std::string("wstest")});
  ASSERT_TRUE(made);
  auto test = std::dynamic_pointer_cast<ProjWsCltTestPlug>(runtime::ObjectPtr(*made));
  auto st = test->StartTest({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "缺少url");

  TopicServer server;
  ASSERT_TRUE(test->ReloadConf(Conf(R"({"url":")" + server.Url() +
                                    R"(","do":{"client-n":3,"topic-n":2,"data-n":16,"secs":1,"sleepms":50}})")));
  EXPECT_EQ(test->StartN(), 3u);
  ASSERT_TRUE(Eventually([&] { return test->StopN() == 3u; }));
  test->WaitTests();
  EXPECT_EQ(test->OnlineN(), 0u);
  // The clients have closed; the stand-in prints what they sent on its own time.
  ASSERT_TRUE(server.WaitAllClosed());
  const auto msgs = server.FramesWith(R"("text")");
  ASSERT_FALSE(msgs.empty());
  for (const auto& m : msgs) {
    auto v = foundation::NewSVFromBuf(m);
    ASSERT_TRUE(v) << m;
    EXPECT_EQ(v->AsString("text", "").size(), 16u) << m;
    const std::string topic = v->AsString("__topic", "");
    EXPECT_EQ(topic.size(), 24u) << m;
    EXPECT_EQ(topic.find_first_not_of("0123456789ABCDEF"), std::string::npos) << m;
    EXPECT_GT(v->AsInt64("t", 0), 0) << m;
  }

  // No topics: the clients neither subscribe nor publish, and still end on time.
  const auto before = server.Frames().size();
  ASSERT_TRUE(test->StartTest({.url = server.Url(), .client_n = 2, .topic_n = 0, .secs = 1}));
  ASSERT_TRUE(Eventually([&] { return test->StopN() == 5u; }));
  test->WaitTests();
  ASSERT_TRUE(server.WaitAllClosed());
  EXPECT_EQ(server.Frames().size(), before);
}

// A test asking for more clients than the bound starts the bound, and every one of them ends.
// The server is never reached here: the bound is taken before any client dials, so a refusing
// address keeps the test light.
TEST(WsCltTest, ClientCountIsHeldToItsBound) {
  auto made = CreateProjWsCltTestPlugFunc(std::vector<std::any>{std::string("wsbound")});
  ASSERT_TRUE(made);
  auto test = std::dynamic_pointer_cast<ProjWsCltTestPlug>(runtime::ObjectPtr(*made));
  const std::string url = "ws://" + net::testing::RefusingAddr() + "/ws";
  constexpr std::uint32_t kBound = ProjWsCltTestPlug::kMaxClients;
  ASSERT_TRUE(test->ReloadConf(
      Conf(R"({"url":")" + url + R"(","do":{"client-n":1500,"topic-n":0,"secs":0}})")));
  EXPECT_EQ(test->StartN(), kBound);
  ASSERT_TRUE(Eventually([&] { return test->StopN() == kBound; }, 30s));
  test->WaitTests();
  EXPECT_EQ(test->StartN(), kBound);
  EXPECT_EQ(test->OnlineN(), 0u);
}

// A test's time is bounded (24 h at most), and a release ends a running test at once: its
// clients stop and the plug-in goes without waiting for the test's time.
TEST(WsCltTest, ReleaseEndsARunningTestAtOnce) {
  auto made = CreateProjWsCltTestPlugFunc(std::vector<std::any>{std::string("wsrelease")});
  ASSERT_TRUE(made);
  // The test holds the only reference, so the release below ends the plug-in.
  auto test = std::dynamic_pointer_cast<ProjWsCltTestPlug>(runtime::ObjectPtr(std::move(*made)));
  made->reset();
  TopicServer server;
  ASSERT_TRUE(test->StartTest(
      {.url = server.Url(), .client_n = 2, .topic_n = 1, .data_n = 8, .secs = 1'000'000'000}));
  ASSERT_TRUE(Eventually([&] { return test->OnlineN() == 2u; }));

  net::HttpRequest req;
  req.method = "GET";
  net::HttpResponseWriter w;
  PlgHttpRec rec(&w, &req);
  (void)test->OnHttpStatus(rec);
  EXPECT_NE(w.BodyText().find(foundation::DurationStr(std::chrono::hours(24))), std::string::npos);

  ASSERT_TRUE(test->OnObjectNotify({}, runtime::kNotifyRelease, {}));
  EXPECT_TRUE(Eventually([&] { return test->StopN() == 2u && test->OnlineN() == 0u; }, 5s));
  EXPECT_TRUE(LastReferenceGoesWithin(std::move(test), 5s));
}

// A release while the clients dial a server that takes the connection and never answers the
// handshake: the dials are given up at once, not left to their time-out.
TEST(WsCltTest, ReleaseWhileDialingASilentServerEndsAtOnce) {
  auto made = CreateProjWsCltTestPlugFunc(std::vector<std::any>{std::string("wssilent")});
  ASSERT_TRUE(made);
  // The test holds the only reference, so the release below ends the plug-in.
  auto test = std::dynamic_pointer_cast<ProjWsCltTestPlug>(runtime::ObjectPtr(std::move(*made)));
  made->reset();
  net::testing::HandListener silent;
  ASSERT_TRUE(test->StartTest({.url = "ws://" + silent.Addr() + "/ws",
                               .client_n = 2,
                               .topic_n = 1,
                               .data_n = 8,
                               .secs = 1'000'000'000}));
  // Both handshakes have been sent, and are never answered.
  auto a = silent.Accept();
  auto b = silent.Accept();
  ASSERT_TRUE(a && b);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(test->OnObjectNotify({}, runtime::kNotifyRelease, {}));
  EXPECT_TRUE(LastReferenceGoesWithin(std::move(test), 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace plugin
