// Decoded MSM epochs (assembly, RINEX lines, snapshot) and the per-satellite RINEX records with
// their loss-of-lock flags.
#include <gtest/gtest.h>

#include "gnss/rinex_signal_lists.h"
#include "msm_test_util.h"
#include "rtcm/epoch_rinex_obs.h"
#include "rtcm/msm_epoch.h"
#include "support/written_lines.h"

namespace rtcm {
namespace {

using foundation::Time;
using foundation::Zone;

// All tests share one minute of one day, so only the seconds vary and the difference of two At
// values is simply the gap in seconds.
Time At(int sec) { return Time::FromCivil(2024, 2, 6, 7, 33, sec, 0, Zone::UTC()); }

// A derived message with one observation set per satellite: signal k of satellite i has
// pseudorange 2e7 + 1000 i + k, phase 1e8 + k, Doppler -100 - k, strength 40 + k.
std::shared_ptr<RtcmMsm> Msg(std::uint8_t sys, std::vector<std::uint8_t> sats,
                             std::vector<std::uint8_t> sigs, Time t = {}, int sync = 1,
                             int msm_type = 7) {
  // Sys and the MSM type are set on the message itself, while Header.MsgId is left alone. A test
  // that depends on the message number has to set it afterwards.
  auto m = std::make_shared<RtcmMsm>();
  m->Sys = sys;
  m->MsmType = msm_type;
  m->MsmTime = t;
  m->Header.Sys = sys;
  m->Header.Sync = static_cast<std::uint8_t>(sync);
  m->Header.SatN = static_cast<std::uint8_t>(sats.size());
  m->Header.SigN = static_cast<std::uint8_t>(sigs.size());
  for (std::size_t i = 0; i < sats.size(); ++i) m->Header.Sats[i] = sats[i];
  for (std::size_t k = 0; k < sigs.size(); ++k) m->Header.Sigs[k] = sigs[k];
  // ObsV runs parallel to Header.Sats, and the vectors in an Obs run parallel to Header.Sigs. The
  // tests rely on this when they change ObsV[0].LTI[0] or shorten one vector to make a broken
  // message.
  for (std::size_t i = 0; i < sats.size(); ++i) {
    Obs o;
    for (std::size_t k = 0; k < sigs.size(); ++k) {
      o.PseV.push_back(2e7 + 1000.0 * static_cast<double>(i) + static_cast<double>(k));
      o.L.push_back(1e8 + static_cast<double>(k));
      o.Doppler.push_back(-100.0 - static_cast<double>(k));
      o.Snr.push_back(40.0 + static_cast<double>(k));
      // Lock indicator 0 and no half-cycle flag are the defaults; the loss-of-lock tests overwrite
      // them.
      o.LTI.push_back(0);
      o.HalfC.push_back(0);
    }
    m->ObsV.push_back(std::move(o));
  }
  return m;
}

// Drives one collector per case through its steps and compares the handed-over counts after each
// step, so an epoch that comes out too early or too late fails at the step that caused it.
TEST(MsmEpochInputTest, AssemblyTable) {
  // Each step: a message (time, multiple-message bit, accepted by the filter), the result of
  // InputMsm, and the message counts of the epochs handed over so far.
  struct Step {
    int sec;  // -1: zero time
    int sync;
    bool accept;
    // True for a message with bit 0, even one the filter refused. An epoch handed over because of
    // a new time or a repeat still returns false, since the message that pushed it out is now held
    // itself.
    bool finished;
    std::vector<std::int64_t> handed;
    int sat = 0;  // 0: a satellite of its own, as the messages of one real epoch differ
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::int64_t> after_close;
  };
  // In the new-time case, the message at second 2 first pushes out the epoch of second 1 (count 1)
  // and is then held. The next one has bit 0 and joins it, so a count of 2 follows and the list
  // reads 1, 2.
  const Case cases[] = {
      {"bit 0 ends the epoch", {{1, 1, true, false, {}}, {1, 0, true, true, {2}}}, {2}},
      {"new time ends the held epoch first",
       {{1, 1, true, false, {}}, {2, 1, true, false, {1}}, {2, 0, true, true, {1, 2}}},
       {1, 2}},
      {"zero time never ends by time",
       {{1, 1, true, false, {}}, {-1, 1, true, false, {}}, {-1, 0, true, true, {3}}},
       {3}},
      {"refused message with bit 0 still ends it",
       {{1, 1, true, false, {}}, {1, 0, false, true, {1}}},
       {1}},
      {"epoch of refused messages only is dropped",
       {{1, 1, false, false, {}}, {1, 0, false, true, {}}},
       {}},
      {"close hands over an empty held epoch", {{1, 1, false, false, {}}}, {0}},
      {"close with nothing held does nothing", {{1, 0, true, true, {1}}}, {1}},
      {"a repeat of a held message ends the held epoch",
       {{1, 1, true, false, {}, 5}, {1, 1, true, false, {1}, 5}, {1, 0, true, true, {1, 2}, 6}},
       {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RtcmMsmEpochInput in;
    std::vector<std::int64_t> handed;
    in.OnRtcmMsmEpochEnd = [&](std::unique_ptr<RtcmMsmEpoch> e) { handed.push_back(e->Count()); };
    // Automatic satellites start at 10 to stay clear of the explicit 5 and 6 in the table. Without
    // distinct satellites, two messages of one epoch would look like a repeat and end it.
    std::uint8_t next_sat = 10;
    for (const auto& s : c.steps) {
      const auto sat = static_cast<std::uint8_t>(s.sat != 0 ? s.sat : next_sat++);
      auto m = Msg(1, {sat}, {2}, s.sec < 0 ? Time{} : At(s.sec), s.sync);
      const bool accept = s.accept;
      // The filter ignores the message and returns the step's fixed verdict, so refusal can be
      // tested apart from any message content.
      EXPECT_EQ(in.InputMsm(m, [accept] { return accept; }), s.finished);
      EXPECT_EQ(handed, s.handed);
    }
    // Close hands over whatever is still held, even an epoch with count 0, whereas bit 0 drops an
    // epoch that holds only refused messages. If the last step already ended the epoch, the list
    // must not change here.
    in.Close();
    EXPECT_EQ(handed, c.after_close);
  }
}

// A source that sends one frame over and over with the bit set, or ever new masks of one time,
// never ends an epoch by itself: what the collector holds stays within its cap.
TEST(MsmEpochInputTest, AnEpochThatNeverEndsIsBounded) {
  struct Held {
    std::int64_t epochs = 0;
    std::int64_t messages = 0;
    std::int64_t most = 0;
    std::size_t most_bytes = 0;
  };
  // The callback writes through a reference to h, so each block pairs its collector with a Held of
  // its own that has to be alive during every InputMsm call.
  const auto collect = [](RtcmMsmEpochInput& in, Held& h) {
    in.OnRtcmMsmEpochEnd = [&h](std::unique_ptr<RtcmMsmEpoch> e) {
      ++h.epochs;
      h.messages += e->Count();
      h.most = std::max(h.most, e->Count());
      h.most_bytes = std::max(h.most_bytes, e->Bytes());
    };
  };
  {
    SCOPED_TRACE("one frame 10,000 times");
    auto m = Msg(1, {3, 7}, {2}, At(1));
    m->Header.MsgId = 1077;
    m->RawBuf.assign(306, 0xD3);
    RtcmMsmEpochInput in;
    Held h;
    collect(in, h);
    // The same object goes in each time with the bit set. Each copy repeats the held one and so
    // pushes it out alone; as Close is not called, the last copy stays held and 9999 are counted.
    for (int i = 0; i < 10000; ++i) in.InputMsm(m);
    // Every copy but the last has been handed on, each in an epoch of its own.
    EXPECT_EQ(h.messages, 9999);
    EXPECT_EQ(h.most, 1);
    // Ending an epoch because of a repeat is not counted as hitting the cap.
    EXPECT_EQ(in.CappedEpochs(), 0);
  }
  {
    SCOPED_TRACE("ever new masks, one time, the bit set");
    RtcmMsmEpochInput in;
    Held h;
    collect(in, h);
    for (int i = 0; i < 1000; ++i) {
      // Each i gives a new pair of satellite and signal: i = 0 is (1, 2), i = 63 is (64, 2), i =
      // 64 is (1, 3) and i = 999 is (40, 17). No message repeats a held one, so only the cap can
      // end these epochs.
      auto m = Msg(1, {static_cast<std::uint8_t>(1 + i % 64)}, {static_cast<std::uint8_t>(2 + i / 64)},
                   At(1));
      m->Header.MsgId = 1077;
      m->RawBuf.assign(306, 0xD3);
      in.InputMsm(m);
    }
    // Without Close, up to one cap's worth of messages may still be held at the end, which is the
    // slack allowed here.
    EXPECT_GE(h.messages, 1000 - RtcmMsmEpochInput::kMaxEpochMessages);
    EXPECT_LE(h.most, RtcmMsmEpochInput::kMaxEpochMessages);
    // The byte total may pass the limit by one frame of 306 bytes, the size given to every RawBuf
    // in this block.
    EXPECT_LE(h.most_bytes, RtcmMsmEpochInput::kMaxEpochBytes + 306);
    EXPECT_GE(in.CappedEpochs(), 1000 / RtcmMsmEpochInput::kMaxEpochMessages - 1);
  }
  {
    SCOPED_TRACE("MSM4 and MSM7 of the same satellites stay one epoch");
    RtcmMsmEpochInput in;
    Held h;
    collect(in, h);
    for (int k = 0; k < 3; ++k) {
      for (int msg_id : {1074, 1077, 1084, 1087}) {
        const std::uint8_t sys = msg_id < 1080 ? 1 : 2;
        // Only 1087 clears the bit, so each second ends after its fourth message. 1074 and 1077
        // name the same satellites and signal, yet must not be taken for a repeat of each other;
        // msg_id % 10 supplies the matching type, 4 or 7.
        auto m = Msg(sys, {3, 7}, {2}, At(k), msg_id == 1087 ? 0 : 1, msg_id % 10);
        m->Header.MsgId = static_cast<std::uint16_t>(msg_id);
        in.InputMsm(m);
      }
    }
    EXPECT_EQ(h.epochs, 3);
    EXPECT_EQ(h.most, 4);
  }
}

// The header's signal list fixes the columns and their order. A satellite without a listed signal
// gets blanks there, so later values keep their place.
TEST(MsmEpochTest, RinexLinesOrderAndBlankColumns) {
  RtcmMsmEpoch e;
  e.AddObs(Msg(3, {11}, {2}, At(0)));
  e.AddObs(Msg(1, {1}, {2, 15}, At(0)));
  e.AddObs(Msg(6, {5}, {2}, At(0)));
  e.AddObs(Msg(4, {20}, {2}, At(0)));  // SBAS: counted, never printed
  e.AddObs(Msg(1, {7}, {15}, At(0)));  // a second GPS message follows the first
  gnss::RinexHeader h;
  h.GHeader = {2, 15};
  h.EHeader = {2};
  h.CHeader = {2};
  EXPECT_EQ(e.Count(), 5);
  const auto [n, text] = e.ToRinex3String(h);
  // Count() above counts messages, SBAS included, while n counts printed lines: C05, G01, G07 and
  // E11.
  EXPECT_EQ(n, 4);
  const std::string v0 = "20000000.000   100000000.000        -100.000          40.000   ";
  const std::string v1 = "20000001.000   100000001.000        -101.000          41.000   ";
  // A value keeps 13 columns; pseudorange "20000000.000" is 12 wide.
  const std::string want = "C05  " + v0 + "\n" + "G01  " + v0 + " " + v1 + "\n" + "G07 " +
                           std::string(64, ' ') + " 20000000.000   100000000.000        -100.000          40.000   \n" +
                           "E11  " + v0 + "\n";
  EXPECT_EQ(text, want);
  // The id list is sorted by name, which puts E11 before G01, unlike the lines above where GPS
  // comes before Galileo.
  EXPECT_EQ(e.SatIDList(), "C05,E11,G01,G07");
}

TEST(MsmEpochTest, SnapshotRoundTripAndBareTime) {
  RtcmMsmEpoch bare;
  bare.EpochTime = At(10);
  std::vector<std::uint8_t> bytes;
  bare.Save2Bytes(bytes);
  ASSERT_EQ(bytes.size(), 8u);
  RtcmMsmEpoch back_bare;
  // A snapshot of a time alone has no message count after its 8 bytes, so loading reports an
  // error, but the time already read is kept.
  EXPECT_FALSE(back_bare.LoadFromBytes(bytes).has_value());
  EXPECT_EQ(back_bare.EpochTime.Unix(), At(10).Unix());

  // Two real frames: GPS MSM7 and BeiDou MSM7 of one epoch.
  msmtest::BitWriter w;
  const auto frames = msmtest::SplitFrames(
      msmtest::ReadFile(std::string(NRU_TEST_DATA_DIR) + "/rtcm/msm/msm7.rtcm3"));
  ASSERT_GE(frames.size(), 2u);
  RtcmMsmEpoch e;
  const Time ref = Time::FromCivil(2024, 2, 6, 7, 33, 0, 0, Zone::UTC());
  for (std::size_t i = 0; i < 2; ++i) {
    auto r = DecodeRtcmMsm(frames[i], 24);
    ASSERT_NE(r.msg, nullptr);
    // The header holds only a time within a period, so a reference near the epoch is needed to get
    // a full date. RawBuf is filled as well because the snapshot's size follows from the raw
    // frames.
    r.msg->MsmTime = r.msg->Header.DecodeTime(ref);
    r.msg->RawBuf = frames[i];
    r.msg->ProcObs();
    e.AddObs(r.msg);
  }
  bytes.clear();
  e.Save2Bytes(bytes);
  ASSERT_EQ(bytes[8], 2);
  // The layout is 8 bytes of time, 1 byte of message count, then the frames with 4 further bytes
  // for the two of them.
  EXPECT_EQ(bytes.size(), 9 + 4 + frames[0].size() + frames[1].size());
  RtcmMsmEpoch back;
  ASSERT_TRUE(back.LoadFromBytes(bytes).has_value());
  EXPECT_EQ(back.Count(), 2);
  EXPECT_EQ(back.EpochTime, e.EpochTime);
  EXPECT_EQ(back.SatIDList(), e.SatIDList());
  EXPECT_EQ(back.SaveToHexString(), e.SaveToHexString());
  // Cut short: what was read stays, the short read is the error.
  bytes.resize(bytes.size() - 3);
  RtcmMsmEpoch cut;
  EXPECT_FALSE(cut.LoadFromBytes(bytes).has_value());
  EXPECT_EQ(cut.Count(), 1);
}

// A message whose satellites carry the given strengths (one row per satellite, one column per
// signal).
std::shared_ptr<RtcmMsm> SnrMsg(std::uint8_t sys, std::vector<std::uint8_t> sats,
                                std::vector<std::uint8_t> sigs,
                                std::vector<std::vector<double>> snr) {
  auto m = Msg(sys, std::move(sats), std::move(sigs), At(0));
  // snr needs one row per satellite, since it is indexed without a check. With no satellites the
  // loop does not run, which is why the empty messages below can pass an empty table.
  for (std::size_t i = 0; i < m->ObsV.size(); ++i) m->ObsV[i].Snr = snr[i];
  return m;
}

// Builds one epoch of all systems and compares each text form with it. The forms differ in system
// order, in how they treat a zero strength and in which systems they include.
TEST(MsmEpochTest, StrengthTextsAndCounts) {
  RtcmMsmEpoch mixed;
  mixed.AddObs(SnrMsg(1, {1, 2}, {2, 10}, {{45, 38}, {41, 0}}));
  mixed.AddObs(SnrMsg(2, {3}, {2}, {{40}}));
  mixed.AddObs(SnrMsg(3, {11}, {2}, {{39}}));
  mixed.AddObs(SnrMsg(6, {5}, {2, 14}, {{39.0, 40.0}}));
  mixed.AddObs(SnrMsg(1, {7}, {10}, {{39.9}}));
  mixed.AddObs(SnrMsg(4, {20}, {2}, {{50}}));  // SBAS: counted only
  mixed.AddObs(SnrMsg(5, {1}, {2}, {{45}}));
  RtcmMsmEpoch qzss_only;
  qzss_only.AddObs(SnrMsg(5, {1}, {2}, {{45}}));
  // SatNumString writes the number of satellites, then of messages: G:3 2 is three GPS satellites
  // in two messages. A system whose messages have no satellites therefore shows as C:0 1.
  RtcmMsmEpoch empty_last;  // GPS follows BeiDou in the visiting order
  empty_last.AddObs(SnrMsg(6, {}, {2}, {}));
  empty_last.AddObs(SnrMsg(1, {}, {2}, {}));
  RtcmMsmEpoch empty_first;
  empty_first.AddObs(SnrMsg(6, {}, {2}, {}));
  empty_first.AddObs(SnrMsg(1, {4}, {2}, {{30}}));

  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // The simple text gives every satellite the signal ids of all messages of its system, so G07,
  // sent with L2 only, gets 0.00 for L1. The JSON instead drops zeros, so G02 has no L2 entry
  // there.
  const Case cases[] = {
      {"String: C, G, R, E", mixed.String(),
       "C05 B1 39.00 B2 40.00 \nG01 L1 45.00 L2 38.00 \nG02 L1 41.00 L2 0.00 \nG07 L2 39.90 \n"
       "R03 G1 40.00 \nE11 E1 39.00 \n"},
      {"ToSNRString: C, G, E, R", mixed.ToSNRString(),
       "C05 B1 39.00 B2 40.00 \nG01 L1 45.00 L2 38.00 \nG02 L1 41.00 L2 0.00 \nG07 L2 39.90 \n"
       "E11 E1 39.00 \nR03 G1 40.00 \n"},
      {"simple text: ids of all messages of a system", mixed.ToSimpleSNRString(),
       "BeiDou;B1,B2;C05|39.00,40.00;\n"
       "GPS;L1,L2;G01|45.00,38.00;G02|41.00,0.00;G07|0.00,39.90;\n"
       "GALILEO;E1;E11|39.00;\nGLONASS;G1;R03|40.00;\n"},
      {"JSON: zero strengths left out", mixed.ToJSONSNRString(),
       R"({"BeiDou":{"C05":{"B1":"39.00","B2":"40.00"}},)"
       R"("GPS":{"G01":{"L1":"45.00","L2":"38.00"},"G02":{"L1":"41.00"},"G07":{"L2":"39.90"}},)"
       R"("GALILEO":{"E11":{"E1":"39.00"}},"GLONASS":{"R03":{"G1":"40.00"}}})"},
      {"stat at 40: 39.0 and 40.0 counts, 39.9 does not", mixed.ToStatSNRString(40),
       "BeiDou:1\nGPS:2\nGLONASS:1\nGALILEO:0\n"},
      {"stat of QZSS only is empty", qzss_only.ToStatSNRString(40), ""},
      {"JSON of QZSS only is empty", qzss_only.ToJSONSNRString(), ""},
      {"satellite numbers in visiting order", mixed.SatNumString(),
       "C:1 1; G:3 2; E:1 1; R:1 1; J:1 1; "},
      {"an empty last group is left out", empty_last.SatNumString(), "C:0 1; "},
      {"an empty group before another is written", empty_first.SatNumString(),
       "C:0 1; G:1 1; "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // G01, G02, R03, C05, S20 (SBAS counts here) and J01.
  EXPECT_EQ(mixed.StatSNRNum(40), 6);
  // A satellite counts if at least one signal reaches the threshold. The only one here has 45,
  // just below 45.1; at 40 it would count, although the per-system text leaves QZSS out.
  EXPECT_EQ(qzss_only.StatSNRNum(45.1), 0);
}

TEST(MsmEpochTest, DumpTextHeadLineAndPrefixedLines) {
  RtcmMsmEpoch e;
  e.AddObs(Msg(1, {1}, {2}, At(0)));
  e.AddObs(Msg(6, {5}, {2}, At(0)));
  for (const std::string prefix : {"", "X"}) {
    // Seconds of week: two days are 172800, and 07:33:00 adds 27180, giving 199980 with no leap
    // seconds added. The milliseconds and the last date are checked by shape only.
    const std::string text = e.ToBNCString(prefix);
    // 2024-02-06 07:33:00 is Tuesday of GPS week 2300.
    EXPECT_TRUE(testing::internal::RE::FullMatch(
        text.substr(0, text.find('\n') + 1),
        "> 2300 199980\\.0000000 [0-9]+\\.[0-9][0-9] ms "
        "[0-9]{4}-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\n"))
        << text;
    // An empty prefix must not leave a space at the start of the line. The search below begins
    // with a newline so that it matches only at a line start, never inside the head line.
    const std::string lead = prefix.empty() ? "" : prefix + " ";
    const auto c05 = text.find("\n" + lead + "C05 ");
    const auto g01 = text.find("\n" + lead + "G01 ");
    EXPECT_NE(c05, std::string::npos) << text;
    EXPECT_LT(c05, g01) << text;
  }
}

TEST(LockTimeTest, Tables) {
  struct Case {
    int msm;
    std::uint16_t i;
    LockTime want;
  };
  // The pair is the step and the lowest lock time, both in ms. For MSM7, 96 starts a range of step
  // 4 at 128, so 100 gives 128 + 4 * 4 = 144. MSM4 and MSM5 double from 32 ms, and 15 gives
  // 524288. Indicators beyond a table's end give zeros.
  const Case cases[] = {
      {7, 0, {1, 0}},         {7, 63, {1, 63}},         {7, 64, {2, 64}},
      {7, 96, {4, 128}},      {7, 100, {4, 144}},       {7, 703, {1 << 20, 66060288}},
      {7, 704, {1 << 21, 67108864}}, {7, 705, {0, 0}},  {6, 64, {2, 64}},
      {4, 0, {32, 0}},        {4, 1, {32, 32}},         {4, 2, {64, 64}},
      {5, 15, {524288, 524288}},     {4, 16, {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(LockTimeOf(c.msm, c.i), c.want) << c.msm << " " << c.i;
}

// One GPS signal seen in a row of epochs; both epoch writers give the same digit after each of
// its phases. Nothing proves lock at a first sighting, so every row starts with a loss.
struct Sight {
  int sec;
  std::uint16_t lock;
  std::uint8_t half = 0;
  int msm = 7;
};

std::shared_ptr<RtcmMsm> SightMsg(const Sight& s) {
  // Bit 0 is set in the message because each sighting is a complete epoch of its own.
  auto m = Msg(1, {12}, {2}, At(s.sec), 0, s.msm);
  m->ObsV[0].LTI[0] = s.lock;
  m->ObsV[0].HalfC[0] = s.half;
  return m;
}

// Digits of the batch records (EpochRinexObs) and of the real-time lines (RtcmMsmEpoch).
std::pair<std::string, std::string> Digits(const std::vector<Sight>& row) {
  gnss::RinexHeader h;
  h.GHeader = {2};
  std::string batch, rt;
  EpochRinexObs e;
  // The two writers keep their history differently: the batch object carries it from epoch to
  // epoch itself, while each real-time epoch is a new object. The tracker must therefore live
  // outside the loop.
  LockTracker locks;
  for (const Sight& s : row) {
    const auto m = SightMsg(s);
    EXPECT_TRUE(e.AddMsm(*m).has_value());
    // The flag sits right after the phase: 3 characters of satellite id, 16 of pseudorange and 14
    // of phase. The real-time offset below adds up to the same column, 33, but counts the space
    // after the id separately.
    batch += e.ToRinex3String(h).second.substr(3 + 16 + 14, 1);
    // Save2Pre has to come before Reset: it keeps this epoch for the next comparison, and Reset
    // then empties the current one.
    e.Save2Pre();
    e.Reset();
    RtcmMsmEpoch r;
    r.AddObs(m);
    // The flags must be judged before the lines are written, or the digit read below would not
    // reflect the history.
    r.JudgeLossOfLock(locks);
    rt += r.ToRinex3String(h).second.substr(4 + 16 + 13, 1);
  }
  return {batch, rt};
}

TEST(LossOfLockTest, BothWritersTable) {
  // MSM7 indicators used: 263 (4992 ms), 266 (5376 ms), 298 (10752 ms), 222 (1984 ms).
  struct Case {
    const char* name;
    std::vector<Sight> row;
    std::string digits;
  };
  // Bit 0 of a digit is loss of lock and bit 1 the half-cycle flag, so both give 3. Indicator 300
  // has a step of 256 ms and must move within a second, so staying the same is a loss; 500 has a
  // step of 16384 ms and may stay. After the 6 s gap, 10752 ms of lock covers it but 5376 ms does
  // not.
  const Case cases[] = {
      {"grows", {{0, 300}, {1, 320}}, "10"},
      {"went down", {{0, 300}, {1, 200}}, "11"},
      {"went down with a half-cycle ambiguity", {{0, 300}, {1, 200, 1}}, "13"},
      {"half-cycle ambiguity alone sets bit 1", {{0, 500}, {1, 500, 1}}, "12"},
      {"unchanged past its 2^8 ms step", {{0, 300}, {1, 300}}, "11"},
      {"1 ms step unchanged over a second", {{0, 40}, {1, 40}}, "11"},
      {"60 ms of lock a second later", {{0, 40}, {1, 60}}, "11"},
      {"back after 5 s, lock covers the gap", {{0, 263}, {6, 298}}, "10"},
      {"back after 5 s, lock went down", {{0, 263}, {6, 222}}, "11"},
      {"back after 5 s, lock grew less than the gap", {{0, 263}, {6, 266}}, "11"},
      {"MSM4 at its top stays there", {{0, 15, 0, 4}, {1, 15, 0, 4}}, "10"},
      {"MSM4 restart, then growing", {{0, 15, 0, 4}, {1, 4, 0, 4}, {2, 6, 0, 4}}, "110"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [batch, rt] = Digits(c.row);
    EXPECT_EQ(batch, c.digits);
    EXPECT_EQ(rt, c.digits);
  }
}

// GPS then GLONASS every epoch, the GLONASS message missing from the third: the time between
// epochs is the epochs' own, so nothing is flagged after the first sighting (a GLONASS
// header's time of week is 0).
TEST(LossOfLockTest, EpochsAreTimedByTheirMessages) {
  gnss::RinexHeader h;
  h.GHeader = {2};
  h.GloHeader = {2};
  EpochRinexObs e;
  const std::uint16_t locks[] = {263, 270, 278};  // 5, 6 and 7 s of lock
  for (int k = 0; k < 3; ++k) {
    auto g = Msg(1, {12}, {2}, At(k));
    // GPS goes in first and GLONASS last. If the gap were taken from the last header, the third
    // epoch would seem about 200,002 s after a time of 0, far more than its 7 s of lock, and would
    // be flagged.
    g->Header.TOW = 200'000'000 + 1000u * static_cast<unsigned>(k);
    g->ObsV[0].LTI[0] = locks[k];
    ASSERT_TRUE(e.AddMsm(*g).has_value());
    if (k < 2) {
      auto r = Msg(2, {9}, {2}, At(k), 0);
      r->ObsV[0].LTI[0] = locks[k];
      ASSERT_TRUE(e.AddMsm(*r).has_value());
    }
    const std::string text = e.ToRinex3String(h).second;
    SCOPED_TRACE(text);
    EXPECT_EQ(text.substr(text.find("G12") + 3 + 16 + 14, 1), k == 0 ? "1" : "0");
    e.Save2Pre();
    e.Reset();
  }
}

// One epoch sent as two GPS messages, one per signal: one line per satellite with both.
TEST(MsmEpochTest, EpochSplitBySignalKeepsEverySignal) {
  auto a = Msg(1, {3, 7}, {2}, At(0));
  auto b = Msg(1, {3, 7}, {15}, At(0), 0);
  // The offset tells the two messages apart: signal 15 of satellite 3 becomes 20000005.000 and
  // that of satellite 7 becomes 20001005.000. If one message replaced the other, one of these
  // values would be absent.
  for (auto& o : b->ObsV) o.PseV[0] += 5;
  gnss::RinexHeader h;
  h.GHeader = {2, 15};
  RtcmMsmEpoch rt;
  rt.AddObs(a);
  rt.AddObs(b);
  EpochRinexObs batch;
  ASSERT_TRUE(batch.AddMsm(*a).has_value());
  ASSERT_TRUE(batch.AddMsm(*b).has_value());
  const auto [n_rt, text_rt] = rt.ToRinex3String(h);
  const auto [n_batch, text_batch] = batch.ToRinex3String(h);
  EXPECT_EQ(n_rt, 2);
  EXPECT_EQ(n_batch, 2);
  for (const std::string& text : {text_rt, text_batch}) {
    SCOPED_TRACE(text);
    EXPECT_NE(text.find("20000000.000"), std::string::npos);
    EXPECT_NE(text.find("20000005.000"), std::string::npos);
    EXPECT_NE(text.find("20001005.000"), std::string::npos);  // satellite 7 on signal 15
  }
}

// Checks the batch writer: satellites sorted by name, columns taken from the header, records that
// cannot be written, and a message refused for inconsistent lengths.
TEST(EpochRinexObsTest, RecordsOrderWidthsAndRefusals) {
  EpochRinexObs e;
  ASSERT_TRUE(e.AddMsm(*Msg(1, {12}, {2, 31})).has_value());
  ASSERT_TRUE(e.AddMsm(*Msg(2, {3}, {2})).has_value());
  ASSERT_TRUE(e.AddMsm(*Msg(3, {11}, {2})).has_value());
  ASSERT_TRUE(e.AddMsm(*Msg(6, {5}, {2})).has_value());
  ASSERT_TRUE(e.AddMsm(*Msg(5, {2}, {2})).has_value());
  ASSERT_TRUE(e.AddMsm(*Msg(4, {20}, {2})).has_value());
  // Capturing starts before the message with satellite 45, so that warnings from adding as well as
  // from writing are collected.
  test_support::WrittenLines log;
  // An impossible satellite number does not make AddMsm fail; it only produces a warning and no
  // line.
  ASSERT_TRUE(e.AddMsm(*Msg(1, {45}, {2})).has_value());  // no GPS satellite 45
  gnss::RinexHeader h;
  h.CHeader = {2};
  // Signal 31 was second in its message, so the first column shows the ...001 values, with the
  // loss digit 1 of a first sighting after the phase. Signal 3 was not observed and stays blank,
  // and signal 2 is not listed and so not printed.
  h.GHeader = {31, 3};
  h.GloHeader = {2};
  h.EHeader = {2};
  h.JHeader = {2};
  const auto [n, text] = e.ToRinex3String(h);
  EXPECT_EQ(n, 5);
  std::vector<std::string> prns;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) prns.push_back(line.substr(0, 3));
  EXPECT_EQ(prns, (std::vector<std::string>{"C05", "E11", "G12", "J02", "R03"}));
  const std::string g = text.substr(text.find("G12"), 3 + 128);
  EXPECT_EQ(g.substr(3, 64),
            "  20000001.000   100000001.0001       -101.000          41.000  ");
  EXPECT_EQ(g.substr(67, 64), std::string(64, ' '));
  // The SBAS satellite (mask position 20: PRN 139, S39) is told once however often it comes,
  // and counted each time.
  (void)e.ToRinex3String(h);
  bool sat_warned = false;
  int sbas_warned = 0;
  for (const auto& l : log.Lines()) {
    sat_warned |= l.find("sat:45") != std::string::npos;
    // The searched log text is Chinese for "unknown satellite S39".
    sbas_warned += l.find("未知的卫星S39") != std::string::npos;
  }
  EXPECT_TRUE(sat_warned);
  EXPECT_EQ(sbas_warned, 1);
  EXPECT_EQ(e.SkippedRecords(), 2);

  auto short_snr = Msg(1, {12}, {2, 15});
  // Two signals but only one strength: index 1 is missing, and that belongs to signal 15. AddMsm
  // refuses the message, and its error names the satellite, the signal and the index.
  short_snr->ObsV[0].Snr.pop_back();
  const auto st = e.AddMsm(*short_snr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text, "prn:G12, sys:1 sign:15 MSM SNR[1] is invalid! ");
}

TEST(EpochRinexObsTest, Msm7ValuesWinOverMsm4OfTheSameSignal) {
  auto m7 = Msg(1, {12}, {2}, {}, 1, 7);
  auto m4 = Msg(1, {12}, {2}, {}, 0, 4);
  // The pseudorange of 1.0 marks the MSM4 value, so the check shows which message won. Both orders
  // are tried because the result must not depend on which arrives first.
  m4->ObsV[0].PseV[0] = 1.0;
  for (bool msm4_first : {true, false}) {
    EpochRinexObs e;
    ASSERT_TRUE(e.AddMsm(msm4_first ? *m4 : *m7).has_value());
    ASSERT_TRUE(e.AddMsm(msm4_first ? *m7 : *m4).has_value());
    ASSERT_EQ(e.ObsMap.size(), 1u);
    // Signal 2 is stored at index 1 of the record, whatever its place in the message was.
    EXPECT_EQ(e.ObsMap.at("G12").PseV[1], 2e7);
  }
}

}  // namespace
}  // namespace rtcm
