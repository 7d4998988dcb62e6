#include "rtcm/stream_start.h"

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

}  // namespace

bool StreamStart::Near(std::int64_t a, std::int64_t b) const {
  return Apart(a, b, period_) < far_;
}

bool StreamStart::NearInDay(std::int64_t a, std::int64_t b) const {
  constexpr std::int64_t kDayMs = 86400000;
  return Apart(a, b, kDayMs) < far_;
}

bool StreamStart::AddTimeOfDay(std::int64_t ms) {
  run_of_.push_back(-1);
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
    return Known();
  }
  // The latest run it agrees with: a stray between two messages of the stream leaves the
  // stream's run where it was.
  int r = static_cast<int>(runs_.size()) - 1;
  while (r >= 0 && !Near(runs_[static_cast<std::size_t>(r)].last, *ms)) --r;
  if (r < 0) {
    runs_.push_back({*ms, 1, 0});
    r = static_cast<int>(runs_.size()) - 1;
  }
  Run& run = runs_[static_cast<std::size_t>(r)];
  if (run.last != *ms) ++run.epochs;
  run.last = *ms;
  ++run.msgs;
  run_of_.push_back(r);
  if (stream_ == kNone && run.epochs >= kStreamEpochs) stream_ = r;
  return Known();
}

std::vector<bool> StreamStart::Members() const {
  int best = stream_;
  if (stream_ == kUndated) {
    // Dated frames ahead of a stream without dates: one of its own only where the stream has
    // no longer dated run to be placed by.
    best = kNone;
    bool longer = false;
    for (const Run& run : runs_) longer = longer || run.msgs > kStrayFrames;
    for (std::size_t r = 0; r < runs_.size() && !longer && best == kNone; ++r) {
      if (NearInDay(runs_[r].last, *undated_last_)) best = static_cast<int>(r);
    }
  } else if (best < 0 && !runs_.empty()) {
    best = 0;
    for (std::size_t r = 1; r < runs_.size(); ++r) {
      const Run& a = runs_[r];
      const Run& b = runs_[static_cast<std::size_t>(best)];
      if (a.epochs > b.epochs || (a.epochs == b.epochs && a.msgs > b.msgs)) {
        best = static_cast<int>(r);
      }
    }
  }
  std::vector<bool> out;
  out.reserve(run_of_.size());
  for (const int r : run_of_) {
    out.push_back(r < 0 || r == best || runs_[static_cast<std::size_t>(r)].msgs > kStrayFrames);
  }
  return out;
}

void StreamStart::Clear() {
  run_of_.clear();
  runs_.clear();
  stream_ = kNone;
  undated_last_.reset();
  undated_epochs_ = 0;
}

}  // namespace rtcm
