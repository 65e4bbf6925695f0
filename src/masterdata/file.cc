/*
 * Reads the master data file into memory and opens it in one pass: the password and the salt at
 * its front give the key, the key opens the GCM part, and the plaintext is parsed as JSON.
 */
#include <argon2.h>

#include "orvanta/common/file.h"
#include "orvanta/crypto/gcm.h"
#include "orvanta/masterdata/masterdata.h"

namespace orvanta::masterdata {
namespace {

constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kNonceLen = 12;
// The cost values enter the derived key, so changing one makes existing files unreadable.
constexpr std::uint32_t kPasses = 3;
constexpr std::uint32_t kMemoryKiB = 64 * 1024;
constexpr std::uint32_t kLanes = 4;

}  // namespace

Result<std::array<std::uint8_t, 32>> FileKey(std::string_view password, const std::uint8_t* salt16) {
  std::array<std::uint8_t, 32> key{};
  int rc = argon2id_hash_raw(kPasses, kMemoryKiB, kLanes, password.data(), password.size(), salt16, kSaltLen,
                             key.data(), key.size());
  if (rc != ARGON2_OK) return Fail(Error::Wrap("masterdata", Error(argon2_error_message(rc))));
  return key;
}

Result<MasterData> Load(const std::string& path, std::string_view password) {
  auto content = ReadWholeFile(path);
  if (!content) return Fail(content.error());
  const Bytes file(content->begin(), content->end());
  // Must come before FileKey, which reads 16 salt bytes through a bare pointer. The nonce follows,
  // and the rest goes to OpenGCM.
  if (file.size() < kSaltLen + kNonceLen) return Fail(ErrWrongPasswordOrCorrupt);

  auto key = FileKey(password, file.data());
  if (!key) return Fail(key.error());
  const ByteView bytes(file);
  auto plain = crypto::OpenGCM(*key, bytes.subspan(kSaltLen, kNonceLen), {}, bytes.subspan(kSaltLen + kNonceLen));
  if (!plain) {
    // A wrong password merely derives another key, so it shows up only here, just like damaged
    // data.
    if (plain.error().Is(crypto::ErrAuthentication)) return Fail(ErrWrongPasswordOrCorrupt);
    return Fail(Error::Wrap("masterdata", plain.error()));
  }
  auto md = FromJSON(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!md) return Fail(Error::Wrap("masterdata: decoding", md.error()));
  return md;
}

}  // namespace orvanta::masterdata
