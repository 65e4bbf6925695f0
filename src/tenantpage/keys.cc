/*
 * Derives a page's identifier and key from a secret and a code, encrypts the page with them and
 * builds its link. The same inputs give the same Keys, so they can be derived again at need. Seal
 * and Open build the associated data with one helper, so a page opens only under the mailbox and
 * identifier it was sealed for.
 */
#include "orvanta/tenantpage/keys.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include "orvanta/crypto/gcm.h"

namespace orvanta::tenantpage {
namespace {

ByteView AsBytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

std::string Associated(std::string_view mailboxID, std::string_view page) {
  return std::string(mailboxID) + "/" + std::string(page);
}

}  // namespace

// The secret is the HMAC key, label and code joined are the message. Derive's two labels differ
// before the code begins, so identifier and key come from different messages whatever the code is.
std::array<std::uint8_t, 32> mac(std::string_view secret, std::string_view label, std::string_view code) {
  const std::string message = std::string(label) + std::string(code);
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len);
  return out;
}

Keys Derive(std::string_view secret, std::string_view code) {
  Keys k;
  const auto id = mac(secret, "orvanta/page/id/v1", code);
  // The first 16 of the 32 bytes, hence 32 hex characters.
  k.Page = HexEncode(ByteView(id.data(), 16));
  k.Key = mac(secret, "orvanta/page/key/v1", code);
  return k;
}

Result<Bytes> Keys::Seal(std::string_view mailboxID, std::string_view html) const {
  std::array<std::uint8_t, 12> nonce{};
  // Negative means failure; 1 only says that it was initialised before.
  if (sodium_init() < 0) return std::unexpected(Error("tenantpage: random source unavailable"));
  // A fresh nonce for each call, since GCM must not use one twice under the same key.
  randombytes_buf(nonce.data(), nonce.size());
  const std::string aad = Associated(mailboxID, Page);
  auto sealed = crypto::SealGCM(Key, nonce, AsBytes(aad), AsBytes(html));
  if (!sealed) return std::unexpected(sealed.error());
  Bytes out(nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

std::string Keys::Link(std::string_view base, std::string_view mailboxID) const {
  // 32 bytes need 43 characters without padding, plus the closing zero.
  char b64[64];
  sodium_bin2base64(b64, sizeof b64, Key.data(), Key.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  std::string trimmed(base);
  while (trimmed.ends_with('/')) trimmed.pop_back();
  return trimmed + "/w/" + std::string(mailboxID) + "/" + Page + "#" + b64;
}

Result<std::string> Open(const Keys& keys, std::string_view mailboxID, ByteView sealed) {
  // Too short to hold the nonce; first(12) and subspan(12) below need these bytes.
  if (sealed.size() < 12) return std::unexpected(crypto::ErrAuthentication);
  const std::string aad = Associated(mailboxID, keys.Page);
  auto plain = crypto::OpenGCM(keys.Key, sealed.first(12), AsBytes(aad), sealed.subspan(12));
  if (!plain) return std::unexpected(plain.error());
  return std::string(plain->begin(), plain->end());
}

}  // namespace orvanta::tenantpage
