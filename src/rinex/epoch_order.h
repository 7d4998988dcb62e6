#pragma once
// Epochs of an observation stream that go back in time or repeat the time of the epoch before
// (a caster replaying its last epoch on reconnect, recordings joined end to end). Both are
// counted and each is told once in the log; only an exact repeat of the epoch before (same
// time, same messages, same values) is dropped, as writing it would add nothing but a second
// line for one epoch. One task at a time.
#include <cstdint>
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

  // False when the epoch repeats the one before exactly: it is not to be written. The epoch's
  // messages are kept until the next epoch is judged; `mount` names the stream in the log.
  bool Admit(std::string_view mount, const foundation::Time& t, Msgs msgs);
  std::int64_t BackwardEpochs() const { return backward_; }
  // Epochs with the time of the one before, those dropped as exact repeats included.
  std::int64_t RepeatedEpochs() const { return repeated_; }
  std::int64_t DroppedRepeats() const { return droppedRepeats_; }

 private:
  bool have_ = false;
  foundation::Time last_;
  Msgs lastMsgs_;
  std::int64_t backward_ = 0;
  std::int64_t repeated_ = 0;
  std::int64_t droppedRepeats_ = 0;
};

}  // namespace rinex
