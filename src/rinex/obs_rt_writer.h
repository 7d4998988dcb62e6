#pragma once
// RINEX 3.04 observation files from a live MSM stream. The input side assembles epochs and
// gathers them into blocks of one file name (at most cacheEpochNum epochs); finished blocks
// wait, at most five, and a task of DefaultWorkers keyed by the writer writes them, so the
// input never waits for the disk. A file's header is written with its first block, with
// signal lists taken from whole waiting blocks of that file (60 epochs or more when waiting),
// or from the header already in a file it appends to. A failed write is retried from where it
// stopped, so no epoch is written twice. A station record (TypeId 5) gives the position of the
// headers of blocks posted after it. Loss-of-lock digits are judged on the input side as each
// epoch is cached, against the last sighting of every satellite signal, as the batch writer
// judges them.
//
// Every message goes by the stream's clock first (rtcm::StreamClock): one or two stray frames,
// wherever they come, are dropped and counted, and the frames after a jump wait until the third
// epoch there shows the stream going on, or until the stream has been silent for its wait
// (rtcm::kStreamSilence) on Now, when JudgeHeldIfSilent judges them as the end of input would.
//
// Input side: one task at a time (OnRecvGnssDataRec, JudgeHeldIfSilent, NotifyDone, Stop).
// Write side: one task at a time by its group and a CAS flag. Make with NewGnssRinexObs3xWriterRt
// (tasks hold the writer alive).
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/time_text.h"
#include "gnss/rinex_signal_lists.h"
#include "rinex/append_file.h"
#include "rinex/epoch_order.h"
#include "rtcm/lock_tracker.h"
#include "rtcm/msm_epoch.h"
#include "rtcm/rtcm_pack.h"
#include "rtcm/stream_start.h"

namespace rinex {

class GnssRinexObs3xWriterRt : public std::enable_shared_from_this<GnssRinexObs3xWriterRt> {
 public:
  using NowFn = std::function<foundation::Time()>;
  using DebugFn = std::function<std::string()>;

  // Settings, before input starts.
  std::string Filefmt;
  std::string MountPoint;
  std::string Id;
  std::int64_t cacheEpochNum = 300;
  foundation::Duration WriteInterval{};
  std::int64_t FixInterval = 0;
  std::uint8_t AppendIfFileExist = 1;
  std::uint64_t writeCacheBlockSize = 2 * 1024 * 1024;
  NowFn Now;  // wall clock; tests give a fake one
  DebugFn DebuginfoFunc;

  void OnRecvGnssDataRec(const rtcm::GnssRtcmData& rec);
  // Subscriber form: refuses (false, "GNSS-BUG" warning) a call while another is inside.
  // A GnssRtcmData goes to the input, an empty value ends the input.
  bool OnRecvGnssRecCallBack(const std::any& data);
  void NotifyDone();
  // NotifyDone, then waits for the running write-out.
  void Stop();
  // Input side: frames held to be judged go on as at the end of input once nothing of the
  // stream came for the clock's wait on Now (rtcm::StreamClock::SettleIfSilent), and the open
  // block is then written at once where WriteInterval is set; the caller calls it from time to
  // time while HoldsFrames().
  void JudgeHeldIfSilent();
  // Whether the input side holds frames to be judged; from any thread. Once false, the epochs
  // and strays of what was held are counted.
  bool HoldsFrames() const { return holdsFrames_.load(std::memory_order_acquire); }
  void ConfigCacheEpochNum(std::int64_t n) { cacheEpochNum = n; }

  double WriteDelaySecs() const;
  std::string GetStatusString() const;
  foundation::Time GetFirstRecvRtcmT() const { return firstRecvRtcmT_; }
  // Writer clock time of the last successful write to a file; zero before the first.
  foundation::Time GetLastSuccWriteFileT() const;
  std::int64_t GetWriteFileSize() const { return writefileSize_.load(); }
  std::int64_t GetRecvEpochNum() const { return recvEpochN_.load(); }
  std::string GetLastWriteWarning() const;
  std::string GetLastWriteInfo() const;
  std::string GetLastWriteStep() const;
  // Blocks pushed out of the full waiting list, and file headers that failed.
  std::int64_t DroppedBlocks() const { return droppedBlocks_.load(); }
  std::int64_t FailedHeaders() const { return failedHeaders_.load(); }
  // Input side: epochs earlier than the last written (none written: those sent again, and the
  // late ones), and epochs at its time (written unless an exact repeat); each is told in the log.
  std::int64_t BackwardEpochs() const { return order_.BackwardEpochs(); }
  std::int64_t ResentEpochs() const { return order_.ResentEpochs(); }
  std::int64_t LateEpochs() const { return order_.LateEpochs(); }
  std::int64_t RepeatedEpochs() const { return order_.RepeatedEpochs(); }
  std::int64_t DroppedRepeats() const { return order_.DroppedRepeats(); }
  // Input side: stray frames, whose time disagreed with the stream's (rtcm::StreamClock),
  // dropped before they made an epoch.
  std::int64_t StrayFrames() const { return strayFrames_.load(); }
  std::size_t OpenFiles() const;
  std::size_t WaitingBlocks() const;

