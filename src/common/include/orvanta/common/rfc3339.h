#pragma once

#include <cctz/time_zone.h>
#include <string>
#include <string_view>

#include "orvanta/common/error.h"
#include "orvanta/common/instant.h"

namespace orvanta {

// "2006-01-02T15:04:05.999999Z07:00": the instant in the zone, with the
// zone's offset ("Z" for UTC) and a fraction only when there is one
// (trailing zeros dropped).
std::string FormatRFC3339(Instant instant, const cctz::time_zone& zone);

// Reads an RFC 3339 date and time with offset; fractions up to nanoseconds
// are accepted and kept to the microsecond.
Result<Instant> ParseRFC3339(std::string_view text);

// The instant "never set": 0001-01-01T00:00:00Z.
inline constexpr Instant kZeroInstant{std::chrono::microseconds(-62135596800LL * 1000000)};

}  // namespace orvanta
