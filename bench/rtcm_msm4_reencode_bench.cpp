// Speed of the MSM-to-MSM4 re-encoding plug-in on MSM7 input and on MSM4 input: 1200 epochs at
// 1 Hz of GPS, Galileo, QZSS and BeiDou (36 satellites, about 90 signals an epoch), fed in
// 1024-byte blocks on a thread of their own through framing, epochs, kept phase offsets and
// MSM4 encoding into an output link whose target counts the bytes. The MSM7 stream is generated; the MSM4 stream is the
// plug-in's own output for it, as a caster hands on a re-encoded stream. Reports epochs/s.
//
//   rtcm_msm4_reencode_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include <any>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/rinex/msm_stream.h"
#include "foundation/super_value.h"
#include "plugin/plug_loader.h"
#include "plugin/plugin_interfaces.h"
#include "rtcm/plg_rtcm_msm4.h"
#include "runtime/registry.h"

namespace {

constexpr int kEpochs = 1200;

// Keeps (or only counts) the bytes the plug-in sends.
class Sink : public runtime::Object, public plugin::IDispatchData {
 public:
  foundation::Status DispatchData(std::string_view, const std::any&, const std::any& data,
                                  const std::any&) override {
    if (const auto* b = std::any_cast<plugin::ByteBlock>(&data); b != nullptr && *b) {
      bytes += static_cast<std::int64_t>((*b)->size());
      if (keep) kept.insert(kept.end(), (*b)->begin(), (*b)->end());
    }
    return {};
  }
  std::atomic<std::int64_t> bytes{0};
  bool keep = false;
  std::vector<std::uint8_t> kept;
};

const bool kSinkRegistered = [] {
  (void)runtime::RegisterCreate("bench.msm4_reencode.sink", [] { return runtime::MakeOwner<Sink>(); });
  return true;
}();

struct Rig {
  std::shared_ptr<rtcm::PlgGnssRTCM2Msm4> plg;
  std::shared_ptr<Sink> sink;
};

Rig MakeRig() {
  static int round = 0;  // ids stay unique across repetitions
  const std::string id = "bench_reencode_" + std::to_string(round++);
  (void)plugin::ReloadPlugsJSONStr(
      R"([{"id":")" + id + R"(_sink","type":"bench.msm4_reencode.sink"},{"id":")" + id +
      R"(","type":"gnss.utils.rtcm.2msm4","conf":{"syncflag":1,"bd3-enable":1,"output":")" + id +
      R"(_sink"}}])");
  return {std::dynamic_pointer_cast<rtcm::PlgGnssRTCM2Msm4>(plugin::FindPluginByID(id)),
          std::dynamic_pointer_cast<Sink>(plugin::FindPluginByID(id + "_sink"))};
}

std::vector<plugin::ByteBlock> Blocks(const std::vector<std::uint8_t>& bytes) {
  std::vector<plugin::ByteBlock> out;
  for (std::size_t i = 0; i < bytes.size(); i += 1024) {
    const std::size_t n = std::min<std::size_t>(1024, bytes.size() - i);
    out.push_back(plugin::MakeByteBlock(
        std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(i),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(i + n))));
  }
  return out;
}

const std::vector<std::uint8_t>& Input(int kind) {
  static const std::vector<std::uint8_t> msm7 = [] {
    const std::vector<msmstream::SysPlan> plan = {
        {1077, 0, {2, 5, 9, 12, 13, 15, 17, 19, 21, 25, 29, 31}, {2, 15, 22}},
        {1097, 0, {3, 5, 8, 11, 13, 15, 24, 26, 30, 33}, {2, 14, 22}},
        {1117, 0, {1, 4}, {2, 15}},
        {1127, 14000, {6, 8, 11, 13, 14, 16, 19, 21, 23, 26, 30, 36}, {2, 14}}};
    return msmstream::Stream(200'000'000u, kEpochs, plan);
  }();
  static const std::vector<std::uint8_t> msm4 = [] {
    Rig rig = MakeRig();
    if (!rig.plg || !rig.sink) return std::vector<std::uint8_t>();
    rig.sink->keep = true;
    for (const auto& b : Blocks(msm7)) (void)rig.plg->DispatchData("", {}, std::any(b), {});
    (void)rig.plg->Close();
    return rig.sink->kept;
  }();
  return kind == 4 ? msm4 : msm7;
}

void BM_ReencodeToMsm4(benchmark::State& state) {
  const auto& bytes = Input(static_cast<int>(state.range(0)));
  if (bytes.empty()) {
    state.SkipWithError("no input stream");
    return;
  }
  const std::vector<plugin::ByteBlock> blocks = Blocks(bytes);
  std::int64_t out_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Rig rig = MakeRig();
    if (!rig.plg || !rig.sink) {
      state.SkipWithError("plug-in list not loaded");
      return;
    }
    state.ResumeTiming();
    // On a thread of its own, as on the worker pool: its allocations come from a heap of that
    // thread, which gives freed memory back to the system.
    std::jthread([&] {
      for (const auto& b : blocks) (void)rig.plg->DispatchData("", {}, std::any(b), {});
    }).join();
    state.PauseTiming();
    out_bytes += rig.sink->bytes.load();
    (void)rig.plg->Close();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size()) * state.iterations());
  state.counters["epochs/s"] = benchmark::Counter(
      static_cast<double>(kEpochs) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.counters["msm4_bytes"] =
      static_cast<double>(out_bytes) / static_cast<double>(state.iterations());
}
// The argument is the input's MSM kind; a fixed amount of work, so that whole runs compare.
BENCHMARK(BM_ReencodeToMsm4)
    ->Arg(7)
    ->Arg(4)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
