#pragma once
// File helpers of the observation writer tests: a fresh directory per test, a file's text and
// the count of its lines that start with a given text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace obstest {

// An empty directory <temp>/<prefix><name>, whatever it held before.
inline std::filesystem::path FreshDir(std::string_view prefix, const std::string& name) {
  const std::filesystem::path d =
      std::filesystem::path(::testing::TempDir()) / (std::string(prefix) + name);
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

inline std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline int CountLines(const std::string& text, std::string_view starts) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.starts_with(starts) ? 1 : 0;
  return n;
}

}  // namespace obstest
