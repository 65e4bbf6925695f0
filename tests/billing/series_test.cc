#include "fixture.h"
#include "orvanta/billing/period.h"

namespace orvanta::billing {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> Labels(const std::vector<MonthResult>& results) {
  std::vector<std::string> out;
  for (const MonthResult& r : results) out.push_back(r.Month + "=" + std::to_string(r.Consumption));
  return out;
}

TEST(Months, EndsOffsetsAndChanges) {
  EXPECT_THAT(MonthEnds(D("2024-01-15"), D("2024-03-02")), ElementsAre(D("2024-01-31"), D("2024-02-29"), D("2024-03-31")));
  EXPECT_TRUE(MonthEnds(D("2024-03-01"), D("2024-02-29")).empty());
  EXPECT_EQ(OffsetMonth("2024-01", -1), "2023-12");
  EXPECT_EQ(OffsetMonth("2024-03", -12), "2023-03");
  EXPECT_EQ(OffsetMonth("2024-12", 1), "2025-01");
  MonthResult now, zero, before;
  now.Consumption = 110;
  before.Consumption = 100;
  EXPECT_DOUBLE_EQ(now.PercentChange(before).value(), 10);
  EXPECT_FALSE(now.PercentChange(zero));
  EXPECT_FALSE(now.PercentChange(std::nullopt));
}

TEST(CalculateMonth, Table) {
  const MonthlyValue prev{"A", D("2024-01-31"), 900}, curB{"B", D("2024-02-29"), 40};
  const SwapCorrection swap{"A", 950, "B", 3};
  EXPECT_EQ(CalculateMonth("2024-02", prev, curB, swap, false, 2)->Consumption, 174);  // (40-3)+(950-900), ×2
  EXPECT_EQ(CalculateMonth("2024-02", prev, curB, swap, true, 0)->RawConsumption, 950 + 37);
  EXPECT_EQ(CalculateMonth("2024-02", prev, {"A", D("2024-02-29"), 850}, std::nullopt, false, 0)->Consumption, -50);
  EXPECT_EQ(CalculateMonth("2024-02", prev, {"A", D("2024-02-29"), 70}, std::nullopt, true, 1)->Consumption, 70);
  EXPECT_EQ(CalculateMonth("2024-02", prev, {"C", D("2024-02-29"), 1}, swap, false, 1).error().Text(),
            "billing: month 2024-02: swap correction does not match the given readings' meters");
}

class SeriesTest : public ArchiveTest {
 protected:
  // An allocator at point "H" whose count restarts after 31 December.
  static masterdata::MasterData DecemberAllocator() {
    masterdata::MasterData md;
    md.MeterPoints = {{"H", "W1", "", masterdata::kHeatCostAllocator}};
    md.Meters = {Meter("33333333", "H")};
    md.Meters[0].FreezeMonth = 12;
    return md;
  }
  // Its readings up to the billing date: 400 at the end of November, 505
  // on 31 December, frozen there at 510 (the end of the 31st), 12 after it.
  void UpToTheBillingDate() {
    Put("33333333", "2024-11-30", 400, 0x6E);
    Put("33333333", "2024-12-31", 505, 0x6E);
    Put("33333333", "2025-01-03", 12, 0x6E, 510, "2024-12-31");
  }
  // An archive with nothing in it.
  void EmptyArchive() {
    store_->Close();
    std::filesystem::remove_all(dir_);
    store_ = archive::OpenStore((dir_ / "archive.db").string()).value();
  }
};

TEST_F(SeriesTest, MonthlyConsumptionWithFactorAndGap) {
  masterdata::MasterData md;
  md.MeterPoints = {{"P", "W1", "", masterdata::kColdWater}};
  md.Meters = {Meter("11111111", "P")};
  md.Meters[0].Factor = 0.5;
  Put("11111111", "2024-01-31", 1000);
  Put("11111111", "2024-02-28", 1100);  // one day before the month end: inside the look-back
  Put("11111111", "2024-03-31", 1150);
  Put("11111111", "2024-05-31", 1350);  // nothing at the end of April
  auto series = MeterPointSeries(*store_, md, "P", D("2024-01-01"), D("2024-05-31"), 5).value();
  EXPECT_THAT(Labels(series), ElementsAre("2024-02=50.000000", "2024-03=25.000000", "2024-05=100.000000"));
  EXPECT_EQ(series[0].RawConsumption, 100);
  EXPECT_EQ(series[0].Current.Day, D("2024-02-28"));
  EXPECT_EQ(series[2].Previous.Day, D("2024-03-31"));
}

TEST_F(SeriesTest, SwapInFebruary) {
  masterdata::MasterData md;
  md.MeterPoints = {{"P", "W1", "", masterdata::kColdWater}};
  md.Meters = {Meter("A0000001", "P"), Meter("B0000002", "P", "2024-02-10")};
  md.Meters[0].Number = "10000001";
  md.Meters[0].RemovedAt = D("2024-02-10");
  md.Meters[0].EndReading = 950;
  md.Meters[1].Number = "20000002";
  md.Meters[1].StartReading = 3;
  Put("10000001", "2024-01-31", 900);
  Put("20000002", "2024-02-29", 40);
  auto series = MeterPointSeries(*store_, md, "P", D("2024-01-01"), D("2024-02-29"), 5).value();
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(series[0].Consumption, 87);
  ASSERT_TRUE(series[0].Swap);
  EXPECT_EQ(series[0].Swap->EndReading, 950);

  md.Meters[0].EndReading.reset();
  EXPECT_EQ(MeterPointSeries(*store_, md, "P", D("2024-01-01"), D("2024-02-29"), 5).error().Text(),
            "billing: meter changed from 10000001 to 20000002 but no swap correction is available");
}

TEST_F(SeriesTest, AllocatorResetsAfterItsBillingDate) {
  const masterdata::MasterData md = DecemberAllocator();
  UpToTheBillingDate();
  Put("33333333", "2025-01-31", 90, 0x6E, 510, "2024-12-31");
  auto series = MeterPointSeries(*store_, md, "H", D("2024-11-01"), D("2025-01-31"), 5).value();
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0].Current.Value, 510);  // the billing-date value wins over the reading below it
  EXPECT_EQ(series[0].Consumption, 110);
  EXPECT_TRUE(series[1].BillingReset);
  EXPECT_EQ(series[1].Consumption, 90);
}

