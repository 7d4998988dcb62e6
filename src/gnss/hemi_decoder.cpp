#include "gnss/hemi_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/gofmt.h"
#include "runtime/logger.h"

namespace gnss {
namespace {

constexpr std::uint8_t kSync[4] = {'$', 'B', 'I', 'N'};
constexpr std::size_t kHeaderBytes = 8;
constexpr std::size_t kMaxFrameBytes = 0xFFFF + kHemiFrameOverhead;

enum class Verdict { kNeedMore, kBadSync, kBadTrailer, kBadChecksum, kGood };

// The receiver's checksum: the bytes summed into an unsigned 16-bit word. Summed a byte at a
// time this was the largest share of finding frames; eight bytes at a time, the even and the
// odd bytes each add into four 16-bit lanes. A lane gains at most 2 * 255 per word, so 128
// words (65280) fit before the lanes are folded into the total.
std::uint16_t ByteSum16(std::span<const std::uint8_t> data) {
  constexpr std::uint64_t kEvenBytes = 0x00FF00FF00FF00FF;
  constexpr std::size_t kWordsPerFold = 128;
  std::uint64_t total = 0;
  std::size_t k = 0;
  while (data.size() - k >= 8) {
    const std::size_t words = std::min((data.size() - k) / 8, kWordsPerFold);
    std::uint64_t lanes = 0;
    for (const std::size_t end = k + 8 * words; k < end; k += 8) {
      std::uint64_t w;
      std::memcpy(&w, data.data() + k, sizeof w);
      lanes += (w & kEvenBytes) + (w >> 8 & kEvenBytes);
    }
    total += (lanes & 0xFFFF) + (lanes >> 16 & 0xFFFF) + (lanes >> 32 & 0xFFFF) + (lanes >> 48);
  }
  for (; k < data.size(); ++k) total += data[k];
  return static_cast<std::uint16_t>(total);
}

// Judges the bytes from a "$" as the start of a frame. Cheap tests first: the trailer before
// the checksum, so that a false start claiming a long frame costs two byte reads.
Verdict Judge(std::span<const std::uint8_t> b, std::size_t& frame_len) {
  const std::size_t sync = std::min<std::size_t>(b.size(), 4);
  for (std::size_t k = 0; k < sync; ++k) {
    if (b[k] != kSync[k]) return Verdict::kBadSync;
  }
  if (b.size() < kHeaderBytes) return Verdict::kNeedMore;
  const std::size_t data_len = foundation::Uint16_LE(b, 6);
  frame_len = data_len + kHemiFrameOverhead;
  if (b.size() < frame_len) return Verdict::kNeedMore;
  if (b[frame_len - 2] != '\r' || b[frame_len - 1] != '\n') return Verdict::kBadTrailer;
  if (ByteSum16(b.subspan(kHeaderBytes, data_len)) !=
      foundation::Uint16_LE(b, kHeaderBytes + data_len)) {
    return Verdict::kBadChecksum;
  }
  return Verdict::kGood;
}

}  // namespace

void HemiLogReport(const std::string& text) { runtime::Log()->WarnTypef("HEMI", "%s", text); }

HemiBinDecoder NewHemiDecoder() { return HemiBinDecoder(); }

void HemiBinDecoder::Deliver(std::span<const std::uint8_t> frame, Outcome& out) {
  ++frames_out_;
  ++out.frames;
  if (OnBinPack) OnBinPack(foundation::Uint16_LE(frame, 4), frame);
}

void HemiBinDecoder::Reject(std::span<const std::uint8_t> candidate, bool bad_trailer,
                            Outcome& out) {
  ++frames_dropped_;
  ++frames_bad_check_;
  out.dropped = true;
  if (!OnDrop) return;
  const unsigned id = foundation::Uint16_LE(candidate, 4);
  const unsigned len = foundation::Uint16_LE(candidate, 6);
  OnDrop(bad_trailer ? foundation::Sprintf(
                           "$BIN frame dropped: block %d, length %d, no CR LF at its end", id, len)
                     : foundation::Sprintf("$BIN frame dropped: block %d, length %d, bad checksum",
                                           id, len));
}

std::size_t HemiBinDecoder::Scan(std::span<const std::uint8_t> data, Outcome& out) {
  std::size_t i = 0;
  while (i < data.size()) {
    const void* hit = std::memchr(data.data() + i, '$', data.size() - i);
    if (hit == nullptr) {
      out.dropped = true;  // no sync anywhere in the rest
      return data.size();
    }
    const auto at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data.data());
    if (at > i) out.dropped = true;
    i = at;
    std::size_t frame_len = 0;
    const auto rest = data.subspan(i);
    const Verdict v = Judge(rest, frame_len);
    switch (v) {
      case Verdict::kGood:
        Deliver(rest.first(frame_len), out);
        i += frame_len;
        break;
      case Verdict::kNeedMore:
        return i;
      case Verdict::kBadSync:
        // The byte that broke the sync may itself be a "$": the search resumes right after
        // the false start, so it is tried as the first byte of a new frame.
        out.dropped = true;
        ++i;
        break;
      case Verdict::kBadTrailer:
      case Verdict::kBadChecksum:
        // A damaged length must not swallow the frames behind it: look again from the byte
        // after the false start.
        Reject(rest, v == Verdict::kBadTrailer, out);
        ++i;
        break;
    }
  }
  return data.size();
}

