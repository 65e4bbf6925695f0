// The heating cost statement's forms and sheets on the billing year page.

#include "billingsheet.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "orvanta/common/embedded.h"
#include "orvanta/common/strings.h"
#include "orvanta/common/view.h"
#include "orvanta/report/report.h"
#include "orvanta/web/templates.h"
#include "orvanta/web/texts.h"

namespace orvanta::web::sheet {
namespace {

using json = nlohmann::json;
using heatcost::CostItem;
using heatcost::ItemKind;

// Shared by OtherRows, which adds no empty rows beyond it, and CostsFormOf, which reads no index
// from 20 up.
constexpr int kMaxOtherRows = 20;

// Sums the items of one kind on one side, heating or hot water. No such item gives an empty field,
// while an item of 0 cents still gives a number, so "not entered" and "zero" stay apart in the
// form.
std::string Amount(const std::vector<CostItem>& items, ItemKind kind, bool hotWater) {
  std::int64_t cents = 0;
  bool any = false;
  for (const CostItem& i : items) {
    if (i.Kind != kind || i.HotWater != hotWater) continue;
    cents += i.Cents;
    any = true;
  }
  return any ? heatcost::EuroNumber(cents) : "";
}

// The named positions, one row per name, and empty rows to add more.
json OtherRows(const std::vector<CostItem>& items) {
  // rowOf finds a name's row or appends one, which puts the heating and the hot water amount of a
  // position side by side. The reference it returns points into the array and is valid only until
  // the next push_back, so it must be used at once.
  json rows = json::array();
  auto rowOf = [&](const std::string& name) -> json& {
    for (json& r : rows) {
      if (r["Name"] == name) return r;
    }
    rows.push_back({{"Name", name}, {"Heating", ""}, {"HotWater", ""}});
    return rows.back();
  };
  for (const CostItem& i : items) {
    if (i.Kind != ItemKind::Other && i.Kind != ItemKind::Total) continue;
    rowOf(i.Name)[i.HotWater ? "HotWater" : "Heating"] = heatcost::EuroNumber(i.Cents);
  }
  // Two spare rows, at least three in all and no filling beyond the limit: 0 names give 3 rows, 4
  // give 6, 19 give 20.
  const std::size_t wanted = std::min<std::size_t>(std::max<std::size_t>(rows.size() + 2, 3), kMaxOtherRows);
  while (rows.size() < wanted) rows.push_back({{"Name", ""}, {"Heating", ""}, {"HotWater", ""}});
  // Numbered from 0 without gaps, because CostsFormOf stops reading at the first missing index.
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i]["Index"] = i;
  return rows;
}

// Zero and negative values become an empty field, so a figure that was never entered is not shown
// as 0.
std::string Decimal(double v, int decimals) { return v > 0 ? report::Number(v, decimals) : ""; }

// A per-mille part as a percentage: "95", "47,5".
std::string Percent(int perMille) {
  return perMille % 10 == 0 ? std::to_string(perMille / 10) : report::Number(perMille / 10.0, 1);
}

// Cut, not rounded, to two decimals: the figure shown never crosses a
// stage's border that the exact figure has not.
std::string KgFigure(double kg) { return report::Number(std::floor(kg * 100) / 100, 2); }

json Co2View(const heatcost::Co2Split& c) {
  // One text per stage, read at Stage - 1, so Stage must not exceed 10. Stage 0 never reaches the
  // table: it takes the text for buildings that are not residential.
  static constexpr const char* kBands[] = {"unter 12",          "12 bis unter 17", "17 bis unter 22", "22 bis unter 27",
                                           "27 bis unter 32",   "32 bis unter 37", "37 bis unter 42", "42 bis unter 47",
                                           "47 bis unter 52",   "52 und mehr"};
  std::string stage = c.Stage > 0 ? fmt::format("Stufe {} von 10 ({} kg CO2 je m² und Jahr)", c.Stage, kBands[c.Stage - 1])
                                  : "kein Wohngebäude: Aufteilung je zur Hälfte (§ 8 CO2KostAufG)";
  std::string restriction;
  if (c.Entered.Restrictions == 1) restriction = "Der Anteil des Vermieters ist nach § 9 Abs. 1 CO2KostAufG halbiert.";
  if (c.Entered.Restrictions >= 2) restriction = "Nach § 9 Abs. 2 CO2KostAufG werden die CO2-Kosten nicht aufgeteilt.";
  // The tenant's percentage is the remainder of the landlord's, so the two add up to 100: 475 per
  // mille gives "47,5" and "52,5".
  return {{"Emissions", report::Number(c.EmissionsKg, 0)},
          {"Source", c.EmissionsSource},
          {"Area", report::Number(c.AreaM2, 2)},
          {"KgPerM2", KgFigure(c.KgPerM2Year)},
          {"Stage", stage},
          {"LandlordPercent", Percent(c.LandlordPerMille)},
          {"TenantPercent", Percent(1000 - c.LandlordPerMille)},
          {"Total", heatcost::Euro(c.Entered.Cents)},
          {"LandlordTotal", heatcost::Euro(c.LandlordCents)},
          {"Restriction", restriction}};
}

// Picks one side of the costs, in the order entered. The quantity is filled only where the item
// has a unit; the others get an empty text instead of a 0.
json ItemsView(const std::vector<CostItem>& items, bool hotWater) {
  json out = json::array();
  for (const CostItem& i : items) {
    if (i.HotWater != hotWater) continue;
    std::string quantity;
    if (!i.QuantityUnit.empty()) quantity = report::Number(i.Quantity, 0) + " " + i.QuantityUnit;
    out.push_back({{"Name", i.Name}, {"Amount", heatcost::Euro(i.Cents)}, {"Quantity", quantity}});
  }
  return out;
}

// The consumption per m² and year of `consumption` over `areaDays`.
double PerM2Year(double consumption, double areaDays) { return areaDays > 0 ? consumption / areaDays * 365 : 0; }

// The tenant's own stretches of the previous period in the same unit.
json PreviousView(const heatcost::Statement& s, const heatcost::Line& l,
                  const std::optional<heatcost::Statement>& previous) {
  // The answer whenever there is nothing to compare: no previous statement, or none of its lines
  // has this unit together with one of this line's tenants.
  json none = {{"Has", false}};
  if (!previous) return none;
  double before = 0;
  std::optional<telegram::Day> from, to;
  for (const heatcost::Line& p : previous->Lines) {
    if (p.Unit->ID != l.Unit->ID) continue;
    // Tenants are compared by address, not by content, so both statements must point into the same
    // master data object. One shared tenant is enough: if one of a couple has moved out, the
    // earlier stretch still counts.
    const bool same = std::any_of(p.Stretch.Tenants.begin(), p.Stretch.Tenants.end(), [&](const auto* a) {
      return std::find(l.Stretch.Tenants.begin(), l.Stretch.Tenants.end(), a) != l.Stretch.Tenants.end();
    });
    if (!same) continue;
    before += p.Heating;
    // The start comes from the first matching line and the end from the last, so the period shown
    // is right only while a unit's lines stand in time order.
    if (!from) from = p.Stretch.From;
    to = p.Stretch.To;
  }
  if (!from) return none;
  const heatcost::Disclosure& info = s.Entered.Info;
  // Both figures must be above zero; this also keeps the division below from dividing by zero.
  const bool weather = info.DegreeDaysNow > 0 && info.DegreeDaysBefore > 0;
  // Scales the earlier consumption to this period's weather. With 1000 units before, 2500 degree
  // days then and 3000 now, 1200 is shown beside the current figure.
  const double shown = weather ? before * info.DegreeDaysNow / info.DegreeDaysBefore : before;
  // The larger of the two bars gets the full width: 1200 before and 900 now give 100.0 and 75.0.
  // The tiny third value keeps the divisor above zero when both are 0, and both bars then have
  // width 0.
  const double top = std::max({shown, l.Heating, 1e-9});
  return {{"Has", true},
          {"Weather", weather},
          {"Period", formatDay(from->String()) + " bis " + formatDay(to->String())},
          {"Before", report::Number(before, 2) + " " + s.HeatingUnit},
          {"Shown", report::Number(shown, 2) + " " + s.HeatingUnit},
          {"Now", report::Number(l.Heating, 2) + " " + s.HeatingUnit},
          {"BeforeWidth", fmt::format("{:.1f}", shown / top * 100)},
          {"NowWidth", fmt::format("{:.1f}", l.Heating / top * 100)},
          {"DegreeDaysNow", report::Number(info.DegreeDaysNow, 0)},
          {"DegreeDaysBefore", report::Number(info.DegreeDaysBefore, 0)},
          {"DegreeDaysSource", info.DegreeDaysSource}};
}

json BalanceView(const heatcost::Line& l) {
  // Advances never entered are not the same as advances of 0 cents: without an entry no balance is
  // shown, while 0 makes the whole amount due an additional payment.
  if (!l.AdvancesCents) return {{"HasAdvances", false}};
  // Positive means the tenant still owes. Due 80000 and advances 75000 give 5000, a "Nachzahlung";
  // the other way round it is a "Guthaben" of the same amount, shown without a sign because the
  // label tells the direction.
  const std::int64_t balance = l.Due() - *l.AdvancesCents;
  return {{"HasAdvances", true},
          {"Advances", heatcost::Euro(*l.AdvancesCents)},
          {"Label", balance > 0 ? "Nachzahlung" : balance < 0 ? "Guthaben" : "Ausgeglichen"},
          {"Amount", heatcost::Euro(balance < 0 ? -balance : balance)},
          {"Owed", balance > 0}};
}

}  // namespace

