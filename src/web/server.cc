/*
 * Answers the program's HTTP requests and keeps the open houses, with one App and template set for
 * each. Load opens the houses, builds their Apps and registers the routes, so it has to succeed
 * before requests are served. Mount ties this to httplib: Admit checks host, login cookie and
 * origin, then the body is read within limits, and route hands the request to a page handler or,
 * through handleForked, to the App of the house. The lists of houses and Apps and the sets of busy
 * houses are shared between threads and guarded by mu_; handlers work on copied pointers and do
 * not hold the lock while they answer.
 */
#include "orvanta/web/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "orvanta/common/file.h"
#include "orvanta/common/strings.h"
#include "orvanta/heatcost/heatcost.h"
#include "orvanta/web/month.h"
#include "orvanta/web/masterdata.h"
#include "orvanta/web/pages.h"

namespace orvanta::web {
namespace {

// A file part written to a temporary folder as its bytes arrive. A failed
// write is kept as the file's error; the rest of the body is still read so
// that the answer can say what happened.
class Spool {
 public:
  // A failure here is only recorded, as a constructor has no result to return. Write then skips
  // the data, and Finish hands over the file with its error.
  explicit Spool(const httplib::MultipartFormData& head) {
    file_.Name = head.name;
    file_.FileName = head.filename;
    file_.ContentType = head.content_type;
    auto dir = TempDir::Make("orvanta-upload-*");
    if (!dir) {
      file_.SpoolError = dir.error().Text();
      return;
    }
    auto folder = std::make_shared<TempDir>(std::move(*dir));
    file_.Path = (PathOf(folder->Path()) / "upload").string();
    // The file carries its folder along, so the temporary folder stays as long as some copy of the
    // FormFile refers to it.
    file_.Folder = folder;
    out_.open(PathOf(file_.Path), std::ios::binary | std::ios::trunc);
    if (!out_) file_.SpoolError = "opening " + file_.Path + " failed";
  }
  // The first error stays the one reported: later pieces are dropped without touching the stream
  // again.
  void Write(const char* data, std::size_t n) {
    if (file_.SpoolError) return;
    out_.write(data, static_cast<std::streamsize>(n));
    if (!out_) file_.SpoolError = "writing " + file_.Path + " failed";
  }
  // Closing flushes what the stream still buffers, so a full disk may show only here. The file is
  // moved out, so this is called once, as the last use of the spool.
  FormFile Finish() {
    if (!file_.SpoolError) {
      out_.close();
      if (!out_) file_.SpoolError = "writing " + file_.Path + " failed";
    }
    return std::move(file_);
  }

 private:
  FormFile file_;
  std::ofstream out_;
};

constexpr std::string_view kCookie = "orvanta";
constexpr std::string_view kInternalError =
    "Interner Fehler: Die Seite lässt sich gerade nicht zeigen. Einzelheiten stehen im Protokoll (orvanta.log).";
constexpr std::string_view kDemoRefused = "Im Testhaus nicht möglich: Es hat kein Gerät und keine Mailbox.";

constexpr std::string_view kLoginPage =
    "<!doctype html>\n<html lang=\"de\"><head><meta charset=\"utf-8\"><title>orvanta</title>"
    "<style>p{font-family:sans-serif;margin:2em}</style></head>"
    "<body><p>Bitte den orvanta über das Programm öffnen: Ein "
    "Doppelklick auf orvanta.exe öffnet diese Seite neu, auch wenn er schon läuft.</p></body></html>\n";

// The answers carry nosniff, with which browsers refuse scripts and styles of the wrong type, so a
// new kind of asset needs its line here. The endings are compared case-sensitively.
std::string ContentType(std::string_view name) {
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".svg")) return "image/svg+xml";
  if (name.ends_with(".png")) return "image/png";
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  return "application/octet-stream";
}

