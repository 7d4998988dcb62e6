#pragma once
// Pieces both computation services share: the request time on one time scale, the failure
// reply, the random output file of a calculation and reading a whole text file.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "analysis/program_runner.h"
#include "foundation/error.h"
#include "foundation/time_text.h"
#include "plugin/plg_http_rec.h"

namespace analysis {

// "time" (a date-and-time text read as UTC; unreadable: now) when not empty, else "timestamp"
// when above 0 (seconds since 1970 UTC), else now; always in UTC, so every form names the
// same calendar fields for the same instant.
foundation::Time RequestTimeUTC(plugin::PlgHttpRec& rec);

// {"code":-1,"errcode":errcode,"msg":msg}.
void ReplyFailure(plugin::PlgHttpRec& rec, int errcode, std::string_view msg);

// <temp>/tempfiles/<yymm local>/out.<24 hex>.<ext>, its folders made.
std::string MakeOutputFileName(const std::string& temp_dir, std::string_view ext);

[[nodiscard]] foundation::Result<std::string> ReadWholeFile(const std::string& path);

// A time limit in seconds from a configuration value; 30 s when not above 0.
std::chrono::milliseconds RunLimitFromSecs(std::int64_t secs);

// Calculator runs last up to tens of seconds, each an outside program. At most kMaxLongWaits of
// them, over all plug-ins, run at once; one more is refused at once (kLongWaitsBusy, errcode
// 503) rather than queued behind them.
inline constexpr int kMaxLongWaits = 4;
inline constexpr std::string_view kLongWaitsBusy = "too many calculations under way, try again";

// A place among the long waits, held until the object goes; false when all were taken.
class LongWaitSlot {
 public:
  static LongWaitSlot Take();
  LongWaitSlot(LongWaitSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  LongWaitSlot(const LongWaitSlot&) = delete;
  LongWaitSlot& operator=(const LongWaitSlot&) = delete;
  LongWaitSlot& operator=(LongWaitSlot&&) = delete;
  ~LongWaitSlot();
  explicit operator bool() const { return held_; }

 private:
  explicit LongWaitSlot(bool held) : held_(held) {}
  bool held_;
};

// Runs a calculation on the calculators' own threads, never on the control service's shared
// handler threads, and answers rec with the reply it returns once it ends (rec's reply is
// deferred). The place among the long waits, and whatever run holds, go before the reply does.
// When the caller leaves first, the cancel handed to run is cancelled: its program ends.
void RunCalculation(plugin::PlgHttpRec& rec, LongWaitSlot slot,
                    std::function<plugin::PlgReplyFill(const RunCancel&)> run);

}  // namespace analysis