// Fills the costs form from saved costs, or with the starting values 70 percent and 60 degrees and
// otherwise mostly empty fields when none are saved. CostsFormOf reads the form back.
json CostsView(const std::optional<heatcost::Costs>& c, const masterdata::MasterData& md) {
  json heatMeters = json::array();
  for (const masterdata::MeterPoint& p : md.MeterPoints) {
    // Only heat meters that belong to no unit are offered for the hot water; a tenant's own meter
    // is left out.
    if (p.Kind != masterdata::kHeatMeter || !p.UnitID.empty()) continue;
    heatMeters.push_back({{"ID", p.ID}, {"Room", p.Room}, {"Selected", c && c->HotWaterHeatMeterPoint == p.ID}});
  }
  // Must live as long as the function, since items refers to it when there are no costs.
  const std::vector<CostItem> none;
  const std::vector<CostItem>& items = c ? c->Items : none;
  json positions = json::array();
  for (const ItemKind kind : heatcost::kItemKinds) {
    // Positions with a free name have no fixed row; OtherRows lists them by name.
    if (kind == ItemKind::Other) continue;
    positions.push_back({{"Key", heatcost::ItemKindKey(kind)},
                         {"Name", heatcost::ItemKindName(kind)},
                         {"Heating", Amount(items, kind, false)},
                         {"HotWater", Amount(items, kind, true)},
                         {"IsFuel", kind == ItemKind::Fuel}});
  }
  // The fuel quantity is found by its unit, not by the item's kind: the first item with a unit
  // supplies both the quantity and the selected unit.
  const auto fuel = std::find_if(items.begin(), items.end(), [](const CostItem& i) { return !i.QuantityUnit.empty(); });
  json units = json::array();
  for (const char* u : heatcost::kFuelUnits) {
    units.push_back({{"Unit", u}, {"Selected", fuel != items.end() && fuel->QuantityUnit == u}});
  }
  // Empty both without costs and with costs that have no CO2 entry, so the fields below need only
  // one check.
  const std::optional<heatcost::Co2Entry> co2 = c ? c->Co2 : std::nullopt;
  const heatcost::Disclosure info = c ? c->Info : heatcost::Disclosure{};
  return {{"Saved", c.has_value()},
          {"Combined", c && c->Combined},
          {"DegreeDaySplit", c && c->DegreeDaySplit},
          {"Percent", c ? c->ConsumptionPercent : 70},
          {"Energy", c && c->EnergyKWh > 0 ? report::Number(c->EnergyKWh, 0) : ""},
          {"Celsius", report::Number(c ? c->HotWaterCelsius : 60, 0)},
          {"HeatMeters", heatMeters},
          {"HasHeatMeters", !heatMeters.empty()},
          {"Positions", positions},
          {"Others", OtherRows(items)},
          {"FuelQuantity", fuel != items.end() ? report::Number(fuel->Quantity, 0) : ""},
          {"FuelUnits", units},
          {"Co2Kg", co2 ? Decimal(co2->EmissionsKg, 0) : ""},
          {"Co2Energy", co2 ? Decimal(co2->EnergyKWh, 0) : ""},
          {"Co2Factor", co2 && co2->KgPerKWh > 0 ? ShortestDecimalComma(co2->KgPerKWh) : ""},
          {"Co2Euro", co2 ? heatcost::EuroNumber(co2->Cents) : ""},
          {"Co2Other", co2 && !co2->Residential},
          {"Co2Restrictions", json{{"None", !co2 || co2->Restrictions == 0},
                                   {"One", co2 && co2->Restrictions == 1},
                                   {"Both", co2 && co2->Restrictions == 2}}},
          {"FuelMix", info.FuelMix},
          {"DistrictHeatingEmissions", info.DistrictHeatingEmissions},
          {"PrimaryEnergyFactor", info.PrimaryEnergyFactor},
          {"Taxes", info.Taxes},
          {"DegreeDaysNow", Decimal(info.DegreeDaysNow, 0)},
          {"DegreeDaysBefore", Decimal(info.DegreeDaysBefore, 0)},
          {"DegreeDaysSource", info.DegreeDaysSource}};
}