// The pages the handlers render; a set without one of them is a broken
// build and stops the start.
constexpr std::string_view kGlobalPages[] = {"index.html"};
constexpr std::string_view kHousePages[] = {"month.html", "letter.html", "state.html", "masterdata.html",
                                            "settings.html", "meterstatus.html", "billingyear.html",
                                            "billingyear_print.html", "statement.html", "sent.html",
                                            "work.html"};

}  // namespace

Instant Server::now() const {
  if (Now) return Now();
  return SystemNow();
}

// Templates and houses are prepared before the lock is taken. A house that does not open goes into
// openErrs_ and does not stop the start, while a failing template set does.
Status Server::Load() {
  if (auto made = MakeDirs(Root); !made) return made;
  auto global = Templates::Build(std::nullopt, Version, kGlobalPages);
  if (!global) return std::unexpected(global.error());
  auto [houses, errors] = house::House::OpenAll(Root);
  std::lock_guard lock(mu_);
  global_ = std::move(*global);
  openErrs_ = std::move(errors);
  for (const auto& h : houses) {
    auto app = makeApp(h);
    if (!app) return std::unexpected(app.error());
    apps_[h->ID()] = *app;
  }
  // Moved only now, since the loop above still reads the list.
  houses_ = std::move(houses);
  routes();
  return {};
}

// A second call does nothing. A house that fails to close is logged, and the remaining ones are
// still closed.
void Server::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  for (const auto& h : houses_) {
    if (auto st = h->Close(); !st && Log) Log->Error("closing house", {{"house", h->ID()}, {"error", st.error().Text()}});
  }
}

// Returns a copy, so that callers can walk the list without the lock while addHouse or removeHouse
// changes the original.
std::vector<HousePtr> Server::Houses() {
  std::lock_guard lock(mu_);
  return houses_;
}

HousePtr Server::house(std::string_view id) {
  for (auto& h : Houses()) {
    if (h->ID() == id) return h;
  }
  return nullptr;
}

// Gives null for a house without an App. The shared pointer lets a request finish with its App
// even if removeHouse drops the entry meanwhile.
std::shared_ptr<App> Server::app(const HousePtr& h) {
  std::lock_guard lock(mu_);
  const auto it = apps_.find(h->ID());
  return it == apps_.end() ? nullptr : it->second;
}

// Does not take mu_ itself: Load and addHouse call it with the lock held. Store is a plain pointer
// into the house and valid only as long as the house lives. The mounts come last, when the App has
// its final address and its fields are filled.
Result<std::shared_ptr<App>> Server::makeApp(const HousePtr& h) {
  auto set = Templates::Build(h->ID(), Version, kHousePages);
  if (!set) return std::unexpected(set.error());
  auto app = std::make_shared<App>();
  app->Store = &h->Store();
  app->Vault = h;
  app->MasterDataPath = h->MasterDataPath();
  app->ArchivePath = h->ArchivePath();
  app->Templates = std::move(*set);
  app->Log = Log;
  app->Now = Now;
  app->csrf = CSRF;
  app->AnalyzerBase = AnalyzerBase;
  app->Work = &work_;
  mountMasterData(*app);
  mountMeterStatus(*app);
  mountReadings(*app);
  mountArchive(*app);
  mountBillingYear(*app);
  return app;
}

// The App is built first, so a failure leaves both lists as they were and no house is listed
// without its App.
Status Server::addHouse(const HousePtr& h) {
  std::lock_guard lock(mu_);
  auto app = makeApp(h);
  if (!app) return std::unexpected(app.error());
  apps_[h->ID()] = *app;
  houses_.push_back(h);
  house::House::SortByName(houses_);
  return {};
}

// The house's own removal comes first: if it fails, the house stays listed and usable with its
// App.
Status Server::removeHouse(const HousePtr& h) {
  std::lock_guard lock(mu_);
  if (auto st = h->Remove(); !st) return st;
  std::erase(houses_, h);
  apps_.erase(h->ID());
  return {};
}

