/*
 * Feeds hand-built RTCM 3 frames to Rtcm3RawBuf byte by byte, in blocks and as whole frames, and
 * checks the status of each byte, the frames handed to OnRtcmBuf, the peek methods and the log
 * lines. Frames are built with a good CRC, and Flipped then spoils a chosen bit. StatusCases
 * serves two tests, one reading return values and one reading callbacks. A decoder keeps its state
 * between calls, so a case gets a new one unless the carried-over state is what is tested. Log
 * tests open a WrittenLines capture before the decoder runs and read it afterwards.
 */
#include "rtcm/rtcm3_raw_buf.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/text.h"
#include "rtcm/crc24q.h"
#include "rtcm_test_util.h"
#include "support/written_lines.h"

namespace rtcm {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::BitWriter;
using testing::Frame;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Values step by 7 from the seed and wrap at 256, so neighbouring bytes differ and a shifted or
// lost byte shows up in a comparison.
Bytes Payload(std::size_t n, std::uint8_t seed = 1) {
  Bytes p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(seed + i * 7);
  return p;
}

// A 1005-numbered payload of 19 bytes.
Bytes Station1005() { return BitWriter().U(12, 1005).U(12, 77).U(128, 0).Framed(); }

// Takes the frame by value, so the caller's good frame stays usable next to the spoiled copy. The
// index counts from the preamble: in a 25-byte frame, 3 to 21 is payload and 22 to 24 is CRC.
Bytes Flipped(Bytes f, std::size_t byte, std::uint8_t mask) {
  f[byte] ^= mask;
  return f;
}

// One status per input byte: 0 while a frame is being collected, 1 on the byte that completes a
// good frame, -1 for a byte that cannot belong to a frame, -2 on the last byte of a frame with a
// wrong CRC.
std::vector<int> Statuses(const Bytes& in) {
  Rtcm3RawBuf d("t");
  d.OutputWarning = false;
  std::vector<int> out;
  for (auto b : in) out.push_back(d.InputBuf(b));
  return out;
}

// The parentheses matter: n copies of v, where braces would make a list of the two numbers.
std::vector<int> Repeat(int v, std::size_t n) { return std::vector<int>(n, v); }
std::vector<int> Join(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One input stream with both views of the result; want needs exactly one entry per byte of in.
struct StatusCase {
  const char* name;
  Bytes in;
  std::vector<int> want;
  std::vector<Bytes> frames;  // what OnRtcmBuf receives
};

// A 25-byte station frame gives 24 zeros and then its final status. In D3 D3 00 13 3E the second
// D3 is read as a length byte with reserved bits set, so it gives -1 and is not tried again as a
// preamble; the three bytes after it are then dropped one by one. 1023 is the largest payload the
// 10-bit length can hold, hence the 1029-byte frame.
std::vector<StatusCase> StatusCases() {
  const Bytes empty = Frame({});
  const Bytes sta = Station1005();
  const Bytes big = Frame(Payload(1023));
  return {
      {"empty payload", empty, Join({Repeat(0, 5), {1}}), {empty}},
      {"two stray bytes then a frame", Concat({{0x00, 0x55}, sta}),
       Join({{-1, -1}, Repeat(0, 24), {1}}), {sta}},
      {"false sync D3 D3", Concat({{0xD3, 0xD3, 0x00, 0x13, 0x3E}, sta}),
       Join({{0, -1, -1, -1, -1}, Repeat(0, 24), {1}}), {sta}},
      {"reserved bits set", Concat({{0xD3, 0x04}, sta}), Join({{0, -1}, Repeat(0, 24), {1}}),
       {sta}},
      {"flipped payload bit", Flipped(sta, 10, 0x10), Join({Repeat(0, 24), {-2}}), {}},
      {"flipped CRC bit then a good frame", Concat({Flipped(sta, 24, 0x01), sta}),
       Join({Repeat(0, 24), {-2}, Repeat(0, 24), {1}}), {sta}},
      {"1029-byte frame", big, Join({Repeat(0, 1028), {1}}), {big}},
      {"two frames back to back", Concat({sta, empty}),
       Join({Repeat(0, 24), {1}, Repeat(0, 5), {1}}), {sta, empty}},
  };
}

TEST(Rtcm3RawBuf, StatusTable) {
  for (const auto& c : StatusCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Statuses(c.in), c.want);
  }
}

// Frames come out the same however the stream is cut into blocks.
TEST(Rtcm3RawBuf, BlocksSplitAtEveryOffset) {
  for (const auto& c : StatusCases()) {
    SCOPED_TRACE(c.name);
    // Short streams are cut at each offset, including 0 and the full size, where one half is
    // empty. The 1029-byte frame is cut at every 97th byte to keep the run short.
    const std::size_t step = c.in.size() > 100 ? 97 : 1;
    for (std::size_t cut = 0; cut <= c.in.size(); cut += step) {
      Rtcm3RawBuf d("t");
      d.OutputWarning = false;
      std::vector<Bytes> got;
      // Copies the bytes out, because a FrameBlock can share the decoder's buffer (see
      // KeptFramesStayUnchanged).
      d.OnRtcmBuf = [&](const FrameBlock& f) { got.emplace_back(f.Bytes().begin(), f.Bytes().end()); };
      const std::span<const std::uint8_t> all(c.in);
      d.InputBlockBuf(all.first(cut));
      d.InputBlockBuf(all.subspan(cut));
      ASSERT_EQ(got, c.frames) << "cut " << cut;
    }
  }
}

TEST(Rtcm3RawBuf, PeeksAfterAFrameAndAfterTheNextByte) {
  Rtcm3RawBuf d("t");
  const Bytes sta = Station1005();
  // A finished frame stays readable after the status 1; it is the next byte that clears it, which
  // is why GetSize falls from 25 to 1 once 0xD3 arrives.
  int last = 0;
  for (auto b : sta) last = d.InputBuf(b);
  ASSERT_EQ(last, 1);
  EXPECT_EQ(d.GetMsgID(), 1005);
  EXPECT_EQ(d.GetSize(), 25);
  EXPECT_EQ(Bytes(d.GetRawBuf().Bytes().begin(), d.GetRawBuf().Bytes().end()), sta);
  EXPECT_EQ(d.GetRtcmMsgBuf().size(), 19u);
  EXPECT_EQ(d.BufAsHexStr(" ").substr(0, 12), "D3 00 13 3E ");
  EXPECT_EQ(d.InputBuf(0xD3), 0);
  EXPECT_EQ(d.GetSize(), 1);

  // A frame without payload is still a frame: 3 header and 3 CRC bytes, with an empty message
  // view.
  Rtcm3RawBuf e("t");
  for (auto b : Frame({})) last = e.InputBuf(b);
  EXPECT_EQ(last, 1);
  EXPECT_TRUE(e.GetRtcmMsgBuf().empty());
  EXPECT_EQ(e.GetRawBuf().size(), 6u);
}

TEST(Rtcm3RawBuf, CrcWarningTextAndWhoLogsIt) {
  const Bytes bad = Flipped(Station1005(), 10, 0x10);
  // The CRC covers the 3 header bytes and the 19 payload bytes, so 22 of the 25.
  const std::uint32_t computed = foundation::CRC24QBuf(std::span(bad).first(22));
  const std::string want = foundation::Sprintf(
      "[rover]CRC校验失败,%.8X!=%.8X, rtcmBuf:%s", computed,
      (std::uint32_t{bad[22]} << 16) | (bad[23] << 8) | bad[24], foundation::BufToHexStr(bad, 0, ""));
  // Guards the expected text itself: a 24-bit CRC printed with eight hex digits has to start with
  // 00.
  ASSERT_NE(want.find("CRC校验失败,00"), std::string::npos);
  {
    test_support::WrittenLines cap;
    Rtcm3RawBuf d("rover");
    d.LogTypeStr = "RTCM";
    for (auto b : bad) (void)d.InputBuf(b);
    const auto lines = cap.Records();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, want);
    EXPECT_EQ(lines[0].type, "RTCM");
    EXPECT_EQ(lines[0].level, runtime::kLevelWarn);
  }
  {
    // The same bad bytes through Rtcm3RawBufDecoder write no line when fed singly: there the
    // caller has to act on the returned status.
    test_support::WrittenLines cap;
    Rtcm3RawBufDecoder twin("rover");
    for (auto b : bad) (void)twin.InputByte(b);
    EXPECT_TRUE(cap.Records().empty());
  }
  {
    test_support::WrittenLines cap;
    Rtcm3RawBufDecoder twin("rover");
    std::vector<std::pair<int, std::string>> errs;
    // With OnErr set, the block feed passes code -2 and the same text to the callback, and nothing
    // reaches the log.
    twin.OnErr = [&](int code, const foundation::Error& e) {
      errs.emplace_back(code, e.text);
      return true;
    };
    twin.InputBuf(bad);
    EXPECT_EQ(errs, (std::vector<std::pair<int, std::string>>{{-2, want}}));
    EXPECT_TRUE(cap.Records().empty());
  }
}

