/*
 * Checks broadcast ephemerides from the RTCM frame to the RINEX text. DecodeRtcmEph turns a frame
 * into an RtcmEph with scaled fields and returns the bit position where it stopped. DecodeEphTime
 * then needs RefUtcTime to settle the week or day, and only after that do MakeUUID and GetRinexStr
 * give dated results; Resolved runs these steps in order. Field values are compared exactly, so
 * the expected numbers repeat the scale factors and the order of the multiplications.
 */
#include "rtcm/rtcm_eph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "eph_frames.h"
#include "foundation/text.h"
#include "rtcm/log_gate.h"
#include "rtcm_test_util.h"
#include "support/written_lines.h"

namespace rtcm {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::EphFrame;

// The shortened pi of the GPS interface specification. A more precise value would change the last
// bits and break the exact comparisons.
constexpr double kPi = 3.1415926535898;
// An exact power of two, so scaling by it adds no rounding error.
double P2(int e) { return std::ldexp(1.0, e); }

foundation::Time Utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return foundation::Time::FromCivil(y, mo, d, h, mi, s, 0, foundation::Zone::UTC());
}

// Takes bytes off the end, CRC first, and leaves the length in the header as it was. The result
// goes straight to the ephemeris decoder, not through the frame check. The frame must have at
// least drop bytes.
Bytes Cut(Bytes f, std::size_t drop) {
  f.resize(f.size() - drop);
  return f;
}

struct MessageCase {
  const char* name;
  Bytes frame;
  // Bit position after the last field read, counted from the start of the frame, so 24 header bits
  // are included.
  int want_pos;
  std::uint8_t sys;
  std::function<void(const RtcmEph&)> check;
};

