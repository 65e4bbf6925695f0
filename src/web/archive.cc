// The archive page: what is stored, downloads of a range, deleting,
// compressing and purging a range, correcting one value, importing files.

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "orvanta/archive/files.h"
#include "orvanta/common/file.h"
#include "orvanta/common/strings.h"
#include "orvanta/correction/correction.h"
#include "orvanta/report/report.h"
#include "orvanta/web/app.h"
#include "orvanta/web/pages.h"
#include "orvanta/web/readings.h"
#include "orvanta/web/texts.h"

namespace orvanta::web {
namespace {

using json = nlohmann::json;

// The last days of a month whose newest entry the compression keeps.
constexpr int kCompressLookbackDays = 5;

// Shown when the form has no file field and also when the field came without a file name.
const char* const kNoFile = "Keine Datei ausgewählt, oder die Datei ist zu groß.";
const char* const kImportFailed =
    "Import fehlgeschlagen: die Datei ist weder eine Archiv-Datenbank (.db) noch ein Archiv-Download als .json.";

// Built by RangeOf, so the steps that receive one can rely on From not being after To.
struct Range {
  Day From, To;
};

// Both days valid and in order.
std::optional<Range> RangeOf(const Request& req) {
  // A range of one day passes, since only a To before From is refused: 5 March to 5 March is
  // valid, 5 March to 4 March is not. A missing or unreadable day gives nullopt too.
  const auto from = telegram::ParseDay(req.FormValue("from"));
  const auto to = telegram::ParseDay(req.FormValue("to"));
  if (!from || !to || to->Before(*from)) return std::nullopt;
  return Range{*from, *to};
}

// Answers one request with the archive page or the technical error page. It keeps references to
// the app and the response, so it must not be carried into background work; the work lambdas below
// leave it out and report through their Work instead.
class ArchivePage {
 public:
  ArchivePage(const App& app, Response& res) : app_(app), res_(res), session_(app.session()) {}

  // The page with its figures, the default range, and the message as error.
  void Render(const std::string& error, const std::string& flash = "", std::optional<readingsFilter> filter = {},
              json importReport = nullptr) {
    // Taken once, so that the statistics, the default range and the presets agree even if midnight
    // passes while the page is built.
    const Day today = app_.today();
    const auto stats = app_.Store->Stats(today);
    if (!stats) return TechnicalError(stats.error());
    json data = app_.base("Archiv", &session_);
    data["Error"] = error;
    data["Flash"] = flash;
    // Both ends count, hence the minus one: with a default of 7 days and today being 10 March, the
    // range starts on 4 March. A filter passed in replaces this default as a whole.
    const readingsFilter f = filter.value_or(readingsFilter{today.AddDays(-(readingsDefaultRangeDays - 1)), today, {}});
    data["From"] = f.From.String();
    data["To"] = f.To.String();
    data["Presets"] = readingsPresetsView(readingsPresets(today, *stats, f));
    data["Empty"] = stats->TotalEntries == 0;
    // The earliest and latest day are read only when there are entries to take them from.
    data["Span"] = stats->TotalEntries == 0 ? "leer"
                                            : formatDay(stats->EarliestDay.String()) + " – " +
                                                  formatDay(stats->LatestDay.String());
    data["TotalEntries"] = report::Number(static_cast<double>(stats->TotalEntries), 0);
    std::error_code ec;
    // The error code overload does not throw, so an unreadable file size costs the page one
    // figure, shown as "unbekannt", and not the whole answer.
    const auto size = std::filesystem::file_size(PathOf(app_.ArchivePath), ec);
    data["StorageKnown"] = !ec;
    data["Storage"] = ec ? "unbekannt" : bytesHuman(static_cast<std::int64_t>(size));
    const auto backup = archive::LastBackup(app_.MasterDataPath);
    // Two layers are tested: whether the lookup worked, and whether it found a backup. Either one
    // missing shows "noch keine".
    data["HasLastBackup"] = backup && *backup;
    data["LastBackupAt"] = backup && *backup ? archive::formatShownTimestamp((*backup)->At) : "noch keine";
    data["CorrectionRSSI"] = std::to_string(correction::RSSI);
    // A null report means that no import took place, so the template can tell it from an import
    // that inserted nothing.
    data["HasImportReport"] = !importReport.is_null();
    data["ImportReport"] = importReport;
    app_.render(res_, "archive.html", data);
  }

