#include "rtcm/stream_start.h"

#include <algorithm>
#include <cstdlib>

namespace rtcm {
namespace {

// More epochs than a stray's one or two.
constexpr int kStreamEpochs = 3;
// Strays come as one frame or two; a run of more is real data, whatever its time.
constexpr std::size_t kStrayFrames = 2;

// How far apart two times are, the shorter way round where they wrap at `period` (none: 0).
std::int64_t Apart(std::int64_t a, std::int64_t b, std::int64_t period) {
  std::int64_t d = std::llabs(a - b);
  if (period > 0) {
    d %= period;
    if (d > period - d) d = period - d;
  }
  return d;
}

// A step of `d` is one of a stream whose shortest is `step`: a receiver stamps its epochs a
// little early or late, and a missing epoch makes a step of two.
bool OneStep(std::int64_t d, std::int64_t step) { return 2 * d < 3 * step; }

// A message at `ms`, not behind the run's latest, joins the run.
void Extend(TimeRun& run, std::int64_t ms, std::int64_t period) {
  ++run.msgs;
  const std::int64_t d = Ahead(run.last, ms, period);
  if (d <= 0) return;
  ++run.epochs;
  run.last = ms;
  run.step = run.step ? std::min(*run.step, d) : d;
  run.step_before = run.last_step;
  run.last_step = d;
}

// Its latest three epochs a step apart.
bool Steady(const TimeRun& run) {
  return run.epochs >= kStreamEpochs && run.step_before && OneStep(*run.step_before, *run.step) &&
         OneStep(*run.last_step, *run.step);
}

// The run of most epochs, then of most messages, then the first; -1 for none.
int Longest(const std::vector<TimeRun>& runs) {
  int best = -1;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const TimeRun& a = runs[r];
    if (best >= 0) {
      const TimeRun& b = runs[static_cast<std::size_t>(best)];
      if (a.epochs < b.epochs || (a.epochs == b.epochs && a.msgs <= b.msgs)) continue;
    }
    best = static_cast<int>(r);
  }
  return best;
}

}  // namespace

std::int64_t Ahead(std::int64_t from, std::int64_t to, std::int64_t period) {
  std::int64_t d = to - from;
  if (period > 0) {
    d %= period;
    if (d < 0) d += period;
    if (d > period / 2) d -= period;
  }
  return d;
}

bool StreamStart::Near(std::int64_t a, std::int64_t b) const {
  return Apart(a, b, period_) < far_;
}

bool StreamStart::NearInDay(std::int64_t a, std::int64_t b) const {
  constexpr std::int64_t kDayMs = 86400000;
  return Apart(a, b, kDayMs) < far_;
}

bool StreamStart::AddTimeOfDay(std::int64_t ms) {
  run_of_.push_back(-1);
  ms_.push_back(0);
  if (!undated_last_ || !NearInDay(*undated_last_, ms)) {
    undated_epochs_ = 1;
  } else if (*undated_last_ != ms) {
    ++undated_epochs_;
  }
  undated_last_ = ms;
  if (stream_ == kNone && undated_epochs_ >= kStreamEpochs) stream_ = kUndated;
  return Known();
}

bool StreamStart::Add(std::optional<std::int64_t> ms) {
  if (!ms) {
    run_of_.push_back(-1);
    ms_.push_back(0);
    return Known();
  }
  // The latest run it agrees with: a stray between two messages of the stream leaves the
  // stream's run where it was.
  // Time goes on in a run: a frame behind its latest is no epoch of it.
  const auto follows = [this, ms](const TimeRun& run) {
    const std::int64_t d = Ahead(run.last, *ms, period_);
    return d >= 0 && d < far_;
  };
  int r = static_cast<int>(runs_.size()) - 1;
  while (r >= 0 && !follows(runs_[static_cast<std::size_t>(r)])) --r;
  if (r < 0) {
    runs_.push_back({*ms, *ms, 1, 1, std::nullopt, std::nullopt, std::nullopt});
    r = static_cast<int>(runs_.size()) - 1;
  } else {
    Extend(runs_[static_cast<std::size_t>(r)], *ms, period_);
  }
  const TimeRun& run = runs_[static_cast<std::size_t>(r)];
  run_of_.push_back(r);
  ms_.push_back(*ms);
  if (stream_ == kNone && Steady(run)) stream_ = r;
  return Known();
}

