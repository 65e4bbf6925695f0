/*
 * Checks the conversions between stored values and the German text users see and type, together
 * with the page templates. Formatters hand back plain text, while parsers report bad input through
 * an error or a message beside the value, so the tests compare the exact wording. Two tests work
 * on the embedded assets instead: one on the list of required pages, one on whether hints and tab
 * labels agree.
 */
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvanta/telegram/telegram.h"
#include "orvanta/web/templates.h"
#include "orvanta/web/texts.h"

namespace orvanta::web {
namespace {

using masterdata::Kind;

TEST(Texts, DaysFactorsSizes) {
  EXPECT_EQ(formatDay("2026-03-05"), "05.03.2026");
  // Text that is not a full ISO day is handed back unchanged, never half converted.
  EXPECT_EQ(formatDay("2026-3-5"), "2026-3-5");
  // Ten characters are not yet a day.
  for (const char* notADay : {"abcdefghij", "2026-13-01", "2025-02-29", "2026/03/05", "2026-03-5x"}) {
    EXPECT_EQ(formatDay(notADay), notADay);
  }
  // Real calendar days decide: 29 February is converted for 2024 but left alone for 2025 above.
  EXPECT_EQ(formatDay("2024-02-29"), "29.02.2024");
  EXPECT_EQ(factorLabel(1), "1");
  EXPECT_EQ(factorLabel(0.5), "0,5");
  EXPECT_EQ(factorLabel(0.125), "0,125");
  // Even very large factors are written out in digits, without an exponent.
  EXPECT_EQ(factorLabel(1e21), "1000000000000000000000");
  EXPECT_EQ(formatCubicMeters(12345), "12,345");
  EXPECT_EQ(formatCubicMeters(500), "0,500");
  // The kind decides the unit: the same 12345 is a plain count for a heat cost allocator but
  // 12,345 m³ for water.
  EXPECT_EQ(formatReadingValue(masterdata::kHeatCostAllocator, 12345), "12345");
  EXPECT_EQ(formatReadingValue(masterdata::kColdWater, 12345), "12,345");
  EXPECT_EQ(bytesHuman(512), "512 B");
  EXPECT_EQ(bytesHuman(1023), "1023 B");
  EXPECT_EQ(bytesHuman(1024), "1.0 KiB");
  EXPECT_EQ(bytesHuman(1536), "1.5 KiB");
  EXPECT_EQ(bytesHuman(1048576), "1.0 MiB");
  // TiB is the largest unit, so 3 PiB shows as 3072 TiB. The cast is needed because shifting a
  // plain int by 50 is undefined.
  EXPECT_EQ(bytesHuman(std::int64_t(3) << 50), "3072.0 TiB");
}

TEST(Templates, AMissingPageStopsTheBuild) {
  const std::string_view present[] = {"index.html"};
  EXPECT_TRUE(Templates::Build(std::nullopt, "1", present));
  const std::string_view missing[] = {"index.html", "readings.html"};
  // The missing page is reported when the set is built, by name, and not when someone first opens
  // it.
  const auto set = Templates::Build(std::nullopt, "1", missing);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text(), "web: page template readings.html missing");
}

// Every hint that sends the user to a tab of the master data names the tab
// as the page labels it.
TEST(Templates, HintsNameTheMasterDataTabsAsLabelled) {
  const auto page = FindEmbedded(OwnAssets(), "templates/masterdata.html");
  ASSERT_TRUE(page);
  const std::string masterdata(page->Text());
  const std::regex named("Reiter ([A-ZÄÖÜ][a-zäöüß]+)");
  int hints = 0;
  for (const auto assets : {OwnAssets(), SharedAssets()}) {
    for (const EmbeddedFile& file : assets) {
      // The regex iterator points into this string, so it has to be a named variable that outlives
      // the loop.
      const std::string text(file.Text());
      for (std::sregex_iterator it(text.begin(), text.end(), named), end; it != end; ++it) {
        ++hints;
        EXPECT_THAT(masterdata, ::testing::HasSubstr(">" + (*it)[1].str() + "</a>")) << file.Name << ": " << (*it)[0];
      }
    }
  }
  // Guards against an empty pass: if the pattern stopped matching, the loop would check nothing.
  EXPECT_GE(hints, 3);
}

TEST(Texts, Kinds) {
  EXPECT_EQ(kindOption(Kind{1}).Label, "WWZ");
  EXPECT_EQ(kindOption(Kind{4}).Name, "Gaszähler");
  // A kind outside the known range yields a placeholder instead of failing.
  EXPECT_EQ(kindOption(Kind{9}).Label, "?");
  EXPECT_EQ(parseKind("heat_meter").value(), masterdata::kHeatMeter);
  EXPECT_EQ(parseKind("Heating").error().Text(), "unbekannte Verbrauchsart \"Heating\"");
}

TEST(Texts, GridDays) {
  ASSERT_TRUE(telegram::Init());
  EXPECT_EQ(parseGridDay("5.3.2026")->String(), "2026-03-05");
  EXPECT_EQ(parseGridDay("2026-03-05")->String(), "2026-03-05");
  // A day that does not exist gets the same message as a wrong format.
  EXPECT_EQ(parseGridDay("31.02.2026").error().Text(), "ungültiges Datum, erwartet TT.MM.JJJJ");
  EXPECT_EQ(parseGridDay("2026/03/05").error().Text(), "ungültiges Datum, erwartet TT.MM.JJJJ");
  // The ISO form keeps the day parser's own words.
  EXPECT_NE(parseGridDay("2026-02-30").error().Text(), "ungültiges Datum, erwartet TT.MM.JJJJ");
}

TEST(Texts, ReadingValues) {
  struct Case {
    Kind kind;
    const char* text;
    std::int64_t value;
    const char* message;
  };
  // Water is read in m³ with up to three decimals and kept in litres, so "0,5" gives 500. Blank
  // text counts as 0 without a message; in the failing cases the value is 0 as well, so only the
  // message tells them apart.
  const Case cases[] = {
      {masterdata::kColdWater, " 12,345 ", 12345, ""},
      {masterdata::kColdWater, "0,5", 500, ""},
      {masterdata::kColdWater, "", 0, ""},
      {masterdata::kColdWater, "12,3456", 0,
       "Stand \"12,3456\" hat mehr als drei Nachkommastellen — der Zähler löst nur bis auf den Liter auf (0,001 m³)."},
      {masterdata::kColdWater, "-1", 0,
       "Stand \"-1\" ist keine gültige Zahl — m³ mit Komma erwartet, zum Beispiel \"12,345\"."},
      {masterdata::kHotWater, "1e30", 0,
       "Stand \"1e30\" ist keine gültige Zahl — m³ mit Komma erwartet, zum Beispiel \"12,345\"."},
      {masterdata::kHeatCostAllocator, "1.234", 0,
       "Stand \"1.234\" darf kein Komma oder einen Punkt enthalten — dieser Zähler zählt in ganzen Einheiten ohne "
       "Tausendertrennzeichen."},
      {masterdata::kHeatCostAllocator, "1234", 1234, ""},
      {masterdata::kHeatMeter, "12a", 0, "Stand \"12a\" ist keine gültige Zahl."},
      {masterdata::kHeatMeter, "-3", 0, "Stand \"-3\" ist keine gültige Zahl."},
  };
  for (const auto& c : cases) {
    const auto [value, message] = parseReadingValue(c.kind, "Stand", c.text);
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(message, c.message) << c.text;
  }
}

TEST(Texts, AESKeys) {
  const auto [key, ok] = parseAESKey("12345678", " 000102030405060708090A0B0C0D0E0f ");
  // The second member is the error message, so empty means success. Surrounding blanks and mixed
  // case are accepted.
  EXPECT_EQ(ok, "");
  EXPECT_EQ(key[10], 0x0a);
  EXPECT_EQ(parseAESKey("12345678", "0011").second,
            "Zähler 12345678: AES-Schlüssel muss leer oder genau 32 Hex-Zeichen sein.");
  // The length is right at 32 characters; only the final g is no hex digit.
  EXPECT_NE(parseAESKey("1", std::string(31, '0') + "g").second, "");
}

}  // namespace
}  // namespace orvanta::web
