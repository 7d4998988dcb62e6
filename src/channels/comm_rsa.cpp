/*
 * Wraps an inner channel in RSA so that data is encrypted or decrypted block by block on its way
 * through. A command string is split into key, flag and inner channel, the key is loaded, and the
 * inner channel is attached last. After that both directions cut their bytes into pieces sized by
 * the key and run each piece through one shared cipher routine. The encryptor keeps no bytes
 * between calls, while the decryptor caches received bytes under a mutex until a whole cipher
 * block is there. A key must be set before either wrapper can transform data.
 */
#include "channels/comm_rsa.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <any>
#include <optional>

#include "channels/comm_factory.h"
#include "channels/comm_parse.h"
#include "foundation/files.h"
#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"
#include "foundation/text.h"
#include "foundation/url_escape.h"
#include "runtime/logger.h"
#include "runtime/release_worker.h"

namespace channels {
namespace {

using foundation::Fail;

// PKCS #1 v1.5 padding takes 11 bytes of every block.
constexpr int kPaddingBytes = 11;
constexpr std::string_view kLogType = "RSA";

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Clamps n to the range 0 to block.size(), so a negative n gives an empty span and a too large one
// never reads past the end.
std::span<const std::uint8_t> Valid(std::span<const std::uint8_t> block, int n) {
  return block.first(std::min(block.size(), static_cast<std::size_t>(std::max(n, 0))));
}

// A key given as the path of an existing file is read from that PEM file; any other text
// is the Base64 key itself.
foundation::Result<std::string> KeyBase64(std::string_view text) {
  const std::string s(text);
  // Text with a line break is never tried as a path, so multi-line Base64 goes straight to the key
  // parser.
  if (!s.empty() && s.find('\n') == std::string::npos && foundation::FileIsExists(s)) {
    return foundation::RSA_Base64FromPemFile(s);
  }
  return s;
}

// What an error may say about where a key came from: a file's path, never inline key text.
std::string KeySource(std::string_view text) {
  const std::string s(text);
  // The same test as in KeyBase64, so text is shown only if it would have been read as a file.
  if (!s.empty() && s.find('\n') == std::string::npos && foundation::FileIsExists(s)) return s;
  return "***";
}

foundation::Result<foundation::RsaKey> ReadKey(std::string_view text, bool is_public) {
  auto b64 = KeyBase64(text);
  if (!b64) return Fail(b64.error());
  auto key = is_public ? foundation::RSA_Base642PublicKey(*b64) : foundation::RSA_Base642PrivateKey(*b64);
  if (!key) return Fail(key.error());
  // A parse that succeeds with a null key becomes an error here, so callers can use the result
  // without a null check.
  if (!*key) return Fail("empty key");
  return *key;
}

// Handles exactly one block with its own context, so no cipher state carries over between calls.
// Any failing step gives nullopt, including the null key of a wrapper that was never configured.
std::optional<std::vector<std::uint8_t>> Crypt(const foundation::RsaKey& key, bool encrypt,
                                               std::span<const std::uint8_t> in) {
  if (!key) return std::nullopt;
  CtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx) return std::nullopt;
  if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) <= 0) return std::nullopt;
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) return std::nullopt;
  // Newer libraries answer bad padding with random bytes unless told otherwise; a block that
  // does not decrypt must be reported, not delivered. Older ones lack the switch.
  if (!encrypt) (void)EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_pkcs1_implicit_rejection", "0");
  std::size_t out_len = 0;
  auto run = [&](std::uint8_t* out) {
    return encrypt ? EVP_PKEY_encrypt(ctx.get(), out, &out_len, in.data(), in.size())
                   : EVP_PKEY_decrypt(ctx.get(), out, &out_len, in.data(), in.size());
  };
  // The first run, without an output buffer, only asks for the largest possible size. The second
  // writes the data and sets out_len to the real length, which for decryption is usually smaller:
  // a 256-byte block may yield 5 bytes, hence the final resize.
  if (run(nullptr) <= 0) return std::nullopt;
  std::vector<std::uint8_t> out(out_len);
  if (run(out.data()) <= 0) return std::nullopt;
  out.resize(out_len);
  return out;
}

