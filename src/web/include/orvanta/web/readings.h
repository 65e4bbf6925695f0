#pragma once

// The range of days the readings and archive pages show, and its quick
// choices.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "orvanta/archive/store.h"
#include "orvanta/web/http.h"

namespace orvanta::web {

using telegram::Day;

// The range a page shows without one asked for: the last day and the 89
// before it.
inline constexpr int readingsDefaultRangeDays = 90;

struct readingsFilter {
  Day From;
  Day To;
  std::vector<std::string> MeterIDs;  // empty: every meter

  // "from=…&meter=…&to=…", keys in alphabetical order.
  std::string QueryString() const;
};

struct readingsPreset {
  std::string Label;
  Day From;
  Day To;
  bool Active = false;
};

struct ParsedFilter {
  readingsFilter Filter;
  std::string Message;  // what was wrong with the query, if anything
};
ParsedFilter parseReadingsFilter(const Request& req, const Day& today);

std::vector<readingsPreset> readingsPresets(const Day& today, const archive::Stats& stats,
                                            const readingsFilter& current);
// The quick ranges as the pages' templates take them.
nlohmann::json readingsPresetsView(const std::vector<readingsPreset>& presets);

}  // namespace orvanta::web
