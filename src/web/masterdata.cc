/*
 * Answers the requests of the master data pages: shows a tab, takes its forms, previews and
 * applies CSV imports and lists of meter swaps, and hands out the data as files. Each POST passes
 * the checks in `post`, then its handler describes the change as a function and the scope it
 * touches, and saveChange gives both to the vault together with the version the form carries. A
 * saved change ends in a redirect, except for the tenant list, which is rendered at once. A
 * refused one goes through renderRefusal, which shows the tab again on the current data, as a rule
 * with what the user had sent. The handlers keep nothing between requests: previews are planned
 * anew from the posted text.
 */
#include "orvanta/web/masterdata.h"

#include "masterdata_page.h"

#include <fmt/format.h>

#include <functional>

#include "orvanta/common/strings.h"
#include "orvanta/telegram/telegram.h"
#include "orvanta/masterdata/access.h"
#include "orvanta/masterdata/csv.h"
#include "orvanta/masterdata/swaps.h"
#include "orvanta/masterdata/tables.h"
#include "orvanta/masterdata/edit.h"
#include "orvanta/web/texts.h"

namespace orvanta::web {
namespace {

using json = nlohmann::json;
using masterdata::Kind;
using masterdata::MasterData;
using masterdata::Meter;
using masterdata::MeterPoint;

// Every POST of these pages: a body within the limit, then the page's token.
Handler post(const App& app, std::function<void(Request&, Response&)> handler) {
  // `handler` runs only when both checks have passed, so the handlers below read their form values
  // without checking size or token again. The returned function holds a reference to `app`, which
  // therefore has to live as long as the routes.
  return [&app, handler = std::move(handler)](Request& req, Response& res) {
    if (!req.FormReadable()) return Text(res, 413, "Die Anfrage ist zu groß.");
    const Session session = app.session();
    if (!requireCSRF(&session, req)) return Text(res, 400, "bad request");
    handler(req, res);
  };
}

using Scope = masterdata::ChangeScope;
using ScopeList = masterdata::ChangeScope::List;

// Saves what `change` makes of the current master data, unless what it
// rests on has moved since the version the page was made from. Every form
// of the pages carries its version: a request without one is refused.
Result<Stored> saveChange(const App& app, const Request& req, const house::House::MasterChange& change,
                          const Scope& scope) {
  // `change` gets the current master data, not the data the page was made from, so it must compute
  // its result from its argument. What it captured from the form is only the user's input.
  return app.Vault->ChangeMasterData(req.FormValue("md_version"), change, scope);
}

// A change of the records `ids` of `list` (empty ones: none, as the
// original of a new record).
Scope recordsOf(ScopeList list, std::initializer_list<std::string> ids) {
  // Callers name both the original and the new ID, because a rename touches two records: renaming
  // unit 3 to 5 gives a scope of "3" and "5". The IDs are trimmed here as blanks around them come
  // straight from the form.
  Scope scope;
  for (const std::string& id : ids) scope.Records.push_back({list, Trim(id)});
  return scope;
}
// For changes that rewrite a list as a whole or cannot name their records beforehand.
Scope listOf(ScopeList list) { return Scope{{}, {list}, false}; }
// The last return takes every name not tested above it, so callers check the name with csvTable
// before they ask for a scope.
Scope tableScope(const std::string& table) {
  if (table == "units") return listOf(ScopeList::Units);
  if (table == "meterpoints") return listOf(ScopeList::MeterPoints);
  return listOf(ScopeList::Meters);
}

// The page after a refused change, showing the current master data. A page
// made from an older version keeps carrying it, so that saving again from
// it is refused again until it is reloaded.
void renderRefusal(const App& app, const Request& req, Response& res, PageState st, const Error& err) {
  // `st` is a copy, so the caller's state stays as it was. The caller chooses the tab and the
  // input to keep; only message and version are set here.
  st.Error = err.Text();
  // After any other refusal the version stays empty, as onTab leaves it, and renderPage then puts
  // in the version of the data it shows. The corrected form is thus compared with what the user
  // now sees.
  if (err.Is(house::ErrMasterDataMoved)) st.Version = req.FormValue("md_version");
  renderPage(app, req, res, app.Vault->Versioned(), st);
}

// Where the browser goes after a saved structure form. The meter dialogs carry `next_place`,
// filled by placeView; with "then" set to "next" the overview opens again with the dialog of that
// meter point, which dialogOf finds by `open`. At the last point of the page `next_place` is empty
// and the plain overview follows.
std::string structureRedirect(const Request& req) {
  const std::string next = Trim(req.FormValue("next_place"));
  if (req.FormValue("then") == "next" && !next.empty()) return "/operator/masterdata?open=" + QueryEscape(next);
  return "/operator/masterdata";
}

// Copy, change, validate, save; a refusal shows the overview with its message.
void structureAction(const App& app, Request& req, Response& res, const Scope& scope,
                     const std::function<Status(MasterData&)>& change) {
  // The change is checked inside masterdata::Changed, so `change` itself only has to report what
  // it cannot do.
  auto saved =
      saveChange(app, req, [&](const MasterData& current) { return masterdata::Changed(current, change); }, scope);
  if (!saved) return renderRefusal(app, req, res, onTab("uebersicht"), saved.error());
  // Status 303 makes the browser fetch the next page with GET, so reloading it does not send the
  // form a second time.
  Redirect(req, res, structureRedirect(req), 303);
}

// Collects the meter dialog's fields as typed; turning them into numbers, days and a key is left
// to SaveMeter. The names on the left are the keys that meterValues writes on the page side, so
// both lists have to change together.
masterdata::MeterForm meterForm(const Request& req) {
  masterdata::MeterForm f;
  // The pointers lead into `f`, so the loop below fills the form in place and a new field needs
  // just one more pair.
  const std::pair<const char*, std::string*> fields[] = {
      {"original_number", &f.OriginalNumber}, {"meter_point_id", &f.MeterPointID}, {"number", &f.Number},
      {"aes_key", &f.AESKey},                 {"installed_at", &f.InstalledAt},    {"start_reading", &f.StartReading},
      {"factor", &f.Factor},                  {"freeze_month", &f.FreezeMonth},    {"removed_at", &f.RemovedAt},
      {"end_reading", &f.EndReading}};
  for (const auto& [name, target] : fields) *target = req.FormValue(name);
  return f;
}

void handleBuildingSave(const App& app, Request& req, Response& res) {
  // The values are matched to the struct by position. All four are text, so two of them in the
  // wrong order would still compile.
  const masterdata::BuildingForm form{req.FormValue("name"), req.FormValue("heating_kwh_per_unit"),
                                      req.FormValue("hot_water_kwh_per_m3"), req.FormValue("uvi_format")};
  auto saved = saveChange(app, req, [&](const MasterData& current) {
    return masterdata::Changed(current, [&](MasterData& md) { return masterdata::SaveBuilding(md, form); });
  }, listOf(ScopeList::Building));
  if (!saved) return renderRefusal(app, req, res, onTab("anlage"), saved.error());
  Redirect(req, res, "/operator/masterdata?tab=anlage", 303);
}

// The tenant list as sent replaces the stored one, checked like every
// other change of the master data.
Status takeAccesses(MasterData& md, const std::vector<masterdata::AccessGridRow>& rows) {
  // The parser also sees the units and the accesses stored so far. `md` is written only once the
  // rows have been read, so a refusal leaves its list as it was.
  const auto list = masterdata::parseAccessGridRows(rows, md.Units, md.Accesses);
  if (!list) return std::unexpected(list.error());
  md.Accesses = list->Accesses;
  // Set for an empty list too: a tenant list the user has emptied counts as filled in.
  md.ListsFilled.Accesses = true;
  return {};
}

// Rows that cannot be read end before the vault is asked, and the tab shows the stored list. Rows
// that were read but refused go back into the grid through withRows, so the user does not have to
// type them again.
void handleAccessSave(const App& app, Request& req, Response& res) {
  const auto rows = masterdata::accessGridRowsFromJSON(req.FormValue("accesses_json"));
  if (!rows) return renderPage(app, req, res, app.Vault->Versioned(), onTab("access", "Ungültige Übertragung."));
  auto saved = saveChange(app, req, [&](const MasterData& current) {
    return masterdata::Changed(current, [&](MasterData& md) { return takeAccesses(md, *rows); });
  }, listOf(ScopeList::Accesses));
  if (!saved) {
    const Error& err = saved.error();
    // A failed write is told in two ways: the log gets the full error text, the user a general
    // sentence.
    if (err.Is(house::ErrMasterDataNotSaved) && app.Log) app.Log->Error("saving the tenant list", {{"err", err.Text()}});
    // Other errors are passed on unchanged, because renderRefusal has to recognize
    // ErrMasterDataMoved by its kind to keep the page's old version.
    const Error shown = err.Is(house::ErrMasterDataNotSaved) ? Error("Speichern fehlgeschlagen.") : err;
    return renderRefusal(app, req, res, withRows(onTab("access"), *rows), shown);
  }
  // Rendered without a redirect, from what the save returned, so the page carries the new version
  // and can be saved again at once.
  PageState done = onTab("access");
  done.Flash = "Gespeichert.";
  renderPage(app, req, res, *saved, done);
}

// The text is also a marker: handleMasterDataSave compares an error with it to tell unreadable
// rows from refused ones. Both sides must therefore take it from here.
std::string badRowsMessage(const std::string& table) {
  if (table == "units") return "Ungültige Eingabedaten in der Tabelle Wohnungen.";
  if (table == "meters") return "Ungültige Eingabedaten in der Tabelle Zähler.";
  return "Ungültige Eingabedaten in der Tabelle Zählerplätze.";
}

// Puts "; " between the errors but not before the first: the lead "Prüfung fehlgeschlagen: " with
// the errors "a" and "b" gives "Prüfung fehlgeschlagen: a; b".
std::string joinErrors(const std::string& lead, const std::vector<std::string>& errors) {
  std::string text = lead;
  for (std::size_t i = 0; i < errors.size(); ++i) text += (i ? "; " : "") + errors[i];
  return text;
}

// The table of `table` replaced by the sent rows, or the message.
Result<MasterData> tableChange(const std::string& table, const std::string& rows, const MasterData& stored) {
  // The work is done on a copy, since the meter parser and the rename check below still need the
  // data as it was stored.
  MasterData next = stored;
  // Generic because the three lists differ in type. List and flag are set only after a successful
  // parse, and sending no rows at all still marks the list as filled.
  const auto take = [&](auto parsed, auto& list, bool& filled) -> Status {
    if (!parsed) return std::unexpected(parsed.error());
    list = std::move(*parsed);
    filled = true;
    return {};
  };
  Status taken;
  if (table == "units") {
    const auto sent = masterdata::unitRowsFromJSON(rows);
    if (!sent) return Fail(badRowsMessage(table));
    taken = take(masterdata::parseUnitRows(*sent), next.Units, next.ListsFilled.Units);
  } else if (table == "meterpoints") {
    const auto sent = masterdata::meterPointRowsFromJSON(rows);
    if (!sent) return Fail(badRowsMessage(table));
    taken = take(masterdata::parseMeterPointRows(*sent), next.MeterPoints, next.ListsFilled.MeterPoints);
  } else {
    const auto sent = masterdata::meterRowsFromJSON(rows);
    if (!sent) return Fail(badRowsMessage(table));
    taken = take(masterdata::parseMeterTableRows(*sent, stored), next.Meters, next.ListsFilled.Meters);
  }
  if (!taken) return std::unexpected(taken.error());
  // A rename can leave records behind that refer to the old ID. The text returned is the message
  // for the user, and an empty one means that nothing is left over.
  if (auto left = masterdata::orphanedByRename(table, stored, next); !left.empty()) return Fail(left);
  // Checked on the whole of the master data, not just the new table, because a row can be fine by
  // itself and still clash with another list.
  if (const auto d = masterdata::Validate(next); !d.Errors.empty()) {
    return Fail(joinErrors("Prüfung fehlgeschlagen: ", d.Errors));
  }
  return next;
}

void handleMasterDataSave(const App& app, Request& req, Response& res) {
  const std::string table = req.FormValue("table");
  // Tested before anything else: tableScope would take an unknown name for the meters, and the
  // name goes into the redirect below.
  if (!masterdata::csvTable(table)) {
    return Text(res, 400, "bad request");
  }
  const std::string rows = req.FormValue("rows");
  auto saved = saveChange(
      app, req, [&](const MasterData& current) { return tableChange(table, rows, current); }, tableScope(table));
  if (!saved) {
    PageState st = onTab(table);
    // Rows that do not read as rows are dropped; otherwise the edits stay.
    if (saved.error().Text() != badRowsMessage(table)) st.TableRows = rows;
    return renderRefusal(app, req, res, st, saved.error());
  }
  Redirect(req, res, "/operator/masterdata?tab=" + table, 303);
}

// Used while the table's name is still unchecked input: an unknown one has no tab of its own, so
// its message appears on the overview.
std::string tabOfTable(const std::string& table) {
  return masterdata::csvTable(table) ? table : "uebersicht";
}

// Shows what an import would do and saves nothing. Plan and page use the same snapshot, so the
// version in the page belongs to the data the preview was made from.
void handleImportPreview(const App& app, Request& req, Response& res) {
  const Stored stored = app.Vault->Versioned();
  const std::string table = req.FormValue("table");
  auto preview = masterdata::planImport(table, req.FormValue("csv"), stored.Data);
  if (!preview) return renderPage(app, req, res, stored, onTab(tabOfTable(table), preview.error().Text()));
  PageState st = onTab(table);
  st.Import = std::move(*preview);
  renderPage(app, req, res, stored, st);
}

// Takes the CSV text once more rather than a stored preview. It is parsed once up front, since a
// text that cannot be parsed needs no save, and its records are then applied to the data current
// at the time of saving.
void handleImportApply(const App& app, Request& req, Response& res) {
  const Stored stored = app.Vault->Versioned();
  const std::string table = req.FormValue("table");
  const std::string csv = req.FormValue("csv");
  if (!masterdata::csvTable(table)) return renderPage(app, req, res, stored, onTab("uebersicht", "Unbekannte Tabelle."));
  const auto parsed = masterdata::parseCSV(csv);
  if (!parsed) return renderPage(app, req, res, stored, onTab(table, parsed.error().Text()));
  auto saved = saveChange(app, req, [&](const MasterData& current) {
    return masterdata::Changed(current, [&](MasterData& md) {
      // The right side is worked out in full from the old `md` before the assignment replaces it.
      // Checking the result is left to masterdata::Changed.
      md = masterdata::applyRecords(table, parsed->Records, md).Result;
      return Status{};
    });
  }, tableScope(table));
  if (!saved) {
    PageState st = onTab(table);
    // After a refusal the user gets the preview back to see which lines matter. When only the
    // writing failed, the lines are not the cause and the message stands alone.
    if (!saved.error().Is(house::ErrMasterDataNotSaved)) {
      if (auto preview = masterdata::planImport(table, csv, stored.Data)) st.Import = std::move(*preview);
    }
    return renderRefusal(app, req, res, st, saved.error());
  }
  Redirect(req, res, "/operator/masterdata?tab=" + table, 303);
}

// Local date and time without fractions of a second and without a zone, such as
// 2024-03-05T07:08:09.
std::string localStamp(Instant t) {
  const auto cs = cctz::convert(std::chrono::time_point_cast<std::chrono::seconds>(t), telegram::Local());
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", cs.year(), cs.month(), cs.day(), cs.hour(),
                     cs.minute(), cs.second());
}

void handleExport(const App& app, Response& res) {
  // Get is enough here, as a download carries no form and so needs no version.
  const std::string body = masterdata::masterDataExport(app.Vault->Get(), localStamp(app.now()));
  res.status = 200;
  res.set_header("Content-Disposition", "attachment; filename=stammdaten-export.json");
  // Keeps browsers and proxies from storing a copy of the master data.
  res.set_header("Cache-Control", "no-store");
  res.set_content(body, "application/json");
}

// A table's CSV as a file: with a byte order mark and CR LF, so that a
// spreadsheet program opens it with its umlauts.
void handleCSVDownload(const App& app, const Request& req, Response& res) {
  // Serves as the list of allowed tables as well. The header below gets the file name from here
  // and no text from the request.
  static const std::map<std::string, std::string> kFiles = {
      {"units", "wohnungen.csv"}, {"meterpoints", "zaehlerplaetze.csv"}, {"meters", "zaehler.csv"}};
  const auto file = kFiles.find(req.Query("table"));
  if (file == kFiles.end()) return NotFound(res);
  std::string text = "\xEF\xBB\xBF";
  // Each LF becomes CR LF, and one more CR LF is added when the text is sent: "a\nb" leaves as
  // "a\r\nb\r\n" after the byte order mark.
  for (const char c : masterdata::csvOf(file->first, app.Vault->Get())) text += c == '\n' ? std::string("\r\n") : std::string(1, c);
  res.status = 200;
  res.set_header("Content-Disposition", "attachment; filename=" + file->second);
  res.set_header("Cache-Control", "no-store");
  res.set_content(text + "\r\n", "text/csv; charset=utf-8");
}

// Keeps the day and the list as typed, so that they are still in the form when no plan could be
// made. Once a preview is set, renderPage takes both from the preview instead.
PageState swapTab(const Request& req, std::string error) {
  PageState st = onTab("swap", std::move(error));
  st.SwapDay = req.FormValue("day");
  st.SwapText = req.FormValue("pasted");
  return st;
}

// Plans the swaps against the stored meters and shows them; nothing is saved until the list is
// sent to the apply route.
void handleSwapListPreview(const App& app, Request& req, Response& res) {
  const Stored stored = app.Vault->Versioned();
  auto preview = masterdata::planSwapsFromForm(req.FormValue("day"), req.FormValue("pasted"), stored.Data);
  if (!preview) return renderPage(app, req, res, stored, swapTab(req, preview.error().Text()));
  PageState st = swapTab(req, "");
  st.Swap = std::move(*preview);
  renderPage(app, req, res, stored, st);
}

void handleSwapListApply(const App& app, Request& req, Response& res) {
  const Stored stored = app.Vault->Versioned();
  auto preview = masterdata::planSwapsFromForm(req.FormValue("day"), req.FormValue("pasted"), stored.Data);
  if (!preview) return renderPage(app, req, res, stored, swapTab(req, preview.error().Text()));
  PageState st = swapTab(req, "");
  // Copied, not moved: the count and the plans in `preview` are still needed below.
  st.Swap = *preview;
  // With no line that can be taken over there is nothing to save, so the vault is not asked and
  // the page shows the refused lines.
  if (preview->Ready == 0) {
    st.Error = "Keine übernehmbare Zeile — bitte die Hinweise unten prüfen.";
    return renderPage(app, req, res, stored, st);
  }
  // The plans were made from the meters the request began with: applied to
  // others they could undo a change they never saw.
  auto saved = saveChange(app, req, [&](const MasterData& current) -> Result<MasterData> {
    // This change does not go through masterdata::Changed, so it has to validate its result
    // itself, as tableChange does.
    auto next = masterdata::applySwaps(preview->Plans, *telegram::ParseDay(preview->Day), current).first;
    if (const auto d = masterdata::Validate(next); !d.Errors.empty()) {
      return Fail(joinErrors("Prüfung fehlgeschlagen, es wurde nichts geändert: ", d.Errors));
    }
    return next;
  }, listOf(ScopeList::Meters));
  // `st` still holds the plans, so the refused page shows them next to the message.
  if (!saved) return renderRefusal(app, req, res, st, saved.error());
  Redirect(req, res, "/operator/masterdata?tab=swap", 303);
}

}  // namespace

