#include "runtime/time_wheel.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "foundation/error.h"
#include "foundation/gofmt.h"
#include "runtime/fault.h"

namespace runtime {
namespace {

using foundation::Duration;
using foundation::Sprintf;
using foundation::Time;

constexpr Duration kDefaultRoll = std::chrono::milliseconds(100);
constexpr Duration kSecond = std::chrono::seconds(1);

void WriteStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

class SystemClock final : public WheelClock {
 public:
  Time Now() const override { return foundation::Now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 const Time& deadline, const std::function<bool()>& ready) override {
    // Waiting on the steady clock keeps a wall-clock step from stretching one wait; the
    // deadline is checked against the wall clock again by the caller.
    const Duration left = deadline.Sub(foundation::Now());
    if (left <= Duration::zero()) return ready();
    return cv.wait_until(lock, std::chrono::steady_clock::now() + left, ready);
  }
};

}  // namespace

WheelClock& SystemWheelClock() {
  static SystemClock clock;
  return clock;
}

// --- Task record ------------------------------------------------------------------------------

void TWTaskRec::DoTask() {
  GuardedCall([this] {
    if (breakflag.load(std::memory_order_acquire) == 1) return;
    if (auto* once = std::get_if<VoidFunc>(&cb)) {
      if (*once) (*once)();
    } else if (auto* periodic = std::get_if<BoolFunc>(&cb)) {
      if (*periodic && !(*periodic)()) breakflag.store(1, std::memory_order_release);
    }
  });
}

void Func_ExecTask_ASync(const TWTaskPtr& task) {
  StartGuardedTask([task] { task->DoTask(); });
}

void Func_ExecTask_GroupSync(const TWTaskPtr& task) {
  auto posted = DefaultWorkers().PostTaskFunc(task->id, [task] { task->DoTask(); });
  if (!posted) {
    WriteStderr(Sprintf("[%s]投递异步任务到组[%p]出现异常:%s, 任务未被执行!\n",
                        foundation::NowString(), task->id, posted.error().text));
  }
}

// --- Support functions ------------------------------------------------------------------------

Time NextTime(const Time& start, const Time& now, Duration interval) {
  if (now.Equal(start)) return start.Add(interval);
  const Duration gap = now.Sub(start);
  std::int64_t k = gap.count() / interval.count();
  if (gap.count() % interval.count() > 0) ++k;
  return start.Add(interval * k);
}

std::pair<std::int64_t, std::int64_t> CalcuTWSlot(std::int64_t current, std::int64_t slot_num,
                                                  const Time& now, const Time& due,
                                                  Duration rollt) {
  if (due.Before(now)) {
    throw foundation::Fault(Sprintf("next_t(%s) must after now time(%s)",
                                    foundation::DateTimeString3(due),
                                    foundation::DateTimeString3(now)));
  }
  std::int64_t ticks = due.Sub(now).count() / rollt.count();
  if (ticks < 1) ticks = 1;
  const std::int64_t idx = (current + ticks) % slot_num;
  const std::int64_t turns = ticks / slot_num;
  if (idx < 0) {
    throw foundation::Fault(Sprintf("idx:%d, n:%d, now:%s, next_t:%s, roll_t:%s", idx, turns,
                                    foundation::DateTimeString3(now),
                                    foundation::DateTimeString3(due),
                                    foundation::DurationStr(rollt)));
  }
  return {idx, turns};
}

// --- Wheel: construction and the caller's side -------------------------------------------------

TimeWheel::TimeWheel(Duration rollt, WheelClock& clock)
    : clock_(clock),
      rollt_(rollt > Duration::zero() ? rollt : kDefaultRoll),
      tick_base_(clock.Now()),
      next_tick_(tick_base_.Add(rollt_)),
      slots_(kSlotNum),
      exec_task_cb_(Func_ExecTask_ASync) {}

TimeWheel::~TimeWheel() {
  Stop();
  if (loop_thread_.joinable()) loop_thread_.join();
}

void TimeWheel::ConfigExecTaskFunc(ExecTaskFunc run) { exec_task_cb_ = std::move(run); }

void TimeWheel::StartLoop() {
  {
    std::lock_guard lock(mu_);
    loop_running_ = true;
  }
  activeflag_.store(1, std::memory_order_release);
  loop_thread_ = std::thread([this] { Start(); });
}

void TimeWheel::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!loop_running_) return;  // nothing would ever take the command
  }
  innerPushCmd(std::monostate{});
}