// Takes over the fields as text, without parsing or judging them. A wrong number therefore passes
// through here unchanged and has to be caught by whoever turns the form into costs.
heatcost::CostsForm CostsFormOf(const Request& req) {
  heatcost::CostsForm f;
  f.Heating = req.FormValue("heating");
  f.HotWater = req.FormValue("hot_water");
  f.Combined = req.FormValue("combined");
  f.ConsumptionPercent = req.FormValue("consumption_percent");
  f.EnergyKWh = req.FormValue("energy_kwh");
  f.HotWaterHeatMeterPoint = req.FormValue("hot_water_heat_meter_point");
  f.HotWaterCelsius = req.FormValue("hot_water_celsius");
  // The field "positions" marks a form that carries the single positions. Without it the items,
  // the area split and the fuel fields stay empty, while the totals, CO2 and information texts are
  // read either way.
  if (req.HasFormValue("positions")) {
    for (const ItemKind kind : heatcost::kItemKinds) {
      if (kind == ItemKind::Other) continue;
      const std::string key(heatcost::ItemKindKey(kind));
      // The field names are built from the kind's key, the same one CostsView hands out as "Key".
      // Changing one side alone would make amounts vanish silently, because they would be read
      // from fields that do not exist.
      f.Items.push_back({key, {req.FormValue("item_" + key + "_heating"), req.FormValue("item_" + key + "_hot_water")}});
    }
    // Rows are read until the first index without a name field, so a gap would cut off the rows
    // after it. An empty name does not end the loop, as only the presence of the field is asked
    // for.
    for (int i = 0; i < kMaxOtherRows && req.HasFormValue(fmt::format("other_name_{}", i)); ++i) {
      f.Others.push_back({req.FormValue(fmt::format("other_name_{}", i)),
                          {req.FormValue(fmt::format("other_heating_{}", i)),
                           req.FormValue(fmt::format("other_hot_water_{}", i))}});
    }
    f.AreaSplit = req.FormValue("area_split");
    f.FuelQuantity = req.FormValue("fuel_quantity");
    f.FuelUnit = req.FormValue("fuel_unit");
  }
  f.Co2Kg = req.FormValue("co2_kg");
  f.Co2EnergyKWh = req.FormValue("co2_energy_kwh");
  f.Co2KgPerKWh = req.FormValue("co2_kg_per_kwh");
  f.Co2Euro = req.FormValue("co2_euro");
  f.Co2Residential = req.FormValue("co2_residential");
  f.Co2Restrictions = req.FormValue("co2_restrictions");
  f.Info.FuelMix = req.FormValue("fuel_mix");
  f.Info.DistrictHeatingEmissions = req.FormValue("district_heating_emissions");
  f.Info.PrimaryEnergyFactor = req.FormValue("primary_energy_factor");
  f.Info.Taxes = req.FormValue("taxes");
  f.Info.DegreeDaysSource = req.FormValue("degree_days_source");
  f.DegreeDaysNow = req.FormValue("degree_days_now");
  f.DegreeDaysBefore = req.FormValue("degree_days_before");
  return f;
}

