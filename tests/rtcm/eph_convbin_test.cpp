// Ephemeris frames from the test-only writer, decoded by Debian's convbin -n and by ours: the
// peer's navigation records hold the hand-written values (which checks the writer), and our
// records equal the peer's field by field. Fails when convbin is not installed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "rtcm/rtcm_eph.h"
#include "eph_frames.h"
#include "nav_records.h"
#include "support/temp_dir.h"

namespace rtcm {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing::EphFrame;
using testing::NavRecord;
using testing::ParseNav;
using testing::ReadAll;

// Checks ephemeris decoding against convbin in two steps for each message: the peer's record must
// hold the hand-computed values, then our record must match the peer's. A message is one framed
// ephemeris, the satellite name that keys its record in both parsed navigation outputs, and some
// expected fields. The frames are joined into one stream for convbin, while our decoder gets them
// one at a time. Records are looked up by satellite, so each message needs a satellite of its own.
struct Message {
  const char* name;
  Bytes frame;
  std::string sat;
  // Hand-computed values at (line, column) of the navigation record.
  std::vector<std::tuple<int, int, double>> expect;
};

// Pi to 13 decimals, as the GPS interface defines it for turning semicircles into radians.
constexpr double kPi = 3.1415926535898;
// An exact power of two, used to scale broadcast integers: 1234 * P2(-5) is 1234 / 32 = 38.5625.
double P2(int e) { return std::ldexp(1.0, e); }

// Expected values are in record units, not broadcast units. Weeks are full: GPS 146 becomes 146 +
// 2 * 1024 = 2194 and Galileo 1170 becomes 1170 + 1024 = 2194, while BeiDou keeps 838. The
// ephemeris time 345600 s is 21600 * 16 for GPS, 43200 * 8 for BeiDou and 5760 * 60 for Galileo.
// The GLONASS clock bias changes sign, from 123456 sent to -123456 * P2(-30).
std::vector<Message> Messages() {
  // Galileo 1046 health adds up from E1-B validity 1, E1-B health 1 * 2, E5b validity 1 * 64 and
  // E5b health 2 * 128, which gives 323. In 1045 only the E5a health is set, 1 * 16. Its accuracy
  // index 107 means 2 + (107 - 100) * 0.16 = 3.12 m.
  return {
      {"GPS 1019", EphFrame(488, testing::Gps1019()), "G05",
       {{0, 0, -123456 * P2(-31)}, {0, 1, -12 * P2(-43)}, {0, 2, 3 * P2(-55)}, {1, 0, 45},
        {1, 1, 1234 * P2(-5)}, {1, 3, 1234567890 * P2(-31) * kPi}, {2, 1, 12345678 * P2(-33)},
        {2, 3, 2702000000.0 * P2(-19)}, {3, 0, 345600}, {3, 2, -987654321 * P2(-31) * kPi},
        {4, 3, -23456 * P2(-43) * kPi}, {5, 0, -100 * P2(-43) * kPi}, {5, 1, 1}, {5, 2, 2194},
        {6, 2, -11 * P2(-31)}, {6, 3, 45}}},
      {"QZSS 1044", EphFrame(485, testing::Qzs1044()), "J02",
       {{0, 0, 654321 * P2(-31)}, {1, 0, 77}, {2, 3, 3452000000.0 * P2(-19)}, {5, 1, 2},
        {5, 2, 2194}, {6, 1, 1}, {6, 2, 9 * P2(-31)}, {6, 3, 589}}},
      {"GLONASS 1020", EphFrame(360, testing::Glo1020()), "R07",
       {{0, 0, -123456 * P2(-30)}, {0, 1, -5 * P2(-40)}, {1, 0, 23456789 * P2(-11)},
        {1, 1, -2345678 * P2(-20)}, {1, 2, 3 * P2(-30)}, {2, 0, -12345678 * P2(-11)},
        {2, 3, 3}, {3, 2, 0}, {3, 3, 3}}},
      {"BeiDou 1042", EphFrame(511, testing::Bds1042()), "C14",
       {{0, 0, -4567890 * P2(-33)}, {0, 1, 1234 * P2(-50)}, {1, 0, 1}, {1, 1, -23456 * P2(-6)},
        {2, 3, 2717000000.0 * P2(-19)}, {3, 0, 345600}, {5, 2, 838}, {6, 2, -35e-10},
        {6, 3, 123e-10}}},
      {"Galileo 1045", EphFrame(496, testing::Gal1045()), "E11",
       {{0, 0, 33333333 * P2(-34)}, {0, 1, -2222 * P2(-46)}, {0, 2, -3 * P2(-59)}, {1, 0, 77},
        {3, 0, 345600}, {5, 1, 258}, {5, 2, 2194}, {6, 0, 2.0 + 7 * 0.16}, {6, 1, 16},
        {6, 2, -7 * P2(-32)}}},
      {"Galileo 1046", EphFrame(504, testing::Gal1046()), "E12",
       {{5, 1, 517}, {6, 1, 323}, {6, 3, 9 * P2(-32)}}},
  };
}

TEST(EphConvbinPeer, PeerAndOursAgreeOnTheSameFrames) {
  ASSERT_EQ(std::system("command -v convbin >/dev/null 2>&1"), 0) << "convbin is not installed";
  const fs::path dir = test_support::FreshDir("rtcm_convbin_eph");
  const auto messages = Messages();
  Bytes stream;
  for (const auto& m : messages) stream.insert(stream.end(), m.frame.begin(), m.frame.end());
  {
    // The inner scope closes the file, so its bytes are written out before it is copied, compared
    // or read by convbin.
    std::ofstream out(dir / "eph.rtcm3", std::ios::binary);
    out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  }
  // The committed frames are these, so that they can be read by other tools too.
  const std::string committed = NRU_TEST_DATA_DIR "/rtcm/eph.rtcm3";
  // Tests only that REBUILD exists, so even REBUILD=0 rewrites the file. The copy comes before the
  // comparison, which then holds.
  if (std::getenv("REBUILD") != nullptr) fs::copy_file(dir / "eph.rtcm3", committed, fs::copy_options::overwrite_existing);
  EXPECT_EQ(ReadAll(committed), ReadAll(dir / "eph.rtcm3")) << "REBUILD=1 rewrites " << committed;

  // The frames carry shortened weeks, so -tr supplies the date that settles them. It lies in GPS
  // week 2194, 36 hours after the ephemeris time of 345600 s.
  const std::string cmd = "cd " + dir.string() +
                          " && convbin -r rtcm3 -tr 2022/01/28 12:00:00 -v 3.04 -n peer.nav"
                          " eph.rtcm3 > convbin.log 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << ReadAll(dir / "convbin.log");
  const auto peer = ParseNav(ReadAll(dir / "peer.nav"));

  // Same date and hour as -tr above, so that both decoders resolve times from the same reference.
  const auto ref = foundation::Time::FromCivil(2022, 1, 28, 12, 0, 0, 0, foundation::Zone::UTC());
  for (const auto& m : messages) {
    SCOPED_TRACE(m.name);
    // 24 is the bit where the message starts, after the 3-byte frame header.
    auto r = DecodeRtcmEph(m.frame, 24);
    ASSERT_NE(r.eph, nullptr);
    ASSERT_GT(r.pos, 0);
    r.eph->RefUtcTime = ref;
    r.eph->DecodeEphTime();
    const std::string text = r.eph->GetRinexStr();
    const auto ours = ParseNav(text);
    ASSERT_EQ(ours.count(m.sat), 1u) << text;
    const auto it = peer.find(m.sat);
    ASSERT_NE(it, peer.end()) << ReadAll(dir / "peer.nav");
    const NavRecord& p = it->second;
    const NavRecord& o = ours.at(m.sat);
    for (const auto& [line, col, want] : m.expect) {
      // Comes before the comparison with ours: a field misplaced by the writer would be misread
      // alike by both decoders, and only the hand-computed value shows it.
      EXPECT_TRUE(testing::NavClose(p.lines.at(line).at(col), want))
          << "peer line " << line << " col " << col << ": " << p.lines[line][col] << " != " << want;
    }
    EXPECT_EQ(o.epoch, p.epoch);
    // Must stop here on a mismatch, because the loop indexes our lines by the peer's line numbers.
    ASSERT_EQ(o.lines.size(), p.lines.size());
    for (std::size_t l = 0; l < p.lines.size(); ++l) {
      // Ends at the shorter line, so trailing fields that only one side has are not compared.
      for (std::size_t c = 0; c < p.lines[l].size() && c < o.lines[l].size(); ++c) {
        if (testing::NavFieldSkipped(m.sat[0], static_cast<int>(l), static_cast<int>(c))) continue;
        EXPECT_TRUE(testing::NavClose(o.lines[l][c], p.lines[l][c]))
            << "line " << l << " col " << c << ": ours " << o.lines[l][c] << " peer " << p.lines[l][c];
      }
    }
  }
}

}  // namespace
}  // namespace rtcm
