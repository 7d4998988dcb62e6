/*
 * Reads the message number of a frame, runs the decoder for it and returns the record in a wrapper
 * together with the bit position after the message. The ionosphere decoders pull their fields
 * through a FieldReader, which keeps the position and remembers whether the block ran out. The
 * order and widths of those reads are the message layout, so moving or leaving out one shifts
 * every field after it.
 */
#include "rtcm/rtcm_pack.h"

#include <cmath>

#include "rtcm/bits.h"
#include "rtcm/log_gate.h"
#include "rtcm/station.h"
#include "runtime/logger.h"

namespace rtcm {
namespace {

// Reads consecutive fields while they fit in the block; once one does not, it and every later
// field leave their targets untouched.
class FieldReader {
 public:
  // A negative start turns into a huge unsigned position, but ok_ is false from the outset, so it
  // is not used for a read.
  FieldReader(std::span<const std::uint8_t> buf, int pos)
      : buf_(buf), pos_(static_cast<std::size_t>(pos)), ok_(pos >= 0) {}

  void Signed(double& into, std::size_t n, double scale) {
    if (Fits(n)) into = GetBitI32(buf_, pos_, n) * scale;
    pos_ += n;
  }
  void Unsigned(double& into, std::size_t n, double scale) {
    if (Fits(n)) into = GetBitU(buf_, pos_, n) * scale;
    pos_ += n;
  }
  // Padding has to fit too: a block that ends inside it has all its fields filled and still gives
  // -1.
  void Skip(std::size_t n) {
    (void)Fits(n);
    pos_ += n;
  }
  int End() const { return ok_ ? static_cast<int>(pos_) : -1; }

 private:
  bool Fits(std::size_t n) {
    // ok_ stays false once it fails. The sum alone would not do: after a start of -1, adding 8
    // wraps round to 7, which would seem to fit.
    ok_ = ok_ && pos_ + n <= buf_.size() * 8;
    return ok_;
  }

