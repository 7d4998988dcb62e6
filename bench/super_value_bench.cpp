// Reader and writer speed of the value tree on a plug-in list of about the given size.
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/super_value.h"

namespace foundation {
namespace {

// A plug-in list in the indented form, grown entry by entry to at least `bytes`: ids, type keys,
// file names with placeholders, nested output links, numbers and a repeated member name, as the
// system's lists hold them.
std::string PluginList(std::size_t bytes) {
  SuperValue list = NewSVArray();
  for (int i = 0; list.AsJSONBytes(false).size() < bytes; ++i) {
    for (int k = 0; k < 64; ++k, ++i) {
      SuperValue e = list.AppendObject();
      e.SetKeyValues("id", "caster-" + std::to_string(i), "type", "gnss.ntrip.caster");
      SuperValue conf = e.ForceByPath("conf");
      conf.SetKeyValues("filename", "$approot$/log/rec-#yyyy##mm##dd#.log", "port", 2100 + i,
                        "interval", 1.5 + i, "enable", i % 2 == 0, "desc", "基站 上海 " + std::to_string(i));
      conf.ForceByPath("output").SetKeyValues("id", "quorvane", "topic", "UZ-RAW");
      conf.ForceArrayByPath("mounts").ArrayAppendValue("RTCM32").ArrayAppendValue(i);
    }
  }
  return list.AsJSONBytes(false);
}

void BM_Read(benchmark::State& state) {
  const std::string text = PluginList(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto v = NewSVFromBuf(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Read)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_WriteIndented(benchmark::State& state) {
  const std::string text = PluginList(static_cast<std::size_t>(state.range(0)));
  const SuperValue v = *NewSVFromBuf(text);
  for (auto _ : state) {
    std::string out = v.AsJSONBytes(false);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WriteIndented)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_WriteCompactAscii(benchmark::State& state) {
  const SuperValue v = *NewSVFromBuf(PluginList(static_cast<std::size_t>(state.range(0))));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = v.AsJSONBytes(true);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteCompactAscii)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace foundation

BENCHMARK_MAIN();