  void TechnicalError(const Error& err) { app_.renderTechnicalError(res_, session_, err); }
  const Session& session() const { return session_; }

 private:
  const App& app_;
  Response& res_;
  Session session_;
};

// Message and filter are passed on together, so the page can show what is wrong with the input
// beside the range the parser settled on.
void handlePage(const App& app, const Request& req, Response& res) {
  const ParsedFilter parsed = parseReadingsFilter(req, app.today());
  ArchivePage(app, res).Render(parsed.Message, "", parsed.Filter);
}

// Sends the range as JSON built in memory, or as a database file exported to a temporary folder
// and streamed from there. The status and headers are set after the steps that can fail, so an
// error page does not go out as an attachment.
void handleDownload(const App& app, const Request& req, Response& res) {
  const auto range = RangeOf(req);
  if (!range) return Text(res, 400, "ungültiger Zeitraum");
  const std::string base = fmt::format("archive-{}-bis-{}", range->From.String(), range->To.String());
  // Any format other than "db", a missing one included, gets JSON.
  if (req.Query("format") != "db") {
    const auto entries = app.Store->Range(range->From, range->To);
    if (!entries) return app.renderTechnicalError(res, app.session(), entries.error());
    std::ostringstream out;
    archive::WriteJSON(out, *entries);
    res.status = 200;
    res.set_header("Content-Disposition", "attachment; filename=" + base + ".json");
    res.set_content(out.str(), "application/json");
    return;
  }
  auto dir = TempDir::Make("qz-archive-export-*");
  if (!dir) return app.renderTechnicalError(res, app.session(), dir.error());
  // The folder has to outlive this function, because the file is sent after it returns. A shared
  // pointer also lets the callback that holds it be copied, as std::function requires.
  auto folder = std::make_shared<TempDir>(std::move(*dir));
  const std::string path = (PathOf(folder->Path()) / PathOf(base + ".db")).string();
  if (auto n = app.Store->ExportRange(range->From, range->To, path); !n) {
    return app.renderTechnicalError(res, app.session(), n.error());
  }
  auto file = std::make_shared<std::ifstream>(PathOf(path), std::ios::binary);
  std::error_code ec;
  // The size is announced before the first byte is sent, so a file that cannot be measured is
  // treated like one that cannot be opened.
  const auto size = std::filesystem::file_size(PathOf(path), ec);
  if (!*file || ec) return app.renderTechnicalError(res, app.session(), Error("open " + path + " failed"));
  res.status = 200;
  res.set_header("Content-Disposition", "attachment; filename=" + base + ".db");
  Logger* log = app.Log;
  // The file is sent in pieces as the client takes them; the folder goes
  // when the answer is done, whether or not it was sent whole.
  res.set_content_provider(
      size, "application/vnd.sqlite3",
      [file, log](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // At most 64 KiB go out per call, and the server calls again with the next offset until
        // the size is reached. A file of 150000 bytes takes three calls: 65536, 65536 and 18928
        // bytes.
        std::array<char, 64 * 1024> buffer{};
        // The offset comes from the server and need not start at zero, for instance when a client
        // asks for part of the file, so the position is set on each call.
        file->seekg(static_cast<std::streamoff>(offset));
        file->read(buffer.data(), static_cast<std::streamsize>(std::min(length, buffer.size())));
        const auto got = static_cast<std::size_t>(file->gcount());
        // Reading nothing before the announced size is reached would repeat without end, so it
        // ends the transfer just as a failed write does.
        if (got == 0 || !sink.write(buffer.data(), got)) {
          if (log) log->Error("streaming archive download", {{"err", "file read or client write failed"}});
          return false;
        }
        return true;
      },
      [folder, file](bool) { file->close(); });
}

// The POST steps that share checks: CSRF first, then a valid range.
template <class Step>
void onRange(const App& app, const Request& req, Response& res, Step step) {
  // The step runs before this function returns, so the callers' lambdas may capture by reference.
  // It is not called at all when a check fails.
  const Session session = app.session();
  // Readability is tested first because the token is itself read from the form.
  if (!req.FormReadable() || !requireCSRF(&session, req)) return Text(res, 400, "bad request");
  ArchivePage page(app, res);
  const auto range = RangeOf(req);
  // The form came from the archive page, so a bad range shows that page again with a message,
  // where the download and the preview answer with a plain 400.
  if (!range) return page.Render("Ungültiger Zeitraum.");
  step(page, *range);
}

void logRemoval(const App& app, const char* what, const Range& r, std::int64_t entries, std::int64_t meters = -1) {
  if (!app.Log) return;
  // Minus one stands for "no meter count given"; a count of zero is still logged.
  if (meters < 0) {
    app.Log->Info(what, {{"from", r.From.String()}, {"to", r.To.String()}, {"entries", std::to_string(entries)}});
  } else {
    app.Log->Info(what, {{"from", r.From.String()}, {"to", r.To.String()}, {"entries", std::to_string(entries)},
                         {"meters", std::to_string(meters)}});
  }
}

// Deletes at once, within the request, and shows the page with fresh figures, as Render reads the
// statistics after the deletion.
void handleDelete(const App& app, const Request& req, Response& res) {
  onRange(app, req, res, [&](ArchivePage& page, const Range& r) {
    const auto n = app.Store->DeleteRange(r.From, r.To);
    if (!n) return page.TechnicalError(n.error());
    logRemoval(app, "archive range deleted", r, *n);
    page.Render("", fmt::format("{} Einträge gelöscht ({} bis {}).", *n, formatDay(r.From.String()),
                                formatDay(r.To.String())));
  });
}

void handleCompress(const App& app, const Request& req, Response& res) {
  onRange(app, req, res, [&](ArchivePage& page, const Range& r) {
    const auto n = app.Store->CompressRange(r.From, r.To, kCompressLookbackDays);
    // Logged before the error is looked at, because the result carries a count beside the error
    // and months finished before a failure stay compressed.
    logRemoval(app, "archive range compressed", r, n.Count);
    if (n.Err) return page.TechnicalError(*n.Err);
    page.Render("", fmt::format("{} Einträge komprimiert (nur vollständige Monate zwischen {} und {} berücksichtigt).",
                                n.Count, formatDay(r.From.String()), formatDay(r.To.String())));
  });
}

// Compressing as work of its own, month by month: a stop keeps the months
// done and leaves the others as they were.
void handleCompressStart(const App& app, const Request& req, Response& res) {
  // Without a work runner the compression runs inside the request. The form has not been checked
  // yet at this point; handleCompress does that itself.
  if (app.Work == nullptr) return handleCompress(app, req, res);
  onRange(app, req, res, [&](ArchivePage&, const Range& r) {
    // Formatted here and captured as text, so the title and the closing message name the range in
    // the same way.
    const std::string from = formatDay(r.From.String()), to = formatDay(r.To.String());
    const std::string house = "/house/" + PathEscape(app.Vault->ID());
    auto work = std::make_shared<Work>(fmt::format("Archiv komprimieren: {} bis {}", from, to), "Monaten",
                                       house + "/archive", "Zurück zum Archiv", app.now());
    work->SetStopHint("Anhalten beendet das Komprimieren nach dem Monat, der gerade läuft: die fertigen Monate "
                      "bleiben komprimiert, die übrigen unverändert.");
    // The work runs on after the request, so what it needs is captured by value: the shared
    // pointer keeps the house and its store alive, and the app itself is not touched from inside
    // the work.
    const std::shared_ptr<house::House> vault = app.Vault;
    Logger* log = app.Log;
    const std::function<Instant()> clock = app.Now;
    // The name given here is also the last part of the address redirected to below, so the two
    // must be changed together.
    app.Work->Start(vault->ID(), "komprimieren", work, [vault, log, clock, r, from, to](Work& w) {
      const archive::Store::Watch watch = WatchOf(w);
      const auto n = vault->Store().CompressRange(r.From, r.To, kCompressLookbackDays, watch);
      if (log) {
        log->Info("archive range compressed",
                  {{"from", r.From.String()}, {"to", r.To.String()}, {"entries", std::to_string(n.Count)}});
      }
      // Read once the compression has returned, so the work carries its real end time. The copied
      // clock may be empty, in which case the system time is used.
      const Instant at = clock ? clock() : SystemNow();
      // A stop arrives as an error too, so it is sorted out before the general case; otherwise the
      // user would see a failure and not learn how much was done.
      if (n.Err && n.Err->Is(ErrCancelled)) {
        return w.Finish("", fmt::format("Angehalten: {} Einträge in den fertigen Monaten komprimiert; die übrigen "
                                        "Monate sind unverändert.",
                                        n.Count),
                        at);
      }
      if (n.Err) return w.Finish("", n.Err->Text(), at);
      w.Finish(fmt::format("{} Einträge komprimiert (nur vollständige Monate zwischen {} und {} berücksichtigt).",
                           n.Count, from, to),
               "", at);
    });
    Redirect(req, res, house + "/arbeit/komprimieren");
  });
}

// Takes the number of each meter in the master data without looking at dates, so a meter that was
// active at some other time still counts as known and keeps its entries.
std::vector<std::string> KnownNumbers(const masterdata::MasterData& md) {
  std::vector<std::string> numbers;
  for (const auto& m : md.Meters) numbers.push_back(m.Number);
  return numbers;
}

// Shared by the direct and the background purge, so both report in the same words. An empty list
// gets its own sentence and does not read as zero entries from zero meters.
std::string purgedText(const std::vector<archive::PurgedMeter>& purged, std::int64_t entries, const std::string& from,
                       const std::string& to) {
  if (purged.empty()) {
    return fmt::format("Nichts zu bereinigen: Alle Einträge von {} bis {} gehören zu Zählern aus den Stammdaten.", from,
                       to);
  }
  return fmt::format("{} Einträge von {} Zählern entfernt, die nicht in den Stammdaten stehen ({} bis {}).", entries,
                     purged.size(), from, to);
}

void handlePurge(const App& app, const Request& req, Response& res) {
  onRange(app, req, res, [&](ArchivePage& page, const Range& r) {
    // The store is told which meters to keep, not which to remove. An entry is therefore judged by
    // the master data as it stands now.
    const auto purged = app.Store->PurgeUnknownMeters(r.From, r.To, KnownNumbers(app.Vault->Get()));
    if (!purged) return page.TechnicalError(purged.error());
    std::int64_t entries = 0;
    // The store reports per meter: two meters with 30 and 12 entries give "42 Einträge von 2
    // Zählern".
    for (const auto& p : *purged) entries += p.Entries;
    logRemoval(app, "unknown meters purged", r, entries, static_cast<std::int64_t>(purged->size()));
    page.Render("", purgedText(*purged, entries, formatDay(r.From.String()), formatDay(r.To.String())));
  });
}

// Purging as work of its own, counted in meters; a stop removes nothing.
void handlePurgeStart(const App& app, const Request& req, Response& res) {
  // As with compressing, the direct variant takes over when there is no work runner, and it makes
  // its own form checks.
  if (app.Work == nullptr) return handlePurge(app, req, res);
  onRange(app, req, res, [&](ArchivePage&, const Range& r) {
    const std::string from = formatDay(r.From.String()), to = formatDay(r.To.String());
    const std::string house = "/house/" + PathEscape(app.Vault->ID());
    auto work = std::make_shared<Work>(fmt::format("Archiv bereinigen: {} bis {}", from, to), "Zählern",
                                       house + "/archive", "Zurück zum Archiv", app.now());
    work->SetStopHint("Anhalten verwirft das ganze Bereinigen: es wird nichts entfernt, das Archiv bleibt, wie es war.");
    const std::shared_ptr<house::House> vault = app.Vault;
    Logger* log = app.Log;
    const std::function<Instant()> clock = app.Now;
    app.Work->Start(vault->ID(), "bereinigen", work, [vault, log, clock, r, from, to](Work& w) {
      // The known numbers are read when the work runs, not when it was requested, so a meter added
      // to the master data in between is kept.
      const auto purged = vault->Store().PurgeUnknownMeters(r.From, r.To, KnownNumbers(vault->Get()), WatchOf(w));
      const Instant at = clock ? clock() : SystemNow();
      // Handled before other errors, as a stop is the user's wish. Neither branch writes the purge
      // log line, which is kept for entries really removed.
      if (!purged && purged.error().Is(ErrCancelled)) {
        return w.Finish("", "Angehalten: es wurde nichts entfernt; das Archiv ist, wie es war.", at);
      }
      if (!purged) return w.Finish("", purged.error().Text(), at);
      std::int64_t entries = 0;
      for (const auto& p : *purged) entries += p.Entries;
      if (log) {
        log->Info("unknown meters purged", {{"from", r.From.String()}, {"to", r.To.String()},
                                            {"entries", std::to_string(entries)},
                                            {"meters", std::to_string(purged->size())}});
      }
      w.Finish(purgedText(*purged, entries, from, to), "", at);
    });
    Redirect(req, res, house + "/arbeit/bereinigen");
  });
}

// What the removing steps would remove, for the confirmation.
void handlePreview(const App& app, const Request& req, Response& res) {
  const auto range = RangeOf(req);
  if (!range) return Text(res, 400, "ungültiger Zeitraum");
  const std::string action = req.Query("action");
  // Checked before the archive is read. From here on the action is one of three, so exactly one of
  // the counts below fills c.
  if (action != "delete" && action != "compress" && action != "purge") return Text(res, 400, "unbekannter Schritt");
  // The counts are worked out from the keys alone, so no entry is changed and the telegrams
  // themselves are not asked for.
  const auto keys = app.Store->Keys(range->From, range->To);
  if (!keys) return Text(res, 500, "Archiv nicht lesbar.");
  archive::RemovalCounts c;
  if (action == "delete") c = archive::countAll(*keys);
  // Takes the same lookback as the real compression, and the purge count the same list of known
  // numbers, so that the confirmation matches what the step then does. A change to one side has to
  // reach the other.
  if (action == "compress") c = archive::countCompressed(*keys, range->From, range->To, kCompressLookbackDays);
  if (action == "purge") c = archive::countUnknown(*keys, KnownNumbers(app.Vault->Get()));
  res.status = 200;
  // Doubled braces are fmt's way of writing one brace. The result looks like
  // {"entries":42,"meters":2,"days":14}.
  res.set_content(fmt::format("{{\"entries\":{},\"meters\":{},\"days\":{}}}", c.Entries, c.Meters, c.Days),
                  "application/json");
}

// Gives 23:55 local time on the day, the receive time of an entry that had none. The day's text is
// cut at fixed places, year first: "2024-03-05" yields 2024, 3 and 5, so it depends on that form
// of String.
Instant FiveToMidnight(const Day& day) {
  const auto& t = day.String();
  const cctz::civil_second at(std::stoi(t.substr(0, 4)), std::stoi(t.substr(5, 2)), std::stoi(t.substr(8, 2)), 23, 55, 0);
  return std::chrono::time_point_cast<std::chrono::microseconds>(cctz::convert(at, telegram::Local()));
}

// Replaces or creates one day's value by rebuilding an archived telegram. The template is the
// day's own entry or, failing that, the one from the nearest day that has any; a meter without a
// single telegram cannot be corrected.
void handleCorrect(const App& app, const Request& req, Response& res) {
  const Session session = app.session();
  if (!req.FormReadable() || !requireCSRF(&session, req)) return Text(res, 400, "bad request");
  ArchivePage page(app, res);
  const auto day = telegram::ParseDay(req.FormValue("day"));
  if (!day) return page.Render("Ungültiger Tag.");
  const std::string number = Trim(req.FormValue("meter"));
  const auto md = app.Vault->Get();
  // The meter is looked up for the day being corrected, not for today, since its key is needed for
  // that day's telegram.
  const auto meter = md.MeterByNumber(number, *day);
  if (!meter) return page.Render(fmt::format("Kein Zähler {} an diesem Tag in den Stammdaten aktiv.", number));
  // The kind belongs to the meter point, not the meter. It decides how the typed value is read,
  // and keeps its default if no point matches.
  masterdata::Kind kind{};
  for (const auto& p : md.MeterPoints) {
    if (p.ID == meter->MeterPointID) kind = p.Kind;
  }
  const std::string valueText = req.FormValue("value");
  const auto [value, message] = parseReadingValue(kind, "Zählerstand", valueText);
  // Blank input is tested separately, because the parser need not report it as a mistake, and a
  // correction without a value makes no sense.
  if (!message.empty() || Trim(valueText).empty()) return page.Render("Ungültiger Zählerstand: " + message);
  auto onDay = app.Store->Get(number, *day);
  if (!onDay) return page.TechnicalError(onDay.error());
  std::optional<archive::Entry> templ = *onDay;
  // With nothing stored on 5 March and the nearest entry on 3 March, the telegram of 3 March
  // becomes the template for the new entry of 5 March.
  if (!templ) {
    const auto nearest = app.Store->NearestDay(number, *day);
    if (!nearest) return page.TechnicalError(nearest.error());
    // The lookup can succeed and still find no day, which leaves the template empty for the check
    // below.
    if (*nearest) {
      auto entry = app.Store->Get(number, **nearest);
      if (!entry) return page.TechnicalError(entry.error());
      templ = *entry;
    }
  }
  if (!templ) {
    return page.Render(fmt::format(
        "Für Zähler {} ist kein einziges Telegramm archiviert — es gibt keine Vorlage für eine Korrektur.", number));
  }
  const auto built = correction::Build(*templ, meter->AESKey, value);
  if (!built) return page.Render("Korrektur fehlgeschlagen: " + built.error().Text());
  // Asked of the day's own entry and not of the template, which is filled in both cases by now.
  const bool replaced = onDay->has_value();
  // An existing entry keeps its receive time, a new one gets 23:55. The fixed signal value marks
  // the entry as corrected; the page is given the same number as CorrectionRSSI.
  const archive::Entry entry{number, *day, replaced ? templ->ReceivedAt : FiveToMidnight(*day), correction::RSSI,
                             built->Hex};
  if (auto st = app.Store->Correct(entry); !st) return page.TechnicalError(st.error());
  if (app.Log) {
    app.Log->Info("archive value corrected", {{"meter", number}, {"day", day->String()},
                                              {"value", std::to_string(value)}, {"replaced", replaced ? "1" : "0"}});
  }
  const std::string dayText = formatDay(day->String());
  // The old value is shown only here. For a new entry it would be the reading of another day, so
  // the message names the template's day instead.
  if (replaced) {
    return page.Render("", fmt::format("Zähler {}, Tag {}: {} → {} korrigiert.", number, dayText, built->OldValue, value));
  }
  page.Render("", fmt::format("Zähler {}, Tag {}: neu angelegt mit Wert {} (Vorlage vom {}).", number, dayText, value,
                              formatDay(templ->Day.String())));
}

// Turns the import's result into what the template reads. Conflicts with a stored entry are told
// apart from other errors, and the counts are passed as text.
json ReportView(const archive::MigrationReport& report) {
  json issues = json::array();
  for (const auto& issue : report.Issues) {
    issues.push_back({{"Context", issue.File}, {"Conflict", issue.Err.Is(archive::ErrConflict)}});
  }
  return {{"EntriesInserted", std::to_string(report.EntriesInserted)},
          {"EntriesUnchanged", std::to_string(report.EntriesUnchanged)},
          {"IssueCount", std::to_string(report.Issues.size())},
          {"HasIssues", !report.Issues.empty()},
          {"Issues", issues}};
}

void handleImport(const App& app, const Request& req, Response& res) {
  const Session session = app.session();
  if (!req.FormReadable() || !requireCSRF(&session, req)) return Text(res, 400, "bad request");
  ArchivePage page(app, res);
  const FormFile* file = req.File("file");
  // Browsers send a file field with an empty name when nothing was chosen, so the field being
  // present is not enough.
  if (file == nullptr || file->FileName.empty()) return page.Render(kNoFile);
  if (file->SpoolError) return page.TechnicalError(Error("receiving the upload: " + *file->SpoolError));
  // Declared outside the block below, so that the temporary folder lasts until the import has read
  // the file.
  std::optional<TempDir> heldHere;
  // A path means the upload is already on disk and can be read where it lies; an empty one means
  // its content is in memory.
  std::string path = file->Path;
  if (path.empty()) {  // a form read whole into memory
    auto dir = TempDir::Make("qz-archive-import-*");
    if (!dir) return page.TechnicalError(dir.error());
    heldHere.emplace(std::move(*dir));
    // The name is fixed, so the client's file name does not become part of a path; it is used for
    // the log alone.
    path = (PathOf(heldHere->Path()) / "upload.db").string();
    if (auto st = WriteFileAtomic(path, file->Content); !st) return page.TechnicalError(st.error());
  }
  const auto report = archive::ImportFile(*app.Store, path);
  if (!report) {
    if (app.Log) app.Log->Info("archive import refused", {{"file", file->FileName}, {"err", report.error().Text()}});
    // The user gets one general message, while the actual reason goes to the log.
    return page.Render(kImportFailed);
  }
  if (app.Log) {
    app.Log->Info("archive file imported", {{"file", file->FileName},
                                            {"inserted", std::to_string(report->EntriesInserted)},
                                            {"unchanged", std::to_string(report->EntriesUnchanged)},
                                            {"issues", std::to_string(report->Issues.size())}});
  }
  // The flash stays empty because the report carries the figures.
  page.Render("", "", std::nullopt, ReportView(*report));
}

// The import as work of its own: the upload is kept in a folder of the
// work's own until it ends, and the page shows how many telegrams are in.
// Stopped, nothing of the file is kept.
void handleImportStart(const App& app, const Request& req, Response& res) {
  const Session session = app.session();
  if (!req.FormReadable() || !requireCSRF(&session, req)) return Text(res, 400, "bad request");
  ArchivePage page(app, res);
  const FormFile* file = req.File("file");
  if (file == nullptr || file->FileName.empty()) return page.Render(kNoFile);
  if (file->SpoolError) return page.TechnicalError(Error("receiving the upload: " + *file->SpoolError));
  // Comes after the checks, which handleImport repeats, so both ways refuse the same input.
  if (app.Work == nullptr) return handleImport(app, req, res);
  auto dir = TempDir::Make("qz-archive-import-*");
  if (!dir) return page.TechnicalError(dir.error());
  const std::string path = (PathOf(dir->Path()) / "upload.db").string();
  // An upload on disk is copied and one in memory is written out, because the request's own file
  // cannot be counted on once the answer is sent.
  if (!file->Path.empty()) {
    std::error_code ec;
    std::filesystem::copy_file(PathOf(file->Path), PathOf(path), ec);
    if (ec) return page.TechnicalError(Error("keeping the upload: " + ec.message()));
  } else if (auto st = WriteFileAtomic(path, file->Content); !st) {
    return page.TechnicalError(st.error());
  }
  const std::string house = "/house/" + PathEscape(app.Vault->ID());
  auto work = std::make_shared<Work>("Archiv einlesen: " + file->FileName, "Telegrammen", house + "/archive",
                                     "Zurück zum Archiv", app.now());
  work->SetStopHint("Anhalten verwirft das ganze Einlesen: aus der Datei wird nichts übernommen, das Archiv bleibt, "
                    "wie es war.");
  // The folder is shared with the work's lambda. Its path is used as text, so without this capture
  // the folder would go when the handler returns and take the upload with it.
  auto held = std::make_shared<TempDir>(std::move(*dir));
  const std::shared_ptr<house::House> vault = app.Vault;
  Logger* log = app.Log;
  // The page's app may go with its house before the work ends: its clock is copied.
  const std::function<Instant()> clock = app.Now;
  // Wraps the choice between copied clock and system time, as the work asks for its end time in
  // two places.
  const std::function<Instant()> now = [clock] { return clock ? clock() : SystemNow(); };
  // Copied because the file belongs to the request, which is over before the work may be.
  const std::string name = file->FileName;
  app.Work->Start(vault->ID(), "einlesen", work, [vault, held, path, log, now, name](Work& w) {
    const archive::Store::Watch watch = WatchOf(w);
    const auto report = archive::ImportFile(vault->Store(), path, watch);
    if (!report) {
      if (log) log->Info("archive import refused", {{"file", name}, {"err", report.error().Text()}});
      // A stop and an unusable file both arrive as errors and share one log line; the page tells
      // them apart.
      const bool stopped = report.error().Is(ErrCancelled);
      return w.Finish("", stopped ? "Angehalten: aus der Datei ist nichts übernommen." : kImportFailed, now());
    }
    if (log) {
      log->Info("archive file imported", {{"file", name},
                                          {"inserted", std::to_string(report->EntriesInserted)},
                                          {"unchanged", std::to_string(report->EntriesUnchanged)},
                                          {"issues", std::to_string(report->Issues.size())}});
    }
    // One line for each issue, listed below the result. Issues do not make the import a failure:
    // with 3 new, 10 known and 2 issues the message counts all three, and the work still finishes
    // with a success text.
    std::vector<std::string> details;
    for (const auto& issue : report->Issues) {
      details.push_back(issue.File + ": " +
                        (issue.Err.Is(archive::ErrConflict) ? "weicht vom vorhandenen Eintrag ab" : "Fehler beim Import"));
    }
    std::string ok = fmt::format("Eingelesen: {} neu eingefügt, {} bereits vorhanden.", report->EntriesInserted,
                                 report->EntriesUnchanged);
    if (!details.empty()) ok += fmt::format(" {} Konflikt(e), siehe unten.", details.size());
    w.Finish(ok, "", now(), std::move(details));
  });
  Redirect(req, res, house + "/arbeit/einlesen");
}

}  // namespace

void mountArchive(App& app) {
  // The handlers keep this reference for as long as the routes exist, so the app must stay where
  // it is in memory.
  const App& a = app;
  auto& r = app.Routes();
  // Paths are registered under /operator, since App::Serve has already replaced the outer prefix
  // by the time the routes are searched.
  r.Handle("GET /operator/archive", [&a](Request& q, Response& s) { handlePage(a, q, s); });
  r.Handle("GET /operator/archive/download", [&a](Request& q, Response& s) { handleDownload(a, q, s); });
  // The GET routes change nothing in the archive and need no token; the POST handlers check it
  // before they act.
  r.Handle("GET /operator/archive/preview", [&a](Request& q, Response& s) { handlePreview(a, q, s); });
  r.Handle("POST /operator/archive/delete", [&a](Request& q, Response& s) { handleDelete(a, q, s); });
  r.Handle("POST /operator/archive/compress", [&a](Request& q, Response& s) { handleCompress(a, q, s); });
  // The start routes hand the job to the work runner and redirect to its progress page, while the
  // plain ones answer when the job is done.
  r.Handle("POST /operator/archive/compress/start", [&a](Request& q, Response& s) { handleCompressStart(a, q, s); });
  r.Handle("POST /operator/archive/purge", [&a](Request& q, Response& s) { handlePurge(a, q, s); });
  r.Handle("POST /operator/archive/purge/start", [&a](Request& q, Response& s) { handlePurgeStart(a, q, s); });
  r.Handle("POST /operator/archive/correct", [&a](Request& q, Response& s) { handleCorrect(a, q, s); });
  r.Handle("POST /operator/archive/import", [&a](Request& q, Response& s) { handleImport(a, q, s); });
  r.Handle("POST /operator/archive/import/start", [&a](Request& q, Response& s) { handleImportStart(a, q, s); });
}

}  // namespace orvanta::web