void LogFailure(bool encrypt, std::span<const std::uint8_t> bytes) {
  runtime::Log()->WarnTypef(kLogType, encrypt ? "加密Buf失败:[%d]%s" : "解密Buf失败:[%d]%s",
                            static_cast<int>(bytes.size()), foundation::BufToHexStr(bytes, 0, " "));
}

// Pieces of at most size bytes; one (possibly empty) piece for data shorter than size.
std::vector<std::span<const std::uint8_t>> Pieces(std::span<const std::uint8_t> data, std::size_t size) {
  std::vector<std::span<const std::uint8_t>> out;
  // A size of 0 must leave here, because the loop below would never advance.
  if (size == 0 || data.size() < size) {
    out.push_back(data);
    return out;
  }
  // With size 245, 500 bytes give pieces of 245, 245 and 10; 490 bytes give exactly two, with no
  // empty piece at the end.
  for (std::size_t p = 0; p < data.size(); p += size) out.push_back(data.subspan(p, std::min(size, data.size() - p)));
  return out;
}

struct CommandParts {
  std::string key;
  int flag = 0;
  CommPtr inner;
};

foundation::Result<CommandParts> ParseCommand(std::string_view command, std::string_view scheme) {
  if (!command.starts_with(scheme)) return Fail("缺少配置参数");
  auto rest = command.substr(scheme.size());
  if (rest.empty()) return Fail("缺少配置参数");
  auto parts = SplitCommParts(rest, 3);
  if (parts.size() < 3) {
    // The key is shown masked; the other parts as they are.
    std::string shown = "***";
    for (std::size_t i = 1; i < parts.size(); ++i) shown += "/" + std::string(parts[i]);
    return Fail(foundation::Sprintf("缺少配置参数(%s)", shown));
  }
  auto inner = CreateCommFromCmdLine(parts[2]);
  if (!inner || !*inner) {
    return Fail(foundation::Sprintf("缺少INNERCOMM(%s)", MaskConfiguredText(parts[2])));
  }
  CommandParts out;
  auto key = foundation::UnescapeEx(parts[0], foundation::kEscapeModeQueryComponent);
  // A key that cannot be unescaped stays empty and an unreadable flag becomes 0; neither ends the
  // parsing here.
  if (key) out.key = std::move(*key);
  auto flag = ParseCommInt32(parts[1]);
  out.flag = flag ? *flag : 0;
  out.inner = std::move(*inner);
  return out;
}

template <class T, class New>
foundation::Result<runtime::ObjectOwner> CreateRsa(runtime::CreateArgs args, New make) {
  // The pointer form of any_cast gives null for another type instead of throwing, so a first
  // argument that is not a std::string counts as no text.
  const std::string* text = args.empty() ? nullptr : std::any_cast<std::string>(&args[0]);
  if (text == nullptr) return runtime::ObjectOwner(runtime::MakeOwner<T>());
  if (text->empty()) return runtime::ObjectOwner();
  auto made = make(*text);
  if (!made) return Fail(made.error());
  return runtime::ObjectOwner(*made);
}

}  // namespace

// --- Encryptor -------------------------------------------------------------------------------

foundation::Status CommRSAEncrptPublic::SetPublicKey(std::string_view text) {
  auto key = ReadKey(text, true);
  if (!key) return Fail(foundation::Sprintf("非法的PublicKey参数:%s", key.error().text));
  key_ = *key;
  // A 2048-bit key has a 256-byte modulus, so each plain piece holds at most 245 bytes. A failed
  // read returned earlier, leaving the previous key and size in place.
  blocksize_ = EVP_PKEY_get_size(key_.get()) - kPaddingBytes;
  return {};
}

