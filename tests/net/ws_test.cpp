#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "foundation/super_value.h"
#include "net/ws_client.h"
#include "net/ws_topic_client.h"
#include "runtime/logger.h"
#include "runtime/workers.h"
#include "tcp_test_support.h"
#include "tls_fixture.h"
#include "ws_test_server.h"
#include "support/eventually.h"

namespace net {
namespace {

using test_support::Eventually;

using namespace std::chrono_literals;
using foundation::SuperValue;
using foundation::Var;
using testing::TlsFixture;
using testing::WsTestServer;

WsClientOptions FastOptions() {
  WsClientOptions o;
  o.redial_wait = 50ms;
  o.dial.handshake_timeout = 5s;
  return o;
}

// A topic client whose loop runs on its own thread from Run() to destruction.
class LoopedClient {
 public:
  LoopedClient(const std::string& url, WsClientOptions options = FastOptions())
      : clt_(NewWsHttpClt(url, "", std::move(options))) {}
  ~LoopedClient() {
    clt_->Stop();
    EXPECT_TRUE(clt_->WaitFor());
  }
  void Run() {
    loop_ = std::jthread([c = clt_] { c->Start(); });
  }
  WsHttpClt& operator*() { return *clt_; }
  WsHttpClt* operator->() { return clt_.get(); }

 private:
  std::shared_ptr<WsHttpClt> clt_;
  std::jthread loop_;
};

TEST(WsTopicClient, PublishForms) {
  WsTestServer server;
  LoopedClient clt(server.Url());
  clt.Run();
  ASSERT_TRUE(Eventually([&] { return clt->IsConnected(); }));
  SuperValue record = foundation::NewSVObject();
  record.SetKeyInt("x", 1);
  struct Case {
    const char* name;
    Var value;
    std::string want;  // "" : nothing is sent
  };
  const Case cases[] = {
      {"object text spliced", std::string(R"({"a":1})"), R"({"__topic":"t", "a":1})"},
      {"short object text as msg", std::string("{}"), R"({"__topic":"t","__msg":"{}"})"},
      {"plain text escaped", std::string("hi \"x\""), R"({"__topic":"t","__msg":"hi \"x\""})"},
      {"text with topic unchanged", std::string(R"({"__topic":"q","b":2})"),
       R"({"__topic":"q","b":2})"},
      {"empty text sends nothing", std::string(), ""},
      {"number as msg", Var(5), R"({"__topic":"t","__msg":5})"},
      {"record gets topic", Var(record), R"({"x":1,"__topic":"t"})"},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(clt->PublishMessage("t", c.value).has_value());
    if (c.want.empty()) continue;
    ++sent;
    ASSERT_TRUE(server.WaitFrames(sent));
    EXPECT_EQ(server.Frames().back(), c.want);
  }
  EXPECT_EQ(server.Frames().size(), sent);
}

TEST(WsTopicClient, SubscribesAndResubscribesAfterReconnect) {
  WsTestServer server;
  LoopedClient clt(server.Url());
  clt.Run();
  ASSERT_TRUE(Eventually([&] { return clt->IsConnected(); }));
  clt->SubScribleTopic(" b ,a\t,, b");
  ASSERT_TRUE(server.WaitFrames(2));
  const std::string sub_b =
      R"({"__topic":"/cmd","cmd":"subscribe","channels":"b","request-attach":0})";
  const std::string sub_a =
      R"({"__topic":"/cmd","cmd":"subscribe","channels":"a","request-attach":0})";
  EXPECT_EQ(server.Frames(), (std::vector<std::string>{sub_b, sub_a}));
  const std::string topics = clt->GetSubscribleTopics();
  EXPECT_TRUE(topics == "a,b," || topics == "b,a,") << topics;

  server.DropAll();
  ASSERT_TRUE(server.WaitFrames(3));
  EXPECT_EQ(server.Frames()[2],
            R"({"__topic":"/cmd","cmd":"subscribe","channels":"a,b","request-attach":0})");
  EXPECT_TRUE(Eventually([&] { return clt->GetConnNum() == 2 && clt->IsConnected(); }));
  EXPECT_NE(clt->LastDisreason().find("接收出现异常:"), std::string::npos) << clt->LastDisreason();

  ASSERT_TRUE(clt->UnsubScribleTopic(" b").has_value());
  ASSERT_TRUE(server.WaitFrames(4));
  EXPECT_EQ(server.Frames()[3], R"({"__topic":"/cmd","cmd":"unsubscribe","channels":" b"})");
  EXPECT_EQ(clt->GetSubscribleTopics(), "a,");
}

// The owner hears of a connection before the client reports itself connected; a topic asked
// for from that report is sent on that connection, and once only, also after a reconnect.
TEST(WsTopicClient, ATopicAddedAsTheConnectionIsReportedIsAskedForOnItOnce) {
  WsTestServer server;
  LoopedClient clt(server.Url());
  clt->SubScribleTopic("a");
  clt->OnConnectedFunc = [](WsHttpClt& c) { c.SubScribleTopic("late"); };
  clt.Run();
  const auto sub = [](const std::string& channels) {
    return R"({"__topic":"/cmd","cmd":"subscribe","channels":")" + channels +
           R"(","request-attach":0})";
  };
  ASSERT_TRUE(server.WaitFrames(2)) << server.Frames().size();
  EXPECT_EQ(server.Frames(), (std::vector<std::string>{sub("a"), sub("late")}));

  server.DropAll();
  ASSERT_TRUE(Eventually([&] { return clt->GetConnNum() == 2 && clt->IsConnected(); }));
  // Sends keep their order: the marker comes after anything the reconnect sent.
  ASSERT_TRUE(clt->PublishMessage("m", std::string("marker")).has_value());
  ASSERT_TRUE(server.WaitFrames(4));
  EXPECT_EQ(server.Frames(), (std::vector<std::string>{sub("a"), sub("late"), sub("a,late"),
                                                       R"({"__topic":"m","__msg":"marker"})"}));
}

