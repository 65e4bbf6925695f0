/*
 * Seals and opens messages with AES-256-GCM through OpenSSL's EVP interface. Both directions run
 * Setup, then AddAAD, then the text, then the tag, an order that GCM requires. The nonce is not
 * part of the sealed bytes, so the caller must keep it for opening.
 */
#include "orvanta/crypto/gcm.h"

#include <openssl/evp.h>

#include <memory>

namespace orvanta::crypto {
namespace {

constexpr std::size_t kTagLen = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Result<CipherCtx> Setup(ByteView key, ByteView nonce, bool encrypt) {
  if (key.size() != 32 || nonce.size() != 12) return Fail("crypto: AES-256-GCM needs a 32-byte key and 12-byte nonce");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // The cipher is chosen first, then the nonce length, and only then are key and nonce loaded,
  // since the length must be known by that time.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt) != 1) {
    return Fail("crypto: cannot set up AES-256-GCM");
  }
  return ctx;
}

bool AddAAD(EVP_CIPHER_CTX* ctx, ByteView aad) {
  int len = 0;
  // A null output pointer tells OpenSSL that the input is additional data, authenticated but not
  // encrypted.
  return aad.empty() || EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
}

}  // namespace

// A nonce must never be used twice with the same key; nothing here checks that.
Result<Bytes> SealGCM(ByteView key, ByteView nonce, ByteView aad, ByteView plain) {
  auto ctx = Setup(key, nonce, true);
  if (!ctx) return Fail(ctx.error());
  // GCM does not pad: 100 bytes of text give 100 of ciphertext and 16 of tag.
  Bytes out(plain.size() + kTagLen);
  int len = 0, tail = 0;
  if (!AddAAD(ctx->get(), aad) ||
      EVP_EncryptUpdate(ctx->get(), out.data(), &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx->get(), out.data() + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, kTagLen, out.data() + plain.size()) != 1) {
    return Fail("crypto: AES-256-GCM sealing failed");
  }
  return out;
}

Result<Bytes> OpenGCM(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
  if (sealed.size() < kTagLen) return Fail(ErrAuthentication);
  auto ctx = Setup(key, nonce, false);
  if (!ctx) return Fail(ctx.error());
  const std::size_t textLen = sealed.size() - kTagLen;
  Bytes plain(textLen);
  Bytes tag(sealed.end() - kTagLen, sealed.end());
  int len = 0, tail = 0;
  if (!AddAAD(ctx->get(), aad) ||
      EVP_DecryptUpdate(ctx->get(), plain.data(), &len, sealed.data(), static_cast<int>(textLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx->get(), plain.data() + len, &tail) != 1) {
    return Fail(ErrAuthentication);
  }
  return plain;
}

}  // namespace orvanta::crypto
