#include "gnss/rinex_obs_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/time_text.h"
#include "gnss/vocabulary.h"
#include "rinex_test_util.h"

namespace gnss {
namespace {

using testing::ParseRinex;

struct Sig {
  std::uint8_t sys, sat;
  const char* code;
  double psr, phase, doppler, cn0;
};

std::unique_ptr<GnssXqObsEpoch> MakeEpoch(std::uint32_t tow_ms, const std::vector<Sig>& sigs) {
  auto e = NewGnssXqObsEpoch();
  e->Week = 2345;
  e->TOW = tow_ms;
  for (const auto& s : sigs) {
    const std::uint8_t id = SigRinexID2SigV(s.sys == kSysSBAS ? kSysGPS : s.sys, s.code);
    EXPECT_NE(id, 0) << s.code;
    auto* obs = e->CheckGetRawObs(s.sys, s.sat);
    obs->PsRngV[id - 1] = s.psr;
    obs->PhRngV[id - 1] = s.phase;
    obs->Doppler[id - 1] = s.doppler;
    obs->Cnr[id - 1] = s.cn0;
  }
  return e;
}

// Collects what the writer hands out: a file per header, as its owner would write it.
struct Sink {
  std::vector<std::string> pieces;
  std::string text;
  void Attach(XqObsRinex& w) {
    w.RinexOutputFn = [this, &w](const GnssXqObsEpoch&, std::string_view t) {
      if (text.empty()) text = w.GetRinexHeader();
      pieces.emplace_back(t);
      text += t;
    };
  }
};

TEST(XqObsRinexTest, HeaderLayout) {
  XqObsRinex w;
  w.PhaseShifts = {{kSysGPS, "2S", -0.25}};
  w.InputXqObs(MakeEpoch(1000, {{1, 3, "1C", 2e7, 1e8, 10, 45},
                                {1, 3, "2S", 2e7, 1e8, 10, 45},
                                {2, 2, "1P", 2e7, 1e8, 10, 45}}));
  // The first epoch at 03.5 s keeps its half second; the file was made at 09:30:00 in a zone
  // eight hours east, which is 01:30:00 UTC.
  w.StartTime_OBS =
      foundation::Time::FromCivil(2024, 12, 24, 1, 2, 3, 500000000, foundation::Zone::UTC());
  w.FileCreated =
      foundation::Time::FromCivil(2025, 1, 2, 9, 30, 0, 0, foundation::Zone::Fixed(8 * 3600));
  const std::string h = w.GetRinexHeader();
  const std::vector<std::string> want = {
      "     3.04           OBSERVATION DATA    M (MIXED)           RINEX VERSION / TYPE",
      "T42.RINEX.Ver 1.02  T42.RINEX           20250102 013000 UTC PGM / RUN BY / DATE",
      std::string(60, ' ') + "MARKER NAME",
      std::string(60, ' ') + "MARKER TYPE",
      std::string(60, ' ') + "OBSERVER / AGENCY",
      std::string(60, ' ') + "REC # / TYPE / VERS",
      std::string(60, ' ') + "ANT # / TYPE",
      "        0.0000        0.0000        0.0000                  APPROX POSITION XYZ",
      "        0.0000        0.0000        0.0000                  ANTENNA: DELTA H/E/N",
      "G    8 C1C L1C D1C S1C C2S L2S D2S S2S                      SYS / # / OBS TYPES",
      "R    4 C1P L1P D1P S1P                                      SYS / # / OBS TYPES",
      "  2024    12    24    01    02   03.5000000     GPS         TIME OF FIRST OBS",
      "G L2S -0.25000                                              SYS / PHASE SHIFT",
      "R                                                           SYS / PHASE SHIFT",
      "  1 R02 -4                                                  GLONASS SLOT / FRQ #",
      " C1C          C1P          C2C          C2P                 GLONASS COD/PHS/BIS",
      std::string(60, ' ') + "END OF HEADER",
  };
  std::string joined;
  for (const auto& l : want) joined += l + "\n";
  EXPECT_EQ(h, joined);
}

TEST(XqObsRinexTest, UnsetStartTimeLeavesFirstObsOut) {
  XqObsRinex w;
  const std::string h = w.GetRinexHeader();
  EXPECT_NE(h.find("00010101 000000 UTC PGM / RUN BY / DATE"), std::string::npos);
  EXPECT_EQ(h.find("TIME OF FIRST OBS"), std::string::npos);
  EXPECT_EQ(h.find("SYS / # / OBS TYPES"), std::string::npos);
}

TEST(XqObsRinexTest, EpochLineAndRecordColumns) {
  XqObsRinex w;
  Sink sink;
  sink.Attach(w);
  // Nine GPS satellites, the last without 1C; an SBAS satellite that is never written.
  std::vector<Sig> sigs;
  for (std::uint8_t sat = 1; sat <= 8; ++sat) {
    sigs.push_back({1, sat, "1C", 20123456.789, 105000000.5, -1234.5, 47});
    sigs.push_back({1, sat, "2W", 20123457.0, 82000000.25, -961.75, 40.5});
  }
  sigs.push_back({1, 9, "2W", 21000000.125, -12.5, 0, 44.25});
  sigs.push_back({4, 20, "1C", 38000000.0, 2e8, 1, 40});
  w.InputXqObs(MakeEpoch(302400500, sigs));  // week 2345 + 3.5 days + 0.5 s
  w.ProcessCache();
  ASSERT_EQ(sink.pieces.size(), 2u);
  EXPECT_EQ(sink.pieces[0], "> 2024 12 18 12 00 00.5000000  0 09\n");
  const auto f = ParseRinex(sink.text);
  ASSERT_EQ(f.epochs.size(), 1u);
  ASSERT_EQ(f.epochs[0].records.size(), 9u);
  const auto& g1 = f.epochs[0].records[0];
  EXPECT_EQ(g1.sat, "G01");
  EXPECT_EQ(g1.length, 3u + 1 + 8 * 16);  // trailing blanks kept
  EXPECT_EQ(g1.values, (std::vector<double>{20123456.789, 105000000.5, -1234.5, 47, 20123457.0,
                                            82000000.25, -961.75, 40.5}));
  const auto& g9 = f.epochs[0].records[8];
  EXPECT_EQ(g9.sat, "G09");
  EXPECT_EQ(g9.values, (std::vector<double>{0, 0, 0, 0, 21000000.125, -12.5, 0, 44.25}));
  const std::string last = sink.pieces[1].substr(sink.pieces[1].rfind("G09"));
  EXPECT_EQ(last.substr(0, 4 + 64), "G09 " + std::string(64, ' '));
}

TEST(XqObsRinexTest, HeaderPhaseOf1800Epochs) {
  XqObsRinex w;
  w.HeadCacheNum = 1800;
  Sink sink;
  sink.Attach(w);
  for (std::uint32_t i = 0; i < 1805; ++i) {
    std::vector<Sig> sigs = {{1, 5, "1C", 2e7 + i, 1e8 + i, 1, 45}};
    if (i >= 1000) sigs.push_back({3, 7, "5Q", 2.5e7 + i, 1.3e8, 2, 42});
    if (i >= 1803) sigs.push_back({1, 5, "2W", 2e7 + i, 0.8e8, 3, 40});
    w.InputXqObs(MakeEpoch(1000 * (i + 1), sigs));
    if (i < 1800) {
      ASSERT_TRUE(sink.pieces.empty()) << i;
    } else if (i == 1800) {
      ASSERT_EQ(sink.pieces.size(), 2u * 1801);
    }
  }
  w.ProcessCache();
  EXPECT_EQ(w.CachedCount(), 0u);
  const auto f = ParseRinex(sink.text);
  ASSERT_EQ(f.epochs.size(), 1805u);
  EXPECT_EQ(f.types.at('G'), (std::vector<std::string>{"C1C", "L1C", "D1C", "S1C"}));
  EXPECT_EQ(f.types.at('E'), (std::vector<std::string>{"C5Q", "L5Q", "D5Q", "S5Q"}));
  for (std::size_t i = 0; i < f.epochs.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& e = f.epochs[i];
    ASSERT_EQ(e.records.size(), i >= 1000 ? 2u : 1u);
    EXPECT_DOUBLE_EQ(e.records.back().values[0], i >= 1000 ? 2.5e7 + i : 2e7 + i);
    EXPECT_EQ(e.records[0].length, 3u + 1 + 4 * 16);
  }
}

// Feeds the epochs to the writer, whose output function fills `got`, and writes its cache out:
// what it handed out must be, piece by piece, what a writer that caches nothing hands out.
void ExpectAsUncached(XqObsRinex& w, const std::vector<std::string>& got, std::uint32_t epochs,
                      const std::function<std::unique_ptr<GnssXqObsEpoch>(std::uint32_t)>& epoch) {
  XqObsRinex direct;
  direct.HeadCacheNum = 0;
  Sink direct_sink;
  direct_sink.Attach(direct);
  for (std::uint32_t i = 0; i < epochs; ++i) {
    w.InputXqObs(epoch(i));
    direct.InputXqObs(epoch(i));
  }
  w.ProcessCache();
  direct.ProcessCache();
  ASSERT_EQ(got.size(), direct_sink.pieces.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    ASSERT_EQ(got[k], direct_sink.pieces[k]) << "piece " << k;
  }
}

// A cache of many full epochs spans several of the writer's storage blocks: every epoch comes
// out as it does from a writer that caches nothing, at the end of the data and when the cache
// fills alike, satellites without signals included.
TEST(XqObsRinexTest, LargeCacheWritesEveryEpochAsItCame) {
  struct Case {
    const char* name;
    std::uint32_t epochs;
  };
  const Case kCases[] = {{"written at the end", 1000}, {"written when the cache fills", 1900}};
  const auto epoch = [](std::uint32_t i) {
    std::vector<Sig> sigs;
    for (std::uint8_t sat = 1; sat <= 32; ++sat) {
      sigs.push_back({1, sat, "1C", 2e7 + i + sat / 8.0, 1e8 + i, sat - 16.5, 40});
      sigs.push_back({1, sat, "2W", 2e7 + i - sat / 8.0, 0.8e8 + i, 16.5 - sat, 30});
    }
    auto e = MakeEpoch(1000 * (i + 1), sigs);
    // A satellite held without a present signal still has its (blank) record.
    e->CheckGetRawObs(kSysGLO, static_cast<std::uint8_t>(1 + i % 24));
    return e;
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    XqObsRinex cached;
    cached.HeadCacheNum = 1800;
    Sink cached_sink;
    cached_sink.Attach(cached);
    ExpectAsUncached(cached, cached_sink.pieces, c.epochs, epoch);
    EXPECT_EQ(cached_sink.pieces.size(), 2u * c.epochs);
  }
}

// A held satellite keeps which of its 32 slots are present and their values: with every slot
// that has a code, or only the top slot, the codes are declared in slot order and each column
// shows the first present slot of its code (BeiDou's signal ids 30, 31 and 32 repeat the codes
// of ids 5, 6 and 7).
TEST(XqObsRinexTest, HeldSlotsUpToTheTopOne) {
  struct Case {
    const char* name;
    std::vector<std::size_t> slots;  // present, each with values of its own
  };
  std::vector<std::size_t> coded;
  for (std::size_t slot = 0; slot < kSignalSlots; ++slot) {
    if (!XqObsSignalCode(kSysBDS, static_cast<std::uint8_t>(slot + 1)).empty()) {
      coded.push_back(slot);
    }
  }
  const Case kCases[] = {{"every slot with a code", coded}, {"only the top slot", {31}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto value = [](std::size_t slot, int k, std::uint32_t i) {
      return std::vector<double>{2e7, 1e8, -1000, 30}[k] + 1000.0 * slot + k + i / 8.0;
    };
    std::vector<std::string> want_types;
    std::vector<std::size_t> first_slot_of_code;
    for (const std::size_t slot : c.slots) {
      const std::string code(XqObsSignalCode(kSysBDS, static_cast<std::uint8_t>(slot + 1)));
      if (std::find(want_types.begin(), want_types.end(), "C" + code) != want_types.end()) continue;
      for (const char kind : {'C', 'L', 'D', 'S'}) want_types.push_back(kind + code);
      first_slot_of_code.push_back(slot);
    }
    XqObsRinex w;
    w.HeadCacheNum = 1800;
    Sink sink;
    sink.Attach(w);
    constexpr std::uint32_t kEpochs = 3;
    for (std::uint32_t i = 0; i < kEpochs; ++i) {
      auto e = MakeEpoch(1000 * (i + 1), {});
      GnssXqObs* obs = e->CheckGetRawObs(kSysBDS, 9);
      for (const std::size_t slot : c.slots) {
        obs->PsRngV[slot] = value(slot, 0, i);
        obs->PhRngV[slot] = value(slot, 1, i);
        obs->Doppler[slot] = value(slot, 2, i);
        obs->Cnr[slot] = value(slot, 3, i);
      }
      w.InputXqObs(std::move(e));
    }
    ASSERT_EQ(w.CachedCount(), kEpochs);
    w.ProcessCache();
    const auto f = ParseRinex(sink.text);
    EXPECT_EQ(f.types.at('C'), want_types);
    ASSERT_EQ(f.epochs.size(), kEpochs);
    for (std::uint32_t i = 0; i < kEpochs; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(f.epochs[i].records.size(), 1u);
      std::vector<double> want;
      for (const std::size_t slot : first_slot_of_code) {
        for (int k = 0; k < 4; ++k) want.push_back(value(slot, k, i));
      }
      EXPECT_EQ(f.epochs[i].records[0].values, want);
    }
  }
}

// The owner may ask for the cache again from inside the output function (closing its file on an
// epoch, say): the epochs still being written out keep their signals until they are all out.
TEST(XqObsRinexTest, CacheAskedForAgainWhileItIsWrittenKeepsItsEpochs) {
  struct Case {
    const char* name;
    std::uint32_t epochs;
    int head_cache;
  };
  const Case kCases[] = {{"written at the end", 40, 1800},
                         {"written when the cache fills", 40, 30}};
  const auto epoch = [](std::uint32_t i) {
    std::vector<Sig> sigs;
    for (std::uint8_t sat = 1; sat <= 12; ++sat) {
      sigs.push_back({1, sat, "1C", 2e7 + i + sat / 8.0, 1e8 + i, sat - 6.5, 40});
    }
    return MakeEpoch(1000 * (i + 1), sigs);
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    XqObsRinex asked;
    asked.HeadCacheNum = c.head_cache;
    Sink asked_sink;
    asked.RinexOutputFn = [&asked, &asked_sink](const GnssXqObsEpoch&, std::string_view t) {
      asked_sink.pieces.emplace_back(t);
      asked.ProcessCache();
    };
    ExpectAsUncached(asked, asked_sink.pieces, c.epochs, epoch);
  }
}

// A writer set back to "not started" begins a new file: its header and records describe only
// what comes after, whatever the run before it met.
TEST(XqObsRinexTest, RestartDescribesOnlyTheNewRun) {
  XqObsRinex w;
  Sink first;
  first.Attach(w);
  w.InputXqObs(
      MakeEpoch(1000, {{1, 3, "2W", 2.1e7, 1.1e8, -2, 41}, {2, 2, "1P", 2.2e7, 1.2e8, 3, 42}}));
  w.ProcessCache();
  ASSERT_FALSE(first.text.empty());

  w.decodestate = 0;
  Sink second;
  second.Attach(w);
  w.InputXqObs(
      MakeEpoch(2000, {{1, 5, "1C", 2.3e7, 1.3e8, -4, 43}, {1, 5, "2W", 2.4e7, 1.4e8, -5, 44}}));
  w.ProcessCache();
  const auto f = ParseRinex(second.text);
  EXPECT_EQ(f.types.at('G'),
            (std::vector<std::string>{"C1C", "L1C", "D1C", "S1C", "C2W", "L2W", "D2W", "S2W"}));
  EXPECT_EQ(f.types.count('R'), 0u);
  EXPECT_EQ(second.text.find("R02"), std::string::npos);
  ASSERT_EQ(f.epochs.size(), 1u);
  ASSERT_EQ(f.epochs[0].records.size(), 1u);
  EXPECT_EQ(f.epochs[0].records[0].values,
            (std::vector<double>{2.3e7, 1.3e8, -4, 43, 2.4e7, 1.4e8, -5, 44}));
}

TEST(XqObsRinexTest, IntervalKeepsWholeMultiples) {
  struct Case {
    const char* name;
    std::int64_t interval;
    std::vector<std::uint32_t> tows;
    std::vector<double> kept_seconds;
  };
  const Case kCases[] = {
      {"1 s drops 1500 ms", 1, {1000, 1500, 2000}, {1, 2}},
      {"0 keeps all", 0, {1000, 1500}, {1, 1.5}},
      {"negative keeps all", -5, {1000, 1500}, {1, 1.5}},
      {"30 s", 30, {29000, 30000, 31000, 60000}, {30, 60}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    XqObsRinex w;
    w.FixInterval = c.interval;
    Sink sink;
    sink.Attach(w);
    // The first epoch carries a code of its own: declared even when the epoch is dropped.
    bool first = true;
    for (auto tow : c.tows) {
      std::vector<Sig> sigs = {{1, 5, "1C", 2e7, 1e8, 1, 45}};
      if (first) sigs.push_back({6, 8, "2I", 3e7, 1e8, 1, 45});
      first = false;
      w.InputXqObs(MakeEpoch(tow, sigs));
    }
    w.ProcessCache();
    const auto f = ParseRinex(sink.text);
    ASSERT_EQ(f.epochs.size(), c.kept_seconds.size());
    for (std::size_t i = 0; i < f.epochs.size(); ++i) {
      EXPECT_DOUBLE_EQ(f.epochs[i].second + 60 * f.epochs[i].minute, c.kept_seconds[i]);
    }
    EXPECT_EQ(f.types.count('C'), 1u);
  }
}

TEST(XqObsRinexTest, NothingToWrite) {
  struct Case {
    const char* name;
    std::vector<std::vector<Sig>> epochs;
  };
  const Case kCases[] = {
      {"no epoch", {}},
      {"sbas only", {{{4, 20, "1C", 3.8e7, 2e8, 1, 40}}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    XqObsRinex w;
    Sink sink;
    sink.Attach(w);
    w.ProcessCache();
    std::uint32_t tow = 1000;
    for (const auto& e : c.epochs) w.InputXqObs(MakeEpoch(tow += 1000, e));
    EXPECT_EQ(w.CachedCount(), c.epochs.size());
    w.ProcessCache();
    w.ProcessCache();
    EXPECT_TRUE(sink.pieces.empty());
  }
}

}  // namespace
}  // namespace gnss
