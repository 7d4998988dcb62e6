#pragma once
// TimeWheel: a hashed timing wheel of 1024 slots that runs periodic, wall-clock-aligned and
// one-shot tasks under ids of the caller's choice. One loop task owns the slots: it advances
// one slot per roll time and takes scheduling commands through an unbuffered hand-over (a
// scheduling call returns once the loop has taken and carried out its command), so the slots
// need no lock.
// Due tasks go to the wheel's run mode; the loop never waits for a callback.
//
// DefaultTimeWheel() is the process-wide wheel (100 ms roll), made by the first scheduling
// call and never stopped; it hands every run to DefaultWorkers() under the task's id, so the
// runs of one id never overlap and keep their order. Nothing that runs on a wheel's loop may
// schedule on that same wheel.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/time_text.h"
#include "runtime/workers.h"

namespace runtime {

// The wheel's source of time and of waiting. The system clock serves in production; tests
// inject a clock they move by hand, which also wakes the waits it governs.
class WheelClock {
 public:
  virtual ~WheelClock() = default;
  virtual foundation::Time Now() const = 0;
  // Called with `lock` held on the mutex that `cv` waits with: waits until ready() holds or
  // this clock has reached deadline, and gives ready(). ready() is evaluated under the lock.
  // May return before the deadline (the clock was set, say): callers check the time again.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         const foundation::Time& deadline,
                         const std::function<bool()>& ready) = 0;
};

// The system's wall clock; one process-wide instance, safe from any thread.
WheelClock& SystemWheelClock();

// One scheduled task. Shared between the loop, which places and counts it down, and the task
// that runs it; only breakflag is touched by both.
struct TWTaskRec {
  using VoidFunc = std::function<void()>;
  using BoolFunc = std::function<bool()>;

  std::uint32_t handle = 0;
  GroupKey id;
  std::int64_t n = 0;                                     // whole turns still to wait
  std::variant<std::monostate, VoidFunc, BoolFunc> cb;  // none: nothing is called
  std::function<void()> aftercall;                       // re-arm of a periodic task, on the loop
  std::int64_t info_idx = 0;                             // slot it was last placed in
  std::atomic<int> breakflag{0};                         // 1 once a BoolFunc returned false

  // Runs the callback unless breakflag is 1; a BoolFunc returning false sets breakflag.
  // While fault capture is on, a fault is dumped and the task stays scheduled.
  void DoTask();
  void doAfterCall() {
    if (aftercall) aftercall();
  }
  std::string String() const { return id.String(); }
};

using TWTaskPtr = std::shared_ptr<TWTaskRec>;

// A run mode: receives each due task on the loop and must not block.
using ExecTaskFunc = std::function<void(const TWTaskPtr&)>;

// Run modes. ASync: DoTask on a new guarded thread per run. GroupSync: DoTask posted to
// DefaultWorkers() under the task's id; a refused post loses that run only.
void Func_ExecTask_ASync(const TWTaskPtr& task);
void Func_ExecTask_GroupSync(const TWTaskPtr& task);

class TimeWheel {
 public:
  static constexpr std::uint16_t kSlotNum = 1024;

  // A roll time of 0 or less becomes 100 ms. The ticker runs from here on; the loop does not
  // (call Start on a task of its own). The clock must outlive the wheel.
  explicit TimeWheel(foundation::Duration rollt, WheelClock& clock = SystemWheelClock());
  // Ends a running loop (the empty command) and waits for it.
  ~TimeWheel();
  TimeWheel(const TimeWheel&) = delete;
  TimeWheel& operator=(const TimeWheel&) = delete;

  // Sets the run mode (Func_ExecTask_ASync by default). Before Start.
  void ConfigExecTaskFunc(ExecTaskFunc run);

  // Runs the loop on the calling task: waits for the next whole second, then serves ticks
  // and commands until Stop.
  void Start();
  // Runs Start on a new thread of the wheel's own, joined by the destructor.
  void StartLoop();
  // Sends the empty command: the loop ends after taking it. Returns once taken; at once when
  // no loop runs.
  void Stop();
  // Waits until no loop runs.
  void WaitFor();

  // Periodic task: first at start (the zero time or any time up to the Unix epoch: one
  // interval from now; a past time: the next point of the grid start + k * interval), then
  // one interval after each run is handed over. Handle, or 0 when the interval is below the
  // roll time ("interval must be > roll time[<roll>]" on standard error).
  std::uint32_t AddTaskInterval(const GroupKey& id, TWTaskRec::BoolFunc cb,
                                foundation::Duration interval, const foundation::Time& start);
  // Periodic task whose first run comes one roll time plus delay from now. 0 when refused.
  std::uint32_t AddTaskAfterInterval(const GroupKey& id, foundation::Duration delay,
                                     foundation::Duration interval, TWTaskRec::BoolFunc cb);
  // Task at the multiples of interval (whole seconds counted from the Unix epoch), never
  // twice within one interval. 0 when the interval is below one second or the roll time
  // ("interval must be > roll time[<roll>] and a second").
  std::uint32_t AddTaskFixedInterval(const GroupKey& id, foundation::Duration interval,
                                     TWTaskRec::BoolFunc cb);
  // One run at due (a due time not after now runs on the next tick, with a notice).
  std::uint32_t AddTaskNextTime(const GroupKey& id, const foundation::Time& due,
                                TWTaskRec::VoidFunc cb);
  // Remove every task of the id / the handle and return once the loop has done so. A run
  // already handed over is not recalled.
  void RemoveByIDAndWait(const GroupKey& id);
  void RemoveByHandleAndWait(std::uint32_t handle);