json LandlordView(const heatcost::Landlord& l) {
  return {{"Name", l.Name}, {"Address", l.Address}, {"EnergyAdvice", l.EnergyAdvice}, {"Complaints", l.Complaints}};
}

heatcost::Landlord LandlordFormOf(const Request& req) {
  // Filled by position: the order must follow the members of heatcost::Landlord. All four are
  // texts, so a swap would compile and only show up as texts in the wrong place.
  return {req.FormValue("landlord_name"), req.FormValue("landlord_address"), req.FormValue("energy_advice"),
          req.FormValue("complaints")};
}

// One row for each let stretch, with the advances already entered as editable text. Without costs
// the rows are still there, built from an empty list.
json AdvancesView(const billing::YearFigures& figures, const std::optional<heatcost::Costs>& costs) {
  json rows = json::array();
  for (const billing::UnitFigures& u : figures.Units) {
    for (const billing::StretchFigures& sf : u.Stretches) {
      const billing::Stretch& st = sf.Stretch;
      if (st.Vacant()) continue;
      std::vector<heatcost::Advance> own;
      if (costs) {
        for (const heatcost::Advance& a : costs->Advances) {
          // An advance belongs to a stretch by unit and first day. If the stretch's first day
          // moves, advances stored under the old day no longer match this row.
          if (a.UnitID == u.Unit->ID && a.StretchFrom == st.From) own.push_back(a);
        }
      }
      // The index counts the rows written so far, not the stretches, so vacant ones leave no gap
      // at which AdvancesOf would stop. StretchFrom keeps the day unformatted beside the From
      // meant for reading.
      rows.push_back({{"Index", rows.size()},
                      {"UnitID", u.Unit->ID},
                      {"Unit", u.Unit->Label()},
                      {"Tenants", billing::TenantNames(st)},
                      {"From", formatDay(st.From.String())},
                      {"To", formatDay(st.To.String())},
                      {"StretchFrom", st.From.String()},
                      {"Text", heatcost::AdvancesText(own)}});
    }
  }
  return rows;
}

