/*
 * Reads, writes and converts raw bytes: bit fields, fixed-width integers in either byte order, hex
 * and base64 text, CRC-24Q and exact-length stream reads. BytesBuilder holds a growing vector of
 * bytes; its bit methods take a byte offset, check it and hand the rest of the buffer to the free
 * functions, which do the bit work. Bit writes change bytes in place and do not extend the buffer,
 * so CheckSize has to make room first. Appends pass through CopyCheck, which ties a builder to its
 * own address in addr_. Bad indexes and copied builders throw Fault, while undecodable text and
 * failed I/O come back as an error result.
 */
#include "foundation/bytes.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "foundation/files.h"
#include "foundation/text.h"

namespace foundation {
namespace {

constexpr char kCopiedByValue[] = "utils: illegal use of non-zero BytesBuilder copied by value";
constexpr char kNegativeGrow[] = "utils.BytesBuilder.Grow: negative count";
constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

[[noreturn]] void OutOfRange(std::size_t index, std::size_t length) {
  throw Fault(fmt::format("index out of range [{}] with length {}", index, length));
}

// Faults unless bytes [i, i + n) lie inside a buffer of length len.
void CheckRange(std::size_t i, std::size_t n, std::size_t len) {
  // Comparing n with len - i, once i <= len is known, avoids an overflow of i + n. The index
  // reported is the last byte wanted: i = 3, n = 4, len = 5 reports 6. With n = 0 it is i itself,
  // and i == len passes.
  if (i > len || n > len - i) OutOfRange(i + n - (n > 0 ? 1 : 0), len);
}

// Faults unless bits [s, s + n) lie inside a buffer of len bytes.
void CheckBits(std::size_t s, std::size_t n, std::size_t len) {
  // An empty field passes at any position, even beyond the buffer.
  if (n == 0) return;
  // The byte test comes first so that len * 8 - s cannot wrap below zero. With s = 12, n = 8, len
  // = 2 only 4 bits are left, and the fault names byte (12 + 8 - 1) / 8 = 2.
  if (s / 8 >= len || n > len * 8 - s) OutOfRange((s + n - 1) / 8, len);
}

// Each entry is the remainder of one byte followed by 24 zero bits, worked out bit by bit at
// compile time so that CRC24Q needs one lookup per byte. The polynomial constant includes bit 24,
// so the XOR also clears the bit that was just shifted out. For i = 1 only the eighth shift
// reaches bit 24, which gives 0x864CFB.
constexpr std::array<std::uint32_t, 256> MakeCrc24QTable() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i << 16;
    for (int k = 0; k < 8; ++k) {
      crc <<= 1;
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
    t[i] = crc & 0xFFFFFF;
  }
  return t;
}
constexpr auto kCrc24QTable = MakeCrc24QTable();

// strchr also matches the terminating NUL of the alphabet, so a NUL character is excluded by hand;
// it would otherwise come back as 64.
int Base64Value(char c) {
  const char* p = std::strchr(kBase64Alphabet, c);
  return (p != nullptr && c != '\0') ? static_cast<int>(p - kBase64Alphabet) : -1;
}

// The position counts from 0 in the whole text, skipped CR and LF included.
Error IllegalBase64(std::size_t at) {
  return Error{fmt::format("illegal base64 data at input byte {}", at), 0};
}

// Standard base64 with padding; CR and LF are skipped.
Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view text) {
  // Characters collect in quad as 6-bit values, and every fourth one releases three bytes. Any
  // error returns without the bytes decoded so far.
  std::vector<std::uint8_t> out;
  int quad[4];
  std::size_t have = 0;
  bool ended = false;  // padding seen: only CR/LF may follow
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (ended) return Fail(IllegalBase64(i));
    if (c == '=') {
      // Padding is valid in the third place (then a fourth '=' must follow) or the fourth.
      if (have < 2) return Fail(IllegalBase64(i));
      // Two characters carry 12 bits, of which 8 make one byte: "TQ==" has 19 and 16, and 19 << 2
      // | 16 >> 4 = 77, 'M'. The low four bits of the second character are dropped unchecked.
      if (have == 2) {
        std::size_t j = i + 1;
        while (j < text.size() && (text[j] == '\r' || text[j] == '\n')) ++j;
        if (j >= text.size() || text[j] != '=') return Fail(IllegalBase64(i));
        // Moves past the second '=', which would otherwise be refused as text after the end.
        i = j;
        out.push_back(static_cast<std::uint8_t>(quad[0] << 2 | quad[1] >> 4));
      } else {
        // Three characters carry 18 bits, of which 16 make two bytes: "TWE=" has 19, 22 and 4,
        // giving 77 and (22 & 15) << 4 | 4 >> 2 = 97, "Ma".
        out.push_back(static_cast<std::uint8_t>(quad[0] << 2 | quad[1] >> 4));
        out.push_back(static_cast<std::uint8_t>((quad[1] & 0xF) << 4 | quad[2] >> 2));
      }
      have = 0;
      ended = true;
      continue;
    }
    const int v = Base64Value(c);
    if (v < 0) return Fail(IllegalBase64(i));
    quad[have++] = v;
    if (have == 4) {
      out.push_back(static_cast<std::uint8_t>(quad[0] << 2 | quad[1] >> 4));
      out.push_back(static_cast<std::uint8_t>((quad[1] & 0xF) << 4 | quad[2] >> 2));
      out.push_back(static_cast<std::uint8_t>((quad[2] & 0x3) << 6 | quad[3]));
      have = 0;
    }
  }
  // The text stopped inside a group of four. Padding is required, so "TQ" fails with position 2,
  // the length of the text.
  if (have != 0) return Fail(IllegalBase64(text.size()));
  return out;
}

