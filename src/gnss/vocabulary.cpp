/*
 * Translates between system numbers, signal ids, RINEX codes, satellite texts, band names and
 * wavelengths. The codes stand in one column per system, indexed by signal id and reached through
 * a pointer table indexed by system number; the lookups in both directions read the same columns.
 * ParseSigCodeText splits a list and sends its pieces to the code lookup, and GetWaveLength takes
 * the GLONASS channel from GloChannelNumber. Input out of range gives a neutral value such as 0,
 * empty text or "UN", while CheckSatIdInvalid reports it as an error status.
 */
#include "gnss/vocabulary.h"

#include <array>

#include "foundation/gofmt.h"

namespace gnss {
namespace {

using SigColumn = std::array<std::string_view, 33>;  // index = signal id, 0 unused

// clang-format off
constexpr SigColumn kGpsCodes = {
    "", "", "1C", "1P", "1W", "", "", "", "2C", "2P", "2W", "", "", "", "", "2S", "2L", "2X",
    "", "", "", "", "5I", "5Q", "5X", "", "", "", "", "", "1S", "1L", "1X"};
// The position is the signal id, so "2C" at index 8 is id 8. std::array fills a short list with
// empty views at the end, so a cell left out by mistake still compiles and moves every later id
// down by one.
constexpr SigColumn kGloCodes = {
    "", "", "1C", "1P", "", "", "", "", "2C", "2P", "", "", "", "", "", "", "", "",
    "", "", "", "", "", "", "", "", "", "", "", "", "", "", ""};
constexpr SigColumn kGalCodes = {
    "", "", "1C", "1A", "1B", "1X", "1Z", "", "6C", "6A", "6B", "6X", "6Z", "", "7I", "7Q", "7X", "",
    "8I", "8Q", "8X", "", "5I", "5Q", "5X", "", "", "", "", "", "", "", ""};
constexpr SigColumn kQzsCodes = {
    "", "", "1C", "", "", "", "", "", "", "6S", "6L", "6X", "", "", "", "2S", "2L", "2X",
    "", "", "", "", "5I", "5Q", "5X", "", "", "", "", "", "1S", "1L", "1X"};
// Ids 5 to 7 and 30 to 32 hold the same three codes. Both places translate to a code, but the way
// back in SigRinexID2SigV settles on 30 to 32.
constexpr SigColumn kBdsCodes = {
    "", "", "2I", "2Q", "2X", "1D", "1P", "1X", "6I", "6Q", "6X", "", "", "", "7I", "7Q", "7X", "5D",
    "5P", "5X", "7D", "7P", "7Z", "8D", "8P", "8X", "1A", "1B", "1C", "", "1D", "1P", "1X"};
constexpr SigColumn kSbsCodes = {
    "", "", "1C", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
    "", "", "", "", "5I", "5Q", "5X", "", "", "", "", "", "", "", ""};
// clang-format on

constexpr std::array<const SigColumn*, 7> kColumns = {
    nullptr, &kGpsCodes, &kGloCodes, &kGalCodes, &kSbsCodes, &kQzsCodes, &kBdsCodes};

// GLONASS frequency channel number by slot 1..26 (index slot - 1).
constexpr std::array<int, 26> kGloChannel = {1,  -4, 5,  6, 1,  -4, 5, 6, -6, -7, 0, -1, -2,
                                             -7, 0,  -1, 4, -3, 3,  2, 4, -3, 3,  2, -5, 7};

// The letter and the number with at least two digits ("G01", "S120").
std::string NumberedText(char letter, unsigned n) {
  std::string text(1, letter);
  // Pads to two digits and no further: 7 with 'G' gives "G07", 120 with 'S' gives "S120".
  if (n < 10) text += '0';
  text += std::to_string(n);
  return text;
}

}  // namespace

char SysLetter(std::uint8_t sys) { return sys <= kSysCount ? kSysLetters[sys] : '_'; }

std::string_view SigCodeOf(std::uint8_t sys, std::uint8_t sig_id) {
  // Must come before the table access: the pointer for system 0 is null, and a column ends at
  // index 32.
  if (sys == 0 || sys > kSysCount || sig_id == 0 || sig_id > 32) return {};
  return (*kColumns[sys])[sig_id];
}

std::string GetPrnStrCode(std::uint8_t sat, std::uint8_t sys) {
  switch (sys) {
    case kSysGPS:
      if (sat >= 1 && sat <= 40) return NumberedText('G', sat);
      // The hundred is taken off here, so 133 under GPS reads "S33", while the same number under
      // SBAS keeps all its digits and reads "S133".
      if (sat >= 120 && sat <= 187) return NumberedText('S', sat - 100);
      return "GNN";
    case kSysGLO:
      return sat >= 1 && sat <= 27 ? NumberedText('R', sat) : "RNN";
    case kSysGAL:
      return sat >= 1 && sat <= 40 ? NumberedText('E', sat) : "ENN";
    case kSysSBAS:
      return NumberedText('S', sat);
    case kSysQZS:
      return sat >= 1 && sat <= 40 ? NumberedText('J', sat) : "JNN";
    case kSysBDS:
      return sat >= 1 && sat <= 67 ? NumberedText('C', sat) : "CNN";
    default:
      return "NNN";
  }
}

foundation::Status CheckSatIdInvalid(std::uint8_t sat, std::uint8_t sys) {
  auto bad = [sat](std::string_view format) {
    return foundation::Fail(foundation::Sprintf(format, sat));
  };
  switch (sys) {
    case kSysGPS:
      return {};
    case kSysGLO:
      if (sat >= 1 && sat <= 27) return {};
      return bad("错误的GLONASS卫星号:%d");
    case kSysGAL:
      if (sat >= 1 && sat <= 40) return {};
      return bad("错误的GAL卫星号:%d");
    case kSysSBAS:
      if (sat >= 120 && sat <= 187) return {};
      return bad("错误的SBS卫星号:%d");
    case kSysQZS:
      if (sat >= 1 && sat <= 64) return {};
      return bad("错误的QZS卫星号:%d");
    case kSysBDS:
      if (sat >= 1 && sat <= 67) return {};
      return bad("错误的BD卫星号:%d");
    default:
      return foundation::Fail(foundation::Sprintf("未知的系统[%d]", sys));
  }
}

std::uint8_t SigRinexID2SigV(std::uint8_t sys, std::string_view code) {
  // 0 can serve as "not found" because no column uses id 0.
  if (sys == 0 || sys > kSysCount) return 0;
  if (sys == kSysBDS) {
    // These codes sit twice in the BeiDou column; the later place is the one in use.
    if (code == "1D") return 30;
    if (code == "1P") return 31;
    if (code == "1X") return 32;
    if (code == "8P") return 24;
  }
  const SigColumn& column = *kColumns[sys];
  // The lowest id holding the code wins, so a code that stands twice in a column needs its own
  // case above if the later id is wanted. The comparison is exact, including letter case.
  for (std::uint8_t id = 1; id <= 32; ++id) {
    if (column[id] == code) return id;
  }
  return 0;
}

std::vector<std::uint8_t> ParseSigCodeText(std::uint8_t sys, std::string_view text,
                                           std::string_view separator) {
  // For GPS, "1C, 2W,zz" split at "," gives 2 and 10: the blank before "2W" is trimmed and "zz"
  // has no id.
  std::vector<std::uint8_t> ids;
  if (text.empty()) return ids;
  constexpr std::string_view kTrim = " \r\n\t";
  auto take = [&](std::string_view piece) {
    const auto first = piece.find_first_not_of(kTrim);
    // A blank piece must not reach the lookup, where it would compare equal to the empty cell of
    // an unused id.
    if (first == std::string_view::npos) return;
    piece = piece.substr(first, piece.find_last_not_of(kTrim) - first + 1);
    if (const std::uint8_t id = SigRinexID2SigV(sys, piece); id != 0) ids.push_back(id);
  };
  // An empty separator is found at every position without moving start forward, so the loop below
  // would never end. The whole text is taken as one code instead.
  if (separator.empty()) {
    take(text);
    return ids;
  }
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string_view::npos;
       start = at + separator.size()) {
    take(text.substr(start, at - start));
  }
  // The piece after the last separator. When the text ends with a separator, start equals its
  // size, and substr gives an empty piece instead of throwing.
  take(text.substr(start));
  return ids;
}

