#include "gnss/rinex_obs_writer.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "foundation/text.h"
#include "gnss/rinex_fields.h"
#include "gnss/rinex_obs_header.h"
#include "gnss/vocabulary.h"

namespace gnss {
namespace {

constexpr std::size_t kCacheRoom = 24;
// Four fields of 13 columns, each with its two flag columns and the next field's blank.
constexpr std::size_t kBlankCodeWidth = 64;

// A non-negative number with at least `min_digits` digits, zeros in front.
void AppendDigits(std::string& out, long long v, int min_digits) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n < min_digits) buf[n++] = '0';
  while (n > 0) out += buf[--n];
}

void AppendTwo(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

// The four fields of one code, each F13.3 and three blank columns, written in place; a value
// only the general path prints (and those after it) is appended the general way.
void AppendCodeFields(std::string& out, const std::array<double, 4>& values) {
  constexpr std::size_t kStep = kRinexPutRoom + 3;
  std::size_t general_from = values.size();
  const std::size_t used = out.size();
  out.resize_and_overwrite(used + values.size() * kStep, [&](char* buf, std::size_t) {
    char* p = buf + used;
    for (std::size_t k = 0; k < values.size(); ++k) {
      char* const end = PutRinexFV(p, 3, 13, values[k]);
      if (end == nullptr) {
        general_from = k;
        break;
      }
      std::memcpy(end, "   ", 3);
      p = end + 3;
    }
    return static_cast<std::size_t>(p - buf);
  });
  for (std::size_t k = general_from; k < values.size(); ++k) {
    AppendRinexFV(out, 3, 13, values[k]);
    out += "   ";
  }
}

}  // namespace

std::unique_ptr<XqObsRinex> NewXqObsRinex() { return std::make_unique<XqObsRinex>(); }

foundation::Time XqObsRinex::GetNow(const GnssXqObsEpoch& epoch) const {
  return OnGetTimeFunc ? OnGetTimeFunc(epoch) : foundation::Now();
}

bool XqObsRinex::checkInterval(const GnssXqObsEpoch& epoch) const {
  if (FixInterval <= 0) return true;
  const auto ms = static_cast<std::int64_t>(std::floor(static_cast<double>(epoch.TOW) + 0.1));
  return ms % (FixInterval * 1000) == 0;
}

std::span<const std::uint32_t> XqObsRinex::ScanPresent(const GnssXqObsEpoch& epoch) {
  present_masks_.clear();
  epoch.Range([this](std::uint8_t, const GnssXqObs& obs) {
    std::uint32_t mask = 0;
    for (std::size_t slot = 0; slot < kSignalSlots; ++slot) {
      mask |= static_cast<std::uint32_t>(obs.IsPresent(slot)) << slot;
    }
    present_masks_.push_back(mask);
    return true;
  });
  return present_masks_;
}

void XqObsRinex::CollectSigns(const GnssXqObsEpoch& epoch,
                              std::span<const std::uint32_t> present) {
  const std::uint32_t* mask = present.data();
  epoch.Range([this, &mask](std::uint8_t sys, const GnssXqObs& obs) {
    if (sys == kSysGLO && obs.Satid >= 1 && obs.Satid <= 64) {
      glo_slots_ |= std::uint64_t{1} << (obs.Satid - 1);
    }
    // Only slots never offered before are looked up: after the first epochs, none.
    std::uint32_t& offered = signs_offered_[sys];
    for (std::uint32_t fresh = *mask++ & ~offered; fresh != 0; fresh &= fresh - 1) {
      const auto slot = std::countr_zero(fresh);
      offered |= std::uint32_t{1} << slot;
      rinex_header_->CheckAddSign(sys, XqObsSignalCode(sys, static_cast<std::uint8_t>(slot + 1)));
    }
    return true;
  });
}

