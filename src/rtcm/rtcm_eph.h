#pragma once
// Broadcast ephemerides of GPS (1019), GLONASS (1020), BeiDou (1042 and the system's own 28, 29
// and 30), QZSS (1044) and Galileo (1045 F/NAV, 1046 I/NAV) as one record, its week and epoch
// resolution, its repeat key and its RINEX 3 navigation text.
//
// A record is made by DecodeRtcmEph and owned by the caller; nothing here keeps state or
// shares a record. Order of use: DecodeRtcmEph, optionally set RefUtcTime, DecodeEphTime once,
// then GetRinexStr / MakeUUID / Time.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "foundation/error.h"
#include "foundation/time_text.h"

namespace rtcm {

struct RtcmEph {
  std::uint8_t Sys = 0;        // 1 GPS, 2 GLONASS, 3 Galileo, 5 QZSS, 6 BeiDou
  int startBitN = 0;           // message number position; after a decode, the end position
  foundation::Time RefUtcTime; // week/day resolution reference; zero = now
  foundation::Time Time;       // resolved Toc (GLONASS: time of ephemeris, GPS scale)
  foundation::Time TimeTof;    // GLONASS frame time, GPS scale
  // When the record was sent, as DecodeEphTime took it: the reference, or for a stream dated
  // in the clock's week that time of week in the week of sending; zero for GLONASS.
  foundation::Time SendTime;
  std::uint16_t MsgId = 0;
  std::uint8_t Satid = 0;
  std::int8_t SISAIoe = 0;
  std::int8_t SISAIocb = 0;
  std::uint8_t SISAIoc1 = 0;
  std::uint8_t SISAIoc2 = 0;
  std::uint32_t Week = 0;      // as broadcast; the full week after DecodeEphTime
  std::uint8_t SatType = 0;
  std::uint16_t IODnav = 0;
  std::uint16_t Iode = 0;      // GLONASS: tb
  double Sva = 0;              // accuracy in metres (GPS, QZSS, BeiDou 1042/28)
  std::uint8_t CodeType = 0;   // codes on L2
  double Aode = 0;
  double Aodc = 0;
  double Idot = 0;
  double Toc = 0;              // seconds of week
  double F2 = 0;
  double F1 = 0;
  double F0 = 0;
  std::uint16_t Iodc = 0;
  double Crs = 0;
  double Del_n0 = 0;
  double Del_n0_dot = 0;
  double M0 = 0;
  double Cuc = 0;
  double E = 0;
  double Cus = 0;
  double DelA = 0;
  double A = 0;                // square root of the semi-major axis
  double Adot = 0;
  double Toe = 0;              // seconds of week; GLONASS: seconds of the UTC day
  double Cic = 0;
  double OMG0 = 0;
  double Cis = 0;
  double I0 = 0;
  double Crc = 0;
  double OmgSmall = 0;
  double OMG_Dot = 0;
  double TGD1 = 0;
  double TGD2 = 0;
  double Isc_0 = 0;
  double Isc_1 = 0;
  double Isc_2 = 0;
  double Isc_3 = 0;
  double Isc_4 = 0;
  std::uint8_t Svh = 0;        // 1045: E5a HS * 2 + DVS; 1046: E5b HS
  std::uint8_t Svh_1 = 0;      // 1046: E1-B HS
  std::uint8_t Dvs_0 = 0;      // 1046: E5b DVS
  std::uint8_t Dvs_1 = 0;      // 1046: E1-B DVS
  std::uint8_t DIF = 0;
  std::uint8_t SIF = 0;
  std::uint8_t AIF = 0;
  std::uint8_t SISMA = 0;      // BeiDou SISMAI; Galileo SISA index as broadcast
  std::uint32_t Top = 0;       // count of 300 s
  std::uint8_t PFlag = 0;
  std::uint8_t Fit = 0;        // fit interval flag
  std::int8_t Frqsn = 0;
  std::uint32_t TK = 0;        // seconds of the Moscow day
  std::array<double, 3> Vel{};
  std::array<double, 3> Pos{};
  std::array<double, 3> Acc{};
  double Gamn = 0;
  double Taun = 0;
  std::uint8_t En = 0;
  std::uint8_t msgver = 0;     // 1: message 29 in its older form

