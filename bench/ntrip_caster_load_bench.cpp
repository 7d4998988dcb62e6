// Loopback load on a caster, run by hand: many rovers on one or more mount points, one upload
// per mount point sending a block once a second, and the latency from each block's upload to
// its arrival at every rover (p50/p99/max), the caster process's CPU and its memory per rover.
// Arrival is the kernel's receive time stamp of the rover socket (SO_TIMESTAMPNS), so the
// figure is the caster's and not the time this program's own threads take to get round
// thousands of sockets; that read time is printed beside it ("read_ms").
//
//   ntrip_caster_load_bench [--caster ours|str2str|both] [--rovers N] [--mounts M] [--secs S]
//                           [--block BYTES] [--per-sec N] [--file RECORDED.rtcm3]
//                           [--hub-workers N] [--idle-rovers N] [--pairs P] [--read-every-us U]
//
// --read-every-us sets how often at most our caster reads a source (its ConfigReadEvery; 0: as
// bytes come).
// --idle-rovers N adds N rovers on mount point 0 that are admitted and never read a byte
// (strangers holding their sockets): the figures above stay those of the reading rovers, whose
// every byte is checked against what was sent ("bad_rovers" counts those that got a wrong or
// misplaced byte), and the run prints how many of the idle ones the caster closed and its peak
// memory (VmHWM). The descriptor limit is raised to the hard limit first; ask for no more idle
// rovers than it allows twice over (this program and the caster each hold one per rover).
// Their receive buffers are asked to be --idle-rcvbuf bytes (4096 unless set; 0: the kernel's
// default): on loopback a stranger's receive buffer counts against this host's TCP memory
// beside the caster's own, and ten thousand default ones reach the kernel's hard limit
// (tcp_mem), after which every TCP send of the host waits, the readers' included.
//
// --caster both runs ours and str2str in turn, P pairs (default 3), and prints each run and,
// per pair, ours over str2str for the median latency and the CPU per delivered megabyte:
// ratios taken side by side hold on a shared machine whose speed drifts between runs.
//
// --per-sec sends N blocks a second per mount point (a 1 MB/s source: --block 1024 --per-sec
// 1000; a correction stream of 10 KB/s: --per-sec 10). The caster's CPU is also given per
// megabyte delivered to all rovers together, the figure to hold beside str2str's.
//
// The caster runs as a child process so that its CPU and memory are its own: "ours" is this
// program in "serve" mode (the plain caster plug-in on 127.0.0.1), "str2str" is Debian's
// rtklib as `str2str -in tcpsvr://:UP -out ntripc://:PORT/MP0` (one mount point; its upload is
// raw TCP). With --file the uploads replay the recorded file in blocks, cycling. Everything
// stays on 127.0.0.1, and the run ends by itself after the given seconds.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/super_value.h"
#include "load_bench_util.h"
#include "ntrip/plg_ntrip_caster.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Threads reading the rovers' sockets, each with its own io_context: with one poll set for
// all rovers, the caster's sending threads would queue on its lock to wake the reader, which
// a real rover on its own machine never makes them do.
constexpr int kRoverThreads = 8;

struct Options {
  std::string caster = "ours";
  int rovers = 1000;
  int mounts = 1;
  int secs = 10;
  std::size_t block = 1024;
  int per_sec = 1;
  std::string file;
  int hub_workers = 0;  // 0: the caster's own setting
  int idle_rovers = 0;
  int pairs = 3;
  int read_every_us = -1;  // -1: the caster's own setting
  int idle_rcvbuf = 4096;
};

// What one run measured, for the pairs of --caster both.
struct RunFigures {
  double p50_ms = 0, p99_ms = 0, cpu_ms_per_mb = 0;
};

// Wall-clock nanoseconds: the kernel's receive stamps are on this clock.
std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// ---- the caster child ---------------------------------------------------------------------

