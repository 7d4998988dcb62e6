#pragma once
// Small readers shared by the channel command parsers: a strict 32-bit decimal number and a
// split of the settings after a scheme key into a fixed number of "/"-separated parts.
#include <cstdint>
#include <string_view>
#include <vector>

#include "foundation/error.h"

namespace channels {

// A signed decimal number that fits in 32 bits; otherwise the reader's error
// ("strconv.Atoi: parsing \"x\": invalid syntax" or "... value out of range").
[[nodiscard]] foundation::Result<std::int32_t> ParseCommInt32(std::string_view text);

// The text cut at its first parts - 1 "/" characters, so the last part keeps any further
// "/"; fewer parts when the text holds fewer separators.
std::vector<std::string_view> SplitCommParts(std::string_view text, int parts);

}  // namespace channels
