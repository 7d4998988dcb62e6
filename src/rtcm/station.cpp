/*
 * Converts station records to and from the bit layout of RTCM 3 messages 1005 and 1033. The 1005
 * decoder reads fields at fixed offsets, the 1033 one moves a cursor past each text, and both turn
 * an exception into -1. Encoding has two layers: the plain encoders write only message bits, while
 * the _ALL forms hand them the payload part of a zeroed local frame, add header and CRC, and place
 * the result in the caller's builder. The CRC comes last because it covers everything before it.
 */
#include "rtcm/station.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/gofmt.h"
#include "foundation/text.h"
#include "rtcm/bits.h"
#include "rtcm/crc24q.h"
#include "rtcm/log_gate.h"
#include "runtime/logger.h"

namespace rtcm {
namespace {

// 3 header bytes, 19 payload bytes (152 bits) and 3 CRC bytes.
constexpr std::size_t k1005FrameLen = 25;
// The longest payload: 3 bytes of number and station id, 1 of setup id, and five texts of 1
// counter byte plus 31 characters, 3 + 1 + 160 = 164.
constexpr std::size_t k1033MaxPayload = 164;
constexpr int kMaxText = 31;

void LogDecodeFault(const std::exception& e) {
  if (DecodeLogGate().Allow()) runtime::Log()->Err("解码rtcm,msm出现了异常:", e.what());
}

// In tenths of a millimetre, 2.5 becomes 3 and -2.5 becomes -2.
std::int64_t ToTenthMm(double metres) {
  // Halves go up (towards positive infinity), unlike the decoder's rounding away from zero.
  return static_cast<std::int64_t>(std::floor(metres * 10000.0 + 0.5));
}

double FromTenthMm(std::int64_t v) { return foundation::Round64(static_cast<double>(v) * 0.0001, 5); }

// Header and CRC around the payload already written at frame[3...]; gives the frame length.
std::size_t SealFrame(std::span<std::uint8_t> frame, std::size_t payload_len) {
  frame[0] = 0xD3;
  frame[1] = 0;
  frame[2] = 0;
  // The length takes the low 10 bits of bytes 1 and 2; the 6 bits above it stay zero. For a
  // payload of 19 the CRC then starts at byte 22 and the frame length is 25.
  SetBitU64(frame, 14, 10, payload_len);
  const std::size_t body = 3 + payload_len;
  SetBitU64(frame, body * 8, 24, Crc24Q(frame.first(body)));
  return body + 3;
}

void PutFrame(foundation::BytesBuilder& out, std::size_t q, std::span<const std::uint8_t> frame,
              std::size_t room) {
  out.CheckSize(q, room);
  out.Replace(q, frame);
  // Cuts what an earlier, longer content left behind the new frame.
  if (out.Len() > q + frame.size()) out.Delete2End(q + frame.size());
}

}  // namespace

std::string GnssStation::NaviIndicatorText() const {
  std::string s;
  if (NaviIndicator & 8) s += "GPS,";
  if (NaviIndicator & 4) s += "GLO,";
  if (NaviIndicator & 2) s += "GLA,";
  if (NaviIndicator & 1) s += "REF,";
  return s;
}

void GnssStation::SetNaviIndicator(int index, int value) {
  if (index < 0 || index > 3) return;
  // The order is reversed: index 0 is the highest bit, 8. Setting index 1 on a value of 8 gives
  // 12.
  const auto bit = static_cast<std::uint8_t>(1u << (3 - index));
  NaviIndicator = value == 1 ? static_cast<std::uint8_t>(NaviIndicator | bit)
                             : static_cast<std::uint8_t>(NaviIndicator & ~bit);
}

std::string Gnss1033Rec::String() const {
  return foundation::Sprintf("%d,%s,%d,%s,%s,%s,%s", StaId, AntennaDescriptor, SetupID,
                             AntennaSerialNumber, ReceiverTypeDescriptor, ReceiverFirmwareVersion,
                             ReceiverSerialNumber);
}

int DecodeRtcm1005(GnssStation& sta, std::span<const std::uint8_t> buf, int pos) {
  if (pos < 0) return -1;
  try {
    std::size_t p = static_cast<std::size_t>(pos);
    sta.Id = static_cast<std::uint16_t>(GetBitU(buf, p, 12));
    sta.Itrf = static_cast<int>(GetBitU(buf, p + 12, 6));
    sta.NaviIndicator = static_cast<std::uint8_t>(GetBitU(buf, p + 18, 4));
    // Coordinates are signed 38-bit counts of 0.1 mm, which reach about 13,743 km either way.
    sta.Pos[0] = FromTenthMm(GetBitI64(buf, p + 22, 38));
    sta.OscillatorIndicator = static_cast<std::uint8_t>(GetBitU(buf, p + 60, 1));
    sta.Reserved = static_cast<std::uint8_t>(GetBitU(buf, p + 61, 1));
    sta.Pos[1] = FromTenthMm(GetBitI64(buf, p + 62, 38));
    sta.QuarterCycleIndicator = static_cast<std::uint8_t>(GetBitU(buf, p + 100, 2));
    sta.Pos[2] = FromTenthMm(GetBitI64(buf, p + 102, 38));
  } catch (const std::exception& e) {
    LogDecodeFault(e);
    // Fields read before the failure stay changed in the record, so it is usable only when the
    // result is not -1.
    return -1;
  }
  return pos + 140;
}

int DecodeRtcm1005V1(GnssStation& sta, std::span<const std::uint8_t> buf, int pos) {
  // Steps over the 12-bit message number without looking at it; the caller has already chosen the
  // message type.
  const int end = DecodeRtcm1005(sta, buf, pos + 12);
  return end < 0 ? -1 : pos + 152;
}

// The offsets are the decoder's plus 12, for the message number written first; a layout change has
// to be made in both.
int EncodeRtcm1005(const GnssStation& sta, std::span<std::uint8_t> buf, int pos) {
  const auto p = static_cast<std::size_t>(pos);
  SetBitU64(buf, p, 12, 1005);
  SetBitU64(buf, p + 12, 12, sta.Id);
  SetBitU64(buf, p + 24, 6, static_cast<std::uint64_t>(sta.Itrf));
  SetBitU64(buf, p + 30, 4, sta.NaviIndicator);
  SetBitI64(buf, p + 34, 38, ToTenthMm(sta.Pos[0]));
  SetBitU64(buf, p + 72, 1, sta.OscillatorIndicator);
  SetBitU64(buf, p + 73, 1, sta.Reserved);
  SetBitI64(buf, p + 74, 38, ToTenthMm(sta.Pos[1]));
  SetBitU64(buf, p + 112, 2, sta.QuarterCycleIndicator);
  SetBitI64(buf, p + 114, 38, ToTenthMm(sta.Pos[2]));
  return pos + 152;
}

int EncodeRtcm1005_ALL(const GnssStation& sta, foundation::BytesBuilder& out, std::size_t q) {
  std::array<std::uint8_t, k1005FrameLen> frame{};
  EncodeRtcm1005(sta, std::span(frame).subspan(3, 19), 0);
  SealFrame(frame, 19);
  PutFrame(out, q, frame, k1005FrameLen);
  return static_cast<int>(k1005FrameLen);
}

int DecodeRtcm1033(Gnss1033Rec& rec, std::span<const std::uint8_t> buf, int pos) {
  if (pos < 0) return -1;
  bool failed = false;
  std::size_t p = static_cast<std::size_t>(pos);
  auto text = [&](std::string& into) {
    const std::uint32_t n = GetBitU(buf, p, 8);
    p += 8;
    if (n > kMaxText) {
      // Only marks the message as bad: the text is still read at its full length, so the cursor
      // stays in step for the fields after it.
      failed = true;
      if (DecodeLogGate().Allow()) {
        runtime::Log()->Errf("[解码异常]字符超过31:%s", foundation::BufToHexStr(buf, 0, ""));
      }
    }
    // An empty text leaves the field as the caller passed it.
    if (n == 0) return;
    // Texts are taken byte-aligned, which every message starting on a byte boundary is.
    const std::size_t from = p / 8;
    // Checked before the raw copy below; the throw is caught in this same function and ends as -1.
    if (from + n > buf.size()) throw foundation::Fault("1033 text runs past the end of the frame");
    into.assign(reinterpret_cast<const char*>(buf.data() + from), n);
    p += 8 * n;
  };
  try {
    rec.StaId = static_cast<std::uint16_t>(GetBitU(buf, p + 12, 12));
    p += 24;
    text(rec.AntennaDescriptor);
    rec.SetupID = static_cast<std::uint8_t>(GetBitU(buf, p, 8));
    p += 8;
    text(rec.AntennaSerialNumber);
    text(rec.ReceiverTypeDescriptor);
    text(rec.ReceiverFirmwareVersion);
    text(rec.ReceiverSerialNumber);
  } catch (const std::exception& e) {
    LogDecodeFault(e);
    return -1;
  }
  return failed ? -1 : static_cast<int>(p);
}

void EncodeBufStr(std::span<std::uint8_t> buf, int& pos, std::string_view text, int max_bytes,
                  int width) {
  // A negative limit counts as 0, which writes a zero counter and no text.
  const std::size_t n = std::min(text.size(), static_cast<std::size_t>(std::max(max_bytes, 0)));
  SetBitU64(buf, static_cast<std::size_t>(pos), static_cast<std::size_t>(width), n);
  pos += width;
  if (n == 0) return;
  const std::size_t from = static_cast<std::size_t>(pos) / 8;
  // The test also keeps the subtraction from wrapping below zero. The position still advances by
  // the full text when the copy is cut short.
  if (from < buf.size()) std::memcpy(buf.data() + from, text.data(), std::min(n, buf.size() - from));
  pos += static_cast<int>(8 * n);
}

int EncodeRtcm1033(const Gnss1033Rec& rec, std::span<std::uint8_t> buf, int pos) {
  SetBitU64(buf, static_cast<std::size_t>(pos), 12, 1033);
  SetBitU64(buf, static_cast<std::size_t>(pos) + 12, 12, rec.StaId);
  pos += 24;
  EncodeBufStr(buf, pos, rec.AntennaDescriptor, kMaxText, 8);
  SetBitU64(buf, static_cast<std::size_t>(pos), 8, rec.SetupID);
  pos += 8;
  EncodeBufStr(buf, pos, rec.AntennaSerialNumber, kMaxText, 8);
  EncodeBufStr(buf, pos, rec.ReceiverTypeDescriptor, kMaxText, 8);
  EncodeBufStr(buf, pos, rec.ReceiverFirmwareVersion, kMaxText, 8);
  EncodeBufStr(buf, pos, rec.ReceiverSerialNumber, kMaxText, 8);
  return pos;
}

int EncodeRtcm1033_ALL(const Gnss1033Rec& rec, foundation::BytesBuilder& out, std::size_t q) {
  std::array<std::uint8_t, 3 + k1033MaxPayload + 3> frame{};
  const int bits = EncodeRtcm1033(rec, std::span(frame).subspan(3, k1033MaxPayload), 0);
  // Rounds the bits up to whole bytes; with all texts empty, 72 bits give 9 payload bytes and a
  // 15-byte frame.
  const std::size_t len = SealFrame(frame, (static_cast<std::size_t>(bits) + 7) / 8);
  PutFrame(out, q, std::span(frame).first(len), frame.size());
  return static_cast<int>(len);
}

}  // namespace rtcm