void XqObsRinex::InputXqObs(std::unique_ptr<GnssXqObsEpoch> epoch) {
  if (!epoch) return;
  if (decodestate <= 0) {
    cachelist_.clear();
    signal_store_.Clear();
    cachelist_.reserve(kCacheRoom);
    // Everything learned of the codes and satellites belongs to the file being started.
    rinex_header_ = std::make_unique<RinexHeaderEx>();
    signs_offered_ = {};
    for (auto& slots : code_slots_) slots.clear();
    glo_slots_ = 0;
    decodestate = 1;
  }
  if (decodestate != 1) {
    if (checkInterval(*epoch)) innerProcessObs(*epoch);
    spare_ = std::move(epoch);
    return;
  }
  const std::span<const std::uint32_t> present = ScanPresent(*epoch);
  CollectSigns(*epoch, present);
  if (!checkInterval(*epoch)) {
    spare_ = std::move(epoch);
    return;
  }
  cachelist_.push_back(Compact(*epoch, present));
  spare_ = std::move(epoch);
  if (cachelist_.size() > static_cast<std::size_t>(std::max(HeadCacheNum, 0))) {
    const TakenCache taken = TakeCache();
    decodestate = 2;
    for (const auto& e : taken.epochs) WriteCached(e);
  }
}

std::unique_ptr<GnssXqObsEpoch> XqObsRinex::TakeSpare() {
  if (spare_) spare_->Clear();
  return std::move(spare_);
}

XqObsRinex::TakenCache XqObsRinex::TakeCache() {
  TakenCache taken{std::exchange(cachelist_, {}), std::exchange(signal_store_, {})};
  cachelist_.reserve(kCacheRoom);
  return taken;
}

void XqObsRinex::ProcessCache() {
  const TakenCache taken = TakeCache();
  for (const auto& e : taken.epochs) WriteCached(e);
}

// One huge page on x86-64; a block that size and so aligned can be backed by one.
constexpr std::size_t kStoreBlockBytes = std::size_t{2} << 20;

void XqObsRinex::SignalStore::Free::operator()(CachedSignal* p) const { std::free(p); }

XqObsRinex::CachedSignal* XqObsRinex::SignalStore::Room(std::size_t n) {
  constexpr std::size_t kBlockSignals = kStoreBlockBytes / sizeof(CachedSignal);
  // The fullest epoch: every signal of every satellite of every system.
  static_assert(kSysCount * kMaxSatPerSys * kSignalSlots <= kBlockSignals);
  if (n == 0) return nullptr;
  if (blocks_.empty() || used_ + n > kBlockSignals) {
    void* const mem = std::aligned_alloc(kStoreBlockBytes, kStoreBlockBytes);
    if (mem == nullptr) throw std::bad_alloc();
    // Advice only: without huge pages the block is faulted in page by page as the heap was.
    (void)::madvise(mem, kStoreBlockBytes, MADV_HUGEPAGE);
    blocks_.emplace_back(static_cast<CachedSignal*>(mem));
    used_ = 0;
  }
  CachedSignal* const room = blocks_.back().get() + used_;
  used_ += n;
  return room;
}

XqObsRinex::CachedEpoch XqObsRinex::Compact(const GnssXqObsEpoch& epoch,
                                            std::span<const std::uint32_t> present) {
  // Counted first from the present masks, so the epoch's signals go straight to their place,
  // the fill walking the present slots the scan found.
  std::size_t n = 0;
  // A satellite without present signals still gets its record.
  for (const std::uint32_t mask : present) n += std::max(std::popcount(mask), 1);
  CachedSignal* const room = signal_store_.Room(n);
  CachedSignal* at = room;
  const std::uint32_t* mask = present.data();
  epoch.Range([&at, &mask](std::uint8_t sys, const GnssXqObs& obs) {
    std::uint32_t bits = *mask++;
    if (bits == 0) *at++ = {sys, obs.Satid, kSignalSlots, 0, 0, 0, 0};
    for (; bits != 0; bits &= bits - 1) {
      const auto slot = static_cast<std::size_t>(std::countr_zero(bits));
      *at++ = {sys,
               obs.Satid,
               static_cast<std::uint8_t>(slot),
               obs.PsRngV[slot],
               obs.PhRngV[slot],
               obs.Doppler[slot],
               obs.Cnr[slot]};
    }
    return true;
  });
  return {epoch.Week, epoch.TOW, {room, n}};
}

