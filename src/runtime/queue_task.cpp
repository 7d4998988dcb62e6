#include "runtime/queue_task.h"

#include <cstdio>

#include "foundation/gofmt.h"
#include "foundation/json_builder.h"
#include "runtime/fault.h"

namespace runtime {
namespace {
constexpr std::chrono::nanoseconds kDefaultIdleSleep = std::chrono::milliseconds(100);
// A surplus worker leaves once its idle sleep since the last list exceeds this.
constexpr std::chrono::nanoseconds kLeaveAfterIdle = std::chrono::seconds(1);
}  // namespace

QueueTask::QueueTask() = default;

QueueTask::QueueTask(queue_cb_event ontaskcb) : ontaskcb_(std::move(ontaskcb)) {}

QueueTask::~QueueTask() { Stop(); }

QueueTask& QueueTask::ConfigTaskCallBackFunc(queue_cb_event cb) {
  ontaskcb_ = std::move(cb);
  return *this;
}

QueueTask& QueueTask::ConfigWorkCallBackCallBackFunc(WorkCallBack cb) {
  on_work_task_cb_ = std::move(cb);
  return *this;
}

QueueTask& QueueTask::ConfigIdleCallBackFunc(IdleCallBack cb) {
  on_idle_cb_ = std::move(cb);
  return *this;
}

QueueTask& QueueTask::ConfigIdleSleepTime(std::chrono::nanoseconds d) {
  interval_idle_sleep_ = d == std::chrono::nanoseconds::zero() ? kDefaultIdleSleep : d;
  return *this;
}

void QueueTask::SetIdleSleep(std::chrono::nanoseconds d) {
  std::lock_guard lock(close_mu_);
  interval_idle_sleep_ = d == std::chrono::nanoseconds::zero() ? kDefaultIdleSleep : d;
  wakes_.fetch_add(1, std::memory_order_release);  // under the lock: no wait misses it
  close_cv_.notify_all();
}

std::chrono::nanoseconds QueueTask::IdleSleepTime() const {
  std::lock_guard lock(close_mu_);
  return interval_idle_sleep_;
}

QueueTask& QueueTask::ConfigIntervalCallBack(std::chrono::nanoseconds sleep,
                                             std::function<void()> cb) {
  ConfigIdleSleepTime(sleep);
  onIntervalCb_ = std::move(cb);
  return *this;
}

QueueTask& QueueTask::ConfigMaxQueueSize(int n) {
  max_queue_size_ = n;
  return *this;
}

QueueTask& QueueTask::ConfigWorkNum(int fewest, int most) {
  min_work_cnt_ = fewest;
  max_work_cnt_ = most;
  return *this;
}

QueueTask& QueueTask::ConfigMaxNum(int most) {
  max_work_cnt_ = most;
  return *this;
}

void QueueTask::ConfigMonitor(MonitorSpeedNTimeRec* pop, MonitorSpeedNTimeRec* push) {
  monitor_pop_ = pop;
  monitor_push_ = push;
}

QueueTask& QueueTask::Start() {
  isTerminated_.store(false, std::memory_order_release);
  if (!ontaskcb_ && !onIntervalCb_ && !on_work_task_cb_) {
    std::fputs("[QueueTask.Start()]回调事件没有赋值！", stderr);
    std::fflush(stderr);
  }
  if (min_work_cnt_ <= 0) min_work_cnt_ = 1;
  if (max_work_cnt_ <= 0) max_work_cnt_ = 1;
  while (worker_num_.load(std::memory_order_acquire) < min_work_cnt_) {
    const int before = worker_num_.load(std::memory_order_acquire);
    Grow();
    if (worker_num_.load(std::memory_order_acquire) <= before) break;  // at the most
  }
  return *this;
}

void QueueTask::Stop() {
  isTerminated_.store(true, std::memory_order_release);
  std::unique_lock lock(close_mu_);
  close_cv_.notify_all();
  close_cv_.wait(lock, [this] { return running_ == 0; });
}

void QueueTask::Grow() {
  // Counted up only below the most, so the count read by others never passes it, not even
  // for a moment.
  int n = worker_num_.load(std::memory_order_acquire);
  do {
    if (n >= max_work_cnt_) return;
  } while (!worker_num_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
  {
    std::lock_guard lock(close_mu_);
    ++running_;
  }
  StartGuardedTask([this] { WorkerLoop(); });
}

foundation::Status QueueTask::Push(TaskArgs args) {
  if (isTerminated_.load(std::memory_order_acquire)) return foundation::Fail("任务已经请求停止！");
  int count = 0;
  {
    std::lock_guard lock(queue_mu_);
    if (static_cast<int>(dataQueue_.size()) >= max_queue_size_) {
      push_fail_cnt_.fetch_add(1, std::memory_order_relaxed);
      return foundation::Fail(foundation::Sprintf("队列超过堆积数量[%d]！", max_queue_size_));
    }
    dataQueue_.push_back(std::move(args));
    count = static_cast<int>(dataQueue_.size());
  }
  if (monitor_push_) monitor_push_->Delta(1);
  if (grow_worker_if_task_num_ > 0 && count > grow_worker_if_task_num_) Grow();
  return {};
}

std::optional<TaskArgs> QueueTask::PopTaskArg() {
  std::optional<TaskArgs> out;
  {
    std::lock_guard lock(queue_mu_);
    if (dataQueue_.empty()) return out;
    out = std::move(dataQueue_.front());
    dataQueue_.pop_front();
  }
  RaisePop();
  return out;
}

int QueueTask::PopTaskArgMaxFunc(int n, const std::function<bool(TaskArgs&)>& fn) {
  int taken = 0;
  while (taken < n) {
    std::optional<TaskArgs> args = PopTaskArg();
    if (!args) break;
    ++taken;
    if (!fn(*args)) break;
  }
  return taken;
}

void QueueTask::RaisePop() {
  if (monitor_pop_) monitor_pop_->Delta(1);
}

int QueueTask::Count() const {
  std::lock_guard lock(queue_mu_);
  return static_cast<int>(dataQueue_.size());
}

bool QueueTask::TryLeave() {
  int n = worker_num_.load(std::memory_order_acquire);
  // A compare-and-swap, so that two surplus workers leaving together never take the pool
  // below its fewest.
  while (n > min_work_cnt_) {
    if (worker_num_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void QueueTask::Left(WorkerRec& rec, bool counted) {
  if (!counted) worker_num_.fetch_sub(1, std::memory_order_acq_rel);
  rec.state = 0;
  std::lock_guard lock(close_mu_);
  --running_;
  close_cv_.notify_all();
}

void QueueTask::WorkerLoop() {
  WorkerRec rec;
  rec.owner = this;
  rec.state = 1;
  bool counted = false;  // worker_num_ already lowered by TryLeave
  // A fault is dumped before the queue learns that this worker is gone: Stop, and a program
  // that ends right after it, must not cut the dump short or tear the process down under it.
  GuardedCall([&] { Work(rec, counted); });
  Left(rec, counted);
}

void QueueTask::Work(WorkerRec& rec, bool& counted) {
  while (!isTerminated_.load(std::memory_order_acquire)) {
    // Taken before the pass: a new sleep set during the pass still ends the sleep after it.
    // Read without the lock, so a list costs no extra lock; the wait below reads it under it.
    const std::uint64_t wakes = wakes_.load(std::memory_order_acquire);
    if (onIntervalCb_) {
      // The callback pops for itself; the idle time is not reset in this mode.
      onIntervalCb_();
      if (Count() > 0) continue;
    } else if (on_work_task_cb_ || ontaskcb_) {
      std::optional<TaskArgs> args = PopTaskArg();
      if (args) {
        rec.idletime = std::chrono::nanoseconds::zero();
        if (on_work_task_cb_) {
          on_work_task_cb_(rec, *args);
        } else {
          ontaskcb_(*args);
        }
        continue;
      }
    }
    if (rec.idletime > kLeaveAfterIdle && TryLeave()) {
      counted = true;
      break;
    }
    if (on_idle_cb_) on_idle_cb_(rec);
    std::unique_lock lock(close_mu_);
    const auto sleep = interval_idle_sleep_;
    close_cv_.wait_for(lock, sleep, [&] {
      return isTerminated_.load(std::memory_order_acquire) ||
             wakes_.load(std::memory_order_relaxed) != wakes;
    });
    rec.idletime += sleep;
  }
  rec.state = 0;
  if (on_idle_cb_) on_idle_cb_(rec);
}

std::string QueueTask::String() const {
  foundation::JSONBuilder b;
  b.ObjectBegin().AddValues("max_size", max_queue_size_, "remain", Count(), "worknum",
                            WorkerNum());
  if (const int fails = PushFailCnt(); fails > 0) b.Spliter().Add("push_fail_cnt", fails);
  for (const auto& [name, rec] : {std::pair{"pop", monitor_pop_}, std::pair{"push", monitor_push_}}) {
    if (rec) {
      b.Spliter().Add(name, foundation::Sprintf("%d(s) %d", rec->LastSpeed.load(), rec->CurrN.load()));
    }
  }
  b.ObjectEnd();
  return b.String();
}

}  // namespace runtime