TEST(WsTopicClient, ReceivedTopicMessages) {
  WsTestServer server;
  LoopedClient clt(server.Url());
  std::mutex mu;
  std::vector<std::string> got;  // "topic|value"
  clt->ConfigOnRecvTopic([&](WsHttpClt&, const std::string& topic, const Var& v) {
    const auto* sv = v.If<SuperValue>();
    std::lock_guard lock(mu);
    got.push_back(topic + "|" + (sv ? sv->AsJSONBytes(true) : foundation::VarText(v)));
  });
  clt.Run();
  ASSERT_TRUE(Eventually([&] { return clt->IsConnected(); }));
  struct Case {
    const char* name;
    const char* frame;
    const char* want;  // nullptr: no callback
  };
  const Case cases[] = {
      {"subscribe reply", R"({"code":0,"channels":"a"})", nullptr},
      {"no topic, failed code", R"({"code":1,"channels":"a"})", nullptr},
      {"not json", "garbage", nullptr},
      {"msg member", R"({"__topic":"t","__msg":"x"})", "t|x"},
      {"object members", R"({"__topic":"t","v":2})", R"(t|{"v":2})"},
      {"number msg", R"({"__topic":"n","__msg":7})", "n|7"},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    server.SendText(c.frame);
    if (c.want != nullptr) want.push_back(c.want);
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return got.size() >= want.size();
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(got, want);
}

// Keeps the message of every record the logger hands over.
class MessageWriter : public runtime::ILogWriter {
 public:
  void LogWrite(const runtime::LogRecordPtr& rec) override {
    std::lock_guard lock(mu_);
    msgs_.push_back(rec->Msg);
  }
  void Close() override {}
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    return msgs_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> msgs_;
};

TEST(WsTopicClient, OversizedBadFramesLogABoundedLineEach) {
  auto logger = runtime::SafeLogger::NewSafeLogger(1024);
  auto writer = std::make_shared<MessageWriter>();
  logger->AddWriter(writer);
  const auto previous = runtime::Log();
  runtime::SetLogger(logger);
  struct Restore {
    std::shared_ptr<runtime::ILogger> previous;
    std::shared_ptr<runtime::SafeLogger> logger;
    ~Restore() {
      runtime::SetLogger(previous);
      logger->Close();
    }
  } restore{previous, logger};

  WsTestServer server;
  LoopedClient clt(server.Url());
  clt->ConfigOnRecvTopic([](WsHttpClt&, const std::string&, const Var&) {});
  clt.Run();
  ASSERT_TRUE(Eventually([&] { return clt->IsConnected(); }));
  constexpr std::size_t kFrame = 4 << 20;
  const std::string pad(kFrame - 32, 'x');
  struct Case {
    const char* name;
    std::string frame;
    std::string head;  // how the message begins (after the client's number in brackets)
    std::string tail;  // what it ends with, or its logger's note of the cut
  };
  const std::string cut = foundation::Sprintf("...(共%d字节)", kFrame);
  const Case cases[] = {
      {"not json", "garbage" + pad + std::string(kFrame - 7 - pad.size(), 'y'),
       "非法的数据:67 61 72 62 61 67 65 78 ", ""},
      {"no topic",
       R"({"code":1,"pad":")" + pad + std::string(kFrame - 19 - pad.size(), 'z') + "\"}",
       "非法的数据:7B 22 63 6F 64 65 22 3A 31 ", cut + ", 未指定TOPIC"},
      {"accepted channels",
       R"({"code":0,"channels":")" + pad + std::string(kFrame - 24 - pad.size(), 'c') + "\"}",
       "]订阅通过成功:xxxx", "...(日志过长已截断, 原长"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.frame.size(), kFrame) << c.name;
    server.SendText(c.frame);
  }
  ASSERT_TRUE(Eventually([&] { return writer->Messages().size() >= 3; }, 20s));
  const auto msgs = writer->Messages();
  ASSERT_EQ(msgs.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_LE(msgs[i].size(), runtime::kMaxLogMsgBytes);
    EXPECT_LT(msgs[i].find(cases[i].head), 24u) << msgs[i].substr(0, 80);
    EXPECT_NE(msgs[i].find(cases[i].tail, msgs[i].size() - 200), std::string::npos)
        << msgs[i].substr(msgs[i].size() - 200);
  }
  // The parse error follows the cut hex text whole.
  EXPECT_NE(msgs[0].find(cut + ", 解析异常:"), std::string::npos);
}

