/*
 * Checks the pages on which a house's units, meter points, meters and tenants are edited, from the
 * form sent to the file on disk. The tests post forms over HTTP or straight into the server, then
 * compare the answer, the house in memory and `masterdata.json`. Each form carries a token and the
 * version of the data its page was made from; the fixture adds the current version unless a test
 * sends its own. Most tests therefore start the server, create a house, perhaps store a prepared
 * state, and only then send changes.
 */
#include <fstream>
#include <regex>
#include <thread>

#include "collector.h"
#include "demo_house.h"
#include "fixture.h"
#include "orvanta/common/file.h"
#include "orvanta/masterdata/forms.h"
#include "orvanta/report/report.h"
#include "service.h"

namespace orvanta::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using Fields = std::vector<std::pair<std::string, std::string>>;

// A form as the page sends it, with the page's token.
std::string Form(const Fields& fields, bool token = true) {
  // Only the values are escaped, so keys must be plain names. Without the token the first field
  // starts the string, which is why the "&" depends on `out` being empty.
  std::string out = token ? "csrf_token=" + kCSRF : "";
  for (const auto& [key, value] : fields) out += (out.empty() ? "" : "&") + key + "=" + QueryEscape(value);
  return out;
}

// As the template writes text into a page.
std::string Escaped(std::string_view text) {
  // Works character by character, so the "&" of a replacement is not escaped again. `{"id":"9"}`
  // becomes `{&quot;id&quot;:&quot;9&quot;}`. The bytes of umlauts pass through unchanged.
  // Messages and JSON must go through here before they are searched for in a page.
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A query value as a browser sends it; the test client would turn "+" into
// "%2B".
std::string Q(std::string_view value) {
  std::string out;
  // A "+" in the escaped text stands for a space, and "%20" says the same without being changed on
  // the way.
  for (const char c : QueryEscape(value)) out += c == '+' ? std::string("%20") : std::string(1, c);
  return out;
}

// A missing file reads as a fixed text, so comparing before and after also notices a file that has
// appeared or vanished in between.
std::string FileText(const std::filesystem::path& path) { return ReadWholeFile(path.string()).value_or("<missing>"); }

// Fixes the server's clock at noon on 15 December 2026, so what the pages show does not depend on
// the day the tests run. November 2026, used in the figures below, is then a completed month.
class MasterDataPageTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    server_.Now = [] { return BerlinNoon(2026, 12, 15); };
  }
  std::filesystem::path MasterDataFile(const std::string& house) { return root_ / house / "masterdata.json"; }
};

// Returns a reference into `demo`, which must outlive it. A point the demo house does not have
// throws and so fails the test at once.
const demo::DemoMeter& DemoMeterAt(const demo::DemoHouse& demo, const std::string& point) {
  for (const auto& m : demo.Meters) {
    if (m.Meter.MeterPointID == point) return m;
  }
  throw std::runtime_error("no demo meter at " + point);
}

// The target in readable form, for redirects received through the HTTP client. Tests of the exact
// escaping read the header from `Direct` instead.
std::string Location(const httplib::Result& r) { return QueryUnescape(r->get_header_value("Location")); }

