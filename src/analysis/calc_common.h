#pragma once
// Pieces both computation services share: the request time on one time scale, the failure
// reply, the random output file of a calculation and reading a whole text file.
#include <string>
#include <string_view>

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

}  // namespace analysis