// A hostile stream of bad frames logs a bounded number of lines.
TEST(Rtcm3RawBuf, RepeatedWarningsAreRateLimited) {
  test_support::WrittenLines cap;
  Rtcm3RawBuf d("rover");
  const Bytes bad = Flipped(Station1005(), 10, 0x10);
  for (int i = 0; i < 1000; ++i) d.InputBlockBuf(bad);
  EXPECT_GE(cap.Records().size(), 1u);
  EXPECT_LE(cap.Records().size(), 20u);
}

// With NewBufOnReset a kept block still holds frame a after b arrived. Without it both share one
// buffer: the kept block keeps its length of 25 but shows the first 25 bytes of b, which is 34
// bytes long. A receiver that stores blocks in that mode must copy them.
TEST(Rtcm3RawBuf, KeptFramesStayUnchanged) {
  const Bytes a = Station1005();
  const Bytes b = BitWriter().U(12, 1033).U(12, 9).U(200, 0x12345).Framed();
  for (bool fresh : {true, false}) {
    SCOPED_TRACE(fresh ? "fresh buffers" : "reused buffer");
    Rtcm3RawBuf d("t");
    d.NewBufOnReset = fresh;
    std::vector<FrameBlock> kept;
    d.OnRtcmBuf = [&](const FrameBlock& f) { kept.push_back(f); };
    d.InputBlockBuf(a);
    d.InputBlockBuf(b);
    ASSERT_EQ(kept.size(), 2u);
    const Bytes first(kept[0].Bytes().begin(), kept[0].Bytes().end());
    if (fresh) {
      EXPECT_EQ(first, a);
    } else {
      EXPECT_EQ(first, Bytes(b.begin(), b.begin() + a.size()));
    }
  }
}

