#pragma once
// File helpers of the observation writer tests: a fresh directory per test, a file's text and
// the count of its lines that start with a given text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/time_text.h"
#include "rtcm/msm_message.h"
#include "rtcm/rtcm_pack.h"
#include "support/temp_dir.h"

namespace obstest {

// An empty folder <prefix><name> of this process, removed when the process ends.
inline std::filesystem::path FreshDir(std::string_view prefix, const std::string& name) {
  return test_support::FreshDir(std::string(prefix) + name);
}

inline std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline int CountLines(const std::string& text, std::string_view starts) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.starts_with(starts) ? 1 : 0;
  return n;
}

// A derived GPS message of one epoch (multiple-message bit 0 unless `more`).
inline rtcm::GnssRtcmData Rec(const foundation::Time& t, std::vector<std::uint8_t> sats = {3, 7},
                       std::vector<std::uint8_t> sigs = {2}, int msm_type = 7, bool more = false,
                       double psr = 2e7) {
  auto m = std::make_shared<rtcm::RtcmMsm>();
  m->Sys = 1;
  m->MsmType = msm_type;
  m->Header.Sys = 1;
  m->Header.MsgId = static_cast<std::uint16_t>(1070 + msm_type);
  m->Header.Sync = more ? 1 : 0;
  m->Header.SatN = static_cast<std::uint8_t>(sats.size());
  m->Header.SigN = static_cast<std::uint8_t>(sigs.size());
  for (std::size_t i = 0; i < sats.size(); ++i) m->Header.Sats[i] = sats[i];
  for (std::size_t k = 0; k < sigs.size(); ++k) m->Header.Sigs[k] = sigs[k];
  for (std::size_t i = 0; i < sats.size(); ++i) {
    rtcm::Obs o;
    for (std::size_t k = 0; k < sigs.size(); ++k) {
      o.PseV.push_back(psr);
      o.L.push_back(1e8);
      o.Doppler.push_back(-5);
      o.Snr.push_back(45);
    }
    m->ObsV.push_back(std::move(o));
  }
  rtcm::GnssRtcmData r;
  r.TypeId = 2;
  r.MsgId = m->Header.MsgId;
  r.RtcmTime = t;
  r.Data = m;
  return r;
}

}  // namespace obstest
