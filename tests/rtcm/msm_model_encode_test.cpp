// Writing the decoded MSM model back to message bits: the field writers' rounding, invalid
// markers and warnings; whole messages of the generator's fixtures decoded and written back bit
// for bit; the raw MSM4 record filled from the model.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "msm_test_util.h"
#include "rtcm/msm_message.h"
#include "rtcm/msm_model_encode.h"
#include "rtcm/msm_raw_codec.h"
#include "support/written_lines.h"

namespace rtcm {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

std::int64_t Signed(std::uint64_t v, int bits) {
  const std::uint64_t top = std::uint64_t{1} << (bits - 1);
  return static_cast<std::int64_t>(v ^ top) - static_cast<std::int64_t>(top);
}

TEST(MsmModelEncode, FieldWriters) {
  using Writer = std::function<std::int64_t(std::span<std::uint8_t>, std::int64_t, double)>;
  auto dbl = [](auto fn) {
    return Writer([fn](std::span<std::uint8_t> b, std::int64_t pos, double v) {
      const double one[] = {v};
      return fn(b, pos, 1, std::span<const double>(one));
    });
  };
  const Writer int_rrng = dbl(Encode_msm_int_rrng), mod_rrng = dbl(Encode_msm_mod_rrng),
               psrng = dbl(Encode_msm_psrng), psrng_ex = dbl(Encode_msm_psrng_ex),
               phrng = dbl(Encode_msm_phrng), cnr = dbl(Encode_msm_cnr);
  struct Case {
    const char* name;
    Writer w;
    int bits;
    bool is_signed;
    double v;
    std::int64_t want;
    const char* warning;  // the start of the expected warning, or empty
  };
  const std::vector<Case> cases = {
      {"rough 0", int_rrng, 8, false, 0, 255, ""},
      {"rough mod 0", mod_rrng, 10, false, 0, 0, "msm rough range overflow rrng=0.000"},
      {"rough at limit", int_rrng, 8, false, 76447076.79, 255, ""},
      {"rough over limit", int_rrng, 8, false, 76447077, 255, "msm rough range overflow"},
      {"rough negative", int_rrng, 8, false, -1, 255, "msm rough range overflow"},
      {"rough 70.5 ms", int_rrng, 8, false, 70.5 * 299792.458, 70, ""},
      {"rough mod 70.5 ms", mod_rrng, 10, false, 70.5 * 299792.458, 512, ""},
      {"fine range 292 m", psrng, 15, true, 292, 16341, ""},
      {"fine range -292 m", psrng, 15, true, -292, -16341, ""},
      {"fine range 293 m", psrng, 15, true, 293, -16384,
       "msm fine pseudorange overflow psrng=293.000"},
      {"fine range 0", psrng, 15, true, 0, -16384, ""},
      {"fine range ex 0", psrng_ex, 20, true, 0, -524288, ""},
      {"fine range ex 100 m", psrng_ex, 20, true, 100, 179081, ""},
      {"fine phase -1171 m", phrng, 22, true, -1171, -2097037, ""},
      {"fine phase -1171.5 m", phrng, 22, true, -1171.5, -2097152,
       "msm fine phase-range overflow psrng=-1171.500"},
      {"fine phase 0", phrng, 22, true, 0, -2097152, ""},
      {"cnr 44.5", cnr, 6, false, 44.5, 45, ""},
      {"cnr 70 clamped", cnr, 6, false, 70, 63, ""},
      {"cnr negative", cnr, 6, false, -3, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::WrittenLines log;
    Bytes block(16, 0);
    EXPECT_EQ(c.w(block, 5, c.v), 5 + c.bits);
    const std::uint64_t raw = foundation::GetBitU64(block, 5, static_cast<std::size_t>(c.bits));
    EXPECT_EQ(c.is_signed ? Signed(raw, c.bits) : static_cast<std::int64_t>(raw), c.want);
    const auto lines = log.Lines();
    if (std::string(c.warning).empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
    }
  }
  Bytes block(4, 0);
  const std::uint16_t lock[] = {0x1F7};
  const std::uint8_t half[] = {1};
  EXPECT_EQ(Encode_msm_lock(block, 0, 1, lock), 4);
  EXPECT_EQ(Encode_msm_half_amb(block, 4, 1, half), 5);
  EXPECT_EQ(foundation::GetBitU64(block, 0, 5), 0b01111u);
}

// Every MSM frame of a fixture: its payload decoded with the model and written back into a
// zeroed block gives the same bits (the fixtures hold no exact-zero fine values).
void ExpectRoundTrip(const std::string& file, int type) {
  const auto frames =
      msmtest::SplitFrames(msmtest::ReadFile((fs::path(NRU_TEST_DATA_DIR) / "rtcm/msm" / file)));
  ASSERT_FALSE(frames.empty());
  for (const Bytes& f : frames) {
    const Bytes payload(f.begin() + 3, f.end() - 3);
    const auto got = DecodeRtcmMsm(payload, 0);
    ASSERT_TRUE(got.msg && got.result >= 0) << file;
    const RtcmMsm& m = *got.msg;
    ASSERT_EQ(m.MsmType, type);
    Bytes out(payload.size(), 0);
    const std::int64_t end = type == 4 ? EncodeMsm(m, out, 0) : EncodeMsm7(m, out, 0);
    if (type == 4) {
      const auto& h = m.Header;
      EXPECT_EQ(end, 169 + h.SatN * h.SigN + 18 * h.SatN + 48 * h.CellN);
    } else {
      EXPECT_EQ(end, got.result);  // the MSM7 reader gives its end bit
      EXPECT_EQ(EncodeMsm(m, out, 0), -1);
    }
    EXPECT_EQ(out, payload) << file << " message " << m.Header.MsgId;
  }
}

TEST(MsmModelEncode, Msm4FixtureBitExact) { ExpectRoundTrip("msm4.rtcm3", 4); }
// rate7.rtcm3 carries non-zero rough and fine phase-range rates.
TEST(MsmModelEncode, Msm7FixturesBitExact) {
  for (const char* file : {"msm7.rtcm3", "rate7.rtcm3"}) ExpectRoundTrip(file, 7);
}

// The raw record filled from the model equals the raw decoder's reading of the same frame.
TEST(MsmModelEncode, ToRawMsm4MatchesTheRawDecoder) {
  for (const Bytes& f : msmtest::SplitFrames(
           msmtest::ReadFile((fs::path(NRU_TEST_DATA_DIR) / "rtcm/msm/msm4.rtcm3")))) {
    RtcmRawMsm4 want;
    ASSERT_TRUE(want.DecodeMsm(f));
    const Bytes payload(f.begin() + 3, f.end() - 3);
    const auto got = DecodeRtcmMsm(payload, 0);
    ASSERT_TRUE(got.msg);
    RtcmRawMsm4 raw;
    raw.Header = want.Header;
    ToRawMsm4(*got.msg, raw);
    EXPECT_EQ(raw.RoughRng1, want.RoughRng1);
    EXPECT_EQ(raw.RoughRng2, want.RoughRng2);
    EXPECT_EQ(raw.PsRng, want.PsRng);
    EXPECT_EQ(raw.PhRng, want.PhRng);
    EXPECT_EQ(raw.LkT, want.LkT);
    EXPECT_EQ(raw.HalfAmb, want.HalfAmb);
    EXPECT_EQ(raw.CNR, want.CNR);
  }
}

}  // namespace
}  // namespace rtcm
