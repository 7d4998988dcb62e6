// Broadcast fan-out on loopback: one TcpServer holds N connections (default 10,000) and sends
// one 1 kB block a second to all of them through the per-connection queues. Prints the memory
// per connection, the CPU used while broadcasting and the delivery latency (p50/p99) from the
// Send2All call to the block's arrival at each peer. The peers run in this process on an
// io_context of their own, so memory and CPU include both ends of every connection.
// Usage: tcp_fanout_bench [connections] [rounds]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/io_runner.h"
#include "net/tcp_server.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlock = 1024;

long RssKb() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, rss = 0;
  f >> pages >> rss;
  return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

double CpuSecs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Latencies {
  std::mutex mu;
  std::vector<std::int64_t> us;
  std::atomic<std::int64_t> got{0};
};

// One peer: reads whole blocks and records how long each took since the stamp in its head.
struct Peer : std::enable_shared_from_this<Peer> {
  tcp::socket sock;
  std::array<char, kBlock> buf{};
  Latencies* lat;
  Peer(asio::io_context& io, Latencies* l) : sock(io), lat(l) {}
  void Read() {
    asio::async_read(sock, asio::buffer(buf),
                     [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                       if (ec) return;
                       std::int64_t sent_ns = 0;
                       std::memcpy(&sent_ns, self->buf.data(), sizeof sent_ns);
                       const auto now = Clock::now().time_since_epoch().count();
                       {
                         std::lock_guard lock(self->lat->mu);
                         self->lat->us.push_back((now - sent_ns) / 1000);
                       }
                       self->lat->got.fetch_add(1);
                       self->Read();
                     });
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4 * static_cast<rlim_t>(n) + 1024);
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) std::perror("setrlimit");

  net::SharedIo();  // the server's threads exist before the baseline
  net::IoRunner peers_io(2);
  const long rss0 = RssKb();

  auto srv = net::TcpServer::NewTcpServerEx("bench");
  srv->SetAddress("127.0.0.1:0");
  srv->UseQueueSend = true;
  if (!srv->Start()) return 1;
  const auto hp = net::SplitHostPort(srv->ListenAddr());
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), hp->second);

  Latencies lat;
  std::vector<std::shared_ptr<Peer>> peers;
  peers.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto p = std::make_shared<Peer>(peers_io.io(), &lat);
    boost::system::error_code ec;
    p->sock.connect(ep, ec);
    if (ec) {
      std::fprintf(stderr, "connect %d: %s\n", i, ec.message().c_str());
      return 1;
    }
    p->Read();
    peers.push_back(std::move(p));
  }
  while (srv->GetOnlineCnt() < static_cast<std::uint32_t>(n)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const long rss1 = RssKb();

  const double cpu0 = CpuSecs();
  const auto wall0 = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    const auto due = wall0 + std::chrono::seconds(r);
    std::this_thread::sleep_until(due);
    std::vector<std::uint8_t> block(kBlock, 'x');
    const std::int64_t stamp = Clock::now().time_since_epoch().count();
    std::memcpy(block.data(), &stamp, sizeof stamp);
    srv->Send2All(net::MakeTcpBlock(std::move(block)));
  }
  const auto all = static_cast<std::int64_t>(n) * rounds;
  while (lat.got.load() < all && Clock::now() - wall0 < std::chrono::seconds(rounds + 30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_until(wall0 + std::chrono::seconds(rounds));
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  const double cpu = CpuSecs() - cpu0;

  std::vector<std::int64_t> us;
  {
    std::lock_guard lock(lat.mu);
    us = lat.us;
  }
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) {
    return us.empty() ? 0 : us[std::min(us.size() - 1, static_cast<std::size_t>(p * us.size()))];
  };
  std::printf("connections %d, rounds %d, blocks delivered %zu of %lld\n", n, rounds, us.size(),
              static_cast<long long>(all));
  std::printf("memory: %.1f KiB per connection (both ends; RSS %ld -> %ld KiB)\n",
              static_cast<double>(rss1 - rss0) / n, rss0, rss1);
  std::printf("cpu: %.1f%% of one core over %.1f s of broadcasting (both ends)\n",
              100.0 * cpu / wall, wall);
  std::printf("latency from Send2All to arrival: p50 %lld us, p99 %lld us, max %lld us\n",
              static_cast<long long>(pct(0.50)), static_cast<long long>(pct(0.99)),
              static_cast<long long>(us.empty() ? 0 : us.back()));
  srv->Stop();
  peers_io.Stop();  // the peers' handlers have ended; their sockets close with them
  peers.clear();
  return us.size() == static_cast<std::size_t>(all) ? 0 : 1;
}
