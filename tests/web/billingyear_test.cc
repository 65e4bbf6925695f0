/*
 * Checks the yearly heating statement of the demo house, from consumption figures through entered
 * costs to the copies sent to the tenants. Requests go through the server, and the results are
 * checked twice: in the pages and CSVs it returns and in the files it leaves in the house's
 * folder. The steps build on each other: costs must be saved before there are shares, advances or
 * a statement to publish. A published statement becomes a file of its own, which later changes of
 * the costs leave alone.
 */
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "fixture.h"
#include "orvanta/heatcost/heatcost.h"
#include "orvanta/heatcost/sent.h"

namespace orvanta::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class BillingYearPageTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // With the clock in December 2026, the last full year is 2025, the period used by nearly all
    // requests here.
    server_.Now = [] { return BerlinNoon(2026, 12, 17); };
    Start();
    ASSERT_EQ(Post("/demo")->status, 303);
    // This is just the path; the file does not exist until a test has saved costs.
    costs_ = root_ / "Testhaus" / heatcost::kCostsFile;
  }
  // Puts the form's token and the year 2025 before the given fields. The rest must already be
  // URL-encoded and may be empty.
  std::string Form(const std::string& rest) {
    return "csrf_token=" + kCSRF + "&von=2025-01-01&bis=2025-12-31&" + rest;
  }
  std::filesystem::path costs_;
};

TEST_F(BillingYearPageTest, ShowsLastYearsFiguresSplitAtTheMove) {
  // No period is given in the query, so the page has to choose last year by itself.
  const auto res = Get("/house/Testhaus/jahresabrechnung");
  ASSERT_EQ(res->status, 200);
  const std::string& page = res->body;
  EXPECT_THAT(page, HasSubstr("Verbrauch vom 01.01.2025 bis 31.12.2025"));
  // The two tenancies meet without gap or overlap: 212 days up to 31 July and 153 from 1 August
  // make the 365 days of 2025.
  EXPECT_THAT(page, HasSubstr("familie.yilmaz@example.org: 01.01.2025 bis 31.07.2025 (212 Tage)"));
  EXPECT_THAT(page, HasSubstr("s.hoffmann@example.org: 01.08.2025 bis 31.12.2025 (153 Tage)"));
  EXPECT_THAT(page, HasSubstr("Leerstand: 01.01.2025 bis 31.12.2025"));
  EXPECT_THAT(page, HasSubstr("(Stichtagswert)"));
  EXPECT_THAT(page, HasSubstr("aria-current=\"page\">Jahresabrechnung</a>"));
  EXPECT_THAT(page, Not(HasSubstr("Anteile je Mieter")));  // no costs yet
  // Days around the collector's pause at Christmas are looked back to.
  EXPECT_THAT(page, HasSubstr("(für den "));

  const auto csv = Get("/house/Testhaus/jahresabrechnung/csv?von=2025-01-01&bis=2025-12-31");
  ASSERT_EQ(csv->status, 200);
  EXPECT_EQ(csv->get_header_value("Content-Disposition"), "attachment; filename=jahresabrechnung-2025-01-01-bis-2025-12-31.csv");
  // The file begins with the UTF-8 byte order mark, which lets spreadsheets recognise the
  // encoding. The W that follows is no hex digit, so it ends the last escape.
  EXPECT_TRUE(csv->body.starts_with("\xEF\xBB\xBFWohnung;Von;Bis;Mieter;Zählerplatz;"));
  EXPECT_THAT(csv->body, HasSubstr("EG rechts;01.08.2025;31.12.2025;s.hoffmann@example.org;W2-1;Wohnen;Heizung;"));
}