// Bytes that nobody keeps never cost a new buffer: the decoder stays on the one it has.
TEST(Rtcm3RawBuf, UnheldBufferIsReused) {
  Rtcm3RawBuf d("t");
  d.OutputWarning = false;
  (void)d.InputBuf(0x00);
  // The buffer address is the evidence: it must not change as long as nobody outside holds a
  // block.
  const std::uint8_t* before = d.GetRawBuf().data();
  // A fixed seed gives the same byte stream on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 5000; ++i) (void)d.InputBuf(static_cast<std::uint8_t>(rng()));
  d.InputBlockBuf(Station1005());
  EXPECT_EQ(d.GetRawBuf().data(), before);

  // A receiver that keeps the frame after a CRC error (a filter writing dropped bytes) still
  // finds it unchanged after more bytes arrived.
  const Bytes bad = Flipped(Station1005(), 10, 0x10);
  for (auto b : bad) (void)d.InputBuf(b);
  // The failed frame is still in the buffer after its last byte. Holding the block here is what
  // forces the decoder onto another buffer for the next frame.
  const FrameBlock held = d.GetRawBuf();
  d.InputBlockBuf(Station1005());
  EXPECT_EQ(Bytes(held.Bytes().begin(), held.Bytes().end()), bad);
}

// InputRtcmBuf checks one complete frame: it updates what the peek methods return but does not
// call OnRtcmBuf. A wrong length, a missing preamble or a length beyond the data gives -1 without
// an error callback; only the CRC failure reports through OnErr, so errs ends with one entry.
TEST(Rtcm3RawBuf, WholeFrameCheck) {
  const Bytes sta = Station1005();
  const Bytes bad = Flipped(sta, 10, 0x10);
  Rtcm3RawBuf d("t");
  std::vector<std::pair<int, std::string>> errs;
  d.OnErr = [&](int code, const foundation::Error& e) {
    errs.emplace_back(code, e.text);
    return false;
  };
  bool called = false;
  d.OnRtcmBuf = [&](const FrameBlock&) { called = true; };
  EXPECT_EQ(d.InputRtcmBuf(sta, 0, sta.size()), 1);
  EXPECT_FALSE(called);
  EXPECT_EQ(d.GetMsgID(), 1005);
  EXPECT_EQ(d.GetSize(), 25);
  EXPECT_EQ(d.InputRtcmBuf(sta, 0, sta.size() - 1), -1);
  EXPECT_EQ(d.InputRtcmBuf(Bytes{0x00, 0x00, 0x00, 0, 0, 0}, 0, 6), -1);
  EXPECT_EQ(d.InputRtcmBuf(sta, 0, 100), -1);
  EXPECT_EQ(d.InputRtcmBuf(bad, 0, bad.size()), -2);
  ASSERT_EQ(errs.size(), 1u);
  const std::uint32_t computed = foundation::CRC24QBuf(std::span(bad).first(22));
  // This path words the failure differently from the byte feed: decimal CRC values, no decoder
  // name, and the bytes as a decimal list in brackets. 211 0 19 is the header; 62 208 77 is 3E D0
  // 4D, message 1005 and station 77.
  std::string want = foundation::Sprintf("CRC校验失败,%d!=%d, rtcmBuf:[", computed,
                                         (std::uint32_t{bad[22]} << 16) | (bad[23] << 8) | bad[24]);
  want += "211 0 19 62 208 77";
  EXPECT_EQ(errs[0].second.substr(0, want.size()), want);
  EXPECT_EQ(errs[0].second.back(), ']');

  // Without OnErr the failure is a plain warning, in both decoders.
  test_support::WrittenLines cap;
  Rtcm3RawBufDecoder twin("t");
  EXPECT_EQ(twin.InputRtcmBuf(bad, 0, bad.size()), -2);
  ASSERT_EQ(cap.Records().size(), 1u);
  EXPECT_EQ(cap.Records()[0].text, errs[0].second);
  EXPECT_EQ(cap.Records()[0].type, "");
}