void TimeWheel::WaitFor() {
  std::unique_lock lock(mu_);
  caller_cv_.wait(lock, [this] { return !loop_running_; });
}

void TimeWheel::innerPushCmd(Command cmd) {
  const bool stop = std::holds_alternative<std::monostate>(cmd);
  std::unique_lock lock(mu_);
  caller_cv_.wait(lock, [this] { return !pending_.has_value(); });
  pending_ = std::move(cmd);
  const std::uint64_t seq = ++put_seq_;
  loop_cv_.notify_all();
  // Beyond the hand-over, a call also waits for its command to be carried out (placing is a
  // few steps), so that a task is in its slot, or gone, when the call returns.
  caller_cv_.wait(lock, [this, seq, stop] {
    return stop ? taken_seq_ >= seq : done_seq_ >= seq || (taken_seq_ >= seq && !loop_running_);
  });
}

namespace {
std::uint32_t NextHandle(std::atomic<std::uint32_t>& counter) {
  std::uint32_t h = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  if (h == 0) h = counter.fetch_add(1, std::memory_order_relaxed) + 1;  // 0 means refused
  return h;
}
}  // namespace

std::uint32_t TimeWheel::AddTaskInterval(const GroupKey& id, TWTaskRec::BoolFunc cb,
                                         Duration interval, const Time& start) {
  if (interval < rollt_) {
    WriteStderr(Sprintf("interval must be > roll time[%s]", foundation::DurationStr(rollt_)));
    return 0;
  }
  const std::uint32_t h = NextHandle(handlecnt_);
  innerPushCmd(CmdInterval{h, id, std::move(cb), interval, start});
  return h;
}

std::uint32_t TimeWheel::AddTaskAfterInterval(const GroupKey& id, Duration delay,
                                              Duration interval, TWTaskRec::BoolFunc cb) {
  if (interval < rollt_) {
    WriteStderr(Sprintf("interval must be > roll time[%s]", foundation::DurationStr(rollt_)));
    return 0;
  }
  const std::uint32_t h = NextHandle(handlecnt_);
  innerPushCmd(CmdInterval{h, id, std::move(cb), interval, delay});
  return h;
}

std::uint32_t TimeWheel::AddTaskFixedInterval(const GroupKey& id, Duration interval,
                                              TWTaskRec::BoolFunc cb) {
  if (interval < kSecond || interval < rollt_) {
    WriteStderr(Sprintf("interval must be > roll time[%s] and a second",
                        foundation::DurationStr(rollt_)));
    return 0;
  }
  const std::uint32_t h = NextHandle(handlecnt_);
  innerPushCmd(CmdFixed{h, id, std::move(cb), interval});
  return h;
}

std::uint32_t TimeWheel::AddTaskNextTime(const GroupKey& id, const Time& due,
                                         TWTaskRec::VoidFunc cb) {
  const std::uint32_t h = NextHandle(handlecnt_);
  innerPushCmd(CmdOnce{h, id, std::move(cb), due});
  return h;
}

void TimeWheel::RemoveByIDAndWait(const GroupKey& id) { innerPushCmd(CmdRemoveID{id}); }

void TimeWheel::RemoveByHandleAndWait(std::uint32_t handle) {
  innerPushCmd(CmdRemoveHandle{handle});
}

// --- Wheel: the loop --------------------------------------------------------------------------

void TimeWheel::Start() {
  {
    std::lock_guard lock(mu_);
    loop_running_ = true;
  }
  activeflag_.store(1, std::memory_order_release);
  WaitForStartOfNextSecond();

  std::unique_lock lock(mu_);
  bool served_tick = false;
  for (;;) {
    const Time now = clock_.Now();
    if (next_tick_.Sub(now) > rollt_) {
      // The wall clock was set back: tick on from here instead of waiting for the old phase.
      tick_base_ = now;
      next_tick_ = now.Add(rollt_);
    }
    // A tick and a command both ready: after a tick the command goes first, so that a
    // loop slowed by heavy ticks still takes its commands.
    if (TickDue(now) && !(served_tick && pending_.has_value())) {
      // The ticker holds one tick; those that fell due while it was full are lost.
      const std::int64_t k = now.Sub(tick_base_).count() / rollt_.count() + 1;
      next_tick_ = tick_base_.Add(rollt_ * k);
      lock.unlock();
      TickStep();
      lock.lock();
      served_tick = true;
      continue;
    }
    served_tick = false;
    if (pending_.has_value()) {
      Command cmd = std::move(*pending_);
      pending_.reset();
      ++taken_seq_;
      caller_cv_.notify_all();
      if (std::holds_alternative<std::monostate>(cmd)) {
        // Counted as carried out too: callers wait for done_seq_ to reach their own number, so
        // a stop left out of it would hang every call made to a loop started again later.
        ++done_seq_;
        break;
      }
      lock.unlock();
      Serve(cmd);
      lock.lock();
      ++done_seq_;
      caller_cv_.notify_all();
      continue;
    }
    clock_.WaitUntil(lock, loop_cv_, next_tick_, [this] { return pending_.has_value(); });
  }
  activeflag_.store(0, std::memory_order_release);
  loop_running_ = false;
  caller_cv_.notify_all();
}

