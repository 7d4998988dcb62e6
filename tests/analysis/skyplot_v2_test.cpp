// The sky-plot service through channels: against a local channel plug-in that records what it
// is given and answers when the test says so, and end to end through the WebSocket bridge to
// the topic-server stand-in (tests/data/ws/topic_server.py --skyplot) acting as the outside
// sky-plot service, which answers at once, late or never as the test asks.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <any>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "analysis/calc_common.h"
#include "analysis/plg_skyplot_v2.h"
#include "analysis/skyplot_request.h"
#include "../plugin/http_fetch.h"
#include "../plugin/ws_topic_server.h"
#include "analysis_test_util.h"
#include "foundation/gofmt.h"
#include "plugin/plg_base.h"
#include "plugin/plg_ctrl_service.h"
#include "plugin/plug_loader.h"
#include "plugin/plugin_interfaces.h"
#include "runtime/hub.h"
#include "support/eventually.h"

namespace analysis {
namespace {

using namespace std::chrono_literals;
using test_support::Eventually;

// A channel plug-in: keeps every delivery and subscription; Publish runs the subscribers of a
// topic on the caller's task, as a hub's synchronous delivery does.
class FakeChannel : public plugin::PlgBase,
                    public plugin::IDispatchData,
                    public runtime::ISubscribe,
                    public runtime::IUnSubscribe {
 public:
  static constexpr std::string_view kTypeKey = "analysis.test.skyex";
  struct Sent {
    std::string topic;
    std::any sender;
    std::any data;
    bool has_tag = false;
  };

  foundation::Status DispatchData(std::string_view topic, const std::any& sender,
                                  const std::any& data, const std::any& tag) override {
    std::lock_guard lk(mu_);
    sent_.push_back({std::string(topic), sender, data, tag.has_value()});
    return {};
  }
  void SubscribeChannel(const std::string& topic, const std::any&,
                        const runtime::SubscribeCbFunc& callback) override {
    std::lock_guard lk(mu_);
    subs_[topic] = callback;
  }
  bool UnsubscribeChannel(const std::string& topic, const std::any&) override {
    std::lock_guard lk(mu_);
    return subs_.erase(topic) > 0;
  }
  bool Publish(const std::string& topic, const std::any& data) {
    runtime::SubscribeCbFunc cb;
    {
      std::lock_guard lk(mu_);
      auto it = subs_.find(topic);
      if (it == subs_.end()) return false;
      cb = it->second;
    }
    bool stop = false;
    return cb(std::any(), topic, std::any(), data, std::any(), stop);
  }
  bool Subscribed(const std::string& topic) const {
    std::lock_guard lk(mu_);
    return subs_.contains(topic);
  }
  std::vector<Sent> SentOn(const std::string& topic) const {
    std::lock_guard lk(mu_);
    std::vector<Sent> out;
    for (const auto& s : sent_) {
      if (s.topic == topic) out.push_back(s);
    }
    return out;
  }
  // The texts of the requests sent so far.
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    for (const auto& s : SentOn("sky.req")) {
      const auto* t = std::any_cast<std::string>(&s.data);
      out.push_back(t ? *t : std::string("<not a text>"));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
  std::map<std::string, runtime::SubscribeCbFunc> subs_;
};

const bool kFakeRegistered = [] {
  (void)runtime::RegisterCreate(FakeChannel::kTypeKey,
                                [] { return runtime::MakeOwner<FakeChannel>(); });
  return true;
}();

std::string Call(plugin::IHttpDo& p, const std::string& query) {
  net::HttpRequest req;
  req.method = "GET";
  req.path = "/plug/x/do";
  req.raw_query = query;
  net::HttpResponseWriter w;
  plugin::PlgHttpRec rec(&w, &req);
  (void)p.OnHttpDo(rec);
  // A reply the service deferred is awaited here, as the server would.
  if (const auto& late = w.Deferred()) late->Await();
  return w.BodyText();
}

std::string Status(plugin::IHttpStatus& p, const std::string& query) {
  net::HttpRequest req;
  req.raw_query = query;
  net::HttpResponseWriter w;
  plugin::PlgHttpRec rec(&w, &req);
  (void)p.OnHttpStatus(rec);
  return w.BodyText();
}

// The fake channel and the service, loaded by the loader under ids of their own.
class SkyPlotV2 : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    const std::string suffix = std::to_string(++n);
    ch_id_ = "skych-" + suffix;
    sky_id_ = "sky2-" + suffix;
    const auto loaded = plugin::ReloadPlugsJSONStr(foundation::Sprintf(
        R"([{"id":"%s","type":"analysis.test.skyex"},)"
        R"({"id":"%s","type":"gnss.skyplot.http.contrller.v2","conf":{"sky-ex":{"id":"%s",)"
        R"("eph-channel":"sky.eph","req-channel":"sky.req","resp-channel":"sky.resp"},)"
        R"("input-eph":{"id":"%s","topic":"eph.in"}}}])",
        ch_id_, sky_id_, ch_id_, ch_id_));
    ASSERT_EQ(loaded.count, 2) << (loaded.err ? "" : loaded.err.error().text);
    ch = std::dynamic_pointer_cast<FakeChannel>(plugin::FindPluginByID(ch_id_));
    sky = std::dynamic_pointer_cast<PlgGnssSkyPlotControllerV2>(plugin::FindPluginByID(sky_id_));
    ASSERT_NE(ch, nullptr);
    ASSERT_NE(sky, nullptr);
  }
  void TearDown() override {
    (void)plugin::ReloadPlugsJSONStr(foundation::Sprintf(
        R"([{"id":"%s","type":"NONE"},{"id":"%s","type":"NONE"}])", sky_id_, ch_id_));
  }

