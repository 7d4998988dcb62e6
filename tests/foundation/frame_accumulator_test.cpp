/*
 * Checks how SEBufPack cuts frames out of a byte stream by a start and an end marker. The tests
 * feed it single bytes through InputByte or blocks through InputBuf, then compare the return code,
 * the consumed count from GetDecodeL and the collected bytes from GetRawBuf. The expected codes
 * are 1 for a finished frame, 0 for more input needed, -1 for a byte that does not fit the start
 * marker and -2 for a full buffer. After a negative code from InputBuf the tests call Reset before
 * feeding the pack again.
 */
#include "foundation/frame_accumulator.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"

namespace foundation {
namespace {

// The span borrows the characters of s, so the underlying string must outlive every use of the
// result.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string Text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

SEBufPack Make(std::size_t max, std::string_view start, std::string_view end) {
  SEBufPack p(max);
  p.SetSEBuf(Bytes(start), Bytes(end));
  return p;
}

TEST(SEBufPackTest, InputByteResultsPerByte) {
  struct Case {
    const char* name;
    std::size_t max;
    std::string_view start, end, input;
    std::vector<int> want;
    std::string want_frame;  // GetRawBuf after the last byte
  };
  // In the CR CR LF rows the second CR breaks the partial end match and does not count as a new
  // first byte, so the LF after it completes nothing. The end marker is judged before the size:
  // with a maximum of 4, "$AB*" gives 1 while "$ABC" gives -2.
  const Case kCases[] = {
      {"dollar star frame", 16, "$", "*", "$AB*", {0, 0, 0, 1}, "$AB*"},
      {"CR CR LF does not end", 16, "$", "\r\n", "$A\r\r\n", {0, 0, 0, 0, 0}, "$A\r\r\n"},
      {"a later CR LF does", 16, "$", "\r\n", "$A\r\r\n\r\n", {0, 0, 0, 0, 0, 0, 1},
       "$A\r\r\n\r\n"},
      {"full without end", 4, "$", "*", "$ABC", {0, 0, 0, -2}, "$ABC"},
      {"end fills storage exactly", 4, "$", "*", "$AB*", {0, 0, 0, 1}, "$AB*"},
      {"bad start byte", 16, "$", "*", "x", {-1}, "x"},
      {"next byte after a frame starts anew", 16, "$", "*", "$*$B", {0, 1, 0, 0}, "$B"},
      {"two-byte start marker", 16, "$B", "*", "$C", {0, -1}, "$C"},
      {"empty start takes every byte", 16, "", "*", "AB*", {0, 0, 1}, "AB*"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SEBufPack p = Make(c.max, c.start, c.end);
    std::vector<int> got;
    for (char ch : c.input) got.push_back(p.InputByte(static_cast<std::uint8_t>(ch)));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(Text(p.GetRawBuf()), c.want_frame);
  }
}

TEST(SEBufPackTest, InputBufReportsConsumedBytes) {
  struct Case {
    const char* name;
    std::size_t max;
    std::string_view input;
    int n;
    int want;
    int want_decode_l;
    std::string want_frame;
  };
  // An n of 0 sets no limit. A rejected byte still counts as consumed, so "x$AB*" reports 1 and a
  // caller can step past the x.
  const Case kCases[] = {
      {"stray byte before the start", 16, "x$AB*", 0, -1, 1, "x"},
      {"whole frame", 16, "$AB*", 0, 1, 4, "$AB*"},
      {"frame stops before the rest", 16, "$A*$B*", 0, 1, 3, "$A*"},
      {"n limits the bytes taken", 16, "$ABC*", 2, 0, 2, "$A"},
      {"n beyond the block is the block", 16, "$AB", 9, 0, 3, "$AB"},
      {"maximum reached", 3, "$ABC*", 0, -2, 3, "$AB"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SEBufPack p = Make(c.max, "$", "*");
    EXPECT_EQ(p.InputBuf(Bytes(c.input), c.n), c.want);
    EXPECT_EQ(p.GetDecodeL(), c.want_decode_l);
    EXPECT_EQ(Text(p.GetRawBuf()), c.want_frame);
  }
}

TEST(SEBufPackTest, ResetAfterBadStartThenFrame) {
  SEBufPack p = Make(16, "$", "*");
  ASSERT_EQ(p.InputBuf(Bytes("x$AB*")), -1);
  p.Reset();
  EXPECT_EQ(p.InputBuf(Bytes("$AB*")), 1);
  EXPECT_EQ(p.GetDecodeL(), 4);
  EXPECT_EQ(Text(p.GetRawBuf()), "$AB*");
}

// Walks a stream split into two blocks at every offset the way a channel does; the frames
// found must not depend on the cut.
TEST(SEBufPackTest, SplitAtEveryOffsetGivesSameFrames) {
  // With a maximum of 8, "$GPB,22*" just fits, while "$TOOLONG" fills the buffer and gives -2;
  // after the Reset, the bytes of "FRAME*" are rejected one by one until the next "$".
  const std::string stream = "zz$GPA,1*\r\n$GPB,22*q$C*$TOOLONGFRAME*$D*";
  const std::vector<std::string> want = {"$GPA,1*", "$GPB,22*", "$C*", "$D*"};
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    SEBufPack p = Make(8, "$", "*");
    std::vector<std::string> got;
    for (std::string_view block : {std::string_view(stream).substr(0, cut),
                                   std::string_view(stream).substr(cut)}) {
      std::size_t off = 0;
      // Ends only because each call consumes at least one byte, rejected ones included.
      while (off < block.size()) {
        const int r = p.InputBuf(Bytes(block.substr(off)));
        off += static_cast<std::size_t>(p.GetDecodeL());
        if (r == 1) got.push_back(Text(p.GetRawBuf()));
        // A result of 0 must not reset, since the partial frame has to carry over into the second
        // block.
        if (r != 0) p.Reset();
      }
    }
    EXPECT_EQ(got, want);
  }
}

TEST(SEBufPackTest, ForceAppendStopsAtMaximum) {
  SEBufPack p = Make(4, "$", "*");
  ASSERT_EQ(p.InputBuf(Bytes("$A*")), 1);
  // Three of four bytes are in use, so only the "1" fits; the result is the number of bytes
  // appended.
  EXPECT_EQ(p.ForceAppend(Bytes("12")), 1);
  EXPECT_EQ(Text(p.GetRawBuf()), "$A*1");
  EXPECT_EQ(p.ForceAppend(Bytes("3")), 0);
  EXPECT_EQ(p.ForceAppendByte('3'), -2);
  EXPECT_EQ(p.InputByte('$'), 0);  // the frame was ended: a new one starts
  EXPECT_EQ(Text(p.GetRawBuf()), "$");
}

TEST(SEBufPackTest, MissingMarkerFaults) {
  SEBufPack no_start = Make(8, "", "*");
  SEBufPack no_end = Make(8, "$", "");
  for (SEBufPack* p : {&no_start, &no_end}) {
    try {
      // InputBuf demands both markers, whereas InputByte accepts an empty start marker and faults
      // only on the empty end marker.
      p->InputBuf(Bytes("$A*"));
      ADD_FAILURE() << "no fault";
    } catch (const Fault& f) {
      EXPECT_STREQ(f.what(), "没有设定matchstart或者mathEnd");
    }
  }
  EXPECT_THROW(no_end.InputByte('$'), Fault);
}

}  // namespace
}  // namespace foundation
