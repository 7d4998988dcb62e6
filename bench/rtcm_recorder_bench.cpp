// The RTCM recorders and the message filter on a station stream of MSM4 epochs (GPS and
// Galileo messages of 12 satellites, a station frame every 10 s), fed in blocks the
// size of the argument. Throughput is input bytes per second of the feeding task; the cache
// recorder's iterations include queueing and appending every block to a file in /tmp, waited
// for at the end of the iteration.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/super_value.h"
#include "plugin/plugin_interfaces.h"
#include "rtcm/rtcm_filter.h"
#include "rtcm/rtcm_raw_cache_file.h"
#include "rtcm/rtcm_raw_file.h"
#include "runtime/workers.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Feeds one synthetic RTCM stream to two recorders and a filter and measures the input rate. Bits
// packs and frames the messages, Stream joins them once into a shared buffer, and FeedStream hands
// that buffer to a recorder in blocks, while the filter gets blocks copied beforehand. The cache
// recorder writes through a worker group, so its iterations end by waiting for that group before
// the files are removed.
class Bits {
 public:
  Bits& U(std::size_t n, std::uint64_t v) {
    bytes_.resize((pos_ + n + 7) / 8, 0);
    foundation::SetBitU64(bytes_, pos_, n, v);
    pos_ += n;
    return *this;
  }
  Bytes Framed() const {
    Bytes f = {0xD3, static_cast<std::uint8_t>(bytes_.size() >> 8),
               static_cast<std::uint8_t>(bytes_.size() & 0xFF)};
    f.insert(f.end(), bytes_.begin(), bytes_.end());
    // Taken while f holds just the header and payload; the CRC bytes are appended after it.
    const std::uint32_t crc = foundation::CRC24QBuf(f);
    f.push_back(static_cast<std::uint8_t>(crc >> 16));
    f.push_back(static_cast<std::uint8_t>(crc >> 8));
    f.push_back(static_cast<std::uint8_t>(crc));
    return f;
  }

 private:
  Bytes bytes_;
  std::size_t pos_ = 0;
};

// One signal on 12 satellites makes 12 cells and 973 bits, so the payload is 122 bytes and the
// frame 128.
Bytes Msm4(int msg, std::uint32_t tow_ms, bool more) {
  constexpr int kSats = 12;
  Bits w;
  w.U(12, static_cast<std::uint64_t>(msg)).U(12, 2003).U(30, tow_ms).U(1, more ? 1 : 0);
  w.U(3, 0).U(7, 0).U(2, 0).U(2, 0).U(1, 0).U(3, 0);
  // The top 12 bits select satellites 1 to 12, the second bit from the top selects signal 2, and
  // the 12-bit cell mask is all ones.
  w.U(64, 0xFFF0000000000000ull).U(32, 0x40000000u).U(kSats, (1u << kSats) - 1);
  for (int i = 0; i < kSats; ++i) w.U(8, 70 + i);
  for (int i = 0; i < kSats; ++i) w.U(10, 51);
  for (int i = 0; i < kSats; ++i) w.U(15, 100);
  for (int i = 0; i < kSats; ++i) w.U(22, 200);
  for (int i = 0; i < kSats; ++i) w.U(4, 8);
  for (int i = 0; i < kSats; ++i) w.U(1, 0);
  for (int i = 0; i < kSats; ++i) w.U(6, 45);
  return w.Framed();
}

// About 8 MiB of stream.
const Bytes& Stream() {
  static const Bytes s = [] {
    Bytes out;
    const std::uint32_t tow = (2 * 86400 + 10 * 3600) * 1000u;
    // The size is tested once per epoch, so the stream ends on a whole frame, a little over 8 MiB.
    // At 256 bytes an epoch plus 25 for each station frame, that is about nine hours of data.
    for (int i = 0; out.size() < (8u << 20); ++i) {
      const auto t = tow + static_cast<std::uint32_t>(i) * 1000u;
      // The first message announces another of the same epoch; the second closes it.
      for (const Bytes& f : {Msm4(1074, t, true), Msm4(1094, t, false)}) {
        out.insert(out.end(), f.begin(), f.end());
      }
      if (i % 10 == 0) {
        Bits st;
        // 152 bits, the length of a 1005 message, with everything after the number left zero.
        st.U(12, 1005).U(140, 0);
        const Bytes f = st.Framed();
        out.insert(out.end(), f.begin(), f.end());
      }
    }
    return out;
  }();
  return s;
}

