#include "runtime/workers.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <deque>
#include <thread>
#include <utility>

#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"
#include "foundation/text.h"
#include "foundation/time_text.h"
#include "runtime/registry.h"
#include "runtime/running_group.h"

namespace runtime {
namespace {

using SysClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kIdlePoll = std::chrono::milliseconds(100);
// How long a worker above the pool's fewest waits for work before it ends.
constexpr auto kIdleLinger = std::chrono::seconds(1);
constexpr int kHistoryLines = 20;

std::int64_t SysNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SysClock::now().time_since_epoch())
      .count();
}
std::int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             SteadyClock::now().time_since_epoch())
      .count();
}

// Local "yyyy-mm-dd hh:mm:ss"; the empty text for the zero time.
std::string DateTimeText(std::int64_t sys_ns) {
  if (sys_ns == 0) return "";
  std::tm tm{};
  foundation::LocalTm(sys_ns / 1000000000, tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// A number naming the calling thread among the living ones, for status lines.
std::uint64_t TaskNo() {
  thread_local const std::uint64_t no = static_cast<std::uint64_t>(::syscall(SYS_gettid));
  return no;
}

// The lines written to the standard error name a group in at most this many bytes.
constexpr std::size_t kStderrIdMax = 80;

// A group id is often a peer's name (a subscriber's id): a status text shows it masked as the
// whole value it is and line-safe in at most n bytes, cut where no character or escape is halved.
std::string ShownId(const GroupKey& id, std::size_t n) {
  std::string out;
  foundation::AppendLineSafe(out, foundation::MaskSecretValue(id.String()), n);
  return out;
}

std::string JsonQuote(std::string_view s) {
  std::string out = "\"";
  foundation::AppendJsonEscaped(out, s);
  return out + "\"";
}

const foundation::Error& StopPostError() {
  static const foundation::Error e{"[停止工作]不能压入任务", 0};
  return e;
}
const foundation::Error& StopRunError() {
  static const foundation::Error e{"[工作停止]请勿执行耗时操作", 0};
  return e;
}

}  // namespace

// ---- GroupKey ----------------------------------------------------------------------------

std::string GroupKey::String() const {
  struct V {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(const void* p) const { return foundation::Sprintf("%p", p); }
  };
  return std::visit(V{}, v_);
}

std::optional<GroupKey> GroupKey::FromAny(const std::any& value) {
  if (!value.has_value()) return std::nullopt;
  if (auto* k = std::any_cast<GroupKey>(&value)) return *k;
  if (auto* s = std::any_cast<std::string>(&value)) return GroupKey(*s);
  if (auto* sv = std::any_cast<std::string_view>(&value)) return GroupKey(*sv);
  if (auto* cs = std::any_cast<const char*>(&value)) return GroupKey(*cs);
  if (auto* ms = std::any_cast<char*>(&value)) return GroupKey(static_cast<const char*>(*ms));
  if (auto* p = std::any_cast<const void*>(&value)) return GroupKey(*p);
  if (auto* mp = std::any_cast<void*>(&value)) return GroupKey(static_cast<const void*>(*mp));
  if (auto* o = std::any_cast<std::shared_ptr<Object>>(&value)) return GroupKey(*o);
  if (auto* v = std::any_cast<std::shared_ptr<void>>(&value)) return GroupKey(*v);
  std::optional<GroupKey> out;
  auto try_int = [&]<class T>(T*) {
    if (!out) {
      if (auto* i = std::any_cast<T>(&value)) out = GroupKey(*i);
    }
  };
  try_int(static_cast<int*>(nullptr));
  try_int(static_cast<long*>(nullptr));
  try_int(static_cast<long long*>(nullptr));
  try_int(static_cast<short*>(nullptr));
  try_int(static_cast<signed char*>(nullptr));
  try_int(static_cast<unsigned*>(nullptr));
  try_int(static_cast<unsigned long*>(nullptr));
  try_int(static_cast<unsigned long long*>(nullptr));
  try_int(static_cast<unsigned short*>(nullptr));
  try_int(static_cast<unsigned char*>(nullptr));
  return out;
}

std::string_view GroupKey::TypeName() const {
  static constexpr std::string_view kNames[] = {"string", "int64", "uint64", "pointer"};
  return kNames[v_.index()];
}

std::size_t GroupKey::Hash() const {
  std::size_t h = std::visit(
      [](const auto& v) { return std::hash<std::decay_t<decltype(v)>>{}(v); }, v_);
  return h ^ (v_.index() * 0x9E3779B97F4A7C15ull);
}

// ---- task record -------------------------------------------------------------------------

std::string MultiGroupTaskRec::CallStackText() const {
  if (callStack.empty()) return "";
  return "[" + DateTimeText(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                postTime.time_since_epoch())
                                .count()) +
         "]" + callStack.Text();
}

namespace {
// The group of the task the calling thread runs, while it runs it.
thread_local const GroupKey* t_running_group = nullptr;
}  // namespace

bool RunningTaskOf(const GroupKey& key) {
  return t_running_group != nullptr && *t_running_group == key;
}

void MultiGroupTaskRec::CallBack() {
  const GroupKey* const outer = std::exchange(t_running_group, &groupID);
  struct Restore {
    const GroupKey* outer;
    ~Restore() { t_running_group = outer; }
  } restore{outer};
  if (Cb) {
    GuardedCall([this] { Cb(*this); });
  } else if (paramFunc) {
    GuardedCall(paramFunc);
  }
}

