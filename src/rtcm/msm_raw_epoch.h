#pragma once
// Raw observation epochs: the raw sets of one epoch, one per system, gathered from raw MSM
// messages or converted from an observation epoch; and the MSM4 producer that cuts one set into
// messages of at most 64 cells. Epochs, inputs and their sets are used by one task at a time.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "gnss/obs_epoch.h"
#include "rtcm/msm_raw_codec.h"
#include "rtcm/msm_raw_obs.h"

namespace rtcm {

class RtcmRawObsEpoch {
 public:
  std::uint32_t TOW = 0;  // GPS time of week, ms
  std::array<std::unique_ptr<RtcmRawMsmObs>, 7> obsMap;  // entry s: system s (1..6)
  std::int64_t n = 0;

  // Writes the message's cells into the set of its system (made from its header when absent).
  // Faults for a system number above 6.
  void AddObs(const RtcmRawMsm& msg);
  RtcmRawMsmObs* GetObs(std::uint8_t sys) const;
  // The set of the next higher system number that has one, or null.
  RtcmRawMsmObs* NextObs(std::uint8_t sys) const;
  std::int64_t Count() const { return n; }
  std::string String() const;
  std::string StringWithRaw() const;
  std::string SatNumString() const;
  // Sets of every system the source holds; satellites the sets refuse are logged and left out.
  // Half-cycle flags are carried with the signals.
  void CopyFromXqObsEpoch(const gnss::GnssXqObsEpoch& src);
  // Empties the epoch (no set, TOW and n 0) for the next one but keeps the sets' storage, reset
  // only in the records that were written or hold a satellite; an epoch used again this way
  // neither allocates nor clears whole sets.
  void Recycle();

 private:
  std::unique_ptr<RtcmRawMsmObs> TakeSpare(std::uint8_t sys);

  std::array<std::unique_ptr<RtcmRawMsmObs>, 7> spare_;  // by system, emptied
  std::array<std::uint64_t, 7> written_{};  // records written since the last Recycle, by system
};

class RtcmRawObsEpochInput {
 public:
  std::uint8_t resetflag = 0;
  std::unique_ptr<RtcmRawObsEpoch> curr;
  std::function<void(RtcmRawObsEpoch&)> OnRtcmRawObsEpochEnd;

  // Adds the message to the held epoch; true when its end flag finished the epoch (handed to
  // the callback and still held until the next message).
  bool InputMsm(const RtcmRawMsm& msg);
  RtcmRawObsEpoch* CurrentEpoch() const { return curr.get(); }
  void ResetForNextInput() { resetflag = 1; }
  void Close();
};

using XqCellCheck = std::function<bool(std::uint8_t sys, std::uint8_t sat, std::uint8_t slot)>;
// Writes the message's cells into the epoch (slot = signal id - 1), half-cycle flag included.
void WriteMsm2XqObsEx(gnss::GnssXqObsEpoch& epoch, const RtcmRawMsm& msg,
                      const XqCellCheck& check = {});

// "code(id)" of every signal of the mask, ascending, blank-separated.
std::string PrintRtcmInfoFromMask(std::uint8_t sys, std::uint32_t mask);

// Cuts the set into MSM4 messages of at most 64 cells. The maker gives each message its header
// (end flag included); every piece but the last has its end flag cleared. Faults inside are
// written to a dump file with the set's text; the result counts the messages handed out.
std::int64_t EncodeMsm4FromObs(const RtcmRawMsmObs& obs, std::span<const std::uint8_t> keep,
                               std::span<const std::uint8_t> add,
                               const std::function<std::unique_ptr<RtcmRawMsm4>()>& maker,
                               const std::function<void(RtcmRawMsm4&)>& output);

}  // namespace rtcm
