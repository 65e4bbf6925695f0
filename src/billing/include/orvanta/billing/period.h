#pragma once

// The billing year's figures: what each unit consumed over a billing period,
// split where its tenants changed, each figure with the readings it came
// from. Month ends are read as the monthly figures read them, so a unit's
// figures over whole months are the sum of its monthly figures; a tenant
// change adds a reading on the day of the move.

#include <optional>
#include <string>
#include <vector>

#include "orvanta/billing/series.h"

namespace orvanta::billing {

struct BillingPeriod {
  Day From;
  Day To;  // both included
};

// The period that ends with the freeze month most meters of the units
// have (December when none has one), the latest that ended before `today`.
BillingPeriod DefaultBillingPeriod(const masterdata::MasterData& md, const Day& today);
// The period of two days as entered: the end not before the start, at most
// a year and a day apart. German message otherwise.
Result<BillingPeriod> CheckBillingPeriod(const Day& from, const Day& to);

// A reading a figure came from.
struct PeriodReading {
  std::string Meter;
  telegram::Day Target;  // the day it stands for
  telegram::Day Day;     // the day of the telegram, or the billing date for a frozen value
  std::int64_t Value = 0;
  bool BillingDate = false;  // the value the meter froze at its billing date
  bool LookedBack() const { return !BillingDate && Day != Target; }
};

// What a figure whose meter restarted at its billing date tells the reader:
// its end value counts from zero, not from its start value.
inline constexpr const char* kCountedFromZero = "nach dem Stichtag von 0 an gezählt";

// One meter point over a stretch of days.
struct PointFigure {
  std::string MeterPointID;
  std::string Room;
  masterdata::Kind Kind;
  std::optional<PeriodReading> Start;  // the value at the end of the day before the stretch
  std::optional<PeriodReading> End;    // the value at the end of its last day
  std::vector<SwapCorrection> Swaps;
  bool BillingReset = false;
  double Factor = 1;  // of the meter at the end
  double RawConsumption = 0;
  double Consumption = 0;  // rated, in register steps
  bool Complete = false;   // both readings found: the consumption holds
  std::string Problem;     // German: why not, when it does not
};

// A stretch of a unit with the same tenants; no tenant: vacancy.
struct Stretch {
  Day From;
  Day To;
  std::vector<const masterdata::Access*> Tenants;
  bool Vacant() const { return Tenants.empty(); }
  int Days() const { return From.DaysUntil(To) + 1; }
};

struct StretchFigures {
  billing::Stretch Stretch;
  std::vector<PointFigure> Points;  // the unit's billable meter points, in master data order
};

struct UnitFigures {
  const masterdata::Unit* Unit = nullptr;
  std::vector<StretchFigures> Stretches;
};

struct YearFigures {
  BillingPeriod Period;
  std::vector<UnitFigures> Units;  // units with billable meter points, in master data order
};

// The stretches of a unit within the period, split at every start and end
// of its tenants' accesses.
std::vector<Stretch> TenantStretches(const masterdata::MasterData& md, const std::string& unitID,
                                     const BillingPeriod& period);

// The figures of every unit. A reading that is missing or cannot be read
// (a damaged row, the archive failing) marks the figure incomplete with the
// reason; it never counts as zero.
Result<YearFigures> BuildYearFigures(Source src, const masterdata::MasterData& md, const BillingPeriod& period,
                                     int lookbackDays);

// One meter point over consecutive stretches `ends` (the last day of each;
// the first begins at `from`).
Result<std::vector<PointFigure>> PointFigures(Source src, const masterdata::MasterData& md,
                                              const masterdata::MeterPoint& point, const Day& from,
                                              const std::vector<Day>& ends, int lookbackDays);

// A rated consumption in the unit masterdata::KindUnit names (water in m³).
double InKindUnit(masterdata::Kind kind, double consumption);
// How a stretch's tenants are named: their names, else their e-mail
// addresses, else the start of the access.
std::string TenantNames(const Stretch& stretch);

}  // namespace orvanta::billing
