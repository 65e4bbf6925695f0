// The entered costs: their file in the house folder, the form they come
// from, amounts of money and the rounding that keeps every cent.

#include "orvanta/heatcost/heatcost.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvanta/common/file.h"
#include "orvanta/common/strings.h"
#include "orvanta/masterdata/forms.h"

namespace orvanta::heatcost {
namespace {

using json = nlohmann::ordered_json;

// Quantity and unit go out as a pair, and just for a fuel position that has a unit. ItemFromJSON
// reads the absent keys back as 0 and an empty unit, so the two sides agree.
json ItemJSON(const CostItem& i) {
  json j = {{"kind", ItemKindKey(i.Kind)}, {"name", i.Name}, {"cents", i.Cents}, {"hot_water", i.HotWater}};
  if (i.Kind == ItemKind::Fuel && !i.QuantityUnit.empty()) {
    j["quantity"] = i.Quantity;
    j["unit"] = i.QuantityUnit;
  }
  return j;
}

// The keys and the words "degree_days" and "days" are what FromJSON and PartsFromJSON look up, so
// a renamed key has to change on both sides or the reader falls back to its default without a
// message. The two totals are written beside the positions, and PartsFromJSON builds positions
// from them when the list is empty.
json ToJSON(const Costs& c) {
  json j = {{"from", c.Period.From.String()},          {"to", c.Period.To.String()},
            {"heating_cents", c.HeatingCents},          {"hot_water_cents", c.HotWaterCents},
            {"combined", c.Combined},                   {"consumption_percent", c.ConsumptionPercent},
            {"energy_kwh", c.EnergyKWh},                {"hot_water_heat_meter_point", c.HotWaterHeatMeterPoint},
            {"hot_water_celsius", c.HotWaterCelsius},   {"area_split", c.DegreeDaySplit ? "degree_days" : "days"}};
  j["positions"] = json::array();
  for (const CostItem& i : c.Items) j["positions"].push_back(ItemJSON(i));
  // Without CO2 costs the key is left out instead of written as null: PartsFromJSON takes a
  // present key as an entry, and reading fields from a null throws.
  if (c.Co2) {
    const Co2Entry& e = *c.Co2;
    j["co2"] = {{"emissions_kg", e.EmissionsKg}, {"energy_kwh", e.EnergyKWh}, {"kg_per_kwh", e.KgPerKWh},
                {"cents", e.Cents},              {"residential", e.Residential}, {"restrictions", e.Restrictions}};
  }
  j["advances"] = json::array();
  for (const Advance& a : c.Advances) {
    j["advances"].push_back({{"unit", a.UnitID}, {"stretch_from", a.StretchFrom.String()}, {"from", a.From.String()},
                             {"monthly_cents", a.MonthlyCents}});
  }
  j["info"] = {{"fuel_mix", c.Info.FuelMix},
               {"district_heating_emissions", c.Info.DistrictHeatingEmissions},
               {"primary_energy_factor", c.Info.PrimaryEnergyFactor},
               {"taxes", c.Info.Taxes},
               {"degree_days_now", c.Info.DegreeDaysNow},
               {"degree_days_before", c.Info.DegreeDaysBefore},
               {"degree_days_source", c.Info.DegreeDaysSource}};
  return j;
}

bool FuelUnitKnown(std::string_view unit) {
  return std::find(std::begin(kFuelUnits), std::end(kFuelUnits), unit) != std::end(kFuelUnits);
}

// The defaults given to value() cover missing keys only. A key holding the wrong type throws a
// json exception, which CostsOf turns into an error.
Result<CostItem> ItemFromJSON(const json& j) {
  CostItem i;
  const auto kind = ItemKindOfKey(j.value("kind", ""));
  i.Name = j.value("name", "");
  i.Cents = j.value("cents", std::int64_t{0});
  i.HotWater = j.value("hot_water", false);
  i.Quantity = j.value("quantity", 0.0);
  i.QuantityUnit = j.value("unit", "");
  // The kind is part of this check because it is an optional that is dereferenced just below. An
  // amount of 0 cents passes and an empty unit passes, but a position without a name does not.
  const bool sound = kind && i.Cents >= 0 && !i.Name.empty() && i.Quantity >= 0 &&
                     (i.QuantityUnit.empty() || FuelUnitKnown(i.QuantityUnit));
  if (!sound) return Fail("heatcost: a cost position is out of range");
  i.Kind = *kind;
  return i;
}

Result<Co2Entry> Co2FromJSON(const json& j) {
  Co2Entry e;
  e.EmissionsKg = j.value("emissions_kg", 0.0);
  e.EnergyKWh = j.value("energy_kwh", 0.0);
  e.KgPerKWh = j.value("kg_per_kwh", 0.0);
  e.Cents = j.value("cents", std::int64_t{0});
  e.Residential = j.value("residential", true);
  e.Restrictions = j.value("restrictions", 0);
  // The emissions must be known in one of two ways: directly in kg, or as energy times factor, so
  // 1000 kWh at 0.2 kg/kWh counts as 200 kg. SplitCo2 relies on this when it falls back to the
  // product. Restrictions is limited to the 0, 1 and 2 that the form offers.
  const bool sound = e.EmissionsKg >= 0 && e.EnergyKWh >= 0 && e.KgPerKWh >= 0 && e.Cents >= 0 &&
                     e.Restrictions >= 0 && e.Restrictions <= 2 && (e.EmissionsKg > 0 || e.EnergyKWh * e.KgPerKWh > 0);
  if (!sound) return Fail("heatcost: the CO2 costs are out of range");
  return e;
}

Result<Advance> AdvanceFromJSON(const json& j) {
  auto stretch = telegram::ParseDay(j.value("stretch_from", ""));
  auto from = telegram::ParseDay(j.value("from", ""));
  // The default of -1 makes a missing amount fail the check below, while a monthly payment of 0
  // that is written in the file is accepted.
  const std::int64_t cents = j.value("monthly_cents", std::int64_t{-1});
  const std::string unit = j.value("unit", "");
  if (!stretch || !from || cents < 0 || unit.empty()) return Fail("heatcost: an advance payment is out of range");
  return Advance{unit, *stretch, *from, cents};
}

// Positions, CO2, advances and texts of a statement in the file.
Status PartsFromJSON(const json& j, Costs& c) {
  // The first position that fails ends the reading with its error; a bad one is not skipped, since
  // a later save would then write the statement back without it.
  for (const json& item : j.value("positions", json::array())) {
    auto i = ItemFromJSON(item);
    if (!i) return std::unexpected(i.error());
    c.Items.push_back(std::move(*i));
  }
  // Items is never left empty here. Totals of 120000 and 0 give one heating position, 0 and 5000
  // give the hot water position alone, and 0 and 0 still give a heating position of 0 cents.
  if (c.Items.empty()) {
    // Written before positions: the totals stand as one position each.
    if (c.HeatingCents > 0 || c.HotWaterCents == 0) {
      c.Items.push_back({ItemKind::Total, std::string(ItemKindName(ItemKind::Total)), c.HeatingCents, false, 0, ""});
    }
    if (c.HotWaterCents > 0) c.Items.push_back({ItemKind::Total, "Warmwasserkosten gesamt", c.HotWaterCents, true, 0, ""});
  }
  // This has to follow the block above, which still needs the totals as FromJSON read them from
  // the file. ParseCosts makes the same call once its items are in place.
  SumItems(c);
  if (j.contains("co2")) {
    auto e = Co2FromJSON(j["co2"]);
    if (!e) return std::unexpected(e.error());
    c.Co2 = *e;
  }
  for (const json& a : j.value("advances", json::array())) {
    auto advance = AdvanceFromJSON(a);
    if (!advance) return std::unexpected(advance.error());
    c.Advances.push_back(std::move(*advance));
  }
  // A missing "info" becomes an empty object, so the fields below take their defaults; degree days
  // of 0 stand for none given, as in InfoOf.
  const json info = j.value("info", json::object());
  c.Info = {info.value("fuel_mix", ""),
            info.value("district_heating_emissions", ""),
            info.value("primary_energy_factor", ""),
            info.value("taxes", ""),
            info.value("degree_days_now", 0.0),
            info.value("degree_days_before", 0.0),
            info.value("degree_days_source", "")};
  // This short text is enough because FromJSON puts the period of the statement in front of it.
  if (c.Info.DegreeDaysNow < 0 || c.Info.DegreeDaysBefore < 0) return Fail("degree days below zero");
  return {};
}

// A file edited by hand may hold anything: the values are checked as the
// form checks them.
Result<Costs> FromJSON(const json& j) {
  // The days are read first since the later messages name the period by them. A period of a single
  // day is valid: only an end before the start is refused.
  auto from = telegram::ParseDay(j.value("from", ""));
  auto to = telegram::ParseDay(j.value("to", ""));
  if (!from || !to || to->Before(*from)) return Fail("heatcost: a period without valid days");
  Costs c;
  c.Period = {*from, *to};
  // The totals have to be set before PartsFromJSON runs, which uses them for a statement without
  // positions.
  c.HeatingCents = j.value("heating_cents", std::int64_t{0});
  c.HotWaterCents = j.value("hot_water_cents", std::int64_t{0});
  c.Combined = j.value("combined", false);
  c.ConsumptionPercent = j.value("consumption_percent", 70);
  c.EnergyKWh = j.value("energy_kwh", 0.0);
  c.HotWaterHeatMeterPoint = j.value("hot_water_heat_meter_point", "");
  c.HotWaterCelsius = j.value("hot_water_celsius", 60.0);
  // An unknown word is refused instead of being read as "days", which would change how the costs
  // are split without anyone noticing.
  const std::string split = j.value("area_split", "days");
  if (split != "days" && split != "degree_days") return Fail("heatcost: an unknown split by area: " + split);
  c.DegreeDaySplit = split == "degree_days";
  // Energy is required only where one system does heating and hot water. The temperature is
  // checked in both cases, so the default of 60 is what lets a statement without that key through.
  const bool sound = c.HeatingCents >= 0 && c.HotWaterCents >= 0 && c.ConsumptionPercent >= 50 &&
                     c.ConsumptionPercent <= 70 && c.EnergyKWh >= 0 && c.HotWaterCelsius > 10 &&
                     (!c.Combined || c.EnergyKWh > 0);
  if (!sound) return Fail("heatcost: the costs of " + from->String() + " to " + to->String() + " are out of range");
  if (auto parts = PartsFromJSON(j, c); !parts) {
    return Fail("heatcost: the costs of " + from->String() + " to " + to->String() + ": " + parts.error().Text());
  }
  return c;
}

// The whole file as an object; an empty one when it does not exist.
Result<json> LoadDocument(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(PathOf(path), ec)) return json::object();
  auto text = ReadWholeFile(path);
  if (!text) return Fail(text.error());
  // With exceptions switched off, broken text comes back as a discarded value. Refusing it, and
  // anything that is no object, also protects the file: the save functions load it first and stop
  // here instead of writing over content they could not read.
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail("heatcost: " + path + " is not a JSON object");
  return doc;
}

// Only "statements" is replaced; other keys at the top level, such as "landlord", stay as they
// were loaded. The statements themselves are written anew from Costs, so a key inside one that
// FromJSON does not read is gone after the next save.
Status SaveDocument(const std::string& path, json doc, const std::vector<Costs>& all) {
  doc["statements"] = json::array();
  for (const Costs& c : all) doc["statements"].push_back(ToJSON(c));
  return WriteFileAtomic(path, doc.dump(2) + "\n");
}

// Checks no range: whether zero or a negative value is acceptable is decided by each caller.
Result<double> ParseNumber(std::string_view text, std::string_view what) {
  const auto value = masterdata::parseGroupedDecimal(Trim(text));
  if (!value) return Fail(fmt::format("{}: „{}“ ist keine Zahl.", what, Trim(text)));
  return *value;
}

// The two sums of a form without positions, each one position.
Result<std::vector<CostItem>> TotalsOf(const CostsForm& form, bool combined) {
  std::vector<CostItem> items;
  auto heating = ParseEuro(form.Heating);
  if (!heating) return Fail((combined ? "Kosten der Anlage: " : "Heizkosten: ") + heating.error().Text());
  items.push_back({ItemKind::Total, std::string(ItemKindName(ItemKind::Total)), *heating, false, 0, ""});
  // For a combined system the hot water text is not read at all, since the first sum stands for
  // the whole system. With separate costs an empty text means no hot water position, not one of 0
  // cents.
  if (!combined && !Trim(form.HotWater).empty()) {
    auto hotWater = ParseEuro(form.HotWater);
    if (!hotWater) return Fail("Warmwasserkosten: " + hotWater.error().Text());
    items.push_back({ItemKind::Total, "Warmwasserkosten gesamt", *hotWater, true, 0, ""});
  }
  return items;
}

// One position's amounts: for heating, and for hot water billed apart.
Status AddAmounts(std::vector<CostItem>& items, const CostItem& item, const CostsForm::Amounts& amounts,
                  bool combined) {
  // One row of the form can become two positions with the same kind and name, told apart by
  // HotWater: 120,00 for heating and 30,00 for hot water give 12000 and 3000 cents. A blank column
  // adds nothing, so a row left blank adds no position.
  for (const bool hotWater : {false, true}) {
    const std::string text = Trim(hotWater ? amounts.HotWater : amounts.Heating);
    if (text.empty()) continue;
    if (hotWater && combined) {
      return Fail(fmt::format("{}: bei einer Anlage für Heizung und Warmwasser gehören alle Kosten in die Spalte "
                              "„Heizung“.", item.Name));
    }
    auto cents = ParseEuro(text);
    if (!cents) return Fail(fmt::format("{}: {}", item.Name, cents.error().Text()));
    CostItem i = item;
    i.Cents = *cents;
    i.HotWater = hotWater;
    items.push_back(std::move(i));
  }
  return {};
}

Result<std::vector<CostItem>> ItemsOf(const CostsForm& form, bool combined) {
  std::vector<CostItem> items;
  for (const auto& [key, amounts] : form.Items) {
    const auto kind = ItemKindOfKey(key);
    // Two known kinds are refused here as well: Other needs a name of its own and comes through
    // form.Others, and Total is made by TotalsOf for forms without positions.
    if (!kind || *kind == ItemKind::Other || *kind == ItemKind::Total) return Fail("Unbekannter Kostenposten.");
    CostItem item{*kind, std::string(ItemKindName(*kind)), 0, false, 0, ""};
    if (auto added = AddAmounts(items, item, amounts, combined); !added) return std::unexpected(added.error());
  }
  for (const auto& [name, amounts] : form.Others) {
    const std::string trimmed = Trim(name);
    // A row that is blank throughout is an unused line of the form and is skipped. A row with just
    // a name or just an amount is half filled in and gives a message, so that no cost is dropped
    // silently.
    const bool any = !Trim(amounts.Heating).empty() || !Trim(amounts.HotWater).empty();
    if (trimmed.empty() && !any) continue;
    if (trimmed.empty()) return Fail("Sonstige Kosten: bitte benennen, wofür sie angefallen sind.");
    // The limit counts bytes, so in UTF-8 an umlaut takes two of the 200.
    if (trimmed.size() > 200) return Fail("Sonstige Kosten: die Bezeichnung ist zu lang.");
    if (!any) return Fail(fmt::format("{}: bitte den Betrag angeben.", trimmed));
    CostItem item{ItemKind::Other, trimmed, 0, false, 0, ""};
    if (auto added = AddAmounts(items, item, amounts, combined); !added) return std::unexpected(added.error());
  }
  if (items.empty()) return Fail("Bitte mindestens einen Kostenposten mit Betrag eingeben.");
  const std::string quantity = Trim(form.FuelQuantity);
  if (quantity.empty()) return items;
  // The quantity goes to one position only, the first fuel one. AddAmounts adds heating before hot
  // water, so where fuel has both amounts it is the heating position that carries it.
  auto fuel = std::find_if(items.begin(), items.end(), [](const CostItem& i) { return i.Kind == ItemKind::Fuel; });
  if (fuel == items.end()) return Fail("Brennstoff: zur Menge fehlt der Betrag.");
  auto amount = ParseNumber(quantity, "Brennstoffmenge");
  if (!amount) return Fail(amount.error());
  if (*amount < 0) return Fail("Die Brennstoffmenge darf nicht negativ sein.");
  if (!FuelUnitKnown(form.FuelUnit)) return Fail("Bitte die Einheit der Brennstoffmenge wählen.");
  fuel->Quantity = *amount;
  fuel->QuantityUnit = form.FuelUnit;
  return items;
}

Result<std::optional<Co2Entry>> Co2Of(const CostsForm& form) {
  // Only the four number fields decide whether CO2 costs were entered. The choices for the
  // building and the restrictions do not count, so a form that merely has them preset yields no
  // entry. Once any of the four is filled, the amount in euros is read too.
  const bool any = !Trim(form.Co2Kg).empty() || !Trim(form.Co2EnergyKWh).empty() ||
                   !Trim(form.Co2KgPerKWh).empty() || !Trim(form.Co2Euro).empty();
  if (!any) return std::optional<Co2Entry>{};
  Co2Entry e;
  auto cents = ParseEuro(form.Co2Euro);
  if (!cents) return Fail("CO2-Kosten: " + cents.error().Text());
  e.Cents = *cents;
  // A blank field leaves its target as it is and is no error, because either the emissions or the
  // energy with its factor may be left out. The check after the three calls decides whether enough
  // was given.
  auto number = [](const std::string& text, std::string_view what, double& out) -> Status {
    if (Trim(text).empty()) return {};
    auto v = ParseNumber(text, what);
    if (!v) return std::unexpected(v.error());
    if (*v < 0) return Fail(fmt::format("{} darf nicht negativ sein.", what));
    out = *v;
    return {};
  };
  if (auto r = number(form.Co2Kg, "CO2-Ausstoß", e.EmissionsKg); !r) return Fail(r.error());
  if (auto r = number(form.Co2EnergyKWh, "Energie des Brennstoffs", e.EnergyKWh); !r) return Fail(r.error());
  if (auto r = number(form.Co2KgPerKWh, "Emissionsfaktor", e.KgPerKWh); !r) return Fail(r.error());
  // The same rule as in Co2FromJSON: an entry accepted here must also load again, or the saved
  // file could no longer be read.
  if (!(e.EmissionsKg > 0) && !(e.EnergyKWh * e.KgPerKWh > 0)) {
    return Fail("CO2-Kosten: bitte den CO2-Ausstoß in kg angeben, oder die Energie des Brennstoffs in kWh und den "
                "Emissionsfaktor der Rechnung.");
  }
  if (form.Co2Residential != "0" && form.Co2Residential != "1") {
    return Fail("Bitte wählen, ob das Gebäude ein Wohngebäude ist.");
  }
  e.Residential = form.Co2Residential == "1";
  const std::string restrictions = Trim(form.Co2Restrictions);
  if (restrictions != "" && restrictions != "0" && restrictions != "1" && restrictions != "2") {
    return Fail("Ungültige Angabe zu den Beschränkungen nach § 9 CO2KostAufG.");
  }
  // Only "", "0", "1" and "2" get this far, so std::stoi has a digit to read and cannot throw.
  e.Restrictions = restrictions.empty() ? 0 : std::stoi(restrictions);
  return std::optional<Co2Entry>{e};
}

// The two degree day figures are either both above 0 or both 0, the latter meaning none given. The
// numbers are taken from the form's own text fields, not from form.Info, which supplies just the
// texts.
Result<Disclosure> InfoOf(const CostsForm& form) {
  const Disclosure& f = form.Info;
  Disclosure d{Trim(f.FuelMix), Trim(f.DistrictHeatingEmissions), Trim(f.PrimaryEnergyFactor), Trim(f.Taxes), 0, 0,
               Trim(f.DegreeDaysSource)};
  for (const std::string* t : {&d.FuelMix, &d.DistrictHeatingEmissions, &d.PrimaryEnergyFactor, &d.Taxes,
                               &d.DegreeDaysSource}) {
    if (t->size() > 2000) return Fail("Eine der Angaben nach § 6a HeizkostenV ist länger als 2.000 Zeichen.");
  }
  const bool now = !Trim(form.DegreeDaysNow).empty(), before = !Trim(form.DegreeDaysBefore).empty();
  if (!now && !before) return d;
  // The figures only mean something as a comparison with a named source, so one without the other,
  // or both without a source, is refused. A source alone passes, as the return above comes first.
  if (!now || !before || d.DegreeDaysSource.empty()) {
    return Fail("Gradtagszahlen: bitte beide Zeiträume und die Quelle angeben, oder keine.");
  }
  auto n = ParseNumber(form.DegreeDaysNow, "Gradtagszahl dieses Zeitraums");
  if (!n) return Fail(n.error());
  auto b = ParseNumber(form.DegreeDaysBefore, "Gradtagszahl des vorigen Zeitraums");
  if (!b) return Fail(b.error());
  if (!(*n > 0) || !(*b > 0)) return Fail("Gradtagszahlen müssen größer als 0 sein.");
  d.DegreeDaysNow = *n;
  d.DegreeDaysBefore = *b;
  return d;
}

}  // namespace

