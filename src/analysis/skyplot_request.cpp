/*
 * Turns a sky-plot request into a query, marks or filters the calculator's text by satellite, and
 * writes the answer in the form asked for. MarkSkyPlotLines first splits the requested names into
 * a set, then walks the text line by line and looks up each line's first field in that set. No
 * state is kept between calls.
 */
#include "analysis/skyplot_request.h"

#include <functional>
#include <set>
#include <vector>

#include "foundation/text.h"
#include "gnss/geodesy.h"

namespace analysis {
namespace {

// The requested satellites as whole texts: "G1" is not "G10".
std::set<std::string, std::less<>> SatSet(std::string_view satids) {
  std::set<std::string, std::less<>> out;
  while (!satids.empty()) {
    // When no comma is left, p is npos, so substr takes the whole rest and the loop ends below.
    // "G1,, C01" yields G1 and C01, as the empty item is dropped.
    const auto p = satids.find(',');
    const std::string_view one = foundation::Trim(satids.substr(0, p));
    if (!one.empty()) out.emplace(one);
    if (p == std::string_view::npos) break;
    satids.remove_prefix(p + 1);
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    const auto e = line.find(' ', i);
    // A blank found right at i means an empty field, which is skipped, so runs of blanks do not
    // shift the fields. The views point into line and must not outlive it.
    if (e != i) out.push_back(line.substr(i, e == std::string_view::npos ? e : e - i));
    if (e == std::string_view::npos) break;
    i = e + 1;
  }
  return out;
}

}  // namespace

SkyPlotQuery ReadSkyPlotQuery(plugin::PlgHttpRec& rec) {
  if (!rec.Req) (void)rec.CheckDecodeBody();
  SkyPlotQuery q;
  q.all = rec.QryAsBool("all", false);
  q.resp = rec.QryAsString("resp", "txt");
  q.satids = rec.QryAsString("satids", "");
  const double lng = rec.QryAsFloat64("lng", 0), lat = rec.QryAsFloat64("lat", 0);
  // A missing or zero lng or lat falls through to x, y, z, which default to 0 themselves.
  if (lng != 0 && lat != 0) {
    const gnss::Xyz p = gnss::PosiLatLngH2EcefXyz(lat, lng, rec.QryAsFloat64("h", 0));
    q.x = p.x;
    q.y = p.y;
    q.z = p.z;
  } else {
    q.x = rec.QryAsFloat64("x", 0);
    q.y = rec.QryAsFloat64("y", 0);
    q.z = rec.QryAsFloat64("z", 0);
  }
  return q;
}

SkyPlotLines MarkSkyPlotLines(std::string_view text, std::string_view satids, bool all) {
  const auto wanted = SatSet(satids);
  if (!all && wanted.empty()) return {std::string(text), false};
  SkyPlotLines out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto p = rest.find('\n');
    const std::string_view line = foundation::Trim(rest.substr(0, p));
    rest = p == std::string_view::npos ? std::string_view() : rest.substr(p + 1);
    const auto f = Fields(line);
    // Short lines are dropped even when all is set, so the output can have fewer lines than the
    // input.
    if (f.size() < 2) continue;
    const bool hit = wanted.contains(f[0]);
    if (all) {
      out.text.append(line).append(hit ? " 1\n" : " 0\n");
      if (hit && f[0].starts_with('C')) out.beidou_marked = true;
    } else if (hit) {
      out.text.append(line).append("\n");
    }
  }
  return out;
}

void ReplySkyPlot(plugin::PlgHttpRec& rec, const std::string& resp, const std::string& answer) {
  if (resp == "txt") {
    rec.ResponseText(answer);
  } else {
    rec.ResponseJSONValues("code", 0, "data", answer);
  }
}

}  // namespace analysis
