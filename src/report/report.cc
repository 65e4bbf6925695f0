/*
 * Builds the month report for the units of a house and writes its figures the German way. Build
 * gets each unit's consumption from billing, collects the tenants and has KindOf turn each kind
 * into display values, with kWh where a conversion is known. Kind's Format, PerM2 and Change later
 * turn these values into text through Number, so the stored values stay unrounded.
 */
#include "orvanta/report/report.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

namespace orvanta::report {
namespace {

struct Presentation {
  const char* label;
  const char* unit;
  // Consumption is divided by this for display: a water consumption of 1500 is shown as 1.5 m³.
  double divisor;
};

Presentation PresentationOf(masterdata::Kind kind) {
  switch (kind.Value) {
    case 0: return {"Heizung", "Einheiten", 1};
    case 1: return {"Warmwasser", "m³", 1000};
    case 2: return {"Kaltwasser", "m³", 1000};
    case 3: return {"Heizung (Wärmezähler)", "kWh", 1};
    default: return {"unbekannt", "m³", 1};
  }
}

// Unlike the unit reports, no default constants: a building without them
// gets no kWh figure, so that the page can ask for them.
std::optional<double> toKWh(masterdata::Kind kind, double consumption, const masterdata::Building& b) {
  switch (kind.Value) {
    case 0:
      if (b.HeatingKWhPerUnit <= 0) return std::nullopt;
      return consumption * b.HeatingKWhPerUnit;
    case 1:
      if (b.HotWaterKWhPerM3 <= 0) return std::nullopt;
      return consumption / 1000 * b.HotWaterKWhPerM3;
    case 3: return consumption;
    // Cold water and unknown kinds have no energy figure.
    default: return std::nullopt;
  }
}

Amount AmountOf(masterdata::Kind kind, const billing::MonthResult& r, const masterdata::Building& b) {
  Amount a{r.Month, r.Consumption / PresentationOf(kind).divisor, 0, false};
  if (auto kwh = toKWh(kind, r.Consumption, b)) {
    a.KWh = *kwh;
    a.HasKWh = true;
  }
  return a;
}

Kind KindOf(const billing::KindReport& k, const masterdata::Building& b, double area, double average) {
  const Presentation p = PresentationOf(k.Kind);
  Kind out;
  out.Kind = k.Kind;
  out.Label = p.label;
  out.Unit = p.unit;
  out.Current = AmountOf(k.Kind, k.CurrentMonth, b);
  if (k.PriorMonth) out.Prior = AmountOf(k.Kind, *k.PriorMonth, b);
  if (k.PriorYearMonth) out.PriorYear = AmountOf(k.Kind, *k.PriorYearMonth, b);
  // Marks only the two kinds that need a building constant. Cold water never has kWh and would
  // otherwise be flagged as well.
  out.NoKWh = (k.Kind.Value == 0 || k.Kind.Value == 1) && !out.Current.HasKWh;
  // Keeps the division below from meeting an area of 0; an average of 0 is how Build says there is
  // none.
  if (area > 0 && average > 0) {
    out.HasComparison = true;
    const double own = k.CurrentMonth.Consumption / area;
    if (auto ownKWh = toKWh(k.Kind, own, b)) {
      out.OwnPerM2 = *ownKWh;
      // Whether toKWh gives a value depends on kind and building, not on the amount, so both
      // figures are in the same unit. PerM2 relies on this when it picks the unit from
      // Current.HasKWh.
      out.AvgPerM2 = toKWh(k.Kind, average, b).value_or(0);
    } else {
      out.OwnPerM2 = own / p.divisor;
      out.AvgPerM2 = average / p.divisor;
    }
  }
  return out;
}

}  // namespace

std::string Number(double v, int decimals) {
  // The largest double has 309 digits before the point, which leaves room for about 200 decimals.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, std::fabs(v));  // correctly rounded, ties to even
  const std::string text = buf;
  const auto point = text.find('.');
  const std::string digits = text.substr(0, point);
  // Drops the sign of a value that rounds to zero: -0.004 with two decimals gives "0,00".
  const bool zero = text.find_first_not_of("0.") == std::string::npos;
  std::string out = (v < 0 && !zero) ? "-" : "";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // Sets a dot wherever a multiple of three digits remains: 1234567 becomes 1.234.567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  if (point != std::string::npos) out += "," + text.substr(point + 1);
  return out;
}

std::string UnitName(const masterdata::MasterData& md, const std::string& id) {
  for (const masterdata::Unit& u : md.Units) {
    if (u.ID == id && !u.Name.empty()) return u.Name;
  }
  return id;
}

// The month must lie between 1 and 12; MonthLabel checks this before it calls.
std::string_view MonthName(int month) {
  static constexpr const char* kNames[] = {"Januar", "Februar", "März",      "April",   "Mai",      "Juni",
                                           "Juli",   "August",  "September", "Oktober", "November", "Dezember"};
  return kNames[month - 1];
}

std::string MonthLabel(std::string_view month) {
  auto digits = [&](std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i) {
      if (month[i] < '0' || month[i] > '9') return false;
    }
    return true;
  };
  // The length is tested first, so the index accesses stay in range. "2024-03" becomes "März
  // 2024"; text of another form is returned unchanged.
  if (month.size() != 7 || month[4] != '-' || !digits(0, 4) || !digits(5, 2)) return std::string(month);
  const int m = (month[5] - '0') * 10 + (month[6] - '0');
  if (m < 1 || m > 12) return std::string(month);
  return fmt::format("{} {}", MonthName(m), month.substr(0, 4));
}

