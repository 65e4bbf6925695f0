#pragma once

#include <chrono>

namespace orvanta {

// A point in time. Microseconds reach from year 1 (the "never" instant of
// stored documents) to far beyond any date the program meets.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// The system clock as an Instant.
inline Instant SystemNow() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

}  // namespace orvanta
