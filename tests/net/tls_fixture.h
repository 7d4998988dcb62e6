#pragma once
// Throwaway TLS material for loopback tests: a CA and a server certificate it signed, made
// fresh with OpenSSL and written as PEM files to a temporary folder removed on destruction.
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace net::testing {

class TlsFixture {
 public:
  // The server certificate names san (e.g. "IP:127.0.0.1,DNS:localhost").
  explicit TlsFixture(const std::string& san);
  TlsFixture(const TlsFixture&) = delete;
  TlsFixture& operator=(const TlsFixture&) = delete;

  bool ok() const { return ok_; }
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  std::string cert_file() const { return (dir_ / "server.pem").string(); }
  std::string key_file() const { return (dir_ / "server.key").string(); }

 private:
  test_support::TempDir tmp_{"tls"};
  const std::filesystem::path& dir_ = tmp_.path();
  bool ok_ = false;
};

}  // namespace net::testing