// A landlord builds a house from nothing through the pages, a collector
// uploads, and the month page shows what the meters counted.
TEST_F(MasterDataPageTest, AHouseBuiltFromNothingShowsItsFigures) {
  // Three parties take part: the mailbox, the collector that uploads to it and the web server that
  // fetches from it. The mailbox must be listening first, because its address is handed to
  // `Start`.
  LocalServer mailbox;
  // Beside `root_` and not inside it, so `TearDown` does not remove it. It is deleted at the end
  // of the test, and also here, in case an earlier run stopped halfway.
  const auto store = root_.parent_path() / (root_.filename().string() + "-mailbox");
  std::filesystem::remove_all(store);
  tools::MailboxService service(store, 0);
  service.Register(mailbox.Http(), "/v1");
  mailbox.Start();
  Start(mailbox.Base("/v1"));
  ASSERT_EQ(Post("/house/new", "name=Haus")->status, 303);
  const std::string base = "/house/Haus/masterdata";

  // The 58 kWh per m³ given here return below, where the expected hot water figures are worked
  // out.
  auto res = Post(base + "/building", Form({{"name", "Lindenweg 3"}, {"heating_kwh_per_unit", "0.8"},
                                            {"hot_water_kwh_per_m3", "58"}, {"uvi_format", "full"}}));
  ASSERT_EQ(res->status, 303);
  EXPECT_EQ(Location(res), base + "?tab=anlage");
  // The area is typed with a decimal comma; "48,5" must be stored as 48.5, which is checked
  // further down.
  for (const Fields& unit : {Fields{{"id", "1"}, {"name", "EG links"}, {"area", "48,5"}},
                             Fields{{"id", "2"}, {"name", "EG rechts"}, {"area", "62"}}}) {
    res = Post(base + "/unit", Form(unit));
    ASSERT_EQ(res->status, 303) << res->body;
    EXPECT_EQ(Location(res), base);
  }
  // Places as the demo house has them, under the IDs the dialog proposes.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string>> places = {
      {"101", "1", "Wohnen", "heating", "W1-1"},     {"102", "1", "Schlafen", "heating", "W1-2"},
      {"121", "1", "Bad", "hot_water", "W1-3"},      {"122", "1", "Bad", "cold_water", "W1-4"},
      {"201", "2", "Wohnen", "heating", "W2-1"},     {"202", "2", "Kinderzimmer", "heating", "W2-2"},
      {"203", "2", "Schlafen", "heating", "W2-3"},   {"221", "2", "Bad", "hot_water", "W2-4"},
      {"222", "2", "Bad", "cold_water", "W2-5"},     {"H01", "", "Keller", "cold_water", "HAUS-1"},
      {"H02", "", "Heizzentrale", "heat_meter", "W7-1"}, {"H03", "", "Keller", "gas", ""},
  };
  // The points must exist before meters are hung on them. Those with an empty unit belong to the
  // house as a whole.
  for (const auto& [id, unit, room, kind, demoPoint] : places) {
    res = Post(base + "/meterpoint", Form({{"id", id}, {"unit_id", unit}, {"room", room}, {"kind", kind}}));
    ASSERT_EQ(res->status, 303) << id << res->body;
  }
  const demo::DemoHouse demo = demo::BuildDemoHouse();
  std::vector<demo::DemoMeter> uploaded;
  // H03 has no counterpart in the demo house and stays without a meter, which the overview must
  // later report as "0 von 1".
  for (const auto& [id, unit, room, kind, demoPoint] : places) {
    if (demoPoint.empty()) continue;
    const demo::DemoMeter& m = DemoMeterAt(demo, demoPoint);
    uploaded.push_back(m);
    // The start reading is written in the unit of its kind: registers of water meters count
    // liters, while the form takes cubic meters.
    const auto meterKind = *masterdata::parseKind(kind);
    // The order matters, because the branch below replaces number, key and start reading by their
    // positions 1, 2 and 4.
    Fields meter = {{"meter_point_id", id},
                    {"number", m.Meter.Number},
                    {"aes_key", masterdata::keyText(m.Meter.AESKey)},
                    {"installed_at", "01.09.2024"},
                    {"start_reading", masterdata::formatReadingValue(meterKind, m.InitialRegister)},
                    {"freeze_month", m.Meter.FreezeMonth ? std::to_string(m.Meter.FreezeMonth) : ""}};
    if (id == "122") {
      // An older meter hung here until a swap in October.
      meter[1].second = "99990001";
      meter[2].second = "";
      meter[4].second = "0";
    }
    res = Post(base + "/meter", Form(meter));
    ASSERT_EQ(res->status, 303) << id << res->body;
  }
  const demo::DemoMeter& coldW1 = DemoMeterAt(demo, "W1-4");
  // Closes the old meter and hangs the new one in a single step. The uploaded telegrams of point
  // 122 come from the new number, so November's figure must be taken from that meter alone.
  res = Post(base + "/meter/swap", Form({{"meter_point_id", "122"}, {"day", "1.10.2026"},
                                         {"outgoing_end_reading", "17,250"}, {"number", coldW1.Meter.Number},
                                         {"start_reading", "0"}, {"aes_key", ""}}));
  ASSERT_EQ(res->status, 303) << res->body;

  // Two tenants, each given a token of their own.
  const std::string rows = R"([{"token":"","unit_id":"1","start":"01.09.2024","end":"","email":"erna@example.org"},)"
                           R"({"token":"","unit_id":"2","start":"2025-01-01","end":"","email":""}])";
  // This form answers with the page itself and a 200, where the forms before it redirect with a
  // 303.
  res = Post("/house/Haus/access", Form({{"accesses_json", rows}}));
  ASSERT_EQ(res->status, 200);
  EXPECT_THAT(res->body, HasSubstr("Gespeichert."));

  const auto h = server_.house("Haus");
  const auto md = h->Get();
  EXPECT_EQ(md.Building.Name, "Lindenweg 3");
  ASSERT_EQ(md.Units.size(), 2U);
  EXPECT_EQ(md.Units[0].AreaM2, 48.5);
  ASSERT_EQ(md.Accesses.size(), 2U);
  EXPECT_NE(md.Accesses[0].Token, md.Accesses[1].Token);
  // The meter taken down is still found by its number on the day of the swap.
  const auto old = md.MeterByNumber("99990001", *telegram::ParseDay("2026-10-01"));
  ASSERT_TRUE(old);
  // "17,250" m³ is kept as 17250 liters.
  EXPECT_EQ(old->EndReading, 17250);
  EXPECT_TRUE(masterdata::Validate(md).Errors.empty());

  // The collector hears one meter more than the master data know.
  uploaded.push_back(DemoMeterAt(demo, "W4-4"));
  auto collector = tools::Collector::New(h->Config().Secret(), mailbox.Base("/v1"));
  ASSERT_TRUE(collector);
  // The range must hold a reading for both ends of November. `DemoRegister` looks back up to five
  // days from 31 October, and the upload begins on the 20th.
  ASSERT_TRUE(collector->Upload(uploaded, *telegram::ParseDay("2026-10-20"), *telegram::ParseDay("2026-11-30"),
                                1796000000));
  // Must come before the page is read: it brings the uploaded telegrams from the mailbox into the
  // house.
  ASSERT_EQ(Post("/house/Haus/refresh?month=2026-11")->status, 303);

  const std::string page = Get("/house/Haus?month=2026-11")->body;
  const auto endOct = *telegram::ParseDay("2026-10-31");
  const auto endNov = *telegram::ParseDay("2026-11-30");
  // A month's consumption is the register at its end less the register at the end of the month
  // before.
  const auto liters = [&](const char* point) {
    const auto& m = DemoMeterAt(demo, point);
    return DemoRegister(m, demo.First, endNov) - DemoRegister(m, demo.First, endOct);
  };
  const auto cubic = [](std::int64_t l) { return report::Number(static_cast<double>(l) / 1000, 2) + " m³"; };
  // Expects energy and volume together: 2500 liters are 2.5 m³ and, at 58 kWh per m³, 145 kWh.
  const auto hot = [&](std::int64_t l) {
    return report::Number(static_cast<double>(l) / 1000 * 58, 0) + " kWh (" + cubic(l) + ")";
  };
  // Label and value are searched for as one piece of markup, so a right number under the wrong
  // label does not pass.
  const auto figure = [](const char* label, const std::string& value) {
    return "<span class=\"kind-label\">" + std::string(label) + "</span><span class=\"num kind-value\">" + value +
           "</span>";
  };
  // Both units show the same labels, so each figure is looked up in the row of its own unit.
  const std::string first = RowOf(page, "EG links");
  const std::string second = RowOf(page, "EG rechts");
  EXPECT_THAT(first, HasSubstr(figure("Warmwasser", hot(liters("W1-3")))));
  EXPECT_THAT(first, HasSubstr(figure("Kaltwasser", cubic(liters("W1-4")))));  // the meter after the swap
  EXPECT_THAT(second, HasSubstr(figure("Warmwasser", hot(liters("W2-4")))));
  EXPECT_THAT(second, HasSubstr(figure("Kaltwasser", cubic(liters("W2-5")))));
  EXPECT_THAT(first, HasSubstr("Heizung"));
  EXPECT_THAT(first, HasSubstr("Mieter seit"));

  const std::string overview = Get(base)->body;
  EXPECT_THAT(overview, HasSubstr(">" + coldW1.Meter.Number + "</a>"));
  EXPECT_THAT(overview, HasSubstr("vorher <span class=\"mono\">99990001</span> Einbau 01.09.2024 · ausgebaut "
                                  "01.10.2026, Endstand 17,250"));
  EXPECT_THAT(overview, HasSubstr("Empfangen, aber nicht eingetragen"));
  EXPECT_THAT(overview, HasSubstr("<td class=\"mono\">" + DemoMeterAt(demo, "W4-4").Meter.Number + "</td>"
                                  "<td>KWZ · Kaltwasserzähler</td>"));
  EXPECT_THAT(overview, HasSubstr("<strong>GAS</strong> 0 von 1 Platz mit Zähler"));
  // The five heating places are 101, 102, 201, 202 and 203.
  EXPECT_THAT(overview, HasSubstr("<strong>HKV</strong> 5 von 5 Plätzen mit Zähler"));
  // Cuts out the list item of one place, so the date of another place cannot satisfy the check. An
  // unknown place gives an empty string.
  const auto place = [&](const std::string& id) {
    const std::size_t at = overview.find("id=\"platz-" + id + "\"");
    return at == std::string::npos ? std::string() : overview.substr(at, overview.find("</li>", at) - at);
  };
  // 122 and 221 were heard up to the last uploaded day. H03 has no meter and so no last reception.
  EXPECT_THAT(place("122"), HasSubstr("zuletzt 30.11.2026"));
  EXPECT_THAT(place("221"), HasSubstr("zuletzt 30.11.2026"));
  EXPECT_THAT(place("H03"), Not(HasSubstr("zuletzt")));
  std::filesystem::remove_all(store);
}

