#pragma once
// Byte-order and bit-field reading and writing, and BytesBuilder, the growable byte buffer
// every codec builds frames and texts in.
//
// Bit fields: the bits of a byte array are numbered from 0 at the most significant bit of the
// first byte; bit i lies in byte i / 8 under the mask 0x80 >> (i % 8). A field of n bits starting
// at bit s holds bits s .. s + n - 1, its most significant bit first.
//
// Reading or writing outside the bytes is a caller error; it raises a Fault (never reads past
// the end), so a decoder fed short data fails loudly at the top of its task.
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <istream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.h"
#include "foundation/gofmt.h"

namespace foundation {

using ByteView = std::span<const std::uint8_t>;

// --- Bit fields over plain bytes -------------------------------------------------------------

// The n-bit field at bit s; above 64 bits only the last 64 bits read remain.
std::uint64_t GetBitU64(ByteView buf, std::size_t s, std::size_t n);
// The same, keeping the last 32 bits read.
std::uint32_t GetBitU(ByteView buf, std::size_t s, std::size_t n);
// The field as a signed value: n of 1..31 is sign-extended from its top bit; n = 32 is the
// 32-bit pattern itself.
std::int32_t GetBitI32(ByteView buf, std::size_t s, std::size_t n);
// Writes the low n bits of v into the field, most significant first; n outside 1..64 writes
// nothing. Bits outside the field are unchanged.
void SetBitU64(std::span<std::uint8_t> buf, std::size_t s, std::size_t n, std::uint64_t v);

// --- Byte order on plain bytes ----------------------------------------------------------------
// The byte order is named at the end (_LE little-endian, _BE big-endian). Reads take the index
// of the first byte.

// Decoders read a field or several per byte of a frame, so these are inline: a bounds check and
// one load, where an out-of-line call per field was a visible share of a conversion.

namespace bytes_detail {
// Faults "index out of range [i + n - 1] with length len".
[[noreturn]] void ReadOutOfRange(std::size_t i, std::size_t n, std::size_t len);

// The n = sizeof(T) bytes at i as an integer of byte order `order`.
template <std::unsigned_integral T, std::endian order>
inline T Load(ByteView buf, std::size_t i) {
  if (i > buf.size() || sizeof(T) > buf.size() - i) [[unlikely]] {
    ReadOutOfRange(i, sizeof(T), buf.size());
  }
  T v;
  std::memcpy(&v, buf.data() + i, sizeof(T));
  if constexpr (order != std::endian::native) v = std::byteswap(v);
  return v;
}
}  // namespace bytes_detail

inline std::uint16_t Uint16_LE(ByteView buf, std::size_t i) {
  return bytes_detail::Load<std::uint16_t, std::endian::little>(buf, i);
}
inline std::uint32_t Uint32_LE(ByteView buf, std::size_t i) {
  return bytes_detail::Load<std::uint32_t, std::endian::little>(buf, i);
}
inline std::uint64_t Uint64_LE(ByteView buf, std::size_t i) {
  return bytes_detail::Load<std::uint64_t, std::endian::little>(buf, i);
}
inline double Float64_LE(ByteView buf, std::size_t i) {  // IEEE 754 double
  return std::bit_cast<double>(Uint64_LE(buf, i));
}
inline std::uint16_t Uint16_BE(ByteView buf, std::size_t i) {
  return bytes_detail::Load<std::uint16_t, std::endian::big>(buf, i);
}
inline std::uint32_t Uint32_BE(ByteView buf, std::size_t i) {
  return bytes_detail::Load<std::uint32_t, std::endian::big>(buf, i);
}

std::array<std::uint8_t, 8> Int64_BEBytes(std::int64_t v);
std::array<std::uint8_t, 8> UInt64_BEBytes(std::uint64_t v);
std::array<std::uint8_t, 2> UInt16_BEBytes(std::uint16_t v);
// The first 8 (2) bytes read big-endian.
std::int64_t Int64_FromBEBytes(ByteView b);
std::uint64_t UInt64_FromBEBytes(ByteView b);
std::uint16_t UInt16_FromBEBytes(ByteView b);

// --- Bits of plain integers (bit 0 = least significant) ---------------------------------------

// Bit i of v as 0 or 1.
std::uint32_t GetBitV_U32(std::uint32_t v, unsigned i);
// Number of bits set.
int GetBitOnU32(std::uint32_t v);
int GetBitOnU64(std::uint64_t v);
// Bits lo..hi (inclusive) of v, shifted down (GetU64BitsU(w, 13, 31) is w >> 13 for 19 bits).
std::uint64_t GetU64BitsU(std::uint64_t v, unsigned lo, unsigned hi);
// The n bits of v from bit lo up, shifted down.
std::uint64_t GetU64BitsU_L(std::uint64_t v, unsigned lo, unsigned n);
// Whether bit i is set; false for i of 64 or more.
bool GetBitValue0(std::uint64_t v, unsigned i);
// v with bit i set (unchanged for i of 64 or more).
std::uint64_t SetBitValue0(std::uint64_t v, unsigned i);

// --- Small byte helpers ------------------------------------------------------------------------

std::string Bool2Str(bool v);  // "true" / "false"
bool CheckByteIn(std::uint8_t b, std::initializer_list<std::uint8_t> set);
// (rest, true) when buf begins with prefix; (buf, false) otherwise. Views into buf.
std::pair<ByteView, bool> TrimPrefixBuf(ByteView buf, ByteView prefix);
// buf without its leading / trailing bytes that are in trim.
ByteView TrimPrefixBytes(ByteView buf, std::initializer_list<std::uint8_t> trim);
ByteView TrimRightBytes(ByteView buf, std::initializer_list<std::uint8_t> trim);

// --- Reading from streams ----------------------------------------------------------------------

// Reads until buf is full. Fails with the first read error ("EOF" when the stream ends first);
// the bytes read so far are then in buf. An empty buf succeeds at once.
Status ReadFullBuf(std::istream& in, std::span<std::uint8_t> buf);
// ReadFullBuf into the first n bytes of buf.
Status ReadLenBuf(std::istream& in, std::span<std::uint8_t> buf, std::size_t n);
// Two bytes, big-endian.
Result<std::uint16_t> ReadUInt16BE(std::istream& in);

// --- CRC-24Q (RTCM 3 frames): polynomial 0x1864CFB, register starts at 0, no final inversion ----

std::uint32_t CRC24Q(std::uint32_t crc, std::uint8_t b);
std::uint32_t CRC24QBuf(ByteView buf);

// --- BytesBuilder ------------------------------------------------------------------------------

// A growable byte buffer. Used by one task at a time; no lock.
//
// A plain copy (copy construction / assignment) copies the bytes AND the recorded owner, so a
// copy of a builder that was already written to faults on its first write ("copied by value");
// use Clone or CopyFrom for a working copy. Moving hands the buffer over and re-records the new
// owner. Views (Bytes, Buff, BuffTrimRight) stay valid until the next operation that may
// reallocate (any append, insert or growth).
class BytesBuilder {
 public:
  BytesBuilder() = default;
  BytesBuilder(const BytesBuilder&) = default;
  BytesBuilder& operator=(const BytesBuilder&) = default;
  BytesBuilder(BytesBuilder&& other) noexcept;
  BytesBuilder& operator=(BytesBuilder&& other) noexcept;
  ~BytesBuilder() = default;

