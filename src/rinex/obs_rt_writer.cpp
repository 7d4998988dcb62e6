#include "rinex/obs_rt_writer.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <unistd.h>
#include <thread>

#include "foundation/files.h"
#include "foundation/process_numbers.h"
#include "foundation/text.h"
#include "gnss/rinex_obs_header.h"
#include "gnss/rinex_obs_writer.h"
#include "rinex/obs_batch_writer.h"
#include "rtcm/epoch_rinex_obs.h"
#include "rtcm/station.h"
#include "runtime/fault.h"
#include "runtime/logger.h"
#include "runtime/workers.h"

namespace rinex {
namespace {

constexpr std::size_t kMaxWaitingBlocks = 5;
constexpr std::int64_t kListEpochs = 60;

std::string Stamp() { return "[" + foundation::NowString() + "]"; }

// The signal lists the header of an existing file declares; false when it has none.
bool ReadHeaderLists(const std::string& name, gnss::RinexHeader& lists) {
  std::ifstream in(name, std::ios::binary);
  std::string header;
  constexpr std::size_t kMaxHeader = 64 * 1024;
  for (std::string line; header.size() < kMaxHeader && std::getline(in, line);) {
    header += line;
    header += '\n';
    if (line.find("END OF HEADER") != std::string::npos) return lists.ReadSignHeader(header);
  }
  return false;
}

}  // namespace

GnssRinexObs3xWriterRt::GnssRinexObs3xWriterRt() : Id(foundation::RandKeyString(4)) {}

std::shared_ptr<GnssRinexObs3xWriterRt> NewGnssRinexObs3xWriterRt() {
  return std::shared_ptr<GnssRinexObs3xWriterRt>(new GnssRinexObs3xWriterRt());
}

foundation::Time GnssRinexObs3xWriterRt::Clock() const { return Now ? Now() : foundation::Now(); }

void GnssRinexObs3xWriterRt::Warn(std::string text) {
  std::lock_guard lk(mu_);
  lastWarning_ = std::move(text);
}

void GnssRinexObs3xWriterRt::Step(std::string_view mark) {
  std::lock_guard lk(mu_);
  lastWriteStep_ = Stamp() + std::string(mark);
}

void GnssRinexObs3xWriterRt::OnRecvGnssDataRec(const rtcm::GnssRtcmData& rec) {
  if (rec.TypeId == 5) {
    if (auto sta = rec.DataAs<rtcm::GnssStation>()) approxXyz_ = sta->Pos;
    return;
  }
  if (rec.TypeId != 2) return;
  auto msg = rec.DataAs<rtcm::RtcmMsm>();
  if (!msg) return;
  if (!msmInput_) {
    msmInput_ = std::make_unique<rtcm::RtcmMsmEpochInput>();
    msmInput_->OnRtcmMsmEpochEnd = [this](std::unique_ptr<rtcm::RtcmMsmEpoch> e) {
      CacheEpoch(std::move(e));
      if (WriteInterval.count() > 0) {
        foundation::Time since;
        {
          std::lock_guard lk(mu_);
          since = lastWriteCacheT_;
        }
        if (since.IsZero()) since = firstRecvRtcmT_;
        if (Clock().Sub(since) >= WriteInterval) {
          PostBlock();
          RequestWrite();
        }
      }
    };
  }
  if (firstRecvRtcmT_.IsZero()) firstRecvRtcmT_ = Clock();
  if (msg->MsmTime.IsZero()) msg->MsmTime = rec.RtcmTime;
  clock_.Add(msg->MsmTime.UnixNano() / 1000000);
  clock_.Heard(Clock());
  held_.push_back(std::move(msg));
  Release();
}

void GnssRinexObs3xWriterRt::JudgeHeldIfSilent() {
  if (!clock_.SettleIfSilent(Clock())) return;
  Release();
  // A writer told to write at least every WriteInterval would otherwise keep what the silence
  // let through until an epoch that may never come, and a kill in between would lose it. One
  // told to write only whole blocks keeps its block: written now, the file's header would be
  // made from these few epochs and leave out a system the stream sends later.
  if (WriteInterval.count() > 0) {
    PostBlock();
    RequestWrite();
  }
}

void GnssRinexObs3xWriterRt::Release() {
  const auto out = clock_.Release(held_, [this](const auto& msg) { Assemble(msg); });
  // The epochs taken and the strays counted are told before the hold is seen to end: a caller
  // waiting for HoldsFrames() to go false reads every count of what was held.
  if (out.strays > 0) strayFrames_.store(clock_.Strays());
  holdsFrames_.store(clock_.Held() > 0, std::memory_order_release);
  if (out.strays == 0) return;
  runtime::Log()->WarnTypef("RINEX", "[%s]:远离数据流时间的电文已丢弃:%d, 时间:%s, 共%d",
                            MountPoint, out.strays,
                            foundation::DateTimeString((*out.first_stray)->MsmTime),
                            clock_.Strays());
}

void GnssRinexObs3xWriterRt::Assemble(const std::shared_ptr<rtcm::RtcmMsm>& msg) {
  const std::int64_t fix = FixInterval;
  const foundation::Time t = msg->MsmTime;
  msmInput_->InputMsm(msg, [fix, t] {
    if (fix <= 0) return true;
    const auto ms = static_cast<std::int64_t>(std::floor(static_cast<double>(t.UnixNano()) / 1e6 + 0.1));
    return ms % (fix * 1000) == 0;
  });
}

void GnssRinexObs3xWriterRt::CacheEpoch(std::unique_ptr<rtcm::RtcmMsmEpoch> epoch) {
  EpochOrderCheck::Msgs msgs;
  epoch->Foreach(
      [&msgs](std::uint8_t, const rtcm::RtcmMsmEpoch::MsgPtr& m) { msgs.push_back(m); });
  const std::string name = foundation::ParseTimeFmt(Filefmt, epoch->EpochTime);
  if (!order_.Admit(MountPoint, name, epoch->EpochTime, std::move(msgs))) return;
  // Judged here, in arrival order, and not when written: a block that fails is written again
  // and a full list drops blocks, neither of which may change the digits.
  epoch->JudgeLossOfLock(locks_);
  if (cur_ && cur_->ObsFileName != name) {
    PostBlock();
    RequestWrite();
  }
  if (!cur_) {
    cur_ = std::make_unique<Block>();
    cur_->ObsFileName = name;
    cur_->BeginObsTime = epoch->EpochTime;
  }
  recvEpochN_.fetch_add(1);
  cur_->epochs.push_back(std::move(epoch));
  if (static_cast<std::int64_t>(cur_->epochs.size()) == cacheEpochNum) {
    PostBlock();
    RequestWrite();
  }
}

void GnssRinexObs3xWriterRt::PostBlock() {
  if (!cur_) return;
  // The write side reads the position from the block, never from the input side's field.
  cur_->approxXyz = approxXyz_;
  std::lock_guard lk(mu_);
  listMade_ = true;
  waiting_.push_back(std::move(cur_));
  if (waiting_.size() > kMaxWaitingBlocks) {
    // The block being written is finished whatever comes: the oldest of the others goes.
    auto old = waiting_.begin();
    if (*old == inWrite_) ++old;
    droppedBlocks_.fetch_add(1);
    runtime::Log()->WarnTypef("RINEX",
                              "[%s][%s]等待写入的数据块已满, 丢弃最早的数据块:%s, 历元数:%d", Id,
                              MountPoint, (*old)->ObsFileName, (*old)->epochs.size());
    waiting_.erase(old);
  }
}

void GnssRinexObs3xWriterRt::RequestWrite() {
  {
    std::lock_guard lk(mu_);
    if (waiting_.empty()) return;
  }
  std::weak_ptr<GnssRinexObs3xWriterRt> weak = weak_from_this();
  std::shared_ptr<GnssRinexObs3xWriterRt> self = shared_from_this();
  {
    std::lock_guard lk(runMu_);
    ++running_;
  }
  auto st = runtime::DefaultWorkers().PostTaskFunc(static_cast<const void*>(this), [self] {
    self->WriteOut();
    std::lock_guard lk(self->runMu_);
    --self->running_;
    self->runCv_.notify_all();
  });
  if (!st) {
    std::lock_guard lk(runMu_);
    --running_;
    runCv_.notify_all();
  }
}

void GnssRinexObs3xWriterRt::WriteOut() {
  {
    std::lock_guard lk(mu_);
    if (waiting_.empty()) return;
  }
  int expected = 0;
  if (!writingFlag_.compare_exchange_strong(expected, 1)) return;
  {
    std::lock_guard lk(mu_);
    lastWriteCacheT_ = Clock();
    writing_ = true;
  }
  try {
    WriteLoop();
  } catch (...) {
    runtime::PanicHandler(std::current_exception());
  }
  Step(fmt::format("991, flag:[{}]", writingFlag_.load()));
  // The write-out ends under the lock, its last mark with it: a status read that sees no
  // write-out sees that mark, and the next write-out starts after this one let its block go.
  std::lock_guard lk(mu_);
  writing_ = false;
  inWrite_.reset();
  writingFlag_.store(0);
  lastWriteStep_ = Stamp() + fmt::format("993, flag:[{}]", writingFlag_.load());
}

bool GnssRinexObs3xWriterRt::WriteLoop() {
  for (;;) {
    Step("0");
    std::shared_ptr<Block> block;
    {
      std::lock_guard lk(mu_);
      if (waiting_.empty()) {
        lastWriteStep_ = Stamp() + "981";
        return true;
      }
      block = waiting_.front();
      inWrite_ = block;
    }
    Step("1");
    if (block == nullptr) {
      Warn(Stamp() + "cacheBlock中第一个数据非法, 为nil");
      std::lock_guard lk(mu_);
      if (!waiting_.empty() && waiting_.front() == block) waiting_.pop_front();
      continue;
    }
    Step("2");
    FileRec* rec = OpenFile(block->ObsFileName);
    if (rec == nullptr) return false;
    // Lists are chosen once per file, before its header: the header text, once made, and the
    // records that follow it must declare the same columns.
    if (!rec->lists || (rec->write_size == 0 && rec->head.empty())) {
      Step("3");
      if (!ChooseLists(block->ObsFileName, *rec)) return false;
    }
    Step("4");
    const auto t0 = std::chrono::steady_clock::now();
    const std::int64_t before = writefileSize_.load();
    if (!WriteBlock(*block, *rec)) {
      Warn(Stamp() + "tryWriteBlock写入失败");
      return false;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto bytes = static_cast<std::uint64_t>(writefileSize_.load() - before);
    std::lock_guard lk(mu_);
    // A full list may have dropped this block meanwhile.
    if (!waiting_.empty() && waiting_.front() == block) waiting_.pop_front();
    lastWriteInfo_ =
        secs > 0 ? fmt::format("{} size:{}, t:{:.2f} (s), speed:{}/s", Stamp(),
                               foundation::HumanFilesizeU(bytes), secs,
                               foundation::HumanFilesizeU(static_cast<std::uint64_t>(bytes / secs)))
                 : fmt::format("{} size:{}, t:{:.2f} (s)", Stamp(), foundation::HumanFilesizeU(bytes), secs);
  }
}

GnssRinexObs3xWriterRt::FileRec* GnssRinexObs3xWriterRt::OpenFile(const std::string& name) {
  (void)foundation::ForceCreateFilePath(name);
  std::lock_guard lk(mu_);
  // Records of names no longer current are closed and forgotten: a day or hour pattern
  // would otherwise keep one descriptor per period for the writer's life.
  for (auto it = files_.begin(); it != files_.end();) {
    it = it->first == name ? std::next(it) : files_.erase(it);
  }
  FileRec& rec = files_[name];
  // Deleted from under the writer (a disk clean-up), the file is made again, header first,
  // instead of written on where nobody can read it.
  const bool gone = rec.io.IsOpen() ? foundation::FdUnlinked(rec.io.Fd())
                                    : !rec.realfilename.empty() &&
                                          !foundation::FileIsExists(rec.realfilename);
  if (gone) {
    rec.io.Close();
    rec.write_size = 0;
    rec.head.clear();
  }
  if (rec.io.IsOpen()) return &rec;
  if (!rec.realfilename.empty()) {
    if (rec.io.Open(rec.realfilename)) return &rec;
    rec.realfilename.clear();
  }
  struct stat st {};
  if (AppendIfFileExist == 1 && ::stat(name.c_str(), &st) == 0) {
    if (rec.io.Open(name)) {
      rec.realfilename = name;
      rec.write_size = static_cast<std::int64_t>(st.st_size);
      // Records appended to a file that has a header follow its lists, not new ones.
      if (rec.write_size > 0) {
        gnss::RinexHeader lists;
        if (ReadHeaderLists(name, lists)) rec.lists = std::move(lists);
      }
      return &rec;
    }
    rec.realfilename.clear();
  }
  auto created = foundation::CreateIfExistsThenRename(name);
  if (!created) {
    lastWarning_ = Stamp() + "打开文件异常:" + created.error().text;
    return nullptr;
  }
  rec.io.Adopt(created->fd);
  rec.realfilename = created->name;
  rec.write_size = 0;
  return &rec;
}

bool GnssRinexObs3xWriterRt::ChooseLists(const std::string& name, FileRec& rec) {
  gnss::RinexHeader lists;
  bool any = false;
  std::int64_t seen = 0;
  std::lock_guard lk(mu_);
  for (const auto& b : waiting_) {
    if (!b || b->ObsFileName != name) continue;
    for (const auto& e : b->epochs) {
      e->Foreach([&](std::uint8_t, const rtcm::RtcmMsmEpoch::MsgPtr& m) {
        any = true;
        rtcm::CheckAddMsmHeader(lists, m->Header);
      });
    }
    seen += static_cast<std::int64_t>(b->epochs.size());
    if (seen >= kListEpochs) break;
  }
  if (!any) return false;
  rec.lists = std::move(lists);
  return true;
}

bool GnssRinexObs3xWriterRt::WriteBlock(Block& block, FileRec& rec) {
  // Writes out `text` as far as the file takes it; what did not reach the file stays in it.
  const auto drain = [&](std::string& text) {
    std::size_t done = 0;
    const auto st = rec.io.Drain(text, done);
    rec.write_size += static_cast<std::int64_t>(done);
    writefileSize_.fetch_add(static_cast<std::int64_t>(done));
    if (!st) {
      Warn(fmt::format("{}写入数据异常:{}", Stamp(), st.error().text));
      return false;
    }
    std::lock_guard lk(mu_);
    lastWriteFileSuccT_ = Clock();
    return true;
  };
  if (rec.write_size == 0 && rec.head.empty()) {
    gnss::RinexObsHeaderInfo info;
    info.program = gnss::kRinexProgram;
    info.run_by = kRinexRunByText;
    info.created = Clock();
    info.first_obs = block.BeginObsTime;
    info.sign_lines = rec.lists->PrintSignHeader();
    std::uint64_t glo = 0;
    for (std::uint8_t sys : gnss::kHeaderSysOrder) {
      if (!rec.lists->List(sys)->empty()) info.systems.push_back(sys);
    }
    for (const auto& e : block.epochs) {
      e->Foreach([&](std::uint8_t sys, const rtcm::RtcmMsmEpoch::MsgPtr& m) {
        if (sys != 2) return;
        for (std::size_t i = 0; i < m->Header.SatN; ++i) {
          if (m->Header.Sats[i] >= 1) glo |= std::uint64_t{1} << (m->Header.Sats[i] - 1);
        }
      });
    }
    info.glo_slots = glo;
    info.approx_xyz = block.approxXyz;
    rec.head = gnss::RinexObsHeaderText(info);
  }
  if (!rec.head.empty() && !drain(rec.head)) {
    failedHeaders_.fetch_add(1);
    Warn(fmt::format("{}写入Header异常:{}", Stamp(), std::strerror(errno)));
    runtime::Log()->WarnTypef("RINEX", "[%s][%s]写入Header异常:%s", Id, MountPoint,
                              rec.realfilename);
    return false;
  }
  // Text left by a failed try goes first; epochs already turned into text are not again.
  if (!drain(block.pending)) return false;
  std::string& buf = block.pending;
  while (block.epochsDone < block.epochs.size()) {
    const auto& e = block.epochs[block.epochsDone++];
    AppendRinexEpochLine(buf, e->EpochTime, 0);
    const std::size_t head = buf.size();
    const std::int64_t n = e->WriteRinex3String(*rec.lists, buf);
    buf.replace(head - 4, 3, fmt::format("{:3d}", n));
    if (n == 0) Warn(Stamp() + "未生成RINEX数据");
    if (buf.size() >= writeCacheBlockSize && !drain(buf)) return false;
  }
  return drain(buf);
}

bool GnssRinexObs3xWriterRt::OnRecvGnssRecCallBack(const std::any& data) {
  int expected = 0;
  if (!checkworkingflag_.compare_exchange_strong(expected, 1)) {
    std::string lastinfo;
    {
      std::lock_guard lk(mu_);
      lastinfo = lastdebuginfo_;
    }
    runtime::Log()->WarnTypef(
        "GNSS-BUG",
        "[并发重入]%s(%s), current_gid:%d\r\n debuginfo:%s\r\n ==============\r\nlastgid:%d\r\n "
        "lastdebuginfo:%s\r\n",
        Id, MountPoint, foundation::CurrentTaskID(),
        DebuginfoFunc ? DebuginfoFunc() : std::string("[需要设定debuginfofunc,进行获取信息]"),
        lastgid_.load(), lastinfo);
    return false;
  }
  lastgid_ = foundation::CurrentTaskID();
  if (DebuginfoFunc) {
    std::string info = DebuginfoFunc();
    std::lock_guard lk(mu_);
    lastdebuginfo_ = std::move(info);
  }
  if (const auto* rec = std::any_cast<rtcm::GnssRtcmData>(&data)) {
    OnRecvGnssDataRec(*rec);
  } else if (!data.has_value()) {
    NotifyDone();
  }
  checkworkingflag_.store(0);
  return true;
}

void GnssRinexObs3xWriterRt::NotifyDone() {
  // No epoch will come to tell what is held: it is judged as it stands.
  clock_.Settle();
  Release();
  if (msmInput_) msmInput_->Close();
  PostBlock();
  RequestWrite();
}

void GnssRinexObs3xWriterRt::Stop() {
  NotifyDone();
  std::unique_lock lk(runMu_);
  runCv_.wait(lk, [this] { return running_ == 0; });
}

double GnssRinexObs3xWriterRt::WriteDelaySecs() const {
  std::lock_guard lk(mu_);
  if (!writing_) return -1;
  return static_cast<double>(Clock().Sub(lastWriteCacheT_).count()) / 1e9;
}

std::string GnssRinexObs3xWriterRt::GetStatusString() const {
  std::lock_guard lk(mu_);
  return fmt::format("epoch-cache-block-num:{}, recv-epoch-n:{} ", listMade_ ? waiting_.size() : 0,
                     recvEpochN_.load());
}

foundation::Time GnssRinexObs3xWriterRt::GetLastSuccWriteFileT() const {
  std::lock_guard lk(mu_);
  return lastWriteFileSuccT_;
}
std::string GnssRinexObs3xWriterRt::GetLastWriteWarning() const {
  std::lock_guard lk(mu_);
  return lastWarning_;
}
std::string GnssRinexObs3xWriterRt::GetLastWriteInfo() const {
  std::lock_guard lk(mu_);
  return lastWriteInfo_;
}
std::string GnssRinexObs3xWriterRt::GetLastWriteStep() const {
  std::lock_guard lk(mu_);
  return lastWriteStep_;
}
std::size_t GnssRinexObs3xWriterRt::OpenFiles() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& [name, rec] : files_) n += rec.io.IsOpen() ? 1 : 0;
  return n;
}
std::size_t GnssRinexObs3xWriterRt::WaitingBlocks() const {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

}  // namespace rinex
