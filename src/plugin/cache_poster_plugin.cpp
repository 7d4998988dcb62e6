/*
 * Collects records into packs and delivers them over HTTP. SendKVs pushes records into the queue;
 * the queue's worker runs Work, which fills a pack and blocks in PostAndWait while a pooled job
 * runs KeepAndSend. That job appends the pack to post_cache_ and sends from the front until
 * PostPack reports one that must be kept. mu_ guards the settings and the texts of the last post,
 * post_mu_ guards the flight flags, and post_cache_ has no lock because only the job touches it.
 * ReloadConf creates the queue, so it has to run before SendKVs accepts anything.
 */
#include "plugin/cache_poster_plugin.h"

#include <boost/beast/http/field.hpp>
#include <chrono>
#include <utility>
#include <vector>

#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"
#include "net/http_client.h"
#include "plugin/any_values.h"
#include "plugin/plug_creator.h"
#include "plugin/plug_loader.h"
#include "runtime/app_vars.h"
#include "runtime/logger.h"
#include "runtime/workers.h"

namespace plugin {
namespace {

constexpr std::string_view kBadConf = "非法的JSON配置";
constexpr std::string_view kNotReady = "插件尚未进行初始化";
constexpr std::string_view kOddPairs = "kv Pairs 长度必须是双数";
constexpr std::string_view kBadType = "非法的数据类型!!!";
constexpr std::string_view kEmpty = "压入了空数据!!!";
constexpr std::string_view kPostErr = "提交数据出现了异常:%s";
constexpr std::string_view kRefused = "提交数据后,响应异常: %s";
constexpr std::string_view kConsume = "[%s]consume:%.2f (s)";
constexpr std::string_view kDropKept = "缓存数据包已满[%d], 丢弃最早的数据包(累计丢弃:%d):%s";
constexpr std::string_view kDropUnposted = "数据包未能提交(%s), 已丢弃(累计丢弃:%d):%s";
constexpr std::string_view kDropRecord = "数据未能进入缓存队列, 已丢弃(累计丢弃:%d):%s";
constexpr std::string_view kStatus =
    "cache(raw):%d\r\ncache(pack):%d\r\n%s\r\ntime:%s, "
    "url:%s\r\n================================\r\n";

// The leading status code of a status error ("503 Service Unavailable"); 0 for others.
int StatusOf(const std::string& text) {
  // The text must hold three digits and then a space, so the size test also covers the reads
  // below. For "404 Not Found" the code grows as 4, 40, 404; a text such as "timeout" gives 0.
  if (text.size() < 4 || text[3] != ' ') return 0;
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    code = code * 10 + (text[i] - '0');
  }
  return code;
}

}  // namespace

PlgCacheHttpClt::~PlgCacheHttpClt() {
  // The queue's worker only holds the plug-in weakly; stopping it here waits for nothing
  // process-wide.
  StopWaiting();
}

// Applies only the settings present in conf; absent ones keep their value. The first call also
// creates the queue, installs its callbacks and starts the worker, while later calls adjust the
// running queue.
foundation::Status PlgCacheHttpClt::ReloadConf(const foundation::SuperValue& conf) {
  std::weak_ptr<PlgCacheHttpClt> weak = weak_from_this();
  bool first = false;
  {
    std::lock_guard lk(mu_);
    if (!conf.ValueByName("url").IsNil()) {
      url_ = ReplacePlaceholderForFileName(
          runtime::ReplacePlaceholder(conf.StringByName("url", ""), "$$", "$$"));
    }
    if (!queue_) {
      first = true;
      queue_ = std::make_unique<runtime::QueueTask>();
      queue_->ConfigMaxQueueSize(kDefaultMaxCache);
    }
    if (!conf.ValueByName("maxcache").IsNil()) {
      queue_->ConfigMaxQueueSize(static_cast<int>(conf.AsInt64("maxcache", kDefaultMaxCache)));
    }
    if (!conf.ValueByName("max_work_num").IsNil()) {
      queue_->ConfigMaxNum(static_cast<int>(conf.AsInt64("max_work_num", 1)));
    }
    // The one second applies only on the first call without an interval, because a later call
    // without one never reaches SetIdleSleep. A given 5 means five seconds; zero or a negative
    // number means 100 milliseconds, so the worker never spins without a pause.
    std::chrono::nanoseconds sleep = std::chrono::seconds(1);
    if (!conf.ValueByName("idle_sleep_interval_secs").IsNil()) {
      const std::int64_t secs = conf.AsInt64("idle_sleep_interval_secs", 0);
      sleep = secs > 0 ? std::chrono::nanoseconds(std::chrono::seconds(secs))
                       : std::chrono::nanoseconds(std::chrono::milliseconds(100));
    }
    if (first) {
      // The callback holds the plug-in weakly: a strong reference kept inside its own queue would
      // be a cycle, and the destructor would never run.
      queue_->ConfigIntervalCallBack(sleep, [weak] {
        if (auto self = weak.lock()) self->Work();
      });
      // The destructor stops the queue, so its workers never outlive the count.
      queue_->ConfigIdleCallBackFunc([this](runtime::WorkerRec& rec) {
        if (rec.State() == 1) naps_.fetch_add(1);
      });
    } else if (!conf.ValueByName("idle_sleep_interval_secs").IsNil()) {
      // The worker is running: only its sleep changes.
      queue_->SetIdleSleep(sleep);
    }
  }
  (void)ReloadInputConf(conf.ValueByName("input-ex"),
                        [weak](const std::any&, const std::string& topic, const std::any&,
                               const std::any& data, const std::any&, bool&) {
                          if (auto self = weak.lock()) {
                            // A delivered value takes the single-value path of SendKVs. If it is
                            // not a configuration value, it counts as an odd list and is refused
                            // there.
                            const std::any one[] = {data};
                            (void)self->SendKVs(topic, one);
                          }
                          return true;
                        });
  // The worker starts last, once its callbacks and limits are set and the input has been
  // configured. mu_ was released in between, so ReloadInputConf runs without it.
  if (first) {
    std::lock_guard lk(mu_);
    queue_->Start();
  }
  return {};
}

