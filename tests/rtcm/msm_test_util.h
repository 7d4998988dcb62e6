#pragma once
// Shared by the MSM tests: a bit writer that builds frames field by field, a frame splitter for
// recorded streams, and a reader of the outside converter's RINEX observation output.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/time_text.h"
#include "support/written_lines.h"

namespace msmtest {

// Appends fields MSB first; Frame() wraps the payload as a transport frame with its CRC.
class BitWriter {
 public:
  BitWriter& U(int bits, std::uint64_t v) {
    Grow(bits);
    foundation::SetBitU64(bytes_, pos_, static_cast<std::size_t>(bits), v);
    pos_ += static_cast<std::size_t>(bits);
    return *this;
  }
  BitWriter& S(int bits, std::int64_t v) { return U(bits, static_cast<std::uint64_t>(v)); }
  std::size_t Bits() const { return pos_; }
  std::vector<std::uint8_t> Frame() const {
    std::vector<std::uint8_t> f(bytes_.size() + 6, 0);
    f[0] = 0xD3;
    f[1] = static_cast<std::uint8_t>(bytes_.size() >> 8);
    f[2] = static_cast<std::uint8_t>(bytes_.size() & 0xFF);
    std::copy(bytes_.begin(), bytes_.end(), f.begin() + 3);
    f.resize(bytes_.size() + 3);
    const std::uint32_t crc = foundation::CRC24QBuf(f);
    f.push_back(static_cast<std::uint8_t>(crc >> 16));
    f.push_back(static_cast<std::uint8_t>(crc >> 8));
    f.push_back(static_cast<std::uint8_t>(crc));
    return f;
  }

 private:
  void Grow(int bits) {
    const std::size_t need = (pos_ + static_cast<std::size_t>(bits) + 7) / 8;
    if (bytes_.size() < need) bytes_.resize(need, 0);
  }
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// The MSM header fields up to the cell mask: sats and sigs ascending, cells satellite-major.
inline void PutMsmHeader(BitWriter& w, int msg, std::uint32_t epoch, bool more,
                         const std::vector<int>& sats, const std::vector<int>& sigs,
                         const std::vector<int>& cells) {
  w.U(12, static_cast<std::uint64_t>(msg)).U(12, 7).U(30, epoch).U(1, more ? 1 : 0);
  w.U(3, 0).U(7, 0).U(2, 0).U(2, 0).U(1, 0).U(3, 0);
  std::uint64_t sat_mask = 0;
  for (int s : sats) sat_mask |= std::uint64_t{1} << (64 - s);
  std::uint32_t sig_mask = 0;
  for (int s : sigs) sig_mask |= std::uint32_t{1} << (32 - s);
  w.U(64, sat_mask).U(32, sig_mask);
  for (int c : cells) w.U(1, static_cast<std::uint64_t>(c));
}

inline std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whole frames with a good CRC, in stream order.
inline std::vector<std::vector<std::uint8_t>> SplitFrames(const std::vector<std::uint8_t>& s) {
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t i = 0;
  while (i + 6 <= s.size()) {
    if (s[i] != 0xD3 || s[i + 1] > 3) {
      ++i;
      continue;
    }
    const std::size_t len = (std::size_t{s[i + 1]} << 8 | s[i + 2]) & 0x3FF;
    if (i + len + 6 > s.size()) break;
    std::vector<std::uint8_t> f(s.begin() + static_cast<std::ptrdiff_t>(i),
                                s.begin() + static_cast<std::ptrdiff_t>(i + len + 6));
    const std::uint32_t crc = foundation::CRC24QBuf(std::span(f).first(len + 3));
    const std::uint32_t got = std::uint32_t{f[len + 3]} << 16 | std::uint32_t{f[len + 4]} << 8 |
                              f[len + 5];
    if (crc == got) {
      out.push_back(std::move(f));
      i += len + 6;
    } else {
      ++i;
    }
  }
  return out;
}

// One RINEX 3 observation value with its loss-of-lock digit.
struct RinexValue {
  double v = 0;
  int lli = 0;
};
// (epoch unix seconds, satellite text, observation type such as "C1C") -> value.
using RinexObs = std::map<std::tuple<std::int64_t, std::string, std::string>, RinexValue>;

// Reads a RINEX 3 observation file: blank fields are absent.
inline RinexObs ReadRinexObs(const std::string& path) {
  RinexObs out;
  std::ifstream in(path);
  std::map<char, std::vector<std::string>> types;
  std::string line;
  char cont_sys = 0;
  while (std::getline(in, line)) {
    if (line.find("END OF HEADER") != std::string::npos) break;
    if (line.size() > 60 && line.substr(60, 19) == "SYS / # / OBS TYPES") {
      if (line[0] != ' ') cont_sys = line[0];
      std::istringstream f(line.substr(7, 53));
      std::string t;
      while (f >> t) types[cont_sys].push_back(t);
    }
  }
  std::int64_t epoch = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] == '>') {
      int y = 0, mo = 0, d = 0, h = 0, mi = 0;
      double sec = 0;
      std::sscanf(line.c_str() + 1, "%d %d %d %d %d %lf", &y, &mo, &d, &h, &mi, &sec);
      epoch = foundation::Time::FromCivil(y, mo, d, h, mi, static_cast<int>(sec + 0.5), 0,
                                          foundation::Zone::UTC())
                  .Unix();
      continue;
    }
    const std::string sat = line.substr(0, 3);
    const auto& ts = types[sat[0]];
    for (std::size_t k = 0; k < ts.size(); ++k) {
      const std::size_t at = 3 + 16 * k;
      if (at >= line.size()) break;
      const std::string field = line.substr(at, 14);
      if (field.find_first_not_of(' ') == std::string::npos) continue;
      RinexValue rv;
      rv.v = std::stod(field);
      if (at + 14 < line.size() && line[at + 14] != ' ') rv.lli = line[at + 14] - '0';
      out[{epoch, sat, ts[k]}] = rv;
    }
  }
  return out;
}

// The lines written as "LEVEL|type|message", for tests of the level and type of a line.
inline std::vector<std::string> TaggedLines(const test_support::WrittenLines& log) {
  std::vector<std::string> out;
  for (const auto& r : log.Records()) {
    out.push_back(std::to_string(r.level) + "|" + r.type + "|" + r.text);
  }
  return out;
}

// Runs a shell command; true when it exited 0.
inline bool Run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

}  // namespace msmtest
