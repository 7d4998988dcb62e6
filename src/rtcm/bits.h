#pragma once
// Bit fields of RTCM 3 messages. Bit k of a block is bit 7 - (k mod 8) of byte k / 8: bit 0 is
// the most significant bit of the first byte, and a field runs from its most significant bit to
// its least. Every message codec of this folder reads and writes through these functions.
//
// A field must lie wholly inside its block. Decoders check a message's length before reading
// it; a field that still runs past the end raises foundation::Fault rather than reading outside
// the block. All functions are stateless and safe on any thread.
#include <cstddef>
#include <cstdint>
#include <span>

#include "foundation/bytes.h"

namespace rtcm {

using ByteView = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

// Unsigned fields: the n bits MSB first (n up to 32, resp. 64).
using foundation::GetBitU;
using foundation::GetBitU64;

// Signed two's-complement field of n bits (1 to 32): sign-extended from the field's top bit
// when n is at most 31, the 32 bits as they stand for n = 32; n = 0 gives 0.
using foundation::GetBitI32;

// The same for n of 1 to 64 (63 and 64 in place of 31 and 32).
std::int64_t GetBitI64(ByteView buf, std::size_t pos, std::size_t n);

// A sign-magnitude field (the GLONASS form): the first bit is the sign, the following n - 1 bits
// the magnitude, kept as an unsigned 32-bit number. 10011 gives -3.0, 00011 gives 3.0.
double GetBitG(ByteView buf, std::size_t pos, std::size_t n);

// Writes the low n bits of v MSB first, leaving every other bit untouched; an n outside 1 to 64
// writes nothing.
using foundation::SetBitU64;

// Writes v as an n-bit field: bit n - 1 of v is forced to 1 for a negative value and to 0
// otherwise, so a value that fits becomes its n-bit two's complement (-16 into 5 bits is 10000,
// 16 into 5 bits is 00000).
void SetBitI64(MutableBytes buf, std::size_t pos, std::size_t n, std::int64_t v);

// The 12-bit message number at the bit position (24 for a whole frame), or -1 when the block
// holds fewer than pos + 12 bits.
int GetRtcmMsgId(ByteView buf, std::size_t pos);

}  // namespace rtcm
