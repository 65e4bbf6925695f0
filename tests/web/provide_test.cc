#include <atomic>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "collector.h"
#include "demo_house.h"
#include "fixture.h"
#include "orvanta/heatcost/sent.h"
#include "orvanta/report/report.h"
#include "orvanta/tenantpage/keys.h"
#include "orvanta/tenantpage/page.h"
#include "orvanta/web/provide.h"
#include "service.h"

namespace orvanta::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

telegram::Day D(const char* text) { return *telegram::ParseDay(text); }

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

ByteView AsBytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

Instant BerlinNoon(int y, int m, int d) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(
      cctz::convert(cctz::civil_second(y, m, d, 12, 0, 0), telegram::Local()));
}

TEST(Wanted, StartAndMovingOut) {
  ASSERT_TRUE(telegram::Init());
  const auto access = [](const char* start, std::optional<const char*> end) {
    return masterdata::Access{"t", "W1", D(start), end ? std::optional(D(*end)) : std::nullopt, "", ""};
  };
  const auto today = D("2026-12-15");
  EXPECT_TRUE(wanted(access("2026-11-15", std::nullopt), "2026-11", today));
  EXPECT_FALSE(wanted(access("2026-12-01", std::nullopt), "2026-11", today));
  EXPECT_TRUE(wanted(access("2020-01-01", "2026-10-15"), "2026-11", today));   // exactly two months ago
  EXPECT_FALSE(wanted(access("2020-01-01", "2026-10-14"), "2026-11", today));  // two months and a day
  // 31 December + 2 months is 3 March, as calendars count.
  EXPECT_TRUE(wanted(access("2020-01-01", "2026-12-31"), "2026-11", D("2027-03-03")));
  EXPECT_FALSE(wanted(access("2020-01-01", "2026-12-31"), "2026-11", D("2027-03-04")));
}

TEST(TenantPage, MonthsOfATenancy) {
  ASSERT_TRUE(telegram::Init());
  masterdata::Access a{"t", "W1", D("2026-01-20"), std::nullopt, "", ""};
  EXPECT_EQ(tenantpage::Months(a, "2026-11").size(), 11u);
  a.Start = D("2020-01-01");
  const auto all = tenantpage::Months(a, "2026-11");
  ASSERT_EQ(all.size(), 24u);
  EXPECT_EQ(all.front(), "2024-12");
  EXPECT_EQ(all.back(), "2026-11");
  a.End = D("2026-06-30");
  EXPECT_EQ(tenantpage::Months(a, "2026-11").back(), "2026-06");
  a = {"t", "W1", D("2026-12-01"), std::nullopt, "", ""};
  EXPECT_TRUE(tenantpage::Months(a, "2026-11").empty());
}

TEST(TenantPage, FigureTexts) {
  EXPECT_EQ(tenantpage::signedPercent(0.4), "±0 %");
  EXPECT_EQ(tenantpage::signedPercent(-0.6), "\u22121 %");
  EXPECT_EQ(tenantpage::signedPercent(2.5), "+3 %");
  EXPECT_EQ(tenantpage::percent(12.4), "+12 %");
  EXPECT_EQ(tenantpage::percent(-3), "-3 %");
  EXPECT_EQ(tenantpage::consumption(masterdata::kColdWater, 12345), "12,345");
  EXPECT_EQ(tenantpage::consumption(masterdata::kHeatCostAllocator, 117), "117");
  EXPECT_EQ(tenantpage::kindClass(masterdata::kHeatMeter), "heat");
  EXPECT_EQ(tenantpage::kindLabel(masterdata::kHeatMeter), "Heizung (Wärmemenge)");
}