  // Starts a request on a task of its own and gives its key once it was sent.
  std::pair<std::future<std::string>, std::string> Start(const std::string& query) {
    const std::size_t before = ch->Requests().size();
    auto reply = std::async(std::launch::async, [this, query] { return Call(*sky, query); });
    std::string key;
    EXPECT_TRUE(Eventually([&] { return ch->Requests().size() > before; }));
    const auto reqs = ch->Requests();
    if (reqs.size() > before) key = reqs[before].substr(0, 24);
    return {std::move(reply), key};
  }
  bool Answer(const std::string& text) { return ch->Publish("sky.resp", std::any(text)); }

  std::string ch_id_, sky_id_;
  std::shared_ptr<FakeChannel> ch;
  std::shared_ptr<PlgGnssSkyPlotControllerV2> sky;
};

// The request text is the key, ";" and x, y, z with six decimals, sent by the service with no
// tag; an answer without ";" is no answer; a second answer for a key changes nothing.
TEST_F(SkyPlotV2, RequestTextAndAnswerMatching) {
  auto [reply, key] = Start("x=1&y=2&z=3&satids=G01");
  const auto reqs = ch->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(reqs[0], std::regex("[0-9A-Z]{24};1\\.000000,2\\.000000,3\\.000000")))
      << reqs[0];
  const auto sent = ch->SentOn("sky.req");
  const auto* sender = std::any_cast<runtime::ObjectPtr>(&sent[0].sender);
  ASSERT_NE(sender, nullptr);
  EXPECT_EQ(sender->get(), static_cast<runtime::Object*>(sky.get()));
  EXPECT_FALSE(sent[0].has_tag);
  ASSERT_TRUE(Eventually([&] { return sky->TaskN() == 1; }));

  EXPECT_TRUE(Answer(key + " G01 1 2"));  // no ";": the whole text is no request's key
  EXPECT_TRUE(Answer("G01 1 2"));
  EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(sky->TaskN(), 1);

  ASSERT_TRUE(Answer(key + ";G01 10.5 20.5\nG10 1 2\n"));
  EXPECT_EQ(reply.get(), "G01 10.5 20.5\n");
  EXPECT_EQ(sky->TaskN(), 0);
  ASSERT_TRUE(Answer(key + ";G01 99 99\n"));
  EXPECT_EQ(sky->TaskN(), 0);
  const std::string list = Status(*sky, "type=1");
  EXPECT_NE(list.find("G01 10.5 20.5"), std::string::npos) << list;
  EXPECT_EQ(list.find("99 99"), std::string::npos) << list;
  EXPECT_NE(list.find("1.000000 2.000000 3.0000"), std::string::npos) << list;
  EXPECT_NE(Status(*sky, "type=99").find("task-n"), std::string::npos);
}

