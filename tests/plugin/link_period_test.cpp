#include "plugin/link_period.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "plugin/inner_ex.h"
#include "plugin/inner_output.h"

namespace plugin {
namespace {

// Keeps the tasks a link schedules so that the test runs them by hand, as the wheel would.
struct FakeWheel {
  struct Task {
    std::string id;
    std::chrono::seconds interval;
    runtime::TWTaskRec::BoolFunc run;
    bool ended = false;
  };
  std::vector<Task> tasks;

  FixedIntervalScheduler Scheduler() {
    return [this](const runtime::GroupKey& id, foundation::Duration interval,
                  runtime::TWTaskRec::BoolFunc run) {
      tasks.push_back({id.String(), std::chrono::duration_cast<std::chrono::seconds>(interval),
                       std::move(run)});
      return static_cast<std::uint32_t>(tasks.size());
    };
  }
  // One run of every task still going, oldest first; a run that answers false ends it.
  void RunAll() {
    for (auto& t : tasks) {
      if (!t.ended && !t.run()) t.ended = true;
    }
  }
};

struct Counts {
  int ticks = 0;
  int starts = 0;
  int stops = 0;
};

foundation::SuperValue Interval(int seconds) {
  auto conf = foundation::NewSVObject();
  conf.SetKeyInt("interval", seconds);
  return conf;
}

// Reconfigurations of the period, each followed by one run of every live task.
TEST(LinkPeriod, ReconfigurationEndsTheOldTaskOnce) {
  struct Step {
    int interval;   // -1: release the link instead
    int scheduled;  // tasks scheduled so far
    int live;       // tasks still going after the run
    Counts total;   // after the run
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case kCases[] = {
      {"1 s then 2 s", {{1, 1, 1, {1, 1, 0}}, {2, 2, 1, {2, 1, 1}}, {2, 2, 1, {3, 1, 1}}}},
      {"5 s then 0", {{5, 1, 1, {1, 1, 0}}, {0, 1, 0, {1, 1, 1}}, {0, 1, 0, {1, 1, 1}}}},
      {"0 then 10 after 5", {{0, 0, 0, {0, 0, 0}}, {5, 1, 1, {1, 1, 0}}, {10, 2, 1, {2, 1, 1}}}},
      {"release", {{3, 1, 1, {1, 1, 0}}, {-1, 1, 0, {1, 1, 1}}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeWheel wheel;
    Counts n;
    InnerEx link;
    link.ConfigScheduler(wheel.Scheduler());
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.interval);
      if (step.interval < 0) {
        link.Release();
      } else {
        (void)link.ReloadTaskConf(
            Interval(step.interval), [&] { ++n.ticks; }, [&] { ++n.starts; }, [&] { ++n.stops; });
      }
      wheel.RunAll();
      EXPECT_EQ(static_cast<int>(wheel.tasks.size()), step.scheduled);
      int live = 0;
      for (const auto& t : wheel.tasks) live += t.ended ? 0 : 1;
      EXPECT_EQ(live, step.live);
      EXPECT_EQ(n.ticks, step.total.ticks);
      EXPECT_EQ(n.starts, step.total.starts);
      EXPECT_EQ(n.stops, step.total.stops);
    }
    const std::string id = "obj_" + std::to_string(link.CheckDNA());
    for (const auto& t : wheel.tasks) EXPECT_EQ(t.id, id);
  }
}

TEST(LinkPeriod, StatusLinkUsesTheSameRule) {
  FakeWheel wheel;
  Counts n;
  InnerOutput out;
  out.ConfigScheduler(wheel.Scheduler());
  const auto tick = [&] { ++n.ticks; };
  const auto start = [&] { ++n.starts; };
  const auto stop = [&] { ++n.stops; };
  (void)out.ReloadConf(Interval(1), tick, start, stop);
  (void)out.ReloadConf(Interval(2), tick, start, stop);
  ASSERT_EQ(wheel.tasks.size(), 2u);
  EXPECT_EQ(wheel.tasks[0].interval, std::chrono::seconds(1));
  EXPECT_EQ(wheel.tasks[1].interval, std::chrono::seconds(2));
  wheel.RunAll();
  wheel.RunAll();
  EXPECT_EQ(n.starts, 1);
  EXPECT_EQ(n.stops, 1);
  EXPECT_EQ(n.ticks, 2);
}

}  // namespace
}  // namespace plugin
