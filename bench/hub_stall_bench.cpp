// A healthy subscriber of an asynchronous hub beside many that answered in time and then all
// stall at once, run by hand: how late the healthy one gets each dispatch, by where it
// subscribed among the others (first, in the middle, last).
//
//   hub_stall_bench [--subscribers N] [--runs R] [--stall-ms S] [--dispatches D] [--every-ms E]
//                   [--wait 0|1] [--max-work W]
//
// Each run makes a fresh hub, subscribes N (one healthy, N-1 that sleep S ms a call once the
// stall begins), dispatches three values that all answer in time, then D values every E ms.
// With --wait 1 (the default) the publisher waits for the healthy one's delivery (at most a
// second and a half) before its next dispatch, as a publisher that paces itself on a reader
// does; --wait 0 keeps the pace whatever happens. --max-work sets the hub's most workers (1024
// by default): N-1 calls that each hold a worker for S ms reach a healthy one queued behind more
// of them than that only as the first of them end. Per run and position it prints the healthy
// one's worst delay from the dispatch call to its callback, the dispatch where it came, and
// the pool's workers at the end.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/hub.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  int subscribers = 2000;
  int runs = 5;
  int stall_ms = 1000;
  int dispatches = 15;
  int every_ms = 100;
  bool wait = true;
  int max_work = 0;  // 0: the hub's own
};

// The healthy one's deliveries: when each came.
struct Healthy {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> at;
  bool Reaches(std::size_t n, Clock::duration span) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, span, [&] { return at.size() >= n; });
  }
};

struct Result {
  Clock::duration worst{};
  int worst_at = 0;  // dispatch number, from 1
  int workers = 0;
};

Result RunOnce(const Options& o, int healthy_at) {
  struct Shared {
    std::atomic<bool> stall{false};
    std::atomic<std::int64_t> answered{0};
  };
  auto shared = std::make_shared<Shared>();
  auto healthy = std::make_shared<Healthy>();
  const auto stall = std::chrono::milliseconds(o.stall_ms);
  auto hub = runtime::NewSubscribeCenterASync();
  if (o.max_work > 0) hub->ConfigASyncTaskMaxWorkNum(o.max_work);
  for (int i = 0; i < o.subscribers; ++i) {
    if (i == healthy_at) {
      hub->SubscribeChannel("t", std::string("healthy"),
                            [healthy](const std::any&, const std::string&, const std::any&,
                                      const std::any&, const std::any&, bool&) {
                              std::lock_guard lock(healthy->mu);
                              healthy->at.push_back(Clock::now());
                              healthy->cv.notify_all();
                              return true;
                            });
      continue;
    }
    hub->SubscribeChannel("t", "s-" + std::to_string(i),
                          [shared, stall](const std::any&, const std::string&, const std::any&,
                                          const std::any&, const std::any&, bool&) {
                            if (shared->stall.load()) std::this_thread::sleep_for(stall);
                            shared->answered.fetch_add(1);
                            return true;
                          });
  }
  constexpr int kAnswered = 3;
  for (int d = 1; d <= kAnswered; ++d) {
    hub->DispatchSimple("t", d);
    healthy->Reaches(static_cast<std::size_t>(d), 30s);
    const auto until = Clock::now() + 30s;
    while (shared->answered.load() < static_cast<std::int64_t>(d) * (o.subscribers - 1) &&
           Clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
  }
  shared->stall = true;
  std::vector<Clock::time_point> sent;
  for (int d = 1; d <= o.dispatches; ++d) {
    const auto t0 = Clock::now();
    sent.push_back(t0);
    hub->DispatchSimple("t", kAnswered + d);
    if (o.wait) healthy->Reaches(static_cast<std::size_t>(kAnswered + d), 1500ms);
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(o.every_ms));
  }
  // Every delivery, for the delays of those still on their way.
  healthy->Reaches(static_cast<std::size_t>(kAnswered + o.dispatches), 30s);
  Result r;
  {
    std::lock_guard lock(healthy->mu);
    for (int d = 1; d <= o.dispatches; ++d) {
      const auto i = static_cast<std::size_t>(kAnswered + d - 1);
      const auto delay = i < healthy->at.size()
                             ? healthy->at[i] - sent[static_cast<std::size_t>(d - 1)]
                             : Clock::duration(30s);
      if (delay > r.worst) {
        r.worst = delay;
        r.worst_at = d;
      }
    }
  }
  r.workers = hub->Task().WorkerNum();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (k == "--subscribers") o.subscribers = std::max(2, v);
    else if (k == "--runs") o.runs = std::max(1, v);
    else if (k == "--stall-ms") o.stall_ms = std::max(1, v);
    else if (k == "--dispatches") o.dispatches = std::max(1, v);
    else if (k == "--every-ms") o.every_ms = std::max(1, v);
    else if (k == "--wait") o.wait = v != 0;
    else if (k == "--max-work") o.max_work = std::max(1, v);
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  std::printf("subscribers=%d stall=%d ms dispatches=%d every=%d ms wait=%d max-work=%d\n",
              o.subscribers, o.stall_ms, o.dispatches, o.every_ms, o.wait ? 1 : 0, o.max_work);
  const struct {
    const char* name;
    int at;
  } positions[] = {{"first", 0}, {"middle", o.subscribers / 2}, {"last", o.subscribers - 1}};
  for (const auto& p : positions) {
    int late = 0;
    for (int run = 1; run <= o.runs; ++run) {
      const Result r = RunOnce(o, p.at);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.worst).count();
      if (r.worst >= 1s) ++late;
      std::printf("healthy %-6s run %d: worst delay %lld ms (dispatch %d), workers at the end %d\n",
                  p.name, run, static_cast<long long>(ms), r.worst_at, r.workers);
      std::fflush(stdout);
    }
    std::printf("healthy %-6s: %d of %d runs with a delivery 1 s or more late\n", p.name, late,
                o.runs);
  }
  return 0;
}
