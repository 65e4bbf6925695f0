#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <string_view>

namespace orvanta {

// The text without white space (blanks, tabs, line breaks) at both ends.
std::string Trim(std::string_view text);

// The UTF-8 sequence at text[i]: its code point and length, or length 0
// when it is invalid (overlong, surrogate, beyond U+10FFFF, cut short).
std::pair<char32_t, std::size_t> DecodeRune(std::string_view text, std::size_t i);

// Whether the text is one or more ASCII digits and nothing else.
bool AllDigits(std::string_view text);

// ASCII letters in lower case; other bytes stay.
std::string ToLower(std::string_view text);

// Equal texts, compared without stopping at the first difference (for
// secrets); texts of different lengths are unequal.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Letters in lower case by Unicode's simple case mapping (Ä → ä, Σ → σ);
// bytes that are not UTF-8 stay. The one way the program folds case.
std::string FoldCase(std::string_view text);
// The UTF-8 form of one code point, appended.
void AppendRune(std::string& out, char32_t rune);

// The one check of day texts "YYYY-MM-DD": what is wrong with a text, if
// anything; DayFieldsOf gives the three numbers of a text of the right
// shape (their ranges unchecked); IsDayText wants a real calendar day.
enum class DayTextFault { None, Shape, Month, Day };
struct DayFields {
  int Year = 0;
  int Month = 0;
  int Day = 0;
};
DayTextFault CheckDayText(std::string_view text);
std::optional<DayFields> DayFieldsOf(std::string_view text);
inline bool IsDayText(std::string_view text) { return CheckDayText(text) == DayTextFault::None; }
// Days of a month, leap years counted (month 1 to 12).
int DaysInMonth(int year, int month);

// "2026-03-05" → "05.03.2026"; any text that is no calendar day stays.
std::string GermanDay(std::string_view day);

// The number text with its decimal point as a comma.
std::string DecimalComma(std::string number);

// The shortest decimal that reads back as the same number, without exponent
// (1.5 → "1.5", 2 → "2"); ShortestDecimalComma with a decimal comma.
std::string ShortestDecimal(double value);
std::string ShortestDecimalComma(double value);

}  // namespace orvanta
