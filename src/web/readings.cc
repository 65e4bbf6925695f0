// The readings pages: the archive entry by entry for a range of days, its
// CSV download, the key-day download and deleting single telegrams.

#include "orvanta/web/readings.h"

#include <fmt/format.h>

#include "orvanta/billing/listing.h"
#include "orvanta/common/json.h"
#include "orvanta/web/app.h"
#include "orvanta/web/pages.h"
#include "orvanta/web/texts.h"

namespace orvanta::web {

// Puts the range and the chosen meters back into the parameter names parseReadingsFilter reads,
// one "meter" per ID. Without meters only "from=...&to=..." remains. The values are escaped, the
// names are plain text already.
std::string readingsFilter::QueryString() const {
  std::string q = "from=" + QueryEscape(From.String());
  for (const auto& m : MeterIDs) q += "&meter=" + QueryEscape(m);
  return q + "&to=" + QueryEscape(To.String());
}

// Settles the end of the range first, because the default start is counted back from it. A bad
// date does not fail the call: it sets Message, and callers must look at that before they use the
// range.
ParsedFilter parseReadingsFilter(const Request& req, const Day& today) {
  ParsedFilter p;
  // An empty choice names no meter (a form's empty field, a cut address).
  for (auto [it, end] = req.Raw().params.equal_range("meter"); it != end; ++it) {
    if (!it->second.empty()) p.Filter.MeterIDs.push_back(it->second);
  }
  p.Filter.To = today;
  if (const std::string to = req.Query("to"); !to.empty()) {
    auto day = telegram::ParseDay(to);
    if (!day) {
      // Without a readable end no default start can be counted back, so the function leaves here
      // with an empty end day and From as it was constructed.
      p.Filter.To = Day();
      p.Message = "Ungültiges Bis-Datum.";
      return p;
    }
    p.Filter.To = *day;
  }
  // Both ends belong to the range, hence the minus one: with a constant of 30 and an end on the
  // 30th, the start is the 1st.
  p.Filter.From = p.Filter.To.AddDays(-(readingsDefaultRangeDays - 1));
  if (const std::string from = req.Query("from"); !from.empty()) {
    if (auto day = telegram::ParseDay(from)) {
      p.Filter.From = *day;
    } else {
      // From keeps the default start here, so the page can still fill its date fields while
      // Message holds back the rows.
      p.Message = "Ungültiges Von-Datum.";
    }
  }
  return p;
}

std::vector<readingsPreset> readingsPresets(const Day& today, const archive::Stats& stats,
                                            const readingsFilter& current) {
  const int lastYear = std::stoi(today.String().substr(0, 4)) - 1;
  // First and last day both count, so going back 29 days gives 30 days, and 364 gives 365.
  std::vector<readingsPreset> presets = {
      {"30 Tage", today.AddDays(-29), today},
      {"90 Tage", today.AddDays(-89), today},
      {"1 Jahr", today.AddDays(-364), today},
      {fmt::format("Jahr {}", lastYear), *telegram::ParseDay(fmt::format("{:04}-01-01", lastYear)),
       *telegram::ParseDay(fmt::format("{:04}-12-31", lastYear))},
  };
  // Only an archive with entries has a first and a last day to offer.
  if (stats.TotalEntries > 0) presets.push_back({"Alles", stats.EarliestDay, stats.LatestDay});
  // A preset is active when both of its ends match the current range. More than one can match, for
  // instance when the archive spans exactly the last 30 days.
  for (auto& p : presets) p.Active = p.From == current.From && p.To == current.To;
  return presets;
}

nlohmann::json readingsPresetsView(const std::vector<readingsPreset>& presets) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : presets) {
    list.push_back({{"Label", p.Label}, {"From", p.From.String()}, {"To", p.To.String()}, {"Active", p.Active}});
  }
  return list;
}

