/*
 * Seals a JSON document under a password: one random draw fills salt and nonce, the key comes from
 * password and salt, and the sealed bytes are appended to both, which stay readable for opening
 * it.
 */
#include "seal.h"

#include <openssl/rand.h>

#include "orvanta/crypto/gcm.h"
#include "orvanta/masterdata/masterdata.h"

namespace orvanta::tools {

Result<Bytes> SealMasterData(std::string_view json, std::string_view password) {
  Bytes head(16 + 12);
  if (RAND_bytes(head.data(), static_cast<int>(head.size())) != 1) return Fail("random source failed");
  auto key = masterdata::FileKey(password, head.data());
  if (!key) return Fail(key.error());
  const ByteView plain(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
  auto sealed = crypto::SealGCM(*key, ByteView(head).subspan(16, 12), {}, plain);
  if (!sealed) return Fail(sealed.error());
  head.insert(head.end(), sealed->begin(), sealed->end());
  return head;
}

}  // namespace orvanta::tools