TEST(WsClient, SilentLinkIsDropped) {
  WsTestServer server;
  server.SetSilent(true);
  WsClientOptions o = FastOptions();
  o.ping_period = 50ms;
  o.silence_limit = 200ms;
  LoopedClient clt(server.Url(), o);
  clt.Run();
  ASSERT_TRUE(server.WaitSessions(1));
  ASSERT_TRUE(Eventually([&] { return clt->GetConnNum() >= 2; }));
  const std::string reason = clt->LastDisreason();
  EXPECT_TRUE(reason.ends_with("PONG超时断线")) << reason;
  EXPECT_TRUE(reason.starts_with("[")) << reason;
}

// Stops a client's loop as the test leaves, however it leaves.
struct StopAtEnd {
  std::shared_ptr<WsClient> c;
  ~StopAtEnd() {
    c->Stop();
    EXPECT_TRUE(c->WaitFor(10s));
  }
};

// What a client told of its connections: when each was made, and how many failures it had
// reported by then.
struct ConnectLog {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> made;
  std::vector<std::size_t> reported_before;
  std::vector<std::string> reports;

  void Watch(WsClient& c) {
    c.OnConnect = [this](WsClient&) {
      std::lock_guard lock(mu);
      made.push_back(std::chrono::steady_clock::now());
      reported_before.push_back(reports.size());
    };
    c.OnConnectErr = [this](WsClient&, const foundation::Error& e) {
      std::lock_guard lock(mu);
      reports.push_back(e.text);
    };
  }
  std::size_t Made() {
    std::lock_guard lock(mu);
    return made.size();
  }
  std::size_t Reports() {
    std::lock_guard lock(mu);
    return reports.size();
  }
};

// A peer that takes each connection and drops it at once is dialled no more often than one
// that refuses: each drop is told once and waited on before the next dial.
TEST(WsClient, APeerThatDropsEachConnectionAtOnceIsRedialledAfterAWait) {
  WsTestServer server;
  server.SetClosing(true);
  {
    WsClientOptions o = FastOptions();
    o.redial_wait = 400ms;
    auto c = NewWsClient(o);
    ASSERT_TRUE(c->ConfigWsReqUrl(server.Url(), ""));
    ConnectLog log;
    log.Watch(*c);
    std::jthread loop([c] { c->Start(); });
    const bool three = Eventually([&] { return log.Made() >= 3; }, 30s);
    c->Stop();
    EXPECT_TRUE(c->WaitFor(5s));
    ASSERT_TRUE(three);
    std::lock_guard lock(log.mu);
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(log.reported_before[i], i);
      if (i > 0) {
        EXPECT_GE(log.made[i] - log.made[i - 1], 400ms);
      }
    }
    EXPECT_TRUE(log.reports[0].starts_with("连接未收到数据即断开:")) << log.reports[0];
  }
  // With the default wait of 10 s the second dial is not near.
  auto c = NewWsClient();
  ASSERT_TRUE(c->ConfigWsReqUrl(server.Url(), ""));
  ConnectLog log;
  log.Watch(*c);
  std::jthread loop([c] { c->Start(); });
  const bool reported = Eventually([&] { return log.Reports() >= 1; }, 30s);
  const bool redialled = Eventually([&] { return log.Made() >= 2; }, 1s);
  c->Stop();
  EXPECT_TRUE(c->WaitFor(5s));  // the Stop cuts the wait short
  EXPECT_TRUE(reported);
  EXPECT_FALSE(redialled);
  EXPECT_EQ(log.Made(), 1u);
}

