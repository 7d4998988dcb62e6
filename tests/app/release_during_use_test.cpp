// Releasing a plug-in of each type that owns threads or connections while it is in the middle of
// its work: a dial waiting for its peer's answer, a request whose answer never comes, a delivery
// held by a slow receiver. The release must return at once, the plug-in must be gone within
// 10 s whichever thread drops the last reference, its connections must close, and a new
// plug-in of the same type must work afterwards.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <cctype>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "analysis/plg_rtcm_analyzer.h"
#include "channels/comm.h"
#include "channels/comm_factory.h"
#include "channels/comm_multi.h"
#include "foundation/bytes.h"
#include "foundation/gofmt.h"
#include "gateway/plg_caster_gw.h"
#include "ntrip/caster_proxy.h"
#include "ntrip/gnss_caster.h"
#include "ntrip/plg_ntrip_caster.h"
#include "ntrip/proxy_tcp_ntrip.h"
#include "plugin/capabilities.h"
#include "plugin/plg_base.h"
#include "plugin/plug_loader.h"
#include "plugin/plugin_interfaces.h"
#include "plugin/raw_file_reader.h"
#include "rtcm/station.h"
#include "runtime/registry.h"
#include "runtime/release_worker.h"
#include "support/eventually.h"
#include "support/listen_port.h"
#include "support/loopback_listener.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr auto kLimit = seconds(10);

// Waits on a condition variable for the predicate; false at the deadline.
template <class Pred>
bool WaitOn(std::mutex& mu, std::condition_variable& cv, Pred pred,
            Clock::duration limit = seconds(30)) {
  std::unique_lock lk(mu);
  return cv.wait_for(lk, limit, pred);
}