foundation::Status CommRSAEncrptPublic::SetConfig(const foundation::SuperValue& conf) {
  const std::string text = conf.StringByName("publickey", "");
  if (text.empty()) return Fail("缺少publickey参数!");
  return SetPublicKey(text);
}

// With all_or_none, one failed piece discards the whole result, so no message with a hole is sent;
// otherwise only that piece is skipped. Pieces returns at least one piece even for empty data, so
// an empty result means that encryption failed.
std::vector<std::vector<std::uint8_t>> CommRSAEncrptPublic::EncryptBlocks(std::span<const std::uint8_t> data,
                                                                          bool all_or_none) {
  std::vector<std::vector<std::uint8_t>> out;
  for (auto piece : Pieces(data, static_cast<std::size_t>(std::max(blocksize_, 0)))) {
    auto c = Crypt(key_, true, piece);
    if (!c) {
      LogFailure(true, all_or_none ? data : piece);
      if (all_or_none) return {};
      continue;
    }
    out.push_back(std::move(*c));
  }
  return out;
}

int CommRSAEncrptPublic::Send(std::span<const std::uint8_t> bytes, int n) {
  auto inner = InnerDataComm();
  if (!inner) return 0;
  if (EncrptFlag != 0) return inner->Send(bytes, n);
  auto blocks = EncryptBlocks(Valid(bytes, n), true);
  if (blocks.empty()) return 0;
  std::vector<std::uint8_t> joined;
  for (const auto& b : blocks) joined.insert(joined.end(), b.begin(), b.end());
  // The result counts cipher bytes, not plain ones: 500 bytes under a 2048-bit key go out as three
  // blocks, 768 bytes.
  return inner->Send(joined, static_cast<int>(joined.size()));
}

void CommRSAEncrptPublic::OnReceive(I_Comm&, std::span<const std::uint8_t> block, int n) {
  // Flag 1 encrypts here while Send passes bytes through, and flag 0 does the reverse, so at most
  // one direction is encrypted. Listeners see this wrapper as the sender, not the inner channel.
  if (EncrptFlag != 1) {
    listeners_.Receive(*this, block, n);
    return;
  }
  for (const auto& c : EncryptBlocks(Valid(block, n), false)) {
    listeners_.Receive(*this, c, static_cast<int>(c.size()));
  }
}

// --- Decryptor -------------------------------------------------------------------------------

foundation::Status CommRSADecrptPrivate::SetPrivateKey(std::string_view text) {
  auto key = ReadKey(text, false);
  if (!key) return Fail(foundation::Sprintf("非法的PrivateKey参数:%s", key.error().text));
  key_ = *key;
  // Cipher blocks fill the whole modulus, so no padding is subtracted, unlike in the encryptor.
  blocksize_ = EVP_PKEY_get_size(key_.get());
  return {};
}

foundation::Status CommRSADecrptPrivate::SetConfig(const foundation::SuperValue& conf) {
  const std::string text = conf.StringByName("privatekey", "");
  if (text.empty()) return Fail("缺少PrivateKey参数!");
  return SetPrivateKey(text);
}

std::size_t CommRSADecrptPrivate::Cached() const {
  std::lock_guard lk(cache_mu_);
  return cache_.size();
}

void CommRSADecrptPrivate::OnConnect(I_Comm&) {
  std::lock_guard lk(cache_mu_);
  // Left-over bytes of a cut block would shift every block boundary of the new stream.
  cache_.clear();
}

