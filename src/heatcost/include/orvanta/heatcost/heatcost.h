#pragma once

// The heating cost statement of a billing period: the costs the landlord
// enters, split between heating and hot water and between consumption and
// area, shared out over the units' tenant stretches from the billing year's
// figures, in whole cents that add up to the entered totals. Leans on the
// evaluation's year figures (billing/period.h).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/billing/period.h"

namespace orvanta::heatcost {

// What the landlord enters for one house and period; kept in the house
// folder's file "heizkosten.json".
struct Costs {
  billing::BillingPeriod Period;
  std::int64_t HeatingCents = 0;   // heating, or heating and hot water together when Combined
  std::int64_t HotWaterCents = 0;  // hot water billed apart (not Combined)
  bool Combined = false;           // one system heats the rooms and the water
  int ConsumptionPercent = 70;     // 50 to 70; the rest by area
  // Combined: the energy the system used in the period (kWh, lower heating
  // value), and how the hot water's share is found: the heat a meter point
  // of the house measured, or from the hot water volume and its temperature.
  double EnergyKWh = 0;
  std::string HotWaterHeatMeterPoint;
  double HotWaterCelsius = 60;
};

inline constexpr const char* kCostsFile = "heizkosten.json";

// The costs of every period in the file; none when it does not exist.
Result<std::vector<Costs>> LoadCosts(const std::string& path);
// Keeps `costs` in the file, in place of those of the same period.
Status SaveCosts(const std::string& path, const Costs& costs);
std::optional<Costs> CostsFor(const std::vector<Costs>& all, const billing::BillingPeriod& period);

// A form's texts; German message for what is wrong.
struct CostsForm {
  std::string Heating, HotWater, Combined, ConsumptionPercent, EnergyKWh, HotWaterHeatMeterPoint, HotWaterCelsius;
};
Result<Costs> ParseCosts(const CostsForm& form, const billing::BillingPeriod& period,
                         const masterdata::MasterData& md);
// "12.345,67" (also "12345,67", "12345.67", "12345"; a "€" is ignored) as cents.
Result<std::int64_t> ParseEuro(std::string_view text);
// "12.345,67 €", and the number alone, "12.345,67", as a form shows it.
std::string Euro(std::int64_t cents);
std::string EuroNumber(std::int64_t cents);

// `cents` shared by `weights`: each share is the exact share rounded down,
// and the cents left over go to the largest remainders, the earlier on
// equal ones; the shares add up to `cents`. A German message when a weight
// is negative or no finite number, or their sum is not above zero.
Result<std::vector<std::int64_t>> ShareOut(std::int64_t cents, const std::vector<double>& weights);

// A meter point's consumption in a stretch that had to be estimated.
struct Estimate {
  std::string MeterPointID;
  std::string Room;
  masterdata::Kind Kind;
  double Consumption = 0;  // rated, in register steps
  std::string Reason;      // German
};

struct Split {
  std::int64_t ConsumptionCents = 0;
  std::int64_t AreaCents = 0;
  std::int64_t Total() const { return ConsumptionCents + AreaCents; }
};

// One tenant stretch of a unit (or a vacancy).
struct Line {
  const masterdata::Unit* Unit = nullptr;
  billing::Stretch Stretch;
  const billing::StretchFigures* Figures = nullptr;
  double AreaDays = 0;           // area × days
  double Heating = 0;            // in HeatingUnit
  double HotWaterM3 = 0;
  std::vector<Estimate> Estimates;
  Split HeatingShare;
  Split HotWaterShare;
  std::int64_t Total() const { return HeatingShare.Total() + HotWaterShare.Total(); }
};

// How one cost position was split: its amount, the part by consumption and
// the key figures.
struct Position {
  std::int64_t Cents = 0;
  int ConsumptionPercent = 0;
  Split Parts;
  double ConsumptionTotal = 0;
  double AreaDaysTotal = 0;
  bool AreaOnly = false;  // more than a quarter of the area estimated
};

struct Statement {
  Costs Entered;
  Position Heating;
  Position HotWater;
  std::string HeatingUnit;  // "Einheiten" or "kWh"
  double HotWaterHeatKWh = 0;  // Combined: the heat of the hot water
  std::string HotWaterHeatSource;  // German: how it was found
  std::vector<std::string> Notes;  // German: rules applied
  std::vector<Line> Lines;  // units in master data order, stretches in time order
};

// The statement of the figures under the entered costs. `src` is read for
// estimates (the same stretch a year before, the point's other months).
Result<Statement> BuildStatement(billing::Source src, const masterdata::MasterData& md,
                                 const billing::YearFigures& figures, const Costs& costs, int lookbackDays);

// The CSV downloads: the year's figures with their readings, and the
// statement's shares for the accountant; byte order mark first.
std::string YearFiguresCSV(const billing::YearFigures& figures);
std::string StatementCSV(const Statement& statement);

}  // namespace orvanta::heatcost
