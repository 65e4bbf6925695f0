#pragma once

// Pieces of the settings page that need no request: the allow list as
// typed, and the wait for a freshly set-up device.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/common/error.h"
#include "orvanta/device/device.h"
#include "orvanta/masterdata/masterdata.h"

namespace orvanta::web {

inline constexpr int kPollMin = 1;
inline constexpr int kPollMax = 60;

// Meter numbers split at line breaks, commas, semicolons and blanks; each
// must have 8 digits.
Result<std::vector<std::string>> parseAllowList(std::string_view text);
// Every 8-digit meter number of the master data, sorted, each once.
std::vector<std::string> allowListFromMasterData(const masterdata::MasterData& md);

// A message for the user and, when the setup did not end well, an error.
struct SetupOutcome {
  std::string Ok;
  std::string Error;
};
// Waits; false when the waiting was ended by a stop request.
using Wait = std::function<bool(std::chrono::milliseconds)>;
// After the restart: waits until the device serves the mailbox, then asks
// for the first upload (5 s, then up to 30 rounds of 3 s); a stop request
// ends it with ErrCancelled's text as the error.
SetupOutcome waitForMailbox(const device::Device& d, const Wait& wait);

}  // namespace orvanta::web
