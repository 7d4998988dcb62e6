// Decodes arbitrary MSM messages with both models and re-encodes what decodes. The input is a
// message body (starting at the message number); it is wrapped in a transport frame so that
// every input reaches the decoders. Checks, besides the sanitizers: a raw MSM4 or MSM7 that
// decodes re-encodes into a frame that decodes to the same fields and encodes to the same bytes
// again; no cell hands out a value from an invalid field; the decoded model derives without
// reading past what it decoded.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "foundation/bytes.h"
#include "rtcm/msm_message.h"
#include "rtcm/msm_raw_codec.h"

namespace {

std::vector<std::uint8_t> Wrap(std::span<const std::uint8_t> body) {
  const std::size_t n = std::min<std::size_t>(body.size(), 1023);
  std::vector<std::uint8_t> f(n + 6, 0);
  f[0] = 0xD3;
  f[1] = static_cast<std::uint8_t>(n >> 8);
  f[2] = static_cast<std::uint8_t>(n);
  for (std::size_t i = 0; i < n; ++i) f[3 + i] = body[i];
  const std::uint32_t crc = foundation::CRC24QBuf(std::span(f).first(n + 3));
  f[n + 3] = static_cast<std::uint8_t>(crc >> 16);
  f[n + 4] = static_cast<std::uint8_t>(crc >> 8);
  f[n + 5] = static_cast<std::uint8_t>(crc);
  return f;
}

template <class Msm>
void RoundTrip(const std::vector<std::uint8_t>& frame) {
  Msm m;
  if (!m.DecodeMsm(frame).has_value()) return;
  m.RangeObs([](const rtcm::RtcmRawSatSigObs& o) {
    if (!o.RoughOk && (o.GetPsRng() != 0 || o.GetPhRng() != 0)) std::abort();
    if (!std::isfinite(o.GetPsRng()) || !std::isfinite(o.GetPhRng()) ||
        !std::isfinite(o.GetDoppler())) {
      std::abort();
    }
  });
  rtcm::RtcmRawMsmObs set;
  m.WriteToObs(set);
  foundation::BytesBuilder once;
  m.EncodeMsm(once, 0);
  Msm again;
  if (!again.DecodeMsm(once.Bytes()).has_value()) std::abort();
  foundation::BytesBuilder twice;
  again.EncodeMsm(twice, 0);
  if (once.String() != twice.String()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto frame = Wrap(std::span(data, size));
  const int kind = frame.size() >= 5 ? static_cast<int>(foundation::GetBitU(frame, 24, 12) % 10) : 0;
  try {
    if (kind == 4) {
      RoundTrip<rtcm::RtcmRawMsm4>(frame);
    } else if (kind == 7) {
      RoundTrip<rtcm::RtcmRawMsm7>(frame);
    }
  } catch (const foundation::Fault&) {
    // A raw MSM4 header announcing more than 64 cells cannot be encoded; the decoder refuses
    // it first, so reaching here is a fault of its own.
    std::abort();
  }
  auto r = rtcm::DecodeRtcmMsm(frame, 24);
  if (r.msg) (void)r.msg->ProcObs();
  return 0;
}