// A whole frame checked while the byte feed is part-way through another: the feed starts over
// with the next byte and takes the frames that follow, whatever the cut.
TEST(Rtcm3RawBuf, WholeFrameCheckPartWayThroughAFrame) {
  const Bytes sta = Station1005();
  const Bytes big = Frame(Payload(1023));
  // The cuts stop after the preamble, after the header, one byte into the payload, one byte short
  // of the station frame's size, mid-payload, and one byte before the end.
  for (std::size_t cut : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{24},
                          std::size_t{600}, big.size() - 1}) {
    SCOPED_TRACE(cut);
    Rtcm3RawBuf d("t");
    d.OutputWarning = false;
    std::vector<Bytes> got;
    d.OnRtcmBuf = [&](const FrameBlock& f) { got.emplace_back(f.Bytes().begin(), f.Bytes().end()); };
    d.InputBlockBuf(std::span(big).first(cut));
    ASSERT_EQ(d.InputRtcmBuf(sta, 0, sta.size()), 1);
    EXPECT_EQ(d.GetMsgID(), 1005);
    // The abandoned part of big must not leak into this feed, and the frame checked by
    // InputRtcmBuf must not appear in got.
    d.InputBlockBuf(Concat({big, sta}));
    EXPECT_EQ(got, (std::vector<Bytes>{big, sta}));
  }
}

