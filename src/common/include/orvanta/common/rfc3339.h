#pragma once

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <optional>
#include <string>
#include <string_view>

#include "orvanta/common/error.h"
#include "orvanta/common/instant.h"

namespace orvanta {

enum class Fraction {
  AsNeeded,  // only when there is one, trailing zeros dropped
  Millis,    // always three digits
};

// "2006-01-02T15:04:05.999999Z07:00": the instant in the zone, with the
// zone's offset ("Z" for UTC).
std::string FormatRFC3339(Instant instant, const cctz::time_zone& zone, Fraction fraction = Fraction::AsNeeded);

// "2006-01-02T15:04:05": the wall-clock time in the zone, whole seconds.
std::string FormatWallClock(Instant instant, const cctz::time_zone& zone);

// The date and time of the first 19 characters ("2006-01-02T15:04:05", the
// T in either case); nothing when they are not a real date and time.
std::optional<cctz::civil_second> ParseWallClock(std::string_view text);

// Reads an RFC 3339 date and time with offset; fractions up to nanoseconds
// are accepted and kept to the microsecond.
Result<Instant> ParseRFC3339(std::string_view text);

// The instant "never set": 0001-01-01T00:00:00Z.
inline constexpr Instant kZeroInstant{std::chrono::microseconds(-62135596800LL * 1000000)};

}  // namespace orvanta