// Every refused change: its message on the page, masterdata.json untouched.
TEST_F(MasterDataPageTest, RefusedChangesLeaveTheFileAsItWas) {
  Start();
  ASSERT_EQ(Post("/house/new", "name=Haus")->status, 303);
  const auto h = server_.house("Haus");
  masterdata::MasterData md;
  // The prepared state gives the refusals something to run into: unit 1 has two places, unit 3 has
  // a tenant but no place, and point 101 has carried two meters, the second installed on the day
  // the first was removed.
  md.Units = {{"1", "EG", 48.5}, {"2", "OG", 60}, {"3", "DG", 30}};
  md.MeterPoints = {{"101", "1", "Wohnen", masterdata::kHeatCostAllocator},
                    {"121", "1", "Bad", masterdata::kHotWater},
                    {"201", "2", "Wohnen", masterdata::kHeatCostAllocator}};
  const auto day = [](const char* text) { return *telegram::ParseDay(text); };
  md.Meters = {{"40101001", "101", {}, day("2024-09-01"), 0, day("2025-01-01"), 5, 0, 12},
               {"40101002", "101", {}, day("2025-01-01"), 0, std::nullopt, std::nullopt, 0, 12},
               {"60201003", "121", {}, day("2024-09-01"), 0, std::nullopt, std::nullopt, 0, 0},
               {"40102001", "201", {}, day("2025-01-01"), 0, std::nullopt, std::nullopt, 0, 0}};
  md.Accesses = {{"DDDD-EEEE-FFFF", "3", day("2025-01-01"), std::nullopt, "", ""}};
  // Saved through the house and not through a form, so memory and file agree before the first
  // case.
  ASSERT_TRUE(h->Save(h->MasterDataPath(), md));
  const std::string before = FileText(MasterDataFile("Haus"));

  // Acceptable as it stands. Each case built on it adds one or two bad fields, so the refusal can
  // only come from those.
  const Fields newMeter = {{"meter_point_id", "121"}, {"number", "50000001"}};
  // Takes `fields` by value, so `newMeter` stays unchanged for the next case.
  const auto with = [](Fields fields, const Fields& more) {
    fields.insert(fields.end(), more.begin(), more.end());
    return fields;
  };
  // Without an `original_id` or `original_number` a form adds a record; with one it edits the
  // record of that name. Hence id 2 with original 1 is a rename onto a taken ID, and id 9 with
  // original 9 edits a unit that is gone. Some messages count records of the prepared state, such
  // as the two meters at point 101.
  const struct {
    std::string path;
    Fields fields;
    std::string message;
  } cases[] = {
      {"masterdata/unit", {{"id", " "}, {"area", "5"}}, "Die Wohnung braucht eine ID."},
      {"masterdata/unit", {{"id", "2"}, {"original_id", "1"}, {"area", "50"}}, "Die Wohnungs-ID 2 gibt es schon."},
      {"masterdata/unit", {{"id", "4"}, {"area", "0"}}, "Die Fläche muss eine Zahl größer als 0 sein."},
      {"masterdata/unit", {{"id", "4"}, {"area", "viel"}}, "Die Fläche muss eine Zahl größer als 0 sein."},
      {"masterdata/unit", {{"id", "9"}, {"original_id", "9"}, {"area", "5"}},
       "Die Wohnung 9 gibt es nicht mehr — bitte Seite neu laden."},
      {"masterdata/unit/delete", {{"id", "1"}}, "Die Wohnung 1 hat noch 2 Zählerplätze. Erst die umhängen oder entfernen."},
      {"masterdata/unit/delete", {{"id", "3"}},
       "Für die Wohnung 3 gibt es noch 1 Zugänge. Die zuerst im Reiter Mieter entfernen."},
      {"masterdata/meterpoint", {{"id", ""}, {"kind", "heating"}}, "Der Zählerplatz braucht eine ID."},
      {"masterdata/meterpoint", {{"id", "121"}, {"kind", "heating"}}, "Den Zählerplatz 121 gibt es schon."},
      {"masterdata/meterpoint", {{"id", "105"}, {"kind", "steam"}}, "Zählerplatz 105: unbekannte Verbrauchsart \"steam\""},
      {"masterdata/meterpoint", {{"id", "105"}, {"kind", "gas"}, {"unit_id", "7"}},
       "Die Wohnung 7 gibt es nicht. Leer lassen heißt: Hauszähler ohne Wohnung."},
      {"masterdata/meterpoint", {{"id", "105"}, {"original_id", "999"}, {"kind", "gas"}},
       "Den Zählerplatz 999 gibt es nicht mehr — bitte Seite neu laden."},
      {"masterdata/meterpoint/delete", {{"id", "101"}}, "Am Zählerplatz 101 hängen noch 2 Zähler, auch ausgebaute. Erst die entfernen."},
      {"masterdata/meter", {{"meter_point_id", "121"}, {"number", "1234"}}, "Die Zählernummer besteht aus genau acht Ziffern."},
      {"masterdata/meter", {{"meter_point_id", "201"}, {"number", "60201003"}},
       "Zähler 60201003 ist schon am Zählerplatz 121 eingetragen."},
      {"masterdata/meter", with(newMeter, {{"aes_key", "xyz"}}), "Der AES-Schlüssel muss leer oder genau 32 Hex-Zeichen sein."},
      {"masterdata/meter", with(newMeter, {{"installed_at", "32.01.2025"}}),
       "Zähler 50000001: ungültiges Einbaudatum (TT.MM.JJJJ erwartet)."},
      {"masterdata/meter", with(newMeter, {{"start_reading", "12,3456"}}),
       "Zähler 50000001: Anfangsstand \"12,3456\" hat mehr als drei Nachkommastellen — der Zähler löst nur bis "
       "auf den Liter auf (0,001 m³)."},
      {"masterdata/meter", with(newMeter, {{"factor", "x"}}), "Zähler 50000001: ungültiger Faktor."},
      {"masterdata/meter", with(newMeter, {{"factor", "1e-200"}}),
       "Zähler 50000001: ungültiger Faktor."},
      {"masterdata/meter", with(newMeter, {{"factor", "-0,5"}}), "Zähler 50000001: ungültiger Faktor: -0,5 muss größer als 0 sein."},
      {"masterdata/meter", with(newMeter, {{"factor", "1e300"}}), "Zähler 50000001: ungültiger Faktor."},
      {"masterdata/meter", with(newMeter, {{"freeze_month", "13"}}), "Zähler 50000001: ungültiger Stichtag-Monat (1-12 erwartet)."},
      {"masterdata/meter", with(newMeter, {{"removed_at", "01.02.2025"}}),
       "Zähler 50000001: Ausbaudatum und Endstand gehören zusammen — beide oder keines."},
      {"masterdata/meter", with(newMeter, {{"removed_at", "gestern"}, {"end_reading", "1"}}),
       "Zähler 50000001: ungültiges Ausbaudatum."},
      {"masterdata/meter", {{"meter_point_id", "201"}, {"number", "50000001"}, {"removed_at", "1.2.2025"}, {"end_reading", "1,5"}},
       "Zähler 50000001: Endstand \"1,5\" darf kein Komma oder einen Punkt enthalten — dieser Zähler zählt in "
       "ganzen Einheiten ohne Tausendertrennzeichen."},
      {"masterdata/meter", {{"meter_point_id", "101"}, {"number", "50000001"}, {"installed_at", "01.06.2025"}},
       "Prüfung fehlgeschlagen: meter point \"101\": meter \"40101002\" was never closed off (no removal date) before "
       "meter \"50000001\" was installed"},
      {"masterdata/meter", {{"meter_point_id", "777"}, {"number", "50000001"}},
       "Prüfung fehlgeschlagen: meter \"50000001\": refers to unknown meter point \"777\""},
      {"masterdata/meter", {{"original_number", "99999999"}, {"number", "99999999"}},
       "Den Zähler 99999999 gibt es nicht mehr — bitte Seite neu laden."},
      {"masterdata/meter", {{"original_number", "60201003"}, {"meter_point_id", "999"}, {"number", "60201003"}},
       "Den Zählerplatz 999 gibt es nicht."},
      {"masterdata/meter", {{"original_number", "60201003"}, {"meter_point_id", "201"}, {"number", "60201003"}},
       "Am Zählerplatz 201 hängt 40102001 — das wäre ein Zählerwechsel, kein Umhängen."},
      {"masterdata/meter/swap", {{"meter_point_id", "101"}, {"day", "bald"}}, "Ungültiger Wechseltag (TT.MM.JJJJ erwartet)."},
      {"masterdata/meter/swap", {{"meter_point_id", "101"}, {"day", "1.6.2025"}},
       "Ohne den Endstand des alten Geräts lässt sich der Verbrauch über den Wechsel nicht berechnen."},
      {"masterdata/meter/swap", {{"meter_point_id", "101"}, {"day", "1.6.2025"}, {"outgoing_end_reading", "1.5"}},
       "Endstand \"1.5\" darf kein Komma oder einen Punkt enthalten — dieser Zähler zählt in ganzen Einheiten ohne "
       "Tausendertrennzeichen."},
      {"masterdata/meter/swap", {{"meter_point_id", "H09"}, {"day", "1.6.2025"}, {"outgoing_end_reading", "5"}},
       "Am Zählerplatz H09 hängt gerade kein Zähler."},
      {"masterdata/meter/swap", {{"meter_point_id", "101"}, {"day", "31.12.2024"}, {"outgoing_end_reading", "5"}},
       "Der Wechseltag liegt vor dem Einbau von 40101002."},
      {"masterdata/meter/swap",
       {{"meter_point_id", "101"}, {"day", "1.6.2025"}, {"outgoing_end_reading", "5"}, {"number", "60201003"}},
       "Zähler 60201003 ist schon am Zählerplatz 121 eingetragen."},
      {"masterdata/building", {{"heating_kwh_per_unit", "-1"}, {"hot_water_kwh_per_m3", "58"}},
       "Ungültiger Umrechnungsfaktor Heizung."},
      {"masterdata/building", {{"heating_kwh_per_unit", "1"}, {"hot_water_kwh_per_m3", "viel"}},
       "Ungültiger Umrechnungsfaktor Warmwasser."},
      {"access", {{"accesses_json", "keine Liste"}}, "Ungültige Übertragung."},
      {"access", {{"accesses_json", R"([{"unit_id":"1","start":"1.1.2025","end":"31.12.2024"}])"}},
       "Zugang Zeile 1: Das Ende liegt vor dem Beginn."},
      {"access", {{"accesses_json", R"([{"unit_id":"9","start":"1.1.2025"}])"}},
       "Zugang Zeile 1: unbekannte Wohnung."},
      {"access", {{"accesses_json", R"([{"token":"GONE-GONE-GONE","unit_id":"1","start":"1.1.2025"}])"}},
       "Zugang GONE-GONE-GONE: unbekannt oder in der Zwischenzeit entfernt — bitte Seite neu laden."},
  };
  for (const auto& c : cases) {
    // `Direct` adds the current version to the form, so the data are refused for their content and
    // not as outdated.
    const auto res = Direct("POST", "/house/Haus/" + c.path, Form(c.fields));
    EXPECT_EQ(res.status, 200) << c.path << ": " << c.message;
    // Looks for the whole paragraph, so a message with more or less text than expected fails as
    // well.
    EXPECT_THAT(res.body, HasSubstr("<p class=\"note error\" role=\"alert\">" + Escaped(c.message) + "</p>"))
        << c.path;
    // The text of the file is compared, so even a rewrite that only changed the formatting would
    // show.
    EXPECT_EQ(FileText(MasterDataFile("Haus")), before) << c.path << ": " << c.message;
  }
  // A refused tenant list keeps the rows as typed.
  const auto res = Direct("POST", "/house/Haus/access",
                          Form({{"accesses_json", R"([{"unit_id":"9","start":"1.1.2025","email":"x@y"}])"}}));
  // The rejected row comes back as JSON inside the page, hence the escaped quotes.
  EXPECT_THAT(res.body, HasSubstr("&quot;unit_id&quot;:&quot;9&quot;"));
  EXPECT_THAT(res.body, HasSubstr("aria-current=\"page\">Mieter</a>"));
}