// A mark without a server holds no entry and has nothing to give back. Otherwise the end of its
// scope frees the house, on early returns and exceptions too.
Server::BusyMark::~BusyMark() {
  if (server_ == nullptr) return;
  std::lock_guard lock(server_->mu_);
  set_->erase(id_);
}

// Does not wait: if the ID is already in the set, the caller gets nothing and has to leave the
// work to the one who holds the mark. The mark is built in place, so no temporary copy can erase
// the ID on its way out.
std::optional<Server::BusyMark> Server::markBusy(std::set<std::string>& set, const std::string& id) {
  std::lock_guard lock(mu_);
  if (!set.insert(id).second) return std::nullopt;
  return std::optional<BusyMark>(std::in_place, this, &set, id);
}

bool Server::Providing(const std::string& houseID) {
  std::lock_guard lock(mu_);
  return providing_.contains(houseID);
}

// Fetches one house after the other. The results are not needed here, since fetch logs errors and
// new entries itself.
void Server::FetchAll() {
  for (const auto& h : Houses()) fetch(h);
}

// A demo house, or one whose fetch is already running, gets its current summary without an error.
// The hold on the views is declared after the busy mark and therefore released before it: the
// prepared views are free before another fetch of this house can begin.
house::Outcome<house::FetchState> Server::fetch(const HousePtr& h, const archive::Store::Watch& watch) {
  if (h->Demo()) return {h->Config().Summary(), std::nullopt};
  auto busy = markBusy(fetching_, h->ID());
  if (!busy) return {h->Config().Summary(), std::nullopt};
  // Comparing the change counter, not the result, also catches a fetch that stored something and
  // then failed.
  const std::int64_t before = h->Store().Changes();
  // The views are held from the fetch's first write, not while it waits for
  // the mailbox: what another write brings meanwhile shows at once.
  std::optional<house::House::ViewHold> hold;
  archive::Store::Watch holding = watch;
  // Wraps the caller's progress function: the first report takes the hold, later ones find it set.
  // The closure refers to locals of this call, so it must not be used after Fetch returns.
  holding.Progress = [&](std::size_t done, std::size_t total) {
    if (!hold) hold.emplace(h->HoldViews());
    if (watch.Progress) watch.Progress(done, total);
  };
  auto result = h->Fetch(*Mailbox, now(), holding);
  // The hold is still in place here, so the old figures stay visible until the new ones are made.
  if (h->Store().Changes() != before) prepareViews(h);
  if (Log) {
    // A fetch that worked but brought nothing new leaves no line in the log.
    if (result.Err) {
      Log->Info("fetch", {{"house", h->ID()}, {"error", result.Err->Text()}});
    } else if (result.Value.Imported > 0) {
      Log->Info("fetch", {{"house", h->ID()},
                          {"new", std::to_string(result.Value.Imported)},
                          {"conflicts", std::to_string(result.Value.Conflicts)}});
    }
  }
  return result;
}

// New data changes what the pages show: the month page of the last month,
// the billing year's figures and the master data page's look-ups are made
// now, once, within the fetch, instead of on the next click while the
// providing runs beside it. Until the fetch has made them the billing year
// page shows the figures from before it (House::HoldViews).
void Server::prepareViews(const HousePtr& h) {
  // One instant serves all the look-ups, so month, period and day fit together even if midnight
  // passes meanwhile.
  const Instant at = now();
  const telegram::Day today = telegram::DayOf(at);
  (void)h->MonthReport(lastMonth(at), kLookbackDays);
  const billing::BillingPeriod period = billing::DefaultBillingPeriod(h->Get(), today);
  // The previous period is worked out only if the current one yielded figures.
  if (h->YearFigures(period, kLookbackDays, true)) {
    (void)h->YearFigures(heatcost::PreviousPeriod(period), kLookbackDays, true);
  }
  // What the master data page asks the archive about every meter.
  (void)h->Store().LastSeenByMeter();
  (void)h->DetectedMeters(today);
}