std::string_view SigiBrandID(std::uint8_t sys, std::uint8_t id) {
  // Both bounds are inclusive and the ranges are signal ids, not band digits: GPS id 10 ("2W")
  // falls in 8 to 10 and gives "L2".
  auto in = [id](int lo, int hi) { return id >= lo && id <= hi; };
  switch (sys) {
    case kSysGPS:
      if (in(2, 4) || in(30, 32)) return "L1";
      if (in(8, 10) || in(15, 17)) return "L2";
      if (in(22, 24)) return "L5";
      break;
    case kSysBDS:
      if (in(2, 4)) return "B1";
      if (in(5, 7) || in(26, 31)) return "B1C";
      if (in(8, 10)) return "B3";
      if (in(11, 13)) return "B3C";
      if (in(14, 16)) return "B2";
      if (in(17, 19)) return "B2a";
      if (in(20, 22)) return "B2b";
      break;
    case kSysGAL:
      if (in(2, 6)) return "E1";
      if (in(8, 12)) return "E6";
      if (in(14, 16)) return "E5B";
      if (in(18, 20)) return "E5AB";
      if (in(22, 24)) return "E5A";
      break;
    case kSysGLO:
      if (in(2, 3)) return "G1";
      if (in(8, 9)) return "G2";
      break;
    default:
      break;
  }
  return "UN";
}

