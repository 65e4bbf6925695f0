#pragma once

// The master data page of a house: its tabs, the single-record actions and
// the tenant list.

#include <string>

#include "orvanta/masterdata/masterdata.h"
#include "orvanta/web/app.h"

namespace orvanta::web {

// Enters the master data and tenant routes in the app's table.
void mountMasterData(App& app);

// The ID offered for a new meter point: for a numeric unit U the first free
// of U×100+1…19 (U×100+21…39 for water), for a house meter H01…H99; empty
// when there is none.
std::string proposePlaceID(const masterdata::MasterData& md, const std::string& unitID, masterdata::Kind kind);

}  // namespace orvanta::web