foundation::Status PlgCacheHttpClt::SendKVs(std::string_view topic,
                                            std::span<const std::any> values) {
  if (IsRelease()) return {};
  runtime::QueueTask* queue = nullptr;
  {
    std::lock_guard lk(mu_);
    // The pointer stays usable after the lock is released, because queue_ is set once and then
    // kept until the plug-in is destroyed. Pushing without mu_ keeps senders from holding up the
    // status page or a reload.
    queue = queue_.get();
  }
  if (queue == nullptr) return foundation::Fail(std::string(kNotReady));
  foundation::SuperValue record;
  if (values.size() == 1) {
    if (const auto* sv = std::any_cast<foundation::SuperValue>(&values.front())) record = *sv;
  }
  // With topic "t" and the values "a", 1 the record becomes {"topic":"t","a":1}. An empty list, an
  // odd count, or a name that is empty or not text fails the whole call and queues nothing.
  if (record.IsNil()) {
    if (values.empty() || values.size() % 2 != 0) return foundation::Fail(std::string(kOddPairs));
    record = foundation::NewSVObject();
    record.SetKeyString("topic", topic);
    for (std::size_t i = 0; i < values.size(); i += 2) {
      const std::string key = AnyKeyText(values[i]);
      if (key.empty()) return foundation::Fail(std::string(kOddPairs));
      record.SetKeyValue(key, AnyToVar(values[i + 1]));
    }
  }
  auto st = queue->Push(runtime::TaskArgs{std::any(record)});
  if (!st) {
    // fetch_add returns the count before the addition, so the 1 is added again to include this
    // record. The count rises on every refusal, even when the gate holds the log line back.
    const auto n = dropped_records_.fetch_add(1) + 1;
    if (record_drop_line_.Due()) {
      runtime::Log()->WarnTypef(GetPlugID(), kDropRecord, n, record.AsJSONBytes(true));
    }
  }
  return st;
}

// One pass over the queue: 23 waiting records go out as packs of 10, 10 and 3, and the short pack
// ends the pass. With exactly 20, a third round takes none and ends it.
void PlgCacheHttpClt::Work() {
  runtime::QueueTask* queue = nullptr;
  {
    std::lock_guard lk(mu_);
    queue = queue_.get();
  }
  if (queue == nullptr) return;
  while (!IsRelease()) {
    foundation::SuperValue list = foundation::NewSVArray();
    const int taken = queue->PopTaskArgMaxFunc(kPackRecords, [&](runtime::TaskArgs& args) {
      if (args.empty()) {
        runtime::Log()->WarnTypef(GetPlugID(), kEmpty);
      } else if (const auto* sv = std::any_cast<foundation::SuperValue>(&args.front())) {
        list.ArrayAppendValue(foundation::Var(*sv));
      } else {
        runtime::Log()->WarnTypef(GetPlugID(), kBadType);
      }
      return true;
    });
    // An empty pack is still posted but not counted as made. KeepAndSend does not store it, yet
    // the job then retries the packs kept from earlier, so a recovered address is noticed even
    // when no new records arrive.
    if (list.Count() > 0) made_packs_.fetch_add(1);
    foundation::SuperValue pack = foundation::NewSVObject();
    pack.SetKeyValue("list", foundation::Var(list));
    if (!PostAndWait(std::move(pack))) return;
    if (taken < kPackRecords) return;
  }
}

