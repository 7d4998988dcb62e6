/*
 * Checks DecodeRtcmPack from the caller's side: a framed message goes in with bit offset 24, just
 * past the three header bytes, and a record with the reached bit position comes out. The frames
 * come from BitWriter or, for the station and descriptor messages, from the encoders, and DataAs
 * gives the typed content. The position separates the outcomes: 0 without data for message numbers
 * that are not handled, -1 with partial data for a truncated message, otherwise the bit after the
 * last field.
 */
#include "rtcm/rtcm_pack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "rtcm/log_gate.h"
#include "rtcm/station.h"
#include "rtcm_test_util.h"
#include "support/written_lines.h"

namespace rtcm {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::BitWriter;

TEST(DecodeRtcmPack, OtherMessagesGiveNothing) {
  // Position 0 with null data means "not handled", which callers can tell from the -1 of a failed
  // read.
  for (int msg : {1019, 1077, 4095}) {
    const auto r = DecodeRtcmPack(BitWriter().U(12, msg).U(100, 0).Framed(), 24);
    EXPECT_EQ(r.data, nullptr) << msg;
    EXPECT_EQ(r.pos, 0) << msg;
  }
  // Two bytes end before bit 24, so there is not even a message number to read.
  EXPECT_EQ(DecodeRtcmPack(Bytes{0xD3, 0x00}, 24).data, nullptr);
}

TEST(DecodeRtcmPack, GpsKlobuchar) {
  // The first field is written unsigned as 0x80 and must come back as -128, which proves the sign
  // extension. Eight 8-bit fields plus four trailing bits make the 68 in the expected position;
  // those trailing bits are set to show that they do not leak into Beta3.
  const Bytes f = BitWriter()
                      .U(12, 33).U(8, 0x80).S(8, 1).S(8, -1).S(8, 127)
                      .S(8, -2).S(8, 3).S(8, -128).S(8, 4).U(4, 0xF)
                      .Framed();
  const auto r = DecodeRtcmPack(f, 24);
  ASSERT_NE(r.data, nullptr);
  EXPECT_EQ(r.pos, 24 + 12 + 68);
  EXPECT_EQ(r.data->MsgId, 33);
  EXPECT_EQ(r.data->TypeId, 3);
  EXPECT_EQ(r.data->Sys, 1);
  EXPECT_EQ(r.data->RawBuf, f);
  const auto k = r.data->DataAs<IgmasIonos>();
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->MsgId, 33);
  // Scales are powers of two, so the products are exact and EXPECT_EQ on doubles is sound.
  EXPECT_EQ(k->Alpha0, -128 * std::ldexp(1.0, -30));
  EXPECT_EQ(k->Alpha1, std::ldexp(1.0, -27));
  EXPECT_EQ(k->Alpha2, -std::ldexp(1.0, -24));
  EXPECT_EQ(k->Alpha3, 127 * std::ldexp(1.0, -24));
  EXPECT_EQ(k->Beta0, -2 * 2048.0);
  EXPECT_EQ(k->Beta1, 3 * 16384.0);
  EXPECT_EQ(k->Beta2, -128 * 65536.0);
  EXPECT_EQ(k->Beta3, 4 * 65536.0);
}

TEST(DecodeRtcmPack, BeiDouModels) {
  const Bytes f31 = BitWriter().U(12, 31).S(8, -3).S(8, 2).U(56, 0).Framed();
  const auto r31 = DecodeRtcmPack(f31, 24);
  ASSERT_NE(r31.data, nullptr);
  EXPECT_EQ(r31.pos, 24 + 12 + 68);
  EXPECT_EQ(r31.data->Sys, 6);
  EXPECT_EQ(r31.data->DataAs<Gnss31Bds>()->BDS_Alpha0, -3 * std::ldexp(1.0, -30));

  // All nine values count in steps of 1/8, but their signs differ: 0x3FF gives 1023 / 8 = 127.875,
  // while the fifth field is read unsigned and then negated, so 0xFF gives -31.875 and not -0.125.
  const Bytes f32 = BitWriter()
                        .U(12, 32).U(10, 0x3FF).S(8, -8).U(8, 200).U(8, 1).U(8, 0xFF)
                        .S(8, -1).S(8, 5).S(8, -128).S(8, 127).U(2, 3)
                        .Framed();
  const auto r32 = DecodeRtcmPack(f32, 24);
  ASSERT_NE(r32.data, nullptr);
  EXPECT_EQ(r32.pos, 24 + 12 + 76);
  EXPECT_EQ(r32.data->Sys, 6);
  EXPECT_EQ(r32.data->TypeId, 3);
  const auto g = r32.data->DataAs<Gnss32Bds>();
  ASSERT_NE(g, nullptr);
  const double want[] = {127.875, -1.0, 25.0, 0.125, -31.875, -0.125, 0.625, -16.0, 15.875};
  const double got[] = {g->BDS_Alpha1, g->BDS_Alpha2, g->BDS_Alpha3, g->BDS_Alpha4, g->BDS_Alpha5,
                        g->BDS_Alpha6, g->BDS_Alpha7, g->BDS_Alpha8, g->BDS_Alpha9};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(got[i], want[i]) << "Alpha" << i + 1;
}

