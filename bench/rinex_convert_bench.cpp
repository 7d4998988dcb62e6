// Conversion speed of the converter plug-in on a generated hour of 1 Hz data over five systems
// (about 90 channels an epoch): raw bytes in 1024-byte blocks through framing, epochs, phase
// corrections and the RINEX writer to a file opened, appended and closed per epoch. Reports
// input MB/s, epochs/s and the process's peak resident memory. The file is generated into the
// build folder on first run (python3 and the test-data generator).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <any>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "foundation/gofmt.h"
#include "foundation/super_value.h"
#include "gnss/plg_gnss_quorvane.h"
#include "gnss/rinex_obs_writer.h"
#include "plugin/plugin_interfaces.h"
#include "runtime/registry.h"

namespace {

namespace fs = std::filesystem;

const fs::path& WorkDir() {
  static const fs::path dir = fs::temp_directory_path() / "rinex_convert_bench";
  return dir;
}

const std::vector<std::uint8_t>& HourFile() {
  static const std::vector<std::uint8_t> bytes = [] {
    fs::create_directories(WorkDir());
    const fs::path bin = WorkDir() / "hour.bin";
    if (!fs::exists(bin)) {
      const std::string cmd = "python3 " NRU_TEST_DATA_DIR "/hemi_gen/hemi_gen.py " +
                              WorkDir().string() + " hour";
      if (std::system(cmd.c_str()) != 0) return std::vector<std::uint8_t>();
    }
    std::ifstream in(bin, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), {});
  }();
  return bytes;
}

double PeakRssMb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

std::vector<plugin::ByteBlock> Blocks(const std::vector<std::uint8_t>& all) {
  std::vector<plugin::ByteBlock> blocks;
  for (std::size_t i = 0; i < all.size(); i += 1024) {
    const std::size_t n = std::min<std::size_t>(1024, all.size() - i);
    blocks.push_back(plugin::MakeByteBlock(
        std::vector<std::uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(i),
                                  all.begin() + static_cast<std::ptrdiff_t>(i + n))));
  }
  return blocks;
}

void BM_ConvertHour(benchmark::State& state) {
  const auto& bytes = HourFile();
  if (bytes.empty()) {
    state.SkipWithError("no generated hour file");
    return;
  }
  const auto blocks = Blocks(bytes);
  const fs::path out = WorkDir() / "hour.obs";
  std::int64_t epochs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(out);
    const std::any args[] = {std::string("bench")};
    auto obj = runtime::CreateInstance(gnss::PlgGnssQuorvane::kTypeKey, args);
    auto plg = std::dynamic_pointer_cast<gnss::PlgGnssQuorvane>(*obj);
    foundation::SuperValue conf = foundation::NewSVObject();
    (void)conf.JsonParserFromByte(foundation::Sprintf(
        R"({"syncflag": 1, "navisys-filter": "GRCEJ", "obs-file-fmt": %q})", out.string()));
    (void)plg->ReloadConf(conf);
    state.ResumeTiming();
    for (const auto& b : blocks) (void)plg->DispatchData("UZ-RAW", {}, std::any(b), {});
    (void)plg->DispatchData("UZ-RAW", {}, std::any(plugin::MakeByteBlock({})), {});
    state.PauseTiming();
    std::ifstream in(out);
    std::string line;
    std::int64_t n = 0;
    while (std::getline(in, line)) n += !line.empty() && line[0] == '>';
    epochs += n;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size()) * state.iterations());
  state.counters["epochs/s"] = benchmark::Counter(static_cast<double>(epochs),
                                                   benchmark::Counter::kIsRate);
  state.counters["epochs"] = static_cast<double>(epochs) / static_cast<double>(state.iterations());
  state.counters["peak_rss_MB"] = PeakRssMb();
}
BENCHMARK(BM_ConvertHour)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
