#include "channels/comm_factory.h"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "channels/comm_tcp_client.h"
#include "channels/comm_tcp_svr.h"

namespace channels {
namespace {

struct FactoryCase {
  std::string command;
  std::string error;  // empty: a channel is made
};

TEST(CommFactory, CommandsGiveChannelsOrErrors) {
  const std::vector<FactoryCase> cases = {
      {"tcp://127.0.0.1:9000", ""},
      {"tcp://127.0.0.1:9000/$GPGGA,1,2*00", ""},
      {"TCP://127.0.0.1:9000", "[TCP://] is not registed!"},
      {"tcp:/127.0.0.1:9000", "非法的命令符"},
      {"tcp://12", "创建TcpClient失败: 命令参数(tcp://12)非法"},
      {"tcp://123", ""},
      {"tcpsvr://", ""},
      {"tcpsvr://:0/200/10/是", ""},
      {"tcpsvr://:0/-1", "创建(tcpsvr://:0/-1)I_COMM失败"},
      {"tcpsvr://:0/2/x", ""},
      {"tcpsvr2://:0/3/4", ""},
      {"tcpsvr2://:0/3/-4", "创建(tcpsvr2://:0/3/-4)I_COMM失败"},
      {"nosuch://x", "[nosuch://] is not registed!"},
  };
  for (const auto& c : cases) {
    auto r = CreateCommFromCmdLine(c.command);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.command << ": " << r.error().text;
      EXPECT_NE(*r, nullptr) << c.command;
    } else {
      ASSERT_FALSE(r.has_value()) << c.command;
      EXPECT_EQ(r.error().text, c.error) << c.command;
    }
  }
}

TEST(CommFactory, CreatorArgumentChecks) {
  struct ArgCase {
    std::string key;
    std::vector<std::any> args;
    std::string error;
  };
  const std::vector<ArgCase> cases = {
      {"tcp://", {}, "至少要传入一个参数"},
      {"tcp://", {std::string()}, "创建TcpClient失败: 命令参数为空"},
      {"tcpsvr://", {}, "至少要传入一个参数"},
      {"tcpsvr://", {std::string()}, "命令参数非法"},
      {"tcpsvr2://", {std::string()}, "命令参数非法"},
  };
  for (const auto& c : cases) {
    auto r = runtime::CreateInstance(c.key, c.args);
    ASSERT_FALSE(r.has_value()) << c.key;
    EXPECT_EQ(r.error().text, c.error) << c.key;
  }
  // A creator handed a command of another scheme makes nothing and says nothing.
  std::vector<std::any> other{std::string("tcp://127.0.0.1:1")};
  auto r = runtime::CreateInstance("tcpsvr://", other);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, nullptr);
  std::vector<std::any> not_text{42};
  EXPECT_THROW((void)runtime::CreateInstance("tcp://", not_text), std::invalid_argument);
}

TEST(CommFactory, TcpServerLimitsAndQueueWords) {
  struct SvrCase {
    std::string command;
    int max;
    int kick;
    bool queue;
  };
  const std::vector<SvrCase> cases = {
      {"tcpsvr://:0", 0, 0, false},
      {"tcpsvr://:0/200/300", 200, 300, false},
      {"tcpsvr://:0/2/10/yes", 2, 10, true},
      {"tcpsvr://:0/x/1y/yes", 0, 0, true},
      {"tcpsvr://:0/2/10/是", 2, 10, true},
      {"tcpsvr://:0/2/10/TRUE", 2, 10, true},
      {"tcpsvr://:0/2/10/1", 2, 10, true},
      {"tcpsvr://:0/2/10/Yes", 2, 10, false},
      {"tcpsvr://:0/2/10/yes/more", 2, 10, false},
      {"tcpsvr2://:0/5", 5, 0, true},
  };
  for (const auto& c : cases) {
    auto r = CreateCommFromCmdLine(c.command);
    ASSERT_TRUE(r.has_value()) << c.command;
    auto svr = std::dynamic_pointer_cast<CommTcpSvr>(runtime::ObjectPtr(*r));
    ASSERT_NE(svr, nullptr) << c.command;
    EXPECT_EQ(svr->MaxCount(), c.max) << c.command;
    EXPECT_EQ(svr->KickSec(), c.kick) << c.command;
    EXPECT_EQ(svr->UseQueueSend(), c.queue) << c.command;
  }
}

