#pragma once
// Reference-station messages 1005/1006 and the antenna/receiver descriptor 1033: decoding from
// received frames and writing whole frames for streams sent under another identity.
//
// Decoders take a whole frame and a bit position (24 is the message
// number, 36 the field after it), give the bit position after what they read or -1 when the
// message does not fit or is malformed; they log the failure and never throw. Records are
// plain values owned by the caller; no function keeps state.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "foundation/bytes.h"

namespace rtcm {

// One 1005/1006 message.
struct GnssStation {
  std::uint16_t Id = 0;                     // reference station id
  int Itrf = 0;                             // ITRF realization year field, 0 to 63
  std::uint8_t NaviIndicator = 0;           // 8 GPS, 4 GLONASS, 2 Galileo, 1 reference station
  std::uint8_t OscillatorIndicator = 0;     // single receiver oscillator, 0 or 1
  std::uint8_t Reserved = 0;                // the reserved bit between X and Y, kept as read
  std::uint8_t QuarterCycleIndicator = 0;   // 0 to 3
  std::array<double, 3> Pos{};              // antenna reference point ECEF X, Y, Z in metres

  // "GPS," "GLO," "GLA," "REF," for the bits that are set, in this order.
  std::string NaviIndicatorText() const;
  // Sets (value 1) or clears (any other value) bit 3 - index: 0 GPS, 1 GLONASS, 2 Galileo,
  // 3 reference station; an index outside 0 to 3 changes nothing.
  void SetNaviIndicator(int index, int value);
  bool operator==(const GnssStation&) const = default;
};

// One 1033 message; texts are the raw bytes of the message, without any conversion.
struct Gnss1033Rec {
  std::uint16_t StaId = 0;
  std::string AntennaDescriptor;
  std::uint8_t SetupID = 0;
  std::string AntennaSerialNumber;
  std::string ReceiverTypeDescriptor;
  std::string ReceiverFirmwareVersion;
  std::string ReceiverSerialNumber;

  // "%d,%s,%d,%s,%s,%s,%s" of the fields in order.
  std::string String() const;
  bool operator==(const Gnss1033Rec&) const = default;
};

// From the bit after the message number: pos + 140, or -1 when the message does not fit.
int DecodeRtcm1005(GnssStation& sta, std::span<const std::uint8_t> buf, int pos);
// From the message number: pos + 152, or -1.
int DecodeRtcm1005V1(GnssStation& sta, std::span<const std::uint8_t> buf, int pos);
// Writes a whole 1005 message (152 bits, coordinates rounded half up to 0.1 mm) from the bit
// position into a block that holds it; gives pos + 152.
int EncodeRtcm1005(const GnssStation& sta, std::span<std::uint8_t> buf, int pos);
// Writes a whole 1005 frame at byte position q and leaves the builder ending right after it;
// gives the frame length, 25.
int EncodeRtcm1005_ALL(const GnssStation& sta, foundation::BytesBuilder& out, std::size_t q);

// From the message number: the bit position after the last text, or -1 when a counter exceeds
// 31 (the record is still filled with everything read) or the message does not fit.
int DecodeRtcm1033(Gnss1033Rec& rec, std::span<const std::uint8_t> buf, int pos);
// Writes the text's length (cut to max_bytes) as a width-bit counter at pos, then its bytes from
// the byte holding the new position, no further than the block's end; advances pos.
void EncodeBufStr(std::span<std::uint8_t> buf, int& pos, std::string_view text, int max_bytes,
                  int width);
// Writes a whole 1033 message (texts cut to 31 bytes); gives the bit position after it.
int EncodeRtcm1033(const Gnss1033Rec& rec, std::span<std::uint8_t> buf, int pos);
// Writes a whole 1033 frame at byte position q, leaving the builder ending right after it;
// gives the frame length.
int EncodeRtcm1033_ALL(const Gnss1033Rec& rec, foundation::BytesBuilder& out, std::size_t q);

}  // namespace rtcm
