#include <ctime>

#include "local_zone.h"

namespace orvanta {

cctz::time_zone LocalZoneAt(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  if (localtime_s(&local, &t) != 0) return cctz::utc_time_zone();
  // The local calendar fields read back as if they were UTC: their distance
  // from the instant is the offset in force.
  const std::time_t asUTC = _mkgmtime(&local);
  if (asUTC == -1) return cctz::utc_time_zone();
  return cctz::fixed_time_zone(std::chrono::seconds(asUTC - t));
}

}  // namespace orvanta
