// The table tabs, CSV import and export and swap lists over real HTTP.

#include "fixture.h"
#include "orvanta/common/file.h"
#include "orvanta/masterdata/masterdata.h"

namespace orvanta::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Values are escaped but keys are not, so a key must already be fit for a form body. Umlauts,
// semicolons and line breaks in a CSV text survive only because of QueryEscape.
std::string Form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out = "csrf_token=" + kCSRF;
  for (const auto& [key, value] : fields) out += "&" + key + "=" + QueryEscape(value);
  return out;
}

class TablesTest : public ServerTest {
 protected:
  // The server has to run before the house can be created over HTTP, and house_ can only be looked
  // up once that POST has answered 303.
  void SetUp() override {
    ServerTest::SetUp();
    Start();
    ASSERT_EQ(Post("/house/new", "name=Haus")->status, 303);
    house_ = server_.house("Haus");
  }
  // Reads the stored master data from disk, not from house_, so comparing two calls shows whether
  // a request wrote anything. A file that cannot be read counts as empty text.
  std::string File() { return ReadWholeFile((root_ / "Haus" / "masterdata.json").string()).value_or(""); }
  // The path is appended to the master data address of Haus, so an empty path posts to the table
  // save itself. Requests for another house have to go through Post.
  httplib::Result Send(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields) {
    return Post("/house/Haus/masterdata" + path, Form(fields));
  }
  // Builds units, places and meters through CSV imports.
  void Fill() {
    // The order matters: places name units and meters name places, so each import finds what it
    // refers to. H01 belongs to no unit, and 30000001 has no freeze month.
    for (const auto& [table, csv] : std::vector<std::pair<std::string, std::string>>{
             {"units", "Wohnung;Bezeichnung;Fläche\n1;EG links;48,5\n2;EG rechts;62"},
             {"meterpoints", "Zählerplatz;Wohnung;Raum;Typ\n101;1;Wohnen;HKV\n121;1;Bad;WWZ\n201;2;Wohnen;HKV\nH01;;Keller;KWZ"},
             {"meters", "Zählernummer;Zählerplatz;Einbau;Anfangsstand;Stichtagsmonat\n10000047;101;01.01.2024;0;12\n"
                        "20000001;121;01.01.2024;12,5;\n10000048;201;01.01.2024;0;12\n30000001;H01;;0;"}}) {
      const auto res = Send("/import/apply", {{"table", table}, {"csv", csv}});
      // A successful apply answers with a redirect; the body is added to the message because a
      // refusal explains itself there.
      ASSERT_EQ(res->status, 303) << table << res->body;
    }
  }
  HousePtr house_;
};

TEST_F(TablesTest, ExportHeadersAndFiles) {
  Fill();
  const std::string page = Get("/house/Haus/masterdata?tab=meters")->body;
  // All nine columns are exported although Fill supplied five. Key, factor, removal day and end
  // reading stay as empty cells, which is why 10000047 ends in "12;;".
  EXPECT_THAT(page, HasSubstr("Zählernummer;Zählerplatz;AES-Schlüssel;Einbau;Anfangsstand;Faktor;Stichtagsmonat;Ausbau;Endstand\n"
                              "10000047;101;;01.01.2024;0;;12;;"));
  EXPECT_THAT(Get("/house/Haus/masterdata?tab=units")->body, HasSubstr("Wohnung;Bezeichnung;Fläche\n1;EG links;48,5\n2;EG rechts;62</textarea>"));
  EXPECT_THAT(Get("/house/Haus/masterdata?tab=meterpoints")->body, HasSubstr("Zählerplatz;Wohnung;Raum;Typ\n101;1;Wohnen;HKV"));
  const auto csv = Get("/house/Haus/masterdata/csv?table=units");
  // The download differs from the text area: it starts with a byte order mark and ends each row,
  // the last one too, with CR LF.
  EXPECT_EQ(csv->body, "\xEF\xBB\xBFWohnung;Bezeichnung;Fläche\r\n1;EG links;48,5\r\n2;EG rechts;62\r\n");
  EXPECT_EQ(csv->get_header_value("Content-Disposition"), "attachment; filename=wohnungen.csv");
  const auto json = Get("/house/Haus/masterdata/export");
  EXPECT_EQ(json->get_header_value("Content-Disposition"), "attachment; filename=stammdaten-export.json");
  // Records stand one to a line in the export, and the HKV of the CSV appears as "heating".
  EXPECT_THAT(json->body, HasSubstr("\n  \"meter_points\": [\n    {\"id\":\"101\",\"unit_id\":\"1\",\"room\":\"Wohnen\",\"kind\":\"heating\"},\n"));
  EXPECT_THAT(json->body, HasSubstr("  \"accesses\": []\n}\n"));
}

