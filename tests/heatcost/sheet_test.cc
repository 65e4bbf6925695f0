// What a tenant's sheet adds to the shares: cost positions, the CO2 split
// between landlord and tenants, the advances paid and the balance.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "orvanta/heatcost/heatcost.h"
#include "three_units.h"

namespace orvanta::heatcost {
namespace {

using ::testing::ElementsAre;

TEST(Co2Stages, BordersOfTheSteppedModel) {
  struct Case {
    double kg;
    int stage, perMille;
  };
  for (const Case& c : std::vector<Case>{{0, 1, 0},
                                         {11.99, 1, 0},
                                         {12.00, 2, 100},
                                         {16.99, 2, 100},
                                         {17.00, 3, 200},
                                         {36.99, 6, 500},
                                         {51.99, 9, 800},
                                         {52.00, 10, 950},
                                         {400, 10, 950}}) {
    const Co2Stage s = StageFor(c.kg);
    EXPECT_EQ(s.Stage, c.stage) << c.kg;
    EXPECT_EQ(s.LandlordPerMille, c.perMille) << c.kg;
  }
}

class SheetTest : public billing::ThreeUnitHouse {
 protected:
  Statement Build(const Costs& c) {
    const auto figures = billing::BuildYearFigures(*store_, md_, c.Period, 5).value();
    return BuildStatement(*store_, md_, figures, c, 5).value();
  }
  // 12.345,67 € for one system that heats rooms and water (the shares of
  // the statement test: 2.963,58, 2.878,07, 3.766,00 and 2.738,02 €), with
  // 1.000 € CO2 costs in it.
  Costs Combined(double kg) {
    Costs c;
    c.Period = {billing::D("2025-01-01"), billing::D("2025-12-31")};
    c.HeatingCents = 1234567;
    c.Combined = true;
    c.EnergyKWh = 100000;
    c.HotWaterHeatMeterPoint = "HAUS-WM";
    c.Co2 = Co2Entry{kg, 0, 0, 100000, true, 0};
    return c;
  }
  static void ExpectEveryCentAccountedFor(const Statement& s, std::int64_t total) {
    std::int64_t due = 0, credits = 0;
    for (const Line& l : s.Lines) {
      due += l.Due();
      credits += l.LandlordCo2Cents;
    }
    ASSERT_TRUE(s.Co2);
    EXPECT_EQ(credits, s.Co2->LandlordCents);
    EXPECT_EQ(due + credits, total);
  }
};

// The house has 200 m² and a twelve-month period: kg / 200 is the figure
// of the table. At stage 2 the landlord bears 10 % of 1.000 €; the CO2
// costs go by each line's share of the costs (exact fractions, largest
// remainders): 240,05, 233,12, 305,05, 221,78 €, and the 100 € credit by
// those: 24,01, 23,31, 30,50, 22,18 €.
TEST_F(SheetTest, Co2StagesAtTheirBordersAndTheCreditPerTenant) {
  struct Case {
    double kg;
    int stage;
    std::int64_t landlord;
  };
  for (const Case& c : std::vector<Case>{{2398, 1, 0},
                                         {2400, 2, 10000},
                                         {3398, 2, 10000},
                                         {3400, 3, 20000},
                                         {10398, 9, 80000},
                                         {10400, 10, 95000}}) {
    const Statement s = Build(Combined(c.kg));
    ASSERT_TRUE(s.Co2);
    EXPECT_DOUBLE_EQ(s.Co2->AreaM2, 200);
    EXPECT_EQ(s.Co2->Stage, c.stage) << c.kg;
    EXPECT_EQ(s.Co2->LandlordCents, c.landlord) << c.kg;
    ExpectEveryCentAccountedFor(s, 1234567);
  }
  const Statement s = Build(Combined(2400));
  std::vector<std::int64_t> co2, credit, due;
  for (const Line& l : s.Lines) {
    co2.push_back(l.Co2Cents);
    credit.push_back(l.LandlordCo2Cents);
    due.push_back(l.Due());
  }
  EXPECT_THAT(co2, ElementsAre(24005, 23312, 30505, 22178));
  EXPECT_THAT(credit, ElementsAre(2401, 2331, 3050, 2218));
  EXPECT_THAT(due, ElementsAre(293957, 285476, 373550, 271584));
  EXPECT_EQ(s.Co2->EmissionsSource, "laut Rechnung des Lieferanten");
}

// January to June 2025: 181 days, scaled to the 365 of twelve months. 1.190
// kg on 200 m² are 5,95 kg in the half year, 11,9986 a year: stage 1;
// 1.192 kg are 12,0188: stage 2. Unscaled, both would be far below 12.
TEST_F(SheetTest, ASixMonthPeriodIsScaledToAYear) {
  Costs c;
  c.Period = {billing::D("2025-01-01"), billing::D("2025-06-30")};
  c.HeatingCents = 600000;
  c.Co2 = Co2Entry{1190, 0, 0, 50000, true, 0};
  Statement s = Build(c);
  EXPECT_NEAR(s.Co2->KgPerM2Year, 8687.0 / 724, 1e-9);
  EXPECT_EQ(s.Co2->Stage, 1);
  EXPECT_EQ(s.Co2->LandlordCents, 0);
  c.Co2->EmissionsKg = 1192;
  s = Build(c);
  EXPECT_NEAR(s.Co2->KgPerM2Year, 10877.0 / 905, 1e-9);
  EXPECT_EQ(s.Co2->Stage, 2);
  EXPECT_EQ(s.Co2->LandlordCents, 5000);
  ExpectEveryCentAccountedFor(s, 600000);
}

// Not a residential building: half each, whatever the emissions (§ 8);
// restrictions of § 9 halve the landlord's part or take it away.
TEST_F(SheetTest, OtherBuildingsAndRestrictions) {
  struct Case {
    bool residential;
    int restrictions;
    double kg;
    int perMille;
    std::int64_t landlord;
  };
  for (const Case& c : std::vector<Case>{{false, 0, 100, 500, 50000},
                                         {false, 1, 20000, 250, 25000},
                                         {true, 1, 10400, 475, 47500},
                                         {true, 2, 10400, 0, 0}}) {
    Costs costs = Combined(c.kg);
    costs.Co2->Residential = c.residential;
    costs.Co2->Restrictions = c.restrictions;
    const Statement s = Build(costs);
    EXPECT_EQ(s.Co2->Stage, c.residential ? 10 : 0);
    EXPECT_EQ(s.Co2->LandlordPerMille, c.perMille);
    EXPECT_EQ(s.Co2->LandlordCents, c.landlord);
    ExpectEveryCentAccountedFor(s, 1234567);
  }
}

TEST_F(SheetTest, EmissionsFromTheFuelsEnergyAndRefusals) {
  Costs c = Combined(0);
  c.Co2->EnergyKWh = 50000;
  c.Co2->KgPerKWh = 0.201;
  const Statement s = Build(c);
  EXPECT_DOUBLE_EQ(s.Co2->EmissionsKg, 10050);
  EXPECT_EQ(s.Co2->EmissionsSource, "50.000 kWh × 0,201 kg CO2/kWh laut Rechnung");
  EXPECT_EQ(s.Co2->Stage, 9);  // 50,25 kg/m²
  c.Co2->Cents = 1234568;
  const auto figures = billing::BuildYearFigures(*store_, md_, c.Period, 5).value();
  auto tooMuch = BuildStatement(*store_, md_, figures, c, 5);
  ASSERT_FALSE(tooMuch);
  EXPECT_EQ(tooMuch.error().Text(),
            "Die CO2-Kosten (12.345,68 €) sind größer als die Kosten, in denen sie enthalten sind (12.345,67 €).");
}

// B changes tenants on 15 April. The first paid 80 € a month: three whole
// months and 15 of April's 30 days, 280 €. The second 90 € from 16 April,
// 100 € from July: 45 + 180 + 600 = 825 €. A's amount changes mid-March:
// 14 days at 70 and 17 at 75 of 31, 72,74 €, so 140 + 72,74 + 675 = 887,74
// €. C entered nothing: no figure, not zero.
TEST_F(SheetTest, AdvancesWithChangesAndATenantChange) {
  Costs c = Combined(2400);
  const auto add = [&](const std::string& unit, const char* stretch, const char* text) {
    auto parsed = ParseAdvances(text, unit, billing::D(stretch));
    ASSERT_TRUE(parsed) << parsed.error().Text();
    c.Advances.insert(c.Advances.end(), parsed->begin(), parsed->end());
  };
  add("A", "2025-01-01", "70,00; ab 15.03.2025: 75,00");
  add("B", "2025-01-01", "80");
  add("B", "2025-04-16", "90,00; ab 01.07.2025: 100,00");
  const Statement s = Build(c);
  ASSERT_EQ(s.Lines.size(), 4u);
  EXPECT_EQ(s.Lines[0].AdvancesCents, 88774);
  EXPECT_EQ(s.Lines[1].AdvancesCents, 28000);
  EXPECT_EQ(s.Lines[2].AdvancesCents, 82500);
  EXPECT_FALSE(s.Lines[3].AdvancesCents.has_value());
  // The balance: 2.939,57 € due, 887,74 € paid, 2.051,83 € to pay.
  EXPECT_EQ(s.Lines[0].Due() - *s.Lines[0].AdvancesCents, 205183);
}

// C moves out on 15 October. By days, the heating's 3.537,03 € by area go
// 288 : 77 to C and the vacancy; by degree days 678,71 : 321,29 per mille
// (January to September 640, October 80 × 15/31), and B's 105 : 260 days
// become 490 : 510 per mille. Hot water's part by area stays by days.
TEST_F(SheetTest, ATenantChangeInOctoberByDaysAndByDegreeDays) {
  md_.Accesses[3].End = billing::D("2025-10-15");
  Put("33330002", "2025-10-15", 20000);
  Costs c = Combined(2400);
  const Statement byDays = Build(c);
  c.DegreeDaySplit = true;
  const Statement byDegreeDays = Build(c);
  std::vector<std::int64_t> days, degreeDays, waterDays, waterDegreeDays;
  for (std::size_t i = 0; i < 5; ++i) {
    days.push_back(byDays.Lines[i].HeatingShare.AreaCents);
    degreeDays.push_back(byDegreeDays.Lines[i].HeatingShare.AreaCents);
    waterDays.push_back(byDays.Lines[i].HotWaterShare.AreaCents);
    waterDegreeDays.push_back(byDegreeDays.Lines[i].HotWaterShare.AreaCents);
  }
  EXPECT_THAT(days, ElementsAre(106111, 45788, 113379, 69771, 18654));
  EXPECT_THAT(degreeDays, ElementsAre(106111, 77992, 81175, 60015, 28410));
  EXPECT_EQ(waterDays, waterDegreeDays);
  EXPECT_NEAR(DegreeDayShare(byDays.Lines[3].Stretch), (640 + 80.0 * 15 / 31) / 1000, 1e-12);
  EXPECT_THAT(byDegreeDays.Notes, ::testing::Contains(::testing::HasSubstr("nach Gradtagszahlen")));
  EXPECT_THAT(byDays.Notes, ::testing::Contains(::testing::HasSubstr("nach Tagen geteilt")));
  ExpectEveryCentAccountedFor(byDegreeDays, 1234567);
}

TEST(Advances, TextsReadAndRefused) {
  const auto from = telegram::ParseDay("2025-01-01").value();
  EXPECT_TRUE(ParseAdvances("", "A", from).value().empty());
  const auto two = ParseAdvances(" 80,00 ; ab 1.7.2025: 1.000 ", "A", from).value();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].From.String(), "2025-07-01");
  EXPECT_EQ(two[1].MonthlyCents, 100000);
  EXPECT_EQ(AdvancesText(two), "80,00; ab 01.07.2025: 1.000,00");
  for (const char* bad : {"abc", "80; 90", "80; ab 01.07.2025 90", "80; ab 31.02.2025: 90",
                          "ab 01.07.2025: 90; ab 01.03.2025: 95", "-5"}) {
    EXPECT_FALSE(ParseAdvances(bad, "A", from)) << bad;
  }
}

