/*
 * Tests the month page from its single functions up to the full path of the data. The MonthPieces
 * tests call the functions for month, checklist and notice mail directly; the MonthPageTest tests
 * go through HTTP with the clock at 15 December 2026, which makes November the default month.
 * Expected figures are worked out a second way: from the registers of the demo meters, or by
 * comparing a house filled through collector, mailbox and refresh with the demo house.
 */
#include <regex>

#include "demo_house.h"
#include "collector.h"
#include "fixture.h"
#include "service.h"
#include "orvanta/report/report.h"
#include "orvanta/tenantpage/keys.h"
#include "orvanta/web/month.h"

namespace orvanta::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;


TEST(MonthPieces, DefaultMonthIsTheLastCompleteOne) {
  ASSERT_TRUE(telegram::Init());
  EXPECT_EQ(lastMonth(BerlinNoon(2026, 3, 15)), "2026-02");
  // In January the year has to step back as well.
  EXPECT_EQ(lastMonth(BerlinNoon(2026, 1, 1)), "2025-12");
  // Just after midnight on 1 March in Berlin is still the night of February's end in UTC.
  const auto earlyMarch = std::chrono::time_point_cast<std::chrono::microseconds>(
      cctz::convert(cctz::civil_second(2026, 3, 1, 0, 30, 0), telegram::Local()));
  // 00:30 in Berlin is 23:30 UTC on 28 February. Counted in UTC, the current month would still be
  // February and the result "2026-01".
  EXPECT_EQ(lastMonth(earlyMarch), "2026-02");
  // A month needs four digits for the year, two for the month, a value from 01 to 12 and nothing
  // after it.
  for (const char* bad : {"2026-13", "2026-3", "2026-00", "26-03", "2026-03-01", ""}) EXPECT_FALSE(validMonth(bad)) << bad;
  EXPECT_TRUE(validMonth("2026-12"));
}

TEST(MonthPieces, Checklist) {
  house::Config cfg;
  // The device entry must exist before Devices[0] is changed below. While it is neither waiting
  // nor has uploaded, the first step links to the settings.
  cfg.Devices.resize(1);
  web::Setup s = setupOf("/house/H", false, 0, 0, 0, 0, cfg);
  ASSERT_EQ(s.Steps.size(), 2u);
  EXPECT_TRUE(s.Show);
  EXPECT_EQ(s.Done, 0);
  EXPECT_EQ(s.Steps[0].Text, "PC und trelvik im selben Netz: Der orvanta richtet alles ein, das dauert etwa eine Minute.");
  EXPECT_EQ(s.Steps[0].Link, "/house/H/settings#geraet");
  EXPECT_EQ(s.Steps[1].Text, "Legen Sie die Wohnungen an und ordnen Sie die Zähler zu.");

  cfg.Devices[0].Fetch.Waiting = true;
  // The last three numbers show up in the texts: 3 units, 1 of them without a tenant, 2 received
  // meters without a unit.
  s = setupOf("/house/H", false, 0, 3, 1, 2, cfg);
  EXPECT_EQ(s.Steps[0].Text, "Warte auf die erste Übertragung des Geräts.");
  EXPECT_EQ(s.Steps[1].Text,
            "2 empfangene Zähler sind noch keiner Wohnung zugeordnet. 1 Wohnungen haben noch keinen Mieter.");

  // Waiting is still true here, so an upload time takes precedence over it. The step is then done
  // and loses its link.
  cfg.Devices[0].Fetch.Uploaded = BerlinNoon(2026, 3, 2);
  s = setupOf("/house/H", false, 10, 3, 0, 0, cfg);
  EXPECT_EQ(s.Steps[0].Text, "Verbunden, Daten bis 02.03., 12:00.");
  EXPECT_EQ(s.Steps[0].Link, "");
  EXPECT_EQ(s.Steps[1].Text, "3 Wohnungen, alle mit Mieter.");
  EXPECT_EQ(s.Done, 2);
  // With both steps done the checklist disappears.
  EXPECT_FALSE(s.Show);
  // With no units the second step would be open again, as in the first call; it is the demo flag
  // that hides the list.
  EXPECT_FALSE(setupOf("/house/H", true, 0, 0, 0, 0, cfg).Show);  // never in the demo house
}

