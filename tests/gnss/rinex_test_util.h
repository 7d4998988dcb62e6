#pragma once
// Shared by the RINEX writer and converter tests: the generator's truth files, a RINEX
// observation text read back by fixed columns, and the generator run into a scratch folder.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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

// A fresh scratch folder under the test's temporary folder.
inline std::filesystem::path ScratchDir(const std::string& name) {
  auto dir = std::filesystem::path(::testing::TempDir()) / ("rinex_" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Runs the test-data generator for a scenario into dir; the .bin path.
inline std::string Generate(const std::filesystem::path& dir, const std::string& scenario,
                            const std::string& extra = "") {
  const std::string cmd = "python3 " NRU_TEST_DATA_DIR "/hemi_gen/hemi_gen.py " + dir.string() +
                          " " + scenario + " " + extra;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return (dir / (scenario + ".bin")).string();
}

}  // namespace gnss::testing
