#pragma once
// RSA wrapper channels (PKCS #1 v1.5 padding) over an inner channel:
// "rsa-en-pub://<escaped key>/<flag>/<inner command>" encrypts with a public key,
// "rsa-de-pri://<escaped key>/<flag>/<inner command>" decrypts with the private key. The key
// is the Base64 text of a PKIX public or PKCS #1 private key, or the path of a PEM file holding
// it; key material never appears in errors or logs. Flag 0: the encryptor encrypts what it
// sends, the decryptor decrypts both ways; encryptor flag 1 encrypts what it receives; other
// flags pass bytes through (the decryptor still decrypts what it receives).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "channels/comm_wrappers.h"
#include "foundation/error.h"
#include "foundation/rsa_keys.h"
#include "foundation/super_value.h"
#include "runtime/registry.h"

namespace channels {

class CommRSAEncrptPublic : public CommInnerWrapper {
 public:
  // Reads the key and sets BlockSize (modulus bytes - 11).
  [[nodiscard]] foundation::Status SetPublicKey(std::string_view text);
  // The key from the text member "publickey".
  [[nodiscard]] foundation::Status SetConfig(const foundation::SuperValue& conf);

  // Flag 0: the first n bytes go out encrypted, in one inner Send of whole cipher blocks; the
  // inner result, or 0 when encryption failed. Other flags: the inner Send unchanged.
  int Send(std::span<const std::uint8_t> bytes, int n) override;

  void OnConnect(I_Comm&) override { stopped_ = false; }
  void OnDisconnect(I_Comm&) override { stopped_ = true; }
  void OnReceive(I_Comm& sender, std::span<const std::uint8_t> block, int n) override;

  int BlockSize() const { return blocksize_; }
  int EncrptFlag = 0;

 private:
  // The cipher blocks of data cut into plain blocks; empty when one failed (logged).
  std::vector<std::vector<std::uint8_t>> EncryptBlocks(std::span<const std::uint8_t> data, bool all_or_none);

  foundation::RsaKey key_;
  int blocksize_ = 0;
  std::atomic<bool> stopped_{true};
};

class CommRSADecrptPrivate : public CommInnerWrapper {
 public:
  // Reads the key and sets BlockSize (modulus bytes).
  [[nodiscard]] foundation::Status SetPrivateKey(std::string_view text);
  // The key from the text member "privatekey".
  [[nodiscard]] foundation::Status SetConfig(const foundation::SuperValue& conf);

  // The first n bytes cut into cipher-sized pieces, each decrypted (flag 0) or passed as it
  // is, then sent to the inner channel: n when every piece went out whole, -1 when a piece
  // failed to decrypt or the inner channel took less than the piece.
  int Send(std::span<const std::uint8_t> bytes, int n) override;

  // A new connection starts a new cipher stream.
  void OnConnect(I_Comm&) override;
  void OnDisconnect(I_Comm&) override {}
  // Whole cipher blocks are decrypted and delivered one event each; a partial block waits.
  void OnReceive(I_Comm& sender, std::span<const std::uint8_t> block, int n) override;

  int BlockSize() const { return blocksize_; }
  std::size_t Cached() const;
  int EncrptFlag = 0;

 private:
  foundation::RsaKey key_;
  int blocksize_ = 0;
  mutable std::mutex cache_mu_;
  std::vector<std::uint8_t> cache_;
};

// The wrappers of the two commands, or the construction error ("缺少配置参数",
// "缺少配置参数(<rest>)", "缺少INNERCOMM(<inner>)", the key errors).
foundation::Result<runtime::Owner<CommRSAEncrptPublic>> NewCommRSAEncrptPublicFromCmd(std::string_view command);
foundation::Result<runtime::Owner<CommRSADecrptPrivate>> NewCommRSADecrptPrivateFromCmd(std::string_view command);

// Registry creators: without a text argument a bare wrapper (no key, no inner channel), an
// empty text no channel and no error, otherwise the constructor's result.
foundation::Result<runtime::ObjectOwner> CreateCommRSAEncrptPublicFunc(runtime::CreateArgs args);
foundation::Result<runtime::ObjectOwner> CreateCommRSADecrptPrivateFunc(runtime::CreateArgs args);

}  // namespace channels
