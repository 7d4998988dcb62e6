#pragma once
// The start of a stream of dated messages, where nothing came before to tell a stray from the
// stream. A run of more than two epochs whose times agree (each near the one before it, not
// behind it), its latest three a step apart, is the stream, however far from anything else;
// one or two frames that agree with neither what comes before nor what comes after them are
// strays. Three epochs a step apart, and not merely near each other: a stray among the first
// epochs, ahead of them within the span a stream's gaps may have, would otherwise be taken for
// the stream's time and every real epoch up to it judged late. Taking the first message for the stream would
// give a stray at the start an epoch of its own and let it place the GLONASS times sent
// without their day; so the messages of the start are held until a run is long enough, and
// each is then the stream's or a stray. A message without its own date (a GLONASS time of day)
// goes with the stream wherever it is. A plain record; one task at a time.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace rtcm {

// Times this far apart never agree, whatever a stream's own cadence: longer than the interval
// of any observation data, shorter than a wrong day.
inline constexpr std::int64_t kStreamFarMs = 3600000;

// Messages whose times agree, each going on from the one before it.
struct TimeRun {
  std::int64_t first;  // the time of its first message
  std::int64_t last;   // the time of its latest message
  int epochs;
  std::size_t msgs;
  std::optional<std::int64_t> step;  // the shortest step between its epochs
  // The steps to its latest epoch and to the one before it.
  std::optional<std::int64_t> last_step, step_before;
};

class StreamStart {
 public:
  // Times `far_ms` or more apart do not agree; with `period_ms` non-zero the times wrap at it
  // (a week for times of week).
  StreamStart(std::int64_t far_ms, std::int64_t period_ms) : far_(far_ms), period_(period_ms) {}

  // Notes the next held message: its time, or none for one without its own date. True once a
  // run is long enough to be the stream.
  bool Add(std::optional<std::int64_t> ms);
  // Notes the next held message without its own date by its time of day (on the scale of the
  // dated ones). Such messages go with the stream wherever it is, and a run of them agreeing
  // by time of day long enough is the stream: a stream of GLONASS alone, which has no dated
  // message to show it and would otherwise be judged by its strays.
  bool AddTimeOfDay(std::int64_t ms);
  bool Known() const { return stream_ != kNone; }
  // For each held message in order, whether it is the stream's: those of the run long enough,
  // or, when the start must be judged before one is (the input ended, too much is held), of the
  // run of most epochs, then of most messages, then the first; and those of any other run not
  // ahead of it by more than its step that is of more frames than strays come in (real data is never dropped for its
  // time alone) or lies less than the far span behind it (written before it, it costs nothing
  // of it). When
  // the stream is a run without dates, a dated run of one or two frames is its only where no
  // longer dated run is and it agrees with it by time of day (one message with its date ahead
  // of the others).
  std::vector<bool> Members() const;
  // The run Members() takes for the stream, when one of dated messages: its latest time and the
  // shortest step between its epochs (none for a run of one epoch).
  std::optional<std::pair<std::int64_t, std::optional<std::int64_t>>> StreamRun() const;
  std::size_t Held() const { return run_of_.size(); }
  void Clear();

 private:
  // The run Members() takes for the stream; kNone for none of dated messages.
  int Best() const;
  bool Near(std::int64_t a, std::int64_t b) const;
  bool NearInDay(std::int64_t a, std::int64_t b) const;

  static constexpr int kNone = -1;
  static constexpr int kUndated = -2;  // the stream is the run of messages without their date

  std::int64_t far_;
  std::int64_t period_;
  std::vector<int> run_of_;  // per held message, its run; -1 for one without its date
  std::vector<std::int64_t> ms_;  // per held message, its time (0 for one without its date)
  std::vector<TimeRun> runs_;
  int stream_ = kNone;
  // The latest run of messages without their date, by time of day.
  std::optional<std::int64_t> undated_last_;
  int undated_epochs_ = 0;
};

// How far a time lies from another, forward, the shorter way round where times wrap at
// `period` (none: 0): negative when behind.
std::int64_t Ahead(std::int64_t from, std::int64_t to, std::int64_t period);

