/*
 * Fills, reuses and reads the satellite records of one observation epoch. CheckGetRawObs and
 * SetSignal reach a record through Hold, which calls HoldAnew for a satellite not held. Two bit
 * sets steer this: present_ says which satellites count, and written_ says which slots of a stored
 * record may be dirty and need clearing before reuse. Readers go by present_, since a stored
 * record may be left over from before Clear. The text and lookup methods then work on single
 * records, where a slot with neither pseudorange nor phase is skipped.
 */
#include "gnss/obs_epoch.h"

#include <bit>
#include <memory>

#include "foundation/gofmt.h"
#include "gnss/rinex_fields.h"

namespace gnss {
namespace {

// Must pass before the numbers are used as array indices and shift counts, both taken minus one:
// satellite 64 is bit 63, while satellite 0 would index and shift out of range.
bool ValidSysSat(std::uint8_t sys, std::uint8_t sat) {
  return sys >= 1 && sys <= kSysCount && sat >= 1 && sat <= kMaxSatPerSys;
}

// The code printed in the text forms: "NN" for a system without a table.
std::string_view TextCode(std::uint8_t sys, std::size_t slot) {
  if (sys < 1 || sys > kSysCount) return "NN";
  return XqObsSignalCode(sys, static_cast<std::uint8_t>(slot + 1));
}

}  // namespace

// The system has to be known first because the same id can differ in class: id 8 gives 2 for GPS
// but 3 for BeiDou. SBAS gets 0 here although XqObsSignalCode lends it the GPS codes.
std::uint8_t XqObsSigId2SigType(std::uint8_t sys, std::uint8_t id) {
  if (sys == kSysGPS) {
    switch (id) {
      case 2:
      case 3:
      case 4:
      case 30:
      case 31:
      case 32:
        return 1;
      case 8:
      case 9:
      case 10:
      case 15:
      case 16:
      case 17:
        return 2;
      case 22:
      case 23:
      case 24:
        return 5;
      default:
        return 0;
    }
  }
  if (sys == kSysBDS) {
    switch (id) {
      case 2:
      case 3:
      case 4:
        return 1;
      case 14:
      case 15:
      case 16:
        return 2;
      case 8:
      case 9:
      case 10:
        return 3;
      case 30:
      case 31:
      case 32:
        return 4;
      case 17:
      case 18:
      case 19:
        return 5;
      case 20:
      case 21:
      case 22:
        return 6;
      case 23:
      case 24:
      case 25:
        return 8;
      default:
        return 0;
    }
  }
  return 0;
}

std::string_view XqObsSignalCode(std::uint8_t sys, std::uint8_t sig_id) {
  return SigCodeOf(sys == kSysSBAS ? kSysGPS : sys, sig_id);
}

std::string_view XqObsSignal::GetSignalCode() {
  // A record whose SigId changes after the first lookup would keep the old code, which is why Fill
  // empties SigCode for each slot.
  if (SigCode.empty()) SigCode = XqObsSignalCode(NaviSys, SigId);
  return SigCode;
}

std::string GnssXqObs::GetPsRngString() const {
  std::string out;
  for (std::size_t slot = 0; slot < kSignalSlots; ++slot) {
    // A slot present through its phase alone is listed too, with pseudorange 0.0000.
    if (!IsPresent(slot)) continue;
    if (!out.empty()) out += '\t';
    out += foundation::Sprintf("%s:%.4f", TextCode(NaviSys, slot), PsRngV[slot]);
  }
  return out;
}

std::optional<XqObsSignal> GnssXqObs::GetSingal(std::string_view code) const {
  for (std::size_t slot = 0; slot < kSignalSlots; ++slot) {
    if (!IsPresent(slot)) continue;
    XqObsSignal sig;
    Fill(sig, slot);
    // With several slots of the same code the lowest wins. An empty `code` matches the first
    // present slot whose id is unused.
    if (sig.GetSignalCode() == code) return sig;
  }
  return std::nullopt;
}

// The slot is not range-checked and must be below kSignalSlots.
double GnssXqObs::GetPhRngAsMeter(std::size_t slot) const {
  const auto band = XqObsSigId2SigType(NaviSys, static_cast<std::uint8_t>(slot + 1));
  return PhRngV[slot] * GetWaveLength(NaviSys, band, Satid);
}

void GnssXqObs::Write(std::string& out) const {
  bool any = false;
  for (std::size_t slot = 0; slot < kSignalSlots; ++slot) {
    if (!IsPresent(slot)) continue;
    // The satellite code waits for the first present slot, so a satellite without one leaves no
    // bare prefix. Lock time and the half-cycle flag are not part of the line.
    if (!any) {
      out += GetPrnCode();
      out += ' ';
      any = true;
    }
    out += TextCode(NaviSys, slot);
    out += ' ';
    AppendRinexFormatFloat(out, PsRngV[slot]);
    AppendRinexFormatFloat(out, PhRngV[slot]);
    AppendRinexFormatFloat(out, Doppler[slot]);
    AppendRinexFormatFloat(out, Cnr[slot]);
  }
  if (any) out += "\r\n";
}

bool GnssXqObsEpoch::Held(std::uint8_t sys, std::uint8_t sat) const {
  return ValidSysSat(sys, sat) && (present_[sys - 1] >> (sat - 1) & 1) != 0;
}

GnssXqObs* GnssXqObsEpoch::GetRawObs(std::uint8_t sys, std::uint8_t sat) {
  if (!Held(sys, sat)) return nullptr;
  written_[sys - 1][sat - 1] = ~std::uint32_t{0};  // the caller may write any slot
  return sats_[sys - 1][sat - 1].get();
}

const GnssXqObs* GnssXqObsEpoch::GetRawObs(std::uint8_t sys, std::uint8_t sat) const {
  return Held(sys, sat) ? sats_[sys - 1][sat - 1].get() : nullptr;
}

void GnssXqObsEpoch::Clear() {
  Week = 0;
  TOW = 0;
  // written_ is left alone on purpose: it still tells HoldAnew which old values lie in the kept
  // records.
  present_.fill(0);
}

GnssXqObs& GnssXqObsEpoch::HoldAnew(std::uint8_t sys, std::uint8_t sat) {
  auto& entry = sats_[sys - 1][sat - 1];
  std::uint32_t& written = written_[sys - 1][sat - 1];
  if (!entry) {
    entry = std::make_unique<GnssXqObs>();
  } else if (written == ~std::uint32_t{0}) {
    // Reused after being handed out for writing: any field may hold a value, so all of it is
    // emptied where it lies (assigning a fresh record would build it on the stack and copy it).
    std::destroy_at(entry.get());
    std::construct_at(entry.get());
  } else {
    // Only the slots it was given hold values: a whole record is some 1.3 KB, a slot 41 bytes.
    for (std::uint32_t bits = written; bits != 0; bits &= bits - 1) {
      // The loop takes the lowest set bit and then removes it: written = 0b10010 clears slot 1,
      // then slot 4.
      const auto slot = static_cast<std::size_t>(std::countr_zero(bits));
      entry->PsRngV[slot] = 0;
      entry->PhRngV[slot] = 0;
      entry->Doppler[slot] = 0;
      entry->LkT[slot] = 0;
      entry->HalfAmb[slot] = 0;
      entry->Cnr[slot] = 0;
    }
  }
  // Resets the marks once the old values are gone; callers must therefore set theirs after Hold,
  // or they would be wiped here.
  written = 0;
  entry->NaviSys = sys;
  entry->Satid = sat;
  // The one is widened to 64 bits before the shift, since satellite 40 needs bit 39.
  present_[sys - 1] |= std::uint64_t{1} << (sat - 1);
  return *entry;
}

GnssXqObs* GnssXqObsEpoch::CheckGetRawObs(std::uint8_t sys, std::uint8_t sat) {
  if (!ValidSysSat(sys, sat)) return nullptr;
  GnssXqObs& obs = Hold(sys, sat);
  written_[sys - 1][sat - 1] = ~std::uint32_t{0};  // the caller may write any slot
  return &obs;
}

const GnssXqObs* GnssXqObsEpoch::SetSignal(std::uint8_t sys, std::uint8_t sat, std::size_t slot,
                                           const XqObsSlotValues& v) {
  if (!ValidSysSat(sys, sat) || slot >= kSignalSlots) return nullptr;
  GnssXqObs& obs = Hold(sys, sat);
  // Adding the bit keeps earlier marks, so a record already handed out for writing stays marked
  // whole.
  written_[sys - 1][sat - 1] |= std::uint32_t{1} << slot;
  // All-zero values still leave the satellite held, but the slot does not count as present.
  obs.PsRngV[slot] = v.PsRng;
  obs.PhRngV[slot] = v.PhRng;
  obs.Doppler[slot] = v.Doppler;
  obs.LkT[slot] = v.LkT;
  obs.HalfAmb[slot] = v.HalfAmb;
  obs.Cnr[slot] = v.Cnr;
  return &obs;
}

std::array<const GnssXqObs*, kMaxSatPerSys> GnssXqObsEpoch::GetNaviObs(std::uint8_t sys) const {
  std::array<const GnssXqObs*, kMaxSatPerSys> row{};
  if (sys < 1 || sys > kSysCount) return row;
  for (std::size_t i = 0; i < kMaxSatPerSys; ++i) {
    // The bit is tested rather than the pointer, which can be non-null for a satellite dropped by
    // Clear.
    if ((present_[sys - 1] >> i & 1) != 0) row[i] = sats_[sys - 1][i].get();
  }
  return row;
}

void GnssXqObsEpoch::DelNaviSys(std::uint8_t sys) {
  if (sys < 1 || sys > kSysCount) return;
  // Unlike Clear this frees the records, so pointers to them dangle afterwards and the next use
  // allocates again.
  for (auto& entry : sats_[sys - 1]) entry.reset();
  present_[sys - 1] = 0;
  written_[sys - 1].fill(0);
}

std::optional<XqObsSignal> GnssXqObsEpoch::GetSingal(std::uint8_t sys, std::uint8_t sat,
                                                     std::string_view code) const {
  const GnssXqObs* obs = GetRawObs(sys, sat);
  if (obs == nullptr) return std::nullopt;
  return obs->GetSingal(code);
}

void GnssXqObsEpoch::PhaseCheckShift(std::uint8_t sys, std::uint8_t sig_id, double cycles) {
  if (sys < 1 || sys > kSysCount || sig_id < 1 || sig_id > kSignalSlots) return;
  const std::size_t slot = sig_id - 1u;
  // Called for every epoch: only the satellites held are visited, not all 64 places.
  for (std::uint64_t bits = present_[sys - 1]; bits != 0; bits &= bits - 1) {
    GnssXqObs& entry = *sats_[sys - 1][static_cast<std::size_t>(std::countr_zero(bits))];
    if (entry.Satid == 0) continue;
    // Shifts add up over repeated calls: 0.25 on phase 100 gives 100.25, then 100.5.
    if (entry.PsRngV[slot] != 0 && entry.PhRngV[slot] != 0) entry.PhRngV[slot] += cycles;
  }
}

std::string GnssXqObsEpoch::String() const {
  std::string out;
  Range([&out](std::uint8_t, const GnssXqObs& obs) {
    obs.Write(out);
    // Returning false would skip the rest of this system's satellites.
    return true;
  });
  return out;
}

bool GnssXqObsEpoch::Empty() const {
  for (const std::uint64_t bits : present_) {
    // A held satellite counts even with no slot present, so an epoch can be non-empty while String
    // gives no text.
    if (bits != 0) return false;
  }
  return true;
}

std::unique_ptr<GnssXqObsEpoch> NewGnssXqObsEpoch() { return std::make_unique<GnssXqObsEpoch>(); }

}  // namespace gnss