TEST(CostsForm, PositionsAddUpAndAreChecked) {
  const billing::BillingPeriod period{telegram::ParseDay("2025-01-01").value(),
                                      telegram::ParseDay("2025-12-31").value()};
  masterdata::MasterData md;
  CostsForm f;
  f.Combined = "0";
  f.ConsumptionPercent = "70";
  f.Items = {{"fuel", {"8.000,00", "1.500"}}, {"current", {"250,50", ""}}, {"metering", {"300", "120"}}};
  f.Others = {{"Tankreinigung", {"99,99", ""}}, {"", {"", ""}}};
  f.FuelQuantity = "10.000";
  f.FuelUnit = "Liter";
  const Costs c = ParseCosts(f, period, md).value();
  EXPECT_EQ(c.HeatingCents, 800000 + 25050 + 30000 + 9999);
  EXPECT_EQ(c.HotWaterCents, 150000 + 12000);
  ASSERT_EQ(c.Items.size(), 6u);
  EXPECT_EQ(c.Items[0].Name, "Brennstoff");
  EXPECT_DOUBLE_EQ(c.Items[0].Quantity, 10000);
  EXPECT_EQ(c.Items[0].QuantityUnit, "Liter");
  EXPECT_EQ(c.Items[5].Name, "Tankreinigung");
  EXPECT_FALSE(c.Co2);

  struct Bad {
    std::function<void(CostsForm&)> change;
    std::string message;
  };
  for (const Bad& b : std::vector<Bad>{
           {[](CostsForm& g) { g.Combined = "1"; },
            "Brennstoff: bei einer Anlage für Heizung und Warmwasser gehören alle Kosten in die Spalte „Heizung“."},
           {[](CostsForm& g) { g.Others = {{"", {"5", ""}}}; },
            "Sonstige Kosten: bitte benennen, wofür sie angefallen sind."},
           {[](CostsForm& g) { g.FuelUnit = "Fass"; }, "Bitte die Einheit der Brennstoffmenge wählen."},
           {[](CostsForm& g) {
              g.Items = {};
              g.Others = {{"", {"", ""}}};
            },
            "Bitte mindestens einen Kostenposten mit Betrag eingeben."},
           {[](CostsForm& g) { g.Co2Euro = "100"; },
            "CO2-Kosten: bitte den CO2-Ausstoß in kg angeben, oder die Energie des Brennstoffs in kWh und den "
            "Emissionsfaktor der Rechnung."},
           {[](CostsForm& g) {
              g.Co2Euro = "100";
              g.Co2Kg = "5000";
            },
            "Bitte wählen, ob das Gebäude ein Wohngebäude ist."},
       }) {
    CostsForm g = f;
    b.change(g);
    auto r = ParseCosts(g, period, md);
    ASSERT_FALSE(r) << b.message;
    EXPECT_EQ(r.error().Text(), b.message);
  }
}