TEST_F(TablesTest, ImportPreviewsAndApplyAsPlanned) {
  Fill();
  const std::string before = File();
  // English names, another order, a subset, a column nobody knows.
  auto res = Send("/import", {{"table", "meters"}, {"csv", "factor;Remark;number\n0,5;neu;10000047\n2;;99999999"}});
  // Two rows are planned: 10000047 exists and gets factor 0,5, while 99999999 is unknown and names
  // no place. The button therefore offers 1 row, and the unknown column is reported without
  // blocking anything.
  ASSERT_EQ(res->status, 200);
  EXPECT_THAT(res->body, HasSubstr("Vorschau — es ist noch nichts geschrieben"));
  EXPECT_THAT(res->body, HasSubstr("Übergangen wurden die Spalten „Remark“."));
  EXPECT_THAT(res->body, HasSubstr("<td>10000047</td><td>Faktor</td><td>✓ wird geändert</td>"));
  EXPECT_THAT(res->body, HasSubstr("✕ neuer Zähler ohne Zählerplatz"));
  EXPECT_THAT(res->body, HasSubstr(">1 Zeilen übernehmen</button>"));
  EXPECT_EQ(File(), before);  // a preview writes nothing

  // German names with umlauts spelt out, in another order.
  res = Send("/import", {{"table", "units"}, {"csv", "Flaeche;Wohnungs-ID\n70;3"}});
  // "Flaeche" and "Wohnungs-ID" are matched to the area and the unit, so 70;3 means unit 3 with
  // area 70. Haus has only units 1 and 2, hence a new record.
  EXPECT_THAT(res->body, HasSubstr("<td>3</td><td>Fläche</td><td>✓ wird angelegt</td>"));

  // The text of the first preview is sent again in full. The refused second row does not stop the
  // first from being stored.
  res = Send("/import/apply", {{"table", "meters"}, {"csv", "factor;Remark;number\n0,5;neu;10000047\n2;;99999999"}});
  EXPECT_EQ(res->status, 303);
  const auto md = house_->Get();
  EXPECT_EQ(md.Meters[0].Factor, 0.5);
  // The CSV had no column for the freeze month, so the 12 from Fill must survive the change of
  // factor.
  EXPECT_EQ(md.Meters[0].FreezeMonth, 12);
  EXPECT_EQ(md.Meters.size(), 4U);

  // Apply checks again: a change that makes the master data invalid stores nothing.
  const std::string now = File();
  res = Send("/import/apply", {{"table", "units"}, {"csv", "Wohnung;Fläche\n1;0"}});  // a refused row is passed over
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(File(), now);
  // A removal day set and a meter put in before it: each row fine, together an overlap.
  res = Send("/import/apply", {{"table", "meters"},
                               {"csv", "Nummer;Platz;Einbau;Ausbau;Endstand\n30000001;;;01.06.2025;5\n30000002;H01;01.01.2025;;"}});
  // With 30000001 at H01 until 01.06.2025 and 30000002 there from 01.01.2025, both would occupy
  // the place for five months. Only the check of the whole result sees this; the answer is then a
  // page with status 200, not a redirect.
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->body, HasSubstr("Prüfung fehlgeschlagen: "));
  EXPECT_EQ(File(), now);
}

TEST_F(TablesTest, TableSavesAndRenames) {
  Fill();
  const std::string before = File();
  // The rows sent stand for the whole table. Turning id 2 into 3 therefore removes unit 2, which
  // place 201 still names, and the save is refused.
  auto res = Send("", {{"table", "units"}, {"rows", R"([{"id":"1","name":"EG links","area_m2":"48,5"},{"id":"3","name":"EG rechts","area_m2":"62"}])"}});
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->body, HasSubstr("Die Wohnung 2 wird noch von Zählerplatz 201 benutzt."));
  EXPECT_THAT(res->body, HasSubstr("&quot;id&quot;:&quot;3&quot;"));  // the rows as sent
  EXPECT_EQ(File(), before);
  // The id is a JSON number where text is expected, so the rows are rejected as malformed before
  // any question of content.
  res = Send("", {{"table", "units"}, {"rows", R"([{"id":5}])"}});
  EXPECT_THAT(res->body, HasSubstr("Ungültige Eingabedaten in der Tabelle Wohnungen."));
  EXPECT_EQ(Send("", {{"table", "access"}, {"rows", "[]"}})->status, 400);
  EXPECT_EQ(File(), before);

  // The ids stay the same and only a name changes, so no reference breaks. The entirely blank
  // third row is dropped, which leaves two units.
  res = Send("", {{"table", "units"}, {"rows", R"([{"id":"1","name":"Erdgeschoss links","area_m2":"48,5"},{"id":"2","name":"EG rechts","area_m2":"62"},{"id":"","name":"","area_m2":""}])"}});
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(house_->Get().Units[0].Name, "Erdgeschoss links");
  EXPECT_EQ(house_->Get().Units.size(), 2U);
}

