#pragma once
// ProjGNSSRTCMRawFilePlug ("gnss.rtcm.rawfile.v0"): records a raw RTCM 3 stream into files
// named from a time pattern, through a buffered writer in front of one open file, on the task
// that hands it the data. File names and MSM times follow the clock (UTC) unless "reftime" is
// set, in which case they follow the stream's own MSM time from its first decoded epoch on.
// Nothing is recorded before the first MSM time; with a message list ("wl") only the listed
// frames are recorded, each whole. The NTRIP proxies make one directly per traced user, feed
// it with ASyncProcessBuffer and end with CloseCurrentFile.
//
// Threading: input (any one way at a time), configuration, CloseCurrentFile and status reads
// may come from different tasks; one lock keeps the state whole, so each runs between blocks.
#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/ranges.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plg_raw_file.h"
#include "plugin/plugin_interfaces.h"
#include "plugin/proj_base_plugin.h"
#include "rtcm/rtcm3_raw_buf.h"
#include "runtime/registry.h"

namespace rtcm {

class ProjGNSSRTCMRawFilePlug : public plugin::ProjBasePlugin,
                                public foundation::IReloadConf,
                                public runtime::IObjectNotify,
                                public plugin::IDispatchData,
                                public plugin::IPlugUtils,
                                public plugin::IHttpStatus,
                                public std::enable_shared_from_this<ProjGNSSRTCMRawFilePlug> {
 public:
  static constexpr std::string_view kTypeKey = "gnss.rtcm.rawfile.v0";
  // Write buffer of a file opened while the size setting is 0 or less.
  static constexpr std::int64_t kDefaultBufSize = 4096;
  using Clock = std::function<foundation::Time()>;

  ProjGNSSRTCMRawFilePlug();
  // Flushes and closes the open file.
  ~ProjGNSSRTCMRawFilePlug() override;

  // "filename", "write-cache-size", "wl", "reftime", the status members and the input of the
  // older base, each only when present. Never fails.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  // 2 with a SuperValue: ReloadConf; 2 with anything else: "非法的JSON配置"; 1: releases
  // (the open file is flushed and closed); others nothing.
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  // "插件已经被释放!" after release; a byte block is recorded on the caller's task.
  foundation::Status DispatchData(std::string_view topic, const std::any& sender,
                                  const std::any& data, const std::any& tag) override;
  std::string GetPluginID() const override { return PlugId(); }
  int GetReleaseFlag() const override { return ReleaseFlag(); }
  plugin::HttpAnswer OnHttpStatus(plugin::PlgHttpRec& rec) override;
  foundation::SuperValue StatusJSON() const;

  bool OnInputSubscribeCallback(const std::any& sender, const std::string& topic,
                                const std::any& subscriber_id, const std::any& data,
                                const std::any& tag, bool& stop);
  void ProcessBuffer(std::span<const std::uint8_t> block);
  // ProcessBuffer on DefaultWorkers in this recorder's own group, one block at a time, in
  // order. The block must not change afterwards.
  void ASyncProcessBuffer(const plugin::ByteBlock& block);
  // Flushes and closes the open file (errors ignored); nothing without one. Must not run while
  // a posted block is still being processed.
  void CloseCurrentFile();

  // (true, time): code 0 the zero time without a pattern, else the last write (now - 999 s while
  // an MSM time came but nothing was written yet); code 1 the last MSM time; others the last
  // write.
  std::pair<bool, foundation::Time> GetPluginVal(int code,
                                                 std::span<const std::any> args = {}) const;
  // -1 without a pattern; with an MSM time under 5 s old: -2 when the last write is more than
  // 5 s old, else 1; otherwise 0.
  int GetPluginStatus(int code) const;

  std::int64_t ErrCnt() const { return target_.ErrCnt(); }
  std::string LastWarning() const;
  std::string LastFile() const;
  foundation::Time RefTime() const;
  // Test seam: where the current time comes from.
  void ConfigClock(Clock clock);

 private:
  friend std::shared_ptr<ProjGNSSRTCMRawFilePlug> NewProjGNSSRTCMRawFilePlug(std::string pattern);

  foundation::Time GetRefTime() const;    // under mu_
  int checkNewFile(std::size_t waiting);  // under mu_; waiting: the bytes it is opened for
  void OnFrame();                         // under mu_
  foundation::Time Now() const { return clock_ ? clock_() : foundation::Now(); }

  mutable std::mutex mu_;
  foundation::Time reftime_;
  std::unique_ptr<Rtcm3RawBuf> rtcm_raw_;
  foundation::Time last_rtcm_t_;
  foundation::Time last_recv_rtcm_t_;
  std::string filename_;
  int upflag_ = 0;
  bool decode_time_ok_ = false;
  std::optional<foundation::MultiIntSection> wl_;
  std::int64_t wcache_size_ = 0;
  Clock clock_;
  plugin::RawFileTarget target_;  // last: its hooks read the clock above
};

// Direct creation for other subsystems: a 4096-byte write buffer and the given pattern, no id,
// list or reference time.
std::shared_ptr<ProjGNSSRTCMRawFilePlug> NewProjGNSSRTCMRawFilePlug(std::string pattern);
// The creator: an empty recorder; a first argument that is a text becomes the id.
foundation::Result<runtime::ObjectOwner> CreateProjGNSSRTCMRawFilePlugFunc(runtime::CreateArgs args);

}  // namespace rtcm
