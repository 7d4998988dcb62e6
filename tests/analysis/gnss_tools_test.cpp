// The coordinate tools: conversions both ways, the GGA maker and the action chosen by the path.
#include "analysis/plg_gnss_tools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "foundation/super_value.h"
#include "foundation/gofmt.h"
#include "gnss/nmea.h"
#include "plugin/plg_ctrl_service.h"
#include "plugin/plug_loader.h"
#include "support/eventually.h"
#include "support/local_zone.h"

namespace analysis {
namespace {

// Drives the coordinate tools through their HTTP entry point and compares the replies. Call builds
// a request, passes it to a fresh PlgGnssTools and hands back the body both as text and as parsed
// JSON, so the conversion tests compare exact text while the GGA tests read single fields. The
// last test instead loads the plug-in beside a control service and sends real HTTP traffic to it.
struct Reply {
  std::string body;
  foundation::SuperValue json;
};

// A non-empty body turns the request into a JSON POST, otherwise it is a GET. The path is given
// twice, with the /plug/tools prefix in the request and without it in PlugPath.
Reply Call(const std::string& path, const std::string& query, const std::string& body = {}) {
  net::HttpRequest req;
  req.method = body.empty() ? "GET" : "POST";
  req.path = "/plug/tools" + path;
  req.raw_query = query;
  req.body = body;
  if (!body.empty()) req.headers.set("Content-Type", "application/json");
  net::HttpResponseWriter w;
  plugin::PlgHttpRec rec(&w, &req);
  rec.PlugPath = path;
  PlgGnssTools tools;
  const plugin::HttpAnswer a = tools.OnHttpIndex(rec);
  // err must hold a value even for refused input, because a refusal is reported in the body as
  // JSON with code -1.
  EXPECT_TRUE(a.err.has_value());
  Reply r{w.BodyText(), foundation::NewSVObject()};
  // A body that is not JSON, such as the index page, leaves the empty object in place, so later
  // lookups yield their defaults.
  if (auto v = foundation::NewSVFromBuf(r.body)) r.json = *v;
  return r;
}

// Its time 010918, quality 2, height 28.743 and geoid -13.869 differ from the values the cases
// supply, which shows whether a field was kept or replaced.
constexpr const char* kTempl =
    "$GNGGA,010918.00,3025.36715396,N,11427.95302424,E,2,12,0.9,28.743,M,-13.869,M,85.0,0129*71";

TEST(GnssTools, Conversions) {
  struct Case {
    const char* name;
    const char* path;
    const char* query;
    // Whole-text comparison also fixes the number of decimals. Leaving out the height equals
    // height 0: z drops from 2901600.0490 to 2901491.0419, which is 238.1854 times the sine of the
    // latitude, about 109.007.
    const char* want;  // the whole reply
  } const kCases[] = {
      {"xyz2blh", "/xyz2blh", "xyz=-2470878.8775,5098082.859,2920572.0661",
       R"({"blh":"27.429001211 115.857994851 179.157"})"},
      {"blh2xyz", "/blh2xyz", "blh=27.236001,111.507995,238.1854",
       R"({"xyz":"-2080696.5569 5279995.2086 2901600.0490"})"},
      {"blh2xyz without height", "/blh2xyz", "blh=27.236001,111.507995",
       R"({"xyz":"-2080618.9126 5279798.1779 2901491.0419"})"},
      {"two numbers", "/xyz2blh", "xyz=1,2",
       R"({"code":-1,"msg":"xyz is invalid!","errcode":20000})"},
      {"one number", "/blh2xyz", "blh=27", R"({"code":-1,"msg":"blh is invalid!","errcode":20000})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call(c.path, c.query).body, c.want);
  }
}

TEST(GnssTools, BodyValuesComeBeforeTheQuery) {
  // The query alone would give the point at 1,2; the expected reply is the one for the body's
  // three numbers.
  EXPECT_EQ(Call("/blh2xyz", "blh=1,2", R"({"blh":"27.236001,111.507995,238.1854"})").body,
            R"({"xyz":"-2080696.5569 5279995.2086 2901600.0490"})");
}

TEST(GnssTools, NmeaEncode) {
  struct Case {
    const char* name;
    // One path holds both nmea-encode and xyz2blh and must still produce a sentence.
    std::string path, query;
    // Degrees and minutes run together: 27.236001 is 27 degrees and 0.236001 * 60 = 14.16006
    // minutes, hence 2714.16006000.
    const char* lat;   // B field
    const char* lng;   // L field
    // A supplied or computed height is written with two decimals, 238.1854 as 238.19, and sets the
    // geoid field to 0. With blh lacking a height, both fields stay as the template has them, or
    // empty without a template.
    const char* height, *geoid;
    const char* type;
  } const kCases[] = {
      {"blh with height", "/nmea-encode",
       std::string("blh=27.236001,111.507995,238.1854&utc=2024-03-01+02:03:04&qua=4&templ=") + kTempl,
       "2714.16006000", "11130.47970000", "238.19", "0", "GNGGA"},
      {"blh without height keeps the template's", "/nmea-encode",
       std::string("blh=27.236001,111.507995&utc=2024-03-01+02:03:04&qua=4&templ=") + kTempl,
       "2714.16006000", "11130.47970000", "28.743", "-13.869", "GNGGA"},
      {"blh wins over xyz", "/x/nmea-encode/xyz2blh",
       std::string("xyz=-2470878.8775,5098082.859,2920572.0661&blh=27.236001,111.507995&utc=2024-03-01+02:03:04&qua=4&templ=") + kTempl,
       "2714.16006000", "11130.47970000", "28.743", "-13.869", "GNGGA"},
      {"xyz", "/nmea-encode",
       std::string("xyz=-2470878.8775,5098082.859,2920572.0661&utc=2024-03-01+02:03:04&qua=4&templ=") + kTempl,
       "2725.74007269", "11551.47969103", "179.16", "0", "GNGGA"},
      {"no template", "/nmea-encode", "blh=27.236001,111.507995&utc=2024-03-01+02:03:04&qua=4",
       "2714.16006000", "11130.47970000", "", "", ""},
  };
  // "utc" is a UTC time whatever the local zone.
  const test_support::ScopedLocalZone zone(test_support::kCentralEurope);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Reply r = Call(c.path, c.query);
    const std::string data = r.json.AsString("data", "");
    gnss::NMEA got;
    // A reply without "data" gives empty text here, so the body is printed to show the reason.
    ASSERT_EQ(got.ParseText(data), 0) << r.body;
    EXPECT_TRUE(got.IsOK);
    EXPECT_EQ(got.Type, c.type);
    // The template says 010918, so this value can only come from the utc parameter.
    EXPECT_EQ(got.UTCStr, "020304");
    EXPECT_EQ(got.Quality, "4");
    EXPECT_EQ(got.B, c.lat);
    EXPECT_EQ(got.DirB, "N");
    EXPECT_EQ(got.L, c.lng);
    EXPECT_EQ(got.DirL, "E");
    EXPECT_EQ(got.Height, c.height);
    EXPECT_EQ(got.HeightGeoid, c.geoid);
  }
}

// The fix quality is one digit: a longer text would be copied into the sentence as it is.
TEST(GnssTools, NmeaEncodeRefusesAQualityThatIsNotOneDigit) {
  // The first text decodes to a line break followed by a second sentence, and the last would add a
  // field and shift those after it.
  for (const char* qua : {"4%0D%0A$GPTXT,01,01,01,x*00", "12", "x", "4,5"}) {
    SCOPED_TRACE(qua);
    // The position is valid, so the refusal can only concern qua.
    const Reply r = Call("/nmea-encode", std::string("blh=27.2,111.5&qua=") + qua);
    EXPECT_EQ(r.json.AsString("msg", ""), "qua is invalid!") << r.body;
    EXPECT_EQ(r.json.AsString("data", ""), "") << r.body;
  }
}

TEST(GnssTools, IndexPageLinks) {
  const std::string page = Call("", "").body;
  for (const char* link :
       {"<div><a href=\"xyz2blh?xyz=-2470878.8775,5098082.859,2920572.0661\">xyz2blh</a></div>",
        "<div><a href=\"blh2xyz?blh=27.236001,111.507995,238.1854\">blh2xyz</a></div>",
        ">nmea-encode(blh)</a></div>", ">nmea-encode(xyz)</a></div>"}) {
    EXPECT_NE(page.find(link), std::string::npos) << link;
  }
}

// A short bounded wrk run over loopback against the control service: every answer a success.
TEST(GnssTools, LoadThroughTheControlService) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/wrk")) << "wrk is not installed";
  ASSERT_EQ(plugin::ReloadPlugsJSONStr(
                R"([{"id":"tools-ctrl","type":"net.http.plgctrl","conf":{"addr":"127.0.0.1:0"}},)"
                R"({"id":"tools","type":"gnss.tools"}])")
                .count,
            2);
  auto ctrl = std::dynamic_pointer_cast<plugin::NetHttpPlgCtrl>(plugin::FindPluginByID("tools-ctrl"));
  ASSERT_NE(ctrl, nullptr);
  // The configured port 0 lets the system pick a free one, so the URL can be built only once
  // Port() is no longer 0.
  ASSERT_TRUE(test_support::Eventually([&] { return ctrl->Port() != 0; }));
  const std::string cmd = foundation::Sprintf(
      "/usr/bin/wrk -t2 -c8 -d2s --latency "
      "'http://127.0.0.1:%d/plug/tools/xyz2blh?xyz=-2470878.8775,5098082.859,2920572.0661' 2>&1",
      ctrl->Port());
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  (void)plugin::ReloadPlugsJSONStr(
      R"([{"id":"tools","type":"NONE"},{"id":"tools-ctrl","type":"NONE"}])");
  std::printf("%s", out.c_str());
  // Checked because empty output, for example after a failed popen, would also pass the two checks
  // below. wrk prints those lines only when such errors occurred.
  EXPECT_NE(out.find("Requests/sec:"), std::string::npos) << out;
  EXPECT_EQ(out.find("Non-2xx"), std::string::npos) << out;
  EXPECT_EQ(out.find("Socket errors"), std::string::npos) << out;
}

}  // namespace
}  // namespace analysis
