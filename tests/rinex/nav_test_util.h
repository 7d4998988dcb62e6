/*
 * Builds one broadcast ephemeris frame per satellite system, decodes it against a fixed reference
 * time and wraps the result as a data record, with file helpers for checking what was written. A
 * test goes from a frame function through Eph to EphRec, then reads the output with ReadText and
 * Count.
 */
#pragma once
// Ephemerides and ionosphere records for the navigation writer and plug-in tests, decoded from
// the test frame writer's broadcast tables (all near 2022-01-29 00:00 GPS time).
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../rtcm/eph_frames.h"
#include "foundation/time_text.h"
#include "rtcm/rtcm_eph.h"
#include "rtcm/rtcm_pack.h"
#include "support/temp_dir.h"

namespace navtest {

namespace fs = std::filesystem;
using foundation::Time;
using foundation::Zone;

inline const Time kRef = Time::FromCivil(2022, 1, 28, 12, 0, 0, 0, Zone::UTC());

inline std::vector<std::uint8_t> GpsFrame() { return rtcm::testing::EphFrame(488, rtcm::testing::Gps1019()); }
inline std::vector<std::uint8_t> QzsFrame() { return rtcm::testing::EphFrame(485, rtcm::testing::Qzs1044()); }
inline std::vector<std::uint8_t> GloFrame(int sat) {
  auto f = rtcm::testing::Glo1020();
  // Overwrites the second table entry by index, so this relies on the order of the fields in
  // Glo1020.
  f[1].v = sat;
  return rtcm::testing::EphFrame(360, f);
}
inline std::vector<std::uint8_t> BdsFrame() { return rtcm::testing::EphFrame(511, rtcm::testing::Bds1042()); }
inline std::vector<std::uint8_t> GalFrame() { return rtcm::testing::EphFrame(496, rtcm::testing::Gal1045()); }

// Gives null when the decoder yields no ephemeris; EphRec dereferences its argument, so check
// before passing it on.
inline std::shared_ptr<rtcm::RtcmEph> Eph(const std::vector<std::uint8_t>& frame) {
  auto r = rtcm::DecodeRtcmEph(frame, 24);
  std::shared_ptr<rtcm::RtcmEph> e = std::move(r.eph);
  if (e) {
    // The reference time is set before the ephemeris times are decoded.
    e->RefUtcTime = kRef;
    e->DecodeEphTime();
  }
  return e;
}

inline rtcm::GnssRtcmData EphRec(const std::shared_ptr<rtcm::RtcmEph>& e) {
  rtcm::GnssRtcmData d = rtcm::NewGnssRtcmData(e->MsgId, 1);
  d.Sys = e->Sys;
  d.Data = e;
  return d;
}

inline fs::path Dir(const std::string& name) { return test_support::FreshDir("rinexnav_" + name); }

// A file that cannot be opened reads as empty text.
inline std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Overlapping matches count, as the search resumes one character on: "aa" occurs 3 times in
// "aaaa".
inline int Count(const std::string& text, std::string_view what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace navtest
