#pragma once
// CRC-24Q of RTCM 3 frames (polynomial 0x1864CFB, register starts at 0, no final inversion,
// bytes MSB first), four bytes per step through sliced tables; gives the same values as
// foundation::CRC24QBuf. Stateless and safe on any thread.
#include <cstdint>
#include <span>

namespace rtcm {

std::uint32_t Crc24Q(std::span<const std::uint8_t> bytes);

}  // namespace rtcm