// Hands the pack to the shared pool and blocks the queue's worker until the job has landed or the
// plug-in stops.
bool PlgCacheHttpClt::PostAndWait(foundation::SuperValue pack) {
  {
    std::lock_guard lk(post_mu_);
    // Set before the job is posted: a fast job could otherwise clear the flag first, and setting
    // it afterwards would leave the wait below without anyone to end it.
    in_flight_ = true;
  }
  // The worker waiting below holds the plug-in, so the job finds it; the flight ends however
  // the job ends.
  std::weak_ptr<PlgCacheHttpClt> weak = weak_from_this();
  auto st = runtime::DefaultWorkers().PostTaskFunc(
      runtime::GroupKey(foundation::Sprintf("%s_Post", GetPlugID())), [weak, pack] {
        auto self = weak.lock();
        if (!self) return;
        // Landing clears the flight in its destructor, so the waiting worker is released on a
        // normal return and also when KeepAndSend throws.
        struct Landing {
          PlgCacheHttpClt& p;
          ~Landing() { p.EndFlight(); }
        } landing{*self};
        self->KeepAndSend(pack);
      });
  if (!st) {
    // No job will run, so the flight is ended here. The pack never reached post_cache_ and is
    // lost, which is counted only if it held records.
    EndFlight();
    if (pack.ValueByName("list").Count() > 0) {
      const auto n = dropped_packs_.fetch_add(1) + 1;
      if (pack_drop_line_.Due()) {
        runtime::Log()->WarnTypef(GetPlugID(), kDropUnposted,
                                  foundation::MaskConfiguredText(st.error().text), n,
                                  pack.AsJSONBytes(true));
      }
    }
    return false;
  }
  std::unique_lock lk(post_mu_);
  post_cv_.wait(lk, [&] { return !in_flight_ || stopping_; });
  // When a landing and a stop coincide, the stop wins, so Work returns instead of starting another
  // pack.
  return !stopping_;
}

void PlgCacheHttpClt::EndFlight() {
  std::lock_guard lk(post_mu_);
  in_flight_ = false;
  post_cv_.notify_all();
}

void PlgCacheHttpClt::StopWaiting() {
  {
    // The flag is raised before Stop is called: Stop waits for the worker, and the worker may
    // itself be waiting for a post that takes long to end.
    std::lock_guard lk(post_mu_);
    stopping_ = true;
    post_cv_.notify_all();
  }
  // Stop waits for the worker, and a worker may be just taking mu_ on its way into Work: it is
  // stopped with mu_ free. The queue lives as long as the plug-in.
  runtime::QueueTask* queue = nullptr;
  {
    std::lock_guard lk(mu_);
    queue = queue_.get();
  }
  if (queue != nullptr) queue->Stop();
}

// Runs in the pool job. New packs join at the back and sending starts at the front, so older packs
// go first.
void PlgCacheHttpClt::KeepAndSend(foundation::SuperValue pack) {
  if (pack.ValueByName("list").Count() > 0) {
    // With 5 packs kept, the oldest is logged and removed before the new one is added, so the
    // count stays at 5. The log line needs the front pack, so it comes before the pop.
    if (post_cache_.size() >= kKeptPacks) {
      const auto n = dropped_packs_.fetch_add(1) + 1;
      if (pack_drop_line_.Due()) {
        runtime::Log()->WarnTypef(GetPlugID(), kDropKept, static_cast<int>(kKeptPacks), n,
                                  post_cache_.front().AsJSONBytes(true));
      }
      post_cache_.pop_front();
    }
    post_cache_.push_back(std::move(pack));
    kept_.store(static_cast<int>(post_cache_.size()));
  }
  std::string url;
  {
    std::lock_guard lk(mu_);
    url = ReplacePlaceholderForFileName(url_);
  }
  while (!post_cache_.empty() && !IsRelease()) {
    const PostOutcome out = PostPack(url, post_cache_.front());
    // A kept pack stays at the front and ends the run, so the packs behind it are not tried
    // against an address that has just failed. Sent and refused packs are both removed, but
    // PostPack has already counted the refused one as dropped.
    if (out == PostOutcome::kKept) return;
    if (out == PostOutcome::kSent) sent_packs_.fetch_add(1);
    post_cache_.pop_front();
    kept_.store(static_cast<int>(post_cache_.size()));
  }
}