// Returns a trimmed copy and leaves the form untouched. SaveLandlord checks no lengths, so a
// caller should save this result and not the form. The lengths are in bytes.
Result<Landlord> CheckLandlord(const Landlord& form) {
  Landlord l{Trim(form.Name), Trim(form.Address), Trim(form.EnergyAdvice), Trim(form.Complaints)};
  if (l.Name.size() > 200 || l.Address.size() > 500) return Fail("Name oder Anschrift sind zu lang.");
  if (l.EnergyAdvice.size() > 4000 || l.Complaints.size() > 4000) return Fail("Ein Hinweistext ist zu lang.");
  return l;
}

namespace {

// The statements of a document read once, for a save to change and write back.
Result<std::vector<Costs>> CostsOf(const json& doc) {
  // One bad statement fails the whole list. The save functions write back what this returns, so
  // leaving out an unreadable statement would delete it from the file.
  std::vector<Costs> all;
  // Reading a key of the wrong type throws inside value(), at any depth below FromJSON. Catching
  // it here keeps the exception from leaving this unit and gives the callers an ordinary error.
  try {
    for (const json& j : doc.value("statements", json::array())) {
      if (!j.is_object()) return Fail("heatcost: a statement is not a JSON object");
      auto c = FromJSON(j);
      if (!c) return Fail(c.error());
      all.push_back(std::move(*c));
    }
  } catch (const json::exception& e) {
    return Fail(std::string("heatcost: ") + e.what());
  }
  return all;
}

}  // namespace

