#include "foundation/rsa_keys.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace foundation {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string Encode(EVP_PKEY* key, int selection, const char* type, const char* structure) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, type, structure, nullptr);
  unsigned char* data = nullptr;
  std::size_t len = 0;
  const bool ok = ctx != nullptr && OSSL_ENCODER_to_data(ctx, &data, &len) == 1;
  OSSL_ENCODER_CTX_free(ctx);
  if (!ok) return {};
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

// Base64 by OpenSSL's own block encoder, a truth independent of the readers.
std::string B64(const std::string& der) {
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(der.data()),
                                static_cast<int>(der.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

class RsaKeysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rsa_ = EVP_RSA_gen(1024);
    ec_ = EVP_EC_gen("P-256");
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(rsa_);
    EVP_PKEY_free(ec_);
  }
  std::string WriteFile(const std::string& name, const std::string& text) {
    const auto path = tmp_.path() / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  static EVP_PKEY* rsa_;
  static EVP_PKEY* ec_;
  test_support::TempDir tmp_{"rsa_keys"};
};
EVP_PKEY* RsaKeysTest::rsa_ = nullptr;
EVP_PKEY* RsaKeysTest::ec_ = nullptr;

TEST_F(RsaKeysTest, PemFileGivesFirstBlockAsBase64) {
  ASSERT_NE(rsa_, nullptr);
  const std::string pkcs1_pem = Encode(rsa_, EVP_PKEY_KEYPAIR, "PEM", "type-specific");
  const std::string pkcs1_der = Encode(rsa_, EVP_PKEY_KEYPAIR, "DER", "type-specific");
  const std::string pub_pem = Encode(rsa_, EVP_PKEY_PUBLIC_KEY, "PEM", "SubjectPublicKeyInfo");
  const std::string pub_der = Encode(rsa_, EVP_PKEY_PUBLIC_KEY, "DER", "SubjectPublicKeyInfo");
  ASSERT_NE(pkcs1_pem.find("BEGIN RSA PRIVATE KEY"), std::string::npos);

  struct Case {
    const char* name;
    std::string content;
    std::string want;  // empty: an error is wanted
  };
  const Case cases[] = {
      {"pkcs1 private", pkcs1_pem, B64(pkcs1_der)},
      {"two blocks, first used", pub_pem + pkcs1_pem, B64(pub_der)},
      {"no pem block", "just some text\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RSA_Base64FromPemFile(WriteFile("key.pem", c.content));
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(*got, c.want);
    }
  }
  auto none = RSA_Base64FromPemFile("");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");
  EXPECT_FALSE(RSA_Base64FromPemFile("/nonexistent/dir/key.pem").has_value());
}

TEST_F(RsaKeysTest, KeysFromBase64) {
  ASSERT_NE(rsa_, nullptr);
  ASSERT_NE(ec_, nullptr);
  auto pem = RSA_Base64FromPemFile(
      WriteFile("priv.pem", Encode(rsa_, EVP_PKEY_KEYPAIR, "PEM", "type-specific")));
  ASSERT_TRUE(pem.has_value());
  const std::string priv = *pem;
  const std::string pub = B64(Encode(rsa_, EVP_PKEY_PUBLIC_KEY, "DER", "SubjectPublicKeyInfo"));
  const std::string ec_pub = B64(Encode(ec_, EVP_PKEY_PUBLIC_KEY, "DER", "SubjectPublicKeyInfo"));
  std::string priv_lines = priv;  // line ends every 64 characters, as PEM bodies have them
  for (std::size_t at = 64; at < priv_lines.size(); at += 66) priv_lines.insert(at, "\r\n");
  // A P-256 key's PKIX form is 91 bytes, so its Base64 always ends in padding.
  std::string unpadded = ec_pub;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  ASSERT_NE(unpadded, ec_pub);

  enum Kind { kPublic, kPrivate };
  struct Case {
    const char* name;
    Kind kind;
    std::string text;
    bool want_key;
    const char* err_part = "";  // a piece of the expected error text
  };
  const Case cases[] = {
      {"pkcs1 private", kPrivate, priv, true},
      {"pkcs1 private with CR LF", kPrivate, priv_lines, true},
      {"pkcs1 given as public", kPublic, priv, false},
      {"pkix rsa public", kPublic, pub, true},
      {"pkix given as private", kPrivate, pub, false},
      {"pkix without padding", kPublic, unpadded, false, "illegal base64"},
      {"pkix ec public refused", kPublic, ec_pub, false, "公钥不是RSA类型"},
      {"not base64", kPrivate, "@@@@", false, "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.kind == kPublic ? RSA_Base642PublicKey(c.text) : RSA_Base642PrivateKey(c.text);
    ASSERT_EQ(got.has_value(), c.want_key) << (got ? "" : got.error().text);
    if (!c.want_key) {
      EXPECT_FALSE(got.error().text.empty());
      EXPECT_NE(got.error().text.find(c.err_part), std::string::npos) << got.error().text;
      continue;
    }
    ASSERT_TRUE(*got);
    EXPECT_EQ(EVP_PKEY_is_a(got->get(), "RSA"), 1);
    EXPECT_EQ(EVP_PKEY_eq(got->get(), rsa_), 1);
  }
  for (Kind k : {kPublic, kPrivate}) {
    auto empty = k == kPublic ? RSA_Base642PublicKey("") : RSA_Base642PrivateKey("");
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(*empty);
  }
}

}  // namespace
}  // namespace foundation
