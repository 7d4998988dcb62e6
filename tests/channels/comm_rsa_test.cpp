/*
 * Checks the RSA wrapping channels against the openssl command, so that a mistake shared by both
 * wrappers cannot hide in a round trip. The fixture makes a fresh key pair, and Make builds a
 * wrapper from a command line, then swaps its inner channel for a FakeComm. Tests push bytes in
 * through Send or the fake's Receive and compare what comes out at the fake's sends or a Recorder.
 * The flag in the command line picks the direction that is converted. Later tests cover error
 * texts, key secrecy, and wrappers built bare and configured afterwards.
 */
#include "channels/comm_rsa.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "channels/comm_factory.h"
#include "comm_test_support.h"
#include "foundation/files.h"
#include "foundation/rsa_keys.h"
#include "foundation/url_escape.h"
#include "support/temp_dir.h"
#include "support/written_lines.h"

namespace channels {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::FakeComm;
using test_support::WrittenLines;
using testing::Recorder;

constexpr const char* kOpenssl = "/usr/bin/openssl";

// Gives printable bytes from '!' (33) to 'z' (122), repeating after 90. A shorter result is a
// prefix of a longer one, which the tests use to cut expected pieces. Blocks starting at 0, 117
// and 234 begin at phases 0, 27 and 54, so swapped or repeated blocks show up in a comparison.
std::string Plain(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('!' + i % 90));
  return s;
}

// A 1024-bit key pair made for the test by the openssl command, in a folder removed after.
class CommRsaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing tool fails the test instead of skipping it.
    ASSERT_EQ(::access(kOpenssl, X_OK), 0) << kOpenssl << " is missing: install the openssl package";
    // A public key whose Base64 holds a "+", so that escaping matters (nearly every key does).
    for (int i = 0; i < 20 && pub_b64_.find('+') == std::string::npos; ++i) {
      // Both files are overwritten on a further try, so the PEM files and the Base64 members stay
      // one matching pair.
      Run("genrsa -traditional -out " + Path("pri.pem") + " 1024");
      Run("rsa -in " + Path("pri.pem") + " -pubout -out " + Path("pub.pem"));
      auto pub = foundation::RSA_Base64FromPemFile(Path("pub.pem"));
      auto pri = foundation::RSA_Base64FromPemFile(Path("pri.pem"));
      ASSERT_TRUE(pub && pri);
      pub_b64_ = *pub;
      pri_b64_ = *pri;
    }
    // After 20 tries without a "+" the setup fails: the unescaped-key case would otherwise hold a
    // valid command.
    ASSERT_NE(pub_b64_.find('+'), std::string::npos);
  }
  std::string Path(std::string_view name) const { return (fs::path(dir_) / name).string(); }
  static void Run(const std::string& args) {
    auto r = foundation::ExecShellOutput(std::string(kOpenssl) + " " + args);
    // A fatal assertion leaves just this function, so the test is marked failed while the caller
    // runs on.
    ASSERT_TRUE(r.has_value()) << args << ": " << r.error().text;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The temporary stream is flushed and closed at the end of the statement, so an openssl run that
  // follows reads the complete file.
  static void Write(const std::string& path, std::string_view s) { std::ofstream(path, std::ios::binary) << s; }

  // Returns null when creation fails or the object is not a T, so callers assert on the result.
  // The helper itself uses EXPECT because gtest's ASSERT macros need a void function. The tcp
  // address merely satisfies the command line; the fake takes its place before the test sends
  // anything.
  template <class T>
  std::shared_ptr<T> Make(std::string_view scheme, const std::string& key, int flag,
                          const std::shared_ptr<FakeComm>& fake) {
    auto r = CreateCommFromCmdLine(std::string(scheme) + foundation::EscapeExUrl(key, 3) + "/" +
                                   std::to_string(flag) + "/tcp://127.0.0.1:1");
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
    if (!r) return nullptr;
    auto c = std::dynamic_pointer_cast<T>(runtime::ObjectPtr(*r));
    if (c) c->SetInnerDataComm(fake);
    return c;
  }

  test_support::TempDir tmp_{"comm_rsa"};
  // Initialized from tmp_, so it must stay declared after it.
  const std::string dir_ = tmp_.str();
  std::string pub_b64_;
  std::string pri_b64_;
};