bool TimeWheel::TickDue(const Time& now) const { return !now.Before(next_tick_); }

void TimeWheel::WaitForStartOfNextSecond() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Computed afresh each round, so that a clock set back meanwhile is not waited out.
    const Time target = foundation::FixintervalOffsetTime(clock_.Now(), kSecond, 1);
    clock_.WaitUntil(lock, loop_cv_, target, [] { return false; });
    if (!clock_.Now().Before(target)) return;
  }
}

void TimeWheel::Serve(Command& cmd) {
  const Time now = clock_.Now();
  if (auto* once = std::get_if<CmdOnce>(&cmd)) {
    auto task = std::make_shared<TWTaskRec>();
    task->handle = once->handle;
    task->id = std::move(once->id);
    task->cb = std::move(once->cb);
    Place(task, once->due);
  } else if (auto* periodic = std::get_if<CmdInterval>(&cmd)) {
    auto task = std::make_shared<TWTaskRec>();
    task->handle = periodic->handle;
    task->id = std::move(periodic->id);
    task->cb = std::move(periodic->cb);
    const Duration interval = periodic->interval;
    TWTaskRec* self = task.get();
    task->aftercall = [this, self, interval] {
      if (activeflag_.load(std::memory_order_acquire) == 1 &&
          self->breakflag.load(std::memory_order_acquire) == 0) {
        PlaceRunning(clock_.Now().Add(interval));
      }
    };
    Time due;
    if (auto* delay = std::get_if<Duration>(&periodic->start)) {
      due = now.Add(rollt_).Add(*delay);
    } else {
      const Time& start = std::get<Time>(periodic->start);
      if (foundation::TimeIsUnixZero(start)) {
        due = now.Add(interval);
      } else if (start.After(now)) {
        due = start;
      } else {
        due = NextTime(start, now, interval);
      }
    }
    Place(task, due);
  } else if (auto* fixed = std::get_if<CmdFixed>(&cmd)) {
    auto task = std::make_shared<TWTaskRec>();
    task->handle = fixed->handle;
    task->id = std::move(fixed->id);
    task->cb = std::move(fixed->cb);
    const Duration interval = fixed->interval;
    TWTaskRec* self = task.get();
    task->aftercall = [this, self, interval] {
      if (activeflag_.load(std::memory_order_acquire) == 1 &&
          self->breakflag.load(std::memory_order_acquire) == 0) {
        // Measured from at least a second ahead, so a run that fell a little before its
        // multiple is not followed by a second run in the same interval.
        const Time base = clock_.Now().Add(rollt_ >= kSecond ? rollt_ : kSecond);
        PlaceRunning(foundation::FixintervalOffsetTime(base, interval, 1));
      }
    };
    Place(task, foundation::FixintervalOffsetTime(now.Add(rollt_), interval, 1));
  } else if (auto* by_id = std::get_if<CmdRemoveID>(&cmd)) {
    RemoveIf([&](const TWTaskRec& t) { return t.id == by_id->id; });
  } else if (auto* by_handle = std::get_if<CmdRemoveHandle>(&cmd)) {
    RemoveIf([&](const TWTaskRec& t) { return t.handle == by_handle->handle; });
  }
}

void TimeWheel::RemoveIf(const std::function<bool(const TWTaskRec&)>& match) {
  for (Slot& slot : slots_) {
    const std::size_t removed = slot.remove_if([&](const TWTaskPtr& t) { return match(*t); });
    task_count_.fetch_sub(removed, std::memory_order_relaxed);
  }
}