// Upper-case digits with sep only between bytes: {0x0A, 0xFF} with " " gives "0A FF".
std::string HexJoin(ByteView bytes, std::string_view sep) {
  std::string out;
  if (bytes.empty()) return out;
  out.reserve(bytes.size() * (2 + sep.size()));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.append(sep);
    out.push_back(kHexDigits[bytes[i] >> 4]);
    out.push_back(kHexDigits[bytes[i] & 0xF]);
  }
  return out;
}

// A view of the same memory, valid only as long as the text behind s.
ByteView AsBytes(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace

// --- Bit fields over plain bytes -------------------------------------------------------------

std::uint64_t GetBitU64(ByteView buf, std::size_t s, std::size_t n) {
  // Bit 0 is the top bit of byte 0, and the field's first bit becomes the highest bit of the
  // result. For bytes AB CD with s = 4 and n = 8, the first loop takes B, no whole byte fits, and
  // the last loop takes C, giving 0xBC.
  CheckBits(s, n, buf.size());
  std::uint64_t v = 0;
  std::size_t i = s;
  const std::size_t end = s + n;
  for (; i < end && i % 8 != 0; ++i) v = (v << 1) | ((buf[i / 8] >> (7 - i % 8)) & 1u);
  for (; end - i >= 8; i += 8) v = (v << 8) | buf[i / 8];  // whole bytes; old top bits drop out
  for (; i < end; ++i) v = (v << 1) | ((buf[i / 8] >> (7 - i % 8)) & 1u);
  return v;
}

// A field wider than 32 bits keeps only its last 32 bits.
std::uint32_t GetBitU(ByteView buf, std::size_t s, std::size_t n) {
  return static_cast<std::uint32_t>(GetBitU64(buf, s, n));
}

std::int32_t GetBitI32(ByteView buf, std::size_t s, std::size_t n) {
  std::uint32_t v = GetBitU(buf, s, n);
  // Copies the field's top bit into all bits above it. A 4-bit field holding 0xC has bit 3 set and
  // becomes 0xFFFFFFFC, that is -4. At n = 32 the cast alone gives the sign, and shifting by n
  // would be undefined.
  if (n >= 1 && n <= 31 && (v >> (n - 1)) & 1u) v |= ~std::uint32_t{0} << n;
  return static_cast<std::int32_t>(v);
}

void SetBitU64(std::span<std::uint8_t> buf, std::size_t s, std::size_t n, std::uint64_t v) {
  // Widths outside 1 to 64 write nothing and are not range-checked; the shift below relies on
  // this.
  if (n < 1 || n > 64) return;
  CheckBits(s, n, buf.size());
  // The mask walks down from bit n - 1 of v, so higher bits of v are ignored and bits of buf
  // outside the field stay as they are. Writing binary 1010 at s = 2, n = 4 into a zero byte gives
  // 0x28.
  std::uint64_t mask = std::uint64_t{1} << (n - 1);
  for (std::size_t i = s; i < s + n; ++i, mask >>= 1) {
    const auto bit = static_cast<std::uint8_t>(0x80u >> (i % 8));
    if (v & mask) {
      buf[i / 8] |= bit;
    } else {
      buf[i / 8] &= static_cast<std::uint8_t>(~bit);
    }
  }
}

// --- Byte order on plain bytes ----------------------------------------------------------------

namespace bytes_detail {
// Names the last byte of the wanted range, as CheckRange does, so n must be at least 1.
void ReadOutOfRange(std::size_t i, std::size_t n, std::size_t len) { OutOfRange(i + n - 1, len); }
}  // namespace bytes_detail

std::array<std::uint8_t, 8> UInt64_BEBytes(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  // Fills from the last byte back, taking the lowest eight bits each time; k is signed so that the
  // loop can end below 0.
  for (int k = 7; k >= 0; --k, v >>= 8) out[static_cast<std::size_t>(k)] = v & 0xFF;
  return out;
}

std::array<std::uint8_t, 8> Int64_BEBytes(std::int64_t v) {
  return UInt64_BEBytes(static_cast<std::uint64_t>(v));
}

std::array<std::uint8_t, 2> UInt16_BEBytes(std::uint16_t v) {
  return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF)};
}

