// Loopback load on the caster gateway, run by hand: many rovers on many mount points, each
// served by the topic handler from the gateway's own hub, one upload per mount point sending a
// block once a second, and the latency from each block's upload to its arrival at every rover
// (p50/p99/max), the gateway process's CPU and its memory per rover.
//
//   gw_load_bench [--rovers N] [--mounts M] [--secs S] [--block BYTES] [--file RECORDED.rtcm3]
//
// The gateway runs as a child process (this program in "serve" mode) so that its CPU and memory
// are its own. Everything stays on 127.0.0.1, and the run ends by itself after the given seconds.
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
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/super_value.h"
#include "load_bench_util.h"
#include "gateway/plg_caster_gw.h"
#include "plugin/plug_loader.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Defaults for a run without arguments. The value "ours" for caster starts this program's gateway;
// any other value starts str2str.
struct Options {
  std::string caster = "ours";
  int rovers = 1000;
  int mounts = 1;
  int secs = 10;
  std::size_t block = 1024;
  std::string file;
};

// Send and arrival times are both taken from this clock in the same process, so their difference
// is a true latency that clock adjustments do not disturb.
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// ---- the caster child ---------------------------------------------------------------------

int Serve(const std::string& addr) {
  // The signals are blocked before the plug-ins load, so threads started from here on inherit the
  // mask and a stop request stays pending for sigwait. Otherwise SIGTERM would end the process
  // before the second plug-in list is handed over.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const auto r = plugin::ReloadPlugsJSONStr(
      R"([{"id":"bench-gw","type":"ntrip.caster.gw","conf":{"addr":")" + addr +
      R"(","sourcetable":{"default-mp-plugin":"bench-topic"}}},
          {"id":"bench-topic","type":"ntrip.caster.gw.mp.src","conf":{"default-ex":"bench-gw"}}])");
  // Both entries must load: the gateway names the topic plug-in as its default handler, and that
  // plug-in names the gateway in turn.
  if (r.count != 2) {
    std::fprintf(stderr, "gateway: the plug-in list did not load\n");
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  (void)plugin::ReloadPlugsJSONStr(R"([{"id":"bench-topic","type":"NONE"},{"id":"bench-gw","type":"NONE"}])");
  return 0;
}

// Owns one child process, from the constructor's spawn to the destructor's SIGTERM and wait. A
// copy would signal and wait for the same process again, so keep it behind a single owner.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    // The pointers refer into args, which is held by value and outlives the spawn call. The
    // closing null marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only standard output is discarded, which keeps the report clear; the child's error messages
    // still reach the terminal.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 0x0001, 0);
    // posix_spawn does not search PATH, so the first argument must be a usable path. On failure
    // the pid becomes -1, which stops the destructor from signalling anything.
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }
  pid_t Pid() const { return pid_; }

  double CpuSecs() const { return loadbench::ProcCpuSecs(pid_); }
  long StatusKb(const char* key) const { return loadbench::ProcStatusKb(pid_, key); }

 private:
  pid_t pid_ = -1;
};

// ---- rovers --------------------------------------------------------------------------------

using loadbench::Uploads;

// One receiving connection. Only one read is outstanding at a time, so its handlers never overlap
// and the plain fields need no lock. The exception is next, which is atomic because Load polls it
// from the main thread. The latencies may be read only once the io threads have been joined.
struct Rover : std::enable_shared_from_this<Rover> {
  Rover(asio::io_context& io, Uploads& u, int mount, std::size_t block)
      : sock(io), up(u), mp(mount), blk(block) {}
  tcp::socket sock;
  Uploads& up;
  int mp;
  std::size_t blk;
  bool started = false;  // past the reply and its line ends
  std::uint64_t got = 0;
  std::atomic<int> next{0};
  std::vector<std::int64_t> lat_ns;
  std::array<char, 8192> buf{};

  // The handler holds a shared pointer, so the rover and its buffer live as long as a read is
  // pending. An error or a closed connection ends the chain.
  void Read() {
    sock.async_read_some(asio::buffer(buf), [self = shared_from_this()](auto ec, std::size_t n) {
      if (ec) return;
      self->Take(std::string_view(self->buf.data(), n));
      self->Read();
    });
  }
  void Take(std::string_view bytes) {
    if (!started) {
      // Blocks never begin with CR or LF: what the reply left over is skipped.
      const auto p = bytes.find_first_not_of("\r\n");
      if (p == std::string_view::npos) return;
      bytes.remove_prefix(p);
      started = true;
    }
    got += bytes.size();
    const std::int64_t now = NowNs();
    int k = next.load();
    // Arrival is judged by byte count, not content. With 1,024-byte blocks and 2,500 bytes
    // received, blocks 0 and 1 are complete (1,024 and 2,048) and block 2 is not (3,072). One read
    // may complete several blocks, which then share the same arrival time.
    while (k < up.per && got >= (static_cast<std::uint64_t>(k) + 1) * blk) {
      const std::int64_t sent = up.At(mp, k).load();
      if (sent > 0) lat_ns.push_back(now - sent);
      next.store(++k);
    }
  }
};

