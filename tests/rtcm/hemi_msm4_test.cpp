// Raw epochs, the MSM4 producer and the Hemisphere-to-MSM4 plug-in; the plug-in's output is
// read by Debian's rtklib convbin (the test fails when it is missing) and compared with the
// RINEX the Hemisphere converter writes for the same file.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/super_value.h"
#include "gnss/obs_epoch.h"
#include "gnss/vocabulary.h"
#include "msm_test_util.h"
#include "plugin/plug_loader.h"
#include "rec_test_util.h"
#include "rtcm/msm_message.h"
#include "rtcm/msm_raw_epoch.h"
#include "rtcm/msm_signal.h"
#include "rtcm/plg_hemi_msm4.h"
#include "rtcm/rtcm3_raw_buf.h"
#include "runtime/monitor.h"
#include "support/loaded_plugs.h"
#include "support/temp_dir.h"

namespace rtcm {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kSinkType = "test.rtcm.hemi_msm4.sink";
const bool kSinkRegistered = [] {
  (void)runtime::RegisterCreate(kSinkType, [] { return runtime::MakeOwner<testing::SinkPlug>(); });
  return true;
}();

// A GPS set of `sats` satellites (1..sats) with signals `sigs` each, ranges near 22,000 km.
RtcmRawMsmObs MakeSet(int sats, const std::vector<std::uint8_t>& sigs) {
  RtcmRawMsmObs set;
  set.Header.NaviSys = 1;
  for (int n = 1; n <= sats; ++n) {
    RtcmRawObsSat& rec = set.GetSatObs(static_cast<std::uint8_t>(n));
    rec.Satid = static_cast<std::uint8_t>(n);
    for (std::uint8_t id : sigs) {
      rec.SetPsPng(id, 22'000'000.0 + n * 1000 + id);
      rec.SetPhPng(1, id, (22'000'000.0 + n * 1000 + id) / 0.19);
      rec.SetSigLockTV(id, 7);
    }
  }
  return set;
}

struct Piece {
  int sats;
  int sigs;
  bool end;
};

std::vector<Piece> Produce(const RtcmRawMsmObs& set, std::vector<std::uint8_t> keep,
                           std::vector<std::uint8_t> add, std::vector<std::uint32_t>* masks = nullptr) {
  std::vector<Piece> out;
  EncodeMsm4FromObs(
      set, keep, add,
      [] {
        auto m = std::make_unique<RtcmRawMsm4>();
        m->Header.NaviSys = 1;
        m->Header.MsgID = 1074;
        m->Header.EpochEndFlag = true;
        return m;
      },
      [&](RtcmRawMsm4& m) {
        out.push_back({m.Header.SatN, m.Header.SigN, m.Header.EpochEndFlag});
        if (masks != nullptr) masks->push_back(m.Header.SignalMask);
        foundation::BytesBuilder b;
        m.EncodeMsm(b, 0);  // every piece fits a frame
      });
  return out;
}

bool SamePieces(const std::vector<Piece>& a, const std::vector<Piece>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].sats != b[i].sats || a[i].sigs != b[i].sigs || a[i].end != b[i].end) return false;
  }
  return true;
}

