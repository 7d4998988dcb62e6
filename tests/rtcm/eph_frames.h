#pragma once
// Test-only writer of broadcast-ephemeris frames, from the RTCM message layouts and a
// hand-written table of broadcast integers. It shares nothing with the decoder under test:
// Debian's convbin decoding these frames to the expected values checks it independently.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "rtcm_test_util.h"

namespace rtcm::testing {

// One field: bit position from the message number, width, broadcast integer; `sm` writes
// sign and magnitude (GLONASS) instead of two's complement.
struct EphField {
  int pos;
  int bits;
  std::int64_t v;
  bool sm = false;
};

inline std::vector<std::uint8_t> EphFrame(int total_bits, const std::vector<EphField>& fields) {
  std::vector<std::uint8_t> p((total_bits + 7) / 8, 0);
  for (const auto& f : fields) {
    std::uint64_t raw = static_cast<std::uint64_t>(f.v);
    if (f.sm) raw = (f.v < 0 ? std::uint64_t{1} << (f.bits - 1) : 0) | static_cast<std::uint64_t>(std::llabs(f.v));
    foundation::SetBitU64(p, static_cast<std::size_t>(f.pos), static_cast<std::size_t>(f.bits), raw);
  }
  return Frame(p);
}

// GPS 1019, satellite 5, broadcast week 146.
inline std::vector<EphField> Gps1019() {
  return {{0, 12, 1019},    {12, 6, 5},          {18, 10, 146},      {28, 4, 2},
          {32, 2, 1},       {34, 14, -100},      {48, 8, 45},        {56, 16, 21600},
          {72, 8, 3},       {80, 16, -12},       {96, 22, -123456},  {118, 10, 45},
          {128, 16, 1234},  {144, 16, 12345},    {160, 32, 1234567890}, {192, 16, -1234},
          {208, 32, 12345678}, {240, 16, 2345},  {256, 32, 2702000000}, {288, 16, 21600},
          {304, 16, -12},   {320, 32, -987654321}, {352, 16, 34},    {368, 32, 654321987},
          {400, 16, 4321},  {416, 32, 123456789}, {448, 24, -23456}, {472, 8, -11},
          {480, 6, 0},      {486, 1, 0},         {487, 1, 0}};
}

// QZSS 1044, satellite 2, broadcast week 146.
inline std::vector<EphField> Qzs1044() {
  return {{0, 12, 1044},    {12, 4, 2},          {16, 16, 21600},    {32, 8, -2},
          {40, 16, 40},     {56, 22, 654321},    {78, 8, 77},        {86, 16, -4321},
          {102, 16, 9876},  {118, 32, -1122334455}, {150, 16, 321},  {166, 32, 651000000},
          {198, 16, -654},  {214, 32, 3452000000}, {246, 16, 21600}, {262, 16, 7},
          {278, 32, 1029384756}, {310, 16, -8},  {326, 32, 285000000}, {358, 16, -1000},
          {374, 32, -555555555}, {406, 24, -12000}, {430, 14, 55},   {444, 2, 2},
          {446, 10, 146},   {456, 4, 3},         {460, 6, 1},        {466, 8, 9},
          {474, 10, 589},   {484, 1, 0}};
}

// GLONASS 1020, slot 7, channel +3, tk 01:30:30, tb 48 (12:00 Moscow).
inline std::vector<EphField> Glo1020() {
  return {{0, 12, 1020},  {12, 6, 7},      {18, 5, 10},     {23, 4, 0},
          {27, 5, 1},     {32, 6, 30},     {38, 1, 1},      {39, 1, 0},
          {40, 1, 0},     {41, 7, 48},
          {48, 24, -2345678, true}, {72, 27, 23456789, true}, {99, 5, 3, true},
          {104, 24, 1234567, true}, {128, 27, -12345678, true}, {155, 5, -2, true},
          {160, 24, 345678, true},  {184, 27, 34567890, true},  {211, 5, 0, true},
          {216, 1, 0},    {217, 11, -5, true}, {228, 3, 0},  {231, 22, 123456, true},
          {253, 5, 0},    {258, 5, 3},     {263, 97, 0}};
}

// BeiDou 1042, satellite 14, week 838.
inline std::vector<EphField> Bds1042() {
  return {{0, 12, 1042},    {12, 6, 14},        {18, 13, 838},      {31, 4, 2},
          {35, 14, -77},    {49, 5, 1},         {54, 17, 43200},    {71, 11, 0},
          {82, 22, 1234},   {104, 24, -4567890}, {128, 5, 1},       {133, 18, -23456},
          {151, 16, 3456},  {167, 32, 987654321}, {199, 18, -34567}, {217, 32, 4567890},
          {249, 18, 45678}, {267, 32, 2717000000}, {299, 17, 43200}, {316, 18, -567},
          {334, 32, -1234567890}, {366, 18, 678}, {384, 32, 700000000}, {416, 18, 98765},
          {434, 32, -876543210}, {466, 24, -12345}, {490, 10, -35}, {500, 10, 123},
          {510, 1, 0}};
}

// Galileo common part, week 1170.
inline std::vector<EphField> GalCommon(int msg, int sat) {
  return {{0, 12, msg},     {12, 6, sat},        {18, 12, 1170},     {30, 10, 77},
          {40, 8, 107},     {48, 14, 88},       {62, 14, 5760},     {76, 6, -3},
          {82, 21, -2222},  {103, 31, 33333333}, {134, 16, -777},   {150, 16, 8888},
          {166, 32, -99999999}, {198, 16, 432}, {214, 32, 2000000}, {246, 16, -543},
          {262, 32, 2856000000}, {294, 14, 5760}, {308, 16, 21},    {324, 32, 1500000000},
          {356, 16, -22},   {372, 32, 640000000}, {404, 16, 2345},  {420, 32, 1111111111},
          {452, 24, -11000}, {476, 10, -7}};
}

inline std::vector<EphField> Gal1045() {
  auto f = GalCommon(1045, 11);
  f.push_back({486, 2, 1});  // E5a health
  f.push_back({488, 1, 0});  // E5a validity
  return f;
}

inline std::vector<EphField> Gal1046() {
  auto f = GalCommon(1046, 12);
  f.push_back({486, 10, 9});  // BGD E5b/E1
  f.push_back({496, 2, 2});   // E5b health
  f.push_back({498, 1, 1});   // E5b validity
  f.push_back({499, 2, 1});   // E1-B health
  f.push_back({501, 1, 1});   // E1-B validity
  return f;
}

}  // namespace rtcm::testing