// ---- group queue -------------------------------------------------------------------------

namespace detail {

// What a status text shows of a record, without the task: a kept record holding the task would
// keep everything the task captured (a connection, an owner's ticket its stop waits for) until
// the next post or the queue's release, long after the task ran or was refused.
MultiGroupTaskRecPtr StatusCopy(const MultiGroupTaskRec& rec) {
  auto copy = std::make_shared<MultiGroupTaskRec>();
  copy->groupID = rec.groupID;
  copy->callStack = rec.callStack;
  copy->postTime = rec.postTime;
  return copy;
}

// One key's FIFO. Records and last_* references live under mu; counters are atomics so
// that status texts read them without the lock.
struct GroupQueue {
  explicit GroupQueue(GroupKey key, int max_size, bool debug)
      : id(std::move(key)), max_queue_size(max_size), history_on(debug) {}

  struct HistoryLine {
    char kind = 0;  // 'b' begin, 'f' begin refused, 'e' end
    std::uint64_t task = 0;
    int a = 0, b = 0, c = 0;
  };

  const GroupKey id;
  const int max_queue_size;
  const bool history_on;

  std::mutex mu;
  std::deque<MultiGroupTaskRecPtr> data;
  MultiGroupTaskRecPtr last_push_task;
  MultiGroupTaskRecPtr last_push_fail_task;
  bool in_ready = false;  // guarded by the pool's ready_mu_
  // With a quantum: not yet seen to answer in time, or a call ran long (ready_mu_ for the
  // list it waits in; written by the one worker that drains it).
  std::atomic<bool> slow{true};
  // With a quantum: one of its calls has ended. Until then the key is a newcomer, served
  // ahead of keys known to stall so that joining beside them does not mean waiting behind them.
  std::atomic<bool> answered{false};

  std::atomic<int> state{0};
  std::atomic<int> task_current_work_cnt{0};
  std::atomic<int> work_max_cnt{1};
  std::atomic<std::uint32_t> push_cnt{0};
  std::atomic<int> queue_size{0};
  std::atomic<int> push_err_n{0};
  std::atomic<std::int64_t> last_activity_steady{0};
  std::atomic<std::int64_t> last_push_t{0};
  std::atomic<std::int64_t> last_pop_t{0};
  std::atomic<std::int64_t> last_exec_start_t{0};
  std::atomic<std::uint64_t> last_task_no{0};

  std::mutex history_mu;
  std::array<HistoryLine, kHistoryLines> history{};
  int history_next = 0;
  int history_n = 0;

  void AddHistory(char kind, std::uint64_t task, int a, int b, int c) {
    std::lock_guard lock(history_mu);
    history[history_next] = HistoryLine{kind, task, a, b, c};
    history_next = (history_next + 1) % kHistoryLines;
    history_n = std::min(history_n + 1, kHistoryLines);
  }

  std::string HistoryText() {
    std::lock_guard lock(history_mu);
    std::string out;
    int start = (history_next - history_n + kHistoryLines) % kHistoryLines;
    for (int i = 0; i < history_n; ++i) {
      const HistoryLine& h = history[(start + i) % kHistoryLines];
      switch (h.kind) {
        case 'b':
          out += foundation::Sprintf("+[%d]tryBeginWork :%d (%d)", h.task, h.a, h.b);
          break;
        case 'f':
          out += foundation::Sprintf("-[%d]tryBeginWork fail :%d (%d)", h.task, h.a, h.b);
          break;
        default:
          out += foundation::Sprintf("-[%d]endWork : %d -> %d (%d)", h.task, h.a, h.b, h.c);
      }
      out += "\r\n";
    }
    return out;
  }

  // `limit` below max_queue_size: the pool's share for this key while its total runs high.
  foundation::Status Push(MultiGroupTaskRecPtr rec, int limit) {
    std::lock_guard lock(mu);
    if (state.load() != 0) {
      push_err_n.fetch_add(1);
      return foundation::Fail(
          foundation::Sprintf("队列[%v]被标记为不可用,请重新进行压入！", id.String()));
    }
    int n = queue_size.fetch_add(1) + 1;
    if (n <= limit) {
      push_cnt.fetch_add(1);
      last_push_t.store(SysNowNs(), std::memory_order_relaxed);
      // Kept only when it carries a posting stack, the one thing the status text shows.
      if (!rec->callStack.empty()) {
        last_push_task = StatusCopy(*rec);
      } else if (last_push_task) {
        last_push_task.reset();
      }
      data.push_back(std::move(rec));
      return {};
    }
    queue_size.fetch_sub(1);
    push_err_n.fetch_add(1);
    if (rec->callStack.empty()) {
      rec->callStack = CallStack::Capture(2);
      rec->postTime = SysClock::now();
    }
    last_push_fail_task = StatusCopy(*rec);
    return foundation::Fail(
        foundation::Sprintf("队列[%v]超过堆积数量[%d]！", id.String(), limit));
  }

  MultiGroupTaskRecPtr Take() {
    std::lock_guard lock(mu);
    if (data.empty()) return nullptr;
    MultiGroupTaskRecPtr rec = std::move(data.front());
    data.pop_front();
    queue_size.fetch_sub(1);
    last_pop_t.store(SysNowNs(), std::memory_order_relaxed);
    return rec;
  }

