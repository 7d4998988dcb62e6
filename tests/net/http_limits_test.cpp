// What one server lets its peers hold: open connections, request bodies in memory (in total and
// per peer address), and heads and bodies that trickle in below the floor rate.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/http_server.h"
#include "net/io_runner.h"
#include "support/eventually.h"
#include "support/sanitizer.h"
#include "tcp_test_support.h"

namespace net {
namespace {

std::int64_t StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::strtoll(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}

// A server whose every request is answered "ok" with the size of its body.
struct Served {
  explicit Served(HttpServerOptions o, std::string_view listen = "127.0.0.1:0")
      : io(2), server(io.io(), Options(std::move(o))) {
    EXPECT_TRUE(server.Start(listen).has_value());
  }
  static HttpServerOptions Options(HttpServerOptions o) {
    o.handler = [](HttpResponseWriter& w, HttpRequest& r) {
      w.Write("ok " + std::to_string(r.BodySize()));
    };
    return o;
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(server.Port()); }
  IoRunner io;
  HttpServer server;
};

// A head that waits for "100 Continue" before its body; extra: header lines to add.
std::string Head(std::uint64_t length, std::string_view extra = "") {
  return "POST /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n" + std::string(extra) +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// The server's guard of the tests below: it passes a request that holds the operator's token.
std::shared_ptr<const HttpGuard> TokenGuard() {
  return std::make_shared<const HttpGuard>([](HttpResponseWriter& w, const HttpRequest& r) {
    if (r.Header("X-Token") == "t0k") return true;
    HttpError(w, "401 Unauthorized", 401);
    return false;
  });
}
const std::string kToken = "X-Token: t0k\r\n";
const std::string kTokenGet = "GET /x HTTP/1.1\r\nHost: h\r\n" + kToken + "\r\n";

// The connections held by all peers, and by one peer address alone (all of these share
// 127.0.0.1), each keeping its place with a head that passed the guard: one over either cap is
// answered 503 and closed, and one that leaves makes room.
TEST(HttpServerLimits, OneConnectionOverTheCapIsAnswered503) {
  struct Case {
    const char* name;
    std::size_t total;
    std::size_t per_peer;
  };
  const Case kCases[] = {
      {"in total", 20, 256},
      {"of one peer", 256, 20},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpServerOptions o;
    o.max_connections = c.total;
    o.max_connections_per_peer = c.per_peer;
    o.guard = TokenGuard();
    Served s(o);
    // Each holds its connection with the token and a body yet to come.
    std::vector<std::unique_ptr<testing::Peer>> held;
    for (std::size_t i = 0; i < 20; ++i) {
      held.push_back(std::make_unique<testing::Peer>(s.Addr()));
      held.back()->Write(Head(1, kToken));
      ASSERT_EQ(held.back()->ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    }
    testing::Peer last(s.Addr());
    EXPECT_EQ(last.ReadUntil("\r\n"), "HTTP/1.1 503 Service Unavailable\r\n");
    EXPECT_TRUE(last.SeesClose());
    held.front()->Close();
    held.erase(held.begin());
    EXPECT_TRUE(test_support::Eventually([&] {
      testing::Peer next(s.Addr());
      next.Write("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
      return next.ReadUntil("\r\n") == "HTTP/1.1 200 OK\r\n";
    }));
  }
}

// Strangers (peers off the loopback, dialing the host's own address) take every place they can,
// busy with half a head or idle after a request: the host's own operator still gets in, and so
// does a newcomer from off the loopback, in the place of the oldest of them.
TEST(HttpServerLimits, TheOperatorGetsInWhileStrangersHoldEveryPlace) {
  const std::string stranger = testing::StrangerHost();
  ASSERT_FALSE(stranger.empty()) << "this host needs an address off the loopback interface";
  constexpr std::size_t kPlaces = 12;
  const std::string kGet = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    const char* name;
    bool idle;  // the strangers each made a request and wait for their next
    const char* newcomer;
    bool newcomer_served;
  };
  const Case kCases[] = {
      {"busy strangers, the host", false, "127.0.0.1", true},
      {"busy strangers, another stranger", false, nullptr, true},
      {"idle strangers, the host", true, "127.0.0.1", true},
      {"idle strangers, a stranger with a token", true, nullptr, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpServerOptions o;
    o.max_connections = kPlaces;
    o.max_connections_per_peer = kPlaces;
    o.reserved_for_loopback = 2;
    Served s(o, "0.0.0.0:0");
    std::vector<std::unique_ptr<testing::Peer>> held;
    for (std::size_t i = 0; i < kPlaces; ++i) {
      auto p = std::make_unique<testing::Peer>(s.Addr(), stranger);
      if (c.idle) {
        p->Write(kGet);
        if (!p->ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 200 OK")) continue;
        p->Read(4);
      } else {
        p->Write("POST /x HTTP/1.1\r\n");
      }
      held.push_back(std::move(p));
    }
    testing::Peer newcomer(s.Addr(), c.newcomer ? c.newcomer : stranger);
    newcomer.Write(kGet);
    const std::string line = newcomer.ReadUntil("\r\n");
    EXPECT_EQ(line, c.newcomer_served ? "HTTP/1.1 200 OK\r\n"
                                      : "HTTP/1.1 503 Service Unavailable\r\n");
  }
}

// Strangers hold every place with connections whose requests passed no guard: idle, one byte
// of a head, or a slow body. A newcomer takes the place of the oldest of them, so the operator
// off the host, whose head holds the token, is answered, and so is the host. A stranger whose
// head passed the guard keeps its place however slowly its body comes.
TEST(HttpServerLimits, OnlyARequestPastTheGuardKeepsAStrangersPlace) {
  const std::string stranger = testing::StrangerHost();
  ASSERT_FALSE(stranger.empty()) << "this host needs an address off the loopback interface";
  constexpr std::size_t kPlaces = 12;
  struct Case {
    const char* name;
    std::string hold;  // what each stranger sends; a body waits for its "100 Continue"
    const char* newcomer;
    const char* line;
  };
  const Case kCases[] = {
      {"idle strangers, the operator off the host", "", nullptr, "HTTP/1.1 200 OK\r\n"},
      {"one byte each, the operator off the host", "G", nullptr, "HTTP/1.1 200 OK\r\n"},
      {"slow bodies, the operator off the host", Head(100000), nullptr, "HTTP/1.1 200 OK\r\n"},
      {"slow bodies, the host", Head(100000), "127.0.0.1", "HTTP/1.1 200 OK\r\n"},
      {"operators' slow bodies, the operator off the host", Head(100000, kToken), nullptr,
       "HTTP/1.1 503 Service Unavailable\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpServerOptions o;
    o.max_connections = kPlaces;
    o.max_connections_per_peer = kPlaces;
    o.reserved_for_loopback = 2;
    o.guard = TokenGuard();
    Served s(o, "0.0.0.0:0");
    std::vector<std::unique_ptr<testing::Peer>> held;
    for (std::size_t i = 0; i < kPlaces - o.reserved_for_loopback; ++i) {
      auto p = std::make_unique<testing::Peer>(s.Addr(), stranger);
      if (!c.hold.empty()) p->Write(c.hold);
      if (c.hold.starts_with("POST")) {
        ASSERT_EQ(p->ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
        p->Write("b");
      }
      held.push_back(std::move(p));
    }
    testing::Peer newcomer(s.Addr(), c.newcomer ? c.newcomer : stranger);
    newcomer.Write(kTokenGet);
    EXPECT_EQ(newcomer.ReadUntil("\r\n"), c.line);
  }
}

// Local processes hold every place: four loopback addresses with 64 idle keep-alive connections
// each. An idle connection gives its place to a newcomer whatever its address, so the operator
// with the token gets in from off the host and from the host.
TEST(HttpServerLimits, IdleLoopbackConnectionsGiveTheirPlacesToTheOperator) {
  const std::string stranger = testing::StrangerHost();
  ASSERT_FALSE(stranger.empty()) << "this host needs an address off the loopback interface";
  struct Case {
    const char* name;
    std::string from;
  };
  const Case kCases[] = {
      {"the operator off the host", stranger},
      {"the operator on the host", "127.0.0.1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpServerOptions o;  // 256 places, 64 of one peer, the last 16 kept for the loopback
    o.guard = TokenGuard();
    Served s(o, "0.0.0.0:0");
    std::vector<std::unique_ptr<testing::Peer>> idle;
    for (const char* local : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
      for (std::size_t i = 0; i < o.max_connections_per_peer; ++i) {
        auto p = std::make_unique<testing::Peer>(s.Addr(), local, local);
        p->Write("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_TRUE(p->ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
        ASSERT_EQ(p->Read(4), "ok 0");
        idle.push_back(std::move(p));
      }
    }
    testing::Peer op(s.Addr(), c.from, c.from);
    op.Write(kTokenGet);
    EXPECT_EQ(op.ReadUntil("\r\n"), "HTTP/1.1 200 OK\r\n");
  }
}

// A reconnect flood: flooders hold every place they may with one byte of a head each and
// connect again as soon as they lose one, while the operator's head, token included, comes a
// byte every 50 ms. A newcomer takes its place from the peer holding the most, so the operator,
// holding one, outlasts more evictions than there are places and is answered.
TEST(HttpServerLimits, TheOperatorsSlowHeadOutlastsAReconnectFlood) {
  const std::string stranger = testing::StrangerHost();
  const std::string stranger6 = testing::StrangerHost(AF_INET6);
  ASSERT_FALSE(stranger.empty()) << "this host needs an IPv4 address off the loopback interface";
  ASSERT_FALSE(stranger6.empty()) << "this host needs an IPv6 address off the loopback interface";
  constexpr std::size_t kPlaces = 16;
  constexpr std::size_t kKept = 2;  // for the loopback
  struct Case {
    const char* name;
    std::vector<std::string> flooders;
    std::size_t each;  // places each flooder holds
    std::string op;    // where the operator comes from
  };
  const Case kCases[] = {
      {"the loopback floods, the operator off the host",
       {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}, kPlaces / 4, stranger},
      {"the loopback floods, the operator on the host",
       {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, kPlaces / 4, "127.0.0.1"},
      {"a stranger floods, the operator off the host", {stranger}, kPlaces - kKept, stranger6},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpServerOptions o;
    o.max_connections = kPlaces;
    o.max_connections_per_peer = kPlaces;
    o.reserved_for_loopback = kKept;
    o.guard = TokenGuard();
    Served s(o, "[::]:0");
    std::vector<std::string> from;
    std::vector<std::unique_ptr<testing::Peer>> flood;
    for (const std::string& f : c.flooders) {
      for (std::size_t i = 0; i < c.each; ++i) {
        from.push_back(f);
        flood.push_back(std::make_unique<testing::Peer>(s.Addr(), f, f));
        flood.back()->TryWrite("G");
      }
    }
    std::atomic<bool> done{false};
    std::atomic<bool> broke{false};
    std::atomic<std::size_t> lost{0};  // places the flooders lost and came back for
    std::jthread flooding([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!done.load() && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> fds;
        for (auto& p : flood) fds.push_back({p->NativeHandle(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
          if (fds[i].revents == 0) continue;
          try {
            flood[i] = std::make_unique<testing::Peer>(s.Addr(), from[i], from[i]);
          } catch (const std::exception&) {
            broke = true;
            return;
          }
          flood[i]->TryWrite("G");
          ++lost;
        }
      }
    });
    testing::Peer op(s.Addr(), c.op, c.op);
    for (const char ch : kTokenGet) {
      if (!op.TryWrite(std::string_view(&ch, 1))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::size_t lost_meanwhile = lost.load();
    EXPECT_EQ(op.ReadUntil("\r\n"), "HTTP/1.1 200 OK\r\n");
    done = true;
    flooding.join();
    EXPECT_FALSE(broke.load()) << "a flooder could not connect again";
    EXPECT_GT(lost_meanwhile, kPlaces) << "the flood went on while the head came";
  }
}

// Strangers fill every place open to them with requests being served: each keeps its place
// until its reply ends, so a newcomer off the host finds none and every one of them is
// answered; the host still finds a place kept for it.
TEST(HttpServerLimits, ARequestBeingServedKeepsItsPlace) {
  const std::string stranger = testing::StrangerHost();
  ASSERT_FALSE(stranger.empty()) << "this host needs an address off the loopback interface";
  struct Gate {
    testing::Waiter w;
    std::size_t holding = 0;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  HttpServerOptions o;
  o.max_connections = 12;
  o.max_connections_per_peer = 12;
  o.reserved_for_loopback = 2;
  o.handler = [gate](HttpResponseWriter& w, HttpRequest& r) {
    if (r.path == "/wait") {
      gate->w.Change([&] { ++gate->holding; });
      gate->w.WaitUntil([&] { return gate->open; }, std::chrono::seconds(30));
    }
    w.Write("ok");
  };
  IoRunner io(2);
  HttpServer server(io.io(), o);
  ASSERT_TRUE(server.Start("0.0.0.0:0").has_value());
  // Opened whatever the test's end, before the server waits for its handlers.
  const std::unique_ptr<Gate, void (*)(Gate*)> opener(gate.get(), [](Gate* g) {
    g->w.Change([&] { g->open = true; });
  });
  const std::string addr = "127.0.0.1:" + std::to_string(server.Port());
  const std::size_t served = o.max_connections - o.reserved_for_loopback;
  std::vector<std::unique_ptr<testing::Peer>> held;
  for (std::size_t i = 0; i < served; ++i) {
    held.push_back(std::make_unique<testing::Peer>(addr, stranger));
    held.back()->Write("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  ASSERT_TRUE(gate->w.WaitUntil([&] { return gate->holding == served; }));
  testing::Peer newcomer(addr, stranger);
  newcomer.Write("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(newcomer.ReadUntil("\r\n"), "HTTP/1.1 503 Service Unavailable\r\n");
  testing::Peer host(addr);
  host.Write("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(host.ReadUntil("\r\n"), "HTTP/1.1 200 OK\r\n");
  gate->w.Change([&] { gate->open = true; });
  for (std::size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(held[i]->ReadUntil("\r\n"), "HTTP/1.1 200 OK\r\n");
  }
}

// 40 peers each declare a 1 MiB body and send all of it but its last byte, against a budget of
// 8 MiB: 8 are read, the others are answered 503 from their heads, and memory grows by what the
// budget allows, not by what the peers declared.
TEST(HttpServerLimits, BodiesHeldAtOnceStayWithinTheBudget) {
  constexpr std::uint64_t kBody = 1 << 20;
  HttpServerOptions o;
  o.max_body_in_flight = 8 * kBody;
  o.max_body_in_flight_per_peer = 8 * kBody;
  Served s(o);
  const std::string body(kBody - 1, 'b');
  // The peak resident size is reset, so the peak once every body is whole is the bodies' own.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const std::int64_t before = StatusKiB("VmRSS:");
  std::vector<std::unique_ptr<testing::Peer>> admitted;
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    auto p = std::make_unique<testing::Peer>(s.Addr());
    p->Write(Head(kBody));
    const std::string line = p->ReadUntil("\r\n\r\n");
    if (line.starts_with("HTTP/1.1 100 Continue")) {
      p->Write(body);
      admitted.push_back(std::move(p));
    } else {
      EXPECT_TRUE(line.starts_with("HTTP/1.1 503 ")) << line;
      ++refused;
    }
  }
  EXPECT_EQ(admitted.size(), 8u);
  EXPECT_EQ(refused, 32);
  // Each body ends only now, so until its reply every one read is held whole at once.
  for (auto& p : admitted) p->Write("b");
  for (auto& p : admitted) {
    EXPECT_TRUE(p->ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
    EXPECT_EQ(p->Read(std::string("ok 1048576").size()), "ok 1048576");
  }
  const std::int64_t growth_kib = StatusKiB("VmHWM:") - before;
  RecordProperty("peak_growth_kib", std::to_string(growth_kib));
  if (!test_support::kUnderSlowingSanitizer) {
    EXPECT_LT(growth_kib, 8 * 1024 + 12 * 1024) << "peak resident growth in KiB";
  }
  // Bodies that ended gave their share back.
  testing::Peer again(s.Addr());
  again.Write(Head(kBody));
  EXPECT_TRUE(again.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 100 Continue"));
}

// The bytes the kernel holds unsent on this process's sockets bound to port, and their largest
// send buffer.
struct Queued {
  std::int64_t bytes = 0;
  int largest_buffer = 0;
};
Queued QueuedOnPort(std::uint16_t port) {
  Queued q;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
    const std::uint16_t local = a.ss_family == AF_INET
                                    ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                                    : ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    if (local != port) continue;
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQ, &unsent) == 0) q.bytes += unsent;
    int buffer = 0;
    socklen_t blen = sizeof buffer;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &blen) == 0) {
      q.largest_buffer = std::max(q.largest_buffer, buffer);
    }
  }
  return q;
}

// 40 strangers each ask for a 1 MiB reply and never read it, against a reply budget of 8 MiB:
// 8 are answered, the others refused before their replies are made, so memory grows by what the
// budget allows and the kernel holds at most a fixed send buffer per connection; the host's own
// request is answered in full meanwhile.
TEST(HttpServerLimits, RepliesStrangersDoNotReadStayWithinTheBudget) {
  const std::string stranger = testing::StrangerHost();
  ASSERT_FALSE(stranger.empty()) << "this host needs an address off the loopback interface";
  constexpr std::size_t kReply = 1 << 20;
  HttpServerOptions o;
  o.max_reply_in_flight = 8 * kReply;
  o.max_reply_in_flight_per_peer = 8 * kReply;
  o.handler = [](HttpResponseWriter& w, HttpRequest&) { w.Write(std::string(kReply, 'r')); };
  IoRunner io(2);
  HttpServer server(io.io(), o);
  ASSERT_TRUE(server.Start("0.0.0.0:0").has_value());
  const std::string addr = "127.0.0.1:" + std::to_string(server.Port());
  const std::string kGet = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const std::int64_t before = StatusKiB("VmRSS:");
  std::vector<std::unique_ptr<testing::Peer>> held;
  int answered = 0;
  for (int i = 0; i < 40; ++i) {
    held.push_back(std::make_unique<testing::Peer>(addr, stranger));
    held.back()->Write(kGet);
    const std::string line = held.back()->ReadUntil("\r\n");
    if (line == "HTTP/1.1 200 OK\r\n") {
      ++answered;
    } else {
      EXPECT_TRUE(line.starts_with("HTTP/1.1 503 ")) << line;
    }
  }
  EXPECT_EQ(answered, 8);
  const std::int64_t growth_kib = StatusKiB("VmHWM:") - before;
  RecordProperty("peak_growth_kib", std::to_string(growth_kib));
  if (!test_support::kUnderSlowingSanitizer) {
    EXPECT_LT(growth_kib, 8 * 1024 + 12 * 1024) << "peak resident growth in KiB";
  }
  const Queued q = QueuedOnPort(server.Port());
  RecordProperty("queued_bytes", std::to_string(q.bytes));
  EXPECT_LE(q.largest_buffer, 128 * 1024);
  // Each answered connection holds its send buffer and at most a write begun under its limit.
  EXPECT_LE(q.bytes, 8 * (128 + 64) * 1024);
  testing::Peer host(addr);
  host.Write(kGet);
  EXPECT_EQ(host.ReadUntil("\r\n"), "HTTP/1.1 200 OK\r\n");
  host.ReadUntil("\r\n\r\n");
  EXPECT_EQ(host.Read(kReply).size(), kReply);
}

// Strangers who never read fill the reply budget; the operator off the loopback, whose request
// passes the server's guard (its token), is still answered, and one without it is not.
TEST(HttpServerLimits, TheTokenHolderIsAnsweredWhenStrangersFillTheReplyBudget) {
  const std::string stranger = testing::StrangerHost();
  ASSERT_FALSE(stranger.empty()) << "this host needs an address off the loopback interface";
  constexpr std::size_t kReply = 1 << 20;
  HttpServerOptions o;
  o.max_reply_in_flight = 2 * kReply;
  o.max_reply_in_flight_per_peer = 2 * kReply;
  o.handler = [](HttpResponseWriter& w, HttpRequest&) { w.Write(std::string(kReply, 'r')); };
  o.guard = std::make_shared<const HttpGuard>([](HttpResponseWriter& w, const HttpRequest& r) {
    if (r.Header("Authorization") == "Bearer op-token") return true;
    HttpError(w, "unauthorized", 401);
    return false;
  });
  IoRunner io(2);
  HttpServer server(io.io(), o);
  ASSERT_TRUE(server.Start("0.0.0.0:0").has_value());
  const std::string addr = "127.0.0.1:" + std::to_string(server.Port());
  const std::string kGet = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
  std::vector<std::unique_ptr<testing::Peer>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<testing::Peer>(addr, stranger));
    held.back()->Write(kGet);
    EXPECT_EQ(held.back()->ReadUntil("\r\n"), "HTTP/1.1 200 OK\r\n");
  }
  testing::Peer other(addr, stranger);
  other.Write(kGet);
  EXPECT_TRUE(other.ReadUntil("\r\n").starts_with("HTTP/1.1 503 "));
  testing::Peer op(addr, stranger);
  op.Write("GET /x HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer op-token\r\n\r\n");
  EXPECT_EQ(op.ReadUntil("\r\n"), "HTTP/1.1 200 OK\r\n");
  op.ReadUntil("\r\n\r\n");
  EXPECT_EQ(op.Read(kReply).size(), kReply);
}

TEST(HttpServerLimits, OnePeerCannotTakeTheWholeBudget) {
  HttpServerOptions o;
  o.max_body_in_flight = 8 << 20;
  o.max_body_in_flight_per_peer = 2 << 20;
  Served s(o);
  testing::Peer a(s.Addr()), b(s.Addr()), c(s.Addr());
  a.Write(Head(1 << 20));
  EXPECT_TRUE(a.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 100 Continue"));
  b.Write(Head(1 << 20));
  EXPECT_TRUE(b.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 100 Continue"));
  c.Write(Head(1));
  EXPECT_TRUE(c.ReadUntil("\r\n").starts_with("HTTP/1.1 503 ")) << "all peers share 127.0.0.1";
}

// The caps of one peer count one address, except that an IPv6 network hands each host a /64
// whose addresses it may use at will: they count as one peer. An IPv4 peer seen through an
// IPv6 socket is the IPv4 address it is.
TEST(HttpServerLimits, PeersAreAddressesAndIPv6PeersTheirSlash64) {
  struct Case {
    const char* a;
    const char* b;
    bool one_peer;
  };
  const Case kCases[] = {
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"2001:db8:1:2::5", "2001:db8:1:2:ffff:1:2:3", true},
      {"2001:db8:1:2::5", "2001:db8:1:3::5", false},
      {"::ffff:192.0.2.7", "192.0.2.7", true},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.8", false},
      {"::1", "::1", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(HttpPeerKey(c.a) == HttpPeerKey(c.b), c.one_peer);
  }
}

// A site or home line holds many /64s: they count together as well, under their /48.
TEST(HttpServerLimits, IPv6PeersCountUnderTheirNetworkToo) {
  struct Case {
    const char* a;
    const char* b;
    bool one_network;
  };
  const Case kCases[] = {
      {"2001:db8:1:2::5", "2001:db8:1:3::5", true},
      {"2001:db8:1:2::5", "2001:db8:1:ff00::5", true},
      {"2001:db8:1:2::5", "2001:db8:2:2::5", false},
      {"192.0.2.7", "192.0.2.8", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(HttpPeerNetwork(c.a) == HttpPeerNetwork(c.b), c.one_network);
  }
  EXPECT_EQ(HttpPeerNetwork("192.0.2.7"), HttpPeerKey("192.0.2.7"));
}

// Which connection gives its place to a newcomer first: one from the network holding the most
// places, and within one /48 one from the /64 holding the most, so that a host flooding from its
// /64 gives up its own places before the lone one of a neighbour in the same /48 (a provider's
// servers, each with its own /64, often share one); of those alike, the one giving longest.
TEST(HttpServerLimits, AConnectionOfThePeerHoldingTheMostGivesItsPlaceFirst) {
  const auto older = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const auto younger = older + std::chrono::seconds(1);
  struct Case {
    const char* name;
    HttpPlaceHolder a;
    HttpPlaceHolder b;
    bool a_first;
  };
  const Case kCases[] = {
      {"a network holding more, though younger", {10, 10, younger}, {3, 3, older}, true},
      {"the flooding /64 of a /48, though younger", {40, 39, younger}, {40, 1, older}, true},
      {"a neighbour's lone /64 in a flooded /48", {40, 1, older}, {40, 39, younger}, false},
      {"an IPv4 peer beside a /48 as large, spread over /64s", {10, 10, younger},
       {10, 8, older}, true},
      {"the older of one peer", {5, 5, older}, {5, 5, younger}, true},
      {"the younger of one peer", {5, 5, younger}, {5, 5, older}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HttpGivesPlaceBefore(c.a, c.b), c.a_first);
  }
}

TEST(HttpServerLimits, HeadsAndBodiesBelowTheFloorRateAreClosed) {
  HttpServerOptions o;
  o.min_bytes_per_sec = 1 << 20;
  o.slow_grace = std::chrono::milliseconds(300);
  Served s(o);
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case kCases[] = {
      {"no head at all", ""},
      {"half a head", "POST /x HTTP/1.1\r\nHost: h\r\n"},
      {"a tenth of a body", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n0123456789"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::Peer p(s.Addr());
    p.Write(c.sent);
    EXPECT_TRUE(p.SeesClose());
  }
  // A request sent whole is served.
  testing::Peer p(s.Addr());
  p.Write("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(p.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
  EXPECT_EQ(p.Read(4), "ok 0");
}

}  // namespace
}  // namespace net
