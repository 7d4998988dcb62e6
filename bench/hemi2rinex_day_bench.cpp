// The whole program on a generated day of 1 Hz five-system data (86,400 epochs, about 90
// channels each, some 168 MB in and 516 MB of RINEX out), against the floor of writing the
// same output bytes with one open-append-close per epoch, measured in the same run so the
// ratio can be read off. Reports input MB/s, epochs/s, the program's peak resident memory and
// both times. The day file is generated at run time into a temporary folder (python3 and the
// test-data generator, about a minute) and kept there for later runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path& WorkDir() {
  static const fs::path dir = fs::temp_directory_path() / "hemi2rinex_day_bench";
  return dir;
}

// The generated day; empty when it cannot be made.
fs::path DayFile() {
  fs::create_directories(WorkDir());
  const fs::path bin = WorkDir() / "hour.bin";
  const fs::path done = WorkDir() / "day.done";
  if (!fs::exists(done)) {
    const std::string cmd =
        "python3 " NRU_TEST_DATA_DIR "/hemi_gen/hemi_gen.py " + WorkDir().string() + " hour 86400";
    if (std::system(cmd.c_str()) != 0) return {};
    std::ofstream(done).put('\n');
  }
  return bin;
}

struct ChildRun {
  bool ok = false;
  double seconds = 0;
  double peak_rss_mb = 0;
};

// /usr/bin/time writes the program's peak resident set here. The program is run under it
// because a child's own rusage starts from the memory of the process that spawned it.
fs::path PeakFile() { return WorkDir() / "peak_kb.txt"; }

ChildRun RunProgram(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/time", "-f", "%M", "-o", PeakFile().string()});
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ChildRun r;
  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return r;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::ifstream peak(PeakFile());
  double kb = 0;
  if (peak >> kb) r.peak_rss_mb = kb / 1024.0;
  return r;
}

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
  const std::string program = NRU_BIN_DIR "/hemi2rinex";
  double convert_s = 0, floor_s = 0, peak = 0;
  std::size_t epochs = 0;
  for (auto _ : state) {
    const ChildRun r = RunProgram({program, "-srcfile", day.string(), "-obsfile", obs.string()});
    if (!r.ok) {
      state.SkipWithError("hemi2rinex failed");
      return;
    }
    state.SetIterationTime(r.seconds);
    const auto pieces = EpochPieces(obs);
    const double f = AppendFloorSeconds(pieces, floor_out);
    if (f < 0) {
      state.SkipWithError("the floor's writes failed");
      return;
    }
    convert_s += r.seconds;
    floor_s += f;
    peak = std::max(peak, r.peak_rss_mb);
    epochs = pieces.size();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["in_MB/s"] = in_mb * n / convert_s;
  state.counters["epochs/s"] = static_cast<double>(epochs) * n / convert_s;
  state.counters["peak_rss_MB"] = peak;
  state.counters["convert_s"] = convert_s / n;
  state.counters["floor_s"] = floor_s / n;
  state.counters["convert/floor"] = convert_s / floor_s;
  fs::remove(floor_out);
}
BENCHMARK(BM_ConvertDay)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
