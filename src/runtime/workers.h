#pragma once
// MultiGroupTask: an elastic pool of worker threads draining per-key FIFO queues. Tasks of
// one key run one at a time in posting order (a key may be allowed more at once), keys run
// in parallel. Workers are added while tasks pile up and leave after idling; a key's queue
// is released after a spell without work. DefaultWorkers() is the process-wide pool.
// Posting and status calls are safe from any thread, from inside tasks too.
#include <any>
#include <atomic>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/error.h"
#include "runtime/fault.h"

namespace runtime {

// A group key: a text, a whole number or an object address. Two keys are one group when
// kind and value are equal (the unsigned 5 and the signed 5 are two groups).
class GroupKey {
 public:
  GroupKey() : v_(std::string()) {}
  GroupKey(std::string s) : v_(std::move(s)) {}             // NOLINT
  GroupKey(std::string_view s) : v_(std::string(s)) {}      // NOLINT
  GroupKey(const char* s) : v_(std::string(s ? s : "")) {}  // NOLINT
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  GroupKey(T v) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<std::int64_t>(v);
    } else {
      v_ = static_cast<std::uint64_t>(v);
    }
  }
  GroupKey(const void* p) : v_(p) {}  // NOLINT
  template <class T>
  GroupKey(const std::shared_ptr<T>& p) : v_(static_cast<const void*>(p.get())) {}  // NOLINT

  // A key from a value of any type: texts, whole numbers, object addresses (raw or
  // shared pointers to Object or void) and GroupKeys; none for other types.
  static std::optional<GroupKey> FromAny(const std::any& value);

  // The key's value in its general text form: texts as they are, numbers in decimal,
  // addresses as 0x... hex.
  std::string String() const;
  // "string", "int64", "uint64" or "pointer".
  std::string_view TypeName() const;
  std::size_t Hash() const;
  bool operator==(const GroupKey&) const = default;

 private:
  std::variant<std::string, std::int64_t, std::uint64_t, const void*> v_;
};

struct GroupKeyHash {
  std::size_t operator()(const GroupKey& k) const { return k.Hash(); }
};

class MultiGroupTask;

// One task record. Owned by its queue until a worker takes it, then by that worker for the
// Cb call, and let go once Cb returns or the post is refused: for its status text the queue
// keeps only the posting stack and time of the last accepted and last refused record.
struct MultiGroupTaskRec {
  GroupKey groupID;
  std::optional<foundation::Error> err;  // set when the task was taken after a stop
  std::vector<std::any> Args;
  std::function<void()> paramFunc;  // run when Cb is not set (PostTaskFunc)
  std::function<void(MultiGroupTaskRec&)> Cb;
  // Posting stack, kept only with the debug switch on (or on a refused post).
  CallStack callStack;
  std::chrono::system_clock::time_point postTime{};

  const GroupKey& GetGroupID() const { return groupID; }
  // The stop error "[工作停止]请勿执行耗时操作" for tasks run after Stop; none otherwise.
  const std::optional<foundation::Error>& GetError() const { return err; }
  // "[<post time>]<stack text>", or empty when no stack was kept.
  std::string CallStackText() const;
  // Calls Cb (or paramFunc); with fault capture on a fault is dumped and the worker goes on.
  void CallBack();
};

using MultiGroupTaskRecPtr = std::shared_ptr<MultiGroupTaskRec>;

namespace detail {
struct GroupQueue;
}

class MultiGroupTask {
 public:
  // Defaults: queue limit 4096 per key, idle queues released after 60 s, 5 to 1024 workers,
  // one more worker while more than 5 tasks wait. No workers until Start(), and after it
  // only as tasks arrive: a task that finds no free worker starts one, up to the fewest.
  MultiGroupTask();
  ~MultiGroupTask();  // Stop()s and waits for the workers
  MultiGroupTask(const MultiGroupTask&) = delete;
  MultiGroupTask& operator=(const MultiGroupTask&) = delete;

  std::string Id;  // for the owner's use