Result<std::vector<Costs>> LoadCosts(const std::string& path) {
  auto doc = LoadDocument(path);
  if (!doc) return Fail(doc.error());
  return CostsOf(*doc);
}

// Reads the file, replaces the statement of exactly the same first and last day, and writes
// everything back. A statement whose period merely overlaps is kept beside the new one.
Status SaveCosts(const std::string& path, const Costs& costs) {
  auto doc = LoadDocument(path);
  if (!doc) return std::unexpected(doc.error());
  auto all = CostsOf(*doc);
  if (!all) return std::unexpected(all.error());
  // ParseCosts does not fill in advances, so costs entered again would lose those saved earlier.
  // An empty list therefore takes over the stored one, which means that advances cannot be cleared
  // this way; SaveAdvances does that. The loop has to run before the old statement is erased.
  Costs kept = costs;
  for (const Costs& c : *all) {
    if (c.Period.From == costs.Period.From && c.Period.To == costs.Period.To && kept.Advances.empty()) {
      kept.Advances = c.Advances;
    }
  }
  std::erase_if(*all, [&](const Costs& c) {
    return c.Period.From == costs.Period.From && c.Period.To == costs.Period.To;
  });
  all->push_back(std::move(kept));
  // Keeps the file in order of the first day and then the last, whatever order the periods were
  // entered in.
  std::sort(all->begin(), all->end(), [](const Costs& a, const Costs& b) {
    return std::tie(a.Period.From, a.Period.To) < std::tie(b.Period.From, b.Period.To);
  });
  return SaveDocument(path, std::move(*doc), *all);
}