int StreamStart::Best() const {
  int best = stream_;
  if (stream_ == kUndated) {
    // Dated frames ahead of a stream without dates: one of its own only where the stream has
    // no longer dated run to be placed by.
    best = kNone;
    bool longer = false;
    for (const TimeRun& run : runs_) longer = longer || run.msgs > kStrayFrames;
    for (std::size_t r = 0; r < runs_.size() && !longer && best == kNone; ++r) {
      if (NearInDay(runs_[r].last, *undated_last_)) best = static_cast<int>(r);
    }
  } else if (best < 0) {
    best = Longest(runs_);
  }
  return best;
}

std::optional<std::pair<std::int64_t, std::optional<std::int64_t>>> StreamStart::StreamRun()
    const {
  if (stream_ == kUndated) return std::nullopt;
  const int best = Best();
  if (best < 0) return std::nullopt;
  const TimeRun& run = runs_[static_cast<std::size_t>(best)];
  return std::pair{run.last, run.step};
}

std::vector<bool> StreamStart::Members() const {
  const int best = Best();
  std::vector<bool> out;
  out.reserve(run_of_.size());
  for (std::size_t i = 0; i < run_of_.size(); ++i) {
    const int r = run_of_[i];
    if (r < 0 || r == best) {
      out.push_back(true);
      continue;
    }
    const bool many = runs_[static_cast<std::size_t>(r)].msgs > kStrayFrames;
    if (best < 0) {
      out.push_back(many);
      continue;
    }
    const TimeRun& stream = runs_[static_cast<std::size_t>(best)];
    // At most a step ahead, as the stream's clock takes a frame: another system's next epoch
    // sent before this one's.
    out.push_back(Ahead(stream.last, ms_[i], period_) <= (stream.step ? *stream.step * 3 / 2 : 0) &&
                  (many || Ahead(stream.first, ms_[i], period_) > -far_));
  }
  return out;
}

void StreamStart::Clear() {
  run_of_.clear();
  ms_.clear();
  runs_.clear();
  stream_ = kNone;
  undated_last_.reset();
  undated_epochs_ = 0;
}

namespace {

// Within this many of its own steps a time agrees with the stream, and always within this span
// (a stream whose epochs come a second apart also has gaps of a few seconds, and a caster
// replays its last seconds on reconnect).
constexpr std::int64_t kStepsAllowed = 10;
constexpr std::int64_t kMinAllowMs = 60000;
// A hold longer than this is judged as it stands.
constexpr std::size_t kMaxHeld = 1024;

}  // namespace

std::int64_t StreamClock::Allow(const std::optional<std::int64_t>& step) const {
  if (!step) return far_ - 1;
  return std::min(std::max(kStepsAllowed * *step, kMinAllowMs), far_ - 1);
}

