// The stream analyzer's log: what each kind of frame writes, the time warning and stream errors.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/text.h"
#include "msm_test_util.h"
#include "rec_test_util.h"
#include "rtcm/rtcm_analyzer.h"
#include "rtcm/station.h"
#include "support/written_lines.h"

namespace rtcm {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A 1005 (or, with the number changed and 16 more bits, 1006) frame of a station near Beijing.
Bytes StationFrame(int msg) {
  GnssStation sta;
  sta.Id = 2003;
  sta.NaviIndicator = 8;
  sta.Pos = {-2148744.3969, 4426641.2099, 4044655.8564};
  // A 1006 payload is two bytes longer; those bytes stay zero, which is a height of 0.
  Bytes payload(msg == 1006 ? 21 : 19, 0);
  EncodeRtcm1005(sta, payload, 0);
  // Overwrites the number after encoding, since the encoder works on the same payload from bit 0.
  foundation::SetBitU64(payload, 0, 12, static_cast<std::uint64_t>(msg));
  return testing::Frame(payload);
}

// GPS time of week now, ms, shifted by `s` seconds.
std::uint32_t TowFromNow(int s) {
  const auto unix_s = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // 315964800 is the Unix time of the GPS epoch, 1980-01-06, and 18 the leap seconds GPS is ahead
  // of UTC. At that very epoch with s = 0 this gives 18 s, so 18000 ms.
  const std::int64_t gps = unix_s - 315964800 + 18 + s;
  return static_cast<std::uint32_t>((gps % 604800) * 1000);
}

std::vector<std::string> Analyze(const Bytes& in, bool fixed_start) {
  test_support::WrittenLines log;
  auto a = NewGnssRtcmAnalyzer("ana");
  if (fixed_start) {
    // Fixes the week in which epochs are placed: 1000 ms becomes 2024-02-04 00:00:01, the Sunday
    // before this date. Without it the real clock counts, as the two cases near the present need.
    a->StartT = foundation::Time::FromCivil(2024, 2, 6, 7, 0, 0, 0, foundation::Zone::UTC());
  }
  a->InputBuf(in);
  return msmtest::TaggedLines(log);
}

TEST(GnssRtcmAnalyzer, LinesPerFrame) {
  const std::string pos =
      "x, y, z:-2148744.396900, 4426641.209900, 4044655.856400, lng:115.892489, "
      "lat:39.608600, height:87.47";
  struct Case {
    const char* name;
    Bytes in;
    bool fixed_start;
    std::vector<std::string> want;  // each line's expected start: "type|message"
  };
  const Bytes f1005 = StationFrame(1005);
  // Message types without a decoder, such as 1019 and MSM5, share a single line, and a bad CRC
  // gives only the error line. The 300 s and 200 s cases sit on either side of the limit for the
  // time warning, with room for the seconds that pass while the test runs.
  const std::vector<Case> cases = {
      {"1005", f1005, true,
       {"|msgid:1005, vrs-satid:2003, NaviIndicatorText:GPS,, " + pos,
        "|raw:" + foundation::BufToHexStr(f1005, 0, "")}},
      {"1006", StationFrame(1006), true, {"|msgid:1006, vrs-satid:2003", "|raw:D3"}},
      {"1019", testing::Other(1019, 61), true, {"|不支持的msmtype:1019, sync:"}},
      {"MSM5", testing::Msm4(1075, 1000, false), true, {"|不支持的msmtype:1075, sync:0, raw:D3"}},
      {"SBAS MSM4", testing::Msm4(1104, 1000, true), true,
       {"|msgid:1104, t:2024-02-04 00:00:01", "|header:\n", "|sig: 1C(02)\r\n", "|details:\n",
        "|raw:D3"}},
      {"corrupted", testing::BadCrc(f1005), true, {"|RTCM ERR:[ana]"}},
      {"300 s from now", testing::Msm4(1074, TowFromNow(300), false), false,
       {"解码异常|[时间异常]时间相差", "|msgid:1074", "|header:", "|sig: 1C(02)", "|details:",
        "|raw:"}},
      {"200 s from now", testing::Msm4(1074, TowFromNow(200), false), false,
       {"|msgid:1074", "|header:", "|sig: 1C(02)", "|details:", "|raw:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = Analyze(c.in, c.fixed_start);
    ASSERT_EQ(lines.size(), c.want.size()) << (lines.empty() ? "" : lines.front());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Drops the first field of the tagged line, so an expected text starting with a bar means an
      // empty type.
      const std::string body = lines[i].substr(lines[i].find('|') + 1);
      EXPECT_EQ(body.rfind(c.want[i], 0), 0u) << lines[i];
    }
  }
  // The 25 bytes of a 1005 frame as 50 hex digits.
  const std::string raw = Analyze(f1005, true)[1];
  // The 4 is the length of the raw: label, so this counts what follows it and would also catch a
  // trailing line break.
  EXPECT_EQ(raw.size() - raw.find("raw:") - 4, 50u) << raw;
}

}  // namespace
}  // namespace rtcm
