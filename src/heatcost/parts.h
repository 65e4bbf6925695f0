#pragma once

// The steps of a statement after the costs are shared out: the CO2 split
// and the advances. Within the library only.

#include "orvanta/heatcost/heatcost.h"

namespace orvanta::heatcost::detail {

// The same day `years` later or earlier; 29 February becomes the 28th.
telegram::Day ShiftYear(const telegram::Day& day, int years);
// The landlord's part of the CO2 costs, and every line's CO2 costs and
// credit; nothing without CO2 costs entered.
Status SplitCo2(const Costs& costs, Statement& s);
// Every tenant line's advances, where entered.
void AddAdvances(const Costs& costs, Statement& s);

}  // namespace orvanta::heatcost::detail
