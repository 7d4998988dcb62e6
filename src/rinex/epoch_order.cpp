#include "rinex/epoch_order.h"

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
  for (std::size_t i = 0; i < a.ObsV.size(); ++i) {
    if (!SameObs(a.ObsV[i], b.ObsV[i])) return false;
  }
  return true;
}

bool SameMsgs(const EpochOrderCheck::Msgs& a, const EpochOrderCheck::Msgs& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && !SameValues(*a[i], *b[i])) return false;
  }
  return true;
}

}  // namespace

bool EpochOrderCheck::Admit(std::string_view mount, const foundation::Time& t, Msgs msgs) {
  if (have_ && t.Before(last_)) {
    ++backward_;
    runtime::Log()->WarnTypef("RINEX", "[%s]:历元时间倒退:%s, 上一历元:%s, 共%d", mount,
                              foundation::DateTimeString3(t), foundation::DateTimeString3(last_),
                              backward_);
  } else if (have_ && t.Equal(last_)) {
    ++repeated_;
    const bool exact = SameMsgs(msgs, lastMsgs_);
    if (exact) ++droppedRepeats_;
    runtime::Log()->WarnTypef("RINEX", "[%s]:历元时间重复:%s, %s, 共%d", mount,
                              foundation::DateTimeString3(t),
                              exact ? "内容相同,已丢弃" : "内容不同,照写", repeated_);
    if (exact) return false;
  }
  have_ = true;
  last_ = t;
  lastMsgs_ = std::move(msgs);
  return true;
}

}  // namespace rinex