bool GloChannelNumber(std::uint8_t slot, int& k) {
  // k is written only on success, so a caller must look at the result before using it.
  if (slot < 1 || slot > kGloChannel.size()) return false;
  k = kGloChannel[slot - 1];
  return true;
}

// Divides the speed of light by the carrier frequency. band_class is numbered separately for each
// system: class 2 is 1227.60 MHz for GPS but 1176.45 MHz for Galileo. sat matters only for
// GLONASS. Test the result for 0 before dividing by it.
double GetWaveLength(std::uint8_t sys, std::uint8_t band_class, std::uint8_t sat) {
  constexpr double kL1 = kSpeedOfLight / 1575.42e6;
  constexpr double kL2 = kSpeedOfLight / 1227.60e6;
  constexpr double kL5 = kSpeedOfLight / 1176.45e6;
  constexpr double kE5b = kSpeedOfLight / 1207.14e6;
  constexpr double kE6 = kSpeedOfLight / 1278.75e6;
  constexpr double kE5 = kSpeedOfLight / 1191.795e6;
  constexpr double kB1 = kSpeedOfLight / 1561.098e6;
  constexpr double kB3 = kSpeedOfLight / 1268.52e6;
  switch (sys) {
    case kSysGPS:
    case kSysQZS:
      switch (band_class) {
        case 1:
          return kL1;
        case 2:
          return kL2;
        case 5:
          return kL5;
        default:
          return 0;
      }
    case kSysGLO: {
      int k = 0;
      if (!GloChannelNumber(sat, k)) return 0;
      // GLONASS satellites send on carriers spaced by channel. Slot 2 has k = -4, so class 1 is
      // 1602 - 4 * 0.5625 = 1599.75 MHz, about 0.1874 m.
      if (band_class == 1) return kSpeedOfLight / (1.602e9 + 562500.0 * k);
      if (band_class == 2) return kSpeedOfLight / (1.246e9 + 437500.0 * k);
      return 0;
    }
    case kSysGAL:
      switch (band_class) {
        case 1:
          return kL1;
        case 2:
          return kL5;
        case 3:
          return kE5b;
        case 4:
          return kE6;
        case 5:
          return kE5;
        default:
          return 0;
      }
    case kSysBDS:
      switch (band_class) {
        case 1:
          return kB1;
        case 2:
        case 6:
          return kE5b;
        case 3:
        case 7:
          return kB3;
        case 4:
          return kL1;
        case 5:
          return kL5;
        case 8:
          return kE5;
        default:
          return 0;
      }
    default:
      return 0;
  }
}

}  // namespace gnss
