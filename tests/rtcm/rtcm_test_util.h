#pragma once
// Helpers of the RTCM tests: frames built with the foundation's own CRC and bit writer (never
// through the code under test).
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bytes.h"

namespace rtcm::testing {

// A whole transport frame around the payload.
inline std::vector<std::uint8_t> Frame(const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> f(payload.size() + 3);
  f[0] = 0xD3;
  f[1] = static_cast<std::uint8_t>(payload.size() >> 8);
  f[2] = static_cast<std::uint8_t>(payload.size() & 0xFF);
  for (std::size_t i = 0; i < payload.size(); ++i) f[3 + i] = payload[i];
  const std::uint32_t crc = foundation::CRC24QBuf(f);
  f.push_back(static_cast<std::uint8_t>(crc >> 16));
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  f.push_back(static_cast<std::uint8_t>(crc));
  return f;
}

// Writes fields MSB first into a growing payload.
class BitWriter {
 public:
  BitWriter& U(std::size_t n, std::uint64_t v) {
    bytes_.resize((pos_ + n + 7) / 8, 0);
    foundation::SetBitU64(bytes_, pos_, n, v);
    pos_ += n;
    return *this;
  }
  BitWriter& S(std::size_t n, std::int64_t v) { return U(n, static_cast<std::uint64_t>(v)); }
  BitWriter& Text(std::string_view s) {
    for (char ch : s) U(8, static_cast<std::uint8_t>(ch));
    return *this;
  }
  std::size_t Pos() const { return pos_; }
  std::vector<std::uint8_t> Bytes() const { return bytes_; }
  std::vector<std::uint8_t> Framed() const { return Frame(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace rtcm::testing
