#pragma once
// RSA keys from configured key material: a PEM file turned to Base64 text, PKIX public keys
// and PKCS #1 private keys read from Base64. Stateless and safe from any thread.
#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "foundation/error.h"

namespace foundation {

// An OpenSSL key shared by its users; empty for "no key".
using RsaKey = std::shared_ptr<EVP_PKEY>;

// The bytes of the first PEM block in the file (whatever its type line says) as padded
// standard Base64. An empty file name gives "" and no error; read errors are returned.
[[nodiscard]] Result<std::string> RSA_Base64FromPemFile(const std::string& file_name);
// A PKIX (SubjectPublicKeyInfo) RSA public key from padded standard Base64 (CR and LF
// ignored). The empty text gives no key and no error; a key of another algorithm is an error.
[[nodiscard]] Result<RsaKey> RSA_Base642PublicKey(std::string_view text);
// A PKCS #1 RSAPrivateKey from padded standard Base64 (CR and LF ignored). The empty text
// gives no key and no error.
[[nodiscard]] Result<RsaKey> RSA_Base642PrivateKey(std::string_view text);

}  // namespace foundation
