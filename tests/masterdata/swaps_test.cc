/*
 * These tests follow a pasted list of meter swaps from text to changed master data.
 * planSwapsFromForm splits the text, finds the columns and judges each row against the house,
 * giving a preview with one plan per row and counts of ready and refused rows. applySwaps then
 * carries the plans out and returns new data along with the number applied. Errors of the whole
 * form come back as an error, while those of a row stay in its plan.
 */
#include "orvanta/masterdata/swaps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace orvanta::masterdata {
namespace {

// A house with a heat cost allocator 10000047 (factor 1.5, billing month 12)
// and a cold water meter, and an empty place.
MasterData SwapHouse() {
  MasterData md;
  md.Units = {{"W1", "EG links", 50}};
  md.MeterPoints = {{"P1", "W1", "Wohnen", kHeatCostAllocator},
                    {"P2", "W1", "Bad", kColdWater},
                    {"P3", "W1", "Küche", kHeatCostAllocator}};
  Meter hca = M("10000047", "P1", "2024-01-01");
  hca.Factor = 1.5;
  hca.FreezeMonth = 12;
  // A start reading above zero allows a test with an end reading below it.
  hca.StartReading = 10;
  md.Meters = {hca, M("20000001", "P2", "2024-01-01"), M("30000001", "P3", "2023-01-01", "2024-01-01")};
  return md;
}

// Puts each verdict into one string, "ok" with the note for a ready row and the problem for a
// refused one, so a whole preview can be compared at once in row order.
std::vector<std::string> Results(const SwapPreview& p) {
  std::vector<std::string> out;
  for (const auto& plan : p.Plans) out.push_back(plan.OK() ? "ok " + plan.Note : plan.Problem);
  return out;
}

TEST(Swaps, WithoutHeaderTheDefaultColumns) {
  // Without a header the columns are old number, end reading, new number and start reading.
  const auto p = planSwapsFromForm("2026-03-01", "10000047\t105\t20000047\t0\n", SwapHouse());
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Plans.size(), 1U);
  const SwapPlan& plan = p->Plans[0];
  EXPECT_TRUE(plan.OK()) << plan.Problem;
  EXPECT_FALSE(p->Header);
  EXPECT_EQ(plan.PointID, "P1");
  EXPECT_EQ(plan.PointLabel, "EG links · Wohnen · Heizung");
  EXPECT_EQ(plan.EndReading, 105);
  EXPECT_EQ(plan.StartReading, 0);
  // The row names neither factor nor billing month, so the new meter takes 1.5 and 12 from the old
  // one.
  EXPECT_TRUE(plan.Inherited);
  EXPECT_EQ(plan.DeviceValuesText(), "Faktor 1.5 · Stichtag 12");

  // The plans hold what is needed to apply them, so they work on a second, equal house.
  const auto [next, applied] = applySwaps(p->Plans, D("2026-03-01"), SwapHouse());
  EXPECT_EQ(applied, 1);
  // The outgoing meter keeps its position and is closed off; the new one is appended at the end.
  EXPECT_EQ(next.Meters[0].RemovedAt, D("2026-03-01"));
  EXPECT_EQ(next.Meters[0].EndReading, 105);
  EXPECT_EQ(next.Meters.back().Number, "20000047");
  EXPECT_EQ(next.Meters.back().Factor, 1.5);
  EXPECT_TRUE(Validate(next).Errors.empty());
}

TEST(Swaps, HeaderNamesTheColumns) {
  const auto header = parsePastedTable("Zählernummer alt;Endstand;Zählernummer neu;Anfangsstand;Faktor")[0];
  EXPECT_TRUE(looksLikeHeader(header));
  const SwapColumns c = detectSwapColumns(header);
  // Columns count from 1, and 0 means that the header does not name the column, as with the place
  // here.
  EXPECT_EQ(std::vector<int>({c.OldNumber, c.EndReading, c.NewNumber, c.StartReading, c.Factor, c.Point}),
            std::vector<int>({1, 2, 3, 4, 5, 0}));
  // Only a "Schlüssel": a header without known columns, the defaults apply.
  const auto p = planSwapsFromForm("2026-03-01", "Schlüssel\n10000047 105 20000047 7", SwapHouse());
  ASSERT_TRUE(p);
  // The line is recognised as a header and not planned as a swap, although it names no column in
  // use. The data row shows that blanks separate columns too.
  EXPECT_TRUE(p->Header);
  ASSERT_EQ(p->Plans.size(), 1U);
  EXPECT_EQ(p->Plans[0].StartReading, 7);
}