  bool TryBeginWork() {
    if (queue_size.load() == 0) return false;
    int limit = work_max_cnt.load();
    if (limit == 0) {
      int a = task_current_work_cnt.fetch_add(1) + 1;
      if (history_on) AddHistory('b', TaskNo(), a, task_current_work_cnt.load(), 0);
      return true;
    }
    if (task_current_work_cnt.load() >= limit) return false;
    int a = task_current_work_cnt.fetch_add(1) + 1;
    if (a <= limit) {
      if (history_on) AddHistory('b', TaskNo(), a, task_current_work_cnt.load(), 0);
      return true;
    }
    task_current_work_cnt.fetch_sub(1);
    if (history_on) AddHistory('f', TaskNo(), a, task_current_work_cnt.load(), 0);
    return false;
  }

  void EndWork() {
    int before = task_current_work_cnt.load();
    int after = task_current_work_cnt.fetch_sub(1) - 1;
    if (history_on) AddHistory('e', TaskNo(), before, after, task_current_work_cnt.load());
    if (after == 0) last_activity_steady.store(SteadyNowNs());
    if (after < 0) {
      std::string text =
          history_on ? foundation::Sprintf("[BUG][%v]endWork cnt err:%d, (%d), debuginfo \n %s\r\n",
                                           ShownId(id, kStderrIdMax), after,
                                           task_current_work_cnt.load(), HistoryText())
                     : foundation::Sprintf("[BUG][%v]endWork cnt err:%d, (%d)\r\n",
                                           ShownId(id, kStderrIdMax), after,
                                           task_current_work_cnt.load());
      std::fputs(text.c_str(), stderr);
    }
  }

  bool HasRoom() const {
    int limit = work_max_cnt.load();
    return limit == 0 || task_current_work_cnt.load() < limit;
  }

  std::int64_t BusyMs() const {
    if (task_current_work_cnt.load() == 0) return 0;
    std::int64_t start = last_exec_start_t.load();
    return start == 0 ? 0 : (SysNowNs() - start) / 1000000;
  }

  std::string StatusString() {
    std::string out = foundation::Sprintf("id: %s(%s)\n", ShownId(id, 48), id.TypeName());
    out += foundation::Sprintf("task_no:%d\n", last_task_no.load());
    out += foundation::Sprintf("last_exec_start_t:%s (%d ms)\n",
                               DateTimeText(last_exec_start_t.load()), BusyMs());
    out += foundation::Sprintf("work: %d/%d(max)\n", task_current_work_cnt.load(),
                               work_max_cnt.load());
    out += foundation::Sprintf("task: %d (remain), %d(push fail)\n", queue_size.load(),
                               push_err_n.load());
    MultiGroupTaskRecPtr fail, last;
    {
      std::lock_guard lock(mu);
      fail = last_push_fail_task;
      last = last_push_task;
    }
    if (fail) out += foundation::Sprintf("last_push_fail_callstack:%s\n", fail->CallStackText());
    if (last && !last->callStack.empty()) {
      out += foundation::Sprintf("last_push_callstack:%s\n", last->CallStackText());
    }
    return out;
  }

  std::string Json() const {
    std::string out = "{";
    std::string key = ShownId(id, 32);
    if (!key.empty()) out += "\"id\":" + JsonQuote(key) + ",";
    out += foundation::Sprintf(
        "\"current-work-n\":%d,\"max-allow-work-n\":%d,\"remain\":%d,\"push-err-n\":%d}",
        task_current_work_cnt.load(), work_max_cnt.load(), queue_size.load(), push_err_n.load());
    return out;
  }
};

}  // namespace detail

// ---- pool --------------------------------------------------------------------------------

MultiGroupTask::MultiGroupTask() = default;

MultiGroupTask::~MultiGroupTask() { Stop(); }

MultiGroupTask& MultiGroupTask::ConfigMaxWork(int n) {
  max_work_ = n;
  return *this;
}
MultiGroupTask& MultiGroupTask::ConfigMinWork(int n) {
  min_work_ = n;
  return *this;
}
MultiGroupTask& MultiGroupTask::ConfigGrowIfTaskPiled(int n) {
  grow_if_task_num_ = n;
  return *this;
}
MultiGroupTask& MultiGroupTask::ConfigChannelMaxQueueSize(int n) {
  channel_max_queue_size_ = n;
  return *this;
}
int MultiGroupTask::GetChannelMaxQueueSize() const { return channel_max_queue_size_; }

MultiGroupTask& MultiGroupTask::ConfigChannelMaxWorkNum(const GroupKey& key, int n) {
  if (n < 0) n = 1;
  QueuePtr q;
  {
    std::unique_lock lock(map_mu_);
    channel_work_limits_[key] = n;
    if (auto it = channels_.find(key); it != channels_.end()) q = it->second;
  }
  if (q) {
    q->work_max_cnt.store(n);
    if (q->queue_size.load() > 0 && q->HasRoom()) MakeReady(q);
  }
  return *this;
}

MultiGroupTask& MultiGroupTask::ConfigDrainQuantum(int records, std::chrono::nanoseconds time,
                                                  std::chrono::nanoseconds slow_call) {
  quantum_records_ = std::max(records, 0);
  quantum_time_ = time;
  slow_call_ = slow_call;
  return *this;
}