void XqObsRinex::WriteCached(const CachedEpoch& cached) {
  if (!expanded_) expanded_ = std::make_unique<GnssXqObsEpoch>();
  GnssXqObsEpoch& epoch = *expanded_;
  epoch.Clear();
  epoch.Week = cached.week;
  epoch.TOW = cached.tow;
  for (const auto& s : cached.signals) {
    // A satellite held with no signal is kept as one.
    if (s.slot >= kSignalSlots) {
      epoch.CheckGetRawObs(s.sys, s.sat);
      continue;
    }
    epoch.SetSignal(s.sys, s.sat, s.slot,
                    {.PsRng = s.psr, .PhRng = s.phase, .Doppler = s.doppler, .Cnr = s.cnr});
  }
  innerProcessObs(epoch);
}

const std::vector<std::vector<std::uint8_t>>& XqObsRinex::CodeSlots(std::uint8_t sys) {
  auto& slots = code_slots_[sys];
  const auto& codes = *rinex_header_->List(sys);
  while (slots.size() < codes.size()) {
    const std::string& code = codes[slots.size()];
    std::vector<std::uint8_t> found;
    for (std::size_t slot = 0; slot < kSignalSlots; ++slot) {
      if (XqObsSignalCode(sys, static_cast<std::uint8_t>(slot + 1)) == code) {
        found.push_back(static_cast<std::uint8_t>(slot));
      }
    }
    slots.push_back(std::move(found));
  }
  return slots;
}

void XqObsRinex::innerProcessObs(const GnssXqObsEpoch& epoch) {
  if (!rinex_header_) return;
  records_.clear();
  int count = 0;
  for (std::uint8_t sys : kHeaderSysOrder) {
    const auto& slots = CodeSlots(sys);
    epoch.RangeSys(sys, [&](const GnssXqObs& obs) {
      ++count;
      records_ += GetPrnStrCode(obs.Satid, sys);
      records_ += ' ';
      for (const auto& code_slots : slots) {
        // The first present slot of the code, as a lookup by code would find it.
        const std::uint8_t* hit = nullptr;
        for (const std::uint8_t& s : code_slots) {
          if (obs.IsPresent(s)) {
            hit = &s;
            break;
          }
        }
        if (hit == nullptr) {
          records_.append(kBlankCodeWidth, ' ');
          continue;
        }
        AppendCodeFields(records_,
                         {obs.PsRngV[*hit], obs.PhRngV[*hit], obs.Doppler[*hit], obs.Cnr[*hit]});
      }
      records_ += '\n';
      return true;
    });
  }
  if (count == 0) return;

  const foundation::Time t = epoch.GetGpsTime(GetNow(epoch));
  // Written digit by digit: this runs once per epoch and allocates nothing once line_ has grown.
  line_.clear();
  line_ += "> ";
  AppendDigits(line_, t.Year(), 4);
  for (int v : {t.Month(), t.Day(), t.Hour(), t.Minute()}) {
    line_ += ' ';
    AppendTwo(line_, v);
  }
  line_ += ' ';
  AppendTwo(line_, t.Second());
  line_ += '.';
  AppendDigits(line_, t.Nanosecond() / 100, 7);
  line_ += "  0 ";
  AppendDigits(line_, count, 2);
  line_ += '\n';
  innerOutputRinex(epoch, line_);
  innerOutputRinex(epoch, records_);
}

void XqObsRinex::innerOutputRinex(const GnssXqObsEpoch& epoch, std::string_view text) const {
  if (RinexOutputFn) RinexOutputFn(epoch, text);
}

std::string XqObsRinex::GetRinexHeader() const {
  // Nothing is known of the site, the receiver or the antenna: the shared header leaves those
  // records blank or zero.
  RinexObsHeaderInfo info;
  info.program = kRinexProgram;
  info.run_by = kRinexRunBy;
  info.created = FileCreated;
  info.first_obs = StartTime_OBS;
  info.glo_slots = glo_slots_;
  if (rinex_header_) {
    info.sign_lines = rinex_header_->PrintSignHeader();
    // The corrections the owner applies, for the codes declared.
    for (std::uint8_t sys : kHeaderSysOrder) {
      const auto& codes = *rinex_header_->List(sys);
      if (codes.empty()) continue;
      info.systems.push_back(sys);
      for (const auto& shift : PhaseShifts) {
        if (shift.sys != sys) continue;
        if (std::find(codes.begin(), codes.end(), shift.code) == codes.end()) continue;
        info.phase_shifts.push_back({sys, std::string(shift.code), shift.cycles});
      }
    }
  }
  return RinexObsHeaderText(info);
}

}  // namespace gnss
