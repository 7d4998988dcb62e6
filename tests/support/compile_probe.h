#pragma once
// Whether a piece of code compiles against the project's headers, with the compiler of the
// build: rules that types enforce are shown by the code breaking them failing to compile (next
// to a control that keeps to them and compiles, so the failure is the rule's).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_dir.h"

namespace test_support {

struct CompileResult {
  bool compiled = false;
  std::string diagnostics;
};

inline CompileResult Compile(const std::string& source) {
  const TempDir dir("compile-probe");
  const std::string file = dir.str() + "/probe.cpp";
  const std::string log = dir.str() + "/probe.log";
  std::ofstream(file) << source;
  const std::string command = std::string(NRU_CXX_COMPILER) + " -std=c++23 -fsyntax-only -I" +
                              NRU_SOURCE_DIR + "/src " + file + " >" + log + " 2>&1";
  CompileResult r;
  r.compiled = std::system(command.c_str()) == 0;
  std::ifstream in(log);
  r.diagnostics.assign(std::istreambuf_iterator<char>(in), {});
  return r;
}

}  // namespace test_support
