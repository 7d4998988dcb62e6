#pragma once
// The small geodesy of the network side: distances between positions, earth-centred (ECEF)
// coordinates to and from latitude/longitude/height, rounding to decimals, the grid cell that
// holds a position (casters share one correction stream per cell), point-in-polygon tests for
// service areas, and a generator that moves a simulated rover along a polyline in time.
//
// Angles are decimal degrees unless a name says radians; lengths are metres. The free
// functions are pure and safe from any thread; Polygon and GenPoint are plain values that one
// thread uses at a time.
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.h"

namespace gnss {

inline constexpr double kEarthRadiusM = 6378137.0;  // WGS-84 equatorial radius

// Cell size per kilometre of cell length: longitude degrees at mid latitudes and latitude
// degrees (one kilometre taken as 1/111 degree).
inline constexpr double kGridLngDegPerKm = 0.0095596713;
inline constexpr double kGridLatDegPerKm = 0.009009009009009;

struct Xyz {
  double x = 0;
  double y = 0;
  double z = 0;
};

struct LatLngH {
  double lat = 0;
  double lng = 0;
  double h = 0;
};

struct GisPoint {
  double Lng = 0;
  double Lat = 0;
  bool operator==(const GisPoint&) const = default;
};

// Great-circle distance on a sphere of the equatorial radius, in metres.
double CalcuDis(double lng1, double lat1, double lng2, double lat2);

// v rounded to n decimals, halves away from zero (Round64(0, -2.5) is -3).
double Round64(unsigned n, double v);

// Geodetic (degrees, metres) to ECEF metres. Uses e^2 = 0.00669437999013, which differs from
// Ecef2Pos's constant in the last digits; positions already stored by peers depend on both.
Xyz Pos2Ecef(double lat_deg, double lng_deg, double h);
// ECEF metres to geodetic: latitude and longitude in RADIANS, height in metres. Iterates to
// 0.1 mm in z with e^2 = 0.006694379990141317.
LatLngH Ecef2Pos(double x, double y, double z);

// Pos2Ecef, except that latitude and longitude both 0 stand for "no position" and give (0,0,0).
Xyz PosiLatLngH2EcefXyz(double lat_deg, double lng_deg, double h);
// Ecef2Pos in degrees with the height rounded to 5 decimals; x and y both 0 stand for "no
// position" and give (0,0,0).
LatLngH EcefXyz2PosiLatLngH(double x, double y, double z);

// One cell of a longitude/latitude grid: its column and row (counted from 0 at the equator and
// the prime meridian, negative west and south) and its centre.
struct GisCell {
  std::int32_t col = 0;
  std::int32_t row = 0;
  GisPoint centre;
};

// A grid of cells grid_length_km long on each side (in the degrees above).
struct GisGrid {
  double grid_length_km = 1;
  GisCell Calculate(double lng, double lat) const;
};

// The centre of the grid cell holding (lng, lat), both rounded to n decimals. A length of 0 or
// less is logged as a warning and taken as 1 km.
GisPoint CalcuBaseLngLatGisPoint(unsigned n, double lng, double lat, double grid_length_km);

// A service area given as vertices, with its bounding box (left-top is smallest x, largest y).
struct Polygon {
  double leftTopX = 0;
  double leftTopY = 0;
  double rightBottomX = 0;
  double rightBottomY = 0;
  std::vector<double> xlist;
  std::vector<double> ylist;

  // Replaces the vertices from "x y, x y, ..." (a piece that is not a number reads as 0).
  // True when more than 2 vertices were read; a vertex without its y leaves none and answers
  // false. The bounding box is left alone.
  bool ParseSimpleWKT_XY(std::string_view text);
  // Even-odd rule; false for fewer than 3 vertices or unequal lists.
  bool Contain(double x, double y) const;
  // Sets the bounding box from the vertices; without vertices nothing changes.
  void SearchBoundRect();
  // A random point of the box that Contain accepts, up to 1000 tries; (0, 0) after that or for
  // an all-zero box.
  std::pair<double, double> Rand() const;
};

// Prices a segment (x1, y1) -> (x2, y2) as a duration in the track's time unit.
using CalcuTFunc = std::function<std::uint64_t(double x1, double y1, double x2, double y2)>;

struct GenPos {
  bool found = false;
  double x = 0;
  double y = 0;
  bool operator==(const GenPos&) const = default;
};

// A simulated rover track: fixed points with times from onCalcuTEvent, positions in between by
// linear interpolation, repeating lap after lap (maxT is one lap). Remembers the last segment
// found, so GenPointAt mutates; one thread at a time.
struct GenPoint {
  std::uint64_t startT = 0;  // time of the first point
  std::uint64_t maxT = 0;    // time of the last point, the length of one lap
  std::vector<double> fixedX;
  std::vector<double> fixedY;
  std::vector<std::uint64_t> fixedT;  // non-decreasing
  CalcuTFunc onCalcuTEvent;
  std::int64_t lastIdx = 0;

  // Appends a point timed after the previous one by onCalcuTEvent; an error without it.
  [[nodiscard]] foundation::Status AddFxiedPoint(double x, double y);
  // Points from lines of "x y" (";" also ends a line, "," and tabs are blanks). A line that is
  // not two numbers, or whose point is refused, goes to on_bad when given; its false stops the
  // reading. Answers the number of points added.
  int AddFxiedPointFromParseText(std::string_view text,
                                 const std::function<bool(std::string_view line)>& on_bad = {});
  // The position at time t (t modulo maxT); not found without two points and a positive maxT.
  GenPos GenPointAt(std::uint64_t t);
  // GenPointAt of the current Unix time in seconds.
  GenPos GenPointNowUnixSec();
  std::uint64_t MaxT() const { return maxT; }
};

}  // namespace gnss
