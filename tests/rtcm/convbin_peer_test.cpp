// Frames of ours read by an outside decoder (Debian's rtklib convbin). The test fails when the
// peer is not installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/gofmt.h"
#include "rtcm/station.h"
#include "rtcm_test_util.h"
#include "support/temp_dir.h"

namespace rtcm {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A GPS MSM4 frame of one signal (L1 C/A, signal id 2) for the given satellites, written from
// the message layout: header, rough ranges (whole and fractional ms), then per cell fine range,
// fine phase, lock time, half-cycle flag and C/N0.
Bytes GpsMsm4(std::uint16_t sta, std::uint32_t tow_ms, const std::vector<int>& sats) {
  testing::BitWriter w;
  std::uint64_t sat_mask = 0;
  for (int s : sats) sat_mask |= std::uint64_t{1} << (64 - s);
  w.U(12, 1074).U(12, sta).U(30, tow_ms).U(1, 0).U(3, 0).U(7, 0).U(2, 0).U(2, 0).U(1, 0).U(3, 0);
  w.U(64, sat_mask).U(32, std::uint64_t{1} << 30).U(sats.size(), (1u << sats.size()) - 1);
  for (std::size_t i = 0; i < sats.size(); ++i) w.U(8, 70 + i);
  for (std::size_t i = 0; i < sats.size(); ++i) w.U(10, 51);
  for (std::size_t i = 0; i < sats.size(); ++i) w.S(15, 100);
  for (std::size_t i = 0; i < sats.size(); ++i) w.S(22, 200);
  for (std::size_t i = 0; i < sats.size(); ++i) w.U(4, 8);
  for (std::size_t i = 0; i < sats.size(); ++i) w.U(1, 0);
  for (std::size_t i = 0; i < sats.size(); ++i) w.U(6, 45);
  return w.Framed();
}

std::string HeaderLine(const std::string& rinex, const std::string& label) {
  const auto at = rinex.find(label);
  if (at == std::string::npos) return {};
  const auto start = rinex.rfind('\n', at);
  return rinex.substr(start == std::string::npos ? 0 : start + 1, at - (start + 1));
}

TEST(ConvbinPeer, StationAndDescriptorNextToMsm) {
  ASSERT_EQ(std::system("command -v convbin >/dev/null 2>&1"), 0) << "convbin is not installed";
  const fs::path dir = test_support::FreshDir("rtcm_convbin_station");

  const GnssStation sta{.Id = 2003, .NaviIndicator = 0x0F,
                        .Pos = {-2148744.39654, 4426641.21345, 4044655.87456}};
  const Gnss1033Rec rec{2003, "TRM59800.00     SCIS", 0, "5000118349", "SEPT POLARX5", "5.4.0",
                        "3047937"};
  // The peer files station records under the time of the stream, so they follow the first
  // epoch: Tuesday 10:00:00 of GPS week 2300, then 10:00:01.
  const std::uint32_t tow = (2 * 86400 + 10 * 3600) * 1000u;
  foundation::BytesBuilder b;
  b.Write(GpsMsm4(2003, tow, {3, 7, 20}));
  EncodeRtcm1005_ALL(sta, b, b.Len());
  EncodeRtcm1033_ALL(rec, b, b.Len());
  b.Write(GpsMsm4(2003, tow + 1000, {3, 7, 20}));
  ASSERT_TRUE(b.SaveToFile((dir / "in.rtcm3").string()).has_value());

  const std::string cmd = "cd " + dir.string() +
                          " && convbin -r rtcm3 -tr 2024/02/06 10:00:00 -v 3.04 -od -os -o x.obs"
                          " in.rtcm3 > convbin.log 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << ReadAll(dir / "convbin.log");
  const std::string obs = ReadAll(dir / "x.obs");

  // Our 1005 rounds to 0.1 mm; the header prints 0.1 mm too.
  EXPECT_EQ(HeaderLine(obs, "APPROX POSITION XYZ"),
            foundation::Sprintf("%14.4f%14.4f%14.4f", -2148744.3965, 4426641.2135, 4044655.8746) +
                std::string(18, ' '));
  EXPECT_EQ(HeaderLine(obs, "ANT # / TYPE").substr(0, 40),
            foundation::Sprintf("%-20s%-20s", rec.AntennaSerialNumber, rec.AntennaDescriptor));
  EXPECT_EQ(HeaderLine(obs, "REC # / TYPE / VERS").substr(0, 60),
            foundation::Sprintf("%-20s%-20s%-20s", rec.ReceiverSerialNumber,
                                rec.ReceiverTypeDescriptor, rec.ReceiverFirmwareVersion));
  std::size_t epochs = 0;
  for (std::size_t at = obs.find("\n> "); at != std::string::npos; at = obs.find("\n> ", at + 1)) {
    ++epochs;
  }
  EXPECT_EQ(epochs, 2u) << obs;
}

}  // namespace
}  // namespace rtcm
