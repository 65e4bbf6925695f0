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

json ToJSON(const Costs& c) {
  json j = {{"from", c.Period.From.String()},          {"to", c.Period.To.String()},
            {"heating_cents", c.HeatingCents},          {"hot_water_cents", c.HotWaterCents},
            {"combined", c.Combined},                   {"consumption_percent", c.ConsumptionPercent},
            {"energy_kwh", c.EnergyKWh},                {"hot_water_heat_meter_point", c.HotWaterHeatMeterPoint},
            {"hot_water_celsius", c.HotWaterCelsius}};
  return j;
}

// A file edited by hand may hold anything: the values are checked as the
// form checks them.
Result<Costs> FromJSON(const json& j) {
  auto from = telegram::ParseDay(j.value("from", ""));
  auto to = telegram::ParseDay(j.value("to", ""));
  if (!from || !to || to->Before(*from)) return Fail("heatcost: a period without valid days");
  Costs c;
  c.Period = {*from, *to};
  c.HeatingCents = j.value("heating_cents", std::int64_t{0});
  c.HotWaterCents = j.value("hot_water_cents", std::int64_t{0});
  c.Combined = j.value("combined", false);
  c.ConsumptionPercent = j.value("consumption_percent", 70);
  c.EnergyKWh = j.value("energy_kwh", 0.0);
  c.HotWaterHeatMeterPoint = j.value("hot_water_heat_meter_point", "");
  c.HotWaterCelsius = j.value("hot_water_celsius", 60.0);
  const bool sound = c.HeatingCents >= 0 && c.HotWaterCents >= 0 && c.ConsumptionPercent >= 50 &&
                     c.ConsumptionPercent <= 70 && c.EnergyKWh >= 0 && c.HotWaterCelsius > 10 &&
                     (!c.Combined || c.EnergyKWh > 0);
  if (!sound) return Fail("heatcost: the costs of " + from->String() + " to " + to->String() + " are out of range");
  return c;
}

Result<double> ParseNumber(std::string_view text, std::string_view what) {
  const auto value = masterdata::parseGroupedDecimal(Trim(text));
  if (!value) return Fail(fmt::format("{}: „{}“ ist keine Zahl.", what, Trim(text)));
  return *value;
}

}  // namespace

Result<std::vector<Costs>> LoadCosts(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(PathOf(path), ec)) return std::vector<Costs>{};
  auto text = ReadWholeFile(path);
  if (!text) return Fail(text.error());
  const json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail("heatcost: " + path + " is not a JSON object");
  std::vector<Costs> all;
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

Status SaveCosts(const std::string& path, const Costs& costs) {
  auto all = LoadCosts(path);
  if (!all) return std::unexpected(all.error());
  std::erase_if(*all, [&](const Costs& c) {
    return c.Period.From == costs.Period.From && c.Period.To == costs.Period.To;
  });
  all->push_back(costs);
  std::sort(all->begin(), all->end(), [](const Costs& a, const Costs& b) {
    return std::tie(a.Period.From, a.Period.To) < std::tie(b.Period.From, b.Period.To);
  });
  json doc = {{"statements", json::array()}};
  for (const Costs& c : *all) doc["statements"].push_back(ToJSON(c));
  return WriteFileAtomic(path, doc.dump(2) + "\n");
}

std::optional<Costs> CostsFor(const std::vector<Costs>& all, const billing::BillingPeriod& period) {
  for (const Costs& c : all) {
    if (c.Period.From == period.From && c.Period.To == period.To) return c;
  }
  return std::nullopt;
}

