// Sharing out the heating costs (Heizkostenverordnung): hot water apart
// from heating where one system does both, each cost split into a part by
// consumption and a part by area, the consumption of a stretch without a
// reading estimated, and every share in whole cents.

#include "orvanta/heatcost/heatcost.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "orvanta/masterdata/forms.h"
#include "orvanta/report/report.h"
#include "parts.h"

namespace orvanta::heatcost {

// Month and day are taken over as text, and every day but 29 February exists in every year, so the
// result parses. The 29th becomes the 28th even if the target is a leap year: 2024-02-29 plus 4
// gives 2028-02-28.
telegram::Day detail::ShiftYear(const telegram::Day& day, int years) {
  const std::string& t = day.String();
  const int year = std::stoi(t.substr(0, 4)) + years;
  std::string dom = t.substr(8, 2);
  if (t.substr(5, 5) == "02-29") dom = "28";
  return telegram::ParseDay(fmt::format("{:04}-{}-{}", year, t.substr(5, 2), dom)).value();
}

namespace {

using detail::ShiftYear;

using billing::PointFigure;
using masterdata::Kind;
using telegram::Day;

// Heat per cubic metre and kelvin of warmed water, and the cold water's
// temperature, of the ordinance's formula for the hot water's heat.
constexpr double kKWhPerM3K = 2.5;
// HotWaterHeat spells out this value and the one above in its German text, so a change here needs
// the same change there.
constexpr double kColdWaterCelsius = 10;
// Beyond this share of the area estimated, costs go by area only.
constexpr double kMostEstimatedArea = 0.25;

bool IsHeating(Kind kind) { return kind == masterdata::kHeatCostAllocator || kind == masterdata::kHeatMeter; }

std::string Days(const Day& from, const Day& to) {
  return masterdata::formatDay(from.String()) + " bis " + masterdata::formatDay(to.String());
}

// The pointer leads into `md` and holds as long as its list of meter points is unchanged; an
// unknown id gives nullptr.
const masterdata::MeterPoint* PointOf(const masterdata::MasterData& md, const std::string& id) {
  for (const masterdata::MeterPoint& p : md.MeterPoints) {
    if (p.ID == id) return &p;
  }
  return nullptr;
}

// A point's results of the months of a stretch, by month: only results that
// span their own month (not those after a gap).
Result<std::map<std::string, double>> MonthsOf(billing::Source src, const masterdata::MasterData& md,
                                               const std::string& pointID, const billing::Stretch& stretch,
                                               int lookbackDays) {
  // Begins a day early because the first month's consumption counts from the reading at the end of
  // the month before: January needs the one of 31 December.
  auto series = billing::MeterPointSeries(src, md, pointID, stretch.From.AddDays(-1), stretch.To, lookbackDays);
  if (!series) return Fail(series.error());
  const std::string first = stretch.From.String().substr(0, 7), last = stretch.To.String().substr(0, 7);
  std::map<std::string, double> months;
  for (const billing::MonthResult& r : *series) {
    if (r.Month < first || r.Month > last) continue;
    // If February has no reading, the March result runs from January and holds two months. Booked
    // under March it would distort the comparison by month, so it is left out.
    if (r.Previous.Day.String().substr(0, 7) != billing::OffsetMonth(r.Month, -1)) continue;
    months[r.Month] += r.Consumption;
  }
  return months;
}

// For a stretch of whole months: the point's months with a result, carried
// over the whole stretch the way the comparable meter points (the same kind,
// every month of the stretch read) used theirs. Follows the heating season
// where a per-day rate would not.
std::optional<Estimate> ComparableEstimate(billing::Source src, const masterdata::MasterData& md,
                                           const PointFigure& figure, const billing::Stretch& stretch,
                                           int lookbackDays) {
  // The comparison works on whole calendar months; a stretch that begins or ends within a month is
  // left to the per-day estimate.
  if (stretch.From != stretch.From.FirstOfMonth() || stretch.To != stretch.To.LastOfMonth()) return std::nullopt;
  const std::size_t months = billing::MonthEnds(stretch.From, stretch.To).size();
  auto own = MonthsOf(src, md, figure.MeterPointID, stretch, lookbackDays);
  // A failed series counts like one without months: no estimate from here, and EstimateFor goes on
  // to its next way.
  if (!own || own->empty()) return std::nullopt;
  double known = 0, othersKnown = 0, othersAll = 0;
  for (const auto& [month, consumption] : *own) known += consumption;
  int comparables = 0;
  for (const masterdata::MeterPoint& p : md.MeterPoints) {
    if (p.ID == figure.MeterPointID || p.Kind != figure.Kind || !p.PartOfBilling()) continue;
    auto other = MonthsOf(src, md, p.ID, stretch, lookbackDays);
    // A point with a month missing would make othersAll too small and with it the estimate, so it
    // does not count as comparable.
    if (!other || other->size() != months) continue;
    ++comparables;
    for (const auto& [month, consumption] : *other) {
      othersAll += consumption;
      if (own->contains(month)) othersKnown += consumption;
    }
  }
  // Also guards the division below: the comparable points may have used nothing in the months
  // known here, for example in summer.
  if (comparables == 0 || othersKnown <= 0) return std::nullopt;
  // The known months are scaled by the others' whole over the others' same months. With 300 known,
  // and the others at 600 in those months and 1000 over the stretch, the estimate is 300 × 1000 /
  // 600 = 500.
  Estimate e{figure.MeterPointID, figure.Room, figure.Kind, known * othersAll / othersKnown, ""};
  e.Reason = fmt::format("{}; geschätzt aus {} von {} Monaten mit Werten nach dem Verlauf von {} vergleichbaren "
                         "Zählerplätzen",
                         figure.Problem, own->size(), months, comparables);
  return e;
}

// The consumption of a stretch without a reading: from the same stretch a
// year earlier; else from the point's months with a result, following the
// comparable meter points; else from those months per day.
Result<Estimate> EstimateFor(billing::Source src, const masterdata::MasterData& md, const PointFigure& figure,
                             const billing::Stretch& stretch, const billing::BillingPeriod& period,
                             int lookbackDays) {
  // The ways are tried from best to weakest, and the first with a result wins. The reason text
  // begins with the figure's own problem, so the statement can say why and how it was estimated.
  const masterdata::MeterPoint& point = *PointOf(md, figure.MeterPointID);
  Estimate e{figure.MeterPointID, figure.Room, figure.Kind, 0, ""};
  const Day priorFrom = ShiftYear(stretch.From, -1), priorTo = ShiftYear(stretch.To, -1);
  auto prior = billing::PointFigures(src, md, point, priorFrom, {priorTo}, lookbackDays);
  if (prior && prior->front().Complete) {
    // Scaled by days, as the two stretches can differ by a leap day. Both ends count, hence the +
    // 1: 730 units in 2023 become 730 × 366 / 365 = 732 for 2024.
    e.Consumption = prior->front().Consumption * stretch.Days() / (priorFrom.DaysUntil(priorTo) + 1);
    e.Reason = fmt::format("{}; geschätzt nach dem Verbrauch vom {}", figure.Problem, Days(priorFrom, priorTo));
    return e;
  }
  if (auto comparable = ComparableEstimate(src, md, figure, stretch, lookbackDays)) return std::move(*comparable);
  // Looks at the whole billing period, not just the stretch, since months before or after it also
  // tell the point's usual rate.
  auto series = billing::MeterPointSeries(src, md, point.ID, period.From.AddDays(-1), period.To, lookbackDays);
  if (series) {
    double consumption = 0;
    int days = 0;
    for (const billing::MonthResult& r : *series) {
      // Keeps results that end within the period and whose earlier reading is at most the lookback
      // before its eve. Others would bring in consumption of another time.
      if (r.Previous.Day.Before(period.From.AddDays(-1 - lookbackDays)) || period.To.Before(r.Current.Day)) continue;
      consumption += r.Consumption;
      days += r.Previous.Day.DaysUntil(r.Current.Day);
    }
    if (days > 0) {
      // 90 units over 180 measured days are 0.5 a day, so a stretch of 60 days gets 30. The day
      // check before it prevents a division by zero.
      e.Consumption = consumption / days * stretch.Days();
      e.Reason = fmt::format("{}; geschätzt aus {} Tagen mit Messwerten im Abrechnungszeitraum", figure.Problem, days);
      return e;
    }
  }
  // With nothing to estimate from, the whole statement fails. Counting the point as zero would
  // move its costs to the other lines.
  return Fail(fmt::format("Zählerplatz {} ({}, {}): {}; es gibt keinen Vergleichszeitraum und keine Monatswerte, "
                          "aus denen sich der Verbrauch schätzen ließe.",
                          figure.MeterPointID, figure.Room, Days(stretch.From, stretch.To), figure.Problem));
}

// The heating consumption of one figure in the statement's unit.
double HeatingValue(const masterdata::MasterData& md, Kind kind, double consumption, bool mixed) {
  // Conversion is needed just where both kinds of device must be added up. With allocators alone
  // their units can stay, because sharing out uses proportions.
  if (mixed && kind == masterdata::kHeatCostAllocator) return billing::ToKWh(kind, consumption, md.Building).KWh;
  return consumption;
}

// Adds to the line's sums, so the line must come in with them at zero and with its figures and
// stretch set. Cold water and other kinds play no part here.
Status FillLine(billing::Source src, const masterdata::MasterData& md, const billing::YearFigures& figures,
                bool mixed, int lookbackDays, Line& line) {
  for (const PointFigure& f : line.Figures->Points) {
    if (!IsHeating(f.Kind) && f.Kind != masterdata::kHotWater) continue;
    double consumption = f.Consumption;
    if (!f.Complete) {
      auto e = EstimateFor(src, md, f, line.Stretch, figures.Period, lookbackDays);
      if (!e) return std::unexpected(e.error());
      consumption = e->Consumption;
      // Kept on the line for more than display: SharePosition reads the estimates to decide
      // whether consumption may be used at all.
      line.Estimates.push_back(std::move(*e));
    }
    // Stands after the estimate so that estimated values are checked too. A negative consumption
    // would be a negative weight when the costs are shared out.
    if (consumption < 0) {
      return Fail(fmt::format("Zählerplatz {} ({}): der Verbrauch vom {} ist negativ; bitte die Zählerstände prüfen.",
                              f.MeterPointID, f.Room, Days(line.Stretch.From, line.Stretch.To)));
    }
    if (IsHeating(f.Kind)) line.Heating += HeatingValue(md, f.Kind, consumption, mixed);
    // In a mixed house Heating is already in kWh, so the units as read are kept beside it.
    if (mixed && f.Kind == masterdata::kHeatCostAllocator) line.AllocatorUnits += consumption;
    if (f.Kind == masterdata::kHotWater) line.HotWaterM3 += billing::InKindUnit(f.Kind, consumption);
  }
  return {};
}

// One estimated point is enough to mark the line. FillLine estimates heating and hot water points
// alone, so "not heating" means hot water here.
bool Estimated(const Line& line, bool heating) {
  return std::any_of(line.Estimates.begin(), line.Estimates.end(),
                     [&](const Estimate& e) { return IsHeating(e.Kind) == heating; });
}

// Splits a position into its parts and shares each out over the lines.
Status SharePosition(Position& p, std::vector<Line>& lines, bool heating, std::string_view name) {
  // The totals are added to the position, which must therefore be fresh. Heating and hot water
  // take the same path, and `heating` picks the weights and the share to fill.
  double estimatedArea = 0, allArea = 0;
  for (const Line& l : lines) {
    p.ConsumptionTotal += heating ? l.Heating : l.HotWaterM3;
    p.AreaDaysTotal += heating ? l.HeatingAreaDays : l.AreaDays;
    // The quarter is one of the area over time, whatever key splits it.
    allArea += l.AreaDays;
    if (Estimated(l, heating)) estimatedArea += l.AreaDays;
  }
  // The limit must be exceeded, not just reached. For equal days, 50 of 200 m² estimated is 0.25
  // and keeps the split by consumption; 60 of 200 m² is 0.3 and switches to area.
  p.AreaOnly = allArea > 0 && estimatedArea / allArea > kMostEstimatedArea;
  const int percent = p.AreaOnly ? 0 : p.ConsumptionPercent;
  p.Parts.ConsumptionCents = static_cast<std::int64_t>(std::llround(static_cast<double>(p.Cents) * percent / 100.0));
  // Taken as the remainder and not rounded by itself, so both parts add up to the cent: 10001
  // cents at 70 % give 7001 by consumption and 3000 by area.
  p.Parts.AreaCents = p.Cents - p.Parts.ConsumptionCents;
  // Tested on the cents, not on the percentage: without costs, or when all goes by area, a missing
  // consumption does no harm.
  if (p.Parts.ConsumptionCents > 0 && p.ConsumptionTotal <= 0) {
    return Fail(fmt::format("Für die {} ist im Abrechnungszeitraum kein Verbrauch erfasst; nach Verbrauch lässt sich "
                            "nicht verteilen.", name));
  }
  if (p.Parts.AreaCents > 0 && p.AreaDaysTotal <= 0) {
    return Fail("Die Wohnungen haben keine Fläche; nach Fläche lässt sich nicht verteilen.");
  }
  std::vector<double> byConsumption, byArea;
  for (const Line& l : lines) {
    byConsumption.push_back(heating ? l.Heating : l.HotWaterM3);
    byArea.push_back(heating ? l.HeatingAreaDays : l.AreaDays);
  }
  // A part of 0 cents gives zeros to all lines without calling ShareOut, because its weights may
  // then all be zero, as in a house without hot water costs.
  const auto none = std::vector<std::int64_t>(lines.size());
  const auto cons = p.Parts.ConsumptionCents > 0 ? ShareOut(p.Parts.ConsumptionCents, byConsumption) : none;
  if (!cons) return std::unexpected(cons.error());
  const auto area = p.Parts.AreaCents > 0 ? ShareOut(p.Parts.AreaCents, byArea) : none;
  if (!area) return std::unexpected(area.error());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    Split& s = heating ? lines[i].HeatingShare : lines[i].HotWaterShare;
    // The index ties shares to lines: both weight lists were filled in the order of `lines`.
    s = {(*cons)[i], (*area)[i]};
  }
  return {};
}

// The hot water's heat of a combined system, and how it was found.
Status HotWaterHeat(billing::Source src, const masterdata::MasterData& md, const billing::YearFigures& figures,
                    const std::vector<Line>& lines, int lookbackDays, Statement& s) {
  const Costs& c = s.Entered;
  // A heat meter named in the costs goes before the formula. An incomplete value of it is an error
  // and is not estimated, since it decides how the whole bill divides.
  if (!c.HotWaterHeatMeterPoint.empty()) {
    const masterdata::MeterPoint* point = PointOf(md, c.HotWaterHeatMeterPoint);
    if (point == nullptr) return Fail(fmt::format("Den Wärmezähler {} gibt es nicht mehr.", c.HotWaterHeatMeterPoint));
    auto f = billing::PointFigures(src, md, *point, figures.Period.From, {figures.Period.To}, lookbackDays);
    if (!f) return std::unexpected(f.error());
    if (!f->front().Complete) {
      return Fail(fmt::format("Der Wärmezähler {} für das Warmwasser hat keinen vollständigen Wert: {}.", point->ID,
                              f->front().Problem));
    }
    s.HotWaterHeatKWh = f->front().Consumption;
    s.HotWaterHeatSource = fmt::format("gemessen mit dem Wärmezähler {} ({})", point->ID, point->Room);
    return {};
  }
  // The formula needs the lines' hot water, estimates included, so the lines must be filled before
  // this runs. 100 m³ at 60 °C give 2.5 × 100 × (60 − 10) = 12500 kWh.
  double volume = 0;
  for (const Line& l : lines) volume += l.HotWaterM3;
  s.HotWaterHeatKWh = kKWhPerM3K * volume * (c.HotWaterCelsius - kColdWaterCelsius);
  s.HotWaterHeatSource = fmt::format("berechnet: 2,5 kWh/(m³·K) × {} m³ × ({} °C − 10 °C)", report::Number(volume, 3),
                                     report::Number(c.HotWaterCelsius, 1));
  return {};
}

}  // namespace