// Registers the routes. A new POST route must be wrapped in `post` like the others, or it would
// run without the size and token checks; the GET routes change nothing and go without.
void mountMasterData(App& app) {
  Router& r = app.Routes();
  const App& a = app;
  r.Handle("GET /operator/masterdata", [&a](Request& req, Response& res) {
    // The tab in the query is free text; tabOf turns an unknown one into the overview.
    renderPage(a, req, res, a.Vault->Versioned(), onTab(tabOf(req.Query("tab"))));
  });
  r.Handle("POST /operator/masterdata/building", post(a, [&a](Request& q, Response& s) {
             handleBuildingSave(a, q, s);
           }));
  r.Handle("POST /operator/masterdata/unit", post(a, [&a](Request& q, Response& s) {
             // Filled by position, here with the new ID before the original one; the scope below
             // names them the other way round, which makes no difference to it.
             const masterdata::UnitForm form{q.FormValue("id"), q.FormValue("original_id"), q.FormValue("name"),
                                             q.FormValue("area")};
             structureAction(a, q, s, recordsOf(ScopeList::Units, {form.OriginalID, form.ID}),
                             [&](MasterData& c) { return masterdata::SaveUnit(c, form); });
           }));
  r.Handle("POST /operator/masterdata/unit/delete", post(a, [&a](Request& q, Response& s) {
             const std::string id = q.FormValue("id");
             structureAction(a, q, s, recordsOf(ScopeList::Units, {id}),
                             [&](MasterData& c) { return masterdata::DeleteUnit(c, id); });
           }));
  r.Handle("POST /operator/masterdata/meterpoint", post(a, [&a](Request& q, Response& s) {
             const masterdata::MeterPointForm form{q.FormValue("id"), q.FormValue("original_id"),
                                                   q.FormValue("unit_id"), q.FormValue("room"), q.FormValue("kind")};
             structureAction(a, q, s, recordsOf(ScopeList::MeterPoints, {form.OriginalID, form.ID}),
                             [&](MasterData& c) { return masterdata::SaveMeterPoint(c, form); });
           }));
  r.Handle("POST /operator/masterdata/meterpoint/delete",
           post(a, [&a](Request& q, Response& s) {
             const std::string id = q.FormValue("id");
             structureAction(a, q, s, recordsOf(ScopeList::MeterPoints, {id}),
                             [&](MasterData& c) { return masterdata::DeleteMeterPoint(c, id); });
           }));
  r.Handle("POST /operator/masterdata/meter", post(a, [&a](Request& q, Response& s) {
             const auto form = meterForm(q);
             structureAction(a, q, s, recordsOf(ScopeList::Meters, {form.OriginalNumber, form.Number}),
                             [&](MasterData& c) { return masterdata::SaveMeter(c, form); });
           }));
  r.Handle("POST /operator/masterdata/meter/delete", post(a, [&a](Request& q, Response& s) {
             const std::string number = q.FormValue("number");
             structureAction(a, q, s, recordsOf(ScopeList::Meters, {number}),
                             [&](MasterData& c) { return masterdata::DeleteMeter(c, number); });
           }));
  r.Handle("POST /operator/masterdata/meter/swap", post(a, [&a](Request& q, Response& s) {
             // Filled by position like the other forms: eight texts in the order of the struct's
             // fields.
             const masterdata::SwapForm form{q.FormValue("meter_point_id"), q.FormValue("day"),
                                             q.FormValue("outgoing_end_reading"), q.FormValue("number"),
                                             q.FormValue("aes_key"), q.FormValue("start_reading"),
                                             q.FormValue("factor"), q.FormValue("freeze_month")};
             // The form names the meter point but not the number of the outgoing meter, and a swap
             // touches that meter as well as the new one. The scope is therefore the whole list.
             structureAction(a, q, s, listOf(ScopeList::Meters),
                             [&](MasterData& c) { return masterdata::SwapMeter(c, form); });
           }));
  r.Handle("POST /operator/masterdata", post(a, [&a](Request& q, Response& s) {
             handleMasterDataSave(a, q, s);
           }));
  r.Handle("POST /operator/masterdata/import", post(a, [&a](Request& q, Response& s) {
             handleImportPreview(a, q, s);
           }));
  r.Handle("POST /operator/masterdata/import/apply", post(a, [&a](Request& q, Response& s) {
             handleImportApply(a, q, s);
           }));
  r.Handle("GET /operator/masterdata/export", [&a](Request&, Response& res) { handleExport(a, res); });
  r.Handle("GET /operator/masterdata/csv", [&a](Request& req, Response& res) { handleCSVDownload(a, req, res); });
  r.Handle("POST /operator/masterdata/swap-list", post(a, [&a](Request& q, Response& s) {
             handleSwapListPreview(a, q, s);
           }));
  r.Handle("POST /operator/masterdata/swap-list/apply", post(a, [&a](Request& q, Response& s) {
             handleSwapListApply(a, q, s);
           }));
  // The tenant list is shown as a tab of the master data page, so reading this path leads there,
  // while a POST to the same path saves the list.
  r.Handle("GET /operator/access", [](Request& req, Response& res) {
    Redirect(req, res, "/operator/masterdata?tab=access", 303);
  });
  r.Handle("POST /operator/access", post(a, [&a](Request& q, Response& s) {
             handleAccessSave(a, q, s);
           }));
}

}  // namespace orvanta::web

