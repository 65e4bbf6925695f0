#pragma once

// Which tenants get a page for a month.

#include <string>

#include "orvanta/masterdata/masterdata.h"
#include "orvanta/telegram/telegram.h"

namespace orvanta::web {

// Started by the month's end, and not moved out more than two calendar
// months before today.
bool wanted(const masterdata::Access& a, const std::string& month, const telegram::Day& today);

}  // namespace orvanta::web
