#pragma once

// The heating cost statement of a billing period: the costs the landlord
// enters, split between heating and hot water and between consumption and
// area, shared out over the units' tenant stretches from the billing year's
// figures, in whole cents that add up to the entered totals. Leans on the
// evaluation's year figures (billing/period.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanta/billing/period.h"

namespace orvanta::heatcost {

// The kinds of cost a statement lists (HeizkostenV § 7 (2), § 8 (2)).
enum class ItemKind { Fuel, OperatingCurrent, Maintenance, Measurement, DeviceRent, Metering, Other, Total };
inline constexpr ItemKind kItemKinds[] = {ItemKind::Fuel,       ItemKind::OperatingCurrent, ItemKind::Maintenance,
                                          ItemKind::Measurement, ItemKind::DeviceRent,      ItemKind::Metering,
                                          ItemKind::Other};
std::string_view ItemKindName(ItemKind kind);  // German, as the statement lists it
std::string_view ItemKindKey(ItemKind kind);   // in the file and the form
std::optional<ItemKind> ItemKindOfKey(std::string_view key);
inline constexpr const char* kFuelUnits[] = {"kWh", "Liter", "m³", "kg"};

// One cost position with its amount.
struct CostItem {
  ItemKind Kind = ItemKind::Total;
  std::string Name;          // German: the kind's name, the landlord's for Other
  std::int64_t Cents = 0;
  bool HotWater = false;     // a hot water cost billed apart
  double Quantity = 0;       // fuel: how much was used, in QuantityUnit
  std::string QuantityUnit;  // one of kFuelUnits
};

// The CO2 costs contained in the fuel costs, from the supplier's invoice
// (CO2KostAufG §§ 5-9). The emissions are entered, or worked out from the
// fuel's energy and the emission factor the invoice states.
struct Co2Entry {
  double EmissionsKg = 0;
  double EnergyKWh = 0;
  double KgPerKWh = 0;
  std::int64_t Cents = 0;
  bool Residential = true;  // §§ 5-7 stepped model; else § 8, half each
  int Restrictions = 0;     // § 9: 0 none, 1 one kind of restriction (landlord's part halved), 2 both (no split)
};

// A monthly advance for heating and hot water of one tenant stretch, due
// from a day on; a later entry of the stretch replaces it from its day.
struct Advance {
  std::string UnitID;
  telegram::Day StretchFrom;  // the stretch's first day in the period
  telegram::Day From;
  std::int64_t MonthlyCents = 0;
};

// What § 6a (3) HeizkostenV asks of every statement beside the figures,
// as the landlord enters it for the period.
struct Disclosure {
  std::string FuelMix;                   // e.g. "Erdgas 100 %"
  std::string DistrictHeatingEmissions;  // district heating only
  std::string PrimaryEnergyFactor;       // district heating only
  std::string Taxes;                     // taxes, levies and duties contained
  // The location's degree-day figures of this and the previous period, for
  // the weather-adjusted comparison; 0 when not entered.
  double DegreeDaysNow = 0, DegreeDaysBefore = 0;
  std::string DegreeDaysSource;
};

// The landlord's own texts, the same for every period of the house.
struct Landlord {
  std::string Name;
  std::string Address;
  std::string EnergyAdvice;  // contact points for energy advice
  std::string Complaints;    // complaint and dispute resolution
};
Landlord DefaultLandlord();
// The texts trimmed; a German message when one is too long.
Result<Landlord> CheckLandlord(const Landlord& form);

// What the landlord enters for one house and period; kept in the house
// folder's file "heizkosten.json".
struct Costs {
  billing::BillingPeriod Period;
  std::int64_t HeatingCents = 0;   // heating, or heating and hot water together when Combined
  std::int64_t HotWaterCents = 0;  // hot water billed apart (not Combined)
  // The positions behind the two sums; a file from before positions holds
  // one "Heizkosten gesamt" (and one for hot water billed apart).
  std::vector<CostItem> Items;
  std::optional<Co2Entry> Co2;
  std::vector<Advance> Advances;
  Disclosure Info;
  bool Combined = false;           // one system heats the rooms and the water
  int ConsumptionPercent = 70;     // 50 to 70; the rest by area
  // At a change of tenants, the heating's part by area is split by the
  // months' degree days (§ 9b (2) HeizkostenV) instead of by days; hot
  // water's always by days.
  bool DegreeDaySplit = false;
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
// Keeps `costs` in the file, in place of those of the same period; the
// advances and § 6a texts entered before stay unless `costs` brings its own.
Status SaveCosts(const std::string& path, const Costs& costs);
std::optional<Costs> CostsFor(const std::vector<Costs>& all, const billing::BillingPeriod& period);
// One period's costs as the file holds them, as JSON text.
std::string CostsJSONText(const Costs& costs);
// The landlord's texts of the file, the defaults where it has none.
Result<Landlord> LoadLandlord(const std::string& path);
Status SaveLandlord(const std::string& path, const Landlord& landlord);
// Replaces the advances of one period's costs in the file.
Status SaveAdvances(const std::string& path, const billing::BillingPeriod& period, std::vector<Advance> advances);

// The sums of the items, by heating and hot water billed apart.
void SumItems(Costs& costs);

// A form's texts; German message for what is wrong. Items holds, by kind
// key, the heating and the hot water amount; Others the named positions.
struct CostsForm {
  std::string Heating, HotWater, Combined, ConsumptionPercent, EnergyKWh, HotWaterHeatMeterPoint, HotWaterCelsius;
  struct Amounts {
    std::string Heating, HotWater;
  };
  std::vector<std::pair<std::string, Amounts>> Items;
  std::vector<std::pair<std::string, Amounts>> Others;  // name, amounts
  std::string FuelQuantity, FuelUnit;
  std::string AreaSplit;  // "days" (also empty) or "degree_days"
  std::string Co2Kg, Co2EnergyKWh, Co2KgPerKWh, Co2Euro, Co2Residential, Co2Restrictions;
  Disclosure Info;  // its texts; the degree days come as texts:
  std::string DegreeDaysNow, DegreeDaysBefore;
};
Result<Costs> ParseCosts(const CostsForm& form, const billing::BillingPeriod& period,
                         const masterdata::MasterData& md);
// One stretch's advances as a form writes them: "80,00", or with changes,
// "80,00; ab 01.07.2025: 95,00"; empty for none entered.
Result<std::vector<Advance>> ParseAdvances(std::string_view text, const std::string& unitID,
                                           const telegram::Day& stretchFrom);
std::string AdvancesText(const std::vector<Advance>& advances);
// What the advances of a stretch came to: a whole month's amount for a
// month the stretch covers whole at one amount, else the month's amount
// by its days (rounded to the cent per month).
std::int64_t PaidAdvances(const std::vector<Advance>& advances, const billing::Stretch& stretch);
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
  double HeatingAreaDays = 0;    // the same, or by degree days: area × share of the year's degree days × 365
  double Heating = 0;            // in HeatingUnit
  double AllocatorUnits = 0;     // of those, the allocators' units before their conversion to kWh
  double HotWaterM3 = 0;
  std::vector<Estimate> Estimates;
  Split HeatingShare;
  Split HotWaterShare;
  std::int64_t Total() const { return HeatingShare.Total() + HotWaterShare.Total(); }
  std::int64_t Co2Cents = 0;          // the CO2 costs contained in Total()
  std::int64_t LandlordCo2Cents = 0;  // of those, the landlord's part, credited
  std::optional<std::int64_t> AdvancesCents;  // none entered: no figure at all
  std::int64_t Due() const { return Total() - LandlordCo2Cents; }
};

// The CO2 split of the statement (CO2KostAufG § 7 (3)).
struct Co2Split {
  Co2Entry Entered;
  double EmissionsKg = 0;
  std::string EmissionsSource;  // German: entered, or the computation
  double AreaM2 = 0;
  double KgPerM2Year = 0;
  int Stage = 0;              // 1 to 10; 0 outside the stepped model
  int LandlordPerMille = 0;   // after § 9
  std::int64_t LandlordCents = 0;
};
// The share of the heating year's degree days that fall in `stretch`, by
// the usual table of per mille per month (January 170 … December 160,
// June to August 40 together), each month's spread evenly over its days.
double DegreeDayShare(const billing::Stretch& stretch);

// The stage of the stepped model and the landlord's part in per mille.
struct Co2Stage {
  int Stage = 0;
  int LandlordPerMille = 0;
};
Co2Stage StageFor(double kgPerM2Year);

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
  double KWhPerAllocatorUnit = 0;  // where allocators are converted to kWh
  double HotWaterHeatKWh = 0;  // Combined: the heat of the hot water
  std::string HotWaterHeatSource;  // German: how it was found
  std::vector<std::string> Notes;  // German: rules applied
  std::vector<std::string> Warnings;  // German: for the landlord, not the tenants' sheets
  std::vector<Line> Lines;  // units in master data order, stretches in time order
  std::optional<Co2Split> Co2;
  double AreaM2 = 0;  // the units' living area
};

// The statement of the figures under the entered costs. `src` is read for
// estimates (the same stretch a year before, the point's other months).
Result<Statement> BuildStatement(billing::Source src, const masterdata::MasterData& md,
                                 const billing::YearFigures& figures, const Costs& costs, int lookbackDays);

// The twelve months before the period (for a comparison), and the day by
// which the statement must reach the tenants: twelve months after the
// period's end (§ 556 (3) BGB).
billing::BillingPeriod PreviousPeriod(const billing::BillingPeriod& period);
telegram::Day StatementDeadline(const billing::BillingPeriod& period);

// The CSV downloads: the year's figures with their readings, and the
// statement's shares for the accountant; byte order mark first.
std::string YearFiguresCSV(const billing::YearFigures& figures);
// `provided`: per line, the day its sheet reached the tenants' page, if any.
std::string StatementCSV(const Statement& statement, const std::vector<std::string>& provided = {});

}  // namespace orvanta::heatcost