MultiGroupTask& MultiGroupTask::ConfigMaxQueuedTotal(int n) {
  max_total_ = std::max(n, 0);
  return *this;
}

MultiGroupTask& MultiGroupTask::ConfigDropOnStop(bool on) {
  drop_on_stop_ = on;
  return *this;
}

MultiGroupTask& MultiGroupTask::ConfigFreeChannelTimeout(double secs) {
  free_channel_timeout_secs_ = secs;
  return *this;
}

void MultiGroupTask::SetSignalCounts(std::function<std::pair<int, int>()> counts) {
  signal_counts_ = std::move(counts);
}

void MultiGroupTask::Start() {
  {
    std::lock_guard lock(ready_mu_);
    posts_closed_ = false;
  }
  terminated_.store(false, std::memory_order_release);
  started_.store(true, std::memory_order_release);
  // Threads are started for work, not ahead of it: a short-lived program that posts one
  // task pays for one thread. Tasks posted before Start() get their workers now.
  for (;;) {
    {
      std::lock_guard lock(ready_mu_);
      if (!NeedsWorkerLocked()) return;
    }
    Grow();
  }
}

bool MultiGroupTask::NeedsWorkerLocked() const {
  if (!started_.load(std::memory_order_acquire) || posts_closed_) return false;
  if (worker_num_.load() >= std::min(min_work_, max_work_)) return false;
  return ready_n_.load() > FreeWorkersLocked();
}

int MultiGroupTask::FreeWorkersLocked() const {
  return searching_ + idle_waiting_.load() + starting_;
}

void MultiGroupTask::Terminate() {
  terminated_.store(true, std::memory_order_release);
  // A post that found the pool running is let finish: its task is ready before any worker may
  // take the stop for an end, or it would wait in its queue with nobody left to run it.
  { std::unique_lock posts(post_mu_); }
  std::lock_guard lock(ready_mu_);
  posts_closed_ = true;
  RecountLocked();
  ready_cv_.notify_all();
  watch_cv_.notify_all();
}

void MultiGroupTask::Stop() {
  Terminate();
  std::unique_lock lock(close_mu_);
  close_cv_.wait(lock, [this] { return running_workers_ == 0; });
}

void MultiGroupTask::Grow() {
  int n = worker_num_.fetch_add(1) + 1;
  if (n > max_work_) {
    worker_num_.fetch_sub(1);
    return;
  }
  {
    std::lock_guard lock(close_mu_);
    ++running_workers_;
  }
  bool watch = false;
  {
    std::lock_guard lock(ready_mu_);
    ++starting_;
    watch = quantum_records_ > 0 && !watching_;
    if (watch) watching_ = true;
  }
  if (watch) {
    {
      std::lock_guard lock(close_mu_);
      ++running_workers_;  // the stop waits for the watcher as for a worker
    }
    std::thread([this] { WatchStuckCalls(); }).detach();
  }
  started_workers_.fetch_add(1, std::memory_order_relaxed);
  std::thread([this] { WorkerLoop(); }).detach();
}

bool MultiGroupTask::KeysWaitLocked() const {
  return ready_head_ < ready_.size() || !new_ready_.empty() || !slow_ready_.empty();
}

void MultiGroupTask::WatchStuckCalls() {
  const auto tick =
      std::max<std::chrono::nanoseconds>(slow_call_ / 4, std::chrono::milliseconds(1));
  {
    std::unique_lock lock(ready_mu_);
    while (!posts_closed_) {
      if (!KeysWaitLocked()) {
        // Woken by the next key that joins a line: an idle pool costs the watcher no wake-ups.
        watch_asleep_ = true;
        watch_cv_.wait(lock, [this] { return !watch_asleep_ || posts_closed_; });
        watch_asleep_ = false;
        continue;
      }
      watch_cv_.wait_for(lock, tick, [this] { return posts_closed_; });
      if (posts_closed_) break;
      JudgeStuckCallsLocked();
      // One at a time, judged afresh under the lock: each started worker counts as free.
      while (QuantumNeedsWorkerLocked()) {
        lock.unlock();
        Grow();
        lock.lock();
      }
    }
    watching_ = false;
    watch_asleep_ = false;
  }
  std::lock_guard lock(close_mu_);
  --running_workers_;
  close_cv_.notify_all();
}

MultiGroupTask::QueuePtr MultiGroupTask::FindQueue(const GroupKey& key) const {
  std::shared_lock lock(map_mu_);
  auto it = channels_.find(key);
  return it == channels_.end() ? nullptr : it->second;
}

