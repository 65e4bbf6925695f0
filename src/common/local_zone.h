#pragma once

// The computer's own time zone for the log's local times. On Windows the
// zone library finds no zone database: there the offset that Windows
// applies at that moment is taken instead.

#include <cctz/time_zone.h>

#include <chrono>

namespace orvanta {

cctz::time_zone LocalZoneAt(std::chrono::system_clock::time_point at);

}  // namespace orvanta
