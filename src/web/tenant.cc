// Providing the tenants' pages to the mailbox, the local preview of a
// tenant's page, and the access letters.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "orvanta/billing/readings.h"
#include "orvanta/billing/series.h"
#include "orvanta/common/background.h"
#include "orvanta/common/memory.h"
#include "orvanta/common/rfc3339.h"
#include "orvanta/common/strings.h"
#include "orvanta/heatcost/sent.h"
#include "orvanta/masterdata/forms.h"
#include "orvanta/qr/qr.h"
#include "orvanta/report/report.h"
#include "orvanta/tenantpage/keys.h"
#include "orvanta/tenantpage/page.h"
#include "orvanta/web/month.h"
#include "orvanta/web/provide.h"
#include "orvanta/web/server.h"

namespace orvanta::web {
namespace {

// How long one providing run may wait in all where the mailbox asks it to
// come back later: a few bursts' worth, not a stuck run.
constexpr std::chrono::seconds kProvideWaitBudget{180};

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Runs `work` on `count` threads of their own, which give way to the web
// server's: pages viewed meanwhile stay quick, and the providing takes the
// time left over.
void onBackgroundThreads(std::size_t count, const std::function<void()>& work, bool lowered = true) {
  std::vector<std::jthread> pool;
  for (std::size_t t = 0; t < count; ++t) {
    pool.emplace_back([&work, lowered] {
      if (lowered) YieldToForeground();
      work();
    });
  }
}

// The building averages of every month and kind the pages show, worked out
// once for all of them, each thread through its own cache, and gathered in
// `shared` with the month ends they were read from. An average that fails
// is kept as its failure, for the page that asks for it.
void averagesForPages(archive::Store& store, const masterdata::MasterData& md,
                      const std::vector<const masterdata::Access*>& accesses, const std::string& month,
                      std::size_t threads, billing::Cache& shared, bool lowered) {
  std::set<std::string> months;
  for (const masterdata::Access* a : accesses) {
    for (std::string& m : tenantpage::Months(*a, month)) months.insert(std::move(m));
  }
  std::set<int> kinds;
  for (const masterdata::MeterPoint& p : md.MeterPoints) kinds.insert(p.Kind.Value);
  std::vector<std::pair<int, telegram::Day>> tasks;
  for (const std::string& m : months) {
    const auto first = telegram::ParseDay(m + "-01");
    if (!first) continue;
    for (int kind : kinds) tasks.emplace_back(kind, *first);
  }
  (void)shared.Index(md);
  std::atomic<std::size_t> next = 0;
  std::mutex mu;
  onBackgroundThreads(std::min(threads, tasks.size()), [&] {
    billing::Cache cache(store);
    for (std::size_t i = next++; i < tasks.size(); i = next++) {
      (void)billing::BuildingComparisonForMonth(cache, md, masterdata::Kind{tasks[i].first}, tasks[i].second,
                                                kLookbackDays);
      // The month's rows are not asked for again; its month ends are kept.
      cache.ReleaseRows();
    }
    std::lock_guard lock(mu);
    shared.Adopt(cache);
  }, lowered);
}

// The pages of these accesses, each made, sealed and uploaded on one of a
// few threads: rendering is most of the work and each page stands alone,
// and an upload waits on the network. Each page is evaluated through a
// cache of its own that starts with the averages all pages share and the
// month ends read for them of its unit, so that memory holds the rows of a
// few dwellings at a time. After a failure no further page is begun; the
// identifiers of the pages uploaded, in the accesses' order, and the first
// failure.
struct Uploaded {
  std::vector<std::string> Pages;
  std::optional<Error> Failed;
};

Uploaded makeAndUpload(archive::Store& store, const masterdata::MasterData& md,
                       const std::vector<const masterdata::Access*>& accesses,
                       const std::vector<std::vector<tenantpage::Statement>>& statements, const std::string& secret,
                       const mailbox::Keys& keys, const mailbox::Client& box, const std::string& month, Instant at,
                       const std::function<bool()>& cancelled, const std::function<void()>& onPage, bool lowered) {
  const std::size_t cores = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  const std::size_t threads = std::min(accesses.size(), cores);
  billing::Cache shared(store);
  averagesForPages(store, md, accesses, month, threads, shared, lowered);
  // Work a person watches runs twice as many page threads as cores: while
  // one waits for its upload, another renders. An automatic round keeps to
  // one per core, so that a person clicking meanwhile is not crowded out.
  const std::size_t pageThreads = std::min(accesses.size(), lowered ? cores : 2 * cores);
  std::vector<std::optional<std::string>> done(accesses.size());
  std::atomic<std::size_t> next = 0;
  std::atomic<bool> stop = false;
  std::mutex mu;
  std::optional<Error> failed;
  onBackgroundThreads(pageThreads, [&] {
    for (std::size_t i = next++; i < accesses.size() && !stop; i = next++) {
      billing::Cache cache(store);
      cache.Adopt(shared, &accesses[i]->UnitID);
      const auto page = tenantpage::Derive(secret, accesses[i]->Token);
      auto html = cancelled()
                      ? Result<std::string>(std::unexpected(ErrCancelled))
                      : tenantpage::Render({billing::Source(cache), &md, *accesses[i], month, kLookbackDays, at,
                                            statements[i]});
      Result<Bytes> sealed = html ? page.Seal(keys.IDHex(), *html) : std::unexpected(html.error());
      Status put = sealed ? box.PutPage(keys, page.Page, *sealed) : std::unexpected(sealed.error());
      if (!put) {
        std::lock_guard lock(mu);
        if (!failed) failed = put.error();
        stop = true;
        return;
      }
      done[i] = page.Page;
      onPage();
    }
  }, lowered);
  // Each page's cache and page are gone; their memory goes back at once.
  ReturnFreeMemory();
  Uploaded out;
  for (auto& id : done) {
    if (id) out.Pages.push_back(std::move(*id));
  }
  out.Failed = std::move(failed);
  return out;
}

// The statements a tenant's page carries: of each period the version
// published last, while the tenant may still object to it.
struct Statements {
  std::vector<heatcost::SentStatement> Latest;
  std::vector<heatcost::Delivery> Deliveries;

