// The tenant page: the unit's months evaluated, turned into the values its
// template shows, and rendered by the template parsed once per program; the
// chart data is written straight as JSON.

#include "orvanta/tenantpage/page.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "orvanta/common/embedded.h"
#include "orvanta/common/json.h"
#include "orvanta/common/strings.h"
#include "orvanta/common/template.h"
#include "orvanta/report/report.h"
#include "orvanta/telegram/telegram.h"

std::span<const orvanta::EmbeddedFile> orvanta_tenantpage_templates();
std::span<const orvanta::EmbeddedFile> orvanta_tenantpage_shared();

namespace orvanta::tenantpage {
namespace {

using masterdata::Kind;

// Splits the kinds in two for the whole page: these are shown as whole figures, all others are
// treated as water, divided by 1000 and shown with three decimals.
bool heating(Kind k) { return k == masterdata::kHeatCostAllocator || k == masterdata::kHeatMeter; }

// A file embedded in the program: the page's own templates, or the shared
// web files.
Result<std::string_view> embedded(std::span<const EmbeddedFile> files, std::string_view name) {
  const auto f = FindEmbedded(files, name);
  if (!f) return std::unexpected(Error("tenantpage: missing file " + std::string(name)));
  return f->Text();
}

Result<std::string_view> templateFile(std::string_view name) { return embedded(orvanta_tenantpage_templates(), name); }
Result<std::string_view> sharedFile(std::string_view name) { return embedded(orvanta_tenantpage_shared(), name); }

// The page with the cards of its variant; the compact variant never fills
// the chart part.
Result<std::string> pageText(bool compact) {
  auto frame = templateFile("page.html");
  auto cards = templateFile(compact ? "cards_compact.html" : "cards_full.html");
  if (!frame) return std::unexpected(frame.error());
  if (!cards) return std::unexpected(cards.error());
  std::string page(*frame);
  // The marker includes its line end, so the cards replace the whole line. Without a newline right
  // after it the marker is not found and the error below is returned.
  const std::string_view slot = "{{> cards}}\n";
  const auto at = page.find(slot);
  if (at == std::string::npos) return std::unexpected(Error("tenantpage: page.html has no cards"));
  return page.replace(at, slot.size(), *cards);
}

std::string withUnit(Kind kind, double v) { return consumption(kind, v) + " " + unitLabel(kind); }

// The month is part of the id because a kind has one chart under each month shown, such as
// "uvi-chart-hotwater-2025-03". Render gives the same id to the card and to the chart data, which
// ties the two together.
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

// Empty when a month has neither kind of heating device.
std::string heatingNote(bool allocators, bool heatMeters) {
  if (allocators && heatMeters) {
    return "Die kWh der Heizkostenverteiler sind aus ihren Einheiten umgerechnet, Wärmemengenzähler messen kWh "
           "direkt.";
  }
  if (allocators) return "Die kWh der Heizung sind eine rechnerische Umrechnung der Einheiten der Heizkostenverteiler.";
  if (heatMeters) return "Die Heizung wird direkt in kWh gemessen.";
  return "";
}

// The limits of 0.5 follow the rounding in signedPercent, so colour and text agree: 0.4 is neutral
// with "±0 %", 0.5 is "up" with "+1 %". Without a percentage the value is false in place of an
// object.
TemplateValue comparisonPill(std::optional<double> pct) {
  if (!pct) return false;
  const char* cls = *pct >= 0.5 ? "up" : *pct <= -0.5 ? "down" : "neutral";
  TemplateValue pill = TemplateValue::Object(2);
  pill.Set("Text", signedPercent(*pct));
  pill.Set("Class", cls);
  return pill;
}

// Builds one card of a month from the kind's report. The chart is not set here; Render adds it to
// the finished card in the full variant.
TemplateValue kindView(const billing::KindReport& k) {
  const Kind kind = k.Kind;
  const auto priorPct = k.CurrentMonth.PercentChange(k.PriorMonth);
  const auto yearPct = k.CurrentMonth.PercentChange(k.PriorYearMonth);
  const bool kwhShown = k.KWhApplicable;
  // The large figure of the card: whole kWh where the report has them, otherwise the amount in the
  // kind's own unit. The comparisons use it too, so both sides are in the same unit.
  const auto headline = [&](double kwh, double value) {
    return kwhShown ? report::Number(kwh, 0) + " kWh" : withUnit(kind, value);
  };
  TemplateValue v = TemplateValue::Object(12);
  v.Set("Label", kindLabel(kind));
  v.Set("Class", kindClass(kind));
  v.Set("Heating", heating(kind));
  v.Set("Current", withUnit(kind, k.CurrentMonth.Consumption));
  // Left empty for heat meters, which measure kWh directly, as "Current" would only be repeated.
  v.Set("CurrentKWh", kwhShown && kind != masterdata::kHeatMeter ? report::Number(k.KWh, 0) + " kWh" : "");
  v.Set("Headline", headline(k.KWh, k.CurrentMonth.Consumption));
  // Tells what the kWh of the headline were converted from. It is empty if no kWh are shown or
  // nothing was converted; allocators get a sentence with their units, the remaining kinds their
  // metered amount.
  v.Set("Converted", !kwhShown || kind == masterdata::kHeatMeter ? ""
                     : kind == masterdata::kHeatCostAllocator
                         ? "aus " + consumption(kind, k.CurrentMonth.Consumption) + " Einheiten umgerechnet"
                         : withUnit(kind, k.CurrentMonth.Consumption));
  const auto comparison = [&](const std::optional<billing::MonthResult>& other, double otherKWh,
                              std::optional<double> pct) -> TemplateValue {
    // No such month to compare with: false takes the place of the object.
    if (!other) return false;
    TemplateValue c = TemplateValue::Object(4);
    c.Set("Value", withUnit(kind, other->Consumption));
    c.Set("Reference", headline(otherKWh, other->Consumption));
    // The month can exist without a percentage; then its value is shown with neither trend nor
    // pill.
    if (pct) {
      c.Set("Trend", (*pct >= 0 ? "▲ " : "▼ ") + percent(*pct));
      c.Set("Pill", comparisonPill(pct));
    }
    return c;
  };
  v.Set("Prior", comparison(k.PriorMonth, k.PriorMonthKWh, priorPct));
  v.Set("PriorYear", comparison(k.PriorYearMonth, k.PriorYearMonthKWh, yearPct));
  // Where the comparison does not apply, "Average" is not set at all.
  if (k.ComparisonApplicable) {
    TemplateValue a = TemplateValue::Object(5);
    a.Set("Own", perM2(k, k.ComparisonOwnPerM2));
    a.Set("Avg", perM2(k, k.ComparisonAvgPerM2));
    // Only the size of the difference, as "Above" carries the direction: -12.4 is shown without
    // its sign and "Above" is false.
    a.Set("Percent", report::Number(std::fabs(k.ComparisonPercent), 0));
    a.Set("Above", k.ComparisonPercent >= 0);
    a.Set("Pill", comparisonPill(k.ComparisonPercent));
    v.Set("Average", std::move(a));
  }
  return v;
}

TemplateValue readingRow(Kind kind, const billing::MeterReading& r) {
  TemplateValue row = TemplateValue::Object(8);
  row.Set("Kind", kindLabel(kind));
  row.Set("Room", r.Room);
  row.Set("Meter", r.Current.Meter);
  row.Set("Value", withUnit(kind, static_cast<double>(r.Current.Value)));
  row.Set("Day", GermanDay(r.Current.Day.String()));
  row.Set("Raw", withUnit(kind, r.RawConsumption));
  row.Set("Factor", ShortestDecimalComma(r.Factor));
  row.Set("Consumption", withUnit(kind, r.Consumption));
  return row;
}

// The table under a chart: the year's months against the year before.
TemplateValue chartRows(const billing::YearSeries& series, Kind kind) {
  // Always twelve rows, January first, so that row i belongs to month i + 1 in both years.
  TemplateValue rows = TemplateValue::List(12);
  for (std::size_t i = 0; i < 12; ++i) {
    const auto& cur = series.CurrentYear[i];
    const auto& pri = series.PriorYear[i];
    TemplateValue row = TemplateValue::Object(3);
    row.Set("Name", TemplateValue::Borrowed(report::MonthName(static_cast<int>(i) + 1)));
    // A dash marks a month without a value, which keeps it apart from a consumption of zero.
    row.Set("Current", cur.Found ? withUnit(kind, cur.Value) : "–");
    row.Set("Prior", pri.Found ? withUnit(kind, pri.Value) : "–");
    rows.Add(std::move(row));
  }
  return rows;
}

// A number as JSON writes it (the shortest text that reads back the same,
// "12.0" for a whole number).
void appendNumber(std::string& out, double v) {
  // JSON has no way to write infinity or NaN, and to_chars below accepts finite values only.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  std::array<char, 64> buf{};
  // Writes no closing zero, so the length has to come from the returned end.
  const char* end = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), static_cast<std::size_t>(end - buf.data()));
}

