// The whole program on a generated day of 1 Hz five-system data (86,400 epochs, about 90
// channels each, some 168 MB in and 516 MB of RINEX out), against the floor of writing the
// same output bytes with one open-append-close per epoch and against rtklib's convbin reading
// the same receiver format, each iteration running all three in turn so the ratios can be read
// off. Reports input MB/s, epochs/s, the program's peak resident memory and the three times.
// The day file is generated at run time into a temporary folder (python3 and the test-data
// generator, about a minute) and kept there for later runs. HEMI2RINEX names another build of
// the program to measure in its place.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "whole_run_util.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path& WorkDir() {
  static const fs::path dir = fs::temp_directory_path() / "hemi2rinex_day_bench";
  return dir;
}

// The generated day; empty when it cannot be made.
fs::path DayFile() { return wholerun::GeneratedHour(WorkDir(), 86400); }

// The output cut into what each epoch's write holds: the header goes with the first epoch.
std::vector<std::string> EpochPieces(const fs::path& obs) {
  std::ifstream in(obs, std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> pieces;
  std::size_t from = 0;
  std::size_t at = all.find("\n>");
  while (at != std::string::npos) {
    const std::size_t next = all.find("\n>", at + 1);
    const std::size_t end = next == std::string::npos ? all.size() : next + 1;
    pieces.push_back(all.substr(from, end - from));
    from = end;
    at = next;
  }
  return pieces;
}

// One open-append-close per epoch of the same bytes.
double AppendFloorSeconds(const std::vector<std::string>& pieces, const fs::path& out) {
  fs::remove(out);
  const auto start = Clock::now();
  for (const auto& p : pieces) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    const ssize_t n = ::write(fd, p.data(), p.size());
    ::close(fd);
    if (n != static_cast<ssize_t>(p.size())) return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ConvertDay(benchmark::State& state) {
  const fs::path day = DayFile();
  if (day.empty()) {
    state.SkipWithError("the day file could not be generated");
    return;
  }
  const double in_mb = static_cast<double>(fs::file_size(day)) / 1e6;
  const fs::path obs = WorkDir() / "day.obs";
  const fs::path floor_out = WorkDir() / "floor.obs";
  const std::string program = wholerun::ProgramUnderTest();
  double convert_s = 0, floor_s = 0, peer_s = 0, peak = 0, convert_cpu_s = 0, peer_cpu_s = 0;
  std::size_t epochs = 0;
  for (auto _ : state) {
    const wholerun::Run r =
        wholerun::RunQuiet({program, "-srcfile", day.string(), "-obsfile", obs.string()},
                           (WorkDir() / "peak_kb.txt").string());
    if (!r.ok) {
      state.SkipWithError("hemi2rinex failed");
      return;
    }
    state.SetIterationTime(r.wall_s);
    const auto pieces = EpochPieces(obs);
    const double f = AppendFloorSeconds(pieces, floor_out);
    if (f < 0) {
      state.SkipWithError("the floor's writes failed");
      return;
    }
    const wholerun::Run peer = wholerun::RunQuiet(
        {"convbin", "-r", "hemis", day.string(), "-o", (WorkDir() / "peer.obs").string()});
    if (!peer.ok) {
      state.SkipWithError("convbin failed");
      return;
    }
    convert_s += r.wall_s;
    floor_s += f;
    peer_s += peer.wall_s;
    convert_cpu_s += r.cpu_s;
    peer_cpu_s += peer.cpu_s;
    peak = std::max(peak, r.peak_mb);
    epochs = pieces.size();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["in_MB/s"] = in_mb * n / convert_s;
  state.counters["epochs/s"] = static_cast<double>(epochs) * n / convert_s;
  state.counters["peak_rss_MB"] = peak;
  state.counters["convert_s"] = convert_s / n;
  state.counters["floor_s"] = floor_s / n;
  state.counters["convert/floor"] = convert_s / floor_s;
  state.counters["peer_s"] = peer_s / n;
  state.counters["peer/convert"] = peer_s / convert_s;
  // CPU time (user and system), which a shared machine disturbs least.
  state.counters["convert_cpu_s"] = convert_cpu_s / n;
  state.counters["peer_cpu/convert_cpu"] = peer_cpu_s / convert_cpu_s;
  fs::remove(floor_out);
}
BENCHMARK(BM_ConvertDay)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