  // Settings; each returns the pool so calls chain. Set before posting.
  MultiGroupTask& ConfigMaxWork(int n);
  MultiGroupTask& ConfigMinWork(int n);
  MultiGroupTask& ConfigGrowIfTaskPiled(int n);
  MultiGroupTask& ConfigChannelMaxQueueSize(int n);  // for queues made later
  int GetChannelMaxQueueSize() const;
  // Lets a key run up to n tasks at once (0 = no limit, negative = 1); applies to the
  // key's existing queue at once and to queues made later.
  MultiGroupTask& ConfigChannelMaxWorkNum(const GroupKey& key, int n);
  // Idle time before an empty queue is released (seconds; <= 0 never).
  MultiGroupTask& ConfigFreeChannelTimeout(double secs);
  // A worker gives a key back to the ready list after this many records or this long
  // (0: it keeps the key until its queue is empty, the default). With a quantum, a key
  // whose call ran longer than `slow_call` is judged slow, as is a key not yet seen to
  // answer: such keys take turns on all workers but the fewest the pool keeps, which stay
  // for keys that answer in time. Keys not yet seen to answer go ahead of those known to
  // stall, and a few of those workers are kept for them. Owners whose keys are peers that may
  // stall (the hub's subscribers) set it; a key's records still run one at a time and in
  // posting order. With a quantum the pool keeps one thread more than its workers, from its
  // first worker to its stop: it judges the calls under way while keys wait, so keys queued
  // behind calls that all stalled at once get workers even when nothing more is posted.
  MultiGroupTask& ConfigDrainQuantum(int records, std::chrono::nanoseconds time,
                                     std::chrono::nanoseconds slow_call);
  // Most tasks held in all queues together (0: no bound, the default). Once half of it is
  // held, a key holding its even share of that half is refused, so stalled keys cannot fill
  // the bound for those that answer.
  MultiGroupTask& ConfigMaxQueuedTotal(int n);
  int MaxQueuedTotal() const { return max_total_; }
  // On: tasks still queued at a stop are dropped and counted (DropCnt) instead of run.
  MultiGroupTask& ConfigDropOnStop(bool on);
  // Receives records found on a queue just released; unset, they run on the releasing
  // worker instead of being lost.
  std::function<void(MultiGroupTask&, MultiGroupTaskRec&, const foundation::Error&)>
      OnFatalCallBack;
  // Shows signal counts (groups, signals) in StatusString; set by the task-signal layer.
  void SetSignalCounts(std::function<std::pair<int, int>()> counts);

  // Clears the stop flag and lets workers start: one for each task that finds none free,
  // up to the fewest (capped by the most); none before the first task.
  void Start();
  // Refuses new posts; queued tasks still run (marked with the stop error).
  void Terminate();
  // Terminate() and wait until every worker has ended.
  void Stop();
  bool IsTerminated() const { return terminated_.load(std::memory_order_acquire); }

  // Posting. Each returns an error when the task was refused: "[停止工作]不能压入任务"
  // after a stop, "队列[<key>]超过堆积数量[<limit>]！" on a full queue.
  [[nodiscard]] foundation::Status PostTask(const GroupKey& key, MultiGroupTaskRecPtr rec);
  [[nodiscard]] foundation::Status PostTaskFunc(const GroupKey& key, std::function<void()> fn);
  [[nodiscard]] foundation::Status PostTaskArgs(const GroupKey& key,
                                                std::function<void(MultiGroupTaskRec&)> cb,
                                                std::vector<std::any> args);
  [[nodiscard]] foundation::Status PostTaskFuncArgs(
      const GroupKey& key, std::function<void(std::vector<std::any>&)> fn,
      std::vector<std::any> args);
  // Posts fn and waits at most timeout for it to end; false when refused, faulted or late.
  bool WaitForFuncDone(const GroupKey& key, std::chrono::nanoseconds timeout,
                       std::function<void()> fn);

