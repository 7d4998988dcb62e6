#pragma once
// Timer: calls a callback every interval, or at wall-clock multiples of it, through a time
// wheel (DefaultTimeWheel() unless another is given). Every change of interval, and Close,
// starts a new generation; a schedule of an older generation ends itself at its next run, so a
// timer can be reconfigured at any time without tracking what the wheel holds. On the default
// wheel the runs of one timer never overlap, old and new generations included.
//
// Cron: a second wheel (200 ms roll) whose due tasks run on a worker pool of its own;
// DefaultCron() is the process-wide one, made on first use.
#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/time_text.h"
#include "runtime/time_wheel.h"
#include "runtime/workers.h"

namespace runtime {

class Timer : public std::enable_shared_from_this<Timer> {
 public:
  // Set OnTimer (and Tag, Name) before the first ConfigInterval; the callback runs on a worker,
  // never twice at once for one timer on the default wheel.
  std::string Name;
  std::any Tag;
  std::function<void(std::any& tag)> OnTimer;

  ~Timer();  // Close()
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // When interval or type (1: at wall-clock multiples of the interval, counted in whole
  // seconds from the Unix epoch; anything else: every interval) differs from the stored one
  // and the wheel accepts it, stores both, starts a new generation and gives true. Unchanged:
  // false. Refused by the wheel (below its roll time, or below a second with type 1): the
  // wheel's text on standard error, the old schedule kept, false.
  bool ConfigInterval(foundation::Duration interval, int intervaltype);
  // Ends the current schedule (a run already started finishes).
  void Close();

  foundation::Duration GetInterval() const;
  int GetIntervalType() const;
  std::uint32_t ObjectDNA() const { return object_dna_; }
  // The id of the timer's wheel task and worker group: "timer_<object_dna>".
  const std::string& TaskID() const { return task_id_; }
  // When OnTimer last returned; the zero time before.
  foundation::Time LastExecT() const;
  // The default pool's one-line status of this timer's group; "NULL" while it has no queue.
  std::string TaskStatusInfo() const;

 private:
  friend std::shared_ptr<Timer> NewTimer(TimeWheel* wheel);
  explicit Timer(TimeWheel* wheel);
  void Run();

  const std::uint32_t object_dna_;
  const std::string task_id_;
  TimeWheel* const wheel_;  // null: DefaultTimeWheel(), looked up when scheduling
  std::atomic<std::int32_t> intervalDNA_{0};
  mutable std::mutex mu_;  // the settings below and LastExecT
  std::mutex config_mu_;   // one reconfiguration at a time
  int intervaltype_ = 0;
  foundation::Duration interval_{0};
  foundation::Time last_exec_t_;
};

// A timer with a new object serial, no interval and no callback. wheel: the wheel to schedule
// on (it must outlive the timer's schedules); null for DefaultTimeWheel().
std::shared_ptr<Timer> NewTimer(TimeWheel* wheel = nullptr);

class Cron {
 public:
  // Makes and starts the pool (2 to 8192 workers, 8192 waiting runs per id) and the wheel's
  // loop (serving from the next whole second on).
  Cron();
  ~Cron();  // Stop()
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  TimeWheel& Wheel() { return tw_; }
  MultiGroupTask& Workers() { return workers_; }
  std::string StatusString() const { return workers_.StatusString(); }
  // Ends the wheel's loop, then stops the pool.
  void Stop();

 private:
  MultiGroupTask workers_;  // declared first: outlives the wheel that posts to it
  TimeWheel tw_;
};

// Makes DefaultCron when it does not exist; whether it exists then.
bool CheckDefaultCron();
// The process-wide cron, never stopped.
Cron& DefaultCron();

}  // namespace runtime