std::uint64_t UInt64_FromBEBytes(ByteView b) {
  // Needs at least eight bytes; any after the eighth are ignored.
  CheckRange(0, 8, b.size());
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < 8; ++k) v = v << 8 | b[k];
  return v;
}

std::int64_t Int64_FromBEBytes(ByteView b) {
  return static_cast<std::int64_t>(UInt64_FromBEBytes(b));
}

std::uint16_t UInt16_FromBEBytes(ByteView b) { return Uint16_BE(b, 0); }

// --- Bits of plain integers -------------------------------------------------------------------

std::uint32_t GetBitV_U32(std::uint32_t v, unsigned i) { return i < 32 ? (v >> i) & 1u : 0; }
int GetBitOnU32(std::uint32_t v) { return std::popcount(v); }
int GetBitOnU64(std::uint64_t v) { return std::popcount(v); }

// Here bit 0 is the lowest bit, unlike in the byte-buffer fields above. For v = 0xABCD, lo = 4, n
// = 8 the shift leaves 0xABC and the mask 0xBC. The two guards keep both shifts below 64, where a
// shift would be undefined.
std::uint64_t GetU64BitsU_L(std::uint64_t v, unsigned lo, unsigned n) {
  if (lo >= 64 || n == 0) return 0;
  v >>= lo;
  return n >= 64 ? v : v & ((std::uint64_t{1} << n) - 1);
}

// Both ends are included: lo = 4, hi = 11 reads eight bits.
std::uint64_t GetU64BitsU(std::uint64_t v, unsigned lo, unsigned hi) {
  return hi < lo ? 0 : GetU64BitsU_L(v, lo, hi - lo + 1);
}

bool GetBitValue0(std::uint64_t v, unsigned i) { return i < 64 && ((v >> i) & 1u); }

// A position of 64 or more returns v unchanged.
std::uint64_t SetBitValue0(std::uint64_t v, unsigned i) {
  return i < 64 ? v | std::uint64_t{1} << i : v;
}

// --- Small byte helpers ------------------------------------------------------------------------

std::string Bool2Str(bool v) { return v ? "true" : "false"; }

bool CheckByteIn(std::uint8_t b, std::initializer_list<std::uint8_t> set) {
  return std::find(set.begin(), set.end(), b) != set.end();
}

// The flag tells whether the prefix was there; an empty prefix always matches. The result is a
// view of the same memory.
std::pair<ByteView, bool> TrimPrefixBuf(ByteView buf, ByteView prefix) {
  if (buf.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), buf.begin())) {
    return {buf.subspan(prefix.size()), true};
  }
  return {buf, false};
}

ByteView TrimPrefixBytes(ByteView buf, std::initializer_list<std::uint8_t> trim) {
  while (!buf.empty() && CheckByteIn(buf.front(), trim)) buf = buf.subspan(1);
  return buf;
}

ByteView TrimRightBytes(ByteView buf, std::initializer_list<std::uint8_t> trim) {
  while (!buf.empty() && CheckByteIn(buf.back(), trim)) buf = buf.first(buf.size() - 1);
  return buf;
}

// --- Reading from streams ----------------------------------------------------------------------

