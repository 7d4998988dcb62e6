#include "rtcm/crc24q.h"

#include <array>

namespace rtcm {
namespace {

// The register is kept 8 bits to the left, so that the 24-bit CRC runs like a 32-bit MSB-first
// CRC with the polynomial shifted up by 8 and the usual four-table slicing applies.
constexpr std::uint32_t kPoly = 0x864CFB00u;

using Tables = std::array<std::array<std::uint32_t, 256>, 4>;

constexpr Tables MakeTables() {
  Tables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ kPoly : c << 1;
    t[0][i] = c;
  }
  for (std::size_t s = 1; s < 4; ++s) {
    for (std::uint32_t i = 0; i < 256; ++i) {
      const std::uint32_t prev = t[s - 1][i];
      t[s][i] = (prev << 8) ^ t[0][prev >> 24];
    }
  }
  return t;
}

constexpr Tables kTables = MakeTables();

}  // namespace

std::uint32_t Crc24Q(std::span<const std::uint8_t> bytes) {
  std::uint32_t c = 0;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 4; n -= 4, p += 4) {
    c ^= static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
    c = kTables[3][c >> 24] ^ kTables[2][(c >> 16) & 0xFF] ^ kTables[1][(c >> 8) & 0xFF] ^
        kTables[0][c & 0xFF];
  }
  for (; n > 0; --n, ++p) c = (c << 8) ^ kTables[0][(c >> 24) ^ *p];
  return c >> 8;
}

}  // namespace rtcm