void MultiGroupTask::MakeReady(const QueuePtr& q) {
  bool grow = false;
  {
    std::lock_guard lock(ready_mu_);
    // Calls past the slow mark are judged before the key joins a line: a key that answers is
    // never put behind keys that have just been found to stall.
    if (quantum_records_ > 0) JudgeStuckCallsLocked();
    // A key already waiting still asks for a worker: posts to keys that wait are all a pool
    // whose workers sit in stalled calls gets to see.
    if (!q->in_ready) {
      q->in_ready = true;
      if (quantum_records_ > 0 && q->slow.load()) {
        (q->answered.load() ? slow_ready_ : new_ready_).push_back(q);
      } else {
        ready_.push_back(q);
      }
      RecountLocked();
      // A worker that is looking will find it; wake a sleeper only when none is.
      if (searching_ == 0 && idle_waiting_.load() > 0) ready_cv_.notify_one();
      // The watcher is for keys that may be left behind calls: while no worker is in a call and
      // a free one is there for every waiting key, each is taken at once, and a light stream's
      // posts wake nobody but the workers that serve them.
      const int free = FreeWorkersLocked();
      const bool may_wait_behind_calls = worker_num_.load() > free || ready_n_.load() > free;
      if (watch_asleep_ && may_wait_behind_calls) {
        watch_asleep_ = false;
        watch_cv_.notify_one();
      }
    }
    grow = NeedsWorkerLocked() || (quantum_records_ > 0 && QuantumNeedsWorkerLocked());
  }
  // Two posters may both decide to grow for one queue; the pool then holds one worker more,
  // never more than its fewest. Deciding under the lock means a queue is never left without.
  if (grow) Grow();
}

foundation::Status MultiGroupTask::PostTask(const GroupKey& key, MultiGroupTaskRecPtr rec) {
  // Tested before the lock too, so that posts after a stop never keep it waiting.
  if (IsTerminated()) return foundation::Fail(StopPostError());
  std::shared_lock posting(post_mu_);
  if (IsTerminated()) return foundation::Fail(StopPostError());
  if (DebugMode() == 1) {
    rec->callStack = CallStack::Capture(1);
    rec->postTime = SysClock::now();
  }
  rec->groupID = key;
  QueuePtr q;
  foundation::Status pushed;
  const int held = taskcnt_.fetch_add(1) + 1;
  // Past half the bound a key that may stall gets its even share of that half: keys that
  // stall stop there, and the rest of the bound stays for those that answer, which are held
  // to the bound itself only.
  auto limit_of = [&](const detail::GroupQueue& gq) {
    int limit = gq.max_queue_size;
    if (max_total_ <= 0 || held <= max_total_ / 2) return limit;
    if (held > max_total_) return 0;
    if (quantum_records_ > 0 && gq.answered.load() && !gq.slow.load()) return limit;
    return std::min(limit, std::max(1, max_total_ / 2 / std::max(1, channel_size_.load())));
  };
  {
    // The map lock is held (shared) across the push so that a clean-up pass, which takes
    // it exclusively, can never release a queue between our lookup and our push: a
    // released queue therefore never holds records.
    std::shared_lock lock(map_mu_);
    if (auto it = channels_.find(key); it != channels_.end()) {
      q = it->second;
      pushed = q->Push(rec, limit_of(*q));
    }
  }
  if (!q) {
    std::unique_lock lock(map_mu_);
    auto [it, inserted] = channels_.try_emplace(key, nullptr);
    if (inserted) {
      it->second = std::make_shared<detail::GroupQueue>(key, channel_max_queue_size_,
                                                         DebugMode() == 1);
      if (auto lim = channel_work_limits_.find(key); lim != channel_work_limits_.end()) {
        it->second->work_max_cnt.store(lim->second < 0 ? 1 : lim->second);
      }
      channel_size_.fetch_add(1);
    }
    q = it->second;
    pushed = q->Push(rec, limit_of(*q));
  }
  if (!pushed) {
    taskcnt_.fetch_sub(1);
    pushfailcnt_.fetch_add(1);
    return pushed;
  }
  pushcnt_.fetch_add(1);
  if (q->HasRoom()) MakeReady(q);
  // A pool with a quantum decides when it makes a key ready (MakeReady): a burst of quick
  // deliveries is served by the workers coming back from their quantum.
  if (quantum_records_ == 0 && grow_if_task_num_ > 0 && taskcnt_.load() > grow_if_task_num_) {
    // Threads are dearer than coroutines: add one only when a queue waits for a worker
    // and none is idle, so a burst of tiny tasks does not spawn hundreds of threads.
    if (idle_waiting_.load() == 0 && ready_n_.load() > 0) Grow();
  }
  return {};
}

foundation::Status MultiGroupTask::PostTaskFunc(const GroupKey& key, std::function<void()> fn) {
  auto rec = std::make_shared<MultiGroupTaskRec>();
  rec->paramFunc = std::move(fn);
  return PostTask(key, std::move(rec));
}

foundation::Status MultiGroupTask::PostTaskArgs(const GroupKey& key,
                                                std::function<void(MultiGroupTaskRec&)> cb,
                                                std::vector<std::any> args) {
  auto rec = std::make_shared<MultiGroupTaskRec>();
  rec->Args = std::move(args);
  rec->Cb = std::move(cb);
  return PostTask(key, std::move(rec));
}

foundation::Status MultiGroupTask::PostTaskFuncArgs(
    const GroupKey& key, std::function<void(std::vector<std::any>&)> fn,
    std::vector<std::any> args) {
  auto rec = std::make_shared<MultiGroupTaskRec>();
  rec->Args = std::move(args);
  if (fn) {
    rec->Cb = [fn = std::move(fn)](MultiGroupTaskRec& r) { fn(r.Args); };
  }
  return PostTask(key, std::move(rec));
}

