/*
 * Gathers the MSM messages of one epoch into one observation set per navigation system, converts
 * between those sets and general observation epochs, and cuts a set into MSM4 messages of at most
 * 64 cells. Messages go through the input object, which opens an epoch on demand, adds to it and
 * hands it to the callback at the message with the end flag. Emptied sets are kept as spares for
 * reuse, with a bit mask per system noting which records may need clearing.
 */
#include "rtcm/msm_raw_epoch.h"

#include <bit>
#include <exception>

#include "foundation/bytes.h"
#include "foundation/error.h"
#include "foundation/gofmt.h"
#include "gnss/vocabulary.h"
#include "rtcm/msm_signal.h"
#include "runtime/fault.h"
#include "runtime/logger.h"

namespace rtcm {
namespace {

// Id 1 is the top bit and id 32 the lowest. Ids outside 1 to 32 would shift out of range, so the
// callers below test them first.
constexpr std::uint32_t SigBit(int id) { return std::uint32_t{1} << (32 - id); }

// An empty list would keep nothing; the caller skips this step when it has no list.
std::uint32_t KeepSigs(std::uint32_t mask, std::span<const std::uint8_t> ids) {
  std::uint32_t keep = 0;
  for (std::uint8_t id : ids) {
    if (id >= 1 && id <= 32) keep |= SigBit(id);
  }
  return mask & keep;
}

std::uint32_t AddSigs(std::uint32_t mask, std::span<const std::uint8_t> ids) {
  for (std::uint8_t id : ids) {
    if (id >= 1 && id <= 32) mask |= SigBit(id);
  }
  return mask;
}

// Cells and masks of the message from the set, after the satellite mask is final.
void FillCells(RtcmRawMsm4& msg, const RtcmRawMsmObs& obs) {
  // The signal mask is renewed for the satellites left in the message, and only then is the cell
  // mask taken, because its layout depends on both masks. The cells come last, as they are copied
  // by the finished header.
  RtcmRawMsmHeader& h = msg.Header;
  h.SetSigMask(obs.MakeSigMask(h.SatMask, h.SignalMask));
  const auto cm = obs.ExtractCellMask(h.SatMask, h.SignalMask);
  h.CellN = cm.count;
  h.CellMask = cm.mask;
  msg.CopyFromObs(obs);
}

}  // namespace

void RtcmRawObsEpoch::AddObs(const RtcmRawMsm& msg) {
  const RtcmRawMsmHeader& h = msg.GetHeader();
  // Taken from every message, so the epoch ends with the time of the last one added. It changes
  // even when the system number below is refused.
  TOW = h.GetTOW();
  if (h.NaviSys > 6) {
    throw foundation::Fault(foundation::Sprintf("invalid navigation system %d", h.NaviSys));
  }
  auto& slot = obsMap[h.NaviSys];
  if (!slot) {
    // Only a system's first message supplies the set's header information; later ones add their
    // cells to the same set.
    slot = TakeSpare(h.NaviSys);
    slot->Header.CopyInfoFrom(h);
    ++n;
  }
  // Which records a message writes is its own business: all are reset on reuse.
  written_[h.NaviSys] = ~std::uint64_t{0};
  msg.WriteToObs(*slot);
}

// The epoch keeps ownership. After Recycle the same object is cleared and may be filled again, so
// the pointer should not be kept beyond that.
RtcmRawMsmObs* RtcmRawObsEpoch::GetObs(std::uint8_t sys) const {
  return sys <= 6 ? obsMap[sys].get() : nullptr;
}

// Steps through the filled systems in rising order, starting from 0. With sets for 1 and 3, 0
// gives the first, 1 the second and 3 null.
RtcmRawMsmObs* RtcmRawObsEpoch::NextObs(std::uint8_t sys) const {
  for (int s = sys + 1; s <= 6; ++s) {
    if (obsMap[s]) return obsMap[s].get();
  }
  return nullptr;
}

std::string RtcmRawObsEpoch::String() const {
  foundation::BytesBuilder out;
  for (int s = 1; s <= 6; ++s) {
    if (obsMap[s]) obsMap[s]->WriteString(out);
  }
  return std::string(out.Bytes().begin(), out.Bytes().end());
}

std::string RtcmRawObsEpoch::StringWithRaw() const {
  foundation::BytesBuilder out;
  for (int s = 1; s <= 6; ++s) {
    if (obsMap[s]) obsMap[s]->WriteDetailWithRaw(out);
  }
  return std::string(out.Bytes().begin(), out.Bytes().end());
}

std::string RtcmRawObsEpoch::SatNumString() const {
  std::string out;
  for (int s = 1; s <= 6; ++s) {
    if (!obsMap[s]) continue;
    out += foundation::Sprintf("%s:%d; ", std::string(1, gnss::SysLetter(obsMap[s]->Header.NaviSys)),
                               obsMap[s]->GetSatsN());
  }
  return out;
}

void RtcmRawObsEpoch::Recycle() {
  for (std::size_t s = 0; s < obsMap.size(); ++s) {
    // Moved out so that the system counts as absent at once; the memory comes back through
    // TakeSpare.
    std::unique_ptr<RtcmRawMsmObs> set = std::move(obsMap[s]);
    if (!set) continue;
    for (int k = 0; k < 64; ++k) {
      // Clearing only touched records saves work on a sparse set. Satid alone is not enough, since
      // a refused satellite may have left a rough range in its record without setting the number.
      if ((written_[s] >> k & 1) != 0 || set->SatObs[k].Satid != 0) set->SatObs[k] = {};
    }
    set->Header = {};
    spare_[s] = std::move(set);
  }
  written_.fill(0);
  TOW = 0;
  n = 0;
}

// Spares were cleared by Recycle before being stored, so either way the caller gets an empty set.
// Moving the pointer out leaves the spare place null.
std::unique_ptr<RtcmRawMsmObs> RtcmRawObsEpoch::TakeSpare(std::uint8_t sys) {
  if (spare_[sys]) return std::move(spare_[sys]);
  return std::make_unique<RtcmRawMsmObs>();
}

void RtcmRawObsEpoch::CopyFromXqObsEpoch(const gnss::GnssXqObsEpoch& src) {
  TOW = src.TOW;
  for (std::uint8_t s = 1; s <= 6; ++s) {
    src.RangeSys(s, [&](const gnss::GnssXqObs& sat) {
      auto& set = obsMap[sat.NaviSys];
      if (!set) {
        set = TakeSpare(sat.NaviSys);
        set->Header.NaviSys = sat.NaviSys;
        set->Header.TOW = TOW;
      }
      const std::uint8_t pos = MsmPosOfSatNo(sat.NaviSys, sat.Satid);
      // The record is written even when the satellite is refused (its rough range).
      if (pos != 0) written_[sat.NaviSys] |= std::uint64_t{1} << (pos - 1);
      if (auto st = set->CopyFromXqObs(sat); !st) {
        runtime::Log()->WarnTypef("", "[%s][%d]数据异常:%s", sat.GetPrnCode(), TOW, st.error().text);
        return true;
      }
      RtcmRawObsSat& rec = set->GetSatObs(pos);
      // Must follow the copy, which decides PsOk. Any nonzero flag becomes 1, the only set value a
      // 1-bit field can carry.
      for (std::size_t i = 0; i < 32; ++i) {
        if (rec.PsOk[i]) rec.HalfAmb[i] = sat.HalfAmb[i] != 0 ? 1 : 0;
      }
      return true;
    });
  }
}

bool RtcmRawObsEpochInput::InputMsm(const RtcmRawMsm& msg) {
  // A finished epoch is replaced only when the next message arrives, so `curr` can still be read
  // after the callback and a true return.
  if (!curr || resetflag == 1) {
    curr = std::make_unique<RtcmRawObsEpoch>();
    resetflag = 0;
  }
  curr->AddObs(msg);
  if (!msg.GetHeader().EpochEndFlag) return false;
  if (OnRtcmRawObsEpochEnd) OnRtcmRawObsEpochEnd(*curr);
  resetflag = 1;
  return true;
}

// An epoch whose end flag never came is handed over here, as far as it was filled.
void RtcmRawObsEpochInput::Close() {
  if (!curr) return;
  // An epoch already handed over by its end flag is not handed over again.
  if (resetflag == 0 && OnRtcmRawObsEpochEnd) OnRtcmRawObsEpochEnd(*curr);
  curr.reset();
}

void WriteMsm2XqObsEx(gnss::GnssXqObsEpoch& epoch, const RtcmRawMsm& msg,
                      const XqCellCheck& check) {
  msg.RangeObs([&](const RtcmRawSatSigObs& c) {
    // Signal ids count from 1 and slots from 0; id 0 would wrap to slot 255.
    if (c.SigId == 0) return;
    const auto slot = static_cast<std::uint8_t>(c.SigId - 1);
    // An empty check accepts every cell. It is asked with the position in the satellite mask,
    // while SetSignal below gets the converted satellite number.
    if (check && !check(c.NaviSys, c.SatId, slot)) return;
    epoch.SetSignal(c.NaviSys, SatNoOfMsmPos(c.NaviSys, c.SatId), slot,
                    {.PsRng = c.GetPsRng(),
                     .PhRng = c.GetPhRng(),
                     .Doppler = c.GetDoppler(),
                     .Cnr = c.Cnr,
                     .LkT = c.GetLockTime(),
                     .HalfAmb = c.HalfAmb});
  });
}

// Lists the set signals by rising id with two digits, as in "code(02) code(15)"; an unknown system
// prints NNN for each code.
std::string PrintRtcmInfoFromMask(std::uint8_t sys, std::uint32_t mask) {
  std::string out;
  for (int id = 1; id <= 32; ++id) {
    if ((mask & SigBit(id)) == 0) continue;
    std::string code = "NNN";
    if (sys >= 1 && sys <= 6) code = std::string(gnss::XqObsSignalCode(sys, static_cast<std::uint8_t>(id)));
    if (!out.empty()) out += ' ';
    out += foundation::Sprintf("%s(%.2d)", code, id);
  }
  return out;
}

std::int64_t EncodeMsm4FromObs(const RtcmRawMsmObs& obs, std::span<const std::uint8_t> keep,
                               std::span<const std::uint8_t> add,
                               const std::function<std::unique_ptr<RtcmRawMsm4>()>& maker,
                               const std::function<void(RtcmRawMsm4&)>& output) {
  std::int64_t count = 0;
  try {
    int first = 1;
    for (;;) {
      // Each pass starts from a new message and the full set, then cuts away what was already
      // sent. `maker` has to supply the header information, as only masks, counts and the end flag
      // are set here.
      std::unique_ptr<RtcmRawMsm4> msg = maker();
      msg->MakeMsmHeaderStep0(obs);
      RtcmRawMsmHeader& h = msg->Header;
      if (!keep.empty()) h.SetSigMask(KeepSigs(h.SignalMask, keep));
      // Adding comes after keeping, so that an added signal is not removed by the keep list.
      if (!add.empty()) h.SetSigMask(AddSigs(h.SignalMask, add));
      if (first > 1) h.DelSatsFromMaskEx(0, static_cast<std::uint8_t>(first - 1));
      // Renewed after the cut, so that the size test below uses the signals of the remaining
      // satellites.
      h.SetSigMask(obs.MakeSigMask(h.SatMask, h.SignalMask));
      if (h.SatN * h.SigN <= 64) {
        FillCells(*msg, obs);
        output(*msg);
        return ++count;
      }
      // SigN cannot be 0 here, as the product is above 64. With 30 satellites and 4 signals, 120
      // cells are too many, so k = 16 satellites go first; the other 14 need 56 cells and end the
      // loop in the next pass, giving 2 messages.
      const int k = 64 / h.SigN;
      const int last = h.StatSatOn(static_cast<std::uint8_t>(first), 0, k);
      first = last + 1;
      // While satellites remain for a later message, this one must not end the epoch for its
      // receiver.
      if (h.EpochEndFlag && first <= 64 && h.StatSatOn(static_cast<std::uint8_t>(first), 0, 1) != 0) {
        h.EpochEndFlag = false;
      }
      if (first <= 64) h.DelSatsFromMaskEx(static_cast<std::uint8_t>(first), 0);
      FillCells(*msg, obs);
      output(*msg);
      ++count;
    }
  } catch (...) {
    // The set's text is made only for a fault: made for every set of every epoch it cost
    // more than the encoding. A fault while making it reaches the caller.
    runtime::PanicHandlerWithDebugString(std::current_exception(), "obs-raw:" + obs.PrintWithRaw());
  }
  // Reached only after a fault; counts the messages already handed to `output`.
  return count;
}

}  // namespace rtcm
