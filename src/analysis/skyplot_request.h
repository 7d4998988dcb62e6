#pragma once
// The request and answer handling both sky-plot services share: the query of a sky-plot
// request, the marking or filtering of the sky-plot lines by the requested satellites and the
// reply in the caller's form. Pure functions; safe from any thread.
#include <cmath>
#include <string>
#include <string_view>

#include "plugin/plg_http_rec.h"

namespace analysis {

// What a sky-plot caller asks for. The position is ECEF metres: from "lng", "lat", "h"
// (degrees, metres on WGS-84) when "lng" and "lat" are both not 0, else from "x", "y", "z".
struct SkyPlotQuery {
  bool all = false;          // "all": mark every line instead of filtering
  std::string resp = "txt";  // "resp": "txt" gives the bare text, anything else JSON
  std::string satids;        // "satids": requested satellites, such as C01,G05
  double x = 0, y = 0, z = 0;

  // z is not tested: a position on the equatorial plane is still a position. NaN and the
  // infinities are none (they reach the calculator's arguments as words, not numbers).
  bool HasPosition() const {
    return x != 0 && y != 0 && std::isfinite(x) && std::isfinite(y) && std::isfinite(z);
  }
};

// Reads the query (and a form body when the record has not read it yet).
SkyPlotQuery ReadSkyPlotQuery(plugin::PlgHttpRec& rec);

struct SkyPlotLines {
  std::string text;
  bool beidou_marked = false;  // a line marked 1 names a BeiDou (C..) satellite
};

// The sky-plot text (blanks already collapsed) for the request. With all every line of at
// least two blank-separated fields gets " 1" or " 0" by whether its satellite is requested;
// else, with satellites requested, only their lines are kept; else the text stays whole.
// A satellite is requested when "satids" names it as a whole item: G1 is not G10.
SkyPlotLines MarkSkyPlotLines(std::string_view text, std::string_view satids, bool all);

// The answer as the bare body for "txt", else JSON "code" 0 with "data".
void ReplySkyPlot(plugin::PlgHttpRec& rec, const std::string& resp, const std::string& answer);

}  // namespace analysis