// Writes one object per month, also for months without a value, so that a point's place in the
// list stays its month. The divisor brings the value to the unit shown: 12500 with a divisor of
// 1000 is written as 12.5.
void appendPoints(std::string& out, const std::array<billing::YearPoint, 12>& series, double divisor) {
  out += '[';
  for (std::size_t i = 0; i < series.size(); ++i) {
    if (i > 0) out += ',';
    out += series[i].Found ? R"({"found":true,"month":)" : R"({"found":false,"month":)";
    AppendJSONString(out, series[i].Month, true);
    out += R"(,"value":)";
    appendNumber(out, series[i].Value / divisor);
    out += '}';
  }
  out += ']';
}

// What a page shows of one kind's year, the same under each of its months:
// the table under the chart and the chart's two lines as JSON.
struct YearChart {
  TemplateValue Rows;
  std::string Current, Prior;
};

YearChart yearChart(const billing::YearSeries& series, Kind kind) {
  YearChart c{chartRows(series, kind), {}, {}};
  // Must fit consumption, which divides water by 1000 as well, and the "decimals" in appendChart;
  // otherwise the chart and the table under it would show different figures.
  const double divisor = heating(kind) ? 1 : 1000;
  appendPoints(c.Current, series.CurrentYear, divisor);
  appendPoints(c.Prior, series.PriorYear, divisor);
  return c;
}

