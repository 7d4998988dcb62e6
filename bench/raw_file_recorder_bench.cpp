// The raw stream recorder taking 1 kB blocks from a hub topic and appending them to a
// time-named file through its 4096-byte buffer. A 1 Gbit/s stream is 125,000,000 bytes a
// second, so an iteration's 64 MiB is 0.537 s of such a stream: the CPU time of one iteration
// divided by 0.537 s is the share of a core the recorder needs to keep up. The file is removed
// between iterations outside the timing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <any>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/super_value.h"
#include "plugin/plg_raw_file.h"
#include "plugin/plugin_interfaces.h"
#include "runtime/hub.h"

namespace {

constexpr std::size_t kBlock = 1024;
constexpr int kBlocksPerIteration = 64 * 1024;

void BM_RecorderFromHub(benchmark::State& state) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("recorder-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto hub = runtime::NewSubscribeCenter();
  auto obj = plugin::CreatePlgRawFileFunc({});
  auto rec = std::dynamic_pointer_cast<plugin::PlgRawFile>(runtime::ObjectPtr(*obj));
  rec->SetPlugID("bench-recorder");
  (void)rec->ReloadConf(*foundation::NewSVFromBuf(
      R"({"filename":")" + (dir / "#yyyy##mm##dd##hh#.raw").string() + R"("})"));
  hub->SubscribeChannel("raw", std::any(std::string("rec")),
                        [rec](const std::any& s, const std::string& t, const std::any& id,
                              const std::any& d, const std::any& tag, bool& stop) {
                          return rec->OnInputSubscribeCallback(s, t, id, d, tag, stop);
                        });
  std::vector<plugin::ByteBlock> blocks;
  for (int i = 0; i < 64; ++i) {
    blocks.push_back(plugin::MakeByteBlock(std::vector<std::uint8_t>(kBlock, std::uint8_t(i))));
  }
  for (auto _ : state) {
    for (int i = 0; i < kBlocksPerIteration; ++i) {
      benchmark::DoNotOptimize(hub->DispatchData("raw", {}, std::any(blocks[i % 64]), {}));
    }
    rec->CloseCurrentFile();
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    state.ResumeTiming();
  }
  const double bytes = static_cast<double>(state.iterations()) * kBlocksPerIteration * kBlock;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RecorderFromHub)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
