#pragma once
// Shared by the RINEX writer and converter tests: the generator's truth files, a RINEX
// observation text read back by fixed columns, and the generator run into a scratch folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/time_text.h"
#include "gnss/gnss_time.h"
#include "gnss/obs_epoch.h"
#include "gnss/vocabulary.h"

namespace gnss::testing {

struct TruthSig {
  int sys = 0, sat = 0, sig_id = 0;
  double psr = 0, phase = 0, doppler = 0, cn0 = 0;
};
struct TruthEpoch {
  std::uint32_t week = 0, tow_ms = 0;
  std::vector<TruthSig> sigs;
};

inline std::vector<TruthEpoch> ReadTruth(const std::string& path) {
  std::vector<TruthEpoch> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string kind;
    ls >> kind;
    if (kind == "epoch") {
      TruthEpoch e;
      ls >> e.week >> e.tow_ms;
      out.push_back(e);
    } else if (kind == "sig" && !out.empty()) {
      TruthSig s;
      ls >> s.sys >> s.sat >> s.sig_id >> s.psr >> s.phase >> s.doppler >> s.cn0;
      out.back().sigs.push_back(s);
    }
  }
  return out;
}

// One RINEX observation file read by columns.
struct RinexRecord {
  std::string sat;              // columns 1-3
  std::vector<double> values;   // one per declared type, 0 for a blank field
  std::size_t length = 0;       // characters before the LF
};
struct RinexEpoch {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  double second = 0;
  int flag = -1, count = 0;
  std::vector<RinexRecord> records;
};
struct RinexFile {
  std::vector<std::string> header;                  // every header line without LF
  std::map<char, std::vector<std::string>> types;   // SYS / # / OBS TYPES, per system letter
  std::vector<RinexEpoch> epochs;
  int headers_seen = 0;                             // END OF HEADER lines met
};

inline double Field(const std::string& line, std::size_t col, std::size_t width) {
  if (line.size() <= col) return 0;
  const std::string f = line.substr(col, width);
  if (f.find_first_not_of(' ') == std::string::npos) return 0;
  return std::stod(f);
}

inline RinexFile ParseRinex(const std::string& text) {
  RinexFile f;
  std::istringstream in(text);
  std::string line;
  bool in_header = false;
  char types_sys = 0;
  while (std::getline(in, line)) {
    std::string label = line.size() > 60 ? line.substr(60) : "";
    label.erase(label.find_last_not_of(' ') + 1);
    if (line.rfind("     3.04", 0) == 0 && label == "RINEX VERSION / TYPE") {
      in_header = true;
      f.header.clear();
    }
    if (in_header) {
      f.header.push_back(line);
      if (label == "SYS / # / OBS TYPES") {
        if (line[0] != ' ') types_sys = line[0];
        for (std::size_t c = 7; c + 3 <= 59; c += 4) {
          const std::string t = line.substr(c, 3);
          if (t != "   ") f.types[types_sys].push_back(t);
        }
      }
      if (label == "END OF HEADER") {
        in_header = false;
        ++f.headers_seen;
      }
      continue;
    }
    if (!line.empty() && line[0] == '>') {
      RinexEpoch e;
      e.year = static_cast<int>(Field(line, 2, 4));
      e.month = static_cast<int>(Field(line, 7, 2));
      e.day = static_cast<int>(Field(line, 10, 2));
      e.hour = static_cast<int>(Field(line, 13, 2));
      e.minute = static_cast<int>(Field(line, 16, 2));
      e.second = Field(line, 18, 11);
      e.flag = static_cast<int>(Field(line, 31, 1));
      e.count = static_cast<int>(Field(line, 32, 4));
      f.epochs.push_back(e);
      continue;
    }
    if (f.epochs.empty() || line.size() < 3) continue;
    RinexRecord r;
    r.sat = line.substr(0, 3);
    r.length = line.size();
    const std::size_t n = f.types[line[0]].size();
    for (std::size_t k = 0; k < n; ++k) r.values.push_back(Field(line, 3 + 16 * k, 14));
    f.epochs.back().records.push_back(r);
  }
  return f;
}

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the test-data generator for a scenario into dir; the .bin path.
inline std::string Generate(const std::filesystem::path& dir, const std::string& scenario,
                            const std::string& extra = "") {
  const std::string cmd = "python3 " NRU_TEST_DATA_DIR "/hemi_gen/hemi_gen.py " + dir.string() +
                          " " + scenario + " " + extra;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return (dir / (scenario + ".bin")).string();
}

