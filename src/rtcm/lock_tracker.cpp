/*
 * Reads lock-time indicators as a minimum and a step in ms and judges a phase by its key's last
 * sighting. Judge changes nothing and Remember overwrites, so Judge comes first.
 */
#include "rtcm/lock_tracker.h"

namespace rtcm {

LockTime LockTimeOf(std::int64_t msm_type, std::uint16_t i) {
  if (msm_type == 4 || msm_type == 5) {
    // 0 means under 32 ms; i >= 1 means at least 2^(i+4) ms, and the indicator moves on when
    // the lock time doubles.
    if (i == 0) return {32, 0};
    if (i > 15) return {0, 0};
    // Indicator 5 gives 1 << 9, so both step and minimum are 512 ms.
    const std::int64_t t = std::int64_t{1} << (i + 4);
    return {t, t};
  }
  if (i < 64) return {1, i};
  if (i <= 704) {
    // Indicator 100 gives b = 2, step 4 and minimum 4 * (100 - 64) = 144 ms.
    const int b = i / 32 - 1;
    const std::int64_t step = std::int64_t{1} << b;
    return {step, step * (i - 32 * b)};
  }
  return {0, 0};
}

int LockTracker::Judge(std::uint32_t key, std::int64_t epoch_ms, std::int64_t msm_type,
                       std::uint16_t indicator) const {
  const auto it = seen_.find(key);
  if (it == seen_.end()) return kLliLost;
  const LockTime p = it->second.lock;
  const LockTime t = LockTimeOf(msm_type, indicator);
  const std::int64_t dt = epoch_ms - it->second.epoch_ms;
  // After a sighting at 512 ms, 512 again is lost from 512 ms on, and 1024 only beyond 1024 ms.
  const bool lost = t.min < p.min || (t.min == p.min && dt >= p.step) ||
                    (t.min > p.min && dt > t.min);
  return lost ? kLliLost : 0;
}

void LockTracker::Remember(std::uint32_t key, std::int64_t epoch_ms, std::int64_t msm_type,
                           std::uint16_t indicator) {
  seen_[key] = {epoch_ms, LockTimeOf(msm_type, indicator)};
}

}  // namespace rtcm
