// Decoding speed of Hemisphere "$BIN" streams, in MB/s of raw input: framing alone, and
// framing with message 16 written into epochs. The input is the generated multi-system test
// stream (garbage, damaged and foreign frames included) repeated to about 8 MB, fed in blocks
// of the size given as the argument.
#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

#include "gnss/hemi_decoder.h"

namespace {

const std::vector<std::uint8_t>& Stream() {
  static const std::vector<std::uint8_t> stream = [] {
    std::ifstream in(std::string(NRU_TEST_DATA_DIR) + "/hemi_gen/multi.bin", std::ios::binary);
    const std::vector<std::uint8_t> one((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::uint8_t> all;
    while (!one.empty() && all.size() < (8u << 20)) all.insert(all.end(), one.begin(), one.end());
    return all;
  }();
  return stream;
}

template <class Fn>
void Feed(benchmark::State& state, gnss::HemiBinDecoder& d, Fn&& after) {
  const auto& s = Stream();
  if (s.empty()) {
    state.SkipWithError("no test stream");
    return;
  }
  const auto block = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    for (std::size_t i = 0; i < s.size(); i += block) {
      d.InputBuf(std::span(s).subspan(i, std::min(block, s.size() - i)));
    }
    d.Flush();
    after();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

void BM_Framing(benchmark::State& state) {
  gnss::HemiBinDecoder d = gnss::NewHemiDecoder();
  d.OnDrop = {};
  std::size_t frames = 0;
  d.OnBinPack = [&](std::uint16_t, std::span<const std::uint8_t> f) { frames += f.size(); };
  Feed(state, d, [&] { benchmark::DoNotOptimize(frames); });
}
BENCHMARK(BM_Framing)->Arg(4096)->Arg(65536);

// Framing, message 16 and the epochs, closed by the last page as the converter does.
void BM_DecodeToEpochs(benchmark::State& state) {
  gnss::HemiBinDecoder d = gnss::NewHemiDecoder();
  d.OnDrop = {};
  auto epoch = gnss::NewGnssXqObsEpoch();
  std::size_t epochs = 0;
  d.OnBinPack = [&](std::uint16_t id, std::span<const std::uint8_t> f) {
    if (id != gnss::HemiBin16Message::kBlockId) return;
    gnss::HemiBin16Message m;
    if (!m.Decode(f).has_value()) return;
    m.WriteXqObsEx(*epoch, {}, {});
    if (m.IsEndPage()) {
      benchmark::DoNotOptimize(epoch.get());
      epoch = gnss::NewGnssXqObsEpoch();
      ++epochs;
    }
  };
  Feed(state, d, [&] { benchmark::DoNotOptimize(epochs); });
}
BENCHMARK(BM_DecodeToEpochs)->Arg(4096)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