namespace {

using json = nlohmann::json;

// Rows of the readings page written per piece of the answer.
constexpr std::size_t kRowsPerPiece = 256;

std::string UnitOrderJSON(const masterdata::MasterData& md) {
  nlohmann::ordered_json ids = nlohmann::ordered_json::array();
  for (const auto& u : md.Units) ids.push_back(u.ID);
  return WriteJSON(ids, {.Indent = 0});
}

// A bad date still renders the page, with the message and an empty table; only failing archive
// reads end in the technical error page. The rows are built with an empty meter list, so meters
// named in the address do not narrow this page, unlike the export.
void handlePage(const App& app, const Request& req, Response& res) {
  const Session session = app.session();
  const auto md = app.Vault->Get();
  const Day today = app.today();
  const auto stats = app.Store->Stats(today);
  if (!stats) return app.renderTechnicalError(res, session, stats.error());
  const ParsedFilter parsed = parseReadingsFilter(req, today);
  const readingsFilter& f = parsed.Filter;
  json data = app.base("Zählerstände", &session);
  data["Error"] = parsed.Message;
  data["From"] = f.From.String();
  data["To"] = f.To.String();
  data["Presets"] = readingsPresetsView(readingsPresets(today, *stats, f));
  data["FilterQuery"] = readingsFilter{f.From, f.To, {}}.QueryString();
  data["KeyDayLabel"] = formatDay(f.To.String());
  data["LookbackDays"] = std::to_string(billing::kKeyDayLookbackDays);
  data["UnitOrderJSON"] = UnitOrderJSON(md);
  // Shared, because the block below reads the rows while the page is being sent and may run after
  // this function has returned.
  auto rows = std::make_shared<std::vector<billing::ReadingRow>>();
  if (parsed.Message.empty()) {
    auto built = billing::buildReadingRows(*app.Store, f.From, f.To, {}, md, app.AnalyzerBase);
    if (!built) return app.renderTechnicalError(res, session, built.error());
    *rows = std::move(*built);
  }
  const std::string summaries = billing::meterSummaryJSON(billing::summarizeMeters(*rows));
  // The rows are written in batches while the page is sent: a month of a
  // large house is megabytes of JSON, never held as one text.
  App::Blocks blocks = {{"RowsJSON", [rows, next = std::size_t{0}](std::string& out) mutable {
                           // The counter lives in the closure and moves on with each call. With
                           // 600 rows the calls write 0 to 256, 256 to 512 and 512 to 600, and the
                           // last one returns false to end the block. Without rows the first call
                           // writes an empty span and ends.
                           const std::size_t end = std::min(next + kRowsPerPiece, rows->size());
                           billing::appendReadingRowsJSON(out, *rows, next, end);
                           next = end;
                           return next < rows->size();
                         }},
                        {"MeterSummaryJSON", [summaries](std::string& out) {
                           out += summaries;
                           return false;
                         }}};
  app.render(res, "readings.html", data, std::move(blocks));
}

// Uses the same filter as the page but passes the chosen meters on. There is no page to carry a
// message here, so a bad date is answered with a plain 400.
void handleExport(const App& app, const Request& req, Response& res) {
  const ParsedFilter parsed = parseReadingsFilter(req, app.today());
  if (!parsed.Message.empty()) return Text(res, 400, parsed.Message);
  const readingsFilter& f = parsed.Filter;
  const auto rows = billing::buildReadingRows(*app.Store, f.From, f.To, f.MeterIDs, app.Vault->Get(), app.AnalyzerBase);
  if (!rows) return app.renderTechnicalError(res, app.session(), rows.error());
  Attachment(res, fmt::format("zaehlerstaende-{}-bis-{}.csv", f.From.String(), f.To.String()),
             billing::readingsCSV(*rows));
}

void handleKeyDay(const App& app, const Request& req, Response& res) {
  const auto day = telegram::ParseDay(req.Query("day"));
  if (!day) return Text(res, 400, "Ungültiger Stichtag.");
  const auto rows = billing::buildKeyDayRows(*app.Store, *day, app.Vault->Get());
  if (!rows) return app.renderTechnicalError(res, app.session(), rows.error());
  Attachment(res, fmt::format("zaehlerstaende-stichtag-{}.csv", day->String()), billing::keyDayCSV(*day, *rows));
}

// The token is checked before any input is read, and every day is parsed before the archive is
// touched: one unreadable day among several deletes nothing.
void handleDelete(const App& app, const Request& req, Response& res) {
  const Session session = app.session();
  if (!requireCSRF(&session, req)) return Text(res, 400, "bad request");
  const std::string meter = req.FormValue("meter");
  if (meter.empty()) return Text(res, 400, "Kein Zähler angegeben.");
  std::vector<Day> days;
  for (const auto& text : req.FormValues("day")) {
    auto day = telegram::ParseDay(text);
    if (!day) return Text(res, 400, "Ungültiger Tag.");
    days.push_back(*day);
  }
  if (days.empty()) return Text(res, 400, "Kein Tag angegeben.");
  const auto deleted = app.Store->DeleteEntries(meter, days);
  if (!deleted) {
    if (app.Log) app.Log->Error("deleting telegrams", {{"meter", meter}, {"err", deleted.error().Text()}});
    return Text(res, 500, "Löschen fehlgeschlagen.");
  }
  if (app.Log) app.Log->Info("telegrams deleted", {{"meter", meter}, {"deleted", std::to_string(*deleted)}});
  res.status = 200;
  // Doubled braces are fmt's way to write a literal one, so three deleted entries give
  // {"deleted":3}.
  res.set_content(fmt::format("{{\"deleted\":{}}}", *deleted), "application/json");
}

}  // namespace

// The handlers keep a reference to the App, so it must stay at its address for as long as its
// routes are served. Server::makeApp creates it on the heap before mounting for that reason.
void mountReadings(App& app) {
  const App& a = app;
  app.Routes().Handle("GET /operator/readings", [&a](Request& q, Response& r) { handlePage(a, q, r); });
  app.Routes().Handle("GET /operator/readings/export", [&a](Request& q, Response& r) { handleExport(a, q, r); });
  app.Routes().Handle("GET /operator/readings/keyday", [&a](Request& q, Response& r) { handleKeyDay(a, q, r); });
  app.Routes().Handle("POST /operator/readings/delete", [&a](Request& q, Response& r) { handleDelete(a, q, r); });
}

}  // namespace orvanta::web
