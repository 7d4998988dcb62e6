#include "gnss/rinex_fields.h"

#include <cmath>
#include <cstdio>

namespace gnss {
namespace {

void AppendBlanks(std::string& out, int n) {
  if (n > 0) out.append(static_cast<std::size_t>(n), ' ');
}

// The bare fixed-point text. snprintf rounds from the exact binary value, which is the rule the
// columns are specified by (0.0015 is slightly above the half and gives 0.002).
void AppendFixed(std::string& out, unsigned decimals, int width, double value) {
  if (std::isnan(value)) {
    AppendBlanks(out, width - 3);
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    AppendBlanks(out, width - 4);
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  char local[64];
  const int prec = static_cast<int>(decimals);
  int n = std::snprintf(local, sizeof local, "%.*f", prec, value);
  if (n < 0) return;
  AppendBlanks(out, width - n);
  if (static_cast<std::size_t>(n) < sizeof local) {
    out.append(local, static_cast<std::size_t>(n));
    return;
  }
  // Huge magnitudes or many decimals: print straight into the result.
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(n) + 1);
  std::snprintf(out.data() + at, static_cast<std::size_t>(n) + 1, "%.*f", prec, value);
  out.resize(at + static_cast<std::size_t>(n));
}

}  // namespace

void AppendRinexFV(std::string& out, unsigned decimals, int width, double value) {
  if (value == 0) {
    AppendBlanks(out, width);
    return;
  }
  AppendFixed(out, decimals, width, value);
}

std::string PrintRinexFV(unsigned decimals, int width, double value) {
  std::string out;
  AppendRinexFV(out, decimals, width, value);
  return out;
}

void AppendRinexFormatFloat(std::string& out, double value) {
  AppendRinexFV(out, 3, 13, value);
  out += ' ';
}

std::string RinexFormatFloat(double value) {
  std::string out;
  out.reserve(14);
  AppendRinexFormatFloat(out, value);
  return out;
}

std::string FPrintRinexStrV(std::string_view text, int width) {
  std::string out;
  AppendBlanks(out, width - static_cast<int>(text.size()));
  out += text;
  return out;
}

}  // namespace gnss