// The version of the master data the forms of a page carry.
std::string VersionOn(const std::string& page) {
  std::smatch m;
  // Takes the first version on the page. An empty result means that no form carried one, or that
  // it was not lower-case hex.
  if (!std::regex_search(page, m, std::regex(R"re(name="md_version" value="([0-9a-f]+)")re"))) return "";
  return m[1];
}

// A page keeps the version it was made from. A save is refused if what it would replace has
// changed since that version, and goes through if only other records have changed.
TEST_F(MasterDataPageTest, NoSaveOverwritesAChangeItNeverSaw) {
  Start();
  ASSERT_EQ(Post("/house/new", "name=Haus")->status, 303);
  const auto h = server_.house("Haus");
  masterdata::MasterData md;
  md.Units = {{"1", "EG", 48.5}, {"2", "OG", 60}};
  md.Accesses = {{"AAAA-BBBB-CCCC", "1", *telegram::ParseDay("2025-01-01"), std::nullopt, "", ""}};
  ASSERT_TRUE(h->Save(h->MasterDataPath(), md));
  // The version of the state with a single tenant. All the stale forms below send it.
  const std::string made = VersionOn(Get("/house/Haus/masterdata?tab=access")->body);
  ASSERT_FALSE(made.empty());
  // The tenant both tabs know. Tab A sends this row alone, which would remove the tenant added by
  // tab B if it were saved.
  const std::string kept = R"({"token":"AAAA-BBBB-CCCC","unit_id":"1","start":"1.1.2025"})";

  // Tab B adds a tenant; tab A, opened before, saves the list it shows.
  const auto added = Direct("POST", "/house/Haus/access",
                            Form({{"md_version", made}, {"accesses_json", "[" + kept + R"(,{"unit_id":"2","start":"1.3.2025"}])"}}));
  ASSERT_THAT(added.body, HasSubstr("Gespeichert."));
  const std::string after = FileText(MasterDataFile("Haus"));
  const std::string moved = Escaped(house::ErrMasterDataMoved.Text());
  const auto stale = Direct("POST", "/house/Haus/access", Form({{"md_version", made}, {"accesses_json", "[" + kept + "]"}}));
  EXPECT_THAT(stale.body, HasSubstr("<p class=\"note error\" role=\"alert\">" + moved + "</p>"));
  EXPECT_THAT(stale.body, Not(HasSubstr("Gespeichert.")));
  // The answer repeats the old version. With the current one, pressing save again would overwrite
  // the very change that was just protected.
  EXPECT_EQ(VersionOn(stale.body), made) << "saving again from the stale page is refused again";
  EXPECT_EQ(FileText(MasterDataFile("Haus")), after);
  EXPECT_EQ(h->Get().Accesses.size(), 2u);

  // The other forms of the stale page rest on records nobody changed since:
  // they are kept.
  const Fields unit = {{"md_version", made}, {"id", "3"}, {"area", "30"}};
  // These rows match the list as it stands after unit 3 has been added, and the form is refused
  // all the same: its version predates that change, and equal content does not help.
  const Fields table = {{"md_version", made}, {"table", "units"}, {"rows", R"([{"id":"1","name":"EG","area_m2":"48,5"},{"id":"2","name":"OG","area_m2":"60"},{"id":"3","name":"","area_m2":"30"}])"}};
  const Fields building = {{"md_version", made}, {"name", "Haus"}, {"heating_kwh_per_unit", "1"}, {"hot_water_kwh_per_m3", "58"}};
  // The two saves follow each other with the same old version: the first changes the data, yet the
  // second must still go through, because it touches another record.
  for (const auto& [path, fields] : {std::pair{"masterdata/unit", unit}, std::pair{"masterdata/building", building}}) {
    EXPECT_EQ(Direct("POST", std::string("/house/Haus/") + path, Form(fields)).status, 303) << path;
  }
  // The unit from the stale page has been added to the two that were there.
  EXPECT_EQ(h->Get().Units.size(), 3u);
  // But the units table of that page would replace a list that has changed.
  EXPECT_THAT(Direct("POST", "/house/Haus/masterdata", Form(table)).body, HasSubstr(moved));

  // A request without a version is no page's: refused.
  const std::string before = FileText(MasterDataFile("Haus"));
  // The empty `md_version=` is written out because the fixture adds the current version to any
  // form that has none.
  EXPECT_THAT(Direct("POST", "/house/Haus/masterdata/unit", "csrf_token=" + kCSRF + "&md_version=&id=4&area=30").body,
              HasSubstr(moved));
  EXPECT_EQ(FileText(MasterDataFile("Haus")), before);
  EXPECT_EQ(h->Get().Accesses.size(), 2u);
}

