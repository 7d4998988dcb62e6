/*
 * Feeds NMEA text to the stream decoder and to the sentence record, and compares the results with
 * literal sentences and positions. NmeaDecoder gathers bytes from a "$" to the two characters
 * after the "*" and hands over the text with two checksum verdicts. NMEA splits one sentence into
 * text fields, converts them to degrees, metres and times on request, and writes them back with a
 * fresh checksum. FrameSplit repeats each stream at many block borders, while the record's tests
 * often parse an encoding again to show that what is written can also be read.
 */
#include "gnss/nmea.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace gnss {
namespace {

using foundation::Time;
using foundation::Zone;

constexpr std::string_view kDefault =
    "$GNGGA,010918.00,3025.36715396,N,11427.95302424,E,2,12,0.9,28.743,M,-13.869,M,85.0,0129*71";
constexpr std::string_view kSouthWest =
    "$GPGGA,123519.00,3352.12800000,S,07038.89800000,W,1,08,0.9,545.4,M,46.9,M,,*6D";
// The checksum taken with the "$", as some receivers send it.
constexpr std::string_view kDollarSum = "$GPGGA,,,,,,0,,,,,,,,*42";

std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  // The parts are views with their own length, so a part that contains a NUL byte is appended
  // whole.
  for (std::string_view p : parts) s += p;
  return s;
}

// One reported sentence with both verdicts. valid uses the checksum without the "$" and valid2 the
// one that includes it. The "$" is 0x24, so a body whose normal sum is 66 has 0x66 ^ 0x24 = 42 in
// the second form, and a sentence can pass at most one of the two.
struct Framed {
  std::string text;
  bool valid;
  bool valid2;
  bool operator==(const Framed&) const = default;
};

// Lets the test library print readable sentences when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Framed& f) {
  return os << "{" << f.text << ", " << f.valid << ", " << f.valid2 << "}";
}

// Frames bytes given as two blocks cut at `cut`, or one byte at a time when cut is npos.
std::vector<Framed> FrameSplit(std::string_view bytes, std::size_t cut) {
  std::vector<Framed> out;
  NmeaDecoder d;
  // The verdicts are taken inside the callback, while the decoder's cache still holds this
  // sentence; the next "$" would replace it.
  d.OnNmea = [&](NmeaDecoder& dec, std::string_view s) {
    out.push_back({std::string(s), dec.CheckValid(), dec.CheckValid2()});
  };
  if (cut == std::string_view::npos) {
    for (char c : bytes) d.InputByte(static_cast<std::uint8_t>(c));
  } else {
    // The first part goes in as text and the rest as bytes, so the two entry points must share one
    // state for a sentence that spans the cut.
    d.InputText(bytes.substr(0, cut));
    const std::string_view rest = bytes.substr(cut);
    d.InputBuf({reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()});
  }
  return out;
}

TEST(NmeaDecoder, FramesSentencesFromAStream) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Framed> want;
  };
  const Framed def{std::string(kDefault), true, false};
  const Framed sw{std::string(kSouthWest), true, false};
  // A sentence ends on the second character after the star, so no line end is needed. A "$" in
  // those two places starts a new sentence and the old one is not reported, but CR LF there is
  // taken as the checksum and the sentence is reported as invalid.
  const Case kCases[] = {
      {"one sentence with CR LF", Cat({kDefault, "\r\n"}), {def}},
      {"two in one block", Cat({kDefault, "\r\n", kSouthWest, "\r\n"}), {def, sw}},
      {"two without line ends", Cat({kDefault, kSouthWest}), {def, sw}},
      {"binary noise between",
       Cat({kDefault, "\r\n", std::string_view("\0\xff\x01*\x7f\r\x80", 7), kSouthWest}),
       {def, sw}},
      // A "$" in the noise must not swallow the sentence that follows it.
      {"noise with a dollar", Cat({"\x13$\xfe\x02", kDefault, "\r\n"}), {def}},
      {"cut after the star", Cat({"$GPGGA,123519.00,3352.128*", kDefault}), {def}},
      {"cut inside the checksum", Cat({"$GPGGA,123519.00,3352.128*6", kDefault}), {def}},
      {"checksum with the dollar",
       Cat({kDollarSum, "\r\n"}),
       {{std::string(kDollarSum), false, true}}},
      {"wrong checksum",
       "$GPGGA,,,,,,0,,,,,,,,*00\r\n",
       {{"$GPGGA,,,,,,0,,,,,,,,*00", false, false}}},
      {"no checksum digits",
       Cat({"$GPGGA,1,2,3*\r\n", kSouthWest}),
       {{"$GPGGA,1,2,3*\r\n", false, false}, sw}},
      {"given up without a star", Cat({"$", std::string(200, 'A'), "\r\n", kDefault}), {def}},
      {"a sentence still open", Cat({kDefault, "\r\n$GPGGA,1"}), {def}},
      {"nothing but noise", "\r\nGPGGA,1,2*00\r\n", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FrameSplit(c.bytes, std::string_view::npos), c.want) << "byte by byte";
    // Both ends are included as cuts, so one of the two blocks can be empty. The first failing cut
    // ends the test, because the later ones would mostly repeat it.
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      ASSERT_EQ(FrameSplit(c.bytes, cut), c.want) << "cut at " << cut;
    }
  }
}

