#pragma once
// SEBufPack: collects one frame at a time out of a byte stream whose frames open with a fixed
// start marker and close with a fixed end marker, within a maximum frame size. The frame
// storage is allocated once and reused; feeding never allocates. One accumulator belongs to
// the one task that reads its stream (no lock).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace foundation {

// Results of InputBuf, InputByte and ForceAppendByte.
enum SEResult : int {
  kSEMore = 0,       // input used up (or byte taken); the frame is not complete yet
  kSEFrame = 1,      // GetRawBuf holds start marker, body and end marker
  kSEBadStart = -1,  // a byte within the start marker's length differs from it
  kSEFull = -2,      // the maximum size was reached without a complete frame
};

class SEBufPack {
 public:
  explicit SEBufPack(std::size_t max_size);

  // Stores copies of both markers.
  void SetSEBuf(std::span<const std::uint8_t> match_start, std::span<const std::uint8_t> match_end);

  // Feeds the first n bytes of buf (all when n <= 0). After a result other than kSEMore the
  // frame is left as it is until Reset; GetDecodeL tells how many bytes were consumed.
  // Faults with "没有设定matchstart或者mathEnd" while a marker is unset.
  int InputBuf(std::span<const std::uint8_t> buf, int n = 0);
  // Feeds one byte; after any result other than kSEMore the next call starts a new frame.
  // Needs the end marker (same fault); an empty start marker takes every byte into the frame.
  int InputByte(std::uint8_t b);
  // Appends the first n bytes (all when n <= 0) with no marker test while below the maximum
  // size (a checksum after the end marker); gives the number appended.
  int ForceAppend(std::span<const std::uint8_t> buf, int n = 0);
  // Appends one byte with no marker test (kSEMore); on a full frame ends it and gives kSEFull.
  int ForceAppendByte(std::uint8_t b);

  // The current frame's bytes; valid until the next feed or Reset.
  std::span<const std::uint8_t> GetRawBuf() const { return {rawBuf_.data(), size_}; }
  int GetSize() const { return static_cast<int>(size_); }
  int GetDecodeL() const { return static_cast<int>(decodeL_); }
  // Starts a new frame (GetDecodeL is kept).
  void Reset();

 private:
  int Step(std::uint8_t b);
  void RequireEnd() const;

  std::vector<std::uint8_t> matchStart_;
  std::vector<std::uint8_t> matchEnd_;
  std::vector<std::uint8_t> rawBuf_;
  std::size_t size_ = 0;
  std::size_t decodeL_ = 0;
  int decodeStep_ = 0;  // -1 once InputByte/ForceAppendByte ended the frame
  std::size_t decodeEndMatchIdx_ = 0;
};

}  // namespace foundation
