#pragma once
// ProjGNSSRTCMRawCacheFilePlug ("gnss.rtcm.rawfile"): records a raw RTCM 3 stream into files
// named from a time pattern filled with the stream's own MSM epoch time. Received bytes are
// gathered in memory in blocks of one file name each; a full block, or one whose name rolled
// over, is closed and queued, and a 5-second wall-aligned timer appends the queued blocks to
// their files on the shared worker pool, so the receiving task never touches the disk.
// Nothing is recorded before the first MSM time of the stream (or of the current pattern).
// With a message list ("wl") only the listed frames are recorded, each whole; without one,
// every received byte.
//
// A block whose append fails stays at the head of the queue and the next run appends only the
// bytes that did not reach the file, so a failure never duplicates bytes. A queue at its
// maximum drops its oldest block with a warning, counted in DropCnt.
//
// Threading: input and configuration may come from different tasks; one lock keeps the
// receiving side whole. The queue and the write state have their own lock and are written
// only from the recorder's worker group "rtcm_obj_<serial>", one run at a time.
#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.h"
#include "foundation/files.h"
#include "foundation/object_interfaces.h"
#include "foundation/ranges.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plugin_interfaces.h"
#include "plugin/proj_base_plugin.h"
#include "rtcm/rtcm3_raw_buf.h"
#include "runtime/registry.h"
#include "runtime/timer_cron.h"

namespace rtcm {

class ProjGNSSRTCMRawCacheFilePlug : public plugin::ProjBasePlugin,
                                     public foundation::IReloadConf,
                                     public runtime::IObjectNotify,
                                     public plugin::IPlugUtils,
                                     public plugin::IHttpStatus,
                                     public std::enable_shared_from_this<ProjGNSSRTCMRawCacheFilePlug> {
 public:
  static constexpr std::string_view kTypeKey = "gnss.rtcm.rawfile";
  static constexpr std::int64_t kDefaultCacheSize = 2 * 1024 * 1024;
  static constexpr std::int64_t kDefaultQueueMax = 5;
  // The error cache is emptied once it holds more than this before a block is added.
  static constexpr std::size_t kErrCacheLimit = 4096;

  using Clock = std::function<foundation::Time()>;
  // Appends bytes to a file, making its folder first; n counts the bytes that reached the file,
  // also when it fails part way.
  using BlockWriter =
      std::function<foundation::IOResult(const std::string& path, std::span<const std::uint8_t>)>;

  explicit ProjGNSSRTCMRawCacheFilePlug(std::string pattern = {});
  // Stops the timer and appends what is still queued or open, on the destroying thread.
  ~ProjGNSSRTCMRawCacheFilePlug() override;

  // "filename", "write-cache-size", "write-cache-n", "wl", the status members and the input
  // of the older base. The first call starts the write timer. Never fails.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  // 2 with a SuperValue: ReloadConf; 2 with anything else: "非法的JSON配置"; 1: releases
  // (timer stopped, open block queued and written); others nothing.
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  std::string GetPluginID() const override { return PlugId(); }
  int GetReleaseFlag() const override { return ReleaseFlag(); }
  // "type" 1: the record page; 2: the last checksum-failure record; else links to both.
  plugin::HttpAnswer OnHttpStatus(plugin::PlgHttpRec& rec) override;
  plugin::HttpStatusReads ReadOnlyStatus() const override;
  foundation::SuperValue StatusJSON() const;

  // The subscriber callback: a byte block is processed on the caller's task unless released.
  bool OnInputSubscribeCallback(const std::any& sender, const std::string& topic,
                                const std::any& subscriber_id, const std::any& data,
                                const std::any& tag, bool& stop);
  void ProcessBuffer(std::span<const std::uint8_t> block);
  // ProcessBuffer on DefaultWorkers in a group of this recorder, so blocks stay in order.
  void ASyncProcessBuffer(const plugin::ByteBlock& block);

  // Closes the open block and posts one write run after it.
  void notifyClose();

  // (true, value): code 0 the last write's duration in seconds (double; -1 without a pattern),
  // code 1 the last MSM time, others the time of the last successful write (Time).
  std::pair<bool, std::any> GetPluginVal(int code, std::span<const std::any> args = {}) const;
  // -1 without a pattern; 0 when the last write took under 60 s; -2 otherwise.
  int GetPluginStatus(int code) const;

  // The worker group that queues and writes this recorder's blocks ("rtcm_obj_<serial>").
  std::string WriteGroup() const;
  std::int64_t WCacheSize() const;
  std::int64_t QueueMax() const;
  std::int64_t ErrCnt() const { return errcnt_.load(); }
  std::int64_t WriteCnt() const { return writecnt_.load(); }
  std::int64_t DropCnt() const { return dropcnt_.load(); }
  std::string LastWriteHint() const;
  std::string LastRtcmCRCFail() const;

  // Test seams: where the current time and the appends come from.
  void ConfigClock(Clock clock);
  void ConfigWriter(BlockWriter writer);

 private:
  struct CacheBlock {
    std::string filename;
    std::vector<std::uint8_t> cache;
    // Bytes already in the file after a failed append. No member initializer: the block is
    // used inside std::optional before this class is complete, which some compilers refuse.
    std::size_t written;
  };
  using BlockPtr = std::shared_ptr<CacheBlock>;

  void PostGroup(std::function<void()> fn);
  void OnFrame(const FrameBlock& frame);                                    // under mu_
  void OnDecodeErr(int code, const foundation::Error& err);                 // under mu_
  void TryWriteBuf(const foundation::Time& t, std::span<const std::uint8_t> bytes);  // under mu_
  CacheBlock& CheckCacheBlock(const foundation::Time& t);                    // under mu_
  void CloseCurrentCacheBlock();                                             // under mu_
  void PushBlock(BlockPtr block);        // on the write group
  void processCacheQueue();              // on the write group
  foundation::Time Now() const;

  // Receiving side.
  mutable std::mutex mu_;
  std::unique_ptr<Rtcm3RawBuf> rtcm_raw_;
  foundation::Time last_rtcm_t_;
  foundation::Time last_recv_rtcm_t_;
  std::string savefilefmt_;
  int upflag_ = 1;
  bool decode_time_ok_ = false;
  std::optional<foundation::MultiIntSection> wl_;
  std::vector<std::uint8_t> rtcm_cache_;
  std::optional<CacheBlock> last_block_;
  std::int64_t wcache_size_ = kDefaultCacheSize;
  std::shared_ptr<runtime::Timer> timer_;
  std::string last_rtcm_crc_fail_;
  std::string last_warning_;
  std::string group_;
  Clock clock_;

  // Write side.
  mutable std::mutex wmu_;
  std::deque<BlockPtr> blocklst_;
  std::int64_t queue_max_ = kDefaultQueueMax;
  foundation::Time last_write_t_;
  foundation::Time lastwrite_begin_t_;
  foundation::Time last_err_t_;
  std::string lastwrite_hint_;
  foundation::Duration lastwrite_tick_{0};
  bool writingflag_ = false;
  BlockWriter writer_;
  std::atomic<std::int64_t> errcnt_{0};
  std::atomic<std::int64_t> writecnt_{0};
  std::atomic<std::int64_t> dropcnt_{0};
};

runtime::Owner<ProjGNSSRTCMRawCacheFilePlug> NewProjGNSSRTCMRawCacheFilePlug(std::string pattern);
// The creator: a first argument that is a text becomes the id; never fails.
foundation::Result<runtime::ObjectOwner> CreateProjGNSSRTCMRawCacheFilePlugFunc(
    runtime::CreateArgs args);

}  // namespace rtcm
