// Decoding MSM7 frames into observations in physical units: an hour at 1 Hz of four systems
// (GPS, Galileo, BeiDou, QZSS; 10, 8, 10 and 3 satellites on 2-3 signals), built once, then
// DecodeRtcmMsm + DecodeTime + ProcObs for every frame. Reports epochs/s and bytes/s.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/time_text.h"
#include "rtcm/msm_message.h"

namespace {

// Builds an hour of MSM7 frames bit by bit, then times turning them back into observations. Msm7
// appends the fields of one message through a Writer, which frames the result, and HourOfMsm7
// keeps the frames of all epochs in a static made on first use. The benchmark asks for that hour
// before its loop, so generation is not timed.
class Writer {
 public:
  void U(int bits, std::uint64_t v) {
    // Rounds up to whole bytes: after 12 bits there are 2, after 24 there are 3. New bytes are
    // zero, which also pads the last one.
    const std::size_t need = (pos_ + static_cast<std::size_t>(bits) + 7) / 8;
    if (bytes_.size() < need) bytes_.resize(need, 0);
    foundation::SetBitU64(bytes_, pos_, static_cast<std::size_t>(bits), v);
    pos_ += static_cast<std::size_t>(bits);
  }
  std::vector<std::uint8_t> Frame() const {
    std::vector<std::uint8_t> f(bytes_.size() + 6, 0);
    f[0] = 0xD3;
    f[1] = static_cast<std::uint8_t>(bytes_.size() >> 8);
    f[2] = static_cast<std::uint8_t>(bytes_.size());
    for (std::size_t i = 0; i < bytes_.size(); ++i) f[3 + i] = bytes_[i];
    // The CRC covers the three header bytes and the payload, so both must be in place first.
    const std::uint32_t crc = foundation::CRC24QBuf(std::span(f).first(bytes_.size() + 3));
    f[bytes_.size() + 3] = static_cast<std::uint8_t>(crc >> 16);
    f[bytes_.size() + 4] = static_cast<std::uint8_t>(crc >> 8);
    f[bytes_.size() + 5] = static_cast<std::uint8_t>(crc);
    return f;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

struct Sys {
  int msg;
  int sats;
  std::vector<int> sigs;
};

// Fields go out one at a time for all satellites or cells, as MSM lays them out; merging these
// loops would change the message. Ten satellites on three signals give 2959 bits, a payload of 370
// bytes.
std::vector<std::uint8_t> Msm7(const Sys& s, std::uint32_t tow, int epoch, bool last) {
  Writer w;
  w.U(12, static_cast<std::uint64_t>(s.msg));
  w.U(12, 1);
  w.U(30, tow);
  // Set while more messages of the same epoch follow, and clear on its last one.
  w.U(1, last ? 0 : 1);
  w.U(3, 0), w.U(7, 0), w.U(2, 0), w.U(2, 0), w.U(1, 0), w.U(3, 0);
  std::uint64_t sat_mask = 0;
  // Satellite 1 is the top bit, so this sets 1, 4, 7 and so on; the shift allows up to 22
  // satellites.
  for (int i = 0; i < s.sats; ++i) sat_mask |= std::uint64_t{1} << (63 - 3 * i);
  std::uint32_t sig_mask = 0;
  for (int g : s.sigs) sig_mask |= std::uint32_t{1} << (32 - g);
  w.U(64, sat_mask);
  w.U(32, sig_mask);
  const int cells = s.sats * static_cast<int>(s.sigs.size());
  for (int c = 0; c < cells; ++c) w.U(1, 1);
  for (int i = 0; i < s.sats; ++i) w.U(8, static_cast<std::uint64_t>(68 + i));
  for (int i = 0; i < s.sats; ++i) w.U(4, 0);
  for (int i = 0; i < s.sats; ++i) w.U(10, static_cast<std::uint64_t>((epoch * 7 + i) % 1024));
  // A signed 14-bit field: the mask keeps the low bits of the two's complement, so -300 is sent as
  // 16084.
  for (int i = 0; i < s.sats; ++i) w.U(14, static_cast<std::uint64_t>(-300 + 40 * i) & 0x3FFF);
  for (int c = 0; c < cells; ++c) w.U(20, static_cast<std::uint64_t>(1000 * c + epoch));
  for (int c = 0; c < cells; ++c) w.U(24, static_cast<std::uint64_t>(2000 * c + epoch));
  for (int c = 0; c < cells; ++c) w.U(10, 500);
  for (int c = 0; c < cells; ++c) w.U(1, 0);
  for (int c = 0; c < cells; ++c) w.U(10, 700);
  for (int c = 0; c < cells; ++c) w.U(15, static_cast<std::uint64_t>(c * 10));
  return w.Frame();
}

struct Hour {
  std::vector<std::vector<std::uint8_t>> frames;
  std::size_t bytes = 0;
  int epochs = 3600;
};

const Hour& HourOfMsm7() {
  static const Hour hour = [] {
    const Sys systems[] = {{1077, 10, {2, 15, 22}},
                           {1097, 8, {2, 14, 22}},
                           {1127, 10, {2, 14}},
                           {1117, 3, {2, 15}}};
    Hour h;
    for (int e = 0; e < h.epochs; ++e) {
      for (std::size_t k = 0; k < std::size(systems); ++k) {
        // 200,000 s into the week is Tuesday 07:33:20, close to the benchmark's ref, which
        // supplies the week.
        h.frames.push_back(Msm7(systems[k], 200000000u + 1000u * static_cast<std::uint32_t>(e), e,
                                k + 1 == std::size(systems)));
        h.bytes += h.frames.back().size();
      }
    }
    return h;
  }();
  return hour;
}

void BM_DecodeMsm7Hour(benchmark::State& state) {
  const Hour& hour = HourOfMsm7();
  const auto ref = foundation::Time::FromCivil(2024, 2, 6, 7, 33, 0, 0, foundation::Zone::UTC());
  double sum = 0;
  for (auto _ : state) {
    for (const auto& f : hour.frames) {
      // 24 is in bits and steps over the three header bytes. The result is used unchecked, so the
      // generated frames must decode.
      auto r = rtcm::DecodeRtcmMsm(f, 24);
      r.msg->MsmTime = r.msg->Header.DecodeTime(ref);
      benchmark::DoNotOptimize(r.msg->ProcObs());
      // Reading a decoded value into a sum that is used after the loop keeps the decoding from
      // being optimised away.
      sum += r.msg->ObsV[0].PseV[0];
    }
  }
  benchmark::DoNotOptimize(sum);
  state.counters["epochs/s"] =
      benchmark::Counter(static_cast<double>(hour.epochs) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(hour.bytes) * state.iterations());
}
BENCHMARK(BM_DecodeMsm7Hour)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