// A house whose collector has uploaded the demo meters to a local mailbox,
// with the demo master data.
class ProvideTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    server_.Now = [] { return BerlinNoon(2026, 12, 15); };
  }
  void TearDown() override {
    mailbox_.Stop();
    ServerTest::TearDown();
    std::filesystem::remove_all(store_);
  }
  // `slowData`: the mailbox waits this many milliseconds before it answers
  // a download of the device's data, as on a slow line.
  void Open(int dailyLimit = 0, const tools::MailboxLimits& limits = {}, const std::atomic<int>* slowData = nullptr) {
    store_ = root_.parent_path() / (root_.filename().string() + "-mailbox");
    std::filesystem::remove_all(store_);
    service_ = std::make_unique<tools::MailboxService>(store_, dailyLimit, limits);
    service_->Register(mailbox_.Http(), "/v1");
    if (slowData != nullptr) {
      mailbox_.Http().set_pre_routing_handler([slowData](const httplib::Request& req, httplib::Response&) {
        if (req.method == "GET" && req.path.ends_with("/data")) {
          std::this_thread::sleep_for(std::chrono::milliseconds(slowData->load()));
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });
    }
    mailbox_.Start();
    Start(mailbox_.Base("/v1"));
    ASSERT_EQ(Post("/house/new", "name=Haus")->status, 303);
    h_ = server_.house("Haus");
    md_ = demo_.MasterData;
    md_.Units[6].Name = "<b>\"Dach\" & Co</b>";
    ASSERT_TRUE(h_->Save(h_->MasterDataPath(), md_));
    auto collector = tools::Collector::New(h_->Config().Secret(), mailbox_.Base("/v1"));
    ASSERT_TRUE(collector);
    ASSERT_TRUE(collector->Upload(demo_.Meters, D("2026-10-20"), D("2026-11-30"), 1796000000));
    ASSERT_EQ(Post("/house/Haus/refresh?month=2026-11")->status, 303);
  }
  std::string Location(const httplib::Result& r) { return QueryUnescape(r->get_header_value("Location")); }
  std::set<std::string> Stored() {
    std::set<std::string> pages;
    const auto dir = store_ / h_->DeviceKeys(0).IDHex() / "pages";
    if (!std::filesystem::exists(dir)) return pages;
    for (const auto& f : std::filesystem::directory_iterator(dir)) pages.insert(f.path().stem().string());
    return pages;
  }
  std::string PageOf(const std::string& token) { return tenantpage::Derive(h_->Config().Secret(), token).Page; }

  demo::DemoHouse demo_ = demo::BuildDemoHouse();
  masterdata::MasterData md_;
  std::filesystem::path store_;
  std::unique_ptr<tools::MailboxService> service_;
  LocalServer mailbox_;
  HousePtr h_;
};