PlgCacheHttpClt::PostOutcome PlgCacheHttpClt::PostPack(const std::string& url,
                                                       const foundation::SuperValue& pack) {
  const std::string json = pack.AsJSONBytes(true);
  {
    std::lock_guard lk(mu_);
    // The attempt is noted before the request goes out, so the status page can show a post that is
    // still under way.
    last_post_url_ = url;
    last_post_data_ = json;
    last_post_t_ = foundation::Now();
  }
  if (url.empty()) return PostOutcome::kSent;
  const auto start = std::chrono::steady_clock::now();
  // mu_ is not held during the request, so senders and the status page do not wait on a slow
  // address. The release token lets a release cut the request short.
  auto reply = net::PostRawBuf(url, json, "application/json", net::StoppedBy(ReleaseToken()));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  PostOutcome out = PostOutcome::kSent;
  std::string resp;
  if (!reply) {
    const int status = StatusOf(reply.error().text);
    // Status 0 stands for an error text without a leading code. These three cases leave the pack
    // in the cache for a later pass.
    if (status == 0 || status == 404 || status == 503) out = PostOutcome::kKept;
    resp = reply.error().text;
    if (out == PostOutcome::kKept && post_err_line_.Due()) {
      runtime::Log()->WarnTypef(GetPlugID(), kPostErr,
                                foundation::MaskConfiguredText(reply.error().text));
    }
  } else {
    resp = *reply;
    auto body = foundation::NewSVFromBuf(resp);
    // A reply that is not a JSON object, or that has no "code", falls back to 0 and is not a
    // refusal; only -1 is.
    if (body && body->IsObject() && body->AsInt64("code", 0) == -1) {
      out = PostOutcome::kRefused;
      const auto n = dropped_packs_.fetch_add(1) + 1;
      if (pack_drop_line_.Due()) {
        runtime::Log()->WarnTypef(GetPlugID(), kRefused, json);
        runtime::Log()->WarnTypef(GetPlugID(), kDropRecord, n, json);
      }
    }
  }
  std::lock_guard lk(mu_);
  last_post_resp_ = resp;
  last_post_info_ = foundation::Sprintf(
      kConsume, foundation::DateTimeStringForShortShow(foundation::Now()), secs);
  return out;
}

std::size_t PlgCacheHttpClt::KeptPacks() const {
  // Reads the atomic copy, since post_cache_ itself may be changing in the job.
  return static_cast<std::size_t>(kept_.load());
}

runtime::NotifyResult PlgCacheHttpClt::OnObjectNotify(const std::any&, int op,
                                                      const std::any& conf) {
  // Release runs first, so the loops that test IsRelease can end while StopWaiting waits for the
  // worker. Operations other than release and configuration are ignored.
  if (op == runtime::kNotifyRelease) {
    Release();
    StopWaiting();
    return runtime::NotifyValue{};
  }
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  const auto* sv = std::any_cast<foundation::SuperValue>(&conf);
  if (sv == nullptr) return foundation::Fail(std::string(kBadConf));
  if (auto st = ReloadConf(*sv); !st) return foundation::Fail(st.error());
  return runtime::NotifyValue{};
}

HttpAnswer PlgCacheHttpClt::OnHttpStatus(PlgHttpRec& rec) {
  std::string text;
  {
    std::lock_guard lk(mu_);
    // Before the first configuration there is no queue, and the raw count is shown as 0.
    text = foundation::Sprintf(kStatus, queue_ ? queue_->Count() : 0, kept_.load(), last_post_info_,
                               foundation::DateTimeString(last_post_t_),
                               foundation::MaskSecretValue(last_post_url_));
    // Records come from other plug-ins and may carry a secret member; the page is a read anyone
    // may make.
    text += foundation::MaskConfiguredText(last_post_data_) + "\r\n\r\n\r\n" +
            foundation::MaskConfiguredText(last_post_resp_);
  }
  if (rec.RespW != nullptr) {
    rec.RespW->Header().set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  }
  rec.ResponseText(text);
  return {};
}

foundation::Result<runtime::ObjectOwner> CreatePlgCacheHttpCltFunc(runtime::CreateArgs args) {
  return NewPlugWithId<PlgCacheHttpClt>(args);
}

}  // namespace plugin