// A connection that lived is followed by a new dial at once, and so is one dropped for new
// parameters, however briefly it lived.
TEST(WsClient, ALinkThatLivedOrGotNewParametersIsRedialledAtOnce) {
  WsTestServer server;
  WsClientOptions o = FastOptions();
  o.redial_wait = 60s;  // a wait would outlast the test's patience
  o.short_link = 100ms;
  struct Case {
    const char* name;
    std::function<void(WsClient&, std::atomic<int>& received)> end;
  };
  const Case kCases[] = {
      {"a message came and the link lived",
       [&](WsClient&, std::atomic<int>& received) {
         server.SendText("x");
         ASSERT_TRUE(Eventually([&] { return received.load() >= 1; }));
         std::this_thread::sleep_for(o.short_link);  // the link's age, not a wait for an event
         server.DropAll();
       }},
      {"new parameters",
       [&](WsClient& c, std::atomic<int>&) {
         ASSERT_TRUE(c.ConfigWsReqUrl(server.Url("localhost"), ""));
       }},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    auto c = NewWsClient(o);
    ASSERT_TRUE(c->ConfigWsReqUrl(server.Url(), ""));
    ConnectLog log;
    log.Watch(*c);
    std::atomic<int> received{0};
    c->OnRecv = [&](WsClient&, int, const std::string&) { received.fetch_add(1); };
    std::jthread loop([c] { c->Start(); });
    const StopAtEnd stop_at_end{c};
    ASSERT_TRUE(Eventually([&] { return c->IsConnected(); }));
    k.end(*c, received);
    EXPECT_TRUE(Eventually([&] { return log.Made() >= 2; }, 20s));
    EXPECT_EQ(log.Reports(), 0u);
  }
}

// New parameters given while the client waits after a brief link are dialled at once, as
// they are while a link is up: the wait was for the old peer.
TEST(WsClient, NewParametersCutTheRedialWaitShort) {
  WsTestServer server;
  server.SetClosing(true);
  WsClientOptions o = FastOptions();
  o.redial_wait = 60s;  // a wait would outlast the test's patience
  auto c = NewWsClient(o);
  ASSERT_TRUE(c->ConfigWsReqUrl(server.Url(), ""));
  ConnectLog log;
  log.Watch(*c);
  std::jthread loop([c] { c->Start(); });
  const StopAtEnd stop_at_end{c};
  ASSERT_TRUE(Eventually([&] { return log.Reports() >= 1; }, 30s));
  // A dial at once, whatever its outcome: a link made, or one more failure told.
  const auto dials = [&log] { return log.Made() + log.Reports(); };
  const std::size_t before = dials();
  ASSERT_TRUE(c->ConfigWsReqUrl(server.Url("localhost"), ""));
  EXPECT_TRUE(Eventually([&] { return dials() > before; }, 20s));
}

TEST(WsClient, SendsQueuedForADroppedLinkLeaveTheNewOneUp) {
  WsTestServer server;
  auto c = NewWsClient(FastOptions());
  ASSERT_TRUE(c->ConfigWsReqUrl(server.Url(), ""));
  std::atomic<int> send_errors{0};
  c->OnSendErr = [&](WsClient&, int, const std::string&, const foundation::Error&) {
    ++send_errors;
  };
  std::jthread loop([c] { c->Start(); });
  const StopAtEnd stop_at_end{c};
  ASSERT_TRUE(Eventually([&] { return c->IsConnected(); }));

  // The client's send group is held shut while sends are queued for the first link, the link
  // is dropped and the client dials its next one; then the queued sends all fail on the dead
  // link, each in its turn.
  struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    bool is_open = false;
    void Open() {
      if (!std::exchange(is_open, true)) open.set_value();
    }
    ~Gate() { Open(); }
  } gate;
  ASSERT_TRUE(runtime::DefaultWorkers()
                  .PostTaskFunc(c->ObjDNA(), [f = gate.opened] { f.wait(); })
                  .has_value());
  constexpr int kQueued = 50;
  for (int i = 0; i < kQueued; ++i) {
    ASSERT_TRUE(c->SendMsg(kWsTextMessage, "queued").has_value());
  }
  server.DropAll();
  ASSERT_TRUE(Eventually([&] { return c->ConnNum() == 2 && c->IsConnected(); }));
  std::promise<void> drained;
  ASSERT_TRUE(runtime::DefaultWorkers()
                  .PostTaskFunc(c->ObjDNA(), [&drained] { drained.set_value(); })
                  .has_value());
  gate.Open();
  ASSERT_EQ(drained.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(send_errors.load(), kQueued);

  // The new link carries the next message, and it is still the second link.
  ASSERT_TRUE(c->SendMsg(kWsTextMessage, "after").has_value());
  ASSERT_TRUE(Eventually([&] {
    const auto frames = server.Frames();
    return !frames.empty() && frames.back() == "after";
  }));
  EXPECT_EQ(c->ConnNum(), 2);
  EXPECT_TRUE(c->IsConnected());
  EXPECT_FALSE(server.WaitSessions(3, 200ms));
}