// The fixed phase corrections the converter must apply (cycles), by system letter and code.
inline const std::map<std::pair<char, std::string>, double> kPhaseCorrections = {
    {{'C', "1P"}, 0.25}, {{'C', "7P"}, 0.25}, {{'C', "5P"}, 0.25},  {{'C', "8P"}, 0.25},
    {{'G', "2S"}, -0.25}, {{'G', "5Q"}, -0.25}, {{'R', "1P"}, 0.25}, {{'R', "2P"}, 0.25},
    {{'E', "6C"}, -0.5},  {{'J', "5Q"}, -0.25},
};

// The output must hold the truth's epochs on the interval, in order, with every satellite
// (SBAS left out), its values in the columns of its codes, and the codes declared in
// first-seen order.
inline void ExpectMatchesTruth(const std::string& text, const std::vector<TruthEpoch>& truth,
                        int interval_s) {
  const auto f = ParseRinex(text);
  EXPECT_EQ(f.headers_seen, 1);
  std::map<char, std::vector<std::string>> want_types;
  std::vector<const TruthEpoch*> kept;
  for (const auto& e : truth) {
    for (const auto& s : e.sigs) {
      if (s.sys == kSysSBAS) continue;
      const std::string code(XqObsSignalCode(s.sys, s.sig_id));
      auto& types = want_types[SysLetter(s.sys)];
      if (std::find(types.begin(), types.end(), "C" + code) == types.end()) {
        for (const char* t : {"C", "L", "D", "S"}) types.push_back(t + code);
      }
    }
    if (interval_s <= 0 || e.tow_ms % (interval_s * 1000) == 0) kept.push_back(&e);
  }
  EXPECT_EQ(f.types, want_types);
  ASSERT_EQ(f.epochs.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const TruthEpoch& te = *kept[i];
    SCOPED_TRACE("epoch " + std::to_string(te.tow_ms));
    const auto& e = f.epochs[i];
    const foundation::Time t = TOW2TimeEx(te.week, te.tow_ms);
    EXPECT_EQ(e.year, t.Year());
    EXPECT_EQ(e.month, t.Month());
    EXPECT_EQ(e.day, t.Day());
    EXPECT_EQ(e.hour, t.Hour());
    EXPECT_EQ(e.minute, t.Minute());
    EXPECT_NEAR(e.second, t.Second() + t.Nanosecond() * 1e-9, 1e-7);
    EXPECT_EQ(e.flag, 0);
    std::map<std::string, std::map<std::string, std::vector<double>>> want;  // sat -> type -> v
    for (const auto& s : te.sigs) {
      if (s.sys == kSysSBAS) continue;
      const std::string sat = GetPrnStrCode(static_cast<std::uint8_t>(s.sat),
                                            static_cast<std::uint8_t>(s.sys));
      const std::string code(XqObsSignalCode(s.sys, s.sig_id));
      double phase = s.phase;
      const auto fix = kPhaseCorrections.find({SysLetter(s.sys), code});
      if (fix != kPhaseCorrections.end() && s.psr != 0 && s.phase != 0) phase += fix->second;
      want[sat]["C" + code] = {s.psr};
      want[sat]["L" + code] = {phase};
      want[sat]["D" + code] = {s.doppler};
      want[sat]["S" + code] = {s.cn0};
    }
    ASSERT_EQ(e.count, static_cast<int>(want.size()));
    ASSERT_EQ(e.records.size(), want.size());
    std::set<std::string> seen;
    char last_sys_rank = -1;
    const std::string order = "CGREJ";
    for (const auto& r : e.records) {
      SCOPED_TRACE(r.sat);
      ASSERT_TRUE(want.count(r.sat));
      const char rank = static_cast<char>(order.find(r.sat[0]));
      EXPECT_GE(rank, last_sys_rank);  // BeiDou, GPS, GLONASS, Galileo, QZSS
      last_sys_rank = rank;
      seen.insert(r.sat);
      const auto& types = f.types.at(r.sat[0]);
      ASSERT_EQ(r.values.size(), types.size());
      for (std::size_t k = 0; k < types.size(); ++k) {
        const auto it = want[r.sat].find(types[k]);
        const double v = it == want[r.sat].end() ? 0 : it->second[0];
        EXPECT_NEAR(r.values[k], std::round(v * 1000) / 1000, 1.5e-3) << types[k];
      }
    }
  }
}

}  // namespace gnss::testing