  // Decoders: read from startBitN, store MsgId and the fields, and on success set startBitN to
  // the end position and give 1; -1 when the message does not fit (silent for the decoders
  // with a length guard, one "GNSS-WARN" line for the others).
  int Decode1019(std::span<const std::uint8_t> buf);
  int Decode1020(std::span<const std::uint8_t> buf);
  int Decode1042(std::span<const std::uint8_t> buf);
  int DecodeQZSS1044(std::span<const std::uint8_t> buf);
  int DecodeGAL1045_1046(std::span<const std::uint8_t> buf);
  int Decode28(std::span<const std::uint8_t> buf);
  int Decode29(std::span<const std::uint8_t> buf);
  int Decode29Old(std::span<const std::uint8_t> buf);
  int Decode30(std::span<const std::uint8_t> buf);

  // Resolves Week and Time (GLONASS: TimeTof, Toe and Time) against RefUtcTime. GPS and QZSS
  // weeks go to the 1024-week cycle nearest the reference, so resolving twice changes nothing.
  // Time is the toc and Week the week of toe, each the instant within half a week of the
  // reference (the broadcast week is the week of transmission).
  void DecodeEphTime();
  // "1019-G05-2190-345600": message, satellite, week and the shortest decimal of Toe. A
  // resolved GLONASS record uses the GPS week and seconds of week of Time instead, so that
  // the key does not depend on the day the message was read.
  std::string MakeUUID() const;
  // 0 another satellite, 2 the other is newer (later week or greater Toe), else 1.
  int CompareLatest(const RtcmEph& other) const;
  void SetDecodeStartBitN(int pos) { startBitN = pos; }
  std::string GetPrnStrCode() const;
  [[nodiscard]] foundation::Status CheckSatIdInvalid() const;

  // RINEX 3 navigation record text for the record's system; empty for a satellite out of its
  // system's range or an unknown system.
  std::string GetRinexStr() const;
  std::string GetRinexGPSFmtStr() const;
  std::string GetRinexQZSSFmtStr() const;
  std::string GetRinexGALFmtStr() const;
  std::string GetRinexGLOFmtStr() const;
  std::string GetRinexBDFmtStr(std::uint8_t form) const;
};

// A stream replayed without a start time has its times dated in the clock's week, whole weeks
// from the data. The weeks are learnt from ephemerides in use (sent within a day of their toc)
// whose week of sending no sender habit can change: those sent later in a week than a few hours
// after its start, and those sent in those hours for a time shortly after (first sent after
// midnight, so every sender writes the new week). A copy of an ephemeris for around midnight
// (toe late in the week before, or less than 2 h into this one) sent in those hours is doubtful
// until then: one sender writes the week it was first sent in, another the week it is sent in,
// and the one message cannot tell which. Once learnt, records are resolved against the
// stream's own time (Ref), as with a start time. Used on one task.
class EphStreamWeek {
 public:
  // The reference for an ephemeris received at stream time stream_t (zero stays zero).
  foundation::Time Ref(const foundation::Time& stream_t) const;
  // Whether a record resolved against Ref(stream_t) may be a week off by its sender's habit: it
  // is dated right only once the stream's week is learnt.
  bool Doubtful(const RtcmEph& e, const foundation::Time& stream_t) const;
  // Learns from a record resolved against Ref(stream_t).
  void Learn(const RtcmEph& e, const foundation::Time& stream_t);
  bool Learnt() const { return learnt_; }

 private:
  std::int64_t weeks_ = 0;  // how far the stream's times run ahead of the data
  bool learnt_ = false;
};

// URA index to metres, GPS and QZSS: the RINEX nominal value rounded up to 0.1 m.
double GpsUraMetres(unsigned index);
// BeiDou URAI to metres.
double BdsUraMetres(unsigned index);
// Galileo SISA index to metres; -1 for no accuracy prediction (255) and spare indexes.
double GalSisaMetres(unsigned index);
// GPS fit interval in hours from the flag and IODC.
double GpsFitHours(unsigned flag, unsigned iodc);

struct RtcmEphResult {
  std::unique_ptr<RtcmEph> eph;  // null for a message that is no ephemeris
  int pos = 0;                   // the end position, -1 on failure, the given position when null
};

// Decodes the ephemeris whose 12-bit number starts at bit pos (24 for a whole frame).
RtcmEphResult DecodeRtcmEph(std::span<const std::uint8_t> buf, int pos);

}  // namespace rtcm
