// A whole conversion as a user runs it, `hemi2rinex -srcfile LOG -obsfile o.obs`, on a log of
// the size a receiver records in half an hour (1,653 epochs of about 90 channels, 3.2 MB),
// against rtklib's convbin reading the same receiver format, against `cp` of the same file
// (the floor of starting a process and moving those bytes) and against `output_floor`, a
// program that calls only the C library, starts, writes as many bytes as the program's output
// holds from memory in 256 KiB writes and ends: the floor under any converter of this log into
// this file. The four commands run in turn, round after round, so that a machine whose speed
// drifts slows all four alike; the medians and the median of the ratios of each round are
// printed. Each command runs under /usr/bin/time, which reports its peak memory and adds the
// same small start to all four.
//
//   build/bin/hemi2rinex_log_bench [ROUNDS (15)] [LOG]
//
// HEMI2RINEX names another build of the program to measure in its place. The ratios are given
// in wall time and in CPU time (user and system): on a shared machine the CPU time is the one
// that other work disturbs least.
//
// Without LOG the log is generated (python3 and the test-data generator, a few seconds) into a
// temporary folder and kept there for later runs.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "whole_run_util.h"

namespace {

namespace fs = std::filesystem;

const fs::path& WorkDir() {
  static const fs::path dir = fs::temp_directory_path() / "hemi2rinex_log_bench";
  return dir;
}

fs::path GeneratedLog() { return wholerun::GeneratedHour(WorkDir(), 1653); }

struct Series {
  Series(const char* n, std::vector<std::string> a) : name(n), args(std::move(a)) {}

  const char* name;
  std::vector<std::string> args;
  std::vector<double> wall, cpu, peak;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  const fs::path log = argc > 2 ? fs::path(argv[2]) : GeneratedLog();
  if (rounds < 1 || log.empty() || !fs::exists(log)) {
    std::fprintf(stderr, "usage: %s [ROUNDS] [LOG] (the log could not be made or found)\n",
                 argv[0]);
    return 2;
  }
  const fs::path out = WorkDir();
  fs::create_directories(out);
  Series runs[] = {
      {"hemi2rinex", {wholerun::ProgramUnderTest(), "-srcfile", log, "-obsfile", out / "o.obs"}},
      {"convbin", {"convbin", "-r", "hemis", log, "-o", out / "peer.obs"}},
      {"cp", {"cp", log, out / "copy.bin"}},
      {"write output", {NRU_BIN_DIR "/output_floor", out / "floor.obs", "0"}},
  };
  // One round of each first: the files are in the page cache and the programs' pages mapped;
  // the program's output of that round sets how many bytes the floor writes.
  if (!wholerun::RunQuiet(runs[0].args).ok) {
    std::fprintf(stderr, "%s failed\n", runs[0].name);
    return 1;
  }
  runs[3].args.back() = std::to_string(fs::file_size(out / "o.obs"));
  for (auto& s : runs) (void)wholerun::RunQuiet(s.args);
  std::vector<double> peer_over_ours, ours_over_copy, peer_over_ours_cpu, ours_over_copy_cpu;
  std::vector<double> floor_over_copy, floor_over_copy_cpu;
  for (int i = 0; i < rounds; ++i) {
    for (auto& s : runs) {
      const wholerun::Run r = wholerun::RunQuiet(s.args, (out / "peak_kb.txt").string());
      if (!r.ok) {
        std::fprintf(stderr, "%s failed (round %d)\n", s.name, i + 1);
        return 1;
      }
      s.wall.push_back(r.wall_s);
      s.cpu.push_back(r.cpu_s);
      s.peak.push_back(r.peak_mb);
    }
    peer_over_ours.push_back(runs[1].wall.back() / runs[0].wall.back());
    ours_over_copy.push_back(runs[0].wall.back() / runs[2].wall.back());
    peer_over_ours_cpu.push_back(runs[1].cpu.back() / runs[0].cpu.back());
    ours_over_copy_cpu.push_back(runs[0].cpu.back() / runs[2].cpu.back());
    floor_over_copy.push_back(runs[3].wall.back() / runs[2].wall.back());
    floor_over_copy_cpu.push_back(runs[3].cpu.back() / runs[2].cpu.back());
  }
  std::printf("%s: %.2f MB, %d rounds in turn; medians\n", log.c_str(),
              static_cast<double>(fs::file_size(log)) / 1e6, rounds);
  std::printf("%-12s %10s %10s %10s\n", "", "wall ms", "cpu ms", "peak MB");
  for (const auto& s : runs) {
    std::printf("%-12s %10.2f %10.2f %10.1f\n", s.name, 1e3 * wholerun::Median(s.wall),
                1e3 * wholerun::Median(s.cpu), wholerun::Median(s.peak));
  }
  std::printf("%s\n", runs[0].args.front().c_str());
  std::printf("medians of the rounds' ratios   wall    cpu\n");
  std::printf("convbin / hemi2rinex          %6.2f %6.2f\n", wholerun::Median(peer_over_ours),
              wholerun::Median(peer_over_ours_cpu));
  std::printf("hemi2rinex / cp               %6.2f %6.2f\n", wholerun::Median(ours_over_copy),
              wholerun::Median(ours_over_copy_cpu));
  std::printf("write output / cp             %6.2f %6.2f\n", wholerun::Median(floor_over_copy),
              wholerun::Median(floor_over_copy_cpu));
  return 0;
}
