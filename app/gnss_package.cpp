/*
 * Ties each GNSS plug-in type key to the function that creates that plug-in, and hands the pairs
 * to the runtime registry. One compile-time table feeds both the registration loop and the key
 * list given to callers, so a new plug-in needs its header and one table row here. Registration is
 * started by a static initialiser and may be asked for again by an explicit call; a once flag lets
 * only the first do the work. Table, key list and flag are constant-initialised, so none of them
 * depends on the order in which start-up initialisers run.
 */
#include "app/gnss_package.h"

#include <array>
#include <mutex>

#include "analysis/plg_gnss_tools.h"
#include "analysis/plg_rtcm_analyzer.h"
#include "analysis/plg_rtcm_print.h"
#include "analysis/plg_skyplot.h"
#include "analysis/plg_skyplot_v2.h"
#include "analysis/plg_spp.h"
#include "analysis/plg_vrs_analyzer.h"
#include "analysis/stream_watchers.h"
#include "gateway/gw_area_proxy_src.h"
#include "gateway/gw_mp_handlers.h"
#include "gateway/gw_nearest_src.h"
#include "gateway/plg_caster_gw.h"
#include "gateway/plg_gw_mp_topic.h"
#include "gnss/plg_gnss_quorvane.h"
#include "ntrip/caster_proxy.h"
#include "ntrip/ntrip_clt_pool.h"
#include "ntrip/plg_caster_copy.h"
#include "ntrip/plg_ntrip_caster.h"
#include "ntrip/plg_ntrip_clt.h"
#include "ntrip/plg_ntrip_dc.h"
#include "ntrip/plg_ntrip_svr.h"
#include "ntrip/proxy_tcp_ntrip.h"
#include "rinex/plg_nav_file.h"
#include "rinex/plg_obs_file.h"
#include "rinex/plg_text_encoder.h"
#include "rtcm/plg_hemi_msm4.h"
#include "rtcm/plg_rtcm_msm4.h"
#include "rtcm/rtcm_filter.h"
#include "rtcm/rtcm_raw_cache_file.h"
#include "rtcm/rtcm_raw_file.h"
#include "runtime/registry.h"

