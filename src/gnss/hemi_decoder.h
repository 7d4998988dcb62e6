#pragma once
// Hemisphere binary frames ("$BIN", block id, data length N, N data bytes, a 16-bit checksum,
// CR LF; all numbers little-endian) and message 16, the raw observations of up to 16 receiver
// channels, written into an observation epoch in physical units.
//
// HemiBinDecoder finds whole, verified frames in a byte stream delivered in blocks of any size.
// It is used by one task at a time and keeps its state between blocks. It reports what it drops
// through OnDrop; message 16 reports unusable channels through the callback handed to
// WriteXqObsEx.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "gnss/obs_epoch.h"

namespace gnss {

// A whole frame, sync to trailer; the bytes are valid only during the call.
using HemiFrameFn = std::function<void(std::uint16_t block_id, std::span<const std::uint8_t>)>;
// One log line about something dropped (a frame, a message, a channel).
using HemiReportFn = std::function<void(const std::string& text)>;

inline constexpr std::size_t kHemiFrameOverhead = 12;  // sync, id, length, checksum, CR LF

// Writes a report as a warning of the application log (log type "HEMI").
void HemiLogReport(const std::string& text);

class HemiBinDecoder {
 public:
  HemiFrameFn OnBinPack;                // may be empty: frames are then only counted
  HemiReportFn OnDrop = HemiLogReport;  // frames failing their check; may be empty (silent)

  // Feeds one byte: 1 when at least one frame was handed to OnBinPack, -1 when bytes were
  // dropped (no sync, or a frame failed its check) and no frame completed, 0 otherwise.
  int InputByte(std::uint8_t b);
  // Feeds a block; frames may span any number of blocks.
  void InputBuf(std::span<const std::uint8_t> block);
  // End of data: a frame still under way can never complete, so it is dropped and the bytes
  // after its start are searched for whole frames.
  void Flush();

  std::uint64_t FramesOut() const { return frames_out_; }
  std::uint64_t FramesDropped() const { return frames_dropped_; }
  // The dropped frames split by cause: a checksum or CR LF trailer that did not match, and a
  // frame the data ended inside of.
  std::uint64_t FramesBadCheck() const { return frames_bad_check_; }
  std::uint64_t FramesCutShort() const { return frames_cut_short_; }

 private:
  struct Outcome {
    int frames = 0;
    bool dropped = false;
  };
  Outcome Process(std::span<const std::uint8_t> data);
  // Scans bytes with no frame under way: hands out whole frames, drops false starts, and
  // answers where a frame that needs more bytes begins (data.size() when none does).
  std::size_t Scan(std::span<const std::uint8_t> data, Outcome& out);
  void Deliver(std::span<const std::uint8_t> frame, Outcome& out);
  void Reject(std::span<const std::uint8_t> candidate, bool bad_trailer, Outcome& out);

  std::vector<std::uint8_t> pending_;  // held bytes; the frame under way starts at head_
  std::size_t head_ = 0;
  std::uint64_t frames_out_ = 0;
  std::uint64_t frames_dropped_ = 0;
  std::uint64_t frames_bad_check_ = 0;
  std::uint64_t frames_cut_short_ = 0;
};

// A decoder in the idle state; the caller sets OnBinPack (and OnDrop).
HemiBinDecoder NewHemiDecoder();

// One channel's three words (carrier-to-noise count, lock time, Doppler, phase, range fraction).
struct HemiObsPacket {
  std::uint32_t Word0 = 0;
  std::uint32_t Word1 = 0;
  std::uint32_t Word2 = 0;

  // Reads the three words from the packet's first byte (12 bytes needed).
  void Decode(std::span<const std::uint8_t> bytes);
};

// Which signals to keep: (system, satellite, signal id) -> keep. Empty keeps every signal.
using HemiSignalFilter = std::function<bool(std::uint8_t, std::uint8_t, std::uint8_t)>;

// Message 16. A plain record: Decode fills it from a frame, the getters read it.
struct HemiBin16Message {
  static constexpr std::uint16_t kBlockId = 16;
  static constexpr std::size_t kFrameBytes = 320;  // what the message occupies of its frame
  static constexpr std::size_t kChannels = 16;

  double TimeOfWeek = 0;  // s
  std::uint16_t Week = 0;
  std::uint32_t PageWord = 0;
  std::uint32_t Reserved1 = 0;  // read, not used
  std::uint32_t Reserved2 = 0;  // read, not used
  std::array<HemiObsPacket, kChannels> Packets{};
  std::array<std::uint32_t, kChannels> ChannelWords{};
  std::array<std::uint16_t, kChannels> ChannelCodes{};

  // Fills the record from a whole frame; a frame shorter than 320 bytes fails and leaves the
  // record as it was.
  [[nodiscard]] foundation::Status Decode(std::span<const std::uint8_t> frame);
  // Whether this is the last message of its epoch.
  bool IsEndPage() const;

  // Writes channels 0..15 into the epoch. Channels without a satellite or a converted signal
  // are skipped; a satellite outside 1..64 after mapping or a channel without a wavelength is
  // dropped and reported. Nothing else of the epoch is touched.
  void WriteXqObsEx(GnssXqObsEpoch& epoch, const HemiSignalFilter& filter = {},
                    const HemiReportFn& report = HemiLogReport) const;

  // Per channel (0..15):
  std::uint8_t GetSystem(std::size_t ch) const;  // system number from the channel code
  std::uint8_t GetRawSat(std::size_t ch) const;  // satellite number as the receiver gives it
  // The epoch's system and satellite: GPS above 100 is SBAS (s - 100), QZSS above 100 is
  // (s + 64) mod 256, other systems above 100 are s - 100.
  std::uint8_t GetMappedSystem(std::size_t ch) const;
  std::uint8_t GetMappedSat(std::size_t ch) const;
  std::uint8_t GetSignalType(std::size_t ch) const;  // band class for the wavelength lookup
  std::uint8_t GetXqObsSigID(std::size_t ch) const;  // MSM signal id, 0 when not converted
  double GetPsRng(std::size_t ch) const;             // m
  // Carrier phase in cycles, whole cycles taken from the pseudorange; fails without a
  // wavelength.
  [[nodiscard]] foundation::Result<double> GetPhRng(std::size_t ch) const;
  double GetDoppler(std::size_t ch) const;    // Hz
  double GetSNR(std::size_t ch) const;        // dB-Hz; 0 (absent) for a count of 0
  double GetTrackTime(std::size_t ch) const;  // lock time, s
};

}  // namespace gnss
