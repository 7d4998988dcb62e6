// RTCM 3 framing speed with CRC-24Q, in MB/s of input on one core, and heap allocations per
// frame in the steady state. Inputs: an hour of a realistic 1 Hz stream (MSM7 of GPS, GLONASS,
// Galileo and BeiDou each epoch, synthesised here with valid CRCs and sizes of real MSM7
// messages) and 8 MB of random bytes. Arguments: the block size handed to InputBlockBuf, or 0
// for one InputBuf call per byte.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <span>
#include <vector>

#include "foundation/bytes.h"
#include "rtcm/rtcm3_raw_buf.h"

namespace {

std::atomic<std::uint64_t> g_allocs{0};

// Out of line, so that the compiler does not pair the replaced operators with malloc and free.
[[gnu::noinline]] void* Take(std::size_t n) { return std::malloc(n == 0 ? 1 : n); }
[[gnu::noinline]] void Give(void* p) { std::free(p); }

}  // namespace

// Counts every heap allocation of the process, so the benchmark can report them per frame.
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = Take(n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { Give(p); }
void operator delete(void* p, std::size_t) noexcept { Give(p); }

namespace {

// MSM7 size: 169 header bits, the cell mask, 36 bits per satellite and 80 per cell.
std::vector<std::uint8_t> Msm7Frame(std::mt19937& rng, int msg, int sats, int sigs,
                                    std::uint32_t tow_ms) {
  const std::size_t bits = 169 + sats * sigs + 36 * sats + 80 * sats * sigs;
  std::vector<std::uint8_t> f(3 + (bits + 7) / 8 + 3);
  for (std::size_t i = 3; i < f.size() - 3; ++i) f[i] = static_cast<std::uint8_t>(rng());
  const std::size_t len = f.size() - 6;
  f[0] = 0xD3;
  f[1] = static_cast<std::uint8_t>(len >> 8);
  f[2] = static_cast<std::uint8_t>(len);
  foundation::SetBitU64(f, 24, 12, static_cast<std::uint64_t>(msg));
  foundation::SetBitU64(f, 36, 12, 2003);
  foundation::SetBitU64(f, 48, 30, tow_ms);
  const std::uint32_t crc = foundation::CRC24QBuf(std::span(f).first(len + 3));
  foundation::SetBitU64(f, (len + 3) * 8, 24, crc);
  return f;
}

const std::vector<std::uint8_t>& RealisticHour() {
  static const std::vector<std::uint8_t> s = [] {
    std::mt19937 rng(1);
    std::vector<std::uint8_t> out;
    for (std::uint32_t sec = 0; sec < 3600; ++sec) {
      const std::uint32_t tow = (200000 + sec) * 1000;
      for (auto [msg, sats] : {std::pair{1077, 11}, {1087, 8}, {1097, 9}, {1127, 14}}) {
        const auto f = Msm7Frame(rng, msg, sats, 2, tow);
        out.insert(out.end(), f.begin(), f.end());
      }
    }
    return out;
  }();
  return s;
}

const std::vector<std::uint8_t>& RandomBytes() {
  static const std::vector<std::uint8_t> s = [] {
    std::mt19937 rng(2);
    std::vector<std::uint8_t> out(8u << 20);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
  }();
  return s;
}

void Run(benchmark::State& state, const std::vector<std::uint8_t>& s) {
  rtcm::Rtcm3RawBuf d("bench");
  d.OutputWarning = false;
  std::uint64_t frames = 0;
  d.OnRtcmBuf = [&](const rtcm::FrameBlock& f) {
    benchmark::DoNotOptimize(f.data());
    ++frames;
  };
  const auto block = static_cast<std::size_t>(state.range(0));
  auto pass = [&] {
    if (block == 0) {
      for (std::uint8_t b : s) benchmark::DoNotOptimize(d.InputBuf(b));
    } else {
      for (std::size_t i = 0; i < s.size(); i += block) {
        d.InputBlockBuf(std::span(s).subspan(i, std::min(block, s.size() - i)));
      }
    }
  };
  pass();  // warm-up, not counted: the steady state is what matters
  frames = 0;
  const std::uint64_t allocs_before = g_allocs.load();
  for (auto _ : state) pass();
  const std::uint64_t allocs = g_allocs.load() - allocs_before;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
  state.counters["frames/pass"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
  state.counters["allocs/frame"] = frames == 0 ? static_cast<double>(allocs)
                                               : static_cast<double>(allocs) / static_cast<double>(frames);
}

void BM_RealisticHour(benchmark::State& state) { Run(state, RealisticHour()); }
void BM_RandomBytes(benchmark::State& state) { Run(state, RandomBytes()); }

BENCHMARK(BM_RealisticHour)->Arg(0)->Arg(1460)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomBytes)->Arg(0)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
