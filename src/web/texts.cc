/*
 * Formats byte counts with binary units, and instants as local date and time to the minute.
 */
#include "orvanta/web/texts.h"

#include <fmt/format.h>

#include <chrono>

#include "orvanta/common/rfc3339.h"
#include "orvanta/telegram/telegram.h"

namespace orvanta::web {

std::string bytesHuman(std::int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double div = 1024;
  int unit = 0;
  // Stops at TiB, the last unit, so larger counts just get bigger numbers. 1536 stays in KiB and
  // prints 1.5 KiB; 1048576 steps once and prints 1.0 MiB.
  while (unit < 3 && n / static_cast<std::int64_t>(div) >= 1024) {
    div *= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", static_cast<double>(n) / div, kUnits[unit]);
}

std::string when(Instant t) {
  if (t == kZeroInstant) return "–";
  const auto cs = cctz::convert(std::chrono::time_point_cast<std::chrono::seconds>(t), telegram::Local());
  return fmt::format("{:02d}.{:02d}.{:04d} {:02d}:{:02d}", cs.day(), cs.month(), cs.year(), cs.hour(),
                     cs.minute());
}

}  // namespace orvanta::web