TEST(Msm4Producer, SplittingTable) {
  const std::vector<std::uint8_t> five = {2, 3, 8, 9, 10};
  const std::vector<std::uint8_t> ten = {2, 3, 4, 8, 9, 10, 15, 16, 22, 23};
  struct Case {
    const char* name;
    int sats;
    std::vector<std::uint8_t> sigs, keep, add;
    std::vector<Piece> want;
  };
  const std::vector<Case> cases = {
      {"20x5 -> 12+8", 20, five, {}, {}, {{12, 5, false}, {8, 5, true}}},
      {"26x10 -> 6,6,6,6,2", 26, ten, {}, {},
       {{6, 10, false}, {6, 10, false}, {6, 10, false}, {6, 10, false}, {2, 10, true}}},
      {"8x8 in one", 8, {2, 3, 4, 8, 9, 10, 15, 16}, {}, {}, {{8, 8, true}}},
      {"keep narrows 20x5 to 20x2", 20, five, {2, 10, 30}, {}, {{20, 2, true}}},
      {"absent add id stays out", 20, five, {2, 10}, {5}, {{20, 2, true}}},
      {"ids outside 1..32 ignored", 12, five, {0, 33, 2}, {40}, {{12, 1, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = Produce(MakeSet(c.sats, c.sigs), c.keep, c.add);
    EXPECT_TRUE(SamePieces(got, c.want)) << "pieces " << got.size();
  }
}

TEST(Msm4Producer, LockValuesToMilliseconds) {
  struct Case {
    int msm;
    std::uint16_t v;
    std::int64_t ms;
  };
  // DF402 (MSM4, MSM5) by its table; DF407 (MSM6, MSM7) by its minimum lock time, never by its
  // low bits: 190 and 222 are about 1 s and 2 s of lock, 300 about 11 s.
  const Case table[] = {{4, 0, 0},        {4, 1, 63},       {4, 2, 127},        {4, 10, 32767},
                        {4, 14, 524287},  {4, 15, 524289},  {5, 15, 524289},    {7, 0, 0},
                        {7, 63, 63},      {7, 190, 992},    {7, 222, 1984},     {7, 300, 11264},
                        {6, 300, 11264},  {7, 704, 67108864}};
  for (const Case& c : table) {
    EXPECT_EQ(MsmLockValueToMs(c.msm, c.v), c.ms) << c.msm << " " << c.v;
  }
}

// A message written into an observation epoch carries pseudorange, phase, lock time and the
// half-cycle flag, and a set made back from that epoch gives the flag to the next MSM4 frame.
TEST(Msm4Producer, HalfCycleFlagAndLockSurviveTheRoundTrip) {
  RtcmRawMsmObs set = MakeSet(3, {2, 10});
  set.GetSatObs(2).HalfAmb[1] = 1;
  set.GetSatObs(3).LkTV[9] = 15;
  std::vector<Bytes> frames;
  Produce(set, {}, {});
  RtcmRawMsm4 msg;
  EncodeMsm4FromObs(
      set, {}, {},
      [] {
        auto m = std::make_unique<RtcmRawMsm4>();
        m->Header.NaviSys = 1;
        m->Header.MsgID = 1074;
        m->Header.EpochEndFlag = true;
        return m;
      },
      [&](RtcmRawMsm4& m) { msg = m; });
  foundation::BytesBuilder b;
  msg.EncodeMsm(b, 0);
  RtcmRawMsm4 back;
  ASSERT_TRUE(back.DecodeMsm({b.Bytes().data(), b.Len()}));
  gnss::GnssXqObsEpoch epoch;
  WriteMsm2XqObsEx(epoch, back);
  const gnss::GnssXqObs* s2 = epoch.GetRawObs(1, 2);
  const gnss::GnssXqObs* s3 = epoch.GetRawObs(1, 3);
  ASSERT_NE(s2, nullptr);
  ASSERT_NE(s3, nullptr);
  EXPECT_EQ(s2->HalfAmb[1], 1);
  EXPECT_EQ(s2->HalfAmb[9], 0);
  EXPECT_EQ(s3->LkT[9], 524289);
  EXPECT_NEAR(s2->PsRngV[1], 22'002'002.0, 0.02);

  RtcmRawObsEpoch again;
  again.CopyFromXqObsEpoch(epoch);
  ASSERT_NE(again.GetObs(1), nullptr);
  EXPECT_EQ(again.GetObs(1)->GetSatObs(2).HalfAmb[1], 1);
  EXPECT_EQ(again.GetObs(1)->GetSatObs(2).HalfAmb[9], 0);
}

TEST(Msm4Producer, WriteChecksAndSignalNames) {
  RtcmRawMsm4 msg;
  EncodeMsm4FromObs(
      MakeSet(2, {2, 10}), {}, {},
      [] {
        auto m = std::make_unique<RtcmRawMsm4>();
        m->Header.NaviSys = 1;
        m->Header.MsgID = 1074;
        return m;
      },
      [&](RtcmRawMsm4& m) { msg = m; });
  gnss::GnssXqObsEpoch epoch;
  WriteMsm2XqObsEx(epoch, msg, [](std::uint8_t, std::uint8_t sat, std::uint8_t slot) {
    return sat == 1 && slot == 9;
  });
  ASSERT_NE(epoch.GetRawObs(1, 1), nullptr);
  EXPECT_EQ(epoch.GetRawObs(1, 2), nullptr);
  EXPECT_FALSE(epoch.GetRawObs(1, 1)->IsPresent(1));
  EXPECT_TRUE(epoch.GetRawObs(1, 1)->IsPresent(9));

  EXPECT_EQ(PrintRtcmInfoFromMask(1, 0), "");
  EXPECT_EQ(PrintRtcmInfoFromMask(1, (1u << 30) | (1u << 22)), "1C(02) 2W(10)");
  EXPECT_EQ(PrintRtcmInfoFromMask(9, 1u << 30), "NNN(02)");
}

// SBAS satellites sit in the MSM mask at their RINEX number less 19: S31 (PRN 131) goes out at
// position 12 and reads back as S31 in both our MSM models and in convbin (which must be
// installed).
TEST(Msm4ProducerPeer, SbasAtItsMaskPosition) {
  constexpr std::uint32_t kTow = 2 * 86400000 + 3600000;  // Tuesday 2024-02-06 01:00 GPS time
  constexpr double kRange = 38'000'000.0;
  gnss::GnssXqObsEpoch xq;
  xq.TOW = kTow;
  gnss::GnssXqObs* o = xq.CheckGetRawObs(gnss::kSysSBAS, 31);
  o->PsRngV[1] = kRange;
  o->PhRngV[1] = kRange / (299792458.0 / 1575.42e6);
  o->Cnr[1] = 45;
  o->LkT[1] = 10000;
  RtcmRawObsEpoch raw;
  raw.CopyFromXqObsEpoch(xq);
  ASSERT_NE(raw.GetObs(gnss::kSysSBAS), nullptr);
  const RtcmRawMsmObs& set = *raw.GetObs(gnss::kSysSBAS);
  foundation::BytesBuilder out;
  std::vector<std::uint8_t> sats;
  EncodeMsm4FromObs(
      set, {}, {},
      [&] {
        auto m = std::make_unique<RtcmRawMsm4>();
        set.Header.WriteInfo2MsmHeader(m->Header);
        m->Header.MsgID = 1104;
        m->Header.EpochEndFlag = true;
        m->Header.SetTOW(kTow);
        m->MakeMsmHeaderStep0(set);
        return m;
      },
      [&](RtcmRawMsm4& m) {
        sats = m.Header.ExtractSats();
        m.EncodeMsm(out, out.Len());
      });
  EXPECT_EQ(sats, std::vector<std::uint8_t>{12});
  const Bytes frame(out.Bytes().begin(), out.Bytes().end());

  RtcmRawMsm4 back;
  ASSERT_TRUE(back.DecodeMsm(frame));
  gnss::GnssXqObsEpoch again;
  WriteMsm2XqObsEx(again, back);
  ASSERT_NE(again.GetRawObs(gnss::kSysSBAS, 31), nullptr);
  EXPECT_NEAR(again.GetRawObs(gnss::kSysSBAS, 31)->PsRngV[1], kRange, 0.02);
  const MsmDecodeResult decoded = DecodeRtcmMsm(frame, 24);
  ASSERT_TRUE(decoded.msg);
  (void)decoded.msg->ProcObs();
  ASSERT_EQ(decoded.msg->ObsV.size(), 1u);
  EXPECT_EQ(decoded.msg->ObsV[0].Prn, "S31");

  ASSERT_EQ(std::system("command -v convbin >/dev/null 2>&1"), 0) << "convbin is not installed";
  const fs::path dir = testing::FreshDir("hemi_msm4_sbas");
  {
    std::ofstream f(dir / "out.rtcm3", std::ios::binary);
    f.write(reinterpret_cast<const char*>(frame.data()),
            static_cast<std::streamsize>(frame.size()));
  }
  ASSERT_TRUE(msmtest::Run("cd " + dir.string() +
                           " && convbin -r rtcm3 -tr 2024/02/06 01:00:00 -v 3.04 -od -os -o x.obs"
                           " out.rtcm3 > convbin.log 2>&1"));
  std::set<std::string> seen;
  for (const auto& [key, v] : msmtest::ReadRinexObs((dir / "x.obs").string())) {
    if (std::get<2>(key) == "C1C") {
      seen.insert(std::get<1>(key));
      EXPECT_NEAR(v.v, kRange, 0.02);
    }
  }
  EXPECT_EQ(seen, std::set<std::string>{"S31"});
}

// SBAS mask positions 1 to 39 are PRN 120 to 158 (S20 to S58); a position past them, as a
// hostile or broken stream may set, names no satellite: it is read as none (not as S59 to S83,
// which no one else reads), and a satellite number past S58 gets no position.
TEST(Msm4Producer, SbasMaskPositionsAtTheirEdges) {
  const auto frame = testing::Msm4(1104, 3600000, false, {1, 39, 40, 64});
  RtcmRawMsm4 m;
  ASSERT_TRUE(m.DecodeMsm(frame));
  gnss::GnssXqObsEpoch xq;
  WriteMsm2XqObsEx(xq, m);
  std::vector<int> sats;
  for (int s = 1; s <= 64; ++s) {
    if (xq.GetRawObs(gnss::kSysSBAS, static_cast<std::uint8_t>(s)) != nullptr) sats.push_back(s);
  }
  EXPECT_EQ(sats, (std::vector<int>{20, 58}));
  const MsmDecodeResult decoded = DecodeRtcmMsm(frame, 24);
  ASSERT_TRUE(decoded.msg);
  (void)decoded.msg->ProcObs();
  std::vector<std::string> names;
  for (const auto& o : decoded.msg->ObsV) names.push_back(o.Prn);
  EXPECT_EQ(names, (std::vector<std::string>{"S20", "S58", "SNN", "SNN"}));
  for (const auto& [sat, pos] : {std::pair{19, 0}, {20, 1}, {58, 39}, {59, 0}, {83, 0}}) {
    EXPECT_EQ(MsmPosOfSatNo(gnss::kSysSBAS, static_cast<std::uint8_t>(sat)), pos) << sat;
  }
}

TEST(RawEpochInput, EndFlagAloneFinishesAnEpoch) {
  auto msg = [](std::uint32_t tow, bool end, std::uint8_t sat) {
    RtcmRawMsm4 m;
    RtcmRawMsmObs set = MakeSet(sat, {2});
    for (int n = 1; n < sat; ++n) set.GetSatObs(static_cast<std::uint8_t>(n)).Reset();
    EncodeMsm4FromObs(
        set, {}, {},
        [&] {
          auto p = std::make_unique<RtcmRawMsm4>();
          p->Header.NaviSys = 1;
          p->Header.MsgID = 1074;
          p->Header.EpochEndFlag = end;
          p->Header.SetTOW(tow);
          return p;
        },
        [&](RtcmRawMsm4& out) { m = out; });
    return m;
  };
  RtcmRawObsEpochInput in;
  int handed = 0;
  in.OnRtcmRawObsEpochEnd = [&](RtcmRawObsEpoch& e) {
    ++handed;
    EXPECT_EQ(e.TOW, 2000u);
    EXPECT_EQ(e.GetObs(1)->GetSatsN(), 2);
  };
  EXPECT_FALSE(in.InputMsm(msg(1000, false, 1)));
  EXPECT_TRUE(in.InputMsm(msg(2000, true, 2)));
  EXPECT_EQ(handed, 1);
  ASSERT_NE(in.CurrentEpoch(), nullptr);
  EXPECT_EQ(in.CurrentEpoch()->Count(), 1);
  EXPECT_EQ(in.CurrentEpoch()->SatNumString(), "G:2; ");
  EXPECT_FALSE(in.InputMsm(msg(3000, false, 3)));
  EXPECT_EQ(in.CurrentEpoch()->GetObs(1)->GetSatsN(), 1);
  EXPECT_EQ(in.CurrentEpoch()->NextObs(0), in.CurrentEpoch()->GetObs(1));
  EXPECT_EQ(in.CurrentEpoch()->NextObs(1), nullptr);
}

// An epoch used again after Recycle holds exactly what a new one would: nothing of the epoch
// before leaks through (its satellites, a refused satellite's rough range, phase offsets set
// after the copy, whole systems).
TEST(RawEpoch, RecycledEpochEqualsANewOne) {
  const auto xq = [](std::uint8_t sys, std::vector<int> sats, double base) {
    auto e = std::make_unique<gnss::GnssXqObsEpoch>();
    e->TOW = 5000;
    for (int n : sats) {
      gnss::GnssXqObs* o = e->CheckGetRawObs(sys, static_cast<std::uint8_t>(n));
      for (std::size_t i : {1u, 14u}) {
        o->PsRngV[i] = base + 1000.0 * n + static_cast<double>(i);
        o->PhRngV[i] = o->PsRngV[i] / 0.2 + 0.25 * n;
        o->Cnr[i] = 40 + n % 7;
        o->LkT[i] = 1000 * n;
        o->HalfAmb[i] = n % 2;
      }
    }
    return e;
  };
  auto before = xq(1, {1, 2, 3, 7, 20, 31}, 21'000'000.0);
  before->CheckGetRawObs(6, 9)->PsRngV[1] = 36'000'000.0;
  before->CheckGetRawObs(1, 40)->PsRngV[1] = 22'000'000.0;  // refused: a range too far apart
  before->CheckGetRawObs(1, 40)->PsRngV[14] = 25'000'000.0;
  const auto after = xq(1, {3, 5}, 23'000'000.0);

  RtcmRawObsEpoch used;
  used.CopyFromXqObsEpoch(*before);
  used.GetObs(1)->GetSatObs(3).Cp[1] = 1234.0;
  used.GetObs(1)->DelSats(20, 64);
  used.Recycle();
  used.CopyFromXqObsEpoch(*after);
  RtcmRawObsEpoch fresh;
  fresh.CopyFromXqObsEpoch(*after);

  EXPECT_EQ(used.TOW, fresh.TOW);
  EXPECT_EQ(used.StringWithRaw(), fresh.StringWithRaw());
  for (std::uint8_t sys = 1; sys <= 6; ++sys) {
    SCOPED_TRACE(static_cast<int>(sys));
    ASSERT_EQ(used.GetObs(sys) == nullptr, fresh.GetObs(sys) == nullptr);
    if (fresh.GetObs(sys) == nullptr) continue;
    EXPECT_EQ(used.GetObs(sys)->Header.NaviSys, fresh.GetObs(sys)->Header.NaviSys);
    for (std::uint8_t n = 1; n <= 64; ++n) {
      const RtcmRawObsSat& a = used.GetObs(sys)->GetSatObs(n);
      const RtcmRawObsSat& b = fresh.GetObs(sys)->GetSatObs(n);
      EXPECT_TRUE(a.Satid == b.Satid && a.RoughRR == b.RoughRR && a.PsRngV == b.PsRngV &&
                  a.PhRngV == b.PhRngV && a.Cp == b.Cp && a.LkTV == b.LkTV &&
                  a.HalfAmb == b.HalfAmb && a.Cnr == b.Cnr && a.PhOk == b.PhOk)
          << "satellite " << static_cast<int>(n);
    }
  }
}

// A GPS L1 phase 2000 m (about 10,500 cycles) off its pseudorange, drifting by `drift` m per
// epoch, under lock times that the table gives; the keeper must keep the sent phase continuous
// (the sent phase minus the receiver's is one fixed whole number of cycles) while lock holds,
// and send lock time 0 where it cannot.
TEST(PhaseOffsetKeeper, SentPhaseNeverJumpsUnderHeldLock) {
  constexpr double kL1 = 299792458.0 / 1575.42e6;
  struct Step {
    std::int64_t lock_ms;
    double drift;      // m added to the phase-minus-range distance this epoch
    bool lock_zero;    // the cell must go out with lock time 0
    bool same_offset;  // the whole-cycle offset equals the epoch before's
  };
  const std::vector<Step> steps = {
      {1000, 0, false, true},   {2000, 300, false, true}, {3000, 300, false, true},
      {4000, 300, false, true}, {5000, 900, true, false}, {6000, 0, false, true},
      // Lock lost (the time went down) and the phase restarted: a new offset, no forced zero.
      {100, 0, false, false},   {200, 1500, true, false}, {300, 100, false, true},
  };
  PhaseOffsetKeeper keeper;
  double dist = 2000;
  double prev_offset = 0;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE(k);
    dist += steps[k].drift;
    if (k == 6) dist = 2000;  // after the loss the receiver's phase restarts
    gnss::GnssXqObsEpoch epoch;
    gnss::GnssXqObs* o = epoch.CheckGetRawObs(1, 5);
    const double range = 21'000'000.0 + 100.0 * static_cast<double>(k);
    o->PsRngV[1] = range;
    o->PhRngV[1] = (range + dist) / kL1;
    o->LkT[1] = steps[k].lock_ms;
    RtcmRawObsEpoch raw;
    raw.CopyFromXqObsEpoch(epoch);
    RtcmRawMsmObs& set = *raw.GetObs(1);
    keeper.Apply(set, epoch);
    const RtcmRawObsSat& rec = set.GetSatObs(5);
    const double sent = rec.GetPhPng(1, 2);
    const double offset = o->PhRngV[1] - sent;
    EXPECT_NEAR(offset, std::round(offset), 1e-6);
    EXPECT_LE(std::fabs(rec.PhRngV[1]), 1171.0);
    EXPECT_EQ(rec.LkTV[1] == 0, steps[k].lock_zero);
    if (k > 0) {
      EXPECT_EQ(std::round(offset) == std::round(prev_offset), steps[k].same_offset);
    }
    prev_offset = offset;
  }
}

// --- the plug-in ---

// A plug-in list of a sink and a converter "<id>" configured with `members` and syncflag 1.
struct Rig {
  // Released once the rig goes, so a run repeated in the process finds neither plug-in as
  // this one left them.
  std::shared_ptr<const test_support::LoadedPlugs> loaded;
  std::shared_ptr<PlgGnssHemi2RTCM> plg;
  std::shared_ptr<testing::SinkPlug> sink;
};

Rig MakeRig(const std::string& id, const std::string& members) {
  const std::string sep = members.empty() ? "" : ",";
  const std::string list = R"([{"id":")" + id + R"(_sink","type":")" + std::string(kSinkType) +
                           R"("},{"id":")" + id + R"(","type":"gnss.utils.hemi.2rtcm","conf":{)" +
                           R"("syncflag":1,"output":")" + id + R"(_sink")" + sep + members + "}}]";
  Rig rig;
  rig.loaded = std::make_shared<const test_support::LoadedPlugs>(list);
  EXPECT_EQ(rig.loaded->Count(), 2) << list;
  rig.sink = std::dynamic_pointer_cast<testing::SinkPlug>(plugin::FindPluginByID(id + "_sink"));
  rig.plg = std::dynamic_pointer_cast<PlgGnssHemi2RTCM>(plugin::FindPluginByID(id));
  return rig;
}

Bytes Feed(Rig& rig, const Bytes& in) {
  // Blocks of an odd size, so frames are cut between blocks.
  for (std::size_t at = 0; at < in.size(); at += 1000) {
    Bytes part(in.begin() + static_cast<std::ptrdiff_t>(at),
               in.begin() + static_cast<std::ptrdiff_t>(std::min(in.size(), at + 1000)));
    EXPECT_TRUE(rig.plg->DispatchData("", {}, std::any(plugin::MakeByteBlock(part)), {}));
  }
  Bytes all;
  for (const Bytes& b : rig.sink->Blocks()) all.insert(all.end(), b.begin(), b.end());
  return all;
}

fs::path HemiFile(const std::string& scenario) {
  if (scenario == "multi") return fs::path(NRU_TEST_DATA_DIR) / "hemi_gen/multi.bin";
  if (scenario == "sample") return fs::path(NRU_TEST_DATA_DIR) / "sample/sample.bin";
  const fs::path dir = test_support::ProcessTempDir().path() / "hemi_msm4_gen";
  const fs::path out = dir / (scenario + ".bin");
  if (!fs::exists(out)) {
    fs::create_directories(dir);
    EXPECT_TRUE(msmtest::Run("python3 " + std::string(NRU_TEST_DATA_DIR) +
                             "/hemi_gen/hemi_gen.py " + dir.string() + " " + scenario +
                             (scenario == "hour" ? " 1800" : "") + " > /dev/null"));
  }
  return out;
}

struct FrameInfo {
  int id;
  int sys;
  std::uint32_t tow;
  bool end;
  std::set<int> sats;
  std::uint32_t sigs;
};

std::vector<FrameInfo> Frames(const Bytes& stream) {
  std::vector<FrameInfo> out;
  for (const Bytes& f : msmtest::SplitFrames(stream)) {
    RtcmRawMsm4 m;
    EXPECT_TRUE(m.DecodeMsm(f));
    const auto sats = m.Header.ExtractSats();
    out.push_back({m.Header.MsgID, m.Header.NaviSys, m.Header.GetTOW(), m.Header.EpochEndFlag,
                   std::set<int>(sats.begin(), sats.end()), m.Header.SignalMask});
  }
  return out;
}

TEST(PlgHemiMsm4, SystemsSignalsAndEndFlags) {
  const Bytes in = msmtest::ReadFile(HemiFile("multi").string());
  struct Case {
    const char* name;
    std::string members;
    std::set<int> systems;
  };
  const std::vector<Case> cases = {
      {"all", "", {}},
      {"GC", R"("navisys-filter":"GC")", {1, 6}},
      {"gps 1C,2W", R"("gps-sig-wl":"1C,2W")", {}},
      {"gps 1Z", R"("gps-sig-wl":"1Z","bds-sig-wl":" \t ")", {}},
      {"bd3", R"("bd3-enable":1)", {}},
  };
  std::map<std::string, std::vector<FrameInfo>> got;
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig = MakeRig("hemi_msm4_sys" + std::to_string(k++), c.members);
    ASSERT_TRUE(rig.plg && rig.sink);
    const auto blocks = rig.sink->Blocks();
    const Bytes out = Feed(rig, in);
    const auto frames = Frames(out);
    ASSERT_FALSE(frames.empty());
    got[c.name] = frames;
    // Systems ascending within an epoch, one end flag per epoch on its last frame.
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const bool last_of_epoch = i + 1 == frames.size() || frames[i + 1].tow != frames[i].tow;
      EXPECT_EQ(frames[i].end, last_of_epoch) << i;
      if (!last_of_epoch) {
        EXPECT_LE(frames[i].sys, frames[i + 1].sys);
      }
      EXPECT_EQ(frames[i].id, 1064 + 10 * frames[i].sys);
      if (!c.systems.empty()) {
        EXPECT_TRUE(c.systems.contains(frames[i].sys));
      }
      if (frames[i].sys == 6 && std::string(c.name) != "bd3") {
        EXPECT_LT(*frames[i].sats.rbegin(), 17);
      }
    }
    // Blocks end at frame boundaries; only an epoch's last block is 2048 bytes or less.
    for (const Bytes& b : rig.sink->Blocks()) {
      std::size_t len = 0;
      for (const Bytes& f : msmtest::SplitFrames(b)) len += f.size();
      EXPECT_EQ(len, b.size());
    }
  }
  auto gps_sigs = [](const std::vector<FrameInfo>& fs) {
    std::uint32_t m = 0;
    for (const auto& f : fs) {
      if (f.sys == 1) m |= f.sigs;
    }
    return m;
  };
  EXPECT_EQ(gps_sigs(got["gps 1C,2W"]), (1u << 30) | (1u << 22));
  EXPECT_EQ(gps_sigs(got["gps 1Z"]), gps_sigs(got["all"]));
  EXPECT_GT(std::popcount(gps_sigs(got["all"])), 2);
  bool bd3_seen = false;
  for (const auto& f : got["bd3"]) bd3_seen |= f.sys == 6 && *f.sats.rbegin() >= 17;
  EXPECT_TRUE(bd3_seen) << "the generated file has BeiDou satellites above 16";
}