TEST(Swaps, RowsAndTheirVerdicts) {
  // Row numbers in the messages count data rows, without the header. Rows 1 to 3 are refused and
  // so do not use up their numbers: row 4 may name 10000047 and 20000047 again, and only after it
  // is accepted do rows 5 and 12 count as repeats. Row 8 has no old number and is ready because
  // the last meter at P3 has been removed.
  const std::string list =
      "Alt;Endstand;Neu;Anfangsstand;Platz;Faktor;Stichtag\n"
      "'10 000 047;105;20000047;;;0;\n"           // 1 factor 0
      "10.000.047;105;20000047;;;1,5;13\n"        // 2 billing month 13
      "10000047;105;1234567;;;;\n"                // 3 seven digits
      "10000047;105;20000047;;;;\n"               // 4 ready
      "10000047;105;20000048;;;;\n"               // 5 old number again
      "30000001;1;20000049;;;;\n"                 // 6 removed already
      "99999999;1;20000050;;;;\n"                 // 7 unknown
      ";;20000051;;P3;;\n"                        // 8 first installation
      ";;20000052;;P2;;\n"                        // 9 place has a meter
      "20000001;12,3456;20000053;;;;\n"           // 10 three decimals at most
      "20000001;;20000053;;;;\n"                  // 11 no end reading
      "20000001;1;20000047;;;;\n";                // 12 new number again
  const auto p = planSwapsFromForm("2026-03-01", list, SwapHouse());
  ASSERT_TRUE(p);
  EXPECT_EQ(Results(*p), (std::vector<std::string>{
                             "Faktor: \"0\" muss größer als 0 sein",
                             "Stichtag: \"13\" liegt nicht zwischen 1 und 12",
                             "Neue Zählernummer \"1234567\" ist nicht achtstellig",
                             "ok Anfangsstand nicht angegeben, wird als 0 übernommen",
                             "Zähler 10000047 kommt schon in Zeile 4 vor",
                             "Zähler 30000001 ist bereits ausgebaut",
                             "Zähler 99999999 ist nicht bekannt",
                             "ok Anfangsstand nicht angegeben, wird als 0 übernommen",
                             "An Platz P2 ist Zähler 20000001 eingebaut — bitte dessen Nummer als alte Nummer angeben",
                             "Endstand \"12,3456\" hat mehr als drei Nachkommastellen — der Zähler löst nur bis auf den "
                             "Liter auf (0,001 m³).",
                             "Endstand fehlt",
                             "Neue Nummer 20000047 kommt schon in Zeile 4 vor",
                         }));
  // Row 8 is a first installation, so there is no old meter to read.
  EXPECT_EQ(p->Plans[7].EndReadingText(), "—");
  // Rows 4 and 8 are ready; the other ten of the twelve are refused.
  EXPECT_EQ(p->Ready, 2);
  EXPECT_EQ(p->Refused, 10);
}

TEST(Swaps, FormChecks) {
  const MasterData md = SwapHouse();
  EXPECT_EQ(planSwapsFromForm("2026-03-01", " \n", md).error().Text(), "Bitte die Wechselliste einfügen.");
  // This form takes the day only as year, month, day, unlike the single swap form, which reads
  // 1.1.2023.
  EXPECT_EQ(planSwapsFromForm("1.3.2026", "1 2 3 4", md).error().Text(),
            "Bitte ein gültiges Wechseldatum angeben (JJJJ-MM-TT).");
  // One character over the limit is enough to refuse the list.
  EXPECT_EQ(planSwapsFromForm("2026-03-01", std::string(kMaxSwapList + 1, '1'), md).error().Text(),
            "Die eingefügte Liste ist zu groß.");
  EXPECT_EQ(planSwapsFromForm("2026-03-01", "Zähler alt;Zähler neu\n", md).error().Text(),
            "Die eingefügte Liste enthält außer der Kopfzeile keine Daten.");
  const auto early = planSwapsFromForm("2023-12-31", "10000047 105 20000047 0", md);
  EXPECT_EQ(early->Plans[0].Problem, "Wechseldatum liegt vor dem Einbau von Zähler 10000047 (2024-01-01)");
  const auto below = planSwapsFromForm("2026-03-01", "10000047 5 20000047 0", md);
  // A reading of 5 below the start of 10 is reported as a note, not as a problem.
  EXPECT_EQ(below->Plans[0].Note, "Endstand 5 liegt unter dem Anfangsstand 10 dieses Zählers");
  EXPECT_EQ(parseFactor("1,5").value(), 1.5);
  EXPECT_EQ(parseFactor("nan").error().Text(), "\"nan\" ist keine Zahl");
  // The apostrophe, blanks, points and the no-break space, C2 A0 in UTF-8, are removed. The
  // literal is split because a hex escape would otherwise take the following zeros as further
  // digits.
  EXPECT_EQ(normalizeNumber(" '10\xC2\xA0" "000.047 "), "10000047");
}

}  // namespace
}  // namespace orvanta::masterdata