// Marking and filtering of the answer lines, by whole satellite names.
TEST_F(SkyPlotV2, AnswerLinesMarkedOrFiltered) {
  const std::string lines = "G01  45.1 120.3\nG10 30 60\nC01 20 10\nX1\n";
  struct Case {
    const char* name;
    const char* query;
    std::string want;
  };
  const Case cases[] = {
      {"all, no satellites: every line 0", "all=1", "G01 45.1 120.3 0\nG10 30 60 0\nC01 20 10 0\n"},
      {"all, marked by whole names", "all=true&satids=G1,C01",
       "G01 45.1 120.3 0\nG10 30 60 0\nC01 20 10 1\n"},
      {"filtered: G1 is not G10", "satids=G1,G10", "G10 30 60\n"},
      {"neither: the whole text, blanks collapsed", "",
       "G01 45.1 120.3\nG10 30 60\nC01 20 10\nX1\n"},
      {"JSON answer", "satids=C01&resp=json", R"({"code":0,"data":"C01 20 10\n"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [reply, key] = Start(std::string("x=1&y=2&z=3&") + c.query);
    ASSERT_TRUE(Answer(key + ";" + lines));
    EXPECT_EQ(reply.get(), c.want);
  }
  const auto no_position = foundation::NewSVFromBuf(Call(*sky, "x=0&y=2&z=3&satids=G01"));
  ASSERT_TRUE(no_position);
  EXPECT_EQ(no_position->AsInt64("code", 0), -1);
  EXPECT_EQ(no_position->AsInt64("errcode", 0), 20000);
  EXPECT_EQ(no_position->AsString("msg", ""), "未指定位置");
}

// An answer after the caller gave up still completes the record shown on the list page, which
// drops it after the keeping time.
TEST_F(SkyPlotV2, LateAnswerShownOnTheList) {
  sky->ConfigWaits({.wait = 200ms, .drop = 60s, .keep = 1s});
  auto [reply, key] = Start("x=1&y=2&z=3&satids=G01");
  EXPECT_EQ(reply.get(), "wait time out!");
  EXPECT_EQ(sky->TaskN(), 1);
  EXPECT_EQ(Status(*sky, "type=1").find("G01 7 8"), std::string::npos);
  ASSERT_TRUE(Answer(key + ";G01 7 8\nG02 1 1\n"));
  EXPECT_EQ(sky->TaskN(), 0);
  const std::string list = Status(*sky, "type=1");
  EXPECT_NE(list.find("G01 7 8"), std::string::npos) << list;
  EXPECT_EQ(list.find("G02"), std::string::npos) << list;
  ASSERT_TRUE(Eventually([&] { return sky->RequestCount() == 0; }));
}

// An unanswered request is dropped after its time; an answer after that is ignored. The key
// comes from the request itself: on a stalled machine the drop may come before the request
// went out, and that must end the same way.
TEST_F(SkyPlotV2, DroppedRequestIgnoresLaterAnswers) {
  sky->ConfigWaits({.wait = 100ms, .drop = 400ms, .keep = 60s});
  std::atomic<int> done{0};
  const auto request = sky->RequestSKyPlot(1, 2, 3, "", false, [&](auto) { ++done; });
  const std::string key = request->uuid;
  ASSERT_TRUE(Eventually([&] { return sky->RequestCount() == 0 && sky->TaskN() == 0; }));
  ASSERT_TRUE(Answer(key + ";G01 1 2\n"));
  EXPECT_EQ(sky->TaskN(), 0);
  EXPECT_EQ(sky->RequestCount(), 0);
  EXPECT_EQ(done.load(), 0);
  EXPECT_EQ(Status(*sky, "type=1").find("G01 1 2"), std::string::npos);
}

// At the bound the oldest waiting request is refused with a clear error and its late answer
// is ignored; the others are still answered.
TEST_F(SkyPlotV2, PendingRequestsAreBounded) {
  ASSERT_TRUE(sky->ReloadConf(*foundation::NewSVFromBuf(R"({"max-pending":2})")));
  auto [first, key1] = Start("x=1&y=2&z=3");
  auto [second, key2] = Start("x=1&y=2&z=4");
  ASSERT_TRUE(Eventually([&] { return sky->TaskN() == 2; }));
  auto [third, key3] = Start("x=1&y=2&z=5");
  const auto refused = foundation::NewSVFromBuf(first.get());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->AsInt64("code", 0), -1);
  EXPECT_EQ(refused->AsInt64("errcode", 0), 503);
  EXPECT_EQ(refused->AsString("msg", ""), "待应答的星空图请求已达上限(2), 最早的请求已被取消");
  ASSERT_TRUE(Eventually([&] { return sky->TaskN() == 2; }));
  EXPECT_EQ(sky->RequestCount(), 2);

  ASSERT_TRUE(Answer(key1 + ";G01 1 1\n"));
  EXPECT_EQ(sky->TaskN(), 2);
  ASSERT_TRUE(Answer(key2 + ";G02 2 2\n"));
  ASSERT_TRUE(Answer(key3 + ";G03 3 3\n"));
  EXPECT_EQ(second.get(), "G02 2 2\n");
  EXPECT_EQ(third.get(), "G03 3 3\n");
  EXPECT_EQ(sky->TaskN(), 0);
}