TEST_F(ProvideTest, ProvidesEveryTenantAndOpensInTheTenantsBrowser) {
  Open();
  EXPECT_THAT(Location(Post("/house/Haus/provide", "month=2026-12")),
              HasSubstr("error=Bereitstellen geht erst, wenn der Monat vorbei ist."));
  // Read off the demo's tenants: all but the family that left W2 at the
  // end of July 2025, more than two months before November 2026.
  std::set<std::string> expected;
  for (const auto& a : md_.Accesses) {
    if (a.Email != "familie.yilmaz@example.org") expected.insert(PageOf(a.Token));
  }
  ASSERT_EQ(expected.size(), 6u);
  const auto res = Post("/house/Haus/provide", "month=2026-11");
  EXPECT_EQ(Location(res), "/house/Haus?month=2026-11&ok=November 2026 ist bereitgestellt: " +
                               std::to_string(expected.size()) + " Mieterseiten in der Mailbox.");
  const auto cfg = h_->Config();
  EXPECT_EQ(cfg.Pages.Month, "2026-11");
  EXPECT_EQ(cfg.Pages.At, BerlinNoon(2026, 12, 15));
  EXPECT_EQ(std::set<std::string>(cfg.Pages.IDs.begin(), cfg.Pages.IDs.end()), expected);
  EXPECT_EQ(Stored(), expected);

  // The stored body opens with the key of the link, as the tenant's browser does.
  const auto& access = md_.Accesses.back();
  const auto keys = tenantpage::Derive(cfg.Secret(), access.Token);
  httplib::Client viewer("127.0.0.1", mailbox_.Port());
  const auto body = viewer.Get("/v1/mailbox/" + h_->DeviceKeys(0).IDHex() + "/pages/" + keys.Page);
  ASSERT_EQ(body->status, 200);
  const auto html = tenantpage::Open(keys, h_->DeviceKeys(0).IDHex(), AsBytes(body->body));
  ASSERT_TRUE(html);
  EXPECT_THAT(*html, HasSubstr("<title>Verbrauchsinformation · "));
  EXPECT_THAT(*html, HasSubstr("data-month=\"2026-11\""));
  EXPECT_THAT(*html, HasSubstr("QZ_UVI_CHARTS"));
  // The local preview is the very document the tenant sees.
  EXPECT_EQ(*html, Get("/house/Haus/tenant/" + keys.Page + "?month=2026-11")->body);

  // Self-contained: nothing is loaded from anywhere.
  EXPECT_FALSE(std::regex_search(*html, std::regex(R"(\ssrc\s*=)")));
  EXPECT_FALSE(std::regex_search(*html, std::regex(R"(<link\b)")));
  EXPECT_THAT(*html, Not(HasSubstr("@import")));
  std::smatch url;
  const std::regex urlPattern(R"(url\(\s*['"]?([a-z]*))");
  for (auto it = html->cbegin(); std::regex_search(it, html->cend(), url, urlPattern); it = url.suffix().first) {
    EXPECT_EQ(url[1], "data");
  }
  const std::regex href(R"re(href="([^"]*)")re");
  for (std::sregex_iterator it(html->begin(), html->end(), href), end; it != end; ++it) {
    EXPECT_THAT((*it)[1].str(), ::testing::StartsWith("https://postfach.orvanta.de/"));  // imprint and privacy
  }

  // The same month again: the same pages, nothing deleted.
  EXPECT_THAT(Location(Post("/house/Haus/provide", "month=2026-11")), Not(HasSubstr("gelöscht")));
  EXPECT_EQ(Stored(), expected);
}

TEST_F(ProvideTest, CompactPagesHaveNoCharts) {
  Open();
  md_.Building.UVICompact = true;
  ASSERT_TRUE(h_->Save(h_->MasterDataPath(), md_));
  const auto html = Get("/house/Haus/tenant/" + PageOf(md_.Accesses[0].Token) + "?month=2026-11")->body;
  EXPECT_THAT(html, HasSubstr("ggü. Vorjahresmonat"));
  EXPECT_THAT(html, Not(HasSubstr("QZ_UVI_CHARTS")));
  EXPECT_THAT(html, Not(HasSubstr("uvi-chart-heating")));
}

TEST_F(ProvideTest, OldPagesGoAndThoseTheMailboxNoLongerHasCountAsDeleted) {
  Open();
  ASSERT_EQ(Post("/house/Haus/provide", "month=2026-11")->status, 303);
  const std::string oldPage = PageOf(md_.Accesses[0].Token);
  md_.Accesses[0].Token = "a-new-token-for-the-first-tenant";
  ASSERT_TRUE(h_->Save(h_->MasterDataPath(), md_));
  const std::string ghost(32, 'f');  // never uploaded: its deletion gets 404
  ASSERT_TRUE(h_->Update([&](house::Config& c) { c.Pages.IDs.push_back(ghost); }));

  EXPECT_THAT(Location(Post("/house/Haus/provide", "month=2026-11")), HasSubstr(" 2 nicht mehr gebrauchte gelöscht."));
  const auto ids = h_->Config().Pages.IDs;
  EXPECT_FALSE(std::count(ids.begin(), ids.end(), oldPage));
  EXPECT_FALSE(std::count(ids.begin(), ids.end(), ghost));
  EXPECT_TRUE(std::count(ids.begin(), ids.end(), PageOf(md_.Accesses[0].Token)));
  EXPECT_FALSE(Stored().contains(oldPage));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), Stored());
}

