#pragma once
// The raw MSM4 and MSM7 codecs: whole frames to and from the integer fields that travel in
// them, every cell handed out in metres, cycles, hertz and dB-Hz, and the copy into and out of
// raw observation sets. Satellite entries are indexed by position in the satellite mask, cell
// entries by position among the present cells.
//
// Invalid markers (DF397 = 255, the most negative value of DF399/400/401/404/405/406) make the
// value absent when read; an absent or wavelength-less phase is written as the DF401 marker.
// Doppler follows RINEX: D = -(phase-range rate) / wavelength. Records are plain values used by
// one task at a time.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "foundation/bytes.h"
#include "foundation/error.h"
#include "rtcm/msm_raw_header.h"
#include "rtcm/msm_raw_obs.h"

namespace rtcm {

// One cell as RangeObs hands it out (the same record, refilled for every cell).
struct RtcmRawSatSigObs {
  std::uint8_t NaviSys = 0;
  std::uint8_t SatId = 0;
  double RoughRR = 0;        // m; 0 when DF397 is invalid
  std::int16_t RoughPRR = 0;  // m/s (MSM7)
  std::uint8_t SigId = 0;
  std::uint16_t LktV = 0;  // as sent: DF402 (MSM4) or DF407 (MSM7)
  double PsRng0 = 0;       // m
  double PhRng0 = 0;       // m
  std::uint8_t HalfAmb = 0;
  double Cnr = 0;    // dB-Hz
  double PhaRR = 0;  // m/s (MSM7)
  int MsmType = 4;
  bool RoughOk = false, PsOk = false, PhOk = false, RateOk = false;

  double GetPsRng() const;   // m, 0 when absent
  double GetPhRng() const;   // cycles, 0 when absent or without wavelength
  double GetDoppler() const;  // Hz, RINEX sign; 0 when absent
  std::int64_t GetLockTime() const;  // ms, on the scale of the field that carried it
  double WaveLength() const;
  std::string GetPrnCode() const;
  std::string String() const;
  std::string StringWithRaw() const;
};

// DF407 (extended-range lock indicator) to the minimum lock time in ms.
std::int64_t LockTimeOfDF407(std::uint16_t indicator);
// Lock time in ms of a cell's lock value as a message of `msm_type` carries it: MSM6 and MSM7
// send DF407 (its minimum lock time), the others DF402, whose indicator i stands for just under
// 2^(i+5) ms (0 gives 0, 15 and above 524289). Reading DF407 by the DF402 table would make a lock
// that passes 4 s look like a fresh one.
std::int64_t MsmLockValueToMs(int msm_type, std::uint16_t lock_value);

class RtcmRawMsm {
 public:
  virtual ~RtcmRawMsm() = default;
  virtual foundation::Status DecodeMsm(std::span<const std::uint8_t> frame) = 0;
  virtual int EncodeMsm(foundation::BytesBuilder& out, std::size_t pos) = 0;
  virtual RtcmRawMsmHeader& GetHeader() = 0;
  virtual const RtcmRawMsmHeader& GetHeader() const = 0;
  virtual void RangeObs(const std::function<void(const RtcmRawSatSigObs&)>& fn) const = 0;
  virtual void WriteToObs(RtcmRawMsmObs& obs) const = 0;
};

class RtcmRawMsm4 final : public RtcmRawMsm {
 public:
  RtcmRawMsmHeader Header;
  std::array<std::uint8_t, 64> RoughRng1{};
  std::array<std::uint16_t, 64> RoughRng2{};
  std::array<std::int16_t, 64> PsRng{};
  std::array<std::int32_t, 64> PhRng{};
  std::array<std::uint8_t, 64> LkT{};
  std::array<std::uint8_t, 64> HalfAmb{};
  std::array<std::uint8_t, 64> CNR{};

  foundation::Status DecodeMsm(std::span<const std::uint8_t> frame) override;
  // Appends (or writes at pos) one whole frame; gives the payload bits. Faults for more than
  // 64 cells.
  int EncodeMsm(foundation::BytesBuilder& out, std::size_t pos) override;
  RtcmRawMsmHeader& GetHeader() override { return Header; }
  const RtcmRawMsmHeader& GetHeader() const override { return Header; }
  void RangeObs(const std::function<void(const RtcmRawSatSigObs&)>& fn) const override;
  void WriteToObs(RtcmRawMsmObs& obs) const override;

  foundation::Status DecodeHeader(std::span<const std::uint8_t> frame);
  double GetPsRngV(std::uint8_t i) const;
  void SetPsRngV(std::uint8_t i, double m);
  double GetPhRngV(std::uint8_t i) const;
  void SetPhRngV(std::uint8_t i, double m);
  double GetCnrV(std::uint8_t i) const;
  double GetRoughR(std::uint8_t s) const;
  void SetRoughR(std::uint8_t s, double m);
  std::string PsRngText(std::string_view sep) const;
  std::string PhRngText(std::string_view sep) const;
  void MakeMsmHeader(const RtcmRawMsmObs& obs);
  void MakeMsmHeaderStep0(const RtcmRawMsmObs& obs);
  void MakeMsmHeaderStep1(const RtcmRawMsmObs& obs);
  bool CopyFromObs(const RtcmRawMsmObs& obs);
  void CopyFromObsWhole(const RtcmRawMsmObs& obs, bool end_flag,
                        const std::function<void(RtcmRawMsm4&)>& done);
};

class RtcmRawMsm7 final : public RtcmRawMsm {
 public:
  RtcmRawMsmHeader Header;
  std::array<std::uint8_t, 64> RoughRng1{};
  std::array<std::uint8_t, 64> ExInfo{};
  std::array<std::uint16_t, 64> RoughRng2{};
  std::array<std::int16_t, 64> RoughPhRR{};
  std::array<std::int32_t, 64> PsRng{};
  std::array<std::int32_t, 64> PhRng{};
  std::array<std::uint16_t, 64> LkT{};
  std::array<std::uint8_t, 64> HalfAmb{};
  std::array<std::uint16_t, 64> CNR{};
  std::array<std::int16_t, 64> PhaRR{};

  foundation::Status DecodeMsm(std::span<const std::uint8_t> frame) override;
  int EncodeMsm(foundation::BytesBuilder& out, std::size_t pos) override;
  RtcmRawMsmHeader& GetHeader() override { return Header; }
  const RtcmRawMsmHeader& GetHeader() const override { return Header; }
  void RangeObs(const std::function<void(const RtcmRawSatSigObs&)>& fn) const override;
  void WriteToObs(RtcmRawMsmObs& obs) const override;

  foundation::Status DecodeHeader(std::span<const std::uint8_t> frame);
  double GetPsRngV(std::uint8_t i) const;
  double GetPhRngV(std::uint8_t i) const;
  double GetCnrV(std::uint8_t i) const;
  double GetRoughR(std::uint8_t s) const;
  void SetRoughR(std::uint8_t s, double m);
  std::string PsRngText(std::string_view sep) const;
  std::string PhRngText(std::string_view sep) const;
};

}  // namespace rtcm