TEST(DecodeRtcmPack, GalileoModel) {
  const Bytes f = BitWriter().U(12, 34).U(11, 2047).S(11, -1024).S(14, 8191).U(5, 0x1F).U(3, 0).Framed();
  const auto r = DecodeRtcmPack(f, 24);
  ASSERT_NE(r.data, nullptr);
  EXPECT_EQ(r.pos, 24 + 12 + 44);
  EXPECT_EQ(r.data->Sys, 3);
  const auto g = r.data->DataAs<IgmasGalileoIonos>();
  EXPECT_EQ(g->MsgId, 34);
  EXPECT_EQ(g->Ai0, 511.75);
  EXPECT_EQ(g->Ai1, -4.0);
  EXPECT_EQ(g->Ai2, 8191 * std::ldexp(1.0, -15));
  for (double sf : {g->SF1, g->SF2, g->SF3, g->SF4, g->SF5}) EXPECT_EQ(sf, 1.0);

  // The five flags are read from the highest bit down: 0x0A is 01010, so SF2 and SF4 become 1 and
  // the others 0.
  const Bytes some = BitWriter().U(12, 34).U(11, 0).S(11, 0).S(14, 0).U(5, 0x0A).U(3, 0).Framed();
  const auto s = DecodeRtcmPack(some, 24).data->DataAs<IgmasGalileoIonos>();
  EXPECT_EQ((std::vector<double>{s->SF1, s->SF2, s->SF3, s->SF4, s->SF5}),
            (std::vector<double>{0, 1, 0, 1, 0}));
}

TEST(DecodeRtcmPack, StationAndDescriptor) {
  foundation::BytesBuilder b;
  const GnssStation sta{.Id = 2003, .Itrf = 5, .Pos = {1, 2, 3}};
  EncodeRtcm1005_ALL(sta, b, 0);
  const auto r = DecodeRtcmPack(b.Bytes(), 24);
  ASSERT_NE(r.data, nullptr);
  EXPECT_EQ(r.pos, 176);
  EXPECT_EQ(r.data->TypeId, 5);
  EXPECT_EQ(r.data->Sys, 0);
  // Unlike the ionosphere messages above, a station record carries no copy of the frame.
  EXPECT_TRUE(r.data->RawBuf.empty());
  EXPECT_EQ(*r.data->DataAs<GnssStation>(), sta);

  foundation::BytesBuilder d;
  const Gnss1033Rec rec{2003, "ANT", 1, "", "RCV", "1.0", "SN9"};
  const int len = EncodeRtcm1033_ALL(rec, d, 0);
  const auto r2 = DecodeRtcmPack(d.Bytes(), 24);
  ASSERT_NE(r2.data, nullptr);
  // The position stops before the three CRC bytes, hence len - 3.
  EXPECT_EQ(r2.pos, 8 * (len - 3));
  EXPECT_EQ(r2.data->TypeId, 9);
  EXPECT_EQ(*r2.data->DataAs<Gnss1033Rec>(), rec);
}

// A truncated ionosphere message is an ordinary failure: the fields that fit, -1, one warning.
TEST(DecodeRtcmPack, TruncatedIonosphereMessage) {
  DecodeLogGate().Reset();
  test_support::WrittenLines cap;
  const Bytes f = BitWriter().U(12, 31).S(8, 5).S(8, -6).S(8, 7).U(60, 0).Framed();
  // Seven bytes are 56 bits. Alpha0 takes bits 36 to 43 and Alpha1 bits 44 to 51, but Alpha2 would
  // need bits 52 to 59, so it stays 0 instead of taking the four bits that are there.
  const std::span<const std::uint8_t> first7(f.data(), 7);
  const auto r = DecodeRtcmPack(first7, 24);
  ASSERT_NE(r.data, nullptr);
  EXPECT_EQ(r.pos, -1);
  EXPECT_EQ(r.data->RawBuf, Bytes(f.begin(), f.begin() + 7));
  const auto g = r.data->DataAs<Gnss31Bds>();
  EXPECT_EQ(g->BDS_Alpha0, 5 * std::ldexp(1.0, -30));
  EXPECT_EQ(g->BDS_Alpha1, -6 * std::ldexp(1.0, -27));
  EXPECT_EQ(g->BDS_Alpha2, 0.0);
  EXPECT_EQ(g->BDS_Beta3, 0.0);
  ASSERT_EQ(cap.Records().size(), 1u);
  EXPECT_EQ(cap.Records()[0].level, runtime::kLevelWarn);
}

}  // namespace
}  // namespace rtcm
