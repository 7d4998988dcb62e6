#pragma once
// Lists of ranges read from one line of configuration text: MultiIntSection holds integer
// ranges and single integers (message numbers to pass), MultiTimeSection ranges of the time of
// day (hours in which a client may connect). A hit answers with the item's text as written, so
// that callers can log which item matched. No lock: parse once, then only read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/time_text.h"

namespace foundation {

class MultiIntSection {
 public:
  // Replaces the content: items split at ",", each a number or "first~last" (decimal, or hex
  // after 0x; unreadable parts read 0). Empty items are skipped.
  void Parse(std::string_view text);
  int Count() const { return static_cast<int>(rawSections_.size()); }
  // The text of the first item that holds v (both ends included), "" when none.
  std::string IsIn(std::int64_t v) const;
  // The index of the first item that holds v, -1 when none.
  int IndexVal(std::int64_t v) const;
  // "first-last" per item ("<nil>" as last for a single number), joined by ",".
  std::string String() const;

 private:
  std::vector<std::string> rawSections_;
  std::vector<std::int64_t> startlist_;
  std::vector<std::optional<std::int64_t>> endlist_;
};

class MultiTimeSection {
 public:
  // Replaces the content: items split at ","; a text without "," at ";", and one without
  // either at blanks. Each item is "start-end" or "start~end" (durations or times of day
  // hh:mi, hh:mi:ss, hhmi, hh) or a lone start; a zero bound is open.
  void Parse(std::string_view text);
  int Count() const { return static_cast<int>(rawSections_.size()); }
  // The text of the first item that holds d (an offset from midnight), "" when none. A window
  // whose start lies after its end ("22:00-06:00") runs past midnight.
  std::string IsIn(Duration d) const;
  // IsIn of the current local time of day, to the whole minute.
  std::string IsNowIn() const;
  // Adds to every start (end) above 0 its own random whole number of seconds in [0, n).
  void AddRandSecForStart(int n);
  void AddRandSecForEnd(int n);
  // "start-end" per item in duration text ("8h0m0s-12h0m0s", an open bound "0s"), joined by
  // ","; reads back with Parse.
  std::string String() const;

 private:
  std::vector<std::string> rawSections_;
  std::vector<Duration> startlist_;
  std::vector<Duration> endlist_;
};

}  // namespace foundation
