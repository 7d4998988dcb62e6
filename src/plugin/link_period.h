#pragma once
// The periodic task of a link: a fixed-interval task on the time wheel named "obj_<serial>",
// ended by a generation number that every change of the period raises. A change from one
// period to another adds a new task under the same name; the old one sees the new generation
// at its next run, calls stop and ends, while the new one ticks on.
//
// A period set to 0 or less calls stop at once; the old task then ends without calling it a
// second time, so that start and stop stay paired.
//
// The scheduled runs share only a small state record with the link, so a run after the link
// is gone ends quietly (calling neither tick nor stop). Change is called from the owner's
// configuration task; runs come from the time wheel's tasks.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/time_text.h"
#include "runtime/time_wheel.h"

namespace plugin {

// Puts a fixed-interval task on a wheel: (task id, interval, run) -> handle, 0 when refused.
// Production links use the default time wheel; tests hand in their own to run ticks by hand.
using FixedIntervalScheduler = std::function<std::uint32_t(
    const runtime::GroupKey& id, foundation::Duration interval, runtime::TWTaskRec::BoolFunc)>;
FixedIntervalScheduler DefaultFixedIntervalScheduler();

using LinkFunc = std::function<void()>;

class LinkPeriod {
 public:
  LinkPeriod();
  ~LinkPeriod();  // later runs end without calling tick or stop
  LinkPeriod(const LinkPeriod&) = delete;
  LinkPeriod& operator=(const LinkPeriod&) = delete;

  // Applies a new period in whole seconds. The same period changes nothing. Otherwise raises
  // the generation, calls start when no period ran, and either schedules a task "obj_<serial>"
  // (serial() is asked only then) or, for a period of 0 or less, calls stop.
  void Change(std::int64_t seconds, const std::function<std::uint32_t()>& serial,
              const LinkFunc& tick, const LinkFunc& start, const LinkFunc& stop);
  // Marks the link released: the task calls stop at its next run and ends.
  void Release();

  std::int64_t Interval() const { return interval_; }
  std::int64_t Generation() const;
  void ConfigScheduler(FixedIntervalScheduler scheduler) { scheduler_ = std::move(scheduler); }

 private:
  struct Shared {
    std::atomic<std::int64_t> generation{0};
    std::atomic<bool> released{false};
    std::atomic<bool> gone{false};
    // Tasks of a generation below this one were stopped when the period went to 0 or less.
    std::atomic<std::int64_t> stopped_below{0};
  };

  std::shared_ptr<Shared> shared_;
  std::int64_t interval_ = 0;
  FixedIntervalScheduler scheduler_;
};

}  // namespace plugin
