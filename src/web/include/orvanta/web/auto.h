#pragma once

// When the automatic rounds fetch and provide, decided from the clock and
// a house's state alone.

#include <optional>
#include <string>
#include <vector>

#include "orvanta/common/instant.h"
#include "orvanta/house/house.h"

namespace orvanta::web {

// 00:00 on day 1 of the month of `now`, Berlin time.
Instant firstOfMonth(Instant now);
// After 05:00 (Berlin) when today's attempt is still missing, or every
// round while the last attempt failed.
bool fetchDue(Instant now, const house::FetchState& state);
// The last complete month, once every device has sent data sealed in the
// current month and that month is not provided yet.
std::optional<std::string> provideDue(Instant now, const house::Config& cfg);
// From the 5th on: the devices whose data of the new month are missing.
std::vector<std::string> missingDevices(Instant now, const house::Config& cfg);

// One notification as the house list shows it.
struct Note {
  Instant At = kZeroInstant;
  std::string Title;
  std::string Text;
};
inline constexpr std::size_t kNotesKept = 20;

}  // namespace orvanta::web
