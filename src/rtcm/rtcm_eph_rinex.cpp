// RINEX 3 navigation record text of a resolved ephemeris.
#include <cmath>
#include <cstdio>
#include <initializer_list>

#include "foundation/text.h"
#include "gnss/gnss_time.h"
#include "rtcm/rtcm_eph.h"

namespace rtcm {
namespace {

// "%.12E" padded on the left to the width; a longer text is kept whole.
std::string Value(double v, int width) {
  // The longest finite text has 20 characters (sign, digit, point, 12 digits, E, exponent sign,
  // three exponent digits), so 64 bytes cannot cut it. With a two-digit exponent it is at most 19,
  // which just fills a 19-wide column; a negative value then follows its neighbour with no blank
  // between.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.12E", v);
  return foundation::AddPrefixForWidth(buf, width, " ");
}

// The first value is padded to 23, which leaves a four-blank indent before a 19-wide column, so
// four values make 23 + 3 * 19 = 80 characters. A shorter list gives a shorter line; no blanks are
// added for the missing values.
void Line(std::string& out, std::initializer_list<double> values) {
  bool first = true;
  for (double v : values) {
    out += Value(v, first ? 23 : 19);
    first = false;
  }
  out += '\n';
}

// A three-character satellite code and the time take 23 characters, the width Line gives its first
// value, so the three clock values stand in the columns below them. The GLONASS caller converts
// its time with GpsToUtc before the call; the others pass Time as it is held.
void FirstLine(std::string& out, const std::string& prn, const foundation::Time& t, double a,
               double b, double c) {
  const foundation::Time u = t.UTC();
  char head[32];
  std::snprintf(head, sizeof head, "%s %04d %02d %02d %02d %02d %02d", prn.c_str(), u.Year(),
                u.Month(), u.Day(), u.Hour(), u.Minute(), u.Second());
  out += head;
  out += Value(a, 19) + Value(b, 19) + Value(c, 19);
  out += '\n';
}

// Each formatter asks this before writing, so a satellite with one of these codes gives an empty
// string, not a partial record.
bool OutOfRange(const std::string& prn) {
  return prn == "GNN" || prn == "RNN" || prn == "ENN" || prn == "JNN" || prn == "CNN";
}

// The Galileo health word in the RINEX bit layout: E1-B DVS bit 0, E1-B HS bits 1-2, E5a DVS
// bit 3, E5a HS bits 4-5, E5b DVS bit 6, E5b HS bits 7-8.
double GalHealth(const RtcmEph& e) {
  // Svh holds DVS in bit 0 and HS in bits 1-2 here. Svh 5 (binary 101) has HS 2 and DVS 1, giving
  // 32 + 8 = 40.
  if (e.MsgId == 1045) return ((e.Svh >> 1) & 3) << 4 | (e.Svh & 1) << 3;
  // Four separate fields are joined: Svh 1, Dvs_0 0, Svh_1 3 and Dvs_1 1 give 128 + 0 + 6 + 1 =
  // 135.
  if (e.MsgId == 1046) return (e.Svh & 3) << 7 | (e.Dvs_0 & 1) << 6 | (e.Svh_1 & 3) << 1 | (e.Dvs_1 & 1);
  return e.Svh;
}

// SISMA (4), SISAIoe (5), Top (11), SISAIocb (5), SISAIoc1 (3), SISAIoc2 (3) in 31 bits, of
// which the first 30 are the number: the low bit of SISAIoc2 falls off.
double PackedAccuracy(const RtcmEph& e) {
  // Each step shifts by the width of the field it adds, so order and widths must change together.
  // The masks stop a wide or negative value from spilling into its neighbours: -1 in a five-bit
  // field becomes 31. After the final shift, SISAIoc1 1 alone gives 8 >> 1 = 4.
  std::uint32_t w = 0;
  w = (w << 4) | (e.SISMA & 0xFu);
  w = (w << 5) | (static_cast<std::uint32_t>(e.SISAIoe) & 0x1Fu);
  w = (w << 11) | (e.Top & 0x7FFu);
  w = (w << 5) | (static_cast<std::uint32_t>(e.SISAIocb) & 0x1Fu);
  w = (w << 3) | (e.SISAIoc1 & 7u);
  w = (w << 3) | (e.SISAIoc2 & 7u);
  return static_cast<double>(w >> 1);
}

}  // namespace

std::string RtcmEph::GetRinexStr() const {
  switch (Sys) {
    case 1: return GetRinexGPSFmtStr();
    case 2: return GetRinexGLOFmtStr();
    case 3: return GetRinexGALFmtStr();
    case 5: return GetRinexQZSSFmtStr();
    // Message 29 with a nonzero msgver can give up to three complete records in one string, in the
    // order form 1, 3, 2. The extra ones depend on their Isc value being nonzero, and NaN counts
    // as nonzero. For a satellite code that OutOfRange matches, each part is empty and so is the
    // whole.
    case 6:
      if (MsgId == 30) return GetRinexBDFmtStr(2);
      if (MsgId == 29 && msgver == 0) return GetRinexBDFmtStr(1);
      if (MsgId == 29) {
        std::string s = GetRinexBDFmtStr(1);
        if (Isc_3 != 0) s += GetRinexBDFmtStr(3);
        if (Isc_1 != 0 || std::isnan(Isc_1)) s += GetRinexBDFmtStr(2);
        return s;
      }
      return GetRinexBDFmtStr(0);
    default:
      return {};
  }
}

std::string RtcmEph::GetRinexGPSFmtStr() const {
  const std::string prn = GetPrnStrCode();
  if (OutOfRange(prn)) return {};
  std::string s;
  FirstLine(s, prn, Time, F0, F1, F2);
  Line(s, {static_cast<double>(Iode), Crs, Del_n0, M0});
  Line(s, {Cuc, E, Cus, A});
  Line(s, {Toe, Cic, OMG0, Cis});
  Line(s, {I0, Crc, OmgSmall, OMG_Dot});
  Line(s, {Idot, static_cast<double>(CodeType), static_cast<double>(Week), static_cast<double>(PFlag)});
  Line(s, {Sva, static_cast<double>(Svh), TGD1, static_cast<double>(Iodc)});
  // Toe appears a second time, in the place RINEX gives to the transmission time. The fit hours
  // depend on Iodc as well as on Fit.
  Line(s, {Toe, GpsFitHours(Fit, Iodc)});
  return s;
}

std::string RtcmEph::GetRinexQZSSFmtStr() const {
  const std::string prn = GetPrnStrCode();
  if (OutOfRange(prn)) return {};
  std::string s;
  FirstLine(s, prn, Time, F0, F1, F2);
  Line(s, {static_cast<double>(Iode), Crs, Del_n0, M0});
  Line(s, {Cuc, E, Cus, A});
  Line(s, {Toe, Cic, OMG0, Cis});
  Line(s, {I0, Crc, OmgSmall, OMG_Dot});
  // The last value is a fixed 0 where the GPS record writes PFlag.
  Line(s, {Idot, static_cast<double>(CodeType), static_cast<double>(Week), 0.0});
  Line(s, {Sva, static_cast<double>(Svh), TGD1, static_cast<double>(Iodc)});
  // A Fit of 0 is written as 4 hours; another value goes out unchanged.
  Line(s, {Toe, Fit != 0 ? static_cast<double>(Fit) : 4.0});
  return s;
}

std::string RtcmEph::GetRinexGALFmtStr() const {
  const std::string prn = GetPrnStrCode();
  if (OutOfRange(prn)) return {};
  // The number is a bit set: 258 sets bits 1 and 8, 517 sets bits 0, 2 and 9. A record from
  // another message gets 0.
  const double sources = MsgId == 1045 ? 258 : MsgId == 1046 ? 517 : 0;
  std::string s;
  FirstLine(s, prn, Time, F0, F1, F2);
  Line(s, {static_cast<double>(IODnav), Crs, Del_n0, M0});
  Line(s, {Cuc, E, Cus, A});
  Line(s, {Toe, Cic, OMG0, Cis});
  Line(s, {I0, Crc, OmgSmall, OMG_Dot});
  Line(s, {Idot, sources, static_cast<double>(Week), 0.0});
  Line(s, {GalSisaMetres(SISMA), GalHealth(*this), TGD1, TGD2});
  Line(s, {Toe, 0.0});
  return s;
}

std::string RtcmEph::GetRinexGLOFmtStr() const {
  const std::string prn = GetPrnStrCode();
  if (OutOfRange(prn)) return {};
  // The record is written in UTC.
  const auto tof = gnss::ToGPSTime(gnss::GpsToUtc(TimeTof));
  std::string s;
  // The clock bias goes out with its sign turned, as RINEX defines it as minus TauN. The third
  // value is the second of the week of the UTC time, not of GPS time.
  FirstLine(s, prn, gnss::GpsToUtc(Time), -Taun, Gamn, tof.sow);
  // One line per axis: position, velocity and acceleration are divided by 1000 to give the
  // kilometre units RINEX uses for GLONASS. The fourth column carries an unrelated value on each
  // line.
  Line(s, {Pos[0] / 1000, Vel[0] / 1000, Acc[0] / 1000, static_cast<double>(Svh)});
  Line(s, {Pos[1] / 1000, Vel[1] / 1000, Acc[1] / 1000, static_cast<double>(Frqsn)});
  Line(s, {Pos[2] / 1000, Vel[2] / 1000, Acc[2] / 1000, static_cast<double>(En)});
  return s;
}

std::string RtcmEph::GetRinexBDFmtStr(std::uint8_t form) const {
  const std::string prn = GetPrnStrCode();
  if (OutOfRange(prn)) return {};
  std::string s;
  FirstLine(s, prn, Time, F0, F1, F2);
  if (form == 0) {
    Line(s, {Aode, Crs, Del_n0, M0});
    Line(s, {Cuc, E, Cus, A});
    Line(s, {Toe, Cic, OMG0, Cis});
    Line(s, {I0, Crc, OmgSmall, OMG_Dot});
    Line(s, {Idot, 0.0, static_cast<double>(Week), 0.0});
    Line(s, {Sva, static_cast<double>(Svh), TGD1, TGD2});
    Line(s, {Toe, Aodc, 0.0, 0.0});
    return s;
  }
  // Form 0 has returned by now, so forms 1, 2 and 3 map to 1, 4 and 2.
  const double code = form == 1 ? 1 : form == 2 ? 4 : 2;
  // The pair depends on message, version and form. Message 30 writes TGD2 and Isc_0. With msgver
  // 1, form 1 writes 0 and Isc_0, form 3 TGD1 and Isc_3, form 2 TGD1 and Isc_1. Other cases keep
  // TGD1 and Isc_0.
  double third = TGD1;
  double fourth = Isc_0;
  if (MsgId == 30) {
    third = TGD2;
  } else if (msgver == 1) {
    third = form == 1 ? 0.0 : TGD1;
    fourth = form == 1 ? Isc_0 : form == 3 ? Isc_3 : Isc_1;
  }
  Line(s, {static_cast<double>(Iode), Crs, Del_n0, M0});
  // These forms write DelA where form 0 writes A, and the lines below add Adot and Del_n0_dot, so
  // a reader must know the form to use the orbit values.
  Line(s, {Cuc, E, Cus, DelA});
  Line(s, {Toe, Cic, OMG0, Cis});
  Line(s, {I0, Crc, OmgSmall, OMG_Dot});
  Line(s, {Idot, code, static_cast<double>(Week), Adot});
  Line(s, {PackedAccuracy(*this), static_cast<double>(Svh), third, fourth});
  Line(s, {Toe, static_cast<double>(Iodc), Del_n0_dot, form == 3 ? Isc_2 : 0.0});
  return s;
}

}  // namespace rtcm
