#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "orvanta/heatcost/heatcost.h"
#include "three_units.h"

namespace orvanta::heatcost {
namespace {

using ::testing::ElementsAre;

class StatementTest : public billing::ThreeUnitHouse {
 protected:
  billing::YearFigures Figures() {
    return billing::BuildYearFigures(*store_, md_, {billing::D("2025-01-01"), billing::D("2025-12-31")}, 5).value();
  }
  Costs Combined(std::int64_t cents) {
    Costs c;
    c.Period = {billing::D("2025-01-01"), billing::D("2025-12-31")};
    c.HeatingCents = cents;
    c.Combined = true;
    c.ConsumptionPercent = 70;
    c.EnergyKWh = 100000;
    c.HotWaterHeatMeterPoint = "HAUS-WM";
    return c;
  }
  static std::vector<std::int64_t> Totals(const Statement& s) {
    std::vector<std::int64_t> t;
    for (const Line& l : s.Lines) t.push_back(l.Total());
    return t;
  }
};

// 12.345,67 € for one system that heats rooms and water, 100.000 kWh used,
// 4.500 kWh of it measured for the hot water; 70 % by consumption. Worked
// out by hand (exact fractions, rounded half up, largest remainders):
// hot water 55.556 ct, heating 1.179.011 ct; heating 825.308 by 580, 840,
// 900 and C's estimate 580 units (its 330 of January to September carried
// over the year as A and B used theirs: 330 × 2.320 / 1.320), 353.703 by
// 21.900, 9.450, 23.400 and 18.250 m²·days; hot water 38.889 by 30, 1,2,
// 2,6 and 24 m³, 16.667 by area. A and C weigh the same: the earlier takes
// the odd cent.
TEST_F(StatementTest, CombinedSystemSeventyThirtyWorkedOutByHand) {
  const auto figures = Figures();
  const Statement s = BuildStatement(*store_, md_, figures, Combined(1234567), 5).value();
  EXPECT_EQ(s.HeatingUnit, "Einheiten");
  EXPECT_DOUBLE_EQ(s.HotWaterHeatKWh, 4500);
  EXPECT_EQ(s.HotWater.Cents, 55556);
  EXPECT_EQ(s.Heating.Cents, 1179011);
  EXPECT_EQ(s.Heating.Parts.ConsumptionCents, 825308);
  EXPECT_EQ(s.HotWater.Parts.ConsumptionCents, 38889);
  ASSERT_EQ(s.Lines.size(), 4u);
  std::vector<std::int64_t> heatingByUse, heatingByArea, waterByUse, waterByArea;
  for (const Line& l : s.Lines) {
    heatingByUse.push_back(l.HeatingShare.ConsumptionCents);
    heatingByArea.push_back(l.HeatingShare.AreaCents);
    waterByUse.push_back(l.HotWaterShare.ConsumptionCents);
    waterByArea.push_back(l.HotWaterShare.AreaCents);
  }
  EXPECT_THAT(heatingByUse, ElementsAre(165062, 239055, 256130, 165061));
  EXPECT_THAT(heatingByArea, ElementsAre(106111, 45787, 113379, 88426));
  EXPECT_THAT(waterByUse, ElementsAre(20185, 807, 1749, 16148));
  EXPECT_THAT(waterByArea, ElementsAre(5000, 2158, 5342, 4167));
  const auto totals = Totals(s);
  EXPECT_THAT(totals, ElementsAre(296358, 287807, 376600, 273802));
  EXPECT_EQ(std::accumulate(totals.begin(), totals.end(), std::int64_t{0}), 1234567);
  // C's silent allocator is estimated from its months and the others', and
  // says so; exactly a quarter of the area estimated still goes by
  // consumption.
  ASSERT_EQ(s.Lines[3].Estimates.size(), 1u);
  EXPECT_DOUBLE_EQ(s.Lines[3].Estimates[0].Consumption, 580);
  EXPECT_EQ(s.Lines[3].Estimates[0].Reason,
            "kein Wert zum 31.12.2025; geschätzt aus 9 von 12 Monaten mit Werten nach dem Verlauf von 2 vergleichbaren "
            "Zählerplätzen");
  EXPECT_FALSE(s.Heating.AreaOnly);
  EXPECT_TRUE(s.Lines[0].Estimates.empty());
  EXPECT_DOUBLE_EQ(s.Lines[2].HotWaterM3, 2.6);
}

// With the same stretch of the year before read whole, that is the estimate.
TEST_F(StatementTest, EstimateFromTheYearBefore) {
  Put("33330001", "2023-12-31", 700, kUnits);
  Put("33330001", "2024-01-31", 95, kUnits, 700, "2023-12-31");
  const Statement s = BuildStatement(*store_, md_, Figures(), Combined(1234567), 5).value();
  ASSERT_EQ(s.Lines[3].Estimates.size(), 1u);
  EXPECT_DOUBLE_EQ(s.Lines[3].Estimates[0].Consumption, 800.0 * 365 / 366);  // 2024 had 366 days
  EXPECT_EQ(s.Lines[3].Estimates[0].Reason,
            "kein Wert zum 31.12.2025; geschätzt nach dem Verbrauch vom 01.01.2024 bis 31.12.2024");
}

// A stretch that is not whole months has no comparable months: its rate per
// day of the point's months stands for it. C moves out on 15 October.
TEST_F(StatementTest, APartMonthStretchIsEstimatedPerDay) {
  md_.Accesses[3].End = billing::D("2025-10-15");
  Put("33330002", "2025-10-15", 20000);  // the hot water meter is read on the day
  const Statement s = BuildStatement(*store_, md_, Figures(), Combined(1234567), 5).value();
  ASSERT_EQ(s.Lines.size(), 5u);
  ASSERT_EQ(s.Lines[3].Estimates.size(), 1u);  // 1 January to 15 October, 288 days
  EXPECT_NEAR(s.Lines[3].Estimates[0].Consumption, 330.0 / 273 * 288, 1e-9);
  EXPECT_EQ(s.Lines[3].Estimates[0].Reason,
            "kein Wert zum 15.10.2025; geschätzt aus 273 Tagen mit Messwerten im Abrechnungszeitraum");
  EXPECT_TRUE(s.Lines[4].Stretch.Vacant());
  ASSERT_EQ(s.Lines[4].Estimates.size(), 1u);
  EXPECT_NEAR(s.Lines[4].Estimates[0].Consumption, 330.0 / 273 * 77, 1e-9);
}

TEST_F(StatementTest, HotWaterHeatFromTheFormula) {
  Costs c = Combined(1000001);
  c.EnergyKWh = 120000;
  c.HotWaterHeatMeterPoint.clear();
  c.HotWaterCelsius = 60;
  const Statement s = BuildStatement(*store_, md_, Figures(), c, 5).value();
  // 2,5 × 57,8 m³ × 50 K = 7.225 kWh of 120.000: 60.208 ct.
  EXPECT_DOUBLE_EQ(s.HotWaterHeatKWh, 7225);
  EXPECT_EQ(s.HotWater.Cents, 60208);
  EXPECT_EQ(s.Heating.Cents, 939793);
  EXPECT_EQ(s.HotWaterHeatSource, "berechnet: 2,5 kWh/(m³·K) × 57,800 m³ × (60,0 °C − 10 °C)");
}

TEST_F(StatementTest, SharesAddUpToOddTotals) {
  for (const std::int64_t cents : {1LL, 3LL, 99LL, 100001LL, 7654321LL, 99999999999LL}) {
    for (const bool combined : {true, false}) {
      Costs c = Combined(cents);
      c.Combined = combined;
      c.HotWaterCents = combined ? 0 : cents / 3 + 7;
      c.ConsumptionPercent = 50 + static_cast<int>(cents % 21);
      const Statement s = BuildStatement(*store_, md_, Figures(), c, 5).value();
      const auto totals = Totals(s);
      EXPECT_EQ(std::accumulate(totals.begin(), totals.end(), std::int64_t{0}), c.HeatingCents + c.HotWaterCents)
          << cents << " " << combined;
      EXPECT_EQ(s.Heating.Parts.Total(), s.Heating.Cents);
      EXPECT_EQ(s.HotWater.Parts.Total(), s.HotWater.Cents);
    }
  }
}

TEST_F(StatementTest, MoreThanAQuarterEstimatedGoesByAreaOnly) {
  md_.Units[2].AreaM2 = 51;
  const Statement s = BuildStatement(*store_, md_, Figures(), Combined(100000), 5).value();
  EXPECT_TRUE(s.Heating.AreaOnly);
  EXPECT_EQ(s.Heating.Parts.ConsumptionCents, 0);
  EXPECT_FALSE(s.HotWater.AreaOnly);
  EXPECT_EQ(std::count_if(s.Notes.begin(), s.Notes.end(),
                          [](const std::string& n) { return n.starts_with("Bei mehr als 25 %"); }),
            1);
}

TEST_F(StatementTest, RefusesWhatCannotBeShared) {
  // More heat for the water than the system used.
  Costs c = Combined(100000);
  c.EnergyKWh = 4000;
  auto tooMuch = BuildStatement(*store_, md_, Figures(), c, 5);
  ASSERT_FALSE(tooMuch);
  EXPECT_EQ(tooMuch.error().Text(), "Die Wärme für das Warmwasser (4.500 kWh) ist größer als die eingesetzte Energie (4.000 kWh).");
  // Nothing to estimate the silent allocator from: installed just before it fell silent.
  for (auto& m : md_.Meters) {
    if (m.Number == "33330001") m.InstalledAt = billing::D("2025-09-29");
  }
  auto noEstimate = BuildStatement(*store_, md_, Figures(), Combined(100000), 5);
  ASSERT_FALSE(noEstimate);
  EXPECT_EQ(noEstimate.error().Text(),
            "Zählerplatz C-H (Wohnen, 01.01.2025 bis 31.12.2025): kein Wert zum 31.12.2024; es gibt keinen "
            "Vergleichszeitraum und keine Monatswerte, aus denen sich der Verbrauch schätzen ließe.");
}

TEST_F(StatementTest, AnAreaNoFormLetsThroughGivesAMessageNotAHang) {
  // Written into the master data file by hand: area × days is no number.
  md_.Units[0].AreaM2 = 1e307;
  auto s = BuildStatement(*store_, md_, Figures(), Combined(100000), 5);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), ::testing::HasSubstr("Die Kosten lassen sich nicht verteilen"));
}