Status ReadFullBuf(std::istream& in, std::span<std::uint8_t> buf) {
  // An empty buf succeeds without touching the stream. On failure the bytes read so far stay in
  // buf and are gone from the stream.
  std::size_t got = 0;
  while (got < buf.size()) {
    in.read(reinterpret_cast<char*>(buf.data() + got),
            static_cast<std::streamsize>(buf.size() - got));
    const auto n = in.gcount();
    got += static_cast<std::size_t>(n);
    // Tested before the stream state, so a buffer that has been filled counts as success.
    if (got == buf.size()) break;
    if (in.bad()) return Fail("read error");
    // Reported both when nothing was left and when the stream ended partway.
    if (in.eof()) return Fail("EOF");
    // Without this a stream that delivers nothing, yet is neither bad nor at its end, would loop
    // forever.
    if (n == 0) return Fail("read error");
  }
  return {};
}

Status ReadLenBuf(std::istream& in, std::span<std::uint8_t> buf, std::size_t n) {
  // An n larger than buf throws before anything is read, rather than returning a failed Status.
  CheckRange(0, n, buf.size());
  return ReadFullBuf(in, buf.first(n));
}

Result<std::uint16_t> ReadUInt16BE(std::istream& in) {
  std::array<std::uint8_t, 2> b{};
  if (auto st = ReadFullBuf(in, b); !st) return Fail(st.error());
  return Uint16_BE(b, 0);
}

// --- CRC-24Q -----------------------------------------------------------------------------------

std::uint32_t CRC24Q(std::uint32_t crc, std::uint8_t b) {
  return ((crc << 8) & 0xFFFFFF) ^ kCrc24QTable[((crc >> 16) ^ b) & 0xFF];
}

std::uint32_t CRC24QBuf(ByteView buf) {
  std::uint32_t crc = 0;
  for (std::uint8_t b : buf) crc = CRC24Q(crc, b);
  return crc;
}

// --- BytesBuilder ------------------------------------------------------------------------------

BytesBuilder::BytesBuilder(BytesBuilder&& other) noexcept
    : addr_(other.addr_ == &other ? this : other.addr_), buf_(std::move(other.buf_)) {
  // A mark pointing at other itself becomes this builder's own. A mark pointing elsewhere, left by
  // copying, is carried over, so that CopyCheck still catches it. The source ends up empty and
  // unmarked, ready for reuse.
  other.addr_ = nullptr;
  other.buf_.clear();
}

BytesBuilder& BytesBuilder::operator=(BytesBuilder&& other) noexcept {
  // Without this test a self-move would clear the builder's own bytes.
  if (this != &other) {
    addr_ = other.addr_ == &other ? this : other.addr_;
    buf_ = std::move(other.buf_);
    other.addr_ = nullptr;
    other.buf_.clear();
  }
  return *this;
}

// The first checked write records the builder's address. A member-wise copy of a marked builder
// carries the old address, and its next checked write throws.
void BytesBuilder::CopyCheck() {
  if (addr_ == nullptr) {
    addr_ = this;
  } else if (addr_ != this) {
    throw Fault(kCopiedByValue);
  }
}

// Offset o may equal the size, which gives an empty span. The span is valid only until the buffer
// is reallocated.
std::span<std::uint8_t> BytesBuilder::From(std::size_t o) {
  CheckRange(o, 0, buf_.size());
  return std::span<std::uint8_t>(buf_).subspan(o);
}

// Swapping with an empty vector releases the memory, which clear() would keep. The address mark
// goes too, so the builder is as good as new.
void BytesBuilder::Reset() {
  addr_ = nullptr;
  std::vector<std::uint8_t>().swap(buf_);
}

// Keeps the capacity and the address mark, for refilling without a new allocation.
void BytesBuilder::Cleanup() { buf_.clear(); }

void BytesBuilder::Grow(std::int64_t n) {
  if (n < 0) throw Fault(kNegativeGrow);
  const auto need = static_cast<std::size_t>(n);
  // Reserves room for n more bytes without changing the size. With capacity 8, size 6 and n = 4
  // only 2 are free, so the new capacity is at least 2 * 8 + 4 = 20; doubling keeps repeated
  // growth cheap.
  if (buf_.capacity() - buf_.size() < need) {
    std::vector<std::uint8_t> grown;
    grown.reserve(2 * buf_.capacity() + need);
    grown.assign(buf_.begin(), buf_.end());
    buf_.swap(grown);
  }
}

