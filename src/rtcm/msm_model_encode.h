#pragma once
// Writers from the decoded MSM model back to message bits, and its conversion into the raw
// MSM4 record. The message body is written into a caller's block at a bit position (the block is
// not grown; its header mask area must hold zeros); the frame around it is the caller's.
//
// Every metre or dB-Hz value becomes its field as floor(value + 0.5). The model keeps 0 for an
// absent value, so an exact 0 goes out as the field's invalid marker; an out-of-range value goes
// out as that marker with a warning in the log. A strength beyond its field is clamped to the
// field's top, as the raw model does.
#include <cstdint>
#include <span>

#include "rtcm/msm_message.h"
#include "rtcm/msm_raw_codec.h"

namespace rtcm {

// Each writes `n` fields from `v` starting at bit `pos` and gives the bit after the last.
std::int64_t Encode_msm_int_rrng(std::span<std::uint8_t> block, std::int64_t pos, int n,
                                 std::span<const double> v);
std::int64_t Encode_msm_mod_rrng(std::span<std::uint8_t> block, std::int64_t pos, int n,
                                 std::span<const double> v);
std::int64_t Encode_msm_psrng(std::span<std::uint8_t> block, std::int64_t pos, int n,
                              std::span<const double> v);
std::int64_t Encode_msm_psrng_ex(std::span<std::uint8_t> block, std::int64_t pos, int n,
                                 std::span<const double> v);
std::int64_t Encode_msm_phrng(std::span<std::uint8_t> block, std::int64_t pos, int n,
                              std::span<const double> v);
std::int64_t Encode_msm_lock(std::span<std::uint8_t> block, std::int64_t pos, int n,
                             std::span<const std::uint16_t> v);
std::int64_t Encode_msm_half_amb(std::span<std::uint8_t> block, std::int64_t pos, int n,
                                 std::span<const std::uint8_t> v);
std::int64_t Encode_msm_cnr(std::span<std::uint8_t> block, std::int64_t pos, int n,
                            std::span<const double> v);

// EncodeMsm4 for an MSM4 message; -1 and nothing written for any other type.
std::int64_t EncodeMsm(const RtcmMsm& msg, std::span<std::uint8_t> block, std::int64_t start);
// A whole MSM4 body: start + 169 + SatN * SigN + 18 * SatN + 48 * CellN.
std::int64_t EncodeMsm4(const RtcmMsm& msg, std::span<std::uint8_t> block, std::int64_t start);
// A whole MSM7 body in the MSM7 layout (extended information, rough rate, 20-bit pseudorange,
// 24-bit phase, 10-bit lock and strength, fine rate); zero ranges and phases go out as invalid
// markers, the rates follow their validity flags.
std::int64_t EncodeMsm7(const RtcmMsm& msg, std::span<std::uint8_t> block, std::int64_t start);
// Fills the record's satellite and cell fields; its header is left to the caller.
void ToRawMsm4(const RtcmMsm& msg, RtcmRawMsm4& raw);

}  // namespace rtcm
