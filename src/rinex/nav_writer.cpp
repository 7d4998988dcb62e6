#include "rinex/nav_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "foundation/files.h"
#include "foundation/gofmt.h"
#include "gnss/vocabulary.h"
#include "rinex/append_file.h"
#include "rinex/obs_batch_writer.h"
#include "runtime/logger.h"

namespace rinex {
namespace {

constexpr std::string_view kWarnSatId = "[RTCM数据错误]:%s\r\n";
constexpr std::string_view kWarnWrite = "[%s]写入文件[%s]异常:%s";
constexpr std::string_view kLabelIonos = "IONOSPHERIC CORR";
constexpr int kDecimals = 4;

std::string HeaderLine(std::string data, std::string_view label) {
  if (data.size() < 60) data.append(60 - data.size(), ' ');
  data.append(label);
  data.push_back('\n');
  return data;
}

std::string PadRight(std::string_view text, std::size_t width) {
  std::string s(text);
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// One ionosphere line: label, four 12-column values (NaN marks a blank field) and the letter.
std::string IonosLine(std::string_view label, const double (&v)[4], bool fourth,
                      const std::string& letter) {
  std::string s(label);
  s.push_back(' ');
  for (int i = 0; i < 4; ++i) {
    s += (i == 3 && !fourth) ? std::string(12, ' ') : FPrintRinexEV(kDecimals, v[i]);
  }
  s.push_back(' ');
  s += letter;
  s.append(5, ' ');
  s.append(kLabelIonos);
  s.push_back('\n');
  return s;
}

// Records of files that let go of their descriptor are kept this long after their last
// ephemeris, the span of the repeat test; a pruned name is remembered this many times over.
constexpr auto kKeepClosedRecord = std::chrono::hours(1);
constexpr std::size_t kPastFiles = 64;

// The length of the record the cache starts inside: up to the next line that begins a record
// (orbit lines begin with a blank).
std::size_t TornRecordLength(const std::string& bb) {
  for (std::size_t at = bb.find('\n'); at != std::string::npos; at = bb.find('\n', at + 1)) {
    if (at + 1 < bb.size() && bb[at + 1] != ' ') return at + 1;
  }
  return bb.size();
}

}  // namespace

std::string FPrintRinexEV(int decimals, double value) {
  std::string s = foundation::Sprintf("%.*E", decimals, value);
  if (s.size() < 12) s.insert(0, 12 - s.size(), ' ');
  return s;
}

// --- one file ----------------------------------------------------------------------------------

foundation::Result<int> GnssRinexEphIOWriter::CheckIOWrite() {
  // Deleted from under the writer (a disk clean-up), the file is made again, header first,
  // instead of written on where nobody can read it.
  const bool gone = fd_ >= 0 ? foundation::FdUnlinked(fd_)
                             : !realfilename_.empty() && !foundation::FileIsExists(realfilename_);
  if (gone) {
    Close();
    write_size_ = 0;
    head_.clear();
  }
  if (fd_ >= 0) return fd_;
  if (!realfilename_.empty()) {
    // A failed re-open (out of descriptors, say) keeps the name: forgetting it would put the
    // rest of this file's records into a numbered file of their own on the next try.
    const int fd = OpenToAppend(realfilename_, O_RDWR);
    if (fd < 0) return foundation::Fail(std::string(std::strerror(errno)));
    fd_ = fd;
    return fd_;
  }
  auto created = foundation::CreateIfExistsThenRename(filename_);
  if (!created) return foundation::Fail(created.error());
  realfilename_ = created->name;
  fd_ = created->fd;
  write_size_ = 0;
  return fd_;
}

bool GnssRinexEphIOWriter::CheckRepeat(const rtcm::RtcmEph& eph, const foundation::Time& t) const {
  const auto it = checkMap_.find(eph.MakeUUID());
  if (it == checkMap_.end()) return false;
  const foundation::Time at = t.IsZero() ? foundation::Now() : t;
  const double hours = std::chrono::duration<double>(at.Sub(it->second)).count() / 3600.0;
  return !(hours > 1.0);
}

void GnssRinexEphIOWriter::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

// --- writer ------------------------------------------------------------------------------------

GnssRinexEph3xWriterBase::GnssRinexEph3xWriterBase() = default;
// Caches still held reach their files; a failure here is only kept in the warning text, since
// at process exit the logger may already be gone.
GnssRinexEph3xWriterBase::~GnssRinexEph3xWriterBase() {
  std::lock_guard lk(mu_);
  quiet_ = true;
  for (auto& [name, w] : writerMap_) {
    writeOut(*w);
    w->Close();
  }
}

std::unique_ptr<GnssRinexEph3xWriterRt> NewGnssRinexEph3xWriterRt() {
  auto w = std::make_unique<GnssRinexEph3xWriterRt>();
  w->SetEphTimeFunc([](const rtcm::RtcmEph&) { return foundation::Now().UTC(); });
  return w;
}

void GnssRinexEph3xWriterBase::SetFilefmt(std::string fmt) {
  std::lock_guard lk(mu_);
  filefmt_ = std::move(fmt);
}
std::string GnssRinexEph3xWriterBase::Filefmt() const {
  std::lock_guard lk(mu_);
  return filefmt_;
}
void GnssRinexEph3xWriterBase::SetSys(std::uint8_t sys) {
  std::lock_guard lk(mu_);
  sys_ = sys;
}
void GnssRinexEph3xWriterBase::SetEphTimeFunc(EphTimeFunc f) {
  std::lock_guard lk(mu_);
  onGetEphTime_ = std::move(f);
}
void GnssRinexEph3xWriterBase::ConfigWriteCacheSize(std::int64_t n) {
  std::lock_guard lk(mu_);
  writerCacheSize_ = n;
  writerCleanSize_ = 5 * n;
}
std::int64_t GnssRinexEph3xWriterBase::GetWriteCacheSize() const {
  std::lock_guard lk(mu_);
  return writerCacheSize_;
}
std::int64_t GnssRinexEph3xWriterBase::GetCleanSize() const {
  std::lock_guard lk(mu_);
  return writerCleanSize_;
}
std::int64_t GnssRinexEph3xWriterBase::GetBodyCnt() const {
  std::lock_guard lk(mu_);
  return bodyCnt_;
}
std::string GnssRinexEph3xWriterBase::LastWriteFile() const {
  std::lock_guard lk(mu_);
  return lastWriteFileName_;
}
std::string GnssRinexEph3xWriterBase::LastWriteWarning() const {
  std::lock_guard lk(mu_);
  return lastWriteWarning_;
}

bool GnssRinexEph3xWriterBase::GetLastWriter(LastWriterInfo& out) const {
  std::lock_guard lk(mu_);
  if (!lastWriter_) return false;
  out.realfilename = lastWriter_->realfilename_;
  out.cache_size = lastWriter_->GetCacheSize();
  out.lastWrite_t = lastWriter_->lastWrite_t_;
  return true;
}

void GnssRinexEph3xWriterBase::RangeWriterMap(
    const std::function<bool(const GnssRinexEphIOWriter&)>& visit) const {
  std::lock_guard lk(mu_);
  for (const auto& [name, w] : writerMap_) {
    if (!visit(*w)) return;
  }
}

void GnssRinexEph3xWriterBase::InputRtcmData(const rtcm::GnssRtcmData& rec) {
  if (rec.TypeId != 1) {
    ProcessIgmasIonos(rec);
    return;
  }
  std::lock_guard lk(mu_);
  if (sys_ != 255 && sys_ != rec.Sys) return;
  const auto eph = rec.DataAs<rtcm::RtcmEph>();
  if (!eph) return;
  if (auto st = gnss::CheckSatIdInvalid(eph->Satid, eph->Sys); !st) {
    runtime::Log()->Warnf(kWarnSatId, st.error().text);
  }
  foundation::Time t = onGetEphTime_ ? onGetEphTime_(*eph) : eph->Time;
  if (t.IsZero()) t = foundation::Now().UTC();
  const std::string name = foundation::ParseTimeFmt(filefmt_, t);
  ++bodyCnt_;
  writeEph(name, *eph, t);
}

void GnssRinexEph3xWriterBase::writeEph(const std::string& name, const rtcm::RtcmEph& eph,
                                        const foundation::Time& t) {
  prune(t);
  auto it = writerMap_.find(name);
  if (it == writerMap_.end()) {
    (void)foundation::ForceCreateFilePath(name);  // a folder that fails shows at the create
    auto rec = std::make_shared<GnssRinexEphIOWriter>(name);
    for (auto past = pastFiles_.rbegin(); past != pastFiles_.rend(); ++past) {
      if (past->name != name) continue;
      rec->realfilename_ = past->realfilename;  // its header is in the file already
      rec->write_size_ = past->write_size;
      break;
    }
    it = writerMap_.emplace(name, std::move(rec)).first;
  }
  const std::shared_ptr<GnssRinexEphIOWriter> w = it->second;
  if (lastWriter_ && lastWriter_ != w && lastWriter_->IsOpen()) {
    // The previous file's name is no longer current: hand it its cache and let go of the
    // descriptor. Its record and repeat table stay for the repeat span, so a late ephemeris
    // is still filtered and appends to it again.
    writeOut(*lastWriter_);
    lastWriter_->Close();
  }
  lastWriter_ = w;
  if (w->start_t_.IsZero()) w->start_t_ = t;
  w->last_t_ = t;
  if (w->CheckRepeat(eph, t)) return;
  if (writerCleanSize_ > 0 && w->GetCacheSize() >= writerCleanSize_) {
    // A record whose front is in the file keeps its rest, or the file would hold half of it.
    w->bb_.resize(w->torn_ ? TornRecordLength(w->bb_) : 0);
  }
  w->bb_ += eph.GetRinexStr();
  w->checkMap_[eph.MakeUUID()] = t;
  if (w->GetCacheSize() > writerCacheSize_) writeOut(*w);
}

void GnssRinexEph3xWriterBase::noteFailure(const GnssRinexEphIOWriter& w, const std::string& err) {
  lastWriteWarning_ = foundation::Sprintf(kWarnWrite, foundation::NowString(), w.realfilename_, err);
  if (!quiet_) runtime::Log()->Warnf("%s", lastWriteWarning_);
}

void GnssRinexEph3xWriterBase::writeOut(GnssRinexEphIOWriter& w) {
  // A file is only made or opened for bytes to put in it: no header-only files, and flushing
  // many records costs descriptors only for those with something pending.
  if (!w.HasPending()) return;
  auto fd = w.CheckIOWrite();
  if (!fd) {
    noteFailure(w, fd.error().text);
    return;
  }
  if (w.write_size_ == 0 && w.head_.empty()) w.head_ = BuildHeader(w.start_t_);
  std::size_t done = 0;
  if (auto st = DrainTo(*fd, w.head_, done); !st) {
    w.write_size_ += static_cast<std::int64_t>(done);
    noteFailure(w, st.error().text);
    return;
  }
  w.write_size_ += static_cast<std::int64_t>(done);
  char last_written = '\0';
  auto st = DrainTo(*fd, w.bb_, done, &last_written);
  w.write_size_ += static_cast<std::int64_t>(done);
  if (!st) {
    // What is left starts a record only after a whole line and on a line that is no orbit line.
    if (done > 0) w.torn_ = !w.bb_.empty() && (last_written != '\n' || w.bb_[0] == ' ');
    noteFailure(w, st.error().text);
    return;
  }
  w.torn_ = false;
  lastWriteFileName_ = w.realfilename_;
  w.lastWrite_t_ = foundation::Now();
}

void GnssRinexEph3xWriterBase::prune(const foundation::Time& t) {
  for (auto it = writerMap_.begin(); it != writerMap_.end();) {
    const GnssRinexEphIOWriter& w = *it->second;
    if (it->second == lastWriter_ || w.IsOpen() || w.HasPending() ||
        t.Sub(w.last_t_) <= kKeepClosedRecord) {
      ++it;
      continue;
    }
    if (!w.realfilename_.empty()) {
      pastFiles_.push_back({it->first, w.realfilename_, w.write_size_});
      if (pastFiles_.size() > kPastFiles) pastFiles_.pop_front();
    }
    it = writerMap_.erase(it);
  }
}

void GnssRinexEph3xWriterBase::WriteCache2File() {
  std::lock_guard lk(mu_);
  for (auto& [name, w] : writerMap_) {
    writeOut(*w);
    if (w != lastWriter_) w->Close();
  }
}

std::string GnssRinexEph3xWriterBase::CheckWriteAndGetLatestFile() {
  std::lock_guard lk(mu_);
  if (!lastWriter_) return "";
  writeOut(*lastWriter_);
  return lastWriter_->realfilename_;
}

void GnssRinexEph3xWriterBase::Close() {
  std::lock_guard lk(mu_);
  for (auto& [name, w] : writerMap_) {
    writeOut(*w);
    w->Close();
  }
  writerMap_.clear();
}

void GnssRinexEph3xWriterBase::ProcessIgmasIonos(const rtcm::GnssRtcmData& rec) {
  if (rec.MsgId < 31 || rec.MsgId > 34) return;
  const std::string letter =
      foundation::ToHourChr(rec.RefUtc.IsZero() ? foundation::Now().UTC() : rec.RefUtc.UTC());
  std::string lines;
  switch (rec.MsgId) {
    case 31: {
      const auto d = rec.DataAs<rtcm::Gnss31Bds>();
      if (!d) return;
      lines = IonosLine("BDSA", {d->BDS_Alpha0, d->BDS_Alpha1, d->BDS_Alpha2, d->BDS_Alpha3}, true,
                        letter) +
              IonosLine("BDSB", {d->BDS_Beta0, d->BDS_Beta1, d->BDS_Beta2, d->BDS_Beta3}, true,
                        letter);
      break;
    }
    case 32: {
      const auto d = rec.DataAs<rtcm::Gnss32Bds>();
      if (!d) return;
      lines = IonosLine("BDS1", {d->BDS_Alpha1, d->BDS_Alpha2, d->BDS_Alpha3, 0}, false, letter) +
              IonosLine("BDS2", {d->BDS_Alpha4, d->BDS_Alpha5, d->BDS_Alpha6, 0}, false, letter) +
              IonosLine("BDS3", {d->BDS_Alpha7, d->BDS_Alpha8, d->BDS_Alpha9, 0}, false, letter);
      break;
    }
    case 33: {
      const auto d = rec.DataAs<rtcm::IgmasIonos>();
      if (!d) return;
      lines = IonosLine("GPSA", {d->Alpha0, d->Alpha1, d->Alpha2, d->Alpha3}, true, letter) +
              IonosLine("GPSB", {d->Beta0, d->Beta1, d->Beta2, d->Beta3}, true, letter);
      break;
    }
    default: {
      const auto d = rec.DataAs<rtcm::IgmasGalileoIonos>();
      if (!d) return;
      lines = IonosLine("GAL ", {d->Ai0, d->Ai1, d->Ai2, 0}, false, letter);
      break;
    }
  }
  std::lock_guard lk(mu_);
  Rinex2XIonosRec& r = ionosMap_[letter];
  r.timeid = letter;
  switch (rec.MsgId) {
    case 31: r.igmas31 = std::move(lines); break;
    case 32: r.igmas32 = std::move(lines); break;
    case 33: r.igmas33 = std::move(lines); break;
    default: r.igmas34 = std::move(lines); break;
  }
}

std::string GnssRinexEph3xWriterBase::ionosText() const {
  std::string s;
  for (const auto& [letter, r] : ionosMap_) s += r.igmas31 + r.igmas32 + r.igmas33 + r.igmas34;
  return s;
}

std::string GnssRinexEph3xWriterBase::BuildHeader(const foundation::Time& start_t) const {
  std::string h;
  h += HeaderLine("     3.03           N: GNSS NAV DATA    M: Mixed", "RINEX VERSION / TYPE");
  h += HeaderLine(foundation::Sprintf("%6d%6d%6d%6d%-3s", 4, 4, 574, 1, "BDS"), "LEAP SECONDS");
  h += HeaderLine(foundation::Sprintf("%6d%6d%6d%6d%-3s", 18, 18, 1930, 1, "GPS"), "LEAP SECONDS");
  const std::string date = start_t.Format("20060102 150405") + " UTC";
  h += HeaderLine(PadRight(kRinexPgmText, 20) + PadRight(kRinexRunByText, 20) + PadRight(date, 20),
                  "PGM / RUN BY / DATE");
  h += ionosText();
  h += HeaderLine("", "END OF HEADER");
  return h;
}

}  // namespace rinex