// The process id keeps runs at the same time out of each other's folders.
std::filesystem::path BenchDir(const char* name) {
  const auto dir = std::filesystem::temp_directory_path() /
                   (std::string(name) + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// Blocks until a marker task posted to the group has run. This counts on the group running its
// tasks in order, so that earlier writes are done by then. The promise is shared because the task
// may still be inside set_value when the waiting side returns.
void Drain(const runtime::GroupKey& key) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  (void)runtime::DefaultWorkers().PostTaskFunc(key, [done] { done->set_value(); });
  fut.wait();
}

// The block size must be above 0, or the loop would not advance. The last block may be shorter.
// The 25-byte station frames shift the 128-byte ones, so blocks of 1024 bytes also cut through
// frames.
template <class Feed>
void FeedStream(benchmark::State& state, Feed&& feed) {
  const Bytes& s = Stream();
  const auto block = static_cast<std::size_t>(state.range(0));
  for (std::size_t at = 0; at < s.size(); at += block) {
    feed(std::span<const std::uint8_t>(s).subspan(at, std::min(block, s.size() - at)));
  }
}

// list_member is pasted into the JSON right after the file name, so it must be empty or begin with
// a comma.
void CacheRecorder(benchmark::State& state, const char* list_member) {
  (void)Stream();  // built outside the timing
  const auto dir = BenchDir("rtcm-cache-rec-bench");
  auto rec = rtcm::NewProjGNSSRTCMRawCacheFilePlug({});
  (void)rec->ReloadConf(*foundation::NewSVFromBuf(
      R"({"filename":")" + (dir / "#hh#.rtcm3").string() + "\"" + list_member +
      R"(,"write-cache-n":-1})"));
  for (auto _ : state) {
    FeedStream(state, [&](std::span<const std::uint8_t> b) { rec->ProcessBuffer(b); });
    rec->notifyClose();
    // Posted after notifyClose, so the marker stands behind what the recorder has queued by then;
    // removing the folder earlier could hit files still being written.
    Drain(runtime::GroupKey(rec->WriteGroup()));
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(Stream().size()));
  benchmark::DoNotOptimize(rec->WriteCnt());
}

void BM_CacheRecorderWholeBlocks(benchmark::State& state) { CacheRecorder(state, ""); }
void BM_CacheRecorderListedFrames(benchmark::State& state) {
  // Of the three message numbers in the stream, the list covers 1005 and 1074 but not 1094.
  CacheRecorder(state, R"(,"wl":"1005,1074~1077")");
}

void BM_OlderRecorder(benchmark::State& state) {
  (void)Stream();
  const auto dir = BenchDir("rtcm-raw-rec-bench");
  auto rec = rtcm::NewProjGNSSRTCMRawFilePlug((dir / "#hh#.rtcm3").string());
  for (auto _ : state) {
    FeedStream(state, [&](std::span<const std::uint8_t> b) { rec->ProcessBuffer(b); });
    // Closing is part of the timed work here; only the removal of the files is left out.
    rec->CloseCurrentFile();
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(Stream().size()));
}

// The filter's cost alone: its output link names no plug-in, so deliveries end at the link.
void BM_Filter(benchmark::State& state) {
  auto f = std::make_shared<rtcm::ProjGNSSRTCMFilterPlug>();
  (void)f->ReloadConf(*foundation::NewSVFromBuf(
      R"({"output":"none","bl":"1005","cache-rtcm-sync":1})"));
  // Copied into blocks ahead of the loop, so that the copying is not timed.
  std::vector<plugin::ByteBlock> blocks;
  const Bytes& s = Stream();
  const auto block = static_cast<std::size_t>(state.range(0));
  for (std::size_t at = 0; at < s.size(); at += block) {
    blocks.push_back(plugin::MakeByteBlock(
        Bytes(s.begin() + static_cast<std::ptrdiff_t>(at),
              s.begin() + static_cast<std::ptrdiff_t>(std::min(at + block, s.size())))));
  }
  // The same filter serves all iterations. As the stream ends on a whole frame, the next pass
  // starts at a frame boundary.
  for (auto _ : state) {
    for (const auto& b : blocks) (void)f->DispatchData("t", {}, std::any(b), {});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(s.size()));
}

// Without UseRealTime the rates rest on the CPU time of the feeding thread, so sleeping in Drain
// adds little. A pass takes 8193 blocks of 1024 bytes or 513 of 16384.
BENCHMARK(BM_CacheRecorderWholeBlocks)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheRecorderListedFrames)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OlderRecorder)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Filter)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
