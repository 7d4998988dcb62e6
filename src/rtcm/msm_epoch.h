#pragma once
// Decoded MSM messages gathered into epochs. A stream sends one epoch as several messages, the
// last with the multiple-message bit cleared; RtcmMsmEpochInput closes an epoch on that bit or
// when a message of another time arrives, and hands it to its callback. RtcmMsmEpoch keeps the
// messages by system (arrival order within a system) and writes the RINEX 3 observation lines
// and the binary snapshot (8 big-endian time bytes, a count byte, then each frame with its
// 2-byte length).
//
// Messages must have MsmTime, RawBuf and their derived observations (ProcObs) set before they
// are handed in. No locks: one task at a time.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/error.h"
#include "foundation/time_text.h"
#include "gnss/rinex_signal_lists.h"
#include "rtcm/lock_tracker.h"
#include "rtcm/msm_message.h"

namespace rtcm {

class RtcmMsmEpoch {
 public:
  using MsgPtr = std::shared_ptr<RtcmMsm>;
  using Visitor = std::function<void(std::uint8_t sys, const MsgPtr& msg)>;

  std::uint64_t TOW = 0;
  foundation::Time EpochTime;

  RtcmMsm& AddObs(const MsgPtr& msg);
  std::int64_t Count() const { return n_; }
  // Bytes of the held messages' frames.
  std::size_t Bytes() const { return bytes_; }
  // Whether a message of the same number with the same satellite, signal and cell masks is
  // held: a stream repeats one only in a new epoch.
  bool HoldsRepeatOf(const RtcmMsm& msg) const;
  // BeiDou, GPS, Galileo, GLONASS, QZSS; SBAS is held and counted but never visited.
  std::int64_t Foreach(const Visitor& visit) const;

  // One line per satellite: its text, then 16 columns per value (13-wide, 3 decimals, then
  // three blanks) of C, L, D, S for every listed signal; 64 blanks for a signal no message
  // carries. When the epoch was judged (JudgeLossOfLock) the first blank after a non-zero phase
  // holds its loss-of-lock digit. A satellite carried by several messages of its system (an
  // epoch split by signal, or MSM4 beside MSM7) gives one line that takes each signal from the
  // message of the highest MSM type that carries it, the first of equals. No epoch line.
  // Returns the number of lines.
  std::int64_t WriteRinex3String(const gnss::RinexHeader& header, std::string& out) const;
  // Sets the loss-of-lock digit of every phase of the epoch from `locks` (the epochs before,
  // judged in order through the same tracker) and remembers the phases there. Once per epoch.
  void JudgeLossOfLock(LockTracker& locks);
  std::pair<std::int64_t, std::string> ToRinex3String(const gnss::RinexHeader& header) const;

  // Distinct satellite texts in byte order, joined by ",".
  std::string SatIDList() const;

  // Dump text: "> week sow delay ms local-now" then every message's observation lines, each
  // headed by the prefix and a blank when the prefix is not empty.
  std::string ToBNCString(std::string_view prefix) const;
  // Band names and strengths per satellite, BeiDou, GPS, GLONASS, Galileo.
  std::string String() const;
  // The same lines in the order BeiDou, GPS, Galileo, GLONASS.
  std::string ToSNRString() const;
  // Per system "name;bands;" then "sat|s1,s2,...;" per satellite, one line per system.
  std::string ToSimpleSNRString() const;
  // {"GPS":{"G01":{"L1":"45.00",...},...},...}; zero strengths left out.
  std::string ToJSONSNRString() const;
  // Distinct satellites with a strength at or above the threshold, SBAS included.
  std::int64_t StatSNRNum(double threshold) const;
  // "name:count\n" per system that has messages (BeiDou, GPS, GLONASS, Galileo).
  std::string ToStatSNRString(double threshold) const;
  // "letter:satellites messages; " per system in the visiting order.
  std::string SatNumString() const;

  void Save2Bytes(std::vector<std::uint8_t>& out) const;
  foundation::Status SaveToFile(const std::string& file_name) const;
  std::string SaveToHexString() const;
  // Reads a snapshot and adds its frames; the first short read is returned (frames added
  // before it stay). Frames that decode into no message are skipped.
  foundation::Status LoadFromBytes(std::span<const std::uint8_t> data);

 private:
  // Where the line of one satellite takes each signal id from.
  struct CellRef {
    const RtcmMsm* msg = nullptr;
    std::size_t sat = 0;  // position in the message's satellites
    std::size_t sig = 0;  // position in the message's signals
  };
  struct SatCells {
    std::uint8_t sat = 0;
    std::array<CellRef, 33> by_id{};  // index: signal id 1..32
  };
  // The satellites of a system in order of first appearance, each signal from its message.
  std::vector<SatCells> Merged(std::uint8_t sys) const;

  std::map<std::uint8_t, std::vector<MsgPtr>> lst_;
  std::int64_t n_ = 0;
  std::size_t bytes_ = 0;
  // Loss-of-lock digits by LockTracker::Key; absent until JudgeLossOfLock.
  std::optional<std::unordered_map<std::uint32_t, std::uint8_t>> lli_;
};

class RtcmMsmEpochInput {
 public:
  using EndFn = std::function<void(std::unique_ptr<RtcmMsmEpoch>)>;
  using FilterFn = std::function<bool()>;

  // A stream that never clears the bit, or repeats one time for ever, must not make an epoch
  // that grows without end: one is ended once it holds this many messages or frame bytes.
  // Real epochs (several systems, MSM4 beside MSM7, a system split over messages) stay far
  // below both.
  static constexpr std::int64_t kMaxEpochMessages = 64;
  static constexpr std::size_t kMaxEpochBytes = 64 * 1024;

  EndFn OnRtcmMsmEpochEnd;

  // True when the epoch was finished after this message. A zero MsmTime never ends an epoch
  // by time; a message refused by the filter still ends it when its bit is 0. A message that
  // repeats one the epoch holds (same number and masks) ends the held epoch and starts the
  // next; an epoch at kMaxEpochMessages or kMaxEpochBytes is ended with a warning, counted in
  // CappedEpochs. An epoch that ends without any message is dropped here.
  bool InputMsm(const RtcmMsmEpoch::MsgPtr& msg, const FilterFn& filter = {});
  // Epochs this collector ended at its cap.
  std::int64_t CappedEpochs() const { return capped_; }
  // Hands over the held epoch, even an empty one.
  void Close();
  bool Holding() const { return curr_ != nullptr; }

 private:
  void Finish();
  std::unique_ptr<RtcmMsmEpoch> curr_;
  std::int64_t capped_ = 0;
};

}  // namespace rtcm