// Makes the buffer at least offset + n bytes long, filling with zeros, and never shortens it.
// Unlike Grow it changes the size, so the new bytes can be indexed at once.
void BytesBuilder::CheckSize(std::size_t offset, std::size_t n) {
  if (buf_.size() >= offset + n) return;
  CopyCheck();
  buf_.resize(offset + n, 0);
}

BytesBuilder BytesBuilder::Clone() const {
  BytesBuilder b;
  // Only the bytes are copied, not addr_; otherwise the clone would fail its first CopyCheck.
  b.buf_ = buf_;
  return b;
}

BytesBuilder& BytesBuilder::CopyFrom(const BytesBuilder& other) {
  // The copy is complete before the swap, so copying from itself works and a failed allocation
  // leaves the old bytes in place.
  std::vector<std::uint8_t> fresh(other.buf_.begin(), other.buf_.end());
  buf_.swap(fresh);
  // Marks the builder as its own, which also makes one that was copied by value writable again.
  addr_ = this;
  return *this;
}

Status BytesBuilder::SaveToFile(const std::string& path) const {
  // Reads errno, so it has to run directly after the failed call. The system's text gets a
  // lower-case first letter to read on after the path.
  const auto sys_error = [&path](std::string_view op) {
    std::string why = std::strerror(errno);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return Fail(fmt::format("{} {}: {}", op, path, why));
  };
  // Existing contents are cut at opening, so a later write failure leaves a partial file.
  auto opened = OpenOutputFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!opened) return Fail(opened.error());
  const int fd = *opened;
  std::size_t done = 0;
  while (done < buf_.size()) {
    const ssize_t n = ::write(fd, buf_.data() + done, buf_.size() - done);
    if (n < 0) {
      // A signal interrupted the call before anything was written; the same bytes are tried again.
      if (errno == EINTR) continue;
      // The message is built before close, which may overwrite errno.
      auto err = sys_error("write");
      ::close(fd);
      return err;
    }
    // write may take fewer bytes than asked, so the loop continues from where it stopped.
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // save.
  if (::close(fd) != 0) return sys_error("close");
  return {};
}

// b must not view this builder's own buffer, because a vector cannot insert a range of itself.
std::size_t BytesBuilder::Write(ByteView b) {
  CopyCheck();
  buf_.insert(buf_.end(), b.begin(), b.end());
  return b.size();
}

void BytesBuilder::WriteBytes(std::initializer_list<std::uint8_t> b) {
  Write(ByteView(b.begin(), b.size()));
}

void BytesBuilder::WriteByte(std::uint8_t b) {
  CopyCheck();
  buf_.push_back(b);
}

std::size_t BytesBuilder::WriteRune(char32_t r) {
  CopyCheck();
  if (r < 0x80) {
    buf_.push_back(static_cast<std::uint8_t>(r));
    return 1;
  }
  // A character takes at most four bytes in UTF-8. The return value counts bytes, not characters.
  if (buf_.capacity() - buf_.size() < 4) Grow(4);
  std::string utf8;
  AppendRune(utf8, r);
  buf_.insert(buf_.end(), utf8.begin(), utf8.end());
  return utf8.size();
}

std::size_t BytesBuilder::WriteString(std::string_view s) { return Write(AsBytes(s)); }

BytesBuilder& BytesBuilder::AppendStr(std::string_view s) {
  Write(AsBytes(s));
  return *this;
}

BytesBuilder& BytesBuilder::AppendStrs(std::initializer_list<std::string_view> texts) {
  // With an empty list no Write runs, so this is the only check made.
  CopyCheck();
  for (std::string_view t : texts) Write(AsBytes(t));
  return *this;
}

BytesBuilder& BytesBuilder::AppendStrsWithSpliter(std::string_view sep,
                                                  std::initializer_list<std::string_view> texts) {
  CopyCheck();
  bool first = true;
  // Empty texts still get their separators: "a", "" and "b" with "," give "a,,b".
  for (std::string_view t : texts) {
    if (!first) Write(AsBytes(sep));
    first = false;
    Write(AsBytes(t));
  }
  return *this;
}

BytesBuilder& BytesBuilder::AppendFixedStr(std::string_view s, int width, std::string_view pad) {
  return AppendStr(AddSuffixForWidth(s, width, pad));
}

