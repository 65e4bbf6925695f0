#include <cctz/civil_time.h>
#include <fmt/format.h>

#include "orvanta/archive/store.h"
#include "orvanta/common/quote.h"

namespace orvanta::archive {
namespace {

bool DigitsAt(std::string_view text, std::size_t from, std::size_t count, int& value) {
  value = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::string formatTimestamp(Instant instant) {
  // Formatted by hand: the zone library writes years below 1000 without
  // their leading zeros, and the never-set instant lies in year 1.
  const auto c = cctz::convert(std::chrono::floor<std::chrono::seconds>(instant), telegram::Local());
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year(), c.month(), c.day(), c.hour(), c.minute(),
                     c.second());
}

Result<Instant> parseTimestamp(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool ok = text.size() == 19 && text[4] == '-' && text[7] == '-' && text[10] == 'T' &&
            text[13] == ':' && text[16] == ':' && DigitsAt(text, 0, 4, year) &&
            DigitsAt(text, 5, 2, month) && DigitsAt(text, 8, 2, day) &&
            DigitsAt(text, 11, 2, hour) && DigitsAt(text, 14, 2, minute) &&
            DigitsAt(text, 17, 2, second);
  const cctz::civil_second civil(year, month, day, hour, minute, second);
  ok = ok && civil.year() == year && civil.month() == month && civil.day() == day &&
       civil.hour() == hour && civil.minute() == minute && civil.second() == second;
  if (!ok) {
    return Fail(fmt::format("parsing time {} as \"2006-01-02T15:04:05\": not a valid date and time",
                            Quote(text)));
  }
  return Instant(cctz::convert(civil, telegram::Local()));
}

bool entriesEqual(const Entry& a, const Entry& b) {
  return a.MeterID == b.MeterID && a.Day == b.Day && a.ReceivedAt == b.ReceivedAt &&
         a.RSSI == b.RSSI && a.RawHex == b.RawHex;
}

}  // namespace orvanta::archive