  // Counters.
  int TaskCnt() const { return taskcnt_.load(std::memory_order_relaxed); }
  int WorkerNum() const { return worker_num_.load(std::memory_order_relaxed); }
  // 64 bits: a busy hub posts millions an hour.
  std::int64_t PushCnt() const { return pushcnt_.load(std::memory_order_relaxed); }
  std::int64_t PopCnt() const { return popcnt_.load(std::memory_order_relaxed); }
  std::int64_t PushFailCnt() const { return pushfailcnt_.load(std::memory_order_relaxed); }
  // Tasks dropped at a stop (ConfigDropOnStop).
  std::int64_t DropCnt() const { return dropcnt_.load(std::memory_order_relaxed); }
  // Workers started since the pool was made: a pool that starts threads for tasks that would
  // have found one free within a moment spends its time in thread creation.
  std::int64_t StartedWorkerCnt() const { return started_workers_.load(std::memory_order_relaxed); }
  int ChannelSize() const { return channel_size_.load(std::memory_order_relaxed); }
  int MinWork() const { return min_work_; }
  int MaxWork() const { return max_work_; }

  // Status texts. GroupStatus/GroupSimpleStatus give "NULL" for a key without queue.
  std::string GroupStatus(const GroupKey& key) const;
  std::string GroupSimpleStatus(const GroupKey& key) const;
  std::string StatusString() const;
  std::string Details(bool all) const { return DetailsEx(all, 0); }
  std::string DetailsEx(bool all, int n) const;
  // JSON object of one key's queue ("id", "current-work-n", "max-allow-work-n", "remain",
  // "push-err-n"); "NULL" for a key without queue.
  std::string GroupJSON(const GroupKey& key) const;

  // Runs one clean-up pass now with the given idle time-out: every queue idle for longer
  // is released. Workers do this themselves while idle; exposed for tests and tools.
  void FreeIdleChannels(double timeout_secs);

 private:
  friend struct detail::GroupQueue;
  using QueuePtr = std::shared_ptr<detail::GroupQueue>;

  void Grow();
  // Under ready_mu_: whether a ready queue lacks a free worker while the pool is below the
  // fewest workers it keeps.
  bool NeedsWorkerLocked() const;
  // Under ready_mu_: workers able to take a ready queue now (looking, asleep, or just made).
  int FreeWorkersLocked() const;
  void WorkerLoop();
  QueuePtr FindQueue(const GroupKey& key) const;
  QueuePtr LoadOrCreateQueue(const GroupKey& key);
  void MakeReady(const QueuePtr& q);
  enum class DrainVerdict { kNoCall, kInTime, kSlow };
  // What the pool knows of one worker's current call (ready_mu_ guards the list).
  struct WorkerSlot {
    std::atomic<std::int64_t> call_start_ns{0};  // steady clock; 0 between calls
    bool on_slow_share = false;                  // serving a key judged slow or not yet judged
    bool moved = false;  // on that share since its call ran past the slow mark (slow_busy_)
    detail::GroupQueue* key = nullptr;  // the key it serves
  };
  // Runs the queue's records (all, or one quantum); kSlow when a call ran slow.
  DrainVerdict Drain(const QueuePtr& q, WorkerSlot& slot);
  // Under ready_mu_, with a quantum: whether a ready key needs a worker started for it. A key
  // that may block gets one when none is free; keys that answer in time wait for the workers
  // coming back from their quantum, unless fewer than the pool keeps are not sitting in calls
  // that already ran slow.
  bool QuantumNeedsWorkerLocked();
  // Under ready_mu_, at most a few times per slow mark: a key thought quick whose call has run
  // past the slow mark is judged slow at once and its worker counted on the slow share; the
  // keys then waiting in the quick line wait as newcomers.
  void JudgeStuckCallsLocked();
  // With a quantum, on a thread of its own from the first worker to the stop: while keys wait,
  // judges the calls under way a few times per slow mark and starts the workers the waiting keys
  // need. Posts do both too, but keys that wait behind calls that all stalled at once may see no
  // further post for as long as those calls last.
  void WatchStuckCalls();
  // Under ready_mu_: whether a key waits in any line.
  bool KeysWaitLocked() const;
  // Under ready_mu_: the next queue a worker may take, if any.
  QueuePtr PickLocked();
  // Under ready_mu_: slow keys wait while this many workers already serve slow keys.
  int SlowWorkLimit() const;
  // Of those, the most keys known to stall may hold; the rest stay for newcomers.
  int KnownSlowWorkLimit() const;
  // Under ready_mu_: sets ready_n_ from the ready lists.
  void RecountLocked();
  void IdleStep();
  void ReleaseQueue(const QueuePtr& q);