  std::vector<const heatcost::SentStatement*> For(const std::string& token, const telegram::Day& today) const {
    std::vector<const heatcost::SentStatement*> out;
    for (const auto& s : Latest) {
      if (heatcost::StatementStillShown(s, Deliveries, token, today)) out.push_back(&s);
    }
    return out;
  }
};

Result<Statements> loadStatements(const std::string& houseDir) {
  auto sent = heatcost::LoadSent(houseDir);
  if (!sent) return std::unexpected(sent.error());
  auto deliveries = heatcost::LoadDeliveries(houseDir);
  if (!deliveries) return std::unexpected(deliveries.error());
  return Statements{heatcost::LatestSent(*sent), std::move(*deliveries)};
}

std::string statementTitle(const billing::BillingPeriod& p) {
  const std::string& from = p.From.String();
  if (from.substr(5) == "01-01" && p.To.String() == from.substr(0, 4) + "-12-31") {
    return "Heizkostenabrechnung " + from.substr(0, 4);
  }
  return "Heizkostenabrechnung " + GermanDay(from) + " bis " + GermanDay(p.To.String());
}

// The sections of a tenant's page: the sheet of each statement for this access.
std::vector<tenantpage::Statement> sectionsFor(const std::vector<const heatcost::SentStatement*>& statements,
                                               const std::string& token) {
  std::vector<tenantpage::Statement> out;
  for (const heatcost::SentStatement* s : statements) {
    for (const heatcost::SentSheet& sheet : s->Sheets) {
      if (std::find(sheet.Tokens.begin(), sheet.Tokens.end(), token) == sheet.Tokens.end()) continue;
      out.push_back({statementTitle(s->Period), GermanDay(s->PublishedAt.substr(0, 10)), s->Correction(), sheet.Html});
    }
  }
  return out;
}

// The statements that reached the mailbox on a tenant's page, recorded
// with the time of the run; a failure to record is logged, the pages stand.
void recordDeliveries(Logger* log, const house::House& h, const std::string& secret,
                              const std::vector<const masterdata::Access*>& accesses,
                              const std::vector<std::vector<const heatcost::SentStatement*>>& shown,
                              const std::vector<std::string>& provided, Instant at) {
  std::vector<heatcost::Delivery> delivered;
  const std::string when = FormatRFC3339(at, telegram::Local());
  for (std::size_t i = 0; i < accesses.size(); ++i) {
    if (shown[i].empty() || !contains(provided, tenantpage::Derive(secret, accesses[i]->Token).Page)) continue;
    for (const heatcost::SentStatement* s : shown[i]) delivered.push_back({s->Period, s->Version, accesses[i]->Token, when});
  }
  if (delivered.empty()) return;
  if (auto st = heatcost::RecordDeliveries(h.Dir(), delivered); !st && log != nullptr) {
    log->Error("recording the statements provided", {{"house", h.ID()}, {"err", st.error().Text()}});
  }
}

}  // namespace

bool wanted(const masterdata::Access& a, const std::string& month, const telegram::Day& today) {
  if (a.Start.String() > month + "-31") return false;
  if (a.End && !a.End->Empty()) {
    const auto& e = a.End->String();
    // Calendar months as the clock counts them: 31 December + 2 months is 3 March.
    const cctz::civil_day moved(std::stoi(e.substr(0, 4)), std::stoi(e.substr(5, 2)) + 2, std::stoi(e.substr(8, 2)));
    if (fmt::format("{:04d}-{:02d}-{:02d}", moved.year(), moved.month(), moved.day()) < today.String()) return false;
  }
  return true;
}

// Deletes the pages of `ids` that `provided` does not hold; a page the
// mailbox no longer has counts as deleted. The ones deleted.
std::vector<std::string> deleteUnused(const mailbox::Client& box, const mailbox::Keys& keys,
                                      const std::vector<std::string>& ids, const std::vector<std::string>& provided) {
  std::vector<std::string> deleted;
  for (const auto& id : ids) {
    if (contains(provided, id)) continue;
    const Status gone = box.DeletePage(keys, id);
    if (gone || mailbox::IsNotFound(gone.error())) deleted.push_back(id);
  }
  return deleted;
}

// The pages the mailbox holds after a run: those it uploaded first, then
// those of the list as it stands now that it did not delete.
std::vector<std::string> mergedIDs(const std::vector<std::string>& current, const std::vector<std::string>& provided,
                                   const std::vector<std::string>& deleted) {
  std::vector<std::string> ids = provided;
  for (const auto& id : current) {
    if (!contains(ids, id) && !contains(deleted, id)) ids.push_back(id);
  }
  return ids;
}

Server::Provided Server::provide(const HousePtr& h, const std::string& month, Work* work, bool lowered) {
  if (month > lastMonth(now())) return {0, 0, Error("Bereitstellen geht erst, wenn der Monat vorbei ist.")};
  // Two runs at once would upload the same pages with different months,
  // and the one ending last would forget the pages only the other made.
  auto busy = markBusy(providing_, h->ID());
  if (!busy) {
    return {0, 0, Error("Die Mieterseiten dieses Hauses werden gerade bereitgestellt. Bitte warten, bis das fertig "
                        "ist, und die Seite dann neu laden.")};
  }
  const house::Config cfg = h->Config();
  if (cfg.Devices.empty()) return {0, 0, Error("Nicht bereitgestellt: kein Gerät")};
  const masterdata::MasterData md = h->Get();
  // A factor no save lets through (a file written by hand) would put a
  // wrong figure before the tenants.
  if (const auto problems = masterdata::FactorProblems(md); !problems.empty()) {
    return {0, 0, Error("Nicht bereitgestellt: " + problems.front() + ". Bitte in den Stammdaten berichtigen.")};
  }
  const mailbox::Keys keys = h->DeviceKeys(0);
  const Instant at = now();
  const telegram::Day today = telegram::DayOf(at);

  auto statements = loadStatements(h->Dir());
  if (!statements) return {0, 0, Error::Wrap("Nicht bereitgestellt", statements.error())};
  // A tenant who moved out keeps a page while a statement is shown on it.
  std::vector<const masterdata::Access*> accesses;
  std::vector<std::vector<const heatcost::SentStatement*>> shown;
  std::vector<std::vector<tenantpage::Statement>> sections;
  for (const auto& access : md.Accesses) {
    auto own = statements->For(access.Token, today);
    if (!wanted(access, month, today) && own.empty()) continue;
    accesses.push_back(&access);
    sections.push_back(sectionsFor(own, access.Token));
    shown.push_back(std::move(own));
  }
  // A run outpacing the service's rate waits as it is asked to, within bounds.
  const mailbox::Client box = Mailbox->ForRun(kProvideWaitBudget);
  if (work != nullptr) work->SetTotal(static_cast<int>(accesses.size()));
  const std::stop_token ending = stop_.get_token();
  Uploaded uploaded = makeAndUpload(
      h->Store(), md, accesses, sections, cfg.Secret(), keys, box, month, at,
      [&] { return ending.stop_requested() || (work != nullptr && work->StopRequested()); },
      [&] {
        if (work != nullptr) work->Advance();
      },
      lowered);
  const std::vector<std::string>& provided = uploaded.Pages;
  recordDeliveries(Log, *h, cfg.Secret(), accesses, shown, provided, at);
  if (uploaded.Failed) {
    // What was uploaded is recorded, so that the next run replaces or deletes it.
    (void)h->Update([&](house::Config& c) { c.Pages.IDs = mergedIDs(c.Pages.IDs, provided, {}); });
    if (work != nullptr && work->StopRequested() && uploaded.Failed->Is(ErrCancelled)) {
      return {static_cast<int>(provided.size()), 0,
              Error(fmt::format("Angehalten: {} von {} Mieterseiten sind in der Mailbox und vermerkt; die übrigen "
                                "wurden nicht begonnen.",
                                provided.size(), accesses.size()))};
    }
    return {0, 0, Error::Wrap("Nicht bereitgestellt", *uploaded.Failed)};
  }
  const std::vector<std::string> deleted = deleteUnused(box, keys, cfg.Pages.IDs, provided);
  const int gone = static_cast<int>(deleted.size());
  if (provided.empty()) {
    (void)h->Update([&](house::Config& c) { c.Pages.IDs = mergedIDs(c.Pages.IDs, {}, deleted); });
    return {0, gone, Error("Für " + report::MonthLabel(month) + " ist kein Mieter eingetragen.")};
  }
  if (auto st = h->Update([&](house::Config& c) { c.Pages = {month, now(), mergedIDs(c.Pages.IDs, provided, deleted)}; });
      !st) {
    return {static_cast<int>(provided.size()), gone, st.error()};
  }
  if (Log) {
    Log->Info("pages provided", {{"house", h->ID()},
                                 {"month", month},
                                 {"pages", std::to_string(provided.size())},
                                 {"deleted", std::to_string(gone)}});
  }
  return {static_cast<int>(provided.size()), gone, std::nullopt};
}

namespace {

// The kinds of work that a page shows while it runs.
constexpr const char* kProvideWork = "bereitstellen";

// "340 von 1.000 Seiten".
std::string workCount(const Work::Status& s) {
  return fmt::format("{} von {} {}", report::Number(s.Done, 0), report::Number(s.Total, 0), s.Unit);
}

std::string providedText(const std::string& month, const Server::Provided& result) {
  std::string ok = fmt::format("{} ist bereitgestellt: {} Mieterseiten in der Mailbox.", report::MonthLabel(month),
                               result.Pages);
  if (result.Deleted > 0) ok += fmt::format(" {} nicht mehr gebrauchte gelöscht.", result.Deleted);
  return ok;
}

}  // namespace

void Server::handleProvide(Request& req, Response& res, const HousePtr& h) {
  const auto asked = this->month(req);
  if (!asked) return NotFound(res);
  const std::string month = *asked;
  const std::string target = housePath(h, "?month=" + month);
  const auto result = provide(h, month, nullptr, false);
  if (result.Err) return back(req, res, target, "", result.Err->Text());
  back(req, res, target, providedText(month, result), "");
}

// Providing that a person starts and watches: it runs beside the server,
// at the priority of the person's work, and its page shows how far it is.
void Server::handleProvideStart(Request& req, Response& res, const HousePtr& h) {
  const auto asked = this->month(req);
  if (!asked) return NotFound(res);
  const std::string month = *asked;
  const std::string target = housePath(h, "?month=" + month);
  auto work = std::make_shared<Work>("Mieterseiten für " + report::MonthLabel(month) + " bereitstellen", "Seiten",
                                     target, "Zurück zur Monatsseite", now());
  work->SetStopHint("Anhalten beendet die Arbeit nach den Seiten, die gerade entstehen: was fertig ist, bleibt fertig "
                    "und vermerkt; der Rest wird nicht begonnen.");
  work_.Start(h->ID(), kProvideWork, work, [this, h, month](Work& w) {
    const Provided result = provide(h, month, &w, false);
    w.Finish(result.Err ? "" : providedText(month, result), result.Err ? result.Err->Text() : "", now());
  });
  Redirect(req, res, housePath(h, std::string("/arbeit/") + kProvideWork));
}

namespace {

// The state of a piece of work, as its page shows it and its script asks for it.
nlohmann::json statusJSON(const Work::Status& s) {
  return {{"running", s.Running},
          {"stopping", s.Stopping},
          {"done", s.Done},
          {"total", s.Total},
          {"count", workCount(s)},
          {"seconds", static_cast<long>(s.Seconds)},
          {"ok", s.OK},
          {"error", s.Err},
          {"back", s.Back}};
}

}  // namespace

void Server::handleWorkPage(Request& req, Response& res, const HousePtr& h) {
  const auto work = work_.Find(h->ID(), req.Param("kind"));
  if (!work) return NotFound(res);
  const Work::Status s = work->Snapshot(now());
  nlohmann::json data = statusJSON(s);
  data["BackLabel"] = s.BackLabel;
  data["Details"] = s.Details;
  data["StopHint"] = work->StopHint();
  data["Status"] = housePath(h, "/arbeit/" + req.Param("kind") + ".json");
  data["Stop"] = housePath(h, "/arbeit/" + req.Param("kind") + "/stop");
  render(req, res, h, "work", s.Title, "", "", std::move(data));
}

void Server::handleWorkStatus(Request& req, Response& res, const HousePtr& h) {
  std::string kind = req.Param("kind");
  if (!kind.ends_with(".json")) return NotFound(res);
  kind.resize(kind.size() - 5);
  const auto work = work_.Find(h->ID(), kind);
  if (!work) return NotFound(res);
  SetHeader(res, "Cache-Control", "no-store");
  res.set_content(statusJSON(work->Snapshot(now())).dump(), "application/json");
}

void Server::handleWorkStop(Request& req, Response& res, const HousePtr& h) {
  const auto work = work_.Find(h->ID(), req.Param("kind"));
  if (!work) return NotFound(res);
  work->RequestStop();
  Redirect(req, res, housePath(h, "/arbeit/" + req.Param("kind")));
}

void Server::handleTenantPage(Request& req, Response& res, const HousePtr& h) {
  const house::Config cfg = h->Config();
  if (cfg.Devices.empty()) return NotFound(res);
  const masterdata::MasterData md = h->Get();
  const std::string page = req.Param("page");
  const auto month = this->month(req);
  if (!month) return NotFound(res);
  auto statements = loadStatements(h->Dir());
  if (!statements) return Text(res, 500, statements.error().Text());
  for (const auto& access : md.Accesses) {
    if (tenantpage::Derive(cfg.Secret(), access.Token).Page != page) continue;
    billing::Cache cache(h->Store());
    const auto sections = sectionsFor(statements->For(access.Token, telegram::DayOf(now())), access.Token);
    auto html = tenantpage::Render({billing::Source(cache), &md, access, *month, kLookbackDays, now(), sections});
    if (!html) return Text(res, 500, html.error().Text());
    return HTML(res, std::move(*html));
  }
  NotFound(res);
}

void Server::handleLetters(Request& req, Response& res, const HousePtr& h) {
  const house::Config cfg = h->Config();
  const masterdata::MasterData md = h->Get();
  const telegram::Day today = telegram::DayOf(now());
  const std::string only = req.Query("page");
  const bool keyed = !cfg.Devices.empty();
  const std::string mailboxID = keyed ? h->DeviceKeys(0).IDHex() : "";
  // A tenant who moved out still gets a letter while a statement waits on the page.
  auto statements = loadStatements(h->Dir());
  if (!statements) return Text(res, 500, statements.error().Text());
  nlohmann::json letters = nlohmann::json::array();
  for (const auto& access : md.Accesses) {
    if (!keyed) break;
    const auto keys = tenantpage::Derive(cfg.Secret(), access.Token);
    const bool gone = access.End && *access.End < today && statements->For(access.Token, today).empty();
    if (!only.empty() ? keys.Page != only : gone) continue;
    const std::string link = keys.Link(Mailbox->Base(), mailboxID);
    auto code = qr::Encode(link);
    if (!code) return Text(res, 500, code.error().Text());
    letters.push_back({{"UnitName", report::UnitName(md, access.UnitID)},
                       {"Start", GermanDay(access.Start.String())},
                       {"End", access.End ? GermanDay(access.End->String()) : ""},
                       {"Link", link},
                       {"QR", code->SVG()},
                       {"Provided", contains(cfg.Pages.IDs, keys.Page)}});
  }
  render(req, res, h, "letter", "Zugangsbriefe", "", "",
         {{"Letters", letters},
          {"HasLetters", !letters.empty()},
          {"Building", md.Building.Name},
          {"Date", tenantpage::Stand(now())},
          {"MasterData", housePath(h, "/masterdata?tab=access")}});
}

}  // namespace orvanta::web
