/*
 * Exercises the byte and bit helpers of foundation together with BytesBuilder, the growable buffer
 * built on them. Bit fields are addressed from the most significant bit of the first byte, and a
 * plain bit-by-bit model cross-checks the reader. Table tests start a builder from given bytes,
 * apply one edit and compare the whole content. Others cover capacity growth, the guard that makes
 * a written builder fault after being copied by value, saving to disk, exact-length stream reads
 * and the CRC. Faults are turned into text by a helper, so an empty text means that none was
 * thrown.
 */
#include "foundation/bytes.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace foundation {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the content into a vector, which gives EXPECT_EQ something it can both compare and print.
Bytes Of(const BytesBuilder& b) { return Bytes(b.Bytes().begin(), b.Bytes().end()); }

// The result has already been written to, so it has a recorded owner. Returning it works because
// the local is elided or moved; a plain copy would fault on the caller's next write.
BytesBuilder Holding(const Bytes& bytes) {
  BytesBuilder b;
  b.Write(bytes);
  return b;
}

// Gives the text of the Fault that fn throws, or an empty string if it returns normally.
// Exceptions of other types pass through and fail the test.
std::string FaultText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Fault& f) {
    return f.what();
  }
  return "";
}

// Writes a field, compares the whole buffer to show that neighbouring bits survive, then reads the
// field back unsigned and signed.
TEST(BitFields, ReadAndWriteMsbFirst) {
  struct Case {
    const char* name;
    Bytes start;
    // s is the first bit, counted from the top of byte 0, and n the width in bits.
    std::size_t s, n;
    std::uint64_t write;
    Bytes want_bytes;
    std::uint32_t want_u;
    std::int32_t want_i;
  };
  // For the first case, bit 7 is the lowest bit of byte 0 and bit 8 the highest of byte 1, so two
  // set bits give 01 80, which read as a signed field is -1. In the 12-bit case the field covers
  // the last 2 bits of byte 0, all of byte 1 and the first 2 of byte 2: AA AA AA becomes AB FF EA.
  const Case cases[] = {
      {"2 bits across a byte edge", {0, 0}, 7, 2, 0x3, {0x01, 0x80}, 3, -1},
      {"positive field", {0xFF, 0xFF}, 4, 4, 0x5, {0xF5, 0xFF}, 5, 5},
      {"12 bits keep neighbours", {0xAA, 0xAA, 0xAA}, 6, 12, 0xFFF, {0xAB, 0xFF, 0xEA}, 0xFFF, -1},
      {"full 32 bits",
       {0, 0, 0, 0},
       0,
       32,
       0x80000001,
       {0x80, 0, 0, 1},
       0x80000001,
       static_cast<std::int32_t>(0x80000001)},
      {"width 0 writes nothing", {0x12}, 0, 0, 0xFF, {0x12}, 0, 0},
      {"width 65 writes nothing", Bytes(9, 0), 0, 65, ~0ULL, Bytes(9, 0), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buf = c.start;
    SetBitU64(buf, c.s, c.n, c.write);
    EXPECT_EQ(buf, c.want_bytes);
    // The write of width 65 must leave the buffer alone, but reads wider than 64 bits follow their
    // own rule, tested separately below.
    if (c.n <= 64) {
      EXPECT_EQ(GetBitU(buf, c.s, c.n), c.want_u);
      EXPECT_EQ(GetBitI32(buf, c.s, c.n), c.want_i);
    }
  }
}

// A field wider than the result type keeps its last bits. Reading 72 bits into 64 drops the
// leading 0x12, and 40 bits into 32 does the same.
TEST(BitFields, WideReadsKeepLastBits) {
  const Bytes buf = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11};
  EXPECT_EQ(GetBitU64(buf, 0, 64), 0x123456789ABCDEF0ULL);
  EXPECT_EQ(GetBitU64(buf, 0, 72), 0x3456789ABCDEF011ULL);
  EXPECT_EQ(GetBitU(buf, 0, 40), 0x3456789AU);
  BytesBuilder b = Holding(buf);
  // Byte 1 plus 24 bits covers 34 56 78, of which the low 16 bits remain.
  EXPECT_EQ(b.GetBitU16(1, 0, 24), 0x5678);
  EXPECT_EQ(b.GetBitUAsInt(0, 0, 32), 0x12345678);
  EXPECT_EQ(b.GetBitUAsInt(4, 0, 32), 0x9ABCDEF0);  // never negative
}