TEST(WsClient, ASendItsQueueRefusesFails) {
  WsTestServer server;
  auto c = NewWsClient(FastOptions());
  ASSERT_TRUE(c->ConfigWsReqUrl(server.Url(), ""));
  std::jthread loop([c] { c->Start(); });
  std::promise<void> open;
  bool opened = false;
  struct OpenAndStopAtEnd {
    std::shared_ptr<WsClient> c;
    std::promise<void>& open;
    bool& opened;
    ~OpenAndStopAtEnd() {
      if (!opened) open.set_value();
      c->Stop();
      EXPECT_TRUE(c->WaitFor(10s));
    }
  } stop_at_end{c, open, opened};
  ASSERT_TRUE(Eventually([&] { return c->IsConnected(); }));

  // With the client's send group held shut its queue fills; the send it refuses must not be
  // reported as sent, and every one reported sent reaches the peer.
  ASSERT_TRUE(runtime::DefaultWorkers()
                  .PostTaskFunc(c->ObjDNA(), [f = open.get_future().share()] { f.wait(); })
                  .has_value());
  constexpr int kTries = 10'000;
  int accepted = 0;
  std::optional<foundation::Error> refused;
  for (int i = 0; i < kTries && !refused; ++i) {
    if (auto st = c->SendMsg(kWsTextMessage, std::to_string(i)); st) {
      ++accepted;
    } else {
      refused = st.error();
    }
  }
  ASSERT_TRUE(refused.has_value()) << "all " << accepted << " sends taken";
  EXPECT_NE(refused->text.find("超过堆积数量"), std::string::npos) << refused->text;
  ASSERT_GT(accepted, 0);
  opened = true;
  open.set_value();
  ASSERT_TRUE(server.WaitFrames(static_cast<std::size_t>(accepted), 10s));
  const auto frames = server.Frames();
  EXPECT_EQ(frames.size(), static_cast<std::size_t>(accepted));
  EXPECT_EQ(frames.back(), std::to_string(accepted - 1));
}

TEST(WsConnEx, HandshakeTimeOutEndsAnUnansweredUpgrade) {
  testing::SilentListener peer;  // accepts, then never answers the upgrade
  WsDialOptions opts;
  opts.handshake_timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto conn = NewWsConnEx("ws://" + peer.Addr() + "/topics", "http://127.0.0.1", opts);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(conn.has_value());
  EXPECT_TRUE(peer.WaitAccepted(1));
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 5s);
}

TEST(WsConnEx, SecondWriterIsRefused) {
  WsTestServer server;
  server.SetSilent(true);  // never reads, so a large write stays in flight
  auto conn = NewWsConnEx(server.Url(), "http://127.0.0.1");
  ASSERT_TRUE(conn.has_value()) << conn.error().text;
  const std::string refusal = "发送失败,多线程重入!";
  std::atomic<bool> writer_done{false};
  std::jthread writer([&] {
    const std::string big(64u << 20, 'x');
    while (true) {
      auto st = (*conn)->SendWsMessage(kWsBinaryMessage, big);
      if (st || st.error().text != refusal) break;
    }
    writer_done = true;
  });
  bool refused = false;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!refused && std::chrono::steady_clock::now() < until && !writer_done) {
    auto st = (*conn)->SendWsMessage(kWsTextMessage, "x");
    refused = !st && st.error().text == refusal;
    // Leaves the writer room to take its turn: a tight loop here can hold the flag whenever
    // the writer asks for it on a loaded machine.
    if (!refused) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(refused);
  (*conn)->Close();
  writer.join();
  EXPECT_FALSE((*conn)->SendPingMessage().has_value());
}

