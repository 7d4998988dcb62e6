// Feeds arbitrary bytes to the NMEA sentence framer and the GGA record. Checks, besides the
// sanitizers: the sentences framed are the same whether the bytes come whole or in blocks and
// match a plain model of the framing rules; every sentence and the whole input parse without
// harm, and a parsed record survives encode -> parse unchanged with a right checksum.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/time_text.h"
#include "gnss/nmea.h"

namespace {

using Sentences = std::vector<std::string>;

// The framing rules written the simple way: a sentence runs from "$" to two bytes after its
// first "*"; another "$" starts over; a sentence without "*" by its 129th byte is dropped with
// that byte.
Sentences Model(std::string_view in) {
  Sentences out;
  std::size_t i = 0;
  while (i < in.size()) {
    if (in[i] != '$') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t star = std::string_view::npos;
    std::size_t next = in.size();
    for (; j < in.size(); ++j) {
      if (in[j] == '$') {
        next = j;
        break;
      }
      if (star == std::string_view::npos) {
        if (j - i + 1 > 128) {
          next = j + 1;
          break;
        }
        if (in[j] == '*') star = j;
      } else if (j == star + 2) {
        out.emplace_back(in.substr(i, j - i + 1));
        next = j + 1;
        break;
      }
    }
    i = next;
  }
  return out;
}

Sentences Run(std::string_view in, std::size_t block) {
  Sentences out;
  gnss::NmeaDecoder d;
  d.OnNmea = [&](gnss::NmeaDecoder& dec, std::string_view s) {
    out.emplace_back(s);
    (void)dec.CheckValid();
    (void)dec.CheckValid2();
  };
  for (std::size_t i = 0; i < in.size(); i += block) d.InputText(in.substr(i, block));
  return out;
}

void CheckRecord(std::string_view text) {
  gnss::NMEA n;
  if (n.ParseText(text) != 0) return;
  const std::string enc = n.Encode();
  gnss::NMEA again;
  if (again.ParseText(enc) != 0 || !again.IsOK || again.Encode() != enc) std::abort();
  (void)n.GetPosi();
  (void)n.GetCECF();
  (void)n.GetTime(foundation::Time::FromUnix(1'800'000'000, 0, foundation::Zone::UTC()));
  gnss::NMEA moved = n.Clone();
  moved.SetLat(n.GetLat());
  moved.SetLng(n.GetLng());
  moved.OffsetLat(100);
  (void)moved.Encode();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t block = data[0] + 1u;  // the first byte picks the block size
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const Sentences whole = Run(in, in.size() + 1);
  if (whole != Run(in, block) || whole != Model(in)) std::abort();
  for (const std::string& s : whole) CheckRecord(s);
  CheckRecord(in);
  return 0;
}