TEST(MonthPieces, NoticeMail) {
  ASSERT_TRUE(telegram::Init());
  const std::string secret(52, 'A');
  masterdata::MasterData md;
  const auto day = [](const char* d) { return *telegram::ParseDay(d); };
  // One access for each rule: t1 and t2 share an address, which may appear once; t3 ended on 28
  // February, before the day asked for; t4 has no page; t5 has no address; t6 has characters that
  // matter in a link.
  md.Accesses = {{"t1", "W1", day("2024-01-01"), std::nullopt, "anna@example.org"},
                 {"t2", "W2", day("2024-01-01"), std::nullopt, "anna@example.org"},
                 {"t3", "W3", day("2024-01-01"), day("2026-02-28"), "gone@example.org"},
                 {"t4", "W4", day("2024-01-01"), std::nullopt, "notprovided@example.org"},
                 {"t5", "W5", day("2024-01-01"), std::nullopt, ""},
                 {"t6", "W6", day("2024-01-01"), std::nullopt, "b.c+d@example.org"}};
  house::PagesState pages;
  // The page IDs are derived from the same secret that noticeRecipients gets, since that is how an
  // access is matched to its page. t4 is left out on purpose.
  for (const char* t : {"t1", "t2", "t3", "t5", "t6"}) pages.IDs.push_back(tenantpage::Derive(secret, t).Page);
  const auto to = noticeRecipients(pages, secret, day("2026-03-15"), md);
  EXPECT_THAT(to, ::testing::ElementsAre("anna@example.org", "b.c+d@example.org"));

  const std::string link = mailto(to, noticeSubject("März 2026"), noticeBody("März 2026"));
  // The addresses go into bcc, so tenants do not see each other's. A "+" in an address becomes
  // %2B, while "@" and the separating comma stay; spaces are %20 and line breaks %0D%0A.
  EXPECT_EQ(link,
            "mailto:?bcc=anna@example.org,b.c%2Bd@example.org"
            "&subject=Ihre%20Verbrauchsinformation%20f%C3%BCr%20M%C3%A4rz%202026"
            "&body=Guten%20Tag%2C%0D%0A%0D%0AIhre%20Verbrauchsinformation%20f%C3%BCr%20M%C3%A4rz%202026%20ist%20"
            "verf%C3%BCgbar.%20Sie%20%C3%B6ffnen%20sie%20mit%20dem%20Link%20oder%20dem%20QR-Code%20aus%20Ihrem%20"
            "Zugangsbrief.%0D%0A%0D%0AMit%20freundlichen%20Gr%C3%BC%C3%9Fen%0D%0A");
}

// Leaves Start to the tests, because one of them has to pass the address of its own mailbox.
class MonthPageTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    server_.Now = [] { return BerlinNoon(2026, 12, 15); };
  }
};