// Ephemeris data goes to the channel plug-in unchanged; a new response topic moves the
// subscription there.
TEST_F(SkyPlotV2, EphemerisForwardedAndResponseTopicMoved) {
  const plugin::ByteBlock block =
      std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xD3, 0, 1});
  ASSERT_TRUE(ch->Publish("eph.in", std::any(block)));
  ASSERT_TRUE(Eventually([&] { return ch->SentOn("sky.eph").size() == 1; }));
  const auto eph = ch->SentOn("sky.eph");
  const auto* got = std::any_cast<plugin::ByteBlock>(&eph[0].data);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->get(), block.get());

  ASSERT_TRUE(ch->Subscribed("sky.resp"));
  ASSERT_TRUE(
      sky->ReloadConf(*foundation::NewSVFromBuf(R"({"sky-ex":{"resp-channel":"sky.r2"}})")));
  EXPECT_FALSE(ch->Subscribed("sky.resp"));
  EXPECT_TRUE(ch->Subscribed("sky.r2"));
}

// Callers of the sky-plot service and of a calculator, far more than the control service has
// handler threads, all waiting at once: an unrelated page still answers at once; the calculator
// beyond its bound is refused at once; then every waiting caller gets its answer, its
// calculation or its time-out reply, and callers that left take their requests along.
TEST_F(SkyPlotV2, WaitingCallersHoldNoHandlerThreads) {
  namespace fs = std::filesystem;
  const std::string data = NRU_TEST_DATA_DIR "/analysis";
  testing::TempDir dir;
  fs::create_symlink(data + "/standin_calc.sh", dir.path() / "calc-wait");
  fs::create_directories(dir.path() / "nav");
  fs::copy_file(data + "/spp.nav", dir.path() / "nav" / "brdc0370.24n.05");
  const fs::path fifo = dir.path() / "release";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The calculators wait until this, the fifo's only writer, closes.
  struct Release {
    int fd;
    ~Release() { Now(); }
    void Now() {
      if (fd >= 0) ::close(std::exchange(fd, -1));
    }
  } release{::open(fifo.c_str(), O_RDWR | O_CLOEXEC)};
  ASSERT_GE(release.fd, 0);
  const auto waiting_calcs = [&] {
    return std::count(std::istreambuf_iterator<char>(std::ifstream(dir.path() / "waiting").rdbuf()),
                      std::istreambuf_iterator<char>(), '\n');
  };
  const std::string ctrl_id = sky_id_ + "-ctrl", calc_id = sky_id_ + "-calc";
  const auto loaded = plugin::ReloadPlugsJSONStr(foundation::Sprintf(
      R"([{"id":"%s","type":"net.http.plgctrl","conf":{"addr":"127.0.0.1:0"}},)"
      R"({"id":"%s","type":"gnss.skyplot.http.contrller","conf":{"runner":%q,"ephfile-fmt":%q,"tempDir":%q}}])",
      ctrl_id, calc_id, (dir.path() / "calc-wait").string(),
      (dir.path() / "nav" / "brdc#doy#0.#yy#n.#hh#").string(), (dir.path() / "tmp").string()));
  ASSERT_EQ(loaded.count, 2);
  auto ctrl = std::dynamic_pointer_cast<plugin::NetHttpPlgCtrl>(plugin::FindPluginByID(ctrl_id));
  ASSERT_NE(ctrl, nullptr);
  ASSERT_TRUE(Eventually([&] { return ctrl->Port() != 0; }));
  const std::string base = "http://127.0.0.1:" + std::to_string(ctrl->Port());
  const auto call = [](std::string url) {
    return std::async(std::launch::async, [url] { return plugin::testing::Fetch(url).body; });
  };

  // Sky-plot callers: two give up after a short wait, the others wait for their answers.
  std::vector<std::future<std::string>> sky_calls;
  sky->ConfigWaits({.wait = 300ms, .drop = 60s, .keep = 60s});
  for (int i = 0; i < 2; ++i) {
    sky_calls.push_back(call(base + "/plug/" + sky_id_ + "/do?x=1&y=2&z=" + std::to_string(i)));
  }
  ASSERT_TRUE(Eventually([&] { return ch->Requests().size() == 2; }));
  sky->ConfigWaits({.wait = 60s, .drop = 60s, .keep = 60s});
  constexpr int kSkyCallers = 20;
  for (int i = 2; i < kSkyCallers; ++i) {
    sky_calls.push_back(call(base + "/plug/" + sky_id_ + "/do?x=1&y=2&z=" + std::to_string(i)));
  }
  std::vector<std::future<std::string>> calc_calls;
  for (int i = 0; i < kMaxLongWaits; ++i) {
    calc_calls.push_back(
        call(base + "/plug/" + calc_id + "/do?x=1&y=2&z=3&time=2024-02-06+07:33:20"));
  }
  ASSERT_TRUE(Eventually([&] { return ch->Requests().size() == kSkyCallers; }));
  ASSERT_TRUE(Eventually([&] { return waiting_calcs() == kMaxLongWaits; }));

  const auto t0 = std::chrono::steady_clock::now();
  const auto page = plugin::testing::Fetch(base + "/plug/status");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_NE(page.body.find("runsecs"), std::string::npos) << page.body;
  const auto refused = foundation::NewSVFromBuf(
      plugin::testing::Fetch(base + "/plug/" + calc_id + "/do?x=1&y=2&z=3").body);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->AsInt64("errcode", 0), 503);
  EXPECT_EQ(refused->AsString("msg", ""), kLongWaitsBusy);

  // Callers that leave while waiting: their requests are no longer pending nor listed.
  const int listed = sky->RequestCount();
  {
    // The context outlives its sockets: they are destroyed first.
    boost::asio::io_context io;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> leaving;
    for (int i = 0; i < 3; ++i) {
      leaving.push_back(std::make_unique<boost::asio::ip::tcp::socket>(io));
      leaving.back()->connect({boost::asio::ip::make_address("127.0.0.1"), ctrl->Port()});
      boost::asio::write(
          *leaving.back(),
          boost::asio::buffer(foundation::Sprintf(
              "GET /plug/%s/do?x=5&y=5&z=%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", sky_id_, i)));
    }
    ASSERT_TRUE(Eventually([&] { return ch->Requests().size() == kSkyCallers + 3; }));
    ASSERT_TRUE(Eventually([&] { return sky->RequestCount() == listed + 3; }));
  }
  EXPECT_TRUE(Eventually([&] { return sky->RequestCount() == listed; }));

  const auto reqs = ch->Requests();
  for (int i = 2; i < kSkyCallers; ++i) {
    ASSERT_TRUE(Answer(reqs[i].substr(0, 24) + ";G0" + std::to_string(i % 10) + " 1 2\n"));
  }
  for (int i = 0; i < kSkyCallers; ++i) {
    // Each answer reaches the caller whose request it answers.
    const std::string z = foundation::Sprintf(",%.6f", static_cast<double>(i));
    int sent = 0;
    while (sent < kSkyCallers && !reqs[sent].ends_with(z)) ++sent;
    ASSERT_LT(sent, kSkyCallers);
    const std::string want =
        sent < 2 ? std::string("wait time out!") : "G0" + std::to_string(sent % 10) + " 1 2\n";
    EXPECT_EQ(sky_calls[i].get(), want) << "caller " << i;
  }
  EXPECT_EQ(sky->TaskN(), 2) << "the two that timed out are still pending until dropped";

  release.Now();
  for (auto& c : calc_calls) EXPECT_TRUE(c.get().starts_with("G05 45.0 120.5\n"));
  // Every place among the long waits is free again.
  std::vector<LongWaitSlot> places;
  for (int i = 0; i < kMaxLongWaits; ++i) {
    places.push_back(LongWaitSlot::Take());
    EXPECT_TRUE(places.back());
  }
  (void)plugin::ReloadPlugsJSONStr(foundation::Sprintf(
      R"([{"id":"%s","type":"NONE"},{"id":"%s","type":"NONE"}])", calc_id, ctrl_id));
}