TEST(PlgHemiMsm4, EpochKeysAndRelease) {
  Rig rig = MakeRig("hemi_msm4_keys", "");
  ASSERT_TRUE(rig.plg);
  const auto frames = Frames(Feed(rig, msmtest::ReadFile(HemiFile("keys").string())));
  std::set<std::uint32_t> tows;
  for (const auto& f : frames) tows.insert(f.tow);
  // 100.04 s and 100.0 s share the epoch 100.0 s, 100.06 s starts 100.1 s; time of week 0 is
  // an epoch like any other.
  EXPECT_TRUE(tows.contains(100000));
  EXPECT_TRUE(tows.contains(100100));
  EXPECT_TRUE(tows.contains(0));
  EXPECT_FALSE(tows.contains(100040));

  const std::string recv = "plugin_" + std::to_string(rig.plg->PlugDNA()) + "_recv";
  EXPECT_NE(runtime::DefaultMonitorCenter().Find(recv), nullptr);
  EXPECT_EQ(rig.plg->taskkey_convert(), "hemi_msm4_keys_convert");
  ASSERT_TRUE(rig.plg->OnObjectNotify({}, runtime::kNotifyRelease, {}).has_value());
  const auto st = rig.plg->DispatchData("", {}, std::any(plugin::MakeByteBlock({1, 2})), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "插件已经被释放!");
  EXPECT_EQ(runtime::DefaultMonitorCenter().Find(recv), nullptr);
  const auto bad = rig.plg->OnObjectNotify({}, runtime::kNotifyConfig, std::any(1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "非法的JSON配置");
}

// 10 Hz data whose times of week lie just below their tenths in binary: every epoch keeps its
// own whole tenth, none comes out a millisecond early.
TEST(PlgHemiMsm4, TenthSecondEpochKeys) {
  Rig rig = MakeRig("hemi_msm4_tenth", "");
  ASSERT_TRUE(rig.plg);
  test_support::TempDir dir("hemi_msm4_tenth");
  ASSERT_TRUE(msmtest::Run("python3 " + std::string(NRU_TEST_DATA_DIR) + "/hemi_gen/hemi_gen.py " +
                           dir.str() + " tenth > /dev/null"));
  std::set<std::uint32_t> tows;
  for (const auto& f : Frames(Feed(rig, msmtest::ReadFile((dir.path() / "tenth.bin").string())))) {
    tows.insert(f.tow);
  }
  std::set<std::uint32_t> want;
  for (std::uint32_t e = 0; e < 600; ++e) want.insert(536'800'000 + 100 * e);
  EXPECT_EQ(tows, want);
}

// --- against the outside decoder and the RINEX converter ---

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Converts the file both ways: our MSM4 decoded by convbin, and the Hemisphere converter's
// RINEX; gives (convbin, converter).
std::pair<msmtest::RinexObs, msmtest::RinexObs> BothWays(const std::string& scenario) {
  const fs::path dir = testing::FreshDir("hemi_msm4_" + scenario);
  const fs::path src = HemiFile(scenario);
  // The converter keeps every BeiDou satellite.
  Rig rig = MakeRig("hemi_msm4_peer_" + scenario, R"("bd3-enable":1)");
  const Bytes out = Feed(rig, msmtest::ReadFile(src.string()));
  {
    std::ofstream f(dir / "out.rtcm3", std::ios::binary);
    f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  }
  EXPECT_EQ(std::system("command -v convbin >/dev/null 2>&1"), 0) << "convbin is not installed";
  // The converter's first epoch fixes the week convbin needs for the stream's time of week.
  EXPECT_TRUE(msmtest::Run("cd " + dir.string() + " && " + NRU_BIN_DIR +
                           "/hemi2rinex -srcfile " + src.string() +
                           " -obsfile hemi.obs > run.out 2>&1"))
      << ReadAll(dir / "run.out");
  const auto conv = msmtest::ReadRinexObs((dir / "hemi.obs").string());
  std::string start;
  {
    std::ifstream in(dir / "hemi.obs");
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line[0] == '>') {
        int y = 0, mo = 0, d = 0, h = 0, mi = 0;
        std::sscanf(line.c_str() + 1, "%d %d %d %d %d", &y, &mo, &d, &h, &mi);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:00", y, mo, d, h, mi);
        start = buf;
        break;
      }
    }
  }
  EXPECT_FALSE(start.empty());
  EXPECT_TRUE(msmtest::Run("cd " + dir.string() + " && convbin -r rtcm3 -tr " + start +
                           " -v 3.04 -od -os -o x.obs out.rtcm3 > convbin.log 2>&1"))
      << ReadAll(dir / "convbin.log");
  return {msmtest::ReadRinexObs((dir / "x.obs").string()), conv};
}

