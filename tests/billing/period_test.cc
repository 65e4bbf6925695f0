/*
 * Checks the yearly figures: each unit's period is cut into stretches at its moves, and every
 * meter point gets a consumption per stretch, or a problem text where a reading is missing. The
 * expected values are worked out by hand for a house of three units, and a second route guards
 * them: the stretches of a point must add up to its monthly figures. The remaining tests cover
 * looking back from a move, vacancy, a gap at the billing date and the choice of the default
 * period, and the demo house repeats the sum check on a larger set of data.
 */
#include "orvanta/billing/period.h"

#include <fmt/format.h>

#include <filesystem>

#include "orvanta/house/house.h"
#include "three_units.h"

namespace orvanta::billing {
namespace {

using ::testing::ElementsAre;

const PointFigure& Figure(const YearFigures& f, std::size_t unit, std::size_t stretch, std::size_t point) {
  // Checked access makes a wrong index fail the test instead of reading past the end.
  return f.Units.at(unit).Stretches.at(stretch).Points.at(point);
}

// The monthly figures of a point, summed over the months from `from` to `to`.
double MonthlySum(Source src, const masterdata::MasterData& md, const std::string& point, const Day& from,
                  const Day& to) {
  // The series begins a day early because the first month needs the reading that closed the month
  // before: for 2025-01-01 that is 2024-12-31.
  auto series = MeterPointSeries(src, md, point, from.AddDays(-1), to, 5).value();
  double sum = 0;
  for (const MonthResult& r : series) {
    // The extra month at the front is dropped here. Comparing text works because year and month
    // have fixed widths, but it takes whole months, so `from` must be the first and `to` the last
    // day of a month.
    if (r.Month >= from.String().substr(0, 7) && r.Month <= to.String().substr(0, 7)) sum += r.Consumption;
  }
  return sum;
}

// Each unit's figures over its stretches add up to the sum of its monthly
// figures over the period, for every point whose figures are complete.
void ExpectYearIsSumOfMonths(archive::Store& store, const masterdata::MasterData& md, const BillingPeriod& period) {
  const YearFigures figures = BuildYearFigures(store, md, period, 5).value();
  ASSERT_FALSE(figures.Units.empty());
  for (const UnitFigures& u : figures.Units) {
    // The index p must mean the same point in every stretch of the unit, as the sums below run
    // across stretches.
    for (std::size_t p = 0; p < u.Stretches.front().Points.size(); ++p) {
      double year = 0;
      bool complete = true;
      for (const StretchFigures& s : u.Stretches) {
        complete = complete && s.Points[p].Complete;
        year += s.Points[p].Consumption;
      }
      const std::string& id = u.Stretches.front().Points[p].MeterPointID;
      // One incomplete stretch takes the point out of the comparison, as its sum would lack a part
      // of the year.
      if (!complete) continue;
      // The factors are floating point and the two routes add in different orders, so a tiny
      // difference is allowed.
      EXPECT_NEAR(year, MonthlySum(store, md, id, period.From, period.To), 1e-9) << u.Unit->ID << " " << id;
    }
  }
}

class PeriodTest : public ThreeUnitHouse {};

TEST_F(PeriodTest, FiguresOfTheYearWorkedOutByHand) {
  const YearFigures f = BuildYearFigures(*store_, md_, {D("2025-01-01"), D("2025-12-31")}, 5).value();
  ASSERT_EQ(f.Units.size(), 3u);
  ASSERT_EQ(f.Units[1].Stretches.size(), 2u);
  EXPECT_EQ(f.Units[1].Stretches[0].Stretch.To, D("2025-04-15"));
  EXPECT_EQ(f.Units[1].Stretches[1].Stretch.From, D("2025-04-16"));
  // A tenant without a name is shown by the start of the access itself, which may lie years before
  // the stretch.
  EXPECT_EQ(TenantNames(f.Units[1].Stretches[1].Stretch), "b2@example.org");
  EXPECT_EQ(TenantNames(f.Units[2].Stretches[0].Stretch), "Mieter seit 01.03.2023");

  struct Case {
    std::size_t unit, stretch, point;
    double consumption;
    std::size_t swaps;
  };
  // The point index counts within the unit: 0 is the allocator, 1 the hot water. Swapping a meter
  // adds the old meter's part to the new one's: 2000 + 600 = 2600 litres with one swap. The silent
  // allocator, unit 2 point 0, is left out here and checked at the end.
  for (const Case& c : std::vector<Case>{{0, 0, 0, 580, 0},     // A allocator: the count since the billing date
                                         {0, 0, 1, 30000, 0},   // A hot water, litres
                                         {1, 0, 0, 840, 0},     // B to the move: 560 × 1.5
                                         {1, 0, 1, 1200, 0},
                                         {1, 1, 0, 900, 0},     // B after it: (1160 − 560) × 1.5
                                         {1, 1, 1, 2600, 1},    // (2010 − 10) + (6800 − 6200)
                                         {2, 0, 1, 24000, 0}}) {
    const PointFigure& p = Figure(f, c.unit, c.stretch, c.point);
    EXPECT_TRUE(p.Complete) << p.MeterPointID << " " << p.Problem;
    EXPECT_DOUBLE_EQ(p.Consumption, c.consumption) << p.MeterPointID << " stretch " << c.stretch;
    EXPECT_EQ(p.Swaps.size(), c.swaps) << p.MeterPointID;
  }
  // The readings each figure came from: the allocator's values frozen on
  // its billing dates, the reading on the day of the move.
  const PointFigure& a = Figure(f, 0, 0, 0);
  // The allocator starts again from zero after its billing date, so the figure is the end value of
  // 580 and not 580 − 850 = −270.
  EXPECT_TRUE(a.Start->BillingDate);
  EXPECT_EQ(a.Start->Value, 850);
  EXPECT_EQ(a.End->Value, 580);
  EXPECT_TRUE(a.BillingReset);
  const PointFigure& moved = Figure(f, 1, 0, 0);
  EXPECT_EQ(moved.End->Day, D("2025-04-15"));
  EXPECT_FALSE(moved.End->LookedBack());
  EXPECT_EQ(Figure(f, 1, 1, 1).End->Meter, "22220003");
  // C's allocator fell silent: flagged, never zero.
  const PointFigure& silent = Figure(f, 2, 0, 0);
  EXPECT_FALSE(silent.Complete);
  EXPECT_FALSE(silent.End.has_value());
  EXPECT_EQ(silent.Problem, "kein Wert zum 31.12.2025");
}

TEST_F(PeriodTest, YearIsTheSumOfTheMonths) {
  ExpectYearIsSumOfMonths(*store_, md_, {D("2025-01-01"), D("2025-12-31")});
  ExpectYearIsSumOfMonths(*store_, md_, {D("2025-02-01"), D("2025-11-30")});
}

TEST_F(PeriodTest, AMoveWithoutATelegramThatDayLooksBack) {
  // Both dates move together; changing only one would leave a vacant gap or an overlap between the
  // two tenants.
  md_.Accesses[1].End = D("2025-04-17");
  md_.Accesses[2].Start = D("2025-04-18");
  const YearFigures f = BuildYearFigures(*store_, md_, {D("2025-01-01"), D("2025-12-31")}, 5).value();
  const PointFigure& p = Figure(f, 1, 0, 0);
  // Target is the day asked for, Day the day the reading is from. Here they are two days apart.
  EXPECT_EQ(p.End->Target, D("2025-04-17"));
  EXPECT_EQ(p.End->Day, D("2025-04-15"));
  EXPECT_TRUE(p.End->LookedBack());
  // The two stretches still add up to the year.
  EXPECT_DOUBLE_EQ(p.Consumption + Figure(f, 1, 1, 0).Consumption, 1740);
}

TEST_F(PeriodTest, StretchesSplitAtEveryMoveAndShowVacancy) {
  // The new access leaves February and the months from June on without a tenant.
  md_.Accesses.push_back({"tokenC0002", "C", D("2025-03-01"), D("2025-05-31"), "c2@example.org"});
  md_.Accesses[3].End = D("2025-01-31");
  const auto stretches = TenantStretches(md_, "C", {D("2025-01-01"), D("2025-12-31")});
  std::vector<std::string> seen;
  for (const Stretch& s : stretches) {
    seen.push_back(fmt::format("{} {} {} {}", s.From.String(), s.To.String(), s.Days(), TenantNames(s)));
  }
  // Both ends of a stretch count as days, and the stretches leave no hole: 31 + 28 + 92 + 214 =
  // 365.
  EXPECT_THAT(seen, ElementsAre("2025-01-01 2025-01-31 31 Mieter seit 01.03.2023", "2025-02-01 2025-02-28 28 Leerstand",
                                "2025-03-01 2025-05-31 92 c2@example.org", "2025-06-01 2025-12-31 214 Leerstand"));
}

// Without a value at its billing date, what an allocator counted before it
// is unknown: the figure is missing, never the count since the date alone.
TEST_F(ArchiveTest, NoValueAtTheBillingDateLeavesTheFigureMissing) {
  masterdata::MasterData md;
  md.Units = {{"W1", "", 50}};
  md.MeterPoints = {{"H", "W1", "", masterdata::kHeatCostAllocator}};
  md.Meters = {Meter("33333333", "H")};
  // The allocator freezes its value at the end of December, so any stretch across 2024-12-31 needs
  // the value of that day.
  md.Meters[0].FreezeMonth = 12;
  Put("33333333", "2024-10-31", 300, 0x6E);
  Put("33333333", "2024-11-30", 400, 0x6E);
  Put("33333333", "2025-01-31", 90, 0x6E);  // no billing-date value sent
  Put("33333333", "2025-02-28", 150, 0x6E);
  // The start is read on the day before the first day, 2024-10-31. The end value of 150 covers
  // only the time since the billing date, so it must not be reported as the consumption.
  const auto whole = PointFigures(*store_, md, md.MeterPoints[0], D("2024-11-01"), {D("2025-02-28")}, 5).value();
  EXPECT_FALSE(whole[0].Complete);
  EXPECT_EQ(whole[0].Problem, "kein Wert zum Stichtag 31.12.2024");
  // Stretches on either side of the gap stand.
  const auto split = PointFigures(*store_, md, md.MeterPoints[0], D("2024-11-01"),
                                  {D("2024-11-30"), D("2025-01-31"), D("2025-02-28")}, 5).value();
  EXPECT_TRUE(split[0].Complete);
  EXPECT_DOUBLE_EQ(split[0].Consumption, 100);
  EXPECT_FALSE(split[1].Complete);
  EXPECT_TRUE(split[2].Complete);
  EXPECT_DOUBLE_EQ(split[2].Consumption, 60);
}

TEST(BillingPeriod, DefaultEndsWithTheCommonFreezeMonth) {
  masterdata::MasterData md;
  md.Units = {{"A", "", 50}};
  md.MeterPoints = {{"P1", "A", "", masterdata::kHeatCostAllocator}, {"P2", "A", "", masterdata::kHeatCostAllocator}};
  struct Case {
    std::vector<int> freeze;
    std::string today, from, to;
  };
  // The period is the last one to have ended before today: on 2025-12-31 the year 2025 is still
  // running, so 2024 is chosen. A freeze month of 0 counts as December, and a period ending in
  // February follows the leap year to the 29th.
  for (const Case& c : std::vector<Case>{{{12, 12}, "2026-12-17", "2025-01-01", "2025-12-31"},
                                         {{0, 0}, "2026-01-01", "2025-01-01", "2025-12-31"},
                                         {{0, 0}, "2025-12-31", "2024-01-01", "2024-12-31"},
                                         {{6, 6}, "2026-12-17", "2025-07-01", "2026-06-30"},
                                         {{2, 2}, "2024-03-15", "2023-03-01", "2024-02-29"}}) {
    md.Meters.clear();
    for (std::size_t i = 0; i < c.freeze.size(); ++i) {
      masterdata::Meter m;
      m.Number = fmt::format("1000000{}", i);
      m.MeterPointID = md.MeterPoints[i].ID;
      m.FreezeMonth = c.freeze[i];
      md.Meters.push_back(m);
    }
    const BillingPeriod p = DefaultBillingPeriod(md, D(c.today));
    EXPECT_EQ(p.From.String() + " " + p.To.String(), c.from + " " + c.to) << c.today;
  }
  // An end before the start is refused, and so are the 367 days from 2024-01-01 to 2025-01-01,
  // while the 366 days of a full leap year pass.
  EXPECT_FALSE(CheckBillingPeriod(D("2025-02-01"), D("2025-01-31")));
  EXPECT_FALSE(CheckBillingPeriod(D("2024-01-01"), D("2025-01-01")));
  EXPECT_TRUE(CheckBillingPeriod(D("2024-01-01"), D("2024-12-31")));
}

TEST(YearFigures, DemoHouseYearIsTheSumOfItsMonths) {
  const auto root = std::filesystem::temp_directory_path() / ("orvanta-period-demo-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  {
    // The house lives in this block so that it is closed and destroyed before its folder is
    // deleted.
    auto house = house::House::CreateDemo(root.string()).value();
    const masterdata::MasterData md = house->Get();
    ExpectYearIsSumOfMonths(house->Store(), md, {D("2025-01-01"), D("2025-12-31")});
    const YearFigures f = BuildYearFigures(house->Store(), md, {D("2025-01-01"), D("2025-12-31")}, 5).value();
    std::size_t complete = 0, all = 0;
    for (const UnitFigures& u : f.Units) {
      for (const StretchFigures& s : u.Stretches) {
        for (const PointFigure& p : s.Points) all += 1, complete += p.Complete ? 1 : 0;
      }
    }
    // The sum check above skips incomplete points, so this count proves that it did compare all of
    // them.
    EXPECT_EQ(complete, all);  // the demo house has a reading at every move
    (void)house->Close();
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace orvanta::billing