// ---- end to end ---------------------------------------------------------------------------

// The topic-server stand-in acting as the sky-plot channel service.
struct SkyService : wstest::TopicServerProcess {
  SkyService() : TopicServerProcess({"--skyplot", "sky.req", "sky.resp"}) {}
};

// The service through a "net.wsclt.ex" bridge to the stand-in: an answer in time reaches the
// caller; a late one reaches only the list page; none at all ends in the drop.
TEST(SkyPlotV2EndToEnd, ThroughTheWebSocketBridge) {
  SkyService service;
  ASSERT_FALSE(service.Url().empty());
  const auto loaded = plugin::ReloadPlugsJSONStr(foundation::Sprintf(
      R"([{"id":"sky2e-ws","type":"net.wsclt.ex","conf":{"url":"%s"}},)"
      R"({"id":"sky2e","type":"gnss.skyplot.http.contrller.v2","conf":{"sky-ex":{"id":"sky2e-ws",)"
      R"("eph-channel":"sky.eph","req-channel":"sky.req","resp-channel":"sky.resp"}}}])",
      service.Url()));
  ASSERT_EQ(loaded.count, 2);
  auto sky = std::dynamic_pointer_cast<PlgGnssSkyPlotControllerV2>(plugin::FindPluginByID("sky2e"));
  ASSERT_NE(sky, nullptr);
  // The bridge's subscription of the answer topic is in effect at the server.
  ASSERT_TRUE(Eventually([&] { return !service.With("SUB sky.resp").empty(); }));

  // On time: the stand-in answers at once.
  EXPECT_EQ(Call(*sky, "x=1&y=2&z=3&all=1&satids=G10,C01"),
            "G01 45.1 120.3 0\nG10 30.0 60.0 1\nC01 20.5 10.0 1\nR05 10.0 5.0 0\n");
  // The stand-in prints the request before answering it, but its output comes by another way
  // than the answer and may arrive after it.
  ASSERT_TRUE(Eventually([&] { return !service.With("SKYREQ ").empty(); }));
  const auto reqs = service.With("SKYREQ ");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(reqs[0], std::regex("SKYREQ [0-9A-Z]{24};1\\.000000,2\\.000000,3\\.000000")))
      << reqs[0];
  EXPECT_EQ(sky->TaskN(), 0);

  // Late: the caller gives up, the answer released afterwards shows on the list page.
  sky->ConfigWaits({.wait = 300ms, .drop = 60s, .keep = 60s});
  ASSERT_TRUE(service.Command("mode late"));
  EXPECT_EQ(Call(*sky, "x=4&y=5&z=6&satids=R05"), "wait time out!");
  ASSERT_TRUE(Eventually([&] { return service.With("HELD ").size() == 1; }));
  EXPECT_EQ(sky->TaskN(), 1);
  ASSERT_TRUE(service.Command("release"));
  ASSERT_TRUE(Eventually([&] { return sky->TaskN() == 0; }));
  const std::string list = Status(*sky, "type=1");
  EXPECT_NE(list.find("4.000000 5.000000 6.0000"), std::string::npos) << list;
  EXPECT_NE(list.find("R05 10.0 5.0"), std::string::npos) << list;

  // Never: the caller gives up and the request is dropped unanswered.
  sky->ConfigWaits({.wait = 300ms, .drop = 5s, .keep = 60s});
  ASSERT_TRUE(service.Command("mode never"));
  const int listed = sky->RequestCount();
  EXPECT_EQ(Call(*sky, "x=7&y=8&z=9"), "wait time out!");
  EXPECT_EQ(sky->RequestCount(), listed + 1);
  ASSERT_TRUE(Eventually([&] { return service.With("SKYREQ ").size() == 3; }));
  ASSERT_TRUE(Eventually([&] { return sky->RequestCount() == listed && sky->TaskN() == 0; }));
  EXPECT_EQ(Status(*sky, "type=1").find("7.000000 8.000000"), std::string::npos);

  (void)plugin::ReloadPlugsJSONStr(
      R"([{"id":"sky2e","type":"NONE"},{"id":"sky2e-ws","type":"NONE"}])");
}

}  // namespace
}  // namespace analysis