bool MultiGroupTask::WaitForFuncDone(const GroupKey& key, std::chrono::nanoseconds timeout,
                                     std::function<void()> fn) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    bool ok = false;
  };
  auto done = std::make_shared<Done>();
  auto posted = PostTaskFunc(key, [done, fn = std::move(fn)] {
    bool ok = GuardedCall([&] {
      if (fn) fn();
    });
    std::lock_guard lock(done->mu);
    done->finished = true;
    done->ok = ok;
    done->cv.notify_all();
  });
  if (!posted) return false;
  std::unique_lock lock(done->mu);
  done->cv.wait_for(lock, timeout, [&] { return done->finished; });
  return done->finished && done->ok;
}

MultiGroupTask::DrainVerdict MultiGroupTask::Drain(const QueuePtr& q, WorkerSlot& slot) {
  const auto start = SteadyClock::now();
  int ran = 0;
  DrainVerdict verdict = DrainVerdict::kNoCall;
  while (MultiGroupTaskRecPtr rec = q->Take()) {
    taskcnt_.fetch_sub(1);
    popcnt_.fetch_add(1);
    if (IsTerminated()) {
      if (drop_on_stop_) {
        dropcnt_.fetch_add(1);
        continue;
      }
      rec->err = StopRunError();
    }
    if (quantum_records_ == 0) {
      rec->CallBack();
      continue;
    }
    const auto call_start = SteadyClock::now();
    slot.call_start_ns.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(call_start.time_since_epoch()).count(),
        std::memory_order_relaxed);
    rec->CallBack();
    slot.call_start_ns.store(0, std::memory_order_relaxed);
    const auto now = SteadyClock::now();
    if (now - call_start > slow_call_) return DrainVerdict::kSlow;
    verdict = DrainVerdict::kInTime;
    if (++ran >= quantum_records_ || now - start >= quantum_time_) break;
  }
  return verdict;
}

int MultiGroupTask::SlowWorkLimit() const { return std::max(1, max_work_ - min_work_); }

int MultiGroupTask::KnownSlowWorkLimit() const {
  const int all = SlowWorkLimit();
  const int newcomers = std::max(1, std::min(min_work_, all / 2));
  return std::max(1, all - newcomers);
}

bool MultiGroupTask::QuantumNeedsWorkerLocked() {
  if (posts_closed_ || worker_num_.load() >= max_work_) return false;
  const int free = FreeWorkersLocked();
  const int waiting = ready_n_.load();
  if (waiting <= free) return false;
  const int quick_waiting = static_cast<int>(ready_.size() - ready_head_);
  if (waiting > quick_waiting) return true;
  const int serving_quick = worker_num_.load() - slow_busy_ - new_busy_;
  return serving_quick < std::min(min_work_, max_work_);
}

void MultiGroupTask::JudgeStuckCallsLocked() {
  const std::int64_t now = SteadyNowNs();
  const std::int64_t slow_ns = slow_call_.count();
  if (now - stuck_judged_ns_ < slow_ns / 4) return;
  stuck_judged_ns_ = now;
  bool found = false;
  for (WorkerSlot& w : worker_slots_) {
    const std::int64_t start = w.call_start_ns.load(std::memory_order_relaxed);
    if (w.on_slow_share || start == 0 || now - start <= slow_ns) continue;
    // Its key leaves the quick line now, whether or not it answered in time before, and its
    // worker counts on the share of keys that may stall: the quick line gets another.
    w.on_slow_share = true;
    w.moved = true;
    ++slow_busy_;
    if (w.key != nullptr) w.key->slow.store(true);
    found = true;
  }
  if (!found) return;
  // Keys that answered in time before can stall too, and nothing tells those waiting in the
  // quick line from the rest until they run: they wait on that share as newcomers do, and the
  // quick line is left to keys that answer from now on.
  for (std::size_t i = ready_head_; i < ready_.size(); ++i) {
    new_ready_.push_back(std::move(ready_[i]));
  }
  ready_.clear();
  ready_head_ = 0;
  RecountLocked();
}

MultiGroupTask::QueuePtr MultiGroupTask::PickLocked() {
  QueuePtr q;
  if (ready_head_ < ready_.size()) {
    q = std::move(ready_[ready_head_++]);
    if (ready_head_ == ready_.size()) {
      ready_.clear();
      ready_head_ = 0;
    }
  } else if (!new_ready_.empty() && (posts_closed_ || slow_busy_ + new_busy_ < SlowWorkLimit())) {
    q = std::move(new_ready_.front());
    new_ready_.pop_front();
    ++new_busy_;
  } else if (!slow_ready_.empty() &&
             (posts_closed_ ||
              (slow_busy_ < KnownSlowWorkLimit() && slow_busy_ + new_busy_ < SlowWorkLimit()))) {
    q = std::move(slow_ready_.front());
    slow_ready_.pop_front();
    ++slow_busy_;
  } else {
    return nullptr;
  }
  RecountLocked();
  q->in_ready = false;
  return q;
}

void MultiGroupTask::RecountLocked() {
  std::size_t n = ready_.size() - ready_head_;
  if (posts_closed_) {
    n += new_ready_.size() + slow_ready_.size();
  } else {
    // Newcomers may take any worker slow keys may; keys known to stall leave some of those
    // to newcomers.
    const auto room =
        static_cast<std::size_t>(std::max(0, SlowWorkLimit() - slow_busy_ - new_busy_));
    const std::size_t newcomers = std::min(new_ready_.size(), room);
    const auto known_room =
        static_cast<std::size_t>(std::max(0, KnownSlowWorkLimit() - slow_busy_));
    n += newcomers + std::min({slow_ready_.size(), known_room, room - newcomers});
  }
  ready_n_.store(static_cast<int>(n));
}

