/*
 * Geographic helpers: distances, conversion between geodetic and earth-centred coordinates, grid
 * cells, polygon areas and movement along a timed track. Angles go in as degrees, and only the
 * inner Ecef2Pos gives radians back. A polygon is filled from text, and SearchBoundRect must run
 * before Rand, which draws from the rectangle it stores. A track gets its points in travel order,
 * each stamped with a running time, and is then asked for the position at a given time.
 */
#include "gnss/geodesy.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>

#include "foundation/text.h"
#include "foundation/time_text.h"
#include "runtime/logger.h"

namespace gnss {
namespace {

constexpr double kDeg2Rad = std::numbers::pi / 180.0;
constexpr double kRad2Deg = 180.0 / std::numbers::pi;

// The two eccentricities differ in their last digits; each conversion keeps its own so that
// coordinates exchanged with peers stay bit-for-bit what they were.
constexpr double kE2Pos2Ecef = 0.00669437999013;
// This is 1 - kE2Pos2Ecef written out, so the two must change together.
constexpr double kOneMinusE2Pos2Ecef = 0.99330562000987;
constexpr double kE2Ecef2Pos = 0.006694379990141317;

constexpr int kRandTries = 1000;
constexpr std::int64_t kRandSteps = 9999;  // r in 0..9998, the box divided in 1/10000ths

// A decimal number, the whole text; no number for anything else (a leading "+" is allowed).
std::optional<double> ParseNumber(std::string_view s) {
  // std::from_chars takes no leading plus, so one is removed here: "+5" gives 5, while "++5" and
  // "5m" give no number.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A cell index in 32 bits. Rounded down, not toward zero: cut toward zero, west of Greenwich
// and south of the equator the "centre" i * w + w / 2 would lie in the next cell east or north,
// and cell 0 would be two cells wide. East and north nothing changes. Out-of-range values (a
// zero cell length, a wild position) are clamped, as converting them would be undefined.
std::int32_t CellIndex(double v) {
  // std::clamp would hand a NaN through unchanged, and converting that to an integer is undefined.
  if (std::isnan(v)) return 0;
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(std::floor(v), kMin, kMax));
}

// One pass from left to right that does not look at its own output again, so four blanks with "two
// to one" become two. The text searched for must not be empty, or the position would never
// advance.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  out.append(s, pos);
  s = std::move(out);
}

}  // namespace

// Great-circle distance on a sphere: c is the cosine of the angle between the points, and pi/2 -
// asin(c) is that angle. Two points one degree of latitude apart on the same meridian give the
// radius times pi/180.
double CalcuDis(double lng1, double lat1, double lng2, double lat2) {
  const double l1 = lng1 * kDeg2Rad;
  const double b1 = lat1 * kDeg2Rad;
  const double l2 = lng2 * kDeg2Rad;
  const double b2 = lat2 * kDeg2Rad;
  const double c = std::cos(l2 - l1) * std::cos(b2) * std::cos(b1) + std::sin(b2) * std::sin(b1);
  // Rounding can push the cosine of a zero angle just past 1, where asin has no value; the
  // distance of a point to itself must be 0, not NaN.
  return kEarthRadiusM * (std::numbers::pi / 2 - std::asin(std::clamp(c, -1.0, 1.0)));
}

double Round64(unsigned n, double v) { return foundation::Round64(v, static_cast<int>(n)); }

Xyz Pos2Ecef(double lat_deg, double lng_deg, double h) {
  const double b = lat_deg * kDeg2Rad;
  const double l = lng_deg * kDeg2Rad;
  const double sin_b = std::sin(b);
  const double cos_b = std::cos(b);
  // Radius of curvature across the meridian at this latitude. At the equator the sine is 0 and it
  // equals kEarthRadiusM, so latitude 0, longitude 0 gives x = kEarthRadiusM + h.
  const double n = kEarthRadiusM / std::sqrt(1 - kE2Pos2Ecef * sin_b * sin_b);
  return {(n + h) * cos_b * std::cos(l), (n + h) * cos_b * std::sin(l),
          (n * kOneMinusE2Pos2Ecef + h) * sin_b};
}

// Finds the latitude by iteration. zk is the height above the equator plane, shifted so that the
// line from the axis to the point is the ellipsoid's normal; each round takes the sine of the
// latitude from it, then a new n, then a new zk, until it moves by no more than 0.0001. Latitude
// and longitude are in radians.
LatLngH Ecef2Pos(double x, double y, double z) {
  const double r2 = x * x + y * y;
  double zk = z;
  double z_prev = 0;
  double n = kEarthRadiusM;
  // A NaN difference ends the loop, so wild inputs give NaN rather than spin.
  while (std::fabs(zk - z_prev) > 1e-4) {
    z_prev = zk;
    const double s = zk / std::sqrt(zk * zk + r2);
    n = kEarthRadiusM / std::sqrt(1 - kE2Ecef2Pos * s * s);
    zk = s * kE2Ecef2Pos * n + z;
  }
  LatLngH out;
  // Within a millionth of a metre of the axis the division would fail or mean nothing, so the
  // latitude is set to a pole by the sign of z and the longitude to 0.
  if (r2 > 1e-12) {
    out.lat = std::atan(zk / std::sqrt(r2));
    out.lng = std::atan2(y, x);
  } else {
    out.lat = z > 0 ? std::numbers::pi / 2 : -std::numbers::pi / 2;
    out.lng = 0;
  }
  out.h = std::sqrt(zk * zk + r2) - n;
  return out;
}

