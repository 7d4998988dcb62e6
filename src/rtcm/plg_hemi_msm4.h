#pragma once
// PlgGnssHemi2RTCM ("gnss.utils.hemi.2rtcm"): a Hemisphere receiver's byte stream in, an RTCM 3
// MSM4 stream out. Message 16 channels are gathered into epochs keyed by their time of week
// rounded to 0.1 s; each closed epoch gets the fixed quarter-cycle phase corrections and goes
// out as MSM4 frames, systems in ascending order, in blocks of a little over 2048 bytes or
// less, each ending at a frame boundary. Only the very last frame of an epoch has the
// multiple-message bit 0.
//
// The phase offset taken off each signal to fit the MSM4 fine-phase field is kept per
// satellite and signal across epochs and moved only on loss of lock; a cell whose offset must
// move while the receiver still reports lock goes out with lock time 0, so the transmitted
// phase never jumps while the lock indicator says it held (PhaseOffsetKeeper).
//
// Threading: with "syncflag" non-zero a block is converted on the delivering task; with 0 it is
// queued on DefaultWorkers under the group "<id>_convert". The conversion state is shared with
// queued tasks; settings are replaced whole under a lock.
#include <string_view>

#include "foundation/error.h"
#include "rtcm/msm4_convert_plg.h"
#include "runtime/registry.h"

namespace rtcm {

class PlgGnssHemi2RTCM : public Msm4ConvertPlg {
 public:
  static constexpr std::string_view kTypeKey = "gnss.utils.hemi.2rtcm";

  PlgGnssHemi2RTCM();
  ~PlgGnssHemi2RTCM() override;
};

// A new plug-in; a first argument that is a std::string is its id.
foundation::Result<runtime::ObjectOwner> CreatePlgGnssHemi2RTCMFunc(runtime::CreateArgs args);

}  // namespace rtcm
