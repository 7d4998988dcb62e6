#include "rinex/obs_batch_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/files.h"
#include "foundation/text.h"
#include "gnss/rinex_obs_header.h"
#include "gnss/rinex_obs_writer.h"
#include "rtcm/rtcm3_raw_buf.h"
#include "rtcm/station.h"
#include "runtime/logger.h"

namespace rinex {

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
  const foundation::Time& t = msg->MsmTime;
  if (msg->Header.SigN == 0) {
    obsCache_.push_back(std::move(msg));
    return;
  }
  if (windowOpen_) {
    if (signstartT_.IsZero()) signstartT_ = t;
    if (foundation::SecondOf(signstartT_, t) < kSignalWindowSecs) {
      if (rtcm::CheckAddMsmHeader(rinexHeader_, msg->Header)) signHeadstr_.clear();
      obsCache_.push_back(std::move(msg));
      return;
    }
    windowOpen_ = false;
  }
  CheckPostCache();
  Process(msg);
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
  if (msg->Sys == 2) {
    for (std::size_t i = 0; i < msg->Header.SatN; ++i) {
      const int slot = msg->Header.Sats[i];
      if (slot >= 1 && slot <= 64) gloSlots_ |= std::uint64_t{1} << (slot - 1);
    }
  }
  if (!(msg->MsmTime == currTime_)) WriteEpoch();
  currTime_ = msg->MsmTime;
  if (auto st = obsList_.AddMsm(*msg); !st) {
    runtime::Log()->WarnTypef("RINEX", "[%s]:%s", MountPoint, st.error().text);
  }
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
  if (auto r = foundation::NewFileData(name, gnss::RinexObsHeaderText(info)); !r.ok()) {
    ++failedHeaders_;
    runtime::Log()->Errf("写入出现异常:%s, 文件:%s", r.status.error().text, name);
  }
}

void GnssRinexObs3xWriter::WriteEpoch() {
  if (bodyCnt_ == 0) return;
  bodyCnt_ = 0;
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
  const foundation::Time start = currTime_.IsZero() ? foundation::Now() : currTime_;
  const std::string name = foundation::ParseTimeFmt(Filefmt, start);
  if (name != lastFileName_) {
    out_.Close();
    StartFile(name);
  }
  if ((!out_.IsOpen() && !out_.Open(lastFileName_)) || !out_.Write(text_)) {
    const int err = errno;
    out_.Close();
    ++droppedEpochs_;
    runtime::Log()->Errf("写入出现异常:%s, 文件:%s", std::strerror(err), lastFileName_);
    return;
  }
  ++writtenEpochs_;
}

void GnssRinexObs3xWriter::Stop() {
  CheckPostCache();
  WriteEpoch();
  bodyCnt_ = 0;
  out_.Close();
}

bool GnssRinexObs3xWriter::AppendFd::Open(const std::string& name) {
  Close();
  fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  return fd_ >= 0;
}

void GnssRinexObs3xWriter::AppendFd::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool GnssRinexObs3xWriter::AppendFd::Write(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

foundation::Time RtcmBuf2ObsFile(std::span<const std::uint8_t> data, const std::string& pattern,
                                 const foundation::Time& ref) {
  rtcm::Rtcm3RawBuf framer("");
  framer.OutputWarning = true;
  GnssRinexObs3xWriter writer;
  writer.Filefmt = pattern;
  foundation::Time first;
  foundation::Time reference = ref;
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
    const foundation::Time t = r.msg->Header.DecodeTime(reference);
    reference = t;
    if (first.IsZero()) first = t;
    rtcm::GnssRtcmData rec;
    rec.MsgId = r.msg->Header.MsgId;
    rec.TypeId = 2;
    rec.Sys = r.msg->Sys;
    rec.RtcmTime = t;
    rec.Data = r.msg;
    writer.OnRecvGnssDataRec(rec);
  };
  framer.InputBlockBuf(data);
  writer.Stop();
  return first;
}

}  // namespace rinex