// Reads the rows back and returns either the advances of all of them or the first error, never a
// part of the list.
Result<std::vector<heatcost::Advance>> AdvancesOf(const Request& req, const masterdata::MasterData& md) {
  std::vector<heatcost::Advance> all;
  // The first missing index ends the list; the high limit only bounds the loop.
  for (int i = 0; i < 100000 && req.HasFormValue(fmt::format("advance_unit_{}", i)); ++i) {
    const std::string unit = req.FormValue(fmt::format("advance_unit_{}", i));
    const auto known = std::find_if(md.Units.begin(), md.Units.end(), [&](const auto& u) { return u.ID == unit; });
    auto from = parseGridDay(req.FormValue(fmt::format("advance_from_{}", i)));
    // Must come before the parsing, which dereferences the day, and before the error text, which
    // uses the unit. It catches a unit deleted since the page was loaded as well as an unreadable
    // day.
    if (known == md.Units.end() || !from) return Fail("Die Liste der Mieter hat sich geändert; bitte neu laden.");
    auto parsed = heatcost::ParseAdvances(req.FormValue(fmt::format("advance_{}", i)), unit, *from);
    if (!parsed) {
      // Names the unit and the first day, since the parser's own message cannot tell which of many
      // rows is meant.
      return Fail(fmt::format("{}, ab {}: {}", known->Label(), formatDay(from->String()), parsed.error().Text()));
    }
    all.insert(all.end(), parsed->begin(), parsed->end());
  }
  return all;
}

