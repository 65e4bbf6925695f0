/*
 * Flattens a Result into lines of text, one overload per result type, so that tests can compare
 * two computations with a plain string comparison. A failed Result becomes "error: " and its
 * message, which lets failures be compared the same way and recognised by their prefix. Nested
 * items follow their parent on indented lines, in the order in which they are stored, so a
 * different order counts as a difference.
 */
#pragma once

// Every field of a month report, a unit report and a year series as text
// with full precision, so that two ways of making one compare whole.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "orvanta/report/report.h"

namespace orvanta::report {

inline std::string Dump(const Result<std::vector<Unit>>& units) {
  if (!units) return "error: " + units.error().Text();
  std::string out;
  // 17 significant digits identify a double exactly, so even a difference in the last bit shows.
  auto amount = [](const Amount& a) { return fmt::format("{} {:.17g} {:.17g} {}", a.Month, a.Value, a.KWh, a.HasKWh); };
  for (const Unit& u : *units) {
    out += fmt::format("{} {} {} tenants={}\n", u.ID, u.Name, u.Month, u.Tenants.size());
    for (const Kind& k : u.Kinds) {
      // A missing amount prints as "-", which keeps it apart from an amount of zero.
      out += fmt::format("  {} {} cur[{}] prior[{}] year[{}] {} {:.17g} {:.17g} {}\n", k.Label, k.Unit, amount(k.Current),
                         k.Prior ? amount(*k.Prior) : "-", k.PriorYear ? amount(*k.PriorYear) : "-", k.HasComparison,
                         k.OwnPerM2, k.AvgPerM2, k.NoKWh);
    }
  }
  return out;
}

inline std::string Dump(const Result<billing::UnitReport>& r) {
  if (!r) return "error: " + r.error().Text();
  auto month = [](const std::optional<billing::MonthResult>& m) {
    return m ? fmt::format("{} {:.17g}", m->Month, m->Consumption) : std::string("-");
  };
  std::string out = r->UnitID + " " + r->Month + "\n";
  for (const billing::KindReport& k : r->Kinds) {
    out += fmt::format("  {} {} {} {} {:.17g} {:.17g} {:.17g} {:.17g} {} h={}\n", k.Kind.Value, month(k.CurrentMonth),
                       month(k.PriorMonth), month(k.PriorYearMonth), k.KWh, k.ComparisonPercent, k.ComparisonOwnPerM2,
                       k.ComparisonAvgPerM2, k.ComparisonApplicable, k.History.size());
    // A report with its History cleared prints h=0 and no lines here, so it can equal one made
    // without history.
    for (const billing::MonthResult& h : k.History) out += fmt::format("    {} {:.17g}\n", h.Month, h.Consumption);
    for (const billing::MeterReading& m : k.Readings) {
      out += fmt::format("    {} {} {} {} {} {} {:.17g} {:.17g}\n", m.MeterPointID, m.Previous.Meter,
                         m.Previous.Day.String(), m.Previous.Value, m.Current.Day.String(), m.Current.Value,
                         m.RawConsumption, m.Consumption);
    }
  }
  return out;
}

inline std::string Dump(const Result<billing::YearSeries>& y) {
  if (!y) return "error: " + y.error().Text();
  std::string out;
  // The current year comes first, with no separator. Found tells a month without a value from one
  // whose value is 0.
  for (const auto* points : {&y->CurrentYear, &y->PriorYear}) {
    for (const billing::YearPoint& p : *points) out += fmt::format("{} {:.17g} {}\n", p.Month, p.Value, p.Found);
  }
  return out;
}

}  // namespace orvanta::report
