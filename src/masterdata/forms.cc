/*
 * Turns typed or pasted German text into master data values and back, and words the refusals for
 * the user. Decimal input ends in PlainDecimal once commas, signs and grouping points have been
 * dealt with, while whole-number readings are parsed as integers directly. Failure comes back as
 * an empty optional, an error, or a message beside a zero value, so callers must check that before
 * using the value. The factor and area checks work the other way round: an empty result means the
 * value is fine.
 */
#include "orvanta/masterdata/forms.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <regex>

#include <fmt/format.h>

#include "orvanta/common/hex.h"
#include "orvanta/common/quote.h"
#include "orvanta/common/strings.h"

namespace orvanta::masterdata {
namespace {

// Indexed by Kind::Value, so the order must follow the kind constants 0 to 4. parseKind turns the
// index back into a Kind, and its loop bound must match the number of rows.
constexpr KindOption kKinds[] = {
    {"heating", "HKV", "Heizkostenverteiler"},
    {"hot_water", "WWZ", "Warmwasserzähler"},
    {"cold_water", "KWZ", "Kaltwasserzähler"},
    {"heat_meter", "WMZ", "Wärmemengenzähler"},
    {"gas", "GAS", "Gaszähler"},
};

// Needed because std::from_chars takes no leading plus. Only one is removed, so "++5" still fails
// in the digit checks.
std::string_view WithoutPlus(std::string_view text) {
  return text.starts_with('+') ? text.substr(1) : text;
}

// Digits with at most one decimal point, and at least one digit: nothing
// a C library would also take (signs, exponents, hex, "inf", blanks).
std::optional<double> PlainDecimal(std::string_view text) {
  if (text.empty() || std::count(text.begin(), text.end(), '.') > 1 || text == ".") return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
    return std::nullopt;
  }
  double value = 0;
  // std::from_chars ignores the locale, so the point is the decimal mark everywhere, and a number
  // too large for a double comes back as an error code.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

std::string KindLabel(Kind kind) {
  switch (kind.Value) {
    case 0: return "Heizung";
    case 1: return "Warmwasser";
    case 2: return "Kaltwasser";
    case 3: return "Heizung (Wärmemenge)";
    default: return "unbekannt";
  }
}

std::string KindUnit(Kind kind) {
  if (kind == kHeatCostAllocator) return "Einheiten";
  return kind == kHeatMeter ? "kWh" : "m³";
}

KindOption kindOption(Kind kind) {
  if (kind.Known()) return kKinds[kind.Value];
  return {"", "?", "unbekannt"};
}

Result<Kind> parseKind(std::string_view text) {
  for (int i = 0; i < 5; ++i) {
    if (kKinds[i].Value == text) return Kind{i};
  }
  return std::unexpected(Error("unbekannte Verbrauchsart " + Quote(text)));
}

std::string formatDay(std::string_view day) { return GermanDay(day); }

std::string factorLabel(double value) { return ShortestDecimalComma(value); }

std::vector<std::string> FactorProblems(const MasterData& md) {
  std::vector<std::string> lines;
  for (const Meter& m : md.Meters) {
    // 0 means no factor is set; FactorProblem itself would refuse it.
    if (m.Factor == 0) continue;
    if (const auto problem = FactorProblem(m.Factor)) {
      lines.push_back(fmt::format("Zähler {}: Faktor {} {}", m.Number, factorLabel(m.Factor), *problem));
    }
  }
  return lines;
}

std::optional<std::string> FactorProblem(double factor) {
  if (!std::isfinite(factor) || !(factor > 0)) return "muss größer als 0 sein";
  if (factor > kMaxFactor) return fmt::format("darf höchstens {} sein", kMaxFactor);
  // Decimals are counted on the shortest text, because the binary value of 0.1 has far more digits
  // than were typed. For 1.2345678 the text has 9 characters with the point at index 1, so 9 - 1 -
  // 1 = 7 decimals, one too many.
  const std::string text = ShortestDecimal(factor);
  const auto point = text.find('.');
  if (point != std::string::npos && text.size() - point - 1 > static_cast<std::size_t>(kFactorDecimals)) {
    return fmt::format("hat mehr als {} Nachkommastellen", kFactorDecimals);
  }
  return std::nullopt;
}

Result<Day> parseGridDay(std::string_view text) {
  static const std::regex iso(R"(^\d{4}-\d{2}-\d{2}$)");
  static const std::regex german(R"(^(\d{1,2})\.(\d{1,2})\.(\d{4})$)");
  const Error invalid("ungültiges Datum, erwartet TT.MM.JJJJ");
  const std::string s(text);
  if (std::regex_match(s, iso)) return telegram::ParseDay(s);
  std::smatch m;
  if (!std::regex_match(s, m, german)) return std::unexpected(invalid);
  // Rebuilt in ISO form so that ParseDay handles both notations: "5.3.2026" becomes "2026-03-05".
  // The pattern allows at most four digits per group, so std::stoi can neither fail nor overflow.
  const auto day = telegram::ParseDay(
      fmt::format("{:04d}-{:02d}-{:02d}", std::stoi(m[3]), std::stoi(m[2]), std::stoi(m[1])));
  if (!day) return std::unexpected(invalid);
  return day;
}

// Three decimals keep every litre: 12345 is shown as "12,345", which parseReadingValue reads back
// as 12345.
std::string formatCubicMeters(std::int64_t liters) {
  return DecimalComma(fmt::format("{:.3f}", static_cast<double>(liters) / 1000));
}

std::string formatReadingValue(Kind kind, std::int64_t raw) {
  return kind.Water() ? formatCubicMeters(raw) : std::to_string(raw);
}

std::pair<std::int64_t, std::string> parseReadingValue(Kind kind, std::string_view label,
                                                       std::string_view input) {
  const std::string text = Trim(input);
  // Blank input counts as 0 without a message, so a caller that requires a reading must test for
  // blank text itself.
  if (text.empty()) return {0, ""};
  const std::string quoted = Quote(text);
  if (kind.Water()) {
    std::string number = text;
    // Only the first comma is replaced, and points stay decimal marks. "1.234,5" therefore becomes
    // "1.234.5" and is refused for its two points; thousands are not grouped in readings.
    if (const auto comma = number.find(','); comma != std::string::npos) number[comma] = '.';
    const auto parsed = PlainDecimal(WithoutPlus(number));
    const double value = parsed.value_or(-1);
    // Litres beyond 2^63 cannot be stored; they are no valid reading either.
    if (!parsed || value * 1000 >= 9.2e18) {
      return {0, fmt::format("{} {} ist keine gültige Zahl — m³ mit Komma erwartet, zum Beispiel \"12,345\".",
                             label, quoted)};
    }
    const double liters = std::round(value * 1000);
    // Products of decimal fractions are rarely exact in binary, hence a tolerance instead of a
    // test for equality. "12,3456" gives 12345.6 litres, 0.4 away from 12346, and is refused.
    if (std::fabs(value * 1000 - liters) > 0.05) {
      return {0, fmt::format("{} {} hat mehr als drei Nachkommastellen — der Zähler löst nur bis auf den "
                             "Liter auf (0,001 m³).",
                             label, quoted)};
    }
    return {static_cast<std::int64_t>(liters), ""};
  }
  // Tested before parsing so that "1.234" gets its own explanation; std::from_chars would stop at
  // the point and leave only the general message.
  if (text.find_first_of(",.") != std::string::npos) {
    return {0, fmt::format("{} {} darf kein Komma oder einen Punkt enthalten — dieser Zähler zählt in ganzen "
                           "Einheiten ohne Tausendertrennzeichen.",
                           label, quoted)};
  }
  const std::string_view digits = WithoutPlus(text);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // std::from_chars accepts a minus sign for signed integers, so negative readings need their own
  // test. Comparing the end pointer refuses trailing characters such as in "12a".
  if (ec != std::errc() || end != digits.data() + digits.size() || value < 0 || digits.empty()) {
    return {0, fmt::format("{} {} ist keine gültige Zahl.", label, quoted)};
  }
  return {value, ""};
}

std::pair<AESKey, std::string> parseAESKey(std::string_view number,
                                                                  std::string_view text) {
  AESKey key{};
  const std::string trimmed = Trim(text);
  // The length is taken before decoding, so a key typed in groups is too long here until keyDigits
  // has removed its separators.
  const auto bytes = trimmed.size() == 32 ? HexDecode(trimmed) : std::nullopt;
  if (!bytes || bytes->size() != 16) {
    return {key, fmt::format("Zähler {}: AES-Schlüssel muss leer oder genau 32 Hex-Zeichen sein.", number)};
  }
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return {key, ""};
}

std::string keyDigits(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '-') out += c;
  }
  return out;
}