TEST_F(ProvideTest, AFactorNoSaveLetsThroughStopsProviding) {
  Open();
  md_.Meters[0].Factor = -0.5;  // as a file written by hand may hold it
  ASSERT_TRUE(h_->Save(h_->MasterDataPath(), md_));
  EXPECT_THAT(Location(Post("/house/Haus/provide", "month=2026-11")),
              HasSubstr("error=Nicht bereitgestellt: Zähler " + md_.Meters[0].Number +
                        ": Faktor -0,5 muss größer als 0 sein. Bitte in den Stammdaten berichtigen."));
  EXPECT_TRUE(Stored().empty());
  // The month page says so, and which meter.
  const std::string page = Get("/house/Haus?month=2026-11")->body;
  EXPECT_THAT(page, HasSubstr("Diese Faktoren sind ungültig"));
  EXPECT_THAT(page, HasSubstr("<li>Zähler " + md_.Meters[0].Number + ": Faktor -0,5 muss größer als 0 sein</li>"));
}

TEST_F(ProvideTest, WithNoTenantWantedTheOldPagesStillGo) {
  Open();
  ASSERT_EQ(Post("/house/Haus/provide", "month=2026-11")->status, 303);
  ASSERT_FALSE(Stored().empty());
  for (auto& a : md_.Accesses) a.End = D("2025-01-31");
  ASSERT_TRUE(h_->Save(h_->MasterDataPath(), md_));
  EXPECT_THAT(Location(Post("/house/Haus/provide", "month=2026-11")),
              HasSubstr("error=Für November 2026 ist kein Mieter eingetragen."));
  EXPECT_TRUE(Stored().empty());
  EXPECT_TRUE(h_->Config().Pages.IDs.empty());
}

TEST_F(ProvideTest, OneProvidingPerHouseAtATime) {
  Open();
  // The first run is held inside, after it began; a second one meanwhile
  // is refused with a message, and the first ends as if alone.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  std::atomic<bool> armed = true;
  server_.Now = [&] {
    if (armed && server_.Providing(h_->ID())) {
      armed = false;
      std::unique_lock lock(mu);
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    return BerlinNoon(2026, 12, 15);
  };
  std::thread first([&] {
    EXPECT_THAT(Location(Post("/house/Haus/provide", "month=2026-11")), HasSubstr("ok=November 2026 ist bereitgestellt"));
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return held; });
  }
  EXPECT_THAT(Location(Post("/house/Haus/provide", "month=2026-10")),
              HasSubstr("error=Die Mieterseiten dieses Hauses werden gerade bereitgestellt."));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  const auto cfg = h_->Config();
  EXPECT_EQ(cfg.Pages.Month, "2026-11");
  EXPECT_EQ(std::set<std::string>(cfg.Pages.IDs.begin(), cfg.Pages.IDs.end()), Stored());
  EXPECT_FALSE(server_.Providing(h_->ID()));
}

TEST_F(ProvideTest, ARunFasterThanTheServiceAllowsWaitsAsItIsAskedTo) {
  tools::MailboxLimits limits;
  // The collector's upload and the fetch fit into the burst, the pages do
  // not: however long the setup took, providing has to wait.
  limits.RequestsPerSecond = 1;
  limits.RequestBurst = 5;
  Open(0, limits);
  ASSERT_GE(md_.Accesses.size(), 7u);
  const auto start = std::chrono::steady_clock::now();
  const auto res = Post("/house/Haus/provide", "month=2026-11");
  EXPECT_THAT(Location(res), HasSubstr("ist bereitgestellt"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "the service asked it to wait";
  const auto ids = h_->Config().Pages.IDs;
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), Stored());
  const auto tenants = std::count_if(md_.Accesses.begin(), md_.Accesses.end(),
                                     [](const auto& a) { return wanted(a, "2026-11", D("2026-12-15")); });
  EXPECT_EQ(Stored().size(), static_cast<std::size_t>(tenants));
}

