/*
 * Drives the relay plug-in with hand-packed RTCM frames and compares its output byte for byte.
 * Packer and the frame builders make both the input and the expected bytes, so the relay's codecs
 * never judge themselves. The RelayTest cases mostly call convertBuf directly with a session and a
 * clock the test sets; one case puts a running relay between real sockets and a plain caster,
 * where each step must wait for the one before. The last test, outside the fixture, races a
 * release against the relay's start, with each call that might block run on a thread of its own.
 */
#include "ntrip/proxy_tcp_ntrip.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/bytes.h"
#include "ntrip/plg_ntrip_caster.h"
#include "proxy_peer.h"
#include "support/collector.h"
#include "support/eventually.h"
#include "support/listen_port.h"
#include "support/sanitizer.h"
#include "support/temp_dir.h"

namespace ntrip {
namespace {

using test_support::Eventually;
using test_support::Collector;
using testing::LogLines;
using Bytes = std::vector<std::uint8_t>;

// Frames packed field by field here, never by the codecs under test.
class Packer {
 public:
  // Appends v at the current bit position, growing the buffer to whole bytes first. Two 12-bit
  // fields take (0+12+7)/8 = 2 bytes, then (12+12+7)/8 = 3, the second starting in the middle of a
  // byte. New bytes are zero, so bits left over at the end are zero padding.
  Packer& U(int bits, std::uint64_t v) {
    const std::size_t need = (pos_ + static_cast<std::size_t>(bits) + 7) / 8;
    if (bytes_.size() < need) bytes_.resize(need, 0);
    foundation::SetBitU64(bytes_, pos_, static_cast<std::size_t>(bits), v);
    pos_ += static_cast<std::size_t>(bits);
    return *this;
  }
  // The length goes in front as one byte, so a text must stay below 256 bytes.
  Packer& Text(std::string_view t) {
    U(8, t.size());
    for (unsigned char c : t) U(8, c);
    return *this;
  }
  // Wraps the body in the RTCM 3 envelope: 0xD3, a length of two bytes, high byte first, the body,
  // then a 24-bit checksum. The length field has only 10 bits, so a body must not exceed 1023
  // bytes.
  Bytes Frame() const {
    Bytes f{0xD3, static_cast<std::uint8_t>(bytes_.size() >> 8),
            static_cast<std::uint8_t>(bytes_.size() & 0xFF)};
    f.insert(f.end(), bytes_.begin(), bytes_.end());
    // Taken over the header as well as the body, and before the checksum's own bytes are appended.
    const std::uint32_t crc = foundation::CRC24QBuf(f);
    f.push_back(static_cast<std::uint8_t>(crc >> 16));
    f.push_back(static_cast<std::uint8_t>(crc >> 8));
    f.push_back(static_cast<std::uint8_t>(crc));
    return f;
  }

