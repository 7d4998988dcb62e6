/*
 * Gathers decoded MSM messages into an epoch and turns it into RINEX lines, signal-strength texts,
 * counts and a binary snapshot that can be read back. InputMsm decides where one epoch ends and
 * the next begins, AddObs files each accepted message under its system number, and the finished
 * epoch moves to the callback. The writers walk the per-system lists in fixed system orders; the
 * RINEX lines and the loss-of-lock digits both go through Merged, which picks one source message
 * per satellite and signal. JudgeLossOfLock has to run before WriteRinex3String if digits are to
 * appear, since the writer only looks up what was stored.
 */
#include "rtcm/msm_epoch.h"

#include <algorithm>
#include <array>
#include <set>
#include <sstream>

#include "foundation/files.h"
#include "foundation/gofmt.h"
#include "gnss/gnss_time.h"
#include "gnss/vocabulary.h"
#include "rtcm/epoch_rinex_obs.h"
#include "rtcm/log_gate.h"
#include "runtime/logger.h"

namespace rtcm {
namespace {

// Shared by Foreach, the loss-of-lock pass and the RINEX writer. System 4 is not listed, so SBAS
// messages also stay out of the snapshot and of the satellite list, which are built on Foreach.
constexpr std::uint8_t kVisitOrder[] = {6, 1, 3, 2, 5};

// The result points into the caller's header and lives only as long as it does; null means the
// system has no column list at all.
const std::vector<std::uint8_t>* Columns(const gnss::RinexHeader& h, std::uint8_t sys) {
  switch (sys) {
    case 6: return &h.CHeader;
    case 1: return &h.GHeader;
    case 3: return &h.EHeader;
    case 2: return &h.GloHeader;
    case 5: return &h.JHeader;
    default: return nullptr;
  }
}

// These three orders drive the strength texts and leave out both 4 and 5, so QZSS is missing there
// although Foreach visits it.
constexpr std::uint8_t kStringOrder[] = {6, 1, 2, 3};
constexpr std::uint8_t kSnrOrder[] = {6, 1, 3, 2};
constexpr std::uint8_t kStatOrder[] = {6, 1, 2, 3};
constexpr const char* kSysNames[] = {"", "GPS", "GLONASS", "GALILEO", "SBAS", "QZSS", "BeiDou"};

const char* SysName(std::uint8_t sys) { return sys < std::size(kSysNames) ? kSysNames[sys] : ""; }

// Distinct signal ids of the messages, first appearance first.
std::vector<std::uint8_t> SignalIds(const std::vector<RtcmMsmEpoch::MsgPtr>& msgs) {
  std::vector<std::uint8_t> ids;
  for (const auto& m : msgs) {
    for (std::size_t k = 0; k < m->Header.SigN; ++k) {
      const std::uint8_t id = m->Header.Sigs[k];
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  }
  return ids;
}

// Appends the low `bytes` bytes of v, highest first: 300 in two bytes is shifted by 8 and then by
// 0, giving 0x01 0x2C. Higher bits are dropped silently, so the caller checks the range.
void PutBE(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// The first message gives the epoch its TOW and time, and later ones do not change them. RawBuf
// must already be filled, because its size is added to the byte total that InputMsm checks against
// its cap.
RtcmMsm& RtcmMsmEpoch::AddObs(const MsgPtr& msg) {
  if (n_ == 0) {
    TOW = msg->Header.TOW;
    EpochTime = msg->MsmTime;
  }
  lst_[msg->Sys].push_back(msg);
  ++n_;
  bytes_ += msg->RawBuf.size();
  return *msg;
}

// Compares masks only, not observation values, so the next epoch of an unchanged sky counts as a
// repeat. The counts are compared before the lists, which lets std::equal walk the other message's
// lists over the same length.
bool RtcmMsmEpoch::HoldsRepeatOf(const RtcmMsm& msg) const {
  const auto it = lst_.find(msg.Sys);
  if (it == lst_.end()) return false;
  const RtcmMsmHeader& h = msg.Header;
  const auto same = [&h](const RtcmMsmHeader& o) {
    return o.MsgId == h.MsgId && o.SatN == h.SatN && o.SigN == h.SigN && o.CellN == h.CellN &&
           std::equal(h.Sats.begin(), h.Sats.begin() + h.SatN, o.Sats.begin()) &&
           std::equal(h.Sigs.begin(), h.Sigs.begin() + h.SigN, o.Sigs.begin()) &&
           o.CellMask == h.CellMask;
  };
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const MsgPtr& m) { return same(m->Header); });
}

std::int64_t RtcmMsmEpoch::Foreach(const Visitor& visit) const {
  std::int64_t calls = 0;
  for (std::uint8_t sys : kVisitOrder) {
    const auto it = lst_.find(sys);
    if (it == lst_.end()) continue;
    for (const auto& m : it->second) {
      visit(sys, m);
      ++calls;
    }
  }
  return calls;
}

// The returned cells hold plain pointers to messages owned by lst_, so they are good only while
// the epoch keeps those messages.
std::vector<RtcmMsmEpoch::SatCells> RtcmMsmEpoch::Merged(std::uint8_t sys) const {
  std::vector<SatCells> out;
  const auto it = lst_.find(sys);
  if (it == lst_.end()) return out;
  // Maps a satellite number to its position in `out`, with -1 for not seen yet; this keeps the
  // order of first appearance without searching.
  std::array<int, 65> at{};
  at.fill(-1);
  for (const auto& m : it->second) {
    for (std::size_t i = 0; i < m->Header.SatN && i < m->ObsV.size(); ++i) {
      const std::uint8_t sat = m->Header.Sats[i];
      int& pos = at[std::min<std::size_t>(sat, 64)];
      if (pos < 0) {
        pos = static_cast<int>(out.size());
        out.push_back({.sat = sat});
      }
      // Taken after the push_back above, which may move the elements and would leave an earlier
      // reference dangling.
      SatCells& rec = out[static_cast<std::size_t>(pos)];
      const Obs& o = m->ObsV[i];
      for (std::size_t k = 0; k < m->Header.SigN; ++k) {
        const std::uint8_t id = m->Header.Sigs[k];
        // A cell is accepted only if all four value arrays reach it, so users of the result may
        // index Snr, PseV, L and Doppler unchecked. LTI and HalfC are not covered and need their
        // own size checks.
        if (id < 1 || id > 32 || k >= o.Snr.size() || k >= o.PseV.size() || k >= o.L.size() ||
            k >= o.Doppler.size()) {
          continue;
        }
        CellRef& c = rec.by_id[id];
        // The strict comparison keeps the first of equals: MSM4 followed by MSM7 switches to the
        // MSM7 cell, while MSM7 followed by MSM4, or a second MSM7, changes nothing.
        if (c.msg == nullptr || c.msg->MsmType < m->MsmType) c = {m.get(), i, k};
      }
    }
  }
  return out;
}

void RtcmMsmEpoch::JudgeLossOfLock(LockTracker& locks) {
  // Starts an empty table, dropping digits of an earlier call. From here on the epoch counts as
  // judged, even if no phase gets an entry.
  lli_.emplace();
  const std::int64_t epoch_ms = EpochTime.UnixNano() / 1'000'000;
  for (std::uint8_t sys : kVisitOrder) {
    for (const SatCells& rec : Merged(sys)) {
      for (std::uint8_t id = 1; id <= 32; ++id) {
        const CellRef& c = rec.by_id[id];
        if (c.msg == nullptr) continue;
        const Obs& o = c.msg->ObsV[c.sat];
        // A phase without a lock indicator has nothing to be judged by.
        if (o.L[c.sig] == 0 || c.sig >= o.LTI.size()) continue;
        // The key joins system, satellite and signal; WriteRinex3String must build it the same way
        // to find the digit.
        const std::uint32_t key = LockTracker::Key(sys, rec.sat, id);
        const std::uint16_t lock = o.LTI[c.sig];
        const bool half = c.sig < o.HalfC.size() && o.HalfC[c.sig] == 1;
        (*lli_)[key] = static_cast<std::uint8_t>(
            locks.Judge(key, epoch_ms, c.msg->MsmType, lock) | (half ? kLliHalfCycle : 0));
        // Must follow Judge: remembering first would compare the phase with itself and hide a loss
        // of lock.
        locks.Remember(key, epoch_ms, c.msg->MsmType, lock);
      }
    }
  }
}

// Appends to `out` without clearing it, so a caller can put its epoch line there first.
std::int64_t RtcmMsmEpoch::WriteRinex3String(const gnss::RinexHeader& header,
                                             std::string& out) const {
  std::int64_t lines = 0;
  for (std::uint8_t sys : kVisitOrder) {
    const auto* cols = Columns(header, sys);
    // A system the file's header declares no observation types for has no record: a line of
    // its satellite would name a system the file does not hold and carry nothing.
    if (cols == nullptr || cols->empty()) continue;
    for (const SatCells& rec : Merged(sys)) {
      out += gnss::GetPrnStrCode(rec.sat, sys);
      out += ' ';
      for (std::uint8_t id : *cols) {
        // A column id outside 1..32 is treated like a signal nobody carries, which also keeps the
        // index inside by_id.
        const CellRef* c =
            id >= 1 && id <= 32 && rec.by_id[id].msg != nullptr ? &rec.by_id[id] : nullptr;
        if (c == nullptr) {
          out.append(64, ' ');  // four absent values
          continue;
        }
        const Obs& o = c->msg->ObsV[c->sat];
        const std::size_t k = c->sig;
        char digit = ' ';
        // The digit stays blank for a zero phase, for an epoch that was not judged and for a phase
        // without a lock indicator. A judged phase with nothing to report shows '0', not a blank.
        if (o.L[k] != 0 && lli_) {
          const auto it = lli_->find(LockTracker::Key(sys, rec.sat, id));
          if (it != lli_->end()) digit = static_cast<char>('0' + it->second);
        }
        AppendSignalObs(out, 13, o.PseV[k], o.L[k], digit, o.Doppler[k], o.Snr[k]);
      }
      out += '\n';
      ++lines;
    }
  }
  return lines;
}

std::pair<std::int64_t, std::string> RtcmMsmEpoch::ToRinex3String(
    const gnss::RinexHeader& header) const {
  std::string text;
  const std::int64_t n = WriteRinex3String(header, text);
  return {n, std::move(text)};
}

// The set removes satellites repeated across messages and gives the byte order.
std::string RtcmMsmEpoch::SatIDList() const {
  std::set<std::string> ids;
  Foreach([&](std::uint8_t sys, const MsgPtr& m) {
    for (std::size_t i = 0; i < m->Header.SatN; ++i) {
      ids.insert(gnss::GetPrnStrCode(m->Header.Sats[i], sys));
    }
  });
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ',';
    out += id;
  }
  return out;
}

std::string RtcmMsmEpoch::ToBNCString(std::string_view prefix) const {
  const auto gt = gnss::ToGPSTime(EpochTime);
  // The line labels the delay "ms", so it is printed in milliseconds.
  std::ostringstream out;
  // The header line includes the current local time, so two calls on the same epoch give different
  // text.
  out << foundation::Sprintf("> %d %.7f %.2f ms %s\n", gt.week, gt.sow,
                             gnss::GpsTimeDelaySecs(EpochTime) * 1000.0, foundation::NowString());
  Foreach([&](std::uint8_t, const MsgPtr& m) { m->ToBNCString(prefix, out); });
  return std::move(out).str();
}

std::string RtcmMsmEpoch::String() const {
  std::string out;
  for (std::uint8_t sys : kStringOrder) {
    const auto it = lst_.find(sys);
    if (it == lst_.end()) continue;
    for (const auto& m : it->second) m->WriteBrandSNR(out);
  }
  return out;
}

std::string RtcmMsmEpoch::ToSNRString() const {
  std::string out;
  for (std::uint8_t sys : kSnrOrder) {
    const auto it = lst_.find(sys);
    if (it == lst_.end()) continue;
    for (const auto& m : it->second) m->WriteBrandSNR(out);
  }
  return out;
}

std::string RtcmMsmEpoch::ToSimpleSNRString() const {
  std::string out;
  for (std::uint8_t sys : kSnrOrder) {
    const auto it = lst_.find(sys);
    if (it == lst_.end() || it->second.empty()) continue;
    // The ids are collected over all messages of the system and passed to each one, so that the
    // rows refer to the same signal list as the heading.
    const auto ids = SignalIds(it->second);
    out += SysName(sys);
    out += ';';
    for (std::size_t n = 0; n < ids.size(); ++n) {
      if (n > 0) out += ',';
      out += gnss::SigiBrandID(sys, ids[n]);
    }
    out += ';';
    for (const auto& m : it->second) m->WriteSimpleSNREx(out, ids);
    out += '\n';
  }
  return out;
}

std::string RtcmMsmEpoch::ToJSONSNRString() const {
  std::string out;
  for (std::uint8_t sys : kSnrOrder) {
    const auto it = lst_.find(sys);
    if (it == lst_.end() || it->second.empty()) continue;
    // The outer brace opens with the first system that has messages, and later systems get a comma
    // instead.
    out += out.empty() ? '{' : ',';
    const auto ids = SignalIds(it->second);
    SnrBySat table;
    for (const auto& m : it->second) m->WriteSNR2Map(table);
    out += foundation::Sprintf("\"%s\":{", SysName(sys));
    bool first_sat = true;
    for (const auto& [sat, sigs] : table) {
      if (!first_sat) out += ',';
      first_sat = false;
      out += foundation::Sprintf("\"%s\":{", gnss::GetPrnStrCode(sat, sys));
      bool first_sig = true;
      for (std::uint8_t id : ids) {
        const auto s = sigs.find(id);
        // Only the signal is skipped; a satellite whose strengths are all zero still appears, with
        // an empty object.
        if (s == sigs.end() || s->second == 0) continue;
        if (!first_sig) out += ',';
        first_sig = false;
        out += foundation::Sprintf("\"%s\":\"%.2f\"", gnss::SigiBrandID(sys, id), s->second);
      }
      out += '}';
    }
    out += '}';
  }
  // Closes only what was opened, so an epoch with none of these systems gives an empty string, not
  // "{}".
  if (!out.empty()) out += '}';
  return out;
}

// Marks are kept per system and satellite, so a satellite that reaches the threshold in two
// messages counts once. It walks lst_ directly, not an order table.
std::int64_t RtcmMsmEpoch::StatSNRNum(double threshold) const {
  CountBySysSat marks;
  for (const auto& [sys, msgs] : lst_) {
    for (const auto& m : msgs) m->StatBySNR(marks, threshold);
  }
  std::int64_t n = 0;
  for (const auto& [sys, sats] : marks) n += static_cast<std::int64_t>(sats.size());
  return n;
}

std::string RtcmMsmEpoch::ToStatSNRString(double threshold) const {
  std::string out;
  for (std::uint8_t sys : kStatOrder) {
    const auto it = lst_.find(sys);
    if (it == lst_.end() || it->second.empty()) continue;
    CountBySysSat marks;
    for (const auto& m : it->second) m->StatBySNR(marks, threshold);
    // Indexing creates an empty entry when no satellite reached the threshold, so the system is
    // still printed, with 0.
    out += foundation::Sprintf("%s:%d\n", SysName(sys), marks[sys].size());
  }
  return out;
}

// Relies on Foreach delivering a system's messages one after another: a change of system closes
// the previous total. Satellites are summed per message, so 8 satellites split by signal over two
// messages show as "16 2".
std::string RtcmMsmEpoch::SatNumString() const {
  std::string out;
  int cur = -1;
  std::int64_t sats = 0;
  std::int64_t msgs = 0;
  const auto flush = [&] {
    out += foundation::Sprintf("%s:%d %d; ", std::string(1, gnss::SysLetter(
                                                 static_cast<std::uint8_t>(cur))),
                               sats, msgs);
  };
  Foreach([&](std::uint8_t sys, const MsgPtr& m) {
    if (cur != sys) {
      if (cur >= 0) flush();
      cur = sys;
      sats = 0;
      msgs = 0;
    }
    sats += m->Header.SatN;
    ++msgs;
  });
  // The last system has no successor to trigger its output, so it is written here; cur is still -1
  // if nothing was visited.
  if (cur >= 0 && sats > 0) flush();
  return out;
}

// Time is stored in whole seconds. Frames of 100 and 50 bytes give 8 + 1 + 2 + 100 + 2 + 50 = 163
// bytes.
void RtcmMsmEpoch::Save2Bytes(std::vector<std::uint8_t>& out) const {
  PutBE(out, static_cast<std::uint64_t>(EpochTime.Unix()), 8);
  // Frames are collected apart because the count precedes them and is known only after the visit.
  std::vector<std::uint8_t> body;
  std::size_t count = 0;
  Foreach([&](std::uint8_t, const MsgPtr& m) {
    // The count is one byte and a length two: frames past either limit cannot be recorded.
    if (m->RawBuf.empty() || m->RawBuf.size() > 0xFFFF || count == 255) return;
    PutBE(body, m->RawBuf.size(), 2);
    body.insert(body.end(), m->RawBuf.begin(), m->RawBuf.end());
    ++count;
  });
  // With no recordable frame the snapshot is the eight time bytes alone, without a count byte.
  if (count == 0) return;
  out.push_back(static_cast<std::uint8_t>(count));
  out.insert(out.end(), body.begin(), body.end());
}

foundation::Status RtcmMsmEpoch::SaveToFile(const std::string& file_name) const {
  std::vector<std::uint8_t> bytes;
  Save2Bytes(bytes);
  return foundation::NewFileData(file_name, bytes).status;
}

std::string RtcmMsmEpoch::SaveToHexString() const {
  std::vector<std::uint8_t> bytes;
  Save2Bytes(bytes);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Adds to whatever the epoch already holds; nothing is cleared first.
foundation::Status RtcmMsmEpoch::LoadFromBytes(std::span<const std::uint8_t> data) {
  std::size_t pos = 0;
  const auto take = [&](std::size_t n) -> foundation::Result<std::span<const std::uint8_t>> {
    // pos never passes data.size(), so the subtraction cannot wrap. A short read moves pos to the
    // end.
    if (data.size() - pos < n) {
      pos = data.size();
      return foundation::Fail("EOF");
    }
    auto s = data.subspan(pos, n);
    pos += n;
    return s;
  };
  const auto be = [](std::span<const std::uint8_t> s) {
    std::uint64_t v = 0;
    for (std::uint8_t b : s) v = v << 8 | b;
    return v;
  };
  auto t = take(8);
  if (!t) return foundation::Fail(t.error());
  EpochTime = foundation::Time::FromUnix(static_cast<std::int64_t>(be(*t)), 0,
                                         foundation::Zone::Local());
  auto cnt = take(1);
  if (!cnt) return foundation::Fail(cnt.error());
  // The counter is as wide as the count byte and still ends: with 255 frames it runs 0 to 254 and
  // stops on reaching 255.
  for (std::uint8_t i = 0; i < (*cnt)[0]; ++i) {
    auto len = take(2);
    if (!len) return foundation::Fail(len.error());
    auto frame = take(static_cast<std::size_t>(be(*len)));
    if (!frame) return foundation::Fail(frame.error());
    auto r = DecodeRtcmMsm(*frame, 24);
    if (!r.msg || r.result < 0) continue;
    // The snapshot's time serves as reference for the first frame. If the epoch was empty, AddObs
    // then replaces EpochTime with that message's time, which later frames are resolved against.
    r.msg->MsmTime = r.msg->Header.DecodeTime(EpochTime);
    r.msg->RawBuf.assign(frame->begin(), frame->end());
    r.msg->ProcObs();
    AddObs(r.msg);
  }
  return {};
}

// The held epoch is closed before the new message is added, so a message of another time never
// joins it. Ending an old epoch this way does not make the result true; only the new message's bit
// or the cap does.
bool RtcmMsmEpochInput::InputMsm(const RtcmMsmEpoch::MsgPtr& msg, const FilterFn& filter) {
  if (curr_ && ((!msg->MsmTime.IsZero() && !(msg->MsmTime == curr_->EpochTime)) ||
                curr_->HoldsRepeatOf(*msg))) {
    Finish();
  }
  if (!curr_) curr_ = std::make_unique<RtcmMsmEpoch>();
  if (!filter || filter()) curr_->AddObs(msg);
  if (msg->Header.Sync != 0) {
    // Checked after adding, so the 64th message itself ends the epoch, and the byte total may pass
    // the limit by the last frame: 65000 held plus 1000 gives 66000, above 65536.
    if (curr_->Count() < kMaxEpochMessages && curr_->Bytes() < kMaxEpochBytes) return false;
    ++capped_;
    // The gate limits only the log lines; capped_ has already been raised.
    if (AllowLogLine(DecodeLogGate(), "rtcm")) {
      runtime::Log()->Warnf("MSM历元超过上限(%d条, %d字节)仍未结束, 已强制结束, 累计:%d",
                            curr_->Count(), curr_->Bytes(), capped_);
    }
  }
  Finish();
  return true;
}

// curr_ is emptied before the callback runs, so a callback that calls back into this collector
// finds nothing held and cannot finish the same epoch twice. The callback owns the epoch; without
// a callback it is destroyed here.
void RtcmMsmEpochInput::Finish() {
  auto epoch = std::move(curr_);
  if (epoch && epoch->Count() > 0 && OnRtcmMsmEpochEnd) OnRtcmMsmEpochEnd(std::move(epoch));
}

// Differs from Finish in not checking Count, so an epoch whose messages were all refused by the
// filter still reaches the callback.
void RtcmMsmEpochInput::Close() {
  auto epoch = std::move(curr_);
  if (epoch && OnRtcmMsmEpochEnd) OnRtcmMsmEpochEnd(std::move(epoch));
}

}  // namespace rtcm