TEST_F(TablesTest, SwapListsPreviewAndApply) {
  Fill();
  const std::string before = File();
  // Without header, tab-separated: old number, end reading, new, start.
  auto res = Send("/swap-list", {{"day", "2026-03-01"}, {"pasted", "10000047\t105\t10000147\t0\n"}});
  ASSERT_EQ(res->status, 200);
  EXPECT_THAT(res->body, HasSubstr("1 von 1 Zeilen werden übernommen."));
  // The pasted row says nothing about a freeze month; the 12 comes from the old meter as Fill
  // stored it.
  EXPECT_THAT(res->body, HasSubstr("Stichtag 12 <span class=\"hint\">vom alten Zähler übernommen</span>"));
  EXPECT_THAT(res->body, HasSubstr(">1 Wechsel übernehmen</button>"));
  EXPECT_EQ(File(), before);
  // Semicolons and German headers, a first installation and a refused row.
  const std::string list = "Zählernummer alt;Endstand;Zählernummer neu;Anfangsstand;Faktor\n"
                           "10000047;105;10000147;0;1,2\n20000001;13,5;20000101;0,1;\n10000048;1;1234567;0;\n";
  res = Send("/swap-list", {{"day", "2026-03-01"}, {"pasted", list}});
  // The header line is not counted: four lines give three rows. The third fails because its new
  // number has seven digits.
  EXPECT_THAT(res->body, HasSubstr("2 von 3 Zeilen werden übernommen, 1 nicht. Die erste Zeile wurde als Kopfzeile erkannt"));
  EXPECT_THAT(res->body, HasSubstr("Neue Zählernummer &quot;1234567&quot; ist nicht achtstellig"));
  res = Send("/swap-list/apply", {{"day", "2026-03-01"}, {"pasted", list}});
  ASSERT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/house/Haus/masterdata?tab=swap");
  const auto md = house_->Get();
  // The old meter is looked up on the day of the swap itself, the new one on the day after, when
  // it is surely in place.
  EXPECT_EQ(md.MeterByNumber("10000047", *telegram::ParseDay("2026-03-01"))->EndReading, 105);
  EXPECT_EQ(md.MeterByNumber("10000147", *telegram::ParseDay("2026-03-02"))->Factor, 1.2);
  // Water readings are stored in thousandths of a cubic metre, so 0,1 becomes 100 and 13,5 becomes
  // 13500. The heat cost allocator's 105 above stays a whole number.
  EXPECT_EQ(md.MeterByNumber("20000101", *telegram::ParseDay("2026-03-02"))->StartReading, 100);
  EXPECT_EQ(md.MeterByNumber("20000001", *telegram::ParseDay("2026-03-01"))->EndReading, 13500);
  EXPECT_TRUE(masterdata::Validate(md).Errors.empty());

  const std::string after = File();
  // The first apply has already replaced both old meters, and the third row was never acceptable,
  // so no row is left to take over.
  res = Send("/swap-list/apply", {{"day", "2026-03-01"}, {"pasted", list}});  // stale: planned again
  EXPECT_THAT(res->body, HasSubstr("Keine übernehmbare Zeile — bitte die Hinweise unten prüfen."));
  // The swap list takes the day in ISO form only, unlike /meter/swap, which accepts "1.6.2025" in
  // the next test.
  res = Send("/swap-list", {{"day", "1.3.2026"}, {"pasted", list}});
  EXPECT_THAT(res->body, HasSubstr("Bitte ein gültiges Wechseldatum angeben (JJJJ-MM-TT)."));
  EXPECT_EQ(File(), after);
}

TEST_F(TablesTest, RoundTripThroughCSVIntoAnEmptyHouse) {
  Fill();
  // The swap fills the columns Fill leaves empty: end reading for the outgoing meter, factor and
  // key for the new one. Without it the round trip would not exercise them.
  ASSERT_EQ(Send("/meter/swap", {{"meter_point_id", "201"}, {"day", "1.6.2025"}, {"outgoing_end_reading", "77"},
                                  {"number", "10000049"}, {"factor", "1,5"}, {"aes_key", "009e604a6e419cd6a010ed980eea3d8a"}})
                ->status,
            303);
  // The files as downloaded, byte order mark and CR LF included.
  std::map<std::string, std::string> texts;
  for (const char* table : {"units", "meterpoints", "meters"}) {
    texts[table] = Get(std::string("/house/Haus/masterdata/csv?table=") + table)->body;
  }
  ASSERT_EQ(Post("/house/new", "name=Leer")->status, 303);
  // The fixed list is repeated because the map sorts its keys and would put units last, after the
  // places and meters that depend on them.
  for (const char* table : {"units", "meterpoints", "meters"}) {
    const auto res = Post("/house/Leer/masterdata/import/apply", Form({{"table", table}, {"csv", texts[table]}}));
    ASSERT_EQ(res->status, 303) << table << res->body;
  }
  auto original = house_->Get();
  auto copy = server_.house("Leer")->Get();
  original.Building = copy.Building;  // the building is no table
  // The same records; the meters compared in one order.
  auto ordered = [](masterdata::MasterData md) {
    // Import order need not match the order a swap leaves behind, so meters are sorted by number
    // before comparing. Units and places are compared in their stored order.
    std::stable_sort(md.Meters.begin(), md.Meters.end(),
                     [](const auto& a, const auto& b) { return a.Number < b.Number; });
    return masterdata::ToJSON(md);
  };
  EXPECT_EQ(ordered(copy), ordered(original));
}

}  // namespace
}  // namespace orvanta::web