// The count restarts on 31 December. A month without value around the
// billing date: the next month with one counts from the billing date when
// the billing date's own value is known, and has no figure otherwise; never
// the new count minus the old one.
TEST_F(SeriesTest, ARestartAcrossAMonthWithoutValue) {
  const masterdata::MasterData md = DecemberAllocator();
  UpToTheBillingDate();
  // Nothing at the end of January.
  Put("33333333", "2025-02-28", 150, 0x6E, 510, "2024-12-31");
  auto series = MeterPointSeries(*store_, md, "H", D("2024-11-01"), D("2025-02-28"), 5).value();
  // December 400 → 510; February counts from the billing date: January and February.
  EXPECT_THAT(Labels(series), ElementsAre("2024-12=110.000000", "2025-02=150.000000"));
  EXPECT_TRUE(series[1].BillingReset);
  // The billing year over the same months agrees with the months shown.
  const masterdata::MeterPoint& point = md.MeterPoints[0];
  auto year = PointFigures(*store_, md, point, D("2024-12-01"), {D("2025-02-28")}, 5).value();
  ASSERT_TRUE(year.front().Complete) << year.front().Problem;
  EXPECT_DOUBLE_EQ(year.front().Consumption, 110 + 150);

  // Without the billing date's value nothing tells what was counted before
  // the restart: January has no figure, not 90 − 400.
  EmptyArchive();
  Put("33333333", "2024-11-30", 400, 0x6E);
  Put("33333333", "2025-01-31", 90, 0x6E);
  Put("33333333", "2025-02-28", 150, 0x6E);
  series = MeterPointSeries(*store_, md, "H", D("2024-11-01"), D("2025-02-28"), 5).value();
  EXPECT_THAT(Labels(series), ElementsAre("2025-02=60.000000"));
  for (const std::string month : {"2025-01", "2025-02"}) {
    auto one = MeterPointMonths(*store_, md, "H", D("2024-11-01"), D("2025-02-28"), {month}, 5).value();
    EXPECT_EQ(one.front().has_value(), month == "2025-02") << month;
  }
}

TEST_F(SeriesTest, AFactorNoSaveLetsThroughGivesNoFigure) {
  masterdata::MasterData md;
  md.MeterPoints = {{"P", "W1", "", masterdata::kColdWater}};
  md.Meters = {Meter("11111111", "P")};
  md.Meters[0].Factor = -0.5;  // as a file written by hand may hold it
  Put("11111111", "2024-01-31", 1000);
  Put("11111111", "2024-02-29", 1100);
  EXPECT_TRUE(MeterPointSeries(*store_, md, "P", D("2024-01-01"), D("2024-02-29"), 5).value().empty());
  md.Meters[0].Factor = 0.5;
  EXPECT_THAT(Labels(MeterPointSeries(*store_, md, "P", D("2024-01-01"), D("2024-02-29"), 5).value()),
              ElementsAre("2024-02=50.000000"));
}

