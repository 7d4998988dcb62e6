#pragma once
// Recorded RTCM 3 bytes to RINEX 3.04 observation files in one call. The writer judges every
// message by the stream's clock (rtcm::StreamClock): its first until three epochs agree in
// time, and any later one that disagrees with the stream's time until the epochs after it show
// a stray (dropped and counted) or the stream going on there. It then holds the messages of the first 30 s of signals while it learns the
// header's signal lists (and the GLONASS slots), then assembles epochs by message time and the
// multiple-message bit and appends each finished epoch to the file its time names under the
// pattern. Only the held window, the epoch in
// assembly and its predecessor stay in memory; every append opens and closes its file.
// Everything runs on the caller's task.
#include <array>
#include <deque>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/time_text.h"
#include "gnss/rinex_obs_header.h"
#include "gnss/rinex_signal_lists.h"
#include "rinex/epoch_order.h"
#include "rinex/append_file.h"
#include "rtcm/epoch_rinex_obs.h"
#include "rtcm/msm_message.h"
#include "rtcm/rtcm_pack.h"
#include "rtcm/stream_start.h"

namespace rinex {

// Run-by text of the observation and navigation files written from RTCM.
inline constexpr std::string_view kRinexRunByText = "Velmor";
inline constexpr std::int64_t kSignalWindowSecs = 30;

class GnssRinexObs3xWriter {
 public:
  GnssRinexObs3xWriter();
  GnssRinexObs3xWriter(const GnssRinexObs3xWriter&) = delete;
  GnssRinexObs3xWriter& operator=(const GnssRinexObs3xWriter&) = delete;

  std::string Id;
  std::string MountPoint;
  std::string Filefmt;
  // Places a stream of GLONASS alone without its day, when the messages before it that
  // placed it are dropped as strays (FeedRtcmBuf gives its reference); zero: left as placed.
  foundation::Time NoDayRef;

  // MSM messages (TypeId 2) are written; a station record (TypeId 5) gives the header's
  // approximate position. Anything else is ignored.
  void OnRecvGnssDataRec(const rtcm::GnssRtcmData& rec);
  void CheckPostCache();
  // Flushes what is held and in assembly.
  void Stop();

  const gnss::RinexHeader& Lists() const { return rinexHeader_; }
  // Epochs whose text could not be appended, and file headers that could not be written.
  std::int64_t DroppedEpochs() const { return droppedEpochs_; }
  std::int64_t FailedHeaders() const { return failedHeaders_; }
  std::int64_t WrittenEpochs() const { return writtenEpochs_; }
  // Epochs earlier than the last written (none written: those sent again, and the late ones),
  // and epochs at its time (written unless an exact repeat); each is told in the log.
  std::int64_t BackwardEpochs() const { return order_.BackwardEpochs(); }
  std::int64_t ResentEpochs() const { return order_.ResentEpochs(); }
  std::int64_t LateEpochs() const { return order_.LateEpochs(); }
  std::int64_t RepeatedEpochs() const { return order_.RepeatedEpochs(); }
  std::int64_t DroppedRepeats() const { return order_.DroppedRepeats(); }
  // Stray frames dropped because their time disagreed with the stream's (one or two frames
  // the epochs after them did not go on from), wherever they came in the stream.
  std::int64_t FarFrames() const { return clock_.Strays(); }
  // Messages held back (the signal window, and messages whose time is being judged).
  std::size_t HeldFrames() const { return held_.size() + obsCache_.size(); }
  // The time of the last message taken as the stream's, not held as a stray; zero before any.
  // A message that carries no day is placed by it: placed by a stray it would join the stray.
  const foundation::Time& StreamTime() const { return streamT_; }

 private:
  // Hands the messages the stream's clock has judged on, in order: the stream's to Take, the
  // strays dropped and counted. The first judged are the stream's start.
  void Release();
  // A message of the stream as judged: one without its day is placed by the stream's message
  // before it, or, at the start, by the stream's first that has its date.
  void TakeJudged(std::shared_ptr<rtcm::RtcmMsm>& msg, bool start);
  // A message of the stream: the signal window, then Process.
  void Take(std::shared_ptr<rtcm::RtcmMsm> msg);
  void Process(const std::shared_ptr<rtcm::RtcmMsm>& msg);
  void WriteEpoch();
  void StartFile(const std::string& name);
  // Adds the message's GLONASS slots to the conversion's and gives them.
  std::uint64_t NoteGloSlots(const rtcm::RtcmMsm& msg);
  // Files whose body holds GLONASS slots their header does not list (satellites first seen
  // after the header was written) get their header written again with them.
  void RewriteGloSlotHeaders();
  void DropFar(std::size_t n, const foundation::Time& t);

  std::int64_t bodyCnt_ = 0;
  std::string lastFileName_;
  // The current file stays open for appending while epochs keep naming it, instead of an
  // open, append and close per epoch.
  AppendFile out_;
  // Text of the current file that a failed append left unwritten: it goes first at the next
  // append, so the file never holds half an epoch followed by another.
  std::string outPending_;
  std::string signHeadstr_;
  gnss::RinexHeader rinexHeader_;
  foundation::Time signstartT_;
  bool windowOpen_ = true;
  foundation::Time currTime_;
  foundation::Time streamT_;
  rtcm::EpochRinexObs obsList_;
  EpochOrderCheck::Msgs epochMsgs_;  // of the epoch in assembly
  EpochOrderCheck order_{EpochOrderCheck::kAllFiles};
  // The stream's time, judged over every message in arrival order; the messages it holds.
  rtcm::StreamClock clock_{rtcm::kStreamFarMs, 0};
  std::deque<std::shared_ptr<rtcm::RtcmMsm>> held_;
  bool started_ = false;
  foundation::Time lastTaken_;  // the time of the last message judged the stream's
  // At the start, messages without their day judged the stream's before any with its date.
  std::vector<std::shared_ptr<rtcm::RtcmMsm>> lead_;
  std::vector<std::shared_ptr<rtcm::RtcmMsm>> obsCache_;
  foundation::Time lastFarLogT_;
  std::set<std::string> startedFiles_;
  std::optional<std::array<double, 3>> approxXyz_;
  std::uint64_t gloSlots_ = 0;
  std::uint64_t epochGloSlots_ = 0;  // of the epoch in assembly
  struct FileHeader {
    gnss::RinexObsHeaderInfo info;
    std::uint64_t body_glo_slots = 0;
  };
  std::map<std::string, FileHeader> headers_;  // by file name
  std::int64_t droppedEpochs_ = 0;
  std::int64_t failedHeaders_ = 0;
  std::int64_t writtenEpochs_ = 0;
  std::string text_;
};

// Frames `data` and hands its station (1005/1006) and MSM messages to the writer, each MSM
// time resolved from the one before (the first from `ref`); gives the time of the first MSM
// message, or the zero time when there is none.
foundation::Time FeedRtcmBuf(GnssRinexObs3xWriter& writer, std::span<const std::uint8_t> data,
                             const foundation::Time& ref);

// Converts `data` into the files `pattern` names per epoch (time placeholders; none gives one
// file) and returns the time of the first MSM message, or the zero time when there is none
// (then no file is made). `ref` resolves the messages' week and day.
foundation::Time RtcmBuf2ObsFile(std::span<const std::uint8_t> data, const std::string& pattern,
                                 const foundation::Time& ref);

// "> yyyy mm dd hh mm ss.sssssss  0" and the satellite count in three columns, with LF.
void AppendRinexEpochLine(std::string& out, const foundation::Time& t, std::int64_t sats);

}  // namespace rinex
