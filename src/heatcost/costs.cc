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

// Points group thousands when a comma marks the decimals or every group
// after a point has three digits ("100.000"); else a point is the decimal
// point ("60.5").
bool PointsGroupThousands(std::string_view t) {
  if (t.find(',') != std::string_view::npos) return true;
  for (auto at = t.find('.'); at != std::string_view::npos; at = t.find('.', at + 1)) {
    const auto next = t.find('.', at + 1);
    if ((next == std::string_view::npos ? t.size() : next) - at - 1 != 3) return false;
  }
  return true;
}

Result<double> ParseNumber(std::string_view text, std::string_view what) {
  std::string t = Trim(text);
  if (PointsGroupThousands(t)) std::erase(t, '.');
  std::replace(t.begin(), t.end(), ',', '.');
  char* end = nullptr;
  const double v = t.empty() ? 0 : std::strtod(t.c_str(), &end);
  if (t.empty() || end != t.c_str() + t.size() || !std::isfinite(v)) {
    return Fail(fmt::format("{}: „{}“ ist keine Zahl.", what, Trim(text)));
  }
  return v;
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
  // A point before one or two last digits is a decimal point, else it
  // groups thousands; a comma is always the decimal comma.
  if (const auto comma = t.rfind(','); comma != std::string::npos) {
    std::erase(t, '.');
  } else if (const auto point = t.rfind('.'); point != std::string::npos && t.size() - point - 1 <= 2) {
    t[point] = ',';
    std::erase(t, '.');
  } else {
    std::erase(t, '.');
  }
  const auto comma = t.find(',');
  const std::string whole = t.substr(0, comma);
  const std::string cents = comma == std::string::npos ? "" : t.substr(comma + 1);
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const bool digits = !whole.empty() && whole.size() <= 12 && cents.size() <= 2 &&
                      std::all_of(whole.begin(), whole.end(), isDigit) && std::all_of(cents.begin(), cents.end(), isDigit);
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
  c.Combined = form.Combined == "1" || form.Combined == "on";
  auto heating = ParseEuro(form.Heating);
  if (!heating) return Fail((c.Combined ? "Kosten der Anlage: " : "Heizkosten: ") + heating.error().Text());
  c.HeatingCents = *heating;
  if (!c.Combined && !Trim(form.HotWater).empty()) {
    auto hotWater = ParseEuro(form.HotWater);
    if (!hotWater) return Fail("Warmwasserkosten: " + hotWater.error().Text());
    c.HotWaterCents = *hotWater;
  }
  auto percent = ParseNumber(form.ConsumptionPercent, "Verbrauchsanteil");
  if (!percent) return Fail(percent.error());
  if (*percent < 50 || *percent > 70 || *percent != std::floor(*percent)) {
    return Fail("Der Anteil nach Verbrauch muss eine ganze Zahl von 50 bis 70 Prozent sein.");
  }
  c.ConsumptionPercent = static_cast<int>(*percent);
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

std::vector<std::int64_t> ShareOut(std::int64_t cents, const std::vector<double>& weights) {
  const long double sum = std::accumulate(weights.begin(), weights.end(), 0.0L);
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