// The version belongs to the whole data, but the comparison is made for the record a form changes.
// Windows opened on the same state may therefore save one after the other until they touch the
// same unit.
TEST_F(MasterDataPageTest, TwoWindowsCollideOnlyOnTheSameRecord) {
  Start();
  ASSERT_EQ(Post("/house/new", "name=Haus")->status, 303);
  const auto h = server_.house("Haus");
  masterdata::MasterData md;
  md.Units = {{"1", "EG", 48.5}};
  ASSERT_TRUE(h->Save(h->MasterDataPath(), md));
  // Made when only unit 1 existed. For this version, units 2 and 3 are both new.
  const std::string made = VersionOn(Get("/house/Haus/masterdata")->body);

  // Two windows opened on the same state each add a different unit: both kept.
  EXPECT_EQ(Direct("POST", "/house/Haus/masterdata/unit", Form({{"md_version", made}, {"id", "2"}, {"area", "60"}})).status, 303);
  EXPECT_EQ(Direct("POST", "/house/Haus/masterdata/unit", Form({{"md_version", made}, {"id", "3"}, {"area", "30"}})).status, 303);
  EXPECT_EQ(h->Get().Units.size(), 3u);
  // Both add the same one: the second finds it made since.
  const std::string moved = Escaped(house::ErrMasterDataMoved.Text());
  EXPECT_THAT(Direct("POST", "/house/Haus/masterdata/unit", Form({{"md_version", made}, {"id", "2"}, {"area", "61"}})).body,
              HasSubstr(moved));

  // Two windows edit the same unit: the first is kept, the second refused.
  const std::string both = VersionOn(Get("/house/Haus/masterdata")->body);
  // `original_id` marks this as an edit of unit 1; without it the form would try to add a second
  // unit of that ID.
  const Fields first = {{"md_version", both}, {"original_id", "1"}, {"id", "1"}, {"name", "Erdgeschoss"}, {"area", "48,5"}};
  const Fields second = {{"md_version", both}, {"original_id", "1"}, {"id", "1"}, {"name", "EG links"}, {"area", "50"}};
  EXPECT_EQ(Direct("POST", "/house/Haus/masterdata/unit", Form(first)).status, 303);
  EXPECT_THAT(Direct("POST", "/house/Haus/masterdata/unit", Form(second)).body, HasSubstr(moved));
  EXPECT_EQ(h->Get().Units[0].Name, "Erdgeschoss");
  // An edit of another unit from that page still goes through.
  const Fields other = {{"md_version", both}, {"original_id", "3"}, {"id", "3"}, {"name", "DG"}, {"area", "30"}};
  EXPECT_EQ(Direct("POST", "/house/Haus/masterdata/unit", Form(other)).status, 303);
  // New units are appended, so index 2 is unit 3.
  EXPECT_EQ(h->Get().Units[2].Name, "DG");
}

