#pragma once
// What the whole-program benches share: a command run as a whole process with its wall time,
// CPU time and peak memory from the kernel's own accounting, and the median of a series.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace wholerun {

struct Run {
  bool ok = false;  // started, and ended with exit status 0
  double wall_s = 0;
  double cpu_s = 0;  // user plus system
  double peak_mb = 0;  // only when measured through a peak file
};

// Runs argv (a path, no shell) with standard input, output and error on /dev/null; wait4 gives
// the child's times. Its peak resident memory is read only with a peak file: the command then
// runs under /usr/bin/time, which writes it there, because a spawned child's own peak starts
// from the memory of the process that spawned it.
inline Run RunQuiet(std::vector<std::string> args, const std::string& peak_file = "") {
  if (!peak_file.empty()) args.insert(args.begin(), {"/usr/bin/time", "-f", "%M", "-o", peak_file});
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Run r;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return r;
  int status = 0;
  rusage use{};
  if (::wait4(pid, &status, 0, &use) != pid) return r;
  r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto secs = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  r.cpu_s = secs(use.ru_utime) + secs(use.ru_stime);
  if (!peak_file.empty()) {
    double kb = 0;
    if (std::ifstream(peak_file) >> kb) r.peak_mb = kb / 1024.0;
  }
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// The converter under measure: the build's own, or the one HEMI2RINEX names (an older build
// kept for a before-and-after run in the same conditions).
inline std::string ProgramUnderTest() {
  const char* named = std::getenv("HEMI2RINEX");
  if (named != nullptr && *named != '\0') return named;
  return NRU_BIN_DIR "/hemi2rinex";
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 != 0 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// A generated hour of a full sky with this many epochs in the folder, made once (a marker names
// the count it was made for); empty when it cannot be made.
inline std::filesystem::path GeneratedHour(const std::filesystem::path& dir, int epochs) {
  std::filesystem::create_directories(dir);
  const std::filesystem::path bin = dir / "hour.bin";
  const std::filesystem::path done = dir / ("hour-" + std::to_string(epochs) + ".done");
  if (!std::filesystem::exists(done)) {
    const std::string cmd = "python3 " NRU_TEST_DATA_DIR "/hemi_gen/hemi_gen.py " + dir.string() +
                            " hour " + std::to_string(epochs);
    if (std::system(cmd.c_str()) != 0) return {};
    std::ofstream(done).put('\n');
  }
  return bin;
}

}  // namespace wholerun
