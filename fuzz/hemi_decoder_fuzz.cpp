// Feeds arbitrary bytes to the Hemisphere framer and message-16 reader. Checks, besides the
// sanitizers: the frames found are the same whether the bytes come whole or in blocks, they
// match a plain model of the framing rules, and message 16 never reads past its frame (every
// frame is decoded from an exact-size copy, so a read past it is a heap overflow).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "gnss/hemi_decoder.h"

namespace {

using Frames = std::vector<std::vector<std::uint8_t>>;

// The framing rules written the simple way: at each position, a whole frame that passes its
// checks is taken and skipped; any other byte is passed over.
Frames Model(std::span<const std::uint8_t> in) {
  Frames out;
  std::size_t i = 0;
  while (i < in.size()) {
    const std::size_t rest = in.size() - i;
    if (rest >= 12 && in[i] == '$' && in[i + 1] == 'B' && in[i + 2] == 'I' && in[i + 3] == 'N') {
      const std::size_t n = in[i + 6] | (in[i + 7] << 8);
      if (rest >= n + 12 && in[i + n + 10] == '\r' && in[i + n + 11] == '\n') {
        unsigned sum = 0;
        for (std::size_t k = 0; k < n; ++k) sum += in[i + 8 + k];
        if ((sum & 0xFFFF) == (in[i + 8 + n] | (in[i + 9 + n] << 8))) {
          out.emplace_back(in.begin() + i, in.begin() + i + n + 12);
          i += n + 12;
          continue;
        }
      }
    }
    ++i;
  }
  return out;
}

Frames Run(std::span<const std::uint8_t> in, std::size_t block, gnss::GnssXqObsEpoch& epoch) {
  Frames out;
  gnss::HemiBinDecoder d = gnss::NewHemiDecoder();
  d.OnDrop = {};
  d.OnBinPack = [&](std::uint16_t id, std::span<const std::uint8_t> frame) {
    out.emplace_back(frame.begin(), frame.end());
    if (id != gnss::HemiBin16Message::kBlockId) return;
    gnss::HemiBin16Message m;
    if (!m.Decode(out.back()).has_value()) return;
    m.WriteXqObsEx(epoch, {}, {});
    (void)m.IsEndPage();
  };
  for (std::size_t i = 0; i < in.size(); i += block) {
    d.InputBuf(in.subspan(i, std::min(block, in.size() - i)));
  }
  d.Flush();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t block = data[0] + 1u;  // the first byte picks the block size
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  gnss::GnssXqObsEpoch whole_epoch;
  gnss::GnssXqObsEpoch block_epoch;
  const Frames whole = Run(in, in.size() + 1, whole_epoch);
  const Frames blocks = Run(in, block, block_epoch);
  if (whole != blocks || whole != Model(in)) std::abort();
  if (whole_epoch.String() != block_epoch.String()) std::abort();
  return 0;
}