// Providing started on its own page runs beside the program, counts its
// pages, finds itself again on a second start, and stops when asked: the
// pages it uploaded are recorded, so that none is left unaccounted for in
// the mailbox, and the rest are not begun.
TEST_F(ProvideTest, ProvidingOnItsPageShowsHowFarItIsAndStops) {
  tools::MailboxLimits limits;
  limits.RequestsPerSecond = 1;  // a page a second: time to watch and stop
  limits.RequestBurst = 5;
  Open(0, limits);
  const std::string page = "/house/Haus/arbeit/bereitstellen";
  const auto started = Post("/house/Haus/provide/start", "month=2026-11");
  ASSERT_EQ(started->status, 303);
  EXPECT_EQ(started->get_header_value("Location"), page);
  EXPECT_EQ(Post("/house/Haus/provide/start", "month=2026-11")->get_header_value("Location"), page);
  const auto status = [&] { return nlohmann::json::parse(Get(page + ".json")->body); };
  const auto until = [&](const std::function<bool(const nlohmann::json&)>& done) {
    for (int i = 0; i < 600; ++i) {
      if (done(status())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  ASSERT_TRUE(until([](const nlohmann::json& s) { return s["done"].get<int>() >= 1; }));
  EXPECT_EQ(status()["total"], 6);
  const std::string shown = Get(page)->body;
  EXPECT_THAT(shown, HasSubstr("von 6 Seiten"));
  EXPECT_THAT(shown, HasSubstr(">Anhalten</button>"));
  EXPECT_THAT(shown, HasSubstr("<noscript><meta http-equiv=\"refresh\" content=\"2\"></noscript>"));

  ASSERT_EQ(Post(page + "/stop", "")->status, 303);
  ASSERT_TRUE(until([](const nlohmann::json& s) { return !s["running"].get<bool>(); }));
  const auto s = status();
  EXPECT_THAT(s["error"].get<std::string>(), ::testing::StartsWith("Angehalten: "));
  EXPECT_LT(s["done"].get<int>(), 6);
  const auto ids = h_->Config().Pages.IDs;
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), Stored());
  EXPECT_EQ(Stored().size(), s["done"].get<std::size_t>());
  EXPECT_THAT(Get(page)->body, Not(HasSubstr("<noscript><meta http-equiv")));
  EXPECT_EQ(Get("/house/Haus/arbeit/nichts")->status, 404);
}

// A fetch started from the month page answers there when it ends within a
// moment. A long one shows on a page of its own and can be stopped there:
// nothing of it is taken in, and the next fetch gets the same data.
TEST_F(ProvideTest, ALongFetchShowsOnItsPageAndStopsWhole) {
  std::atomic<int> slow = 0;
  Open(0, {}, &slow);
  const auto quick = Post("/house/Haus/refresh/start?month=2026-11");
  EXPECT_EQ(Location(quick), "/house/Haus?month=2026-11&ok=Abgeholt: 0 neue Werte. Das Gerät schickt in den nächsten 5 "
                             "Minuten einen neueren Stand, dann noch einmal „Aktualisieren“.");

  auto collector = tools::Collector::New(h_->Config().Secret(), mailbox_.Base("/v1"));
  ASSERT_TRUE(collector);
  ASSERT_TRUE(collector->Upload(demo_.Meters, D("2026-12-01"), D("2026-12-14"), 1797000000));
  const std::int64_t before = h_->Store().Stats(D("2026-12-15"))->TotalEntries;
  const house::FetchState fetched = h_->Config().Devices[0].Fetch;
  slow = 3000;
  const auto started = Post("/house/Haus/refresh/start?month=2026-11");
  ASSERT_EQ(started->get_header_value("Location"), "/house/Haus/arbeit/abholen");
  const std::string shown = Get("/house/Haus/arbeit/abholen")->body;
  EXPECT_THAT(shown, HasSubstr("<h1>Daten abholen</h1>"));
  EXPECT_THAT(shown, HasSubstr("Anhalten verwirft, was dieses Abholen bisher übernommen hat"));
  ASSERT_EQ(Post("/house/Haus/arbeit/abholen/stop", "")->status, 303);
  const nlohmann::json status = WorkEnded("Haus", "abholen");
  EXPECT_EQ(status["error"], "Angehalten: aus dem Abholen ist nichts übernommen; das nächste Abholen holt dieselben Daten.");
  EXPECT_EQ(h_->Store().Stats(D("2026-12-15"))->TotalEntries, before);
  EXPECT_EQ(h_->Config().Devices[0].Fetch.ETag, fetched.ETag);
  EXPECT_EQ(h_->Config().Devices[0].Fetch.At, fetched.At);

  slow = 0;
  const std::string again = Location(Post("/house/Haus/refresh/start?month=2026-11"));
  EXPECT_THAT(again, HasSubstr("ok=Abgeholt: "));
  EXPECT_THAT(again, Not(HasSubstr("Abgeholt: 0 ")));
  EXPECT_GT(h_->Store().Stats(D("2026-12-15"))->TotalEntries, before);
}

TEST_F(ProvideTest, AFailurePartWayForgetsNoPage) {
  Open(4);  // the upload and three changes a day, then the mailbox refuses
  const auto before = h_->Config().Pages;
  const auto res = Post("/house/Haus/provide", "month=2026-11");
  // The day's limit keeps the Part's words: it has no time to come back.
  EXPECT_THAT(Location(res), HasSubstr("error=Nicht bereitgestellt: Heute schon zu viele Änderungen, bitte morgen wieder."));
  const auto after = h_->Config().Pages;
  EXPECT_EQ(after.Month, before.Month);
  EXPECT_EQ(after.At, before.At);
  const auto stored = Stored();
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(std::set<std::string>(after.IDs.begin(), after.IDs.end()), stored);
}

// What a user and the automatic rounds may start at the same time: fetches,
// providing, rounds, master data saves, devices added and removed, pages
// viewed. Each answers as alone, and what each saved is there afterwards.
TEST_F(ProvideTest, FetchesProvidingRoundsSavesAndViewsRunTogether) {
  Open();
  constexpr int kTimes = 4;
  std::mutex mu;
  std::vector<std::string> failures;
  // A refresh may find the device it asks gone, or the house waiting for
  // the first upload of a device: the one added and removed meanwhile, whose
  // mailbox does not exist. Those are its answers, not failures.
  const auto check = [&](const std::string& what, const httplib::Result& res) {
    const std::string location = res ? Location(res) : "";
    const bool meanwhile = location.find("Das Gerät gibt es nicht mehr.") != std::string::npos ||
                           location.find("Das Gerät hat noch nichts übertragen.") != std::string::npos ||
                           location.find("werden gerade bereitgestellt") != std::string::npos;
    if (res &&
        (res->status == 200 || (res->status == 303 && (location.find("error=") == std::string::npos || meanwhile)))) {
      return;
    }
    std::lock_guard lock(mu);
    failures.push_back(what + ": " + (res ? std::to_string(res->status) + " " + Location(res) : "no answer"));
  };
  const std::string token = "csrf_token=" + kCSRF;
  std::vector<std::thread> users;
  users.emplace_back([&] {
    for (int i = 0; i < kTimes; ++i) check("refresh", Post("/house/Haus/refresh?month=2026-11"));
  });
  users.emplace_back([&] {
    for (int i = 0; i < kTimes; ++i) check("provide", Post("/house/Haus/provide", "month=2026-11"));
  });
  users.emplace_back([&] {
    for (int i = 0; i < kTimes; ++i) server_.autoRound(i == 0);
  });
  users.emplace_back([&] {
    for (int i = 0; i < kTimes; ++i) {
      check("save", Post("/house/Haus/masterdata/unit", token + "&id=Z" + std::to_string(i) + "&area=40"));
    }
  });
  users.emplace_back([&] {
    for (int i = 0; i < kTimes; ++i) {
      check("add", Post("/house/Haus/device/add", "name=Dach"));
      check("remove", Post("/house/Haus/device/remove", "dev=1&confirmed=1"));
    }
  });
  users.emplace_back([&] {
    for (int i = 0; i < kTimes; ++i) {
      for (const char* page : {"/house/Haus?month=2026-11", "/house/Haus/readings", "/house/Haus/settings", "/"}) {
        check(page, Get(page));
      }
    }
  });
  for (auto& u : users) u.join();
  EXPECT_THAT(failures, ::testing::IsEmpty());

  std::set<std::string> units;
  for (const auto& u : h_->Get().Units) units.insert(u.ID);
  for (int i = 0; i < kTimes; ++i) EXPECT_TRUE(units.contains("Z" + std::to_string(i)));
  const auto cfg = h_->Config();
  EXPECT_EQ(cfg.Devices.size(), 1u);
  EXPECT_EQ(cfg.Pages.Month, "2026-11");
  EXPECT_EQ(std::set<std::string>(cfg.Pages.IDs.begin(), cfg.Pages.IDs.end()), Stored());
}

TEST_F(ProvideTest, LettersEscapeAndCarryTheLinkAsQRCode) {
  Open();
  auto page = Get("/house/Haus/letters")->body;
  EXPECT_THAT(page, HasSubstr("Wohnung &lt;b&gt;&quot;Dach&quot; &amp; Co&lt;/b&gt;"));
  EXPECT_THAT(page, Not(HasSubstr("<b>\"Dach\"")));
  EXPECT_THAT(page, HasSubstr("Die Seite ist noch nicht bereitgestellt."));
  EXPECT_THAT(page, HasSubstr("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 "));
  const auto keys = tenantpage::Derive(h_->Config().Secret(), md_.Accesses[0].Token);
  EXPECT_THAT(page, HasSubstr(keys.Link(mailbox_.Base("/v1"), h_->DeviceKeys(0).IDHex())));

  Post("/house/Haus/provide", "month=2026-11");
  page = Get("/house/Haus/letters?page=" + keys.Page)->body;
  EXPECT_THAT(page, Not(HasSubstr("noch nicht bereitgestellt")));
  EXPECT_EQ(Count(page, "<article class=\"letter\">"), 1);
  EXPECT_EQ(Count(Get("/house/Haus/letters?page=nothing")->body, "<article class=\"letter\">"), 0);

  for (const auto& a : md_.Accesses) {
    if (a.UnitID != md_.Units[6].ID) continue;
    const auto tenant = Get("/house/Haus/tenant/" + PageOf(a.Token) + "?month=2026-11");
    EXPECT_EQ(tenant->get_header_value("Cache-Control"), "no-store");
    EXPECT_THAT(tenant->body, HasSubstr("Wohnung &lt;b&gt;&quot;Dach&quot; &amp; Co&lt;/b&gt;"));
    EXPECT_THAT(tenant->body, Not(HasSubstr("<b>\"Dach\"")));
  }
  EXPECT_EQ(Get("/house/Haus/tenant/" + std::string(32, '0'))->status, 404);
}

// A statement given to the tenants reaches each tenant's page, their own
// sheet only, also the page of a family that moved out long ago; the day it
// first got there is kept, and a correction replaces it on the page.
TEST_F(ProvideTest, AStatementReachesEveryTenantOfItsPeriodAndOnlyTheirSheet) {
  Open();
  heatcost::SentStatement sent;
  sent.Period = {D("2025-01-01"), D("2025-12-31")};
  sent.PublishedAt = "2026-12-14T10:00:00+01:00";
  for (const auto& a : md_.Accesses) {
    heatcost::SentSheet sheet;
    sheet.Tokens = {a.Token};
    sheet.UnitID = a.UnitID;
    sheet.From = D("2025-01-01");
    sheet.To = D("2025-12-31");
    sheet.Html = "<article>Blatt-" + a.Token + "-v1</article>";
    sent.Sheets.push_back(sheet);
  }
  ASSERT_TRUE(heatcost::Publish(h_->Dir(), sent));
  const auto res = Post("/house/Haus/provide", "month=2026-11");
  EXPECT_THAT(Location(res), HasSubstr("ok=November 2026 ist bereitgestellt: 7 Mieterseiten"));
  const auto secret = h_->Config().Secret();
  const std::string box = h_->DeviceKeys(0).IDHex();
  httplib::Client viewer("127.0.0.1", mailbox_.Port());
  auto opened = [&](const masterdata::Access& a) {
    const auto keys = tenantpage::Derive(secret, a.Token);
    const auto body = viewer.Get("/v1/mailbox/" + box + "/pages/" + keys.Page);
    EXPECT_EQ(body->status, 200);
    return tenantpage::Open(keys, box, AsBytes(body->body)).value_or("");
  };
  for (const auto& a : md_.Accesses) {
    const std::string html = opened(a);
    EXPECT_THAT(html, HasSubstr("<h2>Heizkostenabrechnung 2025</h2>"));
    EXPECT_THAT(html, HasSubstr("Blatt-" + a.Token + "-v1")) << a.Email;
    for (const auto& other : md_.Accesses) {
      if (other.Token != a.Token) EXPECT_THAT(html, Not(HasSubstr("Blatt-" + other.Token))) << a.Email;
    }
  }
  auto deliveries = heatcost::LoadDeliveries(h_->Dir()).value();
  ASSERT_EQ(deliveries.size(), md_.Accesses.size());
  for (const auto& d : deliveries) EXPECT_TRUE(d.ProvidedAt.starts_with("2026-12-15T12:00:00")) << d.ProvidedAt;
  // The family that left W2 in July 2025 is offered a letter again.
  EXPECT_EQ(Count(Get("/house/Haus/letters")->body, "<article class=\"letter\">"), 7);

  // Provided again a week later: the first day stays the day of delivery.
  // A correction takes the first version's place on every page.
  server_.Now = [] { return BerlinNoon(2026, 12, 22); };
  for (auto& sheet : sent.Sheets) sheet.Html = "<article>Blatt-" + sheet.Tokens[0] + "-v2</article>";
  ASSERT_EQ(heatcost::Publish(h_->Dir(), sent).value().Version, 2);
  ASSERT_EQ(Post("/house/Haus/provide", "month=2026-11")->status, 303);
  for (const auto& a : md_.Accesses) {
    const std::string html = opened(a);
    EXPECT_THAT(html, HasSubstr("Blatt-" + a.Token + "-v2"));
    EXPECT_THAT(html, Not(HasSubstr("-v1<")));
    EXPECT_THAT(html, HasSubstr("<strong>Korrektur</strong> vom 14.12.2026"));
  }
  deliveries = heatcost::LoadDeliveries(h_->Dir()).value();
  ASSERT_EQ(deliveries.size(), 2 * md_.Accesses.size());
  for (const auto& d : deliveries) {
    EXPECT_TRUE(d.ProvidedAt.starts_with(d.Version == 1 ? "2026-12-15" : "2026-12-22")) << d.ProvidedAt;
  }
}

}  // namespace
}  // namespace orvanta::web