void TimeWheel::TickStep() {
  slotIdx_ = static_cast<std::uint16_t>((slotIdx_ + 1) % kSlotNum);
  Slot& slot = slots_[slotIdx_];
  // A re-arm may append to this very slot while it is walked (a delay of whole turns); the
  // walk reaches such tasks too, which is what makes their count of turns come out right.
  walking_ = true;
  auto prev = slot.end();  // end() stands for "before the first"
  auto it = slot.begin();
  while (it != slot.end()) {
    TWTaskRec& task = **it;
    if (task.n > 0) {
      --task.n;
      prev = it++;
      continue;
    }
    running_.splice(running_.end(), slot, it);
    task_count_.fetch_sub(1, std::memory_order_relaxed);
    RunStep(std::prev(running_.end()));
    it = prev == slot.end() ? slot.begin() : std::next(prev);
  }
  walking_ = false;
}

void TimeWheel::RunStep(Slot::iterator node) {
  const TWTaskPtr task = *node;
  if (exec_task_cb_) {
    exec_task_cb_(task);
  } else {
    Func_ExecTask_ASync(task);
  }
  rearm_node_ = node;
  task->doAfterCall();
  if (rearm_node_) {
    running_.erase(*rearm_node_);
    rearm_node_.reset();
  }
}

void TimeWheel::PlaceRunning(Time due) {
  if (!rearm_node_) return;
  const Slot::iterator node = *rearm_node_;
  rearm_node_.reset();
  if (!PlaceInto(running_, node, due)) running_.erase(node);
}

void TimeWheel::Place(const TWTaskPtr& task, Time due) {
  Slot fresh;
  fresh.push_back(task);
  PlaceInto(fresh, fresh.begin(), due);
}

bool TimeWheel::PlaceInto(Slot& from, Slot::iterator node, Time due) {
  std::int64_t idx = 0;
  std::int64_t turns = 0;
  try {
    const Time now = clock_.Now();
    if (!due.After(now)) {
      const Time next = NextTime(now, now, rollt_);
      WriteStderr(
          Sprintf("[时间轮]插入任务时间(%s)比当前时(%s)间更早, 自动往后到下一个时间点触发(%s)\r\n",
                  foundation::DateTimeString3(due), foundation::DateTimeString3(now),
                  foundation::DateTimeString3(next)));
      due = next;
    }
    std::tie(idx, turns) = CalcuTWSlot(slotIdx_, kSlotNum, now, due, rollt_);
    // A whole number of turns lands in the current slot. Placed from the walk of that slot
    // (a re-arm), the same walk counts the first turn off at once; placed at any other time,
    // the slot's next visit is one turn away already, so counting that turn again would run
    // the task a whole turn late.
    if (idx == slotIdx_ && !walking_ && turns > 0) --turns;
    TWTaskRec& task = **node;
    task.n = turns;
    task.info_idx = idx;
    Slot& slot = slots_[static_cast<std::size_t>(idx)];
    slot.splice(slot.end(), from, node);
    task_count_.fetch_add(1, std::memory_order_relaxed);
    return true;
  } catch (const std::exception& e) {
    const std::string text = Sprintf("[TimeWheel-insertTask]idx:%d, nc:%d, err:%v\n", idx, turns,
                                     std::string_view(e.what()));
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return false;
  }
}

// --- The process-wide wheel -------------------------------------------------------------------

TimeWheel& DefaultTimeWheel() {
  // Made on first use and never destroyed: its loop and its runs on DefaultWorkers go on
  // until the process ends, so no exit-time destructor may pull the wheel from under them.
  static TimeWheel* const wheel = [] {
    auto* w = new TimeWheel(kDefaultRoll);
    w->ConfigExecTaskFunc(Func_ExecTask_GroupSync);
    w->StartLoop();
    return w;
  }();
  return *wheel;
}

std::uint32_t AddTaskInterval(const GroupKey& id, TWTaskRec::BoolFunc cb, Duration interval,
                              const Time& start) {
  return DefaultTimeWheel().AddTaskInterval(id, std::move(cb), interval, start);
}

std::uint32_t AddTaskAfterInterval(const GroupKey& id, Duration delay, Duration interval,
                                   TWTaskRec::BoolFunc cb) {
  return DefaultTimeWheel().AddTaskAfterInterval(id, delay, interval, std::move(cb));
}

std::uint32_t AddTaskFxiedInterval(const GroupKey& id, Duration interval, TWTaskRec::BoolFunc cb) {
  return DefaultTimeWheel().AddTaskFixedInterval(id, interval, std::move(cb));
}

void AfterExecute(const GroupKey& id, Duration delay, TWTaskRec::VoidFunc cb) {
  // The due time is read before the command waits for the loop.
  const Time due = foundation::Now().Add(delay);
  DefaultTimeWheel().AddTaskNextTime(id, due, std::move(cb));
}

}  // namespace runtime
