/*
 * Turns instants into the store's timestamp text and back, as wall-clock time in
 * telegram::Local(). The text carries no offset, so writing and reading must use the same zone.
 */
#include <cctz/civil_time.h>
#include <fmt/format.h>

#include "orvanta/archive/store.h"
#include "orvanta/common/quote.h"
#include "orvanta/common/rfc3339.h"

namespace orvanta::archive {
std::string formatTimestamp(Instant instant) { return FormatWallClock(instant, telegram::Local()); }

Result<Instant> parseTimestamp(std::string_view text) {
  const auto civil = text.size() == 19 && text[10] == 'T' ? ParseWallClock(text) : std::nullopt;
  if (!civil) {
    return Fail(fmt::format("parsing time {} as \"2006-01-02T15:04:05\": not a valid date and time",
                            Quote(text)));
  }
  // An hour repeated when clocks go back is read as its first pass.
  return Instant(cctz::convert(*civil, telegram::Local()));
}

std::string formatShownTimestamp(Instant instant) {
  std::string text = formatTimestamp(instant);
  if (text.size() > 10 && text[10] == 'T') text[10] = ' ';
  return text;
}

// Gives the instant a write and read would return, or the given one if its text does not parse.
Instant asStored(Instant instant) { return parseTimestamp(formatTimestamp(instant)).value_or(instant); }

bool entriesEqual(const Entry& a, const Entry& b) {
  return a.MeterID == b.MeterID && a.Day == b.Day && a.ReceivedAt == b.ReceivedAt &&
         a.RSSI == b.RSSI && a.RawHex == b.RawHex;
}

}  // namespace orvanta::archive