TEST_F(CommRsaTest, EncryptedSendDecryptsWithTheOpensslCommand) {
  auto fake = std::make_shared<FakeComm>();
  auto enc = Make<CommRSAEncrptPublic>("rsa-en-pub://", pub_b64_, 0, fake);
  ASSERT_NE(enc, nullptr);
  // A 1024-bit modulus is 128 bytes and PKCS#1 v1.5 padding takes at least 11 of them, which
  // leaves 117 for plain text.
  EXPECT_EQ(enc->BlockSize(), 117);
  const std::string plain = Plain(300);
  // 300 bytes split into 117, 117 and 66, and each becomes 128 bytes. Send returns the 384 cipher
  // bytes, not the 300 passed in, and hands them to the inner channel in one call.
  EXPECT_EQ(enc->Send(Bytes(plain), 300), 384);
  ASSERT_EQ(fake->Sends().size(), 1u);
  const std::string cipher = fake->Sends()[0];
  ASSERT_EQ(cipher.size(), 384u);
  std::string decrypted;
  // RSA decryption works on one modulus-sized block, so the cipher is cut at 0, 128 and 256 and
  // the results are joined.
  for (int i = 0; i < 3; ++i) {
    const std::string in = Path("c" + std::to_string(i));
    const std::string out = Path("p" + std::to_string(i));
    Write(in, cipher.substr(static_cast<std::size_t>(i) * 128, 128));
    Run("pkeyutl -decrypt -inkey " + Path("pri.pem") + " -pkeyopt rsa_padding_mode:pkcs1 -in " + in +
        " -out " + out);
    decrypted += Read(out);
  }
  EXPECT_EQ(decrypted, plain);
}

TEST_F(CommRsaTest, OpensslCipherSplitAcrossReceivesDecryptsWithAKeyFile) {
  const std::string plain = Plain(300);
  std::string cipher;
  // Offset and length of each plain block: the largest size twice, then the remaining 66 bytes.
  for (auto [pos, len] : {std::pair{0, 117}, std::pair{117, 117}, std::pair{234, 66}}) {
    const std::string in = Path("m" + std::to_string(pos));
    const std::string out = Path("e" + std::to_string(pos));
    Write(in, plain.substr(static_cast<std::size_t>(pos), static_cast<std::size_t>(len)));
    Run("pkeyutl -encrypt -pubin -inkey " + Path("pub.pem") + " -in " + in + " -out " + out);
    cipher += Read(out);
  }
  ASSERT_EQ(cipher.size(), 384u);

  WrittenLines logs;
  auto fake = std::make_shared<FakeComm>();
  // The key given as the path of its PEM file.
  auto dec = Make<CommRSADecrptPrivate>("rsa-de-pri://", Path("pri.pem"), 0, fake);
  ASSERT_NE(dec, nullptr);
  EXPECT_EQ(dec->BlockSize(), 128);
  const auto rec_owner = runtime::MakeOwner<Recorder>();
  Recorder& rec = *rec_owner;
  dec->AddListener(rec_owner);
  // 100 bytes are less than one block, so nothing may be delivered yet. The next 284 complete the
  // first block and bring the other two.
  fake->Receive(cipher.substr(0, 100));
  EXPECT_TRUE(rec.Blocks().empty());
  fake->Receive(cipher.substr(100));
  // Each decrypted block arrives as its own event; they are not joined back into 300 bytes.
  EXPECT_EQ(rec.Blocks(), (std::vector<std::string>{plain.substr(0, 117), plain.substr(117, 117), plain.substr(234)}));
  EXPECT_EQ(dec->Cached(), 0u);

  // A reconnect drops a partial block, so the stream is in step again at once.
  fake->Receive(cipher.substr(0, 100));
  fake->Connect();
  // Had the 100 old bytes been kept, the first 28 of these would have completed a wrong block.
  fake->Receive(cipher.substr(0, 128));
  EXPECT_EQ(rec.Blocks().back(), plain.substr(0, 117));
  EXPECT_EQ(rec.Blocks().size(), 4u);

  // A block that fails is logged with its bytes and reaches nobody. All ones lie above every
  // 1024-bit modulus, so no fresh key opens them; other filler opens now and then as well-formed
  // padding.
  fake->Receive(std::string(128, '\xff'));
  EXPECT_EQ(rec.Blocks().size(), 4u);
  EXPECT_TRUE(logs.Any([](const std::string& l) { return l.starts_with("解密Buf失败:[128]FF FF "); }));
}

