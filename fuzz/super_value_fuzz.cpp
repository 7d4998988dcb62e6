// Arbitrary bytes through the JSON reader; whatever reads is written back in every form and must
// read again into a tree that writes the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/super_value.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Whether every written date reads back as the same date: a millisecond count of 9 digits or
// fewer reads as seconds, and one before 1970 (with a sign) reads as a text, so dates before
// 1970-01-12 do not survive a round trip by the format's own rules.
bool DatesRoundTrip(std::string_view json) {
  for (std::size_t at = json.find("/Date("); at != std::string_view::npos;
       at = json.find("/Date(", at + 1)) {
    std::size_t digits = 0;
    while (at + 6 + digits < json.size() && json[at + 6 + digits] >= '0' &&
           json[at + 6 + digits] <= '9') {
      ++digits;
    }
    if (digits < 10) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using foundation::NewSVFromBuf;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = NewSVFromBuf(in);
  if (!v) {
    Check(!v.error().text.empty());
    return 0;
  }
  const std::string compact = v->AsJSONBytes(true);
  const std::string indented = v->AsJSONBytes(false);
  const bool exact = DatesRoundTrip(compact);
  for (const std::string& form : {compact, indented}) {
    auto again = NewSVFromBuf(form + " ");  // a lone number needs something after it
    Check(again.has_value());
    if (exact) {
      Check(again->AsJSONBytes(true) == compact);
      Check(again->AsJSONBytes(false) == indented);
    }
  }
  // The plain form and the text form only have to be produced without harm.
  (void)v->AsJSONBytesEx(false, true);
  (void)v->String();
  (void)v->Clone().AsJSONBytes(true);
  return 0;
}