 private:
  Bytes bytes_;
  std::size_t pos_ = 0;
};

Bytes Station1005() {
  Packer p;
  p.U(12, 1005).U(12, 7).U(6, 0).U(1, 1).U(1, 0).U(1, 0).U(1, 0);
  // The coordinate is negative; the mask keeps the low 38 bits of its two's complement, the width
  // of the field.
  p.U(38, static_cast<std::uint64_t>(-22677491234LL) & ((1ULL << 38) - 1)).U(1, 0).U(1, 0);
  p.U(38, 50091541234LL).U(2, 0).U(38, 32212901234LL);
  return p.Frame();
}

// Only the three receiver texts vary, as they are what the relay can replace; the antenna texts
// are fixed and must come through unchanged.
Bytes Descriptor1033(std::string_view rx_type, std::string_view rx_fw, std::string_view rx_sn) {
  Packer p;
  p.U(12, 1033).U(12, 7).Text("ANT-X").U(8, 0).Text("A1").Text(rx_type).Text(rx_fw).Text(rx_sn);
  return p.Frame();
}

// A GPS MSM4 with two satellites on one signal; reserved is the header's 7 spare bits.
Bytes Msm4(std::uint32_t epoch_ms, std::uint8_t reserved) {
  Packer p;
  p.U(12, 1074).U(12, 7).U(30, epoch_ms).U(1, 0).U(3, 0).U(7, reserved).U(2, 0).U(2, 0);
  p.U(1, 0).U(3, 0);
  // Masks count from the most significant bit: satellites 3 and 10, then signal 2. The two single
  // bits after them are the cell mask, one for each satellite and signal pair, so each later field
  // comes twice.
  p.U(64, (1ULL << (64 - 3)) | (1ULL << (64 - 10))).U(32, 1U << (32 - 2)).U(1, 1).U(1, 1);
  p.U(8, 70).U(8, 75).U(10, 300).U(10, 700);            // rough ranges, ms and 1/1024 ms
  p.U(15, 1000).U(15, 2000).U(22, 30000).U(22, 40000);  // fine pseudorange and phase range
  p.U(4, 15).U(4, 15).U(1, 0).U(1, 0).U(6, 45).U(6, 40);
  return p.Frame();
}

// A frame that is only its message number and some filler: dropped by number alone.
Bytes Other(int msg) {
  Packer p;
  p.U(12, static_cast<std::uint64_t>(msg)).U(28, 0x1234567);
  return p.Frame();
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string Str(const Bytes& b) { return {b.begin(), b.end()}; }
// A null block, meaning no output, compares as empty bytes.
Bytes Of(const net::TcpBlock& b) { return b ? *b : Bytes{}; }

// What a caster sends each second.
Bytes Second(std::uint32_t epoch_ms) {
  // Of these six frames only 1005, 1033 and 1074 are expected after conversion. The spare bits
  // 0x55 come back as 0 from a re-encoded MSM4, which tells it from one passed through untouched.
  return Cat({Station1005(), Other(1006), Descriptor1033("CASTER RX", "1.0", "SN1"),
              Msm4(epoch_ms, 0x55), Other(1077), Other(1019)});
}

class RelayTest : public ::testing::Test {
 protected:
  // The clock lambda holds its own share of secs, so a test moves the relay's time by writing to
  // *secs, and the value lives as long as the clock does.
  void SetUp() override {
    relay = std::make_shared<ProjProxyTcpNtripPlugin>();
    relay->SetPlugID("relay-test");
    relay->ConfigClock([secs = secs] {
      return foundation::Time::FromCivil(2024, 3, 1, 0, 0, 0, 0, foundation::Zone::UTC())
          .Add(std::chrono::seconds(*secs));
    });
  }
  // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
  void Configure(const std::string& json) {
    ASSERT_TRUE(relay->ReloadConf(*foundation::NewSVFromBuf(json)));
  }
  std::shared_ptr<int> secs = std::make_shared<int>(0);
  std::shared_ptr<ProjProxyTcpNtripPlugin> relay;
};

TEST_F(RelayTest, StationMessagesAtMostEveryFiveSecondsAndMsm4ReEncoded) {
  Configure("{}");
  // One session serves the whole loop, because the time of the last station message is kept per
  // session: a new one would send them again at once.
  ProjProxyTcpNtripSession s(1);
  for (int k = 0; k <= 12; ++k) {
    SCOPED_TRACE(k);
    *secs = k;
    const std::uint32_t t = 1000u * static_cast<std::uint32_t>(k);
    // Strictly more than 5 s: seconds 0, 6 and 12.
    const Bytes want =
        k % 6 == 0 ? Cat({Station1005(), Descriptor1033("CASTER RX", "1.0", "SN1"), Msm4(t, 0)})
                   : Msm4(t, 0);
    const auto block = net::MakeTcpBlock(Second(t));
    EXPECT_EQ(Of(relay->convertBuf(s, block)), want);
  }
}

// Tries every cut position in a second's data. How the output is split between the two calls is
// left open; only the joined result must match.
TEST_F(RelayTest, PartialFramesWaitForTheNextBlock) {
  Configure("{}");
  const Bytes whole = Second(5000);
  const Bytes want = Cat({Station1005(), Descriptor1033("CASTER RX", "1.0", "SN1"), Msm4(5000, 0)});
  for (std::size_t cut = 1; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    ProjProxyTcpNtripSession s(1);
    const Bytes a = Of(relay->convertBuf(
        s,
        net::MakeTcpBlock(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)))));
    const Bytes b = Of(relay->convertBuf(
        s,
        net::MakeTcpBlock(Bytes(whole.begin() + static_cast<std::ptrdiff_t>(cut), whole.end()))));
    // The first frame is 3 + 19 + 3 = 25 bytes, so after cuts 1 to 24 no frame is complete and
    // nothing may come out.
    if (cut < Station1005().size()) {
      EXPECT_TRUE(a.empty());
    }
    EXPECT_EQ(Cat({a, b}), want);
  }
}

TEST_F(RelayTest, DescriptorTextsReplacedUnlessNull) {
  const std::string forty(40, 'R');
  struct Case {
    const char* name;
    std::string conf;
    Bytes want;
  };
  // The order matters: the cases reconfigure one relay, and a key left out keeps its earlier
  // value. The third therefore still expects the 31-byte type set by the second.
  const Case cases[] = {
      {"all <NULL> keep the caster's", R"({"msg1033-ReceiverTypeDescriptor":"<NULL>"})",
       Descriptor1033("CASTER RX", "1.0", "SN1")},
      {"long type cut to 31 bytes", R"({"msg1033-ReceiverTypeDescriptor":")" + forty + "\"}",
       Descriptor1033(forty.substr(0, 31), "1.0", "SN1")},
      {"firmware and serial",
       R"({"msg1033-ReceiverFirmwareVersion":"9.9","msg1033-ReceiverSerialNumber":"S/N"})",
       Descriptor1033(forty.substr(0, 31), "9.9", "S/N")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.conf);
    ProjProxyTcpNtripSession s(1);
    EXPECT_EQ(
        Of(relay->convertBuf(s, net::MakeTcpBlock(Descriptor1033("CASTER RX", "1.0", "SN1")))),
        c.want);
  }
}

