/*
 * Checks the RTCM bit-field readers and writers against fields spelled out as text of '0' and '1',
 * most significant bit first. Positions count bits from the start of the buffer, bit 0 being the
 * top bit of byte 0. Bits packs such text into bytes for the readers, and Text turns written bytes
 * back into characters without calling the code under test. Most cases start at unaligned
 * positions, so that fields cross byte borders.
 */
#include "rtcm/bits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/error.h"

namespace rtcm {
namespace {

// A block holding the bit text at bit `at`, zero elsewhere, `bytes` long.
std::vector<std::uint8_t> Bits(const std::string& text, std::size_t at = 0, std::size_t bytes = 8) {
  std::vector<std::uint8_t> out(bytes, 0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // With `at` 13, the first character lands in byte 1 under mask 0x80 >> 5, that is 0x04. The
    // text must end within `bytes`, as nothing here grows the block.
    if (text[i] == '1') out[(at + i) / 8] |= static_cast<std::uint8_t>(0x80u >> ((at + i) % 8));
  }
  return out;
}

std::string Text(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t n) {
  std::string s;
  for (std::size_t i = at; i < at + n; ++i) s += ((b[i / 8] >> (7 - i % 8)) & 1u) ? '1' : '0';
  return s;
}

TEST(RtcmBits, SignedReaders) {
  struct Case {
    const char* name;
    std::string bits;
    std::size_t at;
    std::int64_t want;
  };
  // Two's complement: the top bit of an n-bit field weighs -2^(n-1), so 1000 reads as -8. A field
  // of no bits reads as 0.
  const Case kCases[] = {
      {"4 bits 1000", "1000", 0, -8},
      {"4 bits 0111", "0111", 0, 7},
      {"unaligned 1000", "1000", 13, -8},
      {"32 ones", std::string(32, '1'), 3, -1},
      {"32 bits top set", "1" + std::string(31, '0'), 5, INT32_MIN},
      {"31 bits top set", "1" + std::string(30, '0'), 0, -(std::int64_t{1} << 30)},
      {"no bits", "", 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto b = Bits(c.bits, c.at);
    EXPECT_EQ(GetBitI32(b, c.at, c.bits.size()), c.want);
    EXPECT_EQ(GetBitI64(b, c.at, c.bits.size()), c.want);
  }
}

TEST(RtcmBits, WideSignedFields) {
  struct Case {
    const char* name;
    std::string bits;
    std::int64_t want;
  };
  const Case kCases[] = {
      {"64 ones", std::string(64, '1'), -1},
      {"64 bits top set", "1" + std::string(63, '0'), INT64_MIN},
      {"63 bits top set", "1" + std::string(62, '0'), -(std::int64_t{1} << 62)},
      {"38 bits positive", "0" + std::string(37, '1'), (std::int64_t{1} << 37) - 1},
      {"38 bits negative", "1" + std::string(36, '0') + "1", -(std::int64_t{1} << 37) + 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // 64 bits from bit 7 touch nine bytes, more than the default block of eight, hence the 10.
    EXPECT_EQ(GetBitI64(Bits(c.bits, 7, 10), 7, c.bits.size()), c.want);
  }
}

TEST(RtcmBits, SignMagnitude) {
  struct Case {
    const char* name;
    std::string bits;
    double want;
  };
  // The first bit is only a sign and the rest is the magnitude: 10011 is -3, where two's
  // complement would give -13.
  const Case kCases[] = {
      {"10011", "10011", -3.0},
      {"00011", "00011", 3.0},
      {"27 bits negative", "1" + std::string(26, '1'), -67108863.0},
      {"sign only", "0", 0.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetBitG(Bits(c.bits, 9), 9, c.bits.size()), c.want);
  }
}

TEST(RtcmBits, Writers) {
  struct Case {
    const char* name;
    std::int64_t value;
    std::size_t n;
    std::string want;  // the field as written
  };
  // The top bit comes from the value's sign and the others from its low n-1 bits. So 16 into 5
  // bits leaves 00000, not 10000, which would read back as -16.
  const Case kCases[] = {
      {"-1 into 5", -1, 5, "11111"},
      {"-16 into 5", -16, 5, "10000"},
      {"16 into 5 loses bit 4", 16, 5, "00000"},
      {"5 into 5", 5, 5, "00101"},
      {"min of 64", INT64_MIN, 64, "1" + std::string(63, '0')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Ones around the field show that only the field's bits change.
    std::vector<std::uint8_t> b(10, 0xFF);
    SetBitI64(b, 11, c.n, c.value);
    EXPECT_EQ(Text(b, 11, c.n), c.want);
    EXPECT_EQ(Text(b, 0, 11), std::string(11, '1'));
    EXPECT_EQ(Text(b, 11 + c.n, 80 - 11 - c.n), std::string(80 - 11 - c.n, '1'));
    // Reading at bit 11 must agree with the same bits read from bit 0; the row that loses bit 4
    // gives 0 both ways.
    EXPECT_EQ(GetBitI64(b, 11, c.n), c.want[0] == '1' || c.value >= 0
                                         ? GetBitI64(Bits(c.want, 0, 10), 0, c.n)
                                         : 0);
  }
}

TEST(RtcmBits, WriterIgnoresImpossibleWidths) {
  // The buffer has 96 bits, room enough for 65 from bit 3, so it is the width alone that makes the
  // writers leave it untouched.
  for (std::size_t n : {std::size_t{0}, std::size_t{65}}) {
    SCOPED_TRACE(n);
    std::vector<std::uint8_t> b(12, 0x5A);
    SetBitU64(b, 3, n, ~std::uint64_t{0});
    SetBitI64(b, 3, n, -1);
    EXPECT_EQ(b, std::vector<std::uint8_t>(12, 0x5A));
  }
}

TEST(RtcmBits, UnsignedRoundTrip) {
  std::vector<std::uint8_t> b(16, 0);
  for (std::size_t n = 1; n <= 64; ++n) {
    SCOPED_TRACE(n);
    // Keeps the top n bits, so the value fits its field and begins with a 1: n = 4 gives 0xA.
    // Starting at n = 1 keeps the shift below 64, where it would be undefined.
    const std::uint64_t v = 0xA5C3'96F0'1E2D'3B4Cull >> (64 - n);
    SetBitU64(b, 13, n, v);
    EXPECT_EQ(GetBitU64(b, 13, n), v);
  }
}

TEST(RtcmBits, MessageNumberPeek) {
  const std::vector<std::uint8_t> three = {0xD3, 0x03, 0xED};
  // Twelve bits from bit 12 end exactly at the 24th bit; one position later they would not fit,
  // and the result is -1.
  EXPECT_EQ(GetRtcmMsgId(three, 12), 0x3ED);
  EXPECT_EQ(GetRtcmMsgId(three, 13), -1);
  EXPECT_EQ(GetRtcmMsgId(std::vector<std::uint8_t>{0xD3}, 0), -1);
  // Bit 24 is where the message number starts in a whole frame, after its three header bytes.
  EXPECT_EQ(GetRtcmMsgId(std::vector<std::uint8_t>{0xD3, 0x00, 0x13, 0x3E, 0xD0}, 24), 1005);
}

TEST(RtcmBits, FieldPastTheEndIsAFault) {
  const std::vector<std::uint8_t> b(2, 0xFF);
  // Both reads need 17 bits of a 16-bit buffer. Unlike the message number peek, these readers
  // throw.
  EXPECT_THROW(GetBitI64(b, 10, 7), foundation::Fault);
  EXPECT_THROW(GetBitG(b, 15, 2), foundation::Fault);
}

}  // namespace
}  // namespace rtcm