  foundation::Duration RollTime() const { return rollt_; }
  bool Active() const { return activeflag_.load(std::memory_order_acquire) == 1; }
  // Tasks placed in the slots now (runs handed over and not re-armed are not counted).
  std::size_t TaskCount() const { return task_count_.load(std::memory_order_relaxed); }

 private:
  struct CmdOnce {
    std::uint32_t handle;
    GroupKey id;
    TWTaskRec::VoidFunc cb;
    foundation::Time due;
  };
  struct CmdInterval {
    std::uint32_t handle;
    GroupKey id;
    TWTaskRec::BoolFunc cb;
    foundation::Duration interval;
    std::variant<foundation::Time, foundation::Duration> start;  // a time, or a delay
  };
  struct CmdFixed {
    std::uint32_t handle;
    GroupKey id;
    TWTaskRec::BoolFunc cb;
    foundation::Duration interval;
  };
  struct CmdRemoveID {
    GroupKey id;
  };
  struct CmdRemoveHandle {
    std::uint32_t handle;
  };
  // monostate is the empty command that ends the loop.
  using Command =
      std::variant<std::monostate, CmdOnce, CmdInterval, CmdFixed, CmdRemoveID, CmdRemoveHandle>;
  using Slot = std::list<TWTaskPtr>;

  // Caller side: hands cmd to the loop and returns once it has been carried out (the empty
  // command: once taken).
  void innerPushCmd(Command cmd);
  // Loop side.
  void WaitForStartOfNextSecond();
  void Serve(Command& cmd);
  void TickStep();
  void RunStep(Slot::iterator node);
  // Places a task at due (a new list node), or, from a re-arm, the node of the run being
  // handed over (moved, no allocation).
  void Place(const TWTaskPtr& task, foundation::Time due);
  void PlaceRunning(foundation::Time due);
  bool PlaceInto(Slot& from, Slot::iterator node, foundation::Time due);
  void RemoveIf(const std::function<bool(const TWTaskRec&)>& match);
  bool TickDue(const foundation::Time& now) const;

  WheelClock& clock_;
  const foundation::Duration rollt_;
  foundation::Time tick_base_;  // the ticker fires at tick_base_ + k * rollt_; loop only
  foundation::Time next_tick_;  // the next tick the ticker will hold; loop only
  std::vector<Slot> slots_;
  std::uint16_t slotIdx_ = 0;
  bool walking_ = false;  // the tick step is walking slots_[slotIdx_]
  Slot running_;  // nodes of tasks being handed over, kept for their re-arm
  std::optional<Slot::iterator> rearm_node_;  // the node of the run being handed over
  ExecTaskFunc exec_task_cb_;
  std::atomic<std::uint32_t> handlecnt_{0};
  std::atomic<int> activeflag_{0};
  std::atomic<std::size_t> task_count_{0};

  std::mutex mu_;
  std::condition_variable loop_cv_;    // the loop waits here for a command
  std::condition_variable caller_cv_;  // callers wait here for take, completion, loop end
  std::optional<Command> pending_;
  std::uint64_t put_seq_ = 0;    // commands handed in
  std::uint64_t taken_seq_ = 0;  // commands taken by the loop
  std::uint64_t done_seq_ = 0;   // commands carried out
  bool loop_running_ = false;    // cw
  std::thread loop_thread_;      // set by StartLoop
};

// Support functions.
// start + interval when now equals start; otherwise the first point of the grid
// start + k * interval that is not before now (k rounded up).
foundation::Time NextTime(const foundation::Time& start, const foundation::Time& now,
                          foundation::Duration interval);
// Slot and whole turns for a due time: ticks = (due - now) / roll cut toward zero, at least 1.
// Faults when due lies before now.
std::pair<std::int64_t, std::int64_t> CalcuTWSlot(std::int64_t current, std::int64_t slot_num,
                                                  const foundation::Time& now,
                                                  const foundation::Time& due,
                                                  foundation::Duration rollt);

// The process-wide wheel; made and started by the first call (the loop serves from the next
// whole second on, so that first call may wait up to a second).
TimeWheel& DefaultTimeWheel();

// Scheduling on DefaultTimeWheel(). Each gives the task's handle, 0 when the interval was
// refused (the refusal's text goes to standard error).
std::uint32_t AddTaskInterval(const GroupKey& id, TWTaskRec::BoolFunc cb,
                              foundation::Duration interval, const foundation::Time& start);
std::uint32_t AddTaskAfterInterval(const GroupKey& id, foundation::Duration delay,
                                   foundation::Duration interval, TWTaskRec::BoolFunc cb);
std::uint32_t AddTaskFxiedInterval(const GroupKey& id, foundation::Duration interval,
                                   TWTaskRec::BoolFunc cb);
// One run after delay (measured from the call).
void AfterExecute(const GroupKey& id, foundation::Duration delay, TWTaskRec::VoidFunc cb);

}  // namespace runtime