// Appends exactly n bytes: "abc" with n = 5 gets two zeros, while "abcdef" with n = 4 is cut to
// "abcd" and has no zero at the end.
BytesBuilder& BytesBuilder::AppendFixedStrWithZeroByte(std::string_view s, std::size_t n) {
  CopyCheck();
  const std::size_t take = std::min(n, s.size());
  Write(AsBytes(s.substr(0, take)));
  buf_.resize(buf_.size() + (n - take), 0);
  return *this;
}

int BytesBuilder::WriteWithHexStr(std::string_view hex, int max) {
  CopyCheck();
  int appended = 0;
  RangeByteFromHexStr(hex, [&](std::uint8_t b) {
    buf_.push_back(b);
    ++appended;
    // The limit is tested after the byte is stored, so max = 1 appends one byte; zero or a
    // negative max sets no limit.
    return max <= 0 || appended < max;
  });
  return appended;
}

Result<std::size_t> BytesBuilder::AppendBufFromBase64Str(std::string_view text) {
  // Decoding goes to a separate vector, so invalid text leaves the builder unchanged.
  auto bytes = DecodeBase64(text);
  if (!bytes) return Fail(bytes.error());
  return Write(*bytes);
}

BytesBuilder& BytesBuilder::WriteUInt16_LE(std::uint16_t v) {
  WriteBytes({static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8)});
  return *this;
}

// Lowest byte first: 0x12345678 is stored as 78 56 34 12, while the BE form stores 12 34 56 78.
BytesBuilder& BytesBuilder::WriteUInt32_LE(std::uint32_t v) {
  WriteBytes({static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8 & 0xFF),
              static_cast<std::uint8_t>(v >> 16 & 0xFF), static_cast<std::uint8_t>(v >> 24)});
  return *this;
}

BytesBuilder& BytesBuilder::WriteUInt16_BE(std::uint16_t v) {
  WriteBytes({static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF)});
  return *this;
}

BytesBuilder& BytesBuilder::WriteUInt32_BE(std::uint32_t v) {
  WriteBytes({static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16 & 0xFF),
              static_cast<std::uint8_t>(v >> 8 & 0xFF), static_cast<std::uint8_t>(v & 0xFF)});
  return *this;
}

// Like the other integer forms below it follows Replace: a value that reaches past the end extends
// the buffer, and no bad index is reported.
BytesBuilder& BytesBuilder::ReplaceUInt16_LE(std::size_t i, std::uint16_t v) {
  const std::uint8_t b[] = {static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8)};
  return Replace(i, b);
}

BytesBuilder& BytesBuilder::ReplaceUInt32_LE(std::size_t i, std::uint32_t v) {
  const std::uint8_t b[] = {
      static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8 & 0xFF),
      static_cast<std::uint8_t>(v >> 16 & 0xFF), static_cast<std::uint8_t>(v >> 24)};
  return Replace(i, b);
}

BytesBuilder& BytesBuilder::ReplaceUInt16_BE(std::size_t i, std::uint16_t v) {
  const std::uint8_t b[] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF)};
  return Replace(i, b);
}

BytesBuilder& BytesBuilder::ReplaceUInt32_BE(std::size_t i, std::uint32_t v) {
  const std::uint8_t b[] = {
      static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16 & 0xFF),
      static_cast<std::uint8_t>(v >> 8 & 0xFF), static_cast<std::uint8_t>(v & 0xFF)};
  return Replace(i, b);
}

BytesBuilder& BytesBuilder::Replace(std::size_t i, ByteView b) {
  CopyCheck();
  // An index at or past the end appends directly after the last byte; no gap is filled, so i = 10
  // in a buffer of 4 writes from byte 4.
  if (i >= buf_.size()) {
    buf_.insert(buf_.end(), b.begin(), b.end());
    return *this;
  }
  // Overwrites what overlaps and appends the rest: two bytes at i = 3 in a buffer of 4 replace one
  // byte and add one, leaving 5.
  const std::size_t over = std::min(b.size(), buf_.size() - i);
  std::copy_n(b.begin(), over, buf_.begin() + static_cast<std::ptrdiff_t>(i));
  buf_.insert(buf_.end(), b.begin() + static_cast<std::ptrdiff_t>(over), b.end());
  return *this;
}

std::uint8_t BytesBuilder::ByteOr(std::size_t i, std::uint8_t b) {
  CheckRange(i, 1, buf_.size());
  buf_[i] |= b;
  return buf_[i];
}

