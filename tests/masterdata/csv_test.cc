/*
 * Covers the CSV way in and out of the master data, and the JSON export file. Pasted text goes
 * through parseCSV, which maps headers to column names and yields records; applyRecords turns
 * these into a judgement per row plus the resulting data, and planImport gives such judgements
 * straight from the text. The export functions write the same tables back, and the round trip test
 * ties both directions together. Tables must be applied in the order units, meter points, meters,
 * because each may refer to the one before.
 */
#include "orvanta/masterdata/csv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "orvanta/masterdata/tables.h"

namespace orvanta::masterdata {
namespace {

using ::testing::ElementsAre;

TEST(CSV, ExportLines) {
  MasterData md = SmallHouse();
  md.Units[0].AreaM2 = 72.5;
  md.Units[1].AreaM2 = 80;
  // A leading = or + would make a spreadsheet evaluate the cell, so the export puts an apostrophe
  // in front of it.
  md.Units.push_back({"=1+1", "+49 Ruf", 10});
  md.Meters[1].Factor = 0.5;
  EXPECT_EQ(csvUnits(md), "Wohnung;Bezeichnung;Fläche\nW1;Erdgeschoss;72,5\nW2;Obergeschoss;80\n'=1+1;'+49 Ruf;10");
  EXPECT_EQ(csvMeterPoints(md),
            "Zählerplatz;Wohnung;Raum;Typ\nW1-HKV;W1;Wohnen;HKV\nW1-WW;W1;Bad;WWZ\nW2-HKV;W2;Wohnen;HKV\nHAUS;;Keller;KWZ");
  // The start reading's decimals differ by meter: the heat cost allocator W1-HKV shows 0, the
  // water meter W1-WW shows 0,000.
  EXPECT_THAT(csvMeters(md), testing::StartsWith("Zählernummer;Zählerplatz;AES-Schlüssel;Einbau;Anfangsstand;Faktor;"
                                                 "Stichtagsmonat;Ausbau;Endstand\n10000001;W1-HKV;;;0;;;;\n"
                                                 "10000002;W1-WW;;01.01.2023;0,000;0,5;;;\n"));
  EXPECT_EQ(germanNumber(0.125), "0,125");
}

TEST(CSV, ColumnNames) {
  const struct {
    const char* cell;
    const char* column;
  } cases[] = {{"Zählernummer", "number"}, {" Nummer ", "number"},  {"Zaehlernummer", "number"}, {"Zähler-Nr", ""},
               {"Fläche in m2", "area"},   {"Fläche in m²", ""},    {"KC-Faktor", "factor"},     {"unit", "unit"},
               {"AES_Schlüssel", "aes"},   {"Stichtag", "freeze"}, {"Bemerkung", ""}};
  // Case, outer spaces and the spelling ae for ä do not matter, but a header must still be a known
  // one: "in m2" is accepted after Fläche, "in m²" is not. An unknown header gives an empty name.
  for (const auto& c : cases) EXPECT_EQ(csvColumnName(c.cell), c.column) << c.cell;
}

TEST(CSV, ParseLinesAndColumns) {
  // The input mixes a byte order mark, both kinds of line ending, a blank line and a last row that
  // is one cell short; none of these is an error.
  const auto parsed = parseCSV("\xEF\xBB\xBFNummer ; Stichtag;Bemerkung\r\n\r\n12345678;12;alt\r\n 23456789 ; 6 \n");
  ASSERT_TRUE(parsed);
  EXPECT_THAT(parsed->Unknown, ElementsAre("Bemerkung"));
  ASSERT_EQ(parsed->Records.size(), 2U);
  // Blank lines count, so the number matches what the user sees in the pasted text: header 1,
  // blank 2, first record 3.
  EXPECT_EQ(parsed->Records[0].Line, 3);
  EXPECT_EQ(parsed->Records[1].Values.at("number"), "23456789");
  EXPECT_EQ(parsed->Records[1].Values.at("freeze"), "6");
  EXPECT_FALSE(parsed->Records[0].has("unit"));
  // A spreadsheet's copy: tabs.
  const auto tabs = parseCSV("Wohnung\tFläche\nW9\t52,5\n");
  ASSERT_TRUE(tabs);
  EXPECT_EQ(tabs->Records[0].Values.at("area"), "52,5");
  for (const char* blank : {" \n\n", " ", "\t\r\n  "}) {
    EXPECT_EQ(parseCSV(blank).error().Text(), "Die eingefügten Zeilen enthalten nichts, was sich lesen ließe.");
  }
}

TEST(CSV, PlanRowByRow) {
  const MasterData md = SmallHouse();
  // Rows are judged in order against the data as changed so far: W9 is created by its first row
  // and changed by its second. A refused row leaves nothing behind, so 10000009 is still new after
  // failing on point X. For 10000001 at W2-HKV two rules are broken, and the meter's own current
  // place is reported before the occupied target. In numbers a dot is accepted only as a thousands
  // separator: 1.234,5 passes, 1.2,5 does not.
  const struct {
    const char* table;
    const char* text;
    std::vector<std::string> results;  // action or problem per row
  } cases[] = {
      {"meters", "Zählernummer;Faktor\n10000001;1e-200\n10000002;-1\n10000003;0,1234567\n10000004;250",
       {"ungültiger Faktor.",
        "ungültiger Faktor: -1 muss größer als 0 sein.",
        "ungültiger Faktor: 0,1234567 hat mehr als 6 Nachkommastellen.",
        "ungültiger Faktor: 250 darf höchstens 100 sein."}},
      {"meters", "Zählernummer;Faktor\n10000001;0,5\n99999999;2", {"wird geändert", "neuer Zähler ohne Zählerplatz — im Reiter Gesamtansicht zuordnen oder eine Spalte Zählerplatz ergänzen"}},
      {"units", "Wohnung;Fläche\nW9;50\nW9;1.234,5\nW8;\nW7;0", {"wird angelegt", "wird geändert", "die Fläche muss eine Zahl größer als 0 sein", "die Fläche muss eine Zahl größer als 0 sein"}},
      {"units", "Wohnung;Fläche\nW6;1e307\nW5;250000\nW4;1.2,5", {"die Fläche muss eine Zahl größer als 0 sein", "die Fläche darf höchstens 100.000 m² sein", "die Fläche muss eine Zahl größer als 0 sein"}},
      {"units", "Wohnung;Bezeichnung\nW6;Neu\nW1;Neu", {"eine neue Wohnung braucht eine Fläche", "wird geändert"}},
      {"meterpoints", "Platz;Wohnung;Typ\nP1;W1;hkv\nP2;W9;WWZ\nP3;;gas\nP4;W1;Dampf\nP5;W1", {"wird angelegt", "die Wohnung W9 gibt es nicht", "wird angelegt", "unbekannter Typ \"Dampf\"", "ein neuer Zählerplatz braucht eine Spalte Typ"}},
      {"meters", "Nummer;Platz\n1234567;W1-HKV\n10000009;X\n10000009;W1-HKV\n10000001;W2-HKV\n10000010;W2-HKV",
       {"keine achtstellige Zählernummer", "den Zählerplatz X gibt es nicht", "am Zählerplatz W1-HKV hängt 10000001 — das wäre ein Zählerwechsel",
        "hängt bereits am Zählerplatz W1-HKV — ein Umzug ist ein Zählerwechsel", "am Zählerplatz W2-HKV hängt 10000004 — das wäre ein Zählerwechsel"}},
  };
  for (const auto& c : cases) {
    const auto plan = planImport(c.table, c.text, md);
    ASSERT_TRUE(plan) << c.text;
    std::vector<std::string> got;
    for (const auto& r : plan->Rows) got.push_back(r.OK() ? r.Action : r.Problem);
    EXPECT_EQ(got, c.results) << c.text;
  }
  // Same message as for P5 in the table above: there the row ends before its Typ cell, here the
  // header has no such column.
  EXPECT_EQ(planImport("meterpoints", "Platz;Raum\nP5;Bad", md)->Rows[0].Problem,
            "ein neuer Zählerplatz braucht eine Spalte Typ");
  // An unknown table fails the plan as a whole, not row by row.
  EXPECT_EQ(planImport("access", "x", md).error().Text(), "Unbekannte Tabelle.");

  // Only columns present in the text are written, and Values names them. The input data is left
  // alone; the change is in Result.
  const auto factor = applyRecords("meters", parseCSV("Zählernummer;Faktor\n10000002;0,5")->Records, md);
  EXPECT_EQ(factor.Rows[0].Values, "Faktor");
  EXPECT_EQ(factor.Result.Meters[1].Factor, 0.5);
  EXPECT_EQ(factor.Result.Meters[1].InstalledAt, md.Meters[1].InstalledAt);  // the rest stays
}

TEST(CSV, RoundTripIntoAnEmptyHouse) {
  MasterData md = SmallHouse();
  md.Meters[1].AESKey[0] = 0xAB;
  md.Meters[1].Factor = 1.25;
  md.Meters[1].FreezeMonth = 9;
  // The added texts each strain the cell format: formula starts, the separator, quotes with a line
  // break, an apostrophe that is part of the name and must not be lost as an escape, and outer
  // spaces that must survive trimming.
  md.Units.push_back({"=W3", "-Dach", 33.3});
  md.Units.push_back({"W4", "Dach; links", 20});
  md.Units.push_back({"W5", "\"Turm\"\nmit Blick", 21});
  md.Units.push_back({"W6", "'=HYPERLINK(1)", 22});
  md.MeterPoints.push_back({"W4;1", "W4", " Bad ", kColdWater});
  MasterData empty;
  // Each step starts from the previous result, since a meter point with an unknown unit would be
  // refused.
  auto units = applyRecords("units", parseCSV(csvUnits(md))->Records, empty).Result;
  auto points = applyRecords("meterpoints", parseCSV(csvMeterPoints(md))->Records, units).Result;
  const auto all = applyRecords("meters", parseCSV(csvMeters(md))->Records, points);
  for (const auto& r : all.Rows) EXPECT_TRUE(r.OK()) << r.Key << ": " << r.Problem;
  MasterData expected = md;
  // The three tables carry neither building nor accesses, and the meters come back in the order in
  // which they were exported, so the expectation is adjusted before comparing.
  expected.Building = {};
  expected.Accesses.clear();
  expected.Meters = meterRowsInTableOrder(md);
  EXPECT_EQ(ToJSON(all.Result), ToJSON(expected));
}

TEST(CSV, ExportFile) {
  MasterData md = SmallHouse();
  // With no accesses the list must still appear, as an empty pair of brackets on one line.
  md.Accesses.clear();
  // The time is passed in rather than read from the clock, which makes the text exactly
  // comparable.
  const std::string text = masterDataExport(md, "2026-12-15T13:04:05");
  EXPECT_THAT(text, testing::StartsWith("{\n  \"exported_at\": \"2026-12-15T13:04:05\",\n  \"building\": "
                                        "{\"name\":\"Lindenweg 4\",\"heating_kwh_per_unit\":0,\"hot_water_kwh_per_m3\":0},\n"
                                        "  \"units\": [\n    {\"id\":\"W1\",\"name\":\"Erdgeschoss\",\"area_m2\":62.5},\n"));
  // Unlike the CSV, which writes KWZ, the JSON names the kind cold_water.
  EXPECT_THAT(text, testing::HasSubstr("    {\"id\":\"HAUS\",\"unit_id\":\"\",\"room\":\"Keller\",\"kind\":\"cold_water\"}\n  ],\n"));
  EXPECT_THAT(text, testing::EndsWith("  \"accesses\": []\n}\n"));
}

}  // namespace
}  // namespace orvanta::masterdata
