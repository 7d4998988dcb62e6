#pragma once
// Auxiliary messages of a stream (station 1005/1006, descriptor 1033 and the ionosphere
// messages 31 to 34, which travel in ordinary transport frames but are not standard types) and
// GnssRtcmData, the wrapper every decoded RTCM message is handed to writers and plug-ins in.
// No state: each call makes new records, owned by the caller.
#include <any>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "foundation/time_text.h"

namespace rtcm {

// One decoded message. Data holds a std::shared_ptr to the record named by TypeId:
// 1 RtcmEph, 2 an MSM message, 3 an ionosphere record, 5 GnssStation, 9 Gnss1033Rec.
struct GnssRtcmData {
  int MsgId = 0;
  int TypeId = 0;
  std::uint8_t Sys = 0;  // 6 for 31/32, 1 for 33, 3 for 34; 0 for 1005, 1006 and 1033
  std::any Data;
  foundation::Time RtcmTime;  // set by callers that know it
  foundation::Time RefUtc;    // zero: writers take the current time
  std::vector<std::uint8_t> RawBuf;  // a copy of the whole frame, for 31 to 34 only

  // The record when Data holds a std::shared_ptr<T>, else null.
  template <class T>
  std::shared_ptr<T> DataAs() const {
    const auto* p = std::any_cast<std::shared_ptr<T>>(&Data);
    return p != nullptr ? *p : nullptr;
  }
};

GnssRtcmData NewGnssRtcmData(int msg_id, int type_id);

// BeiDou Klobuchar model (message 31).
struct Gnss31Bds {
  double BDS_Alpha0 = 0, BDS_Alpha1 = 0, BDS_Alpha2 = 0, BDS_Alpha3 = 0;
  double BDS_Beta0 = 0, BDS_Beta1 = 0, BDS_Beta2 = 0, BDS_Beta3 = 0;
};

// BeiDou nine-coefficient global model in TEC units (message 32).
struct Gnss32Bds {
  double BDS_Alpha1 = 0, BDS_Alpha2 = 0, BDS_Alpha3 = 0, BDS_Alpha4 = 0, BDS_Alpha5 = 0,
         BDS_Alpha6 = 0, BDS_Alpha7 = 0, BDS_Alpha8 = 0, BDS_Alpha9 = 0;
};

// GPS Klobuchar model (message 33).
struct IgmasIonos {
  int MsgId = 0;
  double Alpha0 = 0, Alpha1 = 0, Alpha2 = 0, Alpha3 = 0;
  double Beta0 = 0, Beta1 = 0, Beta2 = 0, Beta3 = 0;
};

// Galileo NeQuick coefficients and the five disturbance flags, each 0.0 or 1.0 (message 34).
struct IgmasGalileoIonos {
  int MsgId = 0;
  double Ai0 = 0, Ai1 = 0, Ai2 = 0;
  double SF1 = 0, SF2 = 0, SF3 = 0, SF4 = 0, SF5 = 0;
};

// From the bit after the message number: the position after the message (+68, +76, +68, +44),
// or -1 when the block is too short; the fields that fit are filled either way.
int DecodeRtcm31(Gnss31Bds& r, std::span<const std::uint8_t> buf, int pos);
int DecodeRtcm32(Gnss32Bds& r, std::span<const std::uint8_t> buf, int pos);
int DecodeIgmas33(IgmasIonos& r, std::span<const std::uint8_t> buf, int pos);
int DecodeIgmas34(IgmasGalileoIonos& r, std::span<const std::uint8_t> buf, int pos);

struct RtcmPackResult {
  std::shared_ptr<GnssRtcmData> data;  // null for a message that is not one of the above
  int pos = 0;  // what the message's decoder gave: the position after it, or -1
};

// Decodes the auxiliary message whose number starts at bit pos of a whole frame. A message too
// short for its block gives its wrapper (filled as far as it fits), -1 and one (rate-limited)
// warning; any other number gives no wrapper and 0.
RtcmPackResult DecodeRtcmPack(std::span<const std::uint8_t> buf, int pos);

}  // namespace rtcm
