#include "ntrip/data_center.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "support/log_folder.h"

namespace ntrip {
namespace {

using foundation::SuperValue;
using std::chrono::milliseconds;

struct Rig {
  Rig() {
    dc.ConfigClock([this] { return now; });
    dc.SetTraceOutFunc([this](const NtripSvrDC::TraceFill& fill) {
      SuperValue v = foundation::NewSVObject();
      fill(v);
      traces.push_back(v);
    });
  }
  void Advance(milliseconds d) { now = now.Add(d); }
  std::vector<std::uint8_t> Recv(DCNtripSvrPojo& p, const DCSender& s, std::string_view bytes) {
    return p.OnRecvBuf(s, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  std::vector<std::int64_t> TraceTypes() const {
    std::vector<std::int64_t> out;
    for (const auto& t : traces) out.push_back(t.AsInt64("type", -1));
    return out;
  }

  foundation::Time now = foundation::Time::FromUnix(1'700'000'000, 0, foundation::Zone::Local());
  NtripSvrDC dc;
  std::vector<SuperValue> traces;
};

DCSender Sender(const char* name) {
  return {.id = std::make_shared<std::string>(name), .conn = {}, .text = name};
}

TEST(DataCenterTest, RecordsAreMadeOnceAndStartUnconnected) {
  NtripSvrDC dc;
  auto a = dc.CheckGetPojo("MP1");
  EXPECT_EQ(a, dc.CheckGetPojo("MP1"));
  EXPECT_EQ(dc.FindPojo("MP2"), nullptr);
  EXPECT_FALSE(a->Sender().has_value());
  EXPECT_EQ(a->GetDelaySecs(), -1);
  EXPECT_EQ(a->BuildSourceTableText(),
            "STR;MP1;MP1;UNKOWN;UNKOWN;0;UNKOWN;misc;CHN;0;0;1;1;;none;B;N;0;;;\r\n");
}

TEST(DataCenterTest, GapsOfThreeSecondsOrMoreAreIncidents) {
  struct Case {
    milliseconds gap;
    std::string warning;  // "" for none
  };
  const std::vector<Case> cases = {{milliseconds(2900), ""}, {milliseconds(3000), ":3.00(s)"},
                                   {milliseconds(3500), ":3.50(s)"}};
  for (const auto& c : cases) {
    Rig rig;
    auto p = rig.dc.CheckGetPojo("MP1");
    const DCSender s = Sender("a");
    p->NotifyConnect(s);
    rig.Recv(*p, s, "first");
    EXPECT_TRUE(rig.dc.WarningList().empty()) << "the very first block is never an incident";
    rig.traces.clear();
    rig.Advance(c.gap);
    rig.Recv(*p, s, "second");
    const std::string list = rig.dc.WarningList();
    if (c.warning.empty()) {
      EXPECT_TRUE(list.empty()) << list;
      EXPECT_TRUE(rig.traces.empty());
    } else {
      EXPECT_TRUE(list.starts_with("1 [MP1][")) << list;
      EXPECT_TRUE(list.ends_with(c.warning + "\r\n")) << list;
      EXPECT_EQ(rig.TraceTypes(), std::vector<std::int64_t>{3});
    }
  }
}

TEST(DataCenterTest, FirstBlockAfterReconnectSaysConnectionMade) {
  Rig rig;
  auto p = rig.dc.CheckGetPojo("MP1");
  const DCSender s = Sender("a");
  p->NotifyConnect(s);
  rig.Recv(*p, s, "x");
  p->NotifyDisonnect(s, "gone");
  rig.Advance(milliseconds(10'000));
  p->NotifyConnect(s);
  rig.traces.clear();
  rig.Recv(*p, s, "y");
  EXPECT_TRUE(rig.dc.WarningList().ends_with(":10.00(s), 建立连接\r\n")) << rig.dc.WarningList();
  EXPECT_EQ(rig.TraceTypes(), (std::vector<std::int64_t>{3, 5}));
  EXPECT_EQ(rig.traces[1].AsDouble("dis-secs", 0), 10.0);
}

TEST(DataCenterTest, NewSenderPushesTheOldOneOut) {
  Rig rig;
  auto p = rig.dc.CheckGetPojo("MP1");
  const DCSender a = Sender("a"), b = Sender("b");
  p->NotifyConnect(a);
  p->NotifyConnect(b);
  EXPECT_EQ(p->ConnN(), 2);
  EXPECT_EQ(p->DisInfo(), "新的连接进入");
  EXPECT_TRUE(rig.dc.WarningList().ends_with("挤下线\r\n")) << rig.dc.WarningList();
  // The pushed-out sender closing later does not end its successor's session.
  p->NotifyDisonnect(a, "late close");
  EXPECT_TRUE(p->Connected());
  EXPECT_EQ(p->Sender()->id, b.id);
}

TEST(DataCenterTest, WarningListIsNewestFirst) {
  NtripSvrDC dc;
  dc.PushWarning("one");
  dc.PushWarning("two");
  dc.PushWarning("three");
  EXPECT_EQ(dc.WarningList(), "1 three\r\n2 two\r\n3 one\r\n");
}

// A warning quotes a mount point, which a peer makes as long as a request head allows: the list
// keeps the newest warnings within a byte bound as well as a count.
TEST(DataCenterTest, WarningListIsBoundedInBytes) {
  NtripSvrDC dc;
  const std::string big(16 << 10, 'm');
  constexpr int kPushed = 400;  // 6.4 MiB in all
  for (int i = 0; i < kPushed; ++i) dc.PushWarning(std::to_string(i) + big);
  const std::string list = dc.WarningList();
  std::size_t kept = 0, bytes = 0;
  for (std::size_t at = 0, end; (end = list.find("\r\n", at)) != std::string::npos; at = end + 2) {
    const std::string line = list.substr(at, end - at);
    const std::string number = std::to_string(kept + 1) + " ";
    const std::string warning = line.substr(number.size());
    ASSERT_TRUE(line.starts_with(number)) << line.substr(0, 20);
    EXPECT_EQ(warning, std::to_string(kPushed - 1 - kept) + big);  // the newest, in order
    bytes += warning.size();
    ++kept;
  }
  EXPECT_GE(kept, 1u);
  EXPECT_LT(kept, static_cast<std::size_t>(kPushed));
  EXPECT_LE(bytes, NtripSvrDC::kWarningMaxBytes);
  EXPECT_GT(bytes + big.size() + 4, NtripSvrDC::kWarningMaxBytes);  // no more dropped than due
}

// The warning list is a plain text page, one warning a line: a mount point or sender text a peer
// chose shows there as a log line shows it, so it cannot add a line or drive a terminal.
TEST(DataCenterTest, WarningsShowPeerTextAsOneLineEach) {
  const auto hostile = test_support::HostileTexts();
  Rig rig;
  for (const auto& h : hostile) {
    auto p = rig.dc.CheckGetPojo(h.raw);
    const DCSender a = Sender("a");
    const DCSender b{.id = std::make_shared<std::string>("b"), .conn = {}, .text = h.raw};
    p->NotifyConnect(a);
    p->NotifyConnect(b);
  }
  const std::string list = rig.dc.WarningList();
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = list.find("\r\n", at)) != std::string::npos; at = end + 2) {
    lines.push_back(list.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), hostile.size()) << list.substr(0, 300);
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    const auto& h = hostile[hostile.size() - 1 - i];  // newest first
    SCOPED_TRACE(h.name);
    EXPECT_EQ(test_support::LogFileFault("[" + lines[i] + "\r\n"), "");
    EXPECT_TRUE(lines[i].starts_with(std::to_string(i + 1) + " ["));
    EXPECT_NE(lines[i].find("][" + h.shown.substr(0, 200)), std::string::npos)
        << lines[i].substr(0, 200);
  }
}

TEST(DataCenterTest, HeartbeatNeedsTheGateMember) {
  NtripSvrDC dc;
  auto p = dc.CheckGetPojo("MP1");
  ASSERT_TRUE(p->ReloadConf(foundation::NewSVObjectFromBufIfErrThenNew(R"({"heartIntervalSec":30})")));
  EXPECT_EQ(p->SendHeartInterval().count(), 0);
  ASSERT_TRUE(p->ReloadConf(
      foundation::NewSVObjectFromBufIfErrThenNew(R"({"heartInterval":0,"heartIntervalSec":30})")));
  EXPECT_EQ(p->SendHeartInterval(), std::chrono::seconds(30));
}

TEST(DataCenterTest, PositionsKeepTheHigherLevel) {
  NtripSvrDC dc;
  auto p = dc.CheckGetPojo("MP1");
  EXPECT_TRUE(p->UpdatePosiXyz(2, 1, 2, 3));
  EXPECT_FALSE(p->UpdatePosiXyz(1, 4, 5, 6));
  EXPECT_FALSE(p->UpdatePosiXyz(2, 0, 5, 6));
  EXPECT_TRUE(p->UpdatePosiXyz(2, 7, 8, 9));
  SuperValue v = foundation::NewSVObject();
  p->OnHttpStatus(v);
  EXPECT_EQ(v.StringByName("xyz", ""), "7.0000 8.0000 9.0000 (2)");
}

// The owner's 10 s tick, run by hand over the record's clock: a status record when the interval
// has passed, while the mount point is connected or had data less than 300 s ago.
TEST(DataCenterTest, StatusRecordsFollowTheIntervalWhileTheMountPointIsActive) {
  Rig rig;
  auto p = rig.dc.CheckGetPojo("MP1");
  p->ConfigStatusInterval(std::chrono::seconds(30));
  rig.dc.Tick();
  EXPECT_TRUE(rig.traces.empty()) << "a mount point that never had a sender is not reported";

  const DCSender s = Sender("a");
  p->SetSessionID("sess-1");
  p->NotifyConnect(s);
  rig.Recv(*p, s, "abc");
  p->OnSendBuf(7);
  rig.traces.clear();
  // Ticks at 0, 10, 20, 30 and 40 s: more than 30 s must have passed, so 0 and 40 report.
  std::vector<std::int64_t> reported_at;
  for (int t = 0; t <= 40; t += 10) {
    const std::size_t before = rig.traces.size();
    rig.dc.Tick();
    if (rig.traces.size() > before) reported_at.push_back(t);
    rig.Advance(milliseconds(10'000));
  }
  EXPECT_EQ(reported_at, (std::vector<std::int64_t>{0, 40}));
  ASSERT_FALSE(rig.traces.empty());
  const SuperValue& on = rig.traces.front();
  EXPECT_EQ(on.AsInt64("type", -1), 3);
  EXPECT_EQ(on.StringByName("mp", ""), "MP1");
  EXPECT_EQ(on.AsInt64("connected-flag", -1), 1);
  EXPECT_EQ(on.StringByName("sessionid", ""), "sess-1");
  EXPECT_EQ(on.AsInt64("recvbytes", -1), 3);
  EXPECT_EQ(on.AsInt64("sendbytes", -1), 7);
  EXPECT_EQ(on.AsInt64("offline", -1), 0);
  EXPECT_FALSE(on.Exists("last-dis-info"));

  // Gone at 50 s, its last block at 0 s: reported as offline until that block is 300 s old.
  p->NotifyDisonnect(s, "gone");
  rig.traces.clear();
  rig.Advance(milliseconds(30'000));  // 80 s
  rig.dc.Tick();
  ASSERT_EQ(rig.traces.size(), 1u);
  EXPECT_EQ(rig.traces[0].AsInt64("connected-flag", -1), 0);
  EXPECT_EQ(rig.traces[0].StringByName("last-dis-info", ""), "gone");
  EXPECT_FALSE(rig.traces[0].Exists("offline"));
  rig.Advance(milliseconds(219'000));  // 299 s
  rig.dc.Tick();
  EXPECT_EQ(rig.traces.size(), 2u);
  rig.Advance(milliseconds(31'000));  // 330 s
  rig.dc.Tick();
  EXPECT_EQ(rig.traces.size(), 2u) << "no record once the mount point is idle";

  // No interval, no status records.
  p->ConfigStatusInterval(std::chrono::seconds(0));
  p->NotifyConnect(s);
  rig.traces.clear();
  rig.Advance(milliseconds(100'000));
  rig.dc.Tick();
  EXPECT_TRUE(rig.traces.empty());
}

// A fresh 2048-bit key as the configuration carries it: Base64 of its PKCS #1 form.
struct TestKey {
  TestKey() : key(EVP_RSA_gen(2048), &EVP_PKEY_free) {
    unsigned char* der = nullptr;
    const int n = i2d_PrivateKey(key.get(), &der);
    base64.resize(static_cast<std::size_t>(4 * ((n + 2) / 3) + 1));
    base64.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der, n)));
    OPENSSL_free(der);
  }
  std::string Encrypt(std::string_view plain) const {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY_encrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    std::size_t n = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
    EVP_PKEY_encrypt(ctx.get(), nullptr, &n, in, plain.size());
    std::string out(n, '\0');
    EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, in, plain.size());
    out.resize(n);
    return out;
  }
  // A block whose padding has no end marker: no private key opens it. Spoiling a byte of a good
  // cipher text does not do: the byte may already hold the spoiling value, or the spoilt block may
  // open by chance as well-formed padding.
  std::string Undecryptable() const {
    std::string padded = std::string("\x00\x02", 2) + std::string(254, '\x01');
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY_encrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING);
    std::size_t n = 256;
    std::string out(n, '\0');
    EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                     reinterpret_cast<const unsigned char*>(padded.data()), padded.size());
    out.resize(n);
    return out;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key;
  std::string base64;
};

TEST(DataCenterTest, RsaUploadsAreDecryptedBlockByBlock) {
  const TestKey key;
  Rig rig;
  auto p = rig.dc.CheckGetPojo("MP1");
  SuperValue conf = foundation::NewSVObject();
  conf.SetKeyString("RSA_PrivateKey", key.base64);
  ASSERT_TRUE(p->ReloadConf(conf));
  const std::string c1 = key.Encrypt("block one"), c2 = key.Encrypt("block two");
  ASSERT_EQ(c1.size(), 256u);
  const std::string both = c1 + c2;
  const DCSender s = Sender("a");
  p->NotifyConnect(s);
  auto text = [](const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); };
  EXPECT_EQ(text(rig.Recv(*p, s, std::string_view(both).substr(0, 300))), "block one");
  EXPECT_EQ(text(rig.Recv(*p, s, std::string_view(both).substr(300))), "block two");
  EXPECT_EQ(text(rig.Recv(*p, s, c1)), "block one");
  // A block that does not decrypt is dropped and the stream goes on.
  const std::string bad = key.Undecryptable();
  ASSERT_EQ(bad.size(), 256u);
  EXPECT_EQ(text(rig.Recv(*p, s, bad + c2)), "block two");
  // A key text that does not read is refused and the key stays.
  conf.SetKeyString("RSA_PrivateKey", "not a key");
  EXPECT_FALSE(p->ReloadConf(conf));
  EXPECT_EQ(text(rig.Recv(*p, s, c1)), "block one");
}

}  // namespace
}  // namespace ntrip