// The figures are made once and shared by the views after; a write to the
// archive or a change of the master data makes them anew.
TEST_F(BillingYearPageTest, FiguresFollowTheArchiveAndTheMasterData) {
  const std::string path = "/house/Testhaus/jahresabrechnung?von=2025-01-01&bis=2025-12-31";
  // This first request makes the figures, and the equal second answer shows that asking again
  // changes nothing.
  const std::string first = Get(path)->body;
  EXPECT_THAT(first, Not(HasSubstr(">fehlt<")));
  EXPECT_EQ(Get(path)->body, first);

  const auto h = server_.house("Testhaus");
  // Takes away the readings on both sides of the year's end, so no neighbouring day can supply the
  // closing value. The count must be above zero, or the check after it would prove nothing.
  ASSERT_GT(h->Store().DeleteRange(telegram::ParseDay("2025-12-01").value(), telegram::ParseDay("2026-01-31").value())
                .value(),
            0);
  EXPECT_THAT(Get(path)->body, HasSubstr(">fehlt<"));

  // The change is made on a copy and handed in with the version just read. The readings stay
  // deleted, so the new address can reach the page only through the master data.
  ASSERT_TRUE(h->ChangeMasterData(h->Versioned().Version, [](const masterdata::MasterData& md) {
    masterdata::MasterData next = md;
    for (auto& a : next.Accesses) {
      if (a.Email == "s.hoffmann@example.org") a.Email = "sabine.hoffmann@example.org";
    }
    return Result<masterdata::MasterData>(next);
  }));
  EXPECT_THAT(Get(path)->body, HasSubstr("sabine.hoffmann@example.org: 01.08.2025 bis 31.12.2025"));
}

TEST_F(BillingYearPageTest, RefusesAPeriodThatIsNone) {
  // The cases are an end before the start, a span of eighteen months and a word that is no date.
  // The page still answers 200 and shows the message, while the CSV, which has no place for one,
  // answers 400.
  for (const auto& [query, message] : std::vector<std::pair<std::string, std::string>>{
           {"von=2025-12-31&bis=2025-01-01", "Das Ende des Abrechnungszeitraums liegt vor seinem Anfang."},
           {"von=2024-01-01&bis=2025-06-30", "Ein Abrechnungszeitraum ist höchstens ein Jahr lang."},
           {"von=gestern&bis=2025-06-30", "Bitte Anfang und Ende des Abrechnungszeitraums als Datum angeben."}}) {
    const auto res = Get("/house/Testhaus/jahresabrechnung?" + query);
    ASSERT_EQ(res->status, 200);
    EXPECT_THAT(res->body, HasSubstr(message)) << query;
    EXPECT_EQ(Get("/house/Testhaus/jahresabrechnung/csv?" + query)->status, 400) << query;
  }
}