// The stretch's part of a heating year, added up day by day with both ends included. 1 to 15 April
// is 80 / 1000 / 30 × 15 = 0.04; a full calendar year comes to 1.
double DegreeDayShare(const billing::Stretch& stretch) {
  // January to December. June to August share 40 per mille equally, and the twelve values add up
  // to 1000.
  constexpr double kPerMille[] = {170, 150, 130, 80, 40, 40.0 / 3, 40.0 / 3, 40.0 / 3, 30, 80, 120, 160};
  double share = 0;
  for (Day d = stretch.From; !stretch.To.Before(d); d = d.AddDays(1)) {
    const int days = d.FirstOfMonth().DaysUntil(d.LastOfMonth()) + 1;
    share += kPerMille[d.Month() - 1] / 1000 / days;
  }
  return share;
}

billing::BillingPeriod PreviousPeriod(const billing::BillingPeriod& period) {
  return {detail::ShiftYear(period.From, -1), detail::ShiftYear(period.To, -1)};
}

// For a period ending 2023-02-28 the same day a year later is 2024-02-28, but as the end of a
// month it moves on to 2024-02-29.
telegram::Day StatementDeadline(const billing::BillingPeriod& period) {
  const Day sameDay = detail::ShiftYear(period.To, 1);
  // The end of a month stays the end of a month (29 February to 28th is one).
  return period.To == period.To.LastOfMonth() ? sameDay.LastOfMonth() : sameDay;
}