HemiBinDecoder::Outcome HemiBinDecoder::Process(std::span<const std::uint8_t> data) {
  Outcome out;
  while (!data.empty()) {
    if (head_ == pending_.size()) {
      // Nothing under way: frames inside the block are handed out without a copy; only the
      // start of a frame cut by the end of the block is kept.
      pending_.clear();
      head_ = 0;
      const std::size_t at = Scan(data, out);
      pending_.assign(data.begin() + static_cast<std::ptrdiff_t>(at), data.end());
      return out;
    }
    // Bytes before the frame under way are dropped once they outgrow the largest frame, so
    // that a run of false starts costs neither copies nor unbounded memory.
    if (head_ >= kMaxFrameBytes) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    // Top the frame under way up to its header, then to its full length.
    const std::size_t have = pending_.size() - head_;
    const std::size_t want = have >= kHeaderBytes
                                 ? foundation::Uint16_LE(pending_, head_ + 6) + kHemiFrameOverhead
                                 : kHeaderBytes;
    const std::size_t take = std::min(want - have, data.size());
    pending_.insert(pending_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data = data.subspan(take);
    const auto candidate = std::span<const std::uint8_t>(pending_).subspan(head_);
    std::size_t frame_len = 0;
    const Verdict v = Judge(candidate, frame_len);
    if (v == Verdict::kNeedMore) continue;
    if (v == Verdict::kGood) {
      Deliver(candidate, out);
      head_ = pending_.size();
      continue;
    }
    if (v == Verdict::kBadSync) {
      out.dropped = true;
    } else {
      Reject(candidate, v == Verdict::kBadTrailer, out);
    }
    // Search the held bytes after the false start; a candidate found there that needs more
    // bytes becomes the frame under way and the loop goes on topping it up.
    const std::size_t from = head_ + 1;
    head_ = from + Scan(std::span<const std::uint8_t>(pending_).subspan(from), out);
  }
  return out;
}

int HemiBinDecoder::InputByte(std::uint8_t b) {
  const Outcome out = Process(std::span<const std::uint8_t>(&b, 1));
  if (out.frames > 0) return 1;
  return out.dropped ? -1 : 0;
}

void HemiBinDecoder::InputBuf(std::span<const std::uint8_t> block) { Process(block); }

void HemiBinDecoder::Flush() {
  Outcome out;
  while (head_ < pending_.size()) {
    const auto candidate = std::span<const std::uint8_t>(pending_).subspan(head_);
    if (candidate.size() >= kHeaderBytes) {
      ++frames_dropped_;
      ++frames_cut_short_;
      if (OnDrop) {
        OnDrop(foundation::Sprintf("$BIN frame dropped: block %d, length %d, cut short at %d bytes",
                                   foundation::Uint16_LE(candidate, 4),
                                   foundation::Uint16_LE(candidate, 6), candidate.size()));
      }
    }
    const std::size_t from = head_ + 1;
    head_ = from + Scan(std::span<const std::uint8_t>(pending_).subspan(from), out);
  }
  pending_.clear();
  head_ = 0;
}

// --- Message 16 --------------------------------------------------------------------------------

void HemiObsPacket::Decode(std::span<const std::uint8_t> bytes) {
  Word0 = foundation::Uint32_LE(bytes, 0);
  Word1 = foundation::Uint32_LE(bytes, 4);
  Word2 = foundation::Uint32_LE(bytes, 8);
}

foundation::Status HemiBin16Message::Decode(std::span<const std::uint8_t> frame) {
  if (frame.size() < kFrameBytes) {
    return foundation::Fail(foundation::Sprintf(
        "$BIN message 16 dropped: %d bytes, too short to hold it", frame.size()));
  }
  TimeOfWeek = foundation::Float64_LE(frame, 8);
  Week = foundation::Uint16_LE(frame, 16);
  PageWord = foundation::Uint32_LE(frame, 20);
  Reserved1 = foundation::Uint32_LE(frame, 24);
  Reserved2 = foundation::Uint32_LE(frame, 28);
  for (std::size_t ch = 0; ch < kChannels; ++ch) {
    Packets[ch].Decode(frame.subspan(32 + 12 * ch, 12));
    ChannelWords[ch] = foundation::Uint32_LE(frame, 224 + 4 * ch);
    ChannelCodes[ch] = foundation::Uint16_LE(frame, 288 + 2 * ch);
  }
  return {};
}

bool HemiBin16Message::IsEndPage() const {
  return ((PageWord >> 16) & 0x3F) == ((PageWord >> 22) & 0x3F) + 1;
}

namespace {

constexpr std::uint8_t kNoSys = 0;

// Channel-code system values 0..4 to system numbers.
constexpr std::array<std::uint8_t, 5> kCodeSystems = {kSysGPS, kSysGLO, kSysGAL, kSysBDS, kSysQZS};

// Signal index (channel code bits 4-7) to MSM signal id and band class, per system number.
// GLONASS ids depend on the P-code flag and are handled apart.
constexpr std::array<std::array<std::uint8_t, 8>, 7> kSigIds = {{
    {},                             // no system
    {2, 10, 15, 23, 0, 0, 0, 0},    // GPS: 1C 2W 2S 5Q
    {},                             // GLONASS: below
    {5, 24, 16, 8, 0, 0, 0, 0},     // Galileo: 1X 5X 7X 6C
    {},                             // SBAS never comes from a channel code
    {2, 0, 17, 23, 30, 0, 0, 0},    // QZSS: 1C - 2X 5Q 1S
    {2, 14, 8, 31, 18, 21, 0, 24},  // BeiDou: 2I 7I 6I 1P 5P 7P - 8P
}};
constexpr std::array<std::array<std::uint8_t, 8>, 7> kBands = {{
    {},
    {1, 2, 2, 5, 0, 0, 0, 0},
    {1, 2, 0, 0, 0, 0, 0, 0},
    {1, 2, 3, 4, 5, 0, 0, 0},
    {},
    {1, 0, 2, 5, 1, 0, 0, 0},
    {1, 2, 3, 4, 5, 6, 7, 8},
}};

#include "gnss/snr_tables.inc"

}  // namespace

std::uint8_t HemiBin16Message::GetSystem(std::size_t ch) const {
  const unsigned code = ChannelCodes[ch] & 0xF;
  return code < kCodeSystems.size() ? kCodeSystems[code] : kNoSys;
}

std::uint8_t HemiBin16Message::GetRawSat(std::size_t ch) const {
  return static_cast<std::uint8_t>(ChannelWords[ch] & 0xFF);
}

std::uint8_t HemiBin16Message::GetMappedSystem(std::size_t ch) const {
  const std::uint8_t sys = GetSystem(ch);
  return sys == kSysGPS && GetRawSat(ch) > 100 ? kSysSBAS : sys;
}

std::uint8_t HemiBin16Message::GetMappedSat(std::size_t ch) const {
  const unsigned s = GetRawSat(ch);
  if (s <= 100) return static_cast<std::uint8_t>(s);
  if (GetSystem(ch) == kSysQZS) return static_cast<std::uint8_t>((s + 64) % 256);
  return static_cast<std::uint8_t>(s - 100);
}

std::uint8_t HemiBin16Message::GetSignalType(std::size_t ch) const {
  const unsigned index = (ChannelCodes[ch] >> 4) & 0xF;
  return index < 8 ? kBands[GetSystem(ch)][index] : 0;
}

std::uint8_t HemiBin16Message::GetXqObsSigID(std::size_t ch) const {
  const std::uint8_t sys = GetSystem(ch);
  const unsigned index = (ChannelCodes[ch] >> 4) & 0xF;
  if (index >= 8) return 0;
  if (sys == kSysGLO) {
    const bool p_code = (ChannelCodes[ch] & (1u << 13)) != 0;
    if (index == 0) return p_code ? 3 : 2;  // 1P : 1C
    if (index == 1) return p_code ? 9 : 8;  // 2P : 2C
    return 0;
  }
  return kSigIds[sys][index];
}

double HemiBin16Message::GetPsRng(std::size_t ch) const {
  return static_cast<double>(ChannelWords[ch] >> 13) * 256 +
         static_cast<double>(Packets[ch].Word2 & 0xFFFF) / 256;
}

foundation::Result<double> HemiBin16Message::GetPhRng(std::size_t ch) const {
  const HemiObsPacket& pk = Packets[ch];
  // The receiver sends the phase modulo 8192 cycles; the whole multiples of 8192 come from the
  // pseudorange in cycles, folded so that phase and range agree within half that span.
  double phase = 64.0 * (pk.Word1 >> 25) + static_cast<double>(pk.Word2 >> 16) / 1024;
  // GLONASS slots reported above 100 have their channel number under the mapped slot.
  const double lambda = GetWaveLength(GetSystem(ch), GetSignalType(ch), GetMappedSat(ch));
  if (lambda == 0) {
    return foundation::Fail(
        foundation::Sprintf("未知的波长[%s][%d]", GetPrnStrCode(GetRawSat(ch), GetSystem(ch)), ch));
  }
  const double range_cycles = GetPsRng(ch) / lambda;
  const std::int64_t whole = static_cast<std::int64_t>(range_cycles) & ~std::int64_t{0x1FFF};
  phase += static_cast<double>(whole);
  if (phase - range_cycles > 4096.0) return phase - 8192;
  if (phase - range_cycles < -4096.0) return phase + 8192;
  return phase;
}

double HemiBin16Message::GetDoppler(std::size_t ch) const {
  const std::uint32_t w1 = Packets[ch].Word1;
  const double magnitude = static_cast<double>((w1 >> 1) & 0x7FFFFF) / 512;
  return (w1 & (1u << 24)) != 0 ? magnitude : -magnitude;  // bit 24 set: positive
}

double HemiBin16Message::GetSNR(std::size_t ch) const {
  // A log per signal was a noticeable share of a conversion; the counts are only 12 bits, so
  // the build computes every value once.
  const std::uint32_t x = Packets[ch].Word0 & 0xFFF;
  const unsigned index = (ChannelCodes[ch] >> 4) & 0xF;
  const bool l2 = (ChannelCodes[ch] & 0xF) == 0 && (index == 1 || index == 2);
  return l2 ? kSnrTableGpsL2[x] : kSnrTableOther[x];
}

double HemiBin16Message::GetTrackTime(std::size_t ch) const {
  const std::uint32_t w0 = Packets[ch].Word0;
  const double base = (w0 & (1u << 15)) != 0 ? 25.5 : 0;
  return base + static_cast<double>((w0 >> 16) & 0xFF) * 0.1;
}

void HemiBin16Message::WriteXqObsEx(GnssXqObsEpoch& epoch, const HemiSignalFilter& filter,
                                    const HemiReportFn& report) const {
  for (std::size_t ch = 0; ch < kChannels; ++ch) {
    if (GetRawSat(ch) == 0) continue;
    const std::uint8_t id = GetXqObsSigID(ch);
    if (id == 0) continue;
    const std::uint8_t sys = GetMappedSystem(ch);
    const std::uint8_t sat = GetMappedSat(ch);
    if (filter && !filter(sys, sat, id)) continue;
    if (sat < 1 || sat > kMaxSatPerSys) {
      if (report) {
        report(foundation::Sprintf(
            "$BIN message 16 channel %d dropped: satellite %d (%d as received) of system %d "
            "outside 1-64",
            ch, sat, GetRawSat(ch), sys));
      }
      continue;
    }
    const foundation::Result<double> phase = GetPhRng(ch);
    if (!phase) {
      if (report) report(phase.error().text);
      continue;
    }
    epoch.SetSignal(sys, sat, id - 1u,
                    {.PsRng = GetPsRng(ch),
                     .PhRng = *phase,
                     .Doppler = GetDoppler(ch),
                     .Cnr = GetSNR(ch),
                     .LkT = static_cast<std::int64_t>(GetTrackTime(ch) * 1000)});
  }
}

}  // namespace gnss
