#pragma once

// The data pages of a house's operator application, entered in its table.

#include "orvanta/web/app.h"

namespace orvanta::web {

void mountMeterStatus(App& app);
void mountReadings(App& app);
void mountArchive(App& app);
void mountBillingYear(App& app);

}  // namespace orvanta::web
