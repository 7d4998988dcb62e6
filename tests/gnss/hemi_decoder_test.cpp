/*
 * Packs $BIN byte streams by hand, runs them through the decoder and compares the results with
 * expected values. Frame wraps a payload in header, checksum and line end, and Msg16 lays out the
 * channel words of message 16 before handing them to Frame. Feed and FeedSplit collect frames
 * through the decoder's callback and call Flush before reading the drop count, so that a frame
 * still open is settled first. The message 16 tests decode one frame into a record and mostly
 * write it on into an epoch. The last test runs a stored stream through both stages and checks the
 * epochs against a text file.
 */
#include "gnss/hemi_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gnss/hemi_epoch_gatherer.h"
#include "gnss/snr_formula.h"

namespace gnss {
namespace {

using Bytes = std::vector<std::uint8_t>;

// --- The test's own packing: never the decoder's -------------------------------------------

void PutLe(Bytes& b, std::size_t at, std::uint64_t v, int n) {
  // Least significant byte first, independent of the host's byte order. The vector must already
  // hold at + n bytes, since nothing here grows it.
  for (int k = 0; k < n; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The left operand is taken by value, so appending to it leaves the caller's frame intact and the
// same frame can be reused in several streams.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct FrameFault {
  bool bad_sum = false;
  bool bad_trailer = false;
  int claimed_len = -1;  // a length field other than the data's
};

// The result is 12 bytes longer than the data: "$BIN", id and length in 8 bytes, then after the
// data a two-byte checksum, CR and LF. The checksum is the plain sum of the data bytes modulo
// 65536 and leaves the header out, so a false claimed_len changes the length field and nothing
// else.
Bytes Frame(std::uint16_t id, const Bytes& data, FrameFault fault = {}) {
  Bytes f(8, 0);
  std::memcpy(f.data(), "$BIN", 4);
  PutLe(f, 4, id, 2);
  PutLe(f, 6, fault.claimed_len >= 0 ? fault.claimed_len : data.size(), 2);
  f.insert(f.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (auto b : data) sum += b;
  f.resize(f.size() + 4);
  // The XOR with 0x0101 flips one bit in both checksum bytes, so the faulty sum differs from the
  // right one whatever the data is.
  PutLe(f, 8 + data.size(), (sum & 0xFFFF) ^ (fault.bad_sum ? 0x0101 : 0), 2);
  f[f.size() - 2] = '\r';
  f[f.size() - 1] = fault.bad_trailer ? '\r' : '\n';
  return f;
}

Bytes Data(std::size_t n, std::uint8_t seed) {
  Bytes d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(seed + 7 * i);
  // A "$" inside the payload could look like the start of another frame when the decoder searches
  // a broken one again. Replacing it keeps the expected frames and drop counts free of such chance
  // matches.
  for (auto& b : d) b = b == '$' ? '#' : b;
  return d;
}

// One channel of message 16 as raw words.
struct Chan {
  // The system takes bits 0-3 and the signal index starts at bit 4, as Code() packs them.
  std::uint16_t code = 0;  // system | index << 4 | P-code << 13
  std::uint32_t word = 0;  // satellite | whole 256 m << 13
  std::uint32_t w0 = 0, w1 = 0, w2 = 0;
};

// Sixteen channels fit exactly: their three words fill bytes 24-215, the satellite words 216-279
// and the codes 280-311, which makes 312. Channels not given stay zero, so their satellite number
// is 0 and they write nothing. A list longer than 16 would run over the next area.
Bytes Msg16(double tow, std::uint16_t week, std::uint32_t page, const std::vector<Chan>& chans) {
  Bytes d(312, 0);
  std::uint64_t tow_bits;
  std::memcpy(&tow_bits, &tow, 8);
  PutLe(d, 0, tow_bits, 8);
  PutLe(d, 8, week, 2);
  PutLe(d, 12, page, 4);
  for (std::size_t i = 0; i < chans.size(); ++i) {
    PutLe(d, 24 + 12 * i, chans[i].w0, 4);
    PutLe(d, 28 + 12 * i, chans[i].w1, 4);
    PutLe(d, 32 + 12 * i, chans[i].w2, 4);
    PutLe(d, 216 + 4 * i, chans[i].word, 4);
    PutLe(d, 280 + 2 * i, chans[i].code, 2);
  }
  return Frame(16, d);
}

// --- Framing ---------------------------------------------------------------------------------

struct Decoded {
  std::vector<Bytes> frames;
  std::uint64_t dropped = 0;
  bool operator==(const Decoded&) const = default;
};

Decoded Feed(const Bytes& stream, std::size_t block) {
  Decoded got;
  HemiBinDecoder d = NewHemiDecoder();
  // The span is a view, so the bytes are copied into got.frames to outlive the callback. The id
  // passed beside the frame must agree with bytes 4 and 5 of the frame itself.
  d.OnBinPack = [&](std::uint16_t id, std::span<const std::uint8_t> f) {
    EXPECT_EQ(id, f[4] | (f[5] << 8));
    got.frames.emplace_back(f.begin(), f.end());
  };
  // With an empty handler the drops are still counted, which is what the comparison uses.
  d.OnDrop = {};
  for (std::size_t i = 0; i < stream.size(); i += block) {
    d.InputBuf(std::span(stream).subspan(i, std::min(block, stream.size() - i)));
  }
  // Without the flush a frame cut off by the end of the stream would still be waiting for bytes,
  // and neither it nor the good frames caught inside its claimed length would be settled.
  d.Flush();
  got.dropped = d.FramesDropped();
  return got;
}

// Cuts of 0 and of the full size are allowed and hand the decoder one empty block, which must
// change nothing.
Decoded FeedSplit(const Bytes& stream, std::size_t cut) {
  Decoded got;
  HemiBinDecoder d = NewHemiDecoder();
  d.OnBinPack = [&](std::uint16_t, std::span<const std::uint8_t> f) {
    got.frames.emplace_back(f.begin(), f.end());
  };
  d.OnDrop = {};
  d.InputBuf(std::span(stream).first(cut));
  d.InputBuf(std::span(stream).subspan(cut));
  d.Flush();
  got.dropped = d.FramesDropped();
  return got;
}

TEST(HemiFraming, Cases) {
  const Bytes f1 = Frame(1, Data(20, 1));
  const Bytes f2 = Frame(2, Data(3, 2));
  const Bytes f16 = Frame(16, Data(312, 3));
  const Bytes empty = Frame(7, {});
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<Bytes> want;
    std::uint64_t want_dropped;
  };
  // In "truncated then good" the first header still asks for 324 bytes. It has 100 of its own, so
  // it takes in the 15 bytes of f2 and 209 of the next f16 before it fails, and both frames must
  // be found again inside it. The false starts claim more than the 68 bytes of their whole stream
  // or, for the last, 72 bytes where 44 remain, so the flush has to give them up one after
  // another. Garbage and partial syncs do not count as drops.
  const Case kCases[] = {
      {"one frame", f16, {f16}, 0},
      {"length 0", empty, {empty}, 0},
      {"garbage around", Text("xyz\r\n") + f1 + Text("\x00\xff") + f2 + Text("BIN"), {f1, f2}, 0},
      {"stray dollar", Text("$") + f1, {f1}, 0},
      {"sync fragments", Text("$B$BI$BIX") + f2, {f2}, 0},
      {"bad checksum", Frame(5, Data(9, 5), {.bad_sum = true}) + f1, {f1}, 1},
      {"bad trailer", Frame(5, Data(9, 5), {.bad_trailer = true}) + f2, {f2}, 1},
      {"truncated then good", Bytes(f16.begin(), f16.begin() + 100) + f2 + f16, {f2, f16}, 1},
      {"damaged length", Frame(4, Data(10, 4), {.claimed_len = 3000}) + f1 + f2, {f1, f2}, 1},
      {"false starts in a row",
       Frame(4, {}, {.claimed_len = 3000}) + Frame(4, {}, {.claimed_len = 900}) +
           Frame(4, {}, {.claimed_len = 60}) + f1,
       {f1},
       3},
      {"cut short by the end", f1 + Bytes(f16.begin(), f16.begin() + 40), {f1}, 1},
      {"only a sync at the end", f2 + Text("$BI"), {f2}, 0},
      {"garbage only", Text("abc$BXN\r\n"), {}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Decoded want{c.want, c.want_dropped};
    EXPECT_EQ(Feed(c.stream, c.stream.size()), want) << "whole";
    EXPECT_EQ(Feed(c.stream, 1), want) << "byte by byte";
    // Trying each cut position, both ends included, puts the block border inside the sync, header,
    // data, checksum and line end in turn.
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
      ASSERT_EQ(FeedSplit(c.stream, cut), want) << "cut at " << cut;
    }
  }
}

// The checksum at every length class its summing treats apart: short of a word, whole words,
// a tail, and past the lanes' fold; bytes of 0xFF strain the lanes most. A checksum wrong in
// its low or its high byte alone is a bad frame.
TEST(HemiFraming, ChecksumAtEveryLength) {
  struct Case {
    const char* name;
    Bytes data;
  };
  const Case kCases[] = {
      {"1 byte", Bytes(1, 0xFF)},
      {"7 bytes", Bytes(7, 0xFF)},
      {"one word", Bytes(8, 0xFF)},
      {"a word and a byte", Bytes(9, 0xFF)},
      {"message 16 size", Data(312, 3)},
      {"a fold less a byte", Bytes(1023, 0xFF)},
      {"a fold", Bytes(1024, 0xFF)},
      {"a fold and a byte", Bytes(1025, 0xFF)},
      {"two folds and a tail", Data(2053, 9)},
      {"largest frame", Bytes(0xFFFF, 0xFF)},
  };
  // For the largest frame the sum is 65535 * 255 = 0xFEFF01, of which the frame carries 0xFF01, so
  // this row also exercises a sum that overflows 16 bits.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes good = Frame(3, c.data);
    EXPECT_EQ(Feed(good, good.size()), (Decoded{{good}, 0}));
    for (const std::size_t byte : {std::size_t{0}, std::size_t{1}}) {
      Bytes bad = good;
      // The checksum follows the 8 header bytes and the data. Flipping its lowest bit in one byte
      // at a time shows that both bytes are compared. The payload contains no "$", so searching it
      // again finds no further frame and the count stays at one drop.
      bad[8 + c.data.size() + byte] ^= 1;
      EXPECT_EQ(Feed(bad, bad.size()), (Decoded{{}, 1})) << "checksum byte " << byte;
    }
  }
}

// InputByte answers 0 while a frame is being gathered, 1 on the byte that completes it and -1 on a
// byte that makes the decoder give up. In "$B$B" the second "$" breaks the sync and yields -1, yet
// it is kept as a new start, so the "B" after it yields 0 again.
TEST(HemiFraming, ByteResults) {
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<int> want;
  };
  const Bytes empty = Frame(9, {});
  // An empty frame is 12 bytes long: eleven zeros, then the 1 on its LF.
  std::vector<int> empty_results(empty.size(), 0);
  empty_results.back() = 1;
  const Case kCases[] = {
      {"length 0 completes on byte 12", empty, empty_results},
      {"garbage byte", Text("x"), {-1}},
      {"broken sync, retried dollar", Text("$B$B"), {0, 0, -1, 0}},
      {"bad trailer", Frame(3, {}, {.bad_trailer = true}), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HemiBinDecoder d = NewHemiDecoder();
    d.OnDrop = {};
    std::vector<int> got;
    for (auto b : c.stream) got.push_back(d.InputByte(b));
    EXPECT_EQ(got, c.want);
  }
}

TEST(HemiFraming, DroppedFramesAreReported) {
  std::vector<std::string> lines;
  HemiBinDecoder d = NewHemiDecoder();
  d.OnDrop = [&](const std::string& s) { lines.push_back(s); };
  // Each frame has one fault, so each report must name its own cause. Both frames are complete,
  // and their lines must arrive in stream order without a flush.
  const Bytes stream =
      Frame(5, Data(9, 5), {.bad_sum = true}) + Frame(6, Data(2, 5), {.bad_trailer = true});
  d.InputBuf(stream);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "$BIN frame dropped: block 5, length 9, bad checksum",
                       "$BIN frame dropped: block 6, length 2, no CR LF at its end"}));
}

