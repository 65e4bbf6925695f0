/*
 * Runs the server as a whole and checks what surrounds the pages: host and cookie checks, security
 * headers, static files, creating and removing houses, the mapping of operator pages below a
 * house, body limits and the fetch lock. Most tests go through a real HTTP client. Where the exact
 * escaping of a redirect matters they use Direct instead, because the client decodes the Location
 * header. Several tests add probe routes to a house's app to see what a handler really receives.
 * Probes capture locals of the test by reference, so they must not be called after it ends.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <filesystem>
#include <thread>

#include "orvanta/telegram/telegram.h"
#include "fixture.h"

namespace orvanta::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The requests carry a valid cookie, so a refusal can only be due to the host.
TEST_F(ServerTest, HostCheckComesFirst) {
  Start();
  httplib::Client c("127.0.0.1", http_.Port());
  const std::string port = std::to_string(http_.Port());
  // Host names compare without regard to letter case.
  for (const std::string& host : {"LOCALHOST:" + port, "127.0.0.1:" + port}) {
    auto headers = Cookie();
    // An explicit Host header takes the place of the one httplib would add by itself.
    headers.emplace("Host", host);
    const auto res = c.Get("/", headers);
    EXPECT_EQ(res->status, 200) << host;
  }
  // Refused are a host without the port, one with a digit put before the port, and a foreign name.
  // The first entry is spelled as std::string because all elements of the list must have one type.
  for (const std::string& host : {std::string("127.0.0.1"), "127.0.0.1:1" + port, "evil.example:" + port}) {
    auto headers = Cookie();
    headers.emplace("Host", host);
    const auto res = c.Get("/", headers);
    EXPECT_EQ(res->status, 421) << host;
    EXPECT_EQ(res->body, "Falsche Adresse");
    // The missing header shows that the refusal happens before the step that sets the security
    // headers.
    EXPECT_FALSE(res->has_header("X-Frame-Options"));
  }
}

// The start link trades the key in the address for a cookie and sends the browser on to the list;
// later requests are let in by that cookie alone.
TEST_F(ServerTest, StartLinkCookieAndSecurityHeaders) {
  Start();
  httplib::Client c("127.0.0.1", http_.Port());
  auto res = c.Get("/start?k=" + kKey);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/");
  EXPECT_EQ(res->get_header_value("Set-Cookie"), "orvanta=" + kKey + "; Path=/; HttpOnly; SameSite=Strict");

  res = c.Get("/start?k=" + std::string(64, 'b'));
  EXPECT_EQ(res->status, 403);
  EXPECT_THAT(res->body, HasSubstr("Bitte den orvanta über das Programm öffnen"));
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // The right key without its first character must fail like a wrong one: a partial match is no
  // match.
  res = c.Get("/start?k=" + kKey.substr(1));
  EXPECT_EQ(res->status, 403);
  // With a valid cookie the same path is just an unknown page, so the answer is 404 instead of
  // 403.
  res = c.Get("/start?k=bbbb", Cookie());
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(c.Get("/", {{"Cookie", "orvanta=" + std::string(64, 'b')}})->status, 403);

  // The headers must be on every kind of answer: an unknown page, a normal one, and a request
  // without the cookie.
  for (const auto& r : {c.Get("/nothing", Cookie()), c.Get("/", Cookie()), c.Get("/")}) {
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_EQ(r->get_header_value("Referrer-Policy"), "no-referrer");
    EXPECT_THAT(r->get_header_value("Content-Security-Policy"), HasSubstr("frame-ancestors 'none'"));
  }
}

TEST_F(ServerTest, StaticFilesWithTheirTypes) {
  Start();
  auto res = Get("/static/kelmar/app.js");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_THAT(res->body, HasSubstr("data-confirm"));
  EXPECT_EQ(Get("/static/style.css")->get_header_value("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(Get("/static/kelmar/icon.svg")->get_header_value("Content-Type"), "image/svg+xml");
  EXPECT_EQ(Get("/static/kelmar/missing.js")->status, 404);
  EXPECT_EQ(Get("/static/app.js")->status, 404);  // own files only below /static/kelmar/
  // The path exists but takes no POST, so the answer is 405.
  EXPECT_EQ(Post("/static/style.css")->status, 405);
}

TEST_F(ServerTest, EmptyDataFolderOffersDemoAndFirstHouse) {
  Start();
  const auto res = Get("/");
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  EXPECT_THAT(res->body, HasSubstr("<title>Häuser — orvanta</title>"));
  EXPECT_THAT(res->body, HasSubstr("Testhaus öffnen"));
  EXPECT_THAT(res->body, HasSubstr("Mein Haus mit trelvik"));
  EXPECT_THAT(res->body, HasSubstr("orvanta 1.2.3 – weil deine Daten dir gehören."));
  EXPECT_THAT(res->body, HasSubstr(root_.string()));
}

TEST_F(ServerTest, NewHousesAndTheDemoHouse) {
  Start();
  // An empty name creates nothing and returns to the list with the message in the query.
  auto res = Post("/house/new", "name=");
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/?error=Bitte+eine+Bezeichnung+angeben.");

  // In the form body "+" is a blank, while in the path of the redirect a blank must be %20.
  EXPECT_EQ(Direct("POST", "/house/new", "name=Haus+M%C3%BCller+2").get_header_value("Location"),
            "/house/Haus%20M%C3%BCller%202");
  // Names that differ only in letter case are two separate houses.
  Post("/house/new", "name=anbau");
  Post("/house/new", "name=Anbau");

  res = Post("/demo");
  EXPECT_EQ(res->get_header_value("Location"), "/house/Testhaus");
  // A second request leads to the existing demo house instead of creating another.
  EXPECT_EQ(Post("/demo")->get_header_value("Location"), "/house/Testhaus");
  std::vector<std::string> names;
  for (const auto& h : server_.Houses()) names.push_back(h->Name());
  // The order ignores letter case: by plain byte values "anbau" would come last, after "Testhaus".
  EXPECT_THAT(names, ::testing::ElementsAre("anbau", "Anbau", "Haus Müller 2", "Testhaus"));

  const auto list = Get("/")->body;
  EXPECT_THAT(list, HasSubstr("href=\"/house/Haus%20M%C3%BCller%202\""));
  EXPECT_THAT(list, HasSubstr("<td class=\"nowrap\">–</td>"));
  EXPECT_THAT(list, Not(HasSubstr("Testhaus öffnen")));
  EXPECT_THAT(list, HasSubstr("<h2>Neues Haus</h2>"));

  // Only the demo house can be removed this way; another house gets an error on its settings page.
  res = Post("/house/" + PathEscape("Haus Müller 2") + "/remove");
  EXPECT_THAT(res->get_header_value("Location"), HasSubstr("/settings?error=Nur+das+Testhaus"));
  res = Post("/house/Testhaus/remove");
  EXPECT_EQ(res->get_header_value("Location"), "/?ok=Das+Testhaus+ist+gelöscht.");  // as decoded by the client
  // Removal must take the house out of memory and its folder off the disk.
  EXPECT_EQ(server_.house("Testhaus"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(root_ / "Testhaus"));
  EXPECT_EQ(Post("/house/nobody/remove")->status, 404);
}

TEST_F(ServerTest, TheListShowsTheHousesName) {
  Start();
  ASSERT_EQ(Post("/house/new", "name=Haus")->status, 303);
  const auto h = server_.house("Haus");
  // This is a copy, so the change takes effect only through Save.
  auto md = h->Get();
  md.Building.Name = "Lindenweg 3";
  ASSERT_TRUE(h->Save(h->MasterDataPath(), md));
  // The building's name from the master data replaces the house's own name as the link text.
  EXPECT_THAT(Get("/")->body, HasSubstr(">Lindenweg 3</a>"));
}

// Messages travel in the address, which anyone can write, so the page has to escape them before
// showing them.
TEST_F(ServerTest, FlashAndErrorComeFromTheQuery) {
  Start();
  const auto body = Get("/?ok=Gespeichert.&error=%3Cb%3Eschlecht")->body;
  EXPECT_THAT(body, HasSubstr("Gespeichert."));
  EXPECT_THAT(body, HasSubstr("&lt;b&gt;schlecht"));
  EXPECT_THAT(body, Not(HasSubstr("<b>schlecht")));
}

// The message has to go before the fragment, since a browser does not send what follows "#". An
// address that already has a query is extended with "&", and an empty message adds no parameter.
TEST_F(ServerTest, BackKeepsTheFragmentBehindTheQuery) {
  httplib::Request raw;
  raw.path = "/house/x/settings";
  Request req(raw);
  Response res;
  Server::back(req, res, "/house/x/settings#automatisch", "Gespeichert.", "");
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.get_header_value("Location"), "/house/x/settings?ok=Gespeichert.#automatisch");
  // A fresh response, so the Location of the first call cannot be mistaken for the second.
  res = Response();
  Server::back(req, res, "/house/x?tab=anlage", "", "Nein & so");
  EXPECT_EQ(res.get_header_value("Location"), "/house/x?tab=anlage&error=Nein+%26+so");
}

// Pages are written for paths below /operator but are reached below /house/ and the house's ID.
// The path is mapped on the way in, and redirects are mapped back on the way out.
TEST_F(ServerTest, OperatorPagesLiveBelowTheirHouse) {
  Start();
  ASSERT_EQ(Post("/house/new", "name=Haus+M%C3%BCller+2")->status, 303);
  const auto h = server_.house("Haus Müller 2");
  ASSERT_NE(h, nullptr);
  std::string seenPath;
  // Probes on paths no page uses: the real pages come first in the table.
  server_.app(h)->Routes().Handle("GET /operator/archive/probe", [&](Request& req, Response& res) {
    // The handler must see /operator/archive/probe, without a trace of the house.
    seenPath = req.Path();
    Redirect(req, res, "/operator/masterdata?tab=meters#zaehler");
  });
  server_.app(h)->Routes().Handle("POST /operator/archive/probe", [&](Request& req, Response& res) {
    auto s = server_.app(h)->session();
    // The check is made by the handler, so the test has to fetch the session of the house's app
    // itself.
    if (!requireCSRF(&s, req)) return Text(res, 400, "bad request");
    Redirect(req, res, "meters");  // relative to the mapped path
  });
  const std::string base = "/house/" + PathEscape("Haus Müller 2");
  auto direct = Direct("GET", "/house/Haus Müller 2/archive/probe");
  EXPECT_EQ(seenPath, "/operator/archive/probe");
  EXPECT_EQ(direct.get_header_value("Location"), base + "/masterdata?tab=meters#zaehler");

  EXPECT_EQ(Post(base + "/archive/probe")->status, 400);
  EXPECT_EQ(Post(base + "/archive/probe", "csrf_token=" + std::string(63, 'c') + "d")->status, 400);
  direct = Direct("POST", "/house/Haus Müller 2/archive/probe", "csrf_token=" + kCSRF);
  EXPECT_EQ(direct.status, 303);
  // "meters" replaces the last segment of /operator/archive/probe, giving
  // /operator/archive/meters, which is then mapped back below the house.
  EXPECT_EQ(direct.get_header_value("Location"), base + "/archive/meters");

  EXPECT_EQ(Get(base + "/archive/nothing-here")->status, 404);
  EXPECT_EQ(Get(base + "/archive/probe")->status, 303);  // through the socket too
  EXPECT_EQ(Get("/house/nobody/masterdata")->status, 404);
}

TEST(Locations, RewrittenBetweenPathSpaces) {
  EXPECT_EQ(rewriteLocation("/house/a b", "/operator/masterdata?tab=units"), "/house/a b/masterdata?tab=units");
  // Only paths below "/operator/" are mapped; the bare word and foreign paths pass unchanged.
  EXPECT_EQ(rewriteLocation("/house/a", "/operator"), "/operator");
  EXPECT_EQ(rewriteLocation("/house/a", "/elsewhere"), "/elsewhere");
  EXPECT_EQ(escapeLocation("/house/a b", "/house/a%20b", "/house/a b/x"), "/house/a%20b/x");
  // The prefix must end at a slash: "/house/a bc" merely begins with the same letters as "/house/a
  // b" and is another house.
  EXPECT_EQ(escapeLocation("/house/a b", "/house/a%20b", "/house/a bc/x"), "/house/a bc/x");
}

TEST_F(ServerTest, DemoHouseRefusesDeviceActions) {
  Start();
  Post("/demo");
  bool ran = false;
  const Handler guarded = server_.notInDemo([&](Request&, Response&) { ran = true; });
  httplib::Request raw;
  raw.path = "/house/Testhaus/device/add";
  Request req(raw);
  // No router runs here, so the id it would have taken from the path is set by hand.
  req.SetParam("id", "Testhaus");
  Response res;
  guarded(req, res);
  // The wrapper must answer by itself; an error message alone would not prove that the action was
  // held back.
  EXPECT_FALSE(ran);
  EXPECT_EQ(res.get_header_value("Location"),
            "/house/Testhaus?error=Im+Testhaus+nicht+m%C3%B6glich%3A+Es+hat+kein+Ger%C3%A4t+und+keine+Mailbox.");
}

TEST_F(ServerTest, BodiesOverTheLimitCannotBeRead) {
  Start();
  bool readable = true;
  Post("/house/new", "name=x");
  server_.app(server_.house("x"))->Routes().Handle("POST /operator/readings/probe", [&](Request& req, Response& res) {
    readable = req.FormReadable();
    Text(res, 200, "seen");
  });
  // With "a=" in front, the body is two bytes longer than kMaxBody. The handler still runs, and it
  // has to ask FormReadable before trusting an empty form.
  const auto res = Post("/house/x/readings/probe", "a=" + std::string(kMaxBody, 'x'));
  EXPECT_EQ(res->body, "seen");
  EXPECT_FALSE(readable);
  // The small form shows that the refusal depends on the size and does not stick to the route.
  Post("/house/x/readings/probe", "a=" + std::string(1000, 'x'));
  EXPECT_TRUE(readable);

  // The archive import takes files far beyond that, written to disk as they come.
  httplib::Client client("127.0.0.1", http_.Port());
  const httplib::MultipartFormDataItems items = {{"csrf_token", kCSRF, "", ""},
                                                 {"file", std::string(3 * kMaxBody, 'x'), "big.db", "application/octet-stream"}};
  const auto big = client.Post("/house/x/archive/import", Cookie(), items);
  EXPECT_EQ(big->status, 200);
  // The file of x characters is no archive, so the import fails on its content. Getting that far
  // shows that the general limit did not stop it.
  EXPECT_THAT(big->body, ::testing::HasSubstr("Import fehlgeschlagen"));
}

// Holds one fetch inside a fake mailbox and shows that a second one neither waits for it nor calls
// the mailbox. If the second fetch did wait, this test would hang, because the release comes only
// after it.
TEST_F(ServerTest, OneFetchPerHouseAtATime) {
  LocalServer mailbox;
  std::atomic<int> calls{0};
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  mailbox.Http().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    // Only the first call blocks. The counter also guards the promise, since set_value throws when
    // called twice.
    if (++calls == 1) {
      entered.set_value();
      released.wait();
    }
    res.status = 404;
  });
  // Started first because the address handed to the server contains the mailbox's port.
  mailbox.Start();
  Start(mailbox.Base("/v1"));
  ASSERT_EQ(Post("/house/new", "name=Haus")->status, 303);
  const auto h = server_.house("Haus");
  std::thread first([&] { server_.fetch(h); });
  entered.get_future().wait();  // the first fetch is inside the mailbox now
  server_.fetch(h);             // returns at once with the current state
  EXPECT_EQ(calls.load(), 1);
  // The release must precede join, or both threads would wait for each other.
  release.set_value();
  first.join();
  EXPECT_EQ(calls.load(), 1);
  // Once the first fetch has ended, the house may be fetched again.
  server_.fetch(h);
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace orvanta::web

namespace orvanta::web {
namespace {

// House names become folder names, so names such as ".." and "a/b" must still give a folder
// directly below the data folder.
TEST_F(ServerTest, StrangePathsNeverLeaveTheDataFolder) {
  Start();
  Post("/house/new", "name=..");
  Post("/house/new", "name=a%2Fb");
  ASSERT_EQ(server_.Houses().size(), 2u);
  for (const auto& h : server_.Houses()) {
    EXPECT_TRUE(std::filesystem::exists(root_ / h->ID())) << h->ID();
    EXPECT_EQ(std::filesystem::path(h->Dir()).parent_path(), root_) << h->ID();
  }
  // Escaped slashes and dots, a zero byte and unknown names all end in 404. The refresh path
  // exists for POST only and gives 405.
  const struct {
    const char* path;
    int status;
  } cases[] = {
      {"/house/..%2F..%2Fetc", 404},       {"/house/a%2Fb", 404},         {"/house/%00", 404},
      {"/house/nobody/masterdata", 404},   {"/static/kelmar/..%2F..%2Fhouse.json", 404},
      {"/static/%2e%2e/%2e%2e/etc/passwd", 404}, {"/house/x/refresh", 405},
  };
  for (const auto& c : cases) {
    httplib::Client client("127.0.0.1", http_.Port());
    // Unclean paths are first answered with a redirect to the clean one, so the status that counts
    // is the one at its end.
    client.set_follow_location(true);
    const auto res = client.Get(c.path, Cookie());
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
  }
  // A form that is no form is read as empty, not as a crash.
  httplib::Client client("127.0.0.1", http_.Port());
  // No usable name can be read from this body, so it ends in a redirect, just as a form with an
  // empty name does.
  auto res = client.Post("/house/new", Cookie(), "%%%&&==name", "application/x-www-form-urlencoded");
  EXPECT_EQ(res->status, 303);
  res = client.Post("/house/new", Cookie(), "--x\r\nbroken", "multipart/form-data; boundary=x");
  EXPECT_EQ(res->status, 303);
}

}  // namespace
}  // namespace orvanta::web

namespace orvanta::web {
namespace {

TEST_F(ServerTest, AnswersAreNeverCompressed) {
  Start();
  httplib::Client client("127.0.0.1", http_.Port());
  // The client must not unpack anything itself, so that the body is checked exactly as it was
  // sent.
  client.set_decompress(false);
  auto headers = Cookie();
  headers.emplace("Accept-Encoding", "gzip, deflate, br");
  const auto res = client.Get("/", headers);
  ASSERT_EQ(res->status, 200);
  EXPECT_FALSE(res->has_header("Content-Encoding"));
  EXPECT_THAT(res->body, ::testing::HasSubstr("<html"));
}

}  // namespace
}  // namespace orvanta::web
