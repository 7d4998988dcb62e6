// Writes the decoder's carrier-to-noise tables as C++ constants: one double per 12-bit count
// and scale, printed as hexadecimal floating literals so that the compiled value is the
// computed one exactly. Usage: snr_table_gen OUTPUT
#include <cstdio>

#include "gnss/snr_formula.h"

namespace {

bool WriteTable(std::FILE* out, const char* name, double scale) {
  std::fprintf(out, "inline constexpr double %s[%u] = {\n", name, gnss::kSnrCounts);
  for (std::uint32_t count = 0; count < gnss::kSnrCounts; ++count) {
    std::fprintf(out, "    %a,\n", gnss::SnrDbHz(scale, count));
  }
  return std::fprintf(out, "};\n") > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  bool ok = std::fprintf(out, "// Made by snr_table_gen; do not edit.\n") > 0;
  ok = ok && WriteTable(out, "kSnrTableGpsL2", gnss::kSnrScaleGpsL2);
  ok = ok && WriteTable(out, "kSnrTableOther", gnss::kSnrScaleOther);
  ok = (std::fclose(out) == 0) && ok;
  if (!ok) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
