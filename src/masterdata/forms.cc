#include "orvanta/masterdata/forms.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <regex>

#include "orvanta/common/hex.h"
#include "orvanta/common/quote.h"
#include "orvanta/common/strings.h"

namespace orvanta::masterdata {
namespace {

constexpr KindOption kKinds[] = {
    {"heating", "HKV", "Heizkostenverteiler"},
    {"hot_water", "WWZ", "Warmwasserzähler"},
    {"cold_water", "KWZ", "Kaltwasserzähler"},
    {"heat_meter", "WMZ", "Wärmemengenzähler"},
    {"gas", "GAS", "Gaszähler"},
};

std::string_view WithoutPlus(std::string_view text) {
  return text.starts_with('+') ? text.substr(1) : text;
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
  const auto day = telegram::ParseDay(
      fmt::format("{:04d}-{:02d}-{:02d}", std::stoi(m[3]), std::stoi(m[2]), std::stoi(m[1])));
  if (!day) return std::unexpected(invalid);
  return day;
}

std::string formatCubicMeters(std::int64_t liters) {
  return DecimalComma(fmt::format("{:.3f}", static_cast<double>(liters) / 1000));
}

std::string formatReadingValue(Kind kind, std::int64_t raw) {
  return kind.Water() ? formatCubicMeters(raw) : std::to_string(raw);
}

std::pair<std::int64_t, std::string> parseReadingValue(Kind kind, std::string_view label,
                                                       std::string_view input) {
  const std::string text = Trim(input);
  if (text.empty()) return {0, ""};
  const std::string quoted = Quote(text);
  if (kind.Water()) {
    std::string number = text;
    if (const auto comma = number.find(','); comma != std::string::npos) number[comma] = '.';
    const std::string_view digits = WithoutPlus(number);
    double value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Litres beyond 2^63 cannot be stored; they are no valid reading either.
    if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value) || value < 0 ||
        value * 1000 >= 9.2e18 || digits.empty()) {
      return {0, fmt::format("{} {} ist keine gültige Zahl — m³ mit Komma erwartet, zum Beispiel \"12,345\".",
                             label, quoted)};
    }
    const double liters = std::round(value * 1000);
    if (std::fabs(value * 1000 - liters) > 0.05) {
      return {0, fmt::format("{} {} hat mehr als drei Nachkommastellen — der Zähler löst nur bis auf den "
                             "Liter auf (0,001 m³).",
                             label, quoted)};
    }
    return {static_cast<std::int64_t>(liters), ""};
  }
  if (text.find_first_of(",.") != std::string::npos) {
    return {0, fmt::format("{} {} darf kein Komma oder einen Punkt enthalten — dieser Zähler zählt in ganzen "
                           "Einheiten ohne Tausendertrennzeichen.",
                           label, quoted)};
  }
  const std::string_view digits = WithoutPlus(text);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value < 0 || digits.empty()) {
    return {0, fmt::format("{} {} ist keine gültige Zahl.", label, quoted)};
  }
  return {value, ""};
}

std::pair<AESKey, std::string> parseAESKey(std::string_view number,
                                                                  std::string_view text) {
  AESKey key{};
  const std::string trimmed = Trim(text);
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

std::optional<double> parseDecimal(std::string_view input) {
  std::string text(input);
  // With a decimal comma, points can only separate thousands ("1.234,5").
  if (const auto comma = text.find(','); comma != std::string::npos) {
    std::erase(text, '.');
    text[text.find(',')] = '.';
  }
  const std::string_view digits = text.starts_with('+') ? std::string_view(text).substr(1) : std::string_view(text);
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace orvanta::masterdata
