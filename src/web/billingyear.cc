// The billing year page ("Jahresabrechnung"): the units' consumption over a
// billing period with the readings behind it, its CSV and print view, the
// heating costs the landlord enters, and the statements per tenant.

#include <algorithm>
#include <functional>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "orvanta/billing/period.h"
#include "orvanta/common/rfc3339.h"
#include "orvanta/common/strings.h"
#include "orvanta/heatcost/heatcost.h"
#include "orvanta/report/report.h"
#include "orvanta/web/app.h"
#include "orvanta/web/pages.h"
#include "orvanta/web/texts.h"
#include "billingsheet.h"

namespace orvanta::web {
namespace {

using json = nlohmann::json;
using billing::BillingPeriod;
using telegram::Day;

// YearFigures and both BuildStatement calls get this same value, so the figures on the page, the
// statement and the comparison with the year before rest on readings looked for equally far back.
constexpr int kLookbackDays = 5;
constexpr const char* kPagePath = "/operator/jahresabrechnung";
// Used twice: as the key the work is started under, and as the last part of the path that shows
// it. Both must stay the same word, or the redirect would miss the running work.
constexpr const char* kPublishWork = "veroeffentlichen";

// A non-empty Message means that Period is still the default one and not what was asked for.
// Callers look at Message first; all but handlePage refuse the request then.
struct ParsedPeriod {
  BillingPeriod Period;
  std::string Message;
};

// The period of the query (von, bis), else the default one.
ParsedPeriod parsePeriod(const Request& req, const masterdata::MasterData& md, const Day& today) {
  // The default goes in first, so each early return below still carries a period the page can fill
  // its fields with.
  ParsedPeriod p{billing::DefaultBillingPeriod(md, today), ""};
  const std::string from = req.FormValue("von"), to = req.FormValue("bis");
  // Only a query with neither day counts as "no period given". With just one of the two, both go
  // on to be parsed, and a day that does not parse gives the message below.
  if (from.empty() && to.empty()) return p;
  auto f = parseGridDay(from);
  auto t = parseGridDay(to);
  if (!f || !t) {
    p.Message = "Bitte Anfang und Ende des Abrechnungszeitraums als Datum angeben.";
    return p;
  }
  // Two readable days can still make a period that is refused. Period is replaced only after this
  // check, so a refused one never reaches the figures.
  auto checked = billing::CheckBillingPeriod(*f, *t);
  if (!checked) {
    p.Message = checked.error().Text();
    return p;
  }
  p.Period = *checked;
  return p;
}

// Writes the same two names parsePeriod reads, so a link or redirect built from it comes back to
// the same period. It has no leading "?" or "&"; the caller puts that in.
std::string periodQuery(const BillingPeriod& p) {
  return "von=" + QueryEscape(p.From.String()) + "&bis=" + QueryEscape(p.To.String());
}

// The billing year page of a period.
std::string pagePath(const BillingPeriod& period) { return std::string(kPagePath) + "?" + periodQuery(period); }

// The value is converted to the kind's own unit before it is rounded: three decimals for water,
// two for the rest. Sums must therefore be formed from the raw consumption and passed in once, as
// sumsView does.
std::string amount(masterdata::Kind kind, double consumption) {
  return report::Number(billing::InKindUnit(kind, consumption), kind.Water() ? 3 : 2) + " " + masterdata::KindUnit(kind);
}

// The day in the text is the reading's own. Where an earlier reading stands in for the wanted day,
// that day follows in brackets; it can come after the "Stichtagswert" mark, as the two do not
// exclude each other.
std::string readingText(masterdata::Kind kind, const std::optional<billing::PeriodReading>& r) {
  if (!r) return "–";
  std::string text = fmt::format("{}: {} am {}", r->Meter, formatReadingValue(kind, r->Value), formatDay(r->Day.String()));
  if (r->BillingDate) text += " (Stichtagswert)";
  if (r->LookedBack()) text += fmt::format(" (für den {})", formatDay(r->Target.String()));
  return text;
}

json pointView(const billing::PointFigure& f) {
  std::string note = f.Problem;
  if (f.BillingReset) note += billing::kCountedFromZero;
  // A point can have several swaps in one period. The separator is set only when the note already
  // has text, so two swaps without a problem read "Zählerwechsel A … → B …; Zählerwechsel B … → C
  // …".
  for (const billing::SwapCorrection& s : f.Swaps) {
    if (!note.empty()) note += "; ";
    note += fmt::format("Zählerwechsel {} (Schlussstand {}) → {} (Anfangsstand {})", s.OutgoingMeter, s.EndReading,
                        s.IncomingMeter, s.StartReading);
  }
  // An incomplete point shows "fehlt" in place of its consumption, so that a partial figure is not
  // taken for a measured one. Missing repeats this as a flag, so the template need not compare
  // texts.
  return {{"ID", f.MeterPointID},
          {"Room", f.Room},
          {"Kind", masterdata::KindLabel(f.Kind)},
          {"Start", readingText(f.Kind, f.Start)},
          {"End", readingText(f.Kind, f.End)},
          {"Factor", factorLabel(f.Factor)},
          {"Consumption", f.Complete ? amount(f.Kind, f.Consumption) : "fehlt"},
          {"Missing", !f.Complete},
          {"Note", note}};
}

// The sums by kind of the figures of `stretches`, in the order the pages
// show kinds.
json sumsView(std::span<const billing::StretchFigures> stretches) {
  json sums = json::array();
  // The outer loop runs over the kinds and not over the points, which gives the rows their fixed
  // order. A kind that is not in kindDisplayOrder gets no row.
  for (const int k : billing::kindDisplayOrder) {
    double sum = 0;
    bool any = false, complete = true;
    for (const billing::StretchFigures& s : stretches) {
      for (const billing::PointFigure& f : s.Points) {
        if (f.Kind.Value != k) continue;
        any = true;
        complete = complete && f.Complete;
        // Incomplete points are added too; the sum is marked instead of withheld. Points of 10
        // (complete) and 3 (incomplete) give 13 with Incomplete set.
        sum += f.Consumption;
      }
    }
    // A kind without any point is left out. A kind whose points all consumed nothing still gets
    // its row, with a sum of 0.
    if (!any) continue;
    const masterdata::Kind kind{k};
    sums.push_back({{"Kind", masterdata::KindLabel(kind)}, {"Sum", amount(kind, sum)}, {"Incomplete", !complete}});
  }
  return sums;
}

json figuresView(const billing::YearFigures& figures) {
  json units = json::array();
  for (const billing::UnitFigures& u : figures.Units) {
    json stretches = json::array();
    for (const billing::StretchFigures& s : u.Stretches) {
      json points = json::array();
      for (const billing::PointFigure& f : s.Points) points.push_back(pointView(f));
      // sumsView takes a span, so {&s, 1} sums this one stretch alone. The unit's entry further
      // down passes all its stretches to the same function, which keeps both levels reckoned
      // alike.
      stretches.push_back({{"Tenants", billing::TenantNames(s.Stretch)},
                           {"Vacant", s.Stretch.Vacant()},
                           {"From", formatDay(s.Stretch.From.String())},
                           {"To", formatDay(s.Stretch.To.String())},
                           {"Days", s.Stretch.Days()},
                           {"Points", points},
                           {"Sums", sumsView({&s, 1})}});
    }
    // Moves tells the template that the unit's sums cover more than one stretch, for example a
    // tenant, a vacancy and the next tenant.
    units.push_back({{"Name", u.Unit->Label()},
                     {"Area", report::Number(u.Unit->AreaM2, 2)},
                     {"Stretches", stretches},
                     {"Moves", u.Stretches.size() > 1},
                     {"Sums", sumsView(u.Stretches)}});
  }
  return units;
}

// Costs, advances and the landlord's details are all loaded and saved through this one path. That
// is why their saves have to share one mutex.
std::string costsPath(const App& app) { return app.Vault->Dir() + "/" + heatcost::kCostsFile; }

json positionView(const heatcost::Position& p, std::string_view name, std::string_view unit, bool water) {
  // The share is in cents, hence the division by 100: 50000 cents over 2500 units are 0.20 € each.
  // Without consumption the price is 0, which avoids a division by zero.
  const double perUnit = p.ConsumptionTotal > 0 ? p.Parts.ConsumptionCents / 100.0 / p.ConsumptionTotal : 0;
  // The area total is area times days, so the price per day is multiplied by 365 to get one per
  // year. With 30000 cents and 100 m² over 365 days (36500), 300 / 36500 * 365 gives 3 € per m²
  // and year.
  const double perArea = p.AreaDaysTotal > 0 ? p.Parts.AreaCents / 100.0 / p.AreaDaysTotal * 365 : 0;
  // For a position shared out by area alone the percentages are set to 0 and 100, whatever
  // ConsumptionPercent holds; otherwise the second is the rest to 100. AreaTotal turns area-days
  // back into m² with a fixed 365, so 100 m² over 366 days shows as 100.27.
  return {{"Name", name},
          {"Cents", heatcost::Euro(p.Cents)},
          {"ConsumptionPercent", p.AreaOnly ? 0 : p.ConsumptionPercent},
          {"AreaPercent", p.AreaOnly ? 100 : 100 - p.ConsumptionPercent},
          {"ConsumptionCents", heatcost::Euro(p.Parts.ConsumptionCents)},
          {"AreaCents", heatcost::Euro(p.Parts.AreaCents)},
          {"ConsumptionTotal", report::Number(p.ConsumptionTotal, water ? 3 : 2) + " " + std::string(unit)},
          {"AreaTotal", report::Number(p.AreaDaysTotal / 365, 2)},
          {"PerUnit", report::Number(perUnit, 4) + " € je " + std::string(unit)},
          {"PerArea", report::Number(perArea, 4) + " € je m² und Jahr"},
          {"AreaOnly", p.AreaOnly}};
}

// The index is the line's place in the statement's Lines. statementView relies on that same order
// when it adds the sheet's fields to each line.
json lineView(const heatcost::Statement& s, const heatcost::Line& l, std::size_t index) {
  json estimates = json::array();
  for (const heatcost::Estimate& e : l.Estimates) {
    estimates.push_back({{"ID", e.MeterPointID}, {"Room", e.Room}, {"Kind", masterdata::KindLabel(e.Kind)},
                         {"Consumption", amount(e.Kind, e.Consumption)}, {"Reason", e.Reason}});
  }
  json points = json::array();
  for (const billing::PointFigure& f : l.Figures->Points) {
    // The statement shares out heating and hot water only, so cold water meters are not listed
    // among the readings behind a line. The figures of the year still show them through
    // figuresView.
    if (f.Kind == masterdata::kColdWater) continue;
    points.push_back(pointView(f));
  }
  // Conversion only spells out the two factors, for lines that have allocator units; Heating
  // already holds the result in the statement's unit. The text is empty otherwise, so the template
  // can test it.
  return {{"Index", index},
          {"Unit", l.Unit->Label()},
          {"Area", report::Number(l.Unit->AreaM2, 2)},
          {"Tenants", billing::TenantNames(l.Stretch)},
          {"Vacant", l.Stretch.Vacant()},
          {"From", formatDay(l.Stretch.From.String())},
          {"To", formatDay(l.Stretch.To.String())},
          {"Days", l.Stretch.Days()},
          {"Heating", report::Number(l.Heating, 2) + " " + s.HeatingUnit},
          {"Conversion", l.AllocatorUnits > 0 ? fmt::format("darin {} Einheiten der Heizkostenverteiler × {} kWh je Einheit",
                                                            report::Number(l.AllocatorUnits, 2),
                                                            report::Number(s.KWhPerAllocatorUnit, 3))
                                              : ""},
          {"Restarted", std::any_of(l.Figures->Points.begin(), l.Figures->Points.end(),
                                    [](const billing::PointFigure& f) { return f.BillingReset; })},
          {"HotWater", report::Number(l.HotWaterM3, 3) + " m³"},
          {"HeatingByUse", heatcost::Euro(l.HeatingShare.ConsumptionCents)},
          {"HeatingByArea", heatcost::Euro(l.HeatingShare.AreaCents)},
          {"HotWaterByUse", heatcost::Euro(l.HotWaterShare.ConsumptionCents)},
          {"HotWaterByArea", heatcost::Euro(l.HotWaterShare.AreaCents)},
          {"Total", heatcost::Euro(l.Total())},
          {"Estimated", !l.Estimates.empty()},
          {"Estimates", estimates},
          {"Points", points}};
}

json statementView(const heatcost::Statement& s, const std::optional<heatcost::Statement>& previous,
                   const heatcost::Landlord& landlord, const Day& today) {
  // The "Lines" of this view must run parallel to s.Lines: the loop below pairs them by index
  // alone.
  json sheets = sheet::StatementView(s, previous, landlord, today);
  json lines = json::array();
  for (std::size_t i = 0; i < s.Lines.size(); ++i) {
    json line = lineView(s, s.Lines[i], i);
    // update() adds the sheet's keys to the line and overwrites those both have, so a key name
    // used in both views ends up with the sheet's value.
    line.update(sheets["Lines"][i]);
    lines.push_back(std::move(line));
  }
  // The lines were merged above. Dropping them here keeps "Sheet" to what concerns the statement
  // as a whole and saves carrying them twice.
  sheets.erase("Lines");
  json notes = json::array();
  for (const std::string& n : s.Notes) notes.push_back(n);
  const heatcost::Costs& c = s.Entered;
  // HotWaterPercent is the part of the entered energy that went into hot water: 4000 of 20000 kWh
  // give 20. It stays empty unless the costs are combined and the energy is above 0, which also
  // guards the division.
  return {{"Combined", c.Combined},
          {"HouseTotal", heatcost::Euro(s.Heating.Cents + s.HotWater.Cents)},
          {"Energy", report::Number(c.EnergyKWh, 0)},
          {"HotWaterHeat", report::Number(s.HotWaterHeatKWh, 0)},
          {"HotWaterHeatSource", s.HotWaterHeatSource},
          {"HotWaterPercent", c.Combined && c.EnergyKWh > 0 ? report::Number(s.HotWaterHeatKWh / c.EnergyKWh * 100, 2) : ""},
          {"HeatingPosition", positionView(s.Heating, "Heizung", s.HeatingUnit, false)},
          {"HotWaterPosition", positionView(s.HotWater, "Warmwasser", "m³", true)},
          {"HasHotWater", s.HotWater.Cents > 0},
          {"Lines", lines},
          {"Notes", notes},
          {"HasNotes", !notes.empty()},
          {"Warnings", s.Warnings},
          {"Sheet", sheets}};
}

// What every view of the page works from: the period, the master data, the
// year's figures and, when costs are entered, the statement.
struct Year {
  ParsedPeriod Parsed;
  // The period's figures and the master data they were made from, shared
  // with every view of the same state of the house; and the period's before.
  std::shared_ptr<const house::House::PeriodFigures> Base, PreviousBase;
  masterdata::MasterData Current;  // where there are no figures
  // Points into what Base holds. Moving or copying a Year keeps it valid, since Base shares the
  // object and does not copy it. It is null when the period was refused.
  const billing::YearFigures* Figures = nullptr;
  // Empty when nothing is entered for the period, but also when the costs file could not be read;
  // then StatementError is set.
  std::optional<heatcost::Costs> Costs;
  // Filled only when workOut was asked for it, costs are entered and BuildStatement succeeded.
  std::optional<heatcost::Statement> Statement;
  std::optional<heatcost::Statement> Previous;  // the twelve months before, for the comparison
  heatcost::Landlord Landlord = heatcost::DefaultLandlord();
  // Why there is no statement, where that is an error. If it is empty although a statement was
  // asked for, no costs are entered yet; handleCSV and publish choose their message by this.
  std::string StatementError;
  std::optional<heatcost::SentStatement> Sent;  // the version given to the tenants last
  std::vector<heatcost::Delivery> Deliveries;
  // Set when the sent statements or the deliveries cannot be read. Sent and Deliveries are then
  // both left empty, while the rest of the page still works.
  std::string SentError;

