#pragma once

// A corrected telegram: an archived telegram of the meter as template, its
// current value replaced, encrypted again when it was encrypted; every
// other byte as in the template.

#include <cstdint>
#include <span>
#include <string>

#include "orvanta/archive/store.h"
#include "orvanta/common/error.h"
#include "orvanta/common/hex.h"

namespace orvanta::correction {

// Written into corrected archive entries: no reception gives it.
inline constexpr int RSSI = 127;

struct Corrected {
  std::string Hex;  // lower-case
  std::int64_t OldValue = 0;
};

// `newValue` in the meter's own steps (units, litres, kWh).
Result<Corrected> Build(const archive::Entry& templ, const std::array<std::uint8_t, 16>& key, std::int64_t newValue);

}  // namespace orvanta::correction
