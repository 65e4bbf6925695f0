#pragma once

// How values look on the pages: the master data forms (days, factors,
// kinds, readings, keys) and sizes and times.

#include <cstdint>
#include <string>

#include "orvanta/common/instant.h"
#include "orvanta/masterdata/forms.h"

namespace orvanta::web {

using masterdata::factorLabel;
using masterdata::formatCubicMeters;
using masterdata::formatDay;
using masterdata::formatReadingValue;
using masterdata::KindOption;
using masterdata::kindOption;
using masterdata::parseAESKey;
using masterdata::parseGridDay;
using masterdata::parseKind;
using masterdata::parseReadingValue;

// "512 B", "1.5 KiB" … "TiB".
std::string bytesHuman(std::int64_t n);
// "–" for the never-set time, else "02.01.2006 15:04" in Berlin time.
std::string when(Instant t);

}  // namespace orvanta::web