 private:
  friend std::shared_ptr<GnssRinexObs3xWriterRt> NewGnssRinexObs3xWriterRt();
  GnssRinexObs3xWriterRt();

  struct Block {
    std::string ObsFileName;
    foundation::Time BeginObsTime;
    std::vector<std::unique_ptr<rtcm::RtcmMsmEpoch>> epochs;
    // The station position known when the block was posted (input side), for the header.
    std::optional<std::array<double, 3>> approxXyz;
    // Write side: epochs already turned into text, and text of them not yet in the file, so
    // that a write retried after a failure neither repeats nor skips an epoch.
    std::size_t epochsDone = 0;
    std::string pending;
  };
  struct FileRec {
    std::optional<gnss::RinexHeader> lists;
    AppendFile io;
    std::string realfilename;
    std::int64_t write_size = 0;
    std::string head;  // the header, or what of it a failed write left unwritten
  };

  foundation::Time Clock() const;
  // Hands the messages the clock has judged on to the epoch assembly, dropping the strays.
  void Release();
  void Assemble(const std::shared_ptr<rtcm::RtcmMsm>& msg);
  void CacheEpoch(std::unique_ptr<rtcm::RtcmMsmEpoch> epoch);
  void PostBlock();
  void RequestWrite();
  void WriteOut();
  bool WriteLoop();
  FileRec* OpenFile(const std::string& name);
  bool ChooseLists(const std::string& name, FileRec& rec);
  bool WriteBlock(Block& block, FileRec& rec);
  void Step(std::string_view mark);
  void Warn(std::string text);

  std::atomic<int> writingFlag_{0};
  std::atomic<int> checkworkingflag_{0};
  std::atomic<std::int64_t> recvEpochN_{0};
  std::atomic<std::int64_t> writefileSize_{0};
  std::atomic<std::int64_t> droppedBlocks_{0};
  std::atomic<std::int64_t> failedHeaders_{0};
  std::unique_ptr<rtcm::RtcmMsmEpochInput> msmInput_;
  EpochOrderCheck order_;  // input side
  // Input side: the stream's time, judged over every message, and the messages it holds.
  rtcm::StreamClock clock_{rtcm::kStreamFarMs, 0};
  std::deque<std::shared_ptr<rtcm::RtcmMsm>> held_;
  std::atomic<std::int64_t> strayFrames_{0};
  std::atomic<bool> holdsFrames_{false};
  rtcm::LockTracker locks_;  // input side: every phase cached so far, for loss-of-lock digits
  std::unique_ptr<Block> cur_;
  foundation::Time firstRecvRtcmT_;
  std::optional<std::array<double, 3>> approxXyz_;  // input side; blocks carry a copy
  // The last caller let in, read by a caller refused while another is inside.
  std::atomic<std::uint64_t> lastgid_{0};

  mutable std::mutex mu_;  // waiting list, file table, status texts, last debug text
  std::string lastdebuginfo_;
  std::deque<std::shared_ptr<Block>> waiting_;  // a write-out keeps its block alive
  std::shared_ptr<Block> inWrite_;  // the block a write-out has taken, kept off the drop
  bool listMade_ = false;
  std::map<std::string, FileRec> files_;
  foundation::Time lastWriteCacheT_;
  foundation::Time lastWriteFileSuccT_;
  bool writing_ = false;
  std::string lastWarning_, lastWriteInfo_, lastWriteStep_;

  std::mutex runMu_;
  std::condition_variable runCv_;
  int running_ = 0;
};

std::shared_ptr<GnssRinexObs3xWriterRt> NewGnssRinexObs3xWriterRt();

}  // namespace rinex
