/*
 * Issues a self-signed CA and a server certificate in memory, then writes them and the server's
 * key as PEM files. The steps hang on one flag, so the first failure skips the signing and writing
 * that follow, and the caller learns of it through ok().
 */
#include "tls_fixture.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>

namespace net::testing {
namespace {

EVP_PKEY* NewKey() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }

// Takes value in OpenSSL's configuration syntax. The context names both certificates because
// "hash" is computed from the subject's key and "keyid" is read from the issuer.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the extension is freed whether or not it was added.
  X509_EXTENSION_free(ext);
  return ok;
}

X509* NewCert(EVP_PKEY* key, const char* cn, X509* issuer, long serial) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // Without an issuer the certificate names itself, as a root does.
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return cert;
}

bool WritePem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = cert != nullptr
                      ? PEM_write_X509(f, cert) == 1
                      : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  return ok;
}

}  // namespace

TlsFixture::TlsFixture(const std::string& san) {
  EVP_PKEY* ca_key = NewKey();
  EVP_PKEY* srv_key = NewKey();
  X509* ca = NewCert(ca_key, "loopback test CA", nullptr, 1);
  bool ok = ca_key != nullptr && srv_key != nullptr;
  ok = ok && AddExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE") &&
       AddExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign") &&
       AddExt(ca, ca, NID_subject_key_identifier, "hash") &&
       X509_sign(ca, ca_key, EVP_sha256()) > 0;
  X509* srv = NewCert(srv_key, "loopback test server", ca, 2);
  // "keyid" needs the CA's subject key identifier, added above. Extensions go in before signing
  // because the signature covers them.
  ok = ok && AddExt(srv, ca, NID_subject_alt_name, san.c_str()) &&
       AddExt(srv, ca, NID_ext_key_usage, "serverAuth") &&
       AddExt(srv, ca, NID_authority_key_identifier, "keyid") &&
       X509_sign(srv, ca_key, EVP_sha256()) > 0;
  ok = ok && WritePem(dir_ / "ca.pem", ca, nullptr) &&
       WritePem(dir_ / "server.pem", srv, nullptr) &&
       WritePem(dir_ / "server.key", nullptr, srv_key);
  // Reached after a failure too; these functions accept null.
  X509_free(srv);
  X509_free(ca);
  EVP_PKEY_free(srv_key);
  EVP_PKEY_free(ca_key);
  ok_ = ok;
}

}  // namespace net::testing