TEST_F(BillingYearPageTest, CostsAreCheckedSavedAndShared) {
  // Without the form's token nothing is kept.
  EXPECT_EQ(Post("/house/Testhaus/jahresabrechnung/kosten", "von=2025-01-01&bis=2025-12-31&heating=100")->status, 400);
  const auto refused = Direct("POST", "/house/Testhaus/jahresabrechnung/kosten",
                              Form("heating=zwölf&consumption_percent=70&combined=0"));
  EXPECT_EQ(refused.status, 303);
  EXPECT_THAT(refused.get_header_value("Location"), HasSubstr("error=Heizkosten"));
  EXPECT_FALSE(std::filesystem::exists(costs_));
  // Without costs there is no statement to export, so the accountant's CSV is refused with a
  // conflict instead of being sent empty.
  EXPECT_EQ(Get("/house/Testhaus/jahresabrechnung/abrechnung.csv?von=2025-01-01&bis=2025-12-31")->status, 409);

  // Decoded, the amount reads 12.345,67: the dot groups thousands and the comma separates the
  // cents, which gives 1234567 cents. The empty meter point is accepted.
  const auto saved = Direct("POST", "/house/Testhaus/jahresabrechnung/kosten",
                            Form("heating=12.345%2C67&combined=1&consumption_percent=70&energy_kwh=100.000"
                                 "&hot_water_heat_meter_point=&hot_water_celsius=60"));
  EXPECT_EQ(saved.status, 303);
  EXPECT_EQ(saved.get_header_value("Location"),
            "/house/Testhaus/jahresabrechnung?von=2025-01-01&bis=2025-12-31&ok=Kosten+gespeichert.#kosten");
  ASSERT_TRUE(std::filesystem::exists(costs_));
  const auto stored = heatcost::LoadCosts(costs_.string()).value();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].HeatingCents, 1234567);

  const std::string page = Get("/house/Testhaus/jahresabrechnung?von=2025-01-01&bis=2025-12-31")->body;
  EXPECT_THAT(page, HasSubstr("Anteile je Mieter"));
  EXPECT_THAT(page, HasSubstr("12.345,67 €"));
  // The saved amount comes back in the input field in the same notation, so sending the form again
  // keeps it.
  EXPECT_THAT(page, HasSubstr("value=\"12.345,67\""));
  EXPECT_THAT(page, HasSubstr("in kWh umgerechnet"));  // allocators and a heat meter in one house
  EXPECT_THAT(page, HasSubstr("Nach § 5 Abs. 2 HeizkostenV"));

  // The accountant's CSV: every line's share, adding up to the entered total.
  const auto csv = Get("/house/Testhaus/jahresabrechnung/abrechnung.csv?von=2025-01-01&bis=2025-12-31");
  ASSERT_EQ(csv->status, 200);
  std::int64_t sum = 0;
  int lines = 0;
  std::istringstream in(csv->body);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cells;
    std::stringstream cellStream(line);
    for (std::string cell; std::getline(cellStream, cell, ';');) cells.push_back(cell);
    // Skips what is no share: short lines, the heading and the total, which would count everything
    // twice. The heading is searched for its word rather than compared, as a byte order mark may
    // stand before it.
    if (cells.size() < 13 || cells[0].find("Wohnung") != std::string::npos || cells[0] == "Summe") continue;
    sum += heatcost::ParseEuro(cells[12]).value();
    ++lines;
  }
  EXPECT_EQ(lines, 8);  // seven units, one of them with a move
  // The rounded shares must add up to the entered total to the cent, so no rounding remainder may
  // be lost.
  EXPECT_EQ(sum, 1234567);

  // One statement per tenant; the vacancy is the landlord's.
  const std::string print = Get("/house/Testhaus/jahresabrechnung/abrechnung?von=2025-01-01&bis=2025-12-31")->body;
  const std::regex article("<article class=\"print-sheet statement\">");
  // A default-constructed iterator marks the end, so the distance is the number of matches. Eight
  // lines less the vacant one leave seven sheets.
  EXPECT_EQ(std::distance(std::sregex_iterator(print.begin(), print.end(), article), std::sregex_iterator()), 7);
  EXPECT_THAT(print, HasSubstr("familie.yilmaz@example.org"));
  EXPECT_THAT(print, HasSubstr("Warmwasser nach Verbrauch"));

  // Saved again for the same period, heating alone: the costs are replaced.
  ASSERT_EQ(Direct("POST", "/house/Testhaus/jahresabrechnung/kosten",
                   Form("heating=8000&hot_water=&combined=0&consumption_percent=50"))
                .status,
            303);
  // Costs are kept per period: saving 2025 again replaces the entry, where an appended one would
  // make two.
  EXPECT_EQ(heatcost::LoadCosts(costs_.string()).value().size(), 1u);
  const std::string apart = Get("/house/Testhaus/jahresabrechnung/abrechnung?von=2025-01-01&bis=2025-12-31")->body;
  // Half of 8.000 € is shared by consumption. With heating alone, the hot water lines and the note
  // on a combined plant must be gone.
  EXPECT_THAT(apart, HasSubstr("50 % = 4.000,00 €"));
  EXPECT_THAT(apart, Not(HasSubstr("Warmwasser nach Verbrauch")));
  EXPECT_THAT(apart, Not(HasSubstr("Eine Anlage für Heizung und Warmwasser")));
}