bool Handshake(tcp::socket& s, const std::string& request) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(request), ec);
  if (ec) return false;
  // "ICY 200 OK" and its line end; any further line end is skipped with the data.
  std::string head;
  char c = 0;
  // Reading one byte at a time ensures that no data after the reply is swallowed here. A reply
  // that has not matched within 64 bytes counts as a refusal.
  while (head.size() < 64 && !head.ends_with("ICY 200 OK\r\n")) {
    if (asio::read(s, asio::buffer(&c, 1), ec) != 1) return false;
    head += c;
  }
  return head.ends_with("ICY 200 OK\r\n");
}

// A file that cannot be opened gives an empty string, which Load reports as unreadable.
std::string RecordedBytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Block k of a mount point: a slice of the recording (cycling), or generated bytes; the first
// byte is never CR or LF.
std::string Block(const std::string& recording, std::size_t size, int mount, int k) {
  std::string b(size, '\0');
  if (!recording.empty()) {
    // With a 5,000-byte recording and 1,024-byte blocks, block 5 starts at 5,120 % 5,000 = 120 and
    // wraps round at the end. All mount points send the same slices.
    const std::size_t start = (static_cast<std::size_t>(k) * size) % recording.size();
    for (std::size_t i = 0; i < size; ++i) b[i] = recording[(start + i) % recording.size()];
  } else {
    // The seed depends only on mount and block number, so runs are repeatable; mount 2, block 3
    // starts from 15,841. The top byte is used because the low bits of such a generator repeat
    // quickly.
    std::uint32_t x = static_cast<std::uint32_t>(mount * 7919 + k);
    for (auto& ch : b) {
      x = x * 1103515245u + 12345u;
      ch = static_cast<char>(x >> 24);
    }
  }
  // Rover::Take strips leading line ends, so a first block starting with one would be counted a
  // byte short and every later block would seem to arrive late.
  if (b[0] == '\r' || b[0] == '\n') b[0] = static_cast<char>(0xD3);
  return b;
}

// Binding to port 0 lets the system choose. The acceptor closes on return, which frees the port
// for the child to bind.
std::uint16_t FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Gives a starting child about five seconds to listen: 200 tries, 25 ms apart. The socket is
// closed before each try so that connect opens a fresh one instead of reusing one that failed.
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

