#include "gnss/hemi_epoch_gatherer.h"

#include <utility>

#include "gnss/hemi_plg_settings.h"

namespace gnss {

void HemiEpochGatherer::InputBuf(std::span<const std::uint8_t> block,
                                 const HemiSignalFilter& keep) {
  if (!decoder_) {
    decoder_.emplace(NewHemiDecoder());
    decoder_->OnBinPack = [this](std::uint16_t id, std::span<const std::uint8_t> frame) {
      OnFrame(id, frame);
    };
  }
  keep_ = &keep;
  decoder_->InputBuf(block);
  keep_ = nullptr;
}

void HemiEpochGatherer::Flush(const HemiSignalFilter& keep) {
  if (!decoder_) return;
  keep_ = &keep;
  decoder_->Flush();
  keep_ = nullptr;
}

void HemiEpochGatherer::CloseEpoch() {
  auto epoch = std::move(pending_);
  if (epoch && OnEpoch) OnEpoch(std::move(epoch));
}

void HemiEpochGatherer::OnFrame(std::uint16_t id, std::span<const std::uint8_t> frame) {
  if (id != HemiBin16Message::kBlockId) {
    if (OnOther) OnOther(id, frame);
    return;
  }
  HemiBin16Message msg;
  if (auto st = msg.Decode(frame); !st) {
    if (OnBadMessage) OnBadMessage(st.error());
    return;
  }
  const std::uint32_t key = HemiEpochKey(msg.TimeOfWeek);
  if (pending_ && pending_->TOW != key) CloseEpoch();
  if (!pending_) {
    if (NewEpoch) pending_ = NewEpoch();
    if (!pending_) pending_ = NewGnssXqObsEpoch();
    pending_->TOW = key;
    pending_->Week = msg.Week;
  }
  // Frames only come out of InputBuf and Flush, which set the filter for their call.
  msg.WriteXqObsEx(*pending_, *keep_);
  if (msg.IsEndPage()) CloseEpoch();
}

}  // namespace gnss