TEST(NmeaDecoder, AnswersPerByte) {
  NmeaDecoder d;
  const std::string in = Cat({kDefault, "\r\n"});
  for (std::size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(i);
    // Only the last checksum digit answers 1; the CR and LF after it answer 0 and leave the
    // finished text readable.
    const int want = i == kDefault.size() - 1 ? 1 : 0;
    ASSERT_EQ(d.InputByte(static_cast<std::uint8_t>(in[i])), want);
    if (want == 1) {
      EXPECT_EQ(d.GetNMEAText(), kDefault);
    }
  }
  EXPECT_EQ(d.InputByte('$'), 0);
  EXPECT_EQ(d.GetNMEAText(), "$") << "the next dollar starts a new sentence";
}

// The "$" and 127 letters make 128 cached bytes. The next byte is refused with -1 even if it is
// the star, so the limit is checked before the byte's meaning. After that the decoder is outside a
// sentence and the next "$" works normally.
TEST(NmeaDecoder, GivesUpAt129BytesWithoutStar) {
  for (char last : {'A', '*'}) {
    SCOPED_TRACE(last);
    NmeaDecoder d;
    ASSERT_EQ(d.InputByte('$'), 0);
    for (int i = 0; i < 127; ++i) ASSERT_EQ(d.InputByte('A'), 0);
    EXPECT_EQ(d.CacheBuf().size(), 128u);
    EXPECT_EQ(d.InputByte(static_cast<std::uint8_t>(last)), -1);
    EXPECT_EQ(d.InputByte('*'), 0) << "outside a sentence";
    d.InputText(kDefault);
    EXPECT_EQ(d.GetNMEAText(), kDefault);
  }
}