// Our MSM4 as convbin reads it against the converter's RINEX: pseudoranges to the MSM4 step,
// phases equal but for a whole number of cycles that never changes for a satellite's signal,
// and no loss of lock after a signal's first epoch. convbin leaves out what MSM4 alone cannot
// give it (GLONASS phases need the frequency channel) and signals it has no code for; those
// are compared by our own decoder's tests.
void ExpectAgree(const msmtest::RinexObs& ours, const msmtest::RinexObs& conv) {
  int ranges = 0, phases = 0;
  std::set<std::pair<char, std::string>> decoded_types;
  for (const auto& [key, v] : ours) decoded_types.insert({std::get<1>(key)[0], std::get<2>(key)});
  std::map<std::pair<std::string, std::string>, double> offset;
  for (const auto& [key, v] : conv) {
    const auto& [t, sat, type] = key;
    if (type[0] != 'C' && type[0] != 'L') continue;
    if (!decoded_types.contains({sat[0], type})) continue;
    if (type[0] == 'L' && sat[0] == 'R') continue;
    const auto it = ours.find(key);
    if (it == ours.end()) {
      ADD_FAILURE() << "missing " << sat << " " << type << " at " << t;
      continue;
    }
    if (type[0] == 'C') {
      EXPECT_NEAR(it->second.v, v.v, 0.02) << sat << " " << type << " at " << t;
      ++ranges;
      continue;
    }
    const double d = it->second.v - v.v;
    EXPECT_NEAR(d, std::round(d), 0.01) << sat << " " << type << " at " << t;
    const auto [o, fresh] = offset.try_emplace({sat, type}, std::round(d));
    if (!fresh) {
      EXPECT_EQ(o->second, std::round(d)) << "phase jump " << sat << " " << type << " at " << t;
      EXPECT_EQ(it->second.lli & 1, 0) << "lock lost " << sat << " " << type << " at " << t;
    }
    ++phases;
  }
  EXPECT_GT(ranges, 0);
  EXPECT_GT(phases, 0);
}