// Texts passed by the caller win; otherwise the messages come from the query, where back puts them
// before a redirect. With a house the page comes from its App's templates, without one from the
// global set, which Load must have filled.
void Server::render(Request& req, Response& res, const HousePtr& h, const std::string& name,
                    const std::string& title, std::string flash, std::string error, nlohmann::json data) {
  if (flash.empty()) flash = req.Query("ok");
  if (error.empty()) error = req.Query("error");
  nlohmann::json page = {{"Title", title}, {"Flash", flash}, {"Error", error}, {"Data", std::move(data)}};
  const Templates* set = nullptr;
  // Keeps the App, and with it the templates behind the plain pointer, alive until rendering is
  // done, even if the house is removed in between.
  std::shared_ptr<App> owner;
  if (h) {
    owner = app(h);
    if (owner) set = &owner->Templates;
    page["houseName"] = h->Name();
    page["demo"] = h->Demo();
  } else {
    set = &*global_;
  }
  const std::string file = name + ".html";
  if (set == nullptr || !set->Has(file)) return Text(res, 500, "no page " + name);
  auto html = set->Render(file, std::move(page));
  if (!html) {
    if (Log) Log->Error("template", {{"page", name}, {"error", html.error().Text()}});
    return Text(res, 500, "Fehler in der Seite: " + html.error().Text());
  }
  HTML(res, std::move(*html));
}

// The query has to stand before the fragment, so the fragment is cut off and put back at the end:
// "/settings#geraet" with ok "Fertig" becomes "/settings?ok=Fertig#geraet". A path that already
// has a query is continued with "&". Status 303 makes the browser load the target with GET, so
// reloading it does not repeat the POST.
void Server::back(const Request& req, Response& res, const std::string& path, const std::string& ok,
                  const std::string& fail) {
  std::string target = path;
  std::string fragment;
  if (const auto hash = target.find('#'); hash != std::string::npos) {
    fragment = target.substr(hash);
    target.resize(hash);
  }
  std::map<std::string, std::string> values;
  if (!ok.empty()) values["ok"] = ok;
  if (!fail.empty()) values["error"] = fail;
  if (!values.empty()) target += (target.find('?') == std::string::npos ? "?" : "&") + EncodeQuery(values);
  Redirect(req, res, target + fragment, 303);
}

std::string Server::housePath(const HousePtr& h, std::string_view sub) {
  return "/house/" + PathEscape(h->ID()) + std::string(sub);
}

// Looks the house up anew on each request, so added and removed houses count at once. An unknown
// ID ends in 404, and the handler can rely on a house being there.
Handler Server::withHouse(HouseHandler handler) {
  return [this, handler = std::move(handler)](Request& req, Response& res) {
    const auto h = house(req.Param("id"));
    if (!h) return NotFound(res);
    handler(req, res, h);
  };
}

Handler Server::withDevice(DeviceHandler handler) {
  return withHouse([handler = std::move(handler)](Request& req, Response& res, const HousePtr& h) {
    // Named by its secret, the device is the one the page showed, wherever
    // it stands in the list now; the position serves requests without it.
    if (const std::string named = req.FormValue("device"); !named.empty()) {
      // An unreadable secret becomes the empty string, which the search below refuses to match;
      // otherwise it would hit a device that has no secret.
      const std::string secret = mailbox::Normalize(named).value_or("");
      // A copy of the list, so that the search and the position computed from it refer to the same
      // state.
      const auto devices = h->Config().Devices;
      const auto it = std::find_if(devices.begin(), devices.end(),
                                   [&](const house::Device& d) { return !secret.empty() && d.Secret == secret; });
      if (it == devices.end()) {
        return back(req, res, housePath(h, "/settings"), "",
                    "Das Gerät gibt es nicht mehr. Bitte die Seite neu laden.");
      }
      return handler(req, res, h, static_cast<std::size_t>(it - devices.begin()));
    }
    // Without any position the first device is meant. The whole text must be a number: "2x"
    // becomes -1 and ends in 404, as does position 0 in a house without devices.
    const std::string text = req.FormValue("dev");
    long long dev = 0;
    if (!text.empty()) {
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), dev);
      if (ec != std::errc() || end != text.data() + text.size()) dev = -1;
    }
    if (dev < 0 || static_cast<std::size_t>(dev) >= h->Config().Devices.size()) return NotFound(res);
    handler(req, res, h, static_cast<std::size_t>(dev));
  });
}

