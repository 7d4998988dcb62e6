/*
 * Checks RTCM MSM decoding from the bottom up: wavelengths and range fields, the header, whole
 * messages, their texts, and finally recorded streams against convbin. Test frames are built from
 * raw field values with BitWriter and decoded from bit 24, just behind the 24-bit frame header. A
 * decoded message reports the bit it reached, a damaged one -1. Observations come in a second
 * step: ProcObs or Proc4SNR fills ObsV from the raw cells, so one of them has to run before ObsV
 * is read.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "gnss/rinex_fields.h"
#include "gnss/vocabulary.h"
#include "msm_test_util.h"
#include "rtcm/log_gate.h"
#include "rtcm/msm_header.h"
#include "rtcm/msm_message.h"
#include "rtcm/msm_signal.h"
#include "support/temp_dir.h"
#include "support/written_lines.h"

namespace rtcm {
namespace {

using msmtest::BitWriter;
using msmtest::PutMsmHeader;

// Speed of light in m/s, for the GLONASS wavelengths below, which depend on the satellite's
// frequency channel.
constexpr double kC = 299792458.0;

// ---- Signal helpers --------------------------------------------------------------------------

TEST(MsmSignalTest, WaveLengths) {
  // A wanted 0 means "no wavelength": a signal without a frequency, a GLONASS satellite without a
  // channel, or an unsupported system. GLONASS satellite 2 is on channel -4, so 1602 MHz - 4 *
  // 562.5 kHz = 1599.75 MHz.
  struct Case {
    std::uint8_t sys, id, sat;
    double want;
  } cases[] = {
      {1, 2, 1, 0.19029367279836487},    {1, 5, 1, 0},
      {1, 10, 1, 0.24421021342456825},   {1, 23, 1, 0.25482804879085386},
      {4, 2, 120, 0.19029367279836487},  {6, 32, 1, 0.19029367279836487},
      {6, 2, 1, 0.19203948631027648},    {6, 9, 1, 0.2363324646044209},
      {6, 14, 1, 0.2483493695843067},    {6, 24, 1, 0.251547000952345},
      {3, 8, 1, 0.23444180488758554},    {3, 19, 1, 0.251547000952345},
      {5, 6, 1, 0},                      {5, 10, 1, 0.23444180488758554},
      {2, 2, 2, kC / 1599750000.0},      {2, 9, 26, kC / (1246e6 + 7 * 437500.0)},
      {2, 2, 27, 0},                     {2, 4, 1, 0},
      {7, 2, 1, 0},
  };
  for (const Case& c : cases) {
    // The comparison is exact, without tolerance, so a change in how a frequency is divided can
    // show up here in the last digit.
    EXPECT_EQ(SigWaveLen(c.sys, c.id, c.sat), c.want)
        << int(c.sys) << "/" << int(c.id) << "/" << int(c.sat);
  }
}

TEST(MsmSignalTest, LockTimeIndicator) {
  // Indicator i starts at 2^(i+4) ms: 32 gives 1, 64 gives 2, 262144 = 2^18 gives 14. Anything
  // below 32, negative times included, is 0, and 15 is the ceiling.
  const std::pair<std::int64_t, int> cases[] = {{-5, 0},      {0, 0},       {31, 0},
                                                {32, 1},      {63, 1},      {64, 2},
                                                {262143, 13}, {262144, 14}, {524287, 14},
                                                {524288, 15}, {99999999, 15}};
  for (auto [t, want] : cases) EXPECT_EQ(LockTime2Indicator(t), want) << t;
}

TEST(MsmSignalTest, FineRangeFields) {
  // One step is 2^-24 of a light millisecond, about 0.017869 m, so 292 / 0.017869 = 16341.1 rounds
  // to 16341; the sign is carried symmetrically.
  EXPECT_EQ(PsRng1To0_DF400(292.0), 16341);
  EXPECT_EQ(PsRng1To0_DF400(-292.0), -16341);
  EXPECT_EQ(PhRng1To0_DF401(1171.0), static_cast<std::int32_t>(std::round(1171.0 / kFinePhrStep4)));
  // Values no field can hold fault; NaN and infinities too, never reaching the integer cast.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    bool phase;
    double v;
    const char* text;  // null: any fault text
  };
  const Case faults[] = {
      {false, 292.5, "292.5000 out of psrng(Approx: ±292 m) ref: RTCM DF405"},
      {true, 1171.001, "1171.0010 out of phrng(Approx: ±1171 m) ref: RTCM DF406"},
      {false, kNaN, nullptr}, {false, kInf, nullptr}, {false, -kInf, nullptr},
      {true, kNaN, nullptr},  {true, kInf, nullptr},  {true, -kInf, nullptr},
  };
  for (const Case& c : faults) {
    SCOPED_TRACE(std::to_string(c.v) + (c.phase ? " phase" : " range"));
    try {
      (void)(c.phase ? PhRng1To0_DF401(c.v) : PsRng1To0_DF400(c.v));
      // Reached only if the conversion returned. ADD_FAILURE records the miss and lets the loop go
      // on to the remaining cases.
      ADD_FAILURE() << "no fault";
    } catch (const foundation::Fault& f) {
      if (c.text != nullptr) {
        EXPECT_STREQ(f.what(), c.text);
      }
    }
  }
}

TEST(MsmSignalTest, RoughRangeChoice) {
  // One grid step is 1/1024 of a light millisecond, about 292.77 m. The two-value cases are given
  // relative to it: 3r - 240 and 3r - 200 lie 52.8 m and 92.8 m above 2r, so 2r serves both, while
  // 3r would be 240 m from the first.
  const double r = kRoughRangeStep;
  struct Case {
    std::vector<double> in;
    double want;
  } cases[] = {
      {{}, 0},
      {{20000000.0}, std::round(20000000.0 / r) * r},
      {{20000000.0, 20000300.0}, 0},  // too far apart
      {{20000000.0, 20000100.0}, std::ceil(20000000.0 / r) * r},
      {{3 * r - 240, 3 * r - 200}, 2 * r},  // the grid point above is too far, the one below fits
      {{3 * r - 260, 3 * r - 30}, 0},       // neither grid point near enough to both
      {{30000000.0, 10000000.0, 20000000.0}, std::round(20000000.0 / r) * r},
      {{4.0e7, 1.0e7, 3.0e7, 2.0e7}, std::round(3.0e7 / r) * r},
  };
  // An empty list and a pair no grid point can serve both give 0. From three values on, the middle
  // one of the sorted list is rounded; with four that is the upper middle, here 3.0e7.
  for (Case& c : cases) EXPECT_EQ(CalcuRoughRngBySlice(c.in), c.want);
}

// ---- Header ----------------------------------------------------------------------------------

std::vector<int> Range(int from, int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(from + i);
  return v;
}

TEST(MsmHeaderTest, CellLimitAndMasks) {
  {
    BitWriter w;
    PutMsmHeader(w, 1074, 1000, false, Range(1, 8), Range(1, 8), std::vector<int>(64, 1));
    RtcmMsmHeader h;
    // Sys has to be set before decoding, because the system decides how the 30 epoch bits are
    // read, for example as day and time of day for GLONASS.
    h.Sys = 1;
    auto r = h.DecodeEx(w.Frame(), 24);
    ASSERT_TRUE(r.has_value());
    // The fixed header part is 169 bits, followed by one mask bit per satellite and signal pair: 8
    // * 8 = 64, the largest mask allowed.
    EXPECT_EQ(*r, 24 + 169 + 64);
    EXPECT_EQ(h.CellN, 64);
  }
  {
    BitWriter w;
    PutMsmHeader(w, 1074, 1000, false, Range(1, 9), Range(1, 8), {});
    // Padding, so that the decoder stops at the cell limit (9 * 8 = 72) and not because the data
    // ran out.
    w.U(64, 0);
    RtcmMsmHeader h;
    h.Sys = 1;
    auto r = h.DecodeEx(w.Frame(), 24);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "[1074] number of GNSS Cell Mask(DF396) greater than 64, nsat=9, nsig=8");
    // The satellite and signal counts stay readable after the fault, while the cell count remains
    // 0.
    EXPECT_EQ(h.SatN, 9);
    EXPECT_EQ(h.SigN, 8);
    EXPECT_EQ(h.CellN, 0);
  }
  {
    BitWriter w;
    // Satellites 1 and 64 are the two ends of the satellite mask. The cell mask has two bits but
    // only one is set, and CellN counts the set ones.
    PutMsmHeader(w, 1074, 1000, true, {1, 64}, {2}, {1, 0});
    RtcmMsmHeader h;
    h.Sys = 1;
    ASSERT_TRUE(h.DecodeEx(w.Frame(), 24).has_value());
    EXPECT_EQ(h.SatN, 2);
    EXPECT_EQ(h.Sats[0], 1);
    EXPECT_EQ(h.Sats[1], 64);
    EXPECT_EQ(h.Sync, 1);
    EXPECT_EQ(h.CellN, 1);
  }
}

TEST(MsmHeaderTest, EncodeDecodeRoundTrip) {
  RtcmMsmHeader h;
  h.MsgId = 1087;
  h.Sys = 2;
  h.StaId = 4095;
  h.DOW = 3;
  // The GLONASS epoch shares 30 bits: 3 for the day and 27 for the time of day. 80000000 ms is
  // 22:13:20 and fits below 2^27 = 134217728.
  h.TOD = 80000000;
  h.Sync = 1;
  h.IODS = 5;
  h.TimeS = 0x55;
  h.ClkStr = 2;
  h.ClkExt = 1;
  h.Smooth = 1;
  h.SmoothInterval = 6;
  h.SatN = 3;
  h.Sats = {1, 9, 24};
  h.SigN = 2;
  h.Sigs = {2, 9};
  h.CellN = 4;
  h.CellMask = {1, 1, 0, 1, 1, 0};
  std::vector<std::uint8_t> block(40, 0);
  // Encoding starts at bit 0, with no frame header in front, so the end is the bare header length:
  // 169 plus 3 * 2 mask bits.
  EXPECT_EQ(h.Encode(block, 0), 169 + 6);
  RtcmMsmHeader d;
  d.Sys = 2;
  ASSERT_EQ(d.DecodeEx(block, 0).value(), 175);
  EXPECT_EQ(d.String(), h.String());
  EXPECT_EQ(d.TOD, 80000000);
  EXPECT_EQ(d.Sats, h.Sats);
  EXPECT_EQ(d.CellMask, h.CellMask);
  // Comparing the two headers' texts with each other would miss an error common to both, so the
  // text is also pinned literally.
  EXPECT_EQ(d.String(),
            "msgid:1087, satid:4095, sys:GLONASS\r\ntow:0, dow:3, tod:80000000\r\n"
            "Sync:1, IODS:5, TimeS:85, ClkStr:2, ClkEx:1\r\n"
            "Smooth:1, SmoothInterval:6, satN:3, SigN:2, CellN:4\r\n");
}

TEST(MsmHeaderTest, EpochTimes) {
  // Reference: GPS week 2300, Tuesday; the week starts 2024-02-04 00:00:00.
  const auto ref = foundation::Time::FromCivil(2024, 2, 6, 12, 0, 0, 0, foundation::Zone::UTC());
  const auto week0 = foundation::Time::FromCivil(2024, 2, 4, 0, 0, 0, 0, foundation::Zone::UTC());
  // Sub yields nanoseconds; dividing by 1000000 gives milliseconds since the week start, negative
  // for earlier instants.
  auto tow_of = [&](const foundation::Time& t) { return t.Sub(week0).count() / 1000000; };
  struct Case {
    std::uint8_t dow;
    std::int64_t tod;
    std::int64_t want_ms;  // from the week start of the reference
  } cases[] = {
      {0, 5000000, 599018000 - 604800000},  // the Saturday before
      {1, 20000000, 95618000},
      // Day 7 means "not given": the time of day is placed in the day nearest the reference.
      {7, 54000000, 2 * 86400000LL + 54000000 - 10782000},
  };
  for (const Case& c : cases) {
    RtcmMsmHeader h;
    h.Sys = 2;
    h.DOW = c.dow;
    h.TOD = c.tod;
    // Moscow is 3 h ahead of UTC and GPS was 18 s ahead in 2024, so the shift is -10800000 + 18000
    // = -10782000 ms. For day 1: 86400000 + 20000000 - 10782000 = 95618000. On day 0 the result
    // falls before the week start.
    EXPECT_EQ(tow_of(h.DecodeTime(ref)), c.want_ms) << int(c.dow);
  }

  // BeiDou: time of week plus 14 s, not wrapped at the end of the week.
  BitWriter w;
  PutMsmHeader(w, 1124, 604790000, false, {1}, {2}, {1});
  RtcmMsmHeader b;
  b.Sys = 6;
  ASSERT_TRUE(b.DecodeEx(w.Frame(), 24).has_value());
  EXPECT_EQ(b.TOW, 604804000u);
  // The time is put in the week nearest the reference: 4 s into this week is about 2.5 days back,
  // the same time a week later 4.5 days ahead.
  EXPECT_EQ(tow_of(b.DecodeTime(ref)), 4000);
}

// GLONASS (Moscow) times around the leap second at the end of 2016, with their day and without
// it, placed by references a second and a minute away on either side of their GPS time: each
// lands on its GPS time with the leap seconds of its own instant. 2017-01-01 was a Sunday.
TEST(MsmHeaderTest, GlonassTimesAcrossALeapSecond) {
  // Builds an instant from its GPS clock reading; the UTC zone only keeps the civil fields
  // unshifted.
  const auto gps = [](int h, int m, int s) {
    return foundation::Time::FromCivil(2017, 1, 1, h, m, s, 0, foundation::Zone::UTC());
  };
  struct Case {
    const char* name;
    std::int64_t tod;  // Moscow time of day, ms
    foundation::Time want;
  };
  // The leap second 23:59:60 lies between the two cases. 23:59:48 + 17 s reads 00:00:05 in GPS
  // time, 00:00:00 + 18 s reads 00:00:18. In Moscow both are already Sunday, hence day 0.
  const Case kCases[] = {
      {"23:59:48 UTC, still 17 s", (2 * 3600 + 59 * 60 + 48) * 1000, gps(0, 0, 5)},
      {"00:00:00 UTC, 18 s", 3 * 3600 * 1000, gps(0, 0, 18)},
  };
  for (const Case& c : kCases) {
    for (const std::uint8_t dow : {std::uint8_t{0}, std::uint8_t{7}}) {
      // At 60 s the reference can lie across the leap second. For the first case, +60 gives
      // 00:01:05, where 18 s already apply; taking the count from the reference would yield
      // 00:00:06 instead of 00:00:05.
      for (const int away : {-60, -1, 1, 60}) {
        SCOPED_TRACE(fmt::format("{} day {} reference {} s", c.name, dow, away));
        RtcmMsmHeader h;
        h.Sys = 2;
        h.DOW = dow;
        h.TOD = c.tod;
        const foundation::Time got = h.DecodeTime(c.want.Add(std::chrono::seconds(away)));
        EXPECT_TRUE(got.Equal(c.want)) << got.String();
      }
    }
  }
}

// ---- Messages --------------------------------------------------------------------------------

// Satellite fields of an MSM5/MSM7 in one place: whole ms, extended info, fraction, rate.
struct SatF {
  // Raw field values: frac counts 1/1024 ms and rate whole m/s. 255 in ms and -8192 in rate mark
  // the value invalid. The rate is dropped for MSM4.
  int ms, frac, rate;
};
struct CellF {
  // Raw counts again, whose scale depends on the message type: a strength of 40 in MSM4 is written
  // 640 in MSM7, in steps of 1/16 dB-Hz. rr counts 0.0001 m/s and is dropped for MSM4.
  std::int64_t psr, phr;
  int lock, half, cnr;
  std::int64_t rr;
};

std::vector<std::uint8_t> Msm(int msg, std::uint32_t epoch, const std::vector<int>& sats,
                              const std::vector<int>& sigs, const std::vector<int>& mask,
                              const std::vector<SatF>& sf, const std::vector<CellF>& cf) {
  // The last digit of the message number selects the layout. The caller must pass one SatF per
  // satellite and one CellF per set mask bit; nothing here checks it, and a mismatch shifts the
  // fields that follow.
  const int kind = msg % 10;
  BitWriter w;
  PutMsmHeader(w, msg, epoch, false, sats, sigs, mask);
  // MSM stores data field by field, not satellite by satellite: each loop writes one field for all
  // satellites or cells, and the order of the loops is the wire order.
  for (auto& s : sf) w.U(8, static_cast<std::uint64_t>(s.ms));
  if (kind != 4) {
    // Extended satellite info, present in MSM5 and MSM7 but not in MSM4.
    for (std::size_t i = 0; i < sf.size(); ++i) w.U(4, 0);
  }
  for (auto& s : sf) w.U(10, static_cast<std::uint64_t>(s.frac));
  if (kind != 4) {
    for (auto& s : sf) w.S(14, s.rate);
  }
  const bool k7 = kind == 7;
  // MSM7 has wider fine range, phase, lock and strength fields than MSM4 and MSM5, which share
  // their widths.
  for (auto& c : cf) w.S(k7 ? 20 : 15, c.psr);
  for (auto& c : cf) w.S(k7 ? 24 : 22, c.phr);
  for (auto& c : cf) w.U(k7 ? 10 : 4, static_cast<std::uint64_t>(c.lock));
  for (auto& c : cf) w.U(1, static_cast<std::uint64_t>(c.half));
  for (auto& c : cf) w.U(k7 ? 10 : 6, static_cast<std::uint64_t>(c.cnr));
  if (kind != 4) {
    for (auto& c : cf) w.S(15, c.rr);
  }
  return w.Frame();
}

TEST(MsmMessageTest, DispatchByMessageNumber) {
  struct Case {
    int msg;
    bool message;
    std::uint8_t sys;
    std::int64_t type;
  } cases[] = {{1071, false, 0, 0}, {1006, false, 0, 0}, {1076, false, 0, 0},
               {1104, true, 4, 4},  {1117, true, 5, 7},  {1085, true, 2, 5},
               {1127, true, 6, 7}};
  for (const Case& c : cases) {
    const auto f = Msm(c.msg, 1000, {1}, {2}, {1}, {{70, 1, 0}}, {{1, 1, 1, 0, 40, 1}});
    auto r = DecodeRtcmMsm(f, 24);
    EXPECT_EQ(r.msg != nullptr, c.message) << c.msg;
    if (!c.message) {
      // A number that is not handled hands back the start bit unchanged, with no message object to
      // look at.
      EXPECT_EQ(r.result, 24) << c.msg;
      continue;
    }
    EXPECT_EQ(r.msg->Sys, c.sys);
    EXPECT_EQ(r.msg->Header.Sys, c.sys);
    EXPECT_EQ(r.msg->MsmType, c.type);
  }
  // Two bytes end before the start bit, so not even a message number can be read; the result is
  // then 0 rather than 24.
  const std::vector<std::uint8_t> two{0xD3, 0x00};
  auto r = DecodeRtcmMsm(two, 24);
  EXPECT_EQ(r.msg, nullptr);
  EXPECT_EQ(r.result, 0);
}

TEST(MsmMessageTest, Msm1004IsNoObservationMessage) {
  BitWriter w;
  w.U(12, 1004).U(12, 7).U(30, 1000).U(1, 0).U(5, 1).U(1, 0).U(3, 0);
  // One satellite, L2-L1 difference negative (DF017 is signed).
  w.U(6, 5).U(1, 0).U(24, 1000).S(20, -3).U(7, 100).U(8, 70).U(8, 180);
  w.U(2, 0).S(14, -20).S(20, 4).U(7, 90).U(8, 160);
  test_support::WrittenLines log;
  auto r = DecodeRtcmMsm(w.Frame(), 24);
  EXPECT_EQ(r.msg, nullptr);
  EXPECT_EQ(r.result, 0);
  const std::string debug = std::to_string(runtime::kLevelDebug) + "|GNSS|";
  // The line carries the raw field values, unscaled and in wire order, with L1 before the bar and
  // L2 behind it. A negative -20 shows the sign extension of the 14-bit field.
  EXPECT_EQ(msmtest::TaggedLines(log), std::vector<std::string>{
                             debug + "DecodeRTK1004 5 0 1000 -3 100 70 180 | 0 -20 4 90 160"});
}

// Streams of damaged MSM messages and of 1004 messages write at most 20 lines a window each.
TEST(MsmMessageTest, FaultAndLegacyLinesAreRateLimited) {
  const auto f = Msm(1077, 1000, {3, 9}, {2, 15}, {1, 1, 0, 1}, {{70, 1, 5}, {72, 2, -5}},
                     {{1, 1, 1, 0, 700, 1}, {2, 2, 2, 0, 600, 2}, {3, 3, 3, 0, 650, 3}});
  // 40 bytes are 320 bits. The cell fields start at bit 269 and the three 20-bit pseudoranges end
  // at 329, so the cut falls inside the third one.
  const std::vector<std::uint8_t> cut(f.begin(), f.begin() + 40);
  BitWriter w;
  // 31 is the largest count the 5-bit satellite field holds. With one line per satellite, 100
  // messages would write 3100 lines without the gate.
  w.U(12, 1004).U(12, 7).U(30, 1000).U(1, 0).U(5, 31).U(1, 0).U(3, 0);
  for (int sat = 1; sat <= 31; ++sat) {
    w.U(6, static_cast<std::uint64_t>(sat)).U(1, 0).U(24, 1000).S(20, -3).U(7, 100).U(8, 70);
    w.U(8, 180).U(2, 0).S(14, -20).S(20, 4).U(7, 90).U(8, 160);
  }
  const auto legacy = w.Frame();
  // The gates outlive a single test, so lines let through by earlier tests would use up part of
  // the allowance. They are reset again at the end to leave later tests a full one.
  DecodeLogGate().Reset();
  Legacy1004LogGate().Reset();
  int faults = 0, per_sat = 0;
  {
    test_support::WrittenLines log;
    for (int i = 0; i < 100; ++i) {
      // The gate holds back only the log line; the fault result has to come back in all 100
      // rounds.
      EXPECT_EQ(DecodeRtcmMsm(cut, 24).result, -1);
      (void)DecodeRtcmMsm(legacy, 24);
    }
    for (const auto& l : log.Lines()) {
      faults += l.find("解码rtcm,msm出现了异常") != std::string::npos;
      per_sat += l.find("DecodeRTK1004") != std::string::npos;
    }
  }
  DecodeLogGate().Reset();
  Legacy1004LogGate().Reset();
  // Exactly 20 relies on the loop finishing within one window, as the gates run on real time here.
  EXPECT_EQ(faults, 20);
  EXPECT_EQ(per_sat, 20);
}

TEST(MsmMessageTest, HeaderFaultAndMsm7EndBit) {
  BitWriter w;
  PutMsmHeader(w, 1077, 1000, false, Range(1, 10), Range(1, 7), {});
  w.U(64, 0);
  auto bad = DecodeRtcmMsm(w.Frame(), 24);
  // A damaged message is still handed back together with -1, so that the caller can read the
  // reason from DecodeErr.
  ASSERT_NE(bad.msg, nullptr);
  EXPECT_EQ(bad.result, -1);
  ASSERT_TRUE(bad.msg->DecodeErr.has_value());
  EXPECT_EQ(bad.msg->DecodeErr->text,
            "[1077] number of GNSS Cell Mask(DF396) greater than 64, nsat=10, nsig=7");

  const auto f = Msm(1077, 1000, {3, 9}, {2, 15}, {1, 1, 0, 1}, {{70, 1, 5}, {72, 2, -5}},
                     {{1, 1, 1, 0, 700, 1}, {2, 2, 2, 0, 600, 2}, {3, 3, 3, 0, 650, 3}});
  auto good = DecodeRtcmMsm(f, 24);
  ASSERT_NE(good.msg, nullptr);
  // Per satellite 8 + 4 + 10 + 14 = 36 bits, per cell 20 + 24 + 10 + 1 + 10 + 15 = 80, giving 509.
  // Padding to a whole byte is not counted.
  EXPECT_EQ(good.result, 24 + 169 + 4 + 36 * 2 + 80 * 3);

  // The same frame cut inside its cell fields: -1 and, for MSM7, the fault kept.
  std::vector<std::uint8_t> cut(f.begin(), f.begin() + 40);
  auto part = DecodeRtcmMsm(cut, 24);
  ASSERT_NE(part.msg, nullptr);
  EXPECT_EQ(part.result, -1);
  ASSERT_TRUE(part.msg->DecodeErr.has_value());
  // Only the start of the text is pinned; what follows the colon is left open.
  EXPECT_EQ(part.msg->DecodeErr->text.rfind("解码rtcm,msm出现了异常:", 0), 0u);
  EXPECT_TRUE(part.msg->ProcObs().empty());  // reads nothing beyond what was decoded
}

// Two GPS satellites on signals 2 and 15; the first satellite's rough range is invalid (255),
// the second has one invalid fine pseudorange and one invalid fine phase.
TEST(MsmMessageTest, InvalidMarkersLeaveValuesAbsent) {
  // The fine markers are the lowest values of their signed fields: -16384 = -2^14 in 15 bits for
  // the pseudorange, -2097152 = -2^21 in 22 bits for the phase.
  const auto f = Msm(1074, 1000, {3, 9}, {2, 15}, {1, 1, 1, 1}, {{255, 100, 0}, {70, 512, 0}},
                     {{100, 200, 9, 1, 41, 0},
                      {110, 210, 8, 0, 42, 0},
                      {-16384, 1000, 7, 0, 43, 0},
                      {120, -2097152, 6, 1, 44, 0}});
  auto r = DecodeRtcmMsm(f, 24);
  ASSERT_NE(r.msg, nullptr);
  RtcmMsm& m = *r.msg;
  EXPECT_EQ(m.ProcObs(), "");
  // Absent is stored as 0. The valid fraction of 100 must not survive on its own when the whole
  // milliseconds are invalid.
  EXPECT_EQ(m.RoughR[0], 0);
  // 70 ms + 512/1024 ms is 70.5 light milliseconds, about 21135 km.
  const double rough = 70 * kRangeMs + 512 * kRoughRangeStep;
  EXPECT_DOUBLE_EQ(m.RoughR[1], rough);
  ASSERT_EQ(m.ObsV.size(), 2u);
  const Obs& g3 = m.ObsV[0];
  EXPECT_EQ(g3.Prn, "G03");
  EXPECT_EQ(g3.PseV, (std::vector<double>{0, 0}));
  EXPECT_EQ(g3.L, (std::vector<double>{0, 0}));
  EXPECT_DOUBLE_EQ(g3.PhaV[0], 200 * kFinePhrStep4);  // kept, as are lock, half and strength
  EXPECT_EQ(g3.LTI, (std::vector<std::uint16_t>{9, 8}));
  EXPECT_EQ(g3.HalfC, (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(g3.Snr, (std::vector<double>{41, 42}));
  const Obs& g9 = m.ObsV[1];
  const double l1 = SigWaveLen(1, 2, 9);
  EXPECT_EQ(g9.PseV[0], 0);  // invalid fine pseudorange: absent, not the rough range
  // L is in cycles: fine phase and rough range are added in metres, then divided by the
  // wavelength.
  EXPECT_DOUBLE_EQ(g9.L[0], (1000 * kFinePhrStep4 + rough) / l1);
  EXPECT_DOUBLE_EQ(g9.PseV[1], 120 * kFinePsrStep4 + rough);
  EXPECT_EQ(g9.L[1], 0);  // invalid fine phase: absent, not the rough range over lambda
  EXPECT_EQ(g9.PhaV[1], 0);
  EXPECT_EQ(g9.Doppler, (std::vector<double>{0, 0}));  // MSM4 carries no rate
}

TEST(MsmMessageTest, DopplerFollowsRinexSign) {
  // Satellite 3 approaches (rate -500.5 m/s), satellite 9 recedes; satellite 12's rough rate and
  // one fine rate carry their invalid markers.
  const auto f = Msm(1075, 1000, {3, 9, 12}, {2}, {1, 1, 1},
                     {{70, 1, -500}, {72, 2, 300}, {74, 3, -8192}},
                     {{1, 1, 1, 0, 40, -5000}, {2, 2, 2, 0, 41, 2500}, {3, 3, 3, 0, 42, 10}});
  auto r = DecodeRtcmMsm(f, 24);
  ASSERT_NE(r.msg, nullptr);
  (void)r.msg->ProcObs();
  const double w = SigWaveLen(1, 2, 1);
  // Rate = rough + fine * 0.0001 = -500 - 0.5 = -500.5 m/s. RINEX counts an approaching satellite
  // as positive, so the sign flips on division by the wavelength, giving about 2630 Hz.
  EXPECT_DOUBLE_EQ(r.msg->ObsV[0].Doppler[0], 500.5 / w);
  EXPECT_GT(r.msg->ObsV[0].Doppler[0], 0);
  EXPECT_DOUBLE_EQ(r.msg->ObsV[1].Doppler[0], -300.25 / w);
  EXPECT_EQ(r.msg->ObsV[2].Doppler[0], 0);

  // -16384 is the invalid marker of the 15-bit fine rate. The Doppler must then be absent, not
  // derived from the rough -500 m/s alone.
  const auto g = Msm(1077, 1000, {3}, {2}, {1}, {{70, 1, -500}}, {{1, 1, 1, 0, 40, -16384}});
  auto r7 = DecodeRtcmMsm(g, 24);
  (void)r7.msg->ProcObs();
  EXPECT_EQ(r7.msg->ObsV[0].Doppler[0], 0);
}

TEST(MsmMessageTest, ZeroWavelengthCellIsSkippedAndCounted) {
  // GPS signals 2, 5 and 15 for one satellite: 5 has no wavelength; 15 takes the third cell.
  const auto f = Msm(1074, 321000, {4}, {2, 5, 15}, {1, 1, 1}, {{70, 1, 0}},
                     {{10, 10, 1, 0, 40, 0}, {20, 20, 2, 0, 41, 0}, {30, 30, 3, 0, 42, 0}});
  auto r = DecodeRtcmMsm(f, 24);
  ASSERT_NE(r.msg, nullptr);
  EXPECT_EQ(r.msg->ProcObs(), "[1074]G04, sign:5 对应的 波长为0, 请进行核实, TOW:321000\r\n");
  const Obs& o = r.msg->ObsV[0];
  // Cells are counted over the set mask bits, ObsV by signal position. Skipping signal 5 still has
  // to use up its cell, otherwise signal 15 would show 41 instead of 42.
  EXPECT_EQ(o.Snr, (std::vector<double>{40, 0, 42}));
  EXPECT_EQ(o.PseV[1], 0);
  EXPECT_DOUBLE_EQ(o.PseV[2], 70 * kRangeMs + kRoughRangeStep + 30 * kFinePsrStep4);
  // Derived once: a second call changes nothing, and Proc4SNR reports.
  EXPECT_EQ(r.msg->ProcObs(), "");
  std::vector<std::string> said;
  r.msg->Proc4SNR([&](std::string_view s) { said.emplace_back(s); });
  EXPECT_EQ(said, std::vector<std::string>{"ObsV已经存在,请不要重复处理!"});
  // GetObsV reports the strength of the skipped cell too, unlike ObsV. Index 1 is past the only
  // satellite and gives empty lists.
  auto v = r.msg->GetObsV(0);
  EXPECT_EQ(v.Cnr, (std::vector<double>{40, 41, 42}));
  EXPECT_TRUE(r.msg->GetObsV(1).Pse.empty());
}

TEST(MsmMessageTest, BeiDouSignal32UsesL1Wavelength) {
  const auto f = Msm(1127, 1000, {8}, {32}, {1}, {{70, 1, 0}}, {{0, 4096, 1, 0, 640, 0}});
  auto r = DecodeRtcmMsm(f, 24);
  ASSERT_NE(r.msg, nullptr);
  (void)r.msg->ProcObs();
  const double rough = 70 * kRangeMs + kRoughRangeStep;
  EXPECT_DOUBLE_EQ(r.msg->ObsV[0].L[0], (4096 * kFinePhrStep7 + rough) / 0.19029367279836487);
  // MSM7 strength counts 1/16 dB-Hz: 640 / 16 = 40.
  EXPECT_EQ(r.msg->ObsV[0].Snr[0], 40);
}

// ---- Texts -----------------------------------------------------------------------------------

TEST(MsmTextTest, ObservationLines) {
  // G01 on 1C and 2W: a pseudorange on 1C only (rough range + 0.123 m as close as DF400 gets).
  const auto f = Msm(1074, 1000, {1}, {2, 10}, {1, 0}, {{66, 730, 0}}, {{7, 0, 1, 0, 45, 0}});
  auto r = DecodeRtcmMsm(f, 24);
  ASSERT_NE(r.msg, nullptr);
  // String is called without ProcObs before it, yet the text must already hold the derived values.
  const std::string text = r.msg->String();
  const double rough = 66 * kRangeMs + 730 * kRoughRangeStep;
  // 0.123 m / 0.017869 m = 6.9, rounded to 7 steps, or 0.125 m.
  const double pr = rough + 7 * kFinePsrStep4;
  // A missing value keeps its column as 14 blanks. That covers all of 2W, which has no cell, and
  // D1C, as MSM4 carries no rate.
  const std::string blank(14, ' ');
  // Each value field ends in its own blank; the groups are written back to back.
  const std::string want = "G01 C1C " + gnss::RinexFormatFloat(pr) + " L1C " +
                           gnss::RinexFormatFloat(rough / SigWaveLen(1, 2, 1)) + " S1C " +
                           gnss::RinexFormatFloat(45) + " D1C " + blank + "C2W " + blank +
                           " L2W " + blank + " S2W " + blank + " D2W " + blank + "\n";
  EXPECT_EQ(text, want);
  std::ostringstream plain, tagged;
  r.msg->ToBNCString("", plain);
  r.msg->ToBNCString("X", tagged);
  EXPECT_EQ(plain.str(), text);
  // A tag is followed by one blank, but an empty tag adds nothing, not even the blank.
  EXPECT_EQ(tagged.str(), "X " + text);

  const auto g = Msm(1084, 1000, {1}, {4}, {1}, {{70, 1, 0}}, {{7, 0, 1, 0, 45, 0}});
  auto rg = DecodeRtcmMsm(g, 24);
  EXPECT_EQ(rg.msg->String().substr(0, 6), "R01 C4");
  EXPECT_NE(rg.msg->DetailString().find("RhR "), std::string::npos);
}

TEST(MsmTextTest, SignalStrengthOutputs) {
  const auto f = Msm(1074, 1000, {1, 2}, {2, 10}, {1, 1, 1, 0}, {{70, 1, 0}, {71, 1, 0}},
                     {{1, 1, 1, 0, 45, 0}, {2, 2, 2, 0, 38, 0}, {3, 3, 3, 0, 41, 0}});
  auto r = DecodeRtcmMsm(f, 24);
  ASSERT_NE(r.msg, nullptr);
  // A null callback is accepted here. This call fills the strengths the writers below print.
  r.msg->Proc4SNR(nullptr);
  std::string simple;
  r.msg->WriteSimpleSNR(simple);
  // Cells run satellite by satellite, so the third one, 41, belongs to G02 on signal 2. G02 has no
  // cell for signal 10 and prints 0.00.
  EXPECT_EQ(simple, "GPS;L1,L2;G01|45.00,38.00;G02|41.00,0.00;");
  std::string ex;
  const std::vector<std::uint8_t> ids{2, 15};
  r.msg->WriteSimpleSNREx(ex, ids);
  // The columns follow the given ids, not the message: 15 is not in it and prints 0.00, while 10
  // was not asked for and is left out.
  EXPECT_EQ(ex, "G01|45.00,0.00;G02|41.00,0.00;");
  std::string brand;
  r.msg->WriteBrandSNR(brand);
  EXPECT_EQ(brand, "G01 L1 45.00 L2 38.00 \nG02 L1 41.00 L2 0.00 \n");
  // Signals of the message missing from the list are added: {2, 9} with {2, 10} gives {2, 9, 10}.
  EXPECT_EQ(r.msg->CheckAddSign({2, 9}), (std::vector<std::uint8_t>{2, 9, 10}));

  // Threshold 40: G01 (45) and G02 (41) count; a second message with 39.9 only does not.
  const auto g = Msm(1074, 1000, {5, 6}, {2, 10}, {1, 1, 1, 1}, {{70, 1, 0}, {71, 1, 0}},
                     {{1, 1, 1, 0, 39, 0}, {2, 2, 2, 0, 40, 0}, {3, 3, 3, 0, 39, 0},
                      {4, 4, 4, 0, 0, 0}});
  auto r2 = DecodeRtcmMsm(g, 24);
  r2.msg->Proc4SNR(nullptr);
  CountBySysSat stat;
  r2.msg->StatBySNR(stat, 40);
  // Keyed by system, then satellite. The limit is inclusive: the 40 of G05 counts once, its 39
  // does not, and G06 with 39 and 0 gets no entry at all.
  EXPECT_EQ(stat[1], (std::map<std::uint8_t, int>{{5, 1}}));
}

// ---- Against the outside decoder ---------------------------------------------------------------

// The observation type of a signal as the converter names it ("C1C"...).
std::string ObsType(char kind, std::uint8_t sys, std::uint8_t id) {
  return std::string(1, kind) + std::string(gnss::SigCodeOf(sys, id));
}

void CompareWithConverter(const std::string& fixture) {
  const std::string in = std::string(NRU_TEST_DATA_DIR) + "/rtcm/msm/" + fixture;
  // Without the converter the test fails instead of being skipped.
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/convbin")) << "convbin is not installed";
  const test_support::TempDir tmp("msm_cmp");
  const std::string out = (tmp.path() / (fixture + ".obs")).string();
  // RTCM epochs carry no week, so the converter gets an approximate time, the same as ref below;
  // with different ones the two sides could land in different weeks. -od and -os add Doppler and
  // strength.
  ASSERT_TRUE(msmtest::Run("convbin -r rtcm3 -tr 2024/02/06 07:33:00 -od -os " + in + " -o " +
                           out + " >/dev/null 2>&1"));
  const msmtest::RinexObs want = msmtest::ReadRinexObs(out);
  // Two empty sides would agree without a single comparison, so an empty converter output counts
  // as a failure.
  ASSERT_FALSE(want.empty());

  const auto ref = foundation::Time::FromCivil(2024, 2, 6, 7, 33, 0, 0, foundation::Zone::UTC());
  msmtest::RinexObs got;
  for (const auto& f : msmtest::SplitFrames(msmtest::ReadFile(in))) {
    auto r = DecodeRtcmMsm(f, 24);
    ASSERT_NE(r.msg, nullptr);
    ASSERT_GE(r.result, 0);
    RtcmMsm& m = *r.msg;
    m.MsmTime = m.Header.DecodeTime(ref);
    ASSERT_EQ(m.ProcObs(), "");
    for (std::size_t i = 0; i < m.ObsV.size(); ++i) {
      const Obs& o = m.ObsV[i];
      for (std::size_t k = 0; k < m.Header.SigN; ++k) {
        const auto key = [&](char kind) {
          // The time in the key is in whole seconds, so epochs within the same second would
          // overwrite each other.
          return std::tuple{m.MsmTime.Unix(), o.Prn, ObsType(kind, m.Sys, m.Header.Sigs[k])};
        };
        // 0 means absent, so it gets no entry; the converter's zeros are left out of the keys in
        // the same way.
        if (o.PseV[k] != 0) got[key('C')].v = o.PseV[k];
        if (o.L[k] != 0) got[key('L')].v = o.L[k];
        if (o.Snr[k] != 0) got[key('S')].v = o.Snr[k];
        if (o.Doppler[k] != 0) got[key('D')].v = o.Doppler[k];
      }
    }
  }
  std::set<std::tuple<std::int64_t, std::string, std::string>> keys;
  for (auto& [k, v] : want) {
    if (v.v != 0) keys.insert(k);
  }
  // The union of both key sets is walked, so an observation missing on either side is noticed.
  for (auto& [k, v] : got) keys.insert(k);
  for (const auto& k : keys) {
    const std::string& type = std::get<2>(k);
    SCOPED_TRACE(fixture + " " + std::get<1>(k) + " " + type + " @" +
                 std::to_string(std::get<0>(k)));
    const auto w = want.find(k);
    const auto g = got.find(k);
    ASSERT_TRUE(w != want.end() && g != got.end()) << "present on one side only";
    // Strength may differ by 1/16 dB-Hz, one MSM7 step; ranges and phases by one unit of the third
    // decimal.
    const double tol = type[0] == 'S' ? 0.0625 : type[0] == 'D' ? 0.002 : 0.001;
    EXPECT_NEAR(g->second.v, w->second.v, tol);
    if (type[0] == 'D') {
      // Within 0.002 of zero a wrong sign would pass the tolerance, so the sign is checked by
      // itself.
      EXPECT_EQ(g->second.v > 0, w->second.v > 0);
    }
  }
}

// One test per recording: a failed ASSERT leaves CompareWithConverter at once, and the other
// recordings still run.
TEST(MsmConverterTest, Msm4) { CompareWithConverter("msm4.rtcm3"); }
TEST(MsmConverterTest, Msm5FromConverter) { CompareWithConverter("msm5.rtcm3"); }
TEST(MsmConverterTest, Msm7FromConverter) { CompareWithConverter("msm7.rtcm3"); }
TEST(MsmConverterTest, Msm7WithRates) { CompareWithConverter("rate7.rtcm3"); }

}  // namespace
}  // namespace rtcm
