#pragma once
// Byte-wise RTCM 3 transport-frame decoders: preamble 0xD3, six zero bits, a 10-bit payload
// length, the payload and a CRC-24Q over header and payload, big-endian.
//
// Every byte is stored in a 1039-byte frame buffer before it is judged; InputBuf gives 1 (frame
// complete, CRC good, handed to OnRtcmBuf), 0 (more bytes needed), -1 (framing error) or -2
// (CRC error). A new attempt starts only with the byte after a result other than 0, so right
// after a result the peeks (GetRawBuf, GetMsgID, DecodeTime...) still describe that frame.
//
// A decoder is used by one task at a time and has no lock; callbacks run on the feeding task,
// inside the feeding call.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/error.h"
#include "foundation/time_text.h"
#include "rtcm/log_gate.h"

namespace rtcm {

// Largest payload (1023) plus 16.
inline constexpr std::size_t kRtcm3BufSize = 1039;
using FrameBuffer = std::array<std::uint8_t, kRtcm3BufSize>;

// Bytes of a frame buffer that share its owner: copying a FrameBlock keeps the bytes alive and
// unchanged for as long as the copy lives (the decoder then moves to a new buffer at its next
// reset, unless the owner asked for reuse with NewBufOnReset cleared).
class FrameBlock {
 public:
  FrameBlock() = default;
  FrameBlock(std::shared_ptr<const FrameBuffer> owner, std::size_t pos, std::size_t len)
      : owner_(std::move(owner)), view_(owner_->data() + pos, len) {}
  std::span<const std::uint8_t> Bytes() const { return view_; }
  operator std::span<const std::uint8_t>() const { return view_; }  // NOLINT: a view of bytes
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  const std::uint8_t* data() const { return view_.data(); }
  std::uint8_t operator[](std::size_t i) const { return view_[i]; }

 private:
  std::shared_ptr<const FrameBuffer> owner_;
  std::span<const std::uint8_t> view_;
};

// Status values of InputBuf / InputByte / InputRtcmBuf.
inline constexpr int kRtcmFrameDone = 1;
inline constexpr int kRtcmNeedMore = 0;
inline constexpr int kRtcmFrameErr = -1;
inline constexpr int kRtcmCrcErr = -2;

// Epoch time of an MSM message whose 12-bit number starts at bit `pos` of the block: BeiDou (6)
// reads the week time in ms and adds 14 s; GLONASS (2) skips the 3-bit day and reads the 27-bit
// time of day; any other system reads the 30-bit time of week. A zero reference means now + 18 s.
foundation::Time DecodeRtcmBufTime(std::span<const std::uint8_t> buf, std::size_t pos, int sys,
                                   const foundation::Time& ref);

// The state and peeks the two decoders share.
class Rtcm3FrameCore {
 public:
  using ErrFunc = std::function<bool(int code, const foundation::Error& err)>;
  using FrameFunc = std::function<void(const FrameBlock& frame)>;

  Rtcm3FrameCore(const Rtcm3FrameCore&) = delete;
  Rtcm3FrameCore& operator=(const Rtcm3FrameCore&) = delete;

  std::string Id;             // heads every error text, in square brackets
  std::int64_t Tag = 0;       // free for the owner
  std::int64_t ErrCode = 0;   // free for the owner
  bool OutputWarning = true;  // log errors when OnErr is not set
  std::string LogTypeStr;     // log type of those warnings
  ErrFunc OnErr;              // told of framing and CRC errors; its result is ignored
  FrameFunc OnRtcmBuf;        // every complete frame with a good CRC (header, payload, CRC)

  // Checks one whole frame lying in block[start, end): 1 (copied into the buffer, OnRtcmBuf not
  // called), -1 (no preamble, or the length field does not match) or -2 (CRC error, reported).
  int InputRtcmBuf(std::span<const std::uint8_t> block, std::size_t start, std::size_t end);

  FrameBlock GetRawBuf() const { return FrameBlock(buf_, 0, size_); }
  FrameBlock GetRtcmMsgBuf() const;
  std::uint16_t GetSize() const { return size_; }
  std::uint16_t GetMsgID() const;
  std::uint8_t GetMsmSyncFlag() const;
  // (time, true) for a held message numbered 1070 to 1229, (zero time, false) otherwise.
  std::pair<foundation::Time, bool> DecodeTime(const foundation::Time& ref) const;
  // Each held byte as two upper-case hex digits followed by the separator.
  std::string BufAsHexStr(std::string_view sep) const;

 protected:
  Rtcm3FrameCore(std::string id, bool logs_stream_errors);
  ~Rtcm3FrameCore() = default;

  int Step(std::uint8_t b);
  void FeedBlock(std::span<const std::uint8_t> block);
  void ResetBuffer();
  bool new_buf_on_reset_ = true;

 private:
  template <class MakeText>
  void Report(int code, MakeText&& make_text);
  int Finish();

  std::shared_ptr<FrameBuffer> buf_;
  std::uint16_t size_ = 0;
  std::uint16_t rawlen_ = 0;
  int decode_step_ = -1;
  const bool logs_stream_errors_;
  LogGate gate_;
};

// The frame decoder of stream plug-ins, casters and recorders. With NewBufOnReset set (the
// default) a frame handed out stays unchanged for as long as a receiver keeps it; the buffer is
// reused whenever no receiver holds it, so a stream nobody keeps costs no allocation per byte.
// With NewBufOnReset cleared the buffer is always reused and the next frame overwrites it.
// Errors go to OnErr, else, with OutputWarning, to the log (rate-limited per decoder).
class Rtcm3RawBuf : public Rtcm3FrameCore {
 public:
  explicit Rtcm3RawBuf(std::string id) : Rtcm3FrameCore(std::move(id), true) {}

  bool& NewBufOnReset{new_buf_on_reset_};  // the shared-buffer mode described above

  int InputBuf(std::uint8_t b) { return Step(b); }
  // Feeds every byte; frames reach the owner only through OnRtcmBuf.
  void InputBlockBuf(std::span<const std::uint8_t> block) { FeedBlock(block); }
  // Clears size and length at once (a fresh buffer where one is due); the reset state is kept.
  void Reset() { ResetBuffer(); }
};

// The silent twin: never reuses a buffer that a receiver holds and reports stream errors only
// through OnErr (OutputWarning is read by InputRtcmBuf alone).
class Rtcm3RawBufDecoder : public Rtcm3FrameCore {
 public:
  explicit Rtcm3RawBufDecoder(std::string id) : Rtcm3FrameCore(std::move(id), false) {}

  int InputByte(std::uint8_t b) { return Step(b); }
  void InputBuf(std::span<const std::uint8_t> block) { FeedBlock(block); }
  void Reset() { ResetBuffer(); }
};

std::unique_ptr<Rtcm3RawBuf> NewRtcm32RawBuf(std::string id);
std::unique_ptr<Rtcm3RawBufDecoder> NewRtcm32RawBufDecoder(std::string id);

}  // namespace rtcm