// One chart's data for the chart script, its keys in alphabetical order.
void appendChart(std::string& out, const YearChart& chart, Kind kind, const std::string& id, int year,
                 int activeIndex) {
  // Doubled braces are fmt's way of writing a single one: this line opens the object and the last
  // line of the function closes it.
  out += fmt::format(R"({{"active_index":{},"current":)", activeIndex);
  out += chart.Current;
  out += fmt::format(R"(,"decimals":{},"dom_id":)", heating(kind) ? 0 : 3);
  AppendJSONString(out, id, true);
  out += R"(,"prior":)";
  out += chart.Prior;
  out += fmt::format(R"(,"prior_year":{},"value_unit":)", year - 1);
  AppendJSONString(out, unitLabel(kind), true);
  out += fmt::format(R"(,"year":{}}})", year);
}

// The chart part of a card.
TemplateValue chartCard(const YearChart& chart, Kind kind, const std::string& id, int year) {
  TemplateValue c = TemplateValue::Object(5);
  c.Set("DOMID", id);
  c.Set("Label", kindLabel(kind));
  c.Set("Year", std::to_string(year));
  c.Set("PriorYear", std::to_string(year - 1));
  // The months of a year use the same table, so it is shared, not built again. The chart has to
  // outlive the document that refers to it.
  c.Set("Rows", TemplateValue::Shared(chart.Rows));
  return c;
}

// The page's template of each variant, parsed once per program.
Result<const Template*> pageTemplate(bool compact) {
  // Both variants are parsed on the first call, whichever one is asked for. The results are
  // static: a failure is kept for the rest of the run and returned again by each call for that
  // variant, and the pointer handed out stays valid.
  static const auto parse = [](bool c) -> Result<Template> {
    auto text = pageText(c);
    if (!text) return std::unexpected(text.error());
    return Template::Parse(*text);
  };
  static const Result<Template> full = parse(false);
  static const Result<Template> small = parse(true);
  const Result<Template>& t = compact ? small : full;
  if (!t) return std::unexpected(Error::Wrap("tenantpage: template", t.error()));
  return &*t;
}

}  // namespace