// Replaces the whole list of one statement, and an empty list clears it. The periods do not
// change, so the order in the file holds without sorting.
Status SaveAdvances(const std::string& path, const billing::BillingPeriod& period, std::vector<Advance> advances) {
  auto doc = LoadDocument(path);
  if (!doc) return std::unexpected(doc.error());
  auto all = CostsOf(*doc);
  if (!all) return std::unexpected(all.error());
  auto it = std::find_if(all->begin(), all->end(),
                         [&](const Costs& c) { return c.Period.From == period.From && c.Period.To == period.To; });
  // Advances are stored inside a statement, so its costs have to be saved first; no empty
  // statement is created for them.
  if (it == all->end()) return Fail("Für diesen Zeitraum sind noch keine Kosten eingegeben.");
  it->Advances = std::move(advances);
  return SaveDocument(path, std::move(*doc), *all);
}

Result<Landlord> LoadLandlord(const std::string& path) {
  auto doc = LoadDocument(path);
  if (!doc) return Fail(doc.error());
  // The defaults fill in for missing keys only. A text saved as empty stays empty and does not
  // turn back into the default.
  Landlord l = DefaultLandlord();
  const json j = doc->value("landlord", json::object());
  // Must come before the reads below, since value() works on objects only.
  if (!j.is_object()) return Fail("heatcost: the landlord is not a JSON object");
  try {
    l.Name = j.value("name", l.Name);
    l.Address = j.value("address", l.Address);
    l.EnergyAdvice = j.value("energy_advice", l.EnergyAdvice);
    l.Complaints = j.value("complaints", l.Complaints);
  } catch (const json::exception& e) {
    return Fail(std::string("heatcost: ") + e.what());
  }
  return l;
}

