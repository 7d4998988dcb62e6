/*
 * Turns the query of a test page into begin and end calls on a position-driven source, so it can
 * be exercised without a rover. Action 0 builds a position and begins a request, and the id it
 * answers with is what action 1 needs to end it. Action 9 begins requests in a loop and leaves
 * each end to a delayed task.
 */
#include "gateway/gw_src_actions.h"

#include <chrono>
#include <string>

#include "foundation/text.h"
#include "foundation/time_text.h"
#include "gnss/nmea.h"
#include "runtime/time_wheel.h"

namespace gateway {
namespace {

constexpr int kLoadRounds = 10;
constexpr int kLoadPerRound = 1000;

}  // namespace

plugin::HttpAnswer GwSrcTestAction(plugin::PlgHttpRec& rec,
                                   const std::weak_ptr<ICasterGwMpSrc>& src) {
  auto s = src.lock();
  if (!s) return {};
  const int action = rec.QryAsInt("action", -1);
  if (action == 0) {
    const std::string id = rec.QryAsString("id", foundation::RandHexString(4));
    gnss::NMEA nmea;
    if (auto text = rec.QueryValue("nmea"); text && !text->empty()) {
      nmea.ParseText(*text);
      // A longitude or latitude of exactly 0 counts as no position, so a sentence read as lng
      // 114.4, lat 0 is refused, and the parsed fields go back to show what was read.
      if (nmea.GetLng() == 0 || nmea.GetLat() == 0) {
        foundation::SuperValue data = foundation::NewSVObject();
        const std::pair<const char*, const std::string*> fields[] = {
            {"Type", &nmea.Type},     {"UTCStr", &nmea.UTCStr},   {"B", &nmea.B},
            {"DirB", &nmea.DirB},     {"L", &nmea.L},             {"DirL", &nmea.DirL},
            {"Height", &nmea.Height}, {"NMEAStr", &nmea.NMEAStr},
        };
        for (const auto& [k, v] : fields) data.SetKeyString(k, *v);
        rec.ResponseJSONValues("code", -1, "msg", "nmea is invalid", "data", data);
        return {};
      }
    } else {
      const double lng = rec.QryAsFloat64("lng", 0);
      const double lat = rec.QryAsFloat64("lat", 0);
      if (lng == 0 || lat == 0) {
        rec.ResponseJSONValues("code", -1, "msg", "posi is undefined");
        return {};
      }
      // The fixed sentence fills the other GGA fields; the queried position must be set after it,
      // or the parse would put the sentence's own position in its place.
      nmea.ParseText(kGwSrcTestGGA);
      nmea.SetLat(lat);
      nmea.SetLng(lng);
    }
    s->BeginRequestRef(id, nmea, "test");
    rec.ResponseJSONValues("code", 0, "id", id);
  } else if (action == 1) {
    const std::string id = rec.QryAsString("id", foundation::RandHexString(4));
    const int ret = s->EndRequestRef(id, "test");
    rec.ResponseJSONValues("code", 0, "id", id, "ret", ret);
  } else if (action == 9) {
    gnss::NMEA nmea;
    nmea.ParseText(kGwSrcTestGGA);
    for (int round = 0; round < kLoadRounds; ++round) {
      for (int i = 0; i < kLoadPerRound; ++i) {
        const std::string id = foundation::RandHexString(12);
        s->BeginRequestRef(id, nmea, id);
        const auto wait = std::chrono::seconds(foundation::RandIntn(10));
        // The request id serves as session id too, so the delayed end passes it twice to match the
        // begin.
        runtime::AfterExecute(runtime::GroupKey("gwsrc-load-" + id), wait, [src, id] {
          if (auto live = src.lock()) live->EndRequestRef(id, id);
        });
      }
    }
    rec.ResponseJSONValues("code", 0);
  }
  return {};
}

}  // namespace gateway