TEST_F(RelayTest, DamagedFramesAreDroppedWithAWarning) {
  Configure("{}");
  Bytes bad_crc = Station1005();
  bad_crc.back() ^= 0xFF;
  Packer short_msm;
  // Only 54 bits, padded to 7 bytes, under a correct checksum: the frame passes the envelope check
  // and fails in the MSM4 decoder instead.
  short_msm.U(12, 1074).U(12, 7).U(30, 0);
  struct Case {
    const char* name;
    Bytes bytes;
    const char* warning;
  };
  const Case cases[] = {
      {"checksum", bad_crc, "差分数据异常:"},
      {"MSM4 body missing", short_msm.Frame(), "解码出现异常:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so one case's warning can't satisfy the next.
    LogLines log;
    ProjProxyTcpNtripSession s(1);
    // The next good frame still passes: the decoder resynchronises.
    EXPECT_EQ(Of(relay->convertBuf(s, net::MakeTcpBlock(Cat({c.bytes, Msm4(0, 1)})))), Msm4(0, 0));
    EXPECT_TRUE(log.AnyContains(c.warning));
  }
}

// The relay in front of our plain caster: a converted rover, an unconverted rover beside a
// direct one, a recording under a sanitised name, masked hex logs, and release.
TEST_F(RelayTest, InFrontOfThePlainCaster) {
  LogLines log;
  auto caster = std::make_shared<PlgNtripCaster>();
  caster->SetPlugID("relay-test-caster");
  ASSERT_TRUE(caster->ReloadConf(*foundation::NewSVFromBuf(R"({"addr":"127.0.0.1:0"})")));
  // Port 0 lets the system pick a port, so the address is known only once the caster listens.
  ASSERT_TRUE(Eventually([&] { return !caster->ListenAddr().empty(); }));
  const std::string caster_addr = caster->ListenAddr();
  const auto port_of = [](const std::string& a) {
    return test_support::PortOf(a);
  };
  Collector upload(port_of(caster_addr));
  EXPECT_TRUE(upload.Write("SOURCE pw /MP\r\nSource-Agent: NTRIP test\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return upload.Got() == kIcyOk; }));

  const test_support::TempDir tmp("relay");
  const auto& dir = tmp.path();
  Configure(foundation::Sprintf(
      R"({"frontend":"127.0.0.1:0","backend":%q,"users_convert":"*","logflag":1,)"
      R"("trace_users":"../bob;","backend_save_fmt":%q})",
      caster_addr, (dir / "$user$-$ip$-$id$.rtcm3").string()));
  ASSERT_TRUE(Eventually([&] { return !relay->ListenAddr().empty(); }));
  const std::uint16_t relay_port = port_of(relay->ListenAddr());
  // The line names the configured address with port 0, not the port that was picked.
  EXPECT_TRUE(Eventually([&] { return log.Has("[127.0.0.1:0]侦听成功!"); }));

  const auto send_seconds = [&](int from, int to) {
    for (int k = from; k < to; ++k)
      EXPECT_TRUE(upload.Write(Str(Second(1000u * static_cast<std::uint32_t>(k)))));
  };
  {  // Every user is converted: the reply unchanged, then one 1005 and one 1033 (the clock
     // stands still) and every MSM4 re-encoded; nothing else.
    Collector anon(relay_port);
    EXPECT_TRUE(anon.Write("GET /MP HTTP/1.0\r\nUser-Agent: NTRIP test\r\n\r\n"));
    ASSERT_TRUE(Eventually([&] { return anon.Got() == kIcyOk; }));
    send_seconds(0, 3);
    const std::string want =
        std::string(kIcyOk) + Str(Cat({Station1005(), Descriptor1033("CASTER RX", "1.0", "SN1"),
                                       Msm4(0, 0), Msm4(1000, 0), Msm4(2000, 0)}));
    EXPECT_TRUE(Eventually([&] { return anon.Got().size() >= want.size(); }));
    EXPECT_EQ(anon.Got(), want);
  }

  // Changes only who is converted. The listener, backend, traced user and recording pattern stay
  // as configured above, and bob, not being alice, gets the raw stream.
  Configure(R"({"users_convert":"alice;"})");
  Collector bob(relay_port), direct(port_of(caster_addr));
  EXPECT_TRUE(bob.Write(
      "GET /MP HTTP/1.0\r\nUser-Agent: NTRIP test\r\nAuthorization: Basic Li4vYm9iOnB3\r\n\r\n"));
  EXPECT_TRUE(direct.Write("GET /MP HTTP/1.0\r\nUser-Agent: NTRIP test\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return bob.Got() == kIcyOk && direct.Got() == kIcyOk; }));
  send_seconds(3, 6);
  std::string uploaded;
  for (int k = 3; k < 6; ++k) uploaded += Str(Second(1000u * static_cast<std::uint32_t>(k)));
  // Waits by size and compares afterwards, so a mismatch shows the bytes themselves rather than a
  // bare timeout.
  ASSERT_TRUE(Eventually([&] { return bob.Got().size() >= kIcyOk.size() + uploaded.size(); }));
  ASSERT_TRUE(Eventually([&] { return direct.Got().size() >= kIcyOk.size() + uploaded.size(); }));
  EXPECT_EQ(bob.Got(), std::string(kIcyOk) + uploaded);
  EXPECT_EQ(bob.Got(), direct.Got());

  // The hex log shows both directions but never the credential.
  EXPECT_TRUE(log.AnyContains("]->[127.0.0.1:"));
  EXPECT_TRUE(log.AnyContains("]<-[127.0.0.1:"));
  // The two checks above prove that hex logging is on; without them this one would also pass on an
  // empty log.
  EXPECT_FALSE(log.AnyContains(testing::Hex("Li4vYm9iOnB3")));

  // Release ends the relayed connection and the listener; the recording is then complete,
  // inside its folder, under the sanitised user name.
  ASSERT_TRUE(relay->OnObjectNotify({}, runtime::kNotifyRelease, {}));
  EXPECT_TRUE(Eventually([&] { return bob.Closed(); }));
  EXPECT_TRUE(Eventually([&] { return !testing::Accepts(relay_port); }));
  // Both dots and the slash of ../bob appear as underscores, which keeps the file in this folder.
  // With no matching file the result is empty, and the wait below tries again.
  const auto recorded = [&] {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("___bob-127.0.0.1-") && name.ends_with(".rtcm3")) {
        std::ifstream is(e.path(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(is)), {});
      }
    }
    return std::string();
  };
  // Epoch 5000 belongs to the last second sent, so finding it shows the recording reaches that
  // far.
  EXPECT_TRUE(
      Eventually([&] { return recorded().find(Str(Msm4(5000, 0x55))) != std::string::npos; }));
  ASSERT_TRUE(caster->OnObjectNotify({}, runtime::kNotifyRelease, {}));
}

// Whether fn returns within the limit. A call that never returns is left behind on its own
// thread, so the test fails instead of hanging.
bool ReturnsWithin(std::function<void()> fn, std::chrono::milliseconds limit) {
  // Shared with the thread, since a late call still has to set the promise after this function has
  // returned. For the same reason fn must own what it uses, not refer to the caller's locals.
  auto done = std::make_shared<std::promise<void>>();
  auto returned = done->get_future();
  std::thread([fn = std::move(fn), done] {
    fn();
    done->set_value();
  }).detach();
  return returned.wait_for(limit) == std::future_status::ready;
}

// A release that comes right after the first configuration wins over the relay's start: the
// relay never listens afterwards, and neither the release nor the plug-in's end waits for it.
TEST(RelayRelease, RightAfterLoadReturnsWithinASecondEveryRound) {
  const auto limit = std::chrono::milliseconds(test_support::kUnderSlowingSanitizer ? 3000 : 1000);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto relay = std::make_shared<ProjProxyTcpNtripPlugin>();
    relay->SetPlugID("relay-release");
    ASSERT_TRUE(relay->ReloadConf(*foundation::NewSVFromBuf(
        R"({"frontend":"127.0.0.1:0","backend":"127.0.0.1:1"})")));
    ASSERT_TRUE(ReturnsWithin(
        [relay] { (void)relay->OnObjectNotify({}, runtime::kNotifyRelease, {}); }, limit))
        << "the release waits for the relay it came before";
    EXPECT_TRUE(Eventually([&] { return relay->ListenAddr().empty(); })) << "it listens on";
    // Moving hands over the test's own reference, so it is dropped on the timed thread and not at
    // the end of the round.
    ASSERT_TRUE(ReturnsWithin([relay = std::move(relay)]() mutable { relay.reset(); }, limit))
        << "the plug-in's end waits for the relay";
  }
}

}  // namespace
}  // namespace ntrip
