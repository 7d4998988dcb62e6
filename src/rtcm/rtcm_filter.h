#pragma once
// ProjGNSSRTCMFilterPlug ("gnss.rtcm.filter"): passes an RTCM 3 stream on frame by frame,
// keeping or dropping each frame by its message number (black list "bl" asked first, then
// white list "wl"). Passing frames gather in a cache delivered through the output link by size
// ("cache-size") or at the end of each MSM epoch ("cache-rtcm-sync" 1). Dropped frames, and
// bytes that formed no frame with a good checksum, are appended to a time-named filter file
// ("filter-rawfile") on the shared worker pool. The output carries whole good frames only.
//
// Threading: input through the subscription or DispatchData, configuration and status reads
// may come from different tasks; one lock serializes the filtering, and no lock is held while
// the output link delivers.
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/ranges.h"
#include "foundation/super_value.h"
#include "plugin/inner_ex.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plugin_interfaces.h"
#include "plugin/proj_base_plugin.h"
#include "rtcm/rtcm3_raw_buf.h"
#include "runtime/monitor.h"
#include "runtime/registry.h"

namespace rtcm {

class ProjGNSSRTCMFilterPlug : public plugin::ProjBasePlugin,
                               public foundation::IReloadConf,
                               public runtime::IObjectNotify,
                               public plugin::IDispatchData,
                               public plugin::IHttpStatus,
                               public std::enable_shared_from_this<ProjGNSSRTCMFilterPlug> {
 public:
  static constexpr std::string_view kTypeKey = "gnss.rtcm.filter";
  // With epoch delivery and "cache-size" 0, a stream without epoch ends is still delivered
  // once this much has gathered.
  static constexpr std::size_t kSyncFallbackSize = 1024;

  ProjGNSSRTCMFilterPlug() = default;
  ~ProjGNSSRTCMFilterPlug() override = default;

  // The first call makes the output link and the monitors; then "wl", "bl",
  // "filter-rawfile", "cache-rtcm-sync", "cache-size", the status report, the input and
  // "output", each only when present. Never fails.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  // 2 with a SuperValue: ReloadConf; 2 with anything else: "非法的JSON配置"; 1: releases the
  // output and input links and removes the monitor records; others nothing.
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  // Unless released, the same as the subscription callback. Never fails.
  foundation::Status DispatchData(std::string_view topic, const std::any& sender,
                                  const std::any& data, const std::any& tag) override;
  plugin::HttpAnswer OnHttpStatus(plugin::PlgHttpRec& rec) override;
  foundation::SuperValue StatusJSON() const;

  // Filters one byte block; other data is ignored. Always true.
  bool OnInputSubscribeCallback(const std::any& sender, const std::string& topic,
                                const std::any& subscriber_id, const std::any& data,
                                const std::any& tag, bool& stop);

  // Counters as the status page shows them; zero before the first configuration.
  std::int64_t RecvSize() const;
  std::int64_t SendSize() const;
  std::int64_t FilterSize() const;
  std::int64_t RtcmN() const;
  std::int64_t FilterRtcmN() const;
  std::size_t CachedSize() const;

 private:
  struct Drop {
    std::string file;
    std::vector<std::uint8_t> bytes;
  };
  // Counts the held bytes as dropped and keeps them for the filter file (one per input block).
  void DropHeld(std::vector<Drop>& drops);  // under mu_
  void onFirstRun();                        // under mu_
  void onRelease();
  void SendReport();

  mutable std::mutex mu_;
  std::unique_ptr<Rtcm3RawBuf> rtcm_raw_;
  std::vector<std::uint8_t> cache_buf_;
  std::int64_t cache_size_ = 0;
  std::int64_t cache_rtcm_sync_ = 0;
  std::string filterrawfile_;
  std::optional<foundation::MultiIntSection> wl_;
  std::optional<foundation::MultiIntSection> bl_;
  std::shared_ptr<runtime::MonitorSpeedSizeRec> monitor_recv_;
  std::shared_ptr<runtime::MonitorSpeedSizeRec> monitor_send_;
  std::shared_ptr<runtime::MonitorSpeedSizeRec> monitor_filter_size_;
  std::shared_ptr<runtime::MonitorSpeedNTimeRec> monitor_rtcm_n_;
  std::int64_t monitor_filter_rtcm_n_ = 0;
  std::string lastwarning_;
  std::shared_ptr<plugin::InnerEx> output_ex_;
};

// The creator: a first argument that is a text becomes the id; never fails.
foundation::Result<runtime::ObjectOwner> CreateProjGNSSRTCMFilterPlugFunc(runtime::CreateArgs args);

}  // namespace rtcm
