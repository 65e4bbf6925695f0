#pragma once

// How values look and are typed on the pages: days, factors, kinds, meter
// readings, AES keys, sizes and times.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "orvanta/common/error.h"
#include "orvanta/common/hex.h"
#include "orvanta/common/instant.h"
#include "orvanta/masterdata/masterdata.h"
#include "orvanta/telegram/telegram.h"

namespace orvanta::web {

struct KindOption {
  std::string_view Value;  // form value
  std::string_view Label;  // short: "HKV"
  std::string_view Name;   // long: "Heizkostenverteiler"
};
KindOption kindOption(masterdata::Kind kind);
Result<masterdata::Kind> parseKind(std::string_view text);

// "2026-03-05" → "05.03.2026"; anything else unchanged.
std::string formatDay(std::string_view day);
// Shortest decimal that reads back the same, with a decimal comma.
std::string factorLabel(double value);
// YYYY-MM-DD or D.M.YYYY.
Result<telegram::Day> parseGridDay(std::string_view text);

std::string formatCubicMeters(std::int64_t liters);
std::string formatReadingValue(masterdata::Kind kind, std::int64_t raw);
// The raw value and an empty message, or a message for the user.
std::pair<std::int64_t, std::string> parseReadingValue(masterdata::Kind kind, std::string_view label,
                                                       std::string_view text);
std::pair<std::array<std::uint8_t, 16>, std::string> parseAESKey(std::string_view number,
                                                                  std::string_view text);

// "512 B", "1.5 KiB" … "TiB".
std::string bytesHuman(std::int64_t n);
// "–" for the never-set time, else "02.01.2006 15:04" in Berlin time.
std::string when(Instant t);

}  // namespace orvanta::web