TEST_F(SeriesTest, FreezeInFebruaryOfALeapAndACommonYear) {
  // The billing date of freeze month 2 is 28 February in every year.
  for (const std::string year : {"2024", "2025"}) {
    masterdata::MasterData md;
    md.MeterPoints = {{"H", "W1", "", masterdata::kHeatCostAllocator}};
    md.Meters = {Meter("33333333", "H")};
    md.Meters[0].FreezeMonth = 2;
    Put("33333333", year + "-01-31", 400, 0x6E);
    if (year == "2024") {
      Put("33333333", "2024-02-29", 3, 0x6E, 480, "2024-02-28");  // reset at the end of the 28th
    } else {
      Put("33333333", "2025-02-28", 470, 0x6E);
    }
    Put("33333333", year + "-03-02", 8, 0x6E, 480, year + "-02-28");
    Put("33333333", year + "-03-31", 60, 0x6E, 480, year + "-02-28");
    auto series = MeterPointSeries(*store_, md, "H", D(year + "-01-01"), D(year + "-03-31"), 5).value();
    ASSERT_EQ(series.size(), 2u) << year;
    EXPECT_EQ(series[0].Month, year + "-02");
    EXPECT_EQ(series[0].Consumption, 80) << year;  // 400 → 480 at the billing date, never 3 − 400
    EXPECT_EQ(series[0].Current.Day.String(), year + "-02-28");
    EXPECT_TRUE(series[1].BillingReset);
    EXPECT_EQ(series[1].Consumption, 60) << year;
    EmptyArchive();
  }
}