foundation::Time Utc(int y, int mo, int d, int h, int mi, int s) {
  return foundation::Time::FromCivil(y, mo, d, h, mi, s, 0, foundation::Zone::UTC());
}

TEST(Rtcm3RawBuf, DecodeTime) {
  // 2024-02-04 is the Sunday that starts GPS week 2300.
  const auto ref = Utc(2024, 2, 7, 12, 0, 0);
  // Tuesday 10:00 as time of week: 208800 s, or 208800000 ms, which fits the 30-bit field.
  const std::uint32_t tue_10h_ms = (2 * 86400 + 10 * 3600) * 1000u;
  // GLONASS sends the time of day in Moscow time: 13:00 less 3 hours is 10:00 UTC, and 18 leap
  // seconds give the expected 10:00:18. The day comes from the reference.
  const std::uint32_t moscow_13h_ms = 13 * 3600 * 1000u;
  struct Case {
    const char* name;
    Bytes frame;
    bool ok;
    foundation::Time want;
  };
  const Case kCases[] = {
      {"1005 holds no epoch", Station1005(), false, foundation::Time()},
      {"GPS MSM7", BitWriter().U(12, 1077).U(12, 1).U(30, tue_10h_ms).U(60, 0).Framed(), true,
       Utc(2024, 2, 6, 10, 0, 0)},
      {"BeiDou is 14 s behind", BitWriter().U(12, 1127).U(12, 1).U(30, tue_10h_ms).U(60, 0).Framed(),
       true, Utc(2024, 2, 6, 10, 0, 14)},
      {"GLONASS day bits ignored",
       BitWriter().U(12, 1087).U(12, 1).U(3, 7).U(27, moscow_13h_ms).U(60, 0).Framed(), true,
       Utc(2024, 2, 7, 10, 0, 18)},
      {"number in range but no MSM reads like GPS",
       BitWriter().U(12, 1230 - 1).U(12, 1).U(30, tue_10h_ms).U(60, 0).Framed(), true,
       Utc(2024, 2, 6, 10, 0, 0)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rtcm3RawBuf d("t");
    d.InputBlockBuf(c.frame);
    const auto [t, ok] = d.DecodeTime(ref);
    EXPECT_EQ(ok, c.ok);
    EXPECT_TRUE(t.Equal(c.want)) << t.UTC().Unix() - c.want.Unix();
  }
}

// Counted from the start of the frame: 24 header bits, 12 for the number, 12 for the station and
// 30 for the epoch put the flag at bit 78.
TEST(Rtcm3RawBuf, MsmSyncFlagIsBit78) {
  Rtcm3RawBuf d("t");
  d.InputBlockBuf(BitWriter().U(12, 1077).U(12, 1).U(30, 0).U(1, 1).U(60, 0).Framed());
  EXPECT_EQ(d.GetMsmSyncFlag(), 1);
  d.InputBlockBuf(BitWriter().U(12, 1077).U(12, 1).U(30, 0).U(1, 0).U(60, 0).Framed());
  EXPECT_EQ(d.GetMsmSyncFlag(), 0);
}

TEST(Crc24Q, MatchesTheBytewiseTable) {
  std::mt19937 rng(3);
  Bytes buf(1100);
  for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
  // The short lengths, zero included, would show a mistake in the handling of leftover bytes; the
  // full buffer is longer than the 1026 bytes that the CRC of the largest frame covers.
  for (std::size_t n = 0; n < 40; ++n) {
    EXPECT_EQ(Crc24Q(std::span(buf).first(n)), foundation::CRC24QBuf(std::span(buf).first(n))) << n;
  }
  EXPECT_EQ(Crc24Q(buf), foundation::CRC24QBuf(buf));
  // The check value of CRC-24Q over "123456789".
  const std::string check = "123456789";
  EXPECT_EQ(Crc24Q(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())),
            0xCDE703u);
}

}  // namespace
}  // namespace rtcm