// The first argument of EphFrame is the payload size in bits. The end position can be lower: 1020
// has 360 bits but reading stops after 263, 1045 stops after 490 of 496, and 1046 after 503 of
// 504.
std::vector<MessageCase> MessageCases() {
  using namespace testing;
  return {
      {"1019", EphFrame(488, Gps1019()), 24 + 488, 1,
       [](const RtcmEph& e) {
         EXPECT_EQ(e.MsgId, 1019);
         EXPECT_EQ(e.Satid, 5);
         EXPECT_EQ(e.Week, 146u);
         EXPECT_EQ(e.Sva, 4.0);  // URA index 2
         EXPECT_EQ(e.CodeType, 1);
         // Angles are broadcast in semicircles, so the raw value is multiplied by 2^-43 and then
         // by pi.
         EXPECT_EQ(e.Idot, -100 * 1.13686837721616e-13 * kPi);
         EXPECT_EQ(e.F1, -12 * 1.13686837721616e-13);
         EXPECT_EQ(e.F2, 3 * 2.775557561562891e-17);
         EXPECT_EQ(e.E, 12345678 * 1.164153218269348e-10);
         // Despite its name the field holds the square root of the semi-major axis as sent:
         // 2702000000 * 2^-19 is about 5153.66.
         EXPECT_EQ(e.A, 2702000000.0 * P2(-19));
         EXPECT_EQ(e.Toe, 345600.0);
         EXPECT_EQ(e.Iodc, 45);
         EXPECT_EQ(e.TGD1, -11 * P2(-31));
       }},
      {"1044", EphFrame(485, Qzs1044()), 24 + 485, 5,
       [](const RtcmEph& e) {
         EXPECT_EQ(e.Satid, 2);
         EXPECT_EQ(e.CodeType, 2);
         EXPECT_EQ(e.Sva, 5.7);  // URA index 3
         EXPECT_EQ(e.Svh, 1);
         EXPECT_EQ(e.Iodc, 589);
       }},
      {"1020", EphFrame(360, Glo1020()), 24 + 263, 2,
       [](const RtcmEph& e) {
         EXPECT_EQ(e.Satid, 7);
         EXPECT_EQ(e.Frqsn, 3);
         // Seconds of the Moscow day: 1 h 30 min 30 s.
         EXPECT_EQ(e.TK, 5430u);
         EXPECT_EQ(e.Iode, 48);
         // Derived from the time index kept in Iode: 48 * 900 - 10800 = 32400 s, 09:00 UTC. The
         // 10800 s are Moscow's three hours, so a small index gives a negative Toe until
         // DecodeEphTime places the day.
         EXPECT_EQ(e.Toe, 32400.0);
         // Kilometres in the message, metres in the record, hence the factor 1000.
         EXPECT_EQ(e.Vel[0], -2345678 * P2(-20) * 1000);
         EXPECT_EQ(e.Pos[1], -12345678 * P2(-11) * 1000);
         EXPECT_EQ(e.Acc[1], -2 * P2(-30) * 1000);
         EXPECT_EQ(e.Gamn, -5 * 9.09494701772928e-13);
         // Kept with the broadcast sign; the RINEX record writes it negated.
         EXPECT_EQ(e.Taun, 123456 * P2(-30));
         EXPECT_EQ(e.En, 3);
       }},
      {"1042", EphFrame(511, Bds1042()), 24 + 511, 6,
       [](const RtcmEph& e) {
         EXPECT_EQ(e.Week, 838u);
         EXPECT_EQ(e.Sva, 4.85);
         EXPECT_EQ(e.Aode, 1.0);
         EXPECT_EQ(e.F0, -4567890 * 1.164153218269348e-10);
         EXPECT_EQ(e.TGD1, -35 * 1e-10);
         EXPECT_EQ(e.TGD2, 123 * 1e-10);
       }},
      {"1045", EphFrame(496, Gal1045()), 24 + 490, 3,
       [](const RtcmEph& e) {
         EXPECT_EQ(e.Week, 1170u);
         EXPECT_EQ(e.IODnav, 77);
         // The raw accuracy index, not metres; the RINEX writer converts it.
         EXPECT_EQ(e.SISMA, 107);
         EXPECT_EQ(e.F2, -3 * 1.73472347597681e-18);
         EXPECT_EQ(e.F1, -2222 * 1.4210854715202e-14);
         EXPECT_EQ(e.TGD1, -7 * 2.328306436538696e-10);
         // Health and validity share the field: 1 * 2 + 0 = 2.
         EXPECT_EQ(e.Svh, 2);  // E5a health 1, validity 0
       }},
      {"1046", EphFrame(504, Gal1046()), 24 + 503, 3,
       [](const RtcmEph& e) {
         EXPECT_EQ(e.TGD2, 9 * 2.328306436538696e-10);
         // In 1046 the validity bits have fields of their own, so this is the health value 2
         // alone.
         EXPECT_EQ(e.Svh, 2);
         EXPECT_EQ(e.Dvs_0, 1);
         EXPECT_EQ(e.Svh_1, 1);
         EXPECT_EQ(e.Dvs_1, 1);
       }},
      {"28", EphFrame(512, Bds28()), 24 + 512, 6,
       [](const RtcmEph& e) {
         EXPECT_EQ(e.Satid, 9);
         EXPECT_EQ(e.Svh, 1);
         EXPECT_EQ(e.Sva, 6.85);
         EXPECT_EQ(e.Aode, 2 * 2048.0);
         EXPECT_EQ(e.Toe, 345600.0);
         // Toc counts in steps of 8 s: 43199 * 8 = 345592, eight seconds before Toe, which shows
         // that the two are not mixed up.
         EXPECT_EQ(e.Toc, 43199 * 8.0);
         EXPECT_EQ(e.TGD1, -24e-10);
       }},
      {"30", EphFrame(615, Bds30(30)), 24 + 615, 6,
       [](const RtcmEph& e) {
         EXPECT_EQ(e.SatType, 3);
         EXPECT_EQ(e.Iode, 200);
         EXPECT_EQ(e.Top, 1150u);
         // The accuracy indices are signed; read as unsigned 5-bit numbers, -1 and -16 would come
         // out as 31 and 16.
         EXPECT_EQ(e.SISAIoe, -1);
         EXPECT_EQ(e.SISAIocb, -16);
         EXPECT_EQ(e.SISAIoc2, 7);
         EXPECT_EQ(e.Toc, 345600.0);
         // The raw value is -2^32, the lowest a signed 33-bit field can hold. It does not fit 32
         // bits, and it scales to exactly -1 semicircle.
         EXPECT_EQ(e.M0, -4294967296.0 * 2.328306436538696e-10 * kPi);
         // 2^33 - 1, the largest unsigned 33-bit value, which scales to just under 0.5.
         EXPECT_EQ(e.E, 8589934591.0 * P2(-34));
         EXPECT_EQ(e.Del_n0_dot, -6 * P2(-57) * kPi);
         EXPECT_EQ(e.DelA, -9 * P2(-9));
         EXPECT_EQ(e.OMG_Dot, -17 * P2(-44) * kPi);
         EXPECT_EQ(e.Isc_0, 20 * P2(-34));
         EXPECT_EQ(e.Svh, 2);
         // Packs three flags into one number; with one-bit flags, 5 means DIF and AIF set and SIF
         // clear.
         EXPECT_EQ(e.DIF + e.SIF * 2 + e.AIF * 4, 5);
         EXPECT_EQ(e.SISMA, 15);
         EXPECT_EQ(e.msgver, 0);
       }},
      {"29 current form", EphFrame(615, Bds30(29)), 24 + 615, 6,
       [](const RtcmEph& e) {
         EXPECT_EQ(e.msgver, 0);
         EXPECT_EQ(e.Iode, 200);
       }},
      // An 80-byte payload is no older form: the older form is 664 bits of payload.
      {"29 current form, 80-byte payload", EphFrame(640, Bds30(29)), 24 + 615, 6,
       [](const RtcmEph& e) {
         EXPECT_EQ(e.msgver, 0);
         EXPECT_EQ(e.Top, 1150u);
       }},
      {"29 older form", EphFrame(664, Bds29Old()), 24 + 664, 6,
       [](const RtcmEph& e) {
         EXPECT_EQ(e.msgver, 1);
         EXPECT_EQ(e.SISAIoe, 3);
         EXPECT_EQ(e.SISAIocb, -4);
         EXPECT_EQ(e.Iode, 33);
         EXPECT_EQ(e.F0, 12345 * P2(-34));
         EXPECT_EQ(e.Isc_4, 7 * P2(-34));
         EXPECT_EQ(e.Svh, 17);
         EXPECT_EQ(e.SISMA, 9);
         // The top value of an 11-bit field, 2^11 - 1.
         EXPECT_EQ(e.Top, 2047u);
       }},
  };
}

