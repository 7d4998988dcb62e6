/*
 * Connects local plug-ins to a remote topic server over one long-lived client, and drives many
 * short-lived clients against such a server as a load test. In the bridge, configuration first
 * creates the hub, then the client once a url is known; the hub's reports become server
 * subscriptions, and server messages come back through the hub. The test gives each client a
 * detached thread, and the plug-in knows these threads only through a shared count and an ending
 * flag. Client callbacks that need their plug-in hold it weakly and do nothing once it is gone.
 * Release must come before destruction finishes, so both destructors stop their clients and wait.
 */
#include "plugin/ws_clt_plugins.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <utility>

#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"
#include "foundation/text.h"
#include "foundation/time_text.h"
#include "net/json_pages.h"
#include "plugin/any_values.h"
#include "plugin/plug_loader.h"
#include "runtime/logger.h"

namespace plugin {
namespace {

constexpr std::string_view kBadConf = "非法的JSON配置";
constexpr std::string_view kNoClient = "WS连接尚未进行创建";
constexpr std::string_view kOddPairs = "kv Pairs 长度必须是双数";
constexpr std::string_view kStopReason = "停止服务";
constexpr std::string_view kNoUrl = "缺少url";
// The one "action" number both plug-ins act on: the bridge breaks its connection, the load test
// starts a test. Other values get a page listing the action.
constexpr int kActionDo = 1;

// The caller gets the record whatever the monitor centre answers, so counting works even if
// registration fails.
std::shared_ptr<runtime::MonitorSpeedSizeRec> RegisteredMonitor() {
  auto m = runtime::NewMonitorSpeedSizeRec();
  (void)runtime::DefaultMonitorCenter().AddMonitor(std::any(m));
  return m;
}

// "%s, %s" of the size speed and "%d(s) %d" of the message rate and count.
std::string MonitorText(const runtime::MonitorSpeedSizeRec& m) {
  // The second part adds the current and the last count: a rate of 5 with counts 3 and 40 reads
  // "5(s) 43".
  return foundation::Sprintf(
      "%s, %s", m.SpeedSize(),
      foundation::Sprintf("%d(s) %d", m.LastSpeedN.load(), m.CurrN.load() + m.LastN.load()));
}

void RecordPage(PlgHttpRec& rec, const foundation::SuperValue& page) {
  net::JSON2TableRec(rec.RespW, "", page.AsJSONBytes(true));
}

// Must bear being called repeatedly on one client, since the load test's threads call it until the
// connection loop has ended.
void StopClient(net::WsHttpClt& c) {
  c.Stop();
  c.BreakConnect(kStopReason);
}

}  // namespace

// ---- bridge -------------------------------------------------------------------------------

ProjWsCltExPlug::ProjWsCltExPlug()
    : monitor_send_(RegisteredMonitor()), monitor_recv_(RegisteredMonitor()) {}

// By now the weak pointers held by the callbacks no longer lock, so anything the client reports
// while the loop is being joined is dropped instead of reaching a half-destroyed object.
ProjWsCltExPlug::~ProjWsCltExPlug() { DoRelease(); }

// Hands out a shared copy, so the client stays valid after the lock is let go. Null until a url
// has been configured; a release stops the client but leaves it set here.
std::shared_ptr<net::WsHttpClt> ProjWsCltExPlug::Client() const {
  std::lock_guard lk(mu_);
  return wsclt_;
}

foundation::Status ProjWsCltExPlug::ReloadConf(const foundation::SuperValue& conf) {
  SetRealPlg(this);
  {
    std::lock_guard lk(mu_);
    // The hub is made once, by the first call, and takes the plug-in's id then; an id set later
    // does not reach it.
    if (!ex_) {
      ex_ = runtime::NewSubscribeCenterASync();
      ex_->Id = GetPlugID();
      // The plug-in owns the hub, so a strong pointer in the hub's callbacks would be a cycle and
      // neither would ever be freed.
      std::weak_ptr<ProjWsCltExPlug> weak = weak_from_this();
      // The hub reports each topic's subscriber count: the server hears of a topic when its
      // first local subscriber comes and when its last one leaves, never of "*".
      ex_->OnSubChannel = [weak](const std::string& topic, int) {
        auto self = weak.lock();
        if (!self || topic == "*") return;
        if (auto c = self->Client()) c->SubScribleTopic(topic);
      };
      ex_->OnUnSubChannel = [weak](const std::string& topic, int count) {
        auto self = weak.lock();
        if (!self || topic == "*" || count > 0) return;
        if (auto c = self->Client()) (void)c->UnsubScribleTopic(topic);
      };
    }
  }
  // Handled before "url" so that a client made below starts with the new value. A missing key
  // leaves the earlier setting alone.
  if (const auto v = conf.ValueByName("request-attach"); !v.IsNil()) {
    request_attach_ = static_cast<int>(conf.AsInt64("request-attach", 0));
    if (auto c = Client()) c->RequestAttachInfoFlag = request_attach_.load();
  }
  if (const auto v = conf.ValueByName("url"); !v.IsNil()) {
    const std::string url = ReplacePlaceholder(conf.StringByName("url", ""));
    // An existing client is given the new address and kept, with its topics and counters. An empty
    // url creates no client.
    if (auto c = Client()) {
      (void)c->ConfigWsReqUrl(url, "");
    } else if (!url.empty()) {
      MakeClient(url);
    }
  }
  return {};
}

// Wires the client fully before anyone can see it, then publishes it, replays the topics already
// wanted and only then starts its loop, so no callback is missing when the first connection comes
// up.
void ProjWsCltExPlug::MakeClient(const std::string& url) {
  auto c = net::NewWsHttpClt(url, "");
  c->RequestAttachInfoFlag = request_attach_.load();
  c->LogTypeStr = GetPlugID();
  c->ConfigMonitor(monitor_send_, monitor_recv_);
  std::weak_ptr<ProjWsCltExPlug> weak = weak_from_this();
  c->ConfigOnRecvTopic([weak](net::WsHttpClt& clt, const std::string& topic,
                              const foundation::Var& value) {
    auto self = weak.lock();
    if (!self) return;
    (void)self->ex_->DispatchData(topic, std::any(clt.shared_from_this()), std::any(value),
                                  std::any(self.get()));
  });
  // Copied by value so that a connection error can be logged without reaching for the plug-in. The
  // url and error text are masked because either may carry credentials.
  const std::uint32_t dna = CheckDNA();
  const std::string id = GetPlugID();
  c->ConfigWsOnConnectErr([dna, id, url](net::WsClient&, const foundation::Error& e) {
    runtime::Log()->WarnTypef(id, "[%d]连接服务器(%s)异常:%s", dna,
                              foundation::MaskSecretValue(url),
                              foundation::MaskConfiguredText(e.text));
  });
  // A running total that nothing lowers: a connection lost and made again counts as 2.
  c->OnConnectedFunc = [weak](net::WsHttpClt&) {
    if (auto self = weak.lock()) self->conn_n_.fetch_add(1);
  };
  std::shared_ptr<runtime::SubscribeCenter> ex;
  {
    std::lock_guard lk(mu_);
    // Two configurations may both have found no client; the first to get here wins and the other's
    // client is dropped before it was started. A released plug-in takes none.
    if (wsclt_ || IsRelease()) return;
    wsclt_ = c;
    ex = ex_;
  }
  // Topics local plug-ins asked for before the client existed; one that comes meanwhile is
  // asked for by the hub's report too, and the client sends each topic once.
  for (const std::string& topic : ex->GetChannelIDList()) {
    if (topic != "*" && ex->ChannelSubscribeCount(topic) > 0) c->SubScribleTopic(topic);
  }
  // The release mark is set before DoRelease takes this lock. So either the mark is seen here and
  // no thread starts, or the thread is stored in time for DoRelease to take it over and join it.
  std::lock_guard lk(mu_);
  if (IsRelease()) return;
  loop_ = std::jthread([c] { c->Start(); });
}

void ProjWsCltExPlug::SubscribeChannel(const std::string& topic, const std::any& subscriber_id,
                                       const runtime::SubscribeCbFunc& callback) {
  std::shared_ptr<runtime::SubscribeCenter> ex;
  {
    std::lock_guard lk(mu_);
    ex = ex_;
  }
  // A local plug-in may subscribe before any configuration has arrived. An empty one creates the
  // hub and, having no keys, touches neither the client nor the settings.
  if (!ex) {
    (void)ReloadConf(foundation::NewSVObject());
    std::lock_guard lk(mu_);
    ex = ex_;
  }
  // Called without mu_ held: the hub's subscriber report goes through Client(), which locks mu_,
  // and that mutex is not recursive.
  ex->SubscribeChannel(topic, subscriber_id, callback);
}

bool ProjWsCltExPlug::UnsubscribeChannel(const std::string& topic,
                                         const std::any& subscriber_id) {
  std::shared_ptr<runtime::SubscribeCenter> ex;
  {
    std::lock_guard lk(mu_);
    ex = ex_;
  }
  // Without a hub there can be no subscription, so the answer is false and no hub is created for
  // it.
  return ex && ex->UnsubscribeChannel(topic, subscriber_id);
}

// The values "a", 1, "b", 2 are published as {"a":1,"b":2}; three values are refused, and none at
// all publishes an empty object. The missing client is reported first, even when the count is odd
// too.
foundation::Status ProjWsCltExPlug::SendKVs(std::string_view topic,
                                            std::span<const std::any> values) {
  auto c = Client();
  if (!c) return foundation::Fail(std::string(kNoClient));
  if (values.size() == 1) return c->PublishMessage(std::string(topic), AnyToVar(values[0]));
  if (values.size() % 2 != 0) return foundation::Fail(std::string(kOddPairs));
  foundation::SuperValue obj = foundation::NewSVObject();
  for (std::size_t i = 0; i < values.size(); i += 2) {
    obj.SetKeyValue(AnyKeyText(values[i]), AnyToVar(values[i + 1]));
  }
  return c->PublishMessage(std::string(topic), foundation::Var(obj));
}

foundation::Status ProjWsCltExPlug::DispatchData(std::string_view topic, const std::any&,
                                                 const std::any& data, const std::any&) {
  // A span of exactly one element selects the single-value path, so the data is published
  // unwrapped. Sender and tag are not passed on.
  return SendKVs(topic, std::span<const std::any>(&data, 1));
}

runtime::NotifyResult ProjWsCltExPlug::OnObjectNotify(const std::any&, int op,
                                                      const std::any& conf) {
  if (op == runtime::kNotifyRelease) {
    DoRelease();
    return runtime::NotifyValue{};
  }
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  // The pointer form of any_cast gives null on a wrong type instead of throwing, so a bad
  // configuration becomes an error result. Operations other than release and configuration are
  // ignored above.
  const auto* sv = std::any_cast<foundation::SuperValue>(&conf);
  if (sv == nullptr) return foundation::Fail(std::string(kBadConf));
  if (auto st = ReloadConf(*sv); !st) return foundation::Fail(st.error());
  return runtime::NotifyValue{};
}

// Can run several times, from a notification, Close and the destructor: the thread is moved out
// under the lock, so one caller joins it and later ones find nothing to join. Stopping and joining
// happen outside the lock, since otherwise every Client() call would block until the loop ended.
void ProjWsCltExPlug::DoRelease() {
  Release();
  std::shared_ptr<net::WsHttpClt> c;
  std::jthread loop;
  {
    std::lock_guard lk(mu_);
    c = wsclt_;
    loop = std::move(loop_);
  }
  if (c) StopClient(*c);
  // The loop ends once the client is stopped; joined here so no thread outlives the plug-in.
  if (loop.joinable()) loop.join();
}

foundation::Status ProjWsCltExPlug::Close() {
  DoRelease();
  return {};
}

// Works before configuration as well: a missing hub or client shows as empty texts and "connected"
// false.
HttpAnswer ProjWsCltExPlug::OnHttpStatus(PlgHttpRec& rec) {
  auto c = Client();
  std::shared_ptr<runtime::SubscribeCenter> ex;
  {
    std::lock_guard lk(mu_);
    ex = ex_;
  }
  foundation::SuperValue page = foundation::NewSVObject();
  page.SetKeyString("send-info", MonitorText(*monitor_send_));
  page.SetKeyString("recv-info", MonitorText(*monitor_recv_));
  page.SetKeyInt("conn-n", conn_n_.load());
  page.SetKeyString("ex", ex ? ex->StatusString() : std::string());
  page.SetKeyString("ws-sub-topic", c ? c->GetSubscribleTopics() : std::string());
  page.SetKeyBool("connected", c && c->IsConnected());
  page.SetKeyString("lastdis", c ? c->LastDisreason() : std::string());
  RecordPage(rec, page);
  return {};
}

HttpAnswer ProjWsCltExPlug::OnHttpDo(PlgHttpRec& rec) {
  if (rec.QryAsInt("action", 0) == kActionDo) {
    if (auto c = Client()) {
      // Only breaks the connection; unlike a release it does not stop the client. The answer below
      // reports success even when there is no client yet.
      c->BreakConnect(foundation::Sprintf("[%s]HttpDo请求断线!", foundation::NowString()));
    }
    rec.ResponseJSONValues("code", 0, "msg", "请求断线成功!");
    return {};
  }
  foundation::SuperValue page = foundation::NewSVObject();
  page.SetKeyString("action-1", "请求断线");
  RecordPage(rec, page);
  return {};
}

// ---- load test ----------------------------------------------------------------------------

ProjWsCltTestPlug::ProjWsCltTestPlug()
    : monitor_send_(RegisteredMonitor()), monitor_recv_(RegisteredMonitor()) {}

// Ending comes first, otherwise the wait would last until each test's own time ran out, up to a
// day. The wait is needed because the test threads use this object's counters.
ProjWsCltTestPlug::~ProjWsCltTestPlug() {
  EndTests();
  WaitTests();
}

std::string ProjWsCltTestPlug::MakeTopic() {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string t(24, '0');
  for (char& ch : t) ch = kHex[static_cast<std::size_t>(foundation::RandIntn(16))];
  return t;
}

// data_n sets the length of "text" alone, so the published message is somewhat longer. A negative
// length gives an empty text; the upper bound is applied by StartTest, not here.
foundation::SuperValue ProjWsCltTestPlug::MakeMessage(const std::string& topic, int data_n) {
  static constexpr std::string_view kChars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string text(static_cast<std::size_t>(std::max(data_n, 0)), '0');
  for (char& ch : text) {
    ch = kChars[static_cast<std::size_t>(foundation::RandIntn(static_cast<int>(kChars.size())))];
  }
  foundation::SuperValue m = foundation::NewSVObject();
  m.SetKeyString("text", text);
  m.SetKeyInt("t", static_cast<std::int64_t>(std::time(nullptr)));
  m.SetKeyString("__topic", topic);
  return m;
}

foundation::Status ProjWsCltTestPlug::ReloadConf(const foundation::SuperValue& conf) {
  SetRealPlg(this);
  // Stored before "do" is looked at, so one configuration can both name the server and start a
  // test on it. An empty url does not erase the stored one.
  if (const std::string url = conf.StringByName("url", ""); !url.empty()) {
    std::lock_guard lk(mu_);
    url_ = url;
  }
  if (const auto d = conf.ValueByName("do"); !d.IsNil()) {
    Params p;
    // A url inside "do" serves that test only and is not stored. Other absent members keep the
    // defaults of Params.
    p.url = d.StringByName("url", "");
    p.client_n = static_cast<int>(d.AsInt64("client-n", p.client_n));
    p.topic_n = static_cast<int>(d.AsInt64("topic-n", p.topic_n));
    p.data_n = static_cast<int>(d.AsInt64("data-n", p.data_n));
    p.secs = static_cast<int>(d.AsInt64("secs", p.secs));
    p.sleep_ms = static_cast<int>(d.AsInt64("sleepms", p.sleep_ms));
    return StartTest(std::move(p));
  }
  return {};
}

// Returns once the client threads are launched, without waiting for connections. Figures out of
// range are pulled to the nearest bound rather than refused: 5000 clients become 1000, -5 become
// 0, and a pause of 0 becomes 1 ms.
foundation::Status ProjWsCltTestPlug::StartTest(Params p) {
  std::string url = p.url;
  if (url.empty()) {
    std::lock_guard lk(mu_);
    url = url_;
  }
  if (url.empty()) return foundation::Fail(foundation::Sprintf("%s", kNoUrl));
  const int clients = std::clamp(p.client_n, 0, kMaxClients);
  const int topic_n = std::clamp(p.topic_n, 0, kMaxTopics);
  const int data_n = std::clamp(p.data_n, 0, kMaxDataChars);
  const int secs = std::clamp(p.secs, 0, kMaxSecs);
  const auto pause = std::chrono::milliseconds(std::max(p.sleep_ms, kMinSleepMs));
  test_dura_secs_ = secs;
  // Filled before the first thread starts and only read afterwards, so the threads share it
  // without a lock.
  auto topics = std::make_shared<std::vector<std::string>>();
  for (int i = 0; i < topic_n; ++i) topics->push_back(MakeTopic());

  for (int i = 0; i < clients; ++i) {
    auto c = net::NewWsHttpClt(url, "");
    c->ConfigMonitor(monitor_send_, monitor_recv_);
    c->LogTypeStr = GetPlugID();
    std::weak_ptr<ProjWsCltTestPlug> weak = weak_from_this();
    c->OnConnectedFunc = [weak](net::WsHttpClt&) {
      if (auto self = weak.lock()) self->online_n_.fetch_add(1);
    };
    c->ConfigWsOnDis([weak](net::WsClient&) {
      if (auto self = weak.lock()) self->online_n_.fetch_sub(1);
    });
    start_n_.fetch_add(1);
    {
      // Counted before the thread exists; if the thread did this itself, WaitTests could see 0 and
      // return while a client was still starting.
      std::lock_guard lk(runs_->mu);
      ++runs_->running;
    }
    // One thread per client keeps its time and owns the thread of its connection loop; it
    // counts itself out last, and the plug-in waits for that before it goes.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    // The thread holds its own share of runs_, because the plug-in may be destroyed as soon as the
    // count reaches 0, while this thread still has to unlock the mutex. The plug-in itself is used
    // only before that point.
    std::thread([this, runs = runs_, c, topics, data_n, pause, until] {
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::jthread loop([c, done] {
        c->Start();
        done->store(true);
      });
      // Reads the ending flag, so it must be called with runs->mu held.
      const auto over = [&] { return runs->ending || std::chrono::steady_clock::now() >= until; };
      if (!topics->empty()) {
        auto pick = [&] {
          return (*topics)[static_cast<std::size_t>(foundation::RandIntn(10000)) %
                           topics->size()];
        };
        // The client listens on this one topic throughout, while each message below goes to a
        // freshly picked one.
        c->SubScribleTopic(pick());
        std::unique_lock lk(runs->mu);
        while (!over()) {
          // Unlocked while building and sending, so a slow send holds up neither the other clients
          // nor EndTests.
          lk.unlock();
          const std::string topic = pick();
          // Lost while not connected, as a real client's would be.
          (void)c->PublishMessage(topic, foundation::Var(MakeMessage(topic, data_n)));
          lk.lock();
          // Sleeps for the pause but not past the deadline: with a 100 ms pause and 30 ms left it
          // wakes after 30 ms. Ending wakes it at once.
          runs->cv.wait_until(lk, std::min(until, std::chrono::steady_clock::now() + pause),
                              [&] { return runs->ending; });
        }
      } else {
        // With no topics the client only holds its connection open until the time is up or the
        // tests are ended.
        std::unique_lock lk(runs->mu);
        runs->cv.wait_until(lk, until, [&] { return runs->ending; });
      }
      stop_n_.fetch_add(1);
      // A stop that comes before the loop has begun is undone by its start: stop until the
      // loop has ended.
      StopClient(*c);
      while (!done->load()) {
        std::unique_lock lk(runs->mu);
        // Has no condition on purpose: an early wake-up merely leads to one more stop, and
        // otherwise the stop is repeated about every 50 ms.
        runs->cv.wait_for(lk, std::chrono::milliseconds(50));
        lk.unlock();
        StopClient(*c);
      }
      loop.join();
      // Last step of the thread. The loop has been joined and this object is not touched again, so
      // the destructor may go on once the count is 0.
      std::lock_guard lk(runs->mu);
      --runs->running;
      runs->cv.notify_all();
    }).detach();
  }
  return {};
}

void ProjWsCltTestPlug::EndTests() {
  std::lock_guard lk(runs_->mu);
  // Nothing sets this back, so a test started afterwards has its clients stop almost at once.
  // Setting it under the lock keeps a thread from missing the wake-up between its check and its
  // wait.
  runs_->ending = true;
  runs_->cv.notify_all();
}

void ProjWsCltTestPlug::WaitTests() {
  std::unique_lock lk(runs_->mu);
  runs_->cv.wait(lk, [&] { return runs_->running == 0; });
}

runtime::NotifyResult ProjWsCltTestPlug::OnObjectNotify(const std::any&, int op,
                                                        const std::any& conf) {
  if (op == runtime::kNotifyRelease) {
    Release();
    // The threads are not awaited here, so the notification returns quickly; the destructor does
    // the waiting.
    EndTests();
    return runtime::NotifyValue{};
  }
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  const auto* sv = std::any_cast<foundation::SuperValue>(&conf);
  if (sv == nullptr) return foundation::Fail(std::string(kBadConf));
  if (auto st = ReloadConf(*sv); !st) return foundation::Fail(st.error());
  return runtime::NotifyValue{};
}

// The counters add up over every test of this plug-in, while "dura" is the length of the test
// started last, after clamping.
HttpAnswer ProjWsCltTestPlug::OnHttpStatus(PlgHttpRec& rec) {
  foundation::SuperValue page = foundation::NewSVObject();
  page.SetKeyString("send-info", MonitorText(*monitor_send_));
  page.SetKeyString("recv-info", MonitorText(*monitor_recv_));
  page.SetKeyInt("online-n", online_n_.load());
  page.SetKeyInt("start-n", start_n_.load());
  page.SetKeyInt("stop-n", stop_n_.load());
  page.SetKeyString("dura", foundation::DurationStr(std::chrono::seconds(test_dura_secs_.load())));
  RecordPage(rec, page);
  return {};
}

HttpAnswer ProjWsCltTestPlug::OnHttpDo(PlgHttpRec& rec) {
  if (rec.QryAsInt("action", 0) != kActionDo) {
    foundation::SuperValue page = foundation::NewSVObject();
    page.SetKeyString("action-1", "请求断线");
    RecordPage(rec, page);
    return {};
  }
  Params p;
  p.url = rec.QryAsString("url", "");
  // Each default is the value already in p, so a query without "secs" runs for 60 seconds.
  p.client_n = rec.QryAsInt("client-n", p.client_n);
  p.topic_n = rec.QryAsInt("topic-n", p.topic_n);
  p.data_n = rec.QryAsInt("data-n", p.data_n);
  p.secs = rec.QryAsInt("secs", p.secs);
  p.sleep_ms = rec.QryAsInt("sleepms", p.sleep_ms);
  // A refused start, such as one without a server, goes back in err, and the success answer below
  // is not written.
  if (auto st = StartTest(std::move(p)); !st) return HttpAnswer{.value = {}, .code = 0, .err = st};
  rec.ResponseJSONValues("code", 0, "msg", "测试开始", "t", foundation::NowString());
  return {};
}

// ---- creators -----------------------------------------------------------------------------

foundation::Result<runtime::ObjectOwner> CreateProjWsCltExPlugFunc(runtime::CreateArgs args) {
  // The shared owner is required, since the plug-in hands out weak pointers to itself. The first
  // argument is the id only if it holds exactly a std::string; anything else is ignored. It is set
  // here so that the hub gets it at the first configuration.
  auto p = runtime::MakeOwner<ProjWsCltExPlug>();
  if (!args.empty()) {
    if (const auto* id = std::any_cast<std::string>(&args.front())) p->SetPlugID(*id);
  }
  return runtime::ObjectOwner(p);
}

// Takes its arguments as the bridge's creator does; the id then becomes the log name of each test
// client.
foundation::Result<runtime::ObjectOwner> CreateProjWsCltTestPlugFunc(runtime::CreateArgs args) {
  auto p = runtime::MakeOwner<ProjWsCltTestPlug>();
  if (!args.empty()) {
    if (const auto* id = std::any_cast<std::string>(&args.front())) p->SetPlugID(*id);
  }
  return runtime::ObjectOwner(p);
}

}  // namespace plugin