Xyz PosiLatLngH2EcefXyz(double lat_deg, double lng_deg, double h) {
  // Latitude and longitude both exactly 0 count as no position and give the default result,
  // whatever the height.
  if (lat_deg == 0 && lng_deg == 0) return {};
  return Pos2Ecef(lat_deg, lng_deg, h);
}

LatLngH EcefXyz2PosiLatLngH(double x, double y, double z) {
  // The whole polar axis, not just the origin, gives the default result here, so Ecef2Pos is not
  // asked about such points.
  if (x == 0 && y == 0) return {};
  const LatLngH p = Ecef2Pos(x, y, z);
  return {p.lat * kRad2Deg, p.lng * kRad2Deg, Round64(5, p.h)};
}

GisCell GisGrid::Calculate(double lng, double lat) const {
  const double w = kGridLngDegPerKm * grid_length_km;
  const double hgt = kGridLatDegPerKm * grid_length_km;
  GisCell c;
  c.col = CellIndex(lng / w);
  c.row = CellIndex(lat / hgt);
  // With lng / w = -0.3 the column is -1 and the centre lies at -w + w / 2 = -w / 2, in the same
  // cell as the point.
  c.centre = {c.col * w + w / 2, c.row * hgt + hgt / 2};
  return c;
}

GisPoint CalcuBaseLngLatGisPoint(unsigned n, double lng, double lat, double grid_length_km) {
  if (grid_length_km <= 0) {
    runtime::Log()->Warn("传入的grid_length_km为0, 置为1");
    grid_length_km = 1;
  }
  const GisPoint c = GisGrid{grid_length_km}.Calculate(lng, lat).centre;
  return {Round64(n, c.Lng), Round64(n, c.Lat)};
}

// --- Polygon ----------------------------------------------------------------------------------

bool Polygon::ParseSimpleWKT_XY(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::size_t pos = 0;;) {
    const std::size_t comma = text.find(',', pos);
    pieces.push_back(text.substr(pos, comma == std::string_view::npos ? comma : comma - pos));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  // Too few pieces leave the former vertices in place, unlike the failure further down, which
  // clears them.
  if (pieces.size() < 3) return false;
  xlist.clear();
  ylist.clear();
  for (std::string_view raw : pieces) {
    const std::string_view piece = foundation::Trim(raw);
    // A trailing comma makes an empty piece, which is no vertex. Hence the second count at the
    // end: "0 0,1 0," has three pieces but two vertices and returns false.
    if (piece.empty()) continue;
    const std::size_t blank = piece.find(' ');
    if (blank == std::string_view::npos) {
      // A vertex without its y: the area cannot be trusted, so none of it is kept.
      xlist.clear();
      ylist.clear();
      return false;
    }
    // A coordinate that is not a number is stored as 0, and its vertex still counts.
    xlist.push_back(ParseNumber(foundation::Trim(piece.substr(0, blank))).value_or(0));
    ylist.push_back(ParseNumber(foundation::Trim(piece.substr(blank + 1))).value_or(0));
  }
  return xlist.size() > 2;
}

// Counts the edges crossed by a ray from the point toward larger x; an odd count means inside. In
// the square (0,0) (4,0) (4,4) (0,4), the point (1,2) crosses only the edge at x = 4 and is
// inside, while (5,2) crosses none.
bool Polygon::Contain(double x, double y) const {
  const std::size_t n = xlist.size();
  if (n < 3 || ylist.size() != n) return false;
  bool odd = false;
  for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
    // An edge counts only if its ends lie on different sides of y. This skips horizontal edges, so
    // the division below never meets a zero, and a vertex at the ray's height is not counted twice
    // when the outline passes through it.
    if ((y < ylist[j]) != (y < ylist[i]) &&
        x < (xlist[j] - xlist[i]) * (y - ylist[i]) / (ylist[j] - ylist[i]) + xlist[i]) {
      odd = !odd;
    }
  }
  return odd;
}

void Polygon::SearchBoundRect() {
  if (xlist.empty() || ylist.empty()) return;
  const auto [min_x, max_x] = std::minmax_element(xlist.begin(), xlist.end());
  const auto [min_y, max_y] = std::minmax_element(ylist.begin(), ylist.end());
  leftTopX = *min_x;
  leftTopY = *max_y;
  rightBottomX = *max_x;
  rightBottomY = *min_y;
}