// Stands outside withHouse and looks the house up itself. An unknown ID passes through, so that
// the inner handler can answer it.
Handler Server::notInDemo(Handler handler) {
  return [this, handler = std::move(handler)](Request& req, Response& res) {
    const auto h = house(req.Param("id"));
    if (h && h->Demo()) return back(req, res, housePath(h, ""), "", std::string(kDemoRefused));
    handler(req, res);
  };
}

// Compares the whole header, port included, ignoring case. A request that reached this machine
// under another name is thus turned away.
bool Server::hostAllowed(std::string_view host) const {
  const std::string lower = ToLower(host);
  return std::any_of(Hosts.begin(), Hosts.end(), [&](const std::string& h) { return ToLower(h) == lower; });
}

// The first of the three headers that is present decides alone; the later ones are not asked. GET
// and HEAD pass without this check.
bool Server::fromOwnPage(const httplib::Request& raw) const {
  if (raw.method == "GET" || raw.method == "HEAD") return true;
  // Browsers name where a request comes from; SameSite cookies treat every
  // port of 127.0.0.1 as one site, so only the exact origin counts.
  if (raw.has_header("Sec-Fetch-Site")) {
    const std::string site = raw.get_header_value("Sec-Fetch-Site");
    // Browsers send "none" when the user opened the address directly, for instance from a
    // bookmark.
    return site == "same-origin" || site == "none";
  }
  const auto own = [&](std::string_view origin) {
    return std::any_of(Hosts.begin(), Hosts.end(),
                       [&](const std::string& h) { return ToLower(origin) == "http://" + ToLower(h); });
  };
  if (raw.has_header("Origin")) return own(raw.get_header_value("Origin"));
  if (raw.has_header("Referer")) {
    const std::string referer = raw.get_header_value("Referer");
    const auto scheme = referer.find("://");
    const auto path = scheme == std::string::npos ? std::string::npos : referer.find('/', scheme + 3);
    return own(std::string_view(referer).substr(0, path));
  }
  // Command-line clients send neither; the host check and the login
  // cookie (and the CSRF token of the operator pages) still hold.
  return true;
}

// The guard's headers of every answer that passed the host check; pages
// replace the policy with one that names their own inline blocks.
static void SecurityHeaders(Response& res) {
  static const std::string policy = ContentSecurityPolicy("");
  SetHeader(res, "X-Content-Type-Options", "nosniff");
  SetHeader(res, "X-Frame-Options", "DENY");
  SetHeader(res, "Content-Security-Policy", policy);
  SetHeader(res, "Referrer-Policy", "no-referrer");
}

// False means that the answer is already complete and no handler may run. The order matters: the
// login link must be tried before the cookie check, because a browser that follows it has no
// cookie yet.
bool Server::Admit(const httplib::Request& raw, Response& res) {
  if (!hostAllowed(raw.get_header_value("Host"))) {
    Text(res, 421, "Falsche Adresse");
    return false;
  }
  SecurityHeaders(res);
  // The redirect takes the key out of the address shown, and from then on the cookie carries it.
  // HttpOnly keeps it from page scripts. With a wrong key the request goes on to the cookie check
  // like any other.
  if (raw.path == "/start" && raw.has_param("k") && ConstantTimeEqual(raw.get_param_value("k"), Key)) {
    res.set_header("Set-Cookie", std::string(kCookie) + "=" + Key + "; Path=/; HttpOnly; SameSite=Strict");
    res.status = 303;
    res.set_header("Location", "/");
    return false;
  }
  const Request req(raw);
  if (!ConstantTimeEqual(req.Cookie(kCookie), Key)) {
    res.status = 403;
    // The login page has an inline style, so it needs a policy made from its own text in place of
    // the general one.
    SetHeader(res, "Content-Security-Policy", ContentSecurityPolicy(kLoginPage));
    res.set_content(std::string(kLoginPage), "text/html; charset=utf-8");
    return false;
  }
  if (!fromOwnPage(raw)) {
    Text(res, 403, "Abgelehnt: Die Anfrage kam nicht von einer Seite des orvanta.");
    return false;
  }
  return true;
}