std::string keyText(const AESKey& key) {
  if (key == AESKey{}) return "";
  return HexEncode(ByteView(key.data(), key.size()));
}

// Checks only the spacing of the points, not that the other characters are digits; PlainDecimal
// does that afterwards.
bool GroupsThousands(std::string_view whole) {
  const auto first = whole.find('.');
  // npos is greater than 3, so text without a point also returns here.
  if (first == 0 || first > 3) return false;
  for (std::size_t at = first; at != std::string_view::npos; at = whole.find('.', at + 1)) {
    const auto next = whole.find('.', at + 1);
    // Counts the characters up to the next point or the end. "1.234.567" gives 3 and 3, while
    // "1.2345" gives 6 - 1 - 1 = 4 and is refused.
    if ((next == std::string_view::npos ? whole.size() : next) - at - 1 != 3) return false;
  }
  return first != std::string_view::npos;
}

namespace {

// `pointsGroup`: whether, without a comma, points before groups of three
// digits group thousands ("100.000") rather than mark the decimals.
std::optional<double> Unsigned(std::string_view text, bool pointsGroup) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) {
    // With grouping, "100.000" is read as 100000, without it as 100. "60.5" fails the group test
    // and falls through to the plain reading.
    if (pointsGroup && GroupsThousands(text)) {
      std::string digits(text);
      std::erase(digits, '.');
      return PlainDecimal(digits);
    }
    return PlainDecimal(text);
  }
  // With a decimal comma, points can only group thousands ("1.234,5").
  std::string whole(text.substr(0, comma));
  const std::string_view fraction = text.substr(comma + 1);
  if (whole.find('.') != std::string::npos) {
    if (!GroupsThousands(whole)) return std::nullopt;
    std::erase(whole, '.');
  }
  // PlainDecimal would accept "5." and ".5", so an empty side of the comma must be refused here. A
  // second comma ends up in the fraction and is refused too. "1.234,5" reaches the next line as
  // "1234" and "5" and yields 1234.5.
  if (whole.empty() || fraction.empty() || fraction.find_first_of(".,") != std::string_view::npos) return std::nullopt;
  return PlainDecimal(whole + "." + std::string(fraction));
}

// A sign is read, so that a negative value is refused for what it is.
std::optional<double> Decimal(std::string_view text, bool pointsGroup) {
  const bool negative = text.starts_with('-');
  // Removes a single sign; in "--5" the second one reaches PlainDecimal and is refused.
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  const auto value = Unsigned(text, pointsGroup);
  if (!value) return std::nullopt;
  return negative ? -*value : *value;
}

}  // namespace

std::optional<double> parseDecimal(std::string_view input) { return Decimal(input, false); }

std::optional<double> parseGroupedDecimal(std::string_view input) { return Decimal(input, true); }

std::optional<std::string> AreaProblem(double area) {
  if (!std::isfinite(area) || !(area > 0)) return "muss eine Zahl größer als 0 sein";
  // The limit is written out in the text, so it must be changed together with kMaxArea.
  if (area > kMaxArea) return "darf höchstens 100.000 m² sein";
  return std::nullopt;
}

}  // namespace orvanta::masterdata