void StreamClock::AddMsg(std::int64_t ms, std::optional<std::int64_t> tod) {
  if (!known_) {
    startMs_.push_back(ms);
    const bool known = tod ? start_.AddTimeOfDay(*tod) : start_.Add(ms);
    if (known || start_.Held() >= kMaxHeld) StartKnown();
    return;
  }
  if (tod && HoldsDated()) {
    held_.push_back({-1, true});
  } else {
    // Behind within the span the cadence allows (a caster replaying its last seconds), or at
    // most one step ahead (a step and a half, for stamps a little early or late): the stream
    // where it was. Further ahead, even by a few steps, the frame waits for the next to tell a
    // stray from the stream gone on (a gap).
    const std::int64_t from_stream = Ahead(stream_.last, ms, period_);
    const std::int64_t ahead = stream_.step ? *stream_.step * 3 / 2 : Allow(stream_.step);
    // A held run at most a step ahead of this frame may be the stream's next epoch come early
    // (one system sending it before another has sent this one), and one this frame has come to
    // that went on by itself is the stream's: only a run the stream has not come near is a
    // stray. A frame of the stream's latest epoch or behind it tells nothing.
    const auto waits = [&] {
      if (from_stream <= 0) return true;
      return std::any_of(runs_.begin(), runs_.end(), [&](const TimeRun& run) {
        const std::int64_t d = Ahead(ms, run.first, period_);
        return d > 0 && d <= ahead;
      });
    };
    if (from_stream >= -Allow(stream_.step) && from_stream <= ahead) {
      if (held_.empty() || !waits()) {
        if (!held_.empty()) Judge(-1, false, ms);
        Extend(stream_, ms, period_);
        decided_.push_back(true);
        return;
      }
      Extend(stream_, ms, period_);
      held_.push_back({-1, false});
    } else {
      // The latest held run it goes on from (forward, within the run's own steps), else a run
      // of its own.
      int r = static_cast<int>(runs_.size()) - 1;
      for (; r >= 0; --r) {
        const TimeRun& run = runs_[static_cast<std::size_t>(r)];
        const std::int64_t d = Ahead(run.last, ms, period_);
        if (d >= 0 && d <= Allow(run.step)) break;
      }
      if (r < 0) {
        runs_.push_back({ms, ms, 1, 1, std::nullopt, std::nullopt, std::nullopt});
        r = static_cast<int>(runs_.size()) - 1;
      } else {
        Extend(runs_[static_cast<std::size_t>(r)], ms, period_);
      }
      held_.push_back({r, tod.has_value()});
      if (runs_[static_cast<std::size_t>(r)].epochs >= kStreamEpochs) {
        // The stream goes on from there.
        Judge(r, false);
        return;
      }
    }
  }
  if (held_.size() < kMaxHeld) return;
  // Too much held to wait on: the run of most epochs, then of most messages, is the stream.
  Judge(Longest(runs_), false);
}

void StreamClock::StartKnown() {
  known_ = true;
  const std::vector<bool> member = start_.Members();
  const auto run = start_.StreamRun();
  start_.Clear();
  bool have = false;
  for (std::size_t i = 0; i < member.size(); ++i) {
    decided_.push_back(member[i]);
    if (!member[i]) continue;
    // A stream without dates is where its latest message was placed.
    stream_ = {startMs_[i], startMs_[i], kStreamEpochs, 1, std::nullopt, std::nullopt, std::nullopt};
    have = true;
  }
  if (run) {
    stream_.last = run->first;
    stream_.step = run->second;
  }
  startMs_.clear();
  if (!have) known_ = false;
}

void StreamClock::Judge(int stream, bool near, std::optional<std::int64_t> reached) {
  const std::int64_t allow = Allow(stream_.step);
  const auto real = [&](int r) {
    if (r < 0) return true;
    const TimeRun& run = runs_[static_cast<std::size_t>(r)];
    return r == stream || run.msgs > kStrayFrames ||
           (near && Ahead(stream_.last, run.first, period_) <= allow) ||
           (reached && run.epochs > 1 && Ahead(*reached, run.first, period_) <= 0);
  };
  // The stream's time is that of the latest real data: the run it goes on from, else the
  // latest of those too long for strays.
  if (stream >= 0) {
    stream_ = runs_[static_cast<std::size_t>(stream)];
  } else {
    for (std::size_t r = 0; r < runs_.size(); ++r) {
      if (real(static_cast<int>(r)) && Ahead(stream_.last, runs_[r].last, period_) > 0) {
        stream_.last = runs_[r].last;
      }
    }
  }
  for (const HeldMsg& h : held_) decided_.push_back(real(h.run));
  held_.clear();
  runs_.clear();
}

void StreamClock::Settle() {
  if (!known_) {
    if (start_.Held() > 0) StartKnown();
    return;
  }
  if (!held_.empty()) Judge(-1, true);
}

void StreamClock::Clear() {
  start_.Clear();
  known_ = false;
  stream_ = {};
  runs_.clear();
  held_.clear();
  startMs_.clear();
  decided_.clear();
}

}  // namespace rtcm