  // Prefers the master data the figures were made from, as the house may have been edited since;
  // names and areas then match the figures beside them.
  const masterdata::MasterData& MasterData() const { return Base ? Base->MasterData : Current; }
};

// The statement of the twelve months before, as far as its figures go: no
// costs, only the consumption of each stretch.
std::optional<heatcost::Statement> previousStatement(const App& app, billing::Source src, Year& y, bool renew) {
  // Only the period is set. The other fields keep their defaults, so the amounts of this statement
  // mean nothing and must not be shown.
  heatcost::Costs none;
  none.Period = heatcost::PreviousPeriod(y.Parsed.Period);
  auto before = app.Vault->YearFigures(none.Period, kLookbackDays, renew);
  // A year before that fails or has no units is no error: the statement just goes without its
  // comparison. The same holds for a failed BuildStatement below.
  if (!before || (*before)->Figures.Units.empty()) return std::nullopt;
  // Kept in y before the statement is built from it: a statement's lines reach their unit and
  // figures through pointers, so the data has to live as long as y.Previous does.
  y.PreviousBase = *before;
  auto s = heatcost::BuildStatement(src, y.PreviousBase->MasterData, y.PreviousBase->Figures, none, kLookbackDays);
  if (!s) return std::nullopt;
  return std::move(*s);
}

// `renew`: from the archive as it is now, also while a fetch holds the
// figures from before it (House::HoldViews), for what is given to tenants.
Result<Year> workOut(const App& app, const Request& req, bool withStatement, bool renew = false) {
  Year y;
  // Needed before the period is known, because the default period is derived from the master data.
  y.Current = app.Vault->Get();
  y.Parsed = parsePeriod(req, y.Current, app.today());
  // Stops before any figures are made. The caller gets a Year with a message, null Figures and no
  // costs.
  if (!y.Parsed.Message.empty()) return y;
  auto base = app.Vault->YearFigures(y.Parsed.Period, kLookbackDays, renew);
  // Of the steps here only this one fails the whole request. What goes wrong later is put down as
  // text in the Year, or passed over, so the figures can still be shown.
  if (!base) return Fail(base.error());
  y.Base = std::move(*base);
  // Must come after Base is set, as it points into the object Base keeps alive.
  y.Figures = &y.Base->Figures;
  auto all = heatcost::LoadCosts(costsPath(app));
  if (!all) {
    // The figures stand without the costs; the file is left as it is.
    y.StatementError = fmt::format("Die Datei {} im Ordner des Hauses ist nicht lesbar ({}).", heatcost::kCostsFile,
                                   all.error().Text());
    return y;
  }
  // May be empty, which is the normal state before the landlord has entered anything.
  y.Costs = heatcost::CostsFor(*all, y.Parsed.Period);
  auto sent = heatcost::LoadSent(app.Vault->Dir());
  auto deliveries = heatcost::LoadDeliveries(app.Vault->Dir());
  // Both or neither: the sent version is read together with its deliveries, and one without the
  // other would show sheets as not provided. The message below names the error of whichever
  // failed, the sent statements' first.
  if (sent && deliveries) {
    y.Sent = heatcost::LatestSentFor(*sent, y.Parsed.Period);
    y.Deliveries = std::move(*deliveries);
  } else {
    y.SentError = fmt::format("Die versandten Abrechnungen im Ordner {} sind nicht lesbar ({}).", heatcost::kSentFolder,
                              (sent ? deliveries.error() : sent.error()).Text());
  }
  auto landlord = heatcost::LoadLandlord(costsPath(app));
  // Details that cannot be loaded leave the default landlord in place, without a message.
  if (landlord) y.Landlord = std::move(*landlord);
  // Missing costs end the work without an error text; that is what tells "nothing entered yet"
  // from a failed statement.
  if (!withStatement || !y.Costs) return y;
  // One cache serves this statement and the one of the year before, so both work from the same
  // source of readings.
  billing::Cache cache(*app.Store);
  auto statement = heatcost::BuildStatement(cache, y.MasterData(), *y.Figures, *y.Costs, kLookbackDays);
  if (statement) {
    y.Statement = std::move(*statement);
    y.Previous = previousStatement(app, cache, y, renew);
  } else {
    y.StatementError = statement.error().Text();
  }
  return y;
}

// Makes the data for the page, the print views and the publication alike. Units, Advances,
// Statement and Sent are set only where there is something to show, so templates have to test for
// them.
json pageData(const App& app, const Year& y, const std::string& title) {
  const Session session = app.session();
  json data = app.base(title, &session);
  const BillingPeriod& p = y.Parsed.Period;
  // The plain days fill the form fields and come back as "von" and "bis"; the labels are for
  // reading only.
  data["From"] = p.From.String();
  data["To"] = p.To.String();
  data["FromLabel"] = formatDay(p.From.String());
  data["ToLabel"] = formatDay(p.To.String());
  data["PeriodQuery"] = periodQuery(p);
  data["Error"] = y.Parsed.Message;
  data["HasFigures"] = y.Figures != nullptr;
  if (y.Figures) data["Units"] = figuresView(*y.Figures);
  // Called even without costs or figures, so the form for entering them can be shown empty.
  data["Costs"] = sheet::CostsView(y.Costs, y.MasterData());
  data["Landlord"] = sheet::LandlordView(y.Landlord);
  // Advances are asked for per tenancy, which only the figures know, and are kept with the costs.
  // Without either there is no form.
  if (y.Figures && y.Costs) {
    data["Advances"] = sheet::AdvancesView(*y.Figures, y.Costs);
    data["HasAdvancesForm"] = !data["Advances"].empty();
  }
  data["StatementError"] = y.StatementError;
  if (y.Statement) data["Statement"] = statementView(*y.Statement, y.Previous, y.Landlord, app.today());
  if (y.Sent) data["Sent"] = sheet::SentView(*y.Sent, y.Deliveries, y.Statement);
  data["SentError"] = y.SentError;
  return data;
}

// The POST handlers answer with a redirect to this page and put their message into "error" or "ok"
// of the query; this is where it is picked up again.
void handlePage(const App& app, const Request& req, Response& res) {
  auto y = workOut(app, req, true);
  if (!y) return app.renderTechnicalError(res, app.session(), y.error());
  json data = pageData(app, *y, "Jahresabrechnung");
  // A refused period is the more urgent message, so the query's error is taken only when the page
  // has none of its own.
  if (data["Error"].get<std::string>().empty()) data["Error"] = req.Query("error");
  data["CostsOK"] = req.Query("ok");
  app.render(res, "billingyear.html", data);
}

void handlePrint(const App& app, const Request& req, Response& res, const std::string& page, bool statement) {
  auto y = workOut(app, req, statement);
  if (!y) return app.renderTechnicalError(res, app.session(), y.error());
  // A print view has no form to correct the period in, so a bad one is refused here, where
  // handlePage would show the message with the default period.
  if (!y->Parsed.Message.empty()) return Text(res, 400, y->Parsed.Message);
  app.render(res, page, pageData(app, *y, statement ? "Heizkostenabrechnung" : "Jahresabrechnung"));
}

// For the accountant: when each line's sheet reached its tenants' page, in
// the version given to them last.
std::vector<std::string> providedDates(const Year& y) {
  // Needs y.Statement to be set; handleCSV checks that first. The result has one entry per line in
  // the statement's order, blank where no delivery is found, so dates and lines can be matched by
  // position.
  std::vector<std::string> dates;
  for (const heatcost::Line& l : y.Statement->Lines) {
    std::string date;
    // Both arms of the condition yield a vector by value, so the loop runs over a copy that lives
    // until the loop ends. With nothing sent it is empty and the date stays blank.
    for (const heatcost::SentSheet& sheet : y.Sent ? y.Sent->Sheets : std::vector<heatcost::SentSheet>{}) {
      // A sheet belongs to a line when unit and first day agree. If a tenancy's start was changed
      // after the publication, its line finds no sheet and gets no date.
      if (sheet.UnitID != l.Unit->ID || sheet.From != l.Stretch.From) continue;
      for (const std::string& token : sheet.Tokens) {
        auto d = heatcost::DeliveryOf(y.Deliveries, *y.Sent, token);
        // A sheet can have several tokens. The first one with a delivery sets the date, and later
        // ones do not replace it.
        if (d && date.empty()) date = GermanDay(d->ProvidedAt.substr(0, 10));
      }
    }
    dates.push_back(date);
  }
  return dates;
}

void handleCSV(const App& app, const Request& req, Response& res, bool statement) {
  auto y = workOut(app, req, statement);
  if (!y) return app.renderTechnicalError(res, app.session(), y.error());
  if (!y->Parsed.Message.empty()) return Text(res, 400, y->Parsed.Message);
  const BillingPeriod& p = y->Parsed.Period;
  // Figures is not null here: with an empty Message workOut has either failed or set it.
  if (!statement) {
    return Attachment(res, fmt::format("jahresabrechnung-{}-bis-{}.csv", p.From.String(), p.To.String()),
                      heatcost::YearFiguresCSV(*y->Figures));
  }
  // 409 because the request itself is fine and only the state of the period stands in the way:
  // costs are missing, or they cannot be made into a statement.
  if (!y->Statement) {
    return Text(res, 409, y->StatementError.empty() ? "Für diesen Zeitraum sind noch keine Kosten eingegeben."
                                                    : y->StatementError);
  }
  Attachment(res, fmt::format("heizkostenabrechnung-{}-bis-{}.csv", p.From.String(), p.To.String()),
             heatcost::StatementCSV(*y->Statement, providedDates(*y)));
}

void handleSaveCosts(const App& app, std::mutex& costsMu, const Request& req, Response& res) {
  const Session session = app.session();
  // Comes before anything is read or changed, as in the other handlers that write.
  if (!requireCSRF(&session, req)) return Text(res, 400, "bad request");
  const auto md = app.Vault->Get();
  auto from = parseGridDay(req.FormValue("von"));
  auto to = parseGridDay(req.FormValue("bis"));
  // Without a valid period there is no page to return to, so this answers plainly; errors found
  // after it go back to the form.
  if (!from || !to) return Text(res, 400, "Ungültiger Abrechnungszeitraum.");
  auto period = billing::CheckBillingPeriod(*from, *to);
  if (!period) return Text(res, 400, period.error().Text());
  const std::string back = pagePath(*period);
  auto costs = heatcost::ParseCosts(sheet::CostsFormOf(req), *period, md);
  // Nothing has been written at this point. The anchor has to come last, since whatever follows
  // "#" is not sent to the server.
  if (!costs) return Redirect(req, res, back + "&error=" + QueryEscape(costs.error().Text()) + "#kosten");
  Status saved;
  {
    // The lock covers the write alone; the form was parsed before it, and logging and the answer
    // follow after it. "saved" is declared outside the block for that reason.
    std::lock_guard lock(costsMu);
    saved = heatcost::SaveCosts(costsPath(app), *costs);
  }
  if (!saved) {
    if (app.Log) app.Log->Error("saving heating costs", {{"err", saved.error().Text()}});
    return Redirect(req, res, back + "&error=" + QueryEscape("Die Kosten konnten nicht gespeichert werden: " +
                                                             saved.error().Text()) + "#kosten");
  }
  Redirect(req, res, back + "&ok=" + QueryEscape("Kosten gespeichert.") + "#kosten");
}

// Gives the statement of the period to its tenants: every sheet as it is
// now, kept as the next version; the tenants' pages carry it from the next
// providing on. `work`, where given, counts the sheets and may stop before
// anything is kept. The answer's message, or its error.
struct Published {
  // An empty Err means success; publishedBack decides by that alone, so a failure must always
  // carry a text.
  std::string OK, Err;
};
// What a publication needs of the house, taken along to a work's thread.
struct Publisher {
  // Shared ownership keeps the house alive while the work runs, even after the request that
  // started it has been answered.
  std::shared_ptr<house::House> Vault;
  Logger* Log = nullptr;
  // Falls back to the system clock when the app has none set, so it can be called without a check.
  std::function<Instant()> Now;
  // The same mutex the save handlers use, shared because the work's thread may still need it after
  // the handler has returned.
  std::shared_ptr<std::mutex> CostsMu;

