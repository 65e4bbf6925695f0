// The tenant page as it was made before the page had its own template
// renderer: the data as JSON, converted for the template library, rendered
// from the template parsed anew for each page. Kept as the yardstick the
// renderer's output is compared with, byte for byte.

#include "reference_page.h"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>

#include "orvanta/common/embedded.h"
#include "orvanta/common/strings.h"
#include "orvanta/common/view.h"
#include "orvanta/report/report.h"
#include "orvanta/telegram/telegram.h"

// Both functions are declared at global scope, ahead of the namespace. Inside orvanta::tenantpage
// the same lines would name different functions and the link would fail.
std::span<const orvanta::EmbeddedFile> orvanta_tenantpage_templates();
std::span<const orvanta::EmbeddedFile> orvanta_tenantpage_shared();

namespace orvanta::tenantpage {
namespace {

using masterdata::Kind;
using nlohmann::json;

// Parts the kinds shown in units or kWh from water, whose values are held in litres.
// ReferenceRender takes the chart's divisor and its number of decimals from this answer as well.
bool heating(Kind k) { return k == masterdata::kHeatCostAllocator || k == masterdata::kHeatMeter; }

// Gives back a copy of the file's text, so pageTemplate may edit what it receives. A name that is
// not in the set becomes an error carrying that name.
Result<std::string> embedded(std::span<const EmbeddedFile> files, std::string_view name) {
  const auto f = FindEmbedded(files, name);
  if (!f) return std::unexpected(Error("tenantpage: missing file " + std::string(name)));
  return std::string(f->Text());
}

// "tenant" or "tenant_compact": the page with the cards of its variant; the
// compact variant never fills the chart part.
Result<std::string> pageTemplate(bool compact) {
  // Both files are fetched before either result is checked; if both are missing, the error for
  // page.html is the one returned.
  auto frame = embedded(orvanta_tenantpage_templates(), "page.html");
  auto cards = embedded(orvanta_tenantpage_templates(), compact ? "cards_compact.html" : "cards_full.html");
  if (!frame) return frame;
  if (!cards) return cards;
  // The slot includes the line break after the tag. The cards' text replaces that too, so no extra
  // empty line gets into the page, which matters in a comparison byte for byte.
  const std::string_view slot = "{{> cards}}\n";
  const auto at = frame->find(slot);
  if (at == std::string::npos) return std::unexpected(Error("tenantpage: page.html has no cards"));
  return frame->replace(at, slot.size(), *cards);
}

// Takes the value in the kind's base unit, litres for water, and leaves scaling and decimals to
// consumption(): 3500 of hot water reads "3,500 m³", 75 of an allocator "75 Einheiten".
std::string withUnit(Kind kind, double v) { return consumption(kind, v) + " " + unitLabel(kind); }

// The month is part of the id because a kind comes back in the section of every month it has
// figures for, and an id must be unique within the page. Example: "uvi-chart-heating-2026-01". A
// kind that matches none of the three tests gets "heatmeter".
std::string domID(Kind kind, const std::string& month) {
  const char* name = kind == masterdata::kHeatCostAllocator ? "heating"
                     : kind == masterdata::kHotWater        ? "hotwater"
                     : kind == masterdata::kColdWater       ? "coldwater"
                                                            : "heatmeter";
  return fmt::format("uvi-chart-{}-{}", name, month);
}

// "12,3 kWh/m²" or "0,123 m³/m²"
std::string perM2(const billing::KindReport& k, double v) {
  return k.KWhApplicable ? report::Number(v, 1) + " kWh/m²" : report::Number(v, 3) + " m³/m²";
}

// The case with both device types has to be tested first, or the allocators' sentence alone would
// be returned for it. A unit with neither, for example one with water meters only, gets an empty
// note.
std::string heatingNote(bool allocators, bool heatMeters) {
  if (allocators && heatMeters) {
    return "Die kWh der Heizkostenverteiler sind aus ihren Einheiten umgerechnet, Wärmemengenzähler messen kWh "
           "direkt.";
  }
  if (allocators) return "Die kWh der Heizung sind eine rechnerische Umrechnung der Einheiten der Heizkostenverteiler.";
  if (heatMeters) return "Die Heizung wird direkt in kWh gemessen.";
  return "";
}

// Changes of less than half a percent either way count as neutral: 0.4 is "neutral", 0.5 is "up",
// -0.5 is "down". Without a percentage the result is null, not an empty object.
json comparisonPill(std::optional<double> pct) {
  if (!pct) return nullptr;
  const std::string cls = *pct >= 0.5 ? "up" : *pct <= -0.5 ? "down" : "neutral";
  return {{"Text", signedPercent(*pct)}, {"Class", cls}};
}

// Turns the report of one kind into the fields of its card. Numbers become finished German text
// here, so the template has nothing to calculate.
json kindView(const billing::KindReport& k) {
  const Kind kind = k.Kind;
  const auto priorPct = k.CurrentMonth.PercentChange(k.PriorMonth);
  const auto yearPct = k.CurrentMonth.PercentChange(k.PriorYearMonth);
  const bool kwhShown = k.KWhApplicable;
  // Picks the main figure: whole kWh where the kind has a kWh value, otherwise the consumption in
  // its own unit. The comparison months use it too, so they are stated in the same unit as the
  // current month.
  const auto headline = [&](double kwh, double value) {
    return kwhShown ? report::Number(kwh, 0) + " kWh" : withUnit(kind, value);
  };
  // An allocator with 75 units worth 30 kWh gives Current "75 Einheiten", CurrentKWh and Headline
  // "30 kWh", and Converted "aus 75 Einheiten umgerechnet". A heat meter leaves CurrentKWh and
  // Converted empty, since its consumption is in kWh already and would appear twice.
  json v = {{"Label", kindLabel(kind)},
            {"Class", kindClass(kind)},
            {"Heating", heating(kind)},
            {"Current", withUnit(kind, k.CurrentMonth.Consumption)},
            {"CurrentKWh", kwhShown && kind != masterdata::kHeatMeter ? report::Number(k.KWh, 0) + " kWh" : ""},
            {"Headline", headline(k.KWh, k.CurrentMonth.Consumption)},
            {"Converted", !kwhShown || kind == masterdata::kHeatMeter ? ""
                          : kind == masterdata::kHeatCostAllocator
                              ? "aus " + consumption(kind, k.CurrentMonth.Consumption) + " Einheiten umgerechnet"
                              : withUnit(kind, k.CurrentMonth.Consumption)}};
  const auto comparison = [&](const std::optional<billing::MonthResult>& other, double otherKWh,
                              std::optional<double> pct) -> json {
    // A month without a result stays null, so it can't be mistaken for a month with a consumption
    // of zero.
    if (!other) return nullptr;
    json c = {{"Value", withUnit(kind, other->Consumption)}, {"Reference", headline(otherKWh, other->Consumption)}};
    // The percentage can be missing although the other month has a result; the card then has the
    // value without trend and pill. A change of exactly 0 gets the upward arrow here, while its
    // pill is neutral.
    if (pct) {
      c["Trend"] = (*pct >= 0 ? "▲ " : "▼ ") + percent(*pct);
      c["Pill"] = comparisonPill(pct);
    }
    return c;
  };
  v["Prior"] = comparison(k.PriorMonth, k.PriorMonthKWh, priorPct);
  v["PriorYear"] = comparison(k.PriorYearMonth, k.PriorYearMonthKWh, yearPct);
  if (k.ComparisonApplicable) {
    // The percentage loses its sign because Above carries the direction: -25 becomes "25" with
    // Above false, which the page words as 25 % below the average.
    v["Average"] = {{"Own", perM2(k, k.ComparisonOwnPerM2)},
                    {"Avg", perM2(k, k.ComparisonAvgPerM2)},
                    {"Percent", report::Number(std::fabs(k.ComparisonPercent), 0)},
                    {"Above", k.ComparisonPercent >= 0},
                    {"Pill", comparisonPill(k.ComparisonPercent)}};
  }
  return v;
}

// Raw is the difference of the register before the factor, Consumption the figure after it: 50
// units with factor 1.5 give 75.
json readingRow(Kind kind, const billing::MeterReading& r) {
  return {{"Kind", kindLabel(kind)},
          {"Room", r.Room},
          {"Meter", r.Current.Meter},
          {"Value", withUnit(kind, static_cast<double>(r.Current.Value))},
          {"Day", GermanDay(r.Current.Day.String())},
          {"Raw", withUnit(kind, r.RawConsumption)},
          {"Factor", ShortestDecimalComma(r.Factor)},
          {"Consumption", withUnit(kind, r.Consumption)}};
}

// Keeps all twelve months, including those without data, so that a position in the list stays the
// month number minus one. The found flag tells a missing month from a real zero.
json points(const std::array<billing::YearPoint, 12>& series, double divisor) {
  json out = json::array();
  for (const auto& p : series) out.push_back({{"month", p.Month}, {"value", p.Value / divisor}, {"found", p.Found}});
  return out;
}

}  // namespace

// Builds the report of each month first, collecting cards, reading rows and chart data side by
// side, and fills the template once at the end. The first error ends the whole page; there is no
// partial result. in.MD must not be null.
Result<std::string> ReferenceRender(const Input& in) {
  const masterdata::MasterData& md = *in.MD;
  const std::string& unitID = in.Access.UnitID;
  const std::string unitName = report::UnitName(md, unitID);
  bool hasPoints = false;
  for (const auto& p : md.MeterPoints) hasPoints = hasPoints || p.InUnit(unitID);
  const bool compact = md.Building.UVICompact;

  json months = json::array();
  json charts = json::array();
  // A year's series is the same for every month of that year.
  std::map<std::pair<int, int>, billing::YearSeries> years;
  for (const std::string& month : Months(in.Access, in.Month)) {
    const auto first = telegram::ParseDay(month + "-01");
    if (!first) return std::unexpected(first.error());
    auto report = billing::BuildUnitReport(in.Src, md, md.Building, unitID, *first, in.Lookback);
    if (!report) return std::unexpected(report.error());
    // A month without any kind gets no section at all. If that holds for every month, months stays
    // empty and HasMonths is false.
    if (report->Kinds.empty()) continue;
    json kinds = json::array(), readings = json::array(), monthCharts = json::array();
    bool allocators = false, heatMeters = false;
    for (const auto& k : report->Kinds) {
      kinds.push_back(kindView(k));
      allocators = allocators || k.Kind == masterdata::kHeatCostAllocator;
      heatMeters = heatMeters || k.Kind == masterdata::kHeatMeter;
      for (const auto& r : k.Readings) readings.push_back(readingRow(k.Kind, r));
      // The compact page needs neither tables nor chart data, so the year series are not computed
      // for it. Cards and reading rows are already collected at this point.
      if (compact) continue;
      const int year = std::stoi(month.substr(0, 4));
      auto known = years.find({k.Kind.Value, year});
      // The key is kind and year. Thirteen months from January 2025 to January 2026 therefore cost
      // two computations per kind, one for 2025 and one for 2026.
      if (known == years.end()) {
        auto computed = billing::YearOverYearSeries(in.Src, md, unitID, k.Kind, year, in.Lookback);
        if (!computed) return std::unexpected(computed.error());
        known = years.emplace(std::pair{k.Kind.Value, year}, std::move(*computed)).first;
      }
      const billing::YearSeries* series = &known->second;
      // The chart data is plain numbers, so litres are divided by 1000 to match the m³ label. The
      // table rows below pass the undivided value, because withUnit expects litres.
      const double divisor = heating(k.Kind) ? 1 : 1000;
      json rows = json::array();
      for (int i = 0; i < 12; ++i) {
        const auto& cur = series->CurrentYear[static_cast<std::size_t>(i)];
        const auto& pri = series->PriorYear[static_cast<std::size_t>(i)];
        // The arrays count from 0, MonthName from 1. A month without data shows a dash instead of
        // a zero.
        rows.push_back({{"Name", report::MonthName(i + 1)},
                        {"Current", cur.Found ? withUnit(k.Kind, cur.Value) : "–"},
                        {"Prior", pri.Found ? withUnit(k.Kind, pri.Value) : "–"}});
      }
      const std::string id = domID(k.Kind, month);
      monthCharts.push_back({{"DOMID", id}, {"Label", kindLabel(k.Kind)}, {"Year", year}, {"PriorYear", year - 1}, {"Rows", rows}});
      // The id is the same one the card received above, which ties the data to its place in the
      // page. active_index counts from 0: "2026-01" gives 0, "2026-08" gives 7.
      charts.push_back({{"dom_id", id},
                        {"year", year},
                        {"prior_year", year - 1},
                        {"active_index", std::stoi(month.substr(5, 2)) - 1},
                        {"value_unit", unitLabel(k.Kind)},
                        {"decimals", heating(k.Kind) ? 0 : 3},
                        {"current", points(series->CurrentYear, divisor)},
                        {"prior", points(series->PriorYear, divisor)}});
    }
    // The charts of a month sit in the cards of their kinds.
    for (std::size_t i = 0, c = 0; i < kinds.size() && !compact; ++i) kinds[i]["Chart"] = monthCharts[c++];
    months.push_back({{"Month", month},
                      {"Label", report::MonthLabel(month)},
                      {"Kinds", kinds},
                      {"AllReadings", readings},
                      {"HeatingNote", heatingNote(allocators, heatMeters)}});
  }

  auto css = embedded(orvanta_tenantpage_shared(), "static/style.css");
  auto nav = embedded(orvanta_tenantpage_templates(), "nav.js");
  auto tmpl = pageTemplate(compact);
  if (!css) return std::unexpected(css.error());
  if (!nav) return std::unexpected(nav.error());
  if (!tmpl) return std::unexpected(tmpl.error());
  json doc = {{"House", md.Building.Name},
              {"UnitName", unitName},
              {"HasMeterPoints", hasPoints},
              {"HasMonths", !months.empty()},
              {"Months", months},
              {"Stand", Stand(in.Now)},
              {"CSS", *css},
              {"NavScript", *nav}};
  // Without charts, as in the compact variant, the script and its data are left out of the
  // document.
  if (!charts.empty()) {
    auto script = embedded(orvanta_tenantpage_shared(), "static/uvi_chart.js");
    if (!script) return std::unexpected(script.error());
    doc["ChartScript"] = *script;
    doc["Charts"] = ScriptJSON(charts);
  }
  kainjow::mustache::mustache page(*tmpl);
  if (!page.is_valid()) return std::unexpected(Error("tenantpage: template: " + page.error_message()));
  // render() returns a plain string, so an error during rendering can be seen only by asking
  // is_valid() a second time.
  std::string out = page.render(JSONView(doc));
  if (!page.is_valid()) return std::unexpected(Error("tenantpage: template: " + page.error_message()));
  return out;
}

}  // namespace orvanta::tenantpage