// A loopback peer that takes every connection and keeps what each one sends, but answers
// nothing unless the test writes: the far end of a dial that is never answered. It sees
// each connection's close.
class Peer {
 public:
  Peer() {
    const test_support::LoopbackListener l = test_support::ListenOnLoopback(64);
    listen_ = l.fd;
    port_ = l.port;
    (void)::pipe(wake_);
    thread_ = std::thread([this] { Run(); });
  }
  ~Peer() {
    (void)::write(wake_[1], "x", 1);
    thread_.join();
    for (auto& c : conns_) ::close(c.fd);
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::uint16_t Port() const { return port_; }
  int Count() {
    std::lock_guard lk(mu_);
    return static_cast<int>(conns_.size());
  }
  // Waits until connection i (in order of arrival) has sent the text.
  bool WaitGot(int i, std::string_view text) {
    return WaitOn(mu_, cv_, [&] {
      return static_cast<int>(conns_.size()) > i &&
             conns_[static_cast<std::size_t>(i)].got.find(text) != std::string::npos;
    });
  }
  bool WaitClosed(int i, Clock::duration limit) {
    return WaitOn(
        mu_, cv_,
        [&] {
          return static_cast<int>(conns_.size()) > i && conns_[static_cast<std::size_t>(i)].closed;
        },
        limit);
  }
  std::string Dump() {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& c : conns_) out += "[" + c.got + (c.closed ? "|closed" : "|open") + "]";
    return out;
  }
  void Write(int i, std::string_view bytes) {
    int fd = -1;
    {
      std::lock_guard lk(mu_);
      fd = conns_.at(static_cast<std::size_t>(i)).fd;
    }
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

 private:
  struct Conn {
    int fd;
    std::string got;
    bool closed = false;
  };

  void Run() {
    while (true) {
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      {
        std::lock_guard lk(mu_);
        for (const auto& c : conns_) fds.push_back({c.closed ? -1 : c.fd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) return;
      std::lock_guard lk(mu_);
      if (fds[1].revents & POLLIN) {
        const int fd = ::accept(listen_, nullptr, nullptr);
        if (fd >= 0) conns_.push_back({fd, {}, false});
      }
      for (std::size_t k = 2; k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fds[k].fd, buf, sizeof buf, 0);
        if (n > 0) {
          conns_[k - 2].got.append(buf, static_cast<std::size_t>(n));
        } else {
          conns_[k - 2].closed = true;
        }
      }
      cv_.notify_all();
    }
  }

  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Conn> conns_;
  std::thread thread_;
};

// A receiving plug-in that holds every delivery it takes until the test opens it, standing for a
// receiver that is slow or stuck.
class Gate : public plugin::PlgBase, public plugin::IDispatchData, public plugin::ISendKVs {
 public:
  static constexpr std::string_view kTypeKey = "test.release.gate";

  foundation::Status DispatchData(std::string_view, const std::any&, const std::any&,
                                  const std::any&) override {
    Hold();
    return {};
  }
  foundation::Status SendKVs(std::string_view, std::span<const std::any>) override {
    Hold();
    return {};
  }
  void Close(bool closed) {
    std::lock_guard lk(mu_);
    open_ = !closed;
    cv_.notify_all();
  }
  bool WaitEntered() {
    return WaitOn(mu_, cv_, [&] { return entered_ > 0; });
  }

 private:
  void Hold() {
    std::unique_lock lk(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = true;
};

const bool kGateRegistered =
    runtime::RegisterCreate(Gate::kTypeKey, [] { return runtime::MakeOwner<Gate>(); }).has_value();

// A connected loopback client of a plug-in's server.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool Connected() const { return connected_; }
  void Write(std::string_view b) { (void)::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
  // Reads until the text arrived; false when the peer closed or the time ran out.
  bool ReadUntil(std::string_view text, Clock::duration limit = seconds(30)) {
    const auto end = Clock::now() + limit;
    while (got_.find(text) == std::string::npos) {
      if (!Readable(end)) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // True once the server closed the connection (what it sent meanwhile is dropped).
  bool SeesClose(Clock::duration limit) {
    const auto end = Clock::now() + limit;
    while (Readable(end)) {
      char buf[4096];
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  }

 private:
  bool Readable(Clock::time_point end) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) == 1;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string got_;
};

// --- Plug-ins made by the loader --------------------------------------------------------------

struct Ctx {
  std::string id;
  Peer& peer;
  Gate& gate;
  std::string gate_id;
  int conn;  // the index at the peer of the connection this round makes
  std::vector<std::unique_ptr<Client>> clients;
};

bool Load(const std::string& id, std::string_view type, const std::string& conf) {
  return plugin::ReloadPlugsJSONStr(foundation::Sprintf(R"([{"id":%q,"type":%q,"conf":%s}])", id,
                                                        std::string(type), conf))
             .count == 1;
}

std::uint16_t FreePort() { return test_support::FreePort(); }

// Connects a client to a plug-in's server, which may still be starting.
Client* Connect(std::vector<std::unique_ptr<Client>>& clients, std::uint16_t port) {
  std::unique_ptr<Client> client;
  if (!test_support::Eventually([&] {
        client = std::make_unique<Client>(port);
        return client->Connected();
      })) {
    return nullptr;
  }
  clients.push_back(std::move(client));
  return clients.back().get();
}

struct PlugRow {
  std::string_view name;
  std::string_view type;
  // Makes the plug-in c.id and brings it into the state its release is tried in; false when it
  // never got there.
  std::function<bool(Ctx& c)> hold;
  // Whether the plug-in holds a connection at the peer (connection c.conn) that must close.
  bool dials = true;
};

void PrintTo(const PlugRow& r, std::ostream* os) { *os << r.name; }

// The output link to the round's gate.
std::string GateOut(const Ctx& c) { return foundation::Sprintf(R"({"id":%q})", c.gate_id); }

// Hands the analyzer c.id a recorded MSM stream as one block.
bool FeedMsm(const std::string& id) {
  auto a =
      std::dynamic_pointer_cast<analysis::ProjGNSSRTCMAnalyzerPlug>(plugin::FindPluginByID(id));
  std::FILE* f = std::fopen(NRU_TEST_DATA_DIR "/rtcm/msm/msm4.rtcm3", "rb");
  if (a == nullptr || f == nullptr) return false;
  std::vector<std::uint8_t> msm;
  for (int ch; (ch = std::fgetc(f)) != EOF;) msm.push_back(static_cast<std::uint8_t>(ch));
  std::fclose(f);
  bool stop = false;
  (void)a->OnInputSubscribeCallback({}, "", {}, std::any(plugin::MakeByteBlock(msm)), {}, stop);
  return true;
}

// The plug-in types that run network threads of their own or listen: each released right after
// its load (its start still under way), and while a client is half-way through its request.
// The conf is a format taking the listen port (and the peer's address, for the relay).
struct ListenerType {
  std::string_view type;
  std::string_view conf;
};
constexpr ListenerType kListenerTypes[] = {
    {"comm.proxy.tcp.ntrip", R"({"frontend":"127.0.0.1:%d","backend":%q})"},
    {"ntrip.caster", R"({"addr":"127.0.0.1:%d"})"},
    {"ntrip.caster.proxy", R"({"addr":"127.0.0.1:%d"})"},
    {"ntrip.caster.gw", R"({"addr":"127.0.0.1:%d"})"},
};

bool LoadListener(Ctx& c, const ListenerType& t, std::uint16_t port) {
  const std::string conf = t.type == "comm.proxy.tcp.ntrip"
                               ? foundation::Sprintf(std::string(t.conf), port, c.peer.Addr())
                               : foundation::Sprintf(std::string(t.conf), port);
  return Load(c.id, t.type, conf);
}

std::vector<PlugRow> ListenerRows() {
  std::vector<PlugRow> rows;
  static std::deque<std::string> names;  // the rows keep views of them
  const auto name = [](std::string_view type, std::string_view when) {
    std::string n = std::string(type) + std::string(when);
    std::replace(n.begin(), n.end(), '.', '_');
    names.push_back(std::move(n));
    return std::string_view(names.back());
  };
  for (const ListenerType& t : kListenerTypes) {
    rows.push_back({name(t.type, "_right_after_load"), t.type,
                    [t](Ctx& c) { return LoadListener(c, t, FreePort()); }, false});
    rows.push_back({name(t.type, "_mid_request"), t.type,
                    [t](Ctx& c) {
                      const std::uint16_t port = FreePort();
                      if (!LoadListener(c, t, port)) return false;
                      Client* client = Connect(c.clients, port);
                      if (client == nullptr) return false;
                      client->Write("GET /MP HTTP/1.0\r\nUser-Agent: NTRIP test\r\n");
                      return true;
                    },
                    false});
  }
  return rows;
}

std::vector<PlugRow> PlugRows() {
  return {
      {"ntrip_client_dial", "ntrip.clt",
       [](Ctx& c) {
         return Load(c.id, "ntrip.clt",
                     foundation::Sprintf(R"({"remoteaddr":%q,"mountpoint":"MP","user":"u",)"
                                         R"("pass":"p"})",
                                         c.peer.Addr())) &&
                c.peer.WaitGot(c.conn, "\r\n\r\n");
       }},
      {"ntrip_client_delivery", "ntrip.clt",
       [](Ctx& c) {
         if (!Load(c.id, "ntrip.clt",
                   foundation::Sprintf(R"({"remoteaddr":%q,"mountpoint":"MP","user":"u",)"
                                       R"("pass":"p","output":%s})",
                                       c.peer.Addr(), GateOut(c))) ||
             !c.peer.WaitGot(c.conn, "\r\n\r\n")) {
           return false;
         }
         c.peer.Write(c.conn, "ICY 200 OK\r\n\r\nblocks");
         return c.gate.WaitEntered();
       }},
      {"ntrip_upload_dial", "ntrip.ntripsvr",
       [](Ctx& c) {
         return Load(c.id, "ntrip.ntripsvr",
                     foundation::Sprintf(R"({"addr":%q,"mountpoint":"MP","pass":"pw"})",
                                         c.peer.Addr())) &&
                c.peer.WaitGot(c.conn, "SOURCE");
       }},
      {"ws_bridge_dial", "net.wsclt.ex",
       [](Ctx& c) {
         return Load(c.id, "net.wsclt.ex",
                     foundation::Sprintf(R"({"url":"ws://%s/topics"})", c.peer.Addr())) &&
                c.peer.WaitGot(c.conn, "\r\n\r\n");
       }},
      {"ws_load_test_dial", "net.wsclt.test",
       [](Ctx& c) {
         return Load(c.id, "net.wsclt.test",
                     foundation::Sprintf(R"({"url":"ws://%s/topics","do":{"client-n":1,)"
                                         R"("topic-n":1,"secs":60}})",
                                         c.peer.Addr())) &&
                c.peer.WaitGot(c.conn, "\r\n\r\n");
       }},
      {"http_command_list_request", "net.http.cmd.clt",
       [](Ctx& c) {
         return Load(c.id, "net.http.cmd.clt",
                     foundation::Sprintf(R"({"url":"http://%s/list"})", c.peer.Addr())) &&
                c.peer.WaitGot(c.conn, "\r\n\r\n");
       }},
      {"http_notify_request", "net.http.clt.notify",
       [](Ctx& c) {
         return Load(c.id, "net.http.clt.notify",
                     foundation::Sprintf(R"({"url":"http://%s/hello"})", c.peer.Addr())) &&
                c.peer.WaitGot(c.conn, "\r\n\r\n");
       }},
      {"cache_poster_post", "net.http.cache.clt",
       [](Ctx& c) {
         if (!Load(c.id, "net.http.cache.clt",
                   foundation::Sprintf(R"({"url":"http://%s/records"})", c.peer.Addr()))) {
           return false;
         }
         const runtime::ObjectPtr p = plugin::FindPluginByID(c.id);
         const plugin::Capabilities caps = plugin::Discover(p.get());
         const std::any kv[] = {std::string("n"), 1};
         return caps.send_kvs != nullptr && caps.send_kvs->SendKVs("t", kv) &&
                c.peer.WaitGot(c.conn, "\r\n\r\n");
       }},
      {"tcp_server_delivery", "net.tcpsvr",
       [](Ctx& c) {
         const std::uint16_t port = FreePort();
         if (!Load(c.id, "net.tcpsvr",
                   foundation::Sprintf(R"({"addr":"127.0.0.1:%d","output":%s})", port,
                                       GateOut(c)))) {
           return false;
         }
         Client* client = Connect(c.clients, port);
         if (client == nullptr) return false;
         client->Write("blocks");
         return c.gate.WaitEntered();
       },
       false},
      {"tcp_ntrip_relay_dial", "comm.proxy.tcp.ntrip",
       [](Ctx& c) {
         const std::uint16_t port = FreePort();
         if (!Load(c.id, "comm.proxy.tcp.ntrip",
                   foundation::Sprintf(R"({"frontend":"127.0.0.1:%d","backend":%q})", port,
                                       c.peer.Addr()))) {
           return false;
         }
         Client* rover = Connect(c.clients, port);
         if (rover == nullptr) return false;
         rover->Write("GET /MP HTTP/1.0\r\n\r\n");
         return c.peer.WaitGot(c.conn, "\r\n\r\n");
       }},
      {"plug_maker_fetch", "utils.plug.maker",
       [](Ctx& c) {
         return Load(c.id, "utils.plug.maker",
                     foundation::Sprintf(R"({"url":"http://%s/records","interval":3600,)"
                                         R"("conf_templ":"{}"})",
                                         c.peer.Addr())) &&
                c.peer.WaitGot(c.conn, "\r\n\r\n");
       }},
      {"rtcm_analyzer_sky_plot_request", "gnss.rtcm.analyzer",
       [](Ctx& c) {
         // A known position and a long interval: the first epoch makes the only call.
         return Load(c.id, "gnss.rtcm.analyzer",
                     foundation::Sprintf(R"({"skyplot-url":"http://%s/sky","dc-xyz":"1 2 3",)"
                                         R"("skyplot-min-interval-sec":3600})",
                                         c.peer.Addr())) &&
                FeedMsm(c.id) && c.peer.WaitGot(c.conn, "\r\n\r\n");
       }},
      {"rtcm_analyzer_positioning_request", "gnss.rtcm.analyzer",
       [](Ctx& c) {
         // No position known: the stream's frames go to the positioning service.
         return Load(c.id, "gnss.rtcm.analyzer",
                     foundation::Sprintf(R"({"spp-url":"http://%s/spp"})", c.peer.Addr())) &&
                FeedMsm(c.id) && c.peer.WaitGot(c.conn, "\r\n\r\n");
       }},
      {"file_reader_delivery", "sys.raw.file.reader",
       [](Ctx& c) {
         // Reads wait for the program entry's start gate, which no entry opens here.
         plugin::DefaultReadStartGate()->Open();
         const std::string file = testing::TempDir() + c.id + ".raw";
         std::FILE* f = std::fopen(file.c_str(), "wb");
         if (f == nullptr) return false;
         std::fputs("some recorded bytes", f);
         std::fclose(f);
         return Load(c.id, "sys.raw.file.reader",
                     foundation::Sprintf(R"({"filename":%q,"output":%s})", file, GateOut(c))) &&
                c.gate.WaitEntered();
       },
       false},
      {"relay_delivery", "core.iochannel",
       [](Ctx& c) {
         const std::string hub = c.id + "-hub";
         if (!Load(hub, "core.subscriber", "{}") ||
             !Load(c.id, "core.iochannel",
                   foundation::Sprintf(R"({"input":{"id":%q,"topic":"in"},"output":%s})", hub,
                                       GateOut(c)))) {
           return false;
         }
         const auto hub_of = plugin::HubOf({plugin::FindPluginByID(hub),
                                            plugin::Discover(plugin::FindPluginByID(hub).get())});
         if (!hub_of) return false;
         (void)hub_of->DispatchData("in", std::any(), std::any(std::string("block")), std::any());
         return c.gate.WaitEntered();
       },
       false},
      {"control_service_pending_body", "net.http.plgctrl",
       [](Ctx& c) {
         const std::uint16_t port = FreePort();
         if (!Load(c.id, "net.http.plgctrl",
                   foundation::Sprintf(R"({"addr":"127.0.0.1:%d"})", port))) {
           return false;
         }
         Client* client = Connect(c.clients, port);
         if (client == nullptr) return false;
         // One whole request answered shows the connection is served; the next one's body
         // never comes.
         client->Write("GET /plug/none HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
         if (!client->ReadUntil("\r\n\r\n")) return false;
         client->Write(
             "POST /plug/none HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nab");
         return true;
       },
       false},
      {"shell_runner_report", "core.shellrunner",
       [](Ctx& c) {
         return Load(c.id, "core.shellrunner",
                     foundation::Sprintf(R"({"cmd-line":"sleep 600","status-o":%s})", GateOut(c))) &&
                c.gate.WaitEntered();
       },
       false},
  };
}

// Releases a plug-in through the loader on a thread of its own, which ends only once the test
// lets it go (Finish, or going out of scope) and is joined there. A plug-in being let go may
// still start a process (a shell runner's command) until it has gone, and such a copy of this
// process counts any thread that has ended without being joined yet as leaked: the thread has to
// outlive the plug-in.
class Releaser {
 public:
  explicit Releaser(std::string id)
      : thread_([this, id = std::move(id)] {
          (void)plugin::ReloadPlugsJSONStr(foundation::Sprintf(R"([{"id":%q,"type":"NONE"}])", id));
          std::unique_lock lk(mu_);
          returned_ = true;
          cv_.notify_all();
          cv_.wait(lk, [&] { return let_go_; });
        }) {}
  ~Releaser() { Finish(); }
  Releaser(const Releaser&) = delete;
  Releaser& operator=(const Releaser&) = delete;

  // Whether the release returned within the limit.
  bool Returned(Clock::duration limit) {
    return WaitOn(mu_, cv_, [&] { return returned_; }, limit);
  }
  void WaitReturned() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return returned_; });
  }
  void Finish() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lk(mu_);
      let_go_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool returned_ = false;
  bool let_go_ = false;
  std::thread thread_;  // last: it uses the members above
};

class PlugReleaseTest : public ::testing::TestWithParam<PlugRow> {};

TEST_P(PlugReleaseTest, ReleasedInUseGoesWithin10sAndTheTypeWorksOn) {
  const PlugRow& row = GetParam();
  ASSERT_TRUE(kGateRegistered);
  Peer peer;
  static int serial = 0;
  // Two rounds: the second shows the type still works once one of it went in use.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ++serial;
    // A gate of the round's own, so no late delivery of an earlier round passes for this one.
    const std::string gate_id = foundation::Sprintf("release-gate-%d", serial);
    ASSERT_TRUE(Load(gate_id, Gate::kTypeKey, "{}"));
    auto gate = std::dynamic_pointer_cast<Gate>(plugin::FindPluginByID(gate_id));
    ASSERT_NE(gate, nullptr);
    gate->Close(true);
    Ctx c{foundation::Sprintf("release-%s-%d", std::string(row.name), serial), peer, *gate,
          gate_id, peer.Count(), {}};
    ASSERT_TRUE(row.hold(c)) << "never got into use";
    std::weak_ptr<runtime::Object> plug = plugin::FindPluginByID(c.id);
    ASSERT_FALSE(plug.expired());

    const auto start = Clock::now();
    Releaser released(c.id);
    // The release may not wait for the held work: it returns, or the plug-in goes, meanwhile.
    const bool returned = released.Returned(kLimit);
    EXPECT_TRUE(returned || plug.expired()) << "the release waits for the work it interrupts";
    const auto took = Clock::now() - start;
    gate->Close(false);
    if (!returned) released.WaitReturned();
    EXPECT_TRUE(test_support::Eventually([&] { return plug.expired(); }, kLimit))
        << "the plug-in never finished going";
    released.Finish();
    if (row.dials) {
      EXPECT_TRUE(peer.WaitClosed(c.conn, kLimit)) << "its connection outlived it";
    }
    for (const auto& client : c.clients) {
      EXPECT_TRUE(client->SeesClose(kLimit)) << "a client's connection outlived it";
    }
    (void)plugin::ReloadPlugsJSONStr(foundation::Sprintf(
        R"([{"id":%q,"type":"NONE"},{"id":"%s-hub","type":"NONE"}])", gate_id, c.id));
    const auto ms = [](Clock::duration d) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    std::cout << "[ release  ] " << row.name << " round " << round << ": returned in "
              << ms(took) << " ms, gone in " << ms(Clock::now() - start) << " ms\n";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryType, PlugReleaseTest, ::testing::ValuesIn(PlugRows()),
                         [](const ::testing::TestParamInfo<PlugRow>& p) {
                           return std::string(p.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(EveryListener, PlugReleaseTest, ::testing::ValuesIn(ListenerRows()),
                         [](const ::testing::TestParamInfo<PlugRow>& p) {
                           return std::string(p.param.name);
                         });

// Every type the registry makes, plug-in or channel, is an owner: let go last on a thread that
// runs its own handlers, it goes on the release worker, never there. A plug-in is made with its
// id, a channel with a command of its kind (dialling nowhere; nothing is started).
std::vector<std::any> CreateArgsOf(const std::string& key) {
  static const std::pair<std::string_view, std::string_view> kCommands[] = {
      {"tcp://", "tcp://127.0.0.1:1"},
      {"tcpsvr://", "tcpsvr://127.0.0.1:0"},
      {"tcpsvr2://", "tcpsvr2://127.0.0.1:0"},
      {"com://", "com:///dev/null:9600"},
      {"ntripclt://", "ntripclt://u:p@127.0.0.1:1/MP"},
      {"ntripcltex://", "ntripcltex://u:p@127.0.0.1:1/MP/114.5,30.5"},
      {"ntripsvr://", "ntripsvr://pw@127.0.0.1:1/MP"},
      {"ntrip2svr://", "ntrip2svr://u:pw@127.0.0.1:1/MP"},
      {"filew://", "filew://0/never-written.raw"},
      {"filewEx://", "filewEx:///never-written.raw"},
      {"fileREW://", "fileREW://0/never-written.raw"},
      {"tasksender://", "tasksender://60000/x/tcp://127.0.0.1:1"},
      {"nmeagetter://", "nmeagetter://tcp://127.0.0.1:1"},
      {"multichannel://", R"(multichannel://{"list":[{"cmdline":"tcp://127.0.0.1:1"}]})"},
  };
  // The RSA wrappers made without an argument are bare wrappers.
  if (key.starts_with("rsa-")) return {};
  for (const auto& [scheme, command] : kCommands) {
    if (key == scheme) return {std::string(command)};
  }
  return {"owner-" + key};
}

class RegisteredTypeTest : public ::testing::TestWithParam<std::string> {};

TEST_P(RegisteredTypeTest, IsMadeByTheOwnerMaker) {
  const std::vector<std::any> args = CreateArgsOf(GetParam());
  auto made = runtime::CreateInstance(GetParam(), args);
  ASSERT_TRUE(made.has_value()) << made.error().text;
  ASSERT_NE(*made, nullptr) << "no object made";
  EXPECT_NE(std::get_deleter<runtime::OwnerDeleter>(*made), nullptr)
      << "its last reference let go on its own thread would destroy it there";
}

INSTANTIATE_TEST_SUITE_P(EveryType, RegisteredTypeTest,
                         ::testing::ValuesIn(runtime::RegisteredKeys()),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                           std::string n = p.param;
                           for (char& ch : n) {
                             if (std::isalnum(static_cast<unsigned char>(ch)) == 0) ch = '_';
                           }
                           return n;
                         });

// A listener released and a new one of its type loaded on the same fixed port straight after:
// the port is handed back by the release, so the new one serves its first client at once
// rather than after a retry.
class ReplaceOnPortTest : public ::testing::TestWithParam<ListenerType> {};

TEST_P(ReplaceOnPortTest, ReleasedAndReloadedOnTheSamePortServesAtOnce) {
  const ListenerType& t = GetParam();
  Peer peer;  // the relay's far end
  auto gate = std::make_shared<Gate>();
  static int serial = 0;
  const std::uint16_t port = FreePort();
  Ctx c{foundation::Sprintf("replace-%d", ++serial), peer, *gate, "", 0, {}};
  ASSERT_TRUE(LoadListener(c, t, port));
  ASSERT_NE(Connect(c.clients, port), nullptr);
  (void)plugin::ReloadPlugsJSONStr(foundation::Sprintf(R"([{"id":%q,"type":"NONE"}])", c.id));
  const auto start = Clock::now();
  c.id = foundation::Sprintf("replace-%d", ++serial);
  ASSERT_TRUE(LoadListener(c, t, port));
  Client* client = Connect(c.clients, port);
  ASSERT_NE(client, nullptr);
  client->Write("GET /NEXT HTTP/1.0\r\nUser-Agent: NTRIP test\r\n\r\n");
  if (t.type == "comm.proxy.tcp.ntrip") {
    EXPECT_TRUE(test_support::Eventually(
        [&] { return peer.Dump().find("GET /NEXT") != std::string::npos; }, kLimit))
        << peer.Dump();
  } else {
    EXPECT_TRUE(client->ReadUntil("\r\n", kLimit)) << "no answer from the new one";
  }
  EXPECT_LT(Clock::now() - start, kLimit / 2) << "the new one waited for the port";
  (void)plugin::ReloadPlugsJSONStr(foundation::Sprintf(R"([{"id":%q,"type":"NONE"}])", c.id));
}

INSTANTIATE_TEST_SUITE_P(EveryListener, ReplaceOnPortTest, ::testing::ValuesIn(kListenerTypes),
                         [](const ::testing::TestParamInfo<ListenerType>& p) {
                           std::string n(p.param.type);
                           std::replace(n.begin(), n.end(), '.', '_');
                           return n;
                         });

// --- Released by its own handler's last reference ----------------------------------------------

// Runs once, on whichever thread of the plug-in calls it first: waits until the test has let
// the plug-in go everywhere else, then drops the reference it holds, so the plug-in's last
// reference goes on one of its own threads, inside one of its handlers.
struct LastRef {
  std::shared_ptr<runtime::Object> held;
  std::atomic<bool> fired{false};
  std::promise<void> entered;
  std::promise<void> go;
  std::shared_future<void> go_f = go.get_future().share();
  std::atomic<bool> returned{false};
  std::atomic<bool> on_own_thread{false};

  static std::function<void()> Hook(const std::shared_ptr<LastRef>& st) {
    return [st] {
      if (st->fired.exchange(true)) return;
      st->on_own_thread = runtime::OnOwnedThread();
      st->entered.set_value();
      st->go_f.wait();
      std::shared_ptr<runtime::Object> last = std::move(st->held);
      last.reset();
      st->returned = true;
    };
  }
};

template <class T>
bool HookAdmission(const runtime::ObjectPtr& plug, std::function<void()> hook) {
  auto p = std::dynamic_pointer_cast<T>(plug);
  auto caster = p ? p->Caster() : nullptr;
  if (!caster) return false;
  caster->SetAdmissionProbe([hook](ntrip::GnssCasterConn&) { hook(); });
  return true;
}

// Sets the hook where one of the plug-in's own threads runs it, and makes that thread get there.
struct OwnThreadRow {
  ListenerType listener;
  bool (*hook)(const runtime::ObjectPtr& plug, std::function<void()> hook);
  bool (*reach)(Ctx& c, std::uint16_t port);
};

constexpr std::string_view kUploadRequest = "SOURCE pw /MP1\r\n\r\n";
constexpr std::string_view kRoverRequest = "GET /MP1 HTTP/1.0\r\nAuthorization: Basic dTpw\r\n\r\n";

bool WriteRequest(Ctx& c, std::uint16_t port, std::string_view request) {
  Client* client = Connect(c.clients, port);
  if (client == nullptr) return false;
  client->Write(request);
  return true;
}

// The relay's clock is read inside its conversion of the caster's blocks for a converted rover
// (a station message), a handler that holds the relay while it runs.
bool RelayReach(Ctx& c, std::uint16_t port) {
  Client* rover = Connect(c.clients, port);
  if (rover == nullptr) return false;
  rover->Write(kRoverRequest);
  if (!c.peer.WaitGot(c.conn, "\r\n\r\n")) return false;
  c.peer.Write(c.conn, "ICY 200 OK\r\n\r\n");
  // The first block passes as it is: the station message must come in a later one.
  if (!rover->ReadUntil("ICY 200 OK\r\n\r\n")) return false;
  rtcm::GnssStation sta;
  sta.Pos = {-2148744.3969, 4426641.2099, 4044655.8564};
  foundation::BytesBuilder frame;
  (void)rtcm::EncodeRtcm1005_ALL(sta, frame, 0);
  c.peer.Write(c.conn, frame.String());
  return true;
}

const OwnThreadRow kOwnThreadRows[] = {
    {{"comm.proxy.tcp.ntrip",
      R"({"frontend":"127.0.0.1:%d","backend":%q,"users_convert":"*"})"},
     [](const runtime::ObjectPtr& plug, std::function<void()> hook) {
       auto relay = std::dynamic_pointer_cast<ntrip::ProjProxyTcpNtripPlugin>(plug);
       if (!relay) return false;
       relay->ConfigClock([hook] {
         hook();
         return foundation::Now();
       });
       return true;
     },
     &RelayReach},
    {{"ntrip.caster", R"({"addr":"127.0.0.1:%d"})"}, &HookAdmission<ntrip::PlgNtripCaster>,
     [](Ctx& c, std::uint16_t port) { return WriteRequest(c, port, kUploadRequest); }},
    {{"ntrip.caster.proxy", R"({"addr":"127.0.0.1:%d"})"}, &HookAdmission<ntrip::ProjNtripCasterProxy>,
     [](Ctx& c, std::uint16_t port) { return WriteRequest(c, port, kRoverRequest); }},
    {{"ntrip.caster.gw", R"({"addr":"127.0.0.1:%d"})"}, &HookAdmission<gateway::NtripCasterGW>,
     [](Ctx& c, std::uint16_t port) { return WriteRequest(c, port, kUploadRequest); }},
};

void PrintTo(const OwnThreadRow& r, std::ostream* os) { *os << r.listener.type; }

class OwnLastRefTest : public ::testing::TestWithParam<OwnThreadRow> {};

// Released while one of its handlers holds it, which then lets it go: no hang, the plug-in goes
// and its connections close.
TEST_P(OwnLastRefTest, ReleasedByItsOwnHandlersLastReferenceGoesWithin10s) {
  const OwnThreadRow& row = GetParam();
  Peer peer;
  auto gate = std::make_shared<Gate>();
  static int serial = 0;
  Ctx c{foundation::Sprintf("own-last-ref-%d", ++serial), peer, *gate, "", peer.Count(), {}};
  const std::uint16_t port = FreePort();
  ASSERT_TRUE(LoadListener(c, row.listener, port));
  auto st = std::make_shared<LastRef>();
  std::weak_ptr<runtime::Object> weak;
  {
    runtime::ObjectPtr plug = plugin::FindPluginByID(c.id);
    ASSERT_NE(plug, nullptr);
    weak = plug;
    st->held = plug;
    ASSERT_TRUE(row.hook(plug, LastRef::Hook(st)));
  }
  ASSERT_TRUE(row.reach(c, port));
  ASSERT_EQ(st->entered.get_future().wait_for(kLimit), std::future_status::ready)
      << "its handler never ran";
  EXPECT_TRUE(st->on_own_thread) << "the hook ran on a thread the plug-in does not own";
  auto released = std::async(std::launch::async, [id = c.id] {
    (void)plugin::ReloadPlugsJSONStr(foundation::Sprintf(R"([{"id":%q,"type":"NONE"}])", id));
  });
  // The handler holds it: the release cannot end it, and must not wait for that handler.
  EXPECT_EQ(released.wait_for(kLimit), std::future_status::ready) << "the release waits";
  st->go.set_value();
  released.wait();
  (void)test_support::Eventually([&] { return weak.expired() && st->returned; }, kLimit);
  EXPECT_TRUE(st->returned) << "the handler letting it go hangs";
  EXPECT_TRUE(weak.expired()) << "the plug-in never finished going";
  for (const auto& client : c.clients) {
    EXPECT_TRUE(client->SeesClose(kLimit)) << "a client's connection outlived it";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryListener, OwnLastRefTest, ::testing::ValuesIn(kOwnThreadRows),
                         [](const ::testing::TestParamInfo<OwnThreadRow>& p) {
                           std::string n(p.param.listener.type);
                           std::replace(n.begin(), n.end(), '.', '_');
                           return n;
                         });

// --- Channels --------------------------------------------------------------------------------

// Whatever a channel delivers, and, once armed, the release of the channel from inside its own
// delivery: the listener drops the last reference, so the channel goes on its own thread.
class Owner : public channels::I_CommListener {
 public:
  // The test sees the channel gone through a weak reference, which orders nothing: every call
  // and the end take the lock, so a call the channel made before it went is ordered before
  // this listener's end, and one made after would show as the fault it is.
  ~Owner() override { std::lock_guard lk(mu_); }
  void OnConnect(channels::I_Comm&) override { std::lock_guard lk(mu_); }
  void OnDisconnect(channels::I_Comm&) override { std::lock_guard lk(mu_); }
  void OnReceive(channels::I_Comm&, std::span<const std::uint8_t> block, int n) override {
    channels::CommPtr drop;
    {
      std::lock_guard lk(mu_);
      got_.append(reinterpret_cast<const char*>(block.data()), static_cast<std::size_t>(n));
      if (armed_) drop = std::move(held_);
    }
    if (drop) {
      drop->Stop();
      drop.reset();
    }
    std::lock_guard lk(mu_);
    if (armed_) released_inside_ = true;
    cv_.notify_all();
  }
  // Takes the only reference to the channel, to drop in the next delivery.
  void HoldAndArm(channels::CommPtr ch) {
    std::lock_guard lk(mu_);
    held_ = std::move(ch);
    armed_ = true;
  }
  bool WaitGot(std::string_view text) {
    return WaitOn(mu_, cv_, [&] { return got_.find(text) != std::string::npos; });
  }
  bool WaitReleasedInside(Clock::duration limit) {
    return WaitOn(mu_, cv_, [&] { return released_inside_; }, limit);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string got_;
  channels::CommPtr held_;
  bool armed_ = false;
  bool released_inside_ = false;
};

// The far end of a channel under test: the peer it dials, the clients of its server or the
// other side of its serial port. Each round makes a new channel of the row's command.
class FarEnd {
 public:
  virtual ~FarEnd() = default;
  // The command of the round's channel.
  virtual std::string Command() = 0;
  // Waits until the channel has reached its far end: its request came, its server took a
  // client, or it opened its port.
  virtual bool WaitReached() = 0;
  // Bytes the channel is to deliver.
  virtual void Send(std::string_view bytes) = 0;
  virtual bool WaitClosed(Clock::duration limit) = 0;
  virtual std::string Dump() { return {}; }
};

// A peer the channel dials; it answers the channel's request before the first data.
class DialEnd : public FarEnd {
 public:
  DialEnd(std::string_view head, std::string_view tail, std::string_view request_end,
          std::string_view answer)
      : head_(head), tail_(tail), request_end_(request_end), answer_(answer) {}
  std::string Command() override {
    conn_ = peer_.Count();
    answered_ = false;
    return head_ + peer_.Addr() + tail_;
  }
  bool WaitReached() override { return peer_.WaitGot(conn_, request_end_); }
  void Send(std::string_view bytes) override {
    peer_.Write(conn_, (answered_ ? std::string() : answer_) + std::string(bytes));
    answered_ = true;
  }
  bool WaitClosed(Clock::duration limit) override { return peer_.WaitClosed(conn_, limit); }
  std::string Dump() override { return peer_.Dump(); }

 private:
  const std::string head_, tail_, request_end_, answer_;
  Peer peer_;
  int conn_ = 0;
  bool answered_ = false;
};

// A client of the channel's server.
class ServeEnd : public FarEnd {
 public:
  explicit ServeEnd(std::string_view scheme) : scheme_(scheme) {}
  std::string Command() override {
    port_ = FreePort();
    clients_.clear();
    return foundation::Sprintf("%s127.0.0.1:%d", scheme_, port_);
  }
  bool WaitReached() override { return Connect(clients_, port_) != nullptr; }
  void Send(std::string_view bytes) override { clients_.back()->Write(bytes); }
  bool WaitClosed(Clock::duration limit) override { return clients_.back()->SeesClose(limit); }

 private:
  const std::string scheme_;
  std::uint16_t port_ = 0;
  std::vector<std::unique_ptr<Client>> clients_;
};

// A pseudo-terminal pair of the test's own for each round: the channel opens the port side and
// the test holds the other, so it sees exactly when the channel opens and closes its port.
class SerialEnd : public FarEnd {
 public:
  ~SerialEnd() override { Close(); }
  std::string Command() override {
    Close();
    // Without a pair the command is empty, and no channel is made of it.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return {};
    const char* port = ::ptsname(master_);
    if (port == nullptr) return {};
    // Raw before the channel opens it, so no byte waits for a line end whatever the channel
    // sets first.
    termios t{};
    ::tcgetattr(master_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(master_, TCSANOW, &t);
    watch_ = ::inotify_init1(IN_CLOEXEC);
    (void)::inotify_add_watch(watch_, port, IN_OPEN);
    return foundation::Sprintf("com://%s:115200", port);
  }
  bool WaitReached() override {
    pollfd p{watch_, POLLIN, 0};
    return watch_ >= 0 && ::poll(&p, 1, 30'000) == 1;
  }
  void Send(std::string_view bytes) override { (void)::write(master_, bytes.data(), bytes.size()); }
  // The port side, once opened, hangs up when its last holder closes it.
  bool WaitClosed(Clock::duration limit) override {
    const auto end = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      pollfd p{master_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      if ((p.revents & POLLHUP) != 0) return true;
      char buf[256];
      (void)::read(master_, buf, sizeof buf);
    }
  }

 private:
  void Close() {
    if (master_ >= 0) ::close(master_);
    if (watch_ >= 0) ::close(watch_);
    master_ = watch_ = -1;
  }
  int master_ = -1;
  int watch_ = -1;
};

// A multi-channel passes data on only once it has chosen a member, which it does on a member's
// block: a first block makes the choice, and the data follows.
bool Picked(channels::I_Comm& ch, FarEnd& end) {
  auto* multi = dynamic_cast<channels::CommMultiChannel*>(&ch);
  if (multi == nullptr) return false;
  end.Send("pick");
  return test_support::Eventually([&] { return multi->Current() != nullptr; });
}

struct ChannelRow {
  std::string_view name;
  std::function<std::unique_ptr<FarEnd>()> far_end;
  // Brings a reached channel to where it passes data on; null when it does at once.
  bool (*ready)(channels::I_Comm& ch, FarEnd& end) = nullptr;
};

void PrintTo(const ChannelRow& r, std::ostream* os) { *os << r.name; }

class ChannelReleaseTest : public ::testing::TestWithParam<ChannelRow> {};

// Round 0 releases the channel from the test thread while it waits for its peer's answer;
// round 1 from inside its own delivery, dropping the last reference there; round 2 shows a
// channel of the same command still works.
TEST_P(ChannelReleaseTest, ReleasedInUseGoesWithin10sAndTheCommandWorksOn) {
  const ChannelRow& row = GetParam();
  const std::unique_ptr<FarEnd> end = row.far_end();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto made = channels::CreateCommFromCmdLine(end->Command());
    ASSERT_TRUE(made.has_value());
    channels::CommPtr ch = std::move(*made);
    std::weak_ptr<channels::I_Comm> weak = ch;
    const auto listener = runtime::MakeOwner<Owner>();
    Owner& owner = *listener;
    ch->AddListener(listener);
    ch->Start();
    ASSERT_TRUE(end->WaitReached()) << end->Dump();
    if (round > 0 && row.ready != nullptr) {
      ASSERT_TRUE(row.ready(*ch, *end)) << "it never passes data on";
    }
    const auto start = Clock::now();
    if (round == 0) {
      auto released = std::async(std::launch::async, [ch = std::move(ch)]() mutable {
        ch->Stop();
        ch.reset();
      });
      EXPECT_EQ(released.wait_for(kLimit), std::future_status::ready);
    } else if (round == 1) {
      owner.HoldAndArm(std::move(ch));
      end->Send("data");
      EXPECT_TRUE(owner.WaitReleasedInside(kLimit)) << "the release inside its delivery hangs";
    } else {
      end->Send("data");
      EXPECT_TRUE(owner.WaitGot("data")) << "a new channel of the command does not work";
      ch->Stop();
      ch.reset();
    }
    EXPECT_TRUE(test_support::Eventually([&] { return weak.expired(); }, kLimit))
        << "the channel never finished going";
    EXPECT_TRUE(end->WaitClosed(kLimit)) << "its connection outlived it";
    std::cout << "[ release  ] " << row.name << " round " << round << ": gone in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                     .count()
              << " ms\n";
  }
}

template <class End, class... Args>
std::function<std::unique_ptr<FarEnd>()> Make(Args... args) {
  return [=] { return std::make_unique<End>(args...); };
}

INSTANTIATE_TEST_SUITE_P(
    EveryChannel, ChannelReleaseTest,
    ::testing::Values(
        ChannelRow{"tcp_client", Make<DialEnd>("tcp://", "", "", "")},
        ChannelRow{"ntrip_client",
                   Make<DialEnd>("ntripclt://", "/MP", "\r\n\r\n", "ICY 200 OK\r\n\r\n")},
        ChannelRow{"ntrip_client_ex",
                   Make<DialEnd>("ntripcltex://", "/MP", "\r\n\r\n", "ICY 200 OK\r\n\r\n")},
        ChannelRow{"ntrip_upload",
                   Make<DialEnd>("ntripsvr://pw@", "/MP", "\r\n\r\n", "ICY 200 OK\r\n\r\n")},
        ChannelRow{"ntrip2_upload", Make<DialEnd>("ntrip2svr://u:pw@", "/MP", "\r\n\r\n",
                                                  "HTTP/1.1 200 OK\r\n\r\n")},
        ChannelRow{"packet_sender_over_tcp",
                   Make<DialEnd>("tasksender://60000/x/tcp://", "", "x", "")},
        ChannelRow{"tcp_server", Make<ServeEnd>("tcpsvr://")},
        ChannelRow{"tcp_server_queued", Make<ServeEnd>("tcpsvr2://")},
        ChannelRow{"multi_channel",
                   Make<DialEnd>(R"(multichannel://{"list":[{"cmdline":"tcp://)",
                                 R"(","filterfirstrecv":0}]})", "", ""),
                   Picked},
        ChannelRow{"serial_port", Make<SerialEnd>()}),
    [](const ::testing::TestParamInfo<ChannelRow>& p) { return std::string(p.param.name); });

}  // namespace