TEST_F(CommRsaTest, ReceiveEncryptionAndDecryptingSends) {
  auto wire = std::make_shared<FakeComm>();
  auto enc = Make<CommRSAEncrptPublic>("rsa-en-pub://", pub_b64_, 1, wire);
  ASSERT_NE(enc, nullptr);
  const auto cipher_events_owner = runtime::MakeOwner<Recorder>();
  Recorder& cipher_events = *cipher_events_owner;
  enc->AddListener(cipher_events_owner);
  const std::string plain = Plain(300);
  // With flag 1 the conversion happens on receive: 300 plain bytes reach the listener as three
  // cipher blocks.
  wire->Receive(plain);
  const auto ciphers = cipher_events.Blocks();
  ASSERT_EQ(ciphers.size(), 3u);
  // Flag 1 sends pass through unchanged.
  EXPECT_EQ(enc->Send(Bytes("abc"), 3), 3);
  EXPECT_EQ(wire->Sends(), std::vector<std::string>{"abc"});

  auto out = std::make_shared<FakeComm>();
  auto dec = Make<CommRSADecrptPrivate>("rsa-de-pri://", pri_b64_, 0, out);
  ASSERT_NE(dec, nullptr);
  std::string joined;
  for (const auto& c : ciphers) {
    EXPECT_EQ(c.size(), 128u);
    joined += c;
  }
  // Flag 0 on the decrypting side covers sends as well as receives. The result counts the 384
  // cipher bytes taken, although the inner channel gets 300 plain bytes in three sends.
  EXPECT_EQ(dec->Send(Bytes(joined), 384), 384);
  EXPECT_EQ(out->Sends(), (std::vector<std::string>{plain.substr(0, 117), plain.substr(117, 117), plain.substr(234)}));

  // A piece that does not decrypt (above the modulus, whatever the key) is not sent, and the
  // count says the send failed.
  EXPECT_EQ(dec->Send(Bytes(std::string(128, '\xff')), 128), -1);
  EXPECT_EQ(out->Sends().size(), 3u);
  // So is a piece the inner channel does not take whole.
  out->send_result = -1;
  // This block decrypts properly, so the -1 comes from the inner send alone.
  EXPECT_EQ(dec->Send(Bytes(ciphers[0]), 128), -1);

  // Other flags pass sends through in cipher-sized pieces.
  auto raw = std::make_shared<FakeComm>();
  auto pass = Make<CommRSADecrptPrivate>("rsa-de-pri://", pri_b64_, 2, raw);
  ASSERT_NE(pass, nullptr);
  EXPECT_EQ(pass->Send(Bytes(Plain(300)), 300), 300);
  // 300 bytes go out as 128, 128 and 44.
  EXPECT_EQ(raw->Sends(), (std::vector<std::string>{Plain(128), Plain(256).substr(128), Plain(300).substr(256)}));
}

