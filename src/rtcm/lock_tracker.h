#pragma once
// The loss-of-lock judgement of the RINEX writers fed from MSM: the lock time a cell reports
// (its indicator read by the table of its message type) against the one the same satellite
// signal reported the last time it had a phase, over the time between those two epochs. The
// last sighting is kept however long ago it was, so a phase that comes back after a gap is
// judged against it and not taken for continuous.
//
// Plain value owned by one writer and used by one task at a time.
#include <cstdint>
#include <unordered_map>

namespace rtcm {

// Step and minimum lock time, in ms, of a lock-time indicator. MSM4/5 carry the 4-bit
// indicator, MSM6/7 the extended 10-bit one; each has its own table.
struct LockTime {
  std::int64_t step = 0;
  std::int64_t min = 0;
  bool operator==(const LockTime&) const = default;
};
LockTime LockTimeOf(std::int64_t msm_type, std::uint16_t indicator);

// RINEX loss-of-lock bits.
inline constexpr int kLliLost = 1;       // lock lost since the previous observation
inline constexpr int kLliHalfCycle = 2;  // half-cycle ambiguity not resolved

class LockTracker {
 public:
  // One key per system, satellite number and signal id.
  static std::uint32_t Key(std::uint8_t sys, std::uint8_t sat, std::uint8_t sig_id) {
    return std::uint32_t{sys} << 16 | std::uint32_t{sat} << 8 | sig_id;
  }

  // The loss-of-lock bit (0 or kLliLost) of a phase observed at `epoch_ms` (ms on one continuous
  // scale) with `indicator` from a message of `msm_type`: set unless its lock time proves that
  // lock held since the last sighting. It does not when the lock time went down, stayed within
  // one step while the epochs are a step or more apart, or grew but is shorter than the time
  // since the last sighting; a phase never seen before has nothing to prove it by.
  int Judge(std::uint32_t key, std::int64_t epoch_ms, std::int64_t msm_type,
            std::uint16_t indicator) const;
  // Keeps this sighting for the next judgement of the key.
  void Remember(std::uint32_t key, std::int64_t epoch_ms, std::int64_t msm_type,
                std::uint16_t indicator);

 private:
  struct Seen {
    std::int64_t epoch_ms = 0;
    LockTime lock;
  };
  std::unordered_map<std::uint32_t, Seen> seen_;
};

}  // namespace rtcm
