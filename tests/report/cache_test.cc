#include <fmt/format.h>

#include <random>

#include "dump.h"
#include "fixture.h"
#include "orvanta/house/house.h"
#include "orvanta/report/report.h"

namespace orvanta::report {
namespace {

using billing::D;
using telegram::Day;

void ExpectSameWithAndWithoutCache(archive::Store& store, const masterdata::MasterData& md,
                                   const std::vector<std::string>& months) {
  billing::Cache cache(store);
  for (std::size_t i = 0; i < months.size(); ++i) {
    const std::string& month = months[i];
    // Every other month begins without the rows read before, as the
    // averages of a providing run do; what was worked out from them stays.
    if (i % 2 == 1) cache.ReleaseRows();
    EXPECT_EQ(Dump(Build(cache, md, month, 5)), Dump(Build(store, md, month, 5))) << month;
    for (const masterdata::Unit& u : md.Units) {
      const Day first = D(month + "-01");
      auto full = billing::BuildUnitReport(cache, md, md.Building, u.ID, first, 5);
      EXPECT_EQ(Dump(full), Dump(billing::BuildUnitReport(store, md, md.Building, u.ID, first, 5))) << month << " " << u.ID;
      // The month alone reads fewer rows, so only a full report that could
      // be made says what it must give.
      if (!full) continue;
      for (billing::KindReport& k : full->Kinds) k.History.clear();
      EXPECT_EQ(Dump(billing::BuildUnitReport(cache, md, md.Building, u.ID, first, 5, billing::Detail::MonthOnly)),
                Dump(full))
          << month << " " << u.ID;
    }
  }
  for (const masterdata::Unit& u : md.Units) {
    for (auto kind : {masterdata::kHeatCostAllocator, masterdata::kHotWater, masterdata::kColdWater}) {
      const int year = std::stoi(months.back().substr(0, 4));
      EXPECT_EQ(Dump(billing::YearOverYearSeries(cache, md, u.ID, kind, year, 5)),
                Dump(billing::YearOverYearSeries(store, md, u.ID, kind, year, 5)))
          << u.ID << " " << kind.Value;
    }
  }
  // A cache that took over the month ends read so far (errors included)
  // works out the same figures from them.
  billing::Cache adopted(store);
  adopted.Adopt(cache);
  for (const std::string& month : months) {
    EXPECT_EQ(Dump(Build(adopted, md, month, 5)), Dump(Build(store, md, month, 5))) << month;
    for (const masterdata::Unit& u : md.Units) {
      const Day first = D(month + "-01");
      EXPECT_EQ(Dump(billing::BuildUnitReport(adopted, md, md.Building, u.ID, first, 5)),
                Dump(billing::BuildUnitReport(store, md, md.Building, u.ID, first, 5)))
          << month << " " << u.ID;
    }
  }
}

TEST(Cache, DemoHouseGivesTheSameFigures) {
  const auto root = std::filesystem::temp_directory_path() / ("orvanta-cache-demo-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  auto house = house::House::CreateDemo(root.string()).value();
  const masterdata::MasterData md = house->Get();
  ExpectSameWithAndWithoutCache(house->Store(), md, {"2025-01", "2025-06", "2025-07", "2026-01", "2026-11"});
  auto units = Build(house->Store(), md, "2026-11", 5).value();
  ASSERT_EQ(units.size(), 7u);
  for (const Unit& u : units) EXPECT_FALSE(u.Kinds.empty()) << u.ID;
  (void)house->Close();
  std::filesystem::remove_all(root);
}

class RandomHouseTest : public billing::ArchiveTest {};

// Swaps, gaps, billing-date resets, telegrams under the wrong key and
// damaged rows: the cache must not change a single figure or message.
TEST_F(RandomHouseTest, SameFiguresAndErrors) {
  std::mt19937_64 rng(20261215);
  auto chance = [&](double p) { return std::uniform_real_distribution<>(0, 1)(rng) < p; };
  masterdata::MasterData md;
  md.Building = {"Zufall", 0.7, 0, false};
  for (int u = 1; u <= 6; ++u) {
    const std::string unit = fmt::format("W{}", u);
    md.Units.push_back({unit, "", 40.0 + 10 * u});
    for (auto [kind, suffix] : {std::pair{masterdata::kHeatCostAllocator, "H"}, {masterdata::kHotWater, "WW"},
                                {masterdata::kColdWater, "KW"}}) {
      const std::string point = unit + "-" + suffix;
      md.MeterPoints.push_back({point, unit, "", kind});
      const std::string number = fmt::format("{}{:07}", kind.Value + 1, u);
      masterdata::Meter m = Meter(number, point);
      if (kind == masterdata::kHeatCostAllocator) m.FreezeMonth = 12;
      std::int64_t value = 1000;
      const bool swapped = u == 3 && kind == masterdata::kColdWater;
      if (swapped) {
        m.RemovedAt = D("2025-04-12");
        m.EndReading = 0;
      }
      for (Day day = D("2024-11-01"); !D("2025-12-31").Before(day); day = day.AddDays(1)) {
        value += static_cast<std::int64_t>(rng() % 9);
        if (swapped && D("2025-04-12").Before(day)) break;
        if (chance(0.04)) continue;  // a day not received
        if (kind == masterdata::kHeatCostAllocator && day.String().substr(5) == "01-05") {
          Put(number, day.String(), value % 97, 0x6E, value, day.String().substr(0, 4) == "2025" ? "2024-12-31" : "2023-12-31");
        } else {
          Put(number, day.String(), value, kind == masterdata::kHeatCostAllocator ? 0x6E : 0x13);
        }
        if (swapped && day == D("2025-04-12")) m.EndReading = value;
      }
      md.Meters.push_back(m);
      if (swapped) {
        masterdata::Meter fresh = Meter("39999993", point, "2025-04-12");
        fresh.StartReading = 5;
        for (Day day = D("2025-04-12"); !D("2025-12-31").Before(day); day = day.AddDays(1)) {
          if (!chance(0.04)) Put("39999993", day.String(), 5 + day.DaysUntil(D("2025-12-31")) * 0 + D("2025-04-12").DaysUntil(day) * 4);
        }
        md.Meters.push_back(fresh);
      }
    }
  }
  // A telegram under another key, and one that is cut inside a record.
  const Bytes locked = testsupport::TelegramBuilder().Meter("20000002").ShortHeader(1, 0, 0x0520).Append(Bytes(32, 0x51)).Build();
  ASSERT_TRUE(store_->Correct({"20000002", D("2025-06-30"), Instant{}, -70, HexEncode(locked)}));
  // Cut inside a record on a month end and on the day after a billing date:
  // the search goes on through the rest of its window.
  for (auto [meter, day] : {std::pair{"30000002", "2025-03-31"}, {"10000002", "2025-01-01"}}) {
    const Bytes cut = testsupport::TelegramBuilder().Meter(meter).ShortHeader(1, 0, 0).Append(Bytes{0x04, 0x13, 0x01}).Build();
    ASSERT_TRUE(store_->Correct({meter, D(day), Instant{}, -70, HexEncode(cut)}));
  }
  // A month end without any row in its window: June is then measured from April's end.
  std::vector<Day> lost;
  for (Day day = D("2025-05-24"); !D("2025-05-31").Before(day); day = day.AddDays(1)) lost.push_back(day);
  ASSERT_TRUE(store_->DeleteEntries("30000001", lost));
  const std::vector<std::string> months = {"2025-01", "2025-03", "2025-04", "2025-05", "2025-06", "2025-12"};
  ExpectSameWithAndWithoutCache(*store_, md, months);

  // A cache asked about a second master data document answers for that one.
  masterdata::MasterData other = md;
  for (masterdata::Meter& m : other.Meters) m.Factor = 2;
  other.Units.front().AreaM2 = 500;
  billing::Cache shared(*store_);
  ASSERT_TRUE(Build(shared, md, "2025-06", 5));
  const std::string afresh = Dump(Build(*store_, other, "2025-06", 5));
  EXPECT_NE(afresh, Dump(Build(*store_, md, "2025-06", 5)));
  EXPECT_EQ(Dump(Build(shared, other, "2025-06", 5)), afresh);

  // A damaged row fails the same way with and without the cache.
  ASSERT_TRUE(store_->Correct({"30000004", D("2025-05-31"), Instant{}, -70, "zz"}));
  ExpectSameWithAndWithoutCache(*store_, md, {"2025-05"});
  EXPECT_EQ(Dump(Build(*store_, md, "2025-05", 5)).rfind("error: W1: billing: meter changed", 0), std::string::npos);
  EXPECT_NE(Dump(Build(*store_, md, "2025-05", 5)).find("invalid archived hex"), std::string::npos);
}

}  // namespace
}  // namespace orvanta::report