TEST_F(MonthPageTest, DemoHouseShowsEveryUnitWithCheckedFigures) {
  Start();
  ASSERT_EQ(Post("/demo")->status, 303);
  const auto res = Get("/house/Testhaus");
  ASSERT_EQ(res->status, 200);
  const std::string& page = res->body;
  EXPECT_THAT(page, HasSubstr("<title>November 2026 · Testhaus — orvanta</title>"));
  EXPECT_THAT(page, HasSubstr("href=\"?month=2026-10\""));
  EXPECT_THAT(page, Not(HasSubstr("aria-label=\"Folgemonat\"")));  // the last complete month
  EXPECT_THAT(page, Not(HasSubstr("Aktualisieren")));
  EXPECT_THAT(page, Not(HasSubstr("Link kopieren")));
  EXPECT_THAT(page, HasSubstr("November 2026 bereitstellen</button>"));

  // Built anew, apart from the server, so the expected values do not come from the page under
  // test.
  const demo::DemoHouse demo = demo::BuildDemoHouse();
  for (const auto& unit : demo.MasterData.Units) {
    const std::string row = RowOf(page, unit.Name);
    // Stops at a missing row and names the unit, before the checks on its content.
    ASSERT_FALSE(row.empty()) << unit.Name;
    EXPECT_THAT(row, HasSubstr("zum Vormonat")) << unit.Name;
    EXPECT_THAT(row, HasSubstr("Heizung")) << unit.Name;
  }
  EXPECT_THAT(page, HasSubstr("<tr class=\"has-problems\">"));
  EXPECT_THAT(page, HasSubstr("kein Mieter eingetragen"));
  EXPECT_THAT(page, Not(HasSubstr("fehlt der Umrechnungsfaktor")));  // the demo is complete

  // Water of two units, worked out from the meters' own registers.
  const auto endOct = *telegram::ParseDay("2026-10-31");
  // November's use is the register at the end of 30 November minus the one at the end of 31
  // October.
  const auto endNov = *telegram::ParseDay("2026-11-30");
  for (const auto& [unitID, unitName] : {std::pair{"W1", "EG links"}, std::pair{"W2", "EG rechts"}}) {
    const std::string row = RowOf(page, unitName);
    for (const auto& kind : {masterdata::kHotWater, masterdata::kColdWater}) {
      std::int64_t liters = 0;
      // Adds up every meter of the unit and kind, as a unit may have more than one. A meter whose
      // point is not found is skipped.
      for (const auto& m : demo.Meters) {
        const auto& points = demo.MasterData.MeterPoints;
        const auto point = std::find_if(points.begin(), points.end(),
                                        [&](const masterdata::MeterPoint& p) { return p.ID == m.Meter.MeterPointID; });
        if (point == points.end() || point->UnitID != unitID || point->Kind != kind) continue;
        liters += DemoRegister(m, demo.First, endNov) - DemoRegister(m, demo.First, endOct);
      }
      const bool hot = kind == masterdata::kHotWater;
      // Liters become cubic meters with two decimals: 3450 liters are 3.45 m³. The kWh figure
      // below starts from the liters again and not from this rounded text.
      const std::string cubic = report::Number(static_cast<double>(liters) / 1000, 2) + " m³";
      // Hot water in kWh by the building's factor, the volume beside it.
      const std::string value =
          hot ? report::Number(static_cast<double>(liters) / 1000 * demo.MasterData.Building.HotWaterKWhPerM3, 0) +
                    " kWh (" + cubic + ")"
              : cubic;
      // Label and value are compared as one piece, so a cold water figure cannot pass for hot
      // water.
      const std::string expected = "<span class=\"kind-label\">" + std::string(hot ? "Warmwasser" : "Kaltwasser") +
                                   "</span><span class=\"num kind-value\">" + value + "</span>";
      EXPECT_THAT(row, HasSubstr(expected)) << unitName;
    }
  }
}

TEST_F(MonthPageTest, MonthFromTheRequest) {
  Start();
  Post("/demo");
  auto page = Get("/house/Testhaus?month=2026-10")->body;
  EXPECT_THAT(page, HasSubstr("<h1>Oktober 2026</h1>"));
  // October is followed by a complete month, so the link forward is there, unlike on the November
  // page.
  EXPECT_THAT(page, HasSubstr("href=\"?month=2026-11\""));
  page = Get("/house/Testhaus?month=2026-13")->body;  // invalid: the default month
  EXPECT_THAT(page, HasSubstr("<h1>November 2026</h1>"));
  EXPECT_EQ(Get("/house/nobody")->status, 404);
  // The demo house cannot be refreshed; the request leads back to its page with the error in the
  // query, where "+" stands for a space.
  EXPECT_THAT(Post("/house/Testhaus/refresh")->get_header_value("Location"),
              HasSubstr("/house/Testhaus?error=Im+Testhaus+nicht+m"));
}

TEST_F(MonthPageTest, NewHouseShowsTheChecklistOnly) {
  Start();
  Post("/house/new", "name=Haus+am+See");
  // The name has spaces, so it needs escaping in the path, while the form above sends them as "+".
  const auto page = Get("/house/" + PathEscape("Haus am See"))->body;
  EXPECT_THAT(page, HasSubstr("Haus am See einrichten"));
  EXPECT_THAT(page, HasSubstr("0 von 2 erledigt"));
  EXPECT_THAT(page, HasSubstr("Legen Sie die Wohnungen an und ordnen Sie die Zähler zu."));
  // Without units there is no table of figures, only the checklist and the note that nothing has
  // been provided.
  EXPECT_THAT(page, Not(HasSubstr("<table")));
  EXPECT_THAT(page, HasSubstr("Noch nichts bereitgestellt."));
}