// `Post` reads the current version and then sends the form, and another thread may save in
// between. Many of these forms can therefore arrive outdated. All 24 must be kept, which needs
// each save to add its unit to the newest state and not to the one it was made from.
TEST_F(MasterDataPageTest, SingleRecordSavesAtTheSameTimeAreAllKept) {
  Start();
  ASSERT_EQ(Post("/house/new", "name=Haus")->status, 303);
  constexpr int kSavers = 8;
  std::vector<std::thread> savers;
  for (int i = 0; i < kSavers; ++i) {
    savers.emplace_back([this, i] {
      for (int j = 0; j < 3; ++j) {
        // The IDs differ between all threads and rounds, so no two saves touch the same record and
        // each must be answered with 303.
        const std::string id = "Z" + std::to_string(i) + "-" + std::to_string(j);
        EXPECT_EQ(Post("/house/Haus/masterdata/unit", Form({{"id", id}, {"area", "40"}}))->status, 303) << id;
      }
    });
  }
  // All threads must have ended before the units are counted, and before `this` goes away.
  for (auto& s : savers) s.join();
  EXPECT_EQ(server_.house("Haus")->Get().Units.size(), static_cast<std::size_t>(kSavers * 3));
  // The file is read separately from the house in memory: a save that wrote an older state last
  // would show only here.
  const auto stored = masterdata::FromJSON(FileText(MasterDataFile("Haus")));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Units.size(), static_cast<std::size_t>(kSavers * 3));
}

