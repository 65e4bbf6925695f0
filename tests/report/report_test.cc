/*
 * Checks the monthly report from single texts up to whole units. Number and MonthLabel are tested
 * alone, and Kind's display methods run on values made by Of, without an archive. The Build test
 * stores meter readings, describes the house in a MasterData and checks the consumption, tenants
 * and problems that come out. It builds twice, since kWh figures appear only once the building has
 * conversion factors.
 */
#include "fixture.h"
#include "orvanta/report/report.h"

namespace orvanta::report {
namespace {

using billing::D;

TEST(Number, GermanForm) {
  struct Case {
    double v;
    int decimals;
    const char* text;
  };
  // Ties go to the even digit: 2.5 gives 2, 999.5 gives 1.000 and 0.125 gives 0,12. A negative
  // value that rounds to zero loses its sign.
  const Case cases[] = {{1234567.891, 2, "1.234.567,89"}, {-0.004, 2, "0,00"}, {999.5, 0, "1.000"}, {2.5, 0, "2"},
                        {-12.5, 0, "-12"},   {1000000, 0, "1.000.000"}, {0.125, 2, "0,12"}, {12.34, 0, "12"},
                        {-1234.5, 1, "-1.234,5"}, {0, 0, "0"}};
  for (const Case& c : cases) EXPECT_EQ(Number(c.v, c.decimals), c.text) << c.v;
}

TEST(MonthLabel, Names) {
  EXPECT_EQ(MonthLabel("2024-03"), "März 2024");
  EXPECT_EQ(MonthLabel("2024-12"), "Dezember 2024");
  EXPECT_EQ(MonthLabel("2024-13"), "2024-13");
  EXPECT_EQ(MonthLabel("März"), "März");
}

// An absent kWh is stored as 0 with the flag false, which keeps "no conversion" apart from a real
// 0.
Kind Of(int kind, double value, std::optional<double> kwh, std::optional<double> prior = std::nullopt) {
  Kind k;
  k.Kind = masterdata::Kind{kind};
  k.Unit = kind == 0 ? "Einheiten" : kind == 3 ? "kWh" : "m³";
  k.Current = {"2024-02", value, kwh.value_or(0), kwh.has_value()};
  if (prior) k.Prior = Amount{"2024-01", *prior, 0, false};
  return k;
}

TEST(Kind, FormatPerM2AndChange) {
  EXPECT_EQ(Of(0, 12.34, std::nullopt).Format(Of(0, 12.34, std::nullopt).Current), "12 Einheiten");
  Kind heat = Of(0, 12.34, 12.34 * 0.8);
  EXPECT_EQ(heat.Format(heat.Current), "10 kWh (12 Einheiten)");
  Kind meter = Of(3, 350, 350);
  EXPECT_EQ(meter.Format(meter.Current), "350 kWh");
  Kind water = Of(1, 2.35, 2.35 * 125);
  EXPECT_EQ(water.Format(water.Current), "294 kWh (2,35 m³)");
  Kind cold = Of(2, 2.35, std::nullopt);
  EXPECT_EQ(cold.Format(cold.Current), "2,35 m³");
  // The argument is the figure per m² itself, not the area. It is shown with three decimals for m³
  // and one for kWh or Einheiten.
  EXPECT_EQ(cold.PerM2(0.0431), "0,043 m³/m²");
  EXPECT_EQ(heat.PerM2(1.28), "1,3 kWh/m²");
  EXPECT_EQ(Of(0, 12, std::nullopt).PerM2(2), "2,0 Einheiten/m²");

  EXPECT_EQ(Of(0, 97, std::nullopt, 100).Change(), "\u22123 %");
  EXPECT_EQ(Of(0, 112, std::nullopt, 100).Change(), "+12 %");
  EXPECT_EQ(Of(0, 100, std::nullopt, 100).Change(), "+0 %");
  // A prior of 0 allows no percentage, so the text is empty, just as without a prior.
  EXPECT_EQ(Of(0, 100, std::nullopt, 0).Change(), "");
  EXPECT_EQ(Of(0, 100, std::nullopt).Change(), "");
}

class BuildTest : public billing::ArchiveTest {};

TEST_F(BuildTest, UnitsKindsTenantsAndProblems) {
  masterdata::MasterData md;
  md.Building = {"Haus", 0, 0, false};
  md.Units = {{"W1", "EG", 50}, {"W2", "", 40}};
  md.MeterPoints = {{"W1-H", "W1", "", masterdata::kHeatCostAllocator}, {"W1-W", "W1", "", masterdata::kHotWater}};
  md.Meters = {Meter("10000001", "W1-H"), Meter("10000002", "W1-W")};
  // Consumption is the difference of month-end readings: January 100 - 0 = 100, February 212 - 100
  // = 112, hence +12 %. The water meter rises by 2350, which becomes 2.35 m³.
  Put("10000001", "2023-12-31", 0, 0x6E);
  Put("10000001", "2024-01-31", 100, 0x6E);
  Put("10000001", "2024-02-29", 212, 0x6E);
  Put("10000002", "2024-01-31", 1000);
  Put("10000002", "2024-02-29", 3350);
  // T1 leaves in mid-February and T3 starts in March, so February lists T2 alone and W2 has no
  // tenant.
  md.Accesses = {{"T1", "W1", D("2023-01-01"), D("2024-02-15"), ""},
                 {"T2", "W1", D("2024-02-20"), std::nullopt, ""},
                 {"T3", "W2", D("2024-03-01"), std::nullopt, ""}};
  auto units = Build(*store_, md, "2024-02", 5).value();
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].Name, "EG");
  EXPECT_EQ(units[1].Name, "W2");
  ASSERT_EQ(units[0].Tenants.size(), 1u);
  EXPECT_EQ(units[0].Tenants[0].Token, "T2");
  ASSERT_EQ(units[0].Kinds.size(), 2u);
  const Kind& heat = units[0].Kinds[0];
  EXPECT_EQ(heat.Label, "Heizung");
  EXPECT_TRUE(heat.NoKWh);
  EXPECT_EQ(heat.Change(), "+12 %");
  const Kind& water = units[0].Kinds[1];
  EXPECT_EQ(water.Label, "Warmwasser");
  EXPECT_DOUBLE_EQ(water.Current.Value, 2.35);
  EXPECT_EQ(water.Format(water.Current), "2,35 m³");
  EXPECT_TRUE(units[0].Problems().empty());
  EXPECT_THAT(units[1].Problems(), ::testing::ElementsAre("keine Werte für diesen Monat", "kein Mieter eingetragen"));
  EXPECT_FALSE(Build(*store_, md, "2024-13", 5));
  md.Building.HotWaterKWhPerM3 = 125;
  md.Building.HeatingKWhPerUnit = 0.8;
  auto withConstants = Build(*store_, md, "2024-02", 5).value();
  EXPECT_EQ(withConstants[0].Kinds[1].Format(withConstants[0].Kinds[1].Current), "294 kWh (2,35 m³)");
  EXPECT_FALSE(withConstants[0].Kinds[0].NoKWh);
}

}  // namespace
}  // namespace orvanta::report