int Serve(const std::string& addr, int hub_workers, int read_every_us) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto plug = std::make_shared<ntrip::PlgNtripCaster>();
  plug->SetPlugID("bench-caster");
  if (hub_workers > 0) plug->GetSubscriber()->ConfigASyncTaskMaxWorkNum(hub_workers);
  if (auto st = plug->ReloadConf(
          foundation::NewSVObjectFromBufIfErrThenNew(R"({"addr":")" + addr + "\"}"));
      !st) {
    std::fprintf(stderr, "caster: %s\n", st.error().Text().c_str());
    return 1;
  }
  if (read_every_us >= 0) plug->Caster()->ConfigReadEvery(std::chrono::microseconds(read_every_us));
  int sig = 0;
  sigwait(&set, &sig);
  (void)plug->Close();
  return 0;
}

class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 0x0001, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", 0x0001, 0);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // Asked to end, then killed when it has not ended within 2 s.
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st = 0;
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
  }
  pid_t Pid() const { return pid_; }

  double CpuSecs() const { return loadbench::ProcCpuSecs(pid_); }
  long StatusKb(const char* key) const { return loadbench::ProcStatusKb(pid_, key); }
  long OpenFds() const {
    std::error_code ec;
    const std::filesystem::directory_iterator dir("/proc/" + std::to_string(pid_) + "/fd", ec);
    if (ec) return -1;
    return std::distance(dir, std::filesystem::directory_iterator());
  }

 private:
  pid_t pid_ = -1;
};

// ---- rovers --------------------------------------------------------------------------------

using loadbench::Uploads;

struct Rover : std::enable_shared_from_this<Rover> {
  Rover(asio::io_context& io, Uploads& u, int mount, std::size_t block, const std::string& sent)
      : sock(io), up(u), mp(mount), blk(block), stream(sent) {}
  tcp::socket sock;
  Uploads& up;
  int mp;
  std::size_t blk;
  const std::string& stream;          // every byte its mount point's upload sends, in order
  std::atomic<bool> bad{false};       // a byte differed from the stream at its place
  bool started = false;  // past the reply and its line ends
  std::atomic<std::uint64_t> got{0};  // read by the sampler while the rover reads
  std::atomic<bool> closed{false};    // the caster closed the connection
  std::atomic<int> next{0};
  std::vector<std::int64_t> lat_ns;   // upload to arrival in the rover's socket
  std::vector<int> lat_k;             // the block of each
  std::vector<std::int64_t> read_ns;  // upload to this program's read
  std::array<char, 8192> buf{};

  // Asks the kernel to stamp each received segment; the read returns the stamp of the last.
  void StampArrivals() {
    const int on = 1;
    setsockopt(sock.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
  }
  void Read() {
    sock.async_wait(tcp::socket::wait_read, [self = shared_from_this()](auto ec) {
      if (ec) return;
      if (!self->Drain()) {
        self->closed.store(true);
        return;
      }
      self->Read();
    });
  }
  // Reads what is there; false once the caster closed the connection.
  bool Drain() {
    while (true) {
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(timespec))];
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = ctrl;
      m.msg_controllen = sizeof(ctrl);
      const ssize_t n = ::recvmsg(sock.native_handle(), &m, MSG_DONTWAIT);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      const std::int64_t read_at = NowNs();
      std::int64_t arrived = read_at;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts{};
          std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
          arrived = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
        }
      }
      Take(std::string_view(buf.data(), static_cast<std::size_t>(n)), arrived, read_at);
    }
  }
  void Take(std::string_view bytes, std::int64_t arrived, std::int64_t read_at) {
    if (!started) {
      // Blocks never begin with CR or LF: what the reply left over is skipped.
      const auto p = bytes.find_first_not_of("\r\n");
      if (p == std::string_view::npos) return;
      bytes.remove_prefix(p);
      started = true;
    }
    const std::uint64_t at = got.load();
    if (at + bytes.size() > stream.size() ||
        std::memcmp(stream.data() + at, bytes.data(), bytes.size()) != 0) {
      bad.store(true);
    }
    const std::uint64_t have = got.fetch_add(bytes.size()) + bytes.size();
    int k = next.load();
    while (k < up.per && have >= (static_cast<std::uint64_t>(k) + 1) * blk) {
      const std::int64_t sent = up.At(mp, k).load();
      if (sent > 0) {
        lat_ns.push_back(arrived - sent);
        lat_k.push_back(k);
        read_ns.push_back(read_at - sent);
      }
      next.store(++k);
    }
  }
};

