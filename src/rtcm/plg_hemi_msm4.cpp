/*
 * Feeds receiver bytes to an epoch gatherer and sends the epochs it delivers through the
 * conversion base. The gatherer asks for its epochs through one handler and delivers them through
 * another, which passes them on to Reuse after sending. Phase offsets are applied in a separate
 * hook on the raw set.
 */
#include "rtcm/plg_hemi_msm4.h"

#include <memory>
#include <span>
#include <string>

#include "gnss/hemi_decoder.h"
#include "gnss/hemi_epoch_gatherer.h"
#include "gnss/hemi_plg_settings.h"
#include "gnss/obs_epoch.h"
#include "gnss/plg_gnss_quorvane.h"

namespace rtcm {
namespace {

class HemiConversion final : public Msm4Conversion {
 public:
  HemiConversion() {
    epochs_.OnEpoch = [this](std::unique_ptr<gnss::GnssXqObsEpoch> xq) {
      // Sending comes first because the next call gives up ownership; xq must not be used after
      // it.
      SendEpoch(*xq);
      Reuse(std::move(xq));
    };
    epochs_.NewEpoch = [this] { return NewEpoch(); };
  }

 private:
  void Input(std::span<const std::uint8_t> block) override {
    const std::string& filter = cur().filter;
    epochs_.InputBuf(block, [&filter](std::uint8_t sys, std::uint8_t, std::uint8_t) {
      return gnss::NaviSysKept(filter, sys);
    });
  }

  void Forget() override { epochs_.Drop(); }

  // The same offsets as the RINEX converter applies.
  void FixPhases(RtcmRawMsmObs& set, std::uint8_t sys) override {
    for (const auto& fix : gnss::HemiPhaseFixes()) {
      if (fix.sys == sys) set.PhaseCheckShift(fix.sig_id, fix.cycles);
    }
  }

  gnss::HemiEpochGatherer epochs_;
};

}  // namespace

PlgGnssHemi2RTCM::PlgGnssHemi2RTCM() : Msm4ConvertPlg(std::make_shared<HemiConversion>()) {}

PlgGnssHemi2RTCM::~PlgGnssHemi2RTCM() = default;

foundation::Result<runtime::ObjectOwner> CreatePlgGnssHemi2RTCMFunc(runtime::CreateArgs args) {
  auto plg = runtime::MakeOwner<PlgGnssHemi2RTCM>();
  if (!args.empty()) {
    // The pointer form of any_cast yields null for another type instead of throwing, so such an
    // argument is ignored.
    if (const auto* id = std::any_cast<std::string>(&args[0])) plg->SetPlugID(*id);
  }
  return runtime::ObjectOwner(plg);
}

}  // namespace rtcm