// The way in for callers that have a Request already. Requests from httplib have passed Admit in
// the pre-routing handler and go to route directly.
void Server::Serve(Request& req, Response& res) {
  if (!Admit(req.Raw(), res)) return;
  route(req, res);
}

// Turns exceptions of the handlers into the plain error page. The exception handler in Mount takes
// those thrown outside this call, such as while a body is read.
void Server::route(Request& req, Response& res) {
  try {
    router_.Serve(req, res);
  } catch (const std::exception& e) {
    internalError(req.Path(), res, e.what());
  } catch (...) {
    internalError(req.Path(), res, "unknown exception");
  }
}

// Starting from an empty answer drops whatever the handler had written, headers included, which is
// why the security headers are set again. The cause goes to the log, not to the browser.
void Server::internalError(const std::string& path, Response& res, std::string_view what) {
  if (Log) Log->Error("request failed", {{"path", path}, {"error", std::string(what)}});
  res = Response();
  SecurityHeaders(res);
  Text(res, 500, kInternalError);
}

void Server::Mount(httplib::Server& http) {
  // The library's own limit is lifted because withBody counts the bytes itself, with a limit that
  // depends on the path.
  http.set_payload_max_length(std::numeric_limits<std::size_t>::max());
  http.set_read_timeout(10, 0);
  http.set_pre_routing_handler([this](const httplib::Request& raw, Response& res) {
    // Answers go over the loopback interface, where compressing them only
    // costs time: the library's brotli takes seconds for a page of a few
    // megabytes. The request object is the library's own, not a constant.
    const_cast<httplib::Request&>(raw).headers.erase("Accept-Encoding");
    // Handled makes httplib send the answer Admit has written without looking for a handler.
    return Admit(raw, res) ? httplib::Server::HandlerResponse::Unhandled
                           : httplib::Server::HandlerResponse::Handled;
  });
  // Whatever escapes a handler: a plain answer, the details in the log only.
  http.set_exception_handler([this](const httplib::Request& raw, Response& res, std::exception_ptr ep) {
    try {
      if (ep) std::rethrow_exception(ep);
      internalError(raw.path, res, "unknown exception");
    } catch (const std::exception& e) {
      internalError(raw.path, res, e.what());
    } catch (...) {
      internalError(raw.path, res, "unknown exception");
    }
  });
  const auto plain = [this](const httplib::Request& raw, Response& res) {
    Request req(raw);
    route(req, res);
  };
  // Two counts run side by side: size covers all bytes and is held against the path's limit, held
  // covers only what stays in memory and is held against kMaxBody. A body that is too large or
  // broken off still reaches the handler, with a flag that says it is incomplete.
  const auto withBody = [this](const httplib::Request& raw, Response& res, const httplib::ContentReader& reader) {
    const bool upload = TakesUpload(raw.path);
    const std::size_t limit = upload ? kMaxUploadBody : kMaxBody;
    std::size_t size = 0, held = 0;
    bool over = false;
    const auto within = [&](std::size_t n) {
      size += n;
      over = over || size > limit;
      return !over;
    };
    if (raw.is_multipart_form_data()) {
      std::vector<httplib::MultipartFormData> parts;
      std::vector<FormFile> spooled;
      std::unique_ptr<Spool> spool;
      // The reader announces where a part begins but not where it ends. The file in progress is
      // therefore finished at the next head and once more after the last part.
      const auto finishSpool = [&] {
        if (spool) spooled.push_back(spool->Finish());
        spool.reset();
      };
      const bool read = reader(
          [&](const httplib::MultipartFormData& head) {
            finishSpool();
            // Only parts with a file name on an upload path go to disk; all others, files on other
            // paths included, are collected in memory.
            if (upload && !head.filename.empty()) {
              spool = std::make_unique<Spool>(head);
            } else {
              parts.push_back(head);
            }
            return true;
          },
          [&](const char* data, std::size_t n) {
            if (!within(n)) return false;
            // Goes on reading even if writing failed: the spool keeps the error for the handler.
            if (spool) return spool->Write(data, n), true;
            held += n;
            if (held > kMaxBody) return over = true, false;
            // Without a spool the last head was added to parts, so its entry is the one these
            // bytes belong to.
            parts.back().content.append(data, n);
            return true;
          });
      finishSpool();
      Request req(raw, parts, read && !over, std::move(spooled));
      return route(req, res);
    }
    std::string body;
    const bool read = reader([&](const char* data, std::size_t n) {
      // A body that is not multipart is held in memory as a whole, so kMaxBody applies to it on
      // upload paths too.
      if (!within(n) || n + body.size() > kMaxBody) return over = true, false;
      body.append(data, n);
      return true;
    });
    Request req(raw, std::move(body), read && !over);
    route(req, res);
  };
  http.Get(".*", plain);
  http.Options(".*", plain);
  http.Post(".*", withBody);
  http.Put(".*", withBody);
  http.Patch(".*", withBody);
  http.Delete(".*", withBody);
}

