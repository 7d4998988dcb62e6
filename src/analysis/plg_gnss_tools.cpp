/*
 * Serves small coordinate tools over HTTP: Earth-centred XYZ to latitude, longitude and height,
 * the reverse, and building a GGA sentence from either form. OnHttpIndex chooses the handler by
 * the plug-in path; each handler reads its numbers through CoordList, converts them and writes
 * JSON into rec, or leaves through Refuse. No state is kept between requests.
 */
#include "analysis/plg_gnss_tools.h"

#include <optional>
#include <string>
#include <vector>

#include "foundation/gofmt.h"
#include "foundation/text.h"
#include "foundation/time_text.h"
#include "gnss/geodesy.h"
#include "gnss/nmea.h"
#include "net/http_rec.h"

namespace analysis {
namespace {

constexpr std::string_view kLink = "<div><a href=\"%s\">%s</a></div>";
constexpr std::string_view kTempl =
    "$GNGGA,010918.00,3025.36715396,N,11427.95302424,E,2,12,0.9,28.743,M,-13.869,M,85.0,0129*71";

// Up to three numbers of a "," list; a part that is no number counts 0.
std::vector<double> CoordList(std::string_view text) {
  std::vector<double> out;
  while (out.size() < 3) {
    // The third part takes all the text that is left, commas included. An empty text still gives
    // one part, {0}, so callers tell missing coordinates by the size of the list, not by its
    // values.
    const auto p = out.size() == 2 ? std::string_view::npos : text.find(',');
    out.push_back(foundation::StrToFloat64Def(foundation::Trim(text.substr(0, p)), 0));
    if (p == std::string_view::npos) break;
    text.remove_prefix(p + 1);
  }
  return out;
}

void Refuse(plugin::PlgHttpRec& rec, std::string_view msg) {
  rec.ResponseJSONValues("code", -1, "msg", std::string(msg), "errcode", 20000);
}

void Xyz2Blh(plugin::PlgHttpRec& rec) {
  const auto v = CoordList(rec.QryAsStringEx("xyz", "", false));
  if (v.size() < 3) return Refuse(rec, "xyz is invalid!");
  const gnss::LatLngH p = gnss::EcefXyz2PosiLatLngH(v[0], v[1], v[2]);
  // Nine decimals of a degree are about 0.1 mm on the ground, finer than the millimetres of the
  // height.
  rec.ResponseJSONValues("blh", foundation::Sprintf("%.9f %.9f %.3f", p.lat, p.lng, p.h));
}

void Blh2Xyz(plugin::PlgHttpRec& rec) {
  const auto v = CoordList(rec.QryAsStringEx("blh", "", false));
  if (v.size() < 2) return Refuse(rec, "blh is invalid!");
  const gnss::Xyz p = gnss::Pos2Ecef(v[0], v[1], v.size() > 2 ? v[2] : 0);
  rec.ResponseJSONValues("xyz", foundation::Sprintf("%.4f %.4f %.4f", p.x, p.y, p.z));
}

void NmeaEncode(plugin::PlgHttpRec& rec) {
  const std::string blh = rec.QryAsStringEx("blh", "", false);
  gnss::LatLngH pos;
  // blh wins when both are given; xyz is then not even read.
  if (!blh.empty()) {
    const auto v = CoordList(blh);
    if (v.size() < 2) return Refuse(rec, "blh is invalid!");
    pos = {v[0], v[1], v.size() > 2 ? v[2] : 0};
  } else {
    const auto v = CoordList(rec.QryAsStringEx("xyz", "", false));
    if (v.size() < 3) return Refuse(rec, "xyz is invalid!");
    pos = gnss::EcefXyz2PosiLatLngH(v[0], v[1], v[2]);
  }
  // The template is parsed first, so that position, time and quality set below replace its values
  // while fields not set here keep the template's.
  gnss::NMEA gga;
  (void)gga.ParseText(rec.QryAsStringEx("templ", "", false));  // its fields stand even unparsed
  gga.SetLat(pos.lat);
  gga.SetLng(pos.lng);
  // A height of 0, which is also what a blh of two numbers gives, leaves the template's height
  // fields as they are. Otherwise the geoid separation is set to 0 with it, since a GGA reader
  // adds the two: 238.1854 is written as 238.19 and 0, and a separation of -13.869 left from the
  // template would lower it.
  if (pos.h != 0) {
    gga.Height = foundation::Sprintf("%.2f", pos.h);
    gga.HeightGeoid = "0";
    gga.HeightU = "M";
  }
  // "utc" names a UTC time: its text is read in UTC, not in the local zone.
  gga.SetTime(rec.QryAsDateTime("utc", foundation::Now().UTC()));
  gga.Quality = rec.QryAsStringEx("qua", "1", false);
  // An empty value, as in the "qua=" of a form left blank, counts as 1 like a missing one.
  if (gga.Quality.empty()) gga.Quality = "1";
  // The fix quality is one digit; anything else goes into the sentence as is (a CR LF and a
  // second sentence among it).
  if (gga.Quality.size() != 1 || gga.Quality[0] < '0' || gga.Quality[0] > '9') {
    return Refuse(rec, "qua is invalid!");
  }
  rec.ResponseJSONValues("data", gga.Encode());
}

}  // namespace

foundation::Result<runtime::ObjectOwner> CreatePlgGnssToolsFunc(runtime::CreateArgs /*args*/) {
  auto p = runtime::MakeOwner<PlgGnssTools>();
  // The plug-in is its own real plug-in; the pointer is taken before p gives the object up in the
  // return.
  p->SetRealPlg(p.get());
  return runtime::ObjectOwner(std::move(p));
}

// There are no settings, so any configuration is accepted and changes nothing.
foundation::Status PlgGnssTools::ReloadConf(const foundation::SuperValue& /*conf*/) { return {}; }

plugin::HttpAnswer PlgGnssTools::OnHttpIndex(plugin::PlgHttpRec& rec) {
  if (!rec.Req) (void)rec.CheckDecodeBody();
  const std::string& path = rec.PlugPath;
  // The names are searched for anywhere in the path and the first match wins; a path with none of
  // them gets the page of example links.
  if (path.find("nmea-encode") != std::string::npos) {
    NmeaEncode(rec);
  } else if (path.find("xyz2blh") != std::string::npos) {
    Xyz2Blh(rec);
  } else if (path.find("blh2xyz") != std::string::npos) {
    Blh2Xyz(rec);
  } else {
    std::string html;
    // The inner call puts the template into the address, and the outer one takes the result as an
    // argument, so it is not read as a format again. The addresses are relative and resolve
    // against the page's own.
    html += foundation::Sprintf(
        kLink, foundation::Sprintf("nmea-encode?blh=27.236001,111.507995,238.1854&utc=&qua=4&templ=%s", kTempl),
        "nmea-encode(blh)");
    html += foundation::Sprintf(
        kLink,
        foundation::Sprintf(
            "nmea-encode?xyz=-2470878.8775,5098082.859,2920572.0661&utc=&qua=4&templ=%s", kTempl),
        "nmea-encode(xyz)");
    html += foundation::Sprintf(kLink, "xyz2blh?xyz=-2470878.8775,5098082.859,2920572.0661",
                                "xyz2blh");
    html += foundation::Sprintf(kLink, "blh2xyz?blh=27.236001,111.507995,238.1854", "blh2xyz");
    net::ResponseBodyHtml(rec.RespW, html);
  }
  // The reply is already written into rec, so the answer returned stays empty.
  return {};
}

}  // namespace analysis
