#pragma once
// Raw observation sets: the observations of one system at one epoch split the way MSM messages
// carry them: per satellite a rough range on the 2^-10 ms grid, per signal (slot = signal id - 1)
// a fine pseudorange and a fine phase range relative to it, in metres, with lock indicator,
// half-cycle flag and strength. A signal is present when PsOk says so and its phase when PhOk
// does: a fine value of 0 is a real value (a range on the rough-range grid). A set is built and
// read by one task at a time.
#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/error.h"
#include "foundation/time_text.h"
#include "gnss/obs_epoch.h"
#include "rtcm/msm_raw_header.h"

namespace rtcm {

class RtcmRawMsm;

// One signal in physical units, as the comparers and printers see it.
struct RawObsSign {
  std::uint8_t NaviSys = 0;
  std::uint8_t SatId = 0;
  std::string SigId;  // RINEX code
  double PsRng = 0;   // m
  double PhRng = 0;   // cycles
  std::uint8_t HalfAmb = 0;
  std::uint16_t LkT = 0;
  double Doppler = 0;
  double Cnr = 0;
};

struct RtcmRawObsHeader {
  std::uint8_t NaviSys = 0;
  std::uint16_t MsgID = 0;
  std::uint16_t SatID = 0;
  std::uint32_t TOW = 0;  // GPS time of week, ms
  std::uint8_t IODS = 0;
  std::uint8_t ClkSteering = 0;
  std::uint8_t ExternalClk = 0;
  std::uint8_t SmoothingType = 0;
  std::uint8_t SmoothingInterval = 0;

  void CopyInfoFrom(const RtcmRawMsmHeader& h);
  void WriteInfo2MsmHeader(RtcmRawMsmHeader& h) const;
  foundation::Time GetGPSTime(const foundation::Time& ref) const;
  std::string Details() const;
};

struct RtcmRawObsSat {
  std::uint8_t Satid = 0;
  double RoughRR = 0;
  std::array<double, 32> PsRngV{};
  std::array<double, 32> PhRngV{};
  std::array<double, 32> Cp{};
  std::array<std::uint16_t, 32> LkTV{};
  std::array<std::uint8_t, 32> HalfAmb{};
  std::array<double, 32> Cnr{};
  std::bitset<32> PsOk;  // slot holds a signal (its pseudorange)
  std::bitset<32> PhOk;  // slot holds a phase

  // Fixes RoughRR on first use; faults when the fine value leaves +-292 m.
  void SetPsPng(std::uint8_t id, double metres);
  // A phase of 0 cycles, or a signal without a wavelength, leaves the phase absent.
  void SetPhPng(std::uint8_t sys, std::uint8_t id, double cycles);
  double GetPsPng(std::uint8_t id) const;
  double GetPhPng(std::uint8_t sys, std::uint8_t id) const;  // 0 when absent
  void SetCnr(std::uint8_t id, double v);
  void SetSigLockTV(std::uint8_t id, std::uint16_t v);
  void SetLockTV(std::uint16_t v);
  void EmptySigValues(std::uint8_t id);
  void Reset();
  std::vector<std::uint8_t> ExtractSigs() const;
  std::uint32_t FillSignMask(std::uint32_t mask) const;
  void WriteObsSign(std::uint8_t sys, std::uint8_t slot, RawObsSign& out) const;
  RawObsSign GetObsSign(std::uint8_t sys, std::uint8_t slot) const;
  using Comparer = std::function<bool(const RawObsSign&, const RawObsSign&)>;
  bool Compare(std::uint8_t sys, const RtcmRawObsSat& other, const Comparer& cmp) const;
  void Print(std::uint8_t sys, foundation::BytesBuilder& out) const;
  void PrintRaw(std::uint8_t sys, foundation::BytesBuilder& out) const;
  void PrintWithRaw(std::uint8_t sys, foundation::BytesBuilder& out) const;
};

class RtcmRawMsmObs {
 public:
  RtcmRawObsHeader Header;
  std::array<RtcmRawObsSat, 64> SatObs{};  // record k holds satellite k + 1

  RtcmRawObsSat& GetSatObs(std::uint8_t sat);
  const RtcmRawObsSat& GetSatObs(std::uint8_t sat) const;
  std::int64_t GetSatsN() const;
  std::vector<std::uint8_t> ExtractSats() const;
  std::uint32_t ExtractSignMask() const;
  std::int64_t GetCellN() const;
  std::uint32_t MakeSigMask(std::uint64_t sat_mask, std::uint32_t sig_mask) const;
  std::uint8_t ExistsCount(std::uint64_t sat_mask, std::uint32_t sig_mask, std::uint8_t first,
                           std::uint8_t last) const;
  struct CellMaskResult {
    std::uint8_t count = 0;
    std::uint64_t mask = 0;
  };
  CellMaskResult ExtractCellMask(std::uint64_t sat_mask, std::uint32_t sig_mask) const;
  void DelSats(std::uint8_t first, std::uint8_t last);
  void PhaseCheckShift(std::uint8_t id, double cycles);
  void MergeSig(std::uint8_t target, std::uint8_t source, double cycles, bool clear_source);
  std::string SetLockTV(std::uint16_t v);
  void CopyFromMsm(const RtcmRawMsm& msg);
  [[nodiscard]] foundation::Status CopyFromXqObs(const gnss::GnssXqObs& sat);
  foundation::Time GetMsgTime(const foundation::Time& ref) const;
  bool Compare(const RtcmRawMsmObs& other, const RtcmRawObsSat::Comparer& cmp) const;
  std::string Print() const;
  void WriteString(foundation::BytesBuilder& out) const;
  std::string PrintWithRaw() const;
  void WriteDetailWithRaw(foundation::BytesBuilder& out) const;
};

}  // namespace rtcm
