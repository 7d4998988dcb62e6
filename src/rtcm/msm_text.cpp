// Texts and signal-strength outputs of a decoded MSM message.
#include <algorithm>

#include "foundation/gofmt.h"
#include "gnss/rinex_fields.h"
#include "gnss/vocabulary.h"
#include "rtcm/msm_message.h"
#include "rtcm/msm_signal.h"

namespace rtcm {
namespace {

constexpr const char* kSysNames[] = {"", "GPS", "GLONASS", "GALILEO", "SBAS", "QZSS", "BeiDou"};

// The RINEX code of a signal; the decimal id where the system's table has none.
std::string SigCode(std::uint8_t sys, std::uint8_t id) {
  if (sys < 1 || sys > gnss::kSysCount) return "NN";
  const std::string_view code = gnss::SigCodeOf(sys, id);
  return code.empty() ? std::to_string(id) : std::string(code);
}

// A vector may be shorter than the signal list; a missing entry reads as 0, so the signals after
// it keep their places in the output.
double At(const std::vector<double>& v, std::size_t k) { return k < v.size() ? v[k] : 0; }

}  // namespace

// Neither index is checked here: callers keep i below both ObsV.size() and Header.SatN.
void RtcmMsm::ObsLine(std::string& out, std::size_t i) const {
  out += MsmPosPrnText(Sys, Header.Sats[i]);
  out += ' ';
  const Obs& o = ObsV[i];
  for (std::size_t k = 0; k < Header.SigN; ++k) {
    const std::string code = SigCode(Sys, Header.Sigs[k]);
    out += foundation::Sprintf("C%s %s L%s %s S%s %s D%s %s", code,
                               gnss::RinexFormatFloat(At(o.PseV, k)), code,
                               gnss::RinexFormatFloat(At(o.L, k)), code,
                               gnss::RinexFormatFloat(At(o.Snr, k)), code,
                               gnss::RinexFormatFloat(At(o.Doppler, k)));
  }
  out += '\n';
}

void RtcmMsm::ToString(std::string& out) const {
  for (std::size_t i = 0; i < ObsV.size() && i < Header.SatN; ++i) ObsLine(out, i);
}

void RtcmMsm::ToBNCString(std::string_view prefix, std::ostream& out) const {
  std::string line;
  for (std::size_t i = 0; i < ObsV.size() && i < Header.SatN; ++i) {
    line.clear();
    if (!prefix.empty()) {
      line += prefix;
      line += ' ';
    }
    ObsLine(line, i);
    out << line;
  }
}

// Not const, unlike ToString, since it calls ProcObs when ObsV is still empty. The outcome is
// ignored: if ObsV stays empty, so does the text.
std::string RtcmMsm::String() {
  if (ObsV.empty()) (void)ProcObs();
  std::string out;
  ToString(out);
  return out;
}

// Prints what is already there without calling ProcObs, so an empty ObsV gives an empty string.
std::string RtcmMsm::DetailString() const {
  std::string out;
  for (std::size_t i = 0; i < ObsV.size() && i < Header.SatN; ++i) {
    const Obs& o = ObsV[i];
    out += MsmPosPrnText(Sys, Header.Sats[i]);
    out += foundation::Sprintf(" RhR %s", gnss::RinexFormatFloat(RoughR[i]));
    for (std::size_t k = 0; k < Header.SigN; ++k) {
      const std::uint16_t lti = k < o.LTI.size() ? o.LTI[k] : 0;
      const std::uint8_t half = k < o.HalfC.size() ? o.HalfC[k] : 0;
      out += foundation::Sprintf(
          "%s: psrng:%s, phrng:%s, lkt:%d, halfamb:%d, L:%s, cnr:%s doppler:%s",
          SigCode(Sys, Header.Sigs[k]), gnss::RinexFormatFloat(At(o.PseV, k)),
          gnss::RinexFormatFloat(At(o.PhaV, k)), lti, half, gnss::RinexFormatFloat(At(o.L, k)),
          gnss::RinexFormatFloat(At(o.Snr, k)), gnss::RinexFormatFloat(At(o.Doppler, k)));
    }
    out += '\n';
  }
  return out;
}

void RtcmMsm::WriteBrandSNR(std::string& out) const {
  for (std::size_t i = 0; i < ObsV.size() && i < Header.SatN; ++i) {
    out += MsmPosPrnText(Sys, Header.Sats[i]);
    out += ' ';
    for (std::size_t k = 0; k < Header.SigN; ++k) {
      out += foundation::Sprintf("%s %.2f ", gnss::SigiBrandID(Sys, Header.Sigs[k]),
                                 At(ObsV[i].Snr, k));
    }
    out += '\n';
  }
}

// Builds system;signals;rows, each row closed by a semicolon: signals a and b with one GPS
// satellite give GPS;a,b;G05|45.00,0.00; where the second strength is absent or 0.
void RtcmMsm::WriteSimpleSNR(std::string& out) const {
  // A system number past the table leaves the first field empty but keeps its semicolon, so later
  // fields do not shift.
  out += Sys < std::size(kSysNames) ? kSysNames[Sys] : "";
  out += ';';
  for (std::size_t k = 0; k < Header.SigN; ++k) {
    if (k > 0) out += ',';
    out += gnss::SigiBrandID(Sys, Header.Sigs[k]);
  }
  out += ';';
  for (std::size_t i = 0; i < ObsV.size() && i < Header.SatN; ++i) {
    out += MsmPosPrnText(Sys, Header.Sats[i]);
    out += '|';
    for (std::size_t k = 0; k < Header.SigN; ++k) {
      if (k > 0) out += ',';
      out += foundation::Sprintf("%.2f", At(ObsV[i].Snr, k));
    }
    out += ';';
  }
}

// Columns follow ids, not the message, so messages with different signals line up. A signal the
// message lacks prints 0.00, and one not in ids is left out.
void RtcmMsm::WriteSimpleSNREx(std::string& out, std::span<const std::uint8_t> ids) const {
  SnrBySat map;
  WriteSNR2Map(map);
  for (std::size_t i = 0; i < ObsV.size() && i < Header.SatN; ++i) {
    out += MsmPosPrnText(Sys, Header.Sats[i]);
    out += '|';
    const auto& sigs = map[Header.Sats[i]];
    for (std::size_t n = 0; n < ids.size(); ++n) {
      if (n > 0) out += ',';
      const auto it = sigs.find(ids[n]);
      out += foundation::Sprintf("%.2f", it == sigs.end() ? 0.0 : it->second);
    }
    out += ';';
  }
}

// Adds to what the map holds and overwrites only signals met again, so several messages can be
// merged. Keys are mask positions without a system: position 5 of GPS and of Galileo would share
// one entry, so use a separate map for each system.
void RtcmMsm::WriteSNR2Map(SnrBySat& map) const {
  for (std::size_t i = 0; i < ObsV.size() && i < Header.SatN; ++i) {
    auto& sigs = map[Header.Sats[i]];
    for (std::size_t k = 0; k < Header.SigN; ++k) sigs[Header.Sigs[k]] = At(ObsV[i].Snr, k);
  }
}

void RtcmMsm::StatBySNR(CountBySysSat& map, double threshold) const {
  auto& sats = map[Sys];
  for (std::size_t i = 0; i < ObsV.size() && i < Header.SatN; ++i) {
    const auto& snr = ObsV[i].Snr;
    // One strength at the threshold is enough: with 35, strengths 30 and 35 mark the satellite.
    // The value is set to 1, not added to, so further messages do not raise it.
    if (std::any_of(snr.begin(), snr.end(), [threshold](double v) { return v >= threshold; })) {
      sats[Header.Sats[i]] = 1;
    }
  }
}

// Works on its own copy and appends unseen signals in message order: {15, 2} with a message of 2,
// 15, 22 gives {15, 2, 22}. Existing columns keep their places when the result is passed to
// WriteSimpleSNREx.
std::vector<std::uint8_t> RtcmMsm::CheckAddSign(std::vector<std::uint8_t> ids) const {
  for (std::size_t k = 0; k < Header.SigN; ++k) {
    if (std::find(ids.begin(), ids.end(), Header.Sigs[k]) == ids.end()) {
      ids.push_back(Header.Sigs[k]);
    }
  }
  return ids;
}

}  // namespace rtcm