Status SaveLandlord(const std::string& path, const Landlord& landlord) {
  auto doc = LoadDocument(path);
  if (!doc) return std::unexpected(doc.error());
  // The statements are not changed here, but SaveDocument writes the list anew and needs them. A
  // statement that cannot be read therefore stops the landlord from being saved as well.
  auto all = CostsOf(*doc);
  if (!all) return std::unexpected(all.error());
  (*doc)["landlord"] = {{"name", landlord.Name},
                        {"address", landlord.Address},
                        {"energy_advice", landlord.EnergyAdvice},
                        {"complaints", landlord.Complaints}};
  return SaveDocument(path, std::move(*doc), *all);
}

// The same fields as a statement in the file, but on one line without indentation.
std::string CostsJSONText(const Costs& costs) { return ToJSON(costs).dump(); }

// Only an exact match of both days counts; a period lying inside a stored one finds nothing. The
// result is a copy, so changing it does not touch the list.
std::optional<Costs> CostsFor(const std::vector<Costs>& all, const billing::BillingPeriod& period) {
  for (const Costs& c : all) {
    if (c.Period.From == period.From && c.Period.To == period.To) return c;
  }
  return std::nullopt;
}

Result<std::int64_t> ParseEuro(std::string_view text) {
  std::string t = Trim(text);
  // The sign may stand before or after the amount, and the spaces it leaves are trimmed. It takes
  // several bytes in UTF-8, hence the size of the text "€" and not 1.
  if (const auto euro = t.find("€"); euro != std::string::npos) t = Trim(t.erase(euro, std::string_view("€").size()));
  // A comma marks the cents; without one, a single point before one or two
  // last digits does. Every other point groups thousands, and only before
  // groups of exactly three digits: "1.2.3" or "1.50,00" is nobody's amount.
  std::string whole = t, cents;
  // "1.234,5" splits into "1.234" and "5", and "12.50" into "12" and "50". In "1.234" three digits
  // follow the point, so it stays whole and means 1234 euros.
  if (const auto comma = t.find(','); comma != std::string::npos) {
    whole = t.substr(0, comma);
    cents = t.substr(comma + 1);
    // A comma with nothing after it would otherwise look like an amount without cents. The "x" is
    // no digit and makes the check below refuse it.
    if (cents.empty()) cents = "x";
  } else if (const auto point = t.rfind('.'); point != std::string::npos && t.size() - point - 1 <= 2 &&
                                              t.find('.') == point) {
    whole = t.substr(0, point);
    cents = t.substr(point + 1);
    if (cents.empty()) cents = "x";
  }
  if (whole.find('.') != std::string::npos) {
    if (!masterdata::GroupsThousands(whole)) whole = "x";
    std::erase(whole, '.');
  }
  // Twelve digits keep the value far inside 64 bits even after the multiplication by 100, and keep
  // std::stoll from throwing for a number too large.
  const bool digits = AllDigits(whole) && whole.size() <= 12 && cents.size() <= 2 && (cents.empty() || AllDigits(cents));
  if (!digits) return Fail(fmt::format("„{}“ ist kein Betrag in Euro (zum Beispiel 12.345,67).", Trim(text)));
  std::int64_t value = std::stoll(whole) * 100;
  // A single digit after the separator means tens of cents: "3,5" is 350 and "3,05" is 305.
  if (!cents.empty()) value += std::stoll(cents) * (cents.size() == 1 ? 10 : 1);
  return value;
}