TEST(BitFields, AgreeWithBitByBitModel) {
  const Bytes buf = {0xC3, 0x5A, 0x0F, 0xF0, 0x99, 0x66, 0x81, 0x7E, 0x12, 0xEF};
  // Reference reader that takes one bit at a time. The left shift pushes older bits out at the
  // top, so beyond 64 bits it keeps the last ones, just as GetBitU64 must.
  const auto model = [&](std::size_t s, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = s; i < s + n; ++i) v = v << 1 | ((buf[i / 8] & (0x80 >> (i % 8))) ? 1 : 0);
    return v;
  };
  // Sixteen start positions cover each alignment within a byte twice, and the widths run up to the
  // end of the 80-bit buffer.
  for (std::size_t s = 0; s < 16; ++s) {
    for (std::size_t n = 0; s + n <= buf.size() * 8; ++n) {
      // ASSERT stops at the first mismatch, so one broken alignment does not print hundreds of
      // failures.
      ASSERT_EQ(GetBitU64(buf, s, n), model(s, n)) << "s=" << s << " n=" << n;
    }
  }
}

TEST(BitFields, OutsideTheBytesFaults) {
  const Bytes buf = {0, 0};
  // Bits 10 to 16 need a 17th bit where two bytes have 16. The later calls likewise reach just one
  // bit, then one byte, past the end.
  EXPECT_NE(FaultText([&] { GetBitU(buf, 10, 7); }), "");
  Bytes out = {0};
  EXPECT_NE(FaultText([&] { SetBitU64(out, 4, 5, 1); }), "");
  EXPECT_NE(FaultText([&] { Uint16_LE(buf, 1); }), "");
}

