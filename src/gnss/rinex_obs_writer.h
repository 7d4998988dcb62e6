#pragma once
// XqObsRinex turns closed observation epochs into the text of a RINEX 3.04 mixed observation
// file: a header, then per epoch an epoch line and one record per BeiDou, GPS, GLONASS,
// Galileo and QZSS satellite. It owns no file: every piece of text goes to RinexOutputFn with
// the epoch it belongs to, and the owner asks GetRinexHeader whenever it starts a file.
//
// The header must declare each system's codes before the first record, and they are learnt
// from the data: the writer caches kept epochs while it gathers codes (first-seen order, every
// epoch counted) and writes them all once more than HeadCacheNum are cached; from then on the
// codes are frozen and each kept epoch is written at once. ProcessCache writes what is still
// cached at the end of the data.
//
// Not thread-safe: one task at a time calls InputXqObs and ProcessCache; the output function
// runs inside those calls and may call GetRinexHeader and GetNow.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/time_text.h"
#include "gnss/obs_epoch.h"
#include "gnss/rinex_signal_lists.h"

namespace gnss {

// Program and run-by texts of the header's PGM / RUN BY / DATE line.
inline constexpr std::string_view kRinexProgram = "T42.RINEX.Ver 1.02";
inline constexpr std::string_view kRinexRunBy = "T42.RINEX";

// A fixed phase correction, in cycles, that the owner adds to a signal before the epochs
// reach the writer; the header declares the ones whose codes it lists (SYS / PHASE SHIFT).
struct RinexPhaseShift {
  std::uint8_t sys = 0;
  std::string_view code;  // RINEX code such as "1P"
  double cycles = 0;
};

class XqObsRinex {
 public:
  using OutputFn = std::function<void(const GnssXqObsEpoch& epoch, std::string_view text)>;
  using TimeFn = std::function<foundation::Time(const GnssXqObsEpoch& epoch)>;

  XqObsRinex() = default;
  XqObsRinex(const XqObsRinex&) = delete;
  XqObsRinex& operator=(const XqObsRinex&) = delete;

  // -1 new, 0 or below not started, 1 header phase, 2 header fixed.
  std::int8_t decodestate = -1;
  // TIME OF FIRST OBS (GPS time, to 100 ns); the zero time leaves the line out. The owner
  // sets it before asking for a header.
  foundation::Time StartTime_OBS;
  // When the file was made: the DATE of PGM / RUN BY / DATE, written in UTC as RINEX wants.
  // The zero time writes 00010101 000000.
  foundation::Time FileCreated;
  std::int64_t FixInterval = 0;  // seconds; 0 or below keeps every epoch
  int HeadCacheNum = 30;
  OutputFn RinexOutputFn;  // none: the text is dropped
  TimeFn OnGetTimeFunc;    // none: the current local time
  // Declared in SYS / PHASE SHIFT for the codes the header lists.
  std::vector<RinexPhaseShift> PhaseShifts;

  // Takes one closed epoch over (time order); while cached only its present signals are kept.
  void InputXqObs(std::unique_ptr<GnssXqObsEpoch> epoch);
  // The last epoch the writer has done with, emptied, for the owner to fill again (null when
  // there is none); a conversion then allocates no epochs in its steady state.
  std::unique_ptr<GnssXqObsEpoch> TakeSpare();
  // Writes every cached epoch in arrival order and starts an empty cache.
  void ProcessCache();
  // The header for the code lists as they stand now, LF line ends.
  std::string GetRinexHeader() const;
  foundation::Time GetNow(const GnssXqObsEpoch& epoch) const;
  // Whether the epoch lies on the observation interval.
  bool checkInterval(const GnssXqObsEpoch& epoch) const;

  // The code lists (null before the first epoch).
  const RinexHeaderEx* rinexHeader() const { return rinex_header_.get(); }
  std::size_t CachedCount() const { return cachelist_.size(); }

 private:
  // Per satellite of the epoch in walking order, bit slot set where present (kept in
  // present_masks_ until the next scan). Each satellite's slots are scanned once per epoch, for
  // the codes and the cache alike.
  std::span<const std::uint32_t> ScanPresent(const GnssXqObsEpoch& epoch);
  // Offers the codes of the present slots that were never offered.
  void CollectSigns(const GnssXqObsEpoch& epoch, std::span<const std::uint32_t> present);
  void innerProcessObs(const GnssXqObsEpoch& epoch);
  void innerOutputRinex(const GnssXqObsEpoch& epoch, std::string_view text) const;
  // The slots (signal id - 1) that carry each listed code of a system, refreshed when a list
  // grows: a record then tests slots instead of comparing codes.
  const std::vector<std::vector<std::uint8_t>>& CodeSlots(std::uint8_t sys);

  // A cached epoch keeps only what its records need: the present signals' four values. A
  // full epoch is some 1.4 KB a satellite whatever it holds, and the header phase keeps 1801
  // of them; the compact form is rebuilt into an epoch when it is written.
  struct CachedSignal {
    std::uint8_t sys, sat, slot;
    double psr, phase, doppler, cnr;
  };
  struct CachedEpoch {
    std::uint32_t week = 0;
    std::uint32_t tow = 0;
    std::span<const CachedSignal> signals;  // in signal_store_
  };
  // The cached epochs' signals, back to back in large blocks that the system may back with
  // huge pages. Held one small allocation per epoch, a cache of 1801 epochs grew the heap a
  // page at a time, and first touching those pages one by one was most of a short conversion.
  class SignalStore {
   public:
    // Room for n signals side by side, valid until Clear; n never exceeds one block.
    CachedSignal* Room(std::size_t n);
    void Clear() { blocks_.clear(); }

   private:
    struct Free {
      void operator()(CachedSignal* p) const;
    };
    std::vector<std::unique_ptr<CachedSignal[], Free>> blocks_;
    std::size_t used_ = 0;  // signals taken from the last block
  };
  // The cache taken over whole, its epochs with the blocks that hold their signals, leaving an
  // empty one: what is being written out stays until its last epoch is out, whatever the output
  // function asks of the writer meanwhile (the cache again, say).
  struct TakenCache {
    std::vector<CachedEpoch> epochs;
    SignalStore store;
  };
  TakenCache TakeCache();
  // The epoch's present signals, held.
  CachedEpoch Compact(const GnssXqObsEpoch& epoch, std::span<const std::uint32_t> present);
  void WriteCached(const CachedEpoch& cached);

  std::unique_ptr<RinexHeaderEx> rinex_header_;
  std::unique_ptr<GnssXqObsEpoch> spare_;
  // Every cached epoch is expanded into this one in turn, so writing out the cache keeps the
  // satellites' storage instead of building a new epoch per cached one.
  std::unique_ptr<GnssXqObsEpoch> expanded_;
  std::vector<CachedEpoch> cachelist_;
  SignalStore signal_store_;
  std::uint64_t glo_slots_ = 0;  // bit slot - 1 for every GLONASS slot met
  // Per system, bit slot set once the slot's code has been offered to rinex_header_: the codes
  // of every present signal of every epoch are offered, and all but the first of each were
  // searches that found it already there.
  std::array<std::uint32_t, kSysCount + 1> signs_offered_{};
  // Reused per epoch: the writer hands texts out and keeps none, but keeps their buffers.
  std::string records_;
  std::vector<std::uint32_t> present_masks_;  // ScanPresent's, reused
  std::string line_;
  std::vector<std::vector<std::uint8_t>> code_slots_[kSysCount + 1];
};

// A new writer: not started, HeadCacheNum 30.
std::unique_ptr<XqObsRinex> NewXqObsRinex();

}  // namespace gnss