TEST_F(MasterDataPageTest, GuardsOfEveryChange) {
  Start();
  ASSERT_EQ(Post("/house/new", "name=Haus")->status, 303);
  const std::string before = FileText(MasterDataFile("Haus"));
  // An empty token, and one that differs from the right one in its last character only. The second
  // fails a comparison that stops early or looks only at the length.
  for (const std::string& token : {std::string(), std::string(kCSRF.size() - 1, 'c') + "d"}) {
    const auto res = Post("/house/Haus/masterdata/unit", "csrf_token=" + token + "&id=1&area=5");
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, "bad request");
  }
  // Here the token field is missing altogether.
  EXPECT_EQ(Post("/house/Haus/access", "accesses_json=[]")->status, 400);
  // A body beyond the form limit is refused whole, the token in the address
  // notwithstanding.
  const auto big = Post("/house/Haus/masterdata/unit?csrf_token=" + kCSRF,
                        "id=1&area=5&name=" + std::string(5 << 20, 'x'));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(FileText(MasterDataFile("Haus")), before);

  // The address for saving the tenants has no page of its own; a GET is sent on to the tab.
  const auto access = Direct("GET", "/house/Haus/access");
  EXPECT_EQ(access.status, 303);
  EXPECT_EQ(access.get_header_value("Location"), "/house/Haus/masterdata?tab=access");

  // The demo house's master data stay editable.
  ASSERT_EQ(Post("/demo")->status, 303);
  const auto demo = Direct("POST", "/house/Testhaus/masterdata/unit", Form({{"id", "W8"}, {"area", "40"}}));
  // A 303 and the new unit at the end of the list show that the change went through as in any
  // other house.
  EXPECT_EQ(demo.status, 303);
  EXPECT_EQ(server_.house("Testhaus")->Get().Units.back().ID, "W8");
}

