#include "gnss/nmea.h"

#include <charconv>
#include <cmath>
#include <optional>

#include "foundation/gofmt.h"
#include "foundation/text.h"

namespace gnss {
namespace {

// A sentence that has not shown its "*" by this length is noise, not NMEA (the standard's
// sentences stay under 83 bytes).
constexpr std::size_t kMaxBeforeStar = 128;

constexpr std::string_view kDefaultGGA =
    "$GNGGA,010918.00,3025.36715396,N,11427.95302424,E,2,12,0.9,28.743,M,-13.869,M,85.0,0129*71";

// The sentence fields in order.
constexpr std::string NMEA::*kFields[] = {
    &NMEA::Type,         &NMEA::UTCStr,      &NMEA::B,
    &NMEA::DirB,         &NMEA::L,           &NMEA::DirL,
    &NMEA::Quality,      &NMEA::NumberOfSVs, &NMEA::HDOP,
    &NMEA::Height,       &NMEA::HeightU,     &NMEA::HeightGeoid,
    &NMEA::HeightGeoidU, &NMEA::DGPSAge,     &NMEA::SiteNo};

// One kilometre in degrees of latitude, the same figure the grid cells use.
constexpr double kLatDegPerKm = kGridLatDegPerKm;

// The numeric value of a field; 0 when empty or not a finite number ("nan" and "inf" read as
// numbers to the general parser, and would pass every comparison made with them).
double FieldNumber(std::string_view s) {
  const double v = foundation::StrToFloat64Def(s, 0);
  return std::isfinite(v) ? v : 0;
}

std::optional<std::uint8_t> HexByte(std::string_view two) {
  if (two.size() != 2 || !foundation::IsHexChar(static_cast<unsigned char>(two[0])) ||
      !foundation::IsHexChar(static_cast<unsigned char>(two[1]))) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(foundation::HexValue(static_cast<unsigned char>(two[0])) * 16 +
                                   foundation::HexValue(static_cast<unsigned char>(two[1])));
}

// ddmm.mmmm as signed decimal degrees rounded to 9 decimals; nothing for an empty field, a
// field that is not a finite non-negative number, minutes of 60 or more, more degrees than
// max_deg (a latitude field of "9500.0" is no 95 degrees), or a direction letter that is
// neither empty nor pos or neg in either case (read as pos it could put the rover anywhere).
std::optional<double> DdmmToDeg(std::string_view field, std::string_view dir, char pos, char neg,
                                double max_deg) {
  if (field.empty()) return std::nullopt;
  const auto is = [&dir](char c) {
    return dir.size() == 1 && (dir[0] == c || dir[0] == c + ('a' - 'A'));
  };
  if (!dir.empty() && !is(pos) && !is(neg)) return std::nullopt;
  const double raw = foundation::StrToFloat64Def(field, -1);
  if (!std::isfinite(raw) || raw < 0) return std::nullopt;
  const double v = raw / 100;
  const double d = std::trunc(v);
  if (v - d >= 0.6) return std::nullopt;
  double deg = d + (v - d) * 10 / 6;
  if (deg > max_deg) return std::nullopt;
  if (is(neg)) deg = -deg;
  return Round64(9, deg);
}

}  // namespace

std::uint8_t CRC(std::span<const std::uint8_t> bytes) {
  std::uint8_t x = 0;
  for (std::uint8_t b : bytes) x ^= b;
  return x;
}

std::uint8_t CRC(std::string_view text) {
  std::uint8_t x = 0;
  for (char c : text) x ^= static_cast<std::uint8_t>(c);
  return x;
}

std::string Deg2DDMM(double deg) {
  double d = std::trunc(deg);
  std::string text = foundation::Sprintf("%.8f", 100 * d + 60 * (deg - d));
  // Minutes a hair under 60 print as "60.00000000", which no reader takes as a position: to
  // the digits written the value is the next whole degree.
  if (std::fabs(foundation::StrToFloat64Def(text, 0) - 100 * d) >= 60) {
    d += deg < 0 ? -1 : 1;
    text = foundation::Sprintf("%.8f", 100 * d);
  }
  return text;
}

// --- NmeaDecoder ------------------------------------------------------------------------------

int NmeaDecoder::InputByte(std::uint8_t b) {
  if (decodeState <= 0) {
    cache.clear();
    decodeState = 1;
    starIdx = 0;
  }
  // "$" never occurs inside a sentence: here it means the one under way was cut, and keeping
  // it would swallow the sentence that starts now.
  if (b == '$' && !cache.empty()) {
    cache.clear();
    starIdx = 0;
  }
  cache.push_back(b);
  const std::size_t n = cache.size();
  if (n == 1) {
    if (b != '$') decodeState = -1;
    return 0;
  }
  if (starIdx == 0) {
    if (n > kMaxBeforeStar) {
      decodeState = -1;
      return -1;
    }
    if (b == '*') starIdx = static_cast<int>(n - 1);
    return 0;
  }
  if (n == static_cast<std::size_t>(starIdx) + 3) {
    decodeState = 0;
    if (OnNmea) OnNmea(*this, GetNMEAText());
    return 1;
  }
  return 0;
}

void NmeaDecoder::InputBuf(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) InputByte(b);
}

void NmeaDecoder::InputText(std::string_view text) {
  for (char c : text) InputByte(static_cast<std::uint8_t>(c));
}

void NmeaDecoder::Reset() {
  cache.clear();
  decodeState = 1;
  starIdx = 0;
}