void MultiGroupTask::WorkerLoop() {
  bool counted_out = false;  // worker_num_ already lowered when leaving above the fewest
  std::list<WorkerSlot>::iterator slot;
  {
    std::lock_guard lock(ready_mu_);
    --starting_;
    ++searching_;
    slot = worker_slots_.emplace(worker_slots_.end());
  }
  GuardedCall([&] {
    const std::uint64_t no = TaskNo();
    int idle = 0;
    SteadyClock::time_point idle_since;
    for (;;) {
      QueuePtr q;
      bool closed = false;
      bool took_slow = false;
      bool took_new = false;
      {
        std::lock_guard lock(ready_mu_);
        closed = posts_closed_;
        const int slow_before = slow_busy_;
        const int new_before = new_busy_;
        q = PickLocked();
        if (q) {
          took_slow = slow_busy_ != slow_before;
          took_new = new_busy_ != new_before;
          slot->on_slow_share = took_slow || took_new;
          slot->moved = false;
          slot->key = q.get();
          --searching_;
          if (ready_n_.load() > 0 && searching_ == 0 && idle_waiting_.load() > 0) {
            ready_cv_.notify_one();  // more is ready and nobody else is looking
          }
        }
      }
      if (q) {
        if (q->TryBeginWork()) {
          q->last_task_no.store(no);
          q->last_exec_start_t.store(SysNowNs());
          // A key allowed several workers: invite another while records remain.
          if (q->work_max_cnt.load() != 1 && q->queue_size.load() > 1 && q->HasRoom()) {
            MakeReady(q);
          }
          const DrainVerdict verdict = Drain(q, *slot);
          // A turn that found the queue already emptied says nothing of the key's speed.
          if (quantum_records_ > 0 && verdict != DrainVerdict::kNoCall) {
            q->slow.store(verdict == DrainVerdict::kSlow);
            q->answered.store(true);
          }
          q->EndWork();
          idle = 0;
        }
        {
          std::lock_guard lock(ready_mu_);
          ++searching_;
          if (took_slow || took_new || slot->moved) {
            // a slow key waiting for this share of the workers may go now
            --(took_slow || slot->moved ? slow_busy_ : new_busy_);
            RecountLocked();
          }
          slot->key = nullptr;
          slot->moved = false;
          slot->on_slow_share = false;
        }
        if (q->queue_size.load() > 0 && q->HasRoom()) MakeReady(q);
        continue;
      }
      // Judged with the look for a queue, under one lock: no accepted task is left behind.
      if (closed) return;
      if (idle == 0) idle_since = SteadyClock::now();
      // A worker above the fewest stays a while first: one that ended the moment it found
      // nothing would be started again by the next burst, and a pool serving bursts would
      // spend its time starting threads.
      if (SteadyClock::now() - idle_since >= kIdleLinger) {
        int n = worker_num_.load();
        while (n > min_work_) {
          if (worker_num_.compare_exchange_weak(n, n - 1)) {
            counted_out = true;
            return;
          }
        }
      }
      if (idle % 10 == 0) IdleStep();
      {
        std::unique_lock lock(ready_mu_);
        --searching_;
        idle_waiting_.fetch_add(1);
        ready_cv_.wait_for(lock, kIdlePoll,
                           [this] { return ready_n_.load() > 0 || posts_closed_; });
        idle_waiting_.fetch_sub(1);
        ++searching_;
      }
      ++idle;
    }
  });
  {
    std::lock_guard lock(ready_mu_);
    --searching_;
    worker_slots_.erase(slot);
  }
  if (!counted_out) worker_num_.fetch_sub(1);
  std::lock_guard lock(close_mu_);
  --running_workers_;
  close_cv_.notify_all();
}

void MultiGroupTask::IdleStep() {
  if (free_channel_timeout_secs_ <= 0) return;
  int expected = 0;
  if (!free_channel_flag_.compare_exchange_strong(expected, 1)) return;
  auto now = SteadyClock::now();
  if (last_free_channel_t_ == SteadyClock::time_point{} ||
      std::chrono::duration<double>(now - last_free_channel_t_).count() >
          free_channel_timeout_secs_) {
    FreeIdleChannels(free_channel_timeout_secs_);
    last_free_channel_t_ = SteadyClock::now();
  }
  free_channel_flag_.store(0);
}

void MultiGroupTask::FreeIdleChannels(double timeout_secs) {
  std::vector<QueuePtr> released;
  {
    std::unique_lock lock(map_mu_);
    std::int64_t now = SteadyNowNs();
    for (auto it = channels_.begin(); it != channels_.end();) {
      detail::GroupQueue& q = *it->second;
      std::int64_t last = q.last_activity_steady.load();
      bool idle = q.queue_size.load() == 0 && q.task_current_work_cnt.load() == 0 && last != 0 &&
                  static_cast<double>(now - last) / 1e9 > timeout_secs;
      int expected = 0;
      if (idle && q.state.compare_exchange_strong(expected, 1)) {
        if (q.queue_size.load() > 0) {
          q.state.store(0);
          ++it;
          continue;
        }
        released.push_back(it->second);
        it = channels_.erase(it);
        channel_size_.fetch_sub(1);
      } else {
        ++it;
      }
    }
  }
  for (const QueuePtr& q : released) ReleaseQueue(q);
}