bool Handshake(tcp::socket& s, const std::string& request) {
  // A caster that takes no more rovers may leave them unanswered: give up after 2 s.
  const timeval limit{.tv_sec = 2, .tv_usec = 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  boost::system::error_code ec;
  asio::write(s, asio::buffer(request), ec);
  if (ec) return false;
  // "ICY 200 OK" and its line end; any further line end is skipped with the data.
  std::string head;
  char c = 0;
  // Plain recv: it gives up at the time-out, where the library's read would wait on.
  while (head.size() < 64 && !head.ends_with("ICY 200 OK\r\n")) {
    if (::recv(s.native_handle(), &c, 1, 0) != 1) return false;
    head += c;
  }
  return head.ends_with("ICY 200 OK\r\n");
}

// A caster that stops accepting lets its backlog fill, and a plain connect would then wait for
// minutes: give up after 2 s.
bool TimedConnect(tcp::socket& s, std::uint16_t port) {
  boost::system::error_code ec;
  s.open(tcp::v4(), ec);
  if (ec) return false;
  const timeval limit{.tv_sec = 2, .tv_usec = 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  return ::connect(s.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == 0;
}

std::string RecordedBytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Block k of a mount point: a slice of the recording (cycling), or generated bytes; the first
// byte is never CR or LF.
std::string Block(const std::string& recording, std::size_t size, int mount, int k) {
  std::string b(size, '\0');
  if (!recording.empty()) {
    const std::size_t start = (static_cast<std::size_t>(k) * size) % recording.size();
    for (std::size_t i = 0; i < size; ++i) b[i] = recording[(start + i) % recording.size()];
  } else {
    std::uint32_t x = static_cast<std::uint32_t>(mount * 7919 + k);
    for (auto& ch : b) {
      x = x * 1103515245u + 12345u;
      ch = static_cast<char>(x >> 24);
    }
  }
  if (b[0] == '\r' || b[0] == '\n') b[0] = static_cast<char>(0xD3);
  return b;
}

std::uint16_t FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

bool ConnectRetry(tcp::socket& s, std::uint16_t port) {
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  for (int i = 0; i < 200; ++i) {
    boost::system::error_code ec;
    s.close(ec);
    s.connect(ep, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

int Load(const Options& o, const char* self, RunFigures* figures) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  const bool ours = o.caster == "ours";
  if (!ours && o.mounts != 1) {
    std::fprintf(stderr, "str2str serves one mount point per process: use --mounts 1\n");
    return 2;
  }
  const std::uint16_t port = FreePort(), up_port = FreePort();
  std::unique_ptr<Child> caster;
  if (ours) {
    caster = std::make_unique<Child>(
        std::vector<std::string>{self, "serve", "127.0.0.1:" + std::to_string(port),
                                 std::to_string(o.hub_workers), std::to_string(o.read_every_us)});
  } else {
    caster = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/str2str", "-in", "tcpsvr://:" + std::to_string(up_port), "-out",
        "ntripc://:" + std::to_string(port) + "/MP0"});
  }
  if (caster->Pid() <= 0) {
    std::fprintf(stderr, "cannot start the caster\n");
    return 1;
  }
  asio::io_context io;
  {
    tcp::socket probe(io);
    if (!ConnectRetry(probe, port)) {
      std::fprintf(stderr, "caster does not listen\n");
      return 1;
    }
  }
  const long rss_idle = caster->StatusKb("VmRSS:");

  // Uploads first for the rtklib caster, whose rovers need its input open; ours takes rovers
  // of mount points without a server.
  std::vector<tcp::socket> uploads;
  auto open_uploads = [&] {
    for (int m = 0; m < o.mounts; ++m) {
      tcp::socket s(io);
      if (ours) {
        if (!ConnectRetry(s, port) ||
            !Handshake(s, "SOURCE pw /MP" + std::to_string(m) + "\r\nSource-Agent: NTRIP bench\r\n\r\n")) {
          std::fprintf(stderr, "upload %d refused\n", m);
          return false;
        }
      } else if (!ConnectRetry(s, up_port)) {
        std::fprintf(stderr, "str2str input does not listen\n");
        return false;
      }
      uploads.push_back(std::move(s));
    }
    return true;
  };
  if (!ours && !open_uploads()) return 1;

  const int blocks = o.secs * o.per_sec;
  Uploads up(o.mounts, blocks);
  const std::string recording = o.file.empty() ? std::string() : RecordedBytes(o.file);
  if (!o.file.empty() && recording.empty()) {
    std::fprintf(stderr, "cannot read %s\n", o.file.c_str());
    return 1;
  }
  // Each mount point's whole stream, for the rovers to check every byte against.
  std::vector<std::string> streams(static_cast<std::size_t>(o.mounts));
  for (int m = 0; m < o.mounts; ++m) {
    for (int k = 0; k < blocks; ++k) streams[static_cast<std::size_t>(m)] += Block(recording, o.block, m, k);
  }
  std::vector<std::unique_ptr<asio::io_context>> readers;
  for (int t = 0; t < kRoverThreads; ++t) readers.push_back(std::make_unique<asio::io_context>());
  std::vector<std::shared_ptr<Rover>> rovers;
  int refused = 0;
  // A caster that takes no more rovers leaves each further one waiting out the 2 s limits: after
  // a run of refusals the rest are counted refused without trying, so the run stays bounded.
  constexpr int kRefusedRun = 8;
  int refused_run = 0;
  for (int i = 0; i < o.rovers; ++i) {
    const int m = i % o.mounts;
    if (refused_run >= kRefusedRun) {
      ++refused;
      continue;
    }
    auto r = std::make_shared<Rover>(*readers[static_cast<std::size_t>(i % kRoverThreads)], up,
                                     m, o.block, streams[static_cast<std::size_t>(m)]);
    if (!TimedConnect(r->sock, port) || !Handshake(r->sock, "GET /MP" + std::to_string(m) +
                                      " HTTP/1.0\r\nUser-Agent: NTRIP bench\r\n\r\n")) {
      ++refused;
      ++refused_run;
      continue;
    }
    refused_run = 0;
    r->StampArrivals();
    rovers.push_back(r);
  }
  // Rovers that are admitted and never read: their sockets are only held.
  std::vector<tcp::socket> idle;
  int idle_refused = 0;
  for (int i = 0; i < o.idle_rovers && idle_refused < kRefusedRun; ++i) {
    tcp::socket s(io);
    if (!TimedConnect(s, port)) {
      ++idle_refused;
      continue;
    }
    // A stranger's receive buffer sits on its own host; here it would count against this
    // host's TCP memory with the caster's own buffers (--idle-rcvbuf 0: the kernel's default).
    if (o.idle_rcvbuf > 0) {
      setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &o.idle_rcvbuf, sizeof o.idle_rcvbuf);
    }
    if (!Handshake(s, "GET /MP0 HTTP/1.0\r\nUser-Agent: NTRIP bench\r\n\r\n")) {
      ++idle_refused;
      continue;
    }
    idle.push_back(std::move(s));
  }
  if (ours && !open_uploads()) return 1;
  const long rss_rovers = caster->StatusKb("VmRSS:");
  const long caster_fds = caster->OpenFds();
  for (auto& r : rovers) r->Read();
  std::vector<std::jthread> threads;
  auto stop_readers = [&] {
    for (auto& r : readers) r->stop();
  };
  for (auto& r : readers) threads.emplace_back([&r] { r->run(); });

  const double cpu0 = caster->CpuSecs();
  const auto t0 = Clock::now();
  // A caster that closes rovers does less work for the bytes it still delivers, so its CPU per
  // delivered megabyte over the whole run is not the same load as one that keeps them all.
  // The sampler keeps the caster's CPU and the bytes delivered as of the last 50 ms sample at
  // which no rover had been closed yet: the figure over that stretch compares like with like.
  struct Clean {
    double cpu = 0, delivered = 0, secs = 0;
  };
  std::mutex clean_mu;
  Clean clean;
  std::atomic<bool> sampling{true};
  std::jthread sampler([&] {
    while (sampling.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const double cpu_now = caster->CpuSecs();
      double d = 0;
      bool any_closed = false;
      for (auto& r : rovers) {
        any_closed = any_closed || r->closed.load();
        d += static_cast<double>(r->got.load());
      }
      if (any_closed) return;
      std::lock_guard lk(clean_mu);
      clean = {cpu_now - cpu0, d,
               std::chrono::duration<double>(Clock::now() - t0).count()};
    }
  });
  // Each mount point sends per_sec blocks a second; the mount points are spread over each
  // period.
  const auto period = std::chrono::microseconds(1'000'000LL / o.per_sec);
  for (int k = 0; k < blocks; ++k) {
    for (int m = 0; m < o.mounts; ++m) {
      std::this_thread::sleep_until(t0 + period * k + period * m / o.mounts);
      const std::string_view b =
          std::string_view(streams[static_cast<std::size_t>(m)]).substr(static_cast<std::size_t>(k) * o.block, o.block);
      up.At(m, k).store(NowNs());
      boost::system::error_code ec;
      asio::write(uploads[static_cast<std::size_t>(m)], asio::buffer(b), ec);
    }
  }
  // Room for the last block to arrive everywhere.
  const auto drain_end = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < drain_end) {
    bool all = true;
    for (auto& r : rovers) all = all && r->next >= blocks;
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = caster->CpuSecs() - cpu0;
  const long hwm = caster->StatusKb("VmHWM:");
  sampling.store(false);
  sampler.join();
  stop_readers();
  threads.clear();

  // The end of the stream never reaches a rover whose window is shut: the caster's open
  // descriptors tell how many it let go.
  const long caster_fds_end = caster->OpenFds();
  std::vector<std::int64_t> all, reads;
  std::size_t short_rovers = 0, closed = 0, bad = 0;
  // The worst latency of the blocks sent in each second of the run: when the delays came.
  std::vector<double> worst_by_sec(static_cast<std::size_t>(o.secs), 0.0);
  for (auto& r : rovers) {
    for (std::size_t i = 0; i < r->lat_ns.size(); ++i) {
      const auto sec = static_cast<std::size_t>(r->lat_k[i] / o.per_sec);
      if (sec < worst_by_sec.size()) {
        worst_by_sec[sec] = std::max(worst_by_sec[sec], static_cast<double>(r->lat_ns[i]) / 1e6);
      }
    }
  }
  std::string by_sec;
  for (const double w : worst_by_sec) by_sec += " " + std::to_string(static_cast<long>(w));
  double delivered = 0;
  for (auto& r : rovers) {
    delivered += static_cast<double>(r->got.load());
    if (r->closed.load()) ++closed;
    if (r->bad.load()) ++bad;
    all.insert(all.end(), r->lat_ns.begin(), r->lat_ns.end());
    reads.insert(reads.end(), r->read_ns.begin(), r->read_ns.end());
    if (r->next < blocks) ++short_rovers;
  }
  double per_min = 0, per_max = 0;
  if (!rovers.empty()) {
    per_min = per_max = static_cast<double>(rovers.front()->got.load());
    for (auto& r : rovers) {
      per_min = std::min(per_min, static_cast<double>(r->got.load()));
      per_max = std::max(per_max, static_cast<double>(r->got.load()));
    }
  }
  std::sort(all.begin(), all.end());
  std::sort(reads.begin(), reads.end());
  auto pct_of = [](const std::vector<std::int64_t>& v, double p) {
    if (v.empty()) return 0.0;
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    return static_cast<double>(v[at]) / 1e6;
  };
  auto pct = [&](double p) { return pct_of(all, p); };
  std::printf(
      "caster=%s rovers=%zu refused=%d mounts=%d blocks=%d block=%zuB samples=%zu short_rovers=%zu\n"
      "latency_ms p50=%.3f p99=%.3f max=%.3f (arrival in the rover's socket)\n"
      "read_ms p50=%.3f p99=%.3f (read by this program's %d threads)\n"
      "caster_cpu=%.1f%% of one core over %.1f s; rss idle=%ld kB with rovers=%ld kB peak=%ld kB; "
      "per rover=%.1f kB\n"
      "delivered=%.1f MB of %.1f MB sent to all rovers; per rover min=%.3f max=%.3f MB; "
      "closed_rovers=%zu; cpu_ms_per_delivered_MB=%.2f\n"
      "before any rover closed: %.1f s, %.1f MB delivered, cpu_ms_per_delivered_MB=%.2f\n"
      "worst latency_ms of the blocks sent in each second:%s\n"
      "bad_rovers=%zu idle_rovers=%zu (refused %d) caster_descriptors=%ld at the start, %ld at the "
      "end\n",
      o.caster.c_str(), rovers.size(), refused, o.mounts, blocks, o.block, all.size(), short_rovers,
      pct(0.5), pct(0.99), all.empty() ? 0.0 : static_cast<double>(all.back()) / 1e6,
      pct_of(reads, 0.5), pct_of(reads, 0.99), kRoverThreads,
      100.0 * cpu / wall, wall, rss_idle, rss_rovers, hwm,
      rovers.empty() ? 0.0 : static_cast<double>(rss_rovers - rss_idle) / static_cast<double>(rovers.size()),
      delivered / 1e6,
      static_cast<double>(rovers.size()) * static_cast<double>(blocks) *
          static_cast<double>(o.block) / 1e6,
      per_min / 1e6, per_max / 1e6, closed,
      delivered > 0 ? 1000.0 * cpu / (delivered / 1e6) : 0.0, clean.secs, clean.delivered / 1e6,
      clean.delivered > 0 ? 1000.0 * clean.cpu / (clean.delivered / 1e6) : 0.0, by_sec.c_str(), bad,
      idle.size(), idle_refused, caster_fds, caster_fds_end);
  std::fflush(stdout);
  if (figures != nullptr) {
    *figures = {pct(0.5), pct(0.99),
                clean.delivered > 0 ? 1000.0 * clean.cpu / (clean.delivered / 1e6) : 0.0};
  }
  return 0;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Ours and str2str in turn, pair by pair, with the ratios of each pair.
int Pairs(Options o, const char* self) {
  std::vector<double> lat_ratio, cpu_ratio;
  for (int p = 1; p <= o.pairs; ++p) {
    RunFigures ours, peer;
    o.caster = "ours";
    if (const int rc = Load(o, self, &ours); rc != 0) return rc;
    o.caster = "str2str";
    if (const int rc = Load(o, self, &peer); rc != 0) return rc;
    const double lat = peer.p50_ms > 0 ? ours.p50_ms / peer.p50_ms : 0;
    const double cpu = peer.cpu_ms_per_mb > 0 ? ours.cpu_ms_per_mb / peer.cpu_ms_per_mb : 0;
    lat_ratio.push_back(lat);
    cpu_ratio.push_back(cpu);
    std::printf("pair %d: ours/str2str latency p50 %.2f (%.3f / %.3f ms), p99 %.3f / %.3f ms, "
                "cpu per delivered MB %.2f (%.2f / %.2f ms)\n",
                p, lat, ours.p50_ms, peer.p50_ms, ours.p99_ms, peer.p99_ms, cpu,
                ours.cpu_ms_per_mb, peer.cpu_ms_per_mb);
    std::fflush(stdout);
  }
  std::printf("median of %d pairs: ours/str2str latency p50 %.2f, cpu per delivered MB %.2f\n",
              o.pairs, Median(lat_ratio), Median(cpu_ratio));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "serve") {
    return Serve(argv[2], argc >= 4 ? std::atoi(argv[3]) : 0, argc >= 5 ? std::atoi(argv[4]) : -1);
  }
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--caster") o.caster = v;
    else if (k == "--rovers") o.rovers = std::stoi(v);
    else if (k == "--mounts") o.mounts = std::max(1, std::stoi(v));
    else if (k == "--secs") o.secs = std::max(1, std::stoi(v));
    else if (k == "--block") o.block = static_cast<std::size_t>(std::stoul(v));
    else if (k == "--per-sec") o.per_sec = std::max(1, std::stoi(v));
    else if (k == "--file") o.file = v;
    else if (k == "--hub-workers") o.hub_workers = std::stoi(v);
    else if (k == "--idle-rovers") o.idle_rovers = std::max(0, std::stoi(v));
    else if (k == "--pairs") o.pairs = std::max(1, std::stoi(v));
    else if (k == "--read-every-us") o.read_every_us = std::stoi(v);
    else if (k == "--idle-rcvbuf") o.idle_rcvbuf = std::stoi(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return 1;
  if (o.caster == "both") return Pairs(o, self);
  return Load(o, self, nullptr);
}