  std::atomic<bool> terminated_{false};
  std::atomic<bool> started_{false};  // Start() called: tasks may start workers
  std::atomic<int> worker_num_{0};
  std::atomic<int> taskcnt_{0};
  std::atomic<std::int64_t> pushcnt_{0};
  std::atomic<std::int64_t> popcnt_{0};
  std::atomic<std::int64_t> pushfailcnt_{0};
  std::atomic<std::int64_t> dropcnt_{0};
  std::atomic<std::int64_t> started_workers_{0};
  std::atomic<int> free_channel_flag_{0};
  std::atomic<int> channel_size_{0};
  int grow_if_task_num_ = 5;
  int max_work_ = 1024;
  int min_work_ = 5;
  int channel_max_queue_size_ = 4096;
  double free_channel_timeout_secs_ = 60.0;
  int quantum_records_ = 0;  // 0: drain until empty
  std::chrono::nanoseconds quantum_time_{0};
  std::chrono::nanoseconds slow_call_{0};
  int max_total_ = 0;
  bool drop_on_stop_ = false;
  std::chrono::steady_clock::time_point last_free_channel_t_{};

  mutable std::shared_mutex map_mu_;  // guards channels_ and channel_work_limits_
  std::unordered_map<GroupKey, QueuePtr, GroupKeyHash> channels_;
  std::unordered_map<GroupKey, int, GroupKeyHash> channel_work_limits_;

  // Queues that have tasks and room for another worker, in the order they became so.
  std::mutex ready_mu_;
  std::condition_variable ready_cv_;
  std::vector<QueuePtr> ready_;
  std::size_t ready_head_ = 0;
  std::atomic<int> ready_n_{0};       // entries a worker may take now, readable without the lock
  // With a quantum: keys judged slow (or not yet judged) wait here; slow_busy_ workers serve
  // them (both under ready_mu_).
  std::deque<QueuePtr> slow_ready_;
  int slow_busy_ = 0;
  // Keys not yet seen to answer, served ahead of those known to stall (ready_mu_).
  std::deque<QueuePtr> new_ready_;
  int new_busy_ = 0;
  std::atomic<int> idle_waiting_{0};  // workers asleep on ready_cv_
  int searching_ = 0;                 // workers awake and looking for a queue (ready_mu_)
  int starting_ = 0;                  // workers made but not yet looking (ready_mu_)
  std::list<WorkerSlot> worker_slots_;  // ready_mu_
  std::int64_t stuck_judged_ns_ = 0;  // when JudgeStuckCallsLocked last looked (ready_mu_)
  // The watcher of stuck calls (ready_mu_): started, and asleep until keys wait.
  bool watching_ = false;
  bool watch_asleep_ = false;
  std::condition_variable watch_cv_;
  // A stop has refused new posts and every post it let through is ready for a worker
  // (ready_mu_): only then may a worker that finds nothing to do end.
  bool posts_closed_ = false;
  // Held shared by a post from its stop test until its task is ready, exclusively by a stop
  // waiting for those posts.
  std::shared_mutex post_mu_;

  std::mutex close_mu_;
  std::condition_variable close_cv_;
  int running_workers_ = 0;  // closeWg

  std::function<std::pair<int, int>()> signal_counts_;
};

// The process-wide pool (2 to 8192 workers, 8192 waiting tasks per key), made on first
// use and never stopped; like every pool it starts no thread before its first task. checkDefaultWorkers makes it and tells whether it exists;
// DefaultWorkers faults with "DefaultWorkers创建失败!!!" when it cannot be made.
bool checkDefaultWorkers();
MultiGroupTask& DefaultWorkers();

}  // namespace runtime
