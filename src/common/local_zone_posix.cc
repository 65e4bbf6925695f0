/*
 * Hands back cctz's local zone, whose own rules cover differing instants.
 */
#include "local_zone.h"

namespace orvanta {

cctz::time_zone LocalZoneAt(std::chrono::system_clock::time_point) { return cctz::local_time_zone(); }

}  // namespace orvanta