// The asset's name is the path with its prefix replaced: "/static/kelmar/a.css" is looked up as
// "static/a.css" among the own assets, "/static/a.css" under the same name among the shared ones.
void Server::handleStatic(Request& req, Response& res, bool own) {
  const std::string_view prefix = own ? "/static/kelmar/" : "/static/";
  const std::string name = "static/" + req.Path().substr(prefix.size());
  const auto file = FindEmbedded(own ? OwnAssets() : SharedAssets(), name);
  if (!file) return NotFound(res);
  res.status = 200;
  res.set_content(std::string(file->Text()), ContentType(name));
}

// The App is given the house's path with the unescaped ID. A redirect it answers with is rewritten
// to the escaped form, so that an ID with special characters still makes a valid address.
void Server::handleForked(Request& req, Response& res) {
  const auto h = house(req.Param("id"));
  if (!h) return NotFound(res);
  const auto a = app(h);
  if (!a) return NotFound(res);
  const std::string raw = "/house/" + h->ID();
  a->Serve(raw, req, res);
  if (res.has_header("Location")) {
    SetHeader(res, "Location", escapeLocation(raw, "/house/" + PathEscape(h->ID()), res.get_header_value("Location")));
  }
}

void Server::routes() {
  router_.Handle("GET /static/kelmar/", [this](Request& q, Response& r) { handleStatic(q, r, true); });
  router_.Handle("GET /static/", [this](Request& q, Response& r) { handleStatic(q, r, false); });
  router_.Handle("GET /{$}", [this](Request& q, Response& r) { handleIndex(q, r); });
  router_.Handle("POST /house/new", [this](Request& q, Response& r) { handleNewHouse(q, r); });
  router_.Handle("POST /demo", [this](Request& q, Response& r) { handleDemo(q, r); });
  router_.Handle("POST /fetch", [this](Request& q, Response& r) { handleFetchAll(q, r); });
  router_.Handle("POST /autostart", [this](Request& q, Response& r) { handleAutostart(q, r); });
  // Registered without a method, because the App's own routes tell them apart: the readings, for
  // instance, have GET pages and a POST for deleting.
  for (const char* sub : {"masterdata", "masterdata/", "access", "readings", "readings/", "meterstatus", "archive",
                          "archive/", "jahresabrechnung", "jahresabrechnung/"}) {
    router_.Handle(std::string("/house/{id}/") + sub, [this](Request& q, Response& r) { handleForked(q, r); });
  }
  router_.Handle("GET /house/{id}", withHouse([this](Request& q, Response& r, const HousePtr& h) {
                   handleMonth(q, r, h);
                 }));
  router_.Handle("POST /house/{id}/refresh", notInDemo(withHouse([this](Request& q, Response& r, const HousePtr& h) {
                   handleRefresh(q, r, h);
                 })));
  router_.Handle("POST /house/{id}/refresh/start",
                 notInDemo(withHouse([this](Request& q, Response& r, const HousePtr& h) { handleRefreshStart(q, r, h); })));
  router_.Handle("POST /house/{id}/provide", notInDemo(withHouse([this](Request& q, Response& r, const HousePtr& h) {
                   handleProvide(q, r, h);
                 })));
  router_.Handle("POST /house/{id}/provide/start",
                 notInDemo(withHouse([this](Request& q, Response& r, const HousePtr& h) { handleProvideStart(q, r, h); })));
  router_.Handle("GET /house/{id}/arbeit/{kind}", withHouse([this](Request& q, Response& r, const HousePtr& h) {
                   // One pattern serves both: a kind ending in ".json" asks for the status, any
                   // other for the page.
                   if (q.Param("kind").ends_with(".json")) return handleWorkStatus(q, r, h);
                   handleWorkPage(q, r, h);
                 }));
  router_.Handle("POST /house/{id}/arbeit/{kind}/stop", withHouse([this](Request& q, Response& r, const HousePtr& h) {
                   handleWorkStop(q, r, h);
                 }));
  router_.Handle("GET /house/{id}/tenant/{page}", withHouse([this](Request& q, Response& r, const HousePtr& h) {
                   handleTenantPage(q, r, h);
                 }));
  router_.Handle("GET /house/{id}/settings", withHouse([this](Request& q, Response& r, const HousePtr& h) {
                   handleSettings(q, r, h);
                 }));
  // The demo check is outermost, so a demo house is refused before its devices are looked at. The
  // handler then gets a position that was within the list when it was checked.
  const auto deviceRoute = [this](const char* path, void (Server::*handler)(Request&, Response&, const HousePtr&, std::size_t)) {
    router_.Handle(std::string("POST /house/{id}/") + path,
                   notInDemo(withDevice([this, handler](Request& q, Response& r, const HousePtr& h, std::size_t i) {
                     (this->*handler)(q, r, h, i);
                   })));
  };
  const auto houseRoute = [this](const char* path, void (Server::*handler)(Request&, Response&, const HousePtr&)) {
    router_.Handle(std::string("POST /house/{id}/") + path,
                   notInDemo(withHouse([this, handler](Request& q, Response& r, const HousePtr& h) {
                     (this->*handler)(q, r, h);
                   })));
  };
  deviceRoute("device/setup", &Server::handleDeviceSetup);
  deviceRoute("device/settings", &Server::handleDeviceSettings);
  deviceRoute("device/reminder", &Server::handleDeviceReminder);
  deviceRoute("device/new-secret", &Server::handleDeviceNewSecret);
  // Registered for the house, not a device: withDevice would answer 404 as long as the list is
  // empty, and no first device could be added.
  houseRoute("device/add", &Server::handleDeviceAdd);
  deviceRoute("device/name", &Server::handleDeviceName);
  deviceRoute("device/remove", &Server::handleDeviceRemove);
  houseRoute("auto-provide", &Server::handleAutoProvide);
  houseRoute("import", &Server::handleImportFile);
  deviceRoute("import-lan", &Server::handleImportLAN);
  router_.Handle("GET /house/{id}/letters", withHouse([this](Request& q, Response& r, const HousePtr& h) {
                   handleLetters(q, r, h);
                 }));
  // Not wrapped in notInDemo, so a demo house reaches this handler.
  router_.Handle("POST /house/{id}/remove", withHouse([this](Request& q, Response& r, const HousePtr& h) {
                   handleRemoveDemo(q, r, h);
                 }));
}

}  // namespace orvanta::web