TEST(NmeaDecoder, CheckValidOfTheCache) {
  struct Case {
    const char* name;
    std::string_view bytes;
    bool valid, valid2;
  };
  // "$*00" passes because the XOR over no characters is 0. Anything shorter than "$", "*" and two
  // digits fails both checks, including a decoder that has received nothing.
  const Case kCases[] = {
      {"default sentence", kDefault, true, false},
      {"sum with the dollar", kDollarSum, false, true},
      {"lower-case hex",
       "$GPGGA,123519.00,3352.12800000,S,07038.89800000,W,1,08,0.9,545.4,M,46.9,M,,*6d", true,
       false},
      {"empty body", "$*00", true, false},
      {"nothing yet", "", false, false},
      {"too short", "$*0", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    NmeaDecoder d;
    d.InputText(c.bytes);
    EXPECT_EQ(d.CheckValid(), c.valid);
    EXPECT_EQ(d.CheckValid2(), c.valid2);
  }
}

TEST(NmeaDecoder, ResetWaitsForADollar) {
  NmeaDecoder d;
  int framed = 0;
  d.OnNmea = [&](NmeaDecoder&, std::string_view) { ++framed; };
  d.InputText("$GPGGA,1,2");
  // Dropping the open sentence must also end the gathering state: the "x" that follows is ignored
  // and not cached, and the full sentence after it is framed once.
  d.Reset();
  EXPECT_TRUE(d.CacheBuf().empty());
  EXPECT_EQ(d.InputByte('x'), 0);
  d.InputText(kDefault);
  EXPECT_EQ(framed, 1);
  EXPECT_TRUE(d.CheckValid());
}

// ret and ok are separate answers: ParseText returns 0 when the text has the form of a sentence,
// and IsOK tells whether its checksum was right as well.
struct ParseCase {
  const char* name;
  std::string text;
  int ret;
  bool ok;
  double lat, lng, height;
  std::string encoded;  // Encode() after the parse
};

TEST(Nmea, ParseAndEncode) {
  const std::string def(kDefault);
  const std::string sw(kSouthWest);
  const double sw_h = 545.4 + 46.9;
  // A wrong checksum still fills the fields, and encoding them yields the correct one. The small
  // "s" and "w" keep the sum at 6D, because each flips the same bit, 0x20, and the two flips
  // cancel. Latitude 3025.36715396 is 30 + 25.36715396 / 60 = 30.422785899 after rounding to nine
  // decimals, and height is the sum of the two height fields. A field beyond the fifteenth is lost
  // on encoding.
  const ParseCase kCases[] = {
      {"default", def, 0, true, 30.422785899, 114.465883737, 28.743 - 13.869, def},
      {"blanks and line ends around", Cat({" \t", kDefault, "\r\n"}), 0, true, 30.422785899,
       114.465883737, 28.743 - 13.869, def},
      {"south and west", sw, 0, true, -33.8688, -70.6483, sw_h, sw},
      {"lower-case hemispheres",
       "$GPGGA,123519.00,3352.12800000,s,07038.89800000,w,1,08,0.9,545.4,M,46.9,M,,*6D", 0, true,
       -33.8688, -70.6483, sw_h,
       "$GPGGA,123519.00,3352.12800000,s,07038.89800000,w,1,08,0.9,545.4,M,46.9,M,,*6D"},
      {"lower-case checksum",
       "$GPGGA,123519.00,3352.12800000,S,07038.89800000,W,1,08,0.9,545.4,M,46.9,M,,*6d", 0, true,
       -33.8688, -70.6483, sw_h, sw},
      {"wrong checksum",
       "$GNGGA,010918.00,3025.36715396,N,11427.95302424,E,2,12,0.9,28.743,M,-13.869,M,85.0,0129*72",
       0, false, 30.422785899, 114.465883737, 28.743 - 13.869, def},
      {"checksum not hex",
       "$GNGGA,010918.00,3025.36715396,N,11427.95302424,E,2,12,0.9,28.743,M,-13.869,M,85.0,0129*7G",
       0, false, 30.422785899, 114.465883737, 28.743 - 13.869, def},
      {"empty fields", "$GPGGA,,,,,,0,,,,,,,,*66", 0, true, 0, 0, 0, "$GPGGA,,,,,,0,,,,,,,,*66"},
      {"unreadable numbers", "$GPGGA,,ab,N,x,E,0,,,h,M,,M,,*7E", 0, true, 0, 0, 0,
       "$GPGGA,,ab,N,x,E,0,,,h,M,,M,,*7E"},
      {"a field more",
       "$GNGGA,010918.00,3025.36715396,N,11427.95302424,E,2,12,0.9,28.743,M,-13.869,M,85.0,0129,"
       "extra*27",
       0, true, 30.422785899, 114.465883737, 28.743 - 13.869, def},
  };
  for (const ParseCase& c : kCases) {
    SCOPED_TRACE(c.name);
    NMEA n;
    ASSERT_EQ(n.ParseText(c.text), c.ret);
    EXPECT_EQ(n.IsOK, c.ok);
    EXPECT_DOUBLE_EQ(n.GetLat(), c.lat);
    EXPECT_DOUBLE_EQ(n.GetLng(), c.lng);
    EXPECT_NEAR(n.GetHeight(), c.height, 1e-9);
    EXPECT_EQ(n.Encode(), c.encoded);
    NMEA again;
    // The encoding is parsed again to show that it is valid and stable: a second round trip
    // changes nothing.
    ASSERT_EQ(again.ParseText(n.Encode()), 0);
    EXPECT_TRUE(again.IsOK) << "an encoding always carries its right checksum";
    EXPECT_EQ(again.Encode(), c.encoded);
  }
}

TEST(Nmea, PositionsNotFiniteOrOutOfRangeReadAsNone) {
  // dir_b and dir_l default to N and E, so most rows need to give just the two numbers.
  struct Case {
    const char* name;
    const char* b;
    const char* l;
    bool has;
    double lat, lng;
    const char* dir_b = "N";
    const char* dir_l = "E";
  };
  // HasPosi needs both halves to be readable, but each getter judges its own half, so a bad
  // latitude reads as 0 beside a good longitude. The limits themselves, 90 and 180, are accepted,
  // while 60 minutes are not. An empty direction letter counts as north or east, and a letter that
  // belongs to the other axis makes the half unreadable.
  const Case kCases[] = {
      {"readable", "3025.36715396", "11427.95302424", true, 30.422785899, 114.465883737},
      {"south and west in small letters", "3025.0", "11427.0", true, -30.416666667, -114.45, "s",
       "w"},
      {"no direction letters", "3025.0", "11427.0", true, 30.416666667, 114.45, "", ""},
      {"latitude letter X", "3025.0", "11427.0", false, 0, 114.45, "X", "E"},
      {"longitude letter N", "3025.0", "11427.0", false, 30.416666667, 0, "N", "N"},
      {"poles and antimeridian", "9000.0", "18000.0", true, 90, 180},
      {"just under 60 minutes", "8959.9999", "17959.9999", true, 89.999998333, 179.999998333},
      {"nan latitude", "nan", "11427.95302424", false, 0, 114.465883737},
      {"NAN longitude", "3025.36715396", "NAN", false, 30.422785899, 0},
      {"inf latitude", "inf", "11427.95302424", false, 0, 114.465883737},
      {"infinity longitude", "3025.36715396", "infinity", false, 30.422785899, 0},
      {"too large for a double", "1e999", "11427.95302424", false, 0, 114.465883737},
      {"latitude 9500.0", "9500.0", "11427.95302424", false, 0, 114.465883737},
      {"latitude 9000.01", "9000.01", "11427.95302424", false, 0, 114.465883737},
      {"longitude 18100.0", "3025.36715396", "18100.0", false, 30.422785899, 0},
      {"60 minutes", "3060.0", "11427.95302424", false, 0, 114.465883737},
      {"negative field", "-3025.0", "11427.95302424", false, 0, 114.465883737},
      {"empty latitude", "", "11427.95302424", false, 0, 114.465883737},
      {"both empty", "", "", false, 0, 0},
      {"not a number", "30x25", "11427.95302424", false, 0, 114.465883737},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    NMEA n;
    n.InitNMEA0183();
    n.B = c.b;
    n.L = c.l;
    n.DirB = c.dir_b;
    n.DirL = c.dir_l;
    // An unreadable height counts as 0 and does not spoil the sum, so what remains is the geoid
    // height of -13.869 from the default record.
    n.Height = "nan";
    NMEA parsed;
    ASSERT_EQ(parsed.ParseText(n.Encode()), 0);
    EXPECT_EQ(parsed.HasPosi(), c.has);
    EXPECT_DOUBLE_EQ(parsed.GetLat(), c.lat);
    EXPECT_DOUBLE_EQ(parsed.GetLng(), c.lng);
    EXPECT_DOUBLE_EQ(parsed.GetHeight(), -13.869) << "a height of nan reads as 0";
  }
}

TEST(Nmea, RejectsWhatIsNotASentence) {
  // ParseText needs a "$", a star with two characters after it, and enough fields. Failing any of
  // these gives -1, unlike a wrong checksum, which returns 0.
  const char* const kBad[] = {
      "",
      "$*00",
      "$GP*00",           // six characters but a single field
      "$GPGGA,1,2,3*4A",  // too few fields
      "$GNGGA,010918.00,3025.36715396,N,11427.95302424,E,2,12,0.9,28.743,M,-13.869,M,85.0,0129",
      "$GNGGA,010918.00,3025.36715396,N,11427.95302424,E,2,12,0.9,28.743,M,-13.869,M,85.0,0129*7",
      "GNGGA,010918.00,3025.36715396,N,11427.95302424,E,2,12,0.9,28.743,M,-13.869,M,85.0,0129*71",
  };
  for (const char* text : kBad) {
    SCOPED_TRACE(text);
    NMEA n;
    // Starting from a filled, valid record shows two effects of a rejected text: IsOK turns false,
    // and the old field values stay.
    n.InitNMEA0183();
    EXPECT_EQ(n.ParseText(text), -1);
    EXPECT_FALSE(n.IsOK);
    EXPECT_EQ(n.Type, "GNGGA") << "fields keep their values";
    EXPECT_EQ(n.Height, "28.743");
  }
  NMEA n;
  n.InitNMEA0183();
  ASSERT_EQ(n.ParseText("$GPGGA,1,2,3*4A"), -1);
  // Here -1 comes with a partial change: the star and checksum were found, so the text and CRCCode
  // are stored before the missing fields cause the rejection.
  EXPECT_EQ(n.NMEAStr, "$GPGGA,1,2,3*4A") << "a well-formed short sentence is still kept";
  EXPECT_EQ(n.CRCCode, "4A");
}

TEST(Nmea, DefaultRecord) {
  NMEA n;
  n.InitNMEA0183();
  EXPECT_TRUE(n.IsOK);
  EXPECT_EQ(n.NMEAStr, kDefault);
  EXPECT_EQ(n.CRCCode, "71");
  const std::vector<std::string> fields = {
      n.Type,         n.UTCStr,      n.B,     n.DirB,   n.L,       n.DirL,
      n.Quality,      n.NumberOfSVs, n.HDOP,  n.Height, n.HeightU, n.HeightGeoid,
      n.HeightGeoidU, n.DGPSAge,     n.SiteNo};
  EXPECT_EQ(fields, (std::vector<std::string>{"GNGGA", "010918.00", "3025.36715396", "N",
                                              "11427.95302424", "E", "2", "12", "0.9", "28.743",
                                              "M", "-13.869", "M", "85.0", "0129"}));
  // GetPosi and GetPosiBLH return the same point in types of different member order, so the
  // members are compared by name.
  const LngLatH p = n.GetPosi();
  EXPECT_DOUBLE_EQ(p.lng, 114.465883737);
  EXPECT_DOUBLE_EQ(p.lat, 30.422785899);
  const LatLngH blh = n.GetPosiBLH();
  EXPECT_DOUBLE_EQ(blh.lat, 30.422785899);
  EXPECT_DOUBLE_EQ(blh.lng, 114.465883737);
  EXPECT_NEAR(blh.h, 14.874, 1e-9);
  // The same point's WGS-84 coordinates, from tests/data/geodesy/wgs84_points.py.
  const Xyz e = n.GetCECF();
  EXPECT_NEAR(e.x, -2279772.9812711017, 1e-4);
  EXPECT_NEAR(e.y, 5010409.1932558762, 1e-4);
  EXPECT_NEAR(e.z, 3210883.6283452338, 1e-4);
  const std::vector<std::uint8_t> buf = n.EncodeBuf();
  EXPECT_EQ(std::string(buf.begin(), buf.end()), Cat({kDefault, "\r\n"}));
  // Fifteen empty fields are joined by 14 commas, and the XOR of an even number of equal
  // characters is 0, hence the checksum 00.
  EXPECT_EQ(NMEA{}.Encode(), "$,,,,,,,,,,,,,,*00");
}

TEST(Nmea, DegreesAndMinutes) {
  struct Case {
    double deg;
    const char* want;
  };
  // The text is degrees * 100 + minutes without leading zeros, so half a degree is "30.00000000",
  // and the sign stays in the number. 114.465883737 ends in 422 where the default sentence has
  // 424, because nine decimals of a degree cannot hold its last digits.
  const Case kCases[] = {
      {30.5, "3030.00000000"}, {114.465883737, "11427.95302422"}, {0, "0.00000000"},
      {0.5, "30.00000000"},    {-12.5, "-1230.00000000"},         {179.999999999, "17959.99999994"},
      // Minutes that round to 60 at eight decimals are carried into the degrees.
      {30.999999999999996, "3100.00000000"}, {-0.9999999999999999, "-100.00000000"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.deg);
    EXPECT_EQ(Deg2DDMM(c.deg), c.want);
  }
}

TEST(Nmea, SettersChangeTheEncoding) {
  NMEA n;
  n.InitNMEA0183();
  // The setter moves the sign into the direction letter and writes the field unsigned, so -12.5
  // becomes "1230.00000000" with S. The positive value set later must turn the letter back to N.
  n.SetLat(-12.5);
  EXPECT_EQ(n.Encode(),
            "$GNGGA,010918.00,1230.00000000,S,11427.95302424,E,2,12,0.9,28.743,M,-13.869,M,85.0,"
            "0129*62");
  EXPECT_DOUBLE_EQ(n.GetLat(), -12.5);
  n.SetLng(-0.5);
  EXPECT_EQ(n.L, "30.00000000");
  EXPECT_EQ(n.DirL, "W");
  EXPECT_DOUBLE_EQ(n.GetLng(), -0.5);
  n.SetLat(45.25);
  EXPECT_EQ(n.DirB, "N");
  // The height is kept to two decimals, and the geoid height is set to 0. Otherwise GetHeight,
  // which adds the two, would return 13.869 m less than the value set.
  n.SetHeight(35.456);
  EXPECT_EQ(n.Height, "35.46");
  EXPECT_EQ(n.HeightU, "M");
  EXPECT_EQ(n.HeightGeoid, "0");
  EXPECT_EQ(n.HeightGeoidU, "M");
  EXPECT_DOUBLE_EQ(n.GetHeight(), 35.46);

  // The copy's stored sentence must match the changed fields, not the default sentence the record
  // began with.
  const NMEA c = n.Clone();
  EXPECT_TRUE(c.IsOK);
  EXPECT_EQ(c.NMEAStr, n.Encode());
  EXPECT_EQ(c.Encode(), n.Encode());
  EXPECT_DOUBLE_EQ(c.GetLat(), 45.25);
}

// At the rounding edge the minutes field never reads 60 (no reader takes that as a position):
// a value whose minutes round to 60 is written as the next whole degree, and every other value
// keeps its minutes.
TEST(Nmea, SettersCarryMinutesThatRoundToSixty) {
  enum Axis { kLat, kLng };
  struct Case {
    const char* name;
    Axis axis;
    double deg;
    const char* field;
    const char* dir;
  };
  // The two values around the edge differ in the last digit. 0.99999999991667 * 60 is just over
  // 59.999999995 and rounds to 60, so the field reads 3100; with 666 at the end the product falls
  // just short and 59.99999999 stays.
  const Case kCases[] = {
      {"latitude a hair under 31", kLat, 30.999999999999996, "3100.00000000", "N"},
      {"southern latitude a hair under 31", kLat, -30.999999999999996, "3100.00000000", "S"},
      {"minutes of 59.999999995", kLat, 30.99999999991667, "3100.00000000", "N"},
      {"minutes just under 59.999999995", kLat, 30.99999999991666, "3059.99999999", "N"},
      {"latitude a hair under 90", kLat, 89.99999999999999, "9000.00000000", "N"},
      {"half a degree", kLat, 30.5, "3030.00000000", "N"},
      {"longitude a hair under 180", kLng, 179.99999999999997, "18000.00000000", "E"},
      {"western longitude a hair under 1", kLng, -0.9999999999999999, "100.00000000", "W"},
      {"longitude minutes just under the edge", kLng, 0.9999999999166, "59.99999999", "E"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    NMEA n;
    n.InitNMEA0183();
    if (c.axis == kLat) {
      n.SetLat(c.deg);
      EXPECT_EQ(n.B, c.field);
      EXPECT_EQ(n.DirB, c.dir);
    } else {
      n.SetLng(c.deg);
      EXPECT_EQ(n.L, c.field);
      EXPECT_EQ(n.DirL, c.dir);
    }
    NMEA read;
    ASSERT_EQ(read.ParseText(n.Encode()), 0);
    EXPECT_TRUE(read.HasPosi());
    // Carrying moves a value by at most 0.000000005 minutes, about 8e-11 degrees, so reading it
    // back stays within the tolerance.
    EXPECT_NEAR(c.axis == kLat ? read.GetLat() : read.GetLng(), c.deg, 1e-9);
  }
}

TEST(Nmea, OffsetsNorthwards) {
  NMEA n;
  n.InitNMEA0183();
  n.OffsetLat(1000);
  // One degree of latitude counts as 111 km, so 1000 m is 1 / 111 = 0.009009 degrees. The second
  // call starts from the moved position, so -2000 m ends 1000 m south of the origin.
  EXPECT_NEAR(n.GetLat(), 30.422785899 + 0.009009009009009, 1e-9);
  n.OffsetLat(-2000);
  EXPECT_NEAR(n.GetLat(), 30.422785899 - 0.009009009009009, 1e-9);

  for (double m : {0.0, -3.0, 0.00001}) {
    SCOPED_TRACE(m);
    NMEA same;
    same.InitNMEA0183();
    same.OffsetLatRand(m);
    // Comparing the text shows that the field was not rewritten at all: reading it to nine
    // decimals and writing it again would change its last digits.
    EXPECT_EQ(same.B, "3025.36715396") << "no offset below a ten-thousandth of a metre";
  }
  const double metre_deg = 0.009009009009009 / 1000;
  for (int i = 0; i < 20; ++i) {
    NMEA r;
    r.InitNMEA0183();
    r.OffsetLatRand(5);
    const double moved = r.GetLat() - 30.422785899;
    // The shift is random but goes north only, from 0 up to below the 5 m given. Several runs are
    // made because one could pass by chance, and the small margin covers rounding in the field.
    EXPECT_GE(moved, -1e-9);
    EXPECT_LT(moved, 5 * metre_deg + 1e-9);
  }
}

TEST(Nmea, TimeOfDay) {
  NMEA n;
  // 09:05:03 in a zone eight hours ahead of UTC is 01:05:03 UTC.
  n.SetTime(Time::FromCivil(2026, 12, 14, 9, 5, 3, 0, Zone::Fixed(8 * 3600)));
  EXPECT_EQ(n.UTCStr, "010503") << "UTC, not the time's own zone";

  const Time now = Time::FromCivil(2026, 12, 14, 23, 30, 0, 0, Zone::UTC());
  struct Case {
    const char* utc;
    bool ok;
    Time want;
  };
  // The field has no date, so GetTime takes it from the reference. At 23:30, "010918" means
  // 01:09:18 of the same day, even though 01:09 of the next day would be nearer. Hour 25 and a
  // field without seconds are errors.
  const Case kCases[] = {
      {"010918", true, Time::FromCivil(2026, 12, 14, 1, 9, 18, 0, Zone::UTC())},
      {"010918.50", true, Time::FromCivil(2026, 12, 14, 1, 9, 18, 500'000'000, Zone::UTC())},
      {"235959", true, Time::FromCivil(2026, 12, 14, 23, 59, 59, 0, Zone::UTC())},
      {"0109", false, {}},
      {"", false, {}},
      {"256000", false, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.utc);
    n.UTCStr = c.utc;
    const auto t = n.GetTime(now);
    ASSERT_EQ(t.has_value(), c.ok);
    if (c.ok) {
      EXPECT_TRUE(t->Equal(c.want)) << t->String();
    } else {
      // The message quotes the text that was really parsed, the reference's date followed by the
      // field, so the date appears even when the field is empty.
      EXPECT_EQ(t.error().text,
                std::string("parsing time \"20261214 ") + c.utc + "\" as \"20060102 150405\"");
    }
  }
  // This takes the running clock, so the value cannot be predicted. The test checks that it has
  // six digits and can be read back.
  n.UpdateUTCTime();
  EXPECT_EQ(n.UTCStr.size(), 6u);
  EXPECT_TRUE(n.GetTime().has_value());
}

}  // namespace
}  // namespace gnss
