// Feeds arbitrary bytes to the caster's request parser, one at a time as the listener does,
// and decodes every header it reports. Checks, besides the sanitizers: the parser never holds
// more than its buffer, a header is a prefix of what is held, every completed sentence lies
// behind the header, and no credential the parser reads survives masking: the text masked as
// a text and as request bytes, and the text without its credential lines, parsed again yield
// none but the mask.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/secret_mask.h"
#include "ntrip/ntrip_request.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The credential the parser reads from text fed byte by byte ("" when none).
std::string CredentialRead(std::string_view text) {
  ntrip::NtripRequest r;
  for (const char c : text) {
    const int res = r.InputBuffer(static_cast<std::uint8_t>(c));
    if (res == -1) break;
    if (res == 1) {
      (void)r.DecodeHeader();
      return r.AuthStr;
    }
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ntrip::NtripRequest r;
  for (std::size_t i = 0; i < size; ++i) {
    const int res = r.InputBuffer(data[i]);
    Check(res >= -1 && res <= 2);
    Check(r.GetSize() <= static_cast<int>(ntrip::NtripRequest::kBufferSize));
    if (res == -1) break;
    if (res == 1) {
      const std::string header = r.GetHeaderString();
      Check(r.ToString().starts_with(header));
      const int d = r.DecodeHeader();
      Check(d >= 0 && d <= 2);
      if (d > 0) Check(r.GetRequestType() == d);
      (void)r.DecodeNtripClientAuthInfo();
      (void)r.NeedMore();
    }
    if (res == 2) {
      const std::string body = r.GetBodyString();
      Check(!body.empty());
      Check(r.HeadSize() + body.size() <= r.ToString().size());
    }
  }
  const std::string held = r.ToString();
  const std::string masked = foundation::MaskCommandCredentials(held);
  const std::string again = CredentialRead(masked);
  Check(again.empty() || again == "***");
  const std::string slice = CredentialRead(foundation::MaskedSlice(held, 0, held.size()));
  Check(slice.empty() || slice == "***");
  Check(CredentialRead(foundation::WithoutAuthorization(held)).empty() ||
        held.starts_with("SOURCE"));
  (void)ntrip::ParseNtripSvrConnectString(held);
  (void)ntrip::ParseNtripClientConnectString(held);
  return 0;
}