  Publisher(const App& app, std::shared_ptr<std::mutex> costsMu)
      : Vault(app.Vault),
        Log(app.Log),
        Now(app.Now ? app.Now : std::function<Instant()>(SystemNow)),
        CostsMu(std::move(costsMu)) {}
};

Published publish(const Publisher& to, const Year& y, const json& page, Work* work) {
  // toPublish lets a Year without a statement through, so the check is made here, for both routes.
  if (!y.Statement) {
    return {"", y.StatementError.empty() ? "Für diesen Zeitraum sind noch keine Kosten eingegeben." : y.StatementError};
  }
  // Called as the sheets are made, and its answer says whether to go on. Without a work it is
  // always true, so a direct publication cannot be stopped; with one, each call reports the count
  // and then asks for a stop.
  auto sheets = sheet::SentSheets(page, *y.Statement, [work](std::size_t done, std::size_t total) {
    if (work == nullptr) return true;
    work->SetTotal(static_cast<int>(total));
    work->SetDone(static_cast<int>(done));
    return !work->StopRequested();
  });
  // Has to come before the general error check: a stop is reported as an error too, but deserves
  // its own words.
  if (!sheets && sheets.error().Is(ErrCancelled)) {
    return {"", "Angehalten: nichts an die Mieter gegeben; es ist keine neue Fassung gespeichert."};
  }
  if (!sheets) return {"", sheets.error().Text()};
  // A period in which each stretch is vacant has nobody to give a sheet to, and no version is kept
  // for it.
  if (sheets->empty()) return {"", "Im Abrechnungszeitraum wohnt kein Mieter."};
  // The values follow the order of the struct's fields. The costs go in as text next to the
  // finished sheets, so the version still tells what it was made from when the entries change
  // later.
  heatcost::SentStatement sent{y.Parsed.Period,
                               0,
                               FormatRFC3339(to.Now(), telegram::Local()),
                               y.Statement->Heating.Cents + y.Statement->HotWater.Cents,
                               heatcost::CostsJSONText(y.Statement->Entered),
                               std::move(*sheets)};
  // A Result needs a value or an error from the start; this empty error is always overwritten
  // under the lock.
  Result<heatcost::SentStatement> kept = std::unexpected(Error(""));
  {
    // The sheets were made before the lock is taken, so a large house holds up other saves only
    // while the version is written.
    std::lock_guard lock(*to.CostsMu);
    kept = heatcost::Publish(to.Vault->Dir(), std::move(sent));
  }
  if (!kept) {
    if (to.Log) to.Log->Error("keeping a sent statement", {{"err", kept.error().Text()}});
    return {"", kept.error().Text()};
  }
  return {fmt::format("Die Abrechnung ist als {} gespeichert. Die Mieter sehen sie auf ihrer Seite, sobald die Seiten "
                      "wieder bereitgestellt sind.",
                      kept->Correction() ? fmt::format("Korrektur (Fassung {})", kept->Version)
                                         : std::string("Fassung 1")),
          ""};
}

// Both ways of publishing end here, so a quick work and a direct publication give the same answer
// at the same anchor.
void publishedBack(const Request& req, Response& res, const std::string& back, const Published& p) {
  if (!p.Err.empty()) {
    return Redirect(req, res, back + "&error=" + QueryEscape("Nicht an die Mieter gegeben: " + p.Err) + "#versand");
  }
  Redirect(req, res, back + "&ok=" + QueryEscape(p.OK) + "#versand");
}

// The statement a publication gives, checked as both its routes check it;
// none when the answer is given already.
std::optional<Year> toPublish(const App& app, const Request& req, Response& res) {
  const Session session = app.session();
  if (!requireCSRF(&session, req)) {
    Text(res, 400, "bad request");
    return std::nullopt;
  }
  // The last argument asks for fresh figures, because what is published stays with the tenants as
  // it is.
  auto y = workOut(app, req, true, true);
  if (!y) {
    app.renderTechnicalError(res, session, y.error());
    return std::nullopt;
  }
  if (!y->Parsed.Message.empty()) {
    Text(res, 400, y->Parsed.Message);
    return std::nullopt;
  }
  return std::move(*y);
}

// Makes the sheets within the request itself. It serves its own route and stands in where the app
// has no works.
void handlePublish(const App& app, const std::shared_ptr<std::mutex>& costsMu, const Request& req, Response& res) {
  auto y = toPublish(app, req, res);
  if (!y) return;
  publishedBack(req, res, pagePath(y->Parsed.Period),
                publish(Publisher(app, costsMu), *y, pageData(app, *y, "Heizkostenabrechnung"), nullptr));
}

// Publishing as work of its own: most houses are done within a moment and
// answer on the billing year page as before; a large one shows its sheets
// counted on its page. A stop keeps nothing.
void handlePublishStart(const App& app, const std::shared_ptr<std::mutex>& costsMu, const Request& req,
                        Response& res) {
  // Without a place to run works, the publication is done directly and the browser waits for it.
  if (app.Work == nullptr) return handlePublish(app, costsMu, req, res);
  auto y = toPublish(app, req, res);
  if (!y) return;
  // Taken now, because y is moved from further down.
  const std::string back = pagePath(y->Parsed.Period);
  const std::string house = "/house/" + PathEscape(app.Vault->ID());
  auto work = std::make_shared<Work>("Abrechnung an die Mieter geben", "Blättern",
                                     house + "/jahresabrechnung?" + periodQuery(y->Parsed.Period) + "#versand",
                                     "Zurück zur Jahresabrechnung", app.now());
  work->SetStopHint("Anhalten verwirft die Blätter, die bis dahin entstanden sind: es wird keine neue Fassung "
                    "gespeichert, und die Mieter sehen weiter die bisherige.");
  // Year and page are shared and const: the work's thread reads them after this handler has
  // returned, and copying the function copies only the pointers.
  auto year = std::make_shared<const Year>(std::move(*y));
  // Built here and not in the work, as it reads the session of the request. The thread then needs
  // only the Publisher, the Year and this page.
  auto page = std::make_shared<const json>(pageData(app, *year, "Heizkostenabrechnung"));
  const auto started =
      app.Work->Start(app.Vault->ID(), kPublishWork, work, [to = Publisher(app, costsMu), year, page](Work& w) {
        const Published p = publish(to, *year, *page, &w);
        w.Finish(p.OK, p.Err, to.Now());
      });
  // Waits up to one second, and only for a work this request started. If one was running already,
  // the answer leads to that work's page and not to a result the user did not ask for here.
  if (started.New && started.Running->WaitFor(std::chrono::milliseconds(1000))) {
    const Work::Status s = started.Running->Snapshot(app.now());
    return publishedBack(req, res, back, {s.OK, s.Err});
  }
  Redirect(req, res, house + "/arbeit/" + kPublishWork);
}

// The sheets of a version as they were given to the tenants.
void handleSent(const App& app, const Request& req, Response& res) {
  // No statement is worked out: the sheets shown are the kept ones, whatever the costs or readings
  // say today.
  auto y = workOut(app, req, false);
  if (!y) return app.renderTechnicalError(res, app.session(), y.error());
  if (!y->Parsed.Message.empty()) return Text(res, 400, y->Parsed.Message);
  auto all = heatcost::LoadSent(app.Vault->Dir());
  if (!all) return app.renderTechnicalError(res, app.session(), all.error());
  const std::string version = req.Query("fassung");
  // The newest version is the starting point, and it stays when "fassung" is missing or names no
  // version of this period.
  std::optional<heatcost::SentStatement> shown = heatcost::LatestSentFor(*all, y->Parsed.Period);
  for (const heatcost::SentStatement& s : *all) {
    // The version is compared as text, so a query that is no number simply matches nothing and
    // needs no parsing or error of its own.
    if (s.Period.From == y->Parsed.Period.From && s.Period.To == y->Parsed.Period.To &&
        std::to_string(s.Version) == version) {
      shown = s;
    }
  }
  if (!shown) return Text(res, 404, "Für diesen Zeitraum ist keine Abrechnung an die Mieter gegeben.");
  json data = pageData(app, *y, "Versandte Heizkostenabrechnung");
  json sheets = json::array();
  // The kept HTML is passed on as it was stored; rendering it anew could differ from what the
  // tenants were given.
  for (const heatcost::SentSheet& s : shown->Sheets) sheets.push_back({{"Html", s.Html}});
  // The publication time is kept in RFC 3339, whose first ten characters are the day as
  // YYYY-MM-DD.
  data["Shown"] = {{"Version", shown->Version},
                   {"Correction", shown->Correction()},
                   {"PublishedAt", GermanDay(shown->PublishedAt.substr(0, 10))},
                   {"Sheets", sheets}};
  app.render(res, "sent.html", data);
}

// Saves what `save` writes under the costs file's lock, and goes back to
// the page's `anchor` with a message.
void saveAndReturn(const App& app, std::mutex& costsMu, const Request& req, Response& res, const std::string& back,
                   const std::string& anchor, const std::function<Status()>& save, const std::string& done) {
  Status saved;
  {
    std::lock_guard lock(costsMu);
    // Runs before this function returns, so the callers' lambdas may capture their locals by
    // reference.
    saved = save();
  }
  if (!saved) {
    if (app.Log) app.Log->Error("saving heating cost entries", {{"err", saved.error().Text()}});
    return Redirect(req, res, back + "&error=" + QueryEscape("Nicht gespeichert: " + saved.error().Text()) + anchor);
  }
  Redirect(req, res, back + "&ok=" + QueryEscape(done) + anchor);
}

void handleSaveAdvances(const App& app, std::mutex& costsMu, const Request& req, Response& res) {
  const Session session = app.session();
  if (!requireCSRF(&session, req)) return Text(res, 400, "bad request");
  auto from = parseGridDay(req.FormValue("von"));
  auto to = parseGridDay(req.FormValue("bis"));
  if (!from || !to) return Text(res, 400, "Ungültiger Abrechnungszeitraum.");
  auto period = billing::CheckBillingPeriod(*from, *to);
  if (!period) return Text(res, 400, period.error().Text());
  const std::string back = pagePath(*period);
  // Read and checked before the lock; a faulty amount goes back to the form with nothing written.
  auto advances = sheet::AdvancesOf(req, app.Vault->Get());
  if (!advances) return Redirect(req, res, back + "&error=" + QueryEscape(advances.error().Text()) + "#vorauszahlungen");
  saveAndReturn(app, costsMu, req, res, back, "#vorauszahlungen",
                [&] { return heatcost::SaveAdvances(costsPath(app), *period, *advances); },
                "Vorauszahlungen gespeichert.");
}

void handleSaveLandlord(const App& app, std::mutex& costsMu, const Request& req, Response& res) {
  const Session session = app.session();
  if (!requireCSRF(&session, req)) return Text(res, 400, "bad request");
  std::string back = std::string(kPagePath) + "?";
  // The landlord's details belong to no period; the days only serve to return to the same one. If
  // they do not parse, the details are still saved and the page opens with its default period.
  if (auto from = parseGridDay(req.FormValue("von")), to = parseGridDay(req.FormValue("bis")); from && to) {
    back += periodQuery({*from, *to});
  }
  // As with the costs, the entry is checked first, and only the checked result is handed to the
  // save.
  auto landlord = heatcost::CheckLandlord(sheet::LandlordFormOf(req));
  if (!landlord) return Redirect(req, res, back + "&error=" + QueryEscape(landlord.error().Text()) + "#vermieter");
  saveAndReturn(app, costsMu, req, res, back, "#vermieter",
                [&] { return heatcost::SaveLandlord(costsPath(app), *landlord); }, "Angaben des Vermieters gespeichert.");
}

}  // namespace

void mountBillingYear(App& app) {
  // The handlers keep a reference to the app, so it has to outlive the routes it holds.
  const App& a = app;
  // One writer at a time for the costs file: a save reads, changes and
  // writes the whole file.
  auto costsMu = std::make_shared<std::mutex>();
  Router& r = app.Routes();
  r.Handle("GET /operator/jahresabrechnung", [&a](Request& q, Response& s) { handlePage(a, q, s); });
  r.Handle("GET /operator/jahresabrechnung/druck",
           [&a](Request& q, Response& s) { handlePrint(a, q, s, "billingyear_print.html", false); });
  r.Handle("GET /operator/jahresabrechnung/csv", [&a](Request& q, Response& s) { handleCSV(a, q, s, false); });
  r.Handle("GET /operator/jahresabrechnung/abrechnung",
           [&a](Request& q, Response& s) { handlePrint(a, q, s, "statement.html", true); });
  r.Handle("GET /operator/jahresabrechnung/abrechnung.csv", [&a](Request& q, Response& s) { handleCSV(a, q, s, true); });
  // Each handler that writes holds a copy of the pointer, which keeps the mutex alive after this
  // function returns. Saves get the mutex itself, as they finish within the request; publishing
  // gets the pointer, to pass on to a work's thread.
  r.Handle("POST /operator/jahresabrechnung/kosten",
           [&a, costsMu](Request& q, Response& s) { handleSaveCosts(a, *costsMu, q, s); });
  r.Handle("POST /operator/jahresabrechnung/vorauszahlungen",
           [&a, costsMu](Request& q, Response& s) { handleSaveAdvances(a, *costsMu, q, s); });
  r.Handle("POST /operator/jahresabrechnung/veroeffentlichen",
           [&a, costsMu](Request& q, Response& s) { handlePublish(a, costsMu, q, s); });
  r.Handle("POST /operator/jahresabrechnung/veroeffentlichen/start",
           [&a, costsMu](Request& q, Response& s) { handlePublishStart(a, costsMu, q, s); });
  r.Handle("GET /operator/jahresabrechnung/versandt", [&a](Request& q, Response& s) { handleSent(a, q, s); });
  r.Handle("POST /operator/jahresabrechnung/vermieter",
           [&a, costsMu](Request& q, Response& s) { handleSaveLandlord(a, *costsMu, q, s); });
}

}  // namespace orvanta::web