// The order matters: lines with their consumption first, then the costs of each position, then the
// shares, and the CO2 split and advances last. The lines point into `figures`, which must outlive
// the statement.
Result<Statement> BuildStatement(billing::Source src, const masterdata::MasterData& md,
                                 const billing::YearFigures& figures, const Costs& costs, int lookbackDays) {
  Statement s;
  s.Entered = costs;
  bool allocators = false, heatMeters = false;
  for (const billing::UnitFigures& u : figures.Units) {
    // Looks at the first stretch of each unit, so a unit must come with at least one.
    for (const PointFigure& f : u.Stretches.front().Points) {
      allocators = allocators || f.Kind == masterdata::kHeatCostAllocator;
      heatMeters = heatMeters || f.Kind == masterdata::kHeatMeter;
    }
  }
  const bool mixed = allocators && heatMeters;
  s.HeatingUnit = allocators && !mixed ? "Einheiten" : "kWh";
  if (mixed) {
    s.KWhPerAllocatorUnit = md.Building.EffectiveHeatingKWhPerUnit();
    s.Warnings.push_back(
        "Heizkostenverteiler und Wärmezähler erfassen hier verschiedene Wohnungen. Nach § 5 Abs. 2 HeizkostenV sind die "
        "Heizkosten dann zuerst nach dem Verbrauch jeder Gruppe aufzuteilen, gemessen mit einem Wärmezähler je Gruppe. "
        "Ohne solche Zähler rechnet diese Abrechnung die Einheiten mit dem Wert aus den Stammdaten in kWh um; das ist "
        "eine Näherung, gegen die Mieter Einwände erheben können.");
    s.Notes.push_back(fmt::format("Heizkostenverteiler und Wärmezähler zugleich: die Einheiten der Heizkostenverteiler "
                                  "sind mit {} kWh je Einheit in kWh umgerechnet{}.",
                                  report::Number(md.Building.EffectiveHeatingKWhPerUnit(), 3),
                                  md.Building.HeatingKWhPerUnit == 0 ? " (in den Stammdaten nicht gesetzt)" : ""));
  }
  for (const billing::UnitFigures& u : figures.Units) {
    // Added once per unit, outside the loop over stretches, so a change of tenants does not count
    // the area twice.
    s.AreaM2 += u.Unit->AreaM2;
    for (const billing::StretchFigures& sf : u.Stretches) {
      Line line;
      line.Unit = u.Unit;
      line.Stretch = sf.Stretch;
      line.Figures = &sf;
      line.AreaDays = u.Unit->AreaM2 * sf.Stretch.Days();
      // The factor 365 brings the share to the scale of days; as all lines carry it, it cancels
      // out when sharing. 80 m² for January weigh 80 × 0.17 × 365 = 4964 instead of 80 × 31 =
      // 2480.
      line.HeatingAreaDays = costs.DegreeDaySplit ? u.Unit->AreaM2 * DegreeDayShare(sf.Stretch) * 365 : line.AreaDays;
      if (auto filled = FillLine(src, md, figures, mixed, lookbackDays, line); !filled) {
        return std::unexpected(filled.error());
      }
      s.Lines.push_back(std::move(line));
    }
  }
  s.Heating.Cents = costs.HeatingCents;
  s.HotWater.Cents = costs.HotWaterCents;
  if (costs.Combined) {
    if (auto heat = HotWaterHeat(src, md, figures, s.Lines, lookbackDays, s); !heat) return std::unexpected(heat.error());
    // More heat than energy would make the hot water dearer than the whole bill and leave negative
    // heating costs.
    if (s.HotWaterHeatKWh > costs.EnergyKWh) {
      return Fail(fmt::format("Die Wärme für das Warmwasser ({} kWh) ist größer als die eingesetzte Energie ({} kWh).",
                              report::Number(s.HotWaterHeatKWh, 0), report::Number(costs.EnergyKWh, 0)));
    }
    // For a combined system HeatingCents is the whole bill. With 500000 cents and 20000 of 100000
    // kWh for hot water, 100000 cents go to hot water. Heating gets the rest by subtraction, so no
    // cent is lost to rounding.
    s.HotWater.Cents = static_cast<std::int64_t>(
        std::llround(static_cast<double>(costs.HeatingCents) * s.HotWaterHeatKWh / costs.EnergyKWh));
    s.Heating.Cents = costs.HeatingCents - s.HotWater.Cents;
  }
  s.Heating.ConsumptionPercent = s.HotWater.ConsumptionPercent = costs.ConsumptionPercent;
  if (auto shared = SharePosition(s.Heating, s.Lines, true, "Heizung"); !shared) return std::unexpected(shared.error());
  if (auto shared = SharePosition(s.HotWater, s.Lines, false, "Warmwasser"); !shared) {
    return std::unexpected(shared.error());
  }
  for (const auto* p : {&s.Heating, &s.HotWater}) {
    if (p->AreaOnly) {
      s.Notes.push_back(fmt::format("Bei mehr als 25 % der Fläche ist der Verbrauch der {} geschätzt: diese Kosten "
                                    "sind ganz nach Fläche verteilt.",
                                    p == &s.Heating ? "Heizung" : "Warmwasserbereitung"));
    }
  }
  if (std::any_of(figures.Units.begin(), figures.Units.end(), [](const auto& u) { return u.Stretches.size() > 1; })) {
    s.Notes.push_back(costs.DegreeDaySplit
                          ? "Beim Wechsel der Mieter ist der Anteil der Heizkosten nach Fläche nach Gradtagszahlen geteilt "
                            "(je Monat in Promille: Januar 170, Februar 150, März 130, April 80, Mai 40, Juni bis August "
                            "zusammen 40, September 30, Oktober 80, November 120, Dezember 160; § 9b Abs. 2 "
                            "HeizkostenV), der des Warmwassers nach Tagen."
                          : "Beim Wechsel der Mieter sind die Anteile nach Fläche nach Tagen geteilt (§ 9b Abs. 2 "
                            "HeizkostenV).");
  }
  if (auto co2 = detail::SplitCo2(costs, s); !co2) return std::unexpected(co2.error());
  detail::AddAdvances(costs, s);
  return s;
}

}  // namespace orvanta::heatcost
