// Broadcast fan-out on loopback: one TcpServer holds N connections (default 10,000) and sends
// one 1 kB block a second to all of them through the per-connection queues. Prints the memory
// per connection, the CPU used while broadcasting and the delivery latency (p50/p99) from the
// Send2All call to the block's arrival at each peer. The peers run in a child process (the
// open-file limit holds one end of every connection per process), so the memory and CPU
// figures are the server's alone; the latency uses the machine-wide monotonic clock.
// Usage: tcp_fanout_bench [connections] [rounds]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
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
#include "foundation/gofmt.h"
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
  // One end of every connection in each process, plus room.
  const rlim_t want = static_cast<rlim_t>(n) + 1024;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min(lim.rlim_max, want);
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) std::perror("setrlimit");
  if (lim.rlim_cur < static_cast<rlim_t>(n) + 64) {
    std::fprintf(stderr, "open-file limit %llu is too low for %d connections\n",
                 static_cast<unsigned long long>(lim.rlim_cur), n);
    return 1;
  }

  // The listening socket exists before the fork; the child only dials it.
  asio::io_context probe;
  auto acc = net::ListenTcp(probe, "127.0.0.1:0");
  if (!acc) return 1;
  const std::uint16_t port = acc->local_endpoint().port();
  acc->close();
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  const auto start = Clock::now() + std::chrono::seconds(3);  // the child starts dialing then

  const pid_t child = fork();
  if (child == 0) {
    std::this_thread::sleep_until(start);
    net::IoRunner peers_io(2);
    Latencies lat;
    std::vector<std::shared_ptr<Peer>> peers;
    for (int i = 0; i < n; ++i) {
      auto peer = std::make_shared<Peer>(peers_io.io(), &lat);
      boost::system::error_code ec;
      peer->sock.connect(ep, ec);
      if (ec) {
        std::fprintf(stderr, "connect %d: %s\n", i, ec.message().c_str());
        _exit(1);
      }
      peer->Read();
      peers.push_back(std::move(peer));
    }
    const auto all = static_cast<std::int64_t>(n) * rounds;
    const auto deadline = Clock::now() + std::chrono::seconds(rounds + 90);
    while (lat.got.load() < all && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<std::int64_t> us;
    {
      std::lock_guard lock(lat.mu);
      us = lat.us;
    }
    std::sort(us.begin(), us.end());
    auto pct = [&](double q) {
      return us.empty() ? 0 : us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))];
    };
    std::printf("blocks delivered %zu of %lld\n", us.size(), static_cast<long long>(all));
    std::printf("latency from Send2All to arrival: p50 %lld us, p99 %lld us, max %lld us\n",
                static_cast<long long>(pct(0.50)), static_cast<long long>(pct(0.99)),
                static_cast<long long>(us.empty() ? 0 : us.back()));
    std::fflush(stdout);
    _exit(us.size() == static_cast<std::size_t>(all) ? 0 : 1);
  }

  net::SharedIo();  // the server's threads exist before the baseline
  auto srv = net::TcpServer::NewTcpServerEx("bench");
  srv->SetAddress(foundation::Sprintf("127.0.0.1:%d", port));
  srv->UseQueueSend = true;
  if (!srv->Start()) return 1;
  const long rss0 = RssKb();
  const auto accept_deadline = start + std::chrono::seconds(120);
  while (srv->GetOnlineCnt() < static_cast<std::uint32_t>(n)) {
    if (Clock::now() > accept_deadline) {
      std::fprintf(stderr, "only %u of %d connections accepted\n", srv->GetOnlineCnt(), n);
      kill(child, SIGKILL);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const long rss1 = RssKb();

  const double cpu0 = CpuSecs();
  const auto wall0 = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    std::this_thread::sleep_until(wall0 + std::chrono::seconds(r));
    std::vector<std::uint8_t> block(kBlock, 'x');
    const std::int64_t stamp = Clock::now().time_since_epoch().count();
    std::memcpy(block.data(), &stamp, sizeof stamp);
    srv->Send2All(net::MakeTcpBlock(std::move(block)));
  }
  std::this_thread::sleep_until(wall0 + std::chrono::seconds(rounds));
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  const double cpu = CpuSecs() - cpu0;
  int status = 0;
  waitpid(child, &status, 0);
  std::printf("connections %d, rounds %d\n", n, rounds);
  std::printf("server memory: %.1f KiB per connection (RSS %ld -> %ld KiB)\n",
              static_cast<double>(rss1 - rss0) / n, rss0, rss1);
  std::printf("server cpu: %.1f%% of one core over %.1f s of broadcasting\n",
              100.0 * cpu / wall, wall);
  srv->Stop();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
