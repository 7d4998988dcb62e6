#pragma once
// PlgGnssRtcmBncEncoder ("gnss.rtcm.bnc.encoder"): turns an RTCM 3 stream into two texts, the
// observation dump of every MSM epoch on the output link and, once "output-eph" is configured,
// the RINEX 3 navigation record of every ephemeris on a second link. "fixInterval" thins the
// epochs. Everything runs on the delivering task, one at a time.
#include <any>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "plugin/inner_ex.h"
#include "plugin/plg_base.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plugin_interfaces.h"
#include "rtcm/msm_epoch.h"
#include "rtcm/rtcm3_raw_buf.h"
#include "runtime/monitor.h"
#include "runtime/registry.h"

namespace rinex {

class PlgGnssRtcmBncEncoder : public plugin::PlgBase,
                              public foundation::IReloadConf,
                              public runtime::IObjectNotify,
                              public plugin::IDispatchData,
                              public plugin::IHttpStatus,
                              public std::enable_shared_from_this<PlgGnssRtcmBncEncoder> {
 public:
  static constexpr std::string_view kTypeKey = "gnss.rtcm.bnc.encoder";

  // "siteid", "fixInterval", "input", "output-obs", "output-eph" (only when present).
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  foundation::Status DispatchData(std::string_view topic, const std::any& sender,
                                  const std::any& data, const std::any& tag) override;
  plugin::HttpAnswer OnHttpStatus(plugin::PlgHttpRec& rec) override;
  foundation::SuperValue StatusJSON() const;

  bool OnInputSubscribeCallback(const std::any& sender, const std::string& topic,
                                const std::any& subscriber_id, const std::any& data,
                                const std::any& tag, bool& stop);

  // Whether an MSM message of this time passes the thinning (the 0.1 ms allowance included).
  static bool OnFixInterval(const foundation::Time& msm_time, std::int64_t interval_secs);

 private:
  void onFrame(std::span<const std::uint8_t> frame);
  void onEpoch(std::unique_ptr<rtcm::RtcmMsmEpoch> epoch);

  mutable std::mutex mu_;
  std::atomic<std::int64_t> rtcm_msm_n_{0};
  std::atomic<std::int64_t> rtcm_eph_n_{0};
  std::atomic<std::int64_t> rtcm_crc_err_n_{0};
  std::shared_ptr<runtime::MonitorSpeedSizeRec> inputMonitor_;
  std::unique_ptr<rtcm::Rtcm3RawBuf> rtcmRaw_;
  std::string siteid_;
  std::int64_t fixInterval_ = 0;
  std::unique_ptr<rtcm::RtcmMsmEpochInput> epochlst_;
  std::shared_ptr<plugin::InnerEx> ephOutput_;
};

foundation::Result<runtime::ObjectOwner> CreatePlgGnssRtcmBncEncoderFunc(runtime::CreateArgs args);

}  // namespace rinex