// The advances of each tenant and the landlord's texts: refused without the
// form's token or with an amount that is none, saved and shown on the
// sheets, the overview and the accountant's CSV.
TEST_F(BillingYearPageTest, AdvancesAndTheLandlordReachTheSheets) {
  // Advances are stored inside the cost entry of their period, so the costs have to be there
  // first.
  ASSERT_EQ(Direct("POST", "/house/Testhaus/jahresabrechnung/kosten",
                   Form("heating=8000&hot_water=&combined=0&consumption_percent=50"))
                .status,
            303);
  EXPECT_EQ(Post("/house/Testhaus/jahresabrechnung/vermieter", "landlord_name=X")->status, 400);
  EXPECT_EQ(Post("/house/Testhaus/jahresabrechnung/vorauszahlungen", "advance_0=1")->status, 400);
  const auto landlord = Direct("POST", "/house/Testhaus/jahresabrechnung/vermieter",
                               Form("landlord_name=Erika+Muster&landlord_address=Musterweg+1&energy_advice=Beratung"
                                    "&complaints=Beschwerden"));
  EXPECT_EQ(landlord.status, 303);
  EXPECT_THAT(landlord.get_header_value("Location"), HasSubstr("#vermieter"));

  const std::string page = Get("/house/Testhaus/jahresabrechnung?von=2025-01-01&bis=2025-12-31")->body;
  std::smatch unit, from;
  // Unit and start date are taken from the page's own fields, so the POST names exactly the row
  // the form would send. The matches point into the page's text, which must therefore outlive
  // them.
  ASSERT_TRUE(std::regex_search(page, unit, std::regex("name=\"advance_unit_0\" value=\"([^\"]+)\"")));
  ASSERT_TRUE(std::regex_search(page, from, std::regex("name=\"advance_from_0\" value=\"([^\"]+)\"")));
  const std::string row = "advance_unit_0=" + unit[1].str() + "&advance_from_0=" + from[1].str();
  const auto bad = Direct("POST", "/house/Testhaus/jahresabrechnung/vorauszahlungen", Form(row + "&advance_0=achtzig"));
  EXPECT_EQ(bad.status, 303);
  EXPECT_THAT(bad.get_header_value("Location"), HasSubstr("error="));
  // One amount that cannot be read is enough to refuse the form, and nothing of it is kept.
  EXPECT_TRUE(heatcost::LoadCosts(costs_.string()).value()[0].Advances.empty());
  // The field decodes to "80,00; ab 01.07.2025: 95,00": one input holds two monthly amounts, the
  // second valid from July, and so becomes two stored entries.
  const auto good = Direct("POST", "/house/Testhaus/jahresabrechnung/vorauszahlungen",
                           Form(row + "&advance_0=80%2C00%3B+ab+01.07.2025%3A+95%2C00"));
  EXPECT_EQ(good.status, 303);
  EXPECT_THAT(good.get_header_value("Location"), HasSubstr("ok=Vorauszahlungen+gespeichert."));
  const auto stored = heatcost::LoadCosts(costs_.string()).value()[0].Advances;
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].MonthlyCents, 9500);

  const std::string print = Get("/house/Testhaus/jahresabrechnung/abrechnung?von=2025-01-01&bis=2025-12-31")->body;
  EXPECT_THAT(print, HasSubstr("<strong>Erika Muster</strong>"));
  // Six months at 80 € and six at 95 € make 480 + 570 = 1.050 €. The page writes it with a true
  // minus sign and a thousands dot, the CSV below without either.
  EXPECT_THAT(print, HasSubstr("abzüglich Ihrer Vorauszahlungen</td><td class=\"num nowrap\">−1.050,00 €"));
  // The other tenants have no advances entered. That is said in words, so it cannot be mistaken
  // for an advance of zero.
  EXPECT_THAT(print, HasSubstr("keine Vorauszahlungen erfasst"));
  EXPECT_THAT(print, HasSubstr("Beratung"));
  // The period ends on 31.12.2025, and the date by which the statement must arrive is twelve
  // months later.
  EXPECT_THAT(print, HasSubstr("bis zum 31.12.2026 zugehen"));
  const auto csv = Get("/house/Testhaus/jahresabrechnung/abrechnung.csv?von=2025-01-01&bis=2025-12-31")->body;
  EXPECT_THAT(csv, HasSubstr(";1050,00;"));
  EXPECT_THAT(csv, HasSubstr(";nicht erfasst;"));
}

