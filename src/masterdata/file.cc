#include <argon2.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <memory>

#include "orvanta/masterdata/masterdata.h"

namespace orvanta::masterdata {
namespace {

constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr std::uint32_t kPasses = 3;
constexpr std::uint32_t kMemoryKiB = 64 * 1024;
constexpr std::uint32_t kLanes = 4;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-256-GCM open without associated data; nothing when the tag does not
// verify.
std::optional<Bytes> OpenGCM(const std::array<std::uint8_t, 32>& key, ByteView nonce, ByteView sealed,
                             std::optional<Error>& setupError) {
  if (sealed.size() < kTagLen) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    setupError = Error("masterdata: cannot set up AES-256-GCM");
    return std::nullopt;
  }
  const std::size_t textLen = sealed.size() - kTagLen;
  Bytes plain(textLen + 16);
  int len = 0;
  if (EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.data(), static_cast<int>(textLen)) != 1) {
    return std::nullopt;
  }
  Bytes tag(sealed.end() - kTagLen, sealed.end());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1) return std::nullopt;
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &tail) != 1) return std::nullopt;
  plain.resize(static_cast<std::size_t>(len + tail));
  return plain;
}

}  // namespace

Result<std::array<std::uint8_t, 32>> FileKey(std::string_view password, const std::uint8_t* salt16) {
  std::array<std::uint8_t, 32> key{};
  int rc = argon2id_hash_raw(kPasses, kMemoryKiB, kLanes, password.data(), password.size(), salt16, kSaltLen,
                             key.data(), key.size());
  if (rc != ARGON2_OK) return Fail(Error::Wrap("masterdata", Error(argon2_error_message(rc))));
  return key;
}

Result<MasterData> Load(const std::string& path, std::string_view password) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error(fmt::format("open {}: {}", path, std::strerror(errno))));
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(Error(fmt::format("read {}: {}", path, std::strerror(errno))));
  if (file.size() < kSaltLen + kNonceLen) return Fail(ErrWrongPasswordOrCorrupt);

  auto key = FileKey(password, file.data());
  if (!key) return Fail(key.error());
  const ByteView bytes(file);
  std::optional<Error> setupError;
  auto plain = OpenGCM(*key, bytes.subspan(kSaltLen, kNonceLen), bytes.subspan(kSaltLen + kNonceLen), setupError);
  if (setupError) return Fail(*setupError);
  if (!plain) return Fail(ErrWrongPasswordOrCorrupt);
  auto md = FromJSON(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!md) return Fail(Error::Wrap("masterdata: decoding", md.error()));
  return md;
}

}  // namespace orvanta::masterdata