std::string Stand(Instant now) {
  const auto day = telegram::DayOf(now).String();
  // std::stoi drops the leading zero: "2025-03-05" gives "5. " and then the label of "2025-03".
  return std::to_string(std::stoi(day.substr(8, 2))) + ". " + report::MonthLabel(day.substr(0, 7));
}

// Up to 24 months ending with `month`, cut to the tenancy. For "2025-06" the window begins at
// "2023-07"; with a start in February 2024 and an end in April 2025 the result runs from "2024-02"
// to "2025-04", 15 months.
std::vector<std::string> Months(const masterdata::Access& a, const std::string& month) {
  std::string first = billing::OffsetMonth(month, -23);
  const std::string startMonth = a.Start.String().substr(0, 7);
  if (startMonth > first) first = startMonth;
  std::string last = month;
  if (a.End && a.End->String().substr(0, 7) < last) last = a.End->String().substr(0, 7);
  std::vector<std::string> out;
  // Comparing the texts works because "YYYY-MM" has a fixed width. If the tenancy begins after
  // `month` or ended before the window, the loop does not run and the list is empty.
  for (std::string m = first; m <= last; m = billing::OffsetMonth(m, 1)) out.push_back(m);
  return out;
}

std::string percent(double v) { return fmt::format("{:+.0f} %", v); }

// Rounds before looking at the sign, so -0.3 becomes "±0 %" and not a negative zero. Negative
// values get the real minus sign instead of a hyphen: -12.6 gives "−13 %".
std::string signedPercent(double v) {
  const double r = std::round(v);
  if (r > 0) return fmt::format("+{:.0f} %", r);
  if (r < 0) return fmt::format("\u2212{:.0f} %", -r);
  return "±0 %";
}

// Gives the number without its unit; withUnit adds that. Heat is rounded to a whole number; water
// is divided by 1000, so 12345 is formatted as 12.345 before DecimalComma takes it.
std::string consumption(Kind kind, double v) {
  return DecimalComma(heating(kind) ? fmt::format("{:.0f}", v) : fmt::format("{:.3f}", v / 1000));
}

std::string kindClass(Kind kind) {
  if (heating(kind)) return "heat";
  return kind == masterdata::kHotWater ? "hot" : "cold";
}

