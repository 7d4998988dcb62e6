/*
 * Tests the encoders and decoders of the station position message (1005) and the antenna and
 * receiver descriptor message (1033), together with the indicator bits of GnssStation. Round trips
 * encode a record into a BytesBuilder and decode it again, while hand-built BitWriter frames pin
 * the bit layout without relying on the encoder. Decoders return the end position in bits, or -1
 * on failure, and keep the fields read so far. Tests that count log records reset the log gate
 * first, so that earlier tests cannot influence the count.
 */
#include "rtcm/station.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/text.h"
#include "rtcm/bits.h"
#include "rtcm/log_gate.h"
#include "rtcm_test_util.h"
#include "support/written_lines.h"

namespace rtcm {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::BitWriter;

// Copies the builder's bytes into a vector, which compares with == and keeps its content when the
// builder is written to again.
Bytes Out(const foundation::BytesBuilder& b) { return Bytes(b.Bytes().begin(), b.Bytes().end()); }

TEST(Rtcm1005, RoundTripThroughBothEntryPoints) {
  struct Case {
    const char* name;
    GnssStation sta;
  };
  // The maxima row fills each coordinate's signed 38-bit range in steps of 0.0001 m: 2^37 is
  // 137438953472, so X holds the largest value, 13743895.3471, and Y the smallest, -13743895.3472.
  const Case kCases[] = {
      {"typical", {.Id = 2003, .Itrf = 0, .NaviIndicator = 0x0F, .OscillatorIndicator = 1,
                   .Reserved = 0, .QuarterCycleIndicator = 2,
                   .Pos = {-2148744.3965, 4426641.2134, 4044655.8745}}},
      {"field maxima", {.Id = 4095, .Itrf = 63, .NaviIndicator = 0x0A, .OscillatorIndicator = 0,
                        .Reserved = 1, .QuarterCycleIndicator = 3,
                        .Pos = {13743895.3471, -13743895.3472, 0.0001}}},
      {"origin", {.Pos = {0, 0, 0}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    foundation::BytesBuilder b;
    // 25 bytes are 3 of header, 19 of payload and 3 of CRC.
    ASSERT_EQ(EncodeRtcm1005_ALL(c.sta, b, 0), 25);
    GnssStation v1;
    GnssStation plain;
    // The two entry points expect different offsets: V1 starts at the message number, bit 24, the
    // plain one after those 12 bits, at 36. Both end at 24 + 152 = 176.
    EXPECT_EQ(DecodeRtcm1005V1(v1, b.Bytes(), 24), 176);
    EXPECT_EQ(DecodeRtcm1005(plain, b.Bytes(), 36), 176);
    EXPECT_EQ(v1, c.sta);
    EXPECT_EQ(plain, c.sta);
  }
}

TEST(Rtcm1005, FrameLayoutAndAppending) {
  GnssStation sta{.Id = 77, .Pos = {1.5, -2.25, 3}};
  foundation::BytesBuilder b;
  ASSERT_EQ(EncodeRtcm1005_ALL(sta, b, 0), 25);
  const Bytes one = Out(b);
  ASSERT_EQ(one.size(), 25u);
  // 0x13 is the payload length, 19. The number 1005 is 0x3ED, so it fills the fourth byte and the
  // high half of the fifth; the low half already belongs to the station id.
  EXPECT_EQ(Bytes(one.begin(), one.begin() + 4), (Bytes{0xD3, 0x00, 0x13, 0x3E}));
  EXPECT_EQ(one[4] >> 4, 0xD);
  const std::uint32_t crc = foundation::CRC24QBuf(std::span(one).first(22));
  EXPECT_EQ(Bytes(one.begin() + 22, one.end()),
            (Bytes{static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 8),
                   static_cast<std::uint8_t>(crc)}));
  // Encoding at b.Len() appends. The second frame must equal the first byte for byte, so its CRC
  // may cover only its own bytes and not the whole builder.
  ASSERT_EQ(EncodeRtcm1005_ALL(sta, b, b.Len()), 25);
  Bytes two = one;
  two.insert(two.end(), one.begin(), one.end());
  EXPECT_EQ(Out(b), two);

  // A builder prepared with CheckSize(0, 100) must still end up holding exactly the 25 bytes of
  // the frame.
  foundation::BytesBuilder long_one;
  long_one.CheckSize(0, 100);
  EXPECT_EQ(EncodeRtcm1005_ALL(sta, long_one, 0), 25);
  EXPECT_EQ(Out(long_one), one);
}

TEST(Rtcm1005, CoordinateRounding) {
  struct Case {
    const char* name;
    double x;
    std::int64_t field;  // the 38-bit X as written
  };
  // Halves round upwards, not away from zero, as floor(steps + 0.5) does: -0.5 steps give 0, 0.5
  // give 1 and -0.6 give -1. A switch to std::round would turn the first row into -1.
  const Case kCases[] = {
      {"minus half a step goes up to 0", -0.00005, 0},
      {"plus half a step goes up to 1", 0.00005, 1},
      {"just below minus half", -0.00006, -1},
      {"large", 1234567.89016, 12345678902},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes buf(19);
    EncodeRtcm1005(GnssStation{.Pos = {c.x, 0, 0}}, buf, 0);
    // X starts at bit 34 of the bare payload, after 12 bits of number, 12 of id, 6 of Itrf and 4
    // of indicators.
    EXPECT_EQ(GetBitI64(buf, 34, 38), c.field);
  }
  // All 38 bits set is -1, that is -0.0001 m.
  const Bytes f = BitWriter().U(12, 1005).U(12, 1).U(10, 0).U(38, (1ull << 38) - 1).U(80, 0).Framed();
  GnssStation sta;
  ASSERT_EQ(DecodeRtcm1005(sta, f, 36), 176);
  EXPECT_EQ(sta.Pos[0], -0.0001);
}

TEST(Rtcm1005, MessageWithAntennaHeightReadsLike1005) {
  // Message 1006 has the same fields as 1005 plus a 16-bit height at the end. The decoder accepts
  // the other number and stops at 176, leaving the height unread.
  const Bytes f = BitWriter()
                      .U(12, 1006).U(12, 5).U(6, 1).U(4, 8).S(38, -123456789).U(1, 1).U(1, 0)
                      .S(38, 987654321).U(2, 1).S(38, 5).U(16, 1500)
                      .Framed();
  GnssStation sta;
  EXPECT_EQ(DecodeRtcm1005V1(sta, f, 24), 176);
  EXPECT_EQ(sta, (GnssStation{.Id = 5, .Itrf = 1, .NaviIndicator = 8, .OscillatorIndicator = 1,
                              .Reserved = 0, .QuarterCycleIndicator = 1,
                              .Pos = {-12345.6789, 98765.4321, 0.0005}}));
}

TEST(Rtcm1005, TooShortIsAFailureWithOneErrorLine) {
  DecodeLogGate().Reset();
  test_support::WrittenLines cap;
  foundation::BytesBuilder b;
  EncodeRtcm1005_ALL(GnssStation{.Id = 9}, b, 0);
  GnssStation sta;
  // Fifteen bytes are 120 bits. X ends at bit 96, but Y would run from 98 to 136, so the read
  // fails there, long after the id was stored.
  EXPECT_EQ(DecodeRtcm1005(sta, b.Bytes().first(15), 36), -1);
  EXPECT_EQ(sta.Id, 9);  // what was read before the end stays
  ASSERT_EQ(cap.Records().size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(cap.Records()[0].text.rfind("解码rtcm,msm出现了异常:", 0), 0u);
  EXPECT_EQ(cap.Records()[0].level, runtime::kLevelErr);
}

TEST(GnssStation, IndicatorBits) {
  EXPECT_EQ(GnssStation{.NaviIndicator = 0x0D}.NaviIndicatorText(), "GPS,GLO,REF,");
  EXPECT_EQ(GnssStation{.NaviIndicator = 0x02}.NaviIndicatorText(), "GLA,");
  EXPECT_EQ(GnssStation{}.NaviIndicatorText(), "");
  struct Case {
    std::uint8_t before;
    int index;
    int value;
    std::uint8_t after;
  };
  // Index 0 is the highest of the four bits, so index i maps to 8 >> i. A value of 1 sets the bit,
  // while 0 and also 5 clear it: 0x0F with index 2 becomes 0x0D. Indexes outside 0 to 3 change
  // nothing.
  const Case kCases[] = {{0, 1, 1, 4}, {0x0F, 0, 0, 7}, {0, 3, 1, 1}, {0x0F, 2, 5, 0x0D},
                         {0x0F, 4, 0, 0x0F}, {0, -1, 1, 0}};
  for (const auto& c : kCases) {
    GnssStation s{.NaviIndicator = c.before};
    s.SetNaviIndicator(c.index, c.value);
    EXPECT_EQ(s.NaviIndicator, c.after) << c.index << "," << c.value;
  }
}

TEST(Rtcm1033, RoundTripsAndFrameSizes) {
  const std::string long_text(40, 'x');
  const std::string cut(31, 'x');
  struct Case {
    const char* name;
    Gnss1033Rec rec;
    std::size_t frame_len;
    Gnss1033Rec back;
  };
  // An empty record takes 15 bytes: 3 of header, 3 for number and id, five counters, the setup
  // byte and 3 of CRC. Text adds its length in bytes, not characters, so the two Chinese
  // characters add 6, and five texts cut to 31 give 15 + 155 = 170.
  const Case kCases[] = {
      {"typical",
       {2003, "TRM59800.00     SCIS", 0, "5000118349", "SEPT POLARX5", "5.4.0", "3047937"},
       3 + 3 + 1 + 20 + 1 + 1 + 10 + 1 + 12 + 1 + 5 + 1 + 7 + 3,
       {2003, "TRM59800.00     SCIS", 0, "5000118349", "SEPT POLARX5", "5.4.0", "3047937"}},
      {"all empty", {4095, "", 255, "", "", "", ""}, 15, {4095, "", 255, "", "", "", ""}},
      {"texts cut to 31 bytes",
       {1, long_text, 3, long_text, long_text, long_text, long_text},
       170,
       {1, cut, 3, cut, cut, cut, cut}},
      {"raw bytes kept", {7, "天线", 1, "", "", "", "\x01\xFF"}, 3 + 3 + 1 + 6 + 1 + 1 + 1 + 1 + 1 + 2 + 3,
       {7, "天线", 1, "", "", "", "\x01\xFF"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    foundation::BytesBuilder b;
    ASSERT_EQ(EncodeRtcm1033_ALL(c.rec, b, 0), static_cast<int>(c.frame_len));
    ASSERT_EQ(b.Len(), c.frame_len);
    // The length field leaves out the header and the CRC, three bytes each.
    EXPECT_EQ((b.Byte(1) << 8 | b.Byte(2)), static_cast<int>(c.frame_len - 6));
    EXPECT_EQ(foundation::CRC24QBuf(b.Bytes().first(c.frame_len - 3)),
              b.Bytes()[c.frame_len - 3] << 16 | b.Bytes()[c.frame_len - 2] << 8 |
                  b.Bytes()[c.frame_len - 1]);
    Gnss1033Rec got;
    EXPECT_EQ(DecodeRtcm1033(got, b.Bytes(), 24), static_cast<int>(8 * (c.frame_len - 3)));
    EXPECT_EQ(got, c.back);
  }
}

TEST(Rtcm1033, CounterAbove31) {
  DecodeLogGate().Reset();
  test_support::WrittenLines cap;
  const std::string desc(40, 'A');
  const Bytes f = BitWriter()
                      .U(12, 1033).U(12, 12).U(8, 40).Text(desc).U(8, 2).U(8, 2).Text("SN")
                      .U(8, 3).Text("RCV").U(8, 1).Text("1").U(8, 0)
                      .Framed();
  // A counter of 40 breaks the limit of 31 but does not stop the decoder: it reads the long text
  // and the fields after it, and only the result of -1 and one error line with the frame in hex
  // report it.
  Gnss1033Rec rec;
  EXPECT_EQ(DecodeRtcm1033(rec, f, 24), -1);
  EXPECT_EQ(rec, (Gnss1033Rec{12, desc, 2, "SN", "RCV", "1", ""}));
  ASSERT_EQ(cap.Records().size(), 1u);
  EXPECT_EQ(cap.Records()[0].text, "[解码异常]字符超过31:" + foundation::BufToHexStr(f, 0, ""));
  EXPECT_EQ(cap.Records()[0].level, runtime::kLevelErr);
  EXPECT_EQ(rec.String(), "12," + desc + ",2,SN,RCV,1,");
}

TEST(Rtcm1033, TextPastTheEndFails) {
  DecodeLogGate().Reset();
  test_support::WrittenLines cap;
  // This is a bare payload, so decoding starts at bit 0. The counter promises 20 bytes but only 5
  // follow.
  const Bytes f = BitWriter().U(12, 1033).U(12, 12).U(8, 20).Text("short").Bytes();
  Gnss1033Rec rec;
  EXPECT_EQ(DecodeRtcm1033(rec, f, 0), -1);
  EXPECT_EQ(rec.StaId, 12);
  EXPECT_EQ(cap.Records().size(), 1u);
}

// Texts go to whole bytes (the byte holding the position after the counter), and stop at the
// block's end.
TEST(Rtcm1033, EncodeBufStrStopsAtTheBlockEnd) {
  Bytes buf(4, 0);
  int pos = 8;
  EncodeBufStr(buf, pos, "ABCDEF", 31, 8);
  // The position advances by the counter and all six letters, to bit 64, although the block has
  // only 32 bits. The counter byte likewise says 6 while just A and B fit.
  EXPECT_EQ(pos, 8 + 8 + 48);
  EXPECT_EQ(buf, (Bytes{0x00, 0x06, 'A', 'B'}));
  pos = 0;
  EncodeBufStr(buf, pos, "ABCDEF", 2, 8);
  EXPECT_EQ(pos, 8 + 16);
  // With a limit of 2 the counter and the position follow the cut text; the last B is left over
  // from the first call, as nothing is cleared behind the text.
  EXPECT_EQ(buf, (Bytes{0x02, 'A', 'B', 'B'}));
}

}  // namespace
}  // namespace rtcm
