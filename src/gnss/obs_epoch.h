#pragma once
// One observation epoch in physical units, whatever its source: up to 6 systems x 64
// satellites x 32 signal slots (slot = MSM signal id - 1). A slot is present when its
// pseudorange or its carrier phase is not zero. Decoders fill an epoch on one task and then
// hand it over whole (it is movable, not copyable); readers walk it without locks.
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/time_text.h"
#include "gnss/vocabulary.h"

namespace gnss {

// Band class of a GPS or BeiDou signal id for the wavelength lookup (0 for anything else).
std::uint8_t XqObsSigId2SigType(std::uint8_t sys, std::uint8_t sig_id);

// The RINEX code of a signal as the epoch model names it: SBAS takes the GPS column; empty for
// an unused id or a system outside 1..6. Views a static table.
std::string_view XqObsSignalCode(std::uint8_t sys, std::uint8_t sig_id);

// One signal handed out by the walks: a copy of the slot's values.
struct XqObsSignal {
  std::uint8_t NaviSys = 0;
  std::uint8_t SatId = 0;
  std::uint8_t SigId = 0;
  std::string_view SigCode;  // filled by GetSignalCode; views a static table
  double PsV = 0;
  double PhV = 0;
  double Doppler = 0;
  double Cnr = 0;

  // SigCode, looked up and kept on first request; empty (and not kept) when the id is unused.
  std::string_view GetSignalCode();
};

// The observations of one satellite. Element k of each array belongs to signal id k + 1.
struct GnssXqObs {
  std::uint8_t NaviSys = 0;
  std::uint8_t Satid = 0;
  std::array<double, kSignalSlots> PsRngV{};         // pseudorange, m
  std::array<double, kSignalSlots> PhRngV{};         // carrier phase, cycles
  std::array<double, kSignalSlots> Doppler{};        // Hz
  std::array<std::int64_t, kSignalSlots> LkT{};      // lock time, ms
  std::array<std::uint8_t, kSignalSlots> HalfAmb{};  // half-cycle ambiguity flag
  std::array<double, kSignalSlots> Cnr{};            // carrier-to-noise ratio, dB-Hz

  bool IsPresent(std::size_t slot) const { return PsRngV[slot] != 0 || PhRngV[slot] != 0; }

  std::string GetPrnCode() const { return GetPrnStrCode(Satid, NaviSys); }
  // "code:pseudorange" with four decimals for every present slot, tab-separated.
  std::string GetPsRngString() const;
  // The first present slot whose code is `code`.
  std::optional<XqObsSignal> GetSingal(std::string_view code) const;
  // Carrier phase of a slot in metres; 0 where the signal has no known band class.
  double GetPhRngAsMeter(std::size_t slot) const;
  // Appends the satellite's text line (nothing when no slot is present).
  void Write(std::string& out) const;

  // Walks the present slots in order with one record refilled per slot; the callback must not
  // keep it. A false answer ends the walk.
  template <class Fn>
  requires std::invocable<Fn&, XqObsSignal&>
  void RangeSignal(Fn&& fn) const {
    XqObsSignal sig;
    for (std::size_t slot = 0; slot < kSignalSlots; ++slot) {
      if (!IsPresent(slot)) continue;
      Fill(sig, slot);
      if (!fn(sig)) return;
    }
  }
  // The same walk with a fresh record for every slot.
  template <class Fn>
  requires std::invocable<Fn&, XqObsSignal>
  void RangeSignalCopy(Fn&& fn) const {
    for (std::size_t slot = 0; slot < kSignalSlots; ++slot) {
      if (!IsPresent(slot)) continue;
      XqObsSignal sig;
      Fill(sig, slot);
      if (!fn(std::move(sig))) return;
    }
  }

 private:
  void Fill(XqObsSignal& sig, std::size_t slot) const {
    sig.NaviSys = NaviSys;
    sig.SatId = Satid;
    sig.SigId = static_cast<std::uint8_t>(slot + 1);
    sig.SigCode = {};
    sig.PsV = PsRngV[slot];
    sig.PhV = PhRngV[slot];
    sig.Doppler = Doppler[slot];
    sig.Cnr = Cnr[slot];
  }
};

// The values of one signal slot of a satellite; a field left out is 0, as in a fresh record.
struct XqObsSlotValues {
  double PsRng = 0;
  double PhRng = 0;
  double Doppler = 0;
  double Cnr = 0;
  std::int64_t LkT = 0;
  std::uint8_t HalfAmb = 0;
};

class GnssXqObsEpoch {
 public:
  std::uint32_t Week = 0;  // GPS week; 0: unknown, the time is resolved against a reference
  std::uint32_t TOW = 0;   // GPS time of week, ms

  GnssXqObsEpoch() = default;
  GnssXqObsEpoch(GnssXqObsEpoch&&) noexcept = default;
  GnssXqObsEpoch& operator=(GnssXqObsEpoch&&) noexcept = default;
  GnssXqObsEpoch(const GnssXqObsEpoch&) = delete;
  GnssXqObsEpoch& operator=(const GnssXqObsEpoch&) = delete;

