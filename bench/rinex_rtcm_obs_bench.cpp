// RTCM 3 MSM to RINEX 3.04 observation files in one call, timed against Debian's rtklib
// convbin on the same bytes in the same run.
//
//   rinex_rtcm_obs_bench [--in FILE --ref "YYYY/MM/DD HH:MM:SS" --out PATTERN] [benchmark flags]
//
// Without --in an hour of 1 Hz MSM7 of GPS, Galileo, QZSS and BeiDou is generated. The
// reference time resolves the week (it is also convbin's -tr); the output pattern may hold
// time placeholders.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "../tests/rinex/msm_stream.h"
#include "rinex/obs_batch_writer.h"

namespace {

namespace fs = std::filesystem;

// Times two converters on the same RTCM 3 bytes: one called in this process on a buffer, the other
// run as a shell command on a file. main fills the one shared Input before the benchmarks run,
// with the stream in data and the path of the same bytes in file, and the benchmarks only read it.
// Where the output path is fixed, the epochs written are counted after the timed loop, so that the
// speeds can be set against the work done.
struct Input {
  std::vector<std::uint8_t> data;
  std::string file;
  std::string ref_text = "2024/02/06 07:00:00";
  std::string pattern;
};

Input& In() {
  static Input in;
  return in;
}

// sscanf stops at the first field that does not match and the later ones keep 0, so a date without
// a time means midnight.
foundation::Time ParseRef(const std::string& s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  std::sscanf(s.c_str(), "%d/%d/%d %d:%d:%d", &y, &mo, &d, &h, &mi, &sec);
  return foundation::Time::FromCivil(y, mo, d, h, mi, sec, 0, foundation::Zone::UTC());
}

// Epoch records in RINEX 3 start with "> ". A file that cannot be opened counts as 0.
int CountEpochs(const std::string& path) {
  std::ifstream f(path);
  int n = 0;
  for (std::string line; std::getline(f, line);) n += line.starts_with("> ") ? 1 : 0;
  return n;
}

void BM_RtcmBuf2ObsFile(benchmark::State& state) {
  const Input& in = In();
  const foundation::Time ref = ParseRef(in.ref_text);
  for (auto _ : state) {
    const foundation::Time first = rinex::RtcmBuf2ObsFile(in.data, in.pattern, ref);
    benchmark::DoNotOptimize(first);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.data.size()));
  // A pattern with placeholders is not the path of a written file, so there is nothing to open
  // under that name.
  if (in.pattern.find('$') == std::string::npos && in.pattern.find('#') == std::string::npos) {
    state.counters["epochs"] = CountEpochs(in.pattern);
  }
}
BENCHMARK(BM_RtcmBuf2ObsFile)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ConvbinSameFile(benchmark::State& state) {
  const Input& in = In();
  if (std::system("command -v convbin >/dev/null 2>&1") != 0) {
    state.SkipWithError("convbin is not installed");
    return;
  }
  const std::string out = (fs::temp_directory_path() / "rinex_rtcm_obs_bench_convbin.obs").string();
  // ref_text goes in unquoted: its space makes the two arguments, date and time, that -tr takes.
  const std::string cmd = "convbin -r rtcm3 -tr " + in.ref_text + " -v 3.04 -od -os -o " + out +
                          " " + in.file + " >/dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("convbin failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.data.size()));
  state.counters["epochs"] = CountEpochs(out);
}
// The work happens in a child process, whose CPU time is not in this thread's, so wall time is
// measured.
BENCHMARK(BM_ConvbinSameFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  Input& in = In();
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--in") == 0 && has_value) {
      in.file = argv[++i];
    } else if (std::strcmp(argv[i], "--ref") == 0 && has_value) {
      in.ref_text = argv[++i];
    } else if (std::strcmp(argv[i], "--out") == 0 && has_value) {
      in.pattern = argv[++i];
    } else {
      rest.push_back(argv[i]);
    }
  }
  const fs::path tmp = fs::temp_directory_path();
  if (in.file.empty()) {
    // Day 2 of the week at 07:00 is 198,000 s, or 198,000,000 ms: the Tuesday and hour of the
    // default ref_text. Change both together.
    in.data = msmstream::Stream(static_cast<std::uint32_t>((2 * 86400 + 7 * 3600) * 1000), 3600);
    in.file = (tmp / "rinex_rtcm_obs_bench_in.rtcm3").string();
    // The temporary stream closes at the end of this statement, so the file is complete before
    // convbin reads it.
    std::ofstream(in.file, std::ios::binary)
        .write(reinterpret_cast<const char*>(in.data.data()), static_cast<std::streamsize>(in.data.size()));
  } else {
    std::ifstream f(in.file, std::ios::binary);
    in.data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  if (in.pattern.empty()) in.pattern = (tmp / "rinex_rtcm_obs_bench_ours.obs").string();
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
