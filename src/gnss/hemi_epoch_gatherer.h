#pragma once
// HemiEpochGatherer: the per-epoch loop of the Hemisphere converters. It frames a receiver's
// byte stream and gathers the channels of message 16 into epochs keyed by their time of week
// rounded to 0.1 s (HemiEpochKey), each carrying the week of its first page. An epoch closes
// when a page of another time arrives, when its last page comes, or when the owner closes it;
// a closed epoch is handed to OnEpoch.
//
// Ownership and threading: the owner's, one task at a time; the decoder is made on the first
// block and kept, with its counters, for the life of the gatherer.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "foundation/error.h"
#include "gnss/hemi_decoder.h"
#include "gnss/obs_epoch.h"

namespace gnss {

class HemiEpochGatherer {
 public:
  HemiEpochGatherer() = default;
  // The decoder calls back into this object.
  HemiEpochGatherer(const HemiEpochGatherer&) = delete;
  HemiEpochGatherer& operator=(const HemiEpochGatherer&) = delete;

  // A closed epoch, never null; the callee takes it.
  std::function<void(std::unique_ptr<GnssXqObsEpoch>)> OnEpoch;
  // A whole frame of any other message; may be empty (ignored).
  HemiFrameFn OnOther;
  // A message 16 too short to read. It is skipped, so it never closes the pending epoch under
  // a key of 0 and splits its pages in two; may be empty (silent).
  std::function<void(const foundation::Error&)> OnBadMessage;
  // Where an empty epoch comes from; may be empty (a new one each time) or answer null.
  std::function<std::unique_ptr<GnssXqObsEpoch>()> NewEpoch;

  // Feeds a block; `keep` chooses the signals written into the epochs (empty keeps all).
  void InputBuf(std::span<const std::uint8_t> block, const HemiSignalFilter& keep);
  // End of data: the frame still under way is dropped and what follows its start is searched
  // for whole frames (see HemiBinDecoder::Flush). The pending epoch stays open.
  void Flush(const HemiSignalFilter& keep);
  // Hands the pending epoch, if any, to OnEpoch.
  void CloseEpoch();
  // Forgets the pending epoch.
  void Drop() { pending_.reset(); }

  // The decoder, once the first block has made it; null before.
  const HemiBinDecoder* Decoder() const { return decoder_ ? &*decoder_ : nullptr; }

 private:
  void OnFrame(std::uint16_t id, std::span<const std::uint8_t> frame);

  std::optional<HemiBinDecoder> decoder_;
  std::unique_ptr<GnssXqObsEpoch> pending_;
  const HemiSignalFilter* keep_ = nullptr;  // the filter of the call under way
};

}  // namespace gnss