// Runs one measurement: start the caster, connect rovers and uploads, send the blocks on schedule,
// wait for stragglers, then report. Returns 0 on a finished run, even with refused or short
// rovers, which appear in the output instead.
int Load(const Options& o, const char* self) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // Each rover needs a descriptor at both ends. The limit is raised before the spawn because the
  // child inherits it.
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
        std::vector<std::string>{self, "serve", "127.0.0.1:" + std::to_string(port)});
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
    // The probe shows that the caster is up before its idle memory is read, and closes with this
    // block.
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
  // Sockets are added in mount order, since the send loop uses the mount number as the index.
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

  const int blocks = o.secs;
  Uploads up(o.mounts, blocks);
  std::vector<std::shared_ptr<Rover>> rovers;
  int refused = 0;
  for (int i = 0; i < o.rovers; ++i) {
    // Rovers are dealt out in turn: with 3 mounts, rover 4 goes to MP1.
    const int m = i % o.mounts;
    auto r = std::make_shared<Rover>(io, up, m, o.block);
    boost::system::error_code ec;
    r->sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec || !Handshake(r->sock, "GET /MP" + std::to_string(m) +
                                      " HTTP/1.0\r\nUser-Agent: NTRIP bench\r\n\r\n")) {
      ++refused;
      continue;
    }
    rovers.push_back(r);
  }
  if (ours && !open_uploads()) return 1;
  // Read after the uploads are open too, so the memory per rover includes a share of those
  // connections.
  const long rss_rovers = caster->StatusKb("VmRSS:");
  // The reads are queued before the threads start, because io.run returns at once when it has no
  // work.
  for (auto& r : rovers) r->Read();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });

  const std::string recording = o.file.empty() ? std::string() : RecordedBytes(o.file);
  if (!o.file.empty() && recording.empty()) {
    std::fprintf(stderr, "cannot read %s\n", o.file.c_str());
    // Pending reads would keep the threads running, and their destructors wait for them, so the
    // context is stopped before returning.
    io.stop();
    return 1;
  }
  // CPU and wall time start together here, leaving the connection phase out of the load figure.
  const double cpu0 = caster->CpuSecs();
  const auto t0 = Clock::now();
  // Each mount point sends once a second; the mount points are spread over the second.
  for (int k = 0; k < blocks; ++k) {
    for (int m = 0; m < o.mounts; ++m) {
      // Times are counted from t0, so a late send does not shift the later ones. With 4 mounts,
      // block 2 of mount 3 is due at 2.75 s. The long long factor keeps the product from
      // overflowing at large mount numbers.
      std::this_thread::sleep_until(t0 + std::chrono::seconds(k) +
                                    std::chrono::microseconds(1'000'000LL * m / o.mounts));
      const std::string b = Block(recording, o.block, m, k);
      // The stamp must be stored before the write, or a fast rover could find none and drop its
      // sample. A failed write is not reported here; the missing bytes leave rovers short.
      up.At(m, k).store(NowNs());
      boost::system::error_code ec;
      asio::write(uploads[static_cast<std::size_t>(m)], asio::buffer(b), ec);
    }
  }
  // Room for the last block to arrive everywhere.
  const auto drain_end = Clock::now() + std::chrono::seconds(3);
  // Ends early once all connected rovers have every block; refused ones are not in the list and
  // cannot hold it up.
  while (Clock::now() < drain_end) {
    bool all = true;
    for (auto& r : rovers) all = all && r->next >= blocks;
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = caster->CpuSecs() - cpu0;
  const long hwm = caster->StatusKb("VmHWM:");
  io.stop();
  // Destroying the threads joins them, after which the latencies can be read without a lock.
  threads.clear();

  std::vector<std::int64_t> all;
  std::size_t short_rovers = 0;
  for (auto& r : rovers) {
    all.insert(all.end(), r->lat_ns.begin(), r->lat_ns.end());
    if (r->next < blocks) ++short_rovers;
  }
  std::sort(all.begin(), all.end());
  // Takes the sample at the rounded-down position p * (n - 1) of the sorted list and converts
  // nanoseconds to milliseconds. For 1,000 samples, p99 is index 989 and p50 index 499.
  auto pct = [&](double p) {
    if (all.empty()) return 0.0;
    return static_cast<double>(all[static_cast<std::size_t>(p * static_cast<double>(all.size() - 1))]) / 1e6;
  };
  std::printf(
      "caster=%s rovers=%zu refused=%d mounts=%d blocks=%d block=%zuB samples=%zu short_rovers=%zu\n"
      "latency_ms p50=%.3f p99=%.3f max=%.3f\n"
      "caster_cpu=%.1f%% of one core over %.1f s; rss idle=%ld kB with rovers=%ld kB peak=%ld kB; "
      "per rover=%.1f kB\n",
      o.caster.c_str(), rovers.size(), refused, o.mounts, blocks, o.block, all.size(), short_rovers,
      pct(0.5), pct(0.99), all.empty() ? 0.0 : static_cast<double>(all.back()) / 1e6,
      100.0 * cpu / wall, wall, rss_idle, rss_rovers, hwm,
      rovers.empty() ? 0.0 : static_cast<double>(rss_rovers - rss_idle) / static_cast<double>(rovers.size()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The child's entry point, checked first because "serve" is not an option pair.
  if (argc >= 3 && std::string(argv[1]) == "serve") return Serve(argv[2]);
  Options o;
  // Options are read as name and value pairs; a last word without a value is not looked at. Mounts
  // and seconds are raised to at least 1, as mounts is used as a divisor.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--caster") o.caster = v;
    else if (k == "--rovers") o.rovers = std::stoi(v);
    else if (k == "--mounts") o.mounts = std::max(1, std::stoi(v));
    else if (k == "--secs") o.secs = std::max(1, std::stoi(v));
    else if (k == "--block") o.block = static_cast<std::size_t>(std::stoul(v));
    else if (k == "--file") o.file = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  // The spawn needs a real path, which argv[0] may not be. readlink adds no terminator, so the
  // buffer is zeroed and its last byte held back.
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return 1;
  return Load(o, self);
}
