#include "rtcm/rtcm_eph.h"

#include <charconv>
#include <cmath>
#include <exception>

#include "foundation/gofmt.h"
#include "foundation/text.h"
#include "gnss/gnss_time.h"
#include "gnss/vocabulary.h"
#include "rtcm/bits.h"
#include "rtcm/log_gate.h"
#include "runtime/logger.h"

namespace rtcm {
namespace {

// Semicircles to radians with the broadcast-interface value of pi, not the double nearest it.
constexpr double kPi = 3.1415926535898;
// Scales applied as these decimal values (each a hair from the exact power of two); the other
// powers of two are exact.
constexpr double P2_32 = 2.328306436538696e-10;
constexpr double P2_33 = 1.164153218269348e-10;
constexpr double P2_40 = 9.09494701772928e-13;
constexpr double P2_43 = 1.13686837721616e-13;
constexpr double P2_46 = 1.4210854715202e-14;
constexpr double P2_55 = 2.775557561562891e-17;
constexpr double P2_59 = 1.73472347597681e-18;
double P2(int e) { return std::ldexp(1.0, e); }

constexpr std::string_view kWarnType = "GNSS-WARN";

// Fields at offsets from the message number; a field past the block's end raises a Fault that
// the decoder turns into its -1.
struct Fields {
  std::span<const std::uint8_t> buf;
  std::size_t p;
  std::uint32_t u(std::size_t off, std::size_t n) const { return GetBitU(buf, p + off, n); }
  double s(std::size_t off, std::size_t n) const {
    return n > 32 ? static_cast<double>(GetBitI64(buf, p + off, n))
                  : static_cast<double>(GetBitI32(buf, p + off, n));
  }
  double g(std::size_t off, std::size_t n) const { return GetBitG(buf, p + off, n); }
};

bool Fits(std::span<const std::uint8_t> buf, int start, int bits) {
  return start >= 0 && static_cast<std::int64_t>(buf.size()) * 8 - start >= bits;
}

template <class Body>
int Guarded(RtcmEph& e, std::span<const std::uint8_t> buf, std::string_view format, int end_bits,
            Body&& body) {
  try {
    body(Fields{buf, static_cast<std::size_t>(e.startBitN)});
  } catch (const std::exception& ex) {
    if (DecodeLogGate().Allow()) {
      runtime::Log()->ErrTypef(kWarnType, format, std::string(ex.what()),
                               foundation::BufToHexStr(buf, 0, " "));
    }
    return -1;
  }
  e.startBitN += end_bits;
  return 1;
}

// The shortest decimal that reads back as v, in plain notation below 1e21.
std::string ShortestDecimal(double v) {
  char buf[400];
  const auto fmt = std::fabs(v) < 1e21 ? std::chars_format::fixed : std::chars_format::general;
  const auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  return std::string(buf, r.ptr);
}

// The broadcast week is the week of transmission, while toc and toe may lie in the week before
// or after it (an ephemeris for 00:00 is sent from Saturday evening on). The instant meant is
// the one within half a week of the reference: -1, 0 or +1 weeks to move t by. Only a
// reference near the data can tell: one further than a week and a half would move every record
// by a week, so the broadcast week stands then (see StreamRef for a stream's own time).
int WeekStepToward(const foundation::Time& t, const foundation::Time& ref) {
  const double d = std::chrono::duration<double>(t.Sub(ref)).count();
  constexpr double kHalfWeek = gnss::kWeekSeconds / 2.0;
  constexpr double kNear = 3 * kHalfWeek;
  if (d <= -kNear || d >= kNear) return 0;
  if (d < -kHalfWeek) return 1;
  if (d >= kHalfWeek) return -1;
  return 0;
}

// A stream replayed without a start time has its messages dated in the clock's week, but at
// their own time of week. A reference within a week of the broadcast week is used as it is.
// Otherwise the message was sent at that time of week in the broadcast week, or in the week
// after it (a sender goes on repeating the ephemeris of Sunday 00:00 after midnight with the
// week it was first sent in), or in the week before it: of the three, the one whose instant
// lies nearest toe. Toe counts in its broadcast week, a toe of 0 being the week's end: an
// ephemeris is first sent before its toe, so the one for 00:00 carries the week ending then.
foundation::Time StreamRef(const foundation::Time& week_start, const foundation::Time& ref,
                           double toe) {
  const double d = std::chrono::duration<double>(ref.Sub(week_start)).count();
  constexpr double kWeek = gnss::kWeekSeconds;
  if (d > -kWeek && d < 2 * kWeek) return ref;
  double tow = std::fmod(d, kWeek);
  if (tow < 0) tow += kWeek;
  const double toe_at = toe > 0 ? toe : toe + kWeek;
  double sent = tow;
  for (const double k : {-1.0, 1.0}) {
    if (std::fabs(tow + k * kWeek - toe_at) < std::fabs(sent - toe_at)) sent = tow + k * kWeek;
  }
  return week_start.Add(std::chrono::nanoseconds(static_cast<std::int64_t>(sent * 1e9)));
}

foundation::Time AddWeeks(const foundation::Time& t, int weeks) {
  return t.Add(std::chrono::seconds(std::int64_t{weeks} * gnss::kWeekSeconds));
}

}  // namespace

double GpsUraMetres(unsigned index) {
  const double v = index <= 6 ? std::pow(2.0, 1.0 + index / 2.0) : std::pow(2.0, index - 2.0);
  return std::ceil(v * 10.0) / 10.0;
}

double BdsUraMetres(unsigned index) {
  static constexpr double kTable[16] = {2.4, 3.4, 4.85, 6.85, 9.65, 13.65, 24, 48,
                                        96, 192, 384, 768, 1536, 3072, 6144, 8192};
  return kTable[index & 15];
}

double GalSisaMetres(unsigned index) {
  if (index <= 49) return index * 0.01;
  if (index <= 74) return 0.5 + (index - 50) * 0.02;
  if (index <= 99) return 1.0 + (index - 75) * 0.04;
  if (index <= 125) return 2.0 + (index - 100) * 0.16;
  return -1.0;  // spare, or no accuracy prediction available (255)
}

double GpsFitHours(unsigned flag, unsigned iodc) {
  if (flag == 0) return 4;
  // Flag 1: the interval follows from the IODC ranges of the interface specification.
  if (iodc >= 240 && iodc <= 247) return 8;
  if ((iodc >= 248 && iodc <= 255) || iodc == 496) return 14;
  if ((iodc >= 497 && iodc <= 503) || (iodc >= 1021 && iodc <= 1023)) return 26;
  if (iodc >= 504 && iodc <= 510) return 50;
  if (iodc == 511 || (iodc >= 752 && iodc <= 756)) return 74;
  if (iodc == 757) return 98;
  return 6;
}

int RtcmEph::Decode1019(std::span<const std::uint8_t> buf) {
  return Guarded(*this, buf, "解码rtcm,eph出现了异常:%v\r\n%s", 488, [&](const Fields& f) {
    MsgId = static_cast<std::uint16_t>(f.u(0, 12));
    Satid = static_cast<std::uint8_t>(f.u(12, 6));
    Week = f.u(18, 10);
    Sva = f.u(28, 4);
    CodeType = static_cast<std::uint8_t>(f.u(32, 2));
    Idot = f.s(34, 14) * P2_43 * kPi;
    Iode = static_cast<std::uint16_t>(f.u(48, 8));
    Toc = f.u(56, 16) * 16.0;
    F2 = f.s(72, 8) * P2_55;
    F1 = f.s(80, 16) * P2_43;
    F0 = f.s(96, 22) * P2(-31);
    Iodc = static_cast<std::uint16_t>(f.u(118, 10));
    Crs = f.s(128, 16) * P2(-5);
    Del_n0 = f.s(144, 16) * P2_43 * kPi;
    M0 = f.s(160, 32) * P2(-31) * kPi;
    Cuc = f.s(192, 16) * P2(-29);
    E = f.u(208, 32) * P2_33;
    Cus = f.s(240, 16) * P2(-29);
    A = f.u(256, 32) * P2(-19);
    Toe = f.u(288, 16) * 16.0;
    Cic = f.s(304, 16) * P2(-29);
    OMG0 = f.s(320, 32) * P2(-31) * kPi;
    Cis = f.s(352, 16) * P2(-29);
    I0 = f.s(368, 32) * P2(-31) * kPi;
    Crc = f.s(400, 16) * P2(-5);
    OmgSmall = f.s(416, 32) * P2(-31) * kPi;
    OMG_Dot = f.s(448, 24) * P2_43 * kPi;
    TGD1 = f.s(472, 8) * P2(-31);
    Svh = static_cast<std::uint8_t>(f.u(480, 6));
    PFlag = static_cast<std::uint8_t>(f.u(486, 1));
    Fit = static_cast<std::uint8_t>(f.u(487, 1));
    Sva = GpsUraMetres(static_cast<unsigned>(Sva));
  });
}

int RtcmEph::DecodeQZSS1044(std::span<const std::uint8_t> buf) {
  return Guarded(*this, buf, "解码rtcm,eph出现了异常:%v\r\n%s", 485, [&](const Fields& f) {
    MsgId = static_cast<std::uint16_t>(f.u(0, 12));
    Satid = static_cast<std::uint8_t>(f.u(12, 4));
    Toc = f.u(16, 16) * 16.0;
    F2 = f.s(32, 8) * P2_55;
    F1 = f.s(40, 16) * P2_43;
    F0 = f.s(56, 22) * P2(-31);
    Iode = static_cast<std::uint16_t>(f.u(78, 8));
    Crs = f.s(86, 16) * P2(-5);
    Del_n0 = f.s(102, 16) * P2_43 * kPi;
    M0 = f.s(118, 32) * P2(-31) * kPi;
    Cuc = f.s(150, 16) * P2(-29);
    E = f.u(166, 32) * P2_33;
    Cus = f.s(198, 16) * P2(-29);
    A = f.u(214, 32) * P2(-19);
    Toe = f.u(246, 16) * 16.0;
    Cic = f.s(262, 16) * P2(-29);
    OMG0 = f.s(278, 32) * P2(-31) * kPi;
    Cis = f.s(310, 16) * P2(-29);
    I0 = f.s(326, 32) * P2(-31) * kPi;
    Crc = f.s(358, 16) * P2(-5);
    OmgSmall = f.s(374, 32) * P2(-31) * kPi;
    OMG_Dot = f.s(406, 24) * P2_43 * kPi;
    Idot = f.s(430, 14) * P2_43 * kPi;
    CodeType = static_cast<std::uint8_t>(f.u(444, 2));
    Week = f.u(446, 10);
    Sva = f.u(456, 4);
    Svh = static_cast<std::uint8_t>(f.u(460, 6));
    TGD1 = f.s(466, 8) * P2(-31);
    Iodc = static_cast<std::uint16_t>(f.u(474, 10));
    Fit = static_cast<std::uint8_t>(f.u(484, 1));
    Sva = GpsUraMetres(static_cast<unsigned>(Sva));
  });
}

int RtcmEph::Decode1020(std::span<const std::uint8_t> buf) {
  return Guarded(*this, buf, "解码rtcm,eph出现了异常:%v\r\n%s", 263, [&](const Fields& f) {
    MsgId = static_cast<std::uint16_t>(f.u(0, 12));
    Satid = static_cast<std::uint8_t>(f.u(12, 6));
    Frqsn = static_cast<std::int8_t>(static_cast<int>(f.u(18, 5)) - 7);
    TK = f.u(27, 5) * 3600 + f.u(32, 6) * 60 + f.u(38, 1) * 30;
    Svh = static_cast<std::uint8_t>(f.u(39, 1));
    Iode = static_cast<std::uint16_t>(f.u(41, 7));
    Toe = 900.0 * Iode - 10800.0;
    for (std::size_t k = 0; k < 3; ++k) {
      const std::size_t o = 48 + 56 * k;
      Vel[k] = f.g(o, 24) * P2(-20) * 1000.0;
      Pos[k] = f.g(o + 24, 27) * P2(-11) * 1000.0;
      Acc[k] = f.g(o + 51, 5) * P2(-30) * 1000.0;
    }
    Gamn = f.g(217, 11) * P2_40;
    Taun = f.g(231, 22) * P2(-30);
    En = static_cast<std::uint8_t>(f.u(258, 5));
  });
}

int RtcmEph::Decode1042(std::span<const std::uint8_t> buf) {
  if (!Fits(buf, startBitN, 511)) return -1;
  return Guarded(*this, buf, "Decode1042:解码rtcm 出现了异常:%v\r\n%s", 511, [&](const Fields& f) {
    MsgId = static_cast<std::uint16_t>(f.u(0, 12));
    Satid = static_cast<std::uint8_t>(f.u(12, 6));
    Week = f.u(18, 13);
    Sva = BdsUraMetres(f.u(31, 4));
    Idot = f.s(35, 14) * P2_43 * kPi;
    Aode = f.u(49, 5);
    Toc = f.u(54, 17) * 8.0;
    F2 = f.s(71, 11) * P2(-66);
    F1 = f.s(82, 22) * P2(-50);
    F0 = f.s(104, 24) * P2_33;
    Aodc = f.u(128, 5);
    Crs = f.s(133, 18) * P2(-6);
    Del_n0 = f.s(151, 16) * P2_43 * kPi;
    M0 = f.s(167, 32) * P2(-31) * kPi;
    Cuc = f.s(199, 18) * P2(-31);
    E = f.u(217, 32) * P2_33;
    Cus = f.s(249, 18) * P2(-31);
    A = f.u(267, 32) * P2(-19);
    Toe = f.u(299, 17) * 8.0;
    Cic = f.s(316, 18) * P2(-31);
    OMG0 = f.s(334, 32) * P2(-31) * kPi;
    Cis = f.s(366, 18) * P2(-31);
    I0 = f.s(384, 32) * P2(-31) * kPi;
    Crc = f.s(416, 18) * P2(-6);
    OmgSmall = f.s(434, 32) * P2(-31) * kPi;
    OMG_Dot = f.s(466, 24) * P2_43 * kPi;
    TGD1 = f.s(490, 10) * 1e-10;
    TGD2 = f.s(500, 10) * 1e-10;
    Svh = static_cast<std::uint8_t>(f.u(510, 1));
  });
}

int RtcmEph::DecodeGAL1045_1046(std::span<const std::uint8_t> buf) {
  if (Fits(buf, startBitN, 12)) MsgId = static_cast<std::uint16_t>(GetBitU(buf, startBitN, 12));
  const bool inav = MsgId == 1046;
  if (!Fits(buf, startBitN, inav ? 504 : 496)) return -1;
  return Guarded(*this, buf, "解码rtcm,eph出现了异常:%v\r\n%s", inav ? 503 : 490,
                 [&](const Fields& f) {
    Satid = static_cast<std::uint8_t>(f.u(12, 6));
    Week = f.u(18, 12);
    IODnav = static_cast<std::uint16_t>(f.u(30, 10));
    SISMA = static_cast<std::uint8_t>(f.u(40, 8));
    Idot = f.s(48, 14) * P2_43 * kPi;
    Toc = f.u(62, 14) * 60.0;
    F2 = f.s(76, 6) * P2_59;
    F1 = f.s(82, 21) * P2_46;
    F0 = f.s(103, 31) * P2(-34);
    Crs = f.s(134, 16) * P2(-5);
    Del_n0 = f.s(150, 16) * P2_43 * kPi;
    M0 = f.s(166, 32) * P2(-31) * kPi;
    Cuc = f.s(198, 16) * P2(-29);
    E = f.u(214, 32) * P2_33;
    Cus = f.s(246, 16) * P2(-29);
    A = f.u(262, 32) * P2(-19);
    Toe = f.u(294, 14) * 60.0;
    Cic = f.s(308, 16) * P2(-29);
    OMG0 = f.s(324, 32) * P2(-31) * kPi;
    Cis = f.s(356, 16) * P2(-29);
    I0 = f.s(372, 32) * P2(-31) * kPi;
    Crc = f.s(404, 16) * P2(-5);
    OmgSmall = f.s(420, 32) * P2(-31) * kPi;
    OMG_Dot = f.s(452, 24) * P2_43 * kPi;
    TGD1 = f.s(476, 10) * P2_32;
    if (inav) {
      TGD2 = f.s(486, 10) * P2_32;
      Svh = static_cast<std::uint8_t>(f.u(496, 2));
      Dvs_0 = static_cast<std::uint8_t>(f.u(498, 1));
      Svh_1 = static_cast<std::uint8_t>(f.u(499, 2));
      Dvs_1 = static_cast<std::uint8_t>(f.u(501, 1));
    } else {
      Svh = static_cast<std::uint8_t>(f.u(486, 2) * 2 + f.u(488, 1));
    }
  });
}

int RtcmEph::Decode28(std::span<const std::uint8_t> buf) {
  return Guarded(*this, buf, "Decode28:解码rtcm 出现了异常:%v\r\n%s", 512, [&](const Fields& f) {
    MsgId = static_cast<std::uint16_t>(f.u(0, 12));
    Satid = static_cast<std::uint8_t>(f.u(12, 6));
    Week = f.u(18, 13);
    Svh = static_cast<std::uint8_t>(f.u(31, 1));
    Sva = BdsUraMetres(f.u(32, 4));
    Idot = f.s(36, 14) * P2_43 * kPi;
    Aode = f.u(50, 5) * 2048.0;
    Toe = f.u(55, 17) * 8.0;
    F2 = f.s(72, 11) * P2(-66);
    Aodc = f.u(83, 5);
    F1 = f.s(88, 22) * P2(-50);
    Crs = f.s(110, 18) * P2(-6);
    F0 = f.s(128, 24) * P2_33;
    Del_n0 = f.s(152, 16) * P2_43 * kPi;
    M0 = f.s(168, 32) * P2(-31) * kPi;
    OMG_Dot = f.s(200, 24) * P2_43 * kPi;
    E = f.u(224, 32) * P2_33;
    A = f.u(256, 32) * P2(-19);
    OMG0 = f.s(288, 32) * P2(-31) * kPi;
    I0 = f.s(320, 32) * P2(-31) * kPi;
    OmgSmall = f.s(352, 32) * P2(-31) * kPi;
    Cuc = f.s(384, 18) * P2(-31);
    Cus = f.s(402, 18) * P2(-31);
    Toc = f.u(420, 17) * 8.0;
    Cic = f.s(437, 18) * P2(-31);
    Cis = f.s(455, 18) * P2(-31);
    Crc = f.s(473, 18) * P2(-6);
    TGD1 = f.s(491, 10) * 1e-10;
    TGD2 = f.s(501, 10) * 1e-10;
  });
}

namespace {

// The current-form layout shared by message 30 and message 29.
void Decode30Fields(RtcmEph& e, const Fields& f) {
  e.MsgId = static_cast<std::uint16_t>(f.u(0, 12));
  e.Satid = static_cast<std::uint8_t>(f.u(12, 6));
  e.Week = f.u(18, 13);
  e.SatType = static_cast<std::uint8_t>(f.u(31, 2));
  e.Iode = static_cast<std::uint16_t>(f.u(33, 8));
  e.Top = f.u(41, 11);
  e.SISAIoe = static_cast<std::int8_t>(f.s(52, 5));
  e.SISAIocb = static_cast<std::int8_t>(f.s(57, 5));
  e.SISAIoc1 = static_cast<std::uint8_t>(f.u(62, 3));
  e.SISAIoc2 = static_cast<std::uint8_t>(f.u(65, 3));
  e.Idot = f.s(68, 15) * P2(-44) * kPi;
  e.Toc = f.u(83, 11) * 300.0;
  e.F2 = f.s(94, 11) * P2(-66);
  e.F1 = f.s(105, 22) * P2(-50);
  e.F0 = f.s(127, 25) * P2(-34);
  e.Iodc = static_cast<std::uint16_t>(f.u(152, 10));
  e.Crs = f.s(162, 24) * P2(-8);
  e.Del_n0 = f.s(186, 17) * P2(-44) * kPi;
  e.Del_n0_dot = f.s(203, 23) * P2(-57) * kPi;
  e.M0 = f.s(226, 33) * P2_32 * kPi;
  e.Cuc = f.s(259, 21) * P2(-30);
  e.E = static_cast<double>(GetBitU64(f.buf, f.p + 280, 33)) * P2(-34);
  e.Cus = f.s(313, 21) * P2(-30);
  e.DelA = f.s(334, 26) * P2(-9);
  e.Adot = f.s(360, 25) * P2(-21);
  e.Toe = f.u(385, 11) * 300.0;
  e.Cic = f.s(396, 16) * P2(-30);
  e.OMG0 = f.s(412, 33) * P2_32 * kPi;
  e.Cis = f.s(445, 16) * P2(-30);
  e.I0 = f.s(461, 33) * P2_32 * kPi;
  e.Crc = f.s(494, 24) * P2(-8);
  e.OmgSmall = f.s(518, 33) * P2_32 * kPi;
  e.OMG_Dot = f.s(551, 19) * P2(-44) * kPi;
  e.TGD1 = f.s(570, 12) * P2(-34);
  e.TGD2 = f.s(582, 12) * P2(-34);
  e.Isc_0 = f.s(594, 12) * P2(-34);
  e.Svh = static_cast<std::uint8_t>(f.u(606, 2));
  e.DIF = static_cast<std::uint8_t>(f.u(608, 1));
  e.SIF = static_cast<std::uint8_t>(f.u(609, 1));
  e.AIF = static_cast<std::uint8_t>(f.u(610, 1));
  e.SISMA = static_cast<std::uint8_t>(f.u(611, 4));
}

}  // namespace

int RtcmEph::Decode30(std::span<const std::uint8_t> buf) {
  if (!Fits(buf, startBitN, 615)) return -1;
  return Guarded(*this, buf, "Decode30:解码rtcm,eph出现了异常:%v\r\n%s", 615,
                 [&](const Fields& f) { Decode30Fields(*this, f); });
}

int RtcmEph::Decode29(std::span<const std::uint8_t> buf) {
  if (!Fits(buf, startBitN, 615)) return -1;
  return Guarded(*this, buf, "Decode29:解码rtcm,eph出现了异常:%v\r\n%s", 615,
                 [&](const Fields& f) { Decode30Fields(*this, f); });
}

int RtcmEph::Decode29Old(std::span<const std::uint8_t> buf) {
  if (!Fits(buf, startBitN, 664)) return -1;
  return Guarded(*this, buf, "Decode29Old:解码rtcm,eph出现了异常:%v\r\n%s", 664,
                 [&](const Fields& f) {
    msgver = 1;
    MsgId = static_cast<std::uint16_t>(f.u(0, 12));
    Satid = static_cast<std::uint8_t>(f.u(12, 6));
    Week = f.u(18, 13);
    SISAIoe = static_cast<std::int8_t>(f.s(31, 5));
    SISAIocb = static_cast<std::int8_t>(f.s(36, 5));
    SISAIoc1 = static_cast<std::uint8_t>(f.u(41, 3));
    SISAIoc2 = static_cast<std::uint8_t>(f.u(44, 3));
    Idot = f.s(47, 15) * P2(-44) * kPi;
    Iode = static_cast<std::uint16_t>(f.u(62, 8));
    Toc = f.u(70, 11) * 300.0;
    F2 = f.s(81, 11) * P2(-66);
    F1 = f.s(92, 22) * P2(-50);
    F0 = f.s(114, 25) * P2(-34);
    Iodc = static_cast<std::uint16_t>(f.u(139, 10));
    Crs = f.s(149, 24) * P2(-8);
    Del_n0 = f.s(173, 17) * P2(-44) * kPi;
    Del_n0_dot = f.s(190, 23) * P2(-57) * kPi;
    M0 = f.s(213, 33) * P2_32 * kPi;
    Cuc = f.s(246, 21) * P2(-30);
    E = static_cast<double>(GetBitU64(f.buf, f.p + 267, 33)) * P2(-34);
    Cus = f.s(300, 21) * P2(-30);
    DelA = f.s(321, 26) * P2(-9);
    Adot = f.s(347, 25) * P2(-21);
    Toe = f.u(372, 11) * 300.0;
    Cic = f.s(383, 16) * P2(-30);
    OMG0 = f.s(399, 33) * P2_32 * kPi;
    Cis = f.s(432, 16) * P2(-30);
    I0 = f.s(448, 33) * P2_32 * kPi;
    Crc = f.s(481, 24) * P2(-8);
    OmgSmall = f.s(505, 33) * P2_32 * kPi;
    OMG_Dot = f.s(538, 19) * P2(-44) * kPi;
    double* delays[] = {&TGD1, &TGD2, &Isc_0, &Isc_1, &Isc_2, &Isc_3, &Isc_4};
    for (std::size_t k = 0; k < 7; ++k) *delays[k] = f.s(557 + 12 * k, 12) * P2(-34);
    Svh = static_cast<std::uint8_t>(f.u(641, 5));
    SISMA = static_cast<std::uint8_t>(f.u(646, 4));
    Top = f.u(650, 11);
  });
}

void RtcmEph::DecodeEphTime() {
  SendTime = {};
  const foundation::Time ref = RefUtcTime.IsZero() ? foundation::Now() : RefUtcTime;
  // Toc gives Time and toe gives Week, each placed within half a week of the reference from
  // the week of transmission; the week written with toe must be toe's own. The clock's time
  // of week says nothing of the stream's, so only a given reference is taken at its own.
  const auto place = [&](std::uint32_t week, const foundation::Time& toc_t) {
    const foundation::Time& origin = Sys == 6 ? gnss::BdsOrigin() : gnss::GpsOrigin();
    const foundation::Time week_start = gnss::WeekStart(origin, week);
    const foundation::Time toe_t =
        week_start.Add(std::chrono::nanoseconds(static_cast<std::int64_t>(Toe * 1e9)));
    const foundation::Time by = RefUtcTime.IsZero() ? ref : StreamRef(week_start, ref, Toe);
    SendTime = by;
    Time = AddWeeks(toc_t, WeekStepToward(toc_t, by));
    Week = static_cast<std::uint32_t>(static_cast<std::int64_t>(week) + WeekStepToward(toe_t, by));
  };
  switch (Sys) {
    case 1:
    case 4:
    case 5: {
      // The broadcast 10-bit week goes to the 1024-week cycle nearest the reference, which
      // also carries the count across a rollover and leaves a resolved week as it is.
      const auto week = static_cast<std::uint32_t>(gnss::AdjGpsWeek(Week & 0x3FF, ref).week);
      place(week, gnss::Gpst2Time(week, Toc));
      return;
    }
    case 3:
    case 6: {
      const auto wt = gnss::AdjustWeekTime(Week, Sys, ref, Toc);
      place(wt.week, wt.time);
      return;
    }
    case 2: {
      const auto ws = gnss::ToGPSTime(ref);
      const double s = ws.sow;
      const double d = foundation::Cfmod(s, 86400.0);
      auto into_day = [&](double t) {
        if (d - 43200 > t) return t + 86400;
        if (t > d + 43200) return t - 86400;
        return t;
      };
      const double t = into_day(static_cast<double>(TK) - 10800);
      const auto week = static_cast<std::uint32_t>(ws.week);
      const std::chrono::seconds leap(gnss::GpsUtcLeapSecs(ref));
      TimeTof = gnss::GPSToUtcTime(week, s - d + t).Add(leap);
      Toe = into_day(Toe);
      Time = gnss::GPSToUtcTime(week, s - d + Toe).Add(leap);
      return;
    }
    default:
      runtime::Log()->ErrTypef(kWarnType, "解码时间异常:未知的系统%d", Sys);
  }
}

foundation::Time EphStreamWeek::Ref(const foundation::Time& stream_t) const {
  if (stream_t.IsZero() || weeks_ == 0) return stream_t;
  return AddWeeks(stream_t, static_cast<int>(-weeks_));
}

namespace {

// Within hours after a week starts, a copy read before the change may carry the old week and
// one read after it the new: only later in the week is the broadcast week the week of sending.
constexpr double kSettle = 6 * 3600.0;
// No system sends an ephemeris more than 2 h before its toe (GPS sends each one from 2 h
// before), so one whose toe is 2 h or more into a week was first sent in that week.
constexpr double kMaxLead = 2 * 3600.0;

// An ephemeris is sent within hours of its toc (the longest fit intervals in use are hours).
constexpr double kMaxInUse = 86400.0;

// The time of week the stream sent a record at.
double SentInWeek(const RtcmEph& e) { return gnss::Time2GpsT(e.SendTime).sow; }

}  // namespace

bool EphStreamWeek::Doubtful(const RtcmEph& e, const foundation::Time& stream_t) const {
  if (learnt_ || e.SendTime.IsZero() || stream_t.IsZero()) return false;
  // A reference near the data (a start time, or a clock in the data's week) placed it by the
  // data's own week; the sender's habit did not enter.
  const double apart = std::chrono::duration<double>(stream_t.Sub(e.SendTime)).count();
  if (std::fabs(apart) < gnss::kWeekSeconds / 2) return false;
  // A toe late in the week before, or less than the longest lead into this one, may have been
  // first sent before midnight: only then does the sender's habit give it one week or the other.
  const double toe_at = e.Toe > 0 ? e.Toe : gnss::kWeekSeconds;
  return SentInWeek(e) < kSettle && (toe_at > gnss::kWeekSeconds - kSettle || toe_at < kMaxLead);
}

void EphStreamWeek::Learn(const RtcmEph& e, const foundation::Time& stream_t) {
  if (e.SendTime.IsZero() || stream_t.IsZero()) return;
  // The week of sending is the one that puts toe nearest: certain only for an ephemeris in use
  // (hours from its toe), not for a stale one kept from days before, whose week it may miss.
  const double from_toc = std::chrono::duration<double>(e.Time.Sub(e.SendTime)).count();
  if (std::fabs(from_toc) > kMaxInUse) return;
  const double sent = SentInWeek(e);
  const bool first_sent_this_week = e.Toe >= kMaxLead && e.Toe <= sent + kMaxLead;
  if (sent < kSettle && !first_sent_this_week) return;
  const double d = std::chrono::duration<double>(stream_t.Sub(e.SendTime)).count();
  weeks_ = std::llround(d / gnss::kWeekSeconds);
  learnt_ = true;
}

std::string RtcmEph::MakeUUID() const {
  if (Sys == 2 && !Time.IsZero()) {
    // GLONASS Toe counts from the UTC day of the reference, so one ephemeris read before and
    // after midnight has two Toe values (85500 and -900); its instant has one.
    const gnss::GpsWeekSow ws = gnss::Time2GpsT(Time);
    return foundation::Sprintf("%d-%s-%d-%s", MsgId, GetPrnStrCode(), ws.week,
                               ShortestDecimal(ws.sow));
  }
  return foundation::Sprintf("%d-%s-%d-%s", MsgId, GetPrnStrCode(), Week, ShortestDecimal(Toe));
}

int RtcmEph::CompareLatest(const RtcmEph& other) const {
  if (other.Satid != Satid || other.Sys != Sys) return 0;
  if (Week < other.Week) return 2;
  if (other.Toe > Toe) return 2;
  return 1;
}

std::string RtcmEph::GetPrnStrCode() const { return gnss::GetPrnStrCode(Satid, Sys); }

foundation::Status RtcmEph::CheckSatIdInvalid() const { return gnss::CheckSatIdInvalid(Satid, Sys); }

RtcmEphResult DecodeRtcmEph(std::span<const std::uint8_t> buf, int pos) {
  RtcmEphResult out;
  const int msg = pos < 0 ? -1 : GetRtcmMsgId(buf, static_cast<std::size_t>(pos));
  if (msg < 0) {
    out.pos = 0;
    return out;
  }
  auto e = std::make_unique<RtcmEph>();
  e->startBitN = pos;
  int r = 0;
  switch (msg) {
    case 1019: e->Sys = 1; r = e->Decode1019(buf); break;
    case 1020: e->Sys = 2; r = e->Decode1020(buf); break;
    case 1042: e->Sys = 6; e->MsgId = 1042; r = e->Decode1042(buf); break;
    case 1044: e->Sys = 5; r = e->DecodeQZSS1044(buf); break;
    case 1045:
    case 1046: e->Sys = 3; r = e->DecodeGAL1045_1046(buf); break;
    case 28: e->Sys = 6; r = e->Decode28(buf); break;
    case 29: {
      e->Sys = 6;
      // The older form is told by its payload: 664 bits. In a whole frame the payload length
      // is the header's, not the bits left to the block's end (those include the CRC).
      std::int64_t payload_bits = static_cast<std::int64_t>(buf.size()) * 8 - pos;
      if (pos == 24 && buf.size() >= 6 && buf[0] == 0xD3 &&
          (((buf[1] << 8) | buf[2]) & 0x3FF) + 6u == buf.size()) {
        payload_bits = static_cast<std::int64_t>(buf.size() - 6) * 8;
      }
      r = payload_bits == 664 ? e->Decode29Old(buf) : e->Decode29(buf);
      break;
    }
    case 30: e->Sys = 6; r = e->Decode30(buf); break;
    default:
      out.pos = pos;
      return out;
  }
  out.pos = r < 0 ? -1 : e->startBitN;
  out.eph = std::move(e);
  return out;
}

}  // namespace rtcm
