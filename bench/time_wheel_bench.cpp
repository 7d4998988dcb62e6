// CPU cost of a time wheel carrying many periodic tasks: process CPU time per second of wall
// time while the wheel runs them, for the wheel alone (runs done inline on its loop) and with
// every run handed to the default worker pool, as the process-wide wheel does.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "foundation/gofmt.h"
#include "runtime/time_wheel.h"
#include "runtime/workers.h"

namespace {

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

enum class RunMode { kInline, kWorkerPool };

void PeriodicTasks(benchmark::State& state, RunMode mode) {
  const int tasks = static_cast<int>(state.range(0));
  const auto interval = std::chrono::milliseconds(state.range(1));
  std::atomic<std::int64_t> runs{0};

  runtime::TimeWheel wheel(std::chrono::milliseconds(100));
  if (mode == RunMode::kInline) {
    wheel.ConfigExecTaskFunc([](const runtime::TWTaskPtr& t) { t->DoTask(); });
  } else {
    runtime::DefaultWorkers();  // made before the clock starts counting
    wheel.ConfigExecTaskFunc(runtime::Func_ExecTask_GroupSync);
  }
  wheel.StartLoop();
  // Starts spread over one interval, so every tick carries its share.
  const foundation::Time now = foundation::Now();
  for (int i = 0; i < tasks; ++i) {
    const foundation::Time start = now.Add(interval * i / tasks + std::chrono::seconds(1));
    wheel.AddTaskInterval(foundation::Sprintf("task_%d", i),
                          [&runs] {
                            runs.fetch_add(1, std::memory_order_relaxed);
                            return true;
                          },
                          interval, start);
  }
  std::this_thread::sleep_for(interval + std::chrono::seconds(1));  // past the first starts

  double cpu = 0;
  double wall = 0;
  std::int64_t ran = 0;
  for (auto _ : state) {
    const std::int64_t runs0 = runs.load();
    const double cpu0 = ProcessCpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    cpu += ProcessCpuSeconds() - cpu0;
    ran += runs.load() - runs0;
  }
  state.counters["cpu_s_per_wall_s"] = cpu / wall;
  state.counters["runs_per_s"] = static_cast<double>(ran) / wall;
  wheel.Stop();
  wheel.WaitFor();
}

void BM_WheelInline(benchmark::State& state) { PeriodicTasks(state, RunMode::kInline); }
void BM_WheelOnWorkerPool(benchmark::State& state) { PeriodicTasks(state, RunMode::kWorkerPool); }

BENCHMARK(BM_WheelInline)
    ->Args({100'000, 1'000})
    ->Args({100'000, 10'000})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WheelOnWorkerPool)
    ->Args({100'000, 1'000})
    ->Args({100'000, 10'000})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
