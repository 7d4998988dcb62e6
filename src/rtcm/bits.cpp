/*
 * Signed, sign-magnitude and message-number fields, each built on the unsigned bit functions so
 * that bit order is settled in one place.
 */
#include "rtcm/bits.h"

namespace rtcm {

std::int64_t GetBitI64(ByteView buf, std::size_t pos, std::size_t n) {
  std::uint64_t v = GetBitU64(buf, pos, n);
  // Fields of 64 bits are already the two's-complement value; shorter ones are sign-extended.
  if (n >= 1 && n <= 63 && ((v >> (n - 1)) & 1u) != 0) v |= ~std::uint64_t{0} << n;
  return static_cast<std::int64_t>(v);
}

double GetBitG(ByteView buf, std::size_t pos, std::size_t n) {
  // Without this test n - 1 below would wrap to a huge unsigned width.
  if (n == 0) return 0.0;
  const bool negative = GetBitU(buf, pos, 1) != 0;
  const double magnitude = static_cast<double>(GetBitU(buf, pos + 1, n - 1));
  return negative ? -magnitude : magnitude;
}

void SetBitI64(MutableBytes buf, std::size_t pos, std::size_t n, std::int64_t v) {
  if (n < 1 || n > 64) return;
  auto u = static_cast<std::uint64_t>(v);
  // The range check above keeps this shift at 63 or less; shifting by 64 would be undefined.
  const std::uint64_t sign = std::uint64_t{1} << (n - 1);
  u = v < 0 ? (u | sign) : (u & ~sign);
  SetBitU64(buf, pos, n, u);
}

int GetRtcmMsgId(ByteView buf, std::size_t pos) {
  if (buf.size() * 8 < pos + 12) return -1;
  return static_cast<int>(GetBitU(buf, pos, 12));
}

}  // namespace rtcm
