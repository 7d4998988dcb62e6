/*
 * Merges the MSM messages of one epoch into one record per satellite and prints the records in
 * header column order. AddMsm fills ObsMap, WriteRinex3String reads it and asks the lock tracker
 * for the digit of each non-zero phase, and Save2Pre then remembers those phases. Writing has to
 * come before Save2Pre, which empties ObsMap and replaces the sightings the digits are judged
 * against. Map nodes travel from ObsMap to PreMap, then to spare_, and back into ObsMap.
 */
#include "rtcm/epoch_rinex_obs.h"

#include "foundation/gofmt.h"
#include "gnss/rinex_fields.h"
#include "gnss/vocabulary.h"
#include "rtcm/msm_signal.h"
#include "runtime/logger.h"

namespace rtcm {

RinexObs& EpochRinexObs::CheckGetPrnObs(const std::string& prn, std::uint8_t sys) {
  if (const auto it = ObsMap.find(prn); it != ObsMap.end()) return it->second;
  if (spare_.empty()) {
    RinexObs& rec = ObsMap[prn];
    rec.Prn = prn;
    rec.Sys = sys;
    return rec;
  }
  // A node outside the map may have its key changed, which a key inside the map may not. The fresh
  // RinexObs also clears Kind; a leftover 7 there would keep MSM4 values out of the new epoch.
  ObsNode node = std::move(spare_.back());
  spare_.pop_back();
  node.key() = prn;
  node.mapped() = RinexObs{};
  node.mapped().Prn = prn;
  node.mapped().Sys = sys;
  return ObsMap.insert(std::move(node)).position->second;
}

void EpochRinexObs::Recycle(std::map<std::string, RinexObs>& records) {
  while (!records.empty()) spare_.push_back(records.extract(records.begin()));
}

void EpochRinexObs::Reset() {
  Recycle(ObsMap);
  EpochTime = {};
}

foundation::Status EpochRinexObs::AddMsm(const RtcmMsm& msm) {
  TOW = static_cast<std::int64_t>(msm.Header.TOW);
  // Set by the first message only, so Reset has to run between epochs; otherwise the old time
  // stays and the lock judgement sees no time pass.
  if (EpochTime.IsZero()) {
    EpochTime = msm.MsmTime.IsZero() ? msm.Header.DecodeTime({}) : msm.MsmTime;
  }
  const auto kind = static_cast<std::uint8_t>(msm.MsmType);
  for (std::size_t i = 0; i < msm.Header.SatN; ++i) {
    const std::string prn = MsmPosPrnText(msm.Sys, msm.Header.Sats[i]);
    if (prn.ends_with("NN")) {
      runtime::Log()->Warnf("卫星号超出范围:sys:%d sat:%d", msm.Sys, msm.Header.Sats[i]);
      continue;
    }
    // Tested before CheckGetPrnObs so that a satellite without observations leaves no empty record
    // behind.
    if (i >= msm.ObsV.size()) {
      return foundation::Fail(
          foundation::Sprintf("prn:%s, sys:%d obs[%d] is nil!\r\n", prn, msm.Sys, i));
    }
    const Obs& o = msm.ObsV[i];
    RinexObs& rec = CheckGetPrnObs(prn, msm.Sys);
    rec.Sat = SatNoOfMsmPos(msm.Sys, msm.Header.Sats[i]);
    for (std::size_t j = 0; j < msm.Header.SigN; ++j) {
      const std::uint8_t id = msm.Header.Sigs[j];
      if (id < 1 || id > kRinexObsSlots) continue;
      if (j >= o.Snr.size() || j >= o.L.size() || j >= o.PseV.size() ||
          j >= o.Doppler.size() || j >= o.LTI.size() || j >= o.HalfC.size()) {
        return foundation::Fail(foundation::Sprintf(
            "prn:%s, sys:%d sign:%d MSM SNR[%d] is invalid! ", prn, msm.Sys, id, j));
      }
      const std::size_t s = id - 1u;
      // An equal type passes, so a repeated message replaces its earlier values. With MSM7 stored,
      // MSM4 is skipped (7 > 4); with MSM4 stored, MSM7 overwrites it.
      if (rec.Kind[s] > kind) continue;
      rec.Kind[s] = kind;
      rec.Snr[s] = o.Snr[j];
      rec.L[s] = o.L[j];
      rec.LokT[s] = o.LTI[j];
      rec.HalfC[s] = o.HalfC[j];
      rec.PseV[s] = o.PseV[j];
      rec.Dop[s] = o.Doppler[j];
    }
  }
  return {};
}

std::int64_t EpochRinexObs::EpochMs() const { return EpochTime.UnixNano() / 1'000'000; }

int EpochRinexObs::Lli(std::size_t slot, const RinexObs& cur) const {
  // The two bits are independent: lost lock together with an unresolved half cycle gives 3.
  const int half = cur.HalfC[slot] == 1 ? kLliHalfCycle : 0;
  return locks_.Judge(LockTracker::Key(cur.Sys, cur.Sat, static_cast<std::uint8_t>(slot + 1)),
                      EpochMs(), cur.Kind[slot], cur.LokT[slot]) |
         half;
}

std::int64_t EpochRinexObs::WriteRinex3String(const gnss::RinexHeader& header,
                                              std::string& out) const {
  std::int64_t n = 0;
  for (const auto& [prn, rec] : ObsMap) {
    const std::vector<std::uint8_t>* cols = nullptr;
    switch (prn[0]) {
      case 'C': cols = &header.CHeader; break;
      case 'G': cols = &header.GHeader; break;
      case 'R': cols = &header.GloHeader; break;
      case 'E': cols = &header.EHeader; break;
      case 'J': cols = &header.JHeader; break;
      default: break;
    }
    if (cols == nullptr) {
      // An SBAS satellite comes back every epoch: it is told once and then only counted.
      ++skipped_;
      if (warned_.insert(prn).second) runtime::Log()->Warnf("未知的卫星%s", prn);
      continue;
    }
    out += prn;
    for (std::uint8_t id : *cols) {
      if (id < 1 || id > kRinexObsSlots) {
        // Four observations of 16 columns each, left blank so that the signals after this one stay
        // in their columns.
        out.append(64, ' ');
        continue;
      }
      const std::size_t s = id - 1u;
      const char lli = rec.L[s] != 0 ? static_cast<char>('0' + Lli(s, rec)) : ' ';
      AppendSignalObs(out, 14, rec.PseV[s], rec.L[s], lli, rec.Dop[s], rec.Snr[s]);
    }
    out += '\n';
    ++n;
  }
  return n;
}

std::pair<std::int64_t, std::string> EpochRinexObs::ToRinex3String(
    const gnss::RinexHeader& header) const {
  std::string text;
  const std::int64_t n = WriteRinex3String(header, text);
  return {n, std::move(text)};
}

void EpochRinexObs::Save2Pre() {
  const std::int64_t ms = EpochMs();
  for (const auto& [prn, rec] : ObsMap) {
    for (std::size_t s = 0; s < kRinexObsSlots; ++s) {
      // A slot without a phase leaves its older sighting in the tracker untouched.
      if (rec.L[s] == 0 || rec.Kind[s] == 0) continue;
      locks_.Remember(LockTracker::Key(rec.Sys, rec.Sat, static_cast<std::uint8_t>(s + 1)), ms,
                      rec.Kind[s], rec.LokT[s]);
    }
  }
  // The older epoch's nodes are saved for reuse here, before the assignment below would free them.
  if (PreMap) Recycle(*PreMap);
  PreMap = std::move(ObsMap);
  // A moved-from map is valid but its content is unspecified, so it is emptied explicitly.
  ObsMap.clear();
  PreTOW = TOW;
}

void AppendSignalObs(std::string& out, int width, double psr, double phase, char lli,
                     double doppler, double snr) {
  // Width 14 gives a pad of 2: the digit plus one blank after the phase, two blanks elsewhere. The
  // width must be at most 15, or pad - 1 would wrap.
  const std::size_t pad = static_cast<std::size_t>(16 - width);
  gnss::AppendRinexFV(out, 3, width, psr);
  out.append(pad, ' ');
  gnss::AppendRinexFV(out, 3, width, phase);
  out += lli;
  out.append(pad - 1, ' ');
  gnss::AppendRinexFV(out, 3, width, doppler);
  out.append(pad, ' ');
  gnss::AppendRinexFV(out, 3, width, snr);
  out.append(pad, ' ');
}

bool CheckAddMsmHeader(gnss::RinexHeader& lists, const RtcmMsmHeader& header) {
  bool added = false;
  for (std::size_t j = 0; j < header.SigN && j < header.Sigs.size(); ++j) {
    if (lists.List(header.Sys) == nullptr) break;
    // The call stands left of || so that it runs for each id; the other way round, the first new
    // id would stop the rest from being added.
    added = lists.CheckAddSign(header.Sys, header.Sigs[j]) || added;
  }
  return added;
}

}  // namespace rtcm
