// The CO2 costs between landlord and tenants (CO2KostAufG): the stepped
// model of residential buildings by the emissions per m² of living area
// and year, half each for other buildings, the reductions of § 9, and the
// tenants' CO2 costs shared like the fuel costs they are part of.

#include <fmt/format.h>

#include "orvanta/common/strings.h"
#include "orvanta/report/report.h"
#include "parts.h"

namespace orvanta::heatcost {

Co2Stage StageFor(double kgPerM2Year) {
  // The lower bound of stages 2 to 10 in kg/(m²·a), and the landlord's part.
  constexpr double kFrom[] = {12, 17, 22, 27, 32, 37, 42, 47, 52};
  constexpr int kLandlordPerMille[] = {0, 100, 200, 300, 400, 500, 600, 700, 800, 950};
  int stage = 1;
  for (const double from : kFrom) {
    if (kgPerM2Year >= from) ++stage;
  }
  return {stage, kLandlordPerMille[stage - 1]};
}

namespace detail {
namespace {

// The part of each line in the costs the CO2 costs are contained in: the
// heating costs, and the hot water's too where one system does both.
std::vector<double> FuelWeights(const Costs& costs, const Statement& s) {
  std::vector<double> weights;
  for (const Line& l : s.Lines) {
    weights.push_back(static_cast<double>(l.HeatingShare.Total() + (costs.Combined ? l.HotWaterShare.Total() : 0)));
  }
  return weights;
}

}  // namespace

Status SplitCo2(const Costs& costs, Statement& s) {
  if (!costs.Co2) return {};
  Co2Split split;
  split.Entered = *costs.Co2;
  const Co2Entry& e = split.Entered;
  if (e.EmissionsKg > 0) {
    split.EmissionsKg = e.EmissionsKg;
    split.EmissionsSource = "laut Rechnung des Lieferanten";
  } else {
    split.EmissionsKg = e.EnergyKWh * e.KgPerKWh;
    split.EmissionsSource = fmt::format("{} kWh × {} kg CO2/kWh laut Rechnung", report::Number(e.EnergyKWh, 0),
                                        ShortestDecimalComma(e.KgPerKWh));
  }
  const std::int64_t fuelCents = costs.HeatingCents + (costs.Combined ? costs.HotWaterCents : 0);
  if (e.Cents > fuelCents) {
    return Fail(fmt::format("Die CO2-Kosten ({}) sind größer als die Kosten, in denen sie enthalten sind ({}).",
                            Euro(e.Cents), Euro(fuelCents)));
  }
  split.AreaM2 = s.AreaM2;
  if (!(split.AreaM2 > 0)) return Fail("Die Wohnungen haben keine Fläche; der CO2-Ausstoß je m² lässt sich nicht bestimmen.");
  // A period shorter or longer than twelve months counts by its days.
  const billing::BillingPeriod& p = costs.Period;
  const double yearDays = p.From.DaysUntil(ShiftYear(p.From, 1));
  const double periodDays = p.From.DaysUntil(p.To) + 1;
  split.KgPerM2Year = split.EmissionsKg / split.AreaM2 * yearDays / periodDays;
  int perMille = 500;  // § 8: not a residential building
  if (e.Residential) {
    const Co2Stage stage = StageFor(split.KgPerM2Year);
    split.Stage = stage.Stage;
    perMille = stage.LandlordPerMille;
  }
  if (e.Restrictions == 1) perMille /= 2;
  if (e.Restrictions >= 2) perMille = 0;
  split.LandlordPerMille = perMille;
  split.LandlordCents = (e.Cents * perMille + 500) / 1000;
  const auto co2 = e.Cents > 0 ? ShareOut(e.Cents, FuelWeights(costs, s)) : std::vector<std::int64_t>(s.Lines.size());
  if (!co2) return std::unexpected(co2.error());
  std::vector<double> byCo2;
  for (std::size_t i = 0; i < s.Lines.size(); ++i) {
    s.Lines[i].Co2Cents = (*co2)[i];
    byCo2.push_back(static_cast<double>((*co2)[i]));
  }
  if (split.LandlordCents > 0) {
    const auto credit = ShareOut(split.LandlordCents, byCo2);
    if (!credit) return std::unexpected(credit.error());
    for (std::size_t i = 0; i < s.Lines.size(); ++i) s.Lines[i].LandlordCo2Cents = (*credit)[i];
  }
  s.Co2 = split;
  return {};
}

void AddAdvances(const Costs& costs, Statement& s) {
  for (Line& l : s.Lines) {
    if (l.Stretch.Vacant()) continue;
    std::vector<Advance> own;
    for (const Advance& a : costs.Advances) {
      if (a.UnitID == l.Unit->ID && a.StretchFrom == l.Stretch.From) own.push_back(a);
    }
    if (!own.empty()) l.AdvancesCents = PaidAdvances(own, l.Stretch);
  }
}

}  // namespace detail
}  // namespace orvanta::heatcost
