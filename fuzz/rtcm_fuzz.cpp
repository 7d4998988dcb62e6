// Feeds arbitrary bytes to the RTCM 3 frame decoders and every message decoder reached through
// them (station, descriptor, ionosphere and ephemeris messages, with their texts). Checks, besides the sanitizers: the frames found are the same byte by byte, whole and in
// blocks, in both decoders, and match a plain model of the framing rules; each frame is decoded
// from an exact-size copy, so a read past its end is a heap overflow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "foundation/bytes.h"
#include "rtcm/rtcm3_raw_buf.h"
#include "rtcm/rtcm_eph.h"
#include "rtcm/rtcm_pack.h"
#include "rtcm/station.h"

namespace {

using Frames = std::vector<std::vector<std::uint8_t>>;

// The framing rules written the simple way: a frame starts at 0xD3; a second byte above 3 drops
// both bytes; a complete frame is taken when its CRC holds and dropped whole when it does not.
Frames Model(std::span<const std::uint8_t> in) {
  Frames out;
  std::size_t i = 0;
  while (i < in.size()) {
    if (in[i] != 0xD3) {
      ++i;
      continue;
    }
    if (i + 1 >= in.size()) break;
    if (in[i + 1] > 3) {
      i += 2;
      continue;
    }
    if (i + 3 >= in.size()) break;
    const std::size_t len = ((in[i + 1] << 8) | in[i + 2]) & 0x3FF;
    if (i + len + 6 > in.size()) break;
    const auto f = in.subspan(i, len + 6);
    const std::uint32_t crc = foundation::CRC24QBuf(f.first(len + 3));
    if (crc == (static_cast<std::uint32_t>(f[len + 3]) << 16 | f[len + 4] << 8 | f[len + 5])) {
      out.emplace_back(f.begin(), f.end());
    }
    i += len + 6;
  }
  return out;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

void DecodeFrame(const std::vector<std::uint8_t>& frame) {
  const std::vector<std::uint8_t> copy(frame);  // exact size
  (void)rtcm::DecodeRtcmPack(copy, 24);
  rtcm::GnssStation sta;
  (void)rtcm::DecodeRtcm1005(sta, copy, 36);
  rtcm::Gnss1033Rec rec;
  (void)rtcm::DecodeRtcm1033(rec, copy, 24);
  auto eph = rtcm::DecodeRtcmEph(copy, 24);
  if (eph.eph) {
    eph.eph->RefUtcTime = foundation::Time::FromUnix(1700000000, 0, foundation::Zone::UTC());
    eph.eph->DecodeEphTime();
    (void)eph.eph->GetRinexStr();
    (void)eph.eph->MakeUUID();
  }
  rtcm::Rtcm3RawBufDecoder d("fuzz");
  Check(d.InputRtcmBuf(copy, 0, copy.size()) == 1);
  (void)d.DecodeTime(foundation::Time::FromUnix(1700000000, 0, foundation::Zone::UTC()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const Frames want = Model(in);

  Frames bytewise;
  rtcm::Rtcm3RawBuf a("fuzz");
  a.OutputWarning = false;
  for (std::uint8_t b : in) {
    if (a.InputBuf(b) == 1) {
      const auto f = a.GetRawBuf();
      bytewise.emplace_back(f.Bytes().begin(), f.Bytes().end());
    }
  }
  Check(bytewise == want);

  Frames whole;
  rtcm::Rtcm3RawBufDecoder b("fuzz");
  b.OnRtcmBuf = [&](const rtcm::FrameBlock& f) { whole.emplace_back(f.Bytes().begin(), f.Bytes().end()); };
  b.InputBuf(in);
  Check(whole == want);

  Frames split;
  rtcm::Rtcm3RawBuf c("fuzz");
  c.OutputWarning = false;
  c.NewBufOnReset = false;
  c.OnRtcmBuf = [&](const rtcm::FrameBlock& f) { split.emplace_back(f.Bytes().begin(), f.Bytes().end()); };
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  c.InputBlockBuf(in.first(cut));
  c.InputBlockBuf(in.subspan(cut));
  Check(split == want);

  for (const auto& f : want) DecodeFrame(f);
  // The message decoders also take blocks that are no frame at all.
  const std::vector<std::uint8_t> raw(in.begin(), in.end());
  (void)rtcm::DecodeRtcmPack(raw, 0);
  (void)rtcm::DecodeRtcmPack(raw, 24);
  (void)rtcm::DecodeRtcmEph(raw, 0);
  return 0;
}
