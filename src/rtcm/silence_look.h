#pragma once
// The look a live plug-in takes at input it holds to be judged (rtcm::StreamClock) once its
// stream has fallen silent: a timer named after the plug-in asks every kSilenceLook whether
// anything is held and only then has the look posted to the data's own task group, after the
// data queued before it, so that it never runs beside them; most looks find nothing held and
// post nothing. The timer holds what it looks at only weakly (a plug-in gone is never kept
// alive by its timer) and is closed at the release, after which nothing is held.
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "runtime/timer_cron.h"
#include "runtime/workers.h"

namespace rtcm {

inline constexpr std::chrono::seconds kSilenceLook{1};

class SilenceLook {
 public:
  // `holds(target)`: whether input is held; `post(target)`: posts the look to the data's group,
  // called only while input is held and the default workers are there. Not yet scheduled.
  template <class T, class Holds, class Post>
  SilenceLook(std::string name, std::weak_ptr<T> target, Holds holds, Post post)
      : timer_(runtime::NewTimer()) {
    timer_->Name = std::move(name);
    timer_->OnTimer = [target = std::move(target), holds = std::move(holds),
                       post = std::move(post)](std::any&) {
      const std::shared_ptr<T> t = target.lock();
      if (!t || !holds(t) || !runtime::checkDefaultWorkers()) return;
      post(t);
    };
  }
  SilenceLook(const SilenceLook&) = delete;
  SilenceLook& operator=(const SilenceLook&) = delete;
  ~SilenceLook() { Close(); }

  // Schedules the looks; outside the caller's locks, as the wheel takes the schedule on its own
  // loop.
  void Start() { (void)timer_->ConfigInterval(kSilenceLook, 0); }
  // No look starts after this (one already started finishes).
  void Close() { timer_->Close(); }

 private:
  std::shared_ptr<runtime::Timer> timer_;
};

}  // namespace rtcm
