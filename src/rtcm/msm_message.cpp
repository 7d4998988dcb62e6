/*
 * Turns the bits of an observation message into physical values and derives per-satellite
 * observations from them. DecodeRtcmMsm reads the message number, sets system, start bit and kind
 * on a new RtcmMsm and calls the matching decoder; the MSM decoders share DecodeBody, which is
 * driven by a layout table. Cell values are stored densely, one per set cell-mask flag, so
 * ProcObs, Proc4SNR and GetObsV walk the mask with a running index j to match values to signals.
 * ProcObs and Proc4SNR fill the same ObsV under one lock, and once it has entries neither derives
 * again.
 */
#include "rtcm/msm_message.h"

#include <exception>
#include <mutex>

#include "foundation/bytes.h"
#include "foundation/gofmt.h"
#include "gnss/vocabulary.h"
#include "rtcm/log_gate.h"
#include "rtcm/msm_raw_header.h"
#include "rtcm/msm_signal.h"
#include "runtime/fault.h"
#include "runtime/logger.h"

namespace rtcm {
namespace {

using foundation::GetBitI32;
using foundation::GetBitU;

// Field widths and scales of one MSM kind; a width of 0 means the field is not sent.
struct MsmLayout {
  int ex_bits;        // DF419
  int rate_bits;      // DF399
  int psr_bits;       // DF400 / DF405
  double psr_scale;
  int phr_bits;       // DF401 / DF406
  double phr_scale;
  int lock_bits;      // DF402 / DF407
  int cnr_bits;       // DF403 / DF408
  double cnr_scale;
  int rr_bits;        // DF404
};

constexpr MsmLayout kMsm4{0, 0, 15, kFinePsrStep4, 22, kFinePhrStep4, 4, 6, 1.0, 0};
constexpr MsmLayout kMsm5{4, 14, 15, kFinePsrStep4, 22, kFinePhrStep4, 4, 6, 1.0, 15};
// The MSM7 pseudorange takes the MSM4 phase step because both fields count in units of 2^-29 ms. A
// raw strength of 720 gives 720 * 0.0625 = 45 dB-Hz.
constexpr MsmLayout kMsm7{4, 14, 20, kFinePhrStep4, 24, kFinePhrStep7, 10, 10, 0.0625, 15};

constexpr std::uint32_t kRoughInvalid = 255;  // DF397
constexpr double kRateScale = 0.0001;         // DF404, m/s

// The reserved most negative value of an n-bit signed field marks it invalid.
constexpr std::int32_t InvalidOf(int bits) { return -(std::int32_t{1} << (bits - 1)); }

struct MsgKind {
  std::uint8_t sys;
  std::int64_t type;
};

// The last digit of an MSM number is its kind: 1077 gives 7 and 1124 gives 4, while 1076 gives 6
// and is refused. Type 0 marks 1004, and the switch in DecodeRtcmMsm relies on it.
std::optional<MsgKind> KindOf(int msg_id) {
  if (msg_id == 1004) return MsgKind{gnss::kSysGPS, 0};
  const std::uint8_t sys = MsmSysOfMsgId(msg_id);
  const int kind = (msg_id - 1070) % 10;
  if (sys == 0 || (kind != 4 && kind != 5 && kind != 7)) return std::nullopt;
  return MsgKind{sys, kind};
}

std::string CellOverflowLine(int m, int sat_n, int sig_n) {
  return foundation::Sprintf("CellMask下标[%d]超过64, 卫星数(satN:%d), 信号数(SigN:%d)\r\n", m,
                             sat_n, sig_n);
}

}  // namespace

// Keeps the two copies equal: the header's decides how the epoch bits are read, the message's
// selects wavelengths and satellite names.
void RtcmMsm::SetSystem(std::uint8_t sys) {
  Sys = sys;
  Header.Sys = sys;
}

void RtcmMsm::DecodeHeader(std::span<const std::uint8_t> block) {
  (void)Header.DecodeEx(block, startBitN);
}

std::int64_t RtcmMsm::DecodeMsm4(std::span<const std::uint8_t> block) {
  MsmType = 4;
  return DecodeBody(block);
}
std::int64_t RtcmMsm::DecodeMsm5(std::span<const std::uint8_t> block) {
  MsmType = 5;
  return DecodeBody(block);
}
std::int64_t RtcmMsm::DecodeMsm7(std::span<const std::uint8_t> block) {
  MsmType = 7;
  return DecodeBody(block);
}

// Reads the body field by field: one field for all satellites or cells, then the next. MsmType
// must already be set, and the object must be fresh, because PseRV, PhaV and Cnr are appended to.
std::int64_t RtcmMsm::DecodeBody(std::span<const std::uint8_t> block) {
  const MsmLayout& lay = MsmType == 7 ? kMsm7 : MsmType == 5 ? kMsm5 : kMsm4;
  try {
    auto head = Header.DecodeEx(block, startBitN);
    if (!head) {
      DecodeErr = head.error();
      return -1;
    }
    auto pos = static_cast<std::size_t>(*head);
    const int sat_n = Header.SatN;
    const int cell_n = Header.CellN;
    // Both readers advance the shared position, so the order of the calls below is the layout of
    // the message. A value must be read even when it is then discarded, or every later field
    // shifts.
    auto take_u = [&](int bits) {
      const std::uint32_t v = GetBitU(block, pos, static_cast<std::size_t>(bits));
      pos += static_cast<std::size_t>(bits);
      return v;
    };
    auto take_i = [&](int bits) {
      const std::int32_t v = GetBitI32(block, pos, static_cast<std::size_t>(bits));
      pos += static_cast<std::size_t>(bits);
      return v;
    };

    for (int i = 0; i < sat_n; ++i) {
      const std::uint32_t ms = take_u(8);
      // Besides standing for absent, the 0 stops the fraction below from being added.
      RoughR[i] = ms == kRoughInvalid ? 0 : ms * kRangeMs;
    }
    if (lay.ex_bits != 0) {
      for (int i = 0; i < sat_n; ++i) Ex[i] = static_cast<std::uint8_t>(take_u(lay.ex_bits));
    }
    for (int i = 0; i < sat_n; ++i) {
      const std::uint32_t frac = take_u(10);
      // The ten bits are consumed in either case. For an invalid satellite, adding them would turn
      // the 0 into a small false range. With 70 ms and a fraction of 512 the sum is 70.5 ms, about
      // 21135368 m.
      if (RoughR[i] != 0) RoughR[i] += frac * kRoughRangeStep;
    }
    if (lay.rate_bits != 0) {
      for (int i = 0; i < sat_n; ++i) {
        const std::int32_t v = take_i(lay.rate_bits);
        // For 14 bits the marker is -8192. The flag keeps a true rate of 0 apart from an absent
        // one, which the stored number alone cannot do.
        const bool ok = v != InvalidOf(lay.rate_bits);
        PhaRateOk[i] = ok;
        PhaRate[i] = ok ? v : 0;
      }
    }
    // Grown by push_back rather than sized ahead, so that after a fault partway the size tells how
    // many cells were really read. The derivation compares its index with it.
    PseRV.reserve(cell_n);
    for (int j = 0; j < cell_n; ++j) {
      const std::int32_t v = take_i(lay.psr_bits);
      const bool ok = v != InvalidOf(lay.psr_bits);
      PseOk[j] = ok;
      PseRV.push_back(ok ? v * lay.psr_scale : 0);
    }
    PhaV.reserve(cell_n);
    for (int j = 0; j < cell_n; ++j) {
      const std::int32_t v = take_i(lay.phr_bits);
      const bool ok = v != InvalidOf(lay.phr_bits);
      PhaOk[j] = ok;
      PhaV.push_back(ok ? v * lay.phr_scale : 0);
    }
    for (int j = 0; j < cell_n; ++j) LokT[j] = static_cast<std::uint16_t>(take_u(lay.lock_bits));
    for (int j = 0; j < cell_n; ++j) Half[j] = static_cast<std::uint8_t>(take_u(1));
    Cnr.reserve(cell_n);
    for (int j = 0; j < cell_n; ++j) Cnr.push_back(take_u(lay.cnr_bits) * lay.cnr_scale);
    if (lay.rr_bits != 0) {
      for (int j = 0; j < cell_n; ++j) {
        const std::int32_t v = take_i(lay.rr_bits);
        const bool ok = v != InvalidOf(lay.rr_bits);
        RateOk[j] = ok;
        PhaRR[j] = ok ? v * kRateScale : 0;
      }
    }
    return MsmType == 7 ? static_cast<std::int64_t>(pos) : 0;
  } catch (const std::exception& e) {
    // A damaged stream brings one such fault per message.
    if (AllowLogLine(DecodeLogGate(), "")) runtime::Log()->Errf("解码rtcm,msm出现了异常:%s", e.what());
    // Only MSM7 records the text in DecodeErr; for MSM4 and MSM5 the -1 is the sign of the fault.
    // Values read before it stay in the message.
    if (MsmType == 7) {
      DecodeErr = foundation::Error{foundation::Sprintf("解码rtcm,msm出现了异常:%s", e.what())};
    }
    return -1;
  }
}

std::int64_t RtcmMsm::DecodeRTK1004(std::span<const std::uint8_t> block) {
  // A 1004 header is 64 bits: message number, station, TOW, sync, satellite count (DF006),
  // smoothing indicator and interval. Each satellite then takes 125 bits.
  const std::size_t start = static_cast<std::size_t>(startBitN);
  // Tested before any read, as the bit reader faults on a block too short. The satellite count
  // sits at offset 55, after 12 + 12 + 30 + 1 bits.
  if (block.size() * 8 < start + 64) return 0;
  const std::uint32_t sat_n = GetBitU(block, start + 55, 5);
  const std::size_t bits = block.size() * 8;
  std::size_t pos = start + 64;
  // The count comes from the stream, so the loop also stops when fewer than 125 bits remain. The
  // step is in the loop header, so a skipped satellite still moves on by a full record.
  for (std::uint32_t n = 0; n < sat_n && pos + 125 <= bits; ++n, pos += 125) {
    std::size_t p = pos;
    auto u = [&](int w) {
      const std::uint32_t v = GetBitU(block, p, static_cast<std::size_t>(w));
      p += static_cast<std::size_t>(w);
      return static_cast<std::int64_t>(v);
    };
    auto s = [&](int w) {
      const std::int32_t v = GetBitI32(block, p, static_cast<std::size_t>(w));
      p += static_cast<std::size_t>(w);
      return static_cast<std::int64_t>(v);
    };
    const std::int64_t id = u(6);
    // Declarators are evaluated left to right, so their order is the field order. The L1 part with
    // the id takes 74 bits and the L2 part 51, together the 125 of the step.
    const std::int64_t l1c = u(1), l1p = u(24), l1ph = s(20), l1lk = u(7), amb = u(8),
                       l1cnr = u(8);
    const std::int64_t l2c = u(2), l2d = s(14), l2ph = s(20), l2lk = u(7), l2cnr = u(8);
    // One line per satellite of every epoch: rate-limited, or a 1004 stream fills the log.
    if (!gnss::CheckSatIdInvalid(static_cast<std::uint8_t>(id), gnss::kSysGPS)) {
      if (AllowLogLine(Legacy1004LogGate(), "GNSS")) {
        runtime::Log()->WarnTypef("GNSS", "错误的卫星号, sys:%d, prn:%d", 1, id);
      }
      continue;
    }
    if (AllowLogLine(Legacy1004LogGate(), "GNSS")) {
      runtime::Log()->DebugTypef("GNSS", "DecodeRTK1004 %d %d %d %d %d %d %d | %d %d %d %d %d",
                                 id, l1c, l1p, l1ph, l1lk, amb, l1cnr, l2c, l2d, l2ph, l2lk,
                                 l2cnr);
    }
  }
  return 0;
}

std::string RtcmMsm::ProcObs() {
  std::unique_lock lock(procLocker);
  // A filled ObsV means the derivation is done, also when Proc4SNR did it; in that case the ranges
  // and phases stay unset.
  if (!ObsV.empty()) return {};
  std::string text;
  const int sat_n = Header.SatN;
  const int sig_n = Header.SigN;
  ObsV.resize(sat_n);
  int j = 0;
  for (int i = 0; i < sat_n; ++i) {
    Obs& o = ObsV[i];
    o.PrnID = Header.Sats[i];
    o.Prn = MsmPosPrnText(Sys, o.PrnID);
    o.PseV.assign(sig_n, 0);
    o.PhaV.assign(sig_n, 0);
    o.L.assign(sig_n, 0);
    o.Doppler.assign(sig_n, 0);
    o.Snr.assign(sig_n, 0);
    o.LTI.assign(sig_n, 0);
    o.HalfC.assign(sig_n, 0);
    for (int k = 0; k < sig_n; ++k) {
      // m numbers all pairs, j only those sent. With two satellites, two signals and the mask 1,
      // 0, 1, 1, the last pair has m = 3 but its values lie at j = 2.
      const int m = i * sig_n + k;
      // Reached when a header was refused for more than 64 cells, since it keeps its SatN and
      // SigN. Without the test CellMask would be read past its end.
      if (m >= static_cast<int>(kMsmMaxCells)) {
        text += CellOverflowLine(m, sat_n, sig_n);
        continue;
      }
      if (Header.CellMask[m] == 0) continue;
      const double w = SigWaveLen(Sys, Header.Sigs[k], o.PrnID);
      if (w <= 0) {
        text += foundation::Sprintf("[%d]%s, sign:%d 对应的 波长为0, 请进行核实, TOW:%d\r\n",
                                    Header.MsgId, o.Prn, Header.Sigs[k], Header.TOW);
        // The cell still occupies a place in the value lists; without this step every later cell
        // would take its neighbour's values.
        ++j;
        continue;
      }
      const auto c = static_cast<std::size_t>(j);
      // A body cut short leaves later cells undecoded; they stay absent.
      if (c < PseRV.size() && RoughR[i] != 0 && PseOk[c]) o.PseV[k] = PseRV[c] + RoughR[i];
      if (c < PhaV.size()) {
        if (RoughR[i] != 0 && PhaOk[c]) o.L[k] = (PhaV[c] + RoughR[i]) / w;
        // The fine phase is kept even when the rough range is invalid, while L needs both parts.
        o.PhaV[k] = PhaV[c];
      }
      // The rate is a whole-metre part per satellite plus a fine part per cell, and both must be
      // valid. -500 and 0.25 m/s at a wavelength of 0.19 m give about 2630 Hz. MSM4 sends no
      // rates, so its flags stay false and Doppler stays 0.
      if (PhaRateOk[i] && RateOk[c]) o.Doppler[k] = -(PhaRate[i] + PhaRR[c]) / w;
      // Strength is read after lock time and half-cycle flag, so a cell present in Cnr has those
      // two as well.
      if (c < Cnr.size()) {
        o.LTI[k] = LokT[c];
        o.HalfC[k] = Half[c];
        o.Snr[k] = Cnr[c];
      }
      ++j;
    }
  }
  return text;
}

// Needs no wavelength, so a signal that ProcObs skips for lack of one still gets its strength
// here. The callback runs with the lock held and must not start a derivation on the same message,
// as the mutex is not recursive.
void RtcmMsm::Proc4SNR(const std::function<void(std::string_view)>& report) {
  std::unique_lock lock(procLocker);
  if (!ObsV.empty()) {
    if (report) report("ObsV已经存在,请不要重复处理!");
    return;
  }
  const int sat_n = Header.SatN;
  const int sig_n = Header.SigN;
  ObsV.resize(sat_n);
  int j = 0;
  for (int i = 0; i < sat_n; ++i) {
    Obs& o = ObsV[i];
    o.PrnID = Header.Sats[i];
    o.Snr.assign(sig_n, 0);
    for (int k = 0; k < sig_n; ++k) {
      const int m = i * sig_n + k;
      if (m >= static_cast<int>(kMsmMaxCells)) {
        if (report) report(CellOverflowLine(m, sat_n, sig_n));
        continue;
      }
      if (Header.CellMask[m] == 0) continue;
      if (static_cast<std::size_t>(j) < Cnr.size()) o.Snr[k] = Cnr[j];
      ++j;
    }
  }
}

// Stops at the first refused satellite and returns its error. Despite its name,
// gnss::CheckSatIdInvalid gives a result that tests true for an acceptable number.
foundation::Status RtcmMsm::CheckSatIdsInvalid() const {
  for (int i = 0; i < Header.SatN; ++i) {
    auto st = gnss::CheckSatIdInvalid(Header.Sats[i], Sys);
    if (!st) return st;
  }
  return {};
}

// Takes a position in Sats, not a satellite number; a position past the end gives empty lists. It
// reads the decoded fields rather than ObsV, so it needs no derivation, and its ranges and phases
// are the fine parts only.
RtcmMsm::SatValues RtcmMsm::GetObsV(std::uint8_t p) const {
  SatValues out;
  const int sat_n = Header.SatN;
  const int sig_n = Header.SigN;
  if (p >= sat_n) return out;
  out.Pse.assign(sig_n, 0);
  out.Pha.assign(sig_n, 0);
  out.Cnr.assign(sig_n, 0);
  std::size_t j = 0;
  // Starts at the first satellite even though only p is wanted, because j has to count the cells
  // sent before it.
  for (int i = 0; i <= p; ++i) {
    for (int k = 0; k < sig_n; ++k) {
      const int m = i * sig_n + k;
      if (m >= static_cast<int>(kMsmMaxCells)) {
        runtime::Log()->Errf("CellMask下标[%d]超过64, 卫星数(satN:%d), 信号数(SigN:%d)", m,
                             sat_n, sig_n);
        continue;
      }
      if (Header.CellMask[m] == 0) continue;
      if (i == p) {
        if (j < PseRV.size()) out.Pse[k] = PseRV[j];
        if (j < PhaV.size()) out.Pha[k] = PhaV[j];
        if (j < Cnr.size()) out.Cnr[k] = Cnr[j];
      }
      ++j;
    }
  }
  return out;
}

MsmDecodeResult DecodeRtcmMsm(std::span<const std::uint8_t> block, std::int64_t start) {
  int msg_id = 0;
  try {
    msg_id = static_cast<int>(GetBitU(block, static_cast<std::size_t>(start), 12));
  } catch (...) {
    runtime::PanicHandlerWithDebugBuf(std::current_exception(), "DecodeRtcmMsm", block);
    return {nullptr, 0};
  }
  const auto kind = KindOf(msg_id);
  if (!kind) return {nullptr, start};
  auto msg = std::make_shared<RtcmMsm>();
  msg->SetSystem(kind->sys);
  msg->SetDecodeStartBitN(start);
  msg->MsmType = kind->type;
  switch (kind->type) {
    case 0:
      // 1004 carries no MSM fields: only the diagnostic runs, and no message comes back.
      return {nullptr, msg->DecodeRTK1004(block)};
    case 4:
      return {msg, msg->DecodeMsm4(block)};
    case 5:
      return {msg, msg->DecodeMsm5(block)};
    default: {
      // Decoded before the return, because the braces are evaluated left to right and the move
      // would leave msg empty before the call.
      const std::int64_t r = msg->DecodeMsm7(block);
      return {std::move(msg), r};
    }
  }
}

}  // namespace rtcm
