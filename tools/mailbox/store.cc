// What both kinds of store share: the tag of stored bytes.

#include "store.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "orvanta/common/hex.h"

namespace orvanta::tools {

std::string ETagOf(std::string_view body) {
  std::array<std::uint8_t, 16> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                     nullptr, 0);
  return "\"" + HexEncode(digest) + "\"";
}

bool IsNewToken(std::string_view token) {
  return token.size() == 64 && std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace orvanta::tools
