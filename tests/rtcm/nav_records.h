#pragma once
// RINEX 3 navigation records read back as numbers, for comparing our navigation text with the
// peer's (Debian's convbin -n) field by field.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace rtcm::testing {

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One navigation record: satellite, epoch text, and the values line by line.
struct NavRecord {
  std::string sat;
  std::string epoch;
  std::vector<std::vector<double>> lines;
  bool operator==(const NavRecord&) const = default;
};

inline double NavField(const std::string& line, std::size_t at) {
  std::string f = line.substr(at, 19);
  for (auto& ch : f) {
    if (ch == 'D') ch = 'E';
  }
  return std::strtod(f.c_str(), nullptr);
}

// Records of a RINEX 3 navigation body in file order (the header, when present, is skipped).
// The number of orbit lines per system: GLONASS 3, the others 7.
inline std::vector<NavRecord> ParseNavList(const std::string& text) {
  std::vector<NavRecord> out;
  std::istringstream in(text);
  std::string line;
  bool body = text.find("END OF HEADER") == std::string::npos;
  while (std::getline(in, line)) {
    if (!body) {
      body = line.find("END OF HEADER") != std::string::npos;
      continue;
    }
    if (line.size() < 23 || line[0] == ' ') continue;
    NavRecord r;
    r.sat = line.substr(0, 3);
    r.epoch = line.substr(4, 19);
    std::vector<double> first;
    for (std::size_t at = 23; at + 19 <= line.size(); at += 19) first.push_back(NavField(line, at));
    r.lines.push_back(first);
    const int orbits = r.sat[0] == 'R' ? 3 : 7;
    for (int k = 0; k < orbits && std::getline(in, line); ++k) {
      std::vector<double> v;
      for (std::size_t at = 4; at + 19 <= line.size(); at += 19) v.push_back(NavField(line, at));
      r.lines.push_back(v);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The last record of each satellite.
inline std::map<std::string, NavRecord> ParseNav(const std::string& text) {
  std::map<std::string, NavRecord> out;
  for (auto& r : ParseNavList(text)) out[r.sat] = std::move(r);
  return out;
}

// Fields where the two writers differ on purpose: the transmission time (we write Toe, the
// peer the time of the stream); the GPS, QZSS and BeiDou accuracy (we write the nominal metres
// of the index, the peer a table of its own); QZSS L2 P flag and fit (we write 0 and the fit
// in hours, the peer 1 and the bare flag). Each of ours is checked against its rule elsewhere.
inline bool NavFieldSkipped(char sys, int line, int col) {
  if (line == 7 && col == 0) return true;
  if ((sys == 'G' || sys == 'J' || sys == 'C') && line == 6 && col == 0) return true;
  if (sys == 'J' && ((line == 5 && col == 3) || (line == 7 && col == 1))) return true;
  return false;
}

// Equal to 1e-11 of the larger magnitude.
inline bool NavClose(double a, double b) {
  return std::fabs(a - b) <= 1e-11 * std::max(std::fabs(a), std::fabs(b)) + 1e-300;
}

}  // namespace rtcm::testing
