/*
 * Converts between instants in microseconds and RFC 3339 text. Both directions split the work at
 * the whole second: the wall-clock functions handle the first 19 characters, and the RFC 3339
 * functions add or read the fraction and the offset behind them.
 */
#include "orvanta/common/rfc3339.h"

#include <cctz/civil_time.h>
#include <fmt/format.h>

#include "orvanta/common/quote.h"

namespace orvanta {
namespace {

// Reads exactly n ASCII digits. On failure `out` may hold a partial number, so callers must look
// at the result first.
bool Digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatWallClock(Instant instant, const cctz::time_zone& zone) {
  // By hand: the zone library drops the leading zeros of years below 1000,
  // and the never-set instant lies in year 1.
  const auto c = cctz::convert(std::chrono::floor<std::chrono::seconds>(instant), zone);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year(), c.month(), c.day(), c.hour(), c.minute(),
                     c.second());
}

// Looks at the first 19 characters only; whatever follows is left for the caller to judge.
std::optional<cctz::civil_second> ParseWallClock(std::string_view text) {
  int y, mo, d, h, mi, s;
  if (text.size() < 19 || !Digits(text, 0, 4, y) || text[4] != '-' || !Digits(text, 5, 2, mo) || text[7] != '-' ||
      !Digits(text, 8, 2, d) || (text[10] != 'T' && text[10] != 't') || !Digits(text, 11, 2, h) ||
      text[13] != ':' || !Digits(text, 14, 2, mi) || text[16] != ':' || !Digits(text, 17, 2, s)) {
    return std::nullopt;
  }
  const cctz::civil_second civil(y, mo, d, h, mi, s);
  // cctz carries fields that are out of range into the next unit: 2023-02-30 becomes 2 March, so
  // the month reads 3 instead of 2. Comparing the fields refuses such dates, and also hour 24 or
  // second 60.
  if (civil.year() != y || civil.month() != mo || civil.day() != d || civil.hour() != h || civil.minute() != mi ||
      civil.second() != s) {
    return std::nullopt;
  }
  return civil;
}

std::string FormatRFC3339(Instant instant, const cctz::time_zone& zone, Fraction fraction) {
  // Rounding down, not towards zero, keeps the fraction between 0 and 999999 before 1970 too: one
  // microsecond before the epoch is second -1 plus 999999.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(instant);
  std::string text = FormatWallClock(instant, zone);
  const auto micros = (instant - seconds).count();
  if (fraction == Fraction::Millis) {
    // Cut off, not rounded: 123999 microseconds give .123.
    text += fmt::format(".{:03}", micros / 1000);
  } else if (micros != 0) {
    // 120000 microseconds become "120000" and then ".12". The loop ends because a value other than
    // zero has a digit other than '0'.
    std::string frac = fmt::format("{:06}", micros);
    while (frac.back() == '0') frac.pop_back();
    text += "." + frac;
  }
  const int offset = zone.lookup(seconds).offset;
  if (offset == 0) return text + "Z";
  // The sign is taken off first so that it is printed once: -5400 seconds are 90 minutes, written
  // -01:30.
  const int minutes = (offset < 0 ? -offset : offset) / 60;
  return text + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

Result<Instant> ParseRFC3339(std::string_view text) {
  auto bad = [&] {
    return Fail(fmt::format("parsing time {}: not an RFC 3339 date and time", Quote(text)));
  };
  const auto wall = ParseWallClock(text);
  // At least one character must follow the seconds, since the offset is mandatory.
  if (!wall || text.size() < 20) return bad();
  const cctz::civil_second civil = *wall;
  std::size_t pos = 19;
  std::int64_t micros = 0;
  if (pos < text.size() && text[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    const std::size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    // Scales to six digits: ".5" gives 500000. Digits seven to nine are accepted but dropped.
    for (std::size_t i = 0; i < 6; ++i) {
      micros = micros * 10 + (i < n ? text[start + i] - '0' : 0);
    }
  }
  int offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z') && pos + 1 == text.size()) {
    offset = 0;
  } else {
    int oh, om;
    // The length is checked first, which keeps the indexing below within the text and refuses
    // anything after the offset.
    if (pos + 6 != text.size() || (text[pos] != '+' && text[pos] != '-') || !Digits(text, pos + 1, 2, oh) ||
        text[pos + 3] != ':' || !Digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
  }
  // The fields are read as UTC and the offset is taken away: 12:00+02:00 is 10:00 UTC.
  const auto utc = cctz::convert(civil, cctz::utc_time_zone()) - std::chrono::seconds(offset);
  return Instant(std::chrono::time_point_cast<std::chrono::microseconds>(utc)) +
         std::chrono::microseconds(micros);
}

}  // namespace orvanta