// Puts together what the statement's sheets show: one object per line, and beside them the figures
// and texts that all lines share. SentSheets later merges the two for each tenant.
json StatementView(const heatcost::Statement& s, const std::optional<heatcost::Statement>& previous,
                   const heatcost::Landlord& landlord, const telegram::Day& today) {
  const heatcost::Costs& c = s.Entered;
  // The house's averages go through the same formula as each line's, so a tenant's figure can be
  // compared with them. Over 36500 m² days, which is 100 m² for 365 days, 12000 units give 120 per
  // m² and year.
  const double houseHeating = PerM2Year(s.Heating.ConsumptionTotal, s.Heating.AreaDaysTotal);
  const double houseWater = PerM2Year(s.HotWater.ConsumptionTotal, s.HotWater.AreaDaysTotal);
  json lines = json::array();
  for (const heatcost::Line& l : s.Lines) {
    // Vacant stretches get an object too, which keeps this list index for index in step with
    // s.Lines; SentSheets relies on that.
    json line = {{"HasCo2", s.Co2.has_value()},
                 {"TenantCo2", heatcost::Euro(l.Co2Cents)},
                 {"LandlordCo2", heatcost::Euro(l.LandlordCo2Cents)},
                 {"Due", heatcost::Euro(l.Due())},
                 {"HeatingPerM2", report::Number(PerM2Year(l.Heating, l.AreaDays), 2) + " " + s.HeatingUnit},
                 {"HotWaterPerM2", report::Number(PerM2Year(l.HotWaterM3, l.AreaDays), 3)},
                 {"Balance", BalanceView(l)},
                 {"Previous", PreviousView(s, l, previous)}};
    lines.push_back(std::move(line));
  }
  std::int64_t fees = 0;
  for (const CostItem& i : c.Items) {
    // Device rent and metering are added up over heating and hot water together. A sum of 0 is
    // shown as "not listed separately" rather than as an amount.
    if (i.Kind == ItemKind::DeviceRent || i.Kind == ItemKind::Metering) fees += i.Cents;
  }
  const telegram::Day deadline = heatcost::StatementDeadline(c.Period);
  // Zero on the day of the deadline, which is still in time; only a negative number counts as
  // overdue.
  const int daysLeft = today.DaysUntil(deadline);
  json view = {{"Lines", lines},
               {"HeatingItems", ItemsView(c.Items, false)},
               {"HotWaterItems", ItemsView(c.Items, true)},
               {"HasHotWaterItems", c.HotWaterCents > 0},
               {"MeteringFees", fees > 0 ? heatcost::Euro(fees) : "keine gesondert ausgewiesen"},
               {"HouseHeatingPerM2", report::Number(houseHeating, 2) + " " + s.HeatingUnit},
               {"HouseHotWaterPerM2", report::Number(houseWater, 3)},
               {"FuelMix", c.Info.FuelMix},
               {"DistrictHeatingEmissions", c.Info.DistrictHeatingEmissions},
               {"PrimaryEnergyFactor", c.Info.PrimaryEnergyFactor},
               {"HasDistrictHeating", !c.Info.DistrictHeatingEmissions.empty() || !c.Info.PrimaryEnergyFactor.empty()},
               {"Taxes", c.Info.Taxes},
               {"Landlord", LandlordView(landlord)},
               {"IssueDate", formatDay(today.String())},
               {"Deadline", formatDay(deadline.String())},
               {"DaysLeft", daysLeft},
               {"Overdue", daysLeft < 0},
               {"HasPrevious", previous.has_value()}};
  // The key exists only with a CO2 split; each line's HasCo2 says the same.
  if (s.Co2) view["Co2"] = Co2View(*s.Co2);
  return view;
}

// Renders one sheet per let stretch and keeps the figures beside the HTML. The page must hold
// "Statement" with its "Lines", in the order of s.Lines, since at() throws when a key or an index
// is missing.
Result<std::vector<heatcost::SentSheet>> SentSheets(const json& page, const heatcost::Statement& s,
                                                    const std::function<bool(std::size_t, std::size_t)>& each) {
  const auto piece = FindEmbedded(OwnAssets(), "templates/_sheet.html");
  if (!piece) return Fail("web: template piece sheet missing");
  // Parsed once and then rendered for every line, so a broken template fails before any sheet is
  // made.
  kainjow::mustache::mustache tmpl{std::string(piece->Text())};
  if (!tmpl.is_valid()) return Fail("web: template piece sheet: " + tmpl.error_message());
  // The print view looks names up from the line to the statement to the
  // page; one object with the same names in that order finds the same.
  const json& statement = page.at("Statement");
  json base = page;
  base.erase("Statement");
  for (const auto& [key, value] : statement.items()) {
    // Overwrites names the page has too, as the inner value must win. The lines stay out: each
    // sheet gets only its own further down.
    if (key != "Lines") base[key] = value;
  }
  // Vacant stretches are not counted, as they get no sheet; otherwise the progress would never
  // reach the total.
  const std::size_t total = static_cast<std::size_t>(
      std::count_if(s.Lines.begin(), s.Lines.end(), [](const heatcost::Line& l) { return !l.Stretch.Vacant(); }));
  std::vector<heatcost::SentSheet> sheets;
  for (std::size_t i = 0; i < s.Lines.size(); ++i) {
    const heatcost::Line& l = s.Lines[i];
    if (l.Stretch.Vacant()) continue;
    // Asked before each sheet, with the number already done: three tenants give (0,3), (1,3),
    // (2,3), and (3,3) after the loop. A false here discards the sheets finished so far.
    if (each && !each(sheets.size(), total)) return Fail(ErrCancelled);
    // A fresh copy per line, so a key that only one line has cannot carry over into the next
    // tenant's sheet.
    json view = base;
    // Uses i, the index among all lines, and not the number of sheets, which falls behind after a
    // vacant stretch.
    for (const auto& [key, value] : statement.at("Lines").at(i).items()) view[key] = value;
    heatcost::SentSheet sheet;
    // The tokens of all tenants of the stretch are kept, so that SentView can find a delivery to
    // any one of them.
    for (const masterdata::Access* a : l.Stretch.Tenants) sheet.Tokens.push_back(a->Token);
    sheet.UnitID = l.Unit->ID;
    sheet.Unit = l.Unit->Label();
    sheet.Tenants = billing::TenantNames(l.Stretch);
    sheet.From = l.Stretch.From;
    sheet.To = l.Stretch.To;
    // Stored as plain numbers so that SentView can later compare them with a new statement without
    // reading the HTML.
    sheet.ShareCents = l.Total();
    sheet.DueCents = l.Due();
    sheet.AdvancesCents = l.AdvancesCents;
    sheet.Html = tmpl.render(JSONView(view));
    // Checked again because errors that only show while rendering are also reported through the
    // template's state.
    if (!tmpl.is_valid()) return Fail("web: template piece sheet: " + tmpl.error_message());
    sheets.push_back(std::move(sheet));
  }
  // The answer no longer matters, as there is nothing left to stop.
  if (each) (void)each(sheets.size(), total);
  return sheets;
}

