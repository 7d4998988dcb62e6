/*
 * Runs a callback periodically by placing a closure on a time wheel, and builds a wheel that feeds
 * its own worker pool. Each accepted schedule carries a generation number, and at every run the
 * closure compares it with the timer's current one. Reconfiguring or closing therefore only
 * changes that number, and the outdated wheel task ends itself when it next comes due.
 */
#include "runtime/timer_cron.h"

#include <chrono>
#include <cstdio>

#include "foundation/gofmt.h"
#include "foundation/process_numbers.h"

namespace runtime {
namespace {

constexpr foundation::Duration kCronRoll = std::chrono::milliseconds(200);

}  // namespace

// --- Timer ------------------------------------------------------------------------------------

std::shared_ptr<Timer> NewTimer(TimeWheel* wheel) {
  return std::shared_ptr<Timer>(new Timer(wheel));
}

Timer::Timer(TimeWheel* wheel)
    : object_dna_(foundation::NewObjectDNA()),
      task_id_(foundation::Sprintf("timer_%d", object_dna_)),
      wheel_(wheel) {}

Timer::~Timer() { Close(); }

bool Timer::ConfigInterval(foundation::Duration interval, int intervaltype) {
  // Held through the wheel hand-over, which can block, while mu_ is taken only briefly so the
  // getters never wait for the wheel.
  std::lock_guard config(config_mu_);
  {
    std::lock_guard lock(mu_);
    if (interval == interval_ && intervaltype == intervaltype_) return false;
  }
  // The new schedule carries the next generation, which becomes current only once the wheel
  // has accepted it: a refused interval leaves the running schedule alone.
  const std::int32_t next = intervalDNA_.load(std::memory_order_acquire) + 1;
  // A strong pointer here would let the wheel keep the timer alive; with a weak one the schedule
  // ends once the last owner lets go.
  std::weak_ptr<Timer> weak = weak_from_this();
  auto run = [weak, next]() -> bool {
    std::shared_ptr<Timer> self = weak.lock();
    if (!self) return false;
    const std::int32_t current = self->intervalDNA_.load(std::memory_order_acquire);
    // With generation 4 current and next 5, a run that reads 4 skips its turn, 5 calls Run, and 6
    // ends the schedule.
    if (current == next - 1) return true;  // accepted, not yet made current: wait a turn
    if (current != next) return false;     // an older generation ends itself
    self->Run();
    return true;
  };
  TimeWheel& wheel = wheel_ ? *wheel_ : DefaultTimeWheel();
  // Every generation uses the same task id, so on the default wheel old and new runs queue in one
  // worker group.
  const std::uint32_t handle =
      intervaltype == 1 ? wheel.AddTaskFixedInterval(task_id_, interval, std::move(run))
                        : wheel.AddTaskInterval(task_id_, std::move(run), interval, foundation::Time());
  if (handle == 0) return false;
  {
    std::lock_guard lock(mu_);
    interval_ = interval;
    intervaltype_ = intervaltype;
  }
  intervalDNA_.store(next, std::memory_order_release);
  return true;
}

void Timer::Close() { intervalDNA_.fetch_add(1, std::memory_order_acq_rel); }

void Timer::Run() {
  if (!OnTimer) return;
  OnTimer(Tag);
  // Locked only after the callback returns, so OnTimer may call the getters without deadlock.
  std::lock_guard lock(mu_);
  last_exec_t_ = foundation::Now();
}

foundation::Duration Timer::GetInterval() const {
  std::lock_guard lock(mu_);
  return interval_;
}

int Timer::GetIntervalType() const {
  std::lock_guard lock(mu_);
  return intervaltype_;
}

foundation::Time Timer::LastExecT() const {
  std::lock_guard lock(mu_);
  return last_exec_t_;
}

std::string Timer::TaskStatusInfo() const { return DefaultWorkers().GroupSimpleStatus(task_id_); }

// --- Cron -------------------------------------------------------------------------------------

Cron::Cron() : tw_(kCronRoll) {
  workers_.ConfigMaxWork(8192).ConfigMinWork(2).ConfigChannelMaxQueueSize(8192);
  tw_.ConfigExecTaskFunc([this](const TWTaskPtr& task) {
    // The captured pointer keeps the task record alive until a worker has run it.
    auto posted = workers_.PostTaskFunc(task->id, [task] { task->DoTask(); });
    if (!posted) {
      const std::string text =
          foundation::Sprintf("[%s]投递异步任务到组[%p]出现异常:%s, 任务未被执行!\n",
                              foundation::NowString(), task->id, posted.error().text);
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
    }
  });
  workers_.Start();
  tw_.StartLoop();
}

Cron::~Cron() { Stop(); }

// The loop must be gone before the pool stops, or due tasks would be posted to a pool that refuses
// them. Calling this from one of the pool's own tasks would wait for itself forever.
void Cron::Stop() {
  tw_.Stop();
  tw_.WaitFor();
  workers_.Stop();
}

bool CheckDefaultCron() {
  DefaultCron();
  return true;
}

Cron& DefaultCron() {
  // Never destroyed: its loop and workers run until the process ends.
  static Cron* const cron = new Cron();
  return *cron;
}

}  // namespace runtime
