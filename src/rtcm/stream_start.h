#pragma once
// The start of a stream of dated messages, where nothing came before to tell a stray from the
// stream. A run of more than two epochs whose times agree (each near the one before it) is the
// stream, however far from anything else; one or two frames that agree with neither what comes
// before nor what comes after them are strays. Taking the first message for the stream would
// give a stray at the start an epoch of its own and let it place the GLONASS times sent
// without their day; so the messages of the start are held until a run is long enough, and
// each is then the stream's or a stray. A message without its own date (a GLONASS time of day)
// goes with the stream wherever it is. A plain record; one task at a time.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace rtcm {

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
  // run of most epochs, then of most messages, then the first; and those of any other run of
  // more frames than strays come in, as real data is never dropped for its time alone. When
  // the stream is a run without dates, a dated run of one or two frames is its only where no
  // longer dated run is and it agrees with it by time of day (one message with its date ahead
  // of the others).
  std::vector<bool> Members() const;
  std::size_t Held() const { return run_of_.size(); }
  void Clear();

 private:
  struct Run {
    std::int64_t last;  // the time of its latest message
    int epochs;
    std::size_t msgs;
  };
  bool Near(std::int64_t a, std::int64_t b) const;
  bool NearInDay(std::int64_t a, std::int64_t b) const;

  static constexpr int kNone = -1;
  static constexpr int kUndated = -2;  // the stream is the run of messages without their date

  std::int64_t far_;
  std::int64_t period_;
  std::vector<int> run_of_;  // per held message, its run; -1 for one without its date
  std::vector<Run> runs_;
  int stream_ = kNone;
  // The latest run of messages without their date, by time of day.
  std::optional<std::int64_t> undated_last_;
  int undated_epochs_ = 0;
};

}  // namespace rtcm
