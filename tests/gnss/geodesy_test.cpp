/*
 * Checks great-circle distance, decimal rounding, conversion between geodetic and earth-centred
 * coordinates, kilometre grid cells, polygons and timed tracks against worked values. Tables are
 * run row by row, with SCOPED_TRACE naming the row that fails. The WGS-84 points are shared by
 * three tests, so a row added there must hold for both conversions and for the round trip. Polygon
 * and GenPoint keep state between calls, so the order of the calls is part of what their tests
 * check. Positions go in as degrees, while Ecef2Pos alone answers in radians.
 */
#include "gnss/geodesy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "support/written_lines.h"

namespace gnss {
namespace {

// Radians per degree: multiply degrees by it, divide radians by it.
constexpr double kDeg = std::numbers::pi / 180;

// The warning lines written so far.
std::vector<std::string> Warnings(const test_support::WrittenLines& log) {
  std::vector<std::string> out;
  for (const auto& r : log.Records()) {
    if (r.level == runtime::kLevelWarn) out.push_back(r.text);
  }
  return out;
}

TEST(Geodesy, Distances) {
  struct Case {
    const char* name;
    double lng1, lat1, lng2, lat2;
    double want_m, tol_m;
  };
  // The arcs built from r follow the header's radius, for example r * pi / 180 for one degree. The
  // row at 60 north is a plain number and has to be worked out again if the radius changes.
  const double r = kEarthRadiusM;
  const Case kCases[] = {
      {"one degree of latitude", 114, 30, 114, 31, r * kDeg, 1e-3},
      {"a quarter of the equator", 0, 0, 90, 0, r * std::numbers::pi / 2, 1e-3},
      {"pole to pole", 10, 90, 10, -90, r * std::numbers::pi, 1e-3},
      // Great circle by the haversine formula.
      {"one degree of longitude at 60 north", 10, 60, 11, 60, 55659.2156, 0.01},
      // For these latitudes cos^2 + sin^2 rounds above 1, where asin has no value.
      {"same point, rounding above 1", 114, 1.0234, 114, 1.0234, 0, 0.1},
      {"same point, rounding above 1 again", -70, 2.7778, -70, 2.7778, 0, 0.1},
      {"same point", 114.465883737, 30.422785899, 114.465883737, 30.422785899, 0, 0.1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const double d = CalcuDis(c.lng1, c.lat1, c.lng2, c.lat2);
    EXPECT_NEAR(d, c.want_m, c.tol_m);
    // Compared with d, not with want_m, so swapping the ends must agree far more closely than the
    // row's own tolerance.
    EXPECT_NEAR(CalcuDis(c.lng2, c.lat2, c.lng1, c.lat1), d, 1e-6) << "symmetric";
  }
}

TEST(Geodesy, Round64HalvesAwayFromZero) {
  struct Case {
    unsigned n;
    double v, want;
  };
  const Case kCases[] = {
      {0, 2.5, 3},
      {0, -2.5, -3},
      {0, 2.4999, 2},
      {5, 12.3456789, 12.34568},
      {2, -1.005001, -1.01},
      {9, 114.4658837373, 114.465883737},
      {3, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(foundation::Sprintf("Round64(%d, %v)", c.n, c.v));
    // Decimal results such as 12.34568 have no exact binary form, so a few units in the last place
    // are allowed.
    EXPECT_DOUBLE_EQ(Round64(c.n, c.v), c.want);
  }
}

// Truth from the WGS-84 definition, written by tests/data/geodesy/wgs84_points.py.
struct Wgs84Point {
  const char* name;
  // Degrees and metres above the ellipsoid; the line below holds the matching earth-centred
  // metres.
  double lat, lng, h;
  double x, y, z;
};
const Wgs84Point kWgs84Points[] = {
    {"equator, prime meridian", 0, 0, 0, 6378137.0, 0, 0},
    {"equator, 90 east", 0, 90, 0, 0, 6378137.0, 0},
    {"north pole", 90, 0, 0, 0, 0, 6356752.3142451795},
    {"south pole", -90, 0, 0, 0, 0, -6356752.3142451795},
    {"GGA default", 30.422785899, 114.465883737, 14.874, -2279772.9812711017, 5010409.1932558762,
     3210883.6283452338},
    {"south west, high", -33.8688, -70.6483, 8848.25, 1759131.7429823991, -5008798.3966038723,
     -3539303.4561357127},
    {"north east, below ellipsoid", 59.9139, 10.7522, -42.5, 3149110.8264432063, 598002.64784304945,
     5495637.8523263481},
    {"date line", -12.5, 180, 0, -6227926.3189421744, 0, -1371455.1070170521},
};

constexpr double kTolM = 1e-4;                            // 0.1 mm
// Metres over the radius give radians, and dividing by kDeg gives degrees: 1e-4 m is about 9e-10
// degrees.
constexpr double kTolDeg = kTolM / kEarthRadiusM / kDeg;  // 0.1 mm of arc

TEST(Geodesy, GeodeticToEcefMatchesWgs84) {
  for (const Wgs84Point& p : kWgs84Points) {
    SCOPED_TRACE(p.name);
    const Xyz e = Pos2Ecef(p.lat, p.lng, p.h);
    EXPECT_NEAR(e.x, p.x, kTolM);
    EXPECT_NEAR(e.y, p.y, kTolM);
    EXPECT_NEAR(e.z, p.z, kTolM);
  }
}

TEST(Geodesy, EcefToGeodeticMatchesWgs84) {
  for (const Wgs84Point& p : kWgs84Points) {
    SCOPED_TRACE(p.name);
    const LatLngH g = Ecef2Pos(p.x, p.y, p.z);  // radians
    // The result is in radians, so it is brought to degrees before the comparison. The date line
    // row wants +180; an answer of -180 would fail although it is the same meridian.
    EXPECT_NEAR(g.lat / kDeg, p.lat, kTolDeg);
    // All meridians meet at a pole, so the longitude found there means nothing and is not
    // compared.
    if (std::fabs(p.lat) != 90) {
      EXPECT_NEAR(g.lng / kDeg, p.lng, kTolDeg);
    }
    EXPECT_NEAR(g.h, p.h, kTolM);
  }
}

TEST(Geodesy, PositionHelpersRoundTrip) {
  for (const Wgs84Point& p : kWgs84Points) {
    if (p.lat == 0 && p.lng == 0) continue;  // that pair stands for "no position"
    SCOPED_TRACE(p.name);
    const Xyz e = PosiLatLngH2EcefXyz(p.lat, p.lng, p.h);
    EXPECT_NEAR(e.x, p.x, kTolM);
    const LatLngH g = EcefXyz2PosiLatLngH(e.x, e.y, e.z);  // degrees
    EXPECT_NEAR(g.lat, p.lat, kTolDeg);
    if (std::fabs(p.lat) != 90) {
      EXPECT_NEAR(g.lng, p.lng, kTolDeg);
    }
    EXPECT_NEAR(g.h, p.h, kTolM);
    // Rounding again changes nothing only if the height was already rounded. That rounding moves
    // it by at most 5e-6 m, well inside kTolM.
    EXPECT_EQ(g.h, Round64(5, g.h)) << "height kept to 5 decimals";
  }
}

TEST(Geodesy, NoPositionGivesZeros) {
  // The height of 123 must be dropped too: latitude and longitude both 0 decide alone.
  const Xyz e = PosiLatLngH2EcefXyz(0, 0, 123);
  EXPECT_EQ(e.x, 0);
  EXPECT_EQ(e.y, 0);
  EXPECT_EQ(e.z, 0);
  // With x and y both 0 the answer is zeros whatever z is, even 1.4 cm below a pole.
  for (double z : {0.0, 6356752.3, -6356752.3}) {
    const LatLngH g = EcefXyz2PosiLatLngH(0, 0, z);
    EXPECT_EQ(g.lat, 0);
    EXPECT_EQ(g.lng, 0);
    EXPECT_EQ(g.h, 0);
  }
  // The point at 0 north, 0 east on the ellipsoid's surface. The angles are radians, so 1e-12 is
  // about 6 micrometres on the ground.
  const LatLngH origin = Ecef2Pos(6378137, 0, 0);
  EXPECT_NEAR(origin.lat, 0, 1e-12);
  EXPECT_NEAR(origin.lng, 0, 1e-12);
  EXPECT_NEAR(origin.h, 0, kTolM);
}

// A centre is (floor(position / cell) + 0.5) * cell, rounded to n decimals. For 1 km, 114.3 /
// 0.0095596713 is 11956.48, so the column is 11956 and the centre 11956.5 * 0.0095596713 =
// 114.300210.
TEST(Geodesy, GridCellCentres) {
  struct Case {
    const char* name;
    unsigned n;
    double lng, lat, km;
    GisPoint want;
    bool warned;
  };
  // Centres worked out in 40-digit arithmetic from the cell sizes 0.0095596713 and
  // 0.009009009009009 degrees per kilometre.
  const Case kCases[] = {
      {"1 km", 6, 114.3, 30.5, 1, {114.300210, 30.5}, false},
      {"zero length falls back to 1 km", 6, 114.3, 30.5, 0, {114.300210, 30.5}, true},
      {"negative length falls back to 1 km", 6, 114.3, 30.5, -2, {114.300210, 30.5}, true},
      {"5 km", 6, 114.3, 30.5, 5, {114.309770, 30.518018}, false},
      {"2.5 km to 3 decimals", 3, 121.4737, 31.2304, 2.5, {121.468, 31.227}, false},
      {"9 decimals", 9, 114.3, 30.5, 1, {114.300209898, 30.5}, false},
      {"south west", 6, -100.3, -33.87, 1, {-100.295291, -33.869369}, false},
      {"just west of Greenwich", 6, -0.001, 0.001, 1, {-0.004780, 0.004505}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row and before the call, so a warning from one row is not counted in the
    // next.
    test_support::WrittenLines log;
    const GisPoint p = CalcuBaseLngLatGisPoint(c.n, c.lng, c.lat, c.km);
    EXPECT_DOUBLE_EQ(p.Lng, c.want.Lng);
    EXPECT_DOUBLE_EQ(p.Lat, c.want.Lat);
    if (c.warned) {
      // Exactly one line is wanted, with the same text for a zero and for a negative length.
      EXPECT_EQ(Warnings(log), std::vector<std::string>{"传入的grid_length_km为0, 置为1"});
    } else {
      EXPECT_TRUE(Warnings(log).empty());
    }
    // The centre lies in the same cell as the position, within half a cell of it.
    const double km = c.km > 0 ? c.km : 1;
    // The slack of 1e-9 does not cover rounding to few decimals: at 6 decimals the centre can move
    // by 5e-7. A new row with a position close to a cell edge could fail for that reason alone.
    EXPECT_LE(std::fabs(p.Lng - c.lng), kGridLngDegPerKm * km / 2 + 1e-9);
    EXPECT_LE(std::fabs(p.Lat - c.lat), kGridLatDegPerKm * km / 2 + 1e-9);
  }
}

TEST(Geodesy, GridCellIndices) {
  const GisGrid grid{1};
  const GisCell east = grid.Calculate(114.3, 30.5);
  EXPECT_EQ(east.col, 11956);
  EXPECT_EQ(east.row, 3385);
  const GisCell west = grid.Calculate(-100.3, -33.87);
  // Indices round down, not towards zero: -100.3 / 0.0095596713 is -10491.99 and gives -10492.
  EXPECT_EQ(west.col, -10492);
  EXPECT_EQ(west.row, -3760);
  // Both sides of the prime meridian are different cells of the same width.
  EXPECT_EQ(grid.Calculate(0.001, 0).col, 0);
  // Rounding towards zero would put this in column 0 as well and make that column twice as wide.
  EXPECT_EQ(grid.Calculate(-0.001, 0).col, -1);
  // A zero length or a wild position must not overflow the 32-bit indices.
  const GisCell wild = GisGrid{0}.Calculate(1, std::nan(""));
  // Dividing by a zero cell gives infinity, which is held at the largest index, while the NaN
  // latitude becomes row 0. There is no fallback to 1 km here; that would give column 104.
  EXPECT_EQ(wild.col, std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(wild.row, 0);
}

TEST(Geodesy, PolygonParseAndContain) {
  struct Point {
    double x, y;
    bool inside;
  };
  struct Case {
    const char* name;
    const char* wkt;
    // The expected return value. Text is refused when it leaves fewer than three vertices or when
    // a piece lacks its y; empty pieces are skipped.
    bool parsed;
    std::vector<Point> points;
  };
  const Case kCases[] = {
      {"square",
       "0 0,10 0,10 10,0 10",
       true,
       {{5, 5, true}, {15, 5, false}, {-1, 5, false}, {5, -0.1, false}, {9.99, 9.99, true}}},
      // On the edges the even-odd rule counts the left and bottom edges in, the right and top
      // out, so neighbouring areas never both claim a point.
      {"square edges",
       "0 0,10 0,10 10,0 10",
       true,
       {{0, 5, true}, {10, 5, false}, {5, 0, true}, {5, 10, false}}},
      {"blanks, tabs, line ends and an empty piece",
       " 0 0 ,\t10 0\r\n,10 10,, 0 10 ,",
       true,
       {{5, 5, true}, {15, 5, false}}},
      {"concave L",
       "0 0,10 0,10 4,4 4,4 10,0 10",
       true,
       {{2, 8, true}, {8, 2, true}, {8, 8, false}}},
      {"a piece that is not a number reads as 0", "x 0,10 0,10 10,0 10", true, {{5, 5, true}}},
      {"two vertices", "0 0,10 0", false, {{5, 0, false}}},
      {"three pieces, two vertices", "0 0,,10 10", false, {{5, 5, false}}},
      {"a vertex without y", "0 0,10,10 10,0 10", false, {{5, 5, false}}},
      {"empty", "", false, {{0, 0, false}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new polygon for each row, so a refused text cannot be judged by the vertices of the row
    // before.
    Polygon p;
    EXPECT_EQ(p.ParseSimpleWKT_XY(c.wkt), c.parsed);
    // Asked after a refused parse as well, when the polygon must contain nothing.
    for (const Point& pt : c.points) {
      EXPECT_EQ(p.Contain(pt.x, pt.y), pt.inside) << pt.x << " " << pt.y;
    }
  }
}

TEST(Geodesy, PolygonUnequalListsContainNothing) {
  Polygon p;
  // Vertex i is xlist[i] with ylist[i]. The full square would contain (5, 5), but with one y short
  // the lists no longer pair up.
  p.xlist = {0, 10, 10, 0};
  p.ylist = {0, 0, 10};
  EXPECT_FALSE(p.Contain(5, 5));
}

TEST(Geodesy, PolygonBoundsAndRandomPoints) {
  Polygon p;
  EXPECT_EQ(p.Rand(), (std::pair<double, double>{0, 0})) << "no box yet";
  // With no vertices the search leaves the box at zeros.
  p.SearchBoundRect();
  EXPECT_EQ(p.leftTopX, 0);
  ASSERT_TRUE(p.ParseSimpleWKT_XY("2 1,12 1,12 4,6 4,6 9,2 9"));
  EXPECT_EQ(p.leftTopX, 0) << "parsing leaves the box alone";
  // Rand draws from this box, so the search has to follow each parse. Top means the larger y, here
  // 9.
  p.SearchBoundRect();
  EXPECT_EQ(p.leftTopX, 2);
  EXPECT_EQ(p.leftTopY, 9);
  EXPECT_EQ(p.rightBottomX, 12);
  EXPECT_EQ(p.rightBottomY, 1);
  // The L covers 50 of the box's 80 square units, so unfiltered draws from the box would almost
  // surely miss it within 50 rounds. Giving up would show as well, since (0, 0) lies outside the
  // L.
  for (int i = 0; i < 50; ++i) {
    const auto [x, y] = p.Rand();
    EXPECT_TRUE(p.Contain(x, y)) << x << " " << y;
  }
  Polygon line;  // a box but no area: every try misses
  line.rightBottomX = 10;
  // Rand has to stop trying at some point and answer (0, 0) instead of looping for ever.
  EXPECT_EQ(line.Rand(), (std::pair<double, double>{0, 0}));
}

// A track priced at 1 time unit per unit of x distance plus y distance.
GenPoint Track(std::uint64_t start = 0) {
  GenPoint g;
  g.startT = start;
  // Prices the way from the previous point to a new one; the sums become the times in fixedT.
  g.onCalcuTEvent = [](double x1, double y1, double x2, double y2) {
    return static_cast<std::uint64_t>(std::fabs(x2 - x1) + std::fabs(y2 - y1));
  };
  return g;
}

TEST(Geodesy, TrackRepeatsItsLap) {
  GenPoint g = Track();
  ASSERT_TRUE(g.AddFxiedPoint(0, 0).has_value());
  ASSERT_TRUE(g.AddFxiedPoint(100, 0).has_value());
  EXPECT_EQ(g.MaxT(), 100u);
  struct Case {
    std::uint64_t t;
    GenPos want;
  };
  // A time past the end wraps round: 250 leaves 50 after two laps of 100. At exactly 100 the next
  // lap begins, so the answer is the first point, not the last.
  const Case kCases[] = {
      {0, {true, 0, 0}},   {50, {true, 50, 0}},  {100, {true, 0, 0}},
      {99, {true, 99, 0}}, {250, {true, 50, 0}}, {1, {true, 1, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(g.GenPointAt(c.t), c.want);
  }
  // The lap starts at 0, so the present time falls on it whatever the clock says.
  EXPECT_TRUE(g.GenPointNowUnixSec().found);
}

TEST(Geodesy, TrackFindsSegmentsForwardAndBack) {
  GenPoint g = Track();
  // Each step costs 10 in x plus 5 in y, hence times 15 apart.
  for (double x : {0, 10, 20, 30}) ASSERT_TRUE(g.AddFxiedPoint(x, x / 2).has_value());
  EXPECT_EQ(g.fixedT, (std::vector<std::uint64_t>{0, 15, 30, 45}));
  struct Case {
    std::uint64_t t;
    GenPos want;
    // The lastIdx expected after the query. It lives in g, which all rows share, so reordering
    // rows changes what is tested. Time 40 lies 10 of 15 units into segment 2, giving x = 20 + 10
    // * 10 / 15; time 30 belongs to the segment that starts there.
    std::int64_t segment;
  };
  // Queried in this order: forward, a step back by one segment, back to the start.
  const Case kCases[] = {
      {40, {true, 20 + 10.0 * 10 / 15, 10 + 5.0 * 10 / 15}, 2},
      {20, {true, 10 + 10.0 * 5 / 15, 5 + 5.0 * 5 / 15}, 1},
      {30, {true, 20, 10}, 2},
      {3, {true, 2, 1}, 0},
      {45, {true, 0, 0}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.t);
    const GenPos p = g.GenPointAt(c.t);
    EXPECT_EQ(p.found, c.want.found);
    EXPECT_DOUBLE_EQ(p.x, c.want.x);
    EXPECT_DOUBLE_EQ(p.y, c.want.y);
    EXPECT_EQ(g.lastIdx, c.segment);
  }
}

TEST(Geodesy, TrackWithoutAPoint) {
  GenPoint none;
  EXPECT_EQ(none.GenPointAt(5), GenPos{});
  const auto refused = none.AddFxiedPoint(1, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "onCalcuTEvent is nil, 无法计算时间刻度");
  // A refused point must leave no trace in the lists.
  EXPECT_TRUE(none.fixedX.empty());

  GenPoint one = Track();
  ASSERT_TRUE(one.AddFxiedPoint(1, 1).has_value());
  // A lone point has no segment to interpolate on, and its lap would last 0 units.
  EXPECT_EQ(one.GenPointAt(0), GenPos{});

  GenPoint late = Track(10);  // the lap starts at 10: earlier times of a lap have no point
  ASSERT_TRUE(late.AddFxiedPoint(0, 0).has_value());
  ASSERT_TRUE(late.AddFxiedPoint(20, 0).has_value());
  // The end time, not the length: start 10 plus 20 units of way. Time 15 is therefore 5 units
  // along.
  EXPECT_EQ(late.MaxT(), 30u);
  EXPECT_EQ(late.GenPointAt(15), (GenPos{true, 5, 0}));
  EXPECT_EQ(late.GenPointAt(5), GenPos{});
  EXPECT_EQ(late.lastIdx, 0);
}

TEST(Geodesy, TrackFromText) {
  struct Case {
    const char* name;
    const char* text;
    bool keep_going;
    int added;
    // The lines handed to the callback, in order. Empty pieces between separators are neither
    // reported nor counted.
    std::vector<std::string> bad;
  };
  const Case kCases[] = {
      {"separators", "0 0;10,0\r\n10\t10\n  0   10  ;;", true, 4, {}},
      {"bad lines reported and skipped", "0 0;x 1;1 2 3;5;10 0", true, 2, {"x 1", "1 2 3", "5"}},
      {"a false answer stops", "0 0;bad;10 0", false, 1, {"bad"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    GenPoint g = Track();
    std::vector<std::string> bad;
    const int added = g.AddFxiedPointFromParseText(c.text, [&](std::string_view line) {
      bad.emplace_back(line);
      // False ends the parse, but points added before the bad line stay.
      return c.keep_going;
    });
    EXPECT_EQ(added, c.added);
    EXPECT_EQ(bad, c.bad);
    EXPECT_EQ(g.fixedX.size(), static_cast<std::size_t>(c.added));
  }
  GenPoint g = Track();
  EXPECT_EQ(g.AddFxiedPointFromParseText("0 0;bad;10 0"), 2) << "without a callback bad lines skip";
  EXPECT_EQ(g.fixedX, (std::vector<double>{0, 10}));
  GenPoint no_pricing;
  std::vector<std::string> refused;
  // Well-formed text reaches the callback too when the point itself is refused, here for want of a
  // pricing function.
  EXPECT_EQ(no_pricing.AddFxiedPointFromParseText("1 1",
                                                  [&](std::string_view line) {
                                                    refused.emplace_back(line);
                                                    return true;
                                                  }),
            0);
  EXPECT_EQ(refused, std::vector<std::string>{"1 1"});
}

}  // namespace
}  // namespace gnss
