#pragma once
// The observations of one epoch gathered from decoded MSM messages, satellite by satellite,
// printed as RINEX 3 records (14-wide values, loss-of-lock digit after a non-zero phase) in the
// column order of a RinexHeader. Every phase written is remembered with its epoch time and lock
// time (LockTracker), so that the loss-of-lock digit of the next sighting of that signal can be
// judged, also after epochs without it.
//
// Owner's cycle per epoch: AddMsm for every message, ToRinex3String, then Save2Pre and Reset.
// Not thread-safe.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "foundation/time_text.h"
#include "gnss/rinex_signal_lists.h"
#include "rtcm/lock_tracker.h"
#include "rtcm/msm_message.h"

namespace rtcm {

inline constexpr std::size_t kRinexObsSlots = 32;  // signal ids 1..32, slot id-1

struct RinexObs {
  std::string Prn;
  std::uint8_t Sys = 0;
  std::uint8_t Sat = 0;  // satellite number
  std::array<double, kRinexObsSlots> PseV{};
  std::array<double, kRinexObsSlots> L{};
  std::array<std::uint16_t, kRinexObsSlots> LokT{};
  std::array<std::uint8_t, kRinexObsSlots> HalfC{};
  std::array<double, kRinexObsSlots> Snr{};
  std::array<double, kRinexObsSlots> Dop{};
  // The MSM type each slot came from (0 never written): the lock indicator's table, and a
  // lower type never overwrites a higher one, so MSM4 beside MSM7 keeps the MSM7 values.
  std::array<std::uint8_t, kRinexObsSlots> Kind{};
};

class EpochRinexObs {
 public:
  std::int64_t TOW = 0;
  // The time of the epoch: the first message's MsmTime. The loss-of-lock judgement counts the
  // time between epochs on it, never on header times of week (0 in GLONASS headers).
  foundation::Time EpochTime;
  std::map<std::string, RinexObs> ObsMap;
  std::int64_t PreTOW = 0;
  std::optional<std::map<std::string, RinexObs>> PreMap;

  // Stores every satellite and signal of a derived message. A satellite number its system
  // cannot name is skipped with a warning; a message whose lists are shorter than its header
  // is an error (what was stored before stays).
  foundation::Status AddMsm(const RtcmMsm& msm);
  RinexObs& CheckGetPrnObs(const std::string& prn, std::uint8_t sys);
  // Records in satellite-text order (C, E, G, J, R); other systems are skipped, with a warning
  // the first time a satellite is. Returns the number of records.
  std::int64_t WriteRinex3String(const gnss::RinexHeader& header, std::string& out) const;
  std::pair<std::int64_t, std::string> ToRinex3String(const gnss::RinexHeader& header) const;
  // Remembers the epoch's phases for the loss-of-lock digits of later epochs and keeps the
  // epoch as the previous one.
  void Save2Pre();
  void Reset();
  // Satellites of other systems skipped by WriteRinex3String, one count per record.
  std::int64_t SkippedRecords() const { return skipped_; }

 private:
  using ObsNode = std::map<std::string, RinexObs>::node_type;
  int Lli(std::size_t slot, const RinexObs& cur) const;
  std::int64_t EpochMs() const;
  void Recycle(std::map<std::string, RinexObs>& records);

  LockTracker locks_;
  mutable std::int64_t skipped_ = 0;
  mutable std::set<std::string> warned_;  // satellite texts already told as skipped

  // Records of finished epochs kept for the next ones: the same satellites come back every
  // epoch, so a conversion reuses their storage instead of allocating a record each time.
  std::vector<ObsNode> spare_;
};

// The four observations of one signal (pseudorange, phase, Doppler, strength), each a value
// `width` wide (3 decimals, blanks for 0) and blanks to 16 columns; the first blank after the
// phase holds `lli` (a digit, or a blank).
void AppendSignalObs(std::string& out, int width, double psr, double phase, char lli,
                     double doppler, double snr);

// Adds the header's signal ids to its system's list; true when one was new.
bool CheckAddMsmHeader(gnss::RinexHeader& lists, const RtcmMsmHeader& header);

}  // namespace rtcm