// The whole road without a browser: the collector uploads to the local
// mailbox, a refresh fetches it, and the month page shows the values.
TEST_F(MonthPageTest, RefreshFetchesWhatTheCollectorUploaded) {
  LocalServer mailbox;
  const auto store = root_.parent_path() / (root_.filename().string() + "-mailbox");
  // Clears what a run that stopped early may have left, since a failed ASSERT skips the removal at
  // the end.
  std::filesystem::remove_all(store);
  tools::MailboxService service(store, 0);
  service.Register(mailbox.Http(), "/v1");
  mailbox.Start();
  // The mailbox must be running first, because the server is started with its address.
  Start(mailbox.Base("/v1"));
  ASSERT_EQ(Post("/house/new", "name=Haus")->status, 303);
  const auto h = server_.house("Haus");
  const demo::DemoHouse demo = demo::BuildDemoHouse();
  // The same master data as in the demo house, so that units and meters match when the two pages
  // are compared.
  ASSERT_TRUE(h->Save(h->MasterDataPath(), demo.MasterData));

  // The client hands the location over with %-escapes decoded, "+" left.
  const auto location = [](const httplib::Result& r) { return QueryUnescape(r->get_header_value("Location")); };
  auto res = Post("/house/Haus/refresh?month=2026-11");
  // A refresh with an empty mailbox must report an error in the redirect and not pass as "0 neue
  // Werte".
  EXPECT_THAT(location(res), HasSubstr("error=Das Gerät hat noch nichts übertragen."));

  // The collector takes the secret from the house's own configuration; it is what ties the upload
  // to this house.
  auto collector = tools::Collector::New(h->Config().Secret(), mailbox.Base("/v1"));
  ASSERT_TRUE(collector);
  // The range begins before 31 October, because November's figures need the reading at the end of
  // October as their starting point.
  const auto uploaded = collector->Upload(demo.Meters, *telegram::ParseDay("2026-10-20"),
                                          *telegram::ParseDay("2026-11-30"), 1796000000);
  ASSERT_TRUE(uploaded) << uploaded.error().Text();
  res = Post("/house/Haus/refresh?month=2026-11");
  EXPECT_THAT(location(res), HasSubstr("/house/Haus?month=2026-11&ok=Abgeholt: "));
  EXPECT_THAT(location(res), HasSubstr(" neue Werte. Das Gerät schickt in den nächsten 5 Minuten einen neueren Stand, dann noch "
                                  "einmal „Aktualisieren“."));
  EXPECT_THAT(location(res), Not(HasSubstr("Abgeholt: 0 ")));

  // Creates the reference house on the same server, only after the refresh of "Haus" has been
  // checked.
  Post("/demo");
  const auto fetched = Get("/house/Haus?month=2026-11")->body;
  const auto reference = Get("/house/Testhaus?month=2026-11")->body;
  EXPECT_THAT(fetched, HasSubstr("Aktualisieren"));
  for (const char* unit : {"EG links", "Dachgeschoss"}) {
    const std::string row = RowOf(fetched, unit);
    ASSERT_FALSE(row.empty());
    // Figures as in the demo house, which holds the same telegrams.
    const auto figures = [](const std::string& text) {
      std::vector<std::string> out;
      // Takes the text after each kind-value tag up to the next "<". The regex is a named variable
      // because the iterators keep pointing to it during the loop.
      const std::regex value("kind-value\">([^<]*)<");
      for (std::sregex_iterator it(text.begin(), text.end(), value), end; it != end; ++it) out.push_back((*it)[1]);
      return out;
    };
    // Two empty lists would be equal, so the comparison means something only if figures were
    // found.
    EXPECT_FALSE(figures(row).empty());
    EXPECT_EQ(figures(row), figures(RowOf(reference, unit))) << unit;
  }
  std::filesystem::remove_all(store);
}

}  // namespace
}  // namespace orvanta::web