TEST(CommFactory, TcpClientSplitsAddressAtFirstSlash) {
  auto r = CreateCommFromCmdLine("tcp://127.0.0.1:9000/$GPGGA,a/b*00");
  ASSERT_TRUE(r.has_value());
  auto c = std::dynamic_pointer_cast<CommTcpClient>(runtime::ObjectPtr(*r));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetFromAddr(), "127.0.0.1:9000");
  EXPECT_FALSE(c->Connected());  // creating opens nothing
}

// A scheme of the test's own that records the command its constructor got.
std::string& SeenCommand() {
  static std::string seen;
  return seen;
}

class NullComm : public I_Comm {
 public:
  void AddListener(const ListenerOwner&) override {}
  void RemoveListener(I_CommListener*) override {}
  int Send(std::span<const std::uint8_t>, int) override { return 0; }
  void Start() override {}
  void Stop() override {}
};

const bool kProbeRegistered = [] {
  (void)runtime::RegisterCreate(
      "probe://", MakeCreateCommLineFunc([](std::string_view cmd) -> foundation::Result<runtime::Owner<I_Comm>> {
        SeenCommand() = std::string(cmd);
        if (cmd.ends_with("/refuse")) return foundation::Fail("probe refused");
        // The factory nests: a wrapper builds its inner channel from inside its creator.
        if (cmd.starts_with("probe://inner/")) {
          auto inner = CreateCommFromCmdLine(cmd.substr(14));
          if (!inner) return std::unexpected(inner.error());
        }
        return runtime::Owner<I_Comm>(runtime::MakeOwner<NullComm>());
      }));
  return true;
}();

TEST(CommFactory, ConfigurationIsAppendedEscaped) {
  ASSERT_TRUE(kProbeRegistered);
  ASSERT_TRUE(CreateCommFromCmdLineAndConf("probe://x", "").has_value());
  EXPECT_EQ(SeenCommand(), "probe://x");
  ASSERT_TRUE(CreateCommFromCmdLineAndConf("probe://x", R"({"a":1})").has_value());
  EXPECT_EQ(SeenCommand(), "probe://x/%7B%22a%22%3A1%7D");
}

TEST(CommFactory, ConstructorErrorsPassUnchangedAndCreationNests) {
  auto refused = CreateCommFromCmdLine("probe://x/refuse");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "probe refused");
  auto nested = CreateCommFromCmdLine("probe://inner/probe://inner/tcp://127.0.0.1:9000");
  EXPECT_TRUE(nested.has_value());
  auto bad_inner = CreateCommFromCmdLine("probe://inner/tcp://1");
  ASSERT_FALSE(bad_inner.has_value());
  EXPECT_EQ(bad_inner.error().text, "创建TcpClient失败: 命令参数(tcp://1)非法");
  std::vector<std::any> none;
  auto no_arg = runtime::CreateInstance("probe://", none);
  ASSERT_FALSE(no_arg.has_value());
  EXPECT_EQ(no_arg.error().text, "至少要传入一个参数");
}