std::string NmeaDecoder::GetNMEAText() const { return std::string(cache.begin(), cache.end()); }

bool NmeaDecoder::CheckFrom(std::size_t first) const {
  if (cache.size() < 4 || cache[0] != '$') return false;
  const std::size_t end = cache.size() - 3;
  const std::uint8_t x =
      CRC(std::span<const std::uint8_t>(cache).subspan(first, end > first ? end - first : 0));
  const std::string tail(cache.end() - 2, cache.end());
  return x == static_cast<std::uint8_t>(foundation::HexToInt(tail) & 0xFF);
}

bool NmeaDecoder::CheckValid() const { return CheckFrom(1); }
bool NmeaDecoder::CheckValid2() const { return CheckFrom(0); }

// --- NMEA -------------------------------------------------------------------------------------

int NMEA::ParseText(std::string_view text) {
  IsOK = false;
  const std::string_view s = foundation::Trim(text);
  if (s.size() <= 5 || s[0] != '$' || s[s.size() - 3] != '*') return -1;
  NMEAStr = std::string(s);
  CRCCode = std::string(s.substr(s.size() - 2));
  const std::string_view body = s.substr(1, s.size() - 4);
  std::vector<std::string_view> f;
  for (std::size_t pos = 0;;) {
    const std::size_t comma = body.find(',', pos);
    f.push_back(body.substr(pos, comma == std::string_view::npos ? comma : comma - pos));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (f.size() < std::size(kFields)) return -1;
  for (std::size_t i = 0; i < std::size(kFields); ++i) this->*kFields[i] = std::string(f[i]);
  const auto code = HexByte(CRCCode);
  IsOK = code && *code == CRC(body);
  return 0;
}

std::string NMEA::Encode() const {
  std::string body;
  for (std::string NMEA::*field : kFields) {
    if (field != kFields[0]) body.push_back(',');
    body += this->*field;
  }
  return foundation::Sprintf("$%s*%02X", body, static_cast<unsigned>(CRC(body)));
}

std::vector<std::uint8_t> NMEA::EncodeBuf() const {
  const std::string s = Encode() + "\r\n";
  return {s.begin(), s.end()};
}

NMEA NMEA::Clone() const {
  NMEA n;
  (void)n.ParseText(Encode());
  return n;
}

void NMEA::InitNMEA0183() { (void)ParseText(kDefaultGGA); }

void NMEA::SetLat(double deg) {
  DirB = deg < 0 ? "S" : "N";
  B = Deg2DDMM(deg < 0 ? -deg : deg);
}

void NMEA::SetLng(double deg) {
  DirL = deg < 0 ? "W" : "E";
  L = Deg2DDMM(deg < 0 ? -deg : deg);
}

void NMEA::SetHeight(double h) {
  Height = foundation::Sprintf("%.2f", h);
  HeightGeoid = "0";
  HeightU = "M";
}

void NMEA::OffsetLat(double m) { SetLat(GetLat() + m / 1000 * kLatDegPerKm); }

void NMEA::OffsetLatRand(double m) {
  const double steps = m * 10000;
  if (!(steps >= 1)) return;
  const auto r = foundation::RandIntn(static_cast<std::int64_t>(steps));
  OffsetLat(static_cast<double>(r) / 10000);
}

void NMEA::SetTime(const foundation::Time& t) { UTCStr = t.UTC().Format("150405"); }

void NMEA::UpdateUTCTime() { SetTime(foundation::Now()); }

foundation::Result<foundation::Time> NMEA::GetTime() const { return GetTime(foundation::Now()); }

foundation::Result<foundation::Time> NMEA::GetTime(const foundation::Time& now) const {
  constexpr std::string_view kLayout = "20060102 150405";
  const std::string text = now.UTC().Format("20060102") + " " + UTCStr;
  const foundation::Time t =
      foundation::StrToTimeDef(text, kLayout, foundation::Zone::UTC(), foundation::Time());
  if (t.IsZero()) {
    return foundation::Fail(foundation::Sprintf("parsing time %q as %q", text, kLayout));
  }
  return t;
}

double NMEA::GetLat() const { return DdmmToDeg(B, DirB, 'N', 'S', 90).value_or(0); }
double NMEA::GetLng() const { return DdmmToDeg(L, DirL, 'E', 'W', 180).value_or(0); }
bool NMEA::HasPosi() const {
  return DdmmToDeg(B, DirB, 'N', 'S', 90).has_value() &&
         DdmmToDeg(L, DirL, 'E', 'W', 180).has_value();
}
bool NMEA::IsGGAFix() const {
  // A two-letter talker, then the sentence type.
  if (Type.size() != 5 || !std::string_view(Type).ends_with("GGA")) return false;
  int quality = 0;
  const char* const end = Quality.data() + Quality.size();
  const auto [stop, ec] = std::from_chars(Quality.data(), end, quality);
  return ec == std::errc() && stop == end && quality > 0 && HasPosi();
}
double NMEA::GetHeight() const { return FieldNumber(Height) + FieldNumber(HeightGeoid); }
LngLatH NMEA::GetPosi() const { return {GetLng(), GetLat(), GetHeight()}; }
LatLngH NMEA::GetPosiBLH() const { return {GetLat(), GetLng(), GetHeight()}; }

Xyz NMEA::GetCECF() const {
  const LatLngH p = GetPosiBLH();
  return Pos2Ecef(p.lat, p.lng, p.h);
}

}  // namespace gnss
