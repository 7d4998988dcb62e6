#pragma once
// NMEA 0183 sentences: a framer that cuts "$...*hh" sentences out of a byte stream, and the GGA
// sentence as a record of text fields that rovers send to casters (parsed, changed, encoded).
//
// A sentence is "$", comma-separated fields, "*" and the checksum as two hex digits: the XOR of
// the bytes between "$" and "*". CR LF follow on the wire but are not part of the sentence.
// Positions are decimal degrees and metres. Both types are plain values used by one thread at
// a time; the framer's callback runs inside InputByte on the caller's thread.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/time_text.h"
#include "gnss/geodesy.h"

namespace gnss {

// XOR of all bytes; 0 for none.
std::uint8_t CRC(std::span<const std::uint8_t> bytes);
std::uint8_t CRC(std::string_view text);

// Decimal degrees as NMEA degrees and minutes, "%.8f" of dd*100 + mm (30.5 -> "3030.00000000");
// the sign of a negative value stays on the number. Minutes that round to 60 are carried into
// the degrees (30.999999999999996 -> "3100.00000000").
std::string Deg2DDMM(double deg);

// Byte-wise sentence framer. The checksum is not checked while framing; ask CheckValid.
class NmeaDecoder {
 public:
  // A whole sentence ("$" up to the two checksum characters) was framed; the view is valid
  // during the call only.
  std::function<void(NmeaDecoder& decoder, std::string_view sentence)> OnNmea;

  // 1 when b completed a sentence, -1 when a sentence reached 129 bytes without "*" and was
  // given up, 0 otherwise. Bytes outside a sentence are dropped; a "$" inside an unfinished
  // sentence starts a new one, so a cut sentence never swallows the next.
  int InputByte(std::uint8_t b);
  void InputBuf(std::span<const std::uint8_t> bytes);
  void InputText(std::string_view text);
  // Empties the cache and continues as inside a sentence (the next byte must be "$").
  void Reset();

  std::string GetNMEAText() const;
  std::span<const std::uint8_t> CacheBuf() const { return cache; }
  // The cached sentence's checksum over the bytes between "$" and "*" (CheckValid) or with the
  // "$" included (CheckValid2, what some receivers send) against its last two hex characters.
  bool CheckValid() const;
  bool CheckValid2() const;

 private:
  bool CheckFrom(std::size_t first) const;

  int decodeState = 0;  // 0 or below: the next byte starts afresh; 1: inside a sentence
  int starIdx = 0;      // position of "*" in the cache, 0 while none was seen
  std::vector<std::uint8_t> cache;
};

// Longitude, latitude, height (the order of GetPosi).
struct LngLatH {
  double lng = 0;
  double lat = 0;
  double h = 0;
};

// One GGA sentence as its text fields, in sentence order.
struct NMEA {
  std::string Type;    // talker and sentence, "GNGGA"
  std::string UTCStr;  // hhmmss with optional fraction
  std::string B;       // latitude ddmm.mmmm
  std::string DirB;    // "N" / "S"
  std::string L;       // longitude dddmm.mmmm
  std::string DirL;    // "E" / "W"
  std::string Quality;
  std::string NumberOfSVs;
  std::string HDOP;
  std::string Height;  // above mean sea level
  std::string HeightU;
  std::string HeightGeoid;  // geoid separation
  std::string HeightGeoidU;
  std::string DGPSAge;
  std::string SiteNo;
  std::string CRCCode;  // the two checksum characters of the parsed sentence
  std::string NMEAStr;  // the whole parsed sentence
  bool IsOK = false;    // the parsed checksum matched

  // 0, or -1 for anything but a "$...*hh" sentence of at least 15 fields (on a short sentence
  // NMEAStr and CRCCode are already set, the other fields keep their values).
  int ParseText(std::string_view text);
  // "$" + the fifteen fields joined by commas + "*" + upper-case checksum; EncodeBuf adds CR LF.
  std::string Encode() const;
  std::vector<std::uint8_t> EncodeBuf() const;
  NMEA Clone() const;
  // Parses the fixed default sentence (30.4228 N, 114.4659 E, fix quality 2).
  void InitNMEA0183();

  void SetLat(double deg);
  void SetLng(double deg);
  void SetHeight(double h);  // ellipsoidal metres in Height, geoid separation "0"
  void OffsetLat(double m);  // northwards, one kilometre taken as 0.009009009009009 degrees
  // OffsetLat of a random 0 <= r < m metres (in 1/10000 m steps); no change unless m > 0.
  void OffsetLatRand(double m);
  void SetTime(const foundation::Time& t);  // UTCStr = UTC hhmmss of t
  void UpdateUTCTime();                     // SetTime(now)
  // UTCStr on the UTC date of now (a fraction of seconds is accepted).
  [[nodiscard]] foundation::Result<foundation::Time> GetTime() const;
  [[nodiscard]] foundation::Result<foundation::Time> GetTime(const foundation::Time& now) const;

  // Signed degrees rounded to 9 decimals; 0 for an empty or unreadable field, which includes
  // "nan", "inf", minutes of 60 or more and degrees beyond 90 (latitude) or 180 (longitude).
  double GetLat() const;
  double GetLng() const;
  // Both latitude and longitude are readable: the only positions a rover may be served by.
  bool HasPosi() const;
  // A GGA sentence of any talker with a fix (quality above 0) and a readable position: the only
  // record that says where the receiver is. Other sentences of 15 fields or more (GSA, GSV)
  // parse too, and a GGA without a fix carries empty or stale fields.
  bool IsGGAFix() const;
  // Height + geoid separation (a field that is not a number counts 0): ellipsoidal height.
  double GetHeight() const;
  LngLatH GetPosi() const;
  LatLngH GetPosiBLH() const;
  Xyz GetCECF() const;  // Pos2Ecef of GetPosiBLH
};

}  // namespace gnss
