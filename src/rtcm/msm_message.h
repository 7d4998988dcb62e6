#pragma once
// The decoded MSM model: one MSM4, MSM5 or MSM7 message of any system in physical units, and the
// per-satellite observations derived from it once (ProcObs: ranges, phases in cycles, Doppler,
// strengths; Proc4SNR: strengths only).
//
// Conventions of this model, shared with every text and file that shows its values:
// - 0 stands for an absent pseudorange, phase, Doppler or strength. A field sent with its
//   invalid marker is absent, never a number: the fine value does not fall back to the rough
//   range, and a satellite whose rough range is invalid has no pseudorange or phase at all.
// - Doppler follows RINEX: D = -(phase-range rate) / wavelength, positive for an approaching
//   satellite. An encoder going back to a rate uses rate = -D * wavelength.
//
// A message is decoded on one task and may then be shared; the write lock makes the derivation
// run exactly once. The outputs read ObsV without the lock, after derivation.
#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/time_text.h"
#include "rtcm/msm_header.h"

namespace rtcm {

// The observations of one satellite; every list has SigN entries by signal position.
struct Obs {
  std::string Prn;  // empty when derived by Proc4SNR
  std::uint8_t PrnID = 0;
  std::vector<double> PseV;     // pseudorange, m
  std::vector<double> PhaV;     // fine phase range, m (without the rough range)
  std::vector<double> L;        // carrier phase, cycles
  std::vector<double> Doppler;  // Hz, RINEX sign
  std::vector<double> Snr;      // dB-Hz
  std::vector<std::uint16_t> LTI;
  std::vector<std::uint8_t> HalfC;
};

using SnrBySat = std::map<std::uint8_t, std::map<std::uint8_t, double>>;
using CountBySysSat = std::map<std::uint8_t, std::map<std::uint8_t, int>>;

class RtcmMsm {
 public:
  RtcmMsm() = default;
  RtcmMsm(const RtcmMsm&) = delete;
  RtcmMsm& operator=(const RtcmMsm&) = delete;

  std::uint8_t Sys = 0;
  std::uint8_t Freq = 0;
  foundation::Time MsmTime;
  RtcmMsmHeader Header;
  std::int64_t startBitN = 0;
  std::int64_t MsmType = 0;  // 4, 5, 7
  std::array<double, 64> RoughR{};   // m; 0 when invalid
  std::array<std::uint8_t, 64> Ex{};
  std::array<double, 64> PhaRate{};  // m/s; 0 when invalid
  std::vector<double> PseRV;  // fine pseudorange per cell, m
  std::vector<double> PhaV;   // fine phase range per cell, m
  std::array<std::uint16_t, 64> LokT{};
  std::array<std::uint8_t, 64> Half{};
  std::vector<double> Cnr;  // dB-Hz per cell
  std::array<double, 64> PhaRR{};  // m/s per cell
  std::vector<Obs> ObsV;
  std::uint32_t Crc = 0;
  std::vector<std::uint8_t> RawBuf;
  std::optional<foundation::Error> DecodeErr;

  // Which values arrived without their invalid marker (a zero above may be either).
  std::bitset<64> PseOk;      // per cell: DF400 / DF405
  std::bitset<64> PhaOk;      // per cell: DF401 / DF406
  std::bitset<64> RateOk;     // per cell: DF404
  std::bitset<64> PhaRateOk;  // per satellite: DF399

  void SetSystem(std::uint8_t sys);
  void SetDecodeStartBitN(std::int64_t bit) { startBitN = bit; }
  void DecodeHeader(std::span<const std::uint8_t> block);
  std::int64_t DecodeMsm4(std::span<const std::uint8_t> block);
  std::int64_t DecodeMsm5(std::span<const std::uint8_t> block);
  std::int64_t DecodeMsm7(std::span<const std::uint8_t> block);
  // The 1004 diagnostic: logs the satellites of a GPS 1004 message at debug level; 0.
  std::int64_t DecodeRTK1004(std::span<const std::uint8_t> block);

  // Derives ObsV once; the text holds one line per problem, empty on a repeated call.
  std::string ProcObs();
  // Derives only the strengths; problems (and a repeated call) go to the callback.
  void Proc4SNR(const std::function<void(std::string_view)>& report);
  [[nodiscard]] foundation::Status CheckSatIdsInvalid() const;
  struct SatValues {
    std::vector<double> Pse, Pha, Cnr;
  };
  SatValues GetObsV(std::uint8_t pos) const;

  // Texts (after derivation; String derives first).
  void ToString(std::string& out) const;
  void ToBNCString(std::string_view prefix, std::ostream& out) const;
  std::string String();
  std::string DetailString() const;
  void WriteBrandSNR(std::string& out) const;
  void WriteSimpleSNR(std::string& out) const;
  void WriteSimpleSNREx(std::string& out, std::span<const std::uint8_t> ids) const;
  void WriteSNR2Map(SnrBySat& map) const;
  void StatBySNR(CountBySysSat& map, double threshold) const;
  std::vector<std::uint8_t> CheckAddSign(std::vector<std::uint8_t> ids) const;

 private:
  std::int64_t DecodeBody(std::span<const std::uint8_t> block);
  void ObsLine(std::string& out, std::size_t i) const;

  std::shared_mutex procLocker;
};

struct MsmDecodeResult {
  std::shared_ptr<RtcmMsm> msg;  // none for a message that is not MSM4/5/7 (1004 included)
  std::int64_t result = 0;
};

// Decodes the observation message whose number starts at bit `start` (24 for a whole frame).
// Result: 0 for MSM4/5 and 1004, the bit after the message for MSM7, -1 when the header or the
// body failed (the message is still given, with DecodeErr for a header error), `start` for any
// other message number.
MsmDecodeResult DecodeRtcmMsm(std::span<const std::uint8_t> block, std::int64_t start);

}  // namespace rtcm