void BytesBuilder::InsertByte(std::size_t i, std::uint8_t b) {
  const std::uint8_t one[] = {b};
  Insert(i, one);
}

void BytesBuilder::Insert(std::size_t i, ByteView b) {
  CopyCheck();
  // i may equal the size, which appends; unlike in Replace, a larger index throws.
  CheckRange(i, 0, buf_.size());
  buf_.insert(buf_.begin() + static_cast<std::ptrdiff_t>(i), b.begin(), b.end());
}

void BytesBuilder::Delete(std::size_t i, std::size_t n) {
  CopyCheck();
  CheckRange(i, 0, buf_.size());
  // Comparing with the bytes left avoids an overflow of i + n; a count reaching the end or beyond
  // cuts the buffer at i.
  if (n < buf_.size() - i) {
    const auto at = buf_.begin() + static_cast<std::ptrdiff_t>(i);
    buf_.erase(at, at + static_cast<std::ptrdiff_t>(n));
  } else {
    buf_.resize(i);
  }
}

void BytesBuilder::Delete2End(std::size_t i) {
  CopyCheck();
  // An index past the end does nothing, where Delete would throw.
  if (i < buf_.size()) buf_.resize(i);
}

std::uint8_t BytesBuilder::Byte(std::size_t i) const {
  CheckRange(i, 1, buf_.size());
  return buf_[i];
}

// n = 0 means everything from start on, not an empty view. The view is valid only until the buffer
// is changed or reallocated.
ByteView BytesBuilder::Buff(std::size_t start, std::size_t n) const {
  CheckRange(start, n, buf_.size());
  const ByteView all(buf_);
  return n == 0 ? all.subspan(start) : all.subspan(start, n);
}

ByteView BytesBuilder::BuffTrimRight(std::size_t start, std::size_t n,
                                     std::initializer_list<std::uint8_t> trim) const {
  return TrimRightBytes(Buff(start, n), trim);
}

std::int64_t BytesBuilder::Index(std::size_t start, ByteView b) const {
  CheckRange(start, 0, buf_.size());
  const auto from = buf_.begin() + static_cast<std::ptrdiff_t>(start);
  const auto it = std::search(from, buf_.end(), b.begin(), b.end());
  // Searching for an empty b succeeds at start, even when that is the end, so reaching the end
  // means failure only for a non-empty b. The result counts from the start of the buffer: "a" in
  // "abcabc" from 1 gives 3.
  if (it == buf_.end() && !b.empty()) return -1;
  return it - buf_.begin();
}

std::int64_t BytesBuilder::IndexByte(std::size_t start, std::uint8_t b) const {
  const std::uint8_t one[] = {b};
  return Index(start, one);
}

std::int64_t BytesBuilder::IndexFuncImpl(std::size_t start,
                                         const std::function<bool(char32_t)>& test) const {
  CheckRange(start, 0, buf_.size());
  const std::string_view s(reinterpret_cast<const char*>(buf_.data()), buf_.size());
  // Moves on by whole characters, so start should be the first byte of one. The result is a byte
  // offset.
  for (std::size_t i = start; i < s.size();) {
    std::size_t len;
    const char32_t r = DecodeRuneAt(s, i, len);
    if (test(r)) return static_cast<std::int64_t>(i);
    i += len;
  }
  return -1;
}

std::string BytesBuilder::HexString(std::string_view sep) const { return HexJoin(buf_, sep); }

std::string BytesBuilder::BufAsHexStr(std::size_t start, std::size_t n,
                                      std::string_view sep) const {
  // Unlike Buff this never faults on its range: a start past the end gives an empty text, and too
  // large an n is cut to what is left.
  if (start >= buf_.size()) return {};
  const ByteView all(buf_);
  if (n == 0 || n > buf_.size() - start) return HexJoin(all.subspan(start), sep);
  return HexJoin(all.subspan(start, n), sep);
}