namespace app {
namespace {

using Creator = foundation::Result<runtime::ObjectOwner> (*)(runtime::CreateArgs);

// One table row. The key is a view that does not own its text, so it must refer to a constant that
// lives as long as the program; a plain function pointer as the creator keeps the row usable in a
// constant expression.
struct Entry {
  std::string_view key;
  Creator create;
};

// Plug-in lists in the field name these keys; the sky-plot ones keep their historical spelling.
constexpr std::array kEntries = {
    Entry{gateway::NtripCasterGWGridMp::kTypeKey, gateway::CreateNtripCasterGWGridMpFunc},
    Entry{gateway::NtripCasterGWDirectMp::kTypeKey, gateway::CreateNtripCasterGWDirectMpFunc},
    Entry{gateway::NtripCasterGW::kTypeKey, gateway::CreateNtripCasterGWFunc},
    Entry{gateway::NtripCasterGWProxyAreaSrc::kTypeKey,
          gateway::CreateNtripCasterGWProxyAreaSrcFunc},
    Entry{gateway::NtripCasterGWNearestSrc::kTypeKey, gateway::CreateNtripCasterGWNearestSrcFunc},
    Entry{gateway::NtripCasterGWMpSrc::kTypeKey, gateway::CreateNtripCasterGWMpSrcFunc},
    Entry{rtcm::ProjGNSSRTCMRawCacheFilePlug::kTypeKey,
          rtcm::CreateProjGNSSRTCMRawCacheFilePlugFunc},
    Entry{ntrip::UtilNtripClient::kTypeKey, ntrip::CreateUtilsNtripClient},
    Entry{ntrip::ProjGnssCasterCopy::kTypeKey, ntrip::CreateProjGnssCasterCopyFunc},
    Entry{ntrip::NtripSvrDCPlugin::kTypeKey, ntrip::CreateNtripSvrDCPluginFunc},
    Entry{ntrip::NtripSvrDCOperaPlugin::kTypeKey, ntrip::CreateNtripSvrDCOperaPluginFunc},
    Entry{rtcm::ProjGNSSRTCMRawFilePlug::kTypeKey, rtcm::CreateProjGNSSRTCMRawFilePlugFunc},
    Entry{rtcm::ProjGNSSRTCMFilterPlug::kTypeKey, rtcm::CreateProjGNSSRTCMFilterPlugFunc},
    Entry{analysis::ProjGNSSRTCMAnalyzerPlug::kTypeKey,
          analysis::CreateProjGNSSRTCMAnalyzerPlugFunc},
    Entry{analysis::PlgNmeaAnalyzer::kTypeKey, analysis::CreatePlgNmeaAnalyzerFunc},
    Entry{analysis::PlgGnssRtcmAnalyzerPrint::kTypeKey,
          analysis::CreatePlgGnssRtcmAnalyzerPrintFunc},
    Entry{analysis::PlgGnssVrsDataAnalyzer::kTypeKey, analysis::CreatePlgGnssVrsDataAnalyzerFunc},
    Entry{analysis::PlgGnssRtcmEphCollector::kTypeKey,
          analysis::CreatePlgGnssRtcmEphCollectorFunc},
    Entry{rinex::PlgGnssRtcmBncEncoder::kTypeKey, rinex::CreatePlgGnssRtcmBncEncoderFunc},
    Entry{rinex::ProjGNSSRTCMRinexV3ObsFilePlug::kTypeKey,
          rinex::CreateProjGNSSRTCMRinexV3ObsFilePlugFunc},
    Entry{rinex::ProjGNSSRTCMRinexV3EphFilePlug::kTypeKey,
          rinex::CreateProjGNSSRTCMRinexV3EphFilePlugFunc},
    Entry{ntrip::ProjProxyTcpNtripPlugin::kTypeKey, ntrip::CreateProjProxyTcpNtripPluginFunc},
    Entry{ntrip::ProjNtripClient::kTypeKey, ntrip::CreateNtripCltPlugFunc},
    Entry{ntrip::ProjNtripSvrPlug::kTypeKey, ntrip::CreateProjNtripSvrPlugFunc},
    Entry{ntrip::PlgNtripCaster::kTypeKey, ntrip::CreateNtripCasterPlugFunc},
    Entry{ntrip::ProjNtripCasterProxy::kTypeKey, ntrip::CreateNtripCasterProxyFunc},
    Entry{ntrip::ProjNtripCasterProxyMP::kTypeKey, ntrip::CreateNtripCasterProxyMPFunc},
    Entry{analysis::ProjGnssSkyPlotController::kTypeKey,
          analysis::CreateProjGnssSkyPlotControllerFunc},
    Entry{analysis::PlgGnssSkyPlotControllerV2::kTypeKey,
          analysis::CreatePlgGnssSkyPlotControllerV2Func},
    Entry{analysis::ProjGnssSPPController::kTypeKey, analysis::CreateProjGnssSPPControllerFunc},
    Entry{analysis::PlgGnssTools::kTypeKey, analysis::CreatePlgGnssToolsFunc},
    Entry{rtcm::PlgGnssHemi2RTCM::kTypeKey, rtcm::CreatePlgGnssHemi2RTCMFunc},
    Entry{gnss::PlgGnssQuorvane::kTypeKey, gnss::CreatePlgGnssQuorvaneFunc},
    Entry{rtcm::PlgGnssRTCM2Msm4::kTypeKey, rtcm::CreatePlgGnssRTCM2Msm4Func},
};

// Copies the keys out of kEntries at compile time, in row order and with the table's own size, so
// the list cannot drift from what is registered.
constexpr auto kKeys = [] {
  std::array<std::string_view, kEntries.size()> keys{};
  for (std::size_t i = 0; i < kEntries.size(); ++i) keys[i] = kEntries[i].key;
  return keys;
}();

// The comma expression gives the void call a value, so that initialising this constant runs the
// registration. The header's declaration is what allows the call above the function's definition.
const bool kRegistered = (RegisterGnssPackage(), true);

}  // namespace

// A thread that calls while another is still registering waits until that run is over, so on
// return the loop has finished whoever ran it. If the loop throws, the flag stays unset and the
// next call starts again from the first row.
void RegisterGnssPackage() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const Entry& e : kEntries) (void)runtime::RegisterCreate(e.key, runtime::t_createfun(e.create));
  });
}

// The span refers to a constant array with static lifetime, so callers may keep it for the whole
// run.
std::span<const std::string_view> GnssTypeKeys() { return kKeys; }

}  // namespace app
