#pragma once
// Helpers of the recorder and filter tests: MSM4 frames of a hand-written layout (with the
// multiple-message bit), frames of any number with a filler payload, waiting for a worker
// group to drain, and an output sink plug-in that keeps every delivered block.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "foundation/super_value.h"
#include "plugin/plugin_interfaces.h"
#include "rtcm_test_util.h"
#include "runtime/registry.h"
#include "runtime/workers.h"
#include "support/temp_dir.h"

namespace rtcm::testing {

using Bytes = std::vector<std::uint8_t>;

// A GPS-layout MSM4 frame (message msg, 30-bit time of week in ms) of one signal (L1 C/A) for
// the given satellites; `more` is the multiple-message bit (set: the epoch goes on); every cell
// carries the fine pseudorange `fine_ps` (DF400 units; 0 is a range on the rough-range grid).
inline Bytes Msm4(int msg, std::uint32_t tow_ms, bool more, const std::vector<int>& sats = {3, 7},
                  std::uint16_t sta = 2003, std::int16_t fine_ps = 100) {
  BitWriter w;
  std::uint64_t sat_mask = 0;
  for (int s : sats) sat_mask |= std::uint64_t{1} << (64 - s);
  w.U(12, static_cast<std::uint64_t>(msg)).U(12, sta).U(30, tow_ms).U(1, more ? 1 : 0);
  w.U(3, 0).U(7, 0).U(2, 0).U(2, 0).U(1, 0).U(3, 0);
  w.U(64, sat_mask).U(32, std::uint64_t{1} << 30).U(sats.size(), (1u << sats.size()) - 1);
  for (std::size_t i = 0; i < sats.size(); ++i) w.U(8, 70 + i);
  for (std::size_t i = 0; i < sats.size(); ++i) w.U(10, 51);
  for (std::size_t i = 0; i < sats.size(); ++i) w.S(15, fine_ps);
  for (std::size_t i = 0; i < sats.size(); ++i) w.S(22, 200);
  for (std::size_t i = 0; i < sats.size(); ++i) w.U(4, 8);
  for (std::size_t i = 0; i < sats.size(); ++i) w.U(1, 0);
  for (std::size_t i = 0; i < sats.size(); ++i) w.U(6, 45);
  return w.Framed();
}

// A frame of message number msg with `len` payload bytes (the number, then a counting filler).
inline Bytes Other(int msg, std::size_t len = 20) {
  Bytes p(len < 2 ? 2 : len, 0);
  p[0] = static_cast<std::uint8_t>(msg >> 4);
  p[1] = static_cast<std::uint8_t>((msg & 0x0F) << 4);
  for (std::size_t i = 2; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 7);
  return Frame(p);
}

// A configuration object from JSON text; a text that does not parse fails the test.
inline foundation::SuperValue Conf(const std::string& json) {
  foundation::SuperValue v = foundation::NewSVObject();
  EXPECT_TRUE(v.JsonParserFromByte(json).has_value()) << json;
  return v;
}

// The frame with its last CRC byte changed.
inline Bytes BadCrc(Bytes f) {
  f.back() ^= 0x5A;
  return f;
}

inline void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

inline int MsgId(const Bytes& frame) { return (frame[3] << 4) | (frame[4] >> 4); }

inline Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whole frames with a good CRC, in stream order; bytes between them are skipped.
inline std::vector<Bytes> SplitFrames(const Bytes& s) {
  std::vector<Bytes> out;
  std::size_t i = 0;
  while (i + 6 <= s.size()) {
    const std::size_t len = (std::size_t{s[i + 1]} << 8 | s[i + 2]) & 0x3FF;
    if (s[i] != 0xD3 || s[i + 1] > 3 || i + len + 6 > s.size()) {
      ++i;
      continue;
    }
    Bytes f(s.begin() + static_cast<std::ptrdiff_t>(i),
            s.begin() + static_cast<std::ptrdiff_t>(i + len + 6));
    const std::uint32_t crc = foundation::CRC24QBuf(std::span(f).first(len + 3));
    const std::uint32_t got =
        std::uint32_t{f[len + 3]} << 16 | std::uint32_t{f[len + 4]} << 8 | f[len + 5];
    if (crc == got) {
      out.push_back(std::move(f));
      i += len + 6;
    } else {
      ++i;
    }
  }
  return out;
}

// FNV-1a over the bytes: compares a recorded file with its input in one number.
inline std::uint64_t Fnv(const Bytes& b) {
  std::uint64_t h = 1469598103934665603ull;
  for (auto c : b) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Waits until every task posted so far on the worker group has run (tasks of one group run one
// at a time, in order).
inline bool DrainGroup(const runtime::GroupKey& key) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  if (!runtime::DefaultWorkers().PostTaskFunc(key, [done] { done->set_value(); })) return false;
  return fut.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

// A fresh, empty folder of this process only, removed when the process ends.
inline std::filesystem::path FreshDir(const std::string& name) { return test_support::FreshDir(name); }

// Output target of the filter tests: keeps each delivered block.
class SinkPlug : public runtime::Object, public plugin::IDispatchData {
 public:
  foundation::Status DispatchData(std::string_view, const std::any&, const std::any& data,
                                  const std::any&) override {
    if (const auto* b = std::any_cast<plugin::ByteBlock>(&data); b != nullptr && *b) {
      std::lock_guard lk(mu_);
      blocks_.push_back(**b);
    }
    return {};
  }
  std::vector<Bytes> Blocks() const {
    std::lock_guard lk(mu_);
    return blocks_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Bytes> blocks_;
};

}  // namespace rtcm::testing