// A file from before positions reads as one position per sum; saving the
// costs keeps the landlord's texts and the advances entered before.
TEST(CostsFile, OlderFilesAndWhatASaveKeeps) {
  const auto dir = std::filesystem::temp_directory_path() / ("orvanta-sheet-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / kCostsFile).string();
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(R"({"statements": [{"from": "2024-01-01", "to": "2024-12-31", "heating_cents": 500000,
                 "hot_water_cents": 70000, "combined": false, "consumption_percent": 70}]})",
               f);
    std::fclose(f);
  }
  const Costs old = LoadCosts(path).value().at(0);
  ASSERT_EQ(old.Items.size(), 2u);
  EXPECT_EQ(old.Items[0].Name, "Heizkosten gesamt");
  EXPECT_EQ(old.Items[0].Cents, 500000);
  EXPECT_TRUE(old.Items[1].HotWater);
  EXPECT_EQ(old.HotWaterCents, 70000);
  EXPECT_FALSE(old.Co2);
  EXPECT_EQ(LoadLandlord(path).value().Complaints, DefaultLandlord().Complaints);

  Landlord l = DefaultLandlord();
  l.Name = "Erika Muster";
  ASSERT_TRUE(SaveLandlord(path, l));
  auto advances = ParseAdvances("50", "A", old.Period.From).value();
  ASSERT_TRUE(SaveAdvances(path, old.Period, advances));
  Costs changed = old;
  changed.Advances.clear();
  changed.Items[0].Cents = 600000;
  SumItems(changed);
  ASSERT_TRUE(SaveCosts(path, changed));
  const Costs back = LoadCosts(path).value().at(0);
  EXPECT_EQ(back.HeatingCents, 600000);
  ASSERT_EQ(back.Advances.size(), 1u);
  EXPECT_EQ(back.Advances[0].MonthlyCents, 5000);
  EXPECT_EQ(LoadLandlord(path).value().Name, "Erika Muster");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvanta::heatcost