TEST_F(StatementTest, CSVForTheAccountant) {
  const auto figures = Figures();
  const Statement s = BuildStatement(*store_, md_, figures, Combined(1234567), 5).value();
  const std::string csv = StatementCSV(s);
  EXPECT_TRUE(csv.starts_with("\xEF\xBB\xBFWohnung;Von;Bis;Tage;Mieter;"));
  EXPECT_NE(csv.find("Obergeschoss;01.01.2025;15.04.2025;105;b1@example.org;90,00;840,00;1,200;2390,55;457,87;8,07;21,58;"
                     "2878,07;0,00;0,00;2878,07;nicht erfasst;;;\n"),
            std::string::npos)
      << csv;
  EXPECT_NE(csv.find("Summe;01.01.2025;31.12.2025;;;;;;8253,08;3537,03;388,89;166,67;12345,67;0,00;0,00;;;;;\n"), std::string::npos);
  const std::string year = YearFiguresCSV(figures);
  EXPECT_NE(year.find("Obergeschoss;16.04.2025;31.12.2025;b2@example.org;B-W;Bad;Warmwasser;22220002;15.04.2025;6200;"
                      "am Tag;22220003;31.12.2025;2010;am Tag;22220002 (6800) → 22220003 (10);1;2,600;m³;\n"),
            std::string::npos)
      << year;
  EXPECT_NE(year.find("fehlt: kein Wert zum 31.12.2025"), std::string::npos);
  EXPECT_NE(year.find("Obergeschoss;01.01.2025;15.04.2025;b1@example.org;B-H;Wohnen;Heizung;22220001;31.12.2024;1700;"
                      "Stichtagswert;22220001;15.04.2025;560;am Tag;;1,5;840,00;Einheiten;nach dem Stichtag von 0 an gezählt\n"),
            std::string::npos)
      << year;
}

}  // namespace
}  // namespace orvanta::heatcost