// Sets each sheet sent against the line the statement would have now, and notes when it was first
// provided.
json SentView(const heatcost::SentStatement& sent, const std::vector<heatcost::Delivery>& deliveries,
              const std::optional<heatcost::Statement>& now) {
  json rows = json::array();
  bool changed = false;
  for (const heatcost::SentSheet& sheet : sent.Sheets) {
    std::string provided;
    for (const std::string& token : sheet.Tokens) {
      // The first token with a delivery decides, in the order of the tokens; the others are not
      // compared for an earlier time.
      if (auto d = heatcost::DeliveryOf(deliveries, sent, token)) {
        // Cuts the day from the first ten characters and the time from five characters after the
        // separator: "2031-05-04T08:30" gives 08:30. substr throws if the text is too short to
        // reach these positions.
        provided = GermanDay(d->ProvidedAt.substr(0, 10)) + ", " + d->ProvidedAt.substr(11, 5) + " Uhr";
        break;
      }
    }
    const heatcost::Line* line = nullptr;
    if (now) {
      for (const heatcost::Line& l : now->Lines) {
        // Unit, first day and last day must all match. If a move-out date was changed since, the
        // old sheet finds no line and counts as dropped.
        if (l.Unit->ID == sheet.UnitID && l.Stretch.From == sheet.From && l.Stretch.To == sheet.To) line = &l;
      }
    }
    // These values stand when no line matches: the sheet has no counterpart now, which is a
    // difference in itself.
    std::string difference = "entfällt";
    bool differs = true;
    if (line != nullptr) {
      const std::int64_t delta = line->Due() - sheet.DueCents;
      // The advances are compared as optionals, so "none entered" differs from 0. Amount due and
      // advances are separate checks: with an equal amount due but changed advances the row says
      // "keine" and is still marked as different.
      differs = delta != 0 || line->AdvancesCents != sheet.AdvancesCents;
      // Only the plus is added here; for a negative difference the sign is left to heatcost::Euro.
      difference = delta == 0 ? "keine" : (delta > 0 ? "+" : "") + heatcost::Euro(delta);
    }
    changed = changed || differs;
    rows.push_back({{"Unit", sheet.Unit},
                    {"Tenants", sheet.Tenants},
                    {"From", formatDay(sheet.From.String())},
                    {"To", formatDay(sheet.To.String())},
                    {"SentDue", heatcost::Euro(sheet.DueCents)},
                    {"NowDue", line != nullptr ? heatcost::Euro(line->Due()) : "–"},
                    {"Difference", difference},
                    {"Differs", differs},
                    {"Provided", provided}});
  }
  // Without a current statement every row counts as different, so "Changed" also asks for one;
  // otherwise a statement that cannot be worked out would look like a changed one.
  return {{"Version", sent.Version},
          {"Correction", sent.Correction()},
          {"PublishedAt", GermanDay(sent.PublishedAt.substr(0, 10)) + ", " + sent.PublishedAt.substr(11, 5) + " Uhr"},
          {"Total", heatcost::Euro(sent.TotalCents)},
          {"Rows", rows},
          {"Changed", changed && now.has_value()},
          {"NextVersion", sent.Version + 1}};
}

}  // namespace orvanta::web::sheet
