/*
 * Decrypts the mode 5 region of a telegram and encrypts it again, both in a copy of the whole
 * telegram. Each direction finds the config word through the transport header, reads mode and
 * block count from it, and runs AES over the blocks that start right behind it. The initialisation
 * vector is built from the frame both times, so a decrypted payload left unchanged encrypts back
 * to the bytes received.
 */
#include <openssl/evp.h>

#include <memory>

#include "orvanta/crypto/telegram.h"

namespace orvanta::crypto {
namespace {

struct ConfigWord {
  bool mode5 = false;
  int mode = 0;
  int blocks = 0;
  bool fallback = false;
};

// The low five bits of the second byte are tried first, then those of the first. 50 05 gives 0x50
// >> 4 = 5 blocks, that is 80 bytes; 05 30 fits only the swapped reading and gives 3 blocks with
// fallback set.
ConfigWord readConfigWord(std::uint8_t b0, std::uint8_t b1) {
  if ((b1 & 0x1F) == oms5) return {true, oms5, b0 >> 4, false};
  if ((b0 & 0x1F) == oms5) return {true, oms5, b1 >> 4, true};
  return {false, b1 & 0x1F, 0, false};
}

// M goes in low byte first, then A, Ver and Med; the access number fills bytes 8 to 15. accOffset
// must lie inside bytes, as it is not checked here.
std::array<std::uint8_t, 16> buildIV(const telegram::Frame& frame, int accOffset, ByteView bytes) {
  const telegram::Identity id = frame.Identity();
  std::array<std::uint8_t, 16> iv{};
  iv[0] = static_cast<std::uint8_t>(id.M);
  iv[1] = static_cast<std::uint8_t>(id.M >> 8);
  std::copy(id.A.begin(), id.A.end(), iv.begin() + 2);
  iv[6] = id.Ver;
  iv[7] = id.Med;
  std::fill(iv.begin() + 8, iv.end(), bytes[static_cast<std::size_t>(accOffset)]);
  return iv;
}

// AES-128-CBC without padding over whole blocks, in place.
void CBC(bool encrypt, const Key& key, const std::array<std::uint8_t, 16>& iv, std::uint8_t* data, std::size_t len) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
  // With padding on, decryption would hold back the last block until a final call, which is not
  // made here.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int out = 0;
  if (len > 0) EVP_CipherUpdate(ctx.get(), data, &out, data, static_cast<int>(len));
}

}  // namespace

DecryptResult Decrypt(const telegram::Frame& frame, const Key& key) {
  const ByteView raw = frame.Raw;
  if (telegram::ManufacturerSpecificCI(frame.CI)) return {Outcome::Cleartext, Bytes(raw.begin(), raw.end()), false};
  auto header = telegram::IdentifyTransportHeader(frame.CI, raw);
  if (!header) return {Outcome::UnsupportedTransport, {}, false};
  if (!header->HasConfigWord) return {Outcome::Cleartext, Bytes(raw.begin(), raw.end()), false};
  const auto cw = static_cast<std::size_t>(header->ConfigWordOffset);
  if (raw.size() < cw + 2) return {Outcome::Truncated, {}, false};
  const ConfigWord word = readConfigWord(raw[cw], raw[cw + 1]);
  if (!word.mode5) {
    if (word.mode == 0) return {Outcome::Cleartext, Bytes(raw.begin(), raw.end()), false};
    return {Outcome::UnsupportedMode, {}, false};
  }
  const std::size_t start = cw + 2;
  const std::size_t len = static_cast<std::size_t>(word.blocks) * 16;
  if (raw.size() < start + len || header->AccessNumberOffset < 0 ||
      static_cast<std::size_t>(header->AccessNumberOffset) >= raw.size()) {
    return {Outcome::Truncated, {}, false};
  }
  Bytes payload(raw.begin(), raw.end());
  CBC(false, key, buildIV(frame, header->AccessNumberOffset, raw), payload.data() + start, len);
  // The right key yields two filler bytes at the start of the region. Testing len first also
  // covers a block count of 0, where payload[start] could lie past the end.
  if (len < 2 || payload[start] != 0x2F || payload[start + 1] != 0x2F) {
    return {Outcome::WrongKeyOrCorrupt, {}, false};
  }
  return {Outcome::Decrypted, std::move(payload), word.fallback};
}

Result<Bytes> Encrypt(const telegram::Frame& frame, ByteView payload, const Key& key) {
  auto header = telegram::IdentifyTransportHeader(frame.CI, frame.Raw);
  if (!header || !header->HasConfigWord) return Fail("crypto: telegram has no encrypted region to re-encrypt");
  const auto cw = static_cast<std::size_t>(header->ConfigWordOffset);
  if (payload.size() < cw + 2) return Fail("crypto: telegram shorter than its config word");
  // Decrypt leaves the config word as it was, so the plain payload still tells how many blocks to
  // encrypt.
  const ConfigWord word = readConfigWord(payload[cw], payload[cw + 1]);
  if (!word.mode5) return Fail("crypto: telegram's config word does not announce mode 5");
  const std::size_t start = cw + 2;
  const std::size_t len = static_cast<std::size_t>(word.blocks) * 16;
  if (payload.size() < start + len) return Fail("crypto: telegram shorter than its config word claims");
  if (header->AccessNumberOffset < 0 || static_cast<std::size_t>(header->AccessNumberOffset) >= payload.size()) {
    return Fail("crypto: telegram too short for an access counter");
  }
  Bytes out(payload.begin(), payload.end());
  CBC(true, key, buildIV(frame, header->AccessNumberOffset, frame.Raw), out.data() + start, len);
  return out;
}

}  // namespace orvanta::crypto
