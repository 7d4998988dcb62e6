#include "rtcm/rtcm3_raw_buf.h"

#include <algorithm>
#include <cstring>

#include "foundation/gofmt.h"
#include "foundation/text.h"
#include "gnss/gnss_time.h"
#include "rtcm/bits.h"
#include "rtcm/crc24q.h"
#include "runtime/logger.h"

namespace rtcm {
namespace {

constexpr std::uint8_t kPreamble = 0xD3;

std::uint32_t ReadCrc(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
}

std::string DecimalBytes(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += std::to_string(bytes[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace

foundation::Time DecodeRtcmBufTime(std::span<const std::uint8_t> buf, std::size_t pos, int sys,
                                   const foundation::Time& ref_in) {
  foundation::Time ref = ref_in;
  if (ref.IsZero()) ref = gnss::UtcToGps(foundation::Now());
  const std::size_t p = pos + 24;
  switch (sys) {
    case 6:
      return gnss::TOW2Time(ref, GetBitU(buf, p, 30) + 14000);
    case 2:
      return gnss::GloTOD2Time(ref, GetBitU(buf, p + 3, 27));
    default:
      return gnss::TOW2Time(ref, GetBitU(buf, p, 30));
  }
}

Rtcm3FrameCore::Rtcm3FrameCore(std::string id, bool logs_stream_errors)
    : Id(std::move(id)),
      buf_(std::make_shared<FrameBuffer>()),
      logs_stream_errors_(logs_stream_errors),
      gate_(10, std::chrono::seconds(10)) {}

void Rtcm3FrameCore::ResetBuffer() {
  // A receiver that kept a frame holds a second reference: it gets to keep its bytes, and this
  // decoder moves on to a new buffer. Nobody else holding it means it can be reused as is.
  if (new_buf_on_reset_ && buf_.use_count() > 1) buf_ = std::make_shared<FrameBuffer>();
  size_ = 0;
  rawlen_ = 0;
}

template <class MakeText>
void Rtcm3FrameCore::Report(int code, MakeText&& make_text) {
  // The text (a hex dump of the frame) is only made when someone will read it.
  if (OnErr) {
    OnErr(code, foundation::Error{make_text(), code});
    return;
  }
  if (!logs_stream_errors_ || !OutputWarning) return;
  std::uint64_t dropped = 0;
  if (!gate_.Allow(&dropped)) return;
  if (dropped > 0) {
    runtime::Log()->WarnTypef(LogTypeStr, "[%s]%d warnings suppressed", Id, dropped);
  }
  runtime::Log()->WarnTypef(LogTypeStr, "%s", make_text());
}

int Rtcm3FrameCore::Finish() {
  decode_step_ = -1;
  FrameBuffer& b = *buf_;
  const std::uint32_t crc = Crc24Q(std::span<const std::uint8_t>(b.data(), size_ - 3u));
  const std::uint32_t got = ReadCrc(b.data() + size_ - 3);
  if (crc == got) {
    if (OnRtcmBuf) OnRtcmBuf(GetRawBuf());
    return kRtcmFrameDone;
  }
  Report(kRtcmCrcErr, [&] {
    return foundation::Sprintf("[%s]CRC校验失败,%.8X!=%.8X, rtcmBuf:%s", Id, crc, got,
                               foundation::BufToHexStr(GetRawBuf().Bytes(), 0, ""));
  });
  return kRtcmCrcErr;
}

int Rtcm3FrameCore::Step(std::uint8_t byte) {
  if (decode_step_ == -1) {
    decode_step_ = 0;
    ResetBuffer();
  }
  FrameBuffer& b = *buf_;
  const std::uint16_t at = size_;
  b[at] = byte;
  size_ = static_cast<std::uint16_t>(at + 1);
  switch (at) {
    case 0:
      if (byte == kPreamble) return kRtcmNeedMore;
      decode_step_ = -1;
      return kRtcmFrameErr;
    case 1:
      if (byte <= 3) return kRtcmNeedMore;
      decode_step_ = -1;
      return kRtcmFrameErr;
    case 3:
      rawlen_ = static_cast<std::uint16_t>(((b[1] << 8) | b[2]) & 0x3FF);
      return kRtcmNeedMore;
    default:
      break;
  }
  if (size_ >= kRtcm3BufSize) {
    // Unreachable with a 10-bit length; kept so that the buffer can never be overrun.
    Report(kRtcmFrameErr, [&] {
      return foundation::Sprintf("[%s]数据长度(%d)超长, 最大允许长度:%d, rtcmBuf:%s", Id, size_,
                                 kRtcm3BufSize, foundation::BufToHexStr(GetRawBuf().Bytes(), 0, ""));
    });
    decode_step_ = -1;
    return kRtcmFrameErr;
  }
  if (at < 3 || size_ != rawlen_ + 6u) return kRtcmNeedMore;
  return Finish();
}

void Rtcm3FrameCore::FeedBlock(std::span<const std::uint8_t> block) {
  std::size_t i = 0;
  const std::size_t n = block.size();
  while (i < n) {
    // Looking for a preamble, every other byte is stored, gives -1 and is forgotten by the next
    // byte's reset: only the last one of a run can still be seen (GetRawBuf), so the run is
    // skipped up to it.
    if (decode_step_ == -1 || size_ == 0) {
      const void* hit = std::memchr(block.data() + i, kPreamble, n - i);
      const std::size_t at =
          hit != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - block.data())
                         : n - 1;
      if (at > i) {
        i = at;
        decode_step_ = -1;
      }
      (void)Step(block[i++]);
      continue;
    }
    // Inside a payload every byte but the last one of the frame gives 0 and is only stored, so
    // a run of them is copied at once; the frame's last byte goes through Step.
    if (decode_step_ == 0 && size_ >= 4 && size_ < rawlen_ + 6u) {
      const std::size_t need = rawlen_ + 6u - size_;
      const std::size_t run = std::min(need - 1, n - i);
      if (run > 0) {
        std::memcpy(buf_->data() + size_, block.data() + i, run);
        size_ = static_cast<std::uint16_t>(size_ + run);
        i += run;
        continue;
      }
    }
    (void)Step(block[i++]);
  }
}

int Rtcm3FrameCore::InputRtcmBuf(std::span<const std::uint8_t> block, std::size_t start,
                                 std::size_t end) {
  // The frame is block[start, end); anything that cannot hold a frame there is a framing error.
  if (end > block.size() || start >= end || end - start < 6) return kRtcmFrameErr;
  const auto frame = block.subspan(start, end - start);
  if (frame[0] != kPreamble) return kRtcmFrameErr;
  const std::size_t len = ((frame[1] << 8) | frame[2]) & 0x3FF;
  if (frame.size() != len + 6) return kRtcmFrameErr;
  const std::uint32_t crc = Crc24Q(frame.first(frame.size() - 3));
  const std::uint32_t got = ReadCrc(frame.data() + frame.size() - 3);
  if (crc != got) {
    std::string text = foundation::Sprintf("CRC校验失败,%d!=%d, rtcmBuf:%s", crc, got,
                                           DecimalBytes(frame));
    if (OnErr) {
      OnErr(kRtcmCrcErr, foundation::Error{std::move(text), kRtcmCrcErr});
    } else if (OutputWarning) {
      std::uint64_t dropped = 0;
      if (gate_.Allow(&dropped)) runtime::Log()->Warnf("%s", text);
    }
    return kRtcmCrcErr;
  }
  if (frame.data() != buf_->data()) {
    // Never overwrite bytes that a receiver kept from an earlier frame.
    if (new_buf_on_reset_ && buf_.use_count() > 1) buf_ = std::make_shared<FrameBuffer>();
    std::memcpy(buf_->data(), frame.data(), std::min(frame.size(), kRtcm3BufSize));
  }
  rawlen_ = static_cast<std::uint16_t>(len);
  size_ = static_cast<std::uint16_t>(frame.size());
  // The buffer now holds this frame whole: a frame the byte feed had under way is gone, and
  // the next byte starts a new one instead of being counted into this.
  decode_step_ = -1;
  return kRtcmFrameDone;
}

FrameBlock Rtcm3FrameCore::GetRtcmMsgBuf() const {
  return FrameBlock(buf_, 3, rawlen_);
}

std::uint16_t Rtcm3FrameCore::GetMsgID() const {
  return static_cast<std::uint16_t>(GetBitU(*buf_, 24, 12));
}

std::uint8_t Rtcm3FrameCore::GetMsmSyncFlag() const {
  return static_cast<std::uint8_t>(GetBitU(*buf_, 78, 1));
}

std::pair<foundation::Time, bool> Rtcm3FrameCore::DecodeTime(const foundation::Time& ref) const {
  const int id = GetMsgID();
  if (id < 1070 || id > 1229) return {foundation::Time(), false};
  int sys = 0;
  if (id >= 1071 && id <= 1077) sys = 1;
  if (id >= 1081 && id <= 1087) sys = 2;
  if (id >= 1091 && id <= 1097) sys = 3;
  if (id >= 1101 && id <= 1107) sys = 4;
  if (id >= 1111 && id <= 1117) sys = 5;
  if (id >= 1121 && id <= 1127) sys = 6;
  return {DecodeRtcmBufTime(*buf_, 24, sys, ref), true};
}

std::string Rtcm3FrameCore::BufAsHexStr(std::string_view sep) const {
  return foundation::BufToHexStr(GetRawBuf().Bytes(), 0, sep);
}

std::unique_ptr<Rtcm3RawBuf> NewRtcm32RawBuf(std::string id) {
  return std::make_unique<Rtcm3RawBuf>(std::move(id));
}

std::unique_ptr<Rtcm3RawBufDecoder> NewRtcm32RawBufDecoder(std::string id) {
  return std::make_unique<Rtcm3RawBufDecoder>(std::move(id));
}

}  // namespace rtcm