// The sign goes into the top bit of the field and the low n-1 bits of the value into the rest, so
// a value that does not fit keeps its sign. In 3 bits, 5 (101) becomes 0 and 01, read back as 1;
// -5 ends in 011, keeps 11 and gets sign 1, read back as -1.
TEST(BytesBuilder, SignedBitFields) {
  struct Case {
    const char* name;
    std::size_t n;
    std::int64_t v;
    std::uint8_t want;  // the field at the top of one byte
    std::int64_t read_back;
  };
  const Case cases[] = {
      {"3 in 4 bits", 4, 3, 0x30, 3},   {"-3 in 4 bits", 4, -3, 0xD0, -3},
      {"5 in 3 bits", 3, 5, 0x20, 1},   {"-5 in 3 bits", 3, -5, 0xE0, -1},
      {"-1 in 0 bits", 0, -1, 0x00, 0}, {"-128 in 8 bits", 8, -128, 0x80, -128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BytesBuilder b;
    // Creates the zero byte that the bit write then lands in.
    b.CheckSize(0, 1);
    b.SetBitI64(0, 0, c.n, c.v);
    EXPECT_EQ(b.Byte(0), c.want);
    EXPECT_EQ(b.GetBitI(0, 0, c.n), c.read_back);
  }
  BytesBuilder b;
  b.CheckSize(0, 3);
  b.SetBitI32(1, 2, 10, -300);
  EXPECT_EQ(b.GetBitI(1, 2, 10), -300);
  // Byte 1, bit 2 is bit 10 counted from byte 0; a bit offset may exceed 7.
  EXPECT_EQ(b.GetBitI(0, 10, 10), -300);  // the same field addressed from byte 0
}

TEST(ByteOrder, WritersAndReaders) {
  struct Case {
    const char* name;
    std::function<void(BytesBuilder&)> write;
    Bytes want;
  };
  // The Replace writers overwrite what exists and append the rest: four bytes placed at index 1 of
  // a two-byte buffer leave five.
  const Case cases[] = {
      {"u16 le", [](BytesBuilder& b) { b.WriteUInt16_LE(0x1234); }, {0x34, 0x12}},
      {"u32 le", [](BytesBuilder& b) { b.WriteUInt32_LE(0x01020304); }, {4, 3, 2, 1}},
      {"u16 be", [](BytesBuilder& b) { b.WriteUInt16_BE(0x1234); }, {0x12, 0x34}},
      {"u32 be", [](BytesBuilder& b) { b.WriteUInt32_BE(0x01020304); }, {1, 2, 3, 4}},
      {"replace u16 le inside",
       [](BytesBuilder& b) {
         b.WriteBytes({9, 9, 9});
         b.ReplaceUInt16_LE(1, 0xABCD);
       },
       {9, 0xCD, 0xAB}},
      {"replace u32 be runs past the end",
       [](BytesBuilder& b) {
         b.WriteBytes({9, 9});
         b.ReplaceUInt32_BE(1, 0x01020304);
       },
       {9, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BytesBuilder b;
    c.write(b);
    EXPECT_EQ(Of(b), c.want);
  }
  // The last eight bytes are the little-endian form of 3FF0000000000000, the IEEE 754 double 1.0.
  // The first four differ from one another, so a swapped byte order cannot go unnoticed.
  const Bytes le = {0x34, 0x12, 0x78, 0x56, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
  EXPECT_EQ(Uint16_LE(le, 0), 0x1234);
  EXPECT_EQ(Uint32_LE(le, 0), 0x56781234U);
  EXPECT_EQ(Float64_LE(le, 4), 1.0);
  EXPECT_EQ(Uint16_BE(le, 0), 0x3412);
  EXPECT_EQ(Uint32_BE(le, 0), 0x34127856U);
  EXPECT_EQ(Int64_FromBEBytes(Int64_BEBytes(-2)), -2);
  EXPECT_EQ(UInt64_BEBytes(0x0102030405060708ULL),
            (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(UInt16_FromBEBytes(UInt16_BEBytes(0xBEEF)), 0xBEEF);
}

TEST(BytesBuilder, Editing) {
  struct Case {
    const char* name;
    Bytes start;
    std::function<void(BytesBuilder&)> edit;
    Bytes want;
  };
  // Positions past the end are tolerated: Replace at 6 on four bytes appends at 4 without padding,
  // Delete cuts at the end, and Delete2End does nothing. CheckSize(2, 1) is the one that pads,
  // making offset 2 plus 1 byte exist. Encoding the surrogate 0xD800 gives EF BF BD, the UTF-8
  // form of U+FFFD.
  const Case cases[] = {
      {"replace overwrites then appends",
       {1, 2, 3, 4},
       [](BytesBuilder& b) {
         b.Replace(3, Bytes{7, 8, 9});
       },
       {1, 2, 3, 7, 8, 9}},
      {"replace past the end appends without a gap",
       {1, 2, 3, 4},
       [](BytesBuilder& b) {
         b.Replace(6, Bytes{7, 8, 9});
       },
       {1, 2, 3, 4, 7, 8, 9}},
      {"delete inside", {1, 2, 3, 4, 5}, [](BytesBuilder& b) { b.Delete(1, 2); }, {1, 4, 5}},
      {"delete past the end cuts", {1, 2, 3, 4, 5}, [](BytesBuilder& b) { b.Delete(1, 10); }, {1}},
      {"delete reaching the end exactly cuts",
       {1, 2, 3},
       [](BytesBuilder& b) { b.Delete(1, 2); },
       {1}},
      {"delete2end", {1, 2, 3}, [](BytesBuilder& b) { b.Delete2End(1); }, {1}},
      {"delete2end past the end", {1, 2, 3}, [](BytesBuilder& b) { b.Delete2End(5); }, {1, 2, 3}},
      {"insert byte at the end", {1, 2}, [](BytesBuilder& b) { b.InsertByte(2, 3); }, {1, 2, 3}},
      {"insert in front",
       {3},
       [](BytesBuilder& b) {
         b.Insert(0, Bytes{1, 2});
       },
       {1, 2, 3}},
      {"byte or", {0x10}, [](BytesBuilder& b) { EXPECT_EQ(b.ByteOr(0, 0x01), 0x11); }, {0x11}},
      {"fixed str with zeros",
       {},
       [](BytesBuilder& b) { b.AppendFixedStrWithZeroByte("abc", 5); },
       {'a', 'b', 'c', 0, 0}},
      {"fixed str cut",
       {},
       [](BytesBuilder& b) { b.AppendFixedStrWithZeroByte("abc", 2); },
       {'a', 'b'}},
      {"fixed str padded",
       {},
       [](BytesBuilder& b) { b.AppendFixedStr("ab", 5, "xy"); },
       {'a', 'b', 'x', 'y', 'x'}},
      {"texts with separator",
       {},
       [](BytesBuilder& b) {
         b.AppendStrsWithSpliter(",", {"a", "b", "c"});
       },
       {'a', ',', 'b', ',', 'c'}},
      {"formatted append chains",
       {},
       [](BytesBuilder& b) {
         b.Appendf("%d-%s", 7, "x").AppendStrs({"y", "z"});
       },
       {'7', '-', 'x', 'y', 'z'}},
      {"rune", {}, [](BytesBuilder& b) { EXPECT_EQ(b.WriteRune(U'中'), 3u); }, {0xE4, 0xB8, 0xAD}},
      {"invalid rune", {}, [](BytesBuilder& b) { b.WriteRune(0xD800); }, {0xEF, 0xBF, 0xBD}},
      {"hex text up to max",
       {},
       [](BytesBuilder& b) { EXPECT_EQ(b.WriteWithHexStr("01 02 03", 2), 2); },
       {1, 2}},
      {"check size pads with zeros", {1}, [](BytesBuilder& b) { b.CheckSize(2, 1); }, {1, 0, 0}},
      {"cleanup", {1, 2}, [](BytesBuilder& b) { b.Cleanup(); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BytesBuilder b = Holding(c.start);
    // Some edits also check their return value inside the lambda; the trace above names the case
    // for those failures too.
    c.edit(b);
    EXPECT_EQ(Of(b), c.want);
  }
}

TEST(BytesBuilder, HexAndBase64Texts) {
  const BytesBuilder b = Holding({0x0A, 0xFF, 0x01});
  EXPECT_EQ(b.HexString(" "), "0A FF 01");
  EXPECT_EQ(BytesBuilder().HexString(" "), "");
  // A length of 0 means up to the end, and a length beyond the end is cut to it, so both calls
  // print two bytes.
  EXPECT_EQ(b.BufAsHexStr(1, 0, "-"), "FF-01");
  EXPECT_EQ(b.BufAsHexStr(1, 9, "-"), "FF-01");
  EXPECT_EQ(b.BufAsHexStr(0, 1, "-"), "0A");
  EXPECT_EQ(b.BufAsHexStr(3, 0, "-"), "");

  struct Case {
    const char* name;
    Bytes bytes;
    const char* text;
  };
  // The lengths 1, 2 and 3 cover each padding form. For f, 01100110 splits into 011001 (25, Z) and
  // 10 filled up to 100000 (32, g), followed by two padding signs.
  const Case cases[] = {
      {"empty", {}, ""},
      {"one byte", {'f'}, "Zg=="},
      {"two bytes", {'f', 'o'}, "Zm8="},
      {"three bytes", {'f', 'o', 'o'}, "Zm9v"},
      {"high bytes", {0xFB, 0xFF}, "+/8="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Holding(c.bytes).Base64String(), c.text);
    BytesBuilder back;
    ASSERT_EQ(back.AppendBufFromBase64Str(c.text), c.bytes.size());
    EXPECT_EQ(Of(back), c.bytes);
  }
  // In turn: padding missing, too much padding, a character outside the alphabet, and data after
  // the padding. Decoding must fail as a whole, leaving the byte already in the builder as it was.
  for (const char* bad : {"Zg", "Z===", "Zm9v!", "Zg==Zg=="}) {
    SCOPED_TRACE(bad);
    BytesBuilder back = Holding({1});
    const auto r = back.AppendBufFromBase64Str(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text.starts_with("illegal base64 data at input byte "));
    EXPECT_EQ(Of(back), Bytes{1});
  }
}

TEST(BytesBuilder, ViewsAndSearch) {
  const BytesBuilder b = Holding({'a', 'b', ' ', '\r', 'a', 'b', 0xE4, 0xB8, 0xAD});
  const auto view = [](ByteView v) { return std::string(v.begin(), v.end()); };
  EXPECT_EQ(view(b.Buff(0, 2)), "ab");
  EXPECT_EQ(view(b.Buff(4, 0)), "ab\xE4\xB8\xAD");
  // Trims within the requested range of four bytes, dropping any of the listed bytes from its
  // right end.
  EXPECT_EQ(view(b.BuffTrimRight(0, 4, {' ', '\r'})), "ab");
  // The search starts at the given offset, but the result counts from the start of the buffer,
  // hence 4 and not 3.
  EXPECT_EQ(b.Index(1, Bytes{'a', 'b'}), 4);
  EXPECT_EQ(b.Index(5, Bytes{'a', 'b'}), -1);
  EXPECT_EQ(b.IndexByte(0, ' '), 2);
  // The predicate sees decoded characters while the result is a byte offset: the three-byte
  // character begins at 6.
  EXPECT_EQ(b.IndexFunc(0, [](char32_t r) { return r > 0x7F; }), 6);
  EXPECT_EQ(b.IndexFunc(0, [](char32_t r) { return r == U'x'; }), -1);
  EXPECT_EQ(BytesBuilder::Str2FixedBytes("abc", 4), (Bytes{'a', 'b', 'c', 0}));
}

// When room runs out, the new capacity is twice the old plus the request. Otherwise Grow changes
// nothing, as with 10 bytes used and 13 more asked for out of 23.
TEST(BytesBuilder, GrowthRules) {
  BytesBuilder b;
  b.Grow(10);
  EXPECT_EQ(b.Cap(), 10u);
  b.WriteString("0123456789");
  b.Grow(3);
  EXPECT_EQ(b.Cap(), 23u);  // 2 * 10 + 3
  EXPECT_EQ(b.String(), "0123456789");
  b.Grow(13);  // room enough: nothing moves
  EXPECT_EQ(b.Cap(), 23u);
  // Cleanup drops the content and keeps the storage for reuse; Reset below gives the storage up as
  // well.
  b.Cleanup();
  EXPECT_EQ(b.Len(), 0u);
  EXPECT_EQ(b.Cap(), 23u);
  b.Reset();
  EXPECT_EQ(b.Cap(), 0u);
  EXPECT_EQ(FaultText([&] { b.Grow(-1); }), "utils.BytesBuilder.Grow: negative count");
}

// A builder records its own address on the first write, and later writes compare it. A copy
// carries the address of the original, so its writes fault. Clone and CopyFrom are the ways to get
// a writable duplicate.
TEST(BytesBuilder, CopyGuard) {
  BytesBuilder written;
  written.WriteByte(1);
  BytesBuilder plain_copy = written;  // copies the recorded owner too
  const std::string kCopied = "utils: illegal use of non-zero BytesBuilder copied by value";
  EXPECT_EQ(FaultText([&] { plain_copy.WriteByte(2); }), kCopied);
  EXPECT_EQ(FaultText([&] { plain_copy.Delete(0, 1); }), kCopied);
  // This also changes the copied byte from 1 to 7, which the check on other further down depends
  // on.
  EXPECT_EQ(FaultText([&] { plain_copy.SetBitU8(0, 0, 8, 7); }), "");  // bit writes skip it

  BytesBuilder fresh_copy = BytesBuilder();  // never written: no owner yet
  EXPECT_EQ(FaultText([&] { fresh_copy.WriteByte(2); }), "");

  BytesBuilder clone = written.Clone();
  EXPECT_EQ(FaultText([&] { clone.WriteByte(2); }), "");
  BytesBuilder other;
  other.CopyFrom(plain_copy).WriteByte(3);
  EXPECT_EQ(Of(other), (Bytes{7, 3}));

  // Has to come after the other uses of written, whose content is moved away here.
  BytesBuilder moved = std::move(written);  // a move re-records the owner
  EXPECT_EQ(FaultText([&] { moved.WriteByte(2); }), "");
  EXPECT_EQ(Of(moved), (Bytes{1, 2}));
}

TEST(BytesBuilder, SaveToFile) {
  const test_support::TempDir tmp("bytes_test");
  const auto& dir = tmp.path();
  const std::string path = (dir / "out.bin").string();
  const BytesBuilder b = Holding({1, 2, 3});
  ASSERT_TRUE(b.SaveToFile(path).has_value());
  ASSERT_TRUE(Holding({9}).SaveToFile(path).has_value());  // truncates
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "\x09");
  // Missing parent directories are reported as an error, not created.
  EXPECT_FALSE(b.SaveToFile((dir / "no/such/dir").string()).has_value());
}

// A stream that hands out at most one byte per read.
class TrickleBuf : public std::streambuf {
 public:
  explicit TrickleBuf(std::string data) : data_(std::move(data)) {}

 protected:
  // Publishes a get area of a single character, so the stream has to come back here for each byte.
  // A reader that took one short read for the whole answer would stop after the first.
  int_type underflow() override {
    if (pos_ >= data_.size()) return traits_type::eof();
    ch_ = data_[pos_++];
    ++reads_;
    setg(&ch_, &ch_, &ch_ + 1);
    return traits_type::to_int_type(ch_);
  }

 public:
  int reads_ = 0;

 private:
  std::string data_;
  std::size_t pos_ = 0;
  // The get area points at this member, so it has to live as long as the buffer object.
  char ch_ = 0;
};

// ReadFullBuf must keep reading until the buffer is full. If the stream ends first it returns EOF,
// with the bytes already read left in place, and an empty buffer succeeds without any data.
TEST(Streams, ReadFullBuf) {
  struct Case {
    const char* name;
    std::string data;
    std::size_t want_len;
    const char* want_error;  // "" for success
    Bytes want;
  };
  const Case cases[] = {
      {"one byte per read fills", "\x01\x02", 2, "", {1, 2}},
      {"ends early", "\x01", 2, "EOF", {1, 0}},
      {"empty buffer", "", 0, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrickleBuf sb(c.data);
    std::istream in(&sb);
    Bytes buf(c.want_len, 0);
    const auto st = ReadFullBuf(in, buf);
    EXPECT_EQ(st.has_value() ? "" : st.error().text, c.want_error);
    EXPECT_EQ(buf, c.want);
  }
  // Three bytes hold one full value and half of another, so the second read must fail instead of
  // returning a partial number.
  std::istringstream in(std::string("\x12\x34\x56", 3));
  EXPECT_EQ(ReadUInt16BE(in), 0x1234);
  EXPECT_FALSE(ReadUInt16BE(in).has_value());
}

TEST(Crc24Q, KnownValues) {
  EXPECT_EQ(CRC24QBuf({}), 0u);
  // The published check value over "123456789".
  const Bytes check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(CRC24QBuf(check), 0xCDE703u);
  // A frame closed by its own CRC (most significant byte first) checks to 0.
  Bytes frame = {0xD3, 0x00, 0x13, 0x3E, 0xD7, 0xD3};
  const std::uint32_t crc = CRC24QBuf(frame);
  // Appends the 24-bit value high byte first; in another order the check over the whole frame
  // would not come to 0.
  for (int shift : {16, 8, 0}) frame.push_back(static_cast<std::uint8_t>(crc >> shift));
  EXPECT_EQ(CRC24QBuf(frame), 0u);
}

TEST(IntegerBits, Helpers) {
  // Bits count from the least significant, and both ends are included: 13 to 31 is 19 bits, all
  // set here, giving 0x7FFFF.
  EXPECT_EQ(GetU64BitsU(0xFFFFE0FFu, 13, 31), 0x7FFFFu);
  EXPECT_EQ(GetU64BitsU(0x00AB0000u, 16, 23), 0xABu);
  // The _L form takes a start and a length, so 4, 4 means bits 4 to 7; as an inclusive range it
  // would be a single bit.
  EXPECT_EQ(GetU64BitsU_L(0xF0, 4, 4), 0xFu);
  EXPECT_EQ(GetBitV_U32(0x8, 3), 1u);
  EXPECT_EQ(GetBitV_U32(0x8, 2), 0u);
  EXPECT_TRUE(GetBitValue0(1ULL << 63, 63));
  // Index 64 lies outside the value and reads as false, even with all bits set.
  EXPECT_FALSE(GetBitValue0(~0ULL, 64));
  EXPECT_EQ(SetBitValue0(0, 5), 32u);
  // Counts the set bits: two groups of four in 0xF0F0.
  EXPECT_EQ(GetBitOnU32(0xF0F0), 8);
  EXPECT_EQ(GetBitOnU64(~0ULL), 64);
  const Bytes buf = {'a', 'b', 'c', ' '};
  const auto [rest, found] = TrimPrefixBuf(buf, Bytes{'a'});
  EXPECT_TRUE(found);
  EXPECT_EQ(rest.size(), 3u);
  EXPECT_FALSE(TrimPrefixBuf(buf, Bytes{'b'}).second);
  EXPECT_EQ(TrimPrefixBytes(buf, {'a', 'b'}).size(), 2u);
  // The listed bytes act as a set whose order does not matter: the blank goes first, then c,
  // leaving a and b.
  EXPECT_EQ(TrimRightBytes(buf, {' ', 'c'}).size(), 2u);
  EXPECT_TRUE(CheckByteIn('c', {'a', 'c'}));
  EXPECT_EQ(Bool2Str(false), "false");
}

}  // namespace
}  // namespace foundation
