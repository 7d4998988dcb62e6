/*
 * Checks the epoch container that holds one observation record per satellite, each with 32 signal
 * slots, and the lookups, walks, phase shift and texts built on it. Records come into being
 * through CheckGetRawObs or SetSignal and are read back through GetRawObs, which gives null for a
 * satellite not held. Signal ids count from 1 and the arrays from 0, so id n lives in slot n - 1.
 * Clear empties the epoch but keeps its records for reuse, so old values must not come back with
 * them.
 */
#include "gnss/obs_epoch.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace gnss {
namespace {

// Puts a signal into a satellite of the epoch (id 1..32).
GnssXqObs& Put(GnssXqObsEpoch& e, std::uint8_t sys, std::uint8_t sat, std::uint8_t id, double ps,
               double ph, double dop = 0, double cnr = 0) {
  // The result is dereferenced unchecked, so callers must name a system and satellite inside the
  // table; an id of 0 would index before the arrays.
  GnssXqObs& o = *e.CheckGetRawObs(sys, sat);
  o.PsRngV[id - 1] = ps;
  o.PhRngV[id - 1] = ph;
  o.Doppler[id - 1] = dop;
  o.Cnr[id - 1] = cnr;
  return o;
}

TEST(ObsEpoch, NewEpochIsEmpty) {
  const auto e = NewGnssXqObsEpoch();
  EXPECT_EQ(e->Week, 0u);
  EXPECT_EQ(e->TOW, 0u);
  EXPECT_TRUE(e->Empty());
  EXPECT_EQ(e->GetRawObs(kSysGPS, 1), nullptr);
  EXPECT_EQ(e->String(), "");
}

TEST(ObsEpoch, SatelliteTable) {
  // One epoch serves all cases, because the checks after the loop need the satellites made in it.
  GnssXqObsEpoch e;
  struct Case {
    const char* name;
    std::uint8_t sys, sat;
    bool valid;
  };
  const Case kCases[] = {
      {"gps 1", kSysGPS, 1, true},        {"beidou 64", kSysBDS, 64, true},
      {"system 0", 0, 1, false},          {"system 7", 7, 1, false},
      {"satellite 0", kSysGPS, 0, false}, {"satellite 65", kSysGAL, 65, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    GnssXqObs* made = e.CheckGetRawObs(c.sys, c.sat);
    ASSERT_EQ(made != nullptr, c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(made->NaviSys, c.sys);
    EXPECT_EQ(made->Satid, c.sat);
    EXPECT_EQ(e.CheckGetRawObs(c.sys, c.sat), made) << "made once";
    EXPECT_EQ(e.GetRawObs(c.sys, c.sat), made);
    // The system's array counts from 0: satellite 64 is found at index 63.
    EXPECT_EQ(e.GetNaviObs(c.sys)[c.sat - 1], made);
  }
  e.DelNaviSys(9);  // no such system: nothing changes
  EXPECT_NE(e.GetRawObs(kSysGPS, 1), nullptr);
  e.DelNaviSys(kSysGPS);
  EXPECT_EQ(e.GetRawObs(kSysGPS, 1), nullptr);
  EXPECT_NE(e.GetRawObs(kSysBDS, 64), nullptr);
}

// An epoch used again after Clear holds nothing of its past, though it keeps its storage.
TEST(ObsEpoch, ClearedEpochIsEmptyAndReusesItsSatellites) {
  GnssXqObsEpoch e;
  e.Week = 2345;
  e.TOW = 1000;
  GnssXqObs* g3 = e.CheckGetRawObs(kSysGPS, 3);
  g3->PsRngV[0] = 2e7;
  g3->PhRngV[0] = 1e8;
  e.CheckGetRawObs(kSysGAL, 11)->PsRngV[4] = 2.5e7;
  e.Clear();
  EXPECT_TRUE(e.Empty());
  EXPECT_EQ(e.Week, 0u);
  EXPECT_EQ(e.TOW, 0u);
  EXPECT_EQ(e.GetRawObs(kSysGPS, 3), nullptr);
  EXPECT_EQ(e.GetNaviObs(kSysGAL)[10], nullptr);
  int walked = 0;
  e.Range([&walked](std::uint8_t, const GnssXqObs&) { return ++walked > 0; });
  EXPECT_EQ(walked, 0);
  e.PhaseCheckShift(kSysGPS, 1, 0.25);  // nothing held: nothing to shift

  GnssXqObs* again = e.CheckGetRawObs(kSysGPS, 3);
  // Same address, so the 2e7 and 1e8 written above would show through if nothing reset them
  // between Clear and this return.
  EXPECT_EQ(again, g3);  // the same storage
  EXPECT_EQ(again->NaviSys, kSysGPS);
  EXPECT_EQ(again->Satid, 3);
  EXPECT_EQ(again->PsRngV[0], 0);
  EXPECT_EQ(again->PhRngV[0], 0);
  EXPECT_FALSE(again->IsPresent(0));
  EXPECT_EQ(e.GetRawObs(kSysGAL, 11), nullptr);
}

// A satellite filled signal by signal is, after Clear, handed back as empty as a new one,
// whichever way it was written before: slot by slot, or through the record itself.
TEST(ObsEpoch, SignalsSetAfterClearLeaveNothingOfThePast) {
  // Each field is non-zero, so a leftover in any of them differs from a fresh record.
  const XqObsSlotValues kFull{.PsRng = 2e7, .PhRng = 1e8, .Doppler = -5, .Cnr = 44, .LkT = 900,
                              .HalfAmb = 1};
  // How the past epoch reached the record beside SetSignal, if at all.
  enum class Record { kNone, kCheckGet, kGet };
  struct Case {
    const char* name;
    bool by_slot;
    Record by_record;
  };
  const Case kCases[] = {
      {"set slot by slot", true, Record::kNone},
      {"written through the record", false, Record::kCheckGet},
      {"slot by slot, then through the record", true, Record::kCheckGet},
      {"slot by slot, then through the record of a held satellite", true, Record::kGet}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    GnssXqObsEpoch e;
    if (c.by_slot) {
      // Slots 0 and 31 are the two ends of the range, where a clearing that stops one short would
      // show.
      e.SetSignal(kSysGPS, 3, 0, kFull);
      e.SetSignal(kSysGPS, 3, 31, kFull);
    }
    if (c.by_record != Record::kNone) {
      // GetRawObs finds the satellite only because SetSignal has made it, hence kGet is paired
      // with by_slot; CheckGetRawObs makes it when absent.
      GnssXqObs* o = c.by_record == Record::kGet ? e.GetRawObs(kSysGPS, 3)
                                                  : e.CheckGetRawObs(kSysGPS, 3);
      ASSERT_NE(o, nullptr);
      // Slots 1, 7, 20 and 30 were not touched by SetSignal, so a Clear that reset just the slots
      // set that way would leave these values standing.
      o->PsRngV[1] = 2e7;
      o->LkT[7] = 5;
      o->HalfAmb[30] = 1;
      o->Cnr[20] = 40;
    }
    e.Clear();
    // Slot 5 was unused before, so zeros elsewhere must come from clearing and not from being
    // overwritten. The four fields left out take their defaults.
    const GnssXqObs* again = e.SetSignal(kSysGPS, 3, 5, {.PsRng = 1.5, .PhRng = 2.5});
    ASSERT_NE(again, nullptr);
    GnssXqObs fresh;
    fresh.NaviSys = kSysGPS;
    fresh.Satid = 3;
    fresh.PsRngV[5] = 1.5;
    fresh.PhRngV[5] = 2.5;
    EXPECT_EQ(again->PsRngV, fresh.PsRngV);
    EXPECT_EQ(again->PhRngV, fresh.PhRngV);
    EXPECT_EQ(again->Doppler, fresh.Doppler);
    EXPECT_EQ(again->LkT, fresh.LkT);
    EXPECT_EQ(again->HalfAmb, fresh.HalfAmb);
    EXPECT_EQ(again->Cnr, fresh.Cnr);
    EXPECT_EQ(again->NaviSys, kSysGPS);
    EXPECT_EQ(again->Satid, 3);
  }
  GnssXqObsEpoch e;
  EXPECT_EQ(e.SetSignal(kSysGPS, 3, kSignalSlots, kFull), nullptr) << "slot outside 0..31";
  // Places outside the epoch are refused before any satellite is looked up.
  for (const auto& [sys, sat] : {std::pair<int, int>{0, 3},
                                 {static_cast<int>(kSysCount) + 1, 3},
                                 {kSysGPS, 0},
                                 {kSysGPS, static_cast<int>(kMaxSatPerSys) + 1}}) {
    EXPECT_EQ(e.SetSignal(static_cast<std::uint8_t>(sys), static_cast<std::uint8_t>(sat), 0, kFull),
              nullptr)
        << "system " << sys << " satellite " << sat;
  }
  EXPECT_TRUE(e.Empty());
}

TEST(ObsEpoch, WalksInOrderAndStopPerSystem) {
  GnssXqObsEpoch e;
  // The order of insertion differs from the expected order of the walk, which goes by system
  // number and then by satellite.
  Put(e, kSysBDS, 2, 2, 1, 0);
  Put(e, kSysGPS, 5, 2, 1, 0);
  Put(e, kSysGPS, 1, 2, 1, 0);
  Put(e, kSysGLO, 3, 2, 1, 0);
  Put(e, kSysGPS, 9, 2, 1, 0);

  std::vector<std::pair<int, int>> seen;
  e.Range([&](std::uint8_t sys, const GnssXqObs& o) {
    seen.emplace_back(sys, o.Satid);
    return !(sys == kSysGPS && o.Satid == 5);  // ends the GPS walk only
  });
  // GPS 9 is missing because the callback returned false at GPS 5, yet GLONASS 3 and BeiDou 2
  // still follow: false skips the rest of one system, not of the epoch.
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 1}, {1, 5}, {2, 3}, {6, 2}}));

  std::vector<int> gps;
  e.RangeSys(kSysGPS, [&](const GnssXqObs& o) {
    gps.push_back(o.Satid);
    return o.Satid < 5;
  });
  EXPECT_EQ(gps, (std::vector<int>{1, 5}));
}

