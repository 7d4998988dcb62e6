// Posting and running tiny tasks on the grouped worker pool: 1,000,000 tasks spread round-robin
// over 1,000 keys, with the diagnostics switch off and on (posting stack and group history).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/fault.h"
#include "runtime/workers.h"

namespace {

void BM_PostAndRun(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  const int keys = static_cast<int>(state.range(1));
  const int debug = static_cast<int>(state.range(2));
  std::vector<runtime::GroupKey> key_list;
  for (int k = 0; k < keys; ++k) key_list.emplace_back("key-" + std::to_string(k));
  runtime::SetDebugMode(debug);
  for (auto _ : state) {
    runtime::MultiGroupTask pool;
    // The process-wide pool's shape: 2 to 8192 workers, 8192 waiting tasks per key.
    pool.ConfigMinWork(2).ConfigMaxWork(8192).ConfigChannelMaxQueueSize(8192).Start();
    std::atomic<int> left{tasks};
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<std::uint64_t> sum{0};
    int peak = 0;
    for (int i = 0; i < tasks; ++i) {
      if (i % 4096 == 0) peak = std::max(peak, pool.WorkerNum());
      auto posted = pool.PostTaskFunc(key_list[i % keys], [&, i] {
        sum.fetch_add(static_cast<std::uint64_t>(i), std::memory_order_relaxed);
        if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
          std::lock_guard lock(mu);
          cv.notify_all();
        }
      });
      if (!posted) state.SkipWithError(posted.error().text.c_str());
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return left.load() == 0; });
    benchmark::DoNotOptimize(sum.load());
    state.counters["workers_peak"] = peak;
  }
  runtime::SetDebugMode(0);
  state.SetItemsProcessed(state.iterations() * tasks);
}

BENCHMARK(BM_PostAndRun)
    ->Args({1000000, 1000, 0})
    ->Args({1000000, 1000, 1})
    ->ArgNames({"tasks", "keys", "debug"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The poster's own cost: queueing only, on a pool without workers (the tasks never run).
void BM_PostOnly(benchmark::State& state) {
  const int debug = static_cast<int>(state.range(0));
  runtime::SetDebugMode(debug);
  std::vector<runtime::GroupKey> key_list;
  for (int k = 0; k < 1000; ++k) key_list.emplace_back("key-" + std::to_string(k));
  auto pool = std::make_unique<runtime::MultiGroupTask>();
  pool->ConfigGrowIfTaskPiled(0).ConfigChannelMaxQueueSize(1 << 30);
  std::size_t i = 0;
  for (auto _ : state) {
    auto posted = pool->PostTaskFunc(key_list[i++ % key_list.size()], [] {});
    benchmark::DoNotOptimize(posted);
  }
  runtime::SetDebugMode(0);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PostOnly)->Arg(0)->Arg(1)->ArgNames({"debug"})->Iterations(200000);

}  // namespace

BENCHMARK_MAIN();