TEST_F(MasterDataPageTest, PageTabsAndDialogs) {
  Start();
  ASSERT_EQ(Post("/house/new", "name=Haus am See")->status, 303);
  // The spaces in the name make each link and redirect show whether it was escaped properly.
  const std::string base = "/house/" + PathEscape("Haus am See") + "/masterdata";
  auto page = Get(base)->body;
  EXPECT_THAT(page, HasSubstr("<title>Stammdaten · Haus am See — orvanta</title>"));
  EXPECT_THAT(page, HasSubstr("Wohnungen, Zählerplätze, Zähler und Mieter pflegen."));
  EXPECT_THAT(page, HasSubstr("aria-current=\"page\">Gesamtansicht</a>"));
  EXPECT_THAT(page, HasSubstr("Noch keine Wohnung angelegt. Damit fängt eine Anlage an."));
  EXPECT_THAT(page, HasSubstr("So entsteht die Anlage"));
  EXPECT_THAT(page, HasSubstr("href=\"/house/Haus%20am%20See/masterdata?tab=access\">Mieter</a>"));
  for (const char* tab : {"anlage", "units", "meterpoints", "meters", "swap", "access"}) {
    EXPECT_THAT(Get(base + "?tab=" + tab)->body, HasSubstr("?tab=" + std::string(tab) + "\" aria-current=\"page\""));
  }
  // An unknown tab falls back to the overview instead of failing.
  EXPECT_THAT(Get(base + "?tab=nichts")->body, HasSubstr("?tab=uebersicht\" aria-current=\"page\""));
  page = Get(base + "?tab=anlage")->body;
  // A new house starts with the factors 1 for heating and 125 for hot water.
  EXPECT_THAT(page, HasSubstr("name=\"heating_kwh_per_unit\" step=\"0.001\" min=\"0\" value=\"1\""));
  EXPECT_THAT(page, HasSubstr("name=\"hot_water_kwh_per_m3\" step=\"0.001\" min=\"0\" value=\"125\""));

  // `Direct` sets the path without any decoding, so the name is written here with its plain
  // spaces.
  const auto post = [&](const std::string& path, const Fields& fields) {
    return Direct("POST", "/house/Haus am See/masterdata/" + path, Form(fields));
  };
  ASSERT_EQ(post("unit", {{"id", "1"}, {"area", "50"}}).status, 303);
  ASSERT_EQ(post("meterpoint", {{"id", "101"}, {"unit_id", "1"}, {"kind", "heating"}}).status, 303);
  // An ID with a space inside, which must survive the redirect, the proposals and the dialog
  // below.
  ASSERT_EQ(post("meterpoint", {{"id", "1 22"}, {"unit_id", "1"}, {"kind", "cold_water"}}).status, 303);
  // "Nächster Platz" saves and opens the next place's meter dialog.
  auto res = post("meter", {{"meter_point_id", "101"}, {"number", "40101001"}, {"then", "next"},
                            {"next_place", " 1 22 "}});
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.get_header_value("Location"), "/house/Haus%20am%20See/masterdata?open=1+22");

  page = Get(base)->body;
  // Proposed IDs: the next free heating place of unit 1, the first house meter.
  EXPECT_THAT(page, HasSubstr(Escaped(R"({"id":"102","unit_id":"1"})")));
  EXPECT_THAT(page, HasSubstr(Escaped(R"({"id":"H01","unit_id":""})")));
  // Of the two places of unit 1, only 101 has been given a meter.
  EXPECT_THAT(page, HasSubstr("50 m² · 2 Zählerplätze · 1 ohne Zähler"));
  EXPECT_THAT(page, HasSubstr("<details class=\"md-unit\" data-unit=\"1\" open>"));
  EXPECT_THAT(page, HasSubstr("<strong>KWZ</strong> 0 von 1 Platz mit Zähler"));
  // The dialog is part of the page but closed, since this address does not ask for it.
  EXPECT_THAT(page, Not(HasSubstr("<dialog id=\"dlg-meter\" class=\"md-dialog\" aria-labelledby=\"dlg-meter-title\" open>")));

  // Without scripts the links open the dialogs through the server.
  page = Get(base + "?dialog=unit&v=" + Q(R"({"original_id":"1","id":"1","area":"50","name":"EG <links>"})"))->body;
  EXPECT_THAT(page, HasSubstr("aria-labelledby=\"dlg-unit-title\" open>"));
  EXPECT_THAT(page, HasSubstr("name=\"name\" value=\"EG &lt;links&gt;\""));
  EXPECT_THAT(page, HasSubstr("<button type=\"submit\" class=\"danger\" form=\"dlg-unit-delete\" data-existing>"));
  // With a meter at the place, the dialog opens on that meter for editing and names the place
  // without a meter as the next one.
  page = Get(base + "?open=101")->body;
  EXPECT_THAT(page, HasSubstr("aria-labelledby=\"dlg-meter-title\" open>"));
  EXPECT_THAT(page, HasSubstr("name=\"original_number\" value=\"40101001\""));
  EXPECT_THAT(page, HasSubstr("name=\"next_place\" value=\"1 22\""));
  // Point 101 is stored as a heating place, but the dialog selects cold water: the values in the
  // address take precedence over the stored ones.
  page = Get(base + "?dialog=meterpoint&v=" + Q(R"({"original_id":"101","id":"101","kind":"cold_water"})"))->body;
  EXPECT_THAT(page, HasSubstr("<option value=\"cold_water\" selected>KWZ – Kaltwasserzähler</option>"));
  // Text that is not JSON must still give a page, not an error.
  EXPECT_EQ(Get(base + "?dialog=unit&v=kaputt")->status, 200);
}

}  // namespace
}  // namespace orvanta::web