// Across the end of GPS week 2345 (Saturday 2024-12-21, 24:00 GPS time): convbin reads every
// epoch of our MSM4, the one at time of week 0 too, and marks the lock restarts of G17 and C06
// at that epoch and nowhere else.
TEST(PlgHemiMsm4Peer, WeekChangeEpochAtTimeOfWeekZero) {
  ASSERT_EQ(std::system("command -v convbin >/dev/null 2>&1"), 0) << "convbin is not installed";
  const fs::path dir = testing::FreshDir("hemi_msm4_weekchange");
  Rig rig = MakeRig("hemi_msm4_week", R"("bd3-enable":1)");
  ASSERT_TRUE(rig.plg);
  const Bytes out = Feed(rig, msmtest::ReadFile(HemiFile("weekchange").string()));
  {
    std::ofstream f(dir / "out.rtcm3", std::ios::binary);
    f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  }
  ASSERT_TRUE(msmtest::Run("cd " + dir.string() +
                           " && convbin -r rtcm3 -tr 2024/12/21 23:59:50 -v 3.04 -od -os -o x.obs"
                           " out.rtcm3 > convbin.log 2>&1"))
      << ReadAll(dir / "convbin.log");
  const auto obs = msmtest::ReadRinexObs((dir / "x.obs").string());
  const std::int64_t week_start =
      foundation::Time::FromCivil(2024, 12, 22, 0, 0, 0, 0, foundation::Zone::UTC()).Unix();
  std::set<std::int64_t> times;
  for (const auto& [key, v] : obs) times.insert(std::get<0>(key));
  ASSERT_EQ(times.size(), 10u);
  EXPECT_EQ(*times.begin(), week_start - 5);
  EXPECT_TRUE(times.contains(week_start));
  std::set<std::pair<std::string, std::int64_t>> marked;
  int phases = 0;
  for (const auto& [key, v] : obs) {
    const auto& [t, sat, type] = key;
    if (type[0] != 'L' || t == *times.begin()) continue;
    ++phases;
    if ((v.lli & 1) != 0) marked.emplace(sat, t);
  }
  EXPECT_GT(phases, 0);
  const std::set<std::pair<std::string, std::int64_t>> want = {{"C06", week_start},
                                                               {"G17", week_start}};
  EXPECT_EQ(marked, want);
}

TEST(PlgHemiMsm4Peer, GeneratedMultiSystemFileAgreesWithConverter) {
  const auto [ours, conv] = BothWays("multi");
  ExpectAgree(ours, conv);
}

TEST(PlgHemiMsm4Peer, ShippedSampleAgreesWithConverter) {
  const auto [ours, conv] = BothWays("sample");
  ExpectAgree(ours, conv);
}

TEST(PlgHemiMsm4Peer, HalfHourOfLockHasNoPhaseJump) {
  const auto [ours, conv] = BothWays("hour");
  ExpectAgree(ours, conv);
}

}  // namespace
}  // namespace rtcm