  // Life and size.
  std::size_t Len() const { return buf_.size(); }
  std::size_t Cap() const { return buf_.capacity(); }
  void Reset();    // forgets the buffer and the owner: length and capacity 0
  void Cleanup();  // length 0; capacity and owner kept
  // Makes room for n more bytes: when Cap() - Len() < n the buffer moves to a new one of capacity
  // 2 * Cap() + n. n < 0 faults "utils.BytesBuilder.Grow: negative count".
  void Grow(std::int64_t n);
  // Appends zero bytes until Len() >= offset + n.
  void CheckSize(std::size_t offset, std::size_t n);
  BytesBuilder Clone() const;
  BytesBuilder& CopyFrom(const BytesBuilder& other);
  // Creates or truncates the file (mode 0666 before the umask) and writes the bytes.
  Status SaveToFile(const std::string& path) const;

  // Appending.
  std::size_t Write(ByteView b);
  void WriteBytes(std::initializer_list<std::uint8_t> b);
  void WriteBytes(ByteView b) { Write(b); }
  void WriteByte(std::uint8_t b);
  // The UTF-8 form of r (U+FFFD for a code that is no valid character); returns bytes written.
  std::size_t WriteRune(char32_t r);
  std::size_t WriteString(std::string_view s);
  BytesBuilder& AppendStr(std::string_view s);
  BytesBuilder& AppendStrs(std::initializer_list<std::string_view> texts);
  BytesBuilder& AppendStrsWithSpliter(std::string_view sep,
                                      std::initializer_list<std::string_view> texts);
  // Appends Sprintf(format, args...).
  template <class... Args>
  BytesBuilder& Appendf(std::string_view format, const Args&... args) {
    return AppendStr(Sprintf(format, args...));
  }
  // s padded on the right to width with pad (AddSuffixForWidth); a longer s whole.
  BytesBuilder& AppendFixedStr(std::string_view s, int width, std::string_view pad);
  // Exactly n bytes: s cut to n, then zero bytes.
  BytesBuilder& AppendFixedStrWithZeroByte(std::string_view s, std::size_t n);
  // Appends the bytes of a hex text (blanks skipped, stops at the first non-hex pair), at most
  // max when max > 0. Returns the number appended.
  int WriteWithHexStr(std::string_view hex, int max);
  // Decodes standard base64 with padding and appends; on a decoding error appends nothing.
  Result<std::size_t> AppendBufFromBase64Str(std::string_view text);

