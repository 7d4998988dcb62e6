#pragma once
// QueueTask: one FIFO of argument lists served by an elastic pool of worker threads. With the
// defaults it has exactly one worker, so lists are handled strictly in push order. Producers
// push from any thread; workers hand each list to the task callback, or, when an interval
// callback is set, call that instead and let it pop lists itself. Idle workers poll (sleep one
// idle sleep per pass); surplus workers leave after more than a second of idle sleep.
// The queue must outlive its workers: Stop (or the destructor) waits for them, and must never
// run on one of them.
#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "runtime/monitor.h"

namespace runtime {

using TaskArgs = std::vector<std::any>;

class QueueTask;

// One worker as the callbacks see it; lives on that worker's thread.
struct WorkerRec {
  QueueTask* owner = nullptr;
  std::chrono::nanoseconds idletime{0};  // idle sleep since this worker last took a list
  std::uint8_t state = 0;                 // 1 while the worker runs, 0 when it leaves
  std::any TagPtr;                        // for the callbacks' own use

  QueueTask& Owner() const { return *owner; }
  std::chrono::nanoseconds IdleTime() const { return idletime; }
  std::uint8_t State() const { return state; }
};

class QueueTask {
 public:
  using queue_cb_event = std::function<void(TaskArgs&)>;
  using WorkCallBack = std::function<void(WorkerRec&, TaskArgs&)>;
  using IdleCallBack = std::function<void(WorkerRec&)>;

  // Limit 1024 lists, one more worker whenever more than one list waits, idle sleep 100 ms,
  // one worker (after Start), no callbacks.
  QueueTask();
  explicit QueueTask(queue_cb_event ontaskcb);
  ~QueueTask();  // Stop()
  QueueTask(const QueueTask&) = delete;
  QueueTask& operator=(const QueueTask&) = delete;

  std::string Id;  // for the owner's use

  // Settings, before Start.
  QueueTask& ConfigTaskCallBackFunc(queue_cb_event cb);
  QueueTask& ConfigWorkCallBackCallBackFunc(WorkCallBack cb);
  QueueTask& ConfigIdleCallBackFunc(IdleCallBack cb);
  QueueTask& ConfigIdleSleepTime(std::chrono::nanoseconds d);  // 0 gives 100 ms
  // The workers call cb once per pass instead of taking lists; sleep is the idle sleep.
  QueueTask& ConfigIntervalCallBack(std::chrono::nanoseconds sleep, std::function<void()> cb);
  QueueTask& ConfigMaxQueueSize(int n);
  QueueTask& ConfigWorkNum(int fewest, int most);
  QueueTask& ConfigMaxNum(int most);
  // Counters raised by one per taken / pushed list; either may be null. They must outlive
  // the queue's use of them.
  void ConfigMonitor(MonitorSpeedNTimeRec* pop, MonitorSpeedNTimeRec* push);

  // Clears the stop flag and starts the fewest workers (each limit of 0 or less counts 1).
  QueueTask& Start();
  // Refuses pushes and waits until every worker has left; queued lists stay for a later Start.
  void Stop();

  // For a started queue: the idle sleep from now on (0 gives 100 ms); sleeping workers wake
  // at once, so a long sleep never delays the new setting.
  void SetIdleSleep(std::chrono::nanoseconds d);

  // Appends one list: "任务已经请求停止！" after Stop, "队列超过堆积数量[<limit>]！" when full.
  [[nodiscard]] foundation::Status Push(TaskArgs args);
  // Takes the head list, if any (for interval callbacks).
  std::optional<TaskArgs> PopTaskArg();
  // Takes up to n lists, calling fn with each and stopping after the first false; gives the
  // number taken.
  int PopTaskArgMaxFunc(int n, const std::function<bool(TaskArgs&)>& fn);

  int Count() const;
  int WorkerNum() const { return worker_num_.load(std::memory_order_acquire); }
  int PushFailCnt() const { return push_fail_cnt_.load(std::memory_order_relaxed); }
  std::chrono::nanoseconds IdleSleepTime() const;
  // {"max_size":..,"remain":..,"worknum":..} plus "push_fail_cnt", "pop", "push" when present.
  std::string String() const;

 private:
  void Grow();
  void WorkerLoop();
  void Work(WorkerRec& rec, bool& counted);
  // True when this worker may leave: worker_num moved down past the fewest.
  bool TryLeave();
  void Left(WorkerRec& rec, bool counted);
  void RaisePop();

  std::atomic<int> worker_num_{0};
  int min_work_cnt_ = 0;
  int max_work_cnt_ = 0;
  std::atomic<int> push_fail_cnt_{0};
  int grow_worker_if_task_num_ = 1;
  std::atomic<bool> isTerminated_{false};
  queue_cb_event ontaskcb_;
  WorkCallBack on_work_task_cb_;
  IdleCallBack on_idle_cb_;
  std::chrono::nanoseconds interval_idle_sleep_{std::chrono::milliseconds(100)};  // close_mu_ once started
  std::function<void()> onIntervalCb_;
  int max_queue_size_ = 1024;
  MonitorSpeedNTimeRec* monitor_pop_ = nullptr;
  MonitorSpeedNTimeRec* monitor_push_ = nullptr;

  mutable std::mutex queue_mu_;
  std::deque<TaskArgs> dataQueue_;

  mutable std::mutex close_mu_;
  std::condition_variable close_cv_;  // Stop waits for running_ == 0; idle sleeps wake on Stop
  int running_ = 0;                   // closeWg
  std::atomic<std::uint64_t> wakes_{0};  // raised by SetIdleSleep under close_mu_: idle sleeps end
};

}  // namespace runtime
