#include "runtime/hub.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <span>

#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"
#include "foundation/text.h"
#include "foundation/time_text.h"
#include "foundation/url_escape.h"
#include "runtime/delivery_trail.h"
#include "runtime/logger.h"

namespace runtime {
namespace {

using SysClock = std::chrono::system_clock;

// A subscriber whose queue stays full refuses every item: one line a second says so, and the
// channel's fail count keeps the number.
constexpr auto kPushFailLineEvery = std::chrono::seconds(1);
constexpr char kAllTopicId[] = "allTopic";
// A subscriber's worker goes back to the ready list after this many calls or this long; a call
// longer than kSlowDelivery marks the subscriber slow until one of its calls is in time.
constexpr int kDeliveryQuantumCalls = 16;
constexpr auto kDeliveryQuantumTime = std::chrono::milliseconds(5);
constexpr auto kSlowDelivery = std::chrono::milliseconds(50);

std::uint64_t ThreadNo() {
  thread_local const std::uint64_t no = static_cast<std::uint64_t>(::syscall(SYS_gettid));
  return no;
}

// Guards of any hub held by this thread. A thread holding one never waits for another
// (it is refused instead), so guarded dispatches cannot wait on each other in a cycle.
thread_local int t_guards_held = 0;

std::string TimeText(SysClock::time_point tp) {
  if (tp == SysClock::time_point{}) return "";
  std::tm tm{};
  foundation::LocalTm(SysClock::to_time_t(tp), tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}
std::string NowText() { return TimeText(SysClock::now()); }

// Topics and subscriber ids are often a peer's names (an upload's mount point): wherever the hub
// shows one it is masked and line-safe, as a log line shows it, so no status text or warning
// gets a line, a secret or a terminal control from a peer.
std::string Shown(std::string_view id) {
  std::string s = foundation::MaskSecretValue(id);
  SealLogType(s);
  return s;
}

// Ids of 10 or more bytes are shown as their first 10 and "...", cut where no character or
// escape is halved.
std::string ShortId(std::string_view id) {
  const std::string masked = foundation::MaskSecretValue(id);
  std::string s;
  if (foundation::AppendLineSafe(s, masked, 10) < masked.size() || masked.size() >= 10) {
    s += "...";
  }
  return s;
}

// Every line the hub writes itself goes out as a log line would: masked and one line.
void StderrLine(std::string text) {
  SealLogMessage(text);
  text += '\n';
  std::fputs(text.c_str(), stderr);
}

std::string HexUpper(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (std::uint8_t b : bytes.first(std::min<std::size_t>(bytes.size(), 128))) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// The data in the failure line: byte lists as hex (at most 128 bytes), else its text.
std::string DataText(const std::any& data) {
  if (auto* v = std::any_cast<std::vector<std::uint8_t>>(&data)) return HexUpper(*v);
  if (auto* sp = std::any_cast<std::shared_ptr<const std::vector<std::uint8_t>>>(&data)) {
    return *sp ? HexUpper(**sp) : "<nil>";
  }
  if (auto* span = std::any_cast<std::span<const std::uint8_t>>(&data)) return HexUpper(*span);
  if (!data.has_value()) return "<nil>";
  if (auto key = GroupKey::FromAny(data)) return key->String();
  if (auto* d = std::any_cast<double>(&data)) return foundation::GoFloatText(*d);
  if (auto* b = std::any_cast<bool>(&data)) return *b ? "true" : "false";
  return data.type().name();
}

}  // namespace

// ---- topic record ------------------------------------------------------------------------

subscribeChannel::subscribeChannel(SubscribeCenter* owner, std::string id)
    : id_(std::move(id)), owner_(owner), subs_(std::make_shared<const SubList>()) {}

std::shared_ptr<const subscribeChannel::SubList> subscribeChannel::Snapshot() const {
  std::lock_guard lock(subs_mu_);
  return subs_;
}

int subscribeChannel::SubscriberCount() const { return static_cast<int>(Snapshot()->size()); }

bool subscribeChannel::Dispatching() const { return owner_thread_.load() != 0; }

SysClock::time_point subscribeChannel::LastDispatchTime() const {
  std::lock_guard lock(disp_mu_);
  return lastdisp_t_;
}

std::string subscribeChannel::LastDispatchText() const {
  std::lock_guard lock(disp_mu_);
  return lastdispstr_;
}

// ---- hub ---------------------------------------------------------------------------------

SubscribeCenter::SubscribeCenter()
    : allTopic_(std::make_shared<subscribeChannel>(this, kAllTopicId)) {
  task_.ConfigMaxWork(1024).ConfigMinWork(5).ConfigGrowIfTaskPiled(5).ConfigChannelMaxQueueSize(
      4096);
  // Subscribers are peers of any speed: one that stalls gives its worker back after each
  // call and waits its turn, the workers kept for those that answer stay free, and what the
  // hub holds for all of them together is bounded.
  task_.ConfigDrainQuantum(kDeliveryQuantumCalls, kDeliveryQuantumTime, kSlowDelivery)
      .ConfigMaxQueuedTotal(kMaxQueuedDeliveries)
      .ConfigDropOnStop(true);
}

SubscribeCenter::~SubscribeCenter() {
  // Deliveries still queued are dropped, not run: a hub going away must not wait for every
  // slow subscriber to take what it was sent.
  task_.Stop();
  if (const std::int64_t dropped = task_.DropCnt(); dropped > 0) {
    StderrLine(foundation::Sprintf("[%s]订阅中心[%s]释放, 丢弃排队的投递:%d", NowText(),
                                   Id.empty() ? String() : Id, dropped));
  }
}

std::int64_t SubscribeCenter::DroppedDeliveries() const { return task_.DropCnt(); }

SubscribeCenter& SubscribeCenter::ConfigASyncDispatch(bool on) {
  asynExec_.store(on);
  if (on) {
    task_.Start();
  } else {
    task_.Stop();
  }
  return *this;
}

SubscribeCenter& SubscribeCenter::ConfigDispMode(std::uint8_t mode) {
  DispMode_.store(mode);
  return *this;
}

SubscribeCenter& SubscribeCenter::ConfigASyncTaskMaxWorkNum(int n) {
  task_.ConfigMaxWork(n);
  return *this;
}

SubscribeCenter& SubscribeCenter::ConfigASyncTaskDefaultMaxQueue(int n) {
  task_.ConfigChannelMaxQueueSize(n);
  return *this;
}

SubscribeCenter& SubscribeCenter::ConfigBlockedWarnAfter(std::chrono::nanoseconds span) {
  blocked_warn_after_.store(span);
  return *this;
}

int SubscribeCenter::GetASyncTaskDefaultMaxQueue() const { return task_.GetChannelMaxQueueSize(); }

std::shared_ptr<subscribeChannel> SubscribeCenter::FindChannel(const std::string& topic) const {
  std::lock_guard lock(map_mu_);
  auto it = listMap_.find(topic);
  return it == listMap_.end() ? nullptr : it->second;
}

void SubscribeCenter::Subscribe(subscribeChannel& ch, const std::string& shown,
                                const std::any& subscriber_id, const SubscribeCbFunc& callback) {
  const int count = AddSub(ch, subscriber_id, callback);
  if (OnSubChannel) OnSubChannel(shown, count);
}

int SubscribeCenter::AddSub(subscribeChannel& ch, const std::any& subscriber_id,
                            const SubscribeCbFunc& callback, bool in_call) {
  auto key = GroupKey::FromAny(subscriber_id);
  if (!key) {
    throw foundation::Fault(foundation::Sprintf("subscriber id of unsupported type %s",
                                                subscriber_id.type().name()));
  }
  auto sub = std::make_shared<const subscribeChannel::Sub>(
      subscribeChannel::Sub{*key, subscriber_id, callback, in_call});
  std::lock_guard lock(ch.subs_mu_);
  auto next = std::make_shared<subscribeChannel::SubList>(*ch.subs_);
  auto it = std::find_if(next->begin(), next->end(),
                         [&](const auto& s) { return s->key == *key; });
  if (it != next->end()) {
    *it = std::move(sub);
  } else {
    next->push_back(std::move(sub));
  }
  ch.subs_ = std::move(next);
  return static_cast<int>(ch.subs_->size());
}

std::optional<int> SubscribeCenter::RemoveSub(subscribeChannel& ch, const std::any& subscriber_id) {
  auto key = GroupKey::FromAny(subscriber_id);
  if (!key) return std::nullopt;
  std::lock_guard lock(ch.subs_mu_);
  auto next = std::make_shared<subscribeChannel::SubList>(*ch.subs_);
  auto it = std::find_if(next->begin(), next->end(),
                         [&](const auto& s) { return s->key == *key; });
  if (it == next->end()) return std::nullopt;
  next->erase(it);
  ch.subs_ = std::move(next);
  return static_cast<int>(ch.subs_->size());
}

// A topic's record lives while it has subscribers: it is made and filled, and emptied and
// dropped, under the map lock, so a subscription never lands on a record already dropped.
void SubscribeCenter::SubscribeChannel(const std::string& topic, const std::any& subscriber_id,
                                       const SubscribeCbFunc& callback) {
  Subscribe(topic, subscriber_id, callback, false);
}

void SubscribeCenter::SubscribeChannelInCall(const std::string& topic,
                                             const std::any& subscriber_id,
                                             const SubscribeCbFunc& callback) {
  Subscribe(topic, subscriber_id, callback, true);
}

void SubscribeCenter::Subscribe(const std::string& topic, const std::any& subscriber_id,
                                const SubscribeCbFunc& callback, bool in_call) {
  int count;
  {
    std::lock_guard lock(map_mu_);
    auto& slot = listMap_[topic];
    if (!slot) slot = std::make_shared<subscribeChannel>(this, topic);
    try {
      count = AddSub(*slot, subscriber_id, callback, in_call);
    } catch (...) {
      if (slot->SubscriberCount() == 0) listMap_.erase(topic);
      throw;
    }
  }
  if (OnSubChannel) OnSubChannel(topic, count);
}

void SubscribeCenter::SubscribeAllChannel(const std::any& subscriber_id,
                                          const SubscribeCbFunc& callback) {
  Subscribe(*allTopic_, "*", subscriber_id, callback);
}

bool SubscribeCenter::UnsubscribeChannel(const std::string& topic,
                                         const std::any& subscriber_id) {
  std::optional<int> count;
  {
    std::lock_guard lock(map_mu_);
    auto it = listMap_.find(topic);
    if (it == listMap_.end()) return false;
    count = RemoveSub(*it->second, subscriber_id);
    if (count && *count == 0) listMap_.erase(it);
  }
  if (!count) return false;
  if (OnUnSubChannel) OnUnSubChannel(topic, *count);
  return true;
}

bool SubscribeCenter::UnSubscribeAllChannel(const std::any& subscriber_id) {
  const std::optional<int> count = RemoveSub(*allTopic_, subscriber_id);
  if (!count) return false;
  if (OnUnSubChannel) OnUnSubChannel("*", *count);
  return true;
}

int SubscribeCenter::ChannelSubscribeCount(const std::string& topic) const {
  auto ch = FindChannel(topic);
  return ch ? ch->SubscriberCount() : 0;
}

int SubscribeCenter::DispatchData(const std::string& topic, const std::any& sender,
                                  const std::any& data, const std::any& tag) {
  Monitor_Push.Delta(1);
  int n = Dispatch(allTopic_, topic, sender, data, tag);
  if (auto ch = FindChannel(topic)) n += Dispatch(ch, topic, sender, data, tag);
  return n;
}

int SubscribeCenter::DispatchSimple(const std::string& topic, const std::any& data) {
  return DispatchData(topic, std::any(), data, std::any());
}

int SubscribeCenter::Dispatch(const std::shared_ptr<subscribeChannel>& ch, const std::string& topic,
                              const std::any& sender, const std::any& data, const std::any& tag) {
  // An item that comes back to the subscribers it came from, on this thread or through their
  // queues, would go round for ever.
  const DeliveryTrail hop(ch.get(), topic, ch);
  if (hop.Loops()) {
    (void)DeliveryTrail::Refuse(Id.empty() ? String() : Id, topic);
    return -1;
  }
  if (DispMode_.load() == 1) return Pass(ch, topic, sender, data, tag, false);
  return GuardedPass(ch, topic, sender, data, tag);
}

int SubscribeCenter::GuardedPass(const std::shared_ptr<subscribeChannel>& ch,
                                 const std::string& topic, const std::any& sender,
                                 const std::any& data, const std::any& tag) {
  auto warn_if_stuck = [&] {
    std::string last;
    {
      std::lock_guard lock(ch->disp_mu_);
      if (SysClock::now() - ch->lastdisp_t_ <= blocked_warn_after_.load()) return;
      last = ch->lastdispstr_;
    }
    StderrLine(foundation::Sprintf("[%s][警告]通道[%s]逻辑执行堵塞, lastdispinfo:%s", NowText(),
                                   foundation::MaskSecretValue(ch->id_), last));
  };
  const std::uint64_t me = ThreadNo();
  if (ch->owner_thread_.load() == me) {  // re-entry from inside this topic's own pass
    warn_if_stuck();
    return -1;
  }
  {
    std::unique_lock lock(ch->guard_mu_);
    if (ch->busy_ && t_guards_held > 0) {
      lock.unlock();
      warn_if_stuck();
      return -1;
    }
    // Dispatches from different threads take turns; a long wait is reported at every span.
    while (ch->busy_) {
      if (!ch->guard_cv_.wait_for(lock, blocked_warn_after_.load(), [&] { return !ch->busy_; })) {
        lock.unlock();
        warn_if_stuck();
        lock.lock();
      }
    }
    ch->busy_ = true;
  }
  ch->owner_thread_.store(me);
  ++t_guards_held;
  struct Release {
    subscribeChannel& c;
    ~Release() {
      --t_guards_held;
      c.owner_thread_.store(0);
      std::lock_guard lock(c.guard_mu_);
      c.busy_ = false;
      c.guard_cv_.notify_one();
    }
  } release{*ch};
  {
    std::lock_guard lock(ch->disp_mu_);
    ch->lastdisp_t_ = SysClock::now();
    ch->lastdispstr_ = foundation::Sprintf("[%s] task_no:%d, channelid:%s\r\n",
                                           TimeText(ch->lastdisp_t_), me, ShortId(ch->id_));
  }
  return Pass(ch, topic, sender, data, tag, true);
}

int SubscribeCenter::Pass(const std::shared_ptr<subscribeChannel>& ch, const std::string& topic,
                          const std::any& sender, const std::any& data, const std::any& tag,
                          bool trace) {
  if (!trace) {
    std::lock_guard lock(ch->disp_mu_);
    ch->lastdisp_t_ = SysClock::now();
  }
  auto subs = ch->Snapshot();
  int n = 0;
  bool stop = false;
  std::shared_ptr<const Payload> payload;  // made once for all queued deliveries of the pass
  for (const auto& sub : *subs) {
    if (trace) {
      std::string line =
          foundation::Sprintf("  ->[%s]key:%s\r\n", NowText(), ShortId(sub->key.String()));
      std::lock_guard lock(ch->disp_mu_);
      ch->lastdispstr_ += line;
    }
    if (Deliver(ch, sub, topic, sender, data, tag, stop, payload)) ++n;
    if (stop) break;
  }
  return n;
}

bool SubscribeCenter::Deliver(const std::shared_ptr<subscribeChannel>& ch,
                              const std::shared_ptr<const subscribeChannel::Sub>& sub_ptr,
                              const std::string& topic, const std::any& sender,
                              const std::any& data, const std::any& tag, bool& stop,
                              std::shared_ptr<const Payload>& payload) {
  const subscribeChannel::Sub& sub = *sub_ptr;
  const bool async = asynExec_.load();
  if (!async || sub.in_call) {
    Monitor_Exec.Delta(1);
    // While delivery is asynchronous every subscriber is reached, as by a queued delivery.
    bool own_stop = false;
    bool& halt = async ? own_stop : stop;
    if (OnFilter && !OnFilter(sender, topic, sub.id, data, tag, halt)) return false;
    return sub.cb ? sub.cb(sender, topic, sub.id, data, tag, halt) : false;
  }
  // One copy of the value for every subscriber's queue, not one each: a block sent to a
  // thousand slow subscribers is held once.
  if (!payload) {
    payload = std::make_shared<const Payload>(
        Payload{sender, topic, data, tag, DeliveryTrail::Capture()});
  }
  auto posted = task_.PostTaskFunc(sub.key, [this, ch, sub_ptr, payload] {
    const Payload& p = *payload;
    const DeliveryTrail::Resume on_trail(p.trail);
    ch->popMonitor.Delta(1);
    Monitor_Exec.Delta(1);
    bool own_stop = false;  // a queued delivery reaches every subscriber
    if (OnFilter && !OnFilter(p.sender, p.topic, sub_ptr->id, p.data, p.tag, own_stop)) return;
    if (sub_ptr->cb) sub_ptr->cb(p.sender, p.topic, sub_ptr->id, p.data, p.tag, own_stop);
  });
  if (posted) {
    ch->pushMonitor.Delta(1);
    return true;
  }
  ch->fail_cnt_.fetch_add(1);
  if (OnPushFail) {
    OnPushFail(sender, topic, sub.id, data, tag);
  } else if (PushFailLineDue()) {
    StderrLine(foundation::Sprintf(
        "[%s]压入订阅者[%s](channelid:%s, data:%v), 处理任务队列时异常:%s", NowText(),
        // Masked before the cut: a cut inside a password leaves the masker nothing to find.
        foundation::TrimUtf8Buf(foundation::MaskSecretValue(sub.key.String()), 80),
        foundation::MaskSecretValue(topic),
        DataText(data),
        posted.error().text));
  }
  return false;
}

bool SubscribeCenter::PushFailLineDue() {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t next = next_push_fail_line_ns_.load();
  if (now < next) return false;
  return next_push_fail_line_ns_.compare_exchange_strong(
      next, now + std::chrono::nanoseconds(kPushFailLineEvery).count());
}

// ---- listing and status ------------------------------------------------------------------

int SubscribeCenter::ChannelCount() const {
  std::lock_guard lock(map_mu_);
  return static_cast<int>(listMap_.size());
}

std::vector<std::string> SubscribeCenter::GetChannelIDList() const {
  std::vector<std::string> ids;
  std::lock_guard lock(map_mu_);
  for (const auto& [id, ch] : listMap_) ids.push_back(id);
  return ids;
}

std::vector<std::string> SubscribeCenter::GetChannelIDListEx(std::chrono::nanoseconds d) const {
  std::vector<std::string> ids;
  const auto now = SysClock::now();
  for (const auto& ch : ListChannelEx(nullptr, nullptr)) {
    auto last = ch->LastDispatchTime();
    if (last != SysClock::time_point{} && now - last < d) ids.push_back(ch->Id());
  }
  return ids;
}

std::vector<std::shared_ptr<subscribeChannel>> SubscribeCenter::ListChannelEx(
    const ChannelFilter& filter, const ChannelLess& less) const {
  std::vector<std::shared_ptr<subscribeChannel>> out;
  {
    std::lock_guard lock(map_mu_);
    for (const auto& [id, ch] : listMap_) out.push_back(ch);
  }
  if (filter) {
    std::erase_if(out, [&](const auto& ch) { return !filter(ch->Id(), *ch); });
  }
  if (less) {
    std::sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return less(*a, *b); });
  }
  return out;
}

std::string SubscribeCenter::ChannelStatusString(const std::string& topic) const {
  auto ch = FindChannel(topic);
  if (!ch) return "";
  std::string out = foundation::Sprintf("id:\t%s\r\n", Shown(ch->Id()));
  out += foundation::Sprintf("sub-n:\t%d\r\n", ch->SubscriberCount());
  out += foundation::Sprintf("push:\t%d(s) %d\r\n", ch->pushMonitor.LastSpeed.load(),
                             ch->pushMonitor.CurrN.load());
  out += foundation::Sprintf("pop:\t%d(s) %d\r\n", ch->popMonitor.LastSpeed.load(),
                             ch->popMonitor.CurrN.load());
  out += foundation::Sprintf("fail:\t%d\r\n", ch->FailCount());
  out += foundation::Sprintf("lastdisp_t:\t%s\r\n", TimeText(ch->LastDispatchTime()));
  out += foundation::Sprintf("lastdisp_str:\t%s\r\n", ch->LastDispatchText());
  return out;
}

std::string SubscribeCenter::ChannelDetails(int n) const {
  // Topics with subscribers first; among those the most refused posts first, or, once both
  // have refused more than 1024, the most posted.
  auto less = [](const subscribeChannel& a, const subscribeChannel& b) {
    const bool ha = a.SubscriberCount() > 0, hb = b.SubscriberCount() > 0;
    if (ha != hb) return ha;
    if (!ha) return false;
    const int fa = a.FailCount(), fb = b.FailCount();
    if (fa <= 1024 || fb <= 1024) return fa > fb;
    return a.pushMonitor.CurrN.load() > b.pushMonitor.CurrN.load();
  };
  std::string out;
  int written = 0;
  for (const auto& ch : ListChannelEx(nullptr, less)) {
    if (written > 0 && written >= n) break;
    out += ChannelStatusString(ch->Id()) + "\r\n";
    ++written;
  }
  return out;
}

std::string SubscribeCenter::StatusSimple() const {
  return foundation::Sprintf("push:%d, pop:%d, pushfail:%d, task:%d, worker:%d", task_.PushCnt(),
                             task_.PopCnt(), task_.PushFailCnt(), task_.TaskCnt(),
                             task_.WorkerNum());
}

std::string SubscribeCenter::StatusString() const {
  if (DispMode_.load() != 0) return "task status:\r\n" + task_.StatusString();
  std::string out = foundation::Sprintf("channel num:%d\r\n", ChannelCount());
  out += "阻塞的分发通道:\r\n";
  for (const auto& ch : ListChannelEx(nullptr, nullptr)) {
    if (ch->Dispatching()) out += ch->LastDispatchText() + "\r\n";
  }
  return out;
}

std::string SubscribeCenter::TaskGroupStatusString(const std::any& subscriber_id) const {
  auto key = GroupKey::FromAny(subscriber_id);
  return key ? task_.GroupStatus(*key) : "NULL";
}

std::string SubscribeCenter::String() const {
  return foundation::Sprintf("SubscribeCenter-%p", static_cast<const void*>(this));
}

// ---- makers and helpers ------------------------------------------------------------------

std::shared_ptr<SubscribeCenter> NewSubscribeCenter() {
  return std::make_shared<SubscribeCenter>();
}

std::shared_ptr<SubscribeCenter> NewSubscribeCenterASync() {
  auto hub = NewSubscribeCenter();
  hub->ConfigASyncDispatch(true).ConfigDispMode(1);
  return hub;
}

bool TrySubscribeChannel(Object* target, const std::string& topic, const std::any& subscriber_id,
                         const SubscribeCbFunc& callback) {
  if (auto* s = dynamic_cast<ISubscribe*>(target)) {
    s->SubscribeChannel(topic, subscriber_id, callback);
    return true;
  }
  if (auto* g = dynamic_cast<IGetSubscriber*>(target)) {
    if (auto hub = g->GetSubscriber()) {
      hub->SubscribeChannel(topic, subscriber_id, callback);
      return true;
    }
  }
  return false;
}

bool TryUnSubscribe(Object* target, const std::string& topic, const std::any& subscriber_id) {
  if (auto* u = dynamic_cast<IUnSubscribe*>(target)) {
    u->UnsubscribeChannel(topic, subscriber_id);
    return true;
  }
  if (auto* g = dynamic_cast<IGetSubscriber*>(target)) {
    if (auto hub = g->GetSubscriber()) {
      hub->UnsubscribeChannel(topic, subscriber_id);
      return true;
    }
  }
  return false;
}

namespace {
std::atomic<SubscribeCenter*>& DefaultHubPtr() {
  static std::atomic<SubscribeCenter*> ptr{nullptr};
  return ptr;
}
}  // namespace

bool CheckDefaultSubscribeCenter() {
  auto& ptr = DefaultHubPtr();
  if (ptr.load(std::memory_order_acquire)) return true;
  static std::atomic<int> flag{0};
  int expected = 0;
  if (flag.compare_exchange_strong(expected, 1)) {
    ptr.store(new SubscribeCenter(), std::memory_order_release);  // never released
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ptr.load(std::memory_order_acquire) != nullptr;
}

SubscribeCenter& DefaultSubscribeCenter() {
  if (!CheckDefaultSubscribeCenter()) {
    throw foundation::Fault("DefaultSubscribeCenter创建失败!!!");
  }
  return *DefaultHubPtr().load(std::memory_order_acquire);
}

}  // namespace runtime
