/*
 * Small text helpers: UTF-8 decoding and encoding, case folding, trimming, checks of YYYY-MM-DD
 * days and decimal formatting. DecodeRune and AppendRune are the two halves of FoldCase, while the
 * day functions build on DayFieldsOf, which checks the shape alone. The functions keep no state
 * between calls.
 */
#include "orvanta/common/strings.h"

#include "lower.h"

#include <charconv>

#include <algorithm>
#include <cstdint>

namespace orvanta {

// Empty text does not count as digits.
bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

// Decodes the code point starting at i, which must lie inside the text. A length of 0 means
// invalid UTF-8; callers must then step on by one byte themselves or they would loop forever.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || b0 > 0xF4 || i + len > text.size()) return {0, 0};
  // The mask drops the length bits of the lead byte. For E2 82 AC it leaves 2, and the two
  // following bytes make that 0x82 and then 0x20AC, the euro sign.
  char32_t r = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0, 0};
    r = (r << 6) | (byte(i + k) & 0x3F);
  }
  // The smallest code point for each length. It refuses overlong forms: C0 AF would decode to
  // 0x2F, which belongs in one byte.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
  return {r, len};
}

// Works byte by byte; FoldCase is the one that handles whole code points. The lambda takes
// unsigned char because tolower is undefined for negative values other than EOF.
std::string ToLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Differences are collected over the full length instead of stopping at the first, so the time
// taken does not tell where the texts differ. Unequal lengths return at once.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Lower-cases code point by code point and keeps invalid bytes unchanged. The result may differ in
// length from the input.
std::string FoldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto [rune, len] = DecodeRune(text, i);
    if (len == 0) {
      out += text[i++];
      continue;
    }
    AppendRune(out, rune < 0x80 ? static_cast<char32_t>(std::tolower(static_cast<int>(rune))) : LowerRune(rune));
    i += len;
  }
  return out;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// The month must be 1 to 12, as it indexes the table. 2000 is a leap year, 1900 is not.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Checks digits and dashes only: 2024-13-99 passes here and fails in CheckDayText.
std::optional<DayFields> DayFieldsOf(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  return DayFields{number(0, 4), number(5, 2), number(8, 2)};
}

DayTextFault CheckDayText(std::string_view text) {
  const auto f = DayFieldsOf(text);
  if (!f) return DayTextFault::Shape;
  // The month has to be checked before DaysInMonth is asked.
  if (f->Month < 1 || f->Month > 12) return DayTextFault::Month;
  if (f->Day < 1 || f->Day > DaysInMonth(f->Year, f->Month)) return DayTextFault::Day;
  return DayTextFault::None;
}

// 2024-03-05 becomes 05.03.2024; text that is not a day comes back unchanged.
std::string GermanDay(std::string_view day) {
  if (!IsDayText(day)) return std::string(day);
  return std::string(day.substr(8, 2)) + "." + std::string(day.substr(5, 2)) + "." + std::string(day.substr(0, 4));
}

std::string DecimalComma(std::string number) {
  for (auto& c : number) {
    if (c == '.') c = ',';
  }
  return number;
}

// The fewest digits that read back as the same double, never with an exponent. Fixed notation can
// need over 300 characters, hence the large buffer.
std::string ShortestDecimal(double value) {
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, ec == std::errc() ? end : buf);
}

std::string ShortestDecimalComma(double value) { return DecimalComma(ShortestDecimal(value)); }

}  // namespace orvanta