TEST(RtcmEph, MessagesStoredFieldsAndEndPositions) {
  for (const auto& c : MessageCases()) {
    SCOPED_TRACE(c.name);
    // Decoding starts at bit 24, past the 3-byte frame header. The position it returns is also
    // left in startBitN.
    const auto r = DecodeRtcmEph(c.frame, 24);
    ASSERT_NE(r.eph, nullptr);
    EXPECT_EQ(r.pos, c.want_pos);
    EXPECT_EQ(r.eph->startBitN, c.want_pos);
    EXPECT_EQ(r.eph->Sys, c.sys);
    c.check(*r.eph);
  }
}

// A block too short for its message gives position -1 together with a record that is not null, so
// a caller has to check the position before using the fields.
TEST(RtcmEph, LengthGuards) {
  using namespace testing;
  struct Case {
    const char* name;
    Bytes frame;
    bool logs;  // decoders without a length guard write one GNSS-WARN line
    // The number is stored before most failures, but the guard of message 30 acts earlier and
    // leaves it at 0.
    std::uint16_t msg_id;
    std::string prefix = "";  // the line's text before the fault description
  };
  const Case kCases[] = {
      {"1019 ten bytes short", Cut(EphFrame(488, Gps1019()), 10), true, 1019, "解码rtcm,eph出现了异常:"},
      {"1020 cut in the positions", Cut(EphFrame(360, Glo1020()), 20), true, 1020,
       "解码rtcm,eph出现了异常:"},
      {"1044 cut", Cut(EphFrame(485, Qzs1044()), 10), true, 1044, "解码rtcm,eph出现了异常:"},
      {"28 cut", Cut(EphFrame(512, Bds28()), 4), true, 28, "Decode28:解码rtcm 出现了异常:"},
      // The guards count to the block's end, CRC bytes included.
      {"1042 cut", Cut(EphFrame(511, Bds1042()), 5), false, 1042},
      {"1045 payload of 58 bytes", EphFrame(464, Gal1045()), false, 1045},
      {"1046 cut", Cut(EphFrame(504, Gal1046()), 4), false, 1046},
      {"30 cut", Cut(EphFrame(615, Bds30(30)), 4), false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The gate is shared between decodes; resetting it keeps the lines of earlier cases from
    // affecting how many this one writes.
    DecodeLogGate().Reset();
    test_support::WrittenLines cap;
    const auto r = DecodeRtcmEph(c.frame, 24);
    ASSERT_NE(r.eph, nullptr);
    EXPECT_EQ(r.pos, -1);
    EXPECT_EQ(r.eph->MsgId, c.msg_id);
    const auto lines = cap.Records();
    ASSERT_EQ(lines.size(), c.logs ? 1u : 0u);
    if (c.logs) {
      EXPECT_EQ(lines[0].type, "GNSS-WARN");
      EXPECT_EQ(lines[0].level, runtime::kLevelErr);
      // The line ends with a dump of the whole block, so the expected hex is compared from the
      // back and the fault description in between stays free.
      const std::string hex = "\r\n" + foundation::BufToHexStr(c.frame, 0, " ");
      EXPECT_EQ(lines[0].text.substr(lines[0].text.size() - hex.size()), hex);
      EXPECT_EQ(lines[0].text.rfind(c.prefix, 0), 0u) << lines[0].text;
    }
  }
  RtcmEph old;
  // Called directly, without DecodeRtcmEph, so the start bit has to be set by hand.
  old.startBitN = 24;
  EXPECT_EQ(old.Decode29Old(Cut(EphFrame(664, testing::Bds29Old()), 4)), -1);
  EXPECT_EQ(old.MsgId, 0);
  // The 1045 guard leaves everything after the message number undecoded.
  const auto g = DecodeRtcmEph(EphFrame(464, Gal1045()), 24);
  EXPECT_EQ(g.eph->Satid, 0);
}

// Two ways to get no record: a message that is no ephemeris leaves the position where it was, at
// 24, while a block too small to hold a message number returns position 0.
TEST(RtcmEph, OtherMessagesAndTinyBlocks) {
  const Bytes f1005 = testing::BitWriter().U(12, 1005).U(140, 0).Framed();
  const auto r = DecodeRtcmEph(f1005, 24);
  EXPECT_EQ(r.eph, nullptr);
  EXPECT_EQ(r.pos, 24);
  const auto t = DecodeRtcmEph(Bytes{0xD3, 0x00, 0x10, 0x3F}, 24);
  EXPECT_EQ(t.eph, nullptr);
  EXPECT_EQ(t.pos, 0);
}

TEST(RtcmEph, AccuracyAndFitTables) {
  const std::pair<unsigned, double> kUra[] = {{0, 2.0}, {1, 2.9}, {3, 5.7},  {5, 11.4},
                                              {6, 16.0}, {7, 32.0}, {15, 8192.0}};
  for (auto [i, m] : kUra) EXPECT_EQ(GpsUraMetres(i), m) << i;
  // The index is piecewise linear: steps of 0.01 m below 50, 0.02 m from 50, 0.04 m from 75 and
  // 0.16 m from 100. So 107 is 2 + 7 * 0.16 = 3.12, and 125 is 6.0. From 126 on there is no
  // accuracy, given as -1. The cases sit at the ends of the ranges.
  const std::pair<unsigned, double> kSisa[] = {{0, 0.0},  {49, 0.49}, {50, 0.5},  {74, 0.98},
                                               {75, 1.0}, {107, 3.12}, {125, 6.0}, {126, -1.0},
                                               {255, -1.0}};
  // Decimal steps are not exact in binary, so this table is compared with a tolerance.
  for (auto [i, m] : kSisa) EXPECT_NEAR(GalSisaMetres(i), m, 1e-12) << i;
  const double kBds[] = {2.4, 3.4, 4.85, 6.85, 9.65, 13.65, 24, 48, 96, 192, 384, 768, 1536, 3072, 6144, 8192};
  for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(BdsUraMetres(i), kBds[i]) << i;
  struct Fit {
    unsigned flag, iodc;
    double hours;
  };
  // The IODC counts only when the fit flag is set: 245 gives 4 hours with flag 0 and 8 with flag
  // 1. A flagged IODC outside the special ranges, such as 10, gives 6.
  const Fit kFit[] = {{0, 245, 4}, {1, 10, 6}, {1, 245, 8}, {1, 496, 14}, {1, 1022, 26}, {1, 505, 50}};
  for (const auto& f : kFit) EXPECT_EQ(GpsFitHours(f.flag, f.iodc), f.hours) << f.flag << "/" << f.iodc;
}

// Each system counts weeks its own way: GPS and QZSS send the week modulo 1024 (146 + 2 * 1024 =
// 2194), the Galileo number is 1024 behind (1170 + 1024), and BeiDou keeps its own count, 1356
// behind. A time of 604200 is Saturday 23:50, ten minutes before the week ends, and 345600 is
// Thursday 00:00.
TEST(RtcmEph, TimeResolution) {
  struct Case {
    const char* name;
    std::uint8_t sys;
    std::uint32_t week;
    double toc;
    double toe;
    foundation::Time ref;
    // Toe and toc can fall in different weeks: with toe 0 and toc 604200 the week is 2195 while
    // the time is still on the last day of 2194.
    std::uint32_t want_week;  // the week of toe
    foundation::Time want_time;  // toc
  };
  // The broadcast week is the week of transmission; toc and toe are the instants nearest the
  // reference, which may lie in the week before or after it. Week 2194 runs from 2022-01-23
  // to 2022-01-29, and BeiDou times print on their own scale (week 838 likewise).
  const Case kCases[] = {
      {"GPS week 146 in 2022", 1, 146, 345600, 345600, Utc(2022, 1, 28, 12), 2194, Utc(2022, 1, 27)},
      {"GPS already resolved stays", 1, 2194, 345600, 345600, Utc(2022, 1, 28, 12), 2194,
       Utc(2022, 1, 27)},
      // Week 3072 starts 2038-11-21; a broadcast 1023 there is the week before, not 4095.
      {"GPS across the 2038 rollover", 1, 1023, 518400, 518400, Utc(2038, 11, 22), 3071,
       Utc(2038, 11, 20)},
      {"QZSS new cycle", 5, 0, 0, 0, Utc(2038, 11, 20), 3072, Utc(2038, 11, 21)},
      {"Galileo 1170 in week 2194", 3, 1170, 345600, 345600, Utc(2022, 1, 28), 2194,
       Utc(2022, 1, 27)},
      {"BeiDou 838", 6, 838, 345600, 345600, Utc(2022, 1, 28), 838, Utc(2022, 1, 27)},
      {"GPS toc 0 received late in week W", 1, 146, 0, 0, Utc(2022, 1, 29, 23, 50), 2195,
       Utc(2022, 1, 30)},
      {"GPS toc 604200 received early in week W+1", 1, 147, 604200, 604200,
       Utc(2022, 1, 30, 0, 10), 2194, Utc(2022, 1, 29, 23, 50)},
      {"QZSS toc 0 received late in week W", 5, 146, 0, 0, Utc(2022, 1, 29, 23, 50), 2195,
       Utc(2022, 1, 30)},
      {"Galileo toc 0 received late in week W", 3, 1170, 0, 0, Utc(2022, 1, 29, 23, 50), 2195,
       Utc(2022, 1, 30)},
      {"Galileo toc 604200 received early in week W+1", 3, 1171, 604200, 604200,
       Utc(2022, 1, 30, 0, 10), 2194, Utc(2022, 1, 29, 23, 50)},
      {"BeiDou toc 0 received late in week W", 6, 838, 0, 0, Utc(2022, 1, 29, 23, 50), 839,
       Utc(2022, 1, 30)},
      {"BeiDou toc 604200 received early in week W+1", 6, 839, 604200, 604200,
       Utc(2022, 1, 30, 0, 10), 838, Utc(2022, 1, 29, 23, 50)},
      // Exactly half a week behind stays; toc and toe are resolved each on its own.
      {"GPS toc half a week behind stays", 1, 146, 0, 0, Utc(2022, 1, 26, 12), 2194,
       Utc(2022, 1, 23)},
      {"GPS toe in the next week, toc in this", 1, 146, 604200, 0, Utc(2022, 1, 29, 23, 55), 2195,
       Utc(2022, 1, 29, 23, 50)},
      // A reference far from the data (a replay without a start time, its messages dated in the
      // clock's week) says nothing of the week, but its time of week is the stream's: the
      // message was sent then in the broadcast week, the week after or the week before, the
      // one nearest toe (a toe of 0 ending its week), and toc and toe are placed by that. A
      // sender repeats an ephemeris after the week changed with the week it was first sent in.
      {"GPS reference three weeks on", 1, 146, 345600, 345600, Utc(2022, 2, 17, 12), 2194,
       Utc(2022, 1, 27)},
      {"Galileo reference three weeks back", 3, 1170, 345600, 345600, Utc(2022, 1, 6), 2194,
       Utc(2022, 1, 27)},
      {"GPS toc 0 received late in week W, replayed 208 weeks on", 1, 146, 0, 0,
       Utc(2026, 1, 24, 23, 50), 2195, Utc(2022, 1, 30)},
      {"GPS toc 604200 of week W received early in week W+1, replayed 208 weeks on", 1, 146,
       604200, 604200, Utc(2026, 1, 25, 0, 10), 2194, Utc(2022, 1, 29, 23, 50)},
      {"Galileo toc 0 received late in week W, replayed 208 weeks on", 3, 1170, 0, 0,
       Utc(2026, 1, 24, 23, 50), 2195, Utc(2022, 1, 30)},
      {"Galileo toc 604200 of week W received early in week W+1, replayed 208 weeks on", 3, 1170,
       604200, 604200, Utc(2026, 1, 25, 0, 10), 2194, Utc(2022, 1, 29, 23, 50)},
      {"GPS toc 0 of week W received just after the change, replayed 208 weeks on", 1, 146, 0, 0,
       Utc(2026, 1, 25, 0, 0, 10), 2195, Utc(2022, 1, 30)},
      {"Galileo toc 0 of week W received just after the change, replayed 208 weeks on", 3, 1170, 0,
       0, Utc(2026, 1, 25, 0, 0, 10), 2195, Utc(2022, 1, 30)},
      // Received on a Friday: toc 0 is two days ahead (the next week), not five back.
      {"GPS toc 0, reference eight years on", 1, 146, 0, 0, Utc(2030, 1, 25), 2195,
       Utc(2022, 1, 30)},
      // Received at the very start of week 838: toc 604200 of week 837 is ten minutes back.
      {"BeiDou toc 604200, reference eight years back", 6, 837, 604200, 604200,
       Utc(2014, 1, 26), 837, Utc(2022, 1, 22, 23, 50)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RtcmEph e;
    e.Sys = c.sys;
    e.Week = c.week;
    e.Toc = c.toc;
    e.Toe = c.toe;
    // The reference has to be set before the call, since the nearest week is chosen from it.
    e.RefUtcTime = c.ref;
    e.DecodeEphTime();
    // Week is overwritten with the resolved number. Resolving 2194 again must leave it at 2194, as
    // the second case checks.
    EXPECT_EQ(e.Week, c.want_week);
    EXPECT_TRUE(e.Time.Equal(c.want_time)) << e.Time.UTC().Unix() - c.want_time.Unix();
  }
}

// GLONASS sends only a time of day, so the day is chosen to bring the instant within 12 hours of
// the reference. With index 0, Toe is -10800; at 10:00 that lies 13 hours back, so a day is added:
// 75600, or 21:00. The 18 s in the expected times are the leap seconds between UTC and the GPS
// scale.
TEST(RtcmEph, GlonassDayWindow) {
  struct Case {
    const char* name;
    std::uint16_t tb;
    std::uint32_t tk;
    foundation::Time ref;  // a GPS-scale time
    double want_toe;
    foundation::Time want_time;
    // TK is resolved separately from Toe: 5430 s is 01:30:30 in Moscow, 22:30:30 UTC on the day
    // before, which is less than 12 hours back and therefore stays there.
    foundation::Time want_tof;
    // The last number is the GPS time of week of the instant, not Toe: Friday is day 5, so 5 *
    // 86400 + 75600 + 18 = 507618.
    const char* want_key;
  };
  const Case kCases[] = {
      // tb 0 is 21:00 UTC of the day before, more than 12 h back: it moves a day on.
      {"tb 0 at 10:00", 0, 5430, Utc(2022, 1, 28, 10), 75600, Utc(2022, 1, 28, 21, 0, 18),
       Utc(2022, 1, 27, 22, 30, 48), "1020-R07-2194-507618"},
      {"tb 48 at 10:00", 48, 12 * 3600, Utc(2022, 1, 28, 10), 32400, Utc(2022, 1, 28, 9, 0, 18),
       Utc(2022, 1, 28, 9, 0, 18), "1020-R07-2194-464418"},
      // One ephemeris (23:45 UTC) read on either side of UTC midnight: Toe is counted from
      // another day, but the instant and the repeat key are one.
      {"tb 11 before midnight", 11, 9600, Utc(2022, 1, 28, 23, 50), 85500,
       Utc(2022, 1, 28, 23, 45, 18), Utc(2022, 1, 28, 23, 40, 18), "1020-R07-2194-517518"},
      {"tb 11 after midnight", 11, 9600, Utc(2022, 1, 29, 0, 5), -900,
       Utc(2022, 1, 28, 23, 45, 18), Utc(2022, 1, 28, 23, 40, 18), "1020-R07-2194-517518"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RtcmEph e;
    e.Sys = 2;
    e.MsgId = 1020;
    e.Satid = 7;
    e.Iode = c.tb;
    e.Toe = 900.0 * c.tb - 10800.0;
    e.TK = c.tk;
    e.RefUtcTime = c.ref;
    e.DecodeEphTime();
    EXPECT_EQ(e.Toe, c.want_toe);
    // Week stays 0 for GLONASS; the 2194 in the key comes from the resolved time.
    EXPECT_EQ(e.Week, 0u);
    EXPECT_TRUE(e.Time.Equal(c.want_time)) << e.Time.UTC().Unix() - c.want_time.Unix();
    EXPECT_TRUE(e.TimeTof.Equal(c.want_tof)) << e.TimeTof.UTC().Unix() - c.want_tof.Unix();
    EXPECT_EQ(e.MakeUUID(), c.want_key);
  }
}

// A new record has system 0, which no branch can resolve: one line is logged, and the week and
// time keep their values.
TEST(RtcmEph, UnknownSystemIsLoggedAndLeftAlone) {
  test_support::WrittenLines cap;
  RtcmEph e;
  e.Week = 7;
  e.DecodeEphTime();
  EXPECT_EQ(e.Week, 7u);
  EXPECT_TRUE(e.Time.IsZero());
  ASSERT_EQ(cap.Records().size(), 1u);
  EXPECT_EQ(cap.Records()[0].text, "解码时间异常:未知的系统0");
  EXPECT_EQ(cap.Records()[0].type, "GNSS-WARN");
}

// The key joins message, satellite, week and Toe. Toe must print without trailing zeros or an
// exponent, so 345600 stays bare, 345600.5 keeps its fraction and 100000000 is written out.
TEST(RtcmEph, RepeatKeyAndComparison) {
  struct Case {
    std::uint16_t msg;
    std::uint8_t sys, sat;
    std::uint32_t week;
    double toe;
    const char* want;
  };
  const Case kCases[] = {{1019, 1, 5, 2190, 345600, "1019-G05-2190-345600"},
                         {30, 6, 30, 850, 0, "30-C30-850-0"},
                         {1019, 1, 5, 2190, 345600.5, "1019-G05-2190-345600.5"},
                         {1045, 3, 11, 2194, 100000000, "1045-E11-2194-100000000"},
                         // Unresolved GLONASS: no instant yet, so the day's Toe.
                         {1020, 2, 30, 0, 75600, "1020-RNN-0-75600"}};
  for (const auto& c : kCases) {
    RtcmEph e;
    e.MsgId = c.msg;
    e.Sys = c.sys;
    e.Satid = c.sat;
    e.Week = c.week;
    e.Toe = c.toe;
    EXPECT_EQ(e.MakeUUID(), c.want);
  }
  auto rec = [](std::uint8_t sys, std::uint8_t sat, std::uint32_t week, double toe) {
    RtcmEph e;
    e.Sys = sys;
    e.Satid = sat;
    e.Week = week;
    e.Toe = toe;
    return e;
  };
  // CompareLatest gives 0 for different satellites, 1 for the same week and Toe, and 2 when they
  // differ. The 2 does not mean newer: week 9 against week 10 gives it too.
  EXPECT_EQ(rec(1, 5, 10, 0).CompareLatest(rec(6, 5, 10, 0)), 0);
  EXPECT_EQ(rec(1, 5, 10, 0).CompareLatest(rec(1, 6, 10, 0)), 0);
  EXPECT_EQ(rec(1, 5, 10, 100).CompareLatest(rec(1, 5, 10, 100)), 1);
  EXPECT_EQ(rec(1, 5, 10, 100).CompareLatest(rec(1, 5, 11, 0)), 2);
  EXPECT_EQ(rec(1, 5, 10, 100).CompareLatest(rec(1, 5, 9, 200)), 2);
  // A Toe that is not a number counts as no difference, giving 1.
  EXPECT_EQ(rec(1, 5, 10, 100).CompareLatest(rec(1, 5, 10, std::nan(""))), 1);
}

// The final line break adds no empty entry, so the size is the number of lines in the record.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Decodes and dates a frame against one fixed reference in GPS week 2194. The pointer is used
// unchecked, so the frame must hold an ephemeris message.
RtcmEph Resolved(const Bytes& frame) {
  auto r = DecodeRtcmEph(frame, 24);
  r.eph->RefUtcTime = Utc(2022, 1, 28, 12);
  r.eph->DecodeEphTime();
  return *r.eph;
}

// Columns are fixed. The first line has 23 characters of satellite and time and then three values
// of 19, so 80 in all. Later lines start with 4 blanks, which puts their values at 4, 23, 42 and
// 61, the offsets used in these tests.
TEST(RtcmEphRinex, GpsRecordLayout) {
  const RtcmEph e = Resolved(EphFrame(488, testing::Gps1019()));
  const std::string text = e.GetRinexStr();
  const auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(lines[0].substr(0, 23), "G05 2022 01 27 00 00 00");
  EXPECT_EQ(lines[0].size(), 80u);
  EXPECT_EQ(lines[0].substr(23, 19), "-5.748867988586E-05");
  EXPECT_EQ(lines[5].substr(23, 19), " 1.000000000000E+00");  // codes on L2 from the message
  EXPECT_EQ(lines[5].substr(61, 19), " 0.000000000000E+00");  // zero is written, never blanks
  // Only two values here: the transmission time and the fit interval of 4 hours that follows from
  // the fit flag.
  EXPECT_EQ(lines[7], "     3.456000000000E+05 4.000000000000E+00");
}

TEST(RtcmEphRinex, ValueWidths) {
  RtcmEph e = Resolved(EphFrame(488, testing::Gps1019()));
  // A three-digit exponent needs 20 characters. The line grows to 81 so that no digit is cut and
  // the next value is not overwritten.
  e.F0 = -1e-100;
  const auto lines = Lines(e.GetRinexStr());
  EXPECT_EQ(lines[0].substr(23, 20), "-1.000000000000E-100");
  EXPECT_EQ(lines[0].size(), 81u);
}

TEST(RtcmEphRinex, GlonassRecord) {
  RtcmEph e = Resolved(EphFrame(360, testing::Glo1020()));
  // A round value makes the digits easy to predict; it comes out negative because RINEX stores the
  // clock bias with the opposite sign.
  e.Taun = 1.0e-4;
  const auto lines = Lines(e.GetRinexStr());
  ASSERT_EQ(lines.size(), 4u);
  // Time is 2022-01-28 09:00:18 on the GPS scale; the record is in UTC.
  EXPECT_EQ(lines[0].substr(0, 23), "R07 2022 01 28 09 00 00");
  EXPECT_EQ(lines[0].substr(23, 19), "-1.000000000000E-04");
  EXPECT_EQ(lines[2].substr(61, 19), " 3.000000000000E+00");  // frequency number
}

TEST(RtcmEphRinex, GalileoSourcesAndSecondDelay) {
  const auto fnav = Lines(Resolved(EphFrame(496, testing::Gal1045())).GetRinexStr());
  ASSERT_EQ(fnav.size(), 8u);
  // The data source bits: 258 = 256 + 2 marks F/NAV on E5a with the clock for E5a and E1. The
  // I/NAV value below, 517 = 512 + 4 + 1, marks E1 and E5b with the clock for that pair.
  EXPECT_EQ(fnav[5].substr(23, 19), " 2.580000000000E+02");
  EXPECT_EQ(fnav[6].substr(4, 19), " 3.120000000000E+00");  // SISA 107 in metres
  EXPECT_EQ(fnav[6].substr(23, 19), " 1.600000000000E+01");  // E5a health 1 at bits 4-5
  EXPECT_EQ(fnav[6].substr(61, 19), " 0.000000000000E+00");
  const auto inav = Lines(Resolved(EphFrame(504, testing::Gal1046())).GetRinexStr());
  EXPECT_EQ(inav[5].substr(23, 19), " 5.170000000000E+02");
  // E5b health 2 at bit 7, its validity at bit 6, E1 health 1 at bit 1 and its validity at bit 0:
  // 256 + 64 + 2 + 1 = 323.
  EXPECT_EQ(inav[6].substr(23, 19), " 3.230000000000E+02");
}

TEST(RtcmEphRinex, BeiDouForms) {
  RtcmEph old = Resolved(EphFrame(664, testing::Bds29Old()));
  auto lines = Lines(old.GetRinexStr());
  // The older form gives three records of 8 lines, one per signal, told apart by the second value
  // of the sixth line: 1, 2 and 4.
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[5].substr(23, 19), " 1.000000000000E+00");
  EXPECT_EQ(lines[13].substr(23, 19), " 2.000000000000E+00");
  EXPECT_EQ(lines[21].substr(23, 19), " 4.000000000000E+00");
  // With these two corrections at zero only one record of 8 lines is left.
  old.Isc_1 = 0;
  old.Isc_3 = 0;
  EXPECT_EQ(Lines(old.GetRinexStr()).size(), 8u);

  RtcmEph e30 = Resolved(EphFrame(615, testing::Bds30(30)));
  auto m30 = Lines(e30.GetRinexStr());
  // The first value of the seventh line packs several indices into one integer. Negative ones go
  // in as 5-bit patterns: -1 becomes 31 and -16 becomes 16. The last index loses its lowest bit, 7
  // >> 1 = 3.
  ASSERT_EQ(m30.size(), 8u);
  // 15 << 26 | 31 << 21 | 1150 << 10 | 16 << 5 | 5 << 2 | 7 >> 1
  EXPECT_EQ(m30[6].substr(4, 19), " 1.072822807000E+09");
  EXPECT_EQ(m30[5].substr(23, 19), " 4.000000000000E+00");
  EXPECT_EQ(m30[6].substr(42, 19), "-1.105945557356E-09");  // message 30: TGD2 (-19 * 2^-34) third
  // Clearing these three leaves 15 << 26, 31 << 21 and 3: 1006632960 + 65011712 + 3 = 1071644675.
  e30.Top = 0;
  e30.SISAIocb = 0;
  e30.SISAIoc1 = 0;
  m30 = Lines(e30.GetRinexStr());
  EXPECT_EQ(m30[6].substr(4, 19), " 1.071644675000E+09");  // SISMA 15, SISAIoe -1, oc2 7

  const auto m1042 = Lines(Resolved(EphFrame(511, testing::Bds1042())).GetRinexStr());
  EXPECT_EQ(m1042[5].substr(23, 19), " 0.000000000000E+00");
  EXPECT_EQ(m1042[5].substr(61, 19), " 0.000000000000E+00");
  // Unlike the GPS record, the last line carries its third and fourth values, written as zeros.
  EXPECT_EQ(m1042[7].substr(42, 38), " 0.000000000000E+00 0.000000000000E+00");
}

// Number 0 is refused, as are numbers past a system's range (41 for GPS and Galileo, 28 for
// GLONASS, 68 for BeiDou), and systems 4 and 0 have no record form. The result is an empty string,
// so a caller can append it without a check.
TEST(RtcmEphRinex, SatellitesOutOfRangeGiveNothing) {
  struct Case {
    std::uint8_t sys, sat;
  };
  const Case kCases[] = {{1, 0}, {1, 41}, {2, 0}, {2, 28}, {3, 41}, {5, 0}, {6, 68}, {4, 120}, {0, 1}};
  for (const auto& c : kCases) {
    RtcmEph e;
    e.Sys = c.sys;
    e.Satid = c.sat;
    // The casts to int make the failure text show numbers; an 8-bit value would print as a
    // character.
    EXPECT_EQ(e.GetRinexStr(), "") << int{c.sys} << "/" << int{c.sat};
  }
}

}  // namespace
}  // namespace rtcm