  // TOW2TimeEx(Week, TOW) when the week is known, else TOW2Time(ref, TOW).
  foundation::Time GetGpsTime(const foundation::Time& ref) const;

  // The satellite, or null when absent or the numbers are outside 1..6 / 1..64.
  GnssXqObs* GetRawObs(std::uint8_t sys, std::uint8_t sat);
  const GnssXqObs* GetRawObs(std::uint8_t sys, std::uint8_t sat) const;
  // The satellite, made (with its system and number) when absent; null only for numbers
  // outside 1..6 / 1..64. The pointer stays valid until DelNaviSys of its system.
  GnssXqObs* CheckGetRawObs(std::uint8_t sys, std::uint8_t sat);
  // Sets every field of one slot (0..31) of the satellite, made when absent; null (nothing
  // set) for numbers outside those ranges; read-only, since a slot written past this call would
  // not be known to have been set. A satellite filled only this way is emptied on
  // reuse by clearing just the slots it was given, where one written through CheckGetRawObs or
  // the mutable GetRawObs is cleared whole.
  const GnssXqObs* SetSignal(std::uint8_t sys, std::uint8_t sat, std::size_t slot,
                             const XqObsSlotValues& v);
  // Empties the epoch (week and time of week 0, no satellite) but keeps the satellites'
  // storage, so that an epoch used again allocates nothing.
  void Clear();
  // The 64 entries of a system (null where absent); all null outside 1..6.
  std::array<const GnssXqObs*, kMaxSatPerSys> GetNaviObs(std::uint8_t sys) const;
  // Forgets every satellite of a system.
  void DelNaviSys(std::uint8_t sys);
  // The signal with that code of a satellite.
  std::optional<XqObsSignal> GetSingal(std::uint8_t sys, std::uint8_t sat,
                                       std::string_view code) const;
  // Adds `cycles` to the phase of signal `sig_id` of every satellite of the system where both
  // its pseudorange and its phase are non-zero (a shift never makes a phase).
  void PhaseCheckShift(std::uint8_t sys, std::uint8_t sig_id, double cycles);
  // The Write text of every satellite, systems and satellites in order.
  std::string String() const;
  // Whether no satellite is held.
  bool Empty() const;

  // Every satellite, systems 1..6 and satellites in ascending order: fn(sys, obs). A false
  // answer ends the walk through the current system only.
  template <class Fn>
  requires std::invocable<Fn&, std::uint8_t, const GnssXqObs&>
  void Range(Fn&& fn) const {
    for (std::uint8_t sys = 1; sys <= kSysCount; ++sys) {
      for (std::uint64_t bits = present_[sys - 1]; bits != 0; bits &= bits - 1) {
        const auto col = static_cast<std::size_t>(std::countr_zero(bits));
        if (!fn(sys, static_cast<const GnssXqObs&>(*sats_[sys - 1][col]))) break;
      }
    }
  }
  // The satellites of one system in ascending order; a false answer ends the walk.
  template <class Fn>
  requires std::invocable<Fn&, const GnssXqObs&>
  void RangeSys(std::uint8_t sys, Fn&& fn) const {
    if (sys < 1 || sys > kSysCount) return;
    for (std::uint64_t bits = present_[sys - 1]; bits != 0; bits &= bits - 1) {
      const auto col = static_cast<std::size_t>(std::countr_zero(bits));
      if (!fn(static_cast<const GnssXqObs&>(*sats_[sys - 1][col]))) return;
    }
  }

 private:
  bool Held(std::uint8_t sys, std::uint8_t sat) const;
  // The satellite, made or emptied for reuse when not held; its numbers are valid. Inline: most
  // signals of an epoch go to a satellite already held, which needs no call.
  GnssXqObs& Hold(std::uint8_t sys, std::uint8_t sat) {
    if ((present_[sys - 1] >> (sat - 1) & 1) != 0) return *sats_[sys - 1][sat - 1];
    return HoldAnew(sys, sat);
  }
  // Hold for a satellite not held.
  GnssXqObs& HoldAnew(std::uint8_t sys, std::uint8_t sat);

  // Storage may outlive a satellite's presence (Clear); present_ alone says what is held.
  std::array<std::array<std::unique_ptr<GnssXqObs>, kMaxSatPerSys>, kSysCount> sats_;
  std::array<std::uint64_t, kSysCount> present_{};  // bit sat - 1 set where a satellite is held
  // Per satellite, the slots that may hold a value (all of them once the record was handed
  // out for writing): what a reuse has to clear.
  std::array<std::array<std::uint32_t, kMaxSatPerSys>, kSysCount> written_{};
};

// A new, empty epoch (week 0, time of week 0).
std::unique_ptr<GnssXqObsEpoch> NewGnssXqObsEpoch();

}  // namespace gnss