// Reads in binary, so that a comparison covers the exact bytes. A file that cannot be opened gives
// an empty string, so the caller first checks that it exists.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Giving the statement to the tenants keeps it as sent: one sheet per
// tenant with nobody else's name or amount; a later change of the costs
// leaves it as it was and shows the difference; a correction is a new
// version.
TEST_F(BillingYearPageTest, PublishingKeepsTheSentStatementAndShowsLaterChanges) {
  ASSERT_EQ(Direct("POST", "/house/Testhaus/jahresabrechnung/kosten",
                   Form("heating=8000&hot_water=&combined=0&consumption_percent=50"))
                .status,
            303);
  EXPECT_EQ(Post("/house/Testhaus/jahresabrechnung/veroeffentlichen", "von=2025-01-01&bis=2025-12-31")->status, 400);
  const auto published = Direct("POST", "/house/Testhaus/jahresabrechnung/veroeffentlichen", Form(""));
  EXPECT_EQ(published.status, 303);
  EXPECT_THAT(published.get_header_value("Location"), HasSubstr("ok=Die+Abrechnung+ist+als+Fassung+1+gespeichert."));
  const auto dir = costs_.parent_path();
  // The file name carries the period and the version, so a correction gets a file beside the first
  // one instead of overwriting it.
  const auto first = dir / heatcost::kSentFolder / "2025-01-01_2025-12-31_v1.json";
  ASSERT_TRUE(std::filesystem::exists(first));
  const std::string firstBytes = ReadAll(first);

  const auto sent = heatcost::LoadSent(dir.string()).value();
  ASSERT_EQ(sent.size(), 1u);
  const auto& sheets = sent[0].Sheets;
  ASSERT_EQ(sheets.size(), 7u);  // eight lines, one of them vacant
  std::int64_t due = 0;
  for (const auto& sheet : sheets) {
    due += sheet.DueCents;
    EXPECT_THAT(sheet.Html, HasSubstr(sheet.Tenants));
    EXPECT_THAT(sheet.Html, HasSubstr(heatcost::Euro(sheet.DueCents)));
    for (const auto& other : sheets) {
      // Compared by address, so only the very same sheet is left out, not one with equal contents.
      if (&other == &sheet) continue;
      EXPECT_THAT(sheet.Html, Not(HasSubstr(other.Tenants))) << sheet.Tenants;
      // The amount is searched for in its strong tags, because the bare figure could also stand
      // among a sheet's other numbers. This needs tenants whose amounts due differ.
      EXPECT_THAT(sheet.Html, Not(HasSubstr("<strong>" + heatcost::Euro(other.DueCents) + "</strong>"))) << sheet.Tenants;
    }
  }
  // No advances are entered here, so the amounts due are the shares themselves and stay within the
  // 8.000 €, or 800000 cents.
  EXPECT_LE(due, 800000);  // the vacancy's part is the landlord's

  // The costs change: the sent copy stays, the page tells the difference.
  ASSERT_EQ(Direct("POST", "/house/Testhaus/jahresabrechnung/kosten",
                   Form("heating=9000&hot_water=&combined=0&consumption_percent=50"))
                .status,
            303);
  EXPECT_EQ(ReadAll(first), firstBytes);
  const std::string page = Get("/house/Testhaus/jahresabrechnung?von=2025-01-01&bis=2025-12-31")->body;
  EXPECT_THAT(page, HasSubstr("Seit dem Versand hat sich die Abrechnung geändert"));
  EXPECT_THAT(page, HasSubstr("noch nicht bereitgestellt"));
  EXPECT_THAT(page, HasSubstr("Als Korrektur an die Mieter geben"));
  // The sent copy is shown with the old total of 8.000 €, although the stored costs now say 9.000
  // €.
  const std::string shown = Get("/house/Testhaus/jahresabrechnung/versandt?von=2025-01-01&bis=2025-12-31")->body;
  EXPECT_THAT(shown, HasSubstr(heatcost::Euro(sheets[0].DueCents)));
  EXPECT_THAT(shown, HasSubstr("8.000,00 €"));

  // Given again as work of its own, as the page's button does: the house is
  // done within a moment, and the answer is the same.
  const auto corrected = Direct("POST", "/house/Testhaus/jahresabrechnung/veroeffentlichen/start", Form(""));
  // The progress is asked for after the start request has answered. By then all seven sheets must
  // be counted and the work no longer running.
  const auto work = nlohmann::json::parse(Get("/house/Testhaus/arbeit/veroeffentlichen.json")->body);
  EXPECT_EQ(work["count"], "7 von 7 Blättern");
  EXPECT_FALSE(work["running"].get<bool>());
  EXPECT_THAT(corrected.get_header_value("Location"), HasSubstr("Korrektur+%28Fassung+2%29"));
  // The correction is a second file, and the first must still be the same byte for byte.
  EXPECT_EQ(ReadAll(first), firstBytes);
  // Both versions cover the same period, so the lookup has to pick the higher one.
  const auto latest = heatcost::LatestSentFor(heatcost::LoadSent(dir.string()).value(),
                                              {sent[0].Period.From, sent[0].Period.To});
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->Version, 2);
  EXPECT_TRUE(latest->Correction());
  // Version 2 was made from the 9.000 € now stored, so statement and costs agree again and the
  // notice disappears.
  EXPECT_THAT(Get("/house/Testhaus/jahresabrechnung?von=2025-01-01&bis=2025-12-31")->body,
              Not(HasSubstr("Seit dem Versand hat sich die Abrechnung geändert")));
  // The line break in the pattern ties the status to the last column of a line.
  EXPECT_THAT(Get("/house/Testhaus/jahresabrechnung/abrechnung.csv?von=2025-01-01&bis=2025-12-31")->body,
              HasSubstr(";Bereitgestellt\n"));
}

}  // namespace
}  // namespace orvanta::web
