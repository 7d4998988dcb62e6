/*
 * Exercises the raw MSM records, which hold message fields as the integers sent, from bit packing
 * up to exchange with observation sets in metres and cycles. A frame is decoded into an
 * RtcmRawMsm4 or RtcmRawMsm7, and WriteToObs carries its cells into an RtcmRawMsmObs. The other
 * way, a set gives the header masks first, then the cell values, then EncodeMsm appends a frame.
 * The masks come first because they fix how many fields follow and in what order. Recorded frames
 * and the external convbin program serve as references independent of the encoder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/error.h"
#include "gnss/obs_epoch.h"
#include "msm_test_util.h"
#include "rtcm/msm_raw_codec.h"
#include "rtcm/msm_raw_header.h"
#include "rtcm/msm_raw_obs.h"
#include "rtcm/msm_signal.h"
#include "support/temp_dir.h"

namespace rtcm {
namespace {

using msmtest::BitWriter;
using msmtest::PutMsmHeader;

// Gives n consecutive numbers beginning at from, so Range(1, 8) is 1 to 8; n of zero gives an
// empty list.
std::vector<int> Range(int from, int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(from + i);
  return v;
}

// Drops the 3-byte frame head and the 3-byte CRC. The frame must have at least 6 bytes, or the two
// iterators cross.
std::vector<std::uint8_t> Body(const std::vector<std::uint8_t>& frame) {
  return {frame.begin() + 3, frame.end() - 3};
}

// ---- Header and masks ------------------------------------------------------------------------

TEST(RawMsmHeaderTest, DecodeLimits) {
  RtcmRawMsmHeader h;
  // 21 bytes are 168 bits, one short of the fixed part of the header.
  EXPECT_EQ(h.Decode(std::vector<std::uint8_t>(21, 0)).error().text, "BUF小于169 bits");

  BitWriter w;
  // Two satellites by three signals make 6 cells, so the header ends at 169 + 6 = 175 bits, which
  // fits the 22 bytes (176 bits) kept below. The first cell lands in the highest of the 6 mask
  // bits, hence 0b101110 with 4 cells set.
  PutMsmHeader(w, 1074, 5000, false, {3, 7}, {2, 9, 15}, {1, 0, 1, 1, 1, 0});
  std::vector<std::uint8_t> body = Body(w.Frame());
  body.resize(22, 0);
  auto r = h.Decode(body);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 175);
  EXPECT_EQ(h.CellMask, 0b101110u);
  EXPECT_EQ(h.CellN, 4);
  EXPECT_TRUE(h.EpochEndFlag);
  EXPECT_EQ(h.NaviSys, 1);

  // Cell mask cut off by the end of the body.
  std::vector<std::uint8_t> short_body = body;
  short_body.resize(21);
  BitWriter w2;
  // 8 x 8 = 64 cells need 233 bits. The 25 bytes kept (200 bits) hold the fixed part but not the
  // whole cell mask, which has its own error text.
  PutMsmHeader(w2, 1074, 5000, true, Range(1, 8), Range(1, 8), std::vector<int>(64, 1));
  std::vector<std::uint8_t> b2 = Body(w2.Frame());
  b2.resize(25);
  EXPECT_EQ(h.Decode(b2).error().text, "BUF小于169 + 64 bits");

  BitWriter w3;
  // 13 x 5 = 65 cells, one more than the mask may have. The body is stretched to 320 bits so that
  // the length check cannot fail first.
  PutMsmHeader(w3, 1074, 5000, false, Range(1, 13), Range(1, 5), {});
  std::vector<std::uint8_t> b3 = Body(w3.Frame());
  b3.resize(40);
  EXPECT_EQ(h.Decode(b3).error().text,
            "[1074] number of GNSS Cell Mask(DF396) greater than 64, nsat=13, nsig=5");
}

TEST(RawMsmHeaderTest, EncodeDecodeFullMask) {
  RtcmRawMsmHeader h;
  h.NaviSys = 3;
  h.MsgID = 1094;
  h.SatID = 4001;
  h.EpochT = 123456789;
  h.EpochEndFlag = false;
  h.IODS = 5;
  h.ClkSteering = 2;
  h.ExternalClk = 1;
  h.SmoothingType = 1;
  h.SmoothingInterval = 7;
  const std::vector<std::uint8_t> sats{1, 5, 9, 20, 33, 40, 50, 64};
  h.SetSats(sats);
  h.SetSigsToMask({2, 3, 8, 14, 15, 22, 24, 32});
  // Sets both the first cell (highest bit) and the last (lowest bit), so a mask shifted by one bit
  // would show.
  h.CellMask = 0xF0F0F0F0F0F0F0F1ull;
  // CellN is stored apart from CellMask, so code that sets the mask by hand must set the matching
  // count too; here it is 33.
  h.CellN = static_cast<std::uint8_t>(std::popcount(h.CellMask));
  foundation::BytesBuilder b;
  EXPECT_EQ(h.Encode(b, 0), 233);
  // Bit 54 follows the message number (12 bits), station (12) and epoch time (30). The bit on the
  // wire is the inverse of EpochEndFlag.
  EXPECT_EQ(b.GetBitU(0, 54, 1), 1u);  // more messages follow
  RtcmRawMsmHeader d;
  ASSERT_EQ(d.Decode(b.Bytes()).value(), 233);
  EXPECT_EQ(d.MsgID, h.MsgID);
  EXPECT_EQ(d.SatID, h.SatID);
  EXPECT_EQ(d.EpochT, h.EpochT);
  EXPECT_EQ(d.EpochEndFlag, false);
  EXPECT_EQ(d.IODS, 5);
  EXPECT_EQ(d.ClkSteering, 2);
  EXPECT_EQ(d.ExternalClk, 1);
  EXPECT_EQ(d.SmoothingType, 1);
  EXPECT_EQ(d.SmoothingInterval, 7);
  EXPECT_EQ(d.SatMask, h.SatMask);
  EXPECT_EQ(d.SignalMask, h.SignalMask);
  EXPECT_EQ(d.CellMask, h.CellMask);
  EXPECT_EQ(d.CellN, h.CellN);
  EXPECT_EQ(d.ExtractSats(), sats);
}

TEST(RawMsmHeaderTest, MaskOperations) {
  RtcmRawMsmHeader h;
  const std::vector<std::uint8_t> ends{1, 64};
  h.SetSats(ends);
  // Satellite 1 is the highest bit and satellite 64 the lowest.
  EXPECT_EQ(h.SatMask, 0x8000000000000001ull);
  EXPECT_EQ(h.SatN, 2);
  EXPECT_EQ(h.ExtractSats(), ends);

  h.SetSigsToMask({2, 3, 15});
  // Signal numbers run from 1 to 32; 0 and 33 fall outside and must leave mask and count alone.
  h.DelSigFromMask(0);
  h.DelSigFromMask(33);
  EXPECT_EQ(h.SigN, 3);
  // The Ex form takes the signals to keep, not those to delete: from {2, 3, 15} only 2 is also in
  // the list, and 7 is not added.
  h.DelSigsFromMaskEx({2, 7});
  EXPECT_EQ(h.ExtractSigs(), std::vector<std::uint8_t>{2});
  EXPECT_EQ(h.SigN, 1);

  RtcmRawMsmHeader s;
  const std::vector<std::uint8_t> present{2, 5, 9, 12};
  s.SetSats(present);
  struct Case {
    std::uint8_t start, end;
    int n;
    std::uint8_t want;
  } cases[] = {{1, 0, 3, 9}, {1, 0, 10, 12}, {6, 8, 1, 0}, {3, 0, 1, 5}, {0, 0, 0, 12}};
  // StatSatOn finds the n-th present satellite from start to end, where end 0 means 64. From {2,
  // 5, 9, 12} the third is 9. If there are fewer than n, as with 10, the last one found (12) is
  // returned, and an empty stretch such as 6 to 8 gives 0.
  for (const Case& c : cases) {
    EXPECT_EQ(s.StatSatOn(c.start, c.end, c.n), c.want)
        << int(c.start) << "," << int(c.end) << "," << c.n;
  }
  RtcmRawMsmHeader a = s;
  a.DelSatsFromMaskEx(10, 5);  // end below start: 10..64
  EXPECT_EQ(a.ExtractSats(), (std::vector<std::uint8_t>{2, 5, 9}));
  // Zero for both ends covers the whole range, so this empties the mask and the count with it.
  a.DelSatsFromMaskEx(0, 0);
  EXPECT_EQ(a.SatN, 0);
  EXPECT_EQ(a.SatMask, 0u);
}

// Times of week are GPS milliseconds and are converted to each system's own epoch field. BeiDou
// runs 14 s behind: 10000 - 14000 wraps around the week to 604796000. GLONASS holds the day above
// bit 27 and the time of day below, 3 h ahead less 18 leap seconds, or 10782000 ms: 75618000 +
// 10782000 is exactly 86400000, so day 1, time 0.
TEST(RawMsmHeaderTest, TimeOfWeek) {
  struct Case {
    std::uint8_t sys;
    std::uint16_t msg;
    std::uint32_t tow;
    std::uint32_t epoch;
  } cases[] = {
      {6, 1124, 10000, 604796000},
      {6, 1124, 14000, 0},
      {2, 1084, 0, 10782000},
      {2, 1084, 75618000, 1u << 27},
      {2, 1084, 604799999, 10781999},
      {2, 1084, 500000000, (5u << 27) + 78782000},
      {1, 1074, 345678901, 345678901},
  };
  for (const Case& c : cases) {
    RtcmRawMsmHeader h;
    h.NaviSys = c.sys;
    h.MsgID = c.msg;
    h.SetTOW(c.tow);
    EXPECT_EQ(h.EpochT, c.epoch) << c.tow;
    EXPECT_EQ(h.GetTOW(), c.tow) << c.tow;
  }
  // The message number decides how the field is read.
  RtcmRawMsmHeader g;
  // NaviSys says GPS here but the message number is a GLONASS one, and the GLONASS reading must
  // win.
  g.NaviSys = 1;
  g.MsgID = 1084;
  g.EncodeGloTime(1, 0);
  EXPECT_EQ(g.GetTOW(), 75618000u);
  EXPECT_EQ(g.ExtractGloTime().dow, 1);

  RtcmRawMsmHeader c;
  c.NaviSys = 6;
  // CloneFrom takes over the epoch but leaves the target's NaviSys as it was.
  c.CloneFrom(g);
  EXPECT_EQ(c.NaviSys, 6);
  EXPECT_EQ(c.EpochT, g.EpochT);
}

TEST(RawMsmHeaderTest, Texts) {
  RtcmRawMsmHeader h;
  h.MsgID = 1074;
  const std::vector<std::uint8_t> sats{3, 12};
  h.SetSats(sats);
  h.SetSigsToMask({2});
  // With two satellites and one signal the higher bit belongs to satellite 3, so the table shows 1
  // for it and 0 for satellite 12.
  h.CellMask = 0b10;
  h.CellN = 1;
  EXPECT_EQ(h.PrintMask(), "sat:03 12 \r\nsig:1C \r\ncell:\n   1C\t\r\n03 1\t\r\n12 0\t\r\n");
  EXPECT_EQ(h.Details(),
            "msgid:1074, t:0, Clock Steering/External Clock:0/0\r\n"
            "\tSmoothing Type(Interval):0/0\r\nsat:03 12 \r\nsig:1C \r\n");
  EXPECT_EQ(RtcmRawObsHeader{}.Details(),
            "msgid:0, tow:0, Clock Steering/External Clock:0/0,Smoothing Type(Interval):0/0\r\n");
}

// ---- MSM4 and MSM7 codecs --------------------------------------------------------------------

RtcmRawMsm4 FullMsm4() {
  // Builds the largest message, 8 satellites by 8 signals. The values stay inside their field
  // widths and off the invalid markers: fine pseudoranges run from -12600 to 15500 in 15 signed
  // bits, fine phases from -1860000 to 1260000 in 22.
  RtcmRawMsm4 m;
  m.Header.NaviSys = 1;
  m.Header.MsgID = 1074;
  m.Header.SatID = 12;
  m.Header.EpochT = 200000000;
  m.Header.EpochEndFlag = true;
  const std::vector<std::uint8_t> sats{1, 2, 3, 4, 5, 6, 7, 8};
  m.Header.SetSats(sats);
  m.Header.SetSigsToMask({2, 3, 4, 8, 9, 10, 15, 16});
  m.Header.CellMask = ~std::uint64_t{0};
  m.Header.CellN = 64;
  for (int i = 0; i < 8; ++i) {
    m.RoughRng1[i] = static_cast<std::uint8_t>(64 + i);
    m.RoughRng2[i] = static_cast<std::uint16_t>(1000 - 37 * i);
  }
  for (int j = 0; j < 64; ++j) {
    m.PsRng[j] = static_cast<std::int16_t>(j % 2 ? -200 * j : 250 * j);
    m.PhRng[j] = j % 3 ? -30000 * j : 20000 * j;
    m.LkT[j] = static_cast<std::uint8_t>(j % 16);
    m.HalfAmb[j] = static_cast<std::uint8_t>(j % 2);
    m.CNR[j] = static_cast<std::uint8_t>(20 + j % 40);
  }
  return m;
}

TEST(RawMsmCodecTest, Msm4FullRoundTrip) {
  RtcmRawMsm4 m = FullMsm4();
  foundation::BytesBuilder b;
  // 233 header bits, 8 satellites of 18 bits and 64 cells of 48 bits make 3449 bits, which pad to
  // 432 bytes; the frame head and CRC add 6 more. The return value counts the unpadded body bits.
  EXPECT_EQ(m.EncodeMsm(b, 0), 233 + 144 + 3072);
  ASSERT_EQ(b.Len(), 432u + 6);
  EXPECT_EQ(b.GetBitU(0, 14, 10), 432u);
  RtcmRawMsm4 d;
  ASSERT_TRUE(d.DecodeMsm(b.Bytes()).has_value());
  EXPECT_EQ(d.RoughRng1, m.RoughRng1);
  EXPECT_EQ(d.RoughRng2, m.RoughRng2);
  EXPECT_EQ(d.PsRng, m.PsRng);
  EXPECT_EQ(d.PhRng, m.PhRng);
  EXPECT_EQ(d.LkT, m.LkT);
  EXPECT_EQ(d.HalfAmb, m.HalfAmb);
  EXPECT_EQ(d.CNR, m.CNR);
  foundation::BytesBuilder again;
  d.EncodeMsm(again, 0);
  // Encoding the decoded record again must give identical bytes, which also covers header fields
  // not compared one by one above.
  EXPECT_EQ(again.String(), b.String());
  // The frame checks out with the transport CRC.
  const auto frames = msmtest::SplitFrames({b.Bytes().begin(), b.Bytes().end()});
  EXPECT_EQ(frames.size(), 1u);
}

TEST(RawMsmCodecTest, Msm4SmallFrameAndAppend) {
  RtcmRawMsm4 m;
  m.Header.MsgID = 1074;
  const std::vector<std::uint8_t> one{5};
  m.Header.SetSats(one);
  m.Header.SetSigsToMask({2});
  m.Header.CellMask = 1;
  m.Header.CellN = 1;
  m.RoughRng1[0] = 70;
  foundation::BytesBuilder b;
  // 169 + 1 header bits, 18 for the satellite and 48 for the cell give 236 bits, or 30 bytes
  // padded and 36 with the framing.
  EXPECT_EQ(m.EncodeMsm(b, 0), 236);
  EXPECT_EQ(b.Len(), 36u);

  foundation::BytesBuilder c;
  for (int i = 0; i < 10; ++i) c.WriteByte(static_cast<std::uint8_t>(0xA0 + i));
  // The second argument is the byte offset where the frame starts. Bytes before it must stay as
  // they were, and the frame must equal the one written at offset 0, so neither length nor CRC may
  // take in the leading bytes.
  m.EncodeMsm(c, c.Len());
  ASSERT_EQ(c.Len(), 46u);
  EXPECT_EQ(c.BufAsHexStr(0, 10, ""), "A0A1A2A3A4A5A6A7A8A9");
  EXPECT_EQ(c.BufAsHexStr(10, 0, ""), b.HexString(""));

  RtcmRawMsm4 big = FullMsm4();
  // SetSats adds to the mask rather than replacing it: the message now has 9 satellites, and 9 x 8
  // = 72 cells exceed 64. Encoding reports this by throwing, where decoding returns an error.
  big.Header.SetSats(std::vector<std::uint8_t>{9});
  foundation::BytesBuilder f;
  try {
    big.EncodeMsm(f, 0);
    ADD_FAILURE() << "no fault";
  } catch (const foundation::Fault& e) {
    EXPECT_STREQ(e.what(), "[1074] number of GNSS Cell Mask(DF396) greater than 64, nsat=9, nsig=8");
  }
}

TEST(RawMsmCodecTest, DecodeErrors) {
  RtcmRawMsm4 m;
  // A head and two body bytes, with no room left for a CRC.
  const std::vector<std::uint8_t> five{0xD3, 0, 2, 0x43, 0x20};
  EXPECT_FALSE(m.DecodeMsm(five).has_value());
  std::vector<std::uint8_t> twenty(23, 0);
  // A header error passes through DecodeMsm with its text unchanged.
  EXPECT_EQ(m.DecodeMsm(twenty).error().text, "BUF小于169 bits");

  BitWriter w;
  PutMsmHeader(w, 1074, 1000, false, {1, 2}, {2}, {1, 1});
  // The header takes 171 bits and the rough ranges 36, so only one of the two 15-bit fine
  // pseudoranges is there. Read as MSM7 the same bytes end sooner, as its satellite part alone
  // needs 72 bits.
  w.U(8, 70).U(8, 71).U(10, 1).U(10, 2).S(15, 5);  // ends inside the fine pseudoranges
  auto f = w.Frame();
  f.resize(f.size() - 3);
  const auto r = m.DecodeMsm(f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text.rfind("解码MSM4数据出现异常:", 0), 0u);
  RtcmRawMsm7 m7;
  EXPECT_FALSE(m7.DecodeMsm(f).has_value());
}

TEST(RawMsmCodecTest, CellsInPhysicalUnits) {
  // Satellite 3 on signals 2 and 15 (15 absent), satellite 9 on 2 and 15; satellite 3's rough
  // range is invalid; satellite 9 has an invalid fine pseudorange on 2 and an invalid phase on 15.
  RtcmRawMsm4 m;
  m.Header.NaviSys = 1;
  m.Header.MsgID = 1074;
  m.Header.SetSats(std::vector<std::uint8_t>{3, 9});
  m.Header.SetSigsToMask({2, 15});
  // Cells run satellite by satellite, highest bit first: 1 and 0 for satellite 3, then 1 and 1 for
  // satellite 9. The value arrays hold present cells only, so index 1 is satellite 9 on signal 2.
  m.Header.CellMask = 0b1011;
  m.Header.CellN = 3;
  m.RoughRng1 = {255, 70};
  m.RoughRng2 = {512, 100};
  // -16384 and -2097152, the lowest values of 15 and 22 signed bits, mark a missing fine
  // pseudorange and fine phase.
  m.PsRng = {100, -16384, 120};
  m.PhRng = {200, 300, -2097152};
  m.CNR = {40, 41, 42};
  // With 255 whole milliseconds marked invalid, GetRoughR still returns the part below a
  // millisecond: 512/1024 ms is 149896.229 m. Callers must therefore check validity separately.
  EXPECT_NEAR(m.GetRoughR(0), 149896.229, 0.0005);
  std::vector<RtcmRawSatSigObs> cells;
  const RtcmRawSatSigObs* first = nullptr;
  m.RangeObs([&](const RtcmRawSatSigObs& o) {
    if (first == nullptr) first = &o;
    EXPECT_EQ(first, &o);  // one record, refilled
    // The copy matters: a kept pointer would show whichever cell was filled in last.
    cells.push_back(o);
  });
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_EQ(cells[0].SatId, 3);
  EXPECT_EQ(cells[0].SigId, 2);
  EXPECT_EQ(cells[0].GetPsRng(), 0);  // invalid rough range: no pseudorange or phase
  EXPECT_EQ(cells[0].GetPhRng(), 0);
  EXPECT_EQ(cells[0].Cnr, 40);
  const double rough = 70 * kRangeMs + 100 * kRoughRangeStep;
  EXPECT_EQ(cells[1].SigId, 2);
  EXPECT_EQ(cells[1].GetPsRng(), 0);
  // A missing fine pseudorange does not block the phase, which needs only the rough range and its
  // own fine value. The sum is in metres and is divided by the wavelength to give cycles.
  EXPECT_DOUBLE_EQ(cells[1].GetPhRng(), (300 * kFinePhrStep4 + rough) / SigWaveLen(1, 2, 9));
  EXPECT_EQ(cells[2].SigId, 15);
  EXPECT_DOUBLE_EQ(cells[2].GetPsRng(), rough + 120 * kFinePsrStep4);
  EXPECT_EQ(cells[2].GetPhRng(), 0);
  EXPECT_EQ(cells[2].GetDoppler(), 0);  // MSM4 carries no rate

  RtcmRawMsmObs set;
  m.WriteToObs(set);
  // The satellite is entered in the set even though its rough range is invalid; only its values
  // stay empty. Arrays in the set are indexed by signal number less one.
  EXPECT_EQ(set.GetSatObs(3).Satid, 3);
  EXPECT_EQ(set.GetSatObs(3).PsRngV[1], 0);
  EXPECT_EQ(set.GetSatObs(9).PsRngV[1], 0);
  EXPECT_FALSE(set.GetSatObs(9).PhOk[14]);
  EXPECT_TRUE(set.GetSatObs(9).PhOk[1]);

  RtcmRawSatSigObs g;
  g.NaviSys = 1;
  g.SatId = 1;
  g.SigId = 5;
  // The validity flags are set so that the missing wavelength alone can cause the zero.
  g.RoughOk = g.PhOk = true;
  g.RoughRR = rough;
  EXPECT_EQ(g.GetPhRng(), 0);  // GPS signal 5 has no wavelength
}

TEST(RawMsmCodecTest, DopplerAndLockTimes) {
  RtcmRawSatSigObs o;
  o.NaviSys = 1;
  o.SatId = 7;
  o.SigId = 2;
  o.MsmType = 7;
  o.RoughPRR = -500;
  o.PhaRR = -0.1234;
  o.RateOk = true;
  // The range rate is the rough plus the fine part, -500.1234 m/s, and Doppler has the opposite
  // sign.
  EXPECT_DOUBLE_EQ(o.GetDoppler(), (500 + 0.1234) / 0.19029367279836487);  // approaching: +
  o.RateOk = false;
  EXPECT_EQ(o.GetDoppler(), 0);

  o.MsmType = 4;
  // The MSM4 indicator is turned into the top of its time range: 1 covers 32 to 63 ms and gives
  // 63, 14 gives 2^19 - 1. Indicator 15 has no upper end and gives a value just above that, so
  // times still grow with the indicator.
  const std::pair<int, std::int64_t> df402[] = {{0, 0}, {1, 63}, {14, 524287}, {15, 524289}};
  for (auto [i, ms] : df402) {
    o.LktV = static_cast<std::uint16_t>(i);
    EXPECT_EQ(o.GetLockTime(), ms) << i;
  }
  // The pairs sit at the joints of the DF407 scale, whose step doubles every 32 indicators from 64
  // on. For 300, the segment starts at 288 with 8192 ms and a step of 256, so 8192 + 12 x 256 =
  // 11264. From 704 the value stays at 67108864.
  const std::pair<int, std::int64_t> df407[] = {
      {0, 0},        {63, 63},       {64, 64},        {95, 126},      {96, 128},
      {127, 252},    {128, 256},     {300, 11264},    {703, 66060288}, {704, 67108864},
      {1023, 67108864}};
  for (auto [i, ms] : df407) EXPECT_EQ(LockTimeOfDF407(static_cast<std::uint16_t>(i)), ms) << i;

  // An MSM7 cell with DF407 = 300 (11264 ms) lands in a set as DF402 indicator 9, not 300 & 0xFF.
  RtcmRawMsm7 m;
  m.Header.NaviSys = 1;
  m.Header.MsgID = 1077;
  m.Header.SetSats(std::vector<std::uint8_t>{4});
  m.Header.SetSigsToMask({2});
  m.Header.CellMask = 1;
  m.Header.CellN = 1;
  m.RoughRng1[0] = 70;
  m.LkT[0] = 300;
  m.PsRng[0] = 10;
  RtcmRawMsmObs set;
  m.WriteToObs(set);
  EXPECT_EQ(set.GetSatObs(4).LkTV[1], LockTime2Indicator(11264));
  // 11264 ms lies between 8192 and 16383, the range of indicator 9; the low byte of 300 would have
  // been 44.
  EXPECT_EQ(set.GetSatObs(4).LkTV[1], 9);
}

TEST(RawMsmCodecTest, BuildFromObservationSet) {
  RtcmRawMsmObs set;
  set.Header.NaviSys = 1;
  set.Header.MsgID = 1074;
  set.Header.TOW = 200000000;
  auto& s3 = set.GetSatObs(3);
  s3.Satid = 3;
  s3.SetPsPng(2, 20000000.0);
  s3.SetPsPng(9, 20000010.0);
  s3.SetPhPng(1, 2, 20000001.5 / SigWaveLen(1, 2, 3));
  s3.Cnr[1] = 70;  // too strong for 6 bits: saturates at 63
  // Beyond the 4-bit indicator, so it must come out as 15 instead of wrapping to 4.
  s3.LkTV[1] = 20;
  s3.Cnr[8] = 38.5;
  auto& s7 = set.GetSatObs(7);
  s7.Satid = 7;
  s7.SetPsPng(2, 21000000.0);  // phase absent
  s7.Cnr[1] = 45.9;

  RtcmRawMsm4 m;
  m.Header.MsgID = 1074;
  // The order is fixed: step 0 collects satellites and signals, step 1 needs both to lay out the
  // cell mask, and CopyFromObs fills values in the cell order that mask defines.
  m.MakeMsmHeaderStep0(set);
  EXPECT_EQ(m.Header.ExtractSats(), (std::vector<std::uint8_t>{3, 7}));
  EXPECT_EQ(m.Header.ExtractSigs(), (std::vector<std::uint8_t>{2, 9}));
  m.MakeMsmHeaderStep1(set);
  EXPECT_EQ(m.Header.CellN, 3);
  // 14 is 0b1110: satellite 3 has signals 2 and 9, satellite 7 only signal 2.
  EXPECT_EQ(m.Header.CellMask, 14u);
  ASSERT_TRUE(m.CopyFromObs(set));
  // 20000000 m is 66.7128 ms; the fraction times 1024 is 729.93, which rounds to 730.
  EXPECT_EQ(m.RoughRng1[0], 66);
  EXPECT_EQ(m.RoughRng2[0], 730);
  EXPECT_EQ(m.CNR[0], 63);
  EXPECT_EQ(m.LkT[0], 15);
  // Strengths go to the nearest whole dB-Hz, halves up: cutting them biased MSM4 low.
  EXPECT_EQ(m.CNR[1], 39);
  EXPECT_EQ(m.CNR[2], 46);
  EXPECT_NE(m.PhRng[0], -2097152);
  EXPECT_EQ(m.PhRng[1], -2097152);  // signal 9 of satellite 3 has no phase
  EXPECT_EQ(m.PhRng[2], -2097152);  // satellite 7 has no phase

  RtcmRawMsm4 whole;
  // Does the header steps and the copy in one call on an empty message, with the epoch taken from
  // the set; the flag marks the last message of the epoch.
  whole.CopyFromObsWhole(set, true, nullptr);
  EXPECT_EQ(whole.Header.CellMask, 14u);
  EXPECT_TRUE(whole.Header.EpochEndFlag);
  EXPECT_EQ(whole.Header.EpochT, 200000000u);
  EXPECT_EQ(whole.PsRng, m.PsRng);
}

// ---- Observation sets ------------------------------------------------------------------------

TEST(RawObsSetTest, RoughRangeAndPhaseOffset) {
  RtcmRawObsSat s;
  s.Satid = 5;
  s.SetPsPng(2, 20000000.0);
  // The first pseudorange fixes the satellite's rough range at the nearest 1/1024 ms, about 292.77
  // m. Here that is 20000021.46 m, leaving -21.46 m as the fine part.
  const double grid = std::round(20000000.0 / kRoughRangeStep) * kRoughRangeStep;
  EXPECT_EQ(s.RoughRR, grid);
  EXPECT_DOUBLE_EQ(s.GetPsPng(2), 20000000.0);
  try {
    // The rough range is not moved for a later signal, so one 300 m away from it cannot be
    // expressed and throws.
    s.SetPsPng(15, grid + 300.0);
    ADD_FAILURE() << "no fault";
  } catch (const foundation::Fault& e) {
    EXPECT_STREQ(e.what(), "300.0000 out of psrng(Approx: ±292 m) ref: RTCM DF405");
  }
  const double w = SigWaveLen(1, 2, 5);
  const double phase = 105000123.25;  // far more than 1171 m from the rough range
  s.SetPhPng(1, 2, phase);
  EXPECT_LE(std::fabs(s.PhRngV[1]), 1171.0);
  // The phase is about 19 km from the rough range, so a whole number of cycles is taken out to
  // bring it within 1171 m. GetPhPng returns the reduced phase; its fraction of a cycle is kept,
  // its absolute count is not.
  const double moved = std::round((phase * w - s.RoughRR) / w);
  EXPECT_NEAR(s.GetPhPng(1, 2), phase - moved, 1e-6);
  const double cp = s.Cp[1];
  // 100 cycles are about 19 m. Keeping the old offset matters, since a new one would look like a
  // cycle slip between epochs.
  s.SetPhPng(1, 2, phase + 100);  // within 1171 m of the offset: kept
  EXPECT_EQ(s.Cp[1], cp);
  s.SetPhPng(1, 5, 1000);  // no wavelength: nothing stored
  EXPECT_FALSE(s.PhOk[4]);
}

TEST(RawObsSetTest, MergeAndShift) {
  RtcmRawMsmObs set;
  set.Header.NaviSys = 1;
  for (std::uint8_t n : {2, 4}) {
    auto& s = set.GetSatObs(n);
    s.Satid = n;
    s.SetPsPng(16, 22000000.0 + n);
    s.SetPhPng(1, 16, (22000003.0 + n) / SigWaveLen(1, 16, n));
    s.Cnr[15] = 40;
  }
  set.GetSatObs(4).SetPsPng(15, 22000004.5);  // satellite 4 already has the target
  // Moves signal 16 into signal 15 where 15 is missing, adding 0.25 cycle to the phase. Satellite
  // 2 is merged; satellite 4 keeps its own signal 15.
  set.MergeSig(15, 16, 0.25, true);
  const auto& s2 = set.GetSatObs(2);
  EXPECT_DOUBLE_EQ(s2.GetPsPng(15), 22000002.0);
  const double src_cycles = 22000005.0 / SigWaveLen(1, 16, 2);
  EXPECT_NEAR(s2.GetPhPng(1, 15), src_cycles + 0.25, 1e-6);
  EXPECT_EQ(s2.Cnr[14], 40);
  EXPECT_EQ(s2.PsRngV[15], 0);
  EXPECT_EQ(set.GetSatObs(4).PsRngV[15], 0);  // cleared although nothing was merged
  EXPECT_DOUBLE_EQ(set.GetSatObs(4).GetPsPng(15), 22000004.5);

  set.PhaseCheckShift(15, 0.5);
  // The shift adds to the quarter cycle from the merge. s2 refers into the set, so it sees the
  // change.
  EXPECT_NEAR(s2.GetPhPng(1, 15), src_cycles + 0.75, 1e-6);
  EXPECT_EQ(set.GetSatObs(4).GetPhPng(1, 15), 0);  // no phase: untouched

  EXPECT_EQ(set.ExistsCount(0, 0, 1, 0), 2);
  // Starting at satellite 3 leaves out satellite 2, so only satellite 4 is counted.
  EXPECT_EQ(set.ExistsCount(0, 0, 3, 0), 1);
  RtcmRawMsmObs none;
  EXPECT_EQ(none.Print(), "");
}

TEST(RawObsSetTest, FromObservationEpoch) {
  RtcmRawMsmObs set;
  gnss::GnssXqObs only_phase;
  only_phase.NaviSys = 1;
  only_phase.Satid = 6;
  // Without a pseudorange there is nothing to derive the rough range from, so the satellite is
  // refused with an error instead of a throw.
  only_phase.PhRngV[1] = 110000000.0;
  const auto st = set.CopyFromXqObs(only_phase);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text.rfind("计算粗略范围值异常, 伪距列表:[", 0), 0u);

  gnss::GnssXqObs sat;
  sat.NaviSys = 1;
  sat.Satid = 6;
  sat.PsRngV[1] = 21000000.0;
  // About 49 m from the pseudorange once in metres, so no cycles are taken out and the phase comes
  // back in full.
  sat.PhRngV[1] = 110356000.125;
  sat.PsRngV[14] = 21000003.0;  // a pseudorange without phase
  sat.Cnr[1] = 44;
  sat.LkT[1] = 100000;
  ASSERT_TRUE(set.CopyFromXqObs(sat).has_value());
  const auto& rec = set.GetSatObs(6);
  EXPECT_EQ(rec.Satid, 6);
  EXPECT_DOUBLE_EQ(rec.GetPsPng(2), 21000000.0);
  EXPECT_NEAR(rec.GetPhPng(1, 2), 110356000.125, 1e-6);
  EXPECT_EQ(rec.GetPhPng(1, 15), 0);
  // 100000 ms lies between 65536 and 131071, the range of indicator 12.
  EXPECT_EQ(rec.LkTV[1], 12);
}

// ---- Recorded frames and the outside converter -----------------------------------------------

std::vector<std::vector<std::uint8_t>> Fixture(const std::string& name) {
  return msmtest::SplitFrames(
      msmtest::ReadFile(std::string(NRU_TEST_DATA_DIR) + "/rtcm/msm/" + name));
}

TEST(RawMsmCodecTest, RecordedFramesRoundTrip) {
  for (const char* name : {"msm4.rtcm3", "msm7.rtcm3", "rate7.rtcm3"}) {
    const auto frames = Fixture(name);
    ASSERT_FALSE(frames.empty()) << name;
    for (const auto& f : frames) {
      // The message number starts right after the 3-byte head, and its last digit is the MSM type:
      // 1074 gives 4, 1077 gives 7.
      const int kind = static_cast<int>(foundation::GetBitU(f, 24, 12) % 10);
      std::unique_ptr<RtcmRawMsm> m;
      if (kind == 4) {
        m = std::make_unique<RtcmRawMsm4>();
      } else {
        m = std::make_unique<RtcmRawMsm7>();
      }
      ASSERT_TRUE(m->DecodeMsm(f).has_value()) << name;
      foundation::BytesBuilder b;
      m->EncodeMsm(b, 0);
      EXPECT_EQ(std::vector<std::uint8_t>(b.Bytes().begin(), b.Bytes().end()), f) << name;
    }
  }
}

std::string TempPath(const std::string& name) {
  return (test_support::ProcessTempDir().path() / name).string();
}

// Our MSM4 frames, read by the outside converter, give back the source values to MSM4
// resolution.
TEST(RawMsmConverterTest, ConverterReadsOurMsm4) {
  // A missing converter fails the test rather than skipping it.
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/convbin")) << "convbin is not installed";
  struct Src {
    std::uint8_t sys;
    std::uint16_t msg;
    std::uint8_t sat;
    std::uint8_t sig;
    double pr, ph, cnr;
  } src[] = {
      {1, 1074, 5, 2, 21234567.891, 111590000.123, 45},
      {1, 1074, 5, 15, 21234568.402, 86951000.456, 38},
      {1, 1074, 22, 2, 24876543.210, 130727000.789, 41},
      {3, 1094, 11, 2, 24123456.789, 126769600.321, 44},
      {3, 1094, 11, 22, 24123457.123, 94665700.654, 43},
      {6, 1124, 14, 2, 36234567.123, 188682900.987, 42},
      {6, 1124, 14, 14, 36234568.456, 145901600.111, 40},
  };
  // In milliseconds of the GPS week: 2 days, 7 h 33 min 20 s, which is the epoch looked up below.
  const std::uint32_t tow = 200000000;
  foundation::BytesBuilder stream;
  for (std::uint8_t sys : {1, 3, 6}) {
    RtcmRawMsmObs set;
    for (const Src& s : src) {
      if (s.sys != sys) continue;
      set.Header.NaviSys = sys;
      set.Header.MsgID = s.msg;
      gnss::GnssXqObs x;
      x.NaviSys = sys;
      x.Satid = s.sat;
      // Whole satellites at once: gather this satellite's signals.
      for (const Src& t : src) {
        if (t.sys == sys && t.sat == s.sat) {
          x.PsRngV[t.sig - 1] = t.pr;
          x.PhRngV[t.sig - 1] = t.ph;
          x.Cnr[t.sig - 1] = t.cnr;
          x.LkT[t.sig - 1] = 600000;
        }
      }
      // A satellite with two source rows is copied twice, with the same full set of signals both
      // times.
      ASSERT_TRUE(set.CopyFromXqObs(x).has_value());
    }
    set.Header.TOW = tow;
    RtcmRawMsm4 m;
    // Only the last system, 6, ends the epoch; the messages before it announce that more follow.
    m.CopyFromObsWhole(set, sys == 6, nullptr);
    m.EncodeMsm(stream, stream.Len());
  }
  const std::string in = TempPath("raw_msm4_ours.rtcm3");
  const std::string out = TempPath("raw_msm4_ours.obs");
  ASSERT_TRUE(stream.SaveToFile(in).has_value());
  // MSM carries time within the week but no week number, so the converter is given an approximate
  // date.
  ASSERT_TRUE(msmtest::Run("convbin -r rtcm3 -tr 2024/02/06 07:33:00 -os " + in + " -o " + out +
                           " >/dev/null 2>&1"));
  const auto obs = msmtest::ReadRinexObs(out);
  // Removed before the checks, so that a failed assertion below leaves no files behind.
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  const std::int64_t epoch =
      foundation::Time::FromCivil(2024, 2, 6, 7, 33, 20, 0, foundation::Zone::UTC()).Unix();
  for (const Src& s : src) {
    const std::string prn = gnss::GetPrnStrCode(s.sat, s.sys);
    const std::string code(gnss::SigCodeOf(s.sys, s.sig));
    SCOPED_TRACE(prn + " " + code);
    auto at = [&](char kind) { return obs.find({epoch, prn, std::string(1, kind) + code}); };
    ASSERT_NE(at('C'), obs.end());
    ASSERT_NE(at('L'), obs.end());
    ASSERT_NE(at('S'), obs.end());
    // Half a quantisation step, plus half of the last of the three decimals in the RINEX file.
    EXPECT_NEAR(at('C')->second.v, s.pr, kFinePsrStep4 / 2 + 0.0005);
    const double w = SigWaveLen(s.sys, s.sig, s.sat);
    // The fine phase step is in metres, so it is divided by the wavelength to compare cycles.
    EXPECT_NEAR(at('L')->second.v, s.ph, kFinePhrStep4 / 2 / w + 0.0005);
    EXPECT_EQ(at('S')->second.v, s.cnr);
  }
}

// MSM7 frames written by the outside converter: our lock times tell a loss of lock exactly where
// the converter's decoding flags one.
TEST(RawMsmConverterTest, Msm7LockTimesMatchLossOfLock) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/convbin")) << "convbin is not installed";
  const std::string in = std::string(NRU_TEST_DATA_DIR) + "/rtcm/msm/msm7.rtcm3";
  const std::string out = TempPath("raw_msm7_lli.obs");
  ASSERT_TRUE(msmtest::Run("convbin -r rtcm3 -tr 2024/02/06 07:33:00 " + in + " -o " + out +
                           " >/dev/null 2>&1"));
  const auto obs = msmtest::ReadRinexObs(out);
  std::filesystem::remove(out);
  // Supplies the week that the frame's own time lacks.
  const auto ref = foundation::Time::FromCivil(2024, 2, 6, 7, 33, 0, 0, foundation::Zone::UTC());
  std::map<std::pair<std::string, std::string>, std::int64_t> last_lock;
  int resets = 0, cells = 0;
  for (const auto& f : Fixture("msm7.rtcm3")) {
    RtcmRawMsm7 m;
    ASSERT_TRUE(m.DecodeMsm(f).has_value());
    const std::int64_t epoch = m.Header.GetGPSTime(ref).Unix();
    m.RangeObs([&](const RtcmRawSatSigObs& o) {
      const std::string prn = o.GetPrnCode();
      const std::string code(gnss::SigCodeOf(o.NaviSys, o.SigId));
      const std::int64_t lock = o.GetLockTime();
      // A cell seen for the first time starts from 0, so a first lock time of 0 counts as lost
      // through the second condition, without being counted as a reset.
      auto& prev = last_lock[{prn, code}];
      const bool lost = lock < prev || (lock == 0 && prev == 0);
      resets += lock < prev;
      // Must come after both comparisons, which need the previous epoch's value.
      prev = lock;
      const auto it = obs.find({epoch, prn, "L" + code});
      // Inside the lambda a failed assertion leaves only this callback; the remaining cells are
      // still visited.
      ASSERT_NE(it, obs.end()) << prn << " " << code;
      EXPECT_EQ(it->second.lli & 1, lost ? 1 : 0) << prn << " " << code << " @" << epoch;
      ++cells;
    });
  }
  EXPECT_EQ(resets, 1);  // the generator's one lock reset; the first epoch flags every cell
  // Guards against passing with no cell compared.
  EXPECT_GT(cells, 0);
}

}  // namespace
}  // namespace rtcm