TEST(ObsEpoch, PhaseShift) {
  struct Case {
    const char* name;
    double ps, ph, cycles, want;
  };
  // Zero stands for a missing value. 100 - 0.25 gives 99.75, but a missing phase must not become
  // -0.25, and without a pseudorange the phase 5.0 stays as it is. These numbers are exact in
  // binary, so plain equality holds.
  const Case kCases[] = {
      {"both present", 2e7, 100.0, -0.25, 99.75},
      {"phase zero stays zero", 2e7, 0.0, -0.25, 0.0},
      {"range zero leaves phase", 0.0, 5.0, 0.5, 5.0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    GnssXqObsEpoch e;
    // The first and the last place of a system and one between, each shifted once.
    for (const std::uint8_t sat : {1, 7, 64}) Put(e, kSysGPS, sat, 15, c.ps, c.ph);
    // GLONASS 7 shares satellite number and signal id with a shifted GPS one, so a shift that
    // ignored the system would show here.
    Put(e, kSysGLO, 7, 15, c.ps, c.ph);
    e.PhaseCheckShift(kSysGPS, 15, c.cycles);
    for (const std::uint8_t sat : {1, 7, 64}) {
      EXPECT_EQ(e.GetRawObs(kSysGPS, sat)->PhRngV[14], c.want) << "G" << int{sat};
    }
    EXPECT_EQ(e.GetRawObs(kSysGLO, 7)->PhRngV[14], c.ph) << "other systems untouched";
  }
}

TEST(ObsEpoch, SignalsByCode) {
  GnssXqObsEpoch e;
  // Signal 2 has a pseudorange and nothing else, which is enough for it to count as present.
  Put(e, kSysGPS, 4, 2, 20000000.125, 0, 0, 0);
  Put(e, kSysGPS, 4, 10, 20000001.5, 105000000.25, -12.5, 44.0);
  Put(e, kSysSBAS, 20, 23, 38000000.0, 0);

  struct Case {
    const char* name;
    std::uint8_t sys, sat;
    const char* code;
    int want_id;  // 0: none
  };
  const Case kCases[] = {
      {"gps 2W", kSysGPS, 4, "2W", 10},
      {"gps 1C", kSysGPS, 4, "1C", 2},
      {"code not present", kSysGPS, 4, "5Q", 0},
      {"code the system lacks", kSysGPS, 4, "6C", 0},
      {"sbas through the gps column", kSysSBAS, 20, "5Q", 23},
      {"absent satellite", kSysGPS, 5, "1C", 0},
      {"no system", 8, 4, "1C", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto sig = e.GetSingal(c.sys, c.sat, c.code);
    ASSERT_EQ(sig.has_value(), c.want_id != 0);
    if (!sig) continue;
    EXPECT_EQ(sig->SigId, c.want_id);
    EXPECT_EQ(sig->SigCode, c.code);
    const GnssXqObs& o = *e.GetRawObs(c.sys, c.sat);
    EXPECT_EQ(sig->PsV, o.PsRngV[c.want_id - 1]);
    EXPECT_EQ(sig->PhV, o.PhRngV[c.want_id - 1]);
    EXPECT_EQ(sig->Doppler, o.Doppler[c.want_id - 1]);
    EXPECT_EQ(sig->Cnr, o.Cnr[c.want_id - 1]);
  }

  std::vector<int> ids;
  e.GetRawObs(kSysGPS, 4)->RangeSignal([&](XqObsSignal& s) {
    ids.push_back(s.SigId);
    return true;
  });
  // Of the 32 slots just the two present ones are visited, in rising id order.
  EXPECT_EQ(ids, (std::vector<int>{2, 10}));
  std::vector<std::string> codes;
  e.GetRawObs(kSysGPS, 4)->RangeSignalCopy([&](XqObsSignal s) {
    // Returning false after the first signal stops the walk, which leaves 1C alone in the list.
    codes.emplace_back(s.GetSignalCode());
    return false;
  });
  EXPECT_EQ(codes, (std::vector<std::string>{"1C"}));

  XqObsSignal unused;
  unused.NaviSys = kSysGPS;
  unused.SigId = 5;
  EXPECT_EQ(unused.GetSignalCode(), "");
}

TEST(ObsEpoch, Texts) {
  GnssXqObsEpoch e;
  Put(e, kSysGPS, 5, 2, 20000000.125, 0);
  Put(e, kSysGPS, 5, 10, 20000001.5, 105000000.25, -1234.25, 45.0);
  e.CheckGetRawObs(kSysGAL, 3);  // no present slot

  const GnssXqObs& g = *e.GetRawObs(kSysGPS, 5);
  EXPECT_EQ(g.GetPrnCode(), "G05");
  EXPECT_EQ(g.GetPsRngString(), "1C:20000000.1250\t2W:20000001.5000");
  EXPECT_EQ(e.GetRawObs(kSysGAL, 3)->GetPsRngString(), "");

  // Each value takes 14 places and each signal ends with a blank. The zero phase, Doppler and Cnr
  // of 1C are left blank, 3 * 14 = 42, which keeps 2W in its column.
  const std::string line = "G05 1C  20000000.125 " + std::string(42, ' ') +
                           "2W  20000001.500 105000000.250     -1234.250        45.000 \r\n";
  std::string out;
  e.GetRawObs(kSysGAL, 3)->Write(out);
  EXPECT_EQ(out, "") << "a satellite without present slots writes nothing";
  g.Write(out);
  EXPECT_EQ(out, line);
  EXPECT_EQ(e.String(), line);
}

TEST(ObsEpoch, PhaseInMetres) {
  struct Case {
    const char* name;
    std::uint8_t sys, id;
    double want_per_cycle;
  };
  // The factor is the wavelength, speed of light over carrier frequency: for 2W 299792458 /
  // 1227.6e6 = 0.2442 m. The last four cases expect 0 although a phase of 1000 cycles is present.
  const Case kCases[] = {
      {"gps 2W", kSysGPS, 10, 0.24421021342456825},
      {"gps 1C", kSysGPS, 2, 0.19029367279836487},
      {"beidou 7I", kSysBDS, 14, 299792458.0 / 1207.14e6},
      {"beidou 8P", kSysBDS, 24, 299792458.0 / 1191.795e6},
      {"glonass", kSysGLO, 2, 0},
      {"galileo", kSysGAL, 2, 0},
      {"sbas", kSysSBAS, 2, 0},
      {"qzss", kSysQZS, 2, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    GnssXqObsEpoch e;
    const GnssXqObs& o = Put(e, c.sys, 3, c.id, 2e7, 1000.0);
    // GetPhRngAsMeter takes the slot, not the id. For GPS 1C, 1000 cycles come to about 190.29 m.
    EXPECT_DOUBLE_EQ(o.GetPhRngAsMeter(c.id - 1), 1000.0 * c.want_per_cycle);
  }
}

}  // namespace
}  // namespace gnss
