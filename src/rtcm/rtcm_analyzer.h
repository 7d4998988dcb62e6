#pragma once
// A diagnostic reader of an RTCM 3 stream: frames the bytes and writes to the process log what
// each frame carries (station positions, antenna and receiver descriptors, the full content of
// MSM4 and MSM7 messages with their epoch and its distance from now, one line for any other
// message). It keeps no results. One task feeds an analyzer at a time; the log lines are written
// inside InputBuf.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "foundation/time_text.h"
#include "rtcm/rtcm3_raw_buf.h"

namespace rtcm {

class GnssRtcmAnalyzer {
 public:
  // The reference for resolving MSM times of week; zero means now, and only then is a time far
  // from now warned about.
  foundation::Time StartT;

  explicit GnssRtcmAnalyzer(std::string id);
  void InputBuf(std::span<const std::uint8_t> block);

 private:
  void OnFrame(std::span<const std::uint8_t> frame);
  std::unique_ptr<Rtcm3RawBuf> rtcmRaw_;
};

std::unique_ptr<GnssRtcmAnalyzer> NewGnssRtcmAnalyzer(std::string id);

}  // namespace rtcm
