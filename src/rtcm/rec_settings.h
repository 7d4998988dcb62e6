#pragma once
// Settings shared by the RTCM recorders and the message filter: integer and size members that
// may come as numbers or as texts, and message-number lists. A value that does not read is
// refused with a warning, so a typo never silently turns into 0 (which has a meaning of its own
// for every size setting). Stateless; callable from any task.
#include <cstdint>
#include <optional>
#include <string_view>

#include "foundation/ranges.h"
#include "foundation/super_value.h"

namespace rtcm {

// The member's integer: a number as it is, a text of a signed decimal integer read. Absent:
// nullopt. Present but not an integer: nullopt and a warning under log_type.
std::optional<std::int64_t> ReadIntSetting(const foundation::SuperValue& conf,
                                           std::string_view key, std::string_view log_type);

// A size text: an integer with an optional K, M or G suffix (any case, 1024-based; texts of a
// single character read without suffix). A number member counts as bytes. Absent or empty:
// nullopt. Not readable: nullopt and a warning under log_type.
std::optional<std::int64_t> ReadSizeSetting(const foundation::SuperValue& conf,
                                            std::string_view key, std::string_view log_type);

// Whether n is in the list: some item a~b with a <= n <= b, or a single item equal to n.
inline bool ListHolds(const foundation::MultiIntSection& list, std::int64_t n) {
  return list.IndexVal(n) >= 0;
}

}  // namespace rtcm