std::string Kind::Format(const Amount& amount) const {
  const std::string text = Number(amount.Value, Unit == "m³" ? 2 : 0) + " " + Unit;
  // With a kWh figure the measured amount follows in brackets, as in "1.234 kWh (56 Einheiten)". A
  // heat meter already counts in kWh and gets no second figure.
  if (amount.HasKWh && Unit != "kWh") return Number(amount.KWh, 0) + " kWh (" + text + ")";
  return text;
}

std::string Kind::PerM2(double v) const {
  if (Current.HasKWh) return Number(v, 1) + " kWh/m²";
  return Number(v, Unit == "m³" ? 3 : 1) + " " + Unit + "/m²";
}

std::string Kind::Change() const {
  // Without a prior month, or with one of 0, there is no percentage to compute.
  if (!Prior || Prior->Value == 0) return "";
  const double p = (Current.Value - Prior->Value) / Prior->Value * 100;
  // The sign is written here, as a true minus character, so Number gets the absolute value. 80
  // after 100 gives "−20 %".
  return std::string(p < 0 ? "\u2212" : "+") + Number(std::fabs(p), 0) + " %";
}

std::vector<std::string> Unit::Problems() const {
  std::vector<std::string> problems;
  if (Kinds.empty()) problems.push_back("keine Werte für diesen Monat");
  if (Tenants.empty()) problems.push_back("kein Mieter eingetragen");
  return problems;
}

Result<std::vector<Unit>> Build(billing::Source src, const masterdata::MasterData& md, std::string_view month,
                                int lookbackDays) {
  // Appending the first day lets ParseDay judge the month as well.
  auto first = telegram::ParseDay(std::string(month) + "-01");
  if (!first) return Fail(first.error());
  const telegram::Day last = first->LastOfMonth();
  std::vector<Unit> units;
  for (const masterdata::Unit& u : md.Units) {
    auto r = billing::BuildUnitReport(src, md, md.Building, u.ID, *first, lookbackDays, billing::Detail::MonthOnly);
    // One failing unit ends the whole report; the error carries its ID.
    if (!r) return Fail(Error::Wrap(u.ID, r.error()));
    Unit out;
    out.ID = u.ID;
    out.Name = UnitName(md, u.ID);
    out.Month = std::string(month);
    for (const masterdata::Access& a : md.Accesses) {
      // The last day of the month decides: a tenant who starts on 31 March is listed for March,
      // one whose access ends on 30 March is not.
      if (a.UnitID == u.ID && !last.Before(a.Start) && (!a.End || !a.End->Before(last))) out.Tenants.push_back(a);
    }
    for (const billing::KindReport& k : r->Kinds) {
      const double average = r->ComparisonPerM2.contains(k.Kind.Value) ? r->ComparisonPerM2.at(k.Kind.Value) : 0;
      out.Kinds.push_back(KindOf(k, md.Building, u.AreaM2, average));
    }
    units.push_back(std::move(out));
  }
  return units;
}

}  // namespace orvanta::report