void MultiGroupTask::ReleaseQueue(const QueuePtr& q) {
  // Posts hold the map lock across their push, so a released queue should be empty. Should
  // one still hold records, they are run (or handed to OnFatalCallBack), never dropped.
  if (q->queue_size.load() == 0) return;
  std::string text =
      foundation::Sprintf("[BUG][%s][%s]清理完后,队列中居然还有任务:%d\n",
                          DateTimeText(SysNowNs()), ShownId(q->id, kStderrIdMax),
                          q->queue_size.load());
  std::fputs(text.c_str(), stderr);
  foundation::Error err{text, 0};
  while (MultiGroupTaskRecPtr rec = q->Take()) {
    taskcnt_.fetch_sub(1);
    popcnt_.fetch_add(1);
    if (OnFatalCallBack) {
      OnFatalCallBack(*this, *rec, err);
    } else {
      rec->CallBack();
    }
  }
}

// ---- status ------------------------------------------------------------------------------

std::string MultiGroupTask::GroupStatus(const GroupKey& key) const {
  QueuePtr q = FindQueue(key);
  return q ? q->StatusString() : "NULL";
}

std::string MultiGroupTask::GroupSimpleStatus(const GroupKey& key) const {
  QueuePtr q = FindQueue(key);
  if (!q) return "NULL";
  return foundation::Sprintf("work: %d/%d(max), task(r/f/n):%d/%d/%d, ",
                             q->task_current_work_cnt.load(), q->work_max_cnt.load(),
                             q->queue_size.load(), q->push_err_n.load(), q->push_cnt.load()) +
         foundation::Sprintf("task_no:%d", q->last_task_no.load()) +
         foundation::Sprintf("(%d ms)", q->BusyMs());
}

std::string MultiGroupTask::GroupJSON(const GroupKey& key) const {
  QueuePtr q = FindQueue(key);
  return q ? q->Json() : "NULL";
}

std::string MultiGroupTask::DetailsEx(bool all, int n) const {
  struct Row {
    QueuePtr q;
    int size;
    int push_err;
    bool has_fail;
    std::string key;
  };
  std::vector<Row> rows;
  {
    std::shared_lock lock(map_mu_);
    for (const auto& [key, q] : channels_) {
      int size = q->queue_size.load();
      if (!all && size <= 0) continue;
      bool has_fail;
      {
        std::lock_guard qlock(q->mu);
        has_fail = q->last_push_fail_task != nullptr;
      }
      rows.push_back(Row{q, size, q->push_err_n.load(), has_fail, key.String()});
    }
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if ((a.size > 0) != (b.size > 0)) return a.size > 0;
    if ((a.push_err > 0) != (b.push_err > 0)) return a.push_err > 0;
    if (a.has_fail != b.has_fail) return a.has_fail;
    if (a.size != b.size) return a.size > b.size;
    return a.key < b.key;
  });
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (n > 0 && static_cast<int>(i) >= n) break;
    if (i > 0) out += "\r\n";
    out += rows[i].q->StatusString();
  }
  return out;
}

std::string MultiGroupTask::StatusString() const {
  std::string out = "状态:";
  out += IsTerminated() ? "停止\r\n" : "开启\r\n";
  out += foundation::Sprintf("组数量:%d\r\n", channel_size_.load());
  std::pair<int, int> signals{0, 0};
  if (signal_counts_) signals = signal_counts_();
  out += foundation::Sprintf("信号组数量:%d, 信号数量:%d\r\n", signals.first, signals.second);
  out += foundation::Sprintf("当前工作纤程:%d (%d->%d)\r\n", worker_num_.load(), min_work_,
                             max_work_);
  out += foundation::Sprintf("当前任务:%d\r\n", taskcnt_.load());
  out += foundation::Sprintf("任务计数:push:%d, pop:%d, pushfail:%d\r\n", pushcnt_.load(),
                             popcnt_.load(), pushfailcnt_.load());
  out += "尚未执行完成任务组(最多罗列10组):\r\n";
  out += DetailsEx(false, 10);
  return out;
}

// ---- process-wide pool -------------------------------------------------------------------

namespace {
std::atomic<MultiGroupTask*>& DefaultWorkersPtr() {
  static std::atomic<MultiGroupTask*> ptr{nullptr};
  return ptr;
}
}  // namespace

bool checkDefaultWorkers() {
  auto& ptr = DefaultWorkersPtr();
  if (ptr.load(std::memory_order_acquire)) return true;
  static std::atomic<int> flag{0};
  int expected = 0;
  if (flag.compare_exchange_strong(expected, 1)) {
    // Never destroyed: its workers end with the process.
    auto* pool = new MultiGroupTask();
    pool->ConfigMaxWork(8192).ConfigMinWork(2).ConfigChannelMaxQueueSize(8192);
    pool->Start();
    ptr.store(pool, std::memory_order_release);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ptr.load(std::memory_order_acquire) != nullptr;
}

MultiGroupTask& DefaultWorkers() {
  if (!checkDefaultWorkers()) throw foundation::Fault("DefaultWorkers创建失败!!!");
  return *DefaultWorkersPtr().load(std::memory_order_acquire);
}

}  // namespace runtime
