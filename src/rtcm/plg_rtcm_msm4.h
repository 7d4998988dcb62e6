#pragma once
// PlgGnssRTCM2Msm4 ("gnss.utils.rtcm.2msm4"): an RTCM 3 byte stream in, a pure MSM4 stream out.
// MSM4 and MSM7 messages (1074/1077 to 1124/1127) are gathered into epochs by their time of
// week; an epoch closes when a message of another time arrives or a message has the
// multiple-message bit 0. A stream's first messages are held until three epochs agree in time,
// so that one or two stray frames before it are dropped rather than sent as an epoch; a stream
// released before that goes out as far as it came, judged by what it has. GLONASS messages
// without their day that start a stream wait for a message giving the stream's time; a stream
// of GLONASS alone has none, and is dated by the clock after ten seconds of it, after a
// silence of the stream clock's wait, or at the release, whichever comes first. Each
// closed epoch goes out as MSM4 frames narrowed to the configured systems and signals, systems
// in ascending order, at most 64 cells per frame, only the very last frame with the
// multiple-message bit 0. Every other message (station, ephemeris, MSM5,
// MSM6...) is dropped. Phases keep the input's value: no quarter-cycle correction is applied,
// but the whole-cycle offset that fits them into the MSM4 field is held per satellite and signal
// across epochs (see PhaseOffsetKeeper), so a re-encoded phase never jumps under held lock.
//
// Threading: with "syncflag" non-zero a block is converted on the delivering task; with 0 it is
// queued on DefaultWorkers under the group "<id>_convert". Settings are replaced whole under a
// lock.
#include <string_view>

#include "foundation/error.h"
#include "rtcm/msm4_convert_plg.h"
#include "runtime/registry.h"

namespace rtcm {

class PlgGnssRTCM2Msm4 : public Msm4ConvertPlg {
 public:
  static constexpr std::string_view kTypeKey = "gnss.utils.rtcm.2msm4";

  PlgGnssRTCM2Msm4();
  ~PlgGnssRTCM2Msm4() override;
};

// A new plug-in; a first argument that is a std::string is its id.
foundation::Result<runtime::ObjectOwner> CreatePlgGnssRTCM2Msm4Func(runtime::CreateArgs args);

}  // namespace rtcm
