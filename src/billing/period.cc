// The billing year's figures. A meter point is read at every month end of
// the period, as the monthly figures read it, and at the last day of each
// tenant's stretch; the consumption between neighbouring readings follows
// the monthly rules (swaps bridged, the count restarted after a billing
// date, the factor of the meter read last).

#include "orvanta/billing/period.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "orvanta/masterdata/forms.h"

namespace orvanta::billing {
namespace {

Day DayFrom(int year, int month, int day) {
  return telegram::ParseDay(fmt::format("{:04}-{:02}-{:02}", year, month, day)).value();
}

int YearOf(const Day& day) { return std::stoi(day.String().substr(0, 4)); }

// The value for the end of `day`; at a month end that is a meter's billing
// date, the value it froze there, as for the monthly figures.
Result<std::optional<PeriodReading>> ReadingAt(Source src, const MeterIndex::List& meters, const Day& day,
                                               int lookbackDays) {
  const masterdata::Meter* meter = ActiveAmong(meters, day);
  if (meter == nullptr) return std::nullopt;
  auto reading = FindReading(src, meter->Number, meter->AESKey, day, lookbackDays);
  if (!reading) return Fail(reading.error());
  std::optional<PeriodReading> value;
  if (*reading) value = PeriodReading{meter->Number, day, (*reading)->Day, (*reading)->Value, false};
  if (day != day.LastOfMonth()) return value;
  if (const std::optional<Day> billing = meter->BillingDate(day)) {
    auto reset = FindBillingReset(src, meter->Number, meter->AESKey, *billing, 0);
    if (!reset) return Fail(reset.error());
    if (*reset && (!value || value->Value <= (*reset)->Value)) {
      value = PeriodReading{meter->Number, day, (*reset)->Day, (*reset)->Value, true};
    }
  }
  return value;
}

MonthlyValue AsMonthly(const PeriodReading& r) { return MonthlyValue{r.Meter, r.Day, r.Value}; }

struct Step {
  std::size_t From = 0;  // checkpoint indexes
  std::size_t To = 0;
  MonthResult Result;
};

std::string Missing(const Day& day) { return fmt::format("kein Wert zum {}", masterdata::formatDay(day.String())); }

}  // namespace

BillingPeriod DefaultBillingPeriod(const masterdata::MasterData& md, const Day& today) {
  std::set<std::string_view> billable;
  for (const masterdata::MeterPoint& p : md.MeterPoints) {
    if (p.PartOfBilling()) billable.insert(p.ID);
  }
  std::map<int, int> count;
  for (const masterdata::Meter& m : md.Meters) {
    if (m.FreezeMonth >= 1 && m.FreezeMonth <= 12 && billable.contains(m.MeterPointID)) ++count[m.FreezeMonth];
  }
  int freeze = 12;
  int most = 0;
  for (const auto& [month, n] : count) {
    if (n > most || (n == most && month == 12)) freeze = month, most = n;
  }
  Day end = DayFrom(YearOf(today), freeze, 1).LastOfMonth();
  if (!end.Before(today)) end = DayFrom(YearOf(today) - 1, freeze, 1).LastOfMonth();
  const Day from = DayFrom(YearOf(end) - 1, freeze, 1).LastOfMonth().AddDays(1);
  return {from, end};
}

Result<BillingPeriod> CheckBillingPeriod(const Day& from, const Day& to) {
  if (to.Before(from)) return Fail("Das Ende des Abrechnungszeitraums liegt vor seinem Anfang.");
  if (from.DaysUntil(to) > 365) return Fail("Ein Abrechnungszeitraum ist höchstens ein Jahr lang.");
  return BillingPeriod{from, to};
}

std::vector<Stretch> TenantStretches(const masterdata::MasterData& md, const std::string& unitID,
                                     const BillingPeriod& period) {
  // Every day on which the set of tenants may change.
  std::set<Day> starts{period.From};
  for (const masterdata::Access& a : md.Accesses) {
    if (a.UnitID != unitID) continue;
    if (period.From.Before(a.Start) && !period.To.Before(a.Start)) starts.insert(a.Start);
    if (a.End && !a.End->Before(period.From) && a.End->Before(period.To)) starts.insert(a.End->AddDays(1));
  }
  std::vector<Stretch> stretches;
  for (auto it = starts.begin(); it != starts.end(); ++it) {
    const auto next = std::next(it);
    Stretch s{*it, next == starts.end() ? period.To : next->AddDays(-1), {}};
    for (const masterdata::Access& a : md.Accesses) {
      if (a.UnitID == unitID && !s.From.Before(a.Start) && (!a.End || !a.End->Before(s.From))) s.Tenants.push_back(&a);
    }
    // Neighbours with the same tenants are one stretch.
    if (!stretches.empty() && stretches.back().Tenants == s.Tenants) {
      stretches.back().To = s.To;
    } else {
      stretches.push_back(std::move(s));
    }
  }
  return stretches;
}

Result<std::vector<PointFigure>> PointFigures(Source src, const masterdata::MasterData& md,
                                              const masterdata::MeterPoint& point, const Day& from,
                                              const std::vector<Day>& ends, int lookbackDays) {
  std::optional<MeterIndex> own;
  const MeterIndex& index = IndexFor(src.GetCache(), md, point.ID, own);
  const MeterIndex::List& meters = index.Point(point.ID);
  // The days read: the day before the first stretch, every month end and
  // the last day of every stretch.
  std::set<Day> days{from.AddDays(-1)};
  for (const Day& end : ends) days.insert(end);
  for (const Day& end : MonthEnds(from, ends.back())) {
    if (end.Before(ends.back())) days.insert(end);
  }
  const std::vector<Day> checkpoints(days.begin(), days.end());
  std::vector<std::optional<PeriodReading>> readings;
  std::vector<std::string> problems(checkpoints.size());
  for (std::size_t i = 0; i < checkpoints.size(); ++i) {
    auto r = ReadingAt(src, meters, checkpoints[i], lookbackDays);
    if (!r) {
      problems[i] = "nicht lesbar: " + r.error().Text();
      readings.emplace_back();
      continue;
    }
    readings.push_back(std::move(*r));
  }
  // The consumption between each reading and the next one found.
  std::vector<Step> steps;
  const SwapLookup swap = SwapLookupFromMasterData(md, point.ID);
  std::optional<std::size_t> last;
  std::string stepProblem;
  for (std::size_t i = 0; i < checkpoints.size(); ++i) {
    if (!readings[i]) continue;
    if (last) {
      const PeriodReading& prev = *readings[*last];
      const PeriodReading& cur = *readings[i];
      std::optional<SwapCorrection> correction;
      if (prev.Meter != cur.Meter) correction = swap(prev.Meter, cur.Meter);
      const masterdata::Meter* before = FirstActive(index.Numbered(prev.Meter), prev.Day);
      const masterdata::Meter* after = FirstActive(index.Numbered(cur.Meter), cur.Day);
      // The meter restarted its count when a billing date lies on or after
      // the earlier reading and before the later one (over neighbouring
      // month ends, the monthly rule). Only a value for the billing date
      // itself tells what was used before it.
      const int freeze = before ? before->FreezeMonth : 0;
      const Day billing = freeze != 0 ? NextBillingMonthEnd(freeze, prev.Day) : Day();
      const bool reset = freeze != 0 && billing.Before(cur.Day);
      if (prev.Meter != cur.Meter && !correction) {
        stepProblem = fmt::format("Zählerwechsel von {} auf {} ohne Schlussstand", prev.Meter, cur.Meter);
      } else if (reset && checkpoints[*last] != billing) {
        stepProblem = "kein Wert zum Stichtag " + masterdata::formatDay(billing.String());
      } else {
        auto month = CalculateMonth(cur.Day.String().substr(0, 7), AsMonthly(prev), AsMonthly(cur), correction, reset,
                                    after ? after->EffectiveFactor() : 1.0);
        if (!month) return Fail(month.error());
        steps.push_back({*last, i, std::move(*month)});
      }
    }
    last = i;
  }
  std::vector<PointFigure> figures;
  Day start = from;
  for (const Day& end : ends) {
    PointFigure f;
    f.MeterPointID = point.ID;
    f.Room = point.Room;
    f.Kind = point.Kind;
    const auto at = [&](const Day& d) {
      return static_cast<std::size_t>(std::lower_bound(checkpoints.begin(), checkpoints.end(), d) - checkpoints.begin());
    };
    const std::size_t a = at(start.AddDays(-1)), b = at(end);
    f.Start = readings[a];
    f.End = readings[b];
    if (meters.empty()) {
      f.Problem = "kein Zähler";
    } else if (!f.Start) {
      f.Problem = problems[a].empty() ? Missing(checkpoints[a]) : problems[a];
    } else if (!f.End) {
      f.Problem = problems[b].empty() ? Missing(checkpoints[b]) : problems[b];
    } else {
      // The steps from a to b must follow on from each other.
      std::size_t covered = a;
      for (const Step& s : steps) {
        if (s.From < a || s.To > b || s.From != covered) continue;
        covered = s.To;
        f.RawConsumption += s.Result.RawConsumption;
        f.Consumption += s.Result.Consumption;
        f.Factor = s.Result.Factor;
        f.BillingReset = f.BillingReset || s.Result.BillingReset;
        if (s.Result.Swap) f.Swaps.push_back(*s.Result.Swap);
      }
      f.Complete = covered == b;
      if (!f.Complete) f.Problem = stepProblem;
    }
    figures.push_back(std::move(f));
    start = end.AddDays(1);
  }
  return figures;
}

Result<YearFigures> BuildYearFigures(Source src, const masterdata::MasterData& md, const BillingPeriod& period,
                                     int lookbackDays) {
  YearFigures out{period, {}};
  for (const masterdata::Unit& unit : md.Units) {
    UnitFigures u{&unit, {}};
    for (Stretch& s : TenantStretches(md, unit.ID, period)) u.Stretches.push_back({std::move(s), {}});
    std::vector<Day> ends;
    for (const StretchFigures& s : u.Stretches) ends.push_back(s.Stretch.To);
    bool any = false;
    for (const masterdata::MeterPoint& point : md.MeterPoints) {
      if (!point.InUnit(unit.ID)) continue;
      any = true;
      auto figures = PointFigures(src, md, point, period.From, ends, lookbackDays);
      if (!figures) return Fail(Error::WithCause("billing: meter point " + point.ID, figures.error()));
      for (std::size_t i = 0; i < ends.size(); ++i) u.Stretches[i].Points.push_back(std::move((*figures)[i]));
    }
    if (any) out.Units.push_back(std::move(u));
  }
  return out;
}

double InKindUnit(masterdata::Kind kind, double consumption) {
  return kind.Water() ? consumption / 1000 : consumption;
}

std::string TenantNames(const Stretch& stretch) {
  if (stretch.Vacant()) return "Leerstand";
  std::string names;
  for (const masterdata::Access* a : stretch.Tenants) {
    if (!names.empty()) names += ", ";
    names += !a->Name.empty()   ? a->Name
             : a->Email.empty() ? "Mieter seit " + masterdata::formatDay(a->Start.String())
                                : a->Email;
  }
  return names;
}

}  // namespace orvanta::billing
