/*
 * Reads strict 32-bit numbers and cuts command text at slashes, returning errors as values and
 * parts as views into the caller's text, which must outlive them.
 */
#include "channels/comm_parse.h"

#include <charconv>

#include "foundation/gofmt.h"

namespace channels {

foundation::Result<std::int32_t> ParseCommInt32(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int32_t v = 0;
  const auto* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, v);
  // from_chars takes no "+" itself and never a second sign.
  const bool bad = digits.empty() || ptr != end || (text.starts_with('+') && digits.starts_with('-'));
  // Range is reported only if the digits reach the end: "2147483648" is out of range, while
  // "99999999999x" falls through to invalid syntax.
  if (ec == std::errc::result_out_of_range && ptr == end) {
    return foundation::Fail(foundation::Sprintf("strconv.Atoi: parsing %s: value out of range",
                                                foundation::GoQuote(text)));
  }
  if (bad || ec != std::errc()) {
    return foundation::Fail(foundation::Sprintf("strconv.Atoi: parsing %s: invalid syntax",
                                                foundation::GoQuote(text)));
  }
  return v;
}

std::vector<std::string_view> SplitCommParts(std::string_view text, int parts) {
  std::vector<std::string_view> out;
  // One place is reserved for the remainder: "a/b/c/d" with 3 parts gives "a", "b" and "c/d".
  // Empty text gives one empty part.
  while (static_cast<int>(out.size()) + 1 < parts) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) break;
    out.push_back(text.substr(0, slash));
    text.remove_prefix(slash + 1);
  }
  out.push_back(text);
  return out;
}

}  // namespace channels