// Loads the template and web files, builds a report and its cards for each month, and fills the
// document from them. The first error ends the work, so no partial page is returned. in.MD must be
// set, as it is dereferenced at once.
Result<std::string> Render(const Input& in) {
  const masterdata::MasterData& md = *in.MD;
  const std::string& unitID = in.Access.UnitID;
  bool hasPoints = false;
  // Kept apart from "HasMonths", so the template can tell a unit without meter points from one
  // that has them but no month to show.
  for (const auto& p : md.MeterPoints) hasPoints = hasPoints || p.InUnit(unitID);
  const bool compact = md.Building.UVICompact;
  // The files are fetched before any month is evaluated, so a missing one is reported early. This
  // includes the chart script, even for the compact variant.
  auto tmpl = pageTemplate(compact);
  auto css = sharedFile("static/style.css");
  auto nav = templateFile("nav.js");
  auto chartScript = sharedFile("static/uvi_chart.js");
  if (!tmpl) return std::unexpected(tmpl.error());
  if (!css) return std::unexpected(css.error());
  if (!nav) return std::unexpected(nav.error());
  if (!chartScript) return std::unexpected(chartScript.error());

  const std::vector<std::string> shown = Months(in.Access, in.Month);
  TemplateValue months = TemplateValue::List(shown.size());
  std::string charts;  // the chart script's data, a JSON list
  std::size_t estimate = 0;  // of the page's size, to grow it only seldom
  // A year's series is the same for every month of that year.
  // (A map: the cards refer to its tables, which must not move.)
  std::map<std::pair<int, int>, YearChart> years;
  for (const std::string& month : shown) {
    const auto first = telegram::ParseDay(month + "-01");
    if (!first) return std::unexpected(first.error());
    // The page shows no history, only the month and its comparisons.
    auto report =
        billing::BuildUnitReport(in.Src, md, md.Building, unitID, *first, in.Lookback, billing::Detail::MonthOnly);
    if (!report) return std::unexpected(report.error());
    // A month without any kind gets no section. If this holds for all of them, "HasMonths" is
    // false.
    if (report->Kinds.empty()) continue;
    TemplateValue kinds = TemplateValue::List(report->Kinds.size());
    TemplateValue readings = TemplateValue::List();
    bool allocators = false, heatMeters = false;
    const int year = std::stoi(month.substr(0, 4));
    for (const auto& k : report->Kinds) {
      // The reference is used further down to set the chart, so nothing else may be added to kinds
      // before this pass of the loop is done.
      TemplateValue& card = kinds.Add(kindView(k));
      allocators = allocators || k.Kind == masterdata::kHeatCostAllocator;
      heatMeters = heatMeters || k.Kind == masterdata::kHeatMeter;
      for (const auto& r : k.Readings) readings.Add(readingRow(k.Kind, r));
      // Ends the work on a compact card here: no yearly series is computed and charts stays empty,
      // which also keeps the script off the page.
      if (compact) continue;
      // 24 months in a row touch at most three calendar years, so a kind's series is computed no
      // more than three times instead of once a month.
      auto known = years.find({k.Kind.Value, year});
      if (known == years.end()) {
        auto computed = billing::YearOverYearSeries(in.Src, md, unitID, k.Kind, year, in.Lookback);
        if (!computed) return std::unexpected(computed.error());
        known = years.emplace(std::pair{k.Kind.Value, year}, yearChart(*computed, k.Kind)).first;
      }
      const std::string id = domID(k.Kind, month);
      card.Set("Chart", chartCard(known->second, k.Kind, id, year));
      // The first entry opens the list, each later one puts a comma before itself. The closing
      // bracket follows after the loop, and only if there was an entry.
      charts += charts.empty() ? '[' : ',';
      // The active index counts from 0: "2025-03" gives 2, the place of March in the points.
      appendChart(charts, known->second, k.Kind, id, year, std::stoi(month.substr(5, 2)) - 1);
    }
    // Has to be read before readings is moved into m below.
    estimate += 2048 + 4096 * report->Kinds.size() + 512 * readings.Size();
    TemplateValue m = TemplateValue::Object(5);
    m.Set("Month", month);
    m.Set("Label", report::MonthLabel(month));
    m.Set("Kinds", std::move(kinds));
    m.Set("AllReadings", std::move(readings));
    m.Set("HeatingNote", heatingNote(allocators, heatMeters));
    months.Add(std::move(m));
  }

  TemplateValue doc = TemplateValue::Object(12);
  doc.Set("House", md.Building.Name);
  doc.Set("UnitName", report::UnitName(md, unitID));
  doc.Set("HasMeterPoints", hasPoints);
  // Must stand before the next line, which moves months away.
  doc.Set("HasMonths", months.Size() > 0);
  doc.Set("Months", std::move(months));
  doc.Set("Stand", Stand(in.Now));
  doc.Set("CSS", TemplateValue::Borrowed(*css));
  doc.Set("NavScript", TemplateValue::Borrowed(*nav));
  if (!in.Statements.empty()) {
    // Fetched only when there are statements, so a page without them does not need this file.
    auto sheetCSS = templateFile("statement.css");
    if (!sheetCSS) return std::unexpected(sheetCSS.error());
    doc.Set("StatementCSS", TemplateValue::Borrowed(*sheetCSS));
    TemplateValue statements = TemplateValue::List(in.Statements.size());
    for (const Statement& s : in.Statements) {
      TemplateValue v = TemplateValue::Object(4);
      v.Set("Title", s.Title);
      v.Set("Issued", s.Issued);
      v.Set("Correction", s.Correction);
      v.Set("Html", TemplateValue::Borrowed(s.Html));
      statements.Add(std::move(v));
      estimate += s.Html.size();
    }
    doc.Set("Statements", std::move(statements));
  }
  // Without chart data neither the script nor its data is set in the document.
  if (!charts.empty()) {
    charts += ']';
    doc.Set("ChartScript", TemplateValue::Borrowed(*chartScript));
    doc.Set("Charts", std::move(charts));
  }
  std::string out;
  out.reserve(css->size() + nav->size() + chartScript->size() + charts.size() + estimate);
  (*tmpl)->Render(doc, out);
  return out;
}

}  // namespace orvanta::tenantpage
