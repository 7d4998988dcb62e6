#pragma once
// Streams with stray frames, gaps and jumps anywhere in them, shared by the tests of both
// observation writers and of the MSM re-encoder: a generated GPS and GLONASS stream (at 1 Hz
// unless a row says otherwise) with the real epochs it holds and the times of its strays.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/time_text.h"
#include "msm_stream.h"

namespace strayrows {

constexpr std::uint32_t kSec = 1000;
constexpr std::uint32_t kDay = 86400 * kSec;

// A part of the stream a live reader gets around one time (its clock follows the data).
struct Piece {
  std::vector<std::uint8_t> bytes;
  std::uint32_t clock_tow;  // GPS time of week the reader's clock shows while it arrives
};

struct Row {
  std::string name;
  std::vector<Piece> pieces;
  std::vector<std::uint32_t> real;    // GPS times of week of the real epochs, in order
  std::vector<std::uint32_t> strays;  // GPS times of week of the stray frames
  int refused_by_clock = 0;           // strays an hour or more from a live reader's clock
};

inline std::vector<std::uint8_t> All(const Row& row) {
  std::vector<std::uint8_t> out;
  for (const Piece& p : row.pieces) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
  return out;
}

// The rows, the stream's first epoch at GPS time of week `t0`. Epoch k of the stream is at
// t0 + k s; the strays and jumps come at epoch 100 of 160, past the writers' signal window.
// Strays ahead within the span a stream's cadence allows come in streams of other cadences too.
inline std::vector<Row> Rows(std::uint32_t t0) {
  const auto plan = msmstream::GpsGlonass();
  const auto at = [t0](int k) { return t0 + static_cast<std::uint32_t>(k) * kSec; };
  // `n` epochs of the stream from `tow`, `step` ms apart.
  const auto epochs = [&](std::uint32_t tow, int n, std::uint32_t step = kSec) {
    return msmstream::Stream(tow, n, plan, msmstream::Events().Every(step));
  };
  const auto real = [&](std::uint32_t tow, int n, std::uint32_t step = kSec) {
    std::vector<std::uint32_t> out;
    for (int k = 0; k < n; ++k) out.push_back(tow + static_cast<std::uint32_t>(k) * step);
    return out;
  };
  const auto cat = [](std::vector<std::uint32_t> a, const std::vector<std::uint32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const auto gps_frame = [&](std::uint32_t tow, bool last) {
    std::vector<std::uint8_t> out;
    msmstream::AppendMsm7(out, plan[0], tow, 100, last, {});
    return out;
  };
  // The epochs after the first 100 start on a fresh generator; its lead frames (a station and
  // GLONASS ephemerides) carry no observation.
  const std::vector<std::uint32_t> whole = real(t0, 160);
  std::vector<Row> rows;
  rows.push_back({"a stray 300 s ahead in the middle",
                  {{join({epochs(at(0), 100), gps_frame(at(100) + 300 * kSec, true),
                          epochs(at(100), 60)}),
                    at(80)}},
                  whole,
                  {at(100) + 300 * kSec}});
  // One frame `ahead` ms ahead of epoch k - 1 of a stream of `n` epochs `step` ms apart, within
  // the span its cadence allows (ten of its steps, a minute at least): the stream's own time,
  // by the span alone.
  const auto ahead_in_cadence = [&](const char* name, std::uint32_t step, int n, int k,
                                    std::uint32_t ahead) {
    const std::uint32_t stray = t0 + static_cast<std::uint32_t>(k - 1) * step + ahead;
    rows.push_back({name,
                    {{join({epochs(t0, k, step), gps_frame(stray, true),
                            epochs(t0 + static_cast<std::uint32_t>(k) * step, n - k, step)}),
                      t0 + static_cast<std::uint32_t>(k / 2) * step}},
                    real(t0, n, step),
                    {stray}});
  };
  ahead_in_cadence("a stray 30 s ahead at 1 Hz", kSec, 160, 100, 30 * kSec);
  ahead_in_cadence("a stray 300 s ahead at a 30 s cadence", 30 * kSec, 160, 100, 300 * kSec);
  ahead_in_cadence("a stray 50 s ahead at 5 Hz", kSec / 5, 300, 200, 50 * kSec);
  // Two frames inside epoch 100, between its GPS and its GLONASS frame, a second apart: each
  // goes on from the one before it as the stream would.
  const auto inside = [&](const char* name, std::uint32_t ahead, int refused_by_clock) {
    std::vector<std::uint8_t> mid = gps_frame(at(100), false);
    const auto s1 = gps_frame(at(100) + ahead, false);
    const auto s2 = gps_frame(at(101) + ahead, false);
    std::vector<std::uint8_t> glo;
    msmstream::AppendMsm7(glo, plan[1], at(100), 100, true, {});
    rows.push_back({name,
                    {{join({epochs(at(0), 100), mid, s1, s2, glo, epochs(at(101), 59)}), at(80)}},
                    whole,
                    {at(100) + ahead, at(101) + ahead},
                    refused_by_clock});
  };
  inside("strays 2 d and 2 d 1 s ahead in the middle", 2 * kDay, 2);
  inside("strays 30 s and 31 s ahead in the middle", 30 * kSec, 0);
  // Among the stream's first epochs, before three have shown its cadence.
  for (const int k : {1, 2}) {
    rows.push_back({"a stray 30 s ahead after epoch " + std::to_string(k),
                    {{join({epochs(at(0), k), gps_frame(at(k - 1) + 30 * kSec, true),
                            epochs(at(k), 160 - k)}),
                      at(80)}},
                    whole,
                    {at(k - 1) + 30 * kSec}});
  }
  rows.push_back({"a stray 600 s ahead before the first epoch",
                  {{join({gps_frame(at(0) + 600 * kSec, true), epochs(at(0), 160)}), at(80)}},
                  whole,
                  {at(0) + 600 * kSec}});
  rows.push_back({"a stray 300 s behind in the middle",
                  {{join({epochs(at(0), 100), gps_frame(at(100) - 300 * kSec, true),
                          epochs(at(100), 60)}),
                    at(80)}},
                  whole,
                  {at(100) - 300 * kSec}});
  rows.push_back({"a real gap of 2 h",
                  {{epochs(at(0), 100), at(50)},
                   {epochs(at(100) + 7200 * kSec, 60), at(130) + 7200 * kSec}},
                  cat(real(at(0), 100), real(at(100) + 7200 * kSec, 60)),
                  {}});
  rows.push_back({"a jump of 300 s the stream goes on from",
                  {{join({epochs(at(0), 100), epochs(at(100) + 300 * kSec, 60)}), at(80)}},
                  cat(real(at(0), 100), real(at(100) + 300 * kSec, 60)),
                  {}});
  return rows;
}

// The epoch line's time ("yyyy mm dd hh mm ss.sssssss") of a GPS time of week in the week of
// Sunday 2024-02-04.
inline std::string EpochText(std::uint32_t tow) {
  const foundation::Time t =
      foundation::Time::FromCivil(2024, 2, 4, 0, 0, 0, 0, foundation::Zone::UTC())
          .Add(std::chrono::milliseconds(tow));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d %02d %02d %02d %02d %02d.%07d", t.Year(), t.Month(), t.Day(),
                t.Hour(), t.Minute(), t.Second(), t.Nanosecond() / 100);
  return buf;
}

inline std::vector<std::string> EpochTexts(const std::vector<std::uint32_t>& tows) {
  std::vector<std::string> out;
  for (const std::uint32_t t : tows) out.push_back(EpochText(t));
  return out;
}

// The epoch lines' times of an observation file's text, in the file's order.
inline std::vector<std::string> EpochsOf(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t p = text.find("\n> "); p != std::string::npos; p = text.find("\n> ", p + 1)) {
    out.push_back(text.substr(p + 3, 27));
  }
  return out;
}

}  // namespace strayrows