std::pair<double, double> Polygon::Rand() const {
  if (leftTopX == 0 && leftTopY == 0 && rightBottomX == 0 && rightBottomY == 0) return {0, 0};
  // Draws points in the bounding rectangle until one falls inside the polygon. In a box from x =
  // 10 to 20, r1 = 5000 gives x = 15. A very thin area can use up the tries, and the result is
  // then (0, 0), as for an unset rectangle.
  for (int i = 0; i < kRandTries; ++i) {
    const double r1 = static_cast<double>(foundation::RandIntn(kRandSteps));
    const double r2 = static_cast<double>(foundation::RandIntn(kRandSteps));
    const double x = r1 / 10000 * (rightBottomX - leftTopX) + leftTopX;
    const double y = r2 / 10000 * (rightBottomY - leftTopY) + leftTopY;
    if (Contain(x, y)) return {x, y};
  }
  return {0, 0};
}

// --- GenPoint ---------------------------------------------------------------------------------

foundation::Status GenPoint::AddFxiedPoint(double x, double y) {
  if (!onCalcuTEvent) return foundation::Fail("onCalcuTEvent is nil, 无法计算时间刻度");
  // Times add up along the track: with startT 0 and legs of 10 and 20 the points get 0, 10 and 30,
  // and maxT ends at 30.
  const std::uint64_t t =
      fixedT.empty() ? startT : fixedT.back() + onCalcuTEvent(fixedX.back(), fixedY.back(), x, y);
  maxT = t;
  fixedX.push_back(x);
  fixedY.push_back(y);
  fixedT.push_back(t);
  return {};
}

int GenPoint::AddFxiedPointFromParseText(std::string_view text,
                                         const std::function<bool(std::string_view)>& on_bad) {
  std::string s(text);
  ReplaceAll(s, ";", "\n");
  ReplaceAll(s, "\r\n", "\n");
  ReplaceAll(s, ",", " ");
  ReplaceAll(s, "\t", " ");
  // Two passes shrink a run of up to four blanks to one (4, 2, 1). A longer run leaves an extra
  // blank, and the line is then rejected below.
  ReplaceAll(s, "  ", " ");
  ReplaceAll(s, "  ", " ");
  int added = 0;
  std::string_view rest = s;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = foundation::Trim(rest.substr(0, lf));
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (line.empty()) continue;
    bool ok = false;
    const std::size_t blank = line.find(' ');
    if (blank != std::string_view::npos && line.find(' ', blank + 1) == std::string_view::npos) {
      const auto x = ParseNumber(line.substr(0, blank));
      const auto y = ParseNumber(line.substr(blank + 1));
      ok = x && y && AddFxiedPoint(*x, *y).has_value();
    }
    if (ok) {
      // Only accepted points count. A bad line is skipped if there is no on_bad or it returns
      // true; false stops the parsing, and points added before stay.
      ++added;
    } else if (on_bad && !on_bad(line)) {
      break;
    }
  }
  return added;
}

GenPos GenPoint::GenPointAt(std::uint64_t t) {
  const std::size_t n = fixedT.size();
  if (n < 2 || maxT == 0 || fixedX.size() != n || fixedY.size() != n) return {};
  // The track repeats after maxT: with times 0, 10 and 30, t = 35 becomes 5, halfway along the
  // first leg. The remainder stays below maxT, so the last point itself is approached but not
  // returned. A remainder before the first time matches no leg and gives no position.
  const std::uint64_t a = t % maxT;
  const auto find_from = [&](std::size_t k) -> std::optional<std::size_t> {
    for (; k + 1 < n; ++k) {
      if (fixedT[k] <= a && a < fixedT[k + 1]) return k;
    }
    return std::nullopt;
  };
  // Rising times let the search resume at the leg found last. Once the remainder has wrapped to
  // before that leg it starts again from 0.
  const bool resume = lastIdx >= 0 && static_cast<std::uint64_t>(lastIdx) + 1 < n &&
                      fixedT[static_cast<std::size_t>(lastIdx)] <= a;
  const auto k = find_from(resume ? static_cast<std::size_t>(lastIdx) : 0);
  if (!k) {
    lastIdx = 0;
    return {};
  }
  lastIdx = static_cast<std::int64_t>(*k);
  if (a == fixedT[*k]) return {true, fixedX[*k], fixedY[*k]};
  const double dt = static_cast<double>(a - fixedT[*k]);
  // Never 0, as find_from accepts only a leg whose end time is later than its start.
  const double span = static_cast<double>(fixedT[*k + 1] - fixedT[*k]);
  return {true, fixedX[*k] + dt * ((fixedX[*k + 1] - fixedX[*k]) / span),
          fixedY[*k] + dt * ((fixedY[*k + 1] - fixedY[*k]) / span)};
}

// The clock here counts seconds, so the times from onCalcuTEvent must be in seconds too.
GenPos GenPoint::GenPointNowUnixSec() {
  return GenPointAt(static_cast<std::uint64_t>(foundation::Now().Unix()));
}

}  // namespace gnss