TEST_F(CommRsaTest, ConstructionErrorsNeverShowKeyMaterial) {
  WrittenLines logs;
  const std::string pub = foundation::EscapeExUrl(pub_b64_, 3);
  std::string plus_raw = pub;  // escaped but for its "+" signs
  // Ends because each replacement removes one "%2B" and a "+" cannot form a new one.
  for (std::size_t p; (p = plus_raw.find("%2B")) != std::string::npos;) plus_raw.replace(p, 3, "+");
  struct Case {
    std::string command;
    std::string error;
  };
  // Errors are compared by prefix, and the key part is expected as "***". The cases run from
  // missing parts, through unusable inner channels, to bad keys: 40 Base64 characters decode to
  // just 30 bytes of the private key, and the last case puts a public key where a private one
  // belongs.
  const std::vector<Case> cases = {
      {"rsa-en-pub://", "缺少配置参数"},
      {"rsa-en-pub://" + pub + "/0", "缺少配置参数(***/0)"},
      {"rsa-de-pri://" + foundation::EscapeExUrl(pri_b64_, 3), "缺少配置参数(***)"},
      {"rsa-en-pub://" + pub + "/0/nosuch://x", "缺少INNERCOMM(nosuch://x)"},
      {"rsa-en-pub://" + pub + "/0/tcp:/x", "缺少INNERCOMM(tcp:/x)"},
      // "+" written as it is reads as a blank: not Base64 any more.
      {"rsa-en-pub://" + plus_raw + "/0/tcp://127.0.0.1:1", "rsa(***) key异常:非法的PublicKey参数:"},
      {"rsa-en-pub:///0/tcp://127.0.0.1:1", "rsa(***) key异常:非法的PublicKey参数:empty key"},
      {"rsa-de-pri://" + foundation::EscapeExUrl(pri_b64_.substr(0, 40), 3) + "/0/tcp://127.0.0.1:1",
       "非法的PrivateKey参数:"},
      {"rsa-de-pri://" + pub + "/0/tcp://127.0.0.1:1", "非法的PrivateKey参数:"},
  };
  for (const auto& c : cases) {
    auto r = CreateCommFromCmdLine(c.command);
    ASSERT_FALSE(r.has_value()) << c.command;
    EXPECT_TRUE(r.error().text.starts_with(c.error)) << c.command << " -> " << r.error().text;
    // The Base64 of both keys opens with the same DER header.
    EXPECT_EQ(r.error().text.find(pri_b64_.substr(0, 12)), std::string::npos) << r.error().text;
    EXPECT_EQ(r.error().text.find(pub_b64_.substr(0, 12)), std::string::npos) << r.error().text;
  }
  // The same prefixes are searched in the log, since a key could leak there even when the returned
  // error hides it.
  EXPECT_FALSE(logs.Any([&](const std::string& l) {
    return l.find(pri_b64_.substr(0, 12)) != std::string::npos || l.find(pub_b64_.substr(0, 12)) != std::string::npos;
  }));
}

TEST_F(CommRsaTest, BareWrappersAndConfiguration) {
  auto bare = CreateCommRSAEncrptPublicFunc(runtime::CreateArgs());
  ASSERT_TRUE(bare.has_value());
  auto enc = std::dynamic_pointer_cast<CommRSAEncrptPublic>(runtime::ObjectPtr(*bare));
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(enc->InnerDataComm(), nullptr);
  std::any empty = std::string();
  // A single empty string counts as success with a null object, unlike no arguments at all, which
  // give a wrapper without an inner channel. Callers have to check both the result and the
  // pointer.
  auto nothing = CreateCommRSADecrptPrivateFunc(runtime::CreateArgs(&empty, 1));
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(*nothing, nullptr);

  auto conf = foundation::NewSVObject();
  auto missing = enc->SetConfig(conf);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "缺少publickey参数!");
  // The same object that was just refused is accepted once the key is added.
  conf.SetKeyString("publickey", pub_b64_);
  EXPECT_TRUE(enc->SetConfig(conf).has_value());
  EXPECT_EQ(enc->BlockSize(), 117);

  auto dec = std::make_shared<CommRSADecrptPrivate>();
  auto no_key = dec->SetConfig(foundation::NewSVObject());
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error().text, "缺少PrivateKey参数!");
  auto pri_conf = foundation::NewSVObject();
  pri_conf.SetKeyString("privatekey", Path("pri.pem"));
  EXPECT_TRUE(dec->SetConfig(pri_conf).has_value());

  // Made bare, wired later: a round trip through both.
  auto wire = std::make_shared<FakeComm>();
  enc->SetInnerDataComm(wire);
  // Neither wrapper was given a flag, and both convert on send as with flag 0. Five bytes still
  // fill a whole 128-byte block, and decrypting strips the padding again.
  ASSERT_EQ(enc->Send(Bytes("short"), 5), 128);
  auto sink = std::make_shared<FakeComm>();
  dec->SetInnerDataComm(sink);
  EXPECT_EQ(dec->Send(Bytes(wire->Sends()[0]), 128), 128);
  EXPECT_EQ(sink->Sends(), std::vector<std::string>{"short"});
}

}  // namespace
}  // namespace channels
