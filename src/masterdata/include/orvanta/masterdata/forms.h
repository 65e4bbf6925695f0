#pragma once

// How master data values look and are typed on pages and in pasted lists:
// kinds, days, factors, meter readings and AES keys.

#include <array>
#include <cstdint>
#include <string>
#include <vector>
#include <string_view>
#include <utility>

#include "orvanta/common/error.h"
#include "orvanta/masterdata/masterdata.h"

namespace orvanta::masterdata {

struct KindOption {
  std::string_view Value;  // form value
  std::string_view Label;  // short: "HKV"
  std::string_view Name;   // long: "Heizkostenverteiler"
};
KindOption kindOption(Kind kind);
// A kind on pages and in files: "Heizung", "Warmwasser", "Kaltwasser",
// "Heizung (Wärmemenge)" ("unbekannt" else); and the unit of its figures:
// "Einheiten", "kWh", "m³".
std::string KindLabel(Kind kind);
std::string KindUnit(Kind kind);
Result<Kind> parseKind(std::string_view text);

// "2026-03-05" → "05.03.2026"; anything else unchanged.
std::string formatDay(std::string_view day);
// Shortest decimal that reads back the same, with a decimal comma.
std::string factorLabel(double value);
// Rating factors are greater than 0, at most kMaxFactor and have at most
// kFactorDecimals decimals: what a billing service hands out, and what the
// rated readings compute exactly. 0 stands for "not set".
inline constexpr double kMaxFactor = 100;
inline constexpr int kFactorDecimals = 6;
// What is wrong with a set factor, in German ("muss größer als 0 sein"),
// or none.
std::optional<std::string> FactorProblem(double factor);
// Every meter whose set factor FactorProblem refuses, as German lines
// ("Zähler 12345678: Faktor -0,5 muss größer als 0 sein"): what only a file
// written by hand can hold.
std::vector<std::string> FactorProblems(const MasterData& md);
// YYYY-MM-DD or D.M.YYYY.
Result<Day> parseGridDay(std::string_view text);

std::string formatCubicMeters(std::int64_t liters);
std::string formatReadingValue(Kind kind, std::int64_t raw);
// The raw value and an empty message, or a message for the user.
std::pair<std::int64_t, std::string> parseReadingValue(Kind kind, std::string_view label, std::string_view text);
std::pair<AESKey, std::string> parseAESKey(std::string_view number, std::string_view text);
// A key as typed, in groups or not: blanks, tabs and dashes taken out.
std::string keyDigits(std::string_view text);
// 32 lower-case hex digits, empty for the zero key.
std::string keyText(const AESKey& key);

// A number typed with a decimal comma or point ("72,5"); with a comma,
// points group thousands ("1.234,5"), only before groups of three digits.
// Plain digits with an optional sign: no exponent, no blanks; none for
// anything else.
std::optional<double> parseDecimal(std::string_view text);
// The same, but points before groups of exactly three digits group
// thousands also without a comma ("100.000"; "60.5" is sixty and a half).
std::optional<double> parseGroupedDecimal(std::string_view text);
// Whether the points of a whole number group its thousands: "1.234.567",
// never "1.2.3" or "12.34".
bool GroupsThousands(std::string_view whole);

// A unit's living area is greater than 0 and at most this many m².
inline constexpr double kMaxArea = 100000;
// What is wrong with an area, in German ("muss eine Zahl größer als 0
// sein"), or none.
std::optional<std::string> AreaProblem(double area);

}  // namespace orvanta::masterdata
