/*
 * These tests cover the editing tables, where each cell travels as text. Stored data is turned
 * into rows and JSON for display, and submitted rows are parsed back into units, places and meters
 * with a message that names the bad row. Number parsing has its own test, because the same text
 * can mean different values with and without thousands grouping. The last test guards a table
 * saved alone against leaving references to a renamed ID.
 */
#include "orvanta/masterdata/tables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvanta/masterdata/forms.h"

#include "fixture.h"

namespace orvanta::masterdata {
namespace {

TEST(Tables, RowsOfTheStoredData) {
  const MasterData md = SmallHouse();
  EXPECT_EQ(unitRowsJSON(unitRowsOf(md)),
            R"([{"id":"W1","name":"Erdgeschoss","area_m2":"62.5"},{"id":"W2","name":"Obergeschoss","area_m2":"71"}])");
  // Only the start of the text is compared, enough for the first row. Unset dates, end reading,
  // factor and billing month are empty strings, but the start reading is written as 0.
  EXPECT_THAT(meterRowsJSON(meterRowsOf(md)),
              testing::StartsWith(R"([{"number":"10000001","meter_point_id":"W1-HKV","aes_key":"","installed_at":"",)"
                                  R"("start_reading":"0","removed_at":"","end_reading":"","factor":"","freeze_month":""},)"));
  // Table order: by the place's position, then by installation.
  std::vector<std::string> order;
  for (const auto& m : meterRowsInTableOrder(md)) order.push_back(m.Number);
  EXPECT_EQ(order, (std::vector<std::string>{"10000001", "10000002", "10000003", "10000004", "10000005"}));
  // Cells must be strings, so a numeric id is refused, as is an object where the list of rows
  // belongs.
  EXPECT_FALSE(unitRowsFromJSON(R"([{"id":1}])"));
  EXPECT_FALSE(meterRowsFromJSON("{}"));
}

// Numbers as typed: a decimal comma or point, points grouping thousands
// only before groups of three digits; nothing a C library reads besides.
TEST(Numbers, PlainDecimalsOnly) {
  // An empty pair of braces means that the text is refused. "100.000" is 100 as a plain decimal
  // but 100000 when grouped, and "1.234.567" is a number only when grouped. "1.234,5" gives 1234.5
  // either way, since the comma settles which sign is the decimal one. Exponents, hex, blanks and
  // a missing digit on either side of the comma are refused.
  const struct {
    const char* text;
    std::optional<double> plain, grouped;  // parseDecimal, parseGroupedDecimal
  } cases[] = {
      {"72,5", 72.5, 72.5},          {"72.5", 72.5, 72.5},       {"+3", 3, 3},
      {"1.234,5", 1234.5, 1234.5},   {"100.000", 100, 100000},   {"1.234.567", {}, 1234567},
      {"1.2,5", {}, {}},             {"1.23.456", {}, {}},       {"1.50,00", {}, {}},
      {"1e307", {}, {}},             {"1E3", {}, {}},            {"0x10", {}, {}},
      {"inf", {}, {}},               {"nan", {}, {}},            {"-5", -5, -5},
      {" 5", {}, {}},                {"5,", {}, {}},             {",5", {}, {}},
      {"--5", {}, {}},               {"-", {}, {}},              {"+-5", {}, {}},
      {"", {}, {}},                  {"1,2,3", {}, {}},          {"1.2.3", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseDecimal(c.text), c.plain) << c.text;
    EXPECT_EQ(parseGroupedDecimal(c.text), c.grouped) << c.text;
  }
}

TEST(Tables, BadRowsAreNamed) {
  const MasterData md = SmallHouse();
  // The blank second row is skipped but still counted, so the row without an ID is reported as row
  // 3. Rows that have an ID are named by it.
  EXPECT_EQ(parseUnitRows({{"W1", "", "50"}, {"", "", ""}, {"", "Dach", "30"}}).error().Text(),
            "Wohnung Zeile 3: ID darf nicht leer sein.");
  EXPECT_EQ(parseUnitRows({{"W1", "", "viel"}}).error().Text(), "Wohnung W1: ungültige Fläche.");
  // An exponent is not a number here, so this gets the message for unreadable text and not the one
  // for too large an area.
  EXPECT_EQ(parseUnitRows({{"W1", "", "1e307"}}).error().Text(), "Wohnung W1: ungültige Fläche.");
  // Just over the limit of 100.000, to show that the fraction counts.
  EXPECT_EQ(parseUnitRows({{"W1", "", "100000,5"}}).error().Text(), "Wohnung W1: Die Fläche darf höchstens 100.000 m² sein.");
  EXPECT_EQ(parseUnitRows({{"W1", "", "0"}}).error().Text(), "Wohnung W1: Die Fläche muss eine Zahl größer als 0 sein.");
  EXPECT_EQ(parseMeterPointRows({{"P", "", "", "heating"}, {"P", "", "", "gas"}}).error().Text(),
            "Zählerplatz P: die ID kommt in mehreren Zeilen vor.");
  EXPECT_EQ(parseMeterPointRows({{"P", "", "", "steam"}}).error().Text(), "Zählerplatz P: unbekannte Verbrauchsart \"steam\"");
  MeterRow skipped;
  skipped.Factor = "2";  // number, place, key and installation empty: skipped
  MeterRow a;
  a.Number = "12345678";
  a.MeterPointID = "W1-HKV";
  // Only the filled row is left. A factor alone does not make a row count as filled.
  EXPECT_TRUE(parseMeterTableRows({skipped, a}, md)->size() == 1);
  EXPECT_EQ(parseMeterTableRows({a, a}, md).error().Text(), "Zähler 12345678: die Zählernummer kommt in mehreren Zeilen vor.");
  a.AESKey = "xyz";
  EXPECT_EQ(parseMeterTableRows({a}, md).error().Text(), "Zähler 12345678: AES-Schlüssel muss leer oder genau 32 Hex-Zeichen sein.");
  MeterRow noPlace;
  noPlace.Number = "12345678";
  EXPECT_EQ(parseMeterTableRows({noPlace}, md).error().Text(), "Zähler 12345678: kein Zählerplatz angegeben.");
  MeterRow noNumber;
  // A place without a number is not a blank row, so it is refused instead of skipped.
  noNumber.MeterPointID = "W1";
  EXPECT_EQ(parseMeterTableRows({noNumber}, md).error().Text(), "Eine Zeile im Zähler-Raster hat keine Zählernummer.");
}

TEST(Tables, RenamesThatLeaveReferencesBehind) {
  const MasterData md = SmallHouse();
  MasterData next = md;
  // W2-HKV still refers to W2. A table saved alone shows only that W2 is gone and W3 is there, so
  // the rename is refused with a pointer to the view that carries references along.
  next.Units[1].ID = "W3";
  EXPECT_EQ(orphanedByRename("units", md, next),
            "Die Wohnung W2 wird noch von Zählerplatz W2-HKV benutzt. Zum Umbenennen den Reiter Gesamtansicht verwenden "
            "— dort ziehen Zählerplätze und Zugänge mit.");
  // Starting over from the stored data leaves the renamed place as the only change.
  next = md;
  next.MeterPoints[3].ID = "KELLER";
  EXPECT_EQ(orphanedByRename("meterpoints", md, next),
            "Der Zählerplatz HAUS wird noch von Zähler 10000005 benutzt. Zum Umbenennen den Reiter Gesamtansicht "
            "verwenden — dort ziehen die Zähler mit.");
  // The renamed place is still in next, yet the result is empty: the check looks only at the table
  // it is asked about, and an empty text means no objection.
  EXPECT_EQ(orphanedByRename("meters", md, next), "");
}

}  // namespace
}  // namespace orvanta::masterdata
