/*
 * Converts RSA key material between PEM, Base64 text and OpenSSL key objects. The PEM reader
 * encodes the bytes of one block, while the two key readers go the other way: they decode Base64
 * to DER and pass it to one shared decoder routine, steered by structure name, key type and
 * selection. Empty input to an entry point is an empty result, not an error. OpenSSL's error queue
 * belongs to the thread and outlives a call, so a failed OpenSSL call here empties it before
 * returning.
 */
#include "foundation/rsa_keys.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <cstdint>
#include <vector>

#include "foundation/files.h"
#include "foundation/gofmt.h"

namespace foundation {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string OpenSslErrorText(std::string_view what) {
  // Takes the oldest queued error, then drops the rest so that they are not blamed on a later
  // call. With an empty queue the text is just `what`.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return Sprintf("%s: %s", what, buf.data());
}

std::string EncodeBase64(const unsigned char* data, std::size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  // Missing bytes of the last group count as zero and their characters become "=": the single byte
  // 0x4D gives the indexes 19 and 16, so "TQ==".
  for (std::size_t i = 0; i < n; i += 3) {
    const std::uint32_t b0 = data[i];
    const std::uint32_t b1 = i + 1 < n ? data[i + 1] : 0;
    const std::uint32_t b2 = i + 2 < n ? data[i + 2] : 0;
    const std::uint32_t v = (b0 << 16) | (b1 << 8) | b2;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < n ? kAlphabet[v & 63] : '=');
  }
  return out;
}

// Strict padded standard Base64; CR and LF anywhere are skipped. The reported offset counts
// the input bytes as given, line ends included, so it points at the offending byte.
Result<std::vector<unsigned char>> DecodeBase64(std::string_view text) {
  std::vector<unsigned char> out;
  std::array<int, 4> quad{};
  std::size_t have = 0;
  // Counts the "=" of the current quad; once above 0, any character but "=" or a line end is an
  // error.
  std::size_t pad = 0;
  std::size_t last_pos = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    last_pos = i;
    if (pad > 0 && c != '=') return Fail(Sprintf("illegal base64 data at input byte %d", i));
    int v = -1;
    if (c == '=') {
      // Padding can stand only third or fourth in a quad, since one character carries just 6 bits,
      // less than a byte.
      if (have < 2) return Fail(Sprintf("illegal base64 data at input byte %d", i));
      ++pad;
      v = 0;
    } else {
      const auto at = kAlphabet.find(c);
      if (at == std::string_view::npos) {
        return Fail(Sprintf("illegal base64 data at input byte %d", i));
      }
      v = static_cast<int>(at);
    }
    quad[have++] = v;
    if (have == 4) {
      const std::uint32_t w = (static_cast<std::uint32_t>(quad[0]) << 18) |
                              (static_cast<std::uint32_t>(quad[1]) << 12) |
                              (static_cast<std::uint32_t>(quad[2]) << 6) |
                              static_cast<std::uint32_t>(quad[3]);
      out.push_back(static_cast<unsigned char>(w >> 16));
      // Each "=" drops one output byte: "TQ==" has pad 2 and yields only 0x4D.
      if (pad < 2) out.push_back(static_cast<unsigned char>(w >> 8));
      if (pad < 1) out.push_back(static_cast<unsigned char>(w));
      have = 0;
      if (pad > 0) pad = 3;  // nothing may follow a padded quad
    }
  }
  // An unfinished quad is reported just behind the last character that is no line end: "TQ=" gives
  // 3, with or without a final newline.
  if (have != 0) return Fail(Sprintf("illegal base64 data at input byte %d", last_pos + 1));
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

Result<RsaKey> DecodeDer(const std::vector<unsigned char>& der, const char* structure,
                         const char* key_type, int selection, std::string_view what) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* ctx =
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, key_type, selection, nullptr, nullptr);
  if (ctx == nullptr) return Fail(OpenSslErrorText(what));
  const unsigned char* p = der.data();
  std::size_t left = der.size();
  const int ok = OSSL_DECODER_from_data(ctx, &p, &left);
  OSSL_DECODER_CTX_free(ctx);
  // Bytes left over after the key are an error too; the queue may then be empty, leaving `what`
  // alone as the message. pkey may be set or null here, and EVP_PKEY_free accepts both.
  if (ok != 1 || pkey == nullptr || left != 0) {
    EVP_PKEY_free(pkey);
    return Fail(OpenSslErrorText(what));
  }
  // A successful decode can still leave errors queued from formats it tried.
  ERR_clear_error();
  return RsaKey(pkey, PkeyFree{});
}

}  // namespace

Result<std::string> RSA_Base64FromPemFile(const std::string& file_name) {
  if (file_name.empty()) return std::string();
  auto data = ReadFile(file_name);
  if (!data) return Fail(data.error());
  // The BIO reads data's memory without copying it, so data must outlive the BIO.
  BIO* bio = BIO_new_mem_buf(data->data(), static_cast<int>(data->size()));
  if (bio == nullptr) return Fail(OpenSslErrorText("BIO_new_mem_buf"));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* bytes = nullptr;
  long len = 0;
  const int ok = PEM_read_bio(bio, &name, &header, &bytes, &len);
  BIO_free(bio);
  if (ok != 1) {
    ERR_clear_error();
    return Fail(Sprintf("文件%s中没有PEM数据块", file_name));
  }
  // Encoded before the frees below, as bytes belongs to this function and must be released with
  // OPENSSL_free.
  std::string out = EncodeBase64(bytes, static_cast<std::size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(bytes);
  return out;
}

Result<RsaKey> RSA_Base642PublicKey(std::string_view text) {
  if (text.empty()) return RsaKey();
  auto der = DecodeBase64(text);
  if (!der) return Fail(der.error());
  // No key type is given, so a key of another algorithm can decode and then get its own message
  // from the check below.
  auto key =
      DecodeDer(*der, "SubjectPublicKeyInfo", nullptr, EVP_PKEY_PUBLIC_KEY, "PKIX公钥解析失败");
  if (!key) return key;
  if (EVP_PKEY_is_a(key->get(), "RSA") != 1) return Fail("公钥不是RSA类型");
  return key;
}

Result<RsaKey> RSA_Base642PrivateKey(std::string_view text) {
  if (text.empty()) return RsaKey();
  auto der = DecodeBase64(text);
  if (!der) return Fail(der.error());
  // The key type is fixed to "RSA" here, so no check follows the decoding.
  return DecodeDer(*der, "type-specific", "RSA", EVP_PKEY_KEYPAIR, "PKCS1私钥解析失败");
}

}  // namespace foundation
