#include "gnss/rinex_fields.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace gnss {
namespace {

void AppendBlanks(std::string& out, int n) {
  if (n > 0) out.append(static_cast<std::size_t>(n), ' ');
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Two digits of v (below 100) ending before p; answers where they start.
char* PutPair(char* p, std::uint32_t v) {
  p -= 2;
  std::memcpy(p, kDigitPairs + 2 * v, 2);
  return p;
}

// The digits of v ending before p, without leading zeros (one "0" for 0); answers where they
// start. Eight low digits at a time are split in halves that do not wait on each other.
char* PutWhole(char* p, std::uint64_t v) {
  while (v >= 100000000) {
    const auto low = static_cast<std::uint32_t>(v % 100000000);
    v /= 100000000;
    const std::uint32_t high4 = low / 10000;
    const std::uint32_t low4 = low % 10000;
    p = PutPair(p, low4 % 100);
    p = PutPair(p, low4 / 100);
    p = PutPair(p, high4 % 100);
    p = PutPair(p, high4 / 100);
  }
  auto w = static_cast<std::uint32_t>(v);
  while (w >= 100) {
    p = PutPair(p, w % 100);
    w /= 100;
  }
  if (w >= 10) return PutPair(p, w);
  *--p = static_cast<char>('0' + w);
  return p;
}

constexpr std::uint64_t kPow10[] = {1U,
                                    10U,
                                    100U,
                                    1000U,
                                    10000U,
                                    100000U,
                                    1000000U,
                                    10000000U,
                                    100000000U,
                                    1000000000U,
                                    10000000000U,
                                    100000000000U,
                                    1000000000000U,
                                    10000000000000U,
                                    100000000000000U,
                                    1000000000000000U,
                                    10000000000000000U,
                                    100000000000000000U,
                                    1000000000000000000U,
                                    10000000000000000000U};
constexpr unsigned kMaxFastDecimals = 9;

// How many digits v has (1 for 0).
unsigned DigitCount(std::uint64_t v) {
  if (v == 0) return 1;
  // bit_width * log10(2), as 1233 / 4096, is the count or one short of it.
  const auto low = static_cast<unsigned>(std::bit_width(v) * 1233 >> 12);
  return low + (v >= kPow10[low] ? 1 : 0);
}

// A finite, non-zero value times 10^decimals, rounded from its exact binary value, ties to
// even: the digits of printf's "%.*f", which the columns are specified by (0.0015 lies a little
// above the half and gives 0.002). The observation writer prints millions of fields, so the
// common case is done in integers: v = m * 2^e exactly, and v * 10^d is m * 10^d shifted by e
// with the bits shifted out deciding the rounding. False outside that case (many decimals,
// huge or subnormal magnitudes). Forced inline, as PutScaled is: called out of line, each field
// paid two calls and a round trip of the scaled value through memory, a quarter of its cost.
[[gnu::always_inline]] inline bool ScaledFixed(double value, unsigned decimals,
                                               std::uint64_t& scaled_out) {
  if (decimals > kMaxFastDecimals) return false;
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  if (biased == 0) return false;  // subnormal
  const std::uint64_t mantissa = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const int exp2 = biased - 1075;
  __extension__ using U128 = unsigned __int128;
  const U128 scaled = static_cast<U128>(mantissa) * kPow10[decimals];  // below 2^83
  U128 q = 0;
  if (exp2 >= 0) {
    if (exp2 > 40) return false;
    q = scaled << exp2;
  } else if (-exp2 < 120) {
    const int shift = -exp2;
    q = scaled >> shift;
    const U128 rest = scaled & ((U128{1} << shift) - 1);
    const U128 half = U128{1} << (shift - 1);
    if (rest > half || (rest == half && (q & 1) != 0)) ++q;
  }  // else: far below the last decimal, rounds to zero
  if ((q >> 64) != 0) return false;
  scaled_out = static_cast<std::uint64_t>(q);
  return true;
}

// The text of a value scaled by ScaledFixed, written backwards so that it ends just before
// `end`; answers where it starts.
[[gnu::always_inline]] inline char* PutScaled(std::uint64_t n, bool negative, unsigned decimals,
                                              char* end) {
  char* p = end;
  if (decimals == 3) {
    // The observation fields' case: the decimals split off by a constant, so that their digits
    // and the whole part's are worked out side by side rather than down one chain of divisions.
    const auto frac = static_cast<std::uint32_t>(n % 1000);
    n /= 1000;
    *--p = static_cast<char>('0' + frac % 10);
    p = PutPair(p, frac / 10);
    *--p = '.';
  } else {
    for (unsigned i = 0; i < decimals; ++i) {
      *--p = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    if (decimals > 0) *--p = '.';
  }
  p = PutWhole(p, n);
  if (negative) *--p = '-';
  return p;
}

// The length of that text, known before any of it is written.
std::size_t ScaledLength(std::uint64_t n, bool negative, unsigned decimals) {
  // The whole part has the digits of n beyond the decimals, and at least one ("0.123").
  const std::size_t digits = std::max<std::size_t>(DigitCount(n), decimals + 1);
  return digits + (decimals > 0 ? 1 : 0) + (negative ? 1 : 0);
}

// The fixed-point text of a finite, non-zero value ending just before `end`; answers its
// length, or 0 when the value is outside the integer case of ScaledFixed.
std::size_t FastFixed(double value, unsigned decimals, char* end) {
  std::uint64_t n = 0;
  if (!ScaledFixed(value, decimals, n)) return 0;
  return static_cast<std::size_t>(end - PutScaled(n, std::signbit(value), decimals, end));
}

void AppendFixed(std::string& out, unsigned decimals, int width, double value) {
  if (std::isnan(value)) {
    AppendBlanks(out, width - 3);
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    AppendBlanks(out, width - 4);
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The field is made whole in place, blanks included, and appended at once.
  char local[80];
  char* const end = local + sizeof(local);
  if (std::size_t n = FastFixed(value, decimals, end); n != 0) {
    if (width > static_cast<int>(n) && width <= static_cast<int>(sizeof(local))) {
      const std::size_t pad = static_cast<std::size_t>(width) - n;
      std::memset(end - n - pad, ' ', pad);
      n += pad;
    } else {
      AppendBlanks(out, width - static_cast<int>(n));
    }
    out.append(end - n, n);
    return;
  }
  const std::string text = fmt::format("{:.{}f}", value, decimals);
  AppendBlanks(out, width - static_cast<int>(text.size()));
  out += text;
}

}  // namespace

char* PutRinexFV(char* at, unsigned decimals, int width, double value) {
  if (width < 0 || width > static_cast<int>(kRinexPutRoom)) return nullptr;
  if (value == 0) {
    std::memset(at, ' ', static_cast<std::size_t>(width));
    return at + width;
  }
  if (!std::isfinite(value)) return nullptr;
  std::uint64_t n = 0;
  if (!ScaledFixed(value, decimals, n)) return nullptr;
  // The length is worked out first and the digits go straight to their place: text built
  // aside and copied over was read back in wide loads right after its narrow stores, which
  // stalled on every field.
  const bool negative = std::signbit(value);
  // Most fields fit their width: those end at its end whatever their length, so blanks are laid
  // over the whole room (one fixed-size store; past the width it is scratch) and the digits
  // written over them, with no length worked out.
  const int fixed_room = width - (decimals > 0 ? 1 : 0) - (negative ? 1 : 0);  // digits that fit
  if (fixed_room > static_cast<int>(decimals) && fixed_room < static_cast<int>(std::size(kPow10)) &&
      n < kPow10[fixed_room]) {
    std::memset(at, ' ', kRinexPutRoom);
    (void)PutScaled(n, negative, decimals, at + width);
    return at + width;
  }
  const std::size_t text = ScaledLength(n, negative, decimals);  // at most 31 characters
  const std::size_t len = std::max(text, static_cast<std::size_t>(width));
  std::memset(at, ' ', len - text);
  (void)PutScaled(n, negative, decimals, at + len);
  return at + len;
}

void AppendRinexFV(std::string& out, unsigned decimals, int width, double value) {
  if (value == 0) {
    AppendBlanks(out, width);
    return;
  }
  AppendFixed(out, decimals, width, value);
}

std::string PrintRinexFV(unsigned decimals, int width, double value) {
  std::string out;
  AppendRinexFV(out, decimals, width, value);
  return out;
}

void AppendRinexFormatFloat(std::string& out, double value) {
  AppendRinexFV(out, 3, 13, value);
  out += ' ';
}

std::string RinexFormatFloat(double value) {
  std::string out;
  out.reserve(14);
  AppendRinexFormatFloat(out, value);
  return out;
}

std::string FPrintRinexStrV(std::string_view text, int width) {
  std::string out;
  AppendBlanks(out, width - static_cast<int>(text.size()));
  out += text;
  return out;
}

}  // namespace gnss
