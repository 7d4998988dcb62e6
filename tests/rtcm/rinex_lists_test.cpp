// RinexHeaderEx filled from decoded MSM headers: the codes of each system's table, in the
// order first met, and nothing for ids without a code or systems without a list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gnss/rinex_signal_lists.h"
#include "rtcm/msm_header.h"

namespace rtcm {
namespace {

RtcmMsmHeader Header(std::uint8_t sys, std::vector<std::uint8_t> sigs) {
  RtcmMsmHeader h;
  h.Sys = sys;
  h.SigN = static_cast<std::uint8_t>(sigs.size());
  for (std::size_t k = 0; k < sigs.size(); ++k) h.Sigs[k] = sigs[k];
  return h;
}

TEST(RinexHeaderExFromMsm, CodesOfTheHeadersSignals) {
  gnss::RinexHeaderEx lists;
  EXPECT_TRUE(lists.CheckAddMsmHeader(Header(6, {2, 8})));    // BeiDou 2I, 6I
  EXPECT_FALSE(lists.CheckAddMsmHeader(Header(6, {8})));      // already there
  EXPECT_TRUE(lists.CheckAddMsmHeader(Header(1, {1, 3})));    // GPS: id 1 has no code
  EXPECT_FALSE(lists.CheckAddMsmHeader(Header(4, {2})));      // SBAS has no list
  EXPECT_EQ(lists.CHeader, (std::vector<std::string>{"2I", "6I"}));
  EXPECT_EQ(lists.GHeader, (std::vector<std::string>{"1P"}));
}

}  // namespace
}  // namespace rtcm
