#pragma once
// PlgCacheHttpClt ("net.http.cache.clt"): gathers JSON records from other plug-ins and posts
// them to a URL in packs {"list":[...]} of up to 10 records, keeping at most 5 unsent packs
// for a later try. Every pack or record it has to drop (the oldest kept pack pushed out, a
// pack the service refused, a record refused by a full queue) is logged and counted.
//
// Threading: records come in on the delivering plug-ins' tasks into the locked record queue;
// the queue's worker builds a pack, posts it to the shared worker pool (group "<id>_Post") and
// waits for that job before it takes more records: one post in flight per plug-in, so behind
// an address that hangs the records wait in the bounded record queue (where a full queue is
// counted), never in the pool. The kept packs are only touched by the job. Release stops the
// queue and waits for its worker; the destructor touches nothing process-wide.
#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "plugin/plg_base.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plugin_interfaces.h"
#include "runtime/log_gate.h"
#include "runtime/queue_task.h"
#include "runtime/registry.h"

namespace plugin {

class PlgCacheHttpClt : public PlgBase,
                        public foundation::IReloadConf,
                        public runtime::IObjectNotify,
                        public ISendKVs,
                        public IHttpStatus,
                        public std::enable_shared_from_this<PlgCacheHttpClt> {
 public:
  static constexpr std::string_view kTypeKey = "net.http.cache.clt";
  static constexpr int kPackRecords = 10;
  static constexpr std::size_t kKeptPacks = 5;
  static constexpr int kDefaultMaxCache = 1024;

  ~PlgCacheHttpClt() override;

  // "input-ex", "url", "maxcache", "max_work_num", "idle_sleep_interval_secs" (a new sleep
  // applies at once, ending the one under way).
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  // One configuration value, or an even list of name/value pairs (with "topic" added).
  foundation::Status SendKVs(std::string_view topic, std::span<const std::any> values) override;
  HttpAnswer OnHttpStatus(PlgHttpRec& rec) override;

  std::size_t KeptPacks() const;
  // Packs made of at least one record, and those the address took: every pack made is sent,
  // kept or dropped.
  std::int64_t PacksMade() const { return made_packs_.load(); }
  std::int64_t PacksSent() const { return sent_packs_.load(); }
  std::int64_t DroppedPacks() const { return dropped_packs_.load(); }
  std::int64_t DroppedRecords() const { return dropped_records_.load(); }
  // Times the worker went to sleep after a pass (each pass takes what waits, then the worker
  // sleeps while nothing does); a record sent after that waits for the next pass.
  std::int64_t Naps() const { return naps_.load(); }

 private:
  // kRefused: the address answered "code" -1; the pack is removed and counted as dropped.
  enum class PostOutcome { kSent, kKept, kRefused };

  void Work();
  // False when the worker is to stop (released, or the pool refused the job).
  bool PostAndWait(foundation::SuperValue pack);
  void EndFlight();
  // Ends a wait for a post and stops the record queue.
  void StopWaiting();
  void KeepAndSend(foundation::SuperValue pack);
  PostOutcome PostPack(const std::string& url, const foundation::SuperValue& pack);

  mutable std::mutex mu_;
  std::string url_;
  std::unique_ptr<runtime::QueueTask> queue_;
  std::deque<foundation::SuperValue> post_cache_;  // the Post group's only
  std::string last_post_data_, last_post_resp_, last_post_url_, last_post_info_;
  foundation::Time last_post_t_;
  std::atomic<std::int64_t> made_packs_{0};
  std::atomic<std::int64_t> sent_packs_{0};
  std::atomic<std::int64_t> dropped_packs_{0};
  std::atomic<std::int64_t> dropped_records_{0};
  std::atomic<std::int64_t> naps_{0};
  std::atomic<int> kept_{0};  // post_cache_.size() for readers outside the Post group
  // A poster whose address is down meets a refusal per record and a failure per pass: every
  // one is counted, and a line with the totals is written at most once a period per kind.
  static constexpr auto kDropLogEvery = std::chrono::seconds(10);
  runtime::LogGate record_drop_line_{kDropLogEvery};
  runtime::LogGate pack_drop_line_{kDropLogEvery};
  runtime::LogGate post_err_line_{kDropLogEvery};
  std::mutex post_mu_;        // the two flags below
  std::condition_variable post_cv_;
  bool in_flight_ = false;
  bool stopping_ = false;
};

foundation::Result<runtime::ObjectOwner> CreatePlgCacheHttpCltFunc(runtime::CreateArgs args);

}  // namespace plugin
