#pragma once
// File helpers of the observation writer tests: a fresh directory per test, a file's text and
// the count of its lines that start with a given text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace obstest {

// An empty folder <prefix><name> of this process, removed when the process ends.
inline std::filesystem::path FreshDir(std::string_view prefix, const std::string& name) {
  return test_support::FreshDir(std::string(prefix) + name);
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
