#include "rinex/obs_batch_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/files.h"
#include "foundation/text.h"
#include "gnss/rinex_obs_header.h"
#include "gnss/rinex_obs_writer.h"
#include "gnss/vocabulary.h"
#include "rtcm/msm_raw_header.h"
#include "rtcm/rtcm3_raw_buf.h"
#include "rtcm/station.h"
#include "runtime/logger.h"

namespace rinex {
namespace {

constexpr std::uint8_t kGloDayNotGiven = 7;
constexpr std::int64_t kDayMs = 86400000;

bool DayNotGiven(const rtcm::RtcmMsm& msg) {
  return msg.Sys == gnss::kSysGLO && msg.Header.DOW == kGloDayNotGiven;
}

}  // namespace

void AppendRinexEpochLine(std::string& out, const foundation::Time& t, std::int64_t sats) {
  const foundation::Time u = t.UTC();
  fmt::format_to(std::back_inserter(out), "> {:04d} {:02d} {:02d} {:02d} {:02d} {:02d}.{:07d}  0{:3d}\n",
                 u.Year(), u.Month(), u.Day(), u.Hour(), u.Minute(), u.Second(),
                 u.Nanosecond() / 100, sats);
}

GnssRinexObs3xWriter::GnssRinexObs3xWriter() : Id(foundation::RandKeyString(4)) {}

void GnssRinexObs3xWriter::OnRecvGnssDataRec(const rtcm::GnssRtcmData& rec) {
  if (rec.TypeId == 5) {
    if (auto sta = rec.DataAs<rtcm::GnssStation>()) approxXyz_ = sta->Pos;
    return;
  }
  if (rec.TypeId != 2) return;
  auto msg = rec.DataAs<rtcm::RtcmMsm>();
  if (!msg) return;
  msg->MsmTime = rec.RtcmTime;
  const std::int64_t ms = msg->MsmTime.UnixNano() / 1000000;
  if (DayNotGiven(*msg)) {
    clock_.AddUndated(ms, (ms % kDayMs + kDayMs) % kDayMs);
  } else {
    clock_.Add(ms);
  }
  held_.push_back(std::move(msg));
  Release();
}

void GnssRinexObs3xWriter::Release() {
  if (clock_.Judged() == 0) return;
  const bool start = !started_;
  started_ = true;
  const auto out =
      clock_.Release(held_, [this, start](auto& msg) { TakeJudged(msg, start); });
  if (start) {
    // With no message of its own date the stream is GLONASS alone, which was placed by a stray
    // that came before it: it is placed as GLONASS alone is, by the reference.
    std::optional<foundation::Time> chain;
    if (out.strays > 0 && !NoDayRef.IsZero()) chain = NoDayRef;
    for (auto& msg : std::exchange(lead_, {})) {
      if (chain) {
        msg->MsmTime = msg->Header.DecodeTime(*chain);
        chain = msg->MsmTime;
      }
      lastTaken_ = msg->MsmTime;
      Take(std::move(msg));
    }
    // Messages without their day were placed anew: the stream's time is theirs.
    if (!lastTaken_.IsZero()) clock_.Placed(lastTaken_.UnixNano() / 1000000);
  }
  if (out.strays > 0) DropFar(out.strays, (*out.first_stray)->MsmTime);
}

void GnssRinexObs3xWriter::TakeJudged(std::shared_ptr<rtcm::RtcmMsm>& msg, bool start) {
  // A message without its day was placed by the stream's time as it came, or by the message
  // before it, which may have been a stray: it is placed again by the stream's.
  if (DayNotGiven(*msg)) {
    if (start && lastTaken_.IsZero()) {
      lead_.push_back(std::move(msg));
      return;
    }
    if (!lastTaken_.IsZero()) msg->MsmTime = msg->Header.DecodeTime(lastTaken_);
  } else {
    // The stream's first with its date places those before it, each the next.
    foundation::Time by = msg->MsmTime;
    for (auto& m : std::exchange(lead_, {})) {
      m->MsmTime = m->Header.DecodeTime(by);
      by = m->MsmTime;
      Take(std::move(m));
    }
  }
  lastTaken_ = msg->MsmTime;
  Take(std::move(msg));
}

void GnssRinexObs3xWriter::Take(std::shared_ptr<rtcm::RtcmMsm> msg) {
  const foundation::Time t = msg->MsmTime;
  if (msg->Header.SigN == 0) {
    obsCache_.push_back(std::move(msg));
    return;
  }
  if (windowOpen_) {
    if (signstartT_.IsZero()) signstartT_ = t;
    // Strays never come here: a time a window or more from its start is the stream gone on
    // (a jump), which closes the window as time going on does.
    const std::int64_t from_start = foundation::SecondOf(signstartT_, t);
    if (from_start > -kSignalWindowSecs && from_start < kSignalWindowSecs) {
      if (rtcm::CheckAddMsmHeader(rinexHeader_, msg->Header)) signHeadstr_.clear();
      NoteGloSlots(*msg);
      streamT_ = t;
      obsCache_.push_back(std::move(msg));
      return;
    }
    windowOpen_ = false;
  }
  CheckPostCache();
  Process(msg);
}

std::uint64_t GnssRinexObs3xWriter::NoteGloSlots(const rtcm::RtcmMsm& msg) {
  if (msg.Sys != 2) return 0;
  std::uint64_t slots = 0;
  for (std::size_t i = 0; i < msg.Header.SatN; ++i) {
    const int slot = msg.Header.Sats[i];
    if (slot >= 1 && slot <= 64) slots |= std::uint64_t{1} << (slot - 1);
  }
  gloSlots_ |= slots;
  return slots;
}

void GnssRinexObs3xWriter::DropFar(std::size_t n, const foundation::Time& t) {
  // One line a minute of stream time at most: a broken clock in the stream sends many.
  if (!lastFarLogT_.IsZero() && std::llabs(foundation::SecondOf(lastFarLogT_, t)) < 60) return;
  lastFarLogT_ = t;
  runtime::Log()->WarnTypef("RINEX", "[%s]:信号窗口外的电文已丢弃:%d, 时间:%s, 共%d", MountPoint,
                            n, foundation::DateTimeString(t), clock_.Strays());
}

void GnssRinexObs3xWriter::CheckPostCache() {
  auto held = std::move(obsCache_);
  obsCache_.clear();
  for (const auto& m : held) Process(m);
}

void GnssRinexObs3xWriter::Process(const std::shared_ptr<rtcm::RtcmMsm>& msg) {
  if (signHeadstr_.empty()) signHeadstr_ = rinexHeader_.PrintSignHeader();
  if (const std::string warn = msg->ProcObs(); !warn.empty()) {
    const foundation::Time c = currTime_.UTC();
    runtime::Log()->WarnTypef("RINEX", "[%s][%s]:%s", MountPoint,
                              fmt::format("{} {} {} {} {} {}", c.Year(), c.Month(), c.Day(),
                                          c.Hour(), c.Minute(), c.Second()),
                              warn);
  }
  const std::uint64_t slots = NoteGloSlots(*msg);
  if (!(msg->MsmTime == currTime_)) WriteEpoch();
  epochGloSlots_ |= slots;
  currTime_ = msg->MsmTime;
  streamT_ = currTime_;
  if (auto st = obsList_.AddMsm(*msg); !st) {
    runtime::Log()->WarnTypef("RINEX", "[%s]:%s", MountPoint, st.error().text);
  }
  epochMsgs_.push_back(msg);
  ++bodyCnt_;
  if (msg->Header.Sync == 0) WriteEpoch();
}

void GnssRinexObs3xWriter::StartFile(const std::string& name) {
  lastFileName_ = name;
  // A name met before in this conversion (a pattern coarser than the data's gaps, or times
  // going back) is appended to: emptying it would lose the epochs written there.
  if (!startedFiles_.insert(name).second) return;
  (void)foundation::ForceCreateFilePath(name);
  gnss::RinexObsHeaderInfo info;
  info.program = gnss::kRinexProgram;
  info.run_by = kRinexRunByText;
  info.created = foundation::Now();
  info.first_obs = currTime_;
  info.sign_lines = signHeadstr_;
  for (std::uint8_t sys : gnss::kHeaderSysOrder) {
    if (!rinexHeader_.List(sys)->empty()) info.systems.push_back(sys);
  }
  info.approx_xyz = approxXyz_;
  info.glo_slots = gloSlots_;
  headers_[name].info = info;
  if (auto r = foundation::NewFileData(name, gnss::RinexObsHeaderText(info)); !r.ok()) {
    ++failedHeaders_;
    runtime::Log()->Errf("写入出现异常:%s, 文件:%s", r.status.error().text, name);
  }
}

void GnssRinexObs3xWriter::WriteEpoch() {
  if (bodyCnt_ == 0) return;
  bodyCnt_ = 0;
  const std::uint64_t glo_slots = std::exchange(epochGloSlots_, 0);
  const foundation::Time start = currTime_.IsZero() ? foundation::Now() : currTime_;
  const std::string name = foundation::ParseTimeFmt(Filefmt, start);
  if (!order_.Admit(MountPoint, name, currTime_, std::exchange(epochMsgs_, {}))) {
    obsList_.Reset();
    return;
  }
  text_.clear();
  AppendRinexEpochLine(text_, currTime_, 0);
  const std::size_t head = text_.size();
  const std::int64_t n = obsList_.WriteRinex3String(rinexHeader_, text_);
  obsList_.Save2Pre();
  obsList_.Reset();
  if (n == 0) return;
  // The count goes into the three columns before the line feed.
  const std::string count = fmt::format("{:3d}", n);
  text_.replace(head - 4, 3, count);
  if (name != lastFileName_) {
    // What did not reach the file it belongs to cannot go to another.
    if (!outPending_.empty()) {
      ++droppedEpochs_;
      outPending_.clear();
    }
    out_.Close();
    StartFile(name);
  }
  headers_[lastFileName_].body_glo_slots |= glo_slots;
  if (!out_.IsOpen() && !out_.Open(lastFileName_)) {
    const int err = errno;
    ++droppedEpochs_;
    runtime::Log()->Errf("写入出现异常:%s, 文件:%s", std::strerror(err), lastFileName_);
    return;
  }
  // The rest of an epoch cut short before goes first: the file gets each byte once.
  outPending_ += text_;
  std::size_t done = 0;
  if (auto st = out_.Drain(outPending_, done); !st) {
    out_.Close();
    if (outPending_.size() >= text_.size()) {
      // None of this epoch was written: it is dropped, and only the rest of a cut epoch waits.
      outPending_.resize(outPending_.size() - text_.size());
      ++droppedEpochs_;
    }
    runtime::Log()->Errf("写入出现异常:%s, 文件:%s", st.error().text, lastFileName_);
    return;
  }
  ++writtenEpochs_;
}

void GnssRinexObs3xWriter::Stop() {
  // What is held is judged as it stands: no epoch will come to tell.
  clock_.Settle();
  Release();
  CheckPostCache();
  WriteEpoch();
  bodyCnt_ = 0;
  if (!outPending_.empty() && (out_.IsOpen() || out_.Open(lastFileName_))) {
    std::size_t done = 0;
    (void)out_.Drain(outPending_, done);
  }
  out_.Close();
  RewriteGloSlotHeaders();
}

void GnssRinexObs3xWriter::RewriteGloSlotHeaders() {
  for (auto& [name, rec] : std::exchange(headers_, {})) {
    if ((rec.body_glo_slots & ~rec.info.glo_slots) == 0) continue;
    rec.info.glo_slots |= rec.body_glo_slots;
    auto text = foundation::ReadFile(name);
    const std::string_view end_label = "END OF HEADER\n";
    const std::size_t end = text ? text->find(end_label) : std::string::npos;
    if (end == std::string::npos) continue;  // the header never reached the file: counted then
    std::string whole = gnss::RinexObsHeaderText(rec.info);
    whole.append(*text, end + end_label.size());
    // Written aside and renamed over the file, so that it is never seen half written.
    const std::string aside = name + ".hdr";
    if (auto r = foundation::NewFileData(aside, whole); !r.ok()) {
      ++failedHeaders_;
      runtime::Log()->Errf("写入出现异常:%s, 文件:%s", r.status.error().text, aside);
      std::remove(aside.c_str());
      continue;
    }
    if (std::rename(aside.c_str(), name.c_str()) != 0) {
      ++failedHeaders_;
      runtime::Log()->Errf("写入出现异常:%s, 文件:%s", std::strerror(errno), name);
      std::remove(aside.c_str());
    }
  }
}

foundation::Time RtcmBuf2ObsFile(std::span<const std::uint8_t> data, const std::string& pattern,
                                 const foundation::Time& ref) {
  GnssRinexObs3xWriter writer;
  writer.Filefmt = pattern;
  const foundation::Time first = FeedRtcmBuf(writer, data, ref);
  writer.Stop();
  return first;
}

foundation::Time FeedRtcmBuf(GnssRinexObs3xWriter& writer, std::span<const std::uint8_t> data,
                             const foundation::Time& ref) {
  rtcm::Rtcm3RawBuf framer("");
  framer.OutputWarning = true;
  foundation::Time first;
  foundation::Time reference = ref;
  // A GLONASS message without its day is placed in the day nearest the reference, which is a
  // day off when the reference lies 12 h or more from the data (an upload converted long
  // after it was recorded). Such messages wait for the stream's first GPS-scale time, which
  // the reference places within half a week, and are placed by it.
  bool scale_known = false;
  if (writer.NoDayRef.IsZero()) writer.NoDayRef = ref;
  std::vector<std::shared_ptr<rtcm::RtcmMsm>> no_day;
  const auto send = [&](const std::shared_ptr<rtcm::RtcmMsm>& msg, const foundation::Time& t) {
    if (first.IsZero()) first = t;
    rtcm::GnssRtcmData rec;
    rec.MsgId = msg->Header.MsgId;
    rec.TypeId = 2;
    rec.Sys = msg->Sys;
    rec.RtcmTime = t;
    rec.Data = msg;
    writer.OnRecvGnssDataRec(rec);
  };
  const auto send_no_day = [&](const foundation::Time& by) {
    for (const auto& m : no_day) {
      reference = m->Header.DecodeTime(by);
      send(m, reference);
    }
    no_day.clear();
  };
  framer.OnRtcmBuf = [&](const rtcm::FrameBlock& frame) {
    const std::span<const std::uint8_t> bytes = frame.Bytes();
    if (bytes.size() < 6) return;
    const unsigned msg_id = (unsigned{bytes[3]} << 4) | (bytes[4] >> 4);
    if (msg_id == 1005 || msg_id == 1006) {
      auto sta = std::make_shared<rtcm::GnssStation>();
      if (rtcm::DecodeRtcm1005V1(*sta, bytes, 24) < 0) return;
      rtcm::GnssRtcmData rec;
      rec.MsgId = static_cast<int>(msg_id);
      rec.TypeId = 5;
      rec.Data = sta;
      writer.OnRecvGnssDataRec(rec);
      return;
    }
    auto r = rtcm::DecodeRtcmMsm(bytes, 24);
    if (!r.msg || r.result < 0) return;
    const bool day_unknown = r.msg->Sys == gnss::kSysGLO && r.msg->Header.DOW == kGloDayNotGiven;
    if (day_unknown && !scale_known) {
      no_day.push_back(std::move(r.msg));
      // A stream of GLONASS alone has nothing better than the reference; a window of it is
      // enough to tell, and from then on each message is placed by the one before.
      const std::int64_t span =
          (no_day.back()->Header.TOD - no_day.front()->Header.TOD + kDayMs) % kDayMs;
      if (span >= kSignalWindowSecs * 1000 || no_day.size() >= rtcm::kMaxGloNoDayHeld) {
        scale_known = true;
        send_no_day(reference);
      }
      return;
    }
    // Without its day a message is placed by the stream's time, never by a stray's.
    const foundation::Time by =
        day_unknown && !writer.StreamTime().IsZero() ? writer.StreamTime() : reference;
    const foundation::Time t = r.msg->Header.DecodeTime(by);
    if (!day_unknown) {
      scale_known = true;
      send_no_day(t);
    }
    reference = t;
    send(r.msg, t);
  };
  framer.InputBlockBuf(data);
  send_no_day(reference);
  return first;
}

}  // namespace rinex