std::string Euro(std::int64_t cents) { return EuroNumber(cents) + " €"; }

// A point goes in wherever the number of digits still to come is a multiple of three, so 123456789
// cents become "1.234.567,89". The sign is put in front separately, because -5 divided by 100 is 0
// and would lose it; this way it reads "-0,05".
std::string EuroNumber(std::int64_t cents) {
  const std::int64_t a = cents < 0 ? -cents : cents;
  std::string digits = std::to_string(a / 100);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += '.';
    grouped += digits[i];
  }
  return fmt::format("{}{},{:02}", cents < 0 ? "-" : "", grouped, a % 100);
}

Result<Costs> ParseCosts(const CostsForm& form, const billing::BillingPeriod& period,
                         const masterdata::MasterData& md) {
  Costs c;
  c.Period = period;
  if (form.Combined != "0" && form.Combined != "1") {
    return Fail("Bitte wählen, ob Heizung und Warmwasser getrennte Kosten haben oder eine Anlage.");
  }
  c.Combined = form.Combined == "1";
  if (form.AreaSplit != "" && form.AreaSplit != "days" && form.AreaSplit != "degree_days") {
    return Fail("Bitte wählen, wie der Anteil nach Fläche beim Mieterwechsel geteilt wird.");
  }
  c.DegreeDaySplit = form.AreaSplit == "degree_days";
  // A form with no positions at all is read by its two sums; as soon as either list has a row, the
  // sums are ignored and the positions count.
  auto items = form.Items.empty() && form.Others.empty() ? TotalsOf(form, c.Combined) : ItemsOf(form, c.Combined);
  if (!items) return Fail(items.error());
  c.Items = std::move(*items);
  SumItems(c);
  auto co2 = Co2Of(form);
  if (!co2) return Fail(co2.error());
  c.Co2 = *co2;
  auto info = InfoOf(form);
  if (!info) return Fail(info.error());
  c.Info = std::move(*info);
  const std::string percent = Trim(form.ConsumptionPercent);
  // Text that is no whole number of at most two digits becomes 0, which the range check below
  // refuses with the same message as 40 or 80. The length limit also keeps std::stoi from
  // overflowing.
  c.ConsumptionPercent = AllDigits(percent) && percent.size() <= 2 ? std::stoi(percent) : 0;
  if (c.ConsumptionPercent < 50 || c.ConsumptionPercent > 70) {
    return Fail("Der Anteil nach Verbrauch muss eine ganze Zahl von 50 bis 70 Prozent sein.");
  }
  // Separate costs are complete here. The fields for energy, heat meter and temperature belong to
  // a combined system and are not looked at, so leftovers in them cause no error.
  if (!c.Combined) return c;
  auto energy = ParseNumber(form.EnergyKWh, "Eingesetzte Energie");
  if (!energy) return Fail(energy.error());
  if (*energy <= 0) return Fail("Für eine gemeinsame Anlage bitte die eingesetzte Energie in kWh angeben.");
  c.EnergyKWh = *energy;
  c.HotWaterHeatMeterPoint = Trim(form.HotWaterHeatMeterPoint);
  // The meter point must be a heat meter assigned to no unit, since it has to measure the hot
  // water of the whole house. With one given, the temperature is not read and keeps the default of
  // Costs.
  if (!c.HotWaterHeatMeterPoint.empty()) {
    const auto point = std::find_if(md.MeterPoints.begin(), md.MeterPoints.end(), [&](const masterdata::MeterPoint& p) {
      return p.ID == c.HotWaterHeatMeterPoint && p.Kind == masterdata::kHeatMeter && p.UnitID.empty();
    });
    if (point == md.MeterPoints.end()) {
      return Fail(fmt::format("„{}“ ist kein Wärmezähler des Hauses.", c.HotWaterHeatMeterPoint));
    }
    return c;
  }
  auto celsius = ParseNumber(form.HotWaterCelsius, "Warmwassertemperatur");
  if (!celsius) return Fail(celsius.error());
  // The lower limit is exclusive as in FromJSON, so that a temperature accepted here can be loaded
  // again.
  if (*celsius <= 10 || *celsius > 95) return Fail("Die Warmwassertemperatur muss über 10 und höchstens 95 °C liegen.");
  c.HotWaterCelsius = *celsius;
  return c;
}

