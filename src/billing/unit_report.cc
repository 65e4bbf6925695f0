/*
 * Builds the monthly consumption report of one unit. BuildUnitReport collects the unit's meter
 * points, gets a building-wide average per square metre for each kind among them, turns each point
 * into a report of its own and folds the reports of one kind into a KindReport. Points without a
 * result for the target month drop out on the way, while a failure in any of these steps ends the
 * whole report. Averages may come from the Source's cache.
 */
#include <fmt/format.h>

#include <algorithm>

#include "orvanta/billing/series.h"

namespace orvanta::billing {
namespace {

// Gives an empty optional, not an error, when the point has no result for the target month. With
// MonthOnly, History stays empty.
Result<std::optional<MeterPointReport>> buildMeterPointReport(Source src, const masterdata::MasterData& md,
                                                              const masterdata::MeterPoint& point, const Day& target,
                                                              int lookbackDays, Detail detail) {
  const std::string label = target.String().substr(0, 7);
  MeterPointReport r;
  r.MeterPointID = point.ID;
  r.Room = point.Room;
  if (detail == Detail::MonthOnly) {
    // The results are read in the order of the labels: 0 is the target month, 1 the month before
    // and 2 the same month a year earlier. Going back 400 days reaches past the first day of that
    // last month even from a 31st across a leap day: 366 + 30 = 396.
    auto months = MeterPointMonths(src, md, point.ID, target.AddDays(-400), target,
                                   {label, OffsetMonth(label, -1), OffsetMonth(label, -12)}, lookbackDays);
    if (!months) return Fail(months.error());
    if (!(*months)[0]) return std::nullopt;
    r.CurrentMonth = std::move(*(*months)[0]);
    r.CurrentReading = r.CurrentMonth.Current;
    r.PriorMonth = std::move((*months)[1]);
    r.PriorYearMonth = std::move((*months)[2]);
    return r;
  }
  auto series = MeterPointSeries(src, md, point.ID, target.AddDays(-400), target, lookbackDays);
  if (!series) return Fail(series.error());
  std::size_t i = 0;
  while (i < series->size() && (*series)[i].Month != label) ++i;
  if (i == series->size()) return std::nullopt;
  r.CurrentMonth = (*series)[i];
  r.CurrentReading = r.CurrentMonth.Current;
  r.PriorMonth = FirstLabelled(*series, OffsetMonth(label, -1));
  r.PriorYearMonth = FirstLabelled(*series, OffsetMonth(label, -12));
  // Keeps at most twelve months ending with the target: i = 14 copies entries 3 to 14, i = 5
  // copies 0 to 5. The check on i keeps the unsigned subtraction from wrapping.
  r.History.assign(series->begin() + static_cast<long>(i >= 11 ? i - 11 : 0), series->begin() + static_cast<long>(i) + 1);
  return r;
}

// Stays empty when no report has the month, so that missing data can be told from a consumption of
// zero. Values 5, none and 7 give 12.
std::optional<MonthResult> sumOptionalMonth(const std::vector<MeterPointReport>& reports,
                                            std::optional<MonthResult> MeterPointReport::*field) {
  std::optional<MonthResult> sum;
  for (const MeterPointReport& r : reports) {
    const auto& month = r.*field;
    if (!month) continue;
    if (!sum) sum.emplace();
    sum->Month = month->Month;
    sum->Consumption += month->Consumption;
  }
  return sum;
}

KindReport aggregateKindReport(masterdata::Kind kind, const std::vector<MeterPointReport>& reports,
                               const masterdata::Building& building, double area, double average) {
  KindReport k;
  k.Kind = kind;
  k.CurrentMonth.Month = reports.front().CurrentMonth.Month;
  for (const MeterPointReport& r : reports) k.CurrentMonth.Consumption += r.CurrentMonth.Consumption;
  k.PriorMonth = sumOptionalMonth(reports, &MeterPointReport::PriorMonth);
  k.PriorYearMonth = sumOptionalMonth(reports, &MeterPointReport::PriorYearMonth);
  // Points may cover different months, so consumption is summed by label; the map also puts
  // History in ascending label order.
  std::map<std::string, double> history;
  for (const MeterPointReport& r : reports) {
    for (const MonthResult& h : r.History) history[h.Month] += h.Consumption;
  }
  k.History.reserve(history.size());
  for (const auto& [month, consumption] : history) {
    MonthResult& m = k.History.emplace_back();
    m.Month = month;
    m.Consumption = consumption;
  }
  const KWhFigure kwh = ToKWh(kind, k.CurrentMonth.Consumption, building);
  k.KWh = kwh.KWh;
  k.KWhApplicable = kwh.Applicable;
  if (k.PriorMonth) k.PriorMonthKWh = ToKWh(kind, k.PriorMonth->Consumption, building).KWh;
  if (k.PriorYearMonth) k.PriorYearMonthKWh = ToKWh(kind, k.PriorYearMonth->Consumption, building).KWh;
  // Both divisors must be positive, otherwise the comparison fields are left untouched. With 600
  // used on 50 square metres and an average of 10, own is 12 and the percentage 20.
  if (area > 0 && average > 0) {
    const double own = k.CurrentMonth.Consumption / area;
    k.ComparisonPercent = 100 * (own / average - 1);
    k.ComparisonApplicable = true;
    if (k.KWhApplicable) {
      k.ComparisonOwnPerM2 = ToKWh(kind, own, building).KWh;
      k.ComparisonAvgPerM2 = ToKWh(kind, average, building).KWh;
    } else {
      k.ComparisonOwnPerM2 = own / 1000;
      k.ComparisonAvgPerM2 = average / 1000;
    }
  }
  for (const MeterPointReport& r : reports) {
    k.Readings.push_back({r.MeterPointID, r.Room, r.CurrentMonth.Previous, r.CurrentReading,
                          r.CurrentMonth.RawConsumption, r.CurrentMonth.Factor, r.CurrentMonth.Consumption});
  }
  return k;
}

}  // namespace

Result<double> buildingComparison(Source src, const masterdata::MasterData& md, masterdata::Kind kind,
                                  const Day& targetMonth, int lookbackDays);

KWhFigure ToKWh(masterdata::Kind kind, double consumption, const masterdata::Building& building) {
  switch (kind.Value) {
    case 0: return {consumption * building.EffectiveHeatingKWhPerUnit(), true};
    // The factor is per cubic metre, hence the division: 2500 at a factor of 60 gives 2.5 * 60 =
    // 150.
    case 1: return {consumption / 1000 * building.EffectiveHotWaterKWhPerM3(), true};
    case 3: return {consumption, true};
    default: return {0, false};
  }
}

// Divides total consumption by total area instead of averaging the units' own figures. A unit
// without consumption still adds its area, so 100 used in a unit of 40 square metres beside an
// idle one of 60 gives 1. Consumption of a unit missing from the areas is ignored.
Result<double> BuildingComparison(const std::map<std::string, double>& consumptionPerUnit,
                                  const std::map<std::string, double>& areaPerUnitM2) {
  double area = 0, consumption = 0;
  for (const auto& [unit, a] : areaPerUnitM2) {
    area += a;
    if (auto it = consumptionPerUnit.find(unit); it != consumptionPerUnit.end()) consumption += it->second;
  }
  if (area <= 0) return Fail("billing: total building area must be greater than zero");
  return consumption / area;
}

Result<double> BuildingComparisonForMonth(Source src, const masterdata::MasterData& md, masterdata::Kind kind,
                                          const Day& targetMonth, int lookbackDays) {
  Cache* cache = src.GetCache();
  // The key holds nothing of the master data, so the cache is used only when it has an index for
  // md; otherwise the average is worked out afresh.
  if (cache != nullptr && cache->Index(md) == nullptr) cache = nullptr;
  const auto key = std::tuple{kind.Value, targetMonth.String(), lookbackDays};
  if (cache != nullptr) {
    if (auto it = cache->Comparisons.find(key); it != cache->Comparisons.end()) return it->second;
  }
  Result<double> average = buildingComparison(src, md, kind, targetMonth, lookbackDays);
  if (cache != nullptr) cache->Comparisons.emplace(key, average);
  return average;
}

Result<double> buildingComparison(Source src, const masterdata::MasterData& md, masterdata::Kind kind,
                                  const Day& targetMonth, int lookbackDays) {
  std::map<std::string, double> areas, consumption;
  for (const masterdata::Unit& u : md.Units) areas[u.ID] = u.AreaM2;
  const std::string label = targetMonth.String().substr(0, 7);
  for (const masterdata::MeterPoint& p : md.MeterPoints) {
    if (p.Kind != kind || !p.PartOfBilling()) continue;
    // Only one month is wanted, and 40 days back reaches before its first day even from a 31st.
    auto month = MeterPointMonths(src, md, p.ID, targetMonth.AddDays(-40), targetMonth, {label}, lookbackDays);
    if (!month) return Fail(month.error());
    if (month->front()) consumption[p.UnitID] += month->front()->Consumption;
  }
  return BuildingComparison(consumption, areas);
}

// The unit's billable meter points in master data order, from the cache's
// index when there is one.
MeterIndex::Points PointsInUnit(Source src, const masterdata::MasterData& md, const std::string& unitID) {
  if (Cache* c = src.GetCache()) {
    if (const MeterIndex* index = c->Index(md)) return index->InUnit(unitID);
  }
  // The list holds pointers into md.MeterPoints, so md must outlive it and stay unchanged.
  MeterIndex::Points points;
  for (const masterdata::MeterPoint& p : md.MeterPoints) {
    if (p.InUnit(unitID)) points.push_back(&p);
  }
  return points;
}

Result<UnitReport> BuildUnitReport(Source src, const masterdata::MasterData& md, const masterdata::Building& building,
                                   const std::string& unitID, const Day& targetMonth, int lookbackDays,
                                   Detail detail) {
  UnitReport report;
  report.UnitID = unitID;
  report.Month = targetMonth.String().substr(0, 7);
  const MeterIndex::Points points = PointsInUnit(src, md, unitID);
  std::vector<int> kinds;
  for (const masterdata::MeterPoint* p : points) {
    if (std::find(kinds.begin(), kinds.end(), p->Kind.Value) == kinds.end()) kinds.push_back(p->Kind.Value);
  }
  for (int kind : kinds) {
    auto average = BuildingComparisonForMonth(src, md, masterdata::Kind{kind}, targetMonth, lookbackDays);
    if (!average) return Fail(average.error());
    report.ComparisonPerM2[kind] = *average;
  }
  // Stays 0 for an unknown unit, which makes aggregateKindReport skip the comparison.
  double area = 0;
  for (const masterdata::Unit& u : md.Units) {
    if (u.ID == unitID) {
      area = u.AreaM2;
      break;
    }
  }
  std::map<int, std::vector<MeterPointReport>> byKind;
  for (const masterdata::MeterPoint* p : points) {
    auto r = buildMeterPointReport(src, md, *p, targetMonth, lookbackDays, detail);
    if (!r) return Fail(Error::Wrap(fmt::format("billing: meter point {}", p->ID), r.error()));
    // An entry in byKind comes into being only with its first report, which gives
    // aggregateKindReport the non-empty list its front() needs.
    if (*r) byKind[p->Kind.Value].push_back(std::move(**r));
  }
  // The output follows kindDisplayOrder, and a kind without a reported point is left out even
  // though its average stays in ComparisonPerM2.
  for (int kind : kindDisplayOrder) {
    auto it = byKind.find(kind);
    if (it == byKind.end()) continue;
    const double average = report.ComparisonPerM2.contains(kind) ? report.ComparisonPerM2[kind] : 0;
    report.Kinds.push_back(aggregateKindReport(masterdata::Kind{kind}, it->second, building, area, average));
  }
  return report;
}

}  // namespace orvanta::billing
