/*
 * Judges each epoch against the latest time recorded for its file: an earlier time is refused, an
 * equal one is compared by content with the epoch admitted last, and a later one or a new file
 * goes straight through. Only an admitted epoch changes the stored times and messages; a refused
 * one touches just a counter and the log, so the next epoch is still measured against what was
 * admitted.
 */
#include "rinex/epoch_order.h"

#include <algorithm>
#include <utility>

#include "runtime/logger.h"

namespace rinex {
namespace {

bool SameObs(const rtcm::Obs& a, const rtcm::Obs& b) {
  return a.Prn == b.Prn && a.PrnID == b.PrnID && a.PseV == b.PseV && a.PhaV == b.PhaV &&
         a.L == b.L && a.Doppler == b.Doppler && a.Snr == b.Snr && a.LTI == b.LTI &&
         a.HalfC == b.HalfC;
}

// Everything a record is written from: the decoded cells and, when worked out, the
// observations.
bool SameValues(const rtcm::RtcmMsm& a, const rtcm::RtcmMsm& b) {
  const rtcm::RtcmMsmHeader& ha = a.Header;
  const rtcm::RtcmMsmHeader& hb = b.Header;
  if (a.Sys != b.Sys || a.MsmType != b.MsmType || ha.MsgId != hb.MsgId || ha.StaId != hb.StaId ||
      ha.SatN != hb.SatN || ha.Sats != hb.Sats || ha.SigN != hb.SigN || ha.Sigs != hb.Sigs ||
      ha.CellN != hb.CellN || ha.CellMask != hb.CellMask) {
    return false;
  }
  if (a.RoughR != b.RoughR || a.Ex != b.Ex || a.PhaRate != b.PhaRate || a.PseRV != b.PseRV ||
      a.PhaV != b.PhaV || a.LokT != b.LokT || a.Half != b.Half || a.Cnr != b.Cnr ||
      a.PhaRR != b.PhaRR || a.PseOk != b.PseOk || a.PhaOk != b.PhaOk || a.RateOk != b.RateOk ||
      a.PhaRateOk != b.PhaRateOk || a.ObsV.size() != b.ObsV.size()) {
    return false;
  }
  // The sizes were found equal above, so one index serves both lists.
  for (std::size_t i = 0; i < a.ObsV.size(); ++i) {
    if (!SameObs(a.ObsV[i], b.ObsV[i])) return false;
  }
  return true;
}

// Messages are compared by position, so the same ones in another order count as different. A
// pointer shared by both lists settles its pair without a look at the values.
bool SameMsgs(const EpochOrderCheck::Msgs& a, const EpochOrderCheck::Msgs& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && !SameValues(*a[i], *b[i])) return false;
  }
  return true;
}

// How many written times are kept to tell an epoch sent again from a late one: a caster's
// replay goes back seconds, not hours.
constexpr std::size_t kWrittenKept = 3600;

}  // namespace

bool EpochOrderCheck::Admit(std::string_view mount, const std::string& file,
                            const foundation::Time& t, Msgs msgs) {
  const auto held = fileLast_.find(file);
  if (held != fileLast_.end() && t.Before(held->second)) {
    // The written times are pooled over all files, and searched only for an epoch that goes back.
    const bool resent = std::any_of(written_.begin(), written_.end(),
                                    [&t](const foundation::Time& w) { return w.Equal(t); });
    const std::int64_t n = resent ? ++resent_ : ++late_;
    runtime::Log()->WarnTypef("RINEX", "[%s]:历元时间倒退:%s, 上一历元:%s, %s, 共%d", mount,
                              foundation::DateTimeString3(t),
                              foundation::DateTimeString3(held->second),
                              resent ? "已写过,不再写" : "迟到,已丢弃", n);
    return false;
  }
  if (held != fileLast_.end() && t.Equal(held->second)) {
    ++repeated_;
    // Messages are kept for one epoch only, whatever its file. After 10:00 into A and 11:00 into
    // B, a second 10:00 for A counts as repeated but is written, since last_ is 11:00.
    const bool exact = have_ && t.Equal(last_) && SameMsgs(msgs, lastMsgs_);
    if (exact) ++droppedRepeats_;
    runtime::Log()->WarnTypef("RINEX", "[%s]:历元时间重复:%s, %s, 共%d", mount,
                              foundation::DateTimeString3(t),
                              exact ? "内容相同,已丢弃" : "内容不同,照写", repeated_);
    if (exact) return false;
  } else {
    // Times go in one by one, so testing for equality is enough to hold the limit.
    if (written_.size() == kWrittenKept) written_.pop_front();
    written_.push_back(t);
  }
  if (held == fileLast_.end()) {
    // Room is made before the new name goes in, so the new file can't be the one forgotten.
    if (fileLast_.size() >= filesKept_) {
      // The file holding the earliest epochs is the one an epoch is least likely to come for.
      fileLast_.erase(std::min_element(fileLast_.begin(), fileLast_.end(),
                                       [](const auto& a, const auto& b) {
                                         return a.second.Before(b.second);
                                       }));
    }
    fileLast_.emplace(file, t);
  } else {
    held->second = t;
  }
  have_ = true;
  last_ = t;
  lastMsgs_ = std::move(msgs);
  return true;
}

}  // namespace rinex
