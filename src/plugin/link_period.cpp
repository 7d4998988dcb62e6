/*
 * Turns each change of period into a new task and lets the old one end itself. A run captures the
 * shared record and its own generation, never the link, and compares that generation with the
 * current one each time. interval_ is a plain member, so calls to Change must not overlap.
 */
#include "plugin/link_period.h"

#include <chrono>
#include <string>
#include <utility>

namespace plugin {

FixedIntervalScheduler DefaultFixedIntervalScheduler() {
  return [](const runtime::GroupKey& id, foundation::Duration interval,
            runtime::TWTaskRec::BoolFunc run) {
    return runtime::AddTaskFxiedInterval(id, interval, std::move(run));
  };
}

LinkPeriod::LinkPeriod()
    : shared_(std::make_shared<Shared>()), scheduler_(DefaultFixedIntervalScheduler()) {}

LinkPeriod::~LinkPeriod() { shared_->gone.store(true); }

std::int64_t LinkPeriod::Generation() const { return shared_->generation.load(); }

void LinkPeriod::Release() { shared_->released.store(true); }

void LinkPeriod::Change(std::int64_t seconds, const std::function<std::uint32_t()>& serial,
                        const LinkFunc& tick, const LinkFunc& start, const LinkFunc& stop) {
  if (seconds == interval_) return;
  const std::int64_t generation = shared_->generation.fetch_add(1) + 1;
  if (interval_ <= 0 && start) start();
  interval_ = seconds;
  if (seconds <= 0) {
    shared_->stopped_below.store(generation);
    if (stop) stop();
    return;
  }
  const std::string id = "obj_" + std::to_string(serial());
  auto run = [shared = shared_, generation, tick, stop]() -> bool {
    if (shared->gone.load()) return false;
    if (shared->generation.load() != generation || shared->released.load()) {
      // After 5 seconds, then 0, the old run has generation 1 and stopped_below is 2, so stop is
      // not repeated. After 5, then 10, stopped_below is still 0 and the old run calls stop.
      if (stop && generation >= shared->stopped_below.load()) stop();
      return false;
    }
    if (tick) tick();
    return true;
  };
  if (scheduler_) scheduler_(runtime::GroupKey(id), std::chrono::seconds(seconds), std::move(run));
}

}  // namespace plugin
