#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <string_view>

namespace orvanta {

// The text without white space (blanks, tabs, line breaks) at both ends.
std::string Trim(std::string_view text);

// The UTF-8 sequence at text[i]: its code point and length, or length 0
// when it is invalid (overlong, surrogate, beyond U+10FFFF, cut short).
std::pair<char32_t, std::size_t> DecodeRune(std::string_view text, std::size_t i);

// ASCII letters in lower case; other bytes stay.
std::string ToLower(std::string_view text);

// Equal texts, compared without stopping at the first difference (for
// secrets); texts of different lengths are unequal.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// "2026-03-05" → "05.03.2026"; any text that is not 10 characters long stays.
std::string GermanDay(std::string_view day);

// The number text with its decimal point as a comma.
std::string DecimalComma(std::string number);

// The shortest decimal that reads back as the same number, without exponent,
// with a decimal comma (1.5 → "1,5", 2 → "2").
std::string ShortestDecimalComma(double value);

}  // namespace orvanta
