#pragma once
// The test actions both position-driven sources answer on their "do" page: 0 begins a test
// request, 1 ends it, 9 starts a load test of 10 x 1000 requests, each ended after 0 to 9 s by
// a one-shot task on the default time wheel. The pending ends hold the source weakly, so a
// released source is not kept alive by them. Reached only through the control service, which
// guards "do" pages.
#include <memory>

#include "gateway/gw_mp_src.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plugin_interfaces.h"

namespace gateway {

plugin::HttpAnswer GwSrcTestAction(plugin::PlgHttpRec& rec,
                                   const std::weak_ptr<ICasterGwMpSrc>& src);

// The fixed GGA sentence of test requests without one of their own.
inline constexpr const char* kGwSrcTestGGA =
    "$GNGGA,010918.00,3025.36715396,N,11427.95302424,E,2,12,0.9,28.743,M,-13.869,M,85.0,0129*71";

}  // namespace gateway
