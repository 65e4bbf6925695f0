// The month page: every unit's consumption of one month with its tenants and
// their links, the state of the data and the refresh.

#include "orvanta/web/month.h"

#include <fmt/format.h>

#include <algorithm>
#include <regex>

#include "orvanta/billing/readings.h"
#include "orvanta/masterdata/forms.h"
#include "orvanta/report/report.h"
#include "orvanta/tenantpage/keys.h"
#include "orvanta/web/server.h"
#include "orvanta/web/texts.h"

namespace orvanta::web {
namespace {

// Serves both as the key the work is started under and as the last path segment of its page, so
// the redirect in handleRefreshStart depends on both using this one constant.
constexpr const char* kFetchWork = "abholen";

// "02.01., 15:04"
std::string shortWhen(Instant t) {
  const auto cs = cctz::convert(std::chrono::time_point_cast<std::chrono::seconds>(t), telegram::Local());
  return fmt::format("{:02d}.{:02d}., {:02d}:{:02d}", cs.day(), cs.month(), cs.hour(), cs.minute());
}

// Form encoding writes a space as "+", which a mail program would show as a plus sign, so it
// becomes "%20" here: "a b" turns into "a%20b". With address set, "%40" is turned back into "@" so
// that the recipient stays readable as an address.
std::string mailtoEscape(std::string_view text, bool address) {
  std::string out;
  for (const char c : QueryEscape(text)) {
    if (c == '+') {
      out += "%20";
    } else {
      out += c;
    }
  }
  if (address) {
    // The three characters shrink to one, so the search goes on at pos + 1, just behind the "@" it
    // has written.
    for (auto pos = out.find("%40"); pos != std::string::npos; pos = out.find("%40", pos + 1)) out.replace(pos, 3, "@");
  }
  return out;
}

nlohmann::json stepJSON(const SetupStep& s) {
  return {{"N", s.N}, {"Done", s.Done}, {"Title", s.Title}, {"Text", s.Text}, {"Link", s.Link}, {"LinkText", s.LinkText}};
}

// Gives one line per device, but an empty array for fewer than two, because the page's DataState
// and Dot already cover a single device.
nlohmann::json deviceLines(const house::Config& cfg) {
  nlohmann::json lines = nlohmann::json::array();
  if (cfg.Devices.size() < 2) return lines;
  for (std::size_t i = 0; i < cfg.Devices.size(); ++i) {
    const auto& f = cfg.Devices[i].Fetch;
    std::string state = "noch nicht verbunden";
    if (f.Uploaded != kZeroInstant) {
      state = "Daten bis " + when(f.Uploaded);
    } else if (f.Waiting) {
      state = "warte auf die erste Übertragung";
    }
    // An error outranks an earlier upload: such a device gets a red dot while its text still says
    // up to when there is data.
    const std::string dot = !f.Error.empty() ? "red" : f.Uploaded == kZeroInstant ? "grey" : "green";
    lines.push_back({{"Name", cfg.DeviceName(i)}, {"Dot", dot}, {"State", state}, {"Last", i + 1 == cfg.Devices.size()}});
  }
  return lines;
}

}  // namespace

// Steps back one day from the first of the current month, which gets month lengths and the turn of
// the year right: 2024-03-15 goes to 2024-03-01, then 2024-02-29, and yields "2024-02".
std::string lastMonth(Instant now) {
  return telegram::DayOf(now).FirstOfMonth().AddDays(-1).String().substr(0, 7);
}

// Checks the form only, so "2024-1" and "2024-13" fail while "0000-01" passes; showableMonth sets
// the range. The pattern is static so that it is compiled just once.
bool validMonth(std::string_view text) {
  static const std::regex pattern(R"(^\d{4}-(0[1-9]|1[0-2])$)");
  return std::regex_match(std::string(text), pattern);
}

// Works out the two setup steps from counts the caller has already taken. A finished step loses
// its link and link text, an open one keeps them and says what is left to do.
Setup setupOf(const std::string& housePath, bool demo, std::int64_t entries, int units, int noTenant, int unknown,
              const house::Config& cfg) {
  const auto fetch = cfg.Summary();
  SetupStep connect{1, false, "Gerät verbinden", "", housePath + "/settings#geraet", "Verbinden"};
  // Stored entries count as connected even when no upload time is known; the text then leaves out
  // the date.
  if (fetch.Uploaded != kZeroInstant || entries > 0) {
    connect.Done = true;
    connect.Text = fetch.Uploaded != kZeroInstant ? "Verbunden, Daten bis " + shortWhen(fetch.Uploaded) + "." : "Verbunden.";
    connect.Link.clear();
    connect.LinkText.clear();
  } else if (fetch.Waiting) {
    connect.Text = "Warte auf die erste Übertragung des Geräts.";
  } else {
    connect.Text = "PC und trelvik im selben Netz: Der orvanta richtet alles ein, das dauert etwa eine Minute.";
  }
  SetupStep people{2, false, "Wohnungen und Mieter", "", housePath + "/masterdata", "Stammdaten öffnen"};
  std::vector<std::string> todo;
  if (units == 0) todo.push_back("Legen Sie die Wohnungen an und ordnen Sie die Zähler zu");
  if (unknown > 0) todo.push_back(fmt::format("{} empfangene Zähler sind noch keiner Wohnung zugeordnet", unknown));
  // Without units this hint would be pointless beside the request to create them, so it needs
  // units > 0.
  if (units > 0 && noTenant > 0) todo.push_back(fmt::format("{} Wohnungen haben noch keinen Mieter", noTenant));
  if (todo.empty()) {
    people.Done = true;
    people.Text = fmt::format("{} Wohnungen, alle mit Mieter.", units);
    people.Link.clear();
    people.LinkText.clear();
  } else {
    // Joins the hints into sentences. With 5 units, 2 of them without a tenant, and 3 unknown
    // meters, the text names the 3 meters first, then the 2 flats, separated by ". " and closed by
    // the final full stop.
    for (std::size_t i = 0; i < todo.size(); ++i) people.Text += (i ? ". " : "") + todo[i];
    people.Text += ".";
  }
  Setup s;
  s.Steps = {connect, people};
  s.Done = static_cast<int>(std::count_if(s.Steps.begin(), s.Steps.end(), [](const SetupStep& st) { return st.Done; }));
  // The demo never shows the setup box, and elsewhere it goes away once both steps are done.
  s.Show = !demo && s.Done < static_cast<int>(s.Steps.size());
  return s;
}

// Collects the addresses to be told about the provided pages. An access needs an email address,
// must not have ended before today (one ending today still counts) and must have its page among
// pages.IDs.
std::vector<std::string> noticeRecipients(const house::PagesState& pages, const std::string& secret,
                                          const telegram::Day& today, const masterdata::MasterData& md) {
  std::vector<std::string> out;
  for (const auto& a : md.Accesses) {
    if (a.Email.empty() || (a.End && *a.End < today)) continue;
    // The page ID is derived from secret and token just as handleMonth does for the tenant links,
    // so both refer to the same page.
    const auto page = tenantpage::Derive(secret, a.Token).Page;
    if (std::find(pages.IDs.begin(), pages.IDs.end(), page) == pages.IDs.end()) continue;
    // Someone with several accesses gets one mail. The comparison is exact, so spellings differing
    // in case stay separate entries.
    if (std::find(out.begin(), out.end(), a.Email) == out.end()) out.push_back(a.Email);
  }
  return out;
}

std::string noticeSubject(const std::string& monthLabel) { return "Ihre Verbrauchsinformation für " + monthLabel; }

std::string noticeBody(const std::string& monthLabel) {
  return "Guten Tag,\n\nIhre Verbrauchsinformation für " + monthLabel +
         " ist verfügbar. Sie öffnen sie mit dem Link oder dem QR-Code aus Ihrem Zugangsbrief.\n\nMit freundlichen "
         "Grüßen\n";
}

// Builds a link that opens a draft in the user's own mail program. The recipients go into bcc with
// the To field left empty, so tenants do not see each other's addresses.
std::string mailto(const std::vector<std::string>& bcc, const std::string& subject, const std::string& body) {
  std::string addresses;
  for (const auto& a : bcc) addresses += (addresses.empty() ? "" : ",") + mailtoEscape(a, true);
  std::string crlf;
  for (const char c : body) {
    // Line breaks in a mailto body are written as CRLF, so each "\n" ends up as "%0D%0A". The body
    // passed in must use bare "\n", or the carriage return would be doubled.
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return "mailto:?bcc=" + addresses + "&subject=" + mailtoEscape(subject, false) + "&body=" + mailtoEscape(crlf, false);
}

// Comparing as text gives calendar order only because "YYYY-MM" has fixed width and leading zeros;
// call validMonth first.
bool showableMonth(std::string_view month) { return month >= kFirstShownMonth && month <= kLastShownMonth; }

// A missing or malformed month falls back to last month, while a well-formed one out of range
// gives nullopt. handleMonth answers that with not found, the refresh handlers go to last month
// instead.
std::optional<std::string> Server::month(const Request& req) const {
  const std::string value = req.FormValue("month");
  if (!validMonth(value)) return lastMonth(now());
  if (!showableMonth(value)) return std::nullopt;
  return value;
}

void Server::handleMonth(Request& req, Response& res, const HousePtr& h) {
  const auto asked = this->month(req);
  if (!asked) return NotFound(res);
  std::string month = *asked;
  const auto cfg = h->Config();
  const auto md = h->Get();
  const auto today = telegram::DayOf(now());
  // A failure here does not stop the page: latest stays empty and the entry count passed to
  // setupOf is 0.
  const auto stats = h->Store().Stats(today);
  const std::string latest = stats ? stats->LatestDay.String() : "";
  // Applies only when the request names no month. If last month is 2024-05 but the demo data ends
  // on 2024-03-17, the page opens on 2024-03; a month asked for explicitly is left alone.
  if (cfg.Demo && req.FormValue("month").empty() && !latest.empty() && latest.substr(0, 7) < month) {
    month = latest.substr(0, 7);
  }
  const std::string label = report::MonthLabel(month);
  auto report = h->MonthReport(month, kLookbackDays);
  if (!report) return render(req, res, h, "month", "Monat", "", report.error().Text(), nullptr);
  // A plain pointer that owns nothing; report has to stay in scope for as long as the rows are
  // being built.
  const std::vector<report::Unit>* units = report->get();

  // Without a device there is no first key to ask for, so DeviceKeys(0) is guarded and tenants are
  // listed with their dates but without links. With several devices, the first one's ID goes into
  // every link.
  const bool keyed = !cfg.Devices.empty();
  const std::string mailboxID = keyed ? h->DeviceKeys(0).IDHex() : "";
  const std::string base = housePath(h, "");
  nlohmann::json rows = nlohmann::json::array();
  bool noKWh = false;
  int noTenant = 0;
  for (const auto& unit : *units) {
    nlohmann::json kinds = nlohmann::json::array();
    for (const auto& k : unit.Kinds) {
      noKWh = noKWh || k.NoKWh;
      const std::string change = k.Change();
      kinds.push_back({{"Label", k.Label}, {"Value", k.Format(k.Current)}, {"Change", change.empty() ? "" : change + " zum Vormonat"}});
    }
    nlohmann::json tenants = nlohmann::json::array();
    for (const auto& a : unit.Tenants) {
      nlohmann::json t = {{"Since", formatDay(a.Start.String())}, {"Until", a.End ? formatDay(a.End->String()) : ""}};
      if (keyed) {
        const auto keys = tenantpage::Derive(cfg.Secret(), a.Token);
        t["Page"] = keys.Page;
        t["Link"] = keys.Link(Mailbox->Base(), mailboxID);
        t["View"] = base + "/tenant/" + keys.Page + "?month=" + month;
        t["Letter"] = base + "/letters?page=" + keys.Page;
      }
      tenants.push_back(std::move(t));
    }
    // Counts the units that have no tenant in this month's report, so the setup hint can change
    // with the month shown.
    if (unit.Tenants.empty()) ++noTenant;
    const auto problems = unit.Problems();
    rows.push_back({{"ID", unit.ID},
                    {"Name", unit.Name},
                    {"Kinds", kinds},
                    {"Tenants", tenants},
                    {"Problems", problems},
                    {"HasProblems", !problems.empty()}});
  }

  const auto fetch = cfg.Summary();
  const auto detected = h->DetectedMeters(today);
  const Setup setup = setupOf(base, cfg.Demo, stats ? stats->TotalEntries : 0, static_cast<int>(md.Units.size()),
                              noTenant, static_cast<int>(detected->size()), cfg);
  nlohmann::json steps = nlohmann::json::array();
  for (const auto& s : setup.Steps) steps.push_back(stepJSON(s));

  std::string dataState;
  // The upload time comes first, then the latest day in the archive, then the waiting note; if
  // none applies the text stays empty.
  if (fetch.Uploaded != kZeroInstant) {
    dataState = "Daten bis " + when(fetch.Uploaded);
  } else if (!latest.empty()) {
    dataState = "Daten bis " + formatDay(latest);
  } else if (fetch.Waiting) {
    dataState = "Warte auf die erste Übertragung des Geräts";
  }
  const bool providedThis = cfg.Pages.Month == month;
  const auto factorProblems = masterdata::FactorProblems(md);
  nlohmann::json data = {
      {"Month", month},
      {"MonthLabel", label},
      {"Prev", billing::OffsetMonth(month, -1)},
      {"Next", billing::OffsetMonth(month, 1)},
      {"Rows", rows},
      {"HasRows", !rows.empty()},
      {"NoKWh", noKWh},
      {"FactorProblems", factorProblems},
      {"HasFactorProblems", !factorProblems.empty()},
      {"Base", base},
      {"DataState", dataState},
      {"Dot", fetch.Uploaded == kZeroInstant ? "" : fetch.Error.empty() ? "green" : "red"},
      {"FetchError", fetch.Error},
      {"Devices", deviceLines(cfg)},
      {"HasDevices", cfg.Devices.size() > 1},
      {"Setup", {{"Show", setup.Show}, {"Done", setup.Done}, {"Total", setup.Steps.size()}, {"Steps", steps}}},
      {"Provided", cfg.Pages.Month.empty() ? "" : report::MonthLabel(cfg.Pages.Month) + ", am " + when(cfg.Pages.At)},
      {"ProvidedThis", providedThis},
      {"ConfirmProvide", "Die Verbrauchsinformation " + label + " für alle Mieter bereitstellen?"},
      {"Demo", cfg.Demo},
  };
  // Set after the initializer because it reads Next back from data. If last month is 2024-05, the
  // page for 2024-04 offers a next month and the page for 2024-05 does not.
  data["HasNext"] = data["Next"].get<std::string>() <= lastMonth(now());
  // While the setup box is shown it explains the missing rows itself, so the empty note is held
  // back.
  data["Empty"] = rows.empty() && !setup.Show;
  // cfg.Pages describes the provided month only, so the notice is offered on that month's page
  // alone; the recipients also need the keys derived from the secret.
  if (providedThis && keyed) {
    const auto recipients = noticeRecipients(cfg.Pages, cfg.Secret(), today, md);
    data["NoticeCount"] = recipients.size();
    data["HasNotice"] = !recipients.empty();
    data["Notice"] = recipients.empty() ? "" : mailto(recipients, noticeSubject(label), noticeBody(label));
  }
  render(req, res, h, "month", label, "", "", std::move(data));
}

namespace {

// The entries this fetch took in: a device whose data had not changed
// keeps the counts of the data before, which it did not bring again.
int newlyImported(const house::Config& before, const house::Config& after) {
  // Devices are matched by Secret, and one with an unchanged ETag adds nothing. If device A keeps
  // its ETag with 40 imported and device B has a new one with 12, the result is 12; a device not
  // there before counts in full.
  int n = 0;
  for (const house::Device& d : after.Devices) {
    const auto was = std::find_if(before.Devices.begin(), before.Devices.end(),
                                  [&](const house::Device& b) { return b.Secret == d.Secret; });
    if (was == before.Devices.end() || was->Fetch.ETag != d.Fetch.ETag) n += d.Fetch.Imported;
  }
  return n;
}

}  // namespace

Server::Refreshed Server::refresh(const HousePtr& h, const archive::Store::Watch& watch) {
  // This copy has to be taken before the fetch, since newlyImported compares its ETags with those
  // in the configuration afterwards.
  const house::Config before = h->Config();
  const auto fetched = fetch(h, watch);
  // Cancelling arrives as an error too, so it is tested before the general case to get its own
  // wording.
  if (fetched.Err && fetched.Err->Is(ErrCancelled)) {
    return {"", "Angehalten: aus dem Abholen ist nichts übernommen; das nächste Abholen holt dieselben Daten."};
  }
  if (fetched.Err) return {"", fetched.Err->Text()};
  if (h->Config().Summary().Waiting) return {"", "Das Gerät hat noch nichts übertragen."};
  std::string ok = fmt::format("Abgeholt: {} neue Werte.", newlyImported(before, h->Config()));
  const auto requested = h->RequestUpload(*Mailbox);
  // Value is the wait in minutes that the message names; at 0 the sentence is left out.
  if (requested.Value > 0) {
    ok += fmt::format(" {} in den nächsten {} Minuten einen neueren Stand, dann noch einmal „Aktualisieren“.",
                      h->Config().Devices.size() > 1 ? "Die Geräte schicken" : "Das Gerät schickt", requested.Value);
  }
  // The fetch itself has succeeded by now, so its message is returned along with the error of the
  // request for newer data.
  if (requested.Err) return {ok, "Neueren Stand nicht angefordert: " + requested.Err->Text()};
  return {ok, h->Config().Summary().Warning};
}

void Server::handleRefresh(Request& req, Response& res, const HousePtr& h) {
  // An out-of-range month must not end in not found after a refresh, so the way back uses last
  // month instead.
  const std::string back_ = housePath(h, "?month=" + month(req).value_or(lastMonth(now())));
  // Fetches within the request itself, so the answer waits until the fetch is over.
  const Refreshed r = refresh(h);
  back(req, res, back_, r.OK, r.Err);
}

// A fetch as work of its own: most end within a moment, and then the month
// page answers as it always has; a long one (a month away, a large house,
// a slow line) shows on its page how many telegrams it has taken in.
void Server::handleRefreshStart(Request& req, Response& res, const HousePtr& h) {
  constexpr std::chrono::milliseconds kAnswerAtOnce{1000};
  const std::string target = housePath(h, "?month=" + month(req).value_or(lastMonth(now())));
  auto work = std::make_shared<Work>("Daten abholen", "Telegrammen", target, "Zurück zur Monatsseite", now());
  work->SetStopHint("Anhalten verwirft, was dieses Abholen bisher übernommen hat: das Archiv bleibt, wie es war, "
                    "und das nächste Abholen holt dieselben Daten.");
  // The work can outlast this request, so h is captured by value rather than through the reference
  // parameter; this is a bare pointer, so the server must outlive the work.
  const auto started = work_.Start(h->ID(), kFetchWork, work, [this, h](Work& w) {
    const Refreshed r = refresh(h, WatchOf(w));
    w.Finish(r.OK, r.Err, now());
  });
  // Only the request that started the fetch waits up to a second for its result. If one is already
  // running for this house, the user is sent straight to its progress page.
  if (started.New && started.Running->WaitFor(kAnswerAtOnce)) {
    const Work::Status s = started.Running->Snapshot(now());
    return back(req, res, target, s.OK, s.Err);
  }
  Redirect(req, res, housePath(h, std::string("/arbeit/") + kFetchWork));
}

}  // namespace orvanta::web