TEST_F(SeriesTest, LeapFebruaryForMetersFreezingOnThe28thAndAtTheMonthsEnd) {
  // Two allocators with freeze month 2 over February and March 2024. One
  // freezes at the end of the 28th, the other at the end of the month (the
  // 29th). Both counted 400 since their last freeze on 31 January.
  const struct {
    const char* name;
    const char* frozen;    // the day the meter names with its billing value
    std::int64_t feb29;    // its current value in the telegram of 29 February
    std::int64_t billing;  // the value it froze
    std::int64_t mar31;    // its current value on 31 March, counted from the freeze
    std::int64_t february, march;
  } cases[] = {
      // Frozen at 480 at the end of the 28th: 3 units on the 29th belong to
      // the new period, so to March: 400 → 480 is 80, then 60.
      {"on the 28th", "2024-02-28", 3, 480, 60, 80, 60},
      // Frozen at 640 at the end of the 29th, the telegram of which still
      // showed 632: all 240 of February, none lost to March's 60.
      {"at the month's end", "2024-02-29", 632, 640, 60, 240, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    masterdata::MasterData md;
    md.MeterPoints = {{"H", "W1", "", masterdata::kHeatCostAllocator}};
    md.Meters = {Meter("33333333", "H")};
    md.Meters[0].FreezeMonth = 2;
    const bool endOfMonth = std::string_view(c.frozen) == "2024-02-29";
    Put("33333333", "2024-01-31", 400, 0x6E, 100, "2023-02-28");
    // On the 29th the month's-end meter still names last year's freeze.
    Put("33333333", "2024-02-29", c.feb29, 0x6E, endOfMonth ? 100 : c.billing, endOfMonth ? "2023-02-28" : c.frozen);
    Put("33333333", "2024-03-01", 5, 0x6E, c.billing, c.frozen);
    Put("33333333", "2024-03-31", c.mar31, 0x6E, c.billing, c.frozen);
    auto series = MeterPointSeries(*store_, md, "H", D("2024-01-01"), D("2024-03-31"), 5).value();
    ASSERT_EQ(series.size(), 2u);
    EXPECT_EQ(series[0].Month, "2024-02");
    EXPECT_EQ(series[0].Consumption, c.february);
    EXPECT_EQ(series[0].Current.Value, c.billing);
    EXPECT_EQ(series[0].Current.Day.String(), c.frozen);
    EXPECT_TRUE(series[1].BillingReset);
    EXPECT_EQ(series[1].Consumption, c.march);
    // Nothing lost or counted twice: what the meter counted from 31 January
    // to 31 March.
    EXPECT_EQ(series[0].Consumption + series[1].Consumption, (c.billing - 400) + c.mar31);
    EmptyArchive();
  }
}

TEST_F(SeriesTest, YearOverYear) {
  masterdata::MasterData md;
  md.Units = {{"W1", "", 50}};
  md.MeterPoints = {{"P", "W1", "", masterdata::kHotWater}, {"Q", "W1", "", masterdata::kHotWater}};
  md.Meters = {Meter("11111111", "P"), Meter("22222222", "Q")};
  Put("11111111", "2024-12-31", 0);
  Put("11111111", "2025-01-31", 100);
  Put("22222222", "2024-12-31", 0);
  Put("22222222", "2025-01-31", 50);
  auto y = YearOverYearSeries(*store_, md, "W1", masterdata::kHotWater, 2025, 5).value();
  EXPECT_EQ(y.CurrentYear[0].Month, "2025-01");
  EXPECT_EQ(y.CurrentYear[0].Value, 150);
  EXPECT_TRUE(y.CurrentYear[0].Found);
  EXPECT_FALSE(y.CurrentYear[1].Found);
  EXPECT_EQ(y.PriorYear[11].Month, "2024-12");
  EXPECT_FALSE(y.PriorYear[11].Found);
}

TEST_F(SeriesTest, UnitReportAndBuildingComparison) {
  masterdata::MasterData md;
  md.Building = {"Haus", 0.8, 0, false};
  md.Units = {{"W1", "", 50}, {"W2", "", 70}, {"W3", "", 80}};
  md.MeterPoints = {{"W1-WW1", "W1", "Bad", masterdata::kHotWater},  {"W1-WW2", "W1", "Küche", masterdata::kHotWater},
                    {"W1-KW", "W1", "Bad", masterdata::kColdWater},  {"W1-H", "W1", "", masterdata::kHeatCostAllocator},
                    {"W2-H", "W2", "", masterdata::kHeatCostAllocator}};
  md.Meters = {Meter("10000001", "W1-WW1"), Meter("10000002", "W1-WW2"), Meter("10000003", "W1-KW"),
               Meter("10000004", "W1-H"), Meter("10000005", "W2-H")};
  for (auto [meter, dec, jan, feb] : {std::tuple{"10000001", 0, 1000, 2500}, {"10000002", 0, 0, 800},
                                      {"10000003", 0, 3000, 7000}}) {
    Put(meter, "2023-12-31", dec);
    if (std::string(meter) != "10000002") Put(meter, "2024-01-31", jan);
    Put(meter, "2024-02-29", feb);
  }
  Put("10000004", "2024-01-31", 1000, 0x6E);
  Put("10000004", "2024-02-29", 1100, 0x6E);
  Put("10000005", "2024-01-31", 1000, 0x6E);
  Put("10000005", "2024-02-29", 1220, 0x6E);

  UnitReport r = BuildUnitReport(*store_, md, md.Building, "W1", D("2024-02-01"), 5).value();
  ASSERT_EQ(r.Kinds.size(), 3u);
  EXPECT_EQ(r.Kinds[0].Kind, masterdata::kHeatCostAllocator);
  EXPECT_EQ(r.Kinds[1].Kind, masterdata::kHotWater);
  EXPECT_EQ(r.Kinds[2].Kind, masterdata::kColdWater);
  const KindReport& heat = r.Kinds[0];
  // (100 + 220) units over 200 m² is 1.6 per m²; W1 uses 100 on 50 m², 2.0 per m².
  EXPECT_DOUBLE_EQ(r.ComparisonPerM2[0], 1.6);
  EXPECT_DOUBLE_EQ(heat.ComparisonPercent, 25);
  EXPECT_DOUBLE_EQ(heat.ComparisonOwnPerM2, 1.6);
  EXPECT_DOUBLE_EQ(heat.ComparisonAvgPerM2, 1.28);
  const KindReport& hot = r.Kinds[1];
  EXPECT_EQ(hot.CurrentMonth.Consumption, 2300);
  EXPECT_DOUBLE_EQ(hot.KWh, 287.5);
  ASSERT_TRUE(hot.PriorMonth);
  EXPECT_EQ(hot.PriorMonth->Consumption, 1000);  // only the first meter point has January
  ASSERT_EQ(hot.Readings.size(), 2u);
  EXPECT_EQ(hot.Readings[1].Room, "Küche");
  const KindReport& cold = r.Kinds[2];
  EXPECT_FALSE(cold.KWhApplicable);
  EXPECT_EQ(cold.KWh, 0);
  EXPECT_DOUBLE_EQ(cold.ComparisonOwnPerM2, 4000.0 / 50 / 1000);

  EXPECT_DOUBLE_EQ(BuildingComparison({{"W1", 300}, {"W2", 400}, {"X", 99}}, {{"W1", 50}, {"W2", 70}, {"W3", 80}}).value(), 3.5);
  EXPECT_EQ(BuildingComparison({}, {{"W1", 0}}).error().Text(), "billing: total building area must be greater than zero");
  md.Units[0].AreaM2 = 0;
  UnitReport noArea = BuildUnitReport(*store_, md, md.Building, "W1", D("2024-02-01"), 5).value();
  EXPECT_FALSE(noArea.Kinds[0].ComparisonApplicable);
  EXPECT_EQ(noArea.Kinds[1].CurrentMonth.Consumption, 2300);
}

}  // namespace
}  // namespace orvanta::billing
