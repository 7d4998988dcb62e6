/*
 * Parses lists of integer ranges and time-of-day windows and finds the first entry that holds a
 * given value. Each Parse clears the earlier result and fills three parallel vectors (raw text,
 * starts, ends), so one index means the same entry in all of them. IsIn relies on that to return
 * the entry as it was written, or an empty string when none matches. Random seconds added after
 * parsing move the bounds but leave the raw text alone.
 */
#include "foundation/ranges.h"

#include <chrono>

#include "foundation/text.h"

namespace foundation {
namespace {

// Keeps empty pieces: "1,,2" gives three, and empty text gives one. A result of size 1 therefore
// means the separator is absent.
std::vector<std::string_view> SplitAll(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(sep, from);
    out.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos
                                                                  : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

std::string_view TrimEndOf(std::string_view text, std::string_view chars) {
  const std::size_t last = text.find_last_not_of(chars);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

void AddRandSeconds(std::vector<Duration>& bounds, int n) {
  if (n < 1) return;
  for (Duration& b : bounds) {
    // Zero marks an open bound in IsIn, so it must stay zero; each other bound gets its own draw.
    if (b > Duration::zero()) b += std::chrono::seconds(RandIntn(n));
  }
}

}  // namespace

// --- Integer ranges ---------------------------------------------------------------------------

void MultiIntSection::Parse(std::string_view text) {
  rawSections_.clear();
  startlist_.clear();
  endlist_.clear();
  // Tabs are not cut here; the pieces are trimmed of them below.
  for (std::string_view piece : SplitAll(TrimEndOf(text, " \r\n,"), ',')) {
    piece = Trim(piece);
    if (piece.empty()) continue;
    rawSections_.emplace_back(piece);
    const std::size_t tilde = piece.find('~');
    if (tilde == std::string_view::npos) {
      startlist_.push_back(StrToInt64Def(piece, 0));
      // No end marks a single value, which keeps "5" (only 5) distinct from a range whose end is
      // 0.
      endlist_.push_back(std::nullopt);
    } else {
      startlist_.push_back(StrToInt64Def(piece.substr(0, tilde), 0));
      endlist_.push_back(StrToInt64Def(piece.substr(tilde + 1), 0));
    }
  }
}

int MultiIntSection::IndexVal(std::int64_t v) const {
  for (std::size_t i = 0; i < startlist_.size(); ++i) {
    // Both ends are inclusive: "5~9" holds 5 and 9. A reversed range such as "9~5" holds nothing,
    // unlike a time window.
    const bool hit = endlist_[i] ? startlist_[i] <= v && v <= *endlist_[i] : startlist_[i] == v;
    if (hit) return static_cast<int>(i);
  }
  return -1;
}

std::string MultiIntSection::IsIn(std::int64_t v) const {
  const int i = IndexVal(v);
  return i < 0 ? std::string() : rawSections_[static_cast<std::size_t>(i)];
}

// An entry without an end prints "<nil>": "3,5~9" becomes "3-<nil>,5-9".
std::string MultiIntSection::String() const {
  std::string out;
  for (std::size_t i = 0; i < startlist_.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(startlist_[i]);
    out += '-';
    out += endlist_[i] ? std::to_string(*endlist_[i]) : std::string("<nil>");
  }
  return out;
}

// --- Time-of-day ranges -----------------------------------------------------------------------

void MultiTimeSection::Parse(std::string_view text) {
  rawSections_.clear();
  startlist_.clear();
  endlist_.clear();
  std::vector<std::string_view> pieces = SplitAll(text, ',');
  // A later separator is tried only when the earlier ones are absent, so in a list with commas a
  // semicolon stays inside its piece.
  if (pieces.size() == 1) pieces = SplitAll(text, ';');
  if (pieces.size() == 1) pieces = SplitAll(text, ' ');
  for (std::string_view piece : pieces) {
    piece = Trim(piece);
    if (piece.empty()) continue;
    rawSections_.emplace_back(piece);
    std::size_t sep = piece.find('-');
    if (sep == std::string_view::npos) sep = piece.find('~');
    if (sep == std::string_view::npos) {
      startlist_.push_back(ParseDuration(piece));
      // A lone time is a start with an open end, not a single moment.
      endlist_.push_back(Duration::zero());
    } else {
      startlist_.push_back(ParseDuration(piece.substr(0, sep)));
      endlist_.push_back(ParseDuration(piece.substr(sep + 1)));
    }
  }
}

std::string MultiTimeSection::IsIn(Duration d) const {
  for (std::size_t i = 0; i < startlist_.size(); ++i) {
    const Duration start = startlist_[i];
    const Duration end = endlist_[i];
    const bool after_start = start == Duration::zero() || start <= d;
    const bool before_end = end == Duration::zero() || d <= end;
    // A window that starts after it ends covers the night: its start to midnight and
    // midnight to its end. Taken literally it would hold no time at all.
    const bool wraps = start > Duration::zero() && end > Duration::zero() && start > end;
    // For a window from 22h to 6h, 23h passes the start test and 3h the end test, while 12h fails
    // both. An ordinary window needs both tests to pass.
    if (wraps ? (after_start || before_end) : (after_start && before_end)) {
      return rawSections_[i];
    }
  }
  return {};
}

std::string MultiTimeSection::IsNowIn() const { return IsIn(TimeInLocalToday(Now())); }

void MultiTimeSection::AddRandSecForStart(int n) { AddRandSeconds(startlist_, n); }
void MultiTimeSection::AddRandSecForEnd(int n) { AddRandSeconds(endlist_, n); }

std::string MultiTimeSection::String() const {
  std::string out;
  for (std::size_t i = 0; i < startlist_.size(); ++i) {
    if (i > 0) out += ',';
    out += DurationStr(startlist_[i]);
    out += '-';
    out += DurationStr(endlist_[i]);
  }
  return out;
}

}  // namespace foundation