TEST(WsClient, DisconnectedAndConfigRules) {
  auto c = NewWsClient(FastOptions());
  auto st = c->SendMsg(kWsTextMessage, "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text, "尚未建立连接...");

  struct Case {
    const char* name;
    std::string url;
    std::string origin;
    bool want_changed;
    std::string want_origin;
  };
  const Case cases[] = {
      {"ws url", "ws://h:81/p/q", "", true, "http://h:81"},
      {"same again", "ws://h:81/p/q", "", false, "http://h:81"},
      {"same url, derived origin given", "ws://h:81/p/q", "http://h:81", false, "http://h:81"},
      {"wss with path", "wss://s.example:8443/a/b", "", true, "https://s.example:8443"},
      {"explicit origin", "wss://s.example:8443/a/b", "https://o", true, "https://o"},
      {"other scheme", "h2/x", "", true, "http://h2"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(c->ConfigWsReqUrl(k.url, k.origin), k.want_changed);
    EXPECT_EQ(c->origin_url(), k.want_origin);
    EXPECT_EQ(c->GetWsReqUrl(), k.url);
  }
}

TEST(WsClient, EmptyUrlReportsAndStopEndsLoop) {
  WsClientOptions o = FastOptions();
  o.redial_wait = 10s;  // Stop must cut the wait short
  auto c = NewWsClient(o);
  std::atomic<int> errors{0};
  std::string first_error;
  c->OnConnectErr = [&](WsClient&, const foundation::Error& e) {
    if (errors.fetch_add(1) == 0) first_error = e.text;
  };
  std::jthread loop([c] { c->Start(); });
  ASSERT_TRUE(Eventually([&] { return errors.load() >= 1; }));
  c->Start();  // refused while the loop runs: returns at once
  c->Stop();
  EXPECT_TRUE(c->WaitFor(2s));
  loop.join();
  EXPECT_EQ(first_error, "缺少连接参数requrl");
  EXPECT_TRUE(c->Terminated());
}

// The plug-in that owns a client starts its loop on a thread of its own and may be released
// before that thread ran: the Stop it makes then holds for the loop that follows, and a Start
// after that runs again.
TEST(WsClient, AStopBeforeTheLoopBeganEndsIt) {
  auto c = NewWsClient(FastOptions());  // no URL: a loop that runs keeps reporting and waiting
  std::atomic<int> errors{0};
  c->OnConnectErr = [&](WsClient&, const foundation::Error&) { errors.fetch_add(1); };
  c->Stop();
  std::atomic<bool> ended{false};
  std::jthread first([&] {
    c->Start();
    ended.store(true);
  });
  const bool stopped = Eventually([&] { return ended.load(); });
  if (!stopped) c->Stop();  // lets the loop that missed its Stop go, so the test ends
  EXPECT_TRUE(stopped);
  first.join();
  EXPECT_EQ(errors.load(), 0);

  std::jthread again([c] { c->Start(); });
  EXPECT_TRUE(Eventually([&] { return errors.load() >= 1; }));
  c->Stop();
  EXPECT_TRUE(c->WaitFor(2s));
}

TEST(WsClient, WssVerifiesCertificate) {
  TlsFixture tls("DNS:localhost,IP:127.0.0.1");
  ASSERT_TRUE(tls.ok());
  WsTestServer server(&tls);
  struct Case {
    const char* name;
    std::string ca_file;
    bool want_connect;
  };
  const Case cases[] = {
      {"trusted CA", tls.ca_file(), true},
      {"unknown CA refused", "", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    WsDialOptions d;
    d.ca_file = k.ca_file;
    auto conn = NewWsConnEx(server.Url("localhost"), "https://origin.test", d);
    EXPECT_EQ(conn.has_value(), k.want_connect) << (conn ? "" : conn.error().text);
    if (conn) {
      ASSERT_TRUE(server.WaitSessions(1));
      EXPECT_EQ(server.LastOrigin(), "https://origin.test");
      ASSERT_TRUE((*conn)->SendWsMessage(kWsTextMessage, "over tls").has_value());
      ASSERT_TRUE(server.WaitFrames(1));
      EXPECT_EQ(server.Frames().front(), "over tls");
    }
  }
}

}  // namespace
}  // namespace net