std::string BytesBuilder::Base64String() const {
  std::string out;
  // Four characters for every three bytes, rounded up to a whole group.
  out.reserve((buf_.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= buf_.size(); i += 3) {
    const std::uint32_t v =
        std::uint32_t{buf_[i]} << 16 | std::uint32_t{buf_[i + 1]} << 8 | buf_[i + 2];
    for (int k = 18; k >= 0; k -= 6) out.push_back(kBase64Alphabet[v >> k & 0x3F]);
  }
  const std::size_t rest = buf_.size() - i;
  if (rest > 0) {
    // One or two leftover bytes sit at the top of a 24-bit group, and '=' stands for the missing
    // ones. A lone 0x4D gives 0x4D0000, whose first two 6-bit parts are 19 and 16: "TQ==".
    std::uint32_t v = std::uint32_t{buf_[i]} << 16;
    if (rest == 2) v |= std::uint32_t{buf_[i + 1]} << 8;
    out.push_back(kBase64Alphabet[v >> 18 & 0x3F]);
    out.push_back(kBase64Alphabet[v >> 12 & 0x3F]);
    out.push_back(rest == 2 ? kBase64Alphabet[v >> 6 & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

std::vector<std::uint8_t> BytesBuilder::Str2FixedBytes(std::string_view s, std::size_t n) {
  std::vector<std::uint8_t> out(n, 0);
  // Cuts s at n bytes or leaves zeros after it; a text of n bytes or more gets no closing zero.
  std::copy_n(s.begin(), std::min(n, s.size()), out.begin());
  return out;
}

std::uint64_t BytesBuilder::GetBitU64(std::size_t o, std::size_t s, std::size_t n) const {
  // Offset o counts bytes and s counts bits from there. The check comes first because subspan past
  // the end is undefined.
  CheckRange(o, 0, buf_.size());
  // The qualifier is needed because the member of the same name hides the free function. A range
  // fault from here gives an index counted from o.
  return foundation::GetBitU64(ByteView(buf_).subspan(o), s, n);
}

std::uint32_t BytesBuilder::GetBitU(std::size_t o, std::size_t s, std::size_t n) const {
  return static_cast<std::uint32_t>(GetBitU64(o, s, n));
}

std::uint16_t BytesBuilder::GetBitU16(std::size_t o, std::size_t s, std::size_t n) const {
  return static_cast<std::uint16_t>(GetBitU64(o, s, n));
}

std::int64_t BytesBuilder::GetBitUAsInt(std::size_t o, std::size_t s, std::size_t n) const {
  // Widened from an unsigned value, so 32 set bits give 4294967295 and not -1.
  return static_cast<std::int64_t>(GetBitU(o, s, n));
}

std::int64_t BytesBuilder::GetBitI(std::size_t o, std::size_t s, std::size_t n) const {
  CheckRange(o, 0, buf_.size());
  // The sign is extended for fields of up to 32 bits; a wider one yields its last 32 bits as a
  // signed number.
  return foundation::GetBitI32(ByteView(buf_).subspan(o), s, n);
}

void BytesBuilder::SetBitU8(std::size_t o, std::size_t s, std::size_t n, std::uint8_t v) {
  SetBitU64(o, s, n, v);
}

void BytesBuilder::SetBitU16(std::size_t o, std::size_t s, std::size_t n, std::uint16_t v) {
  SetBitU64(o, s, n, v);
}

void BytesBuilder::SetBitU32(std::size_t o, std::size_t s, std::size_t n, std::uint32_t v) {
  SetBitU64(o, s, n, v);
}

void BytesBuilder::SetBitU64(std::size_t o, std::size_t s, std::size_t n, std::uint64_t v) {
  // Writes only within the present size and throws beyond it; call CheckSize first to make room.
  foundation::SetBitU64(From(o), s, n, v);
}

void BytesBuilder::SetBitI16(std::size_t o, std::size_t s, std::size_t n, std::int16_t v) {
  // Widening keeps the sign, so a field wider than 16 bits is filled with copies of it.
  SetBitI64(o, s, n, v);
}

void BytesBuilder::SetBitI32(std::size_t o, std::size_t s, std::size_t n, std::int32_t v) {
  SetBitI64(o, s, n, v);
}

void BytesBuilder::SetBitI64(std::size_t o, std::size_t s, std::size_t n, std::int64_t v) {
  if (n < 1 || n > 64) return;
  auto u = static_cast<std::uint64_t>(v);
  const std::uint64_t sign = std::uint64_t{1} << (n - 1);
  // Forces the field's top bit to the sign of v. A value that fits is unchanged: -3 in four bits
  // is 1101. One that does not fit keeps its sign but not its size: 9 is 1001 and is stored as
  // 0001.
  u = v < 0 ? (u | sign) : (u & ~sign);
  SetBitU64(o, s, n, u);
}

}  // namespace foundation