// Gives one share per weight, in the order of the weights, and the shares add up to exactly the
// cents given. SplitCo2 depends on both when it assigns them to its lines by index.
Result<std::vector<std::int64_t>> ShareOut(std::int64_t cents, const std::vector<double>& weights) {
  // A weight from an area no form lets through (written into a file by
  // hand) must give a message, never shares from a sum that is no number.
  const bool finite = std::all_of(weights.begin(), weights.end(), [](double w) { return std::isfinite(w) && w >= 0; });
  const long double sum = std::accumulate(weights.begin(), weights.end(), 0.0L);
  // The test for a sum above 0 also catches an empty list and weights that are all 0. Besides the
  // division, this protects the loops at the end, which take a remainder by the number of weights.
  if (!finite || !std::isfinite(sum) || !(sum > 0) || cents < 0) {
    return Fail("Die Kosten lassen sich nicht verteilen: eine Fläche oder ein Verbrauch ist keine gültige Zahl. "
                "Bitte die Stammdaten prüfen.");
  }
  std::vector<std::int64_t> shares(weights.size());
  std::vector<long double> remainders(weights.size());
  std::int64_t given = 0;
  // Rounds each share down and remembers what was cut off. 100 cents over the weights 2 and 1 are
  // 66.67 and 33.33, so 66 and 33 are given and one cent is left; it goes to the first, whose
  // remainder is larger, making 67 and 33.
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const long double exact = static_cast<long double>(cents) * weights[i] / sum;
    shares[i] = static_cast<std::int64_t>(std::floor(exact));
    remainders[i] = exact - static_cast<long double>(shares[i]);
    given += shares[i];
  }
  std::vector<std::size_t> order(weights.size());
  std::iota(order.begin(), order.end(), 0);
  // The sort is stable so that equal remainders keep the order of the weights and the same input
  // gives the same result: 100 cents over three equal weights are 34, 33 and 33.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return remainders[a] > remainders[b]; });
  // Rounding of the exact shares can leave them a cent off in either way.
  for (std::size_t k = 0; given < cents; k = (k + 1) % order.size(), ++given) ++shares[order[k]];
  // Surplus cents are taken back from the end of the order, where the smallest remainders stand,
  // going round again if there are more cents than shares.
  for (std::size_t k = order.size(); given > cents; --given) {
    k = k == 0 ? order.size() - 1 : k - 1;
    --shares[order[k]];
  }
  return shares;
}

}  // namespace orvanta::heatcost