Result<std::int64_t> ParseEuro(std::string_view text) {
  std::string t = Trim(text);
  if (const auto euro = t.find("€"); euro != std::string::npos) t = Trim(t.erase(euro, std::string_view("€").size()));
  // A comma marks the cents; without one, a single point before one or two
  // last digits does. Every other point groups thousands, and only before
  // groups of exactly three digits: "1.2.3" or "1.50,00" is nobody's amount.
  std::string whole = t, cents;
  if (const auto comma = t.find(','); comma != std::string::npos) {
    whole = t.substr(0, comma);
    cents = t.substr(comma + 1);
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
  const bool digits = AllDigits(whole) && whole.size() <= 12 && cents.size() <= 2 && (cents.empty() || AllDigits(cents));
  if (!digits) return Fail(fmt::format("„{}“ ist kein Betrag in Euro (zum Beispiel 12.345,67).", Trim(text)));
  std::int64_t value = std::stoll(whole) * 100;
  if (!cents.empty()) value += std::stoll(cents) * (cents.size() == 1 ? 10 : 1);
  return value;
}

std::string Euro(std::int64_t cents) { return EuroNumber(cents) + " €"; }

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
  auto heating = ParseEuro(form.Heating);
  if (!heating) return Fail((c.Combined ? "Kosten der Anlage: " : "Heizkosten: ") + heating.error().Text());
  c.HeatingCents = *heating;
  if (!c.Combined && !Trim(form.HotWater).empty()) {
    auto hotWater = ParseEuro(form.HotWater);
    if (!hotWater) return Fail("Warmwasserkosten: " + hotWater.error().Text());
    c.HotWaterCents = *hotWater;
  }
  const std::string percent = Trim(form.ConsumptionPercent);
  c.ConsumptionPercent = AllDigits(percent) && percent.size() <= 2 ? std::stoi(percent) : 0;
  if (c.ConsumptionPercent < 50 || c.ConsumptionPercent > 70) {
    return Fail("Der Anteil nach Verbrauch muss eine ganze Zahl von 50 bis 70 Prozent sein.");
  }
  if (!c.Combined) return c;
  auto energy = ParseNumber(form.EnergyKWh, "Eingesetzte Energie");
  if (!energy) return Fail(energy.error());
  if (*energy <= 0) return Fail("Für eine gemeinsame Anlage bitte die eingesetzte Energie in kWh angeben.");
  c.EnergyKWh = *energy;
  c.HotWaterHeatMeterPoint = Trim(form.HotWaterHeatMeterPoint);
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
  if (*celsius <= 10 || *celsius > 95) return Fail("Die Warmwassertemperatur muss über 10 und höchstens 95 °C liegen.");
  c.HotWaterCelsius = *celsius;
  return c;
}

Result<std::vector<std::int64_t>> ShareOut(std::int64_t cents, const std::vector<double>& weights) {
  // A weight from an area no form lets through (written into a file by
  // hand) must give a message, never shares from a sum that is no number.
  const bool finite = std::all_of(weights.begin(), weights.end(), [](double w) { return std::isfinite(w) && w >= 0; });
  const long double sum = std::accumulate(weights.begin(), weights.end(), 0.0L);
  if (!finite || !std::isfinite(sum) || !(sum > 0) || cents < 0) {
    return Fail("Die Kosten lassen sich nicht verteilen: eine Fläche oder ein Verbrauch ist keine gültige Zahl. "
                "Bitte die Stammdaten prüfen.");
  }
  std::vector<std::int64_t> shares(weights.size());
  std::vector<long double> remainders(weights.size());
  std::int64_t given = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const long double exact = static_cast<long double>(cents) * weights[i] / sum;
    shares[i] = static_cast<std::int64_t>(std::floor(exact));
    remainders[i] = exact - static_cast<long double>(shares[i]);
    given += shares[i];
  }
  std::vector<std::size_t> order(weights.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return remainders[a] > remainders[b]; });
  // Rounding of the exact shares can leave them a cent off in either way.
  for (std::size_t k = 0; given < cents; k = (k + 1) % order.size(), ++given) ++shares[order[k]];
  for (std::size_t k = order.size(); given > cents; --given) {
    k = k == 0 ? order.size() - 1 : k - 1;
    --shares[order[k]];
  }
  return shares;
}

}  // namespace orvanta::heatcost