TEST(CommFactory, CredentialsAreMasked) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ntripcltex://u:p@127.0.0.1:2101/MP/114.5,30.5", "ntripcltex://***@127.0.0.1:2101/MP/114.5,30.5"},
      {"ntripsvr://pw@host:2101/MP", "ntripsvr://***@host:2101/MP"},
      {"tcp://127.0.0.1:9000/$GPGGA,x@y", "tcp://127.0.0.1:9000/$GPGGA,x@y"},
      {"tcpsvr://:0", "tcpsvr://:0"},
      {"no scheme", "no scheme"},
      // Wrapped commands, keys, and commands quoted inside JSON or an error text.
      {"nmeagetter://ntripsvr://pw@host:2101/MP", "nmeagetter://ntripsvr://***@host:2101/MP"},
      {"tasksender://1000/hi/ntripclt://u:p@h:1/MP", "tasksender://1000/hi/ntripclt://***@h:1/MP"},
      {"rsa-de-pri://MIIEvQ%2Bk/1/ntrip2svr://u:p@h:1/MP",
       "rsa-de-pri://***/1/ntrip2svr://***@h:1/MP"},
      {"rsa-en-pub://MIIBIj/1/tcp://h:1", "rsa-en-pub://MIIBIj/1/tcp://h:1"},
      {R"(multichannel://{"list":[{"cmdline":"ntripsvr://pw@h:1/MP"},{"cmdline":"tcp://h:2"}]})",
       R"(multichannel://{"list":[{"cmdline":"ntripsvr://***@h:1/MP"},{"cmdline":"tcp://h:2"}]})"},
      {R"(非法的[multichannel]配置:multichannel://{"list":[{"cmdline":"ntrip2svr://u:p@h:1)",
       R"(非法的[multichannel]配置:multichannel://{"list":[{"cmdline":"ntrip2svr://***@h:1)"},
      {R"({\"cmdline\":\"ntripcltex://u:p@h:1/MP\"} and ntripsvr://x@h:1/M)",
       R"({\"cmdline\":\"ntripcltex://***@h:1/MP\"} and ntripsvr://***@h:1/M)"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(foundation::MaskCommandCredentials(in), out) << in;
}

class CountingListener : public I_CommListener {
 public:
  void OnConnect(I_Comm&) override { ++connects; }
  void OnDisconnect(I_Comm&) override { ++disconnects; }
  void OnReceive(I_Comm&, std::span<const std::uint8_t>, int n) override { bytes += n; }
  std::atomic<int> connects = 0, disconnects = 0, bytes = 0;
};

TEST(CommListeners, DuplicateAddsAndUnknownRemovesChangeNothing) {
  NullComm sender;
  CommListeners list;
  const auto a_owner = runtime::MakeOwner<CountingListener>();
  const auto b_owner = runtime::MakeOwner<CountingListener>();
  CountingListener &a = *a_owner, &b = *b_owner;
  list.Add(a_owner);
  list.Add(a_owner);
  list.Remove(&b);
  list.Connect(sender);
  const std::uint8_t block[4] = {1, 2, 3, 4};
  list.Receive(sender, block, 3);
  EXPECT_EQ(a.connects, 1);
  EXPECT_EQ(a.bytes, 3);
  EXPECT_EQ(b.connects, 0);
  list.Remove(&a);
  list.Disconnect(sender);
  EXPECT_EQ(a.disconnects, 0);
}

// Each delivery, once both have begun, removes the listener its block names: two removals
// made inside deliveries on two threads.
TEST(CommListeners, RemovalsInsideDeliveriesOnTwoThreadsReturnAtOnce) {
  struct Remover : I_CommListener {
    explicit Remover(CommListeners& l) : list(l) {}
    void OnConnect(I_Comm&) override {}
    void OnDisconnect(I_Comm&) override {}
    void OnReceive(I_Comm&, std::span<const std::uint8_t> b, int) override {
      both_in.arrive_and_wait();
      list.Remove(victims[b[0]]);
    }
    CommListeners& list;
    std::barrier<> both_in{2};
    I_CommListener* victims[2] = {};
  };
  // Shared with the delivering threads, which would outlive a failing test.
  struct World {
    NullComm sender;
    CommListeners list;
    runtime::Owner<Remover> remover = runtime::MakeOwner<Remover>(list);
    runtime::Owner<CountingListener> victim[2] = {runtime::MakeOwner<CountingListener>(),
                                                  runtime::MakeOwner<CountingListener>()};
  };
  auto w = std::make_shared<World>();
  w->remover->victims[0] = w->victim[0].get();
  w->remover->victims[1] = w->victim[1].get();
  w->list.Add(w->remover);
  w->list.Add(w->victim[0]);
  w->list.Add(w->victim[1]);
  std::vector<std::future<void>> done;
  for (std::uint8_t i = 0; i < 2; ++i) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    std::thread([w, p, i] {
      const std::uint8_t block[1] = {i};
      w->list.Receive(w->sender, block, 1);
      p->set_value();
    }).detach();
  }
  for (auto& d : done) {
    ASSERT_EQ(d.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  }
  EXPECT_EQ(w->list.Count(), 1);
  // A listener removed by the other delivery before this one reached it was skipped.
  EXPECT_LE(w->victim[0]->bytes + w->victim[1]->bytes, 2);
}

// A removal outside every delivery waits for the calls of that listener only: not for a
// delivery held in another listener (which then skips the one removed), but for one in it.
TEST(CommListeners, RemovalOutsideDeliveriesWaitsOnlyForItsListener) {
  struct Held : I_CommListener {
    void OnConnect(I_Comm&) override {}
    void OnDisconnect(I_Comm&) override {}
    void OnReceive(I_Comm&, std::span<const std::uint8_t>, int) override {
      in.set_value();
      go.get_future().wait();
    }
    std::promise<void> in, go;
  };
  NullComm sender;
  CommListeners list;
  const auto held_owner = runtime::MakeOwner<Held>();
  const auto after_owner = runtime::MakeOwner<CountingListener>();
  Held& held = *held_owner;
  CountingListener& after = *after_owner;
  list.Add(held_owner);
  list.Add(after_owner);
  auto delivery = std::async(std::launch::async, [&] {
    const std::uint8_t block[1] = {7};
    list.Receive(sender, block, 1);
  });
  held.in.get_future().wait();
  auto remove_after = std::async(std::launch::async, [&] { list.Remove(&after); });
  EXPECT_EQ(remove_after.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto remove_held = std::async(std::launch::async, [&] { list.Remove(&held); });
  EXPECT_EQ(remove_held.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the removal returned while its listener was still being called";
  held.go.set_value();
  EXPECT_EQ(remove_held.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  delivery.get();
  EXPECT_EQ(after.bytes, 0);
  EXPECT_EQ(list.Count(), 0);
}

// A listener that owns the channel calling it, let go by another thread while a delivery is
// inside it: the call keeps it alive, so its last reference may go on the delivering thread,
// and destroyed there it would destroy the channel on the thread that channel must join. It
// goes elsewhere, once the call returned.
TEST(CommListeners, AnOwnerOfItsChannelLetGoDuringItsCallIsNotDestroyedOnTheDeliveringThread) {
  // Delivers one block on a thread of its own, which its destructor joins.
  struct ThreadedComm : NullComm {
    ~ThreadedComm() override {
      if (!thread.joinable()) return;
      if (thread.get_id() == std::this_thread::get_id()) {
        joined_self->store(true);
        thread.detach();
      } else {
        thread.join();
      }
    }
    void AddListener(const ListenerOwner& l) override { list.Add(l); }
    void RemoveListener(I_CommListener* l) override { list.Remove(l); }
    void Deliver() {
      thread = std::thread([this] {
        const std::uint8_t block[1] = {1};
        list.Receive(*this, block, 1);
      });
    }
    CommListeners list;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> joined_self = std::make_shared<std::atomic<bool>>(false);
  };
  struct Owner : I_CommListener {
    ~Owner() override {
      comm->RemoveListener(this);
      comm.reset();
      gone->set_value();
    }
    void OnConnect(I_Comm&) override {}
    void OnDisconnect(I_Comm&) override {}
    void OnReceive(I_Comm&, std::span<const std::uint8_t>, int) override {
      in.set_value();
      go.wait();
    }
    std::shared_ptr<ThreadedComm> comm = std::make_shared<ThreadedComm>();
    std::promise<void> in;
    std::shared_future<void> go;
    std::shared_ptr<std::promise<void>> gone = std::make_shared<std::promise<void>>();
  };
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::promise<void> go;
    auto owner = runtime::MakeOwner<Owner>();
    owner->go = go.get_future().share();
    auto joined_self = owner->comm->joined_self;
    auto gone = owner->gone->get_future();
    owner->comm->AddListener(owner);
    owner->comm->Deliver();
    owner->in.get_future().wait();
    // Dropped on another thread: returns at once or once the call is out (either may be).
    auto drop = std::async(std::launch::async, [o = std::move(owner)]() mutable { o.reset(); });
    go.set_value();
    ASSERT_EQ(drop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(joined_self->load()) << "the channel was destroyed on its own delivering thread";
  }
}


// The race of a listener's last two references: one dropped on another thread just as a call
// into the listener returns. Whichever thread lets it go last, it is never destroyed on the
// delivering thread, round after round.
TEST(CommListeners, ALastReferenceDroppedDuringADeliveryNeverGoesOnTheDeliveringThread) {
  constexpr int kRounds = 20000;
  struct Shared {
    NullComm sender;
    CommListeners list;
    std::atomic<int> round{0};      // set by the test: deliver round r (-1: stop)
    std::atomic<int> called{0};     // set by the call of round r (-1: stop)
    std::atomic<int> destroyed{0};  // set by the destructor of round r's listener
    std::atomic<int> on_deliverer{0};
    std::thread::id deliverer;
  };
  struct Probe : I_CommListener {
    Probe(Shared& s, int r) : shared(s), round(r) {}
    ~Probe() override {
      shared.list.Remove(this);
      if (std::this_thread::get_id() == shared.deliverer) shared.on_deliverer.fetch_add(1);
      shared.destroyed.store(round);
      shared.destroyed.notify_all();
    }
    void OnConnect(I_Comm&) override {}
    void OnDisconnect(I_Comm&) override {}
    void OnReceive(I_Comm&, std::span<const std::uint8_t>, int) override {
      shared.called.store(round);
      shared.called.notify_all();
      // Returns a little later each round, so the drop falls at every point of the call's end.
      for (int i = 0; i < round % 200; ++i) (void)shared.called.load(std::memory_order_relaxed);
    }
    Shared& shared;
    const int round;
  };
  // Waits until the value reached r, spinning first so the dropping thread acts within the
  // delivery's end; false on the stop.
  const auto reach = [](std::atomic<int>& v, int r) {
    int spins = 0;
    for (int seen = v.load(); seen != r; seen = v.load()) {
      if (seen < 0) return false;
      if (++spins > 100000) v.wait(seen);
    }
    return true;
  };
  Shared s;
  runtime::Owner<Probe> slot;  // the reference the dropping thread lets go
  std::promise<std::thread::id> deliverer_id;
  std::thread deliverer([&] {
    deliverer_id.set_value(std::this_thread::get_id());
    const std::uint8_t block[1] = {1};
    for (int r = 1; reach(s.round, r); ++r) s.list.Receive(s.sender, block, 1);
  });
  s.deliverer = deliverer_id.get_future().get();
  std::thread dropper([&] {
    for (int r = 1; reach(s.called, r); ++r) slot.reset();
  });
  int done = 0;
  for (int r = 1; r <= kRounds; ++r) {
    slot = runtime::MakeOwner<Probe>(s, r);
    s.list.Add(slot);
    s.round.store(r);
    s.round.notify_all();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s.destroyed.load() != r && std::chrono::steady_clock::now() < end) {
      std::this_thread::yield();
    }
    if (s.destroyed.load() != r) break;
    done = r;
  }
  for (auto* v : {&s.round, &s.called}) {
    v->store(-1);
    v->notify_all();
  }
  deliverer.join();
  dropper.join();
  EXPECT_EQ(done, kRounds) << "a listener was never destroyed";
  EXPECT_EQ(s.on_deliverer.load(), 0) << "rounds whose listener died on the delivering thread";
}

}  // namespace
}  // namespace channels
