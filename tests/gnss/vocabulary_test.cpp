#include "gnss/vocabulary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gnss {
namespace {

TEST(Vocabulary, SatelliteTexts) {
  struct Case {
    const char* name;
    std::uint8_t sat, sys;
    const char* want;
  };
  const Case kCases[] = {
      {"gps first", 1, kSysGPS, "G01"},
      {"gps last", 40, kSysGPS, "G40"},
      {"gps past table", 41, kSysGPS, "GNN"},
      {"gps sbas range", 120, kSysGPS, "S20"},
      {"gps sbas top", 187, kSysGPS, "S87"},
      {"gps past sbas", 188, kSysGPS, "GNN"},
      {"glonass 27", 27, kSysGLO, "R27"},
      {"glonass 28", 28, kSysGLO, "RNN"},
      {"galileo 0", 0, kSysGAL, "ENN"},
      {"sbas any number", 5, kSysSBAS, "S05"},
      {"sbas three digits", 120, kSysSBAS, "S120"},
      {"qzss 41", 41, kSysQZS, "JNN"},
      {"beidou 0", 0, kSysBDS, "CNN"},
      {"beidou 67", 67, kSysBDS, "C67"},
      {"no system", 1, 7, "NNN"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetPrnStrCode(c.sat, c.sys), c.want);
    EXPECT_EQ((GnssObsSign{c.sys, c.sat}.PrnId()), c.want);
  }
}

TEST(Vocabulary, SatelliteChecks) {
  struct Case {
    const char* name;
    std::uint8_t sat, sys;
    const char* want_error;  // empty: valid
  };
  const Case kCases[] = {
      {"gps any", 99, kSysGPS, ""},
      {"glonass 27", 27, kSysGLO, ""},
      {"glonass 28", 28, kSysGLO, "错误的GLONASS卫星号:28"},
      {"galileo 0", 0, kSysGAL, "错误的GAL卫星号:0"},
      {"sbas 119", 119, kSysSBAS, "错误的SBS卫星号:119"},
      {"sbas 187", 187, kSysSBAS, ""},
      {"qzss 64", 64, kSysQZS, ""},
      {"qzss 65", 65, kSysQZS, "错误的QZS卫星号:65"},
      {"beidou 68", 68, kSysBDS, "错误的BD卫星号:68"},
      {"unknown system", 1, 9, "未知的系统[9]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto st = CheckSatIdInvalid(c.sat, c.sys);
    if (std::string(c.want_error).empty()) {
      EXPECT_TRUE(st.has_value());
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text, c.want_error);
    }
  }
}

TEST(Vocabulary, CodesToSignalIds) {
  struct Case {
    const char* name;
    std::uint8_t sys;
    const char* code;
    std::uint8_t want;
  };
  const Case kCases[] = {
      {"galileo 1X", kSysGAL, "1X", 5},
      {"beidou 1X takes the later place", kSysBDS, "1X", 32},
      {"beidou 1D", kSysBDS, "1D", 30},
      {"beidou 1P", kSysBDS, "1P", 31},
      {"beidou 8P", kSysBDS, "8P", 24},
      {"beidou 2I", kSysBDS, "2I", 2},
      {"gps 2W", kSysGPS, "2W", 10},
      {"gps unknown", kSysGPS, "9Z", 0},
      {"gps code of another length", kSysGPS, "1C ", 0},
      {"sbas own column", kSysSBAS, "5Q", 23},
      {"sbas lacks 2W", kSysSBAS, "2W", 0},
      {"qzss 6L", kSysQZS, "6L", 10},
      {"glonass 2P", kSysGLO, "2P", 9},
      {"no system", 7, "1C", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SigRinexID2SigV(c.sys, c.code), c.want);
  }
}

TEST(Vocabulary, CodeLists) {
  struct Case {
    const char* name;
    std::uint8_t sys;
    const char* text;
    std::vector<std::uint8_t> want;
  };
  const Case kCases[] = {
      {"beidou trimmed and empty pieces", kSysBDS, " 2I,\t7I \r\n,,1P", {2, 14, 31}},
      {"gps unknown skipped", kSysGPS, "1C,9Z,2W", {2, 10}},
      {"duplicates kept", kSysGPS, "1C,1C", {2, 2}},
      {"empty text", kSysGPS, "", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseSigCodeText(c.sys, c.text, ","), c.want);
  }
}

TEST(Vocabulary, BandNames) {
  struct Case {
    std::uint8_t sys, id;
    const char* want;
  };
  const Case kCases[] = {
      {kSysBDS, 32, "UN"},  {kSysBDS, 30, "B1C"},  {kSysBDS, 31, "B1C"}, {kSysBDS, 5, "B1C"},
      {kSysBDS, 12, "B3C"}, {kSysBDS, 21, "B2b"},  {kSysGPS, 16, "L2"},  {kSysGPS, 31, "L1"},
      {kSysGPS, 23, "L5"},  {kSysGAL, 19, "E5AB"}, {kSysGAL, 15, "E5B"}, {kSysGLO, 9, "G2"},
      {kSysGLO, 10, "UN"},  {kSysQZS, 2, "UN"},    {kSysSBAS, 2, "UN"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << int(c.sys) << "/" << int(c.id));
    EXPECT_EQ(SigiBrandID(c.sys, c.id), c.want);
  }
}

TEST(Vocabulary, Wavelengths) {
  const double c = 299792458.0;
  struct Case {
    const char* name;
    std::uint8_t sys, band, sat;
    double want;
  };
  const Case kCases[] = {
      {"gps L1", kSysGPS, 1, 0, 0.19029367279836487},
      {"gps L2", kSysGPS, 2, 0, 0.24421021342456825},
      {"qzss L5", kSysQZS, 5, 0, c / 1176.45e6},
      {"gps band 3", kSysGPS, 3, 0, 0},
      {"glonass G1 slot 2 (k -4)", kSysGLO, 1, 2, c / 1599750000.0},
      {"glonass G2 slot 26 (k 7)", kSysGLO, 2, 26, c / (1.246e9 + 437500.0 * 7)},
      {"glonass slot 0", kSysGLO, 1, 0, 0},
      {"glonass slot 27", kSysGLO, 1, 27, 0},
      {"galileo E5", kSysGAL, 5, 0, c / 1191.795e6},
      {"galileo E6", kSysGAL, 4, 0, c / 1278.75e6},
      {"beidou band 6", kSysBDS, 6, 0, c / 1207.14e6},
      {"beidou band 7", kSysBDS, 7, 0, c / 1268.52e6},
      {"beidou B1", kSysBDS, 1, 0, c / 1561.098e6},
      {"sbas", kSysSBAS, 1, 0, 0},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(GetWaveLength(k.sys, k.band, k.sat), k.want);
  }
}

}  // namespace
}  // namespace gnss
