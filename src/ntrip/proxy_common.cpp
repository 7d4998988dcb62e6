#include "ntrip/proxy_common.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "foundation/gofmt.h"
#include "gnss/geodesy.h"
#include "runtime/logger.h"

namespace ntrip {
namespace {

constexpr double kLngDegPerKm = 0.0095596713;
constexpr double kLatDegPerKm = 0.009009009009009;  // 1/111 degree

// v truncated toward zero to a 32-bit index; out-of-range values are clamped, as converting
// them would be undefined.
double TruncIndex(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(std::trunc(v), kMin, kMax));
}

// The middle of a cell from lo, size long, of the part that lies up to limit: the last cells
// before 180 degrees east or 90 degrees north are cut there, so their centre is a place.
double CellCentre(double lo, double size, double limit) {
  return (lo + std::min(lo + size, limit)) / 2;
}

}  // namespace

bool UserListSelects(std::string_view list, std::string_view user, bool star_selects_all) {
  if (star_selects_all && list == "*") return true;
  if (user.empty()) return false;
  std::size_t pos = 0;
  while (true) {
    const std::size_t semi = list.find(';', pos);
    // A name counts only when a ";" closes it, as the list's form says.
    if (semi == std::string_view::npos) return false;
    if (list.substr(pos, semi - pos) == user) return true;
    pos = semi + 1;
  }
}

std::string SafeFileNamePart(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && i + 1 < text.size() && text[i + 1] == '.') {
      out += "__";
      ++i;
    } else if (c == '/' || c == '\\' || c == ':') {
      out += '_';
    } else {
      out += c;
    }
  }
  return out;
}

std::string ReplaceEvery(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

GridCellId CalcuGridIdAndPosi(double lng, double lat, double grid_length_km) {
  if (grid_length_km <= 0) {
    runtime::Log()->Warn("传入的grid_length_km为0, 置为1");
    grid_length_km = 1;
  }
  const double w = kLngDegPerKm * grid_length_km;
  const double h = kLatDegPerKm * grid_length_km;
  // Truncated toward zero, unlike the general grid: the session keys (and so which rovers
  // share an upstream connection) were drawn this way, and the upstream side knows them.
  if (lng >= 180) lng -= 360;  // 180 east and 180 west are one meridian: one cell
  const double col = TruncIndex(lng / w), row = TruncIndex(lat / h);
  const double c_lng = gnss::Round64(4, CellCentre(col * w, w, 180));
  const double c_lat = gnss::Round64(4, CellCentre(row * h, h, 90));
  return {foundation::Sprintf("%.4f,%.4f", c_lng, c_lat), c_lng, c_lat};
}

}  // namespace ntrip
