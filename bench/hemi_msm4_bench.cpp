// Speed of the Hemisphere-to-MSM4 plug-in on a generated hour of 1 Hz data over five systems
// (about 90 channels an epoch): raw bytes in 1024-byte blocks through framing, epochs, phase
// corrections, kept phase offsets and MSM4 encoding into an output link whose target counts the
// bytes. Reports input MB/s, epochs/s and MSM4 bytes out. The file is generated into the temp
// folder on first run (python3 and the test-data generator).
#include <benchmark/benchmark.h>

#include <any>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "foundation/super_value.h"
#include "plugin/plug_loader.h"
#include "plugin/plugin_interfaces.h"
#include "rtcm/plg_hemi_msm4.h"
#include "runtime/registry.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::uint8_t>& HourFile() {
  static const std::vector<std::uint8_t> bytes = [] {
    const fs::path dir = fs::temp_directory_path() / "hemi_msm4_bench";
    fs::create_directories(dir);
    const fs::path bin = dir / "hour.bin";
    if (!fs::exists(bin)) {
      const std::string cmd =
          "python3 " NRU_TEST_DATA_DIR "/hemi_gen/hemi_gen.py " + dir.string() + " hour";
      if (std::system(cmd.c_str()) != 0) return std::vector<std::uint8_t>();
    }
    std::ifstream in(bin, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), {});
  }();
  return bytes;
}

// Counts the bytes the plug-in sends.
class CountSink : public runtime::Object, public plugin::IDispatchData {
 public:
  foundation::Status DispatchData(std::string_view, const std::any&, const std::any& data,
                                  const std::any&) override {
    if (const auto* b = std::any_cast<plugin::ByteBlock>(&data); b != nullptr && *b) {
      bytes += static_cast<std::int64_t>((*b)->size());
    }
    return {};
  }
  std::atomic<std::int64_t> bytes{0};
};

const bool kSinkRegistered = [] {
  (void)runtime::RegisterCreate("bench.hemi_msm4.sink", [] { return runtime::MakeOwner<CountSink>(); });
  return true;
}();

void BM_Hemi2Msm4Hour(benchmark::State& state) {
  const auto& bytes = HourFile();
  if (bytes.empty()) {
    state.SkipWithError("no generated hour file");
    return;
  }
  std::vector<plugin::ByteBlock> blocks;
  for (std::size_t i = 0; i < bytes.size(); i += 1024) {
    const std::size_t n = std::min<std::size_t>(1024, bytes.size() - i);
    blocks.push_back(plugin::MakeByteBlock(
        std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(i),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(i + n))));
  }
  std::int64_t out_bytes = 0;
  static int round = 0;  // ids stay unique across repetitions
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = "bench_msm4_" + std::to_string(round++);
    (void)plugin::ReloadPlugsJSONStr(
        R"([{"id":")" + id + R"(_sink","type":"bench.hemi_msm4.sink"},{"id":")" + id +
        R"(","type":"gnss.utils.hemi.2rtcm","conf":{"syncflag":1,"bd3-enable":1,"output":")" +
        id + R"(_sink"}}])");
    auto plg = std::dynamic_pointer_cast<rtcm::PlgGnssHemi2RTCM>(plugin::FindPluginByID(id));
    auto sink = std::dynamic_pointer_cast<CountSink>(plugin::FindPluginByID(id + "_sink"));
    if (!plg || !sink) {
      state.SkipWithError("plug-in list not loaded");
      return;
    }
    state.ResumeTiming();
    for (const auto& b : blocks) (void)plg->DispatchData("", {}, std::any(b), {});
    state.PauseTiming();
    out_bytes += sink->bytes.load();
    (void)plg->Close();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size()) * state.iterations());
  // The generated hour holds 3600 epochs.
  state.counters["epochs/s"] = benchmark::Counter(3600.0 * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
  state.counters["msm4_bytes"] =
      static_cast<double>(out_bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Hemi2Msm4Hour)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
