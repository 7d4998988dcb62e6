#pragma once
// Epochs of an observation stream that go back in time or repeat the time of the epoch before
// (a caster replaying its last seconds on reconnect, recordings joined end to end). Each is
// counted and told in the log. An exact repeat of the epoch before (same time, same messages,
// same values) is dropped, as writing it would add nothing but a second line for one epoch; one
// at that time with other values is written. Order is kept per file: an epoch goes to its file
// when it is not earlier than what that file holds, so recordings joined in the wrong order
// still fill their own files. An epoch earlier than the last its file holds is not written: one
// whose time was written already would be a second line for it, and one never written (late)
// cannot go into a file whose epochs must keep their order. One task at a time.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/time_text.h"
#include "rtcm/msm_message.h"

namespace rinex {

class EpochOrderCheck {
 public:
  using Msgs = std::vector<std::shared_ptr<rtcm::RtcmMsm>>;

  // `files_kept`: how many files' latest times are kept (see kFilesKept); a writer that lives
  // one conversion keeps every file's, as forgetting one would let a recording joined again
  // add its epochs to it a second time.
  explicit EpochOrderCheck(std::size_t files_kept = kFilesKept) : filesKept_(files_kept) {}
  static constexpr std::size_t kAllFiles = SIZE_MAX;

  // False when the epoch is not to be written into `file`: an exact repeat of the one before,
  // or earlier than the last that file holds. The epoch's messages are kept until the next
  // epoch is judged; `mount` names the stream in the log.
  bool Admit(std::string_view mount, const std::string& file, const foundation::Time& t,
             Msgs msgs);
  // Epochs earlier than the last their file holds: those whose time was written already (sent
  // again), and the late ones never written; none of them is written.
  std::int64_t BackwardEpochs() const { return resent_ + late_; }
  std::int64_t ResentEpochs() const { return resent_; }
  std::int64_t LateEpochs() const { return late_; }
  // Epochs with the time of the one before, those dropped as exact repeats included.
  std::int64_t RepeatedEpochs() const { return repeated_; }
  std::int64_t DroppedRepeats() const { return droppedRepeats_; }
  // How many files' latest times are kept: those of the files written last. A pattern that
  // names a file per hour or day would otherwise keep every name for the writer's life; an
  // epoch for a file further back is judged as one for a new file.
  static constexpr std::size_t kFilesKept = 64;
  std::size_t FilesKept() const { return fileLast_.size(); }

 private:
  // The latest time each file of the last written holds.
  std::map<std::string, foundation::Time, std::less<>> fileLast_;
  std::size_t filesKept_;
  bool have_ = false;
  foundation::Time last_;  // the epoch admitted last, and its messages
  Msgs lastMsgs_;
  // The times written last, in the order written.
  std::deque<foundation::Time> written_;
  std::int64_t resent_ = 0;
  std::int64_t late_ = 0;
  std::int64_t repeated_ = 0;
  std::int64_t droppedRepeats_ = 0;
};

}  // namespace rinex
