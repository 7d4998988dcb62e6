// Arbitrary reply bodies through the page masker. The first byte picks the reply's type; the
// rest is the body. A JSON document stays one, a masked body comes back from the masker
// unchanged, and a binary body is never touched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/page_mask.h"
#include "foundation/super_value.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kTypes[] = {
    "",          "application/json", "text/html; charset=utf-8", "text/plain",
    "image/png", "application/xml",  "application/octet-stream", "text/javascript",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view type = kTypes[data[0] % std::size(kTypes)];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string once = foundation::MaskPageBody(body, type);
  Check(foundation::MaskPageBody(once, type) == once);
  if (type == "image/png" || type == "application/octet-stream") Check(once == body);
  if (foundation::NewSVFromBuf(body)) Check(foundation::NewSVFromBuf(once).has_value());
  return 0;
}