// The stream's time from its first frame to its last. A stream's time is what three epochs
// agree on; a frame that disagrees with it is held until epochs after it agree with it (a jump:
// the stream goes on from there, three epochs of it being enough to tell) or with the time
// before it (a stray: dropped). A frame disagrees when it lies behind the stream by more than
// its own cadence allows, or ahead of it by more than one of its steps (a step and a half, for
// stamps a little early or late): taken at once, a stray ahead would be the time every real
// epoch up to it is judged late by, however near. A held frame at most a step ahead of the
// stream's latest frame waits for the stream to come to it (one system may send its next epoch
// before another has sent this one), and is the stream's if it went on by itself. A stray
// thus costs only itself wherever it comes, and a jump or a gap of a missing epoch a couple of
// epochs of delay: the frames after it are held until the third epoch there. Held frames of
// more than two messages (strays come as one frame or two) are real data whatever comes, and so
// are those the input ends on within the span the stream's cadence allows. The start is judged
// as StreamStart judges it, there being no time before it. Messages without their own date
// (GLONASS times of day) are placed by the caller near the stream's time; while a dated frame
// is held they wait with it and are the stream's whatever it turns out to be, to be placed
// again by the message before them. A plain record; one task at a time.
class StreamClock {
 public:
  // Times `far_ms` or more apart never agree; with `period_ms` non-zero the times wrap at it.
  StreamClock(std::int64_t far_ms, std::int64_t period_ms)
      : far_(far_ms), period_(period_ms), start_(far_ms, period_ms) {}

  // The next message, by its time.
  void Add(std::int64_t ms) { AddMsg(ms, std::nullopt); }
  // The next message without its own date: placed at `ms` by the caller, `tod_ms` its time of day.
  void AddUndated(std::int64_t ms, std::int64_t tod_ms) { AddMsg(ms, tod_ms); }

  // What one release dropped: how many strays, and the first of them.
  template <class Msg>
  struct Released {
    std::size_t strays = 0;
    std::optional<Msg> first_stray;
  };
  // Takes the judged messages off the front of `held` (the caller's messages, in the order it
  // added them), oldest first: the stream's go to `take`, the strays are dropped and counted.
  // `take` must not call the clock. Allocates nothing.
  template <class Held, class Take>
  Released<typename Held::value_type> Release(Held& held, Take&& take) {
    Released<typename Held::value_type> out;
    for (const bool member : decided_) {
      typename Held::value_type msg = std::move(held.front());
      held.pop_front();
      if (member) {
        take(msg);
      } else if (out.strays++ == 0) {
        out.first_stray = std::move(msg);
      }
    }
    decided_.clear();
    strays_ += static_cast<std::int64_t>(out.strays);
    return out;
  }
  // How many held messages are judged, to be taken by Release.
  std::size_t Judged() const { return decided_.size(); }
  // Every stray dropped so far.
  std::int64_t Strays() const { return strays_; }
  // The end of input (or a caller that cannot wait): what is held is judged as it stands.
  // Runs of more frames than strays come in are real data, as are those within the span the
  // stream's cadence allows (nothing comes after them to be judged late by them); the rest are
  // strays.
  void Settle();
  bool Known() const { return known_; }
  std::size_t Held() const { return held_.size() + start_.Held(); }
  // The caller placed the stream's latest message anew (one without its date, by the stream's
  // other messages): the stream's time is there.
  void Placed(std::int64_t ms) {
    if (known_) stream_.last = ms;
  }
  // True while the oldest held message is a dated one (a message without its date waits).
  bool HoldsDated() const { return !held_.empty() && !held_.front().undated; }
  void Clear();

 private:
  void AddMsg(std::int64_t ms, std::optional<std::int64_t> tod);
  void StartKnown();
  // The span within which a time behind agrees with a run whose shortest step is `step`.
  std::int64_t Allow(const std::optional<std::int64_t>& step) const;
  // Every held message judged: those of run `stream` (none: -1), those without their date and
  // those of runs of more frames than strays come in are the stream's, as are, when `near`,
  // runs starting within the span the stream's cadence allows ahead of it, and, with `reached`
  // (the time the stream has come to), runs of more than one epoch starting at or before it.
  void Judge(int stream, bool near, std::optional<std::int64_t> reached = std::nullopt);

  std::int64_t far_;
  std::int64_t period_;
  StreamStart start_;  // until the stream is known
  bool known_ = false;
  TimeRun stream_{};
  struct HeldMsg {
    int run;       // -1: waiting without its date
    bool undated;  // without its own date, judged by the time it was placed at
  };
  std::vector<TimeRun> runs_;  // of the held messages, none agreeing with the stream
  std::vector<HeldMsg> held_;
  std::vector<std::int64_t> startMs_;  // the times of the messages held at the start
  std::vector<bool> decided_;  // verdicts of the oldest held messages, not yet released
  std::int64_t strays_ = 0;
};

}  // namespace rtcm
