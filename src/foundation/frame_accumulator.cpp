/*
 * Splits a byte stream into frames by running every fed byte through Step, which stores it and
 * then checks it against the start marker by position or the end marker by a running match index.
 * InputBuf leaves a finished frame to the caller's Reset, while InputByte notes the end in
 * decodeStep_ and resets on its next call.
 */
#include "foundation/frame_accumulator.h"

#include <algorithm>

#include "foundation/error.h"

namespace foundation {
namespace {
constexpr const char* kNoMarkers = "没有设定matchstart或者mathEnd";
}  // namespace

SEBufPack::SEBufPack(std::size_t max_size) : rawBuf_(max_size) {}

void SEBufPack::SetSEBuf(std::span<const std::uint8_t> match_start,
                         std::span<const std::uint8_t> match_end) {
  // The frame under way and its match index stay as they are, so set markers before feeding, or
  // Reset afterwards.
  matchStart_.assign(match_start.begin(), match_start.end());
  matchEnd_.assign(match_end.begin(), match_end.end());
}

void SEBufPack::Reset() {
  size_ = 0;
  decodeEndMatchIdx_ = 0;
  decodeStep_ = 0;
}

void SEBufPack::RequireEnd() const {
  if (matchEnd_.empty()) throw Fault(kNoMarkers);
}

// Callers must ensure free room and a non-empty end marker, since neither is checked here. The end
// marker is matched only past the start marker's length.
int SEBufPack::Step(std::uint8_t b) {
  const std::size_t p = size_;
  rawBuf_[p] = b;
  ++size_;
  ++decodeL_;
  if (p < matchStart_.size()) {
    if (b != matchStart_[p]) return kSEBadStart;
  } else if (b == matchEnd_[decodeEndMatchIdx_]) {
    if (++decodeEndMatchIdx_ == matchEnd_.size()) return kSEFrame;  // even when exactly full
  } else {
    // The mismatching byte is not tried again as the end marker's first byte: with CR LF,
    // CR CR LF does not end a frame.
    decodeEndMatchIdx_ = 0;
  }
  return size_ >= rawBuf_.size() ? kSEFull : kSEMore;
}

int SEBufPack::InputBuf(std::span<const std::uint8_t> buf, int n) {
  if (matchStart_.empty()) throw Fault(kNoMarkers);
  RequireEnd();
  decodeL_ = 0;
  const std::size_t limit =
      n <= 0 ? buf.size() : std::min(buf.size(), static_cast<std::size_t>(n));
  for (;;) {
    if (size_ >= rawBuf_.size()) return kSEFull;
    if (decodeL_ >= limit) return kSEMore;
    const int r = Step(buf[decodeL_]);
    if (r != kSEMore) return r;
  }
}

int SEBufPack::InputByte(std::uint8_t b) {
  RequireEnd();
  // Resetting this late keeps the ended frame readable through GetRawBuf until the next byte.
  if (decodeStep_ == -1) Reset();
  if (size_ >= rawBuf_.size()) {
    decodeStep_ = -1;
    return kSEFull;
  }
  const int r = Step(b);
  if (r != kSEMore) decodeStep_ = -1;
  return r;
}

int SEBufPack::ForceAppend(std::span<const std::uint8_t> buf, int n) {
  const std::size_t want =
      n <= 0 ? buf.size() : std::min(buf.size(), static_cast<std::size_t>(n));
  // With 8 of 10 bytes held, 4 offered bytes give 2 appended.
  const std::size_t take = std::min(want, rawBuf_.size() - size_);
  std::copy_n(buf.begin(), take, rawBuf_.begin() + static_cast<std::ptrdiff_t>(size_));
  size_ += take;
  return static_cast<int>(take);
}

int SEBufPack::ForceAppendByte(std::uint8_t b) {
  if (size_ >= rawBuf_.size()) {
    decodeStep_ = -1;
    return kSEFull;
  }
  rawBuf_[size_++] = b;
  return kSEMore;
}

}  // namespace foundation