// --- Message 16 ------------------------------------------------------------------------------

constexpr std::uint16_t kP = 1u << 13;
// The shift binds tighter than the OR, so Code(1, 2) is 1 | 32 = 33.
constexpr std::uint16_t Code(unsigned sys, unsigned index) {
  return static_cast<std::uint16_t>(sys | index << 4);
}

// EXPECT_TRUE does not stop the test, so after a failed decode the caller goes on with a default
// record and its own checks fail as well.
HemiBin16Message Decode16(const Bytes& frame) {
  HemiBin16Message m;
  EXPECT_TRUE(m.Decode(frame).has_value());
  return m;
}

TEST(HemiMessage16, ChannelsToEpochSlots) {
  // 20000000 m + 128 m
  const std::uint32_t range = 78125u << 13;
  // The whole part of the range is 78125 * 256 m = 20000000 m. The low half of w2 counts 1/256 m,
  // so 0x8000 = 32768 adds 128 m.
  const std::uint32_t w2 = 0x8000;
  // The system numbers sent differ from the epoch's: 0 to 4 arrive as GPS, GLONASS, Galileo,
  // BeiDou and QZSS and are expected as 1, 2, 3, 6 and 5, while a GPS satellite above 100 moves to
  // system 4 less 100. Channels without a satellite, a known system or a signal are skipped
  // silently. A satellite number that has no place, or one without a wavelength, is reported.
  struct Case {
    const char* name;
    std::uint16_t code;
    std::uint8_t sat;
    int want_sys, want_sat, want_id;  // want_id 0: nothing written
    const char* want_report;          // empty: none
  };
  const Case kCases[] = {
      {"gps 1C", Code(0, 0), 3, 1, 3, 2, ""},
      {"gps 5Q", Code(0, 3), 3, 1, 3, 23, ""},
      {"gps index 4", Code(0, 4), 3, 0, 0, 0, ""},
      {"gps above 100 is sbas", Code(0, 0), 120, 4, 20, 2, ""},
      {"qzss 193 is J01", Code(4, 0), 193, 5, 1, 2, ""},
      {"qzss index 1 has no signal", Code(4, 1), 1, 0, 0, 0, ""},
      {"qzss 1S", Code(4, 4), 2, 5, 2, 30, ""},
      {"glonass P code", Code(1, 0) | kP, 2, 2, 2, 3, ""},
      {"glonass C/A", Code(1, 0), 2, 2, 2, 2, ""},
      {"glonass L2 P", Code(1, 1) | kP, 9, 2, 9, 9, ""},
      {"glonass index 2", Code(1, 2), 9, 0, 0, 0, ""},
      {"glonass slot above 100", Code(1, 1), 105, 2, 5, 8, ""},
      {"galileo 6C", Code(2, 3), 11, 3, 11, 8, ""},
      {"beidou 8P", Code(3, 7), 30, 6, 30, 24, ""},
      {"beidou index 6 has no signal", Code(3, 6), 30, 0, 0, 0, ""},
      {"system value 5", Code(5, 0), 3, 0, 0, 0, ""},
      {"system value 15", Code(15, 0), 3, 0, 0, 0, ""},
      {"no satellite", Code(0, 0), 0, 0, 0, 0, ""},
      {"gps 99 has no place", Code(0, 0), 99, 0, 0, 0,
       "$BIN message 16 channel 0 dropped: satellite 99 (99 as received) of system 1 outside 1-64"},
      {"sbas 65 has no place", Code(0, 0), 165, 0, 0, 0,
       "$BIN message 16 channel 0 dropped: satellite 65 (165 as received) of system 4 outside "
       "1-64"},
      {"glonass 27 has no wavelength", Code(1, 0), 27, 0, 0, 0, "未知的波长[R27][0]"},
      {"glonass 127 has no wavelength", Code(1, 0), 127, 0, 0, 0, "未知的波长[RNN][0]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const HemiBin16Message m = Decode16(Msg16(1.0, 2300, 0, {{c.code, range | c.sat, 300, 0, w2}}));
    GnssXqObsEpoch e;
    // A signal placed in the epoch beforehand acts as a marker: writing a message must add to the
    // epoch and not clear what is already there. No case uses Galileo satellite 40, so the marker
    // cannot collide with an expected result.
    GnssXqObs& other = *e.CheckGetRawObs(kSysGAL, 40);
    other.PsRngV[4] = 7.0;
    std::vector<std::string> reports;
    m.WriteXqObsEx(e, {}, [&](const std::string& s) { reports.push_back(s); });

    int written = 0;
    e.Range([&](std::uint8_t sys, const GnssXqObs& o) {
      o.RangeSignal([&](XqObsSignal& s) {
        if (sys == kSysGAL && o.Satid == 40) return true;
        ++written;
        EXPECT_EQ(sys, c.want_sys);
        EXPECT_EQ(o.Satid, c.want_sat);
        EXPECT_EQ(s.SigId, c.want_id);
        EXPECT_EQ(s.PsV, 20000128.0);
        // The phase bits sent are zero, but the decoder restores the whole cycles from the range,
        // so a written signal still has a phase far from zero.
        EXPECT_NE(s.PhV, 0.0);
        return true;
      });
      return true;
    });
    // Exactly one signal may appear, so a channel stored under a second system, satellite or
    // signal as well would also fail here.
    EXPECT_EQ(written, c.want_id != 0 ? 1 : 0);
    EXPECT_EQ(e.GetRawObs(kSysGAL, 40)->PsRngV[4], 7.0) << "the rest of the epoch untouched";
    EXPECT_EQ(reports.size(), std::string(c.want_report).empty() ? 0u : 1u);
    if (!reports.empty()) {
      EXPECT_EQ(reports[0], c.want_report);
    }
  }
}

TEST(HemiMessage16, ChannelValues) {
  struct Case {
    const char* name;
    std::uint16_t code;
    std::uint32_t w0, w1;
    double want_doppler, want_cnr;
    std::int64_t want_lock_ms;
  };
  // Doppler counts 1/512 Hz from bit 1 of w1, and bit 24 set means positive: 51200 / 512 = 100 Hz.
  // Lock time counts tenths of a second from bit 16 of w0, so 123 gives 12300 ms. Bit 15 adds 25.5
  // s, so the flag with 10 gives 25500 + 1000 = 26500 ms. A count of zero must read as strength
  // 0.0 and not reach a logarithm.
  const Case kCases[] = {
      {"doppler flag set is positive", Code(0, 0), 300, (51200u << 1) | (1u << 24), 100.0,
       44.874212113594744, 0},
      {"doppler flag clear is negative", Code(0, 0), 300, 51200u << 1, -100.0, 44.874212113594744,
       0},
      {"doppler one step", Code(0, 0), 300, 2u | (1u << 24), 0.001953125, 44.874212113594744, 0},
      {"gps L2 count constant", Code(0, 1), 300, 0, -0.0, 45.43074235033532, 0},
      {"gps 2S count constant", Code(0, 2), 300, 0, -0.0, 45.43074235033532, 0},
      {"no count is absent", Code(0, 0), 0, 0, -0.0, 0.0, 0},
      {"lock tenths", Code(0, 0), 300 | (123u << 16), 0, -0.0, 44.874212113594744, 12300},
      {"lock base flag", Code(0, 0), 300 | (1u << 15) | (10u << 16), 0, -0.0, 44.874212113594744,
       26500},
      {"unused bits ignored", Code(0, 0) | (0x1F << 8), 300 | (7u << 12) | (0xFFu << 24), 1u, -0.0,
       44.874212113594744, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const HemiBin16Message m =
        Decode16(Msg16(1.0, 2300, 0, {{c.code, (78125u << 13) | 3, c.w0, c.w1, 0}}));
    GnssXqObsEpoch e;
    m.WriteXqObsEx(e, {}, {});
    const GnssXqObs* o = e.GetRawObs(kSysGPS, 3);
    ASSERT_NE(o, nullptr);
    // Signal ids start at 1 and the epoch's arrays at 0, hence the subtraction.
    const std::size_t slot = m.GetXqObsSigID(0) - 1u;
    EXPECT_EQ(o->Doppler[slot], c.want_doppler);
    EXPECT_NEAR(o->Cnr[slot], c.want_cnr, 1e-12);
    EXPECT_EQ(o->LkT[slot], c.want_lock_ms);
    EXPECT_EQ(o->PsRngV[slot], 20000000.0);
  }
}

// The strength of every 12-bit count comes from tables the build computed; each entry must be
// the double the decoder's own expression gives at run time, or the printed S values drift.
TEST(HemiMessage16, StrengthTablesMatchTheExpressionForEveryCount) {
  struct Case {
    const char* name;
    std::uint16_t code;
    double scale;
  };
  const Case kCases[] = {
      {"gps L1", Code(0, 0), kSnrScaleOther},
      {"gps L2", Code(0, 1), kSnrScaleGpsL2},
      {"gps 2S", Code(0, 2), kSnrScaleGpsL2},
      {"glonass L2", Code(1, 1), kSnrScaleOther},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The fields are set directly, without packing a frame, because the strength depends on
    // nothing but the channel's code and the count in Word0.
    HemiBin16Message m;
    m.ChannelCodes[0] = c.code;
    int mismatches = 0;
    for (std::uint32_t count = 0; count < kSnrCounts; ++count) {
      m.Packets[0].Word0 = count | (0xABu << 16);  // lock bits must not reach the strength
      const double got = m.GetSNR(0);
      const double want = SnrDbHz(c.scale, count);
      // Comparing the bytes demands the identical double, where a tolerance would hide a
      // difference in the last bit. Mismatches are counted to the end, but just the first three
      // are printed.
      if (std::memcmp(&got, &want, sizeof got) != 0 && ++mismatches <= 3) {
        ADD_FAILURE() << "count " << count << ": " << got << " != " << want;
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// Packs a phase (cycles) the way the receiver sends it: modulo 8192, in 1/1024 cycle.
void PackPhase(Chan& ch, double phase) {
  // There are 8192 * 1024 = 2^23 steps, so the value has 23 bits. The final modulo is needed
  // because a phase just below 8192 can round up to 2^23, which must wrap to 0.
  const auto q =
      static_cast<std::uint64_t>(std::llround(std::fmod(phase, 8192.0) * 1024)) % (8192u * 1024u);
  // The top 7 bits go to bits 25-31 of w1, and the low 16 bits to the upper half of w2. The lower
  // half of w2 is kept because it holds the fraction of the range, whereas w1 is overwritten and
  // loses any Doppler set before.
  ch.w1 = static_cast<std::uint32_t>((q >> 16) << 25);
  ch.w2 = (ch.w2 & 0xFFFF) | static_cast<std::uint32_t>((q & 0xFFFF) << 16);
}

TEST(HemiMessage16, PhaseFromRange) {
  struct Case {
    const char* name;
    std::uint16_t code;
    std::uint8_t sat;
    double lambda;
    double offset, want_offset;  // phase minus range in cycles, sent and decoded
  };
  // The phase arrives modulo 8192, so the decoder can only choose the value nearest to range /
  // lambda, within 4096 cycles. A true offset of 4096.5 therefore comes back as 4096.5 - 8192 =
  // -4095.5.
  const double c = 299792458.0;
  const double l1 = c / 1575.42e6;
  // GLONASS slot 5 transmits on frequency number 1, which is 1602 MHz plus one step of 562.5 kHz.
  // Satellite 105 must be reduced to slot 5 before the wavelength is looked up.
  const double g1_slot5 = c / (1.602e9 + 562500.0 * 1);
  const Case kCases[] = {
      {"a little above", Code(0, 0), 3, l1, 100.5, 100.5},
      {"a little below", Code(0, 0), 3, l1, -100.25, -100.25},
      {"just inside above", Code(0, 0), 3, l1, 4095.5, 4095.5},
      {"past half above folds down", Code(0, 0), 3, l1, 4096.5, 4096.5 - 8192},
      {"past half below folds up", Code(0, 0), 3, l1, -4096.5, -4096.5 + 8192},
      {"glonass slot above 100 uses its slot", Code(1, 0), 105, g1_slot5, -33.0, -33.0},
  };
  // The three ranges are whole multiples of 1/256 m, so they survive packing unchanged and can be
  // compared exactly. The last one is 148437 * 256 + 127.99609375, which puts 32767 into the
  // fraction.
  for (const double range : {20000128.0, 21345678.125, 37999999.99609375}) {
    for (const Case& k : kCases) {
      SCOPED_TRACE(testing::Message() << k.name << " range " << range);
      Chan ch{k.code, (static_cast<std::uint32_t>(range / 256) << 13) | k.sat, 300, 0,
              static_cast<std::uint32_t>(std::fmod(range, 256.0) * 256)};
      const double truth = range / k.lambda + k.offset;
      PackPhase(ch, truth);
      const HemiBin16Message m = Decode16(Msg16(1.0, 2300, 0, {ch}));
      ASSERT_EQ(m.GetPsRng(0), range);
      const auto phase = m.GetPhRng(0);
      ASSERT_TRUE(phase.has_value());
      // The tolerance is one step of the phase as sent, 1/1024 cycle. Rounding while packing takes
      // up to half of it.
      EXPECT_NEAR(*phase - range / k.lambda, k.want_offset, 1.0 / 1024);
    }
  }
}

TEST(HemiMessage16, PagesAndLimits) {
  struct Case {
    std::uint32_t page;
    bool end;
  };
  // Bits 16 and up hold the number of pages, and bits 22 and up the page's index from 0; the last
  // page has index + 1 equal to the number. Index 63 with a number of 0 must not match through 64
  // wrapping to 0 in six bits, and the low 16 bits play no part.
  const Case kPages[] = {
      {(3u << 16) | (2u << 22), true},
      {(3u << 16) | (1u << 22), false},
      {1u << 16, true},
      {0, false},
      {(63u << 22), false},
      {(40u << 16) | (39u << 22) | 0xFFFFu, true},
  };
  for (const Case& c : kPages) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(Decode16(Msg16(1.0, 2300, c.page, {})).IsEndPage(), c.end);
  }

  // Decode needs the 8 header bytes and the 312 data bytes, 320 in all. The checksum and line end
  // are not required at this stage, so 320 bytes pass and 319 fail.
  const Bytes frame = Msg16(302400.5, 2345, 0, {});
  HemiBin16Message m;
  m.Week = 77;
  const auto st = m.Decode(std::span(frame).first(319));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text, "$BIN message 16 dropped: 319 bytes, too short to hold it");
  EXPECT_EQ(m.Week, 77) << "a failed decode leaves the record";
  ASSERT_TRUE(m.Decode(std::span(frame).first(320)).has_value());
  EXPECT_EQ(m.Week, 2345);
  EXPECT_EQ(m.TimeOfWeek, 302400.5);
}

TEST(HemiMessage16, EpochTimeAtTheEndOfTheWeek) {
  // A time that rounds to the week's length is the first instant of the next week; a week of 0
  // is unknown and stays so, its time resolved later against a reference.
  struct Case {
    double tow;
    std::uint16_t week;
    std::uint32_t want_tow;
    std::uint32_t want_week;
  };
  // The epoch time is rounded to a tenth of a second. 604799.94 becomes 604799.9, while 604799.95
  // becomes 604800.0, the full length of a week, and so turns into time 0 of week 2301.
  const Case kCases[] = {
      {604799.9, 2300, 604799900, 2300},
      {604799.94, 2300, 604799900, 2300},
      {604799.95, 2300, 0, 2301},
      {604799.999, 2300, 0, 2301},
      {0.0, 2301, 0, 2301},
      {604799.97, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tow);
    std::vector<std::unique_ptr<GnssXqObsEpoch>> got;
    HemiEpochGatherer g;
    g.OnEpoch = [&](std::unique_ptr<GnssXqObsEpoch> e) { got.push_back(std::move(e)); };
    // A page word of 1 << 16 means page 0 of 1, so this single message closes the epoch and
    // OnEpoch has run by the time the call returns.
    g.InputBuf(Msg16(c.tow, c.week, 1u << 16, {}), {});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->TOW, c.want_tow);
    EXPECT_EQ(got[0]->Week, c.want_week);
  }
}

TEST(HemiMessage16, FilterAndOverwrite) {
  const std::uint32_t range = 78125u << 13;
  const HemiBin16Message m = Decode16(
      Msg16(1.0, 2300, 0,
            {{Code(0, 0), range | 3, 300, 0, 0x100},     // G03 1C
             {Code(2, 0), range | 11, 300, 0, 0},        // E11 1X
             {Code(0, 0), range | 3, 300, 0, 0x200}}));  // G03 1C again: the later one wins
  GnssXqObsEpoch e;
  m.WriteXqObsEx(e, [](std::uint8_t sys, std::uint8_t, std::uint8_t) { return sys != kSysGAL; },
                 {});
  // A filtered satellite gets no record at all, so the lookup yields null and not an empty entry.
  EXPECT_EQ(e.GetRawObs(kSysGAL, 11), nullptr);
  ASSERT_NE(e.GetRawObs(kSysGPS, 3), nullptr);
  // 0x200 / 256 = 2 m on top of 20000000 m shows that the second G03 channel replaced the first,
  // which carried 1 m. Index 1 is signal id 2.
  EXPECT_EQ(e.GetRawObs(kSysGPS, 3)->PsRngV[1], 20000002.0);
}

// --- A generated multi-system file against its truth -----------------------------------------

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The values of one "sig" line, in the order the line lists them. The id counts from 1, and the
// lock time is in milliseconds.
struct TruthSig {
  int sys, sat, id;
  double ps, ph, dop, cnr, lock_ms;
};

TEST(HemiGenerated, MultiSystemFileDecodesToItsTruth) {
  const std::string dir = std::string(NRU_TEST_DATA_DIR) + "/hemi_gen/";
  const Bytes stream = ReadFile(dir + "multi.bin");
  std::ifstream truth_in(dir + "multi.truth");
  ASSERT_FALSE(stream.empty());
  ASSERT_TRUE(truth_in);

  std::uint64_t want16 = 0, want_other = 0, want_dropped = 0;
  std::map<std::uint32_t, std::vector<TruthSig>> truth;  // by tow ms
  std::map<std::uint32_t, std::uint32_t> truth_week;
  for (std::string line; std::getline(truth_in, line);) {
    std::istringstream ls(line);
    std::string kind;
    ls >> kind;
    // The time must outlive one turn of the loop, because a "sig" line belongs to the last "epoch"
    // line above it.
    static std::uint32_t tow = 0;
    if (kind == "frames") {
      ls >> want16 >> want_other >> want_dropped;
    } else if (kind == "epoch") {
      std::uint32_t week;
      ls >> week >> tow;
      truth_week[tow] = week;
      // Creates the entry even if no signal line follows, so that an epoch without signals still
      // counts in the comparison.
      truth[tow];
    } else if (kind == "sig") {
      TruthSig s{};
      ls >> s.sys >> s.sat >> s.id >> s.ps >> s.ph >> s.dop >> s.cnr >> s.lock_ms;
      truth[tow].push_back(s);
    }
  }
  ASSERT_FALSE(truth.empty());

  std::map<std::uint32_t, GnssXqObsEpoch> epochs;
  std::map<std::uint32_t, std::uint32_t> weeks;
  std::vector<std::uint32_t> closed;
  std::uint64_t n16 = 0, nother = 0, reports = 0;
  HemiBinDecoder d = NewHemiDecoder();
  d.OnDrop = {};
  d.OnBinPack = [&](std::uint16_t id, std::span<const std::uint8_t> frame) {
    if (id != HemiBin16Message::kBlockId) {
      ++nother;
      return;
    }
    ++n16;
    HemiBin16Message m;
    // A failing ASSERT inside the lambda leaves just the lambda, not the test, so decoding goes on
    // with the next frame.
    ASSERT_TRUE(m.Decode(frame).has_value());
    const auto tow = static_cast<std::uint32_t>(std::llround(m.TimeOfWeek * 1000));
    weeks[tow] = m.Week;
    // The pages of one epoch share their time, so they add to the same map entry. Rounding to
    // whole milliseconds gives them an identical key.
    m.WriteXqObsEx(epochs[tow], {}, [&](const std::string&) { ++reports; });
    if (m.IsEndPage()) closed.push_back(tow);
  };
  // Blocks of 1000 bytes are not a multiple of the 324-byte message 16 frame, so block borders
  // fall inside frames.
  for (std::size_t i = 0; i < stream.size(); i += 1000) {
    d.InputBuf(std::span(stream).subspan(i, std::min<std::size_t>(1000, stream.size() - i)));
  }
  d.Flush();

  EXPECT_EQ(n16, want16);
  EXPECT_EQ(nother, want_other);
  EXPECT_EQ(d.FramesDropped(), want_dropped);
  EXPECT_EQ(reports, 2 * truth.size()) << "one channel without a place, one without a wavelength";
  ASSERT_EQ(epochs.size(), truth.size());
  EXPECT_EQ(closed.size(), truth.size()) << "every epoch ends with its last page";
  for (const auto& [tow, sigs] : truth) {
    SCOPED_TRACE(testing::Message() << "epoch " << tow);
    ASSERT_TRUE(epochs.contains(tow));
    EXPECT_EQ(weeks[tow], truth_week[tow]);
    const GnssXqObsEpoch& e = epochs.at(tow);
    // Counting the signals present catches extra ones, which the loop over the truth below would
    // never look at.
    std::size_t present = 0;
    e.Range([&](std::uint8_t, const GnssXqObs& o) {
      o.RangeSignal([&](XqObsSignal&) { return ++present, true; });
      return true;
    });
    EXPECT_EQ(present, sigs.size());
    for (const TruthSig& s : sigs) {
      SCOPED_TRACE(testing::Message() << s.sys << "/" << s.sat << "/" << s.id);
      const GnssXqObs* o =
          e.GetRawObs(static_cast<std::uint8_t>(s.sys), static_cast<std::uint8_t>(s.sat));
      ASSERT_NE(o, nullptr);
      const std::size_t k = s.id - 1u;
      EXPECT_EQ(o->PsRngV[k], s.ps);
      EXPECT_NEAR(o->PhRngV[k], s.ph, 1e-6);
      EXPECT_EQ(o->Doppler[k], s.dop);
      EXPECT_NEAR(o->Cnr[k], s.cnr, 1e-9);
      EXPECT_NEAR(static_cast<double>(o->LkT[k]), s.lock_ms, 1.0);
    }
  }
}

}  // namespace
}  // namespace gnss
