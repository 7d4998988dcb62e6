// The caster listener on loopback and the request parser alone.
// - BM_RoversIdentify: 10,000 rovers connect (at most 256 at once), send a request with a
//   credential, and read the accept line and the first data byte that the test processor sends
//   from its handshake; reports connections/s and the p50/p99 time from the start of the
//   connect to the first data byte.
// - BM_ParseClientRequest: one client request fed byte by byte and decoded, on one core.
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/io_runner.h"
#include "ntrip/gnss_caster.h"
#include "ntrip/ntrip_request.h"

namespace {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Both benchmarks use this text. Its Authorization header gives the handshake a non-empty AuthStr,
// without which every rover would be refused.
const std::string kRequest =
    "GET /RTCM32 HTTP/1.0\r\nUser-Agent: NTRIP bench/1.0\r\nAuthorization: Basic dTpw\r\n\r\n";
const std::string kReply = std::string(ntrip::kIcyOk) + "D";

class BenchProcessor : public ntrip::IGnssCasterProcessor {
 public:
  std::size_t MakeNtripCltRecvBuff() override { return 512; }
  std::size_t MakeNtripSvrRecvBuff() override { return 1024; }
  int OnNtripCltData(ntrip::GnssCasterConn&, const net::TcpBlock&, std::int64_t,
                     std::int64_t) override {
    return 0;
  }
  int OnNtripCltShake(ntrip::GnssCasterConn& c, ntrip::NtripRequest& req) override {
    if (req.AuthStr.empty()) return -1;
    c.SendBuffer(reply_);
    return 0;
  }
  int OnNtripSvrShake(ntrip::GnssCasterConn&, ntrip::NtripRequest&) override { return -1; }
  int OnNtripConnAccept(const asio::ip::tcp::socket&) override { return 1; }
  void OnNtripConnDisconnected(ntrip::GnssCasterConn&) override {}
  void OnNtripSvrData(ntrip::GnssCasterConn&, const net::TcpBlock&) override {}

 private:
  // Built once and sent to every rover, so no handshake pays for making the reply.
  net::TcpBlock reply_ = net::MakeTcpBlock(kReply);
};

// One rover: connect, write the request, read the reply; then the next rover of its slot.
struct Rovers {
  Rovers(asio::io_context& c, asio::ip::tcp::endpoint e, int n) : io(c), ep(e), total(n) {}
  asio::io_context& io;
  asio::ip::tcp::endpoint ep;
  int total;
  // Counts claims, not connections, and runs past total: with 256 slots and 10,000 finished
  // rovers, Next is called 10,256 times.
  std::atomic<int> started{0};
  // Counts failed rovers as well as good ones, since the benchmark waits for this to reach the
  // total.
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  std::mutex mu;
  std::vector<double> ttfb_us;

  void Next() {
    // fetch_add returns the old value, so exactly total calls get through however the handlers
    // interleave; a slot ends at its first refused claim.
    if (started.fetch_add(1) >= total) return;
    struct One {
      asio::ip::tcp::socket s;
      Clock::time_point t0;
      std::string buf;
    };
    // Each pending handler holds this shared pointer, which keeps the socket and the read buffer
    // alive until the rover finishes.
    auto one = std::make_shared<One>(One{asio::ip::tcp::socket(io), Clock::now(), {}});
    one->s.async_connect(ep, [this, one](const boost::system::error_code& ec) {
      if (ec) return Finish(false, *one);
      asio::async_write(one->s, asio::buffer(kRequest), [this, one](auto wec, std::size_t) {
        if (wec) return Finish(false, *one);
        // async_read completes when the buffer is full or on an error, so the size set here
        // decides how many bytes make a complete reply.
        one->buf.resize(kReply.size());
        asio::async_read(one->s, asio::buffer(one->buf), [this, one](auto rec, std::size_t) {
          if (!rec && one->buf == kReply) {
            const double us =
                std::chrono::duration<double, std::micro>(Clock::now() - one->t0).count();
            std::lock_guard l(mu);
            ttfb_us.push_back(us);
          }
          // Comes after the sample is stored, so once done reaches the total every latency is
          // already in ttfb_us. A wrong reply counts as failed and leaves no sample.
          Finish(!rec && one->buf == kReply, *one);
        });
      });
    });
  }
  template <class O>
  void Finish(bool ok, O& one) {
    boost::system::error_code ec;
    // The socket is closed before Next, so a slot never holds two connections; the error_code
    // overload keeps a close error from throwing in a handler.
    one.s.close(ec);
    if (!ok) ++failed;
    ++done;
    Next();
  }
};

void BM_RoversIdentify(benchmark::State& state) {
  constexpr int kRovers = 10000;
  constexpr int kInFlight = 256;
  net::IoRunner server_io(2);
  BenchProcessor proc;
  auto caster = ntrip::GnssCaster::Make(server_io.io());
  caster->SetProcessor(&proc);
  // Port 0 lets the system pick a free port, which is read back from ListenAddr after Open.
  caster->SetAddress("127.0.0.1:0");
  if (!caster->Open()) {
    state.SkipWithError("listen failed");
    return;
  }
  const std::string addr = caster->ListenAddr();
  const auto port = static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  double secs = 0;
  std::vector<double> lat;
  int failed = 0;
  for (auto _ : state) {
    net::IoRunner client_io(2);
    Rovers r{client_io.io(), {asio::ip::make_address("127.0.0.1"), port}, kRovers};
    const auto t0 = Clock::now();
    for (int i = 0; i < kInFlight; ++i) asio::post(client_io.io(), [&r] { r.Next(); });
    const auto deadline = t0 + std::chrono::seconds(120);
    while (r.done.load() < kRovers && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // The handlers point into r, which is destroyed before client_io because it is declared later,
    // so the runner is stopped while r still exists.
    client_io.Stop();
    std::lock_guard l(r.mu);
    lat = r.ttfb_us;
    // Rovers unfinished at the deadline count as failed: 9,990 done with 3 failures gives 3 + 10 =
    // 13.
    failed = r.failed.load() + (kRovers - r.done.load());
  }
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) {
    // With 10,000 samples p99 reads index 9,900; the min keeps the index inside a short list.
    return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, static_cast<std::size_t>(p * lat.size()))];
  };
  state.counters["connections_per_s"] = kRovers / secs;
  state.counters["ttfb_p50_us"] = pct(0.50);
  state.counters["ttfb_p99_us"] = pct(0.99);
  state.counters["failed"] = failed;
  caster->RequestDisconnectAll("bench end");
  caster->Close();
  caster->DetachProcessor();
}
// One iteration, because secs, lat and failed are overwritten by each pass. Real time, because
// this thread mostly sleeps while others do the work.
BENCHMARK(BM_RoversIdentify)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseClientRequest(benchmark::State& state) {
  for (auto _ : state) {
    ntrip::NtripRequest r;
    int res = 0;
    // Only the result of the last byte is kept.
    for (char c : kRequest) res = r.InputBuffer(static_cast<std::uint8_t>(c));
    benchmark::DoNotOptimize(res);
    benchmark::DoNotOptimize(r.DecodeHeader());
  }
  // An item is one whole request, not one byte.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseClientRequest);

}  // namespace

BENCHMARK_MAIN();