void CommRSADecrptPrivate::OnReceive(I_Comm&, std::span<const std::uint8_t> block, int n) {
  // Plain blocks are collected under the lock and delivered after it is released, so a listener
  // may call Cached() without deadlocking on the non-recursive mutex.
  std::vector<std::vector<std::uint8_t>> plain;
  {
    std::lock_guard lk(cache_mu_);
    auto data = Valid(block, n);
    cache_.insert(cache_.end(), data.begin(), data.end());
    const auto size = static_cast<std::size_t>(blocksize_);
    // Without a key the size is 0 and the loop below would not end; the bytes stay cached.
    if (size == 0) return;
    std::size_t p = 0;
    // With 256-byte blocks, 100 cached bytes plus 500 new ones make two blocks, and 88 bytes wait.
    // A block that fails to decrypt is still consumed, which keeps later blocks aligned.
    for (; cache_.size() - p >= size; p += size) {
      std::span<const std::uint8_t> c(cache_.data() + p, size);
      auto m = Crypt(key_, false, c);
      if (m) {
        plain.push_back(std::move(*m));
      } else {
        LogFailure(false, c);
      }
    }
    cache_.erase(cache_.begin(), cache_.begin() + static_cast<std::ptrdiff_t>(p));
  }
  for (const auto& m : plain) listeners_.Receive(*this, m, static_cast<int>(m.size()));
}

int CommRSADecrptPrivate::Send(std::span<const std::uint8_t> bytes, int n) {
  auto inner = InnerDataComm();
  auto data = Valid(bytes, n);
  // Without this, Pieces would return one empty piece and send it through the loop.
  if (data.empty()) return 0;
  // Without an inner channel the pieces are still processed and failures logged, but the result is
  // -1.
  bool whole = inner != nullptr;
  for (auto piece : Pieces(data, static_cast<std::size_t>(std::max(blocksize_, 0)))) {
    std::vector<std::uint8_t> out;
    if (EncrptFlag != 0) {
      out.assign(piece.begin(), piece.end());
    } else if (auto m = Crypt(key_, false, piece)) {
      out = std::move(*m);
    } else {
      LogFailure(false, piece);
      whole = false;
      // Later pieces are still sent, so -1 does not mean that nothing went out.
      continue;
    }
    if (!inner) continue;
    const int sent = inner->Send(out, static_cast<int>(out.size()));
    if (sent != static_cast<int>(out.size())) whole = false;
  }
  // Success reports the input bytes consumed, not the usually smaller number of decrypted bytes
  // handed on.
  return whole ? static_cast<int>(data.size()) : -1;
}

// --- Construction ----------------------------------------------------------------------------

foundation::Result<runtime::Owner<CommRSAEncrptPublic>> NewCommRSAEncrptPublicFromCmd(std::string_view command) {
  auto parts = ParseCommand(command, "rsa-en-pub://");
  if (!parts) return Fail(parts.error());
  auto c = runtime::MakeOwner<CommRSAEncrptPublic>();
  // The key is checked before the inner channel is attached; on failure both the new wrapper and
  // the parsed inner owner are released on return.
  if (auto st = c->SetPublicKey(parts->key); !st) {
    return Fail(foundation::Sprintf("rsa(%s) key异常:%s", KeySource(parts->key), st.error().text));
  }
  c->SetInnerDataComm(std::move(parts->inner));
  c->EncrptFlag = parts->flag;
  return c;
}

foundation::Result<runtime::Owner<CommRSADecrptPrivate>> NewCommRSADecrptPrivateFromCmd(std::string_view command) {
  auto parts = ParseCommand(command, "rsa-de-pri://");
  if (!parts) return Fail(parts.error());
  auto c = runtime::MakeOwner<CommRSADecrptPrivate>();
  if (auto st = c->SetPrivateKey(parts->key); !st) return Fail(st.error());
  c->SetInnerDataComm(std::move(parts->inner));
  c->EncrptFlag = parts->flag;
  return c;
}

foundation::Result<runtime::ObjectOwner> CreateCommRSAEncrptPublicFunc(runtime::CreateArgs args) {
  return CreateRsa<CommRSAEncrptPublic>(args, NewCommRSAEncrptPublicFromCmd);
}

foundation::Result<runtime::ObjectOwner> CreateCommRSADecrptPrivateFunc(runtime::CreateArgs args) {
  return CreateRsa<CommRSADecrptPrivate>(args, NewCommRSADecrptPrivateFromCmd);
}

}  // namespace channels
