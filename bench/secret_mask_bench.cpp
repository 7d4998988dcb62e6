// Speed of masking the filled texts in what a page shows, with 1,000 texts recorded as filled:
// a status page of some 4 KiB holding a few of them, a URL, and a short value shown whole; the
// page also from several threads at once, as pages and log lines are made.
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"

namespace foundation {
namespace {

constexpr int kRecords = 1000;

void RecordOnce() {
  static const bool recorded = [] {
    for (int i = 0; i < kRecords; ++i) {
      RecordFilledText(Sprintf("ST%04dq7w", i), Sprintf("ST%04d***", i));
    }
    return true;
  }();
  (void)recorded;
}

// A status page: members with numbers, addresses and topics, three of them filled texts.
std::string StatusPage() {
  std::string page = "{";
  for (int i = 0; page.size() < 4096; ++i) {
    page += Sprintf(R"("member-%d":"127.0.0.1:%d/MP%d recv 1024 B(s) 0 B, %s",)", i, 2100 + i, i,
                    i % 20 == 0 ? Sprintf("ST%04dq7w", i).c_str() : "no data");
  }
  page.back() = '}';
  return page;
}

void BM_PageWithFilledTexts(benchmark::State& state) {
  RecordOnce();
  const std::string page = StatusPage();
  for (auto _ : state) {
    std::string shown = MaskFilledTexts(page);
    benchmark::DoNotOptimize(shown);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_PageWithFilledTexts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageWithFilledTexts)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_UrlWithoutFilledTexts(benchmark::State& state) {
  RecordOnce();
  const std::string url = "https://caster.example:2101/api/v1/status?station=MP12&format=json";
  for (auto _ : state) {
    std::string shown = MaskFilledUrl(url);
    benchmark::DoNotOptimize(shown);
  }
}
BENCHMARK(BM_UrlWithoutFilledTexts)->Unit(benchmark::kMicrosecond);

void BM_FilledUrlWhole(benchmark::State& state) {
  RecordOnce();
  const std::string url = "ST0500q7w";
  for (auto _ : state) {
    std::string shown = MaskFilledUrl(url);
    benchmark::DoNotOptimize(shown);
  }
}
BENCHMARK(BM_FilledUrlWhole)->Unit(benchmark::kMicrosecond);

void BM_ShortValue(benchmark::State& state) {
  RecordOnce();
  const std::string value = "127.0.0.1:2101";
  for (auto _ : state) {
    std::string shown = MaskSecretValue(value);
    benchmark::DoNotOptimize(shown);
  }
}
BENCHMARK(BM_ShortValue)->Unit(benchmark::kMicrosecond);

// A text made anew before every page (a file name holding the time): the records change between
// any two pages.
void BM_MadeTextThenPage(benchmark::State& state) {
  RecordOnce();
  const std::string page = StatusPage();
  int i = 0;
  for (auto _ : state) {
    RecordMadeText(Sprintf("/d/q7w/%d.log", i), Sprintf("/d/***/%d.log", i));
    ++i;
    std::string shown = MaskFilledTexts(page);
    benchmark::DoNotOptimize(shown);
  }
}
BENCHMARK(BM_MadeTextThenPage)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace foundation

BENCHMARK_MAIN();