  BytesBuilder& WriteUInt16_LE(std::uint16_t v);
  BytesBuilder& WriteUInt32_LE(std::uint32_t v);
  BytesBuilder& WriteUInt16_BE(std::uint16_t v);
  BytesBuilder& WriteUInt32_BE(std::uint32_t v);
  BytesBuilder& ReplaceUInt16_LE(std::size_t i, std::uint16_t v);
  BytesBuilder& ReplaceUInt32_LE(std::size_t i, std::uint32_t v);
  BytesBuilder& ReplaceUInt16_BE(std::size_t i, std::uint16_t v);
  BytesBuilder& ReplaceUInt32_BE(std::size_t i, std::uint32_t v);
  std::uint16_t Uint16_LE(std::size_t i) const { return foundation::Uint16_LE(buf_, i); }
  std::uint16_t Uint16_BE(std::size_t i) const { return foundation::Uint16_BE(buf_, i); }
  std::uint32_t Uint32_BE(std::size_t i) const { return foundation::Uint32_BE(buf_, i); }

  // Editing in place.
  // Below Len(): overwrites from i as far as the length reaches and appends the rest. At or past
  // Len(): appends all of b (no gap is filled).
  BytesBuilder& Replace(std::size_t i, ByteView b);
  std::uint8_t ByteOr(std::size_t i, std::uint8_t b);  // returns the new byte
  void InsertByte(std::size_t i, std::uint8_t b);      // i in 0..Len()
  void Insert(std::size_t i, ByteView b);
  // Removes n bytes at i when i + n < Len(); otherwise cuts the buffer to i.
  void Delete(std::size_t i, std::size_t n);
  void Delete2End(std::size_t i);

  // Reading, views and search.
  ByteView Bytes() const { return buf_; }
  std::string String() const { return std::string(buf_.begin(), buf_.end()); }
  std::uint8_t Byte(std::size_t i) const;
  // n bytes from start; n = 0: to the end.
  ByteView Buff(std::size_t start, std::size_t n) const;
  ByteView BuffTrimRight(std::size_t start, std::size_t n,
                         std::initializer_list<std::uint8_t> trim) const;
  // Index in the whole buffer of the first occurrence at or after start; -1 when none.
  std::int64_t Index(std::size_t start, ByteView b) const;
  std::int64_t IndexByte(std::size_t start, std::uint8_t b) const;
  // First character (bytes from start read as UTF-8) passing test; -1 when none.
  template <class Fn>
  std::int64_t IndexFunc(std::size_t start, Fn test) const {
    return IndexFuncImpl(start, [&test](char32_t r) { return static_cast<bool>(test(r)); });
  }
  // Upper-case hex, sep between bytes (not after the last).
  std::string HexString(std::string_view sep) const;
  // The same from start: n bytes, or to the end when n is 0 or reaches past it.
  std::string BufAsHexStr(std::size_t start, std::size_t n, std::string_view sep) const;
  std::string Base64String() const;
  static std::vector<std::uint8_t> Str2FixedBytes(std::string_view s, std::size_t n);

  // Bit fields at byte offset o plus bit offset s, width n. Reads and writes must lie inside
  // Len() (call CheckSize first when building).
  std::uint64_t GetBitU64(std::size_t o, std::size_t s, std::size_t n) const;
  std::uint32_t GetBitU(std::size_t o, std::size_t s, std::size_t n) const;
  std::uint16_t GetBitU16(std::size_t o, std::size_t s, std::size_t n) const;
  std::int64_t GetBitUAsInt(std::size_t o, std::size_t s, std::size_t n) const;
  std::int64_t GetBitI(std::size_t o, std::size_t s, std::size_t n) const;
  void SetBitU8(std::size_t o, std::size_t s, std::size_t n, std::uint8_t v);
  void SetBitU16(std::size_t o, std::size_t s, std::size_t n, std::uint16_t v);
  void SetBitU32(std::size_t o, std::size_t s, std::size_t n, std::uint32_t v);
  void SetBitU64(std::size_t o, std::size_t s, std::size_t n, std::uint64_t v);
  // Two's-complement n-bit field: 3 in 4 bits is 0011, -3 is 1101; 5 in 3 bits is 001, -5 is 111
  // (bit n-1 follows the sign, the low n-1 bits are the value's own).
  void SetBitI16(std::size_t o, std::size_t s, std::size_t n, std::int16_t v);
  void SetBitI32(std::size_t o, std::size_t s, std::size_t n, std::int32_t v);
  void SetBitI64(std::size_t o, std::size_t s, std::size_t n, std::int64_t v);

 private:
  void CopyCheck();
  std::int64_t IndexFuncImpl(std::size_t start, const std::function<bool(char32_t)>& test) const;
  std::span<std::uint8_t> From(std::size_t o);

  const BytesBuilder* addr_ = nullptr;
  std::vector<std::uint8_t> buf_;
};

inline BytesBuilder NewBytesBuilder() { return BytesBuilder(); }

}  // namespace foundation
