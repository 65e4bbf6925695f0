// What both kinds of store share: the tag of stored bytes and the quotas' rules.

#include "store.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "orvanta/common/hex.h"
#include "orvanta/common/rfc3339.h"

namespace orvanta::tools {

// The quotes belong to the tag, so a comparison must include them. The hash has no key: equal
// bytes get the same tag in every process.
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

std::string StoredAt() { return FormatRFC3339(SystemNow(), cctz::utc_time_zone()); }

Outcome FitsInMailbox(const Quotas& quotas, int pages, std::uint64_t bytes, std::uint64_t replaced,
                      std::uint64_t size, bool newPage) {
  // The min keeps the unsigned subtraction from wrapping below zero. With 100 bytes counted, 30
  // replaced and 50 new, the total is 120; a total equal to the quota still fits. Replacing a page
  // passes even at the full page count.
  const std::uint64_t total = bytes - std::min(bytes, replaced) + size;
  if ((newPage && pages + 1 > quotas.PagesPerBox) || total > quotas.BoxBytes) return Outcome::MailboxFull;
  return Outcome::Done;
}

Outcome FitsInService(const Quotas& quotas, std::uint64_t boxes, std::uint64_t bytes, std::uint64_t replaced,
                      std::uint64_t size, bool newBox) {
  if (newBox && boxes + 1 > quotas.ServiceBoxes) return Outcome::NoRoomForMailbox;
  if (bytes - std::min(bytes, replaced) + size > quotas.ServiceBytes) return Outcome::NoRoomForBytes;
  return Outcome::Done;
}

std::optional<int> ChangesWithThis(const Quotas& quotas, std::string_view countedDay, int counted,
                                   std::string_view today) {
  // A different day restarts the count at 1, so nothing has to reset it at midnight. With a limit
  // of 3, a count of 2 today gives 3, and a count of 3 gives nullopt.
  const int changes = countedDay == today ? counted + 1 : 1;
  if (quotas.DailyChanges > 0 && changes > quotas.DailyChanges) return std::nullopt;
  return changes;
}

}  // namespace orvanta::tools