  std::span<const std::uint8_t> buf_;
  std::size_t pos_;
  bool ok_;
};

// Member pointers let one routine fill two record types whose fields have different names. Each
// coefficient is a signed byte times a power of two: a raw a0 of 12 gives 12 * 2^-30, about
// 1.12e-8, and a raw b0 of 45 gives 45 * 2048 = 92160.
template <class Rec>
void Klobuchar(FieldReader& r, Rec& rec, double Rec::*a0, double Rec::*a1, double Rec::*a2,
               double Rec::*a3, double Rec::*b0, double Rec::*b1, double Rec::*b2,
               double Rec::*b3) {
  r.Signed(rec.*a0, 8, std::ldexp(1.0, -30));
  r.Signed(rec.*a1, 8, std::ldexp(1.0, -27));
  r.Signed(rec.*a2, 8, std::ldexp(1.0, -24));
  r.Signed(rec.*a3, 8, std::ldexp(1.0, -24));
  r.Signed(rec.*b0, 8, std::ldexp(1.0, 11));
  r.Signed(rec.*b1, 8, std::ldexp(1.0, 14));
  r.Signed(rec.*b2, 8, std::ldexp(1.0, 16));
  r.Signed(rec.*b3, 8, std::ldexp(1.0, 16));
  r.Skip(4);
}

// Data keeps the std::shared_ptr<Rec> under its exact type, so DataAs finds it only when asked for
// that same Rec.
template <class Rec>
std::shared_ptr<GnssRtcmData> Wrap(int msg, int type, std::uint8_t sys, std::shared_ptr<Rec> rec) {
  auto d = std::make_shared<GnssRtcmData>(NewGnssRtcmData(msg, type));
  d->Sys = sys;
  d->Data = std::move(rec);
  return d;
}

}  // namespace

GnssRtcmData NewGnssRtcmData(int msg_id, int type_id) {
  GnssRtcmData d;
  d.MsgId = msg_id;
  d.TypeId = type_id;
  return d;
}

int DecodeRtcm31(Gnss31Bds& g, std::span<const std::uint8_t> buf, int pos) {
  FieldReader r(buf, pos);
  Klobuchar(r, g, &Gnss31Bds::BDS_Alpha0, &Gnss31Bds::BDS_Alpha1, &Gnss31Bds::BDS_Alpha2,
            &Gnss31Bds::BDS_Alpha3, &Gnss31Bds::BDS_Beta0, &Gnss31Bds::BDS_Beta1,
            &Gnss31Bds::BDS_Beta2, &Gnss31Bds::BDS_Beta3);
  return r.End();
}

int DecodeIgmas33(IgmasIonos& g, std::span<const std::uint8_t> buf, int pos) {
  g.MsgId = 33;
  FieldReader r(buf, pos);
  Klobuchar(r, g, &IgmasIonos::Alpha0, &IgmasIonos::Alpha1, &IgmasIonos::Alpha2,
            &IgmasIonos::Alpha3, &IgmasIonos::Beta0, &IgmasIonos::Beta1, &IgmasIonos::Beta2,
            &IgmasIonos::Beta3);
  return r.End();
}

int DecodeRtcm32(Gnss32Bds& g, std::span<const std::uint8_t> buf, int pos) {
  FieldReader r(buf, pos);
  r.Unsigned(g.BDS_Alpha1, 10, 0.125);
  r.Signed(g.BDS_Alpha2, 8, 0.125);
  r.Unsigned(g.BDS_Alpha3, 8, 0.125);
  r.Unsigned(g.BDS_Alpha4, 8, 0.125);
  // Read as unsigned with a negative scale, so the result is zero or below: raw 16 gives -2.0.
  r.Unsigned(g.BDS_Alpha5, 8, -0.125);
  r.Signed(g.BDS_Alpha6, 8, 0.125);
  r.Signed(g.BDS_Alpha7, 8, 0.125);
  r.Signed(g.BDS_Alpha8, 8, 0.125);
  r.Signed(g.BDS_Alpha9, 8, 0.125);
  r.Skip(2);
  return r.End();
}

int DecodeIgmas34(IgmasGalileoIonos& g, std::span<const std::uint8_t> buf, int pos) {
  g.MsgId = 34;
  FieldReader r(buf, pos);
  r.Unsigned(g.Ai0, 11, 0.25);
  r.Signed(g.Ai1, 11, std::ldexp(1.0, -8));
  r.Signed(g.Ai2, 14, std::ldexp(1.0, -15));
  for (double* sf : {&g.SF1, &g.SF2, &g.SF3, &g.SF4, &g.SF5}) r.Unsigned(*sf, 1, 1.0);
  r.Skip(3);
  return r.End();
}

RtcmPackResult DecodeRtcmPack(std::span<const std::uint8_t> buf, int pos) {
  // A negative position becomes number -1, which matches no case and so gives no wrapper and
  // position 0.
  const int msg = pos < 0 ? -1 : GetRtcmMsgId(buf, static_cast<std::size_t>(pos));
  RtcmPackResult out;
  // The wrapper shares the record and is made before decoding, so what the decoder fills shows up
  // in it even when the message is cut short. Adding 12 steps over the message number.
  auto ionosphere = [&](auto rec, std::uint8_t sys, auto decode) {
    out.data = Wrap(msg, 3, sys, rec);
    out.data->RawBuf.assign(buf.begin(), buf.end());
    out.pos = decode(*rec, buf, pos + 12);
    // The rate limiter is asked only after a failure, so good messages do not touch it.
    if (out.pos < 0 && DecodeLogGate().Allow()) {
      runtime::Log()->Warnf("[DecodeRtcmPack]电文%d长度不足, 数据长度:%d字节", msg, buf.size());
    }
  };
  switch (msg) {
    case 31:
      ionosphere(std::make_shared<Gnss31Bds>(), 6, DecodeRtcm31);
      break;
    case 32:
      ionosphere(std::make_shared<Gnss32Bds>(), 6, DecodeRtcm32);
      break;
    case 33:
      ionosphere(std::make_shared<IgmasIonos>(), 1, DecodeIgmas33);
      break;
    case 34:
      ionosphere(std::make_shared<IgmasGalileoIonos>(), 3, DecodeIgmas34);
      break;
    case 1005:
    case 1006: {
      auto sta = std::make_shared<GnssStation>();
      out.data = Wrap(msg, 5, 0, sta);
      out.pos = DecodeRtcm1005(*sta, buf, pos + 12);
      break;
    }
    case 1033: {
      auto rec = std::make_shared<Gnss1033Rec>();
      out.data = Wrap(msg, 9, 0, rec);
      // Unlike the other decoders, this one is given the position of the message number itself,
      // not the bit after it.
      out.pos = DecodeRtcm1033(*rec, buf, pos);
      break;
    }
    default:
      break;
  }
  return out;
}

}  // namespace rtcm
