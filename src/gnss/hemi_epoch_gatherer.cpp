#include "gnss/hemi_epoch_gatherer.h"

#include <utility>

#include "gnss/hemi_plg_settings.h"

namespace gnss {
namespace {

constexpr std::uint32_t kWeekMs = 604800000;

}  // namespace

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
  std::uint32_t key = HemiEpochKey(msg.TimeOfWeek);
  std::uint32_t week = msg.Week;
  // A time within 50 ms of the week's end rounds to its length, the first instant of the next
  // week; left as it is, it lies past every valid time of week. An unknown week stays unknown.
  if (key == kWeekMs) {
    key = 0;
    if (week != 0) ++week;
  }
  if (pending_ && pending_->TOW != key) CloseEpoch();
  if (!pending_) {
    if (NewEpoch) pending_ = NewEpoch();
    if (!pending_) pending_ = NewGnssXqObsEpoch();
    pending_->TOW = key;
    pending_->Week = week;
  }
  // Frames only come out of InputBuf and Flush, which set the filter for their call.
  msg.WriteXqObsEx(*pending_, *keep_);
  if (msg.IsEndPage()) CloseEpoch();
}

}  // namespace gnss
