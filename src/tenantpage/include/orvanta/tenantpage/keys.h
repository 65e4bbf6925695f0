#pragma once

// The keys of a tenant's page: identifier and AES-256 key, derived from the
// first device's secret and the access token, so that nothing about them
// needs to be stored. The key reaches the tenant only in the link's fragment.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvanta/common/error.h"
#include "orvanta/common/hex.h"

namespace orvanta::tenantpage {

struct Keys {
  std::string Page;               // 32 lower-case hex characters
  std::array<std::uint8_t, 32> Key{};

  // Nonce (12 bytes), ciphertext, tag (16 bytes); the associated data is
  // mailboxID + "/" + Page.
  Result<Bytes> Seal(std::string_view mailboxID, std::string_view html) const;
  // base + "/w/" + mailboxID + "/" + Page + "#" + the key in URL-safe Base64.
  std::string Link(std::string_view base, std::string_view mailboxID) const;
};

Keys Derive(std::string_view secret, std::string_view code);
std::array<std::uint8_t, 32> mac(std::string_view secret, std::string_view label, std::string_view code);

// The document of a sealed page, for checks: the way the tenant's browser
// opens it.
Result<std::string> Open(const Keys& keys, std::string_view mailboxID, ByteView sealed);

}  // namespace orvanta::tenantpage
